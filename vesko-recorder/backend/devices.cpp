/*
 * Builds the device list: platform endpoint data becomes named records, and back-end failures
 * become recorder errors. The list functions ask a back end for its records, which it can assemble
 * with build_device_records. Two lookup tables indexed by SampleFormat give a format's name and
 * its width in memory.
 */
#include "vesko-recorder/backend/devices.hpp"

#include "vesko-recorder/backend/classify.hpp"
#include "vesko-recorder/backend/stream_adapters.hpp"

#include <fmt/format.h>

#include <array>
#include <map>

namespace vesko::recorder {

std::string_view sample_format_name(SampleFormat format)
{
    static constexpr std::array<std::string_view, kSampleFormatCount> names { "U8", "I8", "U16", "I16", "U24", "I24",
        "U32", "I32", "U64", "I64", "F32", "F64" };
    return names[static_cast<std::size_t>(format)];
}

std::size_t sample_bytes(SampleFormat format)
{
    // This is the width in memory, not the number of significant bits: the 24-bit formats take 4
    // bytes, since each value fills a 32-bit word.
    static constexpr std::array<std::size_t, kSampleFormatCount> bytes { 1, 1, 2, 2, 4, 4, 4, 4, 8, 8, 4, 8 };
    return bytes[static_cast<std::size_t>(format)];
}

std::vector<InputDevice> build_device_records(std::vector<EndpointInfo> const& endpoints,
    std::optional<std::string> const& default_id, DeviceNaming naming, bool with_channels)
{
    std::map<std::string, std::uint32_t> seen;
    std::vector<InputDevice> records;
    records.reserve(endpoints.size());
    for (auto const& endpoint : endpoints) {
        InputDevice device;
        device.name = endpoint.friendly_name ? *endpoint.friendly_name
            : endpoint.description           ? *endpoint.description
                                             : std::string("Unknown");
        // operator[] starts a new name at 0, so two endpoints called "Mic" get occurrences 0 and
        // 1; without endpoint ids their ids become "Mic#0" and "Mic#1".
        device.occurrence = seen[device.name];
        if (endpoint.endpoint_id) {
            device.id = naming.id_prefix.empty() ? *endpoint.endpoint_id
                                                 : fmt::format("{}:{}", naming.id_prefix, *endpoint.endpoint_id);
            device.id_is_stable = true;
            // Compared with the raw endpoint id, as default_id carries no prefix.
            device.is_default = default_id && *default_id == *endpoint.endpoint_id;
        } else {
            device.id = fmt::format("{}#{}", device.name, device.occurrence);
        }
        device.backend = std::string(naming.backend);
        if (with_channels)
            device.channels = endpoint.channels;
        device.is_monitor = endpoint.is_monitor;
        records.push_back(std::move(device));
        // device has been moved from by now, so the name is read from the stored record.
        seen[records.back().name] += 1;
    }
    return records;
}

Expected<std::vector<InputDevice>, RecorderError> list_input_devices(CaptureBackend& backend)
{
    auto listed = backend.list_input_devices();
    if (!listed)
        return unexpected(recorder_error_from_backend(listed.error(), std::nullopt));
    return std::move(listed).value();
}

Expected<std::vector<InputDevice>, RecorderError> list_input_devices()
{
    // The temporary shared_ptr keeps the back end alive until the call has returned.
    return list_input_devices(*default_backend());
}

}
