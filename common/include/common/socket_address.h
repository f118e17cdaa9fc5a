#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "common/defs.h"

namespace qv {

/** Raw IPv4 or IPv6 socket address record (28 bytes, family first); all zero means "none". */
union SockAddrStorage {
    sockaddr_in6 sin6; // first, so that `{}` zeroes all 28 bytes
    sockaddr_in sin;
    sockaddr sa;
};
static_assert(sizeof(SockAddrStorage) == sizeof(sockaddr_in6));

using Ipv4Address = std::array<uint8_t, 4>;
using Ipv6Address = std::array<uint8_t, 16>;
/** Nothing, an IPv4 or an IPv6 address (network byte order). */
using IpAddress = std::variant<std::monostate, Ipv4Address, Ipv6Address>;

/**
 * IPv4 or IPv6 socket address, stored exactly as the socket calls take it.
 * Family 0 is the empty (invalid) address: the default value and the result of every
 * parse or conversion that fails. Nothing here throws or logs.
 */
class SocketAddress {
public:
    /** The empty address. */
    SocketAddress() = default;
    /** Copy of a `sockaddr_in`/`sockaddr_in6`; null or another family gives the empty address. */
    explicit SocketAddress(const sockaddr *addr);
    /**
     * Numeric host text (IPv4, IPv6, or IPv6 with a zone such as fe80::1%eth0) and a port.
     * Never resolves names; brackets, texts of 46 characters or more, or anything else
     * give the empty address.
     */
    SocketAddress(std::string_view host, uint16_t port);
    /**
     * "host", "host:port" or "[v6host]:port"; the port must be decimal digits only and at most
     * 65535, an absent or empty port is 0. Anything else gives the empty address.
     */
    explicit SocketAddress(std::string_view host_port);
    /** 4 bytes: IPv4; 16 bytes: IPv6; any other length: empty. */
    SocketAddress(Uint8View addr, uint16_t port);
    SocketAddress(const IpAddress &addr, uint16_t port);

    const sockaddr *c_sockaddr() const {
        return &m_storage.sa;
    }
    /** Writable storage, for filling it in place (e.g. `recvfrom`). */
    sockaddr *c_sockaddr() {
        return &m_storage.sa;
    }
    /** 16 for IPv4, 28 for IPv6, 0 otherwise. */
    socklen_t c_socklen() const;
    /** Address family as stored (AF_INET, AF_INET6, or 0 for the empty address). */
    sa_family_t family() const {
        return m_storage.sa.sa_family;
    }

    bool valid() const {
        return m_storage.sa.sa_family != 0;
    }
    /** Family AF_INET6, IPv4-mapped addresses included. */
    bool is_ipv6() const {
        return m_storage.sa.sa_family == AF_INET6;
    }
    /** Family AF_INET, or an IPv4-mapped AF_INET6 address. */
    bool is_ipv4() const;
    bool is_ipv4_mapped() const;

    /** Address bytes: 4 for IPv4, 16 for IPv6, empty otherwise. */
    Uint8View addr() const;
    /** As `addr`, but only the embedded 4 bytes of an IPv4-mapped address. */
    Uint8View addr_unmapped() const;
    /** Nothing for the empty address. */
    IpAddress address() const;

    /** Host byte order; 0 for the empty address. */
    uint16_t port() const;
    /** No effect on the empty address. */
    void set_port(uint16_t port);

    /** Numeric host text (with the zone of a scoped IPv6 address); "" for the empty address. */
    std::string host_str(bool ipv6_brackets = false) const;
    /** "host:port", IPv6 as "[host]:port"; the empty address gives ":0". */
    std::string str() const;

    /** 127.0.0.0/8, ::1, or an IPv4-mapped loopback. */
    bool is_loopback() const;
    /** 0.0.0.0, ::, or ::ffff:0.0.0.0. */
    bool is_any() const;

    /** IPv4 as is, IPv4-mapped as IPv4 with the same port; anything else: empty. */
    SocketAddress to_ipv4_unmapped() const;
    /** IPv6 as is, IPv4 as ::ffff:a.b.c.d with the same port; anything else: empty. */
    SocketAddress to_ipv4_mapped() const;
    /** AF_INET: `to_ipv4_unmapped`; AF_INET6: `to_ipv4_mapped`; other families: empty. */
    SocketAddress socket_family_cast(int family) const;

    /**
     * Equality: same family and the same bytes of that family's record (port, flow
     * information and scope id included). Symmetric; the empty address equals only itself.
     * An IPv4 address and its IPv4-mapped form differ.
     */
    bool operator==(const SocketAddress &other) const;
    /** Order: family, then the raw bytes of the record (port before address). */
    bool operator<(const SocketAddress &other) const;

private:
    SockAddrStorage m_storage{};
};

/** 31 * (a + 527) + b, wrapping. */
constexpr uint64_t hash_pair(uint64_t a, uint64_t b) {
    return 31 * (a + 527) + b;
}

/** AF_INET: the 4 bytes as one native uint32; AF_INET6: hash_pair of both native uint64 halves; else 0. */
uint64_t hash_ip_address(uint16_t family, const uint8_t *addr);

/** Standard byte-string hash of the used part of the record; equal addresses hash equally. */
struct SocketAddressHash {
    size_t operator()(const SocketAddress &addr) const {
        return std::hash<std::string_view>{}(
                std::string_view{reinterpret_cast<const char *>(addr.c_sockaddr()), addr.c_socklen()});
    }
};

namespace utils {
/** The text is a numeric IPv4 address (IPv4-mapped IPv6 texts are not). */
bool is_valid_ip4(std::string_view text);
/** The text is a numeric IPv6 address (a zone suffix is accepted). */
bool is_valid_ip6(std::string_view text);
} // namespace utils

} // namespace qv

template <>
struct std::hash<qv::SocketAddress> : qv::SocketAddressHash {};

/** Prints `str()`; width, fill and alignment work as for strings. */
template <>
struct fmt::formatter<qv::SocketAddress> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const qv::SocketAddress &addr, FormatContext &ctx) const {
        return fmt::formatter<std::string_view>::format(addr.str(), ctx);
    }
};

/** Host with an optional port ("[v6]:port" for IPv6) to a raw record; all zero on failure. */
qv::SockAddrStorage sockaddr_from_str(const char *text);
/** The same, written through `out` (which must not be null). */
void sockaddr_from_str(const char *text, qv::SockAddrStorage *out);
/** `getsockname` of the descriptor; all zero on failure. */
qv::SockAddrStorage local_sockaddr_from_fd(int fd);
/** `getpeername` of the descriptor; all zero on failure. */
qv::SockAddrStorage remote_sockaddr_from_fd(int fd);
