/*
 * Claims a free name from the history, writes the samples as a WAV file and returns the name. The
 * claim already created an empty file under that name, which the write or the rename then
 * replaces.
 */
#include "managers/audio/recording_files.hpp"

#include "audio_toolkit/audio/wav_writer.hpp"

#include <filesystem>

namespace korvid::managers::audio {

namespace fs = std::filesystem;

Result<std::string> save_recording_file(history::HistoryManager const& history, RecordingOrigin origin,
    std::int64_t number, std::span<float const> samples)
{
    bool const imported = origin == RecordingOrigin::Import;
    auto name = TRY(history.claim_recording_file_name(imported ? history::kImportedFilePrefix : history::kDictationFilePrefix, number));
    auto const path = history.recording_path(name);
    auto const target = imported ? fs::path(path.string() + ".partial") : path;
    auto written = audio_toolkit::audio::save_wav_file(target, samples);
    std::error_code error;
    if (written && imported)
        fs::rename(target, path, error);
    if (!written || error) {
        // An import can leave two files, the partial one and the claimed empty one; for a
        // dictation both paths are the same.
        fs::remove(target, error);
        fs::remove(path, error);
        if (!written)
            return written.error();
        return Error(error.message());
    }
    return name;
}

}
