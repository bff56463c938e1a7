/*
 * Checks the steps around one transcription run with hand-made values and no running engine. A
 * language choice becomes a plan with engine options, returned chunks are merged into one
 * transcript, and the plan and result are resolved into evidence about the output language. That
 * evidence then decides which fillers the cleanup removes and whether it converts Chinese script.
 * The tests call these steps one by one, so a change to the evidence kinds touches both the test
 * that resolves them and the cleanup table that consumes them.
 */
#include "chinese_script/chinese_script.hpp"
#include "managers/transcription/cleanup.hpp"
#include "managers/transcription/engine_init.hpp"
#include "managers/transcription/run_plan.hpp"
#include "managers/transcription/transcription_manager.hpp"

#include <gtest/gtest.h>

using namespace korvid;
using namespace korvid::managers::transcription;
using Kind = OutputLanguageEvidence::Kind;

namespace {

// Evidence that the user picked the language. The whole cleanup table uses this kind, so its rows
// differ by code and settings and not by how the language became known.
OutputLanguageEvidence selected(std::string code) { return OutputLanguageEvidence::of(Kind::UserSelected, std::move(code)); }

}

TEST(TranscriptCleanup, Table)
{
    // Filler removal is switched on explicitly, so the rows do not depend on the default value of
    // that setting.
    settings::AppSettings defaults;
    defaults.filler_word_removal_enabled = true;
    // An empty change leaves the defaults alone. vocabulary_given tells the cleanup that the model
    // already received the custom words, in which case it must not correct them a second time.
    struct Case {
        char const* name;
        std::string text;
        OutputLanguageEvidence evidence;
        std::function<void(settings::AppSettings&)> change;
        bool vocabulary_given;
        std::string expected;
    };
    // Removing a filler also takes its punctuation: "Das ist, äh, gut." keeps one of its two
    // commas, and "Äh, ich" becomes "Ich" with a new capital. "Um" is a filler for English but
    // stays for French. An own list that is set but empty replaces the built-in one, so "uh"
    // survives while the doubled spaces still shrink to one. A word said three times collapses to
    // one, a word said twice stays.
    Case const cases[] = {
        { "German filler at the start", "Äh, ich denke schon.", selected("de"), {}, false, "Ich denke schon." },
        { "German filler inside", "Das ist, äh, gut.", selected("de"), {}, false, "Das ist, gut." },
        { "English extras for English", "Um. Okay.", selected("en"), {}, false, "Okay." },
        { "no English extras for French", "Um. Okay.", selected("fr"), {}, false, "Um. Okay." },
        { "an empty own list removes nothing", "uh  well   uh", selected("en"),
            [](settings::AppSettings& s) { s.custom_filler_words = std::vector<std::string> {}; }, false, "uh well uh" },
        { "stutter of three collapses", "the the the cat", selected("en"), {}, false, "the cat" },
        { "stutter of two stays", "the the cat", selected("en"), {}, false, "the the cat" },
        { "digits never collapse", "1 1 1", selected("en"), {}, false, "1 1 1" },
        { "punctuation only is empty", "...", selected("en"), {}, false, "" },
        { "line breaks do not survive", "one\ntwo", selected("en"), {}, false, "one two" },
        { "custom words corrected", "we use open ai daily", selected("en"),
            [](settings::AppSettings& s) { s.custom_words = { "OpenAI" }; }, false, "we use OpenAI daily" },
        { "no correction when the model took them", "we use open ai daily", selected("en"),
            [](settings::AppSettings& s) { s.custom_words = { "OpenAI" }; }, true, "we use open ai daily" },
        { "kana is never converted", "ひらがなと漢字", selected("ja"),
            [](settings::AppSettings& s) { s.chinese_script = settings::ChineseScript::TraditionalTw; }, false,
            "ひらがなと漢字" },
        { "Korean code disables conversion", "汉字", selected("ko"),
            [](settings::AppSettings& s) { s.chinese_script = settings::ChineseScript::TraditionalTw; }, false, "汉字" },
        { "simplified to Taiwan traditional", "汉字", selected("zh"),
            [](settings::AppSettings& s) { s.chinese_script = settings::ChineseScript::TraditionalTw; }, false, "漢字" },
    };
    // Every row changes its own copy of the settings, so custom words or a script target from one
    // row cannot leak into the next.
    for (auto const& c : cases) {
        auto settings = defaults;
        // Calling an empty std::function would throw, and the rows without a change hold exactly
        // that.
        if (c.change)
            c.change(settings);
        EXPECT_EQ(postprocess_transcript(c.text, settings, c.vocabulary_given, c.evidence, {}), c.expected) << c.name;
    }
}

TEST(TranscriptCleanup, ChineseVariantsChooseTheirTables)
{
    using namespace korvid::chinese_script;
    // The code "yue" selects Cantonese, and Han characters without a code count as Mandarin. Text
    // without Han characters has no variant, even when its code says "zh".
    EXPECT_EQ(detect_chinese_variant("漢字", "yue"), ChineseVariant::Cantonese);
    EXPECT_EQ(detect_chinese_variant("漢字", std::nullopt), ChineseVariant::Mandarin);
    EXPECT_FALSE(detect_chinese_variant("latin", "zh"));
    // The Mandarin table converts whole words: 軟體 becomes 软件, where a character by character
    // conversion would give 软体.
    EXPECT_EQ(convert_chinese_script("軟體", ChineseVariant::Mandarin, TargetScript::Simplified), "软件");
    EXPECT_EQ(convert_chinese_script("漢字", ChineseVariant::Cantonese, TargetScript::Simplified), "汉字");
}

TEST(TranscriptCleanup, TextLanguageDecidesTheFillersWhenNothingElseDoes)
{
    // The language is unknown here, so the text itself has to show that it is German. The sentence
    // is long to give the identification enough material, and the last argument names German and
    // English as the languages to consider.
    settings::AppSettings settings;
    settings.filler_word_removal_enabled = true;
    std::string const german = "Äh, wir haben heute Morgen gemeinsam beschlossen, dass wir das Projekt in der nächsten "
                               "Woche mit dem ganzen Team besprechen werden.";
    auto const cleaned = postprocess_transcript(german, settings, false, OutputLanguageEvidence::unknown(), { "de", "en" });
    // rfind with position 0 can match only at the start, so this is a prefix test: the filler is
    // gone and "wir" has become "Wir".
    EXPECT_EQ(cleaned.rfind("Wir haben heute Morgen", 0), 0u) << cleaned;
}

TEST(TranscriptWords, SplitsAtEverythingButLettersAndDigits)
{
    // Words come back in lower case and a digit next to a letter does not split them, so "2x"
    // stays whole. Lower case reaches beyond ASCII, as "Ärger" shows, while the hyphen separates
    // two words.
    EXPECT_EQ(transcript_words("Hello, World 2x!"), (std::vector<std::string> { "hello", "world", "2x" }));
    EXPECT_TRUE(transcript_words("?!, ...").empty());
    EXPECT_EQ(transcript_words("Ärger-Straße"), (std::vector<std::string> { "ärger", "straße" }));
}

TEST(MergeTranscripts, JoinsAndAgreesOnTheLanguage)
{
    using korvid::engine_supervisor::protocol::Transcript;
    // Builds a chunk from just the two fields the merge is checked on; the others keep their
    // defaults.
    auto transcript = [](std::string text, std::optional<std::string> language) {
        Transcript t;
        t.text = std::move(text);
        t.language = std::move(language);
        return t;
    };
    // Chunks are trimmed and blank ones dropped before they are joined with one space, so the
    // third chunk adds no trailing space.
    auto const latin = merge_transcripts({ transcript(" one  ", "de"), transcript("\ttwo", "de"), transcript("  ", "de") });
    EXPECT_EQ(latin.text, "one two");
    EXPECT_EQ(latin.language, "de");
    // Chinese chunks are joined without a space, even though the second one is labelled "en".
    EXPECT_EQ(merge_transcripts({ transcript("你好", "zh"), transcript("世界", "en") }).text, "你好世界");
    EXPECT_FALSE(merge_transcripts({ transcript("a", "zh"), transcript("b", "en") }).language);
    // A single transcript passes through untouched: its outer spaces stay, unlike those of the
    // chunks above.
    EXPECT_EQ(merge_transcripts({ transcript("  kept as is ", std::nullopt) }).text, "  kept as is ");
}

TEST(ResolveLanguageSource, Table)
{
    struct Case {
        char const* name;
        std::optional<std::string> run_language;
        LanguageSource source;
        std::vector<std::string> model_languages;
        bool translating;
        std::string selected;
        std::optional<std::string> returned;
        OutputLanguageEvidence expected;
    };
    // The order of precedence shows in the rows where sources disagree. Translation beats a
    // selected "de". A selection counts as the user's when its primary language fits the run, so
    // "de" with a run in "de-DE" gives UserSelected and keeps the region, while "auto" or "fr"
    // gives ModelConstrained. A model with the single language "en" is believed over its own
    // report of "de", and a report of "auto" is no evidence at all.
    Case const cases[] = {
        { "translation wins", "de", LanguageSource::Selected, {}, true, "de", std::nullopt, OutputLanguageEvidence::translated() },
        { "region of the selection", "de-DE", LanguageSource::Selected, {}, false, "de", std::nullopt,
            OutputLanguageEvidence::of(Kind::UserSelected, "de-DE") },
        { "selection auto", "de-DE", LanguageSource::Selected, {}, false, "auto", std::nullopt,
            OutputLanguageEvidence::of(Kind::ModelConstrained, "de-DE") },
        { "other selection", "de-DE", LanguageSource::Selected, {}, false, "fr", std::nullopt,
            OutputLanguageEvidence::of(Kind::ModelConstrained, "de-DE") },
        { "detected", "en", LanguageSource::Detected, {}, false, "de", std::nullopt, OutputLanguageEvidence::of(Kind::Detected, "en") },
        { "one-language model", std::nullopt, LanguageSource::Model, { "en" }, false, "auto", "de",
            OutputLanguageEvidence::of(Kind::ModelConstrained, "en") },
        { "model reported", std::nullopt, LanguageSource::Model, { "en", "de" }, false, "auto", "de",
            OutputLanguageEvidence::of(Kind::ModelDetected, "de") },
        { "model said auto", std::nullopt, LanguageSource::Model, { "en", "de" }, false, "auto", "auto",
            OutputLanguageEvidence::unknown() },
    };
    for (auto const& c : cases) {
        // The returned language goes in as a separate argument and is not stored in the raw
        // result, so only the plan fields need filling.
        RawTranscription raw;
        raw.plan.run_language = c.run_language;
        raw.plan.source = c.source;
        raw.plan.model_languages = c.model_languages;
        raw.plan.translating_to_english = c.translating;
        EXPECT_EQ(resolve_language_source(raw, c.selected, c.returned), c.expected) << c.name;
    }

    // A model reporting "auto" with no recorded language: no language, but a source.
    RawTranscription raw;
    raw.returned_language = "auto";
    auto const recorded = transcript_language(raw);
    EXPECT_FALSE(recorded.language);
    EXPECT_EQ(recorded.source, LanguageSource::Model);
}

TEST(RunPlan, OptionsFollowTheChoiceAndTheModel)
{
    namespace protocol = korvid::engine_supervisor::protocol;
    // supports_vocabulary is still unset at this point. That is why the first plan carries no
    // vocabulary although the settings hold a custom word.
    protocol::LoadedInfo loaded;
    loaded.capabilities.languages = { "de", "en" };
    loaded.capabilities.supports_translate = true;
    settings::AppSettings settings;
    settings.custom_words = { "Korvid" };
    // A default context brings no detector, so no plan in this test can come from real detection.
    DetectionContext const context;
    using language_detection::choice::Auto;
    using language_detection::choice::Fixed;

    auto fixed = detect_spoken_language(context, loaded, settings, Fixed { "de", LanguageSource::Selected }, {});
    EXPECT_EQ(fixed.run_language, "de");
    EXPECT_EQ(fixed.options.language, "de");
    EXPECT_EQ(fixed.options.task, protocol::Task::Transcribe);
    EXPECT_TRUE(fixed.options.vocabulary.empty());

    auto automatic = detect_spoken_language(context, loaded, settings, Auto {}, {});
    EXPECT_FALSE(automatic.language);
    EXPECT_EQ(automatic.source, LanguageSource::Model);

    // The model knows only "de" and "en", so a fixed "fr" is dropped and the source changes from
    // Fallback to Model: the choice is left to the model.
    auto dropped = detect_spoken_language(context, loaded, settings, Fixed { "fr", LanguageSource::Fallback }, {});
    EXPECT_FALSE(dropped.language);
    EXPECT_FALSE(dropped.run_language);
    EXPECT_EQ(dropped.source, LanguageSource::Model);

    settings.translate_to_english = true;
    loaded.supports_vocabulary = true;
    auto translated = detect_spoken_language(context, loaded, settings, Fixed { "de", LanguageSource::Selected }, {});
    EXPECT_EQ(translated.options.task, protocol::Task::Translate);
    EXPECT_EQ(translated.options.target_language, "en");
    EXPECT_TRUE(translated.translating_to_english);
    EXPECT_EQ(translated.options.vocabulary, settings.custom_words);
    // With the translation setting still on, English speech is not translated, because source and
    // target would be the same.
    auto english = detect_spoken_language(context, loaded, settings, Fixed { "en", LanguageSource::Selected }, {});
    EXPECT_FALSE(english.translating_to_english);

    // Detection without a detector file takes the first candidate.
    language_detection::choice::Detect const detect { { "de", "en" }, { "de", "en" }, false };
    auto fallback = detect_spoken_language(context, loaded, settings, detect, {});
    EXPECT_EQ(fallback.language, "de");
    EXPECT_EQ(fallback.source, LanguageSource::Fallback);

    // The window is given in seconds and held between 2 and 30, at 16000 samples a second: 0 gives
    // 32000 samples, 5 gives 80000 and 31 gives 480000.
    EXPECT_EQ(detection_window_samples(0), 2u * 16000);
    EXPECT_EQ(detection_window_samples(5), 5u * 16000);
    EXPECT_EQ(detection_window_samples(31), 30u * 16000);
}

TEST(AvailableAccelerators, OffersGpusByTheirKeys)
{
    namespace protocol = korvid::engine_supervisor::protocol;
    // The key is derived from the name before the assertions look at it, so "gpu0" has to be
    // offered as "key-gpu0".
    auto device = [](protocol::DeviceType type, std::string name, std::string description, std::uint64_t memory) {
        protocol::DeviceInfo info;
        info.device_type = type;
        info.name = std::move(name);
        info.description = std::move(description);
        info.memory_total = memory;
        info.key = "key-" + info.name;
        return info;
    };
    auto const offer = available_accelerators(std::vector<protocol::DeviceInfo> {
        device(protocol::DeviceType::Cpu, "cpu", "", 1u << 30),
        device(protocol::DeviceType::Gpu, "gpu0", "Big Card", 8589934592ull),
        device(protocol::DeviceType::Igpu, "igpu", "", 1048575),
        device(protocol::DeviceType::Accel, "npu", "", 1u << 30),
    });
    // "gpu" appears once for the two graphics devices, and the Accel device adds no entry to
    // either list.
    EXPECT_EQ(offer.transcribe, (std::vector<std::string> { "auto", "cpu", "gpu" }));
    // Memory is reported in whole MiB, rounded down: 8589934592 bytes are 8192, and 1048575 bytes,
    // one short of a MiB, are 0. A device with an empty description is shown by its name.
    EXPECT_EQ(offer.gpu_devices, (std::vector<GpuDeviceOption> { { "key-gpu0", "Big Card", 8192 }, { "key-igpu", "igpu", 0 } }));
    EXPECT_TRUE(available_accelerators(std::nullopt).gpu_devices.empty());
}
