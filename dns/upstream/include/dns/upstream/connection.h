#pragma once

#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/defs.h"
#include "common/error.h"
#include "common/logger.h"
#include "dns/net/coro.h"
#include "dns/net/event_loop.h"
#include "dns/net/socket.h"
#include "dns/net/tcp_dns_buffer.h"
#include "dns/upstream/upstream.h"

namespace qv::dns {

class ConnectionPoolBase;

/** A reply's bytes or the error of the request. */
using ConnectionResult = Result<Uint8Vector, DnsError>;

/**
 * A pooled stream connection carrying many DNS queries at once. Loop thread only.
 * See src/connection_pool.md for the order of events.
 */
class Connection {
public:
    enum State : int32_t {
        CS_IDLE = 0, ///< created, never connected
        CS_CONNECTING = 1,
        CS_CONNECTED = 2,
        CS_CLOSED = 3,
    };

    /** One query in flight; lives in its `perform_request` task, the table only points to it. */
    struct Request {
        uint16_t id = 0;       ///< the id on the wire, unique among the connection's waiting requests
        uint16_t saved_id = 0; ///< the caller's id
        Connection *connection = nullptr;
        /** The query as sent; a reply must repeat its question. */
        Uint8View query;
        /** The connection's reply count when the query left; unchanged at the deadline: a silent peer. */
        uint64_t replies_at_send = 0;
        Millis timeout{0}; ///< time left of the caller's budget before the current wait
        std::optional<ConnectionResult> result;
        bool completed = false;
        std::coroutine_handle<> waiter;
        /** The scheduled connect and reply deadlines, cancelled when the request ends. */
        std::optional<EventLoop::TaskId> connect_deadline;
        std::optional<EventLoop::TaskId> reply_deadline;
    };

    Connection(EventLoop &loop, std::weak_ptr<ConnectionPoolBase> pool, std::string address)
            : m_loop(loop)
            , m_pool(std::move(pool))
            , m_address(std::move(address)) {
    }
    virtual ~Connection() = default;

    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    /** Sends one whole DNS message and completes with the reply, which carries the request's own id. */
    virtual coro::Task<ConnectionResult> perform_request(Uint8View request, Millis timeout) = 0;
    virtual void connect() = 0;
    /** Wakes the request waiting for the connection; unknown ids are ignored. */
    virtual void resume_request(uint16_t id) = 0;
    /** Completes the request with `result`; unknown ids drop the result. */
    virtual void finish_request(uint16_t id, ConnectionResult result) = 0;

    State state() const {
        return m_state;
    }
    /** A retired connection takes no new requests and closes once its last one has ended. */
    bool retired() const {
        return m_retired;
    }

    State m_state = CS_IDLE;
    bool m_retired = false;
    EventLoop &m_loop;
    std::weak_ptr<ConnectionPoolBase> m_pool;
    /** The pool's name: the upstream's address text. */
    std::string m_address;
};

using ConnectionPtr = std::shared_ptr<Connection>;

/**
 * DNS messages behind a two-byte length over one TCP socket. Each request travels with an
 * id of its own from a process-wide counter, skipping ids still waiting on this connection;
 * a reply is taken only when it repeats the query's question, and the caller's id is put
 * back into it. A connection on which a request times out with no reply at all since it
 * was sent is retired.
 */
class DnsFramedConnection : public Connection {
public:
    DnsFramedConnection(EventLoop &loop, std::weak_ptr<ConnectionPoolBase> pool, std::string address);
    /** Destroys the socket, then completes every waiting request with DE_SHUTTING_DOWN. */
    ~DnsFramedConnection() override;

    coro::Task<ConnectionResult> perform_request(Uint8View request, Millis timeout) override;
    void connect() override;
    void resume_request(uint16_t id) override;
    void finish_request(uint16_t id, ConnectionResult result) override;

    /** Closes the connection: every waiting request gets `error`, and it leaves the pool. */
    void on_close(Error<DnsError> error);

    std::weak_ptr<DnsFramedConnection> m_self;

protected:
    static void on_connected(void *arg);
    static void on_read(void *arg, Uint8View data);
    static void on_close(void *arg, Error<SocketError> error);

    /** Runs `on_close(error)` on the next loop turn: a waiter is never resumed inside its own suspension. */
    void close_later(Error<DnsError> error);
    std::string addr_str() const;
    /** The next id of the process-wide counter that no waiting request of this connection holds. */
    std::optional<uint16_t> free_id() const;
    /** Stops handing the connection out; see `retired()`. */
    void retire();

    struct ConnectAwaitable;
    struct ReplyAwaitable;
    struct RequestCleanup;

    Logger m_log{"DnsFramedConnection"};
    uint32_t m_id = 0;
    AddressVariant m_peer = SocketAddress{};
    TcpDnsBuffer m_input;
    std::unique_ptr<Socket> m_socket;
    Millis m_idle_timeout{30000};
    std::unordered_map<uint16_t, Request *> m_requests;
    /** Framed messages read so far. */
    uint64_t m_replies = 0;
};

/** Up to a fixed number of connections of one upstream, handed out per exchange. Loop thread only. */
class ConnectionPoolBase : public std::enable_shared_from_this<ConnectionPoolBase> {
public:
    ConnectionPoolBase(EventLoop &loop, const std::shared_ptr<Upstream> &upstream, size_t max_connections);
    virtual ~ConnectionPoolBase();

    ConnectionPoolBase(const ConnectionPoolBase &) = delete;
    ConnectionPoolBase &operator=(const ConnectionPoolBase &) = delete;

    /**
     * The oldest connected connection; else a new one while below the limit (a limit of 0
     * counts as 1); else one chosen at random whatever its state. Retired connections are
     * neither handed out nor counted. Never empty.
     */
    ConnectionPtr get();

    /** Makes, registers and returns a new idle connection. */
    virtual ConnectionPtr create_connection() = 0;

    /** Forgets `connection` (a closed one). */
    void remove_connection(const Connection *connection);

    Logger m_log{"ConnectionPoolBase"};
    size_t m_max_connections;
    EventLoop &m_loop;
    std::vector<ConnectionPtr> m_connections;
    std::weak_ptr<Upstream> m_upstream;
    std::string m_name;
};

/** A pool of connections of type `C` (a `DnsFramedConnection` or a derived class). */
template <typename C>
class ConnectionPool : public ConnectionPoolBase {
public:
    using ConnectionPoolBase::ConnectionPoolBase;

    ConnectionPtr create_connection() override {
        auto connection = std::make_shared<C>(m_loop, weak_from_this(), m_name);
        connection->m_self = connection;
        m_connections.push_back(connection);
        return connection;
    }

    /** One exchange on the connection `get()` gives; its result unchanged. */
    coro::Task<ConnectionResult> perform_request(Uint8View request, Millis timeout) {
        Connection *connection = get().get();
        co_return co_await connection->perform_request(request, timeout);
    }
};

/** Index uniformly below `n` (n >= 1) from the process-wide generator of the pools. */
size_t connection_pool_random_index(size_t n);

} // namespace qv::dns
