#pragma once

// A model hub on the loopback server for `HF_ENDPOINT`: "resolve" answers with the file's
// commit, its SHA-256 as the linked ETag and its size, and redirects to a content route that
// honours ranges. Statuses can be made to fail a number of times, and content routes to stall.

#include "models/download_fixture.hpp"
#include "models/download_test_server.hpp"

#include <chrono>
#include <map>

namespace korvid::managers::model::download::testing_support {

inline constexpr char kFakeCommit[] = "0123456789abcdef0123456789abcdef01234567";

class FakeHub {
public:
    FakeHub()
    {
        clear_proxy_environment();
        setenv("HF_ENDPOINT", m_server.origin().c_str(), 1);
        m_server.route(R"(/(.+)/resolve/([^/]+)/(.+))", [this](httplib::Request const& request, httplib::Response& response) {
            resolve(request, response);
        });
    }
    ~FakeHub() { unsetenv("HF_ENDPOINT"); }

    // The file's content route; `file.content` is replaced by `content`.
    void add(std::string const& repo_id, std::string const& filename, std::string const& content,
        korvid::testing::ServedFile file = {})
    {
        auto const sha = sha256_of(content);
        file.content = content;
        {
            std::lock_guard lock(m_mutex);
            m_files[repo_id + "/" + filename] = { sha, content.size() };
        }
        m_server.serve("/cdn/" + sha, std::move(file));
    }
    // Resolves the file without serving its content: the test routes "/cdn/<sha256>" itself.
    std::string announce(std::string const& repo_id, std::string const& filename, std::string const& content)
    {
        auto const sha = sha256_of(content);
        std::lock_guard lock(m_mutex);
        m_files[repo_id + "/" + filename] = { sha, content.size() };
        return "/cdn/" + sha;
    }
    // The next `count` resolve requests answer with `status`.
    void fail(int count, int status)
    {
        std::lock_guard lock(m_mutex);
        m_failures = count;
        m_failure_status = status;
    }
    // A linked ETag that does not match the content.
    void lie_about_digest(bool lie) { m_lie = lie; }
    // An answer without a linked ETag, its ETag a git object id as for a small file.
    void omit_digest(bool omit) { m_omit = omit; }
    // Changes every later answer of "resolve" after it is made (none: as it is).
    void rewrite_resolve(std::function<void(httplib::Response&)> rewrite)
    {
        std::lock_guard lock(m_mutex);
        m_rewrite = std::move(rewrite);
    }

    std::vector<std::chrono::steady_clock::time_point> resolve_times() const
    {
        std::lock_guard lock(m_mutex);
        return m_resolve_times;
    }
    korvid::testing::DownloadTestServer& server() { return m_server; }

private:
    void resolve(httplib::Request const& request, httplib::Response& response)
    {
        const_cast<httplib::Request&>(request).ranges.clear();
        std::lock_guard lock(m_mutex);
        m_resolve_times.push_back(std::chrono::steady_clock::now());
        if (m_failures > 0) {
            --m_failures;
            response.status = m_failure_status;
            return;
        }
        auto const key = request.matches[1].str() + "/" + request.matches[3].str();
        auto const found = m_files.find(key);
        if (found == m_files.end()) {
            response.status = 404;
            return;
        }
        auto const& [sha, size] = found->second;
        response.set_header("X-Repo-Commit", kFakeCommit);
        if (m_omit)
            response.set_header("ETag", "\"" + std::string(40, 'c') + "\"");
        else
            response.set_header("X-Linked-Etag", "\"" + (m_lie ? std::string(64, 'e') : sha) + "\"");
        response.set_header("X-Linked-Size", std::to_string(size));
        response.set_redirect(m_server.url("/cdn/" + sha), 302);
        if (m_rewrite)
            m_rewrite(response);
    }

    korvid::testing::DownloadTestServer m_server;
    mutable std::mutex m_mutex;
    std::map<std::string, std::pair<std::string, std::size_t>> m_files;
    int m_failures { 0 };
    int m_failure_status { 500 };
    std::atomic<bool> m_lie { false };
    std::atomic<bool> m_omit { false };
    std::vector<std::chrono::steady_clock::time_point> m_resolve_times;
    std::function<void(httplib::Response&)> m_rewrite;
};

}
