#include "platform/input/input_simulator.hpp"
#include "platform/input/x11_connection.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <poll.h>
#include <set>
#include <thread>
#include <vector>

namespace korvid::platform::input {

namespace {

// Characters the keyboard map gives are typed with their own key on the level that gives them
// (Shift, AltGr or both pressed by us), in the layout group that is active. The others are
// typed by writing their keysyms into keycodes that the map leaves free. A target reads the map
// only when it handles the key event (Xt even fetches it then, not when it learned of the
// change), so a keycode must not change while the target may still be behind: the characters
// go in batches (one keycode per distinct character), a keycode gets a new character only once
// the target has answered a ping sent after the keys (a client answers in order with its
// events), and what the keycodes hold stays after the typing, until a later typing needs them
// for other characters or the simulator ends. A target that takes no part in the ping gets a
// grace period instead.
constexpr std::size_t kMaxSpareKeycodes = 64;
constexpr auto kRemapGrace = std::chrono::milliseconds(100);
// A target that has not answered by then is hung; the typing does not wait for it again.
constexpr auto kCatchUpBound = std::chrono::seconds(5);

// How one character is typed: a key of the map with the modifiers of its level, or a spare
// keycode (`spare`), which gives the character on every level.
struct KeyPlan {
    KeyCode code { 0 };
    unsigned modifiers { 0 };
    bool spare { false };
};

struct XkbDescDeleter {
    void operator()(XkbDescPtr desc) const { XkbFreeKeyboard(desc, XkbAllComponentsMask, True); }
};
using XkbDesc = std::unique_ptr<XkbDescRec, XkbDescDeleter>;

class XTestSimulator final : public InputSimulator {
public:
    explicit XTestSimulator(x11::DisplayPtr display) : m_display(std::move(display))
    {
        int event = 0, error = 0;
        int major = 2, minor = 0;
        m_has_xi2 = XQueryExtension(m_display.get(), "XInputExtension", &m_xi_opcode, &event, &error)
            && XIQueryVersion(m_display.get(), &major, &minor) == Success;
    }

    ~XTestSimulator() override
    {
        release_all();
        restore_spare_keycodes();
    }

    void report_own_keys(OwnKeyReport report) override { m_report = std::move(report); }

    std::optional<bool> focused_caught_up(std::chrono::milliseconds bound) override { return target_caught_up(bound); }

    Result<void> key(KeySym keysym, KeyDirection direction) override
    {
        KeyCode const code = own_key(XKeysymToKeycode(m_display.get(), keysym));
        if (code == 0)
            return Error::format("no key produces the keysym {}", keysym_text(keysym)).with_kind(InputFailure::MissingCharacters);
        if (direction != KeyDirection::Release)
            TRY(send(code, true));
        if (direction != KeyDirection::Press)
            TRY(send(code, false));
        if (m_output_depth == 0)
            send_fence();
        return {};
    }

    Result<void> text(std::u32string_view characters) override
    {
        if (characters.empty())
            return {};
        OutputScope scope(*this);
        m_target_answers = true;
        return type_in_batches(characters);
    }

    void release_all() override
    {
        if (m_pressed.empty())
            return;
        for (auto code : std::set<KeyCode>(m_pressed))
            (void)send(code, false);
        if (m_output_depth == 0)
            send_fence();
    }

    Result<void> begin_output(std::vector<KeySym> const& also_held) override
    {
        if (m_output_depth++ > 0)
            return {};
        Display* d = m_display.get();
        x11::ErrorTrap trap(d);
        watch_raw_keys(true);
        m_neutralised.clear();
        m_physical_holds.clear();
        m_own_releases.clear();
        m_raw_releases.clear();
        m_relock = 0;

        std::set<KeyCode> modifier_codes;
        if (XModifierKeymap* map = XGetModifierMapping(d)) {
            for (int i = 0; i < 8 * map->max_keypermod; ++i)
                if (map->modifiermap[i] != 0)
                    modifier_codes.insert(map->modifiermap[i]);
            XFreeModifiermap(map);
        }
        for (auto keysym : also_held)
            if (KeyCode code = XKeysymToKeycode(d, keysym))
                modifier_codes.insert(code);
        char down[32] {};
        XQueryKeymap(d, down);
        for (KeyCode code : modifier_codes) {
            bool const is_down = down[code / 8] & (1 << (code % 8));
            if (!is_down || m_pressed.count(code))
                continue;
            fake_key(code, false);
            m_neutralised.push_back(code);
            if (held_on_a_keyboard(code))
                m_physical_holds.insert(code);
            ++m_own_releases[code];
        }
        XkbStateRec state {};
        if (XkbGetState(d, XkbUseCoreKbd, &state) == Success) {
            if (state.latched_mods)
                XkbLatchModifiers(d, XkbUseCoreKbd, state.latched_mods, 0);
            if (state.locked_mods & LockMask) {
                XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
                m_relock = LockMask;
            }
        }
        if (trap.sync_failed())
            return Error("the X server refused to release the held modifiers");
        return {};
    }

    void end_output() override
    {
        if (m_output_depth == 0 || --m_output_depth > 0)
            return;
        Display* d = m_display.get();
        x11::ErrorTrap trap(d);
        XSync(d, False);
        count_raw_releases();
        // A key the user still holds goes down again, so the next key they press keeps its
        // meaning; one they let go while we held it up stays up. The release is seen only when it
        // reaches the server as its own event: a second release through the XTest device, which
        // we released it through, is not one, and a key pressed again that the user has let go
        // would stay down for every later key. So keys whose release cannot be seen (the XTest
        // device's own) stay up, which costs the user at most pressing the modifier again.
        char down[32] {};
        XQueryKeymap(d, down);
        for (KeyCode code : m_neutralised) {
            bool const let_go = m_raw_releases[code] > m_own_releases[code];
            bool const is_down = down[code / 8] & (1 << (code % 8));
            if (!let_go && !is_down && m_physical_holds.count(code))
                fake_key(code, true);
        }
        if (m_relock)
            XkbLockModifiers(d, XkbUseCoreKbd, m_relock, m_relock);
        watch_raw_keys(false);
        send_fence();
        (void)trap.sync_failed();
        m_neutralised.clear();
        m_relock = 0;
    }

private:
    // The key we press for a modifier: not one the user holds and we let go for the output, but
    // its twin on the other side (Control_R for Control_L). The user's fingers leave their keys
    // when they like, and a release of the same key, from their keyboard or through XTest, lets
    // go of ours as well: Ctrl+V would arrive as a plain "v", a capital as a small letter.
    KeyCode own_key(KeyCode code)
    {
        if (code == 0 || std::find(m_neutralised.begin(), m_neutralised.end(), code) == m_neutralised.end())
            return code;
        Display* d = m_display.get();
        static constexpr std::pair<KeySym, KeySym> twins[] = { { XK_Control_L, XK_Control_R }, { XK_Shift_L, XK_Shift_R },
            { XK_Alt_L, XK_Alt_R }, { XK_Super_L, XK_Super_R }, { XK_Meta_L, XK_Meta_R } };
        KeySym const keysym = XkbKeycodeToKeysym(d, code, 0, 0);
        for (auto const& [left, right] : twins) {
            KeySym const twin = keysym == left ? right : keysym == right ? left : NoSymbol;
            if (twin == NoSymbol)
                continue;
            KeyCode const other = XKeysymToKeycode(d, twin);
            if (other == 0 || std::find(m_neutralised.begin(), m_neutralised.end(), other) != m_neutralised.end())
                continue;
            if (m_pressed.count(other))
                return other; // ours, pressed a moment ago: its release goes to the same key
            char down[32] {};
            XQueryKeymap(d, down);
            if (!(down[other / 8] & (1 << (other % 8))))
                return other;
        }
        return code;
    }

    // Whether a keyboard other than the XTest device holds the key down now.
    bool held_on_a_keyboard(KeyCode code)
    {
        if (!m_has_xi2)
            return false;
        Display* d = m_display.get();
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
        bool held = false;
        for (int i = 0; devices && i < count && !held; ++i) {
            auto const& info = devices[i];
            if (info.use != XISlaveKeyboard || std::string_view(info.name).find("XTEST") != std::string_view::npos)
                continue;
            XDevice* device = XOpenDevice(d, static_cast<XID>(info.deviceid));
            if (!device)
                continue;
            if (XDeviceState* state = XQueryDeviceState(d, device)) {
                auto* item = state->data;
                for (int j = 0; j < state->num_classes; ++j) {
                    if (item->c_class == KeyClass) {
                        auto const* keys = reinterpret_cast<XKeyState*>(item);
                        held = held || (code / 8 < 32 && (keys->keys[code / 8] & (1 << (code % 8))));
                    }
                    item = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(item) + item->length);
                }
                XFreeDeviceState(state);
            }
            XCloseDevice(d, device);
        }
        if (devices)
            XIFreeDeviceInfo(devices);
        return held;
    }

    // Raw key events come from every device before any grab or focus; the releases among them
    // tell whether the user let go of a key while we held it up.
    void watch_raw_keys(bool on)
    {
        if (!m_has_xi2)
            return;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] {};
        if (on)
            XISetMask(bits, XI_RawKeyRelease);
        XIEventMask mask { XIAllDevices, static_cast<int>(sizeof bits), bits };
        XISelectEvents(m_display.get(), DefaultRootWindow(m_display.get()), &mask, 1);
    }

    void count_raw_releases()
    {
        Display* d = m_display.get();
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            count_raw_release(event);
        }
    }

    void count_raw_release(XEvent& event)
    {
        Display* d = m_display.get();
        if (event.xcookie.type != GenericEvent || event.xcookie.extension != m_xi_opcode)
            return;
        if (!XGetEventData(d, &event.xcookie))
            return;
        if (event.xcookie.evtype == XI_RawKeyRelease && m_output_depth > 0) {
            auto const* raw = static_cast<XIRawEvent const*>(event.xcookie.data);
            // A slave's own event; the copy a master device reports is not counted twice.
            if (raw->deviceid == raw->sourceid && raw->detail > 0 && raw->detail < 256)
                ++m_raw_releases[static_cast<KeyCode>(raw->detail)];
        }
        XFreeEventData(d, &event.xcookie);
    }

    XkbDesc keyboard_map()
    {
        return XkbDesc(XkbGetMap(m_display.get(), XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd));
    }

    // The real modifier that ISO_Level3_Shift sets, and the keys that set Shift and it.
    struct LevelKeys {
        KeyCode shift { 0 };
        KeyCode level3 { 0 };
        unsigned level3_mask { 0 };
    };

    LevelKeys level_keys(XkbDescPtr xkb)
    {
        LevelKeys keys;
        Display* d = m_display.get();
        keys.shift = XKeysymToKeycode(d, XK_Shift_L);
        for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
            if (XkbKeyNumSyms(xkb, code) == 0 || !xkb->map->modmap || !xkb->map->modmap[code])
                continue;
            KeySym const first = XkbKeySymEntry(xkb, code, 0, 0);
            if (first == XK_ISO_Level3_Shift && keys.level3 == 0) {
                keys.level3 = static_cast<KeyCode>(code);
                keys.level3_mask = xkb->map->modmap[code];
            }
            if (first == XK_Shift_L && keys.shift == 0)
                keys.shift = static_cast<KeyCode>(code);
        }
        return keys;
    }

    // Where each character is on the map as it is now, in the active group. Keys whose level
    // depends on anything but Shift, Caps Lock and AltGr (the keypad's Num Lock) are left out,
    // as are the spare keycodes, which are only taken for characters found nowhere else.
    std::map<char32_t, KeyPlan> keys_in_map(XkbDescPtr xkb, LevelKeys const& levels, std::u32string_view characters,
        std::set<KeyCode> const& spare)
    {
        std::map<KeySym, char32_t> wanted;
        for (char32_t c : characters)
            wanted.emplace(keysym_for_code_point(c), c);
        std::map<char32_t, KeyPlan> found;
        XkbStateRec state {};
        XkbGetState(m_display.get(), XkbUseCoreKbd, &state);
        unsigned const usable = ShiftMask | LockMask | levels.level3_mask;
        auto const cost = [](unsigned mods) { return __builtin_popcount(mods); };
        for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
            int const groups = XkbKeyNumGroups(xkb, code);
            if (groups == 0 || spare.count(static_cast<KeyCode>(code)))
                continue;
            int const group = state.group < groups ? state.group : 0;
            XkbKeyTypePtr type = XkbKeyKeyType(xkb, code, group);
            if (!type || (type->mods.mask & ~usable) != 0)
                continue;
            for (int level = 0; level < type->num_levels; ++level) {
                auto const sym = XkbKeySymEntry(xkb, code, level, group);
                auto const hit = wanted.find(sym);
                if (hit == wanted.end())
                    continue;
                std::optional<unsigned> mods;
                if (level == 0)
                    mods = 0;
                for (int i = 0; i < type->map_count; ++i) {
                    auto const& entry = type->map[i];
                    if (entry.active && entry.level == level && !(entry.mods.mask & LockMask)
                        && (!mods || cost(entry.mods.mask) < cost(*mods)))
                        mods = entry.mods.mask;
                }
                if (!mods || ((*mods & ShiftMask) && !levels.shift)
                    || ((*mods & ~ShiftMask) && (*mods & ~ShiftMask) != levels.level3_mask))
                    continue;
                if ((*mods & ~ShiftMask) && !levels.level3)
                    continue;
                auto const known = found.find(hit->second);
                if (known == found.end() || cost(*mods) < cost(known->second.modifiers))
                    found[hit->second] = KeyPlan { static_cast<KeyCode>(code), *mods, false };
            }
        }
        return found;
    }

    // Keycodes free for our characters: those no layout key uses, and those we filled before
    // (with what each holds now).
    std::set<KeyCode> spare_keycodes(XkbDescPtr xkb, std::map<char32_t, KeyCode>& held)
    {
        std::set<KeyCode> spare;
        for (int code = xkb->max_key_code; code >= xkb->min_key_code && spare.size() < kMaxSpareKeycodes; --code) {
            auto const keycode = static_cast<KeyCode>(code);
            int const count = XkbKeyNumSyms(xkb, code);
            bool empty = true;
            for (int i = 0; i < count; ++i)
                empty = empty && XkbKeySymsPtr(xkb, code)[i] == NoSymbol;
            auto const ours = m_dirty.find(keycode);
            if (ours != m_dirty.end() && count > 0 && XkbKeySymsPtr(xkb, code)[0] == keysym_for_code_point(ours->second)) {
                spare.insert(keycode);
                held[ours->second] = keycode;
            } else if (empty) {
                // A new keyboard map dropped what we had put here.
                m_dirty.erase(keycode);
                spare.insert(keycode);
            }
        }
        return spare;
    }

    Result<void> type_in_batches(std::u32string_view characters)
    {
        Display* d = m_display.get();
        auto const xkb = keyboard_map();
        if (!xkb)
            return Error("the keyboard map could not be read");
        auto const levels = level_keys(xkb.get());
        std::map<char32_t, KeyCode> mapped; // spare keycodes and what they hold now
        auto const spare = spare_keycodes(xkb.get(), mapped);
        auto const fixed = keys_in_map(xkb.get(), levels, characters, spare);
        for (std::size_t start = 0; start < characters.size();) {
            // The longest run that needs no more spare keycodes than there are; keycodes that
            // already hold a character of the run keep it.
            std::map<char32_t, KeyCode> batch;
            std::size_t end = start;
            for (; end < characters.size(); ++end) {
                char32_t const c = characters[end];
                if (fixed.count(c) || batch.count(c))
                    continue;
                if (batch.size() == spare.size())
                    break;
                batch.emplace(c, 0);
            }
            if (end == start)
                return Error("the keyboard map has no free keycode to type with").with_kind(InputFailure::MissingCharacters);
            std::set<KeyCode> free_codes(spare.begin(), spare.end());
            for (auto& [c, code] : batch)
                if (auto held = mapped.find(c); held != mapped.end()) {
                    code = held->second;
                    free_codes.erase(code);
                }
            bool remapped = false;
            for (auto& [c, code] : batch) {
                if (code != 0)
                    continue;
                // Keycodes that hold nothing of this batch go first.
                auto pick = std::find_if(free_codes.begin(), free_codes.end(), [&](KeyCode candidate) {
                    return std::none_of(mapped.begin(), mapped.end(), [&](auto const& entry) { return entry.second == candidate; });
                });
                if (pick == free_codes.end())
                    pick = free_codes.begin();
                code = *pick;
                free_codes.erase(pick);
                bool const reused = std::any_of(mapped.begin(), mapped.end(), [code = code](auto const& entry) { return entry.second == code; });
                if (!remapped && reused)
                    wait_for_target();
                remapped = true;
                std::erase_if(mapped, [code = code](auto const& entry) { return entry.second == code; });
                mapped[c] = code;
                // The same keysym on every level, so a held Shift cannot change the character.
                KeySym symbols[2] = { keysym_for_code_point(c), keysym_for_code_point(c) };
                XChangeKeyboardMapping(d, code, 2, symbols, 1);
                m_dirty[code] = c;
            }
            if (remapped)
                XSync(d, False);
            // The keys are sent without waiting; the batch's trap hears what the server refused.
            x11::ErrorTrap trap(d);
            for (std::size_t i = start; i < end; ++i) {
                auto const own = fixed.find(characters[i]);
                KeyPlan const plan = own != fixed.end() ? own->second : KeyPlan { batch.at(characters[i]), 0, true };
                TRY(type_key(plan, levels));
            }
            if (trap.sync_failed())
                return Error("the X server refused a typed key").with_kind(InputFailure::Refused);
            start = end;
        }
        return {};
    }

    Result<void> type_key(KeyPlan const& plan, LevelKeys const& levels)
    {
        bool const shift = plan.modifiers & ShiftMask;
        bool const level3 = plan.modifiers & ~ShiftMask;
        KeyCode const level3_key = level3 ? own_key(levels.level3) : 0;
        KeyCode const shift_key = shift ? own_key(levels.shift) : 0;
        if (level3)
            TRY(send(level3_key, true, false));
        if (shift)
            TRY(send(shift_key, true, false));
        TRY(send(plan.code, true, false));
        TRY(send(plan.code, false, false));
        if (shift)
            TRY(send(shift_key, false, false));
        if (level3)
            TRY(send(level3_key, false, false));
        return {};
    }

    void wait_for_target()
    {
        if (m_target_answers)
            m_target_answers = target_caught_up(kCatchUpBound).value_or(false);
        if (!m_target_answers)
            std::this_thread::sleep_for(kRemapGrace);
    }

    // Whether the client of the focused window has handled every event sent before: it answers
    // the window manager's ping (_NET_WM_PING) when it reaches it among its events. None when
    // no window on the way up from the focus takes part in the ping.
    std::optional<bool> target_caught_up(std::chrono::milliseconds bound)
    {
        Display* d = m_display.get();
        x11::ErrorTrap trap(d);
        Window const root = DefaultRootWindow(d);
        Atom const protocols = x11::atom(d, "WM_PROTOCOLS");
        Atom const ping = x11::atom(d, "_NET_WM_PING");
        Window window = None;
        int revert = 0;
        XGetInputFocus(d, &window, &revert);
        // The focus may rest on a part of the client's window: its top-level takes the ping.
        while (window != None && window != PointerRoot && window != root) {
            Atom* listed = nullptr;
            int count = 0;
            bool answers = false;
            if (XGetWMProtocols(d, window, &listed, &count)) {
                answers = std::find(listed, listed + count, ping) != listed + count;
                XFree(listed);
            }
            if (answers)
                break;
            Window tree_root = None, parent = None, *children = nullptr;
            unsigned int child_count = 0;
            if (!XQueryTree(d, window, &tree_root, &parent, &children, &child_count))
                return std::nullopt;
            if (children)
                XFree(children);
            window = parent;
        }
        if (window == None || window == PointerRoot || window == root)
            return std::nullopt;

        XSelectInput(d, root, SubstructureNotifyMask);
        XEvent request {};
        request.xclient.type = ClientMessage;
        request.xclient.window = window;
        request.xclient.message_type = protocols;
        request.xclient.format = 32;
        request.xclient.data.l[0] = static_cast<long>(ping);
        // Stands in for the time stamp, which the answer carries back.
        request.xclient.data.l[1] = static_cast<long>(++m_ping_serial);
        request.xclient.data.l[2] = static_cast<long>(window);
        XSendEvent(d, window, False, NoEventMask, &request);
        XFlush(d);
        bool answered = false;
        auto const deadline = std::chrono::steady_clock::now() + bound;
        while (!answered && !trap.sync_failed()) {
            while (!answered && XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                count_raw_release(event);
                answered = event.type == ClientMessage && event.xclient.message_type == protocols
                    && static_cast<Atom>(event.xclient.data.l[0]) == ping
                    && static_cast<unsigned long>(event.xclient.data.l[1]) == m_ping_serial;
            }
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (answered || left.count() <= 0)
                break;
            pollfd connection { ConnectionNumber(d), POLLIN, 0 };
            ::poll(&connection, 1, static_cast<int>(left.count()));
        }
        XSelectInput(d, root, NoEventMask);
        XSync(d, False);
        count_raw_releases(); // and drops what the root sent meanwhile
        return answered;
    }

    // Waits for the server's answer unless `sync` is off (typing checks once per batch).
    Result<void> send(KeyCode code, bool press, bool sync = true)
    {
        x11::ErrorTrap trap(m_display.get());
        bool const sent = fake_key(code, press);
        if (!sent || (sync ? trap.sync_failed() : trap.error_code() != 0))
            return Error::format("the X server refused the {} of keycode {}", press ? "press" : "release", code)
                .with_kind(InputFailure::Refused);
        if (press) {
            m_pressed.insert(code);
        } else {
            m_pressed.erase(code);
            if (m_output_depth > 0)
                ++m_own_releases[code];
        }
        return {};
    }

    // Every key event goes out through here, noted first, so the key hook can claim its echo.
    bool fake_key(KeyCode code, bool press)
    {
        if (m_report.sending)
            m_report.sending(code, press);
        return XTestFakeKeyEvent(m_display.get(), code, press ? True : False, CurrentTime);
    }

    // The release of a key that is up and means nothing: it reaches no window, and once the key
    // hook has it back, every event sent before it has come back or never will.
    void send_fence()
    {
        if (!m_report.fencing)
            return;
        Display* d = m_display.get();
        int min_code = 0, max_code = 0, per_code = 0;
        XDisplayKeycodes(d, &min_code, &max_code);
        KeySym* symbols = XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
        if (!symbols)
            return;
        char down[32] {};
        XQueryKeymap(d, down);
        KeyCode fence = 0;
        for (int code = max_code; code >= min_code && fence == 0; --code) {
            auto const* first = symbols + (code - min_code) * per_code;
            bool const empty = std::all_of(first, first + per_code, [](KeySym s) { return s == NoSymbol; });
            auto const keycode = static_cast<KeyCode>(code);
            if (empty && !m_dirty.count(keycode) && !m_pressed.count(keycode) && !(down[code / 8] & (1 << (code % 8))))
                fence = keycode;
        }
        XFree(symbols);
        if (fence == 0)
            return; // no key means nothing: the hook forgets the notes after a while instead
        m_report.fencing(fence);
        XTestFakeKeyEvent(d, fence, False, CurrentTime);
        XFlush(d);
    }

    void restore_spare_keycodes()
    {
        for (auto const& entry : m_dirty) {
            KeySym none[1] = { NoSymbol };
            KeyCode code = entry.first;
            XChangeKeyboardMapping(m_display.get(), code, 1, none, 1);
        }
        m_dirty.clear();
        XSync(m_display.get(), False);
    }

    static std::string keysym_text(KeySym keysym)
    {
        // Xlib allocates (and never frees) the names of Unicode keysyms.
        char const* name = keysym < 0x01000000UL ? XKeysymToString(keysym) : nullptr;
        return name ? std::string(name) : fmt::format("0x{:x}", keysym);
    }

    x11::DisplayPtr m_display;
    std::map<KeyCode, char32_t> m_dirty; // spare keycodes we filled, with what they hold
    std::set<KeyCode> m_pressed;
    unsigned long m_ping_serial { 0 };
    bool m_target_answers { true };

    bool m_has_xi2 { false };
    int m_xi_opcode { 0 };
    int m_output_depth { 0 };
    std::vector<KeyCode> m_neutralised;          // the user's keys we let go
    std::set<KeyCode> m_physical_holds;          // those held on a device other than XTest
    std::map<KeyCode, int> m_own_releases;       // releases we sent while they were up
    std::map<KeyCode, int> m_raw_releases;       // releases the server saw, ours included
    unsigned m_relock { 0 };
    OwnKeyReport m_report;
};

}

Result<std::unique_ptr<InputSimulator>> open_xtest_simulator(std::string const& display)
{
    auto connection = TRY(x11::open_display(display));
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(connection.get(), &event_base, &error_base, &major, &minor))
        return Error("The X server has no XTest extension");
    return std::unique_ptr<InputSimulator>(new XTestSimulator(std::move(connection)));
}

}
