// The 21 RMI commands: request records, response records, their two sum types, wire names and
// JSON forms. Pure C++; the Python classes live in commands_py.cpp.
//
// Every record is described once by its Record<T> field table (rmi/proto/record.hpp); the JSON
// writer, the reply reader and the Python classes (rmi/commands_py.cpp) are driven by it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "kit/json.hpp"
#include "rmi/proto/member_structs.hpp"
#include "rmi/proto/record.hpp"

namespace velmora::rmi::proto {

// ---------------------------------------------------------------------------------------------
// Request records

struct FrcInitialize {
    // Optional members are written only when set: with group_mask unset, the request carries no
    // "GroupMask".
    std::optional<std::uint8_t> group_mask;
    std::optional<ApplicationType> application;
    std::optional<std::uint8_t> equipment;
    bool rtsa = false;  // written as "RTSA":"ON" when set, left out when clear
    std::optional<PalletizingMode> palletizing_mode;
};
// An empty record writes only its tag, e.g. {"Command":"FRC_Abort"}.
struct FrcAbort {};
struct FrcPause {};
struct FrcReadError {
    // Unset leaves "Count" off the request.
    std::optional<std::uint8_t> count;
};
struct FrcContinue {};
struct FrcSetUFrameUTool {
    // Both numbers are required bytes here, while the tool and frame data commands carry their
    // numbers as int8.
    std::uint8_t u_frame_number = 0;
    std::uint8_t u_tool_number = 0;
    std::optional<std::uint8_t> group;
};
struct FrcReadPositionRegister {
    // Sent as uint16, but FrcReadPositionRegisterResponse reads the number back as int16, so echo
    // matching compares in the reply's width.
    std::uint16_t register_number = 0;
    std::optional<std::uint8_t> group;
};
struct FrcWritePositionRegister {
    std::uint16_t register_number = 0;
    // The Python attribute keeps this spelling as well (its field entry below), while the wire key
    // is "Configuration".
    Configuration congifuration;  // sic: the protocol's own field name
    Position position;
    std::optional<std::uint8_t> group;
};
struct FrcSetOverRide {
    // Written as "Value"; the type allows 0..255 and nothing here narrows it.
    std::uint8_t value = 0;
};
struct FrcGetStatus {};
struct FrcGetUFrameUTool {
    std::optional<std::uint8_t> group;
};
struct FrcWriteUToolData {
    // A signed byte, unlike FrcSetUFrameUTool's unsigned numbers; the reply carries only ErrorID
    // and Group, so it echoes no tool number.
    std::int8_t tool_number = 0;
    FrameData frame;
    std::optional<std::uint8_t> group;
};
struct FrcReadUFrameData {
    // The reply reads the same number back as int8 u_frame_number.
    std::int8_t frame_number = 0;
    std::optional<std::uint8_t> group;
};
struct FrcWriteUFrameData {
    std::int8_t frame_number = 0;
    FrameData frame;
    std::optional<std::uint8_t> group;
};
struct FrcReadUToolData {
    // The reply reads the number back as an unsigned byte, utool_number.
    std::int8_t frame_number = 0;  // the tool frame to read, sent as "ToolNumber"
    std::optional<std::uint8_t> group;
};
struct FrcReset {};
struct FrcReadDIN {
    // The reply echoes the port as uint16, which lets a reply be matched to its request by port.
    std::uint16_t port_number = 0;
};
struct FrcWriteDOUT {
    std::uint16_t port_number = 0;
    // Defaults to ON and is written through OnOff's wire names.
    OnOff port_value = OnOff::ON;
};
struct FrcReadCartesianPosition {
    std::optional<std::uint8_t> group;
};
struct FrcReadJointAngles {
    std::optional<std::uint8_t> group;
};
struct FrcReadTCPSpeed {};

// Variant order of the request sum type.
using Command = std::variant<FrcInitialize, FrcAbort, FrcPause, FrcReadError, FrcContinue, FrcSetUFrameUTool,
                             FrcReadPositionRegister, FrcWritePositionRegister, FrcSetOverRide, FrcGetStatus,
                             FrcGetUFrameUTool, FrcWriteUToolData, FrcReadUFrameData, FrcWriteUFrameData,
                             FrcReadUToolData, FrcReset, FrcReadDIN, FrcWriteDOUT, FrcReadCartesianPosition,
                             FrcReadJointAngles, FrcReadTCPSpeed>;

// ---------------------------------------------------------------------------------------------
// Response records

struct FrcInitializeResponse {
    // Read from "ErrorID"; when present and nonzero, the reader accepts the reply without its
    // other required fields.
    std::uint32_t error_id = 0;
    // Read as uint16, wider than the request's uint8 group_mask.
    std::optional<std::uint16_t> group_mask;
};
struct FrcAbortResponse {
    std::uint32_t error_id = 0;
};
struct FrcPauseResponse {
    std::uint32_t error_id = 0;
};
struct FrcContinueResponse {
    std::uint32_t error_id = 0;
};
struct FrcReadErrorResponse {
    std::uint32_t error = 0;  // the reply's "ErrorID"; never fails the request
    // Optional, so a reply without "Count" leaves it empty rather than zero.
    std::optional<std::uint8_t> count;
    // The only required text; an empty string is still a present value.
    std::string error_data;
    // Unset when the reply does not carry these keys.
    std::optional<std::string> error_data2, error_data3, error_data4, error_data5;
};
struct FrcSetUFrameUToolResponse {
    std::uint32_t error_id = 0;
    std::optional<std::uint8_t> group;
};
struct FrcGetUFrameUToolResponse {
    // These come before error_id in the field table, so serialize() writes them first; a refused
    // reply without them reads them as 0.
    std::uint8_t u_frame_number = 0;
    std::uint8_t u_tool_number = 0;
    std::uint32_t error_id = 0;
    std::optional<std::uint8_t> group;
};
struct FrcGetStatusResponse {
    std::uint32_t error_id = 0;
    // All seven are required signed bytes; on a refusal that omits them they stay 0 from
    // value-initialization.
    std::int8_t servo_ready = 0, tp_mode = 0, rmi_motion_status = 0, program_status = 0, single_step_mode = 0,
                number_utool = 0, number_uframe = 0;
};
struct FrcReadUFrameDataResponse {
    std::uint32_t error_id = 0;
    // Read under "FrameNumber", with "UFrameNumber" also named in its field entry.
    std::int8_t u_frame_number = 0;
    FrameData frame;
    std::optional<std::uint8_t> group;
};
struct FrcWriteUFrameDataResponse {
    std::uint32_t error_id = 0;
    std::optional<std::uint8_t> group;
};
struct FrcReadUToolDataResponse {
    std::uint32_t error_id = 0;
    // Unsigned here, while the request's number is int8; read under "ToolNumber", with
    // "UToolNumber" also named.
    std::uint8_t utool_number = 0;
    FrameData frame;
    std::optional<std::uint8_t> group;
};
struct FrcWriteUToolDataResponse {
    std::uint32_t error_id = 0;
    std::optional<std::uint8_t> group;
};
struct FrcReadDINResponse {
    std::uint32_t error_id = 0;
    std::uint16_t port_number = 0;
    // An unsigned byte on the reply, while the request to write a port uses OnOff.
    std::uint8_t port_value = 0;
};
struct FrcReadCartesianPositionResponse {
    std::uint32_t error_id = 0;
    // Unsigned 32-bit, written and read as a plain integer.
    std::uint32_t time_tag = 0;
    Configuration config;
    Position pos;
    std::optional<std::uint8_t> group;
};
struct FrcWriteDOUTResponse {
    std::uint32_t error_id = 0;
};
struct FrcReadJointAnglesResponse {
    std::uint32_t error_id = 0;
    std::uint32_t time_tag = 0;
    JointAngles joint_angles;  // FanucDeg, as received
    std::optional<std::uint8_t> group;
};
struct FrcSetOverRideResponse {
    std::uint32_t error_id = 0;
};
struct FrcReadPositionRegisterResponse {
    std::uint32_t error_id = 0;
    // Signed 16-bit, while both register requests send uint16; register numbers above 32767 cannot
    // be read back into this width.
    std::int16_t register_number = 0;
    Configuration config;
    Position position;
    std::optional<std::uint8_t> group;
};
struct FrcWritePositionRegisterResponse {
    std::uint32_t error_id = 0;
};
struct FrcResetResponse {
    std::uint32_t error_id = 0;
};
struct FrcReadTCPSpeedResponse {
    std::uint32_t error_id = 0;
    std::uint32_t time_tag = 0;
    // A single float, written through the same float writer the random cross-check exercises.
    float speed = 0;
};

// Variant order of the response sum type; it differs from the order of Command. An integer
// "Command" tag in a reply indexes this order.
using CommandResponse =
    std::variant<FrcInitializeResponse, FrcAbortResponse, FrcPauseResponse, FrcContinueResponse, FrcReadErrorResponse,
                 FrcSetUFrameUToolResponse, FrcGetUFrameUToolResponse, FrcGetStatusResponse, FrcReadUFrameDataResponse,
                 FrcWriteUFrameDataResponse, FrcReadUToolDataResponse, FrcWriteUToolDataResponse, FrcReadDINResponse,
                 FrcReadCartesianPositionResponse, FrcWriteDOUTResponse, FrcReadJointAnglesResponse,
                 FrcSetOverRideResponse, FrcReadPositionRegisterResponse, FrcWritePositionRegisterResponse,
                 FrcResetResponse, FrcReadTCPSpeedResponse>;

// The count is fixed here; the static_assert fails the build if either sum type gains or loses an
// alternative without the other, since the name and reader tables are sized by this constant.
inline constexpr std::size_t kCommandCount = 21;
static_assert(std::variant_size_v<Command> == kCommandCount && std::variant_size_v<CommandResponse> == kCommandCount);

// ---------------------------------------------------------------------------------------------
// Field tables

VELMORA_RMI_RECORD(FrcInitialize, "FRC_Initialize", FrcInitializeResponse,
                   field("group_mask", "GroupMask", &FrcInitialize::group_mask),
                   field("application", "Application", &FrcInitialize::application),
                   field("equipment", "Equipment", &FrcInitialize::equipment),
                   field("rtsa", "RTSA", &FrcInitialize::rtsa),
                   field("palletizing_mode", "PLTZMODE", &FrcInitialize::palletizing_mode));
// Empty records have no field table. The third argument names the counterpart: the response for a
// request, the request for a response.
VELMORA_RMI_EMPTY_RECORD(FrcAbort, "FRC_Abort", FrcAbortResponse);
VELMORA_RMI_EMPTY_RECORD(FrcPause, "FRC_Pause", FrcPauseResponse);
VELMORA_RMI_RECORD(FrcReadError, "FRC_ReadError", FrcReadErrorResponse,
                   field("count", "Count", &FrcReadError::count));
VELMORA_RMI_EMPTY_RECORD(FrcContinue, "FRC_Continue", FrcContinueResponse);
VELMORA_RMI_RECORD(FrcSetUFrameUTool, "FRC_SetUFrameUTool", FrcSetUFrameUToolResponse,
                   field("u_frame_number", "UFrameNumber", &FrcSetUFrameUTool::u_frame_number),
                   field("u_tool_number", "UToolNumber", &FrcSetUFrameUTool::u_tool_number),
                   field("group", "Group", &FrcSetUFrameUTool::group));
VELMORA_RMI_RECORD(FrcReadPositionRegister, "FRC_ReadPositionRegister", FrcReadPositionRegisterResponse,
                   field("register_number", "RegisterNumber", &FrcReadPositionRegister::register_number),
                   field("group", "Group", &FrcReadPositionRegister::group));
// The Python name keeps the record's spelling, while the wire key is "Configuration".
VELMORA_RMI_RECORD(FrcWritePositionRegister, "FRC_WritePositionRegister", FrcWritePositionRegisterResponse,
                   field("register_number", "RegisterNumber", &FrcWritePositionRegister::register_number),
                   field("congifuration", "Configuration", &FrcWritePositionRegister::congifuration),
                   field("position", "Position", &FrcWritePositionRegister::position),
                   field("group", "Group", &FrcWritePositionRegister::group));
VELMORA_RMI_RECORD(FrcSetOverRide, "FRC_SetOverRide", FrcSetOverRideResponse,
                   field("value", "Value", &FrcSetOverRide::value));
VELMORA_RMI_EMPTY_RECORD(FrcGetStatus, "FRC_GetStatus", FrcGetStatusResponse);
VELMORA_RMI_RECORD(FrcGetUFrameUTool, "FRC_GetUFrameUTool", FrcGetUFrameUToolResponse,
                   field("group", "Group", &FrcGetUFrameUTool::group));
VELMORA_RMI_RECORD(FrcWriteUToolData, "FRC_WriteUToolData", FrcWriteUToolDataResponse,
                   field("tool_number", "ToolNumber", &FrcWriteUToolData::tool_number),
                   field("frame", "Frame", &FrcWriteUToolData::frame),
                   field("group", "Group", &FrcWriteUToolData::group));
VELMORA_RMI_RECORD(FrcReadUFrameData, "FRC_ReadUFrameData", FrcReadUFrameDataResponse,
                   field("frame_number", "FrameNumber", &FrcReadUFrameData::frame_number),
                   field("group", "Group", &FrcReadUFrameData::group));
VELMORA_RMI_RECORD(FrcWriteUFrameData, "FRC_WriteUFrameData", FrcWriteUFrameDataResponse,
                   field("frame_number", "FrameNumber", &FrcWriteUFrameData::frame_number),
                   field("frame", "Frame", &FrcWriteUFrameData::frame),
                   field("group", "Group", &FrcWriteUFrameData::group));
// The Python name is frame_number, while the wire key is "ToolNumber".
VELMORA_RMI_RECORD(FrcReadUToolData, "FRC_ReadUToolData", FrcReadUToolDataResponse,
                   field("frame_number", "ToolNumber", &FrcReadUToolData::frame_number),
                   field("group", "Group", &FrcReadUToolData::group));
VELMORA_RMI_EMPTY_RECORD(FrcReset, "FRC_Reset", FrcResetResponse);
VELMORA_RMI_RECORD(FrcReadDIN, "FRC_ReadDIN", FrcReadDINResponse,
                   field("port_number", "PortNumber", &FrcReadDIN::port_number));
VELMORA_RMI_RECORD(FrcWriteDOUT, "FRC_WriteDOUT", FrcWriteDOUTResponse,
                   field("port_number", "PortNumber", &FrcWriteDOUT::port_number),
                   field("port_value", "PortValue", &FrcWriteDOUT::port_value));
VELMORA_RMI_RECORD(FrcReadCartesianPosition, "FRC_ReadCartesianPosition", FrcReadCartesianPositionResponse,
                   field("group", "Group", &FrcReadCartesianPosition::group));
VELMORA_RMI_RECORD(FrcReadJointAngles, "FRC_ReadJointAngles", FrcReadJointAnglesResponse,
                   field("group", "Group", &FrcReadJointAngles::group));
VELMORA_RMI_EMPTY_RECORD(FrcReadTCPSpeed, "FRC_ReadTCPSpeed", FrcReadTCPSpeedResponse);

// Response tables name their request as counterpart, so each pair is linked in both directions.
VELMORA_RMI_RECORD(FrcInitializeResponse, "FRC_Initialize", FrcInitialize,
                   field("error_id", "ErrorID", &FrcInitializeResponse::error_id),
                   field("group_mask", "GroupMask", &FrcInitializeResponse::group_mask));
VELMORA_RMI_RECORD(FrcAbortResponse, "FRC_Abort", FrcAbort,
                   field("error_id", "ErrorID", &FrcAbortResponse::error_id));
VELMORA_RMI_RECORD(FrcPauseResponse, "FRC_Pause", FrcPause,
                   field("error_id", "ErrorID", &FrcPauseResponse::error_id));
VELMORA_RMI_RECORD(FrcContinueResponse, "FRC_Continue", FrcContinue,
                   field("error_id", "ErrorID", &FrcContinueResponse::error_id));
// "ErrorID" lands in `error`, not `error_id`, which is why error_id() special-cases this record.
VELMORA_RMI_RECORD(FrcReadErrorResponse, "FRC_ReadError", FrcReadError,
                   field("error", "ErrorID", &FrcReadErrorResponse::error),
                   field("count", "Count", &FrcReadErrorResponse::count),
                   field("error_data", "ErrorData", &FrcReadErrorResponse::error_data),
                   field("error_data2", "ErrorData2", &FrcReadErrorResponse::error_data2),
                   field("error_data3", "ErrorData3", &FrcReadErrorResponse::error_data3),
                   field("error_data4", "ErrorData4", &FrcReadErrorResponse::error_data4),
                   field("error_data5", "ErrorData5", &FrcReadErrorResponse::error_data5));
VELMORA_RMI_RECORD(FrcSetUFrameUToolResponse, "FRC_SetUFrameUTool", FrcSetUFrameUTool,
                   field("error_id", "ErrorID", &FrcSetUFrameUToolResponse::error_id),
                   field("group", "Group", &FrcSetUFrameUToolResponse::group));
// Field order is writing order, so str() of this reply shows UFrameNumber and UToolNumber before
// ErrorID.
VELMORA_RMI_RECORD(FrcGetUFrameUToolResponse, "FRC_GetUFrameUTool", FrcGetUFrameUTool,
                   field("u_frame_number", "UFrameNumber", &FrcGetUFrameUToolResponse::u_frame_number),
                   field("u_tool_number", "UToolNumber", &FrcGetUFrameUToolResponse::u_tool_number),
                   field("error_id", "ErrorID", &FrcGetUFrameUToolResponse::error_id),
                   field("group", "Group", &FrcGetUFrameUToolResponse::group));
VELMORA_RMI_RECORD(FrcGetStatusResponse, "FRC_GetStatus", FrcGetStatus,
                   field("error_id", "ErrorID", &FrcGetStatusResponse::error_id),
                   field("servo_ready", "ServoReady", &FrcGetStatusResponse::servo_ready),
                   field("tp_mode", "TPMode", &FrcGetStatusResponse::tp_mode),
                   field("rmi_motion_status", "RMIMotionStatus", &FrcGetStatusResponse::rmi_motion_status),
                   field("program_status", "ProgramStatus", &FrcGetStatusResponse::program_status),
                   field("single_step_mode", "SingleStepMode", &FrcGetStatusResponse::single_step_mode),
                   field("number_utool", "NumberUTool", &FrcGetStatusResponse::number_utool),
                   field("number_uframe", "NumberUFrame", &FrcGetStatusResponse::number_uframe));
VELMORA_RMI_RECORD(FrcReadUFrameDataResponse, "FRC_ReadUFrameData", FrcReadUFrameData,
                   field("error_id", "ErrorID", &FrcReadUFrameDataResponse::error_id),
                   field("u_frame_number", "FrameNumber", &FrcReadUFrameDataResponse::u_frame_number, "UFrameNumber"),
                   field("frame", "Frame", &FrcReadUFrameDataResponse::frame),
                   field("group", "Group", &FrcReadUFrameDataResponse::group));
VELMORA_RMI_RECORD(FrcWriteUFrameDataResponse, "FRC_WriteUFrameData", FrcWriteUFrameData,
                   field("error_id", "ErrorID", &FrcWriteUFrameDataResponse::error_id),
                   field("group", "Group", &FrcWriteUFrameDataResponse::group));
VELMORA_RMI_RECORD(FrcReadUToolDataResponse, "FRC_ReadUToolData", FrcReadUToolData,
                   field("error_id", "ErrorID", &FrcReadUToolDataResponse::error_id),
                   field("utool_number", "ToolNumber", &FrcReadUToolDataResponse::utool_number, "UToolNumber"),
                   field("frame", "Frame", &FrcReadUToolDataResponse::frame),
                   field("group", "Group", &FrcReadUToolDataResponse::group));
VELMORA_RMI_RECORD(FrcWriteUToolDataResponse, "FRC_WriteUToolData", FrcWriteUToolData,
                   field("error_id", "ErrorID", &FrcWriteUToolDataResponse::error_id),
                   field("group", "Group", &FrcWriteUToolDataResponse::group));
VELMORA_RMI_RECORD(FrcReadDINResponse, "FRC_ReadDIN", FrcReadDIN,
                   field("error_id", "ErrorID", &FrcReadDINResponse::error_id),
                   field("port_number", "PortNumber", &FrcReadDINResponse::port_number),
                   field("port_value", "PortValue", &FrcReadDINResponse::port_value));
VELMORA_RMI_RECORD(FrcReadCartesianPositionResponse, "FRC_ReadCartesianPosition", FrcReadCartesianPosition,
                   field("error_id", "ErrorID", &FrcReadCartesianPositionResponse::error_id),
                   field("time_tag", "TimeTag", &FrcReadCartesianPositionResponse::time_tag),
                   field("config", "Configuration", &FrcReadCartesianPositionResponse::config),
                   field("pos", "Position", &FrcReadCartesianPositionResponse::pos),
                   field("group", "Group", &FrcReadCartesianPositionResponse::group));
VELMORA_RMI_RECORD(FrcWriteDOUTResponse, "FRC_WriteDOUT", FrcWriteDOUT,
                   field("error_id", "ErrorID", &FrcWriteDOUTResponse::error_id));
VELMORA_RMI_RECORD(FrcReadJointAnglesResponse, "FRC_ReadJointAngles", FrcReadJointAngles,
                   field("error_id", "ErrorID", &FrcReadJointAnglesResponse::error_id),
                   field("time_tag", "TimeTag", &FrcReadJointAnglesResponse::time_tag),
                   field("joint_angles", "JointAngle", &FrcReadJointAnglesResponse::joint_angles),
                   field("group", "Group", &FrcReadJointAnglesResponse::group));
VELMORA_RMI_RECORD(FrcSetOverRideResponse, "FRC_SetOverRide", FrcSetOverRide,
                   field("error_id", "ErrorID", &FrcSetOverRideResponse::error_id));
VELMORA_RMI_RECORD(FrcReadPositionRegisterResponse, "FRC_ReadPositionRegister", FrcReadPositionRegister,
                   field("error_id", "ErrorID", &FrcReadPositionRegisterResponse::error_id),
                   field("register_number", "RegisterNumber", &FrcReadPositionRegisterResponse::register_number),
                   field("config", "Configuration", &FrcReadPositionRegisterResponse::config),
                   field("position", "Position", &FrcReadPositionRegisterResponse::position),
                   field("group", "Group", &FrcReadPositionRegisterResponse::group));
VELMORA_RMI_RECORD(FrcWritePositionRegisterResponse, "FRC_WritePositionRegister", FrcWritePositionRegister,
                   field("error_id", "ErrorID", &FrcWritePositionRegisterResponse::error_id));
VELMORA_RMI_RECORD(FrcResetResponse, "FRC_Reset", FrcReset,
                   field("error_id", "ErrorID", &FrcResetResponse::error_id));
VELMORA_RMI_RECORD(FrcReadTCPSpeedResponse, "FRC_ReadTCPSpeed", FrcReadTCPSpeed,
                   field("error_id", "ErrorID", &FrcReadTCPSpeedResponse::error_id),
                   field("time_tag", "TimeTag", &FrcReadTCPSpeedResponse::time_tag),
                   field("speed", "Speed", &FrcReadTCPSpeedResponse::speed));

// ---------------------------------------------------------------------------------------------
// Names, error IDs

// Wire name of the held command ("FRC_ReadDIN"); the reply it waits for carries the same name.
const char* packet_name(const Command&);
// Wire name of the held response.
const char* packet_name(const CommandResponse&);
// The controller's error code of a response, 0 meaning success. Always 0 for FRC_ReadError,
// whose "ErrorID" is reported through the record's `error` and never fails the request.
std::uint32_t error_id(const CommandResponse&);

// ---------------------------------------------------------------------------------------------
// JSON

// The request object: "Command" with the wire name first, then the members in declaration order;
// unset optionals and a clear RTSA flag are left out. The request path writes it compactly,
// str() writes it with json::write_pretty.
json::Value serialize(const Command&);
// The response object in the same shape, for str() of response objects.
json::Value serialize(const CommandResponse&);
// Appends the request object in compact form, as json::write_compact writes serialize()'s tree.
void write_compact(const Command&, std::string& out);

// Reads one parsed reply into a command response, or nullopt with a message in `error`.
// The value is only read, so the caller can offer it to another reader afterwards.
// A reply carrying a nonzero "ErrorID" is accepted without the fields a successful reply must
// carry (they read as zero): controllers answer a failed read with "Command" and "ErrorID" only.
std::optional<CommandResponse> read_command_response(const json::Value&, std::string& error);
// The reply to the command named `name` read straight from its line, without the value tree:
// what read_command_response would give for a line in plain form (kit/json_scan.hpp) that
// carries that name and no other family's tag. nullopt for every other line (an error reply, a
// refused or unusual form, another name): read it the general way.
std::optional<CommandResponse> read_command_response_line(std::string_view line, std::string_view name);

}  // namespace velmora::rmi::proto
