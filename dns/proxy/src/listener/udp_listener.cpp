/*
 * Receives DNS datagrams in batches and answers each by one of two routes. What the handler can
 * answer at once is sent straight away or held until the batch ends, then sent with the rest in
 * few system calls; other requests run as detached coroutines that send their own answer. Only the
 * coroutines count in `m_in_flight`: reaching the limit stops receiving, and `request_done` starts
 * it again. Callbacks and coroutines that may outlast the listener check `m_alive` before they
 * touch it.
 */
#include "udp_listener.h"

#include <algorithm>
#include <cerrno>

#include <sys/socket.h>

namespace qv::dns {

// One queued send. It owns the answer bytes, which libuv reads until `send_cb` runs; `listener`
// may be used only while `alive` has not expired.
struct UdpListener::Send {
    uv_udp_send_t req{};
    Uint8Vector data;
    std::weak_ptr<bool> alive;
    UdpListener *listener = nullptr;
};

// "<func>: [<protocol> <address>] ..."
#define UDP_LOG(self_, lvl_, func_, fmtstr_, ...)                                                                      \
    QV_LOG_((self_)->m_log, (lvl_), "{}: [{} {}] " fmtstr_, func_, (self_)->m_proto_name, (self_)->m_address.str(),     \
            ##__VA_ARGS__)

UdpListener::UdpListener()
        : ListenerBase(utils::transport_name(utils::TP_UDP), MAX_REQUESTS_IN_FLIGHT) {
}

UdpListener::~UdpListener() {
    // Expires before the socket goes, so that suspended requests and send callbacks arriving later
    // leave this object alone.
    m_alive.reset();
    if (m_udp && m_receiving) {
        uv_udp_recv_stop(m_udp->raw());
    }
    m_udp.reset();
}

Error<DnsProxyInitError> UdpListener::before_run() {
    m_udp = Uv<uv_udp_s>::create(this);
    // Several datagrams per system call; the socket and the thread stay the same.
    if (int r = uv_udp_init_ex(m_loop->handle(), m_udp->raw(), AF_UNSPEC | UV_UDP_RECVMMSG); r != 0) {
        m_udp->mark_uninitialized();
        m_udp.reset();
        return uv_failure(r);
    }
    // The handle was initialised with `AF_UNSPEC` and has no socket yet: it gets one from the
    // given descriptor, or from the bind, which picks the family from the address.
    if (m_settings.fd != -1) {
        if (int r = uv_udp_open(m_udp->raw(), m_settings.fd); r != 0) {
            return uv_failure(r);
        }
        take_fd();
    } else if (int r = uv_udp_bind(m_udp->raw(), m_address.c_sockaddr(), 0); r != 0) {
        // No address reuse: another socket must not be able to take this port's queries.
        return uv_failure(r);
    }
    if (!start_receiving()) {
        // `start_receiving` returns only a bool, so the caller gets this general code; the actual
        // libuv error is in the debug log.
        return uv_failure(UV_EINVAL);
    }
    read_back_address(reinterpret_cast<const uv_handle_t *>(m_udp->raw()));
    UDP_LOG(this, LOG_LEVEL_INFO, "before_run", "Listening on {} (UDP)", m_address.str());
    return {};
}

bool UdpListener::start_receiving() {
    if (int r = uv_udp_recv_start(m_udp->raw(), &UdpListener::alloc_cb, &UdpListener::recv_cb); r != 0) {
        UDP_LOG(this, LOG_LEVEL_DEBUG, "recv_cb", "Failed: {}", uv_strerror(r));
        return false;
    }
    // Set only on success: `recv_cb` and the destructor stop receiving only when this is true, and
    // `request_done` restarts only when it is false.
    m_receiving = true;
    return true;
}

void UdpListener::alloc_cb(uv_handle_t *handle, size_t, uv_buf_t *buf) {
    auto *self = static_cast<UdpListener *>(Uv<uv_udp_s>::parent_of(reinterpret_cast<uv_udp_t *>(handle)));
    if (self == nullptr) {
        *buf = uv_buf_init(nullptr, 0);
        return;
    }
    // libuv hands the datagrams of one batch to recv_cb before it reads the next batch, and
    // drops the rest of a batch once receiving stops: a batch never holds more datagrams than
    // there is room for requests.
    size_t room = self->m_max_in_flight > self->m_in_flight ? self->m_max_in_flight - self->m_in_flight : 1;
    // With a limit of 10 and 7 in flight, room is 3 and the batch has at most 3 slots. At or above
    // the limit the subtraction would wrap, so room is 1 there. libuv works out the size of a
    // batch from the buffer's length.
    size_t slots = std::clamp<size_t>(room, 1, RECV_BATCH);
    *buf = uv_buf_init(reinterpret_cast<char *>(self->m_recv_buffer.get()), unsigned(slots * RECV_SLOT_SIZE));
}

void UdpListener::recv_cb(uv_udp_t *handle, ssize_t nread, const uv_buf_t *buf, const sockaddr *addr, unsigned flags) {
    auto *self = static_cast<UdpListener *>(Uv<uv_udp_s>::parent_of(handle));
    if (self == nullptr || !self->m_alive) {
        return;
    }
    if (nread < 0) {
        UDP_LOG(self, LOG_LEVEL_DEBUG, "recv_cb", "Failed: {}", uv_strerror(int(nread)));
        return;
    }
    if ((flags & UV_UDP_PARTIAL) != 0 || size_t(nread) > RECV_BUFFER_SIZE) {
        UDP_LOG(self, LOG_LEVEL_DEBUG, "recv_cb", "Failed: truncated");
        return;
    }
    if (nread == 0) {
        if ((flags & UV_UDP_MMSG_FREE) != 0) {
            // The batch's last call.
            self->send_held_answers();
        } else if (addr != nullptr) {
            UDP_LOG(self, LOG_LEVEL_DEBUG, "recv_cb", "Received empty packet");
        }
        return;
    }
    auto *data = reinterpret_cast<const uint8_t *>(buf->base);
    DnsMessageInfo info = make_message_info(utils::TP_UDP, SocketAddress(addr), self->m_settings.block_ech);
    // The handler only gets a view into the shared receive buffer here. On false, the datagram
    // goes on to a coroutine below.
    if (self->m_proxy->answer_at_once(Uint8View(data, size_t(nread)), info, self->m_quick_answer)) {
        // Only datagrams of a batch may be held, as only a batch ends with the call that sends
        // them. The swap trades buffers instead of copying the answer.
        if ((flags & UV_UDP_MMSG_CHUNK) != 0 && self->m_held_count < self->m_held.size()) {
            HeldAnswer &held = self->m_held[self->m_held_count++];
            std::swap(held.data, self->m_quick_answer);
            held.peer = info.peer;
        } else {
            self->send_answer(self->m_quick_answer, info.peer);
        }
        return;
    }
    // Copied because the coroutine may still be suspended when the next batch overwrites the
    // receive buffer.
    Uint8Vector request(data, data + nread);
    // Counted before the coroutine starts, since it may finish inside `run_detached` and count
    // itself out there.
    ++self->m_in_flight;
    std::weak_ptr<bool> alive = self->m_alive;
    coro::run_detached(process_request(self, alive, std::move(request), std::move(info)));
    if (!alive.expired() && self->m_receiving && self->m_in_flight >= self->m_max_in_flight) {
        // No last call comes for a batch once receiving stops.
        self->send_held_answers();
        uv_udp_recv_stop(self->m_udp->raw());
        self->m_receiving = false;
    }
}

void UdpListener::send_held_answers() {
    // Zeroed up front, so the next answer held starts again at slot 0.
    size_t count = std::exchange(m_held_count, 0);
    std::array<mmsghdr, RECV_BATCH> messages{};
    std::array<iovec, RECV_BATCH> parts{};
    for (size_t i = 0; i < count; ++i) {
        parts[i] = {m_held[i].data.data(), m_held[i].data.size()};
        messages[i].msg_hdr.msg_name = const_cast<sockaddr *>(m_held[i].peer.c_sockaddr());
        messages[i].msg_hdr.msg_namelen = m_held[i].peer.c_socklen();
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    uv_os_fd_t fd = -1;
    if (count != 0 && uv_fileno(reinterpret_cast<const uv_handle_t *>(m_udp->raw()), &fd) != 0) {
        fd = -1;
    }
    size_t sent = 0;
    while (sent < count) {
        // May send fewer than asked: of 5 messages, a result of 3 makes the next call start at
        // index 3 with 2 left. An error means the first message of the call was not sent, so the
        // fallback below handles just that one and the loop goes on with the rest.
        int r = fd != -1 ? ::sendmmsg(fd, messages.data() + sent, unsigned(count - sent), MSG_DONTWAIT) : -1;
        if (r > 0) {
            sent += size_t(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            // One at a time, with the wait and the log line of a single send.
            send_answer(m_held[sent].data, m_held[sent].peer);
            ++sent;
        }
    }
}

coro::Task<void> UdpListener::process_request(UdpListener *self, std::weak_ptr<bool> alive,
        Uint8Vector request, DnsMessageInfo info) {
    // `request` and `info` are by-value parameters kept in the coroutine's frame, so the view and
    // the pointer stay good across the suspension.
    Uint8Vector answer = co_await self->m_proxy->handle_message(Uint8View(request.data(), request.size()), &info);
    if (alive.expired()) {
        co_return;
    }
    // An empty answer sends nothing, yet the request is still counted out below; otherwise its
    // place under the limit would be lost.
    if (!answer.empty()) {
        self->send_answer(answer, info.peer);
    }
    self->request_done();
}

void UdpListener::send_answer(Uint8Vector &answer, const SocketAddress &peer) {
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char *>(answer.data()), unsigned(answer.size()));
    int r = uv_udp_try_send(m_udp->raw(), &buf, 1, peer.c_sockaddr());
    if (r >= 0) {
        return;
    }
    // The socket would block or earlier sends are still queued, so the answer is moved into a
    // `Send` and queued too. On this path the caller's vector is left without its contents.
    if (r == UV_EAGAIN || r == UV_ENOSYS) {
        auto send = std::make_unique<Send>();
        send->data = std::move(answer);
        send->alive = m_alive;
        send->listener = this;
        send->req.data = send.get();
        buf = uv_buf_init(reinterpret_cast<char *>(send->data.data()), unsigned(send->data.size()));
        r = uv_udp_send(&send->req, m_udp->raw(), &buf, 1, peer.c_sockaddr(), &UdpListener::send_cb);
        // From here `send_cb` frees the `Send`. When the call fails no callback comes, and the
        // `unique_ptr` frees it instead.
        if (r == 0) {
            send.release();
            return;
        }
    }
    UDP_LOG(this, LOG_LEVEL_DEBUG, "process_request", "uv_udp_send failed: {}", uv_strerror(r));
}

void UdpListener::send_cb(uv_udp_send_t *req, int status) {
    std::unique_ptr<Send> send(static_cast<Send *>(req->data));
    // Cancelled sends are those of a closing socket and not worth a log line. `alive` is checked
    // before `listener` is dereferenced.
    if (status < 0 && status != UV_ECANCELED && !send->alive.expired()) {
        UdpListener *self = send->listener;
        UDP_LOG(self, LOG_LEVEL_DEBUG, "process_request", "uv_udp_send failed: {}", uv_strerror(status));
    }
}

void UdpListener::request_done() {
    --m_in_flight;
    // With a limit of 2, receiving stops when the second request starts and resumes when either
    // finishes, as 1 is below 2.
    if (!m_receiving && m_in_flight < m_max_in_flight) {
        start_receiving();
    }
}

} // namespace qv::dns
