#pragma once

// One real `korvid --transcribe-worker` driven through its three pipes, as the supervisor drives
// it; standard error is collected for the failure messages.

#include "engine_supervisor/protocol/codec.hpp"
#include "engine_supervisor/protocol/frame.hpp"
#include "platform/process/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvid::testing {

struct WorkerOptions {
    std::vector<std::string> arguments;                               // after --transcribe-worker
    std::vector<std::pair<std::string, std::string>> environment;     // on top of the test's own
    std::chrono::seconds end_bound { 20 };                            // to end after its input closed
};

class WorkerProcess {
public:
    using Request = engine_supervisor::protocol::Request;
    using Response = engine_supervisor::protocol::Response;

    explicit WorkerProcess(WorkerOptions = {});
    ~WorkerProcess();
    WorkerProcess(WorkerProcess const&) = delete;
    WorkerProcess& operator=(WorkerProcess const&) = delete;

    // The answer, or none when the worker's output ended first.
    std::optional<Response> ask(Request const&, std::span<float const> samples = {});
    void send_raw(std::string const& bytes);
    std::optional<Response> next();
    // Closes the input and returns how the worker ended; everything it wrote to stderr is then in
    // errors().
    platform::process::ExitStatus finish();
    std::string const& errors() const { return m_errors; }

private:
    std::unique_ptr<platform::process::Child> m_child;
    platform::process::Fd m_input, m_output, m_errors_fd;
    std::optional<engine_supervisor::protocol::FrameReader> m_reader;
    std::thread m_error_thread;
    std::string m_errors;
    std::chrono::seconds m_end_bound;
};

// A request as the frame bytes the worker reads.
std::string request_bytes(engine_supervisor::protocol::Request const&, std::span<float const> samples = {});

template<typename T>
bool is(std::optional<engine_supervisor::protocol::Response> const& response)
{
    return response && std::holds_alternative<T>(*response);
}

// The answer as T; the test fails when it is another answer or none.
template<typename T>
T expect(std::optional<engine_supervisor::protocol::Response> const& response)
{
    EXPECT_TRUE(is<T>(response)) << (response ? engine_supervisor::protocol::debug_text(*response) : "no answer");
    return is<T>(response) ? std::get<T>(*response) : T {};
}

}
