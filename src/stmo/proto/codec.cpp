// The Stream Motion codec (codec.hpp): encoder and decoder over the kit's big-endian cursor.
#include "stmo/proto/codec.hpp"

#include <string>
#include <type_traits>

#include "kit/bytes.hpp"
#include "log/logging.hpp"

namespace velmora::stmo::proto {

namespace {

// ---------------------------------------------------------------------------------------------
// Wire widths and per-type read/write, driven by the records' field lists.

template <typename T>
struct Wire;  // static constexpr size; static void read(Reader&, T&) (the reader's ok() tells)

// Arithmetic fields take exactly their own width on the wire (u8 1, u16 2, u32 and f32 4, f64 8);
// the big-endian reader does the byte order.
template <typename T>
    requires std::is_arithmetic_v<T>
struct Wire<T> {
    static constexpr std::size_t size = sizeof(T);
    static void read(bytes::BigReader& r, T& out) { r.read(out); }
};

// Arrays are read element by element with no count prefix, so nine f32 take 36 bytes and twenty
// f32 take 80.
template <typename T, std::size_t N>
struct Wire<std::array<T, N>> {
    static constexpr std::size_t size = N * Wire<T>::size;
    static void read(bytes::BigReader& r, std::array<T, N>& out) {
        for (auto& v : out) Wire<T>::read(r, v);
    }
};

// Any record with a kName is treated as a field list. Its size is the sum of its fields, and
// nested records and arrays recurse, so the body size can never drift from the fields() order.
template <typename T>
    requires requires { T::kName; }
struct Wire<T> {
    // Computed at compile time by walking the fields of a default-built record. Only the field
    // types matter, not their values.
    static constexpr std::size_t size = [] {
        std::size_t n = 0;
        T rec{};
        T::fields(rec, [&](const char*, auto& v) { n += Wire<std::remove_cvref_t<decltype(v)>>::size; });
        return n;
    }();
    static void read(bytes::BigReader& r, T& out) {
        T::fields(out, [&](const char*, auto& v) { Wire<std::remove_cvref_t<decltype(v)>>::read(r, v); });
    }
};

// These checks fail the build if a record's field list stops matching its body size. RobotStatus
// is 4+1+1+2+2+2+4+36+36+36 = 124, CommandPosition is 4+36+36 = 76 and ThresholdTable is 16+80+80
// = 176.
static_assert(Wire<PoseData>::size == 36);
static_assert(Wire<RobotStatusPacket>::size == kRobotStatusBody);
static_assert(Wire<CommandPositionResponsePacket>::size == kCommandPositionBody);
static_assert(Wire<ThresholdTableResponsePacket>::size == kThresholdResponseBody);
// A motion head is 18 bytes (8..25). The single form adds u16 plus 9×f32 = 56 bytes, and the
// double form adds 3×u16 plus 9×f64 = 96.
static_assert(kHeaderSize + kMotionSingleBody == 64 && kHeaderSize + kMotionDoubleBody == 104);

// ---------------------------------------------------------------------------------------------
// Encoding

std::uint32_t code_of(const TxPackets& p, std::uint32_t header_version) {
    struct V {
        std::uint32_t header_version;
        // Only a joint command under a header version above 1 goes in the double form. For
        // example, version 3 with joint_format gives 5, while version 3 with a pose, or version 0
        // with joints, gives 1.
        std::uint32_t operator()(const MotionCommandPacket& m) const {
            return header_version > 1 && m.joint_format ? kCodeMotionDouble : kCodeMotionSingle;
        }
        std::uint32_t operator()(const tx::Stop&) const { return kCodeStop; }
        std::uint32_t operator()(const tx::Start&) const { return kCodeStart; }
        std::uint32_t operator()(const tx::CommandPositionRequest&) const { return kCodeCommandPositionRequest; }
        std::uint32_t operator()(const tx::ThresholdTableRequest&) const { return kCodeThresholdRequest; }
        std::uint32_t operator()(const tx::VersionNumberRequest&) const { return kCodeVersionRequest; }
    };
    return std::visit(V{header_version}, p);
}

// Bytes 8..25 of both motion forms.
void write_motion_head(bytes::BigWriter& w, const MotionCommandPacket& m) {
    w.put<std::uint32_t>(m.seq)
        .put<std::uint8_t>(m.last_command ? 1 : 0)
        .put<std::uint8_t>(static_cast<std::uint8_t>(m.read_io_type))
        .put<std::uint16_t>(m.read_io_index)
        .put<std::uint16_t>(m.read_io_mask)
        .put<std::uint8_t>(m.joint_format ? 1 : 0)
        .put<std::uint8_t>(static_cast<std::uint8_t>(m.write_io_type))
        .put<std::uint16_t>(m.write_io_index)
        .put<std::uint16_t>(m.write_io_mask)
        .put<std::uint16_t>(m.write_io_value);
}

void write_body(bytes::BigWriter& w, std::uint32_t code, const TxPackets& p) {
    if (const auto* m = std::get_if<MotionCommandPacket>(&p)) {
        write_motion_head(w, *m);
        // The branch follows the code already written in the header, not joint_format, so the body
        // always agrees with its packet type.
        if (code == kCodeMotionDouble) {
            for (auto s : m->spare_words) w.put<std::uint16_t>(s);
            for (double v : m->position) w.put<double>(v);
        } else {
            // Offset 26 gets the constant word here, and the command's own spare_words are not
            // sent. The nine f32 then fill 28..63.
            w.put<std::uint16_t>(kSingleFormSpare);
            for (double v : m->position) w.put<float>(narrow_f32(v));  // nearest, ties to even
        }
    } else if (const auto* t = std::get_if<tx::ThresholdTableRequest>(&p)) {
        // Stop, Start, CommandPositionRequest and VersionNumberRequest write nothing here and stay
        // header-only (8 bytes).
        w.put<std::uint32_t>(t->axis).put<std::uint32_t>(t->limit_type);
    }
}

// ---------------------------------------------------------------------------------------------
// Decoding

template <typename Rec>
std::optional<RxPackets> decode_record(std::span<const std::uint8_t> datagram) {
    constexpr std::size_t body = Wire<Rec>::size;
    // Cannot underflow because decode_from has already refused datagrams shorter than the header.
    const std::size_t data_len = datagram.size() - kHeaderSize;
    if (data_len < body) return std::nullopt;
    // The reader is bounded to exactly the body, so trailing bytes are never read and only produce
    // the warning below.
    bytes::BigReader r(datagram.data() + kHeaderSize, body);
    Rec rec;
    Wire<Rec>::read(r, rec);
    if (!r.ok()) return std::nullopt;
    if (data_len > body) {
        // Built once per record type on its first over-long datagram, then reused.
        static const std::string message = std::string(Rec::kName) + " decoded length does not match data length";
        VLOG_WARN(kProtoTarget, message, log::display("decoded_len", body), log::display("data_len", data_len));
    }
    return RxPackets{std::move(rec)};
}

}  // namespace

Result<std::size_t> encode_into(const TxPackets& packet, std::uint32_t version, bool version_override,
                                std::span<std::uint8_t> out) {
    // The override replaces the caller's version entirely, so the header carries 3 and the motion
    // form is chosen from 3.
    const std::uint32_t header_version = version_override ? kOverrideVersion : version;
    const std::uint32_t code = code_of(packet, header_version);
    bytes::BigWriter w(out.data(), out.size());
    w.put<std::uint32_t>(code).put<std::uint32_t>(header_version);
    write_body(w, code, packet);
    // Overflow is checked only once after the header and body are written, so a partial write into
    // a small buffer still ends in this error rather than a length.
    if (!w.ok()) {
        return StreamMotionError::encoding("BufferTooSmall { packet_type: " + std::to_string(code) +
                                           ", capacity: " + std::to_string(out.size()) + " }");
    }
    // The logged len excludes the header: a Stop gives 8 returned and len 0, and a double-form
    // motion gives 104 returned and len 96.
    const std::size_t len = w.offset();
    VLOG_TRACE(kProtoTarget, "Encoded packet", log::display("packet_type", code),
               log::display("len", len - kHeaderSize));
    return len;
}

std::optional<RxPackets> decode_from(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < kHeaderSize) {
        VLOG_WARN(kProtoTarget, "Received packet too short", log::display("len", datagram.size()));
        return std::nullopt;
    }
    bytes::BigReader header(datagram.data(), kHeaderSize);
    const auto code = header.get<std::uint32_t>();
    switch (code) {
        // The second header word is the answer itself, so any body length is accepted.
        case kCodeVersionResponse: return RxPackets{VersionNumberResponsePacket{header.get<std::uint32_t>()}};
        case kCodeRobotStatus: return decode_record<RobotStatusPacket>(datagram);
        case kCodeThresholdResponse: return decode_record<ThresholdTableResponsePacket>(datagram);
        case kCodeCommandPositionResponse: return decode_record<CommandPositionResponsePacket>(datagram);
        // Unknown codes, including host-to-controller codes such as 1, 2 and 5, give nothing
        // without a log line.
        default: return std::nullopt;
    }
}

}  // namespace velmora::stmo::proto
