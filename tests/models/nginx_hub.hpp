#pragma once

// nginx on a loopback port as the model hub: each file's "resolve" address answers as the hub
// does (a redirect naming the commit, the linked ETag and the size), and the content comes from
// nginx's own static file serving, with its own handling of ranges. Transfers can be slowed so
// that a test can cut them. The access log records every request's Range header.

#include "platform/process/process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace korvid::managers::model::download::testing_support {

struct NginxFile {
    std::string repo_id;
    std::string filename;
    std::string sha256;  // the digest the hub names
    std::string content; // what nginx serves
};

class NginxHub {
public:
    static constexpr char kCommit[] = "89abcdef0123456789abcdef0123456789abcdef";

    // `rate`: bytes per second per connection, 0 for no limit.
    NginxHub(std::vector<NginxFile> files, std::size_t rate = 0)
    {
        for (int attempt = 0; attempt < 5 && !m_child; ++attempt)
            start(files, rate);
    }
    ~NginxHub()
    {
        if (m_child)
            m_child->kill();
    }

    // Empty when nginx answers; otherwise why it does not.
    std::string const& problem() const { return m_problem; }
    std::string origin() const { return fmt::format("http://127.0.0.1:{}", m_port); }

    // Where the content of a repository file is served.
    static std::string content_path(std::string const& repo_id, std::string const& filename)
    {
        return "/cdn/" + stored_name(repo_id, filename);
    }

    // The Range header of every request for `path`, "-" for none, in order.
    std::vector<std::string> ranges(std::string const& path) const
    {
        std::vector<std::string> out;
        std::ifstream in(m_dir / "access.log");
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string uri;
            std::string range;
            fields >> uri >> range;
            if (uri == path)
                out.push_back(range);
        }
        return out;
    }

private:
    static std::string stored_name(std::string repo_id, std::string const& filename)
    {
        std::replace(repo_id.begin(), repo_id.end(), '/', '-');
        return repo_id + "--" + filename;
    }
    static int free_port()
    {
        int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        ::close(fd);
        return port;
    }
    bool answers() const
    {
        int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(m_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool const connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    }

    void start(std::vector<NginxFile> const& files, std::size_t rate)
    {
        m_port = free_port();
        std::string locations;
        for (auto const& file : files) {
            auto const stored = stored_name(file.repo_id, file.filename);
            korvid::testing::write_file(m_dir / "cdn" / stored, file.content);
            locations += fmt::format(R"(
        location = /{0}/resolve/main/{1} {{
            add_header X-Repo-Commit {2} always;
            add_header X-Linked-Etag '"{3}"' always;
            add_header X-Linked-Size {4} always;
            return 302 /cdn/{5};
        }})",
                file.repo_id, file.filename, kCommit, file.sha256, file.content.size(), stored);
        }
        auto const d = m_dir.path().string();
        korvid::testing::write_file(m_dir / "nginx.conf", fmt::format(R"(
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ }}
http {{
    log_format ranges '$uri $http_range';
    access_log {0}/access.log ranges;
    client_body_temp_path {0}/tmp;
    proxy_temp_path {0}/tmp;
    fastcgi_temp_path {0}/tmp;
    uwsgi_temp_path {0}/tmp;
    scgi_temp_path {0}/tmp;
    server {{
        listen 127.0.0.1:{1};
        {2}
        location /cdn/ {{
            root {0};
            default_type application/octet-stream;
            {3}
        }}
    }}
}}
)",
            d, m_port, locations, rate ? fmt::format("limit_rate {};", rate) : std::string()));

        platform::process::SpawnOptions options;
        options.program = "/usr/sbin/nginx";
        options.arguments = { "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; master_process off;" };
        auto spawned = platform::process::spawn(options);
        if (!spawned) {
            m_problem = "nginx could not be started: " + spawned.error().message() + " (scripts/setup.sh installs nginx-light)";
            return;
        }
        auto child = std::move(spawned.value().child);
        // Generous: under a parallel run on a loaded machine nginx may take long to listen.
        bool const listening = korvid::testing::eventually(
            [&] { return answers() || child->try_wait().has_value(); }, std::chrono::seconds(60));
        if (listening && answers()) {
            m_child = std::move(child);
            m_problem.clear();
            return;
        }
        child->kill();
        m_problem = "nginx did not listen on port " + std::to_string(m_port) + ": "
            + korvid::testing::read_file(m_dir / "error.log");
    }

    korvid::testing::TempDir m_dir;
    int m_port { 0 };
    std::unique_ptr<platform::process::Child> m_child;
    std::string m_problem { "nginx was not started" };
};

}
