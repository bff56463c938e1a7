// The payload types of the seven typed events and the types only they bring.

#include "actions/events.hpp"
#include "lib/interface/described.hpp"

namespace korvid::interface::types {

using namespace notation;

namespace payloads {

// Name and module together form the identity that `define` looks up, so editing either one makes a
// different type, while editing the doc text does not.
constexpr TypeDeclaration kHistoryUpdatePayload { "HistoryUpdatePayload", "src/managers/history", "" };
constexpr TypeDeclaration kTranscriptionJob {
    "TranscriptionJob", "src/managers/transcription_jobs", " A background transcription of one History entry."
};
// The adjacent literals join into one doc text of three lines; each "\n" starts a new line, and
// the space after it belongs to the text.
constexpr TypeDeclaration kStreamTextEvent {
    "StreamTextEvent", "src/managers/transcription",
    " Live transcription snapshot emitted to the overlay during a streaming run.\n"
    " `committed` is the append-only, flicker-free prefix; `tentative` is the\n"
    " volatile suffix the model may still rewrite."
};
constexpr TypeDeclaration kStreamPhaseEvent {
    "StreamPhaseEvent", "src/managers/transcription", " Emitted to switch the streaming overlay to a working spinner."
};
constexpr TypeDeclaration kRecordingStateEvent { "RecordingStateEvent", "src/transcription_coordinator", "" };
constexpr TypeDeclaration kTranscriptionCompleteEvent {
    "TranscriptionCompleteEvent", "src/actions",
    " Emitted when a dictation finishes (not on cancel); onboarding uses it to measure speed."
};
constexpr TypeDeclaration kNoticesChanged { "NoticesChanged", "src/notices", "" };


}

// The tag sits beside the variant's own fields, as in {"action": "deleted", "id": 7}. Added and
// updated carry the whole entry, while deleted and toggled carry just its id, so a listener has to
// look at `action` before reading the rest.
TypeRef history_update_payload(TypeMap& map)
{
    return map.define(payloads::kHistoryUpdatePayload, [](TypeMap& map) {
        // `history_entry` is called twice but describes its type at most once per map; the second
        // call finds the identity and returns an equal reference.
        return tagged_by("action", {
            variant("added", { field("entry", history_entry(map)) }),
            variant("updated", { field("entry", history_entry(map)) }),
            variant("deleted", { field("id", i64()) }),
            variant("toggled", { field("id", i64()) }),
        });
    });
}

// The status is an object nested under its own key, not merged into the job: {"entry_id": 12,
// "status": {"state": "running", "percent": 40}}.
TypeRef transcription_job(TypeMap& map)
{
    return map.define(payloads::kTranscriptionJob, [](TypeMap& map) {
        return record({
            field("entry_id", i64()),
            field("status", transcription_job_status(map)),
        });
    });
}

// A state without fields is still an object, {"state": "queued"}, because the enumeration is
// internally tagged; a bare "queued" would belong to `plain_strings`. The declaration may be a
// temporary, since `define` copies its texts into the stored description.
TypeRef transcription_job_status(TypeMap& map)
{
    return map.define({ "TranscriptionJobStatus", "src/managers/transcription_jobs", "" }, [](TypeMap&) {
        return tagged_by("state", {
            variant("queued", {}, " Waiting behind another job."),
            variant("running", { field("percent", u8()) }, " `percent` of the audio is transcribed."),
            variant("finished", {}, " The entry has its new text, or the job was cancelled."),
            variant("failed", { field("error", string()) }),
        });
    });
}

TypeRef stream_text_event(TypeMap& map)
{
    return map.define(payloads::kStreamTextEvent, [](TypeMap&) {
        // Both parts are plain strings with keys that are always present, so a missing part is
        // described as an empty string, not as null.
        return record({
            field("committed", string()),
            field("tentative", string()),
        });
    });
}

// The fields come from KORVID_STREAM_PHASE_EVENT_FIELDS; the trailing pair supplies the doc text
// for the one key it names, so that key must match the list.
TypeRef stream_phase_event(TypeMap& map)
{
    return map.define(payloads::kStreamPhaseEvent, [](TypeMap& map) {
        return KORVID_DESCRIBE_RECORD(actions::StreamPhaseEvent, KORVID_STREAM_PHASE_EVENT_FIELDS, map,
            { "kind", " Present only when `phase` is `Working`." });
    });
}

TypeRef stream_phase(TypeMap& map)
{
    return map.define({ "StreamPhase", "src/managers/transcription",
                          " Phase of the streaming overlay card, emitted to drive its UI state." },
        [](TypeMap&) {
            // The stored value is the lower-case "working", although the doc text of `kind` in the
            // event above writes `Working`. These strings are what crosses in JSON, so renaming
            // one changes the interface.
            return plain_strings({
                value("listening",
                    " Receiving audio / live text (or waiting for the stream to begin).\n"
                    " The core never emits this phase: the front end starts in it, and the core\n"
                    " only emits the transitions away from it."),
                value("working", " Finalizing or post-processing — show a spinner."),
            });
        });
}

TypeRef stream_work_kind(TypeMap& map)
{
    return map.define({ "StreamWorkKind", "src/managers/transcription",
                          " Semantic kind of \"working\" phase, used to localize the spinner label." },
        [](TypeMap&) {
            // These values say which work is running and are not label texts themselves.
            return plain_strings({ value("transcribing"), value("polishing") });
        });
}

// The phase is wrapped in a record, so the payload is {"phase": "started"} and not the bare
// string. Further keys can then be added without changing the payload's basic shape.
TypeRef recording_state_event(TypeMap& map)
{
    return map.define(payloads::kRecordingStateEvent, [](TypeMap& map) {
        return record({ field("phase", recording_phase(map)) });
    });
}

TypeRef recording_phase(TypeMap& map)
{
    return map.define({ "RecordingPhase", "src/transcription_coordinator",
                          " Recording phase events for windows that follow along (onboarding's Try it)." },
        [](TypeMap&) {
            // A session need not show each value: `locked` comes up only when recording stays on
            // after the key is released, and `cancelled` is a separate value from `stopped`, so a
            // listener that waits for the end has to handle both.
            return plain_strings({
                value("started", " Recording began."),
                value("locked",
                    " The key came up before the hold threshold (or the binding toggles):\n"
                    " recording stays on until the next press."),
                value("stopped", " Recording ended; transcription follows."),
                value("cancelled", " The session was cancelled."),
            });
        });
}

// No doc texts are passed along here, unlike in `stream_phase_event`; the keys and types are those
// of KORVID_TRANSCRIPTION_COMPLETE_EVENT_FIELDS.
TypeRef transcription_complete_event(TypeMap& map)
{
    return map.define(payloads::kTranscriptionCompleteEvent, [](TypeMap& map) {
        return KORVID_DESCRIBE_RECORD(actions::TranscriptionCompleteEvent, KORVID_TRANSCRIPTION_COMPLETE_EVENT_FIELDS, map);
    });
}

TypeRef transcription_outcome(TypeMap& map)
{
    return map.define({ "TranscriptionOutcome", "src/actions", " How a dictation ended." }, [](TypeMap&) {
        // `empty` and `silent` both mean that no text came out, but only `silent` points to the
        // microphone, so they are kept as two values.
        return plain_strings({
            value("typed", " The text was typed."),
            value("empty", " Nothing was heard, so nothing was typed."),
            value("silent", " The microphone sent only digital silence (e.g. muted)."),
            value("failed", " Transcribing or pasting failed."),
        });
    });
}

// Both fields refer to the same `notice` type, which is described once. `raised` is nullable
// rather than optional: after a notice is cleared the key is still there with null, which is the
// `None` of its doc text, and `notices` holds the full list either way, so a listener can replace
// its list without merging.
TypeRef notices_changed(TypeMap& map)
{
    return map.define(payloads::kNoticesChanged, [](TypeMap& map) {
        return record({
            field("notices", list_of(notice(map)), " Every active notice, newest first."),
            field("raised", nullable(notice(map)), " `None` when a notice was cleared."),
        });
    });
}

}
