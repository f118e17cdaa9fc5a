// The stack without a device: crafted packets in through tcpip_tun_input, the stack's
// packets out through TCPIP_EVENT_TUN_OUTPUT. Everything runs on the test thread, which owns
// the (not running) event loop; timers are driven by single loop iterations.

#include "tcpip/tcpip.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <tuple>

#include <event2/event.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/event_loop.h"
#include "libevent_lwip.h"
#include "packets.h"
#include "net/icmp_echo_tracker.h"
#include "tcpip_internal.h"

using namespace qv;
using namespace qv::test;

namespace {


struct Recorded {
    int event;
    uint64_t id;
};

/** A descriptor-less stack on an idle loop, with a scripted handler. */
class TcpipPacketTest : public ::testing::Test {
public:
    TcpipPacketTest() {
        loop = vpn_event_loop_create();
    }
    // The stack goes first, since its events belong to the loop and its close lets go of packets
    // it still holds. Only after that do the two counters have to agree. Tests that use a
    // descriptor feed nothing, so both stay 0.
    ~TcpipPacketTest() override {
        close_stack();
        vpn_event_loop_destroy(loop);
        EXPECT_EQ(released, fed) << "every packet handed in is released exactly once";
    }

    void open_stack(std::optional<std::string> pcap = {}, int mtu = 0) {
        // With no descriptor set, the stack takes packets from tcpip_tun_input and hands its own
        // to the handler. An MTU of 0 leaves the default, which the segment-size test below shows
        // to be 1500. The assertion at the end returns from this helper only, not from the test.
        TcpipParameters p;
        p.event_loop = loop;
        p.mtu_size = mtu;
        p.pcap_filename = std::move(pcap);
        p.handler = {&TcpipPacketTest::on_event, this};
        ctx = tcpip_open(&p);
        ASSERT_NE(ctx, nullptr);
    }
    void close_stack() {
        // May be called again at any time: a test that has closed the stack from inside an event
        // sets ctx to null itself, and then there is nothing to do here.
        if (ctx != nullptr) {
            tcpip_close(ctx);
            ctx = nullptr;
        }
    }

    /** Feeds one packet; its bytes live in `inputs` until released. */
    void feed(const Bytes &packet) {
        // Each packet has its own heap block, so the address given to the stack stays put while
        // the vector grows. The blocks are kept even after the release, until the fixture goes.
        inputs.push_back(std::make_unique<Bytes>(packet));
        VpnPacket vp{inputs.back()->data(), packet.size(), &TcpipPacketTest::on_release, this};
        VpnPackets batch{&vp, 1};
        ++fed;
        tcpip_tun_input(ctx, &batch);
    }

    // Only counts. The difference between `fed` and `released` is thus the number of packets the
    // stack holds at that moment, which the queue tests measure directly.
    static void on_release(void *arg, uint8_t *) {
        ++static_cast<TcpipPacketTest *>(arg)->released;
    }

    static void on_event(void *arg, int event, void *data) {
        // The handler is a plain function, so the fixture travels in `arg`. Events raised from
        // inside on_read or on_sent are recorded ahead of the one that led to them, because
        // recording comes after the switch; those raised from inside `react` come behind it.
        auto *self = static_cast<TcpipPacketTest *>(arg);
        uint64_t id = 0;
        switch (event) {
        // The id is written back through the event's data. Ids count up from 1, so a test finds
        // the one just given out as next_id - 1, and 0 can stand for no record.
        case TCPIP_EVENT_GENERATE_CONN_ID:
            *static_cast<uint64_t *>(data) = id = self->next_id++;
            break;
        case TCPIP_EVENT_CONNECT_REQUEST: {
            auto *r = static_cast<TcpipConnectRequestEvent *>(data);
            id = r->id;
            // Copied into owned addresses, as the sockets addresses in the event belong to the
            // caller, which in the UDP code keeps them on its stack.
            self->requests.push_back({r->protocol, SocketAddress(r->src), SocketAddress(r->dst)});
            break;
        }
        case TCPIP_EVENT_READ: {
            auto *r = static_cast<TcpipReadEvent *>(data);
            id = r->id;
            std::string text;
            // The payload may arrive in several chunks when lwIP chained its buffers. Joined into
            // one string, a read compares the same however it was split.
            for (size_t i = 0; i < r->count; ++i) {
                text.append(static_cast<const char *>(r->chunks[i].iov_base), r->chunks[i].iov_len);
            }
            self->reads.push_back(text);
            // Reports everything as taken, since a negative result closes a UDP flow. It is set
            // before on_read, which may close the connection.
            r->result = int(text.size());
            if (self->on_read) {
                self->on_read(id);
            }
            break;
        }
        case TCPIP_EVENT_TUN_OUTPUT: {
            auto *o = static_cast<TcpipTunOutputEvent *>(data);
            Bytes packet;
            for (size_t i = 0; i < o->count; ++i) {
                auto *b = static_cast<const uint8_t *>(o->chunks[i].iov_base);
                packet.insert(packet.end(), b, b + o->chunks[i].iov_len);
            }
            // The family given with the event must agree with the version in the packet's first
            // half byte.
            EXPECT_EQ(o->family, (packet[0] >> 4) == 6 ? AF_INET6 : AF_INET);
            self->out.push_back(packet);
            break;
        }
        case TCPIP_EVENT_ICMP_ECHO: {
            auto *e = static_cast<IcmpEchoRequestEvent *>(data);
            // Recorded before the result is set, so a request that the test refuses through
            // echo_result still counts in `echoes`.
            self->echoes.push_back(e->request);
            e->result = self->echo_result;
            break;
        }
        case TCPIP_EVENT_TUN_READ_FAILED:
            self->read_errors.push_back(static_cast<TcpipTunReadFailedEvent *>(data)->error);
            break;
        case TCPIP_EVENT_DATA_SENT:
            id = static_cast<TcpipDataSentEvent *>(data)->id;
            if (self->on_sent) {
                self->on_sent(id);
            }
            break;
        default:
            // The other events, such as accepted and closed, pass a record or value that begins
            // with the 64-bit id.
            id = *static_cast<uint64_t *>(data);
            break;
        }
        self->events.push_back({event, id});
        // Last of all, because the callback may close the stack that raised the event; after it,
        // nothing here touches the event's data.
        if (self->react) {
            self->react(event, id);
        }
    }

    size_t count(int event) const {
        return std::count_if(events.begin(), events.end(), [&](const Recorded &r) {
            return r.event == event;
        });
    }
    /** The only packet sent since the last call. */
    Parsed take_one() {
        // An unexpected count fails the check but still returns something: an empty Parsed when
        // nothing was sent, or the last packet when there were several. Clearing afterwards starts
        // the next step from zero.
        EXPECT_EQ(out.size(), 1u);
        Parsed p = out.empty() ? Parsed{} : parse(out.back());
        out.clear();
        return p;
    }

    /** A forwarded, established connection from `client` to `server`; returns its id. */
    uint64_t establish(uint8_t wscale = 7, const Endpoint &client = CLIENT, const Endpoint &server = SERVER,
            uint16_t syn_window = 65535) {
        // The SYN takes sequence number 1000, so the client's data starts at 1001; the SYN-ACK
        // takes one as well, so server_seq is the first data byte the stack will send. The last
        // ACK's window of 512 is scaled by wscale: 512 << 7 is 65536 bytes. `out` has to be empty
        // on entry, as take_one expects the SYN-ACK alone.
        feed(tcp_packet(client, server, SEG_SYN, 1000, 0, {}, syn_window, wscale));
        uint64_t id = next_id - 1;
        tcpip_complete_connect_request(ctx, id, TCPIP_ACT_FORWARD);
        Parsed synack = take_one();
        server_seq = synack.seq + 1;
        feed(tcp_packet(client, server, SEG_ACK, 1001, server_seq, {}, 512));
        return id;
    }

    /** Every periodic timer of the loop that is on fires once, now: lwIP's TCP timers (poll, retransmission), the tick. */
    void fire_timers() {
        event_base *base = vpn_event_loop_get_base(loop);
        std::vector<event *> timers;
        event_base_foreach_event(
                base,
                [](const event_base *, const event *ev, void *arg) {
                    // Timers are the persistent events without a descriptor. One-shot events and
                    // descriptor watchers are left out.
                    if ((event_get_events(ev) & EV_PERSIST) && event_get_fd(ev) == -1) {
                        static_cast<std::vector<event *> *>(arg)->push_back(const_cast<event *>(ev));
                    }
                    return 0;
                },
                &timers);
        // Activated only after the walk, not from inside its callback. The non-blocking pass below
        // then runs the callbacks at once, so tests need not wait for real time.
        for (event *ev : timers) {
            event_active(ev, EV_TIMEOUT, 0);
        }
        event_base_loop(base, EVLOOP_NONBLOCK);
    }
    /** The record's idle time is up: the next tick, run now, ends it. */
    void expire(uint64_t id) {
        // An id belongs to either table, so both are tried. A zero deadline lies before any
        // current time, and activating the tick event runs the same expiry code that real time
        // would reach.
        if (TcpConnection *conn = ctx->tcp.find(id)) {
            conn->deadline = {};
        }
        if (UdpConnection *flow = ctx->udp.find(id)) {
            flow->deadline = {};
        }
        event_active(ctx->tick_event, EV_TIMEOUT, 0);
        event_base_loop(vpn_event_loop_get_base(loop), EVLOOP_NONBLOCK);
    }
    // Counts for one id, unlike `count`, so that a test with several connections can tell a record
    // closed twice from two closed once.
    size_t closed_count(uint64_t id) const {
        return std::count_if(events.begin(), events.end(), [&](const Recorded &r) {
            return r.event == TCPIP_EVENT_CONNECTION_CLOSED && r.id == id;
        });
    }

    struct Request {
        int protocol;
        SocketAddress src;
        SocketAddress dst;
    };

    VpnEventLoop *loop = nullptr;
    TcpipCtx *ctx = nullptr;
    uint64_t next_id = 1;
    int echo_result = 0;
    // These two run inside the event and before it is recorded, which lets a test act on a
    // connection while lwIP or the flow code is still busy with it.
    std::function<void(uint64_t)> on_read;
    std::function<void(uint64_t)> on_sent;
    /** Called last for every event, with the id it is about (0 for none). */
    std::function<void(int, uint64_t)> react;
    std::vector<std::unique_ptr<Bytes>> inputs;
    size_t fed = 0;
    size_t released = 0;
    std::vector<Recorded> events;
    std::vector<Request> requests;
    std::vector<std::string> reads;
    std::vector<Bytes> out;
    std::vector<IcmpEchoRequest> echoes;
    std::vector<int> read_errors;
    // The number the last establish or handshake helper left. It isn't moved on by data, so tests
    // add the bytes they have received.
    uint32_t server_seq = 0;
};

// Follows one connection from the first SYN to its end, with the stack answering in the name of
// the address the client asked for.
TEST_F(TcpipPacketTest, ForwardedSynCompletesTheHandshakeAsTheDestination) {
    open_stack();
    feed(tcp_packet(CLIENT, SERVER, SEG_SYN, 1000, 0, {}, 65535, 7));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].protocol, 6);
    EXPECT_EQ(requests[0].src.str(), "10.0.0.2:40000");
    EXPECT_EQ(requests[0].dst.str(), "198.51.100.20:8443");
    EXPECT_TRUE(out.empty()) << "the SYN is held until the decision";

    feed(tcp_packet(CLIENT, SERVER, SEG_SYN, 1000, 0, {}, 65535, 7));
    // The handler had not answered yet, so the second SYN must neither raise a second request nor
    // draw a packet.
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_TRUE(out.empty()) << "a retransmitted SYN is dropped while the request is pending";

    tcpip_complete_connect_request(ctx, 1, TCPIP_ACT_FORWARD);
    Parsed synack = take_one();
    EXPECT_EQ(synack.src, "198.51.100.20");
    EXPECT_EQ(synack.sport, 8443);
    EXPECT_EQ(synack.dst, "10.0.0.2");
    EXPECT_EQ(synack.dport, 40000);
    EXPECT_EQ(synack.flags, SEG_SYN | SEG_ACK);
    // The SYN at 1000 uses up one sequence number, so the stack expects 1001 next.
    EXPECT_EQ(synack.ack, 1001u);
    // The decision alone does not make the connection accepted; that event waits for the client's
    // ACK of the SYN-ACK.
    EXPECT_EQ(count(TCPIP_EVENT_CONNECTION_ACCEPTED), 0u);

    feed(tcp_packet(CLIENT, SERVER, SEG_ACK, 1001, synack.seq + 1, {}, 512));
    EXPECT_EQ(count(TCPIP_EVENT_CONNECTION_ACCEPTED), 1u);
    // The client's window as lwIP keeps it, already scaled by the client's factor of 7.
    TcpipFlowControlInfo info = tcpip_flow_control_info(ctx, 1);
    EXPECT_EQ(info.window, 512u << 7);
    EXPECT_EQ(info.send_buffer, 65535u) << "room is offered at most 65535 bytes per call";

    feed(tcp_packet(CLIENT, SERVER, SEG_ACK | SEG_PSH, 1001, synack.seq + 1, "hello", 512));
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0], "hello");
    out.clear();

    const std::string reply = "world";
    // The return value is the number of bytes taken into the send buffer. They go out during the
    // call, as the client's window has room.
    EXPECT_EQ(tcpip_send(ctx, 1, reinterpret_cast<const uint8_t *>(reply.data()), reply.size()), 5);
    ASSERT_FALSE(out.empty());
    Parsed data = parse(out.back());
    EXPECT_EQ(data.payload, "world");
    EXPECT_EQ(data.src, "198.51.100.20");
    out.clear();

    tcpip_consume(ctx, 1, 5);
    // The client's FIN closes both directions at once.
    feed(tcp_packet(CLIENT, SERVER, SEG_ACK | SEG_FIN, 1006, synack.seq + 6, {}, 512));
    // The numbers add up from both sides: the FIN sits at 1006, after the 5 bytes of "hello" from
    // 1001, and it acknowledges synack.seq + 6, which is the SYN-ACK plus the 5 bytes of "world".
    EXPECT_EQ(count(TCPIP_EVENT_CONNECTION_CLOSED), 1u);
    bool fin_seen = std::any_of(out.begin(), out.end(), [](const Bytes &p) {
        return parse(p).flags & SEG_FIN;
    });
    EXPECT_TRUE(fin_seen);
    // The record has gone with the closed event, so its id is refused with -1 and not reported as
    // a full buffer, which would be 0.
    EXPECT_EQ(tcpip_send(ctx, 1, reinterpret_cast<const uint8_t *>("x"), 1), -1);
}

// Runs the three refusals through the same steps and leaves to each check what the client should
// see: a reset, an ICMP message or silence.
TEST_F(TcpipPacketTest, DecisionsOtherThanForward) {
    struct Case {
        TcpipAction action;
        std::function<void(TcpipPacketTest &)> check;
    };
    const Case cases[] = {
            {TCPIP_ACT_REJECT,
                    [](TcpipPacketTest &t) {
                        Parsed rst = t.take_one();
                        EXPECT_EQ(rst.proto, 6);
                        EXPECT_TRUE(rst.flags & SEG_RST);
                        EXPECT_EQ(rst.src, "198.51.100.20");
                        EXPECT_EQ(t.count(TCPIP_EVENT_CONNECTION_CLOSED), 1u);
                    }},
            {TCPIP_ACT_UNREACHABLE,
                    [](TcpipPacketTest &t) {
                        Parsed icmp = t.take_one();
                        EXPECT_EQ(icmp.proto, 1);
                        // Type 3 with code 0 is ICMP's network unreachable. It carries the address
                        // the client tried to reach as its source.
                        EXPECT_EQ(icmp.icmp_type, 3);
                        EXPECT_EQ(icmp.icmp_code, 0);
                        EXPECT_EQ(icmp.src, "198.51.100.20");
                        EXPECT_EQ(icmp.dst, "10.0.0.2");
                        EXPECT_EQ(t.count(TCPIP_EVENT_CONNECTION_CLOSED), 1u);
                    }},
            {TCPIP_ACT_DROP,
                    [](TcpipPacketTest &t) {
                        EXPECT_TRUE(t.out.empty());
                        // A dropped connection keeps its record, so the client's next SYN is
                        // swallowed without a new request. The closed event comes only when the
                        // stack closes.
                        t.feed(tcp_packet(CLIENT, SERVER, SEG_SYN, 1000, 0));
                        EXPECT_TRUE(t.out.empty());
                        EXPECT_EQ(t.requests.size(), 1u);
                        EXPECT_EQ(t.count(TCPIP_EVENT_CONNECTION_CLOSED), 0u);
                    }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.action));
        // Cleared before the stack opens, so that the closed events from the last round's
        // close_stack are not counted in this one.
        events.clear();
        requests.clear();
        out.clear();
        open_stack();
        feed(tcp_packet(CLIENT, SERVER, SEG_SYN, 1000, 0));
        tcpip_complete_connect_request(ctx, next_id - 1, c.action);
        c.check(*this);
        // A second answer finds the record gone or no longer requested and changes nothing.
        tcpip_complete_connect_request(ctx, next_id - 1, TCPIP_ACT_FORWARD);
        EXPECT_TRUE(out.empty());
        close_stack();
        // One closed event in each case, whenever it came: a reset or unreachable connection had
        // it at the decision, and closing the stack adds none; a dropped one gets it here.
        EXPECT_EQ(count(TCPIP_EVENT_CONNECTION_CLOSED), 1u);
    }
}

// Checks that lwIP's leftover pcb does not swallow a client that comes back from the same port.
// The rejected case makes sure the refusal also reaches the client in that situation.
TEST_F(TcpipPacketTest, SynOnATimeWaitFourTupleOpensANewConnection) {
    for (const auto &[client, server, action] : {std::tuple{CLIENT, SERVER, TCPIP_ACT_FORWARD},
                 std::tuple{CLIENT6, SERVER6, TCPIP_ACT_FORWARD}, std::tuple{CLIENT, SERVER, TCPIP_ACT_REJECT}}) {
        SCOPED_TRACE(server.addr + (action == TCPIP_ACT_REJECT ? " rejected" : ""));
        events.clear();
        requests.clear();
        out.clear();
        open_stack();
        uint64_t first = establish(7, client, server);
        out.clear();
        // The application closes first, so lwIP ends up in TIME-WAIT for this four-tuple.
        tcpip_close_connection(ctx, first, true);
        ASSERT_TRUE(take_one().flags & SEG_FIN);
        // The ACK of server_seq + 1 covers the stack's FIN, and the client's own FIN follows. The
        // stack answers with a plain ACK, which ends the exchange and leaves the pcb waiting.
        feed(tcp_packet(client, server, SEG_ACK | SEG_FIN, 1001, server_seq + 1, {}, 512));
        EXPECT_EQ(take_one().flags, SEG_ACK);

        // The client reconnects from the same port.
        feed(tcp_packet(client, server, SEG_SYN, 90000, 0, {}, 65535, 7));
        // The second SYN must be put to the application again, as the first connection's record is
        // no longer there to claim it.
        ASSERT_EQ(requests.size(), 2u);
        tcpip_complete_connect_request(ctx, next_id - 1, action);
        if (action == TCPIP_ACT_REJECT) {
            EXPECT_TRUE(take_one().flags & SEG_RST);
            close_stack();
            continue;
        }
        Parsed synack = take_one();
        EXPECT_EQ(synack.flags, SEG_SYN | SEG_ACK);
        // Answers the new SYN at 90000, not the old sequence, which shows that a fresh connection
        // was opened.
        EXPECT_EQ(synack.ack, 90001u);
        feed(tcp_packet(client, server, SEG_ACK, 90001, synack.seq + 1, {}, 512));
        // One acceptance from establish and one from the reconnect, as the events were cleared at
        // the top of this round.
        EXPECT_EQ(count(TCPIP_EVENT_CONNECTION_ACCEPTED), 2u);
        close_stack();
    }
}

// The application reads but does not consume, so the window must close after 32768 bytes and open
// again only through tcpip_consume.
TEST_F(TcpipPacketTest, ClientWindowStopsUnconsumedData) {
    open_stack();
    uint64_t id = establish();
    out.clear();
    // 40000 bytes offered in MSS-sized segments; the stack acknowledges only its 32768-byte window.
    uint32_t seq = 1001;
    std::string segment(1460, 'a');
    // The loop runs 28 times, offering 40880 bytes. Of those, 22 full segments make 32120 and fit
    // in the window, while the 23rd would reach 33580. The test therefore accepts a delivery
    // between the window less one segment and the whole window.
    for (size_t sent = 0; sent < 40000; sent += segment.size()) {
        feed(tcp_packet(CLIENT, SERVER, SEG_ACK, seq, server_seq, segment, 512));
        seq += uint32_t(segment.size());
    }
    size_t delivered = 0;
    for (const std::string &r : reads) {
        delivered += r.size();
    }
    EXPECT_LE(delivered, 32768u);
    EXPECT_GT(delivered, 32768u - 1460u);
    ASSERT_FALSE(out.empty());
    // The window field is at offset 14 of the TCP header, behind a 20-byte IPv4 header. It is
    // compared as it stands, without scaling.
    EXPECT_EQ(get16(out.back(), 20 + 14), 32768 - delivered) << "the advertised window shrinks by what was read";
    out.clear();
    tcpip_consume(ctx, id, delivered);
    ASSERT_FALSE(out.empty()) << "consuming reopens the window";
    // One segment's worth of slack is allowed, as the stack need not announce the last few bytes
    // of room.
    EXPECT_GE(get16(out.back(), 20 + 14), 32768 - 1460);
}

TEST_F(TcpipPacketTest, OutOfOrderQueueIsBoundedInTheBuffersItHolds) {
    // Every queued out-of-order segment pins the buffer it came in, however small its payload:
    // the queue keeps a full window of full-sized segments' worth of buffers (32768 / 1460,
    // rounded up), and what it dropped arrives again in order, byte for byte.
    constexpr size_t KEPT = 23;
    open_stack();
    establish();
    out.clear();
    std::string stream(300, '\0');
    for (size_t i = 0; i < stream.size(); ++i) {
        // Printable bytes repeating after 89, so that a lost, doubled or misplaced run shows in
        // the comparison, including the overlap later on.
        stream[i] = char('!' + i % 89);
    }
    // Measured after the handshake, so that what the stack held before the test's own segments is
    // taken off the count.
    size_t held_before = fed - released;
    for (size_t i = 1; i < stream.size(); ++i) {
        // Each segment carries one byte, from the second byte of the stream on. Byte 0 is missing,
        // so none of them can be delivered yet.
        feed(tcp_packet(CLIENT, SERVER, SEG_ACK, 1001 + uint32_t(i), server_seq, stream.substr(i, 1), 512));
    }
    EXPECT_TRUE(reads.empty());
    EXPECT_EQ(fed - released - held_before, KEPT) << "1-byte segments, each holding its own buffer";

    auto delivered = [this] {
        std::string text;
        for (const std::string &r : reads) {
            text += r;
        }
        return text;
    };
    // The missing first byte comes and the queued run follows it; then the client resends
    // everything after the first byte, overlapping what was queued.
    feed(tcp_packet(CLIENT, SERVER, SEG_ACK, 1001, server_seq, stream.substr(0, 1), 512));
    // The first byte plus the 23 that were kept: 24 bytes arrive at once, and the other 276 were
    // dropped and have to be sent again.
    EXPECT_EQ(delivered(), stream.substr(0, 1 + KEPT));
    feed(tcp_packet(CLIENT, SERVER, SEG_ACK, 1002, server_seq, stream.substr(1), 512));
    EXPECT_EQ(delivered(), stream);
    // Back at the starting level, so neither the queued nor the overlapping copies are still
    // pinned.
    EXPECT_EQ(fed - released, held_before) << "delivered segments release their buffers";
}

TEST_F(TcpipPacketTest, SendBufferHoldsOneMebibyteAndAcksReopenIt) {
    open_stack();
    uint64_t id = establish();
    out.clear();
    // The client's window (512 << 7) lets little out; the rest waits in the send buffer.
    std::vector<uint8_t> data(100000, 'd');
    size_t taken = 0;
    // Sends until a call takes nothing. Sixteen calls of 65535 bytes would make 1048560, 16 short
    // of a mebibyte, so at least one more is needed to fill the buffer.
    for (int n; (n = tcpip_send(ctx, id, data.data(), data.size())) > 0;) {
        EXPECT_LE(size_t(n), 65535u);
        taken += size_t(n);
    }
    EXPECT_EQ(taken, 1048576u);
    EXPECT_EQ(tcpip_flow_control_info(ctx, id).send_buffer, 0u);
    EXPECT_EQ(tcpip_send(ctx, id, data.data(), data.size()), 0) << "a full buffer takes nothing";
    ASSERT_FALSE(out.empty());

    size_t sent = 0;
    for (const Bytes &packet : out) {
        // Each data packet is 20 bytes of IPv4 and 20 of TCP header without options; the rest is
        // payload.
        sent += packet.size() - 40;
    }
    out.clear();
    size_t events_before = count(TCPIP_EVENT_DATA_SENT);
    feed(tcp_packet(CLIENT, SERVER, SEG_ACK, 1001, server_seq + uint32_t(sent), {}, 512));
    EXPECT_GT(count(TCPIP_EVENT_DATA_SENT), events_before);
    // The buffer was full, so the room after the ACK is exactly what it acknowledged. The data let
    // out by the same ACK takes no room away, since it was counted already.
    EXPECT_EQ(tcpip_flow_control_info(ctx, id).send_buffer, sent) << "an ACK frees what it acknowledges";
    EXPECT_FALSE(out.empty()) << "the ACK lets queued data out";
}

TEST_F(TcpipPacketTest, SendBuffersAreBoundedTogetherNotOnlyEach) {
    // Clients that read nothing (a 512-byte window): what they are sent stays in the send
    // buffers for good. The total (16 MiB) is divided among the connections that hold bytes;
    // past it each still gets a floor (64 KiB), until all together reach the ceiling (32 MiB).
    constexpr size_t MIB = 1048576;
    constexpr size_t TOTAL = 16 * MIB;
    constexpr size_t FLOOR = 64 * 1024;
    constexpr size_t CEILING = 2 * TOTAL;
    constexpr size_t UNLIMITED = SIZE_MAX;
    // The cases are picked around the limits. 17 buffers of 1 MiB go just past the 16 MiB total.
    // 300 floors of 64 KiB come to 18.75 MiB, past the total but under the ceiling. 600 floors
    // would come to 37.5 MiB, so the 32 MiB ceiling has to stop them.
    struct Case {
        size_t flows;
        size_t per_flow; ///< what the far side has for each flow (a stream window)
        bool at_ceiling; ///< the flows' floors reach the ceiling
        uint16_t syn_window = 65535; ///< lwIP writes segments of at most half the largest window
    };
    const Case cases[] = {
            {17, UNLIMITED, false},
            {100, UNLIMITED, false},
            {300, 136 * 1024, false},
            {600, UNLIMITED, true},
            {600, UNLIMITED, true, 1000},
    };
    std::vector<uint8_t> data(65535, 'q');
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.flows << " unread flows, first window " << c.syn_window);
        // Closed at the top of the round, since the cases below the ceiling leave the loop body
        // early through `continue`.
        close_stack();
        open_stack();
        out.clear();
        // Sends until the stack takes no more or the far side has nothing left. It empties `out`
        // because the next establish expects to find only its own SYN-ACK there.
        auto fill = [&](uint64_t id, size_t limit) {
            size_t taken = 0;
            for (int n; taken < limit && (n = tcpip_send(ctx, id, data.data(), std::min(data.size(), limit - taken))) > 0;) {
                taken += size_t(n);
            }
            out.clear();
            return taken;
        };
        std::vector<uint64_t> ids;
        std::vector<size_t> taken;
        size_t total = 0;
        for (size_t k = 0; k < c.flows; ++k) {
            // Each flow gets its own client port, starting from 41000, and so its own four-tuple.
            // A window scale of 0 leaves the window at 512 bytes.
            ids.push_back(establish(0, Endpoint{CLIENT.addr, uint16_t(41000 + k)}, SERVER, c.syn_window));
            taken.push_back(fill(ids.back(), c.per_flow));
            total += taken.back();
        }
        // Left out for the small first window, where data is cut into smaller segments, so that
        // the records kept for them take a larger part of the limit.
        if (c.syn_window == 65535) {
            EXPECT_EQ(taken[0], std::min(c.per_flow, 1 * MIB)) << "one connection still fills its own buffer";
        }
        EXPECT_LE(total, CEILING);
        // The held count includes lwIP's records beside the payload, so it is checked apart from
        // the bytes the calls reported as taken.
        EXPECT_LE(ctx->tcp_send_held, CEILING) << "the buffers' records count too";
        uint64_t next = establish(0, Endpoint{CLIENT.addr, 40999});
        if (!c.at_ceiling) {
            // Flows opened last find the total already used up. Even the least served must have
            // got more than half a floor, or 32 KiB.
            size_t least = *std::min_element(taken.begin(), taken.end());
            EXPECT_GT(least, FLOOR / 2) << "every flow got bytes, the last ones beyond the total";
            EXPECT_GT(tcpip_flow_control_info(ctx, next).send_buffer, 0u) << "a new flow is offered room";
            EXPECT_GT(fill(next, UNLIMITED), FLOOR / 2);
            continue;
        }
        EXPECT_GT(total, TOTAL * 3 / 2) << "floors went past the total";
        EXPECT_GT(ctx->tcp_send_held, CEILING - FLOOR) << "up to the ceiling";
        // The offered room and the send itself must agree: a flow told 0 must also have 0 taken,
        // which means try later and not a lost connection.
        EXPECT_EQ(tcpip_flow_control_info(ctx, next).send_buffer, 0u) << "nothing past the ceiling";
        EXPECT_EQ(tcpip_send(ctx, next, data.data(), data.size()), 0);
        // A connection that ends gives what it held back.
        tcpip_close_connection(ctx, ids[c.flows / 4], false);
        EXPECT_GT(fill(next, UNLIMITED), 0u);
        EXPECT_LE(ctx->tcp_send_held, CEILING);
    }
}

TEST_F(TcpipPacketTest, ConnectionAtItsShareWaitsForItsAcknowledgements) {
    // Twenty connections hold bytes: the last one may hold a twentieth of the total, less
    // than its own buffer, and gets room again once an ACK frees some.
    constexpr size_t SHARE = 16 * 1048576 / 20;
    open_stack();
    uint8_t byte = 'b';
    for (uint16_t i = 0; i < 19; ++i) {
        uint64_t id = establish(0, Endpoint{CLIENT.addr, uint16_t(42000 + i)});
        // One unacknowledged byte is enough to count as a holder and take part in the division.
        ASSERT_EQ(tcpip_send(ctx, id, &byte, 1), 1);
        out.clear();
    }
    // A window of 512 << 2 lets one segment out.
    uint64_t id = establish(2, Endpoint{CLIENT.addr, 42100});
    out.clear();
    std::vector<uint8_t> data(65535, 's');
    size_t taken = 0;
    for (int n; (n = tcpip_send(ctx, id, data.data(), data.size())) > 0;) {
        taken += size_t(n);
    }
    // The lower bound leaves a quarter of the share for the records kept beside the payload.
    EXPECT_LE(taken, SHARE);
    EXPECT_GT(taken, SHARE * 3 / 4);
    EXPECT_EQ(tcpip_flow_control_info(ctx, id).send_buffer, 0u);
    // Runs the periodic timers once. They may send data again, but an unacknowledged byte stays
    // held, so the share is still used up.
    fire_timers();
    EXPECT_EQ(tcpip_flow_control_info(ctx, id).send_buffer, 0u) << "time alone frees nothing";

    // What went out (once or again): the client's window let only its first bytes go.
    uint32_t sent = 0;
    for (const Bytes &packet : out) {
        Parsed segment = parse(packet);
        // Takes the highest end over the packets, relative to the first data byte, because a
        // retransmission repeats bytes that must not be counted twice.
        sent = std::max(sent, segment.seq + uint32_t(segment.payload.size()) - server_seq);
    }
    ASSERT_GT(sent, 0u);
    out.clear();
    // Acknowledges what went out but with a window of 0, so nothing new can leave. The room that
    // appears comes from the ACK alone.
    feed(tcp_packet(Endpoint{CLIENT.addr, 42100}, SERVER, SEG_ACK, 1001, server_seq + sent, {}, 0));
    EXPECT_GT(tcpip_flow_control_info(ctx, id).send_buffer, 0u) << "the ACK brought it below its share";
}

// Each case checks both directions: the MSS the stack offers comes from its MTU, and the size of
// what it sends is the smaller of that and the client's offer.
TEST_F(TcpipPacketTest, SegmentSizeFollowsTheMtuAndTheClientsMss) {
    struct Case {
        const char *name;
        int mtu;
        bool v6;
        uint16_t client_mss; ///< 0: the SYN has no MSS option
        uint16_t offered;    ///< the SYN-ACK's MSS option
        size_t largest;      ///< the largest data segment towards the client
    };
    // For IPv4 the two headers take 40 bytes: 1500 gives 1460 and 9000 gives 8960. For IPv6 they
    // take 60: 9000 gives 8940 and 1500 gives 1440. With no option in the SYN, TCP's default of
    // 536 holds.
    const Case cases[] = {
            {"default MTU", 0, false, 1460, 1460, 1460},
            {"jumbo MTU, the client's MSS alike", 9000, false, 8960, 8960, 8960},
            {"jumbo MTU, a smaller client MSS wins", 9000, false, 1400, 8960, 1400},
            {"no MSS option: the protocol's default", 9000, false, 0, 8960, 536},
            {"largest MTU: the whole packet fits its 16-bit length", 65535, false, 65495, 65495, 65495},
            {"IPv6 headers are longer", 9000, true, 8940, 8940, 8940},
            {"a client MSS above what the MTU allows", 1500, true, 9000, 1440, 1440},
    };
    std::string stream(200000, '\0');
    for (size_t i = 0; i < stream.size(); ++i) {
        // The second term shifts the pattern by one each 251 bytes, so it does not simply repeat
        // and a segment out of place shows.
        stream[i] = char(i * 7 + i / 251);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        close_stack();
        out.clear();
        open_stack({}, c.mtu);
        const Endpoint &client = c.v6 ? CLIENT6 : CLIENT;
        const Endpoint &server = c.v6 ? SERVER6 : SERVER;
        // Done by hand and not with establish, as the client's MSS changes from case to case and
        // the SYN-ACK's raw options are needed.
        feed(tcp_packet(client, server, SEG_SYN, 1000, 0, {}, 65535, 7, {}, c.client_mss));
        uint64_t id = next_id - 1;
        tcpip_complete_connect_request(ctx, id, TCPIP_ACT_FORWARD);
        ASSERT_EQ(out.size(), 1u);
        Bytes synack = out.back();
        out.clear();
        size_t tcp_at = c.v6 ? 40 : 20;
        // 20 bytes of TCP header and the 4 bytes of the MSS option have to be there before the
        // bytes are read.
        ASSERT_GE(synack.size(), tcp_at + 24);
        ASSERT_EQ(synack[tcp_at + 20], 2) << "the SYN-ACK's first option is the MSS";
        EXPECT_EQ(get16(synack, tcp_at + 22), c.offered);
        // A window of 65535 << 7: the segment size, not the window, limits the segments.
        uint32_t server_isn = get32(synack, tcp_at + 4);
        feed(tcp_packet(client, server, SEG_ACK, 1001, server_isn + 1, {}, 65535));

        std::string got;
        size_t largest = 0;
        // Takes the segments sent so far and acknowledges them, until the stack sends no more.
        auto collect = [&] {
            while (!out.empty()) {
                std::vector<Bytes> packets;
                // Swapped out before walking, because the ACK fed below makes the stack send again
                // into the same vector. The loop ends when an ACK brings nothing new.
                packets.swap(out);
                for (const Bytes &packet : packets) {
                    EXPECT_LE(packet.size(), size_t(c.mtu == 0 ? 1500 : c.mtu));
                    Parsed segment = parse(packet);
                    largest = std::max(largest, segment.payload.size());
                    got += segment.payload;
                }
                // `got` holds the bytes received so far, so one ACK at its end covers the whole
                // batch and frees the send buffer.
                feed(tcp_packet(client, server, SEG_ACK, 1001, server_isn + 1 + uint32_t(got.size()), {}, 65535));
            }
        };
        for (size_t at = 0; at < stream.size();) {
            int n = tcpip_send(ctx, id, reinterpret_cast<const uint8_t *>(stream.data() + at), stream.size() - at);
            // Each round has acknowledged everything before it, so there is room again and a
            // result of 0 would mean that the stream is stuck.
            ASSERT_GT(n, 0);
            at += size_t(n);
            collect();
        }
        EXPECT_EQ(largest, c.largest);
        // Compared as a plain truth value: on failure two strings of 200000 bytes would otherwise
        // be printed.
        EXPECT_TRUE(got == stream) << "the stream arrives whole and in order";
    }
}

TEST_F(TcpipPacketTest, GracefulCloseKeepsSentBytesWhenReadBytesAreNotConsumed) {
    // The application has read the client's bytes but not consumed them yet, has sent its
    // answer, and the connection closes gracefully from either side: the answer must reach
    // the client, followed by FIN, never cut off by RST.
    for (bool client_first : {false, true}) {
        SCOPED_TRACE(client_first ? "client's FIN" : "application's close");
        events.clear();
        reads.clear();
        out.clear();
        open_stack();
        uint64_t id = establish();
        feed(tcp_packet(CLIENT, SERVER, SEG_ACK | SEG_PSH, 1001, server_seq, "request", 512));
        ASSERT_EQ(reads, std::vector<std::string>{"request"});
        out.clear();
        ASSERT_EQ(tcpip_send(ctx, id, reinterpret_cast<const uint8_t *>("answer"), 6), 6);
        if (client_first) {
            // The FIN is at 1008, after the 7 bytes of "request" from 1001. It acknowledges
            // server_seq only, so the answer is still outstanding when the connection closes.
            feed(tcp_packet(CLIENT, SERVER, SEG_ACK | SEG_FIN, 1008, server_seq, {}, 512));
        } else {
            tcpip_close_connection(ctx, id, true);
        }
        EXPECT_EQ(count(TCPIP_EVENT_CONNECTION_CLOSED), 1u);
        std::string delivered;
        bool reset = false;
        bool fin = false;
        // Gathers the whole exchange, as the answer and the FIN may share a packet or come in
        // separate ones.
        for (const Bytes &packet : out) {
            Parsed p = parse(packet);
            delivered += p.payload;
            reset = reset || (p.flags & SEG_RST);
            fin = fin || (p.flags & SEG_FIN);
        }
        EXPECT_EQ(delivered, "answer");
        EXPECT_FALSE(reset);
        EXPECT_TRUE(fin);
        close_stack();
    }
}

TEST_F(TcpipPacketTest, HandlerMayCloseFromInsideARead) {
    open_stack();
    uint64_t id = establish();
    on_read = [this](uint64_t read_id) {
        // The last argument asks for an abort rather than a graceful close, so the client must see
        // a reset. The call is made while lwIP is still inside its receive callback for this
        // connection.
        tcpip_close_connection(ctx, read_id, false);
    };
    feed(tcp_packet(CLIENT, SERVER, SEG_ACK | SEG_PSH, 1001, server_seq, "bye", 512));
    EXPECT_EQ(count(TCPIP_EVENT_CONNECTION_CLOSED), 1u);
    EXPECT_TRUE(parse(out.back()).flags & SEG_RST);
    // Asking about an id that has gone gives an empty result and no failure.
    EXPECT_EQ(tcpip_flow_control_info(ctx, id).window, 0u);
}

TEST_F(TcpipPacketTest, HandlerMayAbortSeveralConnectionsInsideOneEvent) {
    // The handler aborts its own connection and another one from inside a read or an
    // acknowledgement, in either order: lwIP must be told of its own pcb's end every time.
    struct Case {
        const char *name;
        bool own_first;
        bool on_ack;
    };
    const Endpoint other_client{"10.0.0.3", 40002};
    for (const Case &c : {Case{"read, own first", true, false}, Case{"read, other first", false, false},
                 Case{"ack, own first", true, true}, Case{"ack, other first", false, true}}) {
        SCOPED_TRACE(c.name);
        events.clear();
        reads.clear();
        out.clear();
        open_stack();
        uint64_t other = establish(7, other_client, SERVER);
        // Established second, so server_seq belongs to this connection when it is saved on the
        // next line.
        uint64_t own = establish();
        uint32_t own_seq = server_seq;
        bool fired = false;
        auto abort_both = [&, this](uint64_t id) {
            // Acts once and only for the connection under test. The other one shares the same
            // callbacks.
            if (id != own || fired) {
                return;
            }
            fired = true;
            // lwIP wants a callback that has aborted its own pcb to return ERR_ABRT, or it goes on
            // working with freed memory. With the other connection aborted last, the stack must
            // still remember that its own one went first.
            for (uint64_t victim : c.own_first ? std::vector{own, other} : std::vector{other, own}) {
                tcpip_close_connection(ctx, victim, false);
            }
        };
        out.clear();
        if (c.on_ack) {
            ASSERT_EQ(tcpip_send(ctx, own, reinterpret_cast<const uint8_t *>("data"), 4), 4);
            on_sent = abort_both;
            // Acknowledges the 4 bytes of "data", which raises the sent event that carries the
            // abort.
            feed(tcp_packet(CLIENT, SERVER, SEG_ACK, 1001, own_seq + 4, {}, 512));
        } else {
            on_read = abort_both;
            feed(tcp_packet(CLIENT, SERVER, SEG_ACK | SEG_PSH, 1001, own_seq, "bye", 512));
        }
        EXPECT_EQ(count(TCPIP_EVENT_CONNECTION_CLOSED), 2u);
        size_t resets = std::count_if(out.begin(), out.end(), [](const Bytes &p) {
            return parse(p).flags & SEG_RST;
        });
        // One reset for each connection, so neither abort was lost and neither was sent twice.
        EXPECT_EQ(resets, 2u);
        // The stack goes on: a later segment of the aborted connection meets no pcb.
        feed(tcp_packet(CLIENT, SERVER, SEG_ACK | SEG_PSH, 1004, own_seq, "more", 512));
        // The later segment starts at 1004, after the 3 bytes of "bye", so it would be in order if
        // the pcb were still there.
        EXPECT_TRUE(reads.empty() || reads.back() != "more");
        close_stack();
        // The callbacks refer to locals of this round and must not outlive it.
        on_read = nullptr;
        on_sent = nullptr;
    }
}

TEST_F(TcpipPacketTest, HandlerMayCloseAnythingFromInsideAnyEvent) {
    // From inside each event, raised from the packet input, lwIP's callbacks and timers, the
    // tick or an operation, the handler closes the whole stack, the connection the event is
    // about, or another one, or sends on its own. Each record still gets exactly one closed
    // event, nothing is raised once the stack is closed, every packet is released, and a stack
    // left open goes on.
    enum Action { CLOSE_STACK, CLOSE_OWN, CLOSE_OTHER, SEND_OWN };
    const Endpoint other_client{"10.0.0.3", 40002};
    const Endpoint flow_dst{"192.0.2.9", 53};
    const Endpoint pinged{"203.0.113.7", 0};
    // Ignores the result on purpose: in some cases the record has already gone, and then the send
    // is expected to be refused.
    auto send = [this](uint64_t id, const std::string &data) {
        tcpip_send(ctx, id, reinterpret_cast<const uint8_t *>(data.data()), data.size());
    };
    auto syn = [this] {
        feed(tcp_packet(CLIENT, SERVER, SEG_SYN, 1000, 0, {}, 65535, 7));
        return next_id - 1;
    };
    // Stops halfway through the handshake: the SYN-ACK is out and server_seq is known, but the
    // client has not answered. The accepted and early-reset cases start from here.
    auto forwarded_syn = [this, syn] {
        uint64_t id = syn();
        tcpip_complete_connect_request(ctx, id, TCPIP_ACT_FORWARD);
        server_seq = take_one().seq + 1;
        return id;
    };
    auto datagram = [this, flow_dst] {
        feed(udp_packet(CLIENT, flow_dst, "query"));
        return next_id - 1;
    };
    // Feeds the datagram and then forwards the flow, so the queued "query" has already been read
    // once when the trigger sends the next one.
    auto flow = [this, datagram] {
        uint64_t id = datagram();
        tcpip_complete_connect_request(ctx, id, TCPIP_ACT_FORWARD);
        return id;
    };
    // Returns 0, since an echo request has no connection record and its events carry no id.
    auto echo = [this, pinged] {
        feed(echo_request(CLIENT, pinged, 0x1234, 1, "ping"));
        return uint64_t(0);
    };
    auto none = [] {
        return uint64_t(0);
    };
    auto connection = [this] {
        return establish();
    };
    auto data = [this](uint64_t) {
        feed(tcp_packet(CLIENT, SERVER, SEG_ACK | SEG_PSH, 1001, server_seq, "data", 512));
    };
    size_t after_close = 0; ///< the events raised until the stack was closed
    struct Case {
        const char *name;
        int event;
        // A setup that returns 0 leaves the id open, and then the first event of the right kind is
        // taken whatever its id.
        std::function<uint64_t()> setup; ///< the record the event is about, or 0 when the trigger makes it
        std::function<void(uint64_t)> trigger;
    };
    // Each entry brings the stack to the point just before one event and names the call that
    // raises it. The same event appears several times, because it is raised from different depths:
    // packet input, an lwIP callback, a timer, or the caller's own operation.
    const Case cases[] = {
            {"id for a SYN", TCPIP_EVENT_GENERATE_CONN_ID, none, [&](uint64_t) { syn(); }},
            {"id for a datagram", TCPIP_EVENT_GENERATE_CONN_ID, none, [&](uint64_t) { datagram(); }},
            {"TCP request", TCPIP_EVENT_CONNECT_REQUEST, none, [&](uint64_t) { syn(); }},
            {"UDP request", TCPIP_EVENT_CONNECT_REQUEST, none, [&](uint64_t) { datagram(); }},
            {"echo request", TCPIP_EVENT_ICMP_ECHO, none, [&](uint64_t) { echo(); }},
            {"SYN-ACK out", TCPIP_EVENT_TUN_OUTPUT, syn,
                    [&](uint64_t id) { tcpip_complete_connect_request(ctx, id, TCPIP_ACT_FORWARD); }},
            {"TCP accepted", TCPIP_EVENT_CONNECTION_ACCEPTED, forwarded_syn,
                    [&](uint64_t) { feed(tcp_packet(CLIENT, SERVER, SEG_ACK, 1001, server_seq, {}, 512)); }},
            {"UDP accepted", TCPIP_EVENT_CONNECTION_ACCEPTED, datagram,
                    [&](uint64_t id) { tcpip_complete_connect_request(ctx, id, TCPIP_ACT_FORWARD); }},
            {"TCP read", TCPIP_EVENT_READ, connection, data},
            {"ACK out for a read", TCPIP_EVENT_TUN_OUTPUT, connection, data},
            {"UDP read of a queued datagram", TCPIP_EVENT_READ, datagram,
                    [&](uint64_t id) { tcpip_complete_connect_request(ctx, id, TCPIP_ACT_FORWARD); }},
            {"UDP read", TCPIP_EVENT_READ, flow, [&](uint64_t) { datagram(); }},
            {"TCP acknowledged", TCPIP_EVENT_DATA_SENT,
                    [&] {
                        uint64_t id = establish();
                        send(id, "answer");
                        return id;
                    },
                    [&](uint64_t) { feed(tcp_packet(CLIENT, SERVER, SEG_ACK, 1001, server_seq + 6, {}, 512)); }},
            {"TCP poll", TCPIP_EVENT_DATA_SENT, connection, [&](uint64_t) { fire_timers(); }},
            {"UDP sent", TCPIP_EVENT_DATA_SENT, flow, [&](uint64_t id) { send(id, "answer"); }},
            {"data out", TCPIP_EVENT_TUN_OUTPUT, connection, [&](uint64_t id) { send(id, "answer"); }},
            {"window update out", TCPIP_EVENT_TUN_OUTPUT,
                    [&] {
                        // Feeds 8 segments, 11680 bytes, without consuming them. The consume in
                        // the trigger then opens the window far enough for the stack to announce
                        // it.
                        uint64_t id = establish();
                        std::string segment(1460, 'w');
                        for (uint32_t i = 0; i < 8; ++i) {
                            feed(tcp_packet(CLIENT, SERVER, SEG_ACK, 1001 + i * 1460, server_seq, segment, 512));
                        }
                        return id;
                    },
                    [&](uint64_t id) { tcpip_consume(ctx, id, 8 * 1460); }},
            {"retransmission out", TCPIP_EVENT_TUN_OUTPUT,
                    [&] {
                        uint64_t id = establish();
                        send(id, "answer");
                        return id;
                    },
                    [&](uint64_t) {
                        // How many timer rounds a retransmission takes is left open: rounds go on
                        // until an output event appears, 20 at most, and the check on `fired`
                        // below catches the case where none came.
                        size_t before = count(TCPIP_EVENT_TUN_OUTPUT);
                        for (int i = 0; i < 20 && count(TCPIP_EVENT_TUN_OUTPUT) == before; ++i) {
                            fire_timers();
                        }
                    }},
            {"ICMP unreachable out for a SYN", TCPIP_EVENT_TUN_OUTPUT, syn,
                    [&](uint64_t id) { tcpip_complete_connect_request(ctx, id, TCPIP_ACT_UNREACHABLE); }},
            {"ICMP unreachable out for a datagram", TCPIP_EVENT_TUN_OUTPUT, datagram,
                    [&](uint64_t id) { tcpip_complete_connect_request(ctx, id, TCPIP_ACT_UNREACHABLE); }},
            {"RST out for a close", TCPIP_EVENT_TUN_OUTPUT, connection,
                    [&](uint64_t id) { tcpip_close_connection(ctx, id, false); }},
            {"echo answer out", TCPIP_EVENT_TUN_OUTPUT, echo,
                    [&](uint64_t) {
                        // The id and sequence number are copied from the recorded request, as the
                        // stack finds the waiting request by them.
                        IcmpEchoReply reply{SocketAddress(pinged.addr, 0), echoes[0].id, echoes[0].seqno, 0, 0};
                        tcpip_process_icmp_reply(ctx, &reply);
                    }},
            {"closed by the client's FIN", TCPIP_EVENT_CONNECTION_CLOSED, connection,
                    [&](uint64_t) { feed(tcp_packet(CLIENT, SERVER, SEG_ACK | SEG_FIN, 1001, server_seq, {}, 512)); }},
            {"closed by the client's RST", TCPIP_EVENT_CONNECTION_CLOSED, connection,
                    [&](uint64_t) { feed(tcp_packet(CLIENT, SERVER, SEG_RST | SEG_ACK, 1001, server_seq, {}, 512)); }},
            {"closed by a RST before the handshake ends", TCPIP_EVENT_CONNECTION_CLOSED, forwarded_syn,
                    [&](uint64_t) { feed(tcp_packet(CLIENT, SERVER, SEG_RST, 1001, server_seq)); }},
            {"closed by REJECT", TCPIP_EVENT_CONNECTION_CLOSED, syn,
                    [&](uint64_t id) { tcpip_complete_connect_request(ctx, id, TCPIP_ACT_REJECT); }},
            {"TCP idle time-out", TCPIP_EVENT_CONNECTION_CLOSED, connection, [&](uint64_t id) { expire(id); }},
            {"UDP idle time-out", TCPIP_EVENT_CONNECTION_CLOSED, flow, [&](uint64_t id) { expire(id); }},
            {"closed by the stack's close", TCPIP_EVENT_CONNECTION_CLOSED, connection,
                    [&](uint64_t) {
                        tcpip_close(ctx); // the handler still holds it while the close runs
                        ctx = nullptr;
                        // Taken again after the outer close returns. If the handler closed the
                        // stack from inside it, the count noted there may be too early, since the
                        // outer close can still raise events for other records.
                        after_close = events.size();
                    }},
    };
    for (const Case &c : cases) {
        // Each pair starts with a fresh stack, as the actions leave it in different states.
        for (Action action : {CLOSE_STACK, CLOSE_OWN, CLOSE_OTHER, SEND_OWN}) {
            const char *what[] = {", stack closed", ", own closed", ", other closed", ", own sent on"};
            SCOPED_TRACE(std::string(c.name) + what[action]);
            events.clear();
            out.clear();
            echoes.clear();
            react = nullptr;
            open_stack();
            // Opened before the setup, so it is there for the handler to close, and its untouched
            // state can be checked in the other cases. It comes from another client address, which
            // keeps its four-tuple apart.
            uint64_t other = establish(7, other_client, SERVER);
            uint64_t own = c.setup();
            out.clear();
            bool fired = false;
            after_close = 0;
            react = [&](int event, uint64_t id) {
                // Lets through only the first event of the wanted kind, and only if it can be
                // about the connection under test. The timers, for example, also raise a sent
                // event for the other connection; its id differs from `own`, so it is passed over.
                // An output event has id 0 and is accepted.
                if (fired || event != c.event || (own != 0 && id != 0 && id != own)) {
                    return;
                }
                fired = true;
                switch (action) {
                case CLOSE_STACK:
                    // The pointer is emptied before the close starts, so events raised during it,
                    // and the code after the trigger, see the stack as gone.
                    tcpip_close(std::exchange(ctx, nullptr));
                    after_close = events.size();
                    break;
                case CLOSE_OWN:
                    // Output events carry no id, so `own` stands in. Where both are 0 the call
                    // names no record and does nothing.
                    tcpip_close_connection(ctx, id != 0 ? id : own, false);
                    break;
                case CLOSE_OTHER:
                    tcpip_close_connection(ctx, other, false);
                    break;
                case SEND_OWN:
                    // 3000 bytes are more than two full segments of 1460, so a send from inside an
                    // event has to leave in several packets.
                    send(id != 0 ? id : own, std::string(3000, 's'));
                    break;
                }
            };
            c.trigger(own);
            ASSERT_TRUE(fired) << "the event was raised";
            // The other connection ends with the stack or when it is the target, exactly once. In
            // the remaining cases it must not be touched.
            EXPECT_EQ(closed_count(other), ctx == nullptr || action == CLOSE_OTHER ? 1u : 0u) << "closed by the time the call returns";
            if (action == CLOSE_STACK) {
                EXPECT_EQ(events.size(), after_close) << "nothing is raised once the stack is closed";
            } else if (ctx != nullptr) {
                // Switched off first, or the connection made below could set off the action again.
                react = nullptr;
                out.clear();
                size_t accepted = count(TCPIP_EVENT_CONNECTION_ACCEPTED);
                // A complete handshake from an unused port shows that input, output and the tables
                // still work after the nested call.
                establish(7, Endpoint{CLIENT.addr, 41999});
                EXPECT_EQ(count(TCPIP_EVENT_CONNECTION_ACCEPTED), accepted + 1) << "the stack goes on";
            }
            close_stack();
            // Goes by the requests, so it also covers records made by the trigger whose ids the
            // case did not know beforehand.
            for (const Recorded &r : events) {
                if (r.event == TCPIP_EVENT_CONNECT_REQUEST) {
                    EXPECT_EQ(closed_count(r.id), 1u) << "id " << r.id;
                }
            }
            EXPECT_EQ(released, fed);
        }
    }
    // The last callback refers to locals of the loop, so it is dropped before the fixture can
    // raise anything else.
    react = nullptr;
}

TEST_F(TcpipPacketTest, UdpFlowQueuesUntilForwardedAndRepliesFromTheDestination) {
    struct Case {
        Endpoint client;
        Endpoint server;
        const char *dst_text;
    };
    // Runs the same steps for both address families, as they share one pcb and one queue path.
    for (const Case &c : {Case{CLIENT, Endpoint{"192.0.2.53", 53}, "192.0.2.53:53"},
                 Case{CLIENT6, Endpoint{"2001:db8::53", 53}, "[2001:db8::53]:53"}}) {
        SCOPED_TRACE(c.dst_text);
        events.clear();
        requests.clear();
        reads.clear();
        open_stack();
        // Three datagrams with one four-tuple belong to one flow: the first raises the request,
        // the others only join its queue.
        for (const char *payload : {"one", "two", "three"}) {
            feed(udp_packet(c.client, c.server, payload));
        }
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].protocol, 17);
        EXPECT_EQ(requests[0].dst.str(), c.dst_text);
        EXPECT_TRUE(reads.empty());

        uint64_t id = next_id - 1;
        tcpip_complete_connect_request(ctx, id, TCPIP_ACT_FORWARD);
        // Index 0 is the id, 1 the request and 2 the acceptance, so the second and third datagram
        // raised nothing, and no read came before the flow was accepted.
        EXPECT_EQ(events[2].event, TCPIP_EVENT_CONNECTION_ACCEPTED);
        // The queue is replayed from its front, so the order of arrival is kept.
        EXPECT_EQ(reads, (std::vector<std::string>{"one", "two", "three"}));
        feed(udp_packet(c.client, c.server, "four"));
        EXPECT_EQ(reads.back(), "four");

        EXPECT_EQ(tcpip_send(ctx, id, reinterpret_cast<const uint8_t *>("answer"), 6), 6);
        Parsed reply = take_one();
        EXPECT_EQ(reply.proto, 17);
        // The answer's source is the server the client wrote to, on port 53, and not the shared
        // pcb's idle port.
        EXPECT_EQ(reply.src, c.server.addr);
        EXPECT_EQ(reply.sport, 53);
        EXPECT_EQ(reply.dst, c.client.addr);
        EXPECT_EQ(reply.dport, c.client.port);
        EXPECT_EQ(reply.payload, "answer");
        EXPECT_EQ(count(TCPIP_EVENT_DATA_SENT), 1u);
        TcpipFlowControlInfo info = tcpip_flow_control_info(ctx, id);
        // The room offered for a flow is at most one datagram, derived from the default MTU: 1500
        // - 68 is 1432 bytes.
        EXPECT_EQ(info.send_buffer, 1500u - 68u);
        EXPECT_EQ(info.window, 8388608u);
        close_stack();
    }
}

TEST_F(TcpipPacketTest, UdpQueueLimitsAndUnreachableAnswersTheNewest) {
    open_stack();
    const Endpoint dst{"192.0.2.9", 9999};
    // 28 is the 20-byte IPv4 header plus the 8-byte UDP header, so each packet has exactly 1000
    // bytes.
    std::string payload(1000 - 28, 'x');
    for (int i = 0; i < 40; ++i) {
        feed(udp_packet(CLIENT, dst, payload));
    }
    // 32 packets hold 32000 bytes; one more would make 33000, over the limit of 32768. The other 8
    // are released as they come in.
    EXPECT_EQ(released, 8u) << "32 datagrams of 1000 bytes fill the queue, the rest are dropped";
    // 31 of the queued packets are simply released, and the last one that was kept goes through
    // the stack again to draw a single ICMP answer.
    tcpip_complete_connect_request(ctx, 1, TCPIP_ACT_UNREACHABLE);
    Parsed icmp = take_one();
    EXPECT_EQ(icmp.icmp_type, 3);
    EXPECT_EQ(icmp.src, "192.0.2.9");
    EXPECT_EQ(count(TCPIP_EVENT_CONNECTION_CLOSED), 1u);
    // Refusing the flow closed it, so nothing waits for its time-out.
    EXPECT_EQ(released, fed);
}

TEST_F(TcpipPacketTest, UdpQueuesCountTheBuffersTheyHold) {
    // A TUN read pins a whole MTU-sized buffer however small the datagram in it: the queue
    // of an undecided flow, and all of them together, are bounded by what they hold.
    struct Case {
        const char *name;
        int mtu;
        int flows;
        int datagrams_per_flow;
        size_t delivered;
    };
    const Case cases[] = {
            {"one buffer is over the flow's limit: only the first is held", 65535, 1, 30, 1},
            {"1500-byte buffers: 21 fit in 32768 bytes", 1500, 1, 30, 21},
            {"64 buffers of 65535 bytes fill the total", 65535, 70, 1, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        reads.clear();
        requests.clear();
        // Ids start from 1 again for each case, so the loop below can name the flows by counting.
        next_id = 1;
        int sv[2];
        // A datagram socket keeps packet boundaries as a TUN device does, and reading from it
        // makes the stack allocate its own buffers, which is what this test is about.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
        TcpipParameters p;
        p.tun_fd = sv[0];
        p.mtu_size = c.mtu;
        p.event_loop = loop;
        p.handler = {&TcpipPacketTest::on_event, this};
        ctx = tcpip_open(&p);
        ASSERT_NE(ctx, nullptr);
        event_base *base = vpn_event_loop_get_base(loop);
        for (int flow = 0; flow < c.flows; ++flow) {
            // One byte of payload in each packet: if the limits counted datagram lengths, none
            // would be reached here. A separate port for each flow makes the flows distinct.
            Bytes packet = udp_packet(CLIENT, Endpoint{"192.0.2.77", uint16_t(6000 + flow)}, "x");
            for (int i = 0; i < c.datagrams_per_flow; ++i) {
                ASSERT_EQ(write(sv[1], packet.data(), packet.size()), ssize_t(packet.size()));
                // Each one is read before the next: the socket pair queues only a few.
                event_base_loop(base, EVLOOP_NONBLOCK);
            }
        }
        // A flow is requested even when its datagram found no room in the total. The third case
        // thus has 70 requests but 64 reads, and forwarding the 6 empty flows does no harm.
        ASSERT_EQ(requests.size(), size_t(c.flows));
        for (uint64_t id = 1; id <= uint64_t(c.flows); ++id) {
            tcpip_complete_connect_request(ctx, id, TCPIP_ACT_FORWARD);
        }
        EXPECT_EQ(reads.size(), c.delivered);
        close_stack();
        // The stack closes the other end, as it was given that descriptor.
        close(sv[1]);
    }
}

TEST_F(TcpipPacketTest, RefusedUdpFlowFreesItsQueueAtOnce) {
    // Reject and drop are the same for UDP: unlike TCP, a rejected flow sends the client nothing.
    for (TcpipAction action : {TCPIP_ACT_REJECT, TCPIP_ACT_DROP}) {
        SCOPED_TRACE(int(action));
        events.clear();
        open_stack();
        const Endpoint dst{"192.0.2.10", 53};
        for (const char *payload : {"a", "b", "c"}) {
            feed(udp_packet(CLIENT, dst, payload));
        }
        // Just the three queued datagrams are still held, whatever earlier rounds fed.
        EXPECT_EQ(released, fed - 3);
        tcpip_complete_connect_request(ctx, next_id - 1, action);
        EXPECT_EQ(released, fed) << "nothing is held for a refused flow";
        feed(udp_packet(CLIENT, dst, "d"));
        // A datagram for a refused flow is released during the input call and does not enter a
        // queue.
        EXPECT_EQ(released, fed);
        EXPECT_TRUE(reads.empty());
        EXPECT_TRUE(out.empty()) << "the client gets no answer";
        EXPECT_EQ(count(TCPIP_EVENT_CONNECTION_CLOSED), 0u) << "the flow itself stays until its time-out";
        close_stack();
        // The record was still there until now, so closing the stack raises its one closed event.
        EXPECT_EQ(count(TCPIP_EVENT_CONNECTION_CLOSED), 1u);
    }
}

TEST_F(TcpipPacketTest, UdpFlowClosedWhileReadingQueuedDatagrams) {
    open_stack();
    const Endpoint dst{"192.0.2.9", 7};
    feed(udp_packet(CLIENT, dst, "a"));
    feed(udp_packet(CLIENT, dst, "b"));
    // Closes the flow from inside the first replayed read. The loop that replays the queue must
    // then notice that the id has gone and free "b" without delivering it.
    on_read = [this](uint64_t id) {
        tcpip_close_connection(ctx, id, true);
    };
    tcpip_complete_connect_request(ctx, 1, TCPIP_ACT_FORWARD);
    EXPECT_EQ(reads, std::vector<std::string>{"a"});
    // Only one event, although the close came from inside the answer to the request. A second
    // request for "b" would have left another record, to be closed later.
    EXPECT_EQ(count(TCPIP_EVENT_CONNECTION_CLOSED), 1u);
    EXPECT_EQ(released, fed);
}

// Walks through the ways an echo request can end: a reply, an error from a router, a time-out and
// a refusal, and then a reply over IPv6.
TEST_F(TcpipPacketTest, EchoRequestsAreAnsweredFromThePeer) {
    open_stack();
    const Endpoint pinged{"203.0.113.7", 0};
    feed(echo_request(CLIENT, pinged, 0x1234, 1, "ping-data"));
    ASSERT_EQ(echoes.size(), 1u);
    EXPECT_EQ(echoes[0].peer.str(), "203.0.113.7:0");
    // The id and sequence number are passed on as they lie in the packet, in network order, so the
    // expected values are converted and not the received ones.
    EXPECT_EQ(echoes[0].id, htons(0x1234));
    EXPECT_EQ(echoes[0].seqno, htons(1));
    EXPECT_EQ(echoes[0].ttl, 64);
    // 20 bytes of IP header, 8 of ICMP header and the 9 of "ping-data".
    EXPECT_EQ(echoes[0].data_size, 20 + 8 + 9);
    EXPECT_TRUE(out.empty());

    IcmpEchoReply reply{SocketAddress("203.0.113.7", 0), echoes[0].id, echoes[0].seqno, 0, 0};
    tcpip_process_icmp_reply(ctx, &reply);
    Parsed echo = take_one();
    EXPECT_EQ(echo.icmp_type, 0);
    EXPECT_EQ(echo.src, "203.0.113.7");
    EXPECT_EQ(echo.dst, "10.0.0.2");
    EXPECT_EQ(echo.icmp_id, 0x1234);
    EXPECT_EQ(echo.icmp_seq, 1);
    EXPECT_EQ(echo.payload, "ping-data");
    // The first answer took the waiting request with it, so the same reply again finds nothing to
    // answer.
    tcpip_process_icmp_reply(ctx, &reply);
    EXPECT_TRUE(out.empty()) << "a second answer finds no request";

    feed(echo_request(CLIENT, pinged, 0x1234, 2, "ttl"));
    // A router and not the pinged host reports type 11, time exceeded. The request is still found,
    // and the client sees the router's address as the source.
    IcmpEchoReply exceeded{SocketAddress("192.0.2.1", 0), echoes[1].id, echoes[1].seqno, 11, 0};
    tcpip_process_icmp_reply(ctx, &exceeded);
    Parsed te = take_one();
    EXPECT_EQ(te.icmp_type, 11);
    EXPECT_EQ(te.src, "192.0.2.1");

    // The time-out marker removes the request silently.
    feed(echo_request(CLIENT, pinged, 0x1234, 3, "lost"));
    IcmpEchoReply timeout{SocketAddress("203.0.113.7", 0), echoes[2].id, echoes[2].seqno, ICMP_ECHO_TIMEOUT_TYPE, 0};
    tcpip_process_icmp_reply(ctx, &timeout);
    EXPECT_TRUE(out.empty());

    // A refused request is dropped.
    echo_result = -1;
    feed(echo_request(CLIENT, pinged, 0x1234, 4, "no"));
    // The refused request is released at once, and the ones answered or timed out before it must
    // be gone as well.
    EXPECT_EQ(released, fed);

    echo_result = 0;
    const Endpoint pinged6{"2001:db8::7", 0};
    feed(echo_request(CLIENT6, pinged6, 0x77, 9, "v6"));
    // Five, because the handler recorded the refused request too; the IPv6 one is therefore at
    // index 4.
    ASSERT_EQ(echoes.size(), 5u);
    EXPECT_EQ(echoes[4].peer.host_str(), "2001:db8::7");
    // 129 is the echo reply type of ICMPv6, where IPv4 uses 0.
    IcmpEchoReply reply6{SocketAddress("2001:db8::7", 0), echoes[4].id, echoes[4].seqno, 129, 0};
    tcpip_process_icmp_reply(ctx, &reply6);
    Parsed echo6 = take_one();
    EXPECT_EQ(echo6.icmp_type, 129);
    EXPECT_EQ(echo6.src, "2001:db8::7");
    EXPECT_EQ(echo6.payload, "v6");
}

TEST_F(TcpipPacketTest, EchoRequestsWithOneIdAndSeqnoAreToldApartByTheirAddresses) {
    // Requests with the same identifier and sequence number, to two hosts and from two
    // clients, each reach the tracker and each gets its own answer.
    open_stack();
    IcmpEchoTracker tracker; // no loop: no time-outs
    ASSERT_TRUE(tracker.init({}, nullptr, nullptr));
    const Endpoint client2{"10.0.0.3", 0};
    const Endpoint host_a{"203.0.113.1", 0};
    const Endpoint host_b{"203.0.113.2", 0};
    // The pairs overlap on purpose: the first two share the client, the first and the last share
    // the host. Neither address alone is enough to tell the requests apart.
    const std::pair<Endpoint, Endpoint> requests_sent[] = {{CLIENT, host_a}, {CLIENT, host_b}, {client2, host_a}};
    for (const auto &[src, dst] : requests_sent) {
        feed(echo_request(src, dst, 0x99, 1, "to " + dst.addr));
    }
    ASSERT_EQ(echoes.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(echoes[i].source.host_str(), requests_sent[i].first.addr);
        EXPECT_EQ(echoes[i].peer.host_str(), requests_sent[i].second.addr);
        // Each must be accepted as new, although the id and sequence number are the same in all
        // three.
        EXPECT_EQ(tracker.register_request(echoes[i]), 0);
    }
    EXPECT_TRUE(out.empty());

    struct Answer {
        const char *from;
        uint8_t type;
        const char *client;
        const char *payload; ///< of an echo reply
    };
    const Answer answers[] = {
            {"203.0.113.2", 0, "10.0.0.2", "to 203.0.113.2"},
            {"192.0.2.1", 11, "10.0.0.2", nullptr}, // an error answers the oldest: 10.0.0.2 -> 203.0.113.1
            {"203.0.113.1", 0, "10.0.0.3", "to 203.0.113.1"},
    };
    for (const Answer &a : answers) {
        SCOPED_TRACE(a.from);
        // The reply is built without a client address and goes through the tracker before the
        // stack sees it. The check on `dst` below shows that the right request was matched.
        IcmpEchoReply reply{SocketAddress(a.from, 0), htons(0x99), htons(1), a.type, 0};
        ASSERT_EQ(tracker.register_reply(reply), 0);
        tcpip_process_icmp_reply(ctx, &reply);
        Parsed answer = take_one();
        EXPECT_EQ(answer.icmp_type, a.type);
        EXPECT_EQ(answer.src, a.from);
        EXPECT_EQ(answer.dst, a.client);
        // Only an echo reply gives back the client's own data. For an error the payload is not
        // compared.
        if (a.payload != nullptr) {
            EXPECT_EQ(answer.payload, a.payload);
        }
    }
    EXPECT_EQ(released, fed) << "every request was answered";
}

TEST_F(TcpipPacketTest, InputHooksDropOtherProtocolsAndSkipIpv6Extensions) {
    open_stack();
    // Protocol 47 stands for the ones the stack does not handle. It must be released at once, with
    // neither an event nor an ICMP answer.
    Bytes gre = ip_packet(CLIENT, SERVER, 47, Bytes(8), std::string::npos);
    feed(gre);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(released, 1u);

    Bytes hop_by_hop{0, 0, 1, 4, 0, 0, 0, 0}; // PadN over the rest of 8 bytes
    feed(tcp_packet(CLIENT6, SERVER6, SEG_SYN, 5, 0, {}, 65535, {}, {hop_by_hop}));
    // The TCP header was found behind the 8-byte extension, and the addresses in the request come
    // from the fixed header.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].src.str(), "[fd00::2]:40001");
    EXPECT_EQ(requests[0].dst.str(), "[2001:db8::20]:443");

    // An extension header that claims more than the packet holds goes to lwIP unchanged (and dies there).
    Bytes truncated{0, 200, 0, 0, 0, 0, 0, 0};
    // A length byte of 200 claims (200 + 1) * 8 = 1608 bytes, where only 8 are there before the
    // TCP header. Walking on by that length would leave the packet.
    feed(tcp_packet(CLIENT6, Endpoint{"2001:db8::21", 443}, SEG_SYN, 5, 0, {}, 65535, {}, {truncated}));
    EXPECT_EQ(requests.size(), 1u);

    // A client's echo reply is no request: lwIP takes it.
    Bytes reply = echo_request(CLIENT, SERVER, 1, 1, "x");
    // Byte 20 is the ICMP type, right behind the IPv4 header. Zero turns the request into a reply.
    reply[20] = 0;
    feed(reply);
    EXPECT_TRUE(echoes.empty());
}

TEST_F(TcpipPacketTest, FragmentedDatagramsAreReassembledBeforeTheFlowLookup) {
    open_stack();
    std::string big(3000, 'f');
    for (size_t i = 0; i < big.size(); ++i) {
        // The alphabet repeats after 26 bytes, and 1232 is no multiple of that, so fragments
        // joined in the wrong order would not match.
        big[i] = char('a' + i % 26);
    }
    for (const auto &[src, dst] : {std::pair{CLIENT, Endpoint{"192.0.2.44", 4444}},
                 std::pair{CLIENT6, Endpoint{"2001:db8::44", 4444}}}) {
        SCOPED_TRACE(dst.addr);
        requests.clear();
        reads.clear();
        std::vector<Bytes> pieces = fragment(udp_packet(src, dst, big), 1232);
        // 8 bytes of UDP header and 3000 of data are cut into 1232, 1232 and 544.
        ASSERT_EQ(pieces.size(), 3u);
        // Out of order: the last piece first.
        feed(pieces[2]);
        feed(pieces[0]);
        // Only the first fragment carries the ports, so the flow cannot be looked up from the
        // others, and no request may be raised while one is missing.
        EXPECT_TRUE(requests.empty());
        feed(pieces[1]);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].dst.port(), 4444);
        tcpip_complete_connect_request(ctx, next_id - 1, TCPIP_ACT_FORWARD);
        // One read for the whole datagram. Its buffers are chained after reassembly, and the
        // handler joins the chunks.
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0], big);
    }
}

TEST_F(TcpipPacketTest, ReassembledEchoRequestIsPassedOnWithItsWholeSize) {
    open_stack();
    std::string data(3000, 'p');
    for (const auto &[src, dst, header] : {std::tuple{CLIENT, Endpoint{"203.0.113.8", 0}, 20},
                 std::tuple{CLIENT6, Endpoint{"2001:db8::8", 0}, 40}}) {
        SCOPED_TRACE(dst.addr);
        echoes.clear();
        out.clear();
        std::vector<Bytes> pieces = fragment(echo_request(src, dst, 0x4242, 1, data), 1232);
        ASSERT_EQ(pieces.size(), 3u);
        for (const Bytes &piece : pieces) {
            feed(piece);
        }
        ASSERT_EQ(echoes.size(), 1u);
        // The size is that of the reassembled packet with its IP header, 3028 bytes for IPv4 and
        // 3048 for IPv6, and not that of the last fragment.
        EXPECT_EQ(echoes[0].data_size, header + 8 + 3000);
        IcmpEchoReply reply{echoes[0].peer, echoes[0].id, echoes[0].seqno, uint8_t(src.v6() ? 129 : 0), 0};
        tcpip_process_icmp_reply(ctx, &reply);
        // The answer is as large and leaves in fragments; the first one carries the ICMP header.
        ASSERT_FALSE(out.empty());
        const Bytes &first = out.front();
        Parsed echo = parse(first);
        // In IPv6 a fragment header of 8 bytes sits between the fixed header and the ICMP message.
        // The type is therefore read from the raw bytes, as `parse` does not look behind that
        // header.
        size_t icmp_at = src.v6() ? 40 + 8 : 20;
        ASSERT_GT(first.size(), icmp_at);
        EXPECT_EQ(first[icmp_at], src.v6() ? 129 : 0);
        EXPECT_EQ(echo.src, dst.addr);
    }
}

TEST_F(TcpipPacketTest, TcpTimersRunOnlyWhileTcpPcbsExist) {
    open_stack();
    // Nothing to time yet: an open stack without connections must not wake the loop for lwIP's TCP
    // timers.
    EXPECT_FALSE(libevent_lwip_tcp_timers_active());
    feed(tcp_packet(CLIENT, SERVER, SEG_SYN, 1000, 0));
    tcpip_complete_connect_request(ctx, 1, TCPIP_ACT_FORWARD);
    EXPECT_TRUE(libevent_lwip_tcp_timers_active()) << "the half-open pcb starts them";
    Parsed synack = take_one();
    // The client gives up: its RST removes the record and lwIP's half-open pcb.
    feed(tcp_packet(CLIENT, SERVER, SEG_RST, 1001, synack.seq + 1));
    EXPECT_EQ(count(TCPIP_EVENT_CONNECTION_CLOSED), 1u);
    event_base *base = vpn_event_loop_get_base(loop);
    // The timers stop themselves at one of their own ticks once no pcb is left, so the loop really
    // waits here. Twenty turns bound the wait if they should not stop.
    for (int i = 0; i < 20 && libevent_lwip_tcp_timers_active(); ++i) {
        event_base_loop(base, EVLOOP_ONCE);
    }
    EXPECT_FALSE(libevent_lwip_tcp_timers_active());

    feed(tcp_packet(CLIENT, Endpoint{"198.51.100.21", 80}, SEG_SYN, 1000, 0));
    tcpip_complete_connect_request(ctx, 2, TCPIP_ACT_FORWARD);
    // A later connection has to switch them on again, as otherwise its retransmissions would never
    // run.
    EXPECT_TRUE(libevent_lwip_tcp_timers_active());
}

TEST_F(TcpipPacketTest, OneInstancePerProcessAndCloseRaisesClosedForEveryConnection) {
    open_stack();
    TcpipParameters p;
    p.event_loop = loop;
    p.handler = {&TcpipPacketTest::on_event, this};
    // The open stack of this test is in the way, since lwIP keeps its state in globals. The caller
    // gets null, and the first instance goes on undisturbed.
    EXPECT_EQ(tcpip_open(&p), nullptr);
    p.handler = {};
    EXPECT_EQ(tcpip_open(&p), nullptr);
    EXPECT_EQ(tcpip_open(nullptr), nullptr);

    establish();
    feed(udp_packet(CLIENT, Endpoint{"192.0.2.5", 5000}, "q"));
    // No connection has id 99. Each call must come back without an event, and send reports it with
    // -1.
    EXPECT_EQ(tcpip_send(ctx, 99, reinterpret_cast<const uint8_t *>("x"), 1), -1);
    EXPECT_EQ(tcpip_flow_control_info(ctx, 99).window, 0u);
    tcpip_close_connection(ctx, 99, true);
    tcpip_complete_connect_request(ctx, 99, TCPIP_ACT_FORWARD);
    close_stack();
    // One TCP connection and one UDP flow that was still undecided: the closed event goes to both
    // kinds.
    EXPECT_EQ(count(TCPIP_EVENT_CONNECTION_CLOSED), 2u);
    // A new instance may follow the old one.
    open_stack();
}

TEST_F(TcpipPacketTest, DescriptorModeRefusesPacketInput) {
    int fds[2];
    // A pipe is enough here, as nothing is read from it; the stack only needs some descriptor to
    // be in this mode.
    ASSERT_EQ(pipe(fds), 0);
    TcpipParameters p;
    p.tun_fd = fds[0];
    p.event_loop = loop;
    p.handler = {&TcpipPacketTest::on_event, this};
    ctx = tcpip_open(&p);
    ASSERT_NE(ctx, nullptr);
    Bytes packet = udp_packet(CLIENT, SERVER, "x");
    VpnPacket vp{packet.data(), packet.size(), &TcpipPacketTest::on_release, this};
    VpnPackets batch{&vp, 1};
    tcpip_tun_input(ctx, &batch);
    // The refused packet stays with the caller, so its release callback is not called. It was not
    // counted in `fed` either, which keeps the fixture's final check even.
    EXPECT_EQ(released, 0u);
    close_stack();
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1) << "the stack closes its descriptor";
    close(fds[1]);
}

TEST_F(TcpipPacketTest, DescriptorModeReadsPacketsAndWritesAnswers) {
    // A datagram socket pair stands in for the TUN device: one packet per read and per write.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
    std::vector<std::string> errors;
    // Gathers error lines only, so that the normal end of a read, when the descriptor has no more,
    // can be shown to leave none.
    Logger::set_callback([&](LogLevel level, std::string_view text) {
        if (level == LOG_LEVEL_ERROR) {
            errors.emplace_back(text);
        }
    });
    TcpipParameters p;
    p.tun_fd = sv[0];
    p.event_loop = loop;
    p.handler = {&TcpipPacketTest::on_event, this};
    ctx = tcpip_open(&p);
    ASSERT_NE(ctx, nullptr);
    // The stack itself makes the descriptor non-blocking; its read loop could otherwise hang after
    // the last packet.
    EXPECT_TRUE(fcntl(sv[0], F_GETFL) & O_NONBLOCK);

    for (uint16_t port : {5001, 5002, 5003}) {
        Bytes packet = udp_packet(CLIENT, Endpoint{"192.0.2.99", port}, "d" + std::to_string(port));
        ASSERT_EQ(write(sv[1], packet.data(), packet.size()), ssize_t(packet.size()));
    }
    // One wake-up reads all three and stops at EAGAIN without complaint.
    event_base_loop(vpn_event_loop_get_base(loop), EVLOOP_ONCE);
    // All three were waiting before the loop ran, and a single turn has to fetch them.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].dst.str(), "192.0.2.99:5003");

    tcpip_complete_connect_request(ctx, 2, TCPIP_ACT_FORWARD);
    EXPECT_EQ(reads, std::vector<std::string>{"d5002"});
    EXPECT_EQ(tcpip_send(ctx, 2, reinterpret_cast<const uint8_t *>("back"), 4), 4);
    Bytes answer(2000);
    // What the stack writes to its end arrives here as one datagram, which is one whole IP packet.
    ssize_t n = read(sv[1], answer.data(), answer.size());
    ASSERT_GT(n, 0);
    answer.resize(size_t(n));
    Parsed reply = parse(answer);
    EXPECT_EQ(reply.src, "192.0.2.99");
    EXPECT_EQ(reply.sport, 5002);
    EXPECT_EQ(reply.payload, "back");
    EXPECT_TRUE(out.empty()) << "with a descriptor nothing goes through the handler";

    close_stack();
    // The callback refers to the local `errors`, so it is taken away before that goes out of
    // scope.
    Logger::set_callback({});
    // The message is evaluated only if the check fails, and then the vector has a first element.
    EXPECT_TRUE(errors.empty()) << errors.front();
    // The two flows that were never decided are closed with the stack, just like the forwarded
    // one.
    EXPECT_EQ(count(TCPIP_EVENT_CONNECTION_CLOSED), 3u);
    close(sv[1]);
}

TEST_F(TcpipPacketTest, DescriptorWhoseReadsFailIsReadNoMore) {
    // A /dev/net/tun descriptor never attached to a device polls as an error and every read
    // fails with EBADFD, as the descriptor of a deleted device does.
    const TcpipTunOffload modes[] = {TCPIP_TUN_OFFLOAD_NONE, TCPIP_TUN_OFFLOAD_HEADER};
    event_base *base = vpn_event_loop_get_base(loop);
    std::vector<std::string> errors;
    Logger::set_callback([&](LogLevel level, std::string_view text) {
        if (level == LOG_LEVEL_ERROR) {
            errors.emplace_back(text);
        }
        // A descriptor still watched is ready again at once: the loop would never end.
        if (errors.size() >= 20) {
            // Only a way out for a failing test: it ends the loop, so the checks below can report
            // the errors instead of hanging.
            event_base_loopbreak(base);
        }
    });
    for (TcpipTunOffload mode : modes) {
        SCOPED_TRACE(int(mode));
        int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            // The skip returns from the test at once, so the callback has to be removed before it.
            Logger::set_callback({});
            GTEST_SKIP() << "/dev/net/tun cannot be opened";
        }
        errors.clear();
        read_errors.clear();
        TcpipParameters p;
        p.tun_fd = fd;
        p.tun_offload = mode;
        p.event_loop = loop;
        p.handler = {&TcpipPacketTest::on_event, this};
        ctx = tcpip_open(&p);
        ASSERT_NE(ctx, nullptr);
        // Several turns, so that a descriptor still watched would get the chance to fail again.
        // One error and one event must be all there is.
        for (int turn = 0; turn < 5; ++turn) {
            event_base_loop(base, EVLOOP_NONBLOCK);
        }
        EXPECT_EQ(read_errors, std::vector<int>{EBADFD});
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("read failed (errno=" + std::to_string(EBADFD) + ")"), std::string::npos) << errors[0];
        EXPECT_FALSE(event_pending(ctx->tun_event, EV_READ, nullptr)) << "the descriptor is not watched any more";
        close_stack();
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the stack still closes its descriptor";
    }
    Logger::set_callback({});
}

TEST_F(TcpipPacketTest, HandlerMayCloseTheStackFromADescriptorRead) {
    // More packets wait behind the one whose event closes the stack: the reads stop there.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
    TcpipParameters p;
    p.tun_fd = sv[0];
    p.event_loop = loop;
    p.handler = {&TcpipPacketTest::on_event, this};
    ctx = tcpip_open(&p);
    ASSERT_NE(ctx, nullptr);
    for (uint16_t port : {5001, 5002, 5003}) {
        Bytes packet = udp_packet(CLIENT, Endpoint{"192.0.2.99", port}, "d");
        ASSERT_EQ(write(sv[1], packet.data(), packet.size()), ssize_t(packet.size()));
    }
    // The pointer is emptied before the close, so the closed event raised during it finds no stack
    // and the action does not repeat.
    react = [this](int event, uint64_t) {
        if (event == TCPIP_EVENT_CONNECT_REQUEST && ctx != nullptr) {
            tcpip_close(std::exchange(ctx, nullptr));
        }
    };
    event_base_loop(vpn_event_loop_get_base(loop), EVLOOP_ONCE);
    react = nullptr;
    EXPECT_EQ(ctx, nullptr);
    // The other two packets were readable too, but the read loop belongs to a stack that has gone
    // and must not go on to them.
    EXPECT_EQ(requests.size(), 1u);
    // The flow was still waiting for its decision when the stack closed under it, and it gets its
    // closed event all the same.
    EXPECT_EQ(count(TCPIP_EVENT_CONNECTION_CLOSED), 1u);
    EXPECT_EQ(fcntl(sv[0], F_GETFD), -1) << "the stack closed its descriptor";
    close(sv[1]);
}

TEST_F(TcpipPacketTest, PcapCaptureReadsBackInTcpdump) {
    // The process id keeps runs at the same time out of each other's directory.
    std::string dir = testing::TempDir() + "tcpip-pcap-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::string file = dir + "/capture.pcap";
    std::string link = dir + "/link.pcap";
    // A link left by an earlier run would make creating it fail.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(dir + "/elsewhere", link);

    // A planted link is not followed: the stack runs without capture.
    open_stack(link);
    // Opening through the link would have created its target, so a missing target shows that it
    // was not followed.
    EXPECT_FALSE(std::filesystem::exists(dir + "/elsewhere"));
    close_stack();

    // A new file, and an existing one that others may read: both end up a fresh owner-only capture.
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing file" : "new file");
        std::filesystem::remove(file);
        if (existing) {
            FILE *old = fopen(file.c_str(), "w");
            ASSERT_NE(old, nullptr);
            fputs("old contents", old);
            fclose(old);
            // Set explicitly, because the mode a new file gets from fopen is cut by the umask.
            ASSERT_EQ(chmod(file.c_str(), 0666), 0);
        }
        open_stack(file);
        feed(tcp_packet(CLIENT, SERVER, SEG_SYN, 1000, 0));
        // A reject gives the capture one packet in each direction: the client's SYN and the
        // stack's reset, which the text is searched for below.
        tcpip_complete_connect_request(ctx, next_id - 1, TCPIP_ACT_REJECT);
        // Closed before the file is examined, so that the capture is complete on disk.
        close_stack();
        struct stat st{};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // Owner-only in both rounds: an existing file must not keep its wider mode.
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        std::string cmd = "tcpdump -n -r '" + file + "' 2>/dev/null";
        FILE *pipe = popen(cmd.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string text;
        char buffer[512];
        while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
            text += buffer;
        }
        int rc = pclose(pipe);
        // The shell reports 127 when it cannot find the command, which says nothing about the
        // capture.
        if (WEXITSTATUS(rc) == 127) {
            GTEST_SKIP() << "tcpdump is not installed";
        }
        EXPECT_EQ(WEXITSTATUS(rc), 0) << text;
        EXPECT_NE(text.find("10.0.0.2.40000 > 198.51.100.20.8443: Flags [S]"), std::string::npos) << text;
        EXPECT_NE(text.find("198.51.100.20.8443 > 10.0.0.2.40000: Flags [R"), std::string::npos) << text;
    }
    std::filesystem::remove_all(dir);
}

} // namespace
