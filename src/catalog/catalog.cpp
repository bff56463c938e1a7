#include "catalog/catalog.hpp"

#include "utils/json_read.hpp"
#include "utils/logging.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace korvid::catalog {

namespace {

constexpr char kLogTarget[] = "korvid_app_lib::catalog";
constexpr char kInvalidMessage[] = "bundled catalog.json is valid JSON matching the catalog schema";
constexpr char kSchemaMessage[] = "bundled catalog.json has an unsupported schema";
constexpr std::uint32_t kSupportedSchema = 2;

// Records hold each known key at most once and are read from objects only; in the maps
// (`files`, `results`, `accuracy`) a key given twice keeps the later value.
constexpr json::RecordForms kObjectsOnly { false, false, false };

template<typename T, typename Reader>
std::function<Result<void>(Json const&)> into_optional(std::optional<T>& target, Reader reader)
{
    return json::into(target, [reader](Json const& value) { return json::read_optional<T>(value, reader); });
}

Result<CatalogCaps> read_caps(Json const& value)
{
    CatalogCaps caps;
    json::FieldReader const fields[] = {
        { "streaming", json::into(caps.streaming, json::read_bool) },
        { "translate", json::into(caps.translate, json::read_bool) },
        { "languageDetection", json::into(caps.language_detection, json::read_bool) },
        { "timestamps", json::into(caps.timestamps, json::read_bool), false },
    };
    TRY(json::read_record(value, "CatalogCaps", fields, kObjectsOnly));
    return caps;
}

Result<CatalogFile> read_file(Json const& value)
{
    CatalogFile file;
    json::FieldReader const fields[] = {
        { "filename", json::into(file.filename, json::read_string) },
        { "size", json::into(file.size, [](Json const& v) { return json::read_u64(v); }) },
        { "sha256", json::into(file.sha256, json::read_string) },
    };
    TRY(json::read_record(value, "CatalogFile", fields, kObjectsOnly));
    return file;
}

// Document order; a quantisation given twice keeps its first place and its later file.
Result<std::vector<std::pair<std::string, CatalogFile>>> read_files(Json const& value)
{
    if (!value.is_object())
        return json::invalid_type(value, "a map");
    std::vector<std::pair<std::string, CatalogFile>> files;
    for (auto const& [quant, member] : value.get_ref<Json::object_t const&>()) {
        auto file = TRY(read_file(member));
        auto const existing = std::find_if(files.begin(), files.end(), [&name = quant](auto const& entry) { return entry.first == name; });
        if (existing != files.end())
            existing->second = std::move(file);
        else
            files.emplace_back(quant, std::move(file));
    }
    return files;
}

Result<CatalogModel> read_model(Json const& value)
{
    CatalogModel model;
    json::FieldReader const fields[] = {
        { "id", json::into(model.id, json::read_string) },
        { "name", json::into(model.name, json::read_string) },
        { "description", json::into(model.description, json::read_string) },
        { "repository", json::into(model.repository, json::read_string) },
        { "revision", json::into(model.revision, json::read_string) },
        { "family", json::into(model.family, json::read_string) },
        { "languages", json::into(model.languages, json::read_string_list) },
        { "capabilities", json::into(model.capabilities, read_caps) },
        { "quant", json::into(model.quant, json::read_string) },
        { "role", json::into(model.role, json::read_string) },
        { "minEngine", into_optional(model.min_engine, json::read_string), false },
        { "files", json::into(model.files, read_files) },
    };
    TRY(json::read_record(value, "CatalogModel", fields, kObjectsOnly));
    return model;
}

Result<double> read_accuracy_cell(Json const& value)
{
    double error = 0;
    json::FieldReader const fields[] = { { "error", json::into(error, json::read_f64) } };
    TRY(json::read_record(value, "AccuracyCell", fields, kObjectsOnly));
    return error;
}

template<typename T, typename Reader>
Result<std::unordered_map<std::string, T>> read_hash_map(Json const& value, Reader read)
{
    auto const ordered = TRY(json::read_map<T>(value, read));
    return std::unordered_map<std::string, T>(ordered.begin(), ordered.end());
}

Result<Performance> read_performance(Json const& value)
{
    Performance performance;
    json::FieldReader const fields[] = {
        { "accelerated", into_optional(performance.accelerated, json::read_f64), false },
        { "cpu", into_optional(performance.cpu, json::read_f64), false },
    };
    TRY(json::read_record(value, "Performance", fields, kObjectsOnly));
    return performance;
}

Result<ModelResults> read_results(Json const& value)
{
    ModelResults results;
    json::FieldReader const fields[] = {
        { "accuracy", json::into(results.accuracy, [](Json const& v) { return read_hash_map<double>(v, read_accuracy_cell); }),
            false },
        { "performance", json::into(results.performance, read_performance), false },
    };
    TRY(json::read_record(value, "ModelResults", fields, kObjectsOnly));
    return results;
}

Result<Catalog> read_catalog(Json const& value)
{
    Catalog catalog;
    json::FieldReader const fields[] = {
        { "schema", json::into(catalog.schema, json::read_u32) },
        { "transcribeCpp", json::into(catalog.transcribe_cpp, json::read_string) },
        { "models", json::into(catalog.models, [](Json const& v) { return json::read_list<CatalogModel>(v, read_model); }) },
        { "languageDetector", into_optional(catalog.language_detector, json::read_string), false },
        { "results", json::into(catalog.results, [](Json const& v) { return read_hash_map<ModelResults>(v, read_results); }),
            false },
    };
    TRY(json::read_record(value, "Catalog", fields, kObjectsOnly));
    return catalog;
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
    auto const document = json::parse_document(text);
    if (document.is_error())
        return Error::format("{}: {}", kInvalidMessage, document.error().message());
    auto read = json::read_document(document.value(), read_catalog);
    if (read.is_error())
        return Error::format("{}: {}", kInvalidMessage, read.error().message());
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
