#include "bin/korvid-llm/prompt.hpp"

#include "bin/korvid-llm/text.hpp"

#include <algorithm>
#include <cctype>

namespace korvid::llm {

namespace {

// Stand-ins for the request's texts while the template runs, so that the texts' places in the
// rendered prompt are known exactly; no template writes these bytes. The vertical tabs around them
// (white space no template writes itself) show whether the template trims the content.
constexpr std::string_view SYSTEM_MARK = "\x01korvid-system\x01";
constexpr std::string_view USER_MARK = "\x01korvid-user\x01";
constexpr char PAD = '\v';

std::string padded(std::string_view mark) { return PAD + std::string(mark) + PAD; }

// The trim llama.cpp's templates apply to message contents.
std::string_view trim_ascii_space(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

Result<std::string> apply_template(std::string const& chat_template, std::string const& system, std::string const& user)
{
    llama_chat_message const messages[] = { { "system", system.c_str() }, { "user", user.c_str() } };
    auto const content_length = std::string_view("system").size() + system.size() + std::string_view("user").size() + user.size();
    std::string buffer(2 * content_length, '\0');
    auto length = llama_chat_apply_template(chat_template.c_str(), messages, 2, true, buffer.data(), static_cast<int32_t>(buffer.size()));
    // The template call reports the length it needs even when the buffer is too small, so a second
    // call at that length has room. Two empty contents, for example, start with 2 * (6 + 4) = 20
    // bytes, which the template's own text can exceed.
    if (length > static_cast<int32_t>(buffer.size())) {
        buffer.resize(static_cast<std::size_t>(length));
        length = llama_chat_apply_template(chat_template.c_str(), messages, 2, true, buffer.data(), static_cast<int32_t>(buffer.size()));
    }
    // A negative length skips the retry above and must be caught before the cast would turn it
    // into a huge size.
    if (length < 0)
        return Error::format("ffi error {}", length);
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
}

struct Substitution {
    std::string_view mark;
    std::string_view content;
};

}

Result<std::vector<PromptPiece>> render_prompt(std::string const& chat_template, std::string_view system, std::string_view user)
{
    // An empty text is passed as it is: templates may leave out an empty message, and there is
    // nothing in it to protect.
    auto const system_stand_in = system.empty() ? std::string() : padded(SYSTEM_MARK);
    auto const user_stand_in = user.empty() ? std::string() : padded(USER_MARK);
    auto const rendered = TRY(apply_template(chat_template, system_stand_in, user_stand_in));

    Substitution const substitutions[] = { { SYSTEM_MARK, system }, { USER_MARK, user } };
    std::vector<PromptPiece> pieces;
    std::string pending;
    for (std::size_t at = 0; at < rendered.size();) {
        Substitution const* found = nullptr;
        for (auto const& substitution : substitutions) {
            if (!substitution.content.empty() && std::string_view(rendered).substr(at).starts_with(substitution.mark))
                found = &substitution;
        }
        if (!found) {
            pending += rendered[at++];
            continue;
        }
        // The stand-in kept its padding: the template inserts the content unchanged; otherwise it
        // trimmed it.
        bool const verbatim = !pending.empty() && pending.back() == PAD && at + found->mark.size() < rendered.size()
            && rendered[at + found->mark.size()] == PAD;
        // The pad before the mark is already in pending and is dropped here; the one after it is
        // skipped by the extra 1 below. A mark padded on both sides between "A" and "B" thus
        // yields "A", the content and "B".
        if (verbatim)
            pending.pop_back();
        if (!pending.empty())
            pieces.push_back({ std::move(pending), false });
        pending.clear();
        auto const content = verbatim ? found->content : trim_ascii_space(found->content);
        // A text of nothing but white space is empty once trimmed and leaves no piece.
        if (!content.empty())
            pieces.push_back({ std::string(content), true });
        at += found->mark.size() + (verbatim ? 1 : 0);
    }
    if (!pending.empty())
        pieces.push_back({ std::move(pending), false });

    if (auto const fault = utf8_fault(join_pieces(pieces)); !fault.empty())
        return Error(fault);
    return pieces;
}

std::string join_pieces(std::vector<PromptPiece> const& pieces)
{
    std::string text;
    for (auto const& piece : pieces)
        text += piece.text;
    return text;
}

bool spells_control_marker(llama_vocab const* vocab, std::vector<PromptPiece> const& pieces)
{
    auto const prompt = join_pieces(pieces);
    struct Span {
        std::size_t begin, end;
    };
    std::vector<Span> request_spans;
    std::size_t at = 0;
    for (auto const& piece : pieces) {
        if (piece.from_request && !piece.text.empty())
            request_spans.push_back({ at, at + piece.text.size() });
        at += piece.text.size();
    }
    if (request_spans.empty())
        return false;
    // Control and unknown tokens are the ones llama.cpp reads from text only when asked to parse
    // special tokens; user-defined tokens are read either way.
    auto const tokens = llama_vocab_n_tokens(vocab);
    for (llama_token token = 0; token < tokens; ++token) {
        if (!(llama_vocab_get_attr(vocab, token) & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_UNKNOWN)))
            continue;
        std::string_view const marker = llama_vocab_get_text(vocab, token);
        if (marker.empty())
            continue;
        for (auto const& span : request_spans) {
            // The window reaches marker.size() - 1 bytes past the span on both sides, so a match
            // inside it shares at least one byte with the request text. For a 10-byte marker and a
            // span of 20 to 25 it runs from 11 to 34: a match at 11 still covers byte 20, one at
            // 24 still covers byte 24. A marker wholly in the template's text does not count for
            // that span.
            auto const from = span.begin >= marker.size() ? span.begin - (marker.size() - 1) : 0;
            auto const to = std::min(prompt.size(), span.end + marker.size() - 1);
            if (std::string_view(prompt).substr(from, to - from).find(marker) != std::string_view::npos)
                return true;
        }
    }
    return false;
}

namespace {

void append_tokens(std::vector<llama_token>& tokens, llama_vocab const* vocab, std::string const& text, bool add_special, bool parse_special)
{
    auto const length = static_cast<int32_t>(text.size());
    // The two extra places leave room for a start and an end token. A negative count is the number
    // of tokens needed, negated, and sizes the second try.
    std::vector<llama_token> part(text.size() + 2);
    auto count = llama_tokenize(vocab, text.data(), length, part.data(), static_cast<int32_t>(part.size()), add_special, parse_special);
    if (count < 0) {
        part.resize(static_cast<std::size_t>(-count));
        count = llama_tokenize(vocab, text.data(), length, part.data(), static_cast<int32_t>(part.size()), add_special, parse_special);
    }
    if (count > 0)
        tokens.insert(tokens.end(), part.begin(), part.begin() + count);
}

}

std::vector<llama_token> tokenize_prompt(llama_vocab const* vocab, std::vector<PromptPiece> const& pieces)
{
    std::vector<llama_token> tokens;
    if (!spells_control_marker(vocab, pieces)) {
        append_tokens(tokens, vocab, join_pieces(pieces), true, true);
        return tokens;
    }
    // The pieces below are tokenised without special tokens added, since otherwise each could get
    // its own start or end token; they are therefore added once here and after the loop.
    if (llama_vocab_get_add_bos(vocab))
        tokens.push_back(llama_vocab_bos(vocab));
    for (auto const& piece : pieces)
        append_tokens(tokens, vocab, piece.text, false, !piece.from_request);
    if (llama_vocab_get_add_eos(vocab))
        tokens.push_back(llama_vocab_eos(vocab));
    return tokens;
}

}
