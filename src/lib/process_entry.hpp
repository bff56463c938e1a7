#pragma once

// What every start of the executable does before anything else: the Vulkan implicit-layer
// policy, the web views' renderer policy and the worker switch.

#include <optional>
#include <string>
#include <string_view>

namespace korvid {

inline constexpr char kVulkanLayersDisableVar[] = "VK_LOADER_LAYERS_DISABLE";
inline constexpr char kKeepVulkanLayersVar[] = "VESKO_KEEP_VULKAN_IMPLICIT_LAYERS";
inline constexpr char kVulkanLayersDisableValue[] = "~implicit~";
inline constexpr char kWorkerSwitch[] = "--transcribe-worker";
inline constexpr char kDmabufRendererDisableVar[] = "WEBKIT_DISABLE_DMABUF_RENDERER";

// An environment variable read as a boolean: empty, "0", "no", "off" and "false" (trimmed,
// ASCII letters in any case) are false; absent or invalid text is false; anything else is true.
bool env_flag_enabled(char const* name);

// Parses a flag's text by the same rule (nullopt: the variable is absent).
bool flag_text_enabled(std::optional<std::string_view> text);

// Implicit Vulkan layers (overlays, recorders) have crashed GPU back ends; leave them out unless
// the user asked to keep them or already decided through the loader's own variable.
void apply_vulkan_layer_policy();

// The info line the setup step logs about the policy's outcome.
std::string vulkan_policy_report();

// WebKit's DMA-BUF renderer wants a GPU render node. On an X11 display without one (a virtual
// machine without a GPU, Xvnc, xrdp, Xvfb) the windows show their first frames and then stop
// following the page; there it is switched off, unless the user set the variable already.
void apply_web_renderer_policy();

// The info line the setup step logs about the renderer policy's outcome.
std::string web_renderer_policy_report();

bool is_worker_start(int argc, char** argv);

}
