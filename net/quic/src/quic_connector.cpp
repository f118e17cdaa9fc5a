/*
 * Opens a QUIC client connection up to the server's first datagram, then hands the socket and the
 * connection to the owner. A connect call builds the socket, configuration, timer and connection,
 * sends the first packets, and lets the timer drive resends until a datagram arrives or the
 * deadline passes. That datagram is not fed to the connection here; it is kept raw and given out
 * with the result. Errors found while setting up are returned directly, while later outcomes
 * arrive as a READY or ERROR event. After READY the owner calls quic_connector_get_result, which
 * moves ownership; until then the connector still frees everything.
 */
#include "net/quic/quic_connector.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <unistd.h>

#include <event2/event.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "common/event_loop.h"
#include "common/socket_address.h"
#include "net/udp_socket.h"

namespace qv {

namespace {

// Sizes the send and receive buffers and both payload limits in the configuration, so they have to
// change together.
constexpr size_t DATAGRAM_SIZE = 1350;
constexpr size_t SCID_LENGTH = 16;
// Value of ETIMEDOUT on Linux, reported for both kinds of timeout whatever number the platform's
// errno uses.
constexpr int ETIMEDOUT_CODE = 110;

// "h3", "h3-29", "h3-28", "h3-27"
constexpr uint8_t ALPN[] = {2, 'h', '3', 5, 'h', '3', '-', '2', '9', 5, 'h', '3', '-', '2', '8', 5, 'h', '3', '-', '2',
        '7'};
// Each name is preceded by its length byte: 3 bytes for "h3" and 6 for each of the three drafts, 3
// + 3 * 6 = 21.
static_assert(sizeof(ALPN) == 21);

// 100 MiB for the connection against 1 MiB per stream, so a single stream can take at most a
// hundredth of the initial credit.
constexpr uint64_t INITIAL_MAX_DATA = 104857600;
constexpr uint64_t INITIAL_MAX_STREAM_DATA = 1048576;
constexpr uint64_t INITIAL_MAX_STREAMS = 4096;
constexpr uint64_t CONNECTION_WINDOW = 104857600;
constexpr uint64_t STREAM_WINDOW = 1048576;

struct ConfigDeleter {
    void operator()(QuicConfig *config) const {
        quic_config_free(config);
    }
};

} // namespace

// Owns the socket, connection and timer during an attempt. Pointers are nulled once released or
// handed over, because a later connect or destroy goes over them again.
struct QuicConnector {
    QuicConnectorParameters params;
    UdpSocket *socket = nullptr;
    QuicConn *conn = nullptr;
    event *timer = nullptr;
    SSL *ssl = nullptr; // owned by `conn`
    // The result points into this array, so the first datagram is readable only while the
    // connector lives and no new attempt overwrites it.
    uint8_t buffer[DATAGRAM_SIZE] = {};
    size_t received = 0;
    // Absolute boot-time clock value, set once per attempt, so resends do not extend it.
    int64_t deadline_ns = 0;
    // Set while a failure waits to be reported; it blocks a second failure and keeps a late
    // datagram from completing the attempt.
    std::optional<int64_t> completion_task;
    bool has_error = false;
    VpnError error{0, nullptr};
    bool has_result = false;
    bool result_taken = false;
    QuicConnectorResult result{};
};

namespace {

void raise(QuicConnector *c, QuicConnectorEvent what, void *data) {
    c->params.handler.func(c->params.handler.arg, what, data);
}

void release_timer(QuicConnector *c) {
    if (c->timer != nullptr) {
        event_free(c->timer);
        c->timer = nullptr;
    }
}

// Raising the event is the last step: the handler may destroy the connector.
void complete(QuicConnector *c) {
    // The timer goes first so that it cannot fire on a connection that is freed or handed over
    // below.
    release_timer(c);
    if (c->has_error) {
        quic_conn_free(c->conn);
        c->conn = nullptr;
        c->ssl = nullptr;
        udp_socket_destroy(c->socket);
        c->socket = nullptr;
        // Copied to the stack because the handler gets a pointer to it and may destroy the
        // connector while using it.
        VpnError error = c->error;
        raise(c, QUIC_CONNECTOR_EVENT_ERROR, &error);
        return;
    }
    int fd = udp_socket_release_fd(c->socket);
    c->socket = nullptr;
    c->result = QuicConnectorResult{fd, c->conn, c->ssl, c->buffer, c->received};
    c->has_result = true;
    raise(c, QUIC_CONNECTOR_EVENT_READY, nullptr);
}

void completion_action(void *arg, int64_t /*task_id*/) {
    auto *c = static_cast<QuicConnector *>(arg);
    // Cleared before reporting, so a destroy or connect made from the handler does not try to
    // cancel the task that is running.
    c->completion_task.reset();
    complete(c);
}

// Defers the report to the event loop, so callers can still return through the connector before
// the handler may destroy it. The first failure wins; later ones are dropped.
void fail(QuicConnector *c, VpnError error) {
    if (c->completion_task.has_value()) {
        return;
    }
    c->has_error = true;
    c->error = error;
    int64_t id = vpn_event_loop_submit(c->params.loop, VpnEventLoopTask{c, completion_action, nullptr});
    if (id >= 0) {
        c->completion_task = id;
        return;
    }
    // A loop that is shutting down takes no task: report now, or the owner would wait forever.
    complete(c);
}

// Writes out every packet the connection has ready, then arms the timer for the earlier of the
// QUIC timeout and the deadline. With 3 s left and a QUIC timeout of 10 s it wakes after 3 s, and
// the check at the top then reports the timeout.
void send(QuicConnector *c) {
    int64_t left = c->deadline_ns - get_boottime_ns();
    if (left <= 0) {
        fail(c, {ETIMEDOUT_CODE, "Timed out waiting for server response"});
        return;
    }
    uint8_t out[DATAGRAM_SIZE];
    for (;;) {
        ssize_t n = quic_conn_send(c->conn, out, sizeof(out));
        if (n == QUIC_ERR_DONE) {
            uint64_t wait = std::min(quic_conn_timeout_as_nanos(c->conn), uint64_t(left));
            // Splits nanoseconds into seconds and microseconds: 1250000000 becomes 1 s and 250000
            // us.
            timeval tv{time_t(wait / 1000000000), suseconds_t(wait % 1000000000 / 1000)};
            event_add(c->timer, &tv);
            return;
        }
        if (n < 0) {
            fail(c, {-1, quic_error_name(int(n))});
            return;
        }
        if (VpnError e = udp_socket_write(c->socket, out, size_t(n)); e.code != 0) {
            fail(c, e);
            return;
        }
    }
}

void timer_callback(evutil_socket_t /*fd*/, short /*what*/, void *arg) {
    auto *c = static_cast<QuicConnector *>(arg);
    // Lets the connection handle its expired timers first, so that the send below picks up the
    // packets this produces.
    quic_conn_on_timeout(c->conn);
    send(c);
}

void udp_handler(void *arg, UdpSocketEvent what, void *data) {
    auto *c = static_cast<QuicConnector *>(arg);
    switch (what) {
    case UDP_SOCKET_EVENT_READABLE: {
        ssize_t n = udp_socket_recv(c->socket, c->buffer, sizeof(c->buffer));
        if (n < 0) {
            int err = errno;
            // A readable socket can still have nothing for us (a datagram dropped on a bad
            // checksum); only real errors, such as a refused port, end the attempt.
            if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
                fail(c, sys_error_from_code(err));
            }
            return;
        }
        c->received = size_t(n);
        // With a failure pending, completing here would report the error now and again from the
        // queued task.
        if (!c->completion_task.has_value()) {
            complete(c);
        }
        return;
    }
    case UDP_SOCKET_EVENT_TIMEOUT:
        fail(c, {ETIMEDOUT_CODE, "UDP socket timed out"});
        return;
    case UDP_SOCKET_EVENT_PROTECT:
        raise(c, QUIC_CONNECTOR_EVENT_PROTECT, data);
        return;
    }
}

QuicConfig *make_config(uint32_t version, uint64_t max_idle_timeout) {
    // Version 0 means the caller has no preference and gets QUIC version 1.
    QuicConfig *config = quic_config_new(version == 0 ? 1 : version);
    if (config == nullptr) {
        return nullptr;
    }
    quic_config_verify_peer(config, true);
    if (quic_config_set_application_protos(config, ALPN, sizeof(ALPN)) != 0) {
        quic_config_free(config);
        return nullptr;
    }
    quic_config_set_max_idle_timeout(config, max_idle_timeout);
    quic_config_set_max_recv_udp_payload_size(config, DATAGRAM_SIZE);
    quic_config_set_max_send_udp_payload_size(config, DATAGRAM_SIZE);
    quic_config_set_initial_max_data(config, INITIAL_MAX_DATA);
    quic_config_set_initial_max_stream_data_bidi_local(config, INITIAL_MAX_STREAM_DATA);
    quic_config_set_initial_max_stream_data_bidi_remote(config, INITIAL_MAX_STREAM_DATA);
    quic_config_set_initial_max_stream_data_uni(config, INITIAL_MAX_STREAM_DATA);
    quic_config_set_initial_max_streams_bidi(config, INITIAL_MAX_STREAMS);
    quic_config_set_initial_max_streams_uni(config, INITIAL_MAX_STREAMS);
    quic_config_set_disable_active_migration(config, true);
    quic_config_set_max_connection_window(config, CONNECTION_WINDOW);
    quic_config_set_max_stream_window(config, STREAM_WINDOW);
    return config;
}

} // namespace

QuicConnector *quic_connector_create(const QuicConnectorParameters *parameters) {
    if (parameters == nullptr || parameters->loop == nullptr || parameters->handler.func == nullptr
            || parameters->socket_manager == nullptr) {
        return nullptr;
    }
    auto *c = new QuicConnector;
    // A shallow copy: the loop and the socket manager must outlive the connector.
    c->params = *parameters;
    return c;
}

// Takes ownership of the SSL object at once, so it is freed on early failures too. A returned
// error means setup failed and no event follows from it; a zero code means the outcome comes
// through the handler.
VpnError quic_connector_connect(QuicConnector *c, const QuicConnectorConnectParameters *p) {
    bssl::UniquePtr<SSL> ssl{p->ssl};
    SocketAddress peer{p->peer};
    auto fail_setup = [c](const char *text) {
        release_timer(c);
        udp_socket_destroy(c->socket);
        c->socket = nullptr;
        return VpnError{-1, text};
    };

    // A new attempt replaces the previous one: its pending report must not complete this
    // attempt, and a hand-over nobody took is dropped.
    if (c->completion_task.has_value()) {
        vpn_event_loop_cancel(c->params.loop, *c->completion_task);
        c->completion_task.reset();
    }
    // Only the descriptor is closed here; the connection of an untaken result is still in `conn`
    // and is freed further down.
    if (c->has_result && !c->result_taken && c->result.fd >= 0) {
        close(c->result.fd);
    }
    c->has_result = false;
    c->result_taken = false;

    udp_socket_destroy(c->socket);
    UdpSocketParameters udp{c->params.loop, {udp_handler, c}, int64_t(p->timeout), peer, c->params.socket_manager, {}};
    c->socket = udp_socket_create(&udp);
    if (c->socket == nullptr) {
        return fail_setup("Failed to create a UDP socket");
    }

    std::unique_ptr<QuicConfig, ConfigDeleter> config{make_config(p->version, p->max_idle_timeout)};
    if (!config) {
        return fail_setup("Failed to create a QUIC config");
    }

    uint8_t scid[SCID_LENGTH];
    if (!RAND_bytes(scid, sizeof(scid))) {
        return fail_setup("Failed to generate connection ID");
    }

    release_timer(c);
    // No descriptor and no flags make this a pure one-shot timer, which `send` arms again after
    // each round.
    c->timer = event_new(vpn_event_loop_get_base(c->params.loop), -1, 0, timer_callback, c);
    if (c->timer == nullptr) {
        return fail_setup("Failed to create a timer");
    }

    SockAddrStorage local = local_sockaddr_from_fd(udp_socket_get_fd(c->socket));
    socklen_t local_length = local.sa.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    quic_conn_free(c->conn);
    // Saved before release() empties the smart pointer.
    c->ssl = ssl.get();
    c->conn = quic_conn_new_client(scid, sizeof(scid), &local.sa, local_length, peer.c_sockaddr(), peer.c_socklen(),
            config.get(), ssl.release());
    if (c->conn == nullptr) {
        c->ssl = nullptr;
        return fail_setup("Failed to create a QUIC connection object");
    }

    c->has_error = false;
    c->received = 0;
    // Milliseconds to nanoseconds: a timeout of 5000 gives a deadline 5000000000 ns from now.
    c->deadline_ns = get_boottime_ns() + int64_t(p->timeout) * 1000000;
    // Nothing may touch the connector after this call: if the loop refuses the task, the error is
    // reported from inside it and the handler may destroy the connector.
    send(c);
    return {0, nullptr};
}

// The first call passes the connection and the duty to close the descriptor to the caller. Later
// calls return the same result with a null connection, so it cannot be taken twice.
std::optional<QuicConnectorResult> quic_connector_get_result(QuicConnector *c) {
    if (!c->has_result) {
        return std::nullopt;
    }
    QuicConnectorResult r = c->result;
    if (c->result_taken) {
        r.conn = nullptr;
    } else {
        c->result_taken = true;
        c->conn = nullptr;
    }
    return r;
}

std::string quic_connector_get_tag(const QuicConnector *c) {
    return c->params.tag;
}

void quic_connector_destroy(QuicConnector *c) {
    if (c == nullptr) {
        return;
    }
    // The queued task holds a raw pointer to the connector and must not run after the delete.
    if (c->completion_task.has_value()) {
        vpn_event_loop_cancel(c->params.loop, *c->completion_task);
    }
    if (c->has_result && !c->result_taken && c->result.fd >= 0) {
        close(c->result.fd);
    }
    quic_conn_free(c->conn);
    release_timer(c);
    udp_socket_destroy(c->socket);
    delete c;
}

} // namespace qv
