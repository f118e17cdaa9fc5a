/*
 * Checks the multiplexers that carry many UDP flows, or ICMP echoes, over one stream of a host
 * upstream. Outgoing data passes through the host's callbacks, where FakeHost keeps the written
 * bytes for comparison; incoming bytes are handed to process_read_event() and surface as events in
 * the recorder. A flow must be opened, reported by a loop task and switched to reading before
 * frames reach it. The idle tests replace the clock, so that timeouts of minutes are checked
 * without waiting.
 */
#include "upstreams/udp_multiplexer.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "upstream_test_support.h"
#include "upstreams/icmp_multiplexer.h"

using namespace qv;
using namespace qv::test;
using namespace std::string_literals;

namespace {

/** A host without a session: records what the multiplexers write and consume. */
class FakeHost : public ServerUpstream {
public:
    FakeHost()
            : ServerUpstream(5) {
    }
    // The overrides do nothing: the multiplexers work with this host through callbacks() and its
    // parent and handler fields.
    void deinit() override {
    }
    bool open_session(std::optional<Millis>) override {
        return true;
    }
    void close_session() override {
    }
    uint64_t open_connection(const TunnelAddressPair *, int, std::string_view) override {
        return NO_CONNECTION_ID;
    }
    void close_connection(uint64_t, bool, bool) override {
    }
    ssize_t send(uint64_t, const uint8_t *, size_t) override {
        return -1;
    }
    void consume(uint64_t, size_t) override {
    }
    size_t available_to_send(uint64_t) override {
        return 0;
    }
    void update_flow_control(uint64_t, FlowControlInfo) override {
    }
    void do_health_check() override {
    }
    void cancel_health_check() override {
    }
    VpnConnectionStats get_connection_stats() const override {
        return {};
    }
    void on_icmp_request(IcmpEchoRequestEvent &) override {
    }

    // Hands out this together with static functions that cast the host back, so the FakeHost has
    // to outlive every multiplexer built from it.
    MuxCallbacks callbacks() {
        return {this, &FakeHost::open_stream, &FakeHost::send_data, &FakeHost::consume_cb};
    }

    // One "destination/name" entry for each stream opened, which shows whether flows share a
    // stream.
    std::vector<std::string> streams_opened;
    std::vector<std::string> sent;
    size_t consumed = 0;
    bool refuse_stream = false;
    // Any other value is returned as a failed write, and the data is then not recorded in sent.
    int send_result = 0;

private:
    static std::optional<uint64_t> open_stream(ServerUpstream *host, const TunnelAddress &dst, std::string_view name) {
        auto *self = static_cast<FakeHost *>(host);
        if (self->refuse_stream) {
            return std::nullopt;
        }
        self->streams_opened.push_back(tunnel_addr_to_str(dst) + "/" + std::string(name));
        // The same id for every stream; tests tell streams apart by the number of entries in
        // streams_opened.
        return 7;
    }
    static int send_data(ServerUpstream *host, uint64_t, const uint8_t *data, size_t length) {
        auto *self = static_cast<FakeHost *>(host);
        if (self->send_result == 0) {
            self->sent.emplace_back(reinterpret_cast<const char *>(data), length);
        }
        return self->send_result;
    }
    static int consume_cb(ServerUpstream *host, uint64_t, size_t length) {
        static_cast<FakeHost *>(host)->consumed += length;
        return 0;
    }
};

// Writes the lowest `bytes` bytes of v, most significant first: 43 in 4 bytes becomes 00 00 00 2b.
// Higher bits are dropped.
void put_be(std::string &out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(char(uint8_t(v >> (8 * i))));
    }
}

std::string field(const SocketAddress &a) {
    uint8_t f[MUX_ADDRESS_SIZE];
    mux_write_address(a, f);
    return std::string(reinterpret_cast<char *>(f), sizeof(f));
}

/** An endpoint-to-client frame with the given length field and a payload of `payload` bytes. */
std::string frame(const SocketAddress &remote, const SocketAddress &local, uint32_t length, size_t payload) {
    // Layout: 4-byte length, then remote address and port, local address and port, 16 + 2 bytes
    // each, then the payload. The length doesn't count itself, so a correct frame passes 36 +
    // payload. It is a separate parameter so that tests can send a wrong one.
    std::string f;
    put_be(f, length, 4);
    f += field(remote);
    put_be(f, remote.port(), 2);
    f += field(local);
    put_be(f, local.port(), 2);
    f.append(payload, 'x');
    return f;
}

class UdpMultiplexerTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.loop.run([this] {
            // Set by hand, as FakeHost is never given to init().
            host.parent = env.client.get();
            host.handler = recorder.handler();
            mux = std::make_unique<UdpMultiplexer>(host.callbacks());
        });
    }
    void TearDown() override {
        env.loop.run([this] {
            mux.reset();
        });
    }
    /** Opens a flow, lets its task run and turns reading on. */
    void open(uint64_t id, const SocketAddress &src, const SocketAddress &dst, std::string name = "app") {
        env.loop.run([&] {
            ASSERT_TRUE(mux->open_connection(id, TunnelAddressPair{src, dst}, name));
        });
        // A separate run, because the flow is reported open by a task posted from the first one.
        // Frames that come before that report are skipped.
        env.loop.run([&] {
            mux->set_read_enabled(id, true);
        });
    }
    int feed(const std::string &bytes) {
        int rc = 0;
        env.loop.run([&] {
            rc = mux->process_read_event(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        });
        return rc;
    }

    // mux is declared after env, recorder and host, so it would be destroyed before them;
    // TearDown() already does it on the loop thread.
    UpstreamOwnerOnLoop env;
    Recorder recorder;
    FakeHost host;
    std::unique_ptr<UdpMultiplexer> mux;
    SocketAddress src{"10.0.0.2", 5000};
    SocketAddress dst{"192.0.2.1", 53};
};

TEST_F(UdpMultiplexerTest, FramesOneDatagramPerWriteOnOneStream) {
    open(1, src, dst);
    // A second flow with a name too long for the one-byte length in front of it.
    open(2, src, SocketAddress("192.0.2.1", 54), std::string(300, 'n'));
    env.loop.run([&] {
        const uint8_t payload[3] = {1, 2, 3};
        EXPECT_EQ(mux->send(1, payload, 3), 3);
        EXPECT_EQ(mux->send(2, payload, 3), 3);
        EXPECT_EQ(mux->send(9, payload, 3), -1);
    });
    ASSERT_EQ(host.streams_opened, std::vector<std::string>{"_udp2/_udp2"});
    EXPECT_EQ(recorder.record.get().count(SERVER_EVENT_CONNECTION_OPENED, 1), 1u);
    ASSERT_EQ(host.sent.size(), 2u);
    std::string want;
    // 43 = two addresses with ports (36) + name length byte (1) + "app" (3) + payload (3). With
    // the 4 bytes of the length itself the write is 47 bytes.
    put_be(want, 43, 4);
    // An IPv4 address fills the 16-byte field as 12 zeros and its 4 bytes; port 5000 is 0x1388.
    want += std::string(12, '\0') + "\x0a\x00\x00\x02"s + "\x13\x88"s;
    want += std::string(12, '\0') + "\xc0\x00\x02\x01"s + "\x00\x35"s;
    // The literal is split on purpose: in "\x03app" the letter a would be read as another hex
    // digit of the escape.
    want += "\x03" "app" "\x01\x02\x03"s;
    EXPECT_EQ(host.sent[0], want);
    EXPECT_EQ(host.sent[0].size(), 47u);
    // The name is cut to 255 bytes and the length counts exactly what is written.
    EXPECT_EQ(host.sent[1].size(), 41u + 255 + 3);
    EXPECT_EQ(uint8_t(host.sent[1][40]), 255);
    // Rebuilds the length from its two low bytes: 295 is 0x0127, so byte 2 holds 1 and byte 3
    // holds 0x27.
    EXPECT_EQ(uint8_t(host.sent[1][3]) | uint8_t(host.sent[1][2]) << 8, 37 + 255 + 3);
}

// Valid lengths run from 36, a header with an empty datagram, to 65563 = 36 + 65527. One below or
// above returns -1, and the wrong length is refused even though no payload follows it.
TEST_F(UdpMultiplexerTest, FrameLengthsAndPairs) {
    open(1, src, dst);
    struct Case {
        const char *what;
        uint32_t length;
        size_t payload;
        int rc;
        size_t delivered; // READ events
    };
    const Case cases[] = {
            {"36: empty datagram", 36, 0, 0, 1},
            {"65563: largest datagram", 65563, 65527, 0, 1},
            {"35: below the header", 35, 0, -1, 0},
            {"65564: above the largest", 65564, 0, -1, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        size_t before = recorder.record.get().count(SERVER_EVENT_READ, 1);
        host.consumed = 0;
        std::string f = frame(dst, src, k.length, k.payload);
        EXPECT_EQ(feed(f), k.rc);
        // Even a refused read has to be consumed in full, so the stream's flow control gets back
        // the whole frame.
        EXPECT_EQ(host.consumed, f.size());
        EXPECT_EQ(recorder.record.get().count(SERVER_EVENT_READ, 1) - before, k.delivered);
        if (k.rc < 0) {
            // A bad length breaks the framing: the host resets the stream, the flows end.
            env.loop.run([&] {
                mux->close(VpnError{1, "PROTOCOL_ERROR"});
            });
            EXPECT_EQ(recorder.record.get().closing(1)->what, SERVER_EVENT_ERROR);
            // Clears the record because flow id 1 is used again: the old closing event must not be
            // taken for one of the new flow.
            recorder.record.update([](Record &r) {
                r = {};
            });
            open(1, src, dst);
        }
    }
    // Swapped pair only; split over many reads and several frames in one read.
    std::string swapped = frame(src, dst, 36 + 4, 4);
    std::string good = frame(dst, src, 36 + 5, 5);
    // In swapped the flow's own address stands as the remote one. It matches no flow, so its
    // payload is skipped while the framing carries on to the next frame.
    std::string all = swapped + good + good;
    // One byte per read puts a split at every possible position, inside the length, the addresses
    // and the payload.
    for (char byte : all) {
        EXPECT_EQ(feed(std::string(1, byte)), 0);
    }
    EXPECT_EQ(feed(good + good), 0);
    Record r = recorder.record.get();
    // Two good frames byte by byte and two in one read, 5 bytes each, make 4 events and 20 bytes.
    EXPECT_EQ(r.count(SERVER_EVENT_READ, 1), 4u);
    EXPECT_EQ(r.data, std::string(20, 'x'));
}

TEST_F(UdpMultiplexerTest, FrameBeforeTheFlowIsReportedOpenIsSkipped) {
    // Opening and feeding share one task, so the report of the opening cannot have run in between.
    // The frame is no error (0), and it is not kept for later either.
    env.loop.run([&] {
        ASSERT_TRUE(mux->open_connection(1, TunnelAddressPair{src, dst}, "app"));
        std::string early = frame(dst, src, 36 + 3, 3);
        EXPECT_EQ(mux->process_read_event(reinterpret_cast<const uint8_t *>(early.data()), early.size()), 0);
    });
    env.loop.run([&] {
        mux->set_read_enabled(1, true);
    });
    EXPECT_EQ(feed(frame(dst, src, 36 + 2, 2)), 0);
    // Only the 2-byte frame was delivered; the 3 bytes of the early one are gone.
    EXPECT_EQ(recorder.record.get().data, "xx");
}

TEST_F(UdpMultiplexerTest, CloseReasonGoesWithTheStream) {
    open(1, src, dst);
    HttpHeaders refused;
    refused.status_code = 502;
    env.loop.run([&] {
        // The refusal is only remembered here. close() comes without an error of its own (code 0),
        // so the flow ends with the one judged from the response: a 502 without a warning field,
        // which is 111.
        mux->handle_response(refused);
        mux->close(VpnError{0, nullptr});
    });
    std::optional<Recorded> first = recorder.record.get().closing(1);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->what, SERVER_EVENT_ERROR);
    EXPECT_EQ(first->error, 111);
    // A new stream for the next flow, which does not inherit the old failure.
    open(2, src, dst);
    EXPECT_EQ(host.streams_opened.size(), 2u);
    env.loop.run([&] {
        // The same close() with no response on this stream ends the flow as a normal
        // CONNECTION_CLOSED.
        mux->close(VpnError{0, nullptr});
    });
    EXPECT_EQ(recorder.record.get().closing(2)->what, SERVER_EVENT_CONNECTION_CLOSED);
}

TEST_F(UdpMultiplexerTest, HandlerThatEndsTheStreamLeavesTheRestOfTheReadUnparsed) {
    // One read: a whole frame, then the first bytes of the next one.
    std::string input = frame(dst, src, 36 + 3, 3) + frame(dst, src, 36 + 4, 4).substr(0, 10);
    // The input ends with 10 bytes of a second frame. If parsing went on after the handler
    // returned, it would touch a destroyed object, or leave those bytes behind as the start of the
    // next stream.
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "the handler destroys the multiplexer" : "the handler closes the stream");
        open(1, src, dst);
        recorder.on_event_hook = [&](ServerEvent what, void *) {
            if (what != SERVER_EVENT_READ) {
                return;
            }
            if (destroy) {
                mux.reset();
            } else {
                mux->close(VpnError{0, nullptr});
            }
        };
        // Starts at 1 so that the 0 expected below must come from the call.
        int rc = 1;
        env.loop.run([&] {
            // The plain pointer is taken first, since the handler may empty mux while this call is
            // still running on the object.
            UdpMultiplexer *m = mux.get();
            rc = m->process_read_event(reinterpret_cast<const uint8_t *>(input.data()), input.size());
        });
        // The reads that follow must not close the stream again.
        recorder.on_event_hook = nullptr;
        EXPECT_EQ(rc, 0);
        if (destroy) {
            continue;
        }
        // The next stream starts framing from its own first byte.
        open(2, src, dst);
        // Were the 10 leftover bytes still buffered, this frame would be parsed at the wrong
        // offset and flow 2 would get nothing.
        EXPECT_EQ(feed(frame(dst, src, 36 + 5, 5)), 0);
        EXPECT_EQ(recorder.record.get().count(SERVER_EVENT_READ, 2), 1u);
        env.loop.run([&] {
            // A fresh multiplexer for the second pass, swapped on the loop thread.
            mux.reset();
            mux = std::make_unique<UdpMultiplexer>(host.callbacks());
        });
    }
}

/** The same multiplexer on a clock the test moves. */
class UdpMultiplexerIdleTest : public UdpMultiplexerTest {
protected:
    static constexpr int64_t SECOND = 1'000'000'000;

    // Replaces the base version completely, because the clock can only be given at construction.
    void SetUp() override {
        make_mux(UdpMultiplexer::SWEEP_PERIOD);
    }
    // May be called again within a test; the assignment destroys the earlier multiplexer on the
    // loop thread.
    void make_mux(std::chrono::milliseconds sweep_period) {
        env.loop.run([&] {
            host.parent = env.client.get();
            host.handler = recorder.handler();
            mux = std::make_unique<UdpMultiplexer>(
                    host.callbacks(),
                    [this] {
                        return now_ns.load();
                    },
                    sweep_period);
        });
    }
    // Seconds are counted from START, so at(0) is 1000 s on the multiplexer's clock.
    void at(int64_t seconds) {
        now_ns = START + seconds * SECOND;
    }
    // Runs one sweep by hand, so a test doesn't depend on when the real timer fires.
    void sweep() {
        env.loop.run([&] {
            mux->sweep();
        });
    }
    size_t closed(uint64_t id) {
        return recorder.record.get().count(SERVER_EVENT_CONNECTION_CLOSED, id);
    }
    bool armed() {
        bool on = false;
        env.loop.run([&] {
            on = mux->sweep_armed();
        });
        return on;
    }

    static constexpr int64_t START = 1000 * SECOND;
    // Atomic, as the test thread moves the clock while the loop thread reads it.
    std::atomic<int64_t> now_ns{START};
};

// A flow is closed once it has been idle for 300 s and survives at 299. Traffic at 100 s moves the
// limit to 400 s, but only if it went through: a refused write or a datagram dropped with reading
// off leaves it at 300.
TEST_F(UdpMultiplexerIdleTest, TrafficEitherWayPushesTheDeadline) {
    enum Action { NOTHING, SEND, SEND_REFUSED, RECEIVE, RECEIVE_READ_OFF };
    struct Case {
        const char *what;
        Action action; // at 100 s
        int64_t swept_at;
        bool survives;
    };
    const Case cases[] = {
            {"idle for 299 s", NOTHING, 299, true},
            {"idle for 300 s", NOTHING, 300, false},
            {"sent at 100 s, swept 299 s later", SEND, 399, true},
            {"sent at 100 s, swept 300 s later", SEND, 400, false},
            {"refused send does not count", SEND_REFUSED, 300, false},
            {"received at 100 s, swept 299 s later", RECEIVE, 399, true},
            {"received at 100 s, swept 300 s later", RECEIVE, 400, false},
            {"dropped while reading is off does not count", RECEIVE_READ_OFF, 300, false},
    };
    uint64_t id = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ++id;
        // A port of its own for each case, so a frame can match only the flow under test.
        SocketAddress remote("192.0.2.1", uint16_t(1000 + id));
        at(0);
        open(id, src, remote);
        at(100);
        const uint8_t payload[2] = {1, 2};
        switch (k.action) {
        case NOTHING:
            break;
        case SEND:
        case SEND_REFUSED:
            host.send_result = k.action == SEND ? 0 : -1;
            env.loop.run([&] {
                EXPECT_EQ(mux->send(id, payload, 2), k.action == SEND ? 2 : -1);
            });
            host.send_result = 0;
            break;
        case RECEIVE_READ_OFF:
            env.loop.run([&] {
                // Turned off before the frame is fed; the case then goes on into RECEIVE with the
                // same datagram.
                mux->set_read_enabled(id, false);
            });
            [[fallthrough]];
        case RECEIVE:
            EXPECT_EQ(feed(frame(remote, src, 36 + 2, 2)), 0);
            EXPECT_EQ(recorder.record.get().count(SERVER_EVENT_READ, id), k.action == RECEIVE ? 1u : 0u);
            break;
        }
        at(k.swept_at);
        sweep();
        env.loop.run([&] {
            EXPECT_EQ(mux->has_connection(id), k.survives);
        });
        EXPECT_EQ(closed(id), k.survives ? 0u : 1u);
        // A surviving flow gets its closing event now, and one that timed out must get no second
        // one, so the count is 1 on both paths.
        env.loop.run([&] {
            mux->close_connection(id, false);
        });
        EXPECT_EQ(closed(id), 1u);
    }
}

TEST_F(UdpMultiplexerIdleTest, TimedOutFlowIsClosedOnceAndItsLateFramesSkipped) {
    SocketAddress other("192.0.2.7", 53);
    at(0);
    open(1, src, dst);
    open(2, src, other);
    // Flow 1 is left in the middle of a datagram; flow 2 keeps sending.
    std::string half = frame(dst, src, 36 + 6, 6);
    // 43 = length 4 + header 36 + 3 of the 6 payload bytes.
    EXPECT_EQ(feed(half.substr(0, 43)), 0);
    at(200);
    env.loop.run([&] {
        const uint8_t payload[1] = {1};
        EXPECT_EQ(mux->send(2, payload, 1), 1);
    });
    at(300);
    // Flow 1 has been idle for 300 s and is closed. Flow 2 sent at 200 s, so it has been idle for
    // 100 s here and 115 s at the next sweep. That second sweep must not report flow 1 again.
    sweep();
    at(315);
    sweep();
    EXPECT_EQ(closed(1), 1u);
    EXPECT_EQ(closed(2), 0u);
    // The rest of the cut datagram and a whole late one are skipped; flow 2 reads on.
    EXPECT_EQ(feed(half.substr(43) + frame(dst, src, 36 + 4, 4) + frame(other, src, 36 + 2, 2)), 0);
    Record r = recorder.record.get();
    EXPECT_EQ(r.count(SERVER_EVENT_READ, 1), 0u);
    EXPECT_EQ(r.count(SERVER_EVENT_READ, 2), 1u);
    // Just the 2 bytes of flow 2. The multiplexer still has to count off the remainder of flow 1's
    // datagram, or it would lose the start of the next frame.
    EXPECT_EQ(r.data, "xx");
    // The host closing it later raises nothing more.
    env.loop.run([&] {
        mux->close_connection(1, false);
        EXPECT_FALSE(mux->has_connection(1));
    });
    EXPECT_EQ(closed(1), 1u);
}

TEST_F(UdpMultiplexerIdleTest, SweepTimerRunsFromTheFirstFlowUntilTheStreamCloses) {
    EXPECT_FALSE(armed());
    // A flow whose stream cannot be opened is refused, and it must not leave a timer running.
    host.refuse_stream = true;
    env.loop.run([&] {
        EXPECT_FALSE(mux->open_connection(1, TunnelAddressPair{src, dst}, "app"));
    });
    EXPECT_FALSE(armed());
    host.refuse_stream = false;
    open(1, src, dst);
    EXPECT_TRUE(armed());
    // Without flows the stream stays, and so does the timer.
    env.loop.run([&] {
        mux->close_connection(1, false);
    });
    EXPECT_TRUE(armed());
    env.loop.run([&] {
        mux->close(VpnError{0, nullptr});
        // close() drops the stream id at once, so the next flow opens a new stream and arms the
        // timer again.
        EXPECT_FALSE(mux->stream_id().has_value());
    });
    EXPECT_FALSE(armed());
    open(2, src, dst);
    EXPECT_TRUE(armed());
    EXPECT_EQ(host.streams_opened.size(), 2u);
}

TEST_F(UdpMultiplexerIdleTest, TimerSweepsOnItsPeriod) {
    // The real timer does the sweeping here, every millisecond, while the idle time still comes
    // from the test's clock. Moving it to 300 s makes the next tick close the flow.
    make_mux(std::chrono::milliseconds(1));
    at(0);
    open(1, src, dst);
    at(300);
    EXPECT_TRUE(recorder.record.wait([](const Record &r) {
        return r.count(SERVER_EVENT_CONNECTION_CLOSED, 1) > 0;
    }));
    // The last flow is gone but the stream is still open, so the timer stays armed.
    EXPECT_TRUE(armed());
    EXPECT_EQ(closed(1), 1u);
}

TEST(MuxAddress, FieldsReadAsTheFormatSays) {
    uint8_t f[16] = {};
    f[15] = 1;
    EXPECT_EQ(mux_read_address(f).str(), "[::1]:0");
    f[15] = 2;
    EXPECT_EQ(mux_read_address(f).str(), "0.0.0.2:0");
    uint8_t zero[16] = {};
    EXPECT_EQ(mux_read_address(zero).str(), "0.0.0.0:0");
    uint8_t mapped[16];
    mux_write_address(SocketAddress("::ffff:1.2.3.4", 0), mapped);
    EXPECT_EQ(mux_read_address(mapped).str(), "1.2.3.4:0");
}

TEST(IcmpMultiplexer, IdsTravelBigEndianAndRepliesAreReassembled) {
    UpstreamOwnerOnLoop env;
    Recorder recorder;
    FakeHost host;
    env.loop.run([&] {
        host.parent = env.client.get();
        host.handler = recorder.handler();
        // Local to the lambda, so it is built and destroyed on the loop thread; the checks after
        // the run need only the record.
        IcmpMultiplexer mux(host.callbacks());
        IcmpEchoRequest request{SocketAddress("192.0.2.9", 0), 0x1234, 0x0102, 64, 84};
        ASSERT_TRUE(mux.send_echo_request(request));
        ASSERT_EQ(host.sent.size(), 1u);
        // 23 bytes: id 2, address 16, sequence number 2, then 64 in one byte (0x40) and 84 in two
        // (0x0054).
        std::string want = "\x12\x34"s + std::string(12, '\0') + "\xc0\x00\x02\x09"s + "\x01\x02"s + "\x40"s + "\x00\x54"s;
        EXPECT_EQ(host.sent[0], want);
        // No separate open call is needed: the first echo request opens the stream.
        EXPECT_EQ(host.streams_opened, std::vector<std::string>{"_icmp/_icmp"});

        // A reply is 22 bytes and puts two bytes, zero here, between the address and the sequence
        // number; the type is read from there.
        std::string reply = "\x12\x34"s + std::string(12, '\0') + "\xc0\x00\x02\x09"s + "\x00\x00"s + "\x01\x02"s;
        ASSERT_EQ(reply.size(), 22u);
        auto feed = [&](const std::string &b) {
            mux.process_read_event(reinterpret_cast<const uint8_t *>(b.data()), b.size());
        };
        // One reply cut inside its address field, then two in a single read: 3 replies, and 3 * 22
        // = 66 bytes consumed.
        feed(reply.substr(0, 5));
        feed(reply.substr(5));
        feed(reply + reply);
        EXPECT_EQ(host.consumed, 66u);
    });
    Record r = recorder.record.get();
    ASSERT_EQ(r.replies.size(), 3u);
    EXPECT_EQ(r.replies[0].id, 0x1234);
    EXPECT_EQ(r.replies[0].seqno, 0x0102);
    EXPECT_EQ(r.replies[0].peer.str(), "192.0.2.9:0");
    EXPECT_EQ(r.replies[0].type, 0);
}

} // namespace
