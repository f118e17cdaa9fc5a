#include <gtest/gtest.h>

#include "vpn/dns/dns_client.h"
#include "vpn_dns_test_support.h"

using namespace qv;
using namespace qv::test;

namespace {

/** The whole framed messages at the front of a TCP stream. */
size_t unframe_count(const Bytes &stream) {
    size_t n = 0;
    for (size_t off = 0; stream.size() - off >= 2;) {
        size_t len = (size_t(stream[off]) << 8) | stream[off + 1];
        if (stream.size() - off - 2 < len) {
            break;
        }
        off += 2 + len;
        ++n;
    }
    return n;
}

struct Response {
    uint16_t id;
    Bytes data;
    std::chrono::steady_clock::time_point at;
};

/** A UDP server on loopback that answers only when told to. */
class UdpPeer {
public:
    UdpPeer() {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        SocketAddress any("127.0.0.1", 0);
        bind(m_fd, any.c_sockaddr(), any.c_socklen());
        m_address = *utils::get_local_address(m_fd);
    }
    ~UdpPeer() {
        close(m_fd);
    }
    const SocketAddress &address() const {
        return m_address;
    }
    /** The next datagram; empty when none came in time. */
    Bytes receive(int timeout_ms = 20000) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) {
            return {};
        }
        uint8_t buf[65536];
        m_from_len = sizeof(m_from);
        ssize_t n = recvfrom(m_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&m_from), &m_from_len);
        return n < 0 ? Bytes{} : Bytes(buf, buf + n);
    }
    /** Answers `query` (as received) to where the last datagram came from. */
    void answer(Bytes query) {
        query[2] |= 0x80;
        sendto(m_fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr *>(&m_from), m_from_len);
    }

private:
    int m_fd = -1;
    SocketAddress m_address;
    sockaddr_storage m_from{};
    socklen_t m_from_len = 0;
};

/** A DNS client on its own loop; every event is recorded. */
class ClientEnv {
public:
    ClientEnv(const SocketAddress &tcp, const SocketAddress &udp, std::chrono::milliseconds timeout = 30000ms,
            std::chrono::milliseconds proxy_timeout = dns::DEFAULT_REQUEST_TIMEOUT) {
        loop.run([&] {
            socket_manager = socket_manager_create();
            DnsClient::Parameters p;
            p.loop = loop.loop();
            p.socket_manager = socket_manager;
            p.handler = {&ClientEnv::on_event, this};
            p.tcp_server = tcp;
            p.udp_server = udp;
            p.timeout = timeout;
            p.proxy_timeout = proxy_timeout;
            p.tag = "test";
            client = std::make_unique<DnsClient>(std::move(p));
            initialized = client->init();
        });
    }
    ~ClientEnv() {
        loop.run([&] {
            client.reset();
            socket_manager_destroy(socket_manager);
        });
    }
    DnsClient::SendResult send(const Bytes &query, bool tcp) {
        DnsClient::SendResult result{};
        loop.run([&] {
            result = client->send(query.data(), query.size(), tcp);
        });
        return result;
    }
    // Sends 65535 refused one-byte queries, their warnings kept out of the log: each uses up a
    // wire id, so the next query's id is the one after the last query before.
    void use_up_wire_ids() {
        LogLevel level = Logger::get_log_level();
        Logger::set_log_level(LOG_LEVEL_ERROR);
        Bytes filler{1};
        loop.run([&] {
            for (int i = 1; i < 65536; ++i) {
                client->send(filler.data(), filler.size(), false);
            }
        });
        Logger::set_log_level(level);
    }
    bool wait_responses(size_t n) {
        return waiter.wait(loop, [&] {
            return responses.size() >= n;
        });
    }

    Loop loop;
    Waiter waiter;
    SocketManager *socket_manager = nullptr;
    std::unique_ptr<DnsClient> client;
    bool initialized = false;
    std::vector<Response> responses;
    size_t rooms = 0;
    std::vector<uint16_t> unanswerable;

private:
    static void on_event(void *arg, DnsClientEvent what, void *data) {
        auto *self = static_cast<ClientEnv *>(arg);
        if (what == DNS_CLIENT_EVENT_RESPONSE) {
            auto *r = static_cast<DnsClientResponse *>(data);
            self->responses.push_back({r->id, Bytes(r->data, r->data + r->length), std::chrono::steady_clock::now()});
            self->waiter.notify();
        } else if (what == DNS_CLIENT_EVENT_ROOM) {
            ++self->rooms;
            self->waiter.notify();
        } else if (what == DNS_CLIENT_EVENT_UNANSWERABLE) {
            self->unanswerable.push_back(*static_cast<const uint16_t *>(data));
            self->waiter.notify();
        }
    }
};

class DnsClientTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running());
    }
    Dnsmasq server;
};

TEST_F(DnsClientTest, UdpAndTcpQueriesGetTheirOwnIdsBack) {
    ClientEnv env(server.address(), server.address());
    ASSERT_TRUE(env.initialized);
    // Wire ids count from 0; each answer carries its query's own id again.
    DnsClient::SendResult first = env.send(craft_query(0x1234, "multi.test", 1), false);
    DnsClient::SendResult second = env.send(craft_query(0x4321, "multi.test", 28), true);
    EXPECT_EQ(first.id, 0);
    EXPECT_TRUE(first.success);
    EXPECT_EQ(second.id, 1);
    EXPECT_TRUE(second.success);
    ASSERT_TRUE(env.wait_responses(2));
    std::map<uint16_t, Bytes> by_wire;
    for (const Response &r : env.responses) {
        by_wire[r.id] = r.data;
    }
    ASSERT_EQ(by_wire.size(), 2u);
    EXPECT_EQ(id_of(by_wire[0]), 0x1234);
    EXPECT_EQ(id_of(by_wire[1]), 0x4321);
    auto a = dns_message::parse({by_wire[0].data(), by_wire[0].size()});
    auto aaaa = dns_message::parse({by_wire[1].data(), by_wire[1].size()});
    EXPECT_EQ(a.addresses.size(), 2u);
    EXPECT_EQ(aaaa.addresses.size(), 1u);
}

TEST_F(DnsClientTest, DeferredTcpQueriesShareOneConnectAndAnswersOverFourKilobytesArriveWhole) {
    ClientEnv env(server.address(), server.address());
    ASSERT_TRUE(env.initialized);
    // Both wait for the one connect; the TXT answer is larger than a UDP message may be.
    EXPECT_TRUE(env.send(craft_query(7, "big.test", 16), true).success);
    EXPECT_TRUE(env.send(craft_query(8, "multi.test", 1), true).success);
    ASSERT_TRUE(env.wait_responses(2));
    for (const Response &r : env.responses) {
        auto parsed = dns_message::parse({r.data.data(), r.data.size()});
        EXPECT_EQ(parsed.kind, dns_message::KIND_ANSWER);
    }
    size_t big = env.responses[0].data.size() > env.responses[1].data.size() ? 0 : 1;
    EXPECT_GT(env.responses[big].data.size(), DnsClient::MAX_UDP_SIZE);
    EXPECT_EQ(id_of(env.responses[big].data), 7);
}

TEST_F(DnsClientTest, UdpAnswerOverFourKilobytesIsNotCut) {
    ClientEnv env(server.address(), server.address());
    ASSERT_TRUE(env.initialized);
    ASSERT_TRUE(env.send(with_edns(craft_query(3, "big.test", 16), 16384), false).success);
    ASSERT_TRUE(env.wait_responses(1));
    EXPECT_GT(env.responses[0].data.size(), 4096u);
    EXPECT_EQ(dns_message::parse({env.responses[0].data.data(), env.responses[0].data.size()}).kind,
            dns_message::KIND_ANSWER);
}

TEST_F(DnsClientTest, UdpQueryOverTheLimitGoesOverTcp) {
    ClientEnv env(server.address(), server.address());
    ASSERT_TRUE(env.initialized);
    // An EDNS padding option makes the query 5000 bytes long; cut, it would be garbage.
    Bytes query = with_edns(craft_query(99, "multi.test", 1), 4096, 5000);
    ASSERT_EQ(query.size(), 5000u);
    ASSERT_TRUE(env.send(query, false).success);
    ASSERT_TRUE(env.wait_responses(1));
    EXPECT_EQ(id_of(env.responses[0].data), 99);
    EXPECT_EQ(dns_message::parse({env.responses[0].data.data(), env.responses[0].data.size()}).kind,
            dns_message::KIND_ANSWER);
}

TEST_F(DnsClientTest, MalformedAndCollidingQueriesAreRefused) {
    ClientEnv env(server.address(), server.address());
    ASSERT_TRUE(env.initialized);
    EXPECT_FALSE(env.send(Bytes{1}, false).success);
    // The refused query used up wire id 0.
    EXPECT_EQ(env.send(craft_query(1, "multi.test", 1), false).id, 1);
}

TEST(DnsClient, SilentServerTimesOutAndLateAnswersAreIgnored) {
    UdpPeer peer;
    ClientEnv env(peer.address(), peer.address(), 200ms);
    ASSERT_TRUE(env.initialized);
    ASSERT_TRUE(env.send(craft_query(5, "multi.test", 1), false).success);
    Bytes query = peer.receive();
    ASSERT_EQ(id_of(query), 0);
    ASSERT_TRUE(env.wait_responses(1));
    EXPECT_EQ(env.responses[0].id, 0);
    EXPECT_TRUE(env.responses[0].data.empty());
    // The answer after the time-out reaches the client and goes no further.
    LogLines log;
    peer.answer(query);
    EXPECT_TRUE(env.waiter.wait(env.loop, [&] {
        return log.logged("[test]: Request not found, id=0");
    }));
    log.stop();
    EXPECT_EQ(env.responses.size(), 1u);
    // Nothing is reported twice.
    ASSERT_TRUE(env.send(craft_query(6, "multi.test", 1), false).success);
    ASSERT_TRUE(env.wait_responses(2));
    EXPECT_EQ(env.responses.size(), 2u);
    EXPECT_EQ(env.responses[1].id, 1);
}

TEST(DnsClient, AnsweredQueryLeavesNoDeadlineForTheNextQueryWithItsId) {
    constexpr auto TIMEOUT = 3000ms;
    UdpPeer peer;
    ClientEnv env(peer.address(), peer.address(), TIMEOUT);
    ASSERT_TRUE(env.initialized);
    ASSERT_TRUE(env.send(craft_query(0xaaaa, "multi.test", 1), false).success);
    Bytes first = peer.receive();
    ASSERT_EQ(id_of(first), 0);
    peer.answer(first);
    ASSERT_TRUE(env.wait_responses(1));
    ASSERT_EQ(id_of(env.responses[0].data), 0xaaaa);
    // The wire ids wrap well within the time-out: wire id 0 is used again. Refused queries
    // (1 byte) use up their ids too, and quickly.
    env.use_up_wire_ids();
    auto sent = std::chrono::steady_clock::now();
    DnsClient::SendResult again = env.send(craft_query(0xbbbb, "multi.test", 1), false);
    ASSERT_TRUE(again.success);
    ASSERT_EQ(again.id, 0);
    std::optional<Response> failed;
    ASSERT_TRUE(env.waiter.wait(
            env.loop,
            [&] {
                for (size_t i = 1; i < env.responses.size(); ++i) {
                    if (env.responses[i].id == 0) {
                        failed = env.responses[i];
                    }
                }
                return failed.has_value();
            },
            TIMEOUT + 60000ms));
    EXPECT_TRUE(failed->data.empty());
    // Its own full time-out, not what was left of the first query's.
    EXPECT_GE(failed->at - sent, TIMEOUT);
}

// A query that waits through a whole wrap of the wire ids (a flood beside a silent server)
// is skipped by the next: that one gets the next free id, not a refusal.
TEST(DnsClient, WireIdsThatWrapOntoALiveQuerySkipIt) {
    UdpPeer peer;
    ClientEnv env(peer.address(), peer.address());
    ASSERT_TRUE(env.initialized);
    ASSERT_TRUE(env.send(craft_query(0xaaaa, "multi.test", 1), false).success);
    ASSERT_EQ(id_of(peer.receive()), 0);
    env.use_up_wire_ids();
    DnsClient::SendResult next = env.send(craft_query(0xbbbb, "multi.test", 1), false);
    EXPECT_TRUE(next.success);
    EXPECT_EQ(next.id, 1);
    Bytes query = peer.receive();
    EXPECT_EQ(id_of(query), 1);
    peer.answer(query);
    ASSERT_TRUE(env.wait_responses(1));
    EXPECT_EQ(env.responses[0].id, 1);
    EXPECT_EQ(id_of(env.responses[0].data), 0xbbbb);
}

// A UDP flood beside a silent server can hold every wire id: the client is full then, so that
// a TCP flow's query waits in its flow instead of being refused, and an answer gives room.
TEST(DnsClient, EveryWireIdInUseIsFullUntilAnAnswerFreesOne) {
    UdpPeer peer;
    ClientEnv env(peer.address(), peer.address());
    ASSERT_TRUE(env.initialized);
    Bytes query = craft_query(0xaaaa, "multi.test", 1);
    size_t accepted = 0;
    env.loop.run([&] {
        for (int i = 0; i < 65536; ++i) {
            accepted += env.client->send(query.data(), query.size(), false).success;
        }
        EXPECT_TRUE(env.client->full());
    });
    EXPECT_EQ(accepted, 65536u);
    Bytes first = peer.receive();
    ASSERT_EQ(id_of(first), 0);
    peer.answer(first);
    ASSERT_TRUE(env.waiter.wait(env.loop, [&] {
        return env.rooms != 0;
    }));
    env.loop.run([&] {
        EXPECT_FALSE(env.client->full());
        DnsClient::SendResult next = env.client->send(query.data(), query.size(), true);
        EXPECT_TRUE(next.success);
        EXPECT_EQ(next.id, 0);
    });
}

TEST(DnsClient, FailedTcpConnectFailsTheDeferredQueries) {
    // A loopback port nobody listens on: the connect is refused.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    SocketAddress any("127.0.0.1", 0);
    bind(probe, any.c_sockaddr(), any.c_socklen());
    SocketAddress closed = *utils::get_local_address(probe);
    close(probe);
    ClientEnv env(closed, closed);
    ASSERT_TRUE(env.initialized);
    ASSERT_TRUE(env.send(craft_query(1, "multi.test", 1), true).success);
    ASSERT_TRUE(env.send(craft_query(2, "multi.test", 1), true).success);
    ASSERT_TRUE(env.wait_responses(2));
    EXPECT_TRUE(env.responses[0].data.empty());
    EXPECT_TRUE(env.responses[1].data.empty());
}

TEST(DnsClient, TcpQueriesHeldForAPeerThatNeverReadsStopAtTheCap) {
    // As the program does: the peer's reset reaches a write.
    signal(SIGPIPE, SIG_IGN);
    // The kernel accepts the connection (backlog); nothing ever reads it.
    NeverReadingListener listener;
    ASSERT_TRUE(listener.ok());
    SocketAddress peer = listener.address();
    ClientEnv env(peer, peer);
    ASSERT_TRUE(env.initialized);
    // Queries of nearly the largest size: few calls reach the cap.
    Bytes big = with_edns(craft_query(1, "multi.test", 1), 4096, 65000);
    ASSERT_TRUE(env.send(big, true).success);
    size_t held = 0;
    ASSERT_TRUE(env.waiter.wait(env.loop, [&] {
        held = env.client->deferred_bytes();
        return held == 0;
    })) << held;
    // Rounds of queries, the loop flushing between them, until a round gets nothing taken.
    size_t taken = 1;
    bool refused = false;
    size_t most_held = 0;
    for (int round = 0; round < 40; ++round) {
        size_t this_round = 0;
        env.loop.run([&] {
            for (int i = 0; i < 32; ++i) {
                DnsClient::SendResult result = env.client->send(big.data(), big.size(), true);
                most_held = std::max(most_held, env.client->deferred_bytes());
                if (!result.success) {
                    refused = true;
                    EXPECT_TRUE(env.client->full());
                    break;
                }
                ++this_round;
            }
        });
        taken += this_round;
        if (this_round == 0) {
            break;
        }
    }
    EXPECT_TRUE(refused);
    EXPECT_LE(most_held, DnsClient::MAX_DEFERRED_BYTES);
    env.loop.run([&] {
        EXPECT_GT(env.client->deferred_bytes() + big.size(), DnsClient::MAX_DEFERRED_BYTES);
    });
    // What was taken is the cap and what the sockets hold, nowhere near 40 full rounds.
    EXPECT_LT(taken, 40u * 32u / 2u);
    // A refused query is not reported; the held ones are, once the connection is gone, and
    // the client has room again.
    listener.close();
    ASSERT_TRUE(env.waiter.wait(env.loop, [&] {
        return env.rooms != 0 && env.responses.size() == taken;
    })) << env.responses.size() << " of " << taken;
    env.loop.run([&] {
        EXPECT_EQ(env.client->deferred_bytes(), 0u);
        EXPECT_FALSE(env.client->full());
    });
}

// A proxy that reads TCP queries and answers none: it gets the first 64, the rest wait in the
// client (full) until the written ones pass the proxy's time-out and margin; those stay open
// until their own deadline.
TEST(DnsClient, TcpQueriesWrittenStopAtWhatTheProxyReadsUntilItsTimeOut) {
    signal(SIGPIPE, SIG_IGN);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SocketAddress any("127.0.0.1", 0);
    ASSERT_EQ(bind(listener, any.c_sockaddr(), any.c_socklen()), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    SocketAddress address = *utils::get_local_address(listener);
    UdpPeer udp;
    ClientEnv env(address, udp.address(), 30000ms, 1000ms);
    ASSERT_TRUE(env.initialized);
    constexpr size_t QUERIES = DnsClient::MAX_TCP_UNANSWERED + 6;
    for (uint16_t i = 0; i < QUERIES; ++i) {
        ASSERT_TRUE(env.send(craft_query(i, "multi.test", 1), true).success);
    }
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    Bytes stream;
    auto read_until = [&](size_t n) {
        uint8_t buffer[65536];
        while (unframe_count(stream) < n) {
            pollfd r{fd, POLLIN, 0};
            ssize_t got = poll(&r, 1, 20000) == 1 ? read(fd, buffer, sizeof(buffer)) : -1;
            if (got <= 0) {
                return;
            }
            stream.insert(stream.end(), buffer, buffer + got);
        }
    };
    read_until(DnsClient::MAX_TCP_UNANSWERED);
    EXPECT_EQ(unframe_count(stream), DnsClient::MAX_TCP_UNANSWERED);
    env.loop.run([&] {
        EXPECT_EQ(env.client->tcp_unanswered(), DnsClient::MAX_TCP_UNANSWERED);
        EXPECT_GT(env.client->deferred_bytes(), 0u);
        EXPECT_TRUE(env.client->full());
        EXPECT_TRUE(env.unanswerable.empty());
    });
    read_until(QUERIES);
    EXPECT_EQ(unframe_count(stream), QUERIES);
    env.loop.run([&] {
        EXPECT_GE(env.unanswerable.size(), QUERIES - DnsClient::MAX_TCP_UNANSWERED);
        EXPECT_EQ(env.client->deferred_bytes(), 0u);
    });
    EXPECT_TRUE(env.waiter.wait(env.loop, [&] {
        return env.unanswerable.size() == QUERIES;
    }));
    env.loop.run([&] {
        EXPECT_EQ(env.client->tcp_unanswered(), 0u);
        EXPECT_TRUE(env.responses.empty());
    });
    close(fd);
    close(listener);
}

} // namespace
