/*
 * Runs microphone capture as two nested lifetimes: a stream that may stay open between recordings,
 * and a recording inside it. A start takes the voice detector out of its slot, wraps it in a sink
 * and hands that to the recorder; the stop gets the sink back, takes the samples and returns the
 * detector for the next start. Generation counters make late work, such as an idle close, a mute
 * or a cancelled stop, notice that it is out of date. Locks are nested in the order given at the
 * class's members, so a new path has to keep to it.
 */
#include "managers/audio/audio_recording_manager.hpp"

#include "settings/settings_changed.hpp"
#include "audio_feedback/output_mute.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"

#include <thread>

namespace korvid::managers::audio {

namespace rec = vesko::recorder;
using Clock = std::chrono::steady_clock;

namespace {

// At 16000 samples per second, 450 ms is 7200 samples and 1650 ms is 26400. They become frame
// counts only once the detector's frame size is known.
constexpr std::size_t kShortHangoverSamples = 450 * kRecordingRate / 1000;
constexpr std::size_t kLongHangoverSamples = 1650 * kRecordingRate / 1000;
constexpr auto kExtraBufferSlice = std::chrono::milliseconds(25);

template<typename D>
std::string short_duration(D d)
{
    return fmt::format("{:.1f}ms", std::chrono::duration<double, std::milli>(d).count());
}

}

// The frame size is read before the result is built, because the detector is moved into the
// result's first member and could not be asked afterwards.
Result<RecordingVad> make_recording_vad(settings::AppSettings const& settings, std::optional<std::filesystem::path> resource_dir)
{
    audio_toolkit::vad::VadEnvironment environment;
    environment.resource_dir = std::move(resource_dir);
    auto detector = TRY(audio_toolkit::vad::create_smoothed_vad(settings.vad_backend == settings::VadBackend::Earshot, environment));
    auto const frame = detector->frame_size();
    return RecordingVad { std::move(detector), audio_toolkit::vad::frames_for(kShortHangoverSamples, frame),
        audio_toolkit::vad::frames_for(kLongHangoverSamples, frame) };
}

// Carries the arguments of `create` to the constructor. Its definition is visible in this source
// file alone, so other code cannot construct a manager directly and end up with one that no shared
// pointer owns, on which `weak_from_this` would yield nothing.
struct AudioRecordingManager::Private {
    settings::SettingsStore& settings;
    std::shared_ptr<events::EventEmitter> events;
    LevelCallback level_callback;
    SampleCallback sample_callback;
    AudioManagerOptions options;
};

AudioRecordingManager::AudioRecordingManager(Private p)
    : m_settings(p.settings)
    , m_events(p.events ? std::move(p.events) : std::make_shared<events::NullEventEmitter>())
    , m_level_callback(std::move(p.level_callback))
    , m_sample_callback(std::move(p.sample_callback))
    , m_options(std::move(p.options))
{
    // Options left empty get the real back end, detector factory and system mute here, so later
    // code calls them without checking. `in_output_mute_step` gets no default and is tested before
    // its call.
    if (!m_options.backend)
        m_options.backend = rec::default_backend();
    if (!m_options.vad_factory) {
        m_options.vad_factory = [dir = m_options.resource_dir](settings::AppSettings const& s) { return make_recording_vad(s, dir); };
    }
    if (!m_options.set_output_mute)
        m_options.set_output_mute = [](bool mute) { (void)audio_feedback::set_output_mute(mute); };
    if (!m_options.output_muted)
        m_options.output_muted = [] { return audio_feedback::output_muted(); };
    // Mode, channel and headset flag are copied once. Later changes arrive through the setters,
    // while the selected microphone is read from the settings at each open.
    auto const settings = settings::get_settings(m_settings);
    m_mode = settings.always_on_microphone ? MicrophoneMode::AlwaysOn : MicrophoneMode::OnDemand;
    m_selected_channel = settings.selected_channel;
    m_airpods_mode = settings.airpods_mode;
}

Result<std::shared_ptr<AudioRecordingManager>> AudioRecordingManager::create(settings::SettingsStore& store,
    std::shared_ptr<events::EventEmitter> events, LevelCallback level, SampleCallback samples, AudioManagerOptions options)
{
    auto manager = std::make_shared<AudioRecordingManager>(
        Private { store, std::move(events), std::move(level), std::move(samples), std::move(options) });
    if (manager->mode() == MicrophoneMode::AlwaysOn)
        TRY(manager->start_microphone_stream());
    return manager;
}

AudioRecordingManager::~AudioRecordingManager()
{
    {
        // The task begun by `open_stream_ahead` uses `this`, so it has to end before any member
        // goes. Waiting first also means that a stream it has just opened is closed by the stop
        // below.
        std::lock_guard lock(m_ahead_mutex);
        if (m_ahead.valid())
            m_ahead.wait();
    }
    stop_microphone_stream();
}

void AudioRecordingManager::open_stream_ahead()
{
    if (stream_is_open())
        return;
    ++m_idle_generation; // an idle close planned earlier must not close it again
    std::lock_guard lock(m_ahead_mutex);
    // A valid future is an outcome no start has taken yet, even if that open has long finished; a
    // second one is not begun beside it.
    if (m_ahead.valid())
        return;
    try {
        m_ahead = std::async(std::launch::async, [this] { return start_microphone_stream(); });
    } catch (std::system_error const& error) {
        // No thread could be started. `m_ahead` stays empty, so the next `try_start_recording`
        // opens the stream itself and nothing is lost but the head start.
        log::debug(kLogTarget, "Could not open the microphone ahead of the recording: {}", error.what());
    }
}

MicrophoneMode AudioRecordingManager::mode() const
{
    std::lock_guard lock(m_mode_mutex);
    return m_mode;
}
void AudioRecordingManager::set_mode(MicrophoneMode mode)
{
    std::lock_guard lock(m_mode_mutex);
    m_mode = mode;
}
std::optional<std::uint16_t> AudioRecordingManager::selected_channel() const
{
    std::lock_guard lock(m_channel_mutex);
    return m_selected_channel;
}
void AudioRecordingManager::set_selected_channel(std::optional<std::uint16_t> channel)
{
    std::lock_guard lock(m_channel_mutex);
    m_selected_channel = channel;
}
bool AudioRecordingManager::stream_is_open() const
{
    std::lock_guard lock(m_stream_mutex);
    return m_stream_open;
}
// Drops a detector only while it rests in the slot. One lent to a recording keeps its `VadLent`
// mark, and `return_vad` puts it back when that recording ends.
void AudioRecordingManager::clear_vad()
{
    std::lock_guard lock(m_vad_mutex);
    if (std::holds_alternative<RecordingVad>(m_vad))
        m_vad = std::monostate {};
}

namespace {

char const* mute_state_text(std::optional<bool> state) { return state ? (*state ? "Some(true)" : "Some(false)") : "None"; }

}

bool AudioRecordingManager::mute_output_for_recording(std::uint64_t generation)
{
    std::lock_guard stream_lock(m_stream_mutex);
    std::lock_guard mute_lock(m_output_mute_mutex);
    // A stop moves the generation before it restores; seen here under the lock, it means the
    // restore has already run or waits for this step to end.
    if (recording_generation() != generation || !m_stream_open || m_output_muted)
        return false;
    if (m_options.in_output_mute_step)
        m_options.in_output_mute_step();
    auto const was = m_options.output_muted();
    // A mute state that cannot be read is kept as no value. The restore treats that like "was not
    // muted" and unmutes, so a failed read cannot leave the output silent after the recording.
    std::optional<bool> const prev = was ? std::optional<bool>(*was) : std::nullopt;
    m_options.set_output_mute(true);
    m_output_muted = true;
    m_output_was_muted = prev;
    log::debug(kLogTarget, "Mute applied (prev_muted={})", mute_state_text(prev));
    return true;
}

// Does nothing unless our own mute is in force, so the open and close paths can call it freely and
// a second call does not touch a mute the user has set since.
void AudioRecordingManager::restore_output_mute()
{
    std::lock_guard lock(m_output_mute_mutex);
    if (!m_output_muted)
        return;
    // An output the user had muted before the recording stays muted.
    if (m_output_was_muted != true)
        m_options.set_output_mute(false);
    m_output_muted = false;
    log::debug(kLogTarget, "Mute removed (restored prev_muted={})", mute_state_text(m_output_was_muted));
}

void AudioRecordingManager::invalidate_device_cache()
{
    std::lock_guard lock(m_device_cache_mutex);
    m_device_cache.reset();
}

// Turns the configured microphone name into a device id. An empty result means the system default.
// `missing_name` is set only when the devices could be listed and the name was not among them; a
// failed listing leaves it empty, so the user's choice is not cleared over a passing error.
AudioRecordingManager::ResolvedDevice AudioRecordingManager::resolve_device(settings::AppSettings const& settings)
{
    if (settings.clamshell_microphone) {
        // No lid-closed check on this platform: the lid always counts as open.
        log::debug(kLogTarget, "device resolve: clamshell_check={} (clamshell={})", short_duration(Clock::duration {}), false);
    }
    if (!settings.selected_microphone) {
        log::debug(kLogTarget, "device resolve: no mic configured -> system default");
        return {};
    }
    auto const& wanted = *settings.selected_microphone;
    {
        std::lock_guard lock(m_device_cache_mutex);
        if (m_device_cache && m_device_cache->first == wanted) {
            log::debug(kLogTarget, "device resolve: cache hit for '{}'", wanted);
            return { m_device_cache->second, std::nullopt, true };
        }
    }
    auto const started = Clock::now();
    auto devices = rec::list_input_devices(*m_options.backend);
    if (!devices) {
        log::debug(kLogTarget, "Failed to list devices, using default: {}", devices.error().to_string());
        return {};
    }
    // With several devices of the same name, the first one listed is taken.
    auto const found = std::find_if(devices->begin(), devices->end(), [&](auto const& d) { return d.name == wanted; });
    log::debug(kLogTarget, "device resolve: enumerate={} (found={})", short_duration(Clock::now() - started), found != devices->end());
    if (found == devices->end())
        return { std::nullopt, wanted, false };
    // The cache holds one pair, keyed by name: choosing another microphone misses it and replaces
    // it. The listing above runs without this lock.
    std::lock_guard lock(m_device_cache_mutex);
    m_device_cache = std::pair { wanted, found->id };
    return { found->id, std::nullopt, false };
}

rec::Expected<rec::Recorder, rec::RecorderError> AudioRecordingManager::open_recorder(
    std::optional<std::string> device_id, std::optional<std::uint16_t> channel, bool headset, std::size_t frames)
{
    rec::RecorderConfig config;
    config.device_id = std::move(device_id);
    config.sample_rate = kRecordingRate;
    config.channel_selection = channel ? rec::ChannelSelection::channel(*channel) : rec::ChannelSelection::average();
    // Every delivered chunk is then exactly one detector frame.
    config.frames_per_chunk = frames;
    config.pause_between_recordings = headset;
    rec::OpenOptions const options { m_options.backend, m_options.timeouts, nullptr };
    auto opened = rec::Recorder::open(config, options);
    // A channel the device does not have is no reason to refuse the recording: the open is tried
    // once more with all channels averaged. The stored channel stays as it is and is tried again
    // at the next open. Other errors go to the caller unchanged.
    if (!opened && opened.error().kind() == rec::RecorderErrorKind::InvalidChannel) {
        log::warn(kLogTarget, "{}; averaging all input channels instead", opened.error().to_string());
        config.channel_selection = rec::ChannelSelection::average();
        return rec::Recorder::open(config, options);
    }
    return opened;
}

// Ends a recording that is still running before the device is closed. Its samples are dropped, but
// `collect_recording` also brings the detector back from the sink. `m_recording` guards this, so
// an idle recorder is closed without a stop.
void AudioRecordingManager::close_recorder(rec::Recorder& recorder)
{
    std::lock_guard lock(m_recording_mutex);
    if (m_recording) {
        (void)collect_recording(recorder);
        m_recording = false;
    }
    if (auto closed = recorder.close(); !closed)
        log::warn(kLogTarget, "Closing the microphone failed: {}", closed.error().to_string());
}

Result<void> AudioRecordingManager::preload_vad()
{
    std::lock_guard lock(m_vad_mutex);
    // A lent detector counts as present too. Building a second one here would be wasted, since the
    // running recording puts its own back into the slot.
    if (!std::holds_alternative<std::monostate>(m_vad))
        return {};
    auto built = m_options.vad_factory(settings::get_settings(m_settings));
    if (!built)
        return built.error();
    m_vad = std::move(*built);
    return {};
}

// Opens the stream, or returns at once when it is open and healthy. The stream lock is held
// throughout, so a caller arriving during an open waits for it and then finds the stream ready.
// That is why `try_start_recording` can call this even after an open made ahead.
Result<void> AudioRecordingManager::start_microphone_stream()
{
    std::lock_guard stream_lock(m_stream_mutex);
    if (m_stream_open) {
        {
            std::lock_guard lock(m_recorder_mutex);
            if (m_recorder && !m_recorder->has_failed() && !m_reopen_pending.load()) {
                log::trace(kLogTarget, "Microphone stream already active");
                return {};
            }
        }
        // The exchange reads and clears the request in one step; a device change arriving after it
        // sets the flag again and is served by a later call.
        if (m_reopen_pending.exchange(false))
            log::info(kLogTarget, "Microphone changed; reopening");
        else
            log::warn(kLogTarget, "Microphone stream failed; reopening");
        restore_output_mute();
        std::optional<rec::Recorder> failed;
        {
            std::lock_guard lock(m_recorder_mutex);
            // The recorder is moved out so that the recorder lock is free again before the close.
            // Moving from an optional leaves it engaged with an emptied recorder, hence the reset
            // that follows.
            failed = std::move(m_recorder);
            m_recorder.reset();
        }
        if (failed)
            close_recorder(*failed);
        // Marked closed before the new open is tried: if the detector or the device fails below,
        // the early return leaves a consistent closed state, and the next call starts from the
        // beginning.
        m_stream_open = false;
        invalidate_device_cache();
    }

    auto const started = Clock::now();
    restore_output_mute();
    auto const settings = settings::get_settings(m_settings);
    auto resolved = resolve_device(settings);
    auto const resolve_time = Clock::now() - started;

    auto const vad_started = Clock::now();
    TRY(preload_vad());
    std::size_t frame_size = 0;
    {
        // The frame size fixes the recorder's chunk size, so it must be known before the open. A
        // lent detector cannot be asked, which is why `VadLent` carries the number.
        std::lock_guard lock(m_vad_mutex);
        if (auto* ready = std::get_if<RecordingVad>(&m_vad))
            frame_size = ready->detector->frame_size();
        else if (auto* lent = std::get_if<VadLent>(&m_vad))
            frame_size = lent->frame_size;
    }
    auto const vad_time = Clock::now() - vad_started;

    auto const channel = selected_channel();
    bool const headset = m_airpods_mode.load();
    auto const open_started = Clock::now();
    auto opened = open_recorder(resolved.device_id, channel, headset, frame_size);
    // An id from the cache may belong to a device that has since been unplugged or numbered anew.
    // Dropping the cache makes `resolve_device` list the devices again. A freshly listed id gets
    // no second try.
    if (!opened && resolved.from_cache) {
        log::warn(kLogTarget, "Recorder open failed ({}); re-resolving device and retrying once", opened.error().to_string());
        invalidate_device_cache();
        resolved = resolve_device(settings);
        opened = open_recorder(resolved.device_id, channel, headset, frame_size);
    }
    if (!opened)
        return Error(opened.error().to_string()).with_kind(opened.error().kind());
    log::debug(kLogTarget, "mic stream breakdown: device_resolve={} vad_ensure={} open={}", short_duration(resolve_time),
        short_duration(vad_time), short_duration(Clock::now() - open_started));
    {
        std::lock_guard lock(m_recorder_mutex);
        m_recorder.emplace(std::move(*opened));
    }
    m_stream_open = true;

    // The configured microphone is gone and its replacement has opened, so the setting is cleared.
    // This waits for a successful open; after a failed one the choice is kept.
    if (resolved.missing_name) {
        bool cleared = false;
        settings::update_settings(m_settings, [&](settings::AppSettings& s) {
            // Compared again inside the update, because the user may have picked another
            // microphone while the stream was opening; that newer choice must survive.
            if (s.selected_microphone == resolved.missing_name) {
                s.selected_microphone.reset();
                cleared = true;
            }
        });
        if (cleared)
            ::korvid::settings::emit_settings_changed(*m_events, "selected_microphone", ::korvid::settings::get_settings(m_settings));
    }
    log::info(kLogTarget, "Microphone stream initialized in {}", short_duration(Clock::now() - started));
    return {};
}

void AudioRecordingManager::stop_microphone_stream()
{
    std::lock_guard stream_lock(m_stream_mutex);
    if (!m_stream_open)
        return;
    restore_output_mute();
    std::optional<rec::Recorder> recorder;
    {
        std::lock_guard lock(m_recorder_mutex);
        recorder = std::move(m_recorder);
        m_recorder.reset();
    }
    if (recorder)
        close_recorder(*recorder);
    m_stream_open = false;
    // The next open reads the settings anew, so a change still waiting for a reopen is served by
    // it.
    m_reopen_pending = false;
    log::debug(kLogTarget, "Microphone stream stopped");
}

void AudioRecordingManager::schedule_idle_close()
{
    // Each call outdates the closes planned before it. With the counter at 4 this plan notes 5; a
    // recording started in the meantime moves it to 6, and the thread wakes, sees 6 and leaves the
    // stream open.
    auto const generation = ++m_idle_generation;
    auto const after = m_options.idle_close_after;
    // The thread holds a weak pointer while it sleeps, so a planned close does not keep the
    // manager alive for the length of the wait.
    std::thread([weak = weak_from_this(), generation, after] {
        std::this_thread::sleep_for(after);
        auto manager = weak.lock();
        if (!manager)
            return;
        // The state lock is kept through the close. A start holds the same lock from its first
        // check to its end, so the stream cannot be closed under a recording that is just
        // beginning.
        std::lock_guard lock(manager->m_state_mutex);
        if (manager->m_idle_generation.load() != generation || manager->m_state != State::Idle)
            return;
        log::info(kLogTarget, "Closing idle microphone stream after {}", short_duration(after));
        manager->stop_microphone_stream();
    }).detach();
}

void AudioRecordingManager::return_vad(RecordingVad vad)
{
    std::lock_guard lock(m_vad_mutex);
    m_vad = std::move(vad);
}

// Gets the stream open, lends the detector to a new sink and starts the recorder with it, in at
// most two rounds. A recorder that turns out dead at the start is marked failed, which makes
// `start_microphone_stream` close and reopen it in the second round.
Result<FirstChunkReceiver> AudioRecordingManager::try_start_recording(
    std::string const& binding_id, VadMode vad_mode, std::optional<Clock::time_point> asked_at)
{
    std::lock_guard state_lock(m_state_mutex);
    if (m_state != State::Idle)
        return Error("Already recording");
    ++m_idle_generation;
    // An open begun ahead of this start is its first attempt: a failed one is not waited for
    // a second time.
    std::optional<Result<void>> ahead;
    {
        std::lock_guard lock(m_ahead_mutex);
        // `get` waits for an open still under way and empties the future, so its outcome is used
        // by this start alone.
        if (m_ahead.valid())
            ahead = m_ahead.get();
    }

    for (int attempt = 1;; ++attempt) {
        // A failed open made ahead is reported as it is. After a successful one the stream is
        // still checked, as it may have failed or been closed since.
        auto opened = ahead && !*ahead ? std::move(*ahead) : start_microphone_stream();
        ahead.reset();
        if (!opened) {
            log::error(kLogTarget, "Failed to open microphone stream: {}", opened.error().message());
            return opened.error();
        }
        auto [first_tx, first_rx] = utils::OneShot<std::monostate>::make();
        {
            std::lock_guard lock(m_vad_mutex);
            // The state is Idle here, so no recording can still own the detector. Without clearing
            // the mark, `preload_vad` would take it for present and the start would end with "VAD
            // is not available".
            if (std::holds_alternative<VadLent>(m_vad)) {
                log::warn(kLogTarget, "The last recording did not return its VAD detector; reloading it");
                m_vad = std::monostate {};
            }
        }
        TRY(preload_vad());
        RecordingVad vad;
        {
            std::lock_guard lock(m_vad_mutex);
            auto* ready = std::get_if<RecordingVad>(&m_vad);
            if (!ready)
                return Error("VAD is not available");
            vad = std::move(*ready);
            m_vad = VadLent { vad.detector->frame_size() };
        }
        if (vad_mode != VadMode::Off) {
            // Hangover and reset come before the sink is handed over, so speech state of the last
            // recording does not reach into this one. With detection off the detector only travels
            // along and comes back at the stop.
            vad.detector->set_hangover_frames(vad_mode == VadMode::Long ? vad.long_hangover_frames : vad.short_hangover_frames);
            vad.detector->reset();
        }
        auto sink = std::make_unique<RecordingSink>(std::move(vad), vad_mode, m_level_callback, m_sample_callback);

        std::unique_lock recorder_lock(m_recorder_mutex);
        if (!m_recorder) {
            // The sink never reached the recorder, so the detector is still ours and goes back
            // into the slot.
            return_vad(sink->take_vad());
            return Error("Recorder not available");
        }
        // The time from the key press until now, which the recorder is asked to reach back for:
        // pressed 80 ms ago gives 80 ms. A press time in the future counts as zero.
        auto const pre_roll = asked_at ? std::max(Clock::now() - *asked_at, Clock::duration::zero()) : Clock::duration::zero();
        auto started = m_recorder->start(std::move(sink), std::move(first_tx),
            std::chrono::duration_cast<vesko::recorder::Duration>(pre_roll));
        if (!started) {
            // The refused sink went with the start; the next attempt loads a new detector.
            {
                std::lock_guard lock(m_vad_mutex);
                m_vad = std::monostate {};
            }
            auto const& error = started.error();
            // `AlreadyRecording` is not retried: marking that recorder failed would have the
            // running recording torn down by the reopen.
            if (attempt >= 2 || error.kind() == rec::RecorderErrorKind::AlreadyRecording)
                return Error::format("Failed to start recorder: {}", error.to_string()).with_kind(error.kind());
            log::warn(kLogTarget, "Microphone failed before this recording ({}); reopening", error.to_string());
            m_recorder->mark_failed();
            continue;
        }
        recorder_lock.unlock();
        // Moves the generation that `mute_output_for_recording` compares, so its caller has to
        // read the generation after this start has succeeded.
        ++m_recording_epoch;
        {
            std::lock_guard lock(m_recording_mutex);
            m_recording = true;
        }
        m_state = State::Recording;
        m_binding_id = binding_id;
        m_is_recording = true;
        log::debug(kLogTarget, "Recording requested for binding {}", binding_id);
        return std::move(first_rx);
    }
}

// Stops the recorder and takes its sink apart. No value means that the stop failed or the sink was
// not ours; an empty vector is a recording without kept samples. On each path the detector slot
// leaves the lent state, either refilled or emptied for a rebuild. The caller resets
// `m_recording`.
std::optional<std::vector<float>> AudioRecordingManager::collect_recording(rec::Recorder& recorder)
{
    auto stopped = recorder.stop();
    if (!stopped) {
        log::error(kLogTarget, "Failed to stop recording: {}", stopped.error().to_string());
        m_last_recording_silent = false;
        // `NotRecording` says nothing against the device, so only other errors make the next start
        // reopen it.
        if (stopped.error().kind() != rec::RecorderErrorKind::NotRecording)
            recorder.mark_failed();
        // The detector went with the sink that did not come back. Emptying the slot lets
        // `preload_vad` build another.
        std::lock_guard lock(m_vad_mutex);
        m_vad = std::monostate {};
        return std::nullopt;
    }
    auto& finished = *stopped;
    switch (finished.outcome.kind) {
    // The samples taken before the failure are still returned below; the mark makes the next start
    // reopen the stream.
    case rec::RecordingEnd::Kind::Failed:
        recorder.mark_failed();
        log::warn(kLogTarget, "Recording cut short by a microphone failure; keeping the audio before it: {}",
            finished.outcome.error ? finished.outcome.error->to_string() : std::string());
        break;
    case rec::RecordingEnd::Kind::SinkPanicked:
        log::error(kLogTarget, "Recording cut short; audio processing panicked: {}", finished.outcome.panic_message);
        break;
    case rec::RecordingEnd::Kind::Stopped:
        break;
    }
    if (finished.dropped_frames > 0)
        log::warn(kLogTarget, "Recording completed after dropping {} microphone frames", finished.dropped_frames);
    auto* sink = dynamic_cast<RecordingSink*>(finished.sink.get());
    if (!sink) {
        std::lock_guard lock(m_vad_mutex);
        m_vad = std::monostate {};
        return std::nullopt;
    }
    if (sink->vad_mode() != VadMode::Off && sink->detector()) {
        if (auto state = sink->detector()->state()) {
            auto const frame = sink->detector()->frame_size();
            // Frames turn into time through the sample rate: 10 withheld frames of 480 samples are
            // 4800 samples, printed as 300ms.
            log::debug("korvid_app_lib::audio_toolkit::audio::sink",
                "VAD at stop: withheld tail {} frames (~{}ms, {} voiced), in_speech={}, onset_counter={}, hangover_counter={}",
                state->withheld_frames, state->withheld_frames * frame * 1000 / kRecordingRate, state->voiced_frames,
                state->in_speech, state->onset_counter, state->hangover_counter);
        }
    }
    // Silent: chunks arrived (the first-chunk notice went out) and every one was exactly zero.
    bool const silent = !finished.first_chunk_tx.has_value() && !sink->heard_audio();
    auto samples = std::move(sink->samples());
    return_vad(sink->take_vad());
    m_last_recording_silent = silent;
    return samples;
}

// Decides what becomes of the stream between recordings: always-on keeps it, on-demand closes it
// now or, with `lazy_stream_close`, after the idle time. Both callers have released the state and
// recorder locks by then, which the opens and closes take in turn.
void AudioRecordingManager::after_recording_ended()
{
    std::unique_lock lock(m_mode_mutex);
    bool const on_demand = m_mode == MicrophoneMode::OnDemand;
    lock.unlock();
    if (!on_demand) {
        // A device changed during the recording: the stream follows it now.
        if (m_reopen_pending.load()) {
            if (auto reopened = start_microphone_stream(); !reopened)
                log::warn(kLogTarget, "Failed to open microphone stream: {}", reopened.error().message());
        }
        return;
    }
    if (settings::get_settings(m_settings).lazy_stream_close)
        schedule_idle_close();
    else
        stop_microphone_stream();
}

std::optional<std::vector<float>> AudioRecordingManager::stop_recording(std::string const& binding_id, std::uint64_t noted)
{
    // Moved before the state is checked, so a mute step still waiting for its locks finds its
    // generation outdated and leaves the output alone.
    ++m_recording_epoch;
    {
        std::lock_guard lock(m_state_mutex);
        if (m_state != State::Recording || m_binding_id != binding_id)
            return std::nullopt;
        // `Stopping` lets the state lock go during the wait below: a new start is still refused,
        // while `cancel_recording` can get in and be noticed.
        m_state = State::Stopping;
    }
    auto const buffer_ms = settings::get_settings(m_settings).extra_recording_buffer_ms;
    if (buffer_ms > 0) {
        log::debug(kLogTarget, "Extra recording buffer: sleeping {}ms before stopping", buffer_ms);
        auto const until = Clock::now() + std::chrono::milliseconds(buffer_ms);
        // Sleeping in slices lets a cancel cut the wait short: a buffer of 100 ms takes about four
        // slices of 25 ms, and the cancel counter is looked at before each.
        for (auto now = Clock::now(); now < until; now = Clock::now()) {
            if (m_cancel_generation.load() != noted) {
                log::debug(kLogTarget, "Recording stop cancelled during extra buffer");
                break;
            }
            std::this_thread::sleep_for(std::min<Clock::duration>(kExtraBufferSlice, until - now));
        }
    }
    std::optional<std::vector<float>> samples;
    {
        std::lock_guard lock(m_recorder_mutex);
        if (!m_recorder) {
            log::error(kLogTarget, "Recorder not available");
            m_last_recording_silent = false;
        } else {
            samples = collect_recording(*m_recorder);
        }
    }
    {
        std::lock_guard lock(m_recording_mutex);
        m_recording = false;
    }
    {
        std::lock_guard lock(m_state_mutex);
        m_state = State::Idle;
        m_binding_id.clear();
        m_is_recording = false;
    }
    after_recording_ended();
    // Checked after the cleanup, so a cancelled stop still returns the detector and settles the
    // stream. `noted` must be read before the stop begins, or an earlier cancel would go unseen.
    if (m_cancel_generation.load() != noted) {
        log::debug(kLogTarget, "Recording stop cancelled; discarding captured samples");
        return std::nullopt;
    }
    if (!samples)
        return std::nullopt;
    // 8000 samples, half a second, become 20000 with zeros at the end, which is 1.25 seconds.
    // Exactly 16000 stay as they are, and an empty recording stays empty instead of turning into
    // pure silence.
    if (!samples->empty() && samples->size() < kShortRecordingLimit)
        samples->resize(kPaddedRecordingLength, 0.0f);
    return samples;
}

bool AudioRecordingManager::cancel_recording()
{
    // Read before anything changes. The flag stays set while a stop is under way, so a cancel
    // during the extra buffer also reports an active recording.
    bool const was_recording = m_is_recording.load();
    ++m_recording_epoch;
    ++m_cancel_generation;
    {
        std::lock_guard lock(m_state_mutex);
        if (m_state == State::Idle)
            return was_recording;
        // The running `stop_recording` owns the cleanup. It sees the moved cancel counter, ends
        // its wait and discards the samples; collecting here as well would stop the recorder
        // twice.
        if (m_state == State::Stopping) {
            log::debug(kLogTarget, "Cancellation requested while recording is stopping");
            return was_recording;
        }
        m_state = State::Idle;
        m_binding_id.clear();
        m_is_recording = false;
    }
    {
        std::lock_guard lock(m_recorder_mutex);
        if (m_recorder)
            (void)collect_recording(*m_recorder);
    }
    {
        std::lock_guard lock(m_recording_mutex);
        m_recording = false;
    }
    after_recording_ended();
    return was_recording;
}

}
