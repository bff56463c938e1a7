/*
 * Turns stored dictations into training samples: an accepted entry becomes a copy of its recording
 * in the audio folder plus one JSON line at the end of the sample file. Saving a dictation and
 * importing the history both go through write_sample, which filters, copies and appends. It
 * depends on a set of known audio names read from the sample file beforehand, and both callers
 * hold one process-wide mutex from that read to the last append, so that a recording isn't added
 * twice.
 */
#include "korvid/training/training.hpp"

#include "audio_toolkit/text/unicode.hpp"
#include "platform/system/system.hpp"
#include "settings/settings_store.hpp"
#include "utils/clock.hpp"
#include "utils/file.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"
#include "utils/record_fields.hpp"
#include "utils/utf8.hpp"

#include <cmath>
#include <fstream>
#include <mutex>

namespace korvid::training {

namespace fs = std::filesystem;
namespace at = audio_toolkit::text;

namespace {

// The length of a recording is worked out from its file size, not read from its header, so it
// holds just for files with this header size and data rate.
constexpr std::uintmax_t kWavHeaderBytes = 44;
constexpr double kBytesPerSecond = 32000.0;

// Serialises the reading of the known names with the writes that follow.
std::mutex& training_file_lock()
{
    static std::mutex lock;
    return lock;
}

// The scale sets the decimals kept: 3.14159 with scale 100 becomes 314.159, then 314, then 3.14.
double round_to(double value, double scale) { return std::round(value * scale) / scale; }

// Reads the readable samples line by line until the end, a read error or invalid UTF-8.
template<typename Visit>
void for_each_sample(std::ifstream& file, Visit&& visit)
{
    std::string line;
    while (std::getline(file, line)) {
        if (!utils::is_valid_utf8(line))
            return;
        // The callers open the file in binary mode, so the carriage return of a CRLF line end is
        // still there and has to go before parsing.
        if (line.ends_with('\r'))
            line.pop_back();
        // A line that can't be read as a sample is passed over and the reading goes on.
        if (auto sample = read_sample_line(line))
            visit(*sample);
    }
}

std::string trimmed(std::string_view text) { return std::string(at::trim_white_space(text)); }

}

Json to_json(TrainingInfo const& info)
{
    Json out = Json::object();
    out["dir"] = info.dir;
    out["samples"] = info.samples;
    out["minutes"] = info.minutes;
    out["reviewed"] = info.reviewed;
    return out;
}

Result<fs::path> training_dir(TrainingApp const& app)
{
    if (!app.data_folder)
        return Error(NO_DATA_FOLDER);
    return *app.data_folder / TRAINING_FOLDER;
}

std::string sample_line(Sample const& sample)
{
    return json::dump(KORVID_WRITE_RECORD(KORVID_TRAINING_SAMPLE_FIELDS, sample, fields::Form::Stored));
}

std::optional<Sample> read_sample_line(std::string_view line)
{
    auto parsed = json::parse(line);
    if (parsed.is_error())
        return std::nullopt;
    auto sample = KORVID_READ_RECORD_AS(Sample, "Sample", json::RecordForms { .array = false }, KORVID_TRAINING_SAMPLE_FIELDS,
        *parsed, Sample {});
    if (sample.is_error())
        return std::nullopt;
    return std::move(sample).value();
}

std::set<std::string> sample_audio_names(fs::path const& sample_file)
{
    std::set<std::string> names;
    std::ifstream file(sample_file, std::ios::binary);
    // A sample file that doesn't exist yet gives an empty set, so the first sample needs no
    // special case.
    if (!file)
        return names;
    for_each_sample(file, [&](Sample const& sample) { names.insert(sample.audio); });
    return names;
}

// False means that the entry isn't suited or is already known; an error means that copying or
// appending failed. The caller must hold the training file lock and pass the names read from this
// same sample file.
Result<bool> write_sample(fs::path const& training_folder, fs::path const& recording, HistoryEntry const& entry,
    std::set<std::string>& known_audio_names)
{
    // The search is case-sensitive and matches anywhere in the prompt; an entry without a prompt
    // passes.
    if (entry.post_process_prompt && entry.post_process_prompt->find("Befehl") != std::string::npos)
        return false;
    if (entry.source_name)
        return false;
    auto const asr_text = trimmed(entry.transcription_text);
    if (asr_text.empty())
        return false;
    std::error_code error;
    // With the error code a missing recording gives false instead of throwing, so history entries
    // whose file is gone are skipped.
    if (!fs::is_regular_file(recording, error))
        return false;
    auto const size = fs::file_size(recording, error);
    if (error)
        return false;
    // The size is unsigned, so a file shorter than the header would wrap to a huge length without
    // this guard. A file of 25644 bytes leaves 25600, which is exactly 0.8 seconds and still
    // passes the limit below.
    double const seconds = static_cast<double>(size > kWavHeaderBytes ? size - kWavHeaderBytes : 0) / kBytesPerSecond;
    if (seconds < MIN_SECONDS)
        return false;
    // The file name comes from the history; a name that would leave the audio folder is no sample.
    auto const name = fs::path(entry.file_name);
    if (name.has_parent_path() || name.filename() != name || name == "." || name == "..")
        return false;
    // This string is both what the sample line stores and what the known names hold, so the
    // duplicate check needs exactly this form.
    auto const audio_name = std::string(AUDIO_FOLDER) + "/" + entry.file_name;
    if (known_audio_names.contains(audio_name))
        return false;

    auto const audio_folder = training_folder / AUDIO_FOLDER;
    fs::create_directories(audio_folder, error);
    if (error)
        return Error(error.message());
    // The copy comes before the line, so a failed copy leaves no line that points to a missing
    // file. Overwriting replaces a copy left behind by an earlier try whose line was never
    // written.
    fs::copy_file(recording, audio_folder / entry.file_name, fs::copy_options::overwrite_existing, error);
    if (error)
        return Error(error.message());

    Sample sample;
    sample.audio = audio_name;
    sample.seconds = round_to(seconds, 100.0);
    sample.asr_text = asr_text;
    // Without post-processing the recognised text is also the final one. The reviewed text stays
    // empty here.
    sample.final_text = entry.post_processed_text ? trimmed(*entry.post_processed_text) : asr_text;
    sample.language = entry.language;
    sample.timestamp = entry.timestamp;
    // This must come before the append below, which would otherwise create a missing file itself
    // with the default permissions.
    utils::create_private_file(training_folder / SAMPLE_FILE);
    std::ofstream out(training_folder / SAMPLE_FILE, std::ios::binary | std::ios::app);
    if (!out)
        return Error::format("{}: {}", SAMPLE_FILE, platform::system::error_text(errno));
    out << sample_line(sample) << '\n';
    // Buffered text may reach the disk only now; without the flush a full disk would go unnoticed
    // by the check that follows.
    out.flush();
    if (!out)
        return Error::format("{}: {}", SAMPLE_FILE, platform::system::error_text(errno));
    // The name becomes known only once its line is written, so a failed entry can be tried again,
    // while a repeat within the same import is skipped.
    known_audio_names.insert(audio_name);
    return true;
}

// Gives no result, because a failed sample must not fail the dictation: a write error ends as a
// warning, and without a data folder nothing happens.
void save_sample(TrainingApp const& app, fs::path const& recordings_dir, HistoryEntry const& entry)
{
    auto folder = training_dir(app);
    if (folder.is_error())
        return;
    std::lock_guard lock(training_file_lock());
    auto names = sample_audio_names(*folder / SAMPLE_FILE);
    auto written = write_sample(*folder, recordings_dir / entry.file_name, entry, names);
    if (written.is_error())
        log::warn(LOG_TARGET, "Korvid: Trainingsbeispiel nicht gespeichert: {}", written.error().message());
}

HistoryEntry history_entry(DictationToSave const& dictation)
{
    HistoryEntry entry;
    entry.file_name = dictation.file_name;
    // The store keeps the time it is given: a dictation is stamped now, when its WAV is in place.
    entry.timestamp = utils::system_clock()->unix_seconds();
    entry.transcription_text = dictation.transcription_text;
    entry.post_processed_text = dictation.post_processed_text;
    entry.post_process_prompt = dictation.post_process_prompt;
    entry.post_process_requested = dictation.post_process_requested;
    entry.language = dictation.language;
    entry.language_source = dictation.language_source;
    return entry;
}

Result<HistoryEntry> save_dictation(HistoryManager const& history, settings::SettingsStore& store,
    TrainingApp const& app, DictationToSave const& dictation)
{
    // An entry that can't be stored ends the step here and is never sampled.
    auto stored = TRY(history.save_entry(history_entry(dictation)));
    if (settings::get_settings(store).korvid.collect_training_data)
        save_sample(app, history.recordings_dir(), stored);
    // The clean-up runs after the sampling, so the recording has been copied before retention
    // applies. Its error is passed on although the entry is already stored.
    TRY(history.cleanup_old_entries());
    return stored;
}

Result<TrainingInfo> korvid_training_info(TrainingApp const& app)
{
    auto const folder = TRY(training_dir(app));
    TrainingInfo info;
    info.dir = folder.string();
    std::ifstream file(folder / SAMPLE_FILE, std::ios::binary);
    // Before the first sample the folder is still reported, with all counts at zero.
    if (!file)
        return info;
    double seconds = 0;
    for_each_sample(file, [&](Sample const& sample) {
        ++info.samples;
        seconds += sample.seconds;
        if (!at::trim_white_space(sample.reviewed_text).empty())
            ++info.reviewed;
    });
    // The sum is rounded once at the end: 400 seconds are 6.67 minutes and are shown as 6.7.
    info.minutes = round_to(seconds / 60.0, 10.0);
    return info;
}

Result<void> korvid_open_training_dir(TrainingApp const& app)
{
    auto const folder = TRY(training_dir(app));
    std::error_code error;
    // Creates the folder first, so that it can be opened before any sample exists.
    fs::create_directories(folder, error);
    if (error)
        return Error(error.message());
    // Calling an empty std::function would throw, so a shell without an opener gets an error text.
    if (!app.open_folder)
        return Error("Kein Dateimanager verfügbar");
    return app.open_folder(folder);
}

Result<std::uint32_t> korvid_training_import_history(TrainingApp const& app, HistoryManager const& history)
{
    auto const folder = TRY(training_dir(app));
    auto page = TRY(history.get_entries_page(std::nullopt, std::nullopt));
    // Held for the whole import; a dictation saved meanwhile waits in save_sample and then reads
    // the names the import has added.
    std::lock_guard lock(training_file_lock());
    auto names = sample_audio_names(folder / SAMPLE_FILE);
    std::uint32_t count = 0;
    // Goes from the last entry of the page to the first, so the lines are appended in the reverse
    // of the page's order. An entry that fails is logged and the rest still run; skipped ones
    // aren't counted.
    for (auto entry = page.entries.rbegin(); entry != page.entries.rend(); ++entry) {
        auto written = write_sample(folder, history.recordings_dir() / entry->file_name, *entry, names);
        if (written.is_error())
            log::warn(LOG_TARGET, "Korvid: {} nicht übernommen: {}", entry->file_name, written.error().message());
        else if (*written)
            ++count;
    }
    log::info(LOG_TARGET, "Korvid: {} Diktate in die Trainingsdaten übernommen", count);
    return count;
}

}
