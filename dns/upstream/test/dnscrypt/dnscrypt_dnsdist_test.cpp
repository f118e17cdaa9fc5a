// DNSCrypt against dnsdist: provider keys and certificates made by dnsdist's own commands
// in a temporary directory, a local-only unbound behind it, nothing sent off the machine.

#include <gtest/gtest.h>

#include <fcntl.h>

#include "dns/upstream/dnscrypt/dnscrypt_client.h"
#include "dns/upstream/dnscrypt/dnscrypt_upstream.h"
#include "dnscrypt_test_utils.h"

using namespace qv;
using namespace qv::dns;
using namespace qv::dns::dnscrypt;
using namespace qv::dns::test;

namespace {

// The stamp, the dnsdist bind and the certificate probe must agree on this name, since the
// certificate is looked up under it.
constexpr const char *PROVIDER = "2.dnscrypt-cert.velmora.test";

/** Runs a program to its end with output to `log`; its exit status, or -1. */
int run_to_end(std::vector<std::string> args, const std::string &log) {
    // posix_spawn wants writable char pointers that end with a null. They point into the strings
    // of args, so args must not change before the spawn.
    std::vector<char *> argv;
    for (auto &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The order matters: stdout is opened on the log first, then stderr is made a copy of it. The
    // other way round, stderr would stay on the parent's stdout.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int r = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns an error number instead of setting errno. On failure there is no child,
    // so there is nothing to wait for.
    if (r != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and is reported as -1, like a failed spawn.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty vector and no error, so callers have to check the
// size or content.
Uint8Vector read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Uint8Vector(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/**
 * A dnsdist in the foreground serving DNSCrypt on one loopback port per bind, each bind
 * with its own certificates, forwarding to `backend`. Killed at the end. dnsdist makes the
 * certificates and their keys itself: only the serial, validity and es-version of each
 * `TestCert` are used.
 */
class Dnsdist {
public:
    // Failures do not throw: the caller has to ask running() before using the object. The keys are
    // generated once, while a start is tried up to five times, because certificates do not depend
    // on the ports.
    Dnsdist(uint16_t backend, std::vector<std::vector<TestCert>> binds)
            : m_binds(std::move(binds)) {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char dir_template[] = "/tmp/velmora-dnsdist-XXXXXX";
        m_dir = mkdtemp(dir_template);
        if (!generate()) {
            return;
        }
        for (int attempt = 0; attempt < 5 && m_pid <= 0; ++attempt) {
            start(backend);
        }
    }
    ~Dnsdist() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            // The child is reaped before its directory is removed, so it no longer writes its log
            // there.
            waitpid(m_pid, nullptr, 0);
        }
        std::error_code ec;
        // The overload with an error code is used so that a failed removal does not throw out of
        // the destructor.
        std::filesystem::remove_all(m_dir, ec);
    }
    bool running() const {
        return m_pid > 0;
    }
    // Ports are known only after a start attempt; at() throws if the bind does not exist.
    std::string address(size_t bind = 0) const {
        return fmt::format("127.0.0.1:{}", m_ports.at(bind));
    }
    const Uint8Vector &provider_key() const {
        return m_provider_pk;
    }
    // Passing a key replaces the real provider key, which gives a stamp that leads to this server
    // but does not match its certificates.
    std::string stamp(size_t bind = 0, std::optional<Uint8Vector> key = std::nullopt) const {
        return dnscrypt_stamp(address(bind), key.value_or(m_provider_pk), PROVIDER);
    }
    std::string log() const {
        Uint8Vector bytes = read_file(m_dir + "/dnsdist.log");
        return std::string(bytes.begin(), bytes.end());
    }

private:
    // Certificate and key paths differ only in `what`: for bind 1 and certificate 0 they end in
    // cert-1-0 and key-1-0. Generation and start both build the paths here, so they cannot drift
    // apart.
    std::string cert_path(size_t bind, size_t i, const char *what) const {
        return fmt::format("{}/{}-{}-{}", m_dir, what, bind, i);
    }

    // Writes a dnsdist configuration whose commands create the key files, then runs it with
    // --check-config, which executes the configuration and exits without serving.
    bool generate() {
        std::string lua = m_dir + "/generate.conf";
        {
            // The inner scope closes the stream, so the whole file is on disk before dnsdist reads
            // it.
            std::ofstream out(lua);
            // The provider keys come first because each certificate line below signs with
            // provider.private.
            out << fmt::format("generateDNSCryptProviderKeys(\"{0}/provider.public\", \"{0}/provider.private\")\n", m_dir);
            for (size_t b = 0; b < m_binds.size(); ++b) {
                for (size_t i = 0; i < m_binds[b].size(); ++i) {
                    const TestCert &c = m_binds[b][i];
                    out << fmt::format("generateDNSCryptCertificate(\"{}/provider.private\", \"{}\", \"{}\", {}, {}, {}, "
                                       "DNSCryptExchangeVersion.VERSION{})\n",
                            m_dir, cert_path(b, i, "cert"), cert_path(b, i, "key"), c.serial, c.not_before, c.not_after,
                            c.es_version);
                }
            }
        }
        if (run_to_end({"dnsdist", "--check-config", "-C", lua}, m_dir + "/generate.log") != 0) {
            Uint8Vector output = read_file(m_dir + "/generate.log");
            ADD_FAILURE() << "dnsdist could not generate the keys: " << std::string(output.begin(), output.end());
            return false;
        }
        m_provider_pk = read_file(m_dir + "/provider.public");
        // An Ed25519 public key has 32 bytes. A missing file reads as empty, so it fails this
        // check as well.
        return m_provider_pk.size() == 32;
    }

    void start(uint16_t backend) {
        // A retry picks new ports, and those of the failed attempt must not stay at the front,
        // where address() would find them.
        m_ports.clear();
        // Plain DNS gets a port of its own, since dnsdist would otherwise listen on its default
        // port 53.
        uint16_t plain = free_port();
        std::string conf = m_dir + "/dnsdist.conf";
        {
            std::ofstream out(conf);
            out << "setSecurityPollSuffix(\"\")\n"
                << fmt::format("setLocal(\"127.0.0.1:{}\")\n", plain)
                << fmt::format("newServer({{address=\"127.0.0.1:{}\"}}):setUp()\n", backend);
            for (size_t b = 0; b < m_binds.size(); ++b) {
                // The port is free when it is chosen but is not held for dnsdist, so another
                // process can take it before the bind. The constructor's retries cover that.
                m_ports.push_back(free_port());
                std::string certs, keys;
                for (size_t i = 0; i < m_binds[b].size(); ++i) {
                    // The separator is written from the second entry on, so two certificates
                    // become "a", "b" with no comma at either end.
                    certs += fmt::format("{}\"{}\"", i ? ", " : "", cert_path(b, i, "cert"));
                    keys += fmt::format("{}\"{}\"", i ? ", " : "", cert_path(b, i, "key"));
                }
                // In the format string a doubled brace prints one brace, so {{{}}} puts the joined
                // list inside a Lua table: {"a", "b"}.
                out << fmt::format("addDNSCryptBind(\"127.0.0.1:{}\", \"{}\", {{{}}}, {{{}}})\n", m_ports.back(),
                        PROVIDER, certs, keys);
            }
        }
        std::vector<std::string> args = {"dnsdist", "--supervised", "--disable-syslog", "-C", conf};
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::string log = m_dir + "/dnsdist.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = 0;
        int r = posix_spawnp(&pid, "dnsdist", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (r != 0) {
            return;
        }
        // Set before answers() is called, because that function polls m_pid to see whether the
        // process has exited.
        m_pid = pid;
        if (!answers()) {
            // a port taken meanwhile makes dnsdist exit at once
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            // Back to the not-running value, which lets the constructor try again and keeps the
            // destructor from signalling a process that is gone.
            m_pid = -1;
        }
    }

    /** Every bind answers the plain certificate query. */
    bool answers() const {
        for (uint16_t port : m_ports) {
            UdpPeer probe;
            SocketAddress bind_address("127.0.0.1", port);
            // Type 16 is TXT, the record type in which DNSCrypt certificates are published.
            ldns_pkt_ptr q = message::make_query(PROVIDER, message::QueryType(16), 0x0202);
            Uint8Vector wire = wire_of(q.get());
            // The limit applies to each port separately. With 200 ms per try, a silent port is
            // asked about 150 times before the start counts as failed.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            bool answered = false;
            while (!answered && std::chrono::steady_clock::now() < until) {
                int status;
                // With WNOHANG, waitpid returns the pid only once the process has ended. This
                // stops the wait at once instead of after 30 seconds.
                if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                    return false;
                }
                // Sent again in each round, because a datagram that arrives before dnsdist has
                // opened the port is lost.
                probe.send_to(wire, bind_address);
                answered = !probe.receive(std::chrono::milliseconds(200)).first.empty();
            }
            if (!answered) {
                return false;
            }
        }
        return true;
    }

    std::vector<std::vector<TestCert>> m_binds;
    std::string m_dir;
    Uint8Vector m_provider_pk;
    std::vector<uint16_t> m_ports;
    // Positive while a dnsdist that has answered is running, otherwise -1.
    pid_t m_pid = -1;
};

// Puts an unbound with fixed records behind the dnsdist of each test. Every test starts its own
// dnsdist, since the certificates are what varies.
class DnscryptDnsdistTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(sodium_init(), -1);
    }
    void SetUp() override {
        ASSERT_TRUE(backend.running());
    }

    // The function returns a value, so it cannot use ASSERT: it records the failure and returns
    // null. The caller decides whether to stop.
    UpstreamPtr make(const std::string &stamp) {
        UpstreamOptions options;
        options.address = stamp;
        auto created = env.create(options, Millis{5000});
        if (created.has_error()) {
            ADD_FAILURE() << created.error()->str();
            return nullptr;
        }
        return *created;
    }
    Client::DialResult dial(const ServerStamp &stamp) {
        Client client(utils::TP_UDP);
        auto body = [&] {
            return client.dial(stamp, *env.loop, Millis{5000}, env.config().socket_factory, {});
        };
        return run_coro(env.loop, body);
    }
    Client::DialResult dial(const std::string &stamp) {
        return dial(ServerStamp::from_string(stamp).value());
    }

    // The lambda runs at once and joins the record lists, because the member has to be built from
    // one complete vector. The three names give answers of 60, 300 and 1 addresses.
    Unbound backend{[] {
        std::vector<std::string> data = large_rrset("big.test.", 60);
        std::vector<std::string> huge = large_rrset("huge.test.", 300);
        data.insert(data.end(), huge.begin(), huge.end());
        data.push_back("a.test. A 192.0.2.1");
        return data;
    }()};
    UpstreamEnv env;
};

TEST_F(DnscryptDnsdistTest, QueriesWithBothConstructionsAndTcpAfterTruncation) {
    int64_t now = now_seconds();
    // One certificate per bind, so bind 0 can only be reached with XSalsa20 and bind 1 only with
    // XChaCha20. Validity starts a minute in the past so that it has certainly begun.
    Dnsdist dnsdist(backend.port(), {{TestCert::make(X_SALSA_20_POLY_1305, 1, now - 60, now + 3600)},
            {TestCert::make(X_CHACHA_20_POLY_1305, 1, now - 60, now + 3600)}});
    ASSERT_TRUE(dnsdist.running());
    for (size_t bind : {0u, 1u}) {
        SCOPED_TRACE(bind);
        Client::DialResult dialed = dial(dnsdist.stamp(bind));
        ASSERT_TRUE(dialed.has_value()) << dialed.error()->str();
        EXPECT_EQ(dialed->server_info.server_cert.es_version, bind == 0 ? X_SALSA_20_POLY_1305 : X_CHACHA_20_POLY_1305);

        UpstreamPtr upstream = make(dnsdist.stamp(bind));
        ASSERT_NE(upstream, nullptr);
        for (uint16_t id : {0x1001, 0x1002, 0x1003}) {
            ldns_pkt_ptr query = query_a("a.test.", id);
            ExchangeResult r = env.exchange(upstream, query.get());
            ASSERT_TRUE(r.has_value()) << r.error()->str();
            EXPECT_EQ(message::id(r->get()), id);
            auto addresses = message::answer_addresses(r->get());
            ASSERT_EQ(addresses.size(), 1u);
            EXPECT_EQ(addresses[0].bytes, (Uint8Vector{192, 0, 2, 1}));
        }
        // the second answer is larger than the biggest encrypted UDP reply
        for (auto [name, count] : {std::pair{"big.test.", 60u}, std::pair{"huge.test.", 300u}}) {
            SCOPED_TRACE(name);
            // Created anew for each name; otherwise the retry message logged for the first name
            // would satisfy the check for the second.
            LogCapture log;
            ldns_pkt_ptr big = query_a(name, 0x2002);
            ExchangeResult r = env.exchange(upstream, big.get());
            ASSERT_TRUE(r.has_value()) << r.error()->str() << "\n" << dnsdist.log();
            // The caller gets the complete answer from TCP: no truncation flag, and the full
            // number of addresses.
            EXPECT_FALSE(message::truncated(r->get()));
            EXPECT_EQ(message::answer_addresses(r->get()).size(), count);
            EXPECT_TRUE(log.contains("Truncated message was received, retrying over TCP"));
        }
        env.drop(upstream);
    }
}

TEST_F(DnscryptDnsdistTest, ShortLivedCertificateIsReplacedAfterExpiry) {
    // Tries longer lifetimes until one outlasts the start of dnsdist and the first queries. A
    // short one comes first because the test then has to wait for the expiry.
    for (int64_t lifetime : {3, 6, 12}) {
        int64_t now = now_seconds();
        int64_t end = now + lifetime;
        // the short-lived certificate has the higher serial, so it is chosen while valid
        Dnsdist dnsdist(backend.port(), {{TestCert::make(X_SALSA_20_POLY_1305, 1, now - 60, now + 3600),
                TestCert::make(X_SALSA_20_POLY_1305, 2, now - 60, end)}});
        ASSERT_TRUE(dnsdist.running());
        UpstreamPtr upstream = make(dnsdist.stamp());
        Client::DialResult first = dial(dnsdist.stamp());
        ASSERT_TRUE(first.has_value()) << first.error()->str();
        ldns_pkt_ptr query = query_a("a.test.", 0x3003);
        ExchangeResult before = env.exchange(upstream, query.get());
        // The clock is read after both the dial and the exchange. If the end has been reached,
        // either may have met an expired certificate, so their results prove nothing. With a
        // lifetime of 3 and a setup of 4 seconds, the loop moves on to 6.
        if (now_seconds() >= end) {
            env.drop(upstream);
            continue; // too slow for this lifetime: try a longer one
        }
        EXPECT_EQ(first->server_info.server_cert.serial, 2u);
        EXPECT_EQ(first->server_info.server_cert.not_after, uint32_t(end));
        ASSERT_TRUE(before.has_value()) << before.error()->str();

        std::mutex mutex;
        std::condition_variable never;
        std::unique_lock l(mutex);
        // Nothing notifies this variable: it serves as a sleep until a wall-clock time, the clock
        // that certificate validity uses. With an end of 1000 the deadline is 1001.005, when
        // now_seconds() gives 1001 and the predicate holds. The predicate also sends spurious
        // wakeups back to waiting.
        never.wait_until(l, std::chrono::system_clock::from_time_t(std::time_t(end + 1)) + std::chrono::milliseconds(5),
                [end] {
                    return now_seconds() > end;
                });

        Client::DialResult second = dial(dnsdist.stamp());
        ASSERT_TRUE(second.has_value()) << second.error()->str();
        // The certificate with serial 2 has expired, so the lower serial is now the best valid
        // one.
        EXPECT_EQ(second->server_info.server_cert.serial, 1u);
        // This is the same upstream that was used before the expiry, so it has to recover by
        // itself, without being created again.
        ExchangeResult after = env.exchange(upstream, query.get());
        ASSERT_TRUE(after.has_value()) << after.error()->str();
        EXPECT_EQ(message::answer_addresses(after->get()).size(), 1u);
        env.drop(upstream);
        // One lifetime that worked is enough. The failure below is reached only if all three were
        // too short.
        return;
    }
    FAIL() << "no certificate lifetime was long enough to be seen";
}

TEST_F(DnscryptDnsdistTest, WrongProviderKeyAndEmptyProviderName) {
    int64_t now = now_seconds();
    Dnsdist dnsdist(backend.port(), {{TestCert::make(X_CHACHA_20_POLY_1305, 1, now - 60, now + 3600)}});
    ASSERT_TRUE(dnsdist.running());

    // A second provider key pair, unrelated to the one that signed the server's certificates.
    ProviderKeys other;
    // Capturing has to begin before the exchange, because the signature warning is logged while
    // the certificate is being fetched.
    LogCapture log(LOG_LEVEL_WARN);
    UpstreamPtr upstream = make(dnsdist.stamp(0, other.public_key()));
    ldns_pkt_ptr query = query_a("a.test.", 0x4004);
    ExchangeResult r = env.exchange(upstream, query.get());
    ASSERT_TRUE(r.has_error());
    // The upstream itself can be created with a wrong key; the mismatch comes out in the exchange,
    // as a handshake error.
    EXPECT_EQ(r.error()->code, DE_HANDSHAKE_ERROR);
    EXPECT_EQ(r.error()->message, "Failed to fetch certificate info from " + dnsdist.address());
    // The message names only the server address, so the reason is looked for in the full
    // description, which includes the causes.
    EXPECT_NE(r.error()->description().find("Error fetching DNSCrypt cert. No usable certificate found"),
            std::string::npos);
    EXPECT_TRUE(log.contains("Incorrect signature"));
    env.drop(upstream);

    ServerStamp unnamed = ServerStamp::from_string(dnsdist.stamp()).value();
    // The name is cleared after parsing, so the check under test is the one in dial() and not one
    // in the stamp parser.
    unnamed.provider_name.clear();
    Client::DialResult dialed = dial(unnamed);
    ASSERT_TRUE(dialed.has_error());
    EXPECT_EQ(dialed.error()->code, Client::DIAL_EMPTY_PROVIDER_NAME);
}

} // namespace
