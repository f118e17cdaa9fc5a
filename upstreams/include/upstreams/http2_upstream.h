#pragma once

// One HTTP/2 session to the VPN endpoint over one TLS connection. Each tunnelled TCP flow is
// a CONNECT stream; all UDP flows share the "_udp2" stream and all ICMP echoes the "_icmp"
// stream; a health check is a CONNECT to "_check". Always a child of the upstream multiplexer,
// which gives it its connection ids. Loop thread only; handlers may call any operation,
// close_session included: an end of the session found inside a socket callback runs when the
// outermost one returns.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/data_buffer.h"
#include "common/event_loop.h"
#include "common/logger.h"
#include "net/http_session.h"
#include "net/tcp_socket.h"
#include "net/tls.h"
#include "upstreams/icmp_multiplexer.h"
#include "upstreams/udp_multiplexer.h"
#include "vpn/server_upstream.h"

namespace qv {

class Http2Upstream : public MultiplexableUpstream {
public:
    static constexpr uint32_t STREAM_WINDOW = 131072;
    static constexpr int MAX_CHUNKS_PER_READ = 64;
    /** How long a stream this side ended waits for the endpoint's end before it is reset. */
    static constexpr Millis CLOSE_LINGER{30000};

    /** Bound at once to `parent` and the handler; the credentials are made here. */
    Http2Upstream(const UpstreamProtocolSettings &protocol, int32_t id, UpstreamOwner *parent,
            void (*handler)(void *arg, ServerEvent what, void *data), void *handler_arg);
    /** Closes a session still there; raises no session event. */
    ~Http2Upstream() override;

    void deinit() override {
    }
    /**
     * Takes over the TLS connection the parent holds from the pinger (its certificate check
     * attached first), else connects anew. SESSION_OPENED follows once ALPN gave "h2".
     */
    bool open_session(std::optional<Millis> timeout = std::nullopt) override;
    void close_session() override;
    /** Always NO_CONNECTION_ID: ids come with `open_connection_with_id`. */
    uint64_t open_connection(const TunnelAddressPair *, int, std::string_view) override {
        return NO_CONNECTION_ID;
    }
    /**
     * Graceful: END_STREAM after what `send` took and CONNECTION_CLOSED at once; the stream
     * lingers until the endpoint ends it, or is reset with CANCEL after `CLOSE_LINGER`. Not
     * graceful (or not yet open): a reset with CANCEL (ERROR 111), or NO_ERROR (CONNECTION_CLOSED).
     */
    void close_connection(uint64_t id, bool graceful, bool async) override;
    /** `length`, 0 when the stream buffer is full, -1 for an unknown id or a closed stream. */
    ssize_t send(uint64_t id, const uint8_t *data, size_t length) override;
    void consume(uint64_t id, size_t length) override;
    /** The smaller of the stream's send window and the socket's free room; 0 for an unknown id. */
    size_t available_to_send(uint64_t id) override;
    void update_flow_control(uint64_t id, FlowControlInfo info) override;
    void do_health_check() override {
        run_health_check(true);
    }
    void cancel_health_check() override;
    VpnConnectionStats get_connection_stats() const override;
    void on_icmp_request(IcmpEchoRequestEvent &event) override;
    int get_negotiated_group() override;

    size_t connections_count() const override;
    bool open_connection_with_id(uint64_t id, const TunnelAddressPair *addresses, int protocol,
            std::string_view application_name) override;
    void run_health_check(bool report_as_health_check_error) override;

    /** Replaces `CLOSE_LINGER` for the streams ended from now on (tests). */
    static void set_close_linger_for_testing(Millis linger);

private:
    enum ConnectionFlags {
        CF_READ_ENABLED = 1 << 0,
        CF_STREAM_CLOSED = 1 << 1,
        CF_RESET_BY_US = 1 << 2,
        /** The CONNECT was answered with 200. */
        CF_OPENED = 1 << 3,
    };
    struct TcpConnection {
        uint32_t stream_id = 0;
        int flags = 0;
        std::unique_ptr<DataBuffer> buffer;
        event_loop::AutoTaskId read_out_task;
        std::optional<ServerErrorEvent> refusal;
        event_loop::AutoTaskId close_task;
    };
    struct HealthCheck {
        bool pending = false;
        event_loop::AutoTaskId task;
        std::optional<uint32_t> stream_id;
        VpnError result{};
        bool report = true;
    };
    struct SocketDeleter {
        void operator()(TcpSocket *s) const {
            tcp_socket_destroy(s);
        }
    };
    struct SessionDeleter {
        void operator()(HttpSession *s) const {
            http_session_close(s);
        }
    };

    TcpSocketParameters socket_parameters(std::optional<Millis> timeout);
    bool continue_handed_off(TcpSocketPtr socket, std::optional<Millis> timeout);
    bool establish_http_session();
    /** Ends the session now, or when the outermost socket callback returns. */
    void end_session(std::optional<VpnError> error);
    std::optional<uint32_t> send_connect_request(uint64_t id, const TunnelAddress &destination,
            std::string_view application_name);
    void close_connection_now(uint64_t id, bool graceful);
    /**
     * The connection is forgotten, its stream kept until the endpoint ends it or the linger
     * runs out. Its input is dropped and only the connection's credit goes back for it.
     */
    void linger_stream(uint64_t id);
    /** @return 0, or negative when the reader failed (the connection is already closed). */
    int read_out_buffer(uint64_t id);
    /** Delivers bytes with READ: the bytes taken, or negative (the connection is closed then). */
    int deliver(uint64_t id, const uint8_t *data, size_t length);
    void post_read_out(uint64_t id);
    void remove_connection(uint64_t id);
    void report_health_check_failure(VpnError error);
    void on_readable();
    void on_connected();

    void on_headers(const HttpHeadersEvent &event);
    int on_data(const HttpDataEvent &event);
    void on_stream_processed(int stream_id, int error_code);
    void on_data_sent(int stream_id, size_t length);
    void on_goaway(uint32_t error_code);
    void on_output(const uint8_t *data, size_t length);

    static void socket_handler(void *arg, TcpSocketEvent what, void *data);
    static void session_handler(void *arg, int event, void *data);
    static int verify_callback(X509_STORE_CTX *ctx, void *arg);
    static std::optional<uint64_t> open_stream_callback(ServerUpstream *host, const TunnelAddress &destination,
            std::string_view application_name);
    static int send_data_callback(ServerUpstream *host, uint64_t stream_id, const uint8_t *data, size_t length);
    static int consume_callback(ServerUpstream *host, uint64_t stream_id, size_t length);

    int32_t m_tag_id;
    std::unique_ptr<HttpSession, SessionDeleter> m_session;
    std::unique_ptr<TcpSocket, SocketDeleter> m_socket;
    int m_callback_depth = 0;
    std::optional<std::optional<VpnError>> m_deferred_end;
    /** Text of the error that ends the session. */
    std::string m_end_text;
    bool m_closing = false;
    std::unordered_map<uint64_t, TcpConnection> m_connections;
    std::unordered_map<uint32_t, uint64_t> m_streams;
    /** Streams ended by this side after their connection was closed, with their linger task. */
    std::unordered_map<uint32_t, event_loop::AutoTaskId> m_lingering;
    UdpMultiplexer m_udp_mux;
    IcmpMultiplexer m_icmp_mux;
    std::string m_credentials;
    HealthCheck m_health_check;
    std::vector<uint32_t> m_streams_to_reset;
    uint32_t m_next_stream_id = 1;
    event_loop::AutoTaskId m_end_task;
    /** Cleared by the destructor: a deferred end of a dying upstream raises nothing. */
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    Logger m_log{"H2_UPSTREAM"};
};

/** The multiplexer's child factory: a new HTTP/2 upstream with the arguments unchanged. */
std::unique_ptr<MultiplexableUpstream> make_http2_upstream(const UpstreamProtocolSettings &protocol, int32_t id,
        UpstreamOwner *parent, void (*handler)(void *arg, ServerEvent what, void *data), void *handler_arg);

} // namespace qv
