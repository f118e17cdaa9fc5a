#pragma once

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "common/socket_address.h"

namespace qv {

/** Owned bytes (`malloc`), or null with size 0. */
struct VpnBytes {
    uint8_t *data;
    uint32_t size;
};

/**
 * One endpoint server. Plain record: every pointer is owned (`malloc`/`strdup`), copies are
 * deep (`vpn_endpoint_clone`) and `vpn_endpoint_destroy` frees and zeroes it.
 */
struct VpnEndpoint {
    /** IPv4 or IPv6 address with port; family 0: no address given. */
    SockAddrStorage address;
    /** Host name: the TLS server name and the name the certificate is checked against. */
    const char *name;
    /** When set and not empty, the certificate is checked against it instead of `name`. */
    const char *verify_name;
    /** Replaced by the relay's when the connection goes through a relay. */
    VpnBytes first_bytes;
    /** Preset of the TLS ClientHello random. */
    VpnBytes client_random;
    /** Which bits of the ClientHello random come from `client_random`. */
    VpnBytes client_random_mask;
    /** The endpoint may also be used over IPv6. */
    bool has_ipv6;
};

/** An alternative address through which an endpoint of a location can be reached. */
struct VpnRelay {
    SockAddrStorage address;
    VpnBytes first_bytes;
    VpnBytes client_random;
    VpnBytes client_random_mask;
};

struct VpnEndpoints {
    VpnEndpoint *data;
    uint32_t size;
};

struct VpnRelays {
    VpnRelay *data;
    uint32_t size;
};

struct VpnLocation {
    const char *id;
    VpnEndpoints endpoints;
    VpnRelays relays;
};

/**
 * Deep copy of `src` into `dst` (whose old content is not freed). A buffer with a null
 * pointer or a zero length is copied as null with length 0.
 * @return dst, or null if memory ran out (dst is then destroyed) or an argument is null.
 */
VpnEndpoint *vpn_endpoint_clone(VpnEndpoint *dst, const VpnEndpoint *src);
/** Frees everything and zeroes the record; null is ignored, destroying twice is harmless. */
void vpn_endpoint_destroy(VpnEndpoint *endpoint);
/**
 * Same address (family and bytes), same name and same verify name; two strings are equal when
 * both are null or both hold the same characters. Buffers and the IPv6 flag are not compared.
 */
bool vpn_endpoint_equals(const VpnEndpoint *a, const VpnEndpoint *b);

/** As `vpn_endpoint_clone`. */
VpnRelay *vpn_relay_clone(VpnRelay *dst, const VpnRelay *src);
void vpn_relay_destroy(VpnRelay *relay);

/** Destroys every element and frees the array; null is ignored. */
void vpn_endpoints_destroy(VpnEndpoints *endpoints);
void vpn_relays_destroy(VpnRelays *relays);

/** Deep copy; the arrays are allocated even when empty. @return dst, or null (dst destroyed). */
VpnLocation *vpn_location_clone(VpnLocation *dst, const VpnLocation *src);
void vpn_location_destroy(VpnLocation *location);

/**
 * Priority of the first endpoint of the location whose address equals `endpoint`'s:
 * the array size for the first element down to 1 for the last; 0 when none matches.
 * Only the bytes of `endpoint`'s address family are compared, so an endpoint without an
 * address gets the array size (when the array is not empty).
 */
uint64_t vpn_location_endpoint_priority(const VpnLocation *location, const VpnEndpoint *endpoint);

/** Movable owner of one plain record that calls `Destroy` on it when it goes away. */
template <typename T, void (*Destroy)(T *)>
class AutoPod {
public:
    AutoPod() = default;
    /** Takes over the content of `value`, which is zeroed. */
    explicit AutoPod(T &&value)
            : m_value(std::exchange(value, T{})) {
    }
    AutoPod(AutoPod &&other) noexcept
            : m_value(std::exchange(other.m_value, T{})) {
    }
    AutoPod &operator=(AutoPod &&other) noexcept {
        if (this != &other) {
            Destroy(&m_value);
            m_value = std::exchange(other.m_value, T{});
        }
        return *this;
    }
    AutoPod(const AutoPod &) = delete;
    AutoPod &operator=(const AutoPod &) = delete;
    ~AutoPod() {
        Destroy(&m_value);
    }

    T *get() {
        return &m_value;
    }
    const T *get() const {
        return &m_value;
    }
    T *operator->() {
        return &m_value;
    }
    const T *operator->() const {
        return &m_value;
    }
    T &operator*() {
        return m_value;
    }
    const T &operator*() const {
        return m_value;
    }

private:
    T m_value{};
};

using AutoVpnEndpoint = AutoPod<VpnEndpoint, vpn_endpoint_destroy>;
using AutoVpnRelay = AutoPod<VpnRelay, vpn_relay_destroy>;
using AutoVpnLocation = AutoPod<VpnLocation, vpn_location_destroy>;

} // namespace qv

/** "name=<name>, address=<address text>"; a null name prints as "(null)". */
template <>
struct fmt::formatter<qv::VpnEndpoint> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const qv::VpnEndpoint &endpoint, FormatContext &ctx) const {
        std::string text = fmt::format("name={}, address={}",
                endpoint.name != nullptr ? endpoint.name : "(null)", qv::SocketAddress(&endpoint.address.sa));
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
