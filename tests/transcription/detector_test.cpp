// Spoken-language detection through the speech engine in this process, with the reference
// language-identification model and tone audio that names its language.

#include "manager_fixture.hpp"

using namespace korvid;
using namespace korvid::managers::transcription;
using namespace korvid::managers::transcription::testing_support;
using transcribe::fixtures::tone_audio;

namespace {

// Holds one detector, two model files and the settings for a plan. The detector belongs to the
// fixture and not to a single plan, so whether it is loaded carries over from one plan to the next
// within a test.
class DetectorTest : public ::testing::Test {
protected:
    DetectorTest()
    {
        transcribe::fixtures::ModelOptions langid;
        langid.architecture = "reference_langid";
        langid.languages = { "de", "en", "fr" };
        transcribe::fixtures::write_model(m_detector_file, langid);
        transcribe::fixtures::ModelOptions recogniser;
        // Without language detection this is a valid model file of the wrong sort, which the
        // failure table uses as its "not a detector" case.
        recogniser.lang_detect = false;
        transcribe::fixtures::write_model(m_recogniser_file, recogniser);
        m_loaded.capabilities.languages = { "de", "en" };
        m_settings.vad_backend = settings::VadBackend::Earshot;
        m_settings.korvid.mic_sensitivity = 90;
    }

    // Runs the detection step on the samples with a context built for this call. The lambda holds
    // its own copy of the path, and the choice is the same each time, so only the audio and the
    // detector file vary.
    RunPlan plan_for(std::vector<float> const& samples, std::filesystem::path const& detector_file)
    {
        DetectionContext const context { &m_detector, [detector_file] { return std::optional(detector_file); }, std::nullopt };
        return detect_spoken_language(context, m_loaded, m_settings, m_choice, samples);
    }

    // Members are built in the order they are declared: the folder has to come first because both
    // paths are made from it.
    korvid::testing::TempDir m_dir;
    std::filesystem::path const m_detector_file = m_dir / "langid.gguf";
    std::filesystem::path const m_recogniser_file = m_dir / "tone.gguf";
    language_detection::LanguageDetector m_detector;
    engine_supervisor::protocol::LoadedInfo m_loaded;
    settings::AppSettings m_settings;
    // "de" stands first among the candidates, which makes it the answer whenever detection fails.
    LanguageChoice const m_choice = language_detection::choice::Detect { { "de", "en" }, { "de", "en" }, false };
};

}

TEST_F(DetectorTest, DetectsTheSpokenLanguageAndKeepsTheDetectorLoaded)
{
    LogCapture log;
    auto const english = tone_audio("#en#good morning to all of you out there");
    auto const plan = plan_for(english, m_detector_file);
    EXPECT_EQ(plan.language, "en");
    EXPECT_EQ(plan.run_language, "en");
    EXPECT_EQ(plan.source, LanguageSource::Detected);

    // A second plan with the same file must reuse the loaded detector, so the log still shows a
    // single load. After unload() the next plan loads it again by itself, which brings the count
    // to two.
    EXPECT_EQ(plan_for(tone_audio("#de#guten morgen euch allen da draussen"), m_detector_file).language, "de");
    EXPECT_EQ(log.matching("Loaded the language detector").size(), 1u);

    m_detector.unload();
    EXPECT_FALSE(m_detector.is_loaded());
    EXPECT_EQ(plan_for(english, m_detector_file).language, "en");
    EXPECT_EQ(log.matching("Loaded the language detector").size(), 2u);
}

TEST_F(DetectorTest, FailuresFallBackToTheFirstCandidate)
{
    LogCapture log;
    struct Case {
        char const* name;
        std::vector<float> samples;
        std::filesystem::path detector;
        char const* line;
    };
    Case const cases[] = {
        { "too little speech", tone_audio("#en#a"), m_detector_file, "skipped, 0." },
        { "no samples", {}, m_detector_file, "skipped, 0.00 s of speech" },
        { "not a detector", tone_audio("#en#good morning to all of you out there"), m_recogniser_file,
            "Model is not a language detector" },
        { "missing file", tone_audio("#en#good morning to all of you out there"), m_dir / "gone.gguf",
            "Failed to load the language detector" },
    };
    // The log keeps growing over the cases, and "skipped, 0." is also the beginning of the second
    // case's line. Comparing the count before and after a plan ties one new line to each case.
    for (auto const& c : cases) {
        auto const before = log.matching(c.line).size();
        auto const plan = plan_for(c.samples, c.detector);
        EXPECT_EQ(plan.language, "de") << c.name;
        EXPECT_EQ(plan.source, LanguageSource::Fallback) << c.name;
        EXPECT_EQ(log.matching(c.line).size(), before + 1) << c.name;
    }
}
