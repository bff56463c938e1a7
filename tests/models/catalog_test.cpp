/*
 * Checks that catalog text becomes typed models, results and a language detector, and that bad
 * text is refused with a message naming the cause. One test reads the catalog built into the
 * program and pins its counts and naming rules. The others start from the small document() built
 * here, change one or more places, turn it into text and hand that to parse_catalog(). The
 * detector is resolved in a second step from an already parsed catalog, so a bad detector entry
 * gives no detector instead of a parse error.
 */
#include "catalog/catalog.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace korvid::catalog {
namespace {

using nlohmann::ordered_json;

// A complete model entry that parses as it stands. Its quant names the single key under files,
// which is what lets default_file() find something. The capabilities leave out timestamps, and a
// later test relies on that to see the default value.
ordered_json model_json(std::string const& id, std::string const& role = "asr")
{
    // The JSON library reads a braced list as an object when each element is a pair starting with
    // a string, and otherwise as an array. So files becomes an object, while languages becomes a
    // list of two strings.
    return {
        { "id", id },
        { "name", "Model " + id },
        { "description", "" },
        { "repository", "acme/" + id + "-gguf" },
        { "revision", "0123456789abcdef0123456789abcdef01234567" },
        { "family", "whisper" },
        { "languages", { "en", "de" } },
        { "capabilities", { { "streaming", false }, { "translate", true }, { "languageDetection", false } } },
        { "quant", "Q8_0" },
        { "role", role },
        { "files",
            { { "Q8_0", { { "filename", id + "-Q8_0.gguf" }, { "size", 100 }, { "sha256", std::string(64, 'a') } } } } },
    };
}

// The length must match exactly, so an empty text fails; callers that allow an unknown digest test
// for empty first. Upper-case digits fail as well.
bool is_lower_hex(std::string_view text, std::size_t length)
{
    return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Tests change this by position: models[0] is "speech", the only one with results, and models[1]
// is "detector" with the role langid. The error value is the whole number 4, which the parser has
// to take as 4.0.
ordered_json document()
{
    return {
        { "schema", 2 },
        { "transcribeCpp", "0.4.0" },
        { "models", { model_json("speech"), model_json("detector", "langid") } },
        { "languageDetector", "detector" },
        { "results",
            { { "speech",
                { { "accuracy", { { "en", { { "error", 4 }, { "ciLower", 3.6 } } } } },
                    { "performance", { { "accelerated", 2.5 }, { "cpu", 1.0 } } } } } } },
    };
}

TEST(ShippedCatalog, ParsesWithTheShippedModelsAndDetector)
{
    // Parsed here explicitly so that a broken built-in text fails with its message before
    // catalog() is used.
    auto const parsed = parse_catalog(embedded_catalog_text());
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    auto const& shipped = catalog();
    EXPECT_EQ(shipped.schema, 2u);
    EXPECT_EQ(shipped.transcribe_cpp, "0.4.0");
    ASSERT_EQ(shipped.models.size(), 76u);
    // 73 of the 76 models are for speech, and there are just as many result entries. A change to
    // the shipped catalog has to update these numbers together.
    EXPECT_EQ(std::count_if(shipped.models.begin(), shipped.models.end(), [](auto const& m) { return m.role == "asr"; }), 73);
    EXPECT_EQ(shipped.results.size(), 73u);

    // The part before the slash in the repository names, which all shipped models and the detector
    // have to share.
    auto const organisation = catalog_organisation(shipped);
    std::set<std::string> ids;
    for (auto const& model : shipped.models) {
        EXPECT_NE(model.default_file(), nullptr) << model.id;
        EXPECT_EQ(model.repository.substr(0, organisation.size() + 1), organisation + "/") << model.id;
        // One repository is spelled in lower case although its id is not. Only the repository
        // differs: its file names follow the id like the others.
        auto const expected_name = model.id == "MOSS-Transcribe-Diarize" ? "moss-transcribe-diarize-gguf" : model.id + "-gguf";
        EXPECT_EQ(model.repository.substr(organisation.size() + 1), expected_name) << model.id;
        // Commit ids and digests are either unknown (empty) or well-formed, never anything else.
        EXPECT_TRUE(model.revision.empty() || is_lower_hex(model.revision, 40)) << model.id;
        for (auto const& [quant, file] : model.files) {
            EXPECT_EQ(file.filename, model.id + "-" + quant + ".gguf");
            EXPECT_TRUE(file.sha256.empty() || is_lower_hex(file.sha256, 64)) << file.filename;
        }
        ids.insert(model.id);
    }
    // A set drops duplicates, so its size equals the number of models only if no id occurs twice.
    EXPECT_EQ(ids.size(), 76u);

    auto const* whisper = &*std::find_if(shipped.models.begin(), shipped.models.end(),
        [](auto const& m) { return m.id == "whisper-large-v3-turbo"; });
    // A quant the model does not offer gives a null pointer, not some other file.
    EXPECT_EQ(whisper->file("F32"), nullptr);
    EXPECT_EQ(whisper->default_file()->size, 886381760u);
    auto const& voxtral = shipped.results.at("Voxtral-Small-24B-2507");
    EXPECT_EQ(voxtral.accuracy.size(), 8u);
    // Tests whether the two optional speeds are present, not their values: this model has accuracy
    // figures but no speed measured either way.
    EXPECT_FALSE(voxtral.performance.accelerated || voxtral.performance.cpu);
    EXPECT_DOUBLE_EQ(shipped.results.at("parakeet-unified-en-0.6b").accuracy.at("en"), 3.99);

    auto const& detector = catalog_language_detector();
    ASSERT_TRUE(detector.has_value());
    EXPECT_EQ(detector->repository, organisation + "/lang-id-voxlingua107-ecapa-gguf");
    EXPECT_EQ(detector->filename, "lang-id-voxlingua107-ecapa-F16.gguf");
    EXPECT_EQ(detector->size, 45299872u);
    EXPECT_EQ(detector->languages.size(), 107u);
}

TEST(CatalogParse, FailuresStopWithTheirMessage)
{
    constexpr std::string_view kInvalid = "bundled catalog.json is valid JSON matching the catalog schema: ";
    constexpr std::string_view kSchema = "bundled catalog.json has an unsupported schema";
    // Builds a new document for each case, so changes do not add up. The indent of 1 spreads the
    // text over many lines, which gives the positions in the messages something to point at.
    auto with = [](auto change) {
        auto doc = document();
        change(doc);
        return doc.dump(1);
    };
    auto const valid = document().dump();
    struct Case {
        char const* label;
        std::string text;
        std::string_view prefix;
        // Left empty where the wording does not matter; searching for an empty text succeeds in
        // any message.
        std::string_view detail = {};
    };
    // A whole number other than 2 is an unsupported schema, while a wrong type or range is invalid
    // JSON for it. 4294967298 is 2^32 + 2 and would turn into the valid 2 if it were cut to 32
    // bits; 2.5 would do so by rounding down. The doubled id is written as raw text, because a
    // JSON object in memory cannot hold a key twice. Cutting the valid text in half leaves its
    // brackets open.
    Case const cases[] = {
        { "schema 3", with([](auto& d) { d["schema"] = 3; }), kSchema, "found 3, expected 2" },
        { "schema as text", with([](auto& d) { d["schema"] = "2"; }), kInvalid, "invalid type: string \"2\", expected u32" },
        { "fractional schema", with([](auto& d) { d["schema"] = 2.5; }), kInvalid, "expected u32" },
        { "negative schema", with([](auto& d) { d["schema"] = -2; }), kInvalid, "invalid value: integer `-2`" },
        { "schema beyond u32", with([](auto& d) { d["schema"] = 4294967298ull; }), kInvalid, "invalid value" },
        { "missing streaming", with([](auto& d) { d["models"][0]["capabilities"].erase("streaming"); }), kInvalid,
            "missing field `streaming`" },
        { "cell without error", with([](auto& d) { d["results"]["speech"]["accuracy"]["en"].erase("error"); }),
            kInvalid, "missing field `error`" },
        { "negative size", with([](auto& d) { d["models"][0]["files"]["Q8_0"]["size"] = -1; }), kInvalid,
            "expected u64" },
        { "fractional size", with([](auto& d) { d["models"][0]["files"]["Q8_0"]["size"] = 1.5; }), kInvalid,
            "expected u64" },
        { "missing models", with([](auto& d) { d.erase("models"); }), kInvalid, "missing field `models`" },
        { "languages not a list", with([](auto& d) { d["models"][1]["languages"] = "en"; }), kInvalid,
            "expected a sequence" },
        { "two id keys", R"({"schema":2,"transcribeCpp":"x","models":[{"id":"a","id":"b"}]})", kInvalid,
            "duplicate field `id`" },
        { "text after the document", valid + " x", kInvalid },
        { "malformed", valid.substr(0, valid.size() / 2), kInvalid },
        { "empty", "", kInvalid },
    };
    for (auto const& c : cases) {
        auto const parsed = parse_catalog(c.text);
        ASSERT_TRUE(parsed.is_error()) << c.label;
        auto const& message = parsed.error().message();
        EXPECT_TRUE(message.starts_with(c.prefix)) << c.label << ": " << message;
        EXPECT_NE(message.find(c.detail), std::string::npos) << c.label << ": " << message;
        // Messages about invalid text also say where the problem is; the one about the schema
        // number does not have to.
        if (c.prefix == kInvalid) {
            EXPECT_NE(message.find("line"), std::string::npos) << c.label << ": " << message;
        }
    }
}

TEST(CatalogParse, ReadsOptionalAndDefaultedValuesAndSkipsUnknownKeys)
{
    auto doc = document();
    // Keys the catalog does not need, at the top level and inside a model, must not stop the
    // parse, so newer catalogs can carry more.
    doc["methodology"] = { { "alpha", 1 } };
    doc["benchmarks"] = { "fleurs" };
    doc["models"][0]["previousRevisions"] = { "abc" };
    doc["models"][0]["license"] = "mit";
    doc["models"][0]["parameters"] = "618M";
    doc["models"][0]["curated"] = true;
    // Null counts as not given, like a missing key; the second model carries a real value for
    // comparison.
    doc["models"][0]["minEngine"] = nullptr;
    doc["models"][1]["minEngine"] = "0.4.0";
    // A null speed means not measured, and the whole number 3 is read as 3.0. The entry has no
    // accuracy at all, which gives an empty map.
    doc["results"]["other"] = { { "performance", { { "accelerated", nullptr }, { "cpu", 3 } } } };
    doc["results"]["empty"] = { { "performance", ordered_json::object() } };

    // White space after the document is allowed; other text there is an error, as the failure test
    // shows.
    auto const parsed = parse_catalog(doc.dump() + " \t\r\n");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    auto const& speech = parsed->models[0];
    EXPECT_FALSE(speech.capabilities.timestamps);
    EXPECT_TRUE(speech.capabilities.translate);
    EXPECT_EQ(speech.min_engine, std::nullopt);
    EXPECT_EQ(parsed->models[1].min_engine, "0.4.0");
    EXPECT_DOUBLE_EQ(parsed->results.at("speech").accuracy.at("en"), 4.0);
    EXPECT_EQ(parsed->results.at("other").performance.accelerated, std::nullopt);
    EXPECT_EQ(parsed->results.at("other").performance.cpu, 3.0);
    EXPECT_TRUE(parsed->results.at("other").accuracy.empty());
    EXPECT_FALSE(parsed->results.at("empty").performance.accelerated || parsed->results.at("empty").performance.cpu);

    // Results and the detector may be missing altogether, unlike models, whose absence is an
    // error.
    auto bare = document();
    bare.erase("results");
    bare.erase("languageDetector");
    auto const minimal = parse_catalog(bare.dump());
    ASSERT_TRUE(minimal.has_value()) << minimal.error().message();
    EXPECT_TRUE(minimal->results.empty());
    EXPECT_EQ(resolve_language_detector(*minimal), std::nullopt);
}

TEST(CatalogParse, AMapKeyGivenTwiceKeepsTheLaterValue)
{
    auto text = document().dump();
    // The match depends on the compact dump without blanks and on ordered_json keeping keys in the
    // order they were added. The file name contains "speech", so it is found in models[0].
    auto const file = R"("Q8_0":{"filename":"speech-Q8_0.gguf","size":100,)";
    auto const at = text.find(file);
    ASSERT_NE(at, std::string::npos);
    // Put in front of the existing entry, so the original is the later of the two and has to win.
    // Only map keys behave this way; a doubled field such as id is refused.
    text.insert(at, R"("Q8_0":{"filename":"first.gguf","size":1,"sha256":""},)");
    auto const parsed = parse_catalog(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    ASSERT_EQ(parsed->models[0].files.size(), 1u);
    EXPECT_EQ(parsed->models[0].default_file()->filename, "speech-Q8_0.gguf");
}

TEST(CatalogLanguageDetector, ResolvesTheFirstModelOfThatIdWithRoleLangid)
{
    struct Case {
        char const* label;
        std::function<void(ordered_json&)> change;
        // Empty when no detector may be found.
        std::optional<std::string> repository;
    };
    // A model counts only if its id and its role both match and its default file exists. In "no
    // default file" the quant says F16 while files holds only Q8_0. In the last case a model with
    // the same id but the role asr comes first and must be passed over, not end the search.
    Case const cases[] = {
        { "as shipped", [](auto&) {}, "acme/detector-gguf" },
        { "names a speech model", [](auto& d) { d["languageDetector"] = "speech"; }, std::nullopt },
        { "names no model", [](auto& d) { d["languageDetector"] = "missing"; }, std::nullopt },
        { "null", [](auto& d) { d["languageDetector"] = nullptr; }, std::nullopt },
        { "role changed", [](auto& d) { d["models"][1]["role"] = "asr"; }, std::nullopt },
        { "no default file", [](auto& d) { d["models"][1]["quant"] = "F16"; }, std::nullopt },
        { "asr first, langid second",
            [](auto& d) {
                auto impostor = model_json("detector");
                impostor["repository"] = "acme/impostor";
                d["models"].insert(d["models"].begin(), impostor);
            },
            "acme/detector-gguf" },
    };
    for (auto const& c : cases) {
        auto doc = document();
        c.change(doc);
        auto const parsed = parse_catalog(doc.dump());
        ASSERT_TRUE(parsed.has_value()) << c.label << ": " << parsed.error().message();
        auto const detector = resolve_language_detector(*parsed);
        EXPECT_EQ(detector ? std::optional(detector->repository) : std::nullopt, c.repository) << c.label;
    }
    auto doc = document();
    // The parsed catalog is a temporary and gone after this statement, so the detector has to hold
    // its own copies for the checks below.
    auto const detector = resolve_language_detector(*parse_catalog(doc.dump()));
    ASSERT_TRUE(detector.has_value());
    EXPECT_EQ(detector->filename, "detector-Q8_0.gguf");
    EXPECT_EQ(detector->size, 100u);
    EXPECT_EQ(detector->languages, (std::vector<std::string> { "en", "de" }));
}

}
}
