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

// Lanes 0, 2, 4, 6 of the eight floats in `a` then `b`.
inline Float4 even_lanes(Float4 a, Float4 b)
{
#if defined(__clang__)
    return __builtin_shufflevector(a, b, 0, 2, 4, 6);
#else
    return __builtin_shuffle(a, b, Int4 { 0, 2, 4, 6 });
#endif
}

// Lanes 1, 3, 5, 7 of the eight floats in `a` then `b`.
inline Float4 odd_lanes(Float4 a, Float4 b)
{
#if defined(__clang__)
    return __builtin_shufflevector(a, b, 1, 3, 5, 7);
#else
    return __builtin_shuffle(a, b, Int4 { 1, 3, 5, 7 });
#endif
}

}
