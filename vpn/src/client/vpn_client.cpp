/*
 * Runs a VPN client session: it connects to the endpoint, joins listeners and upstreams to the
 * tunnel and reports to the owner. A state machine decides what each event means; its callbacks
 * start the connector, tear the session down or raise events. An opened upstream comes from the
 * connector and is taken over in a posted task, with m_handover covering the gap. Failures wait in
 * pending_error until they are returned or reported. init must precede connect, which needs the
 * bypass upstream; disconnect ends a session, while finalize_disconnect and deinit release what
 * outlasts it.
 */
#include "vpn/vpn_client.h"

#include <atomic>
#include <cerrno>

#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/session_storage.h"
#include "upstreams/direct_upstream.h"
#include "upstreams/fake_upstream.h"
#include "upstreams/http2_upstream.h"
#include "upstreams/http3_upstream.h"
#include "upstreams/upstream_multiplexer.h"
#include "vpn/dns/vpn_dns_factories.h"
#include "vpn/socks_listener.h"
#include "vpn/tun_listener.h"
#include "vpn/tunnel.h"
#include "vpn/vpn.h"

// Every line names the function and the client.
#define VLOG(lvl, fn, fmtstr, ...) QV_LOG_(m_log, lvl, "{}: [{}] " fmtstr, fn, m_id, ##__VA_ARGS__)
// For the static callbacks, which get the client as a void pointer and have no this.
#define SLOG(self, lvl, fn, fmtstr, ...) QV_LOG_((self)->m_log, lvl, "{}: [{}] " fmtstr, fn, (self)->m_id, ##__VA_ARGS__)
#define ERR ::qv::LOG_LEVEL_ERROR
#define WRN ::qv::LOG_LEVEL_WARN
#define INF ::qv::LOG_LEVEL_INFO
#define DBG ::qv::LOG_LEVEL_DEBUG
#define TRC ::qv::LOG_LEVEL_TRACE

namespace qv {

namespace {

std::atomic<uint32_t> g_next_client_id{0};

// Indexed by the enum values, so a new state or event needs its name at the same position.
constexpr const char *CLIENT_STATE_NAMES[] = {"S_DISCONNECTED", "S_CONNECTING", "S_CONNECTED", "S_DISCONNECTING"};
constexpr const char *CLIENT_EVENT_NAMES[] = {"E_RUN_CONNECT", "E_DISCONNECT", "E_DEFERRED_DISCONNECT",
        "E_RUN_PREPARATION_FAIL", "E_SESSION_OPENED", "E_SESSION_CLOSED", "E_SESSION_ERROR", "E_HEALTH_CHECK_ERROR"};

constexpr const char *CLIENT_INVALID_STATE = "Invalid state";
constexpr const char *INTERNAL_ERROR = "Internal error";
constexpr const char *BYPASS_SESSION_FAILED = "Failed to start upstream for direct connections";
constexpr const char *TUNNEL_INIT_FAILED = "Failed to initialize connection tunnelling module";
constexpr const char *BYPASS_INIT_FAILED = "Failed to initialize an upstream for bypassed connections";
constexpr const char *CLIENT_UPSTREAM_INIT_FAILED = "Failed to initialize upstream";
constexpr const char *LISTENER_IN_USE = "Failed to initialize client listener: address in use";
constexpr const char *LISTENER_FAILED = "Failed to initialize client listener";
constexpr const char *DNS_PROXY_LISTENER_FAILED = "Failed to initialize DNS proxy listener";
constexpr const char *DNS_HANDLER_FAILED = "Failed to initialize the DNS handler";
constexpr const char *HEALTH_CHECK_NOT_STARTED = "Failed to start DNS upstream health check";

// A public name that exists to have IPv4 addresses, which suits a check that asks for A records
// only.
constexpr const char *HEALTH_CHECK_HOST = "ipv4only.arpa";

/** Length of each random part of the DNS proxy listener's credentials, bytes before hex. */
constexpr size_t CREDENTIAL_BYTES = 16;

// Error texts may be null, which neither a std::string nor the formatter can take.
const char *text_or_internal(const char *text) {
    return text != nullptr ? text : INTERNAL_ERROR;
}

std::string_view mode_name(uint32_t mode) {
    switch (mode) {
    case VPN_MODE_GENERAL:
        return "VPN_MODE_GENERAL";
    case VPN_MODE_SELECTIVE:
        return "VPN_MODE_SELECTIVE";
    default:
        return "";
    }
}

std::string random_hex(size_t bytes) {
    std::vector<uint8_t> raw(bytes);
    RAND_bytes(raw.data(), raw.size());
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes * 2);
    // Each byte gives two digits, high half first: 0xa3 becomes a3, so 16 bytes give 32
    // characters.
    for (uint8_t b : raw) {
        text.push_back(DIGITS[b >> 4]);
        text.push_back(DIGITS[b & 0xf]);
    }
    return text;
}

} // namespace

// The range check lets a number outside the enum be logged without reading past the table.
const char *vpn_client_state_name(int state) {
    return state >= 0 && size_t(state) < std::size(CLIENT_STATE_NAMES) ? CLIENT_STATE_NAMES[state] : "UNKNOWN";
}

// Carries a closure through the loop's plain function pointers. The task's finalize callback
// deletes it, so the action must not.
struct VpnClient::PostedTask {
    VpnClient *self;
    MoveOnlyFunction<void()> fn;
};

static Fsm::Parameters make_fsm_parameters(VpnClient *self, std::vector<Fsm::Transition> table) {
    Fsm::Parameters p;
    p.initial_state = VpnClient::S_DISCONNECTED;
    p.table = std::move(table);
    p.ctx = self;
    p.name = "VPNCLIENT";
    p.state_names = CLIENT_STATE_NAMES;
    p.event_names = CLIENT_EVENT_NAMES;
    return p;
}

// Errors, failed health checks and failed preparation have rows for S_CONNECTED only; while
// connecting, end_before_handover deals with session errors instead. These failures pass through
// S_DISCONNECTING, and raise_disconnected tells the owner at the end. The E_DISCONNECT rows have
// no such callback, so the owner's disconnect raises nothing itself, whereas a session close that
// arrives in S_DISCONNECTED is still raised.
VpnClient::VpnClient(VpnClientParameters parameters)
        : tunnel(std::make_unique<Tunnel>())
        , parameters(parameters)
        , m_fsm(make_fsm_parameters(this,
                  {
                          {S_DISCONNECTED, E_RUN_CONNECT, nullptr, &VpnClient::run_connect, S_CONNECTING, nullptr},
                          {S_DISCONNECTED, E_SESSION_CLOSED, nullptr, nullptr, S_DISCONNECTED,
                                  &VpnClient::raise_disconnected},
                          {S_DISCONNECTED, E_DISCONNECT, nullptr, nullptr, S_DISCONNECTED, nullptr},
                          {S_CONNECTING, E_SESSION_OPENED, nullptr, nullptr, S_CONNECTED, &VpnClient::raise_connected},
                          {S_CONNECTING, E_SESSION_CLOSED, nullptr, nullptr, S_DISCONNECTED,
                                  &VpnClient::raise_disconnected},
                          {S_CONNECTED, E_SESSION_CLOSED, nullptr, nullptr, S_DISCONNECTED,
                                  &VpnClient::raise_disconnected},
                          {S_CONNECTED, E_SESSION_ERROR, nullptr, &VpnClient::submit_disconnect, S_DISCONNECTING,
                                  nullptr},
                          {S_CONNECTED, E_RUN_PREPARATION_FAIL, nullptr, &VpnClient::submit_disconnect,
                                  S_DISCONNECTING, nullptr},
                          {S_CONNECTED, E_HEALTH_CHECK_ERROR, nullptr, &VpnClient::submit_disconnect,
                                  S_DISCONNECTING, nullptr},
                          {S_DISCONNECTING, E_SESSION_CLOSED, nullptr, nullptr, S_DISCONNECTED,
                                  &VpnClient::raise_disconnected},
                          {S_DISCONNECTING, E_DEFERRED_DISCONNECT, nullptr, &VpnClient::run_disconnect,
                                  S_DISCONNECTED, &VpnClient::raise_disconnected},
                          {Fsm::ANY_SOURCE_STATE, E_DISCONNECT, nullptr, &VpnClient::run_disconnect, S_DISCONNECTED,
                                  nullptr},
                  }))
        , m_id(g_next_client_id.fetch_add(1)) {
    // These defaults last until connect, which replaces the settings as a whole.
    endpoint_settings.timeout_ms = DEFAULT_TIMEOUT_MS;
    endpoint_settings.health_check_timeout_ms = DEFAULT_HEALTH_CHECK_TIMEOUT_MS;
    // The tunnel gets its helpers through these functions, so a different one can be put in place
    // before it asks for them.
    tunnel_companions.fake_upstream = [](int32_t id) -> std::shared_ptr<ServerUpstream> {
        return std::make_shared<FakeUpstream>(id);
    };
    tunnel_companions.vpn_dns_resolver = [] {
        return make_vpn_dns_resolver();
    };
    tunnel_companions.dns_handler = [](int32_t id, DnsHandlerParameters p) {
        return make_dns_handler(id, std::move(p));
    };
}

VpnClient::~VpnClient() {
    VLOG(DBG, "~VpnClient", "...");
    listener_config.dns_upstreams.clear();
    handed_off_quic.reset();
    handed_off_tcp.reset();
    // Posted closures capture the client, so they are cancelled before the members they use go
    // away.
    m_pending_tasks.clear();
    connector.reset();
    if (dns_proxy_listener != nullptr) {
        dns_proxy_listener->deinit();
        dns_proxy_listener.reset();
    }
    // The tunnel is missing after finalize_disconnect, and the flag is unset if init never got as
    // far as the tunnel.
    if (tunnel != nullptr && m_tunnel_initialized) {
        // A resolver still queued must not call back into a client that is going away.
        tunnel->deinit();
    }
    // The listener and the upstreams send their events on to the tunnel, so it is destroyed after
    // them.
    listener.reset();
    bypass_upstream.reset();
    endpoint_upstream.reset();
    tunnel.reset();
    VLOG(DBG, "~VpnClient", "Done");
}

// ---------------------------------------------------------------------------------------
// Tasks and the state machine

void VpnClient::post(std::optional<uint32_t> delay_ms, MoveOnlyFunction<void()> fn) {
    // Runs fn as a task of the event loop and keeps the handle in m_pending_tasks, where
    // run_disconnect, finalize_disconnect and the destructor can cancel it. Closures may therefore
    // capture the client without further checks of its lifetime.
    VpnEventLoopTask task{
            .arg = new PostedTask{this, std::move(fn)},
            .action =
                    [](void *arg, int64_t task_id) {
                        auto *posted = static_cast<PostedTask *>(arg);
                        // Forget our own handle first: clearing the set must not cancel a running task.
                        if (auto node = posted->self->m_pending_tasks.extract(event_loop::AutoTaskId(task_id))) {
                            node.value().release();
                        }
                        // May end in run_disconnect, which clears m_pending_tasks; this task's
                        // handle has left the set by now.
                        posted->fn();
                    },
            .finalize =
                    [](void *arg) {
                        delete static_cast<PostedTask *>(arg);
                    },
    };
    // No delay means submit; a delay of 0 still goes through schedule.
    event_loop::AutoTaskId handle = delay_ms.has_value()
            ? event_loop::schedule(parameters.ev_loop, *delay_ms, task)
            : event_loop::submit(parameters.ev_loop, task);
    // An empty handle means that there is no task to keep track of.
    if (handle.has_value()) {
        m_pending_tasks.insert(std::move(handle));
    }
}

void VpnClient::perform(Event event, void *data) {
    m_fsm.perform_transition(event, data);
}

// Overwrites an earlier error, unlike record_error. Only the member string owns the text: the
// pointer inside pending_error stays the caller's and may go stale, so later readers should take
// the text from m_pending_error_text.
void VpnClient::set_pending_error(VpnError error) {
    // The text may belong to an upstream that goes away before the error is reported.
    m_pending_error_text = text_or_internal(error.text);
    pending_error = error;
}

// Keeps the first failure, so that the owner hears the cause and not an error that followed from
// closing. Null data and code 0 are ignored.
void VpnClient::record_error(const void *data) {
    const auto *error = static_cast<const VpnError *>(data);
    if (!pending_error.has_value() && error != nullptr && error->code != 0) {
        set_pending_error(*error);
    }
}

// Runs inside the E_RUN_CONNECT transition, so a failure cannot be returned; start_connector picks
// it up from pending_error. Without a connector the error has no text and is stored as the
// internal error text.
void VpnClient::run_connect(void *ctx, void *data) {
    auto *self = static_cast<VpnClient *>(ctx);
    SLOG(self, TRC, "run_connect", "...");
    std::optional<Millis> timeout;
    if (data != nullptr) {
        timeout = *static_cast<std::optional<Millis> *>(data);
    }
    VpnError error = self->connector != nullptr ? self->connector->connect(timeout) : VpnError{VPN_EC_ERROR, nullptr};
    if (error.code != 0) {
        self->set_pending_error(error);
    }
    SLOG(self, TRC, "run_connect", "Done");
}

// The failure may come from a callback of the upstream that has to be closed, so only the error is
// stored here and the teardown runs in a task of its own.
void VpnClient::submit_disconnect(void *ctx, void *data) {
    auto *self = static_cast<VpnClient *>(ctx);
    SLOG(self, TRC, "submit_disconnect", "...");
    self->record_error(data);
    self->post(std::nullopt, [self] {
        self->perform(E_DEFERRED_DISCONNECT);
    });
    SLOG(self, TRC, "submit_disconnect", "Done");
}

// Ends the session but keeps the endpoint upstream object, the listener, the tunnel and the bypass
// upstream, which finalize_disconnect and deinit release. Serves both the owner's disconnect,
// where data is null, and the deferred one after a failure.
void VpnClient::run_disconnect(void *ctx, void *data) {
    auto *self = static_cast<VpnClient *>(ctx);
    SLOG(self, TRC, "run_disconnect", "...");
    Tunnel *tunnel = self->tunnel.get();
    // Held for the whole teardown: the calls below may drop the member.
    std::shared_ptr<ServerUpstream> endpoint = self->endpoint_upstream;
    // Connections that came in through the DNS proxy listener are reset while the listener still
    // exists; it is taken down further below.
    if (self->dns_proxy_listener != nullptr && tunnel != nullptr) {
        tunnel->reset_connections(self->dns_proxy_listener.get());
    }
    if (tunnel != nullptr) {
        tunnel->on_endpoint_session_closed(endpoint.get());
    }
    self->record_error(data);
    // Also cancels a queued endpoint_connector_finalizer, so a session that is being ended is not
    // announced as connected.
    self->m_pending_tasks.clear();
    // Has to go together with the finaliser: a pending flag left behind would make
    // end_before_handover hold back errors for a task that no longer comes.
    self->m_handover = {};
    if (self->connector != nullptr) {
        self->connector->disconnect();
        self->connector.reset();
    }
    // The tunnel was told above that the session is over; it suspends the connections of this
    // upstream once the session is closed.
    if (endpoint != nullptr) {
        endpoint->close_session();
        if (tunnel != nullptr) {
            tunnel->suspend_upstream_connections(endpoint.get());
        }
    }
    if (self->dns_proxy_listener != nullptr) {
        self->dns_proxy_listener->deinit();
        self->dns_proxy_listener.reset();
    }
    self->handed_off_tcp.reset();
    self->handed_off_quic.reset();
    SLOG(self, TRC, "run_disconnect", "Done");
}

void VpnClient::raise_connected(void *ctx, void *) {
    auto *self = static_cast<VpnClient *>(ctx);
    SLOG(self, TRC, "raise_connected", "...");
    self->raise(VCE_CONNECTED, nullptr);
    SLOG(self, TRC, "raise_connected", "Done");
}

// A recorded error decides which event the owner gets: VCE_ERROR with code and text, or
// VCE_DISCONNECTED when nothing was recorded.
void VpnClient::raise_disconnected(void *ctx, void *) {
    auto *self = static_cast<VpnClient *>(ctx);
    SLOG(self, TRC, "raise_disconnected", "...");
    if (self->pending_error.has_value()) {
        // Kept alive until the handler returns.
        std::string text = std::move(self->m_pending_error_text);
        VpnError error{self->pending_error->code, text.c_str()};
        // Cleared before the owner is called, because start_connector would take an error left
        // here for a failure of the next connect.
        self->pending_error.reset();
        self->raise(VCE_ERROR, &error);
    } else {
        self->raise(VCE_DISCONNECTED, nullptr);
    }
    SLOG(self, TRC, "raise_disconnected", "Done");
}

// ---------------------------------------------------------------------------------------
// Session operations

VpnError VpnClient::init(const VpnSettings *settings) {
    VLOG(DBG, "init", "...");
    // The tunnel is created by the constructor and destroyed by finalize_disconnect, so init has
    // to run between the two.
    tunnel->domain_lookup_cache = domain_lookup_cache();
    kill_switch_on = settings->killswitch_enabled != 0;
    // A null exclusion list counts as an empty one. The length comes from the settings, so the
    // text needs no terminating zero.
    update_exclusions(settings->mode,
            std::string_view(settings->exclusions.data != nullptr ? settings->exclusions.data : "",
                    settings->exclusions.data != nullptr ? settings->exclusions.size : 0));
    if (settings->buffer_dir != nullptr) {
        std::string dir = settings->buffer_dir;
        // File names are joined to the directory with a slash, so /data/buf/ is stored as
        // /data/buf.
        if (!dir.empty() && dir.back() == '/') {
            dir.pop_back();
        }
        buffer_dir = std::move(dir);
        // A threshold of 0 in the settings selects the default.
        buffer_memory_threshold
                = settings->buffer_memory_threshold != 0 ? settings->buffer_memory_threshold : DEFAULT_BUFFER_THRESHOLD;
        buffer_file_threshold
                = settings->buffer_file_threshold != 0 ? settings->buffer_file_threshold : DEFAULT_BUFFER_THRESHOLD;
    }
    if (settings->ssl_session_cache_dir != nullptr) {
        ssl_session_cache_dir = settings->ssl_session_cache_dir;
        // deinit writes the cache back to the same directory.
        load_ssl_session_cache(*ssl_session_cache_dir);
    }
    // Set before the call, so that the destructor also deinitializes a tunnel whose init failed
    // halfway.
    m_tunnel_initialized = true;
    if (!tunnel->init(this)) {
        VLOG(ERR, "init", "Failed: {} ({})", TUNNEL_INIT_FAILED, int(VPN_EC_INVALID_SETTINGS));
        return {VPN_EC_INVALID_SETTINGS, TUNNEL_INIT_FAILED};
    }
    auto bypass = std::make_shared<DirectUpstream>(int32_t(next_upstream_id()));
    // Stored before init, because bypass_upstream_handler passes this member to the tunnel and
    // events may arrive during init. The session itself is opened by start_connector.
    bypass_upstream = bypass;
    if (!bypass->init(this, ServerHandler{&VpnClient::bypass_upstream_handler, this})) {
        VLOG(ERR, "init", "Failed: {} ({})", BYPASS_INIT_FAILED, int(VPN_EC_INVALID_SETTINGS));
        return {VPN_EC_INVALID_SETTINGS, BYPASS_INIT_FAILED};
    }
    VLOG(DBG, "init", "Done");
    return {VPN_EC_NOERROR, nullptr};
}

std::unique_ptr<ServerUpstream> VpnClient::make_endpoint_upstream(const UpstreamProtocolSettings &protocol) {
    // A factory that has been set takes precedence over the built-in protocols.
    if (endpoint_upstream_factory) {
        return endpoint_upstream_factory(protocol);
    }
    // The numbers are those of VpnUpstreamProtocol: 0 is HTTP/2, with its connections pooled by a
    // multiplexer, and 1 is HTTP/3. VPN_UP_AUTO (2) has to be replaced by one of them before
    // connect; here it ends in the default branch, and connect fails on the null result.
    switch (protocol.protocol) {
    case 0:
        return std::make_unique<UpstreamMultiplexer>(int32_t(next_upstream_id()), protocol,
                protocol.max_connections, &VpnClient::make_http2_upstream);
    case 1:
        return std::make_unique<Http3Upstream>(int32_t(next_upstream_id()), protocol);
    default:
        VLOG(ERR, "make_endpoint_upstream", "Unknown upstream protocol: {}", protocol.protocol);
        return nullptr;
    }
}

VpnError VpnClient::connect(EndpointUpstreamSettings &&settings, std::optional<Millis> timeout) {
    VLOG(DBG, "connect", "...");
    // Builds the upstreams and a matching connector, then starts it. Success means only that
    // connecting has begun: the outcome reaches the owner as an event. A client that is not in
    // S_DISCONNECTED keeps its settings and session.
    if (m_fsm.get_state() != S_DISCONNECTED) {
        VLOG(ERR, "connect", "{}: {}", CLIENT_INVALID_STATE, m_fsm.get_state());
        return {VPN_EC_ERROR, CLIENT_INVALID_STATE};
    }
    // Takes the new settings and leaves the previous ones in the caller's object. They stay in
    // place even if connect fails below.
    std::swap(endpoint_settings, settings);

    // Upstream events start to arrive at the client after the hand-over; until then the connector
    // handles them itself.
    EndpointConnectorParameters connector_parameters{parameters.ev_loop, this,
            ServerHandler{&VpnClient::upstream_handler_adapter, this},
            EndpointConnectorResultHandler{&VpnClient::connector_result_adapter, this}};
    std::unique_ptr<ServerUpstream> main = make_endpoint_upstream(endpoint_settings.protocol);
    std::unique_ptr<ServerUpstream> fallback;
    if (endpoint_settings.fallback.has_value()) {
        fallback = make_endpoint_upstream(endpoint_settings.fallback->protocol);
    }
    // A fallback that is configured but cannot be created fails the whole connect; it does not go
    // on with main alone.
    if (main == nullptr || (endpoint_settings.fallback.has_value() && fallback == nullptr)) {
        VLOG(DBG, "connect", "Failed: {} ({})", CLIENT_UPSTREAM_INIT_FAILED, int(VPN_EC_ERROR));
        return {VPN_EC_ERROR, CLIENT_UPSTREAM_INIT_FAILED};
    }
    main->ip_availability = uint32_t(endpoint_settings.ip_availability);
    connector.reset();
    if (fallback != nullptr) {
        fallback->ip_availability = uint32_t(endpoint_settings.ip_availability);
        connector = std::make_unique<FallbackableUpstreamConnector>(
                connector_parameters, std::move(main), std::move(fallback), endpoint_settings.fallback->delay_ms);
    } else {
        connector = std::make_unique<SingleUpstreamConnector>(connector_parameters, std::move(main));
    }
    return start_connector(timeout);
}

// Finishes connect after the connector is built. An error from run_connect comes back through
// pending_error and is returned to the caller, not raised as an event.
VpnError VpnClient::start_connector(std::optional<Millis> timeout) {
    VLOG(DBG, "client_connect", "...");
    perform(E_RUN_CONNECT, &timeout);
    if (pending_error.has_value()) {
        VLOG(DBG, "client_connect", "Failed: {} ({})", m_pending_error_text, pending_error->code);
    } else {
        VLOG(DBG, "client_connect", "Started");
    }

    // Taken out before disconnect, so that the teardown cannot report what is returned here.
    std::optional<VpnError> error = std::exchange(pending_error, std::nullopt);
    if (error.has_value() && error->code != 0) {
        // A connector that cannot start gives one of its own static texts.
        const char *text = text_or_internal(error->text);
        // Brings the machine back to S_DISCONNECTED and destroys the connector, so another connect
        // can follow.
        disconnect();
        VLOG(DBG, "connect", "Failed: {} ({})", text, error->code);
        return {error->code, text};
    }
    // Opened after the connector has started. If it fails, disconnect undoes that start, so a
    // failed connect leaves no attempt running.
    if (bypass_upstream == nullptr || !bypass_upstream->open_session()) {
        disconnect();
        VLOG(DBG, "connect", "Failed: {} ({})", BYPASS_SESSION_FAILED, int(VPN_EC_ERROR));
        return {VPN_EC_ERROR, BYPASS_SESSION_FAILED};
    }
    VLOG(DBG, "connect", "Done");
    return {VPN_EC_NOERROR, nullptr};
}

void VpnClient::disconnect() {
    VLOG(DBG, "disconnect", "...");
    // Closing the session can fail a DNS health check that is still under way; while the flag is
    // set, dns_resolver_handler does not report that to the owner.
    owner_disconnecting = true;
    perform(E_DISCONNECT);
    owner_disconnecting = false;
    // The owner's disconnect reports nothing: a failure recorded before it must not end the
    // next session, or be reported by a late close.
    pending_error.reset();
    VLOG(DBG, "disconnect", "Done");
}

// Releases what disconnect keeps for another session. The tunnel is destroyed here and nothing but
// the constructor makes one, so this is the client's last session. The bypass upstream is only
// closed; deinit releases it.
void VpnClient::finalize_disconnect() {
    VLOG(DBG, "finalize_disconnect", "...");
    if (dns_proxy_listener != nullptr) {
        dns_proxy_listener->deinit();
        dns_proxy_listener.reset();
    }
    // disconnect closes the endpoint session but leaves the object in place, so it is released
    // here.
    if (endpoint_upstream != nullptr) {
        endpoint_upstream->deinit();
        endpoint_upstream.reset();
    }
    if (bypass_upstream != nullptr) {
        bypass_upstream->close_session();
    }
    // Cleared directly as well, so the flag is right even if no close event comes.
    bypass_session_open = false;
    if (listener != nullptr) {
        listener->deinit();
        listener.reset();
    }
    // Listeners and upstreams hand their events to the tunnel, so it goes after they have been
    // shut down.
    if (tunnel != nullptr) {
        tunnel->deinit();
        tunnel.reset();
    }
    connector.reset();
    if (buffer_dir.has_value()) {
        // Runs after the tunnel and the listeners are gone, when the session has no more use for
        // its buffer files.
        clean_up_buffer_files(*buffer_dir);
    }
    m_pending_tasks.clear();
    m_handover = {};
    // Puts the machine back without an event, so none of its callbacks run on members that are
    // already released.
    m_fsm.reset();
    VLOG(DBG, "finalize_disconnect", "Done");
}

void VpnClient::deinit() {
    VLOG(DBG, "deinit", "...");
    handed_off_quic.reset();
    handed_off_tcp.reset();
    if (ssl_session_cache_dir.has_value()) {
        // The counterpart of the load in init; nothing is written if no directory was given.
        save_ssl_session_cache(*ssl_session_cache_dir);
    }
    if (bypass_upstream != nullptr) {
        bypass_upstream->deinit();
        bypass_upstream.reset();
    }
    VLOG(DBG, "deinit", "Done");
}

void VpnClient::upstream_handler_adapter(void *arg, ServerEvent what, void *data) {
    static_cast<VpnClient *>(arg)->vpn_upstream_handler(what, data);
}

void VpnClient::vpn_upstream_handler(ServerEvent what, void *data) {
    // A copy of the pointer keeps the upstream alive while the calls below may drop the member.
    std::shared_ptr<ServerUpstream> endpoint = endpoint_upstream;
    auto pass_on = [&] {
        if (tunnel != nullptr) {
            tunnel->upstream_handler(endpoint, what, data);
        }
    };
    const auto *error = what == SERVER_EVENT_ERROR ? static_cast<const ServerErrorEvent *>(data) : nullptr;
    // An error ends the session only if it carries NO_CONNECTION_ID. With another id it concerns a
    // single connection and goes to the tunnel alone.
    if (what == SERVER_EVENT_SESSION_CLOSED || (error != nullptr && error->id == NO_CONNECTION_ID)) {
        // The tunnel learns that the session is over before it sees the event itself, and both
        // come before the machine, whose callbacks may call the owner.
        if (tunnel != nullptr) {
            tunnel->on_endpoint_session_closed(endpoint.get());
        }
        pass_on();
        if (error == nullptr) {
            VLOG(DBG, "vpn_upstream_handler", "Server session is closed");
            // If the finaliser is still queued, this tells it not to announce the session; the
            // transition below reports the close.
            m_handover.lost = m_handover.pending;
            perform(E_SESSION_CLOSED);
        } else {
            VpnError copy = error->error;
            VLOG(DBG, "vpn_upstream_handler", "Server session terminated with error: {} ({})",
                    text_or_internal(copy.text), copy.code);
            if (!end_before_handover(copy)) {
                perform(E_SESSION_ERROR, &copy);
            }
        }
        // Checked again, because the owner may have torn the tunnel down from the event raised by
        // the transition.
        if (tunnel != nullptr) {
            tunnel->suspend_upstream_connections(endpoint.get());
        }
        return;
    }
    pass_on();
    if (what == SERVER_EVENT_HEALTH_CHECK_ERROR) {
        VpnError copy = data != nullptr ? *static_cast<const VpnError *>(data) : VpnError{VPN_EC_ERROR, nullptr};
        VLOG(INF, "vpn_upstream_handler", "Health check error: {} ({})", text_or_internal(copy.text), copy.code);
        if (!end_before_handover(copy)) {
            perform(E_HEALTH_CHECK_ERROR, &copy);
        }
    }
}

// Returns true when the error has been stored for the finaliser; the caller must then leave the
// state machine alone.
bool VpnClient::end_before_handover(const VpnError &error) {
    // The connector has handed the session over, but the finaliser that takes it has not run:
    // the machine is still connecting and would drop the error. The finaliser ends the session.
    if (!m_handover.pending) {
        return false;
    }
    // record_error copies the text, since the finaliser runs after the upstream's callback has
    // returned.
    record_error(&error);
    m_handover.lost = true;
    return true;
}

void VpnClient::connector_result_adapter(void *arg, EndpointConnectorResult *result) {
    static_cast<VpnClient *>(arg)->endpoint_connector_result_handler(result);
}

// Called from inside the connector, so it only stores the outcome and leaves the rest, including
// the connector's destruction, to a posted task.
void VpnClient::endpoint_connector_result_handler(EndpointConnectorResult *result) {
    pending_error.reset();
    if (const VpnError *error = result->error()) {
        set_pending_error(*error);
    } else if (std::unique_ptr<ServerUpstream> *upstream = result->upstream(); upstream != nullptr) {
        endpoint_upstream = std::shared_ptr<ServerUpstream>(std::move(*upstream));
        // From here until the finaliser runs, the upstream already sends its events to this client
        // while the machine is still in S_CONNECTING.
        m_handover = {true, false};
        // If listen has already supplied DNS upstreams, the proxy listener is made now; otherwise
        // listen makes it once it is called. A failure is stored and ends the attempt in the
        // finaliser.
        if (!listener_config.dns_upstreams.empty() && dns_proxy_listener == nullptr) {
            if (VpnError error = make_dns_proxy_listener(); error.code != 0) {
                set_pending_error(error);
            }
        }
    }
    // The task is tracked by post, so a disconnect that comes first cancels it.
    post(std::nullopt, [this] {
        endpoint_connector_finalizer();
    });
}

// Takes over the connector's outcome in a task of its own, where the connector can be destroyed.
void VpnClient::endpoint_connector_finalizer() {
    connector.reset();
    // Cleared at once, so errors raised from here on go straight to the state machine.
    Handover handover = std::exchange(m_handover, {});
    if (handover.lost) {
        // The session ended before it was taken over. A close has already been reported; an
        // error ends it as it ends a connected session: closed, then reported.
        if (m_fsm.get_state() == S_CONNECTING) {
            perform(E_DISCONNECT);
            raise_disconnected(this, nullptr);
        }
        return;
    }
    // A failed attempt takes the close transition from S_CONNECTING, whose raise_disconnected
    // sends the stored error as VCE_ERROR.
    if (pending_error.has_value()) {
        perform(E_SESSION_CLOSED);
        return;
    }
    // The tunnel hears of the open session before the owner does, so it is ready when the owner
    // reacts to VCE_CONNECTED.
    if (tunnel != nullptr) {
        tunnel->upstream_handler(endpoint_upstream, SERVER_EVENT_SESSION_OPENED, nullptr);
    }
    perform(E_SESSION_OPENED);
    // A listener that was there before the session gets its exclusions applied now; one that comes
    // later gets this from listen.
    if (listener != nullptr && tunnel != nullptr) {
        tunnel->on_exclusions_updated();
    }
    // A check that cannot start is reported as an event, and the session stays up.
    if (dns_proxy_listener != nullptr && !start_dns_resolver_health_check()) {
        VLOG(DBG, "endpoint_connector_finalizer", "{}", HEALTH_CHECK_NOT_STARTED);
        raise(VCE_DNS_UPSTREAM_UNAVAILABLE, nullptr);
    }
}

// ---------------------------------------------------------------------------------------
// Listening and health checks

VpnError VpnClient::listen(std::unique_ptr<ClientListener> new_listener, const VpnListenerConfig *config) {
    // May be called before or after the session is connected. When it comes first, the DNS proxy
    // listener and the exclusions are left to the connector's result handler and finaliser.
    VLOG(DBG, "listen", "...");
    listener = std::shared_ptr<ClientListener>(std::move(new_listener));
    // Without a configuration the one from an earlier call stays in use.
    if (config != nullptr) {
        listener_config = *config;
    }
    if (listener_config.timeout_ms == 0) {
        listener_config.timeout_ms = DEFAULT_LISTENER_TIMEOUT_MS;
    }

    VpnError error{VPN_EC_NOERROR, nullptr};
    bool failed = false;
    // A missing listener is treated like one that failed to initialize.
    int result = listener != nullptr ? listener->init(this, ClientHandler{&VpnClient::client_listener_handler, this})
                                     : CLIR_ERROR;
    if (result == CLIR_ADDR_IN_USE) {
        error = {VPN_EC_ADDR_IN_USE, LISTENER_IN_USE};
        failed = true;
    } else if (result == CLIR_ERROR) {
        error = {VPN_EC_ERROR, LISTENER_FAILED};
        failed = true;
    }
    if (!failed) {
        if (buffer_dir.has_value()) {
            // Clears buffer files left in the directory before this listener brings in new
            // connections.
            clean_up_buffer_files(*buffer_dir);
        }
        // The TUN device's routes are in place now: the system DNS proxy starts again and leaves
        // out the servers they would take through it.
        if (tunnel != nullptr && dynamic_cast<TunListener *>(listener.get()) != nullptr) {
            tunnel->on_network_change();
        }
        // The session was there first, so the steps that the finaliser had to leave out for want
        // of a listener are made up for here.
        if (m_fsm.get_state() == S_CONNECTED) {
            if (tunnel != nullptr) {
                tunnel->on_exclusions_updated();
            }
            if (!listener_config.dns_upstreams.empty() && dns_proxy_listener == nullptr) {
                error = make_dns_proxy_listener();
                if (error.code != 0) {
                    failed = true;
                } else if (!start_dns_resolver_health_check()) {
                    error = {VPN_EC_NOERROR, HEALTH_CHECK_NOT_STARTED};
                    failed = true;
                }
            }
        }
    }
    if (!failed) {
        VLOG(DBG, "listen", "Done");
        return {VPN_EC_NOERROR, nullptr};
    }
    // Has a row for S_CONNECTED only, where it starts the deferred disconnect. In the other states
    // the caller learns of the failure from the return value alone.
    perform(E_RUN_PREPARATION_FAIL, &error);
    VLOG(ERR, "listen", "Failed: {}", text_or_internal(error.text));
    return error;
}

VpnError VpnClient::make_dns_proxy_listener() {
    // Any local process can reach a loopback port: only the DNS library may use this one.
    dns_proxy_credentials = {random_hex(CREDENTIAL_BYTES), random_hex(CREDENTIAL_BYTES)};
    VpnSocksListenerConfig config{};
    // The configuration holds plain pointers into the member strings, so the credentials must be
    // stored before this and stay unchanged while the pointers are used.
    config.username = dns_proxy_credentials.username.c_str();
    config.password = dns_proxy_credentials.password.c_str();
    if (dns_proxy_listener != nullptr) {
        dns_proxy_listener->deinit();
    }
    dns_proxy_listener = std::make_shared<SocksListener>(config);
    // Its init records its address in the client: the main SOCKS listener's must stay there.
    SocketAddress main_listener_address = socks_listener_address;
    int result = dns_proxy_listener->init(this, ClientHandler{&VpnClient::dns_proxy_listener_handler, this});
    socks_listener_address = main_listener_address;
    if (result != CLIR_OK) {
        return {VPN_EC_INVALID_SETTINGS, DNS_PROXY_LISTENER_FAILED};
    }
    // Comes after the listener's init, so the DNS handler is updated when the proxy is already up
    // and its credentials are set.
    if (tunnel == nullptr || !tunnel->update_dns_handler_parameters()) {
        return {VPN_EC_ERROR, DNS_HANDLER_FAILED};
    }
    return {VPN_EC_NOERROR, nullptr};
}

// Returns whether a query was started, not whether DNS works; the answer arrives in
// dns_resolver_handler.
bool VpnClient::start_dns_resolver_health_check() {
    const std::shared_ptr<VpnDnsResolver> *resolver = tunnel != nullptr ? &tunnel->vpn_dns_resolver() : nullptr;
    if (resolver == nullptr || *resolver == nullptr) {
        dns_health_check_id.reset();
        return false;
    }
    // The record types are a bit mask, here with the A bit alone. The id stays set while the query
    // is open.
    dns_health_check_id = (*resolver)->resolve(
            VDRQ_FOREGROUND, HEALTH_CHECK_HOST, 1u << RT_A, &VpnClient::dns_resolver_adapter, this);
    return dns_health_check_id.has_value();
}

void VpnClient::dns_resolver_adapter(void *arg, uint32_t, VpnDnsResolveResult result) {
    static_cast<VpnClient *>(arg)->dns_resolver_handler(std::move(result));
}

void VpnClient::dns_resolver_handler(VpnDnsResolveResult result) {
    dns_health_check_id.reset();
    // A list of addresses means success, whatever the addresses are; the other results of the
    // variant count as failure.
    if (std::holds_alternative<std::vector<SocketAddress>>(result)) {
        VLOG(DBG, "dns_resolver_handler", "DNS resolver health check succeeded");
        return;
    }
    // A failure matters only to a connected session; during connecting or teardown it says nothing
    // about the DNS upstream.
    if (m_fsm.get_state() != S_CONNECTED) {
        VLOG(DBG, "dns_resolver_handler", "Ignoring DNS resolver health check failure due to state: {}",
                vpn_client_state_name(m_fsm.get_state()));
        return;
    }
    if (owner_disconnecting) {
        VLOG(DBG, "dns_resolver_handler",
                "Ignoring DNS resolver health check failure while disconnecting by next level");
        return;
    }
    VLOG(DBG, "dns_resolver_handler", "DNS resolver health check failed");
    raise(VCE_DNS_UPSTREAM_UNAVAILABLE, nullptr);
}

void VpnClient::schedule_health_check() {
    // Posted, so the check does not run inside the caller. The state is looked at when the task
    // runs, because the session may have ended in between.
    post(0, [this] {
        if (m_fsm.get_state() == S_CONNECTED && endpoint_upstream != nullptr) {
            endpoint_upstream->do_health_check();
        } else {
            VLOG(DBG, "operator()", "Ignore submitted health check due to state: {}",
                    vpn_client_state_name(m_fsm.get_state()));
        }
    });
}

// The tunnel's view counts while there is one; without it the state of the client decides.
bool VpnClient::endpoint_connected() const {
    return tunnel != nullptr ? tunnel->endpoint_connected() : is_connected();
}

// Connecting a UDP socket sends no packet: the system only looks for a route and a source address.
// The result thus tells whether the address family can be routed, not whether the host answers.
bool VpnClient::is_reachable(const SocketAddress &address) {
    int fd = socket(address.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // Saved before logging, which may change errno.
        int err = errno;
        VLOG(DBG, "is_reachable", "socket({}): ({}) {}", address, err, strerror_text(err));
        return false;
    }
    SocketProtectEvent protect{fd, address.c_sockaddr(), 0};
    // The owner must exempt the socket from the VPN first, or the probe would find the tunnel's
    // own route. A non-zero result means that this failed.
    raise(VCE_PROTECT_SOCKET, &protect);
    if (protect.result != 0) {
        VLOG(DBG, "is_reachable", "Failed to protect socket: {}", protect.result);
        close(fd);
        return false;
    }
    bool reachable = ::connect(fd, address.c_sockaddr(), address.c_socklen()) == 0;
    if (!reachable) {
        int err = errno;
        VLOG(DBG, "is_reachable", "connect({}): ({}) {}", address, err, strerror_text(err));
    }
    close(fd);
    return reachable;
}

void VpnClient::update_bypass_ip_availability() {
    bool v4 = is_reachable(bypass_probe_ipv4);
    bool v6 = is_reachable(bypass_probe_ipv6);
    VLOG(DBG, "update_bypass_ip_availability", "IPv4: {}, IPv6: {}", v4, v6);
    if (bypass_upstream != nullptr) {
        // Bit 0 stands for IPv4 and bit 1 for IPv6: both reachable gives 3, IPv6 alone gives 2,
        // neither gives 0.
        bypass_upstream->ip_availability = uint32_t(v4) | (uint32_t(v6) << 1);
    }
}

// ---------------------------------------------------------------------------------------
// Sleep, packets, exclusions and the pass-through operations

void VpnClient::handle_sleep() {
    handle_sleep_or_wake(true);
}

void VpnClient::handle_wake() {
    handle_sleep_or_wake(false);
}

void VpnClient::handle_sleep_or_wake(bool sleep) {
    const char *fn = sleep ? "handle_sleep" : "handle_wake";
    VLOG(DBG, fn, "...");
    // Uses endpoint_upstream without a check, so each caller below tests it first.
    auto upstream_and_tunnel = [&] {
        if (sleep) {
            endpoint_upstream->handle_sleep();
        } else {
            endpoint_upstream->handle_wake();
        }
        if (tunnel != nullptr) {
            if (sleep) {
                tunnel->handle_sleep();
            } else {
                tunnel->handle_wake();
            }
        }
    };
    switch (m_fsm.get_state()) {
    case S_CONNECTING:
        // Between the hand-over and the finaliser the state is still S_CONNECTING, but the
        // upstream is already here. Otherwise the connector passes the call to what it is opening.
        if (endpoint_upstream != nullptr) {
            upstream_and_tunnel();
        } else if (connector != nullptr) {
            if (sleep) {
                connector->handle_sleep();
            } else {
                connector->handle_wake();
            }
            return;
        } else {
            VLOG(WRN, fn, "Both upstream and connector are null");
            return;
        }
        break;
    case S_CONNECTED:
        if (endpoint_upstream != nullptr) {
            upstream_and_tunnel();
        }
        break;
    default:
        VLOG(DBG, fn, "Ignoring due to state: {}", vpn_client_state_name(m_fsm.get_state()));
        break;
    }
    VLOG(DBG, fn, "Done");
}

void VpnClient::process_client_packets(VpnPacket *packets, uint32_t count) {
    // A listener that takes no packets (-1) would leave them unreleased.
    if (listener != nullptr && listener->process_client_packets(packets, count) != -1) {
        return;
    }
    VLOG(WRN, "process_client_packets", "Packet listener is not initialized, dropping client packet.");
    // Nobody took the packets, so each one that has a release function is given back here;
    // otherwise its buffer would never be returned.
    for (uint32_t i = 0; i < count; ++i) {
        if (packets[i].release != nullptr) {
            packets[i].release(packets[i].arg, const_cast<uint8_t *>(packets[i].data));
        }
    }
}

void VpnClient::update_exclusions(uint32_t new_mode, std::string_view text) {
    VLOG(DBG, "update_exclusions", "Mode={}", mode_name(new_mode));
    mode = new_mode;
    // The filter is updated in any state, so a change made while disconnected holds for the next
    // session. The tunnel is told only about a connected one.
    domain_filter.update_exclusions(new_mode, text);
    if (m_fsm.get_state() == S_CONNECTED && tunnel != nullptr) {
        tunnel->on_exclusions_updated();
    }
}

// Acts on a connected session only, whereas reset_connection works in any state as long as there
// is a tunnel.
void VpnClient::reset_connections(int uid) {
    if (m_fsm.get_state() == S_CONNECTED && tunnel != nullptr) {
        tunnel->reset_connections(int32_t(uid));
    }
}

void VpnClient::reset_connection(uint64_t client_id) {
    if (tunnel != nullptr) {
        tunnel->reset_connection(client_id);
    }
}

bool VpnClient::complete_connect_request(uint64_t id, std::optional<VpnConnectAction> action) {
    return tunnel != nullptr && tunnel->complete_connect_request(id, action);
}

// Goes straight to the listener, past the tunnel, so it works even when the tunnel is gone.
void VpnClient::reject_connect_request(uint64_t id) {
    if (listener != nullptr) {
        listener->complete_connect_request(id, CCR_REJECT);
    }
}

std::optional<VpnConnectAction> VpnClient::finalize_connect_action(VpnConnectRequestResult &&result) {
    return tunnel != nullptr ? tunnel->finalize_connect_action(result) : std::nullopt;
}

VpnConnectionStats VpnClient::get_endpoint_connection_stats() const {
    // The upstream object outlives a disconnect, so the state is checked too; without a connected
    // session the numbers are zero.
    if (m_fsm.get_state() != S_CONNECTED || endpoint_upstream == nullptr) {
        return {0, 0.0};
    }
    return endpoint_upstream->get_connection_stats();
}

void VpnClient::notify_network_change() {
    if (tunnel != nullptr) {
        tunnel->on_network_change();
    }
}

void VpnClient::set_parameters(VpnClientParameters p) {
    // Affects later tasks and connectors; a connector that already exists keeps the event loop it
    // was given.
    parameters = p;
}

// Given to the multiplexer, which calls it for each HTTP/2 connection it opens.
std::unique_ptr<MultiplexableUpstream> VpnClient::make_http2_upstream(const UpstreamProtocolSettings &protocol,
        int32_t id, UpstreamOwner *parent, void (*handler)(void *arg, ServerEvent what, void *data), void *handler_arg) {
    return std::make_unique<Http2Upstream>(protocol, id, parent, handler, handler_arg);
}

// ---------------------------------------------------------------------------------------
// Handlers of the bypass upstream and the listeners

void VpnClient::bypass_upstream_handler(void *arg, ServerEvent what, void *data) {
    auto *self = static_cast<VpnClient *>(arg);
    // The flag changes before the event is passed on, so the tunnel finds it up to date.
    if (what == SERVER_EVENT_SESSION_OPENED) {
        self->bypass_session_open = true;
    } else if (what == SERVER_EVENT_SESSION_CLOSED) {
        self->bypass_session_open = false;
    }
    if (self->tunnel != nullptr) {
        std::shared_ptr<ServerUpstream> bypass = self->bypass_upstream;
        self->tunnel->upstream_handler(bypass, what, data);
    }
}

void VpnClient::client_listener_handler(void *arg, ClientEvent what, void *data) {
    auto *self = static_cast<VpnClient *>(arg);
    if (what == CLIENT_EVENT_LISTENER_FAILED) {
        // Recovery cannot bring the source back: the owner ends the session.
        std::string reason(static_cast<const ClientListenerFailedEvent *>(data)->reason);
        errlog(self->m_log, "Listener failed: {}", reason);
        // The error only points to the text, so the local copy has to last until the owner's
        // handler returns. The event does not go to the tunnel.
        VpnError error{VPN_EC_ERROR, reason.c_str()};
        self->raise(VCE_LISTENER_FAILED, &error);
        return;
    }
    if (self->tunnel != nullptr) {
        // The local copy keeps the listener alive if the member is dropped during the call.
        std::shared_ptr<ClientListener> l = self->listener;
        self->tunnel->listener_handler(l, what, data);
    }
}

// Passes its own listener, so the tunnel can tell DNS proxy traffic from that of the client
// listener.
void VpnClient::dns_proxy_listener_handler(void *arg, ClientEvent what, void *data) {
    auto *self = static_cast<VpnClient *>(arg);
    if (self->tunnel != nullptr) {
        std::shared_ptr<ClientListener> l = self->dns_proxy_listener;
        self->tunnel->listener_handler(l, what, data);
    }
}

} // namespace qv
