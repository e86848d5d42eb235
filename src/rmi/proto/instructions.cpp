/*
 * Provides names, sequence numbers, JSON writing and response reading for the sixteen
 * instructions. Requests and responses share one wire-name table, so variant index i names both a
 * request and its reply. Requests are written as "Instruction", then "SequenceID", then the
 * record's own fields. write_compact emits that same text straight into a string without building
 * a tree. The readers find the variant index from the tag, read the two shared numbers into an
 * InstructionResponseRecord, and rebuild the matching alternative with response_at.
 */
#include "rmi/proto/instructions.hpp"

#include <array>
#include <span>
#include <utility>

namespace velmora::rmi::proto {

namespace {

// The table is built from Instruction but also names responses, which holds because both variants
// list their types in the same order.
constexpr auto kWireNames = wire_names<Instruction>();

const InstructionResponseRecord& record_of(const InstructionResponse& r) {
    // Every alternative derives from InstructionResponseRecord, so the visitor binds a base
    // reference to the held object.
    return std::visit([](const auto& v) -> const InstructionResponseRecord& { return v; }, r);
}

// The response of variant `index` (< 16) holding the two numbers.
InstructionResponse response_at(std::size_t index, InstructionResponseRecord rec) {
    using Maker = InstructionResponse (*)(InstructionResponseRecord);
    // The table holds one function per variant index, generated at compile time. Each function
    // default-constructs alternative I, overwrites its base part, and emplaces it by index.
    static constexpr auto kMakers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Maker, kInstructionCount>{+[](InstructionResponseRecord r) -> InstructionResponse {
            std::variant_alternative_t<I, InstructionResponse> v;
            static_cast<InstructionResponseRecord&>(v) = r;
            return InstructionResponse(std::in_place_index<I>, v);
        }...};
    }(std::make_index_sequence<kInstructionCount>{});
    // The table is indexed without a check. The callers pass indices from name_index or read_tag,
    // which are bounded by kWireNames.
    return kMakers[index](rec);
}

}  // namespace

const char* packet_name(const Instruction& i) { return kWireNames[i.index()].data(); }
const char* packet_name(const InstructionResponse& r) { return kWireNames[r.index()].data(); }

std::uint32_t sequence_id(const Instruction& i) {
    return std::visit([](const auto& r) { return r.sequence_id; }, i);
}

void set_sequence_id(Instruction& i, std::uint32_t id) {
    std::visit([id](auto& r) { r.sequence_id = id; }, i);
}

std::uint32_t error_id(const InstructionResponse& r) { return record_of(r).error_id; }
std::uint32_t sequence_id(const InstructionResponse& r) { return record_of(r).sequence_id; }

json::Value serialize(const Instruction& instruction) {
    json::Object o;
    json::put(o, "Instruction", packet_name(instruction));
    std::visit(
        [&o](const auto& r) {
            // An unnumbered instruction still carries the key, for example 7 → "SequenceID":7 and
            // 0 → "SequenceID":null.
            json::put(o, "SequenceID", r.sequence_id == 0 ? json::Value(nullptr) : json::uinteger(r.sequence_id));
            put_fields(o, r);
        },
        instruction);
    return json::Value(std::move(o));
}

void write_compact(const Instruction& instruction, std::string& out) {
    out.append("{\"Instruction\":\"", 16);
    out.append(packet_name(instruction));
    // 16 and 15 are the literal lengths.
    out.append("\",\"SequenceID\":", 15);
    std::visit(
        [&out](const auto& r) {
            if (r.sequence_id == 0) out.append("null", 4);
            else json::text::append_int(out, r.sequence_id);
            // The record's fields follow the number, and the closing brace is added only after the
            // visit.
            write_members(out, r, false);
        },
        instruction);
    out.push_back('}');
}

json::Value serialize(const InstructionResponse& response) {
    json::Object o;
    json::put(o, "Instruction", packet_name(response));
    put_fields(o, record_of(response));
    return json::Value(std::move(o));
}

std::optional<InstructionResponse> read_instruction_response_line(std::string_view line, std::string_view name) {
    // Checked at compile time, so a name cannot resolve to two indices.
    static_assert(names_unique(kWireNames), "a wire name read back as another response");
    auto index = name_index(kWireNames, name);
    if (!index) return std::nullopt;
    InstructionResponseRecord rec;
    // The tag must equal this index's name, so a line naming another instruction fails.
    auto seen = read_tagged_line(line, "Instruction", kWireNames[*index], rec);
    constexpr std::uint64_t kRequired = required_fields<InstructionResponseRecord>();
    // If either required number is missing from the seen bits, the result is nullopt. Unlike
    // read_instruction_response, this gives no message.
    if (!seen || (*seen & kRequired) != kRequired) return std::nullopt;
    return response_at(*index, rec);
}

std::optional<InstructionResponse> read_instruction_response(const json::Value& value, std::string& error) {
    static constexpr auto kFields = json_fields<InstructionResponseRecord>();
    auto body = json::read_tag(value, "Instruction", "InstructionResponse", kWireNames, error);
    if (!body) return std::nullopt;
    InstructionResponseRecord rec;
    // The messages name "InstructionResponse" because all sixteen alternatives share this one
    // field table.
    if (!json::read_body(*body, "InstructionResponse", std::span<const json::Field<InstructionResponseRecord>>(kFields),
                         rec, error))
        return std::nullopt;
    return response_at(body->index, rec);
}

}  // namespace velmora::rmi::proto
