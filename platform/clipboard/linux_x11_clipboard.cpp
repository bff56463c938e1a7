/*
 * Offers and reads the two selections over two X connections, so that a slow owner on the reading
 * side does not hold up the serving side. own() and clear() hand their work to one service thread,
 * which alone uses the first connection once it runs: it claims selections, answers requests,
 * sends large data piece by piece and counts changes of owner. Reads run on the caller's thread
 * over the second connection, one at a time. The two sides share the table of owned content, from
 * which reads of our own selections are answered without a conversion. Nothing is served or
 * claimed until start() has launched the thread.
 */
#include "platform/clipboard/clipboard.hpp"
#include "platform/clipboard/service_queue.hpp"
#include "platform/input/x11_connection.hpp"
#include "utils/logging.hpp"
#include "utils/thread_name.hpp"
#include "utils/utf8.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace korvid::platform::clipboard {

namespace {

constexpr char kLogTarget[] = "korvid_app_lib::clipboard";
using Clock = std::chrono::steady_clock;

// The index is shared by m_selections, m_content, m_owned_since and m_sequence, so the order here
// and in the constructor's list of atoms must agree.
constexpr std::size_t index_of(Selection which) { return which == Selection::Primary ? 1 : 0; }

// Besides the protocol's own targets, the ones that describe the owner rather than the content
// (xterm offers them on PRIMARY); kept and served again they would describe the wrong program.
char const* const kMetaTargets[] = { "TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE",
    "INSERT_SELECTION", "INSERT_PROPERTY", "INCR", "CLIPBOARD_MANAGER", "LENGTH", "LIST_LENGTH", "HOSTNAME",
    "IP_ADDRESS", "CLASS", "NAME", "CLIENT_WINDOW", "OWNER_OS", "USER", "PROCESS", "TASK", "HOST_NAME" };
// Both the answer to TARGETS and is_text_target() use this list, so each text name we announce is
// also one we serve.
char const* const kTextTargets[] = { "UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT" };

std::string latin1_to_utf8(std::vector<std::uint8_t> const& bytes)
{
    std::string text;
    // Latin-1 byte values equal their Unicode code points, so each byte can be encoded directly:
    // 0xE9 becomes C3 A9.
    for (auto byte : bytes)
        utils::append_utf8(text, byte);
    return text;
}

std::string utf8_to_latin1(std::string const& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        auto const c = utils::decode_utf8(text, i);
        i += c.length;
        // Characters beyond Latin-1 become a question mark: "é€", five bytes of UTF-8, turns into
        // the two bytes E9 3F.
        out.push_back(c.code_point <= 0xFF ? static_cast<char>(c.code_point) : '?');
    }
    return out;
}

// What the service owns right now, shared with readers of our own content.
struct OwnedContent {
    // Held through a shared pointer, so a read or an answer under way keeps its offer alive after
    // another one has replaced it.
    ClipboardOffer offer;
};

// One large answer sent in pieces (the INCR protocol).
struct Transfer {
    // The window and the property together identify a transfer when the reader's deletions come
    // in.
    Window requestor;
    Atom property;
    Atom type;
    int format;
    // The transfer has its own hold on the bytes and can run to its end after the offer is gone.
    std::shared_ptr<std::vector<std::uint8_t> const> data;
    std::size_t offset { 0 };
    // Set when the empty closing piece has been written. The entry then waits for the reader to
    // delete that one too.
    bool finished { false };
    Clock::time_point deadline;
};

// After start(), m_server, m_transfers and m_owned_since belong to the service thread and need no
// lock. m_reader and m_timed_out belong to whoever holds m_read_mutex. A new method that touches
// the first group has to go through on_service_thread().
class X11Clipboard final : public Clipboard, public std::enable_shared_from_this<X11Clipboard> {
public:
    X11Clipboard(ServiceOptions options, x11::DisplayPtr server, x11::DisplayPtr reader)
        : m_options(std::move(options)), m_server(std::move(server)), m_reader(std::move(reader))
    {
        auto* d = m_server.get();
        m_clipboard = x11::atom(d, "CLIPBOARD");
        m_selections = { m_clipboard, XA_PRIMARY };
        m_targets = x11::atom(d, "TARGETS");
        m_timestamp = x11::atom(d, "TIMESTAMP");
        m_incr = x11::atom(d, "INCR");
        m_utf8 = x11::atom(d, "UTF8_STRING");
        m_stamp_property = x11::atom(d, "KORVID_TIMESTAMP");
        XSetWindowAttributes attributes {};
        // server_time() depends on property events for this window.
        attributes.event_mask = PropertyChangeMask;
        m_window = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
            CopyFromParent, CWEventMask, &attributes);
        int error_base = 0;
        XFixesQueryExtension(d, &m_fixes_event_base, &error_base);
        // The three masks also report an owner whose window or connection went away, so the
        // sequence number moves when a program exits with the selection.
        for (auto selection : m_selections)
            XFixesSelectSelectionInput(d, DefaultRootWindow(d), selection,
                XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask
                    | XFixesSelectionClientCloseNotifyMask);
        // Large answers go in pieces well below the largest request the server takes.
        m_chunk = std::min<std::size_t>(static_cast<std::size_t>(XMaxRequestSize(d)) * 4 / 2, 256 * 1024);
        XSync(d, False);

        auto* r = m_reader.get();
        m_reader_property = x11::atom(r, "KORVID_SELECTION");
        attributes.event_mask = PropertyChangeMask;
        // A window of the second connection, so answers to our conversions arrive there and not
        // among the service thread's events.
        m_reader_window = XCreateWindow(r, DefaultRootWindow(r), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
            CopyFromParent, CWEventMask, &attributes);
        XSync(r, False);
    }

    ~X11Clipboard() override
    {
        // The thread has to end before the members are destroyed, since it uses both the queue and
        // the connection until its last round.
        m_work.stop();
        if (m_thread.joinable())
            m_thread.join();
    }

    void start()
    {
        m_thread = utils::spawn_named_thread("clipboard-service", [this] { run(); });
    }

    // ---- Writing ----

    Result<void> own(ClipboardOffer offer, Selection which) override
    {
        auto content = std::make_shared<OwnedContent>();
        content->offer = std::move(offer);
        auto const i = index_of(which);
        return on_service_thread([this, content, i]() -> Result<void> {
            Time const now = server_time();
            // The content goes in before the claim: a read on another thread may see our window as
            // the owner at once and then looks for the content.
            auto previous = replace_content(i, content);
            XSetSelectionOwner(m_server.get(), m_selections[i], m_window, now);
            // The server silently ignores a claim with an outdated timestamp, so the only way to
            // learn the result is to ask who owns the selection.
            bool const owned = XGetSelectionOwner(m_server.get(), m_selections[i]) == m_window;
            // Set before the pending events are handled, so a SelectionClear left over from an
            // earlier ownership is recognised as old.
            m_owned_since[i] = now;
            if (!owned) {
                replace_content(i, nullptr);
                notify_lost(content);
            }
            // The sync brings the XFixes event for this claim into the queue, and handling it here
            // raises the sequence number before own() returns.
            XSync(m_server.get(), False);
            handle_pending_events();
            // Called last, when the new content is in place. The callback runs on the service
            // thread and may call own() or clear(), which then run directly.
            notify_lost(previous);
            if (!owned)
                return Error("Another program holds the clipboard");
            return {};
        });
    }

    Result<void> clear(Selection which) override
    {
        auto const i = index_of(which);
        return on_service_thread([this, i]() -> Result<void> {
            Time const now = server_time();
            XSetSelectionOwner(m_server.get(), m_selections[i], None, now);
            // The content is taken out before the SelectionClear for this change is handled. That
            // event then finds nothing, and on_lost is called only once, below. A read that still
            // sees us as owner gets an empty list.
            auto previous = replace_content(i, nullptr);
            XSync(m_server.get(), False);
            handle_pending_events();
            notify_lost(previous);
            return {};
        });
    }

    std::uint32_t sequence_number(Selection which) override { return m_sequence[index_of(which)].load(); }

    // ---- Reading ----

    Result<std::vector<ClipboardFormat>> read_all(ReadLimits limits, Selection which) override
    {
        // All conversions share one window, one property and the time-out flag, so two of them
        // must not overlap.
        std::lock_guard lock(m_read_mutex);
        auto const i = index_of(which);
        Window const owner = XGetSelectionOwner(m_reader.get(), m_selections[i]);
        if (owner == None)
            return std::vector<ClipboardFormat> {};
        // A conversion would need the service thread to answer, and a read made from that thread
        // would wait for itself.
        if (owner == m_window)
            return own_formats(i);
        std::vector<unsigned long> target_atoms;
        if (auto targets = convert(i, x11::atom(m_reader.get(), "TARGETS"), limits)) {
            target_atoms = x11::property_longs(*targets);
        } else {
            // Silence ends the read with an error, while a refusal leads to the guess below.
            if (m_timed_out)
                return std::move(targets).error();
            // An owner that cannot list its targets may still give text.
            for (char const* name : { "UTF8_STRING", "STRING" })
                target_atoms.push_back(x11::atom(m_reader.get(), name));
        }
        std::vector<ClipboardFormat> formats;
        for (auto target_atom : target_atoms) {
            auto name = x11::atom_name(m_reader.get(), target_atom);
            if (name.empty() || is_meta_target(name) || is_marker_target(name))
                continue;
            // An owner may list a target twice. The second one is skipped before it costs a
            // conversion.
            if (std::any_of(formats.begin(), formats.end(), [&](auto const& f) { return f.target == name; }))
                continue;
            auto data = convert(i, target_atom, limits);
            if (!data) {
                if (m_timed_out)
                    break; // an owner that stopped answering answers no further target either
                continue;
            }
            // The limit is checked again here because convert() applies it only to answers that
            // come in pieces.
            if (data->bytes.empty() || data->bytes.size() > limits.max_bytes)
                continue;
            // The type is kept only where it differs from the target, as with TEXT delivered as
            // UTF8_STRING. serve() fills in the target when it is empty.
            auto type = x11::atom_name(m_reader.get(), data->type);
            formats.push_back({ name, type == name ? std::string() : type, data->format, std::move(data->bytes) });
        }
        return formats;
    }

    Result<std::string> read_text(Selection which) override
    {
        std::lock_guard lock(m_read_mutex);
        auto const i = index_of(which);
        Window const owner = XGetSelectionOwner(m_reader.get(), m_selections[i]);
        if (owner == None)
            return Error("The clipboard is empty");
        if (owner == m_window) {
            for (auto const& format : own_formats(i))
                if (format.target == "UTF8_STRING" || format.target == "text/plain;charset=utf-8")
                    return std::string(format.data.begin(), format.data.end());
            return Error("The clipboard holds no text");
        }
        // UTF-8 comes first and STRING last, since STRING is read as Latin-1 and cannot hold every
        // character.
        for (char const* target : { "UTF8_STRING", "text/plain;charset=utf-8", "STRING" }) {
            auto data = convert(i, x11::atom(m_reader.get(), target), {});
            if (data && data->format == 8) {
                if (std::string_view(target) == "STRING")
                    return latin1_to_utf8(data->bytes);
                return utils::utf8_lossy(std::string_view(reinterpret_cast<char const*>(data->bytes.data()), data->bytes.size()));
            }
            // Trying the remaining targets would only add up waits: three of them at the default
            // time-out would be three seconds.
            if (m_timed_out)
                return Error("The clipboard's owner did not answer in time");
        }
        return Error("The clipboard holds no text");
    }

private:
    // These describe how the content should be treated. Reads leave them out, of our own content
    // too, but serve() still gives them to other programs.
    static bool is_marker_target(std::string const& name) { return name == "x-kde-passwordManagerHint"
            || name == "ExcludeClipboardContentFromMonitorProcessing" || name == "CanIncludeInClipboardHistory"
            || name == "CanUploadToCloudClipboard"; }

    std::vector<ClipboardFormat> own_formats(std::size_t i)
    {
        std::shared_ptr<OwnedContent> content;
        {
            // The lock covers only the copy of the pointer, so a slow render_text does not hold up
            // the service thread.
            std::lock_guard lock(m_content_mutex);
            content = m_content[i];
        }
        if (!content)
            return {};
        std::vector<ClipboardFormat> formats;
        for (auto const& format : content->offer.formats)
            if (!is_marker_target(format.target))
                formats.push_back(format);
        // Rendered on the reading thread and without on_text_request, which reports requests that
        // come through the X server. The caller holds m_read_mutex, so render_text must not read
        // the clipboard itself.
        if (content->offer.render_text) {
            auto text = content->offer.render_text();
            formats.push_back({ "UTF8_STRING", {}, 8, { text.begin(), text.end() } });
        }
        return formats;
    }

    // One conversion on the reader connection: request, answer, and the pieces of a large one.
    Result<x11::Property> convert(std::size_t i, Atom target, ReadLimits limits)
    {
        // Reset for each conversion, so after a failure the callers can tell silence from a
        // refusal.
        m_timed_out = false;
        auto* r = m_reader.get();
        drain_reader();
        XConvertSelection(r, m_selections[i], target, m_reader_property, m_reader_window, CurrentTime);
        XFlush(r);
        auto const deadline = Clock::now() + m_options.conversion_timeout;
        XEvent event;
        for (;;) {
            if (!next_reader_event(event, deadline)) {
                m_timed_out = true;
                return Error("The clipboard's owner did not answer in time");
            }
            // Answers for another target are late ones to an earlier request. They are skipped
            // without extending the deadline.
            if (event.type == SelectionNotify && event.xselection.target == target)
                break;
        }
        if (event.xselection.property == None)
            return Error("The clipboard's owner refused the target");
        auto property = x11::read_property(r, m_reader_window, m_reader_property, true);
        if (!property)
            return Error("The clipboard's answer could not be read");
        // The type INCR means the property held only an announcement, and the data follows in
        // pieces.
        if (property->type != reader_incr_atom())
            return std::move(*property);
        return read_in_pieces(limits);
    }

    Result<x11::Property> read_in_pieces(ReadLimits limits)
    {
        auto* r = m_reader.get();
        x11::Property whole;
        // The deadline is renewed with each piece, so a long transfer may take far longer than the
        // time-out as long as no single wait does.
        auto deadline = Clock::now() + m_options.conversion_timeout;
        XEvent event;
        for (;;) {
            if (!next_reader_event(event, deadline)) {
                m_timed_out = true;
                return Error("The clipboard's owner did not answer in time");
            }
            // Deletions of the property raise events here as well. Only new values carry a piece.
            if (event.type != PropertyNotify || event.xproperty.state != PropertyNewValue
                || event.xproperty.atom != m_reader_property)
                continue;
            auto piece = x11::read_property(r, m_reader_window, m_reader_property, true);
            // The owner sends its next piece when it sees the property deleted, so the request
            // must not linger in the output buffer.
            XFlush(r);
            if (!piece)
                return Error("The clipboard's answer could not be read");
            // An empty piece is the protocol's end mark.
            if (piece->bytes.empty())
                return whole;
            whole.type = piece->type;
            whole.format = piece->format;
            // Checked before the piece is added: with 60 MiB collected and a limit of 64 MiB, a
            // piece of 5 MiB ends the read. Leftovers are removed by drain_reader() at the next
            // conversion.
            if (whole.bytes.size() + piece->bytes.size() > limits.max_bytes)
                return Error("The clipboard's content is too large");
            whole.bytes.insert(whole.bytes.end(), piece->bytes.begin(), piece->bytes.end());
            deadline = Clock::now() + m_options.conversion_timeout;
        }
    }

    Atom reader_incr_atom()
    {
        if (m_reader_incr == None)
            m_reader_incr = x11::atom(m_reader.get(), "INCR");
        return m_reader_incr;
    }

    bool next_reader_event(XEvent& event, Clock::time_point deadline)
    {
        auto* r = m_reader.get();
        for (;;) {
            // Asked before poll(), because Xlib may already hold events in memory that the socket
            // no longer shows.
            if (XPending(r) > 0) {
                XNextEvent(r, &event);
                return true;
            }
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            // Waits at most 50 ms at a time and then looks again: with 120 ms left it waits up to
            // 50, 50 and 20 ms.
            pollfd waiting { ConnectionNumber(r), POLLIN, 0 };
            ::poll(&waiting, 1, static_cast<int>(std::min<long>(left.count(), 50)));
        }
    }

    void drain_reader()
    {
        auto* r = m_reader.get();
        // Collects what the server has sent so far, such as a late answer to a conversion that
        // timed out, so the loop below can throw it away.
        XSync(r, False);
        XEvent event;
        while (XPending(r) > 0)
            XNextEvent(r, &event);
        XDeleteProperty(r, m_reader_window, m_reader_property);
    }

    // ---- The service thread ----

    Result<void> on_service_thread(std::function<Result<void>()> work)
    {
        // Callbacks such as on_lost run on the service thread. Queued work would wait there for
        // the very thread that waits for it.
        if (std::this_thread::get_id() == m_thread.get_id())
            return work();
        // Shared with the queued work, which may finish after the caller has given up and still
        // needs somewhere to put its result.
        auto state = std::make_shared<std::pair<std::mutex, std::optional<Result<void>>>>();
        auto done = std::make_shared<std::condition_variable>();
        bool const posted = m_work.post([work = std::move(work), state, done] {
            auto result = work();
            {
                std::lock_guard lock(state->first);
                state->second = std::move(result);
            }
            done->notify_all();
        });
        if (!posted)
            return Error("The clipboard service has stopped");
        std::unique_lock lock(state->first);
        // The service answers at once unless the X server itself is stuck.
        if (!done->wait_for(lock, std::chrono::seconds(10), [&] { return state->second.has_value(); }))
            return Error("The clipboard service did not answer");
        return std::move(*state->second);
    }

    void run()
    {
        auto* d = m_server.get();
        while (!m_work.stopping()) {
            handle_pending_events();
            m_work.run_queued();
            expire_transfers();
            // The work above may have pulled events into Xlib's queue, where poll() does not see
            // them. Sleeping now would leave them waiting.
            if (XPending(d) > 0)
                continue;
            // The wake descriptor ends the wait when work is posted. The 100 ms limit lets
            // unfinished transfers expire even when nothing happens.
            pollfd waiting[2] = { { ConnectionNumber(d), POLLIN, 0 }, { m_work.wake_fd(), POLLIN, 0 } };
            ::poll(waiting, 2, 100);
            if (waiting[1].revents & POLLIN)
                m_work.clear_wake();
        }
        m_work.drop_remaining();
    }

    void handle_pending_events()
    {
        auto* d = m_server.get();
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            handle_event(event);
        }
    }

    void handle_event(XEvent const& event)
    {
        // The extension's event number is known only at run time, so it cannot be a case of the
        // switch below.
        if (event.type == m_fixes_event_base + XFixesSelectionNotify) {
            auto const& notify = reinterpret_cast<XFixesSelectionNotifyEvent const&>(event);
            for (std::size_t i = 0; i < m_selections.size(); ++i)
                if (notify.selection == m_selections[i])
                    ++m_sequence[i];
            return;
        }
        switch (event.type) {
        case SelectionRequest:
            answer(event.xselectionrequest);
            break;
        case SelectionClear:
            // A clear older than our latest claim is about an ownership that own() has already
            // replaced: with a claim at 5000, one stamped 4800 is ignored.
            for (std::size_t i = 0; i < m_selections.size(); ++i)
                if (event.xselectionclear.selection == m_selections[i] && event.xselectionclear.time >= m_owned_since[i])
                    notify_lost(replace_content(i, nullptr));
            break;
        case PropertyNotify:
            // The reader deletes the property when it has taken a piece, which is the sign to send
            // the next.
            if (event.xproperty.state == PropertyDelete)
                continue_transfer(event.xproperty.window, event.xproperty.atom);
            break;
        default:
            break;
        }
    }

    // A timestamp from the server, as the selection rules want instead of CurrentTime.
    Time server_time()
    {
        auto* d = m_server.get();
        // Appending nothing leaves the property's data as it is but still raises a PropertyNotify,
        // which carries the server's time.
        XChangeProperty(d, m_window, m_stamp_property, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
        XSync(d, False);
        XEvent event;
        if (XCheckTypedWindowEvent(d, m_window, PropertyNotify, &event) && event.xproperty.atom == m_stamp_property)
            return event.xproperty.time;
        return CurrentTime;
    }

    std::shared_ptr<OwnedContent> replace_content(std::size_t i, std::shared_ptr<OwnedContent> content)
    {
        std::lock_guard lock(m_content_mutex);
        // The old content leaves the table with the swap and goes to one caller only, which is why
        // on_lost is called once. Callers do that after the lock is released.
        std::swap(m_content[i], content);
        return content;
    }

    static void notify_lost(std::shared_ptr<OwnedContent> const& content)
    {
        if (content && content->offer.on_lost)
            content->offer.on_lost();
    }

    void answer(XSelectionRequestEvent const& request)
    {
        auto* d = m_server.get();
        // Old clients leave the property empty, and by convention the target's name is used in its
        // place.
        Atom property = request.property == None ? request.target : request.property;
        std::size_t const i = request.selection == m_selections[1] ? 1 : 0;
        std::shared_ptr<OwnedContent> content;
        {
            std::lock_guard lock(m_content_mutex);
            content = m_content[i];
        }
        // The reader's window may vanish at any moment. Without the trap, Xlib's default handler
        // would end the process on the resulting error.
        x11::ErrorTrap trap(d);
        // Index 0 also stands for any selection that is not PRIMARY, so the atom is compared
        // again. A request stamped before our claim was meant for the previous owner and is
        // refused.
        bool const ours = request.selection == m_selections[i] && content
            && (request.time == CurrentTime || request.time >= m_owned_since[i]);
        if (!ours || !serve(*content, request, property, m_owned_since[i]))
            property = None;
        // A reply goes out in every case, with no property for a refusal, so the reader is not
        // left waiting.
        XSelectionEvent reply {};
        reply.type = SelectionNotify;
        reply.display = d;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.property = property;
        reply.time = request.time;
        XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        if (trap.sync_failed())
            log::debug(kLogTarget, "A clipboard reader vanished before it got its answer");
    }

    bool serve(OwnedContent const& content, XSelectionRequestEvent const& request, Atom property, Time owned_since)
    {
        auto* d = m_server.get();
        auto const target = x11::atom_name(d, request.target);
        if (request.target == m_targets) {
            // Xlib takes 32-bit items as an array of long, even where a long has 64 bits.
            std::vector<long> atoms { static_cast<long>(m_targets), static_cast<long>(m_timestamp) };
            for (auto const& format : content.offer.formats)
                atoms.push_back(static_cast<long>(x11::atom(d, format.target.c_str())));
            if (content.offer.render_text)
                for (char const* name : kTextTargets)
                    atoms.push_back(static_cast<long>(x11::atom(d, name)));
            XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                reinterpret_cast<unsigned char const*>(atoms.data()), static_cast<int>(atoms.size()));
            return true;
        }
        if (request.target == m_timestamp) {
            long stamp = static_cast<long>(owned_since);
            XChangeProperty(d, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                reinterpret_cast<unsigned char const*>(&stamp), 1);
            return true;
        }
        // Fixed formats are tried before the rendered text, so one offered under a text name takes
        // its place.
        for (auto const& format : content.offer.formats) {
            if (format.target != target)
                continue;
            Atom const type = x11::atom(d, (format.type.empty() ? format.target : format.type).c_str());
            send_data(request.requestor, property, type, format.format,
                std::make_shared<std::vector<std::uint8_t> const>(format.data));
            return true;
        }
        if (content.offer.render_text && is_text_target(target)) {
            if (content.offer.on_text_request)
                content.offer.on_text_request();
            auto text = content.offer.render_text();
            // The type tells the reader the encoding. TEXT leaves the choice to the owner, so it
            // is answered as UTF8_STRING, while STRING has to be Latin-1.
            Atom type = request.target;
            if (target == "STRING")
                text = utf8_to_latin1(text);
            else if (target == "TEXT")
                type = m_utf8;
            send_data(request.requestor, property, type, 8,
                std::make_shared<std::vector<std::uint8_t> const>(text.begin(), text.end()));
            return true;
        }
        return false;
    }

    void send_data(Window requestor, Atom property, Atom type, int format,
        std::shared_ptr<std::vector<std::uint8_t> const> data)
    {
        auto* d = m_server.get();
        if (data->size() <= m_chunk) {
            x11::write_property(d, requestor, property, type, format, data->data(), data->size());
            return;
        }
        // Must come before the announcement, or the reader could delete the property before we are
        // told about such changes, and the transfer would stall.
        XSelectInput(d, requestor, PropertyChangeMask);
        long size = static_cast<long>(data->size());
        XChangeProperty(d, requestor, property, m_incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
        // No data has been sent yet. The first piece goes out when the reader deletes the
        // announcement.
        m_transfers.push_back({ requestor, property, type, format, std::move(data), 0, false,
            Clock::now() + m_options.transfer_timeout });
    }

    // Sends one piece for each deletion. With m_chunk at 131,070, an answer of 300,000 bytes goes
    // as 131,070, 131,070 and 37,860 bytes, then an empty piece, and the deletion of that one
    // removes the entry.
    void continue_transfer(Window window, Atom property)
    {
        auto* d = m_server.get();
        auto found = std::find_if(m_transfers.begin(), m_transfers.end(),
            [&](auto const& t) { return t.requestor == window && t.property == property; });
        if (found == m_transfers.end())
            return;
        x11::ErrorTrap trap(d);
        auto& transfer = *found;
        if (transfer.finished) {
            m_transfers.erase(found);
            stop_watching(window);
            return;
        }
        std::size_t const unit = static_cast<std::size_t>(transfer.format / 8);
        // Rounded down to whole items: for 32-bit data a chunk of 131,070 bytes becomes 131,068.
        std::size_t const piece = std::min(m_chunk / unit * unit, transfer.data->size() - transfer.offset);
        x11::write_property(d, window, property, transfer.type, transfer.format, transfer.data->data() + transfer.offset, piece);
        transfer.offset += piece;
        transfer.finished = piece == 0;
        transfer.deadline = Clock::now() + m_options.transfer_timeout;
        if (trap.sync_failed()) {
            // The entry has to go first, since stop_watching() looks for transfers that remain for
            // the window.
            m_transfers.erase(found);
            stop_watching(window);
        }
    }

    void stop_watching(Window window)
    {
        // One reader can have several transfers running. Its events are given up only with the
        // last of them, or the others would stop.
        if (std::none_of(m_transfers.begin(), m_transfers.end(), [&](auto const& t) { return t.requestor == window; })) {
            x11::ErrorTrap trap(m_server.get());
            XSelectInput(m_server.get(), window, NoEventMask);
            trap.sync_failed();
        }
    }

    // Drops readers that stopped taking pieces, which would otherwise keep their data in memory
    // for good.
    void expire_transfers()
    {
        auto const now = Clock::now();
        for (auto it = m_transfers.begin(); it != m_transfers.end();) {
            if (it->deadline > now) {
                ++it;
                continue;
            }
            Window const window = it->requestor;
            it = m_transfers.erase(it);
            stop_watching(window);
        }
    }

    ServiceOptions m_options;
    x11::DisplayPtr m_server;
    x11::DisplayPtr m_reader;
    Window m_window { None };
    Window m_reader_window { None };
    std::array<Atom, 2> m_selections {};
    Atom m_clipboard {}, m_targets {}, m_timestamp {}, m_incr {}, m_utf8 {}, m_stamp_property {};
    Atom m_reader_property {}, m_reader_incr { None };
    int m_fixes_event_base { 0 };
    // The server's limit counts units of four bytes. A limit of 65,535 units gives half of 262,140
    // bytes, so 131,070, and larger limits are capped at 256 KiB.
    std::size_t m_chunk { 0 };
    // Server time of the latest claim for each selection, also given out as the answer to
    // TIMESTAMP.
    std::array<Time, 2> m_owned_since { CurrentTime, CurrentTime };

    std::mutex m_content_mutex;
    // Null where we offer nothing. The pointers are swapped and copied under m_content_mutex.
    std::array<std::shared_ptr<OwnedContent>, 2> m_content;
    std::vector<Transfer> m_transfers;
    // Raised on the service thread and read from any other, hence atomic.
    std::array<std::atomic<std::uint32_t>, 2> m_sequence {};

    std::mutex m_read_mutex;
    bool m_timed_out { false };

    ServiceQueue m_work;
    std::thread m_thread;
};

}

bool is_meta_target(std::string const& target)
{
    return std::any_of(std::begin(kMetaTargets), std::end(kMetaTargets), [&](char const* name) { return target == name; });
}

bool is_text_target(std::string const& target)
{
    return std::any_of(std::begin(kTextTargets), std::end(kTextTargets), [&](char const* name) { return target == name; });
}

Result<std::shared_ptr<Clipboard>> start_x11_clipboard(ServiceOptions options)
{
    auto server = TRY(x11::open_display(options.display));
    auto reader = TRY(x11::open_display(options.display));
    int event_base = 0, error_base = 0;
    // Checked before the service is built, because the constructor queries the extension again
    // without looking at the result.
    if (!XFixesQueryExtension(server.get(), &event_base, &error_base))
        return Error("The X server has no XFixes extension");
    auto service = std::make_shared<X11Clipboard>(std::move(options), std::move(server), std::move(reader));
    // Started only when the object is complete, since the thread uses its members at once.
    service->start();
    return std::shared_ptr<Clipboard>(std::move(service));
}

}
