// HSPO datagrams: the three packet records a controller pushes, each declared once with its wire
// layout as a field table, and their decoder. No sockets, no Python here: the broker
// (hspo/broker.*) feeds received bytes in, the bindings (hspo/packets_py.cpp) read the tables.
//
// Wire: big-endian, fixed width, no gaps. Every datagram starts with the 14-byte header
//   0 version u32 | 4 index u32 | 8 clock u32 (1 tick = 1 us) | 12 type u16
// followed by the body of its type:
//   type 1  TCP position (48 bytes):  14 motion_group u16 | 16 x y z yaw pitch roll f32 | 40 status u32 | 44 io u32
//   type 4  joint angles (60 bytes):  14 motion_group u16 | 16 joints 9 x f32 (FANUC radians) | 52 status | 56 io
//   type 16 variables    (54 bytes):  14 data 10 x f32
// Bytes after a layout's end are ignored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "joints.hpp"

namespace velmora::hspo::proto {

struct TcpCartesianPositionPacket {
    std::uint32_t version = 0;
    std::uint32_t index = 0;
    std::uint32_t clock = 0;
    std::uint16_t type = 1;
    std::uint16_t motion_group = 0;
    float x = 0, y = 0, z = 0, yaw = 0, pitch = 0, roll = 0;
    std::uint32_t status = 0;
    std::uint32_t io = 0;
};

struct JointAnglesPacket {
    std::uint32_t version = 0;
    std::uint32_t index = 0;
    std::uint32_t clock = 0;
    std::uint16_t type = 4;
    std::uint16_t motion_group = 0;
    std::array<float, 9> joints{};
    std::uint32_t status = 0;
    std::uint32_t io = 0;
};

struct VariablesPacket {
    std::uint32_t version = 0;
    std::uint32_t index = 0;
    std::uint32_t clock = 0;
    std::uint16_t type = 16;
    std::array<float, 10> data{};
};

// The alternative's index is the stream kind: 0 TCP position, 1 joint angles, 2 variables.
using Packet = std::variant<TcpCartesianPositionPacket, JointAnglesPacket, VariablesPacket>;
inline constexpr std::size_t kStreamCount = std::variant_size_v<Packet>;

// How a field shows in Python: a read-only property, or only in str() (`type`, and `joints`,
// which Python reads through the joints() method).
enum class Show { Property, StrOnly };

template <typename P, typename M>
struct FieldRow {
    const char* name;
    M P::*member;
    Show show = Show::Property;
};

template <typename P, typename M>
constexpr FieldRow<P, M> field(const char* name, M P::*member, Show show = Show::Property) {
    return {name, member, show};
}

// Layout<P>: the packet's type code, wire size, Python name and field table in wire order.
template <typename P>
struct Layout;

template <>
struct Layout<TcpCartesianPositionPacket> {
    using P = TcpCartesianPositionPacket;
    static constexpr const char* name = "TcpCartesianPositionPacket";
    static constexpr std::uint16_t type = 1;
    static constexpr std::size_t size = 48;
    static constexpr auto fields = std::make_tuple(
        field("version", &P::version), field("index", &P::index), field("clock", &P::clock),
        field("type", &P::type, Show::StrOnly), field("motion_group", &P::motion_group), field("x", &P::x),
        field("y", &P::y), field("z", &P::z), field("yaw", &P::yaw), field("pitch", &P::pitch),
        field("roll", &P::roll), field("status", &P::status), field("io", &P::io));
};

template <>
struct Layout<JointAnglesPacket> {
    using P = JointAnglesPacket;
    static constexpr const char* name = "JointAnglesPacket";
    static constexpr std::uint16_t type = 4;
    static constexpr std::size_t size = 60;
    static constexpr auto fields = std::make_tuple(
        field("version", &P::version), field("index", &P::index), field("clock", &P::clock),
        field("type", &P::type, Show::StrOnly), field("motion_group", &P::motion_group),
        field("joints", &P::joints, Show::StrOnly), field("status", &P::status), field("io", &P::io));
};

template <>
struct Layout<VariablesPacket> {
    using P = VariablesPacket;
    static constexpr const char* name = "VariablesPacket";
    static constexpr std::uint16_t type = 16;
    static constexpr std::size_t size = 54;
    static constexpr auto fields = std::make_tuple(field("version", &P::version), field("index", &P::index),
                                                   field("clock", &P::clock), field("type", &P::type, Show::StrOnly),
                                                   field("data", &P::data));
};

template <typename P, typename F>
constexpr void for_each_field(F&& f) {
    std::apply([&](const auto&... row) { (f(row), ...); }, Layout<P>::fields);
}

template <typename P>
constexpr std::size_t wire_size() {
    std::size_t n = 0;
    for_each_field<P>([&](const auto& row) { n += sizeof(P{}.*(row.member)); });
    return n;
}
static_assert(wire_size<TcpCartesianPositionPacket>() == Layout<TcpCartesianPositionPacket>::size);
static_assert(wire_size<JointAnglesPacket>() == Layout<JointAnglesPacket>::size);
static_assert(wire_size<VariablesPacket>() == Layout<VariablesPacket>::size);

inline constexpr std::size_t kHeaderSize = 14;

// Decodes one datagram. Nothing for fewer than 14 bytes, an unknown type, or fewer bytes than
// the type's layout; the version and every value pass unchecked. Cycle path: no allocation.
std::optional<Packet> decode(const std::uint8_t* data, std::size_t size);

// The header fields every packet shares.
inline std::uint32_t index_of(const Packet& p) {
    return std::visit([](const auto& v) { return v.index; }, p);
}
inline std::uint32_t clock_of(const Packet& p) {
    return std::visit([](const auto& v) { return v.clock; }, p);
}

// "TcpCartesianPositionPacket { version: 1, ..., io: 0 }": scalars in their shortest display
// form (250, 0.1), arrays in the shortest form keeping a fractional digit ([0.0, 1.5707964]).
std::string to_text(const TcpCartesianPositionPacket& p);
std::string to_text(const JointAnglesPacket& p);
std::string to_text(const VariablesPacket& p);

// The nine angles converted from FANUC radians to `format` in single precision: the J3 + J2
// coupling for the absolute formats, then degrees on the template's rotary axes.
std::array<float, 9> joints_in(const JointAnglesPacket& p, joints::JointFormat format,
                               const joints::JointTemplate& tmpl);

}  // namespace velmora::hspo::proto
