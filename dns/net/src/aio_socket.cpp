/*
 * Wraps a callback-driven socket so that a connect or a receive becomes a one-shot operation,
 * ended by a handler or awaited by a coroutine. At most one operation is pending: its handler sits
 * in m_handler from a successful start until complete() or close() takes it out. Socket events
 * arrive in static callbacks that recover the object from `arg` and call complete() when the
 * operation is over, with an error parked in m_pending_error. The coroutine forms pass a resuming
 * handler to the plain forms, and the DNS packet readers are built on them.
 */
#include "dns/net/aio_socket.h"

#include <atomic>

#include "dns/net/event_loop.h"

namespace qv::dns {

static std::atomic<uint64_t> g_next_aio_id{0};

static constexpr std::chrono::microseconds CONNECTED_TIMEOUT = std::chrono::hours(24 * 7);

#define AIO_LOG_(fmtstr, ...) QV_LOG_(m_log, LOG_LEVEL_TRACE, "{}: [id={}] {}(): " fmtstr, __func__, m_id, __func__, ##__VA_ARGS__)

// Shared between the Awaitable and the handler, because the handler can outlive the Awaitable, for
// example while it waits in an event loop's queue. The flags are plain bools, so the handler and
// the coroutine have to run on the same thread.
struct AioSocket::Awaitable::State {
    Error<SocketError> result;
    std::coroutine_handle<> handle;
    bool suspending = false;
    bool completed = false;
    bool cancelled = false;
};

AioSocket::Awaitable::Awaitable(AioSocket *socket, std::function<void(Handler)> start)
        : m_socket(socket)
        , m_start(std::move(start))
        , m_state(std::make_shared<State>()) {
}

AioSocket::Awaitable::~Awaitable() {
    // The awaiting frame is going away (or has already been resumed): nothing to resume.
    if (m_state) {
        m_state->cancelled = true;
    }
}

// While m_start runs, `suspending` is true, so a handler called from inside it only records the
// result; resuming there could destroy this Awaitable in the middle of its own method. The
// `completed` flag then makes the method return false. For example, a receive started while
// another is pending reports SE_ASYNC_OPERATION_IN_PROGRESS at once, and await_resume() delivers
// it without a suspension.
bool AioSocket::Awaitable::await_suspend(std::coroutine_handle<> h) {
    m_state->handle = h;
    m_state->suspending = true;
    m_start([state = m_state](Error<SocketError> error) {
        if (state->cancelled) {
            return;
        }
        state->result = std::move(error);
        state->completed = true;
        if (!state->suspending) {
            state->handle.resume();
        }
    });
    m_state->suspending = false;
    if (m_state->completed) {
        return false; // failed at once: continue without suspending
    }
    // Set after m_start, since connect() and receive() reset the flag when they store the handler.
    // It tells close() that the handler would resume a coroutine.
    m_socket->m_handler_resumes = true;
    return true;
}

Error<SocketError> AioSocket::Awaitable::await_resume() {
    return std::move(m_state->result);
}

AioSocket::AioSocket(std::unique_ptr<Socket> socket)
        : m_id(g_next_aio_id.fetch_add(1))
        , m_socket(std::move(socket)) {
}

AioSocket::~AioSocket() {
    close();
}

// m_socket stays null afterwards, so no connect, send or receive may follow. A repeated call finds
// no handler and returns.
void AioSocket::close() {
    m_socket.reset();
    if (!m_handler) {
        return;
    }
    if (!m_pending_error) {
        m_pending_error = (m_operation == OP_CONNECT)
                ? make_error(SE_CONNECTION_REFUSED, "Socket destroyed while connecting")
                : make_error(SE_GENERIC_ERROR, "Socket destroyed while receiving");
    }
    // The loop of the connect, or for a socket connected elsewhere the loop running here.
    EventLoop *loop = m_loop != nullptr ? m_loop : EventLoop::current();
    // Resuming here would run the coroutine's code inside close(), possibly inside the destructor,
    // so the loop gets the handler instead. The lambda does not capture `this`, which may be gone
    // by then. A plain handler, or one for which no loop is found, is called directly.
    if (m_handler_resumes && loop != nullptr) {
        loop->submit([handler = std::exchange(m_handler, nullptr), error = std::exchange(m_pending_error, nullptr)]() {
            handler(error);
        });
        m_operation = OP_NONE;
        m_handler_resumes = false;
        return;
    }
    complete();
}

void AioSocket::complete() {
    if (!m_handler) {
        return;
    }
    // The handler moves to a local and the operation's state is reset before the call, so the
    // handler can start the next operation on this object.
    Handler handler = std::move(m_handler);
    Error<SocketError> error = std::move(m_pending_error);
    m_handler = nullptr;
    m_pending_error = nullptr;
    m_operation = OP_NONE;
    m_handler_resumes = false;
    // may destroy this
    handler(std::move(error));
}

void AioSocket::connect(ConnectParameters params, Handler handler) {
    AIO_LOG_("{}", params.peer ? address_variant_str(*params.peer) : "variant()");
    if (m_handler) {
        handler(make_error(SE_ASYNC_OPERATION_IN_PROGRESS));
        return;
    }
    m_loop = params.loop;
    Error<SocketError> error = m_socket->connect({params.loop, params.peer,
            {&AioSocket::on_connected, nullptr, &AioSocket::on_close, this}, params.timeout});
    if (error) {
        handler(std::move(error));
        return;
    }
    m_handler = std::move(handler);
    m_operation = OP_CONNECT;
    m_handler_resumes = false;
}

AioSocket::Awaitable AioSocket::connect(ConnectParameters params) {
    // Nothing starts before the co_await. The parameters are copied, but the peer in them is a
    // pointer, so the address must still exist when the connect starts.
    return Awaitable(this, [this, params](Handler handler) {
        connect(params, std::move(handler));
    });
}

Error<SocketError> AioSocket::send(Uint8View data) {
    AIO_LOG_("{}", data.size());
    return m_socket->send(data);
}

void AioSocket::receive(OnReadCallback on_read, std::optional<std::chrono::microseconds> timeout, Handler handler) {
    AIO_LOG_("...");
    if (m_handler) {
        handler(make_error(SE_ASYNC_OPERATION_IN_PROGRESS));
        return;
    }
    m_on_read = on_read;
    if (auto error = m_socket->set_callbacks({&AioSocket::on_connected, &AioSocket::on_read, &AioSocket::on_close, this})) {
        handler(std::move(error));
        return;
    }
    if (timeout.has_value() && !m_socket->set_timeout(*timeout)) {
        handler(make_error(SE_SET_TIMEOUT_FAILED));
        return;
    }
    m_handler = std::move(handler);
    m_operation = OP_RECEIVE;
    m_handler_resumes = false;
}

AioSocket::Awaitable AioSocket::receive(OnReadCallback on_read, std::optional<std::chrono::microseconds> timeout) {
    return Awaitable(this, [this, on_read, timeout](Handler handler) {
        receive(on_read, timeout, std::move(handler));
    });
}

void AioSocket::on_connected(void *arg) {
    auto *self = static_cast<AioSocket *>(arg);
    uint64_t m_id = self->m_id;
    const Logger &m_log = self->m_log;
    AIO_LOG_("...");
    // The connect's time-out ends with the connection.
    self->m_socket->set_timeout(CONNECTED_TIMEOUT);
    self->complete();
}

void AioSocket::on_read(void *arg, Uint8View data) {
    auto *self = static_cast<AioSocket *>(arg);
    uint64_t m_id = self->m_id;
    const Logger &m_log = self->m_log;
    AIO_LOG_("{}", data.size());
    if (self->m_on_read.func == nullptr || self->m_on_read.func(self->m_on_read.arg, data)) {
        return;
    }
    // Reading stops before completion: the packet readers keep their context in a coroutine frame
    // that may end with the handler, and later data must not reach it.
    self->m_socket->set_callbacks({&AioSocket::on_connected, nullptr, &AioSocket::on_close, self});
    self->complete();
}

// A close without an error completes a receive without one too. A pending receive_dns_packet()
// then returns an empty vector and the filtered form a null packet, so callers have to expect
// these.
void AioSocket::on_close(void *arg, Error<SocketError> error) {
    auto *self = static_cast<AioSocket *>(arg);
    if (error) {
        uint64_t m_id = self->m_id;
        const Logger &m_log = self->m_log;
        AIO_LOG_("{}", error->str());
        self->m_pending_error = std::move(error);
    }
    self->complete();
}

Error<SocketError> AioSocket::send_dns_packet(Uint8View message) {
    return dns::send_dns_packet(m_socket.get(), message);
}

namespace {

struct PacketReadContext {
    utils::TransportProtocol proto;
    TcpDnsBuffer buffer;
    std::vector<uint8_t> result;

    static bool on_read(void *arg, Uint8View data) {
        auto *ctx = static_cast<PacketReadContext *>(arg);
        if (ctx->proto == utils::TP_UDP) {
            ctx->result.assign(data.begin(), data.end());
            return false;
        }
        // bytes past the first complete message are dropped
        ctx->buffer.store(data);
        std::optional<std::vector<uint8_t>> packet = ctx->buffer.extract_packet();
        if (!packet.has_value()) {
            return true;
        }
        ctx->result = std::move(*packet);
        return false;
    }
};

struct FilteredReadContext {
    utils::TransportProtocol proto;
    TcpDnsBuffer buffer;
    std::function<ldns_pkt_ptr(std::vector<uint8_t>)> filter;
    ldns_pkt_ptr packet;

    bool offer(std::vector<uint8_t> message) {
        ldns_pkt_ptr accepted = filter(std::move(message));
        if (!accepted) {
            return true;
        }
        packet = std::move(accepted);
        return false;
    }

    static bool on_read(void *arg, Uint8View data) {
        auto *ctx = static_cast<FilteredReadContext *>(arg);
        if (ctx->proto == utils::TP_UDP) {
            return ctx->offer(std::vector<uint8_t>(data.begin(), data.end()));
        }
        // One read can carry several messages. store() returns the bytes it did not take, and the
        // loop feeds them back after each rejected message. With one and a half messages, the
        // first pass offers the whole one; if the filter rejects it, the second pass stores the
        // half, extracts nothing and returns true to wait for more.
        while (!data.empty()) {
            data = ctx->buffer.store(data);
            std::optional<std::vector<uint8_t>> message = ctx->buffer.extract_packet();
            if (!message.has_value()) {
                return true;
            }
            if (!ctx->offer(std::move(*message))) {
                return false;
            }
        }
        return true;
    }
};

} // namespace

coro::Task<Result<std::vector<uint8_t>, SocketError>> AioSocket::receive_dns_packet(
        std::optional<std::chrono::microseconds> timeout) {
    PacketReadContext ctx{m_socket->get_protocol(), {}, {}};
    Error<SocketError> error = co_await receive({&PacketReadContext::on_read, &ctx}, timeout);
    if (error) {
        co_return error;
    }
    co_return std::move(ctx.result);
}

coro::Task<Result<ldns_pkt_ptr, SocketError>> AioSocket::receive_dns_packet_filtered(
        std::optional<std::chrono::microseconds> timeout, std::function<ldns_pkt_ptr(std::vector<uint8_t>)> filter) {
    FilteredReadContext ctx{m_socket->get_protocol(), {}, std::move(filter), nullptr};
    Error<SocketError> error = co_await receive({&FilteredReadContext::on_read, &ctx}, timeout);
    if (error) {
        co_return error;
    }
    co_return std::move(ctx.packet);
}

Error<SocketError> send_dns_packet(Socket *socket, Uint8View message) {
    if (socket->get_protocol() != utils::TP_TCP) {
        return socket->send(message);
    }
    if (message.size() > 0xffff) {
        // the prefix cannot hold the length
        return make_error(SE_GENERIC_ERROR, fmt::format("DNS message of {} bytes is too long for TCP", message.size()));
    }
    // The length goes first as two bytes, high byte first: a message of 300 bytes gets the prefix
    // 0x01 0x2C and a buffer of 302 bytes, sent in one call.
    std::vector<uint8_t> buffer(message.size() + 2);
    buffer[0] = uint8_t(message.size() >> 8);
    buffer[1] = uint8_t(message.size());
    std::copy(message.begin(), message.end(), buffer.begin() + 2);
    return socket->send({buffer.data(), buffer.size()});
}

} // namespace qv::dns
