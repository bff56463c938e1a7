/*
 * Plays scripted microphones in-process, so a recorder can be tested without audio hardware.
 * FakeBackend looks up a FakeDevice and hands out a FakeOpenedDevice holding a copy, which in turn
 * builds a FakeStream with a further copy. The stream's thread evaluates the device's signal,
 * encodes it in the device's sample format and passes the buffer through a typed adapter to the
 * data callback. The copies share one StreamControl, through which a test steers a running stream
 * and reads its counters.
 */
#include "fake_backend.hpp"

#include <cstring>

namespace vesko::recorder::testing {

namespace {

// `i` counts elements of T, not bytes, so `out` must be aligned for T.
template<typename T>
void store(void* out, std::size_t i, T value)
{
    static_cast<T*>(out)[i] = value;
}

// Maps [-1, 1] to a signed integer of the given width, clamping because full scale has no positive
// counterpart: with 8 bits, 1.0 gives 128 and is cut to 127, while -1.0 gives -128 and stays.
std::int64_t scaled(float value, int bits)
{
    auto const full = std::ldexp(static_cast<double>(value), bits - 1);
    auto const top = std::ldexp(1.0, bits - 1);
    return static_cast<std::int64_t>(std::clamp(std::round(full), -top, top - 1));
}

}

void encode_sample(SampleFormat format, float v, void* out, std::size_t i)
{
    switch (format) {
    case SampleFormat::U8:
        // Unsigned formats are offset binary: silence is 128, -1.0 becomes 0 and 1.0 becomes 127 +
        // 128 = 255.
        return store<std::uint8_t>(out, i, static_cast<std::uint8_t>(scaled(v, 8) + 128));
    case SampleFormat::I8:
        return store<std::int8_t>(out, i, static_cast<std::int8_t>(scaled(v, 8)));
    case SampleFormat::U16:
        return store<std::uint16_t>(out, i, static_cast<std::uint16_t>(scaled(v, 16) + 32768));
    case SampleFormat::I16:
        return store<std::int16_t>(out, i, static_cast<std::int16_t>(scaled(v, 16)));
    case SampleFormat::U24:
        // 24-bit samples occupy four bytes each; here silence is 0x800000 and the top byte stays
        // zero.
        return store<std::uint32_t>(out, i, static_cast<std::uint32_t>(scaled(v, 24) + 0x800000));
    case SampleFormat::I24:
        return store<std::int32_t>(out, i, static_cast<std::int32_t>(scaled(v, 24)));
    case SampleFormat::U32:
        return store<std::uint32_t>(out, i, static_cast<std::uint32_t>(scaled(v, 32) + 0x80000000ll));
    case SampleFormat::I32:
        return store<std::int32_t>(out, i, static_cast<std::int32_t>(scaled(v, 32)));
    case SampleFormat::U64:
        return store<std::uint64_t>(out, i, static_cast<std::uint64_t>(scaled(v, 63)) << 1 ^ 0x8000000000000000ull);
    case SampleFormat::I64:
        return store<std::int64_t>(out, i, static_cast<std::int64_t>(scaled(v, 63)) * 2);
    case SampleFormat::F32:
        return store<float>(out, i, v);
    case SampleFormat::F64:
        return store<double>(out, i, static_cast<double>(v));
    }
}

namespace {

using Deliver = std::function<void(void const*, std::size_t)>;

// The format is fixed at compile time here, so the untyped buffer can be cast to the sample type
// that matches it. Each buffer carries the same timestamp, 42.
template<SampleFormat F>
Deliver adapter_for(DataCallback on_data)
{
    DataAdapter<F> adapter(std::move(on_data));
    return [adapter = std::move(adapter)](void const* data, std::size_t samples) {
        adapter(F, static_cast<typename DataAdapter<F>::Sample const*>(data), samples, StreamTimestamps { 42 });
    };
}

template<std::size_t... I>
Deliver pick_adapter(SampleFormat format, DataCallback on_data, std::index_sequence<I...>)
{
    // Turns the runtime format into a template argument by comparing it with each index in turn.
    // `on_data` is copied, not moved, because the assignment is expanded once per format. A format
    // outside the index range leaves the result empty, and calling that throws.
    Deliver result;
    ((format == static_cast<SampleFormat>(I) ? (result = adapter_for<static_cast<SampleFormat>(I)>(on_data), 0) : 0), ...);
    return result;
}

// The stream's capture thread: one buffer per period, in the device's own format.
class FakeStream final : public InputStreamHandle {
public:
    FakeStream(FakeDevice const& device, DataCallback on_data, ErrorCallback on_error)
        : m_device(device)
        , m_deliver(pick_adapter(device.format.sample_format, std::move(on_data), std::make_index_sequence<kSampleFormatCount>()))
        , m_on_error(std::move(on_error))
    {
        m_device.control->builds.fetch_add(1);
        // Started last, since the thread uses the other members at once.
        m_thread = std::thread([this] { run(); });
    }

    ~FakeStream() override
    {
        // The capture thread keeps delivering during this delay, as a device that is slow to close
        // would. `releases` rises only after the join, so a test that sees it knows no further
        // callback will come.
        std::this_thread::sleep_for(m_device.release_delay);
        m_stop.store(true);
        m_thread.join();
        m_device.control->releases.fetch_add(1);
    }

private:
    void run()
    {
        // An exception leaving a thread's function would terminate the whole test process.
        try {
            loop();
        } catch (...) {
            // A panic ends the capture thread; the stream simply stops calling back.
        }
    }

    void loop()
    {
        auto const& format = m_device.format;
        // 48000 Hz with a 10 ms period gives 480 frames. The division truncates, and the minimum
        // of one keeps a very short period from producing empty buffers.
        auto const frames = std::max<std::uint64_t>(1, format.sample_rate * m_device.period.count() / 1000);
        std::vector<std::byte> buffer(frames * format.channels * sample_bytes(format.sample_format));
        std::uint64_t position = 0;
        auto next = std::chrono::steady_clock::now();
        auto& control = *m_device.control;
        while (!m_stop.load()) {
            // Deadlines advance from the previous deadline and not from the current time, so slow
            // callbacks don't add up to drift.
            next += m_device.period;
            std::this_thread::sleep_until(next);
            std::optional<LayerError> error;
            {
                // The lock covers only the removal, so the error callback runs without it and may
                // itself inject another error. At most one error is reported per period, oldest
                // first.
                std::lock_guard lock(control.mutex);
                if (!control.pending_errors.empty()) {
                    error = std::move(control.pending_errors.front());
                    control.pending_errors.pop_front();
                }
            }
            if (error)
                m_on_error(std::move(*error));
            // Checked after the errors, so a stalled stream can still report them. `position`
            // stands still meanwhile, and the signal resumes where it left off.
            if (control.stalled.load())
                continue;
            if (control.throw_in_capture.load())
                throw std::runtime_error("capture callback fault");
            // Channels are interleaved: in stereo, frame 3 of channel 1 lands at sample index 7.
            for (std::uint64_t f = 0; f < frames; ++f)
                for (std::uint16_t c = 0; c < format.channels; ++c)
                    encode_sample(format.sample_format, m_device.signal(position + f, c), buffer.data(), f * format.channels + c);
            m_deliver(buffer.data(), frames * format.channels);
            position += frames;
            // Counted after the callback returned, so the total covers only buffers fully handed
            // over.
            control.frames_sent.fetch_add(frames);
        }
    }

    FakeDevice m_device;
    Deliver m_deliver;
    ErrorAdapter m_on_error;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

class FakeOpenedDevice final : public OpenedDevice {
public:
    // The channel count is taken from the format, so device() and format() can't disagree.
    explicit FakeOpenedDevice(FakeDevice device) : m_device(std::move(device)) { m_device.record.channels = m_device.format.channels; }
    InputDevice const& device() const override { return m_device.record; }
    StreamFormat format() const override { return m_device.format; }
    Expected<std::unique_ptr<InputStreamHandle>, BackendError> build_input_stream(DataCallback on_data, ErrorCallback on_error) override
    {
        // The delay comes before the error check, so a failing build can be slow as well.
        std::this_thread::sleep_for(m_device.build_delay);
        if (m_device.build_error)
            return unexpected(*m_device.build_error);
        return std::unique_ptr<InputStreamHandle>(new FakeStream(m_device, std::move(on_data), std::move(on_error)));
    }

private:
    FakeDevice m_device;
};

}

Expected<std::vector<InputDevice>, BackendError> FakeBackend::list_input_devices()
{
    if (list_error)
        return unexpected(*list_error);
    std::vector<InputDevice> records;
    for (auto const& device : devices) {
        auto record = device.record;
        record.channels = device.format.channels;
        // Derived afresh on each call, so changing `default_id` moves the mark whatever the stored
        // record says.
        record.is_default = default_id && *default_id == record.id;
        records.push_back(record);
    }
    return records;
}

Expected<std::unique_ptr<OpenedDevice>, BackendError> FakeBackend::fetch_config(std::optional<std::string> device_id)
{
    // An explicit ID wins over the default. A default that names no listed device ends in the same
    // error as an unknown ID.
    auto const wanted = device_id ? device_id : default_id;
    if (!wanted)
        return unexpected(BackendError { "No input device found", BackendErrorKind::Unavailable });
    for (auto const& device : devices) {
        if (device.record.id != *wanted)
            continue;
        if (device.fetch_error)
            return unexpected(*device.fetch_error);
        return std::unique_ptr<OpenedDevice>(new FakeOpenedDevice(device));
    }
    return unexpected(BackendError { "No input device with ID " + *wanted, BackendErrorKind::Unavailable });
}

FakeDevice fake_device(std::string name, StreamFormat format, Signal signal)
{
    FakeDevice device;
    device.record.id = "fake:" + name;
    device.record.name = std::move(name);
    device.record.backend = "Fake";
    device.record.id_is_stable = true;
    device.format = format;
    // The fallback tone is built for the actual rate; the member's default assumes 48000 Hz and
    // would sound at about 147 Hz on a 16000 Hz device.
    device.signal = signal ? std::move(signal) : sine(440.0, format.sample_rate);
    return device;
}

std::shared_ptr<FakeBackend> backend_with(std::vector<FakeDevice> devices)
{
    auto backend = std::make_shared<FakeBackend>();
    backend->devices = std::move(devices);
    // Without devices there is no default either, so fetch_config() without an ID reports that
    // none was found.
    if (!backend->devices.empty())
        backend->default_id = backend->devices.front().record.id;
    return backend;
}

}
