// The rule chain one German dictation passes through: custom-word correction, output filter,
// dictionary parsing and replacements, snippets with a dictated date and fill-in fields.

#include "audio_toolkit/text/custom_words.hpp"
#include "audio_toolkit/text/output_filter.hpp"
#include "korvid/dates/date_mentions.hpp"
#include "korvid/text/dictionary.hpp"
#include "korvid/text/replacements.hpp"
#include "korvid/text/snippets.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace {

using namespace korvid;

// Builds an invented German dictation, a dictionary, custom words and snippets, and times the text
// rules over them, first as one chain and then stage by stage. In the chain each step works on the
// text the step before returned. The single-stage benchmarks take unprocessed dictation instead,
// so their times need not add up to the chain's. The generators use no random numbers, which keeps
// runs comparable. Inputs are made before the timed loops, but parsing the dictionary text is
// timed along with applying it.
constexpr std::size_t kDictationWords = 300;
constexpr std::size_t kDictionaryEntries = 200;
constexpr std::size_t kCustomWords = 50;

// Adds whole sentences until the count is reached, so the text can run some words over, and starts
// the list again when it is used up.
std::string german_dictation(std::size_t dictation_words = kDictationWords)
{
    // Varied sentences, so that repeated words do not flatter the figure.
    static char const* const sentences[] = {
        "Ähm, ich wollte dir kurz sagen, dass das Meeting mit dem Team von kubernetis verschoben wird.",
        "Wir treffen uns äh am dritten März im Büro in Köln und besprechen die Änderungen am Straßenplan.",
        "Bitte schick mir die email mit den Unterlagen bis zum 5. April 2026, damit ich alles prüfen kann.",
        "Die Größe der Datei ist zu groß, deshalb müssen wir sie für open ai noch einmal verkleinern.",
        "Außerdem hat Frau Müller gefragt, ob das Angebot für die Firma Jason Software schon fertig ist.",
        "Das das das ist wirklich wichtig, weil der Kunde sonst äh nicht weiß, wie es weitergeht.",
        "Termin am 12. Mai für die Übergabe, danach machen wir die Abnahme mit dem ganzen Projektteam.",
        "Ich glaube, wir sollten die Präsentation über die neuen Funktionen noch einmal überarbeiten.",
        "Gestern hat der Server mit postgres sequel zweimal neu gestartet, und keiner wusste genau warum.",
        "Die Auswertung in grafana zeigt, dass die Antwortzeiten seit Montag deutlich schlechter geworden sind.",
        "Könntest du bitte prüfen, ob die Pipeline in jenkins wieder grün ist, bevor wir ausliefern?",
        "Hmm, vielleicht liegt es an der neuen Version von terra form, die wir letzte Woche eingespielt haben.",
        "Für das Dashboard brauchen wir noch eine Freigabe vom Betriebsrat und eine kurze Schulung.",
        "Schreib bitte auch in die Dokumentation, welche Schritte man beim Umzug der Datenbank beachten muss.",
        "Die Kolleginnen aus München kommen am fünfzehnten Juni zu Besuch und bleiben zwei Tage.",
        "Wir sollten vorher die Zugänge in git lab anlegen, damit sie gleich mitarbeiten können.",
        "Ähm, und denk bitte daran, die Rechnung für den Dienstleister noch vor Monatsende freizugeben.",
        "Im Anhang findest du die überarbeitete Übersicht mit allen offenen Punkten und Zuständigkeiten.",
        "Zum Schluss noch eine Frage: Wer übernimmt die Vertretung, während ich im Urlaub bin?",
        "Vielen Dank für deine Hilfe, ohne dich hätten wir das in dieser kurzen Zeit nicht geschafft.",
    };
    std::string text;
    std::size_t words = 0;
    for (std::size_t i = 0; words < dictation_words; ++i) {
        std::string_view sentence = sentences[i % std::size(sentences)];
        if (!text.empty())
            text.push_back(' ');
        text.append(sentence);
        // Spaces plus one gives the words: the first sentence has 15 spaces and counts as 16. This
        // relies on single spaces within a sentence and none at its ends.
        words += static_cast<std::size_t>(std::count(sentence.begin(), sentence.end(), ' ')) + 1;
    }
    // The tail comes on top of the requested count. It puts the "adresse" snippet, with words for
    // its [Name] and [Ort] fields, at the very end of the text at each length.
    return text + " adresse mein name ist Eva Muster ich wohne in Köln";
}

// Replacements with varied spoken forms, a few of which occur in the dictation.
std::string dictionary_text(std::size_t entries = kDictionaryEntries)
{
    static char const* const syllables[] = { "ka", "mo", "ri", "tel", "sun", "ber", "lin", "fa", "go", "hei",
        "du", "pro", "ste", "wal", "zen", "ort", "nix", "ul", "ve", "chem" };
    std::string text = "email -> E-Mail\nopen ai -> OpenAI\nStraßenplan -> Straßen-Plan\nähm ->\n";
    // Starts at 4 because the four fixed lines above count as entries; a smaller `entries` still
    // yields those four.
    for (std::size_t i = 4; i < entries; ++i) {
        // The first two syllables tell the entries below 400 apart. Entry 4 gives "sun", "sun",
        // "go", so its line reads "sunsungo -> Eunsungo".
        std::string spoken = std::string(syllables[i % 20]) + syllables[(i / 20 + i) % 20] + syllables[(i * 7) % 20];
        // From 400 on the three syllables repeat: entry 404 would be "sunsungo" again, and the
        // fourth syllable makes it "sunsungomo".
        if (i >= 400)
            spoken += syllables[(i / 400) % 20];
        // Every third entry is spoken as two words, so that the rules also hold phrases: entry 6
        // becomes "linlinri vewort".
        if (i % 3 == 0)
            spoken += std::string(" ") + syllables[(i * 3) % 20] + "wort";
        // Only the first byte is replaced, which is a whole letter because the syllables are plain
        // ASCII.
        text += fmt::format("{} -> {}{}\n", spoken, static_cast<char>('A' + i % 26), spoken.substr(1));
    }
    return text;
}

// Some of these stand in the dictation in another form, such as "kubernetis", "terra form" and
// "git lab"; many others do not occur and only add candidates to compare with.
std::vector<std::string> custom_words()
{
    std::vector<std::string> words = { "Kubernetes", "PostgreSQL", "Grafana", "Terraform", "Jenkins", "GitHub",
        "GitLab", "OpenAI", "Anthropic", "TypeScript", "JavaScript", "Webpack", "Docker", "Ansible", "Prometheus",
        "Elasticsearch", "Kibana", "Redis", "MongoDB", "MySQL", "SQLite", "Nginx", "Apache", "Tomcat", "Django",
        "Flask", "FastAPI", "NumPy", "Pandas", "PyTorch", "TensorFlow", "Keras", "Jupyter", "Vercel", "Netlify",
        "Heroku", "Azure", "AWS", "GCP", "Slack", "Jira", "Confluence", "Bitbucket", "Figma", "Notion", "Trello",
        "Asana", "JSON", "Korvid", "R&D" };
    return words;
}

// Of these triggers the dictation has "Termin" in one sentence and "adresse" in its tail; the rest
// are there to be searched for in vain.
std::vector<text::Snippet> snippets()
{
    std::vector<text::Snippet> list = {
        { "termin", "Termin: {datum}" },
        { "signatur", "Viele Grüße\nEva Muster" },
        { "adresse", "Mein Name ist [Name], ich wohne in [Ort]." },
    };
    // Only the name goes through fmt. The second string is a plain literal, so its braces reach
    // the snippet code as placeholders.
    for (int i = 0; i < 7; ++i)
        list.push_back({ fmt::format("baustein {}", i), "Text {wochentag}, {uhrzeit}" });
    return list;
}

// Arguments: dictation words, dictionary entries.
void BM_GermanDictationChain(benchmark::State& state)
{
    auto const dictation = german_dictation(std::size_t(state.range(0)));
    auto const dictionary = dictionary_text(std::size_t(state.range(1)));
    auto const words = custom_words();
    auto const snippet_list = snippets();
    // A fixed clock keeps date and time placeholders from changing the output with the hour of the
    // run.
    dates::FixedClock const clock(dates::make_local_time(2026, 3, 5, 9, 5));
    std::vector<std::string> const languages = { "de", "en" };

    for (auto _ : state) {
        auto corrected = audio_toolkit::text::apply_custom_words(dictation, words, audio_toolkit::text::kDefaultWordCorrectionThreshold);
        auto filtered = audio_toolkit::text::filter_transcript_output(corrected, true, std::nullopt, "de");
        // Parsed anew in each iteration, so the cost of reading the dictionary is in the figure,
        // and `rules` may be moved from below.
        auto rules = text::parse_dictionary(dictionary);
        if (text::speaks_german_and_english(languages))
            rules = text::add_builtin_replacements(std::move(rules));
        auto replaced = text::apply_replacements(filtered, rules.replacements);
        auto protected_text = text::protect_snippets(replaced, snippet_list, clock);
        // The expansions belong to the protected text of the same call, so both must come from one
        // result.
        auto restored = text::restore_snippets(protected_text.text, protected_text.expansions);
        benchmark::DoNotOptimize(restored);
    }
}
// The first three cases lengthen the dictation tenfold at a fixed dictionary. The last two repeat
// the longer dictations with ten times the entries, so each pair shows what the dictionary size
// costs.
BENCHMARK(BM_GermanDictationChain)
    ->Args({ 300, 200 })
    ->Args({ 3000, 200 })
    ->Args({ 30000, 200 })
    ->Args({ 3000, 2000 })
    ->Args({ 30000, 2000 })
    ->Unit(benchmark::kMicrosecond);

}

namespace {

// The stages on their own, to see where the chain spends its time.
// Argument: dictation words.
void BM_CustomWords(benchmark::State& state)
{
    auto const dictation = german_dictation(std::size_t(state.range(0)));
    auto const words = custom_words();
    // The threshold is a literal here: a change to kDefaultWordCorrectionThreshold alters the
    // chain's first step but not this figure.
    for (auto _ : state)
        benchmark::DoNotOptimize(audio_toolkit::text::apply_custom_words(dictation, words, 0.18));
}
// Each length is ten times the one before, so a stage with linear cost should take about ten times
// as long.
BENCHMARK(BM_CustomWords)->Arg(300)->Arg(3000)->Arg(30000)->Unit(benchmark::kMicrosecond);

// Argument: dictation words.
void BM_OutputFilter(benchmark::State& state)
{
    auto const dictation = german_dictation(std::size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(audio_toolkit::text::filter_transcript_output(dictation, true, std::nullopt, "de"));
}
BENCHMARK(BM_OutputFilter)->Arg(300)->Arg(3000)->Arg(30000)->Unit(benchmark::kMicrosecond);

// Arguments: dictation words, dictionary entries.
void BM_Dictionary(benchmark::State& state)
{
    auto const dictation = german_dictation(std::size_t(state.range(0)));
    auto const dictionary = dictionary_text(std::size_t(state.range(1)));
    for (auto _ : state) {
        // The built-in replacements are added without the chain's language check, so they are in
        // the figure whatever that check returns.
        auto rules = text::add_builtin_replacements(text::parse_dictionary(dictionary));
        benchmark::DoNotOptimize(text::apply_replacements(dictation, rules.replacements));
    }
}
// A transcript whose words are mostly dictionary entries (case corrections of coined words), so
// that every entry matches somewhere. Arguments: dictation words, dictionary entries.
void BM_DictionaryEveryEntryMatches(benchmark::State& state)
{
    static char const* const syllables[] = { "ka", "mo", "ri", "tel", "sun", "ber", "lin", "fa", "go", "hei",
        "du", "pro", "ste", "wal", "zen", "ort", "nix", "ul", "ve", "chem" };
    auto const words = std::size_t(state.range(0));
    auto const entries = std::size_t(state.range(1));
    // Reads i as three base-20 digits, lowest first, so the combinations differ up to 8000
    // entries. For example 1234 has the digits 14, 1 and 3 and gives "zenmotel".
    auto coined = [&](std::size_t i) {
        return std::string(syllables[i % 20]) + syllables[(i / 20) % 20] + syllables[(i / 400) % 20];
    };
    std::string dictation;
    // Every third word is "und" and every twelfth ends a sentence. The prime step 7919 scatters
    // the entries: with 200 of them, word 1 takes entry 119, "chemberka". For each entry to occur,
    // `entries` must not be a multiple of 3 or 7919, and the text needs at least twice as many
    // words as there are entries.
    for (std::size_t w = 0; w < words; ++w)
        dictation += (w % 3 == 0 ? std::string("und") : coined((w * 7919) % entries)) + (w % 12 == 11 ? ". " : " ");
    std::vector<text::Replacement> replacements;
    for (std::size_t i = 0; i < entries; ++i) {
        auto spoken = coined(i);
        auto written = spoken;
        // Works because each syllable starts with a lower-case ASCII letter: "zenmotel" is written
        // "Zenmotel".
        written[0] = char(written[0] - 'a' + 'A');
        replacements.push_back({ spoken, written });
    }
    // This list is built directly, not by parse_dictionary, and is sorted before the timing
    // starts, so only the replacing is measured.
    text::sort_replacements(replacements);
    for (auto _ : state)
        benchmark::DoNotOptimize(text::apply_replacements(dictation, replacements));
}
// 5000 words are enough for each of the 2000 entries to occur at least once.
BENCHMARK(BM_DictionaryEveryEntryMatches)
    ->Args({ 5000, 200 })
    ->Args({ 5000, 2000 })
    ->Args({ 30000, 2000 })
    ->Unit(benchmark::kMillisecond);

// The last two sizes also appear in BM_DictionaryEveryEntryMatches, for setting few matches
// against many; this figure includes parsing and is in microseconds, not milliseconds.
BENCHMARK(BM_Dictionary)
    ->Args({ 300, 200 })
    ->Args({ 3000, 2000 })
    ->Args({ 5000, 2000 })
    ->Args({ 30000, 2000 })
    ->Unit(benchmark::kMicrosecond);

// Argument: dictation words.
void BM_Snippets(benchmark::State& state)
{
    auto const dictation = german_dictation(std::size_t(state.range(0)));
    auto const snippet_list = snippets();
    dates::FixedClock const clock(dates::make_local_time(2026, 3, 5, 9, 5));
    // Times the search and expansion only; putting the expansions back with restore_snippets is
    // measured in the chain alone.
    for (auto _ : state)
        benchmark::DoNotOptimize(text::protect_snippets(dictation, snippet_list, clock));
}
BENCHMARK(BM_Snippets)->Arg(300)->Arg(3000)->Arg(30000)->Unit(benchmark::kMicrosecond);

}
