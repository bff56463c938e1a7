/*
 * Asks the sound server for its sinks over a short-lived connection and turns a user-facing device
 * name into the sink name that opens it. The lookup fetches a fresh list for each named key, so
 * nothing is cached between calls.
 */
#include "audio_feedback/output_devices.hpp"

#include "audio_feedback/feedback_sounds.hpp"
#include "audio_feedback/sound_server.hpp"
#include "utils/logging.hpp"

namespace korvid::audio_feedback {

Result<std::vector<OutputDevice>> list_output_devices()
{
    ServerCall call;
    TRY(call.connect());
    std::vector<OutputDevice> devices;
    auto* operation = pa_context_get_sink_info_list(
        call.context(),
        [](pa_context*, pa_sink_info const* info, int eol, void* data) {
            // The list ends with an extra call whose eol is nonzero and which carries no sink.
            if (eol != 0 || !info)
                return;
            OutputDevice device;
            device.sink = info->name ? info->name : "";
            if (info->description)
                device.name = info->description;
            static_cast<std::vector<OutputDevice>*>(data)->push_back(std::move(device));
        },
        &devices);
    TRY(call.wait(operation));
    return devices;
}

Result<std::optional<std::string>> resolve_output_sink(std::optional<std::string> const& key)
{
    if (!key || *key == "Default") {
        log::debug(kLogTarget, "Using default device");
        return std::optional<std::string> {};
    }
    auto devices = TRY(list_output_devices());
    for (auto const& device : devices) {
        // A sink without a description has no name here, so it can never match a key.
        if (device.name == *key)
            return std::optional<std::string>(device.sink);
    }
    log::warn(kLogTarget, "Device '{}' not found, using default device", *key);
    return std::optional<std::string> {};
}

}
