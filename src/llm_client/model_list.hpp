#pragma once

// The command behind the settings screen's model picker.

#include "llm_client/llm_client.hpp"

namespace korvid::settings {
class SettingsStore;
}

namespace korvid::llm_client {

// `fetch_post_process_models`: the models of one provider of the settings, with its key from
// the credential layer.
Result<std::vector<std::string>> fetch_post_process_models(settings::SettingsStore&, std::string const& provider_id);

}
