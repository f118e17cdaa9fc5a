#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/logger.h"
#include "common/socket_address.h"
#include "dns/net/coro.h"
#include "dns/upstream/upstream.h"

namespace qv::dns {

/**
 * One bootstrap resolver: a DNS server given by a numeric address (or a stamp holding
 * one). Every `resolve` makes a fresh upstream to it and asks for A (and AAAA) records.
 * Loop thread of the configuration's loop.
 */
class Resolver {
public:
    enum ResolverError : int32_t {
        RE_INVALID_ADDRESS = 0,
        RE_UPSTREAM_CREATE_FAILED = 1,
        RE_EXCHANGE_FAILED = 2,
        RE_NO_ADDRESSES = 3,
        RE_SHUTTING_DOWN = 4,
    };
    using ResolveResult = Result<std::vector<SocketAddress>, ResolverError>;

    /**
     * Keeps `options.address` when it is acceptable: a numeric address with an optional
     * port, optionally behind "tls://", "https://", "h3://" or "tcp://" (a path after the
     * address is allowed); a stamp whose address is numeric; or a "system://" address.
     * Anything else is dropped with a warning and `init()` fails.
     */
    Resolver(UpstreamOptions options, UpstreamFactoryConfig config);
    /** Queries still running end with RE_SHUTTING_DOWN. */
    ~Resolver();

    Resolver(const Resolver &) = delete;
    Resolver &operator=(const Resolver &) = delete;

    /** RE_INVALID_ADDRESS when the address was not accepted. */
    Error<ResolverError> init();

    /**
     * The addresses of `host`, each with `port`: answered at once for a numeric host, else
     * by A and (with IPv6 available) AAAA queries sent at the same time, replies taken in
     * the order they finished. Errors: RE_UPSTREAM_CREATE_FAILED, RE_EXCHANGE_FAILED (also
     * for a host that is no domain name), RE_NO_ADDRESSES, RE_SHUTTING_DOWN.
     */
    coro::Task<ResolveResult> resolve(std::string_view host, int32_t port, Millis timeout) const;

    const std::string &address() const {
        return m_options.address;
    }

private:
    std::string get_server_address(const std::string &address) const;

    Logger m_log;
    UpstreamFactoryConfig m_upstream_config;
    UpstreamOptions m_options;
    std::shared_ptr<bool> m_shutdown_guard;
};

} // namespace qv::dns

template <>
struct qv::ErrorCodeText<qv::dns::Resolver::ResolverError> {
    std::string operator()(qv::dns::Resolver::ResolverError code) const;
};
