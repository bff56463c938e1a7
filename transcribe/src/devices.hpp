#pragma once

// The compute devices of the initialised back ends: ggml's devices of this build, and under the
// test environment variable the test devices after them.

#include "backend.hpp"

#include <vector>

namespace transcribe {

transcribe_status init_backends(bool cpu_only);
std::uint32_t allowed_backends();
// A copy of the device list; device numbers never change once given.
std::vector<transcribe_device*> device_list();
bool device_registered(transcribe_device const*);
// The first CPU device, or with `gpu` the first GPU or integrated GPU.
transcribe_device* first_device(bool gpu);

}
