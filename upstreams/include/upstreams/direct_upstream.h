#pragma once

// The bypass upstream: flows routed around the endpoint go straight to their destination,
// one real socket per flow (TCP without TLS, or a connected UDP socket). An ICMP echo is
// answered by trying a TCP connection to port 443 of the pinged address. Loop thread only;
// handlers may close any connection of it, also the one being read.

#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/event_loop.h"
#include "common/logger.h"
#include "net/tcp_socket.h"
#include "net/udp_socket.h"
#include "vpn/server_upstream.h"

namespace qv {

class DirectUpstream : public ServerUpstream {
public:
    static constexpr Millis TCP_TIMEOUT{604800000};
    static constexpr Millis UDP_TIMEOUT{300000};
    static constexpr size_t UDP_AVAILABLE_TO_SEND = 0xffff;

    explicit DirectUpstream(int32_t id);
    /** Destroys every socket still held; raises no event. */
    ~DirectUpstream() override;

    void deinit() override {
    }
    /** SESSION_OPENED before returning; true. */
    bool open_session(std::optional<Millis> timeout = std::nullopt) override;
    /** Closes every TCP, then every UDP connection (each with CONNECTION_CLOSED) and drops the ICMP probes. */
    void close_session() override;
    /**
     * Protocol 6: a TCP connect (CONNECTION_OPENED when connected); 17: a UDP socket
     * (CONNECTION_OPENED from a loop task). A host-name destination gives NO_CONNECTION_ID.
     */
    uint64_t open_connection(const TunnelAddressPair *addresses, int protocol,
            std::string_view application_name) override;
    /** Not graceful: a TCP flow is reset. Unknown ids raise nothing. */
    void close_connection(uint64_t id, bool graceful, bool async) override;
    /** `length`, or -1 when the socket failed; an unknown id drops the bytes and gives `length`. */
    ssize_t send(uint64_t id, const uint8_t *data, size_t length) override;
    void consume(uint64_t, size_t) override {
    }
    /** TCP: room in the socket's send buffer; UDP: 65535; unknown: 0. */
    size_t available_to_send(uint64_t id) override;
    void update_flow_control(uint64_t id, FlowControlInfo info) override;
    void do_health_check() override {
    }
    void cancel_health_check() override {
    }
    VpnConnectionStats get_connection_stats() const override {
        return {};
    }
    /** Connects to port 443 of the peer; the outcome comes as ECHO_REPLY. */
    void on_icmp_request(IcmpEchoRequestEvent &event) override;

    /** Idle time-out of a UDP flow, which then ends with error 110. */
    Millis udp_timeout = UDP_TIMEOUT;
    /** Deadline of an ICMP probe: unanswered probes must not outlive the tracker's request. */
    Millis icmp_probe_timeout = ICMP_ECHO_DEFAULT_TIMEOUT;

private:
    struct TcpDeleter {
        void operator()(TcpSocket *s) const {
            tcp_socket_destroy(s);
        }
    };
    struct UdpDeleter {
        void operator()(UdpSocket *s) const {
            udp_socket_destroy(s);
        }
    };
    using TcpSocketPtr = std::unique_ptr<TcpSocket, TcpDeleter>;
    using UdpSocketPtr = std::unique_ptr<UdpSocket, UdpDeleter>;

    struct SocketContext {
        DirectUpstream *upstream;
        uint64_t id;
    };
    struct TcpConnection {
        std::unique_ptr<SocketContext> context;
        TcpSocketPtr socket;
        /** Ours, not the socket's: the socket reports reading off once the peer's stream ended. */
        bool read_enabled = false;
    };
    struct UdpConnection {
        std::unique_ptr<SocketContext> context;
        UdpSocketPtr socket;
        bool read_enabled = false;
    };
    struct IcmpContext {
        DirectUpstream *upstream;
        SocketAddress peer;
        uint16_t id;
        uint16_t seqno;
    };
    struct IcmpAttempt {
        std::unique_ptr<IcmpContext> context;
        TcpSocketPtr socket;
    };
    using IcmpKey = std::pair<SocketAddress, uint16_t>;

    uint64_t open_tcp_connection(const SocketAddress &peer);
    uint64_t open_udp_connection(const SocketAddress &peer);
    void close_now(uint64_t id, bool graceful);
    void post_deferred();
    void run_deferred();
    void on_tcp_readable(uint64_t id);
    void on_udp_readable(uint64_t id);
    std::optional<IcmpAttempt> take_icmp_attempt(const IcmpContext &context);
    void protect(void *event);

    static void tcp_socket_handler(void *arg, TcpSocketEvent what, void *data);
    static void udp_socket_handler(void *arg, UdpSocketEvent what, void *data);
    static void icmp_socket_handler(void *arg, TcpSocketEvent what, void *data);

    std::unordered_map<uint64_t, TcpConnection> m_tcp;
    std::unordered_map<uint64_t, UdpConnection> m_udp;
    std::unordered_set<uint64_t> m_pending_opens;
    std::unordered_map<uint64_t, bool> m_pending_closes;
    event_loop::AutoTaskId m_deferred;
    std::map<IcmpKey, std::list<IcmpAttempt>> m_icmp;
    std::vector<uint8_t> m_recv_buffer;
    Logger m_log{"DIRECT_UPSTREAM"};
};

} // namespace qv
