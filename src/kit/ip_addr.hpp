// IPv4 and IPv6 addresses without a port: strict parsing, display and socket addresses.
// Shared by every driver; pure C++.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::net {

struct IpAddress {
    int family = AF_INET;                  // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> bytes{};  // 4 used for IPv4

    // A whole IPv4 text (four dotted parts 0..255, no leading zeros), else a whole IPv6 text;
    // nothing else (no port, no blanks).
    static std::optional<IpAddress> parse(std::string_view text);
    static std::optional<IpAddress> from_packed(std::string_view packed);  // 4 or 16 bytes
    // The address of a socket address (AF_INET or AF_INET6); nullopt for another family.
    static std::optional<IpAddress> from_sockaddr(const sockaddr_storage& sa, std::uint16_t* port = nullptr);
    // Dotted IPv4, or IPv6 in the compressed form of RFC 5952.
    std::string to_string() const;
    // The socket address of this address and `port`; returns its length.
    socklen_t to_sockaddr(std::uint16_t port, sockaddr_storage& out) const;

    bool is_ipv4_mapped() const;
    // An IPv4-mapped IPv6 address as plain IPv4; any other address unchanged.
    IpAddress unmapped() const;

    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// An IP address with a port (and an IPv6 scope id), as "a.b.c.d:port" or "[v6%scope]:port".
struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;
    std::uint32_t scope_id = 0;

    // The whole text must match one of the two forms; host names are not resolved.
    static std::optional<SocketAddress> parse(std::string_view text);
    std::string to_string() const;
    socklen_t to_sockaddr(sockaddr_storage& out) const;
};

}  // namespace velmora::net
