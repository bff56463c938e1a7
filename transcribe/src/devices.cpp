/*
 * Keeps one process-wide list of compute devices behind a mutex and answers lookups from it.
 * init_backends fills the list in two stages, CPU first and GPUs with the test devices after, and
 * a flag per stage makes repeated calls cheap. Until it has succeeded once, device_list is empty
 * and first_device returns null. Entries are handed out as raw pointers that other code keeps, so
 * a device must never be freed or moved to another position.
 */
#include "devices.hpp"

#include "test_hooks.hpp"

#include <ggml-backend.h>

#include <fmt/format.h>

#include <cctype>
#include <mutex>

namespace transcribe {

namespace {

// The two flags record which stages of init_backends are complete; like the list, they are read
// and written only with the mutex held.
struct Registry {
    std::mutex mutex;
    bool cpu { false };
    bool gpu { false };
    std::vector<transcribe_device*> devices; // never shrinks; entries live for the process
};

// Allocated once and never deleted, so the mutex and the device pointers remain usable even while
// static objects are destroyed at exit.
Registry& registry()
{
    static Registry* instance = new Registry;
    return *instance;
}

std::int32_t device_type_of(enum ggml_backend_dev_type type)
{
    switch (type) {
    case GGML_BACKEND_DEVICE_TYPE_CPU: return TRANSCRIBE_DEVICE_CPU;
    case GGML_BACKEND_DEVICE_TYPE_GPU: return TRANSCRIBE_DEVICE_GPU;
    case GGML_BACKEND_DEVICE_TYPE_IGPU: return TRANSCRIBE_DEVICE_IGPU;
    default: return TRANSCRIBE_DEVICE_ACCEL;
    }
}

std::string lower(std::string text)
{
    // tolower is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char first.
    for (auto& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Copies ggml's strings, with null becoming empty. The memory figures are a snapshot from
// registration and are not refreshed here.
transcribe_device* make_ggml_device(ggml_backend_dev_t native)
{
    ggml_backend_dev_props props {};
    ggml_backend_dev_get_props(native, &props);
    auto* device = new transcribe_device;
    device->native = native;
    device->name = props.name ? props.name : "";
    device->description = props.description ? props.description : "";
    auto* reg = ggml_backend_dev_backend_reg(native);
    device->backend_name = reg ? ggml_backend_reg_name(reg) : "";
    device->kind = lower(device->backend_name);
    // An empty id counts as none, so a device_id that is set is never blank.
    if (props.device_id && *props.device_id)
        device->device_id = props.device_id;
    device->memory_total = props.memory_total;
    device->memory_free = props.memory_free;
    device->type = device_type_of(props.type);
    return device;
}

// The test devices of KORVID_TRANSCRIBE_TEST, numbered by their position.
transcribe_device* make_test_device(std::string const& kind, int number)
{
    auto* device = new transcribe_device;
    device->kind = "test";
    device->backend_name = "TestGPU";
    device->memory_total = 8ull << 30;
    device->memory_free = device->memory_total / 2;
    if (kind == "gpu") {
        device->type = TRANSCRIBE_DEVICE_GPU;
        device->name = fmt::format("TestGPU{}", number);
        device->description = "Reference test GPU";
        device->device_id = fmt::format("test-gpu-{}", number);
    } else if (kind == "igpu") {
        device->type = TRANSCRIBE_DEVICE_IGPU;
        device->name = fmt::format("TestIGPU{}", number);
        device->description = "Reference test integrated GPU";
    } else if (kind == "accel") {
        device->type = TRANSCRIBE_DEVICE_ACCEL;
        device->name = fmt::format("TestAccel{}", number);
        device->description = "Reference test accelerator";
    } else {
        // Every unrecognised kind ends here and is still registered, with a type that first_device
        // never selects.
        device->type = 7;
        device->name = fmt::format("TestDevice{}", number);
        device->description = "";
    }
    return device;
}

}

// The lock is held throughout, so two threads cannot register the same devices twice. A first call
// with cpu_only set leaves the GPU stage open, and a later call without it appends the GPUs behind
// the existing entries.
transcribe_status init_backends(bool cpu_only)
{
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    // Checked before the flags, so a fault that carries a status ends the call even when both
    // stages are already done.
    if (auto fault = trigger_fault(environment_test_config().faults, Stage::Init, !cpu_only); fault && fault->status)
        return fault->status;
    if (!reg.cpu) {
        for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
            auto* native = ggml_backend_dev_get(i);
            if (ggml_backend_dev_type(native) == GGML_BACKEND_DEVICE_TYPE_CPU)
                reg.devices.push_back(make_ggml_device(native));
        }
        // The CPU stage is the first to append, so an empty list means no CPU device was found.
        // The flag stays false and the next call scans again.
        if (reg.devices.empty())
            return TRANSCRIBE_ERR_BACKEND;
        reg.cpu = true;
        log_message(TRANSCRIBE_LOG_INFO, "transcribe: CPU back end ready");
    }
    if (!cpu_only && !reg.gpu) {
        int gpus = 0;
        for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
            auto* native = ggml_backend_dev_get(i);
            auto const type = ggml_backend_dev_type(native);
            if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) {
                reg.devices.push_back(make_ggml_device(native));
                ++gpus;
            }
        }
        int number = 0;
        // A "hole" takes a list position but no number: with one CPU device and no real GPU,
        // "gpu", "hole", "igpu" give TestGPU0 at index 1, null at 2 and TestIGPU1 at 3.
        for (auto const& kind : environment_test_config().devices)
            reg.devices.push_back(kind == "hole" ? nullptr : make_test_device(kind, number++));
        // Set even when no GPU turned up; that is not an error, and the scan is not repeated.
        reg.gpu = true;
        if (gpus > 0)
            log_message(TRANSCRIBE_LOG_INFO, fmt::format("transcribe: {} GPU device(s) ready", gpus));
        if (number > 0)
            log_message(TRANSCRIBE_LOG_INFO, fmt::format("transcribe: {} test device(s) ready", number));
    }
    return TRANSCRIBE_OK;
}

// Builds one bit per back end from ggml's own registry, not from the device list, so it does not
// depend on init_backends. Configured test devices switch on the Vulkan bit.
std::uint32_t allowed_backends()
{
    std::uint32_t mask = 1u << TRANSCRIBE_BACKEND_CPU;
    for (std::size_t i = 0; i < ggml_backend_reg_count(); ++i)
        if (lower(ggml_backend_reg_name(ggml_backend_reg_get(i))) == "vulkan")
            mask |= 1u << TRANSCRIBE_BACKEND_VULKAN;
    if (!environment_test_config().devices.empty())
        mask |= 1u << TRANSCRIBE_BACKEND_VULKAN;
    return mask;
}

// The copy can contain null entries, which callers have to skip.
std::vector<transcribe_device*> device_list()
{
    std::lock_guard lock(registry().mutex);
    return registry().devices;
}

// Compares addresses only and never reads through the argument. A null argument can match a hole,
// so a match still has to be non-null.
bool device_registered(transcribe_device const* device)
{
    std::lock_guard lock(registry().mutex);
    for (auto* known : registry().devices)
        if (known == device)
            return device != nullptr;
    return false;
}

transcribe_device* first_device(bool gpu)
{
    std::lock_guard lock(registry().mutex);
    // Without `gpu` only the CPU type passes; with it accelerators are passed over too. List order
    // decides, so an integrated GPU listed before a discrete one wins.
    for (auto* device : registry().devices)
        if (device && ((device->type == TRANSCRIBE_DEVICE_CPU) != gpu)
            && (!gpu || device->type == TRANSCRIBE_DEVICE_GPU || device->type == TRANSCRIBE_DEVICE_IGPU))
            return device;
    return nullptr;
}

}
