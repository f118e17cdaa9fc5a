#include <gtest/gtest.h>

#include "net/network_manager.h"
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
    while (stream.size() - off >= 2) {
        size_t len = (size_t(stream[off]) << 8) | stream[off + 1];
        if (stream.size() - off - 2 < len) {
            break;
        }
        out.emplace_back(stream.begin() + ptrdiff_t(off + 2), stream.begin() + ptrdiff_t(off + 2 + len));
        off += 2 + len;
    }
    return out;
}

class DnsHandlerThroughTunnel : public testing::Test {
protected:
    void start(uint32_t mode = VPN_MODE_GENERAL, std::string_view exclusions = "") {
        ASSERT_TRUE(server.running());
        env = std::make_unique<DnsTunnelEnv>(server.address().host_str(), mode, exclusions);
        ASSERT_TRUE(env->initialized);
    }
    size_t answers(uint64_t id) {
        auto it = env->listener->received.find(id);
        return it == env->listener->received.end() ? 0 : it->second.size();
    }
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
    ASSERT_TRUE(env->wait([&] {
        return answers(flow) == 2 && env->listener->closed.count(flow) != 0;
    }));
    std::map<uint16_t, Bytes> by_id;
    for (const Bytes &answer : env->listener->received[flow]) {
        by_id[id_of(answer)] = answer;
    }
    // Names outside the exclusions: the server's answer byte for byte, ECH kept.
    EXPECT_EQ(by_id[0x0101], ask_udp(server.address(), a));
    EXPECT_EQ(by_id[0x0202], ask_udp(server.address(), https));
    EXPECT_TRUE(dns_message::strip_ech(parse(by_id[0x0202])).has_value());
}

TEST_F(DnsHandlerThroughTunnel, TcpMessagesSplitOrJoinedAreEachAnswered) {
    start();
    uint64_t flow = env->open_flow(server.address(), 6);
    ASSERT_NE(flow, 0u);
    Bytes two = framed(craft_query(1, "multi.test", 1));
    Bytes second = framed(craft_query(2, "multi.test", 28));
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(env->write(flow, two), int(two.size()));
    Bytes split = framed(craft_query(3, "nx.test", 1));
    EXPECT_EQ(env->write(flow, Bytes(split.begin(), split.begin() + 1)), 1);
    EXPECT_EQ(env->write(flow, Bytes(split.begin() + 1, split.end())), int(split.size() - 1));
    std::vector<Bytes> got;
    ASSERT_TRUE(env->wait([&] {
        got = unframe(env->listener->stream(flow));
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
    for (int i = 0; i < 20; ++i) {
        size_t before = 0;
        env->run([&] {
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
    EXPECT_GT(got[0].size(), 4096u);
    EXPECT_EQ(id_of(got[0]), 9);
    EXPECT_EQ(parse(got[0]).kind, dns_message::KIND_ANSWER);
}

TEST_F(DnsHandlerThroughTunnel, ExcludedAnswerTeachesItsAddressesAndLosesEch) {
    // Selective mode sends excluded names through the endpoint to the addressed server.
    start(VPN_MODE_SELECTIVE, "excluded.test https.excluded.test");
    uint64_t flow = env->open_flow(server.address(), 17);
    ASSERT_NE(flow, 0u);
    env->run([&] {
        EXPECT_EQ(env->client->domain_filter.match_tag({SocketAddress("192.0.2.7", 443), {}}).status,
                uint32_t(DFMS_NOT_MATCHED));
    });
    Bytes a = craft_query(0x0a0a, "excluded.test", 1);
    Bytes https = craft_query(0x0b0b, "https.excluded.test", 65);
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
        env->client->connected = false;
        env->client->kill_switch_on = true;
    });
    env->write(flow, craft_query(1, "multi.test", 1));
    bool dropped = log.logged("qname: multi.test dropped: not connected, kill switch enabled");
    env->run([&] {
        env->client->kill_switch_on = false;
    });
    env->write(flow, craft_query(2, "multi.test", 1));
    bool to_system = log.logged("qname: multi.test -> system DNS proxy (not connected)") &&
            log.logged("No DNS client, system: true, ipv6: false");
    log.stop();
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(to_system);
    env->run([] {});
    EXPECT_EQ(answers(flow), 0u);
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
        env->client->kill_switch_on = true;
    });
    env->write(flow, craft_query(1, "multi.test", 1));
    bool dropped = log.logged("qname: multi.test dropped: not connected, kill switch enabled");
    env->run([&] {
        env->client->tunnel.reset();
    });
    env->write(flow, craft_query(2, "multi.test", 1));
    log.stop();
    EXPECT_TRUE(dropped);
    ASSERT_TRUE(env->wait([&] {
        return answers(flow) == 1;
    }));
    EXPECT_EQ(id_of(env->listener->received[flow][0]), 2);
}

TEST_F(DnsHandlerThroughTunnel, SystemProxyRouteGoesThroughItsDnsClient) {
    // General mode sends excluded names to the system proxy; dnsmasq stands in for it.
    start(VPN_MODE_GENERAL, "excluded.test");
    bool attached = false;
    env->run([&] {
        attached = env->handler->start_proxy_client(DNS_PROXY_SYSTEM, server.address(), server.address());
    });
    ASSERT_TRUE(attached);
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
        return env->listener->closed.count(udp) != 0;
    }));
    env->run([&] {
        EXPECT_EQ(env->client->domain_filter.match_tag({SocketAddress("192.0.2.7", 443), {}}).status,
                uint32_t(DFMS_SUSPECT));
    });
}

TEST_F(DnsHandlerThroughTunnel, FlowsToAnIpv6ServerUseTheIpv6SystemProxyWhileItExists) {
    start(VPN_MODE_GENERAL, "excluded.test");
    SilentServer silent;
    env->run([&] {
        EXPECT_TRUE(env->handler->start_proxy_client(DNS_PROXY_SYSTEM, server.address(), server.address()));
        EXPECT_TRUE(env->handler->start_proxy_client(
                DNS_PROXY_SYSTEM_IPV6, silent.address(), silent.address()));
    });
    SocketAddress ipv6_server("::1", 53);
    uint64_t flow = env->open_flow(ipv6_server, 17);
    ASSERT_NE(flow, 0u);
    env->write(flow, craft_query(1, "excluded.test", 1));
    ASSERT_TRUE(silent.wait_query());
    env->run([&] {
        env->handler->stop_proxy_client(DNS_PROXY_SYSTEM_IPV6);
    });
    env->write(flow, craft_query(2, "excluded.test", 1));
    ASSERT_TRUE(env->wait([&] {
        return answers(flow) == 1;
    }));
    EXPECT_EQ(id_of(env->listener->received[flow][0]), 2);
}

TEST_F(DnsHandlerThroughTunnel, KillSwitchLetsTheApplicationsOwnNamesThrough) {
    start();
    env->run([&] {
        env->handler->start_proxy_client(DNS_PROXY_SYSTEM, server.address(), server.address());
        env->client->connected = false;
        env->client->kill_switch_on = true;
        vpn_network_manager_add_app_request_domain("excluded.test", -1);
    });
    uint64_t flow = env->open_flow(server.address(), 17);
    ASSERT_NE(flow, 0u);
    env->write_each(flow, {craft_query(1, "multi.test", 1), craft_query(2, "excluded.test", 1)});
    ASSERT_TRUE(env->wait([&] {
        return answers(flow) == 1;
    }));
    EXPECT_EQ(id_of(env->listener->received[flow][0]), 2);
    // The dropped query keeps the flow open.
    EXPECT_EQ(env->listener->closed.count(flow), 0u);
}

/** The handler alone, with recording handlers in place of the tunnel. */
class DnsHandlerFaces : public testing::Test {
protected:
    struct Raised {
        std::vector<std::pair<ServerEvent, uint64_t>> upstream;
        std::vector<std::pair<ClientEvent, uint64_t>> listener;
        std::vector<Bytes> reads;
        int read_result = 1;
        /** Called inside each CLIENT_EVENT_READ, after it is recorded. */
        std::function<void(uint64_t)> on_read;
    };

    void SetUp() override {
        loop.run([&] {
            manager.dns_manager = dns_manager_create();
            VpnClientParameters p{loop.loop(), &manager, {}};
            client = std::make_unique<VpnClient>(p);
            client->tunnel.reset();
            client->connected = true;
            DnsHandlerParameters parameters;
            parameters.cert_verify_func = &accept_any_certificate;
            handler = std::make_unique<DnsHandlerImpl>(1, std::move(parameters));
            ASSERT_TRUE(handler->initialize(client.get(), {&on_upstream, &raised}, {&on_listener, &raised}));
        });
    }
    void TearDown() override {
        loop.run([&] {
            handler.reset();
            client.reset();
            dns_manager_destroy(manager.dns_manager);
        });
    }
    static void on_upstream(void *arg, ServerEvent what, void *data) {
        auto *r = static_cast<Raised *>(arg);
        uint64_t id = what == SERVER_EVENT_READ ? static_cast<ServerReadEvent *>(data)->id : *static_cast<uint64_t *>(data);
        r->upstream.emplace_back(what, id);
    }
    static void on_listener(void *arg, ClientEvent what, void *data) {
        auto *r = static_cast<Raised *>(arg);
        if (what == CLIENT_EVENT_READ) {
            auto *e = static_cast<ClientReadEvent *>(data);
            r->listener.emplace_back(what, e->id);
            r->reads.emplace_back(e->data, e->data + e->length);
            e->result = r->read_result;
            if (r->on_read) {
                r->on_read(e->id);
            }
            return;
        }
        r->listener.emplace_back(what, *static_cast<uint64_t *>(data));
    }
    uint64_t open(uint16_t port, int protocol = 17) {
        TunnelAddressPair pair{SocketAddress("10.0.0.2", 4000), SocketAddress("192.0.2.53", port)};
        return handler->open_connection(&pair, protocol, "app");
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
        EXPECT_TRUE(raised.upstream.empty());
        // Closed before its opened event: neither event comes.
        handler->close_connection(early, false, false);
    });
    loop.run([] {});
    ASSERT_EQ(raised.upstream.size(), 1u);
    EXPECT_EQ(raised.upstream[0], std::make_pair(SERVER_EVENT_CONNECTION_OPENED, id));
    loop.run([&] {
        EXPECT_EQ(handler->send(12345, nullptr, 0), -1);
        handler->close_connection(id, true, false);
    });
    EXPECT_EQ(raised.upstream.back(), std::make_pair(SERVER_EVENT_CONNECTION_CLOSED, id));
}

TEST_F(DnsHandlerFaces, RelayQueuesTenDatagramsUntilAccepted) {
    uint64_t flow = 0;
    loop.run([&] {
        flow = open(53);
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
    ASSERT_EQ(raised.reads.size(), 10u);
    EXPECT_EQ(raised.listener[1], std::make_pair(CLIENT_EVENT_CONNECTION_ACCEPTED, relay));
    for (uint16_t i = 0; i < 10; ++i) {
        EXPECT_EQ(id_of(raised.reads[i]), i);
    }
    // Accepted: the next query goes at once; a refused one is lost, the flow stays.
    loop.run([&] {
        Bytes q = craft_query(77, "multi.test", 1);
        handler->send(flow, q.data(), q.size());
        raised.read_result = 0;
        Bytes refused = craft_query(78, "multi.test", 1);
        EXPECT_EQ(handler->send(flow, refused.data(), refused.size()), ssize_t(refused.size()));
        EXPECT_EQ(handler->send(flow, q.data(), q.size()), ssize_t(q.size()));
    });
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
    for (uint16_t i = 0; many.size() <= DnsHandlerImpl::MAX_BUFFERED; ++i) {
        Bytes q = framed(craft_query(i, "multi.test", 1));
        many.insert(many.end(), q.begin(), q.end());
    }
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
        for (uint16_t i = 1; i <= 3; ++i) {
            query(i);
        }
    });
    ASSERT_EQ(raised.reads.size(), 1u);
    // Read comes back: the held queries go from a loop task, in order. Read going off
    // again inside the second one holds the third until the next time.
    raised.on_read = [&](uint64_t id) {
        if (raised.reads.size() == 3) {
            handler->listener_side()->turn_read(id, false);
        }
    };
    loop.run([&] {
        handler->listener_side()->turn_read(relay, true);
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

} // namespace
