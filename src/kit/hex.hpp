// Bytes written as two-digit hex numbers, for log lines and error texts (no protocol encodes
// with it). Pure C++; appends to `out`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora::hex {

enum class Case { Lower, Upper };

// Appends every byte as two hex digits, `separator` between two bytes.
inline void append_bytes(std::string& out, std::span<const std::uint8_t> bytes, std::string_view separator,
                         Case letters = Case::Lower) {
    const char* digits = letters == Case::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out.reserve(out.size() + bytes.size() * (2 + separator.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += separator;
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
}

// "[00, 00, 00, 09, 0A]"
inline std::string bracketed_list(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    append_bytes(out, bytes, ", ", Case::Upper);
    out += "]";
    return out;
}

}  // namespace velmora::hex
