// Outbound proxies against real servers on loopback: tinyproxy (HTTP CONNECT, with and
// without BasicAuth), stunnel4 in front of tinyproxy (HTTPS CONNECT), danted (SOCKS4, SOCKS5
// with a system user, UDP ASSOCIATE), all relaying to a dnsmasq that answers from its own
// records only.

#include <deque>
#include <memory>

#include <gtest/gtest.h>

#include "dns/net/proxied_socket.h"
#include "dns/net/socket_factory.h"
#include "dns/net/socks_oproxy.h"
#include "dns/net/udp_socket.h"
#include "proxy_test_utils.h"
#include "socket_events.h"

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

constexpr std::array<uint8_t, 4> PROBE_ADDRESS = {192, 0, 2, 99};

// Each test starts its own proxy, calls make_factory and then works through sockets or the proxy
// object. Whatever belongs to the factory is created, used and destroyed inside loop.run, on the
// loop's thread, while the test body waits for recorded events.
class ProxyPeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dnsmasq.running());
    }
    void TearDown() override {
        // Tests that have already dropped their factory skip this. Otherwise it has to go here,
        // while the loop member still exists to run the teardown.
        if (factory) {
            loop.run([&] {
                factory->deinit();
                factory.reset();
            });
        }
    }

    void make_factory(OutboundProxySettings s, std::unique_ptr<CertificateVerifier> verifier = nullptr,
            std::unique_ptr<SocketFactory::ProxyBootstrapper> bootstrapper = nullptr) {
        // The factory gets the address of this member, not of the argument. A test that calls
        // make_factory again therefore drops the old factory first, or its settings would change
        // underneath it.
        settings = std::move(s);
        loop.run([&] {
            factory = std::make_unique<SocketFactory>(SocketFactory::Parameters{
                    *loop, &settings, std::move(bootstrapper), std::move(verifier), false, {}});
        });
    }

    /** One DNS query over TCP through a socket of the factory; the reply without its length prefix. */
    std::vector<uint8_t> tcp_query(const AddressVariant &peer, Error<SocketError> *error = nullptr) {
        // Declared before the socket so that it is destroyed after it: the socket's callbacks
        // point into this object.
        SocketEvents ev;
        std::unique_ptr<Socket> socket;
        loop.run([&] {
            socket = factory->make_socket({utils::TP_TCP, {}, false});
            // A plain socket could reach dnsmasq directly and let the test pass without a proxy,
            // so the type is checked as well.
            EXPECT_NE(dynamic_cast<ProxiedSocket *>(socket.get()), nullptr);
            // A failed ASSERT leaves just the lambda, not the test; the code below still runs and
            // then finds no connection. Errors met later, such as a refusal by the proxy, are
            // expected through the close callback and not from this call.
            ASSERT_FALSE(socket->connect({loop.get(), &peer, ev.callbacks(), 20s}));
        });
        std::vector<uint8_t> reply;
        // The wait also ends when the socket is closed, so the count decides whether there is a
        // connection to send on. Without one the reply stays empty, which is what the failure
        // tests look for.
        if (ev.wait_connected() && ev.connected > 0) {
            loop.run([&] {
                auto query = with_length_prefix(dns_query("probe.test"));
                EXPECT_FALSE(socket->send({query.data(), query.size()}));
            });
            ev.wait([](SocketEvents &e) {
                size_t n = 0;
                for (auto &c : e.chunks) {
                    n += c.size();
                }
                return !e.closes.empty() || (n >= 2 && !e.chunks.empty());
            });
            reply = ev.received();
            if (reply.size() >= 2) {
                reply.erase(reply.begin(), reply.begin() + 2);
            }
        }
        // Passing `error` makes the call wait for a close event, so it is meant for queries that
        // are expected to fail. A successful query leaves it null and returns as soon as it has
        // its reply.
        if (error != nullptr) {
            ev.wait_closed();
            *error = ev.first_close();
        }
        loop.run([&] {
            socket.reset();
        });
        return reply;
    }

    /** One DNS query on a connected UDP socket of the factory; whether dnsmasq's answer came back. */
    bool udp_query_answered(Socket *socket, SocketEvents &ev) {
        loop.run([&] {
            // A datagram carries the bare DNS message, without the two length bytes that TCP
            // needs. If the wait ends on a close with nothing received, the reply is too short for
            // is_answer and the result is false.
            auto query = dns_query("probe.test");
            EXPECT_FALSE(socket->send({query.data(), query.size()}));
        });
        EXPECT_TRUE(ev.wait([](SocketEvents &e) {
            return !e.chunks.empty() || !e.closes.empty();
        }));
        return is_answer(ev.received(), PROBE_ADDRESS);
    }

    /** The peer through the proxy: the proxy resolves the name, the traffic stays on loopback. */
    AddressVariant dnsmasq_by_name() const {
        return NamePort{"LOCALHOST", dnsmasq.port()};
    }

    /** Events that outlive the factory's connections even when a test stops early. */
    ProxyEvents &new_events() {
        return events.emplace_back();
    }

    // The proxy keeps raw pointers to these recorders. A deque leaves existing elements in place
    // when it grows, and as the first member it is destroyed last, after the factory and the loop.
    std::deque<ProxyEvents> events;
    RunningLoop loop;
    Dnsmasq dnsmasq{{}};
    TempDir dir;
    OutboundProxySettings settings;
    std::unique_ptr<SocketFactory> factory;
};

TEST_F(ProxyPeersTest, DnsOverTcpThroughTinyproxyWithAndWithoutBasicAuth) {
    if (!localhost_capitals_resolve_locally()) {
        GTEST_SKIP() << "LOCALHOST is not in /etc/hosts";
    }
    for (bool with_auth : {false, true}) {
        SCOPED_TRACE(with_auth);
        std::optional<OutboundProxyAuthInfo> auth;
        if (with_auth) {
            auth = OutboundProxyAuthInfo{"dnsuser", "s3cret"};
        }
        Tinyproxy tinyproxy(dir, auth);
        ASSERT_TRUE(tinyproxy.ready()) << tinyproxy.output();
        make_factory({HTTP_CONNECT, "127.0.0.1", tinyproxy.port(), {}, auth});
        // tinyproxy answers "HTTP/1.0 200 Connection established"
        EXPECT_TRUE(is_answer(tcp_query(dnsmasq_by_name()), PROBE_ADDRESS));
        // The name in the proxy's log shows that it was passed on unresolved, and not turned into
        // an address on the client's side.
        EXPECT_TRUE(tinyproxy.wait_output("LOCALHOST")) << tinyproxy.output();

        if (with_auth) {
            // 407 for wrong credentials
            loop.run([&] {
                factory.reset();
            });
            // The same tinyproxy process is used again with the right user and a wrong password,
            // so the password alone accounts for the different outcome.
            make_factory({HTTP_CONNECT, "127.0.0.1", tinyproxy.port(), {}, OutboundProxyAuthInfo{"dnsuser", "wrong"}});
            Error<SocketError> error;
            EXPECT_TRUE(tcp_query(dnsmasq_by_name(), &error).empty());
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, SE_BAD_PROXY_REPLY);
        }
        loop.run([&] {
            factory.reset();
        });
    }
}

TEST_F(ProxyPeersTest, HttpsConnectThroughStunnelChecksTheProxyCertificate) {
    if (!localhost_capitals_resolve_locally()) {
        GTEST_SKIP() << "LOCALHOST is not in /etc/hosts";
    }
    TestPki pki;
    ASSERT_TRUE(pki.ok);
    Tinyproxy tinyproxy(dir, std::nullopt);
    ASSERT_TRUE(tinyproxy.ready());
    Stunnel stunnel(dir, pki, tinyproxy.port());
    ASSERT_TRUE(stunnel.ready()) << stunnel.output();
    // OpenSSL takes its default CA file from this variable, which makes the test CA trusted. The
    // setting holds for the whole process, so it is unset again further down.
    setenv("SSL_CERT_FILE", pki.file("ca.pem").c_str(), 1);
    // A function and not one object, because each factory takes ownership of its verifier and the
    // test builds three factories.
    auto trusted = [] {
        return std::make_unique<DefaultVerifier>();
    };

    // by address: the certificate's IP name is checked, no SNI
    make_factory({HTTPS_CONNECT, "127.0.0.1", stunnel.port(), {}, {}}, trusted());
    EXPECT_TRUE(is_answer(tcp_query(dnsmasq_by_name()), PROBE_ADDRESS));
    // a second tunnel resumes the TLS session with the proxy
    EXPECT_TRUE(is_answer(tcp_query(dnsmasq_by_name()), PROBE_ADDRESS));
    loop.run([&] {
        factory.reset();
    });

    // by host name: resolved through the bootstrapper, then checked against the name
    auto bootstrapper = std::make_unique<ManualBootstrapper>();
    // Copied before the move below, after which `bootstrapper` is null. The shared list lets the
    // test see and answer requests made by an object that the factory now owns.
    auto calls = bootstrapper->calls;
    // ManualBootstrapper ignores the server list, so nothing is sent to the bootstrap address
    // given here.
    make_factory({HTTPS_CONNECT, "test.example", stunnel.port(), {"127.0.0.1:53"}, {}}, trusted(),
            std::move(bootstrapper));
    SocketEvents ev;
    std::unique_ptr<Socket> socket;
    AddressVariant peer = dnsmasq_by_name();
    loop.run([&] {
        socket = factory->make_socket({utils::TP_TCP, {}, false});
        ASSERT_FALSE(socket->connect({loop.get(), &peer, ev.callbacks(), 20s}));
        ASSERT_EQ(calls->size(), 1u);
        EXPECT_EQ(calls->front().host, "test.example");
        // Connecting and answering happen in one loop call, since the resolve request is recorded
        // before connect returns. The answer has port 0, so the tunnel can come up only if the
        // port is taken from the proxy settings.
        calls->front().done(SocketAddress("127.0.0.1", 0));
    });
    ASSERT_TRUE(ev.wait_connected());
    EXPECT_EQ(ev.connected, 1);
    loop.run([&] {
        socket.reset();
        factory.reset();
    });

    // a proxy certificate that the store does not trust
    unsetenv("SSL_CERT_FILE");
    setenv("SSL_CERT_FILE", pki.file("stranger.pem").c_str(), 1);
    make_factory({HTTPS_CONNECT, "127.0.0.1", stunnel.port(), {}, {}}, trusted());
    unsetenv("SSL_CERT_FILE");
    Error<SocketError> error;
    EXPECT_TRUE(tcp_query(dnsmasq_by_name(), &error).empty());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, SE_TLS_ERROR) << error->str();
}

TEST_F(ProxyPeersTest, Socks4CarriesIpv4PeersOnly) {
    Danted danted(dir, "none");
    ASSERT_TRUE(danted.ready()) << danted.output();
    make_factory({SOCKS4, "127.0.0.1", danted.port(), {}, {}});
    OutboundProxy *proxy = factory->get_outbound_proxy();

    // This part talks to the proxy object directly, so the recorder comes from the fixture and
    // stays valid if a failed ASSERT ends the test with the connection still open.
    ProxyEvents &ev = new_events();
    uint32_t id = loop.run([&] {
        auto r = proxy->connect({loop.get(), utils::TP_TCP, SocketAddress("127.0.0.1", dnsmasq.port()),
                ev.callbacks(), 20s, {}});
        return r.value();
    });
    ASSERT_TRUE(ev.wait_connected_or_closed());
    // Comparing the whole list checks that connected was reported once and for this id.
    ASSERT_EQ(ev.connected, std::vector<uint32_t>{id});
    EXPECT_EQ(ev.successful, 1);
    loop.run([&] {
        auto query = with_length_prefix(dns_query("probe.test"));
        EXPECT_FALSE(proxy->send(id, {query.data(), query.size()}));
    });
    ASSERT_TRUE(ev.wait_chunks(1));
    // Offset 2 skips the TCP length prefix: the message id is expected in bytes 2 and 3 of the
    // chunk.
    EXPECT_TRUE(is_answer(ev.chunks.front(), PROBE_ADDRESS, 2));
    loop.run([&] {
        proxy->close_connection(id);
    });

    // names (and IPv6) cannot be expressed: refused before anything is sent
    Error<SocketError> error;
    // The socket's connect call itself succeeds, and the refusal arrives as a close event. That is
    // why the error is read through tcp_query like any other failure.
    EXPECT_TRUE(tcp_query(NamePort{"dns.test", 53}, &error).empty());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, SE_INVALID_SOCKET_PARAMETERS);
    EXPECT_NE(error->message.find("Unsupported peer address: variant(dns.test:53)"), std::string::npos);
}

TEST_F(ProxyPeersTest, Socks5WithUserAndPassword) {
    if (!localhost_capitals_resolve_locally()) {
        GTEST_SKIP() << "LOCALHOST is not in /etc/hosts";
    }
    SystemUser user;
    // Adding an account needs root rights. Without them the test fails here; it is not skipped.
    ASSERT_TRUE(user.ok());
    Danted danted(dir, "username");
    ASSERT_TRUE(danted.ready()) << danted.output();

    make_factory({SOCKS5, "127.0.0.1", danted.port(), {}, user.auth()});
    EXPECT_TRUE(is_answer(tcp_query(dnsmasq_by_name()), PROBE_ADDRESS));
    loop.run([&] {
        factory.reset();
    });

    // The account exists and just the password is wrong, so the refusal comes from danted's
    // password check.
    make_factory({SOCKS5, "127.0.0.1", danted.port(), {}, OutboundProxyAuthInfo{user.auth().username, "wrong"}});
    Error<SocketError> error;
    EXPECT_TRUE(tcp_query(dnsmasq_by_name(), &error).empty());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, SE_BAD_PROXY_REPLY);
}

TEST_F(ProxyPeersTest, UdpThroughDanteAssociation) {
    Danted danted(dir, "none");
    ASSERT_TRUE(danted.ready()) << danted.output();
    make_factory({SOCKS5_UDP, "127.0.0.1", danted.port(), {}, {}});
    OutboundProxy *proxy = factory->get_outbound_proxy();

    // closing a UDP connection ends its association quietly, the next one starts anew
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // A new recorder for each round keeps the counts apart; with a shared one the second round
        // would see four successful connections and two ids.
        ProxyEvents &ev = new_events();
        uint32_t id = loop.run([&] {
            SocketAddress peer("127.0.0.1", dnsmasq.port());
            return proxy->connect({loop.get(), utils::TP_UDP, peer, ev.callbacks(), 20s, {}}).value();
        });
        ASSERT_TRUE(ev.wait_connected_or_closed());
        ASSERT_EQ(ev.connected, std::vector<uint32_t>{id}) << danted.output();
        EXPECT_EQ(ev.successful, 2); // the control connection's, then the relay socket's
        loop.run([&] {
            auto query = dns_query("probe.test");
            EXPECT_FALSE(proxy->send(id, {query.data(), query.size()}));
        });
        ASSERT_TRUE(ev.wait_chunks(1));
        // wait_chunks also returns true when the connection was closed, so the data has to be
        // checked separately before front() is used.
        ASSERT_FALSE(ev.chunks.empty()) << ev.first_close()->str();
        // is_answer wants the message id in bytes 0 and 1, so a relay header left in front would
        // make it fail.
        EXPECT_TRUE(is_answer(ev.chunks.front(), PROBE_ADDRESS)); // the SOCKS header is gone
        loop.run([&] {
            proxy->close_connection(id);
        });
        EXPECT_TRUE(ev.closes.empty());
    }

    // the factory routes UDP through this proxy; the proxy resolves the name of the peer
    if (!localhost_capitals_resolve_locally()) {
        // A plain return and not a skip: the rounds above have run and their result should count.
        return;
    }
    SocketEvents ev;
    std::unique_ptr<Socket> socket;
    AddressVariant peer = NamePort{"LOCALHOST", dnsmasq.port()};
    loop.run([&] {
        socket = factory->make_socket({utils::TP_UDP, {}, false});
        ASSERT_NE(dynamic_cast<ProxiedSocket *>(socket.get()), nullptr);
        ASSERT_FALSE(socket->connect({loop.get(), &peer, ev.callbacks(), 20s}));
    });
    EXPECT_TRUE(ev.wait_connected());
    if (ev.connected == 1) {
        EXPECT_TRUE(udp_query_answered(socket.get(), ev));
    }
    loop.run([&] {
        socket.reset();
    });
}

// Two proxied UDP sockets at once, one closed before its control connection is through: the
// other's association calls back only that socket, whether it reaches the server or not.
TEST_F(ProxyPeersTest, ClosingAProxiedUdpSocketLeavesTheOthersTheirAssociation) {
    if (!localhost_capitals_resolve_locally()) {
        GTEST_SKIP() << "LOCALHOST is not in /etc/hosts";
    }
    Danted danted(dir, "none");
    ASSERT_TRUE(danted.ready()) << danted.output();
    // The first port has danted behind it, the second has no listener, so there the control
    // connection fails and no association comes about.
    const std::pair<uint16_t, bool> cases[] = {{danted.port(), true}, {unused_loopback_port().port(), false}};
    for (auto [port, reachable] : cases) {
        SCOPED_TRACE(reachable);
        make_factory({SOCKS5_UDP, "127.0.0.1", port, {}, {}});
        SocketEvents first;
        SocketEvents second;
        std::unique_ptr<Socket> kept;
        AddressVariant peer = NamePort{"LOCALHOST", dnsmasq.port()};
        loop.run([&] {
            // `started` is local to the lambda and is destroyed when the lambda returns. The loop
            // is busy running the lambda until then and cannot handle a network event, so the
            // control connection is still pending when its socket goes away.
            auto started = factory->make_socket({utils::TP_UDP, {}, false});
            kept = factory->make_socket({utils::TP_UDP, {}, false});
            ASSERT_FALSE(started->connect({loop.get(), &peer, first.callbacks(), 20s}));
            ASSERT_FALSE(kept->connect({loop.get(), &peer, second.callbacks(), 20s}));
        });
        ASSERT_TRUE(second.wait_connected());
        if (reachable) {
            ASSERT_EQ(second.connected, 1) << second.first_close()->str();
            EXPECT_TRUE(udp_query_answered(kept.get(), second));
        } else {
            Error<SocketError> error = second.first_close();
            ASSERT_TRUE(error);
            // A failed control connection must reach the socket that is still open, and as the end
            // of its association.
            EXPECT_EQ(error->code, SE_UDP_ASSOCIATION_TERMINATED) << error->str();
        }
        // Either callback on the first recorder would mean that the proxy still called a socket
        // that no longer exists.
        EXPECT_EQ(first.connected, 0);
        EXPECT_EQ(first.close_count(), 0u);
        loop.run([&] {
            // The socket goes before the factory whose proxy it uses, and both go before the
            // recorders of this round, which are locals of the loop body.
            kept.reset();
            factory->deinit();
            factory.reset();
        });
    }
}

} // namespace
