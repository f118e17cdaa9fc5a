// The local DNS proxy of the VPN side: its settings, its listeners, and the certificate
// bridge, against unbound on loopback (plain and DoT with the test CA).

#include <gtest/gtest.h>

#include "../../../dns/upstream/test/doh_test_peers.h"
#include "net/network_manager.h"
#include "vpn/dns/dns_proxy_accessor.h"
#include "vpn_dns_test_support.h"

using namespace qv;

namespace {

using Bytes = std::vector<uint8_t>;

/** Records what the verify handler was given; answers `verdict`. */
struct VerifyProbe {
    // 1 accepts the chain. The bridge test expects both 0 and -1 to come back as "Verification
    // failed".
    int verdict = 1;
    int calls = 0;
    bool dns_upstream = false;
    bool named = false;

    // Static, so it can be stored as a plain function pointer; the probe itself travels through
    // `arg`. Each call overwrites the two flags, so they describe the latest call, while `calls`
    // adds up.
    static int check(const char *host_name, const VpnEndpoint *endpoint, const CertVerifyContext *context, void *arg) {
        auto *self = static_cast<VerifyProbe *>(arg);
        ++self->calls;
        self->dns_upstream = context->dns_upstream;
        // One flag covers three inputs: it turns true if a host name, an endpoint or an SSL object
        // was handed over. The bridge test expects false, meaning the handler gets none of them.
        self->named = host_name != nullptr || endpoint != nullptr || context->ssl != nullptr;
        return self->verdict;
    }
};

// The handler keeps the address of `probe`, so the probe must outlive every accessor built from
// the result. The tests ensure this by declaring the probe first. Parameters not set here keep
// their defaults.
DnsProxyAccessor::Parameters parameters_for(std::vector<SystemDnsServer> upstreams, VerifyProbe &probe) {
    DnsProxyAccessor::Parameters p;
    p.upstreams = std::move(upstreams);
    p.cert_verify_handler = {&VerifyProbe::check, &probe};
    return p;
}

/**
 * Sends `query` once over UDP and waits for an answer until `done` holds or the guard time
 * passes; the answer, or empty.
 */
Bytes ask_until(const SocketAddress &server, const Bytes &query, const std::function<bool()> &done) {
    // The socket is IPv4, so `server` has to be an IPv4 address, as the loopback listeners are.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // The 200 ms receive timeout is what lets the loop look at `done` again; with a blocking
    // receive, a missing answer would hang the test. Over the 30 second guard time this gives
    // about 150 polls.
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sendto(fd, query.data(), query.size(), 0, server.c_sockaddr(), server.c_socklen());
    uint8_t buf[65536];
    Bytes answer;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answer.empty() && !done() && std::chrono::steady_clock::now() < until) {
        // A timeout returns -1 and simply leads to another round. The query is not sent again.
        if (ssize_t r = recv(fd, buf, sizeof(buf), 0); r > 0) {
            answer.assign(buf, buf + r);
        }
    }
    close(fd);
    return answer;
}

TEST(DnsProxyAccessorSettings, FollowTheParameters) {
    VerifyProbe probe;
    // The second upstream gives its server IP with port 0, since just the IP part of that address
    // reaches the settings.
    DnsProxyAccessor::Parameters p = parameters_for(
            {{"127.0.0.1:5353", std::nullopt}, {"tls://dns.test", SocketAddress("::1", 0)}}, probe);

    // Defaults: the built-in bootstraps, no interface, no outbound proxy, two loopback listeners.
    dns::DnsProxySettings s = DnsProxyAccessor(p).make_settings();
    ASSERT_EQ(s.upstreams.size(), 2u);
    for (int32_t i = 0; i < 2; ++i) {
        // Ids follow the position in the parameter list, starting at 0.
        EXPECT_EQ(s.upstreams[i].id, i);
        EXPECT_EQ(s.upstreams[i].bootstrap, dns_proxy_builtin_bootstraps());
        EXPECT_TRUE(std::holds_alternative<std::monostate>(s.upstreams[i].outbound_interface));
    }
    EXPECT_EQ(dns_proxy_builtin_bootstraps().size(), 2u);
    EXPECT_EQ(s.upstreams[0].address, "127.0.0.1:5353");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(s.upstreams[0].resolved_server_ip));
    // The resolved IP is a variant: it stays `monostate` when no address was given, and otherwise
    // holds the type of the address family, here IPv6 for "::1".
    ASSERT_TRUE(std::holds_alternative<Ipv6Address>(s.upstreams[1].resolved_server_ip));
    EXPECT_EQ(SocketAddress(s.upstreams[1].resolved_server_ip, 0).host_str(), "::1");
    EXPECT_FALSE(s.outbound_proxy.has_value());
    EXPECT_EQ(s.outbound_proxy_descriptors_per_association, 0u);
    ASSERT_EQ(s.listeners.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(s.listeners[i].address, "127.0.0.1");
        // Port 0 leaves the choice to the system, so the real port is known only after a start.
        EXPECT_EQ(s.listeners[i].port, 0);
        EXPECT_EQ(s.listeners[i].protocol, i == 0 ? utils::TP_UDP : utils::TP_TCP);
        EXPECT_TRUE(s.listeners[i].persistent);
        // 604800000 ms is 7 days (7 * 24 * 3600 * 1000).
        EXPECT_EQ(s.listeners[i].idle_timeout, Millis(604800000));
        EXPECT_EQ(s.listeners[i].fd, -1);
    }
    EXPECT_EQ(s.fallbacks.size(), dns::DnsProxySettings::get_default().fallbacks.size());

    // Given bootstraps, an interface, and the SOCKS listener with its credentials.
    p.bootstraps = {"127.0.0.1:5300"};
    p.fallbacks = {"127.0.0.1:5301"};
    p.socks_listener_address = SocketAddress("127.0.0.1", 1080);
    p.socks_credentials = {"run-user", "run-secret"};
    // The interface is process-wide state that `make_settings` reads when called. It is put back
    // to 0 before the checks, because a failing ASSERT returns at once and would leave 3 set for
    // later tests.
    vpn_network_manager_set_outbound_interface(3);
    s = DnsProxyAccessor(p).make_settings();
    vpn_network_manager_set_outbound_interface(0);
    for (const dns::UpstreamOptions &u : s.upstreams) {
        EXPECT_EQ(u.bootstrap, p.bootstraps);
        ASSERT_TRUE(std::holds_alternative<uint32_t>(u.outbound_interface));
        EXPECT_EQ(std::get<uint32_t>(u.outbound_interface), 3u);
    }
    EXPECT_EQ(s.fallbacks.size(), dns::DnsProxySettings::get_default().fallbacks.size());
    ASSERT_TRUE(s.outbound_proxy.has_value());
    EXPECT_EQ(s.outbound_proxy->protocol, dns::SOCKS5_UDP);
    EXPECT_EQ(s.outbound_proxy->address, "127.0.0.1");
    EXPECT_EQ(s.outbound_proxy->port, 1080);
    // The value depends on the outbound proxy: 0 without one, as checked above, and 2 with the
    // SOCKS listener.
    EXPECT_EQ(s.outbound_proxy_descriptors_per_association, 2u);
    EXPECT_TRUE(s.outbound_proxy->bootstrap.empty());
    ASSERT_TRUE(s.outbound_proxy->auth_info.has_value());
    EXPECT_EQ(s.outbound_proxy->auth_info->username, "run-user");
    EXPECT_EQ(s.outbound_proxy->auth_info->password, "run-secret");

    // A listener without credentials: no authentication offered.
    p.socks_credentials = {};
    s = DnsProxyAccessor(p).make_settings();
    ASSERT_TRUE(s.outbound_proxy.has_value());
    EXPECT_FALSE(s.outbound_proxy->auth_info.has_value());

    // The switch is global rather than part of the parameters. Trying both values shows that the
    // setting follows it and does not just match a default.
    for (bool on : {false, true}) {
        set_post_quantum_group_enabled(on);
        EXPECT_EQ(DnsProxyAccessor(p).make_settings().enable_post_quantum_cryptography, on);
    }
}

TEST(DnsProxyAccessorBridge, PassesTheChainMarkedAsADnsUpstreamsAndMapsTheVerdict) {
    qv::dns::test::TestPki pki;
    ASSERT_TRUE(pki.ok);
    bssl::UniquePtr<X509> leaf = qv::dns::test::TestPki::load(pki.file("leaf.pem"));
    uint8_t *der = nullptr;
    // With a null `der`, `i2d_X509` allocates the buffer itself and returns its length. The caller
    // owns that buffer, hence the `OPENSSL_free` once the bytes are copied into the event.
    int length = i2d_X509(leaf.get(), &der);
    ASSERT_GT(length, 0);
    dns::CertificateVerificationEvent event;
    event.certificate.assign(der, der + length);
    // The second entry is too short to be a certificate. The cases below still expect one handler
    // call and an accepted chain for verdict 1, so such an entry must not make the bridge refuse
    // by itself.
    event.chain = {event.certificate, {0x30, 0x00}};
    OPENSSL_free(der);

    struct Case {
        int verdict;
        std::optional<std::string> result;
    };
    // An empty result means accepted. The -1 case matters because a plain non-zero test would take
    // it for success.
    for (const Case &c : {Case{1, std::nullopt}, Case{0, "Verification failed"}, Case{-1, "Verification failed"}}) {
        SCOPED_TRACE(c.verdict);
        VerifyProbe probe;
        probe.verdict = c.verdict;
        // The accessor is not started and has no upstreams; the bridge has to work without a
        // running proxy.
        DnsProxyAccessor accessor(parameters_for({}, probe));
        EXPECT_EQ(accessor.verify_certificate(event), c.result);
        EXPECT_EQ(probe.calls, 1);
        EXPECT_TRUE(probe.dns_upstream);
        EXPECT_FALSE(probe.named);
    }
}

// The peers are started once for the suite and shared by its tests, with a single A record for
// a.test to answer from.
class DnsProxyAccessorTest : public qv::dns::test::SecureUpstreamTest {
protected:
    static void SetUpTestSuite() {
        start_peers({"a.test. A 192.0.2.1"});
    }
};

TEST_F(DnsProxyAccessorTest, ListensOnLoopbackAnswersAndStopsOnce) {
    VerifyProbe probe;
    DnsProxyAccessor accessor(parameters_for({{unbound->plain_address(), std::nullopt}}, probe));
    // The listen address is valid only between a successful start and the stop; before that there
    // is no bound port to report.
    EXPECT_FALSE(accessor.listen_address(false).valid());
    ASSERT_TRUE(accessor.start());
    SocketAddress udp = accessor.listen_address(false);
    SocketAddress tcp = accessor.listen_address(true);
    for (const SocketAddress &a : {udp, tcp}) {
        EXPECT_EQ(a.host_str(), "127.0.0.1");
        EXPECT_NE(a.port(), 0);
    }
    // The last argument is the query type, 1 for A. The answer must repeat the id 0x4242 and carry
    // the one address the peer was given.
    Bytes answer = qv::test::ask_udp(udp, qv::test::craft_query(0x4242, "a.test", 1));
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(qv::test::id_of(answer), 0x4242);
    EXPECT_EQ(dns_message::parse({answer.data(), answer.size()}).addresses.size(), 1u);

    // A second start leaves the running proxy as it is.
    {
        qv::test::LogLines log;
        // False here does not mean that the proxy is down: the first instance keeps its port and
        // goes on answering, as the next checks show.
        EXPECT_FALSE(accessor.start());
        EXPECT_TRUE(log.logged("start: Already started"));
    }
    EXPECT_EQ(accessor.listen_address(false), udp);
    EXPECT_FALSE(qv::test::ask_udp(udp, qv::test::craft_query(0x4343, "a.test", 1)).empty());

    accessor.stop();
    EXPECT_FALSE(accessor.listen_address(false).valid());
    EXPECT_FALSE(accessor.listen_address(true).valid());
    // Stopping a stopped accessor must do no harm; getting past this call is the check.
    accessor.stop();
}

TEST_F(DnsProxyAccessorTest, AProxyThatCannotStartIsLoggedAndLeftStopped) {
    VerifyProbe probe;
    // The unknown scheme is not reported by the constructor; the failure shows up in `start`.
    DnsProxyAccessor accessor(parameters_for({{"bogus://upstream", std::nullopt}}, probe));
    qv::test::LogLines log;
    EXPECT_FALSE(accessor.start());
    EXPECT_TRUE(log.logged("start: Failed to initialize DNS proxy: "));
    EXPECT_FALSE(accessor.listen_address(false).valid());
    EXPECT_FALSE(accessor.listen_address(true).valid());
}

// The library checks the name before the bridge: a handler that accepts every chain (the
// client run with skip_verification) does not let a certificate for another name through.
TEST_F(DnsProxyAccessorTest, DotUpstreamWithACertificateForAnotherNameAnswersNothing) {
    VerifyProbe probe;
    probe.verdict = 1;
    std::string good = fmt::format("tls://localhost:{}", unbound->tls_port());
    std::string other = fmt::format("tls://other.example:{}", unbound->tls_port());
    struct Case {
        std::string url;
        bool answered;
    };
    for (const Case &c : {Case{good, true}, Case{other, false}}) {
        SCOPED_TRACE(c.url);
        // The probe is shared by both cases, so the count from the first must be cleared before
        // the second.
        probe.calls = 0;
        DnsProxyAccessor accessor(parameters_for({{c.url, SocketAddress("127.0.0.1", 0)}}, probe));
        ASSERT_TRUE(accessor.start());
        qv::test::LogLines log;
        // For the wrong name, the logged mismatch ends the wait early instead of using up the 30
        // seconds. For the right name, the answer ends it.
        Bytes answer = ask_until(accessor.listen_address(false), qv::test::craft_query(0x5151, "a.test", 1), [&] {
            return log.logged("Host name does not match certificate subject names");
        });
        bool reason = log.logged("Host name does not match certificate subject names");
        log.stop();
        accessor.stop();
        std::vector<dns_message::Address> addresses;
        // An error reply without addresses counts as unanswered too, so the second case holds
        // whether the proxy stays silent or reports a failure.
        if (!answer.empty()) {
            addresses = dns_message::parse({answer.data(), answer.size()}).addresses;
        }
        EXPECT_EQ(!addresses.empty(), c.answered);
        EXPECT_EQ(reason, !c.answered);
        // The bridge is asked only about a chain for the right name.
        EXPECT_EQ(probe.calls > 0, c.answered);
    }
}

} // namespace
