#pragma once

// The shell's key-value store: one JSON object per file, one store object per file for the
// whole process. Reads and sets work on memory under the store's lock; the file is written
// `save_delay` after the last set, and once more when the store goes away (the write at exit).
// The file is replaced atomically (temporary file in the same folder, fsync, rename), so a
// crash leaves the old or the new content, never a torn one.
//
// A file that is a link the user owns to a regular file the user owns (a dotfile manager's
// link) is read and written through: the target is replaced, next to itself, and the link
// stays. Any other link is refused: it is not read, and every save fails saying why.

#include "utils/json.hpp"
#include "utils/result.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace korvid::shell {

inline constexpr char kStoreLogTarget[] = "korvid_app_lib::shell::store";

class KeyValueStore {
public:
    // The open store of `path`, or a new one that reads the file. A missing file gives an
    // empty store; a file that is not a JSON object, or is larger than `kMaxFileBytes`, is moved
    // aside (renamed with the suffix ".corrupt-<time>") and the store starts empty, so nothing
    // is silently deleted.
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
    // Forgets the changes that did not reach the file: the content is again what the file
    // holds (what was read, or last written).
    void discard_unsaved();

    // How many times the file was written; for diagnostics.
    std::uint64_t save_count() const;

    // Where a file that could not be read was moved, if it was, and why it could not be read.
    std::optional<std::filesystem::path> const& set_aside_path() const { return m_set_aside; }
    std::string const& set_aside_reason() const { return m_set_aside_reason; }
    // Why the file is not used at all (a link that is not followed); empty when it is.
    std::string const& refusal() const { return m_refusal; }

    // Larger files are not read: settings are a few kilobytes, and reading many megabytes as
    // JSON would cost far more memory and time than a start should.
    static constexpr std::uintmax_t kMaxFileBytes = 4 * 1024 * 1024;

private:
    KeyValueStore(std::filesystem::path path, std::chrono::milliseconds save_delay);
    void load();
    Result<void> write_locked();
    void saver_loop();

    std::filesystem::path m_path;
    std::filesystem::path m_target; // the file read and written: m_path, or the target of its link
    std::chrono::milliseconds m_save_delay;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    Json m_content;
    Json m_saved; // what the file holds
    bool m_dirty { false };
    bool m_stopping { false };
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
    std::uint64_t m_save_count { 0 };
    std::optional<std::filesystem::path> m_set_aside;
    std::string m_set_aside_reason;
    std::string m_refusal;
    std::thread m_saver;
};

// The file that `path` names for reading and writing: `path` itself when it is a regular file
// or missing, the resolved target of a link the user owns to a regular file the user owns;
// otherwise an error that says why the link is not followed.
Result<std::filesystem::path> store_file_target(std::filesystem::path const& path);

// Replaces `path` with `content` atomically: a temporary file in the same folder, fsync,
// rename, fsync of the folder. Creates the folder when it is missing.
Result<void> write_file_atomically(std::filesystem::path const& path, std::string_view content);

}
