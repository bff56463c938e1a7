/*
 * Turns the manager's compute device list into a start-up log line and into the accelerator
 * choices, which to_json then serialises. Both uses accept that the list may be missing, and both
 * ask separately whether the process runs under ARM64 emulation.
 */
#include "managers/transcription/engine_init.hpp"

#include "utils/json.hpp"
#include "utils/logging.hpp"

namespace korvid::managers::transcription {

void init_transcription_engine(TranscriptionManager const& manager)
{
    // This branch only logs; the offered choice narrows to "cpu" in available_accelerators.
    if (running_under_arm64_emulation())
        log::warn(kLogTarget, "Windows x64 build is running under emulation on an ARM64 host; disabling zidurododa.daz "
                              "GPU acceleration and using CPU");
    auto const devices = manager.list_compute_devices();
    if (!devices) {
        log::warn(kLogTarget, "zidurododa-daz compute devices are unavailable: {}", kDevicesUnavailableText);
        return;
    }
    std::string listed;
    for (auto const& device : *devices)
        listed += fmt::format("{}{} ({})", listed.empty() ? "" : ", ", device.name, device.kind);
    log::info(kLogTarget, "zidurododa-daz initialized with {} compute device(s): [{}]", devices->size(), listed);
}

AvailableAccelerators available_accelerators(std::optional<std::vector<protocol::DeviceInfo>> const& devices)
{
    AvailableAccelerators result;
    result.transcribe = running_under_arm64_emulation() ? std::vector<std::string> { "cpu" }
                                                        : std::vector<std::string> { "auto", "cpu", "gpu" };
    // Without a device list the transcribe choices still stand, "gpu" included when not emulated;
    // only gpu_devices stays empty.
    if (!devices)
        return result;
    for (auto const& device : *devices) {
        if (device.device_type != protocol::DeviceType::Gpu && device.device_type != protocol::DeviceType::Igpu)
            continue;
        // An empty description falls back to the name. Integer division rounds the memory down:
        // 8589934592 becomes 8192, and anything below 1048576 becomes 0.
        result.gpu_devices.push_back(
            { device.key, device.description.empty() ? device.name : device.description, device.memory_total / 1048576 });
    }
    return result;
}

AvailableAccelerators available_accelerators(TranscriptionManager const& manager)
{
    return available_accelerators(manager.list_compute_devices());
}

Json AvailableAccelerators::to_json() const
{
    Json devices = Json::array();
    for (auto const& device : gpu_devices)
        devices.push_back(Json { { "id", device.id }, { "name", device.name }, { "total_vram_mb", device.total_vram_mb } });
    return Json { { "transcribe", transcribe }, { "gpu_devices", devices } };
}

}
