#pragma once

// A plain DNS client to one local DNS proxy: each query goes over UDP or TCP with an id of
// the client's own on the wire (the query's id is put back into its answer), has a deadline,
// and TCP queries wait while the TCP connection is being set up or while the proxy has as
// many unanswered as it reads from one connection. Core loop thread only.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/defs.h"
#include "common/logger.h"
#include "common/socket_address.h"
#include "dns/proxy/dnsproxy_settings.h"
#include "net/socket_manager.h"
#include "net/tcp_socket.h"
#include "net/udp_socket.h"
#include "vpn/dns/log_episode.h"

struct VpnEventLoop;
struct event;

namespace qv {

enum DnsClientEvent {
    DNS_CLIENT_EVENT_RESPONSE = 0,       ///< `DnsClientResponse *`
    DNS_CLIENT_EVENT_PROTECT_SOCKET = 1, ///< the socket's own `SocketProtectEvent *`
    DNS_CLIENT_EVENT_ROOM = 2,           ///< `full()` no longer holds; no data
    /**
     * `const uint16_t *` wire id: a TCP query written longer ago than the proxy's time-out and
     * its margin, which the proxy has dropped; it stays open until its own deadline.
     */
    DNS_CLIENT_EVENT_UNANSWERABLE = 3,
};

/** An answer (the query's own id restored), or a failed query: `length` 0 and no data. */
struct DnsClientResponse {
    uint16_t id; ///< the wire id `send` returned
    size_t length;
    const uint8_t *data;
};

struct DnsClientHandler {
    void (*func)(void *arg, DnsClientEvent what, void *data);
    void *arg;
};

class DnsClient {
public:
    /** Largest UDP query; longer ones go over TCP. */
    static constexpr size_t MAX_UDP_SIZE = 4096;
    /** Bytes of TCP queries at most held while they cannot be written. */
    static constexpr size_t MAX_DEFERRED_BYTES = 1 << 20;
    /**
     * TCP queries at most written and counted unanswered at a time: as many as the proxy reads
     * from one connection before it stops reading it. The rest wait unwritten.
     */
    static constexpr size_t MAX_TCP_UNANSWERED = dns::TCP_LISTENER_MAX_REQUESTS_IN_FLIGHT;
    /** Past the proxy's time-out: the proxy reads and times a query a little after its write. */
    static constexpr std::chrono::milliseconds PROXY_TIMEOUT_MARGIN{250};

    struct Parameters {
        VpnEventLoop *loop = nullptr;
        SocketManager *socket_manager = nullptr;
        DnsClientHandler handler{};
        SocketAddress tcp_server;
        SocketAddress udp_server;
        std::chrono::milliseconds timeout{30000};
        /**
         * The proxy's request time-out: a written TCP query stops counting against
         * MAX_TCP_UNANSWERED this long (and PROXY_TIMEOUT_MARGIN) after its write.
         */
        std::chrono::milliseconds proxy_timeout{dns::DEFAULT_REQUEST_TIMEOUT};
        /** Names the client in its log lines. */
        std::string tag;
    };

    struct SendResult {
        uint16_t id;
        bool success;
    };

    explicit DnsClient(Parameters parameters);
    /** Raises nothing for queries still open. */
    ~DnsClient();
    DnsClient(const DnsClient &) = delete;
    DnsClient &operator=(const DnsClient &) = delete;

    /** Creates the timer and the UDP socket; false (logged) on failure. */
    bool init();
    /**
     * Queues a query. Every accepted query (success true) is reported exactly once by
     * DNS_CLIENT_EVENT_RESPONSE, unless the client is destroyed first. A UDP query over
     * MAX_UDP_SIZE bytes goes over TCP. False for a message under 2 bytes or when every
     * wire id is in use (an id in use is skipped).
     */
    SendResult send(const uint8_t *message, size_t length, bool tcp);
    /**
     * The held TCP queries leave no room for one more of the largest size, the TCP queries
     * counted unanswered and those held reach MAX_TCP_UNANSWERED, or every wire id is in use;
     * a TCP query that would pass MAX_DEFERRED_BYTES fails at once. DNS_CLIENT_EVENT_ROOM
     * follows (never from inside `send`) once this holds no more.
     */
    bool full() const {
        return m_deferred_bytes + UINT16_MAX > MAX_DEFERRED_BYTES
                || m_tcp_counted.size() + m_deferred.size() >= MAX_TCP_UNANSWERED || ids_exhausted();
    }
    /** Bytes of the TCP queries held. */
    size_t deferred_bytes() const {
        return m_deferred_bytes;
    }
    /** Written TCP queries counted unanswered. */
    size_t tcp_unanswered() const {
        return m_tcp_counted.size();
    }

private:
    bool ids_exhausted() const {
        return m_in_flight.size() + m_deferred.size() > UINT16_MAX;
    }
    using Deadlines = std::multimap<int64_t, uint16_t>;
    struct InFlight {
        /** The query's own id. */
        uint16_t own_id;
        /** Its entry in m_in_flight_deadlines, which goes with the answer. */
        Deadlines::iterator deadline;
        /** A TCP query's entry in m_tcp_counted while it counts unanswered. */
        std::optional<Deadlines::iterator> counted;
    };

    bool send_request(const uint8_t *message, size_t length, uint16_t id, bool tcp, int64_t deadline);
    void connect_socket();
    void on_connected(int error, std::string_view text);
    void send_deferred_requests();
    void on_udp_read(uint8_t *data, size_t size);
    void on_tcp_data(const uint8_t *data, size_t size);
    void on_tcp_disconnected();
    void deliver(uint8_t *message, size_t size);
    void fail(uint16_t id);
    void arm_timer(int64_t delay_ms);
    /** Arms the timer for `at` (monotonic ns) unless it is due by then already. */
    void arm_by(int64_t at);
    void on_timer();
    /** Writes the held TCP queries that may go now; reports room in any case. */
    void resume_writes();
    void destroy_tcp_socket();
    void drop_deferred(std::unordered_map<uint16_t, Uint8Vector>::iterator it);
    /** DNS_CLIENT_EVENT_ROOM when `full` held at a send and holds no more. */
    void report_room();

    static void udp_handler(void *arg, UdpSocketEvent what, void *data);
    static void tcp_handler(void *arg, TcpSocketEvent what, void *data);
    static void timer_handler(int fd, short what, void *arg);

    Parameters m_parameters;
    uint16_t m_next_id = 0;
    /** Wire id -> the query sent with it. */
    std::unordered_map<uint16_t, InFlight> m_in_flight;
    Deadlines m_in_flight_deadlines;
    Deadlines m_deferred_deadlines;
    /** Written TCP queries the proxy may still answer: until when -> wire id. */
    Deadlines m_tcp_counted;
    std::unordered_map<uint16_t, Uint8Vector> m_deferred;
    size_t m_deferred_bytes = 0;
    bool m_was_full = false;
    UdpSocket *m_udp_socket = nullptr;
    TcpSocket *m_tcp_socket = nullptr;
    bool m_tcp_connecting = false;
    event *m_timer = nullptr;
    /** When the armed timer is due (monotonic ns). */
    int64_t m_timer_due = 0;
    Uint8Vector m_udp_buffer;
    Uint8Vector m_tcp_read_buffer;
    bool m_tcp_length_read = false;
    uint16_t m_tcp_length = 0;
    /** Connects since the last that succeeded; UDP queries sent over TCP since the last that fitted. */
    LogEpisode m_connects;
    LogEpisode m_udp_over_tcp;
    Logger m_log{"DNS_CLIENT"};
};

} // namespace qv
