/*
 * Answers DNS requests through a DNSCrypt server, fetching its certificate on the first exchange
 * and again once it has expired. `exchange` runs `setup_impl` and then `apply_exchange`, which
 * share one timeout budget. A message goes out over UDP first and is repeated over TCP if the
 * reply is truncated. Concurrent exchanges share the held server state, and each may be resumed
 * after the upstream is destroyed, so a weak reference to the shutdown guard is checked after
 * every suspension before members are used.
 */
#include "dns/upstream/dnscrypt/dnscrypt_upstream.h"

#include <sodium.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "dns/upstream/dns_message.h"
#include "dns/upstream/dnscrypt/dnscrypt_client.h"
#include "dnscrypt_sodium.h"

namespace qv::dns {

namespace dnscrypt {

namespace {

const Logger g_module_log{"UPSTREAM DNSCRYPT"};

struct SodiumInitializer {
    SodiumInitializer() {
        // Only -1 is a failure; `sodium_init` returns 1 when the library was already set up
        // elsewhere, which is fine here.
        if (sodium_init() == -1) {
            QV_LOG_(g_module_log, LOG_LEVEL_ERROR, "{}: Failed to initialize libsodium", "SodiumInitializer");
            ok = false;
        }
    }
    std::atomic<bool> ok{true};
};

} // namespace

std::atomic<bool> &sodium_initialized() {
    // A function-local static is constructed once even when several threads arrive together, and
    // later calls just return the stored flag.
    static SodiumInitializer initializer;
    return initializer.ok;
}

} // namespace dnscrypt

// What one successful dial leaves behind. It is replaced as a whole, so the client keypair and the
// certificate whose shared key was derived from it always belong together.
struct DnscryptUpstream::Impl {
    dnscrypt::Client client;
    dnscrypt::ServerInfo server_info;
};

using Clock = std::chrono::steady_clock;

static UpstreamOptions with_server_address(const UpstreamOptions &options, const ServerStamp &stamp) {
    UpstreamOptions copy = options;
    copy.address = stamp.server_addr_str;
    return copy;
}

DnscryptUpstream::DnscryptUpstream(
        ServerStamp &&stamp, const UpstreamOptions &options, const UpstreamFactoryConfig &config)
        : Upstream(with_server_address(options, stamp), config)
        , m_log("DNScrypt upstream")
        , m_stamp(std::move(stamp))
        , m_shutdown_guard(std::make_shared<bool>(true)) {
    dnscrypt::sodium_initialized();
}

DnscryptUpstream::~DnscryptUpstream() {
    // coroutines resumed from here on see the guard gone and touch nothing
    m_shutdown_guard.reset();
    m_impl.reset();
}

// Does no network work and can not fail; an unreachable server or a bad certificate shows up in
// the first `exchange`.
Error<Upstream::InitError> DnscryptUpstream::init() {
    return {};
}

SocketFactory::SocketParameters DnscryptUpstream::socket_parameters() const {
    // The protocol is only a starting value, as `Client` overwrites it with its own; the same
    // parameters therefore also serve the TCP retry.
    return {utils::TP_UDP, m_options.outbound_interface, m_options.ignore_proxy_settings};
}

coro::Task<ExchangeResult> DnscryptUpstream::exchange(const ldns_pkt *request, const DnsMessageInfo *) {
    // Read up front to compare with the reply. `request` itself is used again after the setup, so
    // the caller must keep it alive until the task ends.
    uint16_t id = message::id(request);
    tracelog(m_log, "[{}] Started", id);
    if (!dnscrypt::sodium_initialized().load()) {
        // without the library's set-up its random numbers and primitives are not safe to use
        co_return make_error(DE_INTERNAL_ERROR, "Failed to initialize libsodium");
    }
    std::weak_ptr<bool> guard = m_shutdown_guard;

    SetupResult setup = co_await setup_impl();
    if (guard.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    if (setup.error) {
        co_return setup.error;
    }
    if (setup.rtt > m_config.timeout) {
        co_return make_error(DE_TIMED_OUT, fmt::format("Certificate fetch took too much time: {}ms", setup.rtt.count()));
    }

    // The message gets what the certificate fetch has left: of 5000 ms, a fetch of 1200 ms leaves
    // 3800 ms. If nothing is left, `dns_exchange` reports the timeout.
    ExchangeResult reply = co_await apply_exchange(*request, m_config.timeout - setup.rtt);
    if (guard.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    if (reply.has_error()) {
        co_return reply;
    }
    if (message::id(reply->get()) != id) {
        co_return make_error(DE_REPLY_ID_MISMATCH);
    }
    tracelog(m_log, "[{}] Finished", id);
    co_return reply;
}

coro::Task<DnscryptUpstream::SetupResult> DnscryptUpstream::setup_impl() {
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // valid during its whole last second
    if (m_impl != nullptr && int64_t(m_impl->server_info.server_cert.not_after) >= now) {
        co_return SetupResult{};
    }
    std::weak_ptr<bool> guard = m_shutdown_guard;
    dnscrypt::Client client(utils::TP_UDP);
    dnscrypt::Client::DialResult dialed = co_await client.dial(
            m_stamp, m_config.loop, m_config.timeout, m_config.socket_factory, socket_parameters());
    if (guard.expired()) {
        co_return SetupResult{Millis{0}, make_error(DE_SHUTTING_DOWN)};
    }
    // The old state is left as it was. Being absent or expired, it makes the next exchange dial
    // again.
    if (dialed.has_error()) {
        co_return SetupResult{Millis{0},
                make_error(DE_HANDSHAKE_ERROR, fmt::format("Failed to fetch certificate info from {}", m_options.address),
                        dialed.error())};
    }
    m_impl = std::make_unique<Impl>(Impl{client, std::move(dialed->server_info)});
    co_return SetupResult{dialed->rtt, {}};
}

coro::Task<ExchangeResult> DnscryptUpstream::apply_exchange(const ldns_pkt &request, Millis timeout) {
    if (m_impl == nullptr) {
        co_return make_error(DE_INTERNAL_ERROR, "No server information");
    }
    // A fetch by another exchange may replace the held state meanwhile: work on a copy.
    dnscrypt::Client client = m_impl->client;
    dnscrypt::ServerInfo server_info = m_impl->server_info;
    EventLoop &loop = m_config.loop;
    const SocketFactory *factory = m_config.socket_factory;
    SocketFactory::SocketParameters params = socket_parameters();
    uint16_t id = message::id(&request);
    std::weak_ptr<bool> guard = m_shutdown_guard;
    Clock::time_point start = Clock::now();

    // `params` is copied here, not moved, because the TCP retry needs it again.
    dnscrypt::Client::ExchangeResult udp = co_await client.exchange(request, server_info, loop, timeout, factory, params);
    if (guard.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    if (udp.has_error()) {
        co_return make_error(DE_INTERNAL_ERROR, "", udp.error());
    }
    if (!message::truncated(udp->packet.get())) {
        co_return std::move(udp->packet);
    }
    tracelog(m_log, "[{}] Truncated message was received, retrying over TCP", id);
    udp->packet.reset();
    // The retry runs on the same budget: with 3800 ms given and 300 ms spent on UDP, 3500 ms
    // remain.
    Millis remaining = timeout - std::chrono::duration_cast<Millis>(Clock::now() - start);
    if (remaining <= Millis{0}) {
        co_return make_error(DE_TIMED_OUT, fmt::format("Can't retry over tcp: {}", std::strerror(ETIMEDOUT)));
    }

    dnscrypt::Client tcp(utils::TP_TCP);
    // The same keys and certificate are used again, but `encrypt` draws a new nonce, so the TCP
    // query is not a repeat of the UDP bytes.
    dnscrypt::Client::ExchangeResult reply
            = co_await tcp.exchange(request, server_info, loop, remaining, factory, std::move(params));
    if (guard.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    if (reply.has_error()) {
        co_return make_error(DE_INTERNAL_ERROR, "", reply.error());
    }
    co_return std::move(reply->packet);
}

} // namespace qv::dns
