/*
 * Captures audio through PulseAudio: it lists the server's sources, resolves one to a device with
 * its format, and runs a record stream whose buffers reach the caller's callbacks. A listing or an
 * opening makes its own server connection with its own main-loop thread; a listing drops it
 * afterwards, while an opening hands it on to the opened device and then to the running stream.
 * Once that thread runs, other threads hold the loop's lock for context and stream calls, and
 * waiting releases it so that callbacks can run and signal. Teardown detaches the callbacks, stops
 * the thread, then frees the callback state.
 */
#include "vesko-recorder/backend/pulse/pulse_backend.hpp"

#include "vesko-recorder/backend/devices.hpp"
#include "vesko-recorder/backend/stream_adapters.hpp"
#include "vesko-recorder/capture/clock.hpp"

#include "utils/logging.hpp"

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace vesko::recorder {

namespace log = korvid::log;

LayerErrorCategory pulse_error_category(int pa_error, bool during_stream)
{
    switch (pa_error) {
    case PA_ERR_ACCESS:
        return LayerErrorCategory::PermissionDenied;
    case PA_ERR_NOENTITY:
    // A killed entity is treated like a missing one; during a stream both lead to the recorder's
    // lost-device handling.
    case PA_ERR_KILLED:
        return LayerErrorCategory::DeviceNotAvailable;
    case PA_ERR_BUSY:
        return LayerErrorCategory::DeviceBusy;
    case PA_ERR_CONNECTIONTERMINATED:
        // The one code that depends on the moment: a connection lost in mid-stream becomes
        // StreamInvalidated, while the same loss during setup becomes HostUnavailable, whose
        // starting kind is Other.
        return during_stream ? LayerErrorCategory::StreamInvalidated : LayerErrorCategory::HostUnavailable;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_VERSION:
    case PA_ERR_PROTOCOL:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_AUTHKEY:
        return LayerErrorCategory::HostUnavailable;
    case PA_ERR_INVALID:
    case PA_ERR_TOOLARGE:
        return LayerErrorCategory::InvalidInput;
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_NOTIMPLEMENTED:
        return LayerErrorCategory::UnsupportedOperation;
    case PA_ERR_INTERNAL:
    case PA_ERR_MODINITFAILED:
        return LayerErrorCategory::BackendSpecific;
    default:
        return LayerErrorCategory::Other;
    }
}

namespace {

// The server's text travels with the category because classify_backend_error matches on wording as
// well.
LayerError pulse_error(int code, bool during_stream = false)
{
    return LayerError { pulse_error_category(code, during_stream), std::string(pa_strerror(code)) };
}

// One connection to the server with its own threaded main loop.
class PulseConnection {
public:
    // Blocks until the server accepts the connection or refuses it. On an early return the
    // destructor cleans up whatever part has been built, which is why the members start out null
    // and false.
    static Expected<std::unique_ptr<PulseConnection>, LayerError> connect()
    {
        std::unique_ptr<PulseConnection> connection(new PulseConnection);
        connection->m_loop = pa_threaded_mainloop_new();
        if (!connection->m_loop)
            return unexpected(LayerError { LayerErrorCategory::ResourceExhausted, "cannot create the main loop" });
        connection->m_context = pa_context_new(pa_threaded_mainloop_get_api(connection->m_loop), "korvid");
        if (!connection->m_context)
            return unexpected(LayerError { LayerErrorCategory::ResourceExhausted, "cannot create the context" });
        // Set before connecting, so that no state change goes by without a signal.
        pa_context_set_state_callback(connection->m_context, &PulseConnection::on_state, connection.get());
        // Without autospawn, a missing server makes this fail instead of starting one.
        if (pa_context_connect(connection->m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return unexpected(pulse_error(pa_context_errno(connection->m_context)));
        if (pa_threaded_mainloop_start(connection->m_loop) < 0)
            return unexpected(LayerError { LayerErrorCategory::ResourceExhausted, "cannot start the main loop" });
        connection->m_running = true;
        // Declared after connection and therefore released before it on a failing return; the
        // destructor takes the lock itself and joins the loop thread, which could not finish while
        // the lock was held here.
        auto lock = connection->lock();
        while (true) {
            auto const state = pa_context_get_state(connection->m_context);
            if (state == PA_CONTEXT_READY)
                break;
            // The states between connecting and ready count as good, so only a failed or
            // terminated context ends the wait with an error.
            if (!PA_CONTEXT_IS_GOOD(state))
                return unexpected(pulse_error(pa_context_errno(connection->m_context)));
            // Gives up the lock while sleeping and holds it again on return, so the state can be
            // read afresh without a race.
            pa_threaded_mainloop_wait(connection->m_loop);
        }
        return connection;
    }

    ~PulseConnection()
    {
        if (m_context) {
            {
                auto guard = lock();
                // Disconnecting changes the context's state, so the callback goes first and is not
                // called into an object that is being destroyed.
                pa_context_set_state_callback(m_context, nullptr, nullptr);
                pa_context_disconnect(m_context);
                pa_context_unref(m_context);
            }
        }
        // The lock's block has closed by now: stopping joins the loop thread, which needs the lock
        // to finish. The loop itself is freed last, since the context was built on its API.
        if (m_running)
            pa_threaded_mainloop_stop(m_loop);
        if (m_loop)
            pa_threaded_mainloop_free(m_loop);
    }

    // Holds the loop's lock for a scope. Moving passes the duty to unlock on and leaves the source
    // with null, so the lock is released once.
    class Lock {
    public:
        explicit Lock(pa_threaded_mainloop* loop) : m_loop(loop) { pa_threaded_mainloop_lock(m_loop); }
        ~Lock()
        {
            if (m_loop)
                pa_threaded_mainloop_unlock(m_loop);
        }
        Lock(Lock&& other) noexcept : m_loop(std::exchange(other.m_loop, nullptr)) {}

    private:
        pa_threaded_mainloop* m_loop;
    };
    Lock lock() { return Lock(m_loop); }

    pa_threaded_mainloop* loop() const { return m_loop; }
    pa_context* context() const { return m_context; }
    int error() const { return pa_context_errno(m_context); }

    // Waits, lock held, until the operation is done; false when it could not run.
    bool wait(pa_operation* operation)
    {
        // PulseAudio returns no operation when a request could not even be sent.
        if (!operation)
            return false;
        // The request's own callback signals the loop, and so does on_state, which wakes this wait
        // if the connection fails meanwhile. Each wake-up only leads to another look at the state.
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(m_loop);
        // Read before the reference is dropped, as the operation may be gone afterwards; callers
        // must not use the pointer again. A cancelled operation gives false.
        bool const done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
        pa_operation_unref(operation);
        return done;
    }

private:
    PulseConnection() = default;
    // Only wakes whoever waits on the loop; the waiter reads the state itself. It stays in place
    // until install_running_callbacks puts the stream's own handler there.
    static void on_state(pa_context*, void* self)
    {
        pa_threaded_mainloop_signal(static_cast<PulseConnection*>(self)->m_loop, 0);
    }

    pa_threaded_mainloop* m_loop { nullptr };
    pa_context* m_context { nullptr };
    bool m_running { false };
};

// An owned copy of what a source callback sees, because the strings in pa_source_info are valid
// only during that callback.
struct SourceEntry {
    std::string name;
    std::optional<std::string> description;
    pa_sample_spec spec {};
    bool is_monitor { false };
};

struct Listing {
    std::optional<std::string> default_source;
    // build_device_records keeps this order and makes one record per entry, so record i belongs to
    // source i; fetch_config relies on that.
    std::vector<SourceEntry> sources;
};

// The server's default source; none when it has none or cannot say.
std::optional<std::string> default_source_of(PulseConnection& connection)
{
    std::optional<std::string> name;
    auto lock = connection.lock();
    // It can live on the stack because wait() does not return while the operation is still
    // running, so the callback finds it intact.
    struct Context {
        PulseConnection* connection;
        std::optional<std::string>* name;
    } context { &connection, &name };
    auto* op = pa_context_get_server_info(
        connection.context(),
        [](pa_context*, pa_server_info const* info, void* raw) {
            auto* c = static_cast<Context*>(raw);
            // An empty name counts as no default.
            if (info && info->default_source_name && *info->default_source_name)
                *c->name = info->default_source_name;
            pa_threaded_mainloop_signal(c->connection->loop(), 0);
        },
        &context);
    // The result can be ignored: a failed request leaves name empty, which already means no
    // default.
    connection.wait(op);
    return name;
}

SourceEntry source_entry(pa_source_info const& info)
{
    SourceEntry entry;
    entry.name = info.name;
    if (info.description && *info.description)
        entry.description = info.description;
    entry.spec = info.sample_spec;
    // A monitor source carries the index of the sink it listens to; a real input has
    // PA_INVALID_INDEX there.
    entry.is_monitor = info.monitor_of_sink != PA_INVALID_INDEX;
    return entry;
}

// Only the text gains a prefix. The category stays, so the starting kind is still that of the
// underlying failure.
LayerError listing_failure(LayerError error)
{
    error.message = fmt::format("Failed to enumerate audio endpoints: {}", error.message.value_or(""));
    return error;
}

Expected<std::vector<SourceEntry>, BackendError> list_sources(PulseConnection& connection)
{
    std::vector<SourceEntry> sources;
    auto lock = connection.lock();
    struct Context {
        PulseConnection* connection;
        std::vector<SourceEntry>* sources;
    } context { &connection, &sources };
    auto* list_op = pa_context_get_source_info_list(
        connection.context(),
        [](pa_context*, pa_source_info const* info, int eol, void* raw) {
            auto* c = static_cast<Context*>(raw);
            // Called once per source with eol 0 and a last time with a nonzero eol and no source.
            // Only that last call wakes the waiter.
            if (eol == 0 && info && info->name)
                c->sources->push_back(source_entry(*info));
            if (eol != 0)
                pa_threaded_mainloop_signal(c->connection->loop(), 0);
        },
        &context);
    // A failed request discards the sources collected so far instead of passing on a partial list.
    if (!connection.wait(list_op))
        return unexpected(backend_error_from_layer_error(listing_failure(pulse_error(connection.error()))));
    return sources;
}

// Without a default only no record is marked default.
Expected<Listing, BackendError> enumerate_sources(PulseConnection& connection, SourceListingHook const& hook = {})
{
    Listing listing;
    // The default and the list come from two separate requests, so the default may be missing from
    // the list; fetch_config handles that case.
    listing.default_source = default_source_of(connection);
    auto sources = list_sources(connection);
    if (!sources)
        return unexpected(std::move(sources).error());
    listing.sources = std::move(sources).value();
    if (hook) {
        std::vector<std::string> names;
        for (auto const& source : listing.sources)
            names.push_back(source.name);
        // A failure from the hook is reported as if the server's listing had failed.
        if (auto failure = hook(names))
            return unexpected(backend_error_from_layer_error(listing_failure(std::move(*failure))));
        // Sources whose names are no longer in names after the hook are dropped. With "a" and "b"
        // cut down to "b", source "a" goes, though default_source may still say "a".
        std::erase_if(listing.sources, [&](SourceEntry const& source) {
            return std::find(names.begin(), names.end(), source.name) == names.end();
        });
    }
    return listing;
}

// One source by name, read the way the listing reads it.
Expected<SourceEntry, LayerError> source_named(PulseConnection& connection, std::string const& name)
{
    std::optional<SourceEntry> found;
    auto lock = connection.lock();
    struct Context {
        PulseConnection* connection;
        std::optional<SourceEntry>* found;
    } context { &connection, &found };
    auto* op = pa_context_get_source_info_by_name(
        connection.context(), name.c_str(),
        [](pa_context*, pa_source_info const* info, int eol, void* raw) {
            auto* c = static_cast<Context*>(raw);
            if (eol == 0 && info && info->name)
                *c->found = source_entry(*info);
            if (eol != 0)
                pa_threaded_mainloop_signal(c->connection->loop(), 0);
        },
        &context);
    // An empty result is reported as PA_ERR_NOENTITY, whatever the context's last error is, and so
    // is classified as an unavailable device.
    if (!connection.wait(op) || !found)
        return unexpected(pulse_error(found ? connection.error() : PA_ERR_NOENTITY));
    return std::move(*found);
}

// A connection that cannot be made carries the same prefix as a failed listing, also when it
// happens while opening a device.
BackendError connection_failure(LayerError error)
{
    return backend_error_from_layer_error(listing_failure(std::move(error)));
}

// The source name serves as endpoint id and the PulseAudio description as friendly name. The
// second text slot stays empty, so a source without a description is listed as "Unknown".
std::vector<EndpointInfo> endpoints_of(Listing const& listing)
{
    std::vector<EndpointInfo> endpoints;
    for (auto const& source : listing.sources)
        endpoints.push_back(EndpointInfo { source.name, source.description, std::nullopt, source.spec.channels,
            source.is_monitor });
    return endpoints;
}

// With an empty prefix a device id is the plain source name, which is what callers hand back to
// fetch_config.
constexpr DeviceNaming kNaming { "", kPulseBackendName };

std::optional<SampleFormat> map_source_format(pa_sample_format_t format)
{
    switch (format) {
    case PA_SAMPLE_U8:
        return SampleFormat::U8;
    // The server converts on the way to the client, so byte order and companding only decide
    // which native type the stream asks for.
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
        return SampleFormat::I16;
    // Packed and padded 24-bit sources alike become I24, which stream_format requests as one value
    // per native 32-bit word.
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
        return SampleFormat::I24;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
        return SampleFormat::I32;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
        return SampleFormat::F32;
    // No value makes fetch_config refuse the source as an unsupported configuration.
    default:
        return std::nullopt;
    }
}

// Covers the five formats that map_source_format can yield, in native byte order. The others give
// no value, and build_input_stream turns them down.
std::optional<pa_sample_format_t> stream_format(SampleFormat format)
{
    switch (format) {
    case SampleFormat::U8:
        return PA_SAMPLE_U8;
    case SampleFormat::I16:
        return PA_SAMPLE_S16NE;
    case SampleFormat::I24:
        return PA_SAMPLE_S24_32NE;
    case SampleFormat::I32:
        return PA_SAMPLE_S32NE;
    case SampleFormat::F32:
        return PA_SAMPLE_FLOAT32NE;
    default:
        return std::nullopt;
    }
}

// The capture side of one stream: callbacks run on the connection's main-loop thread.
struct StreamCallbacks {
    SampleFormat format { SampleFormat::F32 };
    std::function<void(void const*, std::size_t)> deliver;
    ErrorAdapter on_error { nullptr };
    // Receives sign-extended I24 samples and stays empty for other formats. Its size is fixed
    // before the stream starts, so forward() allocates nothing.
    std::vector<std::int32_t> scratch;
    // Once true, no more data or errors are passed on. It is touched on the loop thread or under
    // the loop's lock, so it needs no atomic.
    bool ended { false };
    pa_stream* stream { nullptr };
    PulseConnection* connection { nullptr };

    void report(LayerError error)
    {
        // The callers are C callbacks of PulseAudio, through which no exception may pass; a
        // throwing error callback ends the capture instead.
        try {
            on_error(std::move(error));
        } catch (...) {
            ended = true;
        }
    }

    // A fault in the pipeline's callback ends this stream's capture, as it would end a capture
    // thread; the process goes on and the watchdog sees the callbacks stop.
    void read()
    {
        // ended is tested before every fragment because forward() may have set it. On failure the
        // readable size is the largest size_t value, so the loop is entered and the peek below
        // reports the error.
        while (!ended && pa_stream_readable_size(stream) > 0) {
            void const* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0) {
                report(pulse_error(pa_context_errno(connection->context()), true));
                ended = true;
                return;
            }
            // The buffer is empty, so there is no fragment to drop.
            if (bytes == 0)
                return;
            try {
                // Null data with a nonzero size marks a hole in the recording: nothing is
                // delivered, but the fragment still has to be dropped.
                if (data)
                    forward(data, bytes);
            } catch (...) {
                ended = true;
            }
            // Also reached after an exception. It must follow forward(), since the data belongs to
            // the library and is valid only until the drop.
            pa_stream_drop(stream);
        }
    }

    void forward(void const* data, std::size_t bytes)
    {
        if (format != SampleFormat::I24) {
            // Counts single samples, not frames: 1920 bytes of stereo I16 are 960 samples.
            deliver(data, bytes / sample_bytes(format));
            return;
        }
        // 24 bits in the low bits of each 32-bit word: sign-extend into the scratch buffer.
        auto const* words = static_cast<std::uint32_t const*>(data);
        auto total = bytes / 4;
        while (total > 0) {
            // A fragment larger than scratch is delivered in several calls. scratch must not be
            // empty, or n would be 0 and the loop would never end; the checks on rate and channels
            // in build_input_stream ensure that.
            auto const n = std::min(total, scratch.size());
            // Shifting left drops the unused top byte, and the signed shift back copies bit 23
            // upwards: 0x00FFFFFF becomes -1, while 0x007FFFFF stays 8388607.
            for (std::size_t i = 0; i < n; ++i)
                scratch[i] = static_cast<std::int32_t>(words[i] << 8) >> 8;
            deliver(scratch.data(), n);
            words += n;
            total -= n;
        }
    }
};

// Fixes the sample type once when the stream is built, so the audio path needs no switch per
// buffer. The void pointer must therefore point to samples of format F.
template<SampleFormat F>
std::function<void(void const*, std::size_t)> make_delivery(DataCallback on_data)
{
    DataAdapter<F> adapter(std::move(on_data));
    return [adapter = std::move(adapter)](void const* data, std::size_t samples) {
        adapter(F, static_cast<typename DataAdapter<F>::Sample const*>(data), samples, StreamTimestamps {});
    };
}

std::function<void(void const*, std::size_t)> delivery_for(SampleFormat format, DataCallback on_data)
{
    switch (format) {
    case SampleFormat::U8:
        return make_delivery<SampleFormat::U8>(std::move(on_data));
    case SampleFormat::I16:
        return make_delivery<SampleFormat::I16>(std::move(on_data));
    case SampleFormat::I24:
        return make_delivery<SampleFormat::I24>(std::move(on_data));
    case SampleFormat::I32:
        return make_delivery<SampleFormat::I32>(std::move(on_data));
    case SampleFormat::F32:
        return make_delivery<SampleFormat::F32>(std::move(on_data));
    // Not reached from build_input_stream, which has already refused the formats without a
    // PulseAudio counterpart.
    default:
        return nullptr;
    }
}

// Owns the connection and the state its callbacks point to. It must not be destroyed from within
// one of those callbacks, because the destructor joins the thread they run on.
class PulseInputStream final : public InputStreamHandle {
public:
    PulseInputStream(std::unique_ptr<PulseConnection> connection, std::unique_ptr<StreamCallbacks> callbacks)
        : m_connection(std::move(connection))
        , m_callbacks(std::move(callbacks))
    {
    }

    ~PulseInputStream() override
    {
        {
            // Keeps the loop thread out while the callbacks are detached. The block ends before
            // the connection is reset, since that takes the lock again and stops the thread.
            auto lock = m_connection->lock();
            m_callbacks->ended = true;
            if (auto* stream = m_callbacks->stream) {
                pa_stream_set_read_callback(stream, nullptr, nullptr);
                pa_stream_set_state_callback(stream, nullptr, nullptr);
                pa_stream_set_overflow_callback(stream, nullptr, nullptr);
                pa_stream_set_moved_callback(stream, nullptr, nullptr);
                pa_stream_disconnect(stream);
                pa_stream_unref(stream);
                m_callbacks->stream = nullptr;
            }
            // This callback also points at m_callbacks, so it has to go before they are freed.
            pa_context_set_state_callback(m_connection->context(), nullptr, nullptr);
        }
        // Stops the main-loop thread; no callback runs after this.
        m_connection.reset();
        // Freed last, when the loop thread is gone; the caller's two callbacks die here, on the
        // destroying thread.
        m_callbacks.reset();
    }

private:
    std::unique_ptr<PulseConnection> m_connection;
    std::unique_ptr<StreamCallbacks> m_callbacks;
};

class PulseOpenedDevice final : public OpenedDevice {
public:
    PulseOpenedDevice(std::unique_ptr<PulseConnection> connection, InputDevice device, StreamFormat format,
        std::optional<std::string> source)
        : m_connection(std::move(connection))
        , m_device(std::move(device))
        , m_format(format)
        , m_source(std::move(source))
    {
    }

    InputDevice const& device() const override { return m_device; }
    StreamFormat format() const override { return m_format; }

    Expected<std::unique_ptr<InputStreamHandle>, BackendError> build_input_stream(
        DataCallback on_data, ErrorCallback on_error) override
    {
        // Moved out before any check, so a failure also leaves the device empty and a second call
        // ends at the "already used" error.
        auto connection = std::move(m_connection);
        // Half a second of frames: 24000 at 48000 Hz. A rate of 1 Hz gives 0, which the check on
        // frames refuses.
        std::uint32_t const frames = m_format.sample_rate / 2;
        log::debug(kPulseTarget, "requesting {}-frame (500 ms) capture buffer from PulseAudio", frames);
        auto const clock = default_clock();
        auto const started = clock->since_boot();
        auto fail = [](LayerError error) { return unexpected(wrap_backend_error("Failed to build input stream", std::move(error))); };
        if (!connection)
            return fail(LayerError { LayerErrorCategory::InvalidInput, "the device was already used" });
        if (m_format.channels < 1)
            return fail(LayerError { LayerErrorCategory::InvalidInput, "channel count must be at least 1" });
        if (m_format.sample_rate < 1)
            return fail(LayerError { LayerErrorCategory::InvalidInput, "sample rate must be at least 1 Hz" });
        if (frames < 1)
            return fail(LayerError { LayerErrorCategory::InvalidInput, "buffer size must be greater than 0" });
        auto const pa_format = stream_format(m_format.sample_format);
        // PulseAudio stores the channel count in 8 bits. Capping at 255 lets pa_sample_spec_valid
        // reject a count that is too high, where plain narrowing would turn 257 into a
        // valid-looking 1.
        pa_sample_spec spec { pa_format.value_or(PA_SAMPLE_INVALID), m_format.sample_rate,
            static_cast<std::uint8_t>(std::min<std::uint16_t>(m_format.channels, 255)) };
        if (!pa_format || !pa_sample_spec_valid(&spec))
            return fail(LayerError { LayerErrorCategory::UnsupportedConfig,
                "Stream configuration could not be converted to a compatible format" });

        auto callbacks = std::make_unique<StreamCallbacks>();
        callbacks->format = m_format.sample_format;
        callbacks->deliver = delivery_for(m_format.sample_format, std::move(on_data));
        callbacks->on_error = ErrorAdapter(std::move(on_error));
        callbacks->connection = connection.get();
        auto const frame_bytes = pa_frame_size(&spec);
        // As many samples as the whole server-side buffer may hold: 24000 frames of stereo make
        // 48000 entries.
        if (m_format.sample_format == SampleFormat::I24)
            callbacks->scratch.assign(std::size_t(frames) * m_format.channels, 0);

        {
            auto lock = connection->lock();
            pa_channel_map map;
            // Extending the default map fills channels that have no standard position with
            // auxiliary ones, so unusual channel counts still get a valid map.
            pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
            auto* stream = pa_stream_new(connection->context(), "korvid capture", &spec, &map);
            if (!stream)
                return fail(pulse_error(connection->error()));
            callbacks->stream = stream;
            auto* raw = callbacks.get();
            // During setup the callback only wakes the loop below, which reads the state itself.
            pa_stream_set_state_callback(
                stream, [](pa_stream*, void* self) { pa_threaded_mainloop_signal(static_cast<StreamCallbacks*>(self)->connection->loop(), 0); },
                raw);
            pa_buffer_attr attr {};
            // For 48000 Hz stereo F32 a frame has 8 bytes: the buffer holds at most 24000 * 8 =
            // 192000 bytes, and a fragment of a fiftieth of a second has 960 * 8 = 7680. The lower
            // bound of 1 keeps the fragment from being empty at rates under 50 Hz.
            attr.maxlength = static_cast<std::uint32_t>(frames * frame_bytes);
            attr.fragsize = static_cast<std::uint32_t>(std::max<std::uint32_t>(1, m_format.sample_rate / 50) * frame_bytes);
            // These fields concern playback; -1 leaves them to the server.
            attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
            // A stream bound to a named source must not be moved to another one. Without a name it
            // starts on the server's default and may be moved along.
            auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | (m_source ? PA_STREAM_DONT_MOVE : 0));
            if (pa_stream_connect_record(stream, m_source ? m_source->c_str() : nullptr, &attr, flags) < 0) {
                auto error = pulse_error(connection->error());
                pa_stream_unref(stream);
                callbacks->stream = nullptr;
                return fail(std::move(error));
            }
            while (true) {
                auto const state = pa_stream_get_state(stream);
                if (state == PA_STREAM_READY)
                    break;
                if (!PA_STREAM_IS_GOOD(state)) {
                    // The error is read while the stream still exists, and the state callback is
                    // cleared before the unref because it points at callbacks, which are freed on
                    // return.
                    auto error = pulse_error(connection->error());
                    pa_stream_set_state_callback(stream, nullptr, nullptr);
                    pa_stream_unref(stream);
                    callbacks->stream = nullptr;
                    return fail(std::move(error));
                }
                pa_threaded_mainloop_wait(connection->loop());
            }
            // Still under the lock, so the running handlers appear together from the loop thread's
            // view. Data that arrived earlier stays queued and goes out with the first read().
            install_running_callbacks(*raw);
        }
        auto const built = clock->since_boot() - started;
        // Play time is logged as zero because there is no separate start: the stream records as
        // soon as it is connected.
        log::debug(kPulseTarget, "build_stream={} play={}", short_duration(built), short_duration(Duration::zero()));
        // The handlers hold raw pointers to both objects. Moving the unique_ptrs leaves the
        // objects where they are, so those pointers stay valid.
        return std::unique_ptr<InputStreamHandle>(new PulseInputStream(std::move(connection), std::move(callbacks)));
    }

private:
    static void install_running_callbacks(StreamCallbacks& callbacks)
    {
        auto* stream = callbacks.stream;
        pa_stream_set_read_callback(
            stream, [](pa_stream*, std::size_t, void* self) { static_cast<StreamCallbacks*>(self)->read(); }, &callbacks);
        pa_stream_set_overflow_callback(
            stream,
            [](pa_stream*, void* self) {
                auto* c = static_cast<StreamCallbacks*>(self);
                // An overflow is reported without setting ended, so the capture goes on after the
                // loss.
                if (!c->ended)
                    c->report(LayerError { LayerErrorCategory::BufferOverrun, std::nullopt });
            },
            &callbacks);
        pa_stream_set_moved_callback(
            stream,
            [](pa_stream*, void* self) {
                auto* c = static_cast<StreamCallbacks*>(self);
                // A move is only reported too; the stream keeps delivering from its new source.
                // Streams bound to a named source are connected so that they are not moved.
                if (!c->ended)
                    c->report(LayerError { LayerErrorCategory::DeviceChanged, std::nullopt });
            },
            &callbacks);
        pa_stream_set_state_callback(
            stream,
            [](pa_stream* s, void* self) {
                auto* c = static_cast<StreamCallbacks*>(self);
                // Only a failure matters here; a stream that ends through its own disconnect is
                // not an error.
                if (c->ended || pa_stream_get_state(s) != PA_STREAM_FAILED)
                    return;
                c->report(pulse_error(pa_context_errno(c->connection->context()), true));
                // When the server goes away, the context and the stream can both fail. Setting
                // ended lets only the first of these reports through.
                c->ended = true;
            },
            &callbacks);
        pa_context_set_state_callback(
            callbacks.connection->context(),
            [](pa_context* context, void* self) {
                auto* c = static_cast<StreamCallbacks*>(self);
                auto const state = pa_context_get_state(context);
                if (c->ended || PA_CONTEXT_IS_GOOD(state))
                    return;
                // Uses a fixed code instead of the context's last error, so losing the server in
                // mid-stream is classified as an invalidated stream.
                c->report(pulse_error(PA_ERR_CONNECTIONTERMINATED, true));
                c->ended = true;
            },
            &callbacks);
    }

    std::unique_ptr<PulseConnection> m_connection;
    InputDevice m_device;
    StreamFormat m_format;
    std::optional<std::string> m_source; // none: follow the server's default source
};

}

PulseBackend::PulseBackend(std::shared_ptr<ConsentStore> consent, SourceListingHook listing_hook)
    : m_consent(std::move(consent))
    , m_listing_hook(std::move(listing_hook))
{
}

Expected<std::vector<InputDevice>, BackendError> PulseBackend::list_input_devices()
{
    auto connection = PulseConnection::connect();
    if (!connection)
        return unexpected(connection_failure(std::move(connection).error()));
    // The listing hook is left out here; it takes part in fetch_config only.
    auto listing = enumerate_sources(*connection.value());
    if (!listing)
        return unexpected(std::move(listing).error());
    return build_device_records(endpoints_of(listing.value()), listing->default_source, kNaming, true);
}

// Resolves the device and its format, then hands over the connection. A given id must match a
// listed source. Without an id the default is taken from the listing if it is there, and otherwise
// looked up on its own.
Expected<std::unique_ptr<OpenedDevice>, BackendError> PulseBackend::fetch_config(std::optional<std::string> device_id)
{
    auto const clock = default_clock();
    auto const started = clock->since_boot();
    auto connection = PulseConnection::connect();
    if (!connection)
        return unexpected(connection_failure(std::move(connection).error()));
    // Not checked yet: a failed listing is fatal only when an id has to be found in it.
    auto listing = enumerate_sources(*connection.value(), m_listing_hook);

    std::optional<InputDevice> device;
    std::optional<pa_sample_spec> spec;
    std::optional<std::string> bound_source;
    std::optional<LayerError> default_source_failure;
    if (device_id) {
        if (!listing)
            return unexpected(std::move(listing).error());
        auto const records = build_device_records(endpoints_of(listing.value()), listing->default_source, kNaming, false);
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (records[i].id == *device_id) {
                device = records[i];
                spec = listing->sources[i].spec;
                bound_source = listing->sources[i].name;
                break;
            }
        }
        if (!device)
            return unexpected(BackendError { fmt::format("No input device with ID {}", *device_id), BackendErrorKind::Unavailable });
    } else {
        // The server's default is asked for apart from the listing, so that a failed listing
        // still opens it.
        auto const default_source = listing ? listing->default_source : default_source_of(*connection.value());
        if (!default_source)
            return unexpected(BackendError { "No input device found", BackendErrorKind::Unavailable });
        if (listing) {
            auto const records = build_device_records(endpoints_of(listing.value()), listing->default_source, kNaming, false);
            for (std::size_t i = 0; i < records.size(); ++i) {
                if (listing->sources[i].name == *default_source) {
                    device = records[i];
                    spec = listing->sources[i].spec;
                    // Binding by name pins the stream to this source, so a later change of the
                    // server's default does not move it.
                    bound_source = listing->sources[i].name;
                    break;
                }
            }
        }
        if (!device) {
            // The default is not among the listed sources: the record comes from the source
            // itself, and the stream follows the server's default.
            InputDevice fallback;
            fallback.id = *default_source;
            fallback.name = "Unknown";
            fallback.backend = kPulseBackendName;
            fallback.is_default = true;
            fallback.id_is_stable = true;
            auto source = source_named(*connection.value(), *default_source);
            if (source) {
                if (source->description)
                    fallback.name = *source->description;
                spec = source->spec;
            } else {
                // Kept for the format step below, so the caller sees the real cause under "Failed
                // to fetch preferred config".
                default_source_failure = std::move(source).error();
            }
            device = fallback;
        }
    }
    log::debug(kPulseTarget, "resolve_device={}", short_duration(clock->since_boot() - started));

    auto const format_started = clock->since_boot();
    // Only the fallback path can get here without a spec, when the default source could not be
    // read.
    if (!spec)
        return unexpected(wrap_backend_error("Failed to fetch preferred config",
            default_source_failure ? std::move(*default_source_failure) : pulse_error(PA_ERR_NOENTITY)));
    auto const sample_format = map_source_format(spec->format);
    if (!sample_format)
        return unexpected(wrap_backend_error("Failed to fetch preferred config",
            LayerError { LayerErrorCategory::UnsupportedConfig, "Device audio format could not be mapped to a supported format" }));
    log::debug(kPulseTarget, "fetch_config={}", short_duration(clock->since_boot() - format_started));
    // The records were built without channel counts, so the number comes from the spec that the
    // stream will use.
    device->channels = spec->channels;
    StreamFormat const format { spec->rate, spec->channels, *sample_format };
    return std::unique_ptr<OpenedDevice>(
        new PulseOpenedDevice(std::move(connection).value(), std::move(*device), format, bound_source));
}

std::shared_ptr<CaptureBackend> default_backend()
{
    static std::mutex mutex;
    // A weak reference shares the back end only while someone holds it; after the last owner lets
    // go, the next call creates a new one.
    static std::weak_ptr<CaptureBackend> shared;
    // Covers both the lookup and the creation, so two threads calling at once get the same object.
    std::lock_guard lock(mutex);
    if (auto existing = shared.lock())
        return existing;
    auto backend = std::make_shared<PulseBackend>();
    shared = backend;
    return backend;
}

}
