// Value records and enumerations shared by RMI command and instruction packets, each described
// once: records by their Record<T> field table (field order is JSON key order), enumerations by
// their enums::Table (Python name and wire text). Python classes in rmi/member_structs_py.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "kit/enum_table.hpp"
#include "kit/json.hpp"
#include "rmi/proto/record.hpp"

namespace velmora::rmi::proto {

// Millimetres and degrees, as the controller's JSON carries them.
struct Position {
    float x = 0, y = 0, z = 0, w = 0, p = 0, r = 0, ext1 = 0, ext2 = 0, ext3 = 0;
};

struct Configuration {
    std::uint8_t u_tool_number = 0, u_frame_number = 0;
    std::int8_t front = 0, up = 0, left = 0, flip = 0, turn4 = 0, turn5 = 0, turn6 = 0;
};

// Written under "Frame"; millimetres and degrees.
struct FrameData {
    float x = 0, y = 0, z = 0, w = 0, p = 0, r = 0;
};

// Stored in FanucDeg; written under "JointAngle".
struct JointAngles {
    float j1 = 0, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0, j7 = 0, j8 = 0, j9 = 0;
};

enum class OnOff : std::uint8_t { ON = 0, OFF = 1 };
enum class TermType : std::uint8_t { FINE = 0, CNT = 1, CR = 2 };
// A joint motion takes "Percent", "Time" or "mSec"; a linear or circular one "mmSec", "InchMin",
// "Time" or "mSec". The controller refuses another with RMIT-030 "Invalid Speed Type".
enum class SpeedType : std::uint8_t { MMSec = 0, InchMin = 1, TimeSec = 2, MilliSeconds = 3, Percent = 4 };
enum class LcbType : std::uint8_t { TB = 0, DB = 1, TA = 2 };
enum class PortType : std::uint8_t { DOUT = 1, ROUT = 2 };
enum class PalletizingMode : std::uint8_t { ZERODN = 0, ZEROUP = 1, PSPIDN = 2, PSPIUP = 3, MSPIDN = 4, MSPIUP = 5 };
enum class ApplicationType : std::uint8_t { Handling = 0, Arc = 1, Spot = 2, Dispense = 3 };

// Flattened into the parent.
struct LocalConditionBlock {
    LcbType lcb_type = LcbType::TB;
    std::uint16_t lcb_value = 0;
    PortType port_type = PortType::DOUT;
    std::uint16_t port_number = 0;
    OnOff port_value = OnOff::ON;
};

// Flattened into the parent, each number only when set.
struct OffsetRegisterNumbers {
    std::optional<std::uint16_t> offset, vision_offset, tool_offset;
};

VELMORA_RMI_MEMBER_RECORD(Position, field("x", "X", &Position::x), field("y", "Y", &Position::y),
                          field("z", "Z", &Position::z), field("w", "W", &Position::w), field("p", "P", &Position::p),
                          field("r", "R", &Position::r), field("ext1", "Ext1", &Position::ext1),
                          field("ext2", "Ext2", &Position::ext2), field("ext3", "Ext3", &Position::ext3));
VELMORA_RMI_MEMBER_RECORD(Configuration, field("utool_number", "UToolNumber", &Configuration::u_tool_number),
                          field("uframe_number", "UFrameNumber", &Configuration::u_frame_number),
                          field("front", "Front", &Configuration::front), field("up", "Up", &Configuration::up),
                          field("left", "Left", &Configuration::left), field("flip", "Flip", &Configuration::flip),
                          field("turn4", "Turn4", &Configuration::turn4), field("turn5", "Turn5", &Configuration::turn5),
                          field("turn6", "Turn6", &Configuration::turn6));
// Controllers send and expect the upper-case keys, as in Position; the lower-case ones are read too.
VELMORA_RMI_MEMBER_RECORD(FrameData, field("x", "X", &FrameData::x, "x"), field("y", "Y", &FrameData::y, "y"),
                          field("z", "Z", &FrameData::z, "z"), field("w", "W", &FrameData::w, "w"),
                          field("p", "P", &FrameData::p, "p"), field("r", "R", &FrameData::r, "r"));
template <>
inline constexpr bool finite_floats_v<Position> = true;
template <>
inline constexpr bool finite_floats_v<FrameData> = true;
VELMORA_RMI_MEMBER_RECORD(JointAngles, field("j1", "J1", &JointAngles::j1), field("j2", "J2", &JointAngles::j2),
                          field("j3", "J3", &JointAngles::j3), field("j4", "J4", &JointAngles::j4),
                          field("j5", "J5", &JointAngles::j5), field("j6", "J6", &JointAngles::j6),
                          field("j7", "J7", &JointAngles::j7), field("j8", "J8", &JointAngles::j8),
                          field("j9", "J9", &JointAngles::j9));
template <>
inline constexpr bool finite_floats_v<JointAngles> = true;
VELMORA_RMI_MEMBER_RECORD(LocalConditionBlock, field("lcb_type", "LCBType", &LocalConditionBlock::lcb_type),
                          field("lcb_value", "LCBValue", &LocalConditionBlock::lcb_value),
                          field("port_type", "PortType", &LocalConditionBlock::port_type),
                          field("port_number", "portNumber", &LocalConditionBlock::port_number),
                          field("port_value", "portValue", &LocalConditionBlock::port_value));
VELMORA_RMI_MEMBER_RECORD(OffsetRegisterNumbers, field("offset", "OffsetPRNumber", &OffsetRegisterNumbers::offset),
                          field("vision_offset", "VisionPRNumber", &OffsetRegisterNumbers::vision_offset),
                          field("tool_offset", "ToolOffsetPRNumber", &OffsetRegisterNumbers::tool_offset));

}  // namespace velmora::rmi::proto

namespace velmora::enums {

#define VELMORA_ENUM_TABLE(E, ...)                                      \
    template <>                                                         \
    struct Table<rmi::proto::E> {                                       \
        using R = Row<rmi::proto::E>;                                   \
        using enum rmi::proto::E;                                       \
        static constexpr std::array rows = {__VA_ARGS__};               \
    }
VELMORA_ENUM_TABLE(OnOff, R{ON, "ON", "ON"}, R{OFF, "OFF", "OFF"});
VELMORA_ENUM_TABLE(TermType, R{FINE, "FINE", "FINE"}, R{CNT, "CNT", "CNT"}, R{CR, "CR", "CR"});
VELMORA_ENUM_TABLE(SpeedType, R{MMSec, "MMSec", "mmSec"}, R{InchMin, "InchMin", "InchMin"},
                   R{TimeSec, "TimeSec", "Time"}, R{MilliSeconds, "MilliSeconds", "mSec"},
                   R{Percent, "Percent", "Percent"});
VELMORA_ENUM_TABLE(LcbType, R{TB, "TB", "TB"}, R{DB, "DB", "DB"}, R{TA, "TA", "TA"});
VELMORA_ENUM_TABLE(PortType, R{DOUT, "DOUT"}, R{ROUT, "ROUT"});  // written as its number
VELMORA_ENUM_TABLE(PalletizingMode, R{ZERODN, "ZERODN", "ZERODN"}, R{ZEROUP, "ZEROUP", "ZEROUP"},
                   R{PSPIDN, "PSPIDN", "PSPIDN"}, R{PSPIUP, "PSPIUP", "PSPIUP"}, R{MSPIDN, "MSPIDN", "MSPIDN"},
                   R{MSPIUP, "MSPIUP", "MSPIUP"});
VELMORA_ENUM_TABLE(ApplicationType, R{Handling, "Handling", "Handling"}, R{Arc, "Arc", "Arc"},
                   R{Spot, "Spot", "Spot"}, R{Dispense, "Dispense", "Dispense"});
#undef VELMORA_ENUM_TABLE

}  // namespace velmora::enums
