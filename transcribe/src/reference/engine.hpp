/*
 * Plugs the reference engine into the common model and session interfaces. ReferenceModel
 * overrides the four calls that create sessions or describe the VAD, and ReferenceSession replaces
 * the base class's refusals with real streaming. A stream's whole state sits in one Stream value
 * inside the session, so a session carries at most one stream at a time and resetting it is a
 * single assignment.
 */
#pragma once

// The reference engine: GGUF files with the reference architectures ("tone" recogniser,
// "reference_vad", "reference_langid"). It recognises the tone alphabet of tone_codec.hpp.

#include "backend.hpp"
#include "recognition.hpp"
#include "test_hooks.hpp"
#include "tone_codec.hpp"

#include <deque>
#include <string>
#include <vector>

namespace transcribe::reference {

struct ReferenceModel final : transcribe_model {
    std::int64_t max_stream_ms { 0 };
    std::vector<Fault> faults;

    transcribe_status session_init(transcribe_session_params const&, transcribe_session** out) override;
    transcribe_status vad_info(transcribe_vad_info* info) const override;
    transcribe_status vad_session_init(transcribe_vad_session_params const&, transcribe_vad_session** out) override;
    transcribe_status langid_session_init(transcribe_langid_session_params const&, transcribe_langid_session** out) override;
};

// The defaults matter: stream_reset assigns a fresh value, so a field added here is cleared along
// with the rest only if its default means "not begun".
struct Stream {
    int state { TRANSCRIBE_STREAM_IDLE };
    int commit_policy { TRANSCRIBE_COMMIT_AUTO };
    std::uint32_t agreement { 0 };
    std::vector<float> audio;
    std::vector<DecodedSymbol> committed;
    std::int64_t committed_end { 0 };
    std::deque<std::vector<DecodedSymbol>> history; // recent uncommitted hypotheses
    std::vector<DecodedSymbol> tentative;
    int revision { 0 };
    std::string full, committed_text, tentative_text;
};

struct ReferenceSession final : transcribe_session {
    // The owner is dereferenced at once, so it must not be null, and it must outlive the session.
    explicit ReferenceSession(ReferenceModel* owner)
        : transcribe_session(owner)
        , reference(*owner)
    {
    }

    // The same object as the base's `model`, kept under its full type so that the stream limit and
    // the faults can be reached without a cast.
    ReferenceModel& reference;
    Stream stream;

    transcribe_status run(std::span<float const> samples, transcribe_run_params const& params) override;
    // True in the active state alone; stream_state tells the other states apart. A caller must see
    // false here before it calls run.
    bool stream_active() const override { return stream.state == TRANSCRIBE_STREAM_ACTIVE; }
    std::int32_t stream_state() const override { return stream.state; }
    transcribe_status stream_begin(transcribe_run_params const&, transcribe_stream_params const&) override;
    transcribe_status stream_feed(std::span<float const>, transcribe_stream_update*) override;
    transcribe_status stream_finalize(transcribe_stream_update*) override;
    transcribe_status stream_text(transcribe_stream_text*) const override;
    // Drops audio, history and texts and returns to idle with revision 0. The session's results
    // stay, but pointers into the stream's strings must not be used afterwards.
    void stream_reset() override { stream = {}; }
};

transcribe_vad_session* make_energy_vad(transcribe_model* model);
transcribe_langid_session* make_tag_langid(transcribe_model* model);
std::int32_t energy_vad_frame();

}
