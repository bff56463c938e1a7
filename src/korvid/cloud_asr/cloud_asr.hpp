#pragma once

// Cloud speech recognition: one finished recording posted as a 16 kHz mono WAV file to an
// OpenAI-compatible transcription endpoint, with the model, a language hint and a vocabulary
// prompt; the answer's text or a short German error text comes back.

#include "settings/app_settings.hpp"
#include "utils/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvid::settings {
class SettingsStore;
}

namespace korvid::cloud_asr {

inline constexpr char LOG_TARGET[] = "korvid_app_lib::korvid::cloud_asr";
inline constexpr char MIXED_LANGUAGE_EXAMPLE[] =
    "Okay, ich muss den Bug noch fixen und das alte Feature removen, dann deployen wir. Let's ship it.";
inline constexpr std::size_t BODY_EXCERPT_CHARS = 240;

// The recording as the little-endian PCM WAV file of 44 + 2n bytes.
std::vector<std::uint8_t> wav_bytes(std::span<float const> samples);
// 4 s plus 50 ms per second of audio, at most 30 s.
std::chrono::milliseconds time_limit(std::size_t sample_count);

// Switched on and a key stored in the credential layer.
bool is_configured(settings::AppSettings const&, settings::SettingsStore&);

std::optional<std::string> request_language(settings::AppSettings const&);
std::string prompt_text(settings::AppSettings const&);
std::string join_prompt_terms(std::vector<std::string> const& terms, std::size_t reserve);

// The key is read from the credential layer right before the request.
Result<std::string> transcribe(std::span<float const> samples, settings::AppSettings const&, settings::SettingsStore&);

}
