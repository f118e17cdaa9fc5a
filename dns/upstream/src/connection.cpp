/*
 * Runs many DNS queries at once over one TCP connection and keeps a pool of such connections for
 * an upstream. perform_request gives the query an id of its own, waits in m_requests until the
 * connection is up, sends, and waits there again for the reply; the socket callbacks and deadlines
 * wake it through resume_request and finish_request. The table holds plain pointers into coroutine
 * frames, so RequestCleanup must take an entry out before its frame goes. Waking a request runs
 * its caller's code, which may drop the connection: callbacks hold a share of it, and coroutines
 * check a weak pointer after each wait.
 */
#include "dns/upstream/connection.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>

#include "dns/net/aio_socket.h"
#include "dns/net/socket_factory.h"
#include "dns/upstream/dns_message.h"

// Connection lines: "{function}: [id={} addr={}] {text}"
#define CONN_LOG_(conn, lvl, fmtstr, ...)                                                                              \
    QV_LOG_((conn)->m_log, lvl, "{}: [id={} addr={}] " fmtstr, __func__, (conn)->m_id, (conn)->addr_str(),             \
            ##__VA_ARGS__)

namespace qv::dns {

namespace {

// Shared by all connections; it wraps from 65535 to 0.
std::atomic<uint16_t> g_next_request_id{0};

using Clock = std::chrono::steady_clock;

// Never negative: of 5000 ms with 1200 gone 3800 are left, and with 6000 gone the result is 0.
Millis time_left(Millis timeout, Clock::time_point start) {
    auto elapsed = std::chrono::duration_cast<Millis>(Clock::now() - start);
    return std::max(timeout - elapsed, Millis{0});
}

// The id is the first two bytes, high byte first: 0x12 0x34 reads as 0x1234. The message must hold
// at least two bytes.
uint16_t read_id(const Uint8Vector &message) {
    return uint16_t((message[0] << 8) | message[1]);
}

void write_id(Uint8Vector &message, uint16_t id) {
    message[0] = uint8_t(id >> 8);
    message[1] = uint8_t(id);
}

// Only `text` is lowered, so `prefix` must be given in lower case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

// Cancels the request's deadlines and takes it out of the table when its task ends, also
// when the task is destroyed while it waits; the last request of a retired connection
// closes it.
struct DnsFramedConnection::RequestCleanup {
    EventLoop *loop;
    std::weak_ptr<DnsFramedConnection> connection;
    Connection::Request *request;

    ~RequestCleanup() {
        for (auto *deadline : {&request->connect_deadline, &request->reply_deadline}) {
            if (deadline->has_value()) {
                loop->cancel(**deadline);
            }
        }
        if (std::shared_ptr<DnsFramedConnection> self = connection.lock()) {
            auto &table = self->m_requests;
            // The pointer is compared too: once this request has left the table, its id may belong
            // to a newer one.
            if (auto it = table.find(request->id); it != table.end() && it->second == request) {
                table.erase(it);
            }
            // A retired connection stays open until its last request ends. The close is queued on
            // the loop because this destructor may run in the middle of another method of the
            // connection.
            if (self->m_retired && table.empty() && self->m_state != CS_CLOSED) {
                self->close_later(make_error(DE_CONNECTION_ERROR));
            }
        }
        if (!request->completed) {
            request->result = make_error(DE_SHUTTING_DOWN);
            request->completed = true;
        }
    }
};

// Puts the request in the table until the connection is up. The first request on an idle
// connection starts the connect; those that come while it is connecting only join the table.
struct DnsFramedConnection::ConnectAwaitable {
    DnsFramedConnection *connection;
    Request *request;
    bool await_ready() const noexcept {
        return false;
    }
    void await_suspend(std::coroutine_handle<> h) const {
        request->waiter = h;
        connection->m_requests[request->id] = request;
        if (connection->m_state == CS_IDLE) {
            // Never resumes the waiter itself: failures known at once are reported on the next turn.
            connection->connect();
        }
    }
    void await_resume() const noexcept {
    }
};

// Enters the request in the table, again if it waited for the connect, since resume_request took
// it out then.
struct DnsFramedConnection::ReplyAwaitable {
    DnsFramedConnection *connection;
    Request *request;
    bool await_ready() const noexcept {
        return false;
    }
    void await_suspend(std::coroutine_handle<> h) const {
        QV_LOG_(connection->m_log, LOG_LEVEL_DEBUG, "{}: Waiting response...", "await_suspend");
        request->waiter = h;
        connection->m_requests[request->id] = request;
    }
    void await_resume() const noexcept {
    }
};

DnsFramedConnection::DnsFramedConnection(EventLoop &loop, std::weak_ptr<ConnectionPoolBase> pool, std::string address)
        : Connection(loop, std::move(pool), std::move(address)) {
}

// Wakes the remaining requests with DE_SHUTTING_DOWN. Weak pointers to the connection have expired
// by now, so the woken coroutines and their RequestCleanup leave its members alone. The ids are
// copied first because finish_request erases from the table.
DnsFramedConnection::~DnsFramedConnection() {
    m_socket.reset();
    std::vector<uint16_t> ids;
    ids.reserve(m_requests.size());
    for (auto &[id, request] : m_requests) {
        ids.push_back(id);
    }
    for (uint16_t id : ids) {
        DnsFramedConnection::finish_request(id, make_error(DE_SHUTTING_DOWN));
    }
}

std::string DnsFramedConnection::addr_str() const {
    if (const auto *addr = std::get_if<SocketAddress>(&m_peer); addr != nullptr && addr->valid()) {
        return fmt::format("{}({})", m_address, addr->str());
    }
    return fmt::format("{}()", m_address);
}

// Sends one query and returns its reply with the caller's own id put back. One timeout covers both
// connecting and waiting: if the connect takes 1200 of 5000 ms, the reply has 3800 ms left.
coro::Task<ConnectionResult> DnsFramedConnection::perform_request(Uint8View request_bytes, Millis timeout) {
    // The id in the first two bytes is read and overwritten below.
    if (request_bytes.size() < 2) {
        co_return make_error(DE_REQUEST_PACKET_TOO_SHORT);
    }
    std::weak_ptr<DnsFramedConnection> weak = m_self;
    // A private copy: the id is rewritten in it, and the caller's view need not last through the
    // waits.
    Uint8Vector bytes(request_bytes.begin(), request_bytes.end());

    std::optional<uint16_t> id = free_id();
    if (!id.has_value()) {
        co_return make_error(DE_INTERNAL_ERROR, "No free query id on the connection");
    }
    // Declared after `bytes`, which its query view points into, and before `cleanup`, which uses
    // it; locals are destroyed in reverse order, so each outlives its user.
    Request request;
    request.id = *id;
    request.connection = this;
    request.query = {bytes.data(), bytes.size()};
    Clock::time_point start = Clock::now();
    // Callers may pick equal ids, so each query travels under one that is free on this connection.
    // A query with id 0x1234 may go out as 7, and the reply's 7 is turned back into 0x1234 at the
    // end.
    request.saved_id = read_id(bytes);
    write_id(bytes, request.id);
    // Kept outside the object, because cleanup has to cancel deadlines even after the connection
    // is gone.
    EventLoop *loop = &m_loop;
    RequestCleanup cleanup{loop, weak, &request};

    // A deadline holds only a weak pointer and the id, so firing after the connection is gone or
    // the request has left the table does nothing.
    auto start_deadline = [loop, weak, id = request.id](Millis left) {
        return loop->schedule(left, [weak, id] {
            if (auto self = weak.lock()) {
                self->finish_request(id, make_error(DE_TIMED_OUT));
            }
        });
    };

    request.timeout = time_left(timeout, start);
    request.connect_deadline = start_deadline(request.timeout);

    if (m_state == CS_CLOSED) {
        co_return make_error(DE_CONNECTION_ERROR);
    }
    if (m_state != CS_CONNECTED) {
        co_await ConnectAwaitable{this, &request};
    }
    // The connection may have been destroyed during the wait; past this point its members are
    // used.
    if (weak.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    // A result here means that the connect failed or the time ran out; a successful connect wakes
    // the request without one.
    if (request.result.has_value()) {
        co_return std::move(*request.result);
    }

    if (auto error = send_dns_packet(m_socket.get(), {bytes.data(), bytes.size()})) {
        QV_LOG_(m_log, LOG_LEVEL_INFO, "{}: Error sending :(", "perform_request");
        co_return make_error(DE_SOCKET_ERROR, "", error);
    }

    // Remembered to tell a silent connection from one slow query when the deadline fires.
    request.replies_at_send = m_replies;
    request.timeout = time_left(timeout, start);
    request.reply_deadline = start_deadline(request.timeout);
    co_await ReplyAwaitable{this, &request};

    if (weak.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    if (!request.result.has_value()) {
        co_return make_error(DE_INTERNAL_ERROR);
    }
    ConnectionResult result = std::move(*request.result);
    // Only total silence retires the connection. With 12 replies counted at the send and still 12
    // at the timeout it is retired; with 13 another query was answered meanwhile, and it stays in
    // use.
    if (result.has_error() && result.error()->code == DE_TIMED_OUT && m_replies == request.replies_at_send) {
        retire();
    }
    if (result.has_value() && result->size() >= 2) {
        write_id(*result, request.saved_id);
    }
    co_return result;
}

// Makes 65536 tries, as many as there are ids, and gives nothing when none of them is free on this
// connection.
std::optional<uint16_t> DnsFramedConnection::free_id() const {
    for (size_t tries = 0; tries <= UINT16_MAX; ++tries) {
        uint16_t id = g_next_request_id.fetch_add(1);
        if (!m_requests.contains(id)) {
            return id;
        }
    }
    return std::nullopt;
}

// The pool stops handing out a retired connection, but requests already on it go on waiting for
// their replies; RequestCleanup closes it after the last.
void DnsFramedConnection::retire() {
    if (m_retired || m_state == CS_CLOSED) {
        return;
    }
    m_retired = true;
    CONN_LOG_(this, LOG_LEVEL_DEBUG, "Retired: a request timed out with no reply since it was sent");
}

// Closes on a later turn of the loop. connect() runs inside await_suspend, where an immediate
// on_close would resume the very coroutine that is being suspended.
void DnsFramedConnection::close_later(Error<DnsError> error) {
    m_loop.submit([weak = m_self, error = std::move(error)]() mutable {
        if (auto self = weak.lock()) {
            self->on_close(std::move(error));
        }
    });
}

void DnsFramedConnection::connect() {
    // Set before anything can fail, so further requests wait for this attempt and do not start
    // their own.
    m_state = CS_CONNECTING;
    std::shared_ptr<ConnectionPoolBase> pool = m_pool.lock();
    std::shared_ptr<Upstream> upstream = pool ? pool->m_upstream.lock() : nullptr;
    if (!upstream) {
        close_later(make_error(DE_SHUTTING_DOWN));
        return;
    }
    const UpstreamOptions &options = upstream->options();
    m_socket = upstream->config().socket_factory->make_socket(
            {utils::TP_TCP, options.outbound_interface, options.ignore_proxy_settings});
    if (!m_socket) {
        close_later(make_error(DE_INTERNAL_ERROR, "No TCP socket"));
        return;
    }

    std::string_view address = m_address;
    if (starts_with_nocase(address, "tcp://")) {
        address.remove_prefix(6);
    }
    address = address.substr(0, address.find('/'));
    SocketAddress peer_address(address);
    if (peer_address.port() == 0) {
        peer_address.set_port(53);
    }
    AddressVariant peer = peer_address;
    Error<SocketError> error = m_socket->connect({
            &m_loop,
            &peer,
            {&DnsFramedConnection::on_connected, &DnsFramedConnection::on_read, &DnsFramedConnection::on_close, this},
            std::chrono::microseconds(upstream->config().timeout),
    });
    if (error) {
        CONN_LOG_(this, LOG_LEVEL_ERROR, "Failed to start connect: {}", error->str());
        close_later(make_error(DE_SOCKET_ERROR, "", error));
    }
}

void DnsFramedConnection::on_connected(void *arg) {
    auto *conn = static_cast<DnsFramedConnection *>(arg);
    // Holds a share while requests are resumed, since one of them may release the last other one.
    std::shared_ptr<DnsFramedConnection> self = conn->m_self.lock();
    if (!self) {
        return;
    }
    CONN_LOG_(conn, LOG_LEVEL_TRACE, "{}", "on_connected");
    if (conn->m_state == CS_CLOSED) {
        CONN_LOG_(conn, LOG_LEVEL_TRACE, "Already closed");
        return;
    }
    conn->m_state = CS_CONNECTED;
    // Zero leaves the timeout given at connect in place.
    if (conn->m_idle_timeout.count() != 0) {
        conn->m_socket->set_timeout(conn->m_idle_timeout);
    }
    // Resumed requests erase themselves and come back to wait for replies, so the loop walks a
    // copy of the ids and wakes each waiting request once.
    std::vector<uint16_t> ids;
    ids.reserve(conn->m_requests.size());
    for (auto &[id, request] : conn->m_requests) {
        ids.push_back(id);
    }
    for (uint16_t id : ids) {
        conn->resume_request(id);
    }
    CONN_LOG_(conn, LOG_LEVEL_TRACE, "{} finished", "on_connected");
}

// Wakes a request without a result, which perform_request takes as "connected, go on and send".
void DnsFramedConnection::resume_request(uint16_t id) {
    auto it = m_requests.find(id);
    if (it == m_requests.end()) {
        return;
    }
    Request *request = it->second;
    m_requests.erase(it);
    // The coroutine may run to its end inside resume() and destroy the request, so the handle is
    // taken out first and the request is not touched afterwards.
    if (auto waiter = std::exchange(request->waiter, {})) {
        waiter.resume();
    }
}

void DnsFramedConnection::on_read(void *arg, Uint8View data) {
    auto *conn = static_cast<DnsFramedConnection *>(arg);
    std::shared_ptr<DnsFramedConnection> self = conn->m_self.lock();
    if (!self) {
        return;
    }
    CONN_LOG_(conn, LOG_LEVEL_TRACE, "{}", "on_read");
    if (conn->m_state == CS_CLOSED) {
        CONN_LOG_(conn, LOG_LEVEL_TRACE, "Already closed");
        return;
    }
    // One read may carry several messages or part of one. With one and a half, the first pass
    // finishes a request, the second stores the rest and returns until more data comes.
    while (!data.empty()) {
        data = conn->m_input.store(data);
        std::optional<Uint8Vector> message = conn->m_input.extract_packet();
        if (!message.has_value()) {
            return;
        }
        // Counted before the checks below: even a reply that is dropped shows that the peer is
        // answering.
        ++conn->m_replies;
        if (message->size() < 2) {
            // carries no id to match
            continue;
        }
        uint16_t id = read_id(*message);
        CONN_LOG_(conn, LOG_LEVEL_TRACE, "Got response for {}", id);
        CONN_LOG_(conn, LOG_LEVEL_TRACE, "m_requests size: {}", conn->m_requests.size());
        if (Logger::is_enabled(conn->m_log, LOG_LEVEL_TRACE)) {
            for (auto &[request_id, request] : conn->m_requests) {
                CONN_LOG_(conn, LOG_LEVEL_TRACE, "dumped request id: {}", request_id);
            }
        }
        // The request stays in the table, so its real reply or its deadline can still finish it.
        if (auto it = conn->m_requests.find(id); it != conn->m_requests.end()
                && !message::answers_on_connection(it->second->query, {message->data(), message->size()})) {
            // a late answer to an earlier request that had this id
            CONN_LOG_(conn, LOG_LEVEL_DEBUG, "Dropped reply for {}: its question is not the query's", id);
            continue;
        }
        conn->finish_request(id, std::move(*message));
    }
    CONN_LOG_(conn, LOG_LEVEL_TRACE, "{} finished", "on_read");
}

// The first outcome wins: the entry is erased before the waiter runs, so a later reply, deadline
// or close for that id finds nothing and is ignored.
void DnsFramedConnection::finish_request(uint16_t id, ConnectionResult result) {
    auto it = m_requests.find(id);
    if (it == m_requests.end()) {
        return;
    }
    Request *request = it->second;
    m_requests.erase(it);
    request->result.emplace(std::move(result));
    request->completed = true;
    if (auto waiter = std::exchange(request->waiter, {})) {
        waiter.resume();
    }
}

void DnsFramedConnection::on_close(void *arg, Error<SocketError> error) {
    auto *conn = static_cast<DnsFramedConnection *>(arg);
    // A close without a socket error becomes DE_CONNECTION_ERROR, which on_close does not log as
    // an error.
    conn->on_close(error ? make_error(DE_SOCKET_ERROR, "", error) : make_error(DE_CONNECTION_ERROR));
}

// Fails all waiting requests with `error`, which must not be empty, and leaves the pool. A second
// call does nothing.
void DnsFramedConnection::on_close(Error<DnsError> error) {
    std::shared_ptr<DnsFramedConnection> self = m_self.lock();
    if (!self) {
        return;
    }
    CONN_LOG_(this, LOG_LEVEL_TRACE, "{}", "on_close");
    if (m_state == CS_CLOSED) {
        CONN_LOG_(this, LOG_LEVEL_TRACE, "Already closed");
        return;
    }
    if (error->code != DE_CONNECTION_ERROR) {
        CONN_LOG_(this, LOG_LEVEL_TRACE, "{} error {}", "on_close", error->str());
    }
    // Set before any request is woken, so a caller that tries this connection again is refused at
    // once.
    m_state = CS_CLOSED;
    std::vector<uint16_t> ids;
    ids.reserve(m_requests.size());
    for (auto &[id, request] : m_requests) {
        ids.push_back(id);
    }
    for (uint16_t id : ids) {
        finish_request(id, error);
    }
    if (auto pool = m_pool.lock()) {
        // The pool may hold the last other share; `self` keeps the object alive to the end of the
        // method.
        pool->remove_connection(this);
    }
    CONN_LOG_(this, LOG_LEVEL_TRACE, "{} finished", "on_close");
}

ConnectionPoolBase::ConnectionPoolBase(
        EventLoop &loop, const std::shared_ptr<Upstream> &upstream, size_t max_connections)
        : m_max_connections(std::max<size_t>(max_connections, 1))
        , m_loop(loop)
        , m_upstream(upstream)
        , m_name(upstream ? upstream->options().address : std::string{}) {
    QV_LOG_(m_log, LOG_LEVEL_TRACE, "{}: {} Created", "ConnectionPoolBase", m_name);
}

ConnectionPoolBase::~ConnectionPoolBase() {
    QV_LOG_(m_log, LOG_LEVEL_TRACE, "{}: {} Destroyed", "~ConnectionPoolBase", m_name);
    // Connections finish their requests as they go; none may see a half-destroyed list.
    std::vector<ConnectionPtr> connections = std::move(m_connections);
    m_connections.clear();
    connections.clear();
}

// Prefers a connection that is up; otherwise opens another while fewer than m_max_connections are
// unretired, and at the limit picks a random one of those. Retired connections take no place: with
// a limit of 2, one retired and one connecting, a new one is created.
ConnectionPtr ConnectionPoolBase::get() {
    std::vector<size_t> serving;
    serving.reserve(m_connections.size());
    for (size_t i = 0; i < m_connections.size(); ++i) {
        const ConnectionPtr &connection = m_connections[i];
        if (connection->retired()) {
            continue;
        }
        if (connection->m_state == Connection::CS_CONNECTED) {
            return connection;
        }
        serving.push_back(i);
    }
    if (serving.size() < m_max_connections) {
        return create_connection();
    }
    return m_connections[serving[connection_pool_random_index(serving.size())]];
}

void ConnectionPoolBase::remove_connection(const Connection *connection) {
    auto it = std::find_if(m_connections.begin(), m_connections.end(), [&](const ConnectionPtr &c) {
        return c.get() == connection;
    });
    if (it != m_connections.end()) {
        // the caller holds its own share while it runs
        m_connections.erase(it);
    }
}

// A uniform index below `n`, which must be from 1 up to what fits in 32 bits. The random number
// times n has the index in its upper 32 bits; products whose lower half is under 2^32 mod n are
// drawn again, as they would favour some indices. For n = 3 the threshold is 1, so only the draw 0
// is rejected and each index keeps 1431655765 draws.
size_t connection_pool_random_index(size_t n) {
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    // The generator is shared by all threads and is not thread-safe itself.
    std::scoped_lock l(mutex);
    uint64_t threshold = (uint64_t(1) << 32) % n;
    while (true) {
        uint64_t product = uint64_t(uint32_t(generator())) * n;
        if (uint32_t(product) >= threshold) {
            return size_t(product >> 32);
        }
    }
}

} // namespace qv::dns
