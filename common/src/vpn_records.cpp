/*
 * Deep copies, releases and compares the C-style endpoint, relay and location records. A clone
 * empties its target first and then copies field by field, so when memory runs out the matching
 * destroy function can release the part already built and the clone returns null. Strings and byte
 * blocks come from the malloc family and are released with free. The destroy functions free what a
 * record owns and zero it, but not the record itself; the list versions also free the array.
 */
#include "common/vpn_records.h"

#include <cstdlib>
#include <cstring>

#include "common/text_utils.h"

namespace qv {

namespace {

// Resetting the pointer and size makes a second call on the same block harmless.
void free_bytes(VpnBytes &bytes) {
    std::free(bytes.data);
    bytes = {};
}

// A null pointer or a zero length copies as nothing. @return false if memory ran out.
bool clone_bytes(VpnBytes &dst, const VpnBytes &src) {
    dst = {};
    if (src.data == nullptr || src.size == 0) {
        return true;
    }
    dst.data = static_cast<uint8_t *>(std::malloc(src.size));
    if (dst.data == nullptr) {
        return false;
    }
    std::memcpy(dst.data, src.data, src.size);
    // Set only once the data is in place, so a failed copy leaves an empty block behind.
    dst.size = src.size;
    return true;
}

bool clone_string(const char *&dst, const char *src) {
    dst = safe_strdup(src);
    // A null source is copied as null and counts as success; null from a real string means that
    // memory ran out.
    return src == nullptr || dst != nullptr;
}

// Two nulls are equal, but null and an empty string are not.
bool strings_equal(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return std::strcmp(a, b) == 0;
}

bool addresses_equal(const SockAddrStorage &a, const SockAddrStorage &b) {
    return SocketAddress(&a.sa) == SocketAddress(&b.sa);
}

// calloc of at least one element, so that an empty array is still a valid allocation.
template <typename T>
T *alloc_array(uint32_t n) {
    // The zeroed elements have null pointers and zero sizes, so they can be destroyed before they
    // are filled.
    return static_cast<T *>(std::calloc(n > 0 ? n : 1, sizeof(T)));
}

} // namespace

// Overwrites dst without freeing what it held, so dst must be fresh or already destroyed, and must
// not be src itself. Returns dst, or null for a null argument or when memory runs out, in which
// case dst is left zeroed.
VpnEndpoint *vpn_endpoint_clone(VpnEndpoint *dst, const VpnEndpoint *src) {
    if (dst == nullptr || src == nullptr) {
        return nullptr;
    }
    *dst = {};
    dst->address = src->address;
    dst->has_ipv6 = src->has_ipv6;
    // The chain stops at the first failure. The fields after it are still null from the reset
    // above, and free accepts null.
    if (!clone_string(dst->name, src->name) || !clone_string(dst->verify_name, src->verify_name)
            || !clone_bytes(dst->first_bytes, src->first_bytes) || !clone_bytes(dst->client_random, src->client_random)
            || !clone_bytes(dst->client_random_mask, src->client_random_mask)) {
        vpn_endpoint_destroy(dst);
        return nullptr;
    }
    return dst;
}

// The caller keeps the storage of the endpoint, which may be an element of an array.
void vpn_endpoint_destroy(VpnEndpoint *endpoint) {
    if (endpoint == nullptr) {
        return;
    }
    std::free(const_cast<char *>(endpoint->name));
    std::free(const_cast<char *>(endpoint->verify_name));
    free_bytes(endpoint->first_bytes);
    free_bytes(endpoint->client_random);
    free_bytes(endpoint->client_random_mask);
    *endpoint = {};
}

// Compares the address and both names only. The byte blocks and has_ipv6 are left out, so
// endpoints that differ just there count as equal.
bool vpn_endpoint_equals(const VpnEndpoint *a, const VpnEndpoint *b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return addresses_equal(a->address, b->address) && strings_equal(a->name, b->name)
            && strings_equal(a->verify_name, b->verify_name);
}

// Follows the same rules as vpn_endpoint_clone: dst must own nothing beforehand, and it is zeroed
// again on failure.
VpnRelay *vpn_relay_clone(VpnRelay *dst, const VpnRelay *src) {
    if (dst == nullptr || src == nullptr) {
        return nullptr;
    }
    *dst = {};
    dst->address = src->address;
    if (!clone_bytes(dst->first_bytes, src->first_bytes) || !clone_bytes(dst->client_random, src->client_random)
            || !clone_bytes(dst->client_random_mask, src->client_random_mask)) {
        vpn_relay_destroy(dst);
        return nullptr;
    }
    return dst;
}

void vpn_relay_destroy(VpnRelay *relay) {
    if (relay == nullptr) {
        return;
    }
    free_bytes(relay->first_bytes);
    free_bytes(relay->client_random);
    free_bytes(relay->client_random_mask);
    *relay = {};
}

void vpn_endpoints_destroy(VpnEndpoints *endpoints) {
    if (endpoints == nullptr) {
        return;
    }
    // A null array with a non-zero size is passed over, and the list is still reset below.
    for (uint32_t i = 0; endpoints->data != nullptr && i < endpoints->size; ++i) {
        vpn_endpoint_destroy(&endpoints->data[i]);
    }
    std::free(endpoints->data);
    *endpoints = {};
}

void vpn_relays_destroy(VpnRelays *relays) {
    if (relays == nullptr) {
        return;
    }
    for (uint32_t i = 0; relays->data != nullptr && i < relays->size; ++i) {
        vpn_relay_destroy(&relays->data[i]);
    }
    std::free(relays->data);
    *relays = {};
}

// Copies the id, then the endpoints, then the relays, with ok stopping all later work after the
// first failure. The two arrays in the copy are never null on success, even when the source has
// none.
VpnLocation *vpn_location_clone(VpnLocation *dst, const VpnLocation *src) {
    if (dst == nullptr || src == nullptr) {
        return nullptr;
    }
    *dst = {};
    // An array pointer of null with a size counts as empty.
    uint32_t n_endpoints = src->endpoints.data != nullptr ? src->endpoints.size : 0;
    uint32_t n_relays = src->relays.data != nullptr ? src->relays.size : 0;
    bool ok = clone_string(dst->id, src->id);
    if (ok) {
        dst->endpoints.data = alloc_array<VpnEndpoint>(n_endpoints);
        ok = dst->endpoints.data != nullptr;
    }
    for (uint32_t i = 0; ok && i < n_endpoints; ++i) {
        ok = vpn_endpoint_clone(&dst->endpoints.data[i], &src->endpoints.data[i]) != nullptr;
        // The size grows with each finished copy, so after a failure it covers just the elements
        // that were built. If the third of five endpoints fails, size is 2 and cleanup destroys
        // those two; the third has already cleaned up after itself.
        dst->endpoints.size += ok;
    }
    if (ok) {
        dst->relays.data = alloc_array<VpnRelay>(n_relays);
        ok = dst->relays.data != nullptr;
    }
    for (uint32_t i = 0; ok && i < n_relays; ++i) {
        ok = vpn_relay_clone(&dst->relays.data[i], &src->relays.data[i]) != nullptr;
        dst->relays.size += ok;
    }
    if (!ok) {
        vpn_location_destroy(dst);
        return nullptr;
    }
    return dst;
}

// Also serves vpn_location_clone as its cleanup, so it has to cope with arrays that are still null
// or only partly filled.
void vpn_location_destroy(VpnLocation *location) {
    if (location == nullptr) {
        return;
    }
    std::free(const_cast<char *>(location->id));
    vpn_endpoints_destroy(&location->endpoints);
    vpn_relays_destroy(&location->relays);
    *location = {};
}

// The earlier an endpoint stands in the location's list, the higher its number, and 0 means that
// it is not there or an argument is null. In a list of three the first gets 3 - 0 = 3 and the last
// 3 - 2 = 1.
uint64_t vpn_location_endpoint_priority(const VpnLocation *location, const VpnEndpoint *endpoint) {
    if (location == nullptr || endpoint == nullptr || location->endpoints.data == nullptr) {
        return 0;
    }
    // The bytes of the wanted address only, as many as its family has: an endpoint without an
    // address (none to compare) takes the first place, while no address matches a location's
    // endpoint that has none. Unlike `SocketAddress::operator==`, which keys containers.
    SocketAddress wanted(&endpoint->address.sa);
    auto matches = [&wanted](const SockAddrStorage &address) {
        SocketAddress other(&address.sa);
        return 0 == memcmp(wanted.c_sockaddr(), other.c_sockaddr(), wanted.c_socklen());
    };
    const VpnEndpoints &endpoints = location->endpoints;
    for (uint32_t i = 0; i < endpoints.size; ++i) {
        // The first match wins, so an address listed twice gets the priority of its earlier place.
        if (matches(endpoints.data[i].address)) {
            return uint64_t(endpoints.size) - i;
        }
    }
    return 0;
}

} // namespace qv
