#include <gtest/gtest.h>

#include "../../net/test/proxy_test_utils.h"
#include "forwarder_test_utils.h"

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

DnsMessageInfo udp_from(uint16_t port) {
    DnsMessageInfo info;
    info.proto = utils::TP_UDP;
    info.peer = SocketAddress("127.0.0.1", port);
    return info;
}

const std::vector<std::string> MAIN_ANSWER{"192.0.2.10"};
const std::vector<std::string> FALLBACK_ANSWER{"192.0.2.20"};

/**
 * A main upstream that can hold back its answer to the first query until released, and a
 * fallback dnsmasq that answers every name with another address.
 */
class ForwarderFallbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dnsmasq.running());
        env.settings.dns_cache_size = 0; // every query reaches the upstreams
        env.settings.upstreams = {upstream_at(main.address(), 1)};
        env.settings.fallbacks = {upstream_at(fmt::format("127.0.0.1:{}", dnsmasq.port()), 2)};
    }

    void TearDown() override {
        release();
    }

    /** Sends a query whose answer the main upstream holds back until `release`. */
    std::future<Uint8Vector> send_held(const Uint8Vector &query, const DnsMessageInfo &from) {
        hold_first = true;
        std::future<Uint8Vector> answer = env.send(query, from);
        EXPECT_TRUE(first_held.wait());
        return answer;
    }

    /** Sends the held answer, if any. */
    void release() {
        std::scoped_lock l(m_mutex);
        if (m_held) {
            m_held();
            m_held = {};
        }
    }

    std::atomic<bool> hold_first{false};
    Waiter<bool> first_held;
    FakeUdpDnsServer main{[this](const Uint8Vector &query, FakeUdpDnsServer::Send send) {
        Uint8Vector reply = make_reply(query, {{192, 0, 2, 10}});
        if (hold_first.exchange(false)) {
            std::scoped_lock l(m_mutex);
            m_held = [send, reply] {
                send(reply);
            };
            first_held.set(true);
            return;
        }
        send(reply);
    }};
    Dnsmasq dnsmasq{{"--address=/#/192.0.2.20"}};
    ForwarderEnv env;

private:
    std::mutex m_mutex;
    std::function<void()> m_held;
};

TEST_F(ForwarderFallbackTest, FallbackDomainsGoToTheFallbacksOnly) {
    env.settings.fallback_domains = {"*.local"};
    ASSERT_FALSE(env.start());
    EXPECT_EQ(addresses_in(env.handle(query_wire("printer.local."))), FALLBACK_ANSWER);
    EXPECT_EQ(main.queries(), 0);
    EXPECT_EQ(addresses_in(env.handle(query_wire("printer.example."))), MAIN_ANSWER);
    EXPECT_EQ(main.queries(), 1);
}

// A UDP copy of a query still in flight goes to the fallbacks; once the first copy has
// ended, the next one is new again.
TEST_F(ForwarderFallbackTest, RetransmittedCopyGoesToTheFallbacks) {
    env.settings.enable_retransmission_handling = true;
    LogCapture logs;
    ASSERT_FALSE(env.start());
    const Uint8Vector query = query_wire("a.test.", message::QT_A, 0x2222);
    const DnsMessageInfo from = udp_from(5353);
    std::future<Uint8Vector> first = send_held(query, from);

    struct Case {
        const char *what;
        std::optional<DnsMessageInfo> info;
        const std::vector<std::string> &answer;
    };
    DnsMessageInfo other_port = udp_from(5354);
    DnsMessageInfo tcp = from;
    tcp.proto = utils::TP_TCP;
    DnsMessageInfo transparent_query = from;
    transparent_query.transparent = true;
    const Case cases[] = {
            {"another port", other_port, MAIN_ANSWER},
            {"without info", std::nullopt, MAIN_ANSWER},
            {"retransmitted", from, FALLBACK_ANSWER},
            // the main fake has no TCP: this one ends at the fallback too, but not as a copy
            {"over TCP", tcp, FALLBACK_ANSWER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(addresses_in(env.handle(query, c.info)), c.answer);
    }
    // a transparent query comes back as it went in
    EXPECT_EQ(env.handle(query, transparent_query), query);
    EXPECT_EQ(logs.count("Detected retransmitted request [8738] from 127.0.0.1:5353"), 1u);

    release();
    EXPECT_EQ(addresses_in(first.get()), MAIN_ANSWER);
    EXPECT_EQ(addresses_in(env.handle(query, from)), MAIN_ANSWER);
}

TEST_F(ForwarderFallbackTest, RetransmissionsAreNotDetectedWhenSwitchedOff) {
    ASSERT_FALSE(env.start());
    const Uint8Vector query = query_wire("a.test.", message::QT_A, 0x2323);
    const DnsMessageInfo from = udp_from(5353);
    std::future<Uint8Vector> first = send_held(query, from);
    EXPECT_EQ(addresses_in(env.handle(query, from)), MAIN_ANSWER);
    release();
    EXPECT_EQ(addresses_in(first.get()), MAIN_ANSWER);
}

/** danted on loopback relaying TCP and UDP to one address only. */
class RelayTo : public ProxyPeer {
public:
    RelayTo(const TempDir &dir, const std::string &target) {
        start([&](uint16_t port) {
            dir.write("danted.conf",
                    "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port)
                            + "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                              "user.privileged: root\nuser.unprivileged: nobody\n"
                              "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                              "socks pass { from: 127.0.0.0/8 to: " + target + "/32 command: connect udpassociate }\n"
                              "socks pass { from: " + target + "/32 to: 127.0.0.0/8 command: udpreply }\n"
                              "socks pass { from: 127.0.0.0/8 to: " + target + "/32 command: udpreply }\n"
                              "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n");
            return std::vector<std::string>{"danted", "-f", dir.file("danted.conf"), "-N", "1"};
        }, "running");
    }
};

// The upstream reaches its server through a SOCKS5 proxy named by host name (loopback
// servers are never proxied, so both servers listen on a local non-loopback address); the
// fallback, marked to bypass the proxy, still answers once the proxy is gone.
TEST(ForwarderOutboundProxyTest, UpstreamsGoThroughTheProxyFallbacksBypassIt) {
    LoopbackAlias alias;
    ASSERT_TRUE(alias.ok());
    Unbound bootstrap({"socks.test. A 127.0.0.1"});
    ASSERT_TRUE(bootstrap.running());
    Dnsmasq main({"--listen-address=" + alias.address(), "--host-record=a.test,192.0.2.1"});
    ASSERT_TRUE(main.running());
    Dnsmasq fallback_server({"--listen-address=" + alias.address(), "--address=/#/192.0.2.20"});
    ASSERT_TRUE(fallback_server.running());
    TempDir dir;
    RelayTo danted(dir, alias.address());
    ASSERT_TRUE(danted.ready()) << danted.output();

    ForwarderEnv env;
    env.settings.ipv6_available = false;
    env.settings.fallback_domains = {"*.local"};
    env.settings.enable_fallback_on_upstreams_failure = false;
    env.settings.enable_servfail_on_upstreams_failure = true;
    env.settings.outbound_proxy
            = OutboundProxySettings{SOCKS5_UDP, "socks.test", danted.port(), {bootstrap.address()}, {}, false};
    env.settings.upstreams = {upstream_at(fmt::format("{}:{}", alias.address(), main.port()), 1)};
    UpstreamOptions fallback = upstream_at(fmt::format("{}:{}", alias.address(), fallback_server.port()), 2);
    fallback.ignore_proxy_settings = true;
    env.settings.fallbacks = {fallback};
    ASSERT_FALSE(env.start());

    EXPECT_EQ(addresses_in(env.handle(query_wire("a.test.", message::QT_A, 1))), std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(addresses_in(env.handle(query_wire("printer.local.", message::QT_A, 2))), FALLBACK_ANSWER);

    danted.stop();
    EXPECT_EQ(rcode_of(env.handle(query_wire("a.test.", message::QT_A, 3))), 2) << "SERVFAIL without the proxy";
    EXPECT_EQ(addresses_in(env.handle(query_wire("printer.local.", message::QT_A, 4))), FALLBACK_ANSWER);
}

} // namespace
