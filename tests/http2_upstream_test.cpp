// The HTTP/2 upstream and the upstream multiplexer against the test endpoint on loopback.

#include <gtest/gtest.h>

#include "endpoint_fixture.h"

using namespace qv;
using namespace qv::test;

namespace {

// Drives an upstream over real TLS connections to a loopback endpoint and compares what three
// sides saw: the host's record of events, the endpoint's list of requests, and the TCP peer behind
// it. A test opens the session, connects flows, waits for their opened or closing events and then
// reads a copy of the record. Direct calls on the upstream are made in loop.run or in a callback,
// while the waits block the test's own thread. Endpoint switches are set ahead of the request they
// are meant for. Events without a connection id concern the session, those with an id a single
// flow.
class Http2UpstreamTest : public ::testing::Test, protected EndpointSetup {};

TEST_F(Http2UpstreamTest, FlowsGetStreams135WithTheRequestHeadAndCarryBytesBothWays) {
    ASSERT_TRUE(endpoint.ok());
    TcpPeer echo;
    auto c = client();
    ASSERT_TRUE(c->open_and_wait());
    std::vector<uint64_t> ids;
    // A fatal assertion inside a helper only returns from that helper, so the wrapper is what
    // stops this test before it uses ids that were never filled in.
    ASSERT_NO_FATAL_FAILURE(open_flows(*c, echo, 3, ids));
    std::vector<EndpointRequest> requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // HTTP/2 gives client streams odd numbers, so the three flows are expected on 1 + 0, 1 + 2
        // and 1 + 4, in the order they were opened.
        EXPECT_EQ(requests[i].stream_id, int32_t(1 + 2 * i));
        EXPECT_EQ(requests[i].authority, echo.address().str());
        EXPECT_EQ(requests[i].user_agent, "Linux app");
        EXPECT_TRUE(requests[i].authorized) << requests[i].proxy_authorization;
    }
    expect_flows_echo(*c, ids);
    // Graceful close: CONNECTION_CLOSED; not graceful: ERROR 111 "CANCEL"; unknown: CLOSED at once.
    c->env.loop.run([&] {
        // The second argument asks for a graceful close. The third is false here, so the closing
        // event may be raised before the call returns; true puts it off.
        c->upstream->close_connection(ids[0], true, false);
        c->upstream->close_connection(ids[1], false, true);
    });
    // The waits run outside loop.run because they block this thread until the loop has recorded
    // the events.
    std::optional<Recorded> graceful = c->wait_closing(ids[0]);
    std::optional<Recorded> cancelled = c->wait_closing(ids[1]);
    ASSERT_TRUE(graceful && cancelled);
    EXPECT_EQ(graceful->what, SERVER_EVENT_CONNECTION_CLOSED);
    EXPECT_EQ(cancelled->what, SERVER_EVENT_ERROR);
    EXPECT_EQ(cancelled->error, 111);
    // The graceful close must be reported exactly once, even though the stream's own end follows
    // the call.
    EXPECT_EQ(c->host.record.get().count(SERVER_EVENT_CONNECTION_CLOSED, ids[0]), 1u);
}

TEST_F(Http2UpstreamTest, FiftyMegabytesEachWayWithReadsToggledArriveByteExact) {
    ASSERT_TRUE(endpoint.ok());
    // 50 << 20 is 52428800 bytes, sent in each direction.
    constexpr uint64_t SIZE = 50 << 20;
    TcpPeer peer(SIZE, false);
    auto c = client();
    // Every third read takes nothing and turns reading off; the next loop turn turns it on.
    int reads = 0;
    // The return value is how many bytes the host took. Calls 1 and 2 take all of them, call 3
    // returns 0, and so on, so a third of the reads leave their bytes with the upstream, which has
    // to offer them again later without loss or repetition.
    c->host.on_read = [&](uint64_t id, const uint8_t *, size_t length) {
        if (++reads % 3 != 0) {
            return int(length);
        }
        c->upstream->update_flow_control(id, {0, 0});
        // The window is restored from a submitted task, not here, so that this callback returns
        // its 0 first and reading really stops in between. Without the task the flow would stay
        // paused and the transfer would never finish.
        event_loop::submit(c->env.loop.loop(), [&, id] {
            c->upstream->update_flow_control(id, c->host.open_window);
        }).release();
        return 0;
    };
    // The read callback is installed before the session opens, so the first data already meets it.
    ASSERT_TRUE(c->open_and_wait());
    uint64_t id = 0;
    // The upload sets `id`, and the download check below goes on with that same flow, so the order
    // of the two is fixed.
    ASSERT_NO_FATAL_FAILURE(expect_pattern_upload(*c, peer, SIZE, id));
    ASSERT_NO_FATAL_FAILURE(expect_pattern_download_closes(*c, id, SIZE));
    // More than three reads proves that a refused read, the third, was followed by another one.
    // Otherwise the byte checks could pass without the pause being exercised.
    EXPECT_GT(reads, 3);
}

TEST_F(Http2UpstreamTest, RefusedConnectsCloseWithTheJudgedReason) {
    ASSERT_TRUE(endpoint.ok());
    TcpPeer echo;
    auto c = client();
    ASSERT_TRUE(c->open_and_wait());
    struct Case {
        int status;
        const char *x_warning;
        bool x_tarsel_error;
        int want;
    };
    // The x-warning value matters only with a 502 and without the x-tarsel-error header: 301 gives
    // 101 and 302 gives 110, while the same 301 with that header gives 111. The value must match
    // as a whole, so "301 " with a trailing space and "-301" both fall back to 111.
    const Case cases[] = {
            {403, "", false, 111},
            {502, "301", false, 101},
            {502, "302", false, 110},
            {502, "301", true, 111},
            {502, "", false, 111},
            {502, "301 ", false, 111},
            {502, "-301", false, 111},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.status) + " x-warning=" + k.x_warning);
        // Status and headers are set before connect, because the endpoint answers the CONNECT with
        // whatever is set when it arrives. All cases share one session, so a refusal that damaged
        // it would fail the cases after it.
        endpoint.switches.connect_status = k.status;
        endpoint.set_refusal_headers(k.x_warning, k.x_tarsel_error);
        uint64_t id = c->connect(echo.address());
        std::optional<Recorded> closing = c->wait_closing(id);
        ASSERT_TRUE(closing.has_value());
        EXPECT_EQ(closing->what, SERVER_EVENT_ERROR);
        EXPECT_EQ(closing->error, k.want);
        // A refused flow ends with the error alone; a CONNECTION_CLOSED in addition would report
        // its end twice.
        EXPECT_EQ(c->host.record.get().count(SERVER_EVENT_CONNECTION_CLOSED, id), 0u);
    }
    // A stream reset by the endpoint: 111 with the HTTP/2 error's name.
    endpoint.switches.connect_status = 200;
    // The status goes back to 200 first, since the loop left it at 502 and the refusal would
    // otherwise come before any reset.
    endpoint.switches.rst_code = 7;
    uint64_t id = c->connect(echo.address());
    std::optional<Recorded> closing = c->wait_closing(id);
    ASSERT_TRUE(closing.has_value());
    EXPECT_EQ(closing->what, SERVER_EVENT_ERROR);
    EXPECT_EQ(closing->error, 111);
    // None of it ended the session.
    EXPECT_EQ(c->host.record.get().count(SERVER_EVENT_SESSION_CLOSED), 0u);
    // Without an id, count looks at session events only: the flow errors recorded above do not add
    // to it, so 0 is the right value even after eight failed flows.
    EXPECT_EQ(c->host.record.get().count(SERVER_EVENT_ERROR), 0u);
}

TEST_F(Http2UpstreamTest, SixthFlowOpensASecondSessionAndGoaway100ClosesEveryChild) {
    ASSERT_TRUE(endpoint.ok());
    TcpPeer echo;
    auto c = client();
    ASSERT_TRUE(c->open_and_wait());
    std::vector<uint64_t> ids;
    for (int i = 0; i < 6; ++i) {
        // The six connects are issued without waiting for one another, so the sixth has to be
        // placed while earlier flows may still be opening. A child takes five flows, which leaves
        // the sixth for a new one.
        ids.push_back(c->connect(echo.address()));
        ASSERT_NE(ids.back(), NO_CONNECTION_ID);
    }
    for (uint64_t id : ids) {
        ASSERT_TRUE(c->wait_opened(id));
    }
    EXPECT_EQ(endpoint.handshakes(), 2);
    // The children belong to the loop's thread, so the count is read there. The cast holds because
    // the client's upstream here is the multiplexer.
    c->env.loop.run([&] {
        EXPECT_EQ(static_cast<UpstreamMultiplexer *>(c->upstream.get())->children_count(), 2u);
    });
    // Two handshakes but one SESSION_OPENED: the second child joins a session the host already
    // knows about and must not announce it again.
    EXPECT_EQ(c->host.record.get().count(SERVER_EVENT_SESSION_OPENED), 1u);

    // A GOAWAY 100 on one child is a refused login: every child goes, one session error.
    endpoint.switches.goaway_code = 100;
    // The switch is set after six flows are open, so it is this seventh connect that draws the
    // GOAWAY. It still gets an id, as the refusal arrives later.
    uint64_t last = c->connect(echo.address());
    ASSERT_NE(last, NO_CONNECTION_ID);
    ASSERT_TRUE(c->host.wait([](const HostRecord &r) {
        return r.count(SERVER_EVENT_ERROR) > 0;
    }));
    // The copy may be taken right after the session error is recorded. The flows' closings have to
    // be raised before that error to be sure of showing up in it.
    HostRecord r = c->host.record.get();
    EXPECT_EQ(r.count(SERVER_EVENT_ERROR), 1u);
    ASSERT_EQ(r.session_error_texts.size(), 1u);
    EXPECT_EQ(r.session_error_texts[0], "Authorization Required");
    for (const Recorded &e : r.events) {
        // Flow errors are in the same list, so the id picks out the session's own error, the one
        // that must carry code 5.
        if (e.what == SERVER_EVENT_ERROR && e.id == NO_CONNECTION_ID) {
            EXPECT_EQ(e.error, 5);
        }
    }
    // The session's end is reported once, as an error; SESSION_CLOSED on top of it would be a
    // second end.
    EXPECT_EQ(r.count(SERVER_EVENT_SESSION_CLOSED), 0u);
    // The flow that provoked the GOAWAY must be closed too, so it joins the six checked below.
    ids.push_back(last);
    for (uint64_t id : ids) {
        EXPECT_TRUE(r.conns[id].closing.has_value()) << id;
    }
    c->env.loop.run([&] {
        EXPECT_EQ(static_cast<UpstreamMultiplexer *>(c->upstream.get())->children_count(), 0u);
    });
}

/** Sessions served by different threads of the endpoint. */
class Http2UpstreamThreadedEndpointTest : public ::testing::Test, protected EndpointSetup {
protected:
    Http2UpstreamThreadedEndpointTest()
            : EndpointSetup(2) {
    }
};

TEST_F(Http2UpstreamThreadedEndpointTest, TenFlowsOnTwoSessionsEchoByteExactAndGoaway100ClosesBoth) {
    ASSERT_TRUE(endpoint.ok());
    constexpr size_t SIZE = 1 << 20;
    TcpPeer echo;
    auto c = client();
    ASSERT_TRUE(c->open_and_wait());
    std::vector<uint64_t> ids;
    // Ten flows fill two children of five, so both sessions carry data at the same time.
    for (int i = 0; i < 10; ++i) {
        ids.push_back(c->connect(echo.address()));
        ASSERT_NE(ids.back(), NO_CONNECTION_ID);
    }
    for (uint64_t id : ids) {
        ASSERT_TRUE(c->wait_opened(id)) << id << ", handshakes " << endpoint.handshakes();
    }
    EXPECT_EQ(endpoint.handshakes(), 2);
    // The id in front makes each payload different, so bytes delivered to the wrong flow fail the
    // comparison although the pattern behind the id is the same for all.
    auto payload = [](uint64_t id) {
        return std::to_string(id) + ":" + pattern_string(SIZE);
    };
    // Everything is sent before any echo is awaited, so the ten transfers overlap on the two
    // sessions.
    for (uint64_t id : ids) {
        c->send_all(id, payload(id));
    }
    for (uint64_t id : ids) {
        std::string want = payload(id);
        // The wait ends once at least the wanted size is there, and the comparison after it is
        // exact, so surplus bytes fail as well as wrong ones.
        EXPECT_TRUE(c->host.wait([&](const HostRecord &r) {
            auto it = r.conns.find(id);
            return it != r.conns.end() && it->second.data.size() >= want.size();
        })) << id;
        // EXPECT_TRUE on the comparison keeps a failure from printing two strings of a megabyte
        // each.
        EXPECT_TRUE(c->host.record.get().conns[id].data == want) << id;
    }
    endpoint.switches.goaway_code = 100;
    // The eleventh flow draws the GOAWAY on one session; the flows of the other one must close
    // with it.
    ASSERT_NE(c->connect(echo.address()), NO_CONNECTION_ID);
    ASSERT_TRUE(c->host.wait([](const HostRecord &r) {
        return r.count(SERVER_EVENT_ERROR) > 0;
    }));
    HostRecord r = c->host.record.get();
    ASSERT_EQ(r.session_error_texts.size(), 1u);
    EXPECT_EQ(r.session_error_texts[0], "Authorization Required");
    for (uint64_t id : ids) {
        EXPECT_TRUE(r.conns[id].closing.has_value()) << id;
    }
    c->env.loop.run([&] {
        EXPECT_EQ(static_cast<UpstreamMultiplexer *>(c->upstream.get())->children_count(), 0u);
    });
}

TEST_F(Http2UpstreamTest, WrongPasswordEndsTheSessionWithAuthorizationRequired) {
    ASSERT_TRUE(endpoint.ok());
    TcpPeer echo;
    auto c = client("wrong");
    // The session opens even with a wrong password. Credentials travel with a request, so the
    // refusal can only come after the connect below.
    ASSERT_TRUE(c->open_and_wait());
    c->connect(echo.address());
    ASSERT_TRUE(c->host.wait([](const HostRecord &r) {
        return r.count(SERVER_EVENT_ERROR) > 0;
    }));
    HostRecord r = c->host.record.get();
    ASSERT_EQ(r.session_error_texts.size(), 1u);
    EXPECT_EQ(r.session_error_texts[0], "Authorization Required");
    // Requests are recorded also when their login is refused. The check for an empty list protects
    // the index on the next line.
    ASSERT_FALSE(endpoint.requests().empty());
    EXPECT_FALSE(endpoint.requests()[0].authorized);
}

TEST_F(Http2UpstreamTest, WrongPasswordOnTheHealthCheckEndsTheSessionWithoutARefusedCheck) {
    // The GOAWAY refusing the login also refuses the check's stream: the session's end is
    // what counts, not a refused check the client would recover from.
    ASSERT_TRUE(endpoint.ok());
    auto c = client("wrong");
    ASSERT_TRUE(c->open_and_wait());
    c->env.loop.run([&] {
        c->upstream->do_health_check();
    });
    ASSERT_TRUE(c->host.wait([](const HostRecord &r) {
        return r.count(SERVER_EVENT_ERROR) > 0;
    }));
    HostRecord r = c->host.record.get();
    ASSERT_EQ(r.session_error_texts.size(), 1u);
    EXPECT_EQ(r.session_error_texts[0], "Authorization Required");
    // The list may be empty, which is fine. If the check did report something, it has to be the
    // login error 5 and not an ordinary failed check.
    for (const VpnError &e : r.health_errors) {
        EXPECT_EQ(e.code, 5) << (e.text != nullptr ? e.text : "");
    }
}

TEST_F(Http2UpstreamTest, HealthCheck407IsAuthorizationRequiredAlsoAfterOtherFrames) {
    ASSERT_TRUE(endpoint.ok());
    endpoint.switches.check_status = 407;
    // The 407 has to be understood both as the first answer on a connection and after other frames
    // have been handled. Each pass uses a new client, so the second does not inherit a connection
    // that is already past its start.
    for (bool other_frames_first : {false, true}) {
        SCOPED_TRACE(other_frames_first ? "after a PING" : "right after SETTINGS");
        // The PING arrives first, the 407 a moment later in input of its own.
        endpoint.switches.ping_before_answer = other_frames_first;
        endpoint.switches.answer_delay_ms = other_frames_first ? 200 : 0;
        auto c = client();
        ASSERT_TRUE(c->open_and_wait());
        // Code and text are the same as for a login refused by GOAWAY, so the host can treat both
        // refusals alike.
        expect_health_check_error(*c, 5, "Authorization Required");
    }
}

TEST_F(Http2UpstreamTest, HealthCheckPassesAndTimesOutAgainstASilentEndpoint) {
    ASSERT_TRUE(endpoint.ok());
    TcpPeer echo;
    auto c = client();
    ASSERT_TRUE(c->open_and_wait());
    // The answered check passes; against a silent endpoint one times out soon.
    expect_health_check_passes(*c, endpoint, echo);

    // The endpoint falls silent only after a check has passed, so the timeout comes from a session
    // known to work and not from one that never answered.
    endpoint.switches.silent = true;
    expect_health_check_error(*c, 1, "Health check has timed out", 300);
}

TEST_F(Http2UpstreamTest, AlpnHttp11EndsTheSessionWithUnexpectedProtocol) {
    // The fixture's endpoint speaks h2, so this test runs one of its own that agrees on http/1.1
    // with the same certificate. The TLS handshake can therefore succeed and the protocol alone is
    // wrong.
    TestEndpoint h1(ident.id.cert.get(), ident.id.key.get(), ENDPOINT_USER, ENDPOINT_PASSWORD, "http/1.1");
    ASSERT_TRUE(h1.ok());
    EndpointClient c(h1.address(), store.get());
    ASSERT_TRUE(c.open(true));
    ASSERT_TRUE(c.host.wait([](const HostRecord &r) {
        return r.count(SERVER_EVENT_ERROR) > 0;
    }));
    HostRecord r = c.host.record.get();
    // The protocol is judged before the session is announced: the host sees the error and no
    // SESSION_OPENED ahead of it.
    EXPECT_EQ(r.count(SERVER_EVENT_SESSION_OPENED), 0u);
    ASSERT_EQ(r.session_error_texts.size(), 1u);
    EXPECT_EQ(r.session_error_texts[0], "Unexpected protocol");
}

TEST_F(Http2UpstreamTest, NegativeReadResultResetsThatStreamOnly) {
    ASSERT_TRUE(endpoint.ok());
    TcpPeer echo;
    auto c = client();
    // Atomic because this thread stores the id below while the read callback loads it on the loop.
    // Until then it holds NO_CONNECTION_ID, which matches no flow, so all data is accepted.
    std::atomic<uint64_t> failing{NO_CONNECTION_ID};
    c->host.on_read = [&](uint64_t id, const uint8_t *, size_t length) {
        return id == failing.load() ? -1 : int(length);
    };
    ASSERT_TRUE(c->open_and_wait());
    uint64_t a = c->connect(echo.address());
    uint64_t b = c->connect(echo.address());
    ASSERT_TRUE(c->wait_opened(a) && c->wait_opened(b));
    // Set before the send: the echo of "boom" must find the callback already refusing this flow.
    failing = a;
    c->send_all(a, "boom");
    std::optional<Recorded> closing = c->wait_closing(a);
    ASSERT_TRUE(closing.has_value());
    EXPECT_EQ(closing->what, SERVER_EVENT_ERROR);
    EXPECT_EQ(closing->error, 111);
    // Flow b shares the session with the flow that was reset, so its echo proves that the reset
    // stayed on one stream.
    c->send_all(b, "still here");
    EXPECT_TRUE(c->host.wait([&](const HostRecord &r) {
        // The record is const here, so at() is used; b has an entry since its opening was awaited.
        return r.conns.at(b).data == "still here";
    }));
    HostRecord r = c->host.record.get();
    EXPECT_FALSE(r.conns[b].closing.has_value());
    EXPECT_EQ(r.count(SERVER_EVENT_ERROR), 0u);
    EXPECT_EQ(r.count(SERVER_EVENT_SESSION_CLOSED), 0u);
}

TEST_F(Http2UpstreamTest, ClosingAPendingConnectionDropsItAndNoConnectFollows) {
    ASSERT_TRUE(endpoint.ok());
    TcpPeer echo;
    auto c = client();
    uint64_t sync_id = NO_CONNECTION_ID;
    uint64_t async_id = NO_CONNECTION_ID;
    // In the turn of open_session the first child is still opening: both flows wait as pending.
    ASSERT_TRUE(c->open(false, 0, [&] {
        TunnelAddressPair one{SocketAddress("10.0.0.2", 4000), NamePort{"localhost", 1}};
        TunnelAddressPair two{SocketAddress("10.0.0.2", 4001), NamePort{"localhost", 2}};
        sync_id = c->upstream->open_connection(&one, 6, "app");
        async_id = c->upstream->open_connection(&two, 6, "app");
        ASSERT_NE(sync_id, NO_CONNECTION_ID);
        ASSERT_NE(async_id, NO_CONNECTION_ID);
        const uint8_t byte = 1;
        // A pending flow has an id but no stream, so send takes nothing and returns -1 instead of
        // queueing the byte.
        EXPECT_EQ(c->upstream->send(sync_id, &byte, 1), -1);
        // With false as the last argument the event is raised inside the call, so the record shows
        // it on the next line. A pending flow closes as CONNECTION_CLOSED even when the close is
        // not graceful.
        c->upstream->close_connection(sync_id, false, false);
        EXPECT_EQ(c->host.record.get().count(SERVER_EVENT_CONNECTION_CLOSED, sync_id), 1u);
        // With true as the last argument the event waits until after the call, hence the count of
        // 0 here. The flow is unusable at once all the same: the send below still returns -1.
        c->upstream->close_connection(async_id, true, true);
        EXPECT_EQ(c->host.record.get().count(SERVER_EVENT_CONNECTION_CLOSED, async_id), 0u);
        EXPECT_EQ(c->upstream->send(async_id, &byte, 1), -1);
    }));
    // Waiting for SESSION_OPENED as well matters, since that is the moment when pending flows
    // would get their CONNECT.
    ASSERT_TRUE(c->host.wait([&](const HostRecord &r) {
        return r.count(SERVER_EVENT_CONNECTION_CLOSED, async_id) == 1 && r.count(SERVER_EVENT_SESSION_OPENED) == 1;
    }));
    uint64_t later = c->connect(echo.address());
    ASSERT_TRUE(c->wait_opened(later));
    std::vector<EndpointRequest> requests = endpoint.requests();
    // A CONNECT for either dropped flow would have raised this to 2 or 3. The flow opened
    // afterwards gives the endpoint time to show it.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].authority, echo.address().str());
    EXPECT_EQ(c->host.record.get().count(SERVER_EVENT_CONNECTION_CLOSED, sync_id), 1u);
}

TEST_F(Http2UpstreamTest, GracefulCloseSendsEverythingSendTookBeforeTheStreamEnds) {
    ASSERT_TRUE(endpoint.ok());
    constexpr uint64_t SIZE = 8 << 20;
    // The first peer sends 8 MiB of its own, which nobody reads after the close; the second ends
    // its side at once. In neither case may the upload be cut short.
    struct Case {
        const char *what;
        uint64_t peer_sends;
    } cases[] = {
            {"the target answers and ends after the upload", SIZE},
            {"the target ends its side at once and reads on", 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        TcpPeer peer(k.peer_sends, false);
        auto c = client();
        ASSERT_TRUE(c->open_and_wait());
        uint64_t id = c->connect(peer.address());
        ASSERT_TRUE(c->wait_opened(id));
        std::string upload = pattern_string(SIZE);
        // Send, pause and close run in one loop turn, so nothing can leave in between and nearly
        // the whole upload is still queued when the close is made.
        c->env.loop.run([&] {
            // Taken whole, it waits for window; the close comes right behind it, as the tunnel's does.
            ASSERT_EQ(c->upstream->send(id, reinterpret_cast<const uint8_t *>(upload.data()), SIZE), ssize_t(SIZE));
            // The host stops reading first. The queued upload must go on draining although the
            // download side is paused.
            c->upstream->update_flow_control(id, {0, 0});
            c->upstream->close_connection(id, true, false);
        });
        // The pair holds the bytes received and a flag. The flag ends the wait early, so a broken
        // connection fails promptly, and the exact comparison below requires it to be false.
        ASSERT_TRUE(peer.received.wait([&](const std::pair<uint64_t, bool> &r) {
            return r.first >= SIZE || r.second;
        })) << peer.received.get().first;
        EXPECT_EQ(peer.received.get(), std::make_pair(SIZE, false));
        std::optional<Recorded> closing = c->wait_closing(id);
        ASSERT_TRUE(closing.has_value());
        EXPECT_EQ(closing->what, SERVER_EVENT_CONNECTION_CLOSED);
        EXPECT_EQ(c->host.record.get().count(SERVER_EVENT_CONNECTION_CLOSED, id), 1u);
    }
}

TEST_F(Http2UpstreamTest, GracefullyClosedEndlessDownloadsStopAndLeaveTheirChildRoom) {
    ASSERT_TRUE(endpoint.ok());
    TcpPeer endless(UINT64_MAX, false);
    TcpPeer echo;
    auto c = client();
    // The downloads have no end, so the host only counts their bytes instead of storing them.
    c->host.keep_data = false;
    ASSERT_TRUE(c->open_and_wait());
    // A full child's worth of closed downloads whose targets never end: each is closed at
    // once, and a new flow still goes to the same child.
    for (size_t i = 0; i < UpstreamMultiplexer::CONNECTIONS_PER_CHILD; ++i) {
        uint64_t id = c->connect(endless.address());
        // Bytes must have arrived before the close, so that a running download is stopped and not
        // one that has yet to begin.
        ASSERT_TRUE(c->wait_opened(id));
        ASSERT_TRUE(wait_some_bytes(*c, id));
        close_download(*c, id);
        std::optional<Recorded> closing = c->wait_closing(id);
        ASSERT_TRUE(closing.has_value()) << i;
        EXPECT_EQ(closing->what, SERVER_EVENT_CONNECTION_CLOSED);
    }
    uint64_t next = c->connect(echo.address());
    ASSERT_TRUE(c->wait_opened(next));
    std::vector<EndpointRequest> requests = endpoint.requests();
    // Five closed downloads plus one new flow make six requests. The last one on the connection of
    // the first shows that closed flows no longer count against the child's five places.
    ASSERT_EQ(requests.size(), UpstreamMultiplexer::CONNECTIONS_PER_CHILD + 1);
    EXPECT_EQ(requests.back().connection, requests.front().connection);

    // A stream the endpoint does not end is reset once its linger runs out; until then at
    // most a window more of the download arrives, and none of it reaches the host.
    struct LingerRestore {
        // The linger is a static setting shared by all upstreams in the process. Restoring it in a
        // destructor covers the assertions below, which leave the function early when they fail.
        ~LingerRestore() {
            Http2Upstream::set_close_linger_for_testing(Http2Upstream::CLOSE_LINGER);
        }
    } restore;
    Http2Upstream::set_close_linger_for_testing(Millis(500));
    TcpPeer last(UINT64_MAX, false);
    uint64_t id = c->connect(last.address());
    ASSERT_TRUE(c->wait_opened(id));
    ASSERT_TRUE(wait_some_bytes(*c, id));
    // This is the number of bytes the host had been given at the close, the reference for the two
    // limits checked below.
    uint64_t read = close_download(*c, id);
    // A second value above 0 marks the end of the target's sending, which happens once the reset
    // has travelled through the endpoint.
    ASSERT_TRUE(last.sent.wait([](const std::pair<uint64_t, int> &s) {
        return s.second > 0;
    })) << last.sent.get().first;
    EXPECT_LE(last.sent.get().first, read + WRITTEN_AFTER_CLOSE_LIMIT);
    HostRecord r = c->host.record.get();
    // Equality, not a limit: bytes that arrive during the linger are dropped and must not reach
    // the host.
    EXPECT_EQ(r.conns[id].bytes, read);
    // The later reset must stay silent, since the host has already been told that this flow is
    // closed.
    EXPECT_EQ(r.count(SERVER_EVENT_CONNECTION_CLOSED, id), 1u);
    EXPECT_EQ(r.count(SERVER_EVENT_ERROR, id), 0u);
}

TEST_F(Http2UpstreamTest, TrailersAndInformationalHeadsLeaveACleanEndClean) {
    ASSERT_TRUE(endpoint.ok());
    constexpr uint64_t SIZE = 100000;
    auto c = client();
    ASSERT_TRUE(c->open_and_wait());
    struct Case {
        const char *what;
        bool trailers;
        int informational;
    } cases[] = {
            {"trailers after the data", true, 0},
            {"103 before the 200", false, 103},
            {"100 before the 200 and trailers after the data", true, 100},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Both switches are written in each pass, so a value from the previous case does not carry
        // over into the next one on the same session.
        endpoint.switches.trailers = k.trailers;
        endpoint.switches.informational_status = k.informational;
        TcpPeer peer(SIZE, false);
        expect_pattern_round_trip(*c, peer, SIZE);
    }
}

TEST_F(Http2UpstreamTest, AtTheChildLimitNewFlowsGoToTheChildWithFewestFlows) {
    ASSERT_TRUE(endpoint.ok());
    TcpPeer echo;
    auto c = client();
    // With 2 as the second argument the multiplexer has to stay at two children: fourteen flows at
    // five per child would otherwise need three.
    ASSERT_TRUE(c->open(false, 2) && c->host.wait([](const HostRecord &r) {
        return r.count(SERVER_EVENT_SESSION_OPENED) > 0;
    }));
    // Five each fill both children; then the one with fewer flows, the first on a tie.
    const int want[] = {1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 1, 2, 1, 2};
    for (size_t i = 0; i < std::size(want); ++i) {
        uint64_t id = c->connect(echo.address());
        ASSERT_NE(id, NO_CONNECTION_ID);
        // Waiting for each flow keeps the endpoint's list in the order of the connects, so
        // requests[i] can be compared with want[i].
        ASSERT_TRUE(c->wait_opened(id)) << i;
    }
    std::vector<EndpointRequest> requests = endpoint.requests();
    ASSERT_EQ(requests.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(requests[i].connection, want[i]) << "flow " << i + 1;
    }
    EXPECT_EQ(endpoint.handshakes(), 2);
    c->env.loop.run([&] {
        EXPECT_EQ(static_cast<UpstreamMultiplexer *>(c->upstream.get())->children_count(), 2u);
    });
}

TEST_F(Http2UpstreamTest, AChildThatCannotConnectEndsTheFlowsWaitingForIt) {
    ASSERT_TRUE(endpoint.ok());
    endpoint.switches.accept_limit = 1; // the second TLS connection is closed at once
    TcpPeer echo;
    auto c = client();
    ASSERT_TRUE(c->open_and_wait());
    // Five flows fill the first child, so the next ones need a second.
    std::vector<uint64_t> first;
    for (int i = 0; i < 5; ++i) {
        first.push_back(c->connect(echo.address()));
        ASSERT_TRUE(c->wait_opened(first.back()));
    }
    // The sixth and seventh wait for a second child, which never gets a session.
    uint64_t waiting[2] = {NO_CONNECTION_ID, NO_CONNECTION_ID};
    // Both are opened in one loop turn, before the new connection can fail, so they wait for the
    // same child. Opening them in turns could let the first fail before the second is asked for.
    c->env.loop.run([&] {
        for (int i = 0; i < 2; ++i) {
            TunnelAddressPair pair{SocketAddress("10.0.0.2", uint16_t(4000 + i)), echo.address()};
            waiting[i] = c->upstream->open_connection(&pair, 6, "app");
        }
    });
    for (uint64_t id : waiting) {
        // The ids are valid although no session exists for them yet; the failure is reported later
        // as an event.
        ASSERT_NE(id, NO_CONNECTION_ID);
        std::optional<Recorded> closing = c->wait_closing(id);
        ASSERT_TRUE(closing.has_value()) << id;
        EXPECT_EQ(closing->what, SERVER_EVENT_ERROR);
        EXPECT_EQ(closing->error, 111);
    }
    // The first child and its flows go on; the session did not end.
    HostRecord r = c->host.record.get();
    EXPECT_EQ(r.count(SERVER_EVENT_SESSION_CLOSED), 0u);
    EXPECT_TRUE(r.session_error_texts.empty());
    for (uint64_t id : first) {
        EXPECT_FALSE(r.conns[id].closing.has_value()) << id;
    }
    c->env.loop.run([&] {
        // The child that failed has been removed, and the working one remains.
        EXPECT_EQ(static_cast<UpstreamMultiplexer *>(c->upstream.get())->children_count(), 1u);
    });
    // An echo on a flow opened earlier shows that the first child still carries data, not just
    // that it has no closing event.
    c->send_all(first[0], "still here");
    EXPECT_TRUE(c->host.wait([&](const HostRecord &rec) {
        return rec.conns.at(first[0]).data == "still here";
    }));
}

TEST_F(Http2UpstreamTest, CloseSessionEndsWaitingFlowsWith104AndRaisesNoSessionEvent) {
    ASSERT_TRUE(endpoint.ok());
    TcpPeer echo;
    auto c = client();
    ASSERT_TRUE(c->open_and_wait());
    std::vector<uint64_t> open;
    for (int i = 0; i < 5; ++i) {
        open.push_back(c->connect(echo.address()));
        ASSERT_TRUE(c->wait_opened(open.back()));
    }
    uint64_t waiting = NO_CONNECTION_ID;
    // If close_session ran in a later turn, the second child could connect and the sixth flow
    // would no longer be waiting.
    c->env.loop.run([&] {
        // The sixth opens a second child and waits for it; the session ends in the same turn.
        TunnelAddressPair pair{SocketAddress("10.0.0.2", 4000), echo.address()};
        waiting = c->upstream->open_connection(&pair, 6, "app");
        ASSERT_NE(waiting, NO_CONNECTION_ID);
        c->upstream->close_session();
        // The closing is read before the turn ends, so close_session must raise it before
        // returning and may not leave it to a later task.
        std::optional<Recorded> closing = c->host.record.get().conns[waiting].closing;
        ASSERT_TRUE(closing.has_value());
        EXPECT_EQ(closing->what, SERVER_EVENT_ERROR);
        EXPECT_EQ(closing->error, 104);
        EXPECT_EQ(static_cast<UpstreamMultiplexer *>(c->upstream.get())->children_count(), 0u);
    });
    HostRecord r = c->host.record.get();
    for (uint64_t id : open) {
        EXPECT_TRUE(r.conns[id].closing.has_value()) << id;
    }
    // The host asked for this end itself, so it gets the flows' closings and no session event.
    EXPECT_EQ(r.count(SERVER_EVENT_SESSION_CLOSED), 0u);
    EXPECT_TRUE(r.session_error_texts.empty());
    // Its CONNECT never went out.
    EXPECT_EQ(endpoint.requests().size(), open.size());
    EXPECT_EQ(r.conns[waiting].opened, false);
}

TEST_F(Http2UpstreamTest, HandedOverConnectionGetsTheCheckOnItsOwnObject) {
    EndpointIdentity stranger;
    for (bool right_ca : {true, false}) {
        SCOPED_TRACE(right_ca ? "the endpoint's CA" : "another CA");
        // The client's store is the fixture's in both passes. A certificate from `stranger` comes
        // from a CA which that store does not hold, so it must be refused.
        const tlstest::Pki::Issued &id = right_ca ? ident.id : stranger.id;
        TestEndpoint peer(id.cert.get(), id.key.get(), ENDPOINT_USER, ENDPOINT_PASSWORD);
        ASSERT_TRUE(peer.ok());
        EndpointClient c(peer.address(), store.get());
        // What the pinger leaves: a TLS object without a check, stopped at the first answer.
        struct Stopped {
            Guarded<bool> connected;
            // The handler gets its object through `arg`, so `stopped` has to outlive the
            // connection attempt. Other socket events are ignored.
            static void handler(void *arg, TcpSocketEvent what, void *) {
                if (what == TCP_SOCKET_EVENT_CONNECTED) {
                    static_cast<Stopped *>(arg)->connected.update([](bool &b) {
                        b = true;
                    });
                }
            }
        } stopped;
        c.env.loop.run([&] {
            TcpSocketParameters params{c.env.loop.loop(), {&Stopped::handler, &stopped}, 10000,
                    c.env.network_manager.socket_manager, 0, "pinger"};
            TcpSocketPtr socket{tcp_socket_create(&params)};
            MakeSslParams ssl_params;
            ssl_params.alpn = TLS_ALPN_H2_HTTP1;
            ssl_params.sni = ENDPOINT_NAME;
            SslPtr ssl = std::move(std::get<SslPtr>(make_ssl(ssl_params)));
            sockaddr_storage addr = peer.address();
            TcpSocketConnectParameters connect{reinterpret_cast<sockaddr *>(&addr), ssl.get(), false, true};
            // The socket takes over the TLS object only when connect succeeds. Releasing it after
            // the assertion lets SslPtr free it on failure and prevents a double free on success.
            ASSERT_EQ(tcp_socket_connect(socket.get(), &connect).code, 0);
            (void) ssl.release();
            // The socket is stored in the client before open, which is where the upstream looks
            // for a connection to take over.
            c.env.client->handed_off_tcp = std::move(socket);
        });
        ASSERT_TRUE(stopped.connected.wait([](bool b) {
            return b;
        }));
        ASSERT_TRUE(c.open());
        c.env.loop.run([&] {
            // An empty field shows that open took the socket; the upstream owns it from then on.
            EXPECT_EQ(c.env.client->handed_off_tcp, nullptr);
        });
        // Any of the three outcomes ends the wait, because a refused connection never reports an
        // opened session.
        ASSERT_TRUE(c.host.wait([](const HostRecord &r) {
            return r.count(SERVER_EVENT_SESSION_OPENED) > 0 || r.count(SERVER_EVENT_SESSION_CLOSED) > 0
                    || r.count(SERVER_EVENT_ERROR) > 0;
        }));
        if (right_ca) {
            // One call to the verifier: the handed-over connection was made without a check, and
            // it gets that check when it is taken over.
            EXPECT_EQ(c.verifier.calls.load(), 1);
            EXPECT_EQ(c.host.record.get().count(SERVER_EVENT_SESSION_OPENED), 1u);
            TcpPeer echo;
            uint64_t flow = c.connect(echo.address());
            EXPECT_TRUE(c.wait_opened(flow));
            // A single handshake, even after a flow was opened, proves that the session runs on
            // the handed-over connection and not on a new one.
            EXPECT_EQ(peer.handshakes(), 1);
        } else {
            // Refused on the handed-over object, and again on the fresh connection it falls back on.
            EXPECT_GE(c.verifier.calls.load(), 1);
            EXPECT_EQ(c.host.record.get().count(SERVER_EVENT_SESSION_OPENED), 0u);
            TcpPeer echo;
            // Without a session the connect is turned down at once, and no request, with its
            // credentials, reaches the endpoint.
            EXPECT_EQ(c.connect(echo.address()), NO_CONNECTION_ID);
            EXPECT_TRUE(peer.requests().empty());
        }
    }
}

} // namespace

namespace {

TEST_F(Http2UpstreamTest, UdpFlowsShareOneStreamAndEchoThroughTheEndpoint) {
    ASSERT_TRUE(endpoint.ok());
    auto c = client();
    ASSERT_TRUE(c->open_and_wait());
    expect_udp_flows_share_one_stream(*c, endpoint);
    std::vector<EndpointRequest> requests = endpoint.requests();
    // However many UDP flows the helper runs, they add one request in total. Two are recorded, the
    // first being the stream that the UDP flows share.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].user_agent, "Linux _udp2");
}

TEST_F(Http2UpstreamTest, IcmpEchoComesBackWithItsIdAndSequence) {
    ASSERT_TRUE(endpoint.ok());
    auto c = client();
    ASSERT_TRUE(c->open_and_wait());
    expect_icmp_round_trips(*c, endpoint);
}

} // namespace
