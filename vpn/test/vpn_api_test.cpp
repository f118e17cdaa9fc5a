// The vpn_ functions over a running core loop and thread, with a scripted VPN client and
// pinger: validation, worker state, stop and reconnect, and what happens after a stop.

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "vpn_session_test_support.h"

using namespace qv;
using namespace vpntest;

namespace {

// Upper bound for one wait. The waits end as soon as their condition holds, so only a failing test
// takes this long.
constexpr auto WAIT = std::chrono::seconds(20);

// A listener that does nothing but count its own destruction, which shows who owned it after a
// call to vpn_listen().
class CountingListener : public ClientListener {
public:
    explicit CountingListener(int *destroyed)
            : m_destroyed(destroyed) {
    }
    ~CountingListener() override {
        ++*m_destroyed;
    }
    int init(ListenerOwner *, ClientHandler) override {
        return CLIR_OK;
    }
    void deinit() override {
    }
    void complete_connect_request(uint64_t, ClientConnectResult) override {
    }
    void close_connection(uint64_t, bool, bool) override {
    }
    int send(uint64_t, const uint8_t *, size_t) override {
        return -1;
    }
    void consume(uint64_t, size_t) override {
    }
    FlowControlInfo flow_control_info(uint64_t) override {
        return {0, 0};
    }
    void turn_read(uint64_t, bool) override {
    }

private:
    int *m_destroyed;
};

/** Keeps the packets it is handed, as a listener that still holds them would. */
class PacketKeepingDriver : public ScriptedDriver {
public:
    void client_process_client_packets(std::vector<VpnPacket> packets) override {
        // Copies the packet records but not the bytes they point to, and calls no release
        // function. The test that reads them has to release them.
        handed.insert(handed.end(), packets.begin(), packets.end());
    }
    std::vector<VpnPacket> handed;
};

// Opens a Vpn over a scripted driver for each test and records the events it raises. Events can
// arrive on the loop thread while the test thread is checking, so the recorded lists go through
// the mutex, or are read at a point where the loop can no longer add to them.
class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        VpnSettings settings{};
        settings.handler = {on_event, this};
        auto scripted = std::make_unique<PacketKeepingDriver>();
        scripted->use_loop = true;
        // The raw pointers are taken before the move hands the driver over. Both name the same
        // object; the second one keeps the derived type, for access to the handed packets.
        driver = scripted.get();
        packet_driver = scripted.get();
        vpn = vpn_open_with_driver(&settings, std::move(scripted));
        ASSERT_NE(vpn, nullptr);
    }

    void TearDown() override {
        // Runs after each test, so vpn_stop() is also called on a Vpn that was already stopped or
        // never connected.
        vpn_stop(vpn);
        vpn_close(vpn);
    }

    // Called on the loop thread for most events, but on the caller's own thread when statistics
    // are requested after a stop. The lock is taken here in both cases, so a test must not hold
    // the mutex while it calls a function that may raise an event directly.
    static void on_event(void *arg, VpnEventType what, void *data) {
        auto *self = static_cast<ApiTest *>(arg);
        std::scoped_lock l(self->mutex);
        if (what == VPN_EVENT_STATE_CHANGED) {
            // The event data is turned into a Report, which the test can read after this callback
            // has returned.
            self->reports.push_back(copy_report(*static_cast<VpnStateChangedEvent *>(data)));
        } else if (what == VPN_EVENT_ENDPOINT_CONNECTION_STATS) {
            self->stats.push_back(*static_cast<VpnEndpointConnectionStatsEvent *>(data));
            // The thread is kept beside the event so that EndpointStatsByState can tell an answer
            // given on the loop from one given directly.
            self->stats_threads.push_back(std::this_thread::get_id());
        }
        self->cv.notify_all();
    }

    // Makes parameters from the given endpoints, or from one default endpoint if there are none.
    // The configuration is stored in the fixture, and the returned record is a plain copy that
    // shares its strings and endpoint array, so those stay valid until the fixture goes.
    VpnConnectParameters parameters(std::vector<VpnEndpoint> endpoints = {}) {
        if (endpoints.empty()) {
            endpoints.push_back(make_endpoint("a.test", "192.0.2.1:443"));
        }
        configs.emplace_back(make_config(std::move(endpoints)));
        return VpnConnectParameters{*configs.back(), 0, 0};
    }

    // Waits until at least n state reports have come in since the test began, not since the last
    // call. Returns false if the time runs out.
    bool wait_reports(size_t n) {
        std::unique_lock l(mutex);
        return cv.wait_for(l, WAIT, [&] {
            return reports.size() >= n;
        });
    }

    /** Runs nothing on the loop; returns once every task posted before has run. */
    void sync() {
        ASSERT_TRUE(vpn_event_loop_dispatch_sync(vpn_get_event_loop(vpn), nullptr, nullptr));
    }

    Vpn *vpn = nullptr;
    ScriptedDriver *driver = nullptr;
    PacketKeepingDriver *packet_driver = nullptr;
    // Owns the strings and endpoint arrays that the parameters handed to vpn_connect() point to.
    std::vector<AutoVpnUpstreamConfig> configs;
    // Guards reports, stats and stats_threads, which on_event() fills.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Report> reports;
    std::vector<VpnEndpointConnectionStatsEvent> stats;
    std::vector<std::thread::id> stats_threads;
};

TEST_F(ApiTest, ConnectValidatesTheConfiguration) {
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, const char *>> endpoints;
        bool null_user;
        const char *text;
    };
    const std::vector<Case> cases{
            {"no endpoints", {}, false, "At least one endpoint must be specified"},
            {"no user name", {{"a", "192.0.2.1:443"}}, true, "Both username and password must be specified"},
            {"second without address", {{"a", "192.0.2.1:443"}, {"b", ""}}, false,
                    "In case of multiple endpoints addresses must be specified for each one"},
            {"port 0", {{"a", "192.0.2.1:443"}, {"b", "192.0.2.2:0"}}, false, "Invalid endpoint address"},
            {"IPv6 port 0", {{"a", "[2001:db8::1]:0"}}, false, "Invalid endpoint address"},
    };
    // The same Vpn serves all cases: a refused connect must leave it ready for the next attempt.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<VpnEndpoint> endpoints;
        for (auto [name, address] : c.endpoints) {
            endpoints.push_back(make_endpoint(name, address));
        }
        configs.emplace_back(make_config(std::move(endpoints)));
        if (c.null_user) {
            // The string is freed before its pointer is cleared, since the owning wrapper can no
            // longer reach it afterwards.
            std::free(const_cast<char *>(configs.back()->username));
            configs.back()->username = nullptr;
        }
        VpnConnectParameters p{*configs.back(), 0, 0};
        VpnError error = vpn_connect(vpn, &p);
        EXPECT_EQ(error.code, VPN_EC_INVALID_SETTINGS);
        EXPECT_STREQ(error.text, c.text);
    }

    // A nameless endpoint and an unknown family.
    VpnConnectParameters p = parameters();
    std::free(const_cast<char *>(p.upstream_config.location.endpoints.data[0].name));
    // The array is shared with the stored configuration, so clearing the pointer here also keeps
    // the wrapper from freeing the name a second time.
    p.upstream_config.location.endpoints.data[0].name = nullptr;
    EXPECT_STREQ(vpn_connect(vpn, &p).text, "Names must be specified for each endpoint");
    p = parameters();
    // A family that is neither IPv4 nor IPv6 gets the same error text as port 0.
    p.upstream_config.location.endpoints.data[0].address.sa.sa_family = AF_UNIX;
    EXPECT_STREQ(vpn_connect(vpn, &p).text, "Invalid endpoint address");
    // Accepts either no loop or one that is not active: none of the refused calls may have started
    // the worker.
    EXPECT_EQ(vpn_get_event_loop(vpn) != nullptr && vpn_event_loop_is_active(vpn_get_event_loop(vpn)), false);

    // One endpoint may come without an address.
    std::vector<VpnEndpoint> single;
    single.push_back(make_endpoint("a.test", ""));
    p = parameters(std::move(single));
    EXPECT_EQ(vpn_connect(vpn, &p).code, VPN_EC_NOERROR);
    ASSERT_TRUE(wait_reports(1));
    EXPECT_EQ(reports[0].state, VPN_SS_CONNECTING);
}

TEST_F(ApiTest, SecondConnectFindsTheWorkerRunning) {
    VpnConnectParameters p = parameters();
    ASSERT_EQ(vpn_connect(vpn, &p).code, VPN_EC_NOERROR);
    // The parameters are valid and the same as before, so the refusal comes from the running
    // worker and carries the general error code, not the one for invalid settings.
    VpnError error = vpn_connect(vpn, &p);
    EXPECT_EQ(error.code, VPN_EC_ERROR);
    EXPECT_STREQ(error.text, "VPN client worker is already running");
}

// Follows the ownership of the listener through the failures. A null configuration leaves it with
// the caller, while a worker that is not running is found later, when the listener has already
// been taken over and is destroyed with the failed call.
TEST_F(ApiTest, ListenNeedsTheWorker) {
    int destroyed = 0;
    VpnListenerConfig config{};
    EXPECT_STREQ(vpn_listen(vpn, nullptr, &config).text, "Listener is NULL");
    auto *kept = new CountingListener(&destroyed);
    VpnError error = vpn_listen(vpn, kept, nullptr);
    EXPECT_EQ(error.code, VPN_EC_INVALID_SETTINGS);
    EXPECT_STREQ(error.text, "Listener config is NULL");
    EXPECT_EQ(destroyed, 0); // stays with the caller
    delete kept;
    // The delete above counted one destruction, so the counter starts again for the next listener.
    destroyed = 0;

    error = vpn_listen(vpn, new CountingListener(&destroyed), &config);
    EXPECT_EQ(error.code, VPN_EC_ERROR);
    EXPECT_STREQ(error.text, "VPN client worker is not running");
    EXPECT_EQ(destroyed, 1);
    // The refusal comes before the client is asked to listen.
    EXPECT_EQ(driver->listens, 0);
}

TEST_F(ApiTest, ListenAfterConnectLogsWhatTheClientWaitsFor) {
    // Has to exist before the connect, since the state line checked at the end is logged on the
    // way to VPN_SS_CONNECTING.
    LogCapture capture;
    VpnConnectParameters p = parameters();
    ASSERT_EQ(vpn_connect(vpn, &p).code, VPN_EC_NOERROR);
    int destroyed = 0;
    VpnListenerConfig config{};
    EXPECT_EQ(vpn_listen(vpn, new CountingListener(&destroyed), &config).code, VPN_EC_NOERROR);
    EXPECT_EQ(driver->listens, 1);
    // The log lines carry the number of the Vpn in brackets, which ties each match to this
    // instance.
    std::string id = std::to_string(vpn->id);
    EXPECT_TRUE(capture.has("VPNCORE vpn_listen: [" + id + "] Done"));
    EXPECT_TRUE(capture.has("VPNCORE start_listening: [" + id + "] Client has been successfully prepared to run"));
    EXPECT_TRUE(capture.has("VPNCORE raise_state: [" + id + "] VPN_SS_CONNECTING"));
}

TEST_F(ApiTest, StopResetsAndConnectStartsANewLoop) {
    VpnConnectParameters p = parameters();
    ASSERT_EQ(vpn_connect(vpn, &p).code, VPN_EC_NOERROR);
    ASSERT_TRUE(wait_reports(1));
    vpn_stop(vpn);
    EXPECT_EQ(vpn->fsm.get_state(), VPN_SS_DISCONNECTED);
    EXPECT_EQ(vpn_get_event_loop(vpn), nullptr);
    // The stop may add a report of its own, so the count is taken afterwards. The new connect must
    // then bring one more than this, whatever the number was.
    size_t after_stop = reports.size();

    ASSERT_EQ(vpn_connect(vpn, &p).code, VPN_EC_NOERROR);
    EXPECT_NE(vpn_get_event_loop(vpn), nullptr);
    ASSERT_TRUE(wait_reports(after_stop + 1));
    EXPECT_EQ(reports.back().state, VPN_SS_CONNECTING);
}

// The first request runs on the loop while the session is still connecting and is answered there
// with an invalid state. The second finds no loop and is answered at once, on the calling thread,
// with zeroed figures.
TEST_F(ApiTest, EndpointStatsByState) {
    VpnConnectParameters p = parameters();
    ASSERT_EQ(vpn_connect(vpn, &p).code, VPN_EC_NOERROR);
    vpn_request_endpoint_connection_stats(vpn);
    // Makes sure the first request has been answered before the stop, or it could meet the stopped
    // loop as well.
    sync();
    vpn_stop(vpn);
    vpn_request_endpoint_connection_stats(vpn);

    std::scoped_lock l(mutex);
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[0].error.code, VPN_EC_INVALID_STATE);
    EXPECT_STREQ(stats[0].error.text, "Invalid state");
    EXPECT_NE(stats_threads[0], std::this_thread::get_id());
    EXPECT_EQ(stats[1].error.code, VPN_EC_ERROR);
    EXPECT_STREQ(stats[1].error.text, "Event loop is stopped");
    EXPECT_EQ(stats[1].rtt_us, 0u);
    EXPECT_EQ(stats_threads[1], std::this_thread::get_id());
}

TEST_F(ApiTest, PacketsAreReleasedOnceWhetherHandedOnOrNot) {
    // Static because the release callback is a plain function pointer and cannot capture a local.
    // It is reset below, since a static keeps its value when the test is repeated in one process.
    static std::atomic<int> released;
    released = 0;
    uint8_t bytes[4][8] = {};
    auto release = [](void *, uint8_t *) {
        ++released;
    };
    std::vector<VpnPacket> packets;
    for (auto &b : bytes) {
        packets.push_back({b, sizeof(b), release, nullptr});
    }

    VpnConnectParameters p = parameters();
    ASSERT_EQ(vpn_connect(vpn, &p).code, VPN_EC_NOERROR);
    // Hands on the first two of the four packets; the others are kept for the call after the stop.
    EXPECT_TRUE(vpn_process_client_packets(vpn, packets.data(), 2));
    // Once this returns, the packets have reached the driver and its list can be read from this
    // thread.
    sync();
    // Handed on whole and left to the receiver: the core releases none of them itself.
    EXPECT_EQ(released, 0);
    ASSERT_EQ(packet_driver->handed.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(packet_driver->handed[i].data, bytes[i]);
        EXPECT_EQ(packet_driver->handed[i].size, sizeof(bytes[i]));
        packet_driver->handed[i].release(packet_driver->handed[i].arg, bytes[i]);
    }
    EXPECT_EQ(released, 2);

    vpn_stop(vpn);
    // The call reports failure and still releases both packets, taking the count from 2 to 4. A
    // caller must therefore not release them again when it gets false.
    EXPECT_FALSE(vpn_process_client_packets(vpn, packets.data() + 2, 2));
    EXPECT_EQ(released, 4);
}

// Holds the loop on a gate so that two updates are pending at the same time. When the gate opens,
// the second has replaced the first, and the client sees one update and one reset.
TEST_F(ApiTest, OnlyTheLastPendingExclusionsUpdateIsApplied) {
    VpnConnectParameters p = parameters();
    ASSERT_EQ(vpn_connect(vpn, &p).code, VPN_EC_NOERROR);
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    // The task takes an untyped argument, so the future goes in as a heap copy that the task's
    // clean-up function deletes.
    auto *holder = new std::shared_future<void>(gate);
    vpn_event_loop_submit(vpn_get_event_loop(vpn),
            {holder,
                    [](void *arg, int64_t) {
                        // Blocks the loop thread until go.set_value(), so neither update can run
                        // before both have been requested.
                        static_cast<std::shared_future<void> *>(arg)->wait();
                    },
                    [](void *arg) {
                        delete static_cast<std::shared_future<void> *>(arg);
                    }});
    vpn_update_exclusions(vpn, VPN_MODE_GENERAL, "first.test", 10);
    vpn_update_exclusions(vpn, VPN_MODE_SELECTIVE, "second.test", 11);
    go.set_value();
    sync();
    ASSERT_EQ(driver->exclusion_updates.size(), 1u);
    EXPECT_EQ(driver->exclusion_updates[0].first, VPN_MODE_SELECTIVE);
    EXPECT_EQ(driver->exclusion_updates[0].second, "second.test");
    EXPECT_EQ(driver->reset_uids, std::vector<int>{-1});
}

TEST_F(ApiTest, SleepCompletesAfterTheQueuedWork) {
    static std::atomic<int> completions;
    completions = 0;
    auto completion = [](void *) {
        ++completions;
    };
    vpn_notify_sleep(vpn, completion, nullptr); // no loop running yet
    // A request made without a loop is not completed later either: the count after the second
    // request is 1, not 2.
    EXPECT_EQ(completions, 0);

    VpnConnectParameters p = parameters();
    ASSERT_EQ(vpn_connect(vpn, &p).code, VPN_EC_NOERROR);
    vpn_notify_sleep(vpn, completion, nullptr);
    sync();
    // The first sync covers the sleep task itself, the second whatever that task posted in turn,
    // such as the completion.
    sync();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(driver->sleeps, 1);
    vpn_notify_wake(vpn);
    sync();
    EXPECT_EQ(driver->wakes, 1);
}

TEST_F(ApiTest, NetworkChangeReachesTheClientAndTheMachine) {
    VpnConnectParameters p = parameters();
    ASSERT_EQ(vpn_connect(vpn, &p).code, VPN_EC_NOERROR);
    // Waits for the connecting report first, so that the network change is the one at index 1.
    ASSERT_TRUE(wait_reports(1));
    vpn_notify_network_change(vpn, VPN_NS_NOT_CONNECTED);
    ASSERT_TRUE(wait_reports(2));
    EXPECT_EQ(reports[1].state, VPN_SS_WAITING_FOR_NETWORK);
    EXPECT_EQ(driver->network_changes, std::vector<VpnNetworkState>{VPN_NS_NOT_CONNECTED});
}

TEST_F(ApiTest, FatalForcedDisconnectCarriesItsError) {
    VpnConnectParameters p = parameters();
    ASSERT_EQ(vpn_connect(vpn, &p).code, VPN_EC_NOERROR);
    vpn_force_disconnect(vpn, true);
    // The first report is the connecting state, the second the forced end, which has to carry the
    // code and text of the fatal error.
    ASSERT_TRUE(wait_reports(2));
    std::scoped_lock l(mutex);
    EXPECT_EQ(reports[1].state, VPN_SS_DISCONNECTED);
    EXPECT_EQ(reports[1].code, VPN_EC_FATAL_CONNECTIVITY_ERROR);
    EXPECT_EQ(reports[1].text, "Fatal connectivity error occurred");
}

TEST(VpnApi, ExclusionEntries) {
    EXPECT_FALSE(vpn_exclusion_is_invalid("example.org"));
    EXPECT_FALSE(vpn_exclusion_is_invalid("10.0.0.0/8"));
    EXPECT_FALSE(vpn_exclusion_is_invalid("192.0.2.1"));
    // An IPv4 prefix has at most 32 bits, so 99 is refused although the address part is valid.
    EXPECT_TRUE(vpn_exclusion_is_invalid("10.0.0.0/99"));
}

} // namespace
