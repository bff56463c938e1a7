#include "managers/transcription_jobs/transcription_jobs.hpp"

#include "audio_toolkit/audio/decode.hpp"
#include "audio_toolkit/audio/wav_writer.hpp"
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
    auto const name = path.filename().string();
    return utils::utf8_lossy(name.empty() ? path.string() : name);
}

// The finished WAV takes the place of the import's own empty reservation and nothing else: a
// non-empty file at the final name is never replaced.
Result<void> move_into_place(std::filesystem::path const& partial, std::filesystem::path const& final_path)
{
    struct stat info {};
    if (::lstat(final_path.c_str(), &info) == 0 && (!S_ISREG(info.st_mode) || info.st_size != 0))
        return Error::format("Failed to rename {} to {}: the file exists", partial.string(), final_path.string());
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
    if (!std::filesystem::remove(path, error) && error && error != std::errc::no_such_file_or_directory)
        log::error(kLogTarget, "Failed to remove {}: {}", path.string(), error.message());
}

Result<history::HistoryEntry> queue_file_transcription(TranscriptionJobs& jobs, std::filesystem::path const& path)
{
    auto const& services = jobs.services();
    auto const& history = *services.history;

    Result<std::vector<float>> decoded = Error("Failed to read the file: unknown panic");
    try {
        decoded = audio_toolkit::audio::decode_audio_file(path);
    } catch (std::exception const& error) {
        decoded = Error::format("Failed to read the file: {}", error.what());
    } catch (...) {
    }
    auto samples = TRY(std::move(decoded));
    if (samples.empty())
        return Error("The file has no audio");

    auto const name = TRY(history.claim_recording_file_name(history::kImportedFilePrefix,
        std::int64_t(services.clock->unix_ms())));
    auto const final_path = history.recording_path(name);
    auto partial = final_path;
    partial.replace_extension("wav.partial");

    auto abandon = [&](Error error) -> Result<history::HistoryEntry> {
        remove_file_logged(partial);
        remove_reservation(final_path);
        return error;
    };
    if (auto written = audio_toolkit::audio::save_wav_file(partial, samples); !written)
        return abandon(written.error());
    samples = {};
    if (auto moved = move_into_place(partial, final_path); !moved)
        return abandon(moved.error());

    history::HistoryEntry entry;
    entry.file_name = name;
    entry.timestamp = services.clock->unix_seconds();
    entry.source_name = source_name_of(path);
    auto saved = history.save_entry(std::move(entry));
    if (!saved) {
        remove_file_logged(final_path);
        return saved.error();
    }

    log::info(kLogTarget, "Queued file transcription for history entry {}", saved.value().id);
    jobs.enqueue(saved.value().id, false);
    return saved;
}

}
