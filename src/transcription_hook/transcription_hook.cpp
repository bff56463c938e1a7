/*
 * Runs an outside program as a filter over a text. run_transcription_hook is the outer layer: it
 * finds and checks the program, runs it, and turns each error into the unchanged input.
 * run_hook_program does the process work on the calling thread: one poll loop feeds stdin and
 * drains stdout and stderr together, so neither side stalls on a full pipe. The exit status is
 * collected only after all three pipes are closed, and one deadline covers both the loop and that
 * last wait.
 */
#include "transcription_hook/transcription_hook.hpp"

#include "platform/process/process.hpp"
#include "platform/system/system.hpp"
#include "utils/logging.hpp"
#include "utils/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvid::transcription_hook {

namespace fs = std::filesystem;
namespace process = platform::process;
using Clock = std::chrono::steady_clock;

fs::path hook_path(fs::path const& data_folder) { return data_folder / "hooks" / "transcription"; }

std::optional<std::string> unsafe_reason(fs::path const& program)
{
    if (auto trusted = platform::system::check_trusted_program(program); !trusted)
        return trusted.error().message();
    return std::nullopt;
}

namespace {

std::string decoded(std::string const& bytes) { return utils::utf8_lossy(bytes); }

// Strips space, tab, CR and LF from both ends: " boom\r\n" has first 1 and last 4, so substr(1, 4)
// gives "boom".
std::string trimmed(std::string text)
{
    auto const first = text.find_first_not_of(" \t\r\n");
    // Empty or all-blank text gives npos, which substr would reject with an exception.
    if (first == std::string::npos)
        return {};
    auto const last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string describe(process::ExitStatus const& status)
{
    if (status.signaled)
        return fmt::format("signal: {}", process::describe_signal(status.value));
    return fmt::format("exit status: {}", status.value);
}

}

Result<std::string> run_hook_program(fs::path const& program, std::string const& text, std::chrono::milliseconds limit,
    utils::CancelToken const& cancel)
{
    // Writing to a pipe whose reader is gone raises SIGPIPE, which ends the process by default.
    // Ignored, it shows up as EPIPE from write, which the loop handles.
    process::ignore_sigpipe();
    process::SpawnOptions options;
    options.program = program;
    // A hook ended on its time-out or a cancel takes whatever it started with it.
    options.own_process_group = true;
    auto spawned = process::spawn(options);
    if (!spawned)
        return spawned.error();
    auto started = std::move(spawned).value();
    auto const deadline = Clock::now() + limit;
    auto& child = *started.child;
    // The write end must not block: POLLOUT promises only some room, and a blocking write of a
    // long text would wait on the hook while its output goes undrained.
    if (!started.stdin_write)
        return Error("stdin not piped");
    ::fcntl(started.stdin_write.get(), F_SETFL, ::fcntl(started.stdin_write.get(), F_GETFL) | O_NONBLOCK);

    std::string out;
    std::string err;
    std::size_t written = 0;
    // With nothing to send, closing at once gives the hook its end of input.
    if (text.empty())
        started.stdin_write.reset();
    for (;;) {
        // Rebuilt on each pass, so a pipe closed in the last one drops out; the loop ends when
        // none is left.
        std::vector<pollfd> fds;
        if (started.stdin_write)
            fds.push_back({ started.stdin_write.get(), POLLOUT, 0 });
        if (started.stdout_read)
            fds.push_back({ started.stdout_read.get(), POLLIN, 0 });
        if (started.stderr_read)
            fds.push_back({ started.stderr_read.get(), POLLIN, 0 });
        if (fds.empty())
            break;
        if (cancel.is_cancelled() || Clock::now() >= deadline) {
            child.kill();
            (void)child.wait_for(std::chrono::seconds(5));
            return Error(cancel.is_cancelled() ? "cancelled" : "timed out");
        }
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A negative timeout would make poll wait without end, hence the lower bound of 0. The cap
        // of 25 ms is there because a cancel can't wake poll: with 30000 ms left it waits 25, with
        // 10 left it waits 10.
        int const wait_ms = int(std::clamp<long long>(left, 0, 25));
        if (::poll(fds.data(), fds.size(), wait_ms) < 0) {
            if (errno == EINTR)
                continue;
            child.kill();
            return platform::system::last_error();
        }
        for (auto const& fd : fds) {
            // poll also reports hang-ups and errors that were not asked for; the read or write
            // below then finds out which it was.
            if (!fd.revents)
                continue;
            if (fd.fd == started.stdin_write.get()) {
                // A write may take only part: if 4096 of 10000 bytes go through, the next pass
                // offers the remaining 5904.
                auto const n = ::write(fd.fd, text.data() + written, text.size() - written);
                if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    // A hook that does not read its input closes the pipe; that is its choice.
                    if (errno != EPIPE) {
                        child.kill();
                        return platform::system::last_error();
                    }
                    started.stdin_write.reset();
                } else if (n > 0) {
                    written += std::size_t(n);
                    // Closing after the last byte matters: a hook that reads to the end of its
                    // input would otherwise wait until the deadline.
                    if (written == text.size())
                        started.stdin_write.reset();
                }
                continue;
            }
            auto& sink = fd.fd == started.stdout_read.get() ? out : err;
            auto& owner = fd.fd == started.stdout_read.get() ? started.stdout_read : started.stderr_read;
            char buffer[4096];
            auto const n = ::read(fd.fd, buffer, sizeof buffer);
            if (n > 0)
                sink.append(buffer, std::size_t(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                owner.reset();
        }
    }
    // A hook can close its outputs and keep running, so its exit gets whatever time remains, never
    // a negative amount.
    auto const left = deadline - Clock::now();
    auto status = child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(std::max(left, Clock::duration::zero())));
    if (!status) {
        child.kill();
        (void)child.wait_for(std::chrono::seconds(5));
        return Error("timed out");
    }
    // A failed exit discards stdout and reports stderr: status 2 with "bad key\n" gives "exited
    // with exit status: 2: bad key".
    if (status->signaled || status->value != 0)
        return Error::format("exited with {}: {}", describe(*status), trimmed(decoded(err)));
    auto result = decoded(out);
    // Drops just one newline, the one a print command usually adds: "hi\n\n" becomes "hi\n".
    if (!result.empty() && result.back() == '\n')
        result.pop_back();
    return result;
}

std::string run_transcription_hook(std::optional<fs::path> const& data_folder, std::string const& text,
    std::chrono::milliseconds limit, utils::CancelToken const& cancel)
{
    if (text.empty() || !data_folder)
        return text;
    auto const program = hook_path(*data_folder);
    std::error_code error;
    // The error_code form does not throw, and having no hook is a normal case, so nothing is
    // logged.
    if (!fs::is_regular_file(program, error))
        return text;
    if (auto reason = unsafe_reason(program)) {
        log::error(kLogTarget, "Transcription hook not run: {}", *reason);
        return text;
    }
    auto result = run_hook_program(program, text, limit, cancel);
    if (!result) {
        log::error(kLogTarget, "Transcription hook failed, using original text: {}", result.error().message());
        return text;
    }
    // Empty output with exit status 0 is a success too, so the result can be an empty string.
    return std::move(result).value();
}

}
