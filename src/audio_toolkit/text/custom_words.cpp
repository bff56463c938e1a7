/*
 * Replaces words of a transcript that lie close to a custom word. Words become lower-cased
 * alphanumeric keys, and a walk from left to right compares the joined keys of three, two and one
 * words with the candidates made from the custom words. A score is the edit distance divided by
 * the longer key's length, reduced when both keys sound alike; the lowest score below the
 * threshold wins. The candidates are sorted by key length, which the search in best_for_window
 * depends on.
 */
#include "audio_toolkit/text/custom_words.hpp"

#include "audio_toolkit/text/string_similarity.hpp"
#include "audio_toolkit/text/unicode.hpp"
#include "utils/kept_for_value.hpp"

#include <algorithm>
#include <cstdint>
#include <cfloat>
#include <memory>
#include <optional>

namespace korvid::audio_toolkit::text {

namespace {

constexpr std::size_t kMaxWindowWords = 3;
constexpr std::size_t kMaxKeyChars = 50;
constexpr double kLengthTolerance = 0.25;
constexpr double kMinLengthTolerance = 2.0;
constexpr double kSoundexFactor = 0.3;

// Upper case is left out because keys arrive lower-cased from normalize_for_match.
bool is_ascii_alphanumeric(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// True for an empty key as well, so callers that need content test for that separately.
bool only_ascii_alphanumeric(std::string_view key)
{
    return std::all_of(key.begin(), key.end(), is_ascii_alphanumeric);
}

bool only_letters(std::string_view key)
{
    return std::all_of(key.begin(), key.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Which of a-z and 0-9 occur in a key, one bit each. Every character of one key missing from the
// other costs at least one edit, which rules most candidates out before any distance is computed.
std::uint64_t character_set(std::string_view key)
{
    std::uint64_t set = 0;
    // Letters take bits 0 to 25 and digits bits 26 to 35. The key must already be limited to these
    // characters, since another one could shift by an invalid count.
    for (char c : key)
        set |= std::uint64_t { 1 } << (c >= 'a' ? c - 'a' : 26 + (c - '0'));
    return set;
}

// The four characters of a phonetic code in one word, for cheap comparison.
std::uint32_t packed_soundex(std::string_view key)
{
    auto code = soundex_code(key);
    std::uint32_t packed = 0;
    // The first character ends up in the highest byte; the cast keeps a negative char from
    // spreading its sign over the others.
    for (char c : code)
        packed = (packed << 8) | static_cast<unsigned char>(c);
    return packed;
}

// One usable key of a custom word. A word with "&" can give two candidates with the same
// word_index.
struct Candidate {
    LevenshteinKey key;
    std::size_t word_index;
    bool letters_only;
    std::uint32_t soundex; // 0 unless letters_only
    std::uint64_t characters;
    std::size_t order; // position in the candidate list, which breaks ties
};

// Up to a longer length of 8 the fixed two characters decide, beyond it the quarter does: 9
// against 12 passes because 3 is not above 3, while 8 against 12 fails.
bool within_length_tolerance(std::size_t a, std::size_t b)
{
    std::size_t longer = std::max(a, b);
    std::size_t difference = longer - std::min(a, b);
    return !(static_cast<double>(difference) > std::max(kLengthTolerance * static_cast<double>(longer), kMinLengthTolerance));
}

// Without a hardware instruction in the baseline target, std::popcount is a library call.
int count_bits(std::uint64_t bits)
{
    // Adds neighbouring bits in place, first into pairs, then into groups of four and eight. For
    // 1011 the pairs hold 1 and 2, and the group of four then holds 3.
    bits = bits - ((bits >> 1) & 0x5555555555555555ULL);
    bits = (bits & 0x3333333333333333ULL) + ((bits >> 2) & 0x3333333333333333ULL);
    bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    // The multiplication sums all eight byte counts into the top byte; the total is at most 64, so
    // it cannot overflow there.
    return static_cast<int>((bits * 0x0101010101010101ULL) >> 56);
}

// One edit in five characters scores 0.2 and misses a threshold of 0.18, but with equal phonetic
// codes it scores 0.06 and passes. `longer` must not be 0, which holds because empty window keys
// are never searched.
double score_of(std::size_t distance, std::size_t longer, bool sounds_alike)
{
    double score = static_cast<double>(distance) / static_cast<double>(longer);
    if (sounds_alike)
        score *= kSoundexFactor;
    return score;
}

struct TranscriptWord {
    std::string_view text;
    std::string key;
    bool key_is_ascii; // the key (possibly empty) holds only a-z and 0-9
    bool has_trailing_punctuation;
};

struct WindowMatch {
    std::size_t words;
    std::size_t word_index;
    double score;
};

// Candidates are sorted by key length, so only the lengths within the tolerance are visited;
// among equal scores the candidate earliest in the list wins, as in a walk in list order.
std::optional<WindowMatch> best_for_window(std::string const& key, std::size_t words,
    std::vector<Candidate> const& candidates, double threshold)
{
    bool letters_only = only_letters(key);
    std::optional<std::uint32_t> soundex; // computed when a candidate first needs it
    auto characters = character_set(key);
    std::size_t shortest = key.size();
    // Finds the shortest length still within tolerance: for a key of 5 it stops at 3, as a
    // difference of 3 would exceed 2.
    while (shortest > 0 && within_length_tolerance(key.size(), shortest - 1))
        --shortest;
    auto first = std::lower_bound(candidates.begin(), candidates.end(), shortest,
        [](Candidate const& candidate, std::size_t length) { return candidate.key.key().size() < length; });

    double best_score = DBL_MAX;
    std::size_t best_order = SIZE_MAX;
    std::optional<WindowMatch> match;
    for (auto it = first; it != candidates.end(); ++it) {
        auto const& candidate = *it;
        auto candidate_size = candidate.key.key().size();
        if (!within_length_tolerance(key.size(), candidate_size)) {
            // One more character adds 1 to the difference but at most 0.25 to the tolerance, so
            // once a longer candidate fails, all those after it fail too.
            if (candidate_size > key.size())
                break;
            continue;
        }
        std::size_t longer = std::max(key.size(), candidate_size);
        std::size_t difference = longer - std::min(key.size(), candidate_size);
        // The score grows with the distance, so a lower bound that cannot win settles it; the
        // phonetic codes are compared only when the bound leaves a chance.
        auto missing = std::max(count_bits(characters & ~candidate.characters), count_bits(candidate.characters & ~characters));
        // The larger of the two missing counts is used, not their sum, because one substitution
        // can settle a missing character on each side: "abcd" and "abxy" miss two each and are two
        // edits apart.
        auto lower_bound = std::max(difference, static_cast<std::size_t>(missing));
        // The reverse of the acceptance test further down, applied to the least possible score. It
        // must stay in step with that test, or candidates that would win are skipped. It runs
        // first as if the keys sounded alike, then with the real answer.
        auto cannot_win = [&](bool sounds_alike) {
            double least_score = score_of(lower_bound, longer, sounds_alike);
            return !(least_score < threshold) || least_score > best_score
                || (least_score == best_score && candidate.order > best_order);
        };
        bool may_sound_alike = letters_only && candidate.letters_only;
        if (cannot_win(may_sound_alike))
            continue;
        bool sounds_alike = false;
        if (may_sound_alike) {
            if (!soundex)
                soundex = packed_soundex(key);
            sounds_alike = *soundex == candidate.soundex;
        }
        if (cannot_win(sounds_alike))
            continue;
        double score = score_of(candidate.key.distance_to(key), longer, sounds_alike);
        if (score < threshold && (score < best_score || (score == best_score && candidate.order < best_order))) {
            best_score = score;
            best_order = candidate.order;
            match = WindowMatch { words, candidate.word_index, score };
        }
    }
    return match;
}

// The case follows the first replaced word: all upper case makes the whole custom word upper case,
// an upper-case first character raises just the first character, and otherwise the custom word
// keeps its own spelling.
std::string apply_case(std::string_view custom_word, std::string_view first_word)
{
    bool all_upper = !first_word.empty();
    for (std::size_t offset = 0; offset < first_word.size() && all_upper;) {
        auto decoded = decode_at(first_word, offset);
        all_upper = is_uppercase(decoded.code_point);
        offset += decoded.length;
    }
    if (all_upper)
        return to_upper(custom_word);
    if (first_word.empty() || custom_word.empty() || !is_uppercase(decode_at(first_word, 0).code_point))
        return std::string(custom_word);
    auto first = decode_at(custom_word, 0);
    std::string upper;
    append_upper(upper, first.code_point);
    // Upper-casing one character may give several, as "ß" becomes "SS" in the full mapping; only
    // the first of them is kept.
    std::string result(upper.substr(0, decode_at(upper, 0).length));
    result.append(custom_word.substr(first.length));
    return result;
}

std::string join_words(std::vector<std::string_view> const& words)
{
    std::string out;
    for (auto word : words) {
        if (!out.empty())
            out.push_back(' ');
        out.append(word);
    }
    return out;
}

}

// Characters inside the word are dropped too, so "well-known" and "wellknown" share one key.
std::string normalize_for_match(std::string_view text)
{
    std::string key;
    key.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();) {
        auto decoded = decode_at(text, offset);
        if (is_alphanumeric(decoded.code_point))
            append_lower(key, decoded.code_point);
        offset += decoded.length;
    }
    return key;
}

// A word such as "café" keeps its "é" in the key and is therefore not usable.
bool is_usable_key(std::string_view key)
{
    return !key.empty() && only_ascii_alphanumeric(key);
}

std::vector<CustomWordKey> custom_word_keys(std::vector<std::string> const& custom_words)
{
    std::vector<CustomWordKey> keys;
    for (std::size_t index = 0; index < custom_words.size(); ++index) {
        auto const& word = custom_words[index];
        auto key = normalize_for_match(word);
        // The key is copied rather than moved because the "&" branch still compares against it.
        if (is_usable_key(key))
            keys.push_back({ key, index });
        if (word.find('&') == std::string::npos)
            continue;
        std::string spelled;
        for (char c : word) {
            if (c == '&')
                spelled += " and ";
            else
                spelled.push_back(c);
        }
        // The blanks around "and" vanish again here: "R&D" becomes "R and D" and then "randd".
        auto and_key = normalize_for_match(spelled);
        if (is_usable_key(and_key) && and_key != key)
            keys.push_back({ std::move(and_key), index });
    }
    return keys;
}

// Punctuation between alphanumeric characters belongs to neither part: "(don't)," gives "(" and
// "),", and the apostrophe stays out of both.
WordPunctuation split_word_punctuation(std::string_view word)
{
    std::size_t first = std::string_view::npos;
    std::size_t last_end = 0;
    for (std::size_t offset = 0; offset < word.size();) {
        auto decoded = decode_at(word, offset);
        if (is_alphanumeric(decoded.code_point)) {
            if (first == std::string_view::npos)
                first = offset;
            last_end = offset + decoded.length;
        }
        offset += decoded.length;
    }
    if (first == std::string_view::npos)
        return { word, word };
    return { word.substr(0, first), word.substr(last_end) };
}

namespace {

// The candidates of a list, sorted by key length; made once while the list stays the same.
std::vector<Candidate> make_candidates(std::vector<std::string> const& custom_words)
{
    auto const keys = custom_word_keys(custom_words);
    std::vector<Candidate> candidates;
    candidates.reserve(keys.size());
    for (auto const& key : keys) {
        bool letters = only_letters(key.key);
        // The size is read before the element is added, so `order` is the position in list order
        // and survives the sort below.
        candidates.push_back({ LevenshteinKey(key.key), key.word_index, letters,
            letters ? packed_soundex(key.key) : 0, character_set(key.key), candidates.size() });
    }
    std::stable_sort(candidates.begin(), candidates.end(),
        [](Candidate const& a, Candidate const& b) { return a.key.key().size() < b.key.key().size(); });
    return candidates;
}

std::shared_ptr<std::vector<Candidate> const> candidates_for(std::vector<std::string> const& custom_words)
{
    static utils::KeptForValue<std::vector<std::string>, std::vector<Candidate>> kept;
    return kept.get(custom_words, [&] { return make_candidates(custom_words); });
}

}

std::string apply_custom_words(std::string_view transcript, std::vector<std::string> const& custom_words, double threshold)
{
    // Splitting comes before the early returns so that white space is treated alike whether or not
    // anything is corrected.
    auto pieces = split_white_space(transcript);
    // Written as a negation so that a NaN threshold also corrects nothing.
    if (!(threshold > 0) || custom_words.empty())
        return join_words(pieces);
    // Holding the shared pointer until the end keeps the candidates alive, as `candidates` is just
    // a reference into them.
    auto const kept_candidates = candidates_for(custom_words);
    auto const& candidates = *kept_candidates;
    if (candidates.empty())
        return join_words(pieces);

    std::vector<TranscriptWord> words;
    words.reserve(pieces.size());
    for (auto piece : pieces) {
        auto key = normalize_for_match(piece);
        bool ascii = only_ascii_alphanumeric(key);
        // A piece without alphanumeric characters counts as trailing punctuation, so no window
        // continues past it.
        words.push_back({ piece, std::move(key), ascii, !split_word_punctuation(piece).trailing.empty() });
    }

    std::string out;
    out.reserve(transcript.size());
    std::string window_key;
    std::size_t position = 0;
    while (position < words.size()) {
        std::optional<WindowMatch> best;
        // Longer windows come first and a shorter one must score strictly lower to replace them,
        // so a tie goes to the window with more words. "light house" gives the key "lighthouse"
        // and can match that custom word with a score of 0.
        for (std::size_t n = kMaxWindowWords; n >= 1; --n) {
            if (position + n > words.size())
                continue;
            bool spans_punctuation = false;
            bool ascii = true;
            window_key.clear();
            for (std::size_t k = 0; k < n; ++k) {
                auto const& word = words[position + k];
                // Punctuation after the window's last word does no harm, since it is put back
                // after the replacement.
                if (k + 1 < n && word.has_trailing_punctuation)
                    spans_punctuation = true;
                ascii = ascii && word.key_is_ascii;
                window_key += word.key;
            }
            // The ASCII test must precede the search, because character_set accepts nothing but
            // a-z and 0-9. A window refused here still leaves the shorter ones to be tried.
            if (spans_punctuation || !ascii || window_key.empty() || window_key.size() > kMaxKeyChars)
                continue;
            auto match = best_for_window(window_key, n, candidates, threshold);
            if (match && (!best || match->score < best->score))
                best = match;
        }
        if (!out.empty())
            out.push_back(' ');
        if (!best) {
            out.append(words[position].text);
            ++position;
            continue;
        }
        auto first = words[position].text;
        auto last = words[position + best->words - 1].text;
        // The first word cannot be pure punctuation here: alone it has an empty key, and in a
        // longer window it counts as spanned punctuation.
        out.append(split_word_punctuation(first).leading);
        out.append(apply_case(custom_words[best->word_index], first));
        out.append(split_word_punctuation(last).trailing);
        // Skips every word the match used, so a replacement is not matched again.
        position += best->words;
    }
    return out;
}

}
