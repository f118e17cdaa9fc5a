// The HTTP/3 upstream against the HTTP/3 side of the test endpoint on loopback.

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "endpoint_fixture.h"
#include "net/quic/quic_connector.h"
#include "net/tls.h"
#include "upstreams/http3_upstream.h"

using namespace qv;
using namespace qv::test;

namespace {

/** The upstream tests against an endpoint of `Threads` loop threads. */
template <int Threads>
class Http3UpstreamTestOn : public ::testing::Test, protected EndpointSetup {
protected:
    Http3UpstreamTestOn()
            : EndpointSetup(Threads) {
    }

    static Http3Upstream *h3(EndpointClient &c) {
        return static_cast<Http3Upstream *>(c.upstream.get());
    }

    /** Makes the HTTP/3 upstream and opens its session. */
    static bool open(EndpointClient &c) {
        bool ok = false;
        c.env.loop.run([&] {
            c.upstream = make_http3_upstream({1, 0}, 3000, c.env.client.get(), c.host.handler().func, &c.host);
            c.host.upstream = c.upstream.get();
            ok = c.upstream->open_session();
        });
        return ok;
    }
    static bool open_and_wait(EndpointClient &c) {
        return open(c) && c.host.wait([](const HostRecord &r) {
            return r.count(SERVER_EVENT_SESSION_OPENED) > 0 || r.count(SERVER_EVENT_SESSION_CLOSED) > 0
                    || !r.session_error_texts.empty();
        }) && c.host.record.get().count(SERVER_EVENT_SESSION_OPENED) == 1;
    }
};

using Http3UpstreamTest = Http3UpstreamTestOn<1>;
using Http3UpstreamThreadedEndpointTest = Http3UpstreamTestOn<3>;

// Connections go to the endpoint's threads in turn, each on a socket of its own: four
// sessions at once, every flow echoed byte-exact and every thread busy with its share.
TEST_F(Http3UpstreamThreadedEndpointTest, SessionsAtOnceAreServedByEveryThread) {
    ASSERT_TRUE(endpoint.h3_ok());
    constexpr int SESSIONS = 4;
    constexpr uint64_t SIZE = 4 << 20;
    TcpPeer echo;
    std::vector<std::unique_ptr<EndpointClient>> clients;
    for (int i = 0; i < SESSIONS; ++i) {
        clients.push_back(client());
        ASSERT_TRUE(open(*clients.back()));
    }
    std::vector<double> before = endpoint.thread_cpu_seconds();
    std::vector<uint64_t> ids;
    for (auto &c : clients) {
        ASSERT_TRUE(c->host.wait([](const HostRecord &r) {
            return r.count(SERVER_EVENT_SESSION_OPENED) > 0;
        }));
        ids.push_back(c->connect(echo.address()));
        ASSERT_TRUE(c->wait_opened(ids.back()));
    }
    const std::string payload = pattern_string(SIZE);
    for (int i = 0; i < SESSIONS; ++i) {
        clients[i]->send_all(ids[i], payload);
    }
    for (int i = 0; i < SESSIONS; ++i) {
        EXPECT_TRUE(clients[i]->host.wait([&](const HostRecord &r) {
            auto it = r.conns.find(ids[i]);
            return it != r.conns.end() && it->second.data.size() >= SIZE;
        }));
        EXPECT_TRUE(clients[i]->host.record.get().conns[ids[i]].data == payload) << i;
    }
    std::vector<double> after = endpoint.thread_cpu_seconds();
    // Three loop threads, the target reader and the datagram sender.
    ASSERT_EQ(after.size(), size_t(5));
    for (size_t t = 0; t < after.size(); ++t) {
        EXPECT_GT(after[t], before[t]) << "thread " << t;
    }
    std::vector<int> connections;
    for (const EndpointRequest &r : endpoint.requests()) {
        EXPECT_TRUE(r.http3);
        connections.push_back(r.connection);
    }
    std::sort(connections.begin(), connections.end());
    EXPECT_EQ(connections, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(endpoint.h3_accepted(), SESSIONS);
    // Dropping goes to every thread's connections.
    endpoint.h3_drop_all();
    for (auto &c : clients) {
        c->env.loop.run([&] {
            c->upstream->close_session();
        });
    }
}

TEST_F(Http3UpstreamTest, FlowsCarryBytesBothWaysAndCloseAsAsked) {
    ASSERT_TRUE(endpoint.ok() && endpoint.h3_ok());
    TcpPeer echo;
    auto c = client();
    ASSERT_TRUE(open_and_wait(*c));
    c->env.loop.run([&] {
        EXPECT_EQ(h3(*c)->state(), Http3Upstream::H3US_ESTABLISHED);
        EXPECT_FALSE(c->upstream->open_session()); // "Invalid upstream state: H3US_ESTABLISHED"
        EXPECT_NE(c->upstream->get_negotiated_group(), 0);
    });
    std::vector<uint64_t> ids;
    ASSERT_NO_FATAL_FAILURE(open_flows(*c, echo, 3, ids));
    std::vector<EndpointRequest> requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const EndpointRequest &r : requests) {
        EXPECT_EQ(r.authority, echo.address().str());
        EXPECT_EQ(r.user_agent, "Linux app");
        EXPECT_TRUE(r.authorized) << r.proxy_authorization;
    }
    expect_flows_echo(*c, ids);
    // A synchronous close reports at once and again from the close task; an asynchronous one once.
    c->env.loop.run([&] {
        c->upstream->close_connection(ids[0], false, false);
        EXPECT_EQ(c->host.record.get().count(SERVER_EVENT_CONNECTION_CLOSED, ids[0]), 1u);
        c->upstream->close_connection(ids[1], true, true);
        EXPECT_EQ(c->host.record.get().count(SERVER_EVENT_CONNECTION_CLOSED, ids[1]), 0u);
    });
    ASSERT_TRUE(c->host.wait([&](const HostRecord &r) {
        return r.count(SERVER_EVENT_CONNECTION_CLOSED, ids[0]) == 2 && r.count(SERVER_EVENT_CONNECTION_CLOSED, ids[1]) == 1;
    }));
    VpnConnectionStats stats{};
    c->env.loop.run([&] {
        stats = c->upstream->get_connection_stats();
        c->upstream->close_session();
        EXPECT_EQ(h3(*c)->state(), Http3Upstream::H3US_IDLE);
        // After the session: every old id is unknown, no new one is given.
        EXPECT_EQ(c->upstream->send(ids[2], reinterpret_cast<const uint8_t *>("x"), 1), -1);
        TunnelAddressPair pair{SocketAddress("10.0.0.2", 4000), echo.address()};
        EXPECT_EQ(c->upstream->open_connection(&pair, 6, "app"), NO_CONNECTION_ID);
        EXPECT_EQ(c->upstream->get_connection_stats().rtt_us, 0u);
    });
    EXPECT_GT(stats.rtt_us, 0u);
    HostRecord r = c->host.record.get();
    EXPECT_EQ(r.count(SERVER_EVENT_CONNECTION_CLOSED, ids[2]), 1u);
    EXPECT_EQ(r.count(SERVER_EVENT_SESSION_CLOSED), 0u);
}

TEST_F(Http3UpstreamTest, PacketLossIsTheShareOfPacketsTheEndpointNeverGot) {
    ASSERT_TRUE(endpoint.h3_ok());
    constexpr size_t SIZE = 1 << 20;
    TcpPeer echo;
    auto c = client();
    ASSERT_TRUE(open_and_wait(*c));
    uint64_t id = c->connect(echo.address());
    ASSERT_TRUE(c->wait_opened(id));
    // From here one datagram in four from the client is lost on the way.
    endpoint.switches.h3_drop_every = 4;
    c->send_all(id, pattern_string(SIZE));
    ASSERT_TRUE(c->host.wait([&](const HostRecord &r) {
        return r.conns.at(id).data.size() >= SIZE;
    }));
    EXPECT_TRUE(is_pattern(c->host.record.get().conns[id].data));
    VpnConnectionStats stats{};
    c->env.loop.run([&] {
        stats = c->upstream->get_connection_stats();
    });
    // A share of what was sent: the path lost some, far from all.
    EXPECT_GT(stats.packet_loss, 0.0);
    EXPECT_LT(stats.packet_loss, 0.5);
}

TEST_F(Http3UpstreamTest, FiftyMegabytesEachWayWithReadsToggledArriveByteExact) {
    ASSERT_TRUE(endpoint.h3_ok());
    constexpr uint64_t SIZE = 50 << 20;
    TcpPeer peer(SIZE, false);
    auto c = client();
    c->host.keep_data = false;
    // Every third read takes nothing and turns reading off; the next loop turn turns it on.
    int reads = 0;
    uint64_t offset = 0;
    bool broken = false;
    c->host.on_read = [&](uint64_t id, const uint8_t *data, size_t length) {
        if (++reads % 3 == 0) {
            c->upstream->update_flow_control(id, {0, 0});
            event_loop::submit(c->env.loop.loop(), [&, id] {
                c->upstream->update_flow_control(id, c->host.open_window);
            }).release();
            return 0;
        }
        for (size_t i = 0; i < length; ++i) {
            broken |= data[i] != pattern_byte(offset + i);
        }
        offset += length;
        return int(length);
    };
    ASSERT_TRUE(open_and_wait(*c));
    uint64_t id = 0;
    ASSERT_NO_FATAL_FAILURE(expect_pattern_upload(*c, peer, SIZE, id));
    std::optional<Recorded> closing = c->wait_closing(id);
    ASSERT_TRUE(closing.has_value());
    EXPECT_EQ(closing->what, SERVER_EVENT_CONNECTION_CLOSED);
    c->env.loop.run([&] {
        EXPECT_EQ(offset, SIZE);
        EXPECT_FALSE(broken);
    });
    EXPECT_GT(reads, 3);
}

TEST_F(Http3UpstreamTest, BytesWaitingInTheStreamAreReadOnWhenNothingMoreArrives) {
    ASSERT_TRUE(endpoint.h3_ok());
    constexpr uint64_t SIZE = 4 << 20;
    TcpPeer peer(SIZE, false);
    auto c = client();
    // Each read has room for 16 KiB, far less than a read event brings: the stream's window
    // fills and the endpoint goes quiet, so no datagram wakes the reader any more.
    c->host.open_window.send_buffer_size = 16384;
    ASSERT_TRUE(open_and_wait(*c));
    uint64_t id = c->connect(peer.address());
    ASSERT_TRUE(c->wait_opened(id));
    EXPECT_TRUE(c->host.wait([id](const HostRecord &r) {
        auto it = r.conns.find(id);
        return it != r.conns.end() && it->second.bytes >= SIZE;
    })) << c->host.record.get().conns[id].bytes;
    ConnRecord got = c->host.record.get().conns[id];
    EXPECT_EQ(got.data.size(), SIZE);
    EXPECT_TRUE(is_pattern(got.data));
}

// The host leaves reading on but has no room when the upstream asks before a read, as the
// VPN DNS relay does once other answers fill its flow: the bytes stay in the stream. Room
// that comes back with reading still on has them read, though nothing more arrives.
TEST_F(Http3UpstreamTest, BytesLeftForWantOfRoomAreReadWhenRoomComesBackWithReadingOn) {
    ASSERT_TRUE(endpoint.h3_ok());
    constexpr uint64_t SIZE = 1000;
    TcpPeer peer;
    auto c = client();
    c->host.after_event = [&](ServerEvent what, void *data) {
        if (what == SERVER_EVENT_GET_AVAILABLE_TO_SEND && static_cast<ServerAvailableToSendEvent *>(data)->length == 0) {
            c->host.record.update([&](HostRecord &r) {
                r.events.push_back({what});
            });
        }
    };
    ASSERT_TRUE(open_and_wait(*c));
    uint64_t id = c->connect(peer.address());
    ASSERT_TRUE(c->wait_opened(id));
    c->env.loop.run([&] {
        c->host.open_window.send_buffer_size = 0;
    });
    c->send_all(id, pattern_string(SIZE));
    // The echo has arrived: the upstream asked for room and got none.
    ASSERT_TRUE(c->host.wait([](const HostRecord &r) {
        return r.count(SERVER_EVENT_GET_AVAILABLE_TO_SEND) > 0;
    }));
    c->env.loop.run([&] {
        EXPECT_EQ(c->host.record.get().conns[id].bytes, 0u);
        c->host.open_window.send_buffer_size = 1 << 20;
        c->upstream->update_flow_control(id, c->host.open_window);
    });
    // From the loop's own tasks: the bytes are in the stream already. Left to the next
    // datagram, they wait for whatever comes next on the session (tens of seconds when idle).
    for (int turn = 0; turn < 3; ++turn) {
        c->env.loop.run([] {});
    }
    EXPECT_GT(c->host.record.get().conns[id].bytes, 0u);
    EXPECT_TRUE(c->host.wait([id](const HostRecord &r) {
        auto it = r.conns.find(id);
        return it != r.conns.end() && it->second.bytes >= SIZE;
    })) << c->host.record.get().conns[id].bytes;
    EXPECT_TRUE(is_pattern(c->host.record.get().conns[id].data));
}

TEST_F(Http3UpstreamTest, BytesTheReaderLeftOutlastTheFinishedStream) {
    ASSERT_TRUE(endpoint.h3_ok());
    constexpr uint64_t SIZE = 300000;
    TcpPeer peer(SIZE, false);
    auto c = client();
    // The reader takes small bites and then has no room until a later loop turn, as the
    // tunnel does: the rest waits in the unread buffer, also after the endpoint has finished
    // the stream.
    bool hold = true;
    c->host.on_read = [&](uint64_t id, const uint8_t *, size_t length) {
        c->upstream->update_flow_control(id, {0, 0});
        if (hold) {
            return 0;
        }
        event_loop::submit(c->env.loop.loop(), [&, id] {
            c->upstream->update_flow_control(id, c->host.open_window);
        }).release();
        return int(std::min<size_t>(length, 1000));
    };
    ASSERT_TRUE(open_and_wait(*c));
    uint64_t id = 0;
    ASSERT_NO_FATAL_FAILURE(send_pattern_flow(*c, peer, SIZE, id));
    ASSERT_TRUE(peer.received.wait([&](const std::pair<uint64_t, bool> &r) {
        return r.first >= SIZE;
    }));
    c->env.loop.run([&] {
        hold = false;
        c->upstream->update_flow_control(id, c->host.open_window);
    });
    ASSERT_NO_FATAL_FAILURE(expect_pattern_download_closes(*c, id, SIZE));
}

TEST_F(Http3UpstreamTest, BytesTheUnreadBufferCannotTakeEndTheConnectionInsteadOfVanishing) {
    ASSERT_TRUE(endpoint.h3_ok());
    constexpr uint64_t SIZE = 300000;
    TcpPeer peer(SIZE, false);
    auto c = client();
    // Spilled bytes go to a file that cannot be made.
    c->env.loop.run([&] {
        c->env.client->buffer_dir = "/nonexistent-velmora-dir";
        c->env.client->buffer_memory_threshold = 1;
        c->env.client->buffer_file_threshold = 1;
    });
    c->host.on_read = [&](uint64_t, const uint8_t *, size_t length) {
        return int(std::min<size_t>(length, 100));
    };
    ASSERT_TRUE(open_and_wait(*c));
    uint64_t id = c->connect(peer.address());
    ASSERT_TRUE(c->wait_opened(id));
    c->send_all(id, pattern_string(SIZE));
    std::optional<Recorded> closing = c->wait_closing(id);
    ASSERT_TRUE(closing.has_value());
    ConnRecord got = c->host.record.get().conns[id];
    EXPECT_LT(got.data.size(), SIZE);
    EXPECT_TRUE(is_pattern(got.data)) << "bytes were lost in the middle of the stream";
    // The session goes on.
    uint64_t next = c->connect(peer.address());
    EXPECT_TRUE(c->wait_opened(next));
}

TEST_F(Http3UpstreamTest, RefusedConnectsCloseWithTheJudgedReason) {
    ASSERT_TRUE(endpoint.h3_ok());
    TcpPeer echo;
    auto c = client();
    ASSERT_TRUE(open_and_wait(*c));
    struct Case {
        int status;
        const char *warning;
        int error;
    } cases[] = {{403, "", 111}, {502, "301", 101}, {502, "302", 110}};
    for (const Case &k : cases) {
        endpoint.switches.connect_status = k.status;
        endpoint.set_refusal_headers(k.warning, false);
        uint64_t id = c->connect(echo.address());
        std::optional<Recorded> closing = c->wait_closing(id);
        ASSERT_TRUE(closing.has_value());
        EXPECT_EQ(closing->what, SERVER_EVENT_ERROR);
        EXPECT_EQ(closing->error, k.error) << k.status << " " << k.warning;
        EXPECT_FALSE(c->host.record.get().conns[id].opened);
    }
}

TEST_F(Http3UpstreamTest, AuthenticationFailuresAreAuthorizationRequired) {
    ASSERT_TRUE(endpoint.h3_ok());
    TcpPeer echo;
    {
        SCOPED_TRACE("application close 100");
        auto c = client("wrong");
        ASSERT_TRUE(open_and_wait(*c));
        uint64_t id = c->connect(echo.address());
        ASSERT_TRUE(c->host.wait([](const HostRecord &r) {
            return !r.session_error_texts.empty();
        }));
        HostRecord r = c->host.record.get();
        EXPECT_EQ(r.session_error_texts, std::vector<std::string>{"Authorization Required"});
        EXPECT_EQ(r.count(SERVER_EVENT_ERROR), 1u);
        EXPECT_TRUE(r.conns[id].closing.has_value());
        c->env.loop.run([&] {
            EXPECT_EQ(h3(*c)->state(), Http3Upstream::H3US_IDLE);
        });
    }
    {
        SCOPED_TRACE("407 on the health check, after other datagrams");
        endpoint.switches.check_status = 407;
        endpoint.switches.answer_delay_ms = 200;
        auto c = client();
        ASSERT_TRUE(open_and_wait(*c));
        expect_health_check_error(*c, VPN_EC_AUTH_REQUIRED, "Authorization Required");
        endpoint.switches.answer_delay_ms = 0;
    }
}

TEST_F(Http3UpstreamTest, HealthCheckPassesSilentlyAndTimesOutWhenTheEndpointIsGone) {
    ASSERT_TRUE(endpoint.h3_ok());
    TcpPeer echo;
    auto c = client();
    c->env.loop.run([&] {
        c->env.client->endpoint_settings.health_check_timeout_ms = 300;
    });
    ASSERT_TRUE(open_and_wait(*c));
    // The answered check passes; once the endpoint is gone one times out soon.
    expect_health_check_passes(*c, endpoint, echo);

    // Any datagram keeps the check from timing out (ACKs included): the endpoint goes away.
    endpoint.h3_drop_all();
    expect_health_check_error(*c, VPN_EC_ERROR, "Health check has timed out", 300);
}

TEST_F(Http3UpstreamTest, RequestsBeyondTheStreamLimitGoOutAsStreamsFree) {
    ASSERT_TRUE(endpoint.h3_ok());
    endpoint.switches.h3_max_streams = 2;
    TcpPeer echo;
    auto c = client();
    ASSERT_TRUE(open_and_wait(*c));
    std::vector<uint64_t> ids;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(c->connect(echo.address()));
        ASSERT_NE(ids.back(), NO_CONNECTION_ID);
    }
    ASSERT_TRUE(c->wait_opened(ids[0]) && c->wait_opened(ids[1]));
    EXPECT_EQ(endpoint.requests().size(), 2u);
    EXPECT_FALSE(c->host.record.get().conns[ids[2]].opened);
    c->env.loop.run([&] {
        c->upstream->close_connection(ids[0], true, false);
        c->upstream->close_connection(ids[1], true, false);
    });
    EXPECT_TRUE(c->wait_opened(ids[2]));
    EXPECT_TRUE(c->wait_opened(ids[3]));
    EXPECT_EQ(endpoint.requests().size(), 4u);
    c->send_all(ids[3], "late");
    EXPECT_TRUE(c->host.wait([&](const HostRecord &r) {
        return r.conns.at(ids[3]).data == "late";
    }));
}

TEST_F(Http3UpstreamTest, AFlushAfterALongSleepClosesTheSessionOnIdle) {
    ASSERT_TRUE(endpoint.h3_ok());
    auto c = client();
    ASSERT_TRUE(open_and_wait(*c));
    c->env.loop.run([&] {
        Http3Upstream::advance_clock_for_testing(std::chrono::hours(1));
        c->upstream->handle_wake();
    });
    ASSERT_TRUE(c->host.wait([](const HostRecord &r) {
        return r.count(SERVER_EVENT_SESSION_CLOSED) > 0;
    }));
    c->env.loop.run([&] {
        EXPECT_EQ(h3(*c)->state(), Http3Upstream::H3US_IDLE);
    });
    EXPECT_TRUE(c->host.record.get().session_error_texts.empty());
}

TEST_F(Http3UpstreamTest, UdpFlowsShareOneStreamAndABadFrameLengthEndsThem) {
    ASSERT_TRUE(endpoint.h3_ok());
    auto c = client();
    ASSERT_TRUE(open_and_wait(*c));
    expect_udp_flows_share_one_stream(*c, endpoint);
}

TEST_F(Http3UpstreamTest, IcmpEchoComesBackWithItsIdAndSequence) {
    ASSERT_TRUE(endpoint.h3_ok());
    auto c = client();
    ASSERT_TRUE(open_and_wait(*c));
    expect_icmp_round_trips(*c, endpoint);
}

TEST_F(Http3UpstreamTest, GracefulCloseSendsEverythingSendTookBeforeTheStreamEnds) {
    ASSERT_TRUE(endpoint.h3_ok());
    constexpr uint64_t SIZE = 8 << 20;
    struct Case {
        const char *what;
        uint64_t peer_sends;
    } cases[] = {
            {"the target sends on", SIZE},
            {"the target ends its side at once and reads on", 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        TcpPeer peer(k.peer_sends, false);
        auto c = client();
        ASSERT_TRUE(open_and_wait(*c));
        uint64_t id = c->connect(peer.address());
        ASSERT_TRUE(c->wait_opened(id));
        std::string upload = pattern_string(SIZE);
        uint64_t taken = 0;
        c->env.loop.run([&] {
            // What the stream takes now, then the close in the same turn, as the tunnel's comes.
            while (taken < SIZE) {
                size_t room = c->upstream->available_to_send(id);
                if (room == 0) {
                    break;
                }
                ssize_t n = c->upstream->send(id, reinterpret_cast<const uint8_t *>(upload.data()) + taken,
                        std::min<uint64_t>(room, SIZE - taken));
                if (n <= 0) {
                    break;
                }
                taken += uint64_t(n);
            }
            c->upstream->update_flow_control(id, {0, 0});
            c->upstream->close_connection(id, true, false);
        });
        ASSERT_GT(taken, 0u);
        ASSERT_TRUE(peer.received.wait([&](const std::pair<uint64_t, bool> &r) {
            return r.first >= taken || r.second;
        })) << peer.received.get().first << " of " << taken;
        EXPECT_EQ(peer.received.get(), std::make_pair(taken, false));
        std::optional<Recorded> closing = c->host.record.get().conns[id].closing;
        ASSERT_TRUE(closing.has_value());
        EXPECT_EQ(closing->what, SERVER_EVENT_CONNECTION_CLOSED);
    }
}

TEST_F(Http3UpstreamTest, GracefullyClosedEndlessDownloadsStopAndFreeTheirStreams) {
    ASSERT_TRUE(endpoint.h3_ok());
    constexpr int CLOSED = 5;
    endpoint.switches.h3_max_streams = CLOSED;
    TcpPeer endless(UINT64_MAX, false);
    TcpPeer echo;
    // The endpoint's end, not the linger, lets the closed streams go.
    struct LingerRestore {
        ~LingerRestore() {
            Http3Upstream::set_close_linger_for_testing(Http3Upstream::CLOSE_LINGER);
        }
    } restore;
    Http3Upstream::set_close_linger_for_testing(std::chrono::hours(1));
    LogCapture log;
    auto c = client();
    c->host.keep_data = false;
    ASSERT_TRUE(open_and_wait(*c));
    // Downloads whose targets never end, each closed as the tunnel does: the endpoint is told
    // to stop with the end of the upload, so it ends its side and the target's writes stop.
    std::vector<uint64_t> ids;
    uint64_t read = 0;
    for (int i = 0; i < CLOSED; ++i) {
        ids.push_back(c->connect(endless.address()));
        ASSERT_TRUE(c->wait_opened(ids.back()));
        ASSERT_TRUE(wait_some_bytes(*c, ids.back()));
        read += close_download(*c, ids.back(), true);
        std::optional<Recorded> closing = c->wait_closing(ids.back());
        ASSERT_TRUE(closing.has_value()) << i;
        EXPECT_EQ(closing->what, SERVER_EVENT_CONNECTION_CLOSED);
    }
    ASSERT_TRUE(endless.sent.wait([](const std::pair<uint64_t, int> &s) {
        return s.second == CLOSED;
    })) << endless.sent.get().second;
    EXPECT_LE(endless.sent.get().first, read + CLOSED * WRITTEN_AFTER_CLOSE_LIMIT);
    // Their streams are free again: a new flow opens on the same connection.
    uint64_t next = c->connect(echo.address());
    ASSERT_TRUE(c->wait_opened(next));
    std::vector<EndpointRequest> requests = endpoint.requests();
    ASSERT_EQ(requests.size(), size_t(CLOSED + 1));
    EXPECT_EQ(requests.back().connection, requests.front().connection);
    HostRecord r = c->host.record.get();
    for (uint64_t id : ids) {
        EXPECT_EQ(r.count(SERVER_EVENT_CONNECTION_CLOSED, id), 1u);
        EXPECT_EQ(r.count(SERVER_EVENT_ERROR, id), 0u);
    }
    EXPECT_TRUE(log.lines.wait([](const std::vector<std::string> &l) {
        return LogCapture::count(l, "Closed stream ended") == size_t(CLOSED);
    }));
    EXPECT_EQ(LogCapture::count(log.lines.get(), "has not ended in time"), 0u);
}

TEST_F(Http3UpstreamTest, InformationalHeadsLeaveACleanEndClean) {
    ASSERT_TRUE(endpoint.h3_ok());
    constexpr uint64_t SIZE = 100000;
    auto c = client();
    ASSERT_TRUE(open_and_wait(*c));
    for (int informational : {103, 100}) {
        SCOPED_TRACE(informational);
        endpoint.switches.informational_status = informational;
        TcpPeer peer(SIZE, false);
        expect_pattern_round_trip(*c, peer, SIZE);
    }
}

TEST_F(Http3UpstreamTest, AStreamTheEndpointResetsAfterItsAnswerEndsWithAnError) {
    ASSERT_TRUE(endpoint.h3_ok());
    constexpr uint64_t SIZE = 8 << 20;
    struct Case {
        const char *what;
        bool target_resets;
    } cases[] = {
            {"the endpoint cuts the download", false},
            {"the target fails and the endpoint passes it on", true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        endpoint.switches.reset_after_bytes = k.target_resets ? -1 : 256 << 10;
        endpoint.switches.target_error_resets = k.target_resets;
        TcpPeer peer(SIZE, false);
        ResettingPeer failing(256 << 10);
        auto c = client();
        c->host.keep_data = false;
        ASSERT_TRUE(open_and_wait(*c));
        uint64_t id = c->connect(k.target_resets ? failing.address() : peer.address());
        ASSERT_TRUE(c->wait_opened(id));
        std::optional<Recorded> closing = c->wait_closing(id);
        ASSERT_TRUE(closing.has_value());
        // A cut download is no clean end.
        EXPECT_EQ(closing->what, SERVER_EVENT_ERROR);
        EXPECT_EQ(closing->error, 111);
        HostRecord r = c->host.record.get();
        EXPECT_LT(r.conns[id].bytes, SIZE);
        EXPECT_EQ(r.count(SERVER_EVENT_CONNECTION_CLOSED, id), 0u);
        EXPECT_EQ(r.count(SERVER_EVENT_SESSION_CLOSED), 0u);
    }
}

// A target that never reads: once its socket buffers are full, the endpoint grants the stream
// no more credit. Offered 65,535 bytes at a time, the upstream takes no more than the credit
// QUIC can send: what it took beyond what reached the endpoint stays within one offer.
TEST_F(Http3UpstreamTest, AnUploadWithoutFurtherCreditHoldsAtMostOneOfferUnsent) {
    ASSERT_TRUE(endpoint.h3_ok());
    constexpr size_t OFFER = 65535;
    constexpr uint64_t ENDPOINT_STREAM_WINDOW = 4 << 20;
    Listener target("127.0.0.1"); // accepts in the kernel only, reads nothing
    auto c = client();
    ASSERT_TRUE(open_and_wait(*c));
    uint64_t id = c->connect(target.addr);
    ASSERT_TRUE(c->wait_opened(id));
    std::vector<uint8_t> offer(OFFER, 'u');
    uint64_t taken = 0;
    std::function<void()> pump = [&] {
        ssize_t n = 0;
        while ((n = c->upstream->send(id, offer.data(), OFFER)) > 0) {
            taken += uint64_t(n);
        }
    };
    c->env.loop.run([&] {
        c->m_pumps[id] = pump;
        pump();
    });
    uint64_t held = 0;
    uint64_t arrived = 0;
    bool stalled = false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            !stalled && std::chrono::steady_clock::now() < deadline;) {
        c->env.loop.run([&] {
            pump();
            arrived = endpoint.upload_bytes();
            held = taken - std::min(taken, arrived);
            // The endpoint's first window is used up and the flow is offered nothing.
            stalled = arrived >= ENDPOINT_STREAM_WINDOW && held <= OFFER && c->upstream->available_to_send(id) == 0;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(stalled) << "taken " << taken << ", at the endpoint " << arrived;
    EXPECT_LE(held, OFFER);
    c->env.loop.run([&] {
        c->m_pumps.erase(id);
        c->upstream->close_connection(id, false, false);
    });
}

// The endpoint loses every packet: QUIC can send no more than its congestion window, and the
// rest of what the flow offers waits in the upstream only up to the stream's own limit of
// 128 KiB, although the endpoint's credit is far larger.
TEST_F(Http3UpstreamTest, AnUploadQuicCannotSendHoldsAtMostTheStreamLimit) {
    ASSERT_TRUE(endpoint.h3_ok());
    constexpr size_t OFFER = 65535;
    constexpr uint64_t STREAM_HELD_LIMIT = 128 << 10;
    // Far above the first congestion window (ten packets) that may be out besides.
    constexpr uint64_t IN_FLIGHT_ALLOWANCE = 64 << 10;
    TcpPeer sink(0, false);
    auto c = client();
    ASSERT_TRUE(open_and_wait(*c));
    uint64_t id = c->connect(sink.address());
    ASSERT_TRUE(c->wait_opened(id));
    endpoint.switches.h3_drop_every = 1;
    std::vector<uint8_t> offer(OFFER, 'u');
    uint64_t taken = 0;
    c->env.loop.run([&] {
        ssize_t n = 0;
        while (taken < (8u << 20) && (n = c->upstream->send(id, offer.data(), OFFER)) > 0) {
            taken += uint64_t(n);
        }
    });
    endpoint.switches.h3_drop_every = 0;
    EXPECT_LE(taken, STREAM_HELD_LIMIT + IN_FLIGHT_ALLOWANCE);
    EXPECT_GT(taken, 0u);
    c->env.loop.run([&] {
        c->upstream->close_connection(id, false, false);
    });
}

TEST_F(Http3UpstreamTest, AConnectQueuedWhileNoPacketCanLeaveBelongsToItsConnection) {
    ASSERT_TRUE(endpoint.h3_ok());
    TcpPeer echo;
    auto c = client();
    ASSERT_TRUE(open_and_wait(*c));
    uint64_t id = NO_CONNECTION_ID;
    c->env.loop.run([&] {
        // Past the idle deadline the flush after the request fails; the request is on its stream.
        Http3Upstream::advance_clock_for_testing(std::chrono::hours(1));
        TunnelAddressPair pair{SocketAddress("10.0.0.2", 4000), echo.address()};
        id = c->upstream->open_connection(&pair, 6, "app");
    });
    ASSERT_NE(id, NO_CONNECTION_ID);
    // The idle close that follows ends the connection like every other.
    ASSERT_TRUE(c->host.wait([&](const HostRecord &r) {
        return r.count(SERVER_EVENT_SESSION_CLOSED) > 0;
    }));
    EXPECT_TRUE(c->host.record.get().conns[id].closing.has_value());
}

TEST_F(Http3UpstreamTest, AnEchoReplyHandlerMayEndTheSession) {
    ASSERT_TRUE(endpoint.h3_ok());
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "the handler destroys the upstream" : "the handler closes the session");
        auto c = client();
        ASSERT_TRUE(open_and_wait(*c));
        c->host.after_event = [&](ServerEvent what, void *) {
            if (what != SERVER_EVENT_ECHO_REPLY || c->upstream == nullptr) {
                return;
            }
            if (destroy) {
                c->host.upstream = nullptr;
                c->upstream.reset();
            } else {
                c->upstream->close_session();
            }
        };
        c->env.loop.run([&] {
            for (uint16_t seqno : {1, 2}) {
                IcmpEchoRequestEvent event{{SocketAddress("192.0.2.7", 0), 0x77, seqno, 64, 84}, 0};
                c->upstream->on_icmp_request(event);
            }
        });
        ASSERT_TRUE(c->host.wait([](const HostRecord &r) {
            return !r.replies.empty();
        }));
        c->env.loop.run([&] {
            if (!destroy) {
                EXPECT_EQ(h3(*c)->state(), Http3Upstream::H3US_IDLE);
            } else {
                EXPECT_EQ(c->upstream, nullptr);
            }
        });
    }
}

TEST_F(Http3UpstreamTest, AnEndpointWithAnUntrustedCertificateNeverOpens) {
    ASSERT_TRUE(endpoint.h3_ok());
    tlstest::Pki other;
    bssl::UniquePtr<X509_STORE> wrong = other.store();
    EndpointClient c(endpoint.address(), wrong.get());
    ASSERT_TRUE(open(c));
    ASSERT_TRUE(c.host.wait([](const HostRecord &r) {
        return r.count(SERVER_EVENT_SESSION_CLOSED) > 0 || !r.session_error_texts.empty();
    }));
    EXPECT_EQ(c.host.record.get().count(SERVER_EVENT_SESSION_OPENED), 0u);
    EXPECT_GT(c.verifier.calls.load(), 0);
    // Nothing goes to an endpoint that failed the check: no flow, no request.
    TcpPeer echo;
    EXPECT_EQ(c.connect(echo.address()), NO_CONNECTION_ID);
    EXPECT_TRUE(endpoint.requests().empty());
}

/** A QUIC attempt as the endpoint pinger leaves it: no certificate check, first datagram held. */
struct PingerLikeConnector {
    /** 1 ready, -1 failed. */
    Guarded<int> outcome;
    QuicConnector *connector = nullptr;

    static void handler(void *arg, QuicConnectorEvent what, void *) {
        auto *self = static_cast<PingerLikeConnector *>(arg);
        if (what == QUIC_CONNECTOR_EVENT_READY || what == QUIC_CONNECTOR_EVENT_ERROR) {
            self->outcome.update([what](int &v) {
                v = what == QUIC_CONNECTOR_EVENT_READY ? 1 : -1;
            });
        }
    }

    /** Connects on the client's loop and hands the ready connector to the client. */
    bool hand_over(EndpointClient &c, const sockaddr_storage &peer) {
        bool started = false;
        c.env.loop.run([&] {
            QuicConnectorParameters parameters{
                    c.env.loop.loop(), {&handler, this}, c.env.network_manager.socket_manager, "ping"};
            connector = quic_connector_create(&parameters);
            MakeSslParams ssl_params;
            ssl_params.alpn = TLS_ALPN_H3;
            ssl_params.sni = ENDPOINT_NAME;
            ssl_params.quic = true;
            MakeSslResult made = make_ssl(ssl_params);
            if (connector == nullptr || !std::holds_alternative<SslPtr>(made)) {
                return;
            }
            QuicConnectorConnectParameters connect{
                    reinterpret_cast<const sockaddr *>(&peer), std::get<SslPtr>(made).release(), 5000, 74000, 1};
            started = quic_connector_connect(connector, &connect).code == 0;
        });
        if (!started || !outcome.wait([](int v) {
                return v != 0;
            })) {
            return false;
        }
        c.env.loop.run([&] {
            c.env.client->handed_off_quic.reset(connector);
        });
        return outcome.get() == 1;
    }
};

TEST_F(Http3UpstreamTest, HandedOverConnectionIsContinuedWithTheCheckOnItsOwnObject) {
    ASSERT_TRUE(endpoint.h3_ok());
    TcpPeer echo;
    auto c = client();
    PingerLikeConnector ping;
    ASSERT_TRUE(ping.hand_over(*c, endpoint.address()));
    ASSERT_TRUE(open_and_wait(*c));
    c->env.loop.run([&] {
        EXPECT_EQ(c->env.client->handed_off_quic, nullptr);
    });
    EXPECT_GT(c->verifier.calls.load(), 0);
    EXPECT_EQ(endpoint.h3_accepted(), 1); // the same connection, no second one
    uint64_t id = c->connect(echo.address());
    ASSERT_TRUE(c->wait_opened(id));
}

TEST_F(Http3UpstreamTest, HandedOverConnectionToAnUntrustedEndpointNeverOpens) {
    ASSERT_TRUE(endpoint.h3_ok());
    tlstest::Pki other;
    bssl::UniquePtr<X509_STORE> wrong = other.store();
    EndpointClient c(endpoint.address(), wrong.get());
    PingerLikeConnector ping;
    ASSERT_TRUE(ping.hand_over(c, endpoint.address()));
    ASSERT_TRUE(open(c));
    ASSERT_TRUE(c.host.wait([](const HostRecord &r) {
        return r.count(SERVER_EVENT_SESSION_CLOSED) > 0 || !r.session_error_texts.empty();
    }));
    EXPECT_EQ(c.host.record.get().count(SERVER_EVENT_SESSION_OPENED), 0u);
    EXPECT_GT(c.verifier.calls.load(), 0);
    // Nothing goes to an endpoint that failed the check: no flow, no request.
    TcpPeer echo;
    EXPECT_EQ(c.connect(echo.address()), NO_CONNECTION_ID);
    EXPECT_TRUE(endpoint.requests().empty());
}

} // namespace
