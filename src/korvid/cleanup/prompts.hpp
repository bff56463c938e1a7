#pragma once

// The words the system says to a language model: the German clean-up instruction, the user
// message that carries a dictation, and the two command-mode instructions. Fixed texts.

#include "korvid/settings/korvid_settings.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::cleanup {

using settings::AppCategory;
using settings::CleanupLevel;
using settings::ToneStyle;

struct CleanupPromptContext {
    std::optional<std::string> app_name;   // without ".exe"; absent when app context is off
    std::optional<std::string> previous;   // the previous dictation
    std::vector<std::string> terms;        // vocabulary of the personal dictionary
    std::string user_name;
    AppCategory category { AppCategory::Other };
    std::optional<ToneStyle> tone;
    CleanupLevel cleanup_level { CleanupLevel::Light };
    bool has_snippets { false };
    bool german_and_english { false };
};

std::string cleanup_system_prompt(CleanupPromptContext const&);
// "<diktat>\n{}\n</diktat>".
std::string cleanup_user_message(std::string_view dictation);

std::string command_mode_prompt(bool has_selection, std::optional<std::string> const& app_name);
std::string command_mode_user_message(std::optional<std::string_view> selection, std::string_view instruction);

}
