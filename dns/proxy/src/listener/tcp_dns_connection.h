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
 * Requests in flight and answer bytes held over all the connections of one listener. Each
 * request taken reserves `REQUEST_RESERVATION` bytes until its answer is queued, which then
 * holds its own size until written; no request is taken while a reservation does not fit.
 * A connection that the budget stops waits in `waiting` and is resumed, first come first
 * served, as room comes back; while others wait, a resumed connection takes one message and
 * queues again. One stopped by its own bounds does not wait here: its write completions
 * resume it.
 */
struct RequestBudget {
    /** What the answers of one listener hold at most. */
    static constexpr size_t MAX_ANSWER_BYTES = 16 * 1024 * 1024;
    /** The largest answer with its length prefix. */
    static constexpr size_t REQUEST_RESERVATION = UINT16_MAX + 2;

    size_t limit = SIZE_MAX;
    size_t in_flight = 0;
    size_t byte_limit = MAX_ANSWER_BYTES;
    /** Reservations of the requests in flight and the sizes of the answers queued. */
    size_t held_bytes = 0;
    /** Of those, the answers of closed connections, which libuv is about to call back. */
    size_t closing_bytes = 0;
    std::deque<uint64_t> waiting;
    /** The open connection with an id, or null. */
    std::function<TcpDnsConnection *(uint64_t)> find;
    /** The listener's time source. */
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    /**
     * Of the open connections with answers unsent for which others wait, the one whose bytes
     * have not left the longest, or null.
     */
    std::function<const TcpDnsConnection *()> longest_stalled;
    /**
     * Expires with the budget: a request whose connection has closed still counts in
     * `in_flight` while the handler has it, and leaves it when it ends, if the budget is there;
     * an answer queued by a closed connection holds its bytes until libuv is done with it.
     */
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    /** `resume_waiting` is running; `again`: room came back meanwhile. */
    bool resuming = false;
    bool again = false;

    bool spent() const {
        return in_flight >= limit || held_bytes + REQUEST_RESERVATION > byte_limit;
    }
    /**
     * Spent, counting the answers of closed connections as gone, and a connection other than
     * `connection` waits for room.
     */
    bool others_wait(const TcpDnsConnection &connection) const;
    /**
     * Resumes waiting connections while there is room, each of those waiting at the start of
     * a pass at most once; `finishing` resumes itself.
     */
    void resume_waiting(const TcpDnsConnection *finishing);
};

/**
 * One accepted TCP connection: messages framed by a 2-byte big-endian length, each handled
 * by a request task of its own, answers written in the order their handling completes.
 * Reading pauses while `MAX_REQUESTS_IN_FLIGHT` requests are unanswered, `MAX_QUEUED_BYTES`
 * of answers wait to be written or the listener's budget is spent, and resumes below all.
 * Answers of requests already in flight are still queued. While answer bytes are unsent, a
 * timer watches them leave (libuv's queue and the socket's): when none has left for
 * `STALL_LIMIT` while the budget is spent and another connection waits for room, or for
 * `LONG_STALL_LIMIT` in any case, the client is taken for one that does not read and the
 * connection is closed; of those past `STALL_LIMIT`, the one stalled the longest goes first.
 * Loop thread only. Closing calls `on_close`, which destroys the connection; a request that
 * finishes afterwards sends nothing.
 */
class TcpDnsConnection {
public:
    using OnClose = std::function<void(uint64_t id)>;
    using Clock = std::chrono::steady_clock;

    static constexpr size_t READ_BUFFER_SIZE = 4098;
    static constexpr size_t MAX_REQUESTS_IN_FLIGHT = TCP_LISTENER_MAX_REQUESTS_IN_FLIGHT;
    static constexpr size_t MAX_QUEUED_BYTES = 64 * 1024;
    /** No byte left, with the budget spent and others waiting for room. */
    static constexpr Millis STALL_LIMIT{1000};
    /**
     * No byte left, whatever the budget: far above the time a reader's window opening takes
     * with auto-tuned buffers (steps of 64-128 KB), and not the idle time-out.
     */
    static constexpr Millis LONG_STALL_LIMIT{10000};
    /** How often the bytes leaving a queue are looked at. */
    static constexpr Millis CHECK_INTERVAL{250};
    /**
     * How long a non-persistent connection reads and drops input after its answer; past it,
     * it lingers on while the answer still leaves the socket.
     */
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
    /** What the connection's timers check, now; may close. */
    void check_timers();
    /** What the idle timer checks, now; may close. */
    void check_idle();
    /** When a message was last taken, a write last completed or queued bytes last left. */
    Clock::time_point last_activity() const {
        return m_last_activity;
    }
    /** Since when no answer byte has left, while some are unsent and watched. */
    std::optional<Clock::time_point> stalled_since() const;
    /** Answer bytes handed over that have left libuv's queue and the socket's, now. */
    uint64_t sent_bytes() const;

    /**
     * Called on the loop thread with a write's bytes when it is handed to libuv, and with
     * their negative once its callback has run (tests).
     */
    static inline std::function<void(int64_t)> write_observer;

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
    static void check_cb(uv_timer_t *timer);
    static coro::Task<void> process_request(TcpDnsConnection *self, std::weak_ptr<bool> alive, Uint8Vector message);

    Clock::time_point now() const {
        return m_budget != nullptr ? m_budget->now() : Clock::now();
    }
    /** Its own bounds: only its write completions bring it below them. */
    bool at_own_bounds() const;
    bool budget_spent() const {
        return m_budget != nullptr && m_budget->spent();
    }
    /** Counts bytes in or out of this connection's share of the budget. */
    void hold_bytes(size_t n);
    void release_bytes(size_t n);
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
    /** Answer bytes handed to the socket that neither libuv nor the kernel has sent. */
    size_t unsent_bytes() const;
    /** Whether answer bytes have left since the last look (the first look counts as progress). */
    bool made_progress(Clock::time_point now);
    void check_linger(Clock::time_point now);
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
    /** Of those, the requests the handler has: they outlive the connection in the budget. */
    size_t m_in_handler = 0;
    size_t m_queued_bytes = 0;
    RequestBudget *m_budget = nullptr;
    /** In `m_budget->waiting`. */
    bool m_waiting = false;
    /** `take_messages` is running: an answer completing inside it must not re-enter it. */
    bool m_taking = false;
    bool m_peer_ended = false;
    bool m_lingering = false;
    Clock::time_point m_linger_start;
    /** Checks the queue's progress while answers wait, and the linger. */
    std::shared_ptr<Uv<uv_timer_s>> m_check_timer;
    /** This connection's part of the budget's `held_bytes`. */
    size_t m_budget_bytes = 0;
    /** Of those, what its writes not yet called back hold: they keep it past the close. */
    size_t m_write_bytes = 0;
    /** Answer bytes handed to libuv so far. */
    uint64_t m_handed_bytes = 0;
    /** Of those, the bytes gone at the last look (`NO_MARK` before the first), and when that grew. */
    static constexpr uint64_t NO_MARK = UINT64_MAX;
    uint64_t m_progress_mark = NO_MARK;
    Clock::time_point m_progress_time;
    Clock::time_point m_last_activity = Clock::now();
};

} // namespace qv::dns
