#include <gtest/gtest.h>

#include "../../net/test/tls_test_utils.h"
#include "dns/net/parallel.h"
#include "dns/upstream/doq/doq_upstream.h"
#include "common/text_utils.h"
#include "doh_test_peers.h"
#include "doq_test_server.h"
#include "upstream_test_utils.h"

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;
using qv::test::DoqTestServer;
using qv::test::DoqTestServerOptions;

namespace qv::dns {

/** Reaches into a DoQ upstream: a packet left unsent for want of a socket, then the end of the connection. */
class DoqUpstreamTestPeer {
public:
    static void disconnect_with_pending_packet(DoqUpstream &upstream, const Uint8Vector &packet) {
        std::copy(packet.begin(), packet.end(), upstream.m_send_buffer.begin());
        upstream.m_send_length = packet.size();
        upstream.disconnect("Test");
    }
};

} // namespace qv::dns

namespace {

// Trusts every chain: the tests are about the transport, not about certificates.
class AcceptAllVerifier : public CertificateVerifier {
public:
    std::optional<std::string> verify(X509_STORE_CTX *, std::string_view, CertFingerprintsView) const override {
        return std::nullopt;
    }
};

std::string first_question(const Uint8Vector &query) {
    std::string name;
    for (size_t pos = 12; pos < query.size() && query[pos] != 0; pos += 1 + query[pos]) {
        name.append(reinterpret_cast<const char *>(&query[pos + 1]), query[pos]);
        name.push_back('.');
    }
    return name;
}

std::vector<std::string> addresses_of(const ldns_pkt *pkt) {
    std::vector<std::string> out;
    for (const auto &a : message::answer_addresses(pkt)) {
        out.push_back(a.text);
    }
    return out;
}

DoqTestServer::Reply answer(const Uint8Vector &query, Ipv4Address address, Millis delay = 0ms) {
    return {make_reply(query, {address}), delay, true};
}

class DoqUpstreamTest : public ::testing::Test {
protected:
    DoqUpstreamTest() {
        m_sockets = env.run([this] {
            return std::make_unique<SocketFactory>(
                    SocketFactory::Parameters{*env, nullptr, nullptr, std::make_unique<AcceptAllVerifier>(), false, {}});
        });
    }
    ~DoqUpstreamTest() override {
        env.run([this] {
            m_sockets.reset();
        });
    }

    std::unique_ptr<DoqTestServer> start_server(DoqTestServer::Handler handler, uint64_t max_streams = 100,
            SocketAddress bind = SocketAddress("127.0.0.1", 0)) {
        DoqTestServerOptions options;
        options.bind = bind;
        options.cert_chain_file = pki.file("chain.pem");
        options.key_file = pki.file("leaf.key");
        options.max_streams_bidi = max_streams;
        auto server = std::make_unique<DoqTestServer>(options, std::move(handler));
        EXPECT_TRUE(server->running());
        return server;
    }

    UpstreamPtr make(UpstreamOptions options, Millis timeout = 2000ms, bool ipv6 = false) {
        return env.run([&]() -> UpstreamPtr {
            UpstreamFactory factory(UpstreamFactoryConfig{*env, m_sockets.get(), ipv6, false, timeout});
            auto created = factory.create_upstream(options);
            if (created.has_error()) {
                ADD_FAILURE() << created.error()->str();
                return nullptr;
            }
            return *created;
        });
    }
    UpstreamPtr make(std::string address, Millis timeout = 2000ms) {
        UpstreamOptions options;
        options.address = std::move(address);
        return make(options, timeout);
    }

    ExchangeResult exchange(const UpstreamPtr &upstream, const ldns_pkt *query) {
        auto body = [&]() {
            return upstream->exchange(query, nullptr);
        };
        return run_coro(env, body);
    }

    /** Runs `count` exchanges at once and returns their results. */
    std::vector<ExchangeResult> exchange_all(const UpstreamPtr &upstream, const std::vector<ldns_pkt_ptr> &queries) {
        auto body = [&]() {
            std::vector<coro::Task<ExchangeResult>> tasks;
            for (const ldns_pkt_ptr &q : queries) {
                tasks.push_back(upstream->exchange(q.get(), nullptr));
            }
            return parallel::all_of(std::move(tasks));
        };
        return run_coro(env, body);
    }

    void drop(UpstreamPtr &upstream) {
        env.run([&] {
            upstream.reset();
        });
    }

    TestPki pki;
    RunningLoop env;

private:
    std::unique_ptr<SocketFactory> m_sockets;
};

TEST_F(DoqUpstreamTest, AnswersThroughServerForwardingToUnboundOnConsecutiveStreams) {
    ASSERT_TRUE(pki.ok);
    Unbound unbound({"a.test. A 192.0.2.1", "b.test. A 192.0.2.2"});
    ASSERT_TRUE(unbound.running());
    auto server = start_server(DoqTestServer::forward_to(SocketAddress("127.0.0.1", unbound.port())));
    // A port other than 853 is honoured.
    UpstreamPtr upstream = make(fmt::format("quic://127.0.0.1:{}", server->port()));
    ASSERT_TRUE(upstream);

    const std::pair<const char *, const char *> cases[] = {
            {"a.test.", "192.0.2.1"}, {"b.test.", "192.0.2.2"}, {"a.test.", "192.0.2.1"}};
    uint16_t id = 0x4001;
    for (const auto &[name, address] : cases) {
        SCOPED_TRACE(name);
        ldns_pkt_ptr query = query_a(name, id);
        ExchangeResult reply = exchange(upstream, query.get());
        ASSERT_TRUE(reply.has_value()) << reply.error()->str();
        EXPECT_EQ(message::id(reply->get()), id);
        EXPECT_EQ(addresses_of(reply->get()), std::vector<std::string>{address});
        ++id;
    }
    DoqTestServer::Stats stats = server->stats();
    EXPECT_EQ(stats.connections, 1);
    EXPECT_EQ(stats.alpns, std::vector<std::string>{"doq"});
    ASSERT_EQ(stats.stream_ids.size(), 1u);
    EXPECT_EQ(stats.stream_ids[0], (std::vector<int64_t>{0, 4, 8}));
    EXPECT_EQ(stats.query_ids, (std::vector<uint16_t>{0, 0, 0}));
    // a numeric host is not sent as the server name
    EXPECT_EQ(stats.server_names, std::vector<std::string>{""});
    drop(upstream);
}

TEST_F(DoqUpstreamTest, KnownAddressUsesUrlPortAndHostNameIsServerName) {
    ASSERT_TRUE(pki.ok);
    auto server = start_server([](const Uint8Vector &q) {
        return answer(q, {192, 0, 2, 7});
    });
    UpstreamOptions options;
    options.address = fmt::format("quic://test.example:{}", server->port());
    options.resolved_server_ip = Ipv4Address{127, 0, 0, 1};
    UpstreamPtr upstream = make(options);
    ASSERT_TRUE(upstream);
    ldns_pkt_ptr query = query_a("x.test.", 0x2222);
    ExchangeResult reply = exchange(upstream, query.get());
    ASSERT_TRUE(reply.has_value()) << reply.error()->str();
    EXPECT_EQ(addresses_of(reply->get()), std::vector<std::string>{"192.0.2.7"});
    EXPECT_EQ(server->stats().server_names, std::vector<std::string>{"test.example"});
    drop(upstream);
}

// The URL keeps the brackets of an IPv6 host; the address and the server-name test do not.
TEST_F(DoqUpstreamTest, BracketedIpv6Host) {
    ASSERT_TRUE(pki.ok);
    auto server = start_server(
            [](const Uint8Vector &q) {
                return answer(q, {192, 0, 2, 6});
            },
            100, SocketAddress("::1", 0));
    ASSERT_TRUE(server->running());
    UpstreamOptions options;
    options.address = fmt::format("quic://[::1]:{}", server->port());
    UpstreamPtr upstream = make(options, 2000ms, true);
    ASSERT_TRUE(upstream);
    ldns_pkt_ptr query = query_a("v6.test.", 0x0606);
    ExchangeResult reply = exchange(upstream, query.get());
    ASSERT_TRUE(reply.has_value()) << reply.error()->str();
    EXPECT_EQ(addresses_of(reply->get()), std::vector<std::string>{"192.0.2.6"});
    EXPECT_EQ(server->stats().server_names, std::vector<std::string>{""});
    drop(upstream);
}

TEST_F(DoqUpstreamTest, InitErrors) {
    struct Case {
        std::string address;
        Upstream::InitError expected;
    };
    for (const Case &c : {Case{"quic://dns.example", Upstream::IE_EMPTY_BOOTSTRAP},
                 Case{"quic://user:pass@127.0.0.1", Upstream::IE_INVALID_ADDRESS}}) {
        SCOPED_TRACE(c.address);
        auto result = env.run([&] {
            UpstreamFactory factory(UpstreamFactoryConfig{*env, nullptr, false, false, 1000ms});
            UpstreamOptions options;
            options.address = c.address;
            return factory.create_upstream(options);
        });
        ASSERT_TRUE(result.has_error());
        ASSERT_TRUE(result.error()->cause);
        EXPECT_NE(result.error()->str().find(ErrorCodeText<Upstream::InitError>{}(c.expected)), std::string::npos)
                << result.error()->str();
    }
}

// The stream and connection windows are credited back as replies are read: without that the
// connection stalls after 1 MiB of replies.
TEST_F(DoqUpstreamTest, MoreThanOneMebibyteOfRepliesOnOneConnection) {
    ASSERT_TRUE(pki.ok);
    std::vector<Ipv4Address> many;
    for (int i = 0; i < 250; ++i) {
        many.push_back({10, 0, uint8_t(i / 250), uint8_t(i % 250 + 1)});
    }
    auto server = start_server([&many](const Uint8Vector &q) {
        return DoqTestServer::Reply{make_reply(q, many), 0ms, true};
    });
    UpstreamPtr upstream = make(fmt::format("quic://127.0.0.1:{}", server->port()));
    ASSERT_TRUE(upstream);
    ldns_pkt_ptr query = query_a("big.test.", 0x0bad);
    auto body = [&]() -> coro::Task<std::pair<int, size_t>> {
        int ok = 0;
        size_t bytes = 0;
        for (int i = 0; i < 300; ++i) {
            ExchangeResult reply = co_await upstream->exchange(query.get(), nullptr);
            if (!reply.has_value() || message::answer_count(reply->get()) != 250) {
                co_return std::pair{ok, bytes};
            }
            ++ok;
            bytes += wire_of(reply->get()).size();
        }
        co_return std::pair{ok, bytes};
    };
    auto [ok, bytes] = run_coro(env, body);
    EXPECT_EQ(ok, 300);
    EXPECT_GT(bytes, size_t(1) << 20);
    EXPECT_EQ(server->stats().connections, 1);
    drop(upstream);
}

// Queries beyond the server's stream limit wait and are sent once the limit is raised.
TEST_F(DoqUpstreamTest, StreamLimitOfTwoDelaysQueriesButAllFinish) {
    ASSERT_TRUE(pki.ok);
    auto server = start_server(
            [](const Uint8Vector &q) {
                return answer(q, {192, 0, 2, 3}, 20ms);
            },
            2);
    UpstreamPtr upstream = make(fmt::format("quic://127.0.0.1:{}", server->port()), 5000ms);
    ASSERT_TRUE(upstream);
    LogCapture logs(LOG_LEVEL_DEBUG);
    std::vector<ldns_pkt_ptr> queries;
    for (int i = 0; i < 10; ++i) {
        queries.push_back(query_a("s.test.", uint16_t(0x100 + i)));
    }
    std::vector<ExchangeResult> replies = exchange_all(upstream, queries);
    ASSERT_EQ(replies.size(), 10u);
    std::set<uint16_t> ids;
    for (ExchangeResult &reply : replies) {
        ASSERT_TRUE(reply.has_value()) << reply.error()->str();
        ids.insert(message::id(reply->get()));
    }
    EXPECT_EQ(ids.size(), 10u);
    EXPECT_TRUE(logs.contains("DOQ upstream send_requests: Max streams exhausted"));
    EXPECT_EQ(server->stats().connections, 1);
    drop(upstream);
}

// The request idle timer restarts with every reply: a connection that always has a query in
// flight but keeps answering is not dropped every 2 x time-out.
TEST_F(DoqUpstreamTest, SteadyLoadKeepsConnectionAcrossIdleTimerPeriods) {
    ASSERT_TRUE(pki.ok);
    auto server = start_server([](const Uint8Vector &q) {
        if (first_question(q) == "hold.test.") {
            return DoqTestServer::Reply{{}, 0ms, false};
        }
        return answer(q, {192, 0, 2, 4});
    });
    constexpr Millis TIMEOUT = 2000ms;
    UpstreamPtr upstream = make(fmt::format("quic://127.0.0.1:{}", server->port()), TIMEOUT);
    ASSERT_TRUE(upstream);
    ldns_pkt_ptr hold = query_a("hold.test.", 0x0001);
    ldns_pkt_ptr fast = query_a("fast.test.", 0x0002);
    // The connection is up before the load starts: a stalled handshake is not what this is about.
    bool connected = false;
    for (int attempt = 0; attempt < 3 && !connected; ++attempt) {
        connected = exchange(upstream, fast.get()).has_value();
    }
    ASSERT_TRUE(connected);
    int connections = server->stats().connections;
    LogCapture logs(LOG_LEVEL_DEBUG);
    int ok = 0;
    int failed = 0;
    int held = 0;
    bool working = true;
    auto body = [&]() -> coro::Task<int> {
        // one unanswered query always waits, so the requests are never all done
        auto holder = [&]() -> coro::Task<int> {
            while (working) {
                ExchangeResult r = co_await upstream->exchange(hold.get(), nullptr);
                held += (r.has_error() && r.error()->code == DE_TIMED_OUT) ? 1 : 0;
            }
            co_return 0;
        };
        // longer than the idle timer's 2 x time-out
        auto worker = [&]() -> coro::Task<int> {
            auto until = std::chrono::steady_clock::now() + 5 * TIMEOUT / 2;
            while (std::chrono::steady_clock::now() < until) {
                ExchangeResult r = co_await upstream->exchange(fast.get(), nullptr);
                // A loaded machine may let one run out of time; losing the connection
                // would fail it otherwise.
                if (r.has_error() && r.error()->code == DE_TIMED_OUT) {
                    continue;
                }
                (r.has_value() ? ok : failed) += 1;
                if (r.has_error()) {
                    ADD_FAILURE() << "fast exchange failed: " << r.error()->str();
                }
            }
            working = false;
            co_return 0;
        };
        co_await parallel::all_of(parallel::tasks(holder(), worker()));
        // a last reply finds no request left and stops the timer
        ExchangeResult last = co_await upstream->exchange(fast.get(), nullptr);
        (last.has_value() ? ok : failed) += 1;
        co_return 0;
    };
    run_coro(env, body);
    EXPECT_GT(ok, 10);
    EXPECT_EQ(failed, 0);
    EXPECT_GE(held, 2);
    EXPECT_FALSE(logs.contains("Short timeout timer expired"));
    EXPECT_EQ(server->stats().connections, connections);
    drop(upstream);
}

TEST_F(DoqUpstreamTest, LateReplyAfterTimeoutIsDropped) {
    ASSERT_TRUE(pki.ok);
    auto server = start_server([](const Uint8Vector &q) {
        if (first_question(q) == "late.test.") {
            return answer(q, {192, 0, 2, 66}, 3500ms);
        }
        return answer(q, {192, 0, 2, 5}, 1500ms);
    });
    // The late reply comes half a second into the next wait, a second before its answer, and
    // that answer a second and a half before its own time-out.
    UpstreamPtr upstream = make(fmt::format("quic://127.0.0.1:{}", server->port()), 3000ms);
    ASSERT_TRUE(upstream);
    ldns_pkt_ptr late = query_a("late.test.", 0x0a0a);
    ExchangeResult first = exchange(upstream, late.get());
    ASSERT_TRUE(first.has_error());
    EXPECT_EQ(first.error()->code, DE_TIMED_OUT);
    // The late reply arrives while this one waits; it must not be taken for it.
    ldns_pkt_ptr next = query_a("next.test.", 0x0b0b);
    ExchangeResult second = exchange(upstream, next.get());
    ASSERT_TRUE(second.has_value()) << second.error()->str();
    EXPECT_EQ(message::id(second->get()), 0x0b0b);
    EXPECT_EQ(addresses_of(second->get()), std::vector<std::string>{"192.0.2.5"});
    EXPECT_EQ(server->stats().connections, 1);
    drop(upstream);
}

/** A valid reply to `query` of exactly `size` bytes: one record of type NULL fills it. */
Uint8Vector reply_of_size(const Uint8Vector &query, size_t size) {
    Uint8Vector reply = make_reply(query, {});
    size_t rdata = size - reply.size() - 12;
    reply[7] = 1;
    const uint8_t rr[] = {0xc0, 0x0c, 0, 10, 0, 1, 0, 0, 0, 60, uint8_t(rdata >> 8), uint8_t(rdata)};
    reply.insert(reply.end(), std::begin(rr), std::end(rr));
    reply.resize(size, 0x5a);
    return reply;
}

// A reply stream holds at most a 2-byte length and the largest DNS message: beyond that the
// stream is reset and its query alone fails; the connection serves on.
TEST_F(DoqUpstreamTest, ReplyBeyondTheLargestDnsMessageResetsItsStream) {
    ASSERT_TRUE(pki.ok);
    auto server = start_server([](const Uint8Vector &q) {
        std::string name = first_question(q);
        DoqTestServer::Reply reply{make_reply(q, {{192, 0, 2, 1}}), 0ms, true};
        if (name == "largest.test.") {
            reply.message = reply_of_size(q, 65535);
        } else if (name == "over.test.") {
            // a length field cannot say more: the bytes after it run past the largest message
            Uint8Vector raw{0xff, 0xff};
            Uint8Vector message = reply_of_size(q, 65535);
            raw.insert(raw.end(), message.begin(), message.end());
            raw.push_back(0);
            reply.raw = std::move(raw);
        } else if (name == "flood.test.") {
            Uint8Vector raw{0xff, 0xff};
            Uint8Vector message = reply_of_size(q, 65535);
            while (raw.size() < (size_t(4) << 20)) {
                raw.insert(raw.end(), message.begin(), message.end());
            }
            reply.raw = std::move(raw);
        }
        return reply;
    });
    UpstreamPtr upstream = make(fmt::format("quic://127.0.0.1:{}", server->port()), 10000ms);
    ASSERT_TRUE(upstream);
    struct Case {
        const char *name;
        std::optional<DnsError> error;
    };
    for (const Case &c : {Case{"largest.test.", std::nullopt}, Case{"over.test.", DE_BAD_RESPONSE},
                 Case{"flood.test.", DE_BAD_RESPONSE}, Case{"after.test.", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        ldns_pkt_ptr query = query_a(c.name, 0x5151);
        ExchangeResult reply = exchange(upstream, query.get());
        if (c.error.has_value()) {
            ASSERT_TRUE(reply.has_error());
            EXPECT_EQ(reply.error()->code, *c.error) << reply.error()->str();
            continue;
        }
        ASSERT_TRUE(reply.has_value()) << reply.error()->str();
        EXPECT_EQ(message::id(reply->get()), 0x5151);
        EXPECT_EQ(message::first_question_name(reply->get()), c.name);
    }
    // the server was told to stop sending the flood, with the protocol error code (the other
    // stream had already ended: nothing was left to stop)
    EXPECT_TRUE(server->wait_for([](const DoqTestServer::Stats &s) {
        return s.stream_errors == std::vector<uint64_t>{0x2};
    }));
    EXPECT_EQ(server->stats().connections, 1);
    drop(upstream);
}

TEST_F(DoqUpstreamTest, DestroyingUpstreamMidExchangeEndsIt) {
    ASSERT_TRUE(pki.ok);
    auto server = start_server([](const Uint8Vector &) {
        return DoqTestServer::Reply{{}, 0ms, false};
    });
    UpstreamPtr upstream = make(fmt::format("quic://127.0.0.1:{}", server->port()), 10000ms);
    ASSERT_TRUE(upstream);
    ldns_pkt_ptr query = query_a("never.test.", 0x0c0c);
    std::promise<ExchangeResult> result;
    std::future<ExchangeResult> done = result.get_future();
    env.run([&] {
        auto run = [](UpstreamPtr u, const ldns_pkt *q, std::promise<ExchangeResult> *out) -> coro::Task<void> {
            coro::Task<ExchangeResult> task = u->exchange(q, nullptr);
            u.reset();
            out->set_value(co_await task);
        };
        coro::run_detached(run(upstream, query.get(), &result));
    });
    ASSERT_TRUE(server->wait_for([](const DoqTestServer::Stats &s) {
        return s.query_ids.size() == 1;
    }));
    drop(upstream);
    ASSERT_EQ(done.wait_for(WAIT_LIMIT), std::future_status::ready);
    ExchangeResult r = done.get();
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error()->code, DE_SHUTTING_DOWN);
}

TEST_F(DoqUpstreamTest, HandshakeTimerEndsAttemptAgainstSilentPort) {
    UdpPeer silent;
    ASSERT_TRUE(silent.bound());
    UpstreamPtr upstream = make(fmt::format("quic://{}", silent.address().str()), 300ms);
    ASSERT_TRUE(upstream);
    LogCapture logs(LOG_LEVEL_DEBUG);
    ldns_pkt_ptr query = query_a("silent.test.", 0x0d0d);
    ExchangeResult reply = exchange(upstream, query.get());
    ASSERT_TRUE(reply.has_error());
    EXPECT_TRUE(logs.wait_for("Disconnect reason: Handshake timer expired"));
    EXPECT_FALSE(silent.receive(0ms).first.empty());
    drop(upstream);
}

// One IPv6 and one IPv4 socket race; nothing listens on [::1], so the IPv4 one carries the
// connection.
TEST_F(DoqUpstreamTest, TwoSocketRaceWithDeadIpv6Peer) {
    ASSERT_TRUE(pki.ok);
    auto server = start_server([](const Uint8Vector &q) {
        return answer(q, {192, 0, 2, 8});
    });
    Unbound resolver({"race.test. A 127.0.0.1", "race.test. AAAA ::1"});
    ASSERT_TRUE(resolver.running());
    UpstreamOptions options;
    options.address = fmt::format("quic://race.test:{}", server->port());
    options.bootstrap = {resolver.address()};
    UpstreamPtr upstream = make(options, 5000ms, true);
    ASSERT_TRUE(upstream);
    LogCapture logs;
    ldns_pkt_ptr query = query_a("r.test.", 0x0e0e);
    ExchangeResult reply = exchange(upstream, query.get());
    ASSERT_TRUE(reply.has_value()) << reply.error()->str();
    EXPECT_EQ(addresses_of(reply->get()), std::vector<std::string>{"192.0.2.8"});
    EXPECT_TRUE(logs.contains(fmt::format("In this session will use the address: [::1]:{}", server->port())));
    EXPECT_TRUE(logs.contains(fmt::format("In this session will use the address: 127.0.0.1:{}", server->port())));
    EXPECT_EQ(server->stats().connections, 1);
    EXPECT_EQ(server->stats().server_names, std::vector<std::string>{"race.test"});
    drop(upstream);
}

// The server's certificate goes through the socket factory's verifier (here one trusting the
// test CA only): a refusal fails the handshake, and the error says what the check refused.
TEST_F(DoqUpstreamTest, VerifierRefusalFailsTheHandshakeAndSaysWhy) {
    ASSERT_TRUE(pki.ok);
    auto server = start_server([](const Uint8Vector &q) {
        return answer(q, {192, 0, 2, 12});
    });
    SecureUpstreamEnv secure(pki);
    SpkiSha256Digest stranger = pki.spki_pin("stranger.pem");
    std::string stranger_pin = utils::encode_to_base64({stranger.data.data(), stranger.data.size()}, false);
    struct Case {
        const char *host;
        std::vector<std::string> pins;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
            {"test.example", {}, std::nullopt},
            {"other.example", {}, "Host name does not match certificate subject names"},
            {"test.example", {stranger_pin}, "Fingerprints doesn't match with any certificate in chain"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        UpstreamOptions options;
        options.address = fmt::format("quic://{}:{}", c.host, server->port());
        options.resolved_server_ip = Ipv4Address{127, 0, 0, 1};
        options.fingerprints = c.pins;
        UpstreamPtr upstream = secure.make(options, 5000ms);
        ASSERT_TRUE(upstream);
        ldns_pkt_ptr query = query_a("v.test.", 0x1212);
        ExchangeResult reply = secure.exchange(upstream, query.get());
        if (!c.refusal.has_value()) {
            ASSERT_TRUE(reply.has_value()) << reply.error()->str();
            EXPECT_EQ(addresses_of(reply->get()), std::vector<std::string>{"192.0.2.12"});
        } else {
            ASSERT_TRUE(reply.has_error());
            EXPECT_EQ(reply.error()->code, DE_HANDSHAKE_ERROR) << reply.error()->str();
            EXPECT_EQ(reply.error()->message, "Certificate verification failed: " + *c.refusal);
        }
        secure.drop(upstream);
    }
    EXPECT_EQ(server->stats().handshakes, 1);
}

// A packet of the old connection that never found a socket is not sent on the next
// connection's first socket.
TEST_F(DoqUpstreamTest, DisconnectDropsThePendingPacket) {
    ASSERT_TRUE(pki.ok);
    auto server = start_server([](const Uint8Vector &q) {
        return answer(q, {192, 0, 2, 13});
    });
    UpstreamPtr upstream = make(fmt::format("quic://127.0.0.1:{}", server->port()), 5000ms);
    ASSERT_TRUE(upstream);
    ldns_pkt_ptr query = query_a("p.test.", 0x1313);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ExchangeResult reply = exchange(upstream, query.get());
        ASSERT_TRUE(reply.has_value()) << reply.error()->str();
        env.run([&] {
            DoqUpstreamTestPeer::disconnect_with_pending_packet(
                    static_cast<DoqUpstream &>(*upstream), Uint8Vector(1200, 0));
        });
    }
    EXPECT_EQ(server->stats().connections, 2);
    EXPECT_EQ(server->stats().rejected, 0);
    drop(upstream);
}

TEST_F(DoqUpstreamTest, SecondUpstreamResumesTlsSession) {
    ASSERT_TRUE(pki.ok);
    auto server = start_server([](const Uint8Vector &q) {
        return answer(q, {192, 0, 2, 9});
    });
    std::string address = fmt::format("quic://127.0.0.1:{}", server->port());
    ldns_pkt_ptr query = query_a("t.test.", 0x0f0f);
    for (int i = 0; i < 2; ++i) {
        UpstreamPtr upstream = make(address);
        ASSERT_TRUE(upstream);
        ExchangeResult reply = exchange(upstream, query.get());
        ASSERT_TRUE(reply.has_value()) << reply.error()->str();
        drop(upstream);
    }
    EXPECT_EQ(server->stats().handshakes, 2);
    EXPECT_EQ(server->stats().resumed, 1);
}

} // namespace

