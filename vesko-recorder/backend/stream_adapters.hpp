#pragma once

// Adapters between a stream layer that hands over buffers typed by the device's sample format
// and the capture pipeline's two callbacks. The data adapters only tag; all per-sample work is
// the pipeline's.

#include "vesko-recorder/backend/backend.hpp"
#include "vesko-recorder/backend/classify.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace vesko::recorder {

template<SampleFormat F> struct SampleType;
template<> struct SampleType<SampleFormat::U8> { using type = std::uint8_t; };
template<> struct SampleType<SampleFormat::I8> { using type = std::int8_t; };
template<> struct SampleType<SampleFormat::U16> { using type = std::uint16_t; };
template<> struct SampleType<SampleFormat::I16> { using type = std::int16_t; };
template<> struct SampleType<SampleFormat::U24> { using type = std::uint32_t; };
template<> struct SampleType<SampleFormat::I24> { using type = std::int32_t; };
template<> struct SampleType<SampleFormat::U32> { using type = std::uint32_t; };
template<> struct SampleType<SampleFormat::I32> { using type = std::int32_t; };
template<> struct SampleType<SampleFormat::U64> { using type = std::uint64_t; };
template<> struct SampleType<SampleFormat::I64> { using type = std::int64_t; };
template<> struct SampleType<SampleFormat::F32> { using type = float; };
template<> struct SampleType<SampleFormat::F64> { using type = double; };

std::size_t sample_bytes(SampleFormat);

// Device timing of a buffer; the pipeline never sees it.
struct StreamTimestamps {
    std::uint64_t capture_ns { 0 };
};

// A buffer in another format than the stream's is an internal fault of the stream layer: the
// adapter forwards nothing and throws, which ends the capture thread.
struct FormatMismatch : std::logic_error {
    using std::logic_error::logic_error;
};

template<SampleFormat F>
class DataAdapter {
public:
    using Sample = typename SampleType<F>::type;
    explicit DataAdapter(DataCallback callback) : m_callback(std::move(callback)) {}

    void operator()(SampleFormat buffer_format, Sample const* data, std::size_t samples, StreamTimestamps const&) const
    {
        if (buffer_format != F)
            throw FormatMismatch("the stream layer delivered a buffer in another format");
        m_callback(CapturedSamples { F, data, samples });
    }

private:
    DataCallback m_callback;
};

class ErrorAdapter {
public:
    explicit ErrorAdapter(ErrorCallback callback) : m_callback(std::move(callback)) {}
    void operator()(LayerError error) const { m_callback(backend_error_from_layer_error(std::move(error))); }

private:
    ErrorCallback m_callback;
};

}
