#include <algorithm>
#include <deque>
#include <numeric>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "listener/dns_proxy_listener.h"
#include "listener_test_utils.h"
#include "listener/tcp_listener.h"
#include "listener/udp_listener.h"

namespace qv::dns {
namespace {

using test::TestHandler;

ListenerSettings udp_settings(uint16_t port = 0) {
    ListenerSettings s;
    s.address = "127.0.0.1";
    s.port = port;
    s.protocol = utils::TP_UDP;
    return s;
}

ListenerSettings tcp_settings(bool persistent, Millis idle_timeout = Millis{0}) {
    ListenerSettings s = udp_settings();
    s.protocol = utils::TP_TCP;
    s.persistent = persistent;
    s.idle_timeout = idle_timeout;
    return s;
}

Uint8Vector query(uint16_t id) {
    return test::wire_of(test::query_a("host.test.", id).get());
}

class ListenerTest : public ::testing::Test {
protected:
    ~ListenerTest() override {
        loop.run([this] {
            listeners.clear();
            handler.release();
        });
    }

    DnsProxyListener::CreateResult create(const ListenerSettings &settings, DnsMessageHandler *proxy) {
        return loop.run([&]() -> DnsProxyListener::CreateResult {
            return DnsProxyListener::create_and_listen(settings, proxy, loop.get());
        });
    }

    SocketAddress listen(const ListenerSettings &settings) {
        auto result = create(settings, &handler);
        if (result.has_error()) {
            ADD_FAILURE() << result.error()->str();
            return {};
        }
        listeners.push_back(std::move(*result));
        return listeners.back()->get_listen_address();
    }

    qv::dns::TcpListener &tcp_listener(size_t index = 0) {
        return static_cast<qv::dns::TcpListener &>(*listeners.at(index));
    }

    /** Waits until the listener has no connection left. */
    bool wait_no_connections(size_t index = 0) {
        auto until = std::chrono::steady_clock::now() + test::WAIT_LIMIT;
        while (std::chrono::steady_clock::now() < until) {
            if (loop.run([&] { return tcp_listener(index).connection_count(); }) == 0) {
                return true;
            }
            std::this_thread::yield();
        }
        return false;
    }

    /** Waits until `n` requests are held by the handler. */
    void wait_held(size_t n) {
        auto until = std::chrono::steady_clock::now() + test::WAIT_LIMIT;
        while (loop.run([&] { return handler.held.size(); }) < n && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
    }

    /** A listener that holds at most `limit` requests at once. */
    SocketAddress listen_limited(const ListenerSettings &settings, size_t limit) {
        auto created = loop.run([&] {
            return DnsProxyListener::create_and_listen(settings, &handler, loop.get(), limit);
        });
        if (created.has_error()) {
            ADD_FAILURE() << created.error()->str();
            return {};
        }
        listeners.push_back(std::move(*created));
        return listeners.back()->get_listen_address();
    }

    /** A few loop turns, in which messages that were read would have reached the handler. */
    void settle() {
        for (int i = 0; i < 10; ++i) {
            loop.run([] {});
        }
    }

    /** Waits until `done()` (run on the loop thread) holds. */
    template <typename F>
    bool wait_until(F done) {
        auto until = std::chrono::steady_clock::now() + test::WAIT_LIMIT;
        while (!loop.run(done)) {
            if (std::chrono::steady_clock::now() >= until) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }

    /** The TCP listener's time becomes `test_now`, which only `advance` moves. */
    void use_test_clock(size_t index = 0) {
        loop.run([&] {
            tcp_listener(index).set_clock([this] {
                return test_now;
            });
        });
    }
    /** Moves the test clock on by `by` and runs the checks of the listener's timers. */
    void advance(Millis by, size_t index = 0) {
        loop.run([&] {
            test_now += by;
            tcp_listener(index).check_timers();
        });
    }

    /**
     * Moves the test clock on by `by`, runs the listener's timer checks, and reads the answer
     * bytes connection `id` counts as sent, as its checks read them (none: it has closed).
     */
    std::optional<uint64_t> advance_and_look(Millis by, uint64_t id) {
        return loop.run([&]() -> std::optional<uint64_t> {
            test_now += by;
            tcp_listener().check_timers();
            const TcpDnsConnection *c = tcp_listener().connection(id);
            return c != nullptr ? std::optional(c->sent_bytes()) : std::nullopt;
        });
    }

    /** What the bytes of one connection did while the test clock moved on tick by tick. */
    struct Watch {
        /** Test time at which the connection was found closed, from the watch's start. */
        std::optional<Millis> closed_at;
        /** Test time of the last tick at which bytes had left (the start when none did). */
        Millis last_progress{0};
        /** The longest time the ticks saw no byte leave. */
        Millis longest_stall{0};
    };

    /**
     * Moves the test clock on by `CHECK_INTERVAL` up to `ticks` times, until connection `id`
     * closes or `each_tick` (called before each step) returns false.
     */
    Watch watch_ticks(uint64_t id, size_t ticks, const std::function<bool()> &each_tick = nullptr) {
        Watch w;
        std::optional<uint64_t> last;
        Millis t{0};
        for (size_t i = 0; i < ticks; ++i) {
            if (each_tick && !each_tick()) {
                break;
            }
            t += TcpDnsConnection::CHECK_INTERVAL;
            std::optional<uint64_t> sent = advance_and_look(TcpDnsConnection::CHECK_INTERVAL, id);
            if (!sent) {
                w.closed_at = t;
                break;
            }
            if (last && *sent == *last) {
                w.longest_stall = std::max(w.longest_stall, t - w.last_progress);
            } else {
                w.last_progress = t;
            }
            last = sent;
        }
        return w;
    }

    /** First, so that it outlives the loop's join. */
    std::optional<test::Watchdog> watchdog;
    test::RunningLoop loop;
    TestHandler handler;
    std::vector<std::unique_ptr<DnsProxyListener>> listeners;
    std::chrono::steady_clock::time_point test_now{}; // loop thread
};

TEST_F(ListenerTest, UdpAnswersEachDatagramAndDropsEmptyAndOversizedOnes) {
    test::LogCapture logs(LOG_LEVEL_INFO);
    SocketAddress address = listen(udp_settings());
    ASSERT_NE(address.port(), 0);
    EXPECT_TRUE(logs.contains(fmt::format("[TP_UDP {}] Listening on {} (UDP)", address.str(), address.str())));

    handler.answer = [](const Uint8Vector &q) {
        return test::id_of(q) == 1 ? Uint8Vector{} : test::echo_answer(q);
    };
    test::UdpPeer client;
    client.send_to(query(1), address);                // no answer
    client.send_to(Uint8Vector(5000, 0xab), address); // does not fit the buffer
    client.send_to(query(2), address);
    auto [answer, from] = client.receive();
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(test::id_of(answer), 2);
    EXPECT_EQ(answer[2] & 0x80, 0x80);
    EXPECT_EQ(from, address);
    EXPECT_EQ(loop.run([&] { return handler.calls; }), 2u);
    DnsMessageInfo info = loop.run([&] { return handler.infos.at(0); });
    EXPECT_EQ(info.proto, utils::TP_UDP);
    EXPECT_EQ(info.peer, client.address());
    EXPECT_FALSE(info.transparent);
}

// Datagrams read while earlier ones are still being handled keep their own bytes.
TEST_F(ListenerTest, UdpRequestsHeldAcrossLaterReadsKeepTheirBytes) {
    handler.hold = true;
    handler.read_after_hold = true;
    SocketAddress address = listen(udp_settings());
    test::UdpPeer client;
    const std::vector<uint16_t> ids{7, 8, 9};
    for (uint16_t id : ids) {
        client.send_to(query(id), address);
    }
    wait_held(ids.size());
    loop.run([&] {
        handler.release();
    });
    std::set<uint16_t> answered;
    for (size_t i = 0; i < ids.size(); ++i) {
        auto [answer, from] = client.receive();
        ASSERT_FALSE(answer.empty());
        answered.insert(test::id_of(answer));
    }
    EXPECT_EQ(answered, std::set<uint16_t>(ids.begin(), ids.end()));
}

// Datagrams are not read past a bound of requests held at once; reading resumes below it.
TEST_F(ListenerTest, UdpStopsReadingWhileTooManyRequestsAreHeld) {
    handler.hold = true;
    SocketAddress address = listen(udp_settings());
    test::UdpPeer client;
    for (size_t i = 0; i < UdpListener::MAX_REQUESTS_IN_FLIGHT; ++i) {
        client.send_to(query(uint16_t(i)), address);
        wait_held(i + 1);
    }
    for (uint16_t i = 0; i < 10; ++i) {
        client.send_to(query(uint16_t(50000 + i)), address);
    }
    // A few loop turns, in which datagrams that were read would have reached the handler.
    for (int i = 0; i < 10; ++i) {
        loop.run([] {});
    }
    EXPECT_EQ(loop.run([&] { return handler.held.size(); }), UdpListener::MAX_REQUESTS_IN_FLIGHT);
    loop.run([&] {
        handler.hold = false;
        handler.release();
    });
    // The datagrams that waited are read now.
    auto until = std::chrono::steady_clock::now() + test::WAIT_LIMIT;
    while (loop.run([&] { return handler.calls; }) < UdpListener::MAX_REQUESTS_IN_FLIGHT + 10
            && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    EXPECT_EQ(loop.run([&] { return handler.calls; }), UdpListener::MAX_REQUESTS_IN_FLIGHT + 10);
}

// Datagrams read in batches: a burst larger than the room for requests is held in the
// socket, none is lost, and the held count never passes the limit.
TEST_F(ListenerTest, UdpBurstPastTheRequestLimitWaitsInTheSocket) {
    constexpr size_t LIMIT = 5;
    constexpr uint16_t BURST = 3 * UdpListener::RECV_BATCH;
    handler.hold = true;
    auto result = loop.run([&]() -> DnsProxyListener::CreateResult {
        return DnsProxyListener::create_and_listen(udp_settings(), &handler, loop.get(), LIMIT);
    });
    ASSERT_FALSE(result.has_error());
    listeners.push_back(std::move(*result));
    SocketAddress address = listeners.back()->get_listen_address();
    test::UdpPeer client;
    for (uint16_t i = 0; i < BURST; ++i) {
        client.send_to(query(i), address);
    }
    wait_held(LIMIT);
    for (int i = 0; i < 10; ++i) {
        loop.run([] {});
    }
    EXPECT_EQ(loop.run([&] { return handler.held.size(); }), LIMIT);
    std::set<uint16_t> ids;
    while (ids.size() < BURST) {
        loop.run([&] { handler.release(); });
        auto [answer, from] = client.receive();
        ASSERT_FALSE(answer.empty());
        ids.insert(test::id_of(answer));
        EXPECT_LE(loop.run([&] { return handler.held.size(); }), LIMIT);
    }
    EXPECT_EQ(loop.run([&] { return handler.calls; }), size_t(BURST));
}

TEST_F(ListenerTest, SetUpErrors) {
    int taken_tcp = socket(AF_INET, SOCK_STREAM, 0);
    SocketAddress any("127.0.0.1", 0);
    ASSERT_EQ(bind(taken_tcp, any.c_sockaddr(), any.c_socklen()), 0);
    ASSERT_EQ(::listen(taken_tcp, 1), 0);
    uint16_t tcp_port = test::TcpListener::local_address(taken_tcp).port();
    test::UdpPeer taken_udp;

    ListenerSettings bad_protocol = udp_settings();
    bad_protocol.protocol = utils::TransportProtocol(7);
    ListenerSettings bad_address = udp_settings();
    bad_address.address = "localhost";
    ListenerSettings tcp_taken = tcp_settings(true);
    tcp_taken.port = tcp_port;

    struct Case {
        const char *name;
        ListenerSettings settings;
        bool with_proxy;
        DnsProxyInitError code;
        std::string message;
    } cases[] = {
            {"no proxy", udp_settings(), false, PROXY_IS_NULL, ""},
            {"protocol", bad_protocol, true, PROTOCOL_NOT_IMPLEMENTED, ""},
            {"address", bad_address, true, INVALID_ADDRESS, "localhost"},
            {"tcp port taken", tcp_taken, true, LISTENER_INIT_ERROR, "address already in use"},
            {"udp port taken", udp_settings(taken_udp.address().port()), true, LISTENER_INIT_ERROR,
                    "address already in use"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto result = create(c.settings, c.with_proxy ? &handler : nullptr);
        ASSERT_TRUE(result.has_error());
        EXPECT_EQ(result.error()->code, c.code);
        EXPECT_EQ(result.error()->message, c.message);
    }
    // No address reuse on UDP: another socket cannot bind the port and take its queries.
    SocketAddress udp = listen(udp_settings());
    int thief = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(thief, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    EXPECT_NE(bind(thief, udp.c_sockaddr(), udp.c_socklen()), 0);
    close(thief);

    auto no_loop = DnsProxyListener::create_and_listen(udp_settings(), &handler, nullptr);
    ASSERT_TRUE(no_loop.has_error());
    EXPECT_EQ(no_loop.error()->code, EVENT_LOOP_NOT_SET);
    close(taken_tcp);
}

TEST_F(ListenerTest, ServesAnInheritedDescriptorAndLeavesItOpen) {
    test::UdpPeer inherited;
    int tcp_fd = socket(AF_INET, SOCK_STREAM, 0);
    SocketAddress any("127.0.0.1", 0);
    ASSERT_EQ(bind(tcp_fd, any.c_sockaddr(), any.c_socklen()), 0);
    SocketAddress tcp_address = test::TcpListener::local_address(tcp_fd);

    ListenerSettings udp = udp_settings();
    udp.address = "not an address"; // ignored with a descriptor
    udp.fd = inherited.fd();
    ListenerSettings tcp = tcp_settings(true);
    tcp.fd = tcp_fd;
    EXPECT_EQ(listen(udp), inherited.address());
    EXPECT_EQ(listen(tcp), tcp_address);

    test::UdpPeer client;
    client.send_to(query(3), inherited.address());
    EXPECT_EQ(test::id_of(client.receive().first), 3);
    int conn = test::tcp_connect(tcp_address);
    test::write_all(conn, test::framed(query(4)));
    EXPECT_EQ(test::id_of(test::read_framed(conn)), 4);
    close(conn);

    loop.run([this] {
        listeners.clear();
    });
    EXPECT_NE(fcntl(inherited.fd(), F_GETFD), -1);
    EXPECT_NE(fcntl(tcp_fd, F_GETFD), -1);
    close(tcp_fd);
}

TEST_F(ListenerTest, PersistentTcpAnswersPipelinedAndSplitMessages) {
    test::LogCapture logs(LOG_LEVEL_TRACE);
    ListenerSettings settings = tcp_settings(true);
    settings.block_ech = true;
    SocketAddress address = listen(settings);
    ASSERT_NE(address.port(), 0);
    int fd = test::tcp_connect(address);

    // Two queries in one segment.
    Uint8Vector two = test::framed(query(10));
    Uint8Vector second = test::framed(query(11));
    two.insert(two.end(), second.begin(), second.end());
    test::write_all(fd, two);
    std::set<uint16_t> ids{test::id_of(test::read_framed(fd)), test::id_of(test::read_framed(fd))};
    EXPECT_EQ(ids, (std::set<uint16_t>{10, 11}));

    // A length prefix split across two reads, and a message longer than one read.
    Uint8Vector big = query(12);
    big.resize(10000, 0);
    Uint8Vector framed_big = test::framed(big);
    test::write_all(fd, Uint8Vector(framed_big.begin(), framed_big.begin() + 1));
    ASSERT_TRUE(logs.wait_for("read_cb: [0] 1"));
    test::write_all(fd, Uint8Vector(framed_big.begin() + 1, framed_big.end()));
    Uint8Vector answer = test::read_framed(fd);
    ASSERT_EQ(answer.size(), big.size());
    EXPECT_EQ(test::id_of(answer), 12);
    DnsMessageInfo info = loop.run([&] { return handler.infos.at(0); });
    EXPECT_EQ(info.proto, utils::TP_TCP);
    EXPECT_EQ(info.peer, test::TcpListener::local_address(fd));
    EXPECT_EQ(info.block_ech, std::optional<bool>(true));

    // The connection goes once the client leaves mid-message.
    test::write_all(fd, Uint8Vector{0x01, 0x00, 0xff});
    close(fd);
    EXPECT_TRUE(wait_no_connections());
}

// Answers given at once complete inside the read that took their message: pipelined TCP
// queries, some answered at once and some later, each get one answer, and a non-persistent
// connection answered at once still closes after its one message.
TEST_F(ListenerTest, AnswersGivenAtOnceInsideTheRead) {
    struct Case {
        const char *name;
        bool persistent;
        int messages;
        bool only_even_at_once;
    };
    for (const Case &c : {Case{"persistent, all at once", true, 200, false},
                 Case{"persistent, every other one at once", true, 200, true},
                 Case{"non-persistent", false, 3, false}}) {
        SCOPED_TRACE(c.name);
        loop.run([&] {
            listeners.clear();
            handler.calls = 0;
            handler.calls_at_once = 0;
            handler.at_once = [&c](const Uint8Vector &q) {
                return !c.only_even_at_once || test::id_of(q) % 2 == 0;
            };
        });
        SocketAddress address = listen(tcp_settings(c.persistent));
        int fd = test::tcp_connect(address);
        Uint8Vector all;
        for (int i = 0; i < c.messages; ++i) {
            Uint8Vector one = test::framed(query(uint16_t(100 + i)));
            all.insert(all.end(), one.begin(), one.end());
        }
        test::write_all(fd, all);
        std::multiset<uint16_t> ids;
        int expected = c.persistent ? c.messages : 1;
        for (int i = 0; i < expected; ++i) {
            Uint8Vector answer = test::read_framed(fd);
            ASSERT_FALSE(answer.empty());
            ids.insert(test::id_of(answer));
        }
        std::multiset<uint16_t> want;
        for (int i = 0; i < expected; ++i) {
            want.insert(uint16_t(100 + i));
        }
        EXPECT_EQ(ids, want);
        EXPECT_EQ(loop.run([&] { return handler.calls; }), size_t(expected));
        if (!c.persistent) {
            EXPECT_TRUE(wait_no_connections());
        } else {
            EXPECT_EQ(loop.run([&] { return handler.calls_at_once; }), size_t(c.only_even_at_once ? 100 : 200));
        }
        close(fd);
    }
    loop.run([&] {
        handler.at_once = nullptr;
    });
}

TEST_F(ListenerTest, UdpAnswersGivenAtOnce) {
    handler.at_once = [](const Uint8Vector &q) {
        return test::id_of(q) != 3;
    };
    SocketAddress address = listen(udp_settings());
    test::UdpPeer client;
    for (uint16_t id = 1; id <= 4; ++id) {
        client.send_to(query(id), address);
    }
    test::LogCapture logs(LOG_LEVEL_DEBUG);
    client.send_to(Uint8Vector(5000, 0xab), address); // does not fit the buffer
    std::set<uint16_t> ids;
    for (int i = 0; i < 4; ++i) {
        auto [answer, from] = client.receive();
        ASSERT_FALSE(answer.empty());
        ids.insert(test::id_of(answer));
        EXPECT_EQ(from, address);
    }
    EXPECT_EQ(ids, (std::set<uint16_t>{1, 2, 3, 4}));
    EXPECT_TRUE(logs.wait_for("Failed: truncated"));
    EXPECT_EQ(loop.run([&] { return handler.calls_at_once; }), 3u);
    EXPECT_EQ(loop.run([&] { return handler.calls; }), 4u);
    DnsMessageInfo info = loop.run([&] { return handler.infos.at(0); });
    EXPECT_EQ(info.proto, utils::TP_UDP);
    EXPECT_EQ(info.peer, client.address());
}

// One batch of datagrams, some answered at once and some held by the handler: the answers
// given at once leave when the batch has been read, without waiting for the held ones.
TEST_F(ListenerTest, UdpBatchSendsItsAnswersGivenAtOnceWhenRead) {
    handler.at_once = [](const Uint8Vector &q) {
        return test::id_of(q) % 2 == 0;
    };
    handler.hold = true;
    SocketAddress address = listen(udp_settings());
    test::UdpPeer client;
    // Sent from the loop's thread: the listener reads them all in one batch afterwards.
    loop.run([&] {
        for (uint16_t id = 1; id <= UdpListener::RECV_BATCH; ++id) {
            client.send_to(query(id), address);
        }
    });
    std::set<uint16_t> at_once;
    for (size_t i = 0; i < UdpListener::RECV_BATCH / 2; ++i) {
        auto [answer, from] = client.receive();
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(from, address);
        at_once.insert(test::id_of(answer));
    }
    EXPECT_EQ(at_once, (std::set<uint16_t>{2, 4, 6, 8}));
    wait_held(UdpListener::RECV_BATCH / 2);
    loop.run([&] { handler.release(); });
    std::set<uint16_t> later;
    for (size_t i = 0; i < UdpListener::RECV_BATCH / 2; ++i) {
        auto [answer, from] = client.receive();
        ASSERT_FALSE(answer.empty());
        later.insert(test::id_of(answer));
    }
    EXPECT_EQ(later, (std::set<uint16_t>{1, 3, 5, 7}));
    loop.run([&] { handler.at_once = nullptr; });
}

TEST_F(ListenerTest, NonPersistentTcpAnswersOneMessageAndCloses) {
    struct Case {
        const char *name;
        bool answer_first;
    } cases[] = {{"answered", true}, {"empty answer", false}};
    SocketAddress address = listen(tcp_settings(false));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        handler.answer = [&c](const Uint8Vector &q) {
            return c.answer_first ? test::echo_answer(q) : Uint8Vector{};
        };
        int fd = test::tcp_connect(address);
        Uint8Vector two = test::framed(query(20));
        Uint8Vector second = test::framed(query(21));
        two.insert(two.end(), second.begin(), second.end());
        test::write_all(fd, two);
        Uint8Vector received;
        EXPECT_EQ(test::read_to_end(fd, &received), 0);
        if (c.answer_first) {
            EXPECT_EQ(received, test::framed(test::echo_answer(query(20))));
        } else {
            EXPECT_TRUE(received.empty());
        }
        close(fd);
    }
    EXPECT_EQ(loop.run([&] { return handler.calls; }), 2u);
    EXPECT_TRUE(wait_no_connections());
}

// Closing with a second query unread, or with one still to come, must not reset the
// connection: a reset throws away the part of the answer the socket has not sent yet.
TEST_F(ListenerTest, NonPersistentCloseDeliversTheWholeAnswer) {
    handler.answer = [](const Uint8Vector &q) {
        Uint8Vector a = test::echo_answer(q);
        a.resize(60000, 0x5a);
        return a;
    };
    SocketAddress address = listen(tcp_settings(false));
    use_test_clock();
    struct Case {
        const char *name;
        bool second_after_close;
        /** The client reads nothing until the linger time is over and checked. */
        bool reads_after_linger;
    } cases[] = {
            {"second query while the first is handled", false, false},
            {"second query after the close has begun", true, false},
            {"second query and reading after the linger time", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs(LOG_LEVEL_DEBUG);
        handler.hold = true;
        int fd = test::tcp_connect(address, 2048);
        test::write_all(fd, test::framed(query(30)));
        wait_held(1);
        if (!c.second_after_close) {
            // It arrives after reading has stopped and stays unread in the socket.
            test::write_all(fd, test::framed(query(31)));
        }
        loop.run([&] {
            handler.release();
        });
        ASSERT_TRUE(logs.wait_for("closing non-persistent connection"));
        if (c.reads_after_linger) {
            // Most of the answer still waits in the socket: the linger goes on while it leaves.
            advance(TcpDnsConnection::LINGER_TIMEOUT);
        }
        if (c.second_after_close) {
            // Once the loop turn that logged it has ended.
            loop.run([] {});
            test::write_all(fd, test::framed(query(31)));
        }
        Uint8Vector received;
        EXPECT_EQ(test::read_to_end(fd, &received), 0);
        EXPECT_EQ(received.size(), 60002u);
        close(fd);
    }
    EXPECT_TRUE(wait_no_connections());
}

TEST_F(ListenerTest, HalfClosedClientStillGetsItsAnswers) {
    handler.hold = true;
    SocketAddress address = listen(tcp_settings(true));
    int fd = test::tcp_connect(address);
    test::write_all(fd, test::framed(query(40)));
    shutdown(fd, SHUT_WR);
    // The end of stream arrives while the query is held.
    wait_held(1);
    loop.run([&] {
        handler.release();
    });
    Uint8Vector received;
    EXPECT_EQ(test::read_to_end(fd, &received), 0);
    EXPECT_EQ(received, test::framed(test::echo_answer(query(40))));
    close(fd);
    EXPECT_TRUE(wait_no_connections());
}

TEST_F(ListenerTest, IdleConnectionsAreClosed) {
    SocketAddress address = listen(tcp_settings(true, Millis{200}));
    std::vector<int> fds;
    for (int i = 0; i < 20; ++i) {
        fds.push_back(test::tcp_connect(address));
    }
    // A length with no message after it does not keep a connection open.
    test::write_all(fds[0], Uint8Vector{0x00, 0x40});
    for (int fd : fds) {
        EXPECT_EQ(test::read_to_end(fd), 0);
        close(fd);
    }
    EXPECT_TRUE(wait_no_connections());
}

Uint8Vector answer_of_size(const Uint8Vector &q, size_t size) {
    Uint8Vector a = test::echo_answer(q);
    a.resize(size, 0);
    return a;
}

Uint8Vector pipelined(uint16_t first_id, size_t count) {
    Uint8Vector all;
    for (size_t i = 0; i < count; ++i) {
        Uint8Vector one = test::framed(query(uint16_t(first_id + i)));
        all.insert(all.end(), one.begin(), one.end());
    }
    return all;
}

constexpr size_t BIG_ANSWER = 60000;

/**
 * Pins the send buffer of the listener's side of connection `id` (to a few KiB, so that what
 * the kernel takes does not hide the queue: it grows to megabytes on loopback otherwise).
 */
void pin_send_buffer(test::RunningLoop &loop, const TcpListener &listener, uint64_t id, int size = 4096) {
    loop.run([&] {
        auto *connection = const_cast<TcpDnsConnection *>(listener.connection(id));
        ASSERT_NE(connection, nullptr);
        int fd = -1;
        ASSERT_EQ(uv_fileno(reinterpret_cast<uv_handle_t *>(connection->handle()->raw()), &fd), 0);
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
    });
}

// A client that pipelines queries and never reads its answers: reading pauses at the
// requests in flight and what the answers hold stays within that bound. Another client is
// served meanwhile; while nobody waits for room, the stalled connection stays past the stall
// limit and is closed once no byte has left for the long limit.
TEST_F(ListenerTest, PipeliningClientThatNeverReadsIsPaused) {
    handler.hold = true;
    handler.hold_if = [](const Uint8Vector &q) {
        return test::id_of(q) < 5000;
    };
    handler.answer = [](const Uint8Vector &q) {
        return answer_of_size(q, test::id_of(q) < 5000 ? BIG_ANSWER : 100);
    };
    // Idle connections are kept as long as the VPN side keeps them: only the stall closes.
    SocketAddress address = listen(tcp_settings(true, Millis{3600 * 1000}));
    use_test_clock();
    int hog = test::tcp_connect(address, 4096);
    test::write_all(hog, pipelined(1, 200));
    wait_held(TcpDnsConnection::MAX_REQUESTS_IN_FLIGHT);
    pin_send_buffer(loop, tcp_listener(), 0);
    loop.run([&] {
        handler.release();
    });
    auto [in_flight, queued, reading, calls] = loop.run([&] {
        const TcpDnsConnection *c = tcp_listener().connection(0);
        return std::make_tuple(c->requests_in_flight(), c->queued_bytes(), c->reading(), handler.calls);
    });
    EXPECT_FALSE(reading);
    EXPECT_EQ(calls, TcpDnsConnection::MAX_REQUESTS_IN_FLIGHT);
    EXPECT_LE(in_flight, TcpDnsConnection::MAX_REQUESTS_IN_FLIGHT);
    EXPECT_GT(queued, TcpDnsConnection::MAX_QUEUED_BYTES);
    EXPECT_LE(queued, TcpDnsConnection::MAX_REQUESTS_IN_FLIGHT * (BIG_ANSWER + 2 + 512));

    int other = test::tcp_connect(address);
    test::write_all(other, test::framed(query(5000)));
    EXPECT_EQ(test::id_of(test::read_framed(other)), 5000);

    constexpr auto TICKS_PAST_LONG_LIMIT = TcpDnsConnection::LONG_STALL_LIMIT / TcpDnsConnection::CHECK_INTERVAL + 2;
    Watch w = watch_ticks(0, 2 * TICKS_PAST_LONG_LIMIT);
    ASSERT_TRUE(w.closed_at.has_value());
    EXPECT_GT(*w.closed_at - w.last_progress, 2 * TcpDnsConnection::STALL_LIMIT);
    EXPECT_GT(*w.closed_at - w.last_progress, TcpDnsConnection::LONG_STALL_LIMIT - TcpDnsConnection::CHECK_INTERVAL);
    EXPECT_LE(*w.closed_at - w.last_progress, TcpDnsConnection::LONG_STALL_LIMIT + 2 * TcpDnsConnection::CHECK_INTERVAL);
    // The other connection stays.
    EXPECT_EQ(loop.run([&] { return tcp_listener().connection_count(); }), 1u);
    test::write_all(other, test::framed(query(5001)));
    EXPECT_EQ(test::id_of(test::read_framed(other)), 5001);
    close(other);
    close(hog);
}

// A client that reads is never closed for the size of its queue, and every query it sent
// is answered: also when the kernel holds megabytes of the queue and libuv completes no
// write for a long time while the client reads, and when the client's auto-tuned receive
// buffer opens its window only in steps that take longer than the stall limit to read.
TEST_F(ListenerTest, ReadingClientKeepsItsConnectionWhateverItsQueue) {
    handler.answer = [](const Uint8Vector &q) {
        return answer_of_size(q, BIG_ANSWER);
    };
    SocketAddress address = listen(tcp_settings(true));
    use_test_clock();
    struct Case {
        const char *name;
        /** 0: the system's default (auto-tuned). */
        int client_receive_buffer;
        int server_send_buffer;
        size_t queries;
        size_t read_per_step;
        Millis step;
        /** The row only means something when the ticks saw a stall longer than the stall limit. */
        bool window_stalls;
    } cases[] = {
            {"send buffer of 4 KiB", 4096, 4096, 200, 128 * 1024, TcpDnsConnection::STALL_LIMIT, false},
            {"send buffer of 1 MiB", 4096, 1 << 20, 200, 128 * 1024, TcpDnsConnection::STALL_LIMIT, false},
            {"default buffers, 8 KiB a tick", 0, 0, 100, 8 * 1024, TcpDnsConnection::CHECK_INTERVAL, true},
    };
    uint64_t id = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        handler.hold = true;
        int fd = test::tcp_connect(address, c.client_receive_buffer);
        test::write_all(fd, pipelined(1, c.queries));
        wait_held(TcpDnsConnection::MAX_REQUESTS_IN_FLIGHT);
        if (c.server_send_buffer != 0) {
            pin_send_buffer(loop, tcp_listener(), id, c.server_send_buffer);
        }
        loop.run([&] {
            handler.hold = false;
            handler.release();
        });
        Uint8Vector stream;
        std::set<uint16_t> answered;
        size_t pos = 0;
        std::optional<uint64_t> last_sent;
        Millis since_progress{0};
        Millis longest_stall{0};
        const size_t total = c.queries * (BIG_ANSWER + 2);
        while (answered.size() < c.queries) {
            Uint8Vector part = test::read_exactly(fd, std::min(c.read_per_step, total - stream.size()));
            if (part.empty()) {
                break;
            }
            stream.insert(stream.end(), part.begin(), part.end());
            while (stream.size() - pos >= 2 && stream.size() - pos >= 2 + size_t((stream[pos] << 8) | stream[pos + 1])) {
                size_t length = (stream[pos] << 8) | stream[pos + 1];
                EXPECT_EQ(length, BIG_ANSWER);
                answered.insert(uint16_t((stream[pos + 2] << 8) | stream[pos + 3]));
                pos += 2 + length;
            }
            std::optional<uint64_t> sent = advance_and_look(c.step, id);
            if (!sent) {
                break;
            }
            since_progress = sent == last_sent ? since_progress + c.step : Millis{0};
            longest_stall = std::max(longest_stall, since_progress);
            last_sent = sent;
        }
        EXPECT_EQ(answered.size(), c.queries);
        EXPECT_NE(loop.run([&] { return tcp_listener().connection(id); }), nullptr);
        if (c.window_stalls) {
            // One tick more than the limit: a look of the connection's own timer may come
            // between two ticks.
            EXPECT_GT(longest_stall, TcpDnsConnection::STALL_LIMIT + TcpDnsConnection::CHECK_INTERVAL);
        }
        close(fd);
        EXPECT_TRUE(wait_no_connections());
        ++id;
    }
}

// Answers given at once while a paused connection resumes must not take a message twice.
TEST_F(ListenerTest, ResumedConnectionTakesEachMessageOnce) {
    std::vector<uint16_t> seen; // loop thread
    handler.hold = true;
    handler.answer = [&seen](const Uint8Vector &q) {
        seen.push_back(test::id_of(q));
        return Uint8Vector{};
    };
    SocketAddress address = listen(tcp_settings(true));
    int fd = test::tcp_connect(address);
    constexpr size_t QUERIES = 300;
    test::write_all(fd, pipelined(1, QUERIES));
    wait_held(TcpDnsConnection::MAX_REQUESTS_IN_FLIGHT);
    loop.run([&] {
        handler.hold = false;
        handler.release();
    });
    auto until = std::chrono::steady_clock::now() + test::WAIT_LIMIT;
    while (loop.run([&] { return seen.size(); }) < QUERIES && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    std::vector<uint16_t> ids = loop.run([&] { return seen; });
    std::sort(ids.begin(), ids.end());
    std::vector<uint16_t> expected(QUERIES);
    std::iota(expected.begin(), expected.end(), uint16_t(1));
    EXPECT_EQ(ids, expected);
    // Reading has resumed.
    loop.run([&] {
        handler.answer = test::echo_answer;
    });
    test::write_all(fd, test::framed(query(4000)));
    EXPECT_EQ(test::id_of(test::read_framed(fd)), 4000);
    close(fd);
}

// At the connection cap a new connection closes the one idle the longest, so sockets left
// open cannot lock a client out.
TEST_F(ListenerTest, ConnectionCapClosesTheConnectionIdleTheLongest) {
    handler.hold = true;
    handler.hold_if = [](const Uint8Vector &q) {
        return test::id_of(q) < 5000;
    };
    SocketAddress address = listen(tcp_settings(true));
    std::vector<int> fds;
    for (size_t i = 0; i < TcpListener::MAX_CONNECTIONS; ++i) {
        fds.push_back(test::tcp_connect(address));
        test::write_all(fds.back(), test::framed(query(uint16_t(i + 1))));
        wait_held(i + 1);
    }
    int late = test::tcp_connect(address);
    test::write_all(late, test::framed(query(5000)));
    EXPECT_EQ(test::id_of(test::read_framed(late)), 5000);
    EXPECT_EQ(test::read_to_end(fds[0]), 0);
    EXPECT_EQ(loop.run([&] { return tcp_listener().connection_count(); }), TcpListener::MAX_CONNECTIONS);
    EXPECT_EQ(loop.run([&] { return tcp_listener().connection(0); }), nullptr);
    EXPECT_NE(loop.run([&] { return tcp_listener().connection(1); }), nullptr);
    close(late);
    for (int fd : fds) {
        close(fd);
    }
}

// A listener holds no more requests at once than the limit the proxy gives it. Over TCP the
// limit is shared by all connections: one waiting for room still gets its turn while another
// keeps the limit spent.
TEST_F(ListenerTest, RequestLimitIsSharedByTheConnectionsOfAListener) {
    constexpr size_t LIMIT = 10;
    handler.hold = true;
    handler.hold_if = [](const Uint8Vector &q) {
        return test::id_of(q) < 5000;
    };
    SocketAddress udp = listen_limited(udp_settings(), LIMIT);
    test::UdpPeer udp_client;
    for (uint16_t id = 1; id <= 3 * LIMIT; ++id) {
        udp_client.send_to(query(id), udp);
    }
    wait_held(LIMIT);
    settle();
    EXPECT_EQ(loop.run([&] { return handler.calls; }), LIMIT);
    loop.run([&] {
        listeners.clear();
        handler.release();
        handler.calls = 0;
    });

    SocketAddress address = listen_limited(tcp_settings(true), LIMIT);
    int hog = test::tcp_connect(address);
    test::write_all(hog, pipelined(1, 3 * LIMIT));
    wait_held(LIMIT);
    int other = test::tcp_connect(address);
    test::write_all(other, test::framed(query(5000)));
    settle();
    EXPECT_EQ(loop.run([&] { return handler.calls; }), LIMIT);
    EXPECT_EQ(loop.run([&] { return tcp_listener().budget().waiting.size(); }), 2u);
    loop.run([&] {
        handler.release();
    });
    EXPECT_EQ(test::id_of(test::read_framed(other)), 5000);
    EXPECT_LE(loop.run([&] { return handler.held.size(); }), LIMIT);
    close(other);
    close(hog);
}

/** The sum of what libuv still has to write over connections 0 to `count` - 1. */
size_t write_queues(test::RunningLoop &loop, const TcpListener &listener, uint64_t count) {
    return loop.run([&] {
        size_t sum = 0;
        for (uint64_t id = 0; id < count; ++id) {
            if (const TcpDnsConnection *c = listener.connection(id)) {
                sum += uv_stream_get_write_queue_size(
                        reinterpret_cast<uv_stream_t *>(const_cast<TcpDnsConnection *>(c)->handle()->raw()));
            }
        }
        return sum;
    });
}

// Connections stopped by their own bounds while the shared limit has room are not cycled
// through the queue of those waiting for it: each release returns, and every query is
// answered once the clients read.
TEST_F(ListenerTest, ConnectionsAtTheirOwnBoundsDoNotWaitForTheSharedLimit) {
    watchdog.emplace(test::WAIT_LIMIT);
    constexpr size_t LIMIT = 10;
    constexpr size_t QUERIES = 4;
    handler.hold = true;
    handler.hold_if = [](const Uint8Vector &q) {
        return test::id_of(q) < 1000;
    };
    handler.answer = [](const Uint8Vector &q) {
        return test::id_of(q) < 1000 ? test::echo_answer(q) : answer_of_size(q, 65500);
    };
    SocketAddress address = listen_limited(tcp_settings(true), LIMIT);
    use_test_clock();
    int holder = test::tcp_connect(address);
    test::write_all(holder, pipelined(1, LIMIT));
    wait_held(LIMIT);
    std::vector<int> clients;
    for (uint16_t first : {1000, 2000}) {
        clients.push_back(test::tcp_connect(address, 1024));
        uint64_t id = clients.size();
        ASSERT_TRUE(wait_until([&] { return tcp_listener().connection(id) != nullptr; }));
        pin_send_buffer(loop, tcp_listener(), id);
        test::write_all(clients.back(), pipelined(first, QUERIES));
    }
    settle();
    // Each release lets one waiting client take a query whose answer fills its own queue.
    for (size_t i = 0; i < LIMIT; ++i) {
        loop.run([&] { handler.release(1); });
        settle();
    }
    for (size_t k = 0; k < clients.size(); ++k) {
        SCOPED_TRACE(k);
        std::set<uint16_t> ids;
        for (size_t i = 0; i < QUERIES; ++i) {
            Uint8Vector a = test::read_framed(clients[k]);
            ASSERT_EQ(a.size(), 65500u);
            ids.insert(test::id_of(a));
        }
        EXPECT_EQ(ids.size(), QUERIES);
        close(clients[k]);
    }
    close(holder);
}

// While another client waits for room in the spent request count, a client that stops
// reading keeps its share of the limit only until its queue has made no progress for the
// stall limit, however small the queue; time spent waiting for answers, with none queued,
// never counts.
TEST_F(ListenerTest, ClientThatStopsReadingIsClosedWhateverItsQueue) {
    constexpr size_t LIMIT = 10;
    handler.hold = true;
    handler.hold_if = [](const Uint8Vector &q) {
        return test::id_of(q) == 7000;
    };
    handler.answer = [](const Uint8Vector &q) {
        return answer_of_size(q, 100);
    };
    SocketAddress address = listen_limited(tcp_settings(true, Millis{3600 * 1000}), LIMIT);
    use_test_clock();
    int waiting = test::tcp_connect(address);
    test::write_all(waiting, test::framed(query(7000)));
    wait_held(1);
    int hog = test::tcp_connect(address, 1024);
    ASSERT_TRUE(wait_until([&] { return tcp_listener().connection(1) != nullptr; }));
    pin_send_buffer(loop, tcp_listener(), 1);
    test::write_all(hog, pipelined(1, 300));
    ASSERT_TRUE(wait_until([&] { return tcp_listener().budget().in_flight == LIMIT; }));
    int other = test::tcp_connect(address);
    test::write_all(other, test::framed(query(5000)));
    settle();
    auto answered_other = [&] {
        return std::any_of(handler.infos.begin(), handler.infos.end(), [&](const DnsMessageInfo &info) {
            return info.peer.port() == test::TcpListener::local_address(other).port();
        });
    };
    EXPECT_FALSE(loop.run(answered_other));
    for (int i = 0; i < 4 && loop.run([&] { return tcp_listener().connection(1) != nullptr; }); ++i) {
        advance(TcpDnsConnection::STALL_LIMIT + Millis{1});
    }
    EXPECT_EQ(loop.run([&] { return tcp_listener().connection(1); }), nullptr);
    EXPECT_EQ(test::id_of(test::read_framed(other)), 5000);
    // The client whose query is still being answered stays.
    EXPECT_NE(loop.run([&] { return tcp_listener().connection(0); }), nullptr);
    loop.run([&] { handler.release(); });
    EXPECT_EQ(test::id_of(test::read_framed(waiting)), 7000);
    for (int fd : {waiting, hog, other}) {
        close(fd);
    }
}

// With the answer bound spent by clients that do not read, a stalled connection stays open
// while nobody waits for room; once a client waits, the connection stalled the longest is
// closed at the stall limit, and only it: the others stay once the waiting client has room.
TEST_F(ListenerTest, StalledConnectionMakesRoomForAWaitingClient) {
    constexpr uint64_t HOGS = 4;
    handler.hold = true;
    handler.hold_if = [](const Uint8Vector &q) {
        return test::id_of(q) < 5000;
    };
    handler.answer = [](const Uint8Vector &q) {
        return test::id_of(q) < 5000 ? answer_of_size(q, 65500) : test::echo_answer(q);
    };
    SocketAddress address = listen(tcp_settings(true, Millis{3600 * 1000}));
    use_test_clock();
    auto release_all = [&] {
        while (loop.run([&] {
            size_t n = handler.held.size();
            handler.release();
            return n;
        }) > 0) {
            settle();
        }
    };
    std::vector<int> hogs;
    // Each queue starts stalling a tick after the one before.
    for (uint64_t id = 0; id < HOGS; ++id) {
        hogs.push_back(test::tcp_connect(address, 1024));
        ASSERT_TRUE(wait_until([&] { return tcp_listener().connection(id) != nullptr; }));
        pin_send_buffer(loop, tcp_listener(), id);
        test::write_all(hogs.back(), pipelined(uint16_t(id * 100 + 1), TcpDnsConnection::MAX_REQUESTS_IN_FLIGHT));
        ASSERT_TRUE(wait_until([&] { return handler.calls == (id + 1) * TcpDnsConnection::MAX_REQUESTS_IN_FLIGHT; }));
        release_all();
        advance(TcpDnsConnection::CHECK_INTERVAL);
    }
    release_all();
    ASSERT_TRUE(loop.run([&] { return tcp_listener().budget().spent(); }));
    // Nobody waits: past the stall limit, all stay.
    for (int i = 0; i < 2 * TcpDnsConnection::STALL_LIMIT / TcpDnsConnection::CHECK_INTERVAL; ++i) {
        advance(TcpDnsConnection::CHECK_INTERVAL);
    }
    EXPECT_EQ(loop.run([&] { return tcp_listener().connection_count(); }), HOGS);

    int waiting = test::tcp_connect(address);
    test::write_all(waiting, test::framed(query(5000)));
    ASSERT_TRUE(wait_until([&] { return !tcp_listener().budget().waiting.empty(); }));
    advance(TcpDnsConnection::CHECK_INTERVAL);
    Uint8Vector answer = test::read_framed(waiting);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(test::id_of(answer), 5000);
    EXPECT_EQ(loop.run([&] { return tcp_listener().connection(0); }), nullptr);
    for (int i = 0; i < 2 * TcpDnsConnection::STALL_LIMIT / TcpDnsConnection::CHECK_INTERVAL; ++i) {
        advance(TcpDnsConnection::CHECK_INTERVAL);
    }
    for (uint64_t id = 1; id < HOGS; ++id) {
        EXPECT_NE(loop.run([&] { return tcp_listener().connection(id); }), nullptr) << id;
    }
    close(waiting);
    for (int fd : hogs) {
        close(fd);
    }
}

// Idle time-out 2 s: a client whose query waits for room in a spent budget is not idle while
// it waits, and is answered when room comes back.
TEST_F(ListenerTest, ClientWaitingForRoomIsNotIdle) {
    constexpr size_t LIMIT = 2;
    handler.hold = true;
    handler.hold_if = [](const Uint8Vector &q) {
        return test::id_of(q) < 5000;
    };
    SocketAddress address = listen_limited(tcp_settings(true, Millis{2000}), LIMIT);
    use_test_clock();
    int holder = test::tcp_connect(address);
    test::write_all(holder, pipelined(1, LIMIT));
    wait_held(LIMIT);
    int waiting = test::tcp_connect(address);
    test::write_all(waiting, test::framed(query(5000)));
    ASSERT_TRUE(wait_until([&] {
        const auto &queue = tcp_listener().budget().waiting;
        return std::find(queue.begin(), queue.end(), 1) != queue.end();
    }));
    for (int i = 0; i < 3 * 4; ++i) {
        advance(TcpDnsConnection::CHECK_INTERVAL);
    }
    EXPECT_NE(loop.run([&] { return tcp_listener().connection(1); }), nullptr);
    loop.run([&] { handler.release(); });
    Uint8Vector answer = test::read_framed(waiting);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(test::id_of(answer), 5000);
    close(waiting);
    close(holder);
}

// Idle time-out 2 s: a client that reads its answers is not idle while they leave the socket,
// also once libuv's queue is empty; once it stops reading, it is closed when no byte has left
// for the long limit, not at the idle time-out.
TEST_F(ListenerTest, ReaderIsNotIdleWhileItsAnswersLeaveTheSocket) {
    constexpr size_t QUERIES = 20;
    constexpr size_t TOTAL = QUERIES * (BIG_ANSWER + 2);
    constexpr size_t READ_PER_TICK = 8 * 1024;
    handler.answer = [](const Uint8Vector &q) {
        return answer_of_size(q, BIG_ANSWER);
    };
    SocketAddress address = listen(tcp_settings(true, Millis{2000}));
    use_test_clock();
    int fd = test::tcp_connect(address, 4096);
    ASSERT_TRUE(wait_until([&] { return tcp_listener().connection(0) != nullptr; }));
    pin_send_buffer(loop, tcp_listener(), 0, 256 * 1024);
    test::write_all(fd, pipelined(1, QUERIES));
    size_t read = 0;
    auto read_a_tick = [&] {
        read += test::read_exactly(fd, READ_PER_TICK).size();
        return advance_and_look(TcpDnsConnection::CHECK_INTERVAL, 0);
    };
    // Until every answer has been handed to the socket.
    auto libuv_holds_answers = [&] {
        const TcpDnsConnection *c = tcp_listener().connection(0);
        return c == nullptr || handler.calls < QUERIES || c->queued_bytes() > 0;
    };
    while (loop.run(libuv_holds_answers)) {
        ASSERT_TRUE(read_a_tick().has_value()) << read;
    }
    // Past the idle time-out with the rest of the answers in the socket.
    std::optional<uint64_t> sent;
    for (int i = 0; i < 3 * 4; ++i) {
        sent = read_a_tick();
        ASSERT_TRUE(sent.has_value()) << read;
    }
    ASSERT_LT(*sent, TOTAL);
    Watch w = watch_ticks(0, 2 * (TcpDnsConnection::LONG_STALL_LIMIT / TcpDnsConnection::CHECK_INTERVAL));
    ASSERT_TRUE(w.closed_at.has_value());
    EXPECT_GT(*w.closed_at - w.last_progress, TcpDnsConnection::LONG_STALL_LIMIT - TcpDnsConnection::CHECK_INTERVAL);
    EXPECT_LE(*w.closed_at - w.last_progress, TcpDnsConnection::LONG_STALL_LIMIT + 2 * TcpDnsConnection::CHECK_INTERVAL);
    close(fd);
}

// What one TCP listener holds of answers stays within its bound, whatever its clients leave
// unread: the answers are handed to libuv as they complete, so its write queues hold them
// all. A reading client is answered once those that do not read have been closed.
TEST_F(ListenerTest, AnswersHeldByAListenerStayWithinItsBound) {
    constexpr uint64_t CLIENTS = 6;
    handler.hold = true;
    handler.hold_if = [](const Uint8Vector &q) {
        return test::id_of(q) < 5000;
    };
    handler.answer = [](const Uint8Vector &q) {
        return test::id_of(q) < 5000 ? answer_of_size(q, 65500) : test::echo_answer(q);
    };
    SocketAddress address = listen(tcp_settings(true, Millis{3600 * 1000}));
    use_test_clock();
    std::vector<int> clients;
    for (uint64_t id = 0; id < CLIENTS; ++id) {
        clients.push_back(test::tcp_connect(address, 1024));
        ASSERT_TRUE(wait_until([&] { return tcp_listener().connection(id) != nullptr; }));
        pin_send_buffer(loop, tcp_listener(), id);
        test::write_all(clients.back(), pipelined(uint16_t(id * 100 + 1), 80));
    }
    settle();
    size_t released = 0;
    for (;;) {
        size_t n = loop.run([&] {
            size_t held = handler.held.size();
            handler.release();
            return held;
        });
        if (n == 0) {
            break;
        }
        released += n;
        EXPECT_LE(write_queues(loop, tcp_listener(), CLIENTS), RequestBudget::MAX_ANSWER_BYTES);
        settle();
    }
    EXPECT_GT(released, RequestBudget::MAX_ANSWER_BYTES / 65536 - 4);
    int reader = test::tcp_connect(address);
    test::write_all(reader, test::framed(query(5000)));
    for (int i = 0; i < 4 && loop.run([&] { return handler.calls; }) == released; ++i) {
        advance(TcpDnsConnection::STALL_LIMIT + Millis{1});
    }
    EXPECT_EQ(test::id_of(test::read_framed(reader)), 5000);
    close(reader);
    for (int fd : clients) {
        close(fd);
    }
}

// A connection's answers keep their place in the bound until libuv is done with them (at a
// close, it cancels their writes): the answers libuv holds, counted by write over open and
// closed connections, stay within the bound while clients that do not read are reset and
// connect again, with others waiting for room that take it as soon as it comes.
TEST_F(ListenerTest, AnswersOfClosedConnectionsStayInTheBoundUntilLibuvIsDone) {
    constexpr int ROUNDS = 6;
    constexpr int WAITERS_PER_ROUND = 3;
    handler.hold = true;
    handler.hold_if = [](const Uint8Vector &q) {
        return test::id_of(q) < 5000;
    };
    handler.answer = [](const Uint8Vector &q) {
        return answer_of_size(q, 65500);
    };
    SocketAddress address = listen(tcp_settings(true, Millis{3600 * 1000}));
    // The clock stands still: no stall closes a connection.
    use_test_clock();
    int64_t pending = 0; // loop thread
    int64_t peak = 0;
    loop.run([&] {
        TcpDnsConnection::write_observer = [&](int64_t n) {
            pending += n;
            peak = std::max(peak, pending);
        };
    });
    uint64_t next_id = 0;
    auto connect = [&](uint16_t first, size_t queries) {
        int fd = test::tcp_connect(address, 1024);
        uint64_t id = next_id++;
        EXPECT_TRUE(wait_until([&] { return tcp_listener().connection(id) != nullptr; }));
        pin_send_buffer(loop, tcp_listener(), id);
        test::write_all(fd, pipelined(first, queries));
        return std::make_pair(id, fd);
    };
    auto release_all = [&] {
        while (loop.run([&] {
            size_t n = handler.held.size();
            handler.release();
            return n;
        }) > 0) {
            settle();
        }
    };
    std::deque<std::pair<uint64_t, int>> fillers;
    std::vector<int> fds;
    uint16_t next_query = 1;
    auto add_filler = [&] {
        fillers.push_back(connect(next_query, TcpDnsConnection::MAX_REQUESTS_IN_FLIGHT));
        next_query += TcpDnsConnection::MAX_REQUESTS_IN_FLIGHT;
        settle();
        release_all();
    };
    for (int i = 0; i < 4; ++i) {
        add_filler();
    }
    uint16_t next_waiter_query = 5000;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < WAITERS_PER_ROUND; ++i) {
            auto [id, fd] = connect(next_waiter_query, 2);
            next_waiter_query += 2;
            fds.push_back(fd);
            ASSERT_TRUE(wait_until([&, id = id] {
                const auto &queue = tcp_listener().budget().waiting;
                return std::find(queue.begin(), queue.end(), id) != queue.end();
            }));
        }
        auto [gone_id, gone_fd] = fillers.front();
        fillers.pop_front();
        linger reset{1, 0};
        setsockopt(gone_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        close(gone_fd);
        ASSERT_TRUE(wait_until([&, gone_id = gone_id] { return tcp_listener().connection(gone_id) == nullptr; }));
        settle();
        add_filler();
        EXPECT_LE(loop.run([&] { return peak; }), int64_t(RequestBudget::MAX_ANSWER_BYTES));
    }
    // The rounds did reach the bound.
    EXPECT_GT(loop.run([&] { return peak; }), int64_t(RequestBudget::MAX_ANSWER_BYTES - 2 * RequestBudget::REQUEST_RESERVATION));
    loop.run([&] { TcpDnsConnection::write_observer = nullptr; });
    for (auto [id, fd] : fillers) {
        close(fd);
    }
    for (int fd : fds) {
        close(fd);
    }
}

// A connection closed with requests in flight leaves them to the handler, where they still
// hold what a request holds (an upstream's socket): their room in the limit comes back as
// they end, not at the close, so that a client that resets and reconnects gets no more than
// the limit running at once. The room comes back to the connections that wait for it.
TEST_F(ListenerTest, ClosedConnectionKeepsItsRequestsInTheLimitUntilTheyEnd) {
    constexpr size_t LIMIT = 10;
    // Below the limit, so that the connection still reads and sees the reset at once.
    constexpr size_t GONE = LIMIT - 1;
    handler.hold = true;
    SocketAddress address = listen_limited(tcp_settings(true), LIMIT);
    int gone = test::tcp_connect(address);
    test::write_all(gone, pipelined(1, GONE));
    wait_held(GONE);
    // A reset: the listener closes the connection at once, its requests still held.
    linger reset{1, 0};
    setsockopt(gone, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(gone);
    EXPECT_TRUE(wait_no_connections());
    int next = test::tcp_connect(address);
    test::write_all(next, pipelined(100, 5));
    wait_held(GONE + 1);
    settle();
    EXPECT_EQ(loop.run([&] { return handler.calls; }), LIMIT);
    EXPECT_EQ(loop.run([&] { return tcp_listener().budget().in_flight; }), LIMIT);
    // The closed connection's requests end: their room goes to the waiting one.
    loop.run([&] { handler.release(GONE); });
    wait_held(5);
    EXPECT_EQ(loop.run([&] { return handler.calls; }), GONE + 5);
    loop.run([&] { handler.release(); });
    std::set<uint16_t> ids;
    for (int i = 0; i < 5; ++i) {
        ids.insert(test::id_of(test::read_framed(next)));
    }
    EXPECT_EQ(ids, (std::set<uint16_t>{100, 101, 102, 103, 104}));
    EXPECT_TRUE(wait_until([&] { return tcp_listener().budget().in_flight == 0; }));
    close(next);
}

TEST_F(ListenerTest, DestroyedWithRequestsInFlightSendsNothing) {
    handler.hold = true;
    SocketAddress udp = listen(udp_settings());
    SocketAddress tcp = listen(tcp_settings(true));
    test::UdpPeer client;
    client.send_to(query(60), udp);
    int fd = test::tcp_connect(tcp);
    test::write_all(fd, test::framed(query(61)));
    wait_held(2);
    loop.run([&] {
        listeners.clear();
        handler.release();
    });
    Uint8Vector received;
    test::read_to_end(fd, &received);
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(client.receive(std::chrono::milliseconds(200)).first.empty());
    close(fd);
}

} // namespace
} // namespace qv::dns
