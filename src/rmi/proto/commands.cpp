/*
 * Implements names, error codes, JSON writing and reply reading for the 21 commands, all driven by
 * each record's field table. Replies are read two ways. read_command_response walks a parsed value
 * and dispatches on its "Command" tag to a per-record body reader. read_command_response_line
 * parses a line straight into the record whose name the caller expects. Both accept a refused
 * reply that lacks required fields. Every table is built at compile time and indexed in the
 * variant order of its sum type, so a variant's index() selects its name or reader directly.
 */
#include "rmi/proto/commands.hpp"

#include <span>
#include <string_view>

namespace velmora::rmi::proto {
namespace {

// Both arrays follow their variant's order, so packet_name is a direct lookup by index().
constexpr auto kCommandNames = wire_names<Command>();
constexpr auto kCommandResponseNames = wire_names<CommandResponse>();

template <class R>
json::Value record_object(const R& record) {
    json::Object o;
    // The tag goes in first, matching the order write_compact uses, so the tree and the direct
    // line agree.
    json::put(o, "Command", Record<R>::wire_name);
    put_fields(o, record);
    return json::Value(std::move(o));
}

// Whether the record carries a nonzero "ErrorID": the controller refused the command.
template <class R>
bool refused(const R& record, std::uint64_t seen) {
    // Only integral fields flagged in error_id_field's bitmask count, and only when the reply
    // carried them (their bit set in `seen`). For {"Command":"FRC_ReadDIN","ErrorID":7}, ErrorID
    // is flagged and seen and is nonzero, so the reply counts as refused.
    bool result = false;
    for_each_field<R>([&](const auto& f, auto index) {
        using T = typename std::decay_t<decltype(f)>::type;
        if constexpr (std::is_integral_v<T> && (error_id_field<R>() >> decltype(index)::value & 1)) {
            if ((seen >> decltype(index)::value & 1) && record.*(f.member) != 0) result = true;
        }
    });
    return result;
}

template <class R>
std::optional<CommandResponse> read_body(const json::TaggedBody& body, std::string& error) {
    static constexpr auto kFields = json_fields<R>();
    const std::span<const json::Field<R>> fields(kFields);
    R record{};
    if (body.is_object()) {
        // `seen` is a bitmask of the fields found in the object; the tag key is passed so it is
        // not taken for a member.
        auto seen = json::read_present_fields(*body.members, fields, record, error, body.tag_key);
        if (!seen) return std::nullopt;
        // A refused command is often answered with "Command" and "ErrorID" alone; keep it readable
        // so the caller sees the controller's error instead of a malformed reply.
        if (!refused(record, *seen) && !json::require_fields(fields, *seen, error)) return std::nullopt;
    } else if (!json::read_elements(body.elements, Record<R>::class_name, fields, record, error)) {
        return std::nullopt;
    }
    return CommandResponse(std::in_place_type<R>, std::move(record));
}

using BodyReader = std::optional<CommandResponse> (*)(const json::TaggedBody&, std::string&);
// One reader per response alternative, in CommandResponse's order, so the index read_tag returns
// selects the reader without a search.
constexpr auto kBodyReaders = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<BodyReader, kCommandCount>{&read_body<std::variant_alternative_t<I, CommandResponse>>...};
}(std::make_index_sequence<kCommandCount>{});

// The reply to R read straight from its line: what read_command_response gives for a line in
// plain form tagged with R's name and no other family's tag; nullopt for any other line.
template <class R>
std::optional<CommandResponse> read_line(std::string_view line) {
    // The record is built inside the result, so a successful read returns without copying it.
    std::optional<CommandResponse> out(std::in_place, std::in_place_type<R>);
    R& record = std::get<R>(*out);
    auto seen = read_tagged_line(line, "Command", Record<R>::wire_name, record);
    if (!seen) return std::nullopt;
    constexpr std::uint64_t kRequired = required_fields<R>();
    // A reply missing required fields is kept only when it is a refusal; otherwise the caller
    // falls back to the general reader.
    if ((*seen & kRequired) != kRequired && !refused(record, *seen)) return std::nullopt;
    return out;
}

using LineReader = std::optional<CommandResponse> (*)(std::string_view);
constexpr auto kLineReaders = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<LineReader, kCommandCount>{&read_line<std::variant_alternative_t<I, CommandResponse>>...};
}(std::make_index_sequence<kCommandCount>{});
// Unique names keep name_index from mapping one wire name to two responses.
static_assert(names_unique(kCommandResponseNames), "a wire name read back as another response");

}  // namespace

const char* packet_name(const Command& c) { return kCommandNames[c.index()].data(); }
const char* packet_name(const CommandResponse& r) { return kCommandResponseNames[r.index()].data(); }

std::uint32_t error_id(const CommandResponse& r) {
    return std::visit(
        [](const auto& rec) -> std::uint32_t {
            // FRC_ReadError's "ErrorID" reports a stored controller error, not a failure of this
            // request, so it is never returned here.
            if constexpr (std::is_same_v<std::decay_t<decltype(rec)>, FrcReadErrorResponse>) return 0;
            else return rec.error_id;
        },
        r);
}

json::Value serialize(const Command& c) {
    return std::visit([](const auto& rec) { return record_object(rec); }, c);
}

void write_compact(const Command& c, std::string& out) {
    std::visit(
        [&out](const auto& rec) {
            // 12 is the length of {"Command":" with its opening quote of the name.
            out.append("{\"Command\":\"", 12);
            out.append(Record<std::decay_t<decltype(rec)>>::wire_name);
            out.push_back('"');
            // Members follow in field-table order, the order serialize() uses, so this line equals
            // json::write_compact of serialize()'s tree; rmi_request_writers_agree checks that on
            // random requests.
            write_members(out, rec, false);
            out.push_back('}');
        },
        c);
}

json::Value serialize(const CommandResponse& r) {
    return std::visit([](const auto& rec) { return record_object(rec); }, r);
}

std::optional<CommandResponse> read_command_response_line(std::string_view line, std::string_view name) {
    // An unknown name gives nullopt, sending the caller to the general reader.
    auto index = name_index(kCommandResponseNames, name);
    if (!index) return std::nullopt;
    return kLineReaders[*index](line);
}

std::optional<CommandResponse> read_command_response(const json::Value& value, std::string& error) {
    // read_tag matches "Command" against the response names and yields the body and its index;
    // "CommandResponse" names the type in error messages.
    auto body = json::read_tag(value, "Command", "CommandResponse", kCommandResponseNames, error);
    if (!body) return std::nullopt;
    return kBodyReaders[body->index](*body, error);
}

}  // namespace velmora::rmi::proto
