#include "lib/process_entry.hpp"

#include "utils/debug_text.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvid {

bool flag_text_enabled(std::optional<std::string_view> text)
{
    if (!text || !utils::is_valid_utf8(*text))
        return false;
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

bool is_worker_start(int argc, char** argv)
{
    return argc >= 2 && std::strcmp(argv[1], kWorkerSwitch) == 0;
}

}
