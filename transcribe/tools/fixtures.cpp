/*
 * Produces the inputs for manual runs: a small GGUF model file described by its options, and raw
 * audio samples. The model file carries metadata keys plus one small tensor, and optional keys
 * appear only when their option is set. Audio comes from the tone synthesizer or as zeros, and is
 * stored by a separate call, so samples can also be used without a file.
 */
#include "fixtures.hpp"

#include "support/gguf_writer.hpp"
#include "tone_codec.hpp"

#include <fstream>

namespace transcribe::fixtures {

void write_model(std::filesystem::path const& path, ModelOptions const& options)
{
    korvid::testing::GgufWriter writer;
    writer.add_string("general.architecture", options.architecture)
        .add_string("general.name", options.name)
        .add_string("stt.variant", options.variant)
        .add_string_array("general.languages", options.languages)
        .add_bool("stt.capability.streaming", options.streaming)
        .add_bool("stt.capability.translate", options.translate)
        .add_bool("stt.capability.lang_detect", options.lang_detect)
        .add_bool("transcribe.long_form", options.long_form)
        .add_bool("transcribe.initial_prompt", options.initial_prompt)
        .add_bool("transcribe.vocabulary", options.vocabulary);
    // Tests presence, not value: a limit of 0 below is still written, while an unset one leaves
    // its key out.
    if (options.max_timestamp_kind)
        writer.add_string("transcribe.max_timestamp_kind", *options.max_timestamp_kind);
    if (options.max_audio_ms)
        writer.add_u64("transcribe.max_audio_ms", std::uint64_t(*options.max_audio_ms));
    if (options.max_stream_ms)
        writer.add_u64("transcribe.max_stream_ms", std::uint64_t(*options.max_stream_ms));
    if (!options.faults.empty())
        writer.add_string("transcribe.faults", options.faults);
    // A token tensor so the file looks like a model to readers that list tensors.
    writer.add_f32_tensor("tone.frequencies", { 4 }, { 500.0f, 62.5f, 30.0f, 10.0f });
    writer.write(path);
}

std::vector<float> tone_audio(std::string const& text)
{
    return reference::synthesize(text);
}

std::vector<float> tone_audio(std::vector<std::string> const& segments)
{
    // The explicit span views the caller's vector without copying the strings.
    return reference::synthesize(std::span<std::string const>(segments));
}

std::vector<float> silence(double seconds)
{
    // The product is cut to whole samples, and `seconds` must not be negative, since such a value
    // cannot convert to a size.
    return std::vector<float>(std::size_t(seconds * reference::kSampleRate), 0.0f);
}

void write_samples(std::filesystem::path const& path, std::span<float const> samples)
{
    std::ofstream out(path, std::ios::binary);
    // No header: just the floats in the machine's byte order, so a reader must know the sample
    // rate. Binary mode keeps bytes that equal a newline unchanged.
    out.write(reinterpret_cast<char const*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
}

}
