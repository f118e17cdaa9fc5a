// The `vpn_` function interface: validation, the API mutex and the tasks posted to the core's
// loop. The session machine the tasks drive lives in vpn_session.cpp.

#include "vpn/vpn.h"

#include <chrono>
#include <cstring>
#include <system_error>

#include <event2/event.h>

#include "net/network_manager.h"
#include "vpn/domain_filter.h"
#include "vpn/vpn_session.h"

namespace qv {

namespace {

// Indexed by the numeric event value in vpn_event_type_name, so the order must follow the values
// of VpnEventType; an entry put in the wrong place shifts the logged name of each event after it.
const char *const EVENT_TYPE_NAMES[] = {
        "VPN_EVENT_PROTECT_SOCKET",
        "VPN_EVENT_VERIFY_CERTIFICATE",
        "VPN_EVENT_STATE_CHANGED",
        "VPN_EVENT_CLIENT_OUTPUT",
        "VPN_EVENT_CONNECT_REQUEST",
        "VPN_EVENT_ENDPOINT_CONNECTION_STATS",
        "VPN_EVENT_DNS_UPSTREAM_UNAVAILABLE",
        "VPN_EVENT_TUNNEL_CONNECTION_STATS",
        "VPN_EVENT_TUNNEL_CONNECTION_CLOSED",
        "VPN_EVENT_CONNECTION_INFO",
};

// The log lines name the interface function, not the helper that writes them.
#define VPN_LOG(vpn, lvl, fn, fmtstr, ...) QV_LOG_((vpn)->log, (lvl), "{}: [{}] " fmtstr, fn, (vpn)->id, ##__VA_ARGS__)

// Stands in for the client's handler when profiling is on. vpn->handler then points to this
// function with the Vpn as argument, so the real handler has to be read from profiled_handler;
// calling vpn->handler here would recurse.
void profiling_vpn_handler(void *arg, VpnEventType what, void *data) {
    auto *vpn = static_cast<Vpn *>(arg);
    const VpnHandler &handler = *vpn->profiled_handler;
    // Client output is passed straight through, with neither the clock reads nor the slow-handler
    // warning.
    if (what == VPN_EVENT_CLIENT_OUTPUT) {
        handler.func(handler.arg, what, data);
        return;
    }
    auto start = std::chrono::steady_clock::now();
    handler.func(handler.arg, what, data);
    auto took = std::chrono::steady_clock::now() - start;
    int64_t took_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    // The comparison is in nanoseconds and the log in milliseconds: a handler that took 2500000 ns
    // is reported as 2.5 ms. A run exactly as long as the threshold is not reported.
    if (took_ns > profiling_threshold_ns()) {
        VPN_LOG(vpn, LOG_LEVEL_WARN, "profiling_vpn_handler", "Handler for {} ran for {} ms, threshold: {} ms",
                vpn_event_type_name(what), double(took_ns) / 1e6, double(profiling_threshold_ns()) / 1e6);
    }
}

// A non-null loop is not enough: vpn_open creates the loop, but it starts to run in
// run_event_loop, called from vpn_connect. Callers hold api_mutex, as ev_loop is replaced under
// it.
bool loop_is_active(const Vpn *vpn) {
    return vpn->ev_loop != nullptr && vpn_event_loop_is_active(vpn->ev_loop);
}

// Returns null when the configuration is acceptable, otherwise a string literal. vpn_connect
// stores that pointer in the VpnError it returns, so a new message must also have static lifetime.
const char *validate_upstream_config(Vpn *vpn, const VpnUpstreamConfig &config) {
    const VpnEndpoints &endpoints = config.location.endpoints;
    if (endpoints.size == 0 || endpoints.data == nullptr) {
        return "At least one endpoint must be specified";
    }
    if (config.username == nullptr || config.password == nullptr) {
        return "Both username and password must be specified";
    }
    for (uint32_t i = 0; i < endpoints.size; ++i) {
        const VpnEndpoint &endpoint = endpoints.data[i];
        if (endpoint.name == nullptr) {
            errlog(vpn->log, "[{}] No hostname for endpoint '{}'", vpn->id, SocketAddress(&endpoint.address.sa));
            return "Names must be specified for each endpoint";
        }
        int family = endpoint.address.sa.sa_family;
        // A sole endpoint may come without an address, and its port is then not checked either.
        // With two or more endpoints, one lacking an address fails the whole configuration.
        if (family == AF_UNSPEC) {
            if (endpoints.size > 1) {
                errlog(vpn->log, "[{}] No address for endpoint '{}'", vpn->id, endpoint.name);
                return "In case of multiple endpoints addresses must be specified for each one";
            }
            continue;
        }
        const char *reason = nullptr;
        if (family != AF_INET && family != AF_INET6) {
            // The port is compared with zero only, so it needs no conversion from network byte
            // order.
            reason = "Unknown family";
        } else if ((family == AF_INET ? endpoint.address.sin.sin_port : endpoint.address.sin6.sin6_port) == 0) {
            reason = "Port must be specified";
        }
        if (reason != nullptr) {
            errlog(vpn->log, "[{}] Invalid endpoint address {} ({}): {}", vpn->id,
                    SocketAddress(&endpoint.address.sa), endpoint.name, reason);
            return "Invalid endpoint address";
        }
    }
    return nullptr;
}

// Starts the worker thread and returns true once the loop has proved that it handles tasks. The
// loop made by vpn_open serves the first connect; after vpn_stop has destroyed it, a new one is
// created here.
bool run_event_loop(Vpn *vpn) {
    VPN_LOG(vpn, LOG_LEVEL_INFO, "run_event_loop", "Starting event loop...");
    if (vpn->ev_loop == nullptr) {
        vpn->ev_loop = vpn_event_loop_create();
        if (vpn->ev_loop == nullptr) {
            VPN_LOG(vpn, LOG_LEVEL_ERROR, "run_event_loop", "Failed to create event loop");
            return false;
        }
    }
    try {
        vpn->thread = std::thread([vpn, loop = vpn->ev_loop] {
            int ret = vpn_event_loop_run(loop);
            // The loop has already returned at this point, so a posted task would have nothing to
            // run it. The error is recorded first and the shutdown event is then run directly on
            // this thread.
            if (ret != 0) {
                VPN_LOG(vpn, LOG_LEVEL_ERROR, "run_event_loop", "Event loop run returned {}, shutting down", ret);
                vpn->pending_error = VpnError{VPN_EC_EVENT_LOOP_FAILURE, "Event loop run error"};
                vpn->run_event(CE_SHUTDOWN, nullptr);
            }
        });
    } catch (const std::system_error &) {
        return false;
    }
    // An empty synchronous task serves as a start barrier: the call waits for the loop to take it,
    // and a false result means that the loop is not running.
    if (vpn_event_loop_dispatch_sync(vpn->ev_loop, nullptr, nullptr)) {
        VPN_LOG(vpn, LOG_LEVEL_INFO, "run_event_loop", "Event loop has been started");
        return true;
    }
    VPN_LOG(vpn, LOG_LEVEL_ERROR, "run_event_loop", "Event loop did not start");
    vpn_event_loop_stop(vpn->ev_loop);
    // Joining makes the thread member not joinable again, which vpn_connect and vpn_listen read as
    // "no worker".
    vpn->thread.join();
    return false;
}

/** Calls the completion function once the last copy goes. */
class SleepGuard {
public:
    // Shared through a shared_ptr by the tasks of vpn_notify_sleep. Copying the guard itself is
    // deleted, since a second object would call the completion a second time.
    SleepGuard(VpnSleepCompletion completion, void *arg)
            : m_completion(completion)
            , m_arg(arg) {
    }
    SleepGuard(const SleepGuard &) = delete;
    SleepGuard &operator=(const SleepGuard &) = delete;
    ~SleepGuard() {
        if (m_completion != nullptr) {
            m_completion(m_arg);
        }
    }

private:
    VpnSleepCompletion m_completion;
    void *m_arg;
};

/** A batch of packets on its way to the loop: released here unless handed on. */
struct PacketBatch {
    std::vector<VpnPacket> packets;

    PacketBatch() = default;
    // The source is left empty, so each packet has one owner as the batch moves into the lambda
    // and on into the posted task; otherwise the destructors of both batches would release it.
    PacketBatch(PacketBatch &&other) noexcept
            : packets(std::exchange(other.packets, {})) {
    }
    PacketBatch &operator=(PacketBatch &&) = delete;
    ~PacketBatch() {
        for (VpnPacket &packet : packets) {
            if (packet.release != nullptr) {
                packet.release(packet.arg, const_cast<uint8_t *>(packet.data));
            }
        }
    }
};

} // namespace

// Takes an int so that a value outside the table can be handled: the ten names cover 0 to 9, and
// -1 or 10 gives "UNKNOWN". The negative check must come before the cast to size_t.
const char *vpn_event_type_name(int event) {
    if (event < 0 || size_t(event) >= std::size(EVENT_TYPE_NAMES)) {
        return "UNKNOWN";
    }
    return EVENT_TYPE_NAMES[event];
}

const char *vpn_network_state_name(int state) {
    switch (state) {
    case VPN_NS_CONNECTED:
        return "VPN_NS_CONNECTED";
    case VPN_NS_NOT_CONNECTED:
        return "VPN_NS_NOT_CONNECTED";
    default:
        return "UNKNOWN";
    }
}

// Uses the steady clock, so values are fit for measuring intervals and do not jump when the wall
// clock is set.
int64_t VpnSessionDriver::now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

// Wraps a C++ callable in the loop's C-style task and returns the task's id, or -1 if there is no
// loop. Without a delay the task is submitted at once; a delay of 0 still goes through the
// scheduler.
int64_t VpnSessionDriver::post(MoveOnlyFunction<void()> task, std::optional<uint32_t> delay_ms) {
    if (vpn == nullptr || vpn->ev_loop == nullptr) {
        return -1;
    }
    // The callable lives on the heap until the finalizer deletes it, not until it has run. What it
    // captured is thus also freed when the loop discards the task unrun.
    auto *holder = new MoveOnlyFunction<void()>(std::move(task));
    VpnEventLoopTask loop_task{
            holder,
            [](void *arg, int64_t) {
                (*static_cast<MoveOnlyFunction<void()> *>(arg))();
            },
            [](void *arg) {
                delete static_cast<MoveOnlyFunction<void()> *>(arg);
            },
    };
    return delay_ms.has_value() ? vpn_event_loop_schedule(vpn->ev_loop, *delay_ms, loop_task)
                                : vpn_event_loop_submit(vpn->ev_loop, loop_task);
}

// Negative ids are ignored, so the -1 that post returns without a loop can be passed here
// unchecked.
void VpnSessionDriver::cancel(int64_t task_id) {
    if (vpn != nullptr && vpn->ev_loop != nullptr && task_id >= 0) {
        vpn_event_loop_cancel(vpn->ev_loop, task_id);
    }
}

// The order matters: whatever may still refer to the loop, such as the exclusions task handle and
// the driver with its pinger, goes while the loop exists, and the loop itself goes last.
Vpn::~Vpn() {
    exclusions_update_task.reset();
    close_postponement_window();
    postponed_requests.clear();
    bypassed_connections.clear();
    driver.reset();
    selection.reset();
    upstream_config = AutoVpnUpstreamConfig{};
    vpn_network_manager_destroy(network_manager);
    network_manager = nullptr;
    vpn_event_loop_destroy(ev_loop);
    ev_loop = nullptr;
}

// Runs on the loop. Removes the endpoint from the location, then decides by address family. With A
// (IPv4), B (IPv4) and C (IPv6), abandoning A leaves B, so the location stays usable. Abandoning B
// next leaves no IPv4 endpoint, and the whole location is given up, C included.
void Vpn::abandon_endpoint(const VpnEndpoint &endpoint) {
    if (selection.has_value() && vpn_endpoint_equals(selection->endpoint.get(), &endpoint)) {
        selection.reset();
        endpoint_abandoned = true;
    }
    // The flag can still be set from an earlier call, in which case abandoning an endpoint that is
    // not the current one raises the event too.
    bool current_abandoned = endpoint_abandoned;

    VpnEndpoints &endpoints = upstream_config->location.endpoints;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < endpoints.size; ++i) {
        if (vpn_endpoint_equals(&endpoints.data[i], &endpoint)) {
            vpn_endpoint_destroy(&endpoints.data[i]);
        } else {
            // Compacts the array in place: the surviving entry is copied bitwise over the freed
            // slot, with no clone. The stale entries past `kept` share its pointers and must not
            // be destroyed, which is why the size is cut down below.
            endpoints.data[kept++] = endpoints.data[i];
        }
    }
    if (kept == endpoints.size) {
        VPN_LOG(this, LOG_LEVEL_DEBUG, "operator()", "Abandoning endpoint is not found in upstream location");
    }
    endpoints.size = kept;

    int family = endpoint.address.sa.sa_family;
    bool same_family_left = false;
    for (uint32_t i = 0; i < endpoints.size; ++i) {
        if (endpoints.data[i].address.sa.sa_family == family) {
            same_family_left = true;
            break;
        }
    }
    if (same_family_left) {
        // If the abandoned endpoint was not in use and others of its family remain, shrinking the
        // list is enough and the session goes on undisturbed.
        if (current_abandoned) {
            pending_error = VpnError{VPN_EC_ERROR, "Current endpoint is abandoned"};
            VPN_LOG(this, LOG_LEVEL_DEBUG, "operator()", "{}", pending_error->text);
            endpoint_abandoned = true;
            run_event(CE_ABANDON_ENDPOINT, nullptr);
        }
        return;
    }

    const char *text = "Exhausted all endpoints of location";
    // Endpoints of the other family are still in the list here, so the message names the family
    // that ran out. With an empty list the general text stands.
    if (endpoints.size > 0) {
        text = family == AF_INET ? "Exhausted IPv4 endpoints of location" : "Exhausted IPv6 endpoints of location";
    }
    // The error is stored before the event is run, so that the session machine finds it while
    // handling CE_ABANDON_ENDPOINT.
    pending_error = VpnError{VPN_EC_LOCATION_UNAVAILABLE, text};
    VPN_LOG(this, LOG_LEVEL_INFO, "operator()", "{}", text);
    vpn_endpoints_destroy(&endpoints);
    endpoints = VpnEndpoints{nullptr, 0};
    run_event(CE_ABANDON_ENDPOINT, nullptr);
}

// The client hears of the change first and the flag is set next, so both are in place when the
// machine handles the event. The event data points to a local, valid only until run_event returns.
void Vpn::network_change_task(VpnNetworkState state) {
    driver->client_notify_network_change(state);
    network_changed = true;
    run_event(CE_NETWORK_CHANGE, &state);
}

void Vpn::complete_connect_request_task(const VpnConnectRequestResult &result) {
    std::string_view action_name = vpn_connect_action_name(result.action);
    VPN_LOG(this, LOG_LEVEL_DEBUG, "vpn_complete_connect_request_task", "ID={} action={} appname={}", result.id,
            action_name, result.app_name);
    // The client turns the caller's answer into the final action before the machine sees it. The
    // request lives on this stack frame, so anything kept beyond run_event has to be copied.
    VpnCompleteRequest request{result.id, driver->client_finalize_connect_action(result), result.app_name, result.uid};
    run_event(CE_COMPLETE_REQUEST, &request);
}

// Returns the object to a state from which vpn_connect can start again. vpn_stop calls it after
// joining the worker, so the session state can be touched here without posting a task.
void Vpn::reset_after_stop() {
    fsm.reset();
    pending_error.reset();
    client_state = VCS_NONE;
    driver->client_finalize_disconnect();
    driver->stop_socket_manager();
    // The pinger was started on this loop, so it has to go before the loop is destroyed below.
    driver->stop_ping();
    endpoint_abandoned = false;
    close_postponement_window();
    cancel_recovery_attempt();
    vpn_event_loop_destroy(ev_loop);
    // Null marks the loop as gone: post and cancel in the driver then do nothing, and
    // run_event_loop knows that it must create another.
    ev_loop = nullptr;
    reset_recovery();
    selection.reset();
    // Released rather than reset: the loop that held the task is already destroyed, so there is
    // nothing left to cancel.
    exclusions_update_task.release();
    postponed_requests.clear();
    bypassed_connections.clear();
}

// Each failure after the allocation goes through vpn_close, which frees the half-built object, and
// returns null. The loop is created here but does not run until vpn_connect.
Vpn *vpn_open_with_driver(const VpnSettings *settings, std::unique_ptr<VpnSessionDriver> driver) {
    auto *vpn = new Vpn(std::move(driver));
    vpn->ev_loop = vpn_event_loop_create();
    vpn->network_manager = vpn_network_manager_get();
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_open", "...");
    if (vpn->ev_loop == nullptr) {
        VPN_LOG(vpn, LOG_LEVEL_ERROR, "vpn_open", "Failed to create event loop");
        vpn_close(vpn);
        return nullptr;
    }
    if (settings == nullptr) {
        VPN_LOG(vpn, LOG_LEVEL_ERROR, "vpn_open", "Failed: {} ({})", "Settings are NULL", int(VPN_EC_INVALID_SETTINGS));
        vpn_close(vpn);
        return nullptr;
    }
    if (profiling_enabled()) {
        // The original handler is kept aside and the wrapper gets the Vpn as its argument. Both
        // are set before client_init, so events raised during initialization already have a
        // handler.
        vpn->profiled_handler = std::make_unique<VpnHandler>(settings->handler);
        vpn->handler = VpnHandler{profiling_vpn_handler, vpn};
    } else {
        vpn->handler = settings->handler;
    }
    VpnError error = vpn->driver->client_init(settings);
    if (error.code != VPN_EC_NOERROR) {
        VPN_LOG(vpn, LOG_LEVEL_ERROR, "vpn_open", "Failed: {} ({})", error.text != nullptr ? error.text : "",
                error.code);
        vpn_close(vpn);
        return nullptr;
    }
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_open", "Done");
    return vpn;
}

// Accepts null. After a successful vpn_connect, vpn_stop has to come first: the worker is not
// joined here, and destroying a joinable std::thread terminates the process.
void vpn_close(Vpn *vpn) {
    if (vpn == nullptr) {
        return;
    }
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_close", "...");
    vpn->driver->client_deinit();
    // The handler stays in place through client_deinit and is cleared before the deletion. It goes
    // before profiled_handler, which the profiling wrapper dereferences.
    vpn->handler = VpnHandler{};
    vpn->profiled_handler.reset();
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_close", "Done");
    delete vpn;
}

// Success means that the worker runs and the connect task is queued, not that a connection exists.
// Later progress comes from connect_task on the loop.
VpnError vpn_connect(Vpn *vpn, const VpnConnectParameters *parameters) {
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_connect", "...");
    std::scoped_lock lock(vpn->api_mutex);
    const char *invalid = parameters == nullptr ? "Connect parameters are NULL"
                                                : validate_upstream_config(vpn, parameters->upstream_config);
    if (invalid != nullptr) {
        VPN_LOG(vpn, LOG_LEVEL_ERROR, "vpn_connect", "Upstream configuration validation failed: {}", invalid);
        return {VPN_EC_INVALID_SETTINGS, invalid};
    }
    // The thread stays joinable even after its loop has returned by itself, so vpn_stop is needed
    // before another connect in that case too.
    if (vpn->thread.joinable()) {
        VpnError error{VPN_EC_ERROR, "VPN client worker is already running"};
        VPN_LOG(vpn, LOG_LEVEL_ERROR, "vpn_connect", "{}", error.text);
        return error;
    }
    if (!run_event_loop(vpn)) {
        VpnError error{VPN_EC_EVENT_LOOP_FAILURE, "Failed to start event loop for operation"};
        VPN_LOG(vpn, LOG_LEVEL_ERROR, "vpn_connect", "{}", error.text);
        return error;
    }
    // The task may run after the caller has freed its parameters, so it owns a clone. The clone is
    // made once the loop is up, and moved into connect_task.
    auto config = std::make_shared<AutoVpnUpstreamConfig>(vpn_upstream_config_clone(&parameters->upstream_config));
    vpn->submit([vpn, config, mode = parameters->retry_mode, attempts = parameters->connection_attempts] {
        vpn->connect_task(std::move(*config), mode, attempts);
    });
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_connect", "Done");
    return {VPN_EC_NOERROR, nullptr};
}

VpnError vpn_listen(Vpn *vpn, ClientListener *listener, const VpnListenerConfig *config) {
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_listen", "...");
    if (listener == nullptr) {
        return {VPN_EC_INVALID_SETTINGS, "Listener is NULL"};
    }
    if (config == nullptr) {
        return {VPN_EC_INVALID_SETTINGS, "Listener config is NULL"};
    }
    // From here the request owns the listener, so returning because no worker is running deletes
    // it.
    VpnListenRequest request{std::unique_ptr<ClientListener>(listener), config};
    std::scoped_lock lock(vpn->api_mutex);
    if (!vpn->thread.joinable()) {
        VpnError error{VPN_EC_ERROR, "VPN client worker is not running"};
        VPN_LOG(vpn, LOG_LEVEL_ERROR, "vpn_listen", "{}", error.text);
        return error;
    }
    struct Arg {
        Vpn *vpn;
        VpnListenRequest *request;
    } arg{vpn, &request};
    // Synchronous because the argument, the request and the caller's config are all borrowed: they
    // must stay alive until the machine has handled the event.
    vpn_event_loop_dispatch_sync(
            vpn->ev_loop,
            [](void *a) {
                auto *arg = static_cast<Arg *>(a);
                arg->vpn->run_event(CE_START_LISTENING, arg->request);
            },
            &arg);
    // A listener the machine did not take goes with `request`.
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_listen", "Done");
    return {VPN_EC_NOERROR, nullptr};
}

// Shutdown is queued first, then the loop is stopped and the worker joined, and only then is the
// state reset. Must not be called from the loop's own thread, since the join waits for that thread
// to end.
void vpn_stop(Vpn *vpn) {
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_stop", "...");
    std::scoped_lock lock(vpn->api_mutex);
    if (vpn->ev_loop != nullptr) {
        vpn->submit([vpn] {
            vpn->run_event(CE_SHUTDOWN, nullptr);
        });
        VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_stop", "Stopping event loop...");
        vpn_event_loop_stop(vpn->ev_loop);
        VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_stop", "Event loop has been stopped");
    }
    if (vpn->thread.joinable()) {
        vpn->thread.join();
    }
    vpn->reset_after_stop();
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_stop", "Done");
}

void vpn_force_reconnect(Vpn *vpn) {
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_force_reconnect", "...");
    std::scoped_lock lock(vpn->api_mutex);
    vpn->submit([vpn] {
        vpn->run_event(CE_DO_RECOVERY, nullptr);
    });
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_force_reconnect", "Done");
}

void vpn_force_disconnect(Vpn *vpn, bool fatal) {
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_force_disconnect", "...");
    std::scoped_lock lock(vpn->api_mutex);
    vpn->submit([vpn, fatal] {
        if (fatal) {
            // Set inside the task, so that the error changes on the loop's thread together with
            // the shutdown. When `fatal` is false, an error that is already pending is left as it
            // was.
            vpn->pending_error = VpnError{VPN_EC_FATAL_CONNECTIVITY_ERROR, "Fatal connectivity error occurred"};
        }
        vpn->run_event(CE_SHUTDOWN, nullptr);
    });
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_force_disconnect", "Done");
}

void vpn_complete_connect_request(Vpn *vpn, const VpnConnectRequestResult *result) {
    if (result == nullptr) {
        return;
    }
    std::scoped_lock lock(vpn->api_mutex);
    if (vpn->ev_loop == nullptr) {
        VPN_LOG(vpn, LOG_LEVEL_WARN, "vpn_complete_connect_request",
                "Can't complete request {} since event loop is not active", result->id);
        return;
    }
    // The result is copied by value, as the caller's structure may be gone when the task runs.
    vpn->submit([vpn, copy = *result] {
        vpn->complete_connect_request_task(copy);
    });
}

void vpn_reset_connections(Vpn *vpn, int uid) {
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_reset_connections", "UID={}", uid);
    std::scoped_lock lock(vpn->api_mutex);
    if (!loop_is_active(vpn)) {
        VPN_LOG(vpn, LOG_LEVEL_WARN, "vpn_reset_connections", "Can't reset connections since event loop is not active");
        return;
    }
    vpn->submit([vpn, uid] {
        vpn->driver->client_reset_connections(uid);
    });
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_reset_connections", "Done");
}

// The answer comes as an event, not as a return value. With no active loop it is raised at once on
// the calling thread; otherwise the task raises it on the loop's thread.
void vpn_request_endpoint_connection_stats(Vpn *vpn) {
    VPN_LOG(vpn, LOG_LEVEL_DEBUG, "vpn_request_endpoint_connection_stats", "...");
    std::scoped_lock lock(vpn->api_mutex);
    if (!loop_is_active(vpn)) {
        VpnEndpointConnectionStatsEvent event{{VPN_EC_ERROR, "Event loop is stopped"}, 0, 0, 0};
        vpn->raise(VPN_EVENT_ENDPOINT_CONNECTION_STATS, &event);
        return;
    }
    vpn->submit([vpn] {
        // Zero-initialized, so outside VPN_SS_CONNECTED the handler gets zero statistics along
        // with VPN_EC_INVALID_STATE.
        VpnEndpointConnectionStatsEvent event{};
        int state = vpn->fsm.get_state();
        if (state == VPN_SS_CONNECTED) {
            VpnSessionConnectionStats stats = vpn->driver->client_connection_stats();
            event.error = {VPN_EC_NOERROR, nullptr};
            event.protocol = vpn->driver->client_endpoint_protocol();
            event.rtt_us = stats.rtt_us;
            event.loss_ratio = stats.loss_ratio;
        } else {
            event.error = {VPN_EC_INVALID_STATE, "Invalid state"};
            VPN_LOG(vpn, LOG_LEVEL_DEBUG, "operator()",
                    "Can't get endpoint connection statistics in unsuitable state: {}", vpn_session_state_name(state));
        }
        vpn->raise(VPN_EVENT_ENDPOINT_CONNECTION_STATS, &event);
    });
    VPN_LOG(vpn, LOG_LEVEL_DEBUG, "vpn_request_endpoint_connection_stats", "Done");
}

void vpn_notify_network_change(Vpn *vpn, VpnNetworkState state) {
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_notify_network_change", "state={}", vpn_network_state_name(state));
    std::scoped_lock lock(vpn->api_mutex);
    if (!loop_is_active(vpn)) {
        VPN_LOG(vpn, LOG_LEVEL_WARN, "vpn_notify_network_change",
                "Can't notify network change since event loop is not active");
        return;
    }
    vpn->submit([vpn, state] {
        vpn->network_change_task(state);
    });
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_notify_network_change", "Done");
}

void vpn_notify_sleep(Vpn *vpn, VpnSleepCompletion completion, void *arg) {
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_notify_sleep", "System is going to sleep");
    std::scoped_lock lock(vpn->api_mutex);
    if (!loop_is_active(vpn)) {
        VPN_LOG(vpn, LOG_LEVEL_WARN, "vpn_notify_sleep", "Can't notify sleep since event loop is not active");
        return;
    }
    // The completion is tied to the lifetime of the tasks instead of being called from them, so it
    // also runs when the loop discards them.
    auto guard = std::make_shared<SleepGuard>(completion, arg);
    vpn->submit([vpn, guard] {
        vpn->driver->client_handle_sleep();
        // A second, empty task carries the guard on, so the completion waits for another pass
        // through the loop after client_handle_sleep has returned.
        vpn->submit([guard] {});
    });
    // Drops this function's copy, leaving the tasks' copies to decide when the completion runs.
    guard.reset();
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_notify_sleep", "Done");
}

void vpn_notify_wake(Vpn *vpn) {
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_notify_wake", "System has woken up");
    std::scoped_lock lock(vpn->api_mutex);
    if (!loop_is_active(vpn)) {
        VPN_LOG(vpn, LOG_LEVEL_WARN, "vpn_notify_wake", "Can't notify wake since event loop is not active");
        return;
    }
    // libevent can count new timers from a cached time. It is refreshed before the wake task is
    // queued, so that timers set afterwards do not start from a moment before the sleep.
    event_base_update_cache_time(vpn_event_loop_get_base(vpn->ev_loop));
    vpn->submit([vpn] {
        vpn->driver->client_handle_wake();
    });
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_notify_wake", "Done");
}

void vpn_abandon_endpoint(Vpn *vpn, const VpnEndpoint *endpoint) {
    if (endpoint == nullptr) {
        return;
    }
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_abandon_endpoint", "{}", *endpoint);
    std::scoped_lock lock(vpn->api_mutex);
    // The clone is shared with the task and freed with its last copy. Of the two dereferences
    // below, the first reaches the AutoVpnEndpoint and the second the VpnEndpoint inside it.
    auto copy = std::make_shared<AutoVpnEndpoint>();
    vpn_endpoint_clone(copy->get(), endpoint);
    vpn->submit([vpn, copy] {
        vpn->abandon_endpoint(**copy);
    });
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_abandon_endpoint", "Done");
}

void vpn_update_exclusions(Vpn *vpn, VpnMode mode, const char *text, uint32_t length) {
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_update_exclusions", "...");
    std::scoped_lock lock(vpn->api_mutex);
    if (!loop_is_active(vpn)) {
        VPN_LOG(vpn, LOG_LEVEL_WARN, "vpn_update_exclusions", "Can't update exclusions since event loop is not active");
        return;
    }
    // The length bounds the text, so it need not end in a zero byte. Null text or zero length
    // gives an empty list.
    std::string copy = (text != nullptr && length > 0) ? std::string(text, length) : std::string();
    // Assigning over the handle cancels an update that has not run yet. The task leaves the
    // handle alone: it belongs to the API threads, and cancelling a finished task does nothing.
    vpn->exclusions_update_task = event_loop::submit(vpn->ev_loop, [vpn, mode, copy = std::move(copy)] {
        vpn->driver->client_reset_connections(-1);
        vpn->driver->client_update_exclusions(mode, copy);
    });
    VPN_LOG(vpn, LOG_LEVEL_INFO, "vpn_update_exclusions", "Done");
}

// Takes over the packets whatever it returns: on false they have already been released, and the
// caller must not release them again. True means queued, not processed.
bool vpn_process_client_packets(Vpn *vpn, const VpnPacket *packets, uint32_t count) {
    std::scoped_lock lock(vpn->api_mutex);
    PacketBatch batch;
    if (packets != nullptr) {
        batch.packets.assign(packets, packets + count);
    }
    if (vpn->ev_loop == nullptr) {
        return false; // the batch releases them
    }
    vpn->submit([vpn, batch = std::move(batch)]() mutable {
        // Emptying the batch hands the duty to release over to the client; without the exchange
        // the batch's destructor would release the packets again.
        vpn->driver->client_process_client_packets(std::exchange(batch.packets, {}));
    });
    return true;
}

// Null after vpn_stop until the next vpn_connect. The pointer must not be kept across vpn_stop,
// which destroys the loop.
VpnEventLoop *vpn_get_event_loop(Vpn *vpn) {
    std::scoped_lock lock(vpn->api_mutex);
    return vpn->ev_loop;
}

// Reads the address on the loop's thread and waits for it. Without a running worker the result
// stays zeroed, so callers should check the family before using it.
SockAddrStorage vpn_get_socks_listen_address(Vpn *vpn) {
    std::scoped_lock lock(vpn->api_mutex);
    struct Arg {
        Vpn *vpn;
        SockAddrStorage address;
    } arg{vpn, {}};
    if (vpn->ev_loop != nullptr && vpn->thread.joinable()) {
        vpn_event_loop_dispatch_sync(
                vpn->ev_loop,
                [](void *a) {
                    auto *arg = static_cast<Arg *>(a);
                    arg->address = arg->vpn->driver->client_socks_listen_address();
                },
                &arg);
    }
    return arg.address;
}

VpnListenerConfig vpn_get_listener_config(Vpn *vpn) {
    std::scoped_lock lock(vpn->api_mutex);
    return vpn->driver->client_listener_config();
}

void vpn_listener_config_destroy(VpnListenerConfig *config) {
    if (config != nullptr) {
        config->dns_upstreams = {};
        config->timeout_ms = 0;
    }
}

// Null counts as invalid; any classification other than malformed is accepted.
bool vpn_exclusion_is_invalid(const char *text) {
    return text == nullptr || DomainFilter::classify_exclusion_entry(text) == EXCLUSION_ENTRY_MALFORMED;
}

} // namespace qv
