// The 18 SNPX HMI data ports: their vocabulary, address map and payload packing. Reads and writes
// share one table; the driver (../driver.cpp) builds requests from it and the reply casters
// (../hmi_handle.cpp) read payloads with the same bit order. No sockets and no Python here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hmi/proto/wire.hpp"

namespace velmora::hmi::proto {

enum class DataPortVariants : std::uint8_t {
    DigitalInput = 0,
    DigitalOutput = 1,
    RobotInput = 2,
    RobotOutput = 3,
    UopInput = 4,
    UopOutput = 5,
    SopInput = 6,
    SopOutput = 7,
    WeldInput = 8,
    WeldOutput = 9,
    WireStickInput = 10,
    WireStickOutput = 11,
    GroupInput = 12,
    GroupOutput = 13,
    AnalogInput = 14,
    AnalogOutput = 15,
    Register = 16,
    Command = 17,
};
inline constexpr std::size_t kPortCount = 18;

// Bit ports carry one boolean per point, word ports one signed 16-bit little-endian integer per
// point, the text port UTF-8 commands joined by "\r".
enum class PortKind : std::uint8_t { Bits, Words, Text };

// One row of the address map. A caller's index i is the point P = i (0-based ports) or i - 1
// (1-based ports, which refuse 0); the wire address is base + P. Input ports use the segments
// named for outputs (0x48, 0x0C) and output ports those named for inputs (0x46, 0x0A).
struct PortInfo {
    DataPortVariants variant;
    const char* name;  // also the module constant's name and the log field `port`
    PortKind kind;
    SegmentSelector segment;
    std::uint16_t base;
    bool one_based;
    bool readable;
    bool writable;
};

// Indexed by the variant's value.
extern const std::array<PortInfo, kPortCount> kPorts;
inline const PortInfo& port_info(DataPortVariants v) { return kPorts[static_cast<std::size_t>(v)]; }

// Wire address of an index, the first of `count` points (bits, words, or a Command text's
// bytes): ZeroIndex on a 1-based port, OutOfRange when the index, the address or that of the
// last point would not fit 16 bits (never cut to another point, nor sent for a controller to
// answer with fewer points than asked for).
enum class AddressError : std::uint8_t { ZeroIndex, OutOfRange };
struct Address {
    std::uint16_t value = 0;
    std::optional<AddressError> error;
};
Address wire_address(const PortInfo& port, std::uint64_t index, std::uint64_t count);

// A bit read of `count` points from point address `address`: the request starts at the byte
// holding the first point and asks for whole bytes. `first_bit` is the point's bit in that byte.
struct BitSpan {
    std::uint16_t start = 0;      // multiple of 8
    std::uint32_t size_bits = 0;  // 8 * ceil((first_bit + count) / 8); may exceed 16 bits
    std::uint16_t first_bit = 0;
};
BitSpan bit_span(std::uint16_t address, std::uint64_t count);

// A payload built without allocation when it fits the inline form.
class Payload {
public:
    // Zero-filled buffer of `len` bytes.
    std::uint8_t* reset(std::size_t len);
    std::span<const std::uint8_t> bytes() const;
    std::size_t size() const { return len_; }

private:
    std::array<std::uint8_t, kInlinePayload> inline_{};
    std::vector<std::uint8_t> ext_;
    std::size_t len_ = 0;
};

// Bit k of the values sets bit (b + k) mod 8 of byte (b + k) div 8, b = address mod 8, bit 0 the
// least significant; all other bits are 0.
void pack_bits(std::uint16_t address, std::span<const bool> values, Payload& out);
// Each value a signed 16-bit little-endian word.
void pack_words(std::span<const std::int16_t> values, Payload& out);
// UTF-8 texts joined with one "\r" between each pair.
void pack_text(std::span<const std::string> values, Payload& out);
// The byte offset of the first CR, LF or NUL in one Command-port text, if any. The controller
// splits the port's text into commands at CR, and a line break or NUL has no place inside one.
std::optional<std::size_t> command_break(std::string_view text);

// Reply payload readers (the casters): bit `pos` of a payload, and the word at index k.
inline bool payload_bit(std::span<const std::uint8_t> p, std::size_t pos) { return (p[pos / 8] >> (pos % 8)) & 1; }
inline std::int16_t payload_word(std::span<const std::uint8_t> p, std::size_t k) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2 * k] | (p[2 * k + 1] << 8)));
}

// "[true, false]", "[1, -2]", "[\"CLRASG\"]": the values as the TRACE lines show them.
std::string debug_values(std::span<const bool> values);
std::string debug_values(std::span<const std::int16_t> values);
std::string debug_values(std::span<const std::string> values);

}  // namespace velmora::hmi::proto
