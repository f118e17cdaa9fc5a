/*
 * Runs one VPN session from a parsed configuration: it opens the core, connects it to the
 * configured endpoints and relays, attaches a TUN or SOCKS listener and passes the core's events
 * on to the caller's callbacks. The steps go in the order open, connect, listen, and a failure
 * after the open takes the core down again through disconnect. The core handle lives in the atomic
 * m_vpn, where null means that there is no session; calls that may come from other threads use it
 * under m_vpn_users. Answers to connect requests go through the client's own event loop, whose
 * thread runs from the constructor to the destructor.
 */
#include "client/velmora_client.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <net/if.h>
#include <unistd.h>

#include "common/event_loop.h"
#include "common/net_utils.h"
#include "common/socket_address.h"
#include "common/text_utils.h"
#include "net/cert_verify.h"
#include "net/network_manager.h"

namespace qv {

namespace {

constexpr const char *LOCATION_ID = "hello-location";
constexpr const char *DEFAULT_APP_NAME = "velmora_client";

// Allocates with malloc and hands the buffer over with the returned record, so whoever holds the
// record owns the bytes. Empty input gives an empty record without any allocation.
VpnBytes copy_bytes(const Uint8Vector &bytes) {
    if (bytes.empty()) {
        return {};
    }
    auto *data = static_cast<uint8_t *>(std::malloc(bytes.size()));
    std::memcpy(data, bytes.data(), bytes.size());
    return {data, uint32_t(bytes.size())};
}

/** A TUN descriptor handed over with the settings is closed when the connect does not use it. */
void close_unused_descriptor(VelmoraClient::ListenerSettings &settings) {
    // The exchange leaves -1 behind, so a second call on the same settings closes nothing.
    // Settings that hold no TunFd, or one already taken out, pass through untouched.
    if (auto *fd = std::get_if<VelmoraClient::TunFd>(&settings); fd != nullptr && fd->fd >= 0) {
        close(std::exchange(fd->fd, -1));
    }
}

/** An answer to a connect request on its way to the core through the own loop. */
struct ConnectAnswer {
    // A plain pointer. It holds while tasks run, because the destructor joins the loop thread
    // before the client's members go.
    VelmoraClient *client;
    VpnConnectRequestResult result;
};

} // namespace

EndpointAddressParts split_endpoint_address(std::string_view text) {
    if (!text.empty() && text.front() == '|') {
        return {true, std::string(text.substr(1))};
    }
    return {false, std::string(text)};
}

// Splits at the first bar: "a.example|b.example" gives the pair "a.example" and "b.example".
// Without a bar the second part is empty, and any further bar stays in the second part, so "a|b|c"
// gives "a" and "b|c".
std::pair<std::string, std::string> split_endpoint_hostname(std::string_view text) {
    size_t bar = text.find('|');
    if (bar == std::string_view::npos) {
        return {std::string(text), {}};
    }
    return {std::string(text.substr(0, bar)), std::string(text.substr(bar + 1))};
}

// The name is found by position, so entry n has to be the name of the code with value n, and a new
// code needs its own index and a larger array size. Code 2 gives "VPN_EC_INVALID_SETTINGS"; -1 and
// 10 fall outside and give an empty view. The table is static, so the returned view stays valid
// after the call.
std::string_view vpn_error_code_setting_name(int code) {
    static constexpr std::array<std::string_view, 10> NAMES = {"VPN_EC_NOERROR", "VPN_EC_ERROR",
            "VPN_EC_INVALID_SETTINGS", "VPN_EC_ADDR_IN_USE", "VPN_EC_INVALID_STATE", "VPN_EC_AUTH_REQUIRED",
            "VPN_EC_LOCATION_UNAVAILABLE", "VPN_EC_EVENT_LOOP_FAILURE", "VPN_EC_INITIAL_CONNECT_FAILED",
            "VPN_EC_FATAL_CONNECTIVITY_ERROR"};
    if (code < 0 || size_t(code) >= NAMES.size()) {
        return "";
    }
    return NAMES[size_t(code)];
}

// Puts the configured exclusions first, then the host of each endpoint and relay, so that the
// tunnel's own traffic is not routed back into the tunnel. One address that cannot be split
// discards the whole list, because a list without that host would be incomplete. With another
// listener than TUN only the hosts are returned.
std::optional<std::vector<std::string>> tun_excluded_routes(const VelmoraConfig &config) {
    static const Logger log{"VELMORA_CLIENT"};
    const auto *tun = std::get_if<VelmoraConfig::TunSettings>(&config.listener);
    std::vector<std::string> routes;
    if (tun != nullptr) {
        routes = tun->excluded_routes;
    }
    for (const VelmoraConfig::EndpointAddress &item : config.endpoint.addresses) {
        // A relay's address is kept out of the tunnel like an endpoint's, without its marker.
        EndpointAddressParts parts = split_endpoint_address(item.address);
        auto split = utils::split_host_port(parts.address);
        if (split.has_error()) {
            QV_LOG_(log, LOG_LEVEL_ERROR, "{}: Failed to parse endpoint address: address={}, error={}",
                    "make_tun_listener", item.address, split.error()->str());
            return std::nullopt;
        }
        routes.emplace_back(split->first);
    }
    return routes;
}

// Starts the loop thread at once, although the loop gets work only when a connect request comes
// in. If the loop could not be created, no thread is started, and the destructor tests for both
// cases.
VelmoraClient::VelmoraClient(VelmoraConfig &&config, VpnCallbacks &&callbacks)
        : m_config(std::move(config))
        , m_loop(vpn_event_loop_create())
        , m_callbacks(std::move(callbacks)) {
    Logger::set_log_level(m_config.loglevel);
    if (m_loop != nullptr) {
        m_loop_thread = std::thread([loop = m_loop] {
            vpn_event_loop_run(loop);
        });
    }
}

// The order matters: stop makes the run call return, join waits for it, and only then may the loop
// be destroyed. The core is not closed here, so disconnect has to be called first; the core holds
// a plain pointer to this object for its events.
VelmoraClient::~VelmoraClient() {
    if (m_loop != nullptr) {
        vpn_event_loop_stop(m_loop);
    }
    if (m_loop_thread.joinable()) {
        m_loop_thread.join();
    }
    m_callbacks = {};
    vpn_event_loop_destroy(m_loop);
}

// Works on the network manager and needs no core handle, so it can run before connect.
Error<VelmoraClient::ConnectResultError> VelmoraClient::set_system_dns() {
    auto servers = utils::retrieve_system_dns_servers();
    if (servers.has_error()) {
        return make_error(ConnectResultError::CONNECT_FAILED,
                fmt::format("Failed to collect DNS servers: {}", servers.error()->str()));
    }
    if (!vpn_network_manager_update_system_dns(std::move(*servers))) {
        return make_error(ConnectResultError::CONNECT_FAILED, "Failed to update DNS servers");
    }
    return {};
}

Error<VelmoraClient::ConnectResultError> VelmoraClient::connect(ListenerSettings settings) {
    return connect_impl(std::move(settings));
}

// An earlier session has to be ended with disconnect before this is called, since the new handle
// replaces whatever m_vpn holds. When a step after the open fails, m_vpn is null again on return.
Error<VelmoraClient::ConnectResultError> VelmoraClient::connect_impl(ListenerSettings settings) {
    VpnSettings vpn_settings{};
    // The core gets the bare object pointer and hands it back with each event, so the client must
    // stay at its address until disconnect has closed the core.
    vpn_settings.handler = {&VelmoraClient::vpn_handler_trampoline, this};
    vpn_settings.mode = m_config.vpn_mode;
    vpn_settings.exclusions = {m_config.exclusions.data(), uint32_t(m_config.exclusions.size())};
    vpn_settings.killswitch_enabled = m_config.killswitch_enabled;
    vpn_settings.ssl_session_cache_dir =
            m_config.ssl_session_cache_path.has_value() ? m_config.ssl_session_cache_path->c_str() : nullptr;

    // Done before the core is opened, so a bad interface name needs no cleanup beyond the
    // descriptor. The TUN test also protects the std::get inside set_outbound_interface, which
    // would throw for a SOCKS configuration.
    if (std::holds_alternative<VelmoraConfig::TunSettings>(m_config.listener) && set_outbound_interface() < 0) {
        close_unused_descriptor(settings);
        return make_error(ConnectResultError::CONNECT_FAILED, "Failed to set outbound interface");
    }

    Vpn *vpn = vpn_open(&vpn_settings);
    // Stored before the null test because null simply means no session to every reader. The
    // connect and listen steps below read the handle from here.
    m_vpn.store(vpn);
    if (vpn == nullptr) {
        close_unused_descriptor(settings);
        return make_error(ConnectResultError::CONNECT_FAILED, "Failed on create VPN instance");
    }

    Error<ConnectResultError> error = vpn_runner(std::move(settings));
    // Covers a failed connect as well as a failed listener; both leave an open core that has to be
    // stopped and closed.
    if (error) {
        disconnect();
    }
    return error;
}

// Accepts an interface name or a decimal index and returns 0 or -1. An empty setting is a success
// that leaves the network manager as it is.
int VelmoraClient::set_outbound_interface() {
    const auto &tun = std::get<VelmoraConfig::TunSettings>(m_config.listener);
    if (tun.bound_if.empty()) {
        return 0;
    }
    // The name is tried first, so an interface that is really called "3" wins over index 3.
    uint32_t index = if_nametoindex(tun.bound_if.c_str());
    if (index == 0) {
        const std::string &text = tun.bound_if;
        uint32_t number = 0;
        // The whole text has to be a number: "3" gives index 3, "3x" stops before the end and is
        // refused, and "4294967296" overflows 32 bits, sets ec and leaves the index at 0.
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number, 10);
        if (ec == std::errc{} && end == text.data() + text.size() && text.front() != '-' && text.front() != '+') {
            index = number;
        }
    }
    // The network layer takes an int: a larger number would leave every socket unbound.
    if (index == 0 || index > uint32_t(std::numeric_limits<int>::max())) {
        errlog(m_log, "Unknown interface name: {}. Use 'ifconfig' to see possible values", tun.bound_if);
        return -1;
    }
    vpn_network_manager_set_outbound_interface(int(index));
    return 0;
}

// The descriptor in the settings changes hands here. While the connect can still fail, this method
// closes it; afterwards the make functions either close it or take it out, so the null listener
// branch has nothing to close.
Error<VelmoraClient::ConnectResultError> VelmoraClient::vpn_runner(ListenerSettings settings) {
    if (Error<ConnectResultError> error = connect_to_server()) {
        close_unused_descriptor(settings);
        return error;
    }
    // The configuration picks the kind of listener; the settings only say where a TUN descriptor
    // comes from.
    ClientListener *listener = std::holds_alternative<VelmoraConfig::TunSettings>(m_config.listener)
            ? make_tun_listener(settings)
            : make_socks_listener(settings);
    if (listener == nullptr) {
        return make_error(ConnectResultError::CONNECT_FAILED, "Failed to create listener");
    }
    VpnListenerConfig listener_config;
    listener_config.timeout_ms = 0;
    listener_config.dns_upstreams = m_config.dns_upstreams;
    VpnError result = vpn_listen(m_vpn.load(), listener, &listener_config);
    if (result.code != VPN_EC_NOERROR) {
        return make_error(ConnectResultError::CONNECT_FAILED,
                fmt::format("Failed to start listening: {} ({})", utils::safe_string_view(result.text),
                        vpn_error_code_setting_name(result.code)));
    }
    return {};
}

// Fills plain C records whose strings and buffers are heap copies, then moves them into upstream
// by copying the pointers. The local vectors free only their own storage, so each inner buffer
// ends up with upstream as its one owner.
Error<VelmoraClient::ConnectResultError> VelmoraClient::connect_to_server() {
    const VelmoraConfig::EndpointSettings &endpoint = m_config.endpoint;
    // Decoded once, then copied for each record with copy_bytes, so no two records share a buffer.
    Uint8Vector random = utils::decode_hex(endpoint.client_random);
    Uint8Vector mask = utils::decode_hex(endpoint.client_random_mask);

    AutoVpnUpstreamConfig upstream;
    std::vector<VpnEndpoint> endpoints;
    std::vector<VpnRelay> relays;
    for (const VelmoraConfig::EndpointAddress &item : endpoint.addresses) {
        auto [name, verify_name] = split_endpoint_hostname(item.hostname);
        EndpointAddressParts parts = split_endpoint_address(item.address);
        // A relay takes only the address and the client random values; the two names split from
        // its hostname are not used.
        if (parts.relay) {
            VpnRelay relay{};
            relay.address = sockaddr_from_str(parts.address.c_str());
            relay.client_random = copy_bytes(random);
            relay.client_random_mask = copy_bytes(mask);
            relays.push_back(relay);
            continue;
        }
        VpnEndpoint ep{};
        ep.address = sockaddr_from_str(parts.address.c_str());
        ep.name = safe_strdup(name.c_str());
        ep.verify_name = safe_strdup(verify_name.c_str());
        ep.client_random = copy_bytes(random);
        ep.client_random_mask = copy_bytes(mask);
        ep.has_ipv6 = endpoint.has_ipv6;
        endpoints.push_back(ep);
    }

    VpnLocation &location = upstream->location;
    location.id = safe_strdup(LOCATION_ID);
    // The arrays are always allocated, as the record's own copies are.
    location.endpoints.data =
            static_cast<VpnEndpoint *>(std::calloc(std::max<size_t>(endpoints.size(), 1), sizeof(VpnEndpoint)));
    // Copies the records with their pointers, not the strings behind them. Freeing the names
    // through the vector afterwards would leave upstream with dangling pointers.
    std::copy(endpoints.begin(), endpoints.end(), location.endpoints.data);
    location.endpoints.size = uint32_t(endpoints.size());
    // With two endpoints and no relay, this allocates one zeroed slot and sets the size to 0. A
    // calloc of zero elements would be allowed to return null.
    location.relays.data = static_cast<VpnRelay *>(std::calloc(std::max<size_t>(relays.size(), 1), sizeof(VpnRelay)));
    std::copy(relays.begin(), relays.end(), location.relays.data);
    location.relays.size = uint32_t(relays.size());

    upstream->main_protocol = {int32_t(endpoint.upstream_protocol), 0};
    upstream->username = safe_strdup(endpoint.username.c_str());
    upstream->password = safe_strdup(endpoint.password.c_str());
    upstream->anti_dpi = endpoint.anti_dpi;

    VpnConnectParameters parameters{};
    parameters.upstream_config = *upstream; // the core copies it; `upstream` keeps ownership
    VpnError result = vpn_connect(m_vpn.load(), &parameters);
    // Catches only a connect that could not be started. What becomes of the session later arrives
    // as VPN_EVENT_STATE_CHANGED.
    if (result.code != VPN_EC_NOERROR) {
        return make_error(ConnectResultError::CONNECT_FAILED,
                fmt::format("Failed to initiate endpoint connection: {} ({})", utils::safe_string_view(result.text),
                        vpn_error_code_setting_name(result.code)));
    }
    return {};
}

// A SOCKS listener has no TUN device, so settings that carry or refuse a descriptor are rejected,
// and a descriptor that came along is closed.
ClientListener *VelmoraClient::make_socks_listener(ListenerSettings &settings) {
    if (!std::holds_alternative<AutoSetup>(settings)) {
        errlog(m_log, "Socks listener can only be created with `AutoSetup` setting!");
        close_unused_descriptor(settings);
        return nullptr;
    }
    const auto &socks = std::get<VelmoraConfig::SocksSettings>(m_config.listener);
    VpnSocksListenerConfig config;
    config.address = sockaddr_from_str(socks.address.c_str());
    config.username = socks.username.c_str();
    config.password = socks.password.c_str();
    return vpn_create_socks_listener(m_vpn.load(), &config);
}

// The settings choose between a descriptor from the caller, no descriptor at all, passed as -1,
// and a device that the client sets up itself.
ClientListener *VelmoraClient::make_tun_listener(ListenerSettings &settings) {
    const auto &tun = std::get<VelmoraConfig::TunSettings>(m_config.listener);
    if (auto *fd = std::get_if<TunFd>(&settings)) {
        VpnTunListenerConfig config;
        // Taking the descriptor out of the settings hands it to the listener, so a later
        // close_unused_descriptor cannot close it a second time.
        config.fd = std::exchange(fd->fd, -1);
        config.mtu = int(tun.mtu_size);
        return vpn_create_tun_listener(m_vpn.load(), &config);
    }
    if (std::holds_alternative<NoTunFd>(settings)) {
        VpnTunListenerConfig config;
        config.fd = -1;
        config.mtu = int(tun.mtu_size);
        return vpn_create_tun_listener(m_vpn.load(), &config);
    }
    return make_auto_setup_tun_listener();
}

// Can be called repeatedly: the exchange gives the handle to one caller, and the next one gets
// null and does nothing.
void VelmoraClient::disconnect() {
    Vpn *vpn = nullptr;
    {
        // Callers on other threads use the handle under this mutex: once it is taken out
        // here, none of them can still be inside a call on it.
        std::lock_guard lock(m_vpn_users);
        vpn = m_vpn.exchange(nullptr);
    }
    // Stopping and closing happen outside the mutex, so a notification or a queued connect answer
    // that waits for it is not held up by the shutdown; it finds null and returns.
    if (vpn != nullptr) {
        vpn_stop(vpn);
        vpn_close(vpn);
    }
}

// The mutex is held for the whole call into the core, so disconnect cannot close the handle in the
// middle of it. Without a session the notice is dropped.
void VelmoraClient::notify_network_change(VpnNetworkState state) {
    std::lock_guard lock(m_vpn_users);
    if (Vpn *vpn = m_vpn.load(); vpn != nullptr) {
        vpn_notify_network_change(vpn, state);
    }
}

void VelmoraClient::notify_sleep() {
    std::lock_guard lock(m_vpn_users);
    if (Vpn *vpn = m_vpn.load(); vpn != nullptr) {
        // The core takes a completion callback; the empty one means that nothing here waits for
        // the core to get ready for sleep.
        vpn_notify_sleep(
                vpn, [](void *) {}, nullptr);
    }
}

void VelmoraClient::notify_wake() {
    std::lock_guard lock(m_vpn_users);
    if (Vpn *vpn = m_vpn.load(); vpn != nullptr) {
        vpn_notify_wake(vpn);
    }
}

// False can mean that the core refused the packets or that there is no session; the caller cannot
// tell the two apart.
bool VelmoraClient::process_client_packets(const VpnPacket *packets, uint32_t count) {
    std::lock_guard lock(m_vpn_users);
    Vpn *vpn = m_vpn.load();
    return vpn != nullptr && vpn_process_client_packets(vpn, packets, count);
}

// Binds the socket to the configured interface so that its traffic leaves outside the tunnel. The
// event's result is written only on failure.
void VelmoraClient::protect_socket(SocketProtectEvent *event) {
    const auto *tun = std::get_if<VelmoraConfig::TunSettings>(&m_config.listener);
    if (tun == nullptr || tun->bound_if.empty()) {
        return;
    }
    if (0 != setsockopt(event->fd, SOL_SOCKET, SO_BINDTODEVICE, tun->bound_if.data(), socklen_t(tun->bound_if.size()))) {
        event->result = -1;
    }
}

// The core takes a plain function and an argument; the argument is the object pointer set in
// connect_impl.
void VelmoraClient::vpn_handler_trampoline(void *arg, VpnEventType what, void *data) {
    if (arg != nullptr) {
        static_cast<VelmoraClient *>(arg)->vpn_handler(what, data);
    }
}

// The event type decides what data points to, so each cast has to match its case. Socket
// protection and certificate checks put their result into the event itself and must be finished on
// return, while a connect request is answered later through the loop. The protect_socket,
// verify_certificate and state_changed callbacks are called without a test and must be set;
// client_output and connection_info may be empty.
void VelmoraClient::vpn_handler(VpnEventType what, void *data) {
    switch (what) {
    case VPN_EVENT_PROTECT_SOCKET:
        m_callbacks.protect_socket(static_cast<SocketProtectEvent *>(data));
        break;
    case VPN_EVENT_VERIFY_CERTIFICATE:
        verify_certificate(static_cast<VpnVerifyCertificateEvent *>(data));
        break;
    case VPN_EVENT_STATE_CHANGED:
        m_callbacks.state_changed(static_cast<VpnStateChangedEvent *>(data));
        break;
    case VPN_EVENT_CLIENT_OUTPUT:
        if (m_callbacks.client_output) {
            m_callbacks.client_output(static_cast<VpnClientOutputEvent *>(data));
        }
        break;
    case VPN_EVENT_CONNECT_REQUEST:
        answer_connect_request(static_cast<const VpnConnectRequestEvent *>(data));
        break;
    case VPN_EVENT_CONNECTION_INFO:
        if (m_callbacks.connection_info) {
            m_callbacks.connection_info(static_cast<VpnConnectionInfoEvent *>(data));
        }
        break;
    default:
        break;
    }
}

// Tries three sources in order: the skip setting, the configured CA store, then the caller's
// callback. With skipping on, an endpoint certificate ends at the first step, while one from a DNS
// upstream goes on to the store or the callback.
void VelmoraClient::verify_certificate(VpnVerifyCertificateEvent *event) {
    // Skipping is for the endpoint only: a DNS upstream is always checked against the store.
    if (m_config.endpoint.skip_verification && !event->dns_upstream) {
        dbglog(m_log, "Skipping certificate verification");
        event->result = VPN_VERIFY_RESULT_SKIP_HOST_CHECK;
        return;
    }
    if (m_config.endpoint.ca_store) {
        // A null return means success; otherwise the pointer is the text of the reason.
        if (const char *error = tls_verify_cert_chain(event->cert, event->chain, m_config.endpoint.ca_store.get())) {
            errlog(m_log, "Failed to verify certificate: {}", error);
            event->result = -1;
        } else {
            dbglog(m_log, "Certificate verified successfully");
            event->result = VPN_VERIFY_RESULT_TRUSTED;
        }
        return;
    }
    m_callbacks.verify_certificate(event);
}

// Gives each request the default action and puts a fixed name in place of a null or empty
// application name. The answer is posted to the own loop, so the core is called from the loop
// thread and not from inside its own event handler.
void VelmoraClient::answer_connect_request(const VpnConnectRequestEvent *event) {
    auto *answer = new ConnectAnswer{this, {}};
    answer->result.id = event->id;
    answer->result.action = VPN_CA_DEFAULT;
    answer->result.app_name = event->app_name != nullptr && event->app_name[0] != '\0' ? event->app_name
                                                                                       : DEFAULT_APP_NAME;
    // The first function only uses the answer and the second one frees it, so the delete must not
    // move into the first.
    vpn_event_loop_submit(m_loop,
            {answer,
                    [](void *arg, int64_t) {
                        auto *a = static_cast<ConnectAnswer *>(arg);
                        a->client->complete_connect_request(a->result);
                    },
                    [](void *arg) {
                        delete static_cast<ConnectAnswer *>(arg);
                    }});
}

void VelmoraClient::complete_connect_request(const VpnConnectRequestResult &result) {
    // The handle is read here, not when the request came: a core closed meanwhile is never used.
    std::lock_guard lock(m_vpn_users);
    if (Vpn *vpn = m_vpn.load(); vpn != nullptr) {
        vpn_complete_connect_request(vpn, &result);
    }
}

} // namespace qv
