/*
 * Writes settings as JSON in two forms from one field list: the stored form with sorted members,
 * and the interface's text in declaration order. Change events take their value from the stored
 * form, so a listener sees a key as the store would hold it.
 */
#include "events/send.hpp"
#include "settings/enum_names.hpp"
#include "settings/settings_changed.hpp"
#include "settings/settings_json.hpp"
#include "utils/record_fields.hpp"

namespace korvid::settings {

namespace {

// The 69 keys in declaration order. The stored form keeps the exact value of the 32-bit float,
// the user interface's form its shortest text.
Json to_json_in_declaration_order(AppSettings const& record, fields::Form form)
{
    return KORVID_WRITE_RECORD(KORVID_APP_SETTINGS_FIELDS, record, form);
}

// The stored form keeps every object's members in ascending byte order of their names.
Json sorted_members(Json const& value)
{
    // Element order is data and stays; only objects inside the elements are sorted.
    if (value.is_array()) {
        auto array = Json::array();
        for (auto const& element : value)
            array.push_back(sorted_members(element));
        return array;
    }
    if (!value.is_object())
        return value;
    auto object = Json::object();
    // The helper in `json` orders one level and yields pointers into `value`; the recursion
    // handles the levels below. {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
    for (auto const& [name, member] : json::sorted_members(value))
        object[std::string(name)] = sorted_members(*member);
    return object;
}

}

Json to_json(ShortcutBinding const& record)
{
    return KORVID_WRITE_RECORD(KORVID_SHORTCUT_BINDING_FIELDS, record, fields::Form::Stored);
}

Json to_json(PostProcessProvider const& record)
{
    return KORVID_WRITE_RECORD(KORVID_POST_PROCESS_PROVIDER_FIELDS, record, fields::Form::Stored);
}

Json to_json(LLMPrompt const& record)
{
    return KORVID_WRITE_RECORD(KORVID_LLM_PROMPT_FIELDS, record, fields::Form::Stored);
}

Json settings_to_json(AppSettings const& settings)
{
    return sorted_members(to_json_in_declaration_order(settings, fields::Form::Stored));
}

std::string serialize_app_settings(AppSettings const& settings)
{
    // Must not go through the sorting step, which would lose the declaration order.
    return json::dump(to_json_in_declaration_order(settings, fields::Form::Interface));
}

Json SettingsChanged::to_json() const
{
    Json payload = Json::object();
    payload["setting"] = setting;
    payload["value"] = value;
    return payload;
}

Result<SettingsChanged> settings_changed(std::string_view key, AppSettings const& settings)
{
    // Writes the whole record to obtain one member, which spares a second key-to-member mapping.
    // With default settings, "vad_enabled" yields true.
    auto const stored = settings_to_json(settings);
    auto const found = stored.find(key);
    if (found == stored.end())
        return Error::format("unknown setting `{}`", key);
    // The value is copied out, as `stored` ends with this function.
    return SettingsChanged { std::string(key), *found };
}

void emit_settings_changed(events::EventEmitter& sink, std::string_view key, AppSettings const& settings)
{
    // An unknown key sends nothing, and a failed send is dropped, so the caller learns of neither.
    if (auto changed = settings_changed(key, settings))
        (void)events::send<events::SettingsChanged>(sink, *changed);
}

}
