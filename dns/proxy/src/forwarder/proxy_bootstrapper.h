#pragma once

#include <list>
#include <memory>
#include <string_view>
#include <vector>

#include "common/logger.h"
#include "dns/net/socket_factory.h"
#include "dns/upstream/bootstrapper.h"
#include "dns/upstream/upstream.h"

namespace qv::dns {

/**
 * Resolves the outbound proxy's host name for the forwarder's socket factory, which owns
 * it. Its own socket factory is direct (no outbound proxy, no socket hook), so the lookup
 * never goes through the proxy it is resolving. Loop thread only.
 */
class ProxyBootstrapper : public SocketFactory::ProxyBootstrapper {
public:
    /** `verifier` is used by the lookup's own sockets; `guard` is the forwarder's shutdown guard. */
    ProxyBootstrapper(EventLoop &loop, std::unique_ptr<CertificateVerifier> verifier, bool enable_route_resolver,
            bool ipv6_available, bool enable_http3, std::weak_ptr<bool> guard);
    ~ProxyBootstrapper() override;

    /**
     * False (and a WARN line) when no bootstrapper can be made of `bootstrap`; else true, and
     * `on_resolved` gets the first address found, or none after a failure or an empty answer.
     * No call follows once the forwarder is gone.
     */
    bool resolve(std::string_view host, const std::vector<std::string> &bootstrap, std::chrono::milliseconds timeout,
            const IfIdVariant &outbound_interface,
            std::function<void(std::optional<SocketAddress>)> on_resolved) override;

private:
    using Lookups = std::list<Bootstrapper>;

    static coro::Task<void> wait_for_lookup(ProxyBootstrapper *self, std::weak_ptr<bool> alive,
            Lookups::iterator lookup, std::function<void(std::optional<SocketAddress>)> on_resolved);

    SocketFactory m_socket_factory;
    std::weak_ptr<bool> m_guard;
    UpstreamFactoryConfig m_config;
    Logger m_log{"Proxy bootstrapper"};
    // Lookups in flight; destroying one answers its waiter with "shutting down".
    Lookups m_lookups;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace qv::dns
