#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <openssl/ssl.h>

#include "dns/net/aio_socket.h"
#include "dns/upstream/doh/doh_upstream.h"
#include "http/http1.h"
#include "http/http2.h"
#include "http/http3.h"

namespace qv::dns {

/** The transport and HTTP client session of a DoH upstream. Loop thread only. */
class DohUpstream::HttpConnection {
public:
    explicit HttpConnection(DohUpstream *upstream);
    virtual ~HttpConnection();

    HttpConnection(const HttpConnection &) = delete;
    HttpConnection &operator=(const HttpConnection &) = delete;

    /** Packed HTTP version of the requests on this connection. */
    virtual uint32_t version() const = 0;
    /** "http/1.1", "h2", "h?" (not negotiated yet), "h3". */
    virtual std::string_view protocol_name() const = 0;
    /** Makes the transport and the client session; `host` is the TLS server name. */
    virtual coro::Task<Error<DnsError>> establish(std::string host, AddressVariant address) = 0;
    /** A request without body; its stream id. */
    virtual Result<uint64_t, DnsError> submit_request(const http::Request &request) = 0;
    virtual Error<DnsError> reset_stream(uint64_t stream_id) = 0;
    virtual Error<DnsError> flush() = 0;
    /** Reads and feeds the session until reading ends; always an error (see the kinds). */
    virtual coro::Task<Error<DnsError>> drive_io() = 0;
    /** Gives received body bytes of a stream back to the peer's flow control. */
    virtual void consume(uint64_t stream_id, size_t size) = 0;

    /** The session's output. */
    static void on_output(void *arg, Uint8View bytes);
    /**
     * The session ended: the current connection is reset on a later loop turn, after the stream
     * events that came before it; a candidate fails its establishment.
     */
    static void on_close(void *arg, Error<DnsError> error);

    /**
     * Stream events of the session. They reach the upstream on a later loop turn, once the
     * session's call has returned, followed by a flush: a waiter resumed there may reset
     * streams or end the session. Interim heads (1xx but 101) are dropped: the final
     * response follows on the same stream.
     */
    static void on_session_response(void *arg, uint64_t stream_id, http::Response response);
    static void on_session_body(void *arg, uint64_t stream_id, Uint8View bytes);
    static void on_session_read_finished(void *arg, uint64_t stream_id);
    static void on_session_stream_closed(void *arg, uint64_t stream_id, Error<DnsError> error);

    std::shared_ptr<bool> shutdown_guard;
    std::weak_ptr<bool> upstream_guard;
    DohUpstream *upstream;
    EventLoop *loop;
    std::optional<AioSocket> socket;
    int32_t id;

protected:
    /** A candidate whose session closed: the establishment ends with `error`. */
    virtual void fail_establishment(Error<DnsError> error) = 0;

private:
    /** Queues a stream event; the first of a batch schedules their delivery. */
    void defer(std::function<void()> event);
    void schedule_delivery();
    /** The queued events, then the reset of a session that ended, else a flush. */
    void deliver_events();

    std::vector<std::function<void()>> m_events;
    bool m_delivery_scheduled = false;
    /** The session of the installed connection ended: the upstream resets it after the events. */
    Error<DnsError> m_session_end;
};

/** HTTP/2, or HTTP/1.1 when the server selects it or no protocol, over TLS on TCP. */
class DohUpstream::Http1Or2Connection : public DohUpstream::HttpConnection {
public:
    enum Protocol : uint8_t {
        NONE = 0,
        H2 = 1,
        HTTP1 = 2,
    };

    using HttpConnection::HttpConnection;
    ~Http1Or2Connection() override;

    uint32_t version() const override;
    std::string_view protocol_name() const override;
    coro::Task<Error<DnsError>> establish(std::string host, AddressVariant address) override;
    Result<uint64_t, DnsError> submit_request(const http::Request &request) override;
    Error<DnsError> reset_stream(uint64_t stream_id) override;
    Error<DnsError> flush() override;
    coro::Task<Error<DnsError>> drive_io() override;
    void consume(uint64_t stream_id, size_t size) override;

    static bool on_socket_read(void *arg, Uint8View data);

    std::variant<std::monostate, std::unique_ptr<http::Http2Client>, std::unique_ptr<http::Http1Client>> client;
    Protocol protocol = NONE;
    Error<DnsError> input_error;

protected:
    void fail_establishment(Error<DnsError> error) override;
};

/** HTTP/3 over QUIC on one UDP socket. */
class DohUpstream::Http3Connection : public DohUpstream::HttpConnection {
public:
    using HttpConnection::HttpConnection;
    ~Http3Connection() override;

    uint32_t version() const override {
        return http::HTTP_3;
    }
    std::string_view protocol_name() const override {
        return "h3";
    }
    coro::Task<Error<DnsError>> establish(std::string host, AddressVariant address) override;
    Result<uint64_t, DnsError> submit_request(const http::Request &request) override;
    Error<DnsError> reset_stream(uint64_t stream_id) override;
    Error<DnsError> flush() override;
    coro::Task<Error<DnsError>> drive_io() override;
    void consume(uint64_t stream_id, size_t size) override;

    coro::Task<Error<DnsError>> connect_socket(SocketAddress peer);
    Error<DnsError> handle_expiry();
    static bool on_socket_read(void *arg, Uint8View data);
    static int on_certificate_verify(X509_STORE_CTX *store, void *arg);
    static void on_expiry_update(void *arg, int64_t delay_ns);

    std::unique_ptr<http::Http3Client> client;
    SocketAddress local_address{"0.0.0.0", 0};
    SocketAddress peer_address;
    std::optional<EventLoop::TaskId> expiry_timer;
    int32_t handshake_state = 0;
    Error<DnsError> input_error;
    /** The host the certificate is checked against. */
    std::string host;

protected:
    void fail_establishment(Error<DnsError> error) override;
};

} // namespace qv::dns
