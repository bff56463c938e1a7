/*
 * Checks how catalog entries become the model records shown to users, and how those records are
 * written and ordered. Some tests read the shipped catalog through shipped_entry, so their
 * expected names, counts and scores must change together with that data. Others feed
 * small_catalog's made-up documents through the same parser and builder, which isolates one rule
 * at a time. The remaining tests build a ModelInfo or plain strings by hand and need no catalog.
 */
#include "managers/model/catalog_models.hpp"
#include "managers/model/model_info.hpp"
#include "managers/model/model_manager.hpp"
#include "utils/json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>

namespace korvid::managers::model {
namespace {

// Searches by display name and throws when nothing matches, so a renamed entry fails the test with
// its name in the message. The returned reference points into the list from
// catalog_speech_models(), which therefore has to outlive the call.
CatalogEntry const& shipped_entry(std::string_view name)
{
    for (auto const& entry : catalog_speech_models())
        if (entry.name == name)
            return entry;
    throw std::runtime_error("no catalog entry " + std::string(name));
}

// A small catalog document with the given models (each a JSON object merged over a default).
catalog::Catalog small_catalog(std::vector<nlohmann::ordered_json> changes, nlohmann::ordered_json results = {})
{
    nlohmann::ordered_json doc = { { "schema", 2 }, { "transcribeCpp", "0.4.0" }, { "models", nlohmann::ordered_json::array() } };
    for (auto const& change : changes) {
        nlohmann::ordered_json model = {
            { "id", "m" }, { "name", "M" }, { "description", "" }, { "repository", "acme/m-gguf" }, { "revision", "" },
            { "family", "whisper" }, { "languages", nlohmann::ordered_json::array() },
            { "capabilities", { { "streaming", false }, { "translate", false }, { "languageDetection", false } } },
            { "quant", "Q8_0" }, { "role", "asr" },
            { "files", { { "Q8_0", { { "filename", "m-Q8_0.gguf" }, { "size", 10 }, { "sha256", "" } } } } },
        };
        // update() replaces top-level keys whole and does not merge nested objects. A change that
        // gives "files" must spell out the complete object, because the default Q8_0 file is gone
        // afterwards.
        model.update(change);
        doc["models"].push_back(model);
    }
    // The default argument is a null JSON value, so a document without results leaves the key out
    // altogether instead of holding an empty object.
    if (!results.is_null())
        doc["results"] = results;
    auto parsed = catalog::parse_catalog(doc.dump());
    if (parsed.is_error())
        throw std::runtime_error(parsed.error().message());
    return std::move(parsed).value();
}

TEST(ModelInfoFromCatalog, NamesIdsAndFlagsFollowTheChosenFile)
{
    auto const& canary = shipped_entry("Canary 180M Flash");
    auto const* hub = std::get_if<HuggingFaceSource>(&canary.source);
    ASSERT_NE(hub, nullptr);

    // Works on a copy because shipped entries are const. Forcing the flag to true makes the later
    // checks show that the chosen file decides whether it is passed on.
    auto recommended = canary;
    recommended.recommended = true;
    auto const* q4 = recommended.file_named("canary-180m-flash-Q4_K_M.gguf");
    ASSERT_NE(q4, nullptr);
    // Q4_K_M is not the default file, so the name gains the quant in brackets, the id is built
    // from repository and filename, and the recommendation is dropped. The 5 comes back as
    // partial_size and the true as is_downloaded.
    auto const quant = model_info_from_catalog(recommended, q4, DownloadState { 5, true, false });
    EXPECT_EQ(quant.name, "Canary 180M Flash (Q4_K_M)");
    EXPECT_EQ(quant.id, hub->repo_id + "/canary-180m-flash-Q4_K_M.gguf");
    EXPECT_FALSE(quant.is_recommended);
    EXPECT_TRUE(quant.is_downloaded);
    EXPECT_EQ(quant.partial_size, 5u);

    // The default file stands for the entry itself: plain name, the entry's own id, and the
    // recommendation kept.
    auto const main = model_info_from_catalog(recommended, recommended.default_file(), DownloadState {});
    EXPECT_EQ(main.name, "Canary 180M Flash");
    EXPECT_EQ(main.id, recommended.id);
    EXPECT_TRUE(main.is_recommended);
    EXPECT_TRUE(main.supports_translation);
    EXPECT_TRUE(main.supports_language_selection); // en, de, es, fr

    auto const& parakeet = shipped_entry("Parakeet Unified English 0.6B");
    auto const english = model_info_from_catalog(parakeet, parakeet.default_file(), DownloadState {});
    // The size is in units of 1,048,576 bytes: 731,357,568 / 1,048,576 is about 697.5, given as
    // 697. Decimal megabytes would give 731.
    EXPECT_EQ(english.size_mb, 697u); // 731,357,568 bytes
    EXPECT_EQ(english.filename, "parakeet-unified-en-0.6b-Q8_0.gguf");
    EXPECT_FALSE(english.supports_language_selection);
    EXPECT_TRUE(english.supports_streaming);
    EXPECT_FALSE(english.is_custom);

    // With no file the record still identifies the entry, but filename and size stay empty and
    // zero.
    auto const without_file = model_info_from_catalog(parakeet, nullptr, DownloadState {});
    EXPECT_EQ(without_file.id, parakeet.id);
    EXPECT_EQ(without_file.filename, "");
    EXPECT_EQ(without_file.size_mb, 0u);
}

TEST(ModelInfoJson, WritesEighteenKeysInOrderWithTaggedSources)
{
    ModelInfo info;
    info.id = "small";
    info.source = UrlSource { "https://host/ggml-small.bin", std::nullopt };
    info.accuracy_score = 0.6f;
    info.speed_score = std::nanf("");
    auto const json = to_json(info);
    std::vector<std::string> keys;
    for (auto const& [key, value] : json.items())
        keys.push_back(key);
    // Comparing vectors makes key order part of the contract. The order is not alphabetical, so
    // the JSON type has to keep insertion order.
    EXPECT_EQ(keys, (std::vector<std::string> { "id", "name", "description", "filename", "source", "size_mb",
                        "is_downloaded", "is_downloading", "partial_size", "accuracy_score", "speed_score",
                        "supports_translation", "is_recommended", "supported_languages", "supports_language_selection",
                        "is_custom", "supports_streaming", "supports_language_detection" }));
    EXPECT_EQ(json::dump(json["source"]), R"({"Url":{"url":"https://host/ggml-small.bin","sha256":null}})");
    // Widening 0.6f to double would print 0.6000000238418579, so the score has to be converted
    // through its short decimal form.
    EXPECT_EQ(json::dump(json["accuracy_score"]), "0.6");
    // The value itself must be null. A stored NaN would only turn into null when dumped and would
    // fail here.
    EXPECT_TRUE(json["speed_score"].is_null());

    // A source without data is a bare string, while the others are objects whose single key names
    // the kind.
    EXPECT_EQ(json::dump(to_json(LocalSource {})), R"("Local")");
    EXPECT_EQ(json::dump(to_json(HuggingFaceSource { "acme/x", "abc" })),
        R"({"HuggingFace":{"repo_id":"acme/x","revision":"abc"}})");
    EXPECT_EQ(json::dump(to_json(UrlSource { "u", std::string(64, 'f') })),
        R"({"Url":{"url":"u","sha256":")" + std::string(64, 'f') + R"("}})");
}

TEST(NormalizeModelLanguages, FoldsOnlyTheTwoChineseScriptsAndDropsRepeats)
{
    using List = std::vector<std::string>;
    struct Case {
        List input;
        List expected;
    };
    // In the first case both script tags become "zh", and of the five inputs only the first "zh"
    // and first "en" remain, in that order. Matching is case-sensitive, and a region tag such as
    // "en-US" stays separate from "en".
    Case const cases[] = {
        { { "zh-Hans", "en", "zh", "zh-Hant", "en" }, { "zh", "en" } },
        { { "ZH-HANS" }, { "ZH-HANS" } },
        { { "en-US", "en" }, { "en-US", "en" } },
        { {}, {} },
    };
    for (auto const& c : cases)
        EXPECT_EQ(normalize_model_languages(c.input), c.expected);
}

TEST(CatalogSpeechModels, ShippedCatalogGivesOneEntryPerSpeechModel)
{
    auto const& entries = catalog_speech_models();
    EXPECT_EQ(entries.size(), 73u);
    for (auto const& entry : entries) {
        for (auto const* excluded : { "Silero VAD v6.2", "VoxLingua107 Language ID", "Streaming Sortformer 4-Speaker v2.1" })
            EXPECT_NE(entry.name, excluded);
        // ASSERT rather than EXPECT, since the next check dereferences the default file.
        ASSERT_NE(entry.default_file(), nullptr);
        EXPECT_EQ(entry.id, std::get<HuggingFaceSource>(entry.source).repo_id + "/" + entry.default_file()->filename);
        EXPECT_FALSE(entry.description.empty()) << entry.id;
    }

    std::vector<std::string> quants;
    for (auto const& file : shipped_entry("Parakeet Unified English 0.6B").files)
        quants.push_back(file.quant);
    // File order is checked too. F32 comes first although this model's default is Q8_0, so the
    // default cannot be found by taking the first file.
    EXPECT_EQ(quants, (std::vector<std::string> { "F32", "F16", "Q8_0", "Q6_K", "Q5_K_M", "Q4_K_M" }));

    struct Summary {
        std::string_view name;
        std::string_view description;
    };
    // Generated descriptions name a single language but count several, then list the features;
    // without features the sentence ends after "speech-to-text". The last row has its own text
    // instead of a generated one.
    Summary const summaries[] = {
        { "Canary 1B", "4-language speech-to-text with translation." },
        { "GigaAM v3 CTC", "Russian speech-to-text with timestamps." },
        { "Nemotron Speech Streaming English 0.6B", "English speech-to-text with streaming, timestamps." },
        { "Whisper Base", "99-language speech-to-text with translation, auto language detection, timestamps." },
        { "Granite Speech 5.0 470M TurboCTC (Non-Commercial)", "English speech-to-text." },
        { "Parakeet Unified English 0.6B", "Best all-around choice for English dictation" },
    };
    for (auto const& s : summaries)
        EXPECT_EQ(shipped_entry(s.name).description, s.description) << s.name;
}

TEST(CatalogSpeechModels, ScoresComeFromTheMeasuredResults)
{
    auto const& parakeet = shipped_entry("Parakeet Unified English 0.6B");
    EXPECT_FLOAT_EQ(parakeet.accuracy_score, 0.77f);
    EXPECT_FLOAT_EQ(parakeet.speed_score, 0.96f);
    EXPECT_EQ(parakeet.position, 1u);
    EXPECT_TRUE(parakeet.recommended);

    auto const& voxtral = shipped_entry("Voxtral Small 24B");
    EXPECT_FLOAT_EQ(voxtral.speed_score, 0.1f);
    EXPECT_GT(voxtral.accuracy_score, 0.0f);
    EXPECT_FALSE(shipped_entry("Parakeet Ultra").position.has_value());

    // Results are keyed by model id. "ru" has an error rate and a cpu speed, "fast" has speeds
    // only, and "unmeasured" has no results at all.
    auto const small = small_catalog(
        {
            { { "id", "ru" }, { "languages", { "ru" } } },
            { { "id", "fast" }, { "languages", { "en" } } },
            { { "id", "unmeasured" } },
        },
        {
            { "ru", { { "accuracy", { { "ru", { { "error", 15 } } } } }, { "performance", { { "cpu", 8 } } } } },
            { "fast", { { "performance", { { "accelerated", 0 }, { "cpu", 50 } } } } },
        });
    auto const entries = build_catalog_speech_models(small);
    ASSERT_EQ(entries.size(), 3u);
    // Scores are rounded to two decimals: an error of 15 gives e^-1 = 0.3679, so 0.37, and a cpu
    // speed of 8 gives 1 - 0.3679 = 0.6321, so 0.63.
    EXPECT_FLOAT_EQ(entries[0].accuracy_score, 0.37f); // e^-1
    EXPECT_FLOAT_EQ(entries[0].speed_score, 0.63f);    // 1 - e^-1
    // Despite its cpu speed of 50, this entry scores the same 0.1 as the unmeasured one. Missing
    // speed gives 0.1, whereas missing accuracy gives 0.
    EXPECT_FLOAT_EQ(entries[1].speed_score, 0.1f);     // an accelerated speed of 0 is no measurement
    EXPECT_FLOAT_EQ(entries[1].accuracy_score, 0.0f);
    EXPECT_FLOAT_EQ(entries[2].speed_score, 0.1f);
}

TEST(CatalogSpeechModels, SkipsModelsWithoutAUsableDefaultFile)
{
    // Each model after the first breaks one rule: its quant F16 has no file, its filename contains
    // a directory, or its role is not speech recognition.
    auto const small = small_catalog({
        { { "id", "kept" }, { "languages", { "IW", "he", "en" } } },
        { { "id", "no default" }, { "quant", "F16" } },
        { { "id", "nested" }, { "files", { { "Q8_0", { { "filename", "dir/m.gguf" }, { "size", 1 }, { "sha256", "" } } } } } },
        { { "id", "detector" }, { "role", "langid" } },
    });
    auto const entries = build_catalog_speech_models(small);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].description, "2-language speech-to-text."); // "IW" and "he" are one language
}

TEST(CatalogOrder, RankedModelsFirstThenRecommendedAccuracySpeedName)
{
    auto const& parakeet = shipped_entry("Parakeet Unified English 0.6B");
    // The rank belongs to the id of the default file. Another quant of the same model gets
    // kUnrankedPosition, as does an id without a rank.
    EXPECT_EQ(catalog_position(parakeet.id), 1u);
    EXPECT_EQ(catalog_position(std::get<HuggingFaceSource>(parakeet.source).repo_id + "/parakeet-unified-en-0.6b-F16.gguf"),
        kUnrankedPosition);
    EXPECT_EQ(catalog_position("small"), kUnrankedPosition);

    auto model = [](std::string id, bool recommended, float accuracy, float speed) {
        ModelInfo info;
        // The id is copied before the parameter is moved into the name; swapping these lines would
        // leave the id unspecified.
        info.id = id;
        info.name = std::move(id);
        info.is_recommended = recommended;
        info.accuracy_score = accuracy;
        info.speed_score = speed;
        return info;
    };
    // Listed out of order so that sorting has work to do. Neighbours in the expected result
    // isolate one rule: 0.81 beats 0.79 in accuracy despite far lower speed, "slower" differs from
    // the equal ones in speed alone, and "a-equal" precedes its longer namesake by name.
    std::vector<ModelInfo> models = {
        model("b-equal", false, 0.5f, 0.5f),
        model("a-equal", false, 0.5f, 0.5f),
        model("a-equal-longer", false, 0.5f, 0.5f),
        model("slower", false, 0.5f, 0.4f),
        model("less-accurate", false, 0.79f, 0.9f),
        model("more-accurate", false, 0.81f, 0.1f),
        model("recommended", true, 0.1f, 0.1f),
        model("second", false, 0.0f, 0.0f),
        model("first", false, 0.0f, 0.0f),
    };
    // The ranks are passed in by id, so the two ranked models lead even with zero scores, and the
    // rest follow by the other criteria.
    sort_for_display(models, { { "first", 1 }, { "second", 2 } });
    std::vector<std::string> order;
    for (auto const& info : models)
        order.push_back(info.id);
    EXPECT_EQ(order, (std::vector<std::string> { "first", "second", "recommended", "more-accurate", "less-accurate",
                         "a-equal", "a-equal-longer", "b-equal", "slower" }));
}

TEST(CustomModelNames, CapitalizeEachWordByTheFullUnicodeMapping)
{
    struct Case {
        std::string_view input;
        std::string_view word;
        std::string_view display_name;
    };
    // Literals are split after the byte escapes because a hex escape swallows every hex digit that
    // follows, such as the "e" in the second row. Only a word's first character changes. Display
    // names also break at underscores, hyphens and spaces, and runs of these leave no empty words,
    // so "__a--b  c_" becomes "A B C".
    Case const cases[] = {
        { "model", "Model", "Model" },
        { "\xC3\x9F" "e", "SSe", "SSe" },            // ß has a two-letter upper case
        { "\xC2\xB5" "s", "\xCE\x9C" "s", "\xCE\x9C" "s" }, // µ -> Greek capital mu
        { "\xC3\xBF", "\xC5\xB8", "\xC5\xB8" },           // ÿ -> Ÿ
        { "7b", "7b", "7b" },
        { "My_Model-v2", "My_Model-v2", "My Model V2" },
        { "__a--b  c_", "__a--b  c_", "A B C" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(capitalize_word(c.input), c.word) << c.input;
        EXPECT_EQ(custom_model_display_name(c.input), c.display_name) << c.input;
    }
    // Empty input has no first character to map and must come back empty.
    EXPECT_EQ(capitalize_word(""), "");
}

}
}
