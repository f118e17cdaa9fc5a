/*
 * Exercises the TCP socket API against real kernel connections, mostly over loopback and in one
 * case inside a private network namespace. A client object creates, drives and destroys its socket
 * on the loop thread, while its callback turns socket events into a guarded record that the test
 * thread waits on and copies. The far end is a plain blocking socket, driven by the test or by an
 * echo thread. The loop must outlive the clients, and a client must be gone before its echo peer
 * is joined, so declaration order and inner scopes matter in the tests.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "net/socket_manager.h"
#include "net/tcp_socket.h"
#include "socket/socket_manager_internal.h"
#include "socket_test_utils.h"
#include "socket/tcp_info.h"
#include "socket/tcp_socket_internal.h"

using namespace qv;
using namespace qv::test;

namespace {

// Totals since the client was created, not per event. A test that wants to look at one phase alone
// has to clear the fields itself through `update`.
struct Events {
    int connected = 0;
    int readable = 0;
    int flushed = 0;
    // Sum of the byte counts carried by the sent events, so it can be compared with the total
    // length of what was written.
    uint64_t sent = 0;
    std::vector<int> errors;
    std::vector<SocketAddress> protected_peers;
    // Plain descriptor numbers, not owned here. The socket may have closed them by the time a test
    // looks.
    std::vector<int> protected_fds;
    std::string received;
    // Longest single piece a peek returned, which shows how much the socket takes in at once.
    size_t max_piece = 0;
    bool eof = false;
};

/** A TcpSocket on the loop thread whose handler records everything and reads when told. */
class Client {
public:
    // The handler gets a raw `this`, so the client must stay at the same address while the socket
    // exists. The members have their initial values before this body runs, so an event finds them
    // ready.
    Client(LoopThread &lt, SocketManager *manager = nullptr, int64_t timeout = 0)
            : m_lt(lt) {
        lt.run([&] {
            TcpSocketParameters params{lt.loop(), {&Client::handler, this}, timeout, manager, 0, "test"};
            socket = tcp_socket_create(&params);
        });
    }
    // Destroys the socket on the loop thread, where its events are handled, so destruction cannot
    // overlap a running callback that still uses this object.
    ~Client() {
        m_lt.run([&] {
            tcp_socket_destroy(socket);
        });
    }

    // Gives just the immediate outcome. Code 0 means the attempt has started; a refused connection
    // shows up later as an error event, while a failed protect or a missing route is returned
    // here.
    VpnError connect(const SocketAddress &peer, ssl_st *ssl = nullptr) {
        VpnError result{};
        m_lt.run([&] {
            TcpSocketConnectParameters params{peer.c_sockaddr(), ssl, false, false};
            result = tcp_socket_connect(socket, &params);
        });
        return result;
    }
    void write(const std::string &data) {
        m_lt.run([&] {
            VpnError e = tcp_socket_write(socket, reinterpret_cast<const uint8_t *>(data.data()), data.size());
            // A failed ASSERT leaves the lambda, not the test: the failure is recorded and the
            // test body goes on.
            ASSERT_EQ(e.code, 0);
        });
    }
    void set_read(bool on) {
        m_lt.run([&] {
            tcp_socket_set_read_enabled(socket, on);
        });
    }
    // Also wakes on an error, so that a broken connection does not use up the whole wait. True
    // therefore does not prove that `n` bytes came, and tests check the errors or the data
    // afterwards. `n` counts from the last time `received` was cleared.
    bool wait_received(size_t n) {
        return events.wait([n](const Events &e) {
            return e.received.size() >= n || !e.errors.empty();
        });
    }
    bool wait_connected() {
        return events.wait([](const Events &e) {
            return e.connected > 0 || !e.errors.empty();
        });
    }
    bool wait_error() {
        return events.wait([](const Events &e) {
            return !e.errors.empty();
        });
    }

    // Public so that tests can call the socket API directly, which they do inside `run` on the
    // loop thread.
    TcpSocket *socket = nullptr;
    /** Received pieces are also written to this socket. */
    TcpSocket *relay_to = nullptr;
    Guarded<Events> events;
    // Atomic because the test thread sets it and the handler reads it on the loop thread. It has
    // to be set before connect(), or the connected event may already have acted on the old value.
    std::atomic<bool> read_on_connect{true};
    // Answer given to the protect event. Set it before connect(), which raises that event.
    int protect_result = 0;

private:
    static void handler(void *arg, TcpSocketEvent what, void *data) {
        auto *self = static_cast<Client *>(arg);
        switch (what) {
        case TCP_SOCKET_EVENT_CONNECTED:
            // Reading is switched on before the event is recorded, so a test woken by
            // wait_connected() finds it already enabled.
            if (self->read_on_connect) {
                tcp_socket_set_read_enabled(self->socket, true);
            }
            self->events.update([](Events &e) {
                ++e.connected;
            });
            break;
        case TCP_SOCKET_EVENT_READABLE: {
            std::string got;
            size_t max_piece = 0;
            bool eof = false;
            // Takes pieces until the socket has nothing more or reports end of stream. They gather
            // in locals and are published in one update, so a waiter sees the whole batch with its
            // end-of-stream flag. A failed ASSERT in here leaves the handler before that update.
            for (;;) {
                TcpSocketPeekResult r = tcp_socket_peek(self->socket);
                if (r.status == TCP_SOCKET_PEEK_EOF) {
                    eof = true;
                    break;
                }
                if (r.status == TCP_SOCKET_PEEK_NOTHING) {
                    break;
                }
                if (self->relay_to != nullptr) {
                    // Written on straight from the received piece, then drained at once.
                    ASSERT_EQ(tcp_socket_write(self->relay_to, r.data, r.length).code, 0);
                }
                // Copied before the drain, because draining gives the piece's memory back to the
                // socket.
                got.append(reinterpret_cast<const char *>(r.data), r.length);
                max_piece = std::max(max_piece, r.length);
                ASSERT_TRUE(tcp_socket_drain(self->socket, r.length));
            }
            self->events.update([&](Events &e) {
                ++e.readable;
                e.received += got;
                e.max_piece = std::max(e.max_piece, max_piece);
                // Once seen, end of stream stays set, whatever later readable events bring.
                e.eof = e.eof || eof;
            });
            break;
        }
        case TCP_SOCKET_EVENT_SENT:
            self->events.update([data](Events &e) {
                e.sent += *static_cast<const uint64_t *>(data);
            });
            break;
        case TCP_SOCKET_EVENT_ERROR:
            self->events.update([data](Events &e) {
                e.errors.push_back(static_cast<const VpnError *>(data)->code);
            });
            break;
        case TCP_SOCKET_EVENT_WRITE_FLUSH:
            self->events.update([](Events &e) {
                ++e.flushed;
            });
            break;
        case TCP_SOCKET_EVENT_PROTECT: {
            auto *ev = static_cast<SocketProtectEvent *>(data);
            // The verdict travels back through the event object. With -1 the connect call fails
            // and the descriptor is closed, as the namespace test checks.
            ev->result = self->protect_result;
            self->events.update([ev](Events &e) {
                e.protected_peers.emplace_back(ev->peer);
                e.protected_fds.push_back(ev->fd);
            });
            break;
        }
        }
    }

    // Used again by the destructor, so the loop thread must outlive the client.
    LoopThread &m_lt;
};

/** Accepts one connection and echoes it until end of stream, then closes. */
class EchoPeer {
public:
    // The listener is open before the thread starts, so a client may connect at once and wait in
    // the backlog until it is accepted.
    explicit EchoPeer(const char *host)
            : listener(host) {
        m_thread = std::thread([this] {
            int fd = listener.accept_one();
            char buf[65536];
            ssize_t r;
            // Ends on 0, when the client has closed its side, and on a negative result such as a
            // reset.
            while ((r = recv(fd, buf, sizeof(buf), 0)) > 0) {
                if (!send_all(fd, buf, r)) {
                    break;
                }
            }
            close(fd);
        });
    }
    ~EchoPeer() {
        // Wakes the thread if it is still blocked in accept. After a connection was accepted, the
        // join waits for that connection to end, so the client has to be destroyed before the
        // peer.
        shutdown(listener.fd, SHUT_RDWR);
        m_thread.join();
    }
    Listener listener;

private:
    std::thread m_thread;
};

// Takes a snapshot on the loop thread. The segment counter in it runs for the whole connection, so
// callers subtract an earlier snapshot.
TcpInfoFields tcp_info_of(LoopThread &lt, TcpSocket *s) {
    TcpInfoFields fields{};
    lt.run([&] {
        read_tcp_info(tcp_socket_get_fd(s), &fields);
    });
    return fields;
}

// The parameter is the host to listen on, which makes the same tests run over IPv4 and IPv6
// loopback.
class TcpSocketEcho : public ::testing::TestWithParam<const char *> {};

TEST_P(TcpSocketEcho, ConnectsWritesAndReadsBackWithoutProtectingLoopback) {
    EchoPeer peer(GetParam());
    ASSERT_GE(peer.listener.fd, 0);
    LoopThread lt;
    Client client(lt);
    ASSERT_EQ(client.connect(peer.listener.addr).code, 0);
    ASSERT_TRUE(client.wait_connected());

    std::string data = pattern(1 << 20);
    client.write(data);
    ASSERT_TRUE(client.wait_received(data.size()));
    Events e = client.events.get();
    EXPECT_TRUE(e.errors.empty());
    EXPECT_EQ(e.received, data);
    EXPECT_TRUE(e.protected_peers.empty());
    // The echo can arrive before the sent and flushed events are recorded, so these are waited for
    // instead of being read from the copy above.
    ASSERT_TRUE(client.events.wait([&](const Events &e) {
        return e.sent == data.size() && e.flushed > 0;
    }));

    TcpSocketStats stats{};
    TcpFlowCtrlInfo info{};
    lt.run([&] {
        stats = tcp_socket_get_stats(client.socket);
        info = tcp_socket_flow_control_info(client.socket);
    });
    EXPECT_GT(stats.rtt_us, 0u);
    EXPECT_EQ(stats.packet_loss, 0.0);
    EXPECT_EQ(info.send_buffer_size, TCP_SOCKET_BUFFER_LIMIT);
    EXPECT_GT(info.send_window_size, 0u);
}

TEST_P(TcpSocketEcho, WritesOfEverySizeComeBackInOrder) {
    EchoPeer peer(GetParam());
    ASSERT_GE(peer.listener.fd, 0);
    LoopThread lt;
    Client client(lt);
    ASSERT_EQ(client.connect(peer.listener.addr).code, 0);
    ASSERT_TRUE(client.wait_connected());

    // Around the sizes where writes and reads change how their bytes are held.
    const size_t sizes[] = {1, 4095, 4096, 4097, 16383, 16384, 16385, 65537, 131071, 131072, 131073, 300000, 7};
    std::string all;
    // A new seed for each piece, so that swapped or repeated pieces would show up in the
    // comparison.
    uint8_t seed = 1;
    for (size_t n : sizes) {
        std::string piece = pattern(n, seed++);
        client.write(piece);
        all += piece;
    }
    // The sizes add up to 820201 bytes, and the echo has to return them as one stream in the order
    // written.
    ASSERT_TRUE(client.wait_received(all.size()));
    Events e = client.events.get();
    EXPECT_TRUE(e.errors.empty());
    // Compared as a bool, so a mismatch does not print hundreds of kilobytes.
    EXPECT_TRUE(e.received == all);
    ASSERT_TRUE(client.events.wait([&](const Events &e) {
        return e.sent == all.size();
    }));
}

INSTANTIATE_TEST_SUITE_P(Families, TcpSocketEcho, ::testing::Values("127.0.0.1", "::1"));

TEST(TcpSocket, ReadsMoreThanLibeventsFourKilobytesPerEvent) {
    Listener listener("127.0.0.1");
    LoopThread lt;
    Client client(lt);
    ASSERT_EQ(client.connect(listener.addr).code, 0);
    int fd = listener.accept_one();
    ASSERT_TRUE(client.wait_connected());

    std::string data = pattern(8 << 20, 7);
    // Sends from a second thread, since a blocking send of 8 MiB can stall until the client has
    // read some of it, and this thread must be free to wait.
    std::thread sender([&] {
        send_all(fd, data.data(), data.size());
    });
    ASSERT_TRUE(client.wait_received(data.size()));
    sender.join();
    Events e = client.events.get();
    EXPECT_EQ(e.received, data);
    // Pieces of libevent's own reads hold at most a few KiB.
    EXPECT_GT(e.max_piece, 16384u);
    close(fd);
}

TEST(TcpSocket, RelayedPiecesArriveIntactWhileTheReceiverLags) {
    // Source -> a -> b -> sink: b's send buffer keeps pieces that a has long drained, while a
    // goes on receiving into the memory it gets back.
    Listener source("127.0.0.1");
    Listener sink("127.0.0.1");
    LoopThread lt;
    Client a(lt);
    Client b(lt);
    // The receiving side is connected first, so `b` can already take data when `a` gets its first
    // piece.
    ASSERT_EQ(b.connect(sink.addr).code, 0);
    int sink_fd = sink.accept_one();
    ASSERT_TRUE(b.wait_connected());
    // Set before `a` connects: a piece arriving earlier would be drained without being passed on.
    // Both clients share one loop, so the handler of `a` may write to the socket of `b` directly.
    a.relay_to = b.socket;
    ASSERT_EQ(a.connect(source.addr).code, 0);
    int source_fd = source.accept_one();
    ASSERT_TRUE(a.wait_connected());

    std::string data = pattern(24 << 20, 11);
    std::thread sender([&] {
        send_all(source_fd, data.data(), data.size());
        close(source_fd);
    });
    std::string got;
    char buf[4096];
    while (got.size() < data.size()) {
        // Small reads: b's queue stays long.
        ssize_t r = recv(sink_fd, buf, sizeof(buf), 0);
        if (r <= 0) {
            break;
        }
        got.append(buf, size_t(r));
    }
    sender.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(a.events.get().errors.empty());
    EXPECT_TRUE(b.events.get().errors.empty());
    close(sink_fd);
}

TEST(TcpSocket, FlowControlHoldsDataUntilReadingIsEnabled) {
    Listener listener("127.0.0.1");
    LoopThread lt;
    Client client(lt);
    client.read_on_connect = false;
    ASSERT_EQ(client.connect(listener.addr).code, 0);
    int fd = listener.accept_one();
    ASSERT_TRUE(client.wait_connected());

    // The second round shows that switching reading off again holds data back just as it did
    // before reading was first enabled.
    for (const std::string chunk : {"first", "second"}) {
        ASSERT_TRUE(send_all(fd, chunk.data(), chunk.size()));
        int queued = 0;
        lt.run([&] {
            // FIONREAD gives the bytes still unread in the kernel: 5 for "first" and 6 for
            // "second". A smaller number would mean the socket had read ahead.
            ioctl(tcp_socket_get_fd(client.socket), FIONREAD, &queued);
            EXPECT_FALSE(tcp_socket_is_read_enabled(client.socket));
        });
        ASSERT_EQ(queued, int(chunk.size())); // in the kernel, not taken by the socket
        // An empty trip through the loop gives a wrongly raised readable event a chance to be
        // recorded before the count is checked.
        lt.run([] {});
        EXPECT_EQ(client.events.get().readable, 0);

        client.set_read(true);
        ASSERT_TRUE(client.wait_received(chunk.size()));
        EXPECT_EQ(client.events.get().received, chunk);
        client.set_read(false);
        // Without this the second round would compare "firstsecond" with "second" and start with a
        // nonzero readable count.
        client.events.update([](Events &e) {
            e.received.clear();
            e.readable = 0;
        });
    }
    close(fd);
}

TEST(TcpSocket, DataBeforePeerCloseIsReadThenEndOfStream) {
    Listener listener("127.0.0.1");
    LoopThread lt;
    Client client(lt);
    ASSERT_EQ(client.connect(listener.addr).code, 0);
    int fd = listener.accept_one();
    ASSERT_TRUE(send_all(fd, "bye", 3));
    close(fd);
    // Waits for end of stream, not for bytes, since the data and the close may be handled in one
    // readable event or in several.
    ASSERT_TRUE(client.events.wait([](const Events &e) {
        return e.eof;
    }));
    Events e = client.events.get();
    EXPECT_EQ(e.received, "bye");
    EXPECT_TRUE(e.errors.empty());
    lt.run([&] {
        // End of stream is lasting: the handler has already seen it, and another peek reports it
        // again.
        EXPECT_EQ(tcp_socket_peek(client.socket).status, TCP_SOCKET_PEEK_EOF);
    });
}

TEST(TcpSocket, ConnectionRefusedIsReportedAsEconnrefused) {
    SocketAddress closed;
    {
        // The listener picks a port and closes at the end of this scope, which leaves an address
        // where nothing listens.
        Listener gone("127.0.0.1");
        closed = gone.addr;
    }
    LoopThread lt;
    Client client(lt);
    ASSERT_EQ(client.connect(closed).code, 0);
    ASSERT_TRUE(client.wait_error());
    EXPECT_EQ(client.events.get().errors.front(), ECONNREFUSED);
    EXPECT_EQ(client.events.get().connected, 0);
}

TEST(TcpSocket, PeerResetIsReportedAsEconnreset) {
    Listener listener("127.0.0.1");
    LoopThread lt;
    Client client(lt);
    ASSERT_EQ(client.connect(listener.addr).code, 0);
    int fd = listener.accept_one();
    ASSERT_TRUE(client.wait_connected());
    // Lingering switched on with a zero timeout makes close() send a reset instead of an orderly
    // end of stream.
    linger lin{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, sizeof(lin));
    close(fd);
    ASSERT_TRUE(client.wait_error());
    EXPECT_EQ(client.events.get().errors.front(), ECONNRESET);
}

TEST(TcpSocket, DestroyWithRstResetsThePeer) {
    Listener listener("127.0.0.1");
    LoopThread lt;
    SocketManager *manager = socket_manager_create();
    {
        // The inner scope destroys the client while the manager still exists, so the effect on the
        // manager can be checked afterwards.
        Client client(lt, manager);
        ASSERT_EQ(client.connect(listener.addr).code, 0);
        ASSERT_TRUE(client.wait_connected());
        client.write(pattern(1 << 20)); // unsent data must not turn the reset into a deferred close
        lt.run([&] {
            tcp_socket_set_rst(client.socket, true);
        });
    }
    // The handshake was completed by the kernel through the backlog, so the connection can still
    // be accepted after the client is gone, and reading from it then reports the reset.
    int fd = listener.accept_one();
    int err = 0;
    std::string got = read_all(fd, &err);
    EXPECT_EQ(err, ECONNRESET);
    lt.run([&] {
        EXPECT_EQ(socket_manager_deferred_count(manager), 0u);
        socket_manager_destroy(manager);
    });
    close(fd);
}

// Counterpart of the reset test: without the reset flag, destroying a socket that still has unsent
// data hands it to the manager, which finishes sending.
TEST(TcpSocket, DeferredCloseDeliversEveryByteToASlowReader) {
    Listener listener("127.0.0.1");
    LoopThread lt;
    SocketManager *manager = socket_manager_create();
    std::string data = pattern(16 << 20, 3);
    int fd = -1;
    {
        Client client(lt, manager);
        // Keeps the request sent below unread in the kernel, which is the condition under test.
        client.read_on_connect = false;
        ASSERT_EQ(client.connect(listener.addr).code, 0);
        fd = listener.accept_one();
        ASSERT_TRUE(client.wait_connected());
        // Bytes the socket never reads: closing over them would make the kernel reset.
        ASSERT_TRUE(send_all(fd, "unread request", 14));
        client.write(data);
    }
    lt.run([&] {
        // The peer has read nothing yet and 16 MiB does not fit into the kernel buffers, so the
        // close must still be pending here.
        EXPECT_EQ(socket_manager_deferred_count(manager), 1u);
    });
    ASSERT_TRUE(send_all(fd, "late", 4)); // arrives while the close is pending

    std::string got;
    char buf[4096];
    int err = 0;
    for (;;) { // a slow reader: small reads
        ssize_t r = recv(fd, buf, sizeof(buf), 0);
        if (r <= 0) {
            err = r < 0 ? errno : 0;
            break;
        }
        got.append(buf, r);
    }
    // Zero means the stream ended in order. A reset would leave ECONNRESET here and could also
    // cost the tail of the data.
    EXPECT_EQ(err, 0);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    close(fd);

    bool drained = false;
    // The manager may let go of the socket some time after the peer has read the last byte, so the
    // count is polled on the loop up to a limit.
    for (auto until = std::chrono::steady_clock::now() + WAIT_LIMIT; !drained && std::chrono::steady_clock::now() < until;) {
        lt.run([&] {
            drained = socket_manager_deferred_count(manager) == 0;
        });
    }
    EXPECT_TRUE(drained);
    lt.run([&] {
        socket_manager_destroy(manager);
    });
}

TEST(TcpSocket, InactivityDeadlineReportsTimeout) {
    Listener listener("127.0.0.1");
    LoopThread lt;
    SocketManager *manager = socket_manager_create();
    {
        // Nothing is sent in either direction after the connect, so the inactivity timeout is what
        // ends the wait.
        Client client(lt, manager, 100);
        ASSERT_EQ(client.connect(listener.addr).code, 0);
        ASSERT_TRUE(client.wait_error());
        EXPECT_EQ(client.events.get().errors.front(), ETIMEDOUT);
        lt.run([&] {
            tcp_socket_set_timeout(client.socket, 0);
            // With the timeout set to 0, no socket of this manager needs a deadline check, so it
            // has no tick period to offer.
            EXPECT_FALSE(socket_manager_tick_period_ms(manager).has_value());
        });
    }
    lt.run([&] {
        socket_manager_destroy(manager);
    });
}

TEST(TcpSocket, AdoptsAnAcceptedDualStackDescriptor) {
    int lfd = socket(AF_INET6, SOCK_STREAM, 0);
    set_ipv6_dual_stack(lfd);
    // Starts at 1, so a getsockopt that fails and leaves it untouched cannot pass for dual stack.
    int v6only = 1;
    socklen_t len = sizeof(v6only);
    getsockopt(lfd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len);
    EXPECT_EQ(v6only, 0);
    SocketAddress any("::", 0);
    ASSERT_EQ(bind(lfd, any.c_sockaddr(), any.c_socklen()), 0);
    listen(lfd, 1);
    SocketAddress bound = local_addr(lfd);

    // An IPv4 client on an IPv6 listener: the accepted descriptor is an AF_INET6 socket whose peer
    // is an IPv4-mapped address.
    int cfd = socket(AF_INET, SOCK_STREAM, 0);
    SocketAddress target("127.0.0.1", bound.port());
    // The kernel completes the handshake through the backlog, so one thread can connect first and
    // accept afterwards.
    ASSERT_EQ(::connect(cfd, target.c_sockaddr(), target.c_socklen()), 0);
    int afd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(afd, 0);

    LoopThread lt;
    Client server(lt);
    lt.run([&] {
        // From here the socket owns `afd`, which is why the test closes just the other two
        // descriptors at its end.
        ASSERT_EQ(tcp_socket_acquire_fd(server.socket, afd).code, 0);
        EXPECT_FALSE(tcp_socket_is_read_enabled(server.socket));
        // An adopted descriptor starts with reading off, and this test does not rely on a
        // connected event to turn it on.
        tcp_socket_set_read_enabled(server.socket, true);
    });
    ASSERT_TRUE(send_all(cfd, "hello", 5));
    ASSERT_TRUE(server.wait_received(5));
    EXPECT_EQ(server.events.get().received, "hello");
    server.write("world");
    char buf[5];
    ASSERT_EQ(recv(cfd, buf, 5, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    close(cfd);
    close(lfd);
}

TEST(TcpSocket, AntiDpiSendsTheFirstByteInASegmentOfItsOwn) {
    for (bool anti_dpi : {false, true}) {
        SCOPED_TRACE(anti_dpi);
        Listener listener("127.0.0.1");
        LoopThread lt;
        Client client(lt);
        ASSERT_EQ(client.connect(listener.addr).code, 0);
        int fd = listener.accept_one();
        ASSERT_TRUE(client.wait_connected());
        // Baseline taken after the handshake, so the differences below count just the segments
        // that carry this test's data.
        uint32_t before = tcp_info_of(lt, client.socket).data_segs_out;
        std::string data = pattern(1000);
        // Applied in the same loop task as the write, so nothing else can be sent in between.
        lt.run([&] {
            if (anti_dpi) {
                tcp_socket_apply_anti_dpi(client.socket);
            }
            tcp_socket_write(client.socket, reinterpret_cast<const uint8_t *>(data.data()), data.size());
        });
        char buf[1000];
        ASSERT_EQ(recv(fd, buf, sizeof(buf), MSG_WAITALL), 1000);
        EXPECT_EQ(std::string(buf, 1000), data);
        // On loopback 1000 bytes fit into one segment. With the split they leave as 1 and 999
        // bytes, which makes 2.
        EXPECT_EQ(tcp_info_of(lt, client.socket).data_segs_out - before, anti_dpi ? 2u : 1u);

        // Later writes are not limited.
        client.write(data);
        ASSERT_EQ(recv(fd, buf, sizeof(buf), MSG_WAITALL), 1000);
        // The second write adds one segment in both cases: 1 + 1 = 2 without the split and 2 + 1 =
        // 3 with it.
        EXPECT_EQ(tcp_info_of(lt, client.socket).data_segs_out - before, anti_dpi ? 3u : 2u);
        close(fd);
    }
}

TEST(TcpSocket, PlainSocketsCannotBeHandedOver) {
    LoopThread lt;
    Client client(lt);
    Listener listener("127.0.0.1");
    // Runs before and after connecting, because a socket without TLS has to refuse new parameters
    // in both states with the same error.
    auto check = [&] {
        lt.run([&] {
            TcpSocketParameters params{lt.loop(), {}, 0, nullptr, 0, "new"};
            VpnError r = tcp_socket_reset_params(client.socket, &params);
            EXPECT_EQ(r.code, -1);
            EXPECT_STREQ(r.text, "Wrong socket state");
            EXPECT_TRUE(tcp_socket_get_selected_alpn(client.socket).empty());
            EXPECT_EQ(tcp_socket_get_ssl(client.socket), nullptr);
        });
    };
    check(); // no connection yet
    // The same socket still connects and still reports to this client, so the refused call left
    // its handler in place.
    ASSERT_EQ(client.connect(listener.addr).code, 0);
    ASSERT_TRUE(client.wait_connected());
    check();
}

TEST(TcpSocket, AvailableToWriteCountsTheSendBuffer) {
    Listener listener("127.0.0.1");
    LoopThread lt;
    Client client(lt);
    ASSERT_EQ(client.connect(listener.addr).code, 0);
    ASSERT_TRUE(client.wait_connected());
    // Writes and checks share one loop task, so the loop gets no turn to send anything between
    // them and the numbers are exact.
    lt.run([&] {
        std::string data = pattern(100);
        tcp_socket_write(client.socket, reinterpret_cast<const uint8_t *>(data.data()), data.size());
        EXPECT_EQ(tcp_socket_available_to_write(client.socket), TCP_SOCKET_BUFFER_LIMIT - 100);
        std::string big = pattern(TCP_SOCKET_BUFFER_LIMIT);
        tcp_socket_write(client.socket, reinterpret_cast<const uint8_t *>(big.data()), big.size());
        // The two writes come to the limit plus 100 bytes. The result has to stop at 0, as an
        // unsigned subtraction would wrap to a huge value.
        EXPECT_EQ(tcp_socket_available_to_write(client.socket), 0u);
    });
}

/** Sockets to non-loopback addresses, inside a network namespace of the test's own. */
TEST(TcpSocket, ProtectsNonLoopbackPeersAndFailsWithoutRoute) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    LoopThread lt([] {
        // A network namespace belongs to a thread, so it is entered on the loop thread. The
        // address sits on the loopback device yet is not a loopback address, so it is reachable
        // and still has to be protected.
        return enter_new_netns("ip addr add 10.200.0.1/32 dev lo");
    });
    ASSERT_TRUE(lt.ok());
    std::unique_ptr<EchoPeer> peer;
    lt.run([&] {
        peer = std::make_unique<EchoPeer>("10.200.0.1"); // the listener lives in the namespace
    });
    ASSERT_GE(peer->listener.fd, 0);

    {
        Client refused(lt);
        refused.protect_result = -1;
        VpnError e = refused.connect(peer->listener.addr);
        EXPECT_EQ(e.code, -1);
        EXPECT_STREQ(e.text, "Internal error");
        Events ev = refused.events.get();
        ASSERT_EQ(ev.protected_fds.size(), 1u);
        lt.run([&] {
            // F_GETFD fails on a number that is not an open descriptor, which shows that the
            // refused socket was closed and not leaked.
            EXPECT_EQ(fcntl(ev.protected_fds[0], F_GETFD), -1); // closed
            EXPECT_EQ(tcp_socket_get_fd(refused.socket), -1);
        });
    }
    {
        Client client(lt);
        // The echo peer accepts a single connection, so this also needs the refused client above
        // never to have reached it.
        ASSERT_EQ(client.connect(peer->listener.addr).code, 0);
        ASSERT_TRUE(client.wait_connected());
        Events ev = client.events.get();
        ASSERT_EQ(ev.protected_peers.size(), 1u);
        EXPECT_EQ(ev.protected_peers[0], peer->listener.addr);
        client.write("ping");
        ASSERT_TRUE(client.wait_received(4));
        EXPECT_EQ(client.events.get().received, "ping");
    }
    {
        Client unroutable(lt);
        // The namespace holds just the one /32 address and no route to this one, so connect fails
        // at once instead of reporting an error event later.
        VpnError e = unroutable.connect(SocketAddress("10.201.0.1", 80));
        EXPECT_EQ(e.code, -1);
        lt.run([&] {
            EXPECT_EQ(tcp_socket_get_fd(unroutable.socket), -1);
        });
    }
    lt.run([&] {
        // The client is already destroyed, so the echo thread has seen its connection end and the
        // join does not hold up the loop.
        peer.reset();
    });
}

} // namespace
