/*
 * Edits the providers and prompts of post-processing in the stored settings. Most changes go
 * through checked_change, which hands a copy of the settings to a lambda; the lambda looks up the
 * id, then edits the copy or returns an error. Adding a prompt needs no lookup and uses
 * change_settings, and an API key goes through set_post_process_api_key.
 */
#include "shortcut/settings_commands/settings_commands.hpp"

#include <algorithm>

namespace korvid::shortcut::settings_commands {

using settings::AppSettings;
using settings::LLMPrompt;
using settings::PostProcessProvider;

namespace {

constexpr char kCustomProviderId[] = "custom";

// The pointer leads into the settings passed in, so it holds only while that object lives and its
// provider list is not resized.
Result<PostProcessProvider*> find_provider(AppSettings& settings, std::string const& provider_id)
{
    auto& providers = settings.post_process_providers;
    auto const found = std::find_if(providers.begin(), providers.end(), [&](auto const& p) { return p.id == provider_id; });
    if (found == providers.end())
        return Error::format("Provider '{}' not found", provider_id);
    return &*found;
}

bool has_prompt(AppSettings const& settings, std::string const& id)
{
    auto const& prompts = settings.post_process_prompts;
    return std::any_of(prompts.begin(), prompts.end(), [&](auto const& p) { return p.id == id; });
}

Error prompt_not_found(std::string const& id) { return Error::format("Prompt with id '{}' not found", id); }

// Checks and changes under the store's lock; a refusal stores nothing.
Result<void> checked_change(SettingsCommandContext& context, std::function<Result<void>(AppSettings&)> const& change)
{
    // The lock is held from the read to the save, so a change by another holder of the lock cannot
    // fall between them and be overwritten.
    std::lock_guard guard(context.settings.lock());
    auto settings = settings::get_settings(context.settings);
    // The lambda works on the local copy; an error leaves the function here, before the copy is
    // written back.
    TRY(change(settings));
    settings::write_settings(context.settings, settings);
    return save_settings(context.settings);
}

}

Result<void> change_post_process_base_url_setting(SettingsCommandContext& context, std::string const& provider_id,
    std::string const& base_url)
{
    return checked_change(context, [&](AppSettings& settings) -> Result<void> {
        auto* provider = TRY(find_provider(settings, provider_id));
        // Only the provider with the id "custom" may be edited. The test goes by the id, while the
        // message shows the label.
        if (provider->id != kCustomProviderId)
            return Error::format("Provider '{}' does not allow editing the base URL", provider->label);
        provider->base_url = base_url;
        return {};
    });
}

Result<void> change_post_process_api_format_setting(SettingsCommandContext& context, std::string const& provider_id,
    settings::PostProcessApiFormat format)
{
    return checked_change(context, [&](AppSettings& settings) -> Result<void> {
        auto* provider = TRY(find_provider(settings, provider_id));
        if (provider->id != kCustomProviderId)
            return Error::format("Provider '{}' does not allow changing the API format", provider->label);
        provider->api_format = format;
        return {};
    });
}

Result<void> change_post_process_api_key_setting(SettingsCommandContext& context, std::string const& provider_id,
    std::string const& key)
{
    auto settings = settings::get_settings(context.settings);
    // Only the check counts here and the pointer is dropped. It comes first, so an unknown
    // provider is an error even when the key is the mask.
    TRY(find_provider(settings, provider_id));
    // An empty key removes the stored one; the mask the page reads in place of a stored key is
    // never a key of its own.
    if (key == settings::kStoredKeyMask)
        return {};
    return settings::set_post_process_api_key(context.settings, provider_id, key);
}

Result<void> change_post_process_model_setting(SettingsCommandContext& context, std::string const& provider_id,
    std::string const& model)
{
    return checked_change(context, [&](AppSettings& settings) -> Result<void> {
        TRY(find_provider(settings, provider_id));
        // Models are kept per provider, so this replaces the earlier model of this provider and
        // leaves those of the others alone.
        settings.post_process_models[provider_id] = model;
        return {};
    });
}

Result<void> set_post_process_provider(SettingsCommandContext& context, std::string const& provider_id)
{
    return checked_change(context, [&](AppSettings& settings) -> Result<void> {
        TRY(find_provider(settings, provider_id));
        settings.post_process_provider_id = provider_id;
        return {};
    });
}

Result<LLMPrompt> add_post_process_prompt(SettingsCommandContext& context, std::string const& name,
    std::string const& prompt, std::uint64_t now_unix_ms)
{
    // The id is built from the time the caller passes: 1700000000000 gives "prompt_1700000000000".
    // The whole prompt is returned so that the caller learns this id. Adding a prompt does not
    // select it.
    LLMPrompt added { fmt::format("prompt_{}", now_unix_ms), name, prompt };
    TRY(change_settings(context.settings, [&](AppSettings& settings) { settings.post_process_prompts.push_back(added); }));
    return added;
}

Result<void> update_post_process_prompt(SettingsCommandContext& context, std::string const& id, std::string const& name,
    std::string const& prompt)
{
    return checked_change(context, [&](AppSettings& settings) -> Result<void> {
        auto& prompts = settings.post_process_prompts;
        auto const found = std::find_if(prompts.begin(), prompts.end(), [&](auto const& p) { return p.id == id; });
        if (found == prompts.end())
            return prompt_not_found(id);
        found->name = name;
        found->prompt = prompt;
        return {};
    });
}

Result<void> delete_post_process_prompt(SettingsCommandContext& context, std::string const& id)
{
    return checked_change(context, [&](AppSettings& settings) -> Result<void> {
        auto& prompts = settings.post_process_prompts;
        // This test runs before the lookup, so with one prompt left even an unknown id gets this
        // message.
        if (prompts.size() < 2)
            return Error("Cannot delete the last prompt");
        if (!has_prompt(settings, id))
            return prompt_not_found(id);
        std::erase_if(prompts, [&](auto const& p) { return p.id == id; });
        // The selection must not go on naming a deleted prompt. With prompts a and b and a
        // selected, deleting a selects b, while deleting b leaves the selection as it is.
        if (settings.post_process_selected_prompt_id == id) {
            settings.post_process_selected_prompt_id
                = prompts.empty() ? std::nullopt : std::optional<std::string>(prompts.front().id);
        }
        return {};
    });
}

Result<void> set_post_process_selected_prompt(SettingsCommandContext& context, std::string const& id)
{
    return checked_change(context, [&](AppSettings& settings) -> Result<void> {
        // The id is checked first, so that the stored selection names a prompt in the list.
        if (!has_prompt(settings, id))
            return prompt_not_found(id);
        settings.post_process_selected_prompt_id = id;
        return {};
    });
}

}
