/*
 * Carries a dictation from the shortcut press to the hand-over for transcription, and takes it
 * back when it is cancelled or fails. The coordinator calls `run_action`, which finds the action
 * by binding id and starts or stops it. A start gathers its decisions in a `DictationStart`, opens
 * the recording and leaves the ready signal to a detached waiter; a stop packs a
 * `TranscriptionTask` and hands it on. Because threads overlap, the recording generation tells a
 * waiter that its recording has ended, and the cancel generation tells a start that it was
 * cancelled meanwhile.
 */
#include "actions/actions.hpp"

#include "actions/pipeline.hpp"
#include "audio_feedback/feedback_sounds.hpp"
#include "korvid/app_context/app_context.hpp"
#include "korvid/cleanup/app_category.hpp"
#include "korvid/cleanup/log_target.hpp"
#include "korvid/cleanup/prompts.hpp"
#include "korvid/cleanup/provider.hpp"
#include "korvid/cloud_asr/cloud_asr.hpp"
#include "korvid/focus/focus.hpp"
#include "korvid/text/dictionary.hpp"
#include "korvid/local_llm/local_llm.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "notices/notice_store.hpp"
#include "settings/settings.hpp"
#include "transcription_coordinator/coordinator.hpp"
#include "events/send.hpp"
#include "utils/logging.hpp"
#include "vesko-recorder/capture/error.hpp"

#include <mutex>
#include <stdexcept>
#include <thread>

namespace korvid::actions {

namespace coordinator = transcription_coordinator;
using managers::audio::VadMode;
using notices::Notice;
using notices::NoticeCode;
using notices::NoticeLevel;
using notices::NoticeSource;
using Clock = std::chrono::steady_clock;

// The readiness waiter and the detector warm-up of a dictation start.
void wait_for_microphone_ready(DictationApp&, managers::audio::FirstChunkReceiver, std::uint64_t generation);
void warm_up_vad(DictationApp&);

namespace {

std::string elapsed_text(Clock::time_point since) { return coordinator::duration_text(Clock::now() - since); }

// The shell's operations run detached: a thread of their own, so that a step never waits for
// the window system or an output device.
template<typename F>
void detach(F&& body)
{
    // The catch covers only the creation of the thread; the work is then dropped with a warning.
    // `body` must handle its own exceptions, because one that leaves a thread ends the process.
    try {
        std::thread(std::forward<F>(body)).detach();
    } catch (std::system_error const& error) {
        log::warn(kLogTarget, "Could not start a helper thread: {}", error.what());
    }
}

// Which notice a failed recording start raises: the capture error's kind decides.
NoticeCode recording_failure_code(Error const& error)
{
    using vesko::recorder::RecorderErrorKind;
    // An error that carries no recorder kind counts as a backend failure and so gives the general
    // RecordingFailed notice.
    switch (error.kind<RecorderErrorKind>().value_or(RecorderErrorKind::Backend)) {
    case RecorderErrorKind::PermissionDenied: return NoticeCode::MicPermissionDenied;
    case RecorderErrorKind::DeviceUnavailable: return NoticeCode::NoMicrophone;
    default: return NoticeCode::RecordingFailed;
    }
}

std::optional<settings::ToneStyle> tone_for(settings::AppCategory category, settings::KorvidStyles const& styles)
{
    using settings::AppCategory;
    // Documents share the style of `other`; a category not listed gets no tone at all.
    switch (category) {
    case AppCategory::Email: return styles.email;
    case AppCategory::Work: return styles.work;
    case AppCategory::Personal: return styles.personal;
    case AppCategory::Document:
    case AppCategory::Other: return styles.other;
    default: return std::nullopt;
    }
}

// Clean-up warm-up: the local model computes the prompt's prefix, or the provider's connection
// is opened, while the user speaks.
void prepare_cleanup(DictationApp& app, settings::AppSettings const& settings)
{
    auto clean = cleanup_app(app);
    auto const& profile = settings.korvid;
    auto resolved = cleanup::resolve_provider(clean, settings);
    // Only a resolved remote provider ends here. When the provider is local, or none could be
    // resolved, the local model is prepared below.
    if (resolved && !resolved->is_local) {
        auto const base = resolved->provider.base_url;
        // Whitespace alone counts as no address; anything else is passed on just as it is stored.
        if (auto trimmed = std::string_view(base); trimmed.find_first_not_of(" \t\r\n") != std::string_view::npos)
            cleanup::prewarm_provider(base);
        return;
    }
    if (!app.local_llm)
        return;
    auto const target = cleanup::app_context_for_prompt(clean.foreground);
    auto const category = cleanup::match_app_rule_category(target, profile.app_rules);
    bool const bilingual = text::speaks_german_and_english(settings.spoken_languages);
    auto const dictionary = text::parse_dictionary(profile.dictionary);
    // A computed prefix can be reused only as far as the later prompt begins with the same text.
    // The system prompt is therefore built in full here, including the application, the terms and
    // the tone, although nothing has been said yet.
    cleanup::CleanupPromptContext context;
    // Application name and previous dictation enter the prompt only when the profile allows each
    // of them; the category and the tone are set either way.
    if (profile.send_app_context)
        context.app_name = cleanup::app_display_name(target.file_name);
    if (profile.send_previous_dictation)
        context.previous = cleanup::previous_dictation();
    context.terms = dictionary.terms;
    context.user_name = profile.user_name;
    context.category = category;
    context.tone = tone_for(category, profile.styles);
    context.cleanup_level = profile.cleanup_level;
    context.german_and_english = bilingual;
    auto system = cleanup::cleanup_system_prompt(context);
    // The spoken text does not exist yet, so the user message is built around an empty one.
    auto user = cleanup::cleanup_user_message("");
    auto const dir = app.local_llm->local_model_dir();
    if (!dir)
        return;
    auto const model = *dir / local_llm::LOCAL_MODEL_FILE_NAME;
    // A model that is not on disk ends the warm-up quietly; no download is started from here.
    if (!app.local_llm->local_model_downloaded())
        return;
    app.local_llm->touch_local_model();
    app.local_llm->start_preload(model, local_llm::LocalLlm::Instruction { std::move(system), std::move(user) });
}

void raise_start_notice(DictationApp const& app, Notice const& notice)
{
    // The notice is raised either way; the flag decides only which of the two calls does it.
    if (start_context().OVERLAY_ACTIVE.load())
        raise_notice_without_overlay(app, notice);
    else
        raise_notice(app, notice);
}

}

ActionMap const& action_map()
{
    // Built on the first call, which the language makes thread-safe, and never changed afterwards.
    // The pointers `find_action` hands out therefore stay valid. The three transcribing ids share
    // one class and differ only in its two flags.
    static ActionMap const map = [] {
        ActionMap m;
        m.emplace("transcribe", std::make_shared<TranscribeAction>(false, false));
        m.emplace("korvid_command", std::make_shared<TranscribeAction>(false, true));
        m.emplace("transcribe_with_post_process", std::make_shared<TranscribeAction>(true, false));
        m.emplace("cancel", std::make_shared<CancelAction>());
        m.emplace("test", std::make_shared<TestAction>());
        return m;
    }();
    return map;
}

// Null for an unknown id; `run_action` then reports that nothing was run.
ShortcutAction const* find_action(std::string_view binding_id)
{
    auto const& map = action_map();
    auto found = map.find(std::string(binding_id));
    return found == map.end() ? nullptr : found->second.get();
}

// Which binding asked does not matter: whatever is in progress is cancelled.
void CancelAction::start(DictationApp& app, std::string const&, std::string const&) const { cancel_current_operation(app); }

void TestAction::start(DictationApp& app, std::string const& binding_id, std::string const& shortcut) const
{
    log::info(kLogTarget, "Shortcut ID '{}': Started - {} (App: {})", binding_id, shortcut, app.name);
}

void TestAction::stop(DictationApp& app, std::string const& binding_id, std::string const& shortcut) const
{
    log::info(kLogTarget, "Shortcut ID '{}': Stopped - {} (App: {})", binding_id, shortcut, app.name);
}

namespace {

// Runs `step` and notes in `took` how long it ran.
template<typename Step>
decltype(auto) timed(Clock::duration& took, Step&& step)
{
    // The time is written by the destructor, so it is noted after the step's result is formed and
    // also when the step throws. It replaces the old value instead of adding to it, so each step
    // needs a slot of its own.
    struct Note {
        Clock::duration& took;
        Clock::time_point const started { Clock::now() };
        ~Note() { took = Clock::now() - started; }
    } const note { took };
    return std::forward<Step>(step)();
}

// What one dictation start has learnt so far; the steps below read and add to it, all from the
// settings as they were when the start began.
struct DictationStart {
    // The settings are copied once here, so a change made during the start cannot let two steps
    // decide differently.
    DictationStart(DictationApp& app, std::string const& binding_id, std::uint64_t cancel_generation)
        : app(app), binding_id(binding_id), settings(app.read_settings()), cancel_generation(cancel_generation)
    {
    }

    DictationApp& app;
    // A reference to the caller's string: this object must not outlive the call to
    // `TranscribeAction::start`. Detached work gets a shared pointer to the application instead.
    std::string const& binding_id;
    settings::AppSettings const settings;
    std::uint64_t const cancel_generation; // a cancel while the start runs moves it on
    bool cloud { false };                  // recognised in the cloud: no local model needed
    bool kickoff { false };                // this start asked for the model to load
    bool streaming { false };
    VadMode vad_mode { VadMode::Off };
    struct {
        Clock::duration model_kickoff {}, tray {}, stream_plan {}, overlay {};
    } took;

    // Neither accessor checks for null. They may be used only after `TranscribeAction::start` has
    // made sure that both managers exist.
    managers::transcription::TranscriptionManager& transcription() const { return *app.transcription; }
    managers::audio::AudioRecordingManager& recording() const { return *app.recording; }
};

// Where the text is meant for, before anything can move the focus; every dictation begins unmuted.
void capture_start_context(DictationApp& app)
{
    // Without a window system nothing is remembered, but the microphone is still unmuted below.
    if (app.output.windows) {
        auto const context = app_context::foreground_app(app.output);
        log::debug(cleanup::LOG_TARGET, "Korvid: Ziel-App {:?} / {:?}", context.process_name, context.window_title);
        cleanup::remember_target_app(cleanup::TargetApp { context.process_name, context.window_title });
        focus::remember_start_window(app.output);
    }
    managers::audio::mic_muted() = false;
}

void start_warm_ups(DictationStart const& start)
{
    // The sounds are prepared whenever there is a settings store; the clean-up only when the
    // profile is enabled and its level is not None.
    if (start.app.settings)
        audio_feedback::spawn_prewarm(*start.app.settings);
    auto const& profile = start.settings.korvid;
    if (profile.enabled && profile.cleanup_level != settings::CleanupLevel::None)
        prepare_cleanup(start.app, start.settings);
}

// The selected model starts loading (unless the cloud recognises), and so does the detector.
void kick_off_model(DictationStart& start)
{
    // `kickoff` keeps whether this start set off the load, which `model_usable` needs to avoid a
    // second notice about the same failure.
    if (!start.cloud && !start.settings.selected_model.empty())
        start.kickoff = start.transcription().initiate_model_load(true);
    // Loaded for cloud recognition too, since `plan_stream` can switch the detector on there as
    // well. The shared pointer keeps the application alive until the thread is done.
    detach([shared = start.app.shared_from_this()] { warm_up_vad(*shared); });
}

// A start without a model that could transcribe it ends here, with a notice.
bool model_usable(DictationStart const& start)
{
    // Any loaded model is enough; the selected one is examined only when none is loaded.
    if (start.cloud || start.transcription().loaded_model_info())
        return true;
    auto const& selected = start.settings.selected_model;
    if (selected.empty()) {
        log::warn(kLogTarget, "Not starting recording: no model is selected");
        raise_start_notice(start.app, Notice { NoticeCode::NoModelSelected, NoticeLevel::Error, NoticeSource::Dictation, std::nullopt });
        return false;
    }
    // The model need not be loaded yet: when its path can be found the recording may begin, and
    // loading goes on beside it.
    auto path = start.app.models->get_model_path(selected);
    if (path)
        return true;
    log::warn(kLogTarget, "Not starting recording: no model can transcribe it ({})", path.error().message());
    // A load this start began raises its own notice when it fails.
    if (!start.kickoff)
        raise_start_notice(start.app,
            managers::model::model_load_failed_notice(*start.app.models, selected, path.error().message(), NoticeSource::Dictation));
    return false;
}

// Whether the model streams decides the detector's mode and whether a live stream runs.
void plan_stream(DictationStart& start)
{
    auto const& settings = start.settings;
    auto const info = start.app.models->get_model_info(settings.selected_model);
    // Streaming needs a local model that supports it. With such a model and the detector enabled
    // the mode is Long; the same settings with cloud recognition give Short. With the detector
    // disabled the mode stays Off.
    start.streaming = !start.cloud && info && info->supports_streaming;
    if (settings.vad_enabled)
        start.vad_mode = (!start.cloud && start.streaming) ? VadMode::Long : VadMode::Short;
    // Long-form chunking runs a live stream even for a model that does not stream. `streaming`
    // stays false then, so the overlay shows a plain recording.
    if (!start.cloud && (start.streaming || settings.long_form_chunking))
        start.transcription().start_stream();
}

void show_recording(DictationStart const& start)
{
    // Live shows the streaming card only when the model streams; otherwise it looks the same as
    // Minimal. This relies on `plan_stream` having run.
    switch (start.settings.overlay_style) {
    case settings::OverlayStyle::None: break;
    case settings::OverlayStyle::Live:
        show_overlay_for_state(start.app, start.streaming ? overlay::OverlayMode::Streaming : overlay::OverlayMode::Recording);
        break;
    case settings::OverlayStyle::Minimal: show_overlay_for_state(start.app, overlay::OverlayMode::Recording); break;
    }
}

// Written before the recording opens, so that time is not included; `open_recording` logs its own.
void log_start_timings(DictationStart const& start)
{
    auto const text = [](Clock::duration d) { return coordinator::duration_text(d); };
    log::debug(kLogTarget, "start-path pre-recording steps: model_kickoff={} tray={} settings+stream_plan={} overlay={}",
        text(start.took.model_kickoff), text(start.took.tray), text(start.took.stream_plan), text(start.took.overlay));
    log::debug(kLogTarget, "Microphone mode - always_on: {}", start.settings.always_on_microphone);
}

// The recording opens; its readiness waiter plays the start sound and the cancel binding goes
// live. A failed start closes the live stream and tells the user.
void open_recording(DictationStart const& start)
{
    auto& app = start.app;
    auto& recording = start.recording();
    auto const requested = Clock::now();
    // The press time is set by `run_action` just for the duration of the start.
    auto first_chunk = recording.try_start_recording(start.binding_id, start.vad_mode, app.start_pressed_at);
    // Takes back what the earlier steps began: the live stream and the recording state of the
    // tray. The cancel shortcut has not been asked for yet, so it needs no undoing.
    if (!first_chunk) {
        auto const& message = first_chunk.error().message();
        log::debug(kLogTarget, "Failed to start recording: {}", message);
        start.transcription().stop_live_sample_feed();
        set_tray_state(app, TrayState::Idle);
        raise_notice(app, Notice { recording_failure_code(first_chunk.error()), NoticeLevel::Error, NoticeSource::Dictation, message });
        return;
    }
    log::debug(kLogTarget, "Recording request accepted in {}; waiting for first microphone samples", elapsed_text(requested));
    // Read after the recording was accepted, so it identifies this recording to the waiter.
    auto const generation = recording.recording_generation();
    detach([shared = app.shared_from_this(), receiver = std::make_shared<managers::audio::FirstChunkReceiver>(std::move(*first_chunk)),
               generation]() mutable { wait_for_microphone_ready(*shared, std::move(*receiver), generation); });
    want_cancel_shortcut(app, true);
    // A cancel that arrived before the recording opened found nothing to close. If the counter was
    // 4 when the start began and is 5 now, the recording is closed here. A cancel after this check
    // finds the open recording and closes it itself. The shortcut is requested first, because the
    // cancel withdraws that request again.
    if (recording.cancel_generation() != start.cancel_generation) {
        log::info(kLogTarget, "The dictation was cancelled while it started; closing its recording");
        cancel_current_operation(app);
    }
}

}

void TranscribeAction::start(DictationApp& app, std::string const& binding_id, std::string const&) const
{
    auto const started = Clock::now();
    log::debug(kLogTarget, "TranscribeAction::start called for binding: {}", binding_id);
    // A cancel from another thread while this start runs must not leave the recording it opens.
    auto const cancel_generation = app.recording ? app.recording->cancel_generation() : 0;
    // Comes before the tray and the overlay are touched, since later steps could change which
    // window is active.
    capture_start_context(app);
    DictationStart start(app, binding_id, cancel_generation);
    start_warm_ups(start);
    // The capture and the warm-ups above need neither manager; everything from here on uses both
    // without checking again.
    if (!app.transcription || !app.recording)
        throw std::logic_error("the transcription and recording managers are not registered");
    // Decided before the next two steps, because both skip the local model when the cloud
    // recognises.
    start.cloud = cloud_asr::is_configured(start.settings, *app.settings);
    timed(start.took.model_kickoff, [&] { kick_off_model(start); });
    // A refused start leaves before the counter, the microphone and the tray are touched, so there
    // is nothing to take back.
    if (!model_usable(start))
        return;

    ++start_context().DICTATION_COUNTER;
    // The microphone opens while the steps below run: the recording keeps the audio from
    // then on, or from the press when the stream was open already.
    start.recording().open_stream_ahead();
    timed(start.took.tray, [&] { set_tray_state(app, TrayState::Recording); });
    // Must run before the overlay step, which reads `streaming`, and before the recording opens,
    // which takes `vad_mode`.
    timed(start.took.stream_plan, [&] { plan_stream(start); });
    timed(start.took.overlay, [&] { show_recording(start); });
    log_start_timings(start);
    open_recording(start);
    log::debug(kLogTarget, "TranscribeAction::start completed in {}", elapsed_text(started));
}

// Runs on a detached thread while the user may already have stopped. The generation is therefore
// compared again before each visible or audible effect: a waiter given 7 that finds 8, because
// `stop` moved it on, plays no sound and mutes nothing.
void wait_for_microphone_ready(DictationApp& app, managers::audio::FirstChunkReceiver receiver, std::uint64_t generation)
{
    auto& recording = *app.recording;
    if (!receiver.receive()) {
        log::debug(kLogTarget, "Microphone readiness wait ended without receiving samples");
        return;
    }
    if (recording.recording_generation() != generation) {
        log::debug(kLogTarget, "Microphone became ready for an inactive recording");
        return;
    }
    log::debug(kLogTarget, "Microphone is receiving samples; recording is ready");
    // The settings are read afresh here and below, so a change made since the start already
    // counts.
    if (app.read_settings().overlay_style != settings::OverlayStyle::None && app.emit_recording_ready)
        app.emit_recording_ready();
    if (recording.recording_generation() == generation) {
        auto const settings = app.read_settings();
        if (settings.audio_feedback) {
            // `false` asks for the start sound; `stop` passes `true` for its own.
            auto const path = audio_feedback::sound_file_path({ app.resource_dir, app.data_folder }, settings.sound_theme, false);
            if (path)
                audio_feedback::play_feedback_sound(*app.settings, *path);
        }
    }
    // Comes after the start sound, which a muted output would swallow.
    if (recording.recording_generation() == generation && app.read_settings().mute_while_recording)
        recording.mute_output_for_recording(generation);
}

// Needs the recording manager, which the start has checked before it launches this. A failure is
// only logged; the dictation goes on.
void warm_up_vad(DictationApp& app)
{
    if (auto loaded = app.recording->preload_vad(); !loaded)
        log::debug(kLogTarget, "VAD pre-load failed: {}", loaded.error().message());
}

void TranscribeAction::stop(DictationApp& app, std::string const& binding_id, std::string const&) const
{
    if (!app.transcription || !app.recording)
        throw std::logic_error("the transcription and recording managers are not registered");
    auto& recording = *app.recording;
    // A readiness waiter still waiting for this recording's first samples finds it stale.
    recording.advance_recording_generation();
    want_cancel_shortcut(app, false);
    auto const stopped_at = Clock::now();
    log::debug(kLogTarget, "TranscribeAction::stop called for binding: {}", binding_id);

    set_tray_state(app, TrayState::Transcribing);
    auto settings = app.read_settings();
    // Asked once, before the task is handed over, and passed on with it, so that the task and this
    // method agree on which overlay is showing.
    bool const streaming_card = settings.overlay_style == settings::OverlayStyle::Live && app.transcription->live_running();
    if (streaming_card)
        emit_stream_phase(app, StreamWorkKind::Transcribing);
    else
        show_overlay_for_state(app, overlay::OverlayMode::Transcribing);
    // Lifted before the stop sound, which would otherwise not be heard.
    recording.restore_output_mute();

    settings = app.read_settings();
    if (settings.audio_feedback) {
        // Detached, so the hand-over below does not wait for the sound to end.
        if (auto path = audio_feedback::sound_file_path({ app.resource_dir, app.data_folder }, settings.sound_theme, true))
            audio_feedback::play_feedback_sound_detached(*app.settings, *path);
    }

    TranscriptionTask task;
    // A shared pointer, because the task goes on after this method has returned.
    task.app = app.shared_from_this();
    task.binding_id = binding_id;
    task.stopped_at = stopped_at;
    // The cancel count at the hand-over: a cancel after this moves the counter on, so the two
    // numbers then differ.
    task.operation_generation = recording.cancel_generation();
    // Needs both the action's flag and the setting. With the setting off, `korvid_command` is
    // handed over as an ordinary dictation.
    task.command_mode = command_mode && app.read_settings().korvid.command_mode_enabled;
    task.post_process_requested = post_process;
    task.streaming_card = streaming_card;
    spawn_transcription_task(std::move(task));
    log::debug(kLogTarget, "TranscribeAction::stop completed in {}", elapsed_text(stopped_at));
}

// Each part is checked for null, so this can run before all managers exist and when nothing is
// being recorded.
void cancel_current_operation(DictationApp& app)
{
    log::info(kLogTarget, "Initiating operation cancellation...");
    // The cancel binding is no longer wanted; its unregistration is started, not awaited.
    want_cancel_shortcut(app, false);
    bool was_recording = false;
    // Remembered now because the recording is gone afterwards, while the coordinator is told of it
    // only at the end.
    if (app.recording)
        was_recording = app.recording->cancel_recording();
    // The live stream ends before the engine's cancel counter moves, so its outstanding
    // commands count as stale.
    if (app.transcription) {
        app.transcription->stop_live_sample_feed();
        engine_supervisor::cancel_in_flight(app.transcription->engine_state());
    }
    if (app.recording)
        app.recording->restore_output_mute();
    set_tray_state(app, TrayState::Idle);
    hide_recording_overlay(app);
    if (app.transcription)
        app.transcription->maybe_unload_immediately("cancellation");
    // Told last, after the engine, the tray and the overlay have been reset.
    if (app.coordinator)
        app.coordinator->cancel(was_recording);
    log::info(kLogTarget, "Operation cancellation completed - returned to idle state");
}

// The callbacks hold `app` by reference, so it must outlive the coordinator that is given them.
coordinator::CoordinatorDeps coordinator_deps(DictationApp& app)
{
    coordinator::CoordinatorDeps deps;
    deps.run_action = [&app](coordinator::ActionOp op, std::string const& binding_id, std::string const& key,
                          coordinator::Clock::time_point at) {
        auto const* action = find_action(binding_id);
        // False tells the coordinator that the id belongs to no action and nothing ran.
        if (!action)
            return false;
        if (op == coordinator::ActionOp::Start) {
            // Set around the call only, so a start made another way does not inherit the time of
            // an earlier press.
            app.start_pressed_at = at;
            action->start(app, binding_id, key);
            app.start_pressed_at.reset();
        } else {
            action->stop(app, binding_id, key);
        }
        return true;
    };
    // Without a recording manager the answer is simply no.
    deps.is_recording = [&app] { return app.recording && app.recording->is_recording(); };
    deps.emit_state = [&app](coordinator::RecordingPhase phase) {
        if (!app.events)
            return;
        // A state that cannot be sent is only logged; the dictation does not depend on it.
        if (auto sent = events::send<events::RecordingState>(*app.events, coordinator::RecordingStateEvent { phase }); !sent)
            log::warn(coordinator::kLogTarget, "Failed to emit recording state {}: {}", coordinator::phase_display_name(phase),
                sent.error().message());
    };
    // A failed step must not leave the microphone open: the dictation is cancelled and reported.
    deps.on_action_failure = [&app](std::string const&, std::string const& what) {
        // Does not go through `cancel_current_operation`, which would call back into the
        // coordinator that is reporting this failure. The live stream ends before the recording,
        // as it does there.
        if (app.transcription)
            app.transcription->stop_live_sample_feed();
        if (app.recording)
            app.recording->cancel_recording();
        start_context().CANCEL_SHORTCUT_WANTED = false;
        set_tray_state(app, TrayState::Idle);
        raise_notice(app, Notice { NoticeCode::RecordingFailed, NoticeLevel::Error, NoticeSource::Dictation, what });
    };
    return deps;
}

std::thread start_coordinator(DictationApp& app)
{
    auto [sender, thread] = coordinator::start(coordinator_deps(app));
    app.coordinator = std::make_shared<coordinator::TranscriptionCoordinator>(std::move(sender));
    // The thread comes from a structured binding, which is not moved implicitly, and a thread
    // cannot be copied. The caller must join or detach it, because destroying a joinable thread
    // ends the process.
    return std::move(thread);
}

}
