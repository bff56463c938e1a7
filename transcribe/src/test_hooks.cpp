/*
 * Turns a comma-separated test string into extra device names and faults, and acts out a fault
 * when a given stage is reached. The environment's string is parsed once per process, and solely
 * when the process check lets the hooks be active; later calls return the same stored
 * configuration. trigger_fault keeps no state, so a matching fault strikes again on each call with
 * the same arguments. Crashes and hangs happen inside that call, while status and non-finite
 * faults go back to the caller to act on.
 */
#include "test_hooks.hpp"

#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace transcribe {

namespace {

std::optional<Stage> stage_of(std::string_view name)
{
    if (name == "init")
        return Stage::Init;
    if (name == "load")
        return Stage::Load;
    if (name == "run")
        return Stage::Run;
    if (name == "feed")
        return Stage::Feed;
    if (name == "finalize")
        return Stage::Finalize;
    return std::nullopt;
}

std::optional<Fault> fault_of(std::string_view item)
{
    // The caller passes only items that contain '=', so equals is a real position. "run=5@gpu"
    // splits into stage "run" and action "5@gpu"; the suffix is then cut off, giving status 5 with
    // gpu_only set.
    auto const equals = item.find('=');
    auto stage = stage_of(item.substr(0, equals));
    if (!stage)
        return std::nullopt;
    Fault fault { *stage, Fault::Action::Status };
    auto action = item.substr(equals + 1);
    if (auto const at = action.find('@'); at != std::string_view::npos) {
        fault.gpu_only = action.substr(at + 1) == "gpu";
        fault.cpu_only = action.substr(at + 1) == "cpu";
        action = action.substr(0, at);
    }
    if (action == "abort")
        fault.action = Fault::Action::Abort;
    else if (action == "segv")
        fault.action = Fault::Action::Segv;
    else if (action == "hang")
        fault.action = Fault::Action::Hang;
    else if (action == "nan")
        fault.action = Fault::Action::NonFinite;
    else
        fault.status = std::atoi(std::string(action).c_str());
    return fault;
}

}

TestConfig parse_test_items(std::string_view items)
{
    TestConfig config;
    std::size_t start = 0;
    while (start < items.size()) {
        auto end = items.find(',', start);
        if (end == std::string_view::npos)
            end = items.size();
        auto const item = items.substr(start, end - start);
        // Steps past the comma. For the last item end is items.size(), so start lands beyond the
        // end and the loop stops.
        start = end + 1;
        if (item.empty())
            continue;
        if (item.find('=') != std::string_view::npos) {
            if (auto fault = fault_of(item))
                config.faults.push_back(*fault);
        } else {
            config.devices.emplace_back(item);
        }
    }
    return config;
}

bool test_hooks_active()
{
    // Worked out once, on the first call; changing the environment afterwards has no effect on the
    // answer.
    static bool const active = [] {
        if (!std::getenv(kTestEnvironmentVariable))
            return false;
        std::ifstream file("/proc/self/cmdline", std::ios::binary);
        std::string program, first;
        // Linux separates the arguments in cmdline with NUL bytes, so the first read gives the
        // program path and the second its first argument.
        std::getline(file, program, '\0');
        std::getline(file, first, '\0');
        bool const application = std::filesystem::path(program).filename() == "korvid" && first != "--transcribe-worker";
        return !application;
    }();
    return active;
}

TestConfig const& environment_test_config()
{
    static TestConfig const config = [] {
        char const* value = std::getenv(kTestEnvironmentVariable);
        return value && test_hooks_active() ? parse_test_items(value) : TestConfig {};
    }();
    return config;
}

char const* stage_name(Stage stage)
{
    switch (stage) {
    case Stage::Init: return "init";
    case Stage::Load: return "load";
    case Stage::Run: return "run";
    case Stage::Feed: return "feed";
    case Stage::Finalize: return "finalize";
    }
    return "?";
}

char const* action_name(Fault const& fault)
{
    switch (fault.action) {
    case Fault::Action::Abort: return "abort";
    case Fault::Action::Segv: return "segv";
    case Fault::Action::Hang: return "hang";
    case Fault::Action::NonFinite: return "nan";
    case Fault::Action::Status: return "status";
    }
    return "?";
}

std::optional<FaultOutcome> trigger_fault(std::vector<Fault> const& faults, Stage stage, bool on_gpu)
{
    // List order decides: the first fault that fits both stage and device is acted on, and later
    // ones for the same stage are not reached.
    for (auto const& fault : faults) {
        if (fault.stage != stage || (fault.gpu_only && !on_gpu) || (fault.cpu_only && on_gpu))
            continue;
        // What a failing engine prints natively before it dies or stalls.
        if (fault.action == Fault::Action::Abort || fault.action == Fault::Action::Segv || fault.action == Fault::Action::Hang) {
            std::fprintf(stderr, "transcribe: injected fault: %s=%s\n", stage_name(stage), action_name(fault));
            // abort and a fatal signal do not flush stdio, so the message is pushed out first.
            std::fflush(stderr);
        }
        switch (fault.action) {
        case Fault::Action::Abort:
            std::abort();
        case Fault::Action::Segv:
            // Restoring the default action keeps an installed handler from catching the signal.
            // The abort below ends the process should raise return, for instance with the signal
            // blocked.
            std::signal(SIGSEGV, SIG_DFL);
            std::raise(SIGSEGV);
            std::abort();
        case Fault::Action::Hang:
            while (true)
                std::this_thread::sleep_for(std::chrono::hours(1));
        case Fault::Action::NonFinite:
            return FaultOutcome { 0, true };
        case Fault::Action::Status:
            return FaultOutcome { fault.status, false };
        }
    }
    return std::nullopt;
}

}
