/*
 * Fetches the model file in ranged pieces over several connections, resumes interrupted fetches,
 * verifies the SHA-256 and serves the settings commands for download, status and delete. A
 * download command wins the single download slot, learns the expected digest, prepares a
 * full-length partial file and starts the piece workers plus a progress thread. The workers share
 * one DownloadContext: they take pieces from its queue, write them at their own offsets, and
 * record finished ones in a text file beside the partial file. When the queue is empty, idle
 * workers fetch slow pieces a second time. Only after every worker has joined and the digest
 * matches is the partial file renamed to the model's name; a failure before the digest check
 * leaves it and its record for the next run.
 */
#include "korvid/local_llm/local_llm.hpp"
#include "utils/json.hpp"

#include "events/send.hpp"
#include "managers/model/download/http_transfer.hpp"
#include "managers/model/download/hub_client.hpp"
#include "managers/model/download/verification.hpp"
#include "managers/model/hub_cache.hpp"
#include "platform/system/system.hpp"
#include "utils/file.hpp"
#include "utils/logging.hpp"
#include "utils/thread_name.hpp"
#include "utils/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <system_error>

namespace korvid::local_llm {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace http = managers::model::download;

namespace {

// download_pieces recognises a cancel by comparing error messages with this text, so each cancel
// path has to return exactly this constant; other wording would be retried as a connection
// failure.
constexpr char kCancelled[] = "abgebrochen";


// Replaces the last extension instead of appending, so callers pass ".gguf.part" whole: "x.gguf"
// becomes "x.gguf.part".
fs::path with_extension(fs::path const& model_path, char const* extension)
{
    auto path = model_path;
    path.replace_extension(extension);
    return path;
}

// Rounds up so that a shorter last piece counts. With the default sizes, 2,497,281,120 bytes in
// pieces of 16,777,216 give 149 pieces. The piece size must not be 0.
std::uint64_t piece_count_of(std::uint64_t model_size, std::uint64_t piece_size)
{
    return (model_size + piece_size - 1) / piece_size;
}

// Every piece has the full size except possibly the last, which is cut at the end of the model:
// with the defaults piece 148 starts at 2,483,027,968 and holds 14,253,152 bytes. `p` must be
// below the piece count, otherwise the unsigned subtraction wraps.
std::uint64_t piece_length(std::uint64_t p, std::uint64_t model_size, std::uint64_t piece_size)
{
    auto const start = p * piece_size;
    return std::min(start + piece_size, model_size) - start;
}

// An unsigned decimal with at most one leading "+", within 64 bits.
std::optional<std::uint64_t> parse_index(std::string_view token)
{
    // std::from_chars accepts no plus sign, so one is taken off here; a second one makes the token
    // invalid.
    if (token.starts_with('+'))
        token.remove_prefix(1);
    if (token.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    // The end check rejects trailing characters such as "12x", which from_chars alone would read
    // as 12; numbers beyond 64 bits arrive as an error.
    if (error != std::errc() || end != token.data() + token.size())
        return std::nullopt;
    return value;
}

// Replaces the previous content completely; a newly created file is readable and writable by its
// owner only.
Result<void> write_whole(fs::path const& path, std::string const& text)
{
    platform::process::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file)
        return platform::system::last_error();
    return platform::system::write_all(file.get(), text);
}

// True when `path` still names the file behind `fd`: a partial file deleted or replaced while
// the pieces were written must never be taken for the finished model.
bool same_file(int fd, fs::path const& path)
{
    // Device and inode together identify a file, so a new file under the same name is told apart
    // from the one still open.
    struct stat open_file {};
    struct stat named {};
    return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev
        && open_file.st_ino == named.st_ino;
}

}

std::string local_model_url_from_environment()
{
    return managers::model::hub_endpoint_from_environment() + LOCAL_MODEL_HUB_PATH;
}

// Writes the format load_done_pieces reads back: flags 1, 0, 1 become "0 2", and no finished
// pieces give an empty text.
std::string piece_record_text(std::vector<std::uint8_t> const& flags)
{
    std::string text;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (!flags[i])
            continue;
        if (!text.empty())
            text += ' ';
        text += std::to_string(i);
    }
    return text;
}

// A readable record decides alone, even an empty one, which means that no piece is complete.
// Tokens that are not numbers or lie outside the piece range are ignored, and repeated ones do no
// harm. Only a missing or non-UTF-8 record leads to the estimate from the file's length.
std::vector<std::uint8_t> load_done_pieces(fs::path const& model_path, std::uint64_t model_size, std::uint64_t piece_size)
{
    auto const count = piece_count_of(model_size, piece_size);
    std::vector<std::uint8_t> flags(count, 0);
    std::error_code error;
    auto const partial = with_extension(model_path, ".gguf.part");
    auto size = fs::file_size(partial, error);
    if (error)
        size = 0;
    auto const record = utils::read_file(with_extension(model_path, ".gguf.part.done"));
    if (record && utils::is_valid_utf8(*record)) {
        std::string_view text(*record);
        std::size_t at = 0;
        std::size_t token_start = 0;
        // Handles the token between token_start and `end`; consecutive white space gives empty
        // tokens, which are skipped.
        auto const take = [&](std::size_t end) {
            if (end > token_start) {
                auto const value = parse_index(text.substr(token_start, end - token_start));
                if (value && *value < count)
                    flags[*value] = 1;
            }
        };
        while (at < text.size()) {
            auto const c = utils::decode_utf8(text, at);
            if (utils::is_unicode_white_space(c.code_point)) {
                take(at);
                token_start = at + c.length;
            }
            at += c.length;
        }
        // The last index has no white space after it, so it is taken once the loop has ended.
        take(text.size());
        return flags;
    }
    // No record: a file written from its start counts with its whole pieces below its length.
    if (size >= 1 && size < model_size) {
        // The last piece is left out, since a file shorter than the model cannot contain it whole.
        // A length of 40,000,000 with default pieces marks 0 and 1 (ending at 33,554,432) but not
        // 2 (ending at 50,331,648).
        for (std::uint64_t i = 0; i + 1 < count; ++i)
            if ((i + 1) * piece_size <= size)
                flags[i] = 1;
    }
    return flags;
}

// State shared by the piece workers and the progress thread of one download. Each mutex guards the
// fields next to it, and no code here holds two of them at once, so there is no lock order to
// keep. Byte counts and done flags are atomics because they are read while pieces are being
// transferred.
struct LocalLlm::DownloadContext {
    struct InFlightPiece {
        Clock::time_point started;
        // Workers fetching the piece now: 1 for its first worker, 2 once a duplicate has joined. A
        // duplicate that gives up lowers it again, which opens the piece to another one.
        std::uint8_t workers { 0 };
    };

    std::string piece_url;
    platform::process::Fd partial_file;
    std::uint64_t model_size { 0 };
    std::uint64_t piece_size { 0 };
    std::mutex pending_lock;
    std::deque<std::uint64_t> pending_pieces;
    std::mutex in_flight_lock;
    std::map<std::uint64_t, InFlightPiece> in_flight;
    // One flag per piece, set by whichever worker finishes it first; a slower worker on the same
    // piece sees it between chunks and stops.
    std::unique_ptr<std::atomic<std::uint8_t>[]> piece_done;
    std::mutex record_lock;
    // Plain copy of the finished pieces from which the record file is written, guarded by
    // record_lock.
    std::vector<std::uint8_t> piece_record;
    fs::path record_path;
    // Bytes of finished pieces only; the bytes of running attempts are in worker_bytes, and
    // progress is the sum of both.
    std::atomic<std::uint64_t> counted_bytes { 0 };
    std::unique_ptr<std::atomic<std::uint64_t>[]> worker_bytes;
    unsigned workers { 0 };
    // Counts the changes an idle worker waits for: a piece completed or given up, a worker
    // ended. The worker then looks again at once instead of sleeping out its idle wait.
    std::mutex wake_lock;
    std::condition_variable wake;
    std::uint64_t changes { 0 };

    std::uint64_t change_count()
    {
        std::lock_guard lock(wake_lock);
        return changes;
    }
    void announce_change()
    {
        {
            std::lock_guard lock(wake_lock);
            ++changes;
        }
        wake.notify_all();
    }
    // `seen` must come from change_count() before the caller looked at the shared state. A change
    // made between that look and this wait then ends the wait at once instead of being missed.
    void wait_for_change(std::uint64_t seen, milliseconds limit)
    {
        std::unique_lock lock(wake_lock);
        wake.wait_for(lock, limit, [&] { return changes != seen; });
    }
};

// Body of worker `k`. It ends with success when nothing is queued or in flight, and with an error
// on a cancel or when a piece it took from the queue has failed for good.
Result<void> LocalLlm::download_pieces(DownloadContext& context, unsigned k)
{
    auto const& timings = m_config.timings;
    // Duplicates count here, outside worker_bytes, so that progress does not count the same piece
    // for two workers.
    std::atomic<std::uint64_t> own_bytes { 0 };
    // The worker's connection, kept open from piece to piece.
    http::HttpSession session;

    // One attempt at piece `p`, from its first byte. Success means that its bytes are written or
    // that another worker has finished it; each other ending is an error whose text decides
    // between retry and cancel.
    auto const fetch_once = [&](std::uint64_t p, std::atomic<std::uint64_t>& counter) -> Result<void> {
        counter.store(0);
        auto const start = p * context.piece_size;
        auto const end = std::min(start + context.piece_size, context.model_size);
        auto pos = start;
        auto window_start = Clock::now();
        std::uint64_t window_bytes = 0;
        utils::CancelToken stop;
        std::optional<std::string> stopped_with; // why `stop` was cancelled; empty text: piece done elsewhere
        bool ended_at_piece_end = false;
        bool exact_length = false; // the answer holds just the piece: let it end by itself

        http::HttpRequest request;
        request.url = context.piece_url;
        // HTTP ranges include their last byte, hence the minus one: piece 1 with the default size
        // asks for 16777216-33554431.
        request.headers = { fmt::format("Range: bytes={}-{}", start, end - 1) };
        request.connect_timeout = timings.connect_timeout;
        request.headers_timeout = timings.response_timeout;
        request.silence_limit = timings.chunk_timeout;

        // The checks made before every chunk, and between chunks while the body is silent.
        auto const check = [&](Clock::time_point now) -> std::optional<std::string> {
            if (m_download_cancel.load())
                return std::string(kCancelled);
            // The empty text reports that the piece is done elsewhere, which fetch_once turns into
            // success.
            if (context.piece_done[p].load())
                return std::string();
            // Speed is judged once per window, then the count starts afresh. The defaults want
            // 2,097,152 bytes in 10 seconds, about 205 KiB per second; a slower connection is
            // dropped and the piece tried again.
            if (now - window_start >= timings.slow_window) {
                if (window_bytes < timings.slow_min_bytes)
                    return std::string("zu langsam");
                window_start = now;
                window_bytes = 0;
            }
            return std::nullopt;
        };

        http::HttpHandlers handlers;
        handlers.on_response = [&](http::HttpResponseHead const& head) -> http::HttpVerdict {
            // Only a partial answer will do: a 200 carries the file from byte 0, and those bytes
            // would land at this piece's offset.
            if (head.status != 206)
                return Error::format("Server antwortet {}", http::status_with_reason(head.status));
            exact_length = head.content_length == end - start;
            return {};
        };
        handlers.on_chunk = [&](std::span<char const> chunk) -> http::HttpVerdict {
            if (auto reason = check(Clock::now())) {
                stopped_with = std::move(*reason);
                return Error("stopped");
            }
            if (pos >= end)
                return {}; // a surplus the announced length did not show
            // Caps the write at the piece's end, so surplus bytes cannot overwrite the
            // neighbouring piece. The explicit offset lets all workers share one descriptor.
            auto const n = std::min<std::uint64_t>(chunk.size(), end - pos);
            TRY(platform::system::write_all_at(context.partial_file.get(), chunk.data(), n, pos));
            pos += n;
            window_bytes += n;
            counter.fetch_add(n);
            if (pos >= end) {
                ended_at_piece_end = true;
                if (!exact_length)
                    return Error("stopped"); // the rest of a longer answer is dropped
            }
            return {};
        };
        // The chunk handler does not run while the server is silent, so a cancel, a finished
        // duplicate or a slow window is noticed here and ends the transfer through `stop`.
        handlers.on_tick = [&](Clock::time_point now) {
            if (!stopped_with) {
                if (auto reason = check(now)) {
                    stopped_with = std::move(*reason);
                    stop.cancel();
                }
            }
        };
        auto const outcome = session.perform(request, handlers, stop);
        // Cleared before complete() adds the whole piece to counted_bytes: progress may dip for a
        // moment but does not count the piece twice.
        counter.store(0);
        // Tested before any error, because stopping a longer answer at the piece's end also makes
        // the transfer fail although every byte is written.
        if (ended_at_piece_end || pos >= end)
            return {};
        if (stopped_with)
            return stopped_with->empty() ? Result<void>() : Result<void>(Error(*stopped_with));
        if (outcome.is_error()) {
            auto const timeout = outcome.error().kind<http::TransferTimeout>();
            if (timeout == http::TransferTimeout::NoResponse)
                return Error("keine Antwort");
            if (timeout == http::TransferTimeout::Stalled)
                return Error("Verbindung hängt");
            return Error(outcome.error().message());
        }
        if (*outcome == http::HttpOutcome::Cancelled)
            return Error(kCancelled);
        return Error("Verbindung vorzeitig zu");
    };

    // Marks a piece finished. With a duplicate running, two workers can get here for one piece;
    // the exchange picks the first, and only that one adds the bytes and writes the record.
    auto const complete = [&](std::uint64_t p) {
        bool const first = context.piece_done[p].exchange(1) == 0;
        {
            std::lock_guard lock(context.in_flight_lock);
            context.in_flight.erase(p);
        }
        if (!first) {
            context.announce_change();
            return;
        }
        context.counted_bytes.fetch_add(piece_length(p, context.model_size, context.piece_size));
        {
            // The lock covers the file write too, so an older list cannot overwrite a newer one.
            // The result is ignored, since a lost record only means that pieces are fetched again
            // in a later run.
            std::lock_guard lock(context.record_lock);
            context.piece_record[p] = 1;
            (void)write_whole(context.record_path, piece_record_text(context.piece_record));
        }
        context.announce_change();
    };

    for (;;) {
        std::optional<std::uint64_t> p;
        bool duplicate = false;
        // Read before the queue and the in-flight map, as wait_for_change requires.
        auto const seen_changes = context.change_count();
        {
            std::lock_guard lock(context.pending_lock);
            if (!context.pending_pieces.empty()) {
                p = context.pending_pieces.front();
                context.pending_pieces.pop_front();
            }
        }
        if (p) {
            std::lock_guard lock(context.in_flight_lock);
            context.in_flight[*p] = { Clock::now(), 1 };
        } else {
            // With the queue empty, picks the piece that has been running longest and has no
            // duplicate yet, so that one slow connection does not hold up the end of the download.
            std::lock_guard lock(context.in_flight_lock);
            auto const now = Clock::now();
            auto best = context.in_flight.end();
            for (auto it = context.in_flight.begin(); it != context.in_flight.end(); ++it) {
                // The age is cut to whole seconds: with the default limit of 3 seconds, a piece
                // started 2.9 seconds ago counts as 2 and is not yet doubled.
                auto const age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.started);
                if (it->second.workers <= 1 && age >= timings.duplicate_after && !context.piece_done[it->first].load()
                    && (best == context.in_flight.end() || it->second.started < best->second.started))
                    best = it;
            }
            if (best != context.in_flight.end()) {
                ++best->second.workers;
                p = best->first;
                // Nothing is queued or in flight, so this worker is finished. If pieces are in
                // flight but none qualifies, it waits, because one may soon be old enough.
                duplicate = true;
            } else if (context.in_flight.empty()) {
                return {};
            }
        }
        if (!p) {
            if (m_download_cancel.load())
                return Error(kCancelled);
            context.wait_for_change(seen_changes, timings.idle_wait);
            continue;
        }

        auto& counter = duplicate ? own_bytes : context.worker_bytes[k];
        unsigned attempts = 0;
        std::optional<std::string> failure;
        for (;;) {
            auto attempt = fetch_once(*p, counter);
            if (attempt.has_value())
                break;
            // A cancel ends the attempts at once and is not counted as one.
            auto const& text = attempt.error().message();
            if (text == kCancelled) {
                failure = text;
                break;
            }
            ++attempts;
            log::debug(LOG_TARGET, "Korvid: Stück {} neu ({}), Versuch {}", *p, text, attempts);
            // Another worker finished the piece during this failed attempt, so no failure is set
            // and complete() merely wakes the others.
            if (context.piece_done[*p].load())
                break;
            if (attempts < timings.piece_attempts) {
                // The pause grows with each attempt: by default 300, 600, 900, 1200 and 1500 ms,
                // and the sixth failure is final.
                std::this_thread::sleep_for(attempts * timings.retry_step);
                continue;
            }
            failure = fmt::format("Stück {}: {}", *p, text);
            break;
        }
        if (!failure) {
            complete(*p);
            continue;
        }
        {
            // Takes this worker off the piece but keeps an unfinished entry, so the other workers
            // do not regard the download as complete.
            std::lock_guard lock(context.in_flight_lock);
            if (auto it = context.in_flight.find(*p); it != context.in_flight.end()) {
                if (context.piece_done[*p].load())
                    context.in_flight.erase(it);
                else if (it->second.workers > 0)
                    --it->second.workers;
            }
        }
        context.announce_change();
        // A failed duplicate is not fatal, as the piece still belongs to the worker that took it
        // from the queue; this one looks for other work.
        if (duplicate && *failure != kCancelled)
            continue;
        // Without this piece the file cannot be completed, so the remaining workers are stopped as
        // well.
        if (!duplicate)
            m_download_cancel.store(true);
        return Error(*failure);
    }
}

// The caller must already hold the m_downloading slot, as two runs would write the same partial
// file. `progress` is called from the progress thread and, after success, once more from the
// calling thread.
Result<void> LocalLlm::download_local_model(fs::path const& folder, std::function<void(std::uint64_t)> const& progress)
{
    auto const& timings = m_config.timings;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return Error(error.message());
    auto const model_path = folder / LOCAL_MODEL_FILE_NAME;
    auto const partial_path = with_extension(model_path, ".gguf.part");
    auto const record_path = with_extension(model_path, ".gguf.part.done");

    // The digest the file must have: the built-in one, else the one the hub names for it. A file
    // whose digest cannot be learned would be unverified, so it is not fetched at all.
    std::string expected = m_config.model_sha256;
    if (expected.empty()) {
        http::DownloadTimings hub_timings;
        hub_timings.connect_timeout = timings.connect_timeout;
        hub_timings.response_headers_timeout = timings.response_timeout;
        auto const stated = http::hub_stated_sha256(m_config.model_url, hub_timings, utils::CancelToken());
        // Nothing is fetched without the digest; the reason the user reads is why it was not learned.
        if (stated.is_error() && stated.error().unreachable)
            return Error::format("Modell-Hub nicht erreichbar, nichts heruntergeladen: {}", stated.error().message);
        if (stated.is_error())
            return Error::format("Prüfsumme von {} nicht zu erfahren, nichts heruntergeladen: {}",
                LOCAL_MODEL_FILE_NAME, stated.error().message);
        if (!stated.value())
            return Error::format("{} ungeprüft, nicht installiert: der Hub nennt keine SHA-256-Prüfsumme ({})",
                LOCAL_MODEL_FILE_NAME, m_config.model_url);
        expected = *stated.value();
    }

    auto context = std::make_shared<DownloadContext>();
    context->model_size = m_config.model_size;
    context->piece_size = timings.piece_size;
    auto const count = piece_count_of(context->model_size, context->piece_size);

    // A record without its partial file describes bytes that no longer exist.
    bool const partial_exists = fs::exists(partial_path, error);
    auto flags = partial_exists ? load_done_pieces(model_path, context->model_size, context->piece_size)
                                : std::vector<std::uint8_t>(count, 0);

    // Opened without O_TRUNC, so the pieces of an interrupted run survive.
    int const fd = ::open(partial_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return platform::system::last_error();
    context->partial_file = platform::process::Fd(fd);
    // Gives the file its final length up front, so workers can write pieces in any order; parts
    // not yet written read as zeros.
    if (::ftruncate(fd, static_cast<off_t>(context->model_size)) != 0)
        return platform::system::last_error();

    // The probe resolves the hub's redirect once; every piece then goes to where it ended.
    context->piece_url = m_config.model_url;
    {
        http::HttpRequest probe;
        probe.url = m_config.model_url;
        probe.headers = { "Range: bytes=0-0" };
        probe.connect_timeout = timings.connect_timeout;
        probe.headers_timeout = timings.response_timeout;
        http::HttpHandlers handlers;
        handlers.on_response = [&](http::HttpResponseHead const& head) -> http::HttpVerdict {
            if (!head.effective_url.empty())
                context->piece_url = head.effective_url;
            // The error ends the probe as soon as the headers are in. Its outcome is ignored: if
            // no address was learned, the pieces use the configured one.
            return Error("probe done");
        };
        (void)http::http_perform(probe, handlers, utils::CancelToken());
    }

    context->piece_done = std::make_unique<std::atomic<std::uint8_t>[]>(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        context->piece_done[i].store(flags[i]);
        if (flags[i])
            context->counted_bytes.fetch_add(piece_length(i, context->model_size, context->piece_size));
        else
            context->pending_pieces.push_back(i);
    }
    // Starts with the resumed pieces, so the first record written by this run still lists them.
    context->piece_record = flags;
    context->record_path = record_path;
    context->workers = timings.piece_workers;
    context->worker_bytes = std::make_unique<std::atomic<std::uint64_t>[]>(context->workers);

    utils::CancelToken reporter_stop;
    std::thread reporter = utils::spawn_named_thread("korvid-llm-progress", [&, context] {
        // Reports once before the first wait, so a resumed download shows its earlier bytes
        // immediately.
        do {
            auto value = context->counted_bytes.load();
            for (unsigned k = 0; k < context->workers; ++k)
                value += context->worker_bytes[k].load();
            // When a duplicate finishes first, the slower worker's bytes are briefly counted on
            // top of the whole piece; the cap keeps progress within the model size.
            value = std::min(value, context->model_size);
            m_downloaded_bytes.store(value);
            progress(value);
        } while (!reporter_stop.wait_for(timings.progress_interval));
    });

    // Sized before the threads start, so each worker can write its own slot without a lock; a slot
    // is read only after its worker has joined.
    std::vector<Result<void>> results(context->workers, Result<void>());
    std::vector<std::thread> workers;
    for (unsigned k = 0; k < context->workers; ++k)
        workers.push_back(utils::spawn_named_thread(fmt::format("korvid-llm-piece-{}", k),
            [this, context, k, &results] { results[k] = download_pieces(*context, k); }));
    std::optional<std::string> held;
    for (unsigned k = 0; k < context->workers; ++k) {
        workers[k].join();
        if (results[k].has_value())
            continue;
        m_download_cancel.store(true);
        // One worker's real failure makes the others end as cancelled, so a cancel text gives way
        // to a later real error: "abgebrochen" from worker 0 is replaced by "Stück 7: keine
        // Antwort" from worker 3.
        if (!held || *held == kCancelled)
            held = results[k].error().message();
    }
    reporter_stop.cancel();
    reporter.join();
    if (held)
        return Error(*held);

    // Has to run while the descriptor is still open, since the comparison needs the file behind
    // it.
    if (!same_file(context->partial_file.get(), partial_path))
        return Error("Teildatei während des Downloads entfernt");
    context->partial_file.reset();

    auto const digest = TRY(http::sha256_file(partial_path));
    // The texts are compared exactly, so a configured digest must be in lowercase. On a mismatch
    // both files go: the record would otherwise mark the bad pieces as complete and the next run
    // would keep them.
    if (digest.size() != 64 || digest != expected) {
        fs::remove(partial_path, error);
        fs::remove(record_path, error);
        return Error::format("Prüfsumme stimmt nicht, Datei gelöscht ({}: erwartet SHA-256 {}, erhalten {})",
            LOCAL_MODEL_FILE_NAME, expected, digest);
    }
    // The model's name appears only after the digest has matched, and a rename within one folder
    // does not expose a half-copied file.
    fs::rename(partial_path, model_path, error);
    if (error)
        return Error(error.message());
    fs::remove(record_path, error);
    // The progress thread has already joined, so the full size is the last value reported.
    progress(context->model_size);
    return {};
}

// Runs the whole download on the calling thread. A model already present is a success without any
// event; after a real run the changed event is sent on success and failure alike.
Result<void> LocalLlm::korvid_local_llm_download()
{
    if (local_model_downloaded())
        return {};
    // The exchange lets one caller win. The cancel flag is cleared only after that, so a second
    // call cannot undo the cancel of a running download.
    if (m_downloading.exchange(true))
        return Error("Download läuft schon");
    m_download_cancel.store(false);
    Result<void> outcome;
    if (auto const dir = local_model_dir(); !dir) {
        outcome = Error("kein Datenordner");
    } else {
        auto const total = static_cast<double>(m_config.model_size);
        outcome = download_local_model(*dir, [this, total](std::uint64_t downloaded) {
            if (m_config.events)
                (void)events::send<events::LocalLlmProgress>(*m_config.events, { static_cast<double>(downloaded), total });
        });
    }
    // Released before the event, so a listener that asks for the status in response no longer sees
    // a running download.
    m_downloading.store(false);
    if (outcome.has_value())
        log::info(LOG_TARGET, "Korvid: lokales Modell heruntergeladen");
    else
        log::warn(LOG_TARGET, "Korvid: Download des lokalen Modells: {}", outcome.error().message());
    if (m_config.events)
        (void)events::send<events::LocalLlmChanged>(*m_config.events);
    return outcome;
}

Json LocalLlm::korvid_local_llm_status()
{
    // Bytes a resumed download would keep, added up piece by piece because the last one may be
    // shorter; three full default pieces give 50,331,648.
    std::uint64_t interrupted = 0;
    if (auto const path = local_model_file_path()) {
        std::error_code error;
        auto const partial = with_extension(*path, ".gguf.part");
        if (fs::exists(partial, error)) {
            auto const flags = load_done_pieces(*path, m_config.model_size, m_config.timings.piece_size);
            for (std::size_t i = 0; i < flags.size(); ++i)
                if (flags[i])
                    interrupted += piece_length(i, m_config.model_size, m_config.timings.piece_size);
        }
    }
    bool const downloading = m_downloading.load();
    bool const downloaded = local_model_downloaded();
    bool running = false;
    std::optional<bool> gpu;
    {
        std::lock_guard lock(m_worker_lock);
        if (m_worker) {
            running = true;
            gpu = m_worker->on_gpu;
        }
    }
    // A finished model reports its full size, a running download its live count, and otherwise
    // what an interrupted one left behind.
    auto const bytes = downloaded ? m_config.model_size : downloading ? m_downloaded_bytes.load() : interrupted;
    Json status = Json::object();
    status["model_name"] = LOCAL_MODEL_DISPLAY_NAME;
    status["size_bytes"] = static_cast<double>(m_config.model_size);
    status["downloaded"] = downloaded;
    status["downloading"] = downloading;
    status["downloaded_bytes"] = static_cast<double>(bytes);
    status["running"] = running;
    // Without a worker there is no placement to report, so the value stays an empty Json instead
    // of false.
    status["gpu"] = gpu ? Json(*gpu) : Json();
    return status;
}

Result<void> LocalLlm::korvid_local_llm_delete()
{
    {
        std::lock_guard lock(m_worker_lock);
        // Dropping the worker stops its process, so the program is gone before its model file is
        // removed.
        m_worker.reset();
    }
    if (auto const path = local_model_file_path()) {
        // The record goes first: if a later removal fails, no record is left to vouch for a
        // missing partial file.
        for (auto const& file : { with_extension(*path, ".gguf.part.done"), with_extension(*path, ".gguf.part"), *path }) {
            std::error_code error;
            // symlink_status looks at the link itself, so a link whose target is gone is still
            // found and removed.
            if (!fs::exists(fs::symlink_status(file, error)))
                continue;
            // A false result without an error means that the file vanished in the meantime, which
            // is fine here.
            if (!fs::remove(file, error) && error)
                return Error(error.message());
        }
    }
    if (m_config.events)
        (void)events::send<events::LocalLlmChanged>(*m_config.events);
    return {};
}

}
