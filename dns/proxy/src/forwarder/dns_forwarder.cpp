#include <algorithm>
#include <random>

#include "dns/proxy/forwarder/dns_forwarder.h"
#include "dns/upstream/plain_upstream.h"
#include "dns/upstream/upstream_factory.h"
#include "forwarder_internal.h"
#include "proxy_bootstrapper.h"

namespace qv::dns {

namespace {

std::unique_ptr<CertificateVerifier> make_verifier(const DnsProxyEvents &events) {
    if (events.on_certificate_verification) {
        return std::make_unique<ApplicationVerifier>(events.on_certificate_verification);
    }
    return std::make_unique<DefaultVerifier>();
}

// The upstreams that could be created, in settings order; the lines name `init`, their caller.
std::vector<UpstreamPtr> create_upstreams(
        const Logger &log, const UpstreamFactory &factory, const std::vector<UpstreamOptions> &list, bool fallback) {
    std::string_view func = "init";
    std::string_view kind = fallback ? "fallback upstream" : "upstream";
    std::string_view created_kind = fallback ? "Fallback upstream" : "Upstream";
    std::vector<UpstreamPtr> out;
    for (const UpstreamOptions &options : list) {
        log.log(LOG_LEVEL_INFO, "{}: Initializing {} {}...", func, kind, options.address);
        UpstreamFactory::CreateResult created = factory.create_upstream(options);
        if (created.has_error()) {
            log.log(LOG_LEVEL_ERROR, "{}: Failed to create {}: {}", func, kind, created.error()->str());
            continue;
        }
        out.push_back(std::move(*created));
        log.log(LOG_LEVEL_INFO, "{}: {} created successfully", func, created_kind);
    }
    return out;
}

// The descriptors the exchanges of one request with every upstream of `list` hold at once. Only
// plain upstreams hold sockets of their own: one each, or behind a SOCKS5_UDP outbound proxy
// the UDP socket and the control connection of its association, and what the proxy's server
// holds of it in this process. A loopback server, which goes around the proxy, counts the same.
size_t plain_descriptors(const std::vector<UpstreamPtr> &list, const DnsProxySettings &settings) {
    bool associated = settings.outbound_proxy.has_value() && settings.outbound_proxy->protocol == SOCKS5_UDP;
    size_t per_association = 2 + settings.outbound_proxy_descriptors_per_association;
    size_t total = 0;
    for (const UpstreamPtr &upstream : list) {
        if (dynamic_cast<const PlainUpstream *>(upstream.get()) == nullptr) {
            continue;
        }
        total += associated && !upstream->options().ignore_proxy_settings ? per_association : 1;
    }
    return total;
}

} // namespace

DnsForwarder::DnsForwarder() = default;

DnsForwarder::~DnsForwarder() = default;

Error<DnsProxyInitError> DnsForwarder::init(EventLoopPtr loop, DnsProxySettings &settings, DnsProxyEvents &events,
        std::shared_ptr<DnsFilterManager> filter_manager) {
    m_log = Logger{"DNS forwarder"};
    m_loop = std::move(loop);
    m_shutdown_guard = std::make_shared<bool>(true);
    infolog(m_log, "Initializing forwarder...");
    m_events = &events;
    m_settings = &settings;

    if (!settings.custom_blocking_ipv4.empty() && !utils::is_valid_ip4(settings.custom_blocking_ipv4)) {
        deinit();
        return make_error(DnsProxyInitError::INVALID_IPV4, settings.custom_blocking_ipv4);
    }
    if (!settings.custom_blocking_ipv6.empty() && !utils::is_valid_ip6(settings.custom_blocking_ipv6)) {
        deinit();
        return make_error(DnsProxyInitError::INVALID_IPV6, settings.custom_blocking_ipv6);
    }

    std::unique_ptr<CertificateVerifier> verifier = make_verifier(events);
    if (events.on_certificate_verification) {
        dbglog(m_log, "Using application_verifier");
    } else {
        dbglog(m_log, "Using default_verifier");
    }
    std::unique_ptr<SocketFactory::ProxyBootstrapper> bootstrapper;
    if (settings.outbound_proxy.has_value()) {
        bootstrapper = std::make_unique<ProxyBootstrapper>(*m_loop, make_verifier(events),
                settings.enable_route_resolver, settings.ipv6_available, settings.enable_http3, m_shutdown_guard);
    }
    m_socket_factory = std::make_shared<SocketFactory>(SocketFactory::Parameters{*m_loop,
            settings.outbound_proxy.has_value() ? &*settings.outbound_proxy : nullptr, std::move(bootstrapper),
            std::move(verifier), settings.enable_route_resolver, events.on_socket_created});

    infolog(m_log, "Initializing upstreams...");
    UpstreamFactory factory(UpstreamFactoryConfig{
            *m_loop, m_socket_factory.get(), settings.ipv6_available, settings.enable_http3, settings.upstream_timeout});
    m_upstreams = create_upstreams(m_log, factory, settings.upstreams, false);
    m_fallbacks = create_upstreams(m_log, factory, settings.fallbacks, true);
    if (m_upstreams.empty() && (m_fallbacks.empty() || !settings.enable_fallback_on_upstreams_failure)) {
        deinit();
        return make_error(DnsProxyInitError::UPSTREAM_INIT_ERROR);
    }
    infolog(m_log, "Upstreams initialized");
    if (filter_manager == nullptr) {
        return make_error(DnsProxyInitError::FILTER_LOAD_ERROR);
    }
    m_filter_manager = std::move(filter_manager);

    if (settings.dns64.has_value()) {
        infolog(m_log, "DNS64 discovery is enabled");
        dns64_start_discovery();
    }
    cache_set_capacity(settings.dns_cache_size);

    std::random_device device;
    m_random_state = uint32_t(device() % MINSTD_MODULUS);
    if (m_random_state == 0) {
        m_random_state = 1;
    }
    infolog(m_log, "Forwarder initialized");
    return {};
}

void DnsForwarder::deinit() {
    infolog(m_log, "Deinitializing...");
    m_settings = nullptr;
    m_shutdown_guard.reset();
    // Exchanges waiting on a socket end now, each on a later loop turn: destroying their
    // upstream or the outbound proxy under them would leave them waiting for ever.
    std::shared_ptr<coro::Cancellation> stop = m_stop_exchanges;
    stop->cancel();

    infolog(m_log, "Destroying DNS64 state...");
    dns64_stop();
    infolog(m_log, "Done");

    infolog(m_log, "Destroying upstreams...");
    m_upstreams.clear();
    infolog(m_log, "Done");

    infolog(m_log, "Destroying fallback upstreams...");
    m_fallbacks.clear();
    infolog(m_log, "Done");

    infolog(m_log, "Deinitializing socket factory...");
    if (m_socket_factory != nullptr) {
        m_socket_factory->deinit();
    }
    infolog(m_log, "Done");

    infolog(m_log, "Clearing cache...");
    cache_clear();
    // Refreshes still running see the guard gone and leave the set alone.
    m_refreshing.clear();
    infolog(m_log, "Done");
    infolog(m_log, "Deinitialized");
}

size_t DnsForwarder::sockets_per_request() const {
    if (m_settings == nullptr) {
        return 1;
    }
    size_t upstreams = plain_descriptors(m_upstreams, *m_settings);
    size_t fallbacks = plain_descriptors(m_fallbacks, *m_settings);
    // A request ends at its time-out, as its upstream exchanges do; the fallbacks asked after
    // them go on for another time-out while its place takes a new request.
    bool fallbacks_follow = m_settings->enable_fallback_on_upstreams_failure;
    return std::max<size_t>(1, fallbacks_follow ? upstreams + fallbacks : std::max(upstreams, fallbacks));
}

void DnsForwarder::set_refresh_limit(size_t limit) {
    m_refresh_limit = std::max<size_t>(1, limit);
}

void DnsForwarder::share_refresh_count(std::shared_ptr<size_t> count) {
    if (count != nullptr) {
        m_refreshes = std::move(count);
    }
}

uint32_t DnsForwarder::next_random() {
    m_random_state = uint32_t(uint64_t(m_random_state) * MINSTD_MULTIPLIER % MINSTD_MODULUS);
    return m_random_state;
}

} // namespace qv::dns
