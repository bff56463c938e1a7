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

namespace transcribe::reference {

namespace {

constexpr int kVadFrame = 512;
constexpr double kSilenceDb = -55.0;
constexpr double kFloorRise = 0.02; // share of the gap the floor climbs per frame
constexpr double kSpeechOverFloorDb = 8.0;
constexpr double kFlatnessEdge = 0.40;

double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

}

// Scores frames one after another. The noise floor and the last probability carry over from frame
// to frame, so audio must be fed in order and reset called before unrelated audio.
struct EnergyVad final : transcribe_vad_session {
    // Owned by the session: allocated in the constructor and freed in the destructor.
    kiss_fftr_cfg fft { nullptr };
    std::vector<float> window;
    double floor_db { 0 };
    bool floor_known { false };
    double previous { 0 };

    explicit EnergyVad(transcribe_model* owner)
        : transcribe_vad_session(owner)
        , fft(kiss_fftr_alloc(kVadFrame, 0, nullptr, nullptr))
        , window(kVadFrame)
    {
        for (int i = 0; i < kVadFrame; ++i)
            window[std::size_t(i)] = float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / kVadFrame));
    }
    ~EnergyVad() override { kiss_fftr_free(fft); }

    std::int32_t frame_size() const override { return kVadFrame; }

    transcribe_status feed(std::span<float const> samples) override
    {
        // The list holds the frames of the latest call only. A tail shorter than a frame is
        // neither scored nor kept: 1200 samples give two frames and leave 176 unused.
        probabilities.clear();
        for (std::size_t at = 0; at + kVadFrame <= samples.size(); at += kVadFrame)
            probabilities.push_back(frame_probability(samples.data() + at));
        return TRANSCRIBE_OK;
    }

    void reset() override
    {
        // floor_db can keep its old value, because the next frame overwrites it while the floor is
        // unknown.
        floor_known = false;
        previous = 0;
    }

    float frame_probability(float const* frame)
    {
        double sum = 0;
        for (int i = 0; i < kVadFrame; ++i)
            sum += double(frame[i]) * frame[i];
        // The small term keeps the logarithm finite; digital silence comes out at -120 dB.
        double const energy_db = 10.0 * std::log10(sum / kVadFrame + 1e-12);

        // The floor drops to a quieter frame at once but climbs slowly, so speech barely lifts it.
        // From a floor of -60 dB, a frame at -20 dB raises it to -59.2.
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
        std::vector<kiss_fft_cpx> spectrum(kVadFrame / 2 + 1);
        kiss_fftr(fft, input.data(), spectrum.data());
        // Flatness over 125 Hz to 4 kHz, where speech has its formants.
        double log_sum = 0, linear_sum = 0;
        int bins = 0;
        // At 16 kHz a bin is 31.25 Hz wide, so bins 4 to 128 span the range above. A different
        // frame size would need new bin limits.
        for (int k = 4; k <= 128; ++k, ++bins) {
            double const power = double(spectrum[std::size_t(k)].r) * spectrum[std::size_t(k)].r
                + double(spectrum[std::size_t(k)].i) * spectrum[std::size_t(k)].i + 1e-12;
            log_sum += std::log(power);
            linear_sum += power;
        }
        // The geometric mean over the arithmetic mean: near 1 when all bins are alike, near 0 when
        // a few peaks dominate.
        double const flatness = std::exp(log_sum / bins) / (linear_sum / bins);

        double score = 0;
        if (energy_db > kSilenceDb) {
            // Against a floor that has only ever seen this sound, loudness alone says little.
            double const over_floor = energy_db - std::min(floor_db, -30.0);
            // Both factors must be high for a high score. If the first frame is speech at -20 dB,
            // the cap of -30 leaves 10 dB over the floor and a loudness factor of about 0.73; a
            // flatness of exactly 0.40 halves the score.
            score = logistic((over_floor - kSpeechOverFloorDb) / 2.0) * logistic((kFlatnessEdge - flatness) / 0.05);
        }
        // Rises at once and falls by at most 15 percent per frame, which bridges short pauses:
        // after 1.0, silent frames give 0.85, then 0.72.
        previous = std::max(score, previous * 0.85);
        return float(previous);
    }
};

struct TagLangid final : transcribe_langid_session {
    using transcribe_langid_session::transcribe_langid_session;

    transcribe_status run(std::span<float const> samples, transcribe_langid_params const& params) override
    {
        auto const symbols = decode(samples);
        // Built without blanks at segment breaks, unlike the raw text in recognise, so a pause
        // inside the tag does not become part of the name.
        std::string raw;
        float purity = 0;
        for (auto const& s : symbols) {
            raw.push_back(s.character);
            purity += s.purity;
        }
        auto const language = language_tag(raw);
        // Audio without a tag is not an error: the call succeeds and adds no candidate.
        if (!language)
            return TRANSCRIBE_OK;
        // A missing or empty list allows every language. Otherwise the loop stops at the first
        // exact match and passes over null entries.
        bool allowed = params.n_allowed_languages <= 0 || !params.allowed_languages;
        for (int32_t i = 0; !allowed && i < params.n_allowed_languages; ++i)
            allowed = params.allowed_languages[i] && *language == params.allowed_languages[i];
        if (!allowed)
            return TRANSCRIBE_OK;
        // The mean purity of all decoded symbols, not just those of the tag, serves as the
        // probability. With a single candidate, the allowed mass is the same number.
        float const probability = symbols.empty() ? 0 : purity / float(symbols.size());
        candidates.emplace_back(*language, probability);
        allowed_mass = probability;
        return TRANSCRIBE_OK;
    }
};

// The factories return base class pointers to objects made with new, so callers need no knowledge
// of the concrete session types.
transcribe_vad_session* make_energy_vad(transcribe_model* model) { return new EnergyVad(model); }
transcribe_langid_session* make_tag_langid(transcribe_model* model) { return new TagLangid(model); }
std::int32_t energy_vad_frame() { return kVadFrame; }

}

