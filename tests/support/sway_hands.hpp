#pragma once

// Human hands on a Wayland compositor's seat: a keyboard of its own through
// zwp_virtual_keyboard_v1, as a physical keyboard is one device of the seat with its own keymap
// and its own modifier state. Its keymap is the layout's standard one (evdev rules, pc105), so a
// key name means the key a person presses on that layout.
//
// Only for test binaries that link the Wayland layers (their protocol code) and xkbcommon.

#include "support/human_keys.hpp"

#include <memory>
#include <string>

namespace korvid::testing {

class SwayHands final : public KeyHands {
public:
    static Result<std::unique_ptr<SwayHands>> open(std::string const& display, std::string const& layout = "us");
    ~SwayHands() override;

    // Each returns once the compositor has answered after the stroke (a round trip).
    void press(std::string const& key) override;
    void release(std::string const& key) override;
    // A person's keyboard queues each stroke at its moment, stamped then, however busy the
    // machine is, and the compositor reads them when it gets to it. So do these hands: the
    // playing thread runs in a real-time class while it plays and sends each stroke at its
    // moment without waiting for the compositor; one round trip after the last. Paced by a
    // thread of the normal class and a round trip per stroke, on two loaded processors the
    // clients saw the Ctrl of a 150 ms tap (220 ms down) held 589 ms and 1.5 s, and that of a
    // 300 ms tap 1.4 s: its release then comes while korvid may be typing, which a person's
    // short tap never does.
    void perform(std::vector<KeyMove> const&) override;

    // The keyboard types with another layout from now on, as sway gives a physical keyboard a
    // new one on `input type:keyboard xkb_layout de`. Only with every key up.
    Result<void> set_layout(std::string const& layout);

private:
    struct Wayland;
    SwayHands();
    // Queues the stroke, stamped now; the compositor has it after the next flush.
    void send(std::string const& key, bool down);
    void round_trip();
    std::unique_ptr<Wayland> m;
};

}
