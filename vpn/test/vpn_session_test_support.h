/*
 * Replaces time, task posting and the VPN client's side effects with recorded, hand-stepped
 * versions so session behaviour can be checked deterministically. Overridden driver calls append
 * to public counters and vectors, while replies come from public fields that a test sets
 * beforehand. Work posted by the session stays queued until a test calls one of the run or fire
 * methods, and firing a timer also drains the undelayed work it causes. The free functions build
 * heap-backed endpoints and configurations and turn state events into self-contained reports. Log
 * lines are gathered separately through the global logger callback.
 */
#pragma once

// A scripted driver for the VPN core: a fake clock, posted tasks kept in a list and run by the
// test, and a VPN client and pinger that record what the session machine asks of them.

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "common/logger.h"
#include "vpn/vpn_session.h"

namespace vpntest {

using namespace qv;

class ScriptedDriver : public VpnSessionDriver {
public:
    struct Task {
        int64_t id;
        int64_t due_ns;
        // Set when a delay was passed at all, even zero, so a zero-delay task counts as a timer
        // and run_posted() leaves it queued.
        bool delayed;
        MoveOnlyFunction<void()> fn;
    };

    struct Connect {
        std::string endpoint_name;
        // Empty when the connect call gave no timeout, which differs from a timeout of 0.
        std::optional<uint32_t> timeout_ms;
        uint64_t ip_availability;
    };

    /** Real loop posting and clock instead of the scripted ones. */
    bool use_loop = false;

    // Starts at 5,000 seconds, in nanoseconds. Running a task by timer or id may move it forward
    // but never back; run_posted() leaves it alone.
    int64_t clock_ns = 5'000'000'000'000;
    std::list<Task> tasks;
    int64_t next_task_id = 1;

    int pings_started = 0;
    int pings_stopped = 0;
    bool pinging = false;
    // Two levels of absence: an empty optional means no ping was started, while a contained null
    // means the last ping had no relay. The pointer is borrowed, so dereference it only while the
    // relay's owner is alive.
    std::optional<const VpnRelay *> last_ping_relay;
    std::vector<Connect> connects;
    // Returned by each client_connect() call until a test changes it; the attempt is recorded even
    // when this holds an error.
    VpnError connect_result{VPN_EC_NOERROR, nullptr};
    int disconnects = 0;
    int health_checks = 0;
    bool kill_switch = false;
    // Ids that client_may_complete_during_recovery() answers true for; any other id gets false.
    std::set<uint64_t> complete_during_recovery;
    std::vector<std::pair<uint64_t, std::optional<VpnConnectAction>>> completed;
    std::vector<uint64_t> rejected;
    std::vector<uint64_t> reset_ids;
    std::vector<std::pair<VpnMode, std::string>> exclusion_updates;
    std::vector<int> reset_uids;
    int listens = 0;
    VpnError listen_result{VPN_EC_NOERROR, nullptr};
    int sleeps = 0;
    int wakes = 0;
    std::vector<VpnNetworkState> network_changes;

    int64_t now_ns() override {
        return use_loop ? VpnSessionDriver::now_ns() : clock_ns;
    }
    // Scripted ids start at 1 and are not reused. Choose use_loop before the first post, because
    // cancel() consults the flag at call time and would look for an earlier task in the wrong
    // place.
    int64_t post(MoveOnlyFunction<void()> task, std::optional<uint32_t> delay_ms) override {
        if (use_loop) {
            return VpnSessionDriver::post(std::move(task), delay_ms);
        }
        int64_t id = next_task_id++;
        // Widening before the multiplication avoids 32-bit overflow: 5,000 ms becomes
        // 5,000,000,000 ns, which does not fit in 32 bits.
        tasks.push_back({id, clock_ns + int64_t(delay_ms.value_or(0)) * 1'000'000, delay_ms.has_value(),
                std::move(task)});
        return id;
    }
    void cancel(int64_t task_id) override {
        if (use_loop) {
            VpnSessionDriver::cancel(task_id);
            return;
        }
        // An unknown id, or one whose task has already started, removes nothing, since tasks leave
        // the list before they run.
        tasks.remove_if([task_id](const Task &t) {
            return t.id == task_id;
        });
    }

    /** Runs the tasks posted without delay (and those they post) in order. */
    void run_posted() {
        // Searches again from the front each time, because a task may post or cancel others and
        // invalidate a saved iterator. Tasks that keep posting undelayed work would keep this loop
        // going forever.
        for (;;) {
            auto it = std::find_if(tasks.begin(), tasks.end(), [](const Task &t) {
                return !t.delayed;
            });
            if (it == tasks.end()) {
                return;
            }
            // Moving the function out and erasing its entry first keeps the callable alive while
            // it runs, even if it cancels its own id.
            MoveOnlyFunction<void()> fn = std::move(it->fn);
            tasks.erase(it);
            fn();
        }
    }

    /** Moves the clock to the earliest timer and runs it; false when there is none. */
    bool fire_next_timer() {
        // False orders before true, so the negated flag puts timers ahead of undelayed tasks, and
        // due time decides among timers. With an undelayed task due at 10 and timers due at 30 and
        // 20, the timer at 20 wins. Equal due times go to the one posted first.
        auto it = std::min_element(tasks.begin(), tasks.end(), [](const Task &a, const Task &b) {
            return std::make_pair(!a.delayed, a.due_ns) < std::make_pair(!b.delayed, b.due_ns);
        });
        // An undelayed task can be the minimum only if no timer is queued.
        if (it == tasks.end() || !it->delayed) {
            return false;
        }
        // A test may have set the clock past the due time, so an overdue timer runs at the current
        // time rather than turning the clock back.
        clock_ns = std::max(clock_ns, it->due_ns);
        MoveOnlyFunction<void()> fn = std::move(it->fn);
        tasks.erase(it);
        fn();
        run_posted();
        return true;
    }

    /** Runs the task with this id at its due time. */
    bool fire(int64_t id) {
        // Accepts undelayed tasks too, and can run a timer ahead of ones due earlier; those then
        // run late, without moving the clock back.
        auto it = std::find_if(tasks.begin(), tasks.end(), [id](const Task &t) {
            return t.id == id;
        });
        if (it == tasks.end()) {
            return false;
        }
        clock_ns = std::max(clock_ns, it->due_ns);
        MoveOnlyFunction<void()> fn = std::move(it->fn);
        tasks.erase(it);
        fn();
        run_posted();
        return true;
    }

    VpnError client_init(const VpnSettings *settings) override {
        kill_switch = settings->killswitch_enabled != 0;
        return {VPN_EC_NOERROR, nullptr};
    }
    void client_set_parameters() override {
    }
    // The listener is owned by the parameter and destroyed with it, so no listener events arrive
    // through it afterwards.
    VpnError client_listen(std::unique_ptr<ClientListener>, const VpnListenerConfig &) override {
        ++listens;
        return listen_result;
    }
    VpnError client_connect(VpnSessionConnectParameters parameters, std::optional<uint32_t> timeout_ms) override {
        // Copies the name, so the record outlives the endpoint. A null name is stored as empty,
        // but the endpoint pointer itself must not be null.
        connects.push_back({parameters.endpoint->name != nullptr ? parameters.endpoint->name : "", timeout_ms,
                parameters.ip_availability});
        return connect_result;
    }
    void client_disconnect() override {
        ++disconnects;
    }
    void client_finalize_disconnect() override {
    }
    void client_deinit() override {
    }
    void client_update_exclusions(VpnMode mode, std::string_view text) override {
        exclusion_updates.emplace_back(mode, std::string(text));
    }
    void client_reset_connections(int uid) override {
        reset_uids.push_back(uid);
    }
    VpnSessionConnectionStats client_connection_stats() override {
        return {1500, 0.25};
    }
    uint32_t client_endpoint_protocol() override {
        return 0;
    }
    int client_negotiated_group() override {
        return 0;
    }
    void client_notify_network_change(VpnNetworkState state) override {
        network_changes.push_back(state);
    }
    void client_handle_sleep() override {
        ++sleeps;
    }
    void client_handle_wake() override {
        ++wakes;
    }
    std::optional<VpnConnectAction> client_finalize_connect_action(const VpnConnectRequestResult &result) override {
        // A result without an action becomes VPN_CA_DEFAULT, so the returned optional is never
        // empty.
        return result.action.value_or(VPN_CA_DEFAULT);
    }
    bool client_complete_connect_request(uint64_t id, std::optional<VpnConnectAction> action) override {
        completed.emplace_back(id, action);
        return true;
    }
    void client_reject_connect_request(uint64_t id) override {
        rejected.push_back(id);
    }
    void client_reset_connection(uint64_t id) override {
        reset_ids.push_back(id);
    }
    bool client_may_complete_during_recovery(uint64_t id) override {
        return complete_during_recovery.count(id) != 0;
    }
    void client_process_client_packets(std::vector<VpnPacket> packets) override {
        for (VpnPacket &packet : packets) {
            // Taking the packets means releasing them: each one's release function is called once
            // with its own argument, and must be set.
            packet.release(packet.arg, const_cast<uint8_t *>(packet.data));
        }
    }
    void client_update_bypass_ip_availability() override {
    }
    void client_submit_health_check() override {
        ++health_checks;
    }
    bool client_kill_switch_on() override {
        return kill_switch;
    }
    void client_take_ping_connection(PingConnection) override {
    }
    void client_drop_ping_connections() override {
    }
    bool client_has_quic_connection() override {
        return false;
    }
    SockAddrStorage client_socks_listen_address() override {
        return {};
    }
    VpnListenerConfig client_listener_config() override {
        return {};
    }
    void stop_socket_manager() override {
    }
    void start_ping(const LocationsPingerInfo &info) override {
        ++pings_started;
        pinging = true;
        last_ping_relay = info.relay;
    }
    void stop_ping() override {
        // Only a stop that ends a running ping is counted, so repeated stops leave pings_stopped
        // unchanged. Nothing else here clears the flag; a test simulating a finished ping has to
        // do so itself.
        if (pinging) {
            ++pings_stopped;
        }
        pinging = false;
    }
    bool ping_running() override {
        return pinging;
    }
};

/** One state report, copied out of the handler call. */
struct Report {
    uint32_t state;
    int32_t code;
    std::string text;
    uint32_t to_next_ms = 0;
    std::string endpoint;
    bool has_relay = false;
};

// The state decides which part of the event is read: connected details, recovery error with its
// delay, or the plain error. Strings are copied, so the report stays valid after the event is
// gone; null strings become empty.
inline Report copy_report(const VpnStateChangedEvent &event) {
    Report r;
    r.state = event.state;
    r.code = 0;
    const VpnError *error = nullptr;
    if (event.state == VPN_SS_CONNECTED) {
        if (event.connected_info.endpoint != nullptr && event.connected_info.endpoint->name != nullptr) {
            r.endpoint = event.connected_info.endpoint->name;
        }
        r.has_relay = event.connected_info.relay != nullptr;
        return r;
    }
    if (event.state == VPN_SS_WAITING_RECOVERY) {
        error = &event.waiting_recovery_info.error;
        r.to_next_ms = event.waiting_recovery_info.time_to_next_ms;
    } else {
        error = &event.error;
    }
    r.code = error->code;
    r.text = error->text != nullptr ? error->text : "";
    return r;
}

/** An endpoint with an IPv4 ("1.2.3.4:443") or IPv6 ("[::1]:443") address, or none (""). */
inline VpnEndpoint make_endpoint(const char *name, const char *address) {
    // Value initialisation leaves the address zeroed when none is given. The name is a heap copy
    // that belongs to whoever owns the endpoint, and neither argument may be null.
    VpnEndpoint endpoint{};
    endpoint.name = strdup(name);
    if (address[0] != '\0') {
        endpoint.address = sockaddr_from_str(address);
    }
    return endpoint;
}

/** A configuration over the given endpoints (taken over). */
inline VpnUpstreamConfig make_config(std::vector<VpnEndpoint> endpoints) {
    VpnUpstreamConfig config{};
    config.location.id = strdup("loc-1");
    config.location.endpoints.size = uint32_t(endpoints.size());
    // One spare zeroed slot keeps the request non-zero for an empty list; two endpoints get three
    // slots but a size of 2.
    config.location.endpoints.data = static_cast<VpnEndpoint *>(std::calloc(endpoints.size() + 1, sizeof(VpnEndpoint)));
    // Copies the structs shallowly, so the name pointers now belong to the configuration and the
    // caller must not free them as well.
    std::copy(endpoints.begin(), endpoints.end(), config.location.endpoints.data);
    config.location.relays.data = static_cast<VpnRelay *>(std::calloc(1, sizeof(VpnRelay)));
    config.username = strdup("user");
    config.password = strdup("pass");
    return config;
}

/** Captures the log lines while alive. */
class LogCapture {
public:
    LogCapture() {
        // The callback holds this object's address and replaces the previous one, so use one
        // capture at a time: destroying either of two would clear the callback for both.
        Logger::set_callback([this](LogLevel, std::string_view text) {
            std::scoped_lock l(m_mutex);
            m_lines.emplace_back(text);
        });
    }
    ~LogCapture() {
        // Clears the callback before the members it uses are destroyed.
        Logger::set_callback({});
    }
    bool has(const std::string &line) {
        std::scoped_lock l(m_mutex);
        // Matches a whole line exactly; a substring is not enough.
        return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
    }
    std::vector<std::string> lines() {
        std::scoped_lock l(m_mutex);
        // Returns a copy made under the lock, so the caller can iterate while logging continues.
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

} // namespace vpntest
