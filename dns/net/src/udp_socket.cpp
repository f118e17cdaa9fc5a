/*
 * Carries datagrams over a connected libuv UDP handle and reports connection, data and closing to
 * the owner through m_callbacks. connect opens the handle and the timer, then queues a loop task
 * that delivers the outcome; from then on on_alloc and on_read pass incoming datagrams up, while
 * send copies its data into a heap request that on_write frees. The static libuv callbacks find
 * the socket through the handle's parent and return quietly when there is none. An owner may
 * destroy the socket from on_close, so strong handle references are dropped before a callback and
 * the socket is not touched after it.
 */
#include "dns/net/udp_socket.h"

#include <vector>

#include <fmt/chrono.h>

#include "dns/net/event_loop.h"

namespace qv::dns {

// A send in flight. libuv needs the request and the bytes to stay in place until on_write runs, so
// both live in one heap object that on_write deletes.
struct UdpSocket::Write {
    uv_udp_send_t req{};
    // Weak, so that a pending send does not keep the handle alive once the socket has let it go.
    std::weak_ptr<Uv<uv_udp_s>> udp;
    std::vector<uint8_t> data;
};

static UdpSocket *socket_of(const uv_udp_t *handle) {
    return static_cast<UdpSocket *>(Uv<uv_udp_s>::parent_of(handle));
}

UdpSocket::UdpSocket(SocketParameters parameters, PrepareFdCallback prepare_fd)
        : UvSocket("UdpSocket", std::move(parameters), prepare_fd) {
}

UdpSocket::~UdpSocket() {
    QV_SOCK_LOG_(LOG_LEVEL_TRACE, "Destroyed");
    if (m_handle) {
        uv_udp_recv_stop(m_handle->raw());
    }
    m_timeout.release();
    m_handle.reset();
}

Error<SocketError> UdpSocket::connect(ConnectParameters params) {
    QV_SOCK_LOG_(LOG_LEVEL_TRACE, "{}", params.peer ? address_variant_str(*params.peer) : "variant()");
    Result<SocketAddress, SocketError> peer_address = open_handle(params, &uv_udp_init_ex, &UdpSocket::on_timeout,
            "Failed to initialize UDP handle", "Failed to initialize timer");
    if (peer_address.has_error()) {
        return peer_address.error();
    }
    const SocketAddress *peer = &peer_address.value();

    // A failure of uv_udp_connect is not returned. It is kept here and handed to on_close by the
    // loop task, while failures to open the handles are returned directly and queue no task.
    Error<SocketError> outcome;
    if (int r = uv_udp_connect(m_handle->raw(), peer->c_sockaddr()); r != 0) {
        auto uv_error = make_uv_error(__func__, __LINE__, r);
        QV_SOCK_LOG_(LOG_LEVEL_DEBUG, "Failed to connect: {}", uv_error->str());
        outcome = make_error(r == UV_ECONNREFUSED ? SE_CONNECTION_REFUSED : SE_GENERIC_ERROR, "", uv_error);
    }
    // Captures a weak handle instead of this: the socket may be gone before the task runs, and the
    // task then does nothing.
    params.loop->submit([weak = std::weak_ptr<Uv<uv_udp_s>>(m_handle), outcome = std::move(outcome)]() {
        auto udp = weak.lock();
        if (!udp) {
            return;
        }
        auto *self = static_cast<UdpSocket *>(udp->parent());
        // The callback below may destroy the socket, so this frame must not hold a reference that
        // would keep the handle alive past that.
        udp.reset();
        if (self == nullptr) {
            return;
        }
        if (!outcome) {
            if (self->m_callbacks.on_connected != nullptr) {
                self->m_callbacks.on_connected(self->m_callbacks.arg);
            }
        } else if (self->m_callbacks.on_close != nullptr) {
            self->m_callbacks.on_close(self->m_callbacks.arg, outcome);
        }
    });

    set_callbacks(params.callbacks);
    if (params.timeout.has_value() && !set_timeout(*params.timeout)) {
        return make_error(SE_SET_TIMEOUT_FAILED);
    }
    return {};
}

Error<SocketError> UdpSocket::send(Uint8View data) {
    if (!m_handle) {
        return make_error(SE_GENERIC_ERROR, "Not connected");
    }
    auto *write = new Write{};
    write->udp = m_handle;
    write->data.assign(data.begin(), data.end());
    write->req.data = write;
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char *>(write->data.data()), unsigned(write->data.size()));
    int r = uv_udp_send(&write->req, m_handle->raw(), &buf, 1, nullptr, &UdpSocket::on_write);
    if (r != 0) {
        // Returned only: calling on_close from inside send would let the owner destroy us
        // before send returns.
        delete write;
        return make_error(SE_GENERIC_ERROR, "", make_uv_error(__func__, __LINE__, r));
    }
    return {};
}

void UdpSocket::on_write(uv_udp_send_t *req, int status) {
    auto *write = static_cast<Write *>(req->data);
    // Only a failed send needs the socket. On success udp stays null and the function ends once
    // the request is freed.
    std::shared_ptr<Uv<uv_udp_s>> udp = status != 0 ? write->udp.lock() : nullptr;
    delete write;
    if (!udp) {
        return;
    }
    auto *self = static_cast<UdpSocket *>(udp->parent());
    udp.reset();
    if (self != nullptr && self->m_callbacks.on_close != nullptr) {
        self->m_callbacks.on_close(self->m_callbacks.arg,
                make_error(SE_GENERIC_ERROR, fmt::format("uv_udp_send status: ({}) {}", status, uv_strerror(status))));
    }
}

void UdpSocket::on_alloc(uv_handle_t *handle, size_t, uv_buf_t *buf) {
    UdpSocket *self = socket_of(reinterpret_cast<uv_udp_t *>(handle));
    if (self == nullptr) {
        *buf = uv_buf_init(nullptr, 0);
        return;
    }
    // One buffer per loop thread: libuv reads a datagram into it and hands it to on_read
    // before it allocates for the next one, and on_read's view ends with the callback.
    thread_local std::unique_ptr<uint8_t[]> buffer = std::make_unique_for_overwrite<uint8_t[]>(READ_BUFFER_SIZE);
    *buf = uv_buf_init(reinterpret_cast<char *>(buffer.get()), unsigned(READ_BUFFER_SIZE));
}

void UdpSocket::on_read(uv_udp_t *handle, ssize_t nread, const uv_buf_t *buf, const sockaddr *addr, unsigned) {
    UdpSocket *self = socket_of(handle);
    if (self == nullptr) {
        return;
    }
    auto *base = reinterpret_cast<uint8_t *>(buf->base);
    // An empty datagram also has nread 0 but comes with an address; it goes on to the callback as
    // an empty view.
    if (nread == 0 && addr == nullptr) {
        return; // nothing more to read now
    }
    // A static function has no this, so these locals supply the member names that the log macro
    // uses.
    uint64_t m_id = self->m_id;
    const Logger &m_log = self->m_log;
    if (nread == UV_EOF) {
        QV_SOCK_LOG_(LOG_LEVEL_TRACE, "EOF");
        self->reset_timeout();
        uv_udp_recv_stop(handle);
        if (self->m_callbacks.on_close != nullptr) {
            self->m_callbacks.on_close(self->m_callbacks.arg, {});
        }
        return;
    }
    // A read error is logged and reading goes on, so a peer that never answers shows up as a
    // time-out, not as a close.
    if (nread < 0) {
        dbglog(m_log, "Read error: {}", uv_strerror(int(nread)));
        return;
    }
    if (self->m_callbacks.on_read != nullptr) {
        self->m_callbacks.on_read(self->m_callbacks.arg, Uint8View{base, size_t(nread)});
    }
}

void UdpSocket::on_timeout(uv_timer_t *timer) {
    auto *self = static_cast<UdpSocket *>(Uv<uv_timer_s>::parent_of(timer));
    if (self == nullptr) {
        return;
    }
    uint64_t m_id = self->m_id;
    const Logger &m_log = self->m_log;
    QV_SOCK_LOG_(LOG_LEVEL_TRACE, "Timed out");
    uv_timer_stop(timer);
    if (self->m_callbacks.on_close != nullptr) {
        self->m_callbacks.on_close(self->m_callbacks.arg, make_error(SE_TIMED_OUT));
    }
}

Error<SocketError> UdpSocket::set_callbacks(Callbacks callbacks) {
    QV_SOCK_LOG_(LOG_LEVEL_TRACE, "...");
    m_callbacks = callbacks;
    update_read_status();
    return {};
}

// Reading follows the presence of on_read: setting callbacks without it stops libuv from reading,
// and setting it starts reading again. libuv's result is only logged, so set_callbacks reports
// success either way.
void UdpSocket::update_read_status() {
    QV_SOCK_LOG_(LOG_LEVEL_TRACE, "");
    if (!m_handle) {
        return;
    }
    if (m_callbacks.on_read == nullptr) {
        int r = uv_udp_recv_stop(m_handle->raw());
        QV_SOCK_LOG_(LOG_LEVEL_TRACE, "read_stop: {}", r);
    } else {
        int r = uv_udp_recv_start(m_handle->raw(), &UdpSocket::on_alloc, &UdpSocket::on_read);
        QV_SOCK_LOG_(LOG_LEVEL_TRACE, "read_start: {}", r);
    }
}

} // namespace qv::dns
