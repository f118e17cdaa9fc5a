/*
 * Renders a destination as text, for example "example.org:443", or just "example.org" when the
 * port is 0.
 */
#include "vpn/tunnel_address.h"

#include <fmt/format.h>

namespace qv {

std::string tunnel_addr_to_str(const TunnelAddress &destination) {
    if (const auto *address = std::get_if<SocketAddress>(&destination)) {
        return address->str();
    }
    const auto &name = std::get<NamePort>(destination);
    return name.port != 0 ? fmt::format("{}:{}", name.name, name.port) : name.name;
}

} // namespace qv
