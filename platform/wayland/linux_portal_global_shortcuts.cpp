/*
 * Offers system-wide shortcuts through the desktop portal's GlobalShortcuts interface, for Wayland
 * sessions. Registrations collect in a service object, which sends the whole wanted set to the
 * desktop in a fresh portal session whenever that set has to change. Presses and releases come
 * back as D-Bus signals on a thread of the service's own, are matched by id to a registration and
 * go on to its handler. If the desktop closes the session, another thread binds the set again. The
 * key descriptions the desktop reports are kept in a mutex-guarded map outside the service, so
 * free functions can read them without it.
 */
#include "platform/wayland/portal.hpp"
#include "platform/wayland/portal_request.hpp"
#include "platform/wayland/portal_shortcuts.hpp"
#include "shell/shortcut_delivery.hpp"
#include "shell/shortcut_text.hpp"
#include "utils/logging.hpp"

#include <xkbcommon/xkbcommon.h>

#include <X11/X.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

namespace korvid::platform::wayland {

namespace {

constexpr char kLogTarget[] = "korvid_app_lib::shortcut::platform_shortcuts";
constexpr char kInterface[] = "org.freedesktop.portal.GlobalShortcuts";
// Binding may show the desktop's dialog.
constexpr std::chrono::seconds kBindBound { 180 };
constexpr std::chrono::seconds kSessionBound { 30 };

// Written from the threads that bind and from the signal thread, and read by the free functions at
// the end, hence a lock of its own. The key is the shortcut's id, the value the desktop's
// description of the trigger.
std::mutex g_triggers_mutex;
std::map<std::string, std::string> g_triggers;

// The trigger in the form the portal's preferred_trigger takes: "CTRL+SHIFT+space".
std::string preferred_trigger(shell::Shortcut const& shortcut)
{
    // The lookup ignores case, and the name sent is the one xkbcommon gives back for the keysym,
    // so "SPACE" goes out as "space". A name xkbcommon does not know yields an empty trigger,
    // which shortcut_list leaves out of the offer.
    auto const keysym = xkb_keysym_from_name(shortcut.key_name.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
    if (keysym == XKB_KEY_NoSymbol)
        return {};
    char name[64];
    if (xkb_keysym_get_name(keysym, name, sizeof name) <= 0)
        return {};
    std::string trigger;
    // The words follow the order of this list, not the order the user wrote them in: ControlMask
    // (4) and Mod1Mask (8) together give modifiers 12, and with the key "a" the result is
    // "CTRL+ALT+a".
    for (auto [mask, word] : { std::pair { ControlMask, "CTRL" }, { Mod1Mask, "ALT" }, { ShiftMask, "SHIFT" }, { Mod4Mask, "LOGO" } })
        if (shortcut.modifiers & mask)
            trigger += std::string(word) + "+";
    return trigger + name;
}

std::string random_token()
{
    std::random_device random;
    return fmt::format("korvid_{:08x}{:08x}", random(), random());
}

struct Registration {
    shell::Shortcut shortcut;
    shell::ShortcutHandler handler;
    // The shortcut's text. It goes to the portal as the shortcut's id and comes back in the
    // signals, so it is what ties an activation to its handler.
    std::string id;
};

// A shortcut as the desktop was told it.
struct Bound {
    shell::Shortcut shortcut;
    std::string id;
    // Part of the comparison below: it decides whether a bare key is offered with a trigger, so a
    // change of this flag alone makes end_set bind again.
    bool reserved { false };
    bool operator==(Bound const&) const = default;
};

void close_session(GDBusConnection* bus, std::string const& session)
{
    // No error is collected, since callers go on in the same way whether the session was still
    // there or not. The call blocks until the answer or the timeout.
    GVariant* closed = g_dbus_connection_call_sync(bus, portal::kBusName, session.c_str(), "org.freedesktop.portal.Session",
        "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, portal::kCallTimeoutMs, nullptr, nullptr);
    if (closed)
        g_variant_unref(closed);
}

// The result is a floating reference: the builder or g_variant_new it is passed to takes it over,
// so callers must not unref it.
GVariant* shortcut_list(std::vector<Bound> const& wanted)
{
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    for (auto const& registration : wanted) {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(("Korvid: " + registration.id).c_str()));
        // The desktop holds a bound key for the whole session and no application hears it any
        // more: a key without modifiers that is wanted only now and then (Escape to cancel a
        // dictation) is offered without a trigger, for the user to assign one in the desktop's
        // settings.
        bool const bare = registration.shortcut.modifiers == 0;
        // Both conditions must hold to withhold the trigger. F9 without modifiers that is
        // registered but not reserved is still offered as "F9", and a reserved combination with
        // modifiers keeps its trigger too.
        if (auto const trigger = preferred_trigger(registration.shortcut); !trigger.empty() && !(registration.reserved && bare))
            g_variant_builder_add(&properties, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
        g_variant_builder_add(&shortcuts, "(s@a{sv})", registration.id.c_str(), g_variant_builder_end(&properties));
    }
    return g_variant_builder_end(&shortcuts);
}

void record_triggers(GVariant* shortcuts)
{
    if (!shortcuts)
        return;
    // Entries are added or overwritten, none removed: an id the list does not name keeps its
    // description until unregister drops it.
    std::lock_guard lock(g_triggers_mutex);
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    char const* id = nullptr;
    GVariant* properties = nullptr;
    // "&s" borrows the id from the list, while "@a{sv}" hands out a new reference, which has to be
    // released in every round.
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
        g_triggers[id] = portal::lookup_string(properties, "trigger_description");
        g_variant_unref(properties);
    }
}

// How many of `wanted` the desktop's answer lists as bound.
std::size_t bound_count(GVariant* results, std::vector<Bound> const& wanted)
{
    GVariant* bound = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    if (!bound)
        return 0;
    // Counts entries of the answer, not of `wanted`: ids that were not asked for add nothing. An
    // answer without a list of the expected type has already returned 0.
    std::size_t count = 0;
    GVariantIter iter;
    g_variant_iter_init(&iter, bound);
    char const* id = nullptr;
    GVariant* properties = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
        count += std::any_of(wanted.begin(), wanted.end(), [&](Bound const& w) { return w.id == id; }) ? 1 : 0;
        g_variant_unref(properties);
    }
    g_variant_unref(bound);
    return count;
}

void record_triggers_of(GVariant* results)
{
    GVariant* bound = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    record_triggers(bound);
    if (bound)
        g_variant_unref(bound);
}

// A session under the stored token. The shortcuts go along as well: KDE Plasma 5 takes the
// set a session binds from its creation.
Result<std::string> create_session(GDBusConnection* bus, std::vector<Bound> const& wanted)
{
    auto token = portal_memory_load(kShortcutSessionTokenKey).value_or("");
    if (token.empty()) {
        // Saved before the request, so later sessions, also those of a later run, ask under the
        // same token. Without a portal memory to load from and save to, each call makes a new one.
        token = random_token();
        portal_memory_save(kShortcutSessionTokenKey, token);
    }
    auto created = TRY(portal::request(bus, kInterface, "CreateSession", [&](std::string const& request_token) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(request_token.c_str()));
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
        // Empty when the service is first opened; bind passes the full set.
        if (!wanted.empty())
            g_variant_builder_add(&options, "{sv}", "shortcuts", shortcut_list(wanted));
        return g_variant_new("(@a{sv})", g_variant_builder_end(&options));
    }, kSessionBound));
    if (created.verdict != portal::Verdict::Granted)
        return portal::refused("The global-shortcuts session was not created", created.verdict);
    auto session = portal::lookup_string(created.results.get(), "session_handle");
    if (session.empty())
        return Error("The global-shortcuts portal created a session without a handle");
    record_triggers_of(created.results.get());
    return session;
}

// Three kinds of threads meet here: the callers, the signal thread and the rebind thread.
// m_bind_mutex is taken before m_mutex and stays held while the desktop is asked; m_mutex is held
// only briefly, so signals can still be delivered during a bind that waits for the user.
class PortalGlobalShortcuts final : public shell::GlobalShortcutService {
public:
    PortalGlobalShortcuts(utils::MainThread& main, GDBusConnection* bus, std::string session)
        : m_main(main), m_bus(bus), m_session(std::move(session)), m_context(g_main_context_new()),
          m_loop(g_main_loop_new(m_context, FALSE))
    {
        std::mutex ready_mutex;
        std::condition_variable ready_changed;
        bool ready = false;
        m_thread = std::thread([&] {
            // GDBus delivers a signal to the context that was the thread's default when it was
            // subscribed. The push must therefore come before the subscriptions, or the callbacks
            // would not run in this thread's loop.
            g_main_context_push_thread_default(m_context);
            for (auto const* signal : { "Activated", "Deactivated", "ShortcutsChanged" })
                m_subscriptions.push_back(g_dbus_connection_signal_subscribe(m_bus, portal::kBusName, kInterface, signal,
                    portal::kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr));
            // The desktop ends the session when its shortcut service restarts: its keys are
            // then heard by nobody until the set is bound again.
            m_subscriptions.push_back(g_dbus_connection_signal_subscribe(m_bus, portal::kBusName,
                "org.freedesktop.portal.Session", "Closed", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_session_closed,
                this, nullptr));
            {
                std::lock_guard lock(ready_mutex);
                ready = true;
            }
            ready_changed.notify_all();
            g_main_loop_run(m_loop);
            for (auto subscription : m_subscriptions)
                g_dbus_connection_signal_unsubscribe(m_bus, subscription);
            g_main_context_pop_thread_default(m_context);
        });
        // Returning only after the subscriptions exist means no signal of a later bind is missed.
        // The predicate covers a thread that was ready before the wait began.
        std::unique_lock lock(ready_mutex);
        ready_changed.wait(lock, [&] { return ready; });
    }

    ~PortalGlobalShortcuts() override
    {
        // The order matters: with the signal thread joined, no callback can start another rebind,
        // and only then is a running one told to end and waited for. A bind in progress is not cut
        // short.
        g_main_loop_quit(m_loop);
        m_thread.join();
        {
            std::lock_guard lock(m_rebind_mutex);
            m_ending = true;
        }
        if (m_rebind.joinable())
            m_rebind.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
        // Last, because a rebind that was still running may have replaced the session.
        close_session(m_bus, session());
    }

    Result<shell::Shortcut> parse(std::string_view text) override
    {
        // Text that cannot be read returns its error here. The key name kept in the result is what
        // preferred_trigger later looks up.
        auto const words = TRY(shell::read_shortcut_text(text));
        // The key's ordinal stands for it: the desktop, not a keymap, maps it to a key.
        return shell::Shortcut { words.modifiers, static_cast<unsigned>(words.key) + 1,
            std::string(vesko::keys::key_names(words.key)) };
    }

    // Asks about registrations, not about the desktop: a combination that was unregistered but is
    // still bound there counts as not registered.
    bool is_registered(shell::Shortcut const& shortcut) override
    {
        std::lock_guard lock(m_mutex);
        return find(shortcut) != m_registrations.end();
    }

    // A combination the desktop has bound already is only listened to: each binding may open
    // the desktop's dialog or its settings, which takes the focus (and a dictation's text) away.
    Result<void> register_shortcut(shell::Shortcut const& shortcut, shell::ShortcutHandler handler) override
    {
        // Held until the desktop has answered, so two changes cannot replace each other's session;
        // a second caller may wait as long as a dialog is open.
        std::lock_guard bind_lock(m_bind_mutex);
        std::vector<Bound> wanted;
        {
            std::lock_guard lock(m_mutex);
            if (find(shortcut) != m_registrations.end())
                return Error::format("'{}' is already registered", text(shortcut));
            // Added before binding because wanted_set reads the registrations; a failed bind takes
            // it out again below.
            m_registrations.push_back({ shortcut, std::move(handler), text(shortcut) });
            // Success is provisional inside a set: nothing has been asked of the desktop yet, and
            // end_set removes the registration if the binding fails.
            if (m_set_open) {
                m_set_ids.push_back(text(shortcut));
                return {};
            }
            // This is how a reserved key comes into use without a dialog: Escape, reserved by
            // end_set and bound then, can be registered and unregistered for each dictation while
            // the session stays the same.
            if (is_bound(shortcut))
                return {};
            wanted = wanted_set();
        }
        if (auto bound = bind(wanted); !bound) {
            std::lock_guard lock(m_mutex);
            // The entry is still there although m_mutex was released meanwhile, because whatever
            // erases registrations holds m_bind_mutex. It is searched anew since an iterator would
            // not be safe to keep across the unlock.
            m_registrations.erase(find(shortcut));
            return bound;
        }
        return {};
    }

    // The desktop keeps the combination until the set is bound again (a binding changes, or
    // the run ends); its presses are no longer delivered.
    Result<void> unregister(shell::Shortcut const& shortcut) override
    {
        std::lock_guard bind_lock(m_bind_mutex);
        bool reserved = false;
        {
            std::lock_guard lock(m_mutex);
            auto found = find(shortcut);
            if (found == m_registrations.end())
                return Error::format("'{}' is not registered", text(shortcut));
            m_registrations.erase(found);
            // Forgets a press that is still down, so the Deactivated that follows finds nothing to
            // release.
            m_held.erase(text(shortcut));
            reserved = is_reserved(shortcut);
        }
        // A reserved combination stays in the wanted set, so its description stays available too.
        if (!reserved) {
            std::lock_guard lock(g_triggers_mutex);
            g_triggers.erase(text(shortcut));
        }
        return {};
    }

    std::string text(shell::Shortcut const& shortcut) override { return shell::shortcut_text(shortcut); }

    // Opens a group of registrations that end_set binds at once: three shortcuts registered in
    // between cost one binding instead of three. Each begin_set needs its end_set, or later
    // registrations are never sent to the desktop.
    void begin_set() override
    {
        std::lock_guard lock(m_mutex);
        m_set_open = true;
        m_set_ids.clear();
    }

    Result<void> end_set(std::vector<shell::Shortcut> const& reserved) override
    {
        std::lock_guard bind_lock(m_bind_mutex);
        std::vector<Bound> wanted;
        {
            std::lock_guard lock(m_mutex);
            m_set_open = false;
            m_reserved = reserved;
            wanted = wanted_set();
            // Compares order as well as content. If a set is unregistered and registered again
            // unchanged and in the same order, the desktop is left alone; the same shortcuts in
            // another order are bound anew.
            if (wanted == m_bound)
                return {};
        }
        auto bound = bind(wanted);
        if (!bound) {
            // What was registered for the set is not held: the callers hear it, the state says it.
            std::lock_guard lock(m_mutex);
            // Only what came in since begin_set goes; registrations from before the set stay.
            for (auto const& id : m_set_ids)
                std::erase_if(m_registrations, [&](Registration const& r) { return r.id == id; });
        }
        std::lock_guard lock(m_mutex);
        m_set_ids.clear();
        return bound;
    }

private:
    // The caller holds m_mutex, and the iterator is good only until it is released or the vector
    // changes.
    std::vector<Registration>::iterator find(shell::Shortcut const& shortcut)
    {
        for (auto it = m_registrations.begin(); it != m_registrations.end(); ++it)
            if (it->shortcut == shortcut)
                return it;
        return m_registrations.end();
    }

    bool is_bound(shell::Shortcut const& shortcut) const
    {
        return std::any_of(m_bound.begin(), m_bound.end(), [&](Bound const& b) { return b.shortcut == shortcut; });
    }

    bool is_reserved(shell::Shortcut const& shortcut) const
    {
        return std::find(m_reserved.begin(), m_reserved.end(), shortcut) != m_reserved.end();
    }

    // What the desktop should hold: every registration and every reserved combination.
    std::vector<Bound> wanted_set()
    {
        std::vector<Bound> wanted;
        for (auto const& registration : m_registrations)
            wanted.push_back({ registration.shortcut, registration.id, is_reserved(registration.shortcut) });
        // A reserved combination that is also registered is listed once, already marked by the
        // loop above. With Ctrl+Space registered and Escape reserved the result is those two in
        // that order, and it stays equal when Escape is registered after Ctrl+Space.
        for (auto const& reserved : m_reserved)
            if (find(reserved) == m_registrations.end())
                wanted.push_back({ reserved, text(reserved), true });
        return wanted;
    }

    // Returns a copy, as bind may replace the handle from another thread at any moment.
    std::string session() const
    {
        std::lock_guard lock(m_session_mutex);
        return m_session;
    }

    // Binds the whole set in a session of its own: the desktop answers with the trigger it
    // assigned to each.
    Result<void> bind(std::vector<Bound> const& wanted)
    {
        // No session is ours while it is replaced: closing the old one is no desktop's doing.
        std::string old;
        {
            std::lock_guard lock(m_session_mutex);
            // With the handle emptied first, a Closed signal for the old path no longer matches in
            // on_session_closed and starts no rebind. Callers hold m_bind_mutex but not m_mutex,
            // which is taken below.
            old = std::exchange(m_session, std::string());
        }
        close_session(m_bus, old);
        {
            std::lock_guard lock(m_mutex);
            // The desktop drops the keys with the old session. If a step below fails this stays
            // empty, so a later registration does not take its key for bound.
            m_bound.clear();
        }
        auto fresh = TRY(create_session(m_bus, wanted));
        {
            std::lock_guard lock(m_session_mutex);
            // Set before the shortcuts are bound, so signals that arrive ahead of the reply
            // already pass the session check in on_signal.
            m_session = fresh;
        }
        auto reply = TRY(portal::request(m_bus, kInterface, "BindShortcuts", [&](std::string const& token) {
            GVariantBuilder options;
            g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
            return g_variant_new("(o@a(sa{sv})s@a{sv})", fresh.c_str(), shortcut_list(wanted), "", g_variant_builder_end(&options));
        }, kBindBound));
        if (reply.verdict != portal::Verdict::Granted)
            return portal::refused("The desktop did not bind the shortcuts", reply.verdict);
        // The printed text belongs to the caller and is released with g_free.
        if (char* printed = g_variant_print(reply.results.get(), TRUE)) {
            log::debug(kLogTarget, "The desktop bound the shortcuts: {}", printed);
            g_free(printed);
        }
        record_triggers_of(reply.results.get());
        // A desktop that grants the request may still bind nothing (KDE, for an application
        // without a desktop id it knows): no key of ours would ever be heard.
        if (!wanted.empty() && bound_count(reply.results.get(), wanted) == 0)
            return Error("The desktop bound none of the shortcuts");
        std::lock_guard lock(m_mutex);
        // Holds what was asked for, not what was confirmed: with three wanted and one listed in
        // the answer, the bind succeeds and all three are recorded.
        m_bound = wanted;
        return {};
    }

    static void on_signal(GDBusConnection*, char const*, char const*, char const*, char const* signal, GVariant* parameters,
        gpointer data)
    {
        auto* self = static_cast<PortalGlobalShortcuts*>(data);
        std::string_view const name = signal;
        // A match rule's arg0 reads strings only: the session, an object path, is checked here.
        char const* session = nullptr;
        g_variant_get_child(parameters, 0, "&o", &session);
        // Also drops signals while bind has the handle emptied, since an empty string equals no
        // object path.
        if (!session || self->session() != session)
            return;
        if (name == "ShortcutsChanged") {
            GVariant* shortcuts = nullptr;
            g_variant_get_child(parameters, 1, "@a(sa{sv})", &shortcuts);
            record_triggers(shortcuts);
            g_variant_unref(shortcuts);
            return;
        }
        char const* id = nullptr;
        g_variant_get_child(parameters, 1, "&s", &id);
        self->deliver(id, name == "Activated");
    }

    // Runs on the signal thread. The subscription names no object path because the session's path
    // can change with each bind, so the path is compared here.
    static void on_session_closed(GDBusConnection*, char const*, char const* path, char const*, char const*, GVariant*,
        gpointer data)
    {
        auto* self = static_cast<PortalGlobalShortcuts*>(data);
        if (!path || self->session() != path)
            return;
        std::lock_guard lock(self->m_rebind_mutex);
        if (self->m_ending)
            return;
        // Requests merge: however many closings arrive while one rebind runs, they lead to one
        // more round.
        self->m_rebind_wanted = true;
        if (self->m_rebinding)
            return; // the running rebind goes round once more
        // Joining under the lock cannot deadlock: m_rebinding is false only once that thread has
        // passed its last locked block, so it needs the mutex no more.
        if (self->m_rebind.joinable())
            self->m_rebind.join(); // one that has just ended
        self->m_rebinding = true;
        // Off the signal thread: binding waits for the desktop's answers.
        self->m_rebind = std::thread([self] {
            for (;;) {
                {
                    std::lock_guard lock(self->m_rebind_mutex);
                    // The check and the clearing of m_rebinding share one lock. A closing is thus
                    // either seen by this loop or finds the flag cleared and starts a new thread;
                    // none falls in between.
                    if (!self->m_rebind_wanted || self->m_ending) {
                        self->m_rebinding = false;
                        return;
                    }
                    self->m_rebind_wanted = false;
                }
                // Called without the lock, so the signal thread can note another closing during
                // the bind.
                self->bind_again();
            }
        });
    }

    void bind_again()
    {
        log::info(kLogTarget, "The desktop closed the global-shortcuts session; binding the shortcuts again");
        // The ids are copied first because deliver takes m_mutex itself and also erases from
        // m_held.
        std::vector<std::string> held;
        {
            std::lock_guard lock(m_mutex);
            for (auto const& [id, press] : m_held)
                held.push_back(id);
        }
        // A key down in the old session comes up in none: it is let go now.
        for (auto const& id : held)
            deliver(id, false);
        std::lock_guard bind_lock(m_bind_mutex);
        std::vector<Bound> wanted;
        {
            std::lock_guard lock(m_mutex);
            wanted = wanted_set();
        }
        if (wanted.empty())
            return;
        // A failure is only logged and the registrations are kept, so a later bind includes them
        // again.
        if (auto bound = bind(wanted); !bound)
            log::warn(kLogTarget, "The shortcuts could not be bound again: {}", bound.error().message());
    }

    void deliver(std::string const& id, bool pressed)
    {
        // Copied out under the lock and used after it, so the handler does not run under m_mutex
        // and may itself call into the service.
        Registration registration;
        std::shared_ptr<shell::PressDelivery> press;
        {
            std::lock_guard lock(m_mutex);
            if (pressed) {
                if (m_held.contains(id))
                    return; // a repeated activation
                auto found = std::find_if(m_registrations.begin(), m_registrations.end(), [&](auto const& r) { return r.id == id; });
                if (found == m_registrations.end())
                    return;
                press = std::make_shared<shell::PressDelivery>();
                m_held[id] = press;
                registration = *found;
            } else {
                // A release counts only after a press that was delivered; one without an entry is
                // dropped. The entry goes even if the registration has vanished, so the next press
                // is not taken for a repeat.
                auto held = m_held.find(id);
                if (held == m_held.end())
                    return;
                press = held->second;
                m_held.erase(held);
                auto found = std::find_if(m_registrations.begin(), m_registrations.end(), [&](auto const& r) { return r.id == id; });
                if (found == m_registrations.end())
                    return;
                registration = *found;
            }
        }
        if (pressed)
            shell::deliver_press(m_main, press, registration.handler, registration.shortcut);
        else
            shell::deliver_release(*press, registration.handler, registration.shortcut);
    }

    utils::MainThread& m_main;
    // Borrowed: this class neither adds a reference nor releases one.
    GDBusConnection* m_bus;
    mutable std::mutex m_session_mutex;
    std::string m_session;
    // Must stay declared before m_loop, which is created from it; members are initialised in the
    // order of declaration.
    GMainContext* m_context;
    GMainLoop* m_loop;
    std::thread m_thread;
    // Filled and emptied of its subscriptions on the signal thread alone, so it needs no lock.
    std::vector<guint> m_subscriptions;
    std::mutex m_bind_mutex;
    // Guards the registrations, the bound and reserved lists, the state of the open set and the
    // held presses.
    std::mutex m_mutex;
    std::vector<Registration> m_registrations;
    // May still hold combinations that were unregistered since; that is what lets them be
    // registered again without a new binding.
    std::vector<Bound> m_bound;
    std::vector<shell::Shortcut> m_reserved;
    bool m_set_open { false };
    std::vector<std::string> m_set_ids;
    // One entry for each key that is down now, by id; the release takes up the same PressDelivery
    // its press was given.
    std::map<std::string, std::shared_ptr<shell::PressDelivery>> m_held;
    // Guards the three flags below and the start of m_rebind.
    std::mutex m_rebind_mutex;
    std::thread m_rebind;
    bool m_ending { false };
    bool m_rebind_wanted { false };
    bool m_rebinding { false };
};


}

std::string portal_trigger_for(std::string_view binding_text)
{
    auto const words = shell::read_shortcut_text(binding_text);
    if (!words)
        return {};
    // The id must come out exactly as text() made it at registration. The key number is 0 here but
    // the ordinal plus one in parse, so the lookup relies on shortcut_text not depending on it.
    auto const id = shell::shortcut_text({ words->modifiers, 0, std::string(vesko::keys::key_names(words->key)) });
    std::lock_guard lock(g_triggers_mutex);
    auto const found = g_triggers.find(id);
    return found == g_triggers.end() ? std::string() : found->second;
}

// A copy taken under the lock, so callers can walk it while bindings change.
std::map<std::string, std::string> portal_shortcut_triggers()
{
    std::lock_guard lock(g_triggers_mutex);
    return g_triggers;
}

Result<std::unique_ptr<shell::GlobalShortcutService>> open_portal_global_shortcuts(utils::MainThread& main)
{
    auto* bus = TRY(portal::session_bus());
    // The first session is opened without shortcuts. It shows that the portal answers before any
    // thread is started, and the first bind replaces it. The service keeps a reference to `main`,
    // which must outlive it.
    auto session = TRY(create_session(bus, {}));
    log::info(kLogTarget, "Global shortcuts through the desktop portal (session {})", session);
    return std::unique_ptr<shell::GlobalShortcutService>(std::make_unique<PortalGlobalShortcuts>(main, bus, session));
}

}
