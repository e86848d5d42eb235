/*
 * Parses, converts and prints IPv4 and IPv6 addresses and address-port pairs. IpAddress holds a
 * family and up to sixteen raw bytes in network order, and its conversions copy them to or from
 * text and socket address structures through the C socket functions. SocketAddress builds on it:
 * parse splits off the scope and port and hands the host to IpAddress::parse, and to_sockaddr adds
 * the scope id to IpAddress's result.
 */
#include "kit/ip_addr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <string>

namespace velmora::net {

namespace {

bool all_digits(std::string_view s) {
    // Empty counts as not digits, so "1..2.3" and a trailing dot fail.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Dotted decimal with exactly four parts, each 0..255 without leading zeros.
bool strict_ipv4(std::string_view text) {
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Checking the length before summing keeps the value to at most three digits. "01" and
        // "256" fail, "0" passes, and "1.2.3" fails later on the part count.
        if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        int value = 0;
        for (char c : part) value = value * 10 + (c - '0');
        if (value > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    IpAddress a;
    std::string s(text);
    if (s.find('\0') != std::string::npos) return std::nullopt;
    if (strict_ipv4(text) && ::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET;
        return a;
    }
    if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET6;
        return a;
    }
    return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_packed(std::string_view packed) {
    IpAddress a;
    if (packed.size() == 4) a.family = AF_INET;
    else if (packed.size() == 16) a.family = AF_INET6;
    else return std::nullopt;
    std::memcpy(a.bytes.data(), packed.data(), packed.size());
    return a;
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr_storage& sa, std::uint16_t* port) {
    IpAddress a;
    if (sa.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
        a.family = AF_INET;
        std::memcpy(a.bytes.data(), &in->sin_addr, 4);
        if (port) *port = ntohs(in->sin_port);
        return a;
    }
    if (sa.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
        a.family = AF_INET6;
        std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
        if (port) *port = ntohs(in6->sin6_port);
        return a;
    }
    return std::nullopt;
}

std::string IpAddress::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {0};
    ::inet_ntop(family, bytes.data(), buf, sizeof buf);
    return buf;
}

socklen_t IpAddress::to_sockaddr(std::uint16_t port, sockaddr_storage& out) const {
    std::memset(&out, 0, sizeof out);
    // Any family other than AF_INET is written as IPv6; the memset leaves the remaining fields
    // zero, including the IPv6 scope id.
    if (family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&out);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(port);
        std::memcpy(&sa->sin_addr, bytes.data(), 4);
        return sizeof(sockaddr_in);
    }
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    std::memcpy(&sa->sin6_addr, bytes.data(), 16);
    return sizeof(sockaddr_in6);
}

bool IpAddress::is_ipv4_mapped() const {
    if (family != AF_INET6) return false;
    // The mapped prefix is ten zero bytes followed by 0xFF, 0xFF; the IPv4 address is in the last
    // four bytes.
    for (int i = 0; i < 10; ++i)
        if (bytes[i] != 0) return false;
    return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

IpAddress IpAddress::unmapped() const {
    if (!is_ipv4_mapped()) return *this;
    IpAddress a;
    a.family = AF_INET;
    std::memcpy(a.bytes.data(), bytes.data() + 12, 4);
    return a;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    // Digits only, and at most ten of them, so the 64-bit result cannot overflow before the `max`
    // check; signs and blanks fail.
    auto parse_u = [](std::string_view s, std::uint64_t max, std::uint64_t& out) {
        if (s.empty() || s.size() > 10) return false;
        for (char c : s)
            if (c < '0' || c > '9') return false;
        auto r = std::from_chars(s.data(), s.data() + s.size(), out);
        return r.ec == std::errc() && out <= max;
    };
    SocketAddress a;
    std::uint64_t port = 0;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // The ']' must be followed by ':' and a port: "[fe80::1%2]:80" gives host "fe80::1", scope
        // 2 and port 80.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        std::string_view host = text.substr(1, close - 1);
        if (!parse_u(text.substr(close + 2), 65535, port)) return std::nullopt;
        auto pct = host.find('%');
        if (pct != std::string_view::npos) {
            std::uint64_t scope = 0;
            // The scope must be numeric; interface names fail.
            if (!parse_u(host.substr(pct + 1), 0xFFFFFFFFu, scope)) return std::nullopt;
            a.scope_id = static_cast<std::uint32_t>(scope);
            host = host.substr(0, pct);
        }
        auto ip = IpAddress::parse(host);
        if (!ip || ip->family != AF_INET6) return std::nullopt;
        a.ip = *ip;
    } else {
        // Splitting at the last ':' makes an unbracketed IPv6 text such as "::1:80" fail: "::1"
        // does parse, but as IPv6.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        auto ip = IpAddress::parse(text.substr(0, colon));
        if (!ip || ip->family != AF_INET) return std::nullopt;
        if (!parse_u(text.substr(colon + 1), 65535, port)) return std::nullopt;
        a.ip = *ip;
    }
    a.port = static_cast<std::uint16_t>(port);
    return a;
}

std::string SocketAddress::to_string() const {
    if (ip.family == AF_INET) return ip.to_string() + ":" + std::to_string(port);
    std::string s = "[" + ip.to_string();
    // A zero scope is not written, so "[fe80::1%0]:80" prints back without "%0".
    if (scope_id != 0) s += "%" + std::to_string(scope_id);
    return s + "]:" + std::to_string(port);
}

socklen_t SocketAddress::to_sockaddr(sockaddr_storage& out) const {
    socklen_t len = ip.to_sockaddr(port, out);
    // Set after the call because IpAddress::to_sockaddr zeroes the whole structure.
    if (ip.family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&out)->sin6_scope_id = scope_id;
    return len;
}

}  // namespace velmora::net
