// Address texts: every parser and the printers of what they accept.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/net_utils.h"
#include "common/socket_address.h"

// Runs one text through three ways of building an address, then prints, maps and hashes each
// result, valid or not, and splits and rejoins the same text as host and port.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text{reinterpret_cast<const char *>(data), size};
    qv::SocketAddress host_port(text);
    qv::SocketAddress host(text, 443);
    qv::SocketAddress loose = qv::utils::text_to_socket_address(text);
    for (const auto *addr : {&host_port, &host, &loose}) {
        (void) addr->str();
        (void) addr->to_ipv4_mapped().to_ipv4_unmapped().str();
        (void) qv::SocketAddressHash{}(*addr);
        // The family test keeps the trap to IPv4, so other families may print a text that parses
        // back differently.
        if (addr->valid() && !(qv::SocketAddress(addr->str()) == *addr) && addr->c_sockaddr()->sa_family == AF_INET) {
            __builtin_trap(); // printed IPv4 addresses parse back to themselves
        }
    }
    // Bits 0 and 1 give the four pairs of options; 2 passes false, true.
    for (int flags = 0; flags < 4; ++flags) {
        auto r = qv::utils::split_host_port(text, flags & 1, flags & 2);
        if (r.has_value()) {
            (void) qv::utils::join_host_port(r->first, r->second);
        }
    }
    (void) qv::utils::addr_to_str({data, size});
    return 0;
}
