#pragma once

// The names of the settings enumerations: the stored name of each value, and the names the
// readers accept (aliases in their place, in the order the unknown-variant text lists them).

#include "settings/app_settings.hpp"
#include "utils/json_read.hpp"

#include <span>
#include <string>
#include <type_traits>

namespace korvid::settings::names {

template<typename E>
using Names = std::span<json::VariantName<E> const>;

Names<ShortcutActivation> accepted(ShortcutActivation);
Names<SoundTheme> accepted(SoundTheme);
Names<OverlayPosition> accepted(OverlayPosition);
Names<LogLevel> accepted(LogLevel);
Names<ModelUnloadTimeout> accepted(ModelUnloadTimeout);
Names<RecordingRetentionPeriod> accepted(RecordingRetentionPeriod);
Names<PasteMethod> accepted(PasteMethod);
Names<ClipboardHandling> accepted(ClipboardHandling);
Names<AutoSubmitKey> accepted(AutoSubmitKey);
Names<PostProcessApiFormat> accepted(PostProcessApiFormat);
Names<Theme> accepted(Theme);
Names<KeyboardImplementation> accepted(KeyboardImplementation);
Names<TypingTool> accepted(TypingTool);
Names<ChineseScript> accepted(ChineseScript);
Names<TranscribeAcceleratorSetting> accepted(TranscribeAcceleratorSetting);
Names<VadBackend> accepted(VadBackend);
Names<LanguageDetectionMode> accepted(LanguageDetectionMode);
Names<OverlayStyle> accepted(OverlayStyle);
Names<SessionOverride> accepted(SessionOverride);

// The debug text's variant name: "hold_or_toggle" -> "HoldOrToggle"; "openai" -> "OpenAi".
std::string variant_name(std::string_view stored_name);

}

namespace korvid::settings {

// How an enumeration value shows in a debug text: its variant name ("HoldOrToggle").
template<typename E>
    requires std::is_enum_v<E>
std::string debug_name(E value)
{
    return names::variant_name(stored_name(value));
}

}
