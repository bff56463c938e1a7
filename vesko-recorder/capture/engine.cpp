/*
 * Opens an input device, builds the capture path, and keeps the error handling that goes with it.
 * Captured samples go from the stream's data callback into a ring, whose reading end is handed
 * back with a pipeline that converts to the output rate and cuts chunks. Stream errors take
 * another route, as commands to the device thread or as an overrun count. The Engine ties these
 * together: it holds the device, the stream's start time and the stored failure, which the error
 * helpers read.
 */
#include "vesko-recorder/capture/engine.hpp"

#include "vesko-recorder/backend/classify.hpp"

#include "utils/logging.hpp"
#include "utils/thread_name.hpp"

#include <fmt/format.h>

#include <system_error>

namespace vesko::recorder {

namespace log = korvid::log;

// Attaches only what the engine knows so far: an error made before the device is set names no
// device, and one made before the stream has started carries no elapsed time.
RecorderError new_error(Engine const& engine, RecorderErrorKind kind)
{
    RecorderError error(kind);
    if (auto const* device = engine.device.get())
        error.set_device(*device);
    if (auto const* started = engine.stream_started.get()) {
        // Clamped at zero because the counts below are cast to unsigned types, where a negative
        // value would wrap to a huge one.
        auto const elapsed = std::max(Duration::zero(), engine.now() - *started);
        auto const secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
        error.set_elapsed(Elapsed { static_cast<std::uint64_t>(secs.count()),
            static_cast<std::uint32_t>((elapsed - secs).count()) });
    }
    return error;
}

RecorderError set_failure(Engine& engine, RecorderError error)
{
    // Only the caller whose error gets stored wakes the device thread. The result is read back
    // from the engine, so a later caller receives the stored failure and not the one it passed in.
    if (engine.failure.set(std::move(error)))
        engine.commands.send(DeviceCommand::wake());
    return engine.failure.wait_get().clone();
}

std::optional<RecorderError> stored_failure(Engine const& engine)
{
    if (auto const* failure = engine.failure.get())
        return failure->clone();
    return std::nullopt;
}

std::optional<Instant> recorded_instant(Engine const& engine)
{
    // The lock covers just the copy, so the value may be out of date by the time the caller uses
    // it.
    std::lock_guard lock(engine.recording_mutex);
    return engine.recording_started;
}

// Leaves the slot empty, so a repeated call does nothing.
void release_stream(std::unique_ptr<InputStreamHandle>& slot, Clock const& clock)
{
    if (!slot)
        return;
    auto const started = clock.since_boot();
    slot.reset();
    log::debug(kEngineTarget, "stream released in {}", short_duration(clock.since_boot() - started));
}

// Exceptions end here; on the notifier's thread an escaping one would terminate the process.
void run_failure_handler(FailureHandler handler, RecorderError error)
{
    try {
        handler(std::move(error));
    } catch (...) {
        log::error(kEngineTarget, "the failure handler panicked");
    }
    handler = nullptr;
}

// The thread is detached and nobody joins it, so the handler must own whatever it uses. If the
// thread cannot be spawned, the handler is not run and the log line is the only trace.
void spawn_failure_notifier(FailureHandler handler, RecorderError error)
{
    try {
        auto thread = korvid::utils::spawn_named_thread("vesko-recorder-notify",
            [handler = std::move(handler), error = std::move(error)]() mutable {
                run_failure_handler(std::move(handler), std::move(error));
            });
        thread.detach();
    } catch (std::system_error const& e) {
        log::error(kEngineTarget, "cannot spawn the failure notification thread: {}", e.what());
    }
}

// Rethrows the payload to find its type, so it must not be null. Types other than the three caught
// by name give the fixed text.
std::string failure_payload_text(std::exception_ptr payload)
{
    try {
        std::rethrow_exception(payload);
    } catch (std::exception const& e) {
        return e.what();
    } catch (std::string const& text) {
        return text;
    } catch (char const* text) {
        return text;
    } catch (...) {
    }
    return "non-string panic payload";
}

std::uint64_t default_frames_per_chunk(std::uint32_t rate)
{
    // One hundredth of a second, rounded to the nearest frame: 44100 Hz gives 441 and 22050 Hz
    // gives 221. Rates below 50 would give 0, hence the minimum of 1.
    return std::max<std::uint64_t>(1, (static_cast<std::uint64_t>(rate) + 50) / 100);
}

namespace {

constexpr std::uint64_t kMaxChunkSeconds = 10;

// The stream's error callback: overruns are counted once audio flows, real-time refusals are
// dropped, everything else goes to the device thread.
void post_stream_error(DeviceCommands::Sender const& commands, Engine& engine, BackendError error)
{
    switch (error.kind) {
    case BackendErrorKind::Overrun:
        if (engine.audio_callbacks.load(std::memory_order_relaxed) != 0)
            engine.xruns.fetch_add(1, std::memory_order_relaxed);
        return;
    case BackendErrorKind::RealtimeDenied:
        return;
    default:
        commands.send(DeviceCommand::stream_error(std::move(error)));
    }
}

}

Expected<BuiltCapture, RecorderError> build_capture_pipeline(CaptureBackend& backend, RecorderConfig const& config,
    std::shared_ptr<Engine> const& engine, DeviceCommands::Sender commands, Instant open_started,
    Duration stop_drain_bound)
{
    // Only an explicit denial stops the open; other consent states go on to the device.
    if (backend.checks_consent_at_start() && backend.check_microphone_access() == MicrophoneConsent::Denied)
        return unexpected(microphone_access_denied_error(new_error(*engine, RecorderErrorKind::PermissionDenied)));

    auto fetched = backend.fetch_config(config.device_id);
    if (!fetched)
        return unexpected(recorder_error_from_backend(fetched.error(), std::nullopt));
    auto opened = std::move(fetched).value();

    InputDevice const device = opened->device();
    // Set before the checks below, so that errors made by `fail` name the device.
    engine->device.set(device);

    auto const format = opened->format();
    auto const device_rate = format.sample_rate;
    auto const device_channels = format.channels;
    auto fail = [&](RecorderErrorKind kind, std::string message) {
        auto error = new_error(*engine, kind);
        error.set_detail(std::move(message));
        return unexpected(std::move(error));
    };
    if (device_channels == 0 || device_rate == 0)
        return fail(RecorderErrorKind::Backend,
            fmt::format("the device reports {} channels at {} Hz", device_channels, device_rate));

    // Average and Channel both deliver one channel; only All changes this.
    std::uint16_t out_channels = 1;
    switch (config.channel_selection.kind) {
    case ChannelSelection::Kind::All:
        out_channels = device_channels;
        break;
    case ChannelSelection::Kind::Average:
        break;
    case ChannelSelection::Kind::Channel:
        if (config.channel_selection.index >= device_channels)
            return fail(RecorderErrorKind::InvalidChannel,
                fmt::format("channel {} requested; the device has {} (numbered from 0)", config.channel_selection.index,
                    device_channels));
        break;
    }

    auto const output_rate = config.sample_rate.value_or(device_rate);
    auto const frames_per_chunk = config.frames_per_chunk.value_or(default_frames_per_chunk(output_rate));
    // At 48000 Hz the limit is 480000 frames, and exactly that many is still accepted.
    if (frames_per_chunk > kMaxChunkSeconds * output_rate)
        return fail(RecorderErrorKind::UnsupportedFormat,
            fmt::format("frames_per_chunk {} is more than {} s at {} Hz", frames_per_chunk, kMaxChunkSeconds, output_rate));

    std::unique_ptr<Resampler> resampler;
    // With equal rates the pipeline gets a null resampler.
    if (device_rate != output_rate) {
        auto created = Resampler::create(device_rate, output_rate, out_channels);
        if (!created)
            return fail(RecorderErrorKind::UnsupportedFormat,
                fmt::format("cannot resample {} Hz to {} Hz: {}", device_rate, output_rate, created.error()));
        resampler = std::move(created).value();
    }
    auto pipeline
        = std::make_unique<CapturePipeline>(std::move(resampler), out_channels, frames_per_chunk, device_rate, output_rate);

    // Two seconds of audio, counted at the device rate because conversion happens after the ring.
    // Stereo at 48000 Hz takes 192000 samples.
    auto ring = create_ring(2ull * out_channels * device_rate);
    pretouch_ring(ring);

    auto producer = std::make_shared<CaptureProducer>(
        CaptureProducer { config.channel_selection, std::move(ring.producer), engine, device_channels });
    DataCallback on_data = [producer](CapturedSamples const& samples) { produce(*producer, samples); };
    // Drops the local reference, so the producer and its end of the ring live as long as the data
    // callback does.
    producer.reset();
    ErrorCallback on_error = [commands = std::move(commands), engine = engine](BackendError error) {
        post_stream_error(commands, *engine, std::move(error));
    };

    auto const t0 = engine->now();
    auto stream = opened->build_input_stream(std::move(on_data), std::move(on_error));
    opened.reset();
    if (!stream) {
        ring.consumer.release();
        return unexpected(recorder_error_from_backend(stream.error(), device));
    }
    auto const t1 = engine->now();
    // From here on, new errors carry an elapsed time, measured from the moment the build returned.
    engine->stream_started.set(t1);
    log::debug(kEngineTarget, "stream built and started in {}", short_duration(t1 - t0));

    BuiltCapture built;
    built.stream = std::move(stream).value();
    built.opened.device = device;
    // The channel count of the opened format replaces the one in the device description.
    built.opened.device.channels = device_channels;
    built.opened.device_rate = device_rate;
    built.opened.device_channels = device_channels;
    built.opened.output_rate = output_rate;
    built.opened.output_channels = out_channels;
    built.opened.frames_per_chunk = frames_per_chunk;
    // The caller's instant from before the open, not the later stream start.
    built.opened.opened_at = open_started;
    built.opened.delivery.ring = std::move(ring.consumer);
    built.opened.delivery.pipeline = std::move(pipeline);
    built.opened.delivery.channels = out_channels;
    built.opened.delivery.device_rate = device_rate;
    built.opened.delivery.stop_drain_bound = stop_drain_bound;
    return built;
}

}
