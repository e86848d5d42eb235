#include "rmi/proto/instructions.hpp"

#include <array>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velmora::rmi::proto {

namespace {

constexpr std::array<const char*, kInstructionCount> kWireNames = {
    "FRC_WaitDIN",          "FRC_SetUFrame",         "FRC_SetUTool",          "FRC_WaitTime",
    "FRC_SetPayLoad",       "FRC_Call",              "FRC_LinearMotion",      "FRC_LinearRelative",
    "FRC_LinearRelativeJRep", "FRC_JointMotion",     "FRC_JointRelative",     "FRC_CircularMotion",
    "FRC_CircularRelative", "FRC_JointMotionJRep",   "FRC_JointRelativeJRep", "FRC_LinearMotionJRep",
};

// Family detection by members: the writer below is one template for all sixteen records.
template <typename T>
concept CircularHead = requires(T t) {
    t.via_configuration;
    t.via_position;
};
template <typename T>
concept JointHead = requires(T t) { t.joint_angles; };
template <typename T>
concept Motion = requires(T t) { t.speed_type; };

template <typename T>
void put_optional_on_off(json::Object& o, const char* key, const T& field) {
    if constexpr (std::is_same_v<T, bool>) {
        serialize_on_flag(o, key, field);
    } else {
        if (field) serialize_enum(o, key, *field);
    }
}

template <typename R>
void write_motion(json::Object& o, const R& r) {
    if constexpr (JointHead<R>) {
        serialize(o, "JointAngle", r.joint_angles);
    } else {
        serialize(o, "Configuration", r.configuration);
        serialize(o, "Position", r.position);
        if constexpr (CircularHead<R>) {
            serialize(o, "ViaConfiguration", r.via_configuration);
            serialize(o, "ViaPosition", r.via_position);
        }
    }
    serialize_enum(o, "SpeedType", r.speed_type);
    json::put(o, "Speed", json::uinteger(r.speed));
    serialize_enum(o, "TermType", r.term_type);
    json::put(o, "TermValue", json::uinteger(r.term_value));
    if (r.accel_override) json::put(o, "ACC", json::uinteger(*r.accel_override));
    if (r.lcb) serialize(o, *r.lcb);
    serialize(o, r.offset_registers);

    if constexpr (requires { r.coord; }) {
        if (r.coord) serialize_enum(o, "Coord", *r.coord);
    }
    if constexpr (requires { r.alim; }) {
        if (r.alim) serialize_alim_entry(o, *r.alim);
        if (r.alim_reg) json::put(o, "ALIMREG", json::uinteger(*r.alim_reg));
    }
    serialize_on_flag(o, "NoBlend", r.no_blend);
    if constexpr (requires { r.wrist_joint; }) put_optional_on_off(o, "WristJoint", r.wrist_joint);
    put_optional_on_off(o, "MROT", r.mrot);
}

void write_members(json::Object& o, const FrcWaitDIN& r) {
    json::put(o, "PortNumber", json::uinteger(r.port_number));
    serialize_enum(o, "PortValue", r.port_value);
}
void write_members(json::Object& o, const FrcSetUFrame& r) { json::put(o, "FrameNumber", json::uinteger(r.frame_number)); }
void write_members(json::Object& o, const FrcSetUTool& r) { json::put(o, "ToolNumber", json::uinteger(r.tool_number)); }
void write_members(json::Object& o, const FrcWaitTime& r) { json::put(o, "Time", json::Value(r.time)); }
void write_members(json::Object& o, const FrcSetPayLoad& r) {
    json::put(o, "ScheduleNumber", json::uinteger(r.schedule_number));
}
void write_members(json::Object& o, const FrcCall& r) { json::put(o, "ProgramName", json::Value(r.program_name)); }
template <Motion R>
void write_members(json::Object& o, const R& r) {
    write_motion(o, r);
}

template <std::size_t... I>
InstructionResponse response_by_index(std::size_t index, InstructionResponseRecord rec, std::index_sequence<I...>) {
    using Maker = InstructionResponse (*)(InstructionResponseRecord);
    static constexpr Maker makers[] = {+[](InstructionResponseRecord r) -> InstructionResponse {
        std::variant_alternative_t<I, InstructionResponse> v;
        static_cast<InstructionResponseRecord&>(v) = r;
        return InstructionResponse(std::in_place_index<I>, v);
    }...};
    return makers[index](rec);
}

const InstructionResponseRecord& record_of(const InstructionResponse& r) {
    return std::visit([](const auto& v) -> const InstructionResponseRecord& { return v; }, r);
}

// Reads "ErrorID" / "SequenceID" values and the tag; messages follow the serde wording of the
// member readers.
bool read_tag(const json::Value& tag, std::size_t& index, std::string& error) {
    if (tag.is_string()) {
        const std::string& s = tag.string();
        for (std::size_t i = 0; i < kInstructionCount; ++i) {
            if (s == kWireNames[i]) {
                index = i;
                return true;
            }
        }
        error = "unknown variant `" + s + "`, expected one of the instruction names";
        return false;
    }
    if (const auto* u = std::get_if<std::uint64_t>(&tag.v)) {
        if (*u < kInstructionCount) {
            index = static_cast<std::size_t>(*u);
            return true;
        }
        error = "invalid value: integer `" + std::to_string(*u) + "`, expected variant index 0 <= i < 16";
        return false;
    }
    error = "invalid type: " + tag.describe() + ", expected variant identifier";
    return false;
}

}  // namespace

const char* instruction_wire_name(std::size_t index) {
    return index < kInstructionCount ? kWireNames[index] : nullptr;
}

std::uint32_t sequence_id(const Instruction& i) {
    return std::visit([](const auto& r) { return r.sequence_id; }, i);
}

void set_sequence_id(Instruction& i, std::uint32_t id) {
    std::visit([id](auto& r) { r.sequence_id = id; }, i);
}

std::uint32_t error_id(const InstructionResponse& r) { return record_of(r).error_id; }
std::uint32_t sequence_id(const InstructionResponse& r) { return record_of(r).sequence_id; }

InstructionResponse make_instruction_response(std::size_t index, std::uint32_t error_id, std::uint32_t sequence_id) {
    return response_by_index(index < kInstructionCount ? index : 0, InstructionResponseRecord{error_id, sequence_id},
                             std::make_index_sequence<kInstructionCount>{});
}

void serialize_sequence_id_entry(json::Object& object, std::uint32_t sequence_id) {
    json::Value value = sequence_id == 0 ? json::Value(nullptr) : json::uinteger(sequence_id);
    for (auto& [key, existing] : object) {
        if (key == "SequenceID") {
            existing = std::move(value);
            return;
        }
    }
    json::put(object, "SequenceID", std::move(value));
}

void serialize_alim_entry(json::Object& object, std::int32_t alim) { json::put(object, "ALIM", json::integer(alim)); }

json::Value serialize(const Instruction& instruction) {
    json::Object o;
    json::put(o, "Instruction", wire_name(instruction));
    std::visit(
        [&o](const auto& r) {
            serialize_sequence_id_entry(o, r.sequence_id);
            write_members(o, r);
        },
        instruction);
    return json::Value(std::move(o));
}

void write_pretty(const Instruction& instruction, std::string& out) { json::write_pretty(serialize(instruction), out); }

std::string pretty(const Instruction& instruction) { return json::to_pretty(serialize(instruction)); }

json::Value serialize(const InstructionResponse& response) {
    const auto& rec = record_of(response);
    json::Object o;
    json::put(o, "Instruction", wire_name(response));
    json::put(o, "ErrorID", json::uinteger(rec.error_id));
    json::put(o, "SequenceID", json::uinteger(rec.sequence_id));
    return json::Value(std::move(o));
}

void write_pretty(const InstructionResponse& response, std::string& out) {
    json::write_pretty(serialize(response), out);
}

std::string pretty(const InstructionResponse& response) { return json::to_pretty(serialize(response)); }

std::optional<InstructionResponse> read_instruction_response(const json::Value& value, std::string& error) {
    std::size_t index = 0;
    InstructionResponseRecord rec;

    if (value.is_array()) {
        const json::Array& a = value.array();
        if (a.empty()) {
            error = "missing field `Instruction`";
            return std::nullopt;
        }
        if (!read_tag(a[0], index, error)) return std::nullopt;
        if (a.size() != 3) {
            error = "invalid length " + std::to_string(a.size() - 1) + ", expected struct with 2 elements";
            return std::nullopt;
        }
        auto e = json::read_u32(a[1], error);
        if (!e) return std::nullopt;
        auto s = json::read_u32(a[2], error);
        if (!s) return std::nullopt;
        return make_instruction_response(index, *e, *s);
    }

    if (!value.is_object()) {
        error = "invalid type: " + value.describe() + ", expected instruction response";
        return std::nullopt;
    }

    const json::Value* tag = nullptr;
    for (const auto& [key, v] : value.object()) {
        if (key == "Instruction") {
            if (tag) {
                error = "duplicate field `Instruction`";
                return std::nullopt;
            }
            tag = &v;
        }
    }
    if (!tag) {
        error = "missing field `Instruction`";
        return std::nullopt;
    }
    if (!read_tag(*tag, index, error)) return std::nullopt;

    bool have_error = false, have_sequence = false;
    for (const auto& [key, v] : value.object()) {
        bool* seen = nullptr;
        std::uint32_t* field = nullptr;
        if (key == "ErrorID") {
            seen = &have_error;
            field = &rec.error_id;
        } else if (key == "SequenceID") {
            seen = &have_sequence;
            field = &rec.sequence_id;
        } else {
            continue;
        }
        if (*seen) {
            error = "duplicate field `" + key + "`";
            return std::nullopt;
        }
        auto n = json::read_u32(v, error);
        if (!n) return std::nullopt;
        *field = *n;
        *seen = true;
    }
    if (!have_error) {
        error = "missing field `ErrorID`";
        return std::nullopt;
    }
    if (!have_sequence) {
        error = "missing field `SequenceID`";
        return std::nullopt;
    }
    return make_instruction_response(index, rec.error_id, rec.sequence_id);
}

}  // namespace velmora::rmi::proto

