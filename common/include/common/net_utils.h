#pragma once

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/defs.h"
#include "common/error.h"
#include "common/socket_address.h"

namespace qv {

namespace utils {

enum class NetUtilsError : int32_t {
    IF_INDEXTONAME_FAILED = 0,
    UNSUPPORTED_SOCKET_FAMILY = 1,
    BIND_FAILED = 2,
    INVALID_INTERFACE_NAME = 3,
    EMPTY_PORT_AFTER_IPV6 = 4,
    MISSING_CLOSING_BRACKET = 5,
    IPV6_NOT_IN_BRACKETS = 6,
    EMPTY_PORT_AFTER_IPV4 = 7,
};

} // namespace utils

template <>
struct ErrorCodeText<utils::NetUtilsError> {
    std::string operator()(utils::NetUtilsError code) const;
};

/** One system DNS server: its text as the system lists it, and its address once resolved. */
struct SystemDnsServer {
    std::string address;
    std::optional<SocketAddress> resolved_host;
};

/** The system DNS servers, from the resolver reader to the DNS manager. */
struct SystemDnsServers {
    std::vector<SystemDnsServer> main;
    /** DNS upstream addresses (plain or URLs) used when the main servers cannot serve. */
    std::vector<std::string> fallback;
    /** Stored and passed on unchanged; not printed. */
    std::vector<std::string> additional;
};

namespace utils {

/** Path of the system resolver file. */
inline constexpr const char *RESOLV_CONF_PATH = "/etc/resolv.conf";

/**
 * Our own public DNS resolvers (two IPv4, then two IPv6). A resolver file naming one of
 * them is skipped, as using it would loop through the tunnel. Shared with the DNS manager.
 * Build setting: the CMake list VELMORA_PUBLIC_RESOLVERS (two IPv4, then two IPv6).
 */
#ifndef VELMORA_PUBLIC_RESOLVER_1
#define VELMORA_PUBLIC_RESOLVER_1 "9.9.9.9"
#define VELMORA_PUBLIC_RESOLVER_2 "149.112.112.112"
#define VELMORA_PUBLIC_RESOLVER_3 "2620:fe::fe"
#define VELMORA_PUBLIC_RESOLVER_4 "2620:fe::9"
#endif
inline constexpr std::array<std::string_view, 4> PUBLIC_RESOLVER_ADDRESSES = {
        VELMORA_PUBLIC_RESOLVER_1,
        VELMORA_PUBLIC_RESOLVER_2,
        VELMORA_PUBLIC_RESOLVER_3,
        VELMORA_PUBLIC_RESOLVER_4,
};

/** The resolvers above with port 53, built once. */
const std::array<SocketAddress, 4> &public_resolver_socket_addresses();

using HostPort = std::pair<std::string_view, std::string_view>;

/**
 * Split "host", "host:port", "[v6host]" or "[v6host]:port" into views of `text`.
 * Hosts are not validated. Errors (no message): MISSING_CLOSING_BRACKET;
 * EMPTY_PORT_AFTER_IPV6 / EMPTY_PORT_AFTER_IPV4 for "...:" with `forbid_empty_port`;
 * IPV6_NOT_IN_BRACKETS for a text with several ':' and no brackets with
 * `require_ipv6_brackets` (without it the whole text is the host).
 */
Result<HostPort, NetUtilsError> split_host_port(
        std::string_view text, bool require_ipv6_brackets = false, bool forbid_empty_port = false);

/** "[host]:port" when the host contains ':', else "host:port". */
std::string join_host_port(std::string_view host, std::string_view port);

/** Like the host-and-port constructor of SocketAddress, but the port is read by strtol
 *  (a leading blank or '+' is accepted). Empty address on any failure. */
SocketAddress text_to_socket_address(std::string_view text);

/** 4 bytes: dotted IPv4; 16 bytes: IPv6 text; anything else: "". */
std::string addr_to_str(Uint8View addr);

inline bool is_eagain(int error) {
    return error == EAGAIN;
}

/** `getpeername`; none on failure, an empty address for a family other than IPv4/IPv6. */
std::optional<SocketAddress> get_peer_address(int fd);
/** `getsockname`; none on failure, an empty address for a family other than IPv4/IPv6. */
std::optional<SocketAddress> get_local_address(int fd);

/** SO_BINDTODEVICE; BIND_FAILED with "fd {} to interface {}: ({}) {}" on failure. `family` is unused. */
Error<NetUtilsError> bind_socket_to_if(int fd, int family, const char *if_name);
/** By interface index; IF_INDEXTONAME_FAILED with "({}) {}" when no interface has it. */
Error<NetUtilsError> bind_socket_to_if(int fd, int family, uint32_t if_index);

/**
 * The name servers of the system resolver file. Unreadable file: empty lists. Invalid
 * words, loopback addresses and our own public resolvers are skipped with a warning each.
 * Never returns an error.
 */
Result<SystemDnsServers, NetUtilsError> retrieve_system_dns_servers(const char *path = RESOLV_CONF_PATH);

} // namespace utils

} // namespace qv

/** "main=[address=..., resolved_host=...; ...], fallback=["a", "b"]" */
template <>
struct fmt::formatter<qv::SystemDnsServers> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const qv::SystemDnsServers &servers, FormatContext &ctx) const {
        std::string text = to_text(servers);
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
    static std::string to_text(const qv::SystemDnsServers &servers);
};
