/*
 * Runs UdpSocket against real loopback peers and checks when its callbacks fire and with what. The
 * socket is created on the test thread, but connect, send, set_callbacks and destruction go
 * through the event loop, while the test thread plays the peer or waits. SocketEvents records the
 * callbacks and is read from both threads, hence its mutex and wait functions. The tests share one
 * order: connect, wait for the reported outcome, exchange datagrams, then destroy the socket on
 * the loop before the locals its callbacks refer to go away.
 */
#include <atomic>
#include <memory>
#include <thread>

#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include "dns/net/udp_socket.h"
#include "socket_events.h"

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

/** A blocking loopback UDP peer on an ephemeral port. */
class UdpPeer {
public:
    UdpPeer() {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        SocketAddress any("127.0.0.1", 0);
        bind(m_fd, any.c_sockaddr(), any.c_socklen());
        // Bounds each blocking receive, so a lost datagram fails a test instead of hanging it.
        timeval tv{int(WAIT_LIMIT.count()), 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        m_address = TcpListener::local_address(m_fd);
    }
    ~UdpPeer() {
        close(m_fd);
    }
    /** One datagram and its sender; -1 length on time-out. */
    std::pair<std::vector<uint8_t>, SocketAddress> receive() const {
        uint8_t buf[2048];
        SocketAddress from;
        socklen_t len = sizeof(SockAddrStorage);
        ssize_t r = recvfrom(m_fd, buf, sizeof(buf), 0, from.c_sockaddr(), &len);
        // A failed or timed-out read gives an empty vector and a default address. An empty
        // datagram also gives an empty vector, so callers tell the two apart by the sender's
        // validity.
        if (r < 0) {
            return {};
        }
        return {std::vector<uint8_t>(buf, buf + r), from};
    }
    void send_to(const SocketAddress &to, std::string_view data) const {
        sendto(m_fd, data.data(), data.size(), 0, to.c_sockaddr(), to.c_socklen());
    }
    const SocketAddress &address() const {
        return m_address;
    }

private:
    int m_fd;
    SocketAddress m_address;
};

class UdpSocketTest : public ::testing::Test {
protected:
    std::unique_ptr<Socket> make() {
        return std::make_unique<UdpSocket>(SocketParameters{utils::TP_UDP, {}, false}, Socket::PrepareFdCallback{});
    }
    Error<SocketError> connect(Socket &s, SocketEvents &events, const SocketAddress &peer,
            std::optional<std::chrono::microseconds> timeout = std::nullopt) {
        return loop.run([&] {
            AddressVariant addr = peer;
            // The flag is up just while connect runs, so a callback made from inside the call can
            // be told from one on a later loop turn. addr lives no longer than this lambda. A
            // returned error means an immediate failure; other outcomes arrive through the
            // callbacks.
            events.in_call = true;
            auto error = s.connect({loop.get(), &addr, events.callbacks(), timeout});
            events.in_call = false;
            return error;
        });
    }
    void destroy(std::unique_ptr<Socket> &s) {
        // The socket is in use on the loop thread, so it is freed there, and run returns once that
        // is done.
        loop.run([&] {
            s.reset();
        });
    }

    RunningLoop loop;
};

TEST_F(UdpSocketTest, ConnectIsReportedOnALaterTurnAndEmptyDatagramsArrive) {
    UdpPeer peer;
    SocketEvents events;
    auto s = make();
    ASSERT_FALSE(connect(*s, events, peer.address()));
    ASSERT_TRUE(events.wait_connected());
    EXPECT_EQ(events.connected, 1);
    EXPECT_FALSE(events.called_inside);

    EXPECT_FALSE(loop.run([&] {
        return s->send({reinterpret_cast<const uint8_t *>("ping"), 4});
    }));
    auto [data, from] = peer.receive();
    EXPECT_EQ(data, (std::vector<uint8_t>{'p', 'i', 'n', 'g'}));
    // A datagram of zero bytes is valid in UDP and must be reported as a read, not taken for the
    // end of a stream.
    peer.send_to(from, "");
    peer.send_to(from, "pong");
    ASSERT_TRUE(events.wait([](SocketEvents &e) {
        return e.reads >= 2;
    }));
    std::scoped_lock l(events.mutex);
    ASSERT_EQ(events.chunks.size(), 2u);
    EXPECT_TRUE(events.chunks[0].empty());
    EXPECT_EQ(events.chunks[1], (std::vector<uint8_t>{'p', 'o', 'n', 'g'}));
    EXPECT_TRUE(events.closes.empty());
    // destroy waits for the loop thread, which would deadlock if a callback there needed this
    // mutex. It is locked again afterwards because the scoped_lock unlocks it on leaving the
    // scope.
    events.mutex.unlock();
    destroy(s);
    events.mutex.lock();
}

TEST_F(UdpSocketTest, TimeOutRunsFromConnectWhateverIsSentOrReceived) {
    UdpPeer peer;
    std::atomic<bool> echo{true};
    std::thread echoer([&] {
        while (echo) {
            auto [data, from] = peer.receive();
            if (from.valid()) {
                peer.send_to(from, std::string(data.begin(), data.end()));
            }
        }
    });
    SocketEvents events;
    auto s = make();
    ASSERT_FALSE(connect(*s, events, peer.address(), 600ms));
    // The clock starts after connect has returned, so slightly less than 600 ms may be measured;
    // the check below therefore asks for 500 ms.
    auto started = std::chrono::steady_clock::now();
    std::atomic<int> sends{0};
    Waiter<bool> chain_ended;
    std::function<void()> send_next = [&] {
        // The task schedules itself again every 100 ms, giving about six sends within 600 ms. Once
        // the close is seen it stops and signals, so no queued run is left to touch the socket or
        // these locals.
        if (events.close_count() > 0) {
            chain_ended.set(true);
            return;
        }
        uint8_t b = 'x';
        s->send({&b, 1});
        ++sends;
        loop->schedule(100ms, send_next);
    };
    loop->submit(send_next);
    ASSERT_TRUE(events.wait_closed());
    // not restarted by the sends (a restart would keep it from ever firing)
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_EQ(events.first_close()->code, SE_TIMED_OUT);
    // sends went on until the time-out (a loaded machine may fit few into its 600 ms)
    EXPECT_GE(sends.load(), 1);
    EXPECT_GT(events.reads, 0);
    // The chain must be over before the timers are listed, or its own 100 ms timer would show up
    // there.
    ASSERT_TRUE(chain_ended.wait());
    // no further time-out is armed
    EXPECT_TRUE(loop.run([&] {
        return active_timer_due_times(loop->handle());
    }).empty());
    destroy(s);
    // The flag is cleared before the wake-up datagram. The echoer may be blocked in receive; "bye"
    // releases it, and it then finds echo false. In the other order it could block again until the
    // receive limit.
    echo = false;
    peer.send_to(peer.address(), "bye");
    echoer.join();
}

// An immediate send failure is only returned: on_close is never called from inside send.
TEST_F(UdpSocketTest, FailedConnectIsReportedLaterAndAFailedSendOnlyReturns) {
    SocketEvents events;
    auto s = make();
    // A link-local peer without an interface: the kernel refuses the connect, nothing is sent.
    ASSERT_FALSE(connect(*s, events, SocketAddress("fe80::1", 53)));
    ASSERT_TRUE(events.wait_closed());
    EXPECT_FALSE(events.called_inside);
    EXPECT_EQ(events.connected, 0);
    auto error = events.first_close();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, SE_GENERIC_ERROR);
    ASSERT_TRUE(error->cause);

    auto send_error = loop.run([&] {
        events.in_call = true;
        uint8_t b = 0;
        auto error = s->send({&b, 1});
        events.in_call = false;
        return error;
    });
    ASSERT_TRUE(send_error);
    EXPECT_EQ(send_error->code, SE_GENERIC_ERROR);
    // Three empty turns give a close wrongly queued by the failed send time to arrive; the count
    // of 1 is the connect failure alone.
    for (int i = 0; i < 3; ++i) {
        loop.run([] {});
    }
    EXPECT_EQ(events.close_count(), 1u);
    EXPECT_FALSE(events.called_inside);
    destroy(s);
}

TEST_F(UdpSocketTest, ReceivingFollowsTheReadCallback) {
    UdpPeer peer;
    SocketEvents events;
    auto s = make();
    ASSERT_FALSE(connect(*s, events, peer.address()));
    ASSERT_TRUE(events.wait_connected());
    SocketAddress local = loop.run([&] {
        // Receiving is switched off before the peer sends, so the datagram cannot be read early.
        s->set_callbacks(events.callbacks(false));
        return TcpListener::local_address(*s->get_fd());
    });
    peer.send_to(local, "held");
    // the datagram waits in the kernel over several loop turns while receiving is off
    int pending = 0;
    for (int i = 0; i < 50 && pending == 0; ++i) {
        pending = loop.run([&] {
            int n = 0;
            // For a UDP socket FIONREAD gives the size of the next waiting datagram, so 4 means
            // "held" has arrived and is still unread.
            ioctl(*s->get_fd(), FIONREAD, &n);
            return n;
        });
    }
    ASSERT_EQ(pending, 4);
    for (int i = 0; i < 5; ++i) {
        loop.run([] {});
    }
    EXPECT_EQ(events.reads, 0);
    loop.run([&] {
        s->set_callbacks(events.callbacks(true));
    });
    ASSERT_TRUE(events.wait([](SocketEvents &e) {
        return e.reads > 0;
    }));
    EXPECT_EQ(events.received(), (std::vector<uint8_t>{'h', 'e', 'l', 'd'}));
    destroy(s);
}

TEST_F(UdpSocketTest, PortUnreachableOnlyLogsAndTheTimeOutEnds) {
    LogCapture log(LOG_LEVEL_DEBUG);
    SocketEvents events;
    auto s = make();
    ASSERT_FALSE(connect(*s, events, unused_loopback_port(), 300ms));
    // A UDP connect exchanges no packets, so it succeeds even though nobody listens. The refusal
    // comes back after the send, as a read error that must not close the socket; the 300 ms
    // time-out does.
    ASSERT_TRUE(events.wait_connected());
    loop.run([&] {
        uint8_t b = 0;
        s->send({&b, 1});
    });
    ASSERT_TRUE(events.wait_closed());
    EXPECT_EQ(events.first_close()->code, SE_TIMED_OUT);
    EXPECT_TRUE(log.contains("UdpSocket on_read: Read error: connection refused"));
    destroy(s);
}

} // namespace

// Datagrams read one after another, to one socket or to two on the same loop, each keep their
// own bytes; the largest IPv4 datagram arrives whole.
TEST_F(UdpSocketTest, DatagramsBackToBackKeepTheirOwnBytes) {
    UdpPeer peer;
    SocketEvents events_a;
    SocketEvents events_b;
    auto a = make();
    auto b = make();
    ASSERT_FALSE(connect(*a, events_a, peer.address()));
    ASSERT_FALSE(connect(*b, events_b, peer.address()));
    ASSERT_TRUE(events_a.wait_connected());
    ASSERT_TRUE(events_b.wait_connected());
    // The peer reads the byte from a before b sends, so each sender address is matched to the
    // right socket.
    EXPECT_FALSE(loop.run([&] {
        return a->send({reinterpret_cast<const uint8_t *>("a"), 1});
    }));
    SocketAddress from_a = peer.receive().second;
    EXPECT_FALSE(loop.run([&] {
        return b->send({reinterpret_cast<const uint8_t *>("b"), 1});
    }));
    SocketAddress from_b = peer.receive().second;
    ASSERT_TRUE(from_a.valid());
    ASSERT_TRUE(from_b.valid());

    // 65507 is the IPv4 maximum of 65535 less 20 bytes of IP header and 8 of UDP header. Short
    // texts follow long ones so that leftover bytes or a wrong length in a reused buffer would
    // show.
    const std::vector<std::string> to_a{std::string(65507, 'x'), "first", std::string(3000, 'y'), "z"};
    const std::vector<std::string> to_b{"second", std::string(1200, 'w'), std::string(70, 'v')};
    for (size_t i = 0; i < std::max(to_a.size(), to_b.size()); ++i) {
        if (i < to_a.size()) {
            peer.send_to(from_a, to_a[i]);
        }
        if (i < to_b.size()) {
            peer.send_to(from_b, to_b[i]);
        }
    }
    ASSERT_TRUE(events_a.wait([&](SocketEvents &e) {
        return e.reads >= int(to_a.size());
    }));
    ASSERT_TRUE(events_b.wait([&](SocketEvents &e) {
        return e.reads >= int(to_b.size());
    }));
    for (auto [events, sent] : {std::pair{&events_a, &to_a}, std::pair{&events_b, &to_b}}) {
        std::scoped_lock l(events->mutex);
        ASSERT_EQ(events->chunks.size(), sent->size());
        for (size_t i = 0; i < sent->size(); ++i) {
            EXPECT_EQ(std::string(events->chunks[i].begin(), events->chunks[i].end()), (*sent)[i]) << i;
        }
    }
    destroy(a);
    destroy(b);
}
