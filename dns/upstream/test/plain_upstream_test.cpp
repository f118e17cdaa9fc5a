/*
 * Exercises the plain DNS upstream over UDP and TCP, against running Unbound and Dnsmasq servers
 * and against scripted peers that misbehave on purpose. A test makes an upstream through the
 * fixture's environment, runs an exchange coroutine on that environment's loop, and checks the
 * reply from the test thread. The choice of transport is read from outside: from log lines, from
 * the TCP server's counters, or from what reaches a UDP socket. Where a peer must answer by hand,
 * a second thread does it, because the test thread is blocked in the exchange. Upstreams are
 * dropped through the environment before the next case makes its own.
 */
#include <stdbool.h> // before ldns, which defines bool in C++ otherwise

#include <ldns/ldns.h>

#include <gtest/gtest.h>

#include "dns/net/parallel.h"
#include "dns/upstream/plain_upstream.h"
#include "upstream_test_utils.h"

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

// Keeps the order of the answer section and drops everything but the address text, so that a test
// can compare the whole list with literals; an extra or missing address then fails the comparison
// too.
std::vector<std::string> plain_addresses_of(const ldns_pkt *pkt) {
    std::vector<std::string> out;
    for (const auto &a : message::answer_addresses(pkt)) {
        out.push_back(a.text);
    }
    return out;
}

class PlainUpstreamTest : public ::testing::Test {
protected:
    UpstreamEnv env;
};

TEST_F(PlainUpstreamTest, AnswersOverUdpFromUnboundAndDnsmasq) {
    Unbound unbound({"a.test. A 192.0.2.1"});
    ASSERT_TRUE(unbound.running());
    Dnsmasq dnsmasq({"--address=/b.test/192.0.2.2"});
    ASSERT_TRUE(dnsmasq.running());
    LogCapture logs;

    struct Case {
        std::string address;
        const char *name;
        const char *answer;
    };
    for (const Case &c : {Case{unbound.address(), "a.test.", "192.0.2.1"},
                 Case{"udp://" + unbound.address(), "a.test.", "192.0.2.1"},
                 Case{fmt::format("127.0.0.1:{}", dnsmasq.port()), "b.test.", "192.0.2.2"}}) {
        SCOPED_TRACE(c.address);
        UpstreamPtr upstream = env.make(c.address);
        ASSERT_TRUE(upstream);
        ldns_pkt_ptr query = query_a(c.name, 0xbeef);
        ExchangeResult reply = env.exchange(upstream, query.get());
        ASSERT_TRUE(reply.has_value()) << reply.error()->str();
        EXPECT_EQ(message::id(reply->get()), 0xbeef);
        EXPECT_EQ(plain_addresses_of(reply->get()), std::vector<std::string>{c.answer});
        env.drop(upstream);
    }
    // 48879 is 0xbeef in decimal: the log line carries the query id, which ties it to the queries
    // sent above.
    EXPECT_TRUE(logs.contains(fmt::format("Plain upstream ({}) exchange: [48879] Querying for a domain: a.test.",
            unbound.address())));
    // The capture spans the three cases, so this rules out a TCP attempt in each of them.
    EXPECT_FALSE(logs.contains("Sending TCP request"));
}

TEST_F(PlainUpstreamTest, TruncatedUdpAnswerIsRetriedOverTcpUnlessUdpOnly) {
    Unbound unbound(large_rrset("big.test.", 60));
    ASSERT_TRUE(unbound.running());
    LogCapture logs;
    ldns_pkt_ptr query = query_a("big.test.", 0x0a0b);

    UpstreamPtr upstream = env.make(unbound.address());
    ExchangeResult full = env.exchange(upstream, query.get());
    ASSERT_TRUE(full.has_value()) << full.error()->str();
    EXPECT_FALSE(message::truncated(full->get()));
    EXPECT_EQ(message::answer_count(full->get()), 60);
    EXPECT_EQ(message::id(full->get()), 0x0a0b);
    // 2571 is 0x0a0b, the id of the query: the retry over TCP keeps the id, as the reply checked
    // above does.
    EXPECT_TRUE(logs.contains("exchange: [2571] Trying TCP request after UDP failure"));
    EXPECT_TRUE(logs.contains("exchange: [2571] Sending TCP request for a domain: big.test."));
    env.drop(upstream);

    UpstreamPtr udp_only = env.make("udp://" + unbound.address());
    ExchangeResult truncated = env.exchange(udp_only, query.get());
    ASSERT_TRUE(truncated.has_value()) << truncated.error()->str();
    EXPECT_TRUE(message::truncated(truncated->get()));
    // A truncated reply may still hold some records, so the count is just bounded from above.
    EXPECT_LT(message::answer_count(truncated->get()), 60);
    env.drop(udp_only);
}

// A TCP server and a UDP socket on the same port tell which transport a query took.
struct SplitServer {
    FakeTcpDnsServer tcp{[](const Uint8Vector &q) {
        return make_reply(q, {{192, 0, 2, 10}});
    }};
    // Must stay declared after tcp: members are initialised in declaration order, and this
    // initialiser reads the port that the TCP server was given.
    UdpPeer udp{tcp.address().port()};
};

TEST_F(PlainUpstreamTest, TransportFollowsSchemeAndQueryOrigin) {
    SplitServer server;
    // The UDP port is dictated by the TCP one and may already be in use, so both binds are checked
    // before anything relies on them.
    ASSERT_TRUE(server.tcp.bound() && server.udp.bound());
    std::string hostport = server.tcp.address().str();
    ldns_pkt_ptr query = query_a("t.test.", 0x7777);
    // Stands for a query that reached the proxy over TCP; with a bare address this alone moves the
    // exchange to TCP.
    DnsMessageInfo over_tcp;
    over_tcp.proto = utils::TP_TCP;

    struct Case {
        std::string address;
        const DnsMessageInfo *info;
        bool expect_tcp;
    };
    const Case cases[] = {
            {"tcp://" + hostport, nullptr, true},
            {hostport, &over_tcp, true},
            // "udp:" keeps a query that came over TCP on UDP
            {"udp://" + hostport, &over_tcp, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        // The server is shared by the cases and its counter keeps growing, so each case compares
        // with the value before it. The last case starts at 2 and must end at 2.
        int tcp_before = server.tcp.queries();
        UpstreamPtr upstream = env.make(c.address, 1000ms);
        if (c.expect_tcp) {
            ExchangeResult reply = env.exchange(upstream, query.get(), c.info);
            ASSERT_TRUE(reply.has_value()) << reply.error()->str();
            EXPECT_EQ(message::id(reply->get()), 0x7777);
            EXPECT_EQ(server.tcp.queries(), tcp_before + 1);
            // A zero wait is enough because the exchange has ended; an empty datagram means that
            // nothing had arrived.
            EXPECT_TRUE(server.udp.receive(0ms).first.empty());
        } else {
            auto body = [&]() {
                return upstream->exchange(query.get(), c.info);
            };
            // The UDP peer has no handler of its own. This thread reads the query and answers it
            // while the test thread waits in run_coro.
            std::thread answer([&] {
                auto [datagram, from] = server.udp.receive();
                server.udp.send_to(make_reply(datagram, {{192, 0, 2, 11}}), from);
            });
            ExchangeResult reply = run_coro(env.loop, body);
            // The join comes before the assertions: a failed ASSERT returns from the test, and
            // destroying a thread that is still joinable terminates the program.
            answer.join();
            ASSERT_TRUE(reply.has_value()) << reply.error()->str();
            EXPECT_EQ(server.tcp.queries(), tcp_before);
        }
        env.drop(upstream);
    }
}

// Only an answer with the query's id and question is taken, also a refusal without a
// question (an off-path sender need not guess the question then); the question's letter case
// may differ.
TEST_F(PlainUpstreamTest, DatagramsNotMatchingTheQueryAreSkipped) {
    UdpPeer server;
    UpstreamPtr upstream = env.make(server.address().str());
    ldns_pkt_ptr query = query_a("s.test.", 0x1111);
    Uint8Vector other_name = wire_of(query_a("t.test.", 0x1111).get());
    Uint8Vector other_type = wire_of(message::make_query("s.test.", message::QT_AAAA, 0x1111).get());
    Uint8Vector upper_case = wire_of(query_a("S.TEST.", 0x1111).get());
    std::thread answer([&] {
        auto [datagram, from] = server.receive();
        // Each wrong datagram but the first carries the right id 0x1111 or is too short to be a
        // message, so that one check at a time is put to the test. The addresses ending in 66, 67
        // and 68 would show in the result which wrong reply was taken.
        server.send_to(make_reply(datagram, {{192, 0, 2, 66}}, 0x2222), from);
        server.send_to({1, 2, 3}, from);
        server.send_to(questionless_reply(datagram, LDNS_RCODE_REFUSED), from);
        server.send_to(make_reply(other_name, {{192, 0, 2, 67}}), from);
        server.send_to(make_reply(other_type, {{192, 0, 2, 68}}), from);
        // Sent last, so the exchange must have passed over the five datagrams before it to return
        // 192.0.2.1.
        server.send_to(make_reply(upper_case, {{192, 0, 2, 1}}), from);
    });
    ExchangeResult reply = env.exchange(upstream, query.get());
    answer.join();
    ASSERT_TRUE(reply.has_value()) << reply.error()->str();
    EXPECT_EQ(plain_addresses_of(reply->get()), std::vector<std::string>{"192.0.2.1"});
    env.drop(upstream);
}

// Over TCP a refusal or rejection without a question answers the query at once (a connection
// has no off-path sender); a NOERROR reply without one is no answer.
TEST_F(PlainUpstreamTest, TcpReplyWithoutQuestionIsTakenWhenItRefuses) {
    struct Case {
        uint8_t rcode;
        bool taken;
    };
    for (const Case &c : {Case{LDNS_RCODE_REFUSED, true}, Case{LDNS_RCODE_FORMERR, true},
                 Case{LDNS_RCODE_SERVFAIL, true}, Case{LDNS_RCODE_NOERROR, false}}) {
        SCOPED_TRACE(int(c.rcode));
        FakeTcpDnsServer server([&c](const Uint8Vector &query) {
            return questionless_reply(query, c.rcode);
        });
        ASSERT_TRUE(server.bound());
        // The NOERROR case waits out this whole time, which is why it is short; the refusing
        // replies return as soon as they are read.
        UpstreamPtr upstream = env.make("tcp://" + server.address().str(), 500ms);
        ldns_pkt_ptr query = query_a("refused.test.", 0x5a5a);
        ExchangeResult reply = env.exchange(upstream, query.get());
        if (c.taken) {
            ASSERT_TRUE(reply.has_value()) << reply.error()->str();
            EXPECT_EQ(message::id(reply->get()), 0x5a5a);
            EXPECT_EQ(ldns_pkt_get_rcode(reply->get()), c.rcode);
        } else {
            ASSERT_TRUE(reply.has_error());
            EXPECT_EQ(reply.error()->code, DE_TIMED_OUT);
        }
        env.drop(upstream);
    }
}

TEST_F(PlainUpstreamTest, UdpTimeoutIsNotRetriedOverTcp) {
    // The TCP side would answer at once, so a fallback after the UDP time-out would turn the
    // expected error into a success.
    SplitServer server; // answers over TCP, never over UDP
    ASSERT_TRUE(server.tcp.bound() && server.udp.bound());
    UpstreamPtr upstream = env.make(server.tcp.address().str(), 300ms);
    ldns_pkt_ptr query = query_a("slow.test.");
    ExchangeResult reply = env.exchange(upstream, query.get());
    ASSERT_TRUE(reply.has_error());
    EXPECT_EQ(reply.error()->description(), "Timed out: Timed out while waiting for DNS reply via UDP");
    EXPECT_FALSE(server.udp.receive(0ms).first.empty()); // the query did go out
    // Counts connections, not queries, so even a connection opened without a request would fail
    // the test.
    EXPECT_EQ(server.tcp.accepted(), 0);
    env.drop(upstream);
}

TEST_F(PlainUpstreamTest, DestroyedUpstreamEndsItsExchanges) {
    FakeTcpDnsServer silent([](const Uint8Vector &) {
        return std::nullopt;
    });
    UdpPeer silent_udp;
    ldns_pkt_ptr query = query_a("gone.test.");
    for (std::string address : {"tcp://" + silent.address().str(), silent_udp.address().str()}) {
        SCOPED_TRACE(address);
        UpstreamPtr upstream = env.make(address, 500ms);
        Waiter<std::string> outcome;
        // The coroutine uses the lambda's captures after it is started, so body and outcome must
        // outlive it; waiting on outcome before the iteration ends sees to that.
        auto body = [&]() -> coro::Task<void> {
            ExchangeResult reply = co_await upstream->exchange(query.get(), nullptr);
            outcome.set(reply.has_error() ? reply.error()->description() : "reply");
        };
        env.loop.run([&] {
            coro::run_detached(body());
        });
        // Wait until the query has reached the peer. Dropping earlier could hit an exchange that
        // has not sent anything yet, which is a different case.
        if (address.starts_with("tcp")) {
            ASSERT_TRUE(silent.wait_for([&] {
                return silent.queries() > 0;
            }));
        } else {
            ASSERT_FALSE(silent_udp.receive().first.empty());
        }
        env.drop(upstream);
        EXPECT_EQ(outcome.wait(), "Shutting down");
    }
}

// A cancelled UDP exchange ends at once with its socket closed: its time-out lies beyond the
// test's wait. One cancelled before it starts sends nothing.
TEST_F(PlainUpstreamTest, CancelledUdpExchangeEndsAtOnce) {
    UdpPeer silent;
    ldns_pkt_ptr query = query_a("cancelled.test.");
    for (bool before_start : {false, true}) {
        SCOPED_TRACE(before_start);
        UpstreamPtr upstream = env.make(silent.address().str(), 1h);
        coro::Cancellation cancel;
        Waiter<std::string> outcome;
        auto body = [&]() -> coro::Task<void> {
            ExchangeResult reply = co_await upstream->exchange(query.get(), nullptr, &cancel);
            outcome.set(reply.has_error() ? reply.error()->description() : "reply");
        };
        // Cancelling and starting share one piece of work on the loop, so with before_start the
        // exchange finds the cancellation already set at its first step.
        env.loop.run([&] {
            if (before_start) {
                cancel.cancel();
            }
            coro::run_detached(body());
        });
        if (!before_start) {
            ASSERT_FALSE(silent.receive().first.empty());
            // The cancellation is triggered on the loop, where the exchange runs, and not from the
            // test thread.
            env.loop.run([&] {
                cancel.cancel();
            });
        }
        // The added text tells a cancelled exchange from one ended by the destruction of its
        // upstream, which reports a bare "Shutting down".
        EXPECT_EQ(outcome.wait(), "Shutting down: Exchange cancelled");
        if (before_start) {
            EXPECT_TRUE(silent.receive(0ms).first.empty());
        }
        env.drop(upstream);
    }
}

} // namespace
