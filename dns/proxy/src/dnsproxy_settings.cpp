#include "dns/proxy/dnsproxy_settings.h"

#include "dns/proxy/dnsproxy_error.h"

namespace qv::dns {

namespace {

DnsProxySettings make_default_settings() {
    DnsProxySettings s;
    s.fallback_domains = {
            // Local networks
            "*.local",
            "*.lan",
            "b._dns-sd._udp.*.in-addr.arpa",
            "lb._dns-sd._udp.*.in-addr.arpa",
            "*.service.arpa",
            // Wi-Fi calling gateways
            "epdg.epc.mnc*.mcc*.pub.3gppnetwork.org",
            "sos.epdg.epc.mnc*.mcc*.pub.3gppnetwork.org",
            "epdg.epc.att.net",
            "sos.epdg.epc.att.net",
            "wo.vzwwo.com",
            "epdg.t-mobile.com",
            "epdg.ee.co.uk",
            "epdg.three.co.uk",
            "epdg.vodafone.de",
            "epdg.orange.fr",
            "epdg.telstra.com",
            "epdg.rogers.com",
            // Router, extender and mesh set-up pages
            "routerlogin.net",
            "routerlogin.com",
            "orbilogin.net",
            "orbilogin.com",
            "mywifiext.net",
            "mywifiext.com",
            "tplinkwifi.net",
            "tplinklogin.net",
            "tplinkrepeater.net",
            "tplinkmodem.net",
            "tplinkap.net",
            "tplinkextender.net",
            "tplinkdeco.net",
            "router.asus.com",
            "repeater.asus.com",
            "asusrouter.com",
            "linksyssmartwifi.com",
            "miwifi.com",
            "router.miwifi.com",
            "melogin.cn",
            "falogin.cn",
            "fritz.box",
            "fritz.repeater",
            "speedport.ip",
            "easy.box",
            "hitronhub.home",
    };
    s.blocked_response_ttl_secs = 3600;
    s.ipv6_available = true;
    s.adblock_rules_blocking_mode = DnsProxyBlockingMode::REFUSED;
    s.hosts_rules_blocking_mode = DnsProxyBlockingMode::CUSTOM_ADDRESS;
    s.dns_cache_size = 1000;
    s.optimistic_cache = true;
    s.enable_fallback_on_upstreams_failure = true;
    s.enable_post_quantum_cryptography = true;
    return s;
}

} // namespace

const DnsProxySettings &DnsProxySettings::get_default() {
    static const DnsProxySettings settings = make_default_settings();
    return settings;
}

namespace {
// Built during static initialisation, before main, as well as on first use.
[[maybe_unused]] const DnsProxySettings &g_default_settings = DnsProxySettings::get_default();
} // namespace

} // namespace qv::dns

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
    return {};
}

} // namespace qv
