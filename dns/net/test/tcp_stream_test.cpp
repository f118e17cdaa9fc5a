/*
 * Drives a plain TCP stream against loopback peers and checks when its callbacks fire, how its
 * time-out is armed and restarted, and what refusal, end of stream, reset and early destruction
 * lead to. Connecting, sending and destroying run on the loop thread, and a SocketEvents recorder
 * carries the reports to the test thread. Where the peer has to act, a server thread plays it and
 * is joined before the test ends. Empty loop.run calls give the loop extra turns, so that a late
 * or repeated report would show up before the counts are checked.
 */
#include <memory>
#include <thread>

#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include "dns/net/socket_factory.h"
#include "dns/net/tcp_stream.h"
#include "socket_events.h"

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

class TcpStreamTest : public ::testing::Test {
protected:
    // Built directly rather than by a factory, with an empty prepare callback, so no hook takes
    // part.
    std::unique_ptr<Socket> make() {
        return std::make_unique<TcpStream>(SocketParameters{utils::TP_TCP, {}, false}, Socket::PrepareFdCallback{});
    }
    /** Connects on the loop thread; returns connect's own result. */
    Error<SocketError> connect(Socket &s, SocketEvents &events, const SocketAddress &peer,
            std::optional<std::chrono::microseconds> timeout = std::nullopt, bool read = true) {
        return loop.run([&] {
            AddressVariant addr = peer;
            // Brackets the call so that `called_inside` reveals a callback made from within
            // connect.
            events.in_call = true;
            auto error = s.connect({loop.get(), &addr, events.callbacks(read), timeout});
            events.in_call = false;
            return error;
        });
    }
    void destroy(std::unique_ptr<Socket> &s) {
        loop.run([&] {
            s.reset();
        });
    }

    RunningLoop loop;
};

TEST_F(TcpStreamTest, RefusedPortIsReportedLaterAsConnectionRefused) {
    SocketEvents events;
    auto s = make();
    // Connect itself succeeds even though nobody listens; the refusal arrives through on_close in
    // a later turn, which the `called_inside` check below confirms.
    ASSERT_FALSE(connect(*s, events, unused_loopback_port()));
    ASSERT_TRUE(events.wait_closed());
    auto error = events.first_close();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, SE_CONNECTION_REFUSED);
    EXPECT_EQ(events.connected, 0);
    EXPECT_FALSE(events.called_inside);
    destroy(s);
}

TEST_F(TcpStreamTest, TimeOutIsArmedInWholeMilliseconds) {
    TcpListener listener;
    // Fractions of a millisecond are dropped: 2500 us arms 2 ms, 999 us arms 0 ms and 3,000,000 us
    // arms 3000 ms.
    for (auto [timeout, ms] : {std::pair{2500us, 2}, std::pair{999us, 0}, std::pair{3'000'000us, 3000}}) {
        SocketEvents events;
        auto s = make();
        std::vector<uint64_t> due = loop.run([&] {
            AddressVariant addr = listener.address();
            s->connect({loop.get(), &addr, events.callbacks(), timeout});
            // Read in the same loop call as connect, before loop time moves on, so the remaining
            // time equals the armed one.
            auto due = active_timer_due_times(loop->handle());
            s.reset();
            return due;
        });
        // The whole list is compared: there must be exactly one active timer, even for the 0 ms
        // case.
        EXPECT_EQ(due, (std::vector<uint64_t>{uint64_t(ms)})) << timeout.count();
    }
}

TEST_F(TcpStreamTest, SendsRestartTheTimeOutReadsDoNot) {
    TcpListener listener;
    // For every byte the sender sends, the server writes one byte to the reader.
    std::thread server([&] {
        // Roles follow the order of accepting, so the sender has to be connected before the reader
        // starts.
        int sender = listener.accept_one();
        int reader = listener.accept_one();
        uint8_t b;
        // Ends when the sender's connection closes, so the sender must be destroyed before the
        // thread is joined.
        while (recv(sender, &b, 1, 0) == 1) {
            send(reader, &b, 1, MSG_NOSIGNAL);
        }
        close(sender);
        close(reader);
    });
    SocketEvents sender_events, reader_events;
    auto sender = make();
    auto reader = make();
    ASSERT_FALSE(connect(*sender, sender_events, listener.address(), 2s, false));
    ASSERT_TRUE(sender_events.wait_connected());
    // Bytes reach the reader about every 200 ms, well within its 1 s limit, so a time-out here
    // proves that reads do not restart the timer.
    ASSERT_FALSE(connect(*reader, reader_events, listener.address(), 1s));
    ASSERT_TRUE(reader_events.wait_connected());

    // 15 sends 200 ms apart: 3 s, well past the sender's 2 s time-out.
    Waiter<bool> sent_all;
    // Runs on the loop thread and reschedules itself. Starting from 14 it sends for 14 down to 0,
    // which is 15 sends with 14 gaps between them.
    std::function<void(int)> send_next = [&](int left) {
        uint8_t b = 'x';
        sender->send({&b, 1});
        if (left == 0) {
            sent_all.set(true);
            return;
        }
        // `left` is captured by value because this call has returned by the time the timer fires.
        // The rest is captured by reference and stays alive while the test waits for `sent_all`.
        loop->schedule(200ms, [&, left] {
            send_next(left - 1);
        });
    };
    loop->submit([&] {
        send_next(14);
    });
    ASSERT_TRUE(sent_all.wait());
    ASSERT_TRUE(reader_events.wait_closed());
    EXPECT_EQ(reader_events.first_close()->code, SE_TIMED_OUT);
    EXPECT_GT(reader_events.reads, 0);
    // one time-out only, and none for the sender
    loop.run([] {});
    EXPECT_EQ(reader_events.close_count(), 1u);
    EXPECT_EQ(sender_events.close_count(), 0u) << sender_events.first_close()->str();
    destroy(sender);
    destroy(reader);
    server.join();
}

TEST_F(TcpStreamTest, EndOfStreamClosesWithoutError) {
    TcpListener listener;
    std::thread server([&] {
        int fd = listener.accept_one();
        send(fd, "hi", 2, MSG_NOSIGNAL);
        close(fd);
    });
    SocketEvents events;
    auto s = make();
    ASSERT_FALSE(connect(*s, events, listener.address(), 5s));
    ASSERT_TRUE(events.wait_closed());
    server.join();
    // Bytes sent before the close must be delivered, not lost with the end of the stream.
    EXPECT_EQ(events.received(), (std::vector<uint8_t>{'h', 'i'}));
    // The wait above has shown that a close took place, so null here means a close without error.
    EXPECT_FALSE(events.first_close());
    EXPECT_EQ(events.connected, 1);
    // the time-out was cleared with the end of the stream
    EXPECT_TRUE(loop.run([&] {
        return active_timer_due_times(loop->handle());
    }).empty());
    destroy(s);
}

TEST_F(TcpStreamTest, DestroyedWhileConnectingCallsNothing) {
    TcpListener listener;
    SocketEvents events;
    // One peer would accept and the other would refuse, which covers both outcomes that could
    // still be pending.
    for (const SocketAddress &peer : {listener.address(), unused_loopback_port()}) {
        loop.run([&] {
            // Destroyed at the end of this lambda, before the loop gets to handle either outcome.
            auto s = make();
            AddressVariant addr = peer;
            s->connect({loop.get(), &addr, events.callbacks(), 1s});
        });
    }
    // a few later turns: neither the connect nor the refusal report reaches anyone
    for (int i = 0; i < 5; ++i) {
        loop.run([] {});
    }
    EXPECT_EQ(events.connected, 0);
    EXPECT_EQ(events.close_count(), 0u);
}

TEST_F(TcpStreamTest, SecondConnectAndNamedPeerAreRefused) {
    TcpListener listener;
    SocketEvents events;
    auto s = make();
    ASSERT_FALSE(connect(*s, events, listener.address()));
    ASSERT_TRUE(events.wait_connected());
    ASSERT_EQ(events.connected, 1);
    // A second connect on a live stream fails at once with an error of its own.
    auto again = connect(*s, events, listener.address());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, SE_ALREADY_CONNECTED);
    EXPECT_EQ(again->description(), "Socket slready connected");

    // A fresh stream, so the error below is about the named peer and not about an earlier
    // connection. Names are rejected in connect itself, without a lookup.
    auto other = make();
    auto named = loop.run([&] {
        AddressVariant addr = NamePort{"dns.test", 53};
        return other->connect({loop.get(), &addr, events.callbacks(), std::nullopt});
    });
    ASSERT_TRUE(named);
    EXPECT_EQ(named->description(), "Invalid socket parameters: Peer must be a socket address");
    destroy(s);
    destroy(other);
}

TEST_F(TcpStreamTest, ReadingFollowsTheReadCallback) {
    TcpListener listener;
    int server_fd = -1;
    std::thread server([&] {
        server_fd = listener.accept_one();
    });
    SocketEvents events;
    auto s = make();
    ASSERT_FALSE(connect(*s, events, listener.address(), std::nullopt, false));
    ASSERT_TRUE(events.wait_connected());
    // Joining makes the descriptor stored by the thread visible here.
    server.join();
    send(server_fd, "abc", 3, MSG_NOSIGNAL);
    // the bytes wait in the kernel over several loop turns while reading is off
    int pending = 0;
    for (int i = 0; i < 50 && pending < 3; ++i) {
        // FIONREAD gives the number of unread bytes in the kernel's buffer. Polling stops when all
        // three have arrived; a stream that was reading would drain them and the count would not
        // stay at 3.
        pending = loop.run([&] {
            int n = 0;
            ioctl(*s->get_fd(), FIONREAD, &n);
            return n;
        });
    }
    ASSERT_EQ(pending, 3);
    for (int i = 0; i < 5; ++i) {
        loop.run([] {});
    }
    EXPECT_EQ(events.reads, 0);
    loop.run([&] {
        // Installing a read callback starts the reading, and the bytes that were waiting are
        // delivered.
        s->set_callbacks(events.callbacks(true));
    });
    ASSERT_TRUE(events.wait([](SocketEvents &e) {
        return e.reads > 0;
    }));
    EXPECT_EQ(events.received(), (std::vector<uint8_t>{'a', 'b', 'c'}));
    close(server_fd);
    destroy(s);
}

// A write that fails later is reported once, with its cause, instead of being dropped.
TEST_F(TcpStreamTest, FailedWriteIsReportedOnceThroughOnClose) {
    TcpListener listener;
    Waiter<bool> client_connected;
    std::thread server([&] {
        int fd = listener.accept_one();
        // Holds the reset back until the client has seen on_connected, which could otherwise be
        // lost to it.
        client_connected.wait();
        // Lingering switched on with zero seconds makes close send a reset instead of an orderly
        // end of stream.
        linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        close(fd);
    });
    SocketEvents events;
    auto s = make();
    // not reading, so the reset is seen only by the writes
    ASSERT_FALSE(connect(*s, events, listener.address(), std::nullopt, false));
    ASSERT_TRUE(events.wait_connected());
    ASSERT_EQ(events.connected, 1);
    client_connected.set(true);
    // After the join the peer's descriptor is closed, so the writes below go to a connection that
    // has been reset.
    server.join();
    events.on_close_hook = [&] {
        s.reset(); // the owner may destroy the stream inside on_close
    };
    loop.run([&] {
        uint8_t data[100] = {};
        // `s` is tested on each pass because the hook empties it if a close is reported meanwhile.
        // Each send returns no error, as the failure is reported through on_close.
        for (int i = 0; i < 3 && s; ++i) {
            EXPECT_FALSE(s->send({data, sizeof(data)}));
        }
    });
    ASSERT_TRUE(events.wait_closed());
    for (int i = 0; i < 3; ++i) {
        loop.run([] {});
    }
    // Several writes were queued on the broken connection, yet a single close may come out of
    // them.
    EXPECT_EQ(events.close_count(), 1u);
    auto error = events.first_close();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, SE_GENERIC_ERROR);
    ASSERT_TRUE(error->cause);
    std::string text = error->str();
    EXPECT_NE(text.find("Failed to write data\nCaused by: "), std::string::npos) << text;
    // Either cause can appear: a write may meet the pending reset or find the connection already
    // shut.
    EXPECT_TRUE(text.find("connection reset by peer") != std::string::npos || text.find("broken pipe") != std::string::npos)
            << text;
}

} // namespace
