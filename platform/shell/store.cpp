/*
 * Keeps JSON settings in memory and writes them back to their file late and whole. Opening goes
 * through a registry of weak pointers, so callers that name the same path share one store while
 * any of them holds it. Construction reads the file and then starts a saver thread. A set changes
 * the content in memory and moves a deadline; the saver, a flush or the destructor then writes
 * through the same routine. Content, deadline and dirty flag change under the store's lock once
 * that thread runs, and the registry has a lock of its own.
 */
#include "shell/store.hpp"

#include "platform/system/system.hpp"
#include "utils/file.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"
#include "utils/thread_name.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

namespace korvid::shell {

namespace {

std::mutex g_registry_lock;
// Never destroyed: a store that outlives static destruction still finds it when it goes away.
std::map<std::filesystem::path, std::weak_ptr<KeyValueStore>>& registry()
{
    static auto* stores = new std::map<std::filesystem::path, std::weak_ptr<KeyValueStore>>();
    return *stores;
}

// Works on the text of the path and follows no links, so the store still sees the link itself and
// can judge it. From /home/u, "a/../s.json" becomes /home/u/s.json.
std::filesystem::path resolved(std::filesystem::path const& path)
{
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    if (error)
        return path.lexically_normal();
    return absolute.lexically_normal();
}

// Reads errno, so it must still hold the failed call's value: callers come here directly or
// restore it after their cleanup.
Error errno_error(std::string_view action, std::filesystem::path const& path)
{
    return Error::format("{} {}: {}", action, path.string(), platform::system::error_text(errno));
}

std::string set_aside_suffix()
{
    std::time_t const now = std::time(nullptr);
    std::tm parts {};
    gmtime_r(&now, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &parts);
    return std::string(".corrupt-") + buffer;
}

}

Result<std::filesystem::path> store_file_target(std::filesystem::path const& path)
{
    struct stat link {};
    // Not there (or not reachable): no link to judge; reading and writing say what is wrong.
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
        return path;
    if (link.st_uid != ::geteuid())
        return Error::format("{} is a link that belongs to another user; it is not followed", path.string());
    std::error_code error;
    auto const pointed = std::filesystem::read_symlink(path, error);
    if (error)
        return Error::format("Could not read the link {}: {}", path.string(), error.message());
    // A relative link counts from the folder that holds it, not from the working folder:
    // /home/u/.config/s.json pointing to ../dot/s.json gives /home/u/.config/../dot/s.json, and
    // canonical() tidies that further down.
    auto const named = pointed.is_absolute() ? pointed : path.parent_path() / pointed;
    struct stat target {};
    if (::stat(named.c_str(), &target) != 0) {
        if (errno != ENOENT)
            return errno_error("Could not examine the target of", path);
        // A link to a file not there yet (a dotfile manager's fresh checkout): the file is made
        // in its folder, when that folder is the user's own.
        std::filesystem::path const folder = std::filesystem::canonical(named.parent_path(), error);
        struct stat folder_info {};
        // stat() found nothing, so an lstat() that succeeds here means the name is itself a
        // dangling link, and the file would be made somewhere not yet examined. That case is
        // refused too.
        if (error || ::lstat(named.c_str(), &folder_info) == 0 || ::stat(folder.c_str(), &folder_info) != 0
            || !S_ISDIR(folder_info.st_mode) || folder_info.st_uid != ::geteuid())
            return Error::format("{} links to {}, which does not exist in a folder of the user's own; it is not followed",
                path.string(), named.string());
        return folder / named.filename();
    }
    auto const resolved = std::filesystem::canonical(named, error);
    if (error)
        return Error::format("Could not resolve the link {}: {}", path.string(), error.message());
    if (!S_ISREG(target.st_mode))
        return Error::format("{} links to {}, which is not a regular file; it is not followed", path.string(),
            resolved.string());
    if (target.st_uid != ::geteuid())
        return Error::format("{} links to {}, which belongs to another user; it is not followed", path.string(),
            resolved.string());
    return resolved;
}

Result<void> write_file_atomically(std::filesystem::path const& path, std::string_view content)
{
    // A bare file name has an empty parent path, which could be neither created nor opened; "."
    // stands in for it.
    auto const folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return Error::format("Could not create {}: {}", folder.string(), error.message());

    // mkstemp() fills in the six X characters in place. The file sits beside its target because
    // rename() cannot cross file systems.
    std::string temp_name = (folder / (path.filename().string() + ".tmp-XXXXXX")).string();
    int const fd = ::mkstemp(temp_name.data());
    if (fd < 0)
        return errno_error("Could not create a temporary file beside", path);
    // The content has to be on disk before the rename; otherwise a crash could leave the new name
    // on an incomplete file.
    bool const written = platform::system::write_all(fd, content).has_value() && ::fsync(fd) == 0;
    auto const saved_errno = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temp_name.c_str());
        // close() and unlink() may have changed errno, and the message below is built from it.
        errno = saved_errno;
        return errno_error("Could not write", temp_name);
    }
    if (::rename(temp_name.c_str(), path.c_str()) != 0) {
        auto const rename_errno = errno;
        ::unlink(temp_name.c_str());
        errno = rename_errno;
        return errno_error("Could not replace", path);
    }
    // The rename itself must reach the disk too.
    if (int const folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY); folder_fd >= 0) {
        ::fsync(folder_fd);
        ::close(folder_fd);
    }
    // A folder that could not be opened or synced does not fail the call, as the new content
    // already stands under its name.
    return {};
}

// When the store is already open, the caller gets that one with the delay it was first given;
// `save_delay` is then ignored.
std::shared_ptr<KeyValueStore> KeyValueStore::open(std::filesystem::path const& path, std::chrono::milliseconds save_delay)
{
    auto const key = resolved(path);
    // Held through construction, file reading included, so two threads opening the same path
    // cannot each build a store.
    std::lock_guard guard(g_registry_lock);
    auto& slot = registry()[key];
    if (auto existing = slot.lock())
        return existing;
    std::shared_ptr<KeyValueStore> store(new KeyValueStore(key, save_delay));
    slot = store;
    return store;
}

KeyValueStore::KeyValueStore(std::filesystem::path path, std::chrono::milliseconds save_delay)
    : m_path(std::move(path))
    , m_save_delay(save_delay)
    , m_content(Json::object())
    , m_saved(Json::object())
{
    // Runs before the saver thread exists, which is why load() touches the members without the
    // lock.
    load();
    m_saver = utils::spawn_named_thread("settings-store-save", [this] { saver_loop(); });
}

KeyValueStore::~KeyValueStore()
{
    {
        // The flag changes under the lock so that the saver cannot miss the wake-up between
        // testing it and going to sleep.
        std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_saver.joinable())
        m_saver.join();
    // The saver leaves without writing what is still waiting for its deadline, so this flush does
    // it once the thread has ended.
    if (auto flushed = flush(); flushed.is_error())
        log::warn(kStoreLogTarget, "Could not save {} at exit: {}", m_path.string(), flushed.error().message());
    std::lock_guard guard(g_registry_lock);
    auto found = registry().find(m_path);
    // The slot may by now hold a newer store of the same path; an entry that is still alive stays.
    if (found != registry().end() && found->second.expired())
        registry().erase(found);
}

void KeyValueStore::load()
{
    auto target = store_file_target(m_path);
    if (!target) {
        // A non-empty refusal makes every later write fail with this text, as the link is judged
        // for reading just this once.
        m_refusal = target.error().message();
        log::warn(kStoreLogTarget, "{}; the store starts empty and is not saved", m_refusal);
        return;
    }
    m_target = *target;
    std::error_code error;
    if (!std::filesystem::exists(m_target, error))
        return;
    auto const size = std::filesystem::file_size(m_target, error);
    // Exactly 4194304 bytes pass this test and one more does not. If the size cannot be told, the
    // read is tried with the same limit.
    if (!error && size > kMaxFileBytes) {
        m_set_aside_reason = fmt::format("it is larger than {} MiB", kMaxFileBytes / (1024 * 1024));
    } else if (auto const text = utils::read_file(m_target, kMaxFileBytes)) {
        auto parsed = json::parse(*text);
        if (parsed && parsed->is_object()) {
            m_content = std::move(parsed).value();
            m_saved = m_content;
            return;
        }
        m_set_aside_reason = "it is not a JSON object";
    } else {
        m_set_aside_reason = "it could not be read";
    }
    // Unreadable: keep the old file for the user instead of overwriting it at the next save.
    auto aside = m_target;
    // += appends to the file name without a separator, so the file stays in its folder and the
    // rename on its file system.
    aside += set_aside_suffix();
    std::filesystem::rename(m_target, aside, error);
    if (error) {
        log::warn(kStoreLogTarget, "Store file {} cannot be used ({}) and could not be moved aside ({}); starting empty",
            m_path.string(), m_set_aside_reason, error.message());
        return;
    }
    m_set_aside = aside;
    log::warn(kStoreLogTarget, "Store file {} cannot be used ({}); kept it as {} and started empty", m_path.string(),
        m_set_aside_reason, aside.string());
}

std::optional<Json> KeyValueStore::get(std::string_view key) const
{
    std::lock_guard guard(m_lock);
    auto const found = m_content.find(key);
    if (found == m_content.end())
        return std::nullopt;
    return *found;
}

void KeyValueStore::set(std::string_view key, Json value)
{
    {
        std::lock_guard guard(m_lock);
        m_content[std::string(key)] = std::move(value);
        m_dirty = true;
        // Each set pushes the save back. With a delay of 500 ms, sets at 0 and 300 ms lead to one
        // write at about 800 ms.
        m_deadline = std::chrono::steady_clock::now() + m_save_delay;
    }
    m_wake.notify_all();
}

Result<void> KeyValueStore::flush()
{
    std::lock_guard guard(m_lock);
    if (!m_dirty)
        return {};
    return write_locked();
}

std::uint64_t KeyValueStore::save_count() const
{
    std::lock_guard guard(m_lock);
    return m_save_count;
}

void KeyValueStore::discard_unsaved()
{
    std::lock_guard guard(m_lock);
    m_content = m_saved;
    m_dirty = false;
    m_deadline.reset();
}

// The caller holds m_lock, and keeps it during the disk write, so reads and sets wait until that
// is done.
Result<void> KeyValueStore::write_locked()
{
    // Cleared before anything can fail: a deadline left in the past would make the saver retry
    // without pause. After a failure m_dirty stays set, and the next set or flush tries again.
    m_deadline.reset();
    if (!m_refusal.empty())
        return Error(m_refusal);
    // The link may have been moved on since the file was read: its new target is not ours to replace.
    auto const target = TRY(store_file_target(m_path));
    if (target != m_target)
        return Error::format("{} now names {}, not {} that was read; it is not replaced", m_path.string(),
            target.string(), m_target.string());
    // Writes to m_target, since a rename onto m_path would replace the link itself. Invalid UTF-8
    // in a string is written as the replacement character instead of making dump() throw.
    TRY(write_file_atomically(m_target, m_content.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"));
    m_saved = m_content;
    m_dirty = false;
    ++m_save_count;
    return {};
}

void KeyValueStore::saver_loop()
{
    std::unique_lock guard(m_lock);
    while (!m_stopping) {
        if (!m_deadline) {
            m_wake.wait(guard);
            continue;
        }
        if (m_wake.wait_until(guard, *m_deadline) != std::cv_status::timeout)
            continue; // a new set moved the deadline, or the store is stopping
        // The deadline may have been moved or cleared while the timed-out wait was taking the lock
        // back, so it is checked afresh before writing.
        if (!m_deadline || std::chrono::steady_clock::now() < *m_deadline)
            continue;
        if (auto written = write_locked(); written.is_error())
            log::warn(kStoreLogTarget, "Could not save {}: {}", m_path.string(), written.error().message());
    }
}

}
