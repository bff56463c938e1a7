#pragma once

// A large file of fixed pseudo-random bytes served from 127.0.0.1, with Range support (httplib
// answers a Range header of a sized content provider with 206 and that range). For the download
// benchmarks, which compare our transfers with curl on the same address.

#include "support/temp_dir.hpp"

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

namespace korvid::testing {

struct LoopbackFileServer {
    LoopbackFileServer(std::string url_path, std::size_t bytes) : path(std::move(url_path))
    {
        for (char const* name : { "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy" })
            unsetenv(name);
        content.resize(bytes);
        std::uint32_t state = 1;
        for (auto& c : content) {
            state = state * 1664525u + 1013904223u;
            c = static_cast<char>(state >> 24);
        }
        server.Get(path, [this](httplib::Request const&, httplib::Response& response) {
            response.set_content_provider(content.size(), "application/octet-stream",
                [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    return sink.write(content.data() + offset, std::min<std::size_t>(length, 1 << 20));
                });
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~LoopbackFileServer()
    {
        server.stop();
        thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    std::string path;
    std::string content;
    httplib::Server server;
    int port { 0 };
    std::thread thread;
    TempDir dir;
};

}
