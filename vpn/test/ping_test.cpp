// Endpoint pinger against real peers: openssl s_server and an in-process TLS endpoint over
// TCP, gtlsserver over QUIC, refused ports on loopback, and ports whose packets nftables drops
// inside a private network namespace.

#include "vpn/ping.h"

#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ping_test_peers.h"

using namespace qv;
using namespace qv::test;

namespace {

// Runs the pinger against live local peers and checks the one report per endpoint that comes out.
// Most tests follow the same path: set up the peers, fill a PingInfo that borrows the endpoint and
// relay arrays, start it through PingHarness, wait for the finish and only then read the collected
// reports. Peers that record their connections are checked as well, to show which address was
// really contacted and how far the handshake went. Tests that need silent ports enter a private
// network namespace before they open any socket or start any thread.
const PingReport *find_report(const std::vector<PingReport> &reports, const SocketAddress &address) {
    auto it = std::find_if(reports.begin(), reports.end(), [&](const PingReport &r) {
        return r.address == address;
    });
    return it != reports.end() ? &*it : nullptr;
}

// Its only use is as a non-null handler for pings that are destroyed before they can report.
void noop_handler(void *, PingResult *) {
}

// Small values are raised (10 gives 13) and large ones lowered (1000 gives 639), crossing over
// between 50 and 100, while their order is kept. The timing tests below rely on that order when
// they compare a report with ping_reported_ms of a bound. Even a best of 0 reports 1, so a
// successful ping has no zero result.
TEST(Ping, ReportedMsFromTheBestValue) {
    struct Case {
        int32_t best_ms;
        int32_t reported;
    };
    for (Case c : {Case{0, 1}, Case{1, 2}, Case{10, 13}, Case{15, 18}, Case{50, 51}, Case{100, 91}, Case{1000, 639},
                 Case{3333, 1777}}) {
        EXPECT_EQ(ping_reported_ms(c.best_ms), c.reported) << c.best_ms;
    }
}

// Each refused case differs from the complete one in a single setting, so a refusal can be put
// down to that setting alone.
TEST(Ping, StartRefusesIncompleteSettings) {
    PingHarness h;
    VpnEndpoint named = endpoint_at(PING_NAME, SocketAddress("127.0.0.1", 443));
    VpnEndpoint blank = endpoint_at(" \t ", SocketAddress("127.0.0.1", 443));
    VpnEndpoint unnamed = endpoint_at(nullptr, SocketAddress("127.0.0.1", 443));
    // The valid entry comes first, so a check that looked only at the first endpoint would wrongly
    // accept this array.
    VpnEndpoint second[] = {named, blank};
    // The record exists but its members are null, which a plain null check on the manager pointer
    // would let through.
    VpnNetworkManager no_sockets{nullptr, nullptr};
    struct Case {
        const char *what;
        bool loop;
        VpnNetworkManager *network_manager;
        PingHandler handler;
        const VpnEndpoint *endpoints;
        uint32_t count;
        bool started;
    };
    for (const Case &c : {Case{"complete", true, h.network_manager, noop_handler, &named, 1, true},
                 Case{"no loop", false, h.network_manager, noop_handler, &named, 1, false},
                 Case{"no handler", true, h.network_manager, nullptr, &named, 1, false},
                 Case{"no network manager", true, nullptr, noop_handler, &named, 1, false},
                 Case{"no socket manager", true, &no_sockets, noop_handler, &named, 1, false},
                 Case{"blank name", true, h.network_manager, noop_handler, &blank, 1, false},
                 Case{"no name", true, h.network_manager, noop_handler, &unnamed, 1, false},
                 Case{"blank second name", true, h.network_manager, noop_handler, second, 2, false}}) {
        h.lt.run([&] {
            PingInfo info;
            info.loop = c.loop ? h.lt.loop() : nullptr;
            info.network_manager = c.network_manager;
            info.endpoints = c.endpoints;
            info.endpoints_count = c.count;
            Ping *ping = ping_start(&info, c.handler, nullptr);
            EXPECT_EQ(ping != nullptr, c.started) << c.what;
            // Start and destroy share one task on the loop thread, so no event of the ping can run
            // in between. In the refused cases this call receives null.
            ping_destroy(ping);
        });
    }
}

TEST(Ping, NoEndpointsReportsOnlyFinished) {
    PingHarness h;
    // The harness fills in the loop, the manager and the handler, so only the endpoints are
    // absent; unlike a blank name, an empty list is accepted.
    ASSERT_TRUE(h.start(PingInfo{}));
    ASSERT_TRUE(h.wait_finished());
    EXPECT_TRUE(h.reports().empty());
}

TEST(Ping, OpensslServerAnswersAndTheConnectionStopsAtItsFirstResponse) {
    Identity ident;
    tlstest::OpensslServer server(ident.id.cert_path, ident.id.key_path);
    ASSERT_NE(server.port(), 0);
    VpnEndpoint endpoint = endpoint_at(PING_NAME, SocketAddress("127.0.0.1", server.port()));
    PingHarness h;
    PingInfo info;
    info.endpoints = &endpoint;
    info.endpoints_count = 1;
    // Two rounds still give a single report, which the size check below relies on.
    info.rounds = 2;
    info.keep_connection = true;
    ASSERT_TRUE(h.start(info));
    ASSERT_TRUE(h.wait_finished());
    std::vector<PingReport> reports = h.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, PING_OK);
    EXPECT_EQ(reports[0].name, PING_NAME);
    EXPECT_FALSE(reports[0].is_quic);
    EXPECT_FALSE(reports[0].relay.valid());
    EXPECT_GE(reports[0].ms, 1);
    // Has to stop the test here: -1 means that no connection was kept, and as a size_t it would
    // index far outside the vector.
    ASSERT_GE(reports[0].connection, 0);
    // Kept connections belong to the loop thread, so they are inspected there. A failed ASSERT
    // inside the lambda leaves only the lambda.
    h.lt.run([&] {
        TcpSocket *socket = std::get<TcpSocketPtr>(h.connections[size_t(reports[0].connection)]).get();
        SSL *ssl = tcp_socket_get_ssl(socket);
        ASSERT_NE(ssl, nullptr);
        // The server has answered, but the handshake was not carried on with that answer: it is
        // unfinished, reading is off and no ALPN is known yet.
        EXPECT_FALSE(SSL_is_init_finished(ssl));
        EXPECT_FALSE(tcp_socket_is_read_enabled(socket));
        EXPECT_TRUE(tcp_socket_get_selected_alpn(socket).empty());
    });
}

// Pings one TLS endpoint that answers each round's ClientHello after `delays_ms`; returns the
// report, and checks that no attempt got further than the first answer and each was reset.
PingReport ping_rounds(const std::vector<int> &delays_ms) {
    Identity ident;
    TlsEndpoint endpoint_peer("127.0.0.1", ident.id.cert.get(), ident.id.key.get(), delays_ms);
    VpnEndpoint endpoint = endpoint_at(PING_NAME, endpoint_peer.address());
    PingHarness h;
    PingInfo info;
    info.endpoints = &endpoint;
    info.endpoints_count = 1;
    // One round per delay: the peer picks its delay by connection index, so with one connection
    // per round, round i meets delays_ms[i].
    info.rounds = uint32_t(delays_ms.size());
    // Leaves 2 s beyond the longest delay used, 3000 ms, so a slow answer still counts as an
    // answer.
    info.timeout_ms = 5000;
    EXPECT_TRUE(h.start(info));
    EXPECT_TRUE(h.wait_finished());
    std::vector<PingReport> reports = h.reports();
    EXPECT_EQ(reports.size(), 1u);
    // The peer notices the end of a connection on its own threads, possibly after the ping has
    // finished; without this wait the records could still show open connections.
    EXPECT_TRUE(endpoint_peer.wait_ended(delays_ms.size()));
    for (const PingConnRecord &r : endpoint_peer.records.get()) {
        EXPECT_FALSE(r.handshake_done);
        EXPECT_EQ(r.sni, PING_NAME);
        // A clean close would be recorded as 0 and a stop of the peer as -1, so this value shows
        // that the client reset the connection.
        EXPECT_EQ(r.end_error, ECONNRESET);
    }
    // The default report has status PING_FINISHED, so a missing report fails the caller's PING_OK
    // check instead of reading an empty vector.
    return reports.empty() ? PingReport{} : reports[0];
}

// A stalled machine only lengthens a round, so each check leaves a round that much room.
TEST(Ping, BestOfTheRoundsWithTcpAnswersHalvedAndEveryAttemptReset) {
    // The best of 3000, 0 and 3000 ms, halved, stays below the halved 3000 ms of the
    // first or the last round with up to 3 s of delay in the middle round.
    PingReport best = ping_rounds({3000, 0, 3000});
    EXPECT_EQ(best.status, PING_OK);
    EXPECT_LT(best.ms, ping_reported_ms(1500));
    EXPECT_EQ(best.connection, -1); // not kept

    // One answer after 3000 ms reports half of it: below 3000 ms with up to 3 s of delay.
    PingReport halved = ping_rounds({3000});
    EXPECT_EQ(halved.status, PING_OK);
    // The peer's delay starts only when the ClientHello is there, so at least 3000 ms pass and
    // half of that is at least 1500. An unhalved time would break the upper bound on the next
    // line.
    EXPECT_GE(halved.ms, ping_reported_ms(1500));
    EXPECT_LT(halved.ms, ping_reported_ms(3000));
}

TEST(Ping, RefusedAndSilentPortsAndAttemptsCutOffAfterAnAnswer) {
    // Comes before the peers and the harness because only threads, child processes and sockets
    // created afterwards belong to the new namespace. Declared first, it is also destroyed last.
    PrivateNetns netns;
    if (!netns.ok()) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    Identity ident;
    ClosedPort refused;
    ClosedPort silent;
    // The port is bound but not listening, so it would refuse by itself; dropping the incoming
    // packets turns the refusal into silence.
    ASSERT_TRUE(netns.drop("tcp", silent.address.port()));
    TlsEndpoint answering("127.0.0.1", ident.id.cert.get(), ident.id.key.get());

    struct Case {
        const char *what;
        std::vector<SocketAddress> endpoints;
        uint32_t timeout_ms;
        // The error tells apart two attempts that both end as PING_TIMEDOUT: 110 after the full
        // time-out, 0 when another endpoint's answer shortened the round.
        std::vector<std::pair<PingStatus, int32_t>> expected; // per endpoint
    };
    const Case cases[] = {
            {"nothing answers: the silent attempt times out with 110", {refused.address, silent.address}, 700,
                    {{PING_SOCKET_ERROR, ECONNREFUSED}, {PING_TIMEDOUT, 110}}},
            // Far beyond the wait limit: only the reduced time-out can end the round.
            {"an answer cuts the round: the silent attempt keeps error 0", {answering.address(), silent.address}, 60000,
                    {{PING_OK, 0}, {PING_TIMEDOUT, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<VpnEndpoint> endpoints;
        for (const SocketAddress &a : c.endpoints) {
            endpoints.push_back(endpoint_at(PING_NAME, a));
        }
        PingHarness h;
        PingInfo info;
        // Taken only after the vector is filled, since a later push_back could move the elements.
        info.endpoints = endpoints.data();
        info.endpoints_count = uint32_t(endpoints.size());
        info.rounds = 1;
        info.timeout_ms = c.timeout_ms;
        ASSERT_TRUE(h.start(info));
        ASSERT_TRUE(h.wait_finished());
        std::vector<PingReport> reports = h.reports();
        ASSERT_EQ(reports.size(), c.endpoints.size());
        for (size_t i = 0; i < c.endpoints.size(); ++i) {
            // Looked up by address because the reports need not come in the order of the
            // endpoints.
            const PingReport *r = find_report(reports, c.endpoints[i]);
            ASSERT_NE(r, nullptr) << i;
            EXPECT_EQ(r->status, c.expected[i].first) << i;
            // For a successful ping the error field is left unchecked and counts as 0, matching
            // the table.
            EXPECT_EQ(r->status == PING_OK ? 0 : r->error, c.expected[i].second) << i;
            EXPECT_EQ(r->ms < 0, r->status != PING_OK) << i;
        }
    }
}

TEST(Ping, QuicEndpointAnswersWithItsFirstDatagram) {
    QuicPeer peer;
    ASSERT_TRUE(peer.start());
    VpnEndpoint endpoint = endpoint_at("localhost", peer.address());
    PingHarness h;
    PingInfo info;
    info.endpoints = &endpoint;
    info.endpoints_count = 1;
    info.rounds = 2;
    info.mode = VPN_UP_HTTP3;
    info.keep_connection = true;
    ASSERT_TRUE(h.start(info));
    ASSERT_TRUE(h.wait_finished());
    std::vector<PingReport> reports = h.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, PING_OK);
    EXPECT_TRUE(reports[0].is_quic);
    ASSERT_GE(reports[0].connection, 0);
    h.lt.run([&] {
        QuicConnector *connector = std::get<QuicConnectorPtr>(h.connections[size_t(reports[0].connection)]).get();
        std::optional<QuicConnectorResult> result = quic_connector_get_result(connector);
        ASSERT_TRUE(result.has_value());
        // The bytes of the first datagram come along with the connection, which has not been
        // established yet.
        EXPECT_GT(result->data_length, 0u);
        ASSERT_NE(result->conn, nullptr);
        EXPECT_FALSE(quic_conn_is_established(result->conn));
        // Having taken the result, the test releases the connection and its descriptor itself.
        quic_conn_free(result->conn);
        close(result->fd);
    });
}

TEST(Ping, BlockedOrRefusedUdpFallsBackToTcpWithoutCountingTheRound) {
    PrivateNetns netns;
    if (!netns.ok()) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    Identity ident;
    tlstest::OpensslServer server(ident.id.cert_path, ident.id.key_path);
    ASSERT_NE(server.port(), 0);
    // Only UDP is dropped: TCP on the same port number still reaches the openssl server, so QUIC
    // meets silence while the fallback gets an answer.
    ASSERT_TRUE(netns.drop("udp", server.port()));
    ClosedPort refused;
    SocketAddress blocked("127.0.0.1", server.port());
    VpnEndpoint endpoints[] = {endpoint_at(PING_NAME, blocked), endpoint_at(PING_NAME, refused.address)};
    PingHarness h;
    PingInfo info;
    info.endpoints = endpoints;
    info.endpoints_count = 2;
    // With a single round allowed, the TCP answer can be reported only if the failed QUIC attempt
    // did not use that round up.
    info.rounds = 1;
    info.timeout_ms = 800;
    info.mode = VPN_UP_HTTP3;
    ASSERT_TRUE(h.start(info));
    ASSERT_TRUE(h.wait_finished());
    std::vector<PingReport> reports = h.reports();
    ASSERT_EQ(reports.size(), 2u);
    const PingReport *tcp = find_report(reports, blocked);
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(tcp->status, PING_OK);
    EXPECT_FALSE(tcp->is_quic);
    const PingReport *failed = find_report(reports, refused.address);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->status, PING_SOCKET_ERROR);
    EXPECT_EQ(failed->error, ECONNREFUSED);
    // The error comes from the TCP attempt that followed the refused QUIC one, so the report is
    // not marked as QUIC.
    EXPECT_FALSE(failed->is_quic);
}

TEST(Ping, FailedFirstRoundMovesTheNameToTheRelaysInOrder) {
    Identity ident;
    ClosedPort direct;
    ClosedPort first_relay;
    TlsEndpoint second_relay("127.0.0.1", ident.id.cert.get(), ident.id.key.get());
    VpnEndpoint endpoint = endpoint_at(PING_NAME, direct.address);
    VpnRelay relays[] = {relay_at(first_relay.address), relay_at(second_relay.address())};
    PingHarness h;
    PingInfo info;
    info.endpoints = &endpoint;
    info.endpoints_count = 1;
    // The direct address and the first relay both refuse, yet one round is enough to reach the
    // second relay: the failed attempts do not use it up.
    info.rounds = 1;
    info.relays = relays;
    info.relays_count = 2;
    ASSERT_TRUE(h.start(info));
    ASSERT_TRUE(h.wait_finished());
    std::vector<PingReport> reports = h.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, PING_OK);
    // The report keeps the endpoint's own address, by which a caller recognises it; the relay
    // field tells where the connection really went.
    EXPECT_EQ(reports[0].address, direct.address);
    EXPECT_EQ(reports[0].relay, second_relay.address());
    ASSERT_TRUE(second_relay.wait_ended(1));
    std::vector<PingConnRecord> records = second_relay.records.get();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].sni, PING_NAME); // the endpoint's name, whatever address it goes to
}

TEST(Ping, RelayRaceAfter500MsReplacesASilentDirectAttempt) {
    PrivateNetns netns;
    if (!netns.ok()) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    Identity ident;
    ClosedPort silent;
    ASSERT_TRUE(netns.drop("tcp", silent.address.port()));
    TlsEndpoint relay_peer("127.0.0.1", ident.id.cert.get(), ident.id.key.get());
    VpnEndpoint endpoint = endpoint_at(PING_NAME, silent.address);
    VpnRelay relay = relay_at(relay_peer.address());
    PingHarness h;
    PingInfo info;
    info.endpoints = &endpoint;
    info.endpoints_count = 1;
    // The second round shows that the relay stays in use once it has won the race, rather than the
    // silent address being tried again.
    info.rounds = 2;
    info.timeout_ms = 60000; // the direct attempt alone could not end within the wait limit
    info.relays = &relay;
    info.relays_count = 1;
    ASSERT_TRUE(h.start(info));
    ASSERT_TRUE(h.wait_finished());
    std::vector<PingReport> reports = h.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, PING_OK);
    EXPECT_EQ(reports[0].relay, relay_peer.address());
    // The race attempt and the second round, both through the relay.
    EXPECT_EQ(relay_peer.records.get().size(), 2u);
}

TEST(Ping, RelayRaceLeavesADirectAttemptThatAnsweredToo) {
    Identity ident;
    // The race starts at 500 ms and its answer comes 350 ms later or more (175 halved), which
    // gives the round 400 ms more; the direct attempt answers right after it.
    TlsEndpoint relay_peer("127.0.0.1", ident.id.cert.get(), ident.id.key.get(), {350});
    // Holds its answer until the relay has answered once, which fixes the order without a second
    // timer. It is declared after the relay peer because its worker waits on that peer's records,
    // so it must be destroyed first.
    TlsEndpoint direct_peer("127.0.0.1", ident.id.cert.get(), ident.id.key.get(), {0}, &relay_peer);
    VpnEndpoint endpoint = endpoint_at(PING_NAME, direct_peer.address());
    VpnRelay relay = relay_at(relay_peer.address());
    PingHarness h;
    PingInfo info;
    info.endpoints = &endpoint;
    info.endpoints_count = 1;
    info.rounds = 1;
    info.timeout_ms = 5000;
    info.relays = &relay;
    info.relays_count = 1;
    ASSERT_TRUE(h.start(info));
    ASSERT_TRUE(h.wait_finished());
    std::vector<PingReport> reports = h.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, PING_OK);
    // The direct answer took over 850 ms (500 until the race, 350 of delay) and the relay's about
    // 350, yet no relay is reported: a direct attempt that answers is preferred to a faster relay.
    EXPECT_FALSE(reports[0].relay.valid());
    EXPECT_EQ(relay_peer.records.get().size(), 1u); // the race did run
}

TEST(Ping, ResultThroughTheRelayAddressEndsThePing) {
    QuicPeer relay_peer;
    ASSERT_TRUE(relay_peer.start());
    ClosedPort direct; // QUIC refused here: the direct attempt would go on over TCP
    VpnEndpoint endpoint = endpoint_at("localhost", direct.address);
    PingHarness h;
    PingInfo info;
    info.endpoints = &endpoint;
    info.endpoints_count = 1;
    info.rounds = 1;
    info.mode = VPN_UP_HTTP3;
    // Set apart from the relays list used above, which stays empty here, so no relay from a list
    // can account for the result.
    info.relay_address = relay_at(relay_peer.address());
    ASSERT_TRUE(h.start(info));
    ASSERT_TRUE(h.wait_finished());
    std::vector<PingReport> reports = h.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, PING_OK);
    EXPECT_TRUE(reports[0].is_quic);
    // The direct port refuses both UDP and TCP, so a successful result can only have come through
    // the relay address.
    EXPECT_EQ(reports[0].relay, relay_peer.address());
}

} // namespace
