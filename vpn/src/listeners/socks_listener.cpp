/*
 * Adapts a SOCKS5 engine to the client listener interface, translating calls and events in both
 * directions. init() creates and starts the engine, whose events then arrive at the static
 * engine_handler(), which turns them into client events for the stored handler or passes them to
 * the parent. A connect request goes up to the handler, and its verdict comes back through
 * complete_connect_request() under the same connection id. m_engine doubles as the running flag:
 * while it is null, calls on connections do nothing or return a failure or empty value. Deferred
 * closes run on the parent's event loop and are tracked in m_pending_closes, so deinit() can drop
 * them.
 */
#include "vpn/socks_listener.h"

#include "upstreams/connect_request.h"
#include "vpn/vpn_client.h"

namespace qv {

// Argument of a deferred close. It holds a raw listener pointer, so a queued task must not outlive
// the listener.
struct SocksListener::CloseTask {
    SocksListener *listener;
    uint64_t id;
    bool graceful;
};

// Null credentials become empty strings, because building a std::string from a null pointer is
// undefined.
SocksListener::SocksListener(const VpnSocksListenerConfig &config)
        : m_listen_address(&config.address.sa)
        , m_username(config.username != nullptr ? config.username : "")
        , m_password(config.password != nullptr ? config.password : "") {
}

SocksListener::~SocksListener() {
    deinit();
}

int SocksListener::init(ListenerOwner *parent, ClientHandler handler) {
    m_parent = parent;
    m_handler = handler;

    Socks5ListenerConfig config;
    config.loop = parent->event_loop();
    config.listen_address = m_listen_address;
    config.timeout = parent->listener_timeout_ms();
    config.socket_manager = parent->socket_manager();
    config.read_threshold = parent->read_threshold();
    config.username = m_username;
    config.password = m_password;
    // The engine gets this object's address as its callback argument, so the listener must stay in
    // place while the engine exists.
    Socks5ListenerHandler engine_handler{&SocksListener::engine_handler, this};

    m_engine = socks5_listener_create(&config, &engine_handler);
    if (m_engine == nullptr) {
        errlog(m_log, "Failed to create SOCKS listener");
        deinit();
        return CLIR_ERROR;
    }
    if (int result = socks5_listener_start(m_engine); result != SOCKS5L_START_OK) {
        errlog(m_log, "Failed to start SOCKS listener");
        deinit();
        // Only the address-in-use result keeps its own code, so the caller can tell it from other
        // start failures, which all become CLIR_ERROR.
        return result == SOCKS5L_START_ADDR_IN_USE ? CLIR_ADDR_IN_USE : CLIR_ERROR;
    }
    parent->set_socks_listener_address(socks5_listener_listen_address(m_engine));
    return CLIR_OK;
}

// Can be called repeatedly: init() uses it after a failure at either step, and the destructor
// calls it again.
void SocksListener::deinit() {
    if (m_engine != nullptr) {
        socks5_listener_stop(m_engine);
        socks5_listener_destroy(m_engine);
        m_engine = nullptr;
    }
    // Dropping the handles cancels closes still queued, which would otherwise run with a pointer
    // to a listener that may be gone.
    m_pending_closes.clear();
}

void SocksListener::complete_connect_request(uint64_t id, ClientConnectResult result) {
    if (m_engine == nullptr) {
        return;
    }
    // A result that matches no case below is answered as refused.
    int engine_result = S5LCR_REFUSED;
    switch (result) {
    case CCR_PASS:
        engine_result = S5LCR_SUCCESS;
        break;
    case CCR_DROP:
        engine_result = S5LCR_DROPPED;
        break;
    case CCR_REJECT:
        engine_result = S5LCR_REFUSED;
        break;
    case CCR_UNREACH:
        engine_result = S5LCR_UNREACHABLE;
        break;
    }
    socks5_listener_complete_connect_request(m_engine, id, engine_result);
}

void SocksListener::close_connection(uint64_t id, bool graceful, bool async) {
    if (m_engine == nullptr) {
        return;
    }
    if (!async) {
        socks5_listener_close_connection(m_engine, id, graceful);
        return;
    }
    // The callbacks are captureless lambdas, so the listener, id and graceful flag travel in a
    // heap object that finalize deletes; the action must not free it.
    VpnEventLoopTask task{
            .arg = new CloseTask{this, id, graceful},
            .action =
                    [](void *arg, int64_t task_id) {
                        auto *close = static_cast<CloseTask *>(arg);
                        SocksListener *self = close->listener;
                        // Forget our own handle first so that nothing cancels a task that is running.
                        if (auto node = self->m_pending_closes.extract(event_loop::AutoTaskId(task_id))) {
                            // Set elements are const in place, so the handle is extracted as a
                            // node before release() makes it give up the task id.
                            node.value().release();
                        }
                        if (self->m_engine != nullptr) {
                            socks5_listener_close_connection(self->m_engine, close->id, close->graceful);
                        }
                    },
            .finalize =
                    [](void *arg) {
                        delete static_cast<CloseTask *>(arg);
                    },
    };
    event_loop::AutoTaskId handle = event_loop::submit(m_parent->event_loop(), task);
    // An empty handle means there is no queued task to track.
    if (handle.has_value()) {
        m_pending_closes.insert(std::move(handle));
    }
}

// All or nothing for the caller: the full length on success, -1 otherwise, never a partial count.
int SocksListener::send(uint64_t id, const uint8_t *data, size_t length) {
    if (m_engine == nullptr || socks5_listener_send_data(m_engine, id, data, length) != 0) {
        return -1;
    }
    return int(length);
}

void SocksListener::consume(uint64_t, size_t) {
}

FlowControlInfo SocksListener::flow_control_info(uint64_t id) {
    // Without an engine both sizes are zero, so the caller sees no room to send.
    if (m_engine == nullptr) {
        return {0, 0};
    }
    Socks5FlowCtrlInfo info = socks5_listener_flow_ctrl_info(m_engine, id);
    return {info.send_buffer_size, info.send_window_size};
}

void SocksListener::turn_read(uint64_t id, bool on) {
    if (m_engine != nullptr) {
        socks5_listener_turn_read(m_engine, id, on);
    }
}

SocketAddress SocksListener::listen_address() const {
    return m_engine != nullptr ? socks5_listener_listen_address(m_engine) : SocketAddress{};
}

// The real type behind data depends on the event. Client events built here are locals, so the
// handler must copy whatever it needs after returning.
void SocksListener::engine_handler(void *arg, int event, void *data) {
    auto *self = static_cast<SocksListener *>(arg);
    switch (event) {
    case SOCKS5L_EVENT_GENERATE_CONN_ID:
        *static_cast<uint64_t *>(data) = self->m_parent->new_listener_connection_id();
        break;
    case SOCKS5L_EVENT_CONNECT_REQUEST: {
        const auto *request = static_cast<const Socks5ConnectRequestEvent *>(data);
        TunnelAddress destination;
        switch (request->dst->kind) {
        case Socks5Destination::ADDRESS:
            destination = request->dst->address;
            break;
        case Socks5Destination::HOST_NAME:
            // A disallowed name is answered at once as CCR_REJECT, which reaches the engine as
            // S5LCR_REFUSED, and the client handler never hears of the request.
            if (!is_client_host_name_allowed(request->dst->host)) {
                dbglog(self->m_log, "[L:{}] Refusing a host name that cannot be tunnelled", request->id);
                self->complete_connect_request(request->id, CCR_REJECT);
                return;
            }
            destination = NamePort{request->dst->host, request->dst->port};
            break;
        default:
            // An unknown destination kind is still passed on, with an empty address.
            destination = SocketAddress{};
            break;
        }
        ClientConnectRequestEvent event{request->id, request->protocol, request->src, &destination, request->app_name};
        self->m_handler.func(self->m_handler.arg, CLIENT_EVENT_CONNECT_REQUEST, &event);
        break;
    }
    case SOCKS5L_EVENT_CONNECTION_ACCEPTED:
        // The engine's data goes through unconverted, so its layout must match what the handler
        // expects for this event. The closed event below relies on the same.
        self->m_handler.func(self->m_handler.arg, CLIENT_EVENT_CONNECTION_ACCEPTED, data);
        break;
    case SOCKS5L_EVENT_READ: {
        auto *read = static_cast<Socks5ReadEvent *>(data);
        ClientReadEvent event{read->id, read->data, read->length, 0};
        self->m_handler.func(self->m_handler.arg, CLIENT_EVENT_READ, &event);
        // The handler writes its result into the local event, so it has to be copied back for the
        // engine to see it.
        read->result = event.result;
        break;
    }
    case SOCKS5L_EVENT_DATA_SENT: {
        const auto *sent = static_cast<const Socks5DataSentEvent *>(data);
        ClientDataSentEvent event{sent->id, sent->bytes};
        self->m_handler.func(self->m_handler.arg, CLIENT_EVENT_DATA_SENT, &event);
        break;
    }
    case SOCKS5L_EVENT_CONNECTION_CLOSED:
        self->m_handler.func(self->m_handler.arg, CLIENT_EVENT_CONNECTION_CLOSED, data);
        break;
    case SOCKS5L_EVENT_PROTECT_SOCKET:
        self->m_parent->protect_socket(static_cast<SocketProtectEvent *>(data));
        break;
    default:
        break;
    }
}

} // namespace qv
