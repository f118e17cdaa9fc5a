#include <stdbool.h> // before ldns, which defines bool in C++ otherwise

#include <ldns/ldns.h>

#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include "dns/net/parallel.h"
#include "dns/upstream/connection.h"
#include "dns/upstream/plain_upstream.h"
#include "upstream_test_utils.h"

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

using FramedPool = ConnectionPool<DnsFramedConnection>;

class ConnectionPoolTest : public ::testing::Test {
protected:
    void make(const std::string &address, size_t limit = 10, Millis timeout = 2000ms) {
        upstream = env.make(address, timeout);
        ASSERT_TRUE(upstream);
        pool = env.loop.run([&] {
            return std::make_shared<FramedPool>(*env.loop, upstream, limit);
        });
    }
    void TearDown() override {
        env.loop.run([&] {
            pool.reset();
            upstream.reset();
        });
    }

    /** Runs every request at once on the pool; the results in request order. */
    std::vector<ConnectionResult> perform_all(const std::vector<Uint8Vector> &requests, Millis timeout = 2000ms) {
        std::vector<std::optional<ConnectionResult>> results(requests.size());
        auto one = [&](size_t i) -> coro::Task<bool> {
            results[i].emplace(co_await pool->perform_request({requests[i].data(), requests[i].size()}, timeout));
            co_return true;
        };
        auto body = [&]() -> coro::Task<bool> {
            std::vector<coro::Task<bool>> tasks;
            for (size_t i = 0; i < requests.size(); ++i) {
                tasks.push_back(one(i));
            }
            co_await parallel::all_of(std::move(tasks));
            co_return true;
        };
        run_coro(env.loop, body);
        std::vector<ConnectionResult> out;
        for (auto &r : results) {
            out.push_back(std::move(*r));
        }
        return out;
    }

    size_t pool_size() {
        return env.loop.run([&] {
            return pool->m_connections.size();
        });
    }

    UpstreamEnv env;
    UpstreamPtr upstream;
    std::shared_ptr<FramedPool> pool;
};

Uint8Vector query_bytes(std::string_view name, uint16_t id) {
    ldns_pkt_ptr q = query_a(name, id);
    return wire_of(q.get());
}

TEST_F(ConnectionPoolTest, ShortRequestOpensNothing) {
    FakeTcpDnsServer server([](const Uint8Vector &) {
        return std::nullopt;
    });
    make("tcp://" + server.address().str());
    for (const Uint8Vector &request : {Uint8Vector{}, Uint8Vector{1}}) {
        auto results = perform_all({request});
        ASSERT_TRUE(results[0].has_error());
        EXPECT_EQ(results[0].error()->code, DE_REQUEST_PACKET_TOO_SHORT);
    }
    // the pool may have made idle connections, but none was opened
    env.loop.run([&] {
        for (const ConnectionPtr &c : pool->m_connections) {
            EXPECT_EQ(c->state(), Connection::CS_IDLE);
        }
    });
    EXPECT_EQ(server.accepted(), 0);
}

// Replies in awkward pieces: a length prefix split over two writes, then three replies (and
// one for an id nobody asked, a one-byte message, one with a waiting id but another question
// and one with a waiting id, no question and NOERROR) in a single write; the fifth query to
// arrive is refused without its question.
TEST_F(ConnectionPoolTest, RepliesAreCutOutOfTheStreamAndGetTheCallersId) {
    constexpr int QUERIES = 5;
    TcpListener listener;
    make("tcp://" + listener.address().str(), 1);
    std::optional<std::string> refused_name;
    std::thread server([&] {
        int fd = listener.accept_one();
        std::vector<Uint8Vector> queries;
        for (int i = 0; i < QUERIES; ++i) {
            queries.push_back(read_framed(fd));
        }
        Uint8Vector first = framed(make_reply(queries[0], {{192, 0, 2, 1}}));
        write_all(fd, {first[0]});
        write_all(fd, Uint8Vector(first.begin() + 1, first.end()));
        Uint8Vector rest = framed(make_reply(queries[0], {{192, 0, 2, 99}}, uint16_t(id_of(queries[0]) + 1000)));
        Uint8Vector tiny = framed({7});
        rest.insert(rest.end(), tiny.begin(), tiny.end());
        Uint8Vector stale = framed(make_reply(queries[0], {{192, 0, 2, 98}}, id_of(queries[1])));
        rest.insert(rest.end(), stale.begin(), stale.end());
        Uint8Vector empty = framed(questionless_reply(queries[2], LDNS_RCODE_NOERROR));
        rest.insert(rest.end(), empty.begin(), empty.end());
        for (int i = 1; i < 4; ++i) {
            Uint8Vector r = framed(make_reply(queries[i], {{192, 0, 2, uint8_t(1 + i)}}));
            rest.insert(rest.end(), r.begin(), r.end());
        }
        ldns_pkt_ptr last = message::try_decode({queries[4].data(), queries[4].size()});
        refused_name = last != nullptr ? message::first_question_name(last.get()) : std::nullopt;
        Uint8Vector refused = framed(questionless_reply(queries[4], LDNS_RCODE_REFUSED));
        rest.insert(rest.end(), refused.begin(), refused.end());
        write_all(fd, rest);
        read_framed(fd); // until the client closes
        close(fd);
    });
    // all carry the same id: the connection tells them apart by the ids it puts on the wire
    std::vector<Uint8Vector> requests;
    for (int i = 0; i < QUERIES; ++i) {
        requests.push_back(query_bytes(fmt::format("q{}.test.", i), 0x4242));
    }
    auto results = perform_all(requests);
    EXPECT_EQ(pool_size(), 1u);
    TearDown(); // closes the connection, which ends the server
    server.join();
    ASSERT_TRUE(refused_name.has_value());
    for (int i = 0; i < QUERIES; ++i) {
        std::string name = fmt::format("q{}.test.", i);
        SCOPED_TRACE(name);
        ASSERT_TRUE(results[i].has_value()) << results[i].error()->str();
        ldns_pkt_ptr reply = message::try_decode({results[i]->data(), results[i]->size()});
        ASSERT_TRUE(reply);
        EXPECT_EQ(message::id(reply.get()), 0x4242);
        if (name == *refused_name) {
            EXPECT_EQ(ldns_pkt_get_rcode(reply.get()), LDNS_RCODE_REFUSED);
            continue;
        }
        EXPECT_EQ(message::first_question_name(reply.get()), name);
        // never the reply to the unknown id, nor the one to another question
        std::string address = message::answer_addresses(reply.get()).at(0).text;
        EXPECT_NE(address, "192.0.2.99");
        EXPECT_NE(address, "192.0.2.98");
    }
}

// The process-wide id counter goes round while one request waits: the connection skips the
// waiting request's id, so no other request displaces it or takes its answer.
TEST_F(ConnectionPoolTest, WireIdsSkipTheIdOfAWaitingRequest) {
    constexpr int OTHERS = 65536;
    constexpr int BATCH = 1024;
    TcpListener listener;
    make("tcp://" + listener.address().str(), 1, 60000ms);
    std::thread server([&] {
        int fd = listener.accept_one();
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        Uint8Vector held = read_framed(fd);
        bool held_answered = false;
        int seen = 0;
        Uint8Vector in;
        uint8_t buf[65536];
        for (ssize_t r; (r = recv(fd, buf, sizeof(buf), 0)) > 0;) {
            in.insert(in.end(), buf, buf + r);
            Uint8Vector out;
            size_t pos = 0;
            while (in.size() - pos >= 2 && in.size() - pos >= size_t(2 + ((in[pos] << 8) | in[pos + 1]))) {
                size_t n = (in[pos] << 8) | in[pos + 1];
                Uint8Vector query(in.begin() + pos + 2, in.begin() + pos + 2 + n);
                pos += 2 + n;
                ++seen;
                // the held query is answered when its id comes again, or once every id has gone by
                if (!held_answered && (id_of(query) == id_of(held) || seen == OTHERS)) {
                    Uint8Vector reply = framed(make_reply(held, {{192, 0, 2, 200}}));
                    out.insert(out.end(), reply.begin(), reply.end());
                    held_answered = true;
                }
                Uint8Vector reply = framed(make_reply(query, {{192, 0, 2, 1}}));
                out.insert(out.end(), reply.begin(), reply.end());
            }
            in.erase(in.begin(), in.begin() + pos);
            write_all(fd, out);
        }
        close(fd);
    });

    Uint8Vector held = query_bytes("held.test.", 0x0707);
    std::promise<ConnectionResult> held_result;
    std::future<ConnectionResult> held_done = held_result.get_future();
    auto hold = [&]() -> coro::Task<void> {
        held_result.set_value(co_await pool->perform_request({held.data(), held.size()}, 60000ms));
    };
    env.loop.run([&] {
        coro::run_detached(hold());
    });

    std::vector<Uint8Vector> batch;
    for (int i = 0; i < BATCH; ++i) {
        batch.push_back(query_bytes(fmt::format("n{}.test.", i), uint16_t(i)));
    }
    for (int round = 0; round < OTHERS / BATCH; ++round) {
        std::vector<ConnectionResult> results = perform_all(batch, 60000ms);
        for (int i = 0; i < BATCH; ++i) {
            ASSERT_TRUE(results[i].has_value()) << results[i].error()->str();
            // its own answer (the held query's ends in 192.0.2.200), with its own id
            ASSERT_EQ(Uint8Vector(results[i]->end() - 4, results[i]->end()), (Uint8Vector{192, 0, 2, 1}))
                    << "round " << round;
            ASSERT_EQ(id_of(*results[i]), i);
        }
    }
    ASSERT_EQ(held_done.wait_for(60s), std::future_status::ready);
    ConnectionResult result = held_done.get();
    ASSERT_TRUE(result.has_value()) << result.error()->str();
    ldns_pkt_ptr reply = message::try_decode({result->data(), result->size()});
    ASSERT_TRUE(reply);
    EXPECT_EQ(message::first_question_name(reply.get()), "held.test.");
    EXPECT_EQ(message::id(reply.get()), 0x0707);
    EXPECT_EQ(pool_size(), 1u);
    TearDown(); // closes the connection, which ends the server
    server.join();
}

// A peer that keeps the connection open but answers nothing more: the request that times
// out with no reply at all since it was sent retires the connection, the next exchange
// opens a new one, and the silent one closes.
TEST_F(ConnectionPoolTest, TimeoutWithNoReplySinceRetiresTheConnection) {
    FakeTcpDnsServer server([](const Uint8Vector &q, int, int nth) -> std::optional<Uint8Vector> {
        if (nth == 0) {
            return make_reply(q, {{192, 0, 2, 1}});
        }
        return std::nullopt;
    });
    make("tcp://" + server.address().str(), 10, 20000ms);
    Uint8Vector request = query_bytes("silent.test.", 1);
    auto first = perform_all({request}, 20000ms);
    ASSERT_TRUE(first[0].has_value()) << first[0].error()->str();
    auto lost = perform_all({request}, 300ms);
    ASSERT_TRUE(lost[0].has_error());
    EXPECT_EQ(lost[0].error()->code, DE_TIMED_OUT);
    auto next = perform_all({request}, 20000ms);
    ASSERT_TRUE(next[0].has_value()) << next[0].error()->str();
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_TRUE(server.wait_for([&] {
        return server.closed() >= 1;
    }));
    EXPECT_EQ(pool_size(), 1u);
}

// A request that times out while other replies keep coming leaves the connection serving.
TEST_F(ConnectionPoolTest, TimeoutAmidOtherRepliesKeepsTheConnection) {
    FakeTcpDnsServer server([](const Uint8Vector &q) -> std::optional<Uint8Vector> {
        ldns_pkt_ptr query = message::try_decode({q.data(), q.size()});
        if (query && message::first_question_name(query.get()) == "slow.test.") {
            return std::nullopt;
        }
        return make_reply(q, {{192, 0, 2, 1}});
    });
    make("tcp://" + server.address().str(), 1, 20000ms);
    Uint8Vector slow = query_bytes("slow.test.", 1);
    Uint8Vector fast = query_bytes("fast.test.", 2);
    std::vector<std::optional<ConnectionResult>> results(2);
    auto one = [&](size_t i, Uint8Vector &request, Millis timeout) -> coro::Task<bool> {
        results[i].emplace(co_await pool->perform_request({request.data(), request.size()}, timeout));
        co_return true;
    };
    // the fast one is answered long before the slow one's deadline
    auto body = [&]() -> coro::Task<bool> {
        co_await parallel::all_of(parallel::tasks(one(0, slow, 3000ms), one(1, fast, 20000ms)));
        co_return true;
    };
    run_coro(env.loop, body);
    ASSERT_TRUE(results[0]->has_error());
    EXPECT_EQ(results[0]->error()->code, DE_TIMED_OUT);
    ASSERT_TRUE(results[1]->has_value()) << results[1]->error()->str();
    auto next = perform_all({fast}, 20000ms);
    ASSERT_TRUE(next[0].has_value()) << next[0].error()->str();
    EXPECT_EQ(server.accepted(), 1);
}

TEST_F(ConnectionPoolTest, EleventhExchangeWaitsOnOneOfTenConnections) {
    FakeTcpDnsServer server([](const Uint8Vector &q) {
        return make_reply(q, {{192, 0, 2, 1}});
    });
    make("tcp://" + server.address().str());
    std::vector<Uint8Vector> requests;
    for (int i = 0; i < 11; ++i) {
        requests.push_back(query_bytes("many.test.", uint16_t(i)));
    }
    auto results = perform_all(requests);
    for (int i = 0; i < 11; ++i) {
        ASSERT_TRUE(results[i].has_value()) << results[i].error()->str();
        EXPECT_EQ(id_of(*results[i]), i);
    }
    EXPECT_EQ(server.accepted(), 10);
    EXPECT_EQ(pool_size(), 10u);
    // with connections connected, the oldest connected one serves
    auto again = perform_all({requests[0]});
    ASSERT_TRUE(again[0].has_value());
    EXPECT_EQ(server.accepted(), 10);
}

TEST_F(ConnectionPoolTest, FailedConnectEndsEveryWaitingRequestWithOneError) {
    SocketAddress dead = unused_loopback_port();
    make("tcp://" + dead.str(), 1);
    std::vector<Uint8Vector> requests(5, query_bytes("dead.test.", 1));
    auto results = perform_all(requests);
    for (auto &r : results) {
        ASSERT_TRUE(r.has_error());
        EXPECT_EQ(r.error()->code, DE_SOCKET_ERROR);
        EXPECT_EQ(r.error(), results[0].error()); // the same record
    }
    EXPECT_EQ(pool_size(), 0u); // a closed connection leaves the pool
}

// An upstream stand-in whose address the connections cannot connect to.
class AddressOnly : public Upstream {
public:
    using Upstream::Upstream;
    Error<InitError> init() override {
        return {};
    }
    coro::Task<ExchangeResult> exchange(const ldns_pkt *, const DnsMessageInfo *) override {
        co_return make_error(DE_INTERNAL_ERROR);
    }
};

// Failures known inside the connect (an unusable peer, an upstream already gone) reach
// the waiting requests on a later turn, never from inside their own suspension.
TEST_F(ConnectionPoolTest, ConnectThatCannotStartFailsTheWaitingRequests) {
    UpstreamOptions options;
    options.address = "tcp://not-an-address";
    upstream = std::make_shared<AddressOnly>(options, env.config());
    pool = env.loop.run([&] {
        return std::make_shared<FramedPool>(*env.loop, upstream, 1);
    });
    std::vector<Uint8Vector> requests(3, query_bytes("x.test.", 1));
    for (auto &r : perform_all(requests)) {
        ASSERT_TRUE(r.has_error());
        EXPECT_EQ(r.error()->code, DE_SOCKET_ERROR);
    }
    EXPECT_EQ(pool_size(), 0u);

    env.loop.run([&] {
        upstream.reset(); // the pool outlives its upstream
    });
    auto gone = perform_all({requests[0]});
    ASSERT_TRUE(gone[0].has_error());
    EXPECT_EQ(gone[0].error()->code, DE_SHUTTING_DOWN);
}

TEST_F(ConnectionPoolTest, DeadlinesAndClosedConnections) {
    FakeTcpDnsServer silent([](const Uint8Vector &) {
        return std::nullopt;
    });
    make("tcp://" + silent.address().str());
    Uint8Vector request = query_bytes("late.test.", 9);
    auto zero = perform_all({request}, 0ms);
    ASSERT_TRUE(zero[0].has_error());
    EXPECT_EQ(zero[0].error()->code, DE_TIMED_OUT);

    auto late = perform_all({request}, 200ms);
    ASSERT_TRUE(late[0].has_error());
    EXPECT_EQ(late[0].error()->code, DE_TIMED_OUT);

    // the server ends the stream while five requests wait: all get the connection error
    std::vector<Uint8Vector> requests(5, request);
    int sent_before = silent.queries();
    std::thread closer([&] {
        silent.wait_for([&] {
            return silent.queries() >= sent_before + 5;
        });
        silent.close_all();
    });
    auto closed = perform_all(requests, 20000ms);
    closer.join();
    for (auto &r : closed) {
        ASSERT_TRUE(r.has_error());
        EXPECT_EQ(r.error()->code, DE_CONNECTION_ERROR);
    }
}

// A connection that reports every deadline reaching it.
class RecordingConnection : public DnsFramedConnection {
public:
    using DnsFramedConnection::DnsFramedConnection;
    void finish_request(uint16_t id, ConnectionResult result) override {
        if (result.has_error() && result.error()->code == DE_TIMED_OUT) {
            ++timed_out_calls;
        }
        DnsFramedConnection::finish_request(id, std::move(result));
    }
    static inline std::atomic<int> timed_out_calls{0};
};

// A finished request's deadlines are cancelled: left to fire, they would fail a later
// request that got the same 16-bit id once the counter wrapped.
TEST_F(ConnectionPoolTest, FinishedRequestLeavesNoDeadlineBehind) {
    FakeTcpDnsServer server([](const Uint8Vector &q) {
        return make_reply(q, {{192, 0, 2, 1}});
    });
    upstream = env.make("tcp://" + server.address().str());
    auto recording = env.loop.run([&] {
        return std::make_shared<ConnectionPool<RecordingConnection>>(*env.loop, upstream, 10);
    });
    Uint8Vector request = query_bytes("quick.test.", 5);
    auto body = [&]() -> coro::Task<bool> {
        ConnectionResult r = co_await recording->perform_request({request.data(), request.size()}, 100ms);
        EXPECT_TRUE(r.has_value());
        co_await env.loop->co_sleep(300ms); // well past both deadlines
        co_return true;
    };
    run_coro(env.loop, body);
    EXPECT_EQ(RecordingConnection::timed_out_calls, 0);
    env.loop.run([&] {
        recording.reset();
    });
}

TEST_F(ConnectionPoolTest, TcpSchemeWithoutPortConnectsToPort53) {
    SocketAddress bind_to(fmt::format("127.{}.{}.53", 100 + getpid() % 100, getpid() / 100 % 250 + 1), 53);
    FakeTcpDnsServer server(
            [](const Uint8Vector &q) {
                return make_reply(q, {{192, 0, 2, 53}});
            },
            bind_to);
    if (!server.bound()) {
        GTEST_SKIP() << "cannot bind " << bind_to.str();
    }
    make("tcp://" + bind_to.host_str());
    auto results = perform_all({query_bytes("port.test.", 3)});
    ASSERT_TRUE(results[0].has_value()) << results[0].error()->str();
    EXPECT_EQ(server.accepted(), 1);
}

// A connection with a short idle time-out; it notes the default it replaced.
class ShortIdleConnection : public DnsFramedConnection {
public:
    ShortIdleConnection(EventLoop &loop, std::weak_ptr<ConnectionPoolBase> pool, std::string address)
            : DnsFramedConnection(loop, std::move(pool), std::move(address)) {
        default_idle_timeout = m_idle_timeout;
        m_idle_timeout = IDLE;
    }
    static constexpr Millis IDLE{2000};
    static inline Millis default_idle_timeout{0};
};

// The idle time-out (30 s unless changed) closes a connected connection on which nothing
// arrives, whatever the waiting request's own deadline.
TEST_F(ConnectionPoolTest, IdleConnectionClosesAfterThirtySeconds) {
    std::atomic<int> seen{0};
    FakeTcpDnsServer server([&](const Uint8Vector &q) -> std::optional<Uint8Vector> {
        // leaves the second query unanswered
        if (seen++ != 1) {
            return make_reply(q, {{192, 0, 2, 1}});
        }
        return std::nullopt;
    });
    upstream = env.make("tcp://" + server.address().str(), 60000ms);
    ASSERT_TRUE(upstream);
    auto idle_pool = env.loop.run([&] {
        return std::make_shared<ConnectionPool<ShortIdleConnection>>(*env.loop, upstream, 10);
    });
    auto exchange = [&](const Uint8Vector &request) {
        std::optional<ConnectionResult> result;
        auto body = [&]() -> coro::Task<bool> {
            result.emplace(co_await idle_pool->perform_request({request.data(), request.size()}, 60000ms));
            co_return true;
        };
        run_coro(env.loop, body);
        return std::move(*result);
    };
    Uint8Vector request = query_bytes("idle.test.", 1);
    ConnectionResult first = exchange(request);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(ShortIdleConnection::default_idle_timeout, 30000ms);
    auto start = std::chrono::steady_clock::now();
    ConnectionResult waiting = exchange(request); // never answered
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(waiting.has_error());
    EXPECT_EQ(waiting.error()->code, DE_SOCKET_ERROR);
    EXPECT_GE(waited, ShortIdleConnection::IDLE - 100ms);
    EXPECT_EQ(env.loop.run([&] {
        return idle_pool->m_connections.size();
    }),
            0u);
    ConnectionResult next = exchange(request);
    EXPECT_TRUE(next.has_value());
    EXPECT_EQ(server.accepted(), 2);
    env.loop.run([&] {
        idle_pool.reset();
    });
}

} // namespace
