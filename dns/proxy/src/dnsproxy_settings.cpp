/*
 * Holds the default proxy settings as one shared constant object. make_default_settings fills a
 * fresh structure, and get_default builds it on the first call and hands out the same reference
 * from then on. A caller who wants other values must copy the object and change the copy.
 */
#include "dns/proxy/dnsproxy_settings.h"

namespace qv::dns {

namespace {

DnsProxySettings make_default_settings() {
    DnsProxySettings s;
    // These go through DnsFilterManager::make_fallback_filter_params, so an entry may use letters,
    // digits, "_", "-", "." and "*", and must not end with "*". An entry that breaks this is
    // skipped there with a debug message, not reported as an error.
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
    // A local static is initialised once, even when threads race for the first call, and the
    // reference stays valid until static objects are destroyed at exit.
    static const DnsProxySettings settings = make_default_settings();
    return settings;
}

namespace {
// Built during static initialisation, before main, as well as on first use.
[[maybe_unused]] const DnsProxySettings &g_default_settings = DnsProxySettings::get_default();
} // namespace

} // namespace qv::dns
