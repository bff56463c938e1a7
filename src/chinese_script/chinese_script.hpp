#pragma once

// Chinese script of a transcript: which variant of Chinese a text is, and its conversion to the
// script the person chose (OpenCC's standard configurations).

#include <optional>
#include <string>
#include <string_view>

namespace korvid::chinese_script {

inline constexpr char kLogTarget[] = "korvid_app_lib::chinese_script";

enum class ChineseVariant { Mandarin, Cantonese };
enum class TargetScript { AsTranscribed, Simplified, TraditionalTw, TraditionalHk };

// None: no conversion (no Han character, kana present, or a Korean or Japanese language code).
std::optional<ChineseVariant> detect_chinese_variant(std::string_view text, std::optional<std::string_view> language);

// The converted text; unchanged when a converter cannot be created.
std::string convert_chinese_script(std::string_view text, ChineseVariant, TargetScript);

}
