/*
 * Plays scripted key, mouse and session input through the listener's core without a keyboard or a
 * display. Small builders make the steps, run feeds them to a fresh ListenerCore one by one, and
 * the events and decisions come back as one compact string to compare with the expected one. The
 * core keeps state between steps, so the order within a scenario matters. Two further tests check
 * the modifier matching rule and the lookup in the blocking set directly.
 */
#include "vesko-keys/listener/listener_core.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

using namespace vesko::keys;
using M = Modifiers;

namespace {

// One step of a scenario: an input, or a session change, or a reconciliation.
struct Step {
    enum class Kind { Input, Session, Reconcile } kind { Kind::Input };
    RawInput input;
    SessionChange change { SessionChange::Locked };
    // Read for session steps only; a key step carries its own reading in input.physical.
    Modifiers physical;
};

Step mod(std::uint32_t flag, bool down)
{
    Step s;
    s.input.source = RawInput::Source::Modifier;
    s.input.modifier_flag = flag;
    s.input.pressed = down;
    return s;
}

// With physical given, the core compares its tracked modifiers with that reading before it handles
// the key. Without it, the tracked ones stand.
Step key(Key k, bool down, std::optional<Modifiers> physical = std::nullopt)
{
    Step s;
    s.input.source = RawInput::Source::Key;
    s.input.key = k;
    s.input.pressed = down;
    s.input.physical = physical;
    return s;
}

Step button(Key k, bool down)
{
    Step s = key(k, down);
    s.input.source = RawInput::Source::MouseButton;
    return s;
}

// The left Ctrl that comes along with AltGr. The mark is what keeps it silent: a plain left Ctrl
// press would give "m+4/4".
Step altgr_ctrl(bool down)
{
    Step s = mod(M::CTRL_LEFT, down);
    s.input.altgr_fake_ctrl = true;
    return s;
}

Step own_mask()
{
    Step s;
    s.input.own_injection = true;
    s.input.pressed = true;
    return s;
}

Step session(SessionChange change, std::uint32_t physical)
{
    Step s;
    s.kind = Step::Kind::Session;
    s.change = change;
    s.physical = M { physical };
    return s;
}

// "k+Space/12" (key event, modifiers, down), "m-4/0" (modifier event, flag, up, modifiers);
// swallowed inputs are marked "S", a menu mask "!".
std::string describe(KeyEvent const& e)
{
    if (e.kind == KeyEvent::kKeyKind)
        return fmt::format("k{}{}/{:x}", e.is_key_down ? '+' : '-', key_variant_name(static_cast<Key>(e.key)), e.modifiers.bits);
    // Both numbers are hex, and the one after the slash is the state after the change: Shift (2)
    // pressed while Ctrl (4) is held gives "m+2/6".
    return fmt::format("m{}{:x}/{:x}", e.is_key_down ? '+' : '-', e.changed_modifier, e.modifiers.bits);
}

struct Scenario {
    std::string_view name;
    std::vector<Hotkey> blocking; // empty with `no_set`: the recording listener
    bool no_set;
    std::vector<Step> steps;
    std::string expected; // per step: its events then its decision, steps joined by " "
};

// Gives each scenario its own blocking set and core, so no held key leaks from one into the next.
std::string run(Scenario const& scenario)
{
    // The core gets a plain pointer to this set, so the set has to outlive it.
    auto set = std::make_shared<BlockingSet>();
    for (auto const& hotkey : scenario.blocking)
        (*set->lock())->hotkeys.insert(hotkey);
    std::vector<KeyEvent> events;
    ListenerCore core([&](KeyEvent const& e) { events.push_back(e); }, scenario.no_set ? nullptr : set.get());
    std::string out;
    for (auto const& step : scenario.steps) {
        // Cleared before each step, so a part lists only the events of its own step.
        events.clear();
        // A session step leaves swallow at its default, so its "p" says nothing about a key being
        // passed on.
        Decision decision;
        if (step.kind == Step::Kind::Input)
            decision = core.on_input(step.input);
        else if (step.kind == Step::Kind::Session)
            decision.inject_menu_mask = core.on_session_change(step.change, step.physical); // "!" reads "re-arm" here
        std::string part;
        for (auto const& e : events)
            part += describe(e) + ",";
        part += decision.swallow ? "S" : "p";
        if (decision.inject_menu_mask)
            part += "!";
        if (!out.empty())
            out += ' ';
        out += part;
    }
    return out;
}

Hotkey hk(std::uint32_t bits, std::optional<Key> k) { return Hotkey { M { bits }, k }; }

}

// The left modifiers are 1 Cmd, 2 Shift, 4 Ctrl and 8 Opt; the right ones are 20, 40, 80 and 100
// in the same order. A combined state is their sum, so left Ctrl with left Opt is c.
TEST(ListenerCore, EdgeCases)
{
    using K = Key;
    // In the stale case right Ctrl, left Shift and right Cmd add up to a2. The next key reports
    // none held, so they are released as 20, 2, 80 before the key itself, which is not the order
    // they were pressed in. In the case after it, Opt completes c and is swallowed. The following
    // key reports only Ctrl as held, yet Opt stays in the state, because a swallowed press is
    // missing from that reading without having been released.
    Scenario const scenarios[] = {
        { "ctrl+space: ctrl passes, space press and release swallowed", { hk(M::CTRL, K::Space) }, false,
            { mod(M::CTRL_LEFT, true), key(K::Space, true), key(K::Space, false), mod(M::CTRL_LEFT, false) },
            "m+4/4,p k+Space/4,S k-Space/4,S m-4/0,p" },
        { "ctrl+shift+space does not swallow for ctrl+space", { hk(M::CTRL, K::Space) }, false,
            { mod(M::CTRL_LEFT, true), mod(M::SHIFT_LEFT, true), key(K::Space, true) },
            "m+4/4,p m+2/6,p k+Space/6,p" },
        { "win+d: one mask for the swallowed key, reset after win goes up", { hk(M::CMD, K::D) }, false,
            { mod(M::CMD_LEFT, true), key(K::D, true), key(K::D, false), mod(M::CMD_LEFT, false), mod(M::CMD_LEFT, true),
                key(K::D, true) },
            "m+1/1,p k+D/1,S! k-D/1,S m-1/0,p m+1/1,p k+D/1,S!" },
        { "modifiers-only ctrl+alt: alt swallowed with its release", { hk(M::CTRL | M::OPT, std::nullopt) }, false,
            { mod(M::CTRL_LEFT, true), mod(M::OPT_LEFT, true), mod(M::CTRL_LEFT, false), mod(M::OPT_LEFT, false) },
            "m+4/4,p m+8/c,S! m-4/8,p m-8/0,S" },
        { "auto-repeat of a held shift sends nothing", {}, false,
            { mod(M::SHIFT_LEFT, true), mod(M::SHIFT_LEFT, true), mod(M::SHIFT_LEFT, true) }, "m+2/2,p p p" },
        { "a release of an untracked modifier sends nothing", {}, false, { mod(M::SHIFT_RIGHT, false) }, "p" },
        { "altgr: the generated left ctrl is passed on silently; right alt is OPT_RIGHT", { hk(M::CTRL_LEFT, K::E) }, false,
            { altgr_ctrl(true), mod(M::OPT_RIGHT, true), key(K::E, true, M { M::CTRL_LEFT | M::OPT_RIGHT }) },
            "p m+100/100,p k+E/100,p" },
        { "a modifier released unseen is released by the next key, in the fixed order", {}, false,
            { mod(M::CTRL_RIGHT, true), mod(M::SHIFT_LEFT, true), mod(M::CMD_RIGHT, true), key(K::A, true, M {}) },
            "m+80/80,p m+2/82,p m+20/a2,p m-20/82,m-2/80,m-80/0,k+A/0,p" },
        { "a swallowed modifier is not stale while its release is pending", { hk(M::CTRL | M::OPT, std::nullopt) }, false,
            { mod(M::CTRL_LEFT, true), mod(M::OPT_LEFT, true), key(K::A, true, M { M::CTRL_LEFT }) },
            "m+4/4,p m+8/c,S! k+A/c,p" },
        { "a modifier held unseen is added without an event", { hk(M::SHIFT, K::B) }, false,
            { key(K::B, true, M { M::SHIFT_RIGHT }) }, "k+B/40,S" },
        { "left click needs a modifier, middle click never", {}, false,
            { button(K::MouseLeft, true), mod(M::CTRL_LEFT, true), button(K::MouseLeft, true), mod(M::CTRL_LEFT, false),
                button(K::MouseMiddle, true) },
            "p m+4/4,p k+MouseLeft/4,p m-4/0,p k+MouseMiddle/0,p" },
        { "the listener's own injected key passes untouched", { hk(0, K::A) }, false, { own_mask() }, "p" },
        { "without a blocking set nothing is swallowed", { hk(M::CTRL, K::Space) }, true,
            { mod(M::CTRL_LEFT, true), key(K::Space, true) }, "m+4/4,p k+Space/4,p" },
        { "lock clears held keys, unlock re-arms", {}, false,
            { mod(M::CTRL_LEFT, true), session(SessionChange::Locked, M::CTRL_LEFT), session(SessionChange::Unlocked, 0) },
            "m+4/4,p p m-4/0,p!" },
        { "a resume clears swallowed modifiers and releases them", { hk(M::CTRL | M::OPT, std::nullopt) }, false,
            { mod(M::CTRL_LEFT, true), mod(M::OPT_LEFT, true), session(SessionChange::Resumed, 0) },
            "m+4/4,p m+8/c,S! m-4/8,m-8/0,p!" },
        { "ctrl_left+a: right ctrl does not match, both ctrls do", { hk(M::CTRL_LEFT, K::A) }, false,
            { mod(M::CTRL_RIGHT, true), key(K::A, true), mod(M::CTRL_LEFT, true), key(K::A, true) },
            "m+80/80,p k+A/80,p m+4/84,p k+A/84,S" },
    };
    // One failing scenario does not stop the others, and its name is printed with the mismatch.
    for (auto const& scenario : scenarios)
        EXPECT_EQ(run(scenario), scenario.expected) << scenario.name;
}

TEST(ListenerCore, MatchingRule)
{
    struct Case {
        std::uint32_t required, current;
        bool matches;
    };
    // A two-sided modifier is met by either side or both. A one-sided one needs its own side and
    // tolerates the other as well, so CTRL_LEFT matches CTRL but not CTRL_RIGHT. Any other
    // modifier held spoils the match, which is why Ctrl with Shift fails for Ctrl, and why a
    // hotkey without modifiers fails while right Opt is down.
    Case const cases[] = {
        { M::CTRL, M::CTRL_LEFT, true },
        { M::CTRL, M::CTRL_RIGHT, true },
        { M::CTRL, M::CTRL, true },
        { M::CTRL, M::CTRL_LEFT | M::SHIFT_LEFT, false },
        { M::CTRL_LEFT, M::CTRL_RIGHT, false },
        { M::CTRL_LEFT, M::CTRL, true },
        { M::CTRL_RIGHT, M::CTRL, true },
        { 0, M::OPT_RIGHT, false },
        { M::FN | M::CTRL, M::CTRL_LEFT, false },
        { M::SHIFT | M::CMD_LEFT, M::SHIFT_RIGHT | M::CMD_LEFT, true },
        { 0, 0, true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(modifiers_match(M { c.required }, M { c.current }), c.matches)
            << std::hex << c.required << " vs " << c.current;
}

TEST(ListenerCore, PoisonedBlockingSetSwallowsNothing)
{
    auto set = std::make_shared<BlockingSet>();
    (*set->lock())->hotkeys.insert(hk(0, Key::A));
    // Shows first that the hotkey does match, so the false below can only come from the poisoning.
    EXPECT_TRUE(blocking_set_matches(set.get(), M {}, Key::A));
    // The hotkey is still in the set afterwards. The lookup answers no all the same, so keys go on
    // to the applications instead of being held back.
    set->poison();
    EXPECT_FALSE(blocking_set_matches(set.get(), M {}, Key::A));
}
