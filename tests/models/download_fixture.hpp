/*
 * Collects what a download emits and supplies predictable input for it. An `EventLog` hands out a
 * callback that stores events under a mutex; a test reads back copies, so it may look while
 * another thread still emits. The digest and pattern helpers depend only on their arguments, so a
 * test can compute its expected values itself.
 */
#pragma once

// Shared pieces of the download tests: recorded events, short time limits, digests of test
// content and content that differs from byte to byte.

#include "managers/model/download/direct_download.hpp"
#include "utils/json.hpp"

#include "support/temp_dir.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace korvid::managers::model::download::testing_support {

struct RecordedEvent {
    std::string name;
    Json payload;
};

class EventLog {
public:
    EmitEvent emitter()
    {
        // The callback keeps a pointer to this log, so the log must outlive whatever holds the
        // callback.
        return [this](std::string_view name, Json const& payload) {
            std::lock_guard lock(m_mutex);
            m_events.push_back({ std::string(name), payload });
        };
    }
    std::vector<RecordedEvent> all() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<Json> payloads(std::string_view name) const
    {
        std::vector<Json> out;
        // No lock here: `all()` locks and returns a copy, and holding the non-recursive mutex
        // around that call would deadlock.
        for (auto const& event : all())
            if (event.name == name)
                out.push_back(event.payload);
        return out;
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (auto const& event : all())
            out.push_back(event.name);
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<RecordedEvent> m_events;
};

inline std::string hex_digest(std::string_view content, EVP_MD const* algorithm)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), digest, &length, algorithm, nullptr);
    std::string hex;
    // EVP_Digest sets `length` to the real digest size, 32 for SHA-256, which gives 64 characters;
    // the width of two keeps leading zeros.
    for (unsigned int i = 0; i < length; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}
inline std::string sha256_of(std::string_view content) { return hex_digest(content, EVP_sha256()); }
inline std::string sha1_of(std::string_view content) { return hex_digest(content, EVP_sha1()); }

// Bytes that differ along the file, so a misplaced range shows in the result.
inline std::string patterned(std::size_t size, unsigned seed = 7)
{
    std::string out(size, '\0');
    std::uint32_t state = seed;
    for (auto& c : out) {
        // Unsigned arithmetic wraps at 32 bits. With seed 7 the first state is 1025555898, whose
        // top byte is 61, the character '='. The low bits of such a generator repeat after short
        // periods, so the top byte is used.
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return out;
}

inline DownloadTimings short_timings()
{
    DownloadTimings timings;
    timings.connect_timeout = std::chrono::milliseconds(2000);
    timings.response_headers_timeout = std::chrono::milliseconds(1000);
    timings.body_silence_limit = std::chrono::milliseconds(1000);
    timings.report_tick = std::chrono::milliseconds(200);
    timings.report_spacing = std::chrono::milliseconds(0);
    timings.hub_stall_limit = std::chrono::milliseconds(1000);
    timings.hub_watchdog_tick = std::chrono::milliseconds(100);
    timings.hub_backoff_unit = std::chrono::milliseconds(50);
    timings.hub_piece_bytes = 64 * 1024;
    return timings;
}

// A proxy from the environment would swallow the loopback requests.
inline void clear_proxy_environment()
{
    // Environment names are case-sensitive, so both spellings go; the removal lasts for the rest
    // of the process.
    for (char const* name : { "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy" })
        unsetenv(name);
}

}
