// Voice activity from frame energy against a tracked noise floor and spectral flatness: speech
// is loud compared with the room and has a peaked spectrum, noise is flat. Spoken-language
// identification reads the language tag of reference audio.

#include "engine.hpp"
#include "records.hpp"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

using namespace transcribe::reference;

namespace {

// Samples per frame and also the transform length, so one probability covers 512 samples, 32 ms at
// 16 kHz.
constexpr int kVadFrame = 512;
constexpr double kSilenceDb = -55.0;
constexpr double kFloorRise = 0.02; // share of the gap the floor climbs per frame
constexpr double kSpeechOverFloorDb = 8.0;
constexpr double kFlatnessEdge = 0.40;

// Squeezes a value into 0 to 1, with 0.5 at x = 0, so that each threshold below becomes a soft
// edge.
double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

}

// Carries the noise floor and the last probability from frame to frame and across feeds, so audio
// must arrive in order. The probabilities, in contrast, hold just the frames of the latest feed.
struct transcribe_vad_session {
    transcribe_model* model;
    kiss_fftr_cfg fft { nullptr };
    std::vector<float> window;
    std::vector<float> probabilities;
    double floor_db { 0 };
    bool floor_known { false };
    double previous { 0 };

    explicit transcribe_vad_session(transcribe_model* owner)
        : model(owner)
        , fft(kiss_fftr_alloc(kVadFrame, 0, nullptr, nullptr))
        , window(kVadFrame)
    {
        // A Hann window: 0 at i = 0, 0.5 at i = 128 and 1 at i = 256. Tapering the frame's edges
        // keeps a tone from leaking over many bins, which would make peaked spectra look flat.
        for (int i = 0; i < kVadFrame; ++i)
            window[std::size_t(i)] = float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / kVadFrame));
    }
    ~transcribe_vad_session() { kiss_fftr_free(fft); }

    void reset()
    {
        // floor_db can keep its old value, because the next frame overwrites it while floor_known
        // is false.
        floor_known = false;
        previous = 0;
        probabilities.clear();
    }

    // Combines two tests by multiplication, loudness over the floor and peakedness of the
    // spectrum, so a frame must pass both to score high. Reads exactly kVadFrame samples and
    // updates floor_db and previous as it goes.
    float frame_probability(float const* frame)
    {
        double sum = 0;
        for (int i = 0; i < kVadFrame; ++i)
            sum += double(frame[i]) * frame[i];
        // Mean power in decibels, where a constant 1.0 gives 0 dB. The small addend makes digital
        // silence -120 dB instead of the logarithm of zero.
        double const energy_db = 10.0 * std::log10(sum / kVadFrame + 1e-12);

        // The floor drops at once to a quieter frame but climbs slowly, so speech hardly lifts it.
        // With the floor at -60 dB, a frame of -40 dB moves it to -59.6 dB.
        if (!floor_known) {
            floor_db = energy_db;
            floor_known = true;
        } else if (energy_db < floor_db) {
            floor_db = energy_db;
        } else {
            floor_db += (energy_db - floor_db) * kFloorRise;
        }

        std::vector<float> input(kVadFrame);
        for (int i = 0; i < kVadFrame; ++i)
            input[std::size_t(i)] = frame[i] * window[std::size_t(i)];
        // A real transform of 512 samples yields 257 bins, from zero up to half the sample rate.
        std::vector<kiss_fft_cpx> spectrum(kVadFrame / 2 + 1);
        kiss_fftr(fft, input.data(), spectrum.data());
        // Flatness over 125 Hz to 4 kHz, where speech has its formants.
        double log_sum = 0, linear_sum = 0;
        int bins = 0;
        // Bins are 31.25 Hz apart, so 4 to 128 are the band named above, 125 bins in all. The
        // addend keeps the logarithm finite for an empty bin.
        for (int k = 4; k <= 128; ++k, ++bins) {
            double const power = double(spectrum[std::size_t(k)].r) * spectrum[std::size_t(k)].r
                + double(spectrum[std::size_t(k)].i) * spectrum[std::size_t(k)].i + 1e-12;
            log_sum += std::log(power);
            linear_sum += power;
        }
        // Geometric mean over arithmetic mean: 1 when all bins are equal, near 0 when a few
        // dominate. Summing logarithms avoids the underflow or overflow of a product of 125
        // powers.
        double const flatness = std::exp(log_sum / bins) / (linear_sum / bins);

        double score = 0;
        // Frames at or below -55 dB score 0 whatever their spectrum looks like.
        if (energy_db > kSilenceDb) {
            // Against a floor that has only ever seen this sound, loudness alone says little.
            double const over_floor = energy_db - std::min(floor_db, -30.0);
            // The floor counts as -30 dB at most. A first frame at -20 dB sets the floor to -20,
            // yet over_floor is 10, and the loudness factor is logistic(1), about 0.73. With a
            // flatness of 0.20 the second factor is logistic(4), about 0.98, for a score near
            // 0.72.
            score = logistic((over_floor - kSpeechOverFloorDb) / 2.0) * logistic((kFlatnessEdge - flatness) / 0.05);
        }
        // A rise shows at once, a fall fades by 15% per frame, which bridges short gaps between
        // sounds. After 0.9, frames that score 0 give 0.765, 0.650, 0.553 and 0.470.
        previous = std::max(score, previous * 0.85);
        return float(previous);
    }
};

// Holds the outcome of the latest run: no candidate, or a single one whose probability is also
// allowed_mass.
struct transcribe_langid_session {
    transcribe_model* model;
    std::vector<std::pair<std::string, float>> candidates;
    float allowed_mass { 0 };
};

extern "C" {

void transcribe_vad_info_init(transcribe_vad_info* info) { init_record(info); }

transcribe_status transcribe_vad_get_info(const transcribe_model* model, transcribe_vad_info* info)
{
    if (!model)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The size is tested before the fields are written, so a rejected record stays as the caller
    // passed it.
    if (bad_size(info))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    if (model->description.role != ModelRole::Vad)
        return TRANSCRIBE_ERR_UNSUPPORTED_ROLE;
    info->sample_rate = kSampleRate;
    info->frame_size = kVadFrame;
    return TRANSCRIBE_OK;
}

void transcribe_vad_session_params_init(transcribe_vad_session_params* params) { init_record(params); }

transcribe_status transcribe_vad_session_init(transcribe_model* model, const transcribe_vad_session_params* params,
    transcribe_vad_session** out_session)
{
    if (!model || !out_session)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out_session = nullptr;
    // From here on *out_session is null, so the failures below leave the caller with no stale
    // pointer.
    if (bad_size(params))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    if (model->description.role != ModelRole::Vad)
        return TRANSCRIBE_ERR_UNSUPPORTED_ROLE;
    *out_session = new transcribe_vad_session(model);
    return TRANSCRIBE_OK;
}

void transcribe_vad_session_free(transcribe_vad_session* session) { delete session; }

// Scores whole frames and replaces the previous feed's probabilities. Nothing is buffered: 1024
// samples give two probabilities, while 1000 are refused and leave the earlier results in place.
// Zero samples are accepted and empty the results.
transcribe_status transcribe_vad_stream_feed(transcribe_vad_session* session, const float* samples, int32_t n_samples)
{
    if (!session || n_samples < 0 || (n_samples > 0 && !samples) || n_samples % kVadFrame != 0)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    session->probabilities.clear();
    for (int32_t at = 0; at < n_samples; at += kVadFrame)
        session->probabilities.push_back(session->frame_probability(samples + at));
    return TRANSCRIBE_OK;
}

void transcribe_vad_result_init(transcribe_vad_result* result) { init_record(result); }

transcribe_status transcribe_vad_get_result(const transcribe_vad_session* session, transcribe_vad_result* result)
{
    if (!session)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (bad_size(result))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    result->n_probs = int32_t(session->probabilities.size());
    return TRANSCRIBE_OK;
}

// Points into the session's own storage, so it holds until the next feed, reset or free. Null
// stands for no probabilities; the count comes from transcribe_vad_get_result.
const float* transcribe_vad_probs(const transcribe_vad_session* session)
{
    return session && !session->probabilities.empty() ? session->probabilities.data() : nullptr;
}

transcribe_status transcribe_vad_stream_reset(transcribe_vad_session* session)
{
    if (!session)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    session->reset();
    return TRANSCRIBE_OK;
}

void transcribe_langid_session_params_init(transcribe_langid_session_params* params) { init_record(params); }

transcribe_status transcribe_langid_session_init(transcribe_model* model, const transcribe_langid_session_params* params,
    transcribe_langid_session** out_session)
{
    if (!model || !out_session)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out_session = nullptr;
    if (bad_size(params))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    // Asks for the feature instead of comparing the role, unlike the voice activity session.
    if (!transcribe_model_supports(model, TRANSCRIBE_FEATURE_LANGID))
        return TRANSCRIBE_ERR_UNSUPPORTED_ROLE;
    *out_session = new transcribe_langid_session { model, {}, 0 };
    return TRANSCRIBE_OK;
}

void transcribe_langid_session_free(transcribe_langid_session* session) { delete session; }

void transcribe_langid_params_init(transcribe_langid_params* params) { init_record(params); }

// Decodes the audio to symbols, joins their characters and looks for a language tag in the text.
// Success does not mean a language was found: no tag, or a tag outside the allowed list, returns
// OK with no candidates.
transcribe_status transcribe_langid_run(transcribe_langid_session* session, const float* samples, int32_t n_samples,
    const transcribe_langid_params* params)
{
    if (!session || n_samples < 0 || (n_samples > 0 && !samples))
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (bad_size(params))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    // Cleared after the argument checks, so a refused call keeps the earlier result, and before
    // decoding, so the early returns below report an empty one.
    session->candidates.clear();
    session->allowed_mass = 0;
    auto const symbols = decode({ samples, std::size_t(n_samples) });
    std::string raw;
    float purity = 0;
    for (auto const& s : symbols) {
        raw.push_back(s.character);
        purity += s.purity;
    }
    auto const language = language_tag(raw);
    if (!language)
        return TRANSCRIBE_OK;
    // An absent or empty list allows every language. Otherwise the loop looks for an exact match,
    // skips null entries and stops at the first hit.
    bool allowed = params->n_allowed_languages <= 0 || !params->allowed_languages;
    for (int32_t i = 0; !allowed && i < params->n_allowed_languages; ++i)
        allowed = params->allowed_languages[i] && *language == params->allowed_languages[i];
    if (!allowed)
        return TRANSCRIBE_OK;
    // The mean purity over all symbols, not just those of the tag: 0.8 and 1.0 give 0.9.
    float const probability = symbols.empty() ? 0 : purity / float(symbols.size());
    session->candidates.emplace_back(*language, probability);
    session->allowed_mass = probability;
    return TRANSCRIBE_OK;
}

void transcribe_langid_result_init(transcribe_langid_result* result) { init_record(result); }

transcribe_status transcribe_langid_get_result(const transcribe_langid_session* session, transcribe_langid_result* result)
{
    if (!session)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (bad_size(result))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    result->n_candidates = int32_t(session->candidates.size());
    result->allowed_mass = session->allowed_mass;
    return TRANSCRIBE_OK;
}

void transcribe_langid_candidate_init(transcribe_langid_candidate* candidate) { init_record(candidate); }

transcribe_status transcribe_langid_get_candidate(const transcribe_langid_session* session, int32_t index,
    transcribe_langid_candidate* candidate)
{
    if (!session || index < 0 || std::size_t(index) >= session->candidates.size())
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (bad_size(candidate))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    // Borrowed from the session's string, so the caller must copy it to keep it past the next run
    // or the freeing of the session.
    candidate->language = session->candidates[std::size_t(index)].first.c_str();
    candidate->probability = session->candidates[std::size_t(index)].second;
    return TRANSCRIBE_OK;
}

}
