/*
 * Checks how the tracker pairs ICMP answers with outstanding echo requests and reports the ones
 * left unanswered. Requests are registered first; register_reply then returns 0 and rewrites the
 * answer in place with the matched request's data, or returns 1 for a stray. Most tests run
 * without an event loop and so without time-outs, and their steps share one tracker, so the order
 * of the steps matters. The last test runs on a real loop thread and collects the time-outs
 * through a callback.
 */
#include "net/icmp_echo_tracker.h"

#include <chrono>

#include <gtest/gtest.h>

#include "socket_test_utils.h"

using namespace qv;
using namespace qv::test;

namespace {

// Peers from the address ranges reserved for documentation, one for each family.
const SocketAddress V4("192.0.2.1", 0);
const SocketAddress V6("2001:db8::1", 0);

IcmpEchoRequest request(const SocketAddress &peer, uint16_t id, uint16_t seqno) {
    return {peer, id, seqno, 64, 84, SocketAddress("10.0.0.2", 0)};
}

// An answer as it comes from the network: source and destination are not given here, because
// register_reply fills them from the matched request.
IcmpEchoReply reply(const SocketAddress &peer, uint16_t id, uint16_t seqno, uint8_t type, uint8_t code = 0) {
    return {peer, id, seqno, type, code};
}

TEST(IcmpEchoTracker, MatchesRepliesAndErrors) {
    IcmpEchoTracker tracker; // no loop: the sweep never runs
    ASSERT_TRUE(tracker.init({}, nullptr, nullptr));
    // Empty settings select the default time-out of three seconds.
    EXPECT_EQ(tracker.timeout(), std::chrono::milliseconds(3000));

    EXPECT_EQ(tracker.register_request(request(V4, 1, 5)), 0);
    EXPECT_EQ(tracker.register_request(request(V4, 1, 5)), 1); // already in progress
    EXPECT_EQ(tracker.register_request(request(V4, 1, 6)), 0);
    EXPECT_EQ(tracker.register_request(request(V4, 1, 7)), 0);

    // Outstanding at the start are 5, 6 and 7. The error takes 5, although it names seqno 9 and
    // comes from another host, and its seqno is rewritten to 5. Replies then take 7 and 6 out of
    // order, after which even an error finds nothing. Strays keep their seqno.
    struct Step {
        const char *name;
        IcmpEchoReply answer;
        int result;
        uint16_t seqno_after;
    } steps[] = {
            {"unknown id", reply(V4, 2, 5, 0), 1, 5},
            {"unknown seqno", reply(V4, 1, 9, 0), 1, 9},
            {"error goes to the oldest", reply(SocketAddress("198.51.100.1", 0), 1, 9, 3, 1), 0, 5},
            {"same seqno again is a stray", reply(V4, 1, 5, 0), 1, 5},
            {"echo reply", reply(V4, 1, 7, 0), 0, 7},
            {"duplicate reply", reply(V4, 1, 7, 0), 1, 7},
            {"last one", reply(V4, 1, 6, 0), 0, 6},
            {"entry gone", reply(V4, 1, 6, 3), 1, 6},
    };
    // By reference, because register_reply writes into the answer that the next check reads.
    for (Step &s : steps) {
        EXPECT_EQ(tracker.register_reply(s.answer), s.result) << s.name;
        EXPECT_EQ(s.answer.seqno, s.seqno_after) << s.name;
    }
}

TEST(IcmpEchoTracker, EchoReplyTypeFollowsTheFamily) {
    IcmpEchoTracker tracker;
    tracker.init({}, nullptr, nullptr);
    ASSERT_EQ(tracker.register_request(request(V6, 3, 10)), 0);
    ASSERT_EQ(tracker.register_request(request(V6, 3, 11)), 0);
    // ICMPv6 type 0 is no echo reply: an error, matched to the oldest.
    IcmpEchoReply error = reply(V6, 3, 11, 0);
    // The error carries seqno 11 but is charged to 10, the oldest, so 11 stays open for the real
    // echo reply, type 129.
    EXPECT_EQ(tracker.register_reply(error), 0);
    EXPECT_EQ(error.seqno, 10);
    IcmpEchoReply echo = reply(V6, 3, 11, 129);
    EXPECT_EQ(tracker.register_reply(echo), 0);
    EXPECT_EQ(echo.seqno, 11);

    // A fresh entry for the same id takes the new request's peer (seen in its time-out).
    ASSERT_EQ(tracker.register_request(request(V4, 3, 12)), 0);
    IcmpEchoReply v4_echo = reply(V4, 3, 12, 0);
    // The id now belongs to an IPv4 peer, for which type 0 is the echo reply.
    EXPECT_EQ(tracker.register_reply(v4_echo), 0);
}

TEST(IcmpEchoTracker, OneIdAndSeqnoToSeveralHostsOrFromSeveralClients) {
    IcmpEchoTracker tracker;
    tracker.init({}, nullptr, nullptr);
    const SocketAddress client_a("10.0.0.2", 0);
    const SocketAddress client_b("10.0.0.3", 0);
    const SocketAddress other("192.0.2.2", 0);
    // All requests here share id 4, so just the client, the host and the seqno can tell them
    // apart.
    auto from = [](const SocketAddress &source, const SocketAddress &peer, uint16_t seqno) {
        IcmpEchoRequest r = request(peer, 4, seqno);
        r.source = source;
        return r;
    };
    EXPECT_EQ(tracker.register_request(from(client_a, V4, 1)), 0);
    EXPECT_EQ(tracker.register_request(from(client_a, other, 1)), 0) << "another host";
    EXPECT_EQ(tracker.register_request(from(client_b, V4, 1)), 0) << "another client";
    EXPECT_EQ(tracker.register_request(from(client_a, other, 1)), 1) << "a repeat";

    // Three requests are open, in the order client_a to V4, client_a to other, client_b to V4. The
    // first reply takes the second one by its host, the error takes the oldest left, and that
    // leaves client_b's request for the reply from V4.
    struct Step {
        const char *name;
        IcmpEchoReply answer;
        const SocketAddress &source;
        const SocketAddress &destination;
    } steps[] = {
            {"echo reply from the second host", reply(other, 4, 1, 0), client_a, other},
            {"error: the oldest left", reply(SocketAddress("198.51.100.1", 0), 4, 7, 3), client_a, V4},
            {"echo reply from the first host", reply(V4, 4, 1, 0), client_b, V4},
    };
    for (Step &s : steps) {
        ASSERT_EQ(tracker.register_reply(s.answer), 0) << s.name;
        EXPECT_EQ(s.answer.seqno, 1) << s.name;
        EXPECT_EQ(s.answer.source, s.source) << s.name;
        EXPECT_EQ(s.answer.destination, s.destination) << s.name;
    }
    IcmpEchoReply stray = reply(V4, 4, 1, 0);
    EXPECT_EQ(tracker.register_reply(stray), 1);
}

TEST(IcmpEchoTracker, UnansweredRequestTimesOut) {
    LoopThread loop;
    Guarded<std::vector<std::pair<IcmpEchoReply, std::chrono::steady_clock::time_point>>> timeouts;
    IcmpEchoTracker tracker;
    const auto timeout = std::chrono::milliseconds(200);
    std::chrono::steady_clock::time_point sent;
    // The tracker is used on the loop's thread throughout, from init to deinit.
    loop.run([&] {
        tracker.init(
                {loop.loop(), timeout},
                [](void *arg, const IcmpEchoReply *r) {
                    static_cast<decltype(timeouts) *>(arg)->update([&](auto &v) {
                        v.emplace_back(*r, std::chrono::steady_clock::now());
                    });
                },
                &timeouts);
        // Taken before the requests are registered, so the measured delay cannot come out shorter
        // than the time-out.
        sent = std::chrono::steady_clock::now();
        EXPECT_EQ(tracker.register_request(request(V4, 9, 1)), 0);
        EXPECT_EQ(tracker.register_request(request(V6, 10, 2)), 0);
        EXPECT_EQ(tracker.register_request(request(V4, 11, 3)), 0);
        // Answered at once, so id 11 must not be among the time-outs; the exact size check below
        // relies on it.
        IcmpEchoReply answered = reply(V4, 11, 3, 0);
        EXPECT_EQ(tracker.register_reply(answered), 0);
    });
    ASSERT_TRUE(timeouts.wait([](const auto &v) {
        return v.size() >= 2;
    }));
    auto got = timeouts.get();
    ASSERT_EQ(got.size(), 2u);
    // The expected values are picked by id, so the order in which the two time-outs arrive does
    // not matter.
    for (const auto &[r, when] : got) {
        EXPECT_GE(when - sent, timeout);
        EXPECT_EQ(r.type, ICMP_ECHO_TIMEOUT_TYPE);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.peer, r.id == 9 ? V4 : V6);
        EXPECT_EQ(r.destination, r.peer) << "the time-out names its request";
        EXPECT_EQ(r.source, SocketAddress("10.0.0.2", 0));
        EXPECT_EQ(r.seqno, r.id == 9 ? 1 : 2);
    }
    loop.run([&] {
        // Timed-out requests are forgotten: their late answers are strays.
        IcmpEchoReply late = reply(V4, 9, 1, 0);
        EXPECT_EQ(tracker.register_reply(late), 1);
        // Stops the tracker on the loop thread while the loop and the timeouts list, both declared
        // earlier, still exist.
        tracker.deinit();
    });
}

} // namespace
