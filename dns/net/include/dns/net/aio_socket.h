#pragma once

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.h"
#include "dns/net/coro.h"
#include "dns/net/ldns_pkt_ptr.h"
#include "dns/net/socket.h"
#include "dns/net/tcp_dns_buffer.h"

namespace qv::dns {

class EventLoop;

/**
 * Single operations with one completion each over a `Socket`: connect, send, and receive
 * until the read callback says done, with a completion function or `co_await`.
 * At most one connect or receive is in progress. Loop thread only.
 * Destroying it with an operation in progress deletes the socket, then completes the
 * operation with an error (SE_CONNECTION_REFUSED for a connect, SE_GENERIC_ERROR for a
 * receive, or the error the socket reported). A completion function is called inside the
 * destructor; an awaiting coroutine is resumed on a later loop turn instead, and not at
 * all when its frame is destroyed first.
 */
class AioSocket {
public:
    using Handler = std::function<void(Error<SocketError>)>;

    /** Called with each received chunk; returns true to read on, false when done. */
    struct OnReadCallback {
        bool (*func)(void *arg, Uint8View data) = nullptr;
        void *arg = nullptr;
    };

    struct ConnectParameters {
        EventLoop *loop = nullptr;
        const AddressVariant *peer = nullptr;
        std::optional<std::chrono::microseconds> timeout;
    };

    /** Awaiting it yields the operation's error (empty on success). */
    class Awaitable {
    public:
        Awaitable(AioSocket *socket, std::function<void(Handler)> start);
        Awaitable(Awaitable &&) = default;
        ~Awaitable();
        bool await_ready() const noexcept {
            return false;
        }
        bool await_suspend(std::coroutine_handle<> h);
        Error<SocketError> await_resume();

    private:
        struct State;
        AioSocket *m_socket;
        std::function<void(Handler)> m_start;
        std::shared_ptr<State> m_state;
    };

    explicit AioSocket(std::unique_ptr<Socket> socket);
    ~AioSocket();

    AioSocket(const AioSocket &) = delete;
    AioSocket &operator=(const AioSocket &) = delete;

    Socket *get_underlying() const {
        return m_socket.get();
    }

    /**
     * Deletes the socket now; an operation in progress completes as at destruction. Nothing
     * may be started afterwards.
     */
    void close();

    /** `handler` is called exactly once; at once with SE_ASYNC_OPERATION_IN_PROGRESS or the socket's refusal. */
    void connect(ConnectParameters params, Handler handler);
    Awaitable connect(ConnectParameters params);

    /** Hands the bytes to the socket; does not wait. */
    Error<SocketError> send(Uint8View data);

    /**
     * Reads until `on_read` returns false (success) or the socket fails or closes (its error;
     * none for an orderly close). `timeout` arms the socket's time-out (SE_TIMED_OUT).
     */
    void receive(OnReadCallback on_read, std::optional<std::chrono::microseconds> timeout, Handler handler);
    Awaitable receive(OnReadCallback on_read, std::optional<std::chrono::microseconds> timeout);

    /** `qv::dns::send_dns_packet` on the owned socket. */
    Error<SocketError> send_dns_packet(Uint8View message);

    /** One DNS message (one datagram, or one length-framed message); empty when the socket closed first. */
    coro::Task<Result<std::vector<uint8_t>, SocketError>> receive_dns_packet(
            std::optional<std::chrono::microseconds> timeout);

    /** The first message the filter turns into a packet; others are dropped. No packet when the socket closed first. */
    coro::Task<Result<ldns_pkt_ptr, SocketError>> receive_dns_packet_filtered(
            std::optional<std::chrono::microseconds> timeout, std::function<ldns_pkt_ptr(std::vector<uint8_t>)> filter);

private:
    enum Operation { OP_NONE, OP_CONNECT, OP_RECEIVE };

    void complete();

    static void on_connected(void *arg);
    static void on_read(void *arg, Uint8View data);
    static void on_close(void *arg, Error<SocketError> error);

    Logger m_log{"AioSocket"};
    uint64_t m_id;
    std::unique_ptr<Socket> m_socket;
    OnReadCallback m_on_read;
    Error<SocketError> m_pending_error;
    Handler m_handler;
    Operation m_operation = OP_NONE;
    // The pending handler resumes a coroutine: from the destructor it is posted to this loop.
    bool m_handler_resumes = false;
    EventLoop *m_loop = nullptr;
};

/** One DNS message: unchanged on UDP, behind its two-byte big-endian length in one send on TCP. */
Error<SocketError> send_dns_packet(Socket *socket, Uint8View message);

} // namespace qv::dns
