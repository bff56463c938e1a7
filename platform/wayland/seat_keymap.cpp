/*
 * Fetches the keymap text of a seat, falling back to the default xkbcommon layout when the seat
 * gives none. One roundtrip learns whether the seat has a keyboard, and a second one receives its
 * keymap through a short-lived wl_keyboard. The listeners write into locals of the calling
 * function, so they must be detached or destroyed before it returns.
 */
#include "platform/wayland/seat_keymap.hpp"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace korvid::platform::wayland {

namespace {

struct SeatKeymap {
    std::string text;
    bool received { false };
};

// The descriptor belongs to this handler and is closed whatever the format. Text stays empty if
// the format is another one or the mapping fails.
void on_keymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size)
{
    auto* keymap = static_cast<SeatKeymap*>(data);
    keymap->received = true;
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 1) {
        // The protocol requires MAP_PRIVATE from wl_seat version 7 on, where a shared mapping may
        // fail.
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped != MAP_FAILED) {
            // The size counts the terminating null; strnlen drops it and never reads past the
            // mapping.
            keymap->text.assign(static_cast<char const*>(mapped), strnlen(static_cast<char const*>(mapped), size));
            ::munmap(mapped, size);
        }
    }
    ::close(fd);
}

// libwayland aborts on an event whose handler is null, so the events of no interest get empty
// handlers.
wl_keyboard_listener const kKeyboardListener {
    on_keymap,
    [](void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {},
    [](void*, wl_keyboard*, std::uint32_t, wl_surface*) {},
    [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void*, wl_keyboard*, std::int32_t, std::int32_t) {},
};

Result<void> read_seat_keymap(Connection& connection, wl_seat* seat, SeatKeymap& announced)
{
    wl_keyboard* keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(keyboard, &kKeyboardListener, &announced);
    // The result is held back so that the keyboard is destroyed on failure too.
    auto const answered = connection.roundtrip();
    // The release request exists from version 3; on an older seat only the client's proxy can be
    // destroyed.
    if (wl_keyboard_get_version(keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
        wl_keyboard_release(keyboard);
    else
        wl_keyboard_destroy(keyboard);
    return answered;
}

Result<std::string> default_keymap()
{
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context)
        return Error("The keyboard compiler (xkbcommon) could not start");
    // Null names select xkbcommon's default rules, model and layout.
    xkb_keymap* fallback = xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    // The keymap holds its own reference to the context.
    xkb_context_unref(context);
    if (!fallback)
        return Error("The seat announces no keymap and the default layout does not compile");
    char* text = xkb_keymap_get_as_string(fallback, XKB_KEYMAP_FORMAT_TEXT_V1);
    std::string copy(text ? text : "");
    ::free(text);
    xkb_keymap_unref(fallback);
    return copy;
}

}

// The seat must arrive without a listener, since a proxy accepts only one.
Result<std::string> user_keymap_text(Connection& connection, wl_seat* seat)
{
    SeatKeymap announced;
    std::uint32_t capabilities = 0;
    // Asking a seat without a keyboard for one is a protocol error.
    static wl_seat_listener const seat_listener {
        [](void* data, wl_seat*, std::uint32_t offered) {
            if (data)
                *static_cast<std::uint32_t*>(data) = offered;
        },
        [](void*, wl_seat*, char const*) {},
    };
    wl_seat_add_listener(seat, &seat_listener, &capabilities);
    auto const answered = connection.roundtrip();
    // Later events of the seat find no one to tell.
    wl_seat_set_user_data(seat, nullptr);
    TRY(answered);
    if (capabilities & WL_SEAT_CAPABILITY_KEYBOARD)
        TRY(read_seat_keymap(connection, seat, announced));
    // Empty text covers a seat without a keyboard as well as a keymap that could not be read.
    if (!announced.text.empty())
        return announced.text;
    return default_keymap();
}

}
