#include "rmi/proto/communication.hpp"

#include <cstddef>

namespace velmora::rmi::proto {

const char* packet_name(const Communication& c) { return kCommunicationNames[c.index()].data(); }
const char* packet_name(const CommunicationResponse& r) { return kCommunicationResponseNames[r.index()].data(); }

std::uint32_t error_id(const CommunicationResponse& r) {
    if (const auto* c = std::get_if<FrcConnectResponse>(&r)) return c->error_id;
    if (const auto* d = std::get_if<FrcDisconnectResponse>(&r)) return d->error_id;
    return 0;
}

json::Value serialize(const Communication& c) { return json::Object{{"Communication", packet_name(c)}}; }

json::Value connect_json() { return serialize(Communication{FrcConnect{}}); }

json::Value serialize(const CommunicationResponse& r) {
    json::Object o;
    json::put(o, "Communication", packet_name(r));
    std::visit(
        [&](const auto& rec) {
            using T = std::decay_t<decltype(rec)>;
            if constexpr (std::is_same_v<T, FrcConnectResponse>) {
                json::put(o, "ErrorID", json::uinteger(rec.error_id));
                json::put(o, "PortNumber", json::uinteger(rec.port_number));
                json::put(o, "MajorVersion", json::uinteger(rec.major_version));
                json::put(o, "MinorVersion", json::uinteger(rec.minor_version));
            } else if constexpr (std::is_same_v<T, FrcDisconnectResponse>) {
                json::put(o, "ErrorID", json::uinteger(rec.error_id));
            } else if constexpr (std::is_same_v<T, FrcSystemFaultResponse>) {
                json::put(o, "SequenceID", json::uinteger(rec.sequence_id));
            }
        },
        r);
    return o;
}

namespace {

constexpr json::Field<FrcConnectResponse> kConnectFields[] = {
    json::field<&FrcConnectResponse::error_id>("ErrorID"),
    json::field<&FrcConnectResponse::port_number>("PortNumber"),
    json::field<&FrcConnectResponse::major_version>("MajorVersion"),
    json::field<&FrcConnectResponse::minor_version>("MinorVersion"),
};
constexpr json::Field<FrcDisconnectResponse> kDisconnectFields[] = {
    json::field<&FrcDisconnectResponse::error_id>("ErrorID"),
};
constexpr json::Field<FrcSystemFaultResponse> kSystemFaultFields[] = {
    json::field<&FrcSystemFaultResponse::sequence_id>("SequenceID"),
};

template <typename R, std::size_t N>
std::optional<CommunicationResponse> read_body(const json::TaggedBody& body, const char* name,
                                               const json::Field<R> (&fields)[N], std::string& error) {
    R r{};
    if (!json::read_body(body, name, std::span<const json::Field<R>>(fields), r, error)) return std::nullopt;
    return CommunicationResponse{r};
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// " at line L column C" for the byte at `offset` (columns count from 1; at the end of the text
// the column is the length of the last line).
std::string position_suffix(std::string_view text, std::size_t offset) {
    std::size_t line = 1, col = 0;
    const std::size_t stop = offset < text.size() ? offset + 1 : text.size();
    for (std::size_t i = 0; i < stop; ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(col);
}

// Index just past the object or array opening at `start`, or npos when it is not closed.
std::size_t container_end(std::string_view text, std::size_t start) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') {
            if (--depth == 0) return i + 1;
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::optional<CommunicationResponse> read_communication_response(const json::Value& value, std::string& error) {
    auto body = json::read_tag(value, "Communication", "CommunicationResponse", kCommunicationResponseNames, error);
    if (!body) return std::nullopt;
    switch (body->index) {
        case 0: return read_body(*body, "FrcConnectResponse", kConnectFields, error);
        case 1: return read_body(*body, "FrcDisconnectResponse", kDisconnectFields, error);
        case 2:
            if (!json::read_unit_body(*body, "FrcTerminateResponse", error)) return std::nullopt;
            return CommunicationResponse{FrcTerminateResponse{}};
        default: return read_body(*body, "FrcSystemFaultResponse", kSystemFaultFields, error);
    }
}

std::optional<FrcConnectResponse> FrcConnectResponse::from_json_text(std::string_view text, std::string& error) {
    std::size_t start = 0;
    while (start < text.size() && is_ws(text[start])) ++start;
    if (start == text.size()) {
        error = "EOF while parsing a value" + position_suffix(text, text.size());
        return std::nullopt;
    }
    const char first = text[start];
    if (first != '{' && first != '[') {
        // Another kind of value reads as a type error; anything else is a syntax error.
        auto v = json::parse(text, error);
        if (v) error = json::invalid_type(*v, "struct FrcConnectResponse") + position_suffix(text, start);
        return std::nullopt;
    }
    const std::size_t end = container_end(text, start);
    if (end == std::string_view::npos) {
        json::parse(text, error);  // reports the syntax error with its position
        if (error.empty()) error = "EOF while parsing a value" + position_suffix(text, text.size());
        return std::nullopt;
    }
    auto value = json::parse(text.substr(0, end), error);
    if (!value) return std::nullopt;
    FrcConnectResponse r{};
    if (!json::read_struct(*value, "FrcConnectResponse", std::span<const json::Field<FrcConnectResponse>>(kConnectFields),
                           r, error)) {
        error += position_suffix(text, end - 1);
        return std::nullopt;
    }
    for (std::size_t i = end; i < text.size(); ++i) {
        if (!is_ws(text[i])) {
            error = "trailing characters" + position_suffix(text, i);
            return std::nullopt;
        }
    }
    return r;
}

}  // namespace velmora::rmi::proto
