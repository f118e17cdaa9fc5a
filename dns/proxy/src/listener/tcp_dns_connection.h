#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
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

class TcpDnsConnection;

/**
 * Requests in flight over all the connections of one listener. A connection paused because
 * the limit is spent waits in `waiting` and is resumed, first come first served, as requests
 * finish; while others wait, a resumed connection takes one message and queues again.
 */
struct RequestBudget {
    size_t limit = SIZE_MAX;
    size_t in_flight = 0;
    std::deque<uint64_t> waiting;
    /** The open connection with an id, or null. */
    std::function<TcpDnsConnection *(uint64_t)> find;

    bool spent() const {
        return in_flight >= limit;
    }
    /** Resumes waiting connections while there is room; `finishing` resumes itself. */
    void resume_waiting(const TcpDnsConnection *finishing);
};

/**
 * One accepted TCP connection: messages framed by a 2-byte big-endian length, each handled
 * by a request task of its own, answers written in the order their handling completes.
 * Reading pauses while `MAX_REQUESTS_IN_FLIGHT` requests are unanswered, `MAX_QUEUED_BYTES`
 * of answers wait to be written or the listener's budget is spent, and resumes below all.
 * Answers of requests already in flight are still queued; once the queue is past
 * `MAX_HELD_BYTES` and no write has completed for `STALL_LIMIT`, the client is taken for
 * one that does not read and the connection is closed.
 * Loop thread only. Closing calls `on_close`, which destroys the connection; a request that
 * finishes afterwards sends nothing.
 */
class TcpDnsConnection {
public:
    using OnClose = std::function<void(uint64_t id)>;
    using Clock = std::chrono::steady_clock;

    static constexpr size_t READ_BUFFER_SIZE = 4098;
    static constexpr size_t MAX_REQUESTS_IN_FLIGHT = 64;
    static constexpr size_t MAX_QUEUED_BYTES = 64 * 1024;
    static constexpr size_t MAX_HELD_BYTES = 1024 * 1024;
    static constexpr Millis STALL_LIMIT{1000};
    /** How long a non-persistent connection reads and drops input after its answer. */
    static constexpr Millis LINGER_TIMEOUT{2000};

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

    /** Shares `budget` (owned by the listener, outliving the connection); before `start`. */
    void set_budget(RequestBudget *budget) {
        m_budget = budget;
    }
    /** Takes messages again when paused and within its bounds; may close. */
    void resume();
    /** When a message was last taken or a write last completed. */
    Clock::time_point last_activity() const {
        return m_last_activity;
    }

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
    friend struct RequestBudget;
    struct Write;

    static void alloc_cb(uv_handle_t *handle, size_t suggested, uv_buf_t *buf);
    static void read_cb(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf);
    static void write_cb(uv_write_t *req, int status);
    static void idle_timeout_cb(uv_timer_t *timer);
    static void stall_cb(uv_timer_t *timer);
    static void linger_cb(uv_timer_t *timer);
    static coro::Task<void> process_request(TcpDnsConnection *self, std::weak_ptr<bool> alive, Uint8Vector message);

    bool over_bounds() const;
    bool start_reading();
    void stop_reading();
    /** Takes complete messages out of `m_input` while under the bounds; may close. */
    void take_messages();
    /** After an answer: resumes a paused reader, or closes a non-persistent connection. */
    void after_answer();
    void finish_request(Uint8Vector answer);
    /** Counts a request out, here and in the budget, and resumes connections waiting for it. */
    void request_done();
    void wait_for_budget();
    /** Closes when the queue is past `MAX_HELD_BYTES` and stalled, else checks again later. */
    void check_stall();
    /** Shuts down the write side, then reads and drops input until end of stream or a timer. */
    void linger();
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
    RequestBudget *m_budget = nullptr;
    /** In `m_budget->waiting`. */
    bool m_waiting = false;
    /** `take_messages` is running: an answer completing inside it must not re-enter it. */
    bool m_taking = false;
    bool m_peer_ended = false;
    bool m_lingering = false;
    std::shared_ptr<Uv<uv_timer_s>> m_stall_timer;
    /** The last completed write, or when the queue last became non-empty. */
    Clock::time_point m_write_progress;
    Clock::time_point m_last_activity = Clock::now();
};

} // namespace qv::dns
