// Training samples on a real data folder with a real history: capture, filters, reading of the
// sample file, the report, the folder and the history import.

#include "korvid/training/training.hpp"
#include "platform/credentials/credential_store.hpp"
#include "settings/settings_store.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sinks.hpp"
#include "support/temp_dir.hpp"
#include "utils/json.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace korvid;
using namespace korvid::training;
namespace fs = std::filesystem;

namespace {

// Line feeds are dropped. A file that cannot be opened gives an empty list, so the size check in a
// test fails before an element is read.
std::vector<std::string> lines_of(fs::path const& path)
{
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

}

// Gives each test a temporary folder with a real history in it and an app whose opener only notes
// the folder it was asked to show. The folder is declared first because the history and the app
// are built from its path; members are destroyed in reverse, so both end before it does.
class Training : public ::testing::Test {
protected:
    Training()
    {
        // With retention set to Never and room for 100 entries, the few recordings of a test stay
        // within the history's limits.
        managers::history::HistorySettings source;
        source.retention_period = [] { return settings::RecordingRetentionPeriod::Never; };
        source.history_limit = [] { return std::uint64_t(100); };
        history.emplace(HistoryManager::create_in(data.path() / "history", source, events).value());
        // Opening a file for writing does not create its folder, and recording() writes straight
        // into this one.
        fs::create_directories(history->recordings_dir());
    }

    // A recording of `bytes` bytes in the history's recordings folder.
    void recording(std::string const& name, std::size_t bytes)
    {
        // The content is plain filler without an audio header. What the tests vary is the size
        // alone, from which the length of a recording follows.
        std::ofstream(history->recordings_dir() / name, std::ios::binary) << std::string(bytes, '\x01');
    }

    // Writes the recording first and then saves the entry. The saved entry is returned rather than
    // the one built here, because it carries the values set by the history, such as the timestamp
    // that a test compares later.
    HistoryEntry stored(std::string const& name, std::size_t bytes, std::string text,
        std::optional<std::string> post = std::nullopt, std::optional<std::string> prompt = std::nullopt)
    {
        recording(name, bytes);
        HistoryEntry entry;
        entry.file_name = name;
        entry.transcription_text = std::move(text);
        entry.post_processed_text = std::move(post);
        entry.post_process_prompt = std::move(prompt);
        entry.language = "de";
        return history->save_entry(entry).value();
    }

    // The sample file lies under the app's folder, apart from the history, so samples can outlive
    // the history entries.
    fs::path sample_file() const { return data.path() / "app" / TRAINING_FOLDER / SAMPLE_FILE; }

    korvid::testing::TempDir data;
    korvid::testing::RecordingEvents events;
    std::optional<HistoryManager> history;
    std::vector<fs::path> opened;
    // Stands in for the system's folder window: it notes the path and reports success.
    TrainingApp app { data.path() / "app", [this](fs::path const& folder) -> Result<void> {
                         opened.push_back(folder);
                         return {};
                     } };
};

TEST_F(Training, WritesOnlyDictationsThatQualify)
{
    auto const folder = training_dir(app).value();
    // The same set goes into every call, in table order. The last row depends on this order, since
    // "edge.wav" counts as known only after the second row has been written.
    std::set<std::string> names;
    struct Case { HistoryEntry entry; bool written; };
    // Nothing but the name of its prompt marks this entry as a command; length and text would
    // qualify.
    auto command = stored("b.wav", 40000, "mach das", std::nullopt, "Korvid · Befehl · Markierung");
    auto file = stored("c.wav", 40000, "datei");
    // A source name marks text from an audio file, which is no dictation and is left out.
    file.source_name = "aufnahme.mp3";
    // A size is 44 bytes of header plus 32000 bytes for each second. (25644 - 44) / 32000 is 0.8 s
    // and is accepted, 22400 / 32000 is 0.7 s and is not.
    std::vector<Case> const cases = {
        { stored("short.wav", 44 + 22400, "kurz"), false },           // 0.7 s
        { stored("edge.wav", 25644, "  genau  ", std::string(" ")), true }, // 0.8 s, empty final text
        { command, false },
        { file, false },
        { stored("blank.wav", 40000, "   "), false },
        { stored("edge.wav", 25644, "wieder"), false }, // the same recording again
    };
    // Built by hand because stored() would also create the recording. A missing recording has to
    // give false, as a filtered entry does, and not an error.
    HistoryEntry missing;
    missing.file_name = "missing.wav";
    missing.transcription_text = "x";
    for (auto const& c : cases) {
        auto result = write_sample(folder, history->recordings_dir() / c.entry.file_name, c.entry, names);
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(*result, c.written) << c.entry.file_name;
    }
    EXPECT_FALSE(write_sample(folder, history->recordings_dir() / "missing.wav", missing, names).value());

    auto const lines = lines_of(sample_file());
    ASSERT_EQ(lines.size(), 1u);
    // Compared as a whole, which pins the order of the keys and the trimming: "  genau  " becomes
    // "genau" and the blank final text an empty one. The timestamp is taken from the saved entry
    // because it differs from run to run.
    EXPECT_EQ(lines[0], R"({"audio":"audio/edge.wav","seconds":0.8,"asr_text":"genau","final_text":"",)"
                        R"("reviewed_text":"","language":"de","timestamp":)"
            + std::to_string(cases[1].entry.timestamp) + "}");
    EXPECT_TRUE(fs::exists(folder / "audio" / "edge.wav"));
    // The sample has its own copy of the recording, as large as the source.
    EXPECT_EQ(fs::file_size(folder / "audio" / "edge.wav"), 25644u);
}

TEST_F(Training, ReadsLinesStrictlyAndReports)
{
    fs::create_directories(sample_file().parent_path());
    {
        // Binary mode keeps the "\r\n" of the first line as written, to show that a carriage
        // return does not spoil a line.
        std::ofstream out(sample_file(), std::ios::binary);
        out << R"({"audio":"audio/a.wav","seconds":20,"asr_text":"a","final_text":"a","reviewed_text":" ok ","language":null,"timestamp":1})" << "\r\n";
        out << "{kaputt\n\n";
        // The reviewed text and the language may be absent, and an unknown key is tolerated.
        out << R"({"audio":"audio/b.wav","seconds":20,"asr_text":"b","final_text":"b","timestamp":2,"extra":1})" << "\n";
        // A key given twice makes the line invalid, so neither d.wav nor e.wav is counted.
        out << R"({"audio":"audio/d.wav","audio":"audio/e.wav","seconds":1,"asr_text":"d","final_text":"d","timestamp":3})" << "\n";
        out << R"({"audio":"audio/c.wav","seconds":21,"asr_text":"c","final_text":"c","reviewed_text":"  ","timestamp":4})" << "\n";
    }
    auto const info = korvid_training_info(app).value();
    // a, b and c count; the broken line, the empty line and the doubled key are passed over. Their
    // 20 + 20 + 21 = 61 seconds are reported as 1.0 minutes and not as 1.0167. Only a is reviewed,
    // since the reviewed text of c is blank.
    EXPECT_EQ(info.samples, 3u);
    EXPECT_DOUBLE_EQ(info.minutes, 1.0);
    EXPECT_EQ(info.reviewed, 1u);
    EXPECT_EQ(to_json(info).dump(),
        R"({"dir":")" + (data.path() / "app" / "training").string() + R"(","samples":3,"minutes":1.0,"reviewed":1})");
    EXPECT_EQ(sample_audio_names(sample_file()), (std::set<std::string> { "audio/a.wav", "audio/b.wav", "audio/c.wav" }));

    // A line that is not UTF-8 ends the reading.
    std::ofstream(sample_file(), std::ios::binary | std::ios::app)
        << "\xff\xfe\n" << R"({"audio":"audio/z.wav","seconds":1,"asr_text":"z","final_text":"z","timestamp":5})" << "\n";
    // The count stays at 3 although a valid line follows. Broken JSON costs only its own line, but
    // bytes that are not UTF-8 cost everything after them.
    EXPECT_EQ(korvid_training_info(app).value().samples, 3u);
}

TEST_F(Training, CommandsWithoutADataFolder)
{
    // An app built without arguments has no data folder. The commands report that as an error
    // before they touch anything.
    TrainingApp none;
    EXPECT_EQ(korvid_training_info(none).error().message(), "Kein App-Datenordner");
    EXPECT_EQ(korvid_open_training_dir(none).error().message(), "Kein App-Datenordner");
    EXPECT_EQ(korvid_training_import_history(none, *history).error().message(), "Kein App-Datenordner");
    // Nothing is asserted here: the call passes by coming back although there is nowhere to write.
    save_sample(none, history->recordings_dir(), stored("a.wav", 40000, "text"));

    auto const empty = korvid_training_info(app).value();
    EXPECT_EQ(empty.samples, 0u);
    // Asking for the report must not create the folder. Opening it does, before the opener is
    // called with the path.
    EXPECT_FALSE(fs::exists(data.path() / "app" / "training"));
    ASSERT_TRUE(korvid_open_training_dir(app).has_value());
    EXPECT_TRUE(fs::is_directory(data.path() / "app" / "training"));
    EXPECT_EQ(opened, (std::vector<fs::path> { data.path() / "app" / "training" }));
}

TEST_F(Training, CaptureOnSaveAndImportSkipTheKnownRecordings)
{
    settings::SettingsStore store(data.path() / "settings", std::make_shared<credentials::MemoryCredentialStore>(),
        settings::SettingsEnvironment {}, std::chrono::hours(1));
    korvid::testing::LogCapture logs;

    recording("off.wav", 40000);
    // The history entry is saved either way; with collecting switched off there is no sample file
    // yet.
    ASSERT_TRUE(save_dictation(*history, store, app,
        { "off.wav", "ohne Sammeln", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt }).has_value());
    EXPECT_FALSE(fs::exists(sample_file()));

    settings::update_settings(store, [](auto& s) { s.korvid.collect_training_data = true; });
    recording("on.wav", 40000);
    auto const saved = save_dictation(*history, store, app,
        { "on.wav", "roh", std::string("Fertig."), std::string("Korvid · E-Mail"), true, "de", std::nullopt });
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    ASSERT_EQ(lines_of(sample_file()).size(), 1u);
    EXPECT_NE(lines_of(sample_file())[0].find(R"("final_text":"Fertig.")"), std::string::npos);

    // Goes straight into the history and past save_dictation, so no sample is captured although
    // collecting is on. This leaves the import something to find.
    stored("later.wav", 40000, "später");
    // Three entries are in the history, but on.wav already has a sample. The second import finds
    // all three known and adds nothing.
    EXPECT_EQ(korvid_training_import_history(app, *history).value(), 2u); // off.wav and later.wav
    EXPECT_EQ(korvid_training_import_history(app, *history).value(), 0u);
    auto const lines = lines_of(sample_file());
    // The captured on.wav is the first line, because the import appends behind what is there.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("audio/off.wav"), std::string::npos); // oldest first
    EXPECT_NE(lines[2].find("audio/later.wav"), std::string::npos);
    EXPECT_EQ(logs.count("Korvid: 2 Diktate in die Trainingsdaten übernommen"), 1);

    // Deleting the history entries leaves the samples.
    auto entries = history->get_entries_page(std::nullopt, std::nullopt).value().entries;
    std::vector<managers::history::RowToDelete> rows;
    for (auto const& entry : entries)
        rows.push_back({ entry.id, entry.file_name });
    ASSERT_TRUE(history->delete_entries(rows).has_value());
    EXPECT_EQ(korvid_training_info(app).value().samples, 3u);
    // The audio belongs to the samples as a copy, so it remains when its entry is deleted from the
    // history.
    EXPECT_TRUE(fs::exists(data.path() / "app" / "training" / "audio" / "on.wav"));
}

TEST_F(Training, FailedWritesAreLoggedAndSkipped)
{
    korvid::testing::LogCapture logs;
    auto const entry = stored("a.wav", 40000, "text");
    // A file where the audio folder should be.
    fs::create_directories(data.path() / "app" / "training");
    std::ofstream(data.path() / "app" / "training" / "audio") << "x";
    // A failed sample must not disturb the dictation itself, so the failure is seen in the log
    // only.
    save_sample(app, history->recordings_dir(), entry);
    EXPECT_EQ(logs.count("Korvid: Trainingsbeispiel nicht gespeichert: "), 1) << logs.all_text();
    // The import as a whole still succeeds. The entry that failed is logged by its file name and
    // not counted, which gives 0.
    EXPECT_EQ(korvid_training_import_history(app, *history).value(), 0u);
    EXPECT_EQ(logs.count("Korvid: a.wav nicht übernommen: "), 1) << logs.all_text();
}
