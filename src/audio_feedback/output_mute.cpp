/*
 * Sets and reads the mute of the default sink, each call over its own connection. The reply
 * callbacks run inside wait(), on the calling thread, so the local outcome is filled before it is
 * checked.
 */
#include "audio_feedback/output_mute.hpp"

#include "audio_feedback/sound_server.hpp"

#include <functional>
#include <memory>

namespace korvid::audio_feedback {

namespace {

constexpr char kDefaultSink[] = "@DEFAULT_SINK@";

}

Result<void> set_output_mute(bool mute)
{
    ServerCall call;
    TRY(call.connect());
    struct Outcome {
        bool success { false };
    } outcome;
    auto* operation = pa_context_set_sink_mute_by_name(
        call.context(), kDefaultSink, mute ? 1 : 0,
        [](pa_context*, int success, void* data) { static_cast<Outcome*>(data)->success = success != 0; }, &outcome);
    TRY(call.wait(operation));
    // A finished operation only means the server replied; the flag starts false, so a refusal or a
    // missing reply both end here.
    if (!outcome.success)
        return Error("the sound server did not change the output mute");
    return {};
}

Result<bool> output_muted()
{
    ServerCall call;
    TRY(call.connect());
    struct Outcome {
        std::optional<bool> muted;
    } outcome;
    auto* operation = pa_context_get_sink_info_by_name(
        call.context(), kDefaultSink,
        [](pa_context*, pa_sink_info const* info, int eol, void* data) {
            if (eol == 0 && info)
                static_cast<Outcome*>(data)->muted = info->mute != 0;
        },
        &outcome);
    TRY(call.wait(operation));
    // Still empty when no sink was reported, which keeps that case apart from an unmuted one.
    if (!outcome.muted)
        return Error("the sound server has no default output");
    return *outcome.muted;
}

}
