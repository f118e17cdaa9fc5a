#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "common/logger.h"
#include "dns/net/certificate_verifier.h"
#include "dns/net/tls_session_cache.h"
#include "dns/upstream/bootstrapper.h"
#include "dns/upstream/connection.h"
#include "dns/upstream/upstream.h"

namespace qv::dns {

class DotUpstream;

/**
 * One TLS connection (ALPN "dot") of a DNS-over-TLS upstream, carrying framed queries. Its
 * connect bootstraps the server's name and races the first IPv4 and the first IPv6 address.
 */
class DotConnection : public DnsFramedConnection {
public:
    struct ConnectAttempt;

    using DnsFramedConnection::DnsFramedConnection;
    /** Cancels a race still running, then closes as a framed connection. */
    ~DotConnection() override;

    /** Starts `co_connect` on the next loop turn. */
    void connect() override;
    /**
     * As the framed connection's, and when a live request fails with a socket, connection or
     * time-out error, the server address leaves the bootstrapper's stored answer.
     */
    void finish_request(uint16_t id, ConnectionResult result) override;

    Bootstrapper::ResolveResult m_bootstrap_result;

private:
    coro::Task<void> co_connect();
    /** Opens `m_peer` with one secured socket. */
    void single_connect(DotUpstream &upstream);

    std::shared_ptr<std::vector<std::unique_ptr<ConnectAttempt>>> m_attempts;
};

/** DNS over TLS ("tls://host[:port]", port 853 by default) through a pool of 10 connections. */
class DotUpstream : public Upstream {
public:
    static constexpr size_t POOL_SIZE = 10;

    DotUpstream(const UpstreamOptions &options, const UpstreamFactoryConfig &config, CertFingerprints pins);
    ~DotUpstream() override;

    /**
     * IE_EMPTY_BOOTSTRAP for a host name without bootstrap or known address (unless the
     * outbound proxy resolves names); IE_BOOTSTRAPPER_INIT_FAILED with the bootstrapper's error.
     */
    Error<InitError> init() override;
    coro::Task<ExchangeResult> exchange(const ldns_pkt *request, const DnsMessageInfo *info) override;

    /** A TLS socket with this upstream's session cache, server name, "dot", pins and key-exchange flag. */
    std::unique_ptr<Socket> make_secured_socket();
    /** The host of the URL, IPv6 without brackets. */
    std::string host() const;

    Bootstrapper *bootstrapper() const {
        return m_bootstrapper.get();
    }

private:
    Logger m_log{"DOT upstream"};
    std::shared_ptr<ConnectionPool<DotConnection>> m_pool;
    TlsSessionCache m_session_cache;
    std::unique_ptr<Bootstrapper> m_bootstrapper;
    CertFingerprints m_pins;
};

} // namespace qv::dns
