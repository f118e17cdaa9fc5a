#pragma once

// What an upstream (an endpoint session, the direct bypass, the fake upstream, the DNS
// handler) needs of the VPN client that owns it. The VPN client implements it; the modules
// beside the tunnel see their owner only through it. Loop thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/data_buffer.h"
#include "common/vpn_records.h"
#include "net/quic/quic_connector.h"
#include "net/socket_manager.h"
#include "net/tcp_socket.h"
#include "vpn/domain_filter.h"
#include "vpn/server_upstream.h"

struct VpnEventLoop;

namespace qv {

/** The server certificate of an endpoint connection under check. */
struct CertVerifyContext {
    X509 *cert;
    STACK_OF(X509) *chain;
    SSL *ssl;
    /** The check is of a DNS upstream of a local DNS proxy (its host name already checked). */
    bool dns_upstream = false;
};

/**
 * The owner's certificate check: gets the name to check the certificate against, the
 * endpoint record and the certificate; a positive result accepts it.
 */
struct CertVerifyHandler {
    int (*func)(const char *host_name, const VpnEndpoint *endpoint, const CertVerifyContext *context, void *arg);
    void *arg;
};

/** Fallback protocol of the endpoint connector, tried after `delay_ms`. */
struct EndpointFallbackSettings {
    uint32_t delay_ms = 0;
    UpstreamProtocolSettings protocol;
};

/** The endpoint connection settings the client keeps and the endpoint upstreams read. */
struct EndpointUpstreamSettings {
    UpstreamProtocolSettings protocol;
    std::optional<EndpointFallbackSettings> fallback;
    AutoVpnEndpoint endpoint;
    uint64_t timeout_ms = 30000;
    uint64_t health_check_timeout_ms = 7000;
    std::string username;
    std::string password;
    /** Bit 0 IPv4, bit 1 IPv6. */
    uint64_t ip_availability = 0;
    bool anti_dpi = false;
};

class UpstreamOwner {
public:
    /** The loop every upstream runs on. */
    virtual VpnEventLoop *event_loop() const = 0;
    /** Null when the owner was made without a network manager. */
    virtual VpnNetworkManager *network_manager() const = 0;
    /** The socket manager of the network manager, or null. */
    virtual SocketManager *socket_manager() const = 0;
    /** A new id of an upstream-side connection ("[R:{}]"). */
    virtual uint64_t new_upstream_connection_id() = 0;
    /** A new id of a listener-side connection ("[L:{}]"), for flows an upstream raises itself. */
    virtual uint64_t new_listener_connection_id() = 0;
    /** The buffer for received bytes the client side cannot take yet; not yet initialised. */
    virtual std::unique_ptr<DataBuffer> make_buffer(uint64_t connection_id) const = 0;
    /** Read threshold of sockets whose bytes may wait in such buffers; 0 without file buffers. */
    virtual uint64_t read_threshold() const = 0;
    /** Has the application protect a socket (keep it out of the tunnel) before it connects. */
    virtual void protect_socket(SocketProtectEvent *event) = 0;
    /** The endpoint, the account and the time-outs. */
    virtual const EndpointUpstreamSettings &upstream_settings() const = 0;
    /** The application's certificate check; `func` is null when it gave none. */
    virtual const CertVerifyHandler &cert_verify_handler() const = 0;
    /** The TLS connection the endpoint pinger left open, or null; the caller takes it. */
    virtual TcpSocketPtr take_handed_off_tcp() = 0;
    /** The QUIC connection the endpoint pinger left open, or null; the caller takes it. */
    virtual QuicConnectorPtr take_handed_off_quic() = 0;
    /** Whether the endpoint session is up. */
    virtual bool endpoint_connected() const = 0;
    /** The kill switch: DNS is dropped while the endpoint session is down. */
    virtual bool kill_switch_enabled() const = 0;
    /** The exclusion list and its mode. */
    virtual DomainFilter &exclusions() = 0;

protected:
    ~UpstreamOwner() = default;
};

} // namespace qv
