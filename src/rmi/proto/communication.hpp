// Connection packets (family key "Communication"): the FRC_Connect and FRC_Disconnect requests,
// the controller's answers to them, and FRC_Terminate / FRC_SystemFault, which the controller
// sends on its own. Pure C++; the Python classes live in communication_py.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kit/json.hpp"
#include "rmi/proto/record.hpp"

namespace velmora::rmi::proto {

struct FrcConnect {};
struct FrcDisconnect {};
using Communication = std::variant<FrcConnect, FrcDisconnect>;

struct FrcConnectResponse {
    std::uint32_t error_id = 0;
    std::uint16_t port_number = 0;
    std::uint16_t major_version = 0;
    std::uint16_t minor_version = 0;

    // Reads the handshake reply line (without "\r\n"). The packet name is not examined: any
    // object carrying the four fields is accepted. Errors end in " at line L column C".
    static std::optional<FrcConnectResponse> from_json_text(std::string_view text, std::string& error);
};
struct FrcDisconnectResponse {
    std::uint32_t error_id = 0;
};
struct FrcTerminateResponse {};
struct FrcSystemFaultResponse {
    std::uint32_t sequence_id = 0;
};
using CommunicationResponse =
    std::variant<FrcConnectResponse, FrcDisconnectResponse, FrcTerminateResponse, FrcSystemFaultResponse>;

VELMORA_RMI_EMPTY_RECORD(FrcConnect, "FRC_Connect", FrcConnectResponse);
VELMORA_RMI_EMPTY_RECORD(FrcDisconnect, "FRC_Disconnect", FrcDisconnectResponse);
VELMORA_RMI_RECORD(FrcConnectResponse, "FRC_Connect", FrcConnect,
                   field("error_id", "ErrorID", &FrcConnectResponse::error_id),
                   field("port_number", "PortNumber", &FrcConnectResponse::port_number),
                   field("major_version", "MajorVersion", &FrcConnectResponse::major_version),
                   field("minor_version", "MinorVersion", &FrcConnectResponse::minor_version));
VELMORA_RMI_RECORD(FrcDisconnectResponse, "FRC_Disconnect", FrcDisconnect,
                   field("error_id", "ErrorID", &FrcDisconnectResponse::error_id));
VELMORA_RMI_EMPTY_RECORD(FrcTerminateResponse, "FRC_Terminate", void);
VELMORA_RMI_RECORD(FrcSystemFaultResponse, "FRC_SystemFault", void,
                   field("sequence_id", "SequenceID", &FrcSystemFaultResponse::sequence_id));

inline constexpr std::string_view kCommunicationNames[] = {"FRC_Connect", "FRC_Disconnect"};
inline constexpr std::string_view kCommunicationResponseNames[] = {"FRC_Connect", "FRC_Disconnect", "FRC_Terminate",
                                                                   "FRC_SystemFault"};

const char* packet_name(const Communication&);
const char* packet_name(const CommunicationResponse&);
// "ErrorID" of FRC_Connect / FRC_Disconnect; 0 for FRC_Terminate and FRC_SystemFault.
std::uint32_t error_id(const CommunicationResponse&);

// {"Communication": "FRC_Connect"} / {"Communication": "FRC_Disconnect"}.
json::Value serialize(const Communication&);
// Appends the same object in compact form.
void write_compact(const Communication&, std::string& out);
// "Communication" with the wire name, then the record's fields (all integers).
json::Value serialize(const CommunicationResponse&);

// Reads one parsed reply line as a connection packet; the value is only read.
std::optional<CommunicationResponse> read_communication_response(const json::Value&, std::string& error);

}  // namespace velmora::rmi::proto
