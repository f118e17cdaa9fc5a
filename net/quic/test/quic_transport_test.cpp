/*
 * Runs the quic_conn_* and h3_* client calls end to end against a server that every fixture-based
 * test starts for itself, then checks results, counters and error codes. A test usually publishes
 * random files through serve(), opens a client with connect_h3(), issues requests and lets
 * run_until() drive the traffic until a condition holds or its time limit passes. The fixture
 * shares the certificates, document root and verifier. Order matters: the server must be running
 * before a client asks for its port, and HTTP/3 starts only on an established connection. The last
 * two tests need no server and check name tables and config parsing.
 */
#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "quic_test_support.h"

using namespace qv;
using namespace qv::test;
using namespace std::chrono_literals;

namespace {

// Owns what a test's connections borrow. Clients are locals of the test body, so they are gone
// before TearDown() stops the server and frees the store.
class QuicTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.path().empty());
        // A failed assertion here leaves SetUp() early and skips the test body, but TearDown()
        // still runs. m_store is then null, which X509_STORE_free() accepts.
        ASSERT_TRUE(m_pki.make(m_dir.path()));
        m_htdocs = m_dir.path() + "/htdocs";
        ASSERT_EQ(mkdir(m_htdocs.c_str(), 0755), 0);
        m_store = load_store(m_pki.ca_cert);
        m_verifier.store = m_store;
    }

    void TearDown() override {
        m_server.stop();
        X509_STORE_free(m_store);
    }

    // Has to return void because ASSERT_TRUE leaves the function with a plain return. The helpers
    // below that return a value use EXPECT_TRUE for the same reason.
    void start_server(std::vector<std::string> args = {}) {
        ASSERT_TRUE(m_server.start(m_pki, m_htdocs, m_dir.path() + "/server.log", std::move(args)));
    }

    /** Puts a file of `size` pseudo-random bytes into the document root; returns its digest. */
    std::array<uint8_t, 32> serve(const std::string &name, size_t size) {
        std::vector<uint8_t> content = make_content(size, size);
        EXPECT_TRUE(write_file(m_htdocs + "/" + name, content));
        // Hashed from memory and not read back from disk, so a download is compared with the bytes
        // that were meant to be served.
        return sha256(content);
    }

    /** A client with the connector's configuration, handshake done and HTTP/3 started. */
    std::unique_ptr<TestClient> connect_h3(uint64_t idle_ms = 30000, uint64_t connection_window = 0) {
        auto client = std::make_unique<TestClient>();
        QuicConfig *config = make_connector_config(idle_ms);
        // Zero keeps the connector's own windows. Otherwise the initial credit and the upper limit
        // get the same value, so the window has no room to grow: 3 << 20 means 3145728 bytes from
        // start to end.
        if (connection_window != 0) {
            quic_config_set_initial_max_data(config, connection_window);
            quic_config_set_max_connection_window(config, connection_window);
        }
        bool ok = client->connect(m_server.port(), make_quic_ssl(&m_verifier), config);
        // The config is only needed during connect(). Freeing it before the result is looked at
        // covers both the failing and the successful way out.
        quic_config_free(config);
        EXPECT_TRUE(ok);
        if (!ok) {
            return nullptr;
        }
        // start_h3() has to wait for the handshake, hence the loop before it. A null result from
        // this helper means that connect() itself failed.
        EXPECT_TRUE(client->run_until([&] { return quic_conn_is_established(client->conn()); }, 10s));
        EXPECT_TRUE(client->start_h3());
        return client;
    }

    // Declared first and therefore destroyed last, after the server that uses files below it.
    TempDir m_dir;
    TestPki m_pki;
    std::string m_htdocs;
    // Owned by the fixture; m_verifier only carries a copy of the pointer and must not be used
    // once TearDown() has freed it.
    X509_STORE *m_store = nullptr;
    Verifier m_verifier;
    GtlsServer m_server;
};

TEST_F(QuicTransportTest, HandshakeChecksTheCertificateThroughTheVerifier) {
    start_server();
    struct Case {
        bool right_ca;
        bool established;
    };
    // Both cases use the same server and differ only in the CA the client trusts, so the outcome
    // depends on the verifier alone.
    for (Case c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.right_ca ? "right CA" : "wrong CA");
        X509_STORE *store = load_store(c.right_ca ? m_pki.ca_cert : m_pki.other_ca_cert);
        // A fresh verifier per case makes its call counter start anew, which the check for exactly
        // one call relies on.
        Verifier verifier;
        verifier.store = store;
        // Declared after the verifier so that it is destroyed first; its TLS object was made with
        // the verifier's address.
        TestClient client;
        QuicConfig *config = make_connector_config(30000);
        ASSERT_TRUE(client.connect(m_server.port(), make_quic_ssl(&verifier), config));
        quic_config_free(config);
        // The result is not asserted because either outcome ends the wait. After a timeout neither
        // state holds, and one of the two comparisons below fails.
        client.run_until([&] { return quic_conn_is_established(client.conn()) || quic_conn_is_closed(client.conn()); },
                10s);
        EXPECT_EQ(verifier.calls, 1);
        EXPECT_EQ(quic_conn_is_established(client.conn()), c.established);
        EXPECT_EQ(quic_conn_is_closed(client.conn()), !c.established);
        if (c.established) {
            const uint8_t *alpn = nullptr;
            size_t alpn_len = 0;
            quic_conn_application_proto(client.conn(), &alpn, &alpn_len);
            // The protocol comes back as pointer and length, so the string is built from both and
            // no terminating zero is assumed.
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(alpn), alpn_len), "h3");
            QuicStats stats{};
            quic_conn_stats(client.conn(), &stats);
            EXPECT_GT(stats.sent, 0u);
            EXPECT_GT(stats.recv, 0u);
            EXPECT_EQ(stats.paths_count, 1u);
            QuicPathStats path{};
            EXPECT_EQ(quic_conn_path_stats(client.conn(), 0, &path), 0);
            EXPECT_GT(path.rtt, 0u);
            // With one path, index 0 is the only valid one and index 1 is the first out of range.
            EXPECT_EQ(quic_conn_path_stats(client.conn(), 1, &path), QUIC_ERR_INVALID_ARGUMENT);
        } else {
            EXPECT_FALSE(verifier.error.empty());
            EXPECT_EQ(client.last_error, QUIC_ERR_TLS_HANDSHAKE);
            // The alert went out as a CONNECTION_CLOSE, after which nothing more is sent.
            uint8_t buf[1350];
            EXPECT_EQ(quic_conn_send(client.conn(), buf, sizeof(buf)), QUIC_ERR_DONE);
        }
        X509_STORE_free(store);
    }
}

TEST_F(QuicTransportTest, ServerRefusingEveryProtocolClosesWithItsTransportError) {
    start_server();
    // ALPN wire format: a length byte followed by that many characters, here 3 and then "xyz".
    static constexpr uint8_t ONLY_UNKNOWN[] = {3, 'x', 'y', 'z'};
    QuicConfig *config = make_connector_config(30000);
    // Replaces the protocol list that make_connector_config() set, leaving no protocol in common
    // with the server.
    ASSERT_EQ(quic_config_set_application_protos(config, ONLY_UNKNOWN, sizeof(ONLY_UNKNOWN)), 0);
    TestClient client;
    ASSERT_TRUE(client.connect(m_server.port(), make_quic_ssl(&m_verifier), config));
    quic_config_free(config);
    ASSERT_TRUE(client.run_until([&] { return quic_conn_is_closed(client.conn()); }, 10s));
    // Starts with the opposite of the expected value, so the check below also proves that the call
    // wrote it.
    bool is_app = true;
    uint64_t code = 0;
    const uint8_t *reason = nullptr;
    size_t reason_len = 0;
    ASSERT_TRUE(quic_conn_peer_error(client.conn(), &is_app, &code, &reason, &reason_len));
    EXPECT_FALSE(is_app);
    // QUIC carries a TLS alert as 0x100 plus the alert number: 256 + 120 = 376, or 0x178.
    EXPECT_EQ(code, 0x100u + 120); // TLS alert no_application_protocol as a crypto error
    EXPECT_FALSE(quic_conn_is_timed_out(client.conn()));
}

TEST_F(QuicTransportTest, GetReturnsTheFileByteExact) {
    start_server();
    // The large file is far beyond every initial window: it only arrives when the body
    // bytes read are credited back to both flow-control levels.
    for (size_t size : {size_t(1000), size_t(50) << 20}) {
        SCOPED_TRACE(size);
        // The size is part of the name, giving file1000 and file52428800, so the second round
        // cannot be answered with the first file.
        std::string name = "file" + std::to_string(size);
        auto digest = serve(name, size);
        auto client = connect_h3();
        ASSERT_TRUE(client);
        Download *d = client->get("/" + name);
        ASSERT_NE(d, nullptr);
        // A reset or a closed connection also ends the wait, so a failure shows up in the checks
        // below at once and not after two minutes.
        ASSERT_TRUE(client->run_until([&] { return d->finished || d->reset || quic_conn_is_closed(client->conn()); },
                120s));
        EXPECT_TRUE(d->finished);
        EXPECT_EQ(d->status, 200);
        EXPECT_EQ(d->bytes, size);
        EXPECT_EQ(d->digest(), digest);
        // HEADERS, then DATA, and FINISHED only once the body is read.
        ASSERT_FALSE(client->events.empty());
        // The client is new in each round and makes a single request, so the first and last
        // recorded events must both belong to this stream.
        EXPECT_EQ(client->events.front(), std::make_pair(d->stream_id, H3_EVENT_HEADERS));
        EXPECT_EQ(client->events.back(), std::make_pair(d->stream_id, H3_EVENT_FINISHED));
    }
}

TEST_F(QuicTransportTest, ConcurrentStreamsFinishWhileOneIsCancelled) {
    start_server();
    constexpr size_t SIZE = 4 << 20;
    auto digest = serve("shared", SIZE);
    auto client = connect_h3();
    ASSERT_TRUE(client);
    std::vector<Download *> downloads;
    for (int i = 0; i < 4; ++i) {
        downloads.push_back(client->get("/shared"));
        ASSERT_NE(downloads.back(), nullptr);
    }
    Download *victim = downloads[1];
    // Cancelling after 262144 of 4194304 bytes makes sure the stream is in the middle of its
    // transfer, with more data on the way.
    ASSERT_TRUE(client->run_until([&] { return victim->bytes >= 256 * 1024; }, 30s));
    auto sid = uint64_t(victim->stream_id);
    // Each direction of a stream is shut down separately; both are needed to give up the whole
    // request.
    EXPECT_EQ(quic_conn_stream_shutdown(client->conn(), sid, QUIC_SHUTDOWN_READ, H3_REQUEST_CANCELLED), 0);
    EXPECT_EQ(quic_conn_stream_shutdown(client->conn(), sid, QUIC_SHUTDOWN_WRITE, H3_REQUEST_CANCELLED), 0);
    // Kept to show at the end that no body byte was handed out after the cancel, even if more had
    // already arrived.
    uint64_t bytes_at_cancel = victim->bytes;
    EXPECT_FALSE(quic_conn_stream_readable(client->conn(), sid));
    uint8_t buf[100];
    // Reading a cancelled stream reports that there is nothing to do, not a fatal error, so a read
    // loop can simply move on.
    EXPECT_EQ(h3_recv_body(client->h3(), sid, buf, sizeof(buf)), H3_ERR_DONE);

    // Leaves the victim out, since it never finishes. A reset counts as done so that the checks
    // below report it instead of a timeout.
    auto others_done = [&] {
        for (Download *d : downloads) {
            if (d != victim && !d->finished && !d->reset) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(client->run_until(others_done, 60s));
    for (Download *d : downloads) {
        if (d == victim) {
            EXPECT_FALSE(d->finished);
            EXPECT_EQ(d->bytes, bytes_at_cancel);
            continue;
        }
        EXPECT_TRUE(d->finished);
        EXPECT_EQ(d->bytes, SIZE);
        EXPECT_EQ(d->digest(), digest);
    }
    // The connection stays usable after the cancel.
    Download *after = client->get("/shared");
    ASSERT_NE(after, nullptr);
    ASSERT_TRUE(client->run_until([&] { return after->finished; }, 30s));
    EXPECT_EQ(after->digest(), digest);
}

TEST_F(QuicTransportTest, UnreadStreamsHoldTheirStreamWindowsAndLeaveTheConnectionWindowToOthers) {
    start_server();
    // Not set by this test: it has to agree with the stream window in make_connector_config(), or
    // the upper bound at the end loses its meaning.
    constexpr uint64_t STREAM_WINDOW = 1 << 20;
    // Eight times the stream window, so an unread download must stall before it is complete.
    serve("large", 8 << 20);
    auto small = serve("small", 100000);
    // Four unread downloads would fill a connection window that waited for the reads.
    auto client = connect_h3(30000, 3 << 20);
    ASSERT_TRUE(client);
    // Set before the first request, so that no body byte is read by the loop and the test decides
    // what is read.
    client->read_paused = true;
    std::vector<Download *> unread;
    for (int i = 0; i < 4; ++i) {
        unread.push_back(client->get("/large"));
        ASSERT_NE(unread.back(), nullptr);
    }
    // Waits until data has arrived on all four streams, so the small request really competes with
    // them.
    ASSERT_TRUE(client->run_until([&] {
        return std::all_of(unread.begin(), unread.end(), [&](Download *d) {
            return quic_conn_stream_readable(client->conn(), uint64_t(d->stream_id));
        });
    }, 30s));
    Download *fifth = client->get("/small");
    ASSERT_NE(fifth, nullptr);
    ASSERT_TRUE(client->run_until([&] {
        // Reading is paused for the whole client, so the predicate reads this one body by hand on
        // every turn.
        client->read_body(*fifth);
        return fifth->finished || fifth->reset;
    }, 30s));
    EXPECT_EQ(fifth->status, 200);
    EXPECT_EQ(fifth->digest(), small);
    // The stream's credit came back only as far as it was read.
    client->read_body(*unread[0]);
    EXPECT_GT(unread[0]->bytes, 0u);
    // Until this first read the server had credit for 1048576 bytes on the stream, and no traffic
    // runs between the read and the check, so more cannot have been delivered.
    EXPECT_LE(unread[0]->bytes, STREAM_WINDOW);
}

TEST_F(QuicTransportTest, StreamLimitBlocksUntilThePeerAllowsMore) {
    start_server({"--max-streams-bidi=1"});
    auto digest = serve("one", 200000);
    auto client = connect_h3();
    ASSERT_TRUE(client);
    Download *first = client->get("/one");
    ASSERT_NE(first, nullptr);
    // With a limit of one stream the second request is refused locally and returns null; the first
    // goes on undisturbed.
    EXPECT_EQ(client->get("/one"), nullptr);
    EXPECT_EQ(client->last_error, H3_ERR_STREAM_BLOCKED);
    ASSERT_TRUE(client->run_until([&] { return first->finished; }, 10s));
    Download *second = nullptr;
    // The predicate itself sends the request and is retried until the server raises the limit. It
    // turns true with the first non-null result, so just one extra request goes out.
    ASSERT_TRUE(client->run_until([&] { return (second = client->get("/one")) != nullptr; }, 10s));
    ASSERT_TRUE(client->run_until([&] { return second->finished; }, 10s));
    EXPECT_EQ(second->digest(), digest);
}

TEST_F(QuicTransportTest, RequestBodyBeyondThePeersWindowsIsDelivered) {
    // The server answers once the whole body arrived; its windows are far smaller.
    start_server();
    auto digest = serve("reply", 1000);
    auto client = connect_h3();
    ASSERT_TRUE(client);
    // 3145728 bytes, so the upload can only complete if sending resumes each time the server
    // grants more credit.
    constexpr size_t BODY = 3 << 20;
    Download *d = client->post("/reply", BODY);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(client->run_until([&] { return d->finished || d->reset; }, 30s));
    const TestClient::Upload &u = client->uploads[d->stream_id];
    EXPECT_TRUE(u.done);
    EXPECT_EQ(u.sent, BODY);
    EXPECT_EQ(d->status, 200);
    EXPECT_EQ(d->digest(), digest);
    // A finished request stream takes nothing more: closed while the transport still holds it
    // (acks outstanding), not found once it is gone.
    uint8_t byte = 0;
    // The last argument is false, so this is an attempt to add data after the end of the stream,
    // not a second end marker.
    int64_t rc = h3_send_body(client->h3(), uint64_t(d->stream_id), &byte, 1, false);
    EXPECT_TRUE(rc == H3_ERR_STREAM_CLOSED || rc == H3_ERR_STREAM_NOT_FOUND) << h3_error_name(int(rc));
}

TEST_F(QuicTransportTest, PeerStoppingTheUploadStillDeliversTheResponse) {
    // This server answers at once and stops the request body with STOP_SENDING.
    start_server({"--early-response"});
    auto digest = serve("early", 300000);
    auto client = connect_h3();
    ASSERT_TRUE(client);
    Download *d = client->post("/early", 8 << 20);
    ASSERT_NE(d, nullptr);
    // Taken before the loop because the predicate watches the error through this reference while
    // the upload is still running.
    const TestClient::Upload &u = client->uploads[d->stream_id];
    // The end of the response and the upload error can come in either order, so both are awaited.
    ASSERT_TRUE(client->run_until([&] { return d->finished && u.error != 0; }, 30s));
    EXPECT_EQ(d->digest(), digest);
    EXPECT_EQ(u.error, H3_ERR_STREAM_CLOSED);
    // Fewer than 8388608 bytes shows that the upload was really cut short and did not complete
    // before the stop arrived.
    EXPECT_LT(u.sent, size_t(8) << 20);
}

TEST_F(QuicTransportTest, LossesOnTheWayAreCountedAndRepaired) {
    // The server drops a fifth of what it receives: packets with our request body are
    // declared lost and sent again; they still count once their stream is gone.
    start_server({"--rx-loss=0.2"});
    // Used for the request body as well as the reply; the large upload gives the server many
    // packets to drop.
    constexpr size_t SIZE = 1 << 20;
    auto digest = serve("lossy", SIZE);
    auto client = connect_h3();
    ASSERT_TRUE(client);
    Download *d = client->post("/lossy", SIZE);
    ASSERT_NE(d, nullptr);
    // Losses are counted while the stream is still open...
    QuicStats during{};
    ASSERT_TRUE(client->run_until(
            [&] {
                // Refreshes the snapshot on every turn, so it holds the counters from the moment
                // the loop ended.
                quic_conn_stats(client->conn(), &during);
                return during.lost > 0 || d->finished || d->reset;
            },
            60s));
    ASSERT_GT(during.lost, 0u);
    // Had the download ended first, the snapshot would say nothing about an open stream, so the
    // test stops here.
    ASSERT_FALSE(d->finished || d->reset);
    ASSERT_TRUE(client->run_until([&] { return d->finished || d->reset; }, 60s));
    EXPECT_EQ(d->digest(), digest);
    EXPECT_TRUE(client->uploads[d->stream_id].done);
    QuicStats stats{};
    quic_conn_stats(client->conn(), &stats);
    EXPECT_GT(stats.lost, 0u);
    EXPECT_LT(stats.lost, stats.sent);
    uint8_t byte = 0;
    // Polls with a one-byte send until the transport has forgotten the stream. Before that the
    // call is refused with a different error and the byte is not taken.
    ASSERT_TRUE(client->run_until(
            [&] { return h3_send_body(client->h3(), uint64_t(d->stream_id), &byte, 1, false) == H3_ERR_STREAM_NOT_FOUND; },
            30s));
    // ...and still count once it is gone.
    QuicStats after{};
    quic_conn_stats(client->conn(), &after);
    // The total must not drop when the stream's state is released; it may have grown since the
    // first snapshot.
    EXPECT_GE(after.lost, during.lost);
}

TEST_F(QuicTransportTest, SendBufferUnder1200BytesIsRefusedWithoutClosing) {
    start_server();
    TestClient client;
    QuicConfig *config = make_connector_config(30000);
    // The final false holds back the first flight, so the refusals below happen before anything
    // was sent; flush() then sends it.
    ASSERT_TRUE(client.connect(m_server.port(), make_quic_ssl(&m_verifier), config, false));
    quic_config_free(config);
    uint8_t buf[1350];
    // Before the first flight (whose Initial needs 1200 bytes) and once established.
    for (size_t size : {size_t(0), size_t(100), size_t(1199)}) {
        EXPECT_EQ(quic_conn_send(client.conn(), buf, size), QUIC_ERR_BUFFER_TOO_SHORT) << size;
    }
    EXPECT_FALSE(quic_conn_is_closed(client.conn()));
    ASSERT_TRUE(client.flush());
    ASSERT_TRUE(client.run_until([&] { return quic_conn_is_established(client.conn()); }, 10s));
    ASSERT_TRUE(client.start_h3());
    Download *d = client.get("/missing");
    ASSERT_NE(d, nullptr);
    // The request just queued gives the connection something to send, so the refusal comes from
    // the buffer size and not from having no work.
    EXPECT_EQ(quic_conn_send(client.conn(), buf, 1199), QUIC_ERR_BUFFER_TOO_SHORT);
    EXPECT_FALSE(quic_conn_is_closed(client.conn()));
    ASSERT_TRUE(client.run_until([&] { return d->finished; }, 10s));
    // The answer shows that the refused call did not lose the queued request.
    EXPECT_EQ(d->status, 404);
}

TEST_F(QuicTransportTest, IdleTimeoutClosesWithoutAPeerError) {
    start_server();
    // Nothing is requested on this connection, so the 300 ms idle limit runs out well within the
    // 10 s wait.
    auto client = connect_h3(300);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->run_until([&] { return quic_conn_is_closed(client->conn()); }, 10s));
    EXPECT_TRUE(quic_conn_is_timed_out(client->conn()));
    bool is_app = false;
    uint64_t code = 0;
    const uint8_t *reason = nullptr;
    size_t reason_len = 0;
    EXPECT_FALSE(quic_conn_peer_error(client->conn(), &is_app, &code, &reason, &reason_len));
    uint8_t buf[1350];
    EXPECT_EQ(quic_conn_send(client->conn(), buf, sizeof(buf)), QUIC_ERR_DONE);
    // The maximum value stands for no timer: a connection that has timed out needs no further
    // wakeup.
    EXPECT_EQ(quic_conn_timeout_as_millis(client->conn()), UINT64_MAX);
    EXPECT_EQ(quic_conn_send_ack_eliciting(client->conn()), QUIC_ERR_DONE);
}

TEST_F(QuicTransportTest, AckElicitingPacketDrawsAnAcknowledgement) {
    start_server();
    auto client = connect_h3();
    ASSERT_TRUE(client);
    // Let the handshake traffic settle: the server has nothing left to send.
    Download *d = client->get("/missing");
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(client->run_until([&] { return d->finished; }, 10s));
    EXPECT_EQ(d->status, 404);
    // Once the next timer is more than a second away, the short recovery timers are no longer
    // pending, so the counters below are not disturbed by late handshake traffic.
    ASSERT_TRUE(client->run_until([&] { return quic_conn_timeout_as_millis(client->conn()) > 1000; }, 10s));

    uint64_t received = client->datagrams_received;
    uint64_t sent = client->datagrams_sent;
    // Only marks the connection; the packet leaves with the following flush(), which is why the
    // sent counter is read beforehand.
    ASSERT_EQ(quic_conn_send_ack_eliciting(client->conn()), 0);
    ASSERT_TRUE(client->flush());
    EXPECT_EQ(client->datagrams_sent, sent + 1);
    EXPECT_TRUE(client->run_until([&] { return client->datagrams_received > received; }, 5s));
    // One request gives one packet, not one per later burst.
    sent = client->datagrams_sent;
    ASSERT_TRUE(client->flush());
    EXPECT_EQ(client->datagrams_sent, sent);
}

TEST_F(QuicTransportTest, LocalCloseIsSentOnceThenEverythingIsDone) {
    start_server();
    auto client = connect_h3();
    ASSERT_TRUE(client);
    EXPECT_EQ(quic_conn_close(client->conn(), true, 0, nullptr, 0), 0);
    // Already true before the closing packet has been written, so callers must still call
    // quic_conn_send() once after closing.
    EXPECT_TRUE(quic_conn_is_closed(client->conn()));
    EXPECT_EQ(quic_conn_close(client->conn(), true, 0, nullptr, 0), QUIC_ERR_DONE);
    uint8_t buf[1350];
    EXPECT_GT(quic_conn_send(client->conn(), buf, sizeof(buf)), 0);
    EXPECT_EQ(quic_conn_send(client->conn(), buf, sizeof(buf)), QUIC_ERR_DONE);
    // Lengths are given explicitly: 5 for ":path" and 1 for "/".
    H3Header h{reinterpret_cast<const uint8_t *>(":path"), 5, reinterpret_cast<const uint8_t *>("/"), 1};
    EXPECT_EQ(h3_send_request(client->h3(), &h, 1, true), H3_ERR_TRANSPORT);
    EXPECT_EQ(quic_conn_stream_capacity(client->conn(), 0), QUIC_ERR_CLOSED);
}

TEST(QuicTransportNames, EveryErrorCodeHasItsOwnName) {
    struct Range {
        const char *(*name)(int);
        // Lowest code of the group; the codes run downwards without gaps from -1 to this value.
        int last;
        std::string prefix;
    };
    for (const Range &r : {Range{quic_error_name, QUIC_ERR_INTERNAL, "QUIC_ERR_"},
                 Range{h3_error_name, H3_ERR_TRANSPORT, "H3_ERR_"}}) {
        std::set<std::string> seen;
        for (int code = -1; code >= r.last; --code) {
            std::string name = r.name(code);
            // Searching backwards from position 0 can only match at the start, so 0 means the name
            // begins with the prefix.
            EXPECT_EQ(name.rfind(r.prefix, 0), 0u) << code;
            // Inserting into the set fails on a repeat, which catches two codes that share a name.
            EXPECT_TRUE(seen.insert(name).second) << name;
        }
        EXPECT_STREQ(r.name(0), "");
        // One step below the last code must have no name. A named code added there makes this fail
        // until the range above is extended.
        EXPECT_STREQ(r.name(r.last - 1), "");
    }
    EXPECT_STREQ(quic_error_name(QUIC_ERR_DONE), "QUIC_ERR_DONE");
    EXPECT_STREQ(h3_error_name(H3_ERR_STREAM_BLOCKED), "H3_ERR_STREAM_BLOCKED");
    EXPECT_STREQ(h3_event_type_name(H3_EVENT_GOAWAY), "GOAWAY");
    EXPECT_STREQ(h3_event_type_name(7), "");
}

TEST(QuicTransportConfig, RefusesUnknownVersionsAndMalformedAlpnLists) {
    // An unsupported version gives null, so there is nothing to free.
    EXPECT_EQ(quic_config_new(0x1a2a3a4a), nullptr);
    QuicConfig *config = quic_config_new(1);
    ASSERT_NE(config, nullptr);
    // The length byte promises 5 characters but only 2 follow.
    static constexpr uint8_t TRUNCATED[] = {5, 'h', '3'};
    // A valid "h3" entry followed by one of length zero: the whole list is refused, not just the
    // bad entry.
    static constexpr uint8_t EMPTY_NAME[] = {2, 'h', '3', 0};
    EXPECT_EQ(quic_config_set_application_protos(config, TRUNCATED, sizeof(TRUNCATED)), QUIC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(quic_config_set_application_protos(config, EMPTY_NAME, sizeof(EMPTY_NAME)), QUIC_ERR_INVALID_ARGUMENT);
    // The same config still accepts a valid list after two refusals.
    EXPECT_EQ(quic_config_set_application_protos(config, TLS_ALPN_H3, sizeof(TLS_ALPN_H3)), 0);
    quic_config_free(config);
}

} // namespace
