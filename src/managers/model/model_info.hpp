#pragma once

// The records of the model registry: where a model's file comes from (`ModelSource`), one model
// as the user interface sees it (`ModelInfo`), the program's own record of a catalog speech model
// (`CatalogEntry`), and the conversion of a catalog entry into a registry entry.

#include "managers/model/gguf.hpp"
#include "utils/json_fwd.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvid::managers::model {

inline constexpr char kLogTarget[] = "korvid_app_lib::managers::model";
inline constexpr std::uint64_t kBytesPerMebibyte = 1048576;

struct HuggingFaceSource {
    std::string repo_id; // owner "/" repository name
    std::string revision;
    bool operator==(HuggingFaceSource const&) const = default;
};

struct UrlSource {
    std::string url;
    std::optional<std::string> sha256; // absent: the digest is not known
    // The publisher's SHA-1 where it names no SHA-256 (whisper.cpp's model list); checked like
    // the SHA-256, never written to the JSON form.
    std::optional<std::string> sha1;
    bool operator==(UrlSource const&) const = default;
};

struct LocalSource {
    bool operator==(LocalSource const&) const = default;
};

using ModelSource = std::variant<HuggingFaceSource, UrlSource, LocalSource>;

// {"HuggingFace": {"repo_id", "revision"}}, {"Url": {"url", "sha256"}} or "Local".
Json to_json(ModelSource const&);

struct ModelInfo {
    std::string id;
    std::string name;
    std::string description;
    std::string filename;
    ModelSource source { LocalSource {} };
    std::uint64_t size_mb { 0 };
    bool is_downloaded { false };
    bool is_downloading { false };
    std::uint64_t partial_size { 0 };
    float accuracy_score { 0 };
    float speed_score { 0 };
    bool supports_translation { false };
    bool is_recommended { false };
    std::vector<std::string> supported_languages;
    bool supports_language_selection { false };
    bool is_custom { false };
    bool supports_streaming { false };
    bool supports_language_detection { false };

    HuggingFaceSource const* hugging_face() const { return std::get_if<HuggingFaceSource>(&source); }
    bool operator==(ModelInfo const&) const = default;
};

// The user interface's form: the 18 keys in their order, scores in their shortest text, a score
// that is not finite as null.
Json to_json(ModelInfo const&);

// The record is only written, so its entries name no reader.
#define KORVID_MODEL_INFO_FIELDS(FIELD)                 \
    FIELD(id, void, optional)                           \
    FIELD(name, void, optional)                         \
    FIELD(description, void, optional)                  \
    FIELD(filename, void, optional)                     \
    FIELD(source, void, optional)                       \
    FIELD(size_mb, void, optional)                      \
    FIELD(is_downloaded, void, optional)                \
    FIELD(is_downloading, void, optional)               \
    FIELD(partial_size, void, optional)                 \
    FIELD(accuracy_score, void, optional)               \
    FIELD(speed_score, void, optional)                  \
    FIELD(supports_translation, void, optional)         \
    FIELD(is_recommended, void, optional)               \
    FIELD(supported_languages, void, optional)          \
    FIELD(supports_language_selection, void, optional)  \
    FIELD(is_custom, void, optional)                    \
    FIELD(supports_streaming, void, optional)           \
    FIELD(supports_language_detection, void, optional)

struct CatalogEntryFile {
    std::string filename;
    std::string quant;
    std::uint64_t size { 0 };
    bool operator==(CatalogEntryFile const&) const = default;
};

struct CatalogEntry {
    ModelSource source;
    std::string id;
    std::string name;
    std::string description;
    std::vector<CatalogEntryFile> files; // largest first
    GgufMetadata metadata;
    std::optional<std::string> quant;
    std::optional<std::uint32_t> position;
    float speed_score { 0 };
    float accuracy_score { 0 };
    bool recommended { false };

    // The file of its own quantisation, else its first (largest) file; none without files.
    CatalogEntryFile const* default_file() const;
    CatalogEntryFile const* file_named(std::string_view filename) const;
};

struct DownloadState {
    std::uint64_t partial_size { 0 };
    bool is_downloaded { false };
    bool is_downloading { false };
};

ModelInfo model_info_from_catalog(CatalogEntry const&, CatalogEntryFile const* file, DownloadState);

// Folds "zh-Hans" and "zh-Hant" into "zh" and drops repeats, keeping first occurrences.
std::vector<std::string> normalize_model_languages(std::vector<std::string> languages);

}
