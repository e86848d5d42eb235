// Narrowing of 64-bit floats to 32-bit floats: the nearest value (ties to even), and beyond the
// 32-bit range an infinity of the same sign, as IEEE narrowing gives. Spelled out because a
// plain conversion of an out-of-range value is undefined behaviour in C++. Pure C++, no
// allocation: safe on the cycle path. Every f64 -> f32 conversion of the module goes through it.
#pragma once

#include <limits>

namespace velmora {

inline float narrow_f32(double v) {
    constexpr double kMax = std::numeric_limits<float>::max();
    constexpr double kOverflow = 3.4028235677973366e38;  // FLT_MAX + half an ulp: ties to even round up
    if (v >= kOverflow) return std::numeric_limits<float>::infinity();
    if (v <= -kOverflow) return -std::numeric_limits<float>::infinity();
    if (v > kMax) return static_cast<float>(kMax);
    if (v < -kMax) return -static_cast<float>(kMax);
    return static_cast<float>(v);
}

}  // namespace velmora
