// The Stream Motion codec: TxPackets into the bytes of one datagram, the bytes of one received
// datagram into RxPackets. Both work in buffers the caller owns and allocate nothing (save for
// the log line when TRACE/WARN is on); both may run on the cycle path. Records and wire layouts
// are in packets.hpp; log target "velmora::stmo::proto".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "stmo/errors.hpp"
#include "stmo/proto/packets.hpp"

namespace velmora::stmo::proto {

inline constexpr const char* kProtoTarget = "velmora::stmo::proto";

// Buffer sizes of the I/O thread. The longest packet sent is 104 bytes.
inline constexpr std::size_t kSendBufferSize = 1024;
inline constexpr std::size_t kRecvBufferSize = 2048;

// Writes `packet` at the start of `out` and returns the datagram length (8 + body).
//
// In the negotiated form the header's version is `version` (the one the I/O thread currently
// holds: 0 until the controller answered the version request), or 3 when `version_override` is
// set (the thread sets it for Start and VersionNumberRequest only); in the classic form it is 1
// and neither is read. A MotionCommand goes in the double form (code 5, 104 bytes) when that
// header version is above 1 and joint_format is set, else in the single form (code 1, 64 bytes,
// position narrowed to f32 ties-to-even; offset 26 as WireForm says).
//
// Logs TRACE "Encoded packet" (packet_type, len = body length). Fails only when `out` is too
// small for the packet: StreamMotionError Encoding. Cycle path: yes.
Result<std::size_t> encode_into(const TxPackets& packet, std::uint32_t version, bool version_override, WireForm form,
                                std::span<std::uint8_t> out);

// Whether a joint command goes in the double form (code 5, positions in 64 bits) when the thread
// holds `version` in `form`; otherwise its positions go out rounded to 32 bits. Cycle path: yes.
inline bool joint_commands_in_double(std::uint32_t version, WireForm form) {
    return form == WireForm::Negotiated && version > 1;
}

// Decodes one received datagram; never fails otherwise and never reads past `datagram`.
//   < 8 bytes: WARN "Received packet too short" (len), nothing.
//   code 6: VersionNumberResponse with the header's version, whatever the length.
//   codes 0, 3, 4: the record from the body; a shorter body gives nothing (no log line); a
//     longer one gives the record and WARN "<Record> decoded length does not match data
//     length" (decoded_len, data_len).
//   any other code: nothing (no log line).
// The header version of codes 0, 3 and 4 is not read. Cycle path: yes.
std::optional<RxPackets> decode_from(std::span<const std::uint8_t> datagram);

// Body sizes (after the 8-byte header) of the received records.
inline constexpr std::size_t kRobotStatusBody = 124;
inline constexpr std::size_t kThresholdResponseBody = 176;
inline constexpr std::size_t kCommandPositionBody = 76;
// Body sizes of the sent packets.
inline constexpr std::size_t kMotionSingleBody = 56;
inline constexpr std::size_t kMotionDoubleBody = 96;
inline constexpr std::size_t kThresholdRequestBody = 8;

}  // namespace velmora::stmo::proto
