/*
 * Compares and hashes a socket address together with its tag, so the pair can key standard
 * unordered containers.
 */
#pragma once

#include <functional>
#include <string>

#include "common/socket_address.h"

namespace qv {

/** Cache key: a socket address with a text tag. */
struct SockAddrTag {
    SocketAddress address;
    std::string tag;

    // Ports count, and an IPv4 address and its IPv4-mapped form give different keys.
    bool operator==(const SockAddrTag &other) const {
        return address == other.address && tag == other.tag;
    }
};

struct SockAddrTagHash {
    size_t operator()(const SockAddrTag &key) const {
        return size_t(hash_pair(SocketAddressHash{}(key.address), std::hash<std::string>{}(key.tag)));
    }
};

} // namespace qv

template <>
struct std::hash<qv::SockAddrTag> : qv::SockAddrTagHash {};
