/*
 * Exercises a DNS handler that takes queries from client flows on port 53, routes them to a user
 * proxy, a system proxy or a relay connection through the tunnel, and returns the answers. One
 * group of tests runs it inside a whole tunnel environment against a test server; the others drive
 * it directly, with static callbacks that record the events it raises. Servers that stay silent,
 * never read, send huge answers or drop names create the pressure under which its limits are
 * checked. Handler calls run on the event loop, and much of its reporting comes from a later loop
 * task, so an empty loop turn often stands between an action and its check.
 */
#include <ifaddrs.h>
#include <net/if.h>

#include <atomic>

#include <gtest/gtest.h>

#include "dns/proxy/dnsproxy.h"
#include "net/network_manager.h"
#include "vpn/socks_listener.h"
#include "vpn_dns_test_support.h"

using namespace qv;
using namespace qv::test;

namespace {

dns_message::Parsed parse(const Bytes &b) {
    return dns_message::parse({b.data(), b.size()});
}

/** The whole framed messages of a TCP stream. */
std::vector<Bytes> unframe(const Bytes &stream) {
    std::vector<Bytes> out;
    size_t off = 0;
    // `off` moves past whole messages only, so it cannot exceed the stream's size and the unsigned
    // subtraction cannot wrap. An empty stream gives no messages.
    while (stream.size() - off >= 2) {
        // The two-byte length is big-endian and does not count itself: the bytes 01 2c mean 300,
        // so the message fills the next 300 bytes and `off` advances by 302.
        size_t len = (size_t(stream[off]) << 8) | stream[off + 1];
        // An incomplete tail is left out rather than treated as an error, so callers can unframe a
        // growing stream again and again. For 00 03 a b c 00 05 x the result is one message of
        // three bytes, and the last three bytes wait for more.
        if (stream.size() - off - 2 < len) {
            break;
        }
        out.emplace_back(stream.begin() + ptrdiff_t(off + 2), stream.begin() + ptrdiff_t(off + 2 + len));
        off += 2 + len;
    }
    return out;
}

// Runs the handler inside a `DnsTunnelEnv`, with dnsmasq as the server that flows are addressed
// to. A test calls `start` first, since the environment needs the server's address and the mode
// and exclusions that decide each name's route.
class DnsHandlerThroughTunnel : public testing::Test {
protected:
    void start(uint32_t mode = VPN_MODE_GENERAL, std::string_view exclusions = "") {
        ASSERT_TRUE(server.running());
        env = std::make_unique<DnsTunnelEnv>(server.address().host_str(), mode, exclusions);
        ASSERT_TRUE(env->initialized);
    }
    // Looks the flow up with `find` so that asking about a flow without answers adds no entry to
    // the map. The count suits UDP flows, where an entry is one answer; the TCP tests unframe the
    // flow's stream instead, because an answer may arrive in pieces.
    size_t answers(uint64_t id) {
        auto it = env->listener->received.find(id);
        return it == env->listener->received.end() ? 0 : it->second.size();
    }
    /** Waits until flow `id` has `n` answers. */
    bool wait_answers(uint64_t id, size_t n) {
        // The comparison is exact: a flow that already has more than `n` answers does not satisfy
        // it. Tests that wait for 1 and then for 2 answers therefore also notice an unexpected
        // extra one.
        return env->wait([&] {
            return answers(id) == n;
        });
    }
    // Passes the events of the client's DNS proxy listener to the tunnel, as if they came from an
    // ordinary listener. It reads `dns_proxy_listener` at the time of the event, so that pointer
    // must be set before the listener can raise anything.
    static void forward_dns_proxy_listener(void *arg, ClientEvent what, void *data) {
        auto *e = static_cast<DnsTunnelEnv *>(arg);
        e->tunnel.listener_handler(e->client->dns_proxy_listener, what, data);
    }
    // Declared before `env`, so it is destroyed after it: the server is still there while the
    // tunnel environment shuts down.
    Dnsmasq server{true};
    std::unique_ptr<DnsTunnelEnv> env;
};

TEST_F(DnsHandlerThroughTunnel, UdpQueriesAreRelayedAndTheFlowClosesAfterTheLastAnswer) {
    start();
    uint64_t flow = env->open_flow(server.address(), 17);
    ASSERT_NE(flow, 0u);
    // Names with one record each: the server's answers do not vary.
    Bytes a = craft_query(0x0101, "excluded.test", 1);
    Bytes https = craft_query(0x0202, "https.plain.test", 65);
    // The flow ends with the answer to the last query it carries: both go in one turn.
    EXPECT_EQ(env->write_each(flow, {a, https}), (std::vector<int>{int(a.size()), int(https.size())}));
    // Waits for the close as well as the two answers, since the closing event may be seen after
    // the last answer.
    ASSERT_TRUE(env->wait([&] {
        return answers(flow) == 2 && env->listener->closed.count(flow) != 0;
    }));
    // The two answers may come back in either order, so they are looked up by query id instead of
    // by position.
    std::map<uint16_t, Bytes> by_id;
    for (const Bytes &answer : env->listener->received[flow]) {
        by_id[id_of(answer)] = answer;
    }
    // Names outside the exclusions: the server's answer byte for byte, ECH kept.
    EXPECT_EQ(by_id[0x0101], ask_udp(server.address(), a));
    // The direct question reuses the same query bytes, id included, so the two answers can be
    // compared whole. Any rewriting of the relayed answer, even of one byte, would show.
    EXPECT_EQ(by_id[0x0202], ask_udp(server.address(), https));
    // `strip_ech` serves as a detector here: it gives a value when the message has ECH to remove.
    // The equality above shows nothing was changed; this shows that there was something to strip.
    EXPECT_TRUE(dns_message::strip_ech(parse(by_id[0x0202])).has_value());
}

TEST_F(DnsHandlerThroughTunnel, TcpMessagesSplitOrJoinedAreEachAnswered) {
    start();
    uint64_t flow = env->open_flow(server.address(), 6);
    ASSERT_NE(flow, 0u);
    Bytes two = framed(craft_query(1, "multi.test", 1));
    Bytes second = framed(craft_query(2, "multi.test", 28));
    two.insert(two.end(), second.begin(), second.end());
    // Two whole messages go in one write, so the handler must find the second one behind the first
    // rather than take the write as a single query.
    EXPECT_EQ(env->write(flow, two), int(two.size()));
    Bytes split = framed(craft_query(3, "nx.test", 1));
    // The cut falls after the first byte, inside the length prefix itself, so the handler must
    // keep a single byte until it can even tell how long the message is.
    EXPECT_EQ(env->write(flow, Bytes(split.begin(), split.begin() + 1)), 1);
    EXPECT_EQ(env->write(flow, Bytes(split.begin() + 1, split.end())), int(split.size() - 1));
    std::vector<Bytes> got;
    ASSERT_TRUE(env->wait([&] {
        got = unframe(env->listener->stream(flow));
        // Accepts three or more here and checks for exactly three below, so a duplicated answer
        // fails at once with its count instead of making the wait run out.
        return got.size() >= 3;
    }));
    std::set<uint16_t> ids;
    for (const Bytes &answer : got) {
        ids.insert(id_of(answer));
    }
    EXPECT_EQ(ids, (std::set<uint16_t>{1, 2, 3}));
    EXPECT_EQ(got.size(), 3u);
    // A TCP flow stays until the client ends it.
    EXPECT_EQ(env->listener->closed.count(flow), 0u);
}

TEST_F(DnsHandlerThroughTunnel, LargeTcpAnswerArrivesWholeAsRoomReturns) {
    start();
    env->run([&] {
        // The budget is set before the flow opens, so the answer cannot arrive in one piece: the
        // application side takes 1000 bytes and then no more until a grant.
        env->listener->budget = 1000;
    });
    uint64_t flow = env->open_flow(server.address(), 6);
    ASSERT_NE(flow, 0u);
    Bytes query = framed(craft_query(9, "big.test", 16));
    EXPECT_EQ(env->write(flow, query), int(query.size()));
    ASSERT_TRUE(env->wait([&] {
        return env->listener->stream(flow).size() >= 1000;
    }));
    // The rest comes only when the application side reports room again.
    std::vector<Bytes> got;
    // Each pass looks for a whole message, and if there is none grants 1000 bytes more and waits
    // for the stream to grow. The first pass looks before any grant and the last one after 19 of
    // them; if the message is still not whole, the size check after the loop fails.
    for (int i = 0; i < 20; ++i) {
        size_t before = 0;
        env->run([&] {
            // The size is read on the loop in the same turn as the unframing, so the growth
            // awaited below is measured from the very bytes that were found incomplete.
            before = env->listener->stream(flow).size();
            got = unframe(env->listener->stream(flow));
        });
        if (!got.empty()) {
            break;
        }
        env->grant(flow, 1000);
        ASSERT_TRUE(env->wait([&] {
            return env->listener->stream(flow).size() > before;
        }));
    }
    ASSERT_EQ(got.size(), 1u);
    // An answer of over 4096 bytes takes at least five portions of 1000, so it shows that the
    // pieces were joined in order across several grants.
    EXPECT_GT(got[0].size(), 4096u);
    EXPECT_EQ(id_of(got[0]), 9);
    EXPECT_EQ(parse(got[0]).kind, dns_message::KIND_ANSWER);
}

// More queries than a TUN window holds on one TCP flow, written in chunks that cut messages
// apart: the handler reports every byte taken (DATA_SENT, which reopens the window) and every
// query is answered. A server that answers any number of queries per connection serves the
// system proxy, stands in for the user proxy and is the addressed server of the relay.
TEST(DnsHandlerFlowControl, TcpFlowHasEveryQueryByteReportedTakenOnEachRoute) {
    EchoDnsServer echo;
    ASSERT_TRUE(echo.running());
    struct Case {
        const char *route;
        const char *name;
        bool user_client;
    };
    // The route follows from the exclusions and the user client. In general mode excluded.test
    // goes to the system proxy; multi.test goes to the user proxy when its client was started, and
    // through the relay when it was not.
    for (const Case &c : {Case{"user proxy", "multi.test", true}, Case{"system proxy", "excluded.test", false},
                 Case{"relay", "multi.test", false}}) {
        SCOPED_TRACE(c.route);
        auto env = std::make_unique<DnsTunnelEnv>(echo.address().host_str(), VPN_MODE_GENERAL, "excluded.test");
        ASSERT_TRUE(env->initialized);
        if (c.user_client) {
            env->run([&] {
                EXPECT_TRUE(env->handler->start_proxy_client(DNS_PROXY_USER, echo.address(), echo.address()));
            });
        }
        uint64_t flow = env->open_flow(echo.address(), 6);
        ASSERT_NE(flow, 0u);
        Bytes stream;
        uint16_t count = 0;
        // Adds queries until the stream holds at least 40,960 bytes. `count` also serves as the
        // next id, so ids run from 0 to count - 1 and the set of answered ids reveals a missing or
        // repeated one.
        while (stream.size() < 40 * 1024) {
            Bytes q = framed(craft_query(count++, c.name, 1));
            stream.insert(stream.end(), q.begin(), q.end());
        }
        // Pieces of 1000 bytes do not line up with message boundaries, so messages are cut at
        // varying points, length prefixes possibly among them. The last piece is what is left and
        // may be shorter.
        for (size_t off = 0; off < stream.size(); off += 1000) {
            size_t n = std::min<size_t>(1000, stream.size() - off);
            EXPECT_EQ(env->write(flow, Bytes(stream.begin() + ptrdiff_t(off), stream.begin() + ptrdiff_t(off + n))),
                    int(n));
        }
        std::vector<Bytes> got;
        size_t consumed = 0;
        // Both totals must be met together: answers alone would not show that the window reopened,
        // and consumed bytes alone would not show that the queries were served. The last values
        // seen are kept outside the lambda for the failure message.
        EXPECT_TRUE(env->wait([&] {
            got = unframe(env->listener->stream(flow));
            consumed = env->listener->consumed[flow];
            return got.size() == count && consumed == stream.size();
        })) << got.size() << " answers of " << count << ", " << consumed << " bytes of " << stream.size();
        std::set<uint16_t> ids;
        for (const Bytes &answer : got) {
            ids.insert(id_of(answer));
        }
        EXPECT_EQ(ids.size(), count);
    }
}

TEST_F(DnsHandlerThroughTunnel, ExcludedAnswerTeachesItsAddressesAndLosesEch) {
    // Selective mode sends excluded names through the endpoint to the addressed server.
    start(VPN_MODE_SELECTIVE, "excluded.test https.excluded.test");
    uint64_t flow = env->open_flow(server.address(), 17);
    ASSERT_NE(flow, 0u);
    // Checks the address before any query, so that the changed status at the end of the test can
    // be put down to the answer and not to the exclusions themselves.
    env->run([&] {
        EXPECT_EQ(env->client->domain_filter.match_tag({SocketAddress("192.0.2.7", 443), {}}).status,
                uint32_t(DFMS_NOT_MATCHED));
    });
    Bytes a = craft_query(0x0a0a, "excluded.test", 1);
    Bytes https = craft_query(0x0b0b, "https.excluded.test", 65);
    // Asks the server directly first: its own answer does carry ECH, so the absence of it in the
    // relayed answer means that the handler removed it.
    ASSERT_TRUE(dns_message::strip_ech(parse(ask_udp(server.address(), https))).has_value());
    env->write_each(flow, {a, https});
    ASSERT_TRUE(env->wait([&] {
        return answers(flow) == 2;
    })) << answers(flow);
    for (const Bytes &answer : env->listener->received[flow]) {
        dns_message::Parsed parsed = parse(answer);
        EXPECT_EQ(parsed.kind, dns_message::KIND_ANSWER);
        if (id_of(answer) == 0x0b0b) {
            EXPECT_FALSE(dns_message::strip_ech(parsed).has_value());
        }
    }
    // The exclusions name domains, not addresses. The address changes from not matched to suspect
    // since the answer for excluded.test linked it to an excluded name, which lets later
    // connections to it be recognised.
    env->run([&] {
        EXPECT_EQ(env->client->domain_filter.match_tag({SocketAddress("192.0.2.7", 443), {}}).status,
                uint32_t(DFMS_SUSPECT));
    });
}

TEST_F(DnsHandlerThroughTunnel, KillSwitchDropsQueriesWhileNotConnected) {
    start();
    LogLines log;
    uint64_t flow = env->open_flow(server.address(), 17);
    ASSERT_NE(flow, 0u);
    env->run([&] {
        // Both flags matter: with the kill switch on, the missing connection causes a drop, while
        // the same missing connection with the switch off sends the query to the system proxy, as
        // the second half of the test shows.
        env->client->connected = false;
        env->client->kill_switch_on = true;
    });
    env->write(flow, craft_query(1, "multi.test", 1));
    // Both queries carry the same name, so the two log lines are told apart by their routes. The
    // results are kept and checked after the log stops.
    bool dropped = log.logged("qname: multi.test dropped: not connected, kill switch enabled");
    env->run([&] {
        env->client->kill_switch_on = false;
    });
    env->write(flow, craft_query(2, "multi.test", 1));
    bool to_system = log.logged("qname: multi.test -> system DNS proxy (not connected)");
    log.stop();
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(to_system);
    // The system proxy answers the second; the dropped first keeps the flow open.
    ASSERT_TRUE(wait_answers(flow, 1));
    // Of the two ids sent, the one answer carries id 2, which shows that the first query was
    // really dropped and not just delayed until the switch went off.
    EXPECT_EQ(id_of(env->listener->received[flow][0]), 2);
    EXPECT_EQ(env->listener->closed.count(flow), 0u);
}

// The client's tunnel knows whether the endpoint session is open; the client's own state
// stands in only when it has no tunnel.
TEST_F(DnsHandlerThroughTunnel, EndpointSessionOpenIsTheTunnelsFlag) {
    start();
    LogLines log;
    uint64_t flow = env->open_flow(server.address(), 17);
    ASSERT_NE(flow, 0u);
    env->run([&] {
        // A tunnel whose endpoint session never opened, while the client's state says connected.
        env->client->tunnel = std::make_unique<Tunnel>();
        // The kill switch stays on for both queries. The first is dropped because the new tunnel's
        // session is not open; the second passes although nothing but the tunnel has changed.
        env->client->kill_switch_on = true;
    });
    env->write(flow, craft_query(1, "multi.test", 1));
    bool dropped = log.logged("qname: multi.test dropped: not connected, kill switch enabled");
    env->run([&] {
        // Without a tunnel the handler falls back on the client's own connected state, which is
        // still true, so the kill switch has no reason to hold the next query.
        env->client->tunnel.reset();
    });
    env->write(flow, craft_query(2, "multi.test", 1));
    log.stop();
    EXPECT_TRUE(dropped);
    ASSERT_TRUE(wait_answers(flow, 1));
    EXPECT_EQ(id_of(env->listener->received[flow][0]), 2);
}

TEST_F(DnsHandlerThroughTunnel, SystemProxyRouteGoesThroughItsDnsClient) {
    // General mode sends excluded names to the system proxy, which serves dnsmasq.
    start(VPN_MODE_GENERAL, "excluded.test");
    env->run([&] {
        ASSERT_NE(env->handler->proxy(DNS_PROXY_SYSTEM), nullptr);
        // Only IPv4 system servers: no IPv6 system proxy.
        EXPECT_EQ(env->handler->proxy(DNS_PROXY_SYSTEM_IPV6), nullptr);
    });
    // One flow of each protocol goes through the same system proxy, with different ids, so that an
    // answer delivered to the wrong flow would be noticed.
    uint64_t udp = env->open_flow(server.address(), 17);
    uint64_t tcp = env->open_flow(server.address(), 6);
    ASSERT_NE(udp, 0u);
    ASSERT_NE(tcp, 0u);
    env->write(udp, craft_query(0x5151, "excluded.test", 1));
    env->write(tcp, framed(craft_query(0x5252, "excluded.test", 1)));
    std::vector<Bytes> tcp_answers;
    ASSERT_TRUE(env->wait([&] {
        tcp_answers = unframe(env->listener->stream(tcp));
        return answers(udp) == 1 && tcp_answers.size() == 1;
    }));
    EXPECT_EQ(id_of(env->listener->received[udp][0]), 0x5151);
    EXPECT_EQ(id_of(tcp_answers[0]), 0x5252);
    EXPECT_EQ(parse(tcp_answers[0]).addresses.size(), 1u);
    // The UDP flow's only query is answered: it closes.
    ASSERT_TRUE(env->wait([&] {
        // The close is waited for separately because it may follow the answer in a later loop
        // turn.
        return env->listener->closed.count(udp) != 0;
    }));
    // The system route also feeds the domain filter: as with answers that came through the
    // endpoint, the address in the answer becomes suspect.
    env->run([&] {
        EXPECT_EQ(env->client->domain_filter.match_tag({SocketAddress("192.0.2.7", 443), {}}).status,
                uint32_t(DFMS_SUSPECT));
    });
}

TEST_F(DnsHandlerThroughTunnel, FlowsToAnIpv6ServerUseTheIpv6SystemProxyWhileItExists) {
    start(VPN_MODE_GENERAL, "excluded.test");
    SilentServer silent;
    env->run([&] {
        // The two system slots get different servers, so the slot that was used shows in the
        // outcome: dnsmasq answers, while the silent server merely notes that it was asked.
        EXPECT_TRUE(env->handler->start_proxy_client(DNS_PROXY_SYSTEM, server.address(), server.address()));
        EXPECT_TRUE(env->handler->start_proxy_client(
                DNS_PROXY_SYSTEM_IPV6, silent.address(), silent.address()));
    });
    SocketAddress ipv6_server("::1", 53);
    uint64_t flow = env->open_flow(ipv6_server, 17);
    ASSERT_NE(flow, 0u);
    env->write(flow, craft_query(1, "excluded.test", 1));
    // The silent server's receipt of the query is the proof that a flow to an IPv6 server chose
    // the IPv6 slot. The test waits for it before stopping that client, or the query might never
    // have been sent.
    ASSERT_TRUE(silent.wait_query());
    env->run([&] {
        env->handler->stop_proxy_client(DNS_PROXY_SYSTEM_IPV6);
    });
    // The same flow is used again: the route is chosen for each query, so once the IPv6 client is
    // gone the flow falls back on the IPv4 system proxy without being reopened.
    env->write(flow, craft_query(2, "excluded.test", 1));
    ASSERT_TRUE(wait_answers(flow, 1));
    EXPECT_EQ(id_of(env->listener->received[flow][0]), 2);
}

TEST_F(DnsHandlerThroughTunnel, WithOnlyAnIpv6SystemProxyIpv4FlowsUseIt) {
    start(VPN_MODE_GENERAL, "excluded.test");
    env->run([&] {
        // Only IPv6 system servers: the IPv4 slot is empty, the IPv6 one serves dnsmasq.
        env->handler->stop_proxy_client(DNS_PROXY_SYSTEM);
        // The fallback works in this direction too: a flow to an IPv4 server finds its own slot
        // empty and takes the IPv6 one. An answer can come only if it does, as the server sits
        // behind that slot.
        EXPECT_TRUE(env->handler->start_proxy_client(DNS_PROXY_SYSTEM_IPV6, server.address(), server.address()));
    });
    uint64_t flow = env->open_flow(server.address(), 17);
    ASSERT_NE(flow, 0u);
    env->write(flow, craft_query(0x7171, "excluded.test", 1));
    ASSERT_TRUE(wait_answers(flow, 1));
    EXPECT_EQ(id_of(env->listener->received[flow][0]), 0x7171);
}

TEST_F(DnsHandlerThroughTunnel, KillSwitchLetsTheApplicationsOwnNamesThrough) {
    start();
    env->run([&] {
        env->client->connected = false;
        env->client->kill_switch_on = true;
        // Registers the name as one that the application itself asks for. The kill switch lets
        // such a name through while not connected; multi.test is not registered and serves as the
        // counterexample in the same turn.
        vpn_network_manager_add_app_request_domain("excluded.test", -1);
    });
    uint64_t flow = env->open_flow(server.address(), 17);
    ASSERT_NE(flow, 0u);
    env->write_each(flow, {craft_query(1, "multi.test", 1), craft_query(2, "excluded.test", 1)});
    ASSERT_TRUE(wait_answers(flow, 1));
    EXPECT_EQ(id_of(env->listener->received[flow][0]), 2);
    // The dropped query keeps the flow open.
    EXPECT_EQ(env->listener->closed.count(flow), 0u);
}

TEST_F(DnsHandlerThroughTunnel, OrdinaryNamesGoToTheUserProxyWhileItsClientExistsElseThroughTheTunnel) {
    start(VPN_MODE_GENERAL, "excluded.test");
    SilentServer user;
    env->run([&] {
        // A silent server stands in for the user proxy.
        EXPECT_TRUE(env->handler->start_proxy_client(DNS_PROXY_USER, user.address(), user.address()));
    });
    uint64_t flow = env->open_flow(server.address(), 17);
    ASSERT_NE(flow, 0u);
    env->write_each(flow, {craft_query(1, "multi.test", 1), craft_query(2, "excluded.test", 1)});
    // The silent server proves where multi.test went. As it gives no answer, the one answer
    // awaited next must belong to the excluded name.
    ASSERT_TRUE(user.wait_query());
    // The excluded name still went to the system proxy.
    ASSERT_TRUE(wait_answers(flow, 1));
    EXPECT_EQ(id_of(env->listener->received[flow][0]), 2);
    env->run([&] {
        // Stopping the client empties the user slot, and the next ordinary name on the same flow
        // goes through the tunnel. The second answer has id 3, so the query stuck at the silent
        // server did not produce it.
        env->handler->stop_proxy_client(DNS_PROXY_USER);
    });
    env->write(flow, craft_query(3, "multi.test", 1));
    ASSERT_TRUE(wait_answers(flow, 2));
    EXPECT_EQ(id_of(env->listener->received[flow][1]), 3);
}

/** An IPv4 address of this machine's own beyond loopback; empty when it has none. */
std::string own_non_loopback_ipv4() {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        return {};
    }
    std::string found;
    // The loop ends at the first address found, so the result depends on the order in which the
    // system lists its interfaces.
    for (ifaddrs *a = list; a != nullptr && found.empty(); a = a->ifa_next) {
        // An interface may be listed without an address, so the pointer is tested before the
        // family is read. Interfaces that are down are passed over, since a server could not be
        // reached on them.
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET && (a->ifa_flags & IFF_UP) != 0
                && (a->ifa_flags & IFF_LOOPBACK) == 0) {
            found = SocketAddress(a->ifa_addr).host_str();
        }
    }
    // The text has been copied into `found` by now, so the list can be freed before returning. The
    // one earlier return is on failure, when there is no list to free.
    freeifaddrs(list);
    return found;
}

// The whole user route: once the client has its DNS proxy listener, the tunnel's new
// parameters start the user proxy, whose upstream traffic goes through that listener with the
// run's credentials (the DNS library reaches loopback upstreams directly, so the upstream
// listens on an address of this machine's own; its packets stay on the machine).
TEST_F(DnsHandlerThroughTunnel, UserProxyReachesItsUpstreamThroughTheDnsProxyListener) {
    std::string own = own_non_loopback_ipv4();
    // Skipped rather than failed: a machine or container with nothing but loopback cannot show the
    // route, because the traffic to a loopback upstream would bypass the listener.
    if (own.empty()) {
        GTEST_SKIP() << "no IPv4 address beyond loopback";
    }
    Dnsmasq upstream(false, own);
    ASSERT_TRUE(upstream.running());
    start();
    LogLines log;
    bool updated = false;
    env->run([&] {
        env->client->listener_config.dns_upstreams = {upstream.address().str()};
        // The credentials given to the client must equal those in the listener's configuration
        // below. The user proxy presents the former, and the listener checks them against the
        // latter.
        env->client->dns_proxy_credentials = {"run-user", "run-secret"};
        VpnSocksListenerConfig config{};
        config.username = "run-user";
        config.password = "run-secret";
        auto socks = std::make_shared<SocksListener>(config);
        // The client holds the listener before `init`, since the forwarding callback looks it up
        // there as soon as an event arrives.
        env->client->dns_proxy_listener = socks;
        ASSERT_EQ(socks->init(env->client.get(), {&forward_dns_proxy_listener, env.get()}), CLIR_OK);
        // Called after the listener is up, since the new parameters carry its address to the user
        // proxy. The result is checked outside the loop turn, and the proxy's presence inside it.
        updated = env->tunnel.update_dns_handler_parameters();
        ASSERT_NE(env->handler->proxy(DNS_PROXY_USER), nullptr);
    });
    ASSERT_TRUE(updated);
    uint64_t flow = env->open_flow(server.address(), 17);
    ASSERT_NE(flow, 0u);
    env->write(flow, craft_query(0x6161, "multi.test", 1));
    ASSERT_TRUE(wait_answers(flow, 1));
    const Bytes &answer = env->listener->received[flow][0];
    EXPECT_EQ(id_of(answer), 0x6161);
    // The two addresses belong to the server's answer for multi.test, so a reply made up on the
    // way, such as an empty or failed one, would not pass.
    EXPECT_EQ(parse(answer).addresses.size(), 2u);
    EXPECT_TRUE(log.logged("qname: multi.test -> DNS proxy"));
    env->run([&] {
        // The handler goes first, because its user proxy sends its upstream traffic through the
        // listener. The listener is shut down after that and released last, while the client and
        // tunnel it reports to still exist.
        env->handler->deinit();
        env->client->dns_proxy_listener->deinit();
        env->client->dns_proxy_listener.reset();
    });
}

TEST(DnsHandlerSystemServers, SplitByAddressFamily) {
    SystemDnsServers servers;
    // The entries cover the forms an address can take: bare, bracketed with a port, a name with a
    // resolved host, and a URL. A resolved address decides the family of a name, so dns.test goes
    // to the IPv6 set, while an IPv6 host inside a URL does not and stays in the IPv4 set.
    servers.main = {{"192.0.2.1", std::nullopt}, {"[2001:db8::1]:5353", std::nullopt}, {"2001:db8::2", std::nullopt},
            {"dns.test", SocketAddress("2001:db8::3", 53)}, {"https://[2001:db8::4]/dns-query", std::nullopt},
            {"192.0.2.5:53", SocketAddress("192.0.2.5", 53)}};
    servers.fallback = {"tls://dns.test", "2001:db8::6", "192.0.2.7"};
    servers.additional = {"[2001:db8::8]:53", "192.0.2.9"};
    SystemDnsServerSets sets = split_system_dns_servers(servers);
    auto texts = [](const std::vector<SystemDnsServer> &list) {
        std::vector<std::string> out;
        for (const SystemDnsServer &s : list) {
            out.push_back(s.address);
        }
        return out;
    };
    EXPECT_EQ(texts(sets.ipv4.main),
            (std::vector<std::string>{"192.0.2.1", "https://[2001:db8::4]/dns-query", "192.0.2.5:53"}));
    EXPECT_EQ(texts(sets.ipv6.main), (std::vector<std::string>{"[2001:db8::1]:5353", "2001:db8::2", "dns.test"}));
    // The resolved address must travel with its server: without it the proxy would have only the
    // name dns.test and would need another way to resolve it.
    EXPECT_TRUE(sets.ipv6.main[2].resolved_host.has_value());
    EXPECT_EQ(sets.ipv4.fallback, (std::vector<std::string>{"tls://dns.test", "192.0.2.7"}));
    EXPECT_EQ(sets.ipv6.fallback, (std::vector<std::string>{"2001:db8::6"}));
    EXPECT_EQ(sets.ipv4.additional, (std::vector<std::string>{"192.0.2.9"}));
    EXPECT_EQ(sets.ipv6.additional, (std::vector<std::string>{"[2001:db8::8]:53"}));

    // The built-in servers: two for each proxy.
    sets = split_system_dns_servers(builtin_system_dns_servers());
    EXPECT_EQ(sets.ipv4.main.size(), 2u);
    EXPECT_EQ(sets.ipv6.main.size(), 2u);
    // Parsing each address as IPv4 confirms that the split is right for the built-in list too and
    // not just even in number.
    for (const SystemDnsServer &s : sets.ipv4.main) {
        EXPECT_TRUE(SocketAddress(s.address, 0).is_ipv4()) << s.address;
    }
}

/** The handler with real proxies for loopback servers, and recording handlers in place of the tunnel. */
class DnsHandlerLifecycle : public testing::Test {
protected:
    // The order of creation matters: the managers come first, the system servers are set before a
    // handler reads them, and the client is built on the managers last. One IPv4 and one IPv6
    // server make both system proxies start.
    void SetUp() override {
        ASSERT_TRUE(server.running());
        loop.run([&] {
            manager.dns_manager = dns_manager_create();
            manager.socket_manager = socket_manager_create();
            set_system_servers({server.address().str(), "[::1]:5353"});
            VpnClientParameters p{loop.loop(), &manager, {}};
            client = std::make_unique<VpnClient>(p);
            // Without a tunnel the handler takes the client's own `connected` flag for the state
            // of the endpoint session, so the test sets that flag by hand.
            client->tunnel.reset();
            client->connected = true;
        });
    }
    // Takes things down in the reverse order of use, on the loop: the handler uses the client, and
    // the client uses the managers.
    void TearDown() override {
        loop.run([&] {
            handler.reset();
            client.reset();
            socket_manager_destroy(manager.socket_manager);
            dns_manager_destroy(manager.dns_manager);
        });
    }
    void set_system_servers(const std::vector<std::string> &main) {
        SystemDnsServers servers;
        for (const std::string &text : main) {
            servers.main.push_back({text, std::nullopt});
        }
        dns_manager_set_system_servers(manager.dns_manager, servers);
    }
    // With no upstreams the result describes a handler without a user proxy. With some, a listener
    // address and credentials are filled in as well, so that the user proxy has all it needs to
    // start.
    DnsHandlerParameters parameters(std::vector<std::string> upstreams = {}) {
        DnsHandlerParameters p;
        p.cert_verify_func = &accept_any_certificate;
        for (std::string &u : upstreams) {
            p.dns_upstreams.push_back({std::move(u)});
        }
        if (!p.dns_upstreams.empty()) {
            // Nothing listens there: the proxy starts, its upstream traffic would fail.
            p.listener_address = SocketAddress("127.0.0.1", 9);
            p.listener_credentials = {"user", "secret"};
        }
        return p;
    }
    bool initialize(DnsHandlerParameters p) {
        // Assigning the new handler destroys the one before it, so a test may call this more than
        // once. The old handler is gone by the time the new one is initialised, and their proxies
        // do not exist side by side.
        handler = std::make_unique<DnsHandlerImpl>(1, std::move(p));
        return handler->initialize(client.get(), client.get(), {&ignore_upstream, this}, {&on_listener, this});
    }
    // Gives the TCP and UDP ports of a slot's proxy, or 0 and 0 when the slot is empty. Comparing
    // pairs taken before and after an action shows whether the proxy was replaced, as a new one
    // listens on new ports.
    std::pair<uint16_t, uint16_t> ports(DnsProxySlot slot) {
        const DnsProxyAccessor *proxy = handler->proxy(slot);
        return proxy == nullptr ? std::pair<uint16_t, uint16_t>{}
                                : std::pair{proxy->listen_address(true).port(), proxy->listen_address(false).port()};
    }
    static void ignore_upstream(void *, ServerEvent, void *) {
    }
    static void on_listener(void *arg, ClientEvent what, void *) {
        auto *self = static_cast<DnsHandlerLifecycle *>(arg);
        // Counts requests for a relay connection without completing them, so a relay stays pending
        // and the count tells how many queries took that route.
        self->relay_requests += what == CLIENT_EVENT_CONNECT_REQUEST ? 1 : 0;
    }

    Dnsmasq server;
    Loop loop;
    VpnNetworkManager manager{};
    std::unique_ptr<VpnClient> client;
    std::unique_ptr<DnsHandlerImpl> handler;
    int relay_requests = 0;
};

TEST_F(DnsHandlerLifecycle, InitializeStartsTheSystemProxiesAndTheUserOneWithUpstreams) {
    LogLines log;
    loop.run([&] {
        DnsHandlerParameters none = parameters();
        // The certificate check is required: without it initialisation fails before any proxy
        // starts, as the empty system slot shows.
        none.cert_verify_func = nullptr;
        EXPECT_FALSE(initialize(std::move(none)));
        EXPECT_EQ(handler->proxy(DNS_PROXY_SYSTEM), nullptr);
        // Succeeds without upstreams: a missing user proxy is a valid state, while both system
        // proxies are still expected to run.
        EXPECT_TRUE(initialize(parameters()));
        EXPECT_EQ(handler->proxy(DNS_PROXY_USER), nullptr);
        ASSERT_NE(handler->proxy(DNS_PROXY_SYSTEM), nullptr);
        ASSERT_NE(handler->proxy(DNS_PROXY_SYSTEM_IPV6), nullptr);
    });
    EXPECT_TRUE(log.logged("initialize: Cert verify handler is not set"));
    EXPECT_TRUE(log.logged("start_dns_proxy: User DNS servers empty"));
    EXPECT_TRUE(log.logged("start_system_dns_proxy: System DNS proxy listening on 127.0.0.1:"));
    EXPECT_TRUE(log.logged("start_system_dns_proxy: System (IPv6) DNS proxy listening on 127.0.0.1:"));
    // The IPv4 system proxy serves dnsmasq.
    SocketAddress udp;
    // Proxy accessors are read on the loop; the address is copied out so that the blocking
    // question below can be asked from the test's own thread.
    loop.run([&] {
        udp = handler->proxy(DNS_PROXY_SYSTEM)->listen_address(false);
    });
    Bytes answer = ask_udp(udp, craft_query(7, "excluded.test", 1));
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(parse(answer).addresses.size(), 1u);

    loop.run([&] {
        // New parameters can add a user proxy to a running handler. It needs no second
        // initialisation, and success is reported by the return value.
        EXPECT_TRUE(handler->update_parameters(parameters({server.address().str()})));
        EXPECT_NE(handler->proxy(DNS_PROXY_USER), nullptr);
    });
    EXPECT_TRUE(log.logged("update_parameters: Restarting DNS proxy with new parameters"));
    EXPECT_TRUE(log.logged("start_dns_proxy: DNS proxy listening on 127.0.0.1:"));
}

TEST_F(DnsHandlerLifecycle, RestartsReplaceOnlyTheProxiesTheyConcern) {
    LogLines log;
    std::pair<uint16_t, uint16_t> user, system, system6;
    loop.run([&] {
        ASSERT_TRUE(initialize(parameters({server.address().str()})));
        user = ports(DNS_PROXY_USER);
        system = ports(DNS_PROXY_SYSTEM);
        system6 = ports(DNS_PROXY_SYSTEM_IPV6);
        // The ports are compared within the same loop turn, so the restart must be complete when
        // the call returns. The user proxy does not depend on the system's servers and keeps its
        // ports.
        handler->on_network_change();
        EXPECT_EQ(ports(DNS_PROXY_USER), user);
        EXPECT_NE(ports(DNS_PROXY_SYSTEM), system);
        EXPECT_NE(ports(DNS_PROXY_SYSTEM_IPV6), system6);
        // An empty slot has ports 0 and 0, which would also differ from the old pair; this check
        // tells a restarted proxy from one that merely vanished.
        EXPECT_NE(ports(DNS_PROXY_SYSTEM_IPV6).first, 0);
    });
    EXPECT_TRUE(log.logged("Restarting system DNS proxy"));

    // New system servers, IPv4 only: the DNS manager's notice restarts them, without an IPv6 proxy.
    loop.run([&] {
        system = ports(DNS_PROXY_SYSTEM);
        set_system_servers({server.address().str()});
    });
    // The change reaches the handler through the DNS manager's notice and not through a direct
    // call, so the result has to be waited for. The disappearance of the IPv6 proxy is the sign
    // that the restart has happened.
    ASSERT_TRUE(Waiter().wait(loop, [&] {
        return handler->proxy(DNS_PROXY_SYSTEM_IPV6) == nullptr;
    }));
    loop.run([&] {
        EXPECT_NE(ports(DNS_PROXY_SYSTEM), system);
        EXPECT_NE(handler->proxy(DNS_PROXY_SYSTEM), nullptr);
        EXPECT_EQ(ports(DNS_PROXY_USER), user);

        // An invalid listener address stops the user proxy.
        DnsHandlerParameters p = parameters({server.address().str()});
        // The unspecified address is not one that a proxy can connect to. Rejecting it also
        // removes the proxy that was running, so the handler does not go on with parameters that
        // no longer hold.
        p.listener_address = SocketAddress("0.0.0.0", 1080);
        EXPECT_FALSE(handler->update_parameters(std::move(p)));
        EXPECT_EQ(handler->proxy(DNS_PROXY_USER), nullptr);
    });
    EXPECT_TRUE(log.logged("start_dns_proxy: DNS proxy listener address is invalid: 0.0.0.0:1080"));
}

TEST_F(DnsHandlerLifecycle, AProxyThatFailsToStartIsLoggedAndItsRouteFallsBack) {
    LogLines log;
    loop.run([&] {
        ASSERT_TRUE(initialize(parameters()));
        // A user proxy that cannot start: ordinary names go through the tunnel.
        EXPECT_FALSE(handler->update_parameters(parameters({"bogus://upstream"})));
        // The slot is empty after the failure, and the query below shows the consequence: it
        // raises one request for a relay, just as if no upstreams had been configured.
        EXPECT_EQ(handler->proxy(DNS_PROXY_USER), nullptr);
        TunnelAddressPair pair{SocketAddress("10.0.0.2", 4000), SocketAddress("192.0.2.53", 53)};
        uint64_t flow = handler->open_connection(&pair, 17, "app");
        Bytes q = craft_query(1, "multi.test", 1);
        handler->send(flow, q.data(), q.size());
        EXPECT_EQ(relay_requests, 1);
    });
    EXPECT_TRUE(log.logged("start_dns_proxy: Failed to start DNS proxy"));

    // The IPv4 system proxy fails: initialisation fails, the IPv6 one is never tried.
    loop.run([&] {
        // The first system server cannot be used and the second can. Since the IPv4 proxy is
        // started first and its failure ends initialisation, the IPv6 slot stays empty and its
        // failure message is never logged.
        set_system_servers({"bogus://upstream", "[::1]:5353"});
        EXPECT_FALSE(initialize(parameters()));
        EXPECT_EQ(handler->proxy(DNS_PROXY_SYSTEM), nullptr);
        EXPECT_EQ(handler->proxy(DNS_PROXY_SYSTEM_IPV6), nullptr);
    });
    EXPECT_TRUE(log.logged("start_system_dns_proxy: Failed to start system DNS proxy"));
    EXPECT_FALSE(log.logged("Failed to start system (IPv6) DNS proxy"));
}

/** The handler alone, with recording handlers in place of the tunnel. */
class DnsHandlerFaces : public testing::Test {
protected:
    struct Raised {
        std::vector<std::pair<ServerEvent, uint64_t>> upstream;
        std::vector<std::pair<ClientEvent, uint64_t>> listener;
        std::vector<Bytes> reads;
        /** Lengths of SERVER_EVENT_DATA_SENT and of CLIENT_EVENT_DATA_SENT, in order. */
        std::vector<size_t> upstream_sent;
        std::vector<size_t> listener_sent;
        // Given back for each query offered to the tunnel side. 0 refuses it and 1 serves for a
        // datagram; the TCP tests set INT32_MAX, more than any query stream here, so that what is
        // offered counts as taken whole.
        int read_result = 1;
        /** What SERVER_EVENT_READ takes at most (the app side), what it took, and its last offer. */
        size_t upstream_read_result = 0;
        Bytes upstream_taken;
        size_t upstream_offered = 0;
        /** Called inside each CLIENT_EVENT_READ, after it is recorded. */
        std::function<void(uint64_t)> on_read;
        /** Relay connections the test has let through. */
        std::set<uint64_t> completed;
        /** Flows whose SERVER_EVENT_READ takes at most this much (used up as it takes). */
        std::map<uint64_t, size_t> budgets;
        /** What SERVER_EVENT_READ took on each flow, and when each took something. */
        std::map<uint64_t, size_t> taken_by;
        std::vector<std::pair<uint64_t, std::chrono::steady_clock::time_point>> read_times;
    };

    void SetUp() override {
        loop.run([&] {
            manager.dns_manager = dns_manager_create();
            manager.socket_manager = socket_manager_create();
            // A loopback port nothing answers on: the system proxy is never asked here.
            SystemDnsServers servers;
            // A single IPv4 server gives one system proxy, enough for initialisation to succeed.
            // The tests that need a proxy to answer put their own server in a slot afterwards.
            servers.main.push_back({"127.0.0.1:9", std::nullopt});
            dns_manager_set_system_servers(manager.dns_manager, servers);
            VpnClientParameters p{loop.loop(), &manager, {}};
            client = std::make_unique<VpnClient>(p);
            client->tunnel.reset();
            client->connected = true;
            DnsHandlerParameters parameters;
            parameters.cert_verify_func = &accept_any_certificate;
            handler = std::make_unique<DnsHandlerImpl>(1, std::move(parameters));
            ASSERT_TRUE(handler->initialize(client.get(), client.get(), {&on_upstream, &raised}, {&on_listener, &raised}));
        });
    }
    void TearDown() override {
        loop.run([&] {
            handler.reset();
            client.reset();
            socket_manager_destroy(manager.socket_manager);
            dns_manager_destroy(manager.dns_manager);
        });
    }
    // Plays the application side. It takes as much of an answer as the flow's budget allows, or up
    // to `upstream_read_result` for a flow without a budget, and reports the amount in `result`;
    // by default that is nothing, which leaves the answer with the handler.
    static void on_upstream(void *arg, ServerEvent what, void *data) {
        auto *r = static_cast<Raised *>(arg);
        // Apart from a read, the event's data is taken as a pointer to the flow's id, either the
        // id itself or a structure that begins with it. The data-sent event relies on that layout.
        uint64_t id = what == SERVER_EVENT_READ ? static_cast<ServerReadEvent *>(data)->id : *static_cast<uint64_t *>(data);
        r->upstream.emplace_back(what, id);
        if (what == SERVER_EVENT_READ) {
            auto *e = static_cast<ServerReadEvent *>(data);
            auto budget = r->budgets.find(e->id);
            // A budget is used up as it is taken: with 8192 left and 60002 bytes offered, 8192 are
            // taken and the next offer gets nothing until the test adds more. The shared limit for
            // flows without a budget does not shrink.
            size_t n = std::min(e->length, budget != r->budgets.end() ? budget->second : r->upstream_read_result);
            if (budget != r->budgets.end()) {
                budget->second -= n;
            }
            // An offer from which nothing is taken leaves no trace here, so `read_times` marks
            // real progress and not mere attempts.
            if (n != 0) {
                r->taken_by[e->id] += n;
                r->read_times.emplace_back(e->id, std::chrono::steady_clock::now());
            }
            r->upstream_offered = e->length;
            r->upstream_taken.insert(r->upstream_taken.end(), e->data, e->data + n);
            e->result = int(n);
        }
        if (what == SERVER_EVENT_DATA_SENT) {
            r->upstream_sent.push_back(static_cast<ServerDataSentEvent *>(data)->length);
        }
    }
    static void on_listener(void *arg, ClientEvent what, void *data) {
        auto *r = static_cast<Raised *>(arg);
        if (what == CLIENT_EVENT_READ) {
            auto *e = static_cast<ClientReadEvent *>(data);
            r->listener.emplace_back(what, e->id);
            r->reads.emplace_back(e->data, e->data + e->length);
            // The result is set before `on_read` runs, so a nested call made from there cannot
            // change what this read reports, even if it alters `read_result`.
            e->result = r->read_result;
            if (r->on_read) {
                r->on_read(e->id);
            }
            return;
        }
        if (what == CLIENT_EVENT_DATA_SENT) {
            r->listener_sent.push_back(static_cast<ClientDataSentEvent *>(data)->bytes);
        }
        // Both a plain id and the data-sent structure are read as an id here, so the structure has
        // to begin with it. Reads were handled above, because they need their bytes copied while
        // the event is still valid.
        r->listener.emplace_back(what, *static_cast<uint64_t *>(data));
    }
    // Every flow uses the same pair of addresses apart from the port, so flows opened together are
    // told apart by id alone. Protocol 17 is UDP and 6 is TCP.
    uint64_t open(uint16_t port, int protocol = 17) {
        TunnelAddressPair pair{SocketAddress("10.0.0.2", 4000), SocketAddress("192.0.2.53", port)};
        return handler->open_connection(&pair, protocol, "app");
    }
    // Searches the recorded history, so it keeps answering true for a flow closed earlier, but
    // knows nothing of closes from before `raised` was last reset.
    bool closed(uint64_t flow) const {
        return std::find(raised.upstream.begin(), raised.upstream.end(),
                       std::make_pair(SERVER_EVENT_CONNECTION_CLOSED, flow))
                != raised.upstream.end();
    }
    /**
     * UDP queries over 4096 bytes (they go over TCP) on `udp_flow`, one a loop turn, until the
     * user proxy's DNS client holds at least `target` bytes it cannot write.
     */
    void fill_user_client(uint64_t udp_flow, size_t target) {
        // Reading the amount held and sending the next query happen in separate loop turns, which
        // gives the client a chance to write to its socket in between. The limit of 1000 turns
        // ends the test with a failure if the client never fills.
        for (uint16_t turn = 0; turn < 1000; ++turn) {
            size_t held = 0;
            loop.run([&] {
                held = handler->client(DNS_PROXY_USER)->deferred_bytes();
            });
            if (held >= target) {
                return;
            }
            // Starts with 60,000-byte queries, which first have to fill the socket, and then aims
            // at the gap. With 100,000 bytes missing it sends 60,000, and with 25,000 missing it
            // sends 25,000. The lower limit of 4200 keeps the query over 4096 bytes, so that it
            // goes over TCP; the target may be overshot by about that much.
            size_t size = held == 0 ? 60000 : std::clamp<size_t>(target - held, 4200, 60000);
            Bytes q = with_edns(craft_query(turn, "multi.test", 1), 4096, size);
            loop.run([&] {
                handler->send(udp_flow, q.data(), q.size());
            });
        }
        ADD_FAILURE() << "the DNS client did not fill";
    }

    Loop loop;
    VpnNetworkManager manager{};
    std::unique_ptr<VpnClient> client;
    std::unique_ptr<DnsHandlerImpl> handler;
    Raised raised;
};

TEST_F(DnsHandlerFaces, FlowsOpenOnPort53OnlyAndReportFromALoopTask) {
    uint64_t id = 0;
    uint64_t early = 0;
    loop.run([&] {
        EXPECT_EQ(open(5353), NO_CONNECTION_ID);
        id = open(53);
        early = open(53);
        EXPECT_NE(id, NO_CONNECTION_ID);
        // The id is returned before the opened event comes, so the caller can store it before it
        // has to react to that event.
        EXPECT_TRUE(raised.upstream.empty());
        // Closed before its opened event: neither event comes.
        handler->close_connection(early, false, false);
    });
    // An empty turn lets the tasks queued by the previous one run first. The same line is used
    // throughout for this purpose.
    loop.run([] {});
    ASSERT_EQ(raised.upstream.size(), 1u);
    EXPECT_EQ(raised.upstream[0], std::make_pair(SERVER_EVENT_CONNECTION_OPENED, id));
    loop.run([&] {
        // An id that was never given out is refused with -1, unlike a query that the handler
        // drops, for which it still reports the full length.
        EXPECT_EQ(handler->send(12345, nullptr, 0), -1);
        handler->close_connection(id, true, false);
    });
    EXPECT_EQ(raised.upstream.back(), std::make_pair(SERVER_EVENT_CONNECTION_CLOSED, id));
}

TEST_F(DnsHandlerFaces, RelayQueuesTenDatagramsUntilAccepted) {
    uint64_t flow = 0;
    loop.run([&] {
        flow = open(53);
        // Sends eleven queries, one more than the queue holds. The eleventh also returns its full
        // size, since a datagram that is dropped is not an error for the sender.
        for (uint16_t i = 0; i < 11; ++i) {
            Bytes q = craft_query(i, "multi.test", 1);
            EXPECT_EQ(handler->send(flow, q.data(), q.size()), ssize_t(q.size()));
        }
    });
    ASSERT_EQ(raised.listener.size(), 1u);
    EXPECT_EQ(raised.listener[0].first, CLIENT_EVENT_CONNECT_REQUEST);
    uint64_t relay = raised.listener[0].second;
    loop.run([&] {
        handler->listener_side()->complete_connect_request(relay, CCR_PASS);
    });
    // The queue is emptied as soon as the relay is accepted, after the accepted event. Ids 0 to 9
    // arrive in order and id 10 is missing: it is the newest query that is dropped, not the
    // oldest.
    ASSERT_EQ(raised.reads.size(), 10u);
    EXPECT_EQ(raised.listener[1], std::make_pair(CLIENT_EVENT_CONNECTION_ACCEPTED, relay));
    for (uint16_t i = 0; i < 10; ++i) {
        EXPECT_EQ(id_of(raised.reads[i]), i);
    }
    // Accepted: the next query goes at once; a refused one is lost, the flow stays.
    loop.run([&] {
        Bytes q = craft_query(77, "multi.test", 1);
        handler->send(flow, q.data(), q.size());
        // With a refusal for each read the sends still return the full size. The third query is
        // offered as well, which shows that the refusal before it neither closed the relay nor
        // blocked it.
        raised.read_result = 0;
        Bytes refused = craft_query(78, "multi.test", 1);
        EXPECT_EQ(handler->send(flow, refused.data(), refused.size()), ssize_t(refused.size()));
        EXPECT_EQ(handler->send(flow, q.data(), q.size()), ssize_t(q.size()));
    });
    // Ten queued queries and three sent after acceptance make 13 reads, the refused one among
    // them. With the connect request and the accepted event that gives the 15 events checked
    // below.
    ASSERT_EQ(raised.reads.size(), 13u);
    EXPECT_EQ(id_of(raised.reads[10]), 77);
    EXPECT_EQ(id_of(raised.reads[11]), 78);
    EXPECT_EQ(raised.listener.size(), 2u + 13u);
}

TEST_F(DnsHandlerFaces, RejectedRelayClosesAtOnceAndTheNextQueryOpensAnother) {
    uint64_t flow = 0;
    loop.run([&] {
        flow = open(53);
        Bytes q = craft_query(1, "multi.test", 1);
        handler->send(flow, q.data(), q.size());
    });
    uint64_t relay = raised.listener.at(0).second;
    loop.run([&] {
        handler->listener_side()->complete_connect_request(relay, CCR_REJECT);
        // The close comes within the call itself, so the handler has let go of the rejected relay
        // before the next query is sent in the same turn and asks for a new one.
        EXPECT_EQ(raised.listener.back(), std::make_pair(CLIENT_EVENT_CONNECTION_CLOSED, relay));
        Bytes q = craft_query(2, "multi.test", 1);
        handler->send(flow, q.data(), q.size());
    });
    EXPECT_EQ(raised.listener.back().first, CLIENT_EVENT_CONNECT_REQUEST);
    EXPECT_NE(raised.listener.back().second, relay);
}

TEST_F(DnsHandlerFaces, RelayTcpBufferIsBoundedWhileReadIsOff) {
    // Queries beyond the bound while the relay cannot take them: it closes, whether it was
    // never accepted or its read was turned off after.
    Bytes many;
    // Stops at the first query that takes the total past the bound, so the excess is less than one
    // query and the test probes the limit closely.
    for (uint16_t i = 0; many.size() <= DnsHandlerImpl::MAX_BUFFERED; ++i) {
        Bytes q = framed(craft_query(i, "multi.test", 1));
        many.insert(many.end(), q.begin(), q.end());
    }
    // Covers the two states in which the relay cannot take queries. The first query opens the
    // relay in both; only in the accepted case is it delivered, which is why the expected number
    // of reads is 1 there and 0 otherwise.
    for (bool accepted : {false, true}) {
        SCOPED_TRACE(accepted ? "read turned off" : "not accepted");
        raised = {};
        raised.read_result = INT32_MAX;
        uint64_t flow = 0;
        uint64_t relay = 0;
        loop.run([&] {
            flow = open(53, 6);
            Bytes first = framed(craft_query(0xffff, "multi.test", 1));
            handler->send(flow, first.data(), first.size());
            ASSERT_EQ(raised.listener.size(), 1u);
            relay = raised.listener[0].second;
            if (accepted) {
                handler->listener_side()->complete_connect_request(relay, CCR_PASS);
                handler->listener_side()->turn_read(relay, false);
            }
        });
        size_t reads = raised.reads.size();
        EXPECT_EQ(reads, accepted ? 1u : 0u);
        loop.run([&] {
            // The whole delivery is accepted even though it passes the bound. The consequence
            // falls on the relay, which is closed, and not on the sender or its flow.
            EXPECT_EQ(handler->send(flow, many.data(), many.size()), ssize_t(many.size()));
        });
        loop.run([] {});
        EXPECT_EQ(raised.reads.size(), reads);
        EXPECT_EQ(raised.listener.back(), std::make_pair(CLIENT_EVENT_CONNECTION_CLOSED, relay));
        // The flow stays; its next query opens a new relay.
        loop.run([&] {
            Bytes next = framed(craft_query(1, "multi.test", 1));
            handler->send(flow, next.data(), next.size());
        });
        EXPECT_EQ(raised.listener.back().first, CLIENT_EVENT_CONNECT_REQUEST);
        EXPECT_NE(raised.listener.back().second, relay);
        loop.run([&] {
            handler->close_connection(flow, false, false);
        });
    }
}

TEST_F(DnsHandlerFaces, UdpRelayQueriesHeldWhileReadIsOffGoWhenItReturns) {
    uint64_t flow = 0;
    uint64_t relay = 0;
    // Sends on whichever flow is open at the time; it has to be called from within a loop turn
    // like any other call to the handler.
    auto query = [&](uint16_t id) {
        Bytes q = craft_query(id, "multi.test", 1);
        handler->send(flow, q.data(), q.size());
    };
    loop.run([&] {
        flow = open(53);
        query(0);
        relay = raised.listener.at(0).second;
        handler->listener_side()->complete_connect_request(relay, CCR_PASS);
        handler->listener_side()->turn_read(relay, false);
        // These three arrive while the relay is accepted but its read is off. Together with query
        // 0, which has already gone, they make up the four reads expected at the end.
        for (uint16_t i = 1; i <= 3; ++i) {
            query(i);
        }
    });
    ASSERT_EQ(raised.reads.size(), 1u);
    // Read comes back: the held queries go from a loop task, in order. Read going off
    // again inside the second one holds the third until the next time.
    raised.on_read = [&](uint64_t id) {
        // The callback runs after its read has been recorded, so a size of 3 means that queries 0,
        // 1 and 2 have gone. Turning read off at that moment must stop the delivery in the middle,
        // with query 3 kept.
        if (raised.reads.size() == 3) {
            handler->listener_side()->turn_read(id, false);
        }
    };
    loop.run([&] {
        handler->listener_side()->turn_read(relay, true);
        // Turning read on does not deliver from inside the call, so the tunnel side is not entered
        // again while it is still changing its own state.
        EXPECT_EQ(raised.reads.size(), 1u);
    });
    loop.run([] {});
    ASSERT_EQ(raised.reads.size(), 3u);
    loop.run([&] {
        handler->listener_side()->turn_read(relay, true);
    });
    loop.run([] {});
    ASSERT_EQ(raised.reads.size(), 4u);
    for (uint16_t i = 0; i < 4; ++i) {
        EXPECT_EQ(id_of(raised.reads[i]), i);
    }
}

size_t sum(const std::vector<size_t> &v) {
    size_t total = 0;
    for (size_t n : v) {
        total += n;
    }
    return total;
}

TEST_F(DnsHandlerFaces, TcpRelayReportsQueriesAsTheTunnelTakesThemAndAnswersOnceTaken) {
    Bytes first = framed(craft_query(1, "multi.test", 1));
    Bytes second = framed(craft_query(2, "multi.test", 1));
    Bytes third = framed(craft_query(3, "multi.test", 1));
    Bytes written = first;
    written.insert(written.end(), second.begin(), second.end());
    // Three queries are written, the last cut after five bytes: its length prefix and the first
    // three bytes of its header.
    written.insert(written.end(), third.begin(), third.begin() + 5);
    uint64_t flow = 0;
    loop.run([&] {
        flow = open(53, 6);
    });
    loop.run([&] {
        handler->send(flow, written.data(), written.size());
        // Never from inside `send`.
        EXPECT_TRUE(raised.upstream_sent.empty());
    });
    loop.run([] {});
    // The relay is not accepted yet: only the incomplete message's bytes count.
    EXPECT_EQ(raised.upstream_sent, (std::vector<size_t>{5}));
    uint64_t relay = raised.listener.at(0).second;
    ASSERT_EQ(raised.listener[0].first, CLIENT_EVENT_CONNECT_REQUEST);
    raised.read_result = INT32_MAX;
    loop.run([&] {
        handler->listener_side()->complete_connect_request(relay, CCR_PASS);
    });
    loop.run([] {});
    // The five bytes are not counted twice: what follows is exactly the size of the two whole
    // queries, reported together once the relay has taken them.
    EXPECT_EQ(raised.upstream_sent, (std::vector<size_t>{5, first.size() + second.size()}));
    loop.run([&] {
        handler->send(flow, third.data() + 5, third.size() - 5);
    });
    loop.run([] {});
    EXPECT_EQ(sum(raised.upstream_sent), first.size() + second.size() + third.size());
    ASSERT_EQ(raised.reads.size(), 2u);
    // Answers the relay takes, a whole one and the start of the next: reported once the app
    // has taken the whole one, the start when its answer is whole and taken.
    Bytes answer = framed(craft_query(1, "multi.test", 1));
    // Turns the query into an answer by setting the response bit. The flags begin at offset 2 of a
    // message, and the length prefix moves them to offset 4.
    answer[4] |= 0x80;
    Bytes answers = answer;
    answers.insert(answers.end(), answer.begin(), answer.begin() + 7);
    loop.run([&] {
        EXPECT_EQ(handler->listener_side()->send(relay, answers.data(), answers.size()), int(answers.size()));
    });
    loop.run([] {});
    // The handler has accepted the answer bytes but reports nothing while the application takes
    // none, so the relay's window stays closed and the endpoint cannot send without limit.
    EXPECT_TRUE(raised.listener_sent.empty());
    raised.upstream_read_result = SIZE_MAX;
    loop.run([&] {
        handler->update_flow_control(flow, {65536, 65536});
    });
    loop.run([] {});
    // Just the whole answer is passed on and reported; the seven bytes of the next one stay
    // uncounted until it is complete.
    EXPECT_EQ(raised.listener_sent, (std::vector<size_t>{answer.size()}));
    loop.run([&] {
        handler->listener_side()->send(relay, answer.data() + 7, answer.size() - 7);
    });
    loop.run([] {});
    // The second report covers the whole message, the seven bytes that came early and the rest, so
    // each answer byte is reported exactly once.
    EXPECT_EQ(raised.listener_sent, (std::vector<size_t>{answer.size(), answer.size()}));
}

// The app side takes nothing: the relay takes answers only while its flow has room for them,
// reports none, and the flow stays open; as the app takes them both come back.
TEST_F(DnsHandlerFaces, TcpRelayTakesAnswersWhileItsFlowHasRoomForThem) {
    uint64_t flow = 0;
    uint64_t relay = 0;
    ClientListener *side = handler->listener_side();
    loop.run([&] {
        flow = open(53, 6);
    });
    loop.run([&] {
        Bytes q = framed(craft_query(1, "multi.test", 1));
        handler->send(flow, q.data(), q.size());
        relay = raised.listener.at(0).second;
        raised.read_result = INT32_MAX;
        side->complete_connect_request(relay, CCR_PASS);
    });
    // One answer is 4000 bytes and 4002 with its length prefix, so the 64 copies make 256,128
    // bytes, more than the flow takes while the application stands still.
    Bytes answer = with_edns(craft_query(2, "multi.test", 1), 4096, 4000);
    answer[2] |= 0x80;
    answer = framed(answer);
    Bytes stream;
    for (int i = 0; i < 64; ++i) {
        stream.insert(stream.end(), answer.begin(), answer.end());
    }
    size_t delivered = 0;
    // The tunnel offers the endpoint's bytes while the room lasts, as HTTP/3 reads them.
    auto deliver = [&] {
        for (;;) {
            // Asks for the room before each offer, because it shrinks with every send. An offer is
            // the least of the room, 16,384 bytes and what is left, so the loop ends when either
            // the room or the stream is used up.
            size_t room = side->flow_control_info(relay).send_buffer_size;
            size_t offer = std::min({room, size_t(16384), stream.size() - delivered});
            if (offer == 0) {
                return;
            }
            int n = side->send(relay, stream.data() + delivered, offer);
            ASSERT_GT(n, 0);
            ASSERT_LE(size_t(n), offer);
            delivered += size_t(n);
        }
    };
    loop.run(deliver);
    loop.run([] {});
    EXPECT_LE(delivered, DnsHandlerImpl::MAX_BUFFERED);
    EXPECT_LT(delivered, stream.size());
    loop.run([&] {
        EXPECT_EQ(side->flow_control_info(relay).send_buffer_size, 0u);
        // With no room the relay takes 0 bytes, which means "later" and is not a failure. The
        // checks that follow confirm that neither the relay nor the flow was closed for it.
        EXPECT_EQ(side->send(relay, stream.data() + delivered, 100), 0);
    });
    loop.run([] {});
    EXPECT_TRUE(raised.listener_sent.empty());
    EXPECT_FALSE(closed(flow));
    EXPECT_EQ(std::count(raised.listener.begin(), raised.listener.end(),
                      std::make_pair(CLIENT_EVENT_CONNECTION_CLOSED, relay)),
            0);
    // The app takes what waits: the answers it has are reported, the room is back.
    raised.upstream_read_result = SIZE_MAX;
    loop.run([&] {
        handler->update_flow_control(flow, {65536, 65536});
    });
    loop.run([] {});
    // An answer that has arrived in part is neither passed on nor reported. If 10,000 bytes had
    // been delivered, 10,000 % 4002 = 1996 would belong to an unfinished answer and 8004 would be
    // whole.
    size_t whole = delivered - delivered % answer.size();
    EXPECT_EQ(raised.upstream_taken.size(), whole);
    EXPECT_EQ(sum(raised.listener_sent), whole);
    loop.run([&] {
        EXPECT_GT(side->flow_control_info(relay).send_buffer_size, 0u);
    });
    // The rest goes straight through.
    loop.run(deliver);
    loop.run([] {});
    EXPECT_EQ(delivered, stream.size());
    // Comparing the whole stream shows that no byte was lost, repeated or moved at the point where
    // delivery stopped and resumed.
    EXPECT_EQ(raised.upstream_taken, stream);
    EXPECT_EQ(sum(raised.listener_sent), stream.size());
    EXPECT_FALSE(closed(flow));
}

TEST_F(DnsHandlerFaces, FlowWaitsWhileItsDnsClientIsFull) {
    // The handler's client writes to a connection that the test closes. Ignoring the signal turns
    // such a write into an ordinary error instead of the end of the process; the later tests set
    // this for the same reason.
    signal(SIGPIPE, SIG_IGN);
    // A user proxy that never reads.
    NeverReadingListener listener;
    ASSERT_TRUE(listener.ok());
    SocketAddress peer = listener.address();
    uint64_t flow = 0;
    loop.run([&] {
        ASSERT_TRUE(handler->start_proxy_client(DNS_PROXY_USER, peer, peer));
        flow = open(53, 6);
    });
    Bytes query = framed(with_edns(craft_query(1, "multi.test", 1), 4096, 60000));
    size_t written = 0;
    size_t reported = 0;
    // One query a turn, the loop flushing between them, until the flow's bytes stop being
    // reported: the DNS client holds the flow's most queries waiting for answers.
    for (int turn = 0; turn < 200 && written - reported < 4 * query.size(); ++turn) {
        loop.run([&] {
            // Writes the turn number into the query's id, which follows the two-byte length
            // prefix, so that the queries waiting on the one connection have different ids.
            query[2] = uint8_t(turn >> 8);
            query[3] = uint8_t(turn);
            handler->send(flow, query.data(), query.size());
            written += query.size();
        });
        loop.run([&] {
            reported = sum(raised.upstream_sent);
        });
    }
    EXPECT_GE(written - reported, 4 * query.size());
    EXPECT_LT(written, 200 * query.size());
    // The connection goes: the held queries fail, the client has room, the rest is reported.
    listener.close();
    Waiter waiter;
    EXPECT_TRUE(waiter.wait(loop, [&] {
        return sum(raised.upstream_sent) == written;
    })) << sum(raised.upstream_sent) << " of " << written;
}

// A client within 32 KiB of its cap and one delivery of 32 KiB of small queries: none is
// dropped, none is reported before it is handed on, and the proxy gets every one once it reads.
TEST_F(DnsHandlerFaces, TcpQueriesWaitInTheirFlowWhileTheDnsClientIsFull) {
    signal(SIGPIPE, SIG_IGN);
    NeverReadingListener proxy;
    ASSERT_TRUE(proxy.ok());
    uint64_t udp = 0;
    uint64_t tcp = 0;
    loop.run([&] {
        ASSERT_TRUE(handler->start_proxy_client(DNS_PROXY_USER, proxy.address(), proxy.address()));
        udp = open(53);
        tcp = open(53, 6);
    });
    // Leaves at most 30,000 bytes below the client's cap, less than the delivery of up to 32,768
    // bytes that follows, so the client cannot simply take that delivery whole.
    fill_user_client(udp, DnsClient::MAX_DEFERRED_BYTES - 30000);
    Bytes small = framed(craft_query(0, "multi.test", 1));
    Bytes queries;
    size_t count = 0;
    // Fills the delivery with whole queries up to 32,768 bytes, so nothing in it is incomplete and
    // no bytes are owed for a message that has only begun. That is why the sum reported can be
    // expected to be exactly 0 below.
    while (queries.size() + small.size() <= 32768) {
        small[2] = uint8_t(count >> 8);
        small[3] = uint8_t(count++);
        queries.insert(queries.end(), small.begin(), small.end());
    }
    LogLines log;
    loop.run([&] {
        EXPECT_EQ(handler->send(tcp, queries.data(), queries.size()), ssize_t(queries.size()));
    });
    loop.run([] {});
    EXPECT_FALSE(log.logged("Dropping DNS request"));
    EXPECT_EQ(sum(raised.upstream_sent), 0u);
    // The proxy reads and answers: the client drains, has room again, and the flow's queries
    // follow, as many at a time as wait for answers.
    int fd = proxy.accept();
    // The connection has been waiting since the client was filled, so the large filling queries
    // arrive on it before the small ones.
    ASSERT_GE(fd, 0);
    Bytes stream;
    size_t got = 0;
    uint8_t buffer[65536];
    while (got < count) {
        pollfd p{fd, POLLIN, 0};
        // The 20 seconds bound a silence, not the whole exchange. If the client stops sending, the
        // loop ends and the count after it shows how many queries arrived.
        ssize_t n = poll(&p, 1, 20000) == 1 ? read(fd, buffer, sizeof(buffer)) : -1;
        if (n <= 0) {
            break;
        }
        stream.insert(stream.end(), buffer, buffer + n);
        Bytes answers;
        size_t off = 0;
        for (Bytes &query : unframe(stream)) {
            off += 2 + query.size();
            // Counts just the queries of the small size. The large ones used for filling are
            // answered as well, or the client would not get its room back, but they do not belong
            // to the flow under test.
            got += query.size() + 2 == small.size();
            query[2] |= 0x80;
            Bytes answer = framed(query);
            answers.insert(answers.end(), answer.begin(), answer.end());
        }
        // Drops the whole messages that were answered and keeps an incomplete one at the end for
        // the next read.
        stream.erase(stream.begin(), stream.begin() + ptrdiff_t(off));
        ASSERT_EQ(::send(fd, answers.data(), answers.size(), MSG_NOSIGNAL), ssize_t(answers.size()));
    }
    close(fd);
    EXPECT_EQ(got, count);
    Waiter waiter;
    EXPECT_TRUE(waiter.wait(loop, [&] {
        return sum(raised.upstream_sent) == queries.size();
    })) << sum(raised.upstream_sent) << " of " << queries.size();
    EXPECT_FALSE(log.logged("Dropping DNS request"));
}

// 1,000 like failures log a few lines at INFO or above; the rest go at debug.
TEST_F(DnsHandlerFaces, RepeatedFailuresLogOnceARun) {
    signal(SIGPIPE, SIG_IGN);
    NeverReadingListener never;
    ASSERT_TRUE(never.ok());
    SocketAddress refusing;
    {
        NeverReadingListener gone;
        // Takes the address of a listener that goes away at the end of the block, which leaves a
        // port that refuses connections.
        refusing = gone.address();
    }
    struct Row {
        const char *name;
        const char *line;
        std::function<void()> run;
    };
    // The rows run in this order on one handler, and each leaves its state to the next: the second
    // replaces the client that the first filled, and the third stops the user client so that
    // queries take the relay route.
    Row rows[] = {
            {"UDP queries over 4096 bytes to a full DNS client", "Dropping DNS request",
                    [&] {
                        uint64_t flow = 0;
                        loop.run([&] {
                            ASSERT_TRUE(handler->start_proxy_client(DNS_PROXY_USER, never.address(), never.address()));
                            flow = open(53);
                        });
                        // Leaves fewer than 65,535 bytes below the cap, so the client has no room
                        // for a message of the largest size.
                        fill_user_client(flow, DnsClient::MAX_DEFERRED_BYTES - UINT16_MAX + 1);
                        LogLines log;
                        Bytes q = with_edns(craft_query(1, "multi.test", 1), 4096, 5000);
                        for (int i = 0; i < 1000; ++i) {
                            loop.run([&] {
                                handler->send(flow, q.data(), q.size());
                            });
                        }
                        // Asks for 900 instead of 1000 to allow for queries that the client can
                        // still take. A count at debug level includes the lines of higher levels,
                        // so the one line at INFO is part of it.
                        EXPECT_GE(log.count(LOG_LEVEL_DEBUG, "Dropping DNS request"), 900u);
                        EXPECT_EQ(log.count(LOG_LEVEL_INFO, "Dropping DNS request"), 1u);
                        EXPECT_LT(log.count(LOG_LEVEL_INFO), 10u);
                    }},
            {"TCP queries to a proxy that refuses connections", "request id=",
                    [&] {
                        LogLines log;
                        uint64_t flow = 0;
                        loop.run([&] {
                            ASSERT_TRUE(handler->start_proxy_client(DNS_PROXY_USER, refusing, refusing));
                            flow = open(53, 6);
                        });
                        for (uint16_t i = 0; i < 1000; ++i) {
                            Bytes q = framed(craft_query(i, "multi.test", 1));
                            loop.run([&] {
                                handler->send(flow, q.data(), q.size());
                            });
                        }
                        Waiter waiter;
                        // The failures come from refused connections and not from the sends
                        // themselves, so their number is reached some time later. The wait ends at
                        // exactly 1000, one for each query.
                        EXPECT_TRUE(waiter.wait(loop, [&] {
                            return log.count(LOG_LEVEL_DEBUG, "DNS proxy request id=") == 1000;
                        })) << log.count(LOG_LEVEL_DEBUG, "DNS proxy request id=");
                        EXPECT_EQ(log.count(LOG_LEVEL_INFO, "DNS proxy request id="), 1u);
                        EXPECT_GE(log.count(LOG_LEVEL_DEBUG, "Connecting TCP socket to"), 1u);
                        EXPECT_LT(log.count(LOG_LEVEL_INFO), 10u);
                    }},
            {"UDP queries to a relay whose read is off", "read disabled",
                    [&] {
                        LogLines log;
                        loop.run([&] {
                            handler->stop_proxy_client(DNS_PROXY_USER);
                            uint64_t flow = open(53);
                            // The relay is never accepted, so after the few datagrams that are
                            // queued the rest are dropped, each with its log line. At least 900 is
                            // expected for that reason, not 1000.
                            for (uint16_t i = 0; i < 1000; ++i) {
                                Bytes q = craft_query(i, "multi.test", 1);
                                handler->send(flow, q.data(), q.size());
                            }
                        });
                        EXPECT_GE(log.count(LOG_LEVEL_DEBUG, "read disabled"), 900u);
                        EXPECT_GE(log.count(LOG_LEVEL_INFO, "read disabled"), 1u);
                        EXPECT_LT(log.count(LOG_LEVEL_INFO), 10u);
                    }},
            {"unparseable datagrams", "unparseable",
                    [&] {
                        LogLines log;
                        loop.run([&] {
                            uint64_t flow = open(53);
                            // Three bytes cannot hold the 12-byte DNS header, so each datagram
                            // fails to parse and none of them reaches a route.
                            const uint8_t junk[] = {1, 2, 3};
                            for (int i = 0; i < 1000; ++i) {
                                handler->send(flow, junk, sizeof(junk));
                            }
                        });
                        EXPECT_EQ(log.count(LOG_LEVEL_DEBUG, "dropping unparseable DNS request"), 1000u);
                        EXPECT_EQ(log.count(LOG_LEVEL_INFO, "dropping unparseable DNS request"), 1u);
                        EXPECT_LT(log.count(LOG_LEVEL_INFO), 10u);
                    }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        row.run();
    }
}

/**
 * A DNS proxy on loopback TCP that answers each query with a 60 KB message. It answers what
 * one read brings before it reads again, and notes the most queries it held unanswered.
 */
class LargeAnswerProxy {
public:
    LargeAnswerProxy() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        SocketAddress any("127.0.0.1", 0);
        // The thread starts only when the socket listens and the stop pipe exists. Port 0 lets the
        // system choose a port, which is read back afterwards for the clients.
        if (bind(m_fd, any.c_sockaddr(), any.c_socklen()) == 0 && listen(m_fd, 1) == 0 && pipe2(m_stop, O_CLOEXEC) == 0) {
            m_address = *utils::get_local_address(m_fd);
            m_thread = std::thread([this] {
                run();
            });
        }
    }
    ~LargeAnswerProxy() {
        if (m_thread.joinable()) {
            (void) !write(m_stop[1], "x", 1);
            // The byte written to the pipe wakes the thread from `poll`. The thread is joined
            // before the pipe and the listening socket are closed, since it may still be using
            // them until then.
            m_thread.join();
            close(m_stop[0]);
            close(m_stop[1]);
        }
        close(m_fd);
    }
    const SocketAddress &address() const {
        return m_address;
    }
    std::atomic<size_t> most_unanswered{0};
    std::atomic<size_t> answered{0};
    /** Answer bytes sent for the queries whose name's first label is `label`. */
    size_t sent_for(const std::string &label) {
        std::scoped_lock lock(m_mutex);
        auto it = m_sent.find(label);
        return it != m_sent.end() ? it->second : 0;
    }

private:
    bool wait(int fd) {
        pollfd p[2] = {{m_stop[0], POLLIN, 0}, {fd, POLLIN, 0}};
        // Waits without a time limit for `fd` or the stop pipe. The stop wins when both are ready,
        // so the thread does not begin another round of answers on its way out.
        return poll(p, 2, -1) > 0 && p[0].revents == 0;
    }
    void run() {
        if (!wait(m_fd)) {
            return;
        }
        // Serves one connection and no more; the DNS client under test is expected to send its TCP
        // queries over a single one.
        int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        Bytes in;
        uint8_t buffer[65536];
        while (fd >= 0 && wait(fd)) {
            ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            in.insert(in.end(), buffer, buffer + n);
            std::vector<Bytes> queries = unframe(in);
            size_t used = 0;
            for (const Bytes &q : queries) {
                used += 2 + q.size();
            }
            in.erase(in.begin(), in.begin() + ptrdiff_t(used));
            // Loading and storing are two steps, which is enough because only this thread writes
            // the value. A batch holds what has arrived since the last read, so its size is the
            // number of queries sent without waiting for an answer.
            most_unanswered = std::max(most_unanswered.load(), queries.size());
            for (const Bytes &q : queries) {
                Bytes answer = with_edns(q, 4096, 60000);
                answer[2] |= 0x80;
                answer = framed(answer);
                // A send may take just part of a 60,002-byte answer, so it is repeated from where
                // it stopped. It blocks while the client does not read, and that is how pressure
                // from the handler reaches the proxy.
                for (size_t done = 0; done < answer.size();) {
                    ssize_t w = ::send(fd, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
                    if (w <= 0) {
                        close(fd);
                        return;
                    }
                    done += size_t(w);
                }
                ++answered;
                // The name starts after the 12-byte header with the length of its first label. For
                // n7.test the byte at 12 is 2 and the key is "n7". The size is checked before
                // those bytes are read.
                if (q.size() > 13 && q.size() >= 13u + q[12]) {
                    std::scoped_lock lock(m_mutex);
                    // Added once the whole answer has gone out, so the total may lag behind what
                    // the client has already received.
                    m_sent[std::string(q.begin() + 13, q.begin() + 13 + q[12])] += answer.size();
                }
            }
        }
        if (fd >= 0) {
            close(fd);
        }
    }

    int m_fd = -1;
    int m_stop[2] = {-1, -1};
    SocketAddress m_address;
    std::thread m_thread;
    // Guards `m_sent`, which the proxy's thread fills while a test reads it through `sent_for`.
    // The two counters are atomic and need no lock.
    std::mutex m_mutex;
    std::map<std::string, size_t> m_sent;
};

// 100 pipelined queries on one TCP flow to a DNS client, an app side that takes nothing at
// first: at most 16 wait for answers at a time, the flow stays open, and once the app reads
// every one is answered.
TEST_F(DnsHandlerFaces, PipelinedQueriesToADnsClientWaitForTheAppToTakeTheirAnswers) {
    signal(SIGPIPE, SIG_IGN);
    LargeAnswerProxy proxy;
    uint64_t flow = 0;
    loop.run([&] {
        ASSERT_TRUE(handler->start_proxy_client(DNS_PROXY_USER, proxy.address(), proxy.address()));
        flow = open(53, 6);
    });
    Bytes queries = framed_queries(0, 100, "multi.test");
    loop.run([&] {
        handler->send(flow, queries.data(), queries.size());
    });
    Waiter waiter;
    EXPECT_TRUE(waiter.wait(loop, [&] {
        // The application is offered what the flow holds and takes nothing, so an offer that
        // reaches the bound means that the flow is full. A close also ends the wait, to fail
        // quickly at the check below.
        return raised.upstream_offered >= DnsHandlerImpl::MAX_BUFFERED || closed(flow);
    }));
    EXPECT_FALSE(closed(flow));
    // With the flow full the handler must stop handing on queries. Had all 100 been answered
    // already, over 6 MB of answers would have had to wait somewhere.
    EXPECT_LT(proxy.answered.load(), 100u);
    raised.upstream_read_result = SIZE_MAX;
    loop.run([&] {
        handler->update_flow_control(flow, {65536, 65536});
    });
    EXPECT_TRUE(waiter.wait(loop, [&] {
        return unframe(raised.upstream_taken).size() == 100 || closed(flow);
    })) << unframe(raised.upstream_taken).size();
    EXPECT_EQ(unframe(raised.upstream_taken).size(), 100u);
    EXPECT_FALSE(closed(flow));
    EXPECT_LE(proxy.most_unanswered.load(), 16u);
    // Each query byte is reported once in the end, including those that waited in the flow while
    // their predecessors were in flight.
    EXPECT_EQ(sum(raised.upstream_sent), queries.size());
}


// A flow whose input is held reports nothing beyond the one message it had begun: the bytes
// after a held message are not counted ahead, or a sender that completes each large message
// with one byte more than was counted would have the flow buffer without bound.
TEST_F(DnsHandlerFaces, AHeldFlowCountsAheadNoMoreThanOneMessage) {
    signal(SIGPIPE, SIG_IGN);
    struct Row {
        const char *name;
        /** Brings the TCP flow to hold its next query; the UDP flow is there to fill the client. */
        std::function<void(uint64_t tcp, uint64_t udp)> hold;
    };
    Row rows[] = {
            {"the flow has its most queries waiting for answers",
                    [&](uint64_t tcp, uint64_t) {
                        // The proxy never reads, so these queries stay unanswered and use up the
                        // flow's allowance; the next one has to wait although the client itself
                        // still has room.
                        for (uint16_t i = 0; i < DnsHandlerImpl::MAX_QUERIES_IN_FLIGHT; ++i) {
                            Bytes q = framed(craft_query(i, "multi.test", 1));
                            loop.run([&] {
                                handler->send(tcp, q.data(), q.size());
                            });
                        }
                    }},
            {"the DNS client is full",
                    [&](uint64_t, uint64_t udp) {
                        fill_user_client(udp, DnsClient::MAX_DEFERRED_BYTES - UINT16_MAX + 1);
                    }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Starts the row with an empty record, since sums and closes from the row before would
        // distort the checks.
        raised = {};
        NeverReadingListener proxy;
        ASSERT_TRUE(proxy.ok());
        uint64_t tcp = 0;
        uint64_t udp = 0;
        loop.run([&] {
            ASSERT_TRUE(handler->start_proxy_client(DNS_PROXY_USER, proxy.address(), proxy.address()));
            tcp = open(53, 6);
            udp = open(53);
        });
        row.hold(tcp, udp);
        loop.run([] {});
        // The queries that brought the flow to this state have been reported already. Measuring
        // from here keeps them out of the bound.
        size_t before = sum(raised.upstream_sent);
        // A query of the largest size, which is held, and 30 more of that size behind it, in
        // deliveries of 16 KiB.
        Bytes stream = framed(with_edns(craft_query(100, "multi.test", 1), 4096, UINT16_MAX));
        ASSERT_EQ(stream.size(), DnsHandlerImpl::MAX_FRAMED);
        // Read as a framed message, the first two bytes give the length 0xffff = 65,535, which is
        // exactly what follows them. Each copy is thus one complete message of the largest size
        // whose content does not parse.
        Bytes junk(DnsHandlerImpl::MAX_FRAMED, 0xff);
        for (int i = 0; i < 30; ++i) {
            stream.insert(stream.end(), junk.begin(), junk.end());
        }
        // The stream is 31 * 65,537 = 2,031,647 bytes long, so it goes in 124 deliveries of 16,384
        // bytes and a last one of 31. Each is taken whole, whether or not its bytes are reported.
        for (size_t off = 0; off < stream.size(); off += 16384) {
            size_t n = std::min<size_t>(16384, stream.size() - off);
            loop.run([&] {
                EXPECT_EQ(handler->send(tcp, stream.data() + off, n), ssize_t(n));
            });
        }
        loop.run([] {});
        // One message of 65,537 bytes may be reported ahead so that its sender can finish it.
        // Without this limit a sender could push the whole stream of about 2 MB into a flow that
        // cannot move.
        EXPECT_LE(sum(raised.upstream_sent) - before, DnsHandlerImpl::MAX_FRAMED);
        EXPECT_FALSE(closed(tcp));
        // The client goes: the held query takes the relay route, the rest are dropped as
        // unparseable, and every byte is reported.
        raised.read_result = INT32_MAX;
        loop.run([&] {
            handler->stop_proxy_client(DNS_PROXY_USER);
        });
        Waiter waiter;
        EXPECT_TRUE(waiter.wait(loop, [&] {
            for (const auto &[what, id] : raised.listener) {
                if (what == CLIENT_EVENT_CONNECT_REQUEST && raised.completed.insert(id).second) {
                    handler->listener_side()->complete_connect_request(id, CCR_PASS);
                }
            }
            return sum(raised.upstream_sent) - before == stream.size();
        })) << sum(raised.upstream_sent) - before << " of " << stream.size();
        loop.run([&] {
            handler->close_connection(tcp, false, false);
            handler->close_connection(udp, false, false);
        });
    }
}


// Answers of the system proxy fill a flow whose other queries take the relay route: the
// relay's room falls to 0 with no answer of its own offered (HTTP/3 asks for the room before
// it reads and then leaves the bytes in the stream). Once the app takes the answers, the
// relay is told it has room again.
TEST_F(DnsHandlerFaces, ARelayWhoseRoomOtherAnswersTookLearnsWhenItComesBack) {
    signal(SIGPIPE, SIG_IGN);
    LargeAnswerProxy proxy;
    uint64_t flow = 0;
    uint64_t relay = 0;
    ClientListener *side = handler->listener_side();
    loop.run([&] {
        // Gives the two kinds of name different routes on the same flow: excluded.test goes to the
        // system proxy, which is the large-answer server here, and multi.test takes the relay.
        client->domain_filter.update_exclusions(VPN_MODE_GENERAL, "excluded.test");
        ASSERT_TRUE(handler->start_proxy_client(DNS_PROXY_SYSTEM, proxy.address(), proxy.address()));
        flow = open(53, 6);
    });
    loop.run([&] {
        Bytes q = framed(craft_query(1, "multi.test", 1));
        handler->send(flow, q.data(), q.size());
        ASSERT_FALSE(raised.listener.empty());
        relay = raised.listener.at(0).second;
        raised.read_result = INT32_MAX;
        side->complete_connect_request(relay, CCR_PASS);
    });
    Bytes bypassed = framed_queries(2, 5, "excluded.test");
    loop.run([&] {
        handler->send(flow, bypassed.data(), bypassed.size());
    });
    Waiter waiter;
    ASSERT_TRUE(waiter.wait(loop, [&] {
        return raised.upstream_offered >= DnsHandlerImpl::MAX_BUFFERED || closed(flow);
    })) << raised.upstream_offered;
    loop.run([&] {
        // The relay has delivered nothing, yet its room is 0, because the room belongs to the flow
        // and is shared by the answers of every route.
        EXPECT_EQ(side->flow_control_info(relay).send_buffer_size, 0u);
    });
    // Remembers how many notices the relay has had so far, as the test is about a new one arriving
    // after the application has read.
    size_t sent_before = std::count(raised.listener.begin(), raised.listener.end(),
            std::make_pair(CLIENT_EVENT_DATA_SENT, relay));
    raised.upstream_read_result = SIZE_MAX;
    loop.run([&] {
        handler->update_flow_control(flow, {65536, 65536});
    });
    EXPECT_TRUE(waiter.wait(loop, [&] {
        return unframe(raised.upstream_taken).size() == 3;
    }));
    loop.run([] {});
    loop.run([&] {
        EXPECT_GT(side->flow_control_info(relay).send_buffer_size, 0u);
    });
    // Room that merely exists is not enough: a tunnel that stopped reading because the room was 0
    // asks again when a data-sent event tells it to, so at least one more is required.
    EXPECT_GT(std::count(raised.listener.begin(), raised.listener.end(), std::make_pair(CLIENT_EVENT_DATA_SENT, relay)),
            ptrdiff_t(sent_before));
    EXPECT_FALSE(closed(flow));
}


// A query that arrives while its flow routes the one before (the tunnel delivering inside the
// relay's read) goes on too, not left in the flow's input until something more arrives.
TEST_F(DnsHandlerFaces, AQueryThatArrivesWhileItsFlowRoutesGoesOnToo) {
    uint64_t flow = 0;
    uint64_t relay = 0;
    Bytes q0 = framed(craft_query(0, "multi.test", 1));
    Bytes q1 = framed(craft_query(1, "multi.test", 1));
    Bytes q2 = framed(craft_query(2, "multi.test", 1));
    loop.run([&] {
        flow = open(53, 6);
    });
    loop.run([&] {
        handler->send(flow, q0.data(), q0.size());
        relay = raised.listener.at(0).second;
        raised.read_result = INT32_MAX;
        handler->listener_side()->complete_connect_request(relay, CCR_PASS);
    });
    ASSERT_EQ(raised.reads.size(), 1u);
    bool nested = false;
    raised.on_read = [&](uint64_t) {
        // Sends the extra query once, during the first read after the callback is set. Without the
        // flag the read of that very query would send another.
        if (!nested) {
            nested = true;
            EXPECT_EQ(handler->send(flow, q2.data(), q2.size()), ssize_t(q2.size()));
        }
    };
    loop.run([&] {
        handler->send(flow, q1.data(), q1.size());
    });
    // Two empty turns, as the handling of the nested query and the report of its bytes may each be
    // left to a later task.
    loop.run([] {});
    loop.run([] {});
    EXPECT_TRUE(nested);
    Bytes relayed;
    for (const Bytes &read : raised.reads) {
        // The queries may reach the relay in any grouping, so the reads are joined first and then
        // split into messages, rather than counted.
        relayed.insert(relayed.end(), read.begin(), read.end());
    }
    std::vector<Bytes> queries = unframe(relayed);
    ASSERT_EQ(queries.size(), 3u);
    EXPECT_EQ(id_of(queries[2]), 2);
    EXPECT_EQ(sum(raised.upstream_sent), q0.size() + q1.size() + q2.size());
}

/**
 * A DNS server on loopback (UDP, and TCP on the same port) that answers each query with
 * itself (no records), but never one for a name whose first label begins with "drop".
 */
class DroppingUpstream {
public:
    DroppingUpstream() {
        // UDP picks a free port and TCP then has to take the same one, which may be in use. A
        // failed attempt closes both sockets and tries another port; a successful one leaves the
        // loop before the closing lines.
        for (int attempt = 0; attempt < 10 && m_tcp < 0; ++attempt) {
            int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            SocketAddress any("127.0.0.1", 0);
            if (bind(udp, any.c_sockaddr(), any.c_socklen()) == 0) {
                SocketAddress bound = *utils::get_local_address(udp);
                if (bind(tcp, bound.c_sockaddr(), bound.c_socklen()) == 0 && listen(tcp, 16) == 0) {
                    m_udp = udp;
                    m_tcp = tcp;
                    m_address = bound;
                    break;
                }
            }
            close(udp);
            close(tcp);
        }
        if (m_tcp >= 0 && pipe2(m_stop, O_CLOEXEC) == 0) {
            m_thread = std::thread([this] {
                run();
            });
        }
    }
    ~DroppingUpstream() {
        if (m_thread.joinable()) {
            (void) !write(m_stop[1], "x", 1);
            m_thread.join();
            close(m_stop[0]);
            close(m_stop[1]);
        }
        close(m_udp);
        close(m_tcp);
    }
    const SocketAddress &address() const {
        return m_address;
    }

private:
    static bool dropped(const uint8_t *q, size_t n) {
        // A message of fewer than 13 bytes has no name and is dropped too. For drop3-7.test the
        // label's length at offset 12 is 7 and the next four bytes are "drop", so it is left
        // unanswered; for victim1.test they are "vict" and it is answered.
        return n < 13 || (n >= 17 && q[12] >= 4 && std::string_view(reinterpret_cast<const char *>(q) + 13, 4) == "drop");
    }
    void run() {
        std::vector<std::pair<int, Bytes>> conns;
        uint8_t buf[65536];
        for (;;) {
            // The list is rebuilt on each pass, with the stop pipe, UDP and the listening socket
            // at 0 to 2 and connection k at k + 3.
            std::vector<pollfd> fds{{m_stop[0], POLLIN, 0}, {m_udp, POLLIN, 0}, {m_tcp, POLLIN, 0}};
            for (const auto &[fd, in] : conns) {
                fds.push_back({fd, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), -1) <= 0 || fds[0].revents != 0) {
                break;
            }
            if (fds[1].revents != 0) {
                sockaddr_storage from{};
                socklen_t len = sizeof(from);
                ssize_t n = recvfrom(m_udp, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
                if (n > 0 && !dropped(buf, size_t(n))) {
                    // Sets the response bit in place and sends the query back as its own answer.
                    buf[2] |= 0x80;
                    sendto(m_udp, buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&from), len);
                }
            }
            if (fds[2].revents != 0) {
                if (int fd = accept4(m_tcp, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
                    // A connection accepted now was not part of this poll. It goes to the end of
                    // `conns`, beyond the range that the loop below covers, so the indices of the
                    // others still fit.
                    conns.emplace_back(fd, Bytes{});
                }
            }
            for (size_t i = 3; i < fds.size(); ++i) {
                if (fds[i].revents == 0) {
                    continue;
                }
                auto &[fd, in] = conns[i - 3];
                ssize_t n = read(fd, buf, sizeof(buf));
                if (n <= 0) {
                    close(fd);
                    // Marks the connection instead of erasing it at once, because erasing would
                    // shift those behind it and break the match between `conns` and `fds`. Marked
                    // entries are removed after the loop.
                    fd = -1;
                    continue;
                }
                in.insert(in.end(), buf, buf + n);
                size_t used = 0;
                for (Bytes &q : unframe(in)) {
                    used += 2 + q.size();
                    if (!dropped(q.data(), q.size())) {
                        q[2] |= 0x80;
                        Bytes answer = framed(q);
                        (void) !::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                    }
                }
                in.erase(in.begin(), in.begin() + ptrdiff_t(used));
            }
            std::erase_if(conns, [](const auto &c) {
                return c.first < 0;
            });
        }
        for (const auto &[fd, in] : conns) {
            close(fd);
        }
    }

    int m_udp = -1;
    int m_tcp = -1;
    int m_stop[2] = {-1, -1};
    SocketAddress m_address;
    std::thread m_thread;
};

/** A real DNS proxy on loopback before a DroppingUpstream, dropping a query after `timeout`. */
class DroppingProxy {
public:
    explicit DroppingProxy(std::chrono::milliseconds timeout) {
        dns::DnsProxySettings settings = dns::DnsProxySettings::get_default();
        dns::UpstreamOptions upstream;
        upstream.address = m_upstream.address().str();
        upstream.id = 1;
        settings.upstreams = {upstream};
        // Without a cache each query goes to the upstream, so what is answered and what is dropped
        // depends on the name alone.
        settings.dns_cache_size = 0;
        settings.upstream_timeout = timeout;
        for (utils::TransportProtocol protocol : {utils::TP_UDP, utils::TP_TCP}) {
            dns::ListenerSettings listener;
            listener.address = "127.0.0.1";
            listener.protocol = protocol;
            listener.persistent = true;
            settings.listeners.push_back(listener);
        }
        m_ok = m_proxy.init(std::move(settings), {}).first;
        if (m_ok) {
            // The ports are read back from the running proxy's settings, since the listeners above
            // name an address but no port.
            for (const dns::ListenerSettings &listener : m_proxy.get_settings().listeners) {
                (listener.protocol == utils::TP_TCP ? m_tcp : m_udp) = SocketAddress(listener.address, listener.port);
            }
        }
    }
    ~DroppingProxy() {
        m_proxy.deinit();
    }
    bool ok() const {
        return m_ok;
    }
    const SocketAddress &tcp() const {
        return m_tcp;
    }
    const SocketAddress &udp() const {
        return m_udp;
    }

private:
    // Declared before the proxy, which needs its address during construction. It is destroyed
    // after the proxy as well, so the upstream is there for as long as the proxy runs.
    DroppingUpstream m_upstream;
    dns::DnsProxy m_proxy;
    bool m_ok = false;
    SocketAddress m_tcp;
    SocketAddress m_udp;
};

// TCP flows pipeline 16 queries each that the proxy drops at its time-out: another flow's
// query is still answered soon, whether they close after the first drops or keep theirs.
TEST_F(DnsHandlerFaces, AQueryIsAnsweredBesideFlowsPipeliningQueriesTheProxyDrops) {
    signal(SIGPIPE, SIG_IGN);
    constexpr auto TIMEOUT = 1000ms;
    struct Row {
        const char *name;
        bool close_flooders;
        /** How soon after its query the victim has its answer. */
        std::chrono::milliseconds within;
        int flows = 64;
        /**
         * The victim has an answer before the flood. A fresh victim waits its turn behind the
         * fresh flows that came before it, 64 a proxy time-out.
         */
        bool known_victim = false;
    };
    const Row rows[] = {
            {"the flows close after the first drops", true, TIMEOUT + 1000ms},
            {"the flows keep their queries", false, 2 * TIMEOUT},
            // More flows than the proxy reads at once from the client's connection.
            {"256 flows keep their queries", false, 2 * TIMEOUT, 256, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        raised = {};
        // Every flow takes its answers at once, so nothing is held back by slow readers and any
        // delay comes from how the queries take their turns.
        raised.upstream_read_result = SIZE_MAX;
        DroppingProxy proxy(TIMEOUT);
        ASSERT_TRUE(proxy.ok());
        LogLines log;
        std::vector<uint64_t> flooders;
        uint64_t victim = 0;
        loop.run([&] {
            ASSERT_TRUE(handler->start_proxy_client(DNS_PROXY_USER, proxy.tcp(), proxy.udp(), TIMEOUT));
            for (int i = 0; i < row.flows; ++i) {
                flooders.push_back(open(53, 6));
            }
            victim = open(53, 6);
        });
        uint16_t questions = 0;
        // The victim asks at `asked`; when its `n`th answer came.
        auto ask = [&](uint16_t n) {
            // The number serves as the id, as part of the name and as the count of answers to
            // expect. It therefore has to go up by one from 1 within a row, which `questions`
            // ensures.
            Bytes q = framed(craft_query(n, fmt::format("victim{}.test", n), 1));
            auto asked = std::chrono::steady_clock::now();
            loop.run([&] {
                handler->send(victim, q.data(), q.size());
            });
            Waiter waiter;
            std::optional<std::chrono::steady_clock::time_point> answered;
            EXPECT_TRUE(waiter.wait(loop, [&] {
                size_t seen = 0;
                for (const auto &[id, at] : raised.read_times) {
                    // Counts the victim's reads in order, taking one read as one answer, and uses
                    // the time recorded in the callback. That is more exact than the moment at
                    // which the waiter happens to look.
                    if (id == victim && ++seen == n) {
                        answered = at;
                    }
                }
                return answered.has_value() || asked + 4 * TIMEOUT < std::chrono::steady_clock::now();
            }));
            // A missing answer is given as 4 seconds, more than the 2 seconds that each row
            // allows, so the caller's comparison fails without a special case.
            return answered.has_value() ? std::chrono::duration_cast<std::chrono::milliseconds>(*answered - asked)
                                        : 4 * TIMEOUT;
        };
        if (row.known_victim) {
            EXPECT_LT(ask(++questions), row.within);
        }
        loop.run([&] {
            for (size_t f = 0; f < flooders.size(); ++f) {
                Bytes queries;
                // Fills each flow's allowance of waiting queries. The names differ by flow and by
                // query, so no two of them can be served by one upstream question.
                for (uint16_t i = 0; i < DnsHandlerImpl::MAX_QUERIES_IN_FLIGHT; ++i) {
                    Bytes q = framed(craft_query(i, fmt::format("drop{}-{}.test", f, i), 1));
                    queries.insert(queries.end(), q.begin(), q.end());
                }
                handler->send(flooders[f], queries.data(), queries.size());
            }
        });
        if (!row.close_flooders) {
            EXPECT_LT(ask(++questions), row.within);
        }
        // The proxy has dropped the first of them.
        Waiter waiter;
        // The proxy's own log line shows that the first queries have timed out, which is when the
        // flows close in the first row. The victim then asks at the moment when places at the
        // proxy become free.
        ASSERT_TRUE(waiter.wait(loop, [&] {
            return log.logged("Request timed out");
        }));
        if (row.close_flooders) {
            loop.run([&] {
                for (uint64_t f : flooders) {
                    handler->close_connection(f, false, false);
                }
            });
        }
        EXPECT_LT(ask(++questions), row.within);
        log.stop();
        loop.run([&] {
            for (uint64_t f : flooders) {
                // A flow that the handler has already closed must not be closed a second time, so
                // the record is consulted first. The later tests clean up in the same way.
                if (!closed(f)) {
                    handler->close_connection(f, false, false);
                }
            }
            handler->close_connection(victim, false, false);
            handler->stop_proxy_client(DNS_PROXY_USER);
        });
    }
}

// Flows that never read, pipelining queries for 60 KB answers, beside a flow that reads and
// one that reads 8 KiB every 250 ms: the answer bytes held (what the proxy sent for the open
// flows less what the tunnel took of them) stay under the total, the readers are answered
// and stay open, and the flows closed are flows that never read.
TEST_F(DnsHandlerFaces, NeverReadingFlowsHoldAnswersUnderOneTotal) {
    signal(SIGPIPE, SIG_IGN);
    LargeAnswerProxy proxy;
    constexpr size_t NEVER_READING = 100;
    constexpr uint16_t QUERIES = 20;
    constexpr uint16_t READER_QUERIES = 5;
    // The size of one framed answer: 60,000 bytes and the two-byte length. The reader's five
    // answers make 300,010 bytes, while the 100 flows that never read ask for about 120 MB in all.
    constexpr size_t ANSWER = 60002;
    std::vector<uint64_t> never;
    uint64_t reader = 0;
    uint64_t slow = 0;
    std::map<uint64_t, std::string> labels;
    loop.run([&] {
        ASSERT_TRUE(handler->start_proxy_client(DNS_PROXY_USER, proxy.address(), proxy.address()));
        for (size_t i = 0; i < NEVER_READING; ++i) {
            never.push_back(open(53, 6));
            labels[never.back()] = fmt::format("n{}", i);
            raised.budgets[never.back()] = 0;
        }
        reader = open(53, 6);
        labels[reader] = "reader";
        // A budget so large that subtracting what is read leaves it without effect: this flow
        // takes whatever it is offered.
        raised.budgets[reader] = SIZE_MAX;
        slow = open(53, 6);
        labels[slow] = "slow";
        raised.budgets[slow] = 0;
    });
    auto send_queries = [&](uint64_t flow) {
        Bytes queries = framed_queries(0, flow == reader ? READER_QUERIES : QUERIES, labels[flow] + ".test");
        handler->send(flow, queries.data(), queries.size());
    };
    loop.run([&] {
        for (uint64_t flow : never) {
            send_queries(flow);
        }
        send_queries(reader);
        send_queries(slow);
    });
    // The slow reader takes 8 KiB every 250 ms.
    event_loop::AutoTaskId tick;
    // Adds to the slow flow's budget, tells the handler about the room and schedules itself again.
    // Budget and notice go together: without the budget the offer would get nothing, and without
    // the notice the handler would not know that it can offer again.
    std::function<void()> grant = [&] {
        raised.budgets[slow] += 8192;
        handler->update_flow_control(slow, {8192, 8192});
        tick = event_loop::schedule(loop.loop(), [&] {
            // This task has already started, so its id is given up before `grant` stores the next
            // one in the same variable; otherwise the assignment would try to cancel a task that
            // is running.
            tick.release();
            grant();
        }, 250);
    };
    loop.run(grant);
    size_t most_held = 0;
    auto held = [&] {
        size_t sum = 0;
        for (const auto &[flow, label] : labels) {
            if (!closed(flow)) {
                size_t sent = proxy.sent_for(label);
                size_t taken = raised.taken_by[flow];
                // An answer may be taken before the proxy has finished adding it to its total, so
                // the difference is kept from going below zero. Closed flows are left out, because
                // their answers are no longer held.
                sum += sent > taken ? sent - taken : 0;
            }
        }
        return sum;
    };
    // Until the reader has every answer and a flow that never reads has been closed.
    auto closed_flows = [&] {
        size_t n = 0;
        for (uint64_t flow : never) {
            n += closed(flow);
        }
        return n;
    };
    Waiter waiter;
    EXPECT_TRUE(waiter.wait(loop, [&] {
        // The peak is sampled each time the waiter looks, since the amount falls again when flows
        // are closed.
        most_held = std::max(most_held, held());
        return raised.taken_by[reader] >= READER_QUERIES * ANSWER && closed_flows() != 0;
    }, 60000ms)) << raised.taken_by[reader] / ANSWER << " answers";
    loop.run([&] {
        // Cancels the pending grant while the variables that it refers to still exist.
        tick.reset();
        most_held = std::max(most_held, held());
    });
    EXPECT_LE(most_held, DnsHandlerImpl::MAX_ANSWER_BYTES_HELD);
    // Checks that the load was real: a peak far below the total would satisfy the upper bound
    // without showing that it works.
    EXPECT_GT(most_held, DnsHandlerImpl::MAX_ANSWER_BYTES_HELD / 2);
    EXPECT_FALSE(closed(reader));
    EXPECT_FALSE(closed(slow));
    EXPECT_GT(raised.taken_by[slow], 0u);
    loop.run([&] {
        for (const auto &[flow, label] : labels) {
            if (!closed(flow)) {
                handler->close_connection(flow, false, false);
            }
        }
        // With each flow closed the counter must be back at exactly 0; a remainder would reduce
        // the room for later flows for good.
        EXPECT_EQ(handler->answer_bytes_held(), 0u);
    });
}

} // namespace

namespace {

/**
 * When the app's kernel acknowledges answer bytes, as measured with the kernel's default
 * buffers (MTU 9000) for an app that reads 4 KiB every 250 ms: it opens its window in steps,
 * seconds apart. Milliseconds from the first answer, bytes.
 */
constexpr std::pair<int, size_t> KERNEL_STEPS_16K_A_SECOND[] = {
        {0, 128440}, {1560, 27648}, {9550, 100352}, {9590, 27648}};

} // namespace

TEST_F(DnsHandlerFaces, AFlowReadingInTheKernelsWindowStepsIsNotClosedForNeverReadingOnes) {
    signal(SIGPIPE, SIG_IGN);
    LargeAnswerProxy proxy;
    constexpr size_t NEVER_READING = 100;
    constexpr uint16_t QUERIES = 20;
    uint64_t slow = 0;
    std::vector<uint64_t> never;
    std::map<uint64_t, std::string> labels;
    loop.run([&] {
        ASSERT_TRUE(handler->start_proxy_client(DNS_PROXY_USER, proxy.address(), proxy.address()));
        slow = open(53, 6);
        labels[slow] = "slow";
        raised.budgets[slow] = 0;
        Bytes queries = framed_queries(0, QUERIES, "slow.test");
        handler->send(slow, queries.data(), queries.size());
    });
    // The clock starts at the first answer, as the measured steps are counted from there.
    Waiter waiter;
    ASSERT_TRUE(waiter.wait(loop, [&] {
        return proxy.sent_for("slow") != 0;
    }));
    auto start = std::chrono::steady_clock::now();
    size_t step = 0;
    size_t granted = 0;
    bool opened = false;
    // The never-reading flows come after the slow flow's second step, and hold the total.
    ASSERT_TRUE(waiter.wait(loop, [&] {
        auto elapsed = std::chrono::steady_clock::now() - start;
        // Applies each step whose time has come, several in one go if the waiter was late, so that
        // the total does not depend on how often it looks. The four steps add up to 284,088 bytes,
        // well below the 1,200,040 that 20 answers offer.
        for (; step < std::size(KERNEL_STEPS_16K_A_SECOND)
                && elapsed >= std::chrono::milliseconds(KERNEL_STEPS_16K_A_SECOND[step].first);
                ++step) {
            size_t n = KERNEL_STEPS_16K_A_SECOND[step].second;
            raised.budgets[slow] += n;
            granted += n;
            handler->update_flow_control(slow, {n, n});
        }
        // The flood begins at 2 seconds, between the steps at 1560 and 9550 ms. The slow flow
        // therefore goes almost 8 seconds without progress while others press on the total, and
        // must still not be taken for one that never reads.
        if (!opened && elapsed >= 2000ms) {
            opened = true;
            for (size_t i = 0; i < NEVER_READING; ++i) {
                uint64_t flow = open(53, 6);
                never.push_back(flow);
                labels[flow] = fmt::format("n{}", i);
                raised.budgets[flow] = 0;
                Bytes queries = framed_queries(0, QUERIES, labels[flow] + ".test");
                handler->send(flow, queries.data(), queries.size());
            }
        }
        // Ends at 11 seconds, after the last step at 9590 ms, or at once if the slow flow is
        // closed. Both ends are told apart by the check that follows.
        return closed(slow) || elapsed >= 11000ms;
    }, 15000ms));
    loop.run([&] {
        EXPECT_FALSE(closed(slow)) << "closed after taking " << raised.taken_by[slow] << " bytes";
        // The flow has taken all that it was granted, so it was supplied with answers throughout
        // and was not merely left open.
        EXPECT_EQ(raised.taken_by[slow], granted);
        for (const auto &[flow, label] : labels) {
            if (!closed(flow)) {
                handler->close_connection(flow, false, false);
            }
        }
        EXPECT_EQ(handler->answer_bytes_held(), 0u);
    });
}

TEST_F(DnsHandlerFaces, ATcpQueryIsAnsweredBesideLargeUdpQueriesTheProxyDrops) {
    // UDP queries over 4096 bytes go over the DNS client's TCP connection too, straight from
    // their datagrams: a flood of such queries for names the proxy drops must not keep a TCP
    // flow's query from its turn.
    signal(SIGPIPE, SIG_IGN);
    constexpr auto TIMEOUT = 1000ms;
    raised.upstream_read_result = SIZE_MAX;
    DroppingProxy proxy(TIMEOUT);
    ASSERT_TRUE(proxy.ok());
    uint64_t udp = 0;
    uint64_t victim = 0;
    loop.run([&] {
        ASSERT_TRUE(handler->start_proxy_client(DNS_PROXY_USER, proxy.tcp(), proxy.udp(), TIMEOUT));
        udp = open(53);
        victim = open(53, 6);
    });
    uint16_t next = 0;
    auto flood = [&] {
        // `next` goes on across calls, so each query has its own id and its own name. Eight
        // queries of 5000 bytes are sent in one call.
        for (int i = 0; i < 8; ++i, ++next) {
            Bytes q = with_edns(craft_query(next, fmt::format("drop{}.test", next), 1), 4096, 5000);
            handler->send(udp, q.data(), q.size());
        }
    };
    // The client has as many written as the proxy reads, and more waiting.
    for (int i = 0; i < 10; ++i) {
        // Ten turns give 80 queries, about 400,000 bytes, before the victim asks. They are spread
        // over turns so that the client can write between them.
        loop.run(flood);
    }
    Bytes q = framed(craft_query(1, "victim.test", 1));
    auto asked = std::chrono::steady_clock::now();
    loop.run([&] {
        handler->send(victim, q.data(), q.size());
    });
    Waiter waiter;
    EXPECT_TRUE(waiter.wait(loop, [&] {
        // The flood goes on while the victim waits, so its query has to get past later arrivals
        // too and not just an existing queue that drains.
        if (std::chrono::steady_clock::now() < asked + 4 * TIMEOUT) {
            flood();
        }
        return raised.taken_by[victim] != 0;
    }, 4 * TIMEOUT)) << "not answered";
    // Two time-outs is the limit: the victim may have to wait for queries already at the proxy to
    // be dropped, but not for the ones that keep coming.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2 * TIMEOUT);
    loop.run([&] {
        handler->close_connection(victim, false, false);
        handler->close_connection(udp, false, false);
        handler->stop_proxy_client(DNS_PROXY_USER);
    });
}

// A flow that took answers and then stalled, and flows that never took a byte and stalled a
// little later: when the total runs out after both are past the stall limit, the flows that
// made no progress are closed first.
TEST_F(DnsHandlerFaces, FlowsThatTookNoAnswerBytesAreClosedBeforeOnesThatTookSome) {
    signal(SIGPIPE, SIG_IGN);
    LargeAnswerProxy proxy;
    constexpr size_t NEVER_READING = 10;
    constexpr size_t FILLERS = 80;
    // The reader asks for four answers, 240,008 bytes, and takes 100,000. It has then made
    // progress but still holds the rest, like a flow whose application stopped in the middle.
    constexpr size_t TAKEN = 100000;
    uint64_t reader = 0;
    std::vector<uint64_t> never;
    std::vector<uint64_t> fillers;
    loop.run([&] {
        ASSERT_TRUE(handler->start_proxy_client(DNS_PROXY_USER, proxy.address(), proxy.address()));
        reader = open(53, 6);
        raised.budgets[reader] = 0;
        Bytes queries = framed_queries(0, 4, "reader.test");
        handler->send(reader, queries.data(), queries.size());
    });
    Waiter waiter;
    ASSERT_TRUE(waiter.wait(loop, [&] {
        return proxy.sent_for("reader") != 0;
    }));
    loop.run([&] {
        raised.budgets[reader] += TAKEN;
        handler->update_flow_control(reader, {TAKEN, TAKEN});
    });
    ASSERT_TRUE(waiter.wait(loop, [&] {
        // The reader's last progress comes before the other flows exist, so it is the one that has
        // stalled the longest. Choosing by the time of stalling alone would close it first.
        return raised.taken_by[reader] == TAKEN;
    }));
    // Stalled after the reader, each holding one answer.
    loop.run([&] {
        for (size_t i = 0; i < NEVER_READING; ++i) {
            uint64_t flow = open(53, 6);
            never.push_back(flow);
            raised.budgets[flow] = 0;
            Bytes queries = framed_queries(0, 1, fmt::format("n{}.test", i));
            handler->send(flow, queries.data(), queries.size());
        }
    });
    ASSERT_TRUE(waiter.wait(loop, [&] {
        return proxy.sent_for(fmt::format("n{}", NEVER_READING - 1)) != 0;
    }));
    auto stalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(waiter.wait(loop, [&] {
        // Waits half a second past the limit, so that both kinds of flow count as stalled and the
        // choice between them depends on whether they ever took anything.
        return std::chrono::steady_clock::now() - stalled >= DnsHandlerImpl::ANSWER_STALL_LIMIT + 500ms;
    }, DnsHandlerImpl::ANSWER_STALL_LIMIT + 5s));
    // Flows that hold the total and wait.
    loop.run([&] {
        // Eighty flows with 20 queries each ask for about 96 MB, which uses up the total and makes
        // the handler look for flows to close.
        for (size_t i = 0; i < FILLERS; ++i) {
            uint64_t flow = open(53, 6);
            fillers.push_back(flow);
            raised.budgets[flow] = 0;
            Bytes queries = framed_queries(0, 20, fmt::format("f{}.test", i));
            handler->send(flow, queries.data(), queries.size());
        }
    });
    // Stays 0 when the reader is not closed before the wait ends. If it is closed, this holds the
    // number of flows that never took a byte and were still open, which must be none.
    size_t open_when_reader_closed = 0;
    EXPECT_TRUE(waiter.wait(loop, [&] {
        bool all = std::all_of(never.begin(), never.end(), [&](uint64_t flow) {
            return closed(flow);
        });
        // Looked at before the end condition, so that a close of the reader is recorded even when
        // the last of the other flows was closed in the same turn.
        if (closed(reader)) {
            open_when_reader_closed = size_t(std::count_if(never.begin(), never.end(), [&](uint64_t flow) {
                return !closed(flow);
            }));
            return true;
        }
        return all;
    }, 10s));
    EXPECT_EQ(open_when_reader_closed, 0u);
    loop.run([&] {
        for (uint64_t flow : never) {
            EXPECT_TRUE(closed(flow));
        }
        for (uint64_t flow : fillers) {
            if (!closed(flow)) {
                handler->close_connection(flow, false, false);
            }
        }
        if (!closed(reader)) {
            handler->close_connection(reader, false, false);
        }
        EXPECT_EQ(handler->answer_bytes_held(), 0u);
    });
}
