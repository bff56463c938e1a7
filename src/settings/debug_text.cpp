/*
 * Gives the settings records their debug strings through one debug_text overload per record type.
 * Each overload passes KORVID_DEBUG_RECORD the type, that type's field list macro and the record,
 * so what is printed follows the list rather than code written here.
 */
#include "settings/enum_names.hpp"
#include "settings/settings_json.hpp"
#include "utils/record_fields.hpp"

namespace korvid::settings {

// Type, field list and parameter must name the same record; the pattern repeats in the overloads
// below.
std::string debug_text(ShortcutBinding const& record)
{
    return KORVID_DEBUG_RECORD(ShortcutBinding, KORVID_SHORTCUT_BINDING_FIELDS, record);
}

std::string debug_text(PostProcessProvider const& record)
{
    return KORVID_DEBUG_RECORD(PostProcessProvider, KORVID_POST_PROCESS_PROVIDER_FIELDS, record);
}

std::string debug_text(LLMPrompt const& record)
{
    return KORVID_DEBUG_RECORD(LLMPrompt, KORVID_LLM_PROMPT_FIELDS, record);
}

std::string debug_text(KorvidStyles const& record)
{
    // The doubled word is the macro prefix followed by the type name KorvidStyles.
    return KORVID_DEBUG_RECORD(KorvidStyles, KORVID_KORVID_STYLES_FIELDS, record);
}

std::string debug_text(Snippet const& record)
{
    return KORVID_DEBUG_RECORD(Snippet, KORVID_SNIPPET_FIELDS, record);
}

std::string debug_text(AppRule const& record)
{
    return KORVID_DEBUG_RECORD(AppRule, KORVID_APP_RULE_FIELDS, record);
}

std::string debug_text(KorvidSettings const& record)
{
    return KORVID_DEBUG_RECORD(KorvidSettings, KORVID_KORVID_SETTINGS_FIELDS, record);
}

std::string debug_text(AppSettings const& record)
{
    return KORVID_DEBUG_RECORD(AppSettings, KORVID_APP_SETTINGS_FIELDS, record);
}

}
