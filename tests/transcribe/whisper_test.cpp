// whisper.cpp behind the speech-engine layer, in process: tiny whisper models with random
// weights load, report their capabilities and run on the package's speech sample; what whisper.cpp
// cannot do is refused with the layer's statuses; a run stops through whisper.cpp's abort callback.

#include "audio_toolkit/chunking/chunking.hpp"
#include "engine_supervisor/engine/engine_model.hpp"
#include "fixtures.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "whisper_engine.hpp"
#include "whisper_model.hpp"

#include "transcribe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using transcribe::fixtures::WhisperModelOptions;

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or stray bytes).
bool valid_utf8(std::string_view text) { return transcribe::whisper::valid_utf8(text) == text; }

// One temporary folder and one decoded speech sample serve the whole suite, as decoding is needed
// only once. Each test loads its own models and sessions and frees them itself, the session before
// the model it was made from.
class Whisper : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        transcribe_backend_init_params params;
        transcribe_backend_init_params_init(&params);
        // ModelsReportWhatWhisperCppCanDo expects the backend name "CPU", so the suite must not
        // pick up a GPU on the machine it runs on.
        params.cpu_only = 1;
        ASSERT_EQ(transcribe_init_backends_ex(&params), TRANSCRIBE_OK);
        // The folder has to exist before the next line, which hands its path to the decoder of the
        // sample.
        s_dir = new korvid::testing::TempDir;
        s_jfk = new std::vector<float>(transcribe::fixtures::jfk_samples(s_dir->path()));
        // More than 160,000 samples, which is ten seconds at 16 kHz. Later tests cut the first 5
        // and 3 seconds out by iterator arithmetic, which a shorter sample would carry past its
        // end.
        ASSERT_GT(s_jfk->size(), 16000u * 10) << "the speech sample "
                                               << (transcribe::fixtures::whisper_share_dir() / "jfk.mp3")
                                               << " (kept by scripts/setup.sh) could not be decoded with ffmpeg";
    }
    static void TearDownTestSuite()
    {
        delete s_jfk;
        // The TempDir destructor removes the folder with every model file written into it during
        // the suite.
        delete s_dir;
    }

    // Writes a tiny model with the given options and loads it. A wrong status only records a
    // failure and the pointer is returned anyway, so callers check it for null before they go on.
    // The caller owns the model.
    transcribe_model* load(WhisperModelOptions const& options = {}, transcribe_status expected = TRANSCRIBE_OK)
    {
        // The counter outlives the single test, as the folder does: the files become whisper0.bin,
        // whisper1.bin and so on, and no call overwrites a file that an earlier model was loaded
        // from.
        auto const path = s_dir->path() / ("whisper" + std::to_string(s_count++) + ".bin");
        transcribe::fixtures::write_whisper_model(path, options);
        return load_path(path, expected);
    }

    static transcribe_model* load_path(std::filesystem::path const& path, transcribe_status expected = TRANSCRIBE_OK)
    {
        transcribe_model_load_params params;
        transcribe_model_load_params_init(&params);
        // Starting at null lets the tests of refused files tell that no model was handed out.
        transcribe_model* model = nullptr;
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), &params, &model), expected) << path;
        return model;
    }

    static transcribe_session* session_for(transcribe_model* model)
    {
        transcribe_session_params params;
        transcribe_session_params_init(&params);
        params.n_threads = 2;
        transcribe_session* session = nullptr;
        EXPECT_EQ(transcribe_session_init(model, &params, &session), TRANSCRIBE_OK);
        return session;
    }

    static std::vector<float> const& jfk() { return *s_jfk; }

    // GoogleTest builds a new fixture object for every test, so whatever the tests share has to be
    // static. The pointers are filled in SetUpTestSuite and released in TearDownTestSuite.
    static inline korvid::testing::TempDir* s_dir { nullptr };
    static inline std::vector<float>* s_jfk { nullptr };
    static inline int s_count { 0 };
};

// Every index, time and text of the last run's results is consistent and inside the audio.
void expect_well_formed(transcribe_session* session, std::int64_t span_ms, bool encode_timed = true)
{
    int const n_segments = transcribe_n_segments(session);
    int const n_words = transcribe_n_words(session);
    int const n_tokens = transcribe_n_tokens(session);
    EXPECT_TRUE(valid_utf8(transcribe_full_text(session)));
    EXPECT_TRUE(valid_utf8(transcribe_raw_text(session)));
    // Running totals: segments must cover the words and tokens in order, without gap or overlap.
    // If segment 0 has 3 words and segment 1 has 2, their first_word must be 0 and 3, and the
    // total after the loop must be 5.
    int next_word = 0, next_token = 0;
    for (int s = 0; s < n_segments; ++s) {
        transcribe_segment segment;
        transcribe_segment_init(&segment);
        // A failed ASSERT leaves only this helper, not the test that called it; the test is marked
        // as failed and continues after the call.
        ASSERT_EQ(transcribe_get_segment(session, s, &segment), TRANSCRIBE_OK);
        EXPECT_LE(0, segment.t0_ms);
        EXPECT_LE(segment.t0_ms, segment.t1_ms);
        EXPECT_LE(segment.t1_ms, span_ms);
        EXPECT_EQ(segment.first_word, next_word);
        EXPECT_EQ(segment.first_token, next_token);
        next_word += segment.n_words;
        next_token += segment.n_tokens;
        EXPECT_TRUE(valid_utf8(segment.text)) << segment.text;
    }
    // A word or token that belongs to no segment shows up here, as the session's count is then
    // larger than the sum over the segments.
    EXPECT_EQ(next_word, n_words);
    EXPECT_EQ(next_token, n_tokens);
    for (int w = 0; w < n_words; ++w) {
        transcribe_word word;
        transcribe_word_init(&word);
        ASSERT_EQ(transcribe_get_word(session, w, &word), TRANSCRIBE_OK);
        EXPECT_FALSE(std::string_view(word.text).empty());
        EXPECT_TRUE(valid_utf8(word.text)) << word.text;
        EXPECT_LE(0, word.t0_ms);
        EXPECT_LE(word.t0_ms, word.t1_ms);
        EXPECT_LE(word.t1_ms, span_ms);
        EXPECT_GE(word.n_tokens, 1);
        // Follows the links both ways: the word names its range of tokens, and each token in it
        // must name that word and the word's segment. A word therefore cannot reach over a segment
        // boundary.
        for (int t = word.first_token; t < word.first_token + word.n_tokens; ++t) {
            transcribe_token token;
            transcribe_token_init(&token);
            ASSERT_EQ(transcribe_get_token(session, t, &token), TRANSCRIBE_OK);
            EXPECT_EQ(token.word_index, w);
            EXPECT_EQ(token.seg_index, word.seg_index);
        }
    }
    for (int t = 0; t < n_tokens; ++t) {
        transcribe_token token;
        transcribe_token_init(&token);
        ASSERT_EQ(transcribe_get_token(session, t, &token), TRANSCRIBE_OK);
        EXPECT_TRUE(valid_utf8(token.text));
        EXPECT_LE(0, token.t0_ms);
        EXPECT_LE(token.t0_ms, token.t1_ms);
        EXPECT_LE(token.t1_ms, span_ms);
        // NaN needs its own check because every comparison with it is false, so the range test
        // alone would reject a token without a probability.
        EXPECT_TRUE(std::isnan(token.p) || (token.p >= 0 && token.p <= 1));
    }
    transcribe_timings timings;
    transcribe_timings_init(&timings);
    ASSERT_EQ(transcribe_get_timings(session, &timings), TRANSCRIBE_OK);
    // Callers pass false for a model whose encoder time is not expected to be reported, as the
    // parakeet test does; the other two timings are still checked.
    if (encode_timed) {
        EXPECT_GT(timings.encode_ms, 0.0f);
    }
    EXPECT_GE(timings.mel_ms, 0.0f);
    EXPECT_GE(timings.decode_ms, 0.0f);
}

TEST_F(Whisper, ModelsReportWhatWhisperCppCanDo)
{
    struct Case {
        char const* name;
        WhisperModelOptions options;
        int n_languages;
        bool translate;
        int max_kind;
    };
    // The third case differs from the first only in its number of text layers, yet its finest
    // timestamps are those of segments. The English-only case loses translation and language
    // detection together, which is why one flag stands for both below.
    Case const cases[] = {
        { "multilingual", {}, 99, true, TRANSCRIBE_TIMESTAMPS_TOKEN },
        { "English only", { .multilingual = false }, 1, false, TRANSCRIBE_TIMESTAMPS_TOKEN },
        { "two text layers (taken for distilled)", { .n_text_layer = 2 }, 99, true, TRANSCRIBE_TIMESTAMPS_SEGMENT },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto* model = load(c.options);
        ASSERT_NE(model, nullptr);
        EXPECT_STREQ(transcribe_model_arch_string(model), "whisper");
        EXPECT_STREQ(transcribe_model_backend(model), "CPU");
        transcribe_capabilities caps;
        transcribe_capabilities_init(&caps);
        ASSERT_EQ(transcribe_model_get_capabilities(model, &caps), TRANSCRIBE_OK);
        EXPECT_EQ(caps.native_sample_rate, 16000);
        // Fatal, because the next lines index into the language list and rely on its length.
        ASSERT_EQ(caps.n_languages, c.n_languages);
        EXPECT_STREQ(caps.languages[0], "en");
        // Whisper's language order starts with en, zh, de, so German is at index 2. The
        // English-only model lists a single language, and reading index 2 there would run past the
        // end.
        if (c.n_languages > 1) {
            EXPECT_STREQ(caps.languages[2], "de");
        }
        EXPECT_EQ(caps.supports_translate, c.translate);
        EXPECT_EQ(caps.supports_language_detect, c.translate);
        // Whisper translates into English only, so a model that can translate has exactly one
        // target. OptionsWithoutACounterpartAreRefused checks the other side of this with a German
        // target.
        EXPECT_EQ(caps.n_translate_target_languages, c.translate ? 1 : 0);
        EXPECT_EQ(caps.max_timestamp_kind, c.max_kind);
        EXPECT_FALSE(caps.supports_streaming);
        EXPECT_EQ(transcribe_model_supports(model, TRANSCRIBE_FEATURE_INITIAL_PROMPT), 1);
        EXPECT_EQ(transcribe_model_supports(model, TRANSCRIBE_FEATURE_VOCABULARY), 1);
        EXPECT_EQ(transcribe_model_supports(model, TRANSCRIBE_FEATURE_STREAMING), 0);
        EXPECT_EQ(transcribe_model_supports(model, TRANSCRIBE_FEATURE_LONG_FORM), 0);
        transcribe_model_free(model);
    }
}

TEST_F(Whisper, RunsGiveWellFormedSegmentsWordsTokensAndTimings)
{
    auto* model = load();
    ASSERT_NE(model, nullptr);
    auto* session = session_for(model);
    // Multiplying before dividing keeps fractions of a second: 168,000 samples give 10,500 ms,
    // while dividing first would give 10,000 and make valid times near the end look too late.
    std::int64_t const span_ms = std::int64_t(jfk().size()) * 1000 / 16000;
    struct Case {
        char const* name;
        char const* language;
        int task;
        int timestamps;
        char const* expected_language; // nullptr: any language of the model
        int returned_kind;
    };
    // Automatic timestamps resolve to tokens, the finest kind this model reports, while explicit
    // requests come back as asked. In the translation case the reported language stays that of the
    // speech, "fr", not the English of the output.
    Case const cases[] = {
        { "auto language, token times", "auto", TRANSCRIBE_TASK_TRANSCRIBE, TRANSCRIBE_TIMESTAMPS_AUTO, nullptr,
            TRANSCRIBE_TIMESTAMPS_TOKEN },
        { "no language given, word times", nullptr, TRANSCRIBE_TASK_TRANSCRIBE, TRANSCRIBE_TIMESTAMPS_WORD, nullptr,
            TRANSCRIBE_TIMESTAMPS_WORD },
        { "German, segment times", "de", TRANSCRIBE_TASK_TRANSCRIBE, TRANSCRIBE_TIMESTAMPS_SEGMENT, "de",
            TRANSCRIBE_TIMESTAMPS_SEGMENT },
        { "translate, no times", "fr", TRANSCRIBE_TASK_TRANSLATE, TRANSCRIBE_TIMESTAMPS_NONE, "fr",
            TRANSCRIBE_TIMESTAMPS_NONE },
    };
    // All four cases run on one session, so each of them also shows that a run replaces the
    // results and the timestamp kind of the one before.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        transcribe_run_params params;
        transcribe_run_params_init(&params);
        params.language = c.language;
        params.task = c.task;
        params.timestamps = c.timestamps;
        // Random weights make every decode look unsure: without this, each run would redo its
        // window at every fallback temperature.
        transcribe_whisper_run_ext ext;
        transcribe_whisper_run_ext_init(&ext);
        ext.temperature_inc = 0.0f;
        // The parameters hold only the address of the extension, so it has to stay alive until
        // transcribe_run returns.
        params.family_ext = &ext;
        ASSERT_EQ(transcribe_run(session, jfk().data(), int32_t(jfk().size()), &params), TRANSCRIBE_OK);
        EXPECT_EQ(transcribe_returned_timestamp_kind(session), c.returned_kind);
        char const* language = transcribe_detected_language(session);
        // With random weights the detected language is arbitrary. Where none was requested, the
        // test asks only that some language is reported.
        ASSERT_NE(language, nullptr);
        if (c.expected_language) {
            EXPECT_STREQ(language, c.expected_language);
        }
        EXPECT_GE(transcribe_n_segments(session), 1);
        expect_well_formed(session, span_ms);
    }
    transcribe_session_free(session);
    transcribe_model_free(model);
}

TEST_F(Whisper, OptionsWithoutACounterpartAreRefused)
{
    auto* model = load();
    ASSERT_NE(model, nullptr);
    auto* session = session_for(model);
    std::vector<float> const second(16000, 0.0f);
    struct Case {
        char const* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything; all they
        // change comes in through the two references.
        void (*change)(transcribe_run_params&, transcribe_whisper_run_ext&);
        transcribe_status expected;
    };
    // Each refused case sets what has no counterpart in whisper.cpp, on top of fresh defaults, so
    // the status can be traced to that option. The last case sets many supported ones at once and
    // must run, which shows that the extension as such is not what gets refused.
    Case const cases[] = {
        { "unknown language", [](auto& p, auto&) { p.language = "xx"; }, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE },
        { "translation into German", [](auto& p, auto&) { p.task = TRANSCRIBE_TASK_TRANSLATE, p.target_language = "de"; },
            TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE },
        { "instruction task", [](auto& p, auto&) { p.task = TRANSCRIBE_TASK_INSTRUCT; }, TRANSCRIBE_ERR_UNSUPPORTED_TASK },
        { "decoder prefix", [](auto& p, auto&) { p.prefix = "so"; }, TRANSCRIBE_ERR_UNSUPPORTED_FEATURE },
        { "punctuation switch", [](auto& p, auto&) { p.pnc = TRANSCRIBE_FEATURE_MODE_OFF; }, TRANSCRIBE_ERR_UNSUPPORTED_FEATURE },
        { "speculative decoding", [](auto& p, auto&) { p.spec_k_drafts = 4; }, TRANSCRIBE_ERR_UNSUPPORTED_FEATURE },
        { "sampling seed", [](auto&, auto& e) { e.seed = 7; }, TRANSCRIBE_ERR_UNSUPPORTED_FEATURE },
        { "extension options whisper.cpp has",
            [](auto& p, auto& e) {
                e.initial_prompt = "Korvid";
                e.temperature = 0.2f;
                e.no_speech_thold = 0.5f;
                e.condition_on_prev_tokens = 0;
                e.max_initial_timestamp = 1.0f;
                // The array is static because p.vocabulary keeps pointing to it after the lambda
                // has returned, and transcribe_run reads it only then.
                static char const* const words[] = { "Korvid", "whisper" };
                p.vocabulary = words;
                p.n_vocabulary = 2;
                p.prompt = "Dictation";
            },
            TRANSCRIBE_OK },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        transcribe_run_params params;
        transcribe_run_params_init(&params);
        transcribe_whisper_run_ext ext;
        transcribe_whisper_run_ext_init(&ext);
        params.family_ext = &ext;
        c.change(params, ext);
        EXPECT_EQ(transcribe_run(session, second.data(), int32_t(second.size()), &params), c.expected);
    }

    transcribe_run_params run;
    transcribe_run_params_init(&run);
    transcribe_stream_params stream;
    transcribe_stream_params_init(&stream);
    // Agrees with the capabilities, where the same kind of model reports no streaming support:
    // beginning a stream fails with its own status instead of falling back to an ordinary run.
    EXPECT_EQ(transcribe_stream_begin(session, &run, &stream), TRANSCRIBE_ERR_UNSUPPORTED_STREAMING);

    transcribe_vad_info vad;
    transcribe_vad_info_init(&vad);
    // Voice activity information belongs to another role of model, so a speech model is refused
    // here even though it loaded without error.
    EXPECT_EQ(transcribe_vad_get_info(model, &vad), TRANSCRIBE_ERR_UNSUPPORTED_ROLE);
    transcribe_session_free(session);
    transcribe_model_free(model);
}

// State shared between the log callback and the test: the session to abort and how often the
// awaited message came.
struct AbortOnLog {
    transcribe_session* session { nullptr };
    int seen { 0 };
};

// Asks for an abort from inside the next run: when whisper.cpp reports the detected language.
// The layer's log goes back to its default with transcribe_log_set(nullptr, nullptr).
AbortOnLog const& abort_at_detected_language(transcribe_session* session)
{
    // Static, since the callback captures nothing and is called long after this function has
    // returned. The test gets a reference to the same object and so reads the live count; the next
    // call resets it.
    static AbortOnLog hook;
    // Filled before the callback is installed, so that even the first message finds the right
    // session.
    hook = { session, 0 };
    transcribe_log_set(
        [](int32_t, char const* text, void*) {
            // This depends on whisper.cpp's wording. If the message changed, no abort would be
            // requested and the count would stay 0, which the tests check, so the cause is visible
            // in the failure.
            if (std::string_view(text).find("auto-detected language") != std::string_view::npos) {
                ++hook.seen;
                transcribe_session_abort(hook.session);
            }
        },
        nullptr);
    return hook;
}

// A run stops through whisper.cpp's abort callback, asked for from inside the run (here: when
// whisper.cpp reports the detected language) as well as before it.
TEST_F(Whisper, AnAbortEndsTheRunWhichCanBeRunAgain)
{
    auto* model = load();
    ASSERT_NE(model, nullptr);
    auto* session = session_for(model);
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    // Only a run that has to detect the language logs the message the callback waits for.
    params.language = "auto";

    // A request made while nothing is running is kept for the next run, which then ends as
    // aborted. It is used up by that run, or the last one in this test could not succeed.
    transcribe_session_abort(session);
    EXPECT_EQ(transcribe_run(session, jfk().data(), int32_t(jfk().size()), &params), TRANSCRIBE_ERR_ABORTED);

    auto const& hook = abort_at_detected_language(session);
    EXPECT_EQ(transcribe_run(session, jfk().data(), int32_t(jfk().size()), &params), TRANSCRIBE_ERR_ABORTED);
    // The default log has to be back before the next run: that run detects the language too, and
    // the callback would abort it again.
    transcribe_log_set(nullptr, nullptr);
    EXPECT_EQ(hook.seen, 1);

    EXPECT_EQ(transcribe_run(session, jfk().data(), int32_t(jfk().size()), &params), TRANSCRIBE_OK);
    EXPECT_GE(transcribe_n_segments(session), 1);
    transcribe_session_free(session);
    transcribe_model_free(model);
}

// An aborted run ends with the layer's aborted status, which the application shows as an aborted
// operation, and leaves no results behind, neither its own nor the run's before it. The session
// then runs as a fresh one would.
TEST_F(Whisper, AfterAnAbortedRunTheSessionRunsAsAFreshOne)
{
    auto* model = load();
    ASSERT_NE(model, nullptr);
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    params.language = "auto";
    params.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_inc = 0.0f; // greedy decoding only: the same audio gives the same text
    params.family_ext = &ext;
    // Five seconds, 80,000 samples, well inside the length that SetUpTestSuite demands.
    std::vector<float> const part(jfk().begin(), jfk().begin() + 5 * 16000);
    auto const n = int32_t(part.size());

    auto* fresh = session_for(model);
    ASSERT_EQ(transcribe_run(fresh, part.data(), n, &params), TRANSCRIBE_OK);
    // Copied into a string, because the session that owns the text is freed before the comparison
    // further down.
    std::string const text = transcribe_full_text(fresh);
    int const n_segments = transcribe_n_segments(fresh);
    ASSERT_GE(n_segments, 1);
    transcribe_session_free(fresh);

    auto* session = session_for(model);
    // A complete run first, so that the session holds results which the aborted run has to clear.
    ASSERT_EQ(transcribe_run(session, part.data(), n, &params), TRANSCRIBE_OK);
    auto const& hook = abort_at_detected_language(session);
    auto const status = transcribe_run(session, part.data(), n, &params);
    // The log is restored before the first assertion that could leave the test; otherwise the
    // callback would stay installed and act on this session during later tests.
    transcribe_log_set(nullptr, nullptr);
    ASSERT_EQ(hook.seen, 1);
    ASSERT_EQ(status, TRANSCRIBE_ERR_ABORTED);
    EXPECT_STREQ(transcribe_status_string(status), "aborted");
    EXPECT_EQ(korvid::engine_supervisor::engine::EngineFailure::from_status("run", status).display(),
        "operation aborted: run: aborted (status 13)");
    EXPECT_EQ(transcribe_n_segments(session), 0);
    EXPECT_STREQ(transcribe_full_text(session), "");
    EXPECT_EQ(transcribe_detected_language(session), nullptr);

    // Two rounds, because state left over from the abort could spare the first run and still
    // change the second.
    for (int again = 0; again < 2; ++again) {
        SCOPED_TRACE(again);
        ASSERT_EQ(transcribe_run(session, part.data(), n, &params), TRANSCRIBE_OK);
        EXPECT_EQ(transcribe_full_text(session), text);
        EXPECT_EQ(transcribe_n_segments(session), n_segments);
        expect_well_formed(session, 5000);
    }
    transcribe_session_free(session);
    transcribe_model_free(model);
}

// A long recording of real speech is cut at its pauses by the long-form chunker, and every chunk
// runs through whisper.cpp.
TEST_F(Whisper, LongSpeechIsChunkedAtPausesAndEachChunkRuns)
{
    namespace chunking = korvid::audio_toolkit::chunking;
    std::vector<float> recording;
    // Five copies of the speech, each followed by 8,000 zero samples, half a second of silence,
    // which gives the chunker pauses to cut at.
    for (int i = 0; i < 5; ++i) {
        recording.insert(recording.end(), jfk().begin(), jfk().end());
        recording.insert(recording.end(), 8000, 0.0f);
    }
    chunking::LongFormChunker chunker([] { return korvid::audio_toolkit::vad::create_frame_vad(true, {}); });
    auto chunks = chunker.push(std::span<float const>(recording));
    // push returns the chunks already complete and finish the remainder. Without the latter the
    // end of the recording would be missing and the total below would not add up.
    for (auto& chunk : chunker.finish())
        chunks.push_back(std::move(chunk));
    ASSERT_FALSE(chunker.vad_failed());
    ASSERT_GE(chunks.size(), 2u);
    std::size_t total = 0;
    for (auto const& chunk : chunks) {
        // A chunk may exceed the push cut by up to ten seconds, 160,000 samples.
        EXPECT_LE(chunk.size(), chunking::kPushCutSamples + 16000u * 10);
        total += chunk.size();
    }
    // Chunks neither overlap nor drop anything, the silence included, so their lengths add up to
    // the recording.
    EXPECT_EQ(total, recording.size());

    auto* model = load();
    ASSERT_NE(model, nullptr);
    auto* session = session_for(model);
    for (auto const& chunk : chunks) {
        transcribe_run_params params;
        transcribe_run_params_init(&params);
        params.language = "en";
        transcribe_whisper_run_ext ext;
        transcribe_whisper_run_ext_init(&ext);
        ext.temperature_inc = 0.0f;
        params.family_ext = &ext;
        ASSERT_EQ(transcribe_run(session, chunk.data(), int32_t(chunk.size()), &params), TRANSCRIBE_OK);
        // Times count from the start of the chunk, not of the recording, so the limit is the
        // chunk's own length.
        expect_well_formed(session, std::int64_t(chunk.size()) * 1000 / 16000);
    }
    transcribe_session_free(session);
    transcribe_model_free(model);
}

TEST_F(Whisper, FilesOfNeitherFormatAreRefusedWithTodaysStatus)
{
    auto const dir = s_dir->path();
    // Returns the path so that a file can be written right where the table of cases names it.
    auto write = [&](char const* name, std::string const& bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return dir / name;
    };
    // The ggml magic number as it lies in a little-endian file, with its letters reversed.
    std::string magic_only("lmgg", 4);
    auto good = dir / "good.bin";
    transcribe::fixtures::write_whisper_model(good);
    std::string whole;
    {
        std::ifstream in(good, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), {});
    }
    struct Case {
        char const* name;
        std::filesystem::path path;
        transcribe_status expected;
    };
    // The statuses separate how far loading gets: unrecognised content is a format error, a
    // readable GGUF for an unsupported model an architecture error, and a whisper file that begins
    // correctly but ends after a third a load error.
    Case const cases[] = {
        { "text", write("notes.bin", "these are not model weights\n"), TRANSCRIBE_ERR_MODEL_FORMAT },
        { "empty", write("empty.bin", ""), TRANSCRIBE_ERR_MODEL_FORMAT },
        { "ggml magic, nonsense after it", write("magic.bin", magic_only + std::string(60, '\xff')), TRANSCRIBE_ERR_MODEL_FORMAT },
        { "GGUF of another architecture", dir / "llama.gguf", TRANSCRIBE_ERR_MODEL_ARCH },
        { "whisper model cut short", write("cut.bin", whole.substr(0, whole.size() / 3)), TRANSCRIBE_ERR_MODEL_LOAD },
        { "missing", dir / "absent.bin", TRANSCRIBE_ERR_MODEL_NOT_FOUND },
    };
    transcribe::fixtures::ModelOptions llama;
    llama.architecture = "llama";
    // The table above holds only the path of this file. It has to be written before the loop, or
    // the case would report a missing file instead of a wrong architecture.
    transcribe::fixtures::write_model(dir / "llama.gguf", llama);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load_path(c.path, c.expected), nullptr);
    }
}

// The parakeet test model that the package's own script writes (it needs Debian's python3-numpy).
TEST_F(Whisper, ParakeetTestModelLoadsAndRuns)
{
    auto const path = s_dir->path() / "parakeet.bin";
    auto const script = (transcribe::fixtures::whisper_share_dir() / "generate-parakeet-test-model.py").string();
    auto const outcome = korvid::testing::run_program("/usr/bin/python3", { script, path.string() }, { { "PATH", "/usr/bin:/bin" } });
    // Stops here with the script's error output, since without the file the load would fail for a
    // reason that hides the real one.
    ASSERT_EQ(outcome.exit_code, 0) << script << " failed (scripts/setup.sh installs python3-numpy):\n" << outcome.err;
    auto* model = load_path(path);
    ASSERT_NE(model, nullptr);
    EXPECT_STREQ(transcribe_model_arch_string(model), "parakeet");
    auto* session = session_for(model);
    std::vector<float> const part(jfk().begin(), jfk().begin() + 3 * 16000);
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    ASSERT_EQ(transcribe_run(session, part.data(), int32_t(part.size()), &params), TRANSCRIBE_OK);
    // The 48,000 samples last 3,000 ms. The false leaves out the demand for an encoder time above
    // zero; all other checks apply as for whisper.
    expect_well_formed(session, 3000, false);
    transcribe_session_free(session);
    transcribe_model_free(model);
}

// Needs no model: hand-made raw segments go straight into assemble, which allows byte sequences
// and times that a real run would rarely produce.
TEST(WhisperResults, TextStaysValidUtf8AndTimesStayInsideTheAudio)
{
    using transcribe::whisper::RawSegment;
    using transcribe::whisper::RawToken;
    // Tokens in these cases differ only in bytes and times. The default of -1 lies before the
    // audio, so most of them also pass through the clamping.
    auto token = [](std::string bytes, std::int64_t t0 = -1, std::int64_t t1 = -1) {
        return RawToken { 1, std::move(bytes), 0.5f, t0, t1 };
    };
    struct Case {
        char const* name;
        std::vector<RawSegment> segments;
        std::vector<std::string> words;
        std::string text;
    };
    // In the first case the bytes C3 and A9 arrive as separate tokens and form one é, giving
    // "café". In the third, the two blanks and the one leading " two" stay in the text as three,
    // while the words carry none. The blank before the very first word is dropped from the text.
    Case const cases[] = {
        { "a character split over two tokens joins before the word",
            { { 0, 900, { token(" caf"), token("\xc3"), token("\xa9"), token(" ol", 500, 800), token("\xc3\xa9") } } },
            { "caf\xc3\xa9", "ol\xc3\xa9" }, "caf\xc3\xa9 ol\xc3\xa9" },
        { "a stray byte and an unfinished character become U+FFFD",
            { { 0, 500, { token(" a\xff"), token(" b\xe6\x97") } } }, { "a\xef\xbf\xbd", "b\xef\xbf\xbd" },
            "a\xef\xbf\xbd b\xef\xbf\xbd" },
        { "a token of blanks joins the word before it",
            { { 0, 500, { token(" one"), token("  "), token(" two") } } }, { "one", "two" }, "one   two" },
        { "words start at leading blanks, segments are joined by one",
            { { 0, 300, { token(" hel"), token("lo") } }, { 300, 600, { token(" world") } } }, { "hello", "world" },
            "hello world" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const result = transcribe::whisper::assemble(c.segments, 1000, true);
        std::vector<std::string> words;
        for (auto const& word : result.words)
            words.push_back(word.text);
        EXPECT_EQ(words, c.words);
        EXPECT_EQ(result.text, c.text);
        // Tokens must be valid one by one as well, even where a character's bytes were spread over
        // two of them.
        for (auto const& t : result.tokens)
            EXPECT_TRUE(valid_utf8(t.text)) << t.text;
    }

    // Times outside the audio (whisper.cpp gives negative starts without timestamps) are clamped.
    auto const clamped = transcribe::whisper::assemble(
        { { -123450, 99999, { token(" a", -500, 200000), token(" b", 300, 400) } } }, 1000, true);
    ASSERT_EQ(clamped.segments.size(), 1u);
    // With 1,000 ms of audio, the segment's -123450 becomes 0 and its 99999 becomes 1000; the
    // first token's -500 and 200000 end the same way.
    EXPECT_EQ(clamped.segments[0].t0_ms, 0);
    EXPECT_EQ(clamped.segments[0].t1_ms, 1000);
    EXPECT_EQ(clamped.tokens[0].t0_ms, 0);
    EXPECT_EQ(clamped.tokens[0].t1_ms, 1000);
    // A start already inside the audio passes through unchanged.
    EXPECT_EQ(clamped.words[1].t0_ms, 300);
}

}
