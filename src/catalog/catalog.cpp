#include "catalog/catalog.hpp"

#include "utils/logging.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <mutex>

namespace korvid::catalog {

namespace {

constexpr char kLogTarget[] = "korvid_app_lib::catalog";
constexpr char kInvalidMessage[] = "bundled catalog.json is valid JSON matching the catalog schema";
constexpr char kSchemaMessage[] = "bundled catalog.json has an unsupported schema";
constexpr std::uint32_t kSupportedSchema = 2;

// The parsed document as written: objects keep every member, duplicates included, so that the
// record rules (known keys once, map keys later-wins) can be applied afterwards. Each node
// remembers how far the reader had got when it ended, for error positions.
struct Node {
    enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object } kind { Kind::Null };
    bool boolean { false };
    std::int64_t integer { 0 };
    std::uint64_t unsigned_integer { 0 };
    double floating { 0 };
    std::string text;
    std::vector<Node> items;
    struct Member;
    std::vector<Member> members;
    std::size_t offset { 0 };
};

struct Node::Member {
    std::string key;
    std::size_t key_offset;
    Node value;
};

// Lets the SAX callbacks know how far the JSON reader has read.
class CountingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = char const*;
    using reference = char const&;

    CountingIterator() = default;
    CountingIterator(char const* at, std::size_t* consumed) : m_at(at), m_consumed(consumed) {}
    reference operator*() const { return *m_at; }
    CountingIterator& operator++()
    {
        ++m_at;
        if (m_consumed)
            ++*m_consumed;
        return *this;
    }
    CountingIterator operator++(int)
    {
        auto copy = *this;
        ++*this;
        return copy;
    }
    bool operator==(CountingIterator const& other) const { return m_at == other.m_at; }

private:
    char const* m_at { nullptr };
    std::size_t* m_consumed { nullptr };
};

class TreeBuilder {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    explicit TreeBuilder(std::size_t const& consumed) : m_consumed(consumed) {}

    bool null() { return put(Node {}); }
    bool boolean(bool value)
    {
        Node node;
        node.kind = Node::Kind::Boolean;
        node.boolean = value;
        return put(std::move(node));
    }
    bool number_integer(number_integer_t value)
    {
        Node node;
        node.kind = Node::Kind::Integer;
        node.integer = value;
        return put(std::move(node));
    }
    bool number_unsigned(number_unsigned_t value)
    {
        Node node;
        node.kind = Node::Kind::Unsigned;
        node.unsigned_integer = value;
        return put(std::move(node));
    }
    bool number_float(number_float_t value, string_t const&)
    {
        Node node;
        node.kind = Node::Kind::Float;
        node.floating = value;
        return put(std::move(node));
    }
    bool string(string_t& value)
    {
        Node node;
        node.kind = Node::Kind::String;
        node.text = std::move(value);
        return put(std::move(node));
    }
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t)
    {
        Node node;
        node.kind = Node::Kind::Object;
        m_open.push_back({ std::move(node), {}, 0 });
        return true;
    }
    bool key(string_t& name)
    {
        m_open.back().pending_key = std::move(name);
        m_open.back().pending_offset = m_consumed;
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t)
    {
        Node node;
        node.kind = Node::Kind::Array;
        m_open.push_back({ std::move(node), {}, 0 });
        return true;
    }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& error)
    {
        std::string_view what = error.what();
        if (auto const bracket = what.find("] "); what.starts_with("[json.exception") && bracket != what.npos)
            what.remove_prefix(bracket + 2);
        m_error = std::string(what);
        return false;
    }

    std::optional<Node>& root() { return m_root; }
    std::string const& error() const { return m_error; }

private:
    struct Open {
        Node node;
        std::string pending_key;
        std::size_t pending_offset;
    };

    bool put(Node node)
    {
        node.offset = m_consumed;
        if (m_open.empty()) {
            m_root = std::move(node);
            return true;
        }
        auto& parent = m_open.back();
        if (parent.node.kind == Node::Kind::Array)
            parent.node.items.push_back(std::move(node));
        else
            parent.node.members.push_back({ std::move(parent.pending_key), parent.pending_offset, std::move(node) });
        return true;
    }
    bool close()
    {
        auto done = std::move(m_open.back().node);
        m_open.pop_back();
        return put(std::move(done));
    }

    std::size_t const& m_consumed;
    std::vector<Open> m_open;
    std::optional<Node> m_root;
    std::string m_error;
};

// Reading errors carry the offset at which they were found; the caller adds line and column.
struct ReadError {
    std::string text;
    std::size_t offset;
};

template<typename T>
using Read = Result<T, ReadError>;

std::string describe(Node const& node)
{
    switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Boolean: return fmt::format("boolean `{}`", node.boolean);
    case Node::Kind::Integer: return fmt::format("integer `{}`", node.integer);
    case Node::Kind::Unsigned: return fmt::format("integer `{}`", node.unsigned_integer);
    case Node::Kind::Float: return fmt::format("floating point `{}`", node.floating);
    case Node::Kind::String: return fmt::format("string \"{}\"", node.text);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
    }
    return "value";
}

ReadError invalid_type(Node const& node, std::string_view expected)
{
    return { fmt::format("invalid type: {}, expected {}", describe(node), expected), node.offset };
}

// The known members of one record object, each at most once; unknown members are skipped.
class Record {
public:
    static Read<Record> of(Node const& node, std::string_view what, std::initializer_list<std::string_view> known)
    {
        if (node.kind != Node::Kind::Object)
            return invalid_type(node, what);
        Record record(node);
        for (auto const& member : node.members) {
            bool is_known = false;
            for (auto name : known)
                is_known = is_known || name == member.key;
            if (!is_known)
                continue;
            for (auto const& [name, value] : record.m_fields)
                if (name == member.key)
                    return ReadError { fmt::format("duplicate field `{}`", member.key), member.key_offset };
            record.m_fields.emplace_back(member.key, &member.value);
        }
        return record;
    }

    // A present, non-null member, or nothing.
    Node const* optional(std::string_view name) const
    {
        for (auto const& [key, value] : m_fields)
            if (key == name)
                return value->kind == Node::Kind::Null ? nullptr : value;
        return nullptr;
    }
    Node const* present(std::string_view name) const
    {
        for (auto const& [key, value] : m_fields)
            if (key == name)
                return value;
        return nullptr;
    }
    Read<Node const*> required(std::string_view name) const
    {
        if (auto const* value = present(name))
            return value;
        return ReadError { fmt::format("missing field `{}`", name), m_node.offset };
    }

private:
    explicit Record(Node const& node) : m_node(node) {}
    Node const& m_node;
    std::vector<std::pair<std::string, Node const*>> m_fields;
};

Read<std::string> as_string(Node const& node)
{
    if (node.kind != Node::Kind::String)
        return invalid_type(node, "a string");
    return node.text;
}

Read<bool> as_bool(Node const& node)
{
    if (node.kind != Node::Kind::Boolean)
        return invalid_type(node, "a boolean");
    return node.boolean;
}

Read<std::uint64_t> as_unsigned(Node const& node, std::uint64_t max, std::string_view expected)
{
    if (node.kind == Node::Kind::Integer)
        return ReadError { fmt::format("invalid value: {}, expected {}", describe(node), expected), node.offset };
    if (node.kind != Node::Kind::Unsigned)
        return invalid_type(node, expected);
    if (node.unsigned_integer > max)
        return ReadError { fmt::format("invalid value: {}, expected {}", describe(node), expected), node.offset };
    return node.unsigned_integer;
}

Read<double> as_double(Node const& node)
{
    switch (node.kind) {
    case Node::Kind::Float: return node.floating;
    case Node::Kind::Integer: return static_cast<double>(node.integer);
    case Node::Kind::Unsigned: return static_cast<double>(node.unsigned_integer);
    default: return invalid_type(node, "f64");
    }
}

Read<std::optional<std::string>> optional_string(Record const& record, std::string_view name)
{
    auto const* node = record.optional(name);
    if (!node)
        return std::optional<std::string>();
    return std::optional<std::string>(TRY(as_string(*node)));
}

Read<std::optional<double>> optional_double(Record const& record, std::string_view name)
{
    auto const* node = record.optional(name);
    if (!node)
        return std::optional<double>();
    return std::optional<double>(TRY(as_double(*node)));
}

Read<std::string> required_string(Record const& record, std::string_view name)
{
    auto const* node = TRY(record.required(name));
    return as_string(*node);
}

Read<bool> required_bool(Record const& record, std::string_view name)
{
    auto const* node = TRY(record.required(name));
    return as_bool(*node);
}

Read<CatalogCaps> read_caps(Node const& node)
{
    auto const record = TRY(Record::of(node, "struct CatalogCaps",
        { "streaming", "translate", "languageDetection", "timestamps" }));
    CatalogCaps caps;
    caps.streaming = TRY(required_bool(record, "streaming"));
    caps.translate = TRY(required_bool(record, "translate"));
    caps.language_detection = TRY(required_bool(record, "languageDetection"));
    if (auto const* timestamps = record.present("timestamps"))
        caps.timestamps = TRY(as_bool(*timestamps));
    return caps;
}

Read<CatalogFile> read_file(Node const& node)
{
    auto const record = TRY(Record::of(node, "struct CatalogFile", { "filename", "size", "sha256" }));
    CatalogFile file;
    file.filename = TRY(required_string(record, "filename"));
    auto const* size = TRY(record.required("size"));
    file.size = TRY(as_unsigned(*size, UINT64_MAX, "u64"));
    file.sha256 = TRY(required_string(record, "sha256"));
    return file;
}

Read<std::vector<std::string>> read_string_list(Node const& node)
{
    if (node.kind != Node::Kind::Array)
        return invalid_type(node, "a sequence");
    std::vector<std::string> texts;
    for (auto const& item : node.items)
        texts.push_back(TRY(as_string(item)));
    return texts;
}

Read<CatalogModel> read_model(Node const& node)
{
    auto const record = TRY(Record::of(node, "struct CatalogModel",
        { "id", "name", "description", "repository", "revision", "family", "languages", "capabilities", "quant",
            "role", "minEngine", "files" }));
    CatalogModel model;
    model.id = TRY(required_string(record, "id"));
    model.name = TRY(required_string(record, "name"));
    model.description = TRY(required_string(record, "description"));
    model.repository = TRY(required_string(record, "repository"));
    model.revision = TRY(required_string(record, "revision"));
    model.family = TRY(required_string(record, "family"));
    model.languages = TRY(read_string_list(*TRY(record.required("languages"))));
    model.capabilities = TRY(read_caps(*TRY(record.required("capabilities"))));
    model.quant = TRY(required_string(record, "quant"));
    model.role = TRY(required_string(record, "role"));
    model.min_engine = TRY(optional_string(record, "minEngine"));
    auto const* files = TRY(record.required("files"));
    if (files->kind != Node::Kind::Object)
        return invalid_type(*files, "a map");
    for (auto const& member : files->members) {
        auto file = TRY(read_file(member.value));
        bool replaced = false;
        for (auto& [quant, existing] : model.files) {
            if (quant == member.key) {
                existing = std::move(file);
                replaced = true;
                break;
            }
        }
        if (!replaced)
            model.files.emplace_back(member.key, std::move(file));
    }
    return model;
}

Read<ModelResults> read_results(Node const& node)
{
    auto const record = TRY(Record::of(node, "struct ModelResults", { "accuracy", "performance" }));
    ModelResults results;
    if (auto const* accuracy = record.present("accuracy")) {
        if (accuracy->kind != Node::Kind::Object)
            return invalid_type(*accuracy, "a map");
        for (auto const& member : accuracy->members) {
            auto const cell = TRY(Record::of(member.value, "struct AccuracyCell", { "error" }));
            auto const* error = TRY(cell.required("error"));
            results.accuracy.insert_or_assign(member.key, TRY(as_double(*error)));
        }
    }
    if (auto const* performance = record.present("performance")) {
        auto const fields = TRY(Record::of(*performance, "struct Performance", { "accelerated", "cpu" }));
        results.performance.accelerated = TRY(optional_double(fields, "accelerated"));
        results.performance.cpu = TRY(optional_double(fields, "cpu"));
    }
    return results;
}

Read<Catalog> read_catalog(Node const& node)
{
    auto const record = TRY(Record::of(node, "struct Catalog",
        { "schema", "transcribeCpp", "models", "languageDetector", "results" }));
    Catalog catalog;
    auto const* schema = TRY(record.required("schema"));
    catalog.schema = static_cast<std::uint32_t>(TRY(as_unsigned(*schema, UINT32_MAX, "u32")));
    catalog.transcribe_cpp = TRY(required_string(record, "transcribeCpp"));
    auto const* models = TRY(record.required("models"));
    if (models->kind != Node::Kind::Array)
        return invalid_type(*models, "a sequence");
    for (auto const& item : models->items)
        catalog.models.push_back(TRY(read_model(item)));
    catalog.language_detector = TRY(optional_string(record, "languageDetector"));
    if (auto const* results = record.present("results")) {
        if (results->kind != Node::Kind::Object)
            return invalid_type(*results, "a map");
        for (auto const& member : results->members)
            catalog.results.insert_or_assign(member.key, TRY(read_results(member.value)));
    }
    return catalog;
}

#undef CATALOG_TRY

std::string position_text(std::string_view text, std::size_t offset)
{
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format("at line {} column {}", line, column);
}

[[noreturn]] void stop_program(std::string const& message)
{
    log::error(kLogTarget, "{}", message);
    std::fprintf(stderr, "fatal: %s\n", message.c_str());
    std::abort();
}

}

CatalogFile const* CatalogModel::file(std::string_view wanted) const
{
    for (auto const& [name, candidate] : files)
        if (name == wanted)
            return &candidate;
    return nullptr;
}

CatalogFile const* CatalogModel::default_file() const
{
    return file(quant);
}

Result<Catalog> parse_catalog(std::string_view text)
{
    std::size_t consumed = 0;
    TreeBuilder builder(consumed);
    CountingIterator const first(text.data(), &consumed);
    CountingIterator const last(text.data() + text.size(), nullptr);
    bool const parsed = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
    if (!parsed || !builder.root())
        return Error::format("{}: {}", kInvalidMessage, builder.error().empty() ? "no JSON value" : builder.error());

    auto read = read_catalog(*builder.root());
    if (!read)
        return Error::format("{}: {} {}", kInvalidMessage, read.error().text, position_text(text, read.error().offset));
    auto catalog = std::move(read).value();
    if (catalog.schema != kSupportedSchema)
        return Error::format("{}: found {}, expected {}", kSchemaMessage, catalog.schema, kSupportedSchema);
    return catalog;
}

std::optional<LanguageDetectorEntry> resolve_language_detector(Catalog const& catalog)
{
    if (!catalog.language_detector)
        return std::nullopt;
    for (auto const& model : catalog.models) {
        if (model.id != *catalog.language_detector || model.role != "langid")
            continue;
        auto const* file = model.default_file();
        if (!file)
            return std::nullopt;
        return LanguageDetectorEntry { model.repository, model.revision, file->filename, file->sha256, file->size,
            model.languages };
    }
    return std::nullopt;
}

Catalog catalog_load()
{
    auto parsed = parse_catalog(embedded_catalog_text());
    if (parsed.is_error())
        stop_program(parsed.error().message());
    return std::move(parsed).value();
}

Catalog const& catalog()
{
    static Catalog const shared = catalog_load();
    return shared;
}

std::optional<LanguageDetectorEntry> const& catalog_language_detector()
{
    static std::optional<LanguageDetectorEntry> const shared = resolve_language_detector(catalog());
    return shared;
}

std::string catalog_organisation(Catalog const& catalog)
{
    if (catalog.models.empty())
        return {};
    auto const& repository = catalog.models.front().repository;
    return repository.substr(0, repository.find('/'));
}

}
