#pragma once

// Reference model files and synthesized audio for tests and manual runs of the engine.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace transcribe::fixtures {

struct ModelOptions {
    std::string architecture { "tone" };
    std::string name { "Tone reference" };
    std::string variant { "base" };
    std::vector<std::string> languages { "en", "de" };
    bool streaming { true };
    bool translate { false };
    bool lang_detect { true };
    bool long_form { false };
    bool initial_prompt { false };
    bool vocabulary { false };
    std::optional<std::string> max_timestamp_kind;
    std::optional<std::int64_t> max_audio_ms;
    std::optional<std::int64_t> max_stream_ms;
    std::string faults; // the engine's test items, e.g. "run=8@gpu"
};

void write_model(std::filesystem::path const&, ModelOptions const& = {});

// Tone audio of text; "#de#" in front names the language. Each element is one segment.
std::vector<float> tone_audio(std::string const& text);
std::vector<float> tone_audio(std::vector<std::string> const& segments);
std::vector<float> silence(double seconds);

// Raw little-endian f32 samples.
void write_samples(std::filesystem::path const&, std::span<float const>);

}
