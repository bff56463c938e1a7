/*
 * Turns an audio or video file into a queued history entry, and completes or undoes the files of
 * such an import. queue_file_transcription probes the source, claims a recording name, saves the
 * entry and hands the paths to the job queue. complete_import moves the finished WAV onto the
 * claimed name, while abandon_import takes away the partial file, the entry and the claim. The
 * claim is an empty regular file, so a size of zero is what tells it from a recording.
 */
#include "managers/transcription_jobs/transcription_jobs.hpp"

#include "audio_toolkit/audio/decode.hpp"
#include "managers/history/history_events.hpp"
#include "platform/system/system.hpp"
#include "utils/logging.hpp"
#include "utils/utf8.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>

namespace korvid::managers::transcription_jobs {

namespace {

std::string source_name_of(std::filesystem::path const& path)
{
    // A path that ends in a separator has no file name, so "/music/" is kept whole while
    // "/music/a.mp3" gives "a.mp3".
    auto const name = path.filename().string();
    return utils::utf8_lossy(name.empty() ? path.string() : name);
}

// The finished WAV takes the place of the import's own empty reservation and nothing else: a
// non-empty file at the final name is never replaced.
Result<void> move_into_place(std::filesystem::path const& partial, std::filesystem::path const& final_path)
{
    struct stat info {};
    // lstat does not follow links, so a symbolic link at the final name is refused even if it
    // points to an empty file. When lstat fails, as for a missing name, the rename goes ahead.
    if (::lstat(final_path.c_str(), &info) == 0 && (!S_ISREG(info.st_mode) || info.st_size != 0))
        return Error::format("Failed to rename {} to {}: the file exists", partial.string(), final_path.string());
    // rename replaces the empty reservation in one step, so it needs no removal first.
    if (std::rename(partial.c_str(), final_path.c_str()) != 0)
        return Error::format("Failed to rename {} to {}: {}", partial.string(), final_path.string(),
            platform::system::error_text(errno));
    return {};
}

// The empty file that reserved the name, while nothing else has taken its place.
void remove_reservation(std::filesystem::path const& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0)
        remove_file_logged(path);
}

}

void remove_file_logged(std::filesystem::path const& path)
{
    std::error_code error;
    // remove also returns false for a file that was not there, so the error code decides whether
    // there is something to log.
    if (!std::filesystem::remove(path, error) && error && error != std::errc::no_such_file_or_directory)
        log::error(kLogTarget, "Failed to remove {}: {}", path.string(), error.message());
}

Result<void> complete_import(ImportFiles const& files)
{
    return move_into_place(files.partial, files.recording);
}

void TranscriptionJobs::abandon_import(std::int64_t entry_id, ImportFiles const& files)
{
    remove_file_logged(files.partial);
    auto const& history = *m_services.history;
    // The row first, then the reserved name: nothing refers to the file afterwards.
    if (auto deleted = history.delete_entries({ history::RowToDelete { entry_id, files.file_name } }); !deleted) {
        log::error(kLogTarget, "Failed to remove history entry {} of an unfinished import: {}", entry_id,
            deleted.error().message());
        // The row still names the file, so the reservation stays and no deletion is announced.
        return;
    }
    remove_reservation(files.recording);
    if (m_services.events)
        history::announce_history_update(*m_services.events, { history::HistoryUpdatePayload::Deleted { entry_id } });
}

Result<history::HistoryEntry> queue_file_transcription(TranscriptionJobs& jobs, std::filesystem::path const& path)
{
    auto const& services = jobs.services();
    auto const& history = *services.history;

    // The file is refused here as it would be by its decoding: the first packets are decoded, so
    // that a file without audio gets no entry either.
    Result<void> probed = Error("Failed to read the file: unknown panic");
    // The result starts out as an error because the catch-all handler below leaves it untouched.
    try {
        probed = [&]() -> Result<void> {
            auto decoder = TRY(audio_toolkit::audio::AudioFileDecoder::open(path));
            std::vector<float> first;
            TRY(decoder.read_into(1, first));
            if (first.empty())
                return Error("The file has no audio");
            return {};
        }();
    } catch (std::exception const& error) {
        probed = Error::format("Failed to read the file: {}", error.what());
    } catch (...) {
    }
    // Nothing is claimed or saved before this point, so a refused file needs no cleanup.
    TRY(std::move(probed));

    auto const name = TRY(history.claim_recording_file_name(history::kImportedFilePrefix,
        std::int64_t(services.clock->unix_ms())));
    auto const final_path = history.recording_path(name);
    auto partial = final_path;
    // Only the last extension is replaced: "a.wav" becomes "a.wav.partial", in the same folder as
    // the final name.
    partial.replace_extension("wav.partial");

    history::HistoryEntry entry;
    entry.file_name = name;
    entry.timestamp = services.clock->unix_seconds();
    entry.source_name = source_name_of(path);
    auto saved = history.save_entry(std::move(entry));
    if (!saved) {
        // Without an entry nothing would refer to the claimed name, so it is given back.
        remove_reservation(final_path);
        return saved.error();
    }

    log::info(kLogTarget, "Queued file transcription for history entry {}", saved.value().id);
    jobs.enqueue_import(saved.value().id, ImportFiles { path, partial, final_path, name });
    return saved;
}

}
