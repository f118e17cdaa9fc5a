#pragma once

#include <array>
#include <atomic>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <openssl/ssl.h>
#include <uv.h>

#include "common/logger.h"
#include "common/socket_address.h"
#include "dns/net/certificate_verifier.h"
#include "dns/net/socket.h"
#include "dns/net/tls_session_cache.h"
#include "dns/net/uv.h"
#include "dns/upstream/bootstrapper.h"
#include "dns/upstream/upstream.h"

struct evbuffer;

namespace qv::dns {

/**
 * DNS over QUIC ("quic://", ALPN "doq") to one server: one QUIC v1 connection at a time,
 * each query on a bidirectional stream of its own with a 2-byte length and message id 0.
 * A connection attempt races one IPv6 and one IPv4 UDP socket; the first socket whose
 * datagram the connection accepts carries it. Loop thread of `config.loop` only.
 * See src/doq/doq_upstream.md for the event order.
 */
class DoqUpstream : public Upstream {
public:
    enum ConnectionState : uint32_t {
        STOP = 0,      ///< no connection
        HANDSHAKE = 1, ///< sockets opened or QUIC handshake running
        RUN = 2,       ///< handshake confirmed; queries may be sent
    };

    DoqUpstream(const UpstreamOptions &options, const UpstreamFactoryConfig &config, CertFingerprints pins);
    ~DoqUpstream() override;

    /**
     * The URL check's error; IE_EMPTY_BOOTSTRAP for a host name without bootstrap list or
     * resolved address; IE_BOOTSTRAPPER_INIT_FAILED (cause: its error);
     * IE_SSL_CONTEXT_INIT_FAILED.
     */
    Error<InitError> init() override;
    coro::Task<ExchangeResult> exchange(const ldns_pkt *request, const DnsMessageInfo *info) override;

    /** Name of a connection state for log lines. */
    static const char *state_name(ConnectionState state);

    /** A reply stream past its 2-byte length and a 65535-byte message is reset and its query fails. */
    static constexpr size_t MAX_REPLY_FRAME_SIZE = 2 + 65535;

private:
    struct PeerContext {
        DoqUpstream *upstream;
        std::unique_ptr<Socket> socket;
        SocketAddress address;
    };
    using PeerPtr = std::unique_ptr<PeerContext>;
    struct Several {
        std::list<PeerPtr> list;
        PeerContext *current = nullptr;
    };
    /** None, several sockets of an attempt, or the selected one. */
    using Peers = std::variant<std::monostate, Several, PeerPtr>;

    struct EvbufferFree {
        void operator()(evbuffer *buffer) const;
    };

    struct Stream {
        uint64_t request_id = 0;
        Uint8Vector received;
        std::unique_ptr<evbuffer, EvbufferFree> outgoing;
        int32_t unacked = 0;
    };

    struct Request {
        uint64_t id = 0;
        ldns_pkt_ptr reply;
        Uint8Vector query;
        bool completed = false;
        std::coroutine_handle<> waiter;
        bool sent = false;
        Error<DnsError> error;
    };
    using RequestPtr = std::shared_ptr<Request>;

    struct SslCtxFree {
        void operator()(SSL_CTX *ctx) const {
            SSL_CTX_free(ctx);
        }
    };
    struct SslFree {
        void operator()(SSL *ssl) const {
            SSL_free(ssl);
        }
    };
    struct ConnFree {
        void operator()(ngtcp2_conn *conn) const {
            ngtcp2_conn_del(conn);
        }
    };
    using Timer = std::shared_ptr<Uv<uv_timer_s>>;

    // set-up
    Error<InitError> init_ssl_ctx();
    int init_ssl();
    int init_quic_conn(const Socket &socket);
    SocketAddress server_host_address() const;

    // connection
    int reinit();
    int connect_to_peers(const std::vector<SocketAddress> &addresses);
    void move_to_back(const SocketAddress &address);
    int flush_packets();
    int write_streams();
    int send_packet();
    int feed_data(Uint8View data);
    void schedule_retransmit();
    void disconnect(std::string_view reason);
    void after_quic_call();
    PeerContext *current_peer() const;
    /** Takes `context` out of the attempt's list; null when it is not there. */
    PeerPtr take_peer(PeerContext *context);
    /** No attempt list, or an empty one. */
    bool no_peers_left() const;

    // queries
    void send_requests();
    void update_req_idle_timer(bool restart);
    int64_t get_next_stream(ngtcp2_vec *pieces, size_t &count, bool &final);
    void process_reply(uint64_t request_id, Uint8View bytes);
    /** Resets a stream whose reply grew too large; its query ends with DE_BAD_RESPONSE. */
    void fail_stream(int64_t stream_id);
    /** Marks the request done; its waiter is resumed on a later turn. */
    void complete(const RequestPtr &request);
    /** `send_requests` on a later turn. */
    void post_send_requests();
    void start_deferred();
    static void resume_all(std::vector<RequestPtr> requests);
    static void deferred_cb(uv_timer_t *timer);

    static void on_socket_connected(void *arg);
    static void on_socket_read(void *arg, Uint8View data);
    static void on_socket_close(void *arg, Error<SocketError> error);
    static void retransmit_cb(uv_timer_t *timer);
    static void handshake_timer_cb(uv_timer_t *timer);
    static void request_idle_timer_cb(uv_timer_t *timer);

    friend struct DoqCallbacks;
    friend class DoqUpstreamTestPeer;

    Peers m_peers;
    std::atomic<ConnectionState> m_state{STOP};
    Logger m_log{"DOQ upstream"};
    std::unique_ptr<Bootstrapper> m_bootstrapper;
    SocketAddress m_remote_path_address;
    SocketAddress m_local_path_address;
    std::vector<SocketAddress> m_server_addresses;
    ngtcp2_callbacks m_callbacks{};
    uint64_t m_max_packet_size = 1232;
    uint32_t m_quic_version = NGTCP2_PROTO_VER_V1;
    Uint8Vector m_send_buffer;
    uint64_t m_send_length = 0;
    std::unique_ptr<SSL_CTX, SslCtxFree> m_ssl_ctx;
    std::unique_ptr<SSL, SslFree> m_ssl;
    std::unique_ptr<ngtcp2_conn, ConnFree> m_conn;
    std::array<std::deque<Uint8Vector>, 3> m_crypto_data;
    std::deque<int64_t> m_send_queue;
    std::unordered_map<int64_t, Stream> m_streams;
    std::map<uint64_t, RequestPtr> m_requests;
    Timer m_request_idle_timer;
    Timer m_handshake_timer;
    Timer m_retransmit_timer;
    // Runs what the QUIC callbacks left for a later turn: waiting queries, waiter resumption.
    Timer m_deferred_timer;
    std::vector<RequestPtr> m_to_resume;
    bool m_deferred_send_requests = false;
    std::array<uint8_t, 32> m_static_secret{};
    TlsSessionCache m_tls_session_cache;
    Error<DnsError> m_last_error;
    /** Why the verifier refused the current handshake's certificate; empty when it did not. */
    std::string m_verify_failure;
    std::shared_ptr<bool> m_shutdown_guard;
    CertFingerprints m_pins;

    // Set by the QUIC callbacks, acted on once the library call that ran them has returned.
    bool m_in_quic_call = false;
    bool m_send_requests_pending = false;
};

} // namespace qv::dns
