#pragma once

// Simulated keyboard input. Keys are named by X keysyms (the layer maps them to the keycodes
// of the current keyboard map); text is typed character by character whatever its script.
// One simulator is used by one thread at a time: its owner keeps it behind a lock.

#include "utils/result.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::platform::input {

using KeySym = unsigned long;

// The kind of a simulator's error: the system refused the events, or the keyboard cannot give
// a character of the text.
enum class InputFailure { Refused, MissingCharacters };

enum class KeyDirection { Press, Release, Click };

// Where the keys of the next text go, as far as the desktop tells: a road may need to carry some
// characters another way there.
struct TypingTarget {
    std::string application; // the program's or the window's application name; empty when unknown
    bool terminal { false };  // pastes with Ctrl+Shift+V, takes Ctrl+V as a control character
};

class InputSimulator {
public:
    virtual ~InputSimulator() = default;
    virtual Result<void> key(KeySym, KeyDirection) = 0;
    // Types each code point as one key click; control characters are the caller's business.
    virtual Result<void> text(std::u32string_view) = 0;
    // Releases every key that this simulator pressed and has not released.
    virtual void release_all() = 0;
    // Readies the road before the main thread sends keys. It may wait for the user (a desktop's
    // permission dialog), so it runs on another thread, never on the main thread.
    virtual Result<void> prepare(TypingTarget const&) { return {}; }
    // An error naming the characters of `text` this road cannot type, checked before its first
    // key so that no text lands half. Line feeds and tabs are the Return and Tab keys.
    virtual Result<void> typeable(std::u32string_view) { return {}; }

    // Between these two calls no key the user holds changes what the injected events mean: the
    // modifiers down now (and `also_held`, which a caller saw held) are let go for the injected
    // events, a locked Caps Lock is unlocked, and `end_output` presses again what the user still
    // holds and locks what was locked. Calls nest; only the outermost pair acts.
    virtual Result<void> begin_output(std::vector<KeySym> const& also_held = {})
    {
        (void)also_held;
        return {};
    }
    virtual void end_output() { }

    // Where the simulator tells of its own key events, so that a key hook can tell them from
    // everyone else's; a road whose events the hook cannot tell apart reports nothing.
    struct OwnKeyReport {
        std::function<void(unsigned keycode, bool press)> sending; // before the event goes out
        // Before the release of a key that is up, sent after an output: the hook knows then
        // that no event sent before it is still to come.
        std::function<void(unsigned keycode)> fencing;
    };
    virtual void report_own_keys(OwnKeyReport) { }

    // Whether the program with the keyboard focus has handled every event that reached it
    // before this call, as its answer to a ping tells (within `bound`); none when it takes no
    // part in one or the road cannot ask.
    virtual std::optional<bool> focused_caught_up(std::chrono::milliseconds bound)
    {
        (void)bound;
        return std::nullopt;
    }
};

// One output between `begin_output` and `end_output`; a failed begin still sends the output,
// since a held key then changes it at worst, where no output loses it for sure.
class OutputScope {
public:
    explicit OutputScope(InputSimulator& simulator, std::vector<KeySym> const& also_held = {})
        : m_simulator(simulator)
    {
        (void)m_simulator.begin_output(also_held);
    }
    ~OutputScope() { m_simulator.end_output(); }
    OutputScope(OutputScope const&) = delete;
    OutputScope& operator=(OutputScope const&) = delete;

private:
    InputSimulator& m_simulator;
};

// XTest on its own connection to `display` ($DISPLAY when empty).
Result<std::unique_ptr<InputSimulator>> open_xtest_simulator(std::string const& display = {});

// The keysym that stands for one code point (Latin-1 directly, the rest in the Unicode range).
constexpr KeySym keysym_for_code_point(char32_t c)
{
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF))
        return c;
    return 0x01000000UL | c;
}

}
