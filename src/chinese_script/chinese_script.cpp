/*
 * Sorts transcript text into Mandarin, Cantonese or neither, and rewrites Chinese text between
 * scripts through OpenCC. Detection combines the language code with a scan of the code points; the
 * variant it yields picks the source configuration when the target is Simplified. Conversion goes
 * through four process-wide converters, each loading its configuration on first use, and hands the
 * input back unchanged if OpenCC fails.
 */
#include "chinese_script/chinese_script.hpp"
#include "utils/text.hpp"

#include "audio_toolkit/text/unicode.hpp"
#include "utils/logging.hpp"

#include <opencc/SimpleConverter.hpp>

#include <memory>
#include <mutex>

namespace korvid::chinese_script {

namespace {

bool is_han(char32_t c)
{
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF)
        || (c >= 0x20000 && c <= 0x3134F);
}

// U+30FB, the katakana middle dot, falls in the gap between the first two ranges, so a Chinese
// text that uses it as a separator is not taken for Japanese.
bool is_kana(char32_t c)
{
    return (c >= 0x3040 && c <= 0x30FA) || (c >= 0x30FC && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF)
        || (c >= 0xFF66 && c <= 0xFF9F);
}

// Each converter is made once per process on first use; a failure is logged once and the
// converter stays absent.
class Converter {
public:
    explicit Converter(char const* config) : m_config(config) { }

    std::string convert(std::string_view text)
    {
        // The catch sits inside the callback because an exception leaving it would keep the flag
        // unset, and each later call would load the configuration again.
        std::call_once(m_once, [this] {
            try {
                m_converter = std::make_unique<opencc::SimpleConverter>(m_config);
            } catch (std::exception const& error) {
                log::error(kLogTarget, "Failed to initialize OpenCC converter: {}", error.what());
            }
        });
        if (!m_converter)
            return std::string(text);
        try {
            return m_converter->Convert(text.data(), text.size());
        } catch (std::exception const&) {
            return std::string(text);
        }
    }

private:
    char const* m_config;
    std::once_flag m_once;
    std::unique_ptr<opencc::SimpleConverter> m_converter;
};

Converter& converter(char const* config)
{
    static Converter s2tw("s2tw.json"), s2hk("s2hk.json"), hk2s("hk2s.json"), tw2sp("tw2sp.json");
    std::string_view const name = config;
    if (name == "s2tw")
        return s2tw;
    if (name == "s2hk")
        return s2hk;
    if (name == "hk2s")
        return hk2s;
    // Any other name ends here, so a new configuration needs its own branch above or it silently
    // converts with tw2sp.
    return tw2sp;
}

}

std::optional<ChineseVariant> detect_chinese_variant(std::string_view text, std::optional<std::string_view> language)
{
    std::string primary;
    if (language)
        primary = utils::ascii_lower(language->substr(0, language->find_first_of("-_")));
    if (primary == "ko" || primary == "ja")
        return std::nullopt;
    bool han = false;
    // The scan runs on after the first Han character, since kana further on, as in "漢字です", still
    // rules the text out.
    for (std::size_t at = 0; at < text.size();) {
        auto const decoded = audio_toolkit::text::decode_at(text, at);
        if (is_kana(decoded.code_point))
            return std::nullopt;
        han = han || is_han(decoded.code_point);
        at += std::max<std::size_t>(decoded.length, 1);
    }
    if (!han)
        return std::nullopt;
    return primary == "yue" ? ChineseVariant::Cantonese : ChineseVariant::Mandarin;
}

std::string convert_chinese_script(std::string_view text, ChineseVariant variant, TargetScript target)
{
    switch (target) {
    case TargetScript::AsTranscribed: return std::string(text);
    case TargetScript::TraditionalTw: return converter("s2tw").convert(text);
    case TargetScript::TraditionalHk: return converter("s2hk").convert(text);
    case TargetScript::Simplified:
        return converter(variant == ChineseVariant::Cantonese ? "hk2s" : "tw2sp").convert(text);
    }
    return std::string(text);
}

}
