#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/socket_manager.h"
#include "net/udp_socket.h"
#include "socket_manager_internal.h"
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

struct UdpOwner {
    Guarded<UdpEvents> events;
    UdpSocket *socket = nullptr;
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
            while ((r = udp_socket_recv(self->socket, buf, sizeof(buf))) >= 0) {
                got.emplace_back(reinterpret_cast<char *>(buf), r);
            }
            EXPECT_EQ(errno, EAGAIN);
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

    UdpSocketParameters params(VpnEventLoop *loop, const SocketAddress &peer, SocketManager *manager = nullptr,
            int64_t timeout = 0) {
        return UdpSocketParameters{loop, {&UdpOwner::handler, this}, timeout, peer, manager, "udp"};
    }
};

std::string recv_from_peer(int fd) {
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[2048];
    ssize_t r = recv(fd, buf, sizeof(buf), 0);
    return r < 0 ? std::string{} : std::string(buf, r);
}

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

    SocketAddress from = local_addr(udp_socket_get_fd(owner.socket));
    for (const char *reply : {"pong", "again"}) {
        sendto(peer.fd, reply, strlen(reply), 0, from.c_sockaddr(), from.c_socklen());
    }
    ASSERT_TRUE(owner.events.wait([](const UdpEvents &e) {
        return e.datagrams.size() >= 2;
    }));
    EXPECT_EQ(owner.events.get().datagrams, (std::vector<std::string>{"pong", "again"}));
    EXPECT_EQ(owner.events.get().protects, 0);
    lt.run([&] {
        udp_socket_destroy(owner.socket);
    });
}

INSTANTIATE_TEST_SUITE_P(Families, UdpSocketExchange, ::testing::Values("127.0.0.1", "::1"));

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

TEST(UdpSocket, ReleasedDescriptorStaysOpenAndCanBeAdoptedAgain) {
    Listener peer("127.0.0.1", SOCK_DGRAM);
    LoopThread lt;
    UdpOwner owner;
    int fd = -1;
    lt.run([&] {
        UdpSocketParameters p = owner.params(lt.loop(), peer.addr);
        owner.socket = udp_socket_create(&p);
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
            VpnError e = udp_socket_write(owner.socket, reinterpret_cast<const uint8_t *>(datagram.data()), datagram.size());
            EXPECT_EQ(e.code, 0);
        }
        EXPECT_GT(udp_socket_get_dropped_count(owner.socket), 0u);
        udp_socket_destroy(owner.socket);
        peer.reset();
    });
    EXPECT_EQ(owner.events.get().protects, 1);
}

} // namespace
