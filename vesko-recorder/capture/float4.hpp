#pragma once

// Four floats as one value of the compiler's vector extension: the capture path's hot loops over
// interleaved or compared samples, which the compiler does not vectorise at -O2 by itself. Each
// lane computes exactly what the scalar code does.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vesko::recorder {

using Float4 = float __attribute__((vector_size(16)));
using Int4 = std::int32_t __attribute__((vector_size(16)));

inline Float4 load4(float const* at)
{
    Float4 v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

inline void store4(float* at, Float4 v) { std::memcpy(at, &v, sizeof v); }

// One bit per lane of a comparison result, lane 0 lowest: a single instruction on x86, where
// reading the lanes one by one costs a shuffle each.
inline unsigned lane_bits(Int4 mask)
{
#if defined(__SSE2__)
    return static_cast<unsigned>(__builtin_ia32_movmskps((Float4)mask));
#else
    return (mask[0] & 1u) | (mask[1] & 2u) | (mask[2] & 4u) | (mask[3] & 8u);
#endif
}

// Every other lane of the eight floats in `a` then `b`, from lane `First` (0: even, 1: odd).
template<int First>
Float4 alternate_lanes(Float4 a, Float4 b)
{
#if defined(__clang__)
    return __builtin_shufflevector(a, b, First, First + 2, First + 4, First + 6);
#else
    return __builtin_shuffle(a, b, Int4 { First, First + 2, First + 4, First + 6 });
#endif
}

}
