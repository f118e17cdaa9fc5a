#pragma once

// Peers of the encrypted upstream tests: a test CA (openssl CLI), a local-only unbound that
// speaks plain DNS, DoT and DoH over HTTP/2, a dnsdist in front of it, a python HTTP/1.1 DoH
// fake, and an upstream environment whose verifier trusts the test CA. Everything listens on
// loopback; unbound refuses every name but its own local data.

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../net/test/tls_test_utils.h"
#include "common/text_utils.h"
#include "dns/net/certificate_verifier.h"
#include "dns/net/parallel.h"
#include "dns/upstream/bootstrapper.h"
#include "upstream_test_utils.h"

namespace qv::dns {

/** Reaches into a bootstrapper: its queue of waiters, answered by hand. */
class BootstrapperTestPeer {
public:
    static size_t waiters(const Bootstrapper &bootstrapper) {
        return bootstrapper.m_waiters.size();
    }
    static void answer(Bootstrapper &bootstrapper, const Bootstrapper::ResolveResult &result) {
        bootstrapper.complete_waiters(result);
    }
};

} // namespace qv::dns

namespace qv::dns::test {

/** A verifier that trusts the test CA and counts full verifications (a resumed session has none). */
class CountingVerifier : public DefaultVerifier {
public:
    std::optional<std::string> verify(
            X509_STORE_CTX *ctx, std::string_view host_name, CertFingerprintsView fingerprints) const override {
        ++calls;
        return DefaultVerifier::verify(ctx, host_name, fingerprints);
    }
    mutable std::atomic<int> calls{0};
};

/** `make` with the test CA as the only trusted root. */
inline std::unique_ptr<CountingVerifier> make_counting_verifier(const TestPki &pki) {
    setenv("SSL_CERT_FILE", pki.file("ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", "/nonexistent", 1);
    return std::make_unique<CountingVerifier>();
}

/** A socket factory trusting the test CA on a running loop, and upstreams made with it. */
class SecureUpstreamEnv {
public:
    explicit SecureUpstreamEnv(const TestPki &pki) {
        m_sockets = loop.run([&] {
            auto verifier = make_counting_verifier(pki);
            verifier_ptr = verifier.get();
            return std::make_unique<SocketFactory>(
                    SocketFactory::Parameters{*loop, nullptr, nullptr, std::move(verifier), false, {}});
        });
    }
    ~SecureUpstreamEnv() {
        loop.run([this] {
            m_sockets.reset();
        });
    }

    UpstreamFactoryConfig config(Millis timeout, bool http3) {
        return UpstreamFactoryConfig{*loop, m_sockets.get(), true, http3, timeout};
    }

    UpstreamFactory::CreateResult create(const UpstreamOptions &options, Millis timeout = Millis{3000},
            bool http3 = false) {
        return loop.run([&] {
            UpstreamFactory factory(config(timeout, http3));
            return factory.create_upstream(options);
        });
    }

    UpstreamPtr make(const UpstreamOptions &options, Millis timeout = Millis{3000}, bool http3 = false) {
        auto result = create(options, timeout, http3);
        if (result.has_error()) {
            ADD_FAILURE() << result.error()->str();
            return nullptr;
        }
        return *result;
    }

    UpstreamPtr make(std::string address, Millis timeout = Millis{3000}, bool http3 = false) {
        UpstreamOptions options;
        options.address = std::move(address);
        return make(options, timeout, http3);
    }

    void drop(UpstreamPtr &upstream) {
        loop.run([&] {
            upstream.reset();
        });
    }

    ExchangeResult exchange(const UpstreamPtr &upstream, const ldns_pkt *query) {
        auto body = [&]() {
            return upstream->exchange(query, nullptr);
        };
        return run_coro(loop, body);
    }

    /** Starts one exchange on the loop; its result comes through the future. */
    std::future<ExchangeResult> start_exchange(const UpstreamPtr &upstream, const ldns_pkt *query) {
        auto promise = std::make_shared<std::promise<ExchangeResult>>();
        std::future<ExchangeResult> future = promise->get_future();
        struct Deliver {
            static coro::Task<void> run(coro::Task<ExchangeResult> task, std::shared_ptr<std::promise<ExchangeResult>> p) {
                p->set_value(co_await task);
            }
        };
        loop->submit([raw = upstream.get(), query, promise] {
            coro::run_detached(Deliver::run(raw->exchange(query, nullptr), promise));
        });
        return future;
    }

    /** `n` queries for `name` at once; their results in order. */
    std::vector<ExchangeResult> exchange_many(const UpstreamPtr &upstream, std::string_view name, int n) {
        std::vector<ldns_pkt_ptr> queries;
        for (int i = 0; i < n; ++i) {
            queries.push_back(query_a(name, uint16_t(0x100 + i)));
        }
        auto body = [&]() -> coro::Task<std::vector<ExchangeResult>> {
            std::vector<coro::Task<ExchangeResult>> tasks;
            for (auto &q : queries) {
                tasks.push_back(upstream->exchange(q.get(), nullptr));
            }
            auto all = parallel::all_of(std::move(tasks));
            co_return co_await all;
        };
        return run_coro(loop, body);
    }

    RunningLoop loop;
    CountingVerifier *verifier_ptr = nullptr;

private:
    std::unique_ptr<SocketFactory> m_sockets;
};

/** A bootstrap resolver on loopback whose queries wait until `release()`, then get answers without records. */
class HeldResolver {
public:
    std::string address() const {
        return m_server.address();
    }
    /** Waits for the first query. */
    bool wait_asked() {
        return m_asked.wait().has_value();
    }
    void release() {
        std::vector<std::pair<Uint8Vector, FakeUdpDnsServer::Send>> held;
        {
            std::scoped_lock l(m_mutex);
            m_released = true;
            held = std::move(m_held);
        }
        for (auto &[query, send] : held) {
            send(make_reply(query, {}));
        }
    }

private:
    void hold(const Uint8Vector &query, FakeUdpDnsServer::Send send) {
        {
            std::scoped_lock l(m_mutex);
            if (!m_released) {
                m_held.emplace_back(query, std::move(send));
                m_asked.set(true);
                return;
            }
        }
        send(make_reply(query, {}));
    }

    std::mutex m_mutex;
    bool m_released = false;
    std::vector<std::pair<Uint8Vector, FakeUdpDnsServer::Send>> m_held;
    Waiter<bool> m_asked;
    // last: its thread stops before the rest goes
    FakeUdpDnsServer m_server{[this](const Uint8Vector &query, FakeUdpDnsServer::Send send) {
        hold(query, std::move(send));
    }};
};

/**
 * One exchange through a new upstream of `url` whose bootstrap answer, given by hand while
 * the resolution runs, holds no address and no error; `bootstrapper_of` finds the upstream's
 * bootstrapper. Returns once the resolution has ended too and the upstream is gone.
 */
inline ExchangeResult exchange_with_empty_bootstrap_answer(
        SecureUpstreamEnv &env, const std::string &url, const std::function<Bootstrapper *(Upstream &)> &bootstrapper_of) {
    LogCapture log(LOG_LEVEL_DEBUG);
    HeldResolver resolver;
    UpstreamOptions options;
    options.address = url;
    options.bootstrap = {resolver.address()};
    // a long budget: the answer by hand comes well within it, even on a loaded machine
    UpstreamPtr upstream = env.make(options, Millis{10000});
    if (!upstream) {
        return make_error(DE_INTERNAL_ERROR, "No upstream");
    }
    ldns_pkt_ptr query = query_a("a.test.", 0x0e0e);
    std::future<ExchangeResult> future = env.start_exchange(upstream, query.get());
    EXPECT_TRUE(resolver.wait_asked());
    bool answered = env.loop.run([&] {
        Bootstrapper *bootstrapper = bootstrapper_of(*upstream);
        if (bootstrapper == nullptr || BootstrapperTestPeer::waiters(*bootstrapper) != 1) {
            return false;
        }
        BootstrapperTestPeer::answer(*bootstrapper, Bootstrapper::ResolveResult{{}, "held", {}, {}});
        return true;
    });
    EXPECT_TRUE(answered) << "no bootstrap waiter";
    if (future.wait_for(WAIT_LIMIT) != std::future_status::ready) {
        ADD_FAILURE() << "the exchange did not finish";
        std::abort();
    }
    ExchangeResult result = future.get();
    resolver.release();
    // the resolution itself ends with the answers without records
    EXPECT_TRUE(log.wait_for("Failed to resolve host"));
    env.drop(upstream);
    return result;
}

/** Waits until a TCP connect to `address` succeeds. */
inline bool wait_tcp(const SocketAddress &address) {
    auto until = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (std::chrono::steady_clock::now() < until) {
        int fd = socket(address.family(), SOCK_STREAM, 0);
        bool ok = ::connect(fd, address.c_sockaddr(), address.c_socklen()) == 0;
        close(fd);
        if (ok) {
            return true;
        }
        pollfd none{-1, 0, 0};
        poll(&none, 0, 20);
    }
    return false;
}

/**
 * unbound on 127.0.0.1 with plain DNS, DoT and DoH (HTTP/2, path "/dns-query") on ports of
 * its own, the test CA's leaf as certificate, answering only the zone "test." and
 * "test.example." from local data.
 */
class UnboundTls {
public:
    UnboundTls(const TestPki &pki, std::vector<std::string> local_data) {
        for (int attempt = 0; attempt < 5 && !m_running; ++attempt) {
            start(pki, local_data);
        }
    }
    bool running() const {
        return m_running;
    }
    uint16_t plain_port() const {
        return m_plain;
    }
    uint16_t tls_port() const {
        return m_tls;
    }
    uint16_t https_port() const {
        return m_https;
    }
    std::string plain_address() const {
        return fmt::format("127.0.0.1:{}", m_plain);
    }

private:
    void start(const TestPki &pki, const std::vector<std::string> &local_data) {
        m_process.reset();
        m_plain = free_port();
        m_tls = free_port();
        m_https = free_port();
        std::string conf = m_dir.file("unbound.conf");
        {
            std::ofstream out(conf);
            out << "server:\n"
                << "  interface: 127.0.0.1@" << m_plain << "\n"
                << "  interface: 127.0.0.1@" << m_tls << "\n"
                << "  interface: 127.0.0.1@" << m_https << "\n"
                << "  port: " << m_plain << "\n  tls-port: " << m_tls << "\n  https-port: " << m_https << "\n"
                << "  tls-service-key: \"" << pki.file("leaf.key") << "\"\n"
                << "  tls-service-pem: \"" << pki.file("chain.pem") << "\"\n"
                << "  http-endpoint: \"/dns-query\"\n"
                << "  incoming-num-tcp: 200\n  http-max-streams: 1000\n"
                << "  do-ip6: no\n  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n  verbosity: 0\n"
                << "  chroot: \"\"\n  username: \"\"\n  pidfile: \"\"\n  directory: \"" << m_dir.path() << "\"\n"
                << "  access-control: 127.0.0.0/8 allow\n  num-threads: 1\n  module-config: \"iterator\"\n"
                << "  tcp-idle-timeout: 60000\n  edns-tcp-keepalive: yes\n"
                << "  local-zone: \".\" refuse\n"
                << "  local-zone: \"test.\" static\n"
                << "  local-zone: \"test.example.\" static\n"
                << "  local-data: \"probe.test. A 192.0.2.99\"\n";
            for (const std::string &line : local_data) {
                out << "  local-data: \"" << line << "\"\n";
            }
            out << "remote-control:\n  control-enable: no\n";
        }
        m_process = std::make_unique<PeerProcess>(std::vector<std::string>{"unbound", "-d", "-c", conf});
        m_running = m_process->started() && wait_tcp(SocketAddress("127.0.0.1", m_tls))
                && wait_tcp(SocketAddress("127.0.0.1", m_https)) && wait_tcp(SocketAddress("127.0.0.1", m_plain));
    }

    TempDir m_dir;
    std::unique_ptr<PeerProcess> m_process;
    bool m_running = false;
    uint16_t m_plain = 0;
    uint16_t m_tls = 0;
    uint16_t m_https = 0;
};

/**
 * A suite against one unbound with the test CA: both live for the suite (`start_peers` from
 * SetUpTestSuite), an upstream environment trusting the CA for every test.
 */
class SecureUpstreamTest : public ::testing::Test {
protected:
    static void start_peers(const std::vector<std::string> &local_data) {
        pki = new TestPki;
        unbound = new UnboundTls(*pki, local_data);
    }
    static void TearDownTestSuite() {
        delete unbound;
        delete pki;
    }
    void SetUp() override {
        ASSERT_TRUE(pki->ok);
        ASSERT_TRUE(unbound->running());
        env = std::make_unique<SecureUpstreamEnv>(*pki);
    }
    void TearDown() override {
        env.reset();
    }

    /** An answer with the id `id` and the one address of "a.test.". */
    static void expect_answer(const ExchangeResult &result, uint16_t id) {
        ASSERT_TRUE(result.has_value()) << result.error()->str();
        EXPECT_EQ(message::id(result->get()), id);
        auto answers = message::answer_addresses(result->get());
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].bytes, (Uint8Vector{192, 0, 2, 1}));
    }

    static inline TestPki *pki = nullptr;
    static inline UnboundTls *unbound = nullptr;
    std::unique_ptr<SecureUpstreamEnv> env;
};

/**
 * dnsdist with DoT and DoH (HTTP/2, "/dns-query") on `listen_host` (an IP literal), the test
 * CA's leaf as certificate, forwarding to a local backend; no security polling.
 */
class DnsdistTls {
public:
    /** `https_port` 0: a free one. */
    DnsdistTls(const TestPki &pki, const std::string &backend, const std::string &listen_host = "127.0.0.1",
            uint16_t https_port = 0) {
        for (int attempt = 0; attempt < 5 && !m_running; ++attempt) {
            start(pki, backend, listen_host, https_port);
        }
    }
    bool running() const {
        return m_running;
    }
    uint16_t tls_port() const {
        return m_tls;
    }
    uint16_t https_port() const {
        return m_https;
    }

private:
    void start(const TestPki &pki, const std::string &backend, const std::string &host, uint16_t https_port) {
        m_process.reset();
        m_tls = free_port();
        m_https = https_port != 0 ? https_port : free_port();
        m_console = free_port();
        bool v6 = host.find(':') != std::string::npos;
        std::string h = v6 ? "[" + host + "]" : host;
        std::string conf = m_dir.file("dnsdist.conf");
        {
            std::ofstream out(conf);
            out << "setSecurityPollSuffix(\"\")\n"
                << "newServer({address=\"" << backend << "\", healthCheckMode=\"up\"})\n"
                << "addTLSLocal(\"" << h << ":" << m_tls << "\", \"" << pki.file("chain.pem") << "\", \""
                << pki.file("leaf.key") << "\")\n"
                << "addDOHLocal(\"" << h << ":" << m_https << "\", \"" << pki.file("chain.pem") << "\", \""
                << pki.file("leaf.key") << "\", \"/dns-query\")\n";
        }
        m_process = std::make_unique<PeerProcess>(std::vector<std::string>{
                "dnsdist", "--supervised", "--disable-syslog", "-C", conf, "-l", "127.0.0.1:" + std::to_string(m_console)});
        SocketAddress tls(host, m_tls);
        SocketAddress https(host, m_https);
        m_running = m_process->started() && wait_tcp(tls) && wait_tcp(https);
    }

    TempDir m_dir;
    std::unique_ptr<PeerProcess> m_process;
    bool m_running = false;
    uint16_t m_tls = 0;
    uint16_t m_https = 0;
    uint16_t m_console = 0;
};

} // namespace qv::dns::test
