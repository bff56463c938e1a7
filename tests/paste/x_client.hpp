#pragma once

// A small X client of the tests' own, independent of the code under test: a target window that
// logs the keys it receives and reads the clipboard on a paste chord, a clipboard owner with
// any set of targets, a clipboard reader, and a check that no key is held down.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct _XDisplay;

namespace korvid::testing {

using XWindow = unsigned long;
using Bytes = std::vector<unsigned char>;
using Targets = std::map<std::string, Bytes>;

Bytes bytes_of(std::string const&);
std::string text_of(Bytes const&);

// Reads every target of CLIPBOARD (large ones in pieces), or one target.
Targets read_clipboard(std::string const& display);
std::optional<Bytes> read_clipboard_target(std::string const& display, std::string const& target);
// Keycodes that are down right now.
std::vector<int> keys_down(std::string const& display);
// Waits until the window manager frames new windows (it announces itself a little earlier).
// Gives the window the keyboard focus once it is shown.
void set_input_focus(std::string const& display, XWindow);
// The window with the keyboard focus.
XWindow input_focus(std::string const& display);

class TargetWindow {
public:
    struct Options {
        std::string title { "Korvid test target" };
        bool read_on_paste { true };        // a paste chord makes it read the clipboard's text
        int paste_reads { 1 };              // how often it asks, `read_gap` apart
        std::chrono::milliseconds read_gap { 100 };
        std::chrono::milliseconds first_read_delay { 0 }; // a slow program: the first read comes late
        std::optional<std::string> selection; // what Control+C copies
        bool answers_clipboard { true };      // false: a hung owner that never answers
        std::string owned_selection { "CLIPBOARD" }; // which selection `own_clipboard` takes
    };
    static Options not_reading()
    {
        Options options;
        options.read_on_paste = false;
        return options;
    }
    TargetWindow(std::string display, Options);
    ~TargetWindow();

    XWindow window() const { return m_window; }
    XWindow field() const { return m_field; }
    // Code points of the character keys pressed, in order.
    std::u32string typed() const;
    std::string typed_utf8() const;
    // "+Control_L", "-v", ... for every key event.
    std::vector<std::string> key_events() const;
    // Every text read on a paste chord.
    std::vector<std::string> pasted() const;
    bool has_focus() const { return m_focused.load(); }

    // Owns the selection of the options (CLIPBOARD) with these targets until another client
    // takes it.
    void own_clipboard(Targets);
    bool owns_clipboard() const { return m_owning.load(); }
    void close_window();

private:
    void run();
    void handle(void* event);
    void serve(void const* request);
    void take_clipboard(Targets);

    std::string m_display_name;
    Options m_options;
    _XDisplay* m_display { nullptr };
    XWindow m_window { 0 };
    XWindow m_field { 0 };
    int m_xkb_event { 0 }; // the XKB extension's event code
    std::atomic<bool> m_stop { false };
    std::atomic<bool> m_focused { false };
    std::atomic<bool> m_owning { false };
    mutable std::mutex m_mutex;
    std::u32string m_typed;
    std::vector<std::string> m_events;
    std::vector<std::string> m_pasted;
    Targets m_owned;
    std::optional<Targets> m_pending_own;
    bool m_pending_close { false };
    unsigned m_modifiers { 0 };
    std::thread m_thread;
};

}
