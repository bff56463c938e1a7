#include "platform/input/input_simulator.hpp"
#include "platform/input/x11_connection.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace korvid::platform::input {

namespace {

// Text is typed by writing characters' keysyms into keycodes that the keyboard map leaves
// free. A target reads the map only when it handles the key event, so the map must not change
// while it may still be behind: the characters go in batches (one keycode per distinct
// character), and the map changes again only after a grace period.
constexpr std::size_t kMaxSpareKeycodes = 96;
constexpr auto kRemapGrace = std::chrono::milliseconds(40);

class XTestSimulator final : public InputSimulator {
public:
    explicit XTestSimulator(x11::DisplayPtr display) : m_display(std::move(display)) { find_spare_keycodes(); }

    ~XTestSimulator() override { release_all(); }

    Result<void> key(KeySym keysym, KeyDirection direction) override
    {
        KeyCode const code = XKeysymToKeycode(m_display.get(), keysym);
        if (code == 0)
            return Error::format("no key produces the keysym {}", keysym_text(keysym));
        if (direction != KeyDirection::Release)
            TRY(send(code, true));
        if (direction != KeyDirection::Press)
            TRY(send(code, false));
        return {};
    }

    Result<void> text(std::u32string_view characters) override
    {
        if (characters.empty())
            return {};
        if (m_spare.empty())
            return Error("the keyboard map has no free keycode to type with");
        auto const result = type_in_batches(characters);
        std::this_thread::sleep_for(kRemapGrace);
        restore_spare_keycodes();
        return result;
    }

    void release_all() override
    {
        for (auto code : std::set<KeyCode>(m_pressed))
            (void)send(code, false);
    }

private:
    Result<void> type_in_batches(std::u32string_view characters)
    {
        for (std::size_t start = 0; start < characters.size();) {
            std::map<char32_t, KeyCode> batch;
            std::size_t end = start;
            for (; end < characters.size(); ++end) {
                if (batch.count(characters[end]))
                    continue;
                if (batch.size() == m_spare.size())
                    break;
                batch.emplace(characters[end], m_spare[batch.size()]);
            }
            if (start > 0)
                std::this_thread::sleep_for(kRemapGrace);
            for (auto const& [c, code] : batch) {
                // The same keysym on every level, so a held Shift cannot change the character.
                KeySym symbols[2] = { keysym_for_code_point(c), keysym_for_code_point(c) };
                XChangeKeyboardMapping(m_display.get(), code, 2, symbols, 1);
                m_dirty.insert(code);
            }
            XSync(m_display.get(), False);
            for (std::size_t i = start; i < end; ++i) {
                KeyCode const code = batch.at(characters[i]);
                TRY(send(code, true, false));
                TRY(send(code, false, false));
            }
            x11::ErrorTrap trap(m_display.get());
            if (trap.sync_failed())
                return Error("the X server refused a typed key");
            start = end;
        }
        return {};
    }

    // Waits for the server's answer unless `sync` is off (typing checks once per batch).
    Result<void> send(KeyCode code, bool press, bool sync = true)
    {
        x11::ErrorTrap trap(m_display.get());
        bool const sent = XTestFakeKeyEvent(m_display.get(), code, press ? True : False, CurrentTime);
        if (!sent || (sync ? trap.sync_failed() : trap.error_code() != 0))
            return Error::format("the X server refused the {} of keycode {}", press ? "press" : "release", code);
        if (press)
            m_pressed.insert(code);
        else
            m_pressed.erase(code);
        return {};
    }

    void find_spare_keycodes()
    {
        int min_code = 0, max_code = 0;
        XDisplayKeycodes(m_display.get(), &min_code, &max_code);
        int per_code = 0;
        KeySym* map = XGetKeyboardMapping(m_display.get(), static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
        if (!map)
            return;
        // From the top: low free codes are sometimes claimed by layouts loaded later.
        for (int code = max_code; code >= min_code && m_spare.size() < kMaxSpareKeycodes; --code) {
            bool free = true;
            for (int level = 0; level < per_code; ++level)
                free = free && map[(code - min_code) * per_code + level] == NoSymbol;
            if (free)
                m_spare.push_back(static_cast<KeyCode>(code));
        }
        XFree(map);
    }

    void restore_spare_keycodes()
    {
        for (auto code : m_dirty) {
            KeySym none[1] = { NoSymbol };
            XChangeKeyboardMapping(m_display.get(), code, 1, none, 1);
        }
        m_dirty.clear();
        XSync(m_display.get(), False);
    }

    static std::string keysym_text(KeySym keysym)
    {
        char const* name = XKeysymToString(keysym);
        return name ? std::string(name) : fmt::format("0x{:x}", keysym);
    }

    x11::DisplayPtr m_display;
    std::vector<KeyCode> m_spare;
    std::set<KeyCode> m_dirty;
    std::set<KeyCode> m_pressed;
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
