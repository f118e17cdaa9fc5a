#pragma once

#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "dns/net/certificate_verifier.h"
#include "dns/net/event_loop.h"
#include "dns/net/tls_session_cache.h"
#include "dns/upstream/bootstrapper.h"
#include "dns/upstream/upstream.h"
#include "http/headers.h"

namespace qv::dns {

/**
 * DNS over HTTPS ("https://", "h3://"): every query is one GET with "?dns=" on one shared
 * HTTP/1.1, HTTP/2 or HTTP/3 connection. See src/doh/doh_upstream.md for the event order.
 */
class DohUpstream : public Upstream {
public:
    /** A DoH reply body above this fails its stream: a DNS message is at most 65535 bytes. */
    static constexpr size_t MAX_BODY_SIZE = 65535;
    /** Tries of one connection attempt after the first. */
    static constexpr int CONNECT_RETRIES = 5;

    enum ConnectionState : uint32_t {
        IDLE = 0,
        CONNECTING = 1,
        CONNECTED = 2,
    };

    class HttpConnection;
    class Http1Or2Connection;
    class Http3Connection;

    /** One exchange waiting for the connection. */
    struct ConnectWaiter {
        std::coroutine_handle<> handle;
        Error<DnsError> error;
        bool done = false;
        /** A waiter destroyed while its task waits completes it with DE_SHUTTING_DOWN. */
        ~ConnectWaiter();
    };

    /** One request waiting for its response on a stream. */
    struct ReplyWaiter {
        /** 0: waiting for the head; 1: 200 arrived, body coming; 2: finished. */
        uint32_t state = 0;
        std::coroutine_handle<> handle;
        uint16_t query_id = 0;
        std::optional<http::Response> response;
        Uint8Vector body;
        ldns_pkt_ptr reply;
        Error<DnsError> error;
        ~ReplyWaiter();
    };

    using Candidates = std::vector<std::pair<std::unique_ptr<HttpConnection>, AddressVariant>>;

    DohUpstream(const UpstreamOptions &options, const UpstreamFactoryConfig &config, CertFingerprints fingerprints);
    ~DohUpstream() override;

    /** IE_EMPTY_BOOTSTRAP for a host name without bootstrap or known address (with the bootstrapper's error as cause when it fails). */
    Error<InitError> init() override;
    coro::Task<ExchangeResult> exchange(const ldns_pkt *request, const DnsMessageInfo *info) override;

    /** None: HTTP/3 and HTTP/2 race; 768 or 512 fix the version. */
    std::optional<uint32_t> http_version() const {
        return m_http_version;
    }
    const http::Request &request_template() const {
        return m_request_template;
    }
    ConnectionState connection_state() const {
        return m_connection_state;
    }
    Bootstrapper *bootstrapper() {
        return m_bootstrapper ? &*m_bootstrapper : nullptr;
    }
    uint32_t id() const {
        return m_id;
    }
    /** The host of the URL, IPv6 without brackets. */
    std::string host() const;

    // For the connections (loop thread).
    void reset_connection(Error<DnsError> error);
    void refresh_read_timer();
    void cancel_read_timer();
    bool read_timer_armed() const {
        return m_read_timer.has_value();
    }
    const CertFingerprints &fingerprints() const {
        return m_fingerprints;
    }
    TlsSessionCache &tls_session_cache() {
        return m_tls_session_cache;
    }
    const std::shared_ptr<bool> &shutdown_guard() const {
        return m_shutdown_guard;
    }
    HttpConnection *connection() const {
        return m_connection.get();
    }
    Logger &log() {
        return m_log;
    }

    // Stream events of the current connection, with the connection as argument.
    static void on_response(void *arg, uint64_t stream_id, http::Response response);
    static void on_response32(void *arg, uint32_t stream_id, http::Response response);
    static void on_body(void *arg, uint64_t stream_id, Uint8View bytes);
    static void on_body32(void *arg, uint32_t stream_id, Uint8View bytes);
    static void on_stream_read_finished(void *arg, uint64_t stream_id);
    static void on_stream_read_finished32(void *arg, uint32_t stream_id);
    static void on_stream_closed(void *arg, uint64_t stream_id, Error<DnsError> error);

private:
    Result<uint64_t, DnsError> send_request(const ldns_pkt *request);
    coro::Task<ExchangeResult> exchange(Millis timeout, const ldns_pkt *request);
    coro::Task<ExchangeResult> wait_for_reply(uint64_t stream_id, uint16_t query_id);
    coro::Task<Error<DnsError>> wait_connect(ConnectWaiter *waiter);
    coro::Task<void> start_connection(Millis timeout);
    coro::Task<void> drive_connection(Millis timeout, int retries);
    coro::Task<Result<HttpConnection *, DnsError>> establish_any_of_connections(Candidates *candidates);
    coro::Task<Result<HttpConnection *, DnsError>> establish_connection(HttpConnection *connection, AddressVariant address);
    /** The waiter of a stream of the current connection; null (and the stream reset) when none. */
    static ReplyWaiter *find_waiter(void *arg, uint64_t stream_id, const char *func);

    uint32_t m_id;
    Logger m_log{"DOH upstream"};
    ConnectionState m_connection_state = IDLE;
    std::unique_ptr<HttpConnection> m_connection;
    std::shared_ptr<Candidates> m_candidates;
    std::unordered_map<uint64_t, std::unique_ptr<ReplyWaiter>> m_reply_waiters;
    uint64_t m_next_request_id = 0;
    std::unordered_map<uint64_t, std::unique_ptr<ConnectWaiter>> m_connect_waiters;
    uint64_t m_requests_in_flight = 0;
    std::optional<EventLoop::TaskId> m_read_timer;
    std::optional<Bootstrapper> m_bootstrapper;
    http::Request m_request_template{http::HTTP_2, "GET"};
    std::string m_path;
    std::optional<uint32_t> m_http_version;
    TlsSessionCache m_tls_session_cache;
    CertFingerprints m_fingerprints;
    std::shared_ptr<bool> m_shutdown_guard;
};

/** Completes with DE_TIMED_OUT after `timeout` (the scheduled task is never cancelled). */
coro::Task<Error<DnsError>> wait_timeout(EventLoop &loop, Millis timeout);

/** "IDLE", "CONNECTING", "CONNECTED". */
std::string_view doh_connection_state_name(DohUpstream::ConnectionState state);

} // namespace qv::dns
