#include "lib/process_entry.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvid {

namespace {

bool valid_utf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto const lead = static_cast<unsigned char>(text[i]);
        std::size_t const length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

}

bool flag_text_enabled(std::optional<std::string_view> text)
{
    if (!text || !valid_utf8(*text))
        return false;
    std::string_view value = *text;
    auto const first = value.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos)
        return false;
    value = value.substr(first, value.find_last_not_of(" \t\r\n\f\v") - first + 1);
    std::string lower;
    for (char c : value)
        lower.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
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
    auto const shown = value ? fmt::format("Some({:?})", std::string_view(value)) : std::string("None");
    return fmt::format("Vulkan layer policy: VK_LOADER_LAYERS_DISABLE={}, VESKO_KEEP_VULKAN_IMPLICIT_LAYERS={}", shown,
        env_flag_enabled(kKeepVulkanLayersVar));
}

bool is_worker_start(int argc, char** argv)
{
    return argc >= 2 && std::strcmp(argv[1], kWorkerSwitch) == 0;
}

}
