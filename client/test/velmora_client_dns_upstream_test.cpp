// The client's certificate check as a local DNS proxy reaches it: a DoT upstream on loopback
// whose chain comes from a test CA the system does not trust.

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <atomic>

#include "../../dns/upstream/test/doh_test_peers.h"
#include "client/velmora_client.h"
#include "client/velmora_client_app.h"
#include "net/cert_verify.h"
#include "vpn/dns/dns_proxy_accessor.h"

using namespace qv;

namespace {

/** Stands in for the core: the proxy's check becomes the client's certificate event. */
int client_check(const char *, const VpnEndpoint *, const CertVerifyContext *context, void *arg) {
    VpnVerifyCertificateEvent event{context->cert, context->chain, VPN_VERIFY_RESULT_TRUSTED, context->dns_upstream};
    static_cast<VelmoraClient *>(arg)->vpn_handler(VPN_EVENT_VERIFY_CERTIFICATE, &event);
    return event.result == VPN_VERIFY_RESULT_TRUSTED || event.result == VPN_VERIFY_RESULT_SKIP_HOST_CHECK ? 1 : 0;
}

VelmoraConfig config_with(bool skip, X509_STORE *store) {
    VelmoraConfig config;
    config.endpoint.username = "u";
    config.endpoint.password = "p";
    config.endpoint.addresses = {{"vpn.example", "127.0.0.1:9"}};
    VelmoraConfig::SocksSettings socks;
    socks.address = "127.0.0.1:0";
    config.listener = socks;
    config.endpoint.skip_verification = skip;
    config.endpoint.ca_store.reset(store);
    return config;
}

TEST(VelmoraClientDnsUpstream, SkipVerificationDoesNotLetAnUntrustedDotUpstreamAnswer) {
    qv::dns::test::TestPki pki;
    ASSERT_TRUE(pki.ok);
    qv::dns::test::UnboundTls unbound(pki, {"a.test. A 192.0.2.1"});
    ASSERT_TRUE(unbound.running());
    std::string url = fmt::format("tls://localhost:{}", unbound.tls_port());

    struct Case {
        const char *name;
        bool trust_test_ca;
        bool answered;
    };
    for (const Case &c : {Case{"-s, system store only", false, false}, Case{"-s, the test CA configured", true, true}}) {
        SCOPED_TRACE(c.name);
        X509_STORE *store = nullptr;
        if (c.trust_test_ca) {
            store = tls_create_ca_store();
            bssl::UniquePtr<X509> ca = qv::dns::test::TestPki::load(pki.file("ca.pem"));
            X509_STORE_add_cert(store, ca.get());
        }
        VelmoraConfig config = config_with(true, store);
        VpnCallbacks callbacks = make_callbacks(config);
        VelmoraClient client(std::move(config), std::move(callbacks));

        DnsProxyAccessor::Parameters p;
        p.upstreams = {{url, SocketAddress("127.0.0.1", 0)}};
        p.cert_verify_handler = {&client_check, &client};
        DnsProxyAccessor accessor(std::move(p));
        ASSERT_TRUE(accessor.start());

        // One query; waits for its answer, or for the client to refuse the chain.
        std::atomic<bool> refused{false};
        Logger::set_callback([&refused](LogLevel, std::string_view text) {
            if (text.find("Failed to verify certificate") != std::string_view::npos) {
                refused = true;
            }
        });
        qv::dns::test::UdpPeer peer;
        peer.send_to(qv::dns::test::wire_of(qv::dns::test::query_a("a.test.", 0x3131).get()),
                accessor.listen_address(false));
        Uint8Vector answer;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (answer.empty() && !refused && std::chrono::steady_clock::now() < until) {
            answer = peer.receive(std::chrono::milliseconds(200)).first;
        }
        if (answer.empty() && refused) {
            // An answer already on its way would be in by now.
            answer = peer.receive(std::chrono::milliseconds(200)).first;
        }
        Logger::set_callback({});
        accessor.stop();
        // ANCOUNT: the records of a real answer.
        bool answered = answer.size() > 12 && (answer[6] << 8 | answer[7]) > 0;
        EXPECT_EQ(answered, c.answered);
        EXPECT_EQ(refused.load(), !c.answered);
    }
}

} // namespace
