#pragma once

#include <memory>

#include "common/logger.h"
#include "common/socket_address.h"
#include "dns/upstream/connection.h"
#include "dns/upstream/upstream.h"

namespace qv::dns {

/**
 * Unencrypted DNS to one server given by address: one UDP datagram per query, repeated
 * over the TCP pool when the answer is truncated. "udp:" keeps every query on UDP, "tcp:"
 * sends every query over TCP; a query that reached the proxy over TCP goes out over TCP.
 * All attempts of one query share the budget `config.timeout`.
 */
class PlainUpstream : public Upstream {
public:
    PlainUpstream(const UpstreamOptions &options, const UpstreamFactoryConfig &config);
    ~PlainUpstream() override;

    /**
     * IE_INVALID_ADDRESS: "Invalid URL scheme: {}" for a URL whose scheme is neither "udp:" nor
     * "tcp:", the address text itself when the server is not a numeric address.
     */
    Error<InitError> init() override;
    coro::Task<ExchangeResult> exchange(const ldns_pkt *request, const DnsMessageInfo *info) override;
    /** Cancelling ends a UDP exchange at once and closes its socket; a TCP exchange runs on. */
    coro::Task<ExchangeResult> exchange(
            const ldns_pkt *request, const DnsMessageInfo *info, coro::Cancellation *cancel) override;

    const SocketAddress &server_address() const {
        return m_server_address;
    }

private:
    Logger m_log;
    bool m_tcp_only = false;
    bool m_udp_only = false;
    std::shared_ptr<ConnectionPool<DnsFramedConnection>> m_pool;
    SocketAddress m_server_address;
    std::shared_ptr<bool> m_shutdown_guard;
};

} // namespace qv::dns
