// Changes of device, channel, headset mode, detector and stream mode on an open stream.

#include "managers/audio/audio_recording_manager.hpp"

#include "utils/logging.hpp"

namespace korvid::managers::audio {

namespace {

char const* backend_title(settings::VadBackend backend)
{
    return backend == settings::VadBackend::Silero ? "Silero" : "Earshot";
}

}

// Moves the stream to match the new mode and only then stores the mode. If the microphone cannot
// be opened for AlwaysOn, TRY leaves early and the mode stays OnDemand. Asking for the mode that
// is already set touches no stream.
Result<void> AudioRecordingManager::update_microphone_mode_task(MicrophoneMode new_mode)
{
    auto const current = mode();
    if (current == MicrophoneMode::OnDemand && new_mode == MicrophoneMode::AlwaysOn) {
        ++m_idle_generation;
        TRY(start_microphone_stream());
    } else if (current == MicrophoneMode::AlwaysOn && new_mode == MicrophoneMode::OnDemand) {
        std::unique_lock lock(m_state_mutex);
        bool const idle = m_state == State::Idle;
        lock.unlock();
        // A running recording keeps the stream; its end decides about it.
        if (idle) {
            ++m_idle_generation;
            stop_microphone_stream();
        }
    }
    set_mode(new_mode);
    return {};
}

Result<void> AudioRecordingManager::set_selected_microphone_task()
{
    // Dropped before the early returns, so the cache is also renewed when no stream is open or the
    // reopening has to wait.
    invalidate_device_cache();
    if (!stream_is_open())
        return {};
    {
        std::lock_guard lock(m_state_mutex);
        if (m_state != State::Idle) {
            // Closing now would throw away what the recording holds; the stream is reopened
            // on the new device as soon as the recording has ended.
            m_reopen_pending = true;
            return {};
        }
        ++m_idle_generation;
        stop_microphone_stream();
        return start_microphone_stream();
    }
}

// The stream is stopped before the selection changes and started again after it, all under the
// state lock so that the idle check stays valid. With no stream open the channel is only stored,
// and whether it works shows at the next start.
Result<void> AudioRecordingManager::set_selected_channel_task(std::optional<std::uint16_t> channel)
{
    std::lock_guard lock(m_state_mutex);
    if (m_state != State::Idle)
        return Error("Cannot change the input channel while recording");
    bool const was_open = stream_is_open();
    if (was_open) {
        ++m_idle_generation;
        stop_microphone_stream();
    }
    auto const old = selected_channel();
    set_selected_channel(channel);
    if (!was_open)
        return {};
    if (auto opened = start_microphone_stream(); !opened) {
        // The old channel is put back, so a selection that failed to open does not remain; the
        // caller gets the error of the failed start.
        set_selected_channel(old);
        return opened.error();
    }
    return {};
}

Result<void> AudioRecordingManager::set_airpods_mode_task(bool on)
{
    std::lock_guard lock(m_state_mutex);
    if (m_state != State::Idle)
        return Error("Cannot change AirPods mode while recording");
    if (!stream_is_open()) {
        m_airpods_mode = on;
        return {};
    }
    ++m_idle_generation;
    stop_microphone_stream();
    // exchange stores the new value and returns the old one in one step, kept for the way back if
    // the start fails.
    bool const old = m_airpods_mode.exchange(on);
    if (auto opened = start_microphone_stream(); !opened) {
        m_airpods_mode = old;
        return opened.error();
    }
    return {};
}

// Swaps the shared detector and undoes the swap if the microphone does not open with the new one.
// The requested backend goes only into a local copy of the settings, which the factory reads;
// nothing is written back here.
Result<void> AudioRecordingManager::restore_stream_after_vad_change(settings::VadBackend backend)
{
    std::lock_guard lock(m_state_mutex);
    if (m_state != State::Idle)
        return Error("Cannot change the VAD backend while recording");
    auto settings = settings::get_settings(m_settings);
    settings.vad_backend = backend;
    // Built while the old stream still runs: if the factory fails, TRY returns with stream and
    // detector untouched.
    auto built = TRY(m_options.vad_factory(settings));
    bool const was_open = stream_is_open();
    ++m_idle_generation;
    if (was_open)
        stop_microphone_stream();
    // Holds the old detector for the way back. Being declared outside the inner block, it is
    // destroyed only after m_vad_mutex has been released.
    VadSlot previous;
    {
        std::lock_guard vad_lock(m_vad_mutex);
        previous = std::move(m_vad);
        m_vad = std::move(built);
    }
    // Without an open stream this is a plain success, so the restoring code below runs only when a
    // stream had been open and may restart it without asking again.
    auto opened = was_open ? start_microphone_stream() : Result<void> {};
    if (opened) {
        log::info(kLogTarget, "VAD backend changed to {}", backend_title(backend));
        return {};
    }
    {
        std::lock_guard vad_lock(m_vad_mutex);
        m_vad = std::move(previous);
    }
    // A second failure is only logged; the caller gets the first one, which is the reason the
    // change did not happen.
    if (auto restored = start_microphone_stream(); !restored)
        log::error(kLogTarget, "Failed to restore microphone stream after VAD backend change failed: {}", restored.error().message());
    return Error::format("Failed to reopen microphone with {} VAD: {}", backend_title(backend), opened.error().message());
}

void AudioRecordingManager::set_mic_sensitivity_note(settings::VadBackend backend)
{
    if (auto changed = restore_stream_after_vad_change(backend); !changed)
        log::warn("korvid_app_lib::korvid", "Korvid: Empfindlichkeit erst bei der nächsten Aufnahme aktiv ({})", changed.error().message());
}

}
