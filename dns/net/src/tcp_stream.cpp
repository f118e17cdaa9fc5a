/*
 * Runs one TCP connection on a libuv loop and reports its progress to the owner through callbacks.
 * connect() opens the handle, starts the connection and arms the timer; on_event() then starts
 * reading and reports success, or reports the failure through on_close. send() queues a copy of
 * the data, and a later write failure also arrives through on_close. The owner may destroy the
 * stream inside a callback, so every handler makes that call its last use of the stream. Pending
 * requests hold only weak references to the handle, so a late completion can tell that the stream
 * is gone.
 */
#include "dns/net/tcp_stream.h"

#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/chrono.h>

#include "dns/net/event_loop.h"

namespace qv::dns {

// Lives on the heap because libuv uses the request until on_event() runs, which may be after the
// stream is destroyed. The weak pointer does not keep the handle alive.
struct TcpStream::ConnectRequest {
    uv_connect_t req{};
    std::weak_ptr<Uv<uv_tcp_s>> tcp;
};

// Owns the bytes as well as the request: libuv does not copy the payload, so it must stay in place
// until on_write() frees it.
struct TcpStream::WriteRequest {
    uv_write_t req{};
    std::weak_ptr<Uv<uv_tcp_s>> tcp;
    std::vector<uint8_t> data;
};

static SocketError code_of_status(int status) {
    switch (status) {
    case UV_ETIMEDOUT:
        return SE_TIMED_OUT;
    case UV_ECONNREFUSED:
        return SE_CONNECTION_REFUSED;
    default:
        return SE_GENERIC_ERROR;
    }
}

static TcpStream *stream_of(const uv_tcp_t *handle) {
    return static_cast<TcpStream *>(Uv<uv_tcp_s>::parent_of(handle));
}

TcpStream::TcpStream(SocketParameters parameters, PrepareFdCallback prepare_fd)
        : UvSocket("TcpStream", std::move(parameters), prepare_fd) {
}

TcpStream::~TcpStream() {
    dbglog(m_log, "");
    if (m_handle) {
        // Reading stops before the buffers are freed, so libuv cannot deliver into memory that
        // m_read_buffers no longer holds.
        uv_read_stop(reinterpret_cast<uv_stream_t *>(m_handle->raw()));
    }
    m_read_buffers.clear();
    m_timeout.release();
    m_handle.reset();
}

Error<SocketError> TcpStream::connect(ConnectParameters params) {
    QV_SOCK_LOG_(LOG_LEVEL_TRACE, "{}", params.peer ? address_variant_str(*params.peer) : "variant()");
    Result<SocketAddress, SocketError> peer_address = open_handle(
            params, &uv_tcp_init_ex, &TcpStream::on_timeout, "Failed to create socket", "Failed to create timer");
    if (peer_address.has_error()) {
        return peer_address.error();
    }
    const SocketAddress *peer = &peer_address.value();
    // DNS messages are small and often pipelined: without this a second query on the
    // connection waits for the peer's delayed ACK of the first.
    uv_tcp_nodelay(m_handle->raw(), 1);

    // The callbacks must be in place before the connection starts, since on_event() takes them
    // from m_callbacks.
    if (auto error = set_callbacks(params.callbacks)) {
        QV_SOCK_LOG_(LOG_LEVEL_DEBUG, "Failed to set callbacks");
        return error;
    }

    auto *req = new ConnectRequest{};
    req->tcp = m_handle;
    req->req.data = req;
    int r = uv_tcp_connect(&req->req, m_handle->raw(), peer->c_sockaddr(), &TcpStream::on_event);
    if (r == 0) {
        // The request now belongs to libuv, so it is not deleted even if the timer cannot be set;
        // on_event() frees it.
        if (params.timeout.has_value() && !set_timeout(*params.timeout)) {
            return make_error(SE_SET_TIMEOUT_FAILED);
        }
        return {};
    }

    // A non-zero result means that libuv did not accept the request and will not call on_event(),
    // so it has to be freed here.
    delete req;
    QV_SOCK_LOG_(LOG_LEVEL_DEBUG, "Failed to start connection");
    Error<SocketError> error = make_error(
            r == UV_ECONNREFUSED ? SE_CONNECTION_REFUSED : SE_GENERIC_ERROR, "", make_uv_error(__func__, __LINE__, r));
    if (params.timeout.has_value() && !set_timeout(*params.timeout)) {
        return make_error(SE_SET_TIMEOUT_FAILED);
    }
    // The outcome of a connect always arrives after connect has returned.
    params.loop->submit([weak = std::weak_ptr<Uv<uv_tcp_s>>(m_handle), error = std::move(error)]() {
        // The stream may be destroyed before the loop runs this task, in which case there is
        // nobody left to tell.
        auto tcp = weak.lock();
        if (!tcp) {
            return;
        }
        auto *self = static_cast<TcpStream *>(tcp->parent());
        // Dropping the temporary reference first lets the handle go as soon as the owner destroys
        // the stream in on_close; otherwise it would live until this task ends.
        tcp.reset();
        if (self != nullptr && self->m_callbacks.on_close != nullptr) {
            self->m_callbacks.on_close(self->m_callbacks.arg, error);
        }
    });
    return {};
}

void TcpStream::on_event(uv_connect_t *uvreq, int status) {
    auto *req = static_cast<ConnectRequest *>(uvreq->data);
    std::shared_ptr<Uv<uv_tcp_s>> tcp = req->tcp.lock();
    // Freed ahead of the early return, because this callback is the last use of the request
    // whether or not the stream still exists.
    delete req;
    TcpStream *self = tcp ? static_cast<TcpStream *>(tcp->parent()) : nullptr;
    tcp.reset();
    if (self == nullptr) {
        return;
    }
    // These locals carry the members' names because QV_SOCK_LOG_ is used here in a static
    // function, where there is no object to take them from.
    uint64_t m_id = self->m_id;
    const Logger &m_log = self->m_log;
    if (status == 0) {
        QV_SOCK_LOG_(LOG_LEVEL_TRACE, "Connected");
        // The connect's time-out now counts from the moment of connection.
        if (self->m_timeout.restart()) {
            self->m_connected = true;
            if (self->m_handle) {
                auto *stream = reinterpret_cast<uv_stream_t *>(self->m_handle->raw());
                if (self->m_callbacks.on_read != nullptr) {
                    // Reading has to be started here even though set_callbacks() already asked for
                    // it: libuv does not read from a stream that is not yet connected.
                    uv_read_start(stream, &TcpStream::on_alloc, &TcpStream::on_read);
                } else {
                    uv_read_stop(stream);
                }
            }
            if (self->m_callbacks.on_connected != nullptr) {
                self->m_callbacks.on_connected(self->m_callbacks.arg);
            }
            return;
        }
        // Control falls through with status 0, so the owner gets on_close with SE_GENERIC_ERROR
        // instead of on_connected.
        QV_SOCK_LOG_(LOG_LEVEL_WARN, "Failed to set timeout for socket, closing");
    }
    QV_SOCK_LOG_(LOG_LEVEL_TRACE, "Error");
    // Must precede on_close, since self may be gone once that callback returns.
    self->reset_timeout();
    Error<SocketError> error;
    // These two statuses have error codes of their own; any other, such as UV_ENETUNREACH, becomes
    // SE_GENERIC_ERROR with the libuv error attached.
    if (status == UV_ETIMEDOUT || status == UV_ECONNREFUSED) {
        error = make_error(code_of_status(status));
    } else {
        error = make_error(SE_GENERIC_ERROR, "", make_uv_error(__func__, __LINE__, status));
    }
    if (self->m_callbacks.on_close != nullptr) {
        self->m_callbacks.on_close(self->m_callbacks.arg, std::move(error));
    }
}

// An empty result means that the data is queued, not that it was sent. A failure that shows up
// later reaches the owner through on_close.
Error<SocketError> TcpStream::send(Uint8View data) {
    QV_SOCK_LOG_(LOG_LEVEL_TRACE, "{}", data.size());
    if (!m_handle) {
        return make_error(SE_GENERIC_ERROR, "Not connected");
    }
    auto *req = new WriteRequest{};
    req->tcp = m_handle;
    req->data.assign(data.begin(), data.end());
    req->req.data = req;
    // The descriptor may sit on the stack because uv_write copies it, but the bytes it points to
    // must last until on_write(), hence the copy in the request.
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char *>(req->data.data()), unsigned(req->data.size()));
    int r = uv_write(&req->req, reinterpret_cast<uv_stream_t *>(m_handle->raw()), &buf, 1, &TcpStream::on_write);
    if (r != 0) {
        // uv_write refused the request, so on_write() will not run to free it.
        delete req;
        QV_SOCK_LOG_(LOG_LEVEL_DEBUG, "Failed to write data");
        return make_error(SE_GENERIC_ERROR, "", make_uv_error(__func__, __LINE__, r));
    }
    // The write is already queued at this point, so SE_SET_TIMEOUT_FAILED does not mean that the
    // data was held back.
    if (!m_timeout.restart()) {
        return make_error(SE_SET_TIMEOUT_FAILED);
    }
    return {};
}

void TcpStream::on_write(uv_write_t *uvreq, int status) {
    auto *req = static_cast<WriteRequest *>(uvreq->data);
    std::shared_ptr<Uv<uv_tcp_s>> tcp = req->tcp.lock();
    delete req;
    // UV_ECANCELED comes from closing the handle with writes still queued, so it is not a failure
    // the owner needs to hear of.
    if (status == 0 || status == UV_ECANCELED || !tcp) {
        return;
    }
    auto *self = static_cast<TcpStream *>(tcp->parent());
    tcp.reset();
    if (self != nullptr) {
        self->report_write_error(status);
    }
}

void TcpStream::report_write_error(int status) {
    QV_SOCK_LOG_(LOG_LEVEL_DEBUG, "Write failed: {}", uv_strerror(status));
    // Queued writes fail together; the owner hears of it once (and may destroy us inside).
    if (m_write_failed) {
        return;
    }
    // Set before the callback, because the stream may no longer exist when on_close returns. If
    // three queued writes fail, the first reports and the other two stop at the check above.
    m_write_failed = true;
    if (m_callbacks.on_close != nullptr) {
        m_callbacks.on_close(m_callbacks.arg,
                make_error(SE_GENERIC_ERROR, "Failed to write data", make_uv_error(__func__, __LINE__, status)));
    }
}

void TcpStream::on_alloc(uv_handle_t *handle, size_t suggested, uv_buf_t *buf) {
    TcpStream *self = stream_of(reinterpret_cast<uv_tcp_t *>(handle));
    // With a zero-length buffer libuv calls on_read() with UV_ENOBUFS, and that returns early for
    // the same missing stream.
    if (self == nullptr) {
        *buf = uv_buf_init(nullptr, 0);
        return;
    }
    auto mem = std::make_unique<uint8_t[]>(suggested);
    uint8_t *ptr = mem.get();
    // Keyed by address, since the raw pointer is all that on_read() gets back to find the owner of
    // the memory.
    self->m_read_buffers.emplace(ptr, std::move(mem));
    *buf = uv_buf_init(reinterpret_cast<char *>(ptr), unsigned(suggested));
}

void TcpStream::on_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf) {
    TcpStream *self = stream_of(reinterpret_cast<uv_tcp_t *>(stream));
    auto *base = reinterpret_cast<uint8_t *>(buf->base);
    if (self == nullptr) {
        return; // the buffers died with the stream
    }
    // Ownership moves to this frame so that the bytes stay valid even if the owner destroys the
    // stream inside on_read, which clears m_read_buffers. They are freed on return, so the owner
    // must copy what it wants to keep.
    std::unique_ptr<uint8_t[]> owned;
    if (auto it = self->m_read_buffers.find(base); it != self->m_read_buffers.end()) {
        owned = std::move(it->second);
        self->m_read_buffers.erase(it);
    }
    uint64_t m_id = self->m_id;
    const Logger &m_log = self->m_log;
    // Zero means that nothing was available just now, not the end of the stream; the owner then
    // gets an empty view.
    if (nread >= 0) {
        // Acknowledge at once: a server that sends its answers with Nagle's algorithm holds
        // the next ones until this ACK, which the kernel would otherwise delay (~40 ms).
        uv_os_fd_t fd;
        if (nread > 0 && uv_fileno(reinterpret_cast<uv_handle_t *>(stream), &fd) == 0) {
            int one = 1;
            // The kernel does not keep this option set for good, so it is renewed after each read
            // that brought data. The result is ignored, as a failure costs only time.
            setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
        }
        if (self->m_callbacks.on_read != nullptr) {
            self->m_callbacks.on_read(self->m_callbacks.arg, Uint8View{base, size_t(nread)});
        }
        return;
    }
    if (nread == UV_EOF) {
        QV_SOCK_LOG_(LOG_LEVEL_TRACE, "EOF");
        self->reset_timeout();
        uv_read_stop(stream);
        if (self->m_callbacks.on_close != nullptr) {
            // The empty error tells the owner that the peer ended the stream in an orderly way.
            self->m_callbacks.on_close(self->m_callbacks.arg, {});
        }
        return;
    }
    dbglog(m_log, "Read error: {}", uv_strerror(int(nread)));
    if (self->m_callbacks.on_close != nullptr) {
        self->m_callbacks.on_close(
                self->m_callbacks.arg, make_error(SE_GENERIC_ERROR, "", make_uv_error(__func__, __LINE__, int(nread))));
    }
}

// Incoming data does not postpone this: on_read() leaves the timer alone, while on_event() and
// send() restart it.
void TcpStream::on_timeout(uv_timer_t *timer) {
    auto *self = static_cast<TcpStream *>(Uv<uv_timer_s>::parent_of(timer));
    if (self == nullptr) {
        return;
    }
    uint64_t m_id = self->m_id;
    const Logger &m_log = self->m_log;
    QV_SOCK_LOG_(LOG_LEVEL_TRACE, "Timed out");
    self->reset_timeout();
    if (self->m_callbacks.on_close != nullptr) {
        self->m_callbacks.on_close(self->m_callbacks.arg, make_error(SE_TIMED_OUT));
    }
}

Error<SocketError> TcpStream::set_callbacks(Callbacks callbacks) {
    QV_SOCK_LOG_(LOG_LEVEL_TRACE, "...");
    m_callbacks = callbacks;
    if (m_handle) {
        auto *stream = reinterpret_cast<uv_stream_t *>(m_handle->raw());
        // A null on_read pauses reading, and unread data then waits in the kernel until callbacks
        // with on_read are set.
        if (m_callbacks.on_read != nullptr) {
            uv_read_start(stream, &TcpStream::on_alloc, &TcpStream::on_read);
        } else {
            uv_read_stop(stream);
        }
    }
    return {};
}

} // namespace qv::dns
