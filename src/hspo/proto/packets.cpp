// Decoder, text form and joint conversion of the HSPO packet records (packets.hpp).
#include "hspo/proto/packets.hpp"

#include <charconv>
#include <cmath>
#include <type_traits>

#include "kit/bytes.hpp"

namespace velmora::hspo::proto {

namespace {

template <typename P>
std::optional<Packet> read_layout(const std::uint8_t* data, std::size_t size) {
    if (size < Layout<P>::size) return std::nullopt;
    bytes::BigReader r(data, Layout<P>::size);
    P p;
    for_each_field<P>([&](const auto& row) { r.read(p.*(row.member)); });
    if (!r.ok()) return std::nullopt;
    return Packet(std::in_place_type<P>, p);
}

// The shortest decimal digits that read back as the same single, and the decimal exponent of
// the first digit: v = 0.d1d2d3... x 10^(exp + 1), sign apart.
struct Shortest {
    bool negative = false;
    char digits[16]{};
    int len = 0;
    int exp = 0;
};

Shortest shortest(float v) {
    Shortest s;
    char buf[48];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
    if (!t.empty() && t[0] == '-') {
        s.negative = true;
        t.remove_prefix(1);
    }
    auto e = t.find('e');
    for (char ch : t.substr(0, e))
        if (ch != '.') s.digits[s.len++] = ch;
    std::from_chars(t.data() + e + 1 + (t[e + 1] == '+'), t.data() + t.size(), s.exp);
    while (s.len > 1 && s.digits[s.len - 1] == '0') --s.len;
    return s;
}

// Positional form of the shortest digits; ".0" kept when `keep_fraction` and v is integral.
void write_positional(std::string& out, const Shortest& s, bool keep_fraction) {
    if (s.negative) out += '-';
    if (s.exp < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-s.exp - 1), '0');
        out.append(s.digits, static_cast<std::size_t>(s.len));
        return;
    }
    int whole = s.exp + 1;
    for (int k = 0; k < whole; ++k) out += k < s.len ? s.digits[k] : '0';
    if (s.len > whole) {
        out += '.';
        out.append(s.digits + whole, static_cast<std::size_t>(s.len - whole));
    } else if (keep_fraction) {
        out += ".0";
    }
}

bool write_special(std::string& out, float v) {
    if (std::isnan(v)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

// Shortest text that reads back as the same single: plain decimal, no exponent, no point when
// integral ("250", "0.1").
void write_display(std::string& out, float v) {
    if (!write_special(out, v)) write_positional(out, shortest(v), false);
}

// Shortest text keeping at least one fractional digit ("0.0", "1.5707964"), in exponent form
// ("1e-5", "2.5e16") for non-zero magnitudes below 1e-4 or from 1e16 on.
void write_debug(std::string& out, float v) {
    if (write_special(out, v)) return;
    Shortest s = shortest(v);
    float a = std::fabs(v);
    if (a != 0.0f && (a < 1e-4f || a >= 1e16f)) {
        if (s.negative) out += '-';
        out += s.digits[0];
        if (s.len > 1) {
            out += '.';
            out.append(s.digits + 1, static_cast<std::size_t>(s.len - 1));
        }
        out += 'e';
        out += std::to_string(s.exp);
        return;
    }
    write_positional(out, s, true);
}

template <typename M>
void write_value(std::string& out, const M& v) {
    if constexpr (std::is_same_v<M, float>) {
        write_display(out, v);
    } else if constexpr (std::is_integral_v<M>) {
        out += std::to_string(v);
    } else {
        out += '[';
        bool first = true;
        for (float f : v) {
            if (!first) out += ", ";
            first = false;
            write_debug(out, f);
        }
        out += ']';
    }
}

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
    if (joints::is_absolute(format)) v[2] = v[2] + v[1];
    if (joints::is_degrees(format)) {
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
