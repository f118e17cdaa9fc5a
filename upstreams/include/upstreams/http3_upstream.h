#pragma once

// One HTTP/3 session to the VPN endpoint over one QUIC connection. Each tunnelled TCP flow is
// a CONNECT stream; all UDP flows share the "_udp2" stream and all ICMP echoes the "_icmp"
// stream; a health check is a CONNECT to "_check". The connection is the one the endpoint
// pinger left open (taken from the parent) or a new one. Loop thread only; handlers may call
// any operation, close_session included: a session end found while a datagram burst is being
// dispatched runs once the burst is done.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include <openssl/ssl.h>

#include "common/data_buffer.h"
#include "common/event_loop.h"
#include "common/logger.h"
#include "net/http_headers.h"
#include "net/quic/quic_connector.h"
#include "net/quic/quic_transport.h"
#include "net/udp_socket.h"
#include "upstreams/icmp_multiplexer.h"
#include "upstreams/udp_multiplexer.h"
#include "vpn/server_upstream.h"

struct event;

namespace qv {

class Http3Upstream : public ServerUpstream {
public:
    static constexpr size_t DATAGRAM_SIZE = 1350;
    static constexpr int MAX_DATAGRAMS_PER_READ = 64;
    static constexpr size_t MAX_DATAGRAMS_PER_WRITE = 64;
    /** SO_RCVBUF asked for the UDP socket. */
    static constexpr int RECEIVE_BUFFER_SIZE = 4 << 20;
    static constexpr size_t MAX_READ = 65535;
    /** How long a stream this side ended waits for the endpoint's end before it is reset. */
    static constexpr Millis CLOSE_LINGER{30000};

    enum State {
        H3US_IDLE = 0,
        H3US_ESTABLISHING = 1,
        H3US_ESTABLISHED = 2,
        H3US_CLOSING = 3,
    };

    Http3Upstream(int32_t id, const UpstreamProtocolSettings &protocol);
    /** Sends nothing to the endpoint and raises nothing. */
    ~Http3Upstream() override;

    bool init(UpstreamOwner *parent, ServerHandler handler) override;
    void deinit() override {
    }
    /** The time-out argument is not used: the parent's endpoint time-out applies. */
    bool open_session(std::optional<Millis> timeout = std::nullopt) override;
    void close_session() override;
    uint64_t open_connection(const TunnelAddressPair *addresses, int protocol,
            std::string_view application_name) override;
    void close_connection(uint64_t id, bool graceful, bool async) override;
    ssize_t send(uint64_t id, const uint8_t *data, size_t length) override;
    void consume(uint64_t, size_t) override {
    }
    size_t available_to_send(uint64_t id) override;
    void update_flow_control(uint64_t id, FlowControlInfo info) override;
    void do_health_check() override;
    void cancel_health_check() override;
    VpnConnectionStats get_connection_stats() const override;
    void on_icmp_request(IcmpEchoRequestEvent &event) override;
    int get_negotiated_group() override {
        return m_negotiated_group;
    }
    void handle_sleep() override;
    void handle_wake() override;

    State state() const {
        return m_state;
    }

    /** Moves the boot-time clock the idle deadline is read from (for tests of a long sleep). */
    static void advance_clock_for_testing(std::chrono::nanoseconds delta);
    /** Replaces `CLOSE_LINGER` for the streams ended from now on (tests). */
    static void set_close_linger_for_testing(Millis linger);

private:
    enum TcpConnectionFlags : uint64_t {
        TCF_READ_ENABLED = 1,
        TCF_OPENED = 2,
        TCF_STREAM_CLOSED = 4,
        TCF_WANTS_SENT_NOTICE = 8,
    };
    struct TcpConnection {
        uint64_t stream_id = 0;
        uint64_t flags = 0;
        std::unique_ptr<DataBuffer> unread;
        std::optional<ServerErrorEvent> pending_error;
        uint64_t bytes_sent = 0;
    };
    struct RetriableConnection {
        TunnelAddress destination;
        std::string application_name;
    };
    struct ConnectResult {
        uint64_t stream_id = 0;
        bool sent = false;
        bool retriable = false;
    };
    struct H3ConnDeleter {
        void operator()(H3Conn *conn) const {
            h3_conn_free(conn);
        }
    };
    struct UdpSocketDeleter {
        void operator()(UdpSocket *socket) const {
            udp_socket_destroy(socket);
        }
    };

    // session
    bool continue_connecting();
    bool initiate_h3_session();
    bool flush_pending_quic_data();
    void close_session_inner();
    void on_udp_packet();
    void on_established();
    /** Hands every queued HTTP/3 event to `handle_h3_event`; false when this upstream is gone. */
    bool poll_h3_events();
    QuicRecvInfo recv_info(SocketAddress &peer, SocketAddress &local);
    bool is_health_stream(uint64_t stream_id) const;
    void disarm_health_check();
    void report_health_check(VpnError error);
    static uint64_t boot_time_ns();

    // streams
    ConnectResult send_connect_request(const TunnelAddress &destination, std::string_view application_name);
    void retry_connect_requests();
    void handle_h3_event(uint64_t stream_id, H3Event *event);
    void handle_response(uint64_t stream_id, const HttpHeaders &head);
    /** The endpoint finished the stream, or reset it with `reset_code`. */
    void handle_stream_end(uint64_t stream_id, std::optional<uint64_t> reset_code);
    void process_pending_data(uint64_t stream_id);
    ssize_t read_out_h3_data(uint64_t stream_id, uint8_t *buffer, size_t size);
    int read_out_pending_data(uint64_t id);
    bool push_unread_data(uint64_t id, TcpConnection &conn, const uint8_t *data, size_t length);
    void read_and_drop(uint64_t stream_id);
    int raise_read(uint64_t id, const uint8_t *data, size_t length);
    void close_tcp_connection(uint64_t id, bool graceful);
    void clean_tcp_connection_data(uint64_t id);
    void close_stream(uint64_t stream_id, uint64_t error_code);
    void process_streams();
    void process_tcp_connections();
    bool has_pending_input(const TcpConnection &conn) const;
    void post_flow_control_task();
    void post_data_sent_task();
    void post_post_poll_task();

    static void quic_connector_handler(void *arg, QuicConnectorEvent what, void *data);
    static void socket_handler(void *arg, UdpSocketEvent what, void *data);
    static void quic_timer_callback(int fd, short what, void *arg);
    static int verify_certificate(X509_STORE_CTX *ctx, void *arg);
    static std::optional<uint64_t> mux_open_stream(ServerUpstream *host, const TunnelAddress &destination,
            std::string_view application_name);
    static int mux_send_data_callback(ServerUpstream *host, uint64_t stream_id, const uint8_t *data, size_t length);
    static int mux_consume(ServerUpstream *, uint64_t, size_t) {
        return 0;
    }

    VpnEventLoop *loop() const;
    /** The kept read buffer, or a new one while a read up the stack still holds it. The
        caller's copy keeps it alive if a handler frees this upstream. */
    std::shared_ptr<uint8_t[]> read_buffer();

    State m_state = H3US_IDLE;
    uint64_t m_idle_timeout_ms = 0;
    std::unique_ptr<UdpSocket, UdpSocketDeleter> m_socket;
    /** The local address of `m_socket`, once asked. */
    std::optional<SocketAddress> m_local_address;
    /** Datagrams of one flush, back to back, and their lengths: written together. */
    std::vector<uint8_t> m_out;
    std::vector<size_t> m_out_lengths;
    /** MAX_READ bytes for the stream reads, kept between them; see `read_buffer`. */
    std::shared_ptr<uint8_t[]> m_read_buffer;
    QuicConnPtr m_quic;
    std::unique_ptr<H3Conn, H3ConnDeleter> m_h3;
    std::unordered_map<uint64_t, TcpConnection> m_connections;
    std::unordered_map<uint64_t, uint64_t> m_stream_connections;
    std::unordered_map<uint64_t, RetriableConnection> m_retriable_connections;
    std::unordered_map<uint64_t, bool> m_closing_connections;
    /**
     * Streams closed gracefully, their read side stopped, whose end follows their last bytes:
     * the endpoint's end leaves them be; the task resets one the endpoint has not ended in time.
     */
    std::unordered_map<uint64_t, event_loop::AutoTaskId> m_draining_streams;
    event_loop::AutoTaskId m_flow_control_task;
    event_loop::AutoTaskId m_data_sent_task;
    event_loop::AutoTaskId m_close_task;
    event_loop::AutoTaskId m_post_poll_task;
    event_loop::AutoTaskId m_udp_failure_task;
    UdpMultiplexer m_udp_mux;
    IcmpMultiplexer m_icmp_mux;
    event *m_timer = nullptr;
    /** Boot time (ns) `m_timer` is armed for; empty when it is not armed or it fired. */
    std::optional<uint64_t> m_timer_due;
    std::string m_credentials;
    std::optional<uint64_t> m_health_stream;
    event_loop::AutoTaskId m_health_retry_task;
    event_loop::AutoTaskId m_health_report_task;
    VpnError m_health_error{};
    bool m_health_check_armed = false;
    bool m_in_read_handler = false;
    bool m_close_pending = false;
    Logger m_log{"H3_UPSTREAM"};
    QuicConnectorPtr m_connector;
    SSL *m_ssl = nullptr;
    int m_negotiated_group = 0;
    std::optional<uint64_t> m_idle_deadline;
    event_loop::AutoTaskId m_idle_close_task;
    /** A local reason to end the session (no peer error), reported as a session error. */
    std::optional<VpnError> m_local_error;
    /** Cleared by the destructor: code after a handler call checks it. */
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

/** The endpoint upstream for HTTP/3: a new upstream, already bound to `parent` and the handler. */
std::unique_ptr<ServerUpstream> make_http3_upstream(const UpstreamProtocolSettings &protocol, int32_t id,
        UpstreamOwner *parent, void (*handler)(void *arg, ServerEvent what, void *data), void *handler_arg);

} // namespace qv
