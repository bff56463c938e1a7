/*
 * Serves the clipboard through the Wayland data-control protocol from one service thread. Calls
 * that set, clear or read the clipboard are handed to that thread, which alternates between queued
 * work and the compositor's events. Those events keep track of the current selection with its
 * types and of the sources offered here. Content travels through pipes: a window's request brings
 * a descriptor to write to, and a read hands the owner the write end of a new pipe. `start` has to
 * succeed before the service can be used.
 */
#include "platform/clipboard/service_queue.hpp"
#include "platform/wayland/layers.hpp"
#include "platform/wayland/session_roads.hpp"
#include "platform/wayland/wayland_connection.hpp"
#include "utils/logging.hpp"
#include "utils/main_thread.hpp"
#include "utils/thread_name.hpp"
#include "utils/utf8.hpp"

#include "wlr-data-control-unstable-v1-client-protocol.h"
#ifdef KORVID_HAVE_EXT_DATA_CONTROL
#include "ext-data-control-v1-client-protocol.h"
#endif

#include <wayland-client.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace korvid::platform::wayland {

namespace {

using clipboard::ClipboardFormat;
using clipboard::ClipboardOffer;
using clipboard::ReadLimits;
using clipboard::Selection;
using clipboard::ServiceOptions;
using Clock = std::chrono::steady_clock;

constexpr char kLogTarget[] = "korvid_app_lib::clipboard";

// The text types we offer for rendered text, the preferred first; readers of text ask in
// the same order.
char const* const kTextMimeTypes[] = { "text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT" };

// These types are hints to clipboard managers, not content. Both `read_all` and `own_formats`
// leave them out, while `own` still offers them when the caller lists them among its formats.
bool is_marker(std::string const& type)
{
    return type == "x-kde-passwordManagerHint" || type == "ExcludeClipboardContentFromMonitorProcessing"
        || type == "CanIncludeInClipboardHistory" || type == "CanUploadToCloudClipboard";
}

// Writes all of `data` to `fd`, giving up when the reader takes nothing for `stall`.
bool write_all(int fd, std::string_view data, std::chrono::milliseconds stall)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The descriptor no longer blocks, so a full pipe gives EAGAIN and the poll below does the
    // waiting. `stall` limits one pause, not the whole transfer: each time the reader makes room,
    // the next wait starts afresh.
    while (!data.empty()) {
        auto const written = ::write(fd, data.data(), data.size());
        if (written > 0) {
            data.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        // A reader that closed early ends up here with EPIPE, since `run` blocks SIGPIPE for this
        // thread.
        if (written < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd writable { fd, POLLOUT, 0 };
        if (::poll(&writable, 1, static_cast<int>(stall.count())) <= 0)
            return false;
    }
    return true;
}

// Waits until the reader has taken every byte written to `fd` (the pipe holds none) or has
// closed its end; false when it took neither within `bound`.
bool wait_until_drained(int fd, std::chrono::milliseconds bound)
{
    auto const deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int unread = 0;
        // FIONREAD counts the bytes written to the pipe but not yet read. When it cannot be asked,
        // the pipe is taken as drained, so the service is not held up for the whole bound.
        if (::ioctl(fd, FIONREAD, &unread) != 0 || unread == 0)
            return true;
        // With no events asked, poll reports only the reader's end closing.
        pollfd closed { fd, 0, 0 };
        // The 10 ms timeout is also the pause between two looks at the pipe, so the wait can
        // outlast `bound` by about that much.
        if (::poll(&closed, 1, 10) > 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

// Only Complete means that the bytes are whole; after the others the output may hold a part.
// TimedOut is kept apart because it ends a read of the clipboard, while TooLarge and Failed only
// rule out one type.
enum class ReadEnd { Complete, TimedOut, TooLarge, Failed };

// Reads the pipe to its end; the bound restarts with every piece, so a large transfer that
// keeps moving is never cut.
ReadEnd read_all_from(int fd, std::vector<std::uint8_t>& out, std::size_t max_bytes, std::chrono::milliseconds bound)
{
    std::uint8_t buffer[65536];
    for (;;) {
        pollfd readable { fd, POLLIN, 0 };
        int const ready = ::poll(&readable, 1, static_cast<int>(bound.count()));
        if (ready == 0)
            return ReadEnd::TimedOut;
        if (ready < 0 && errno != EINTR)
            return ReadEnd::Failed;
        auto const got = ::read(fd, buffer, sizeof buffer);
        // No bytes means that all write ends are closed, which is how the owner marks the end of
        // its content.
        if (got == 0)
            return ReadEnd::Complete;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return ReadEnd::Failed;
        }
        // Tested before the append, so `out` never grows past the limit: with 100 bytes allowed
        // and 90 held, a piece of 20 ends the read and leaves the 90.
        if (out.size() + static_cast<std::size_t>(got) > max_bytes)
            return ReadEnd::TooLarge;
        out.insert(out.end(), buffer, buffer + got);
    }
}

// The maps and the pointers to the device, the selection and the current source have no lock. They
// belong to the service thread from the moment `start` spawns it; before that only `start` touches
// them, and after the join only the destructor. Code added to a public method must therefore reach
// them through `on_service_thread`.
class DataControlClipboard final : public clipboard::Clipboard, private utils::MainThread {
public:
    DataControlClipboard(ServiceOptions options, std::unique_ptr<Connection> connection, wl_seat* seat,
        zwlr_data_control_manager_v1* manager)
        : m_options(std::move(options)), m_connection(std::move(connection)), m_seat(seat), m_manager(manager)
    {
    }

    ~DataControlClipboard() override
    {
        // The thread has to be gone before the proxies are destroyed, because it dispatches events
        // on them. After a failed `start` there is no thread to join.
        m_work.stop();
        if (m_thread.joinable())
            m_thread.join();
        for (auto& [source, content] : m_sources)
            zwlr_data_control_source_v1_destroy(source);
        for (auto& [offer, types] : m_offers)
            zwlr_data_control_offer_v1_destroy(offer);
        // Null when `on_finished` has already destroyed it.
        if (m_device)
            zwlr_data_control_device_v1_destroy(m_device);
        zwlr_data_control_manager_v1_destroy(m_manager);
        wl_seat_destroy(m_seat);
        (void)m_connection->flush();
    }

    Result<void> start()
    {
        m_device = zwlr_data_control_manager_v1_get_data_device(m_manager, m_seat);
        // Has to be in place before the roundtrip, which dispatches the events that announce the
        // current selection.
        zwlr_data_control_device_v1_add_listener(m_device, &kDeviceListener, this);
        // The current selection arrives now; the counter starts from it.
        TRY(m_connection->roundtrip());
        // The roundtrip has run `on_selection` for content that was there before the service, and
        // this must not count as a change.
        m_sequence = 0;
        m_thread = utils::spawn_named_thread("clipboard-service", [this] { run(); });
        return {};
    }

    // The primary selection is served only on X11, where terminals paste from it.
    static Result<void> only_the_clipboard(Selection which)
    {
        if (which != Selection::Clipboard)
            return Error("The primary selection is not served through data control");
        return {};
    }

    // ---- Writing ----

    Result<void> own(ClipboardOffer offer, Selection which) override
    {
        TRY(only_the_clipboard(which));
        // A std::function needs captures it can copy. The shared pointer lets the same offer move
        // on into `m_sources`, where it stays until the source is cancelled.
        auto content = std::make_shared<ClipboardOffer>(std::move(offer));
        return on_service_thread<void>([this, content]() -> Result<void> {
            TRY(usable());
            auto* source = zwlr_data_control_manager_v1_create_data_source(m_manager);
            zwlr_data_control_source_v1_add_listener(source, &kSourceListener, this);
            for (auto const& format : content->formats)
                zwlr_data_control_source_v1_offer(source, format.target.c_str());
            // A type the caller supplied itself is not offered a second time: with text/plain
            // among the formats, only the other four text types are added.
            if (content->render_text)
                for (char const* type : kTextMimeTypes)
                    if (std::none_of(content->formats.begin(), content->formats.end(), [&](auto const& f) { return f.target == type; }))
                        zwlr_data_control_source_v1_offer(source, type);
            // Recorded before the roundtrip, because the compositor may send or cancel on this
            // source while it runs, and both handlers look the source up here.
            m_sources[source] = content;
            m_current = source;
            zwlr_data_control_device_v1_set_selection(m_device, source);
            TRY(m_connection->roundtrip());
            // `on_cancelled` has reset `m_current` if the selection went elsewhere during the
            // roundtrip.
            if (m_current != source)
                return Error("Another program holds the clipboard");
            return {};
        });
    }

    Result<void> clear(Selection which) override
    {
        TRY(only_the_clipboard(which));
        return on_service_thread<void>([this]() -> Result<void> {
            TRY(usable());
            // A null source empties the selection. `m_current` is left alone here: the compositor
            // cancels our source, and `on_cancelled` clears the pointer.
            zwlr_data_control_device_v1_set_selection(m_device, nullptr);
            return m_connection->roundtrip();
        });
    }

    // Answers on the caller's thread without a hand-over, which is why the counter is atomic.
    std::uint32_t sequence_number(Selection which) override { return which == Selection::Clipboard ? m_sequence.load() : 0; }

    // ---- Reading ----

    Result<std::vector<ClipboardFormat>> read_all(ReadLimits limits, Selection which) override
    {
        TRY(only_the_clipboard(which));
        return on_service_thread<std::vector<ClipboardFormat>>([this, limits]() -> Result<std::vector<ClipboardFormat>> {
            TRY(usable());
            // Our own content comes straight from memory. Asked for through the compositor, it
            // would make this thread wait on a pipe that only this thread can fill, in `on_send`,
            // until the read timed out.
            if (m_current)
                return own_formats();
            std::vector<ClipboardFormat> formats;
            // An empty clipboard is a success without formats here, whereas `read_text` reports it
            // as an error.
            if (!m_selection)
                return formats;
            for (auto const& type : m_offers[m_selection]) {
                if (clipboard::is_meta_target(type) || is_marker(type))
                    continue;
                // An owner may list a type more than once; reading it again would only cost
                // another transfer.
                if (std::any_of(formats.begin(), formats.end(), [&](auto const& f) { return f.target == type; }))
                    continue;
                std::vector<std::uint8_t> data;
                auto const end = receive(type, data, limits.max_bytes);
                if (end == ReadEnd::TimedOut)
                    break; // an owner that stopped answering answers no further type either
                // One type that fails, is too large or is empty is left out, and the rest are
                // still read.
                if (end != ReadEnd::Complete || data.empty())
                    continue;
                formats.push_back({ type, {}, 8, std::move(data) });
            }
            return formats;
        });
    }

    Result<std::string> read_text(Selection which) override
    {
        TRY(only_the_clipboard(which));
        return on_service_thread<std::string>([this]() -> Result<std::string> {
            TRY(usable());
            if (m_current) {
                // The caller's formats come before the rendered text in `own_formats`, so a text
                // format given explicitly wins.
                for (auto const& format : own_formats())
                    if (clipboard::is_text_target(format.target))
                        return std::string(format.data.begin(), format.data.end());
                return Error("The clipboard holds no text");
            }
            if (!m_selection)
                return Error("The clipboard is empty");
            auto const& types = m_offers[m_selection];
            // Our preference decides, not the owner's order: when STRING is listed before
            // UTF8_STRING, UTF8_STRING is still tried first. A type that fails for a reason other
            // than time gives way to the next.
            for (char const* type : kTextMimeTypes) {
                if (std::find(types.begin(), types.end(), type) == types.end())
                    continue;
                std::vector<std::uint8_t> data;
                auto const end = receive(type, data, ReadLimits {}.max_bytes);
                if (end == ReadEnd::TimedOut)
                    return Error("The clipboard's owner did not answer in time");
                if (end != ReadEnd::Complete)
                    continue;
                std::string_view const bytes(reinterpret_cast<char const*>(data.data()), data.size());
                // STRING is Latin-1, where each byte is a code point: 0xE9 becomes U+00E9, which
                // takes two bytes in UTF-8. Read as UTF-8, that lone byte would be invalid.
                if (std::string_view(type) == "STRING") {
                    std::string text;
                    for (auto byte : data)
                        utils::append_utf8(text, byte);
                    return text;
                }
                return utils::utf8_lossy(bytes);
            }
            return Error("The clipboard holds no text");
        });
    }

private:
    // Each operation asks this first on the service thread. Neither state heals: the device stays
    // null after `on_finished`, and an error on a Wayland display is final.
    Result<void> usable() const
    {
        if (!m_device)
            return Error("The compositor ended the clipboard service");
        if (wl_display_get_error(m_connection->display()) != 0)
            return Error("The Wayland connection of the clipboard failed");
        return {};
    }

    // Needs `m_current` to be set. The text is rendered anew on each call and without
    // `on_text_request`, so reading our own clipboard does not pass for a window asking.
    std::vector<ClipboardFormat> own_formats()
    {
        auto const& content = m_sources[m_current];
        std::vector<ClipboardFormat> formats;
        for (auto const& format : content->formats)
            if (!is_marker(format.target))
                formats.push_back(format);
        if (content->render_text) {
            auto text = content->render_text();
            formats.push_back({ kTextMimeTypes[0], {}, 8, { text.begin(), text.end() } });
        }
        return formats;
    }

    // Fetches one type of `m_selection` and blocks the service thread until the owner finishes,
    // stalls or exceeds the limit. Queued work and requests for our own content wait meanwhile.
    ReadEnd receive(std::string const& type, std::vector<std::uint8_t>& data, std::size_t max_bytes)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return ReadEnd::Failed;
        zwlr_data_control_offer_v1_receive(m_selection, type.c_str(), fds[1]);
        ::close(fds[1]);
        // The request carries libwayland's duplicate of the write end. Our copy is closed above,
        // since an open one would keep the read from ever seeing the end. The flush must come
        // before the read, or the owner would not learn of the request while this thread waits for
        // it.
        auto const flushed = m_connection->flush();
        auto const end = flushed ? read_all_from(fds[0], data, max_bytes, m_options.conversion_timeout) : ReadEnd::Failed;
        ::close(fds[0]);
        return end;
    }

    // ---- Events ----

    static void on_data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer)
    {
        auto* self = static_cast<DataControlClipboard*>(data);
        // Creates the empty type list, which `on_offer_type` fills before a selection event names
        // the offer.
        self->m_offers[offer];
        zwlr_data_control_offer_v1_add_listener(offer, &kOfferListener, self);
    }

    static void on_offer_type(void* data, zwlr_data_control_offer_v1* offer, char const* type)
    {
        static_cast<DataControlClipboard*>(data)->m_offers[offer].push_back(type);
    }

    // A null offer means that the clipboard is empty. The replaced offer is dropped with its
    // types, as nothing reads it any more, and the counter moves with each event, an empty
    // selection included.
    static void on_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer)
    {
        auto* self = static_cast<DataControlClipboard*>(data);
        if (self->m_selection && self->m_selection != offer)
            self->forget_offer(self->m_selection);
        self->m_selection = offer;
        ++self->m_sequence;
    }

    // These offers are announced through `on_data_offer` like the others, so without this they
    // would pile up in `m_offers` with each change of the primary selection.
    static void on_primary_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer)
    {
        if (offer)
            static_cast<DataControlClipboard*>(data)->forget_offer(offer);
    }

    // From here on `usable` refuses each operation, and the null pointer keeps the destructor from
    // destroying the device a second time.
    static void on_finished(void* data, zwlr_data_control_device_v1* device)
    {
        auto* self = static_cast<DataControlClipboard*>(data);
        log::warn(kLogTarget, "The compositor ended the clipboard service");
        zwlr_data_control_device_v1_destroy(device);
        self->m_device = nullptr;
    }

    // The descriptor belongs to this handler, so it is closed even when the source is unknown. The
    // close also tells the reader that the content ends.
    static void on_send(void* data, zwlr_data_control_source_v1* source, char const* type, int fd)
    {
        auto* self = static_cast<DataControlClipboard*>(data);
        auto found = self->m_sources.find(source);
        if (found != self->m_sources.end())
            self->answer(*found->second, type, fd);
        ::close(fd);
    }

    // Comes for a source that another program replaced and also for one that a newer `own`
    // replaced. In the second case `m_current` already names the new source, and the comparison
    // leaves it alone.
    static void on_cancelled(void* data, zwlr_data_control_source_v1* source)
    {
        auto* self = static_cast<DataControlClipboard*>(data);
        std::shared_ptr<ClipboardOffer> content;
        if (auto found = self->m_sources.find(source); found != self->m_sources.end()) {
            content = found->second;
            self->m_sources.erase(found);
        }
        if (self->m_current == source)
            self->m_current = nullptr;
        zwlr_data_control_source_v1_destroy(source);
        // Called last, when the entry is erased and the source destroyed; `content` keeps the
        // offer alive for the call.
        if (content && content->on_lost)
            content->on_lost();
    }

    void answer(ClipboardOffer const& content, std::string const& type, int fd)
    {
        log::debug(kLogTarget, "A window asks for the clipboard's {}", type);
        // A type found in the formats is served as stored and without the text callbacks, so an
        // offer that relies on those has to leave its text types to `render_text`.
        for (auto const& format : content.formats)
            if (format.target == type) {
                std::string_view bytes(reinterpret_cast<char const*>(format.data.data()), format.data.size());
                if (!write_all(fd, bytes, m_options.transfer_timeout))
                    log::debug(kLogTarget, "A reader left the clipboard's {} unread", type);
                return;
            }
        if (content.render_text && clipboard::is_text_target(type)) {
            // Comes before any byte is written, so it says only that a window asked.
            // `on_text_taken` follows once the pipe is drained or the reader has closed it.
            if (content.on_text_request)
                content.on_text_request();
            auto const text = content.render_text();
            // GTK reads the pipe in its main loop and drops a read still under way when a new
            // clipboard comes first: a loaded Firefox on KWin asked for the text, the user's
            // content went back two seconds later, and it pasted nothing. The service's next
            // work (the user's content going back) waits here until the reader has the bytes.
            if (!write_all(fd, text, m_options.transfer_timeout) || !wait_until_drained(fd, m_options.transfer_timeout)) {
                log::debug(kLogTarget, "A reader left the clipboard's text unread");
                return;
            }
            if (content.on_text_taken)
                content.on_text_taken();
        }
    }

    // The entry has to go with the proxy: a later offer may get the same address and would then
    // add its types to the old list.
    void forget_offer(zwlr_data_control_offer_v1* offer)
    {
        m_offers.erase(offer);
        zwlr_data_control_offer_v1_destroy(offer);
    }

    // The handlers stand in the protocol's event order. Those for the two selections have the same
    // signature, so swapping them would compile and drop the clipboard's offers instead of the
    // primary ones.
    static constexpr zwlr_data_control_device_v1_listener kDeviceListener { on_data_offer, on_selection, on_finished,
        on_primary_selection };
    static constexpr zwlr_data_control_offer_v1_listener kOfferListener { on_offer_type };
    static constexpr zwlr_data_control_source_v1_listener kSourceListener { on_send, on_cancelled };

    // ---- The service thread ----

    // The service thread takes work the way a main thread does, so callers wait on it with
    // the one hand-over the code base has.
    bool post(std::function<void()> work) override { return m_work.post(std::move(work)); }

    // Before `start` has spawned the thread, its id matches no running thread.
    bool is_main_thread() const override { return std::this_thread::get_id() == m_thread.get_id(); }

    // Two layers of failure meet here: an empty `answered` means that the work gave no result at
    // all and becomes an error, while the work's own `Result` is passed on as it is.
    template<typename T>
    Result<T> on_service_thread(std::function<Result<T>()> work)
    {
        auto answered = utils::run_on_main(*this, std::move(work));
        if (!answered)
            return Error("The clipboard service has stopped");
        return std::move(answered).value();
    }

    // Each turn runs the queued work and then waits up to a second for the compositor or for a
    // wake from new work. The handlers are called from inside that wait, so a slow transfer delays
    // the queue as well.
    void run()
    {
        // A reader that closes its end early must give EPIPE here, not end the process.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        bool reported = false;
        while (!m_work.stopping()) {
            m_work.run_queued();
            auto const woke = m_connection->dispatch_once(Clock::now() + std::chrono::seconds(1), m_work.wake_fd());
            // Logged once, or a lost connection would fill the log with a line for each turn.
            if (!woke && !reported) {
                log::error(kLogTarget, "The clipboard service lost the compositor: {}", woke.error().message());
                reported = true;
            }
            if (!woke) {
                // Keeps the loop from spinning on a lost connection. New work still ends the wait,
                // so its caller gets an answer.
                pollfd waiting { m_work.wake_fd(), POLLIN, 0 };
                ::poll(&waiting, 1, 1000);
            }
            // Cleared before the queue runs again. Clearing it after `run_queued` could swallow
            // the signal of work that arrived in between, which would then sit until the wait ran
            // out.
            m_work.clear_wake();
        }
        m_work.drop_remaining();
    }

    ServiceOptions m_options;
    std::unique_ptr<Connection> m_connection;
    // The seat, the manager and the device are raw proxies owned by this class. The destructor
    // destroys them itself while the connection is still open.
    wl_seat* m_seat;
    zwlr_data_control_manager_v1* m_manager;
    zwlr_data_control_device_v1* m_device { nullptr };

    // Service-thread state.
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> m_offers; // with their types
    // A key into `m_offers`, or null while nothing is selected.
    zwlr_data_control_offer_v1* m_selection { nullptr };
    // Can hold more than the current source: a replaced one stays until its cancellation arrives.
    std::map<zwlr_data_control_source_v1*, std::shared_ptr<ClipboardOffer>> m_sources;
    zwlr_data_control_source_v1* m_current { nullptr }; // ours while it holds the selection

    std::atomic<std::uint32_t> m_sequence { 0 };
    std::thread m_thread;
    clipboard::ServiceQueue m_work;
};

}

#ifdef KORVID_HAVE_EXT_DATA_CONTROL
// ext-data-control is the standardised copy of the wlroots protocol: the same interfaces,
// requests and events in the same order with the same arguments. A manager bound as ext is
// driven through the wlroots calls, so one service speaks both; the opcodes are checked here.
static_assert(EXT_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE == ZWLR_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE);
// An opcode is a request's place in its interface. If one differed, a wlroots call would send
// another request to an ext object, so the build stops instead.
static_assert(EXT_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE == ZWLR_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE);
static_assert(EXT_DATA_CONTROL_MANAGER_V1_DESTROY == ZWLR_DATA_CONTROL_MANAGER_V1_DESTROY);
static_assert(EXT_DATA_CONTROL_DEVICE_V1_SET_SELECTION == ZWLR_DATA_CONTROL_DEVICE_V1_SET_SELECTION);
static_assert(EXT_DATA_CONTROL_DEVICE_V1_DESTROY == ZWLR_DATA_CONTROL_DEVICE_V1_DESTROY);
static_assert(EXT_DATA_CONTROL_DEVICE_V1_SET_PRIMARY_SELECTION == ZWLR_DATA_CONTROL_DEVICE_V1_SET_PRIMARY_SELECTION);
static_assert(EXT_DATA_CONTROL_SOURCE_V1_OFFER == ZWLR_DATA_CONTROL_SOURCE_V1_OFFER);
static_assert(EXT_DATA_CONTROL_SOURCE_V1_DESTROY == ZWLR_DATA_CONTROL_SOURCE_V1_DESTROY);
static_assert(EXT_DATA_CONTROL_OFFER_V1_RECEIVE == ZWLR_DATA_CONTROL_OFFER_V1_RECEIVE);
static_assert(EXT_DATA_CONTROL_OFFER_V1_DESTROY == ZWLR_DATA_CONTROL_OFFER_V1_DESTROY);
#endif

Result<std::shared_ptr<clipboard::Clipboard>> start_data_control_clipboard(ServiceOptions options)
{
    auto connection = TRY(Connection::open(options.display));
    auto* manager = static_cast<zwlr_data_control_manager_v1*>(connection->bind(zwlr_data_control_manager_v1_interface, 2));
#ifdef KORVID_HAVE_EXT_DATA_CONTROL
    // The ext protocol is tried only where the wlroots one is absent. The cast is sound because of
    // the matching opcodes above.
    if (!manager)
        manager = static_cast<zwlr_data_control_manager_v1*>(connection->bind(ext_data_control_manager_v1_interface, 1));
#endif
    if (!manager)
        return Error::format("The compositor on {} offers no clipboard access (zwlr_data_control_manager_v1{})",
            connection->name(), ext_data_control_built() ? " or ext_data_control_manager_v1" : "");
    auto* seat = static_cast<wl_seat*>(connection->bind(wl_seat_interface, 5));
    if (!seat) {
        // No service exists yet that would destroy the manager.
        zwlr_data_control_manager_v1_destroy(manager);
        return Error::format("The compositor on {} has no seat", connection->name());
    }
    auto service = std::make_shared<DataControlClipboard>(std::move(options), std::move(connection), seat, manager);
    // On failure the service goes out of scope, and its destructor releases the device, the
    // manager and the seat.
    TRY(service->start());
    return std::shared_ptr<clipboard::Clipboard>(std::move(service));
}

}
