/*
 * Maps the RMI enums to the text written on the wire and to their member names, and converts the
 * position, configuration, frame and joint-angle records to and from JSON. Output goes through
 * to_json, which builds one object keyed by wire names, and the serialize overloads, which either
 * nest that object under a key or, for the local condition block and the offset registers, write
 * their keys straight into the parent object. Input goes through constexpr field tables that
 * json::read_struct walks, and each table uses the same keys as the matching to_json.
 */
#include "rmi/proto/member_structs.hpp"

namespace velmora::rmi::proto {

// Any value other than ON gives "OFF".
const char* wire_text(OnOff v) { return v == OnOff::ON ? "ON" : "OFF"; }
// None of these switches has a default. A value outside the listed enumerators falls out of the
// switch and yields an empty string, not a crash.
const char* wire_text(TermType v) {
    switch (v) {
        case TermType::FINE: return "FINE";
        case TermType::CNT: return "CNT";
        case TermType::CR: return "CR";
    }
    return "";
}
// The wire spelling differs from member_name here: TimeSec is sent as "Time", MilliSeconds as
// "mSec" and MMSec as "mmSec", while member_name keeps the enumerator spelling.
const char* wire_text(SpeedType v) {
    switch (v) {
        case SpeedType::MMSec: return "mmSec";
        case SpeedType::InchMin: return "InchMin";
        case SpeedType::TimeSec: return "Time";
        case SpeedType::MilliSeconds: return "mSec";
    }
    return "";
}
const char* wire_text(LcbType v) {
    switch (v) {
        case LcbType::TB: return "TB";
        case LcbType::DB: return "DB";
        case LcbType::TA: return "TA";
    }
    return "";
}
const char* wire_text(PalletizingMode v) {
    switch (v) {
        case PalletizingMode::ZERODN: return "ZERODN";
        case PalletizingMode::ZEROUP: return "ZEROUP";
        case PalletizingMode::PSPIDN: return "PSPIDN";
        case PalletizingMode::PSPIUP: return "PSPIUP";
        case PalletizingMode::MSPIDN: return "MSPIDN";
        case PalletizingMode::MSPIUP: return "MSPIUP";
    }
    return "";
}
const char* wire_text(ApplicationType v) {
    switch (v) {
        case ApplicationType::Handling: return "Handling";
        case ApplicationType::Arc: return "Arc";
        case ApplicationType::Spot: return "Spot";
        case ApplicationType::Dispense: return "Dispense";
    }
    return "";
}

// Reuses wire_text wherever the two spellings agree. Only SpeedType and PortType have their own
// table.
const char* member_name(OnOff v) { return wire_text(v); }
const char* member_name(TermType v) { return wire_text(v); }
const char* member_name(SpeedType v) {
    switch (v) {
        case SpeedType::MMSec: return "MMSec";
        case SpeedType::InchMin: return "InchMin";
        case SpeedType::TimeSec: return "TimeSec";
        case SpeedType::MilliSeconds: return "MilliSeconds";
    }
    return "";
}
const char* member_name(LcbType v) { return wire_text(v); }
// Any value other than DOUT reads as "ROUT".
const char* member_name(PortType v) { return v == PortType::DOUT ? "DOUT" : "ROUT"; }
const char* member_name(PalletizingMode v) { return wire_text(v); }
const char* member_name(ApplicationType v) { return wire_text(v); }

// The keys are the wire names, uppercase with Ext1..Ext3 for the extended axes. FrameData below
// uses lowercase keys for its six values.
json::Value to_json(const Position& p) {
    return json::Object{{"X", p.x}, {"Y", p.y}, {"Z", p.z},       {"W", p.w},       {"P", p.p},
                        {"R", p.r}, {"Ext1", p.ext1}, {"Ext2", p.ext2}, {"Ext3", p.ext3}};
}
// The unsigned tool and frame numbers are widened to uint64 so the JSON value is a number and not
// a character. The signed turn and flip values go through json::integer, so a -1 stays -1.
json::Value to_json(const Configuration& c) {
    auto u = [](std::uint8_t v) { return json::Value(static_cast<std::uint64_t>(v)); };
    auto i = [](std::int8_t v) { return json::integer(v); };
    return json::Object{{"UToolNumber", u(c.u_tool_number)}, {"UFrameNumber", u(c.u_frame_number)},
                        {"Front", i(c.front)},                {"Up", i(c.up)},
                        {"Left", i(c.left)},                  {"Flip", i(c.flip)},
                        {"Turn4", i(c.turn4)},                {"Turn5", i(c.turn5)},
                        {"Turn6", i(c.turn6)}};
}
json::Value to_json(const FrameData& f) {
    return json::Object{{"x", f.x}, {"y", f.y}, {"z", f.z}, {"w", f.w}, {"p", f.p}, {"r", f.r}};
}
json::Value to_json(const JointAngles& j) {
    return json::Object{{"J1", j.j1}, {"J2", j.j2}, {"J3", j.j3}, {"J4", j.j4}, {"J5", j.j5},
                        {"J6", j.j6}, {"J7", j.j7}, {"J8", j.j8}, {"J9", j.j9}};
}

// Each keyed overload nests the record's whole object under key in parent.
void serialize(json::Object& parent, const char* key, const Position& v) { json::put(parent, key, to_json(v)); }
void serialize(json::Object& parent, const char* key, const Configuration& v) { json::put(parent, key, to_json(v)); }
void serialize(json::Object& parent, const char* key, const FrameData& v) { json::put(parent, key, to_json(v)); }
void serialize(json::Object& parent, const char* key, const JointAngles& v) { json::put(parent, key, to_json(v)); }

// The block's keys go flat into parent, not into a nested object. LCBType and portValue are
// written as wire text, while PortType goes through the numeric overload below.
void serialize(json::Object& parent, const LocalConditionBlock& lcb) {
    json::put(parent, "LCBType", wire_text(lcb.lcb_type));
    json::put(parent, "LCBValue", json::uinteger(lcb.lcb_value));
    serialize(parent, "PortType", lcb.port_type);
    json::put(parent, "portNumber", json::uinteger(lcb.port_number));
    json::put(parent, "portValue", wire_text(lcb.port_value));
}

// Each register number is written only when it is set. If none is set, nothing is added to parent.
void serialize(json::Object& parent, const OffsetRegisterNumbers& o) {
    if (o.offset) json::put(parent, "OffsetPRNumber", json::uinteger(*o.offset));
    if (o.vision_offset) json::put(parent, "VisionPRNumber", json::uinteger(*o.vision_offset));
    if (o.tool_offset) json::put(parent, "ToolOffsetPRNumber", json::uinteger(*o.tool_offset));
}

// Writes the port type as its numeric value cast to uint8, not as its name.
void serialize(json::Object& parent, const char* key, PortType v) {
    json::put(parent, key, json::uinteger(static_cast<std::uint8_t>(v)));
}

namespace {

// These tables list the same keys that to_json emits, so a record written by to_json can be read
// back through read_struct.
constexpr json::Field<Position> kPositionFields[] = {
    json::field<&Position::x>("X"),       json::field<&Position::y>("Y"),       json::field<&Position::z>("Z"),
    json::field<&Position::w>("W"),       json::field<&Position::p>("P"),       json::field<&Position::r>("R"),
    json::field<&Position::ext1>("Ext1"), json::field<&Position::ext2>("Ext2"), json::field<&Position::ext3>("Ext3"),
};
constexpr json::Field<Configuration> kConfigurationFields[] = {
    json::field<&Configuration::u_tool_number>("UToolNumber"),
    json::field<&Configuration::u_frame_number>("UFrameNumber"),
    json::field<&Configuration::front>("Front"),
    json::field<&Configuration::up>("Up"),
    json::field<&Configuration::left>("Left"),
    json::field<&Configuration::flip>("Flip"),
    json::field<&Configuration::turn4>("Turn4"),
    json::field<&Configuration::turn5>("Turn5"),
    json::field<&Configuration::turn6>("Turn6"),
};
constexpr json::Field<FrameData> kFrameFields[] = {
    json::field<&FrameData::x>("x"), json::field<&FrameData::y>("y"), json::field<&FrameData::z>("z"),
    json::field<&FrameData::w>("w"), json::field<&FrameData::p>("p"), json::field<&FrameData::r>("r"),
};
constexpr json::Field<JointAngles> kJointFields[] = {
    json::field<&JointAngles::j1>("J1"), json::field<&JointAngles::j2>("J2"), json::field<&JointAngles::j3>("J3"),
    json::field<&JointAngles::j4>("J4"), json::field<&JointAngles::j5>("J5"), json::field<&JointAngles::j6>("J6"),
    json::field<&JointAngles::j7>("J7"), json::field<&JointAngles::j8>("J8"), json::field<&JointAngles::j9>("J9"),
};

// Value-initializes R and lets json::read_struct fill it from v by the field table. The name
// labels the record, and error is passed to read_struct. A false result becomes nullopt, so
// callers never see a half-read record.
template <typename R, std::size_t N>
std::optional<R> read_record(const json::Value& v, const char* name, const json::Field<R> (&fields)[N],
                             std::string& error) {
    R r{};
    if (!json::read_struct(v, name, std::span<const json::Field<R>>(fields), r, error)) return std::nullopt;
    return r;
}

}  // namespace

// Each reader pairs one record with its table and label and adds no checks of its own.
std::optional<Position> read_position(const json::Value& v, std::string& error) {
    return read_record(v, "Position", kPositionFields, error);
}
std::optional<Configuration> read_configuration(const json::Value& v, std::string& error) {
    return read_record(v, "Configuration", kConfigurationFields, error);
}
std::optional<FrameData> read_frame_data(const json::Value& v, std::string& error) {
    return read_record(v, "FrameData", kFrameFields, error);
}
std::optional<JointAngles> read_joint_angles(const json::Value& v, std::string& error) {
    return read_record(v, "JointAngles", kJointFields, error);
}

// Formats the angles from the same J1..J9 object that to_json builds.
std::string joint_angles_pretty(const JointAngles& j) { return json::to_pretty(to_json(j)); }

}  // namespace velmora::rmi::proto
