#pragma once

// Another program holding a database's write lock, as a user's database browser or a backup
// tool does: the real `sqlite3` shell inside an open transaction until the object goes.

#include "platform/process/process.hpp"
#include "platform/system/system.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace korvid::testing {

class SqliteLock {
public:
    // "IMMEDIATE": others may still read, no one else may write. "EXCLUSIVE": neither.
    static Result<std::unique_ptr<SqliteLock>> hold(std::filesystem::path const& database, std::string const& kind = "IMMEDIATE")
    {
        platform::process::SpawnOptions options;
        options.program = "/usr/bin/sqlite3";
        options.arguments = { "-batch", database.string() };
        options.discard_stderr = true;
        auto spawned = platform::process::spawn(options);
        if (!spawned)
            return Error::format("sqlite3 did not start: {}", spawned.error().message());
        std::unique_ptr<SqliteLock> lock(new SqliteLock(std::move(spawned).value()));
        // The shell answers the marker only after BEGIN has its lock (or failed: then no marker).
        TRY(lock->say("BEGIN " + kind + ";\nSELECT 'held' WHERE 1;\n"));
        std::string seen;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (seen.find("held") == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                return Error::format("sqlite3 did not report its lock on {}: {}", database.string(), seen);
            pollfd ready { lock->m_child.stdout_read.get(), POLLIN, 0 };
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            char buffer[256];
            auto const got = ::read(lock->m_child.stdout_read.get(), buffer, sizeof buffer);
            if (got <= 0)
                return Error::format("sqlite3 ended before it held {}: {}", database.string(), seen);
            seen.append(buffer, std::size_t(got));
        }
        return lock;
    }

    pid_t pid() const { return m_child.child->pid(); }

    // Ends the transaction without writing and lets the shell quit.
    void release()
    {
        if (m_released)
            return;
        m_released = true;
        (void)say("ROLLBACK;\n.quit\n");
        m_child.stdin_write.reset();
        if (!m_child.child->wait_for(std::chrono::seconds(10)))
            m_child.child->kill();
    }

    ~SqliteLock() { release(); }

private:
    explicit SqliteLock(platform::process::SpawnedChild child) : m_child(std::move(child)) { }
    Result<void> say(std::string const& text) { return platform::system::write_all(m_child.stdin_write.get(), text); }

    platform::process::SpawnedChild m_child;
    bool m_released { false };
};

}
