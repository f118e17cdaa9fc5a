/*
 * Checks an upstream that accepts connections without carrying any data. Openings are not reported
 * from the call itself but from a task on the next loop turn, so the tests do their work in one
 * env.loop.run() and call turn() before they count events. Most cases close connections at
 * different moments around that pending report and require exactly one closing event.
 */
#include "upstreams/fake_upstream.h"

#include <gtest/gtest.h>

#include "upstream_test_support.h"

using namespace qv;
using namespace qv::test;

namespace {

// SetUp() leaves the session closed, because the first test needs that state; the other tests call
// open_session() themselves.
class FakeUpstreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.loop.run([this] {
            upstream = std::make_unique<FakeUpstream>(3);
            upstream->init(env.client.get(), recorder.handler());
        });
    }
    void TearDown() override {
        env.loop.run([this] {
            upstream.reset();
        });
    }
    // Calls the upstream directly, so it may be used only inside env.loop.run().
    uint64_t open() {
        return upstream->open_connection(&pair, 6, "app");
    }
    /** Lets every task posted so far run. */
    void turn() {
        env.loop.run([] {});
    }
    Record record() {
        return recorder.record.get();
    }

    UpstreamOwnerOnLoop env;
    Recorder recorder;
    std::unique_ptr<FakeUpstream> upstream;
    TunnelAddressPair pair{SocketAddress("10.0.0.2", 5555), SocketAddress("192.0.2.1", 443)};
};

TEST_F(FakeUpstreamTest, ClosedUpstreamTakesNothing) {
    env.loop.run([&] {
        EXPECT_EQ(open(), NO_CONNECTION_ID);
        EXPECT_TRUE(upstream->open_session());
    });
    EXPECT_TRUE(record().events.empty()); // no session event
}

TEST_F(FakeUpstreamTest, OpensReportedTogetherOnTheNextTurn) {
    uint64_t a = 0, b = 0;
    env.loop.run([&] {
        upstream->open_session();
        a = open();
        b = open();
        EXPECT_EQ(b, a + 1);
        // Nothing may be reported inside the task that opens; both events arrive in the next turn.
        EXPECT_TRUE(record().events.empty());
    });
    turn();
    Record r = record();
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.count(SERVER_EVENT_CONNECTION_OPENED, a), 1u);
    EXPECT_EQ(r.count(SERVER_EVENT_CONNECTION_OPENED, b), 1u);
    env.loop.run([&] {
        uint8_t byte = 1;
        // 12345 was never handed out, and it must behave just like the two open connections.
        for (uint64_t id : {a, b, uint64_t(12345)}) {
            EXPECT_EQ(upstream->send(id, &byte, 1), -1);
            EXPECT_EQ(upstream->available_to_send(id), 0u);
        }
        // The result starts at 7 so that the check can tell "left alone" from "set to 0".
        IcmpEchoRequestEvent echo{{SocketAddress("192.0.2.1", 0), 1, 1, 64, 84}, 7};
        upstream->on_icmp_request(echo);
        EXPECT_EQ(echo.result, 7);
        upstream->close_connection(a, true, false);
        upstream->close_connection(b, false, true);
    });
    turn();
    r = record();
    EXPECT_EQ(r.count(SERVER_EVENT_CONNECTION_CLOSED, a), 1u);
    EXPECT_EQ(r.count(SERVER_EVENT_CONNECTION_CLOSED, b), 1u);
}

TEST_F(FakeUpstreamTest, ClosedBeforeTheReportIsNeverOpened) {
    uint64_t now = 0, later = 0;
    env.loop.run([&] {
        upstream->open_session();
        now = open();
        later = open();
        upstream->close_connection(now, true, false);
        EXPECT_EQ(record().count(SERVER_EVENT_CONNECTION_CLOSED, now), 1u); // at once
        // With true as the last argument the closing event is postponed to a later turn; with
        // false it is raised inside the call.
        upstream->close_connection(later, true, true);
        EXPECT_EQ(record().count(SERVER_EVENT_CONNECTION_CLOSED, later), 0u);
    });
    turn();
    // A second turn gives a stray opened report the chance to appear before the events are
    // counted.
    turn();
    Record r = record();
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.count(SERVER_EVENT_CONNECTION_CLOSED, now), 1u);
    EXPECT_EQ(r.count(SERVER_EVENT_CONNECTION_CLOSED, later), 1u);
}

// Three states meet close_session(): already reported, still waiting for its report, and waiting
// for its postponed closing event. The last two get CONNECTION_CLOSED from it.
TEST_F(FakeUpstreamTest, CloseSessionEndsWaitingConnectionsOnly) {
    uint64_t reported = 0, opening = 0, closing = 0;
    env.loop.run([&] {
        upstream->open_session();
        reported = open();
    });
    turn();
    env.loop.run([&] {
        opening = open();
        closing = open();
        upstream->close_connection(closing, true, true);
        upstream->close_session();
        // Closed again: no new connections, the pending report never runs.
        EXPECT_EQ(open(), NO_CONNECTION_ID);
    });
    turn();
    Record r = record();
    EXPECT_EQ(r.count(SERVER_EVENT_CONNECTION_CLOSED, opening), 1u);
    EXPECT_EQ(r.count(SERVER_EVENT_CONNECTION_CLOSED, closing), 1u);
    EXPECT_EQ(r.count(SERVER_EVENT_CONNECTION_OPENED, opening), 0u);
    EXPECT_EQ(r.count(SERVER_EVENT_CONNECTION_CLOSED, reported), 0u); // its owner closes it
    // One opening for the reported connection plus two closings.
    EXPECT_EQ(r.events.size(), 3u);
}

TEST_F(FakeUpstreamTest, HandlerClosingFromTheReportGetsOneClosingEvent) {
    uint64_t a = 0, b = 0;
    // On the first opened report, close the other connection at once and this one later.
    recorder.on_event_hook = [&](ServerEvent what, void *data) {
        if (what != SERVER_EVENT_CONNECTION_OPENED) {
            return;
        }
        uint64_t id = *static_cast<uint64_t *>(data);
        // The recorder stores an event before calling the hook, so the sum is 1 during the first
        // report. The test doesn't rely on which connection is reported first.
        if (record().count(SERVER_EVENT_CONNECTION_OPENED, a) + record().count(SERVER_EVENT_CONNECTION_OPENED, b) == 1) {
            upstream->close_connection(id == a ? b : a, true, false);
            upstream->close_connection(id, true, true);
        }
    };
    env.loop.run([&] {
        upstream->open_session();
        a = open();
        b = open();
    });
    turn();
    turn();
    Record r = record();
    EXPECT_EQ(r.count(SERVER_EVENT_CONNECTION_OPENED, a) + r.count(SERVER_EVENT_CONNECTION_OPENED, b), 1u);
    EXPECT_EQ(r.count(SERVER_EVENT_CONNECTION_CLOSED, a), 1u);
    EXPECT_EQ(r.count(SERVER_EVENT_CONNECTION_CLOSED, b), 1u);
    // One opening and two closings: the connection closed from inside the report must be skipped
    // by the rest of that same report.
    EXPECT_EQ(r.events.size(), 3u);
}

} // namespace
