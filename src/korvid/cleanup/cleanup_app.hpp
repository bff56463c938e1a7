#pragma once

// What the clean-up needs of the running application: the settings (with the credential layer
// behind them), the local model, the foreground application, and its time limits.

#include "korvid/cleanup/app_category.hpp"
#include "utils/cancel.hpp"

#include <chrono>
#include <cstdint>

namespace korvid::settings {
class SettingsStore;
}
namespace korvid::local_llm {
class LocalLlm;
}

namespace korvid::cleanup {

using std::chrono::milliseconds;

struct CleanupTimings {
    // Cloud clean-up: base plus per word, at most the cap.
    milliseconds cloud_base { 5'000 };
    milliseconds cloud_per_word { 25 };
    milliseconds cloud_cap { 15'000 };
    // Local model: base plus per word, at most the cap.
    milliseconds local_base { 12'000 };
    milliseconds local_per_word { 80 };
    milliseconds local_cap { 45'000 };
    // Overload retry: the pause, and the time that must remain for a second attempt.
    milliseconds overload_pause { 300 };
    milliseconds overload_min_remaining { 1'500 };
};

struct CleanupApp {
    settings::SettingsStore& settings;
    local_llm::LocalLlm* local_llm { nullptr }; // none: no local model in this run
    ForegroundApp foreground;                    // the current foreground application
    CleanupTimings timings {};
    // The dictation's cancel (or its being overtaken by a newer one): ends the model call at once.
    utils::CancelToken cancel {};
};

}
