#pragma once

// Renders the two chat messages with the model's template and turns the result into tokens.
//
// The request's texts come from outside (dictated or selected text). They are never tokenised
// with control markers parsed, so a dictated "<|im_end|>" stays text and cannot end the
// instruction or open a turn; only the template's own parts carry control tokens. When the texts
// spell no control marker, the rendered prompt is tokenised whole, exactly as llama.cpp tokenises
// it: cutting it into pieces would give tokenizers that add a space prefix a space per piece.

#include "utils/result.hpp"

#include <llama.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvid::llm {

struct PromptPiece {
    std::string text;
    bool from_request { false }; // request text: tokenised without parsing control markers
};

// The rendered prompt with the assistant's turn opened at the end, cut where the request's texts
// lie. The error is the fill-in of "Chat-Vorlage: {}".
Result<std::vector<PromptPiece>> render_prompt(std::string const& chat_template, std::string_view system, std::string_view user);

std::string join_pieces(std::vector<PromptPiece> const&);

// Whether a request text spells the text of a control token, also one that begins or ends in
// the template's text around it.
bool spells_control_marker(llama_vocab const*, std::vector<PromptPiece> const&);

// The model's start and end tokens where the vocabulary wants them, and the pieces between.
std::vector<llama_token> tokenize_prompt(llama_vocab const*, std::vector<PromptPiece> const&);

}
