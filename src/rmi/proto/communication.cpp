/*
 * Writes and reads the connection-family packets by indexing the name tables with the variant
 * index. Requests become a lone "Communication" tag, and responses become the tag followed by
 * their record fields. Reading dispatches on the tag's index into kCommunicationResponseNames, so
 * the case numbers must follow that table's order and the CommunicationResponse variant's order.
 * FrcConnectResponse::from_json_text parses a standalone handshake line and, on failure, appends a
 * position to the error, using first_bad_member to point at the offending value.
 */
#include "rmi/proto/communication.hpp"

#include <cstddef>
#include <span>

namespace velmora::rmi::proto {

// The name is taken from the table at the variant's index, so each table must list the names in
// the same order as its variant.
const char* packet_name(const Communication& c) { return kCommunicationNames[c.index()].data(); }
const char* packet_name(const CommunicationResponse& r) { return kCommunicationResponseNames[r.index()].data(); }

std::uint32_t error_id(const CommunicationResponse& r) {
    if (const auto* c = std::get_if<FrcConnectResponse>(&r)) return c->error_id;
    if (const auto* d = std::get_if<FrcDisconnectResponse>(&r)) return d->error_id;
    return 0;
}

json::Value serialize(const Communication& c) { return json::Object{{"Communication", packet_name(c)}}; }

void write_compact(const Communication& c, std::string& out) {
    // 18 and 2 are the byte lengths of the literals, so editing either text means editing its
    // count.
    out.append("{\"Communication\":\"", 18);
    out.append(packet_name(c));
    out.append("\"}", 2);
}

json::Value serialize(const CommunicationResponse& r) {
    json::Object o;
    json::put(o, "Communication", packet_name(r));
    // The fields are appended after the tag, so "Communication" stays the first key; FRC_Terminate
    // adds nothing.
    std::visit([&](const auto& rec) { put_fields(o, rec); }, r);
    return o;
}

namespace {

// This table is shared by from_json_text and first_bad_member, so locating an error applies the
// same field rules as reading.
constexpr auto kConnectFields = json_fields<FrcConnectResponse>();

template <typename R>
std::optional<CommunicationResponse> read_body(const json::TaggedBody& body, std::string& error) {
    static constexpr auto kFields = json_fields<R>();
    R r{};
    if (!json::read_body(body, Record<R>::class_name, std::span<const json::Field<R>>(kFields), r, error))
        return std::nullopt;
    return CommunicationResponse{r};
}

// Index of the first member of `value` (an object) that names a field but whose value that
// field does not accept.
std::optional<std::size_t> first_bad_member(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    const json::Object& members = value.object();
    for (std::size_t i = 0; i < members.size(); ++i) {
        for (const auto& f : kConnectFields) {
            // A fresh scratch record for each try means only the type check counts; the message is
            // dropped because read_struct has already written one.
            FrcConnectResponse scratch{};
            std::string ignored;
            // Keys that match no field are passed over. For example,
            // {"ErrorID":0,"PortNumber":"x"} yields 1.
            if (members[i].first == f.key && !f.read(members[i].second, scratch, ignored)) return i;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<CommunicationResponse> read_communication_response(const json::Value& value, std::string& error) {
    auto body = json::read_tag(value, "Communication", "CommunicationResponse", kCommunicationResponseNames, error);
    if (!body) return std::nullopt;
    // Index 3, FRC_SystemFault, reaches the default branch.
    switch (body->index) {
        case 0: return read_body<FrcConnectResponse>(*body, error);
        case 1: return read_body<FrcDisconnectResponse>(*body, error);
        case 2:
            if (!json::read_unit_body(*body, "FrcTerminateResponse", error)) return std::nullopt;
            return CommunicationResponse{FrcTerminateResponse{}};
        default: return read_body<FrcSystemFaultResponse>(*body, error);
    }
}

std::optional<FrcConnectResponse> FrcConnectResponse::from_json_text(std::string_view text, std::string& error) {
    std::size_t end = 0;
    // `end` receives the offset just past the parsed value, or npos, which the error path below
    // handles.
    auto value = json::parse_leading(text, end, error);
    if (!value) return std::nullopt;
    FrcConnectResponse r{};
    if (!json::read_struct(*value, "FrcConnectResponse", std::span<const json::Field<FrcConnectResponse>>(kConnectFields),
                           r, error)) {
        // A member whose value does not fit is named at that value's last character; a missing
        // or repeated member at the object's closing bracket.
        std::size_t at = end == std::string_view::npos ? text.find_first_not_of(" \t\r\n") : end - 1;
        // If member_value_last cannot find the member, the bracket position is kept.
        if (auto bad = first_bad_member(*value))
            if (auto last = json::member_value_last(text, *bad)) at = *last;
        error += json::position_suffix(text, at);
        return std::nullopt;
    }
    // Text after the object that is not whitespace fails the whole line, even though the record
    // itself was read.
    if (!json::only_whitespace_after(text, end, error)) return std::nullopt;
    return r;
}

}  // namespace velmora::rmi::proto
