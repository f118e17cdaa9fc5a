/*
 * Runs a real SOCKS5 listener on loopback and checks both what clients read from their sockets and
 * which events the engine raises. The fixture's tests call the engine inside loop.run(), while
 * client sockets are used directly from the test. handler() turns events into records in `events`
 * under `mutex`, and wait_event() searches those by kind, id and position. A typical test calls
 * start(), sends raw protocol bytes, waits for the connect request, answers it with complete() and
 * then checks reads, replies or the close. UDP tests first get a relay address from
 * open_association() and send their datagrams there.
 */
#include "net/socks5_listener.h"

#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "socks5_test_client.h"

using namespace qv;
using namespace qv::test;

namespace {

// A copy of one event that can still be read after the handler has returned: `dst` and `src` are
// copied from behind the event's pointers, `data` and `app` into own buffers. Fields that an event
// kind does not carry keep their defaults, so a close record has just its id and error set.
struct Recorded {
    int event;
    uint64_t id = 0;
    int protocol = 0;
    Socks5Destination dst;
    std::string app;
    SocketAddress src;
    int error = 0;
    Uint8Vector data;
};

class Socks5ListenerTest : public ::testing::Test {
protected:
    // The engine was given the manager in its config, so it is stopped and destroyed before the
    // manager goes. Stopping may still raise close events, so this has to happen while the
    // fixture's members are alive. `engine` is null when a test never started one.
    void TearDown() override {
        loop.run([this] {
            if (engine != nullptr) {
                socks5_listener_stop(engine);
                socks5_listener_destroy(engine);
            }
        });
        loop.run([this] {
            socket_manager_destroy(manager);
        });
    }

    void start(std::string_view username = {}, std::string_view password = {}, SocketAddress listen = {}) {
        loop.run([&] {
            manager = socket_manager_create();
            Socks5ListenerConfig config;
            config.loop = loop.loop;
            config.listen_address = listen;
            config.timeout = 60000;
            config.socket_manager = manager;
            config.username = username;
            config.password = password;
            Socks5ListenerHandler handler{&Socks5ListenerTest::handler, this};
            engine = socks5_listener_create(&config, &handler);
            ASSERT_NE(engine, nullptr);
            ASSERT_EQ(socks5_listener_start(engine), SOCKS5L_START_OK);
            // Read after the start because the configured port may be 0: the real port exists once
            // the socket is bound, and tests connect to this address.
            address = socks5_listener_listen_address(engine);
        });
    }

    // `data` points to a different type for each event, so the cast in a case must match its
    // event. `arg` is the fixture passed in start().
    static void handler(void *arg, int event, void *data) {
        auto *self = static_cast<Socks5ListenerTest *>(arg);
        Recorded r;
        r.event = event;
        switch (event) {
        // Here the engine asks instead of telling: the id is written back through `data`, counting
        // up from 1, so no two connections of a test share one. It returns without a record, which
        // keeps these calls out of count().
        case SOCKS5L_EVENT_GENERATE_CONN_ID:
            *static_cast<uint64_t *>(data) = self->next_id++;
            return;
        case SOCKS5L_EVENT_CONNECT_REQUEST: {
            auto *e = static_cast<Socks5ConnectRequestEvent *>(data);
            r.id = e->id;
            r.protocol = e->protocol;
            r.dst = *e->dst;
            r.app = std::string(e->app_name);
            r.src = *e->src;
            break;
        }
        case SOCKS5L_EVENT_CONNECTION_ACCEPTED:
            r.id = *static_cast<uint64_t *>(data);
            // Accepted connections start reading, as the tunnel does.
            if (self->read_on_accept) {
                socks5_listener_turn_read(self->engine, r.id, true);
            }
            break;
        case SOCKS5L_EVENT_READ: {
            auto *e = static_cast<Socks5ReadEvent *>(data);
            r.id = e->id;
            r.data.assign(e->data, e->data + e->length);
            // The result goes back in the event itself and says that the whole chunk was taken.
            e->result = int(e->length);
            break;
        }
        case SOCKS5L_EVENT_CONNECTION_CLOSED: {
            auto *e = static_cast<Socks5ConnectionClosedEvent *>(data);
            r.id = e->id;
            r.error = e->error;
            break;
        }
        // Other kinds leave no record, so a test that wants to wait for one needs a case above
        // first.
        default:
            return;
        }
        {
            // The lock is taken after the switch, so turn_read() above runs without it. If that
            // call raised a read event on the spot, the nested handler could still take the mutex;
            // its record would then stand before the accept's. The block ends before notify_all(),
            // so a woken waiter does not find the mutex held here.
            std::scoped_lock l(self->mutex);
            self->events.push_back(r);
        }
        self->cv.notify_all();
    }

    /** The first recorded event of that kind (and id, when given), waiting for it. */
    std::optional<Recorded> wait_event(int event, std::optional<uint64_t> id = std::nullopt, size_t nth = 0) {
        // The predicate scans from the oldest record each time, so an event that came before the
        // call is found too. Records are never removed: asking twice with the same arguments gives
        // the same event, and a later one needs a higher `nth`, counted from 0. `found` stays
        // empty if the wait ends without a match.
        std::optional<Recorded> found;
        wait_until(mutex, cv, [&] {
            size_t seen = 0;
            for (const Recorded &r : events) {
                // `seen` advances for matching records alone, because && stops earlier for the
                // others.
                if (r.event == event && (!id || r.id == *id) && seen++ == nth) {
                    found = r;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // A snapshot that does not wait. An expected 0 proves something only after a later effect of
    // the same input has been observed.
    size_t count(int event) {
        std::scoped_lock l(mutex);
        return std::count_if(events.begin(), events.end(), [&](const Recorded &r) {
            return r.event == event;
        });
    }

    void complete(uint64_t id, int result) {
        loop.run([&] {
            socks5_listener_complete_connect_request(engine, id, result);
        });
    }

    /** Connects, negotiates without authentication and returns the connect request. */
    std::optional<Recorded> open_request(Fd &client, const Uint8Vector &request) {
        // Requests are numbered from 0, so the count so far is the index of the next one. This
        // picks this client's request and not an earlier one, provided no other client opens a
        // request meanwhile.
        size_t before = count(SOCKS5L_EVENT_CONNECT_REQUEST);
        client = tcp_connect(address);
        // The greeting offers one method, 0 for no authentication, and the request follows without
        // waiting for the answer, so the listener has to keep the bytes behind the greeting.
        send_all(client.get(), bytes({5, 1, 0}) + request);
        EXPECT_EQ(recv_exact(client.get(), 2), bytes({5, 0}));
        return wait_event(SOCKS5L_EVENT_CONNECT_REQUEST, std::nullopt, before);
    }

    /** Negotiates a UDP ASSOCIATE on `control` and returns the relay's address. */
    SocketAddress open_association(Fd &control) {
        // The caller owns `control` and has to keep it open while it uses the relay, since the
        // association ends with its control connection.
        control = tcp_connect(address);
        send_all(control.get(), bytes({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
        // Two bytes of method choice and ten of reply: version, result, reserved, address type,
        // four of IPv4 address and two of port.
        Uint8Vector reply = recv_exact(control.get(), 12);
        EXPECT_EQ(reply.size(), 12u);
        // ASSERT cannot be used in a function that returns a value, so the size is tested again
        // before bytes 10 and 11 are read. The empty address has port 0, which callers check for.
        if (reply.size() != 12) {
            return {};
        }
        EXPECT_EQ(Uint8Vector(reply.begin(), reply.begin() + 10), bytes({5, 0, 5, 0, 0, 1, 127, 0, 0, 1}));
        // The port comes high byte first: 0x1f and 0x90 give 0x1f90, 8080.
        return SocketAddress("127.0.0.1", uint16_t(reply[10] << 8 | reply[11]));
    }

    // Declared first and so destroyed last: `events`, `cv` and `mutex` are gone before it.
    // TearDown() therefore has to destroy the engine, which calls handler(), before the members
    // go.
    Socks5LoopThread loop;
    // The handler reads this without the lock, so set it before start().
    bool read_on_accept = true;
    SocketManager *manager = nullptr;
    Socks5Listener *engine = nullptr;
    SocketAddress address;
    uint64_t next_id = 1;
    // Guards `events`; `next_id` and `read_on_accept` are used outside it.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Recorded> events;
};

// Nothing has to listen here: the engine reports the destination and the test itself decides the
// answer.
const SocketAddress DST("127.0.0.1", 80);

// A UDP header has the layout of a connect request from the address type on, so just the first
// three bytes change: two reserved zeros and the fragment number. For an IPv4 destination the
// header takes 10 bytes.
Uint8Vector udp_datagram(const SocketAddress &dst, std::string_view payload, int frag = 0) {
    Uint8Vector d = connect_request(dst);
    d[0] = 0;
    d[1] = 0;
    d[2] = uint8_t(frag);
    return d + payload;
}

void send_to(int fd, const SocketAddress &to, const Uint8Vector &d) {
    ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, to.c_sockaddr(), to.c_socklen()), ssize_t(d.size()));
}

} // namespace

TEST(Socks5ListenerCreate, RefusesUnsafeOrHalfCredentials) {
    Socks5LoopThread loop;
    std::vector<std::string> lines;
    Logger::set_callback([&](LogLevel, std::string_view line) {
        lines.emplace_back(line);
    });
    struct Case {
        const char *name;
        const char *address;
        std::string_view username;
        std::string_view password;
        bool created;
    } cases[] = {
            {"non-loopback without user", "192.168.1.10", {}, {}, false},
            {"any address without user", "0.0.0.0", {}, {}, false},
            {"user only", "127.0.0.1", "user", {}, false},
            {"password only", "127.0.0.1", {}, "pass", false},
            {"non-loopback with credentials", "192.168.1.10", "user", "pass", true},
            {"default address", nullptr, {}, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Socks5ListenerConfig config;
        config.loop = loop.loop;
        // A null address leaves the config's default in place, which has to come out as 127.0.0.1.
        // Its port still reads 0 because nothing was bound.
        if (c.address != nullptr) {
            config.listen_address = SocketAddress(c.address, 0);
        }
        config.username = c.username;
        config.password = c.password;
        Socks5ListenerHandler handler{[](void *, int, void *) {}, nullptr};
        Socks5Listener *engine = socks5_listener_create(&config, &handler);
        EXPECT_EQ(engine != nullptr, c.created);
        if (engine != nullptr && c.address == nullptr) {
            EXPECT_EQ(socks5_listener_listen_address(engine).str(), "127.0.0.1:0");
        }
        // Four of the six cases get here with a null engine, so destroy has to accept null.
        socks5_listener_destroy(engine);
    }
    // The callback holds a reference to the local `lines`, so it is removed before the ASSERT
    // below, which could leave the test early.
    Logger::set_callback({});
    ASSERT_FALSE(lines.empty());
    // The first log line belongs to the first case, so that case has to stay at the top of the
    // table.
    EXPECT_EQ(lines[0],
            "SOCKS5_LISTENER socks5_listener_create: Username must be set if listening on a non-loopback address");
}

TEST_F(Socks5ListenerTest, StartReportsAddressInUse) {
    start();
    loop.run([&] {
        Socks5ListenerConfig config;
        config.loop = loop.loop;
        // `address` has the port the first engine really got. With port 0 the system would pick a
        // free one and there would be no conflict. Creation succeeds; the clash shows at the
        // start.
        config.listen_address = address;
        Socks5ListenerHandler handler{[](void *, int, void *) {}, nullptr};
        Socks5Listener *second = socks5_listener_create(&config, &handler);
        EXPECT_EQ(socks5_listener_start(second), SOCKS5L_START_ADDR_IN_USE);
        socks5_listener_destroy(second);
    });
}

// Clients may send everything up to the request in one segment, or dribble it byte by byte.
TEST_F(Socks5ListenerTest, NegotiatesPipelinedAndSplitMessages) {
    start("alice", "secret");
    // Version 1, then each string behind its length byte. The greeting below offers the single
    // method 2, username and password.
    Uint8Vector auth = bytes({1, 5}) + "alice" + bytes({6}) + "secret";
    Uint8Vector all = bytes({5, 1, 2}) + auth + connect_request(DST);
    for (bool split : {false, true}) {
        SCOPED_TRACE(split ? "byte by byte" : "one segment");
        Fd client = tcp_connect(address);
        if (split) {
            for (uint8_t b : all) {
                send_all(client.get(), Uint8View(&b, 1));
            }
        } else {
            send_all(client.get(), all);
        }
        // The method choice {5, 2} and the login result {1, 0}. Nothing follows them, because the
        // request is left unanswered.
        EXPECT_EQ(recv_exact(client.get(), 4), bytes({5, 2, 1, 0}));
        // The first pass leaves its request in `events`, so the second pass looks for index 1.
        auto request = wait_event(SOCKS5L_EVENT_CONNECT_REQUEST, std::nullopt, split ? 1 : 0);
        ASSERT_TRUE(request.has_value());
        // IP protocol numbers: 6 is TCP; the UDP tests expect 17.
        EXPECT_EQ(request->protocol, 6);
        EXPECT_EQ(request->dst.address, DST);
        EXPECT_EQ(request->src, local_address(client.get()));
    }
}

TEST_F(Socks5ListenerTest, ConnectSuccessRelaysBothWays) {
    start();
    Fd client;
    // Address type 0xf3 is a host name (3) with an application name in front: length 4, "curl",
    // length 9, "localhost", then port 0x01bb, 443.
    Uint8Vector request = bytes({5, 1, 0, 0xf3, 4}) + "curl" + bytes({9}) + "localhost" + bytes({0x01, 0xbb});
    auto r = open_request(client, request);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->dst.kind, Socks5Destination::HOST_NAME);
    EXPECT_EQ(r->dst.host, "localhost");
    EXPECT_EQ(r->dst.port, 443);
    EXPECT_EQ(r->app, "curl");

    // Data the client sends before the answer waits until the connection is accepted.
    send_all(client.get(), bytes({'e', 'a', 'r', 'l', 'y'}));
    complete(r->id, S5LCR_SUCCESS);
    uint16_t port = address.port();
    // 4 + 1 + 9 + 2 = 16 bytes. The reply repeats the requested host name but carries the
    // listener's own port, not 443.
    EXPECT_EQ(recv_exact(client.get(), 16),
            bytes({5, 0, 0, 3, 9}) + "localhost" + bytes({uint8_t(port >> 8), uint8_t(port)}));
    ASSERT_TRUE(wait_event(SOCKS5L_EVENT_CONNECTION_ACCEPTED, r->id).has_value());
    auto read = wait_event(SOCKS5L_EVENT_READ, r->id);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->data, bytes({'e', 'a', 'r', 'l', 'y'}));

    Uint8Vector pong = bytes({'p', 'o', 'n', 'g'});
    loop.run([&] {
        EXPECT_EQ(socks5_listener_send_data(engine, r->id, pong.data(), pong.size()), 0);
    });
    EXPECT_EQ(recv_exact(client.get(), 4), pong);

    // Replacing the Fd closes the client's end, which the engine has to notice and report.
    client = Fd();
    auto closed = wait_event(SOCKS5L_EVENT_CONNECTION_CLOSED, r->id);
    ASSERT_TRUE(closed.has_value());
    // A caller may still hold the id after the close event: sending on it has to fail with -1, and
    // the flow control query has to give an empty send buffer.
    loop.run([&] {
        EXPECT_EQ(socks5_listener_send_data(engine, r->id, pong.data(), pong.size()), -1);
        Socks5FlowCtrlInfo info = socks5_listener_flow_ctrl_info(engine, r->id);
        EXPECT_EQ(info.send_buffer_size, 0u);
    });
}

TEST_F(Socks5ListenerTest, ConnectFailureRepliesAndCloses) {
    start();
    // The second byte of a SOCKS5 reply tells the client why: 5 is connection refused, 6 TTL
    // expired, 4 host unreachable.
    struct Case {
        int result;
        uint8_t rep;
    } cases[] = {{S5LCR_REFUSED, 5}, {S5LCR_DROPPED, 6}, {S5LCR_UNREACHABLE, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rep);
        Fd client;
        auto r = open_request(client, connect_request(DST));
        ASSERT_TRUE(r.has_value());
        complete(r->id, c.result);
        Uint8Vector reply = recv_exact(client.get(), 10);
        ASSERT_EQ(reply.size(), 10u);
        EXPECT_EQ(reply[1], c.rep);
        // Bytes 3 to 7 are address type 1 and 127.0.0.1. The port in bytes 8 and 9 is not
        // compared.
        EXPECT_EQ(Uint8Vector(reply.begin() + 3, reply.begin() + 8), bytes({1, 127, 0, 0, 1}));
        EXPECT_TRUE(wait_closed(client.get()));
        EXPECT_TRUE(wait_event(SOCKS5L_EVENT_CONNECTION_CLOSED, r->id).has_value());
    }
}

// Bad input of every kind gets an answer where the protocol has one and a closed connection,
// never a connect request; the engine keeps serving afterwards.
TEST_F(Socks5ListenerTest, RefusesBadClients) {
    start();
    // 255 methods, none of them acceptable, then 100000 bytes that belong to no message. The
    // refusal still has to reach the client although so much input lies behind the greeting.
    Uint8Vector oversized = bytes({5, 255}) + Uint8Vector(255, 0x01) + Uint8Vector(100000, 0xaa);
    // `reply` is compared as a prefix: the unknown address type lists four bytes of a longer
    // answer. `half_close` is for truncated messages, which the listener would otherwise go on
    // waiting to complete; the end of input tells it that no more will come.
    struct Case {
        const char *name;
        Uint8Vector input;
        Uint8Vector reply;
        bool half_close;
    } cases[] = {
            {"no acceptable method", bytes({5, 2, 0x01, 0x02}), bytes({5, 0xff}), false},
            {"http instead of socks", bytes({'G', 'E', 'T', ' ', '/'}), bytes({5, 0xff}), false},
            {"oversized greeting", oversized, bytes({5, 0xff}), false},
            {"bind", bytes({5, 1, 0}) + connect_request(DST, 2),
                    bytes({5, 0, 5, 7, 0, 1, 127, 0, 0, 1, uint8_t(address.port() >> 8), uint8_t(address.port())}),
                    false},
            {"unknown address type", bytes({5, 1, 0, 5, 1, 0, 9, 1, 2, 3, 4}), bytes({5, 0, 5, 8}), false},
            {"truncated greeting", bytes({5, 3, 0}), {}, true},
            {"truncated request", bytes({5, 1, 0, 5, 1, 0, 3, 200, 'a'}), bytes({5, 0}), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fd client = tcp_connect(address);
        send_all(client.get(), c.input);
        if (c.half_close) {
            shutdown(client.get(), SHUT_WR);
        }
        EXPECT_EQ(recv_exact(client.get(), c.reply.size()), c.reply);
        EXPECT_TRUE(wait_closed(client.get()));
    }
    // Each bad connection was seen closed first, so a request from one of them would already be
    // recorded.
    EXPECT_EQ(count(SOCKS5L_EVENT_CONNECT_REQUEST), 0u);
    Fd client;
    EXPECT_TRUE(open_request(client, connect_request(DST)).has_value());
    // The handler never heard of the refused connections, so it must not hear of their end either.
    // The good client is still open.
    EXPECT_EQ(count(SOCKS5L_EVENT_CONNECTION_CLOSED), 0u);
}

TEST_F(Socks5ListenerTest, UdpAssociation) {
    start();
    Fd control;
    SocketAddress relay = open_association(control);
    ASSERT_NE(relay.port(), 0);

    Fd udp = udp_bind("127.0.0.1");
    Fd stranger = udp_bind("127.0.0.2");
    auto send_to_relay = [&](int fd, const Uint8Vector &d) {
        send_to(fd, relay, d);
    };
    // The dropped datagrams go to dst2 and the good ones to dst1. If a bad one got through, it
    // would raise the first request and the check for dst1 would fail.
    SocketAddress dst1("198.51.100.7", 53);
    SocketAddress dst2("198.51.100.8", 53);
    // A fragment and a datagram from another host are dropped; datagrams in order on one
    // socket, so the flow's request below comes after both were looked at.
    send_to_relay(udp.get(), udp_datagram(dst2, "fragment", 1));
    send_to_relay(stranger.get(), udp_datagram(dst2, "stranger"));
    send_to_relay(udp.get(), udp_datagram(dst1, "one"));
    send_to_relay(udp.get(), udp_datagram(dst1, "two"));
    auto r = wait_event(SOCKS5L_EVENT_CONNECT_REQUEST);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->protocol, 17);
    EXPECT_EQ(r->dst.address, dst1);
    EXPECT_EQ(r->src, local_address(udp.get()));

    // Datagrams held until the answer are delivered in order once the flow is accepted.
    complete(r->id, S5LCR_SUCCESS);
    auto first = wait_event(SOCKS5L_EVENT_READ, r->id, 0);
    auto second = wait_event(SOCKS5L_EVENT_READ, r->id, 1);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(first->data, bytes({'o', 'n', 'e'}));
    EXPECT_EQ(second->data, bytes({'t', 'w', 'o'}));
    // Both datagrams went to one destination, so they share one flow and raise one request.
    EXPECT_EQ(count(SOCKS5L_EVENT_CONNECT_REQUEST), 1u);

    Uint8Vector answer = bytes({'a', 'n', 's'});
    loop.run([&] {
        EXPECT_EQ(socks5_listener_send_data(engine, r->id, answer.data(), answer.size()), 0);
        Socks5FlowCtrlInfo info = socks5_listener_flow_ctrl_info(engine, r->id);
        EXPECT_EQ(info.send_buffer_size, 65535u);
        EXPECT_EQ(info.send_window_size, 8388608u);
    });
    // The answer comes back with a header naming dst1, by which the client can tell its flows
    // apart.
    EXPECT_EQ(recv_datagram(udp.get()), udp_datagram(dst1, "ans"));

    // Anything on the control connection ends the association and its flows.
    send_all(control.get(), bytes({0}));
    EXPECT_TRUE(wait_closed(control.get()));
    auto closed = wait_event(SOCKS5L_EVENT_CONNECTION_CLOSED, r->id);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->error, -1);
}

// A relay port belongs to its association alone. Two sockets that may share a port (address
// reuse) get the same port from an ephemeral bind now and then, and the later one then takes
// the datagrams sent to the earlier: the DNS library's many associations at once lost
// queries so ("not the association's client port"). Shown deterministically by a socket
// that asks for the relay's port with address reuse, as the next relay would, and over many
// associations held at once.
TEST_F(Socks5ListenerTest, NoOtherSocketSharesARelayPort) {
    start();
    constexpr size_t ASSOCIATIONS = 200;
    std::vector<Fd> controls(ASSOCIATIONS);
    std::set<uint16_t> ports;
    // The vector keeps all control connections open to the end. Closing one would free its relay
    // port, and a repeated port would then prove nothing.
    for (Fd &control : controls) {
        SocketAddress relay = open_association(control);
        ASSERT_NE(relay.port(), 0);
        ports.insert(relay.port());
    }
    EXPECT_EQ(ports.size(), ASSOCIATIONS) << "two associations were given one relay port";

    SocketAddress relay("127.0.0.1", *ports.begin());
    // On Linux two UDP sockets can share a port through SO_REUSEADDR if both have set it, so this
    // bind fails as long as the relay's socket has not.
    Fd other(socket(AF_INET, SOCK_DGRAM, 0));
    int one = 1;
    ASSERT_EQ(setsockopt(other.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)), 0);
    EXPECT_NE(bind(other.get(), relay.c_sockaddr(), relay.c_socklen()), 0)
            << "another socket took the relay's port " << relay.port();
}

TEST_F(Socks5ListenerTest, UdpFlowDropsDatagramsWhileReadingIsOff) {
    read_on_accept = false;
    start();
    Fd control;
    SocketAddress relay = open_association(control);
    ASSERT_NE(relay.port(), 0);
    Fd udp = udp_bind("127.0.0.1");
    SocketAddress dst1("198.51.100.7", 53);
    SocketAddress dst2("198.51.100.8", 53);

    send_to(udp.get(), relay, udp_datagram(dst1, "one"));
    auto r = wait_event(SOCKS5L_EVENT_CONNECT_REQUEST);
    ASSERT_TRUE(r.has_value());
    complete(r->id, S5LCR_SUCCESS);
    ASSERT_TRUE(wait_event(SOCKS5L_EVENT_CONNECTION_ACCEPTED, r->id).has_value());

    // Accepted with reading off: "one" stays held, "two" is dropped. The request of a second
    // flow, sent after it on the same socket, shows that "two" has been looked at.
    send_to(udp.get(), relay, udp_datagram(dst1, "two"));
    send_to(udp.get(), relay, udp_datagram(dst2, "sync"));
    ASSERT_TRUE(wait_event(SOCKS5L_EVENT_CONNECT_REQUEST, std::nullopt, 1).has_value());

    loop.run([&] {
        // Reading is turned on by hand here because the handler did not do it at the accept; this
        // releases the held "one".
        socks5_listener_turn_read(engine, r->id, true);
    });
    auto first = wait_event(SOCKS5L_EVENT_READ, r->id, 0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->data, bytes({'o', 'n', 'e'}));
    send_to(udp.get(), relay, udp_datagram(dst1, "three"));
    auto second = wait_event(SOCKS5L_EVENT_READ, r->id, 1);
    ASSERT_TRUE(second.has_value());
    // "three" went out after "one" had been read, so finding it second shows that "two" was
    // dropped and not merely late.
    EXPECT_EQ(second->data, bytes({'t', 'h', 'r', 'e', 'e'}));
}

TEST_F(Socks5ListenerTest, UdpFlowWaitingForItsAnswerHoldsAtMost32KiB) {
    start();
    Fd control;
    SocketAddress relay = open_association(control);
    ASSERT_NE(relay.port(), 0);
    Fd udp = udp_bind("127.0.0.1");
    SocketAddress dst1("198.51.100.7", 53);
    SocketAddress dst2("198.51.100.8", 53);

    // The caps count whole datagrams (10 bytes of header here) and 48 bytes for each: 30174
    // bytes held; "d" would make 40232 and is dropped, "e" still fits (32232), "f" does not.
    struct Sent {
        char fill;
        size_t size;
    };
    // "f" counts 1000 + 58 bytes, and 32232 + 1058 = 33290 is over 32768. "e" shows that a drop
    // does not close the flow to smaller datagrams that still fit.
    for (Sent d : {Sent{'a', 10000}, Sent{'b', 10000}, Sent{'c', 10000}, Sent{'d', 10000}, Sent{'e', 2000},
                 Sent{'f', 1000}}) {
        send_to(udp.get(), relay, udp_datagram(dst1, std::string(d.size, d.fill)));
    }
    // The request for dst2 shows that "a" to "f" have been looked at, so the answer below cannot
    // arrive early and let them pass straight through.
    send_to(udp.get(), relay, udp_datagram(dst2, "sync"));
    auto r = wait_event(SOCKS5L_EVENT_CONNECT_REQUEST);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(wait_event(SOCKS5L_EVENT_CONNECT_REQUEST, std::nullopt, 1).has_value());

    complete(r->id, S5LCR_SUCCESS);
    send_to(udp.get(), relay, udp_datagram(dst1, "z"));
    // Each datagram as its fill byte and size.
    std::vector<std::string> got;
    for (size_t i = 0; i < 5; ++i) {
        auto read = wait_event(SOCKS5L_EVENT_READ, r->id, i);
        ASSERT_TRUE(read.has_value()) << i;
        ASSERT_FALSE(read->data.empty());
        // The fill byte is put in front of the size, so 10000 bytes of 'a' become "a10000".
        got.push_back(char(read->data[0]) + std::to_string(read->data.size()));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a10000", "b10000", "c10000", "e2000", "z1"}));
}

TEST_F(Socks5ListenerTest, UdpAssociationHoldsAtMost1MiBForWaitingFlows) {
    start();
    Fd control;
    SocketAddress relay = open_association(control);
    ASSERT_NE(relay.port(), 0);
    Fd udp = udp_bind("127.0.0.1");
    // A datagram of exactly 32 KiB with its 10-byte header and the 48 bytes counted for each.
    const std::string full(32768 - 10 - 48, 'x');
    std::vector<uint64_t> ids;
    // One full flow after another, each looked at before the next is sent: 32 flows fill the
    // association's 1 MiB, the 33rd flow is requested but its datagram is dropped.
    auto open_flow = [&](uint16_t port, const std::string &payload) {
        send_to(udp.get(), relay, udp_datagram(SocketAddress("198.51.100.7", port), payload));
        // `ids` has one entry for each request seen so far, so its size is the index of the
        // request this datagram raises. Waiting for it keeps one large datagram in the socket at a
        // time.
        auto r = wait_event(SOCKS5L_EVENT_CONNECT_REQUEST, std::nullopt, ids.size());
        ASSERT_TRUE(r.has_value());
        ids.push_back(r->id);
    };
    for (uint16_t i = 0; i < 33; ++i) {
        // The ASSERTs inside the lambda leave just the lambda; this macro ends the test as well.
        // Ports run from 1000 to 1032, so ids[32] is the flow to port 1032.
        ASSERT_NO_FATAL_FAILURE(open_flow(1000 + i, full));
    }
    complete(ids[32], S5LCR_SUCCESS);
    send_to(udp.get(), relay, udp_datagram(SocketAddress("198.51.100.7", 1032), "after"));
    auto first = wait_event(SOCKS5L_EVENT_READ, ids[32]);
    ASSERT_TRUE(first.has_value());
    // The five bytes of "after". Had the flow's first datagram been held, it would come first with
    // its 32710 bytes.
    EXPECT_EQ(first->data.size(), 5u);

    // A refused flow gives its share back: a new flow is held whole again.
    complete(ids[0], S5LCR_REFUSED);
    // Waiting for the close makes sure that the refused flow's share is free before the next
    // datagram arrives.
    ASSERT_TRUE(wait_event(SOCKS5L_EVENT_CONNECTION_CLOSED, ids[0]).has_value());
    ASSERT_NO_FATAL_FAILURE(open_flow(2000, full));
    complete(ids.back(), S5LCR_SUCCESS);
    auto held = wait_event(SOCKS5L_EVENT_READ, ids.back());
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->data.size(), full.size());
}

TEST_F(Socks5ListenerTest, UdpDatagramsWithoutPayloadAreHeldWithinTheCap) {
    start();
    Fd control;
    SocketAddress relay = open_association(control);
    ASSERT_NE(relay.port(), 0);
    Fd udp = udp_bind("127.0.0.1");
    SocketAddress dst("198.51.100.7", 53);
    // 4000 header-only datagrams, sent in small batches that the listener is seen to have read
    // (a datagram to a new destination raises its request), so the kernel drops none.
    for (uint16_t batch = 0; batch < 200; ++batch) {
        for (int i = 0; i < 20; ++i) {
            send_to(udp.get(), relay, udp_datagram(dst, ""));
        }
        // A fresh port for each batch, so each "sync" opens a new flow: batch 0 raises request 1,
        // since request 0 belongs to `dst`. The 200 syncs hold 62 bytes each, 12400 in all, far
        // below the association's 1 MiB.
        send_to(udp.get(), relay, udp_datagram(SocketAddress("198.51.100.8", 1000 + batch), "sync"));
        ASSERT_TRUE(wait_event(SOCKS5L_EVENT_CONNECT_REQUEST, std::nullopt, batch + 1u).has_value()) << batch;
    }
    auto r = wait_event(SOCKS5L_EVENT_CONNECT_REQUEST);
    ASSERT_TRUE(r.has_value());
    complete(r->id, S5LCR_SUCCESS);
    // Each counts its 10 bytes of header and 48 for what holding it costs: 32768 / 58, 564
    // empty datagrams were held; once they are out, "z" comes next.
    constexpr size_t HELD = 564;
    // Positions count from 0, so HELD - 1 is the last held datagram: 564 * 58 = 32712 fits, and
    // one more would make 32770.
    ASSERT_TRUE(wait_event(SOCKS5L_EVENT_READ, r->id, HELD - 1).has_value());
    send_to(udp.get(), relay, udp_datagram(dst, "z"));
    auto last = wait_event(SOCKS5L_EVENT_READ, r->id, HELD);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->data, bytes({'z'}));
    // The sync flows are never accepted and so add no reads: 564 empty datagrams and "z".
    EXPECT_EQ(count(SOCKS5L_EVENT_READ), HELD + 1);
}

TEST_F(Socks5ListenerTest, StopClosesEveryConnection) {
    start();
    Fd a, b;
    auto ra = open_request(a, connect_request(DST));
    auto rb = open_request(b, connect_request(DST));
    ASSERT_TRUE(ra.has_value() && rb.has_value());
    // Neither request has been answered, so the stop has to close connections that still wait for
    // a decision.
    loop.run([&] {
        socks5_listener_stop(engine);
    });
    EXPECT_TRUE(wait_event(SOCKS5L_EVENT_CONNECTION_CLOSED, ra->id).has_value());
    EXPECT_TRUE(wait_event(SOCKS5L_EVENT_CONNECTION_CLOSED, rb->id).has_value());
    // One close for each connection, not a second one from another path.
    EXPECT_EQ(count(SOCKS5L_EVENT_CONNECTION_CLOSED), 2u);
    EXPECT_TRUE(wait_closed(a.get()));

    // A stopped engine listens again after a start, on the same port.
    loop.run([&] {
        EXPECT_EQ(socks5_listener_start(engine), SOCKS5L_START_OK);
    });
    Fd c;
    // open_request() connects to the `address` saved before the stop, so this works just if the
    // port is unchanged.
    EXPECT_TRUE(open_request(c, connect_request(DST)).has_value());
}

TEST_F(Socks5ListenerTest, ListensOnIpv6Loopback) {
    start({}, {}, SocketAddress("::1", 0));
    EXPECT_TRUE(address.is_ipv6());
    Fd client;
    auto r = open_request(client, connect_request(DST));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->src, local_address(client.get()));

    Fd control = tcp_connect(address);
    // Address type 4 with 18 zero bytes: 16 of address and 2 of port.
    send_all(control.get(), bytes({5, 1, 0, 5, 3, 0, 4}) + Uint8Vector(18, 0));
    // 2 bytes of method choice, 4 of reply head, 16 of address and 2 of port.
    Uint8Vector reply = recv_exact(control.get(), 24);
    ASSERT_EQ(reply.size(), 24u);
    EXPECT_EQ(Uint8Vector(reply.begin(), reply.begin() + 6), bytes({5, 0, 5, 0, 0, 4}));
    SocketAddress loopback("::1", 0);
    // The relay's address is compared as raw bytes; it has to be ::1, as for the listener.
    EXPECT_EQ(Uint8View(reply.data() + 6, 16), loopback.addr());
}
