/*
 * Converts captured audio between sample rates through libsoxr, in blocks of a fixed frame count,
 * and keeps the buffers around that conversion. Resampler owns the soxr handle; CapturePipeline
 * owns a Resampler, if one is needed, and feeds it either a staged block or one read in place.
 * Converter history carries over from block to block until a reset, which separates one run of
 * audio from the next.
 */
#include "vesko-recorder/capture/resampler.hpp"

#include <fmt/format.h>
#include <soxr.h>

#include <cassert>
#include <numeric>

namespace vesko::recorder {

std::size_t resampler_block_frames(std::uint32_t input_rate, std::uint32_t output_rate)
{
    auto const step = input_rate / std::gcd(input_rate, output_rate);
    // Rounds up to whole steps: 44100 to 16000 Hz has a step of 441, so k is 3 and the block is
    // 1323 frames, which become exactly 480.
    auto const k = std::max<std::size_t>(1, (kNominalBlockFrames + step - 1) / step);
    return k * step;
}

Expected<std::unique_ptr<Resampler>, std::string> Resampler::create(
    std::uint32_t input_rate, std::uint32_t output_rate, std::size_t channels)
{
    // Must precede the block size calculation, where a zero input rate would make the step a zero
    // divisor.
    if (input_rate == 0 || output_rate == 0 || channels == 0)
        return unexpected(fmt::format("invalid parameters: {} Hz to {} Hz with {} channels", input_rate, output_rate, channels));
    soxr_error_t error = nullptr;
    auto io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    auto quality = soxr_quality_spec(SOXR_HQ, 0);
    auto runtime = soxr_runtime_spec(1);
    auto* handle = soxr_create(input_rate, output_rate, static_cast<unsigned>(channels), &error, &io, &quality, &runtime);
    if (error || !handle) {
        // No Resampler owns the handle yet, so it is freed by hand here.
        if (handle)
            soxr_delete(handle);
        return unexpected(std::string(error ? error : "soxr_create failed"));
    }
    std::unique_ptr<Resampler> resampler(new Resampler);
    resampler->m_soxr = handle;
    resampler->m_channels = channels;
    resampler->m_block_frames = resampler_block_frames(input_rate, output_rate);
    // Divides without remainder, because the block is a multiple of the reduced input rate. With
    // 480 frames per block the output limit is 1984.
    auto const per_block = resampler->m_block_frames * output_rate / input_rate;
    // The converter's output comes in bursts around the average; room for two blocks' worth
    // keeps every run consuming its whole input.
    resampler->m_max_output_frames = 2 * per_block + 1024;
    return resampler;
}

Resampler::~Resampler()
{
    if (m_soxr)
        soxr_delete(m_soxr);
}

Expected<std::size_t, std::string> Resampler::process(float const* input, float* output)
{
    std::size_t consumed = 0;
    std::size_t produced = 0;
    // Cleared before the run, so that a failed conversion also makes the next reset clear the
    // history.
    m_fresh = false;
    auto const error = soxr_process(m_soxr, input, m_block_frames, &consumed, output, m_max_output_frames, &produced);
    if (error)
        return unexpected(std::string(error));
    if (consumed != m_block_frames)
        return unexpected(fmt::format("consumed {} of {} input frames", consumed, m_block_frames));
    return produced;
}

void Resampler::reset()
{
    if (!m_fresh)
        soxr_clear(m_soxr);
    m_fresh = true;
}

CapturePipeline::CapturePipeline(std::unique_ptr<Resampler> resampler, std::size_t channels,
    std::uint64_t frames_per_chunk, std::uint32_t input_rate, std::uint32_t output_rate)
    : m_resampler(std::move(resampler))
    , m_channels(channels)
    , m_block_frames(m_resampler ? m_resampler->block_frames() : kNominalBlockFrames)
    , m_frames_per_chunk(frames_per_chunk)
    , m_input_rate(input_rate)
    , m_output_rate(output_rate)
{
    if (frames_per_chunk == 0) {
        fmt::print(stderr, "vesko-recorder: chunk size must be non-zero\n");
        std::abort();
    }
    // Reserved for a full block, so staging up to that size does not reallocate.
    m_input_block.reserve(m_block_frames * channels);
    if (m_resampler)
        m_output.assign(m_resampler->max_output_frames() * channels, 0.0f);
    m_chunk.reserve(frames_per_chunk * channels);
}

Expected<std::size_t, std::string> CapturePipeline::process_block()
{
    assert(m_resampler);
    // With 500 of 1323 frames staged, 823 frames of silence follow, and the returned count
    // includes their output.
    m_input_block.resize(m_block_frames * m_channels, 0.0f);
    auto result = m_resampler->process(m_input_block.data(), m_output.data());
    m_input_block.clear();
    return result;
}

Expected<std::size_t, std::string> CapturePipeline::process_block(float const* input)
{
    assert(m_resampler && m_input_block.empty());
    return m_resampler->process(input, m_output.data());
}

void CapturePipeline::reset()
{
    // Clearing keeps the reserved capacity. The output buffer keeps its size too, since conversion
    // writes through its data pointer without resizing it.
    m_input_block.clear();
    m_chunk.clear();
    fed_frames = 0;
    produced_frames = 0;
    if (m_resampler)
        m_resampler->reset();
}

}
