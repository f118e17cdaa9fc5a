/*
 * Tests the UDP socket API against real kernel sockets, from single datagrams and timeouts to
 * batched reads and writes. Sockets are created, written to and destroyed through LoopThread::run,
 * while the test body waits for results. In the event-driven tests UdpOwner's handler records what
 * happened in a guarded UdpEvents, which the test waits on or reads afterwards. The batch read
 * tests leave the handler out and take the data themselves. Cases that need a special address,
 * rate or MTU run in their own network namespace and are skipped without root.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/socket_manager.h"
#include "net/udp_socket.h"
#include "socket/socket_manager_internal.h"
#include "socket_test_utils.h"

using namespace qv;
using namespace qv::test;

namespace {

struct UdpEvents {
    int readable = 0;
    int timeouts = 0;
    int protects = 0;
    std::vector<std::string> datagrams;
};

// Ties a socket to its recorded events. The handler gets `this` as its argument, so the owner must
// stay in place for as long as its socket lives.
struct UdpOwner {
    Guarded<UdpEvents> events;
    UdpSocket *socket = nullptr;
    // The answer given to a protect event; -1 makes udp_socket_create fail.
    int protect_result = 0;

    static void handler(void *arg, UdpSocketEvent what, void *data) {
        auto *self = static_cast<UdpOwner *>(arg);
        switch (what) {
        case UDP_SOCKET_EVENT_PROTECT:
            static_cast<SocketProtectEvent *>(data)->result = self->protect_result;
            self->events.update([](UdpEvents &e) {
                ++e.protects;
            });
            break;
        case UDP_SOCKET_EVENT_READABLE: {
            std::vector<std::string> got;
            uint8_t buf[2048];
            ssize_t r;
            // Reads until the queue is empty, which EAGAIN confirms below. The comparison is >= 0
            // because an empty datagram is valid and returns 0.
            while ((r = udp_socket_recv(self->socket, buf, sizeof(buf))) >= 0) {
                got.emplace_back(reinterpret_cast<char *>(buf), r);
            }
            EXPECT_EQ(errno, EAGAIN);
            // Count and datagrams are published in one update, so a waiting test cannot see one
            // without the other.
            self->events.update([&](UdpEvents &e) {
                ++e.readable;
                e.datagrams.insert(e.datagrams.end(), got.begin(), got.end());
            });
            break;
        }
        case UDP_SOCKET_EVENT_TIMEOUT:
            self->events.update([](UdpEvents &e) {
                ++e.timeouts;
            });
            break;
        }
    }

    // By default there is no manager and no timeout. `peer` is the address the socket will talk
    // to.
    UdpSocketParameters params(VpnEventLoop *loop, const SocketAddress &peer, SocketManager *manager = nullptr,
            int64_t timeout = 0) {
        return UdpSocketParameters{loop, {&UdpOwner::handler, this}, timeout, peer, manager, "udp"};
    }
};

// Waits at most 20 seconds. A timeout or error gives an empty string, which then fails the
// comparison in the calling test.
std::string recv_from_peer(int fd) {
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[2048];
    ssize_t r = recv(fd, buf, sizeof(buf), 0);
    return r < 0 ? std::string{} : std::string(buf, r);
}

// F_GETFD has no side effects and fails with EBADF on a closed descriptor.
bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

class UdpSocketExchange : public ::testing::TestWithParam<const char *> {};

TEST_P(UdpSocketExchange, SendsAndReceivesDatagramsWithoutProtectingLoopback) {
    Listener peer(GetParam(), SOCK_DGRAM);
    ASSERT_GE(peer.fd, 0);
    LoopThread lt;
    UdpOwner owner;
    lt.run([&] {
        UdpSocketParameters p = owner.params(lt.loop(), peer.addr);
        owner.socket = udp_socket_create(&p);
    });
    ASSERT_NE(owner.socket, nullptr);
    lt.run([&] {
        VpnError e = udp_socket_write(owner.socket, reinterpret_cast<const uint8_t *>("ping"), 4);
        EXPECT_EQ(e.code, 0);
    });
    EXPECT_EQ(recv_from_peer(peer.fd), "ping");

    // The test did not choose the socket's port, so its address is read back to tell the peer
    // where to send the replies.
    SocketAddress from = local_addr(udp_socket_get_fd(owner.socket));
    for (const char *reply : {"pong", "again"}) {
        sendto(peer.fd, reply, strlen(reply), 0, from.c_sockaddr(), from.c_socklen());
    }
    // Waits for the number of datagrams and not of readable events, since both replies may be
    // taken in by one event.
    ASSERT_TRUE(owner.events.wait([](const UdpEvents &e) {
        return e.datagrams.size() >= 2;
    }));
    EXPECT_EQ(owner.events.get().datagrams, (std::vector<std::string>{"pong", "again"}));
    EXPECT_EQ(owner.events.get().protects, 0);
    lt.run([&] {
        udp_socket_destroy(owner.socket);
    });
}

// Runs the exchange once over IPv4 and once over IPv6.
INSTANTIATE_TEST_SUITE_P(Families, UdpSocketExchange, ::testing::Values("127.0.0.1", "::1"));

// A refusal returns null but still consumes a valid descriptor: the stream socket is closed
// afterwards although no UDP socket was made from it.
TEST(UdpSocket, AcquireRefusesInvalidAndStreamDescriptors) {
    LoopThread lt;
    UdpOwner owner;
    SocketAddress peer("127.0.0.1", 53);
    int stream = socket(AF_INET, SOCK_STREAM, 0);
    lt.run([&] {
        UdpSocketParameters p = owner.params(lt.loop(), peer);
        EXPECT_EQ(udp_socket_acquire_fd(&p, -1), nullptr);
        EXPECT_EQ(udp_socket_acquire_fd(&p, stream), nullptr);
    });
    EXPECT_FALSE(is_open(stream));
}

// Ownership moves with the descriptor: out of the socket on release, so it stays open, and back in
// on acquire, so destroying the second socket closes it.
TEST(UdpSocket, ReleasedDescriptorStaysOpenAndCanBeAdoptedAgain) {
    Listener peer("127.0.0.1", SOCK_DGRAM);
    LoopThread lt;
    UdpOwner owner;
    int fd = -1;
    lt.run([&] {
        UdpSocketParameters p = owner.params(lt.loop(), peer.addr);
        owner.socket = udp_socket_create(&p);
        // A failed ASSERT leaves only the lambda. `fd` is then still -1, and the check after run()
        // stops the test itself.
        ASSERT_NE(owner.socket, nullptr);
        fd = udp_socket_release_fd(owner.socket);
        owner.socket = nullptr;
    });
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(is_open(fd));
    lt.run([&] {
        UdpSocketParameters p = owner.params(lt.loop(), peer.addr);
        owner.socket = udp_socket_acquire_fd(&p, fd);
        ASSERT_NE(owner.socket, nullptr);
        EXPECT_EQ(udp_socket_get_fd(owner.socket), fd);
        udp_socket_write(owner.socket, reinterpret_cast<const uint8_t *>("again"), 5);
    });
    EXPECT_EQ(recv_from_peer(peer.fd), "again");
    lt.run([&] {
        udp_socket_destroy(owner.socket);
    });
    EXPECT_FALSE(is_open(fd));
}

// With a 40 ms timeout and no traffic, two events show that the timer starts over after it fires.
TEST(UdpSocket, TimeoutRepeatsUntilDisabled) {
    Listener peer("127.0.0.1", SOCK_DGRAM);
    LoopThread lt;
    SocketManager *manager = socket_manager_create();
    UdpOwner owner;
    lt.run([&] {
        UdpSocketParameters p = owner.params(lt.loop(), peer.addr, manager, 40);
        owner.socket = udp_socket_create(&p);
    });
    ASSERT_NE(owner.socket, nullptr);
    ASSERT_TRUE(owner.events.wait([](const UdpEvents &e) {
        return e.timeouts >= 2;
    }));
    lt.run([&] {
        // The manager ticks only while some socket has a timeout: none at 0, a 250 ms tick for a
        // timeout of 1000 ms, and none again once the socket is gone. The manager is destroyed
        // last because the socket was created with it.
        udp_socket_set_timeout(owner.socket, 0);
        EXPECT_FALSE(socket_manager_tick_period_ms(manager).has_value());
        udp_socket_set_timeout(owner.socket, 1000);
        EXPECT_EQ(socket_manager_tick_period_ms(manager), 250u);
        udp_socket_destroy(owner.socket);
        EXPECT_FALSE(socket_manager_tick_period_ms(manager).has_value());
        socket_manager_destroy(manager);
    });
}

/** Inside a namespace of the test's own: a non-loopback peer, and a send queue held back by a slow qdisc. */
TEST(UdpSocket, ProtectsNonLoopbackPeersAndDropsOnFullSendBuffer) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    // 8 kbit/s is 1000 bytes per second, and a burst of 1600 lets about one 1200-byte datagram
    // through at once. The 100 s latency gives the qdisc room for roughly 100000 bytes, more than
    // the 50 datagrams of 1200 bytes (60000) sent below, so it holds them back and the loss
    // happens at the socket's send buffer.
    LoopThread lt([] {
        return enter_new_netns("ip addr add 10.200.0.1/32 dev lo"
                               " && tc qdisc add dev lo root tbf rate 8kbit burst 1600 latency 100s");
    });
    ASSERT_TRUE(lt.ok());
    std::unique_ptr<Listener> peer;
    lt.run([&] {
        peer = std::make_unique<Listener>("10.200.0.1", SOCK_DGRAM);
    });
    ASSERT_GE(peer->fd, 0);

    // A refused protection makes creation fail, after the handler was asked exactly once.
    UdpOwner refused;
    refused.protect_result = -1;
    lt.run([&] {
        UdpSocketParameters p = refused.params(lt.loop(), peer->addr);
        EXPECT_EQ(udp_socket_create(&p), nullptr);
    });
    EXPECT_EQ(refused.events.get().protects, 1);

    UdpOwner owner;
    lt.run([&] {
        UdpSocketParameters p = owner.params(lt.loop(), peer->addr);
        owner.socket = udp_socket_create(&p);
        ASSERT_NE(owner.socket, nullptr);
        int small = 1; // the kernel rounds it up to its minimum
        setsockopt(udp_socket_get_fd(owner.socket), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        std::string datagram(1200, 'x');
        for (int i = 0; i < 50; ++i) {
            // A full send buffer is no error to the caller: each write reports success, and the
            // loss shows only in the dropped count.
            VpnError e = udp_socket_write(owner.socket, reinterpret_cast<const uint8_t *>(datagram.data()), datagram.size());
            EXPECT_EQ(e.code, 0);
        }
        EXPECT_GT(udp_socket_get_dropped_count(owner.socket), 0u);
        udp_socket_destroy(owner.socket);
        peer.reset();
    });
    // Protection is asked for once per socket, however many datagrams are written.
    EXPECT_EQ(owner.events.get().protects, 1);
}

// False on a 20 second timeout as well as on an error, so loops built on it end when nothing more
// arrives.
bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 20000) == 1;
}

/** Datagrams of distinct contents: the n-th is `lengths[n]` bytes of 'a' + n. */
std::string make_datagrams(const std::vector<size_t> &lengths) {
    std::string all;
    for (size_t i = 0; i < lengths.size(); ++i) {
        // The datagrams lie back to back with no separator: lengths {2, 3} give "aabbb". Since
        // every datagram has its own letter, a wrong boundary or order shows up in the comparison.
        all.append(lengths[i], char('a' + i));
    }
    return all;
}

// The inverse of make_datagrams: "aabbb" with {2, 3} gives "aa" and "bbb".
std::vector<std::string> split(const std::string &all, const std::vector<size_t> &lengths) {
    std::vector<std::string> out;
    size_t off = 0;
    for (size_t n : lengths) {
        out.push_back(all.substr(off, n));
        off += n;
    }
    return out;
}

/** Reads batches from `s` until `count` datagrams came (or nothing more does). */
std::vector<std::string> read_batches(UdpSocket *s, size_t count) {
    std::vector<std::string> got;
    // The count is tested first, so no time is spent waiting once enough has come. The last batch
    // may bring more than `count`, and the extra datagrams are returned too, so that a comparison
    // catches them.
    while (got.size() < count && wait_readable(udp_socket_get_fd(s))) {
        const UdpDatagram *d = nullptr;
        ssize_t n = udp_socket_recv_batch(s, 64, &d);
        // A failed read gives a negative n, and the loop body is skipped.
        for (ssize_t i = 0; i < n; ++i) {
            got.emplace_back(reinterpret_cast<const char *>(d[i].data), d[i].length);
        }
    }
    return got;
}

/** `owner.socket` towards `peer` without a handler: the test reads it itself. */
bool create_read_by_hand(LoopThread &lt, UdpOwner &owner, const SocketAddress &peer) {
    lt.run([&] {
        UdpSocketParameters p = owner.params(lt.loop(), peer);
        // With the usual handler, a readable event would drain the queue before the test could
        // read it.
        p.handler = {};
        owner.socket = udp_socket_create(&p);
    });
    return owner.socket != nullptr;
}

// A segmented datagram train from the peer comes out as its datagrams, coalesced by the
// kernel (GRO on) or not, in order and byte-exact, followed by a plain datagram.
TEST(UdpSocket, BatchReadSplitsACoalescedTrainIntoItsDatagrams) {
    for (bool gro : {true, false}) {
        SCOPED_TRACE(gro ? "GRO" : "no GRO");
        Listener peer("127.0.0.1", SOCK_DGRAM);
        ASSERT_GE(peer.fd, 0);
        LoopThread lt;
        UdpOwner owner;
        ASSERT_TRUE(create_read_by_hand(lt, owner, peer.addr));
        // Only the last segment of a train may be shorter: 3300 bytes cut at 1000 give 1000, 1000,
        // 1000 and 300.
        std::vector<size_t> lengths{1000, 1000, 1000, 300};
        std::string train = make_datagrams(lengths);
        lt.run([&] {
            if (gro) {
                EXPECT_TRUE(udp_socket_enable_gro(owner.socket));
            }
            SocketAddress to = local_addr(udp_socket_get_fd(owner.socket));
            iovec iov{train.data(), train.size()};
            msghdr msg{};
            msg.msg_name = const_cast<sockaddr *>(to.c_sockaddr());
            msg.msg_namelen = to.c_socklen();
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            // CMSG_SPACE counts the trailing padding and so sizes the buffer, while CMSG_LEN
            // further down leaves it out and describes the one entry. The alignment is needed
            // because the buffer is accessed as a cmsghdr.
            alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))]{};
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            cmsghdr *c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            // The kernel takes the segment size as a 16-bit value. It is copied in with memcpy,
            // since CMSG_DATA promises no alignment.
            uint16_t segment = 1000;
            std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
            ASSERT_EQ(sendmsg(peer.fd, &msg, 0), ssize_t(train.size()));
            // A datagram without segmentation right after the train checks that the train's
            // segment size is not applied to what follows.
            ASSERT_EQ(sendto(peer.fd, "tail", 4, 0, to.c_sockaddr(), to.c_socklen()), 4);
            std::vector<std::string> want = split(train, lengths);
            want.emplace_back("tail");
            EXPECT_EQ(read_batches(owner.socket, want.size()), want);
            udp_socket_destroy(owner.socket);
        });
    }
}

// A batch read that comes back with fewer messages than it asked for has emptied the queue;
// one that took all it asked for may have left some.
TEST(UdpSocket, BatchReadTellsWhetherItEmptiedTheQueue) {
    Listener peer("127.0.0.1", SOCK_DGRAM);
    ASSERT_GE(peer.fd, 0);
    LoopThread lt;
    UdpOwner owner;
    ASSERT_TRUE(create_read_by_hand(lt, owner, peer.addr));
    lt.run([&] {
        SocketAddress to = local_addr(udp_socket_get_fd(owner.socket));
        // Queues five datagrams of one byte each, so messages and datagrams are the same number
        // here.
        for (char c : std::string("abcde")) {
            ASSERT_EQ(sendto(peer.fd, &c, 1, 0, to.c_sockaddr(), to.c_socklen()), 1);
        }
        ASSERT_TRUE(wait_readable(udp_socket_get_fd(owner.socket)));
        struct Step {
            size_t max_messages;
            ssize_t count;
            bool drained;
        };
        // Of five messages the first step takes 2 and the second the remaining 3. That second read
        // got all it asked for, so it cannot tell that the queue is empty and drained stays false.
        // The third finds nothing, returns -1 and reports drained.
        const Step steps[] = {{2, 2, false}, {3, 3, false}, {8, -1, true}};
        for (const Step &step : steps) {
            SCOPED_TRACE(step.max_messages);
            const UdpDatagram *d = nullptr;
            EXPECT_EQ(udp_socket_recv_batch(owner.socket, step.max_messages, &d), step.count);
            EXPECT_EQ(udp_socket_recv_drained(owner.socket), step.drained);
        }
        // "fg" is one datagram of two bytes. Getting 1 message out of 8 asked for proves the queue
        // empty without another read.
        ASSERT_EQ(sendto(peer.fd, "fg", 2, 0, to.c_sockaddr(), to.c_socklen()), 2);
        ASSERT_TRUE(wait_readable(udp_socket_get_fd(owner.socket)));
        const UdpDatagram *d = nullptr;
        ASSERT_EQ(udp_socket_recv_batch(owner.socket, 8, &d), 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(d[0].data), d[0].length), "fg");
        EXPECT_TRUE(udp_socket_recv_drained(owner.socket));
        udp_socket_destroy(owner.socket);
    });
}

// Runs of equal lengths go out segmented where the kernel takes it; where it refuses (a
// segment above the device MTU), the socket stops segmenting and every datagram still
// arrives whole and in order.
TEST(UdpSocket, BatchWriteSegmentsRunsAndFallsBackWhenTheKernelRefuses) {
    struct Case {
        const char *name;
        const char *netns_setup; // null: the host's loopback
        // What udp_socket_segmenting() should say after the batch; false means that the kernel's
        // refusal was remembered.
        bool segmenting_after;
    };
    // At an MTU of 1300 a 1350-byte segment does not fit, so the segmented send is refused, while
    // a plain datagram of that size can still go out in IP fragments. The case that needs no root
    // stands first, because GTEST_SKIP returns from the whole test.
    const Case cases[] = {
            {"loopback", nullptr, true},
            {"segment above the MTU", "ip link set lo mtu 1300", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.netns_setup != nullptr && geteuid() != 0) {
            GTEST_SKIP() << "needs root for a network namespace";
        }
        // An empty function means no setup, so the loop stays in the host's namespace.
        LoopThread lt(c.netns_setup == nullptr ? std::function<bool()>{} : [&] {
            return enter_new_netns(c.netns_setup);
        });
        ASSERT_TRUE(lt.ok());
        std::unique_ptr<Listener> peer;
        UdpOwner owner;
        lt.run([&] {
            peer = std::make_unique<Listener>("127.0.0.1", SOCK_DGRAM);
            UdpSocketParameters p = owner.params(lt.loop(), peer->addr);
            owner.socket = udp_socket_create(&p);
        });
        ASSERT_GE(peer->fd, 0);
        ASSERT_NE(owner.socket, nullptr);
        // Two runs (the second closed by a shorter datagram) and a datagram alone.
        std::vector<size_t> lengths{1350, 1350, 1350, 1350, 200, 1350, 1350, 700, 90};
        // The 9090 bytes split into a run of four times 1350 plus 200 (offsets 0 to 5600), a run
        // of twice 1350 plus 700 (5600 to 9000) and the single 90 bytes. A shorter datagram ends a
        // run because only the last segment may be short.
        std::string all = make_datagrams(lengths);
        lt.run([&] {
            VpnError e = udp_socket_write_batch(
                    owner.socket, reinterpret_cast<const uint8_t *>(all.data()), lengths.data(), lengths.size());
            EXPECT_EQ(e.code, 0) << (e.text != nullptr ? e.text : "");
            EXPECT_EQ(udp_socket_segmenting(owner.socket), c.segmenting_after);
        });
        std::vector<std::string> got;
        char buf[2048];
        // The peer has no GRO turned on here, so each recv returns one datagram, and 2048 bytes
        // hold the largest of 1350. A datagram sent whole but cut at the wrong place would
        // therefore differ in the comparison below.
        while (got.size() < lengths.size() && wait_readable(peer->fd)) {
            ssize_t r = recv(peer->fd, buf, sizeof(buf), 0);
            ASSERT_GT(r, 0);
            got.emplace_back(buf, size_t(r));
        }
        EXPECT_EQ(got, split(all, lengths));
        lt.run([&] {
            udp_socket_destroy(owner.socket);
            peer.reset();
        });
    }
}

} // namespace
