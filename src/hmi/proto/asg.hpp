// ASG values: the kind tag, the position, alarm and program-status records, their byte layouts in
// the %R registers a controller variable is mapped onto, the registration entry and its SETASG
// command text. Pure C++ (no sockets, no Python); the Python classes live in hmi/asg_values_py.cpp,
// the registration arguments in hmi/asg_handle.hpp.
//
// Every layout is little-endian: register k of a span holds bytes 2k (low) and 2k+1 (high).
// Each record is described once by a tuple of field rows (name, member, wire form) in layout
// order; the decoder, the encoder, the text form and the Python properties all walk it.
//
// All functions here are pure and may run on any thread; decoders allocate only the texts they
// return.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::hmi::asg {

inline constexpr const char* kAsgTarget = "velmora::hmi::proto::asg";

using ByteView = std::span<const std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Kind tag

enum class AsgTag : std::uint8_t {
    Integer = 0,
    Short = 1,
    Byte = 2,
    Real = 3,
    Bool = 4,
    String = 5,
    Position = 6,
    Alarm = 7,
    Program = 8,
};
inline constexpr std::size_t kAsgTagCount = 9;

// "Integer" .. "Program".
const char* tag_name(AsgTag tag);
// Bytes one value occupies in the registers: 4 for the scalar kinds, 80, 100, 200, 36.
std::size_t value_bytes(AsgTag tag);

// ---------------------------------------------------------------------------------------------
// Enumerations carried as 16-bit codes

enum class FlipState : std::uint16_t { Unflipped = 0, Flipped = 1 };
enum class LeftRight : std::uint16_t { Right = 0, Left = 1 };
enum class UpDown : std::uint16_t { Down = 0, Up = 1 };
enum class FrontBack : std::uint16_t { Back = 0, Front = 1 };

enum class AlarmSeverity : std::uint16_t {
    None = 128,
    Warning = 0,
    PauseLocal = 2,
    PauseGlobal = 34,
    StopLocal = 6,
    StopGlobal = 38,
    ServoAlarm = 54,
    AbortLocal = 11,
    AbortGlobal = 43,
    ServoAlarm2 = 58,
    SystemAlarm = 123,
};

enum class ProgramState : std::uint16_t { Aborted = 0, Paused = 1, Running = 2 };

// Member names as str() shows them ("Flipped", "StopGlobal", "Running").
const char* member_name(FlipState);
const char* member_name(LeftRight);
const char* member_name(UpDown);
const char* member_name(FrontBack);
const char* member_name(AlarmSeverity);
const char* member_name(ProgramState);

// The severity with this controller code; a negative code is taken as its unsigned 16-bit
// pattern and so matches nothing.
std::optional<AlarmSeverity> severity_from_code(std::int16_t code);

// ---------------------------------------------------------------------------------------------
// Records

struct CartesianData {
    float x = 0, y = 0, z = 0, w = 0, p = 0, r = 0, e1 = 0, e2 = 0, e3 = 0;
    FlipState flip = FlipState::Unflipped;
    LeftRight lr = LeftRight::Right;
    UpDown ud = UpDown::Down;
    FrontBack fb = FrontBack::Back;
    std::int16_t turn4 = 0, turn5 = 0, turn6 = 0;
    bool is_valid = false;
};

struct JointData {
    float j1 = 0, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0, j7 = 0, j8 = 0, j9 = 0;
    bool is_valid = false;
};

// Frame part of an ASG position (not the RMI frame record of the same short name).
struct FrameData {
    std::int16_t uf = 0, ut = 0;
    std::array<std::uint16_t, 3> reserved{};
};

struct PositionData {
    CartesianData cartesian;
    JointData joint;
    FrameData frame;
};

struct TimeData {
    std::int16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

struct AlarmData {
    std::int16_t id = 0, number = 0, cause_id = 0, cause_cnt = 0;
    AlarmSeverity severity = AlarmSeverity::Warning;
    TimeData time;
    std::string msg, cause_msg, severity_msg;
};

struct ProgramStatus {
    std::string name;
    std::int16_t line_number = 0;
    ProgramState state = ProgramState::Aborted;
    std::string parent_name;
};

// The typed value of one item; the alternative index is the AsgTag value.
using AsgValue = std::variant<std::int32_t, std::int16_t, std::int8_t, float, bool, std::string, PositionData,
                              AlarmData, ProgramStatus>;
static_assert(std::variant_size_v<AsgValue> == kAsgTagCount);

inline AsgTag tag_of(const AsgValue& v) { return static_cast<AsgTag>(v.index()); }

// ---------------------------------------------------------------------------------------------
// Wire forms of record fields and the field tables

namespace wire {
struct F32 {};       // little-endian float
struct I16 {};       // little-endian signed 16-bit
struct Code {};      // an enumeration carried as a checked 16-bit code
struct Flag {};      // one ignored byte, then a byte that is true when not 0 (written 0, then 1 or 0)
struct U16x3 {};     // three unsigned 16-bit values
struct Nested {};    // a record with its own table
template <std::size_t W>
struct Text {};      // fixed-width text field ended by the first zero byte
}  // namespace wire

template <class R, class T, class W>
struct Field {
    using record = R;
    using type = T;
    using form = W;
    const char* name;
    T R::*member;
};
template <class W, class R, class T>
constexpr Field<R, T, W> field(const char* name, T R::*member) {
    return {name, member};
}

// Layout<R>: the class name, the byte size and the field rows of a record, in layout order.
template <class R>
struct Layout;

template <>
struct Layout<CartesianData> {
    static constexpr const char* name = "CartesianData";
    static constexpr std::size_t size = 52;
    static constexpr auto fields = std::tuple{
        field<wire::F32>("x", &CartesianData::x),         field<wire::F32>("y", &CartesianData::y),
        field<wire::F32>("z", &CartesianData::z),         field<wire::F32>("w", &CartesianData::w),
        field<wire::F32>("p", &CartesianData::p),         field<wire::F32>("r", &CartesianData::r),
        field<wire::F32>("e1", &CartesianData::e1),       field<wire::F32>("e2", &CartesianData::e2),
        field<wire::F32>("e3", &CartesianData::e3),       field<wire::Code>("flip", &CartesianData::flip),
        field<wire::Code>("lr", &CartesianData::lr),      field<wire::Code>("ud", &CartesianData::ud),
        field<wire::Code>("fb", &CartesianData::fb),      field<wire::I16>("turn4", &CartesianData::turn4),
        field<wire::I16>("turn5", &CartesianData::turn5), field<wire::I16>("turn6", &CartesianData::turn6),
        field<wire::Flag>("is_valid", &CartesianData::is_valid)};
};

template <>
struct Layout<JointData> {
    static constexpr const char* name = "JointData";
    static constexpr std::size_t size = 38;
    static constexpr auto fields = std::tuple{
        field<wire::F32>("j1", &JointData::j1), field<wire::F32>("j2", &JointData::j2),
        field<wire::F32>("j3", &JointData::j3), field<wire::F32>("j4", &JointData::j4),
        field<wire::F32>("j5", &JointData::j5), field<wire::F32>("j6", &JointData::j6),
        field<wire::F32>("j7", &JointData::j7), field<wire::F32>("j8", &JointData::j8),
        field<wire::F32>("j9", &JointData::j9), field<wire::Flag>("is_valid", &JointData::is_valid)};
};

template <>
struct Layout<FrameData> {
    static constexpr const char* name = "FrameData";
    static constexpr std::size_t size = 10;
    static constexpr auto fields = std::tuple{field<wire::I16>("uf", &FrameData::uf),
                                              field<wire::I16>("ut", &FrameData::ut),
                                              field<wire::U16x3>("reserved", &FrameData::reserved)};
};

template <>
struct Layout<PositionData> {
    static constexpr const char* name = "PositionData";
    static constexpr std::size_t size = 100;
    static constexpr auto fields = std::tuple{field<wire::Nested>("cartesian", &PositionData::cartesian),
                                              field<wire::Nested>("joint", &PositionData::joint),
                                              field<wire::Nested>("frame", &PositionData::frame)};
};

template <>
struct Layout<TimeData> {
    static constexpr const char* name = "TimeData";
    static constexpr std::size_t size = 12;
    static constexpr auto fields = std::tuple{
        field<wire::I16>("year", &TimeData::year),     field<wire::I16>("month", &TimeData::month),
        field<wire::I16>("day", &TimeData::day),       field<wire::I16>("hour", &TimeData::hour),
        field<wire::I16>("minute", &TimeData::minute), field<wire::I16>("second", &TimeData::second)};
};

template <>
struct Layout<AlarmData> {
    static constexpr const char* name = "AlarmData";
    static constexpr std::size_t size = 200;
    static constexpr auto fields = std::tuple{
        field<wire::I16>("id", &AlarmData::id),
        field<wire::I16>("number", &AlarmData::number),
        field<wire::I16>("cause_id", &AlarmData::cause_id),
        field<wire::I16>("cause_cnt", &AlarmData::cause_cnt),
        field<wire::Code>("severity", &AlarmData::severity),
        field<wire::Nested>("time", &AlarmData::time),
        field<wire::Text<80>>("msg", &AlarmData::msg),
        field<wire::Text<80>>("cause_msg", &AlarmData::cause_msg),
        field<wire::Text<18>>("severity_msg", &AlarmData::severity_msg)};
};

template <>
struct Layout<ProgramStatus> {
    static constexpr const char* name = "ProgramStatus";
    static constexpr std::size_t size = 36;
    static constexpr auto fields = std::tuple{field<wire::Text<16>>("name", &ProgramStatus::name),
                                              field<wire::I16>("line_number", &ProgramStatus::line_number),
                                              field<wire::Code>("state", &ProgramStatus::state),
                                              field<wire::Text<16>>("parent_name", &ProgramStatus::parent_name)};
};

// ---------------------------------------------------------------------------------------------
// Decoding. A failed decode is the malformed-response error of the HMI driver; it is returned as
// nullopt, after the one ERROR event (target kAsgTarget) that the failing step emits, if any.

template <class T>
struct Decoded {
    T value;
    std::size_t consumed = 0;
};
template <class T>
using DecodeResult = std::optional<Decoded<T>>;

// One value from the start of `bytes`; bytes beyond the value are ignored.
DecodeResult<std::int32_t> unpack_i32(ByteView bytes);
DecodeResult<std::int16_t> unpack_i16(ByteView bytes);
DecodeResult<std::uint16_t> unpack_u16(ByteView bytes);
DecodeResult<float> unpack_f32(ByteView bytes);
DecodeResult<bool> unpack_bool(ByteView bytes);
DecodeResult<std::string> unpack_string(ByteView bytes);  // the 80-byte text field
DecodeResult<TimeData> unpack_time(ByteView bytes);
DecodeResult<PositionData> unpack_position(ByteView bytes);
DecodeResult<AlarmData> unpack_alarm(ByteView bytes);
DecodeResult<ProgramStatus> unpack_program(ByteView bytes);

// Partial decoding: the first `view_size` bytes of `bytes` are the value's bytes from byte
// `start_offset` on; the rest of the value reads as zero. Refused (with the partial event) when the
// view is longer than the given bytes or ends beyond the value's limit (at most 80). Consumed is
// `view_size`.
//
// Text: the view's own bytes up to their first zero byte, so a view that starts inside the field
// yields the text it covers (not an empty text).
DecodeResult<std::string> partial_unpack_string(ByteView bytes, std::size_t start_offset, std::size_t view_size);
// Scalars: limit 4 (i32, f32, and the Byte and Bool kinds, read from their 32-bit carrier) or 2 (i16).
DecodeResult<std::int32_t> partial_unpack_i32(ByteView bytes, std::size_t start_offset, std::size_t view_size);
DecodeResult<std::int16_t> partial_unpack_i16(ByteView bytes, std::size_t start_offset, std::size_t view_size);
DecodeResult<float> partial_unpack_f32(ByteView bytes, std::size_t start_offset, std::size_t view_size);
// Records: limit 36 for the program status, 80 for positions and alarms. The view is laid into a
// zeroed image of the whole record, which is then decoded as usual.
DecodeResult<ProgramStatus> partial_unpack_program(ByteView bytes, std::size_t start_offset, std::size_t view_size);
DecodeResult<PositionData> partial_unpack_position(ByteView bytes, std::size_t start_offset, std::size_t view_size);
DecodeResult<AlarmData> partial_unpack_alarm(ByteView bytes, std::size_t start_offset, std::size_t view_size);

// One item of kind `tag`, as the read converters decode it: a full decode of the bytes (Short,
// Byte and Bool narrowed from the 32-bit value) when `start` is 0 or 1, else a partial decode
// with `view_size`. Bool from a partial view is the 32-bit partial value != 0.
std::optional<AsgValue> decode_item(AsgTag tag, ByteView bytes, std::uint16_t start, std::size_t view_size);

// A register-read reply payload as one value (count 1): `start` 2 or more decodes the view of
// `len` bytes partially, otherwise the whole payload fully (with the DEBUG event).
std::optional<AsgValue> value_from_payload(AsgTag tag, ByteView payload, std::uint16_t start, std::uint16_t len);
// The payload as `count` items of 2 * len bytes each; too short a payload is refused with the
// ERROR event "Malformed response for ASG items". The first failing item ends the decode.
std::optional<std::vector<AsgValue>> values_from_payload(AsgTag tag, std::size_t count, ByteView payload,
                                                         std::uint16_t start, std::uint16_t len);

// ---------------------------------------------------------------------------------------------
// Packing

// The register bytes of one value, in the layout of its own kind (4, 80, 100, 200 or 36 bytes).
std::vector<std::uint8_t> pack(const AsgValue& value);
// Register words from packed bytes, low byte first; a last odd byte is dropped.
std::vector<std::int16_t> bytes_to_i16(ByteView bytes);

// ---------------------------------------------------------------------------------------------
// Text forms

// Shortest decimal text that reads back as the same float, in plain notation ("1", "0.5", "-0",
// "NaN", "inf").
std::string format_f32(float value);
// "CartesianData { x: 1, ... }" and so on, fields in layout order.
std::string to_text(const CartesianData&);
std::string to_text(const JointData&);
std::string to_text(const FrameData&);
std::string to_text(const PositionData&);
std::string to_text(const TimeData&);
std::string to_text(const AlarmData&);
std::string to_text(const ProgramStatus&);

// Bytes as UTF-8, each ill-formed sequence replaced by U+FFFD (maximal subparts).
std::string utf8_lossy(ByteView bytes);

// ---------------------------------------------------------------------------------------------
// Registration entry

struct SliceRange {
    std::uint16_t start = 0;
    std::uint16_t len = 0;
};

// One controller variable mapped onto `size` registers from `address` on (1-based, as the
// Register port counts). Immutable once complete.
struct AsgEntry {
    std::uint16_t address = 0;
    std::uint16_t size = 0;
    std::string var_name;
    SliceRange var_slice_range;
    float multiply = 0;
    AsgTag tag = AsgTag::Integer;
};

// "AsgEntry { address: 1, size: 2, var_name: R[5], var_slice_range: (0, 2), multiply: 0, tag: Real }"
std::string to_text(const AsgEntry&);
// "SETASG 1 2 R[5] 0"
std::string setasg_command(const AsgEntry&);

// The text command that clears every assignment on the controller.
inline constexpr const char* kClearAsgCommand = "CLRASG";

}  // namespace velmora::hmi::asg
