/*
 * Turns JSON text into a value tree and back, and finds where in the text a node or member name
 * ended. One recursive-descent pass builds the tree and, for a document, reserves one position per
 * value and per member name in reading order. A later lookup walks the finished tree in that same
 * order, counting until it meets the node or name sought by address, and uses the count as index
 * into the positions. Reader and walk must therefore agree on what takes a slot and when. The
 * first failure stores its message with line and column, and a false return carries it out through
 * the open levels.
 */
#include "utils/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <unordered_map>

namespace korvid::json {

namespace {

// Refused checks a new name against those already in its object; Kept stores repeats side by side
// without looking.
enum class RepeatedNames { Refused, Kept };

using Members = Json::object_t::Container;

// Finds a name among an object's members while it is being built: a scan while the object is
// small, a hash of the names once it is not, so that building an object stays linear in its size.
class NameIndex {
public:
    // The counter belongs to the parser or its caller, so one count runs on across the objects of
    // a parse.
    explicit NameIndex(std::uint64_t& comparisons) : m_comparisons(comparisons) {}

    // Both ways count comparisons of text. With the table only names of equal hash are compared,
    // so looking up a new name among many different ones usually costs none.
    bool contains(Members const& members, std::string const& name)
    {
        // The sixteenth name is still sought by scanning the 15 before it; the seventeenth is the
        // first to use the table.
        if (members.size() < kHashFrom) {
            for (auto const& member : members) {
                ++m_comparisons;
                if (member.first == name)
                    return true;
            }
            return false;
        }
        // The table is filled on its first use with the names so far. From then on `added` must
        // follow each append, or a repeat of a newer name would go unseen.
        if (m_hashes.empty()) {
            for (std::size_t i = 0; i < members.size(); ++i)
                m_hashes.emplace(hash(members[i].first), i);
        }
        // Equal hashes do not prove equal names, so the text decides.
        auto const [first, last] = m_hashes.equal_range(hash(name));
        for (auto it = first; it != last; ++it) {
            ++m_comparisons;
            if (members[it->second].first == name)
                return true;
        }
        return false;
    }
    // After `members` got its newest member.
    void added(Members const& members)
    {
        // While the table is empty nothing needs updating, as the first lookup that wants it takes
        // in the members present by then.
        if (!m_hashes.empty())
            m_hashes.emplace(hash(members.back().first), members.size() - 1);
    }

private:
    static constexpr std::size_t kHashFrom = 16;
    static std::size_t hash(std::string const& name) { return std::hash<std::string_view>()(name); }
    std::uint64_t& m_comparisons;
    // From a name's hash to its index among the members. An index stays right when the member
    // vector grows and moves its elements; a pointer would not.
    std::unordered_multimap<std::size_t, std::size_t> m_hashes;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a hex digit in either case, or -1 for other characters.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Writes one to four bytes: six bits go into each following byte and the rest into the lead.
// U+00E9 becomes 0xC0 | 3 and 0x80 | 0x29, that is C3 A9. The caller has already refused lone
// surrogates, and nothing it passes exceeds U+10FFFF.
void append_utf8(std::string& out, std::uint32_t point)
{
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

// Length of the well-formed UTF-8 sequence at `at` (no overlong forms, surrogates or values above
// U+10FFFF), or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at)
{
    // `at` must lie inside the text. A byte below 0x80 matches no pattern here and gives 0, so the
    // caller handles ASCII itself.
    auto const lead = static_cast<unsigned char>(text[at]);
    std::size_t length;
    std::uint32_t point;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        point = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are touched.
    if (at + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        auto const next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        point = (point << 6) | (next & 0x3F);
    }
    // Indexed by length: the smallest value that needs that many bytes. C0 80 decodes to 0 with
    // length 2, which is below 0x80 and so an overlong form.
    static constexpr std::uint32_t kMinimum[] = { 0, 0, 0x80, 0x800, 0x10000 };
    if (point < kMinimum[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return 0;
    return length;
}

// Holds a column at the largest 32-bit value instead of letting it wrap to a small, misleading
// one.
std::uint32_t clamp32(std::size_t value)
{
    return static_cast<std::uint32_t>(std::min<std::size_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// A recursive-descent reader; recursion is bounded by `kMaxDepth`.
class Parser {
public:
    // Without `positions` no places are recorded. Without `work` the reference binds to the
    // parser's own counter, so the counting code needs no null check.
    Parser(std::string_view text, RepeatedNames names, std::vector<Position>* positions, ParseWork* work = nullptr)
        : m_text(text)
        , m_names(names)
        , m_positions(positions)
        , m_work(work ? *work : m_own_work)
    {
    }

    // The cursor and line count are not reset, so a parser serves for one run.
    Result<Json> run()
    {
        Json root;
        skip_whitespace();
        // Depth 0 means no container is open yet; the outermost array or object gets depth 1.
        if (!parse_value(root, 0))
            return Error(std::move(m_error));
        skip_whitespace();
        if (m_at < m_text.size()) {
            fail_here("trailing characters");
            return Error(std::move(m_error));
        }
        return root;
    }

private:
    bool at_end() const { return m_at >= m_text.size(); }
    char current() const { return m_text[m_at]; }

    // The byte at `offset` of the current line.
    Position position_of_byte(std::size_t offset) const
    {
        // With a line starting at offset 10, the byte at offset 12 is column 3.
        return { m_line, clamp32(offset - m_line_start + 1) };
    }
    // The last byte read.
    Position last_read() const { return { m_line, clamp32(m_at - m_line_start) }; }

    // Returns false so that a parse step can report and give up in one return statement.
    bool fail(std::string_view reason, Position where)
    {
        m_error = fmt::format("{} {}", reason, position_text(where));
        return false;
    }
    // `fail_here` names the unread byte at the cursor, `fail_at_end` the last byte read. `[1,]`
    // fails at column 4, on the bracket, while `[1,` fails at column 3, on the comma.
    bool fail_here(std::string_view reason) { return fail(reason, position_of_byte(m_at)); }
    bool fail_at_end(std::string_view reason) { return fail(reason, last_read()); }

    // The only place that counts lines. That is enough, because a raw line feed inside a string is
    // refused and no other token can contain one.
    void skip_whitespace()
    {
        while (m_at < m_text.size()) {
            char const c = m_text[m_at];
            if (c == ' ' || c == '\t' || c == '\r') {
                ++m_at;
            } else if (c == '\n') {
                ++m_at;
                ++m_line;
                // Right after a line feed the cursor equals the line start, so an error at the end
                // of the text there has column 0.
                m_line_start = m_at;
            } else {
                return;
            }
        }
    }

    // A slot is reserved before the value's content is parsed, so a container comes before its
    // children although its end is known later. For `[1]`, slot 0 ends up at column 3 and slot 1
    // at column 2. The Finder counts in this order.
    std::size_t open_slot()
    {
        if (!m_positions)
            return 0;
        m_positions->emplace_back();
        return m_positions->size() - 1;
    }
    void close_slot(std::size_t slot)
    {
        // Slots are held by index because the vector may reallocate while the children add theirs.
        if (m_positions)
            (*m_positions)[slot] = last_read();
    }

    // `depth` is the number of containers open around this value. On failure `out` may be half
    // built, and `run` then returns the error instead of the tree.
    bool parse_value(Json& out, std::size_t depth)
    {
        if (at_end())
            return fail_at_end("EOF while parsing a value");
        auto const slot = open_slot();
        bool parsed = false;
        switch (current()) {
        case '{': parsed = parse_object(out, depth + 1); break;
        case '[': parsed = parse_array(out, depth + 1); break;
        case '"':
            // Making the node a string first lets the text be decoded straight into it, without a
            // copy.
            out = Json::string_t();
            parsed = parse_string(out.get_ref<Json::string_t&>());
            break;
        case 't': parsed = parse_literal("true") && (out = true, true); break;
        // The comma expression yields true after the assignment; the assigned false must not be
        // taken for a failed parse.
        case 'f': parsed = parse_literal("false") && (out = false, true); break;
        case 'n': parsed = parse_literal("null") && (out = nullptr, true); break;
        default:
            if (current() == '-' || is_digit(current()))
                parsed = parse_number(out);
            else
                return fail_here("expected value");
        }
        if (parsed)
            close_slot(slot);
        return parsed;
    }

    // What follows the word is not checked here. `trueX` passes this step and is refused by the
    // caller, which expects a separator, a closing bracket or the end.
    bool parse_literal(std::string_view word)
    {
        for (char const expected : word) {
            if (at_end())
                return fail_at_end("EOF while parsing a value");
            if (current() != expected)
                return fail_here("expected ident");
            ++m_at;
        }
        return true;
    }

    // Requires at least one digit, so `-`, `1.` and `1e` are refused.
    bool skip_digits()
    {
        if (at_end())
            return fail_at_end("EOF while parsing a value");
        if (!is_digit(current()))
            return fail_here("invalid number");
        while (!at_end() && is_digit(current()))
            ++m_at;
        return true;
    }

    // The grammar is checked by hand before conversion, since from_chars would also take forms
    // such as `01` or `1.`.
    bool parse_number(Json& out)
    {
        auto const start = m_at;
        bool const negative = current() == '-';
        if (negative)
            ++m_at;
        if (at_end())
            return fail_at_end("EOF while parsing a value");
        if (current() == '0') {
            ++m_at;
            if (!at_end() && is_digit(current()))
                return fail_here("invalid number");
        } else if (!skip_digits()) {
            return false;
        }
        bool integral = true;
        if (!at_end() && current() == '.') {
            integral = false;
            ++m_at;
            if (!skip_digits())
                return false;
        }
        if (!at_end() && (current() == 'e' || current() == 'E')) {
            // An exponent makes the number floating point even when it is whole: `1e2` is stored
            // as 100.0, not as the integer 100.
            integral = false;
            ++m_at;
            if (!at_end() && (current() == '+' || current() == '-'))
                ++m_at;
            if (!skip_digits())
                return false;
        }
        char const* first = m_text.data() + start;
        char const* last = m_text.data() + m_at;
        if (integral) {
            // Only text with a minus sign is stored signed; other integers are stored unsigned,
            // and the integer readers build on that. `-0` becomes the signed integer 0.
            if (negative) {
                std::int64_t value = 0;
                if (std::from_chars(first, last, value).ec == std::errc()) {
                    out = value;
                    return true;
                }
            } else {
                std::uint64_t value = 0;
                // Too large a value falls through to floating point: 18446744073709551616, one
                // above the unsigned limit, becomes a double.
                if (std::from_chars(first, last, value).ec == std::errc()) {
                    out = value;
                    return true;
                }
            }
        }
        // Floating point, and integers beyond 64 bits.
        double value = 0;
        auto const converted = std::from_chars(first, last, value);
        // from_chars gives this same code for numbers too large and too small and leaves `value`
        // unset. strtod tells them apart: `1e400` becomes infinity and is refused, while `1e-400`
        // underflows and is accepted.
        if (converted.ec == std::errc::result_out_of_range) {
            value = std::strtod(std::string(first, last).c_str(), nullptr);
            if (std::isinf(value))
                return fail_at_end("number out of range");
        }
        out = value;
        return true;
    }

    // Consumes exactly four hex digits, four bits each, the highest first: `00e9` gives 0xE9.
    bool read_hex4(std::uint32_t& point)
    {
        point = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end())
                return fail_at_end("EOF while parsing a string");
            int const digit = hex_value(current());
            if (digit < 0)
                return fail_here("invalid escape");
            point = (point << 4) | static_cast<std::uint32_t>(digit);
            ++m_at;
        }
        return true;
    }

    // Called with the cursor on the backslash; on success it stands after the whole escape,
    // including the second half of a surrogate pair.
    bool parse_escape(std::string& out)
    {
        ++m_at; // the backslash
        if (at_end())
            return fail_at_end("EOF while parsing a string");
        char const c = current();
        ++m_at;
        switch (c) {
        case '"': out += '"'; return true;
        case '\\': out += '\\'; return true;
        case '/': out += '/'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'u': break;
        // Stepping back makes the error point at the unknown letter, not at the byte after it.
        default: --m_at; return fail_here("invalid escape");
        }
        std::uint32_t point = 0;
        if (!read_hex4(point))
            return false;
        // The second half of a pair is valid only after a first half, which is handled below.
        if (point >= 0xDC00 && point <= 0xDFFF)
            return fail_at_end("lone leading surrogate in hex escape");
        if (point >= 0xD800 && point <= 0xDBFF) {
            if (m_at + 1 >= m_text.size() || m_text[m_at] != '\\' || m_text[m_at + 1] != 'u')
                return at_end() ? fail_at_end("EOF while parsing a string") : fail_here("unexpected end of hex escape");
            m_at += 2;
            std::uint32_t low = 0;
            if (!read_hex4(low))
                return false;
            if (low < 0xDC00 || low > 0xDFFF)
                return fail_at_end("lone leading surrogate in hex escape");
            // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, point);
        return true;
    }

    // Appends to `out`, which callers pass in empty. Runs of plain ASCII are copied as one block,
    // and the loop stops only at a byte that needs a decision: a quote, a backslash, a control
    // character or the start of a multi-byte sequence.
    bool parse_string(std::string& out)
    {
        ++m_at; // the opening quote
        while (true) {
            auto const run_start = m_at;
            while (m_at < m_text.size()) {
                auto const c = static_cast<unsigned char>(m_text[m_at]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
                    break;
                ++m_at;
            }
            out.append(m_text.data() + run_start, m_at - run_start);
            if (at_end())
                return fail_at_end("EOF while parsing a string");
            auto const c = static_cast<unsigned char>(current());
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (c == '\\') {
                if (!parse_escape(out))
                    return false;
            } else if (c < 0x20) {
                return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
            } else {
                // Checked sequences are copied unchanged. Together with the surrogate checks in
                // `parse_escape` this keeps names and strings in the tree well-formed UTF-8.
                auto const length = utf8_sequence_length(m_text, m_at);
                if (length == 0)
                    return fail_here("invalid unicode code point");
                out.append(m_text.data() + m_at, length);
                m_at += length;
            }
        }
    }

    bool parse_object(Json& out, std::size_t depth)
    {
        // Checked before the container is built: the 128th level passes and the 129th is refused,
        // which also bounds the parser's own recursion.
        if (depth > kMaxDepth)
            return fail_here("recursion limit exceeded");
        ++m_at;
        out = Json::object();
        // This is the vector beneath the ordered map. Appending to it directly can store one name
        // twice, which the map's own insertion would not do.
        auto& members = static_cast<Members&>(out.get_ref<Json::object_t&>());
        NameIndex index(m_work.name_comparisons);
        skip_whitespace();
        if (at_end())
            return fail_at_end("EOF while parsing an object");
        if (current() == '}') {
            ++m_at;
            return true;
        }
        while (true) {
            if (current() != '"')
                return fail_here("key must be a string");
            // A name takes its slot before its value does, as the Finder expects.
            auto const slot = open_slot();
            std::string name;
            if (!parse_string(name))
                return false;
            close_slot(slot);
            // Checked before the colon and value are read, so the error points at the closing
            // quote of the repeated name.
            if (m_names == RepeatedNames::Refused && index.contains(members, name))
                return fail_at_end(fmt::format("duplicate field `{}`", name));
            skip_whitespace();
            if (at_end())
                return fail_at_end("EOF while parsing an object");
            if (current() != ':')
                return fail_here("expected `:`");
            ++m_at;
            skip_whitespace();
            // Appended without the ordered map's own linear search for the name.
            members.emplace_back(std::move(name), Json());
            // Has to follow the append, because the index takes the name from the last member.
            if (m_names == RepeatedNames::Refused)
                index.added(members);
            // The value is built in place. Nothing else is appended to this object until the call
            // returns, so the reference to its last member stays valid; nested containers grow
            // vectors of their own.
            if (!parse_value(members.back().second, depth))
                return false;
            skip_whitespace();
            if (at_end())
                return fail_at_end("EOF while parsing an object");
            if (current() == '}') {
                ++m_at;
                return true;
            }
            if (current() != ',')
                return fail_here("expected `,` or `}`");
            ++m_at;
            skip_whitespace();
            if (at_end())
                return fail_at_end("EOF while parsing an object");
            // Caught here to get its own message; otherwise the loop would report a key that is
            // not a string.
            if (current() == '}')
                return fail_here("trailing comma");
        }
    }

    bool parse_array(Json& out, std::size_t depth)
    {
        if (depth > kMaxDepth)
            return fail_here("recursion limit exceeded");
        ++m_at;
        out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        skip_whitespace();
        if (at_end())
            return fail_at_end("EOF while parsing a list");
        if (current() == ']') {
            ++m_at;
            return true;
        }
        while (true) {
            // A null item is added first and then filled in place, under the same rule as object
            // members.
            items.emplace_back();
            if (!parse_value(items.back(), depth))
                return false;
            skip_whitespace();
            if (at_end())
                return fail_at_end("EOF while parsing a list");
            if (current() == ']') {
                ++m_at;
                return true;
            }
            if (current() != ',')
                return fail_here("expected `,` or `]`");
            ++m_at;
            skip_whitespace();
            if (at_end())
                return fail_at_end("EOF while parsing a list");
            if (current() == ']')
                return fail_here("trailing comma");
        }
    }

    std::string_view m_text;
    RepeatedNames m_names;
    std::vector<Position>* m_positions;
    ParseWork m_own_work;
    // Refers to the caller's counter or to `m_own_work`.
    ParseWork& m_work;
    std::size_t m_at { 0 };
    std::uint32_t m_line { 1 };
    // Offset of the current line's first byte, from which columns are counted.
    std::size_t m_line_start { 0 };
    std::string m_error;
};

// Walks a document in the order its positions were recorded.
class Finder {
public:
    // Callers give one target and leave the other null; a null value address matches no node.
    Finder(void const* value, char const* name) : m_value(value), m_name(name) {}

    std::optional<std::size_t> find(Json const& root)
    {
        visit(root);
        return m_found;
    }

private:
    // Counts a node on entry, before its children, and each name before its value. In `{"a":[1]}`
    // the object is 0, the name 1, the array 2 and the number 3. True stops the walk at every
    // level.
    bool visit(Json const& node)
    {
        // Compares addresses, not contents, so an equal value elsewhere or a copy of the node does
        // not match.
        if (&node == m_value) {
            m_found = m_index;
            return true;
        }
        ++m_index;
        if (node.is_object()) {
            for (auto const& [name, value] : node.get_ref<Json::object_t const&>()) {
                // The name must be a view of the key stored in this tree. That tells two members
                // of the same name apart, while a copy of the text finds nothing.
                if (m_name && name.data() == m_name) {
                    m_found = m_index;
                    return true;
                }
                ++m_index;
                if (visit(value))
                    return true;
            }
        } else if (node.is_array()) {
            for (auto const& item : node.get_ref<Json::array_t const&>()) {
                if (visit(item))
                    return true;
            }
        }
        return false;
    }

    void const* m_value;
    char const* m_name;
    std::size_t m_index { 0 };
    std::optional<std::size_t> m_found;
};

}

std::string position_text(Position position)
{
    return fmt::format("at line {} column {}", position.line, position.column);
}

// Each call walks the tree from the root, so its cost grows with the document.
std::optional<Position> Document::position_of(Json const& value) const
{
    auto const index = Finder(&value, nullptr).find(m_root);
    // A default-constructed document has a root but no positions, so an index can be found and
    // still lie outside the list.
    if (!index || *index >= m_positions.size())
        return std::nullopt;
    return m_positions[*index];
}

std::optional<Position> Document::position_of_name(std::string_view name) const
{
    auto const index = Finder(nullptr, name.data()).find(m_root);
    if (!index || *index >= m_positions.size())
        return std::nullopt;
    return m_positions[*index];
}

Result<Json> parse(std::string_view text)
{
    return Parser(text, RepeatedNames::Refused, nullptr).run();
}

Result<Json> parse(std::string_view text, ParseWork& work)
{
    return Parser(text, RepeatedNames::Refused, nullptr, &work).run();
}

Result<Document> parse_document(std::string_view text)
{
    Document document;
    document.m_root = TRY(Parser(text, RepeatedNames::Kept, &document.m_positions).run());
    return document;
}

std::string dump(Json const& value)
{
    // The -1 keeps the text on one line. With `replace`, invalid UTF-8 in a string is written as
    // U+FFFD instead of raising an exception.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

double from_f32(float value)
{
    // Infinities and NaN need no rounding and skip the trip through text.
    if (!std::isfinite(value))
        return static_cast<double>(value);
    char buffer[32];
    // to_chars writes the shortest digits that identify the float, and these are read as a double.
    // 0.3f gives the text `0.3` and so the double nearest to 0.3.
    auto const end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    double widened = 0;
    std::from_chars(buffer, end, widened);
    return widened;
}

std::string describe(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: {
        auto const number = value.get<double>();
        // Whole numbers below 1e16 get one decimal, so 5.0 reads `5.0` and is not mistaken for an
        // integer.
        if (std::isfinite(number) && number == std::floor(number) && std::fabs(number) < 1e16)
            return fmt::format("floating point `{:.1f}`", number);
        return fmt::format("floating point `{}`", number);
    }
    // Dumping the text as a JSON value adds the quotes and escapes, so a line feed in it cannot
    // break the message.
    case Json::value_t::string: return fmt::format("string {}", Json(value.get<std::string>()).dump());
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    default: return "value";
    }
}

}
