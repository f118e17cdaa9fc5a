// The velmora_client program with upstream_protocol "http3" against the test endpoint's
// HTTP/3 side: fetches through its SOCKS listener, authentication failures, the stream limit,
// and the fall-back to HTTP/2 when UDP to the endpoint is dropped.

#include <filesystem>
#include <fstream>

#include <sched.h>

#include <gtest/gtest.h>

#include "client_e2e_support.h"

using namespace qv::test;
using namespace qv::test::client_e2e;

namespace {

// Runs the client as a separate process against an endpoint in the test and judges it from
// outside: by what comes through its SOCKS port, by the requests the endpoint recorded, and by its
// log and exit code. A test writes a configuration, starts the process and, where it needs
// traffic, waits for both the connection and the listener lines in the log before using the port.
// SIGTERM then has to end the process with code 0. The same SOCKS port number is used in the
// configuration and by the fetches.
class Http3ClientE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(CLIENT_PROGRAM)) << CLIENT_PROGRAM << " is not built";
        m_socks_port = unused_port();
    }

    // The certificate sits between triple single quotes, a TOML literal string, so the line breaks
    // of the PEM text need no escaping. The other values go in unescaped and must not contain
    // quotes or backslashes.
    std::string config(uint16_t endpoint_port, const std::string &ca_pem, const std::string &password = PASSWORD,
            const std::string &protocol = "http3") {
        return "loglevel = \"debug\"\n"
               "vpn_mode = \"general\"\n"
               "[endpoint]\n"
               "hostname = \""
                + std::string(ENDPOINT_NAME) + "\"\naddresses = [\"127.0.0.1:" + std::to_string(endpoint_port)
                + "\"]\nusername = \"" + USER + "\"\npassword = \"" + password
                + "\"\nupstream_protocol = \"" + protocol + "\"\nhas_ipv6 = false\ncertificate = '''\n" + ca_pem
                + "'''\n\n[listener.socks]\naddress = \"127.0.0.1:" + std::to_string(m_socks_port) + "\"\n";
    }

    bool start_client(Process &p, const std::string &text) {
        std::string path = m_dir.file("velmora_client.toml");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the process starts and reads it. A later call in the same test
        // overwrites the file.
        std::ofstream(path) << text;
        return p.start({CLIENT_PROGRAM, "-c", path});
    }

    std::string url(const HttpTarget &target, const std::string &path) {
        // A name, not a loopback address: the tunnel sends loopback addresses directly.
        return "http://localhost:" + std::to_string(target.port()) + path;
    }

    /** Requests of the endpoint to the target, by the side they came over. */
    static std::pair<int, int> relayed(TestEndpoint &endpoint, const HttpTarget &target) {
        std::string authority = "localhost:" + std::to_string(target.port());
        int h3 = 0;
        int h2 = 0;
        for (const EndpointRequest &r : endpoint.requests()) {
            if (r.authority == authority) {
                EXPECT_TRUE(r.authorized);
                (r.http3 ? h3 : h2) += 1;
            }
        }
        return {h3, h2};
    }

    tlstest::TempDir m_dir;
    uint16_t m_socks_port = 0;
};

TEST_F(Http3ClientE2e, FetchesPageAndFiftyMegabytesOverHttp3) {
    Identity identity;
    auto endpoint = make_endpoint(identity);
    ASSERT_TRUE(endpoint->ok() && endpoint->h3_ok());
    std::string big(50u << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        // The content depends on the position, so blocks that are lost, repeated or swapped change
        // the result even when the size is right.
        big[i] = body_byte(i);
    }
    HttpTarget target(Files{{"/index.html", "<html>hello over h3</html>"}, {"/big.bin", big}});

    Process client;
    ASSERT_TRUE(start_client(client, config(endpoint->port(), pem_of(identity.pki.ca.get()))));
    ASSERT_TRUE(client.wait_log("Successfully connected to endpoint")) << client.err();
    // Being connected does not yet mean that the SOCKS listener accepts, so both lines are
    // awaited; a fetch before the second could be refused.
    ASSERT_TRUE(client.wait_log("vpn_listen: [0] Done")) << client.err();

    std::string page;
    ASSERT_EQ(curl(m_socks_port, url(target, "/index.html"), page), 0) << client.err();
    EXPECT_EQ(page, "<html>hello over h3</html>");
    std::string got;
    ASSERT_EQ(curl(m_socks_port, url(target, "/big.bin"), got), 0) << client.err();
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big) << "the download differs from the file";
    EXPECT_EQ(relayed(*endpoint, target), std::make_pair(2, 0));
    // The pinger's QUIC connection became the session: no second one.
    EXPECT_EQ(endpoint->h3_accepted(), 1);

    client.signal(SIGTERM);
    EXPECT_EQ(client.wait_exit(), std::optional<int>(0)) << client.err();
}

TEST_F(Http3ClientE2e, RefusedCredentialsEndWithAuthorizationRequired) {
    struct Case {
        const char *name;
        int auth_failure_status; // 0: application close 100
    } cases[] = {{"application close 100", 0}, {"407", 407}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Identity identity;
        auto endpoint = make_endpoint(identity);
        ASSERT_TRUE(endpoint->h3_ok());
        endpoint->switches.auth_failure_status = k.auth_failure_status;
        Process client;
        ASSERT_TRUE(start_client(client, config(endpoint->port(), pem_of(identity.pki.ca.get()), "wrong password")));
        // A refused login must make the program give up with exit code 2 by itself; no signal is
        // sent here.
        EXPECT_EQ(client.wait_exit(), std::optional<int>(2)) << client.err();
        // The process may have written its last lines just before it ended. They are collected
        // first, or the search below could miss the message.
        client.drain();
        EXPECT_NE(client.err().find("Authorization Required"), std::string::npos) << client.err();
        ASSERT_FALSE(endpoint->requests().empty());
        EXPECT_TRUE(endpoint->requests()[0].http3);
    }
}

TEST_F(Http3ClientE2e, FetchesBeyondTheStreamLimitWaitForStreamsToFree) {
    Identity identity;
    auto endpoint = make_endpoint(identity);
    ASSERT_TRUE(endpoint->h3_ok());
    // The limit is set before the client starts, since QUIC announces it during the handshake.
    endpoint->switches.h3_max_streams = 2;
    std::string body(2u << 20, 'x');
    HttpTarget target(Files{{"/file", body}});
    Process client;
    ASSERT_TRUE(start_client(client, config(endpoint->port(), pem_of(identity.pki.ca.get()))));
    ASSERT_TRUE(client.wait_log("Successfully connected to endpoint")) << client.err();
    ASSERT_TRUE(client.wait_log("vpn_listen: [0] Done")) << client.err();

    constexpr int FETCHES = 6;
    std::vector<std::thread> fetches;
    // Starting at -1 keeps a fetch that never ran from looking like a success. Both vectors have
    // their full size before the threads start, so each thread writes to its own element and
    // nothing is moved under it.
    std::vector<int> codes(FETCHES, -1);
    std::vector<std::string> bodies(FETCHES);
    for (int i = 0; i < FETCHES; ++i) {
        // `i` is captured by value, because the loop changes it while the threads are running.
        fetches.emplace_back([&, i] {
            codes[size_t(i)] = curl(m_socks_port, url(target, "/file"), bodies[size_t(i)]);
        });
    }
    for (std::thread &t : fetches) {
        t.join();
    }
    for (int i = 0; i < FETCHES; ++i) {
        EXPECT_EQ(codes[size_t(i)], 0) << i;
        EXPECT_TRUE(bodies[size_t(i)] == body) << i;
    }

    EXPECT_EQ(relayed(*endpoint, target).first, FETCHES);
    // Proves that the limit was reached: without this line in the log, six successful fetches
    // could simply have run one after another.
    EXPECT_NE(client.err().find("Couldn't send connect request immediately but still can try later"),
            std::string::npos);
    client.signal(SIGTERM);
    EXPECT_EQ(client.wait_exit(), std::optional<int>(0)) << client.err();
}

/** A loopback target that writes to every connection without end and reads nothing. */
class EndlessTarget {
public:
    // The port is filled in by listen_loopback, and the thread starts in the body, once the
    // listening socket and the counters exist.
    EndlessTarget()
            : m_fd(listen_loopback(0, &m_port)) {
        m_thread = std::thread([this] {
            run();
        });
    }
    ~EndlessTarget() {
        // The shutdown makes the blocked accept return, which lets run finish. The descriptor is
        // closed after the join, so accept cannot meet a number that has been reused.
        shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        close(m_fd);
    }
    uint16_t port() const {
        return m_port;
    }
    /** Bytes written to all connections so far, and connections whose writes failed. */
    Guarded<uint64_t> written;
    Guarded<int> ended;

private:
    void run() {
        std::vector<int> fds;
        std::vector<std::thread> writers;
        int fd;
        while ((fd = accept(m_fd, nullptr, nullptr)) >= 0) {
            fds.push_back(fd);
            writers.emplace_back([this, fd] {
                std::string chunk(64 << 10, 'e');
                ssize_t n;
                // MSG_NOSIGNAL turns a closed connection into a failed send instead of a signal
                // that would end the test program. While the peer does not read, send blocks, so
                // `written` stops growing once the buffers are full.
                while ((n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0) {
                    written.update([n](uint64_t &w) {
                        w += uint64_t(n);
                    });
                }
                ended.update([](int &e) {
                    ++e;
                });
            });
        }
        // Wakes the writers waiting for room.
        for (int c : fds) {
            shutdown(c, SHUT_RDWR);
        }
        // The writers are joined before the descriptors are closed, so that none of them can write
        // to a number already given to another socket.
        for (std::thread &w : writers) {
            w.join();
        }
        for (int c : fds) {
            close(c);
        }
    }

    // Must stay declared before m_fd. Members are initialised in this order, and m_fd's
    // initialiser writes the port here; the other way round, the 0 would overwrite it.
    uint16_t m_port = 0;
    int m_fd;
    std::thread m_thread;
};

bool recv_exact(int fd, uint8_t *out, size_t length) {
    // MSG_WAITALL asks for the full length. An early end, an error or the receive timeout gives a
    // smaller result and so false.
    return recv(fd, out, length, MSG_WAITALL) == ssize_t(length);
}

/** A SOCKS5 CONNECT to localhost:`port`: the socket once the reply says success, else -1. */
int socks_connect(uint16_t socks_port, uint16_t port) {
    int fd = connect_loopback(socks_port);
    if (fd < 0) {
        return -1;
    }
    // The receive timeout keeps a flow that never opens from blocking the test for ever; the read
    // then fails and the caller gets -1.
    timeval tv{LONG_WAIT_MS / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const std::string name = "localhost";
    // Greeting and request go out in one write: 5, 1, 0 offers one method without login, then 5,
    // 1, 0, 3 asks for a CONNECT to a name, followed by its length, 9 for "localhost".
    std::vector<uint8_t> request = {5, 1, 0, 5, 1, 0, 3, uint8_t(name.size())};
    request.insert(request.end(), name.begin(), name.end());
    // The port goes high byte first: 8080 becomes 31 and 144.
    request.push_back(uint8_t(port >> 8));
    request.push_back(uint8_t(port));
    uint8_t reply[4 + 16 + 2];
    // The replies are read in order: two bytes for the method, four of the answer's head, then an
    // address of 16 bytes for type 4 or else 4, plus two for the port. Reading exactly this much
    // leaves the flow's own first bytes in the socket.
    bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())
            && recv_exact(fd, reply, 2) && reply[1] == 0 && recv_exact(fd, reply, 4) && reply[1] == 0
            && recv_exact(fd, reply + 4, (reply[3] == 4 ? 16 : 4) + 2);
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

// Flows whose bytes wait unread hold their own stream windows only: a new flow still opens.
TEST_F(Http3ClientE2e, UnreadFlowsLeaveTheSessionOpenToNewOnes) {
    constexpr int FLOWS = 100;
    for (const char *protocol : {"http2", "http3"}) {
        SCOPED_TRACE(protocol);
        Identity identity;
        auto endpoint = make_endpoint(identity);
        ASSERT_TRUE(endpoint->ok() && endpoint->h3_ok());
        // Twice the number of flows, so the stream limit cannot be what stops the last one.
        endpoint->switches.h3_max_streams = 2 * FLOWS;
        EndlessTarget target;
        Process client;
        ASSERT_TRUE(start_client(client, config(endpoint->port(), pem_of(identity.pki.ca.get()), PASSWORD, protocol)));
        ASSERT_TRUE(client.wait_log("Successfully connected to endpoint")) << client.err();
        ASSERT_TRUE(client.wait_log("vpn_listen: [0] Done")) << client.err();
        std::vector<int> flows;
        // The loop runs 101 times: a hundred flows that nobody reads, then one more that has to
        // open in spite of them.
        for (int i = 0; i <= FLOWS; ++i) {
            if (i == FLOWS) {
                // Every flow's stream window is full, and more waits on the way.
                EXPECT_TRUE(target.written.wait([](uint64_t w) {
                    // The shift applies after the multiplication: 200 << 20 is 209715200 bytes, an
                    // average of 2 MiB for each of the hundred flows.
                    return w >= 2 * uint64_t(FLOWS) << 20;
                })) << target.written.get();
            }
            int fd = socks_connect(m_socks_port, target.port());
            if (fd < 0) {
                // Not a fatal failure: the loop stops, but the sockets opened so far are still
                // closed and the client is still ended below.
                ADD_FAILURE() << "flow " << i << " did not open";
                break;
            }
            flows.push_back(fd);
        }
        for (int fd : flows) {
            close(fd);
        }
        // The client is ended once every flow is gone on all sides: the endpoint closed their
        // targets (an HTTP/2 stream it keeps half-open goes when the close linger runs out).
        EXPECT_TRUE(target.ended.wait([&](int e) {
            return e == int(flows.size());
        })) << target.ended.get();
        client.signal(SIGTERM);
        EXPECT_EQ(client.wait_exit(), std::optional<int>(0)) << client.err();
    }
}

/** Runs `body` on a thread of its own inside a new network namespace (removed with it). */
void in_new_netns(const std::function<void()> &body) {
    // unshare moves only the calling thread, so the rest of the test program keeps its network.
    // Threads and processes started from `body` inherit the new namespace, which is why endpoint,
    // target and client must all be created in there.
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
            ADD_FAILURE() << "cannot make a network namespace";
            return;
        }
        body();
    });
    t.join();
}

TEST_F(Http3ClientE2e, UdpDroppedMakesThePingerFallBackToTcpAndTheSessionHttp2) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    in_new_netns([&] {
        Identity identity;
        auto endpoint = make_endpoint(identity);
        ASSERT_TRUE(endpoint->ok() && endpoint->h3_ok());
        // The rule drops outgoing UDP to the endpoint's port and leaves TCP alone. It needs the
        // port, so the endpoint comes first, and it must be in place before the client starts. It
        // disappears together with the namespace.
        std::string rule = "nft add table inet h3test && nft add chain inet h3test out "
                           "'{ type filter hook output priority 0; }' && nft add rule inet h3test out udp dport "
                + std::to_string(endpoint->port()) + " drop";
        ASSERT_EQ(std::system(rule.c_str()), 0) << rule;
        HttpTarget target(Files{{"/index.html", "over h2"}});
        Process client;
        ASSERT_TRUE(start_client(client, config(endpoint->port(), pem_of(identity.pki.ca.get()))));
        ASSERT_TRUE(client.wait_log("Successfully connected to endpoint")) << client.err();
        ASSERT_TRUE(client.wait_log("vpn_listen: [0] Done")) << client.err();
        std::string page;
        ASSERT_EQ(curl(m_socks_port, url(target, "/index.html"), page), 0) << client.err();
        EXPECT_EQ(page, "over h2");
        // No request over HTTP/3 and one over HTTP/2, although the configuration asks for http3.
        EXPECT_EQ(relayed(*endpoint, target), std::make_pair(0, 1));
        EXPECT_EQ(endpoint->h3_accepted(), 0);
        client.signal(SIGTERM);
        EXPECT_EQ(client.wait_exit(), std::optional<int>(0)) << client.err();
    });
}

} // namespace
