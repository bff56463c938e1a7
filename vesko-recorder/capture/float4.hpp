#pragma once

// Four and eight floats as one value of the compiler's vector extension: the capture path's hot
// loops over interleaved or compared samples, which the compiler does not vectorise at -O2 by
// itself. Each lane computes exactly what the scalar code does. Eight floats are two SSE
// registers, or one in code built for AVX2: a function marked VESKO_CLONES_FOR_AVX2 is built
// twice and the loader picks the build the processor can run; where the AVX2 code must differ,
// a function built with VESKO_TARGET_AVX2 is called when kHasAvx2 says so.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vesko::recorder {

// Every helper below is inlined even without optimisation: an eight-float value travels in one
// register in AVX2 code and in memory elsewhere, so a call between the two builds would pass it
// the wrong way.
#define VESKO_LANES_INLINE inline __attribute__((always_inline))

using Float4 = float __attribute__((vector_size(16)));
using Int4 = std::int32_t __attribute__((vector_size(16)));
using Float8 = float __attribute__((vector_size(32)));
using Int8 = std::int32_t __attribute__((vector_size(32)));

#if defined(__x86_64__) && defined(__GNUC__)
#define VESKO_HAS_AVX2_BUILDS 1
#define VESKO_CLONES_FOR_AVX2 __attribute__((target_clones("avx2", "default")))
#define VESKO_TARGET_AVX2 __attribute__((target("avx2")))
// Read once as the program loads, so that the capture thread only tests a flag.
inline bool const kHasAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#else
#define VESKO_HAS_AVX2_BUILDS 0
#define VESKO_CLONES_FOR_AVX2
#endif

VESKO_LANES_INLINE Float4 load4(float const* at)
{
    Float4 v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

VESKO_LANES_INLINE void store4(float* at, Float4 v) { std::memcpy(at, &v, sizeof v); }

VESKO_LANES_INLINE Float8 load8(float const* at)
{
    Float8 v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

VESKO_LANES_INLINE void store8(float* at, Float8 const& v) { std::memcpy(at, &v, sizeof v); }

// `low` then `high`.
VESKO_LANES_INLINE Float8 join(Float4 low, Float4 high) { return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7); }

// In each half, every other lane of that half of `a` then of `b`: the even lanes, the odd ones.
VESKO_LANES_INLINE Float8 even_lanes_by_halves(Float8 const& a, Float8 const& b)
{
    return __builtin_shufflevector(a, b, 0, 2, 8, 10, 4, 6, 12, 14);
}

VESKO_LANES_INLINE Float8 odd_lanes_by_halves(Float8 const& a, Float8 const& b)
{
    return __builtin_shufflevector(a, b, 1, 3, 9, 11, 5, 7, 13, 15);
}

// One bit per lane of a comparison result, lane 0 lowest: a single instruction on x86, where
// reading the lanes one by one costs a shuffle each.
VESKO_LANES_INLINE unsigned lane_bits(Int4 mask)
{
#if defined(__SSE2__)
    return static_cast<unsigned>(__builtin_ia32_movmskps((Float4)mask));
#else
    return (mask[0] & 1u) | (mask[1] & 2u) | (mask[2] & 4u) | (mask[3] & 8u);
#endif
}

// Every other lane of the eight floats in `a` then `b`, from lane `First` (0: even, 1: odd).
template<int First>
VESKO_LANES_INLINE Float4 alternate_lanes(Float4 a, Float4 b)
{
    return __builtin_shufflevector(a, b, First, First + 2, First + 4, First + 6);
}

VESKO_LANES_INLINE unsigned lane_bits(Int8 const& mask)
{
    Int4 low, high;
    std::memcpy(&low, &mask, sizeof low);
    std::memcpy(&high, reinterpret_cast<char const*>(&mask) + sizeof low, sizeof high);
    return lane_bits(low) | lane_bits(high) << 4;
}

// Whether any lane of a comparison result is set: the halves joined first, so one bit mask is read.
VESKO_LANES_INLINE bool any_lane(Int8 const& mask)
{
    Int4 low, high;
    std::memcpy(&low, &mask, sizeof low);
    std::memcpy(&high, reinterpret_cast<char const*>(&mask) + sizeof low, sizeof high);
    return lane_bits(low | high) != 0;
}

}
