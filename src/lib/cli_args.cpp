/*
 * Turns an argument list into `CliArgs` by way of CLI11, or into the exit code and texts that end
 * the process. `build_command` makes a parser whose options write into the `Definition` that owns
 * it. `parse_from` first refuses flags that carry a value, then parses, then copies the options
 * that were given into the optional fields. Numbers pass through the parser as text, so
 * `parse_unsigned` serves both to check and to convert them. `parse` wraps this for the real
 * process and does the printing and exiting.
 */
#include "lib/cli_args.hpp"

#include "utils/text.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace korvid {

namespace {

constexpr char kAbout[] = "Korvid - Diktat mit KI-Bereinigung";

// Decimal digits with one optional leading '+', fitting a machine word.
std::optional<std::size_t> parse_unsigned(std::string_view text)
{
    // `from_chars` accepts no plus sign, so one is dropped here: "+7" reads as 7, while "++7"
    // still has a sign left and fails the digit check. A lone "+" ends up empty and is refused as
    // well.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    std::size_t value = 0;
    // Digits alone can still be too large: with a 64-bit `size_t`, 18446744073709551616 comes back
    // as an out-of-range error and is refused, not wrapped to 0.
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// CLI11 takes an empty string from a validator as acceptance and other text as the error to
// report.
CLI::Validator const kUnsignedValidator(
    [](std::string& value) -> std::string {
        return parse_unsigned(value) ? std::string() : "'" + value + "' is not an unsigned integer";
    },
    "");

// An empty path has to be stopped here, because `is_headless_request` asks only whether the file
// option is present, not whether it has content.
CLI::Validator const kNonEmptyValidator(
    [](std::string& value) -> std::string { return value.empty() ? "a value is required but none was supplied" : std::string(); },
    "");

// The field each request for a running instance sets.
bool CliArgs::*verb_field(std::string_view flag)
{
    // Each flag in `kCliVerbs` needs a row here, spelled the same. The order of the rows does not
    // matter; the order of serving comes from `kCliVerbs`.
    static constexpr std::pair<std::string_view, bool CliArgs::*> kFields[] = {
        { "--toggle-transcription", &CliArgs::toggle_transcription },
        { "--toggle-post-process", &CliArgs::toggle_post_process },
        { "--toggle-command-mode", &CliArgs::toggle_command_mode },
        { "--start-transcription", &CliArgs::start_transcription },
        { "--stop-transcription", &CliArgs::stop_transcription },
        { "--start-post-process", &CliArgs::start_post_process },
        { "--stop-post-process", &CliArgs::stop_post_process },
        { "--start-command-mode", &CliArgs::start_command_mode },
        { "--stop-command-mode", &CliArgs::stop_command_mode },
        { "--cancel", &CliArgs::cancel },
    };
    for (auto const& [name, field] : kFields)
        if (name == flag)
            return field;
    // Reached when a flag has no row above. `build_command` looks up every verb, so a forgotten
    // row ends the process at the first parse, whatever the arguments are.
    std::abort();
}

// The parser keeps references to these fields and writes through them while parsing, so a
// definition must stay at one address. That is why it is built on the heap and handed around by
// pointer. The strings hold raw option values until `parse_from` moves them into the optional
// fields of the result.
struct Definition {
    std::unique_ptr<CLI::App> app;
    CliArgs args;
    std::string device_index;
    std::string repeat;
    std::string transcribe_file;
    std::string model;
};

std::unique_ptr<Definition> build_command(std::string const& program_name)
{
    auto definition = std::make_unique<Definition>();
    auto& app = *(definition->app = std::make_unique<CLI::App>(kAbout, program_name));
    auto& args = definition->args;
    // Removes the help flag CLI11 adds by default; it is added back after the other options so
    // that the help text lists it last.
    app.set_help_flag();
    app.allow_extras(false);
    app.positionals_at_end(false);

    // A repeated option is an error: without this policy CLI11 would quietly accept `--debug
    // --debug`.
    auto once = [](CLI::Option* option) { return option->multi_option_policy(CLI::MultiOptionPolicy::Throw); };
    auto flag = [&](char const* name, bool& target, char const* help) {
        once(app.add_flag(name, target, help)->disable_flag_override());
    };
    flag("--start-hidden", args.start_hidden, "Start with the main window hidden");
    flag("--no-tray", args.no_tray, "Disable the system tray icon");
    // The table holds string views, which promise no terminating zero, so each is copied into a
    // string first. The temporaries last until the call to `flag` has returned.
    for (auto const& verb : kCliVerbs)
        flag(std::string(verb.flag).c_str(), args.*verb_field(verb.flag), std::string(verb.help).c_str());
    flag("--debug", args.debug, "Enable debug mode with verbose logging");
    once(app.add_option("-f,--transcribe-file", definition->transcribe_file,
                "Transcribe this WAV (16 kHz mono) headlessly and exit. Runs the same batch transcription path as the app — "
                "no mic, no silence removal, no download (the model must already be installed). Long audio is still "
                "chunked at pauses, as in the app")
            ->type_name("<WAV>")
            ->check(kNonEmptyValidator));
    once(app.add_option("--model", definition->model, "Model id to load for --transcribe-file (default: the selected model)")
            ->type_name("<MODEL>"));
    once(app.add_option("--device-index", definition->device_index,
                std::string("Hard-select the compute device for --transcribe-file by its registry index (see --list-devices). "
                            "Omit to use the persisted accelerator setting. Only applies to ")
                    + kSpeechEngineName + "'s own (whisper-family) models")
            ->type_name("<N>")
            ->check(kUnsignedValidator));
    flag("--list-devices", args.list_devices,
        (std::string("List the ") + kSpeechEngineName + " compute devices (with indices) and exit").c_str());
    flag("--list-models", args.list_models,
        "List the available models (with ids) and exit. Pass an id to --model. Honors --json for machine-readable output");
    once(app.add_option("--repeat", definition->repeat, "Repeat the transcription N times (best_ms reports the fastest run)")
            ->type_name("<N>")
            ->check(kUnsignedValidator));
    flag("--json", args.json, "Emit --transcribe-file results as JSON");
    app.set_help_flag("-h,--help", "Print help");
    return definition;
}

// A plain flag added in `build_command` belongs here too, or `flag_with_value` will not recognise
// it. The verbs are left out because `is_flag_name` reads them from `kCliVerbs`.
constexpr std::string_view kPlainFlagNames[] = { "--start-hidden", "--no-tray", "--debug", "--list-devices", "--list-models",
    "--json", "--help" };

bool is_flag_name(std::string_view name)
{
    for (auto flag : kPlainFlagNames)
        if (name == flag)
            return true;
    for (auto const& verb : kCliVerbs)
        if (name == verb.flag)
            return true;
    return false;
}

// The parser would read "--flag=false" as a value; a flag takes none.
std::optional<std::string> flag_with_value(std::vector<std::string> const& arguments)
{
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        std::string_view const argument = arguments[i];
        auto const equals = argument.find('=');
        // Only the long form with an equals sign matters: `--json=true` gives the name `--json`
        // and is refused with the value 'true', while `--model=x` passes because `--model` is no
        // flag.
        if (!argument.starts_with("--") || equals == std::string_view::npos)
            continue;
        auto const name = argument.substr(0, equals);
        if (is_flag_name(name))
            return fmt::format("unexpected value '{}' for '{}' found; no more were expected", argument.substr(equals + 1), name);
    }
    return std::nullopt;
}

std::string usage_error(std::string_view message, std::string const& program_name)
{
    return fmt::format("error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try '--help'.\n", message, program_name);
}

std::string program_name_of(std::string const& program_path)
{
    // `/usr/bin/korvid` gives `korvid`. An empty path, or one ending in a slash, has no file name
    // and falls back to the fixed name.
    auto const name = std::filesystem::path(program_path).filename().string();
    return name.empty() ? "korvid" : name;
}

}

std::variant<CliArgs, CliArgs::Exit> CliArgs::parse_from(std::vector<std::string> const& arguments)
{
    auto const program_name = program_name_of(arguments.empty() ? std::string() : arguments.front());
    auto definition = build_command(program_name);
    auto& app = *definition->app;

    if (auto const error = flag_with_value(arguments))
        return Exit { 2, {}, usage_error(*error, program_name) };

    // CLI11 takes its arguments from the back of the vector, so they go in reversed: `korvid
    // --model x` becomes `x`, `--model`, `korvid`. The program path is then last, and `pop_back`
    // drops it; an empty list has nothing to drop.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    if (!reversed.empty())
        reversed.pop_back();
    try {
        // `CallForHelp` derives from `ParseError`, so its handler must come first; otherwise a
        // request for help would end as a usage error with code 2.
        app.parse(reversed);
    } catch (CLI::CallForHelp const&) {
        return Exit { 0, app.help(), {} };
    } catch (CLI::ParseError const& error) {
        return Exit { 2, {}, usage_error(error.what(), program_name) };
    }

    // A model id is text; the file option is a path and may hold any bytes.
    if (app.count("--model") && !utils::is_valid_utf8(definition->model))
        return Exit { 2, {}, usage_error("invalid UTF-8 was detected in one or more arguments", program_name) };

    // The flags are already set in this copy. The options are filled in by count, not by content,
    // so that `--repeat 0` yields 0 and a missing `--repeat` yields no value.
    auto args = definition->args;
    if (app.count("--transcribe-file"))
        args.transcribe_file = definition->transcribe_file;
    if (app.count("--model"))
        args.model = definition->model;
    // The validator has already accepted this text, so the conversion yields a number here, as it
    // does for `--repeat`.
    if (app.count("--device-index"))
        args.device_index = parse_unsigned(definition->device_index);
    if (app.count("--repeat"))
        args.repeat = parse_unsigned(definition->repeat);
    return args;
}

std::vector<CliVerb> CliArgs::verbs() const
{
    std::vector<CliVerb> given;
    // Walks the table, not the command line: `--cancel --toggle-transcription` still gives the
    // toggle first and the cancellation last.
    for (auto const& verb : kCliVerbs)
        if (this->*verb_field(verb.flag))
            given.push_back(verb);
    return given;
}

CliArgs CliArgs::parse(int argc, char** argv)
{
    auto outcome = parse_from(std::vector<std::string>(argv, argv + argc));
    if (auto* args = std::get_if<CliArgs>(&outcome))
        return *args;
    auto const& exit = std::get<Exit>(outcome);
    // A closed stream does not change the exit code.
    std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
    std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
    std::fflush(stdout);
    std::exit(exit.code);
}

}
