#pragma once

// Training samples: a copy of each dictation's recording with what the engine recognised and
// what was inserted, collected in the folder "training" of the application data folder for a
// speech model of the person's own. The sample file is only ever appended to.

#include "managers/history/history_manager.hpp"
#include "utils/json_fwd.hpp"
#include "utils/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace korvid::settings {
class SettingsStore;
}

namespace korvid::training {

inline constexpr char LOG_TARGET[] = "korvid_app_lib::korvid::training";
inline constexpr char TRAINING_FOLDER[] = "training";
inline constexpr char AUDIO_FOLDER[] = "audio";
inline constexpr char SAMPLE_FILE[] = "korvid-training.jsonl";
inline constexpr char NO_DATA_FOLDER[] = "Kein App-Datenordner";
inline constexpr double MIN_SECONDS = 0.8;

using managers::history::HistoryEntry;
using managers::history::HistoryManager;

struct Sample {
    std::string audio; // "audio/<file name>"
    double seconds { 0 };
    std::string asr_text;
    std::string final_text;
    std::string reviewed_text;
    std::optional<std::string> language;
    std::int64_t timestamp { 0 };
    bool operator==(Sample const&) const = default;
};

// Its field list (utils/record_fields.hpp): the keys of a line of the samples file in their
// order. Lines written before the reviewed text or the language existed lack those keys.
#define KORVID_TRAINING_SAMPLE_FIELDS(FIELD)                                 \
    FIELD(audio, ::korvid::from_json<std::string>, required)                 \
    FIELD(seconds, ::korvid::from_json<double>, required)                    \
    FIELD(asr_text, ::korvid::from_json<std::string>, required)              \
    FIELD(final_text, ::korvid::from_json<std::string>, required)            \
    FIELD(reviewed_text, ::korvid::from_json<std::string>, optional)         \
    FIELD(language, ::korvid::from_json<std::optional<std::string>>, optional) \
    FIELD(timestamp, ::korvid::from_json<std::int64_t>, required)

struct TrainingInfo {
    std::string dir;
    std::uint32_t samples { 0 };
    double minutes { 0 };
    std::uint32_t reviewed { 0 };
};
Json to_json(TrainingInfo const&);

// What the training commands need of the application.
struct TrainingApp {
    std::optional<std::filesystem::path> data_folder; // none: no application data folder
    // The shell's opener of a folder in the file manager.
    std::function<Result<void>(std::filesystem::path const&)> open_folder;
};

Result<std::filesystem::path> training_dir(TrainingApp const&);

// One compact JSON line (without its line feed), and its reading; none for an unreadable line.
std::string sample_line(Sample const&);
std::optional<Sample> read_sample_line(std::string_view line);

std::set<std::string> sample_audio_names(std::filesystem::path const& sample_file);
// Written (true) or skipped (false).
Result<bool> write_sample(std::filesystem::path const& training_folder, std::filesystem::path const& recording,
    HistoryEntry const& entry, std::set<std::string>& known_audio_names);
void save_sample(TrainingApp const&, std::filesystem::path const& recordings_dir, HistoryEntry const& entry);

// The history save step of one dictation: the entry is stored, sampled when the profile
// collects training data, and the retention clean-up runs.
struct DictationToSave {
    std::string file_name;
    std::string transcription_text;
    std::optional<std::string> post_processed_text;
    std::optional<std::string> post_process_prompt;
    bool post_process_requested { false };
    std::optional<std::string> language;
    std::optional<managers::history::LanguageSource> language_source;
};
// The history entry a dictation is stored as, stamped now.
HistoryEntry history_entry(DictationToSave const&);
Result<HistoryEntry> save_dictation(HistoryManager const&, settings::SettingsStore&, TrainingApp const&,
    DictationToSave const&);

Result<TrainingInfo> korvid_training_info(TrainingApp const&);
Result<void> korvid_open_training_dir(TrainingApp const&);
Result<std::uint32_t> korvid_training_import_history(TrainingApp const&, HistoryManager const&);

}
