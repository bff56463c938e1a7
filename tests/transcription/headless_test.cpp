// The headless mode end to end: the built `korvid` binary with its data folder in a temporary
// folder, reference model files in its models folder and synthesized WAV files.

#include "support/build_paths.hpp"
#include "fixtures.hpp"
#include "whisper_model.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "utils/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

using namespace korvid;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// The path of the built program, which therefore has to exist before these tests run.
std::string const kKorvid = std::string(korvid::testing::binary_dir()) + "/korvid";

// The defaults describe the one format the program accepts: 16 kHz, mono, 16-bit integer samples.
// The fields do not check each other, so floating needs bits set to 32.
struct WavSpec {
    int rate { 16000 };
    int channels { 1 };
    int bits { 16 };
    bool floating { false };
};

// Both helpers append the bytes in the machine's own order. On a little-endian machine that is the
// order RIFF asks for.
void put_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<char const*>(&v), 4); }
void put_u16(std::string& out, std::uint16_t v) { out.append(reinterpret_cast<char const*>(&v), 2); }

// A canonical RIFF/WAVE file of the samples (interleaved for several channels).
void write_wav(fs::path const& path, std::vector<float> const& samples, WavSpec spec = {})
{
    std::string data;
    for (float s : samples) {
        if (spec.floating) {
            data.append(reinterpret_cast<char const*>(&s), 4);
        } else {
            // Clamping comes first because a value beyond full scale would not fit into 16 bits.
            // The scale is symmetric: 1.0 becomes 32767 and -1.0 becomes -32767, while 0.1 becomes
            // 3277.
            auto const v = std::int16_t(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
            put_u16(data, std::uint16_t(v));
        }
    }
    std::string out = "RIFF";
    // The RIFF size leaves out its own 8-byte start: 4 bytes for "WAVE", 24 for the format chunk
    // and 8 for the data chunk's head make 36, plus the samples.
    put_u32(out, std::uint32_t(36 + data.size()));
    out += "WAVEfmt ";
    put_u32(out, 16);
    // Format tag 3 means floating point samples and 1 means integer PCM.
    put_u16(out, spec.floating ? 3 : 1);
    put_u16(out, std::uint16_t(spec.channels));
    put_u32(out, std::uint32_t(spec.rate));
    // Bytes per second, then bytes per frame. The default format gives 32000 and 2; stereo at
    // 44100 Hz with 16 bits gives 176400 and 4.
    put_u32(out, std::uint32_t(spec.rate * spec.channels * spec.bits / 8));
    put_u16(out, std::uint16_t(spec.channels * spec.bits / 8));
    put_u16(out, std::uint16_t(spec.bits));
    out += "data";
    put_u32(out, std::uint32_t(data.size()));
    out += data;
    std::ofstream(path, std::ios::binary) << out;
}

// Gives each test a fresh data folder with a working model "tone", a failing model "broken" and a
// short speech file, and runs the program as a separate process on them.
class Headless : public ::testing::Test {
protected:
    Headless()
    {
        // Creating the models folder also creates the program's data folder above it, where a test
        // later writes the settings file.
        fs::create_directories(m_models);
        fs::create_directories(m_dir / "home");
        transcribe::fixtures::write_model(m_models / "tone.gguf");
        transcribe::fixtures::ModelOptions broken;
        broken.faults = "run=6";
        transcribe::fixtures::write_model(m_models / "broken.gguf", broken);
        // The spoken text holds a filler and a word said three times, so a result of "hello world"
        // shows that the cleanup ran and not just the engine.
        write_wav(m_speech, transcribe::fixtures::tone_audio("#en#uhm hello hello hello world"));
    }

    // Runs the program with the given arguments and waits for its exit code and both outputs. An
    // empty data path means the fixture's own folder.
    korvid::testing::ProgramOutcome korvid(
        std::vector<std::string> arguments, fs::path const& data = {}, std::map<std::string, std::string> environment = {})
    {
        // insert() does not replace a key that is already there, so a value passed in by a test
        // wins over these. Pointing HOME and XDG_DATA_HOME into the temporary folder keeps the
        // user's real settings and models out of the test.
        environment.insert({
            { "HOME", (m_dir / "home").string() },
            { "XDG_DATA_HOME", (data.empty() ? m_dir / "data" : data).string() },
            { "PATH", "/usr/bin:/bin" },
            { "KORVID_TRANSCRIBE_TEST", "" }, // the broken model's fault acts only under this variable
        });
        return korvid::testing::run_program(kKorvid, arguments, environment);
    }

    korvid::testing::TempDir m_dir;
    // This must agree with the XDG_DATA_HOME set above, because the program looks for its models
    // in korvid/models below it.
    fs::path const m_models = m_dir / "data" / "korvid" / "models";
    fs::path const m_speech = m_dir / "speech.wav";
};

}

TEST_F(Headless, ListsDevices)
{
    // With both flags given, the device list is printed and the model list is not.
    auto const outcome = korvid({ "--list-devices", "--list-models" });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("transcribe compute devices:\n  index=0 kind=cpu name="));
    EXPECT_THAT(outcome.out, ::testing::Not(HasSubstr("Available models")));
}

TEST_F(Headless, ListsModelsAsTextAndJson)
{
    auto const text = korvid({ "--list-models" });
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr("Available models (✓ = installed):\n"));
    EXPECT_THAT(text.out, ::testing::ContainsRegex("\n  ✓  tone +  Tone reference\n"));

    auto const json = korvid({ "--list-models", "--json" });
    ASSERT_EQ(json.exit_code, 0) << json.err;
    auto const list = json::parse(json.out);
    ASSERT_TRUE(list) << json.out.substr(0, 200);
    bool found = false;
    for (auto const& model : list.value()) {
        // The key order is part of the output: "id" comes first in each model.
        EXPECT_EQ(model.begin().key(), "id");
        if (model["id"] == "tone") {
            found = true;
            EXPECT_EQ(model["is_downloaded"], true);
            EXPECT_EQ(model["source"], "Local");
            EXPECT_EQ(model["supported_languages"], Json::array({ "en", "de" }));
        }
    }
    EXPECT_TRUE(found);
    // The list is printed with an indent of two spaces, which parsing alone would not show.
    EXPECT_EQ(json.out.substr(0, 5), "[\n  {");
}

TEST_F(Headless, TranscribesAFileCleanedUp)
{
    auto const outcome = korvid({ "--transcribe-file", m_speech.string(), "--model", "tone" });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    // MatchesRegex has to match the entire output, so an extra line or a log message on the
    // standard output fails the test. The timings are left open because they change from run to
    // run.
    EXPECT_THAT(outcome.out, ::testing::MatchesRegex(
        "model=tone device=settings backend=CPU audio=[0-9]+\\.[0-9]{2}s load=[0-9]+ms best=[0-9]+ms rtf=[0-9.]+x\n"
        "text: hello world\n"));

    // Without --model the stored selection decides.
    std::ofstream(m_dir / "data" / "korvid" / "settings_store.json") << R"({"settings":{"selected_model":"tone"}})";
    auto const stored = korvid({ "--transcribe-file", m_speech.string() });
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
    EXPECT_THAT(stored.out, HasSubstr("model=tone device=settings "));
}

// A file run lists the devices from the load's own worker: one worker in all, and the devices
// are still in the log, also when the run ends before any load.
TEST_F(Headless, AFileRunStartsOneWorkerAndStillLogsTheDevices)
{
    struct Case {
        std::vector<std::string> arguments;
        int exit_code;
        std::size_t workers;
    };
    // The second run has no model to load and ends with code 2, yet it starts one worker as well,
    // so that the devices can be listed.
    Case const cases[] = {
        { { "--transcribe-file", m_speech.string(), "--model", "tone" }, 0, 1 },
        { { "--transcribe-file", m_speech.string() }, 2, 1 }, // no model selected: the listing's own worker
    };
    for (auto const& c : cases) {
        auto const outcome = korvid(c.arguments, {}, { { "KORVID_LOG", "debug" } });
        EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.err;
        std::size_t workers = 0;
        // Counts the log line by searching again from one character after the last hit.
        for (auto at = outcome.err.find("Started transcription worker"); at != std::string::npos;
             at = outcome.err.find("Started transcription worker", at + 1))
            ++workers;
        EXPECT_EQ(workers, c.workers) << outcome.err;
        EXPECT_THAT(outcome.err, ::testing::ContainsRegex("initialized with [1-9][0-9]* compute device\\(s\\): \\["))
            << outcome.err;
    }
}

// A file longer than a minute is read and run a slice at a time, cut at its pauses, so memory
// does not follow its length (the benchmark measures that): every phrase still comes out, in order,
// in every run.
TEST_F(Headless, ALongFileIsTranscribedInSlices)
{
    // The phrases differ from each other, so a lost, repeated or swapped slice can be told from
    // the text.
    std::vector<std::string> const phrases = { "alpha one", "bravo two", "charlie three", "delta four", "echo five" };
    std::vector<float> audio;
    for (auto const& phrase : phrases) {
        auto const spoken = transcribe::fixtures::tone_audio("#en#" + phrase);
        auto const pause = transcribe::fixtures::silence(40.0);
        audio.insert(audio.end(), spoken.begin(), spoken.end());
        audio.insert(audio.end(), pause.begin(), pause.end());
    }
    auto const path = m_dir / "long.wav";
    write_wav(path, audio);
    // 960000 samples are one minute at 16 kHz, so the audio has to be longer than 180 seconds for
    // more than three slices.
    ASSERT_GT(audio.size(), 3u * 960000) << "longer than three slices";

    auto const outcome = korvid({ "--transcribe-file", path.string(), "--model", "tone", "--json", "--repeat", "2" });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    // The report ends with a line break, which is cut off before parsing.
    auto const report = json::parse(outcome.out.substr(0, outcome.out.size() - 1));
    ASSERT_TRUE(report) << outcome.out;
    auto const text = (*report)["text"].get<std::string>();
    // Each search starts where the last phrase ended, so a phrase that comes too early counts as
    // missing. This checks presence and order in one pass.
    std::size_t at = 0;
    for (auto const& phrase : phrases) {
        auto const found = text.find(phrase, at);
        ASSERT_NE(found, std::string::npos) << "'" << phrase << "' missing or out of order in: " << text;
        at = found + phrase.size();
    }
    EXPECT_NEAR((*report)["audio_secs"].get<double>(), double(audio.size()) / 16000.0, 1e-9);
    // There is one time for each repeat, not one for each slice.
    EXPECT_EQ((*report)["transcribe_ms"].size(), 2u);
}

TEST_F(Headless, JsonReportWithRepeatsAndDevice)
{
    auto const outcome = korvid({ "--transcribe-file", m_speech.string(), "--model", "tone", "--json", "--repeat", "3",
        "--device-index", "0" });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    ASSERT_EQ(outcome.out.back(), '\n');
    auto const report = json::parse(outcome.out.substr(0, outcome.out.size() - 1));
    ASSERT_TRUE(report) << outcome.out;
    auto const& r = report.value();
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it)
        keys.push_back(it.key());
    // Comparing the lists pins the set of keys and their order, so a new field in the report has
    // to be added here too.
    EXPECT_EQ(keys, (std::vector<std::string> { "audio_secs", "best_ms", "bound_backend", "load_ms", "model",
                        "requested_device", "rtf", "text", "transcribe_ms" }));
    EXPECT_EQ(r["requested_device"], "index 0");
    EXPECT_EQ(r["text"], "hello world");
    EXPECT_EQ(r["bound_backend"], "CPU");
    ASSERT_EQ(r["transcribe_ms"].size(), 3u);
    auto const runs = r["transcribe_ms"].get<std::vector<std::uint64_t>>();
    // The best time is the shortest of the runs, and the speed factor is derived from it.
    EXPECT_EQ(r["best_ms"].get<std::uint64_t>(), *std::min_element(runs.begin(), runs.end()));
    double const audio = r["audio_secs"].get<double>();
    EXPECT_NEAR(audio, double(transcribe::fixtures::tone_audio("#en#uhm hello hello hello world").size()) / 16000.0, 1e-9);
    auto const best = r["best_ms"].get<std::uint64_t>();
    // The factor is audio seconds divided by the best run in seconds: 2 s of audio in 50 ms gives
    // 40. A run that rounds to 0 ms gives 0 instead of a division by zero.
    EXPECT_DOUBLE_EQ(r["rtf"].get<double>(), best == 0 ? 0.0 : audio / (double(best) / 1000.0));
}

TEST_F(Headless, UsageAndInputErrors)
{
    auto const missing = (m_dir / "missing.wav").string();
    auto const not_wav = m_dir / "notes.wav";
    std::ofstream(not_wav) << "these are not samples";
    auto const stereo = m_dir / "stereo.wav";
    // 882 interleaved values are 441 stereo frames, or 10 ms at 44100 Hz. The file is well formed,
    // so it gets past opening and is refused for its format.
    write_wav(stereo, std::vector<float>(882, 0.1f), { 44100, 2, 16, false });
    auto const floating = m_dir / "float.wav";
    // Rate and channels are right here, which leaves the 32-bit floating point samples as the
    // reason for the refusal.
    write_wav(floating, std::vector<float>(160, 0.1f), { 16000, 1, 32, true });

    struct Case {
        std::vector<std::string> arguments;
        int code;
        std::string error;
    };
    // Exit code 2 stands for input that cannot be used, 1 for a model that cannot be loaded or a
    // run that fails. "broken" loads without an error and fails only when it transcribes, so its
    // message differs from that of the unknown model.
    Case const cases[] = {
        { { "--transcribe-file", missing, "--model", "tone" }, 2, "error: cannot open " + missing + ": " },
        { { "--transcribe-file", not_wav.string(), "--model", "tone" }, 2, "error: cannot open " + not_wav.string() + ": " },
        { { "--transcribe-file", stereo.string(), "--model", "tone" }, 2,
            "error: expected 16 kHz mono 16-bit PCM WAV, got 44100 Hz / 2 ch / 16-bit Int\n" },
        { { "--transcribe-file", floating.string(), "--model", "tone" }, 2,
            "error: expected 16 kHz mono 16-bit PCM WAV, got 16000 Hz / 1 ch / 32-bit Float\n" },
        { { "--transcribe-file", m_speech.string(), "--model", "nope" }, 1,
            "error: load_model('nope') failed: Model not found: nope\n" },
        { { "--transcribe-file", m_speech.string(), "--model", "broken" }, 1,
            "error: transcribe failed: zidurododa-daz transcription failed: " },
    };
    for (auto const& c : cases) {
        auto const outcome = korvid(c.arguments);
        EXPECT_EQ(outcome.exit_code, c.code) << c.arguments[1] << "\n" << outcome.err;
        EXPECT_THAT(outcome.err, HasSubstr(c.error)) << c.arguments[1];
        // Errors go to the error output alone, so a script that reads the standard output gets
        // nothing from a failed run.
        EXPECT_EQ(outcome.out, "") << c.arguments[1];
    }
}

TEST_F(Headless, NoModelSelectedAndEmptyFile)
{
    // A data folder without any model: nothing can be selected.
    auto const empty_data = m_dir / "empty";
    auto const outcome = korvid({ "--transcribe-file", m_speech.string() }, empty_data);
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_THAT(outcome.err, HasSubstr("error: no model selected (pass --model or pick one in the app)\n"));

    auto const silent = m_dir / "empty.wav";
    // No samples still make a complete file: a 44-byte header with a data size of 0. That is a
    // valid input, so the run ends with code 0, an empty text and a speed factor of 0.00.
    write_wav(silent, {});
    auto const report = korvid({ "--transcribe-file", silent.string(), "--model", "tone" });
    ASSERT_EQ(report.exit_code, 0) << report.err;
    EXPECT_THAT(report.out, HasSubstr(" audio=0.00s "));
    EXPECT_THAT(report.out, HasSubstr(" rtf=0.00x\ntext: \n"));
}

// A whisper.cpp model file in the models folder under the built-in name of "small" (a tiny model
// with random weights: its words are noise) transcribes the package's speech sample.
TEST_F(Headless, TranscribesWithAWhisperModel)
{
    transcribe::fixtures::write_whisper_model(m_models / "ggml-small.bin");
    auto const samples = transcribe::fixtures::jfk_samples(m_dir.path());
    // Stops here with a clear message when the sample is missing, before an empty file could be
    // written and transcribed.
    ASSERT_FALSE(samples.empty()) << "the speech sample kept by scripts/setup.sh could not be decoded";
    write_wav(m_dir / "jfk.wav", samples);
    auto const outcome = korvid({ "--transcribe-file", (m_dir / "jfk.wav").string(), "--model", "small" });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    // Only the first line is checked, since the words are noise. The sample lasts 11 seconds and a
    // fraction.
    EXPECT_THAT(outcome.out, ::testing::ContainsRegex(
        "^model=small device=settings backend=CPU audio=11\\.[0-9]{2}s load=[0-9]+ms best=[0-9]+ms rtf=[0-9.]+x\n"));
}
