#pragma once

// The reference recogniser's signal: a tone alphabet. Each character is a short Hann-shaped
// tone of its own frequency followed by a short silence; a longer silence separates segments.
// A language tag "#xx#" at the start names the language the audio is in. The decoder finds tone
// bursts by their energy and names each by a Goertzel detector over the alphabet's frequencies;
// bursts that are not pure tones (speech, noise) are left out.

#include "backend.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace transcribe::reference {

inline constexpr std::string_view kAlphabet = " abcdefghijklmnopqrstuvwxyz0123456789.,?!'-#";
inline constexpr char kLanguageMark = '#';

struct ToneSettings {
    double base_hz { 500.0 };
    double step_hz { 62.5 };
    int tone_ms { 30 };
    int gap_ms { 10 };
    int segment_gap_ms { 300 };
    float amplitude { 0.5f };
};

// The symbol index of a character (after lower-casing), or none outside the alphabet.
std::optional<int> symbol_of(char);

// Audio for segments of text; characters outside the alphabet are left out.
std::vector<float> synthesize(std::span<std::string const> segments, ToneSettings const& = {});
std::vector<float> synthesize(std::string_view text, ToneSettings const& = {});

struct DecodedSymbol {
    int symbol { 0 };
    char character { ' ' };
    std::int64_t start_sample { 0 };
    std::int64_t end_sample { 0 };
    float purity { 0 };     // 0..1: how much of the burst's energy its tone holds
    bool closed { true };   // silence follows it (false: the burst may still be growing)
    bool segment_start { false };
};

// Decodes bursts in samples[from, size). `offset` is added to every position.
std::vector<DecodedSymbol> decode(std::span<float const> samples, ToneSettings const& = {}, std::int64_t offset = 0);

}
