// The listener's X11 back end: XInput2 raw events for what happens, synchronous passive grabs
// for what must be swallowed.

#include "vesko-keys/listener/listener.hpp"
#include "vesko-keys/x11/keymap.hpp"

#include "platform/input/x11_connection.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

namespace vesko::keys {

namespace {

using SteadyClock = std::chrono::steady_clock;

void write_stderr(std::string const& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

namespace xlib = korvid::platform::x11;

// The listener's connection reports what no trap caught instead of ending the process.
void write_stray_error(xlib::XErrorRecord const& error)
{
    std::fprintf(stderr, "vesko-keys: X error %d on request %d\n", error.error_code, error.request_code);
}

// One passive grab: a key code or pointer button with one exact set of core modifiers.
struct Grab {
    bool button { false };
    unsigned code { 0 };
    unsigned modifiers { 0 };
    auto operator<=>(Grab const&) const = default;
};

// Every grab the blocking set needs, each with the hotkeys it serves.
struct GrabSet {
    std::map<Grab, std::vector<Hotkey>> grabs;

    bool holds_key(unsigned code) const { return holds(false, code); }
    bool holds_button(unsigned button) const { return holds(true, button); }
    bool same_grabs(GrabSet const& other) const
    {
        return std::equal(grabs.begin(), grabs.end(), other.grabs.begin(), other.grabs.end(),
            [](auto const& a, auto const& b) { return a.first == b.first; });
    }

private:
    bool holds(bool button, unsigned code) const
    {
        auto found = grabs.lower_bound(Grab { button, code, 0 });
        return found != grabs.end() && found->first.button == button && found->first.code == code;
    }
};

constexpr std::uint32_t kFamilies[] = { Modifiers::CMD, Modifiers::SHIFT, Modifiers::CTRL, Modifiers::OPT };

}

struct KeyboardListener::Backend {
    Display* display { nullptr };
    int xi_opcode { 0 };
    Window root { 0 };
    std::shared_ptr<BlockingSet> blocking_set;
    ListenerOptions options;
    korvid::utils::Channel<KeyEvent>::Sender sender;
    KeyEventReceiver receiver;
    std::atomic<bool> running { true };
    int wake_pipe[2] { -1, -1 };
    std::thread thread;
    std::thread watchdog;

    // Shared with the waiting callers, the watchdog and the session watcher.
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t applied_generation { 0 };
    bool ended { false };
    std::deque<SessionChange> session_changes;
    std::uint64_t grab_end_requested { 0 };
    std::uint64_t grab_end_done { 0 };
    bool answer_pending { false };
    bool pending_pointer { false };
    Time pending_time { CurrentTime };
    SteadyClock::time_point pending_since;

    // The listener thread's own.
    x11::Keymap keymap;
    GrabSet grabs;
    std::set<Grab> taken_grabs;
    std::unordered_set<Hotkey, HotkeyHash> reported_taken;
    std::map<unsigned, Decision> raw_key_decisions;
    std::map<unsigned, Decision> raw_button_decisions;
    std::set<unsigned> skip_raw_key_press;
    std::set<unsigned> skip_raw_button_press;
    // While a swallowed press holds its grab, the server sends this client the device's core
    // events instead of raw ones; they are the input until the grabbed key or button goes up.
    std::optional<unsigned> active_key_grab;
    std::optional<unsigned> active_button_grab;
    // The XTest devices: their input is injected, by this program or another one.
    std::set<int> xtest_devices;
    // Key codes a person holds, and what was last reported of them.
    std::set<unsigned> held_codes;
    HeldKeys published;
    // Input was ignored during a marked injection: the held keys are read again from the server.
    bool resync_needed { false };

    ~Backend()
    {
        stop();
        if (wake_pipe[0] >= 0) {
            close(wake_pipe[0]);
            close(wake_pipe[1]);
        }
    }

    void wake()
    {
        char byte = 1;
        [[maybe_unused]] auto written = write(wake_pipe[1], &byte, 1);
    }

    void stop()
    {
        running = false;
        if (wake_pipe[1] >= 0)
            wake();
        if (thread.joinable())
            thread.join();
    }

    void run(std::unique_ptr<ListenerCore> core);
    void select_raw_events();
    void sync_grabs(bool force);
    GrabSet wanted_grabs(std::uint64_t& generation);
    std::vector<unsigned> modifier_states(Modifiers required, std::uint32_t except_family) const;
    void handle_event(ListenerCore&, XEvent&);
    bool answer(bool pointer, bool swallow, Time time);
    RawInput input_for(bool pointer, unsigned code, bool pressed) const;
    void handle_session_changes(ListenerCore&);
    void end_grab_if_asked();
    Modifiers physical_modifiers();
    void load_xtest_devices();
    SteadyClock::time_point event_time(Time server_time) const;
    static SteadyClock::time_point stamped_time(Time server_time);
    mutable SteadyClock::time_point m_last_event_time {};
    bool ignored_injection(SteadyClock::time_point at);
    bool own_xtest_key(XIRawEvent const&, bool pressed) const;
    void note_held(unsigned code, bool pressed);
    void resync_held(ListenerCore&, SteadyClock::time_point at);
    void publish_held();
    void run_watchdog();
};

void KeyboardListener::Backend::select_raw_events()
{
    unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask { XIAllMasterDevices, sizeof(mask_bits), mask_bits };
    XISetMask(mask_bits, XI_RawKeyPress);
    XISetMask(mask_bits, XI_RawKeyRelease);
    XISetMask(mask_bits, XI_RawButtonPress);
    XISetMask(mask_bits, XI_RawButtonRelease);
    unsigned char hierarchy_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask hierarchy { XIAllDevices, sizeof(hierarchy_bits), hierarchy_bits };
    XISetMask(hierarchy_bits, XI_HierarchyChanged);
    XIEventMask masks[] = { mask, hierarchy };
    XISelectEvents(display, root, masks, 2);
    XSelectInput(display, root, NoEventMask);
    XFlush(display);
}

// The event states in which a hotkey's last key goes down: one modifier key per required family
// (either allowed side), nothing else held, with Caps Lock and Num Lock on or off. Grabbing
// only these leaves every other combination of the key to whoever else grabbed it.
std::vector<unsigned> KeyboardListener::Backend::modifier_states(Modifiers required, std::uint32_t except_family) const
{
    std::vector<unsigned> states { 0 };
    for (auto family : kFamilies) {
        if (family == except_family || !required.intersects(family))
            continue;
        auto const masks = keymap.state_masks(required.bits & family);
        if (masks.empty())
            return {}; // no key of this family sets a modifier bit: nothing to grab
        std::vector<unsigned> next;
        for (auto state : states)
            for (auto mask : masks)
                next.push_back(state | mask);
        states = std::move(next);
    }
    std::vector<unsigned> locks { 0, LockMask };
    if (auto const num_lock = keymap.num_lock_mask(); num_lock != 0) {
        locks.push_back(num_lock);
        locks.push_back(num_lock | LockMask);
    }
    std::vector<unsigned> with_locks;
    for (auto state : states)
        for (auto lock : locks)
            if (std::find(with_locks.begin(), with_locks.end(), state | lock) == with_locks.end())
                with_locks.push_back(state | lock);
    return with_locks;
}

GrabSet KeyboardListener::Backend::wanted_grabs(std::uint64_t& generation)
{
    GrabSet wanted;
    if (!blocking_set)
        return wanted;
    auto guard = blocking_set->lock();
    if (!guard)
        return grabs; // a poisoned set swallows nothing new; keep what is there
    generation = (*guard)->generation;
    auto add = [&](bool button, unsigned code, std::vector<unsigned> const& states, Hotkey const& hotkey) {
        for (auto state : states)
            wanted.grabs[Grab { button, code, state }].push_back(hotkey);
    };
    for (auto const& hotkey : (*guard)->hotkeys) {
        if (hotkey.key) {
            auto const states = modifier_states(hotkey.modifiers, 0);
            if (auto button = x11::button_for_key(*hotkey.key)) {
                add(true, *button, states, hotkey);
            } else {
                for (auto code : keymap.keycodes_for_key(*hotkey.key))
                    add(false, code, states, hotkey);
            }
        } else {
            // A modifiers-only hotkey completes with whichever of its modifiers goes down last.
            for (auto family : kFamilies) {
                if (!hotkey.modifiers.intersects(family))
                    continue;
                auto const states = modifier_states(hotkey.modifiers, family);
                for (auto code : keymap.keycodes_for_modifier(hotkey.modifiers.bits & family))
                    add(false, code, states, hotkey);
            }
        }
    }
    return wanted;
}

void KeyboardListener::Backend::sync_grabs(bool force)
{
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex);
        generation = applied_generation;
    }
    auto wanted = wanted_grabs(generation);
    bool const changed_grabs = !wanted.same_grabs(grabs);
    if (changed_grabs || force) {
        if (changed_grabs && options.before_grab_change)
            options.before_grab_change();
        for (auto const& [grab, hotkeys] : grabs.grabs) {
            if (wanted.grabs.contains(grab))
                continue;
            if (grab.button)
                XUngrabButton(display, grab.code, grab.modifiers, root);
            else
                XUngrabKey(display, static_cast<int>(grab.code), grab.modifiers, root);
        }
        xlib::ErrorTrap trap(display);
        std::vector<std::pair<unsigned long, Grab>> requests;
        for (auto const& [grab, hotkeys] : wanted.grabs) {
            // A grab this client holds already is kept; grabbing it again would only replace it.
            if (grabs.grabs.contains(grab) && !force && !taken_grabs.contains(grab))
                continue;
            requests.emplace_back(NextRequest(display), grab);
            if (grab.button)
                XGrabButton(display, grab.code, grab.modifiers, root, False, ButtonPressMask | ButtonReleaseMask,
                    GrabModeSync, GrabModeAsync, None, None);
            else
                XGrabKey(display, static_cast<int>(grab.code), grab.modifiers, root, False, GrabModeAsync, GrabModeSync);
        }
        std::set<Grab> failed;
        for (auto const& failure : trap.finish())
            for (auto const& [serial, grab] : requests)
                if (serial == failure.serial)
                    failed.insert(grab);
        for (auto const& [serial, grab] : requests)
            if (!failed.contains(grab))
                taken_grabs.erase(grab);
        taken_grabs.insert(failed.begin(), failed.end());
        std::erase_if(taken_grabs, [&](Grab const& grab) { return !wanted.grabs.contains(grab); });
        std::unordered_set<Hotkey, HotkeyHash> taken;
        for (auto const& grab : taken_grabs)
            for (auto const& hotkey : wanted.grabs.at(grab))
                taken.insert(hotkey);
        for (auto const& hotkey : taken)
            if (!reported_taken.contains(hotkey))
                write_stderr(fmt::format(
                    "vesko-keys: {} is grabbed by another program; it fires, but that program receives it too",
                    format_hotkey(hotkey)));
        reported_taken = taken;
        if (blocking_set)
            if (auto guard = blocking_set->lock())
                (*guard)->taken = std::move(taken);
        grabs = std::move(wanted);
    }
    XFlush(display);
    {
        std::lock_guard lock(mutex);
        applied_generation = generation;
    }
    changed.notify_all();
}

Modifiers KeyboardListener::Backend::physical_modifiers()
{
    char keys[32] = {};
    XQueryKeymap(display, keys);
    return keymap.held_modifiers(keys);
}

void KeyboardListener::Backend::load_xtest_devices()
{
    xtest_devices.clear();
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
        auto const& device = devices[i];
        bool const slave = device.use == XISlaveKeyboard || device.use == XISlavePointer;
        // Every master device has one: "Virtual core XTEST keyboard", "<master> XTEST keyboard".
        if (slave && device.name && std::string_view(device.name).find(" XTEST ") != std::string_view::npos)
            xtest_devices.insert(device.deviceid);
    }
    if (devices)
        XIFreeDeviceInfo(devices);
}

// The server stamps input in milliseconds of its monotonic clock, which on this machine is the
// steady clock: the stamp says how long ago the key moved. A stamp that does not fit (another
// machine's server, a clock of its own) gives way to the moment the event was read.
SteadyClock::time_point KeyboardListener::Backend::event_time(Time server_time) const
{
    // Events are read in the order the server sent them, so their moments never go backwards:
    // a press and its release stamped in one millisecond keep their order.
    m_last_event_time = std::max(m_last_event_time, stamped_time(server_time));
    return m_last_event_time;
}

// libstdc++'s steady clock is CLOCK_MONOTONIC, so one reading serves both the server's stamp and
// the moment the event was read.
SteadyClock::time_point KeyboardListener::Backend::stamped_time(Time server_time)
{
    static_assert(std::is_same_v<SteadyClock, std::chrono::steady_clock>);
    auto const now = SteadyClock::now();
    if (server_time == CurrentTime)
        return now;
    auto const local_ms = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    auto const age = static_cast<std::uint32_t>(local_ms - static_cast<std::uint32_t>(server_time));
    if (age > 5000)
        return now;
    // The stamp names a whole millisecond: its last moment keeps the events of one millisecond
    // in their order and never lies before the key moved.
    auto const stamp_end = std::chrono::floor<std::chrono::milliseconds>(now) - std::chrono::milliseconds(age)
        + std::chrono::microseconds(999);
    return std::min(now, SteadyClock::time_point(std::chrono::duration_cast<SteadyClock::duration>(stamp_end.time_since_epoch())));
}

bool KeyboardListener::Backend::ignored_injection(SteadyClock::time_point at)
{
    if (!options.injecting_at || !options.injecting_at(at))
        return false;
    resync_needed = true;
    return true;
}

bool KeyboardListener::Backend::own_xtest_key(XIRawEvent const& raw, bool pressed) const
{
    return options.own_xtest_keys && xtest_devices.contains(raw.sourceid)
        && options.own_xtest_keys->claim(static_cast<unsigned>(raw.detail), pressed);
}

void KeyboardListener::Backend::publish_held()
{
    HeldKeys held;
    for (auto code : held_codes) {
        auto const& type = keymap.classify(code);
        if (type.modifier_flag)
            held.modifiers = held.modifiers.with(type.modifier_flag);
        else if (type.key)
            held.keys.set(static_cast<std::size_t>(*type.key));
    }
    if (held == published)
        return;
    published = held;
    if (options.held_keys_changed)
        options.held_keys_changed(held);
}

void KeyboardListener::Backend::note_held(unsigned code, bool pressed)
{
    if (pressed)
        held_codes.insert(code);
    else
        held_codes.erase(code);
    publish_held();
}

void KeyboardListener::Backend::resync_held(ListenerCore& core, SteadyClock::time_point at)
{
    if (!resync_needed)
        return;
    resync_needed = false;
    char keys[32] = {};
    XQueryKeymap(display, keys);
    held_codes.clear();
    for (unsigned code = 8; code < 256; ++code)
        if (keys[code / 8] & (1 << (code % 8)))
            held_codes.insert(code);
    core.reconcile(keymap.held_modifiers(keys), at);
    publish_held();
}

bool KeyboardListener::Backend::answer(bool pointer, bool swallow, Time time)
{
    {
        std::lock_guard lock(mutex);
        if (!answer_pending)
            return false; // the watchdog replayed it already
        answer_pending = false;
    }
    int mode = pointer ? (swallow ? AsyncPointer : ReplayPointer) : (swallow ? AsyncKeyboard : ReplayKeyboard);
    XAllowEvents(display, mode, time);
    XFlush(display);
    return true;
}

RawInput KeyboardListener::Backend::input_for(bool pointer, unsigned code, bool pressed) const
{
    RawInput input;
    input.pressed = pressed;
    if (pointer) {
        input.source = RawInput::Source::MouseButton;
        input.key = x11::key_for_button(code);
        return input;
    }
    auto const& type = keymap.classify(code);
    input.source = type.modifier_flag ? RawInput::Source::Modifier : RawInput::Source::Key;
    input.modifier_flag = type.modifier_flag;
    input.key = type.key;
    return input;
}

void KeyboardListener::Backend::handle_event(ListenerCore& core, XEvent& event)
{
    if (event.type == GenericEvent && event.xcookie.extension == xi_opcode && XGetEventData(display, &event.xcookie)) {
        if (event.xcookie.evtype == XI_HierarchyChanged) {
            load_xtest_devices();
            XFreeEventData(display, &event.xcookie);
            return;
        }
        auto* raw = static_cast<XIRawEvent*>(event.xcookie.data);
        auto const code = static_cast<unsigned>(raw->detail);
        auto const at = event_time(raw->time);
        // The program's own injected input is nobody's hands: it fires no hotkey and holds no
        // key, and a grabbed press of it is replayed to the focused window as it is. Other
        // programs' XTest input counts like a person's. Each of our key events is claimed once,
        // whatever else this event meets below, or the ones after it would not match.
        bool const key_event = event.xcookie.evtype == XI_RawKeyPress || event.xcookie.evtype == XI_RawKeyRelease;
        bool const own = key_event && own_xtest_key(*raw, event.xcookie.evtype == XI_RawKeyPress);
        bool const injected = own || ignored_injection(at);
        switch (event.xcookie.evtype) {
        case XI_RawKeyPress:
        case XI_RawKeyRelease: {
            bool const pressed = event.xcookie.evtype == XI_RawKeyPress;
            if (active_key_grab || (pressed && skip_raw_key_press.erase(code)))
                break;
            if (injected) {
                if (pressed && grabs.holds_key(code))
                    raw_key_decisions[code] = Decision {};
                else if (!pressed)
                    raw_key_decisions.erase(code);
                break;
            }
            resync_held(core, at);
            note_held(code, pressed);
            auto input = input_for(false, code, pressed);
            input.at = at;
            auto decision = core.on_input(input);
            if (pressed && grabs.holds_key(code))
                raw_key_decisions[code] = decision;
            else if (!pressed)
                raw_key_decisions.erase(code); // a press whose grab never came must not answer a later one
            break;
        }
        case XI_RawButtonPress:
        case XI_RawButtonRelease: {
            bool const pressed = event.xcookie.evtype == XI_RawButtonPress;
            if (!x11::key_for_button(code) || active_button_grab || (pressed && skip_raw_button_press.erase(code)))
                break;
            if (injected) {
                if (pressed && grabs.holds_button(code))
                    raw_button_decisions[code] = Decision {};
                else if (!pressed)
                    raw_button_decisions.erase(code);
                break;
            }
            resync_held(core, at);
            auto input = input_for(true, code, pressed);
            input.at = at;
            auto decision = core.on_input(input);
            if (pressed && grabs.holds_button(code))
                raw_button_decisions[code] = decision;
            else if (!pressed)
                raw_button_decisions.erase(code);
            break;
        }
        default: break;
        }
        XFreeEventData(display, &event.xcookie);
        return;
    }
    if (event.type == KeyPress || event.type == KeyRelease || event.type == ButtonPress || event.type == ButtonRelease) {
        bool const pointer = event.type == ButtonPress || event.type == ButtonRelease;
        bool const pressed = event.type == KeyPress || event.type == ButtonPress;
        auto const code = pointer ? event.xbutton.button : event.xkey.keycode;
        auto const time = pointer ? event.xbutton.time : event.xkey.time;
        auto& active = pointer ? active_button_grab : active_key_grab;
        auto const at = event_time(time);
        if (active) {
            if (!pointer)
                note_held(code, pressed);
            if (!pointer || x11::key_for_button(code)) {
                auto input = input_for(pointer, code, pressed);
                input.at = at;
                core.on_input(input);
            }
            if (!pressed && code == *active)
                active.reset();
            return;
        }
        if (!pressed)
            return; // the release of a press that was replayed
        {
            std::lock_guard lock(mutex);
            answer_pending = true;
            pending_pointer = pointer;
            pending_time = time;
            pending_since = SteadyClock::now();
        }
        auto& decisions = pointer ? raw_button_decisions : raw_key_decisions;
        Decision decision;
        if (auto found = decisions.find(code); found != decisions.end()) {
            decision = found->second;
            decisions.erase(found);
        } else {
            // The grab came before its raw event: decide now and let the raw copy pass.
            if (!pointer)
                note_held(code, true);
            auto input = input_for(pointer, code, true);
            input.at = at;
            decision = core.on_input(input);
            (pointer ? skip_raw_button_press : skip_raw_key_press).insert(code);
        }
        if (options.answer_stall.count() > 0)
            std::this_thread::sleep_for(options.answer_stall);
        if (answer(pointer, decision.swallow, time) && decision.swallow)
            active = code;
        return;
    }
    if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        keymap.load(display);
        sync_grabs(true);
    }
}

void KeyboardListener::Backend::handle_session_changes(ListenerCore& core)
{
    std::deque<SessionChange> changes;
    {
        std::lock_guard lock(mutex);
        changes.swap(session_changes);
    }
    bool rearm = false;
    for (auto change : changes)
        rearm = core.on_session_change(change, physical_modifiers()) || rearm;
    if (!rearm)
        return;
    // A resumed or reconnected server may have dropped our selections and grabs.
    select_raw_events();
    sync_grabs(true);
    write_stderr("vesko-keys: re-armed hooks after session/power change");
}

// A swallowed press keeps the keyboard grabbed until its key goes up; a key held that long
// would take the program's own output with it, away from the focused window.
void KeyboardListener::Backend::end_grab_if_asked()
{
    std::uint64_t asked = 0;
    {
        std::lock_guard lock(mutex);
        if (grab_end_requested == grab_end_done)
            return;
        asked = grab_end_requested;
    }
    if (active_key_grab) {
        XUngrabKeyboard(display, CurrentTime);
        XSync(display, False); // ended before the caller's output reaches the server
        active_key_grab.reset();
    }
    {
        std::lock_guard lock(mutex);
        grab_end_done = asked;
    }
    changed.notify_all();
}

void KeyboardListener::Backend::run_watchdog()
{
    std::unique_lock lock(mutex);
    while (running) {
        changed.wait_for(lock, kListenerWake);
        if (!answer_pending || SteadyClock::now() - pending_since < options.grab_answer_bound)
            continue;
        answer_pending = false;
        bool const pointer = pending_pointer;
        Time const time = pending_time;
        lock.unlock();
        XAllowEvents(display, pointer ? ReplayPointer : ReplayKeyboard, time);
        XFlush(display);
        write_stderr("vesko-keys: a grabbed key was not answered in time and was passed on");
        lock.lock();
    }
}

void KeyboardListener::Backend::run(std::unique_ptr<ListenerCore> core)
{
    watchdog = std::thread([this] { run_watchdog(); });
    keymap.load(display);
    load_xtest_devices();
    select_raw_events();
    sync_grabs(true);
    resync_needed = true;
    resync_held(*core, SteadyClock::now());
    if (options.session_watcher)
        options.session_watcher->set_callback([this](SessionChange change) {
            {
                std::lock_guard lock(mutex);
                session_changes.push_back(change);
            }
            wake();
        });
    int const x_fd = ConnectionNumber(display);
    while (running) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            handle_event(*core, event);
        }
        handle_session_changes(*core);
        sync_grabs(false);
        end_grab_if_asked();
        pollfd fds[2] = { { x_fd, POLLIN, 0 }, { wake_pipe[0], POLLIN, 0 } };
        if (poll(fds, 2, static_cast<int>(kListenerWake.count())) > 0 && (fds[1].revents & POLLIN)) {
            char drain[64];
            [[maybe_unused]] auto got = read(wake_pipe[0], drain, sizeof(drain));
        }
    }
    if (options.session_watcher)
        options.session_watcher->set_callback({});
    {
        std::lock_guard lock(mutex);
        answer_pending = false;
    }
    changed.notify_all();
    watchdog.join();
    XUngrabKey(display, AnyKey, AnyModifier, root);
    XUngrabButton(display, AnyButton, AnyModifier, root);
    XSync(display, False);
    xlib::forget_connection(display);
    XCloseDisplay(display);
    display = nullptr;
    core.reset();
    sender.release();
    {
        std::lock_guard lock(mutex);
        ended = true;
    }
    changed.notify_all();
}

KeyboardListener::KeyboardListener(std::unique_ptr<Backend> backend) : m_backend(std::move(backend)) {}

KeyboardListener::~KeyboardListener() { stop(); }

KeyEventReceiver& KeyboardListener::events() { return m_backend->receiver; }

bool KeyboardListener::wait_for_grabs(std::uint64_t generation, std::chrono::milliseconds bound)
{
    m_backend->wake();
    std::unique_lock lock(m_backend->mutex);
    return m_backend->changed.wait_for(lock, bound, [&] {
        return m_backend->ended || m_backend->applied_generation >= generation;
    }) && !m_backend->ended;
}

bool KeyboardListener::end_keyboard_grab(std::chrono::milliseconds bound)
{
    std::uint64_t asked = 0;
    {
        std::lock_guard lock(m_backend->mutex);
        asked = ++m_backend->grab_end_requested;
    }
    m_backend->wake();
    std::unique_lock lock(m_backend->mutex);
    return m_backend->changed.wait_for(lock, bound, [&] { return m_backend->ended || m_backend->grab_end_done >= asked; });
}

void KeyboardListener::stop() { m_backend->stop(); }

void stop_listener(KeyboardListener& listener) { listener.stop(); }

KeyResult<std::unique_ptr<KeyboardListener>> start_listener(std::shared_ptr<BlockingSet> blocking_set, ListenerOptions options)
{
    XInitThreads();
    auto const name = options.display.empty() ? std::string(XDisplayName(nullptr)) : options.display;
    Display* display = XOpenDisplay(name.c_str());
    if (!display)
        return KeyHookError { KeyHookError::Kind::Platform, fmt::format("cannot open the X display '{}'", name), {} };
    int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)
        || XIQueryVersion(display, &major, &minor) != Success) {
        XCloseDisplay(display);
        return KeyHookError { KeyHookError::Kind::Platform, "the X server has no XInput2", {} };
    }
    xlib::adopt_connection(display, write_stray_error);
    // A held key repeats as presses alone, not as release and press pairs that would end and
    // start its hotkey again and again.
    Bool detectable = False;
    XkbSetDetectableAutoRepeat(display, True, &detectable);
    auto backend = std::make_unique<KeyboardListener::Backend>();
    backend->display = display;
    backend->xi_opcode = opcode;
    backend->root = DefaultRootWindow(display);
    backend->blocking_set = blocking_set;
    backend->options = std::move(options);
    if (pipe2(backend->wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        xlib::forget_connection(display);
        XCloseDisplay(display);
        backend->display = nullptr;
        return KeyHookError { KeyHookError::Kind::Platform, "cannot create the listener's wake pipe", {} };
    }
    auto [sender, receiver] = korvid::utils::Channel<KeyEvent>::make();
    backend->receiver = std::move(receiver);
    auto core = std::make_unique<ListenerCore>(
        [out = sender](KeyEvent const& e) { out.send(e); }, blocking_set.get());
    backend->sender = std::move(sender);
    auto* raw = backend.get();
    backend->thread = std::thread([raw, core = std::move(core)]() mutable { raw->run(std::move(core)); });
    return std::make_unique<KeyboardListener>(std::move(backend));
}

}
