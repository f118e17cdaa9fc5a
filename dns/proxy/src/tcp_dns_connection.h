#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/logger.h"
#include "common/socket_address.h"
#include "dns/net/uv.h"
#include "dns/proxy/dns_message_handler.h"
#include "dns/proxy/dnsproxy_error.h"
#include "dns/proxy/dnsproxy_settings.h"

namespace qv::dns {

/**
 * One accepted TCP connection: messages framed by a 2-byte big-endian length, each handled
 * by a request task of its own, answers written in the order their handling completes.
 * Reading pauses while `MAX_REQUESTS_IN_FLIGHT` requests are unanswered or
 * `MAX_QUEUED_BYTES` of answers wait to be written, and resumes below both.
 * Loop thread only. Closing calls `on_close`, which destroys the connection; a request that
 * finishes afterwards sends nothing.
 */
class TcpDnsConnection {
public:
    using OnClose = std::function<void(uint64_t id)>;

    static constexpr size_t READ_BUFFER_SIZE = 4098;
    static constexpr size_t MAX_REQUESTS_IN_FLIGHT = 64;
    static constexpr size_t MAX_QUEUED_BYTES = 64 * 1024;

    TcpDnsConnection(uint64_t id, std::optional<bool> block_ech, Millis idle_timeout);
    ~TcpDnsConnection();

    TcpDnsConnection(const TcpDnsConnection &) = delete;
    TcpDnsConnection &operator=(const TcpDnsConnection &) = delete;

    /** The socket, created by the listener with this connection as its owner. */
    std::shared_ptr<Uv<uv_tcp_s>> &handle() {
        return m_handle;
    }

    /**
     * Starts reading and the idle timer (`idle_timeout` 0 keeps the connection's own).
     * On failure the connection closes itself (calls `on_close`).
     */
    void start(DnsMessageHandler *proxy, bool persistent, Millis idle_timeout, OnClose on_close);

    /** Calls `on_close` once; the connection must be assumed destroyed afterwards. */
    void close();

    uint64_t id() const {
        return m_id;
    }
    size_t requests_in_flight() const {
        return m_in_flight;
    }
    /** Bytes held by answers handed to the socket and not yet written. */
    size_t queued_bytes() const {
        return m_queued_bytes;
    }
    bool reading() const {
        return m_reading;
    }

private:
    struct Write;

    static void alloc_cb(uv_handle_t *handle, size_t suggested, uv_buf_t *buf);
    static void read_cb(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf);
    static void write_cb(uv_write_t *req, int status);
    static void idle_timeout_cb(uv_timer_t *timer);
    static coro::Task<void> process_request(TcpDnsConnection *self, std::weak_ptr<bool> alive, Uint8Vector message);

    bool over_bounds() const;
    bool start_reading();
    void stop_reading();
    /** Takes complete messages out of `m_input` while under the bounds; may close. */
    void take_messages();
    /** After an answer: resumes a paused reader, or closes a non-persistent connection. */
    void after_answer();
    void finish_request(Uint8Vector answer);
    void discard_unread_input();

    uint64_t m_id;
    Logger m_log{"TcpDnsConnection"};
    DnsMessageHandler *m_proxy = nullptr;
    bool m_persistent = false;
    std::array<uint8_t, READ_BUFFER_SIZE> m_read_buffer{};
    std::shared_ptr<Uv<uv_tcp_s>> m_handle;
    std::shared_ptr<Uv<uv_timer_s>> m_idle_timer;
    Millis m_idle_timeout;
    OnClose m_on_close;
    bool m_closing = false;
    int m_frame_state = 0;
    uint16_t m_frame_length = 0;
    Uint8Vector m_input;
    std::shared_ptr<bool> m_alive;
    std::optional<bool> m_block_ech;
    SocketAddress m_peer;
    bool m_reading = false;
    /** No more messages are taken: a non-persistent connection has its one, or the peer has ended its stream. */
    bool m_finished = false;
    size_t m_in_flight = 0;
    size_t m_queued_bytes = 0;
};

} // namespace qv::dns
