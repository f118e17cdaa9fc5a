/*
 * Sends DNS queries over pooled TLS connections. An exchange encodes the query, hands the bytes to
 * the pool and decodes the reply. A new connection either goes to the host by name, when a proxy
 * resolves names, or takes addresses from the bootstrapper and races one IPv4 against one IPv6
 * address, keeping a socket that connected. Addresses that failed in the race or under a live
 * request are removed from the bootstrapper. Connections reach the upstream through weak pointers,
 * so code resumed after a wait must check that its owner still exists before it touches members.
 * init() creates the pool, so it must succeed before exchange().
 */
#include "dns/upstream/dot_upstream.h"

#include <chrono>

#include "dns/net/outbound_proxy.h"
#include "dns/net/parallel.h"
#include "dns/net/secured_socket.h"
#include "dns/net/socket_factory.h"
#include "dns/upstream/dns_message.h"

// Connection lines: "{function}: [id={} addr={}] {text}"
#define DOT_CONN_LOG_(conn, lvl, func, fmtstr, ...)                                                                    \
    QV_LOG_((conn)->m_log, lvl, "{}: [id={} addr={}] " fmtstr, func, (conn)->m_id, (conn)->addr_str(), ##__VA_ARGS__)

namespace qv::dns {

static constexpr uint16_t DOT_DEFAULT_PORT = 853;

/** One address tried for one new connection. */
struct DotConnection::ConnectAttempt {
    // Returned by try_connect() on success, so co_connect() can tell which attempt won.
    SocketAddress address;
    // Owned here during the race; the winner's socket is moved into the connection.
    std::unique_ptr<Socket> socket;
    /** Empty while running; an empty error once connected; the socket error once failed. */
    std::optional<Error<SocketError>> outcome;
    // Null unless try_connect() is suspended waiting for the outcome.
    std::coroutine_handle<> waiter;

    // Skips the suspension when the outcome is already known, for example if a callback ran inside
    // connect(). Without that check the waiter would be stored after the outcome was set, and
    // nothing would resume it.
    struct OutcomeAwaitable {
        ConnectAttempt *attempt;
        bool await_ready() const noexcept {
            return attempt->outcome.has_value();
        }
        void await_suspend(std::coroutine_handle<> h) const noexcept {
            attempt->waiter = h;
        }
        void await_resume() const noexcept {
        }
    };

    // The first outcome wins, so a close after a successful connect changes nothing. The outcome
    // is stored before the resume because the coroutine reads it at once, and the handle is taken
    // out first so that it is resumed no more than once.
    void set_outcome(Error<SocketError> error) {
        if (outcome.has_value()) {
            return;
        }
        outcome.emplace(std::move(error));
        if (auto h = std::exchange(waiter, {})) {
            h.resume();
        }
    }

    static void on_connected(void *arg) {
        static_cast<ConnectAttempt *>(arg)->set_outcome({});
    }
    // A close without an error still needs a real one here, since an empty error in the outcome
    // means connected.
    static void on_close(void *arg, Error<SocketError> error) {
        static_cast<ConnectAttempt *>(arg)->set_outcome(error ? error : make_error(SE_CONNECTION_REFUSED));
    }

    // Runs one attempt to its end and returns its address or an error. The coroutine works on this
    // object's members, so the attempt must outlive it.
    coro::Task<Result<SocketAddress, DnsError>> try_connect(DotUpstream *upstream, EventLoop *loop, Millis timeout) {
        socket = upstream->make_secured_socket();
        if (!socket) {
            outcome.emplace(make_error(SE_INVALID_SOCKET_PARAMETERS));
            co_return make_error(DE_SOCKET_ERROR, "No secured socket");
        }
        // The socket gets a pointer to this copy, which stays in the coroutine frame across the
        // wait.
        AddressVariant peer = address;
        if (auto error = socket->connect({loop, &peer, {&on_connected, nullptr, &on_close, this},
                    std::chrono::duration_cast<std::chrono::microseconds>(timeout)})) {
            // Nothing is waiting yet, so the outcome is stored directly; co_connect() later reads
            // it to drop the address.
            outcome.emplace(error);
            co_return make_error(DE_SOCKET_ERROR, "", error);
        }
        co_await OutcomeAwaitable{this};
        if (!outcome.has_value()) {
            co_return make_error(DE_SHUTTING_DOWN);
        }
        if (*outcome) {
            co_return make_error(DE_SOCKET_ERROR, "", *outcome);
        }
        co_return address;
    }

    // Drops the socket, then wakes a try_connect() that is still waiting. For an attempt that has
    // already finished, the recorded outcome stays as it was.
    void cancel() {
        socket.reset();
        set_outcome(make_error(SE_CONNECTION_REFUSED));
    }
};

// Cancelling wakes the attempts that still wait, so their coroutines can finish. co_connect()
// holds its own share of the list and finds its weak pointer expired, so it returns without using
// this object.
DotConnection::~DotConnection() {
    if (m_attempts) {
        for (auto &attempt : *m_attempts) {
            attempt->cancel();
        }
    }
}

// The queued task holds a weak pointer, so a connection dropped before the next turn is not
// started.
void DotConnection::connect() {
    m_state = CS_CONNECTING;
    // The waiting request must not be resumed from inside its own suspension: start on the next turn.
    m_loop.submit([weak = m_self] {
        if (auto self = std::static_pointer_cast<DotConnection>(weak.lock())) {
            coro::run_detached(self->co_connect());
        }
    });
}

// Connects straight to m_peer, which the caller must set first. The framed connection's callbacks
// are installed from the start, so no handover is needed, and a failure to start is reported
// through on_close().
void DotConnection::single_connect(DotUpstream &upstream) {
    m_socket = upstream.make_secured_socket();
    if (!m_socket) {
        on_close(make_error(DE_SOCKET_ERROR, "No secured socket"));
        return;
    }
    QV_LOG_(m_log, LOG_LEVEL_DEBUG, "{}: {}", "co_connect", address_variant_str(m_peer));
    Error<SocketError> error = m_socket->connect({
            &m_loop,
            &m_peer,
            {&DnsFramedConnection::on_connected, &DnsFramedConnection::on_read, &DnsFramedConnection::on_close, this},
            std::chrono::duration_cast<std::chrono::microseconds>(upstream.config().timeout),
    });
    if (error) {
        DOT_CONN_LOG_(this, LOG_LEVEL_ERROR, "co_connect", "Failed to start connect: {}", error->str());
        on_close(make_error(DE_SOCKET_ERROR, "", error));
    }
}

// Picks the way to connect and ends in on_connected() or on_close(), unless the connection is
// destroyed during a wait. In that case it returns silently.
coro::Task<void> DotConnection::co_connect() {
    std::weak_ptr<DnsFramedConnection> weak = m_self;
    std::shared_ptr<ConnectionPoolBase> pool = m_pool.lock();
    std::shared_ptr<DotUpstream> upstream
            = pool ? std::dynamic_pointer_cast<DotUpstream>(pool->m_upstream.lock()) : nullptr;
    pool.reset();
    if (!upstream) {
        on_close(make_error(DE_SHUTTING_DOWN));
        co_return;
    }
    Bootstrapper *bootstrapper = upstream->bootstrapper();
    // init() creates no bootstrapper when the outbound proxy resolves host names, so the name
    // itself becomes the peer.
    if (bootstrapper == nullptr) {
        m_peer = NamePort{upstream->host(), upstream->port()};
        single_connect(*upstream);
        co_return;
    }

    std::weak_ptr<Upstream> weak_upstream = upstream;
    EventLoop *loop = &m_loop;
    Millis timeout = upstream->config().timeout;
    // Only weak references across the waits: the upstream may go meanwhile.
    DotUpstream *upstream_ptr = upstream.get();
    upstream.reset();

    // (no co_await inside a conditional expression: g++ 12 destroys its temporary early)
    std::optional<Bootstrapper::ResolveResult> answer = bootstrapper->try_get_ready_result();
    // A result that is ready is used without suspending.
    if (!answer.has_value()) {
        answer.emplace(co_await bootstrapper->get());
    }
    // The connection may have been destroyed during the wait, so no member may be touched before
    // this check.
    if (weak.expired()) {
        co_return;
    }
    if (answer->error) {
        DOT_CONN_LOG_(this, LOG_LEVEL_ERROR, "co_connect", "Failed to bootstrap: {}", answer->error->str());
        on_close(make_error(DE_BOOTSTRAP_ERROR, "", answer->error));
        co_return;
    }
    m_bootstrap_result = std::move(*answer);

    std::optional<SocketAddress> v4;
    std::optional<SocketAddress> v6;
    std::vector<SocketAddress> chosen;
    // Takes the first address of each family in list order. For a list of v4-a, v4-b, v6-a the
    // race is between v4-a and v6-a, and v4-b is not tried.
    for (const SocketAddress &address : m_bootstrap_result.addresses) {
        if (address.is_ipv4()) {
            if (!v4.has_value()) {
                v4 = address;
                chosen.push_back(address);
            }
        } else if (address.is_ipv6() && !v6.has_value()) {
            v6 = address;
            chosen.push_back(address);
        }
        if (v4.has_value() && v6.has_value()) {
            break;
        }
    }
    if (chosen.empty()) {
        // nothing to connect to: no empty peer is ever opened
        on_close(make_error(DE_BOOTSTRAP_ERROR, "Empty address list"));
        co_return;
    }

    auto attempts = std::make_shared<std::vector<std::unique_ptr<ConnectAttempt>>>();
    std::vector<coro::Task<Result<SocketAddress, DnsError>>> tasks;
    for (const SocketAddress &address : chosen) {
        // Held by pointer because the task keeps using the attempt; its place in memory must not
        // move when the vector grows.
        auto attempt = std::make_unique<ConnectAttempt>();
        attempt->address = address;
        tasks.push_back(attempt->try_connect(upstream_ptr, loop, timeout));
        attempts->push_back(std::move(attempt));
    }
    m_attempts = attempts;
    // (built apart from the co_await: g++ 12 mishandles temporaries of a co_await's operand)
    parallel::AnyOfCondSharedState<Result<SocketAddress, DnsError>>::Condition connected
            = [](const Result<SocketAddress, DnsError> &r) {
                  return r.has_value();
              };
    auto race = parallel::any_of_cond(std::move(tasks), connected);
    std::optional<Result<SocketAddress, DnsError>> winner = co_await race;
    // This strong reference keeps the connection alive through the on_close() or on_connected()
    // call below.
    std::shared_ptr<DnsFramedConnection> self = weak.lock();
    if (!self) {
        co_return;
    }
    m_attempts.reset();
    upstream = std::static_pointer_cast<DotUpstream>(weak_upstream.lock());
    // Must run before the losers are cancelled: cancel() records an error in an attempt that is
    // still running, and its address would then be evicted too. If v6 failed and v4 won, v6 is
    // removed; if v6 was merely slower, it stays.
    if (upstream && upstream->bootstrapper() != nullptr) {
        for (const auto &attempt : *attempts) {
            if (attempt->outcome.has_value() && *attempt->outcome) {
                upstream->bootstrapper()->remove_resolved(attempt->address);
            }
        }
    }

    if (!winner.has_value()) {
        Error<DnsError> error = make_error(DE_SOCKET_ERROR, "All connection attempts failed");
        DOT_CONN_LOG_(this, LOG_LEVEL_DEBUG, "co_connect", "Failed to connect to any address: {}", error->str());
        on_close(error);
        co_return;
    }
    const SocketAddress &won = winner->value();
    // The address alone is not enough: the attempt must also have connected and still hold its
    // socket. The others are cancelled, even one that connected as well.
    for (auto &attempt : *attempts) {
        if (attempt->address == won && attempt->outcome.has_value() && !*attempt->outcome && attempt->socket) {
            m_socket = std::move(attempt->socket);
            m_peer = won;
        } else {
            attempt->cancel();
        }
    }
    if (!m_socket) {
        DOT_CONN_LOG_(this, LOG_LEVEL_DEBUG, "co_connect", "Internal error: winner stream not found");
        on_close(make_error(DE_SOCKET_ERROR, "Internal error"));
        co_return;
    }
    // The socket's callbacks still point at the attempt, which goes away with the list, so they
    // must be redirected to this connection.
    if (auto error = m_socket->set_callbacks({&DnsFramedConnection::on_connected, &DnsFramedConnection::on_read,
                &DnsFramedConnection::on_close, this})) {
        DOT_CONN_LOG_(this, LOG_LEVEL_DEBUG, "co_connect", "Failed to set callbacks: {}", error->str());
        on_close(make_error(DE_SOCKET_ERROR, "", error));
        co_return;
    }
    // The connect event was already consumed by the attempt, so it is passed on by hand.
    on_connected(this);
}

// Evicts the peer address on socket, connection and timeout errors before passing the result on.
// Other errors, such as DE_SHUTTING_DOWN, say nothing about the address, and a peer given by name
// has no address to evict.
void DotConnection::finish_request(uint16_t id, ConnectionResult result) {
    // Only a live request that failed says the address is bad: a deadline that fires after
    // its request was answered finds no request and evicts nothing.
    bool live = m_requests.contains(id);
    if (live && result.has_error()) {
        DnsError code = result.error()->code;
        const auto *address = std::get_if<SocketAddress>(&m_peer);
        if ((code == DE_SOCKET_ERROR || code == DE_CONNECTION_ERROR || code == DE_TIMED_OUT) && address != nullptr
                && address->valid()) {
            if (auto pool = m_pool.lock()) {
                if (auto upstream = std::dynamic_pointer_cast<DotUpstream>(pool->m_upstream.lock())) {
                    if (Bootstrapper *bootstrapper = upstream->bootstrapper()) {
                        bootstrapper->remove_resolved(*address);
                    }
                }
            }
        }
    }
    DnsFramedConnection::finish_request(id, std::move(result));
}

DotUpstream::DotUpstream(const UpstreamOptions &options, const UpstreamFactoryConfig &config, CertFingerprints pins)
        : Upstream(options, config)
        , m_session_cache(options.address)
        , m_pins(std::move(pins)) {
}

DotUpstream::~DotUpstream() {
    // connections (and their TLS objects) go before the session cache and the bootstrapper
    m_pool.reset();
}

// Strips the brackets of an IPv6 literal, so the result suits both address parsing and the TLS
// server name.
std::string DotUpstream::host() const {
    return std::string(strip_brackets(m_url.hostname()));
}

// The object must already be owned by a shared_ptr, because the pool is given shared_from_this().
Error<Upstream::InitError> DotUpstream::init() {
    if (auto error = init_url_port(false, false, DOT_DEFAULT_PORT, false)) {
        return error;
    }
    const OutboundProxySettings *proxy = m_config.socket_factory->get_outbound_proxy_settings();
    if (proxy == nullptr || !oproxy_resolves_host_names(proxy->protocol)) {
        std::string host = this->host();
        bool numeric = SocketAddress(host, m_port).valid();
        // A host name needs either bootstrap servers or a preset address. A numeric host passes
        // without both.
        if (m_options.bootstrap.empty() && std::holds_alternative<std::monostate>(m_options.resolved_server_ip) && !numeric) {
            return make_error(IE_EMPTY_BOOTSTRAP);
        }
        // A preset server address takes precedence over the host in the URL.
        std::string name = !std::holds_alternative<std::monostate>(m_options.resolved_server_ip)
                ? SocketAddress(m_options.resolved_server_ip, m_port).host_str(true)
                : m_url.hostname();
        m_bootstrapper = std::make_unique<Bootstrapper>(Bootstrapper::Params{
                name, m_port, m_options.bootstrap, m_config.timeout, m_config, m_options.outbound_interface});
        if (auto error = m_bootstrapper->init()) {
            return make_error(IE_BOOTSTRAPPER_INIT_FAILED, "", error);
        }
    }
    m_pool = std::make_shared<ConnectionPool<DotConnection>>(m_config.loop, shared_from_this(), POOL_SIZE);
    return {};
}

// Used for single and raced connects alike. The sockets get a pointer to the one session cache, so
// they must not outlive this object.
std::unique_ptr<Socket> DotUpstream::make_secured_socket() {
    return m_config.socket_factory->make_secured_socket(
            {utils::TP_TCP, m_options.outbound_interface, m_options.ignore_proxy_settings},
            SecureSocketParameters{&m_session_cache, host(), {"dot"}, m_pins,
                    m_options.enable_post_quantum_cryptography});
}

// The encoded query stays in the coroutine frame while the pool works from a view of it.
coro::Task<ExchangeResult> DotUpstream::exchange(const ldns_pkt *request, const DnsMessageInfo *) {
    Result<Uint8Vector, DnsError> wire = message::encode(request);
    if (wire.has_error()) {
        co_return wire.error();
    }
    uint16_t request_id = message::id(request);
    if (Logger::is_enabled(m_log, LOG_LEVEL_TRACE)) {
        std::optional<std::string> domain = message::first_question_name(request);
        if (domain.has_value()) {
            QV_LOG_(m_log, LOG_LEVEL_TRACE, "{}: [{}] Querying for a domain: {}", "exchange", request_id, *domain);
        }
        QV_LOG_(m_log, LOG_LEVEL_TRACE, "{}: [{}] Sending request for a domain: {}", "exchange", request_id,
                domain.value_or("(unknown)"));
    }
    // Kept in the frame so that, after the wait, the upstream's destruction can be detected
    // without reading a member.
    std::weak_ptr<ConnectionPool<DotConnection>> weak_pool = m_pool;
    ConnectionResult reply = co_await m_pool->perform_request({wire->data(), wire->size()}, m_config.timeout);
    if (weak_pool.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    if (reply.has_error()) {
        co_return reply.error();
    }
    co_return message::decode({reply->data(), reply->size()});
}

} // namespace qv::dns
