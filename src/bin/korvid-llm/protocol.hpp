#pragma once

// The JSON-lines protocol of korvid-llm: request lines in, reply lines out.

#include "utils/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::llm {

inline constexpr std::uint64_t DEFAULT_MAX_TOKENS = 512;

struct Request {
    std::uint64_t id { 0 };
    std::string system;
    std::string user;
    std::uint64_t max_tokens { DEFAULT_MAX_TOKENS };
};

// Every line the program writes. Members without a value are left out; `ready` and `truncated`
// are written only when true.
struct LlmReply {
    std::optional<std::uint64_t> id;
    std::optional<std::string> text;
    std::optional<std::string> error;
    std::optional<std::uint64_t> ms;
    bool ready { false };
    std::optional<bool> gpu;
    std::optional<std::string> fatal;
    bool truncated { false };
};

// Reads one request line (object or array form). The error is the reader's description of the
// fault, without the "Anfrage unlesbar: " prefix.
Result<Request> read_request(std::string_view line);

// Compact JSON text of a reply, without the line end.
std::string encode_reply(LlmReply const&);

// The fill-in of "Rechnen: {}" for a non-zero decode result.
std::string decode_failure_text(std::int32_t result);

}
