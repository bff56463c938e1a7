/*
 * Ties C++ types to the functions that describe them, at compile time and without running any of
 * them. When `describe<T>(map)` meets a type that is no scalar, optional, list or string-keyed
 * map, its last branch calls `Described<T>::registration(map)`, and the specialisations here
 * supply that pointer. The primary template is only declared, so a type that reaches that branch
 * without an entry stops the build. This header must therefore be included before `describe` is
 * instantiated for such a type, as the event table's source does.
 */
#pragma once

// Which registration step describes each named C++ type that crosses to the pages, so that an
// event's table entry and a record's derived rows are found from the C++ type itself. Every
// payload type of events/event_names.hpp has an entry; a payload type without one does not
// compile into the tables.

#include "actions/events.hpp"
#include "events/event_names.hpp"
#include "lib/interface/describe.hpp"
#include "lib/interface/types.hpp"
#include "notices/notice.hpp"
#include "settings/app_settings.hpp"

namespace korvid::interface {

// Stores the address of the step, so nothing enters a type map until `describe` calls through it
// with the caller's map. For example, `KORVID_DESCRIBED(settings::Theme, theme)` makes
// `Described<settings::Theme>::registration` equal to `&types::theme`. The type is a single macro
// argument, so a template type with a comma in its name needs an alias first.
#define KORVID_DESCRIBED(Type, step)                               \
    template<>                                                     \
    struct Described<Type> {                                       \
        static constexpr Registration registration = &types::step; \
    };

// The order of the entries has no effect, but a type may appear once: a second entry, even through
// an alias, redefines the specialisation. The compiler does not check that type and step belong
// together, since all steps convert to the same `Registration`; a wrong pairing builds and
// describes the wrong type. Wrappers need no entry of their own: a vector of
// `settings::ShortcutBinding` is unwrapped by `describe`, which then looks up the element type
// here.
KORVID_DESCRIBED(managers::history::HistoryUpdatePayload, history_update_payload)
KORVID_DESCRIBED(managers::transcription_jobs::TranscriptionJob, transcription_job)
KORVID_DESCRIBED(managers::transcription::StreamTextEvent, stream_text_event)
KORVID_DESCRIBED(actions::StreamPhaseEvent, stream_phase_event)
KORVID_DESCRIBED(transcription_coordinator::RecordingStateEvent, recording_state_event)
KORVID_DESCRIBED(actions::TranscriptionCompleteEvent, transcription_complete_event)
KORVID_DESCRIBED(notices::NoticesChanged, notices_changed)
KORVID_DESCRIBED(notices::Notice, notice)
KORVID_DESCRIBED(managers::model::download::DownloadProgress, download_progress)
KORVID_DESCRIBED(commands::models::DownloadFailed, download_failed)
KORVID_DESCRIBED(managers::model::ModelStateEvent, model_state_event)
KORVID_DESCRIBED(settings::SettingsChanged, settings_changed)
KORVID_DESCRIBED(settings::Theme, theme)
KORVID_DESCRIBED(local_llm::LocalLlmProgress, local_llm_progress)
KORVID_DESCRIBED(shortcut::KeyRecordingEvent, key_recording_event)
KORVID_DESCRIBED(overlay::OverlayMode, overlay_mode)
KORVID_DESCRIBED(overlay::OverlayAppearance, overlay_appearance)

// The types the records with field lists use.
KORVID_DESCRIBED(actions::StreamPhase, stream_phase)
KORVID_DESCRIBED(actions::StreamWorkKind, stream_work_kind)
KORVID_DESCRIBED(actions::TranscriptionOutcome, transcription_outcome)
KORVID_DESCRIBED(notices::NoticeCode, notice_code)
KORVID_DESCRIBED(notices::NoticeLevel, notice_level)
KORVID_DESCRIBED(notices::NoticeSource, notice_source)
KORVID_DESCRIBED(settings::ShortcutBinding, shortcut_binding)
KORVID_DESCRIBED(settings::PostProcessProvider, post_process_provider)
KORVID_DESCRIBED(settings::LLMPrompt, llm_prompt)
KORVID_DESCRIBED(settings::SecretMap, secret_map)
KORVID_DESCRIBED(settings::KorvidSettings, korvid_settings)
KORVID_DESCRIBED(settings::ShortcutActivation, shortcut_activation)
KORVID_DESCRIBED(settings::SoundTheme, sound_theme)
KORVID_DESCRIBED(settings::OverlayPosition, overlay_position)
KORVID_DESCRIBED(settings::LogLevel, log_level)
KORVID_DESCRIBED(settings::ModelUnloadTimeout, model_unload_timeout)
KORVID_DESCRIBED(settings::RecordingRetentionPeriod, recording_retention_period)
KORVID_DESCRIBED(settings::PasteMethod, paste_method)
KORVID_DESCRIBED(settings::ClipboardHandling, clipboard_handling)
KORVID_DESCRIBED(settings::AutoSubmitKey, auto_submit_key)
KORVID_DESCRIBED(settings::PostProcessApiFormat, post_process_api_format)
KORVID_DESCRIBED(settings::KeyboardImplementation, keyboard_implementation)
KORVID_DESCRIBED(settings::TypingTool, typing_tool)
KORVID_DESCRIBED(settings::ChineseScript, chinese_script)
KORVID_DESCRIBED(settings::TranscribeAcceleratorSetting, transcribe_accelerator_setting)
KORVID_DESCRIBED(settings::VadBackend, vad_backend)
KORVID_DESCRIBED(settings::LanguageDetectionMode, language_detection_mode)
KORVID_DESCRIBED(settings::OverlayStyle, overlay_style)
KORVID_DESCRIBED(settings::SessionOverride, session_override)

#undef KORVID_DESCRIBED

}
