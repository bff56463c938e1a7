/*
 * Turns raw input into KeyEvents for the sink and a Decision on whether the input is swallowed.
 * on_input sends modifiers to on_modifier and the rest to on_key; both check the blocking set
 * against the tracked modifiers. Those can drift from the real keyboard, so reconcile corrects
 * them before a key is judged and after a session change. A swallowed modifier is remembered until
 * its release, and the menu mask is requested once per hold of Cmd or Opt.
 */
#include "vesko-keys/listener/listener_core.hpp"

#include <array>

namespace vesko::keys {

// Judges each family alone. Requiring both sides means either will do: required 0x84 accepts 0x4,
// 0x80 or 0x84. Requiring one side needs that side, and the other may be held too. A family that
// is not required must not be held at all.
bool modifiers_match(Modifiers required, Modifiers current)
{
    static constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 4> families { {
        { Modifiers::CMD_LEFT, Modifiers::CMD_RIGHT },
        { Modifiers::SHIFT_LEFT, Modifiers::SHIFT_RIGHT },
        { Modifiers::CTRL_LEFT, Modifiers::CTRL_RIGHT },
        { Modifiers::OPT_LEFT, Modifiers::OPT_RIGHT },
    } };
    for (auto [left, right] : families) {
        bool const current_left = current.contains(left);
        bool const required_left = required.contains(left);
        bool const current_right = current.contains(right);
        bool const required_right = required.contains(right);
        bool passes = false;
        if (current_left && required_left)
            passes = true;
        else if (current_left || required_left)
            passes = required_right && current_right;
        else
            passes = required_right == current_right;
        if (!passes)
            return false;
    }
    return required.contains(Modifiers::FN) == current.contains(Modifiers::FN);
}

bool blocking_set_matches(BlockingSet* set, Modifiers current, std::optional<Key> key)
{
    if (!set)
        return false;
    // A poisoned set counts as no match, so input is let through rather than judged by
    // half-changed state.
    auto guard = set->lock();
    if (!guard)
        return false;
    for (auto const& hotkey : (*guard)->hotkeys)
        if (hotkey.key == key && modifiers_match(hotkey.modifiers, current))
            return true;
    return false;
}

ListenerCore::ListenerCore(Sink sink, BlockingSet* blocking_set)
    : m_sink(std::move(sink))
    , m_blocking_set(blocking_set)
{
}

Decision ListenerCore::on_input(RawInput const& input)
{
    if (input.source == RawInput::Source::Modifier)
        return on_modifier(input);
    return on_key(input);
}

Decision ListenerCore::on_modifier(RawInput const& input)
{
    // Remembered but not tracked as Ctrl, so AltGr alone does not match hotkeys that need Ctrl.
    if (input.altgr_fake_ctrl) {
        m_altgr_ctrl = input.pressed;
        return {};
    }
    auto const flag = input.modifier_flag;
    auto const old = m_modifiers;
    Decision decision;
    bool changed = false;
    if (input.pressed) {
        auto const updated = old.with(flag);
        if (updated == old) {
            decision.swallow = m_swallowed.contains(flag); // auto-repeat of a held modifier
        } else {
            m_modifiers = updated;
            changed = true;
            if (blocking_set_matches(m_blocking_set, updated, std::nullopt)) {
                // Makes the repeats and the release share the press's fate.
                m_swallowed = m_swallowed.with(flag);
                decision.swallow = true;
            } else {
                decision.swallow = m_swallowed.contains(flag);
            }
        }
    } else {
        auto const updated = old.without(flag);
        // Read before the next line clears the flag, or the release would not be swallowed.
        decision.swallow = m_swallowed.contains(flag);
        m_swallowed = m_swallowed.without(flag);
        if (updated != old) {
            m_modifiers = updated;
            changed = true;
        }
    }
    if (changed) {
        if (decision.swallow && m_modifiers.intersects(Modifiers::CMD_OR_OPT) && !m_mask_sent) {
            decision.inject_menu_mask = true;
            m_mask_sent = true;
        }
        m_sink(KeyEvent { KeyEvent::kModifierKind, flag, m_modifiers, input.pressed, kNoKey, input.at });
    }
    reset_mask_when_released();
    return decision;
}

Decision ListenerCore::on_key(RawInput const& input)
{
    if (input.own_injection)
        return {};
    if (input.physical)
        reconcile(*input.physical, input.at);
    if (!input.key)
        return {};
    // Plain left and right clicks are neither reported nor matched; with a modifier held they
    // count as keys.
    if (input.source == RawInput::Source::MouseButton && (input.key == Key::MouseLeft || input.key == Key::MouseRight)
        && m_modifiers.empty())
        return {};
    Decision decision;
    decision.swallow = blocking_set_matches(m_blocking_set, m_modifiers, input.key);
    if (decision.swallow && m_modifiers.intersects(Modifiers::CMD_OR_OPT) && !m_mask_sent) {
        decision.inject_menu_mask = true;
        m_mask_sent = true;
    }
    // The set's lock was released when blocking_set_matches returned, so a sink may lock the set
    // itself.
    m_sink(KeyEvent { KeyEvent::kKeyKind, 0, m_modifiers, input.pressed, key_number(input.key), input.at });
    return decision;
}

void ListenerCore::reconcile(Modifiers physical, std::chrono::steady_clock::time_point at)
{
    if (!physical.contains(Modifiers::CTRL_LEFT))
        m_altgr_ctrl = false;
    // Swallowed modifiers and Fn are exempt, so their absence from the physical state does not
    // release them. Tracked 0x5 with physical 0x4 leaves 0x1 stale.
    auto const stale = m_modifiers.without(physical.bits | m_swallowed.bits | Modifiers::FN);
    static constexpr std::array<std::uint32_t, 8> order { Modifiers::CMD_LEFT, Modifiers::CMD_RIGHT,
        Modifiers::SHIFT_LEFT, Modifiers::SHIFT_RIGHT, Modifiers::CTRL_LEFT, Modifiers::CTRL_RIGHT,
        Modifiers::OPT_LEFT, Modifiers::OPT_RIGHT };
    for (auto flag : order) {
        if (!stale.contains(flag))
            continue;
        m_modifiers = m_modifiers.without(flag);
        m_sink(KeyEvent { KeyEvent::kModifierKind, flag, m_modifiers, false, kNoKey, at });
    }
    auto added = physical.without(Modifiers::FN);
    if (m_altgr_ctrl)
        added = added.without(Modifiers::CTRL_LEFT);
    // Missed presses are added without an event; the next event's modifiers show them.
    m_modifiers = m_modifiers.with(added.bits);
    reset_mask_when_released();
}

bool ListenerCore::on_session_change(SessionChange change, Modifiers physical)
{
    // Cleared first, so reconcile can also release modifiers whose press was swallowed.
    m_swallowed = {};
    reconcile(physical, std::chrono::steady_clock::now());
    return change != SessionChange::Locked;
}

void ListenerCore::reset_mask_when_released()
{
    if (!m_modifiers.intersects(Modifiers::CMD_OR_OPT))
        m_mask_sent = false;
}

}
