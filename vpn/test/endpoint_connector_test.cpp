/*
 * Runs the single and the fallbackable endpoint connector against scripted upstreams on a real
 * event loop and checks what each one reports. The test thread builds, connects and drives a
 * connector through tasks run on the loop, and a shared probe per upstream records opens, closes
 * and timeouts. Results land in the recorder, often from a posted task, so a test lets the loop
 * turn before it counts them. Tests with several cases replace the probes first and then build a
 * new connector, because the upstreams take the probes current at that moment.
 */
#include "vpn/endpoint_connector.h"

#include <atomic>
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "connector_test_support.h"
#include "tunnel_test_support.h"

using namespace qv;
using namespace qv::test;

namespace {

constexpr auto WAIT = std::chrono::seconds(20);

class ConnectorTest : public ::testing::Test {
public:
    // The connector and the upstreams held by results are destroyed on the loop they run on, while
    // the loop and the recorder still exist.
    ~ConnectorTest() override {
        loop.run([this] {
            connector.reset();
            recorder.results.clear();
        });
    }

    EndpointConnectorParameters parameters() {
        return {loop.loop(), nullptr, ServerHandler{&ConnectorTest::on_open_event, this}, recorder.handler()};
    }
    // The probe is shared with the test, so its counts and flags can still be read after the
    // connector has destroyed the upstream.
    std::unique_ptr<ServerUpstream> upstream(const std::shared_ptr<UpstreamProbe> &probe) {
        return std::make_unique<ProbedUpstream>(probe, &signal);
    }
    void make_single() {
        loop.run([&] {
            connector = std::make_unique<SingleUpstreamConnector>(parameters(), upstream(main));
        });
    }
    // The fixture owns the connector; the returned pointer is good only until `connector` is reset
    // or replaced.
    FallbackableUpstreamConnector *make_fallbackable(uint32_t delay_ms) {
        FallbackableUpstreamConnector *raw = nullptr;
        loop.run([&] {
            auto c = std::make_unique<FallbackableUpstreamConnector>(
                    parameters(), upstream(main), upstream(fallback), delay_ms);
            // Set before any connect, so the time an attempt has used comes from `now_ns` and a
            // case can claim 20 seconds without waiting for them.
            c->clock = [this] {
                return now_ns.load();
            };
            raw = c.get();
            connector = std::move(c);
        });
        return raw;
    }
    VpnError connect(std::optional<Millis> timeout) {
        VpnError e{};
        loop.run([&] {
            e = connector->connect(timeout);
        });
        return e;
    }
    /** Lets the tasks posted so far (and those they post, `n` deep) run. */
    void turn(int n = 3) {
        // An empty task runs after those already queued, so each pass finishes one generation of
        // posted tasks; three passes cover a task that posts a task that posts another.
        for (int i = 0; i < n; ++i) {
            loop.run([] {});
        }
    }
    /** Waits until `opens` of the probe reaches `n` (on a scheduled task). */
    bool wait_opens(const std::shared_ptr<UpstreamProbe> &probe, int n) {
        // The predicate is entered with the mutex held. It lets go of it around the loop task,
        // since the loop may need the same mutex to signal and would otherwise block while we wait
        // for it, and takes it again because the wait expects it locked.
        std::unique_lock l(signal.mutex);
        return signal.cv.wait_for(l, WAIT, [&] {
            int opens = 0;
            l.unlock();
            loop.run([&] {
                opens = probe->opens;
            });
            l.lock();
            return opens >= n;
        });
    }
    size_t results() {
        size_t n = 0;
        loop.run([&] {
            n = recorder.results.size();
        });
        return n;
    }
    // A failed assertion here leaves only the lambda: `fn` is skipped, but the calling test goes
    // on.
    void on(const std::shared_ptr<UpstreamProbe> &probe, const std::function<void(ProbedUpstream &)> &fn) {
        loop.run([&] {
            ASSERT_NE(probe->live, nullptr);
            fn(*probe->live);
        });
    }

    // Runs on the loop and takes no lock; `open_events` is therefore read and cleared only in loop
    // tasks.
    static void on_open_event(void *arg, ServerEvent what, void *) {
        static_cast<ConnectorTest *>(arg)->open_events.push_back(what);
    }

    // The loop and the signal come first so that they are destroyed last: the recorder and the
    // upstreams keep pointers to the signal.
    TunnelLoop loop;
    LoopSignal signal;
    ResultRecorder recorder{{}, &signal};
    std::shared_ptr<UpstreamProbe> main = std::make_shared<UpstreamProbe>();
    std::shared_ptr<UpstreamProbe> fallback = std::make_shared<UpstreamProbe>();
    std::unique_ptr<EndpointConnector> connector;
    // Atomic because the test thread sets it between cases while the connector's clock reads it.
    std::atomic<int64_t> now_ns{0};
    std::vector<ServerEvent> open_events;
};

// What a single connector reports for each way the session attempt can go.
TEST_F(ConnectorTest, SingleConnectorOutcomes) {
    // `results_before_turn` is the count at the moment the script returns, which tells a report
    // made at once (1) from one left to a posted task (0).
    struct Case {
        const char *name;
        std::function<void(ProbedUpstream &)> script;
        size_t results_before_turn;
        bool upstream;
        int code;
        std::string text;
        int closes;
    };
    // An error alone is reported later, after the connector itself has closed the upstream (one
    // close). If the upstream closes right after its error, the report comes at once, still with
    // code 5, and no close is requested.
    const Case cases[] = {
            {"opened", [](ProbedUpstream &u) { u.opened(); }, 1, true, 0, "", 0},
            {"closed before opening", [](ProbedUpstream &u) { u.closed(); }, 1, false, 0, "", 0},
            {"session error, deferred", [](ProbedUpstream &u) { u.error(5, "bad login"); }, 0, false, 5, "bad login",
                    1},
            {"session error, then close", [](ProbedUpstream &u) {
                 u.error(5, "bad login");
                 u.closed();
             },
                    1, false, 5, "bad login", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        main = std::make_shared<UpstreamProbe>();
        make_single();
        ASSERT_EQ(connect(Millis(5000)).code, 0);
        loop.run([&] {
            ASSERT_EQ(main->timeouts.size(), 1u);
            EXPECT_EQ(main->timeouts[0], Millis(5000));
        });
        // Script and count share one loop task, so a posted report cannot slip in between them.
        loop.run([&] {
            c.script(*main->live);
            EXPECT_EQ(recorder.results.size(), c.results_before_turn);
        });
        turn();
        loop.run([&] {
            ASSERT_EQ(recorder.results.size(), 1u);
            const ReportedResult &r = recorder.results[0];
            EXPECT_EQ(r.upstream != nullptr, c.upstream);
            EXPECT_EQ(r.code, c.code);
            EXPECT_EQ(r.text, c.text);
            EXPECT_EQ(main->closes, c.closes);
            if (c.upstream) {
                // From now on the upstream reports to the open session's handler.
                static_cast<ProbedUpstream *>(r.upstream.get())->closed();
                EXPECT_EQ(open_events, std::vector<ServerEvent>{SERVER_EVENT_SESSION_CLOSED});
            }
            EXPECT_EQ(static_cast<SingleUpstreamConnector *>(connector.get())->state(),
                    SingleUpstreamConnector::S_DISCONNECTED);
            // The result owns the upstream by now, so it too is dropped on the loop.
            recorder.results.clear();
            connector.reset();
            open_events.clear();
        });
    }
}

TEST_F(ConnectorTest, SingleConnectorRefusals) {
    // A second connect while connecting; a health-check event changes nothing.
    make_single();
    ASSERT_EQ(connect(std::nullopt).code, 0);
    // The refusal leaves the first attempt alone: the state is still connecting further down.
    VpnError again = connect(std::nullopt);
    EXPECT_EQ(again.code, 1);
    EXPECT_STREQ(again.text, "Invalid state");
    on(main, [](ProbedUpstream &u) {
        u.health_check_error(1, "no answer");
    });
    turn();
    EXPECT_EQ(results(), 0u);
    loop.run([&] {
        EXPECT_EQ(static_cast<SingleUpstreamConnector *>(connector.get())->state(),
                SingleUpstreamConnector::S_CONNECTING);
        // Stopped while connecting: the upstream is closed and nothing is reported.
        connector->disconnect();
        EXPECT_EQ(main->closes, 1);
        EXPECT_EQ(main->deinits, 1);
    });
    turn();
    EXPECT_EQ(results(), 0u);

    // The upstream refuses to initialise, or to open its session.
    main = std::make_shared<UpstreamProbe>();
    // A failed initialisation ends the attempt before any session is opened, hence no opens.
    main->init_ok = false;
    make_single();
    VpnError init_failed = connect(std::nullopt);
    EXPECT_EQ(init_failed.code, 1);
    EXPECT_STREQ(init_failed.text, "Failed to initialize upstream");
    loop.run([&] {
        EXPECT_EQ(main->opens, 0);
    });

    main = std::make_shared<UpstreamProbe>();
    // This failure is the return value of `connect` only. The recorder stays empty, and the
    // upstream, already initialised, is closed once.
    main->open_ok = false;
    make_single();
    VpnError open_failed = connect(std::nullopt);
    EXPECT_EQ(open_failed.code, 1);
    EXPECT_STREQ(open_failed.text, "Failed to open session with endpoint");
    turn();
    EXPECT_EQ(results(), 0u);
    loop.run([&] {
        EXPECT_EQ(main->closes, 1);
        EXPECT_EQ(static_cast<SingleUpstreamConnector *>(connector.get())->state(),
                SingleUpstreamConnector::S_DISCONNECTED);
    });
}

// The fallback starts after its delay with the time the attempt has left, never less than a tenth.
TEST_F(ConnectorTest, FallbackTimeout) {
    struct Case {
        std::optional<Millis> timeout;
        int64_t elapsed_ms;
        std::optional<Millis> expected;
    };
    // The floor for 10000 is 1000. After 1000 ms, 9000 are left; after 9500 only 500 are, so the
    // floor applies, as it does when 20000 ms have overrun the limit. No limit stays no limit.
    const Case cases[] = {
            {Millis(10000), 1000, Millis(9000)},
            {Millis(10000), 9500, Millis(1000)},
            {Millis(10000), 20000, Millis(1000)},
            {std::nullopt, 1000, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.elapsed_ms);
        main = std::make_shared<UpstreamProbe>();
        fallback = std::make_shared<UpstreamProbe>();
        now_ns = 0;
        make_fallbackable(30);
        // The clock jumps in the same task as the connect: the start is taken at 0, and the
        // fallback cannot begin before the jump.
        loop.run([&] {
            EXPECT_EQ(connector->connect(c.timeout).code, 0);
            EXPECT_EQ(fallback->opens, 0);
            now_ns = c.elapsed_ms * 1'000'000;
        });
        ASSERT_TRUE(wait_opens(fallback, 1));
        loop.run([&] {
            ASSERT_EQ(fallback->timeouts.size(), 1u);
            EXPECT_EQ(fallback->timeouts[0], c.expected);
            EXPECT_EQ(main->timeouts[0], c.timeout);
            EXPECT_TRUE(recorder.results.empty());
            connector.reset();
            EXPECT_TRUE(main->destroyed);
            EXPECT_TRUE(fallback->destroyed);
        });
    }
}

TEST_F(ConnectorTest, MainThatCannotStartStartsTheFallbackFromATask) {
    main->open_ok = false;
    // The delay is longer than any wait in this test, so only the failure of the main upstream can
    // start the fallback.
    make_fallbackable(60000);
    loop.run([&] {
        EXPECT_EQ(connector->connect(Millis(10000)).code, 0);
        EXPECT_EQ(fallback->opens, 0);
    });
    turn();
    loop.run([&] {
        ASSERT_EQ(fallback->opens, 1);
        // The fake clock has not moved, so the fallback gets the whole limit.
        EXPECT_EQ(fallback->timeouts[0], Millis(10000));
        fallback->live->opened();
    });
    turn();
    loop.run([&] {
        ASSERT_EQ(recorder.results.size(), 1u);
        EXPECT_EQ(recorder.results[0].upstream.get(), static_cast<ServerUpstream *>(fallback->live));
    });
}

TEST_F(ConnectorTest, FallbackResults) {
    struct Case {
        const char *name;
        std::function<void(ConnectorTest &)> script;
        bool fallback_upstream;
        int code;
        std::string text;
    };
    // `fn` is captured by copy because the returned script outlives the argument. The turn lets
    // the connector act on one event before the next.
    auto step_main = [](const std::function<void(ProbedUpstream &)> &fn) {
        return [fn](ConnectorTest &t) {
            t.on(t.main, fn);
            t.turn();
        };
    };
    auto step_fallback = [](const std::function<void(ProbedUpstream &)> &fn) {
        return [fn](ConnectorTest &t) {
            t.on(t.fallback, fn);
            t.turn();
        };
    };
    const Case cases[] = {
            {"main fails after the fallback started, then the fallback opens",
                    [&](ConnectorTest &t) {
                        step_main([](ProbedUpstream &u) { u.closed(); })(t);
                        // One failure is not a result while the other upstream is still trying.
                        EXPECT_EQ(t.results(), 0u);
                        step_fallback([](ProbedUpstream &u) { u.opened(); })(t);
                    },
                    true, 0, ""},
            {"both fail: the error of the last",
                    [&](ConnectorTest &t) {
                        step_main([](ProbedUpstream &u) { u.error(5, "main failed"); })(t);
                        EXPECT_EQ(t.results(), 0u);
                        step_fallback([](ProbedUpstream &u) { u.error(7, "fallback failed"); })(t);
                    },
                    false, 7, "fallback failed"},
            {"the fallback opens first",
                    [&](ConnectorTest &t) {
                        step_fallback([](ProbedUpstream &u) { u.opened(); })(t);
                        t.loop.run([&] {
                            // The first to open wins, and the loser is closed and destroyed.
                            EXPECT_EQ(t.main->closes, 1);
                            EXPECT_TRUE(t.main->destroyed);
                        });
                    },
                    true, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        main = std::make_shared<UpstreamProbe>();
        fallback = std::make_shared<UpstreamProbe>();
        make_fallbackable(0);
        ASSERT_EQ(connect(Millis(10000)).code, 0);
        // Both upstreams must be running before the script picks either of them.
        ASSERT_TRUE(wait_opens(fallback, 1));
        c.script(*this);
        turn();
        loop.run([&] {
            ASSERT_EQ(recorder.results.size(), 1u);
            const ReportedResult &r = recorder.results[0];
            if (c.fallback_upstream) {
                EXPECT_NE(r.upstream, nullptr);
                EXPECT_EQ(r.upstream.get(), static_cast<ServerUpstream *>(fallback->live));
            } else {
                EXPECT_EQ(r.upstream, nullptr);
            }
            EXPECT_EQ(r.code, c.code);
            EXPECT_EQ(r.text, c.text);
            recorder.results.clear();
            connector.reset();
        });
    }
}

TEST_F(ConnectorTest, FallbackableDisconnectReportsNothing) {
    make_fallbackable(0);
    ASSERT_EQ(connect(Millis(10000)).code, 0);
    ASSERT_TRUE(wait_opens(fallback, 1));
    // Both calls are in one task, so the posted result is still waiting in the queue when the
    // disconnect comes.
    loop.run([&] {
        // A result already on its way is dropped with the disconnect.
        main->live->opened();
        connector->disconnect();
        EXPECT_EQ(fallback->closes, 1);
    });
    turn();
    EXPECT_EQ(results(), 0u);
    loop.run([&] {
        EXPECT_TRUE(main->destroyed);
    });
}

} // namespace
