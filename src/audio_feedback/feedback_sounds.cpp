/*
 * Plays short feedback sounds through PulseAudio and keeps the output open between them, so a
 * later sound need not wait for a connection. One detached thread owns the stream and takes play
 * requests from a queue; the queue's sender and the device it serves are shared process-wide under
 * a mutex. A caller obtains that queue, decodes its file, sends the samples and blocks until the
 * thread reports the outcome. Asking for a different device starts a new thread and replaces the
 * queue. Prewarming takes the same path as far as the open stream, without playing anything.
 */
#include "audio_feedback/feedback_sounds.hpp"

#include "audio_feedback/output_devices.hpp"
#include "audio_toolkit/audio/decode.hpp"
#include "utils/channel.hpp"
#include "utils/logging.hpp"
#include "utils/oneshot.hpp"
#include "utils/thread_name.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <mutex>
#include <system_error>
#include <thread>

namespace korvid::audio_feedback {

namespace {

using SteadyClock = std::chrono::steady_clock;
// Opening the output and the slack a sound may take beyond its own length.
constexpr auto kOpenBound = std::chrono::seconds(5);
constexpr auto kPlaySlack = std::chrono::seconds(5);

// The samples travel by move, so the output thread may scale them in place. The answer goes
// through done only after playback has drained or failed.
struct PlayRequest {
    DecodedSound sound;
    float volume;
    utils::OneShot<Result<void>>::Sender done;
};

// The running output: the device key it serves and its request queue.
struct SoundOutput {
    // An empty value is a key of its own: asking again without a device reuses the output that was
    // started without one.
    std::optional<std::string> device;
    utils::Channel<PlayRequest>::Sender requests;
};

// Guards g_output and stays locked while a new output opens, so two callers asking for the same
// device at once don't start two threads.
std::mutex g_output_mutex;
std::optional<SoundOutput> g_output;

void sound_output_loop(std::optional<std::string> device, utils::OneShot<Result<void>>::Sender ready,
    utils::Channel<PlayRequest>::Receiver requests)
{
    auto const started = SteadyClock::now();
    auto resolved = resolve_output_sink(device);
    if (!resolved) {
        ready.send(resolved.error());
        return;
    }
    auto const sink = std::move(resolved).value();
    pa_simple* stream = nullptr;
    std::optional<std::pair<std::uint32_t, std::uint16_t>> format;
    // Reuses the stream while rate and channel count match, otherwise frees it and connects anew.
    // A failed connection leaves stream null, so the format check is skipped and the next request
    // tries again.
    auto const open = [&](std::uint32_t rate, std::uint16_t channels) -> Result<void> {
        if (stream && format == std::pair { rate, channels })
            return {};
        if (stream)
            pa_simple_free(stream);
        pa_sample_spec spec { PA_SAMPLE_FLOAT32LE, rate, static_cast<std::uint8_t>(channels) };
        int error = 0;
        stream = pa_simple_new(nullptr, "korvid", PA_STREAM_PLAYBACK, sink ? sink->c_str() : nullptr, "feedback sound", &spec, nullptr, nullptr, &error);
        if (!stream)
            return Error::format("Error opening the stream with the OS: {}", pa_strerror(error));
        format = std::pair { rate, channels };
        return {};
    };
    // Opens ahead in the format decode_sound_file delivers, so sounds decoded that way need no
    // reconnection.
    auto opened = open(audio_toolkit::audio::kSpeechSampleRate, 1);
    if (!opened) {
        ready.send(opened.error());
        return;
    }
    log::info(kLogTarget, "Ton-Ausgang geöffnet in {}ms (bleibt für den nächsten Ton offen)",
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started).count());
    ready.send(Result<void> {});
    auto const play = [&](std::vector<float> const& samples) -> Result<void> {
        int error = 0;
        // The write only hands over the samples; the drain blocks until the server has played
        // them. On failure the stream is freed and set to null, which is what the loop below tests
        // before it reconnects.
        if (pa_simple_write(stream, samples.data(), samples.size() * sizeof(float), &error) < 0
            || pa_simple_drain(stream, &error) < 0) {
            pa_simple_free(stream);
            stream = nullptr;
            format.reset();
            return Error::format("Could not start playing the stream: {}", pa_strerror(error));
        }
        return {};
    };
    while (auto request = requests.recv()) {
        auto& samples = request->sound.samples;
        // The volume is applied once, before the first attempt, so a retry plays the same scaled
        // samples and doesn't reduce them twice.
        for (auto& s : samples)
            s *= request->volume;
        auto result = open(request->sound.rate, request->sound.channels);
        if (result)
            result = play(samples);
        // A stream that the server dropped while it stood open: one fresh connection.
        if (!result && !stream && open(request->sound.rate, request->sound.channels))
            result = play(samples);
        request->done.send(std::move(result));
    }
    if (stream)
        pa_simple_free(stream);
    log::debug(kLogTarget, "Sound output replaced");
}

// The queue of the output for this device, starting (or replacing) the output thread.
Result<utils::Channel<PlayRequest>::Sender> start_sound_output(std::optional<std::string> const& device)
{
    std::lock_guard lock(g_output_mutex);
    if (g_output && g_output->device == device)
        return g_output->requests;
    auto [ready_tx, ready_rx] = utils::OneShot<Result<void>>::make();
    auto [requests_tx, requests_rx] = utils::Channel<PlayRequest>::make();
    utils::spawn_named_thread(kSoundThreadName, [device, ready = std::move(ready_tx), requests = std::move(requests_rx)]() mutable {
        sound_output_loop(device, std::move(ready), std::move(requests));
    }).detach();
    utils::ReceiveStatus status {};
    // The thread reports readiness only after its stream is open. On a timeout or an error
    // g_output stays untouched, so an earlier output remains registered and a later call starts
    // afresh.
    auto answer = ready_rx.receive_for(kOpenBound, &status);
    if (status == utils::ReceiveStatus::TimedOut)
        return Error("the sound output did not open in time");
    if (!answer)
        return Error("receiving on a closed channel");
    if (!*answer)
        return answer->error();
    // Dropping the old queue ends the old thread once it has played what it holds.
    g_output = SoundOutput { device, requests_tx };
    return std::move(requests_tx);
}

// By content, not by name: any format the media decoder reads plays.
Result<DecodedSound> decode_sound_file(std::filesystem::path const& path)
{
    auto samples = TRY(audio_toolkit::audio::decode_audio_file(path));
    return DecodedSound { audio_toolkit::audio::kSpeechSampleRate, 1, std::move(samples) };
}

}

// Custom with stop set gives custom_stop.wav in the app data folder; other themes use their stored
// name under resources. Without the folder the theme needs, there is no path.
std::optional<std::filesystem::path> sound_file_path(SoundFolders const& folders, settings::SoundTheme theme, bool stop)
{
    char const* const kind = stop ? "_stop.wav" : "_start.wav";
    if (theme == settings::SoundTheme::Custom) {
        if (!folders.app_data_folder)
            return std::nullopt;
        return *folders.app_data_folder / (std::string("custom") + kind);
    }
    if (!folders.resource_dir)
        return std::nullopt;
    return *folders.resource_dir / "resources" / (std::string(settings::stored_name(theme)) + kind);
}

Result<void> play_sound_file(settings::SettingsStore& store, std::filesystem::path const& path, SoundDecoder const& decoder)
{
    // Settings are read for each sound, so a changed device or volume applies from the next one.
    auto const settings = settings::get_settings(store);
    auto queue = TRY(start_sound_output(settings.selected_output_device));
    // With the error code, a failing file system query counts as a missing file and doesn't throw.
    std::error_code exists_error;
    if (!std::filesystem::exists(path, exists_error))
        return Error::format("No such file or directory (os error 2)");
    auto sound = TRY(decoder ? decoder(path) : decode_sound_file(path));
    // The sample count covers all channels, hence the division by both: 48000 samples at 48000 Hz
    // in stereo last 500 ms, and the wait below then allows 5.5 seconds.
    auto const length = std::chrono::milliseconds(sound.samples.size() * 1000 / (std::size_t(sound.rate) * sound.channels));
    auto [done_tx, done_rx] = utils::OneShot<Result<void>>::make();
    if (!queue.send(PlayRequest { std::move(sound), settings.audio_feedback_volume, std::move(done_tx) }))
        return Error("the sound output has ended");
    utils::ReceiveStatus status {};
    auto played = done_rx.receive_for(length + kPlaySlack, &status);
    if (status == utils::ReceiveStatus::TimedOut)
        return Error("the sound did not finish in time");
    if (!played)
        return Error("the sound output has ended");
    return *played;
}

void play_feedback_sound(settings::SettingsStore& store, std::filesystem::path const& path, SoundDecoder const& decoder)
{
    if (auto played = play_sound_file(store, path, decoder); !played)
        log::error(kLogTarget, "Failed to play sound '{}': {}", path.string(), played.error().message());
}

// Returns at once; the store is captured by reference and must outlive the detached thread.
void play_feedback_sound_detached(settings::SettingsStore& store, std::filesystem::path path, SoundDecoder decoder)
{
    // A sound that cannot start its thread is lost, never the dictation that asked for it.
    auto const shown = path.string();
    try {
        std::thread([&store, path = std::move(path), decoder = std::move(decoder)] { play_feedback_sound(store, path, decoder); }).detach();
    } catch (std::system_error const& error) {
        // The path has already moved into the thread's closure, so the message uses the copy taken
        // beforehand.
        log::error(kLogTarget, "Failed to play sound '{}': {}", shown, error.what());
    }
}

void spawn_prewarm(settings::SettingsStore& store)
{
    auto const settings = settings::get_settings(store);
    if (!settings.audio_feedback)
        return;
    // Only the device is copied into the thread, so it doesn't depend on the store. A failure is
    // logged at debug level because the next sound tries to open the output itself.
    std::thread([device = settings.selected_output_device] {
        if (auto started = start_sound_output(device); !started)
            log::debug(kLogTarget, "Sound output prewarm failed: {}", started.error().message());
    }).detach();
}

}
