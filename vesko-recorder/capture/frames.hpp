#pragma once

// Interleaved sample counts and whole frames. The capture path converts between the two several
// times per device buffer, and a 64-bit division by a channel count known only at run time costs
// tens of cycles; mono and stereo, nearly every device, need none.

#include <cstdint>

namespace vesko::recorder {

// The whole frames of `channels` samples in `samples` samples.
inline std::uint64_t whole_frames(std::uint64_t samples, std::uint64_t channels)
{
    if (channels == 1)
        return samples;
    if (channels == 2)
        return samples >> 1;
    return samples / channels;
}

// `samples` less a partial last frame.
inline std::uint64_t whole_frame_samples(std::uint64_t samples, std::uint64_t channels)
{
    return whole_frames(samples, channels) * channels;
}

}
