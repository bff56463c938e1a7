#pragma once

// The spoken-language detector: a language-identification model loaded in this process through
// the speech engine, kept loaded between runs and shared by every thread that transcribes.

#include "engine_supervisor/engine/engine_model.hpp"
#include "utils/result.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvid::language_detection {

inline constexpr char kDetectorLogTarget[] = "korvid_app_lib::language_detection::detector";

struct LanguageCandidate {
    std::string code;
    float probability { 0 };
};

struct DetectionResult {
    std::vector<LanguageCandidate> candidates; // best first
    float allowed_mass { 0 };
    std::chrono::nanoseconds elapsed { 0 };
};

class LanguageDetector {
public:
    LanguageDetector() = default;
    ~LanguageDetector();
    LanguageDetector(LanguageDetector const&) = delete;
    LanguageDetector& operator=(LanguageDetector const&) = delete;

    // Loads the detector from `path` when another or none is loaded, then identifies the language
    // of the samples among `allowed`. An unload asked for meanwhile is done right after.
    Result<DetectionResult> detect(std::filesystem::path const& path, std::span<float const> samples,
        std::vector<std::string> const& allowed);

    // Releases the detector now, or, while a detection holds it, right after that detection.
    // Never blocks.
    void unload();

    bool is_loaded();

private:
    struct Loaded {
        std::filesystem::path path;
        engine_supervisor::engine::EngineModel model;
        transcribe_langid_session* session { nullptr };
    };
    void release(Loaded&);
    Result<void> load(std::filesystem::path const&);
    Result<DetectionResult> run(std::span<float const> samples, std::vector<std::string> const& allowed);

    std::mutex m_mutex;
    std::optional<Loaded> m_loaded;
    std::atomic<bool> m_unload_requested { false };
};

}
