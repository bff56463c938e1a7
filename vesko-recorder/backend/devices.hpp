#pragma once

// The device list: one record per capture endpoint, named, told apart by occurrence numbers,
// the default marked.

#include "vesko-recorder/backend/backend.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::recorder {

// What the platform tells about one capture endpoint, each field possibly unreadable.
struct EndpointInfo {
    std::optional<std::string> endpoint_id;
    std::optional<std::string> friendly_name;
    std::optional<std::string> description;
    std::optional<std::uint16_t> channels;
    bool is_monitor { false };
};

struct DeviceNaming {
    std::string_view id_prefix; // "" gives the endpoint id itself
    std::string_view backend;
};

// Records in endpoint order; `with_channels` false leaves every `channels` absent.
std::vector<InputDevice> build_device_records(std::vector<EndpointInfo> const&, std::optional<std::string> const& default_id,
    DeviceNaming, bool with_channels);

}
