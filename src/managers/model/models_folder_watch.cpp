/*
 * Turns changes in the models folder into registry rescans, on a background thread that sleeps in
 * poll on an inotify descriptor and a stop eventfd. `watch_models_folder` opens both, starts the
 * thread and then stores the watch in the manager. Each change that counts moves a deadline
 * `settle` ahead, so a burst of events ends in one `rescan_local_models` call. The manager's
 * destructor signals the eventfd and joins the thread before the other members go, because the
 * thread uses the folder path and the rescan flag.
 */
#include "managers/model/model_manager.hpp"

#include "platform/system/system.hpp"
#include "utils/logging.hpp"
#include "utils/thread_name.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace korvid::managers::model {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWatchedEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE;

// Our own unfinished downloads and copies (".partial", hidden staging names) change all the time;
// only what they become counts.
bool counts(std::string_view name)
{
    // When "a.bin.partial" is renamed to "a.bin", the old name is ignored and the new one counts.
    // Events about the watched folder itself carry no name and are dropped here.
    return !name.empty() && !name.starts_with('.') && !name.ends_with(kPartialSuffix);
}

}

struct ModelManager::FolderWatch {
    int inotify { -1 };
    int stop { -1 };
    std::thread thread;

    // The thread is joined before the descriptors close, or it could poll a number that already
    // belongs to another file. After a failed setup there is no thread, and only the descriptors
    // that were opened are closed.
    ~FolderWatch()
    {
        if (thread.joinable()) {
            std::uint64_t one = 1;
            (void)!::write(stop, &one, sizeof one);
            thread.join();
        }
        if (inotify >= 0)
            ::close(inotify);
        if (stop >= 0)
            ::close(stop);
    }
};

void ModelManager::FolderWatchEnd::operator()(FolderWatch* watch) const
{
    delete watch;
}

ModelManager::~ModelManager()
{
    m_folder_watch.reset(); // the watch's thread rescans through this manager: it ends first
}

Result<void> ModelManager::watch_models_folder(std::chrono::milliseconds settle)
{
    // The watch is stored only after a complete setup, so a failed call can be repeated, while a
    // repeat after success keeps the first `settle`.
    if (m_folder_watch)
        return {};
    std::unique_ptr<FolderWatch, FolderWatchEnd> watch(new FolderWatch);
    watch->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    watch->stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (watch->inotify < 0 || watch->stop < 0)
        return Error::format("Can't watch the models folder: {}", platform::system::error_text(errno));
    if (::inotify_add_watch(watch->inotify, m_models_dir.c_str(), kWatchedEvents) < 0)
        return Error::format("Can't watch the models folder {}: {}", m_models_dir.string(), platform::system::error_text(errno));

    // The descriptors are captured by value because the thread may run before `m_folder_watch` is
    // assigned.
    watch->thread = utils::spawn_named_thread("models-folder-watch", [this, settle, inotify = watch->inotify,
                                                                         stop = watch->stop] {
        // A file being copied in is taken when its writer closes it; a folder or a link is whole
        // as soon as it is there.
        auto const complete_when_created = [this](std::uint32_t mask, std::string_view name) {
            std::error_code error;
            // With the error code overload, an entry that has already vanished gives false instead
            // of an exception on this thread.
            return (mask & IN_ISDIR) || fs::is_symlink(fs::symlink_status(m_models_dir / std::string(name), error));
        };
        bool pending = false; // a change waits for the folder to settle
        Clock::time_point due {};
        alignas(inotify_event) char buffer[16 * 1024];
        for (;;) {
            int timeout = -1;
            if (pending) {
                auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
                // A remainder below one millisecond becomes 0, and a deadline already past is
                // clamped to 0, since a negative timeout would block forever.
                timeout = static_cast<int>(std::max<long long>(0, left));
            }
            pollfd fds[2] = { { stop, POLLIN, 0 }, { inotify, POLLIN, 0 } };
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
                return;
            if (fds[0].revents)
                return;
            if (fds[1].revents & POLLIN) {
                // The descriptor is non-blocking, so reading goes on until the queue is empty and
                // read returns -1.
                for (;;) {
                    auto const length = ::read(inotify, buffer, sizeof buffer);
                    if (length <= 0)
                        break;
                    for (char const* at = buffer; at < buffer + length;) {
                        auto const* event = reinterpret_cast<inotify_event const*>(at);
                        std::string_view const name = event->len ? std::string_view(event->name) : std::string_view();
                        // An overflow event has no name, so `counts` would reject it; it sets the
                        // deadline itself.
                        if (event->mask & IN_Q_OVERFLOW) { // changes were lost: look at everything
                            pending = true;
                            due = Clock::now() + settle;
                        }
                        if (event->mask & IN_IGNORED) {
                            log::warn(kLogTarget, "The models folder is no longer watched: {}", m_models_dir.string());
                            return;
                        }
                        if (counts(name) && (!(event->mask & IN_CREATE) || complete_when_created(event->mask, name))) {
                            pending = true;
                            due = Clock::now() + settle;
                        }
                        at += sizeof(inotify_event) + event->len;
                    }
                }
            }
            // With a settle of 500 ms, changes at 0 and 300 ms give one rescan at about 800 ms; if
            // another rescan is running then, the next try is at about 1300 ms.
            if (pending && Clock::now() >= due) {
                // A rescan that is already running may have listed the folder before the change.
                if (m_rescan_in_progress.load()) {
                    due = Clock::now() + settle;
                    continue;
                }
                // Cleared before the rescan: changes made while it runs wait in the inotify queue
                // and set it again on the next round.
                pending = false;
                log::debug(kLogTarget, "The models folder changed; rescanning");
                rescan_local_models();
            }
        }
    });
    m_folder_watch = std::move(watch);
    return {};
}

}
