// The reference engine through its C interface: recognition of synthesized tone audio in batch
// and live runs, voice activity on recorded speech, language identification, faults.

#include "fixtures.hpp"
#include "support/temp_dir.hpp"

#include "transcribe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>

namespace {

using transcribe::fixtures::ModelOptions;
using transcribe::fixtures::silence;
using transcribe::fixtures::tone_audio;

// The fault items of the reference test models act only while the test variable is set.
[[maybe_unused]] int const g_test_hooks = setenv("KORVID_TRANSCRIBE_TEST", "", 0);

void append(std::vector<float>& to, std::vector<float> const& more) { to.insert(to.end(), more.begin(), more.end()); }

// Each test writes its models into a temporary folder and loads them through the C interface. The
// pointers handed out by the helpers are raw, so a test frees them itself, the session before the
// model it was made from.
class Engine : public ::testing::Test {
protected:
    // Runs once, before the first model is loaded. CPU only keeps the results independent of the
    // machine, and the test that asks for Vulkan relies on it to be refused.
    static void SetUpTestSuite()
    {
        transcribe_backend_init_params params;
        // Parameter structs are initialized before a field is set, because this also fills in
        // struct_size; a call with a wrong size is refused.
        transcribe_backend_init_params_init(&params);
        params.cpu_only = 1;
        ASSERT_EQ(transcribe_init_backends_ex(&params), TRANSCRIBE_OK);
    }

    // Writes a model with the given options and loads it, checking for the expected status. With a
    // failure expected the result is of no use, and the tests that do so ignore it.
    transcribe_model* load(ModelOptions const& options = {}, transcribe_status expected = TRANSCRIBE_OK)
    {
        // The counter gives each model of a test its own file, so a second load does not overwrite
        // the file of a model still in use.
        auto const path = dir / ("model" + std::to_string(models++) + ".gguf");
        transcribe::fixtures::write_model(path, options);
        transcribe_model_load_params params;
        transcribe_model_load_params_init(&params);
        // Starts as null, so a load that sets nothing hands back null and not a stray pointer.
        transcribe_model* model = nullptr;
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), &params, &model), expected);
        return model;
    }

    transcribe_session* session_for(transcribe_model* model)
    {
        transcribe_session_params params;
        transcribe_session_params_init(&params);
        transcribe_session* session = nullptr;
        EXPECT_EQ(transcribe_session_init(model, &params, &session), TRANSCRIBE_OK);
        return session;
    }

    // The length is a number of samples, not of bytes. Without a language none is requested, and a
    // detected one comes from the audio.
    transcribe_status run(transcribe_session* session, std::vector<float> const& audio, char const* language = nullptr)
    {
        transcribe_run_params params;
        transcribe_run_params_init(&params);
        params.language = language;
        return transcribe_run(session, audio.data(), int32_t(audio.size()), &params);
    }

    korvid::testing::TempDir dir;
    int models { 0 };
};

TEST_F(Engine, BatchRunReadsTheTextBackWithSegmentsWordsAndTokens)
{
    auto* model = load();
    auto* session = session_for(model);
    auto audio = silence(0.2);
    // Two strings make two segments. The "#de#" in front is sounded like text, four tones long,
    // and names the language.
    append(audio, tone_audio(std::vector<std::string> { "#de#hallo welt", "zwei 2" }));
    append(audio, silence(0.2));
    ASSERT_EQ(run(session, audio), TRANSCRIBE_OK);

    // The tag is cut from the full text and kept in the raw text. The segments are joined by a
    // space.
    EXPECT_STREQ(transcribe_full_text(session), "hallo welt zwei 2");
    EXPECT_STREQ(transcribe_raw_text(session), "#de#hallo welt zwei 2");
    EXPECT_STREQ(transcribe_detected_language(session), "de");
    ASSERT_EQ(transcribe_n_segments(session), 2);
    ASSERT_EQ(transcribe_n_words(session), 4);
    // Each character is a token, blanks included: 10 for "hallo welt" and 6 for "zwei 2". The tag
    // and the joining space give none.
    EXPECT_EQ(transcribe_n_tokens(session), int32_t(std::string("hallo welt").size() + std::string("zwei 2").size()));

    transcribe_segment second;
    transcribe_segment_init(&second);
    ASSERT_EQ(transcribe_get_segment(session, 1, &second), TRANSCRIBE_OK);
    EXPECT_STREQ(second.text, "zwei 2");
    // The index counts words over the whole result, so the second segment begins at 2, after
    // "hallo" and "welt".
    EXPECT_EQ(second.first_word, 2);
    EXPECT_EQ(second.n_words, 2);

    transcribe_word word;
    transcribe_word_init(&word);
    ASSERT_EQ(transcribe_get_word(session, 1, &word), TRANSCRIBE_OK);
    EXPECT_STREQ(word.text, "welt");
    EXPECT_LT(word.t0_ms, word.t1_ms);
    // Times run on across segments: the last word of the first ends no later than the second
    // begins.
    EXPECT_LE(word.t1_ms, second.t0_ms);

    transcribe_token token;
    transcribe_token_init(&token);
    ASSERT_EQ(transcribe_get_token(session, 0, &token), TRANSCRIBE_OK);
    EXPECT_STREQ(token.text, "h");
    EXPECT_GT(token.p, 0.5f);
    // 200 ms of silence and four tag tones of 40 ms put the first letter at 360 ms. The tag gives
    // no token but still takes up time.
    EXPECT_NEAR(double(token.t0_ms), 200.0 + 4 * 40, 10.0); // after the silence and the tag

    transcribe_session_free(session);
    transcribe_model_free(model);
}

TEST_F(Engine, NoiseAndUntaggedAudioGiveNoTextOrLanguage)
{
    auto* model = load();
    auto* session = session_for(model);
    // The fixed seed gives the same noise on every run, so the result cannot change by chance.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    std::vector<float> audio(16000);
    for (auto& sample : audio)
        sample = noise(random);
    // Audio without tones is a successful run with empty text, not an error.
    ASSERT_EQ(run(session, audio), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(session), "");
    // No language is reported as a null pointer and not as an empty string, so callers have to
    // check before they read it.
    EXPECT_EQ(transcribe_detected_language(session), nullptr);

    // The session is used again without a reset; the new result takes the place of the old one.
    ASSERT_EQ(run(session, tone_audio("plain")), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(session), "plain");
    EXPECT_EQ(transcribe_detected_language(session), nullptr);
    transcribe_session_free(session);
    transcribe_model_free(model);
}

TEST_F(Engine, RunsRefuseWhatTheModelCannotDo)
{
    ModelOptions options;
    options.max_audio_ms = 1000;
    auto* model = load(options);
    auto* session = session_for(model);
    EXPECT_EQ(run(session, silence(1.5)), TRANSCRIBE_ERR_INPUT_TOO_LONG);
    // Half a second is within the limit of 1000 ms, so the refusal can come only from the
    // language.
    EXPECT_EQ(run(session, silence(0.5), "fr"), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    params.task = TRANSCRIBE_TASK_TRANSLATE;
    // The task is judged before the audio: a null pointer with no samples still gives the status
    // for the task.
    EXPECT_EQ(transcribe_run(session, nullptr, 0, &params), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
    // Eight bytes is too small for this struct. The unsupported task is still set, so the answer
    // also shows that the size is checked before the other fields are read.
    params.struct_size = 8;
    EXPECT_EQ(transcribe_run(session, nullptr, 0, &params), TRANSCRIBE_ERR_STRUCT_SIZE);
    transcribe_session_free(session);
    transcribe_model_free(model);
}

TEST_F(Engine, ModelFilesAreCheckedAtLoad)
{
    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    transcribe_model* model = nullptr;
    EXPECT_EQ(transcribe_model_load_file((dir / "missing.gguf").c_str(), &params, &model), TRANSCRIBE_ERR_MODEL_NOT_FOUND);
    korvid::testing::write_file(dir / "junk.gguf", "not a model");
    EXPECT_EQ(transcribe_model_load_file((dir / "junk.gguf").c_str(), &params, &model), TRANSCRIBE_ERR_MODEL_FORMAT);
    ModelOptions whisper;
    whisper.architecture = "whisper";
    load(whisper, TRANSCRIBE_ERR_MODEL_ARCH);
    ModelOptions failing;
    // The fault is stored in the model file and makes the load end with the status of that number,
    // here out of memory. The file is otherwise usable.
    failing.faults = "load=7";
    load(failing, TRANSCRIBE_ERR_OUT_OF_MEMORY);
    params.backend = TRANSCRIBE_BACKEND_VULKAN; // no GPU back end in a CPU-only process
    // A valid model, so that the requested back end is the one reason left for the refusal.
    transcribe::fixtures::write_model(dir / "tone.gguf");
    EXPECT_EQ(transcribe_model_load_file((dir / "tone.gguf").c_str(), &params, &model), TRANSCRIBE_ERR_BACKEND);
}

TEST_F(Engine, CapabilitiesFollowTheModelMetadata)
{
    ModelOptions options;
    options.languages = { "de" };
    options.streaming = false;
    // The metadata holds the kind as text; it comes back as the matching enum value.
    options.max_timestamp_kind = "Word";
    options.max_audio_ms = 90000;
    auto* model = load(options);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(model, &caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.native_sample_rate, 16000);
    // Stops before languages[0] is read if the list should be empty.
    ASSERT_EQ(caps.n_languages, 1);
    EXPECT_STREQ(caps.languages[0], "de");
    EXPECT_EQ(caps.max_timestamp_kind, TRANSCRIBE_TIMESTAMPS_WORD);
    EXPECT_FALSE(caps.supports_streaming);
    // Detection stays available even with a single language and with streaming switched off.
    EXPECT_TRUE(caps.supports_language_detect);
    EXPECT_EQ(caps.max_audio_ms, 90000);
    EXPECT_STREQ(transcribe_model_arch_string(model), "tone");
    EXPECT_STREQ(transcribe_model_backend(model), "CPU");
    transcribe_model_free(model);
}

TEST_F(Engine, LiveStreamCommitsSettledTextAndFinalizesTheRest)
{
    auto* model = load();
    auto* session = session_for(model);
    transcribe_run_params run_params;
    transcribe_run_params_init(&run_params);
    transcribe_stream_params stream_params;
    transcribe_stream_params_init(&stream_params);
    ASSERT_EQ(transcribe_stream_begin(session, &run_params, &stream_params), TRANSCRIBE_OK);
    // An open stream owns the session: a batch run on it is refused until the stream is over.
    EXPECT_EQ(transcribe_run(session, nullptr, 0, &run_params), TRANSCRIBE_ERR_INVALID_STATE);

    auto audio = tone_audio("#en#live words");
    // Two thirds of the audio. Fourteen tones of 40 ms are 560 ms, so the cut falls at about 373
    // ms, inside the tenth tone: the tag and "live " are complete, the "w" is not.
    std::size_t const half = audio.size() * 2 / 3;
    transcribe_stream_update update;
    transcribe_stream_update_init(&update);
    ASSERT_EQ(transcribe_stream_feed(session, audio.data(), int32_t(half), &update), TRANSCRIBE_OK);
    transcribe_stream_text text;
    transcribe_stream_text_init(&text);
    ASSERT_EQ(transcribe_stream_get_text(session, &text), TRANSCRIBE_OK);
    // Copied into a string because the same struct is filled again after finalizing, and the two
    // states are compared then.
    std::string const first_committed = text.committed;
    EXPECT_FALSE(first_committed.empty());
    EXPECT_FALSE(std::string(text.tentative).empty()); // the newest tones may still be growing
    // Committed and tentative text together must already be a beginning of the final text, without
    // the tag.
    EXPECT_TRUE(std::string("live words").starts_with(text.full)) << text.full;
    EXPECT_TRUE(update.committed_changed);
    // Computed from the samples fed, with the fraction dropped: 5973 * 1000 / 16000 gives 373.
    EXPECT_EQ(update.input_received_ms, int64_t(half * 1000 / 16000));
    // Whatever has arrived but is not yet committed is still held back, so the three numbers have
    // to add up.
    EXPECT_EQ(update.buffered_ms, update.input_received_ms - update.audio_committed_ms);

    ASSERT_EQ(transcribe_stream_feed(session, audio.data() + half, int32_t(audio.size() - half), &update), TRANSCRIBE_OK);
    // Finalizing settles the open rest: everything becomes committed and nothing stays tentative.
    ASSERT_EQ(transcribe_stream_finalize(session, &update), TRANSCRIBE_OK);
    EXPECT_TRUE(update.is_final);
    ASSERT_EQ(transcribe_stream_get_text(session, &text), TRANSCRIBE_OK);
    EXPECT_STREQ(text.full, "live words");
    EXPECT_STREQ(text.committed, "live words");
    EXPECT_STREQ(text.tentative, "");
    // Committed text may grow but is never taken back, so a caller can pass it on as soon as it
    // appears.
    EXPECT_TRUE(std::string(text.committed).starts_with(first_committed));
    EXPECT_STREQ(transcribe_detected_language(session), "en");
    EXPECT_EQ(transcribe_stream_reset(session), TRANSCRIBE_OK);
    // After the reset the session is idle, no longer final, and keeps no stream open.
    EXPECT_EQ(transcribe_stream_get_state(session), TRANSCRIBE_STREAM_IDLE);
    transcribe_session_free(session);
    transcribe_model_free(model);
}

TEST_F(Engine, CommitPoliciesAndTheStreamLimit)
{
    ModelOptions options;
    options.max_stream_ms = 500;
    auto* model = load(options);
    auto* session = session_for(model);
    transcribe_run_params run_params;
    transcribe_run_params_init(&run_params);
    transcribe_stream_params stream_params;
    transcribe_stream_params_init(&stream_params);
    // Under this policy nothing is committed while audio comes in, so the committed time is still
    // 0 after the feed.
    stream_params.commit_policy = TRANSCRIBE_COMMIT_ON_FINALIZE;
    ASSERT_EQ(transcribe_stream_begin(session, &run_params, &stream_params), TRANSCRIBE_OK);

    auto audio = tone_audio("abcdefghijklmnop"); // 640 ms, past the limit
    transcribe_stream_update update;
    transcribe_stream_update_init(&update);
    // Going past the limit is not an error. The feed succeeds, takes the first 500 of 640 ms and
    // ends the stream, so a caller learns of the loss from the update and the state, not from the
    // status.
    ASSERT_EQ(transcribe_stream_feed(session, audio.data(), int32_t(audio.size()), &update), TRANSCRIBE_OK);
    EXPECT_EQ(update.audio_committed_ms, 0);
    EXPECT_EQ(update.input_received_ms, 500);
    EXPECT_EQ(transcribe_stream_get_state(session), TRANSCRIBE_STREAM_ENDED);
    ASSERT_EQ(transcribe_stream_finalize(session, &update), TRANSCRIBE_OK);
    transcribe_stream_text text;
    transcribe_stream_text_init(&text);
    ASSERT_EQ(transcribe_stream_get_text(session, &text), TRANSCRIBE_OK);
    // 500 / 40 is 12.5, which makes twelve whole tones, a to l, and half of the m. Half a tone is
    // still enough to be recognized, hence thirteen letters.
    EXPECT_STREQ(text.full, "abcdefghijklm"); // the last tone is cut short at 500 ms
    transcribe_session_free(session);
    transcribe_model_free(model);
}

TEST_F(Engine, RunFaultsFailWithTheirStatusOrReportNonFiniteValues)
{
    ModelOptions options;
    // The run reports success and only the probabilities are unusable. Code that reads them has to
    // look at the values as well as at the status.
    options.faults = "run=nan";
    auto* model = load(options);
    auto* session = session_for(model);
    ASSERT_EQ(run(session, tone_audio("x")), TRANSCRIBE_OK);
    transcribe_token token;
    transcribe_token_init(&token);
    ASSERT_EQ(transcribe_get_token(session, 0, &token), TRANSCRIBE_OK);
    // A value that is not a number compares unequal even to itself, so an equality check could not
    // find it.
    EXPECT_TRUE(std::isnan(token.p));
    transcribe_session_free(session);
    transcribe_model_free(model);

    options.faults = "run=13";
    // Faults belong to the model file, so another fault needs another file and a new load.
    model = load(options);
    session = session_for(model);
    // The number in the fault is the status the run ends with. The model itself loads without
    // error.
    EXPECT_EQ(run(session, tone_audio("x")), TRANSCRIBE_ERR_ABORTED);
    transcribe_session_free(session);
    transcribe_model_free(model);
}

TEST_F(Engine, LanguageIdentificationNamesTheTaggedLanguageOrNone)
{
    auto* model = load();
    transcribe_langid_session_params params;
    transcribe_langid_session_params_init(&params);
    // Language identification has its own kind of session with its own result, made from the same
    // model that is used for recognition.
    transcribe_langid_session* session = nullptr;
    ASSERT_EQ(transcribe_langid_session_init(model, &params, &session), TRANSCRIBE_OK);

    struct Case {
        char const* text;
        std::vector<char const*> allowed;
        char const* expected; // nullptr: no candidate
    };
    // The allowed languages filter the answer and do not steer it: audio tagged "de" with only
    // "en" allowed gives no candidate, not "en" as the nearest choice.
    Case const cases[] = {
        { "#de#guten tag", {}, "de" },
        { "#de#guten tag", { "en", "de" }, "de" },
        { "#de#guten tag", { "en" }, nullptr },
        { "no tag here", {}, nullptr },
    };
    for (auto const& c : cases) {
        auto const audio = tone_audio(c.text);
        transcribe_langid_params run_params;
        transcribe_langid_params_init(&run_params);
        // An empty list is passed as null with a count of 0, which means that any language may be
        // named.
        run_params.allowed_languages = c.allowed.empty() ? nullptr : c.allowed.data();
        run_params.n_allowed_languages = int32_t(c.allowed.size());
        ASSERT_EQ(transcribe_langid_run(session, audio.data(), int32_t(audio.size()), &run_params), TRANSCRIBE_OK);
        transcribe_langid_result result;
        transcribe_langid_result_init(&result);
        ASSERT_EQ(transcribe_langid_get_result(session, &result), TRANSCRIBE_OK);
        // Finding no language is a successful run with zero candidates, so there is no candidate
        // to fetch afterwards.
        if (!c.expected) {
            EXPECT_EQ(result.n_candidates, 0) << c.text;
            continue;
        }
        ASSERT_EQ(result.n_candidates, 1) << c.text;
        transcribe_langid_candidate candidate;
        transcribe_langid_candidate_init(&candidate);
        ASSERT_EQ(transcribe_langid_get_candidate(session, 0, &candidate), TRANSCRIBE_OK);
        EXPECT_STREQ(candidate.language, c.expected);
        EXPECT_GT(candidate.probability, 0.5f);
    }
    transcribe_langid_session_free(session);
    transcribe_model_free(model);
}

// Speech recorded by a synthesizer, decoded to 16 kHz mono floats; empty when the tools are missing.
std::vector<float> spoken_sentence(std::filesystem::path const& folder)
{
    auto const wav = folder / "speech.wav";
    auto const raw = folder / "speech.f32";
    // The paths stand in single quotes so that the shell keeps a folder name with blanks together.
    // Error output is thrown away, since the exit status already tells whether it worked.
    std::string const speak = "espeak-ng -w '" + wav.string() + "' 'the quick brown fox jumps over the lazy dog' 2>/dev/null";
    std::string const convert = "sox '" + wav.string() + "' -r 16000 -c 1 -e floating-point -b 32 -t raw '" + raw.string() + "' 2>/dev/null";
    // The conversion is started only if the speech was written. A tool that is not installed gives
    // a status other than 0 as well and ends here.
    if (std::system(speak.c_str()) != 0 || std::system(convert.c_str()) != 0)
        return {};
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> samples;
    float sample;
    // Reads one float at a time in the machine's own byte order. An incomplete value at the end
    // fails the read and is dropped.
    while (in.read(reinterpret_cast<char*>(&sample), sizeof sample))
        samples.push_back(sample);
    return samples;
}

TEST_F(Engine, VoiceActivityFindsSpeechAndIgnoresSilenceAndNoise)
{
    auto speech = spoken_sentence(dir.path());
    // Without the tools the test fails and is not skipped, so that a setup lacking them is
    // noticed.
    ASSERT_FALSE(speech.empty()) << "espeak-ng and sox are needed for recorded speech (scripts/setup.sh installs them)";
    ModelOptions options;
    options.architecture = "reference_vad";
    auto* model = load(options);
    transcribe_vad_info info;
    transcribe_vad_info_init(&info);
    ASSERT_EQ(transcribe_vad_get_info(model, &info), TRANSCRIBE_OK);
    ASSERT_EQ(info.sample_rate, 16000);
    // The frame size comes from the model, because the probabilities are given for whole frames of
    // this length.
    int const frame = info.frame_size;

    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    // Takes the samples by value and changes the copy. The faint noise replaces exact zeros, so
    // the quiet second resembles a recorded pause.
    auto noisy = [&](std::vector<float> samples) {
        for (auto& s : samples)
            s += noise(random);
        return samples;
    };
    std::vector<float> quiet = noisy(silence(1.0));
    // One second of much louder noise, without speech, to show that loudness alone does not count
    // as voice.
    std::vector<float> hiss(16000);
    std::normal_distribution<float> loud_noise(0.0f, 0.1f);
    for (auto& s : hiss)
        s = loud_noise(random);

    transcribe_vad_session_params params;
    transcribe_vad_session_params_init(&params);
    transcribe_vad_session* vad = nullptr;
    ASSERT_EQ(transcribe_vad_session_init(model, &params, &vad), TRANSCRIBE_OK);
    // Feeds the samples to the shared session and returns the share of frames with a probability
    // above 0.5. The session keeps its state between calls, so the order of the checks below
    // matters.
    auto speech_share = [&](std::vector<float> samples) {
        // Cuts the audio down to whole frames by integer division, because a feed that ends within
        // a frame is refused.
        samples.resize(samples.size() / std::size_t(frame) * std::size_t(frame));
        EXPECT_EQ(transcribe_vad_stream_feed(vad, samples.data(), int32_t(samples.size())), TRANSCRIBE_OK);
        transcribe_vad_result result;
        transcribe_vad_result_init(&result);
        EXPECT_EQ(transcribe_vad_get_result(vad, &result), TRANSCRIBE_OK);
        // One probability for each frame of this feed, not for everything fed since the session
        // began.
        EXPECT_EQ(result.n_probs, int32_t(samples.size()) / frame);
        float const* probs = transcribe_vad_probs(vad);
        int speech_frames = 0;
        for (int i = 0; i < result.n_probs; ++i)
            speech_frames += probs[i] > 0.5f;
        return double(speech_frames) / result.n_probs;
    };
    // Taken on a fresh session, so the bound is tight. The same audio gets a looser one after
    // speech.
    EXPECT_LT(speech_share(quiet), 0.05);
    EXPECT_GT(speech_share(noisy(speech)), 0.5);
    EXPECT_LT(speech_share(quiet), 0.2); // the hangover after speech dies away within a second
    // Clears what is left of the speech, which could otherwise be counted as voice in the hiss.
    transcribe_vad_stream_reset(vad);
    EXPECT_LT(speech_share(hiss), 0.1);
    // One sample short of a frame is turned down, and not held back until more arrives.
    EXPECT_EQ(transcribe_vad_stream_feed(vad, quiet.data(), frame - 1), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    transcribe_vad_session_free(vad);
    transcribe_model_free(model);
}

// Stands outside the fixture and makes its own folder, because the load takes place in a child
// process that sets up its back ends itself.
TEST(EngineProcess, AbortFaultEndsTheProcess)
{
    korvid::testing::TempDir dir;
    ModelOptions options;
    options.faults = "load=abort";
    transcribe::fixtures::write_model(dir / "m.gguf", options);
    auto const path = (dir / "m.gguf").string();
    // The block runs in a child, so the abort ends that process and the other tests go on. The
    // child inherits the variable that enables faults. Reaching exit(0) would mean the load
    // survived, and a normal exit does not count as being killed by SIGABRT.
    EXPECT_EXIT(
        {
            transcribe_init_backends_default();
            transcribe_model_load_params params;
            transcribe_model_load_params_init(&params);
            transcribe_model* model = nullptr;
            transcribe_model_load_file(path.c_str(), &params, &model);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

}
