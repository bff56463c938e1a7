/*
 * Translates the settings between their C++ types and JSON. Enum values are written under one
 * stored name, while reading goes through tables that may accept several names for a value.
 * Records are read and written through field lists, the same list in both directions, so the two
 * sides cannot drift apart. Reading settings starts from a default record and overlays what the
 * JSON holds.
 */
#include "korvid/settings/korvid_settings.hpp"

#include "utils/json_read.hpp"
#include "utils/record_fields.hpp"

#include <span>

namespace korvid::settings {

// The stored names must also stand in the matching table further down, or a saved value could not
// be read back. A new enumerator therefore needs a case here and a row there.
std::string_view stored_name(CleanupLevel value)
{
    switch (value) {
    case CleanupLevel::None: return "none";
    case CleanupLevel::Light: return "light";
    case CleanupLevel::Medium: return "medium";
    }
    // Reached for a value outside the cases above, for example one made by a cast; it still yields
    // a name that the reader accepts.
    return "light";
}

std::string_view stored_name(ToneStyle value)
{
    switch (value) {
    case ToneStyle::Formal: return "formal";
    case ToneStyle::Casual: return "casual";
    case ToneStyle::VeryCasual: return "very_casual";
    case ToneStyle::Excited: return "excited";
    }
    return "formal";
}

std::string_view stored_name(AppCategory value)
{
    switch (value) {
    case AppCategory::Terminal: return "terminal";
    case AppCategory::Code: return "code";
    case AppCategory::Ai: return "ai";
    case AppCategory::Email: return "email";
    case AppCategory::Work: return "work";
    case AppCategory::Personal: return "personal";
    case AppCategory::Document: return "document";
    case AppCategory::Other: return "other";
    }
    // The fallback is the general category, so an unlisted value is not taken for a specific kind
    // of app.
    return "other";
}

std::string_view stored_name(Translucency value)
{
    switch (value) {
    case Translucency::Off: return "off";
    case Translucency::Mica: return "mica";
    case Translucency::Acrylic: return "acrylic";
    case Translucency::Clear: return "clear";
    }
    return "mica";
}

std::string_view stored_name(WindowControls value)
{
    switch (value) {
    case WindowControls::Mac: return "mac";
    case WindowControls::Windows: return "windows";
    }
    return "windows";
}

std::string_view stored_name(MicEnvironment value)
{
    switch (value) {
    case MicEnvironment::Home: return "home";
    case MicEnvironment::Normal: return "normal";
    case MicEnvironment::Office: return "office";
    case MicEnvironment::School: return "school";
    case MicEnvironment::Cafe: return "cafe";
    case MicEnvironment::Custom: return "custom";
    }
    return "normal";
}

KorvidSettings default_korvid_settings()
{
    // The defaults come from the record's own definition, so there is one place to change them.
    // read_json for KorvidSettings starts from this value.
    return KorvidSettings {};
}

namespace {

using json::VariantName;

// The accepted names in the order the unknown-variant text lists them; an older name stands
// beside the value it reads as, the two names of one value in byte order.
constexpr VariantName<CleanupLevel> cleanup_level_names[] = {
    { "none", CleanupLevel::None },
    { "light", CleanupLevel::Light },
    { "medium", CleanupLevel::Medium },
};
// Names are stored in snake case, as in very_casual; changing one would make settings saved under
// it unreadable unless the old name stays as a further row.
constexpr VariantName<ToneStyle> tone_style_names[] = {
    { "formal", ToneStyle::Formal },
    { "casual", ToneStyle::Casual },
    { "very_casual", ToneStyle::VeryCasual },
    { "excited", ToneStyle::Excited },
};
constexpr VariantName<AppCategory> app_category_names[] = {
    { "terminal", AppCategory::Terminal },
    { "code", AppCategory::Code },
    { "ai", AppCategory::Ai },
    { "email", AppCategory::Email },
    { "work", AppCategory::Work },
    { "personal", AppCategory::Personal },
    { "document", AppCategory::Document },
    { "other", AppCategory::Other },
};
constexpr VariantName<Translucency> translucency_names[] = {
    { "off", Translucency::Off },
    { "mica", Translucency::Mica },
    { "acrylic", Translucency::Acrylic },
    { "clear", Translucency::Clear },
};
constexpr VariantName<WindowControls> window_controls_names[] = {
    { "mac", WindowControls::Mac },
    { "windows", WindowControls::Windows },
};
// Two values have a second name: "quiet" reads as Home and "noisy" as School. stored_name returns
// "home" and "school" for them, so the second names are accepted on reading but not produced by
// it.
constexpr VariantName<MicEnvironment> mic_environment_names[] = {
    { "home", MicEnvironment::Home },
    { "quiet", MicEnvironment::Home },
    { "normal", MicEnvironment::Normal },
    { "office", MicEnvironment::Office },
    { "noisy", MicEnvironment::School },
    { "school", MicEnvironment::School },
    { "cafe", MicEnvironment::Cafe },
    { "custom", MicEnvironment::Custom },
};

// Takes the table as an array reference, so its length N is deduced and a table can gain rows
// without a count to adjust. The shared reader gets it as a span.
template<typename E, std::size_t N>
Result<E> read_enum(Json const& value, VariantName<E> const (&names)[N])
{
    return json::read_enum<E>(value, std::span<VariantName<E> const>(names));
}

}

// The type_identity parameter carries no data. It picks the overload by the wanted type, which the
// return type alone could not do.
Result<CleanupLevel> read_json(Json const& value, std::type_identity<CleanupLevel>)
{
    return read_enum(value, cleanup_level_names);
}
Result<ToneStyle> read_json(Json const& value, std::type_identity<ToneStyle>)
{
    return read_enum(value, tone_style_names);
}
Result<AppCategory> read_json(Json const& value, std::type_identity<AppCategory>)
{
    return read_enum(value, app_category_names);
}
Result<Translucency> read_json(Json const& value, std::type_identity<Translucency>)
{
    return read_enum(value, translucency_names);
}
Result<WindowControls> read_json(Json const& value, std::type_identity<WindowControls>)
{
    return read_enum(value, window_controls_names);
}
Result<MicEnvironment> read_json(Json const& value, std::type_identity<MicEnvironment>)
{
    return read_enum(value, mic_environment_names);
}

Result<KorvidStyles> read_json(Json const& value, std::type_identity<KorvidStyles>)
{
    // The last argument is the record that reading starts from, here a default-constructed one;
    // the field list decides which members are read.
    return KORVID_READ_RECORD(KorvidStyles, KORVID_KORVID_STYLES_FIELDS, value, KorvidStyles {});
}

Result<Snippet> read_json(Json const& value, std::type_identity<Snippet>)
{
    return KORVID_READ_RECORD(Snippet, KORVID_SNIPPET_FIELDS, value, Snippet {});
}

Result<AppRule> read_json(Json const& value, std::type_identity<AppRule>)
{
    // An enum inside a record has its own read_json overload above, so a name its table does not
    // list is an error and not a silent default.
    return KORVID_READ_RECORD(AppRule, KORVID_APP_RULE_FIELDS, value, AppRule {});
}

Result<KorvidSettings> read_json(Json const& value, std::type_identity<KorvidSettings>)
{
    // Every field is optional: the record starts as the defaults, and an absent field (or the
    // tail of a short array) keeps its default.
    return KORVID_READ_RECORD(KorvidSettings, KORVID_KORVID_SETTINGS_FIELDS, value, default_korvid_settings());
}

// The reader only inspects its argument, so the command's value is read the same way.
Result<KorvidSettings> parse_korvid_settings_arg(Json const& value)
{
    // Goes through the same reader as stored settings, so a command's value follows the same rules
    // for absent fields and older names.
    return from_json<KorvidSettings>(value);
}

Json to_json(KorvidStyles const& record)
{
    // Uses the field list that the reader uses; a field added to the list is thereby both written
    // and read.
    return KORVID_WRITE_RECORD(KORVID_KORVID_STYLES_FIELDS, record, fields::Form::Stored);
}

Json to_json(Snippet const& record)
{
    return KORVID_WRITE_RECORD(KORVID_SNIPPET_FIELDS, record, fields::Form::Stored);
}

Json to_json(AppRule const& record)
{
    return KORVID_WRITE_RECORD(KORVID_APP_RULE_FIELDS, record, fields::Form::Stored);
}

Json to_json(KorvidSettings const& record)
{
    // Writes in the Stored form like the three nested records above, so the whole document keeps
    // one form.
    return KORVID_WRITE_RECORD(KORVID_KORVID_SETTINGS_FIELDS, record, fields::Form::Stored);
}

}
