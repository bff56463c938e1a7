/*
 * Runs an httplib server on its own thread and lets a test choose, route by route, how a download
 * goes right or wrong. `answer` turns a `ServedFile` and a request into a status, headers and a
 * body provider, which httplib calls after the handler has returned. Handlers and providers run on
 * httplib's threads, so the request record sits behind a mutex and the stop flag is atomic.
 * Stalled bodies wait on that flag, which the destructor sets before it stops the server.
 */
#pragma once

// A loopback HTTP server for download tests: routes answer with whole files (ranges honoured or
// ignored), slow or stalled bodies, cut connections, wrong lengths and ranges, error statuses and
// redirects. Every request is recorded with its Range header.

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvid::testing {

// `cut_after` and `stall_after` count bytes of the body being sent, which for a ranged request
// begins at the requested start. A chunked body follows only `stall_after`; `cut_after` and
// `chunk_pause` act on bodies sent with a length.
struct ServedFile {
    std::string content;
    bool ranges { true };                        // honour "Range: bytes=N-"
    std::optional<std::size_t> cut_after;        // close the connection after this many body bytes
    std::optional<std::size_t> stall_after;      // stop sending (keep the connection) after this many
    std::chrono::milliseconds chunk_pause { 0 }; // between 64 KiB chunks
    bool send_length { true };                   // Content-Length, else a chunked body
    std::optional<std::string> content_range;    // a forced Content-Range on 206
    std::optional<std::uint64_t> forced_length;  // a Content-Length that lies
    std::vector<std::pair<std::string, std::string>> headers;
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string range;
    bool has_authorization { false };
};

class DownloadTestServer {
public:
    DownloadTestServer()
    {
        // The system picks a free port, so servers in parallel test runs do not collide.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        if (m_port <= 0)
            throw std::runtime_error("the loopback server could not bind");
        // Recorded before the answer leaves, so a client never sees its answer before the record.
        m_server.set_pre_routing_handler([this](httplib::Request const& request, httplib::Response&) {
            std::lock_guard lock(m_mutex);
            m_requests.push_back({ request.method, request.path, request.get_header_value("Range"),
                request.has_header("Authorization") });
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // `listen_after_bind` blocks until the server stops, hence the thread. The recording
        // handler is set before it, so no request goes unrecorded.
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        for (int i = 0; i < 500 && !m_server.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!m_server.is_running())
            throw std::runtime_error("the loopback server did not start within 5 s");
    }
    ~DownloadTestServer()
    {
        // Set first: a stalled provider leaves its loop only on this flag, and the join below
        // would otherwise wait for it forever.
        m_stopping = true;
        m_server.stop();
        m_thread.join();
    }

    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    void serve(std::string const& path, ServedFile file)
    {
        // Shared because httplib keeps handlers in copyable function objects; copies of the
        // handler then use one file instead of duplicating its content.
        auto shared = std::make_shared<ServedFile>(std::move(file));
        auto handler = [this, shared](httplib::Request const& request, httplib::Response& response) {
            answer(*shared, request, response);
        };
        m_server.Get(path, handler); // HEAD requests reach the same handler
    }
    void status(std::string const& path, int code)
    {
        m_server.Get(path, [code](httplib::Request const& request, httplib::Response& response) {
            // As in `answer()`: a request with a Range header still gets this status and the whole
            // body.
            const_cast<httplib::Request&>(request).ranges.clear();
            response.status = code;
            response.set_content("no", "text/plain");
        });
    }
    void redirect(std::string const& path, std::string const& target)
    {
        m_server.Get(path, [target](httplib::Request const&, httplib::Response& response) {
            response.set_redirect(target, 302);
        });
    }
    // A route whose handler the test writes (HEAD requests included).
    void route(std::string const& path, httplib::Server::Handler handler) { m_server.Get(path, std::move(handler)); }

    std::vector<RecordedRequest> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::vector<RecordedRequest> requests(std::string const& path) const
    {
        std::vector<RecordedRequest> out;
        for (auto const& request : requests())
            if (request.path == path)
                out.push_back(request);
        return out;
    }

    void answer(ServedFile const& file, httplib::Request const& request, httplib::Response& response)
    {
        // The routes decide ranges themselves; the library must not apply them again.
        const_cast<httplib::Request&>(request).ranges.clear();
        for (auto const& [name, value] : file.headers)
            response.set_header(name, value);
        std::size_t start = 0;
        // `end` is inclusive. For 1000 bytes, "bytes=100-199" gives start 100 and end 199, while
        // "bytes=100-" has nothing after the dash and keeps end 999. An end past the file is
        // clamped to its last byte.
        std::size_t end = file.content.empty() ? 0 : file.content.size() - 1;
        auto const range = request.get_header_value("Range");
        if (file.ranges && range.starts_with("bytes=")) {
            start = std::stoull(range.substr(6));
            if (auto const dash = range.find('-'); dash + 1 < range.size())
                end = std::min<std::size_t>(end, std::stoull(range.substr(dash + 1)));
            // An empty file ends here even for "bytes=0-", as its size is 0 too.
            if (start >= file.content.size()) {
                response.status = 416;
                return;
            }
            response.status = 206;
            response.set_header("Content-Range", file.content_range.value_or("bytes " + std::to_string(start) + "-"
                    + std::to_string(end) + "/" + std::to_string(file.content.size())));
        } else {
            response.status = 200;
        }
        // Only the requested slice: 100 to 199 gives 199 + 1 - 100 = 100 bytes. For an empty file
        // the count is 1, which `substr` clamps to nothing.
        auto body = std::make_shared<std::string>(file.content.substr(start, end + 1 - start));
        if (request.method == "HEAD") {
            response.set_header("Content-Length", std::to_string(file.forced_length.value_or(body->size())));
            return;
        }
        // Outlives the call to `answer()`, so it holds `body` by shared pointer and `file` by
        // value. httplib calls it with a growing offset until the length is reached; false breaks
        // the transfer off. With `cut_after` 100000 and a longer body, two calls send 65536 and
        // 34464 bytes and the third returns false.
        auto provider = [this, body, file](std::size_t offset, std::size_t, httplib::DataSink& sink) -> bool {
            if (file.cut_after && offset >= *file.cut_after)
                return false;
            if (file.stall_after && offset >= *file.stall_after) {
                while (!m_stopping)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return false;
            }
            if (offset >= body->size())
                return false; // a Content-Length that lies: the connection ends short
            // Never ends up zero, since the checks above leave `offset` below the body's end and
            // below both limits.
            std::size_t size = std::min<std::size_t>(65536, body->size() - offset);
            if (file.cut_after)
                size = std::min(size, *file.cut_after - offset);
            if (file.stall_after)
                size = std::min(size, *file.stall_after - offset);
            if (file.chunk_pause.count() > 0)
                std::this_thread::sleep_for(file.chunk_pause);
            return sink.write(body->data() + offset, size);
        };
        if (file.send_length) {
            response.set_content_provider(file.forced_length.value_or(body->size()), "application/octet-stream",
                provider);
        } else {
            // Counts the bytes sent so far. The shared pointer lets the const lambda change the
            // count and keeps copies of the lambda in step.
            auto position = std::make_shared<std::size_t>(0);
            response.set_chunked_content_provider("application/octet-stream",
                [this, body, file, position](std::size_t, httplib::DataSink& sink) {
                    if (file.stall_after && *position >= *file.stall_after) {
                        while (!m_stopping)
                            std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        return false;
                    }
                    if (*position >= body->size()) {
                        // Ends the chunked body properly; returning false here would look like a
                        // broken transfer to the client.
                        sink.done();
                        return true;
                    }
                    auto size = std::min<std::size_t>(65536, body->size() - *position);
                    if (file.stall_after)
                        size = std::min(size, *file.stall_after - *position);
                    auto const at = *position;
                    *position += size;
                    return sink.write(body->data() + at, size);
                });
        }
    }

private:
    httplib::Server m_server;
    int m_port { 0 };
    std::thread m_thread;
    std::atomic<bool> m_stopping { false };
    mutable std::mutex m_mutex;
    std::vector<RecordedRequest> m_requests;
};

}
