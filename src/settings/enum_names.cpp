/*
 * Maps settings enumerators to their stored names and back through constant tables. stored_name
 * turns a value into the single name used for storage, either by finding its entry in the name
 * table or, where several names share a value, by indexing a separate array of names. accepted
 * hands the full name table, aliases included, to code that reads names. variant_name reshapes a
 * stored name into the form shown in debug text. The tables live for the whole program, so the
 * views and spans returned from them stay valid.
 */
#include "settings/enum_names.hpp"

#include <cctype>

namespace korvid::settings {

namespace {

// Shortens the table declarations below; the two-letter enum aliases serve the same purpose.
template<typename E>
using V = json::VariantName<E>;

using SA = ShortcutActivation;
constexpr V<SA> kShortcutActivation[] = { { "toggle", SA::Toggle }, { "push_to_talk", SA::PushToTalk },
    { "hold_or_toggle", SA::HoldOrToggle } };

using ST = SoundTheme;
// Several names lead to one value: "korvid" and "perle" both read as Perle, "glas" and "kristall"
// as Kristall, "holz" and "sanft" as Holz, "hauch" and "tropfen" as Hauch. The table therefore
// can't say by itself which name to store, which is why kSoundThemeStored exists.
constexpr V<ST> kSoundTheme[] = { { "marimba", ST::Marimba }, { "pop", ST::Pop }, { "korvid", ST::Perle },
    { "perle", ST::Perle }, { "samt", ST::Samt }, { "glas", ST::Kristall }, { "kristall", ST::Kristall },
    { "holz", ST::Holz }, { "sanft", ST::Holz }, { "hauch", ST::Hauch }, { "tropfen", ST::Hauch },
    { "tipp", ST::Tipp }, { "custom", ST::Custom } };
// One name per enumerator, read by position through indexed, so the order must match the
// enumerators' numeric values. A theme added to the enum needs its name at the matching place here
// as well as an entry in kSoundTheme.
constexpr std::string_view kSoundThemeStored[] = { "marimba", "pop", "perle", "samt", "kristall", "holz", "hauch",
    "tipp", "custom" };

using OP = OverlayPosition;
// "none" is accepted but reads as Bottom, so a setting given as "none" has the stored name
// "bottom" afterwards.
constexpr V<OP> kOverlayPosition[] = { { "top", OP::Top }, { "bottom", OP::Bottom }, { "none", OP::Bottom } };
// Indexed by the enumerator's numeric value; "none" is left out because no enumerator of its own
// stands behind it.
constexpr std::string_view kOverlayPositionStored[] = { "top", "bottom" };

using LL = LogLevel;
constexpr V<LL> kLogLevel[] = { { "trace", LL::Trace }, { "debug", LL::Debug }, { "info", LL::Info },
    { "warn", LL::Warn }, { "error", LL::Error } };

using MU = ModelUnloadTimeout;
// "sec15" comes last instead of in order of length. That doesn't affect stored_name, which finds
// the entry by value and not by position.
constexpr V<MU> kModelUnloadTimeout[] = { { "never", MU::Never }, { "immediately", MU::Immediately },
    { "min2", MU::Min2 }, { "min5", MU::Min5 }, { "min10", MU::Min10 }, { "min15", MU::Min15 },
    { "hour1", MU::Hour1 }, { "sec15", MU::Sec15 } };

using RR = RecordingRetentionPeriod;
constexpr V<RR> kRetention[] = { { "never", RR::Never }, { "preserve_limit", RR::PreserveLimit },
    { "days3", RR::Days3 }, { "weeks2", RR::Weeks2 }, { "months3", RR::Months3 } };

using PM = PasteMethod;
constexpr V<PM> kPasteMethod[] = { { "ctrl_v", PM::CtrlV }, { "direct", PM::Direct }, { "none", PM::None },
    { "shift_insert", PM::ShiftInsert }, { "ctrl_shift_v", PM::CtrlShiftV },
    { "external_script", PM::ExternalScript } };

using CH = ClipboardHandling;
constexpr V<CH> kClipboard[] = { { "dont_modify", CH::DontModify }, { "copy_to_clipboard", CH::CopyToClipboard } };

using AK = AutoSubmitKey;
constexpr V<AK> kAutoSubmitKey[] = { { "enter", AK::Enter }, { "ctrl_enter", AK::CtrlEnter },
    { "cmd_enter", AK::CmdEnter } };

using AF = PostProcessApiFormat;
// "openai" has no underscore to mark its second capital, so variant_name treats it as a special
// case.
constexpr V<AF> kApiFormat[] = { { "openai", AF::OpenAi }, { "anthropic", AF::Anthropic } };

using TH = Theme;
constexpr V<TH> kTheme[] = { { "system", TH::System }, { "light", TH::Light }, { "dark", TH::Dark } };

using KI = KeyboardImplementation;
constexpr V<KI> kKeyboard[] = { { "shell", KI::Shell }, { "vesko_keys", KI::VeskoKeys }, { "none", KI::None } };

using TT = TypingTool;
constexpr V<TT> kTypingTool[] = { { "auto", TT::Auto }, { "wtype", TT::Wtype }, { "kwtype", TT::Kwtype },
    { "dotool", TT::Dotool }, { "ydotool", TT::Ydotool }, { "xdotool", TT::Xdotool } };

using CS = ChineseScript;
// "traditional" is an alias of "traditional_tw": both read as TraditionalTw, whose stored name is
// "traditional_tw".
constexpr V<CS> kChineseScript[] = { { "as_transcribed", CS::AsTranscribed }, { "simplified", CS::Simplified },
    { "traditional", CS::TraditionalTw }, { "traditional_tw", CS::TraditionalTw },
    { "traditional_hk", CS::TraditionalHk } };
// Indexed by numeric value like the other stored arrays, so it has four names for the five
// accepted ones.
constexpr std::string_view kChineseScriptStored[] = { "as_transcribed", "simplified", "traditional_tw",
    "traditional_hk" };

using TA = TranscribeAcceleratorSetting;
constexpr V<TA> kAccelerator[] = { { "auto", TA::Auto }, { "cpu", TA::Cpu }, { "gpu", TA::Gpu } };

using VB = VadBackend;
constexpr V<VB> kVadBackend[] = { { "silero", VB::Silero }, { "earshot", VB::Earshot } };

using LD = LanguageDetectionMode;
constexpr V<LD> kLanguageDetection[] = { { "when_needed", LD::WhenNeeded }, { "always", LD::Always } };

using OS = OverlayStyle;
// Here "none" is a value of its own, unlike in kOverlayPosition, where it falls back to Bottom.
constexpr V<OS> kOverlayStyle[] = { { "none", OS::None }, { "minimal", OS::Minimal }, { "live", OS::Live } };

using SO = SessionOverride;
constexpr V<SO> kSessionOverride[] = { { "auto", SO::Auto }, { "x11", SO::X11 }, { "wayland", SO::Wayland } };

// For tables without aliases the value's entry is its stored name.
template<typename E, std::size_t N>
std::string_view plain(E value, V<E> const (&table)[N])
{
    return json::variant_stored_name(value, std::span<V<E> const>(table));
}

// For enumerations with aliases. The enumerator's number is the array position, which requires
// values that count up from 0 in the array's order; a reordered enum would silently yield wrong
// names.
template<std::size_t N, typename E>
std::string_view indexed(E value, std::string_view const (&table)[N])
{
    auto const index = static_cast<std::size_t>(value);
    // A value beyond the array gives an empty view instead of reading past its end, and
    // variant_name then turns that into an empty string.
    return index < N ? table[index] : std::string_view();
}

}

std::string_view stored_name(ShortcutActivation value) { return plain(value, kShortcutActivation); }
// Uses the stored array because kSoundTheme has aliases. An enumeration now served by plain needs
// the same change once its table gains a second name for a value.
std::string_view stored_name(SoundTheme value) { return indexed(value, kSoundThemeStored); }
std::string_view stored_name(OverlayPosition value) { return indexed(value, kOverlayPositionStored); }
std::string_view stored_name(LogLevel value) { return plain(value, kLogLevel); }
std::string_view stored_name(ModelUnloadTimeout value) { return plain(value, kModelUnloadTimeout); }
std::string_view stored_name(RecordingRetentionPeriod value) { return plain(value, kRetention); }
std::string_view stored_name(PasteMethod value) { return plain(value, kPasteMethod); }
std::string_view stored_name(ClipboardHandling value) { return plain(value, kClipboard); }
std::string_view stored_name(AutoSubmitKey value) { return plain(value, kAutoSubmitKey); }
std::string_view stored_name(PostProcessApiFormat value) { return plain(value, kApiFormat); }
std::string_view stored_name(Theme value) { return plain(value, kTheme); }
std::string_view stored_name(KeyboardImplementation value) { return plain(value, kKeyboard); }
std::string_view stored_name(TypingTool value) { return plain(value, kTypingTool); }
std::string_view stored_name(ChineseScript value) { return indexed(value, kChineseScriptStored); }
std::string_view stored_name(TranscribeAcceleratorSetting value) { return plain(value, kAccelerator); }
std::string_view stored_name(VadBackend value) { return plain(value, kVadBackend); }
std::string_view stored_name(LanguageDetectionMode value) { return plain(value, kLanguageDetection); }
std::string_view stored_name(OverlayStyle value) { return plain(value, kOverlayStyle); }
std::string_view stored_name(SessionOverride value) { return plain(value, kSessionOverride); }

namespace names {

// The unnamed parameter only selects the overload, so generic code can pass any value of the enum
// type to get its table. The returned span refers to the static array and copies nothing.
Names<ShortcutActivation> accepted(ShortcutActivation) { return kShortcutActivation; }
Names<SoundTheme> accepted(SoundTheme) { return kSoundTheme; }
Names<OverlayPosition> accepted(OverlayPosition) { return kOverlayPosition; }
Names<LogLevel> accepted(LogLevel) { return kLogLevel; }
Names<ModelUnloadTimeout> accepted(ModelUnloadTimeout) { return kModelUnloadTimeout; }
Names<RecordingRetentionPeriod> accepted(RecordingRetentionPeriod) { return kRetention; }
Names<PasteMethod> accepted(PasteMethod) { return kPasteMethod; }
Names<ClipboardHandling> accepted(ClipboardHandling) { return kClipboard; }
Names<AutoSubmitKey> accepted(AutoSubmitKey) { return kAutoSubmitKey; }
Names<PostProcessApiFormat> accepted(PostProcessApiFormat) { return kApiFormat; }
Names<Theme> accepted(Theme) { return kTheme; }
Names<KeyboardImplementation> accepted(KeyboardImplementation) { return kKeyboard; }
Names<TypingTool> accepted(TypingTool) { return kTypingTool; }
Names<ChineseScript> accepted(ChineseScript) { return kChineseScript; }
Names<TranscribeAcceleratorSetting> accepted(TranscribeAcceleratorSetting) { return kAccelerator; }
Names<VadBackend> accepted(VadBackend) { return kVadBackend; }
Names<LanguageDetectionMode> accepted(LanguageDetectionMode) { return kLanguageDetection; }
Names<OverlayStyle> accepted(OverlayStyle) { return kOverlayStyle; }
Names<SessionOverride> accepted(SessionOverride) { return kSessionOverride; }

// Drops each underscore and capitalises the character after it, as well as the first one.
// "ctrl_shift_v" becomes "CtrlShiftV" and "x11" becomes "X11"; an empty name stays empty.
std::string variant_name(std::string_view stored)
{
    // The general rule would give "Openai", since it capitalises only at the start and after
    // underscores.
    if (stored == "openai")
        return "OpenAi";
    std::string name;
    bool upper = true;
    for (char c : stored) {
        if (c == '_') {
            upper = true;
            continue;
        }
        // std::toupper is undefined for negative values other than EOF, so the character goes
        // through unsigned char first. Digits pass through unchanged.
        name.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
        upper = false;
    }
    return name;
}

}

}
