/*
 * Checks the rules that settle which language a run uses and how that decision is shown to the
 * user. Codes are first matched between the user's spelling, the model's list and the text
 * detector; the policy then turns the selection, the spoken languages and the model's abilities
 * into a choice. The status is worked out from the same inputs plus the presence of a detector
 * file, and must tell the same story as the choice. No model is loaded: a small value describes
 * each one.
 */
#include "language_detection/language_codes.hpp"
#include "language_detection/policy.hpp"
#include "language_detection/text_language.hpp"
#include "utils/json.hpp"

#include <gtest/gtest.h>

using namespace korvid::language_detection;

namespace {

using Strings = std::vector<std::string>;

// A model is described by its languages, whether it can identify the language itself, and whether
// it streams. The two flags are easily swapped, as both are plain booleans.
PolicyModel model_of(Strings languages, bool detects = false, bool streams = false)
{
    return PolicyModel { std::move(languages), detects, streams };
}

}

TEST(LanguageCodes, TextDetectorLanguageAndCodesBack)
{
    // Region and script are ignored, outer spaces are trimmed and the three-letter "deu" is
    // accepted for "de". Going back always gives the short code, so "de-AT" returns as "de" and
    // the region is lost.
    EXPECT_EQ(text_detector_language("zh-Hans"), text_detector_language("zh"));
    EXPECT_EQ(text_language_code(*text_detector_language("zh-Hans")), "zh");
    EXPECT_EQ(text_language_code(*text_detector_language("de-AT")), "de");
    EXPECT_EQ(text_language_code(*text_detector_language("  en ")), "en");
    EXPECT_EQ(text_language_code(*text_detector_language("deu")), "de");
    EXPECT_EQ(text_language_code(*text_detector_language("he")), "he");
    EXPECT_FALSE(text_detector_language("xx"));
    EXPECT_FALSE(text_detector_language("gsw"));
    // Three-letter codes without a two-letter twin are ISO 639-3 codes too; their results have
    // no two-letter code to report.
    ASSERT_TRUE(text_detector_language("haw"));
    // Neither language has a two-letter code to tell it apart, so the detector values themselves
    // must differ.
    EXPECT_NE(text_detector_language("haw"), text_detector_language("ceb"));
    EXPECT_FALSE(text_language_code(*text_detector_language("haw")));
    EXPECT_FALSE(text_detector_language("abc"));
    EXPECT_FALSE(text_detector_language(""));
}

TEST(LanguageCodes, CommonChunkLanguage)
{
    using Chunks = std::vector<std::optional<std::string>>;
    // One language comes out only if every chunk names the same one. A single chunk without a
    // language is enough to lose it, and so is an empty list.
    EXPECT_EQ(common_chunk_language(Chunks { "de", "de" }), "de");
    EXPECT_EQ(common_chunk_language(Chunks { "de" }), "de");
    EXPECT_FALSE(common_chunk_language(Chunks { "de", std::nullopt }));
    EXPECT_FALSE(common_chunk_language(Chunks { "de", "en" }));
    // The codes are compared as they stand: "de-AT" and "de" share a primary language but do not
    // agree.
    EXPECT_FALSE(common_chunk_language(Chunks { "de-AT", "de" }));
    EXPECT_FALSE(common_chunk_language(Chunks { std::nullopt, std::nullopt }));
    EXPECT_FALSE(common_chunk_language(Chunks {}));
}

TEST(TextLanguage, IdentifiesAmongAllowedLanguages)
{
    std::string const german = "Das ist ein ganz gewöhnlicher deutscher Satz, den wir heute Morgen geschrieben haben, "
                               "damit die Erkennung genug Text zum Arbeiten bekommt.";
    // An empty allow-list means no restriction.
    auto const found = identify_text_language(german, {});
    ASSERT_TRUE(found);
    EXPECT_EQ(text_language_code(found->language), "de");
    EXPECT_TRUE(found->reliable);
    // Excluded from the allow-list, German is never the answer.
    auto const restricted = identify_text_language(german, { *text_detector_language("en") });
    // With only English allowed, finding nothing is as acceptable as a wrong guess at English;
    // what must not come back is German.
    EXPECT_TRUE(!restricted || text_language_code(restricted->language) != "de");
}

// Among close languages the allowed one is the answer, not filtered out behind a neighbour.
TEST(TextLanguage, AllowedLanguageWinsAmongCloseOnes)
{
    std::string const text = "Ja sam dobro, hvala. Kako si ti danas?";
    // The same sentence is tried with each of the three languages as the only one allowed. A
    // search over all languages followed by a filter could drop the allowed one, so the
    // restriction has to apply during the identification.
    for (std::string const code : { "hr", "sr", "bs" }) {
        auto const found = identify_text_language(text, { *text_detector_language(code) });
        ASSERT_TRUE(found) << code;
        EXPECT_EQ(text_language_code(found->language), code);
        EXPECT_TRUE(found->reliable) << code;
    }
}

TEST(LanguagePolicy, FindModelLanguage)
{
    Strings const model { "de", "he", "nb", "en-US" };
    // The result is the model's own spelling, because that is what the model has to be given: "en"
    // finds "en-US". The old code "iw" finds "he", and "no" finds "nb". Upper case is not folded,
    // so "DE" finds nothing.
    EXPECT_EQ(find_model_language("de-CH", model), "de");
    EXPECT_EQ(find_model_language("iw", model), "he");
    EXPECT_EQ(find_model_language("no", model), "nb");
    EXPECT_EQ(find_model_language("en", model), "en-US");
    EXPECT_FALSE(find_model_language("DE", model));
}

TEST(LanguagePolicy, FallbackLanguage)
{
    // A model without a language list leaves only "auto". Otherwise a spoken language the model
    // knows comes first, then English, then the model's first language in its short form, so
    // "zh-Hans" gives "zh".
    EXPECT_EQ(fallback_language({ "de" }, {}), "auto");
    EXPECT_EQ(fallback_language({ "en-GB" }, { "en", "en-US" }), "en");
    EXPECT_EQ(fallback_language({ "ja" }, { "de", "en" }), "en");
    EXPECT_EQ(fallback_language({ "ja" }, { "zh-Hans", "de" }), "zh");
    // When several spoken languages fit, the order of the model's list decides and not the order
    // in which the user named them.
    EXPECT_EQ(fallback_language({ "de", "fr" }, { "fr", "de" }), "fr");
}

TEST(LanguagePolicy, ChoiceAndStatusTable)
{
    // "yi" is missing on purpose: one row needs a language that the model knows and the detector
    // does not.
    Strings const detector { "de", "en", "fr", "ja" };
    // Each row holds one set of inputs and three results, since the status may depend on the
    // detector file while the choice does not.
    struct Case {
        char const* name;
        std::string selected;
        Strings spoken;
        PolicyModel model;
        bool always;
        LanguageChoice choice;
        LanguageStatus status_with_detector;
        LanguageStatus status_without_detector;
    };
    using namespace choice;
    namespace st = korvid::language_detection::status;
    // Spoken languages the model knows become the candidates, one per primary language: "de",
    // "de-CH" and "en" leave "de" and "en". Two candidates call for detection, one is used
    // directly. A model that identifies languages itself gets Auto unless detection is always
    // wanted, and a streaming model gets Auto even then. "en" and "en-US" together count as one
    // language, so that model runs in English even for a German speaker.
    Case const cases[] = {
        { "picked language of the model", "de", { "de" }, model_of({ "de", "en" }), false,
            Fixed { "de", LanguageSource::Selected }, st::Selected { "de" }, st::Selected { "de" } },
        { "picked region finds the model's code", "de-AT", { "de" }, model_of({ "de", "en" }), false,
            Fixed { "de", LanguageSource::Selected }, st::Selected { "de" }, st::Selected { "de" } },
        { "picked language the model lacks acts as auto", "fr", { "de" }, model_of({ "de", "en" }), false,
            Fixed { "de", LanguageSource::Selected }, st::AutoUnavailable { "de", st::OneLanguage {} },
            st::AutoUnavailable { "de", st::OneLanguage {} } },
        { "model without languages, auto", "auto", { "de" }, model_of({}), false, Auto {}, st::Auto {}, st::Auto {} },
        { "model without languages, picked text kept", "xx-YY", { "de" }, model_of({}), false,
            Fixed { "xx-YY", LanguageSource::Selected }, st::Selected { "xx-YY" }, st::Selected { "xx-YY" } },
        { "two spoken languages to detect", "auto", { "de", "en" }, model_of({ "de", "en", "fr" }), false,
            choice::Detect { { "de", "en" }, { "de", "en" }, false }, st::Auto {}, st::DetectorMissing { "de" } },
        { "one candidate per primary language", "auto", { "de", "de-CH", "en" }, model_of({ "de", "en" }), false,
            choice::Detect { { "de", "en" }, { "de", "en" }, false }, st::Auto {}, st::DetectorMissing { "de" } },
        { "a language the detector lacks", "auto", { "de", "yi" }, model_of({ "de", "yi" }), false,
            Fixed { "de", LanguageSource::Fallback }, st::AutoUnavailable { "de", st::Undetectable { { "yi" } } },
            st::AutoUnavailable { "de", st::Undetectable { { "yi" } } } },
        { "no spoken language fits: English first", "auto", { "ja" }, model_of({ "de", "en" }), false,
            Fixed { "en", LanguageSource::Fallback }, st::AutoUnavailable { "en", st::NoMatch {} },
            st::AutoUnavailable { "en", st::NoMatch {} } },
        { "model identifies itself, when needed", "auto", { "de", "en" }, model_of({ "de", "en" }, true), false, Auto {},
            st::Auto {}, st::Auto {} },
        { "model identifies itself, always", "auto", { "de", "en" }, model_of({ "de", "en" }, true), true,
            choice::Detect { { "de", "en" }, { "de", "en" }, true }, st::Auto {}, st::Auto {} },
        { "always with one spoken language", "auto", { "de" }, model_of({ "de", "en" }, true), true,
            Fixed { "de", LanguageSource::Selected }, st::AutoUnavailable { "de", st::OneLanguage {} },
            st::AutoUnavailable { "de", st::OneLanguage {} } },
        { "a streaming model stays auto", "auto", { "de", "en" }, model_of({ "de", "en" }, true, true), true, Auto {},
            st::Auto {}, st::Auto {} },
        { "one-language model, spoken found", "auto", { "en-GB" }, model_of({ "en", "en-US" }), false,
            Fixed { "en", LanguageSource::Model }, st::AutoUnavailable { "en", st::OneLanguage {} },
            st::AutoUnavailable { "en", st::OneLanguage {} } },
        { "one-language model, English rule", "auto", { "de" }, model_of({ "en", "en-US" }), false,
            Fixed { "en", LanguageSource::Model }, st::AutoUnavailable { "en", st::OneLanguage {} },
            st::AutoUnavailable { "en", st::OneLanguage {} } },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(choose_language(c.selected, c.spoken, c.model, c.always, detector), c.choice) << c.name;
        LanguageSettings const settings { c.selected, c.spoken, c.always };
        // The third argument says whether the detector file is there. Without it a choice to
        // detect is reported as DetectorMissing with the first candidate, except where the model
        // can identify the language itself.
        EXPECT_EQ(language_status(settings, c.model, true, detector), c.status_with_detector) << c.name;
        EXPECT_EQ(language_status(settings, c.model, false, detector), c.status_without_detector) << c.name;
    }
}

TEST(LanguagePolicy, UnknownModelStatus)
{
    // While the model is unknown, the status repeats the selection and does not look at the spoken
    // languages.
    EXPECT_EQ(language_status({ "de", { "de" }, false }, std::nullopt, false, {}), LanguageStatus(status::Selected { "de" }));
    EXPECT_EQ(language_status({ "auto", { "de" }, false }, std::nullopt, false, {}), LanguageStatus(status::Auto {}));
}

TEST(LanguagePolicy, StatusJson)
{
    namespace st = korvid::language_detection::status;
    struct Case {
        LanguageStatus status;
        char const* json;
    };
    // DetectorMissing names its language under "fallback", the other kinds under "language". The
    // reason is an object of its own, and only "undetectable" adds a list of languages to it.
    Case const cases[] = {
        { st::Selected { "de" }, R"({"kind":"selected","language":"de"})" },
        { st::Auto {}, R"({"kind":"auto"})" },
        { st::DetectorMissing { "en" }, R"({"kind":"detector_missing","fallback":"en"})" },
        { st::AutoUnavailable { "de", st::OneLanguage {} },
            R"({"kind":"auto_unavailable","language":"de","reason":{"kind":"one_language"}})" },
        { st::AutoUnavailable { "de", st::NoMatch {} },
            R"({"kind":"auto_unavailable","language":"de","reason":{"kind":"no_match"}})" },
        { st::AutoUnavailable { "de", st::Undetectable { { "de", "yi" } } },
            R"({"kind":"auto_unavailable","language":"de","reason":{"kind":"undetectable","languages":["de","yi"]}})" },
    };
    // The comparison is on the printed text, so the order of the keys and the absence of spaces
    // count as well as the values.
    for (auto const& c : cases)
        EXPECT_EQ(language_status_to_json(c.status).dump(), c.json);
}
