/*
 * Turns the program's arguments into options by walking them in pairs of option name and value.
 * Both numeric options go through one strict decimal parser, and the first error met ends the
 * walk. Whether a model was given is settled only after the walk, so the options may come in any
 * order.
 */
#include "bin/korvid-llm/command_line.hpp"

#include "bin/korvid-llm/text.hpp"

#include <limits>
#include <optional>

namespace korvid::llm {

Result<std::uint32_t> parse_u32(std::string_view text)
{
    if (text.empty())
        return Error("cannot parse integer from empty string");
    // One leading plus is dropped here, so "+5" gives 5, while "++5" and "-5" fail in the digit
    // loop.
    if (text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return Error("invalid digit found in string");
    std::uint64_t value = 0;
    bool too_large = false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return Error("invalid digit found in string");
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Clamping keeps the 64-bit value from wrapping however long the text is, and the scan
        // goes on so that a later bad character wins: "4294967296" is too large, "4294967296x" is
        // an invalid digit.
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            too_large = true;
            value = std::numeric_limits<std::uint32_t>::max();
        }
    }
    if (too_large)
        return Error("number too large to fit in target type");
    return static_cast<std::uint32_t>(value);
}

Result<LlmOptions> parse_command_line(std::span<std::string const> arguments)
{
    LlmOptions options;
    std::optional<std::string> model;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        auto const& argument = arguments[i];
        // The manager passes only text; anything else cannot be echoed in a JSON line faithfully.
        if (!is_valid_utf8(argument))
            return Error::format("unbekanntes Argument {}", utf8_lossy(argument));
        bool const is_option = argument == "--model" || argument == "--gpu-layers" || argument == "--ctx";
        if (!is_option)
            return Error::format("unbekanntes Argument {}", argument);
        if (i + 1 == arguments.size())
            return Error::format("{} ohne Wert", argument);
        // The next argument is taken as the value even if it looks like an option, and a repeated
        // option overwrites the earlier value.
        auto const& value = arguments[++i];
        if (argument == "--model") {
            if (!is_valid_utf8(value))
                return Error::format("unbekanntes Argument {}", utf8_lossy(value));
            model = value;
        } else if (argument == "--gpu-layers") {
            options.gpu_layers = TRY(parse_u32(value));
        } else {
            options.ctx = TRY(parse_u32(value));
        }
    }
    if (!model)
        return Error("--model fehlt");
    options.model_path = *model;
    return options;
}

}
