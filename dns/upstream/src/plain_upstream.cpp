/*
 * Sends unencrypted DNS queries over UDP or TCP. An exchange normally starts on a fresh UDP socket
 * and repeats the same bytes through the TCP pool if the answer is truncated; a URL scheme can pin
 * it to one transport, and a query that came over TCP starts there unless UDP is forced. One time
 * budget covers all steps. After each wait the coroutine first checks a guard that disappears with
 * the upstream, because members may be gone by then. init() must succeed first, since it sets the
 * server address and creates the pool.
 */
#include "dns/upstream/plain_upstream.h"

#include <chrono>

#include "dns/net/aio_socket.h"
#include "dns/net/event_loop.h"
#include "dns/net/socket_factory.h"
#include "dns/upstream/dns_message.h"

namespace qv::dns {

static constexpr size_t TCP_POOL_SIZE = 10;

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds, so 1.9 ms counts as 1.
static Millis elapsed_since(Clock::time_point start) {
    return std::chrono::duration_cast<Millis>(Clock::now() - start);
}

// The guard's value is not read; what matters is whether the pointer still has an owner.
PlainUpstream::PlainUpstream(const UpstreamOptions &options, const UpstreamFactoryConfig &config)
        : Upstream(options, config)
        , m_log(fmt::format("Plain upstream ({})", options.address))
        , m_shutdown_guard(std::make_shared<bool>(true)) {
}

PlainUpstream::~PlainUpstream() {
    // exchanges resumed from here on see the guard gone
    m_shutdown_guard.reset();
    m_pool.reset();
}

// Accepts a URL with a udp or tcp scheme, or a bare address that leaves both transports open. The
// server address is used directly, with no bootstrapper to look up a name.
Error<Upstream::InitError> PlainUpstream::init() {
    if (m_options.address.find("://") != std::string::npos) {
        if (auto error = init_url_port(false, false, 53, false)) {
            return error;
        }
        m_server_address = SocketAddress(strip_brackets(m_url.hostname()), m_port);
        std::string scheme = m_url.protocol();
        if (scheme == "udp:") {
            m_udp_only = true;
        } else if (scheme == "tcp:") {
            m_tcp_only = true;
        } else {
            return make_error(IE_INVALID_ADDRESS, fmt::format("Invalid URL scheme: {}", scheme));
        }
    } else {
        m_server_address = SocketAddress(std::string_view{m_options.address});
    }
    // Port 0 counts as not given and becomes 53, in both address forms.
    if (m_server_address.port() == 0) {
        m_server_address.set_port(53);
    }
    if (!m_server_address.valid()) {
        return make_error(IE_INVALID_ADDRESS, m_options.address);
    }
    m_pool = std::make_shared<ConnectionPool<DnsFramedConnection>>(m_config.loop, shared_from_this(), TCP_POOL_SIZE);
    return {};
}

// A null pointer means the caller cannot cancel.
static bool is_cancelled(const coro::Cancellation *cancel) {
    return cancel != nullptr && cancel->cancelled();
}

coro::Task<ExchangeResult> PlainUpstream::exchange(const ldns_pkt *request, const DnsMessageInfo *info) {
    return exchange(request, info, nullptr);
}

// The request must stay valid until the exchange ends, since replies are compared with it, and so
// must the cancellation object if one is given. The info is read before the first wait only.
coro::Task<ExchangeResult> PlainUpstream::exchange(
        const ldns_pkt *request, const DnsMessageInfo *info, coro::Cancellation *cancel) {
    std::weak_ptr<bool> guard = m_shutdown_guard;
    if (is_cancelled(cancel)) {
        co_return make_error(DE_SHUTTING_DOWN, "Exchange cancelled");
    }
    Result<Uint8Vector, DnsError> wire = message::encode(request);
    if (wire.has_error()) {
        co_return wire.error();
    }
    uint16_t request_id = message::id(request);
    // The name as text only for trace lines: printing it costs more than the rest of a send.
    std::optional<std::string> domain;
    if (Logger::is_enabled(m_log, LOG_LEVEL_TRACE)) {
        domain = message::first_question_name(request);
        if (domain.has_value()) {
            tracelog(m_log, "[{}] Querying for a domain: {}", request_id, *domain);
        }
    }

    Clock::time_point start = Clock::now();
    Millis remaining = m_config.timeout;

    // "udp:" keeps even a query that came over TCP on UDP: its pool has no TCP peer.
    bool use_tcp = m_tcp_only || (!m_udp_only && info != nullptr && info->proto == utils::TP_TCP);
    if (!use_tcp) {
        std::unique_ptr<Socket> udp = m_config.socket_factory->make_socket(
                {utils::TP_UDP, m_options.outbound_interface, m_options.ignore_proxy_settings});
        if (!udp) {
            co_return make_error(DE_INTERNAL_ERROR, "No UDP socket");
        }
        AioSocket socket(std::move(udp));
        // Cancelling closes the socket at once; the waiting step then resumes with an error.
        coro::Cancellation::Hook hook;
        // The callback refers to the local socket. The hook is declared after the socket and is
        // therefore destroyed before it.
        if (cancel != nullptr) {
            hook = cancel->on_cancel([&socket] {
                socket.close();
            });
        }
        AddressVariant peer = m_server_address;
        Error<SocketError> connect_error
                = co_await socket.connect({&m_config.loop, &peer, std::chrono::microseconds(remaining)});
        if (guard.expired()) {
            co_return make_error(DE_SHUTTING_DOWN);
        }
        // Checked before the connect error, because closing the socket on cancellation also
        // surfaces as an error and would be reported as a socket failure.
        if (is_cancelled(cancel)) {
            co_return make_error(DE_SHUTTING_DOWN, "Exchange cancelled");
        }
        if (connect_error) {
            if (connect_error->code == SE_TIMED_OUT) {
                co_return make_error(DE_TIMED_OUT, "Timed out while connecting to remote host via UDP");
            }
            co_return make_error(DE_SOCKET_ERROR, "", connect_error);
        }
        // With a 5000 ms timeout and 20 ms spent connecting, 4980 ms are left for the reply.
        remaining -= elapsed_since(start);
        if (remaining < Millis{1}) {
            co_return make_error(DE_TIMED_OUT, "Timed out after connecting to remote host");
        }
        // Restarts the clock, since the connect time has already been subtracted and would
        // otherwise count twice.
        start = Clock::now();
        if (auto error = socket.send({wire->data(), wire->size()})) {
            co_return make_error(DE_SOCKET_ERROR, "", error);
        }
        Result<ldns_pkt_ptr, SocketError> reply = co_await socket.receive_dns_packet_filtered(
                std::chrono::microseconds(remaining),
                [request, request_id](std::vector<uint8_t> datagram) -> ldns_pkt_ptr {
                    ldns_pkt_ptr pkt = message::try_decode({datagram.data(), datagram.size()});
                    // a forged answer must guess the question too, not only the id
                    if (pkt == nullptr || message::id(pkt.get()) != request_id
                            || !message::same_question(request, pkt.get())) {
                        return nullptr;
                    }
                    return pkt;
                });
        if (guard.expired()) {
            co_return make_error(DE_SHUTTING_DOWN);
        }
        if (is_cancelled(cancel)) {
            co_return make_error(DE_SHUTTING_DOWN, "Exchange cancelled");
        }
        if (reply.has_error()) {
            if (reply.error()->code == SE_TIMED_OUT) {
                co_return make_error(DE_TIMED_OUT, "Timed out while waiting for DNS reply via UDP");
            }
            co_return make_error(DE_SOCKET_ERROR, "", reply.error());
        }
        if (*reply == nullptr) {
            co_return make_error(DE_CONNECTION_ERROR);
        }
        // A truncated answer is still returned when UDP is forced, as there is no TCP to fall back
        // to.
        if (m_udp_only || !message::truncated(reply->get())) {
            co_return std::move(*reply);
        }
        tracelog(m_log, "[{}] Trying TCP request after UDP failure", request_id);
    }

    // Counts from the UDP send, or from the start of the exchange if UDP was skipped. In the
    // example above, a truncated reply after 300 ms leaves 4680 ms for TCP.
    remaining -= elapsed_since(start);
    if (remaining <= Millis{0}) {
        co_return make_error(DE_TIMED_OUT, "TCP request should be done but no time left");
    }
    tracelog(m_log, "[{}] Sending TCP request for a domain: {}", request_id, domain.value_or("(unknown)"));
    // no share of the pool: destroying the upstream ends the TCP exchanges at once
    ConnectionResult tcp_reply = co_await m_pool->perform_request({wire->data(), wire->size()}, remaining);
    // Destroying the upstream drops the guard before the pool, so an exchange woken by the pool's
    // end stops here.
    if (guard.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    if (tcp_reply.has_error()) {
        co_return tcp_reply.error();
    }
    co_return message::decode({tcp_reply->data(), tcp_reply->size()});
}

} // namespace qv::dns
