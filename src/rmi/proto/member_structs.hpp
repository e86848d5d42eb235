// Value records and enumerations shared by RMI command and instruction packets, with their
// JSON forms. Field order is JSON key order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/json.hpp"

namespace velmora::rmi::proto {

struct Position {
    float x = 0, y = 0, z = 0, w = 0, p = 0, r = 0, ext1 = 0, ext2 = 0, ext3 = 0;
};

struct Configuration {
    std::uint8_t u_tool_number = 0, u_frame_number = 0;
    std::int8_t front = 0, up = 0, left = 0, flip = 0, turn4 = 0, turn5 = 0, turn6 = 0;
};

// Keys "x".."r" (lower case), written under "Frame".
struct FrameData {
    float x = 0, y = 0, z = 0, w = 0, p = 0, r = 0;
};

// Stored in FanucDeg; keys "J1".."J9", written under "JointAngle".
struct JointAngles {
    float j1 = 0, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0, j7 = 0, j8 = 0, j9 = 0;
};

enum class OnOff : std::uint8_t { ON = 0, OFF = 1 };
enum class TermType : std::uint8_t { FINE = 0, CNT = 1, CR = 2 };
enum class SpeedType : std::uint8_t { MMSec = 0, InchMin = 1, TimeSec = 2, MilliSeconds = 3 };
enum class LcbType : std::uint8_t { TB = 0, DB = 1, TA = 2 };
enum class PortType : std::uint8_t { DOUT = 1, ROUT = 2 };
enum class PalletizingMode : std::uint8_t { ZERODN = 0, ZEROUP = 1, PSPIDN = 2, PSPIUP = 3, MSPIDN = 4, MSPIUP = 5 };
enum class ApplicationType : std::uint8_t { Handling = 0, Arc = 1, Spot = 2, Dispense = 3 };

// Flattened into the parent: "LCBType", "LCBValue", "PortType" (integer), "portNumber", "portValue".
struct LocalConditionBlock {
    LcbType lcb_type = LcbType::TB;
    std::uint16_t lcb_value = 0;
    PortType port_type = PortType::DOUT;
    std::uint16_t port_number = 0;
    OnOff port_value = OnOff::ON;
};

// Flattened into the parent: "OffsetPRNumber", "VisionPRNumber", "ToolOffsetPRNumber", each only when set.
struct OffsetRegisterNumbers {
    std::optional<std::uint16_t> offset, vision_offset, tool_offset;
};

// Wire texts of the enumerations ("mmSec", "Time", ...). PortType is written as its integer.
const char* wire_text(OnOff);
const char* wire_text(TermType);
const char* wire_text(SpeedType);
const char* wire_text(LcbType);
const char* wire_text(PalletizingMode);
const char* wire_text(ApplicationType);

// Member names as Python shows them ("MMSec", "TimeSec", ...).
const char* member_name(OnOff);
const char* member_name(TermType);
const char* member_name(SpeedType);
const char* member_name(LcbType);
const char* member_name(PortType);
const char* member_name(PalletizingMode);
const char* member_name(ApplicationType);

// Writers: append the member under `key` (or, for the flattened records, their own keys).
void serialize(json::Object& parent, const char* key, const Position&);
void serialize(json::Object& parent, const char* key, const Configuration&);
void serialize(json::Object& parent, const char* key, const FrameData&);
void serialize(json::Object& parent, const char* key, const JointAngles&);
void serialize(json::Object& parent, const LocalConditionBlock&);
void serialize(json::Object& parent, const OffsetRegisterNumbers&);
template <typename E>
void serialize_enum(json::Object& parent, const char* key, E e) { json::put(parent, key, wire_text(e)); }
void serialize(json::Object& parent, const char* key, PortType);
// An OnFlag: the key with "ON" when set, nothing otherwise.
inline void serialize_on_flag(json::Object& parent, const char* key, bool set) {
    if (set) json::put(parent, key, "ON");
}

// The pretty form (str()) is the same tree written with json::to_pretty / json::write_pretty:
// build a packet's object once with the writers above, then write it compactly for the wire or
// pretty for str(). Floats, being widened f32s, print as 64-bit texts on the wire and as
// shortest 32-bit texts in the pretty form.

// Readers: the record, or nullopt with a serde-style message in `error`.
std::optional<Position> read_position(const json::Value&, std::string& error);
std::optional<Configuration> read_configuration(const json::Value&, std::string& error);
std::optional<FrameData> read_frame_data(const json::Value&, std::string& error);
std::optional<JointAngles> read_joint_angles(const json::Value&, std::string& error);

// str() of a JointAngles: its pretty object on its own.
std::string joint_angles_pretty(const JointAngles&);

// The record as a JSON object value (what `serialize` puts under its key).
json::Value to_json(const Position&);
json::Value to_json(const Configuration&);
json::Value to_json(const FrameData&);
json::Value to_json(const JointAngles&);

}  // namespace velmora::rmi::proto

// Member records as fields of json::read_struct / json::field<>.
namespace velmora::json {
template <> struct FieldTraits<rmi::proto::Position> {
    static std::optional<rmi::proto::Position> read(const Value& v, std::string& e) { return rmi::proto::read_position(v, e); }
};
template <> struct FieldTraits<rmi::proto::Configuration> {
    static std::optional<rmi::proto::Configuration> read(const Value& v, std::string& e) { return rmi::proto::read_configuration(v, e); }
};
template <> struct FieldTraits<rmi::proto::FrameData> {
    static std::optional<rmi::proto::FrameData> read(const Value& v, std::string& e) { return rmi::proto::read_frame_data(v, e); }
};
template <> struct FieldTraits<rmi::proto::JointAngles> {
    static std::optional<rmi::proto::JointAngles> read(const Value& v, std::string& e) { return rmi::proto::read_joint_angles(v, e); }
};
}  // namespace velmora::json
