#pragma once

// An HTTP/2 CONNECT endpoint for tests and benchmarks: nghttp2's server session over our
// BoringSSL, on libevent loops of its own threads, listening on an ephemeral loopback port.
//
// - TLS with the certificate and key the test made; ALPN picks `alpn` if the client offers it.
// - Every request must carry "proxy-authorization: Basic base64(user:password)"; a wrong one
//   gets GOAWAY 100 (or 407 when `auth_failure_status` is set).
// - "_check" is answered with `check_status` and ended. "_udp2" relays the frames of the
//   multiplexed UDP stream to real UDP sockets and frames their answers back; "_icmp" answers
//   each echo request at once as the pinged host would, built from the decoded numbers.
// - Any other authority "host:port" is connected and relayed, but only to loopback addresses
//   and the networks a test allows; "localhost" is the only name it resolves.
// - A client that negotiates ALPN "raw" gets its TLS stream relayed to `raw_target`: the
//   same process and TLS stack without HTTP/2, as a baseline for throughput.
// - HTTP/3 on UDP of the same port, with the same switches: bad credentials get an
//   application close 100 (or `auth_failure_status`), `goaway_code` an application close of
//   that code, `rst_code` a stream reset; `h3_max_streams` is the client's bidirectional
//   stream limit (one more is granted as each stream closes).
// Switches may be changed at any time from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/ssl.h>

namespace qv::test {

struct EndpointRequest {
    int32_t stream_id = 0;
    std::string authority;
    std::string user_agent;
    std::string proxy_authorization;
    bool authorized = false;
    /** Came over the HTTP/3 side. */
    bool http3 = false;
    /** The TLS (or QUIC) connection that carried it, numbered from 1 in accept order per side. */
    int connection = 0;
};

/** An echo request seen on an "_icmp" stream, its numbers decoded as sent (big-endian). */
struct EndpointIcmpRequest {
    uint16_t id = 0;
    /** The 16-byte address field. */
    std::string peer;
    uint16_t seqno = 0;
    uint8_t ttl = 0;
    uint16_t data_size = 0;
};

class TestEndpoint {
public:
    struct Switches {
        std::atomic<int> check_status{200};
        /** Status of TCP CONNECTs; X-Warning / X-Tarsel-Vpn-Error go with it when set. */
        std::atomic<int> connect_status{200};
        /** Sends a PING at once and delays the answers of requests by `answer_delay_ms`. */
        std::atomic<bool> ping_before_answer{false};
        std::atomic<int> answer_delay_ms{0};
        /** Answers every request with GOAWAY of this code when not negative. */
        std::atomic<int64_t> goaway_code{-1};
        /** Resets every TCP CONNECT stream with this HTTP/2 code when not negative. */
        std::atomic<int64_t> rst_code{-1};
        /** Answers nothing (the TLS and HTTP/2 set-up still complete). */
        std::atomic<bool> silent{false};
        /** Answer to bad credentials: 0 GOAWAY 100, else this status. */
        std::atomic<int> auth_failure_status{0};
        /** HTTP/3: streams the client may open at first; read when a connection is accepted. */
        std::atomic<int> h3_max_streams{100};
        /**
         * Resets each TCP CONNECT stream (HTTP/2 INTERNAL_ERROR, HTTP/3 H3_INTERNAL_ERROR) once
         * this many target bytes went towards the client after the 200; -1: never.
         */
        std::atomic<int64_t> reset_after_bytes{-1};
        /**
         * A target that fails (a read error, not its end, or a write it refuses) resets the
         * stream at once instead of ending it, dropping what waits for the client.
         */
        std::atomic<bool> target_error_resets{true};
        /** HTTP/2: a relayed stream ends with a trailer block instead of END_STREAM on its data. */
        std::atomic<bool> trailers{false};
        /** An informational head of this status goes before each 200 of a TCP CONNECT; 0 none. */
        std::atomic<int> informational_status{0};
        /** TLS connections accepted beyond this many are closed before their handshake; -1 none. */
        std::atomic<int> accept_limit{-1};
        /** HTTP/3: every n-th datagram received is dropped unread (a lossy path); 0 none. */
        std::atomic<int> h3_drop_every{0};
        /** HTTP/3: datagrams leave on a sending thread of their own, else on the session's;
            set it before connections are made (a change reorders what is under way). */
        std::atomic<bool> h3_send_thread{true};
    };

    /**
     * `cert` and `key` are used during the constructor only (their PEM forms are kept).
     * `alpn`: what the endpoint selects ("h2", or "http/1.1" to refuse HTTP/2).
     * `threads`: loop threads serving the TLS and the QUIC connections, each accepted one
     * going to the next in turn (per protocol; the first thread also listens).
     * `listen_address`: the IPv4 address the TLS and the QUIC listeners bind (host order).
     */
    TestEndpoint(X509 *cert, EVP_PKEY *key, std::string username, std::string password, std::string alpn = "h2",
            int threads = 1, uint32_t listen_address = INADDR_LOOPBACK);
    ~TestEndpoint();
    TestEndpoint(const TestEndpoint &) = delete;
    TestEndpoint &operator=(const TestEndpoint &) = delete;

    /** The listening address (127.0.0.1 for one that listens on all) and port. */
    sockaddr_storage address() const;
    uint16_t port() const {
        return m_port;
    }
    bool ok() const {
        return m_port != 0;
    }

    /** Relay targets besides loopback: `network`/`prefix_length` (IPv4 or IPv6). */
    void allow_network(const sockaddr *network, int prefix_length);
    /** Where "raw" connections are relayed. */
    void set_raw_target(const sockaddr *target);
    /** Headers of a refused TCP CONNECT ("x-warning" when not empty, "x-tarsel-vpn-error"). */
    void set_refusal_headers(std::string x_warning, bool x_tarsel_error);
    /** Queues raw bytes on the newest "_udp2" stream, as if they were frames. */
    void inject_udp2(std::string bytes);

    /** Requests received so far, in order (all authorities, "_check" included). */
    std::vector<EndpointRequest> requests() const;
    /** Echo requests received so far on "_icmp" streams, over both protocols. */
    std::vector<EndpointIcmpRequest> icmp_requests() const;
    /** TLS handshakes completed. */
    int handshakes() const {
        return m_handshakes.load();
    }
    /** Sessions (TLS connections) currently open. */
    int open_connections() const {
        return m_open_connections.load();
    }
    /** Body bytes received on TCP CONNECT streams so far, over both protocols. */
    uint64_t upload_bytes() const {
        return m_upload_bytes.load();
    }
    /** CPU seconds each loop thread has used so far, the listener's first, then the target
        reader's and the datagram sender's. */
    std::vector<double> thread_cpu_seconds() const;
    /** Keeps every loop thread to `cpus` and the target reader and datagram sender to
        `helper_cpus` (empty: `cpus`); benchmarks: apart from the client they measure. */
    void pin_threads(const std::vector<int> &cpus, const std::vector<int> &helper_cpus = {});
    /** Whether the HTTP/3 side listens (UDP on the same port). */
    bool h3_ok() const;
    /** QUIC connections the HTTP/3 side accepted. */
    int h3_accepted() const;
    /** Drops every HTTP/3 connection without a word (as a vanished endpoint); returns when done. */
    void h3_drop_all();

    Switches switches;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
    uint16_t m_port = 0;
    uint32_t m_listen_address = INADDR_LOOPBACK;
    std::atomic<int> m_handshakes{0};
    std::atomic<int> m_open_connections{0};
    std::atomic<uint64_t> m_upload_bytes{0};
    friend struct Impl;
};

} // namespace qv::test
