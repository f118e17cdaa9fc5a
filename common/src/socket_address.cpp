/*
 * Converts IP addresses and ports between text, raw bytes, sockaddr structures and socket
 * descriptors. The constructors fill one storage union, m_storage, whose family field tells the
 * other methods which member to read; for input they reject no family is set, and the accessors
 * then return empty or zero values. Ports stay in network byte order inside and are swapped at the
 * edges. An IPv6 address that wraps an IPv4 one counts as both, so the loopback and wildcard tests
 * look at the wrapped address.
 */
#include "common/socket_address.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>

#include "common/net_utils.h"
#include "common/text_utils.h"

namespace qv {

namespace {

constexpr size_t MAX_HOST_TEXT = INET6_ADDRSTRLEN; // 46, terminator included

// The first 12 bytes of an IPv6 address that wraps an IPv4 one; the last four are the IPv4
// address.
constexpr uint8_t MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Four decimal numbers below 256 separated by dots, read scanf-style: blanks before a number,
// a '+' sign and leading zeros are accepted; nothing may follow the last number.
bool parse_ipv4(std::string_view text, uint8_t out[4]) {
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                return false;
            }
            ++pos;
        }
        while (pos < text.size() && utils::is_space(text[pos])) {
            ++pos;
        }
        if (pos < text.size() && text[pos] == '+') {
            ++pos;
        }
        size_t start = pos;
        unsigned value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            value = value * 10 + unsigned(text[pos] - '0');
            // Checked at each digit so that a long run of digits cannot overflow value: "256" goes
            // 2, 25, 256 and stops. Leading zeros keep it at 0.
            if (value > 255) {
                return false;
            }
            ++pos;
        }
        if (pos == start) {
            return false;
        }
        out[i] = uint8_t(value);
    }
    return pos == text.size();
}

bool is_mapped(const in6_addr &addr) {
    return 0 == memcmp(addr.s6_addr, MAPPED_PREFIX, sizeof(MAPPED_PREFIX));
}

} // namespace

// Only the family field is examined, so the caller must pass a structure with the full size for
// that family.
SocketAddress::SocketAddress(const sockaddr *addr) {
    if (addr == nullptr) {
        return;
    }
    if (addr->sa_family == AF_INET) {
        memcpy(&m_storage, addr, sizeof(sockaddr_in));
    } else if (addr->sa_family == AF_INET6) {
        memcpy(&m_storage, addr, sizeof(sockaddr_in6));
    }
}

SocketAddress::SocketAddress(std::string_view host, uint16_t port) {
    // The size limit leaves room for the terminator in buf. A zero byte inside must be refused,
    // since inet_pton would stop there and accept the part before it.
    if (host.empty() || host.size() >= MAX_HOST_TEXT || host.find('\0') != host.npos) {
        return;
    }
    uint8_t v4[4];
    if (parse_ipv4(host, v4)) {
        m_storage.sin.sin_family = AF_INET;
        memcpy(&m_storage.sin.sin_addr, v4, 4);
        m_storage.sin.sin_port = htons(port);
        return;
    }
    char buf[MAX_HOST_TEXT];
    memcpy(buf, host.data(), host.size());
    buf[host.size()] = '\0';
    if (inet_pton(AF_INET6, buf, &m_storage.sin6.sin6_addr) == 1) {
        m_storage.sin6.sin6_family = AF_INET6;
        m_storage.sin6.sin6_port = htons(port);
        return;
    }
    // Clears whatever the failed inet_pton may have written, so that the early returns below leave
    // an empty address.
    m_storage = {};
    if (host.find_first_of("[]") != host.npos || host.find('%') == host.npos) {
        return;
    }
    // A zone suffix (fe80::1%eth0) needs the numeric-only resolver; no lookup happens.
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_family = AF_INET6;
    addrinfo *result = nullptr;
    if (getaddrinfo(buf, nullptr, &hints, &result) != 0 || result == nullptr) {
        return;
    }
    if (result->ai_addr != nullptr && result->ai_addr->sa_family == AF_INET6
            && result->ai_addrlen <= sizeof(m_storage)) {
        memcpy(&m_storage, result->ai_addr, result->ai_addrlen);
        // The resolver was given no service name, so the port is set here; the zone's scope id
        // comes with the copied structure.
        m_storage.sin6.sin6_port = htons(port);
    }
    freeaddrinfo(result);
}

SocketAddress::SocketAddress(std::string_view host_port) {
    auto split = utils::split_host_port(host_port);
    if (split.has_error()) {
        return;
    }
    auto [host, port_text] = *split;
    uint32_t port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') {
            return;
        }
        port = port * 10 + uint32_t(c - '0');
        if (port > UINT16_MAX) {
            return;
        }
    }
    *this = SocketAddress(host, uint16_t(port));
}

// The size alone selects the family, and sizes other than 4 and 16 leave the address empty. The
// bytes are expected in network order.
SocketAddress::SocketAddress(Uint8View addr, uint16_t port) {
    if (addr.size() == 4) {
        m_storage.sin.sin_family = AF_INET;
        memcpy(&m_storage.sin.sin_addr, addr.data(), 4);
        m_storage.sin.sin_port = htons(port);
    } else if (addr.size() == 16) {
        m_storage.sin6.sin6_family = AF_INET6;
        memcpy(&m_storage.sin6.sin6_addr, addr.data(), 16);
        m_storage.sin6.sin6_port = htons(port);
    }
}

SocketAddress::SocketAddress(const IpAddress &addr, uint16_t port) {
    if (const auto *v4 = std::get_if<Ipv4Address>(&addr)) {
        *this = SocketAddress(Uint8View{v4->data(), v4->size()}, port);
    } else if (const auto *v6 = std::get_if<Ipv6Address>(&addr)) {
        *this = SocketAddress(Uint8View{v6->data(), v6->size()}, port);
    }
}

// The 0 for an empty address matters to callers: operator== then compares no bytes, so two empty
// addresses are equal, and sockaddr_from_str copies nothing.
socklen_t SocketAddress::c_socklen() const {
    switch (m_storage.sa.sa_family) {
    case AF_INET:
        return sizeof(sockaddr_in);
    case AF_INET6:
        return sizeof(sockaddr_in6);
    default:
        return 0;
    }
}

bool SocketAddress::is_ipv4_mapped() const {
    return is_ipv6() && is_mapped(m_storage.sin6.sin6_addr);
}

// Also true for a mapped address, which passes is_ipv6() as well. Code about to use the
// sockaddr_in member must test the family instead.
bool SocketAddress::is_ipv4() const {
    return m_storage.sa.sa_family == AF_INET || is_ipv4_mapped();
}

// The view points into this object and must not outlive it; address() gives a copy.
Uint8View SocketAddress::addr() const {
    switch (m_storage.sa.sa_family) {
    case AF_INET:
        return {reinterpret_cast<const uint8_t *>(&m_storage.sin.sin_addr), 4};
    case AF_INET6:
        return {m_storage.sin6.sin6_addr.s6_addr, 16};
    default:
        return {};
    }
}

Uint8View SocketAddress::addr_unmapped() const {
    Uint8View bytes = addr();
    if (is_ipv4_mapped()) {
        bytes.remove_prefix(12);
    }
    return bytes;
}

IpAddress SocketAddress::address() const {
    Uint8View bytes = addr();
    if (bytes.size() == 4) {
        Ipv4Address v4;
        std::copy(bytes.begin(), bytes.end(), v4.begin());
        return v4;
    }
    if (bytes.size() == 16) {
        Ipv6Address v6;
        std::copy(bytes.begin(), bytes.end(), v6.begin());
        return v6;
    }
    return {};
}

uint16_t SocketAddress::port() const {
    switch (m_storage.sa.sa_family) {
    case AF_INET:
        return ntohs(m_storage.sin.sin_port);
    case AF_INET6:
        return ntohs(m_storage.sin6.sin6_port);
    default:
        return 0;
    }
}

void SocketAddress::set_port(uint16_t port) {
    switch (m_storage.sa.sa_family) {
    case AF_INET:
        m_storage.sin.sin_port = htons(port);
        break;
    case AF_INET6:
        m_storage.sin6.sin6_port = htons(port);
        break;
    default:
        break;
    }
}

std::string SocketAddress::host_str(bool ipv6_brackets) const {
    char host[MAX_HOST_TEXT] = {};
    // An empty address fails here and leaves the text empty.
    (void) getnameinfo(c_sockaddr(), c_socklen(), host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
    if (ipv6_brackets && is_ipv6()) {
        return fmt::format("[{}]", host);
    }
    return host;
}

// The brackets separate the colons of an IPv6 host from the one before the port. An empty address
// gives ":0".
std::string SocketAddress::str() const {
    return fmt::format("{}:{}", host_str(true), port());
}

bool SocketAddress::is_loopback() const {
    if (m_storage.sa.sa_family == AF_INET) {
        return addr()[0] == 127;
    }
    // Must come before the IPv6 test, which matches only the native loopback address and would
    // miss a mapped one.
    if (is_ipv4_mapped()) {
        return addr_unmapped()[0] == 127;
    }
    if (is_ipv6()) {
        return IN6_IS_ADDR_LOOPBACK(&m_storage.sin6.sin6_addr);
    }
    return false;
}

bool SocketAddress::is_any() const {
    // all_of is true for an empty range, so without this an empty address would count as the
    // wildcard.
    if (!valid()) {
        return false;
    }
    Uint8View bytes = addr_unmapped();
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) {
        return b == 0;
    });
}

SocketAddress SocketAddress::to_ipv4_unmapped() const {
    if (m_storage.sa.sa_family == AF_INET) {
        return *this;
    }
    if (is_ipv4_mapped()) {
        return SocketAddress(addr_unmapped(), port());
    }
    return {};
}

SocketAddress SocketAddress::to_ipv4_mapped() const {
    if (is_ipv6()) {
        return *this;
    }
    if (m_storage.sa.sa_family == AF_INET) {
        uint8_t bytes[16];
        memcpy(bytes, MAPPED_PREFIX, sizeof(MAPPED_PREFIX));
        memcpy(bytes + 12, &m_storage.sin.sin_addr, 4);
        return SocketAddress(Uint8View{bytes, sizeof(bytes)}, port());
    }
    return {};
}

// Gives the address in the form a socket of the wanted family takes. A native IPv6 address has no
// IPv4 form, so casting it to AF_INET returns an empty address.
SocketAddress SocketAddress::socket_family_cast(int family) const {
    switch (family) {
    case AF_INET:
        return to_ipv4_unmapped();
    case AF_INET6:
        return to_ipv4_mapped();
    default:
        return {};
    }
}

// Compares raw structures, so the port counts, and for IPv6 the flow information and scope id too.
// An IPv4 address and its mapped form differ, because their families do.
bool SocketAddress::operator==(const SocketAddress &other) const {
    return family() == other.family() && 0 == memcmp(&m_storage, &other.m_storage, c_socklen());
}

// A consistent order for sorting, not a numeric one by address: within a family the port lies
// before the address in memory, so it decides first.
bool SocketAddress::operator<(const SocketAddress &other) const {
    if (family() != other.family()) {
        return family() < other.family();
    }
    return memcmp(&m_storage, &other.m_storage, c_socklen()) < 0;
}

// addr must hold 4 or 16 bytes to suit family; memcpy allows it to be unaligned. The value depends
// on the byte order of the machine, so it means nothing on another one.
uint64_t hash_ip_address(uint16_t family, const uint8_t *addr) {
    if (family == AF_INET) {
        uint32_t v;
        memcpy(&v, addr, sizeof(v));
        return v;
    }
    if (family == AF_INET6) {
        uint64_t hi;
        uint64_t lo;
        memcpy(&hi, addr, sizeof(hi));
        memcpy(&lo, addr + 8, sizeof(lo));
        return hash_pair(hi, lo);
    }
    return 0;
}

namespace utils {

// Goes through the constructor, so it accepts the same loose forms, blanks and leading zeros
// included. Testing the family rather than is_ipv4() makes mapped text count as IPv6.
bool is_valid_ip4(std::string_view text) {
    return SocketAddress(text, 0).family() == AF_INET;
}

bool is_valid_ip6(std::string_view text) {
    return SocketAddress(text, 0).family() == AF_INET6;
}

} // namespace utils

} // namespace qv

qv::SockAddrStorage sockaddr_from_str(const char *text) {
    qv::SockAddrStorage out{};
    sockaddr_from_str(text, &out);
    return out;
}

// text is read as host and port together. If it cannot be read, the length is 0 and out stays
// cleared.
void sockaddr_from_str(const char *text, qv::SockAddrStorage *out) {
    *out = {};
    if (text == nullptr) {
        return;
    }
    qv::SocketAddress addr{std::string_view{text}};
    memcpy(out, addr.c_sockaddr(), addr.c_socklen());
}

qv::SockAddrStorage local_sockaddr_from_fd(int fd) {
    qv::SockAddrStorage out{};
    socklen_t len = sizeof(out);
    if (getsockname(fd, &out.sa, &len) != 0) {
        out = {};
    }
    return out;
}

// Also fails for a socket that is not connected; the result is then all zero, with no family set.
qv::SockAddrStorage remote_sockaddr_from_fd(int fd) {
    qv::SockAddrStorage out{};
    socklen_t len = sizeof(out);
    if (getpeername(fd, &out.sa, &len) != 0) {
        out = {};
    }
    return out;
}
