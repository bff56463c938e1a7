#pragma once

// Which registration step describes each named C++ type that crosses to the pages, so that an
// event's table entry and a record's derived rows are found from the C++ type itself. Every
// payload type of events/event_names.hpp has an entry; a payload type without one does not
// compile into the tables.

#include "events/event_names.hpp"
#include "lib/interface/describe.hpp"
#include "lib/interface/types.hpp"

namespace korvid::interface {

#define KORVID_DESCRIBED(Type, step)                               \
    template<>                                                     \
    struct Described<Type> {                                       \
        static constexpr Registration registration = &types::step; \
    };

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

#undef KORVID_DESCRIBED

}
