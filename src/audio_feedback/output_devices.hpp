#pragma once
// The sound server's output devices (PulseAudio sinks) as the device list and the feedback
// sounds see them: in the server's order, by the name shown to users.

#include "utils/result.hpp"

#include <optional>
#include <string>
#include <vector>

namespace korvid::audio_feedback {

struct OutputDevice {
    std::string sink;                // the server's own sink name, used to open it
    std::optional<std::string> name; // the name shown to users; absent when the server has none
};

Result<std::vector<OutputDevice>> list_output_devices();

// The sink for a device key: absent or exactly "Default" is the server's default sink (none);
// another key is the first device of that name, else the default with a warning. A listing
// failure is returned.
Result<std::optional<std::string>> resolve_output_sink(std::optional<std::string> const& key);

}
