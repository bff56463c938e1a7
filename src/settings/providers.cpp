/*
 * Builds the built-in list of post-processing providers and derives the key map, the model map and
 * the repair of loaded settings from it. The list is built anew on each call and is the single
 * source: the other functions loop over it and join on the provider id, so ids must stay unique.
 * The migration edits the caller's record in place and reports whether anything differed.
 */
#include "settings/app_settings.hpp"

#include "utils/logging.hpp"

#include <algorithm>

namespace korvid::settings {

namespace {

// Fills in what the fixed-address providers share: the address is not editable and the model list
// is at "/models". Only a provider with another request format passes the last argument.
PostProcessProvider cloud_provider(std::string id, std::string label, std::string base_url, bool structured,
    PostProcessApiFormat format = PostProcessApiFormat::OpenAi)
{
    // The values are matched to the members by position, so a new or moved member of
    // PostProcessProvider must be followed here and in the two hand-written entries below.
    return PostProcessProvider { std::move(id), std::move(label), std::move(base_url), false, "/models", structured,
        format };
}

// Serves the log texts of the migration. Any value other than OpenAi reads as "Anthropic", so a
// third format needs its own case here.
std::string_view variant_name(PostProcessApiFormat format)
{
    return format == PostProcessApiFormat::OpenAi ? "OpenAi" : "Anthropic";
}

}

std::vector<PostProcessProvider> default_post_process_providers()
{
    // korvid_local is served by the local model worker: no address, no model list.
    PostProcessProvider local { "korvid_local", "Lokal (auf diesem PC)", "", false, std::nullopt, false,
        PostProcessApiFormat::OpenAi };
    // This is the one entry with an editable address; its id is also what exempts it from the
    // format repair in the migration.
    PostProcessProvider custom { "custom", "Custom", "http://localhost:11434/v1", true, "/models", false,
        PostProcessApiFormat::OpenAi };
    // The order matters: the migration appends missing entries in this sequence.
    return {
        std::move(local),
        cloud_provider("openai", "OpenAI", "https://api.openai.com/v1", true),
        cloud_provider("zai", "Z.AI", "https://api.z.ai/api/paas/v4", true),
        cloud_provider("openrouter", "OpenRouter", "https://openrouter.ai/api/v1", true),
        cloud_provider("anthropic", "Anthropic", "https://api.anthropic.com/v1", false, PostProcessApiFormat::Anthropic),
        cloud_provider("groq", "Groq", "https://api.groq.com/openai/v1", false),
        cloud_provider("cerebras", "Cerebras", "https://api.cerebras.ai/v1", true),
        cloud_provider("gemini", "Google Gemini", "https://generativelanguage.googleapis.com/v1beta/openai", false),
        cloud_provider("bedrock_mantle", "AWS Bedrock (Mantle)", "https://bedrock-mantle.us-east-1.api.aws/v1", true),
        std::move(custom),
    };
}

SecretMap default_post_process_api_keys()
{
    SecretMap keys;
    for (auto const& provider : default_post_process_providers())
        keys.emplace(provider.id, "");
    return keys;
}

std::map<std::string, std::string> default_post_process_models()
{
    std::map<std::string, std::string> models;
    // An id without a default model still gets an entry, so a lookup by a built-in id finds one.
    for (auto const& provider : default_post_process_providers())
        models.emplace(provider.id, default_model_for_provider(provider.id));
    return models;
}

// Stored providers with unknown ids are left alone, as are stored labels and addresses. A store
// holding just "openai" gains the other nine entries and returns true; a second run on the result
// finds nothing to do and returns false.
bool migrate_post_process_providers(AppSettings& settings)
{
    bool changed = false;
    for (auto const& builtin : default_post_process_providers()) {
        auto& providers = settings.post_process_providers;
        auto const stored = std::find_if(providers.begin(), providers.end(),
            [&](PostProcessProvider const& provider) { return provider.id == builtin.id; });
        if (stored == providers.end()) {
            providers.push_back(builtin);
            changed = true;
        } else {
            // Unlike the request format, this flag is also reset for "custom".
            if (stored->supports_structured_output != builtin.supports_structured_output) {
                log::debug(kLogTarget, "Updating supports_structured_output for provider '{}' from {} to {}",
                    builtin.id, stored->supports_structured_output, builtin.supports_structured_output);
                stored->supports_structured_output = builtin.supports_structured_output;
                changed = true;
            }
            // The custom server's request format is the user's choice.
            if (builtin.id != "custom" && stored->api_format != builtin.api_format) {
                log::debug(kLogTarget, "Updating api_format for provider '{}' from {} to {}", builtin.id,
                    variant_name(stored->api_format), variant_name(builtin.api_format));
                stored->api_format = builtin.api_format;
                changed = true;
            }
        }

        // Presence alone is tested, so an existing entry keeps its value.
        if (!settings.post_process_api_keys.contains(builtin.id)) {
            settings.post_process_api_keys.emplace(builtin.id, "");
            changed = true;
        }

        auto const default_model = default_model_for_provider(builtin.id);
        auto const model = settings.post_process_models.find(builtin.id);
        if (model == settings.post_process_models.end()) {
            settings.post_process_models.emplace(builtin.id, default_model);
            changed = true;
        } else if (model->second.empty() && !default_model.empty()) {
            model->second = default_model;
            changed = true;
        }
    }
    return changed;
}

}
