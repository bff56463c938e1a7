/*
 * Checks how apply_custom_words pulls misheard words of a transcript to the spellings of a word
 * list, and what it leaves alone. Tests with many inputs put rows of Case in a table and pass it
 * to run, which compares the whole output string, so white space and punctuation count too. The
 * kept-candidates test calls the function again with edited lists and from four threads. The last
 * two tests look at the pieces: keys made from a list, normalised words and split punctuation.
 */
#include "audio_toolkit/text/custom_words.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace korvid::audio_toolkit::text {
namespace {

using Words = std::vector<std::string>;

// The views point at string literals, so they outlive the row. threshold stands last with a
// default, which lets a row leave it out.
struct Case {
    std::string_view name;
    std::string_view transcript;
    Words custom_words;
    std::string_view expected;
    double threshold = kDefaultWordCorrectionThreshold;
};


// Takes the array by reference so that N is deduced from the table. EXPECT_EQ goes on after a
// mismatch, so one run reports each failing row by its name.
template<std::size_t N>
void run(Case const (&cases)[N])
{
    for (auto const& c : cases)
        EXPECT_EQ(apply_custom_words(c.transcript, c.custom_words, c.threshold), c.expected) << c.name;
}

TEST(CustomWords, ReplacesNearWordsAndGroups)
{
    // 'kubernetis' differs from 'kubernetes' in one of ten letters, while 'open' lacks two of the
    // six letters of 'openai' and needs the sound-alike bonus to match. Punctuation at the edges
    // of the replaced words is put back around the new spelling, and a comma inside ends the
    // group: 'open, ai' is matched on 'open' alone.
    Case const cases[] = {
        { "exact match keeps the list spelling", "iphone", { "iPhone" }, "iPhone" },
        { "two words joined", "we use open ai daily", { "OpenAI" }, "we use OpenAI daily" },
        { "sound-alike bonus on one word", "open the door", { "OpenAI" }, "OpenAI the door" },
        { "sound-alike bonus", "jason file", { "JSON" }, "JSON file" },
        { "trailing comma kept", "kubernetis,", { "Kubernetes" }, "Kubernetes," },
        { "capitalised spoken word", "Kubernetis, please", { "Kubernetes" }, "Kubernetes, please" },
        { "ampersand read as and", "the r and d team", { "R&D" }, "the R&D team" },
        { "ampersand dropped", "the rd team", { "R&D" }, "the R&D team" },
        { "group does not span a comma", "open, ai", { "OpenAI" }, "OpenAI, ai" },
        { "leading punctuation kept, case not taken from it", "(Hello", { "hullo" }, "(hullo" },
        { "punctuation-only last word becomes the suffix", "hello world !", { "HelloWorld" }, "HelloWorld!" },
        { "nothing near", "guten Morgen zusammen", { "Kubernetes" }, "guten Morgen zusammen" },
    };
    run(cases);
}

// The raw first word, punctuation included, decides the case. All upper case raises the whole
// replacement, a first capital raises just the first letter, and otherwise the list spelling
// stands. 'NASA,' holds a comma, so only its first letter counts and 'nasa' becomes 'Nasa,'.
TEST(CustomWords, CaseRuleFollowsTheFirstSpokenWord)
{
    Case const cases[] = {
        { "lower", "iphone", { "iPhone" }, "iPhone" },
        { "first upper", "Iphone", { "iPhone" }, "IPhone" },
        { "all upper", "IPHONE", { "iPhone" }, "IPHONE" },
        { "all upper with full mapping", "STRASSE", { "strasse" }, "STRASSE" },
        { "upper with punctuation is not all upper", "NASA,", { "nasa" }, "Nasa," },
        { "all upper spoken", "KUBERNETIS rocks", { "Kubernetes" }, "KUBERNETES rocks" },
    };
    run(cases);
}

// A key with a letter outside ASCII matches nothing, on whichever side it stands. Without that
// rule 'muller' would be just one letter of six away from 'müller'.
TEST(CustomWords, NonAsciiKeysNeverTakePart)
{
    Case const cases[] = {
        { "custom word with umlaut", "muller kommt", { "Müller" }, "muller kommt" },
        { "transcript word with umlaut", "Müler kommt", { "Muller" }, "Müler kommt" },
        { "a listed umlaut word is skipped, the next word applies", "mueller", { "Müller", "Mueller" }, "Mueller" },
    };
    run(cases);
}

TEST(CustomWords, TiesAndGates)
{
    // In the window row 'open' alone also equals the second list word, so the result shows which
    // window is preferred. The threshold rows use an exact match on purpose: at 0 or below even
    // that is not replaced, yet the white space is still tidied.
    Case const cases[] = {
        // Both score 1/5; the word listed first wins.
        { "equal score keeps the earlier word", "abcdx", { "abcdy", "abcdz" }, "abcdy" },
        // 'open ai' as two words is exact; 'ai' alone is no match, so the larger window wins.
        { "equal score keeps the larger window", "open ai", { "OpenAI", "open" }, "OpenAI" },
        // 4 against 7 characters: difference 3 exceeds max(1.75, 2).
        { "length gate", "abcd", { "abcdefg" }, "abcd" },
        { "threshold 0 only rejoins", "open   ai\n", { "OpenAI" }, "open ai", 0.0 },
        { "negative threshold only rejoins", "open ai", { "OpenAI" }, "open ai", -1.0 },
    };
    run(cases);
}

// Words are joined again with single blanks and none at the ends, so the output can differ from
// the input although no word was replaced.
TEST(CustomWords, RejoinsWhiteSpaceEvenWithoutReplacement)
{
    EXPECT_EQ(apply_custom_words("  Hello,   world\n\tagain  ", { "Kubernetes" }, 0.18), "Hello, world again");
    EXPECT_EQ(apply_custom_words("", { "Kubernetes" }, 0.18), "");
}

TEST(CustomWords, WindowKeysOverFiftyCharactersAreSkippedButShorterWindowsTried)
{
    // Without blanks the keys at the first word are 10, 40 and 70 characters long for one, two and
    // three words. Only 70 passes the limit, and the one-word key is the near match.
    std::string const long_word(30, 'a');
    std::string const transcript = "kubernetis " + long_word + " " + long_word;
    // At the first word the three-word window exceeds 50 characters; the smaller ones are still tried.
    EXPECT_EQ(apply_custom_words(transcript, { "Kubernetes" }, 0.18), "Kubernetes " + long_word + " " + long_word);
}

// The candidates made from a list are kept while the list stays the same: an edited list in the
// same place, and lists used by several threads at once, each give their own corrections.
TEST(CustomWords, KeptCandidatesFollowTheListAsItIsNow)
{
    Words words = { "Kubernetes" };
    EXPECT_EQ(apply_custom_words("kubernetis und grafanna", words, kDefaultWordCorrectionThreshold),
        "Kubernetes und grafanna");
    // The list keeps its address and its length here and only its content changes, so reuse of
    // kept candidates has to depend on the words themselves.
    words[0] = "Grafana";
    EXPECT_EQ(apply_custom_words("kubernetis und grafanna", words, kDefaultWordCorrectionThreshold),
        "kubernetis und Grafana");
    words.push_back("Kubernetes");
    EXPECT_EQ(apply_custom_words("kubernetis und grafanna", words, kDefaultWordCorrectionThreshold),
        "Kubernetes und Grafana");

    // More lists than are kept, taken in turns by four threads.
    std::vector<Words> lists;
    // Filled on this thread before the others start, so it serves as the reference; lists and
    // expected are only read from then on.
    std::vector<std::string> expected;
    for (int i = 0; i < 9; ++i) {
        lists.push_back({ "Kubernetes", "Wort" + std::to_string(i) });
        // 'wort3x' is one letter of six from 'Wort3', about 0.17 and below 0.3. Candidates of
        // another list could not produce 'Wort3', so a mix-up between lists shows in the output.
        expected.push_back(apply_custom_words("kubernetis wort" + std::to_string(i) + "x", lists.back(), 0.3));
        EXPECT_EQ(expected.back(), "Kubernetes Wort" + std::to_string(i));
    }
    std::atomic<int> wrong { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the thread runs. The other
        // locals are shared by reference and live until after the joins below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 300; ++round) {
                // 7 and 9 have no common factor, so nine rounds take a thread through all nine
                // lists. Thread 0 goes 0, 7, 5, 3 and so on, and each further thread starts one
                // list later.
                auto const i = std::size_t(round * 7 + t) % lists.size();
                if (apply_custom_words("kubernetis wort" + std::to_string(i) + "x", lists[i], 0.3) != expected[i])
                    ++wrong;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(CustomWordKeys, BuildsCandidatesInListOrder)
{
    // The number is the position in the list, and a word without a usable key still uses one up:
    // 'Müller' at 2 gives no key and '&' keeps 3. An ampersand gives two keys, one with it dropped
    // and one with it read as 'and'; for '&' alone the first would be empty, so one remains.
    auto keys = custom_word_keys({ "AT&T", "Node.js", "Müller", "&", "R&D" });
    std::vector<CustomWordKey> const expected = {
        { "att", 0 }, { "atandt", 0 }, { "nodejs", 1 }, { "and", 3 }, { "rd", 4 }, { "randd", 4 },
    };
    EXPECT_EQ(keys, expected);
}

TEST(WordParts, NormaliseAndSplitPunctuation)
{
    EXPECT_EQ(normalize_for_match("Open-AI!"), "openai");
    EXPECT_EQ(normalize_for_match("Straße"), "straße");
    EXPECT_EQ(normalize_for_match("İ"), "i\u0307"); // full lower-case mapping, two characters
    EXPECT_FALSE(is_usable_key("straße"));
    EXPECT_FALSE(is_usable_key(""));
    EXPECT_TRUE(is_usable_key("r2d2"));

    // Hides the outer Case inside this test, so run does not fit and the loop is written out
    // below.
    struct Case {
        std::string_view word;
        WordPunctuation expected;
    };
    // A word of punctuation only comes back both as prefix and as suffix, so putting the two
    // together would write '...' twice.
    Case const cases[] = {
        { "(Hello),", { "(", ")," } },
        { "plain", { "", "" } },
        { "„Köln“", { "„", "“" } },
        { "...", { "...", "..." } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(split_word_punctuation(c.word), c.expected) << c.word;
}

}
}
