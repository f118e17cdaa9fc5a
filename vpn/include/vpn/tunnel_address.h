#pragma once

#include <cstdint>
#include <string>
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

} // namespace qv
