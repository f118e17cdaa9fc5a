#include "upstreams/udp_multiplexer.h"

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

    MuxCallbacks callbacks() {
        return {this, &FakeHost::open_stream, &FakeHost::send_data, &FakeHost::consume_cb};
    }

    std::vector<std::string> streams_opened;
    std::vector<std::string> sent;
    size_t consumed = 0;

private:
    static std::optional<uint64_t> open_stream(ServerUpstream *host, const TunnelAddress &dst, std::string_view name) {
        auto *self = static_cast<FakeHost *>(host);
        self->streams_opened.push_back(tunnel_addr_to_str(dst) + "/" + std::string(name));
        return 7;
    }
    static int send_data(ServerUpstream *host, uint64_t, const uint8_t *data, size_t length) {
        static_cast<FakeHost *>(host)->sent.emplace_back(reinterpret_cast<const char *>(data), length);
        return 0;
    }
    static int consume_cb(ServerUpstream *host, uint64_t, size_t length) {
        static_cast<FakeHost *>(host)->consumed += length;
        return 0;
    }
};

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

    ClientOnLoop env;
    Recorder recorder;
    FakeHost host;
    std::unique_ptr<UdpMultiplexer> mux;
    SocketAddress src{"10.0.0.2", 5000};
    SocketAddress dst{"192.0.2.1", 53};
};

TEST_F(UdpMultiplexerTest, FramesOneDatagramPerWriteOnOneStream) {
    open(1, src, dst);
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
    put_be(want, 43, 4);
    want += std::string(12, '\0') + "\x0a\x00\x00\x02"s + "\x13\x88"s;
    want += std::string(12, '\0') + "\xc0\x00\x02\x01"s + "\x00\x35"s;
    want += "\x03" "app" "\x01\x02\x03"s;
    EXPECT_EQ(host.sent[0], want);
    EXPECT_EQ(host.sent[0].size(), 47u);
    // The name is cut to 255 bytes and the length counts exactly what is written.
    EXPECT_EQ(host.sent[1].size(), 41u + 255 + 3);
    EXPECT_EQ(uint8_t(host.sent[1][40]), 255);
    EXPECT_EQ(uint8_t(host.sent[1][3]) | uint8_t(host.sent[1][2]) << 8, 37 + 255 + 3);
}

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
        EXPECT_EQ(host.consumed, f.size());
        EXPECT_EQ(recorder.record.get().count(SERVER_EVENT_READ, 1) - before, k.delivered);
        if (k.rc < 0) {
            // A bad length breaks the framing: the host resets the stream, the flows end.
            env.loop.run([&] {
                mux->close(VpnError{1, "PROTOCOL_ERROR"});
            });
            EXPECT_EQ(recorder.record.get().closing(1)->what, SERVER_EVENT_ERROR);
            recorder.record.update([](Record &r) {
                r = {};
            });
            open(1, src, dst);
        }
    }
    // Swapped pair only; split over many reads and several frames in one read.
    std::string swapped = frame(src, dst, 36 + 4, 4);
    std::string good = frame(dst, src, 36 + 5, 5);
    std::string all = swapped + good + good;
    for (char byte : all) {
        EXPECT_EQ(feed(std::string(1, byte)), 0);
    }
    EXPECT_EQ(feed(good + good), 0);
    Record r = recorder.record.get();
    EXPECT_EQ(r.count(SERVER_EVENT_READ, 1), 4u);
    EXPECT_EQ(r.data, std::string(20, 'x'));
}

TEST_F(UdpMultiplexerTest, FrameBeforeTheFlowIsReportedOpenIsSkipped) {
    env.loop.run([&] {
        ASSERT_TRUE(mux->open_connection(1, TunnelAddressPair{src, dst}, "app"));
        std::string early = frame(dst, src, 36 + 3, 3);
        EXPECT_EQ(mux->process_read_event(reinterpret_cast<const uint8_t *>(early.data()), early.size()), 0);
    });
    env.loop.run([&] {
        mux->set_read_enabled(1, true);
    });
    EXPECT_EQ(feed(frame(dst, src, 36 + 2, 2)), 0);
    EXPECT_EQ(recorder.record.get().data, "xx");
}

TEST_F(UdpMultiplexerTest, CloseReasonGoesWithTheStream) {
    open(1, src, dst);
    HttpHeaders refused;
    refused.status_code = 502;
    env.loop.run([&] {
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
        mux->close(VpnError{0, nullptr});
    });
    EXPECT_EQ(recorder.record.get().closing(2)->what, SERVER_EVENT_CONNECTION_CLOSED);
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
    ClientOnLoop env;
    Recorder recorder;
    FakeHost host;
    env.loop.run([&] {
        host.parent = env.client.get();
        host.handler = recorder.handler();
        IcmpMultiplexer mux(host.callbacks());
        IcmpEchoRequest request{SocketAddress("192.0.2.9", 0), 0x1234, 0x0102, 64, 84};
        ASSERT_TRUE(mux.send_echo_request(request));
        ASSERT_EQ(host.sent.size(), 1u);
        std::string want = "\x12\x34"s + std::string(12, '\0') + "\xc0\x00\x02\x09"s + "\x01\x02"s + "\x40"s + "\x00\x54"s;
        EXPECT_EQ(host.sent[0], want);
        EXPECT_EQ(host.streams_opened, std::vector<std::string>{"_icmp/_icmp"});

        std::string reply = "\x12\x34"s + std::string(12, '\0') + "\xc0\x00\x02\x09"s + "\x00\x00"s + "\x01\x02"s;
        ASSERT_EQ(reply.size(), 22u);
        auto feed = [&](const std::string &b) {
            mux.process_read_event(reinterpret_cast<const uint8_t *>(b.data()), b.size());
        };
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
