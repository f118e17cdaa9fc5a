/*
 * Turns a host name into one address by running a Bootstrapper per request and passing its first
 * result to a callback. `resolve` stores the lookup in a list and starts a detached coroutine,
 * which waits for the result, schedules the lookup's removal and then reports. Two weak guards are
 * checked after the wait: one for this object, one handed in by the creator.
 */
#include "proxy_bootstrapper.h"

#include "dns/net/event_loop.h"

namespace qv::dns {

ProxyBootstrapper::ProxyBootstrapper(EventLoop &loop, std::unique_ptr<CertificateVerifier> verifier,
        bool enable_route_resolver, bool ipv6_available, bool enable_http3, std::weak_ptr<bool> guard)
        : m_socket_factory(SocketFactory::Parameters{loop, nullptr, nullptr, std::move(verifier), enable_route_resolver, {}})
        , m_guard(std::move(guard))
        , m_config{loop, &m_socket_factory, ipv6_available, enable_http3, Millis{0}} {
}

ProxyBootstrapper::~ProxyBootstrapper() {
    // The waiters resume inside the lookups' destructors and must find this object gone.
    m_alive.reset();
    m_lookups.clear();
}

bool ProxyBootstrapper::resolve(std::string_view host, const std::vector<std::string> &bootstrap,
        std::chrono::milliseconds timeout, const IfIdVariant &outbound_interface,
        std::function<void(std::optional<SocketAddress>)> on_resolved) {
    // A list keeps this iterator valid while other lookups come and go. On an init error no
    // coroutine exists yet, so the entry is erased at once and the callback is not called.
    Lookups::iterator lookup = m_lookups.emplace(
            m_lookups.end(), Bootstrapper::Params{host, 0, bootstrap, timeout, m_config, outbound_interface});
    if (auto error = lookup->init()) {
        m_lookups.erase(lookup);
        warnlog(m_log, "Failed to initialize underlying bootstrapper: {}", error->str());
        return false;
    }
    coro::run_detached(wait_for_lookup(this, m_alive, lookup, std::move(on_resolved)));
    return true;
}

coro::Task<void> ProxyBootstrapper::wait_for_lookup(ProxyBootstrapper *self, std::weak_ptr<bool> alive,
        Lookups::iterator lookup, std::function<void(std::optional<SocketAddress>)> on_resolved) {
    // The parameters live in the coroutine frame, so `alive` can be tested after the wait without
    // touching `self`, which may be destroyed by then.
    Bootstrapper::ResolveResult result = co_await lookup->get();
    if (alive.expired()) {
        co_return;
    }
    // The answer may come from inside the lookup's own call: free it on a later turn.
    self->m_config.loop.submit([self, alive, lookup] {
        // Tested again because the object can go away between submit and this turn.
        if (!alive.expired()) {
            self->m_lookups.erase(lookup);
        }
    });
    // Comes after the submit, so the lookup is freed even when nobody is left to be told.
    if (self->m_guard.expired()) {
        co_return;
    }
    // The lines carry the name of the completion step.
    std::string_view func = "operator()";
    if (result.error) {
        self->m_log.log(LOG_LEVEL_WARN, "{}: Bootstrap failure: {}", func, result.error->str());
        on_resolved(std::nullopt);
    } else if (result.addresses.empty()) {
        self->m_log.log(LOG_LEVEL_WARN, "{}: Bootstrapped to empty list", func);
        on_resolved(std::nullopt);
    } else {
        on_resolved(result.addresses.front());
    }
}

} // namespace qv::dns
