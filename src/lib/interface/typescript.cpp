#include "lib/interface/typescript.hpp"

#include "utils/json.hpp"

#include <fmt/format.h>

namespace korvid::interface {

namespace {

constexpr std::string_view kIndent = "    ";

std::string ts_string(std::string_view text) { return Json(std::string(text)).dump(); }

// A doc text as a block comment; its lines keep their leading blank after the asterisk.
std::string doc_comment(std::string_view doc, std::string_view indent)
{
    if (doc.empty())
        return {};
    std::string out = std::string(indent) + "/**\n";
    std::size_t start = 0;
    while (true) {
        auto const end = doc.find('\n', start);
        auto line = std::string(doc.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        for (std::size_t at = line.find("*/"); at != std::string::npos; at = line.find("*/", at))
            line.replace(at, 2, "*\\/");
        out += std::string(indent) + " *" + line + "\n";
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return out + std::string(indent) + " */\n";
}

bool needs_parentheses(TypeRef const& type) { return type.kind() == TypeRef::Kind::Nullable; }

// An object type: optional leading member lines (a tag), then the fields with their docs.
std::string object_fields(std::vector<FieldDescription> const& fields, std::string_view indent, std::string const& leading = {})
{
    if (fields.empty() && leading.empty())
        return "{}";
    std::string const inner = std::string(indent) + std::string(kIndent);
    std::string out = "{\n";
    if (!leading.empty())
        out += inner + leading + "\n";
    for (auto const& field : fields) {
        out += doc_comment(field.doc, inner);
        out += inner + field.key + (field.optional ? "?: " : ": ") + typescript_type(field.type) + ";\n";
    }
    return out + std::string(indent) + "}";
}

// One variant of an enumeration, as a member of the type's union.
std::string variant_type(EnumerationBody const& body, VariantDescription const& variant, std::string_view indent)
{
    switch (body.representation) {
    case Representation::PlainStrings:
        return ts_string(variant.value);
    case Representation::ExternallyTagged:
        if (variant.fields.empty())
            return ts_string(variant.value);
        return "{ " + ts_string(variant.value) + ": " + object_fields(variant.fields, indent) + " }";
    case Representation::InternallyTagged:
        return object_fields(variant.fields, indent, body.tag + ": " + ts_string(variant.value) + ";");
    }
    return "never";
}

std::string named_type(NamedType const& type)
{
    std::string out = doc_comment(type.doc, "");
    out += "export type " + type.name + " =";
    if (auto const* record = type.record()) {
        out += " " + object_fields(record->fields, "") + ";\n";
    } else if (auto const* alias = type.alias()) {
        out += " " + typescript_type(alias->type) + ";\n";
    } else if (auto const* enumeration = type.enumeration()) {
        std::string const indent(kIndent);
        for (auto const& variant : enumeration->variants) {
            out += "\n" + doc_comment(variant.doc, indent);
            out += indent + "| " + variant_type(*enumeration, variant, indent);
        }
        out += ";\n";
    }
    return out;
}

std::string result_type(CommandResult const& result)
{
    switch (result.shape) {
    case CommandResult::Shape::Nothing:
        return "void";
    case CommandResult::Shape::Value:
        return typescript_type(*result.value);
    case CommandResult::Shape::ValueOrError:
        return "Result<" + typescript_type(*result.value) + ", " + typescript_type(*result.error) + ">";
    }
    return "never";
}

std::string command_wrapper(CommandDescription const& command)
{
    std::string parameters;
    std::string argument_object;
    for (auto const& argument : command.arguments) {
        auto const key = lower_camel_case(argument.name);
        parameters += (parameters.empty() ? "" : ", ") + key + ": " + typescript_type(argument.type);
        argument_object += (argument_object.empty() ? "" : ", ") + key;
    }
    auto const call_arguments = ts_string(command.name) + (argument_object.empty() ? "" : ", { " + argument_object + " }");
    std::string const indent(kIndent);
    std::string const body = indent + indent;

    std::string out = doc_comment(command.doc, indent);
    out += indent + "async " + lower_camel_case(command.name) + "(" + parameters + "): Promise<" + result_type(command.result) + "> {\n";
    switch (command.result.shape) {
    case CommandResult::Shape::Nothing:
        out += body + "await invoke<null>(" + call_arguments + ");\n";
        break;
    case CommandResult::Shape::Value:
        out += body + "return await invoke<" + typescript_type(*command.result.value) + ">(" + call_arguments + ");\n";
        break;
    case CommandResult::Shape::ValueOrError:
        out += body + "try {\n";
        out += body + indent + "return { status: \"ok\", data: await invoke<" + typescript_type(*command.result.value) + ">("
            + call_arguments + ") };\n";
        out += body + "} catch (e) {\n";
        out += body + indent + "if (e instanceof Error) throw e;\n";
        out += body + indent + "return { status: \"error\", error: e as " + typescript_type(*command.result.error) + " };\n";
        out += body + "}\n";
        break;
    }
    return out + indent + "},\n";
}

// The settings the pages change one at a time, each with the value its command takes and the
// command that stores it, so a page names only the setting.
std::string setting_commands(std::vector<CommandDescription> const& commands)
{
    std::string values;
    std::string table;
    for (auto const& command : commands) {
        if (!command.setting)
            continue;
        auto const& argument = command.arguments.front();
        values += std::string(kIndent) + *command.setting + ": " + typescript_type(argument.type) + ";\n";
        table += std::string(kIndent) + *command.setting + ": (value) => commands." + lower_camel_case(command.name) + "(value),\n";
    }
    return "// ---- Settings ----\n\n/** Each setting that one command stores, with the value that command takes. */\n"
           "export type SettingValues = {\n"
        + values + "};\n\n/** The command that stores each setting of `SettingValues`. */\n"
        + "export const settingCommands: { [K in keyof SettingValues]: (value: SettingValues[K]) => Promise<Result<null, string>> } = {\n"
        + table + "};\n\n";
}

constexpr std::string_view kHeader = R"(// The front end's typed bindings to the korvid core: the commands, the typed events and the
// types they carry. Generated by generate_bindings from the interface description that korvid
// builds; do not edit by hand. After a change to the description run
// `cmake --build build --target korvid_bindings` and commit the result.

)";

constexpr std::string_view kBridge = R"(
// ---- The shell bridge ----

/** A command's value, or the error text the command answered with. */
export type Result<T, E> = { status: "ok"; data: T } | { status: "error"; error: E };

/** An event as a listener receives it. */
export type Event<T> = { event: string; payload: T };

export type UnlistenFn = () => void;

/** A window that events can be bound to, by its label ("main", "recording_overlay"). */
export type WindowHandle = { label: string };

/** What the shell puts into every page of ours as `globalThis.__KORVID__`. */
export interface ShellBridge {
    /** Runs a command; resolves to its value, rejects with its error text. */
    invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
    /** Calls the handler for every event of that name (to one window only when `target` is given). */
    listen(event: string, handler: (event: Event<unknown>) => void, target?: string): Promise<UnlistenFn>;
    emit(event: string, payload?: unknown, target?: string): Promise<void>;
}

declare global {
    var __KORVID__: ShellBridge | undefined;
}

function bridge(): ShellBridge {
    const shell = globalThis.__KORVID__;
    if (!shell) throw new Error("The korvid shell bridge is not available in this page");
    return shell;
}

async function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
    const shell = bridge();
    return (await (args === undefined ? shell.invoke(command) : shell.invoke(command, args))) as T;
}

export type EventKey<T> = {
    listen(handler: (event: Event<T>) => void): Promise<UnlistenFn>;
    once(handler: (event: Event<T>) => void): Promise<UnlistenFn>;
    emit(payload: T): Promise<void>;
};

export type TypedEvents<T> = { [K in keyof T]: EventKey<T[K]> & ((window: WindowHandle) => EventKey<T[K]>) };

function eventKey<T>(name: string, target?: string): EventKey<T> {
    return {
        listen: (handler) => bridge().listen(name, (event) => handler(event as Event<T>), target),
        once: async (handler) => {
            let fired = false;
            let unlisten: UnlistenFn | undefined;
            const stop = await bridge().listen(
                name,
                (event) => {
                    if (fired) return;
                    fired = true;
                    unlisten?.();
                    handler(event as Event<T>);
                },
                target,
            );
            unlisten = stop;
            if (fired) stop();
            return stop;
        },
        emit: (payload) => bridge().emit(name, payload, target),
    };
}

function makeEvents<T>(names: { [K in keyof T]: string }): TypedEvents<T> {
    const events: Record<string, unknown> = {};
    for (const key of Object.keys(names) as (keyof T & string)[]) {
        const name = names[key];
        events[key] = Object.assign((window: WindowHandle) => eventKey<T[typeof key]>(name, window.label), eventKey<T[typeof key]>(name));
    }
    return events as TypedEvents<T>;
}
)";

}

std::string typescript_type(TypeRef const& type)
{
    switch (type.kind()) {
    case TypeRef::Kind::Primitive:
        switch (type.primitive_kind()) {
        case Primitive::String:
        case Primitive::Char:
            return "string";
        case Primitive::Bool:
            return "boolean";
        default:
            return "number";
        }
    case TypeRef::Kind::List: {
        auto const item = typescript_type(type.inner());
        return needs_parentheses(type.inner()) ? "(" + item + ")[]" : item + "[]";
    }
    case TypeRef::Kind::Nullable:
        return typescript_type(type.inner()) + " | null";
    case TypeRef::Kind::Map:
        return "{ [key: " + typescript_type(type.map_key()) + "]: " + typescript_type(type.inner()) + " }";
    case TypeRef::Kind::Tuple: {
        if (type.is_unit())
            return "null";
        std::string out = "[";
        for (std::size_t i = 0; i < type.tuple_items().size(); ++i)
            out += (i ? ", " : "") + typescript_type(type.tuple_items()[i]);
        return out + "]";
    }
    case TypeRef::Kind::Named:
        return type.id().name;
    case TypeRef::Kind::Any:
        return "unknown";
    }
    return "never";
}

std::string render_typescript_bindings(InterfaceDescription const& description)
{
    std::string out(kHeader);

    out += "// ---- Commands ----\n\nexport const commands = {\n";
    for (auto const& command : description.commands)
        out += command_wrapper(command);
    out += "};\n\n";

    out += setting_commands(description.commands);

    out += "// ---- Events ----\n\nexport const events = makeEvents<{\n";
    for (auto const& event : description.events.entries())
        out += std::string(kIndent) + lower_camel_case(event.payload.id().name) + ": " + event.payload.id().name + ";\n";
    out += "}>({\n";
    for (auto const& event : description.events.entries())
        out += std::string(kIndent) + lower_camel_case(event.payload.id().name) + ": " + ts_string(event.name) + ",\n";
    out += "});\n\n";

    out += "// ---- Plain events ----\n\n/** Payloads of the events emitted by name, outside `events`. */\nexport type PlainEvents = {\n";
    for (auto const& event : description.plain_events)
        out += std::string(kIndent) + ts_string(event.name) + ": " + typescript_type(event.payload) + ";\n";
    out += "};\n\n";

    out += "// ---- Types ----\n";
    for (auto const* type : description.types.types())
        out += "\n" + named_type(*type);

    out += kBridge;
    return out;
}

}
