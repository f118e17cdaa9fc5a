// Scenarios of the session machine on a scripted VPN client, pinger and clock: attempts,
// back-off, postponed requests, abandoned endpoints, fatal errors and network changes.

#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "tunnel_test_support.h"
#include "vpn_session_test_support.h"

using namespace qv;
using namespace vpntest;

namespace {

// Drives one session at a time by calling its entry points directly and then running the work it
// posted, so a test proceeds in lockstep with no real network and no waiting. State reports come
// back through a static callback and pile up in one vector, which the tests compare with the state
// machine's own state and with counters on the driver. Timers move only when a test fires them. A
// test may reopen the session for each table row; reports survive that, so such tests clear them
// right after opening.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        open(false);
    }

    // Replaces the current session, so a table-driven test can call it once per row. The ASSERT at
    // its end leaves only this method, not the calling test.
    void open(bool kill_switch, std::unique_ptr<ScriptedDriver> scripted = nullptr) {
        if (vpn != nullptr) {
            vpn_close(vpn);
        }
        VpnSettings settings{};
        // The callback is a plain function pointer, so the fixture travels as its argument and is
        // cast back in on_event.
        settings.handler = {on_event, this};
        settings.killswitch_enabled = kill_switch;
        if (scripted == nullptr) {
            scripted = std::make_unique<ScriptedDriver>();
        }
        // The raw pointer must be taken before the move on the next line, which leaves the
        // unique_ptr empty. From then on the fixture only borrows the driver.
        driver = scripted.get();
        vpn = vpn_open_with_driver(&settings, std::move(scripted));
        ASSERT_NE(vpn, nullptr);
    }

    void TearDown() override {
        vpn_close(vpn);
    }

    // Keeps a copy of each state report, because tests read it long after the callback has
    // returned. Other event types are dropped.
    static void on_event(void *arg, VpnEventType what, void *data) {
        if (what == VPN_EVENT_STATE_CHANGED) {
            static_cast<SessionTest *>(arg)->reports.push_back(copy_report(*static_cast<VpnStateChangedEvent *>(data)));
        }
    }

    // Starts an attempt with one default endpoint unless the caller brings its own. Like the
    // helpers below, it ends by running the posted tasks, so their effects are visible when it
    // returns.
    void connect(int retry_mode, int attempts, std::vector<VpnEndpoint> endpoints = {}) {
        if (endpoints.empty()) {
            endpoints.push_back(make_endpoint("a.test", "192.0.2.1:443"));
        }
        VpnUpstreamConfig config = make_config(std::move(endpoints));
        vpn->connect_task(AutoVpnUpstreamConfig(std::move(config)), retry_mode, attempts);
        driver->run_posted();
    }

    // Hands the session a failed ping directly: the time is -1 and no endpoint is chosen. Nothing
    // here checks that a ping was under way; tests count pings_started for that.
    void ping_fail() {
        LocationsPingerResult result;
        result.ping_ms = -1;
        vpn_session_pinger_handler(vpn, &result);
        driver->run_posted();
    }

    // The endpoint is a pointer into the session's own list, so the index counts what is left
    // there now. After the first of two endpoints is abandoned, index 0 means the former second
    // one.
    void ping_ok(uint32_t index = 0, const VpnRelay *relay = nullptr) {
        LocationsPingerResult result;
        result.ping_ms = 20;
        result.endpoint = &vpn->upstream_config->location.endpoints.data[index];
        result.relay = relay;
        vpn_session_pinger_handler(vpn, &result);
        driver->run_posted();
    }

    void client_ready() {
        vpn->on_client_event(VCE_CONNECTED, nullptr);
        driver->run_posted();
    }

    // The error is a parameter of this helper, so the pointer given to the session stays valid
    // while the posted tasks run.
    void client_lost(VpnError error) {
        vpn->on_client_event(VCE_DISCONNECTED, &error);
        driver->run_posted();
    }

    void network(VpnNetworkState state) {
        vpn->network_change_task(state);
        driver->run_posted();
    }

    // Answers a connection request as the application would. Depending on the session's state, the
    // answer goes through, is held, or is turned into a bypass or a rejection.
    void request(uint64_t id, VpnConnectAction action = VPN_CA_DEFAULT) {
        vpn->complete_connect_request_task(VpnConnectRequestResult{id, action, "app", 1000});
        driver->run_posted();
    }

    /** Fires timers until a state report arrives. */
    const Report &fire_until_report() {
        size_t before = reports.size();
        // One timer may fire without a report, the postponement window for example, hence the
        // loop.
        while (reports.size() == before) {
            EXPECT_TRUE(driver->fire_next_timer());
            // With no timer left the expectation above fails and no report can come, so this ends
            // the loop. A failure recorded earlier in the test also stops it, after a single
            // timer.
            if (::testing::Test::HasFailure()) {
                break;
            }
        }
        // The reference points into the vector, so the next report may invalidate it. Callers read
        // it at once.
        return reports.back();
    }

    // Goes through the whole successful path: attempt, ping, client connected. The default mode of
    // 1 makes a later loss lead to recovery instead of using up attempts.
    void connect_to_endpoint(int retry_mode = 1) {
        connect(retry_mode, 0);
        ping_ok();
        client_ready();
        ASSERT_EQ(reports.back().state, VPN_SS_CONNECTED);
    }

    int state() const {
        return vpn->fsm.get_state();
    }

    // The fixture closes this, in open before a replacement and in TearDown at the end. A test
    // that closes it earlier must leave null here.
    Vpn *vpn = nullptr;
    ScriptedDriver *driver = nullptr;
    std::vector<Report> reports;
};

// Mode 0 takes a positive attempt count as given, so 2 means two pings. Counts of 0 and -3 fall
// back to five. Mode 7 also gives five, although its count is 1, so the count is ignored there.
TEST_F(SessionTest, AttemptsRunOutWithInitialConnectCode) {
    struct Case {
        int retry_mode;
        int attempts;
        int pings;
    };
    for (Case c : {Case{0, 0, 5}, Case{0, 2, 2}, Case{0, -3, 5}, Case{7, 1, 5}}) {
        SCOPED_TRACE(testing::Message() << "mode " << c.retry_mode << " attempts " << c.attempts);
        open(false);
        reports.clear();
        connect(c.retry_mode, c.attempts);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].state, VPN_SS_CONNECTING);
        for (int i = 0; i < c.pings; ++i) {
            // The connect starts the first ping and each failure starts the next at once, without
            // a timer, so i failures leave i + 1 pings started.
            EXPECT_EQ(driver->pings_started, i + 1);
            ping_fail();
        }
        // The last failure must not start another ping.
        EXPECT_EQ(driver->pings_started, c.pings);
        // Retries are silent: the application sees one report for connecting and one for the end.
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[1].state, VPN_SS_DISCONNECTED);
        EXPECT_EQ(reports[1].code, VPN_EC_INITIAL_CONNECT_FAILED);
        EXPECT_EQ(reports[1].text, "Number of connection attempts exceeded");
    }
}

// An attempt is used up by a failed ping or by a client that refuses to connect after a good ping.
// With a budget of 2, the first refusal leads to a new ping and the second ends the session.
TEST_F(SessionTest, FailedConnectOfTheClientCountsAsAttempt) {
    driver->connect_result = {VPN_EC_ERROR, "refused"};
    connect(0, 2);
    ping_ok();
    ASSERT_EQ(driver->connects.size(), 1u);
    ping_ok();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].state, VPN_SS_DISCONNECTED);
    EXPECT_EQ(reports[1].code, VPN_EC_INITIAL_CONNECT_FAILED);
}

// However the initial attempts fail, the session ends with an error, never as a clean
// disconnect: the program's exit code and the application's report depend on it.
TEST_F(SessionTest, InitialConnectThatEndsByItselfAlwaysCarriesAnError) {
    // The client can only fail once it has been told to connect, so each attempt begins with a
    // successful ping. The cast is needed because the event takes a non-const pointer.
    auto client_event = [this](int what, const VpnError *error) {
        ping_ok();
        vpn->on_client_event(what, const_cast<VpnError *>(error));
        driver->run_posted();
    };
    // Code 0 with no text is the hard case: passed on as it is, it would look like a disconnect
    // the user asked for.
    const VpnError closed_unexplained{VPN_EC_NOERROR, nullptr};
    const VpnError session_error{VPN_EC_ERROR, "handshake failed"};
    struct Case {
        const char *name;
        std::function<void()> fail_attempt;
        int32_t code;
        const char *text;
        // How often the failure must happen before the session ends. It is 3 where the budget of
        // connect(0, 3) is used up, and 1 where the only endpoint goes and nothing is left to try.
        int attempts;
    };
    const std::vector<Case> cases{
            // The connector reports a session that closed before it opened (an endpoint
            // certificate the client rejects, say) with code 0.
            {"closed before it opened, code 0",
                    [&] {
                        client_event(VCE_ERROR, &closed_unexplained);
                    },
                    VPN_EC_INITIAL_CONNECT_FAILED, "Number of connection attempts exceeded", 3},
            {"closed without a reason",
                    [&] {
                        client_event(VCE_DISCONNECTED, nullptr);
                    },
                    VPN_EC_INITIAL_CONNECT_FAILED, "Number of connection attempts exceeded", 3},
            {"session error",
                    [&] {
                        client_event(VCE_ERROR, &session_error);
                    },
                    VPN_EC_INITIAL_CONNECT_FAILED, "Number of connection attempts exceeded", 3},
            // An endpoint that refuses TCP or stays silent fails the ping.
            {"ping fails",
                    [&] {
                        ping_fail();
                    },
                    VPN_EC_INITIAL_CONNECT_FAILED, "Number of connection attempts exceeded", 3},
            {"location unavailable",
                    [&] {
                        // Works on a clone, because abandoning removes entries from the very list
                        // the original sits in.
                        AutoVpnEndpoint abandoned;
                        vpn_endpoint_clone(abandoned.get(), &vpn->upstream_config->location.endpoints.data[0]);
                        vpn->abandon_endpoint(*abandoned);
                        driver->run_posted();
                    },
                    VPN_EC_LOCATION_UNAVAILABLE, "Exhausted all endpoints of location", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open(false);
        reports.clear();
        connect(0, 3);
        for (int i = 0; i < c.attempts; ++i) {
            // Until the last failure the session must still be connecting, which shows that no
            // single failure ends it early.
            ASSERT_EQ(state(), VPN_SS_CONNECTING) << "attempt " << i;
            c.fail_attempt();
        }
        EXPECT_EQ(state(), VPN_SS_DISCONNECTED);
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[1].state, VPN_SS_DISCONNECTED);
        EXPECT_EQ(reports[1].code, c.code);
        EXPECT_EQ(reports[1].text, c.text);
        // No attempt got as far as connected, and the health check is tied to that: a session that
        // connects once shows a count of 1.
        EXPECT_EQ(driver->health_checks, 0);
    }
}

// In mode 1 a failed first ping does not use up an attempt; the session goes to waiting for
// recovery. Each wait is the one before times 1.3, rounded: 2197 gives 2856.1, so 2856, and that
// gives 3712.8, so 3713.
TEST_F(SessionTest, BackoffGrowsByFactorAndResetsAfterTimeLimit) {
    connect(1, 0);
    ping_fail();
    ASSERT_EQ(reports.back().state, VPN_SS_WAITING_RECOVERY);
    EXPECT_EQ(reports.back().code, VPN_EC_ERROR);
    EXPECT_EQ(reports.back().text, "Failed to ping location");
    // Kept to compare with the window opened after the reset, which must be a different task.
    int64_t first_window = *vpn->postponement_window_task;

    std::vector<uint32_t> waits{reports.back().to_next_ms};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(fire_until_report().state, VPN_SS_RECOVERING);
        ping_fail();
        ASSERT_EQ(reports.back().state, VPN_SS_WAITING_RECOVERY);
        waits.push_back(reports.back().to_next_ms);
    }
    // 1000 + 1300 + 1690 + 2197 + 2856 ms have passed when 3713 is scheduled: past 10 s, so the
    // next failure starts over with a new postponement window.
    EXPECT_EQ(waits, (std::vector<uint32_t>{1000, 1300, 1690, 2197, 2856, 3713}));
    // The reset is already in place while the 3713 ms wait is still pending: the interval is back
    // at 1000 and the start time is cleared. That is why the failure after this wait gets 1000 and
    // not 4827.
    EXPECT_EQ(vpn->recovery.interval_ms, 1000);
    EXPECT_EQ(vpn->recovery.start_ns, 0);

    EXPECT_EQ(fire_until_report().state, VPN_SS_RECOVERING);
    ping_fail();
    EXPECT_EQ(reports.back().to_next_ms, 1000u);
    ASSERT_TRUE(vpn->postponement_window_task.has_value());
    EXPECT_NE(*vpn->postponement_window_task, first_window);
}

// Cutting off the fraction would give 3712 for 2856. Of the two halves, only 4.5 tells
// half-to-even from half-up, since 7.5 becomes 8 under both.
TEST_F(SessionTest, NextIntervalRoundsHalfToEven) {
    EXPECT_EQ(vpn_next_recovery_interval(1000, 1.3f), 1300);
    EXPECT_EQ(vpn_next_recovery_interval(2856, 1.3f), 3713);
    EXPECT_EQ(vpn_next_recovery_interval(5, 1.5f), 8);  // 7.5
    EXPECT_EQ(vpn_next_recovery_interval(3, 1.5f), 4);  // 4.5
}

// A listener whose traffic source is gone ends the session with its reason, whether connected
// or recovering: no recovery is scheduled and the client is disconnected.
TEST_F(SessionTest, FailedListenerEndsTheSessionWithItsReason) {
    struct Case {
        const char *name;
        bool recovering;
    };
    const Case cases[] = {{"connected", false}, {"waiting for recovery", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open(false);
        reports.clear();
        connect_to_endpoint();
        if (c.recovering) {
            client_lost({VPN_EC_ERROR, "lost"});
            ASSERT_EQ(reports.back().state, VPN_SS_WAITING_RECOVERY);
        }
        // Taken after the optional loss, so that only disconnects caused by the listener failure
        // are counted.
        int disconnects = driver->disconnects;
        {
            std::string reason = "TUN device tun0 is gone (read failed, errno 77)";
            VpnError error{VPN_EC_ERROR, reason.c_str()};
            vpn->on_client_event(VCE_LISTENER_FAILED, &error);
            // Overwrites the text in place once the event has returned, and the string then goes
            // out of scope. The report below can show the original words only if the session
            // copied them during the call.
            reason.assign(reason.size(), 'x');
        }
        EXPECT_EQ(state(), c.recovering ? VPN_SS_WAITING_RECOVERY : VPN_SS_CONNECTED) << "ends from a task of its own";
        driver->run_posted();
        EXPECT_EQ(state(), VPN_SS_DISCONNECTED);
        ASSERT_EQ(reports.back().state, VPN_SS_DISCONNECTED);
        EXPECT_EQ(reports.back().code, VPN_EC_ERROR);
        EXPECT_EQ(reports.back().text, "TUN device tun0 is gone (read failed, errno 77)");
        EXPECT_FALSE(vpn->recovery_task.has_value());
        // A connected client gets exactly one disconnect. While recovery is pending the client is
        // already down, so no further call is made.
        EXPECT_EQ(driver->disconnects, disconnects + (c.recovering ? 0 : 1));
        size_t reported = reports.size();
        // Fires every timer that is left, so a forgotten recovery or window timer would show up as
        // a new state or report.
        while (driver->fire_next_timer()) {
        }
        EXPECT_EQ(state(), VPN_SS_DISCONNECTED);
        EXPECT_EQ(reports.size(), reported) << "nothing brings the session back";
    }
}

// When only the client's connection is lost, the chosen endpoint is used again: recovery goes
// straight to a second connect and the ping count stays at 1. A network change, by contrast, leads
// to a new ping.
TEST_F(SessionTest, LostSessionRecoversWithoutNewPing) {
    connect_to_endpoint();
    EXPECT_EQ(reports.back().endpoint, "a.test");
    EXPECT_EQ(driver->health_checks, 1);
    client_lost({VPN_EC_ERROR, "connection reset"});
    ASSERT_EQ(reports.back().state, VPN_SS_WAITING_RECOVERY);
    EXPECT_EQ(reports.back().text, "connection reset");
    EXPECT_EQ(reports.back().to_next_ms, 1000u);

    EXPECT_EQ(fire_until_report().state, VPN_SS_RECOVERING);
    EXPECT_EQ(driver->pings_started, 1);
    ASSERT_EQ(driver->connects.size(), 2u);
    client_ready();
    EXPECT_EQ(reports.back().state, VPN_SS_CONNECTED);
    // A successful reconnect clears both the back-off start and the postponement window, so the
    // next loss starts from fresh ones.
    EXPECT_EQ(vpn->recovery.start_ns, 0);
    EXPECT_FALSE(vpn->postponement_window_task.has_value());
}

// Whatever happened while an attempt was scheduled, recovery starts when the waiting report
// said it would, not when an attempt scheduled before it falls due.
TEST_F(SessionTest, RecoveryStartsWhenItsReportSays) {
    constexpr int64_t HALF_SECOND_NS = 500'000'000;
    auto recovers_on_time = [this] {
        ASSERT_EQ(reports.back().state, VPN_SS_WAITING_RECOVERY);
        // The wait counts from the moment of the report, so this must run before the clock moves.
        // The cast comes before the multiplication because in 32 bits the product would wrap for
        // waits above 4294 ms.
        int64_t due = driver->clock_ns + int64_t(reports.back().to_next_ms) * 1'000'000;
        EXPECT_EQ(fire_until_report().state, VPN_SS_RECOVERING);
        EXPECT_EQ(driver->clock_ns, due);
    };
    struct Case {
        const char *name;
        std::function<void()> script;
    };
    const std::vector<Case> cases{
            {"network lost and back",
                    [&] {
                        // The loss schedules one attempt and the network's return another; only
                        // the later one may start recovery. The failed ping at the end puts the
                        // session back into waiting, which the check after the script expects.
                        client_lost({VPN_EC_ERROR, "lost"});
                        network(VPN_NS_NOT_CONNECTED);
                        network(VPN_NS_CONNECTED);
                        recovers_on_time();
                        ping_fail();
                    }},
            {"shut down, then connected again",
                    [&] {
                        client_lost({VPN_EC_ERROR, "lost"});
                        vpn->run_event(CE_SHUTDOWN, nullptr);
                        driver->run_posted();
                        // An attempt left over from the first loss would be due 1000 ms after it.
                        // With the clock moved on by half a second it would fire only 500 ms after
                        // the second loss, and the check on the due time would catch it.
                        driver->clock_ns += HALF_SECOND_NS;
                        connect_to_endpoint();
                        client_lost({VPN_EC_ERROR, "lost again"});
                    }},
            {"recovered before the attempt",
                    [&] {
                        client_lost({VPN_EC_ERROR, "lost"});
                        network(VPN_NS_CONNECTED);
                        // The ping result arrives while the session is still waiting, so it
                        // connects before the scheduled attempt is due. That attempt must not
                        // survive into the next loss.
                        ping_ok();
                        client_ready();
                        ASSERT_EQ(reports.back().state, VPN_SS_CONNECTED);
                        driver->clock_ns += HALF_SECOND_NS;
                        client_lost({VPN_EC_ERROR, "lost again"});
                    }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open(false);
        reports.clear();
        connect_to_endpoint();
        c.script();
        recovers_on_time();
    }
}

// Mode 1 recovers from ordinary errors without limit, so each part pairs it with an error that
// retrying cannot cure, met in a different state: connecting, connected and recovering.
TEST_F(SessionTest, FatalErrorsEndInDisconnectedEvenWithUnlimitedRecovery) {
    // Connecting, the endpoint refuses the credentials.
    connect(1, 0);
    ping_ok();
    client_lost({VPN_EC_AUTH_REQUIRED, "Authorization required"});
    ASSERT_EQ(reports.back().state, VPN_SS_DISCONNECTED);
    EXPECT_EQ(reports.back().code, VPN_EC_AUTH_REQUIRED);
    EXPECT_EQ(reports.back().text, "Authorization required");

    // Connected, the session is lost with an authorisation error.
    open(false);
    reports.clear();
    connect_to_endpoint();
    client_lost({VPN_EC_AUTH_REQUIRED, "Authorization required"});
    EXPECT_EQ(reports.back().state, VPN_SS_DISCONNECTED);
    EXPECT_EQ(reports.back().code, VPN_EC_AUTH_REQUIRED);

    // Recovering, the location turns out to be gone.
    open(false);
    reports.clear();
    connect_to_endpoint();
    client_lost({VPN_EC_ERROR, "lost"});
    fire_until_report();
    // Sets the flag directly instead of abandoning an endpoint. With it, a failed ping means the
    // location is gone; without it, the same failure is the ordinary "Failed to ping location" and
    // recovery goes on.
    vpn->endpoint_abandoned = true;
    ping_fail();
    EXPECT_EQ(reports.back().state, VPN_SS_DISCONNECTED);
    EXPECT_EQ(reports.back().code, VPN_EC_LOCATION_UNAVAILABLE);
    EXPECT_EQ(reports.back().text, "None of the endpoints were pinged successfully");
}

// The connection did not fail, so the waiting report carries code 0. The old endpoint choice may
// not suit the new network, hence a second ping before the reconnect.
TEST_F(SessionTest, NetworkChangeWhileConnectedPingsAgain) {
    connect_to_endpoint();
    network(VPN_NS_CONNECTED);
    ASSERT_EQ(reports.back().state, VPN_SS_WAITING_RECOVERY);
    EXPECT_EQ(reports.back().code, 0);
    // The session also passes the change on to the client, exactly once.
    EXPECT_EQ(driver->network_changes, std::vector<VpnNetworkState>{VPN_NS_CONNECTED});
    EXPECT_EQ(fire_until_report().state, VPN_SS_RECOVERING);
    EXPECT_EQ(driver->pings_started, 2);
    ping_ok();
    ASSERT_EQ(driver->connects.size(), 2u);
    // The reconnect waits no longer than the current back-off interval.
    EXPECT_EQ(driver->connects.back().timeout_ms, std::optional<uint32_t>(1300));
    client_ready();
    EXPECT_EQ(reports.back().state, VPN_SS_CONNECTED);
}

// Where the session goes when the network returns depends on whether it ever connected: to
// recovery if it did, back to the initial connection if not.
TEST_F(SessionTest, NetworkLossWaitsForNetwork) {
    connect_to_endpoint();
    network(VPN_NS_NOT_CONNECTED);
    EXPECT_EQ(reports.back().state, VPN_SS_WAITING_FOR_NETWORK);
    size_t count = reports.size();
    network(VPN_NS_NOT_CONNECTED);
    // A repeated loss changes nothing and must not be reported again.
    EXPECT_EQ(reports.size(), count);
    network(VPN_NS_CONNECTED);
    EXPECT_EQ(reports.back().state, VPN_SS_WAITING_RECOVERY);
    EXPECT_EQ(fire_until_report().state, VPN_SS_RECOVERING);
    EXPECT_EQ(driver->pings_started, 2);

    // Never connected: the network's return restarts the initial connection.
    open(false);
    reports.clear();
    connect(0, 0);
    network(VPN_NS_NOT_CONNECTED);
    EXPECT_EQ(reports.back().state, VPN_SS_WAITING_FOR_NETWORK);
    network(VPN_NS_CONNECTED);
    EXPECT_EQ(reports.back().state, VPN_SS_CONNECTING);
    // The second ping starts as soon as the network is back, with no back-off timer in between.
    EXPECT_EQ(driver->pings_started, 2);
}

// A second connect is not ignored: it ends the running session with an error and disconnects the
// client.
TEST_F(SessionTest, ConnectWhileConnectedIsInvalidState) {
    connect_to_endpoint();
    connect(0, 0);
    EXPECT_EQ(reports.back().state, VPN_SS_DISCONNECTED);
    EXPECT_EQ(reports.back().code, VPN_EC_INVALID_STATE);
    EXPECT_EQ(reports.back().text, "Invalid state for connecting");
    EXPECT_GE(driver->disconnects, 1);
}

// Covers what becomes of a request answered during recovery. Recovery inside the window sends it
// on unchanged. Once the window closes, the kill switch decides between rejecting it and letting
// it bypass the tunnel.
TEST_F(SessionTest, RequestsDuringRecovery) {
    struct Case {
        bool kill_switch;
        bool recover_in_window;
    };
    for (Case c : {Case{false, true}, Case{true, true}, Case{false, false}, Case{true, false}}) {
        SCOPED_TRACE(testing::Message() << "kill switch " << c.kill_switch << " in window " << c.recover_in_window);
        open(c.kill_switch);
        reports.clear();
        connect_to_endpoint();
        client_lost({VPN_EC_ERROR, "lost"});
        ASSERT_TRUE(vpn->postponement_window_task.has_value());

        // The session asks the driver which requests may go during recovery; listing 53 here lets
        // that one through while 7 has to wait.
        driver->complete_during_recovery.insert(53);
        request(53); // a DNS flow goes at once
        request(7);  // held
        EXPECT_EQ(driver->completed, (decltype(driver->completed){{53, VPN_CA_DEFAULT}}));
        driver->completed.clear();

        if (c.recover_in_window) {
            EXPECT_EQ(fire_until_report().state, VPN_SS_RECOVERING);
            client_ready();
            // The held request keeps its original action. It never bypassed the tunnel, so there
            // is nothing to reset.
            EXPECT_EQ(driver->completed, (decltype(driver->completed){{7, VPN_CA_DEFAULT}}));
            EXPECT_TRUE(driver->rejected.empty());
            EXPECT_TRUE(driver->reset_ids.empty());
            continue;
        }

        // Fires the window's own timer by its id, so the outcome does not depend on which timer is
        // due first.
        ASSERT_TRUE(driver->fire(*vpn->postponement_window_task));
        EXPECT_FALSE(vpn->postponement_window_task.has_value());
        // With the window closed, a new request is not held but gets the same treatment as the
        // released one, so 7 and 8 end up side by side.
        request(8); // after the window
        if (c.kill_switch) {
            EXPECT_EQ(driver->rejected, (std::vector<uint64_t>{7, 8}));
            EXPECT_TRUE(driver->completed.empty());
        } else {
            EXPECT_EQ(driver->completed,
                    (decltype(driver->completed){{7, VPN_CA_FORCE_BYPASS}, {8, VPN_CA_FORCE_BYPASS}}));
            EXPECT_TRUE(driver->rejected.empty());
        }
        // The recovery fires later than the window; bypassed connections are reset then.
        while (state() != VPN_SS_RECOVERING) {
            ASSERT_TRUE(driver->fire_next_timer());
        }
        client_ready();
        ASSERT_EQ(state(), VPN_SS_CONNECTED);
        // Bypassed connections are reset once the tunnel is back, so that they can be opened again
        // through it. Under the kill switch none was let past.
        EXPECT_EQ(driver->reset_ids, (c.kill_switch ? std::vector<uint64_t>{} : std::vector<uint64_t>{7, 8}));
        EXPECT_TRUE(vpn->bypassed_connections.empty());
    }
}

/** The scripted session driver whose connection requests go to a real tunnel. */
class TunnelDriver : public ScriptedDriver {
public:
    explicit TunnelDriver(test::TunnelEnv &env)
            : env(env) {
    }
    // The tunnel is only touched inside env.run. The answer leaves the closure through a local
    // captured by reference, so run has to finish the closure before it returns; the other
    // overrides rely on the same.
    std::optional<VpnConnectAction> client_finalize_connect_action(const VpnConnectRequestResult &result) override {
        std::optional<VpnConnectAction> action;
        env.run([&] {
            action = env.tunnel.finalize_connect_action(result);
        });
        return action;
    }
    // The result says whether the tunnel still had a use for the answer. It starts as false,
    // meaning not taken.
    bool client_complete_connect_request(uint64_t id, std::optional<VpnConnectAction> action) override {
        bool taken = false;
        env.run([&] {
            taken = env.tunnel.complete_connect_request(id, action);
        });
        return taken;
    }
    // A rejection goes to the listener, while the other overrides address the tunnel.
    void client_reject_connect_request(uint64_t id) override {
        env.run([&] {
            env.listener->complete_connect_request(id, CCR_REJECT);
        });
    }
    void client_reset_connection(uint64_t id) override {
        env.run([&] {
            env.tunnel.reset_connection(id);
        });
    }
    bool client_may_complete_during_recovery(uint64_t id) override {
        bool may = false;
        env.run([&] {
            may = env.tunnel.may_complete_during_recovery(id);
        });
        return may;
    }

    // Borrowed, so the environment must outlive the session that owns this driver.
    test::TunnelEnv &env;
};

// Both connections end up bypassing the tunnel, but only 8 was sent that way by the session.
// Resetting 7 as well would break a connection the application itself chose to bypass.
TEST_F(SessionTest, OnlyConnectionsTheSessionBypassedAreResetOnRecovery) {
    test::TunnelEnv env;
    env.run([&] {
        ASSERT_TRUE(env.init(VPN_MODE_GENERAL, ""));
        env.connect_endpoint();
    });
    open(false, std::make_unique<TunnelDriver>(env));
    connect_to_endpoint();
    client_lost({VPN_EC_ERROR, "lost"});
    ASSERT_TRUE(vpn->postponement_window_task.has_value());

    struct Row {
        uint64_t id;
        std::optional<VpnConnectAction> second; // answered again while held
        bool reset;
    };
    const Row rows[] = {
            {7, VPN_CA_FORCE_BYPASS, false}, // the second answer routed it; the held one is void
            {8, std::nullopt, true},         // let through directly when the window closed
    };
    for (const Row &row : rows) {
        env.run([&] {
            // The tunnel must know the connection before the session answers for it, otherwise the
            // answer would have nothing to apply to.
            env.request(row.id, SocketAddress("198.51.100.7", 443));
        });
        request(row.id); // held in the window
        if (row.second.has_value()) {
            request(row.id, *row.second);
        }
    }
    ASSERT_TRUE(driver->fire(*vpn->postponement_window_task));
    env.run([&] {
        // Two opens for two rows: 7 was answered twice but opened only once.
        ASSERT_EQ(env.bypass->opens.size(), std::size(rows));
        for (const test::OpenRecord &record : env.bypass->opens) {
            // Brings both connections to the connected state, so that the reset is tried on live
            // connections and 7 is seen to survive it.
            env.bypass->raise_opened(record.id);
        }
        for (const Row &row : rows) {
            env.accepted(row.id);
            VpnConnection *c = env.tunnel.find_by_client(row.id);
            ASSERT_NE(c, nullptr);
            ASSERT_EQ(c->state, CONNS_CONNECTED);
        }
    });

    while (state() != VPN_SS_RECOVERING) {
        ASSERT_TRUE(driver->fire_next_timer());
    }
    client_ready();
    ASSERT_EQ(state(), VPN_SS_CONNECTED);
    env.turn();
    env.run([&] {
        for (const Row &row : rows) {
            SCOPED_TRACE(row.id);
            EXPECT_EQ(env.listener->closes.count(row.id), row.reset ? 1u : 0u);
            if (!row.reset) {
                VpnConnection *c = env.tunnel.find_by_client(row.id);
                ASSERT_NE(c, nullptr);
                EXPECT_EQ(c->state, CONNS_CONNECTED);
            }
        }
    });
    // The environment is a local of this test and is gone before TearDown runs, while the driver
    // still refers to it. The session is therefore closed here, and the exchange leaves null so
    // that it is not closed a second time.
    vpn_close(std::exchange(vpn, nullptr));
}

// Holding applies only while a lost session recovers. Before and during the initial connection the
// answers pass straight through, in order and with their action unchanged.
TEST_F(SessionTest, RequestsCompleteAtOnceOutsideRecovery) {
    request(1); // disconnected
    connect(0, 0);
    request(2); // connecting
    EXPECT_EQ(driver->completed, (decltype(driver->completed){{1, VPN_CA_DEFAULT}, {2, VPN_CA_DEFAULT}}));
}

TEST_F(SessionTest, AbandonedEndpoints) {
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, const char *>> endpoints;
        // Index into the list as it was before the removal. Index 0 is also the endpoint in use,
        // because each case connects through ping_ok(0).
        uint32_t abandoned;
        int32_t state;
        int32_t code;
        const char *text;
        // Endpoints remaining afterwards. It is 0 in the mixed IPv4 and IPv6 cases although only
        // one was abandoned: when the last of its family goes, the other family is not used as a
        // substitute and the list is emptied.
        uint32_t left;
    };
    const std::vector<Case> cases{
            {"only IPv4 beside IPv6", {{"a4", "192.0.2.1:443"}, {"b6", "[2001:db8::1]:443"}}, 0, VPN_SS_DISCONNECTED,
                    VPN_EC_LOCATION_UNAVAILABLE, "Exhausted IPv4 endpoints of location", 0},
            {"only IPv6 beside IPv4", {{"a6", "[2001:db8::1]:443"}, {"b4", "192.0.2.1:443"}}, 0, VPN_SS_DISCONNECTED,
                    VPN_EC_LOCATION_UNAVAILABLE, "Exhausted IPv6 endpoints of location", 0},
            {"the last one", {{"a4", "192.0.2.1:443"}}, 0, VPN_SS_DISCONNECTED, VPN_EC_LOCATION_UNAVAILABLE,
                    "Exhausted all endpoints of location", 0},
            {"current, others left", {{"a4", "192.0.2.1:443"}, {"b4", "192.0.2.2:443"}}, 0, VPN_SS_WAITING_RECOVERY,
                    VPN_EC_ERROR, "Current endpoint is abandoned", 1},
            {"not current", {{"a4", "192.0.2.1:443"}, {"b4", "192.0.2.2:443"}}, 1, VPN_SS_CONNECTED, 0, "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open(false);
        reports.clear();
        std::vector<VpnEndpoint> endpoints;
        for (auto [name, address] : c.endpoints) {
            endpoints.push_back(make_endpoint(name, address));
        }
        connect(1, 0, std::move(endpoints));
        ping_ok(0);
        client_ready();
        size_t count = reports.size();

        AutoVpnEndpoint abandoned;
        vpn_endpoint_clone(abandoned.get(), &vpn->upstream_config->location.endpoints.data[c.abandoned]);
        vpn->abandon_endpoint(*abandoned);
        driver->run_posted();

        EXPECT_EQ(state(), c.state);
        EXPECT_EQ(vpn->upstream_config->location.endpoints.size, c.left);
        if (c.state == VPN_SS_CONNECTED) {
            // Losing an endpoint that is not in use shortens the list without disturbing the
            // connection or telling the application.
            EXPECT_EQ(reports.size(), count);
            continue;
        }
        ASSERT_EQ(reports.size(), count + 1);
        EXPECT_EQ(reports.back().code, c.code);
        EXPECT_EQ(reports.back().text, c.text);
    }
}

// During the initial connection an abandoned endpoint causes no waiting: the session stays in
// connecting and pings what is left.
TEST_F(SessionTest, AbandonWhileConnectingRetriesWithAnotherPing) {
    std::vector<VpnEndpoint> endpoints;
    endpoints.push_back(make_endpoint("a4", "192.0.2.1:443"));
    endpoints.push_back(make_endpoint("b4", "192.0.2.2:443"));
    connect(0, 0, std::move(endpoints));
    ping_ok(0);
    AutoVpnEndpoint abandoned;
    vpn_endpoint_clone(abandoned.get(), &vpn->upstream_config->location.endpoints.data[0]);
    vpn->abandon_endpoint(*abandoned);
    driver->run_posted();
    EXPECT_EQ(state(), VPN_SS_CONNECTING);
    EXPECT_EQ(driver->pings_started, 2);
    // Index 0 now means b4, since a4 has been removed.
    ping_ok(0);
    client_ready();
    EXPECT_EQ(reports.back().endpoint, "b4");
}

TEST_F(SessionTest, RelayOfTheSelectionIsPingedDuringRecovery) {
    connect(1, 0);
    VpnRelay relay{};
    relay.address = sockaddr_from_str("198.51.100.7:443");
    ping_ok(0, &relay);
    client_ready();
    EXPECT_TRUE(reports.back().has_relay);
    // The outer optional tells a ping without a relay, which holds null, from no ping at all,
    // which holds nothing.
    EXPECT_EQ(driver->last_ping_relay, std::optional<const VpnRelay *>(nullptr));
    // A network change is used because it forces a new ping; after a plain loss the reconnect
    // skips the ping and no relay could be seen.
    network(VPN_NS_CONNECTED);
    fire_until_report();
    ASSERT_TRUE(driver->last_ping_relay.has_value());
    EXPECT_NE(*driver->last_ping_relay, nullptr);
}

// A listener that cannot start ends the session with the listener's own code and text, even in
// mode 1, which would otherwise keep recovering.
TEST_F(SessionTest, FailedListenShutsTheSessionDown) {
    driver->listen_result = {VPN_EC_ADDR_IN_USE, "Failed to initialize client listener: address in use"};
    // Listening is refused while the session is disconnected, so it has to be connecting first.
    connect(1, 0);
    VpnListenerConfig config{};
    VpnListenRequest listen{nullptr, &config};
    vpn->run_event(CE_START_LISTENING, &listen);
    driver->run_posted();
    ASSERT_EQ(reports.back().state, VPN_SS_DISCONNECTED);
    EXPECT_EQ(reports.back().code, VPN_EC_ADDR_IN_USE);
    EXPECT_EQ(reports.back().text, "Failed to initialize client listener: address in use");
}

// The same listen request is sent twice, first while disconnected, where it is refused, and then
// while connecting, where it succeeds; this yields both lines. The capture must exist before the
// first event.
TEST_F(SessionTest, LogLinesOtherProgramsFollow) {
    LogCapture capture;
    VpnListenerConfig config{};
    VpnListenRequest listen{nullptr, &config};
    vpn->run_event(CE_START_LISTENING, &listen);
    connect(1, 0);
    vpn->run_event(CE_START_LISTENING, &listen);
    ping_ok();
    client_ready();
    vpn->run_event(CE_SHUTDOWN, nullptr);

    std::string id = std::to_string(vpn->id);
    // These texts are an interface for whatever reads the log, so function names, spelling and
    // punctuation are part of what is checked.
    EXPECT_TRUE(capture.has("VPNCORE on_wrong_listen_state: [" + id + "] Invalid state for listenning: VPN_SS_DISCONNECTED"));
    EXPECT_TRUE(capture.has("VPNCORE start_listening: [" + id + "] Client has been successfully prepared to run"));
    EXPECT_TRUE(capture.has("VPNCORE raise_state: [" + id + "] VPN_SS_CONNECTING"));
    EXPECT_TRUE(capture.has("VPNCORE raise_state: [" + id + "] VPN_SS_CONNECTED"));
    EXPECT_TRUE(capture.has("VPNCORE raise_state: [" + id + "] VPN_SS_DISCONNECTED"));
    // The values come from the helpers: the default endpoint of connect, and the 20 ms and missing
    // relay of ping_ok.
    EXPECT_TRUE(capture.has("VPNCORE pinger_handler: [" + id
            + "] Using endpoint: name=a.test, address=192.0.2.1:443, relay=none, ping=20ms"));
}

} // namespace
