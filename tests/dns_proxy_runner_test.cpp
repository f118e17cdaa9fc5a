// The DNS proxy as a user drives it: velmora_dns_proxy_runner started as a program, queried
// with dig, kdig and a raw socket client, against a local-only unbound.

#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "../dns/net/test/tls_test_utils.h"
#include "../dns/proxy/test/listener/listener_test_utils.h"

namespace qv::dns::test {
namespace {

// An absolute path fixed at build time, so the tests find the runner from whatever directory they
// are started in.
const char *RUNNER = VELMORA_BINARY_DIR "/tests/dns_proxy_runner/velmora_dns_proxy_runner";

/** The runner as a child process: its listener lines, commands on its standard input. */
class Runner {
public:
    // Blocks until the child prints "ready", reports a failed init or closes its output. A Runner
    // therefore exists even when the proxy did not start; tests tell by checking the size of
    // ports() and print failure() when it is wrong.
    explicit Runner(std::vector<std::string> args, std::vector<int> inherit = {}) {
        // Process-wide: command() may write to a child that has already exited, and the default
        // action of SIGPIPE would end the whole test program.
        signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        // Close-on-exec keeps the parent's pipe ends out of this child and of runners started
        // later. A child holding a copy of in[1] would not see its input end when quit() closes
        // m_in.
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        char log_template[] = "/tmp/velmora-runner-log-XXXXXX";
        // mkstemp replaces the X characters in the array itself, so the path is copied only after
        // the call.
        int log_fd = mkstemp(log_template);
        m_log_path = log_template;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies that dup2 makes at 0, 1 and 2 do not carry the close-on-exec flag, so these
        // three survive the exec while the originals close.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
        // Clears close-on-exec so that the descriptor is open in the child under the same number,
        // which is what an argument such as "udp:fd=7" relies on.
        for (int fd : inherit) {
            fcntl(fd, F_SETFD, 0);
        }
        // The program name goes in before the pointers are taken: inserting can move the strings
        // and would leave earlier pointers stale.
        args.insert(args.begin(), RUNNER);
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&m_pid, RUNNER, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its copy of out[1], or read_line() would never see end of file
        // after the child dies and the loop below would hang.
        close(in[0]);
        close(out[1]);
        close(log_fd);
        m_in = in[1];
        m_out = fdopen(out[0], "r");
        for (std::string line; read_line(line) && line != "ready";) {
            if (line.starts_with("init failed")) {
                m_failure = line;
                break;
            }
            if (line.starts_with("listener ")) {
                // The port is whatever follows the last space, so a line ending in " 41000" gives
                // 41000. std::stoi throws if no number is there.
                m_ports.push_back(uint16_t(std::stoi(line.substr(line.rfind(' ') + 1))));
            }
        }
    }
    // quit() resets m_pid, so a test that has already called it does not stop the child twice. The
    // log file goes away here, which means log() still works after quit().
    ~Runner() {
        if (m_pid > 0) {
            quit();
        }
        std::remove(m_log_path.c_str());
    }

    const std::vector<uint16_t> &ports() const {
        return m_ports;
    }
    const std::string &failure() const {
        return m_failure;
    }
    /** Reapplies the settings; the ports printed afterwards. */
    std::vector<uint16_t> reapply() {
        command("reapply\n");
        std::string line;
        // Replies are read in step with commands: one status line, then one line for each port
        // known from the start. A missing line makes this wait until the child prints something or
        // exits.
        read_line(line);
        EXPECT_EQ(line, "reapplied 1 -1");
        std::vector<uint16_t> ports;
        for (size_t i = 0; i < m_ports.size() && read_line(line); ++i) {
            ports.push_back(uint16_t(std::stoi(line.substr(line.rfind(' ') + 1))));
        }
        return ports;
    }
    /** Stops the proxy; the exit status. */
    int quit() {
        // May be called once, since it closes both pipes. Closing the input after the command also
        // gives the child an end of file. The output is drained to "stopped" before fclose, so the
        // child does not write into a closed pipe, and waitpid then reaps it without a time limit.
        command("quit\n");
        close(m_in);
        std::string line;
        while (read_line(line) && line != "stopped") {
        }
        fclose(m_out);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        // A child ended by a signal has no exit status and gives -1, which no expected status
        // equals.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // A snapshot: a running child can still append, so a test must take it before doing anything
    // whose log lines it does not want.
    std::string log() const {
        std::ifstream in(m_log_path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    /** A runner that has exited already does not read it: the write fails, harmlessly. */
    void command(const char *text) {
        ssize_t w = write(m_in, text, strlen(text));
        (void)w;
    }
    // Waits for a line or end of file. One call takes at most 511 characters, so a longer line
    // arrives in pieces; a last line without a newline is returned as it is.
    bool read_line(std::string &line) {
        char buf[512];
        if (fgets(buf, sizeof(buf), m_out) == nullptr) {
            return false;
        }
        line = buf;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        return true;
    }

    // Positive while there is a child to stop and reap, -1 otherwise.
    pid_t m_pid = -1;
    int m_in = -1;
    FILE *m_out = nullptr;
    std::string m_log_path;
    // In the order the child printed them, which the tests match to the order of their --listen
    // arguments.
    std::vector<uint16_t> m_ports;
    std::string m_failure;
};

/** Standard output of a shell command. */
std::string run(const std::string &command) {
    // The exit status is dropped and standard error is not captured. A tool that is not installed
    // or times out shows up as output that differs from the expected text.
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    char buf[512];
    while (p != nullptr && fgets(buf, sizeof(buf), p) != nullptr) {
        out += buf;
    }
    if (p != nullptr) {
        pclose(p);
    }
    return out;
}

std::string dig(uint16_t port, const std::string &names, const std::string &flags = "") {
    return run(fmt::format("dig @127.0.0.1 -p {} +short +time=10 +tries=1 {} {}", port, flags, names));
}

// The temporary from query_a lives until the end of the full expression, so the pointer from get()
// is valid while wire_of reads it.
Uint8Vector query(std::string_view name, uint16_t id) {
    return wire_of(query_a(name, id).get());
}

class DnsProxyRunnerTest : public ::testing::Test {
protected:
    // googletest builds a new fixture for each test, so each gets its own resolver, started before
    // the test body runs.
    Unbound unbound{{"a.test. A 192.0.2.1", "b.test. A 192.0.2.2"}};
};

TEST_F(DnsProxyRunnerTest, DigAndKdigOverUdpAndPersistentTcp) {
    ASSERT_TRUE(unbound.running());
    Runner runner({"--upstream", unbound.address(), "--listen", "udp:127.0.0.1:0", "--listen", "tcp:127.0.0.1:0",
            "--persistent", "--cache-size", "0", "--log-level", "trace"});
    ASSERT_EQ(runner.ports().size(), 2u) << runner.failure();
    uint16_t udp = runner.ports()[0];
    uint16_t tcp = runner.ports()[1];
    // Port 0 on the command line asks for an ephemeral port; the runner has to print the one it
    // really got.
    EXPECT_NE(udp, 0);
    EXPECT_NE(tcp, 0);

    EXPECT_EQ(dig(udp, "a.test"), "192.0.2.1\n");
    // Two queries on one connection.
    EXPECT_EQ(run(fmt::format("kdig @127.0.0.1 -p {} +tcp +keepopen +short +time=10 a.test b.test", tcp)),
            "192.0.2.1\n192.0.2.2\n");
    // Taken before the raw client below connects, because further TCP connections could add their
    // own start lines. Number 0 present and number 1 absent means kdig's two queries shared one
    // connection.
    std::string log = runner.log();
    EXPECT_NE(log.find("TcpDnsConnection start: [0]"), std::string::npos);
    EXPECT_EQ(log.find("TcpDnsConnection start: [1]"), std::string::npos);

    // A raw client: two queries in one segment, then garbage, then a query again.
    int fd = tcp_connect(SocketAddress("127.0.0.1", tcp));
    Uint8Vector two = framed(query("a.test.", 1));
    Uint8Vector second = framed(query("b.test.", 2));
    two.insert(two.end(), second.begin(), second.end());
    write_all(fd, two);
    // A set, because the two answers may come back in either order.
    std::set<uint16_t> ids{id_of(read_framed(fd)), id_of(read_framed(fd))};
    EXPECT_EQ(ids, (std::set<uint16_t>{1, 2}));
    // The pattern runs 3, 10, 17, 24 and so on, modulo 256. Read as DNS over TCP, its first two
    // bytes announce a message of 3 * 256 + 10 = 778 bytes, whose content is more of the pattern.
    Uint8Vector garbage(64 * 1024);
    for (size_t i = 0; i < garbage.size(); ++i) {
        garbage[i] = uint8_t(i * 7 + 3);
    }
    write_all(fd, garbage);
    close(fd);
    // dig opens a connection of its own, so this shows that the listener outlived the garbage sent
    // on the other one.
    EXPECT_EQ(dig(tcp, "b.test", "+tcp"), "192.0.2.2\n");

    // Reapplying keeps the listeners and their ports.
    EXPECT_EQ(runner.reapply(), runner.ports());
    EXPECT_EQ(dig(udp, "b.test"), "192.0.2.2\n");
    EXPECT_EQ(runner.quit(), 0);
}

TEST_F(DnsProxyRunnerTest, NonPersistentAndIdleConnectionsClose) {
    ASSERT_TRUE(unbound.running());
    // The two runners differ in --persistent: the first should close after one answer, the second
    // should close only when its idle timeout runs out.
    Runner closing({"--upstream", unbound.address(), "--listen", "tcp:127.0.0.1:0"});
    Runner idle({"--upstream", unbound.address(), "--listen", "tcp:127.0.0.1:0", "--persistent", "--idle-timeout",
            "300"});
    ASSERT_EQ(closing.ports().size(), 1u) << closing.failure();
    ASSERT_EQ(idle.ports().size(), 1u) << idle.failure();

    int fd = tcp_connect(SocketAddress("127.0.0.1", closing.ports()[0]));
    Uint8Vector two = framed(query("a.test.", 1));
    Uint8Vector second = framed(query("b.test.", 2));
    two.insert(two.end(), second.begin(), second.end());
    write_all(fd, two);
    // Both queries went out in one write, yet only the first is answered before the connection
    // ends.
    EXPECT_EQ(id_of(read_framed(fd)), 1);
    EXPECT_EQ(read_to_end(fd), 0);
    close(fd);

    // A length and then nothing: the idle timer ends it.
    fd = tcp_connect(SocketAddress("127.0.0.1", idle.ports()[0]));
    // 0x0030 announces 48 bytes that never come, so no message is completed and no answer can lead
    // to the close.
    write_all(fd, Uint8Vector{0x00, 0x30});
    EXPECT_EQ(read_to_end(fd), 0);
    close(fd);
}

TEST_F(DnsProxyRunnerTest, InheritedDescriptorAndTakenPort) {
    ASSERT_TRUE(unbound.running());
    // Declared before the runner, so the socket stays open here for as long as the child uses it.
    UdpPeer inherited;
    Runner runner({"--upstream", unbound.address(), "--listen", fmt::format("udp:fd={}", inherited.fd())},
            {inherited.fd()});
    ASSERT_EQ(runner.ports().size(), 1u) << runner.failure();
    EXPECT_EQ(runner.ports()[0], inherited.address().port());
    EXPECT_EQ(dig(inherited.address().port(), "a.test"), "192.0.2.1\n");
    EXPECT_EQ(runner.quit(), 0);

    // Holds a TCP port until the second runner has been checked; closing it sooner would let that
    // runner bind.
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    SocketAddress any("127.0.0.1", 0);
    ASSERT_EQ(bind(taken, any.c_sockaddr(), any.c_socklen()), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    uint16_t port = TcpListener::local_address(taken).port();
    // The UDP listener alone could start. The taken TCP port must fail the whole init, not leave a
    // proxy with one listener.
    Runner refused({"--upstream", unbound.address(), "--listen", "udp:127.0.0.1:0", "--listen",
            fmt::format("tcp:127.0.0.1:{}", port)});
    EXPECT_TRUE(refused.failure().starts_with("init failed: 5 ")) << refused.failure();
    // The child may be gone by now: the command is lost, draining stops at end of file and waitpid
    // still collects the status.
    EXPECT_EQ(refused.quit(), 2);
    close(taken);
}

TEST_F(DnsProxyRunnerTest, QuitWithQueriesInFlight) {
    UdpPeer black_hole;
    Runner runner({"--upstream", black_hole.address().str(), "--listen", "udp:127.0.0.1:0"});
    ASSERT_EQ(runner.ports().size(), 1u) << runner.failure();
    UdpPeer client;
    client.send_to(query("a.test.", 5), SocketAddress("127.0.0.1", runner.ports()[0]));
    // Waiting for the query to reach the upstream, which never replies, makes sure it is pending
    // when quit is sent. Without this the proxy might stop before forwarding it.
    EXPECT_FALSE(black_hole.receive().first.empty());
    EXPECT_EQ(runner.quit(), 0);
}

/** Lines of a file that hold `needle`. */
size_t count_lines(const std::string &path, const std::string &needle) {
    // A file that does not exist yet counts as 0, so polling can start before the resolver has
    // logged anything. A line counts once however often it holds the text.
    std::ifstream in(path);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        n += line.find(needle) != std::string::npos;
    }
    return n;
}

// An optimistic cache answers an expired entry and refreshes it in the background; the answers
// before, during and after the refresh keep ECH removed, and a DO client keeps its signatures
// while a plain one gets none.
TEST(DnsProxyRunnerCacheTest, BackgroundRefreshKeepsEchRemovedAndSignatures) {
    TempDir files;
    std::string zone = files.file("signed.zone");
    // The zone must be on disk before the resolver starts. With a TTL of 2 its records expire
    // within seconds, so the test need not wait long for a refresh.
    files.write("signed.zone",
            "$ORIGIN signed.example.\n$TTL 2\n"
            "@ IN SOA ns.signed.example. hostmaster.signed.example. 1 3600 600 86400 2\n"
            "@ IN NS ns.signed.example.\n"
            "ns IN A 192.0.2.53\n"
            "www IN A 192.0.2.41\n"
            "www IN RRSIG A 13 3 2 20300101000000 20200101000000 12345 signed.example. "
            "dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZSBidXQgaXQgZG9lcyBub3QgbWF0dGVy\n");
    Unbound unbound{{"svc.test. 2 IN HTTPS 1 . alpn=h3,h2 ech=AEX+DQBBpQAgACB/RQ=="}, true,
            fmt::format("  log-queries: yes\n  logfile: \"{}\"\n"
                        "  local-zone: \"signed.example.\" transparent\n"
                        "auth-zone:\n  name: \"signed.example.\"\n  zonefile: \"{}\"\n"
                        "  for-downstream: yes\n  for-upstream: yes\n",
                    files.file("queries.log"), zone)};
    ASSERT_TRUE(unbound.running());
    std::string config = files.file("proxy.toml");
    files.write("proxy.toml",
            fmt::format("upstreams = [\"{}\"]\ndns_cache_size = 100\noptimistic_cache = true\n"
                        "enable_dnssec_ok = true\nblock_ech = true\n",
                    unbound.address()));
    Runner runner({"--config", config, "--listen", "udp:127.0.0.1:0"});
    ASSERT_EQ(runner.ports().size(), 1u) << runner.failure();
    auto answer = [port = runner.ports()[0]](const std::string &args) {
        return run(fmt::format("dig @127.0.0.1 -p {} +nocookie +noall +answer +time=10 +tries=1 {}", port, args));
    };
    // Asks until the upstream has seen `queries` of the name (the last beyond the misses is the
    // refresh of an entry answered after its expiry), then until an answer with the full TTL
    // of 2 comes from the refreshed entry; every answer is checked.
    auto ask_until = [&](const std::string &args, const std::string &logged, size_t queries, auto check) {
        // One deadline covers both loops, so a refresh that never happens fails the test after
        // about a minute.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (count_lines(files.file("queries.log"), logged) < queries && std::chrono::steady_clock::now() < until) {
            check(answer(args));
        }
        // ASSERT_GE returns from this lambda only; the test body carries on with its next check.
        ASSERT_GE(count_lines(files.file("queries.log"), logged), queries);
        for (std::string text;; ) {
            text = answer(args);
            check(text);
            // A fresh answer has the TTL column at 2, while one that has aged a second in the
            // cache shows 1 and is asked again.
            if (text.find("\t2\tIN\t") != std::string::npos || std::chrono::steady_clock::now() > until) {
                break;
            }
        }
        EXPECT_LT(std::chrono::steady_clock::now(), until);
    };

    // Requires the HTTPS record itself as well, since an empty answer would also contain no
    // "ech=".
    auto no_ech = [](const std::string &text) {
        EXPECT_NE(text.find("HTTPS\t1 . alpn="), std::string::npos) << text;
        EXPECT_EQ(text.find("ech="), std::string::npos) << text;
    };
    // The needle starts with a space so that longer names ending in svc.test do not count.
    ask_until("svc.test HTTPS", " svc.test. HTTPS IN", 2, no_ech);

    auto signed_answer = [](const std::string &text) {
        EXPECT_NE(text.find("\tA\t192.0.2.41"), std::string::npos) << text;
        EXPECT_NE(text.find("\tRRSIG\tA 13 3 2 "), std::string::npos) << text;
    };
    auto plain_answer = [](const std::string &text) {
        EXPECT_NE(text.find("\tA\t192.0.2.41"), std::string::npos) << text;
        EXPECT_EQ(text.find("RRSIG"), std::string::npos) << text;
    };
    plain_answer(answer("+nodnssec www.signed.example A"));
    // Two misses (one key per DO bit), then the DO entry's refresh.
    ask_until("+dnssec www.signed.example A", " www.signed.example. A IN", 3, signed_answer);
    // The DO entry was stored after the plain one and has outlived its TTL, so the plain entry is
    // past its own by now and must still come without signatures.
    plain_answer(answer("+nodnssec www.signed.example A"));
    EXPECT_EQ(runner.quit(), 0);
}

} // namespace
} // namespace qv::dns::test
