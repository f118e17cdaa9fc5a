// The HTTP/3 client against ngtcp2's example server (gtlsserver, GnuTLS) on loopback.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "http3_test_support.h"

using namespace qv;
using namespace qv::http;
using namespace qv::http::test;
using namespace std::chrono_literals;

namespace {

// Runs an HTTP/3 client session against a gtlsserver child process over loopback UDP. The fixture
// creates a scratch directory with a document root, starts the server on it, and loads the
// certificate the server just wrote as the one its verifier trusts. Each test then connects a UDP
// client and pumps it with `run_until`, which moves datagrams, timers and flow-control credit
// between the socket, the recorder and the session until a condition holds. The server must be
// started before `connect`, because its port is chosen by the kernel and read back from /proc.
// Tests check the recorder's streams and closes together with the client's own datagram counters.
class TempDir {
public:
    TempDir() {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/velmora-h3-XXXXXX";
        // mkdtemp replaces the X's in place, so the name is final only after the call. On failure
        // `m_path` stays empty, which `SetUp` checks and the destructor takes as nothing to
        // remove.
        if (mkdtemp(tmpl.data()) != nullptr) {
            m_path = tmpl;
        }
    }
    ~TempDir() {
        if (!m_path.empty()) {
            std::string cmd = "rm -rf '" + m_path + "'";
            [[maybe_unused]] int rc = std::system(cmd.c_str());
        }
    }
    const std::string &path() const {
        return m_path;
    }

private:
    std::string m_path;
};

/** gtlsserver on 127.0.0.1 at an ephemeral port. */
class GtlsServer {
public:
    ~GtlsServer() {
        stop();
    }

    // Returns true once the child has a bound UDP port, and false if it exits first or 20 seconds
    // pass. After a time-out the child is still running and `m_pid` still names it, so `stop` or
    // the destructor ends it.
    bool start(const std::string &dir, const std::string &htdocs, std::vector<std::string> extra = {}) {
        std::string key = dir + "/server.key";
        std::string cert = dir + "/server.pem";
        if (!TestCert::make().write(key, cert)) {
            return false;
        }
        std::vector<std::string> args = {"gtlsserver", "-q", "-d", htdocs};
        // Extra options go in ahead of the positional address, port, key and certificate. Port 0
        // lets the kernel pick a free one.
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"127.0.0.1", "0", key, cert});
        std::string log = dir + "/server.log";
        m_pid = fork();
        if (m_pid < 0) {
            return false;
        }
        if (m_pid == 0) {
            // The kernel kills the server if the test process dies without reaching `stop`, so a
            // crashed run leaves no stray server behind.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (FILE *out = fopen(log.c_str(), "w")) {
                dup2(fileno(out), 1);
                dup2(fileno(out), 2);
            }
            // execvp needs a null-terminated array of mutable pointers. These point into the
            // strings of `args`, which must not change until the call.
            std::vector<char *> argv;
            for (std::string &a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execvp("gtlsserver", argv.data());
            // Reached only if execvp failed. `_exit` skips the exit handlers and the stdio buffers
            // copied from the parent; the parent sees the exit through waitpid and `start` returns
            // false.
            _exit(127);
        }
        auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            if ((m_port = find_port()) != 0) {
                return true;
            }
            int status = 0;
            // This call has already reaped the child, so the pid is forgotten: a later `stop` must
            // not signal a process that has since been given the same number.
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            // With no descriptors, poll is just a 10 ms sleep between attempts.
            poll(nullptr, 0, 10);
        }
        return false;
    }

    // Can be called repeatedly, or before any start. Waiting for the exit means the old process is
    // gone before a restart, but `m_port` keeps its old value until the next `start`.
    void stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    uint16_t port() const {
        return m_port;
    }

private:
    // The bound port of the server's UDP socket, from its descriptors and its socket table.
    uint16_t find_port() const {
        // Works in two steps: collect the inode numbers of the child's sockets from its descriptor
        // links, then look for one of them in the UDP table. Returns 0 while the child has no
        // bound UDP socket, which `start` takes as a sign to try again.
        std::string fd_dir = "/proc/" + std::to_string(m_pid) + "/fd";
        std::vector<std::string> inodes;
        if (DIR *d = opendir(fd_dir.c_str())) {
            while (dirent *e = readdir(d)) {
                char target[64] = {};
                ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
                if (n > 0 && std::strncmp(target, "socket:[", 8) == 0) {
                    // The link reads like "socket:[12345]": n is 14, the prefix takes 8 and the
                    // closing bracket 1, leaving 14 - 9 = 5 digits.
                    inodes.emplace_back(target + 8, size_t(n) - 9);
                }
            }
            closedir(d);
        }
        // This table covers the whole network namespace, not just this process, which is why rows
        // are matched by inode. Its first line holds column titles.
        std::ifstream table("/proc/" + std::to_string(m_pid) + "/net/udp");
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
            fields >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
            for (const std::string &i : inodes) {
                if (i == inode) {
                    // The local address is hexadecimal, as in "0100007F:1F90"; the part after the
                    // colon, 1F90, gives port 8080.
                    return uint16_t(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
                }
            }
        }
        return 0;
    }

    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

/** An HTTP/3 client session driven over a connected UDP socket. */
class UdpClient {
public:
    ~UdpClient() {
        // Destroying the session can send a CONNECTION_CLOSE through `rec.send`, so it has to
        // happen while the socket is open. It also has to precede the destruction of `rec`, which
        // member order alone would destroy first.
        session.reset();
        if (m_fd >= 0) {
            close(m_fd);
        }
    }

    bool connect(uint16_t port, UniquePtr<ssl_st, SSL_free> ssl, Http3Settings settings = DOH_SETTINGS) {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        m_peer.sin_family = AF_INET;
        m_peer.sin_port = htons(port);
        m_peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connecting the UDP socket fixes the peer, so send and recv need no address, and makes
        // the kernel choose the local address that getsockname reads next.
        if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr *>(&m_peer), sizeof(m_peer)) != 0) {
            return false;
        }
        socklen_t len = sizeof(m_local);
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&m_local), &len);
        // Installed before the session is made, since the flush below already sends. The lambda
        // holds `this`, so the client must stay where it is.
        rec.send = [this](Uint8View data) {
            ++sent;
            ::send(m_fd, data.data(), data.size(), 0);
        };
        auto r = Http3Client::make(settings, rec.client_callbacks(), path(), std::move(ssl));
        if (!r.has_value()) {
            return false;
        }
        session = std::move(r.value());
        // An `Error` tests true when it holds an error, so the negation reports success.
        return !session->flush();
    }

    // The result points into this object's address members and is valid only as long as the client
    // is.
    QuicNetworkPath path() const {
        return {reinterpret_cast<const sockaddr *>(&m_local), sizeof(m_local),
                reinterpret_cast<const sockaddr *>(&m_peer), sizeof(m_peer)};
    }

    /** Reads datagrams and serves timers until `done` holds, an error is met or time runs out. */
    bool run_until(const std::function<bool()> &done, std::chrono::milliseconds timeout = 20s) {
        auto deadline = Clock::now() + timeout;
        // Each turn waits for a datagram or the next timer, feeds the session, returns credit and
        // flushes. Once `error` is set it is never cleared here, so later calls return at once
        // with whatever `done` says.
        while (!done()) {
            if (error || Clock::now() >= deadline) {
                return done();
            }
            Clock::time_point wake = deadline;
            if (rec.expiry && *rec.expiry < wake) {
                wake = *rec.expiry;
            }
            // The cast drops fractions of a millisecond: with 0.4 ms left it gives 0, and poll
            // would spin until the timer is due. Adding 1 rounds up, and the clamp keeps an
            // overdue timer from becoming a negative, endless wait.
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
            pollfd p{m_fd, POLLIN, 0};
            poll(&p, 1, int(std::max<int64_t>(0, wait + 1)));
            uint8_t buf[65536];
            bool got = false;
            // The socket is non-blocking, so this empties it and stops when recv fails, normally
            // because nothing is queued.
            for (;;) {
                ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
                if (n < 0) {
                    break;
                }
                got = true;
                ++datagrams_received;
                size_t sent_before = sent;
                if (Error<Http3Error> e = session->input(path(), {buf, size_t(n)})) {
                    error = e;
                    sent_by_failed_input = sent - sent_before;
                    return done();
                }
            }
            // A turn that received data leaves a due timer to the next one, whose poll then does
            // not block. The expiry is cleared before the call so that a new one recorded during
            // it is kept.
            if (!got && rec.expiry && *rec.expiry <= Clock::now()) {
                rec.expiry.reset();
                if (Error<Http3Error> e = session->handle_expiry()) {
                    error = e;
                    return done();
                }
            }
            // Plays the owner that has consumed the body. Zeroing the count keeps the same bytes
            // from being credited twice.
            for (auto &[id, n] : rec.uncredited) {
                if (n > 0) {
                    session->consume_stream(id, n);
                    n = 0;
                }
            }
            if (Error<Http3Error> e = session->flush()) {
                error = e;
                return done();
            }
        }
        return true;
    }

    std::unique_ptr<Http3Client> session;
    Recorder rec;
    Error<Http3Error> error;
    // Counts calls to `rec.send`, whether or not the socket accepted the datagram.
    size_t sent = 0;
    size_t datagrams_received = 0;
    /** Datagrams sent from inside the `input` call that failed. */
    size_t sent_by_failed_input = 0;

private:
    int m_fd = -1;
    sockaddr_in m_peer{};
    sockaddr_in m_local{};
};

// Member order matters here: the server is declared after the directory, so it is stopped before
// its files are removed.
class Http3GtlsServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.path().empty());
        m_htdocs = m_dir.path() + "/htdocs";
        ASSERT_EQ(mkdir(m_htdocs.c_str(), 0755), 0);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // any server starts.
        std::ofstream(m_htdocs + "/hello.txt") << "hello over h3\n";
    }

    // Every start writes a fresh key and certificate, so the trusted certificate is reloaded each
    // time. The verifier gets a raw pointer, and `m_trusted` keeps ownership.
    void start(std::vector<std::string> args = {}) {
        ASSERT_TRUE(m_server.start(m_dir.path(), m_htdocs, std::move(args)));
        // The certificate gtlsserver serves was just written: trust it.
        FILE *f = fopen((m_dir.path() + "/server.pem").c_str(), "r");
        ASSERT_NE(f, nullptr);
        m_trusted.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
        fclose(f);
        m_verifier.trusted = m_trusted.get();
    }

    Request get(const std::string &path) {
        Request r = make_get("GET", path);
        r.set_authority("localhost:" + std::to_string(m_server.port()));
        return r;
    }

    TempDir m_dir;
    std::string m_htdocs;
    GtlsServer m_server;
    bssl::UniquePtr<X509> m_trusted;
    TestVerifier m_verifier;
};

TEST_F(Http3GtlsServerTest, HandshakeAndRequestsWithAndWithoutRetry) {
    // -V makes the server ask for address validation with a Retry first.
    for (bool retry : {false, true}) {
        SCOPED_TRACE(retry ? "retry" : "no retry");
        m_server.stop();
        start(retry ? std::vector<std::string>{"-V"} : std::vector<std::string>{});
        UdpClient c;
        ASSERT_TRUE(c.connect(m_server.port(), make_client_ssl(&m_verifier)));
        ASSERT_TRUE(c.run_until([&] { return c.rec.handshakes == 1; })) << (c.error ? c.error->str() : "");
        EXPECT_EQ(m_verifier.calls, 1);
        m_verifier.calls = 0;
        // After a Retry the client's Initial packets carry the server's token.
        size_t with_token = 0;
        for (const std::vector<uint8_t> &d : c.rec.output) {
            ngtcp2_pkt_hd hd{};
            if (ngtcp2_accept(&hd, d.data(), d.size()) == 0 && hd.token.len > 0) {
                ++with_token;
            }
        }
        // Checks both directions: a token must appear with a Retry and must not appear without
        // one.
        EXPECT_EQ(with_token > 0, retry);
        auto id = c.session->submit_request(get("/hello.txt"), true);
        ASSERT_TRUE(id.has_value());
        ASSERT_TRUE(c.run_until([&] { return c.rec.streams[*id].closed.has_value(); }));
        const StreamRecord &s = c.rec.streams[*id];
        ASSERT_EQ(s.responses.size(), 1u);
        EXPECT_EQ(s.responses[0].status_code(), 200);
        EXPECT_EQ(s.body, "hello over h3\n");
        EXPECT_TRUE(s.read_finished);
        EXPECT_EQ(*s.closed, NGHTTP3_H3_NO_ERROR);
    }
}

TEST_F(Http3GtlsServerTest, LargeBodyWithTheOwnersCreditThenASecondRequest) {
    start();
    constexpr size_t SIZE = 10 << 20;
    std::string content(SIZE, '\0');
    for (size_t i = 0; i < SIZE; ++i) {
        // The term i / 4093 shifts the letters from block to block: bytes 0 to 4092 alternate A
        // and N, and from 4093, where (53209 + 1) % 26 is 14, they alternate O and B.
        content[i] = char('A' + (i * 13 + i / 4093) % 26);
    }
    std::ofstream(m_htdocs + "/big.bin", std::ios::binary) << content;
    UdpClient c;
    ASSERT_TRUE(c.connect(m_server.port(), make_client_ssl(&m_verifier)));
    ASSERT_TRUE(c.run_until([&] { return c.rec.handshakes == 1; }));
    c.rec.store_body = true;
    // The second round uses the same connection, so it also depends on the credit given back
    // during the first.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto id = c.session->submit_request(get("/big.bin"), true);
        ASSERT_TRUE(id.has_value()) << id.error()->str();
        ASSERT_TRUE(c.run_until([&] { return c.rec.streams[*id].closed.has_value(); }, 120s))
                << (c.error ? c.error->str() : "") << " got " << c.rec.streams[*id].body.size();
        EXPECT_EQ(c.rec.streams[*id].body.size(), SIZE);
        // A plain comparison, so a mismatch does not print 10 MiB of content.
        EXPECT_TRUE(c.rec.streams[*id].body == content);
    }
}

TEST_F(Http3GtlsServerTest, IdleTimeOutEndsTheConnectionThroughTheTimer) {
    start();
    Http3Settings settings = DOH_SETTINGS;
    settings.max_idle_timeout = 300000;
    UdpClient c;
    ASSERT_TRUE(c.connect(m_server.port(), make_client_ssl(&m_verifier), settings));
    ASSERT_TRUE(c.run_until([&] { return c.rec.handshakes == 1; }));
    // The condition never holds, so this returns false on an error as well as on a time-out; the
    // next assertion tells the two apart.
    ASSERT_FALSE(c.run_until([] { return false; }, 10s));
    ASSERT_TRUE(c.error);
    EXPECT_EQ(c.error->code, NGTCP2_ERR_IDLE_CLOSE);
    EXPECT_EQ(c.error->message, "Error handling expiry timer");
    EXPECT_TRUE(c.rec.closes.empty());
    // The idle close is silent: a later flush sends nothing and leaves no timer to spin on,
    // and the destructor writes no CONNECTION_CLOSE.
    size_t sent = c.sent;
    // Cleared so that the check after the flush sees only what the flush itself recorded.
    c.rec.expiry.reset();
    Error<Http3Error> again = c.session->flush();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, NGTCP2_ERR_IDLE_CLOSE);
    EXPECT_FALSE(c.rec.expiry.has_value());
    c.session.reset();
    EXPECT_EQ(c.sent, sent);
}

TEST_F(Http3GtlsServerTest, ServerRefusingOurProtocolClosesTheConnection) {
    start();
    UdpClient c;
    // ALPN names carry a length prefix: 3, then "xyz". The hex escape ends at the x, which is not
    // a hex digit.
    ASSERT_TRUE(c.connect(m_server.port(), make_client_ssl(&m_verifier, "\x03xyz")));
    ASSERT_TRUE(c.run_until([&] { return !c.rec.closes.empty(); })) << (c.error ? c.error->str() : "");
    // A CRYPTO_ERROR carrying the alert no_application_protocol (120).
    EXPECT_EQ(c.rec.closes, std::vector<uint64_t>{1000 + SSL_AD_NO_APPLICATION_PROTOCOL});
    EXPECT_EQ(c.rec.handshakes, 0);
}

TEST_F(Http3GtlsServerTest, CertificateOurVerifierRejectsIsALocalTlsAlert) {
    start();
    TestCert other = TestCert::make();
    // Has to follow `start`, which sets the trusted certificate to the server's own. The verifier
    // now expects an unrelated one.
    m_verifier.trusted = other.cert.get();
    UdpClient c;
    ASSERT_TRUE(c.connect(m_server.port(), make_client_ssl(&m_verifier)));
    ASSERT_TRUE(c.run_until([&] { return bool(c.error); }));
    EXPECT_EQ(m_verifier.calls, 1);
    EXPECT_EQ(c.error->code, NGTCP2_ERR_CRYPTO);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(c.error->message.rfind("TLS alert: ", 0), 0u) << c.error->message;
    EXPECT_EQ(c.rec.handshakes, 0);
    // The failing input wrote exactly one datagram, its CONNECTION_CLOSE; neither a flush nor
    // the destructor adds one.
    EXPECT_EQ(c.sent_by_failed_input, 1u);
    size_t after_failure = c.sent;
    Error<Http3Error> again = c.session->flush();
    ASSERT_TRUE(again);
    c.session.reset();
    EXPECT_EQ(c.sent, after_failure);
}

TEST_F(Http3GtlsServerTest, DestructionSendsOneConnectionClose) {
    start();
    UdpClient c;
    ASSERT_TRUE(c.connect(m_server.port(), make_client_ssl(&m_verifier)));
    ASSERT_TRUE(c.run_until([&] { return c.rec.handshakes == 1; }));
    auto id = c.session->submit_request(get("/hello.txt"), true);
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(c.run_until([&] { return c.rec.streams[*id].closed.has_value(); }));
    size_t before = c.sent;
    // Resetting the session explicitly leaves `c` and its counters alive to be checked.
    c.session.reset();
    EXPECT_EQ(c.sent, before + 1);
    EXPECT_FALSE(c.rec.output.back().empty());
}

} // namespace
