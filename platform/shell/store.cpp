#include "shell/store.hpp"

#include "platform/system/system.hpp"
#include "utils/file.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"
#include "utils/thread_name.hpp"

#include <fcntl.h>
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

std::filesystem::path resolved(std::filesystem::path const& path)
{
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    if (error)
        return path.lexically_normal();
    return absolute.lexically_normal();
}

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

Result<void> write_file_atomically(std::filesystem::path const& path, std::string_view content)
{
    auto const folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return Error::format("Could not create {}: {}", folder.string(), error.message());

    std::string temp_name = (folder / (path.filename().string() + ".tmp-XXXXXX")).string();
    int const fd = ::mkstemp(temp_name.data());
    if (fd < 0)
        return errno_error("Could not create a temporary file beside", path);
    bool const written = platform::system::write_all(fd, content).has_value() && ::fsync(fd) == 0;
    auto const saved_errno = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temp_name.c_str());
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
    return {};
}

std::shared_ptr<KeyValueStore> KeyValueStore::open(std::filesystem::path const& path, std::chrono::milliseconds save_delay)
{
    auto const key = resolved(path);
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
{
    load();
    m_saver = utils::spawn_named_thread("settings-store-save", [this] { saver_loop(); });
}

KeyValueStore::~KeyValueStore()
{
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_saver.joinable())
        m_saver.join();
    if (auto flushed = flush(); flushed.is_error())
        log::warn(kStoreLogTarget, "Could not save {} at exit: {}", m_path.string(), flushed.error().message());
    std::lock_guard guard(g_registry_lock);
    auto found = registry().find(m_path);
    if (found != registry().end() && found->second.expired())
        registry().erase(found);
}

void KeyValueStore::load()
{
    std::error_code error;
    if (!std::filesystem::exists(m_path, error))
        return;
    if (auto const text = utils::read_file(m_path)) {
        auto parsed = json::parse(*text);
        if (parsed && parsed->is_object()) {
            m_content = std::move(parsed).value();
            return;
        }
    }
    // Unreadable: keep the old file for the user instead of overwriting it at the next save.
    auto aside = m_path;
    aside += set_aside_suffix();
    std::filesystem::rename(m_path, aside, error);
    if (error) {
        log::warn(kStoreLogTarget, "Store file {} is not a JSON object and could not be moved aside ({}); starting empty",
            m_path.string(), error.message());
        return;
    }
    m_set_aside = aside;
    log::warn(kStoreLogTarget, "Store file {} is not a JSON object; kept it as {} and started empty", m_path.string(),
        aside.string());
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

Result<void> KeyValueStore::write_locked()
{
    m_deadline.reset();
    TRY(write_file_atomically(m_path, m_content.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"));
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
        if (!m_deadline || std::chrono::steady_clock::now() < *m_deadline)
            continue;
        if (auto written = write_locked(); written.is_error())
            log::warn(kStoreLogTarget, "Could not save {}: {}", m_path.string(), written.error().message());
    }
}

}
