#pragma once

// Test hands on a private X server: a keyboard that types through XTest from a connection of
// its own, and a focused window that records the keys it receives.

// gtest before Xlib, whose macros (None, Bool) break gtest.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <string>
#include <vector>

namespace korvid::testing {

class XTestKeyboard {
public:
    explicit XTestKeyboard(std::string const& display) : m_display(XOpenDisplay(display.c_str())) {}
    ~XTestKeyboard()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    XTestKeyboard(XTestKeyboard const&) = delete;
    XTestKeyboard& operator=(XTestKeyboard const&) = delete;

    bool connected() const { return m_display != nullptr; }
    unsigned keycode(KeySym keysym) const { return XKeysymToKeycode(m_display, keysym); }

    void key(KeySym keysym, bool down)
    {
        XTestFakeKeyEvent(m_display, keycode(keysym), down ? True : False, CurrentTime);
        XFlush(m_display);
    }
    void press(KeySym keysym) { key(keysym, true); }
    void release(KeySym keysym) { key(keysym, false); }
    // Presses the keys in order and releases them in reverse.
    void chord(std::vector<KeySym> const& keys)
    {
        for (auto k : keys)
            press(k);
        for (auto k = keys.rbegin(); k != keys.rend(); ++k)
            release(*k);
    }
    void sync() { XSync(m_display, False); }

private:
    Display* m_display;
};

// A mapped window with the input focus that keeps the key symbols of the presses it gets.
class FocusedWindow {
public:
    explicit FocusedWindow(std::string const& display) : m_display(XOpenDisplay(display.c_str()))
    {
        if (!m_display)
            return;
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 200, 100, 0, 0, 0);
        XSelectInput(m_display, m_window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(m_display, m_window);
        for (XEvent event;;) {
            XNextEvent(m_display, &event);
            if (event.type == MapNotify)
                break;
        }
        XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
        XSync(m_display, False);
    }
    ~FocusedWindow()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    FocusedWindow(FocusedWindow const&) = delete;
    FocusedWindow& operator=(FocusedWindow const&) = delete;

    bool open() const { return m_display != nullptr; }

    // Key symbols of the presses received so far.
    std::vector<KeySym> const& presses()
    {
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type == KeyPress)
                m_presses.push_back(XkbKeycodeToKeysym(m_display, static_cast<KeyCode>(event.xkey.keycode), 0, 0));
        }
        return m_presses;
    }
    bool received(KeySym keysym)
    {
        for (auto k : presses())
            if (k == keysym)
                return true;
        return false;
    }

private:
    Display* m_display;
    Window m_window { 0 };
    std::vector<KeySym> m_presses;
};

}
