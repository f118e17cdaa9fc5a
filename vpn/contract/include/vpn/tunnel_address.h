#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <variant>

#include "common/socket_address.h"

namespace qv {

/** A host name with a port. */
struct NamePort {
    std::string name;
    uint16_t port = 0;

    bool operator==(const NamePort &other) const = default;
};

/** Where a client connection goes: a socket address, or a host name and port. */
using TunnelAddress = std::variant<SocketAddress, NamePort>;

/**
 * The destination as text (also the CONNECT authority): a socket address as "{}:{}" or
 * "[{}]:{}", a host name with a port as "{}:{}", a host name with port 0 alone. The name is
 * used as stored.
 */
std::string tunnel_addr_to_str(const TunnelAddress &destination);

/** Source and destination of a flow; usable as a hash key. */
struct TunnelAddressPair {
    SocketAddress src;
    TunnelAddress dst;

    bool operator==(const TunnelAddressPair &other) const = default;
};

struct TunnelAddressPairHash {
    size_t operator()(const TunnelAddressPair &pair) const {
        uint64_t dst = std::visit(
                [](const auto &d) -> uint64_t {
                    if constexpr (std::is_same_v<std::decay_t<decltype(d)>, SocketAddress>) {
                        return SocketAddressHash{}(d);
                    } else {
                        return hash_pair(std::hash<std::string>{}(d.name), d.port);
                    }
                },
                pair.dst);
        return size_t(hash_pair(SocketAddressHash{}(pair.src), dst));
    }
};

} // namespace qv

template <>
struct std::hash<qv::TunnelAddressPair> : qv::TunnelAddressPairHash {};
