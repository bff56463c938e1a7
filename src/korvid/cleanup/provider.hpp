#pragma once

// Which language model cleans up a dictation, and the call itself: the chosen provider with its
// model and key, one request to the cloud (with the overload retry and the fall-back to the
// local model) or to the local model, and the cleaning of the answer.

#include "korvid/cleanup/cleanup_app.hpp"
#include "settings/app_settings.hpp"
#include "utils/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvid::cleanup {

inline constexpr char LOCAL_PROVIDER_ID[] = "korvid_local";
// The kind of a failed cloud request that the local fall-back decides on.
enum class CloudFailure { TimedOut };

// How `resolve_provider` begins the texts of a provider that is not ready to be asked.
inline constexpr char NO_API_KEY[] = "kein API-Schlüssel";
inline constexpr char NO_MODEL[] = "kein Modell";

struct ResolvedProvider {
    settings::PostProcessProvider provider;
    std::string model;
    std::string api_key; // read from the credential layer at resolution, right before the call
    bool is_local { false };
};

struct LocalBudget {
    std::uint64_t max_tokens { 0 };
    milliseconds time_limit { 0 };
};

struct CleanupRequest {
    std::string system;
    std::string user;
    milliseconds time_limit { 0 };
    std::optional<LocalBudget> local_budget;
    ResolvedProvider provider;
};

Result<ResolvedProvider> resolve_provider(CleanupApp&, settings::AppSettings const&);
std::optional<ResolvedProvider> local_provider(CleanupApp&);

Result<std::string> call_provider(CleanupApp&, CleanupRequest const&);
Result<std::string> complete_cloud(std::string const& system, std::string const& user, milliseconds time_limit,
    ResolvedProvider const& provider, utils::CancelToken const& cancel = {});
Result<std::string> complete_local(CleanupApp&, std::string const& system, std::string const& user,
    std::optional<LocalBudget> budget);

// The head of a provider error and its "message" member, at most 240 characters.
std::string shorten_provider_error(std::string_view text);
// Without U+200B, U+200C, U+200D and U+FEFF.
std::string strip_invisible_characters(std::string_view text);
// Reasoning block, zero-width characters and one outer wrapping removed.
std::string clean_model_answer(std::string_view text);
// Lines of the answer that only repeat the instruction dropped.
std::string drop_prompt_echo_lines(std::string_view text, std::string_view system, std::string_view user);
std::string normalize_for_echo(std::string_view text);
// The answer after a leading "<think>…</think>" block.
std::string strip_reasoning_block(std::string_view text);

// Starts the connection prewarm for a resolved cloud provider's base URL; returns at once.
void prewarm_provider(std::string const& base_url);

}
