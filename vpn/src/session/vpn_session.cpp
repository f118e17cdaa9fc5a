// The session state machine of the VPN core: ping, connect, retries, recovery with back-off,
// network changes and the connection requests that arrive while the session is down.

#include "vpn/vpn_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/chrono.h>

#include "common/text_utils.h"
#include "net/tls.h"

namespace qv {

namespace {

// Runs a VPN session as a table of transitions: an event, the current state and a condition pick a
// row, whose action works through the session driver and whose last column reports the state
// entered. Connecting goes from a ping to a selected endpoint to a client connection, and the two
// handlers at the end turn pinger and client results into the next events. Actions share the Vpn
// object, above all the pending error, the selection and the recovery timing. An action that needs
// a further event posts it as a task, so the running transition ends first.
constexpr int64_t NS_PER_MS = 1'000'000;
// Counted from the start of a recovery: requests that arrive within this time are held, later ones
// are rejected or bypassed at once.
constexpr uint32_t POSTPONEMENT_WINDOW_MS = 3000;

// Needs static lifetime, because its address is passed as the error and its text pointer is copied
// into pending_error.
constexpr VpnError ATTEMPTS_EXCEEDED{VPN_EC_INITIAL_CONNECT_FAILED, "Number of connection attempts exceeded"};

// vpn_session_state_name indexes this by the numeric state, so the order must follow the state
// values and a new state needs its entry at the same position.
const char *const STATE_NAMES[] = {
        "VPN_SS_DISCONNECTED",
        "VPN_SS_CONNECTING",
        "VPN_SS_CONNECTED",
        "VPN_SS_WAITING_RECOVERY",
        "VPN_SS_RECOVERING",
        "VPN_SS_WAITING_FOR_NETWORK",
};

const char *const EVENT_NAMES[] = {
        "CE_DO_CONNECT",
        "CE_RETRY_CONNECT",
        "CE_PING_READY",
        "CE_PING_FAIL",
        "CE_CLIENT_READY",
        "CE_CLIENT_DISCONNECTED",
        "CE_DO_RECOVERY",
        "CE_SHUTDOWN",
        "CE_NETWORK_CHANGE",
        "CE_START_LISTENING",
        "CE_ABANDON_ENDPOINT",
        "CE_COMPLETE_REQUEST",
};

// fetch_add returns the old value, so the first session gets 0. Being atomic, it gives sessions
// created on different threads different ids, which keeps their log lines apart.
std::atomic<uint32_t> g_next_vpn_id{0};

Vpn *as_vpn(void *ctx) {
    return static_cast<Vpn *>(ctx);
}

// Codes that end the session in the rows guarded by is_fatal_error; other failures lead to a retry
// or a recovery, as far as attempts allow.
bool is_fatal_code(int32_t code) {
    return code == VPN_EC_AUTH_REQUIRED || code == VPN_EC_LOCATION_UNAVAILABLE;
}

// Empties pending_error as it reads it, so one failure is reported with one state change. With
// nothing pending the result has code VPN_EC_NOERROR and a null text.
VpnError take_pending(Vpn *vpn) {
    VpnError error = vpn->pending_error.value_or(VpnError{VPN_EC_NOERROR, nullptr});
    vpn->pending_error.reset();
    return error;
}

// Conditions

bool is_fatal_error(void *ctx, void *data) {
    // Reads the event data as a VpnError or null, so this condition must not guard rows of events
    // that carry another type, such as CE_NETWORK_CHANGE.
    Vpn *vpn = as_vpn(ctx);
    const auto *error = static_cast<const VpnError *>(data);
    if (error != nullptr && is_fatal_code(error->code)) {
        return true;
    }
    // An error recorded earlier counts as well: a client that ends with code 0 after a fatal error
    // was stored still takes the fatal row.
    return vpn->pending_error.has_value() && is_fatal_code(vpn->pending_error->code);
}

bool is_recovery_unlimited(void *ctx, void *) {
    return as_vpn(ctx)->unlimited_recovery;
}

// The counter holds retries left, not attempts. With 5 attempts it starts at 4, the first four
// failures bring it to 0, and the fifth failure finds it exhausted.
bool are_attempts_exhausted(void *ctx, void *) {
    Vpn *vpn = as_vpn(ctx);
    return !vpn->unlimited_recovery && vpn->remaining_attempts <= 0;
}

// Dereferences the data without a null check, so CE_NETWORK_CHANGE has to carry a VpnNetworkState.
bool is_network_lost(void *, void *data) {
    return *static_cast<const VpnNetworkState *>(data) == VPN_NS_NOT_CONNECTED;
}

// Decides what a returning network leads to: recovery for a session that was up before, another
// initial attempt for one that was not.
bool was_connected(void *ctx, void *) {
    return as_vpn(ctx)->connected_once;
}

bool is_kill_switch_on(void *ctx, void *) {
    return as_vpn(ctx)->driver->client_kill_switch_on();
}

// The stored task id doubles as the flag: the timer callback and close_postponement_window both
// clear it, so a set id means the window still runs.
bool is_postponement_window_open(void *ctx, void *) {
    return as_vpn(ctx)->postponement_window_task.has_value();
}

bool can_complete_request_now(void *ctx, void *data) {
    Vpn *vpn = as_vpn(ctx);
    const auto *request = static_cast<const VpnCompleteRequest *>(data);
    // A forced bypass does not depend on the tunnel, so it is completed in whatever state the
    // session is.
    if (request->action.has_value() && *request->action == VPN_CA_FORCE_BYPASS) {
        return true;
    }
    switch (vpn->fsm.get_state()) {
    case VPN_SS_DISCONNECTED:
    case VPN_SS_CONNECTING:
    case VPN_SS_CONNECTED:
    case VPN_SS_WAITING_FOR_NETWORK:
        return true;
    default:
        // Reached while waiting for recovery or recovering, when the tunnel is down; the client
        // decides by request id whether this one may go ahead anyway.
        return vpn->driver->client_may_complete_during_recovery(request->id);
    }
}

bool needs_new_ping(void *ctx, void *) {
    Vpn *vpn = as_vpn(ctx);
    // Without a selection there is nothing to connect to, and after a network change the earlier
    // ping result says little about the new network.
    if (!vpn->selection.has_value() || vpn->network_changed) {
        return true;
    }
    // Widened before multiplying, since the product outgrows 32 bits quickly: a limit of 60000 ms
    // is 60,000,000,000 ns.
    int64_t limit_ns = int64_t(vpn->upstream_config->recovery_time_limit_ms) * NS_PER_MS;
    return vpn->driver->now_ns() - vpn->recovery.start_ns >= limit_ns;
}

// Actions

void raise_state(void *ctx, void *) {
    // Reads the state from the Fsm instead of taking it as an argument, so it has to run after the
    // state has changed.
    Vpn *vpn = as_vpn(ctx);
    int state = vpn->fsm.get_state();
    infolog(vpn->log, "[{}] {}", vpn->id, vpn_session_state_name(state));

    VpnStateChangedEvent event{};
    event.location_id = vpn->upstream_config->location.id;
    event.state = uint32_t(state);
    // Declared outside the switch because the event keeps only a pointer to its characters, which
    // must stay valid until raise returns.
    std::string group_name;
    switch (state) {
    case VPN_SS_CONNECTED:
        vpn->connected_once = true;
        group_name = tls_group_name(vpn->driver->client_negotiated_group());
        // The endpoint and relay pointers are lent from the selection, which the next ping resets;
        // a handler that needs them longer has to copy them.
        event.connected_info.endpoint = vpn->selection.has_value() ? vpn->selection->endpoint.get() : nullptr;
        event.connected_info.relay = (vpn->selection.has_value() && vpn->selection->relay.has_value())
                ? vpn->selection->relay->get()
                : nullptr;
        event.connected_info.protocol = vpn->driver->client_endpoint_protocol();
        event.connected_info.group_name = group_name.c_str();
        break;
    case VPN_SS_WAITING_RECOVERY:
        event.waiting_recovery_info.error = take_pending(vpn);
        event.waiting_recovery_info.time_to_next_ms = uint32_t(vpn->recovery.to_next_ms);
        break;
    case VPN_SS_DISCONNECTED:
    case VPN_SS_CONNECTING:
    case VPN_SS_RECOVERING:
        // Cleared after the transition's action has run. VPN_SS_WAITING_RECOVERY leaves the flag
        // set, so needs_new_ping still sees the change when the scheduled attempt comes due.
        vpn->network_changed = false;
        event.error = take_pending(vpn);
        break;
    default:
        event.error = take_pending(vpn);
        break;
    }
    vpn->raise(VPN_EVENT_STATE_CHANGED, &event);
}

void run_ping(void *ctx, void *) {
    Vpn *vpn = as_vpn(ctx);
    tracelog(vpn->log, "[{}] ...", vpn->id);
    // A ping still running is stopped first, and the abandoned flag is cleared with it, because
    // that flag describes the ping in progress.
    vpn->driver->stop_ping();
    vpn->endpoint_abandoned = false;

    const VpnUpstreamConfig &config = *vpn->upstream_config;
    LocationsPingerInfo info;
    info.timeout_ms = config.ping_timeout_ms;
    info.locations = &config.location;
    info.locations_count = 1;
    info.rounds = 1;
    info.mode = VpnUpstreamProtocol(config.main_protocol.protocol);
    info.anti_dpi = config.anti_dpi != 0;
    // The connection opened by the ping is kept so that vpn_session_pinger_handler can hand it to
    // the client.
    info.keep_connection = true;
    // The previous relay is offered again only within a recovery, which a nonzero start_ns marks;
    // retries of an initial connection ping without it.
    if (vpn->selection.has_value() && vpn->selection->relay.has_value() && vpn->recovery.start_ns != 0) {
        info.relay = vpn->selection->relay->get();
    }
    // Twice the sum of both timeouts: 30000 ms and 7000 ms would give 74000 ms.
    info.quic_max_idle_timeout_ms = 2 * (config.timeout_ms + config.health_check_timeout_ms);
    info.quic_version = 1;
    vpn->driver->start_ping(info);

    vpn->pending_error.reset();
    // Dropped only after start_ping, because info.relay may point into the selection; resetting it
    // earlier would pass a dangling pointer.
    vpn->selection.reset();
    tracelog(vpn->log, "[{}] Done", vpn->id);
}

// Builds the parameters from the selection and starts the client. It returns no result: a failure,
// including a missing selection, is stored in pending_error and comes back later as
// CE_CLIENT_DISCONNECTED, while success moves client_state to VCS_CONNECT_STARTED.
void run_client_connect(Vpn *vpn, std::optional<uint32_t> timeout_ms) {
    tracelog(vpn->log, "[{}] ...", vpn->id);
    VpnError error{VPN_EC_ERROR, "No endpoint selected"};
    if (vpn->selection.has_value()) {
        const VpnUpstreamConfig &config = *vpn->upstream_config;
        VpnSessionConnectParameters parameters;
        parameters.has_quic_connection = vpn->driver->client_has_quic_connection();
        // Works on a clone, so that swapping in the relay's address below leaves the selected
        // endpoint as raise_state reports it.
        vpn_endpoint_clone(parameters.endpoint.get(), vpn->selection->endpoint.get());
        if (vpn->selection->relay.has_value()) {
            const VpnRelay &relay = **vpn->selection->relay;
            VpnEndpoint &endpoint = *parameters.endpoint;
            endpoint.address = relay.address;
            // The clone owns its bytes, so they are freed before the pointer is overwritten. An
            // endpoint reached through a relay gets the relay's first bytes or none, not its own.
            std::free(endpoint.first_bytes.data);
            endpoint.first_bytes = {nullptr, 0};
            if (relay.first_bytes.data != nullptr && relay.first_bytes.size > 0) {
                endpoint.first_bytes.data = static_cast<uint8_t *>(std::malloc(relay.first_bytes.size));
                // Size and pointer are set together: if the allocation fails, the field stays null
                // with size 0 and the connection goes on without first bytes.
                if (endpoint.first_bytes.data != nullptr) {
                    std::copy_n(relay.first_bytes.data, relay.first_bytes.size, endpoint.first_bytes.data);
                    endpoint.first_bytes.size = relay.first_bytes.size;
                }
            }
        }
        parameters.timeout_ms = config.timeout_ms;
        parameters.health_check_timeout_ms = config.health_check_timeout_ms;
        parameters.username = config.username != nullptr ? config.username : "";
        parameters.password = config.password != nullptr ? config.password : "";
        parameters.ip_availability = vpn->selection->endpoint->has_ipv6 ? 3 : 1;
        parameters.anti_dpi = config.anti_dpi != 0;
        error = vpn->driver->client_connect(std::move(parameters), timeout_ms);
    }

    if (error.code != VPN_EC_NOERROR) {
        dbglog(vpn->log, "[{}] Failed to connect: {} ({})", vpn->id, error.text != nullptr ? error.text : "",
                error.code);
        vpn->pending_error = error;
        // Posted and not run here, because this code is itself inside a transition. From
        // VPN_SS_WAITING_RECOVERY, for example, the state becomes VPN_SS_RECOVERING only
        // afterwards, and the failure has to be handled there. The event carries no data, so the
        // reason travels in pending_error.
        vpn->submit([vpn] {
            vpn->run_event(CE_CLIENT_DISCONNECTED, nullptr);
        });
    } else {
        vpn->client_state = VCS_CONNECT_STARTED;
        vpn->pending_error.reset();
    }
    tracelog(vpn->log, "[{}] Done", vpn->id);
}

void connect_client(void *ctx, void *) {
    Vpn *vpn = as_vpn(ctx);
    tracelog(vpn->log, "[{}] ...", vpn->id);
    run_client_connect(vpn, std::nullopt);
    tracelog(vpn->log, "[{}] Done", vpn->id);
}

void reconnect_client(void *ctx, void *) {
    Vpn *vpn = as_vpn(ctx);
    tracelog(vpn->log, "[{}] ...", vpn->id);
    // The client may still be up or connecting when the ping result arrives during a recovery, and
    // it has to be ended before a new connection starts.
    if (vpn->client_state != VCS_NONE) {
        vpn->driver->client_disconnect();
        vpn->client_state = VCS_NONE;
    }
    // Caps the attempt at the back-off interval, which prepare_for_recovery_impl has already
    // advanced to the next step. With a timeout of 30000 ms and an interval of 1300 ms the attempt
    // gets 1300 ms. The clamp to 0 keeps a negative value from wrapping in the unsigned cast.
    int64_t timeout = std::min<int64_t>(vpn->upstream_config->timeout_ms, vpn->recovery.interval_ms);
    run_client_connect(vpn, uint32_t(std::max<int64_t>(timeout, 0)));
    tracelog(vpn->log, "[{}] Done", vpn->id);
}

// Ends the initial connection phase either way. With no error from the event or from earlier it
// resets the recovery state and submits a health check; otherwise it leaves in pending_error the
// reason that raise_state will report.
void complete_connect_impl(Vpn *vpn, const VpnError *error) {
    tracelog(vpn->log, "[{}] ...", vpn->id);
    if (!vpn->pending_error.has_value() && (error == nullptr || error->code == VPN_EC_NOERROR)) {
        vpn->reset_recovery();
        vpn->driver->client_submit_health_check();
        tracelog(vpn->log, "[{}] Done", vpn->id);
        return;
    }
    if (!vpn->pending_error.has_value()) {
        vpn->disconnect();
        // The pointer cannot be null here: with nothing pending and no error given, the success
        // branch above has already returned.
        vpn->pending_error = *error;
    }
    // A fatal code survives so the application sees the real cause. With no attempts left, a plain
    // ping failure is replaced by ATTEMPTS_EXCEEDED, while VPN_EC_AUTH_REQUIRED stays.
    bool fatal = (error != nullptr && is_fatal_code(error->code)) || is_fatal_code(vpn->pending_error->code);
    if (!fatal && !vpn->unlimited_recovery && vpn->remaining_attempts <= 0) {
        vpn->pending_error = ATTEMPTS_EXCEEDED;
    }
    vpn->reset_recovery();
    tracelog(vpn->log, "[{}] Done", vpn->id);
}

void complete_connect(void *ctx, void *data) {
    complete_connect_impl(as_vpn(ctx), static_cast<const VpnError *>(data));
}

// For the CE_NETWORK_CHANGE rows, whose data is a VpnNetworkState; passing that to
// complete_connect would read it as a VpnError.
void complete_connect_exceeded(void *ctx, void *) {
    complete_connect_impl(as_vpn(ctx), &ATTEMPTS_EXCEEDED);
}

// The rows that give up an initial connection. A client that went away without a reason
// (a session closed before it opened reports code 0) has still failed: without an error the
// success branch would report the end as a clean disconnect. Only non-fatal rows with no
// attempts left get here without one, and those end with the attempts' error anyway.
void fail_connect(void *ctx, void *data) {
    const auto *error = static_cast<const VpnError *>(data);
    if (error == nullptr || error->code == VPN_EC_NOERROR) {
        error = &ATTEMPTS_EXCEEDED;
    }
    complete_connect_impl(as_vpn(ctx), error);
}

void retry_connect(void *ctx, void *) {
    Vpn *vpn = as_vpn(ctx);
    tracelog(vpn->log, "[{}] ...", vpn->id);
    if (!vpn->unlimited_recovery) {
        --vpn->remaining_attempts;
    }
    vpn->disconnect();
    // CE_RETRY_CONNECT has a row only in VPN_SS_CONNECTING. Coming from VPN_SS_WAITING_FOR_NETWORK
    // that state is entered after this action, so the event must wait for a task of its own.
    vpn->submit([vpn] {
        vpn->run_event(CE_RETRY_CONNECT, nullptr);
    });
    tracelog(vpn->log, "[{}] Done", vpn->id);
}

// Unlike shut_down it keeps the scheduled recovery attempt, so a client that ends during
// VPN_SS_WAITING_RECOVERY does not cancel the attempt already announced.
void do_disconnect(void *ctx, void *) {
    Vpn *vpn = as_vpn(ctx);
    tracelog(vpn->log, "[{}] ...", vpn->id);
    vpn->disconnect();
    tracelog(vpn->log, "[{}] Done", vpn->id);
}

// A recovery attempt left scheduled would fire into the next session's recovery.
void shut_down(void *ctx, void *) {
    Vpn *vpn = as_vpn(ctx);
    QV_LOG_(vpn->log, LOG_LEVEL_TRACE, "{}: [{}] ...", "do_disconnect", vpn->id);
    vpn->disconnect();
    vpn->cancel_recovery_attempt();
    QV_LOG_(vpn->log, LOG_LEVEL_TRACE, "{}: [{}] Done", "do_disconnect", vpn->id);
}

// A fatal error that ends the session travels with the disconnected report, so the
// application learns why (the plain disconnect would report success).
void do_disconnect_with_error(void *ctx, void *data) {
    Vpn *vpn = as_vpn(ctx);
    tracelog(vpn->log, "[{}] ...", vpn->id);
    vpn->disconnect();
    const auto *error = static_cast<const VpnError *>(data);
    // The error stored first wins, and a code of VPN_EC_NOERROR is not stored, since it would
    // count as a pending error without a cause.
    if (!vpn->pending_error.has_value() && error != nullptr && error->code != VPN_EC_NOERROR) {
        vpn->pending_error = *error;
    }
    tracelog(vpn->log, "[{}] Done", vpn->id);
}

// Only what the tunnel really completes here counts as bypassed: a held request that a second
// answer completed meanwhile keeps its route, and resetting it once the session is back would
// end a live connection.
void postponement_window_timer_cb(Vpn *vpn) {
    // Marks the window as closed before the requests are handled, so that later ones are rejected
    // or bypassed and not added to a list nobody would empty in this window.
    vpn->postponement_window_task.reset();
    bool kill_switch = vpn->driver->client_kill_switch_on();
    // The driver calls below then cannot disturb the list being walked. The clear is needed
    // because a moved-from list is valid but not guaranteed to be empty.
    std::list<VpnPostponedRequest> requests = std::move(vpn->postponed_requests);
    vpn->postponed_requests.clear();
    for (const VpnPostponedRequest &request : requests) {
        // The kill switch is read once for the whole batch; when it is on, held requests are
        // refused so that none of them leaves outside the tunnel.
        if (kill_switch) {
            vpn->driver->client_reject_connect_request(request.id);
        } else if (vpn->driver->client_complete_connect_request(request.id, VPN_CA_FORCE_BYPASS)) {
            vpn->bypassed_connections.push_back(request.id);
        }
    }
}

// Takes the client down, schedules one recovery attempt, advances the back-off for the attempt
// after it and stores the error for the state report. It can be entered again and again during one
// recovery; recovery.start_ns tells the first entry from later ones.
void prepare_for_recovery_impl(Vpn *vpn, const VpnError *error) {
    QV_LOG_(vpn->log, LOG_LEVEL_TRACE, "{}: [{}] ...", "prepare_for_recovery", vpn->id);
    vpn->disconnect();
    int64_t now = vpn->driver->now_ns();
    int64_t elapsed_ms = 0;
    // Zero means that no recovery is in progress. Only this first entry opens the postponement
    // window, so repeated failures do not extend the time requests are held. A window left over is
    // closed first, or its timer would fire into the new one.
    if (vpn->recovery.start_ns == 0) {
        vpn->recovery.start_ns = now;
        vpn->close_postponement_window();
        vpn->postponement_window_task = vpn->submit(
                [vpn] {
                    postponement_window_timer_cb(vpn);
                },
                POSTPONEMENT_WINDOW_MS);
    } else {
        // Measured from the start of the last attempt, so the time the attempt itself took counts
        // towards the wait. A clock reading that went backwards counts as 0.
        int64_t diff = now - vpn->recovery.last_attempt_ns;
        elapsed_ms = diff < 0 ? 0 : diff / NS_PER_MS;
    }

    // With an interval of 1300 ms, an attempt begun 400 ms ago leaves 900 ms to wait, and one
    // begun 2000 ms ago leaves 0. On the first entry the elapsed time is 0, so the whole interval
    // is waited.
    int64_t delay_ms = vpn->recovery.interval_ms < elapsed_ms ? 0 : vpn->recovery.interval_ms - elapsed_ms;
    QV_LOG_(vpn->log, LOG_LEVEL_DEBUG, "{}: [{}] Time to next recovery: {}", "initiate_recovery", vpn->id,
            std::chrono::milliseconds(delay_ms));
    // Only the attempt scheduled last may run: an older one would start it before the time reported.
    vpn->cancel_recovery_attempt();
    vpn->recovery_task = vpn->submit(
            [vpn] {
                // Forgotten before the event runs, because the event may lead back to
                // prepare_for_recovery_impl, which would otherwise cancel a task that is already
                // running.
                vpn->recovery_task.reset();
                QV_LOG_(vpn->log, LOG_LEVEL_DEBUG, "{}: [{}] Recovering session...", "operator()", vpn->id);
                vpn->recovery.last_attempt_ns = vpn->driver->now_ns();
                vpn->run_event(CE_DO_RECOVERY, nullptr);
            },
            uint32_t(delay_ms));

    // Advanced only after the delay was computed, so the new interval applies to the following
    // attempt. At 1000 ms and a factor of 1.3 the next one is 1300 ms.
    vpn->recovery.interval_ms = vpn_next_recovery_interval(vpn->recovery.interval_ms,
            vpn->upstream_config->recovery_backoff_factor);

    int64_t limit_ns = int64_t(vpn->upstream_config->recovery_time_limit_ms) * NS_PER_MS;
    // Tests the moment the next attempt is due, not the present. With a limit of 60000 ms, a
    // recovery begun 55000 ms ago and a delay of 6000 ms reach 61000 ms, so the back-off starts
    // over. The attempt just scheduled keeps its delay, but a ping it starts no longer offers the
    // old relay, since start_ns is 0.
    if (now + delay_ms * NS_PER_MS - vpn->recovery.start_ns >= limit_ns) {
        QV_LOG_(vpn->log, LOG_LEVEL_DEBUG, "{}: [{}] Resetting recovery state due to the recovery took too long",
                "initiate_recovery", vpn->id);
        vpn->recovery.interval_ms = 1000;
        vpn->recovery.start_ns = 0;
        vpn->recovery.last_attempt_ns = 0;
    }
    // Kept for raise_state, which reports it to the application as the time to the next attempt.
    vpn->recovery.to_next_ms = delay_ms;

    if (!vpn->pending_error.has_value() && error != nullptr && error->code != VPN_EC_NOERROR) {
        vpn->pending_error = *error;
    }
    QV_LOG_(vpn->log, LOG_LEVEL_TRACE, "{}: [{}] Done", "prepare_for_recovery", vpn->id);
}

void prepare_for_recovery_with_error(void *ctx, void *data) {
    prepare_for_recovery_impl(as_vpn(ctx), static_cast<const VpnError *>(data));
}

// For rows whose event data must not be read as the reason of the recovery; a network change, for
// instance, carries a VpnNetworkState.
void prepare_for_recovery(void *ctx, void *) {
    prepare_for_recovery_impl(as_vpn(ctx), nullptr);
}

// Gives each held request the action it arrived with. The list is detached first, as in the timer
// callback, so that driver calls cannot change it during the walk.
void complete_postponed_requests(Vpn *vpn) {
    std::list<VpnPostponedRequest> requests = std::move(vpn->postponed_requests);
    vpn->postponed_requests.clear();
    for (const VpnPostponedRequest &request : requests) {
        vpn->driver->client_complete_connect_request(request.id, request.action);
    }
}

// A connection let out during the outage would otherwise stay outside the tunnel for the rest of
// its life. Resetting it ends it now that the tunnel is back.
void reset_bypassed_connections(Vpn *vpn) {
    std::vector<uint64_t> ids = std::move(vpn->bypassed_connections);
    vpn->bypassed_connections.clear();
    for (uint64_t id : ids) {
        vpn->driver->client_reset_connection(id);
    }
}

// The order matters: timers and the ping are stopped first, so that neither a leftover attempt nor
// the window's timer acts on the recovered session, and only then are the held requests completed
// and the bypassed connections reset.
void finalize_recovery(void *ctx, void *) {
    Vpn *vpn = as_vpn(ctx);
    tracelog(vpn->log, "[{}] ...", vpn->id);
    vpn->driver->client_update_bypass_ip_availability();
    vpn->reset_recovery();
    vpn->cancel_recovery_attempt();
    vpn->driver->stop_ping();
    vpn->close_postponement_window();
    complete_postponed_requests(vpn);
    reset_bypassed_connections(vpn);
    tracelog(vpn->log, "[{}] Done", vpn->id);
}

void start_listening(void *ctx, void *data) {
    Vpn *vpn = as_vpn(ctx);
    auto *request = static_cast<VpnListenRequest *>(data);
    infolog(vpn->log, "[{}] ...", vpn->id);
    // The listener is moved out of the request, so the caller no longer owns it, even when
    // listening fails.
    VpnError error = vpn->driver->client_listen(std::move(request->listener), *request->config);
    if (error.code != VPN_EC_NOERROR) {
        errlog(vpn->log, "[{}] Client run failed: {} ({})", vpn->id, error.text != nullptr ? error.text : "",
                error.code);
        // The error is stored inside the task and not here, since a state report raised in between
        // would take it and leave the shutdown without a reason. It is captured by value because
        // the local ends with this call.
        vpn->submit([vpn, error] {
            vpn->pending_error = error;
            vpn->run_event(CE_SHUTDOWN, nullptr);
        });
        return;
    }
    infolog(vpn->log, "[{}] Client has been successfully prepared to run", vpn->id);
}

void on_wrong_listen_state(void *ctx, void *) {
    Vpn *vpn = as_vpn(ctx);
    errlog(vpn->log, "[{}] Invalid state for listenning: {}", vpn->id, vpn_session_state_name(vpn->fsm.get_state()));
}

// Covers CE_DO_CONNECT outside VPN_SS_DISCONNECTED: the running session is ended as well, and the
// disconnected report carries VPN_EC_INVALID_STATE. The name logged is that of the state being
// left.
void on_wrong_connect_state(void *ctx, void *) {
    Vpn *vpn = as_vpn(ctx);
    vpn->disconnect();
    vpn->pending_error = VpnError{VPN_EC_INVALID_STATE, "Invalid state for connecting"};
    errlog(vpn->log, "[{}] {}: {}", vpn->id, vpn->pending_error->text, vpn_session_state_name(vpn->fsm.get_state()));
}

void complete_request(void *ctx, void *data) {
    Vpn *vpn = as_vpn(ctx);
    const auto *request = static_cast<const VpnCompleteRequest *>(data);
    vpn->driver->client_complete_connect_request(request->id, request->action);
}

// The entry stays until finalize_recovery completes it or the window's timer bypasses or rejects
// it.
void postpone_request(void *ctx, void *data) {
    Vpn *vpn = as_vpn(ctx);
    const auto *request = static_cast<const VpnCompleteRequest *>(data);
    vpn->postponed_requests.push_back({request->id, request->action, request->app_name, request->uid});
}

void reject_request(void *ctx, void *data) {
    Vpn *vpn = as_vpn(ctx);
    const auto *request = static_cast<const VpnCompleteRequest *>(data);
    dbglog(vpn->log, "[{}] Rejecting connection [L:{}]: not ready to route through endpoint", vpn->id, request->id);
    vpn->driver->client_reject_connect_request(request->id);
}

void bypass_until_connected(void *ctx, void *data) {
    Vpn *vpn = as_vpn(ctx);
    const auto *request = static_cast<const VpnCompleteRequest *>(data);
    // Remembered only when the client really completed it, as finalize_recovery will reset the
    // connections in this list.
    if (vpn->driver->client_complete_connect_request(request->id, VPN_CA_FORCE_BYPASS)) {
        vpn->bypassed_connections.push_back(request->id);
    }
}

using T = Fsm::Transition;
constexpr uint32_t ANY = Fsm::ANY_SOURCE_STATE;
constexpr int32_t STAY = Fsm::SAME_TARGET_STATE;

// Row order carries meaning: among rows for one state and event, guarded ones stand before the
// unguarded fallback, and the ANY rows stand last. A ping failure while connecting thus ends on a
// fatal error, else recovers if unlimited, else ends if attempts ran out, else retries. A client
// disconnect in VPN_SS_CONNECTED or VPN_SS_RECOVERING has no row of its own and falls to the ANY
// rows. A new guarded row placed below its fallback would not be reached.
std::vector<Fsm::Transition> make_table() {
    // clang-format off
    return {
        {VPN_SS_DISCONNECTED, CE_DO_CONNECT, nullptr, run_ping, VPN_SS_CONNECTING, raise_state},
        {VPN_SS_DISCONNECTED, CE_CLIENT_DISCONNECTED, nullptr, nullptr, STAY, nullptr},
        {VPN_SS_DISCONNECTED, CE_SHUTDOWN, nullptr, shut_down, STAY, nullptr},
        {VPN_SS_DISCONNECTED, CE_START_LISTENING, nullptr, on_wrong_listen_state, STAY, nullptr},
        {VPN_SS_DISCONNECTED, CE_NETWORK_CHANGE, nullptr, nullptr, STAY, nullptr},

        {VPN_SS_CONNECTING, CE_RETRY_CONNECT, nullptr, run_ping, STAY, nullptr},
        {VPN_SS_CONNECTING, CE_PING_READY, nullptr, connect_client, STAY, nullptr},
        {VPN_SS_CONNECTING, CE_PING_FAIL, is_fatal_error, fail_connect, VPN_SS_DISCONNECTED, raise_state},
        {VPN_SS_CONNECTING, CE_PING_FAIL, is_recovery_unlimited, prepare_for_recovery_with_error, VPN_SS_WAITING_RECOVERY, raise_state},
        {VPN_SS_CONNECTING, CE_PING_FAIL, are_attempts_exhausted, fail_connect, VPN_SS_DISCONNECTED, raise_state},
        {VPN_SS_CONNECTING, CE_PING_FAIL, nullptr, retry_connect, STAY, nullptr},
        {VPN_SS_CONNECTING, CE_CLIENT_READY, nullptr, complete_connect, VPN_SS_CONNECTED, raise_state},
        {VPN_SS_CONNECTING, CE_CLIENT_DISCONNECTED, is_fatal_error, fail_connect, VPN_SS_DISCONNECTED, raise_state},
        {VPN_SS_CONNECTING, CE_CLIENT_DISCONNECTED, is_recovery_unlimited, prepare_for_recovery_with_error, VPN_SS_WAITING_RECOVERY, raise_state},
        {VPN_SS_CONNECTING, CE_CLIENT_DISCONNECTED, are_attempts_exhausted, fail_connect, VPN_SS_DISCONNECTED, raise_state},
        {VPN_SS_CONNECTING, CE_CLIENT_DISCONNECTED, nullptr, retry_connect, STAY, nullptr},
        {VPN_SS_CONNECTING, CE_ABANDON_ENDPOINT, is_fatal_error, fail_connect, VPN_SS_DISCONNECTED, raise_state},
        {VPN_SS_CONNECTING, CE_ABANDON_ENDPOINT, nullptr, retry_connect, STAY, nullptr},
        {VPN_SS_CONNECTING, CE_NETWORK_CHANGE, are_attempts_exhausted, complete_connect_exceeded, VPN_SS_DISCONNECTED, raise_state},
        {VPN_SS_CONNECTING, CE_NETWORK_CHANGE, is_network_lost, do_disconnect, VPN_SS_WAITING_FOR_NETWORK, raise_state},
        {VPN_SS_CONNECTING, CE_NETWORK_CHANGE, is_recovery_unlimited, prepare_for_recovery, VPN_SS_WAITING_RECOVERY, raise_state},
        {VPN_SS_CONNECTING, CE_NETWORK_CHANGE, nullptr, retry_connect, STAY, nullptr},

        {VPN_SS_CONNECTED, CE_NETWORK_CHANGE, is_network_lost, do_disconnect, VPN_SS_WAITING_FOR_NETWORK, raise_state},
        {VPN_SS_CONNECTED, CE_NETWORK_CHANGE, nullptr, prepare_for_recovery, VPN_SS_WAITING_RECOVERY, raise_state},
        {VPN_SS_CONNECTED, CE_ABANDON_ENDPOINT, is_fatal_error, do_disconnect, VPN_SS_DISCONNECTED, raise_state},
        {VPN_SS_CONNECTED, CE_ABANDON_ENDPOINT, nullptr, prepare_for_recovery, VPN_SS_WAITING_RECOVERY, raise_state},

        {VPN_SS_WAITING_RECOVERY, CE_NETWORK_CHANGE, is_network_lost, do_disconnect, VPN_SS_WAITING_FOR_NETWORK, raise_state},
        {VPN_SS_WAITING_RECOVERY, CE_NETWORK_CHANGE, nullptr, run_ping, VPN_SS_RECOVERING, raise_state},
        {VPN_SS_WAITING_RECOVERY, CE_DO_RECOVERY, needs_new_ping, run_ping, VPN_SS_RECOVERING, raise_state},
        {VPN_SS_WAITING_RECOVERY, CE_DO_RECOVERY, nullptr, connect_client, VPN_SS_RECOVERING, raise_state},
        {VPN_SS_WAITING_RECOVERY, CE_CLIENT_DISCONNECTED, is_fatal_error, do_disconnect_with_error, VPN_SS_DISCONNECTED, raise_state},
        {VPN_SS_WAITING_RECOVERY, CE_CLIENT_DISCONNECTED, nullptr, do_disconnect, STAY, nullptr},
        {VPN_SS_WAITING_RECOVERY, CE_ABANDON_ENDPOINT, is_fatal_error, do_disconnect, VPN_SS_DISCONNECTED, raise_state},

        {VPN_SS_RECOVERING, CE_NETWORK_CHANGE, is_network_lost, do_disconnect, VPN_SS_WAITING_FOR_NETWORK, raise_state},
        {VPN_SS_RECOVERING, CE_NETWORK_CHANGE, nullptr, prepare_for_recovery, VPN_SS_WAITING_RECOVERY, raise_state},
        {VPN_SS_RECOVERING, CE_PING_READY, nullptr, reconnect_client, STAY, nullptr},
        {VPN_SS_RECOVERING, CE_PING_FAIL, is_fatal_error, do_disconnect_with_error, VPN_SS_DISCONNECTED, raise_state},
        {VPN_SS_RECOVERING, CE_PING_FAIL, nullptr, prepare_for_recovery_with_error, VPN_SS_WAITING_RECOVERY, raise_state},
        {VPN_SS_RECOVERING, CE_CLIENT_READY, nullptr, finalize_recovery, VPN_SS_CONNECTED, raise_state},
        {VPN_SS_RECOVERING, CE_ABANDON_ENDPOINT, is_fatal_error, do_disconnect, VPN_SS_DISCONNECTED, raise_state},
        {VPN_SS_RECOVERING, CE_ABANDON_ENDPOINT, nullptr, prepare_for_recovery, VPN_SS_WAITING_RECOVERY, raise_state},

        {VPN_SS_WAITING_FOR_NETWORK, CE_NETWORK_CHANGE, is_network_lost, nullptr, STAY, nullptr},
        {VPN_SS_WAITING_FOR_NETWORK, CE_NETWORK_CHANGE, was_connected, prepare_for_recovery, VPN_SS_WAITING_RECOVERY, raise_state},
        {VPN_SS_WAITING_FOR_NETWORK, CE_NETWORK_CHANGE, are_attempts_exhausted, complete_connect_exceeded, VPN_SS_DISCONNECTED, raise_state},
        {VPN_SS_WAITING_FOR_NETWORK, CE_NETWORK_CHANGE, nullptr, retry_connect, VPN_SS_CONNECTING, raise_state},

        {ANY, CE_CLIENT_DISCONNECTED, is_fatal_error, do_disconnect_with_error, VPN_SS_DISCONNECTED, raise_state},
        {ANY, CE_CLIENT_DISCONNECTED, nullptr, prepare_for_recovery_with_error, VPN_SS_WAITING_RECOVERY, raise_state},
        {ANY, CE_SHUTDOWN, nullptr, shut_down, VPN_SS_DISCONNECTED, raise_state},
        {ANY, CE_DO_CONNECT, nullptr, on_wrong_connect_state, VPN_SS_DISCONNECTED, raise_state},
        {ANY, CE_START_LISTENING, nullptr, start_listening, STAY, nullptr},
        {ANY, CE_COMPLETE_REQUEST, can_complete_request_now, complete_request, STAY, nullptr},
        {ANY, CE_COMPLETE_REQUEST, is_postponement_window_open, postpone_request, STAY, nullptr},
        {ANY, CE_COMPLETE_REQUEST, is_kill_switch_on, reject_request, STAY, nullptr},
        {ANY, CE_COMPLETE_REQUEST, nullptr, bypass_until_connected, STAY, nullptr},
    };
    // clang-format on
}

} // namespace

const char *vpn_session_state_name(int state) {
    // The sign is tested before the cast, which would turn a negative state into a huge index.
    if (state < 0 || size_t(state) >= std::size(STATE_NAMES)) {
        return "UNKNOWN";
    }
    return STATE_NAMES[state];
}

// With a factor of 1.5, 1001 gives 1501.5 and rounds to 1502, while 1003 gives 1504.5 and rounds
// to 1504. There is no upper bound here; growth ends when prepare_for_recovery_impl finds the time
// limit reached and goes back to 1000.
int64_t vpn_next_recovery_interval(int64_t interval_ms, float factor) {
    // The default rounding mode rounds halves to even.
    return int64_t(std::nearbyint(float(interval_ms) * factor));
}

// The Fsm and the driver both receive this object's address, so it must stay in place for as long
// as they use it.
Vpn::Vpn(std::unique_ptr<VpnSessionDriver> driver_)
        : driver(std::move(driver_))
        , fsm(Fsm::Parameters{VPN_SS_DISCONNECTED, make_table(), this, "VPNCORE", STATE_NAMES, EVENT_NAMES})
        , id(g_next_vpn_id.fetch_add(1)) {
    driver->vpn = this;
}

// The returned id is what driver->cancel takes; callers that never cancel their task drop it.
int64_t Vpn::submit(MoveOnlyFunction<void()> task, std::optional<uint32_t> delay_ms) {
    return driver->post(std::move(task), delay_ms);
}

// The data is only borrowed for the call: the pinger handler passes the address of a local error.
// Conditions and actions must copy what they keep.
void Vpn::run_event(VpnSessionEvent event, void *data) {
    fsm.perform_transition(event, data);
}

// Without a handler the event is dropped. State events live on the caller's stack, so their data
// ends with the handler call.
void Vpn::raise(VpnEventType what, void *data) const {
    if (handler.func != nullptr) {
        handler.func(handler.arg, what, data);
    }
}

// Stops the ping and the client but leaves the pending error, the selection and scheduled tasks to
// the caller. A second call does not disconnect the client again, because client_state is VCS_NONE
// by then.
void Vpn::disconnect() {
    driver->stop_ping();
    endpoint_abandoned = false;
    if (client_state != VCS_NONE) {
        driver->client_disconnect();
        client_state = VCS_NONE;
    }
}

void Vpn::cancel_recovery_attempt() {
    if (recovery_task.has_value()) {
        driver->cancel(*recovery_task);
        recovery_task.reset();
    }
}

// Only stops the timer. Held requests stay in the list, so the caller completes them or opens a
// new window that will deal with them.
void Vpn::close_postponement_window() {
    if (postponement_window_task.has_value()) {
        driver->cancel(*postponement_window_task);
        postponement_window_task.reset();
    }
}

// Takes over the configuration and fills its defaults before CE_DO_CONNECT, because run_ping reads
// timeouts and protocol from it at once.
void Vpn::connect_task(AutoVpnUpstreamConfig config, int retry_mode, int attempts) {
    driver->client_set_parameters();
    upstream_config = std::move(config);
    vpn_upstream_config_fill_defaults(upstream_config.get());
    int count = 5;
    if (retry_mode == 0 && attempts >= 1) {
        count = attempts;
    }
    unlimited_recovery = retry_mode == 1;
    // The first attempt is taken off here. Mode 0 with 3 attempts leaves 2 retries, and mode 0
    // with 0 attempts falls back to 5 and leaves 4. In mode 1 the counter is not consulted.
    remaining_attempts = unlimited_recovery ? count : count - 1;
    run_event(CE_DO_CONNECT, nullptr);
}

// The first group of events goes to the application unchanged. The connection events update
// client_state and then drive the state machine, so the actions already see the new client state.
void Vpn::on_client_event(int what, void *data) {
    switch (what) {
    case VCE_PROTECT_SOCKET:
        raise(VPN_EVENT_PROTECT_SOCKET, data);
        break;
    case VCE_VERIFY_CERTIFICATE:
        raise(VPN_EVENT_VERIFY_CERTIFICATE, data);
        break;
    case VCE_CLIENT_OUTPUT:
        raise(VPN_EVENT_CLIENT_OUTPUT, data);
        break;
    case VCE_CONNECT_REQUEST:
        raise(VPN_EVENT_CONNECT_REQUEST, data);
        break;
    case VCE_DNS_UPSTREAM_UNAVAILABLE:
        raise(VPN_EVENT_DNS_UPSTREAM_UNAVAILABLE, data);
        break;
    case VCE_TUNNEL_CONNECTION_STATS:
        raise(VPN_EVENT_TUNNEL_CONNECTION_STATS, data);
        break;
    case VCE_TUNNEL_CONNECTION_CLOSED:
        raise(VPN_EVENT_TUNNEL_CONNECTION_CLOSED, data);
        break;
    case VCE_CONNECTION_INFO:
        raise(VPN_EVENT_CONNECTION_INFO, data);
        break;
    case VCE_CONNECTED:
        client_state = VCS_READY;
        run_event(CE_CLIENT_READY, nullptr);
        break;
    case VCE_DISCONNECTED:
    case VCE_ERROR:
        // Set before the event, so that a disconnect in the action does not try to end a client
        // that has already gone.
        client_state = VCS_NONE;
        run_event(CE_CLIENT_DISCONNECTED, data);
        break;
    case VCE_LISTENER_FAILED: {
        // Raised from deep inside the listener: the session ends from a task of its own, with
        // the listener's reason and no recovery, as a fatal forced disconnect does.
        const auto *error = static_cast<const VpnError *>(data);
        submit([this, code = error->code, text = std::string(utils::safe_string_view(error->text))]() mutable {
            // pending_error holds only a pointer to the text, so the string moves into the session
            // object, where it outlives this task.
            listener_error_text = std::move(text);
            pending_error = VpnError{code, listener_error_text.c_str()};
            run_event(CE_SHUTDOWN, nullptr);
        });
        break;
    }
    default:
        break;
    }
}

void vpn_session_client_handler(void *arg, int what, void *data) {
    static_cast<Vpn *>(arg)->on_client_event(what, data);
}

// Turns a ping result into a selection and CE_PING_READY, or into CE_PING_FAIL with the reason.
// The old selection and kept ping connections are dropped first, so a failure leaves nothing stale
// to connect to. A null result changes nothing.
void vpn_session_pinger_handler(void *arg, LocationsPingerResult *result) {
    if (result == nullptr) {
        return;
    }
    Vpn *vpn = static_cast<Vpn *>(arg);
    vpn->selection.reset();
    vpn->driver->client_drop_ping_connections();
    bool abandoned = std::exchange(vpn->endpoint_abandoned, false);

    // A negative time means the ping failed. If the endpoint had been abandoned, the code is
    // VPN_EC_LOCATION_UNAVAILABLE, which is_fatal_code matches, so the session ends; otherwise the
    // failure can be retried.
    if (result->ping_ms < 0) {
        VpnError error = abandoned ? VpnError{VPN_EC_LOCATION_UNAVAILABLE, "None of the endpoints were pinged successfully"}
                                   : VpnError{VPN_EC_ERROR, "Failed to ping location"};
        QV_LOG_(vpn->log, LOG_LEVEL_WARN, "{}: [{}] {}", "pinger_handler", vpn->id, error.text);
        vpn->run_event(CE_PING_FAIL, &error);
        return;
    }

    const VpnLocation &location = vpn->upstream_config->location;
    // The result is matched against the configured endpoints, and the configured entry is the one
    // cloned below, so only an endpoint of the current location can be selected.
    const VpnEndpoint *found = nullptr;
    if (result->endpoint != nullptr) {
        for (uint32_t i = 0; i < location.endpoints.size; ++i) {
            if (vpn_endpoint_equals(&location.endpoints.data[i], result->endpoint)) {
                found = &location.endpoints.data[i];
                break;
            }
        }
    }
    if (found == nullptr) {
        vpn->endpoint_abandoned = abandoned;
        VpnError error{VPN_EC_ERROR, "Best available endpoint isn't found in location"};
        if (result->endpoint != nullptr) {
            QV_LOG_(vpn->log, LOG_LEVEL_WARN, "{}: [{}] {}: {}", "pinger_handler", vpn->id, error.text,
                    *result->endpoint);
        } else {
            QV_LOG_(vpn->log, LOG_LEVEL_WARN, "{}: [{}] {}: (null)", "pinger_handler", vpn->id, error.text);
        }
        vpn->run_event(CE_PING_FAIL, &error);
        return;
    }

    // Filled as a local and moved in when complete. Endpoint and relay are cloned, so the
    // selection does not depend on the lifetime of the result.
    Vpn::Selection selection;
    vpn_endpoint_clone(selection.endpoint.get(), found);
    if (result->relay != nullptr) {
        AutoVpnRelay relay;
        vpn_relay_clone(relay.get(), result->relay);
        selection.relay = std::move(relay);
    }
    vpn->selection = std::move(selection);
    std::string relay_text = result->relay != nullptr ? SocketAddress(&result->relay->address.sa).str() : "none";
    QV_LOG_(vpn->log, LOG_LEVEL_INFO, "{}: [{}] Using endpoint: {}, relay={}, ping={}ms", "pinger_handler", vpn->id,
            *vpn->selection->endpoint, relay_text, result->ping_ms);
    // Has to come before CE_PING_READY, whose action connects at once and asks the client whether
    // it has a QUIC connection.
    vpn->driver->client_take_ping_connection(ping_connection_take(result->connection));
    vpn->driver->client_update_bypass_ip_availability();
    vpn->run_event(CE_PING_READY, nullptr);
}

} // namespace qv
