/*
 * Converts between text and socket addresses, queries and binds sockets, and collects the system's
 * DNS servers. Text is first split into host and port views, which text_to_socket_address then
 * turns into an address. The DNS reader parses a nameserver list and filters it against the public
 * resolver table, and the formatter at the end renders the outcome for output. Errors carry a
 * NetUtilsError code, whose wording comes from ErrorCodeText.
 */
#include "common/net_utils.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <fmt/ranges.h>

#include "common/logger.h"
#include "common/text_utils.h"

namespace qv {

static const Logger g_net_utils_log{"NET_UTILS"};

std::string ErrorCodeText<utils::NetUtilsError>::operator()(utils::NetUtilsError code) const {
    // There is no default case, so the compiler can warn about an enumerator left out; a value
    // outside the list gives empty text.
    switch (code) {
    case utils::NetUtilsError::IF_INDEXTONAME_FAILED:
        return "if_indextoname() error";
    case utils::NetUtilsError::UNSUPPORTED_SOCKET_FAMILY:
        return "Unsupported socket family";
    case utils::NetUtilsError::BIND_FAILED:
        return "Failed to bind";
    case utils::NetUtilsError::INVALID_INTERFACE_NAME:
        return "Invalid interface name";
    case utils::NetUtilsError::EMPTY_PORT_AFTER_IPV6:
        return "Port after colon is empty in IPv6 address";
    case utils::NetUtilsError::MISSING_CLOSING_BRACKET:
        return "IPv6 address contains `[` but not contains `]`";
    case utils::NetUtilsError::IPV6_NOT_IN_BRACKETS:
        return "IPv6 address not in square brackets";
    case utils::NetUtilsError::EMPTY_PORT_AFTER_IPV4:
        return "Port after colon is empty in IPv4 address";
    }
    return {};
}

namespace utils {

namespace {

constexpr std::string_view NAMESERVER = "nameserver";
constexpr uint16_t DNS_PORT = 53;

} // namespace

const std::array<SocketAddress, 4> &public_resolver_socket_addresses() {
    // Built once on the first call, so the returned reference stays good for later callers.
    static const std::array<SocketAddress, 4> ADDRESSES = {
            SocketAddress(PUBLIC_RESOLVER_ADDRESSES[0], DNS_PORT),
            SocketAddress(PUBLIC_RESOLVER_ADDRESSES[1], DNS_PORT),
            SocketAddress(PUBLIC_RESOLVER_ADDRESSES[2], DNS_PORT),
            SocketAddress(PUBLIC_RESOLVER_ADDRESSES[3], DNS_PORT),
    };
    return ADDRESSES;
}

// The parts are views into `text`, which must outlive them. Neither host nor port is checked here,
// and empty input gives two empty parts, not an error.
Result<HostPort, NetUtilsError> split_host_port(
        std::string_view text, bool require_ipv6_brackets, bool forbid_empty_port) {
    if (text.empty()) {
        return HostPort{};
    }
    if (text.front() == '[') {
        // For "[::1]:443" the match is at 4, which gives host "::1" and port "443".
        if (size_t close = text.find("]:"); close != text.npos) {
            HostPort result{text.substr(1, close - 1), text.substr(close + 2)};
            if (result.second.empty() && forbid_empty_port) {
                return make_error(NetUtilsError::EMPTY_PORT_AFTER_IPV6);
            }
            return result;
        }
        // The size check keeps the subtraction below from wrapping for a lone "[".
        if (text.size() < 2 || text.back() != ']') {
            return make_error(NetUtilsError::MISSING_CLOSING_BRACKET);
        }
        return HostPort{text.substr(1, text.size() - 2), {}};
    }
    size_t colon = text.find(':');
    if (colon == text.npos) {
        return HostPort{text, {}};
    }
    // First and last colon being the same means exactly one, so this is host:port. More than one
    // means a bare IPv6 address, where no colon can be taken as the port separator.
    if (colon == text.rfind(':')) {
        HostPort result{text.substr(0, colon), text.substr(colon + 1)};
        if (result.second.empty() && forbid_empty_port) {
            return make_error(NetUtilsError::EMPTY_PORT_AFTER_IPV4);
        }
        return result;
    }
    if (require_ipv6_brackets) {
        return make_error(NetUtilsError::IPV6_NOT_IN_BRACKETS);
    }
    return HostPort{text, {}};
}

// The host must come without brackets, as split_host_port returns it. A colon marks it as IPv6:
// "::1" and "443" give "[::1]:443".
std::string join_host_port(std::string_view host, std::string_view port) {
    if (host.find(':') != host.npos) {
        return fmt::format("[{}]:{}", host, port);
    }
    return fmt::format("{}:{}", host, port);
}

// A missing port becomes 0. Text that cannot be split, or a bad port, gives a default-constructed
// address.
SocketAddress text_to_socket_address(std::string_view text) {
    auto split = split_host_port(text);
    if (split.has_error()) {
        return {};
    }
    auto [host, port_text] = *split;
    if (port_text.empty()) {
        return SocketAddress(host, 0);
    }
    // strtol needs a terminating null, which a view does not promise.
    std::string port_copy{port_text};
    char *end = nullptr;
    errno = 0;
    long value = strtol(port_copy.c_str(), &end, 10);
    // The end check rejects trailing characters, as in "80x". The cast turns a negative value into
    // a huge one, so "-1" fails the same range test as "65536".
    if (end != port_copy.c_str() + port_copy.size() || errno == ERANGE || (unsigned long) value > UINT16_MAX) {
        return {};
    }
    return SocketAddress(host, uint16_t(value));
}

// The length alone picks the family: 4 bytes are IPv4, 16 are IPv6, and any other length gives an
// empty string. The buffer fits the longest text of either.
std::string addr_to_str(Uint8View addr) {
    char buf[INET6_ADDRSTRLEN];
    int family;
    if (addr.size() == 4) {
        family = AF_INET;
    } else if (addr.size() == 16) {
        family = AF_INET6;
    } else {
        return {};
    }
    if (inet_ntop(family, addr.data(), buf, sizeof(buf)) == nullptr) {
        return {};
    }
    return buf;
}

// getpeername and getsockname share a signature, so one helper serves both. sockaddr_storage has
// room for any address family. nullopt means the query failed, as getpeername does on an
// unconnected socket.
static std::optional<SocketAddress> query_address(int fd, int (*query)(int, sockaddr *, socklen_t *)) {
    sockaddr_storage storage{};
    socklen_t len = sizeof(storage);
    if (query(fd, reinterpret_cast<sockaddr *>(&storage), &len) != 0) {
        return std::nullopt;
    }
    return SocketAddress(reinterpret_cast<const sockaddr *>(&storage));
}

std::optional<SocketAddress> get_peer_address(int fd) {
    return query_address(fd, getpeername);
}

std::optional<SocketAddress> get_local_address(int fd) {
    return query_address(fd, getsockname);
}

Error<NetUtilsError> bind_socket_to_if(int fd, int /*family*/, const char *if_name) {
    // Reported as EINVAL without a system call, since strlen must not be given null.
    if (if_name == nullptr) {
        return make_error(NetUtilsError::BIND_FAILED,
                fmt::format("fd {} to interface (null): ({}) {}", fd, EINVAL, strerror(EINVAL)));
    }
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, if_name, socklen_t(strlen(if_name))) != 0) {
        // Saved at once, because the formatting calls that follow may change errno.
        int error = errno;
        return make_error(NetUtilsError::BIND_FAILED,
                fmt::format("fd {} to interface {}: ({}) {}", fd, if_name, error, strerror(error)));
    }
    return {};
}

// SO_BINDTODEVICE takes a name, so the index is first resolved to one and the overload above does
// the binding.
Error<NetUtilsError> bind_socket_to_if(int fd, int family, uint32_t if_index) {
    char name[IF_NAMESIZE];
    if (if_indextoname(if_index, name) == nullptr) {
        int error = errno;
        return make_error(NetUtilsError::IF_INDEXTONAME_FAILED, fmt::format("({}) {}", error, strerror(error)));
    }
    return bind_socket_to_if(fd, family, name);
}

// An absent or unreadable file gives an empty list, not an error.
Result<SystemDnsServers, NetUtilsError> retrieve_system_dns_servers(const char *path) {
    SystemDnsServers servers;
    std::ifstream file;
    if (path != nullptr) {
        file.open(path);
    }
    const auto &own_resolvers = public_resolver_socket_addresses();
    for (std::string line; file && std::getline(file, line);) {
        std::string_view rest = line;
        // The keyword is removed only if present, so a line that starts with a bare address is
        // accepted too.
        if (rest.starts_with(NAMESERVER)) {
            rest.remove_prefix(NAMESERVER.size());
        }
        rest = trim(rest);
        // Keeps only the first word, so anything after the address is ignored.
        std::string_view word = rest.substr(0, size_t(std::find_if(rest.begin(), rest.end(), is_space) - rest.begin()));

        // Uses the same port as the resolver table, so the comparison below is between like
        // entries.
        SocketAddress addr(word, DNS_PORT);
        if (!addr.valid()) {
            warnlog(g_net_utils_log, "Skipping invalid address: {}", word);
            continue;
        }
        // Loopback addresses and the public resolvers are left out, as using them could send
        // queries round in a loop.
        if (addr.is_loopback() || std::find(own_resolvers.begin(), own_resolvers.end(), addr) != own_resolvers.end()) {
            warnlog(g_net_utils_log, "Skipping potential route loop address: {}", addr.str());
            continue;
        }
        // Copies the word, because the next getline overwrites the line it points into.
        servers.main.push_back({std::string{word}, std::nullopt});
    }
    return servers;
}

} // namespace utils

} // namespace qv

std::string fmt::formatter<qv::SystemDnsServers>::to_text(const qv::SystemDnsServers &servers) {
    std::string main;
    for (const auto &server : servers.main) {
        // The separator goes before every entry but the first, so none trails at the end.
        if (!main.empty()) {
            main += "; ";
        }
        fmt::format_to(std::back_inserter(main), "address={}, resolved_host={}", server.address,
                server.resolved_host.has_value() ? server.resolved_host->host_str() : std::string{"<none>"});
    }
    return fmt::format("main=[{}], fallback={}", main, servers.fallback);
}
