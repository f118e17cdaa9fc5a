// The TUN listener without a device: packets handed in as the application would, the
// stack's packets back as CLIENT_EVENT_OUTPUT, and a scripted handler in the tunnel's place.

#include "vpn/tun_listener.h"

#include <chrono>
#include <functional>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "../../net/test/socket_test_utils.h"
#include "../../tcpip/test/packets.h"
#include "net/icmp_echo_tracker.h"
#include "vpn/vpn_client.h"

using namespace qv;
using namespace qv::test;

namespace {

// APP is the application behind the TUN and SITE the address it connects to. The TCP packets fed
// in go from APP to SITE; the answers come back in out.
const Endpoint APP{"10.1.0.2", 50000};
const Endpoint SITE{"203.0.113.80", 80};

// Plays both neighbours of the listener: feed() is the device side, with the stack's replies
// collected in out, and on_event() is the client side, with what it was told collected in events.
// The listener is touched only inside loop.run, which returns after the function has run on the
// loop thread, so a test can read the results straight afterwards.
class TunListenerTest : public ::testing::Test {
public:
    struct Event {
        ClientEvent what;
        uint64_t id;
        std::string data;
    };

    TunListenerTest() {
        loop.run([this] {
            client = std::make_unique<VpnClient>(VpnClientParameters{loop.loop(), nullptr, {}});
        });
    }
    ~TunListenerTest() override {
        loop.run([this] {
            // The listener goes before the client, since it was given a pointer to it. deinit may
            // be the second one for this listener, as several tests call it themselves, or follow
            // an init that failed.
            if (listener) {
                listener->deinit();
            }
            listener.reset();
            client.reset();
        });
        // By now every packet handed in must have been released exactly once, whether it was
        // delivered, dropped or still held at the end.
        EXPECT_EQ(released, fed);
    }

    // Makes a new listener on the same client and returns the result of init. A test that starts
    // more than once calls deinit on the old listener first, as the assignment here destroys it.
    int start(VpnTunListenerConfig config = {}) {
        int result = -1;
        loop.run([&] {
            listener = std::make_unique<TunListener>(config);
            result = listener->init(client.get(), {&TunListenerTest::on_event, this});
        });
        return result;
    }

    /** Hands a packet in on the loop thread. */
    void feed(const Bytes &packet) {
        // The listener gets a pointer to these bytes and may hold it until it calls on_release, so
        // they are kept to the end of the test. The unique_ptr keeps their address fixed while the
        // vector grows.
        inputs.push_back(std::make_unique<Bytes>(packet));
        ++fed;
        loop.run([&] {
            VpnPacket vp{inputs.back()->data(), packet.size(), &TunListenerTest::on_release, this};
            EXPECT_EQ(listener->process_client_packets(&vp, 1), 0);
        });
    }

    // Only counts; the bytes themselves stay in inputs.
    static void on_release(void *arg, uint8_t *) {
        ++static_cast<TunListenerTest *>(arg)->released;
    }

    // Called on the loop thread from inside the listener. Output packets and echo requests are
    // kept apart and return early, so events holds only what concerns connections and the listener
    // itself.
    static void on_event(void *arg, ClientEvent what, void *data) {
        auto *self = static_cast<TunListenerTest *>(arg);
        Event e{what, 0, {}};
        switch (what) {
        case CLIENT_EVENT_CONNECT_REQUEST: {
            auto *r = static_cast<ClientConnectRequestEvent *>(data);
            e.id = r->id;
            e.data = std::get<SocketAddress>(*r->destination).str();
            self->sources.push_back(r->source->str());
            // Answered before the request is stored at the end of this function, so events caused
            // by the answer are recorded ahead of it. For a UDP flow the READ of its first
            // datagram therefore comes before its CONNECT_REQUEST.
            self->listener->complete_connect_request(r->id, self->answer);
            break;
        }
        case CLIENT_EVENT_READ: {
            auto *r = static_cast<ClientReadEvent *>(data);
            e.id = r->id;
            e.data.assign(reinterpret_cast<const char *>(r->data), r->length);
            // The result is the number of bytes taken. Without an on_read hook everything is
            // taken; a hook may return less to leave the rest with the listener.
            r->result = self->on_read ? self->on_read(*r) : int(r->length);
            break;
        }
        case CLIENT_EVENT_OUTPUT: {
            auto *o = static_cast<VpnClientOutputEvent *>(data);
            Bytes packet;
            // A packet may come in several chunks, which are joined because parse() wants it in
            // one piece.
            for (size_t i = 0; i < o->count; ++i) {
                auto *b = static_cast<const uint8_t *>(o->chunks[i].iov_base);
                packet.insert(packet.end(), b, b + o->chunks[i].iov_len);
            }
            self->out.push_back(packet);
            return;
        }
        case CLIENT_EVENT_ICMP_ECHO_REQUEST: {
            auto *r = static_cast<IcmpEchoRequestEvent *>(data);
            self->echo = r->request;
            r->result = 0;
            return;
        }
        case CLIENT_EVENT_LISTENER_FAILED:
            e.data = static_cast<ClientListenerFailedEvent *>(data)->reason;
            break;
        case CLIENT_EVENT_DATA_SENT:
            e.id = static_cast<ClientDataSentEvent *>(data)->id;
            e.data = std::to_string(static_cast<ClientDataSentEvent *>(data)->bytes);
            break;
        default:
            // Events without a case of their own, such as accepted and closed, are read as
            // pointing to a connection id. An event with other data needs its own case above.
            e.id = *static_cast<uint64_t *>(data);
            // Data flows only once reading is on; a test that wants it off from the start clears
            // read_on_accept.
            if (what == CLIENT_EVENT_CONNECTION_ACCEPTED && self->read_on_accept) {
                self->listener->turn_read(e.id, true);
            }
            break;
        }
        self->events.push_back(e);
    }

    // Lists what was offered, not what was taken: bytes that a hook refused appear again with the
    // next offer.
    std::vector<std::string> reads() const {
        std::vector<std::string> r;
        for (const Event &e : events) {
            if (e.what == CLIENT_EVENT_READ) {
                r.push_back(e.data);
            }
        }
        return r;
    }
    size_t count(ClientEvent what) const {
        return std::count_if(events.begin(), events.end(), [&](const Event &e) {
            return e.what == what;
        });
    }

    /** Connects APP to SITE through the listener; returns the client id. */
    uint64_t establish() {
        // A SYN uses up one sequence number, so after 100 the application's first data byte is
        // 101, the initial value of app_seq. The server's next number is found the same way, from
        // the SYN-ACK.
        feed(tcp_packet(APP, SITE, SEG_SYN, 100, 0));
        EXPECT_FALSE(out.empty());
        Parsed synack = parse(out.back());
        // Leaves only later packets in out for the test to look at.
        out.clear();
        server_seq = synack.seq + 1;
        feed(tcp_packet(APP, SITE, SEG_ACK, 101, server_seq));
        // The first stored event is taken for this connection's request, so events must be empty
        // beforehand.
        return events.front().id;
    }
    void send_data(const std::string &text) {
        feed(tcp_packet(APP, SITE, SEG_ACK | SEG_PSH, app_seq, server_seq, text));
        // The next segment starts behind this text: after the 8 bytes of "aaaabbbb", app_seq goes
        // from 101 to 109.
        app_seq += uint32_t(text.size());
    }

    // Declared first and so destroyed last, after everything that was used on its thread.
    LoopThread loop;
    std::unique_ptr<VpnClient> client;
    std::unique_ptr<TunListener> listener;
    ClientConnectResult answer = CCR_PASS;
    bool read_on_accept = true;
    std::function<int(ClientReadEvent &)> on_read;
    std::vector<std::unique_ptr<Bytes>> inputs;
    size_t fed = 0;
    size_t released = 0;
    std::vector<Event> events;
    std::vector<std::string> sources;
    std::vector<Bytes> out;
    std::optional<IcmpEchoRequest> echo;
    uint32_t server_seq = 0;
    uint32_t app_seq = 101;
};

// Neither value is a usable descriptor or tunnel, so init has to refuse the pair before it touches
// either of them.
TEST_F(TunListenerTest, BothDescriptorAndTunnelAreRefused) {
    int tunnel = 0;
    VpnTunListenerConfig config;
    config.fd = 1000;
    config.tunnel = &tunnel;
    EXPECT_EQ(start(config), CLIR_ERROR);
}

TEST_F(TunListenerTest, StackEventsBecomeClientEvents) {
    ASSERT_EQ(start(), CLIR_OK);
    uint64_t id = establish();
    EXPECT_EQ(id, 1u) << "ids come from the VPN client's counter";
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].what, CLIENT_EVENT_CONNECT_REQUEST);
    EXPECT_EQ(events[0].data, "203.0.113.80:80");
    EXPECT_EQ(sources[0], "10.1.0.2:50000");
    EXPECT_EQ(events[1].what, CLIENT_EVENT_CONNECTION_ACCEPTED);

    send_data("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reads(), std::vector<std::string>{"GET / HTTP/1.1\r\n\r\n"});

    int sent = -1;
    loop.run([&] {
        sent = listener->send(id, reinterpret_cast<const uint8_t *>("HTTP/1.1 200 OK\r\n\r\n"), 19);
    });
    EXPECT_EQ(sent, 19);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(parse(out.back()).payload, "HTTP/1.1 200 OK\r\n\r\n");
    // Acknowledges all 19 bytes of the response, which the listener then reports as one DATA_SENT
    // of 19.
    feed(tcp_packet(APP, SITE, SEG_ACK, app_seq, server_seq + 19));
    ASSERT_EQ(count(CLIENT_EVENT_DATA_SENT), 1u);
    EXPECT_EQ(events.back().data, "19");

    // A second connection and a UDP flow take the next ids.
    feed(udp_packet(APP, Endpoint{"192.0.2.53", 53}, "query"));
    EXPECT_EQ(reads().back(), "query");
    EXPECT_EQ(events.back().what, CLIENT_EVENT_CONNECT_REQUEST) << "answered from inside its own event";
    EXPECT_EQ(events.back().id, 2u);
    FlowControlInfo info{};
    loop.run([&] {
        info = listener->flow_control_info(2);
    });
    EXPECT_EQ(info.send_buffer_size, 1500u - 68u) << "mtu 0 is 1500";

    loop.run([&] {
        listener->deinit();
    });
    // Shutting down reports a close for each open connection, here the TCP connection and the UDP
    // flow.
    EXPECT_EQ(count(CLIENT_EVENT_CONNECTION_CLOSED), 2u);
}

TEST_F(TunListenerTest, DescriptorWhoseReadsFailIsReportedOnce) {
    // Never attached to a device: it polls as an error and reads fail with EBADFD, as the
    // descriptor of a deleted device does; the kernel cannot name its device either.
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        GTEST_SKIP() << "/dev/net/tun cannot be opened";
    }
    VpnTunListenerConfig config;
    config.fd = fd;
    ASSERT_EQ(start(config), CLIR_OK);
    // The failure comes from the loop's own polling and not from a call made here, so the test has
    // to wait for it, with a time limit.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    size_t failures = 0;
    while (failures == 0 && std::chrono::steady_clock::now() < deadline) {
        // The events are written on the loop thread, so they are counted there too.
        loop.run([&] {
            failures = count(CLIENT_EVENT_LISTENER_FAILED);
        });
    }
    // More turns of the loop bring nothing more.
    for (int turn = 0; turn < 20; ++turn) {
        loop.run([] {});
    }
    loop.run([&] {
        ASSERT_EQ(count(CLIENT_EVENT_LISTENER_FAILED), 1u);
        EXPECT_EQ(events.back().data, "TUN device is gone (read failed, errno " + std::to_string(EBADFD) + ")");
    });
}

TEST_F(TunListenerTest, UntakenBytesWaitAndComeFirst) {
    ASSERT_EQ(start(), CLIR_OK);
    uint64_t id = establish();
    // Half of the first chunk is taken, then reading goes off.
    on_read = [this](ClientReadEvent &r) {
        // Of the 8 bytes 4 are taken, so "bbbb" stays with the listener. With reading off, "cccc"
        // and "dddd" queue up behind it, although the hook is gone by then.
        listener->turn_read(r.id, false);
        return int(r.length / 2);
    };
    send_data("aaaabbbb");
    on_read = nullptr;
    send_data("cccc");
    send_data("dddd");
    EXPECT_EQ(reads(), std::vector<std::string>{"aaaabbbb"});

    // Back on: the rest of the first, then the others, in order, before anything newer.
    std::vector<std::string> before = reads();
    // Takes "bbbb" whole, then 2 of the 4 bytes of "cccc" and turns reading off again. That leaves
    // "cc" and "dddd" for the last part of the test.
    on_read = [this](ClientReadEvent &r) {
        if (r.data[0] == 'c') {
            listener->turn_read(r.id, false);
            return 2;
        }
        return int(r.length);
    };
    loop.run([&] {
        listener->turn_read(id, true);
    });
    // An empty turn of the loop, for deliveries that are put off to a later one.
    loop.run([] {});
    std::vector<std::string> all = reads();
    std::vector<std::string> after(all.begin() + long(before.size()), all.end());
    EXPECT_EQ(after, (std::vector<std::string>{"bbbb", "cccc"}));

    on_read = nullptr;
    loop.run([&] {
        listener->turn_read(id, true);
    });
    loop.run([] {});
    all = reads();
    // The leftovers keep their chunk borders: "cc" and "dddd" arrive as two reads and are not
    // merged.
    EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()), (std::vector<std::string>{"cc", "dddd"}));
}

// A handler that takes nothing and leaves reading on is offered the same bytes again, on a
// later turn, whether they came straight from the stack or out of `pending`.
TEST_F(TunListenerTest, NothingTakenWithReadingOnIsOfferedAgain) {
    for (bool from_pending : {false, true}) {
        SCOPED_TRACE(from_pending ? "from pending" : "straight from the stack");
        // Each round makes a new handshake from sequence number 100, so the counters go back to
        // their first values, and establish() needs an empty event list. The id is taken from it
        // because the client and its id counter live on through both rounds.
        events.clear();
        out.clear();
        server_seq = 0;
        app_seq = 101;
        ASSERT_EQ(start(), CLIR_OK);
        uint64_t id = establish();
        // The hook below takes nothing while this is above zero, so the first offer is refused and
        // the next is taken in full.
        int refusals = 1;
        if (from_pending) {
            // Refusing with reading off parks the bytes in the listener first; that adds one
            // offer, so 3 reads are expected here against 2 in the direct case.
            on_read = [this](ClientReadEvent &r) {
                listener->turn_read(r.id, false);
                return 0;
            };
            send_data("abcd");
        }
        on_read = [&refusals](ClientReadEvent &r) {
            return refusals-- > 0 ? 0 : int(r.length);
        };
        if (from_pending) {
            loop.run([&] {
                listener->turn_read(id, true);
            });
        } else {
            send_data("abcd");
        }
        std::vector<std::string> expected(from_pending ? 3 : 2, "abcd");
        for (int turn = 0; turn < 10 && reads().size() < expected.size(); ++turn) {
            loop.run([] {});
        }
        EXPECT_EQ(reads(), expected);
        // Nothing is left waiting: new bytes come straight through.
        send_data("ef");
        expected.push_back("ef");
        EXPECT_EQ(reads(), expected);
        // The hook refers to refusals, which ends with this round, so it is removed before deinit
        // can raise more events.
        on_read = nullptr;
        loop.run([&] {
            listener->deinit();
        });
    }
}

// Unlike TCP bytes, which wait for reading to come back on, a datagram that arrives while it is
// off is lost. The flow itself survives and delivers the next one.
TEST_F(TunListenerTest, UdpDatagramWhileReadingIsOffIsDropped) {
    read_on_accept = false;
    ASSERT_EQ(start(), CLIR_OK);
    feed(udp_packet(APP, Endpoint{"192.0.2.53", 53}, "lost"));
    EXPECT_TRUE(reads().empty());
    loop.run([&] {
        listener->turn_read(1, true);
    });
    loop.run([] {});
    EXPECT_TRUE(reads().empty()) << "a dropped datagram is not kept";
    feed(udp_packet(APP, Endpoint{"192.0.2.53", 53}, "kept"));
    EXPECT_EQ(reads(), std::vector<std::string>{"kept"});
}

TEST_F(TunListenerTest, ReassembledDatagramIsOfferedWhole) {
    ASSERT_EQ(start(), CLIR_OK);
    std::string big(3000, 'q');
    // 3000 bytes do not fit into one piece of 1480. The handler must still see a single read, and
    // each piece counts as a packet to be released.
    for (const Bytes &piece : fragment(udp_packet(APP, Endpoint{"192.0.2.53", 53}, big), 1480)) {
        feed(piece);
    }
    EXPECT_EQ(reads(), std::vector<std::string>{big});
}

TEST_F(TunListenerTest, GracefulCloseWaitsForTheLastAcknowledgement) {
    ASSERT_EQ(start(), CLIR_OK);
    uint64_t id = establish();
    std::string body(1000, 'z');
    int sent = -1;
    int after_close = -1;
    // All three calls run in one function on the loop, so no acknowledgement can come in between
    // and the close finds 1000 bytes outstanding.
    loop.run([&] {
        sent = listener->send(id, reinterpret_cast<const uint8_t *>(body.data()), body.size());
        listener->close_connection(id, true, false);
        after_close = listener->send(id, reinterpret_cast<const uint8_t *>("x"), 1);
    });
    EXPECT_EQ(sent, 1000);
    EXPECT_EQ(after_close, 0) << "nothing more is taken while the close waits";
    EXPECT_EQ(count(CLIENT_EVENT_CONNECTION_CLOSED), 0u);
    out.clear();
    // Acknowledges the whole body, the one thing the close was waiting for; only now are the FIN
    // sent and the close reported.
    feed(tcp_packet(APP, SITE, SEG_ACK, app_seq, server_seq + 1000));
    loop.run([] {});
    EXPECT_EQ(count(CLIENT_EVENT_CONNECTION_CLOSED), 1u);
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(parse(out.back()).flags & SEG_FIN);
}

// Here the close is neither graceful nor immediate. Putting it off to a later turn must not soften
// it: the last packet carries RST and no FIN.
TEST_F(TunListenerTest, AsynchronousResetStaysAReset) {
    ASSERT_EQ(start(), CLIR_OK);
    uint64_t id = establish();
    loop.run([&] {
        listener->close_connection(id, false, true);
    });
    loop.run([] {});
    EXPECT_EQ(count(CLIENT_EVENT_CONNECTION_CLOSED), 1u);
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(parse(out.back()).flags & SEG_RST);
    EXPECT_FALSE(parse(out.back()).flags & SEG_FIN);
}

TEST_F(TunListenerTest, ConnectResultsMapToStackActions) {
    struct Case {
        ClientConnectResult result;
        uint8_t proto;
    };
    // A rejected connection is answered over TCP, protocol 6, and an unreachable one with an ICMP
    // message, protocol 1. Either way exactly one packet goes out, and the client is still told
    // that the connection closed.
    for (Case c : {Case{CCR_REJECT, 6}, Case{CCR_UNREACH, 1}}) {
        SCOPED_TRACE(int(c.result));
        answer = c.result;
        out.clear();
        events.clear();
        ASSERT_EQ(start(), CLIR_OK);
        feed(tcp_packet(APP, SITE, SEG_SYN, 100, 0));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(parse(out[0]).proto, c.proto);
        EXPECT_EQ(count(CLIENT_EVENT_CONNECTION_CLOSED), 1u);
        loop.run([&] {
            listener->deinit();
        });
    }
}

TEST_F(TunListenerTest, EchoRequestAndReplyPassThrough) {
    ASSERT_EQ(start(), CLIR_OK);
    feed(echo_request(APP, Endpoint{"198.51.100.1", 0}, 7, 1, "abc"));
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->peer.host_str(), "198.51.100.1");
    loop.run([&] {
        // Replies with the peer, id and sequence number of the recorded request; the packet that
        // comes out has ICMP type 0, an echo reply, and the pinged host as its source.
        listener->process_icmp_reply({echo->peer, echo->id, echo->seqno, 0, 0});
    });
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(parse(out[0]).icmp_type, 0);
    EXPECT_EQ(parse(out[0]).src, "198.51.100.1");
}

} // namespace
