/*
 * Turns a DnsProxyInitError into a fixed English text for logs and messages. The operator is a
 * plain switch with one case per known code and keeps no state.
 */
#include "dns/proxy/dnsproxy_error.h"

namespace qv {

std::string ErrorCodeText<dns::DnsProxyInitError>::operator()(dns::DnsProxyInitError code) const {
    switch (code) {
    case dns::PROXY_NOT_SET:
        return "Proxy is not set";
    case dns::EVENT_LOOP_NOT_SET:
        return "Event loop is not set";
    case dns::INVALID_ADDRESS:
        return "Invalid address";
    case dns::PROXY_IS_NULL:
        return "DnsProxy is nullptr";
    case dns::PROTOCOL_NOT_IMPLEMENTED:
        return "Protocol is not implemented";
    case dns::LISTENER_INIT_ERROR:
        return "Error was occured in DnsProxyListener initializing";
    case dns::INVALID_IPV4:
        return "Invalid custom blocking IPv4 address";
    case dns::INVALID_IPV6:
        return "Invalid custom blocking IPv6 address";
    case dns::UPSTREAM_INIT_ERROR:
        return "Failed to initialize any upstream";
    case dns::FALLBACK_FILTER_INIT_ERROR:
        return "Failed to initialize the fallback filtering module";
    case dns::FILTER_LOAD_ERROR:
        return "Failed to load Filter";
    case dns::MEM_LIMIT_REACHED:
        return "Filter added partially (reached memory limit)";
    case dns::NON_UNIQUE_FILTER_ID:
        return "Non unique filter id";
    }
    // Reached for a value that matches no case, which gives an empty string. With no default
    // label, compilers can warn when an enumerator is added to the enum but not to the switch.
    return {};
}

} // namespace qv
