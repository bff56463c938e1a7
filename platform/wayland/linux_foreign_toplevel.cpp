/*
 * Keeps a record of the compositor's toplevel windows over the wlr foreign-toplevel protocol and
 * answers window queries from it. The manager's listener makes an entry for a new handle, the
 * handle's listener gathers changes in the pending fields, and `done` moves them to the fields the
 * queries read. The queries for the active, existing and minimised windows make a roundtrip first;
 * title and application id are read as they stand. Public methods that touch the map hold one
 * mutex, while the handlers take no lock of their own.
 */
#include "platform/wayland/layers.hpp"
#include "platform/wayland/wayland_connection.hpp"

#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <map>
#include <mutex>

namespace korvid::platform::wayland {

namespace {

using focus::WindowId;

// One toplevel as the compositor last described it; a description holds from its `done`.
struct Toplevel {
    WindowId id { 0 };
    std::string title;
    std::string app_id;
    bool activated { false };
    bool minimised { false };
    bool closed { false };
    // Changes since the last `done`.
    std::string pending_title;
    std::string pending_app_id;
    bool pending_activated { false };
    bool pending_minimised { false };
};

class ForeignToplevels final : public focus::WindowSystem {
public:
    ForeignToplevels(std::unique_ptr<Connection> connection, wl_seat* seat, zwlr_foreign_toplevel_manager_v1* manager)
        : m_connection(std::move(connection)), m_seat(seat), m_manager(manager)
    {
        // The listener must be in place before start() makes the first roundtrip: libwayland
        // discards events for a proxy that has no listener.
        zwlr_foreign_toplevel_manager_v1_add_listener(m_manager, &kManagerListener, this);
    }

    ~ForeignToplevels() override
    {
        // Handles of closed windows are already out of the map, so none is destroyed twice. The
        // connection is a member and outlives this body.
        for (auto& [handle, toplevel] : m_toplevels)
            zwlr_foreign_toplevel_handle_v1_destroy(handle);
        if (m_manager)
            zwlr_foreign_toplevel_manager_v1_stop(m_manager);
        if (m_seat)
            wl_seat_destroy(m_seat);
        (void)m_connection->flush();
    }

    Result<void> start() { return m_connection->roundtrip(); }

    std::optional<WindowId> active_window() override
    {
        std::lock_guard lock(m_mutex);
        refresh();
        for (auto const& [handle, toplevel] : m_toplevels)
            if (toplevel.activated && !toplevel.closed)
                return toplevel.id;
        return std::nullopt;
    }

    // The compositor shows no window's inner controls: the toplevel stands for its focus.
    std::optional<WindowId> focused_control(WindowId top_level) override
    {
        // exists() takes m_mutex itself. Locking it here as well would deadlock, since std::mutex
        // is not recursive.
        if (!exists(top_level))
            return std::nullopt;
        return top_level;
    }

    bool exists(WindowId id) override
    {
        std::lock_guard lock(m_mutex);
        refresh();
        return find(id) != nullptr;
    }

    bool is_minimised(WindowId id) override
    {
        std::lock_guard lock(m_mutex);
        refresh();
        auto const* toplevel = find(id);
        return toplevel && toplevel->minimised;
    }

    bool contains(WindowId window, WindowId control) override { return window == control; }

    void request_activation(WindowId id) override
    {
        std::lock_guard lock(m_mutex);
        for (auto& [handle, toplevel] : m_toplevels) {
            if (toplevel.id != id || toplevel.closed)
                continue;
            // No roundtrip comes first here, so this is the state as of the last `done`. The
            // restore is queued ahead of the activation, and the compositor handles one client's
            // requests in order.
            if (toplevel.minimised)
                zwlr_foreign_toplevel_handle_v1_unset_minimized(handle);
            zwlr_foreign_toplevel_handle_v1_activate(handle, m_seat);
            (void)m_connection->roundtrip();
            return;
        }
    }

    // Activation gives the toplevel the keyboard focus; there is nothing finer to move.
    void set_keyboard_focus(WindowId) override { }

    std::string title(WindowId id) override
    {
        std::lock_guard lock(m_mutex);
        auto const* toplevel = find(id);
        return toplevel ? toplevel->title : std::string();
    }

    std::optional<pid_t> process_id(WindowId) override { return std::nullopt; }

    std::optional<std::string> application_id(WindowId id) override
    {
        std::lock_guard lock(m_mutex);
        auto const* toplevel = find(id);
        if (!toplevel || toplevel->app_id.empty())
            return std::nullopt;
        return toplevel->app_id;
    }

private:
    // Brings the descriptions up to date; on a compositor that stopped answering, the last ones
    // stand.
    void refresh() { (void)m_connection->roundtrip(); }

    Toplevel const* find(WindowId id) const
    {
        for (auto const& [handle, toplevel] : m_toplevels)
            if (toplevel.id == id && !toplevel.closed)
                return &toplevel;
        return nullptr;
    }

    // `data` is the `this` given when the listeners were added, so the object must keep its
    // address while they are attached.
    static ForeignToplevels& self(void* data) { return *static_cast<ForeignToplevels*>(data); }
    Toplevel& of(zwlr_foreign_toplevel_handle_v1* handle) { return m_toplevels[handle]; }

    static void on_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle)
    {
        auto& toplevels = self(data);
        // The lookup creates the entry that the handle's other handlers then find. Ids count up
        // from 1 and are not reused, so the id of a closed window does not match a later one, even
        // if libwayland hands out the same pointer again.
        toplevels.of(handle).id = ++toplevels.m_last_id;
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kHandleListener, data);
    }

    static void on_finished(void* data, zwlr_foreign_toplevel_manager_v1* manager)
    {
        zwlr_foreign_toplevel_manager_v1_destroy(manager);
        // With the pointer cleared, the destructor sends no stop on a destroyed proxy.
        self(data).m_manager = nullptr;
    }

    static void on_title(void* data, zwlr_foreign_toplevel_handle_v1* handle, char const* title)
    {
        self(data).of(handle).pending_title = title;
    }

    static void on_app_id(void* data, zwlr_foreign_toplevel_handle_v1* handle, char const* app_id)
    {
        self(data).of(handle).pending_app_id = app_id;
    }

    static void on_state(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* states)
    {
        auto& toplevel = self(data).of(handle);
        // The event carries the full set of states, not a change to it, so a state missing from
        // the array is off. An array of 8 bytes holds two entries; an empty one leaves both flags
        // false.
        toplevel.pending_activated = false;
        toplevel.pending_minimised = false;
        auto const* begin = static_cast<std::uint32_t const*>(states->data);
        for (auto const* state = begin; state < begin + states->size / sizeof(std::uint32_t); ++state) {
            toplevel.pending_activated |= *state == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
            toplevel.pending_minimised |= *state == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MINIMIZED;
        }
    }

    static void on_done(void* data, zwlr_foreign_toplevel_handle_v1* handle)
    {
        auto& toplevel = self(data).of(handle);
        // The pending values are copied, not moved: an event comes only for what changed. If just
        // the title changes, the next `done` copies the same app_id again instead of an empty one.
        toplevel.title = toplevel.pending_title;
        toplevel.app_id = toplevel.pending_app_id;
        toplevel.activated = toplevel.pending_activated;
        toplevel.minimised = toplevel.pending_minimised;
    }

    static void on_closed(void* data, zwlr_foreign_toplevel_handle_v1* handle)
    {
        self(data).m_toplevels.erase(handle);
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
    }

    static constexpr zwlr_foreign_toplevel_manager_v1_listener kManagerListener { on_toplevel, on_finished };
    // libwayland keeps the pointer to this table, hence the static storage. Entries stand in the
    // protocol's event order, and unused events need an empty handler because libwayland aborts on
    // a null one.
    static constexpr zwlr_foreign_toplevel_handle_v1_listener kHandleListener {
        on_title,
        on_app_id,
        [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
        [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
        on_state,
        on_done,
        on_closed,
        [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},
    };

    std::mutex m_mutex;
    std::unique_ptr<Connection> m_connection;
    wl_seat* m_seat;
    zwlr_foreign_toplevel_manager_v1* m_manager;
    std::map<zwlr_foreign_toplevel_handle_v1*, Toplevel> m_toplevels;
    WindowId m_last_id { 0 };
};

}

Result<std::unique_ptr<focus::WindowSystem>> open_foreign_toplevel_window_system(std::string const& display)
{
    auto connection = TRY(Connection::open(display));
    // Version 3 adds the parent event, which the last entry of kHandleListener takes.
    auto* manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(connection->bind(zwlr_foreign_toplevel_manager_v1_interface, 3));
    if (!manager)
        return Error::format("The compositor on {} does not tell the active window (zwlr_foreign_toplevel_manager_v1)",
            connection->name());
    auto* seat = static_cast<wl_seat*>(connection->bind(wl_seat_interface, 5));
    auto windows = std::make_unique<ForeignToplevels>(std::move(connection), seat, manager);
    TRY(windows->start());
    return std::unique_ptr<focus::WindowSystem>(std::move(windows));
}

}
