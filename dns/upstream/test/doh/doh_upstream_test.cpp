// DNS over HTTPS against unbound (HTTP/2), dnsdist (HTTP/2), a python HTTP/1.1 fake and our
// DoH3 test server, all on loopback with a test CA.

#include <gtest/gtest.h>

#include "dns/upstream/doh/doh_upstream.h"
#include "doh3_test_server.h"
#include "doh_test_peers.h"

using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

constexpr const char *CREDENTIALS_USER = "dohuser";
constexpr const char *CREDENTIALS_PASSWORD = "s3cret-Pa55";
// base64 of "dohuser:s3cret-Pa55"
constexpr const char *CREDENTIALS_BASE64 = "ZG9odXNlcjpzM2NyZXQtUGE1NQ==";

/** The python HTTP/1.1 DoH fake (Host and Basic credentials enforced) in front of `backend_port`. */
class Http1Fake {
public:
    Http1Fake(const TestPki &pki, uint16_t backend_port) {
        m_process = std::make_unique<PeerProcess>(std::vector<std::string>{"python3",
                std::string(VELMORA_TEST_DATA_DIR) + "/doh_http1_fake.py", pki.file("chain.pem"), pki.file("leaf.key"),
                std::to_string(backend_port), std::string(CREDENTIALS_USER) + ":" + CREDENTIALS_PASSWORD});
        if (m_process->wait_output("READY ")) {
            std::string out = m_process->output();
            m_port = uint16_t(std::stoi(out.substr(out.find("READY ") + 6)));
        }
    }
    uint16_t port() const {
        return m_port;
    }
    std::string output() {
        return m_process->output();
    }

private:
    std::unique_ptr<PeerProcess> m_process;
    uint16_t m_port = 0;
};

class DohUpstreamTest : public SecureUpstreamTest {
protected:
    static void SetUpTestSuite() {
        std::vector<std::string> data = {"a.test. A 192.0.2.1", "test.example. A 127.0.0.1", "test.example. AAAA ::1"};
        // an answer of about 32 KB
        for (int i = 0; i < 2000; ++i) {
            data.push_back(fmt::format("big.test. A 10.{}.{}.{}", i / 62500, i / 250 % 250, i % 250 + 1));
        }
        start_peers(data);
    }

    std::string h2_url(const std::string &host, std::string_view path = "/dns-query") const {
        return fmt::format("https://{}:{}{}", host, unbound->https_port(), path);
    }

    /**
     * Answers of about 32 KB on `upstream`, 25 at once, until more than 9 MiB of them came back.
     * A window that is not credited stalls a batch: the upstream's time-out tells, and is long
     * enough for a loaded machine.
     */
    void exchange_past_the_window(const UpstreamPtr &upstream) {
        size_t received = 0;
        while (received <= 9u << 20) {
            for (auto &result : env->exchange_many(upstream, "big.test.", 25)) {
                ASSERT_TRUE(result.has_value()) << result.error()->str();
                ASSERT_EQ(message::answer_count(result->get()), 2000);
                received += 2000 * 16;
            }
        }
    }
};

TEST_F(DohUpstreamTest, InitChoosesVersionBootstrapAndCredentials) {
    struct Case {
        std::string address;
        std::vector<std::string> bootstrap;
        bool http3;
        bool ok;
        std::optional<uint32_t> version;
    };
    std::vector<Case> cases = {
            {"https://127.0.0.1/dns-query", {}, false, true, http::HTTP_2},
            {"https://127.0.0.1/dns-query", {}, true, true, std::nullopt},
            {"H3://127.0.0.1/dns-query", {}, false, true, http::HTTP_3},
            {"https://[::1]/dns-query", {}, false, true, http::HTTP_2},
            {"https://dns.test.example/dns-query", {}, false, false, std::nullopt},
            {"https://dns.test.example/dns-query", {unbound->plain_address()}, false, true, http::HTTP_2},
    };
    for (const Case &c : cases) {
        UpstreamOptions options;
        options.address = c.address;
        options.bootstrap = c.bootstrap;
        auto result = env->create(options, Millis{3000}, c.http3);
        ASSERT_EQ(result.has_value(), c.ok) << c.address;
        if (!c.ok) {
            EXPECT_NE(result.error()->description().find(
                              "Bootstrap should not be empty when server IP address is not known"),
                    std::string::npos);
            continue;
        }
        UpstreamPtr upstream = *result;
        auto *doh = static_cast<DohUpstream *>(upstream.get());
        EXPECT_EQ(doh->http_version(), c.version) << c.address;
        env->drop(upstream);
    }

    // credentials: percent-decoded, standard base64, lower-case field name, no port in the authority
    UpstreamOptions with_credentials;
    with_credentials.address = "https://dohuser:s3cret%2DPa55@dns.example:8443/q?x=1";
    with_credentials.bootstrap = {unbound->plain_address()};
    UpstreamPtr upstream = env->make(with_credentials);
    ASSERT_TRUE(upstream);
    const http::Request &request = static_cast<DohUpstream *>(upstream.get())->request_template();
    EXPECT_EQ(request.authority(), "dns.example");
    EXPECT_EQ(request.headers().get_field_value("accept"), "application/dns-message");
    bool found = false;
    for (const http::Field &field : request.headers()) {
        if (field.name == "authorization") {
            found = true;
            EXPECT_EQ(field.value, std::string("Basic ") + CREDENTIALS_BASE64);
        }
    }
    EXPECT_TRUE(found);
    env->drop(upstream);
}

TEST_F(DohUpstreamTest, Http2AnswersWithTheCallersIdAndSharesOneConnection) {
    LogCapture log(LOG_LEVEL_DEBUG);
    UpstreamPtr upstream = env->make(h2_url("127.0.0.1"));
    ASSERT_TRUE(upstream);
    auto query = query_a("a.test.", 0x4660);
    expect_answer(env->exchange(upstream, query.get()), 0x4660);
    for (auto &result : env->exchange_many(upstream, "a.test.", 50)) {
        ASSERT_TRUE(result.has_value()) << result.error()->str();
    }
    EXPECT_EQ(log.count("ALPN selected: h2"), 1u);
    env->drop(upstream);
}

TEST_F(DohUpstreamTest, BadStatusAndPins) {
    UpstreamPtr wrong_path = env->make(h2_url("127.0.0.1", "/no-such-path"));
    ASSERT_TRUE(wrong_path);
    auto query = query_a("a.test.", 3);
    ExchangeResult result = env->exchange(wrong_path, query.get());
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error()->code, DE_EXCHANGE_ERROR);
    EXPECT_EQ(result.error()->message, "Bad response status: 404");
    // the upstream stays usable on the same connection
    result = env->exchange(wrong_path, query.get());
    EXPECT_EQ(result.error()->message, "Bad response status: 404");
    env->drop(wrong_path);

    SpkiSha256Digest right = pki->spki_pin("leaf.pem");
    SpkiSha256Digest wrong = pki->spki_pin("stranger.pem");
    for (auto [pin, ok] : {std::pair{right, true}, std::pair{wrong, false}}) {
        UpstreamOptions options;
        options.address = h2_url("127.0.0.1");
        options.fingerprints = {utils::encode_to_base64({pin.data.data(), 32}, false)};
        UpstreamPtr upstream = env->make(options);
        ASSERT_TRUE(upstream);
        result = env->exchange(upstream, query.get());
        EXPECT_EQ(result.has_value(), ok);
        env->drop(upstream);
    }
}

// Received body bytes are credited back as they are taken: past the 8 MiB connection window
// the connection still answers (crediting only sent bytes, as a literal reading has it, stalls).
TEST_F(DohUpstreamTest, Http2ConnectionCarriesMoreThanItsWindow) {
    LogCapture log(LOG_LEVEL_DEBUG);
    UpstreamPtr upstream = env->make(h2_url("127.0.0.1"), Millis{30000});
    ASSERT_TRUE(upstream);
    ASSERT_NO_FATAL_FAILURE(exchange_past_the_window(upstream));
    auto query = query_a("a.test.", 9);
    expect_answer(env->exchange(upstream, query.get()), 9);
    EXPECT_EQ(log.count("ALPN selected: h2"), 1u);
    env->drop(upstream);
}

TEST_F(DohUpstreamTest, CredentialsOverHttp1AndHttp2NeverLogged) {
    LogCapture log(LOG_LEVEL_TRACE);
    Http1Fake fake(*pki, unbound->plain_port());
    ASSERT_NE(fake.port(), 0) << fake.output();
    auto query = query_a("a.test.", 0x1111);

    // the server selects no ALPN protocol: HTTP/1.1 with a host field and the credentials
    UpstreamPtr h1 = env->make(fmt::format("https://{}:{}@127.0.0.1:{}/dns-query", CREDENTIALS_USER,
            CREDENTIALS_PASSWORD, fake.port()));
    ASSERT_TRUE(h1);
    expect_answer(env->exchange(h1, query.get()), 0x1111);
    expect_answer(env->exchange(h1, query.get()), 0x1111);
    EXPECT_NE(fake.output().find("REQUEST host=127.0.0.1 auth=ok"), std::string::npos) << fake.output();
    // the query travels with id 0; the caller's packet keeps its id
    EXPECT_NE(fake.output().find("QUERY id=0\n"), std::string::npos) << fake.output();
    EXPECT_EQ(fake.output().find("QUERY id=4369"), std::string::npos) << fake.output();
    EXPECT_EQ(message::id(query.get()), 0x1111);
    // several requests at once are pipelined on the one HTTP/1.1 connection
    for (auto &result : env->exchange_many(h1, "a.test.", 5)) {
        ASSERT_TRUE(result.has_value()) << result.error()->str();
    }
    EXPECT_TRUE(log.contains("ALPN selected: "));
    env->drop(h1);

    // HTTP/2 refuses upper-case field names: the lower-case field passes
    UpstreamPtr h2 = env->make(fmt::format("https://{}:{}@127.0.0.1:{}/dns-query", CREDENTIALS_USER,
            CREDENTIALS_PASSWORD, unbound->https_port()));
    ASSERT_TRUE(h2);
    expect_answer(env->exchange(h2, query.get()), 0x1111);
    env->drop(h2);

    for (const std::string &line : log.lines()) {
        EXPECT_EQ(line.find(CREDENTIALS_BASE64), std::string::npos) << line;
        EXPECT_EQ(line.find(CREDENTIALS_PASSWORD), std::string::npos) << line;
    }
    EXPECT_TRUE(log.contains("authorization: <redacted>"));
}

// Interim heads (100, 103) come before the answer on the same stream: the query waits for the
// final response instead of failing on the first head.
TEST_F(DohUpstreamTest, InterimResponsesPrecedeTheAnswer) {
    Http1Fake fake(*pki, unbound->plain_port());
    ASSERT_NE(fake.port(), 0) << fake.output();
    UpstreamPtr upstream = env->make(fmt::format("https://{}:{}@127.0.0.1:{}/early/dns-query", CREDENTIALS_USER,
            CREDENTIALS_PASSWORD, fake.port()));
    ASSERT_TRUE(upstream);
    auto query = query_a("a.test.", 0x1010);
    expect_answer(env->exchange(upstream, query.get()), 0x1010);
    for (auto &result : env->exchange_many(upstream, "a.test.", 5)) {
        ASSERT_TRUE(result.has_value()) << result.error()->str();
    }
    env->drop(upstream);
}

// The upstream takes a stream's events once the session's call has returned: the window line
// HTTP/2 writes after the last DATA frame's end of stream comes before the upstream sees the fin.
TEST_F(DohUpstreamTest, StreamEventsReachTheUpstreamAfterTheSessionCall) {
    LogCapture log(LOG_LEVEL_TRACE);
    UpstreamPtr upstream = env->make(h2_url("127.0.0.1"));
    ASSERT_TRUE(upstream);
    auto query = query_a("a.test.", 0x5151);
    expect_answer(env->exchange(upstream, query.get()), 0x5151);
    env->drop(upstream);
    std::vector<std::string> lines = log.lines();
    auto is_fin = [](const std::string &l) {
        return l.find("Received fin") != std::string::npos;
    };
    auto is_window = [](const std::string &l) {
        return l.find("on_frame_recv: [") != std::string::npos && l.find("-1] Remote window size") != std::string::npos;
    };
    auto fin = std::find_if(lines.begin(), lines.end(), is_fin);
    ASSERT_NE(fin, lines.end());
    auto last_window = std::find_if(lines.rbegin(), lines.rend(), is_window);
    ASSERT_NE(last_window, lines.rend());
    EXPECT_LT(std::distance(lines.begin(), last_window.base()) - 1, std::distance(lines.begin(), fin));
}

// A DNS message is at most 65535 bytes: a longer body fails its stream and nothing else.
TEST_F(DohUpstreamTest, OversizedBodyAndStaleConnection) {
    LogCapture log(LOG_LEVEL_DEBUG);
    Http1Fake fake(*pki, unbound->plain_port());
    ASSERT_NE(fake.port(), 0) << fake.output();
    UpstreamPtr upstream = env->make(fmt::format("https://{}:{}@127.0.0.1:{}/dns-query", CREDENTIALS_USER,
                                             CREDENTIALS_PASSWORD, fake.port()),
            Millis{1000});
    ASSERT_TRUE(upstream);
    auto huge = query_a("huge.test.", 1);
    ExchangeResult result = env->exchange(upstream, huge.get());
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error()->code, DE_EXCHANGE_ERROR);
    EXPECT_NE(result.error()->description().find("Response body too large"), std::string::npos)
            << result.error()->str();

    // an unanswered query times out; the silent connection is dropped after twice the
    // time-out and the next query connects anew
    auto silent = query_a("silent.test.", 2);
    result = env->exchange(upstream, silent.get());
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error()->code, DE_TIMED_OUT);
    EXPECT_TRUE(log.wait_for("Resetting stale connection"));
    size_t connects = log.count("ALPN selected");
    auto query = query_a("a.test.", 3);
    expect_answer(env->exchange(upstream, query.get()), 3);
    EXPECT_EQ(log.count("ALPN selected"), connects + 1);
    env->drop(upstream);
}

TEST_F(DohUpstreamTest, RaceOfDeadIpv6AndLiveIpv4KeepsTheLiveAddress) {
    UpstreamOptions options;
    options.address = h2_url("test.example");
    options.bootstrap = {unbound->plain_address()};
    UpstreamPtr upstream = env->make(options);
    ASSERT_TRUE(upstream);
    auto query = query_a("a.test.", 0x0b0b);
    for (int round = 0; round < 3; ++round) {
        expect_answer(env->exchange(upstream, query.get()), 0x0b0b);
        for (auto &result : env->exchange_many(upstream, "a.test.", 20)) {
            ASSERT_TRUE(result.has_value()) << result.error()->str();
        }
    }
    std::vector<SocketAddress> stored = env->loop.run([&] {
        auto ready = static_cast<DohUpstream *>(upstream.get())->bootstrapper()->try_get_ready_result();
        return ready.has_value() ? ready->addresses : std::vector<SocketAddress>{};
    });
    EXPECT_NE(std::find(stored.begin(), stored.end(), SocketAddress("127.0.0.1", unbound->https_port())), stored.end());
    env->drop(upstream);
}

TEST_F(DohUpstreamTest, RefusedPortIsRetriedFiveTimes) {
    LogCapture log(LOG_LEVEL_DEBUG);
    UpstreamPtr upstream = env->make(fmt::format("https://127.0.0.1:{}/dns-query", unused_loopback_port().port()));
    ASSERT_TRUE(upstream);
    auto query = query_a("a.test.", 4);
    ExchangeResult result = env->exchange(upstream, query.get());
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error()->code, DE_RETRY_CONNECTION) << result.error()->str();
    EXPECT_EQ(log.count("Retrying connection"), 5u);
    env->drop(upstream);
}

TEST_F(DohUpstreamTest, ResumesTheSessionOnANewUpstream) {
    auto query = query_a("a.test.", 5);
    UpstreamPtr first = env->make(h2_url("127.0.0.1"));
    ASSERT_TRUE(first);
    expect_answer(env->exchange(first, query.get()), 5);
    env->drop(first);
    int verified = env->verifier_ptr->calls;
    UpstreamPtr second = env->make(h2_url("127.0.0.1"));
    ASSERT_TRUE(second);
    expect_answer(env->exchange(second, query.get()), 5);
    EXPECT_EQ(env->verifier_ptr->calls, verified);
    env->drop(second);
}

TEST_F(DohUpstreamTest, DnsdistOnIpv6Literal) {
    DnsdistTls dnsdist(*pki, unbound->plain_address(), "::1");
    ASSERT_TRUE(dnsdist.running());
    UpstreamPtr upstream = env->make(fmt::format("https://[::1]:{}/dns-query", dnsdist.https_port()));
    ASSERT_TRUE(upstream);
    auto query = query_a("a.test.", 0x7777);
    expect_answer(env->exchange(upstream, query.get()), 0x7777);
    for (auto &result : env->exchange_many(upstream, "a.test.", 20)) {
        ASSERT_TRUE(result.has_value()) << result.error()->str();
    }
    env->drop(upstream);
}

// No address and no error in the bootstrap answer: the connection attempt ends with that error.
TEST_F(DohUpstreamTest, BootstrapAnswerWithoutAddressesEndsTheAttempt) {
    ExchangeResult result
            = exchange_with_empty_bootstrap_answer(*env, "https://held.example/dns-query", [](Upstream &u) {
                  return static_cast<DohUpstream &>(u).bootstrapper();
              });
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error()->code, DE_BOOTSTRAP_ERROR) << result.error()->str();
    EXPECT_EQ(result.error()->message, "Empty address list");
}

class Doh3UpstreamTest : public DohUpstreamTest {
protected:
    void SetUp() override {
        DohUpstreamTest::SetUp();
        server = std::make_unique<qv::test::Doh3TestServer>(options());
        ASSERT_TRUE(server->running());
    }
    void TearDown() override {
        DohUpstreamTest::TearDown();
        server.reset();
    }
    qv::test::Doh3TestServer::Options options(bool reject = false, uint16_t port = 0) const {
        qv::test::Doh3TestServer::Options o;
        o.cert_file = pki->file("chain.pem");
        o.key_file = pki->file("leaf.key");
        o.backend_port = unbound->plain_port();
        o.reject_handshakes = reject;
        o.port = port;
        return o;
    }
    std::string h3_url(std::string_view path = "/dns-query") const {
        return fmt::format("h3://127.0.0.1:{}{}", server->port(), path);
    }
    std::unique_ptr<qv::test::Doh3TestServer> server;
};

TEST_F(Doh3UpstreamTest, AnswersOnOneConnectionAndChecksStatus) {
    UpstreamPtr upstream = env->make(h3_url());
    ASSERT_TRUE(upstream);
    auto query = query_a("a.test.", 0x3333);
    expect_answer(env->exchange(upstream, query.get()), 0x3333);
    for (auto &result : env->exchange_many(upstream, "a.test.", 40)) {
        ASSERT_TRUE(result.has_value()) << result.error()->str();
    }
    EXPECT_EQ(server->connections(), 1);
    env->drop(upstream);

    UpstreamPtr wrong_path = env->make(h3_url("/elsewhere"));
    ASSERT_TRUE(wrong_path);
    ExchangeResult result = env->exchange(wrong_path, query.get());
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error()->message, "Bad response status: 404");
    env->drop(wrong_path);
}

// An address literal goes without server name indication, a host name with it.
TEST_F(Doh3UpstreamTest, ServerNameOnlyForHostNames) {
    auto query = query_a("a.test.", 0x3131);
    UpstreamPtr literal = env->make(h3_url());
    ASSERT_TRUE(literal);
    expect_answer(env->exchange(literal, query.get()), 0x3131);
    env->drop(literal);
    EXPECT_EQ(server->server_names(), (std::vector<std::optional<std::string>>{std::nullopt}));

    // test.example: 127.0.0.1, where the server listens, and ::1
    UpstreamOptions options;
    options.address = fmt::format("h3://test.example:{}/dns-query", server->port());
    options.bootstrap = {unbound->plain_address()};
    UpstreamPtr named = env->make(options);
    ASSERT_TRUE(named);
    expect_answer(env->exchange(named, query.get()), 0x3131);
    env->drop(named);
    EXPECT_EQ(server->server_names(),
            (std::vector<std::optional<std::string>>{std::nullopt, std::string("test.example")}));
}

// As over HTTP/2: the body bytes taken are credited, so the connection outlives its 8 MiB window.
TEST_F(Doh3UpstreamTest, ConnectionCarriesMoreThanItsWindow) {
    UpstreamPtr upstream = env->make(h3_url(), Millis{30000});
    ASSERT_TRUE(upstream);
    ASSERT_NO_FATAL_FAILURE(exchange_past_the_window(upstream));
    auto query = query_a("a.test.", 10);
    expect_answer(env->exchange(upstream, query.get()), 10);
    EXPECT_EQ(server->connections(), 1);
    env->drop(upstream);
}

TEST_F(Doh3UpstreamTest, CredentialsPinsAndResumption) {
    LogCapture log(LOG_LEVEL_TRACE);
    auto query = query_a("a.test.", 0x2222);
    UpstreamPtr upstream = env->make(fmt::format(
            "h3://{}:{}@127.0.0.1:{}/dns-query", CREDENTIALS_USER, CREDENTIALS_PASSWORD, server->port()));
    ASSERT_TRUE(upstream);
    expect_answer(env->exchange(upstream, query.get()), 0x2222);
    env->drop(upstream);
    std::vector<std::string> seen = server->authorizations();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::string("Basic ") + CREDENTIALS_BASE64);
    for (const std::string &line : log.lines()) {
        EXPECT_EQ(line.find(CREDENTIALS_BASE64), std::string::npos) << line;
        EXPECT_EQ(line.find(CREDENTIALS_PASSWORD), std::string::npos) << line;
    }

    // a second upstream of the same address resumes: no new verification
    int verified = env->verifier_ptr->calls;
    upstream = env->make(fmt::format(
            "h3://{}:{}@127.0.0.1:{}/dns-query", CREDENTIALS_USER, CREDENTIALS_PASSWORD, server->port()));
    ASSERT_TRUE(upstream);
    expect_answer(env->exchange(upstream, query.get()), 0x2222);
    EXPECT_TRUE(log.contains("Using a cached TLS session"));
    EXPECT_EQ(env->verifier_ptr->calls, verified);
    env->drop(upstream);

    SpkiSha256Digest wrong = pki->spki_pin("stranger.pem");
    UpstreamOptions options;
    options.address = h3_url();
    options.fingerprints = {utils::encode_to_base64({wrong.data.data(), 32}, false)};
    upstream = env->make(options);
    ASSERT_TRUE(upstream);
    ExchangeResult result = env->exchange(upstream, query.get());
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error()->code, DE_HANDSHAKE_ERROR) << result.error()->str();
    env->drop(upstream);
}

// The HTTP/3 candidate's session is closed by the server; that fails the candidate only (a
// literal reading resets the whole race with it) and HTTP/2 on the same port wins.
TEST_F(Doh3UpstreamTest, ClosedHttp3CandidateLeavesTheRaceToHttp2) {
    LogCapture log(LOG_LEVEL_DEBUG);
    // the refusing QUIC server and dnsdist's DoH over TCP share one port number
    qv::test::Doh3TestServer refusing(options(true));
    ASSERT_TRUE(refusing.running());
    DnsdistTls dnsdist(*pki, unbound->plain_address(), "127.0.0.1", refusing.port());
    ASSERT_TRUE(dnsdist.running());
    UpstreamPtr upstream = env->make(fmt::format("https://127.0.0.1:{}/dns-query", refusing.port()), Millis{3000}, true);
    ASSERT_TRUE(upstream);
    ASSERT_EQ(static_cast<DohUpstream *>(upstream.get())->http_version(), std::nullopt);
    auto query = query_a("a.test.", 0x4444);
    expect_answer(env->exchange(upstream, query.get()), 0x4444);
    EXPECT_GE(refusing.connections(), 1);
    EXPECT_TRUE(log.contains("-h2] Selected protocol"));
    EXPECT_EQ(log.count("Retrying connection"), 0u);
    env->drop(upstream);
}

} // namespace
