#pragma once

// The portal's request pattern on GDBus, shared by the RemoteDesktop and GlobalShortcuts
// sessions of this folder.

#include "utils/result.hpp"

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace korvid::platform::wayland::portal {

inline constexpr char kBusName[] = "org.freedesktop.portal.Desktop";
inline constexpr char kObjectPath[] = "/org/freedesktop/portal/desktop";
// A plain method call; the portal answers at once, its dialog comes in the Response.
inline constexpr int kCallTimeoutMs = 10000;

// The Response signal's verdict.
enum class Verdict : std::uint32_t { Granted = 0, Cancelled = 1, Ended = 2 };

// A GVariant reference that is released with its owner.
class Variant {
public:
    Variant() = default;
    explicit Variant(GVariant* owned) : m_value(owned) {}
    Variant(Variant&& other) noexcept : m_value(other.m_value) { other.m_value = nullptr; }
    Variant& operator=(Variant&& other) noexcept
    {
        std::swap(m_value, other.m_value);
        return *this;
    }
    ~Variant()
    {
        if (m_value)
            g_variant_unref(m_value);
    }
    GVariant* get() const { return m_value; }
    explicit operator bool() const { return m_value != nullptr; }

private:
    GVariant* m_value { nullptr };
};

struct Reply {
    Verdict verdict { Verdict::Ended };
    Variant results; // a{sv}
};

// The session bus, shared by the process.
Result<GDBusConnection*> session_bus();

// A token unique in this process, for handle_token and session_handle_token.
std::string new_token();

// Calls `method` of `interface` on the portal with the parameters `build(token)` makes (a
// floating tuple that holds `token` as its handle_token) and waits for the request's Response,
// at most `bound`; a request still open then is closed. Runs on any thread.
Result<Reply> request(GDBusConnection*, char const* interface, char const* method,
    std::function<GVariant*(std::string const& token)> const& build, std::chrono::milliseconds bound);

// A plain call of the portal, its reply or the error's text.
Result<Variant> call(GDBusConnection*, char const* interface, char const* method, GVariant* parameters);

// A string (or object path) entry of an a{sv}; empty when absent.
std::string lookup_string(GVariant* dictionary, char const* key);

// The error text of a verdict that is not Granted.
Error refused(char const* what, Verdict);

}
