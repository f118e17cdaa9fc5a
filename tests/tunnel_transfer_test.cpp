// The tunnel between real peers on loopback: the SOCKS listener in front, the direct
// upstream behind (curl through to python's HTTP server, a raw SOCKS client to an echo peer
// that stops reading now and then), and the fake upstream holding suspects until their
// first bytes name them.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "../net/test/socks5_test_client.h"
#include "../vpn/test/socks_test_peers.h"
#include "../vpn/test/tunnel_test_support.h"
#include "upstreams/direct_upstream.h"
#include "upstreams/fake_upstream.h"
#include "vpn/socks_listener.h"

using namespace qv;
using namespace qv::test;

namespace {

/** The tunnel's environment with the real SOCKS listener as main listener and the real direct upstream. */
class SocksDirectTunnel {
public:
    // All in one env.run call: the direct upstream becomes the bypass before env.init, its session
    // opens after that, and the listener comes last, so a connecting client finds the tunnel and
    // its way out in place.
    SocksDirectTunnel() {
        env.run([&] {
            direct = std::make_shared<DirectUpstream>(7);
            direct->init(env.client.get(), {&SocksDirectTunnel::on_direct_event, this});
            env.client->bypass_upstream = direct;
            ASSERT_TRUE(env.init(VPN_MODE_GENERAL, ""));
            direct->open_session();
            socks = std::make_shared<SocksListener>(VpnSocksListenerConfig{});
            env.client->listener = socks;
            ASSERT_EQ(socks->init(env.client.get(), {&SocksDirectTunnel::on_socks_event, this}), CLIR_OK);
            address = socks->listen_address();
        });
    }
    // Goes from the front to the back: the listener stops first, then the upstream's session, then
    // the tunnel. The event handlers below read `direct` and `socks` from this object, so both
    // pointers are dropped only after the calls that might still raise events.
    ~SocksDirectTunnel() {
        env.run([&] {
            socks->deinit();
            direct->close_session();
            env.tunnel.deinit();
            env.client->bypass_upstream.reset();
            env.client->listener.reset();
            socks.reset();
            direct.reset();
        });
    }

    TunnelEnv env;
    std::shared_ptr<DirectUpstream> direct;
    std::shared_ptr<SocksListener> socks;
    SocketAddress address;

private:
    // `arg` is the `this` given to init(), so the object has to stay at its place as long as
    // events can come. The shared pointer tells the tunnel which upstream is speaking.
    static void on_direct_event(void *arg, ServerEvent what, void *data) {
        auto *self = static_cast<SocksDirectTunnel *>(arg);
        self->env.tunnel.upstream_handler(self->direct, what, data);
    }
    static void on_socks_event(void *arg, ClientEvent what, void *data) {
        auto *self = static_cast<SocksDirectTunnel *>(arg);
        self->env.tunnel.listener_handler(self->socks, what, data);
    }
};

TEST(TunnelTransfer, CurlThroughSocksAndDirectUpstream) {
    SocksTempDir dir;
    write_pattern_file(dir.path() / "small.bin", 100000);
    write_pattern_file(dir.path() / "large.bin", 50 * 1024 * 1024);
    HttpServer http(dir.path());
    ASSERT_NE(http.port(), 0);
    SocksDirectTunnel t;
    struct Case {
        const char *name;
        const char *file;
        std::vector<std::string> extra;
    } cases[] = {
            {"small", "small.bin", {}},
            {"50 MB", "large.bin", {}},
            {"50 MB read slowly", "large.bin", {"--limit-rate", "50M"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::path out = dir.path() / "out";
        std::vector<std::string> args = {"--socks5", t.address.str(), "-o", out.string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(http.url("127.0.0.1", c.file));
        ASSERT_EQ(run_curl(args), 0);
        EXPECT_TRUE(read_file(out) == read_file(dir.path() / c.file));
        // The second and third case fetch the same file, so an output left by the second could
        // pass for the result of the third.
        std::filesystem::remove(out);
    }
    size_t requests = 0;
    t.env.run([&] {
        requests = t.env.raised.connect_requests.size();
    });
    EXPECT_EQ(requests, 0u); // loopback destinations go direct without asking
}

/**
 * Echoes what it reads; after every `pause_every` bytes it stops reading until the client
 * has received everything echoed so far.
 */
class PausingEcho {
public:
    // Port 0 lets the kernel pick a free port, so the address is known only after bind(). The
    // thread starts last, when the socket it accepts on is listening.
    explicit PausingEcho(size_t pause_every)
            : m_pause_every(pause_every) {
        m_listen = Fd(socket(AF_INET, SOCK_STREAM, 0));
        SocketAddress any("127.0.0.1", 0);
        bind(m_listen.get(), any.c_sockaddr(), any.c_socklen());
        listen(m_listen.get(), 1);
        address = local_address(m_listen.get());
        m_thread = std::thread([this] {
            serve();
        });
    }
    // Setting m_stop under the mutex keeps it from slipping in between the check and the sleep of
    // the wait in serve(); the shutdown wakes accept(). A recv() on the accepted connection ends
    // when its other side closes, so the client socket and the tunnel must go before this object,
    // as the order of declarations in the test ensures.
    ~PausingEcho() {
        {
            std::scoped_lock l(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        shutdown(m_listen.get(), SHUT_RDWR);
        m_thread.join();
    }
    // `total` is the running sum, not the size of the last read; serve() compares it with its own
    // sum `echoed`.
    void client_received(size_t total) {
        {
            std::scoped_lock l(m_mutex);
            m_client_received = total;
        }
        m_cv.notify_all();
    }

    SocketAddress address;
    std::atomic<size_t> pauses{0};

private:
    void serve() {
        Fd peer(accept(m_listen.get(), nullptr, nullptr));
        if (peer.get() < 0) {
            return;
        }
        // A small receive buffer takes in little during a pause, so the pause soon pushes back on
        // the sender.
        int small = 16384;
        setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        std::vector<uint8_t> buffer(4096);
        size_t echoed = 0, since_pause = 0;
        for (;;) {
            ssize_t n = recv(peer.get(), buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                return;
            }
            send_all(peer.get(), Uint8View(buffer.data(), size_t(n)));
            echoed += size_t(n);
            since_pause += size_t(n);
            if (since_pause >= m_pause_every) {
                since_pause = 0;
                ++pauses;
                std::unique_lock l(m_mutex);
                // On DEADLINE the return closes the connection, and the test ends with a short
                // count instead of hanging. The predicate also holds on m_stop, hence the second
                // look at it.
                if (!m_cv.wait_for(l, DEADLINE, [&] {
                        return m_stop || m_client_received >= echoed;
                    })
                        || m_stop) {
                    return;
                }
            }
        }
    }

    size_t m_pause_every;
    Fd m_listen;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    size_t m_client_received = 0;
    bool m_stop = false;
    std::thread m_thread;
};

TEST(TunnelTransfer, ByteExactBothWaysWithAReaderThatPauses) {
    constexpr size_t SIZE = 16 * 1024 * 1024;
    Uint8Vector pattern(SIZE);
    uint32_t x = 7;
    // The sum wraps modulo 2^32 and bits 16 to 23 make the byte, as the low bits of such a
    // generator repeat quickly. First step: 7 * 1103515245 + 12345 = 7724619060, wrapped
    // 3429651764, shifted 52332, so the byte is 108.
    for (uint8_t &b : pattern) {
        x = x * 1103515245 + 12345;
        b = uint8_t(x >> 16);
    }
    PausingEcho echo(512 * 1024);
    SocksDirectTunnel t;
    // A loopback destination goes direct without asking the application.
    Fd fd = tcp_connect(t.address);
    // Greeting and request go out together, so the listener must keep the request bytes that
    // arrive behind the greeting.
    send_all(fd.get(), bytes({5, 1, 0}) + connect_request(echo.address));
    ASSERT_EQ(recv_exact(fd.get(), 2), bytes({5, 0}));
    ASSERT_EQ(recv_exact(fd.get(), 10).size(), 10u);
    int small = 32768;
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));

    // Writing needs its own thread: a single one that wrote all 16 MiB before reading would block
    // once the echoed bytes filled the buffers.
    std::thread writer([&] {
        for (size_t off = 0; off < SIZE; off += 65536) {
            send_all(fd.get(), Uint8View(pattern.data() + off, std::min<size_t>(65536, SIZE - off)));
        }
    });
    Uint8Vector received;
    received.reserve(SIZE);
    std::vector<uint8_t> buffer(1024);
    while (received.size() < SIZE) {
        ssize_t n = recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            break;
        }
        received.insert(received.end(), buffer.begin(), buffer.begin() + n);
        echo.client_received(received.size());
    }
    // Joined before an ASSERT can return, because destroying a joinable std::thread ends the
    // program.
    writer.join();
    ASSERT_EQ(received.size(), SIZE);
    EXPECT_TRUE(received == pattern);
    // A read adds at most 4096 bytes and the surplus over 524288 is dropped when the count
    // restarts, so pauses come at most 528383 bytes apart. 16777216 bytes therefore hold at least
    // 31 of them, the bound 32 - 1.
    EXPECT_GE(echo.pauses.load(), SIZE / (512 * 1024) - 1);
    uint64_t up = 0, down = 0;
    t.env.run([&] {
        // If the connection isn't found, both counters stay 0 and the checks below fail.
        if (VpnConnection *c = t.env.tunnel.find_by_client(1)) {
            up = c->upload;
            down = c->download;
        }
    });
    EXPECT_EQ(up, SIZE);
    EXPECT_EQ(down, SIZE);
}

/** The fake upstream holds a suspect until its first bytes decide where it goes. */
class HeldOnFakeUpstream : public ::testing::Test {
protected:
    // Brings connection 1 into the held state: its address is entered as an exclusion suspect, so
    // the default answer puts it on the fake upstream. The entry has port 0, yet it covers the
    // request to port 443.
    HeldOnFakeUpstream()
            : env([](int32_t id) {
                return std::make_shared<FakeUpstream>(id);
            }) {
        env.run([&] {
            EXPECT_TRUE(env.init(VPN_MODE_GENERAL, "blocked.example"));
            env.connect_endpoint();
            env.client->domain_filter.add_exclusion_suspect(SocketAddress("5.6.7.8", 0), 60);
            env.request(1, SocketAddress("5.6.7.8", 443));
            env.answer(1, VPN_CA_DEFAULT);
            EXPECT_TRUE(env.tunnel.find_by_client(1)->has(CONNF_ON_FAKE_UPSTREAM));
        });
        env.turn(); // the fake upstream reports the connection opened
        env.run([&] {
            EXPECT_EQ(env.listener->completions.at(1), CCR_PASS);
            env.accepted(1);
            // Kept because the move gives the connection another server side; open_moved() checks
            // with this id that the old one is gone.
            held = env.tunnel.find_by_client(1)->server_id;
        });
    }

    /** The move's new side opens; the held bytes are sent from a posted task. */
    void open_moved(ScriptedUpstream &to) {
        env.run([&] {
            ASSERT_EQ(to.opens.size(), 1u);
            to.raise_opened(to.opens[0].id);
            EXPECT_EQ(env.tunnel.find_by_server(held), nullptr); // old side closed and gone
        });
        env.turn();
    }

    TunnelEnv env;
    uint64_t held = NO_CONNECTION_ID;
};

TEST_F(HeldOnFakeUpstream, ExcludedNameMovesToBypass) {
    Bytes hello = client_hello_record("www.blocked.example");
    env.run([&] {
        // 0 means that nothing was taken: the client keeps the hello and offers it again after the
        // move, and the upstream must then have exactly one copy.
        EXPECT_EQ(env.client_read(1, hello), 0);
        EXPECT_TRUE(env.endpoint->opens.empty());
    });
    open_moved(*env.bypass);
    env.run([&] {
        EXPECT_EQ(env.client_read(1, hello), int(hello.size()));
        EXPECT_EQ(env.bypass->sent[env.bypass->opens[0].id], hello);
    });
}

TEST_F(HeldOnFakeUpstream, OtherNameMovesToEndpoint) {
    Bytes hello = client_hello_record("fine.example");
    env.run([&] {
        EXPECT_EQ(env.client_read(1, hello), 0);
        EXPECT_TRUE(env.bypass->opens.empty());
    });
    open_moved(*env.endpoint);
    env.run([&] {
        EXPECT_EQ(env.client_read(1, hello), int(hello.size()));
        EXPECT_EQ(env.endpoint->sent[env.endpoint->opens[0].id], hello);
    });
}

// The four pieces are bytes 0 to 19 of the hello, which end before the server name. Three are
// taken and held, the fourth is refused and ends the wait. The name is an excluded one, but as it
// wasn't seen, the connection goes to the endpoint.
TEST_F(HeldOnFakeUpstream, FourthWantMoreFallsBackToTheDefaultRoute) {
    Bytes hello = client_hello_record("blocked.example");
    std::vector<Bytes> pieces;
    for (size_t i = 0; i < 4; ++i) {
        pieces.emplace_back(hello.begin() + long(i * 5), hello.begin() + long(i * 5 + 5));
    }
    env.run([&] {
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(env.client_read(1, pieces[i]), 5); // held
        }
        EXPECT_EQ(env.client_read(1, pieces[3]), 0);
        EXPECT_TRUE(env.bypass->opens.empty());
    });
    open_moved(*env.endpoint);
    env.run([&] {
        uint64_t r = env.endpoint->opens[0].id;
        // Opening sent only the three held pieces, bytes 0 to 14. The refused fourth is still the
        // client's, so the rest starts at byte 15.
        EXPECT_EQ(env.endpoint->sent[r], Bytes(hello.begin(), hello.begin() + 15));
        Bytes rest(hello.begin() + 15, hello.end());
        EXPECT_EQ(env.client_read(1, rest), int(rest.size()));
        EXPECT_EQ(env.endpoint->sent[r], hello);
    });
}

} // namespace
