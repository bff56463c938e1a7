/*
 * Fetches one file over HTTP into a partial file, continuing after the bytes already there, and
 * ends with the digest check. download_file builds a DirectDownload for a single call; run
 * measures the partial file, sends the request, then checks size and digest. During the request
 * decide judges the response head and opens the file, receive appends each chunk, and tick reports
 * while no chunks do. They share offset, downloaded, total and the open stream, so decide has to
 * accept a head before receive or tick may run.
 */
#include "managers/model/download/direct_download.hpp"

#include "http/http_session.hpp"
#include "managers/model/download/speed_tracker.hpp"
#include "managers/model/download/verification.hpp"
#include "platform/system/system.hpp"
#include "utils/logging.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

namespace korvid::managers::model::download {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBufferBytes = 1 << 20;

std::string_view trim_space(std::string_view text)
{
    auto const space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Callers either return an error of their own or start over with a truncating open, so a failed
// deletion has nothing to add.
void remove_quietly(fs::path const& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

std::string format_start(std::optional<std::uint64_t> start)
{
    return start ? fmt::format("Some({})", *start) : std::string("None");
}

// The result of fclose is dropped here, so run has to flush first to learn of a failed last write.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// How the response is used once its head is known.
enum class Plan { Receive, VerifyPartial, Restart };

// One call's working state.
struct DirectDownload {
    DirectDownload(std::optional<std::uint64_t> expected_size, DownloadContext const& context,
        DownloadTarget const& target, std::string const& url, fs::path const& partial_path,
        utils::CancelToken const& cancel, std::optional<FileDigest> digest)
        : expected_size(expected_size)
        , context(context)
        , target(target)
        , url(url)
        , partial_path(partial_path)
        , cancel(cancel)
        , digest(std::move(digest))
        , sink(make_download_event_sink(context.emit, target))
    {
    }

    std::optional<std::uint64_t> expected_size;
    // These references borrow the arguments of download_file, so the object must not outlive that
    // call.
    DownloadContext const& context;
    DownloadTarget const& target;
    std::string const& url;
    fs::path const& partial_path;
    utils::CancelToken const& cancel;
    std::optional<FileDigest> digest;
    DownloadEventSink sink;

    // Bytes of the partial file that the request continues after; 0 means the file is written from
    // its start.
    std::uint64_t offset { 0 };
    std::uint64_t downloaded { 0 };
    // Full size of this file, or empty when neither the caller nor the server gives one; receive
    // and run then skip their size checks.
    std::optional<std::uint64_t> total;
    std::unique_ptr<std::FILE, FileCloser> file;
    // setvbuf leaves the stream using this memory, so it has to stay allocated until file is
    // closed.
    std::unique_ptr<char[]> file_buffer;
    // Empty until decide accepts a head; receive and tick dereference it without a check.
    std::optional<SpeedTracker> tracker;
    Clock::time_point last_report;
    Plan plan { Plan::Receive };

    void report(std::uint64_t bytes, std::optional<double> rate)
    {
        DownloadProgress progress;
        progress.model_id = target.model_id;
        progress.downloaded = bytes;
        // 0 stands for an unknown total, and the percentage then stays 0 instead of dividing by
        // zero.
        progress.total = total.value_or(0);
        progress.percentage = progress.total == 0 ? 0.0 : double(bytes) / double(progress.total) * 100.0;
        progress.bytes_per_sec = rate;
        sink(DownloadPhase::Progress, progress);
    }

    // False has the same sense as in run: not cancelled. A failed check leaves through TRY as an
    // error.
    Result<bool> verify()
    {
        TRY(verify_with_events(digest, target.model_id, partial_path, sink));
        return false;
    }

    http::HttpVerdict decide(http::HttpResponseHead const& head)
    {
        auto const status = head.status;
        if (offset > 0 && status == 416) {
            // 416 means the range starts at or past the end of the object. With no expected size
            // but a digest, the partial file may already be complete, so it is kept and the digest
            // decides.
            if (!expected_size && digest) {
                plan = Plan::VerifyPartial;
                return Error("");
            }
            remove_quietly(partial_path);
            return Error("server object ends before the expected size (HTTP 416)");
        }
        // A 200 answer to a range request carries the whole object, and appending it would
        // duplicate the first offset bytes. Setting offset to 0 makes open_partial truncate and
        // keeps the size sums below right.
        if (offset > 0 && status == 200) {
            remove_quietly(partial_path);
            offset = 0;
            downloaded = 0;
        }
        if (status < 200 || status > 299)
            return Error::format("server returned HTTP {}", http::status_with_reason(status));
        if (offset > 0 && status == 206) {
            auto const value = head.header("content-range");
            auto const start = value ? parse_content_range_start(*value) : std::nullopt;
            // An absent or unparsable header compares unequal too, so a 206 body is appended only
            // when the server names exactly the requested position.
            if (start != offset) {
                remove_quietly(partial_path);
                return Error::format("server returned Content-Range starting at {}, expected {}", format_start(start),
                    offset);
            }
        }
        // Content-Length of a resumed answer covers just the rest: with offset 400 and 600 bytes
        // advertised, the sum 1000 is compared with the expected size.
        if (expected_size && head.content_length && offset + *head.content_length != *expected_size)
            return Error::format("server advertises {} bytes, expected {}", offset + *head.content_length,
                *expected_size);
        total = expected_size ? expected_size
            : head.content_length ? std::optional(offset + *head.content_length)
                                  : std::nullopt;
        TRY(open_partial());

        auto const now = Clock::now();
        tracker.emplace(offset);
        report(offset, std::nullopt);
        last_report = now;
        return {};
    }

    http::HttpVerdict open_partial()
    {
        // "wb" truncates for a fresh start; "r+b" keeps the existing bytes and fails if the file
        // has vanished, and the seek below moves writing to its end.
        file.reset(offset == 0 ? std::fopen(partial_path.c_str(), "wb") : std::fopen(partial_path.c_str(), "r+b"));
        if (!file)
            return platform::system::last_error();
        if (offset > 0 && std::fseek(file.get(), 0, SEEK_END) != 0)
            return platform::system::last_error();
        file_buffer = std::make_unique<char[]>(kFileBufferBytes);
        std::setvbuf(file.get(), file_buffer.get(), _IOFBF, kFileBufferBytes);
        return {};
    }

    http::HttpVerdict receive(std::span<char const> chunk)
    {
        // Checked before writing, so the file cannot grow past total: with total 1000 and 990
        // bytes counted, a chunk of 11 is refused. The stream is closed first because some
        // platforms will not delete an open file.
        if (total && downloaded + chunk.size() > *total) {
            file.reset();
            remove_quietly(partial_path);
            return Error::format("server sent more than the expected {} bytes", *total);
        }
        if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size())
            return platform::system::last_error();
        downloaded += chunk.size();
        auto const now = Clock::now();
        // Chunks can arrive far faster than events are useful. Skipped reports lose nothing, since
        // run sends the final count.
        if (now - last_report >= context.timings.report_spacing) {
            report(downloaded, tracker->sample(downloaded, now));
            last_report = now;
        }
        return {};
    }

    void tick(Clock::time_point now)
    {
        // receive moves last_report as well, so tick stays quiet while chunks already report often
        // enough.
        if (now - last_report < context.timings.report_tick)
            return;
        report(downloaded, tracker->sample(downloaded, now));
        last_report = now;
    }

    Result<http::HttpOutcome> request()
    {
        http::HttpRequest request;
        request.url = url;
        if (offset > 0)
            request.headers.push_back(fmt::format("Range: bytes={}-", offset));
        request.connect_timeout = context.timings.connect_timeout;
        request.headers_timeout = context.timings.response_headers_timeout;
        request.silence_limit = context.timings.body_silence_limit;
        http::HttpHandlers handlers;
        handlers.on_response = [this](http::HttpResponseHead const& head) { return decide(head); };
        handlers.on_chunk = [this](std::span<char const> chunk) { return receive(chunk); };
        handlers.on_tick = [this](Clock::time_point now) { tick(now); };
        return http::http_perform(request, handlers, cancel);
    }

    Result<bool> run()
    {
        std::error_code error;
        auto const size = fs::file_size(partial_path, error);
        // A missing or unreadable partial file counts as empty and leads to a fresh download.
        offset = error ? 0 : size;
        if (expected_size && offset > *expected_size) {
            remove_quietly(partial_path);
            offset = 0;
        }
        // A full-size file needs no request, and a range starting at its end would be answered
        // with 416. An expected size of 0 still goes to the request, because offset 0 does not
        // show that the file exists.
        if (expected_size && *expected_size != 0 && offset == *expected_size) {
            log::info(kDownloadLogTarget, "Partial download of {} is already full-size; verifying", target.model_id);
            return verify();
        }
        if (offset > 0)
            log::info(kDownloadLogTarget, "Resuming download of {} from byte {}", target.model_id, offset);
        else
            log::info(kDownloadLogTarget, "Starting fresh download of {} from {}", target.model_id, url);
        downloaded = offset;

        auto outcome = request();
        bool const opened = file != nullptr;
        // Buffered bytes may fail to reach the disk only now, for instance when it is full. An
        // error from the request itself takes precedence.
        if (file && std::fflush(file.get()) != 0 && !outcome.is_error())
            outcome = platform::system::last_error();
        file.reset();
        // Has to come before the error check, because decide sets this plan while returning an
        // error.
        if (plan == Plan::VerifyPartial)
            return verify();
        if (outcome.is_error())
            return std::move(outcome).error();
        if (outcome.value() == http::HttpOutcome::Cancelled)
            return true;
        if (!opened)
            TRY(open_partial()); // an empty body still leaves an (empty) file to verify
        file.reset();

        report(downloaded, tracker ? tracker->sample(downloaded, Clock::now()) : std::nullopt);
        // Catches a body that ended early without a transfer error. Without a known total, only
        // the digest check remains.
        if (total) {
            auto const on_disk = fs::file_size(partial_path, error);
            if (error)
                return Error(error.message());
            if (on_disk != *total) {
                remove_quietly(partial_path);
                return Error::format("download incomplete: expected {} bytes, got {}", *total, on_disk);
            }
        }
        return verify();
    }
};

}

std::optional<std::uint64_t> parse_content_range_start(std::string_view value)
{
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e))
            return std::nullopt;
    value = trim_space(value);
    if (value.size() < 5 || !value.starts_with("bytes"))
        return std::nullopt;
    auto rest = value.substr(5);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest.remove_prefix(1);
    rest = trim_space(rest.substr(0, rest.find('-')));
    // from_chars does not accept a leading plus sign, so one is skipped here.
    if (!rest.empty() && rest.front() == '+')
        rest.remove_prefix(1);
    std::uint64_t number = 0;
    auto const [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    // The number must fill the whole field: "bytes 400-999/1000" gives 400, while an empty field,
    // trailing characters or a value beyond 64 bits give no result.
    if (rest.empty() || error != std::errc() || end != rest.data() + rest.size())
        return std::nullopt;
    return number;
}

Result<bool> download_file(std::optional<std::uint64_t> expected_size, DownloadContext const& context,
    DownloadTarget const& target, std::string const& url, fs::path const& partial_path,
    utils::CancelToken const& cancel, std::optional<FileDigest> digest)
{
    DirectDownload download(expected_size, context, target, url, partial_path, cancel, std::move(digest));
    return download.run();
}

}
