/*
 * Runs an HTTP server inside the test process on a free loopback port. The constructor binds,
 * starts the listening thread and waits until it runs, so base() is usable as soon as the object
 * exists. GET and POST share one lambda that logs the request and picks the reply under m_lock,
 * then waits and answers outside it. Tests set replies() or handler() first and read requests()
 * afterwards from their own thread.
 */
#pragma once

// A language-model provider on 127.0.0.1 for the tests: it records every request (method, path,
// headers, raw body, the client's port) and answers from a list of replies, or through a
// handler, each reply with an optional delay.

#include "utils/json.hpp"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvid::testing {

// One part of a multipart form, as it arrived.
struct FormPart {
    std::string name;
    std::string file_name;
    std::string content_type;
    std::string data;
};

// parts comes first because the server fills this struct by position, so a change to the field
// order has to be made there too. For a multipart form the content is in parts and body stays
// empty.
struct RecordedRequest {
    std::vector<FormPart> parts; // a multipart form's parts in their order
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;
    int remote_port { 0 };

    bool has_header(std::string const& name) const { return headers.find(name) != headers.end(); }
    std::string header(std::string const& name) const
    {
        // An absent header and an empty one both give an empty string; has_header tells them
        // apart.
        auto const found = headers.find(name);
        return found == headers.end() ? std::string {} : found->second;
    }
};

struct Reply {
    int status { 200 };
    std::string body;
    std::chrono::milliseconds delay { 0 };
    std::string content_type { "application/json" };
};

inline std::string chat_answer(std::string const& content, std::string const& finish = "stop")
{
    // dump() adds the quotes and escapes content, so it may hold quotes and line breaks. finish is
    // pasted in as it is and must not need escaping.
    return R"({"choices":[{"message":{"role":"assistant","content":)" + nlohmann::json(content).dump()
        + R"(},"finish_reason":")" + finish + R"("}]})";
}

class ProviderServer {
public:
    using Handler = std::function<Reply(RecordedRequest const&)>;

    ProviderServer()
    {
        // An HTTP client that honours these variables would send its loopback requests to a proxy.
        // The change holds for the whole process and is not undone.
        for (char const* name : { "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy" })
            unsetenv(name);
        auto handle = [this](httplib::Request const& request, httplib::Response& response,
                          httplib::ContentReader const* reader) {
            RecordedRequest recorded { {}, request.method, request.path, request.body, request.headers,
                request.remote_port };
            if (reader && request.is_multipart_form_data()) {
                (*reader)(
                    [&](httplib::MultipartFormData const& part) {
                        // The first callback opens a part; the second may run several times for
                        // it, so data is appended to the latest one.
                        recorded.parts.push_back({ part.name, part.filename, part.content_type, {} });
                        return true;
                    },
                    [&](char const* data, std::size_t length) {
                        recorded.parts.back().data.append(data, length);
                        return true;
                    });
            } else if (reader) {
                (*reader)([&](char const* data, std::size_t length) {
                    recorded.body.append(data, length);
                    return true;
                });
            }
            Reply reply;
            {
                // The handler runs under the lock too, so it must not call this object's locking
                // methods such as requests(): the mutex is not recursive.
                std::lock_guard lock(m_lock);
                m_requests.push_back(recorded);
                if (m_handler)
                    reply = m_handler(recorded);
                else if (!m_replies.empty()) {
                    reply = m_replies.front();
                    // The last reply stays in the list: with A and B set, four requests get A, B,
                    // B, B.
                    if (m_replies.size() > 1)
                        m_replies.erase(m_replies.begin());
                }
            }
            // Slept outside the lock, so a slow reply does not hold up requests on other
            // connections.
            if (reply.delay.count() > 0)
                std::this_thread::sleep_for(reply.delay);
            response.status = reply.status;
            response.set_content(reply.body, reply.content_type);
        };
        m_server.Get(".*", [handle](auto const& request, auto& response) { handle(request, response, nullptr); });
        m_server.Post(".*", [handle](httplib::Request const& request, httplib::Response& response,
                                httplib::ContentReader const& reader) { handle(request, response, &reader); });
        m_server.set_keep_alive_max_count(1000);
        m_server.set_tcp_nodelay(true);
        // Kept short: stopping the server waits for idle kept-alive connections.
        m_server.set_keep_alive_timeout(1);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~ProviderServer()
    {
        // The thread has to end before the members go, since the request lambda reaches them
        // through this.
        m_server.stop();
        m_thread.join();
    }

    void replies(std::vector<Reply> replies)
    {
        std::lock_guard lock(m_lock);
        m_replies = std::move(replies);
        // A set handler wins over the list, so it is removed for the new replies to take effect.
        m_handler = {};
    }
    void handler(Handler handler)
    {
        std::lock_guard lock(m_lock);
        m_handler = std::move(handler);
    }
    std::vector<RecordedRequest> requests() const
    {
        std::lock_guard lock(m_lock);
        return m_requests;
    }
    void clear()
    {
        std::lock_guard lock(m_lock);
        m_requests.clear();
    }
    int port() const { return m_port; }
    std::string base(std::string const& path = "/v1") const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    httplib::Server m_server;
    int m_port { 0 };
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::vector<RecordedRequest> m_requests;
    std::vector<Reply> m_replies;
    Handler m_handler;
};

}
