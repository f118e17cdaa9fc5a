/*
 * Drives the plain DNS exchange functions and the DNSCrypt client against fake servers on loopback
 * addresses. The helpers wrap a coroutine in a lambda, run it on the loop of the shared
 * environment with run_coro and hand back the finished result. In the client tests a dial comes
 * first: it turns a stamp into a ServerInfo, which later exchanges use to encrypt queries and
 * decrypt replies. Failures are checked down the chain of causes, and the query counters of the
 * servers show whether a failed call had sent something.
 */
#include <gtest/gtest.h>

#include <random>

#include "dns/upstream/dnscrypt/dnscrypt_client.h"
#include "dns/upstream/dnscrypt/dnscrypt_exchange.h"
#include "dnscrypt_test_utils.h"

using namespace qv;
using namespace qv::dns;
using namespace qv::dns::dnscrypt;
using namespace qv::dns::test;

namespace {

class DnscryptExchangeTest : public ::testing::Test {
protected:
    // Sends the query and decodes the reply. The lambda is a named local, so it and the arguments
    // it captures by reference stay alive until run_coro returns.
    DnsExchangeResult exchange(const SocketAddress &server, const ldns_pkt &query, Millis timeout,
            utils::TransportProtocol proto = utils::TP_UDP) {
        auto body = [&] {
            return dns_exchange_from_ldns_pkt(*env.loop, timeout, server, query, env.config().socket_factory,
                    {proto, {}, false});
        };
        return run_coro(env.loop, body);
    }
    // Encodes the query first and returns the reply as undecoded bytes, which lets a test compare
    // the wire form. The buffer must live through run_coro, because the coroutine is given a
    // reference to it.
    DnsExchangeUnparsedResult raw_exchange(const SocketAddress &server, const ldns_pkt &query, Millis timeout,
            utils::TransportProtocol proto = utils::TP_UDP) {
        ldns_buffer_ptr buffer = std::move(create_ldns_buffer(query).value());
        auto body = [&] {
            return dns_exchange(*env.loop, timeout, server, *buffer, env.config().socket_factory, {proto, {}, false});
        };
        return run_coro(env.loop, body);
    }

    UpstreamEnv env;
    ldns_pkt_ptr query = query_a("a.test.", 0x4242);
};

TEST_F(DnscryptExchangeTest, UdpAndTcpRepliesAndTruncation) {
    // The flags are atomic because the test changes them while the server callbacks that read them
    // are active.
    std::atomic<bool> truncate{false};
    std::atomic<bool> garbage{false};
    auto reply_to = [&](const Uint8Vector &q) {
        // Garbage takes precedence over truncation. Its three bytes are shorter than the 12-byte
        // DNS header, so they cannot be decoded as a message.
        return garbage ? Uint8Vector{1, 2, 3} : make_reply(q, {Ipv4Address{192, 0, 2, 7}}, std::nullopt, truncate);
    };
    Uint8Vector last_udp;
    std::mutex mutex;
    FakeUdpDnsServer udp([&](const Uint8Vector &q, FakeUdpDnsServer::Send send) {
        {
            // The lock covers only the copy and is released before the reply goes out; the test
            // takes the same mutex to read last_udp.
            std::scoped_lock l(mutex);
            last_udp = q;
        }
        send(reply_to(q));
    });
    FakeTcpDnsServer tcp([&](const Uint8Vector &q) -> std::optional<Uint8Vector> {
        return reply_to(q);
    });
    ASSERT_TRUE(tcp.bound());
    SocketAddress udp_address(std::string_view{udp.address()});

    DnsExchangeUnparsedResult raw = raw_exchange(udp_address, *query, Millis{2000});
    ASSERT_FALSE(raw.error) << raw.error->str();
    // Building the expected reply from the same query bytes must give the same result as in the
    // server, so both flags have to keep their values in between.
    EXPECT_EQ(raw.reply, reply_to(wire_of(query.get())));
    {
        std::scoped_lock l(mutex);
        EXPECT_EQ(last_udp, wire_of(query.get())); // the bare message
    }

    for (auto [proto, server] : {std::pair{utils::TP_UDP, udp_address}, std::pair{utils::TP_TCP, tcp.address()}}) {
        SCOPED_TRACE(proto);
        // The previous pass leaves both flags set, so they are cleared before the TCP pass expects
        // a good reply.
        truncate = false;
        garbage = false;
        DnsExchangeResult ok = exchange(server, *query, Millis{2000}, proto);
        ASSERT_FALSE(ok.error) << ok.error->str();
        EXPECT_EQ(message::id(ok.reply.get()), 0x4242);
        EXPECT_EQ(message::answer_count(ok.reply.get()), 1);

        truncate = true;
        DnsExchangeResult tc = exchange(server, *query, Millis{2000}, proto);
        ASSERT_TRUE(tc.error);
        EXPECT_EQ(tc.error->code, DE_TRUNCATED_RESPONSE);
        // A truncated reply is reported as an error without a packet and with a zero round-trip
        // time, so the caller has to look at the error before it touches the reply.
        EXPECT_EQ(tc.reply, nullptr);
        EXPECT_EQ(tc.rtt.count(), 0);

        garbage = true;
        DnsExchangeResult bad = exchange(server, *query, Millis{2000}, proto);
        ASSERT_TRUE(bad.error);
        EXPECT_EQ(bad.error->code, DE_DECODE_ERROR);
        EXPECT_FALSE(bad.error->message.empty());
    }
    // the TCP server read every query behind its length prefix
    EXPECT_EQ(tcp.queries(), 3);
}

TEST_F(DnscryptExchangeTest, TimeBudgetAndSocketFailures) {
    std::atomic<bool> answer{false};
    FakeUdpDnsServer udp([&](const Uint8Vector &q, FakeUdpDnsServer::Send send) {
        if (answer) {
            send(make_reply(q, {}));
        }
    });
    SocketAddress udp_address(std::string_view{udp.address()});

    // A budget of zero ends in DE_TIMED_OUT directly, whereas a budget that runs out while waiting
    // gives DE_SOCKET_ERROR with SE_TIMED_OUT as its cause.
    DnsExchangeUnparsedResult none = raw_exchange(udp_address, *query, Millis{0});
    ASSERT_TRUE(none.error);
    EXPECT_EQ(none.error->code, DE_TIMED_OUT);

    DnsExchangeUnparsedResult silent = raw_exchange(udp_address, *query, Millis{300});
    ASSERT_TRUE(silent.error);
    EXPECT_EQ(silent.error->code, DE_SOCKET_ERROR);
    EXPECT_EQ(cause_code<SocketError>(*silent.error), SE_TIMED_OUT);
    EXPECT_TRUE(silent.reply.empty());
    EXPECT_EQ(silent.rtt.count(), 0);
    // the zero budget sent nothing: only the silent exchange reached the server
    EXPECT_EQ(udp.queries(), 1);

    DnsExchangeUnparsedResult refused = raw_exchange(unused_loopback_port(), *query, Millis{2000}, utils::TP_TCP);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, DE_SOCKET_ERROR);
    EXPECT_TRUE(refused.error->cause);
}

// Each helper builds a new Client, so whatever an exchange needs from the dial before it must be
// carried by the ServerInfo.
class DnscryptClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(sodium_init(), -1);
    }

    // Takes a stamp that is already filled in, which lets a test set fields that would not come
    // out of a well-formed stamp text.
    Client::DialResult dial(const ServerStamp &stamp, utils::TransportProtocol proto = utils::TP_UDP) {
        Client client(proto);
        auto body = [&] {
            return client.dial(stamp, *env.loop, Millis{2000}, env.config().socket_factory, {});
        };
        return run_coro(env.loop, body);
    }
    // Takes the stamp as text, so parsing errors and the check of the protocol are reached as
    // well.
    Client::DialResult dial(const std::string &text) {
        Client client(utils::TP_UDP);
        auto body = [&] {
            return client.dial(std::string_view{text}, *env.loop, Millis{2000}, env.config().socket_factory, {});
        };
        return run_coro(env.loop, body);
    }
    // Expects a ServerInfo from an earlier dial. The transport is chosen here independently of the
    // one used for that dial.
    Client::ExchangeResult exchange(const ServerInfo &info, Millis timeout = Millis{2000},
            utils::TransportProtocol proto = utils::TP_UDP) {
        Client client(proto);
        auto body = [&] {
            return client.exchange(*query, info, *env.loop, timeout, env.config().socket_factory, {});
        };
        return run_coro(env.loop, body);
    }
    // Fills in a DNSCrypt stamp with the server's real address and provider key. Tests then spoil
    // one field at a time, so a failure can be traced to that field.
    static ServerStamp stamp_of(const FakeDnscryptServer &server, std::string provider = "2.dnscrypt-cert.test") {
        ServerStamp stamp;
        stamp.proto = SPT_DNSCRYPT;
        stamp.props = 0;
        stamp.server_addr_str = server.address();
        stamp.server_pk = server.provider.public_key();
        stamp.provider_name = std::move(provider);
        return stamp;
    }

    UpstreamEnv env;
    ldns_pkt_ptr query = query_a("a.test.", 0x5151);
};

TEST_F(DnscryptClientTest, DialPreparesTheServer) {
    // The certificate has been valid for 10 seconds and stays so for another 600, which leaves
    // room for a slow run.
    FakeDnscryptServer server({TestCert::make(X_CHACHA_20_POLY_1305, 3, now_seconds() - 10, now_seconds() + 600, 'c')});
    ASSERT_TRUE(server.bound());
    // With or without the final dot, the name has to end up in its dotted form, both in the
    // ServerInfo and in the query the server saw.
    for (std::string provider : {"2.dnscrypt-cert.test", "2.dnscrypt-cert.test."}) {
        Client::DialResult dialed = dial(stamp_of(server, provider));
        ASSERT_TRUE(dialed.has_value()) << dialed.error()->str();
        const ServerInfo &info = dialed->server_info;
        EXPECT_EQ(info.provider_name, "2.dnscrypt-cert.test.");
        EXPECT_EQ(info.server_address, server.address());
        EXPECT_EQ(info.server_public_key, server.provider.public_key());
        EXPECT_EQ(info.server_cert.serial, 3u);
        EXPECT_EQ(info.server_cert.es_version, X_CHACHA_20_POLY_1305);
        KeyArray derived{};
        // Multiplying the secret key by the curve's base point gives the public key that belongs
        // to it, which proves that the two halves match.
        ASSERT_EQ(0, crypto_scalarmult_base(derived.data(), info.secret_key.data()));
        EXPECT_EQ(derived, info.public_key);
    }
    EXPECT_EQ(server.last_cert_name(), "2.dnscrypt-cert.test.");
    // every dial makes a new key pair
    EXPECT_NE(dial(stamp_of(server))->server_info.public_key, dial(stamp_of(server))->server_info.public_key);

    ServerStamp empty = stamp_of(server, "");
    Client::DialResult no_name = dial(empty);
    ASSERT_TRUE(no_name.has_error());
    EXPECT_EQ(no_name.error()->code, Client::DIAL_EMPTY_PROVIDER_NAME);

    ServerStamp short_key = stamp_of(server);
    // The key is now one byte short. The dial reports a general fetch error, and the length
    // problem is found in its cause.
    short_key.server_pk.pop_back();
    Client::DialResult bad_key = dial(short_key);
    ASSERT_TRUE(bad_key.has_error());
    EXPECT_EQ(bad_key.error()->code, Client::DIAL_CERT_FETCH_ERROR);
    EXPECT_EQ(cause_code<ServerInfo::FetchError>(*bad_key.error()), ServerInfo::FE_INVALID_PUBLIC_KEY_LENGTH);
    // Two dials in the loop and two in the key comparison make four, so the empty name and the
    // short key were both rejected before a certificate query was sent.
    EXPECT_EQ(server.cert_queries(), 4);

    // This stamp is valid but names another protocol, so it passes the parser and fails
    // afterwards; the garbage text below fails in the parser itself.
    ServerStamp doh_stamp;
    doh_stamp.proto = SPT_DOH;
    doh_stamp.props = 0;
    doh_stamp.server_addr_str = "127.0.0.1";
    doh_stamp.provider_name = "dns.test";
    doh_stamp.path = "/dns-query";
    Client::DialResult doh = dial(doh_stamp.str());
    ASSERT_TRUE(doh.has_error());
    EXPECT_EQ(doh.error()->code, Client::DIAL_NOT_DNSCRYPT_STAMP);
    Client::DialResult garbage = dial("sdns://!!!");
    ASSERT_TRUE(garbage.has_error());
    EXPECT_EQ(garbage.error()->code, Client::DIAL_STAMP_PARSE_ERROR);
    EXPECT_TRUE(garbage.error()->cause);
    Client::DialResult text = dial(server.stamp());
    EXPECT_TRUE(text.has_value());
}

TEST_F(DnscryptClientTest, AddressWithoutPortGetsPort443) {
    // a loopback address of its own, so port 443 is ours
    std::mt19937 random(std::random_device{}());
    std::string host = fmt::format("127.{}.{}.{}", random() % 250 + 1, random() % 250 + 1, random() % 250 + 1);
    FakeDnscryptServer server({TestCert{}}, FakeDnscryptServer::default_answer, host, 443);
    // Without the port there is nothing to test, so the test is skipped rather than failed.
    if (!server.bound()) {
        GTEST_SKIP() << "port 443 is taken on " << host;
    }
    ServerStamp stamp = stamp_of(server);
    // The port is removed from the stamp while the server listens on 443, so the dial succeeds
    // only if the default port is filled in.
    stamp.server_addr_str = host;
    Client::DialResult dialed = dial(stamp);
    ASSERT_TRUE(dialed.has_value()) << dialed.error()->str();
    EXPECT_EQ(dialed->server_info.server_address, host + ":443");
}

TEST_F(DnscryptClientTest, ExchangeOverUdpAndTcp) {
    std::atomic<int> id_shift{0};
    FakeDnscryptServer server({TestCert{}}, [&](const Uint8Vector &q, utils::TransportProtocol) {
        // The sum is an int, so the cast brings it back to 16 bits. A shift of 1 turns 0x5151 into
        // 0x5152.
        return make_reply(q, {Ipv4Address{192, 0, 2, 9}}, uint16_t(id_of(q) + id_shift));
    });
    ASSERT_TRUE(server.bound());
    // One dial serves both transports below: the keys and the certificate are not tied to UDP or
    // TCP.
    ServerInfo info = dial(stamp_of(server)).value().server_info;

    for (auto proto : {utils::TP_UDP, utils::TP_TCP}) {
        Client::ExchangeResult r = exchange(info, Millis{2000}, proto);
        ASSERT_TRUE(r.has_value()) << r.error()->str();
        EXPECT_EQ(message::id(r->packet.get()), 0x5151);
        ASSERT_EQ(message::answer_addresses(r->packet.get()).size(), 1u);
        EXPECT_EQ(message::answer_addresses(r->packet.get())[0].bytes, (Uint8Vector{192, 0, 2, 9}));
    }
    // The dial went over UDP too, yet the count is 1, so certificate queries are kept out of this
    // counter.
    EXPECT_EQ(server.udp_queries(), 1);
    EXPECT_EQ(server.tcp_queries(), 1);
    // Padding rounds the query up to a multiple of 64. The other accepted size, 1252, lies between
    // 19 * 64 = 1216 and 20 * 64 = 1280 and therefore needs its own condition. The size checked is
    // that of the TCP query, the last one sent.
    EXPECT_TRUE(server.last_query_size() % 64 == 0 || server.last_query_size() == 1252);

    // the caller checks the id
    id_shift = 1;
    Client::ExchangeResult other_id = exchange(info);
    ASSERT_TRUE(other_id.has_value());
    EXPECT_EQ(message::id(other_id->packet.get()), 0x5152);

    // The reply still arrives, but it cannot be authenticated with the shared key, so the failure
    // is a decryption error and not a network error.
    server.set_wrong_reply_key(true);
    Client::ExchangeResult wrong_key = exchange(info);
    ASSERT_TRUE(wrong_key.has_error());
    EXPECT_EQ(wrong_key.error()->code, DE_DECRYPT_ERROR);
    EXPECT_EQ(cause_code<ServerInfo::DecryptError>(*wrong_key.error()), ServerInfo::DCE_AEAD_OPEN);
}

TEST_F(DnscryptClientTest, ExchangeTimeLimit) {
    std::atomic<bool> answer{true};
    FakeDnscryptServer server({TestCert{}}, [&](const Uint8Vector &q, utils::TransportProtocol) -> std::optional<Uint8Vector> {
        if (!answer) {
            return std::nullopt;
        }
        return make_reply(q, {});
    });
    ASSERT_TRUE(server.bound());
    ServerInfo info = dial(stamp_of(server)).value().server_info;

    // The client wraps errors of the plain exchange in DE_NESTED_DNS_ERROR, so the timeout is
    // found one level down.
    Client::ExchangeResult zero = exchange(info, Millis{0});
    ASSERT_TRUE(zero.has_error());
    EXPECT_EQ(zero.error()->code, DE_NESTED_DNS_ERROR);
    EXPECT_EQ(cause_code<DnsError>(*zero.error()), DE_TIMED_OUT);

    answer = false;
    Client::ExchangeResult silent = exchange(info, Millis{300});
    ASSERT_TRUE(silent.has_error());
    EXPECT_EQ(silent.error()->code, DE_NESTED_DNS_ERROR);
    const ErrorImpl<DnsError> *network = cause_of<DnsError>(*silent.error());
    // The pointer is dereferenced next, so the test has to stop here if the cause is absent or of
    // another type.
    ASSERT_NE(network, nullptr);
    EXPECT_EQ(network->code, DE_SOCKET_ERROR);
    // The full chain is DE_NESTED_DNS_ERROR, then DE_SOCKET_ERROR, then SE_TIMED_OUT.
    EXPECT_EQ(cause_code<SocketError>(*network), SE_TIMED_OUT);
    // Only the silent exchange was sent; the one with a zero limit ended before it reached the
    // server.
    EXPECT_EQ(server.udp_queries(), 1);
}

} // namespace
