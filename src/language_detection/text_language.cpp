/*
 * Identifies the language of a text with CLD2 and translates between CLD2's language numbers and
 * ISO codes. The numbers from `text_detector_language` form the allow-list of
 * `identify_text_language`, and `text_language_code` turns its answer back into a code. Both
 * translations pass through the three-letter code, where legacy and current two-letter codes meet.
 * Simplified and traditional Chinese share one number on the way in and in results, so the two
 * sides stay comparable. The tables are constants and no state is kept between calls.
 */
#include "language_detection/text_language.hpp"

#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>

#include <algorithm>
#include <utility>

namespace korvid::language_detection {

namespace {

// Both views point at string literals, so the codes that `iso639_3_of` and `iso639_1_of` hand out
// stay valid after the call.
struct IsoPair {
    std::string_view one;
    std::string_view three;
};

// Every ISO 639-1 language the identifier knows; legacy codes map to the same ISO 639-3 code.
constexpr IsoPair kIsoTable[] = {
    { "aa", "aar" }, { "ab", "abk" }, { "af", "afr" }, { "ak", "aka" }, { "am", "amh" }, { "ar", "ara" },
    { "as", "asm" }, { "ay", "aym" }, { "az", "aze" }, { "ba", "bak" }, { "be", "bel" }, { "bg", "bul" },
    { "bh", "bih" }, { "bi", "bis" }, { "bn", "ben" }, { "bo", "bod" }, { "br", "bre" }, { "bs", "bos" },
    { "ca", "cat" }, { "co", "cos" }, { "cs", "ces" }, { "cy", "cym" }, { "da", "dan" }, { "de", "deu" },
    { "dv", "div" }, { "dz", "dzo" }, { "ee", "ewe" }, { "el", "ell" }, { "en", "eng" }, { "eo", "epo" },
    { "es", "spa" }, { "et", "est" }, { "eu", "eus" }, { "fa", "fas" }, { "fi", "fin" }, { "fj", "fij" },
    { "fo", "fao" }, { "fr", "fra" }, { "fy", "fry" }, { "ga", "gle" }, { "gd", "gla" }, { "gl", "glg" },
    { "gn", "grn" }, { "gu", "guj" }, { "gv", "glv" }, { "ha", "hau" }, { "he", "heb" }, { "hi", "hin" },
    { "hr", "hrv" }, { "ht", "hat" }, { "hu", "hun" }, { "hy", "hye" }, { "ia", "ina" }, { "id", "ind" },
    { "ie", "ile" }, { "ig", "ibo" }, { "ik", "ipk" }, { "is", "isl" }, { "it", "ita" }, { "iu", "iku" },
    { "ja", "jpn" }, { "jv", "jav" }, { "ka", "kat" }, { "kk", "kaz" }, { "kl", "kal" }, { "km", "khm" },
    { "kn", "kan" }, { "ko", "kor" }, { "ks", "kas" }, { "ku", "kur" }, { "ky", "kir" }, { "la", "lat" },
    { "lb", "ltz" }, { "lg", "lug" }, { "ln", "lin" }, { "lo", "lao" }, { "lt", "lit" }, { "lv", "lav" },
    { "mg", "mlg" }, { "mi", "mri" }, { "mk", "mkd" }, { "ml", "mal" }, { "mn", "mon" }, { "mr", "mar" },
    { "ms", "msa" }, { "mt", "mlt" }, { "my", "mya" }, { "na", "nau" }, { "nb", "nob" }, { "ne", "nep" },
    { "nl", "nld" }, { "nn", "nno" }, { "no", "nor" }, { "nr", "nbl" }, { "ny", "nya" }, { "oc", "oci" },
    { "om", "orm" }, { "or", "ori" }, { "os", "oss" }, { "pa", "pan" }, { "pl", "pol" }, { "ps", "pus" },
    { "pt", "por" }, { "qu", "que" }, { "rm", "roh" }, { "rn", "run" }, { "ro", "ron" }, { "ru", "rus" },
    { "rw", "kin" }, { "sa", "san" }, { "sd", "snd" }, { "sg", "sag" }, { "si", "sin" }, { "sk", "slk" },
    { "sl", "slv" }, { "sm", "smo" }, { "sn", "sna" }, { "so", "som" }, { "sq", "sqi" }, { "sr", "srp" },
    { "ss", "ssw" }, { "st", "sot" }, { "su", "sun" }, { "sv", "swe" }, { "sw", "swa" }, { "ta", "tam" },
    { "te", "tel" }, { "tg", "tgk" }, { "th", "tha" }, { "ti", "tir" },
    { "tk", "tuk" }, { "tl", "tgl" }, { "tn", "tsn" }, { "to", "ton" }, { "tr", "tur" }, { "ts", "tso" },
    { "tt", "tat" }, { "tw", "twi" }, { "ug", "uig" }, { "uk", "ukr" }, { "ur", "urd" }, { "uz", "uzb" },
    { "ve", "ven" }, { "vi", "vie" }, { "vo", "vol" }, { "wo", "wol" }, { "xh", "xho" }, { "yi", "yid" },
    { "yo", "yor" }, { "za", "zha" }, { "zh", "zho" }, { "zu", "zul" }, { "iw", "heb" }, { "jw", "jav" },
};

// ISO 639-3 codes without an ISO 639-1 code: the languages of that kind the identifier knows,
// and a few that recognisers name.
constexpr std::string_view kIso639_3Only[] = { "ceb", "chr", "crs", "fil", "gaa", "gsw", "haw", "hmn", "kha",
    "kri", "lif", "loz", "lua", "luo", "mfe", "new", "nso", "pam", "raj", "sco", "syr", "tlh", "tum", "war", "yue" };

// The first matching row wins, which makes the order of the table matter: "heb" stands under "he"
// and "iw", "jav" under "jv" and "jw". The legacy rows come last so that a lookup by three letters
// finds the current code.
template<typename Predicate>
IsoPair const* find_pair(Predicate predicate)
{
    for (auto const& pair : kIsoTable) {
        if (predicate(pair))
            return &pair;
    }
    return nullptr;
}

// The identifier still names a few languages by their legacy two-letter codes.
std::string_view identifier_code(std::string_view iso639_1)
{
    if (iso639_1 == "he")
        return "iw";
    if (iso639_1 == "jv")
        return "jw";
    if (iso639_1 == "nb")
        return "no";
    return iso639_1;
}

// Trims surrounding white space, cuts at the first "-" or "_" and lower-cases ASCII letters: "
// EN-us\n" becomes "en". Blank input, or input starting with a separator, gives an empty string.
std::string lowered_primary_subtag(std::string_view code)
{
    auto const first = code.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos)
        return {};
    auto const last = code.find_last_not_of(" \t\r\n\f\v");
    code = code.substr(first, last - first + 1);
    std::string primary(code.substr(0, code.find_first_of("-_")));
    for (auto& c : primary) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return primary;
}

// CLD2 has separate values for simplified and traditional Chinese; here both count as the same
// language.
bool is_mandarin(CLD2::Language language)
{
    return language == CLD2::CHINESE || language == CLD2::CHINESE_T;
}

}

std::optional<std::string_view> iso639_3_of(std::string_view iso639_1)
{
    auto const* pair = find_pair([&](IsoPair const& p) { return p.one == iso639_1; });
    return pair ? std::optional(pair->three) : std::nullopt;
}

std::optional<std::string_view> iso639_1_of(std::string_view iso639_3)
{
    auto const* pair = find_pair([&](IsoPair const& p) { return p.three == iso639_3; });
    return pair ? std::optional(pair->one) : std::nullopt;
}

std::optional<TextDetectorLanguage> text_detector_language(std::string_view code)
{
    auto const primary = lowered_primary_subtag(code);
    if (primary.empty())
        return std::nullopt;
    // This must be the same number that `identify_text_language` folds both Chinese variants into,
    // or an allowed "zh" would never match.
    if (primary == "zh")
        return TextDetectorLanguage { int(CLD2::CHINESE) };
    std::optional<std::string_view> iso3;
    // A three-letter code has to be in one of the tables before CLD2 is asked for it. In that case
    // `iso3` is a view into `primary`, which therefore has to stay unchanged until the name is
    // built.
    if (primary.size() == 2)
        iso3 = iso639_3_of(primary);
    else if (primary.size() == 3
        && (iso639_1_of(primary) || std::find(std::begin(kIso639_3Only), std::end(kIso639_3Only), primary) != std::end(kIso639_3Only)))
        iso3 = primary;
    if (!iso3)
        return std::nullopt;
    // The identifier names a language by its two-letter code where there is one, else by its
    // three-letter code.
    auto const iso1 = iso639_1_of(*iso3);
    // "iw" and "he" both become "heb", then "he", then CLD2's "iw"; "nb" goes through "nob" to
    // "no". The string is needed because CLD2 takes a null-terminated name, which a view does not
    // promise.
    std::string const name(iso1 ? identifier_code(*iso1) : *iso3);
    auto const language = CLD2::GetLanguageFromName(name.c_str());
    if (language == CLD2::UNKNOWN_LANGUAGE)
        return std::nullopt;
    return TextDetectorLanguage { int(language) };
}

std::optional<IdentifiedText> identify_text_language(std::string_view text,
    std::vector<TextDetectorLanguage> const& allowed)
{
    // For text that is not valid UTF-8, CLD2 reports unknown languages in all three slots, so the
    // loop below finds nothing and the result is none.
    CLD2::Language top3[3] { CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE };
    int percent3[3] { 0, 0, 0 };
    double scores3[3] { 0, 0, 0 };
    int text_bytes = 0;
    bool reliable = false;
    int valid_prefix = 0;
    // The allowed languages go to the identifier as prior knowledge of the text's language, so
    // that among close languages (Bosnian, Croatian, Serbian) an allowed one wins instead of being
    // filtered out after a neighbour took its place.
    std::string allowed_codes;
    // CLD2 reads the hint as a comma-separated list, so German and English are passed as "de,en".
    for (auto const& language : allowed) {
        if (!allowed_codes.empty())
            allowed_codes.push_back(',');
        allowed_codes += CLD2::LanguageCode(CLD2::Language(language.id));
    }
    // `hints` keeps a bare pointer into `allowed_codes`, so that string must not change or go away
    // before the call below is done.
    CLD2::CLDHints hints { allowed_codes.c_str(), "", CLD2::UNKNOWN_ENCODING, CLD2::UNKNOWN_LANGUAGE };
    // The `true` declares plain text, so nothing is treated as HTML markup. Without an allow-list
    // no hints are passed.
    CLD2::ExtDetectLanguageSummaryCheckUTF8(text.data(), int(text.size()), true, allowed.empty() ? nullptr : &hints, 0,
        top3, percent3, scores3, nullptr, &text_bytes, &reliable, &valid_prefix);
    // A hint only shifts the scores, so the results still have to be filtered. The slots are
    // ordered best first and the first permitted one wins: French at 60 percent and German at 35,
    // with only German allowed, gives German with confidence 0.35.
    for (int i = 0; i < 3; ++i) {
        if (top3[i] == CLD2::UNKNOWN_LANGUAGE || percent3[i] <= 0)
            continue;
        auto const candidate = is_mandarin(top3[i]) ? CLD2::CHINESE : top3[i];
        bool const permitted = allowed.empty()
            || std::any_of(allowed.begin(), allowed.end(),
                [&](TextDetectorLanguage l) { return l.id == int(candidate); });
        if (!permitted)
            continue;
        // The percentage is this language's share of the text, while CLD2's `reliable` flag speaks
        // for the whole result. Both are required: 91 percent can pass, exactly 90 cannot.
        double const confidence = percent3[i] / 100.0;
        return IdentifiedText { TextDetectorLanguage { int(candidate) }, confidence, reliable && confidence > 0.9 };
    }
    return std::nullopt;
}

std::optional<std::string> text_language_code(TextDetectorLanguage language)
{
    auto const cld = CLD2::Language(language.id);
    // Handled ahead of the length tests because CLD2's code for traditional Chinese carries a
    // script suffix and would fit neither of them.
    if (is_mandarin(cld))
        return std::string("zh");
    std::string_view const code = CLD2::LanguageCode(cld);
    std::optional<std::string_view> iso3;
    if (code.size() == 2)
        iso3 = iso639_3_of(code);
    else if (code.size() == 3)
        iso3 = code;
    if (!iso3)
        return std::nullopt;
    // The detour over three letters replaces CLD2's legacy codes: "iw" becomes "heb" and then
    // "he". Norwegian stays "no", since "nor" and "nob" are separate rows.
    auto const iso1 = iso639_1_of(*iso3);
    // A language such as Hawaiian, known only as "haw", ends here without a code.
    if (!iso1)
        return std::nullopt;
    return std::string(*iso1);
}

}
