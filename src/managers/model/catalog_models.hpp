#pragma once

// The catalog's speech models as registry entries, with their display positions, recommended
// marks and accuracy and speed scores, and the display order of every model list.

#include "catalog/catalog.hpp"
#include "managers/model/model_info.hpp"

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvid::managers::model {

inline constexpr std::uint32_t kUnrankedPosition = 4294967295u;

CatalogEntry catalog_entry_from_model(catalog::CatalogModel const&, catalog::Catalog const&);

// The entries of every model of role "asr" with a usable default file, in catalog order.
std::vector<CatalogEntry> build_catalog_speech_models(catalog::Catalog const&);

// The shared list and order of the built-in catalog, built once.
std::vector<CatalogEntry> const& catalog_speech_models();
std::unordered_map<std::string, std::uint32_t> const& catalog_order();
std::uint32_t catalog_position(std::string_view id);

// "4-language speech-to-text with translation." and the like, for models without description.
std::string capability_summary(catalog::CatalogModel const&);

// The stable display order: position, recommended first, accuracy and speed descending, name.
void sort_for_display(std::vector<ModelInfo>&, std::unordered_map<std::string, std::uint32_t> const& order);

// Whether the file is a catalog quantisation of that repository other than its default one.
bool is_non_default_catalog_quant(std::vector<CatalogEntry> const&, std::string_view repo_id, std::string_view filename);

}
