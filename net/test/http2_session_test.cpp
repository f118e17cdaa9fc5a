/*
 * Drives a client HTTP session through its public functions against an in-process nghttp2 server
 * and checks both ends. The two sides share no socket: the session's output collects in rec, and
 * pump() carries it to the server and brings the answers back. A test therefore calls open(),
 * queues work on either side, pumps, and then compares rec's events and bodies with what the
 * server recorded. Handlers set in rec.on_event run inside session calls, which is how reentrant
 * sends, resets and closes are exercised. Flow control gets the closest look, with window sizes
 * chosen so that exact byte counts can be predicted.
 */
#include <string>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "common/logger.h"
#include "http2_test_server.h"
#include "http_test_support.h"
#include "net/http_session.h"

using http_test::Http2Server;
using http_test::Recorder;
using namespace qv;

namespace {

constexpr int H2_H = HTTP_EVENT_HEADERS;
constexpr int H2_D = HTTP_EVENT_DATA;
constexpr int H2_F = HTTP_EVENT_DATA_FINISHED;
constexpr int H2_P = HTTP_EVENT_STREAM_PROCESSED;

// Client session against an nghttp2 server session.
class Http2Session : public testing::Test {
protected:
    // With server_consumes false, the server's receive windows reopen only when a test calls
    // server->consume(). server_window is the per-stream window the server announces. The closing
    // pump() exchanges the settings of both sides, so a test starts with the announced limits in
    // force.
    void open(bool server_consumes = true, uint32_t server_window = 65535) {
        server = std::make_unique<Http2Server>(server_consumes, server_window);
        HttpSessionParams params;
        params.id = 2;
        params.handler = Recorder::handler;
        // The session keeps reporting to this address until it is closed, so rec has to stay in
        // place for that long. Assigning a fresh Recorder to it, as one test does, keeps the
        // address.
        params.arg = &rec;
        params.version = 0x200;
        params.stream_window = 131072;
        session = http_session_open(&params);
        ASSERT_NE(session, nullptr);
        ASSERT_EQ(http_session_send_settings(session), 0);
        pump();
    }
    // Runs before the fixture's members are destroyed, so rec can still take the events and output
    // of the close. Tests that close the session themselves set the pointer to null first, which
    // prevents a second close here.
    void TearDown() override {
        if (session != nullptr) {
            http_session_close(session);
        }
    }

    // Moves bytes both ways until neither side has anything to say.
    void pump() {
        // The round limit turns an endless exchange, such as two sides answering each other for
        // ever, into a test failure instead of a hang.
        for (int round = 0; round < 100000; ++round) {
            std::string to_server = rec.take_output();
            ASSERT_TRUE(server->receive(to_server));
            std::string to_client = server->produce();
            // One silent side is not enough to stop: the server may have nothing to say while the
            // client's bytes still need an answer in a later round. Only a round that is empty in
            // both directions ends the exchange.
            if (to_server.empty() && to_client.empty()) {
                return;
            }
            if (!to_client.empty()) {
                int rc = http_session_input(session, reinterpret_cast<const uint8_t *>(to_client.data()),
                        to_client.size());
                // Input reports how many bytes it took, or a negative error. Tests that expect a
                // failure must call http_session_input() themselves instead of pumping.
                ASSERT_EQ(rc, int(to_client.size()));
            }
        }
        FAIL() << "the peers never went quiet";
    }

    // Builds a request head and returns the session's result code. CONNECT names only an
    // authority, since HTTP/2 forbids a scheme and path there. Other methods get a path made from
    // the id, so stream 9 asks for "/9". With eof true the head also ends our side of the stream.
    int request(int stream_id, const std::string &method = "GET", bool eof = true) {
        HttpHeaders h;
        h.version = 0x200;
        h.method = method;
        if (method == "CONNECT") {
            h.authority = "example.org:443";
        } else {
            h.scheme = "https";
            h.authority = "example.org";
            h.path = "/" + std::to_string(stream_id);
        }
        return http_session_send_headers(session, stream_id, &h, eof);
    }

    // Returns the session's result code unchanged. Empty data with eof true is a valid call: it
    // ends our side without adding bytes.
    int send(int stream_id, const std::string &data, bool eof) {
        return http_session_send_data(session, stream_id, reinterpret_cast<const uint8_t *>(data.data()),
                data.size(), eof);
    }

    std::unique_ptr<Http2Server> server;
    Recorder rec;
    // Null means there is nothing left for TearDown() to close.
    HttpSession *session = nullptr;
};

} // namespace

TEST_F(Http2Session, SettingsAndConnectionWindow) {
    open();
    // Acknowledgements are not recorded by the server, so a count of one means the client
    // announced its settings exactly once. The vector comparison below fixes their order as well
    // as their values.
    ASSERT_EQ(server->settings.size(), 1u);
    std::vector<std::pair<int32_t, uint32_t>> got;
    for (const nghttp2_settings_entry &e : server->settings[0]) {
        got.emplace_back(e.settings_id, e.value);
    }
    EXPECT_EQ(got, (std::vector<std::pair<int32_t, uint32_t>>{
                           {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 65536},
                           {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                           {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
                           {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 131072},
                           {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384},
                   }));
    // What the server may send us on the connection.
    EXPECT_EQ(nghttp2_session_get_remote_window_size(server->ng), 8388608);
    // Stream id 0 asks about the connection. HTTP/2 starts that window at 65535 and SETTINGS
    // cannot change it, so reaching 8388608 takes a WINDOW_UPDATE of 8323073 bytes. Both ends must
    // agree on the result.
    EXPECT_EQ(http_session_available_to_read(session, 0), 8388608u);
}

TEST_F(Http2Session, OwnerChosenStreamIds) {
    open();
    ASSERT_EQ(request(1), 0);
    ASSERT_EQ(request(3, "CONNECT", false), 0);
    // Gaps are allowed: going from 3 to 9 gives up 5 and 7 for good, which the refusal of 5 below
    // relies on.
    ASSERT_EQ(request(9), 0);
    pump();
    EXPECT_EQ(server->header_streams, (std::vector<int>{1, 3, 9}));
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(server->streams[3].headers, (Fields{{":method", "CONNECT"}, {":authority", "example.org:443"}}));
    // Index 3 is the path because the pseudo-headers arrive as method, scheme, authority, path.
    EXPECT_EQ(server->streams[1].headers[3], (std::pair<std::string, std::string>{":path", "/1"}));

    // An id below one already used is refused, and leaves no stream behind.
    EXPECT_EQ(request(5), NGHTTP2_ERR_INVALID_ARGUMENT);
    // 10 is above 9, but streams started by a client must have odd ids.
    EXPECT_EQ(request(10), NGHTTP2_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(http_session_find_stream(session, 5), nullptr);
    EXPECT_NE(http_session_find_stream(session, 3), nullptr);
}

TEST_F(Http2Session, ResponseEvents) {
    open();
    // The owner ends its side of the CONNECT stream when the peer ends the body.
    rec.on_event = [this](int event, void *data) {
        // The type behind data depends on the event: an HttpStream here, an HttpHeadersEvent for
        // headers. The check must come before the cast is used. This also runs for stream 1, whose
        // side has already ended, and the repeated empty end still returns 0.
        if (event == H2_F) {
            EXPECT_EQ(http_session_send_data(session, static_cast<HttpStream *>(data)->id, nullptr, 0, true), 0);
        }
    };
    ASSERT_EQ(request(1), 0);
    ASSERT_EQ(request(3, "CONNECT", false), 0);
    pump();
    // An empty body makes the server end the stream with its HEADERS frame, so stream 1 gets a
    // finished event without a data event before it.
    server->respond(1, 204, "");
    server->respond(3, 200, "hello");
    pump();

    // Events are split by stream so that the check does not depend on how the two responses
    // interleave. Sent notices are left out because they concern our upload, not the response.
    std::vector<int> kinds1, kinds3;
    for (const http_test::Event &e : rec.events) {
        if (e.event != HTTP_EVENT_DATA_SENT) {
            (e.stream_id == 1 ? kinds1 : kinds3).push_back(e.event);
        }
    }
    EXPECT_EQ(kinds1, (std::vector<int>{H2_H, H2_F, H2_P}));
    EXPECT_EQ(kinds3, (std::vector<int>{H2_H, H2_D, H2_F, H2_P}));
    EXPECT_EQ(rec.body(3), "hello");
    EXPECT_TRUE(server->streams[3].end_stream);
    // The end sent from the handler carried no bytes, so it reaches the server as an empty DATA
    // frame with END_STREAM.
    EXPECT_TRUE(server->streams[3].zero_length_end);
    for (const http_test::Event &e : rec.events) {
        if (e.event == H2_H) {
            EXPECT_EQ(e.status, e.stream_id == 1 ? 204 : 200);
            EXPECT_EQ(e.has_body, e.stream_id == 3);
        }
        if (e.event == H2_P) {
            EXPECT_EQ(e.error, 0);
        }
    }
    // With both sides ended, the session has dropped the stream and a lookup finds nothing.
    EXPECT_EQ(http_session_find_stream(session, 1), nullptr);
}

TEST_F(Http2Session, HeadersHandlerMayEndTheStream) {
    open();
    rec.on_event = [this](int event, void *data) {
        if (event == H2_H) {
            http_session_reset_stream(session, static_cast<HttpHeadersEvent *>(data)->stream_id, NGHTTP2_CANCEL);
        }
    };
    ASSERT_EQ(request(1), 0);
    pump();
    server->respond(1, 200, "");
    pump();
    // The response ended with its HEADERS frame, so a finished event would normally follow. The
    // reset made inside the handler suppresses it, and the stream is reported closed with the
    // reset's own code.
    EXPECT_EQ(rec.kinds(), (std::vector<int>{H2_H, H2_P}));
    EXPECT_EQ(rec.events[1].error, NGHTTP2_CANCEL);
}

TEST_F(Http2Session, SlowConsumerStopsOnlyItsStream) {
    open();
    // More than the whole connection window flows on stream 3 while stream 1 holds its data:
    // the connection window is given back as data arrives, the stream window only when consumed.
    const std::string big(9 * 1024 * 1024, 'x');
    rec.on_event = [this](int event, void *data) {
        auto *d = static_cast<HttpDataEvent *>(data);
        // The fields of d may be read only after the event check, because other events pass other
        // types.
        if (event == H2_D && d->stream_id == 3) {
            http_session_data_consume(session, 3, d->length);
        }
    };
    ASSERT_EQ(request(1), 0);
    ASSERT_EQ(request(3), 0);
    pump();
    server->respond(1, 200, big);
    server->respond(3, 200, big);
    pump();
    EXPECT_EQ(rec.body(3).size(), big.size());
    EXPECT_EQ(rec.count(H2_P, 3), 1);
    // Nobody consumed stream 1's data, so it stops at exactly the 131072 bytes of its stream
    // window.
    EXPECT_EQ(rec.body(1).size(), 131072u);
    EXPECT_EQ(http_session_available_to_read(session, 1), 0u);

    // Consuming reopens the window (nghttp2 updates once half of it is consumed).
    ASSERT_EQ(http_session_data_consume(session, 1, 131072), 0);
    pump();
    EXPECT_EQ(rec.body(1).size(), 2u * 131072u);
    // From here on each chunk is consumed as it arrives. The bytes delivered earlier still need
    // the manual consume below: the window is shut, so no new data event would come to run this
    // handler.
    rec.on_event = [this](int event, void *data) {
        auto *d = static_cast<HttpDataEvent *>(data);
        if (event == H2_D) {
            http_session_data_consume(session, d->stream_id, d->length);
        }
    };
    ASSERT_EQ(http_session_data_consume(session, 1, 131072), 0);
    pump();
    // Comparing inside EXPECT_TRUE prints only the size on failure, not megabytes of text.
    EXPECT_TRUE(rec.body(1) == big) << rec.body(1).size();
    // Id 0 is the connection, whose window the owner does not hand back through this call.
    EXPECT_EQ(http_session_data_consume(session, 0, 10), NGHTTP2_ERR_INVALID_ARGUMENT);
}

TEST_F(Http2Session, ReceiveWindowRaiseIsCappedAt4MiB) {
    open();
    ASSERT_EQ(request(1), 0);
    pump();
    EXPECT_EQ(http_session_available_to_read(session, 1), 131072u);
    // A request below the current window changes nothing: 1000 is accepted, yet 131072 bytes stay
    // available. 10000000 is accepted too, but cut to 4194304.
    ASSERT_EQ(http_session_set_recv_window(session, 1, 1000), 0);
    EXPECT_EQ(http_session_available_to_read(session, 1), 131072u);
    ASSERT_EQ(http_session_set_recv_window(session, 1, 10000000), 0);
    EXPECT_EQ(http_session_available_to_read(session, 1), 4194304u);
    // Delivers the raised window to the server before it starts to answer.
    pump();
    server->respond(1, 200, std::string(6 * 1024 * 1024, 'w'));
    pump();
    // Nothing is consumed, so 4194304 of the 6291456 bytes arrive and the remaining 2097152 wait
    // on the server.
    EXPECT_EQ(rec.body(1).size(), 4194304u);
    EXPECT_EQ(http_session_available_to_read(session, 1), 0u);
}

TEST_F(Http2Session, SendBufferDefersAndResumes) {
    open();
    std::vector<std::string> lines;
    Logger::set_log_level(LOG_LEVEL_TRACE);
    // The callback holds a reference to a local vector and belongs to the whole process, so it is
    // removed, and the level put back, before the test goes on.
    Logger::set_callback([&lines](LogLevel, std::string_view text) { lines.emplace_back(text); });
    ASSERT_EQ(request(1, "POST", false), 0);
    ASSERT_EQ(send(1, "0123456789", false), 0);
    pump();
    Logger::set_callback(nullptr);
    Logger::set_log_level(LOG_LEVEL_INFO);
    EXPECT_EQ(server->streams[1].data, "0123456789");
    // The trace shows that the read callback found an empty buffer with no end marked, and so
    // deferred the stream. In the tag, 2 is the session id from open() and 1 is the stream.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "HTTP2 data_source_readcb: [id=2-1] no work on current buffer"),
            lines.end());

    // These bytes can arrive only if the new send resumes the deferred stream.
    ASSERT_EQ(send(1, "abcde", false), 0);
    pump();
    EXPECT_EQ(server->streams[1].data, "0123456789abcde");
    EXPECT_FALSE(server->streams[1].end_stream);
    ASSERT_EQ(send(1, "", true), 0);
    pump();
    EXPECT_TRUE(server->streams[1].end_stream);
    EXPECT_TRUE(server->streams[1].zero_length_end);
    size_t sent = 0;
    for (const http_test::Event &e : rec.events) {
        if (e.event == HTTP_EVENT_DATA_SENT) {
            sent += e.length;
        }
    }
    // The lengths add up to the payload alone: 10 for the first send, 5 for the second and 0 for
    // the empty end.
    EXPECT_EQ(sent, 15u);

    // Nothing can follow the end, nor go to a stream that does not exist.
    EXPECT_EQ(send(1, "late", false), NGHTTP2_ERR_INVALID_STREAM_STATE);
    EXPECT_EQ(send(7, "x", false), NGHTTP2_ERR_INVALID_STREAM_STATE);
    ASSERT_EQ(request(3, "GET", true), 0);
    EXPECT_EQ(send(3, "after END_STREAM", false), NGHTTP2_ERR_INVALID_STREAM_STATE);
    // Ending an already ended stream again without bytes is accepted, unlike sending more data.
    EXPECT_EQ(send(3, "", true), 0);
    // An unknown stream yields 0 writable bytes, not an error code.
    EXPECT_EQ(http_session_available_to_write(session, 7), 0u);
}

TEST_F(Http2Session, BytesKeepTheirOrderWhenTheWindowCutsASendShort) {
    // 1000 bytes of stream window; the server gives them back only when told to.
    open(false, 1000);
    ASSERT_EQ(request(1, "POST", false), 0);
    pump();
    std::string first(3000, '\0');
    for (size_t i = 0; i < first.size(); ++i) {
        // A repeating alphabet makes bytes that are lost or out of order visible, which a single
        // repeated letter would hide.
        first[i] = char('a' + i % 26);
    }
    bool nested = false;
    rec.on_event = [&](int event, void *data) {
        // The send made below can raise further sent events, so the flag keeps the handler from
        // sending again.
        if (event == HTTP_EVENT_DATA_SENT && !nested) {
            nested = true;
            // Inside the first send: what the window held back counts as buffered.
            EXPECT_EQ(static_cast<HttpDataSentEvent *>(data)->length, 1000u);
            EXPECT_EQ(http_session_available_to_write(session, 1), 0u);
            // The send is accepted although nothing may be written now. Its 10 bytes must queue
            // behind the 2000 still held back from the first send, and its end must wait for them
            // all.
            EXPECT_EQ(send(1, "-then-this", true), 0);
        }
    };
    // The caller's memory is reused at once after the call.
    ASSERT_EQ(send(1, first, false), 0);
    std::string expected = first + "-then-this";
    // The expected text is saved before the overwrite. Any '#' reaching the server would mean that
    // the session still read the caller's buffer after the call returned.
    std::fill(first.begin(), first.end(), '#');
    // 3010 bytes through a 1000-byte window need four fillings: three of 1000 and one of 10. Ten
    // rounds leave room, and the limit ends the loop if the stream stalls.
    for (int round = 0; round < 10 && !server->streams[1].end_stream; ++round) {
        pump();
        server->consume(1, server->streams[1].data.size());
    }
    pump();
    EXPECT_TRUE(server->streams[1].data == expected) << server->streams[1].data.substr(0, 40);
    EXPECT_TRUE(server->streams[1].end_stream);
}

TEST_F(Http2Session, AvailableToWriteCountsBufferedBytesAndTheConnectionWindow) {
    // The server grants 1 MiB per stream but only 65535 on the connection, and reads nothing.
    open(false, 1 << 20);
    ASSERT_EQ(request(1, "POST", false), 0);
    ASSERT_EQ(request(3, "POST", false), 0);
    pump();
    // The smaller window decides: 65535 on the connection against 1048576 on the stream.
    EXPECT_EQ(http_session_available_to_write(session, 1), 65535u);
    // The call takes all 100000 bytes although only 65535 are writable. The rest stays in the
    // session's buffer.
    ASSERT_EQ(send(1, std::string(100000, 'u'), false), 0);
    pump();
    EXPECT_EQ(server->streams[1].data.size(), 65535u);
    // 34465 bytes wait in the buffer: no stream may add more, whatever its own window says.
    EXPECT_EQ(http_session_available_to_write(session, 1), 0u);
    EXPECT_EQ(http_session_available_to_write(session, 3), 0u);
    EXPECT_EQ(http_session_available_to_write(session, 0), 0u);

    // Reopening the connection lets the buffer drain first.
    server->consume(1, 65535);
    pump();
    EXPECT_EQ(server->streams[1].data.size(), 100000u);
    // The 65535 bytes given back first carry the 34465 buffered ones, which leaves 31070 for
    // either stream.
    EXPECT_EQ(http_session_available_to_write(session, 3), 65535u - 34465u);
    EXPECT_EQ(http_session_available_to_write(session, 1), 65535u - 34465u);
}

TEST_F(Http2Session, WindowUpdatesTellTheOwnerToCheckAgain) {
    open();
    ASSERT_EQ(request(1, "POST", false), 0);
    ASSERT_EQ(request(3), 0); // our side ended with the head: it has nothing more to send
    pump();
    // Dropping earlier events lets the counts below cover only what the window update causes.
    rec.events.clear();
    nghttp2_submit_window_update(server->ng, NGHTTP2_FLAG_NONE, 1, 1000);
    pump();
    ASSERT_EQ(rec.count(HTTP_EVENT_DATA_SENT), 1);
    EXPECT_EQ(rec.events[0].stream_id, 1);
    // Length 0 means that no bytes went out and only the window changed, so the owner should ask
    // again how much it may write.
    EXPECT_EQ(rec.events[0].length, 0u);
    // The connection window concerns every stream that can still send.
    rec.events.clear();
    nghttp2_submit_window_update(server->ng, NGHTTP2_FLAG_NONE, 0, 1000);
    pump();
    // Exactly one notice, for stream 1: stream 3 has ended its side, so a wider connection window
    // is of no use to it.
    ASSERT_EQ(rec.count(HTTP_EVENT_DATA_SENT), 1);
    EXPECT_EQ(rec.events[0].stream_id, 1);
    EXPECT_EQ(rec.events[0].length, 0u);
}

TEST_F(Http2Session, ReopenedConnectionWindowWakesAStreamWithNothingBuffered) {
    // Large stream windows, the default 65535 on the connection, and a server that reads slowly.
    open(false, 1 << 20);
    ASSERT_EQ(request(1, "POST", false), 0);
    ASSERT_EQ(request(3, "POST", false), 0);
    pump();
    // Fills the connection window exactly, so nothing is left in the session's buffer when stream
    // 3 is checked.
    ASSERT_EQ(send(1, std::string(65535, 'u'), false), 0);
    pump();
    ASSERT_EQ(server->streams[1].data.size(), 65535u);
    // Stream 3 has buffered nothing, yet it may not send: only a window update can tell it.
    EXPECT_EQ(http_session_available_to_write(session, 3), 0u);
    std::vector<int> woken;
    rec.on_event = [&](int event, void *data) {
        auto *sent = static_cast<HttpDataSentEvent *>(data);
        if (event == HTTP_EVENT_DATA_SENT && sent->length == 0) {
            woken.push_back(sent->stream_id);
            // The notice must come after the window has grown, or an owner that reacts inside the
            // handler would find no room and stay stuck.
            EXPECT_GT(http_session_available_to_write(session, sent->stream_id), 0u);
        }
    };
    server->consume(1, 65535);
    pump();
    // Each stream is woken once, in the order of ids.
    EXPECT_EQ(woken, (std::vector<int>{1, 3}));
    EXPECT_EQ(http_session_available_to_write(session, 3), 65535u);
}

TEST_F(Http2Session, ClosingFromAHandlerIsDeferredToTheOutermostCall) {
    // Each case closes the session inside a different callback of nghttp2.
    struct Case {
        const char *name;
        int event;
    };
    const Case cases[] = {
            {"headers", H2_H},
            {"data", H2_D},
            {"end of stream", H2_F},
            {"stream closed", H2_P},
            {"data framed", HTTP_EVENT_DATA_SENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Reset before open(), because opening already writes output into rec. The session of the
        // previous case is closed by then, so no one else is using it.
        rec = Recorder{};
        open();
        ASSERT_EQ(request(1, "POST", false), 0);
        ASSERT_EQ(request(3), 0);
        pump();
        bool closed = false;
        int events_after_close = 0;
        rec.on_event = [&](int event, void *) {
            // Closing reports the leftover streams through this same handler, so those nested
            // calls are counted here at first.
            if (closed) {
                ++events_after_close;
                return;
            }
            if (event == c.event) {
                closed = true;
                EXPECT_EQ(http_session_close(session), 0);
                // A second close from the same handler changes nothing.
                EXPECT_EQ(http_session_close(session), 0);
                // Forgets the events raised by the close itself. Whatever is counted after this
                // point came after the close had returned.
                events_after_close = 0;
            }
        };
        // Stream 3 ends on both sides, which provides the "stream closed" case with its event.
        // Stream 1 has not ended its request, so it is still open and must be reported by the
        // close.
        server->respond(3, 200, "body of three");
        server->respond(1, 200, "body of one");
        std::string to_client = server->produce();
        // A sent event comes from our own upload, so this case runs through send() and the
        // server's bytes stay unused.
        if (c.event == HTTP_EVENT_DATA_SENT) {
            send(1, "upload", true);
        } else {
            http_session_input(session, reinterpret_cast<const uint8_t *>(to_client.data()), to_client.size());
        }
        // The close takes effect no later than the return of the outer call, so the pointer must
        // not be used again, nor reach TearDown().
        session = nullptr;
        ASSERT_TRUE(closed);
        // Streams still open were reported by the close itself; nothing came after it returned.
        EXPECT_EQ(events_after_close, 0);
        EXPECT_GE(rec.count(H2_P), 1);
        EXPECT_EQ(rec.events.back().event, H2_P);
        EXPECT_EQ(rec.events.back().error, HTTP_SESSION_INVALID_STATE_ERROR);
        if (c.event != HTTP_EVENT_DATA_SENT) {
            // Inside a send the GOAWAY would come after the close has returned: it is not sent.
            server->receive(rec.take_output());
            // The server's code starts at -1, so reading 0 here proves that a GOAWAY arrived.
            EXPECT_EQ(server->goaway_code, int(NGHTTP2_NO_ERROR));
        }
    }
}

TEST_F(Http2Session, ResetsAndGoaway) {
    open();
    ASSERT_EQ(request(1), 0);
    ASSERT_EQ(request(3), 0);
    pump();
    ASSERT_EQ(http_session_reset_stream(session, 1, NGHTTP2_CANCEL), 0);
    // Pumping here gets the client's own reset reported first, ahead of the server's frames.
    pump();
    EXPECT_EQ(server->streams[1].rst_code, int(NGHTTP2_CANCEL));
    nghttp2_submit_rst_stream(server->ng, NGHTTP2_FLAG_NONE, 3, NGHTTP2_INTERNAL_ERROR);
    // A last stream id of 0 disowns every client stream, but both are already closed, so the
    // GOAWAY adds only its own event, on stream 0.
    nghttp2_submit_goaway(server->ng, NGHTTP2_FLAG_NONE, 0, NGHTTP2_ENHANCE_YOUR_CALM, nullptr, 0);
    pump();
    ASSERT_EQ(rec.kinds(), (std::vector<int>{H2_P, H2_P, HTTP_EVENT_GOAWAY}));
    EXPECT_EQ(rec.events[0].stream_id, 1);
    EXPECT_EQ(rec.events[0].error, int(NGHTTP2_CANCEL));
    EXPECT_EQ(rec.events[1].stream_id, 3);
    EXPECT_EQ(rec.events[1].error, int(NGHTTP2_INTERNAL_ERROR));
    EXPECT_EQ(rec.events[2].stream_id, 0);
    EXPECT_EQ(rec.events[2].error, int(NGHTTP2_ENHANCE_YOUR_CALM));
}

TEST_F(Http2Session, OwnerGoaway) {
    open();
    ASSERT_EQ(request(1), 0);
    pump();
    // The owner passes -1 as the last stream. The server has started no streams, so the frame
    // carries 0.
    ASSERT_EQ(http_session_send_goaway(session, -1, NGHTTP2_INTERNAL_ERROR), 0);
    pump();
    EXPECT_EQ(server->goaway_code, int(NGHTTP2_INTERNAL_ERROR));
    EXPECT_EQ(server->goaway_last_stream, 0);
}

TEST_F(Http2Session, CloseSendsGoawayAndReportsLeftoverStreams) {
    open();
    ASSERT_EQ(request(1), 0);
    ASSERT_EQ(request(3, "CONNECT", false), 0);
    pump();
    size_t output_at_first_leftover = 0;
    rec.on_event = [&](int event, void *) {
        if (event == H2_P && output_at_first_leftover == 0) {
            // The last pump() left no output waiting, so bytes present at this moment were written
            // by the close. This proves that the GOAWAY goes out before the leftover streams are
            // reported.
            output_at_first_leftover = rec.output.size();
        }
    };
    EXPECT_EQ(http_session_close(session), 0);
    session = nullptr;
    EXPECT_GT(output_at_first_leftover, 0u);
    // The session is gone, so its last output is handed over directly instead of by pump().
    ASSERT_TRUE(server->receive(rec.take_output()));
    EXPECT_EQ(server->goaway_code, int(NGHTTP2_NO_ERROR));
    ASSERT_EQ(rec.kinds(), (std::vector<int>{H2_P, H2_P}));
    EXPECT_EQ(rec.events[0].stream_id, 1);
    EXPECT_EQ(rec.events[1].stream_id, 3);
    EXPECT_EQ(rec.events[0].error, HTTP_SESSION_INVALID_STATE_ERROR);
    EXPECT_EQ(rec.events[1].error, HTTP_SESSION_INVALID_STATE_ERROR);
}

TEST_F(Http2Session, MalformedInputEndsTheSession) {
    open();
    // A frame header claiming more than our maximum frame size.
    const uint8_t bad[] = {0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    http_session_input(session, bad, sizeof(bad));
    // The session must still write its GOAWAY after the bad frame, so that the peer learns the
    // reason.
    ASSERT_TRUE(server->receive(rec.take_output()));
    EXPECT_EQ(server->goaway_code, int(NGHTTP2_FRAME_SIZE_ERROR));
}

TEST_F(Http2Session, HandlerFailureIsReturnedFromInput) {
    open();
    ASSERT_EQ(request(1), 0);
    pump();
    server->respond(1, 200, "data");
    // Fetched by hand because pump() asserts that all input is taken, which must not happen here.
    std::string to_client = server->produce();
    rec.on_event = [](int event, void *data) {
        if (event == H2_D) {
            // A handler reports failure through the event's result field. The input call then
            // stops and returns the same code, and logs it once.
            static_cast<HttpDataEvent *>(data)->result = NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    };
    std::vector<std::string> errors;
    Logger::set_callback([&errors](LogLevel level, std::string_view text) {
        if (level == LOG_LEVEL_ERROR) {
            errors.emplace_back(text);
        }
    });
    int rc = http_session_input(session, reinterpret_cast<const uint8_t *>(to_client.data()), to_client.size());
    Logger::set_callback(nullptr);
    EXPECT_EQ(rc, NGHTTP2_ERR_CALLBACK_FAILURE);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "HTTP2 http2_session_input: [id=2] nghttp2 error: The user callback function failed");
}
