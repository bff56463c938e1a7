#pragma once

// The whisper.cpp back end: whisper ggml model files and Silero VAD ggml files.

#include "backend.hpp"

#include <atomic>
#include <span>
#include <string>
#include <vector>

struct whisper_context;
struct whisper_state;
struct whisper_vad_context;

namespace transcribe::whisper {

// One decoded token as whisper.cpp reports it; times in milliseconds, -1 when unknown.
struct RawToken {
    int id { 0 };
    std::string bytes; // the token's bytes; a character may be split across tokens
    float p { 0 };
    std::int64_t t0_ms { -1 }, t1_ms { -1 };
};

struct RawSegment {
    std::int64_t t0_ms { 0 }, t1_ms { 0 };
    std::vector<RawToken> tokens; // text tokens only
};

// Builds the layer's segments, words and tokens: texts valid UTF-8 (bytes of a character split
// across tokens joined first), words at leading-space boundaries, every time inside [0, span_ms].
Recognition assemble(std::vector<RawSegment> const& segments, std::int64_t span_ms, bool token_times);

// Valid UTF-8 for any bytes: invalid sequences become U+FFFD.
std::string valid_utf8(std::string_view bytes);

// Shared by the whisper and parakeet halves: a little-endian 32-bit value of a file header, the
// default thread count, and ggml log lines into the layer's log.
std::int32_t header_i32(std::span<unsigned char const> header, std::size_t index);
int default_threads();
void forward_ggml_log(char const* source, int ggml_level, char const* text);

transcribe_status load_silero_vad(LoadRequest const&, transcribe_model** out);

bool is_parakeet_header(std::span<unsigned char const> header);
transcribe_status load_parakeet(LoadRequest const&, transcribe_model** out);

}
