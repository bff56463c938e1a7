#pragma once

// The built-in model catalog: the document "catalog.json" compiled into the program, parsed once
// on first use and shared read-only for the rest of the run. A new catalog needs a new build.

#include "utils/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvid::catalog {

struct CatalogCaps {
    bool streaming { false };
    bool translate { false };
    bool language_detection { false };
    bool timestamps { false };
};

// One downloadable file. An empty `sha256` means the digest is not known to this build; whoever
// verifies a download must treat it as unknown, never as a match. A `size` of 0 likewise means
// the size is not known.
struct CatalogFile {
    std::string filename;
    std::uint64_t size { 0 };
    std::string sha256;
};

struct CatalogModel {
    std::string id;
    std::string name;
    std::string description;
    std::string repository; // owner "/" repository name
    std::string revision;   // commit to download; empty when not known to this build
    std::string family;
    std::vector<std::string> languages;
    CatalogCaps capabilities;
    std::string quant;
    std::string role; // "asr", "langid", "vad" or "diarize"
    std::optional<std::string> min_engine;
    // Quantisation name to file, in document order; a key given twice keeps the later file.
    std::vector<std::pair<std::string, CatalogFile>> files;

    CatalogFile const* default_file() const;
    CatalogFile const* file(std::string_view quant) const;
};

struct Performance {
    std::optional<double> accelerated;
    std::optional<double> cpu;
};

struct ModelResults {
    std::unordered_map<std::string, double> accuracy; // language code to error rate in percent
    Performance performance;
};

struct Catalog {
    std::uint32_t schema { 0 };
    std::string transcribe_cpp;
    std::vector<CatalogModel> models;
    std::optional<std::string> language_detector;
    std::unordered_map<std::string, ModelResults> results;
};

struct LanguageDetectorEntry {
    std::string repository;
    std::string revision;
    std::string filename;
    std::string sha256;
    std::uint64_t size { 0 };
    std::vector<std::string> languages;
};

// The shared catalog; the first call parses the compiled-in document. A document that does not
// parse is a fault of the build: the first caller stops the program with the reason.
Catalog const& catalog();

// Parses the compiled-in document, stopping the program when it is not valid.
Catalog catalog_load();

// The shared language-detector entry; resolved once, an absent result included.
std::optional<LanguageDetectorEntry> const& catalog_language_detector();

// The text compiled into the program.
std::string_view embedded_catalog_text();

// Parsing and resolution on any document, for the checks above and for tests. The error text is
// the one the program stops with.
Result<Catalog> parse_catalog(std::string_view text);
std::optional<LanguageDetectorEntry> resolve_language_detector(Catalog const&);

// The model-hub organisation that owns the catalog's repositories (the owner part of the first
// model's repository); empty when the catalog has no models.
std::string catalog_organisation(Catalog const&);

}
