#include "rmi/packet.hpp"

namespace velmora::rmi {

const char* wire_name(const SendPacket& p) {
    switch (p.index()) {
        case 0: return proto::packet_name(std::get<0>(p));
        case 1: return proto::packet_name(std::get<1>(p));
        case 2: return proto::wire_name(std::get<2>(p));
        default: return "";
    }
}

const char* packet_name(const ResponsePacket& p) {
    switch (p.index()) {
        case 0: return proto::packet_name(std::get<0>(p));
        case 1: return proto::packet_name(std::get<1>(p));
        case 2: return proto::wire_name(std::get<2>(p));
        default: return "";
    }
}

std::uint32_t error_id(const ResponsePacket& p) {
    switch (p.index()) {
        case 0: return proto::error_id(std::get<0>(p));
        case 1: return proto::error_id(std::get<1>(p));
        case 2: return proto::error_id(std::get<2>(p));
        default: return 0;
    }
}

std::optional<json::Value> to_json(const SendPacket& p, std::string& error) {
    switch (p.index()) {
        case 0: return proto::serialize(std::get<0>(p));
        case 1: return proto::serialize(std::get<1>(p));
        case 2: return proto::serialize(std::get<2>(p));
        default: error = "the enum variant SendPacket::Never cannot be serialized"; return std::nullopt;
    }
}

bool write_pretty(const SendPacket& p, std::string& out, std::string& error) {
    switch (p.index()) {
        case 0: json::write_pretty(proto::serialize(std::get<0>(p)), out); return true;
        case 1: out += proto::pretty(std::get<1>(p)); return true;
        case 2: proto::write_pretty(std::get<2>(p), out); return true;
        default: error = "the enum variant SendPacket::Never cannot be serialized"; return false;
    }
}

bool write_pretty(const ResponsePacket& p, std::string& out, std::string& error) {
    switch (p.index()) {
        case 0: json::write_pretty(proto::serialize(std::get<0>(p)), out); return true;
        case 1: out += proto::pretty(std::get<1>(p)); return true;
        case 2: proto::write_pretty(std::get<2>(p), out); return true;
        default: error = "the enum variant ResponsePacket::Never cannot be serialized"; return false;
    }
}

std::string pretty(const SendPacket& p) {
    std::string out, error;
    if (!write_pretty(p, out, error)) return error;
    return out;
}

std::string pretty(const ResponsePacket& p) {
    std::string out, error;
    if (!write_pretty(p, out, error)) return error;
    return out;
}

std::optional<ResponsePacket> read_response_packet(std::string_view line, std::string& error) {
    std::size_t end = 0;
    auto value = json::parse_leading(line, end, error);
    if (!value) return std::nullopt;
    std::optional<ResponsePacket> packet;
    std::string ignored;
    if (auto c = proto::read_communication_response(*value, ignored)) {
        packet.emplace(std::in_place_index<0>, std::move(*c));
    } else if (auto r = proto::read_command_response(*value, ignored)) {
        packet.emplace(std::in_place_index<1>, std::move(*r));
    } else if (auto i = proto::read_instruction_response(*value, ignored)) {
        packet.emplace(std::in_place_index<2>, std::move(*i));
    } else {
        error = "data did not match any variant of untagged enum ResponsePacket";
        return std::nullopt;
    }
    if (!json::only_whitespace_after(line, end, error)) return std::nullopt;
    return packet;
}

}  // namespace velmora::rmi
