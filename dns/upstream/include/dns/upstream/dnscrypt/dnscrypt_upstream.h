#pragma once

#include <memory>

#include "common/logger.h"
#include "dns/net/coro.h"
#include "dns/net/socket_factory.h"
#include "dns/upstream/stamp/server_stamp.h"
#include "dns/upstream/upstream.h"

namespace qv::dns {

/**
 * DNSCrypt to one server given by a stamp. The certificate is fetched at the first exchange
 * and again once it has expired, never in the background; each query works on a copy of
 * the state of the last successful fetch, over UDP and then over TCP when the answer is
 * truncated, all within `config.timeout`. `options().address` is the stamp's server
 * address. Loop thread of `config.loop`; several exchanges may run at once, and while no
 * valid certificate is held each of them fetches its own.
 */
class DnscryptUpstream : public Upstream {
public:
    /** The state of the last successful certificate fetch. */
    struct Impl;

    struct SetupResult {
        /** How long the fetch took; 0 when none was needed. */
        Millis rtt{0};
        Error<DnsError> error;
    };

    DnscryptUpstream(ServerStamp &&stamp, const UpstreamOptions &options, const UpstreamFactoryConfig &config);
    ~DnscryptUpstream() override;

    /** Always succeeds: stamp and server problems show at the first exchange. */
    Error<InitError> init() override;

    /**
     * Errors: the fetch's DE_HANDSHAKE_ERROR "Failed to fetch certificate info from {}",
     * DE_TIMED_OUT when the fetch took the whole time limit or more, DE_INTERNAL_ERROR
     * caused by the query's error (also when the crypto library could not be initialised),
     * DE_REPLY_ID_MISMATCH, DE_SHUTTING_DOWN when the upstream is destroyed meanwhile.
     */
    coro::Task<ExchangeResult> exchange(const ldns_pkt *request, const DnsMessageInfo *info) override;

private:
    coro::Task<SetupResult> setup_impl();
    coro::Task<ExchangeResult> apply_exchange(const ldns_pkt &request, Millis timeout);
    SocketFactory::SocketParameters socket_parameters() const;

    Logger m_log;
    ServerStamp m_stamp;
    std::unique_ptr<Impl> m_impl;
    std::shared_ptr<bool> m_shutdown_guard;
};

} // namespace qv::dns
