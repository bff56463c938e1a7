// The description model, the typed events and the command table as data.

#include "lib/interface/describe.hpp"
#include "lib/interface/description.hpp"
#include "lib/interface/types.hpp"

#include "settings/app_settings.hpp"
#include "korvid/settings/korvid_settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace korvid::interface {
namespace {

using namespace notation;

// Being a set of names, this merges two types that share a name but come from different modules;
// map.size() counts them apart.
std::set<std::string> names_in(TypeMap const& map)
{
    std::set<std::string> names;
    for (auto const* type : map.types())
        names.insert(type->name);
    return names;
}

// Describing a type adds it to the map along with the types it needs. Doing so again must return
// an equal reference and leave the count at 3.
TEST(InterfaceTypeMap, EachNamedTypeIsDescribedOnceAndReferencedEverywhereElse)
{
    TypeMap map;
    auto const first = types::history_update_payload(map);
    EXPECT_EQ(names_in(map), (std::set<std::string> { "HistoryEntry", "HistoryUpdatePayload", "LanguageSource" }));
    auto const again = types::history_update_payload(map);
    EXPECT_EQ(first, again);
    EXPECT_EQ(map.size(), 3u);

    // Both variants that carry an entry hold the same reference.
    auto const& variants = map.at(first).enumeration()->variants;
    EXPECT_EQ(variants[0].fields[0].type, variants[1].fields[0].type);
    // Asking for the entry through its own function must also lead to that one description, not to
    // a second.
    EXPECT_EQ(variants[0].fields[0].type, types::history_entry(map));

    // Notice, then the payload that lists notices: the notice's enumerations stay single.
    TypeMap notices;
    types::notice(notices);
    types::notices_changed(notices);
    EXPECT_EQ(names_in(notices),
        (std::set<std::string> { "Notice", "NoticeCode", "NoticeLevel", "NoticeSource", "NoticesChanged" }));
}

// The body calls the function again with the same name and module. That ends only if define()
// knows the type before its body is finished and answers the inner call with a reference.
TypeRef self_list(TypeMap& map)
{
    return map.define({ "Tree", "tests/interface", "" }, [](TypeMap& map) {
        return record({ field("children", list_of(self_list(map))) });
    });
}

// One entry in the map shows that the inner call added nothing, and the field's type must be a
// list of the very reference the outer call returned.
TEST(InterfaceTypeMap, ATypeThatRefersToItselfMeetsItsPlaceholder)
{
    TypeMap map;
    auto const tree = self_list(map);
    ASSERT_EQ(map.size(), 1u);
    auto const& children = map.at(tree).record()->fields.at(0).type;
    EXPECT_EQ(children, list_of(tree));
}

// Bytewise order puts capitals before small letters, so the names come out as A, A, Ab, B, a. A
// comparison that ignored case would place `a` beside `A`.
TEST(InterfaceTypeMap, OrdersByNameBytewiseThenByHash)
{
    TypeMap map;
    // Defined out of order on purpose, so that a sorted result cannot come from the order of
    // insertion.
    for (auto const* name : { "Ab", "A", "a", "B" })
        map.define({ name, "m", "" }, [](TypeMap&) { return record({}); });
    // Same name in another module: a second type, not a repeat, which brings the count to five.
    map.define({ "A", "other", "" }, [](TypeMap&) { return record({}); });
    std::vector<TypeId> ids;
    for (auto const* type : map.types())
        ids.push_back(type->id);
    ASSERT_EQ(ids.size(), 5u);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(ids[0].name, "A");
    EXPECT_EQ(ids[1].name, "A");
    // Strictly less, so the two hashes must differ. Which module comes first is left open, because
    // that depends on the hash.
    EXPECT_LT(ids[0].hash, ids[1].hash);
    EXPECT_EQ(ids[2].name, "Ab");
    EXPECT_EQ(ids[3].name, "B");
    EXPECT_EQ(ids[4].name, "a");
    EXPECT_NE(type_id({ "A", "m", "" }), type_id({ "A", "other", "" }));
}

TEST(InterfaceNames, KebabAndLowerCamelCase)
{
    struct Case {
        std::string_view input;
        std::string_view kebab;
        std::string_view camel;
    };
    Case const cases[] = {
        { "RecordingStateEvent", "recording-state-event", "recordingStateEvent" },
        { "NoticesChanged", "notices-changed", "noticesChanged" },
        { "TranscriptionJob", "transcription-job", "transcriptionJob" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(kebab_case(c.input), c.kebab) << c.input;
        EXPECT_EQ(lower_camel_case(c.input), c.camel) << c.input;
    }
    // Snake case is accepted as well: the underscore goes and the letter after it is raised, while
    // a single lower-case word stays as it is.
    EXPECT_EQ(lower_camel_case("provider_id"), "providerId");
    EXPECT_EQ(lower_camel_case("duration_secs"), "durationSecs");
    EXPECT_EQ(lower_camel_case("korvid"), "korvid");
    EXPECT_EQ(lower_camel_case("korvid_today_stats"), "korvidTodayStats");
}

// Compares names and payload types as ordered pairs, so an event that is renamed, moved or tied to
// another payload fails here.
TEST(InterfaceEvents, SevenNamesFollowThePayloadTypeNames)
{
    auto const& description = interface_description();
    auto const& entries = description.events.entries();
    std::vector<std::pair<std::string, std::string>> got;
    for (auto const& entry : entries)
        got.push_back({ entry.name, entry.payload.id().name });
    std::vector<std::pair<std::string, std::string>> const expected {
        { "history-update-payload", "HistoryUpdatePayload" },
        { "notices-changed", "NoticesChanged" },
        { "recording-state-event", "RecordingStateEvent" },
        { "stream-phase-event", "StreamPhaseEvent" },
        { "stream-text-event", "StreamTextEvent" },
        { "transcription-complete-event", "TranscriptionCompleteEvent" },
        { "transcription-job", "TranscriptionJob" },
    };
    EXPECT_EQ(got, expected);
    // The name is derived, not chosen: `StreamTextEvent` gives `stream-text-event`. Each payload
    // must also be in the shared type map, and looking up its type must lead back to the same
    // name.
    for (auto const& entry : entries) {
        EXPECT_EQ(entry.name, kebab_case(entry.payload.id().name));
        EXPECT_NE(description.types.find(entry.payload.id()), nullptr) << entry.name;
        EXPECT_EQ(description.events.name_for(entry.payload.id()), entry.name);
    }
    // Start-up lists them in its own order; the table is ordered by name.
    std::vector<std::string_view> listed;
    for (auto const& event : typed_events())
        listed.push_back(event.name);
    EXPECT_EQ(listed, (std::vector<std::string_view> { "history-update-payload", "transcription-job", "stream-text-event",
                          "stream-phase-event", "recording-state-event", "transcription-complete-event", "notices-changed" }));
}

// The two rows share a name but have different payload functions, so the name alone is enough for
// a clash. The build reports it as an error result, with the name in the message.
TEST(InterfaceEvents, ANameListedTwiceStopsTheBuild)
{
    TypeMap map;
    EventRegistration const twice[] = {
        { "stream-text-event", &types::stream_text_event },
        { "stream-text-event", &types::stream_phase_event },
    };
    auto const table = EventTable::build(map, twice);
    ASSERT_TRUE(table.is_error());
    EXPECT_EQ(table.error().message(), "Another event with name stream-text-event is already registered!");
}

TEST(InterfaceEvents, PayloadShapes)
{
    auto const& map = interface_description().types;
    auto const& job_status = *map.find("TranscriptionJobStatus")->enumeration();
    // Internally tagged with `state`, a running job is one flat object such as
    // {"state":"running","percent":40}. The one field of `running` is therefore `percent`, and the
    // tag is not listed as a field.
    EXPECT_EQ(job_status.representation, Representation::InternallyTagged);
    EXPECT_EQ(job_status.tag, "state");
    std::vector<std::string> values;
    for (auto const& variant : job_status.variants)
        values.push_back(variant.value);
    EXPECT_EQ(values, (std::vector<std::string> { "queued", "running", "finished", "failed" }));
    EXPECT_EQ(job_status.variants[1].fields, (std::vector<FieldDescription> { field("percent", u8()) }));

    auto const& phase_event = map.find("StreamPhaseEvent")->record()->fields;
    ASSERT_EQ(phase_event.size(), 2u);
    // Two separate properties: optional means the key may be left out, nullable means its value
    // may be null. This field has both, while the second field of NoticesChanged below is only
    // nullable.
    EXPECT_TRUE(phase_event[1].optional);
    EXPECT_EQ(phase_event[1].type.kind(), TypeRef::Kind::Nullable);

    auto const& changed = map.find("NoticesChanged")->record()->fields;
    EXPECT_FALSE(changed[1].optional); // present, null when a notice was cleared
    EXPECT_EQ(type_notation(changed[1].type), "nullable `Notice`");
    EXPECT_EQ(map.find("HistoryUpdatePayload")->enumeration()->tag, "action");
    // The doc text keeps its line breaks and the blank that starts each line.
    EXPECT_EQ(map.find("StreamTextEvent")->doc,
        " Live transcription snapshot emitted to the overlay during a streaming run.\n"
        " `committed` is the append-only, flicker-free prefix; `tentative` is the\n"
        " volatile suffix the model may still rewrite.");
    EXPECT_EQ(map.find("TranscriptionCompleteEvent")->module, "src/actions");
}

TEST(InterfaceSettings, AppSettingsBringsItsThirtyFourTypesAndEveryKeyInOrder)
{
    TypeMap map;
    auto const settings = types::app_settings(map);
    EXPECT_EQ(map.size(), 34u);
    // A second call must find all 34 types in place and add none.
    EXPECT_EQ(types::app_settings(map), settings);
    EXPECT_EQ(map.size(), 34u);

    auto const& fields = map.at(settings).record()->fields;
    std::vector<std::string_view> keys;
    for (auto const& field : fields) {
        keys.push_back(field.key);
        // Every settings key may be absent from the JSON, unlike the keys of KorvidSettings, which
        // are all required.
        EXPECT_TRUE(field.optional) << field.key;
    }
    // Held against the settings' own key list, in order, so a key added, dropped or moved on one
    // side alone fails here.
    EXPECT_EQ(keys, settings::app_settings_keys());
    EXPECT_EQ(std::count_if(fields.begin(), fields.end(), [](auto const& f) { return !f.doc.empty(); }), 17);
    // These positions count from 0, so a setting inserted before one of them shifts its number.
    // The samples cover nullable, map, named and nested types.
    EXPECT_EQ(type_notation(fields[16].type), "nullable u16");
    EXPECT_EQ(type_notation(fields[28].type), "usize");
    EXPECT_EQ(type_notation(fields[38].type), "map of string to string");
    EXPECT_EQ(type_notation(fields[37].type), "`SecretMap`");
    EXPECT_EQ(type_notation(fields[56].type), "nullable list of string");

    // The provider's first three keys are required, the other four optional.
    std::vector<bool> optional;
    for (auto const& field : map.find("PostProcessProvider")->record()->fields)
        optional.push_back(field.optional);
    EXPECT_EQ(optional, (std::vector<bool> { false, false, false, true, true, true, true }));
}

TEST(InterfaceRecords, ADocNoteForAKeyTheFieldListLacksStopsTheDescription)
{
    // A key renamed in the record leaves its doc text behind; the description must not drop it silently.
    auto describe_with_stale_note = [] {
        TypeMap map;
        (void)KORVID_DESCRIBE_RECORD(settings::LLMPrompt, KORVID_LLM_PROMPT_FIELDS, map, { "promt", " The text." });
    };
    // The death test runs the call in a child process and matches what it prints, so the process
    // must end and the message must name the stale key.
    EXPECT_DEATH(describe_with_stale_note(), "`promt`");
    TypeMap map;
    // The same call with the right key must succeed and attach the text to the third field, so the
    // death above is due to the key alone.
    auto const body = KORVID_DESCRIBE_RECORD(settings::LLMPrompt, KORVID_LLM_PROMPT_FIELDS, map, { "prompt", " The text." });
    auto const& fields = std::get<RecordBody>(body).fields;
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[2], (FieldDescription { "prompt", string(), false, " The text." }));
}

TEST(InterfaceSettings, KorvidSettingsBringsTenTypesAndEveryKeyInOrder)
{
    TypeMap map;
    auto const profile = types::korvid_settings(map);
    EXPECT_EQ(names_in(map),
        (std::set<std::string> { "AppCategory", "AppRule", "CleanupLevel", "KorvidSettings", "KorvidStyles",
            "MicEnvironment", "Snippet", "ToneStyle", "Translucency", "WindowControls" }));

    // The expected keys are expanded from the record's own field macro, so they follow the record
    // without a second list to keep up.
    std::vector<std::string_view> const expected { KORVID_KORVID_SETTINGS_FIELDS(KORVID_FIELD_NAME) };
    std::vector<std::string_view> keys;
    for (auto const& field : map.at(profile).record()->fields) {
        keys.push_back(field.key);
        EXPECT_FALSE(field.optional) << field.key;
    }
    EXPECT_EQ(keys, expected);

    // Present beforehand, AppCategory and Translucency are only referred to.
    TypeMap prepared;
    types::app_category(prepared);
    types::translucency(prepared);
    // Copied by value, because the map may change during the next call and a pointer would then
    // compare the description with itself.
    auto const before = *prepared.find("AppCategory");
    types::korvid_settings(prepared);
    // Two of the ten types were already there, so only eight may be added.
    EXPECT_EQ(prepared.size(), 10u);
    EXPECT_EQ(*prepared.find("AppCategory"), before);
}

TEST(InterfaceCommands, TheTableHasItsCountsAndRowsInOrder)
{
    auto const& commands = describe_commands();
    // Fatal on purpose: the numbered rows below index up to 154 and need a table of that length.
    ASSERT_EQ(commands.size(), 154u);
    auto count = [&](auto predicate) { return std::count_if(commands.begin(), commands.end(), predicate); };
    using Shape = CommandResult::Shape;
    EXPECT_EQ(count([](auto const& c) { return c.is_async; }), 35);
    EXPECT_EQ(count([](auto const& c) { return c.arguments.empty(); }), 63);
    // The three shapes divide the whole table: 8 + 21 + 125 = 154. A new command therefore changes
    // the total and one of these counts together.
    EXPECT_EQ(count([](auto const& c) { return c.result.shape == Shape::Nothing; }), 8);
    EXPECT_EQ(count([](auto const& c) { return c.result.shape == Shape::Value; }), 21);
    EXPECT_EQ(count([](auto const& c) { return c.result.shape == Shape::ValueOrError; }), 125);
    // The shape is tested first so that the value is read only for commands that answer one. Of
    // the 125 commands that may fail, 93 answer unit.
    EXPECT_EQ(count([](auto const& c) { return c.result.shape == Shape::ValueOrError && c.result.value->is_unit(); }), 93);
    EXPECT_EQ(count([](auto const& c) { return c.doc.empty(); }), 118);
    EXPECT_EQ(count([](auto const& c) { return c.deprecation.has_value(); }), 0);
    for (auto const& command : commands) {
        if (command.result.shape == Shape::ValueOrError) {
            EXPECT_EQ(*command.result.error, string()) << command.name;
        }
        // Every doc line keeps the blank after the comment marker, or is empty.
        std::size_t start = 0;
        // Steps through the doc line by line. For " A\n\n B", of length 6, the lines span 0 to 2,
        // 3 to 3 and 4 to 6; the empty one is passed over, and start becomes 7, which ends the
        // loop.
        while (!command.doc.empty() && start <= command.doc.size()) {
            // On the last line find() gives npos, which min() cuts down to the end of the text.
            auto const end = std::min(command.doc.find('\n', start), command.doc.size());
            if (end > start) {
                EXPECT_EQ(command.doc[start], ' ') << command.name;
            }
            start = end + 1;
        }
    }
    // A set drops repeats, so a size of 154 means that no two commands share a name.
    std::set<std::string> unique;
    for (auto const& command : commands)
        unique.insert(command.name);
    EXPECT_EQ(unique.size(), 154u);

    struct Row {
        // Counts from 1, hence the subtraction when the table is indexed.
        std::size_t number;
        std::string_view name;
        bool is_async;
    };
    // Fixed points spread through the table. A row inserted or removed shifts those after it, and
    // the first one that fails shows roughly where.
    Row const rows[] = {
        { 1, "change_binding", false },
        { 38, "fetch_post_process_models", true },
        { 43, "update_custom_words", false },
        { 44, "update_korvid_settings", false },
        { 58, "korvid_set_translucency", false },
        { 59, "suspend_all_bindings", false },
        { 82, "run_keyboard_diagnostic", true },
        { 83, "trigger_update_check", false },
        { 100, "get_available_models", true },
        { 114, "update_microphone_mode", true },
        { 132, "set_model_unload_timeout", false },
        { 136, "get_history_entries", true },
        { 145, "is_laptop", false },
        { 148, "dismiss_overlay_notice", false },
        { 149, "get_shortcut_binding_instructions", false },
        { 150, "get_session_diagnostics", false },
        { 151, "change_session_override_setting", false },
        { 152, "open_models_folder", false },
        { 153, "korvid_storage_status", false },
        { 154, "request_remote_desktop_permission", true },
    };
    for (auto const& row : rows) {
        EXPECT_EQ(commands[row.number - 1].name, row.name) << row.number;
        EXPECT_EQ(commands[row.number - 1].is_async, row.is_async) << row.name;
    }
}

TEST(InterfaceCommands, RowsThatNeedCare)
{
    auto const& map = interface_description().types;
    // The lookup answers a pointer, null for an unknown name, so it is tested before the arguments
    // are read.
    auto const* history = find_command_description("get_history_entries");
    ASSERT_NE(history, nullptr);
    ASSERT_EQ(history->arguments.size(), 2u);
    EXPECT_EQ(history->arguments[0], (CommandArgument { "cursor", nullable(i64()) }));
    EXPECT_EQ(history->arguments[1], (CommandArgument { "limit", nullable(usize()) }));

    auto const* dismiss = find_command_description("dismiss_notice");
    ASSERT_NE(dismiss, nullptr);
    EXPECT_EQ(type_notation(dismiss->arguments[0].type), "`NoticeSource`");
    EXPECT_EQ(type_notation(dismiss->arguments[1].type), "`NoticeCode`");
    EXPECT_EQ(dismiss->result.shape, CommandResult::Shape::Nothing);

    auto const* model = find_command_description("get_model_info");
    EXPECT_EQ(type_notation(*model->result.value), "nullable `ModelInfo`");
    // The shape records whether a command can fail: the first of these two just answers, the
    // second may answer an error instead.
    EXPECT_EQ(find_command_description("is_portable")->result.shape, CommandResult::Shape::Value);
    EXPECT_EQ(find_command_description("korvid_training_info")->result.shape, CommandResult::Shape::ValueOrError);
    auto const& accelerators = find_command_description("get_available_accelerators")->doc;
    EXPECT_EQ(std::count(accelerators.begin(), accelerators.end(), '\n'), 5); // six lines, the second empty
    // The pattern needs a full stop, an empty line and then a line starting with a blank, so the
    // paragraph break inside the doc must survive.
    EXPECT_NE(accelerators.find(".\n\n "), std::string::npos);
    // Lookup by name heeds case.
    EXPECT_EQ(find_command_description("Get_app_settings"), nullptr);

    // Every named type a command mentions is in the shared map, and the table names 38 of them.
    std::set<std::string> mentioned;
    // A lambda cannot name itself, so it is handed in as `self`. Nullable, list and map types are
    // opened until a name or a primitive is reached: a nullable `ModelInfo` counts as `ModelInfo`.
    // The fields of a named type are not followed, so only types that the commands mention
    // themselves are counted.
    auto mention = [&](auto& self, TypeRef const& type) -> void {
        if (type.kind() == TypeRef::Kind::Named) {
            mentioned.insert(type.id().name);
            EXPECT_NE(map.find(type.id()), nullptr) << type.id().name;
        } else if (type.kind() != TypeRef::Kind::Primitive && !(type.kind() == TypeRef::Kind::Tuple)) {
            self(self, type.inner());
        }
    };
    for (auto const& command : describe_commands()) {
        for (auto const& argument : command.arguments)
            mention(mention, argument.type);
        // A command that answers nothing has no value type to follow.
        if (command.result.value)
            mention(mention, *command.result.value);
    }
    EXPECT_EQ(mentioned.size(), 38u);
}

}
}
