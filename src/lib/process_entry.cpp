/*
 * Reads and adjusts the environment that the Vulkan loader and WebKit look at, and recognises a
 * worker start from the arguments. Each policy writes its variable only if it is absent, and
 * aborts the process if that write fails. The reports read the environment afresh, so they show
 * the outcome only when called after the policies. Because setenv is not safe beside other threads
 * reading the environment, the policies belong before any threads start.
 */
#include "lib/process_entry.hpp"

#include "utils/debug_text.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace korvid {

bool flag_text_enabled(std::optional<std::string_view> text)
{
    if (!text || !utils::is_valid_utf8(*text))
        return false;
    // Trimming and lowering come before the comparison, so " Off " becomes "off" and is false,
    // while "2" or "disabled" matches no word and is true.
    auto const lower = utils::ascii_lower(utils::trim_unicode_white_space(*text));
    if (lower.empty())
        return false;
    return !(lower == "0" || lower == "no" || lower == "off" || lower == "false");
}

bool env_flag_enabled(char const* name)
{
    char const* value = std::getenv(name);
    return flag_text_enabled(value ? std::optional<std::string_view>(value) : std::nullopt);
}

void apply_vulkan_layer_policy()
{
    // Presence alone counts: a variable set to an empty string still blocks the policy.
    if (std::getenv(kVulkanLayersDisableVar))
        return;
    if (env_flag_enabled(kKeepVulkanLayersVar))
        return;
    if (setenv(kVulkanLayersDisableVar, kVulkanLayersDisableValue, 1) != 0) {
        std::fprintf(stderr, "fatal: cannot set %s=%s\n", kVulkanLayersDisableVar, kVulkanLayersDisableValue);
        std::abort();
    }
}

std::string vulkan_policy_report()
{
    char const* value = std::getenv(kVulkanLayersDisableVar);
    auto const shown = value ? "Some(" + utils::debug_quoted(value) + ")" : std::string("None");
    return fmt::format("Vulkan layer policy: VK_LOADER_LAYERS_DISABLE={}, VESKO_KEEP_VULKAN_IMPLICIT_LAYERS={}", shown,
        env_flag_enabled(kKeepVulkanLayersVar));
}

namespace {

// Whether this user can open a GPU render node (/dev/dri/renderD*).
bool render_node_available()
{
    std::error_code error;
    // With the error code, a missing or unreadable /dev/dri yields an empty range, so the answer
    // is false rather than an exception.
    for (auto const& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
        if (!entry.path().filename().string().starts_with("renderD"))
            continue;
        // Opening for reading and writing tests the user's real access; a node that exists but
        // refuses this user does not count.
        int const fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
    }
    return false;
}

bool x11_display()
{
    // A GDK_BACKEND of "x11,wayland" decides at once, but "wayland,x11" falls through to the
    // display variables. There an empty WAYLAND_DISPLAY counts as absent.
    char const* backend = std::getenv("GDK_BACKEND");
    if (backend && std::string_view(backend).starts_with("x11"))
        return true;
    char const* wayland = std::getenv("WAYLAND_DISPLAY");
    return !(wayland && *wayland) && std::getenv("DISPLAY");
}

}

void apply_web_renderer_policy()
{
    if (std::getenv(kDmabufRendererDisableVar) || !x11_display() || render_node_available())
        return;
    if (setenv(kDmabufRendererDisableVar, "1", 1) != 0) {
        std::fprintf(stderr, "fatal: cannot set %s=1\n", kDmabufRendererDisableVar);
        std::abort();
    }
}

std::string web_renderer_policy_report()
{
    char const* value = std::getenv(kDmabufRendererDisableVar);
    auto const shown = value ? "Some(" + utils::debug_quoted(value) + ")" : std::string("None");
    return fmt::format("Web renderer policy: {}={}, GPU render node: {}", kDmabufRendererDisableVar, shown,
        render_node_available());
}

bool is_worker_start(int argc, char** argv)
{
    // Only the first argument is compared, and it must match whole; the switch in a later position
    // is ignored.
    return argc >= 2 && std::strcmp(argv[1], kWorkerSwitch) == 0;
}

}
