/*
 * Connects, runs one request at a time and tears the connection down with the object. A caller
 * must have connect() succeed, start an operation on context(), then hand it to wait(), which
 * drives the loop that delivers the reply callbacks. No thread runs the loop in between, so
 * nothing arrives outside these two calls.
 */
#pragma once
// One short connection to the PulseAudio server on a private main loop, iterated by hand so that
// every wait has a deadline. Shared by the output mute and the output device listing.

#include "utils/result.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>

namespace korvid::audio_feedback {

// The bound of every wait on the server.
inline constexpr auto kServerCallBound = std::chrono::seconds(2);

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
        // The context uses the loop's API, so it is released before the loop is freed.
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
        // NOAUTOSPAWN makes a missing server an error instead of starting one.
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return Error::format("cannot connect to the sound server: {}", pa_strerror(pa_context_errno(m_context)));
        auto const waited = run_until([this] {
            auto const state = pa_context_get_state(m_context);
            // Failed and terminated states also end the wait, so a refused connection is reported
            // at once rather than after the full bound.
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
        // Drops the caller's reference on both outcomes, so the operation must not be used after
        // wait().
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
        // Each wait gets its own deadline: connecting and one request can together take about 4 s.
        auto const deadline = std::chrono::steady_clock::now() + kServerCallBound;
        while (!done()) {
            auto const left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return { false };
            // The poll timeout is in microseconds: with 2 s left it sleeps at most 50 ms before
            // checking again, with 20 ms left at most 20 ms. A loop error also returns false and
            // so reads as a timeout.
            if (pa_mainloop_prepare(m_loop, static_cast<int>(std::min<long long>(left.count(), 50000))) < 0
                || pa_mainloop_poll(m_loop) < 0 || pa_mainloop_dispatch(m_loop) < 0)
                return { false };
        }
        return { true };
    }

    pa_mainloop* m_loop { nullptr };
    pa_context* m_context { nullptr };
};

}
