/*
 * Starts the worker binary as a child process and talks to it in frames: requests go out through
 * its input pipe, responses come back through its output pipe. A separate thread collects standard
 * error meanwhile. Closing the input is what asks the worker to end, so finish() and the
 * destructor both do that before they wait.
 */
#include "support/worker_process.hpp"

#include "support/build_paths.hpp"
#include "platform/system/system.hpp"

#include <unistd.h>

namespace korvid::testing {

namespace process = platform::process;
using namespace engine_supervisor::protocol;

WorkerProcess::WorkerProcess(WorkerOptions options) : m_end_bound(options.end_bound)
{
    process::SpawnOptions spawn;
    spawn.program = std::string(binary_dir()) + "/korvid";
    spawn.arguments = { "--transcribe-worker" };
    spawn.arguments.insert(spawn.arguments.end(), options.arguments.begin(), options.arguments.end());
    spawn.environment = std::move(options.environment);
    auto spawned = process::spawn(spawn);
    // A failed start only records a test failure; without a reader, next() then gives no answer.
    EXPECT_TRUE(spawned.has_value()) << "the worker could not be started";
    if (!spawned)
        return;
    m_child = std::move(spawned->child);
    m_input = std::move(spawned->stdin_write);
    m_output = std::move(spawned->stdout_read);
    m_errors_fd = std::move(spawned->stderr_read);
    m_reader.emplace(m_output.get());
    // Standard error is drained while the test runs, since a full pipe would block the worker. The
    // loop ends at end of file or a read error. The string has no lock, so it is read only after
    // the join.
    m_error_thread = std::thread([this] {
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(m_errors_fd.get(), buffer, sizeof buffer)) > 0)
            m_errors.append(buffer, std::size_t(got));
    });
}

WorkerProcess::~WorkerProcess()
{
    m_input.reset();
    // The kill comes before the join: a worker still running would hold its standard error open
    // and keep the thread in read().
    if (m_child && !m_child->wait_for(m_end_bound))
        m_child->kill();
    if (m_error_thread.joinable())
        m_error_thread.join();
}

std::optional<Response> WorkerProcess::ask(Request const& request, std::span<float const> samples)
{
    send_raw(request_bytes(request, samples));
    return next();
}

void WorkerProcess::send_raw(std::string const& bytes)
{
    // A worker that has ended refuses the write; the missing answer tells the test.
    (void)platform::system::write_all(m_input.get(), bytes);
}

std::optional<Response> WorkerProcess::next()
{
    if (!m_reader)
        return std::nullopt;
    auto length = m_reader->read_frame_start();
    // A failed read and an output that ended before a frame both count as no answer.
    if (!length || !*length)
        return std::nullopt;
    auto section = m_reader->read_frame_section(**length);
    // The audio length is part of the frame even when it is 0; left unread, it would be taken for
    // the start of the next frame.
    auto audio = m_reader->read_length();
    EXPECT_TRUE(section && audio && *audio == 0u) << "a response frame carries no audio";
    if (!section)
        return std::nullopt;
    auto response = parse_worker_response(*section);
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message()) << "\n" << *section;
    return response ? std::optional<Response>(*response) : std::nullopt;
}

process::ExitStatus WorkerProcess::finish()
{
    m_input.reset();
    auto status = m_child ? m_child->wait_for(m_end_bound) : std::nullopt;
    if (m_error_thread.joinable())
        m_error_thread.join();
    EXPECT_TRUE(status.has_value()) << "the worker did not end within " << m_end_bound.count() << " s";
    return status.value_or(process::ExitStatus { true, 9 });
}

std::string request_bytes(Request const& request, std::span<float const> samples)
{
    // A request that cannot be encoded fails the test and gives an empty string.
    auto frame = encode_request_frame(request, samples);
    EXPECT_TRUE(frame.has_value());
    return frame ? std::string(reinterpret_cast<char const*>(frame->data()), frame->size()) : std::string();
}

}
