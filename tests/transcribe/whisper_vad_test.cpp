// whisper.cpp's Silero detector behind the layer's VAD sessions, in process: a random-weight
// detector file in whisper.cpp's layout is claimed, its sessions give one probability per frame
// with the detector's state carried from feed to feed, and damaged files are refused. The
// application's detector runs on the same file.

#include "audio_toolkit/vad/silero_vad.hpp"
#include "support/temp_dir.hpp"
#include "whisper_model.hpp"

#include "transcribe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <span>
#include <string>

namespace {

constexpr int kFrame = 512;

class SileroVad : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        transcribe_backend_init_params params;
        transcribe_backend_init_params_init(&params);
        params.cpu_only = 1;
        ASSERT_EQ(transcribe_init_backends_ex(&params), TRANSCRIBE_OK);
        s_dir = new korvid::testing::TempDir;
        transcribe::fixtures::write_silero_vad_model(model_path());
    }
    static void TearDownTestSuite() { delete s_dir; }

    static std::filesystem::path model_path() { return s_dir->path() / "silero.bin"; }

    static transcribe_model* load(std::filesystem::path const& path, transcribe_status expected = TRANSCRIBE_OK)
    {
        transcribe_model_load_params params;
        transcribe_model_load_params_init(&params);
        params.backend = TRANSCRIBE_BACKEND_CPU;
        transcribe_model* model = nullptr;
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), &params, &model), expected) << path;
        return model;
    }

    static transcribe_vad_session* open(transcribe_model* model)
    {
        transcribe_vad_session_params params;
        transcribe_vad_session_params_init(&params);
        params.n_threads = 1;
        transcribe_vad_session* session = nullptr;
        EXPECT_EQ(transcribe_vad_session_init(model, &params, &session), TRANSCRIBE_OK);
        return session;
    }

    static inline korvid::testing::TempDir* s_dir { nullptr };
};

// Frames of a rising tone under noise, with a silent stretch: audio the detector answers to.
std::vector<float> audio(int frames)
{
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> samples(std::size_t(frames) * kFrame);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        bool const quiet = i / kFrame % 5 == 2;
        double const t = double(i) / 16000;
        samples[i] = quiet ? 0.0f : float(0.4 * std::sin(2 * M_PI * (200 + 400 * t) * t)) + noise(random);
    }
    return samples;
}

// The probabilities of one feed of whole frames.
std::vector<float> feed(transcribe_vad_session* session, std::span<float const> samples)
{
    EXPECT_EQ(transcribe_vad_stream_feed(session, samples.data(), int32_t(samples.size())), TRANSCRIBE_OK);
    transcribe_vad_result result;
    transcribe_vad_result_init(&result);
    EXPECT_EQ(transcribe_vad_get_result(session, &result), TRANSCRIBE_OK);
    EXPECT_EQ(result.n_probs, int32_t(samples.size() / kFrame));
    float const* probs = transcribe_vad_probs(session);
    if (result.n_probs <= 0 || !probs)
        return {};
    return { probs, probs + result.n_probs };
}

TEST_F(SileroVad, TheFileIsClaimedAsADetectorOf512SampleFrames)
{
    auto* model = load(model_path());
    ASSERT_NE(model, nullptr);
    EXPECT_STREQ(transcribe_model_arch_string(model), "silero_vad");
    EXPECT_STREQ(transcribe_model_backend(model), "CPU");
    EXPECT_EQ(transcribe_model_supports(model, TRANSCRIBE_FEATURE_VAD), 1);
    EXPECT_EQ(transcribe_model_supports(model, TRANSCRIBE_FEATURE_STREAMING), 0);
    transcribe_vad_info info;
    transcribe_vad_info_init(&info);
    ASSERT_EQ(transcribe_vad_get_info(model, &info), TRANSCRIBE_OK);
    EXPECT_EQ(info.sample_rate, 16000);
    EXPECT_EQ(info.frame_size, kFrame);
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    transcribe_session* recogniser = nullptr;
    EXPECT_EQ(transcribe_session_init(model, &params, &recogniser), TRANSCRIBE_ERR_UNSUPPORTED_ROLE);
    EXPECT_EQ(recogniser, nullptr);
    transcribe_model_free(model);
}

TEST_F(SileroVad, ProbabilitiesCarryTheDetectorStateFromFeedToFeed)
{
    auto* model = load(model_path());
    ASSERT_NE(model, nullptr);
    auto* session = open(model);
    ASSERT_NE(session, nullptr);
    auto const samples = audio(16);
    std::span<float const> const all(samples);

    auto const whole = feed(session, all);
    ASSERT_EQ(whole.size(), 16u);
    for (float p : whole)
        EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;

    // The same audio in pieces, after a reset, gives the same probabilities.
    ASSERT_EQ(transcribe_vad_stream_reset(session), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_vad_probs(session), nullptr);
    std::vector<float> pieces;
    std::size_t at = 0;
    for (int frames : { 3, 1, 5, 7 }) {
        auto const part = feed(session, all.subspan(at * kFrame, std::size_t(frames) * kFrame));
        pieces.insert(pieces.end(), part.begin(), part.end());
        at += std::size_t(frames);
    }
    ASSERT_EQ(pieces.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i)
        EXPECT_NEAR(pieces[i], whole[i], 1e-6f) << "frame " << i;

    // Without a reset the detector goes on from the frames it has heard, so the first frames
    // again give other probabilities; after a reset they give the first ones again.
    auto const continued = feed(session, all.first(4 * kFrame));
    ASSERT_EQ(continued.size(), 4u);
    float difference = 0;
    for (std::size_t i = 0; i < 4; ++i)
        difference = std::max(difference, std::abs(continued[i] - whole[i]));
    EXPECT_GT(difference, 1e-4f) << "the state after 16 frames made no difference";
    ASSERT_EQ(transcribe_vad_stream_reset(session), TRANSCRIBE_OK);
    auto const restarted = feed(session, all.first(4 * kFrame));
    ASSERT_EQ(restarted.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(restarted[i], whole[i], 1e-6f) << "frame " << i;

    // A second session on the model has its own state.
    auto* other = open(model);
    ASSERT_NE(other, nullptr);
    auto const fresh = feed(other, all);
    ASSERT_EQ(fresh.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i)
        EXPECT_NEAR(fresh[i], whole[i], 1e-6f) << "frame " << i;

    // Part of a frame is refused; an empty feed gives no probabilities.
    EXPECT_EQ(transcribe_vad_stream_feed(session, samples.data(), kFrame + 100), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_vad_stream_feed(session, samples.data(), 0), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_vad_probs(session), nullptr);
    transcribe_vad_session_free(other);
    transcribe_vad_session_free(session);
    transcribe_model_free(model);
}

std::string bytes_of(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

// The bytes with one 32-bit number replaced.
std::string with_i32(std::string bytes, std::size_t offset, std::int32_t value)
{
    bytes.replace(offset, 4, reinterpret_cast<char const*>(&value), 4);
    return bytes;
}

TEST_F(SileroVad, DamagedFilesAreRefused)
{
    auto const good = bytes_of(model_path());
    // The layout: magic, type length and "silero-16k", three version numbers, frame and context
    // samples (30, 34), the layer count (38), four layers of three numbers, four sizes, then the
    // first tensor (106: its dimension count, name length, type, sizes, name and data).
    constexpr std::size_t kWindow = 30, kLayers = 38, kHidden = 94, kFirstTensor = 106;
    std::string unknown_name = good;
    unknown_name[kFirstTensor + 12 + 3 * 4 + 1] = 'X';
    struct Case {
        char const* name;
        std::string bytes;
        transcribe_status expected;
    };
    Case const cases[] = {
        { "cut after the hyper-parameters", good.substr(0, kFirstTensor), TRANSCRIBE_ERR_MODEL_LOAD },
        { "cut inside a tensor header", good.substr(0, kFirstTensor + 8), TRANSCRIBE_ERR_MODEL_LOAD },
        { "cut in the middle", good.substr(0, good.size() / 2), TRANSCRIBE_ERR_MODEL_LOAD },
        { "last tensor two bytes short", good.substr(0, good.size() - 2), TRANSCRIBE_ERR_MODEL_LOAD },
        { "bytes after the last tensor", good + std::string(12, '\0'), TRANSCRIBE_ERR_MODEL_LOAD },
        { "cut inside the header", good.substr(0, 20), TRANSCRIBE_ERR_MODEL_FORMAT },
        { "256-sample frames", with_i32(good, kWindow, 256), TRANSCRIBE_ERR_MODEL_LOAD },
        { "three encoder layers", with_i32(good, kLayers, 3), TRANSCRIBE_ERR_MODEL_LOAD },
        { "a negative layer count", with_i32(good, kLayers, -5), TRANSCRIBE_ERR_MODEL_LOAD },
        { "a smaller LSTM", with_i32(good, kHidden, 64), TRANSCRIBE_ERR_MODEL_LOAD },
        { "a tensor of another type", with_i32(good, kFirstTensor + 8, 0), TRANSCRIBE_ERR_MODEL_LOAD },
        { "a tensor of another shape", with_i32(with_i32(good, kFirstTensor + 12, 129), kFirstTensor + 16, 3),
            TRANSCRIBE_ERR_MODEL_LOAD },
        { "an unknown tensor", unknown_name, TRANSCRIBE_ERR_MODEL_LOAD },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const path = s_dir->path() / ("damaged" + std::to_string(n++) + ".bin");
        std::ofstream(path, std::ios::binary) << c.bytes;
        EXPECT_EQ(load(path, c.expected), nullptr);
    }
}

// The application's detector loads the file through the same calls and sees the same frames.
TEST_F(SileroVad, TheApplicationsDetectorRunsOnTheFile)
{
    auto detector = korvid::audio_toolkit::vad::SileroVad::create(model_path(), 0.5f);
    ASSERT_TRUE(detector) << detector.error().message();
    EXPECT_EQ((*detector)->frame_size(), std::size_t(kFrame));
    auto const samples = audio(6);
    auto const probabilities = (*detector)->probabilities(samples);
    ASSERT_TRUE(probabilities) << probabilities.error().message();

    auto* model = load(model_path());
    ASSERT_NE(model, nullptr);
    auto* session = open(model);
    auto const expected = feed(session, samples);
    ASSERT_EQ(probabilities->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR((*probabilities)[i], expected[i], 1e-6f) << "frame " << i;
    transcribe_vad_session_free(session);
    transcribe_model_free(model);
}

}
