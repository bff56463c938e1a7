#pragma once

// The engine's start-up checks: the compute devices it can see, and the accelerator choice the
// settings page may offer.

#include "managers/transcription/transcription_manager.hpp"

namespace korvid::managers::transcription {

inline constexpr char kDevicesUnavailableText[] = "compute devices could not be listed (see the log for why)";

struct GpuDeviceOption {
    std::string id;
    std::string name;
    std::uint64_t total_vram_mb { 0 };
    bool operator==(GpuDeviceOption const&) const = default;
};

struct AvailableAccelerators {
    std::vector<std::string> transcribe;
    std::vector<GpuDeviceOption> gpu_devices;
    Json to_json() const;
};

// Once per run: logs the compute devices, or that there are none to be had.
void init_transcription_engine(TranscriptionManager const&);

AvailableAccelerators available_accelerators(TranscriptionManager const&);
AvailableAccelerators available_accelerators(std::optional<std::vector<protocol::DeviceInfo>> const& devices);

}
