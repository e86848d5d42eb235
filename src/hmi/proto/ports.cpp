/*
 * Maps each HMI data port to its wire segment and address range, and turns caller values into
 * request payload bytes. The kPorts table is indexed by the variant's value, so its rows stay in
 * enum order. A caller takes a row and gets a checked 16-bit address from wire_address. Bit reads
 * are widened to whole bytes with bit_span, and writes are packed into a Payload, which is stored
 * inline or on the heap depending on its length. command_break vets Command texts, and
 * debug_values renders values for trace lines.
 */
#include "hmi/proto/ports.hpp"

#include <algorithm>

#include "log/logging.hpp"

namespace velmora::hmi::proto {

using S = SegmentSelector;
using V = DataPortVariants;
using K = PortKind;

//                     variant               name               kind      segment        base  1-based read  write
const std::array<PortInfo, kPortCount> kPorts = {{
    {V::DigitalInput,    "DigitalInput",    K::Bits,  S::OutputBit,    0,    false, true,  false},
    {V::DigitalOutput,   "DigitalOutput",   K::Bits,  S::InputBit,     0,    true,  true,  true},
    {V::RobotInput,      "RobotInput",      K::Bits,  S::OutputBit,    5000, false, true,  false},
    {V::RobotOutput,     "RobotOutput",     K::Bits,  S::InputBit,     5000, true,  true,  true},
    {V::UopInput,        "UopInput",        K::Bits,  S::OutputBit,    6000, false, true,  false},
    {V::UopOutput,       "UopOutput",       K::Bits,  S::InputBit,     6000, true,  true,  true},
    {V::SopInput,        "SopInput",        K::Bits,  S::OutputBit,    7000, true,  true,  false},
    {V::SopOutput,       "SopOutput",       K::Bits,  S::InputBit,     7000, true,  true,  true},
    {V::WeldInput,       "WeldInput",       K::Bits,  S::OutputBit,    8000, false, true,  false},
    {V::WeldOutput,      "WeldOutput",      K::Bits,  S::InputBit,     8000, true,  true,  true},
    {V::WireStickInput,  "WireStickInput",  K::Bits,  S::OutputBit,    8400, false, true,  false},
    {V::WireStickOutput, "WireStickOutput", K::Bits,  S::InputBit,     8400, true,  true,  true},
    {V::GroupInput,      "GroupInput",      K::Words, S::AnalogOutput, 0,    false, true,  false},
    {V::GroupOutput,     "GroupOutput",     K::Words, S::AnalogInput,  0,    true,  true,  true},
    {V::AnalogInput,     "AnalogInput",     K::Words, S::AnalogOutput, 1000, false, true,  false},
    {V::AnalogOutput,    "AnalogOutput",    K::Words, S::AnalogInput,  1000, true,  true,  true},
    {V::Register,        "Register",        K::Words, S::Registers,    0,    true,  true,  true},
    {V::Command,         "Command",         K::Text,  S::GlobalByte,   0,    false, false, true},
}};

// Example: RobotOutput (base 5000, 1-based) at index 1 with count 10 gives point 0 and address
// 5000, and the count check 10 ≤ 65536 - 5000 passes.
Address wire_address(const PortInfo& port, std::uint64_t index, std::uint64_t count) {
    if (index > 0xFFFF) return {0, AddressError::OutOfRange};
    if (port.one_based && index == 0) return {0, AddressError::ZeroIndex};
    std::uint64_t point = port.one_based ? index - 1 : index;
    std::uint64_t address = port.base + point;
    // The address test runs first, so 0x10000 - address cannot wrap. The count may take every
    // point that is left, e.g. address 0xFFF0 allows at most 16 points.
    if (address > 0xFFFF || count > 0x10000 - address) return {0, AddressError::OutOfRange};
    return {static_cast<std::uint16_t>(address), std::nullopt};
}

// Example: address 13 with count 5 gives first_bit 5, start 8, (5 + 5 + 7) / 8 = 2 bytes and
// size_bits 16.
BitSpan bit_span(std::uint16_t address, std::uint64_t count) {
    BitSpan s;
    s.first_bit = address % 8;
    s.start = static_cast<std::uint16_t>(address - s.first_bit);
    std::uint64_t bytes = (s.first_bit + count + 7) / 8;
    s.size_bits = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes * 8, 0xFFFFFFFFu));
    return s;
}

std::uint8_t* Payload::reset(std::size_t len) {
    len_ = len;
    // The inline buffer is zeroed on every reset, and ext_ is either cleared or refilled with
    // zeros, so no bytes of an earlier payload survive.
    inline_.fill(0);
    if (len <= kInlinePayload) {
        ext_.clear();
        return inline_.data();
    }
    ext_.assign(len, 0);
    return ext_.data();
}

std::span<const std::uint8_t> Payload::bytes() const {
    if (len_ <= kInlinePayload) return {inline_.data(), len_};
    return {ext_.data(), len_};
}

void pack_bits(std::uint16_t address, std::span<const bool> values, Payload& out) {
    const std::size_t b = address % 8;
    const std::size_t n = values.size();
    // No values give an empty payload rather than a padding byte. Example: address 13 with [true,
    // false, true] gives b 5 and one byte, with bits 5 and 7 set: 0xA0.
    const std::size_t len = n == 0 ? 0 : (b + n + 7) / 8;
    std::uint8_t* p = out.reset(len);
    for (std::size_t k = 0; k < n; ++k)
        if (values[k]) p[(b + k) / 8] |= static_cast<std::uint8_t>(1u << ((b + k) % 8));
}

void pack_words(std::span<const std::int16_t> values, Payload& out) {
    std::uint8_t* p = out.reset(values.size() * 2);
    for (std::size_t k = 0; k < values.size(); ++k) {
        // The cast keeps the two's-complement bits, so -2 becomes 0xFFFE and is sent as FE FF.
        auto u = static_cast<std::uint16_t>(values[k]);
        p[2 * k] = static_cast<std::uint8_t>(u & 0xFF);
        p[2 * k + 1] = static_cast<std::uint8_t>(u >> 8);
    }
}

void pack_text(std::span<const std::string> values, Payload& out) {
    std::size_t len = 0;
    // One separator is counted for each text after the first: ["A", "BC"] needs 1 + 2 + 1 = 4
    // bytes, and an empty list gives an empty payload.
    for (std::size_t i = 0; i < values.size(); ++i) len += values[i].size() + (i ? 1 : 0);
    std::uint8_t* p = out.reset(len);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) *p++ = '\r';
        p = std::copy(values[i].begin(), values[i].end(), p);
    }
}

std::optional<std::size_t> command_break(std::string_view text) {
    // The explicit length of 3 keeps the NUL in the set, since a plain literal would end at that
    // NUL. For example, the text AB, LF, C yields 2.
    const std::size_t at = text.find_first_of(std::string_view("\r\n\0", 3));
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

std::string debug_values(std::span<const bool> values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::string(values[i] ? "true" : "false");
    return out + "]";
}

std::string debug_values(std::span<const std::int16_t> values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
    return out + "]";
}

std::string debug_values(std::span<const std::string> values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + log::quote(values[i]);
    return out + "]";
}

}  // namespace velmora::hmi::proto
