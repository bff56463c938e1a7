#pragma once

// The shell's key-value store: one JSON object per file, one store object per file for the
// whole process. Reads and sets work on memory under the store's lock; the file is written
// `save_delay` after the last set, and once more when the store goes away (the write at exit).
// The file is replaced atomically (temporary file in the same folder, fsync, rename), so a
// crash leaves the old or the new content, never a torn one.

#include "utils/json.hpp"
#include "utils/result.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace korvid::shell {

inline constexpr char kStoreLogTarget[] = "korvid_app_lib::shell::store";

class KeyValueStore {
public:
    // The open store of `path`, or a new one that reads the file. A missing file gives an
    // empty store; a file that is not a JSON object is moved aside (renamed with the suffix
    // ".corrupt-<time>") and the store starts empty, so nothing is silently deleted.
    static std::shared_ptr<KeyValueStore> open(std::filesystem::path const& path, std::chrono::milliseconds save_delay);

    ~KeyValueStore();
    KeyValueStore(KeyValueStore const&) = delete;
    KeyValueStore& operator=(KeyValueStore const&) = delete;

    std::filesystem::path const& path() const { return m_path; }

    std::optional<Json> get(std::string_view key) const;
    // Replaces the key's value whole and (re)starts the delayed save.
    void set(std::string_view key, Json value);

    // Writes the file now when a change is pending. Write failures are returned here and
    // logged by the delayed save; the change stays pending, so the next save tries again.
    Result<void> flush();

    // How many times the file was written; for diagnostics.
    std::uint64_t save_count() const;

    // Where a file that could not be read was moved, if it was.
    std::optional<std::filesystem::path> const& set_aside_path() const { return m_set_aside; }

private:
    KeyValueStore(std::filesystem::path path, std::chrono::milliseconds save_delay);
    void load();
    Result<void> write_locked();
    void saver_loop();

    std::filesystem::path m_path;
    std::chrono::milliseconds m_save_delay;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    Json m_content;
    bool m_dirty { false };
    bool m_stopping { false };
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
    std::uint64_t m_save_count { 0 };
    std::optional<std::filesystem::path> m_set_aside;
    std::thread m_saver;
};

// Replaces `path` with `content` atomically: a temporary file in the same folder, fsync,
// rename, fsync of the folder. Creates the folder when it is missing.
Result<void> write_file_atomically(std::filesystem::path const& path, std::string_view content);

}
