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
    void press(std::string const& key) override { send(key, true); }
    void release(std::string const& key) override { send(key, false); }

    // The keyboard types with another layout from now on, as sway gives a physical keyboard a
    // new one on `input type:keyboard xkb_layout de`. Only with every key up.
    Result<void> set_layout(std::string const& layout);

private:
    struct Wayland;
    SwayHands();
    void send(std::string const& key, bool down);
    std::unique_ptr<Wayland> m;
};

}
