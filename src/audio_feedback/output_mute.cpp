#include "audio_feedback/output_mute.hpp"

#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>

namespace korvid::audio_feedback {

namespace {

using SteadyClock = std::chrono::steady_clock;

// One short connection to the server on a private main loop, iterated by hand so that every
// wait has a deadline.
class ServerCall {
public:
    ServerCall() : m_loop(pa_mainloop_new())
    {
        if (!m_loop)
            return;
        m_context = pa_context_new(pa_mainloop_get_api(m_loop), "korvid");
    }
    ~ServerCall()
    {
        if (m_context) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        if (m_loop)
            pa_mainloop_free(m_loop);
    }
    ServerCall(ServerCall const&) = delete;
    ServerCall& operator=(ServerCall const&) = delete;

    Result<void> connect()
    {
        if (!m_context)
            return Error("cannot create a PulseAudio context");
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return Error::format("cannot connect to the sound server: {}", pa_strerror(pa_context_errno(m_context)));
        auto const waited = run_until([this] {
            auto const state = pa_context_get_state(m_context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        if (!waited.ok)
            return Error("the sound server did not answer in time");
        if (pa_context_get_state(m_context) != PA_CONTEXT_READY)
            return Error::format("cannot connect to the sound server: {}", pa_strerror(pa_context_errno(m_context)));
        return {};
    }

    // Runs the operation to its end within the bound.
    Result<void> wait(pa_operation* operation)
    {
        if (!operation)
            return Error::format("the sound server refused the request: {}", pa_strerror(pa_context_errno(m_context)));
        auto waited = run_until([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
        pa_operation_unref(operation);
        if (!waited.ok)
            return Error("the sound server did not answer in time");
        return {};
    }

    pa_context* context() { return m_context; }

private:
    struct Waited {
        bool ok;
    };
    template<typename Done>
    Waited run_until(Done&& done)
    {
        auto const deadline = SteadyClock::now() + kServerCallBound;
        while (!done()) {
            auto const left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
            if (left.count() <= 0)
                return { false };
            if (pa_mainloop_prepare(m_loop, static_cast<int>(std::min<long long>(left.count(), 50000))) < 0
                || pa_mainloop_poll(m_loop) < 0 || pa_mainloop_dispatch(m_loop) < 0)
                return { false };
        }
        return { true };
    }

    pa_mainloop* m_loop { nullptr };
    pa_context* m_context { nullptr };
};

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
    if (!outcome.muted)
        return Error("the sound server has no default output");
    return *outcome.muted;
}

}
