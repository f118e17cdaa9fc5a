#pragma once

// One local DNS proxy for the VPN side: its settings built from a short server list, its two
// listeners on 127.0.0.1 (UDP and TCP, ports the system chooses), and the bridge of its
// certificate checks to the VPN's certificate verify handler. `start` and `stop` run on the
// VPN core's thread; the certificate check runs on the proxy's own thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/net_utils.h"
#include "common/socket_address.h"
#include "dns/proxy/dnsproxy_settings.h"
#include "dns/net/certificate_verifier.h"
#include "vpn/dns/dns_handler.h"
#include "vpn/upstream_owner.h"

namespace qv {

namespace dns {
class DnsProxy;
}

/** The built-in bootstrap resolvers (build setting VELMORA_DNS_BOOTSTRAPS, two IPv4 addresses). */
const std::vector<std::string> &dns_proxy_builtin_bootstraps();

class DnsProxyAccessor {
public:
    struct Parameters {
        std::vector<SystemDnsServer> upstreams;
        /** Not taken into the proxy's settings. */
        std::vector<std::string> fallbacks;
        /** Empty: the built-in bootstraps. */
        std::vector<std::string> bootstraps;
        /** The upstreams' traffic goes through this SOCKS5 listener (with UDP) when present. */
        std::optional<SocketAddress> socks_listener_address;
        /** What that listener requires; empty user name: no authentication. */
        SocksCredentials socks_credentials;
        /** Called on the proxy's thread; must be callable from there. */
        CertVerifyHandler cert_verify_handler{};
    };

    explicit DnsProxyAccessor(Parameters parameters);
    /** Drops a proxy still held; call `stop` first. */
    ~DnsProxyAccessor();

    DnsProxyAccessor(const DnsProxyAccessor &) = delete;
    DnsProxyAccessor &operator=(const DnsProxyAccessor &) = delete;

    /**
     * Starts the proxy and reads its bound listen addresses back. False (stopped) when the
     * proxy fails to start or does not listen over both UDP and TCP; false without touching
     * the running proxy when already started.
     */
    bool start();
    /** Stops the proxy (joining its thread); both addresses become empty. Safe when stopped. */
    void stop();
    /** The bound TCP or UDP address; empty when not started. */
    SocketAddress listen_address(bool tcp) const {
        return tcp ? m_tcp_address : m_udp_address;
    }

    /** The running proxy's time-out of a whole request, after which it drops the query. */
    Millis request_timeout() const {
        return m_request_timeout;
    }

    /** The settings `start` gives the proxy. */
    dns::DnsProxySettings make_settings() const;
    /** The certificate bridge: none when the verify handler accepts, else "Verification failed". */
    std::optional<std::string> verify_certificate(const dns::CertificateVerificationEvent &event) const;

private:
    std::unique_ptr<dns::DnsProxy> m_proxy;
    Parameters m_parameters;
    SocketAddress m_udp_address;
    SocketAddress m_tcp_address;
    Millis m_request_timeout{dns::DEFAULT_REQUEST_TIMEOUT};
    Logger m_log{"DNS_PROXY_ACCESSOR"};
};

} // namespace qv
