// Decoder, text form and joint conversion of the HSPO packet records (packets.hpp).
#include "hspo/proto/packets.hpp"

#include <algorithm>
#include <type_traits>

#include "kit/bytes.hpp"
#include "kit/float_text.hpp"

namespace velmora::hspo::proto {

namespace {

// Decodes a datagram as packet type P by reading each entry of Layout<P>::fields in wire order
// through a big-endian reader limited to the layout's size, so any bytes past that size are
// ignored; nothing when the reader reports a failed read.
template <typename P>
std::optional<Packet> read_layout(const std::uint8_t* data, std::size_t size) {
    // A short datagram of a known type is rejected here: a 50-byte type 4 datagram fails, because
    // 60 bytes are needed.
    if (size < Layout<P>::size) return std::nullopt;
    bytes::BigReader r(data, Layout<P>::size);
    P p;
    for_each_field<P>([&](const auto& row) { r.read(p.*(row.member)); });
    if (!r.ok()) return std::nullopt;
    return Packet(std::in_place_type<P>, p);
}

// Integers print in decimal, a float in its short form, and the float arrays as a bracketed list
// in the form that keeps a fractional digit.
template <typename M>
void write_value(std::string& out, const M& v) {
    if constexpr (std::is_same_v<M, float>) {
        float_text::append_short(out, v);
    } else if constexpr (std::is_integral_v<M>) {
        out += std::to_string(v);
    } else {
        out += '[';
        bool first = true;
        for (float f : v) {
            if (!first) out += ", ";
            first = false;
            float_text::append_debug(out, f);
        }
        out += ']';
    }
}

// Walks the same field table as the decoder, so StrOnly fields such as type appear in the text
// too; the first field gets a leading space and each later one ", ".
template <typename P>
std::string text_of(const P& p) {
    std::string out = Layout<P>::name;
    out += " {";
    bool first = true;
    for_each_field<P>([&](const auto& row) {
        out += first ? " " : ", ";
        first = false;
        out += row.name;
        out += ": ";
        write_value(out, p.*(row.member));
    });
    out += " }";
    return out;
}

}  // namespace

std::optional<Packet> decode(const std::uint8_t* data, std::size_t size) {
    if (size < kHeaderSize) return std::nullopt;
    bytes::BigReader header(data, size);
    // The u16 type code sits at offset 12, right after version, index and clock.
    header.seek(12);
    switch (header.get<std::uint16_t>()) {
        case Layout<TcpCartesianPositionPacket>::type: return read_layout<TcpCartesianPositionPacket>(data, size);
        case Layout<JointAnglesPacket>::type: return read_layout<JointAnglesPacket>(data, size);
        case Layout<VariablesPacket>::type: return read_layout<VariablesPacket>(data, size);
        default: return std::nullopt;
    }
}

std::string to_text(const TcpCartesianPositionPacket& p) { return text_of(p); }
std::string to_text(const JointAnglesPacket& p) { return text_of(p); }
std::string to_text(const VariablesPacket& p) { return text_of(p); }

std::array<float, 9> joints_in(const JointAnglesPacket& p, joints::JointFormat format,
                               const joints::JointTemplate& tmpl) {
    std::array<float, 9> v = p.joints;
    // FANUC J3 is measured from J2, so the absolute formats add J2: J2 0.5 and J3 0.25 give J3
    // 0.75.
    if (joints::is_absolute(format)) v[2] = v[2] + v[1];
    if (joints::is_degrees(format)) {
        // Axes past the template's length stay in radians: a six-axis template leaves J7 to J9
        // unchanged.
        std::size_t n = std::min<std::size_t>(tmpl.axis.size(), v.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (tmpl.axis[i] == joints::JointType::Rotary) {
                float scaled = v[i] * 180.0f;
                v[i] = scaled / 3.1415927f;
            }
        }
    }
    return v;
}

}  // namespace velmora::hspo::proto
