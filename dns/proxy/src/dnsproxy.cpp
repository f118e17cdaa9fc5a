#include "dns/proxy/dnsproxy.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include <sys/resource.h>

#include "common/logger.h"
#include "dns/net/event_loop.h"
#include "dns/proxy/filter/dns_filter_manager.h"
#include "dns/proxy/forwarder/dns_forwarder.h"
#include "listener/dns_proxy_listener.h"

namespace qv::dns {

// Each line names its step: "init", "deinit", "operator()" (the shutdown task), "reapply_settings_internal".
#define PROXY_LOG(lvl_, func_, fmtstr_, ...) QV_LOG_(m_impl->log, (lvl_), "{}: " fmtstr_, func_, ##__VA_ARGS__)

namespace {

// A request to plain upstreams holds a socket per exchange. The proxies of the process share
// half the descriptors it may open: each takes half of what the others have left of it, so
// that any number of them stay under the half together, and gives it back when it stops.
class SocketShare {
public:
    SocketShare() = default;
    SocketShare(const SocketShare &) = delete;
    SocketShare &operator=(const SocketShare &) = delete;
    ~SocketShare() {
        release();
    }

    size_t take() {
        release();
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
            m_taken = SIZE_MAX;
            return m_taken;
        }
        size_t half = size_t(limit.rlim_cur) / 2;
        size_t pool = half > 0 ? half - 1 : 0;
        std::scoped_lock l(s_mutex);
        size_t left = pool > s_taken ? pool - s_taken : 0;
        m_taken = left / 2;
        s_taken += m_taken;
        return m_taken;
    }

    void release() {
        if (m_taken != SIZE_MAX) {
            std::scoped_lock l(s_mutex);
            s_taken -= m_taken;
        }
        m_taken = 0;
    }

    size_t taken() const {
        return m_taken;
    }

private:
    static inline std::mutex s_mutex;
    static inline size_t s_taken = 0;
    size_t m_taken = 0;
};

} // namespace

struct DnsProxy::Impl {
    Logger log{"DNS proxy"};
    EventLoopPtr loop;
    std::unique_ptr<DnsForwarder> forwarder;
    DnsProxySettings settings;
    DnsProxyEvents events;
    std::vector<std::unique_ptr<DnsProxyListener>> listeners;
    std::shared_ptr<DnsFilterManager> filter_manager;
    // Liveness token of queued and suspended work: released first thing in `deinit`.
    std::mutex guard_mutex;
    std::shared_ptr<bool> shutdown_guard;
    std::atomic<State> state{State::CREATED};
    SocketShare sockets;
    // Background refreshes in flight, also those of the forwarders that reapplied settings replaced.
    std::shared_ptr<size_t> refreshes = std::make_shared<size_t>(0);

    std::weak_ptr<bool> guard() {
        std::scoped_lock l(guard_mutex);
        return shutdown_guard;
    }
    void reset_guard(bool alive) {
        std::scoped_lock l(guard_mutex);
        shutdown_guard = alive ? std::make_shared<bool>(true) : nullptr;
    }
};

// Fallbacks never go through the outbound proxy; every upstream offers the post-quantum
// key exchange as the settings say.
static void prepare_upstream_options(DnsProxySettings &settings) {
    bool pq = settings.enable_post_quantum_cryptography;
    for (UpstreamOptions &options : settings.fallbacks) {
        options.ignore_proxy_settings = true;
    }
    for (auto *list : {&settings.upstreams, &settings.fallbacks}) {
        for (UpstreamOptions &options : *list) {
            options.enable_post_quantum_cryptography = pq;
        }
    }
    if (settings.dns64.has_value()) {
        for (UpstreamOptions &options : settings.dns64->upstreams) {
            options.enable_post_quantum_cryptography = pq;
        }
    }
}

// Refreshes take at most a quarter of the proxy's sockets, and at least one refresh is allowed.
static size_t refresh_limit(size_t sockets, size_t per_request) {
    return std::clamp<size_t>(sockets / 4 / per_request, 1, DnsForwarder::DEFAULT_REFRESH_LIMIT);
}

// What is left of the proxy's sockets after its refreshes, in requests per listener (at least 1).
static size_t requests_per_listener(size_t sockets, size_t per_request, size_t listeners) {
    if (sockets == SIZE_MAX) {
        return SIZE_MAX;
    }
    size_t refreshes = refresh_limit(sockets, per_request) * per_request;
    size_t left = sockets > refreshes ? sockets - refreshes : 0;
    return std::max<size_t>(1, left / per_request / listeners);
}

// The refresh limit of a new forwarder, out of the proxy's sockets.
static void limit_refreshes(DnsForwarder &forwarder, size_t sockets) {
    if (sockets != SIZE_MAX) {
        forwarder.set_refresh_limit(refresh_limit(sockets, forwarder.sockets_per_request()));
    }
}

DnsProxy::DnsProxy()
        : m_impl(std::make_unique<Impl>()) {
}

DnsProxy::~DnsProxy() = default;

DnsProxy::State DnsProxy::state() const {
    return m_impl->state.load();
}

const DnsProxySettings &DnsProxy::get_settings() const {
    return m_impl->settings;
}

std::string_view DnsProxy::version() {
    return "2.8.14";
}

DnsProxy::DnsProxyInitResult DnsProxy::init(DnsProxySettings settings, DnsProxyEvents events) {
    Impl &d = *m_impl;
    PROXY_LOG(LOG_LEVEL_INFO, "init", "Initializing proxy module...");
    d.settings = std::move(settings);
    d.events = std::move(events);
    prepare_upstream_options(d.settings);
    d.reset_guard(true);

    d.loop = EventLoop::create();
    if (!d.loop) {
        return {false, make_error(EVENT_LOOP_NOT_SET)};
    }
    d.forwarder.reset();
    d.forwarder = std::make_unique<DnsForwarder>();
    // A new loop: nothing of an earlier run is in flight on it.
    d.refreshes = std::make_shared<size_t>(0);

    d.filter_manager = std::make_shared<DnsFilterManager>();
    auto [filters_ok, filter_warning] = d.filter_manager->init(d.settings);
    if (!filters_ok) {
        d.filter_manager.reset();
        deinit();
        PROXY_LOG(LOG_LEVEL_DEBUG, "init", "Filter init failed: {}", filter_warning->str());
        return {false, filter_warning};
    }

    if (Error<DnsProxyInitError> forwarder_error = d.forwarder->init(d.loop, d.settings, d.events, d.filter_manager)) {
        d.forwarder.reset();
        deinit();
        PROXY_LOG(LOG_LEVEL_DEBUG, "init", "Forwarder init failed: {}", forwarder_error->str());
        return {false, forwarder_error};
    }

    size_t sockets = d.sockets.take();
    size_t per_request = d.forwarder->sockets_per_request();
    d.forwarder->share_refresh_count(d.refreshes);
    limit_refreshes(*d.forwarder, sockets);
    PROXY_LOG(LOG_LEVEL_DEBUG, "init", "Upstream sockets: at most {}, {} per request", sockets, per_request);

    if (!d.settings.listeners.empty()) {
        PROXY_LOG(LOG_LEVEL_INFO, "init", "Initializing listeners...");
        size_t max_in_flight = requests_per_listener(sockets, per_request, d.settings.listeners.size());
        PROXY_LOG(LOG_LEVEL_DEBUG, "init", "Requests in flight per listener: at most {}", max_in_flight);
        for (ListenerSettings &entry : d.settings.listeners) {
            auto listener = DnsProxyListener::create_and_listen(entry, this, d.loop.get(), max_in_flight);
            if (listener.has_error()) {
                Error<DnsProxyInitError> error = listener.error();
                deinit();
                return {false, error};
            }
            entry.port = (*listener)->get_listen_address().port();
            d.listeners.push_back(std::move(*listener));
        }
    }

    d.state = State::SERVING;
    d.loop->start();
    PROXY_LOG(LOG_LEVEL_INFO, "init", "Proxy module initialized");
    return {true, filter_warning};
}

void DnsProxy::deinit() {
    Impl &d = *m_impl;
    d.reset_guard(false);
    if (!d.loop) {
        PROXY_LOG(LOG_LEVEL_INFO, "deinit", "Proxy module is not initialized, deinitialization is not needed");
        return;
    }
    if (d.state == State::STOPPED) {
        // The loop has ended: there is nothing left to stop, and it would take no more work.
        return;
    }
    d.state = State::STOPPED;
    d.loop->start();
    d.loop->submit([this] {
        Impl &d = *m_impl;
        PROXY_LOG(LOG_LEVEL_INFO, "operator()", "Deinitializing proxy module...");
        PROXY_LOG(LOG_LEVEL_INFO, "operator()", "Shutting down listeners...");
        d.listeners.clear();
        PROXY_LOG(LOG_LEVEL_INFO, "operator()", "Shutting down listeners done");
        if (d.forwarder) {
            d.forwarder->deinit();
        }
        if (d.filter_manager) {
            d.filter_manager->deinit();
        }
        PROXY_LOG(LOG_LEVEL_INFO, "operator()", "Stopping event loop");
        d.loop->stop();
        PROXY_LOG(LOG_LEVEL_INFO, "operator()", "Stopping event loop done");
    });
    PROXY_LOG(LOG_LEVEL_INFO, "deinit", "Joining event loop");
    d.loop->join();
    PROXY_LOG(LOG_LEVEL_INFO, "deinit", "Joining event loop done");
    PROXY_LOG(LOG_LEVEL_INFO, "deinit", "Proxy module deinitialized");
    d.settings = DnsProxySettings{};
    d.sockets.release();
}

DnsProxy::DnsProxyInitResult DnsProxy::reapply_settings(DnsProxySettings settings, bool reapply_filters) {
    Impl &d = *m_impl;
    if (!d.loop || d.state != State::SERVING) {
        return {false, make_error(PROXY_NOT_SET)};
    }
    std::future<DnsProxyInitResult> future = d.loop->async<DnsProxyInitResult>(
            [this, settings = std::move(settings), reapply_filters](
                    std::shared_ptr<std::promise<DnsProxyInitResult>> promise) mutable {
                try {
                    promise->set_value(reapply_settings_internal(std::move(settings), reapply_filters));
                } catch (...) {
                    promise->set_exception(std::current_exception());
                }
            });
    return future.get();
}

DnsProxy::DnsProxyInitResult DnsProxy::reapply_settings_internal(DnsProxySettings settings, bool reapply_filters) {
    Impl &d = *m_impl;
    const char *func = "reapply_settings_internal";
    PROXY_LOG(LOG_LEVEL_INFO, func, "Reapplying settings, reapply_filters={}", reapply_filters);
    // The listeners stay bound as they are, whatever the new list says, and the settings
    // go on showing those.
    settings.listeners = d.settings.listeners;
    prepare_upstream_options(settings);

    // The forwarder in service reads the proxy's settings (its outbound proxy among them):
    // they are replaced only once it is gone, and a failed filter start leaves both as they were.
    Error<DnsProxyInitError> warning;
    std::shared_ptr<DnsFilterManager> filter_manager;
    if (reapply_filters) {
        filter_manager = std::make_shared<DnsFilterManager>();
        auto [ok, error] = filter_manager->init(settings);
        if (!ok) {
            PROXY_LOG(LOG_LEVEL_DEBUG, func, "Filter init failed: {}", error->str());
            filter_manager->deinit();
            return {false, error};
        }
        warning = error;
    }
    if (d.forwarder) {
        d.forwarder->deinit();
        d.forwarder.reset();
    }
    if (filter_manager) {
        if (d.filter_manager) {
            d.filter_manager->deinit();
        }
        d.filter_manager = std::move(filter_manager);
    }
    d.settings = std::move(settings);

    d.forwarder = std::make_unique<DnsForwarder>();
    if (Error<DnsProxyInitError> error = d.forwarder->init(d.loop, d.settings, d.events, d.filter_manager)) {
        d.forwarder.reset();
        PROXY_LOG(LOG_LEVEL_DEBUG, func, "Forwarder init failed: {}", error->str());
        return {false, error};
    }
    // The listeners keep their limits; the refreshes follow the new upstreams, and those of the
    // forwarder replaced count until their exchanges end.
    d.forwarder->share_refresh_count(d.refreshes);
    limit_refreshes(*d.forwarder, d.sockets.taken());
    PROXY_LOG(LOG_LEVEL_INFO, func, "Settings reapplied successfully");
    return {true, warning};
}

coro::Task<Uint8Vector> DnsProxy::handle_message(Uint8View message, DnsMessageInfo *info) {
    DnsForwarder *forwarder = m_impl->forwarder.get();
    if (forwarder == nullptr) {
        co_return Uint8Vector{};
    }
    co_return co_await forwarder->handle_message(message, info);
}

bool DnsProxy::answer_at_once(Uint8View message, const DnsMessageInfo &info, Uint8Vector &answer) {
    DnsForwarder *forwarder = m_impl->forwarder.get();
    return forwarder != nullptr && forwarder->answer_at_once(message, info, answer);
}

static coro::Task<void> deliver_answer(
        DnsProxy *proxy, Uint8View message, DnsMessageInfo *info, std::shared_ptr<std::promise<Uint8Vector>> promise) {
    promise->set_value(co_await proxy->handle_message(message, info));
}

Uint8Vector DnsProxy::handle_message_sync(Uint8View message, DnsMessageInfo *info) {
    Impl &d = *m_impl;
    if (d.state != State::SERVING) {
        return {};
    }
    auto promise = std::make_shared<std::promise<Uint8Vector>>();
    std::future<Uint8Vector> future = promise->get_future();
    d.loop->submit([this, guard = d.guard(), promise, message, info] {
        if (guard.expired() || !m_impl->forwarder) {
            promise->set_value({});
            return;
        }
        coro::run_detached(deliver_answer(this, message, info, promise));
    });
    try {
        return future.get();
    } catch (const std::future_error &) {
        // Refused by a loop that has stopped meanwhile, or abandoned by the shutdown.
        return {};
    }
}

} // namespace qv::dns
