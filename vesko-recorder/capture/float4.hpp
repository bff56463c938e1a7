#pragma once

// Four and eight floats as one value of the compiler's vector extension: the capture path's hot
// loops over interleaved or compared samples, which the compiler does not vectorise at -O2 by
// itself. Each lane computes exactly what the scalar code does. Eight floats are two SSE
// registers, or one in a function also built for AVX2 (VESKO_CLONES_FOR_AVX2), which the loader
// picks on processors that have it.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vesko::recorder {

using Float4 = float __attribute__((vector_size(16)));
using Int4 = std::int32_t __attribute__((vector_size(16)));
using Float8 = float __attribute__((vector_size(32)));
using Int8 = std::int32_t __attribute__((vector_size(32)));

#if defined(__x86_64__) && defined(__GNUC__)
#define VESKO_CLONES_FOR_AVX2 __attribute__((target_clones("avx2", "default")))
#else
#define VESKO_CLONES_FOR_AVX2
#endif

inline Float4 load4(float const* at)
{
    Float4 v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

inline void store4(float* at, Float4 v) { std::memcpy(at, &v, sizeof v); }

// Eight floats by value only between inline functions of this library, so the register that
// carries them does not matter.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
inline Float8 load8(float const* at)
{
    Float8 v;
    std::memcpy(&v, at, sizeof v);
    return v;
}
#pragma GCC diagnostic pop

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

inline unsigned lane_bits(Int8 const& mask)
{
    Int4 low, high;
    std::memcpy(&low, &mask, sizeof low);
    std::memcpy(&high, reinterpret_cast<char const*>(&mask) + sizeof low, sizeof high);
    return lane_bits(low) | lane_bits(high) << 4;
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
