// The endpoint certificate check against certificates of a test CA: the application's verdict,
// the host name, the IP address, and the alert a refused peer receives.

#include <gtest/gtest.h>

#include "../../net/test/tls_test_support.h"
#include "net/cert_verify.h"
#include "vpn_session_test_support.h"

using namespace qv;
using namespace vpntest;

namespace {

// Opens a Vpn on a scripted driver and answers its certificate event from on_event, so a test sees
// both the core's final verdict, as the return value of ssl_verify_callback, and how often the
// application was asked, in checks. The verdict is a combination: the application judges the
// chain, and the core then matches the name and the address.
class SslVerifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        VpnSettings settings{};
        // The fixture itself is the handler's argument; on_event is static and finds store,
        // skip_verify and the counters through it.
        settings.handler = {on_event, this};
        vpn = vpn_open_with_driver(&settings, std::make_unique<ScriptedDriver>());
        // A fatal failure here keeps the test body from running with a null vpn.
        ASSERT_NE(vpn, nullptr);
    }
    void TearDown() override {
        vpn_close(vpn);
    }

    // The application's check: the chain against the test CA, unless verification is skipped.
    static void on_event(void *arg, VpnEventType what, void *data) {
        auto *self = static_cast<SslVerifyTest *>(arg);
        if (what != VPN_EVENT_VERIFY_CERTIFICATE) {
            return;
        }
        // The type behind data depends on the event, so this cast holds only after the check
        // above.
        auto *event = static_cast<VpnVerifyCertificateEvent *>(data);
        // Counted before the skip branch, so a skipped check still shows up as one question to the
        // application.
        ++self->checks;
        self->dns_upstream = event->dns_upstream;
        if (self->skip_verify) {
            event->result = VPN_VERIFY_RESULT_SKIP_HOST_CHECK;
            return;
        }
        // tls_verify_cert_chain returns null when the chain is good and an error otherwise; the
        // event wants 0 for accepted and a non-zero value for refused.
        event->result = tls_verify_cert_chain(event->cert, event->chain, self->store.get()) == nullptr ? 0 : -1;
    }

    bool verify(X509 *cert, const char *name, const char *address, SSL *ssl = nullptr) {
        SockAddrStorage storage{};
        if (address != nullptr) {
            storage = sockaddr_from_str(address);
        }
        // No intermediates are passed, so a leaf passes only if a CA in the store issued it
        // directly.
        return ssl_verify_callback(name, address != nullptr ? &storage.sa : nullptr, cert, nullptr, ssl, vpn);
    }

    tlstest::Pki pki;
    // Built from pki by its initializer, so it has to stay declared after pki: members are
    // initialized in declaration order.
    bssl::UniquePtr<X509_STORE> store = pki.store();
    Vpn *vpn = nullptr;
    bool skip_verify = false;
    int checks = 0;
    bool dns_upstream = false;
};

// A DNS upstream's check reaches the application marked, so that it can tell it from the endpoint's.
TEST_F(SslVerifyTest, DnsUpstreamChecksAreMarked) {
    auto leaf = pki.issue("dns", tlstest::CertParams("dns.test", "DNS:dns.test"));
    for (bool marked : {false, true}) {
        // With neither name nor address the chain alone decides, so the leaf passes in both rounds
        // and the mark is the one thing that changes.
        EXPECT_TRUE(ssl_verify_callback(nullptr, nullptr, leaf.cert.get(), nullptr, nullptr, vpn, marked));
        EXPECT_EQ(dns_upstream, marked);
    }
}

TEST_F(SslVerifyTest, NameThenAddressAgainstTheCertificate) {
    auto named = pki.issue("named", tlstest::CertParams("vpn.test", "DNS:vpn.test,DNS:*.pool.test"));
    auto by_ip = pki.issue("ip", tlstest::CertParams("192.0.2.10", "IP:192.0.2.10,IP:2001:db8::10"));
    tlstest::Pki other("Other CA");
    // Carries the very name that is asked for, so its refusal can come only from the CA that the
    // store does not hold.
    auto foreign = other.issue("foreign", tlstest::CertParams("vpn.test", "DNS:vpn.test"));

    struct Case {
        const char *what;
        X509 *cert;
        const char *name;
        const char *address;
        bool accepted;
    };
    // The X509 pointers are borrowed from named, by_ip and foreign, which must outlive the table.
    const std::vector<Case> cases{
            {"good name", named.cert.get(), "vpn.test", nullptr, true},
            {"wildcard", named.cert.get(), "a.pool.test", nullptr, true},
            {"wrong name", named.cert.get(), "other.test", nullptr, false},
            {"wrong name, address not in it", named.cert.get(), "other.test", "192.0.2.10:443", false},
            {"IP literal, no name", by_ip.cert.get(), nullptr, "192.0.2.10:443", true},
            {"IPv6 literal, no name", by_ip.cert.get(), nullptr, "[2001:db8::10]:443", true},
            {"name mismatch, address matches", by_ip.cert.get(), "vpn.test", "192.0.2.10:443", true},
            {"other IP", by_ip.cert.get(), nullptr, "192.0.2.11:443", false},
            {"neither name nor address", named.cert.get(), nullptr, nullptr, true},
            {"wrong CA, good name", foreign.cert.get(), "vpn.test", nullptr, false},
            {"wrong CA, nothing to match", foreign.cert.get(), nullptr, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(verify(c.cert, c.name, c.address), c.accepted);
    }
    // One question to the application per case, 11 in all, whether or not there was a name or
    // address to match.
    EXPECT_EQ(checks, int(cases.size()));
}

TEST_F(SslVerifyTest, SkipSwitchAcceptsWithoutNameCheck) {
    tlstest::Pki other("Other CA");
    auto foreign = other.issue("foreign", tlstest::CertParams("elsewhere.test", "DNS:elsewhere.test"));
    skip_verify = true;
    // This certificate fails on the chain, the name and the address alike, so acceptance shows
    // that the skip result bypasses all three.
    EXPECT_TRUE(verify(foreign.cert.get(), "vpn.test", "192.0.2.10:443"));
    EXPECT_EQ(checks, 1);
}

// A client over a socketpair whose certificate check is the core's; the server reads the alert.
class AlertTest : public SslVerifyTest {
protected:
    // server_error is the reason code of the server's first queued error, and stays 0 if the
    // server never got beyond waiting for data.
    struct Outcome {
        bool client_ok;
        uint32_t server_error;
    };

    // Runs both ends in one thread by turns: each call goes as far as the bytes in the socket
    // allow and then reports that it wants more. The result pairs the client's verdict with what
    // the server learned of it.
    Outcome handshake(const tlstest::Pki::Issued &server_cert, const char *name) {
        bssl::UniquePtr<SSL_CTX> server_ctx{SSL_CTX_new(TLS_method())};
        SSL_CTX_use_certificate(server_ctx.get(), server_cert.cert.get());
        SSL_CTX_use_PrivateKey(server_ctx.get(), server_cert.key.get());
        bssl::UniquePtr<SSL_CTX> client_ctx{SSL_CTX_new(TLS_method())};
        // Without peer verification a client would carry on with the handshake even after the
        // callback refused the certificate.
        SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_PEER, nullptr);
        // Set before the handshake, because the callback reads it from inside SSL_do_handshake.
        m_name = name;
        SSL_CTX_set_cert_verify_callback(
                client_ctx.get(),
                [](X509_STORE_CTX *store_ctx, void *arg) {
                    auto *self = static_cast<AlertTest *>(arg);
                    // The callback is not given the connection, so it is fetched from the store
                    // context's extra data.
                    auto *ssl = static_cast<SSL *>(
                            X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
                    bool ok = ssl_verify_callback(self->m_name, nullptr, X509_STORE_CTX_get0_cert(store_ctx),
                            X509_STORE_CTX_get0_untrusted(store_ctx), ssl, self->vpn);
                    return ok ? 1 : 0;
                },
                this);

        int sv[2];
        // Non-blocking, because a blocking read on either end would stop the thread that has to
        // drive the other end.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        bssl::UniquePtr<SSL> client{SSL_new(client_ctx.get())};
        bssl::UniquePtr<SSL> server{SSL_new(server_ctx.get())};
        SSL_set_connect_state(client.get());
        SSL_set_accept_state(server.get());
        SSL_set_fd(client.get(), sv[0]);
        SSL_set_fd(server.get(), sv[1]);
        Outcome outcome{false, 0};
        bool client_done = false;
        bool client_failed = false;
        bool server_done = false;
        // Ends once the server has a final result and the client has decided. The limit of 1000
        // rounds covers a client that accepts and sends nothing, where the server's read would
        // wait for ever.
        for (int round = 0; round < 1000 && !(server_done && (client_done || client_failed)); ++round) {
            if (!client_done && !client_failed) {
                int rc = SSL_do_handshake(client.get());
                int e = SSL_get_error(client.get(), rc);
                client_done = rc == 1;
                client_failed = rc != 1 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
            }
            if (!server_done) {
                // Both ends share this thread's error queue. Entries left by the client's failure
                // would otherwise confuse SSL_get_error and be returned by ERR_peek_error, which
                // gives the oldest entry, in place of the received alert.
                ERR_clear_error();
                int rc = SSL_do_handshake(server.get());
                if (rc == 1) {
                    // TLS 1.3: the client's verdict arrives after the server's flight.
                    uint8_t byte;
                    rc = SSL_read(server.get(), &byte, 1);
                }
                int e = SSL_get_error(server.get(), rc);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                    server_done = true;
                    outcome.server_error = ERR_GET_REASON(ERR_peek_error());
                }
            }
        }
        outcome.client_ok = client_done;
        // SSL_set_fd leaves the descriptors with the caller, so they are closed by hand.
        close(sv[0]);
        close(sv[1]);
        return outcome;
    }

    // Borrowed, and must stay valid for the whole handshake.
    const char *m_name = nullptr;
};

TEST_F(AlertTest, RefusedPeerLearnsWhy) {
    tlstest::Pki other("Other CA");
    auto foreign = other.issue("foreign", tlstest::CertParams("vpn.test", "DNS:vpn.test"));
    Outcome untrusted = handshake(foreign, "vpn.test");
    // The name matches here, so the refusal is the chain's; in the second handshake the chain is
    // good and only the name is wrong. The two causes must reach the server as different alerts.
    EXPECT_FALSE(untrusted.client_ok);
    EXPECT_EQ(untrusted.server_error, uint32_t(SSL_R_TLSV1_ALERT_UNKNOWN_CA));

    auto named = pki.issue("named", tlstest::CertParams("vpn.test", "DNS:vpn.test"));
    Outcome mismatch = handshake(named, "other.test");
    EXPECT_FALSE(mismatch.client_ok);
    EXPECT_EQ(mismatch.server_error, uint32_t(SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN));
}

} // namespace
