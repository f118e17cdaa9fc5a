/*
 * Runs the direct upstream against real sockets inside a separate network namespace. The upstream
 * is created, called and destroyed on the loop thread through env.loop.run(), while the test
 * thread plays the peer and waits on the recorder for events. The tests follow flows from opening
 * through data to a single closing event, which is either CONNECTION_CLOSED or ERROR with an
 * errno. ICMP echo is covered too, answered there from the outcome of TCP connects.
 */
#include "upstreams/direct_upstream.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <poll.h>

#include "common/logger.h"
#include "upstream_test_support.h"

using namespace qv;
using namespace qv::test;

namespace {

/** The direct upstream on a client whose loop runs in its own network namespace. */
class DirectUpstreamTest : public ::testing::Test {
protected:
    DirectUpstreamTest()
            : env(std::string("ip link add v0 type veth peer name v1 && ip link set v0 up && ip addr add 10.9.0.1/24 dev v0")) {
    }
    void SetUp() override {
        if (!env.loop.ok()) {
            GTEST_SKIP() << "needs root and network namespaces";
        }
        env.loop.run([this] {
            upstream = std::make_unique<DirectUpstream>(7);
            upstream->init(env.client.get(), recorder.handler());
            EXPECT_TRUE(upstream->open_session());
        });
    }
    // gtest calls TearDown() even when SetUp() skipped the test, hence the second ok() check:
    // without a working loop there is nothing to run on and no upstream to destroy.
    void TearDown() override {
        if (env.loop.ok()) {
            env.loop.run([this] {
                upstream.reset();
            });
        }
    }

    // Returns NO_CONNECTION_ID if the upstream refuses the destination. Capturing locals by
    // reference works because run() returns only after the lambda has finished. Protocol 6 goes
    // with the stream listeners below, 17 with the datagram sockets.
    uint64_t open(const TunnelAddress &dst, int protocol) {
        uint64_t id = NO_CONNECTION_ID;
        TunnelAddressPair pair{SocketAddress("10.0.0.2", 5555), dst};
        env.loop.run([&] {
            id = upstream->open_connection(&pair, protocol, "app");
        });
        return id;
    }
    // Looks at the whole record, so an event that arrived before the call satisfies it too.
    bool wait_for(ServerEvent what, uint64_t id) {
        return recorder.record.wait([&](const Record &r) {
            return r.count(what, id) > 0;
        });
    }
    /** A socket of the namespace (made on the loop thread). */
    int ns_socket(int family, int type, const SocketAddress &bind_to) {
        int fd = -1;
        env.loop.run([&] {
            // A socket belongs to the namespace of the thread that creates it, so this call has to
            // happen on the loop. The descriptor can then be used from the test thread.
            fd = socket(family, type, 0);
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            // A failed socket() ends here as well, since bind() on -1 fails; callers see -1 in
            // both cases.
            if (bind(fd, bind_to.c_sockaddr(), bind_to.c_socklen()) != 0) {
                close(fd);
                fd = -1;
            } else if (type == SOCK_STREAM) {
                // With a backlog the kernel completes handshakes by itself, so a connection can be
                // established before the test calls accept().
                listen(fd, 16);
            }
        });
        return fd;
    }

    // Members are destroyed in reverse order: env and recorder come first because the upstream is
    // initialised with env's client and recorder's handler and must go before them.
    UpstreamOwnerOnLoop env;
    Recorder recorder;
    std::unique_ptr<DirectUpstream> upstream;
};

TEST_F(DirectUpstreamTest, SessionOpensAtOnceAndNamesAreRefused) {
    // Read without waiting: the session event has to be in the record by the time SetUp() is done.
    EXPECT_EQ(recorder.record.get().events.front().what, SERVER_EVENT_SESSION_OPENED);
    EXPECT_EQ(open(NamePort{"example.org", 443}, 6), NO_CONNECTION_ID);
    env.loop.run([&] {
        // Unknown ids: bytes dropped as sent, no room, no event on close.
        EXPECT_EQ(upstream->send(999, reinterpret_cast<const uint8_t *>("abc"), 3), 3);
        EXPECT_EQ(upstream->available_to_send(999), 0u);
        upstream->close_connection(999, true, false);
    });
    // Still only the session event, so neither the refused name nor the calls with an unknown id
    // raised anything.
    EXPECT_EQ(recorder.record.get().events.size(), 1u);
}

TEST_F(DirectUpstreamTest, TcpEchoThroughOpenSendRead) {
    int listener = ns_socket(AF_INET, SOCK_STREAM, SocketAddress("127.0.0.1", 0));
    ASSERT_GE(listener, 0);
    SocketAddress dst = local_addr(listener);
    // Far larger than the 4096-byte echo buffer, so the data has to cross in many pieces and
    // arrive in order.
    const std::string payload = pattern(300000);
    // Echoes the payload, then ends the stream.
    std::thread echo([listener, size = payload.size()] {
        int fd = accept(listener, nullptr, nullptr);
        char buf[4096];
        size_t echoed = 0;
        ssize_t n;
        while (echoed < size && (n = recv(fd, buf, sizeof(buf), 0)) > 0) {
            send_all(fd, buf, size_t(n));
            echoed += size_t(n);
        }
        // Everything sent has been read by now, so this close ends the stream normally; unread
        // bytes would make the kernel send a reset instead.
        close(fd);
    });

    uint64_t id = open(dst, 6);
    ASSERT_NE(id, NO_CONNECTION_ID);
    ASSERT_TRUE(wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
    env.loop.run([&] {
        EXPECT_EQ(upstream->available_to_send(id), TCP_SOCKET_BUFFER_LIMIT);
        // Given before the send, so that the echo can be reported as soon as it comes back.
        upstream->update_flow_control(id, {1, 1});
        // The whole payload must be accepted in one call; there is no retry here for a partial
        // send.
        EXPECT_EQ(upstream->send(id, reinterpret_cast<const uint8_t *>(payload.data()), payload.size()),
                ssize_t(payload.size()));
    });
    ASSERT_TRUE(recorder.record.wait([&](const Record &r) {
        return r.data.size() >= payload.size();
    }));
    // The wait above accepts "at least" the size, so surplus bytes show up as a mismatch here and
    // not as a wait that never ends.
    EXPECT_EQ(recorder.record.get().data, payload);
    EXPECT_GT(recorder.record.get().count(SERVER_EVENT_DATA_SENT, id), 0u);

    // The peer's end of stream closes the flow, once.
    ASSERT_TRUE(wait_for(SERVER_EVENT_CONNECTION_CLOSED, id));
    echo.join();
    close(listener);
    // Closing a flow the peer has already ended must do nothing: no room is left and the count of
    // closing events stays at one.
    env.loop.run([&] {
        upstream->close_connection(id, true, false);
        EXPECT_EQ(upstream->available_to_send(id), 0u);
    });
    EXPECT_EQ(recorder.record.get().count(SERVER_EVENT_CONNECTION_CLOSED, id), 1u);
}

TEST_F(DirectUpstreamTest, CloseResetsUnlessGraceful) {
    int listener = ns_socket(AF_INET, SOCK_STREAM, SocketAddress("127.0.0.1", 0));
    ASSERT_GE(listener, 0);
    SocketAddress dst = local_addr(listener);
    for (bool graceful : {false, true}) {
        SCOPED_TRACE(graceful);
        uint64_t id = open(dst, 6);
        ASSERT_NE(id, NO_CONNECTION_ID);
        int peer = accept(listener, nullptr, nullptr);
        ASSERT_TRUE(wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
        env.loop.run([&] {
            upstream->close_connection(id, graceful, false);
        });
        // Starts at -1, which neither expected result equals, so read_all() has to set it.
        int err = -1;
        read_all(peer, &err);
        // A graceful close lets the peer read to a normal end of stream; otherwise its read fails
        // with ECONNRESET.
        EXPECT_EQ(err, graceful ? 0 : ECONNRESET);
        close(peer);
        EXPECT_EQ(recorder.record.get().count(SERVER_EVENT_CONNECTION_CLOSED, id), 1u);
    }
    close(listener);
}

TEST_F(DirectUpstreamTest, PeerErrorEndsFlowWithItsErrno) {
    // Nothing listens on this port of the namespace.
    int probe = ns_socket(AF_INET, SOCK_STREAM, SocketAddress("127.0.0.1", 0));
    // The port was picked by the kernel and must be read before the probe is closed. After that
    // connects to it are refused.
    SocketAddress dst = local_addr(probe);
    close(probe);
    uint64_t id = open(dst, 6);
    ASSERT_NE(id, NO_CONNECTION_ID);
    ASSERT_TRUE(wait_for(SERVER_EVENT_ERROR, id));
    Record r = recorder.record.get();
    // The errno of the failed connect travels in the event. ERROR takes the place of
    // CONNECTION_CLOSED, so the later close_connection() must add no second closing event.
    EXPECT_EQ(r.closing(id)->error, ECONNREFUSED);
    EXPECT_EQ(r.count(SERVER_EVENT_CONNECTION_OPENED, id), 0u);
    env.loop.run([&] {
        upstream->close_connection(id, false, false);
    });
    EXPECT_EQ(recorder.record.get().count(SERVER_EVENT_CONNECTION_CLOSED, id), 0u);
}

TEST_F(DirectUpstreamTest, UdpFlow) {
    // A dropped packet raises no event, so the log line is the only sign of it; the capture must
    // exist before the traffic starts.
    LogCapture log;
    int peer = ns_socket(AF_INET, SOCK_DGRAM, SocketAddress("127.0.0.1", 0));
    ASSERT_GE(peer, 0);
    SocketAddress dst = local_addr(peer);
    std::thread echo([peer] {
        char buf[65536];
        for (;;) {
            sockaddr_storage from{};
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(peer, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
            // The error check comes first because size_t(n) of a negative n would be a huge
            // length. "quit" is the agreed word that ends this thread.
            if (n < 0 || std::string_view(buf, size_t(n)) == "quit") {
                return;
            }
            sendto(peer, buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    });

    // A flow closed before its opening is reported never reports it.
    uint64_t early = NO_CONNECTION_ID;
    // Opened and closed within one task, so the deferred report of the opening finds the flow
    // already gone.
    env.loop.run([&] {
        TunnelAddressPair pair{SocketAddress("10.0.0.2", 5555), dst};
        early = upstream->open_connection(&pair, 17, "");
        upstream->close_connection(early, true, false);
    });
    env.loop.run([] {}); // the deferred task has run

    uint64_t id = NO_CONNECTION_ID;
    env.loop.run([&] {
        TunnelAddressPair pair{SocketAddress("10.0.0.2", 5555), dst};
        id = upstream->open_connection(&pair, 17, "");
        EXPECT_EQ(recorder.record.get().count(SERVER_EVENT_CONNECTION_OPENED, id), 0u); // reported from the loop
    });
    ASSERT_NE(id, NO_CONNECTION_ID);
    ASSERT_TRUE(wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
    env.loop.run([&] {
        EXPECT_EQ(upstream->available_to_send(id), 0xffffu);
        EXPECT_EQ(upstream->send(id, reinterpret_cast<const uint8_t *>("early"), 5), 5);
    });
    // Reading is still off: the answer is dropped.
    ASSERT_TRUE(log.wait_for("Dropping packet as read disabled (5 bytes)"));
    // Reading is turned on only after the drop has been logged. Otherwise the answer to "early"
    // could still be delivered and the data compared below would hold both.
    env.loop.run([&] {
        upstream->update_flow_control(id, {1, 1});
        EXPECT_EQ(upstream->send(id, reinterpret_cast<const uint8_t *>("datagram"), 8), 8);
    });
    ASSERT_TRUE(wait_for(SERVER_EVENT_READ, id));
    EXPECT_EQ(recorder.record.get().data, "datagram");

    env.loop.run([&] {
        // Needed for join(): the thread sits in recvfrom() and leaves on this word, without
        // answering it.
        upstream->send(id, reinterpret_cast<const uint8_t *>("quit"), 4);
        upstream->close_connection(id, false, true);
    });
    ASSERT_TRUE(wait_for(SERVER_EVENT_CONNECTION_CLOSED, id));
    echo.join();
    close(peer);
    Record r = recorder.record.get();
    EXPECT_EQ(r.count(SERVER_EVENT_CONNECTION_CLOSED, early), 1u);
    EXPECT_EQ(r.count(SERVER_EVENT_CONNECTION_OPENED, early), 0u);
    EXPECT_EQ(r.count(SERVER_EVENT_CONNECTION_CLOSED, id), 1u);
}

TEST_F(DirectUpstreamTest, IdleUdpFlowTimesOutWith110) {
    int peer = ns_socket(AF_INET, SOCK_DGRAM, SocketAddress("127.0.0.1", 0));
    SocketAddress dst = local_addr(peer);
    env.loop.run([&] {
        // Set before the flow is opened and on the loop thread, where the upstream lives.
        upstream->udp_timeout = Millis(200);
    });
    uint64_t id = open(dst, 17);
    ASSERT_TRUE(wait_for(SERVER_EVENT_ERROR, id));
    Record r = recorder.record.get();
    EXPECT_EQ(r.closing(id)->error, ETIMEDOUT);
    // As with a refused connect, the timeout is reported as ERROR alone, never followed by
    // CONNECTION_CLOSED.
    EXPECT_EQ(r.count(SERVER_EVENT_CONNECTION_CLOSED, id), 0u);
    close(peer);
}

TEST_F(DirectUpstreamTest, IcmpEchoEmulatedByConnectToPort443) {
    int v4 = ns_socket(AF_INET, SOCK_STREAM, SocketAddress("127.0.0.1", 443));
    int v6 = ns_socket(AF_INET6, SOCK_STREAM, SocketAddress("::1", 443));
    ASSERT_GE(v4, 0);
    ASSERT_GE(v6, 0);
    env.loop.run([&] {
        upstream->icmp_probe_timeout = Millis(300);
    });
    struct Case {
        const char *peer;
        uint16_t seqno;
        uint8_t type;
        uint8_t code;
    } cases[] = {
            {"127.0.0.1", 1, 0, 0},  // open
            {"127.0.0.1", 2, 0, 0},  // same peer and id, answered on its own
            {"::1", 3, 129, 0},      // open, IPv6
            {"127.0.0.2", 4, 84, 0}, // refused
            {"10.9.0.2", 5, 11, 0},  // no answer: the probe's deadline
    };
    env.loop.run([&] {
        for (const Case &c : cases) {
            IcmpEchoRequestEvent event{{SocketAddress(c.peer, 0), 0x1234, c.seqno, 64, 84}, 0};
            upstream->on_icmp_request(event);
            EXPECT_EQ(event.result, 0) << c.peer;
        }
    });
    ASSERT_TRUE(recorder.record.wait([&](const Record &r) {
        return r.replies.size() == std::size(cases);
    }));
    std::vector<IcmpEchoReply> replies = recorder.record.get().replies;
    for (const Case &c : cases) {
        // Replies come in the order in which the probes end, not in which they were asked for, so
        // each is found by its sequence number.
        auto it = std::find_if(replies.begin(), replies.end(), [&](const IcmpEchoReply &r) {
            return r.seqno == c.seqno;
        });
        ASSERT_NE(it, replies.end()) << c.peer;
        // The reply names the peer with port 0 as the request did, although the probe went to port
        // 443.
        EXPECT_EQ(it->peer, SocketAddress(c.peer, 0));
        EXPECT_EQ(it->id, 0x1234);
        EXPECT_EQ(int(it->type), int(c.type)) << c.peer;
        EXPECT_EQ(int(it->code), int(c.code)) << c.peer;
    }
    close(v4);
    close(v6);
}

} // namespace
