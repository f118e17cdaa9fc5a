#include "tcp_dns_connection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "dns_proxy_listener.h"

namespace qv::dns {

struct TcpDnsConnection::Write {
    uv_write_t req{};
    Uint8Vector data;
    /** What this write keeps allocated, counted against `MAX_QUEUED_BYTES`. */
    size_t held = 0;
    /** Its bytes, counted in the listener's budget. */
    size_t counted = 0;
    std::weak_ptr<bool> alive;
    TcpDnsConnection *connection = nullptr;
    /** `counted` stays in the budget until the callback, also once the connection is gone. */
    RequestBudget *budget = nullptr;
    std::weak_ptr<bool> budget_alive;
};

static constexpr size_t MAX_MESSAGE_SIZE = UINT16_MAX;
// What is read and dropped before closing, so that the close does not reset the connection
// and lose answers the socket has accepted but not yet sent.
static constexpr size_t MAX_DISCARDED_BYTES = 64 * 1024;

static TcpDnsConnection *connection_of(const void *handle) {
    return static_cast<TcpDnsConnection *>(Uv<uv_tcp_s>::parent_of(static_cast<const uv_tcp_t *>(handle)));
}

TcpDnsConnection::TcpDnsConnection(uint64_t id, std::optional<bool> block_ech, Millis idle_timeout)
        : m_id(id)
        , m_idle_timeout(idle_timeout)
        , m_block_ech(block_ech) {
}

TcpDnsConnection::~TcpDnsConnection() {
    m_alive.reset();
    if (m_budget != nullptr) {
        // Requests still in flight send nothing now. Those whose answers were queued leave the
        // request count with the connection, and so does its place in the queue (the listener
        // resumes the others); those the handler still has hold what a request holds, and leave
        // the budget when they end. The queued answers keep their bytes until libuv calls
        // their writes back (cancelled at the close).
        m_budget->in_flight -= m_in_flight - m_in_handler;
        m_budget->held_bytes -= m_budget_bytes - m_write_bytes;
        m_budget->closing_bytes += m_write_bytes;
        if (m_waiting) {
            std::erase(m_budget->waiting, m_id);
        }
    }
    for (auto *timer : {&m_idle_timer, &m_check_timer}) {
        if (*timer) {
            uv_timer_stop((*timer)->raw());
        }
        timer->reset();
    }
    m_handle.reset();
}

void RequestBudget::resume_waiting(const TcpDnsConnection *finishing) {
    if (resuming) {
        // Room came back inside a pass (a resumed connection's answer): the pass runs again.
        again = true;
        return;
    }
    resuming = true;
    do {
        again = false;
        // A connection that queues again waits for the next pass.
        for (size_t n = waiting.size(); n > 0 && !spent() && !waiting.empty(); --n) {
            uint64_t id = waiting.front();
            waiting.pop_front();
            TcpDnsConnection *connection = find ? find(id) : nullptr;
            if (connection == nullptr) {
                continue;
            }
            connection->m_waiting = false;
            // Time spent waiting for room is not idle.
            connection->m_last_activity = now();
            if (connection != finishing) {
                connection->resume();
            }
        }
    } while (again && !spent() && !waiting.empty());
    resuming = false;
}

bool RequestBudget::others_wait(const TcpDnsConnection &connection) const {
    // A close already made room that comes back once libuv cancels its writes: one pass of
    // checks closes no more for it.
    bool still_spent = in_flight >= limit || held_bytes - closing_bytes + REQUEST_RESERVATION > byte_limit;
    return still_spent && waiting.size() > (connection.m_waiting ? 1 : 0);
}

void TcpDnsConnection::start(DnsMessageHandler *proxy, bool persistent, Millis idle_timeout, OnClose on_close) {
    tracelog(m_log, "[{}] ...", m_id);
    m_proxy = proxy;
    m_persistent = persistent;
    m_on_close = std::move(on_close);
    if (idle_timeout.count() != 0) {
        m_idle_timeout = idle_timeout;
    }
    m_alive = std::make_shared<bool>(true);
    m_last_activity = now();
    SockAddrStorage peer = ::remote_sockaddr_from_fd(uv_handle_fd(reinterpret_cast<uv_handle_t *>(m_handle->raw())).value_or(-1));
    m_peer = SocketAddress(&peer.sa);

    uv_loop_t *loop = m_handle->raw()->loop;
    for (auto *timer : {&m_idle_timer, &m_check_timer}) {
        *timer = Uv<uv_timer_s>::create(this);
        if (uv_timer_init(loop, (*timer)->raw()) != 0) {
            (*timer)->mark_uninitialized();
            timer->reset();
            close();
            return;
        }
    }
    if (!start_reading()) {
        close();
        return;
    }
    auto timeout = uint64_t(m_idle_timeout.count());
    uv_timer_start(m_idle_timer->raw(), &TcpDnsConnection::idle_timeout_cb, timeout, timeout);
}

void TcpDnsConnection::close() {
    if (m_closing) {
        return;
    }
    m_closing = true;
    discard_unread_input();
    // The callback destroys this connection, and with it the callback itself: run a copy.
    OnClose on_close = std::move(m_on_close);
    if (on_close) {
        on_close(m_id);
    }
}

void TcpDnsConnection::discard_unread_input() {
    std::optional<int> fd = m_handle ? uv_handle_fd(reinterpret_cast<uv_handle_t *>(m_handle->raw())) : std::nullopt;
    if (!fd) {
        return;
    }
    for (size_t discarded = 0; discarded < MAX_DISCARDED_BYTES;) {
        ssize_t r = ::recv(*fd, m_read_buffer.data(), m_read_buffer.size(), MSG_DONTWAIT);
        if (r <= 0) {
            break;
        }
        discarded += size_t(r);
    }
}

bool TcpDnsConnection::at_own_bounds() const {
    return m_in_flight >= MAX_REQUESTS_IN_FLIGHT || m_queued_bytes >= MAX_QUEUED_BYTES;
}

void TcpDnsConnection::hold_bytes(size_t n) {
    m_budget_bytes += n;
    if (m_budget != nullptr) {
        m_budget->held_bytes += n;
    }
}

void TcpDnsConnection::release_bytes(size_t n) {
    m_budget_bytes -= n;
    if (m_budget != nullptr) {
        m_budget->held_bytes -= n;
    }
}

bool TcpDnsConnection::start_reading() {
    int r = uv_read_start(
            reinterpret_cast<uv_stream_t *>(m_handle->raw()), &TcpDnsConnection::alloc_cb, &TcpDnsConnection::read_cb);
    m_reading = r == 0;
    return m_reading;
}

void TcpDnsConnection::stop_reading() {
    if (m_reading) {
        uv_read_stop(reinterpret_cast<uv_stream_t *>(m_handle->raw()));
        m_reading = false;
    }
}

void TcpDnsConnection::alloc_cb(uv_handle_t *handle, size_t, uv_buf_t *buf) {
    TcpDnsConnection *self = connection_of(handle);
    if (self == nullptr) {
        *buf = uv_buf_init(nullptr, 0);
        return;
    }
    *buf = uv_buf_init(reinterpret_cast<char *>(self->m_read_buffer.data()), unsigned(self->m_read_buffer.size()));
}

void TcpDnsConnection::read_cb(uv_stream_t *stream, ssize_t nread, const uv_buf_t *) {
    TcpDnsConnection *self = connection_of(stream);
    if (self == nullptr || !self->m_alive) {
        return;
    }
    tracelog(self->m_log, "[{}] {}", self->m_id, nread);
    if (nread == UV_EOF) {
        // The peer has sent all it will: what it asked for is still answered.
        self->stop_reading();
        self->m_finished = true;
        self->m_peer_ended = true;
        self->m_input.clear();
        if (self->m_in_flight == 0) {
            self->close();
        }
        return;
    }
    if (nread < 0) {
        self->close();
        return;
    }
    if (nread == 0 || self->m_finished) {
        return;
    }
    self->m_input.insert(self->m_input.end(), self->m_read_buffer.data(), self->m_read_buffer.data() + nread);
    self->take_messages();
}

void TcpDnsConnection::take_messages() {
    if (m_taking) {
        // An answer completed inside the running loop, which goes on taking.
        return;
    }
    m_taking = true;
    std::weak_ptr<bool> alive = m_alive;
    // Only this loop consumes input (a nested call returns above): the taken bytes leave
    // `m_input` in one erase, not one per message.
    size_t pos = 0;
    auto drop_taken = [this, &pos] {
        m_input.erase(m_input.begin(), m_input.begin() + ptrdiff_t(pos));
        pos = 0;
    };
    while (!m_finished && !at_own_bounds() && !budget_spent()) {
        if (m_frame_state == 0) {
            if (m_input.size() - pos < 2) {
                break;
            }
            m_frame_length = uint16_t((m_input[pos] << 8) | m_input[pos + 1]);
            pos += 2;
            m_frame_state = 1;
        }
        if (m_input.size() - pos < m_frame_length) {
            break;
        }
        // Consumed before the request starts: its answer may come at once and take again.
        DnsMessageInfo info = make_message_info(utils::TP_TCP, m_peer, m_block_ech);
        Uint8Vector answer;
        bool at_once = m_proxy->answer_at_once(Uint8View(m_input.data() + pos, m_frame_length), info, answer);
        Uint8Vector message;
        if (!at_once) {
            message.assign(m_input.begin() + ptrdiff_t(pos), m_input.begin() + ptrdiff_t(pos + m_frame_length));
        }
        pos += m_frame_length;
        m_frame_state = 0;
        uv_timer_again(m_idle_timer->raw());
        m_last_activity = now();
        ++m_in_flight;
        if (m_budget != nullptr) {
            ++m_budget->in_flight;
        }
        hold_bytes(RequestBudget::REQUEST_RESERVATION);
        if (!m_persistent) {
            // The bytes after the one message of a non-persistent connection are never looked at.
            m_finished = true;
            stop_reading();
        }
        if (at_once) {
            finish_request(std::move(answer));
        } else {
            ++m_in_handler;
            coro::run_detached(process_request(this, m_alive, std::move(message)));
        }
        if (alive.expired()) {
            return;
        }
        if (m_budget != nullptr && !m_budget->waiting.empty() && !m_finished) {
            // Others wait for room: one message per turn, then to the back of the queue.
            drop_taken();
            m_taking = false;
            stop_reading();
            if (!at_own_bounds()) {
                wait_for_budget();
            }
            return;
        }
    }
    m_taking = false;
    if (m_finished) {
        m_input.clear();
        return;
    }
    drop_taken();
    if (at_own_bounds()) {
        // Its write completions resume it.
        stop_reading();
    } else if (budget_spent()) {
        stop_reading();
        wait_for_budget();
    } else if (!m_reading) {
        start_reading();
    }
}

void TcpDnsConnection::wait_for_budget() {
    if (m_budget != nullptr && !m_waiting) {
        m_waiting = true;
        m_budget->waiting.push_back(m_id);
    }
}

void TcpDnsConnection::resume() {
    if (m_closing || m_taking || m_reading || m_finished || m_lingering || m_waiting || at_own_bounds()) {
        // Queued for the budget, it waits its turn; at its own bounds, its writes resume it.
        return;
    }
    if (budget_spent()) {
        wait_for_budget();
        return;
    }
    // Messages already received come first; reading resumes when they leave room.
    take_messages();
}

void TcpDnsConnection::request_done() {
    --m_in_flight;
    if (m_budget != nullptr) {
        --m_budget->in_flight;
        m_budget->resume_waiting(this);
    }
}

coro::Task<void> TcpDnsConnection::process_request(
        TcpDnsConnection *self, std::weak_ptr<bool> alive, Uint8Vector message) {
    DnsMessageInfo info = make_message_info(utils::TP_TCP, self->m_peer, self->m_block_ech);
    RequestBudget *budget = self->m_budget;
    std::weak_ptr<bool> budget_alive = budget != nullptr ? budget->alive : nullptr;
    Uint8Vector answer = co_await self->m_proxy->handle_message(Uint8View(message.data(), message.size()), &info);
    if (alive.expired()) {
        // The connection has closed: the request leaves the budget only now.
        if (!budget_alive.expired()) {
            --budget->in_flight;
            budget->resume_waiting(nullptr);
        }
        co_return;
    }
    --self->m_in_handler;
    self->finish_request(std::move(answer));
}

void TcpDnsConnection::finish_request(Uint8Vector answer) {
    if (answer.size() > MAX_MESSAGE_SIZE) {
        // Its length does not fit the prefix: sending it would break the framing.
        dbglog(m_log, "[{}] answer of {} bytes dropped", m_id, answer.size());
        answer.clear();
    }
    release_bytes(RequestBudget::REQUEST_RESERVATION);
    if (answer.empty()) {
        request_done();
        after_answer();
        return;
    }
    auto write = std::make_unique<Write>();
    write->data.reserve(answer.size() + 2);
    write->data.push_back(uint8_t(answer.size() >> 8));
    write->data.push_back(uint8_t(answer.size()));
    write->data.insert(write->data.end(), answer.begin(), answer.end());
    write->held = sizeof(Write) + write->data.capacity();
    write->counted = write->data.size();
    write->alive = m_alive;
    write->connection = this;
    if (m_budget != nullptr) {
        write->budget = m_budget;
        write->budget_alive = m_budget->alive;
    }
    write->req.data = write.get();
    // Unsent bytes left in the socket keep the stall time they have; otherwise the queue's
    // time starts now and the first look takes its measure.
    bool watching = uv_is_active(reinterpret_cast<uv_handle_t *>(m_check_timer->raw()));
    bool fresh = m_queued_bytes == 0 && (!watching || unsent_bytes() == 0);
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char *>(write->data.data()), unsigned(write->data.size()));
    int r = uv_write(&write->req, reinterpret_cast<uv_stream_t *>(m_handle->raw()), &buf, 1, &TcpDnsConnection::write_cb);
    if (r != 0) {
        request_done();
        QV_LOG_(m_log, LOG_LEVEL_WARN, "{}: [{}] send error: {}", "process_request", m_id, uv_strerror(r));
        close();
        return;
    }
    if (fresh) {
        m_progress_mark = NO_MARK;
        m_progress_time = now();
    }
    if (!watching) {
        auto interval = uint64_t(CHECK_INTERVAL.count());
        uv_timer_start(m_check_timer->raw(), &TcpDnsConnection::check_cb, interval, interval);
    }
    m_queued_bytes += write->held;
    m_handed_bytes += write->counted;
    m_write_bytes += write->counted;
    hold_bytes(write->counted);
    if (write_observer) {
        write_observer(int64_t(write->counted));
    }
    write.release();
    if (m_budget != nullptr && !m_budget->waiting.empty()) {
        // The reservation was larger than the answer.
        m_budget->resume_waiting(this);
    }
}

size_t TcpDnsConnection::unsent_bytes() const {
    auto *stream = reinterpret_cast<uv_stream_t *>(m_handle->raw());
    size_t unsent = uv_stream_get_write_queue_size(stream);
    std::optional<int> fd = uv_handle_fd(reinterpret_cast<uv_handle_t *>(stream));
    int in_socket = 0;
    if (fd && ::ioctl(*fd, SIOCOUTQ, &in_socket) == 0 && in_socket > 0) {
        unsent += size_t(in_socket);
    }
    return unsent;
}

uint64_t TcpDnsConnection::sent_bytes() const {
    size_t unsent = unsent_bytes();
    return m_handed_bytes > unsent ? m_handed_bytes - unsent : 0;
}

std::optional<TcpDnsConnection::Clock::time_point> TcpDnsConnection::stalled_since() const {
    if (m_closing || m_lingering || !m_check_timer || !uv_is_active(reinterpret_cast<uv_handle_t *>(m_check_timer->raw()))) {
        return std::nullopt;
    }
    return m_progress_time;
}

bool TcpDnsConnection::made_progress(Clock::time_point now) {
    uint64_t gone = sent_bytes();
    if (gone == m_progress_mark) {
        return false;
    }
    m_progress_mark = gone;
    m_progress_time = now;
    return true;
}

void TcpDnsConnection::check_timers() {
    if (m_closing) {
        return;
    }
    Clock::time_point t = now();
    if (m_lingering) {
        check_linger(t);
        return;
    }
    if (made_progress(t)) {
        // A reader is not timed out while its answers leave.
        uv_timer_again(m_idle_timer->raw());
        m_last_activity = t;
        return;
    }
    if (m_queued_bytes == 0 && unsent_bytes() == 0) {
        uv_timer_stop(m_check_timer->raw());
        return;
    }
    auto stalled = std::chrono::duration_cast<Millis>(t - m_progress_time);
    if (stalled <= STALL_LIMIT) {
        return;
    }
    // A slow reader's window may stay shut for seconds: only others waiting for room make the
    // short limit apply, and then to the connection stalled the longest first.
    bool make_room = m_budget != nullptr && m_budget->others_wait(*this)
            && (!m_budget->longest_stalled || m_budget->longest_stalled() == this);
    if (make_room || stalled > LONG_STALL_LIMIT) {
        dbglog(m_log, "[{}] {} bytes of answers queued and none sent for {} ms: closing", m_id, m_queued_bytes,
                stalled.count());
        close();
    }
}

void TcpDnsConnection::check_linger(Clock::time_point now) {
    if (now - m_linger_start < LINGER_TIMEOUT) {
        return;
    }
    // Past the linger time the answer may still be leaving: closing would reset it away
    // when the client sends again.
    if (unsent_bytes() == 0 || (!made_progress(now) && now - m_progress_time > STALL_LIMIT)) {
        close();
    }
}

void TcpDnsConnection::check_cb(uv_timer_t *timer) {
    auto *self = static_cast<TcpDnsConnection *>(Uv<uv_timer_s>::parent_of(timer));
    if (self != nullptr && self->m_alive) {
        self->check_timers();
    }
}

void TcpDnsConnection::write_cb(uv_write_t *req, int status) {
    std::unique_ptr<Write> write(static_cast<Write *>(req->data));
    if (write_observer) {
        write_observer(-int64_t(write->counted));
    }
    if (write->alive.expired()) {
        // The connection has closed: its answer leaves the budget only now.
        if (RequestBudget *budget = write->budget; budget != nullptr && !write->budget_alive.expired()) {
            budget->held_bytes -= write->counted;
            budget->closing_bytes -= write->counted;
            write.reset();
            budget->resume_waiting(nullptr);
        }
        return;
    }
    TcpDnsConnection *self = write->connection;
    self->m_queued_bytes -= write->held;
    self->m_write_bytes -= write->counted;
    self->release_bytes(write->counted);
    write.reset();
    if (status == 0) {
        // Restarts the idle time-out when it comes.
        self->m_last_activity = self->now();
    }
    self->request_done();
    if (status < 0) {
        QV_LOG_(self->m_log, LOG_LEVEL_WARN, "{}: [{}] send error: {}", "process_request", self->m_id,
                uv_strerror(status));
        self->close();
        return;
    }
    self->after_answer();
}

void TcpDnsConnection::after_answer() {
    if (!m_persistent) {
        QV_LOG_(m_log, LOG_LEVEL_DEBUG, "{}: [{}] closing non-persistent connection", "process_request", m_id);
        linger();
        return;
    }
    if (m_finished) {
        if (m_in_flight == 0) {
            close();
        }
        return;
    }
    resume();
}

void TcpDnsConnection::linger() {
    if (m_lingering) {
        return;
    }
    m_lingering = true;
    if (m_peer_ended) {
        // Nothing more can arrive: closing now sends no reset.
        close();
        return;
    }
    auto *req = new uv_shutdown_t{};
    int r = uv_shutdown(req, reinterpret_cast<uv_stream_t *>(m_handle->raw()), [](uv_shutdown_t *done, int) {
        delete done;
    });
    if (r != 0) {
        delete req;
        close();
        return;
    }
    // Input that arrives from now on is dropped (the connection has its one message), and
    // end of stream closes: an unread byte at the close would reset the answer away.
    if (!m_reading && !start_reading()) {
        close();
        return;
    }
    uv_timer_stop(m_idle_timer->raw());
    m_linger_start = now();
    m_progress_mark = NO_MARK;
    uv_timer_start(m_check_timer->raw(), &TcpDnsConnection::check_cb, uint64_t(LINGER_TIMEOUT.count()),
            uint64_t(CHECK_INTERVAL.count()));
}

void TcpDnsConnection::idle_timeout_cb(uv_timer_t *timer) {
    auto *self = static_cast<TcpDnsConnection *>(Uv<uv_timer_s>::parent_of(timer));
    if (self != nullptr && self->m_alive) {
        self->check_idle();
    }
}

void TcpDnsConnection::check_idle() {
    if (m_closing || m_lingering || !m_idle_timer || !uv_is_active(reinterpret_cast<uv_handle_t *>(m_idle_timer->raw()))) {
        return;
    }
    // Waiting for room in the budget is not idle, and while answer bytes are unsent the stall
    // check judges the connection.
    if (m_waiting || m_queued_bytes > 0 || unsent_bytes() > 0) {
        uv_timer_again(m_idle_timer->raw());
        return;
    }
    // A write has completed since the timer was started: the time-out counts from then.
    if (auto since = std::chrono::duration_cast<Millis>(now() - m_last_activity); since < m_idle_timeout) {
        uv_timer_start(m_idle_timer->raw(), &TcpDnsConnection::idle_timeout_cb,
                uint64_t((m_idle_timeout - since).count()), uint64_t(m_idle_timeout.count()));
        return;
    }
    QV_LOG_(m_log, LOG_LEVEL_DEBUG, "{}: [{}] Idle timer expired, disconnecting", "idle_timeout_cb", m_id);
    close();
}

} // namespace qv::dns
