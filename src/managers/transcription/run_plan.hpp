#pragma once

// The run plan: carries out a language choice for one run (detecting the spoken language from
// the recording when the choice asks for it) and builds the engine's run options.

#include "audio_toolkit/vad/vad.hpp"
#include "engine_supervisor/protocol/messages.hpp"
#include "language_detection/detector.hpp"
#include "language_detection/policy.hpp"
#include "settings/settings.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvid::managers::transcription {

using language_detection::LanguageChoice;
using language_detection::LanguageSource;

struct RunPlan {
    engine_supervisor::protocol::RunOptions options;
    std::vector<std::string> model_languages;
    std::optional<std::string> language;
    LanguageSource source { LanguageSource::Model };
    std::optional<std::string> run_language;
    bool translating_to_english { false };
};

// What a detection needs from around it.
struct DetectionContext {
    language_detection::LanguageDetector* detector { nullptr };
    // The detector file, looked up afresh on every call (it can vanish).
    std::function<std::optional<std::filesystem::path>()> detector_path;
    std::optional<std::filesystem::path> resource_dir;
};

inline constexpr std::size_t kMinimumSpeechSamples = 8000;

// The detection window: `language_detection_window_secs` clamped to 2..30 s, in samples.
std::size_t detection_window_samples(std::uint32_t seconds);

RunPlan detect_spoken_language(DetectionContext const&, engine_supervisor::protocol::LoadedInfo const& loaded,
    settings::AppSettings const&, LanguageChoice const&, std::span<float const> samples);

// The detector's languages from the catalog (empty when it names none).
std::vector<std::string> detector_languages();

}
