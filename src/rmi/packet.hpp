// The RMI packet envelopes SendPacket / ResponsePacket over the three packet families, their wire
// names, error codes and JSON/pretty forms, and reading a reply line into a ResponsePacket.
// Python classes in packet_py.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "rmi/errors.hpp"
#include "rmi/feature_gates.hpp"
#include "kit/json.hpp"
#include "rmi/proto/commands.hpp"
#include "rmi/proto/communication.hpp"
#include "rmi/proto/instructions.hpp"

namespace velmora::rmi {

// Payload of the Never variants. No reader or constructor produces one; the variants exist so
// that both envelopes list their four variants.
struct NeverPacket {};

// Requests: connection packets, commands, instructions.
using SendPacket = std::variant<proto::Communication, proto::Command, proto::Instruction, NeverPacket>;
// Replies: connection packets, command responses, instruction responses.
using ResponsePacket =
    std::variant<proto::CommunicationResponse, proto::CommandResponse, proto::InstructionResponse, NeverPacket>;

inline constexpr const char* kNeverPacketText = "NeverPacket should never be instantiated";

// Wire name of the held request ("FRC_ReadDIN"); the reply a request waits for carries the same
// name. Empty for Never.
const char* wire_name(const SendPacket&);

// Wire name of the held reply, static text. Empty for Never.
const char* packet_name(const ResponsePacket&);
// The reply's error code, 0 meaning success: "ErrorID" of FRC_Connect / FRC_Disconnect (0 for
// FRC_Terminate and FRC_SystemFault), CommandResponse's error_id (0 for FRC_ReadError), the
// instruction response's "ErrorID". 0 for Never.
std::uint32_t error_id(const ResponsePacket&);

// The request's JSON object as it goes on the wire (before numbering). Fails only for Never.
std::optional<json::Value> to_json(const SendPacket&, std::string& error);
// Appends the request's line: its object in compact form, as the line framing writes to_json()'s
// tree, and "\r\n". False (nothing appended) for Never. No allocation once `out` has room for the
// line (a call-instruction's program name aside): the runner writes each request straight into
// its outgoing buffer.
bool write_request_line(const SendPacket&, std::string& out);

// The feature gates (feature_gates.hpp) applied to a request: its present keys are the top-level
// keys of its line (the family's tag, an instruction's "SequenceID", the members it writes) and
// its wire name. No allocation.
std::optional<FeatureGateFailure> check_feature_gates(const SendPacket&, std::uint8_t major_version,
                                                      std::span<const std::uint16_t> options);

// Pretty text (str() of every packet class): the JSON object written with json::write_pretty.
// For Never, "the enum variant SendPacket::Never cannot be serialized" (ResponsePacket likewise).
std::string pretty(const SendPacket&);
std::string pretty(const ResponsePacket&);

// Turns one reply line (a piece without its "\r\n") into a ResponsePacket: parse one JSON value,
// try it as a connection reply, then a command response, then an instruction response; after a
// fit only whitespace may follow. On failure `error` holds the JSON reader's error or
// "data did not match any variant of untagged enum ResponsePacket". `expected` and `also_expected`
// name the requests the line most likely answers, when known (the oldest waiting command and the
// oldest waiting instruction): a plain reply to either is read straight into its record (the same
// packet, without the value tree).
std::optional<ResponsePacket> read_response_packet(std::string_view line, std::string& error,
                                                   std::string_view expected = {},
                                                   std::string_view also_expected = {});

// What a command's reply echoes of its request (a port, a register, a tool or frame number, a
// motion group), by which it is told apart from the reply to an older command of the same name.
// A part counts only where both the request and the reply carry it; a refusal (nonzero ErrorID)
// echoes no number, since the controller may send "Command" and "ErrorID" alone.
struct RequestEcho {
    std::optional<std::uint16_t> number;  // in the width the reply carries it
    std::optional<std::uint8_t> group;

    bool fits(const RequestEcho& reply) const {
        return (!number || !reply.number || *number == *reply.number) &&
               (!group || !reply.group || *group == *reply.group);
    }
};
RequestEcho echo_of(const SendPacket&);
RequestEcho echo_of(const ResponsePacket&);

// What a reply line that read_response_packet could not read answers its request with. A
// controller sends {"Command":"Unknown","ErrorID":n} for a command it does not accept (an
// unknown packet, an invalid tool number ...): with n nonzero that is the controller error n,
// logged like any error reply (naming `expected`, the request's wire name). Anything else is the
// JSON error `json_error`.
RmiError unreadable_reply_error(std::string_view line, std::string json_error, const char* expected);

}  // namespace velmora::rmi
