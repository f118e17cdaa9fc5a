#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "dns/net/uv.h"
#include "dns_proxy_listener.h"
#include "tcp_dns_connection.h"

namespace qv::dns {

/** A TCP listening socket and the connections accepted on it, keyed by connection id. */
class TcpListener : public ListenerBase {
public:
    static constexpr int BACKLOG = 128;
    /** Idle time-out of a connection when the listener settings give none. */
    static constexpr Millis DEFAULT_IDLE_TIMEOUT{30000};
    /** Connections at once; at the cap a new one closes the one idle the longest. */
    static constexpr size_t MAX_CONNECTIONS = 64;

    TcpListener();
    /** Destroys every connection, then closes the listening socket. */
    ~TcpListener() override;

    size_t connection_count() const {
        return m_connections.size();
    }
    /** The open connection with `id`, or null. */
    const TcpDnsConnection *connection(uint64_t id) const;
    /** The requests in flight over all connections, and the connections waiting for room. */
    const RequestBudget &budget() const {
        return m_budget;
    }

    /** Replaces the steady clock as the connections' time source; before the first connection. */
    void set_clock(std::function<TcpDnsConnection::Clock::time_point()> now) {
        m_budget.now = std::move(now);
    }
    /** Runs the checks of every connection's timers now, as their timers would. */
    void check_timers();

protected:
    Error<DnsProxyInitError> before_run() override;

private:
    static void conn_cb(uv_stream_t *server, int status);
    void accept_connection();
    void close_idlest_connection();

    std::shared_ptr<Uv<uv_tcp_s>> m_tcp;
    uint64_t m_next_connection_id = 0;
    /** Before the connections, which point to it. */
    RequestBudget m_budget;
    std::unordered_map<uint64_t, std::unique_ptr<TcpDnsConnection>> m_connections;
};

} // namespace qv::dns
