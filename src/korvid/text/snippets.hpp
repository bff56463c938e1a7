#pragma once

// Snippets: spoken triggers that stand for prepared texts. Before a language model sees a
// dictation every trigger becomes an opaque numbered token (⟦S1⟧, ⟦S2⟧, ...), so that the model
// can neither see nor rewrite the snippet; afterwards the tokens are put back. Expansions may
// hold date and time placeholders and fill-in fields ([Name]) whose values are dictated right
// after the trigger.

#include "korvid/dates/local_clock.hpp"
#include "korvid/settings/korvid_settings.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::text {

using settings::Snippet;

struct ProtectedSnippet {
    std::string token;
    std::string expansion; // final: fields filled, placeholders replaced

    bool operator==(ProtectedSnippet const&) const = default;
};

struct ProtectedText {
    std::string text;
    std::vector<ProtectedSnippet> expansions; // in the order the tokens were issued

    bool operator==(ProtectedText const&) const = default;
};

struct SnippetField {
    std::size_t start; // byte offsets of the whole bracketed tag, end exclusive
    std::size_t end;
    std::string label; // trimmed

    bool operator==(SnippetField const&) const = default;
};

ProtectedText protect_snippets(std::string_view text, std::vector<Snippet> const& snippets,
    dates::Clock const& clock = dates::system_clock());

// None as soon as one token is missing from the text.
std::optional<std::string> restore_snippets(std::string_view text, std::vector<ProtectedSnippet> const& expansions);

std::vector<SnippetField> bracket_fields(std::string_view expansion);

// Trimmed, without leading , - : ; – and trailing , . ! - : ; ? –.
std::string clean_field_value(std::string_view value);

// {datum} 05.03.2026, {uhrzeit} 09:05, {wochentag} Donnerstag, {jahr} 2026, {monat} März,
// all from one reading of the clock.
std::string expand_placeholders(std::string_view text, dates::Clock const& clock = dates::system_clock());

}
