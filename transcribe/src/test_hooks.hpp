#pragma once

// Test equipment: extra devices and injected faults, from the environment variable
// KORVID_TRANSCRIBE_TEST and from a reference model's "transcribe.faults" metadata, each a
// comma-separated list of items. Both are honoured only while that variable is set, and never in
// the application process (the program korvid without --transcribe-worker): a shipped
// application never acts on a model file's content to fail, crash or hang.
//   gpu | igpu | accel | unknown | hole   extra devices (in order, after the CPU) once the GPU
//                                          back ends are initialised; "hole" is a device number
//                                          that gives no device
//   <stage>=<action>[@gpu|@cpu]            a fault: stage init, load, run, feed or finalize;
//                                          action a status number, abort, segv, hang, or nan
//                                          (run only: non-finite probabilities and timings);
//                                          "@gpu": only on a GPU device (for init: only when
//                                          GPU back ends are initialised); "@cpu": only on the
//                                          CPU (for init: only for the CPU back end alone)

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace transcribe {

inline constexpr char kTestEnvironmentVariable[] = "KORVID_TRANSCRIBE_TEST";

enum class Stage { Init, Load, Run, Feed, Finalize };

struct Fault {
    Stage stage;
    enum class Action { Status, Abort, Segv, Hang, NonFinite } action;
    int status { 0 };
    bool gpu_only { false };
    bool cpu_only { false };
};

struct TestConfig {
    std::vector<std::string> devices;
    std::vector<Fault> faults;
};

TestConfig parse_test_items(std::string_view items);
// Whether the test items apply in this process.
bool test_hooks_active();
// The environment's items; empty while the hooks are not active.
TestConfig const& environment_test_config();

// The first fault of `faults` for the stage; abort, segv and hang act here and never return.
// Returns the status to fail with, a non-finite mark, or none.
struct FaultOutcome {
    int status { 0 };
    bool non_finite { false };
};
std::optional<FaultOutcome> trigger_fault(std::vector<Fault> const& faults, Stage, bool on_gpu);

}
