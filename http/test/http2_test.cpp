/*
 * Checks the HTTP/2 client and server sessions by comparing their callbacks, recorded as text
 * lines, and their raw output bytes with expected values. Sessions do no I/O here: a test submits
 * something, calls flush() to make the session write its bytes into a recorder, and hands those
 * bytes to the other end's input(). The other end is either our own opposite session, pumped until
 * both fall silent, or a bare nghttp2 server that can send what our server would not. Recorders
 * must outlive their sessions, because destroying a session still reports closed streams and
 * writes output.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "common/logger.h"
#include "http/http2.h"

using namespace qv;
using namespace qv::http;

namespace {

// Returns a view, not a copy, so the characters behind it must live until the call that takes it
// has returned. Embedded NUL bytes survive because the length comes from the string_view.
Uint8View h2_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// Filled by position. 1000, 131072 and 16384 reappear in the SETTINGS frame as 0x3e8, 0x20000 and
// 0x4000. 8388608 is the connection window, which SETTINGS cannot carry; it is sent as a
// WINDOW_UPDATE on stream 0 for the part above the protocol's initial 65535.
const Http2Settings H2_DOH_SETTINGS{false, 65536, 1000, 131072, 8388608, 16384};

// One frame with its 9-octet header decoded. `length` is what the header claims; `payload` holds
// the bytes that were really there, so the two agree only when the output is complete.
struct Frame {
    uint32_t length;
    uint8_t type;
    uint8_t flags;
    uint32_t stream_id;
    std::string payload;
};

// Reads four octets in network order, and needs `at + 4 <= s.size()`. The casts through uint8_t
// matter where char is signed: 0xe8 would otherwise widen to 0xffffffe8 and spoil the upper
// octets. The octets 00 7f 00 01 give 0x7f0001, that is 8323073.
uint32_t be32(const std::string &s, size_t at) {
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8
            | uint8_t(s[at + 3]);
}

// Splits raw output into frames, after an optional client preface.
std::vector<Frame> frames_of(std::string raw) {
    std::vector<Frame> out;
    // rfind with position 0 can match only at the start, so this is a prefix test that doesn't
    // search the rest of the output. Server output has no preface and passes through untouched.
    if (raw.rfind(NGHTTP2_CLIENT_MAGIC, 0) == 0) {
        raw.erase(0, NGHTTP2_CLIENT_MAGIC_LEN);
    }
    size_t at = 0;
    // Goes on only while a whole 9-octet header is left, which also keeps the index reads below in
    // range.
    while (at + 9 <= raw.size()) {
        Frame f;
        f.length = uint32_t(uint8_t(raw[at])) << 16 | uint32_t(uint8_t(raw[at + 1])) << 8 | uint8_t(raw[at + 2]);
        f.type = uint8_t(raw[at + 3]);
        f.flags = uint8_t(raw[at + 4]);
        // The top bit of the stream identifier field is reserved and not part of the id.
        f.stream_id = be32(raw, at + 5) & 0x7fffffff;
        // substr clips at the end of the string, so a payload that was cut short does not throw
        // here; the check after the loop catches it.
        f.payload = raw.substr(at + 9, f.length);
        at += 9 + f.length;
        out.push_back(f);
    }
    // Holds only if the output ends exactly on a frame boundary. A truncated payload moves `at`
    // past the end, and a leftover of fewer than 9 bytes leaves it short of the end.
    EXPECT_EQ(at, raw.size());
    return out;
}

// Records the events of one session as text lines.
struct Rec {
    std::vector<std::string> events;
    std::string output;
    // Sizes reported by on_data_sent, in order and without the stream id, so it is useful where
    // one stream sends.
    std::vector<size_t> data_sent;
    // When set, on_body calls this instead of recording an event, which lets a test give credit
    // back and keeps megabytes of body out of `events`.
    std::function<void(uint32_t, size_t)> on_body_hook;

    // `arg` is the `this` put into the callback tables below, so a Rec must stay at its address as
    // long as a session made from it exists.
    static Rec *of(void *arg) {
        return static_cast<Rec *>(arg);
    }
    static std::string fields(const Headers &h) {
        std::string out;
        for (const Field &f : h) {
            out += " " + f.name + "=" + f.value;
        }
        return out;
    }
    static void on_response(void *arg, uint32_t id, Response r) {
        // The line reads id, "response", code, status string, then "body" or "nobody", then the
        // fields in order. A 200 with one field becomes "1 response 200 200 body
        // content-type=text/plain".
        of(arg)->events.push_back(fmt::format("{} response {} {} {}", id, r.status_code(), r.status_string(),
                                          r.headers().has_body() ? "body" : "nobody")
                + fields(r.headers()));
    }
    static void on_request(void *arg, uint32_t id, Request r) {
        of(arg)->events.push_back(fmt::format("{} request {} {} {} {} {}", id, r.method(), r.scheme(), r.authority(),
                                          r.path(), r.headers().has_body() ? "body" : "nobody")
                + fields(r.headers()));
    }
    static void on_trailer(void *arg, uint32_t id, Headers h) {
        of(arg)->events.push_back(fmt::format("{} trailer", id) + fields(h));
    }
    static void on_body(void *arg, uint32_t id, Uint8View d) {
        Rec *self = of(arg);
        if (self->on_body_hook) {
            self->on_body_hook(id, d.size());
            return;
        }
        self->events.push_back(
                fmt::format("{} body {}", id, std::string_view{reinterpret_cast<const char *>(d.data()), d.size()}));
    }
    static void on_window_update(void *arg, uint32_t id, size_t inc) {
        of(arg)->events.push_back(fmt::format("{} window {}", id, inc));
    }
    static void on_finished(void *arg, uint32_t id) {
        of(arg)->events.push_back(fmt::format("{} finished", id));
    }
    // The code is written as a number: 0 is NO_ERROR, 1 PROTOCOL_ERROR, 2 INTERNAL_ERROR and 8
    // CANCEL.
    static void on_closed(void *arg, uint32_t id, nghttp2_error_code e) {
        of(arg)->events.push_back(fmt::format("{} closed {}", id, int(e)));
    }
    static void on_close(void *arg, nghttp2_error_code e) {
        of(arg)->events.push_back(fmt::format("goaway {}", int(e)));
    }
    static void on_output(void *arg, Uint8View d) {
        of(arg)->output.append(reinterpret_cast<const char *>(d.data()), d.size());
    }
    static void on_data_sent(void *arg, uint32_t, size_t n) {
        of(arg)->data_sent.push_back(n);
    }

    // The table is filled by position, so the order here has to follow the member order of the
    // callbacks struct. The server table differs only in taking on_request where this one takes
    // on_response.
    Http2ClientCallbacks client() {
        return {this, on_response, on_trailer, on_body, on_window_update, on_finished, on_closed, on_close, on_output,
                on_data_sent};
    }
    Http2ServerCallbacks server() {
        return {this, on_request, on_trailer, on_body, on_window_update, on_finished, on_closed, on_close, on_output,
                on_data_sent};
    }
    // Hands over the collected bytes and leaves `output` empty, so the next take() returns only
    // what was written since. Reading `output` directly instead leaves the bytes for a later
    // pump().
    std::string take() {
        std::string out;
        out.swap(output);
        return out;
    }
};

using Events = std::vector<std::string>;

// Our client and our server joined by their outputs.
struct Pair {
    // The recorders are declared before the sessions because members are destroyed in reverse
    // order: the sessions go first, and the callbacks they make while dying still find their
    // recorder.
    Rec crec;
    Rec srec;
    std::unique_ptr<Http2Client> client;
    std::unique_ptr<Http2Server> server;

    Pair() {
        client = std::move(*Http2Client::make(H2_DOH_SETTINGS, crec.client()));
        server = std::move(*Http2Server::make(H2_DOH_SETTINGS, srec.server()));
    }

    // Exchanges output until a round in which neither side writes anything. An ASSERT in here
    // leaves only this function; the calling test carries on.
    void pump() {
        for (int i = 0; i < 10000; ++i) {
            ASSERT_FALSE(client->flush());
            ASSERT_FALSE(server->flush());
            // Both sides were flushed just above, so two empty outputs mean that nothing is in
            // flight and nothing is waiting to be sent.
            if (crec.output.empty() && srec.output.empty()) {
                return;
            }
            // Both outputs are taken before either is fed in, so bytes that input() may cause to
            // be written belong to the next round.
            std::string c = crec.take();
            std::string s = srec.take();
            ASSERT_EQ(*server->input(h2_bytes(c)), c.size());
            ASSERT_EQ(*client->input(h2_bytes(s)), s.size());
        }
        // Reached only if the two ends keep answering each other for 10000 rounds; the limit turns
        // an endless exchange into a failure.
        FAIL() << "no quiet state";
    }
};

// The scheme and authority set here are what the server's recorder prints, as in "1 request GET
// http localhost /q nobody".
Request get(std::string path, std::string method = "GET") {
    Request r{HTTP_2, std::move(method), std::move(path)};
    r.set_scheme("http");
    r.set_authority("localhost");
    return r;
}

// A bare nghttp2 server that sends what a test makes it send.
struct RawServer {
    nghttp2_session *ng = nullptr;
    std::string out;

    // The session keeps `this` as its user data, so a RawServer must not be moved or copied once
    // built.
    RawServer() {
        nghttp2_session_callbacks *cbs;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_send_callback(cbs, [](nghttp2_session *, const uint8_t *d, size_t n, int,
                                                                 void *u) -> ssize_t {
            static_cast<RawServer *>(u)->out.append(reinterpret_cast<const char *>(d), n);
            // Returning the full length tells nghttp2 that all bytes were accepted, so
            // nghttp2_session_send never stops for a blocked transport.
            return ssize_t(n);
        });
        nghttp2_option *opt = nullptr;
        nghttp2_option_new(&opt);
        // Header blocks larger than any peer takes.
        nghttp2_option_set_max_send_header_block_length(opt, 16 << 20);
        nghttp2_session_server_new2(&ng, cbs, this, opt);
        // The session has copied what it needs from the options and the callbacks, so both can be
        // freed right after it is created.
        nghttp2_option_del(opt);
        nghttp2_session_callbacks_del(cbs);
        // Queued first, so that SETTINGS is the first frame the client sees, as the protocol
        // demands of a server. With no entries, the protocol's default values stay in force.
        nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~RawServer() {
        nghttp2_session_del(ng);
    }
    void feed(const std::string &in) {
        ASSERT_EQ(nghttp2_session_mem_recv(ng, reinterpret_cast<const uint8_t *>(in.data()), in.size()),
                ssize_t(in.size()));
    }
    // Only queues the block; send() produces the bytes. `fields` is taken by value because
    // nghttp2_nv wants non-const pointers, and NGHTTP2_NV_FLAG_NONE makes nghttp2 copy names and
    // values, so the strings may die on return.
    void headers(int32_t stream, std::vector<std::pair<std::string, std::string>> fields, bool end) {
        std::vector<nghttp2_nv> nva;
        for (auto &[n, v] : fields) {
            nva.push_back({reinterpret_cast<uint8_t *>(n.data()), reinterpret_cast<uint8_t *>(v.data()), n.size(),
                    v.size(), NGHTTP2_NV_FLAG_NONE});
        }
        ASSERT_EQ(nghttp2_submit_headers(ng, end ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, stream, nullptr,
                          nva.data(), nva.size(), nullptr),
                0);
    }
    void data(int32_t stream, std::string body, bool end) {
        // nghttp2 reads the body later, during send(), when this function's own string is gone.
        // The heap copy lives until the read callback has emptied it and deletes it.
        auto *copy = new std::string(std::move(body));
        nghttp2_data_provider p{};
        p.source.ptr = copy;
        p.read_callback = [](nghttp2_session *, int32_t, uint8_t *buf, size_t len, uint32_t *flags,
                                  nghttp2_data_source *src, void *) -> ssize_t {
            auto *s = static_cast<std::string *>(src->ptr);
            // `len` is what nghttp2 allows for this frame. A longer body keeps its remainder in
            // the string, and nghttp2 calls again for it.
            size_t n = std::min(len, s->size());
            memcpy(buf, s->data(), n);
            s->erase(0, n);
            // EOF ends this submission, not the stream: END_STREAM goes out only if the flag was
            // given to nghttp2_submit_data. With `end` false a trailer can therefore still follow.
            if (s->empty()) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
                delete s;
            }
            return ssize_t(n);
        };
        ASSERT_EQ(nghttp2_submit_data(ng, end ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, stream, &p), 0);
    }
    // Serializes what is queued, through the send callback into `out`, then returns it and leaves
    // `out` empty. Frames held back by flow control stay queued in nghttp2.
    std::string send() {
        EXPECT_EQ(nghttp2_session_send(ng), 0);
        std::string o;
        o.swap(out);
        return o;
    }
};

// A client whose request 1 is open at a raw server.
struct RawPair {
    // Must stay ahead of `client`: the client's initializer takes its address, and the client's
    // destruction still calls into it.
    Rec rec;
    std::unique_ptr<Http2Client> client = std::move(*Http2Client::make(H2_DOH_SETTINGS, rec.client()));
    RawServer server;
    uint32_t stream = 0;

    // Submits a GET that ends with its head and shows it to the server, which makes stream 1
    // half-closed on the client's side. The server's own SETTINGS are not sent yet; they travel
    // with the first send().
    RawPair() {
        stream = *client->submit_request(get("/"), true);
        EXPECT_FALSE(client->flush());
        server.feed(rec.take());
    }
    // One round trip: the server's queued frames go to the client, and whatever the client
    // answers, such as an acknowledgement or a reset, goes back to the server.
    void deliver() {
        std::string s = server.send();
        ASSERT_EQ(*client->input(h2_bytes(s)), s.size());
        ASSERT_FALSE(client->flush());
        server.feed(rec.take());
    }
};

} // namespace

TEST(Http2, SessionIdsCountAcrossKinds) {
    Rec rec;
    auto a = std::move(*Http2Client::make(H2_DOH_SETTINGS, rec.client()));
    auto b = std::move(*Http2Server::make(H2_DOH_SETTINGS, rec.server()));
    auto c = std::move(*Http2Client::make(H2_DOH_SETTINGS, rec.client()));
    // Ids are compared with each other rather than with fixed numbers, since sessions made by
    // tests that ran earlier in the process have already used some up.
    EXPECT_EQ(b->id(), a->id() + 1);
    EXPECT_EQ(c->id(), b->id() + 1);
}

TEST(Http2, ClientFirstFlushIsExact) {
    Rec rec;
    auto client = std::move(*Http2Client::make(H2_DOH_SETTINGS, rec.client()));
    ASSERT_FALSE(client->flush());
    // A SETTINGS frame of six entries, each 2 octets of id and 4 of value, so 36 or 0x24 octets,
    // then a WINDOW_UPDATE on stream 0. The explicit length, 9 + 36 + 9 + 4 = 58, is needed
    // because the literal starts with a NUL, at which std::string would otherwise stop.
    const std::string expected = std::string(NGHTTP2_CLIENT_MAGIC)
            + std::string("\x00\x00\x24\x04\x00\x00\x00\x00\x00"
                          "\x00\x01\x00\x01\x00\x00"
                          "\x00\x02\x00\x00\x00\x00"
                          "\x00\x03\x00\x00\x03\xe8"
                          "\x00\x04\x00\x02\x00\x00"
                          "\x00\x05\x00\x00\x40\x00"
                          "\x00\x06\x00\x01\x00\x00"
                          "\x00\x00\x04\x08\x00\x00\x00\x00\x00"
                          "\x00\x7f\x00\x01",
                      9 + 36 + 9 + 4);
    EXPECT_EQ(rec.output, expected);
    // Ties the hand-written octets 00 7f 00 01 to their meaning: the increment is the wanted
    // window less the 65535 that a connection starts with, 8323073.
    EXPECT_EQ(be32(expected, expected.size() - 4), 8388608u - 65535u);
    // Nothing more is queued.
    rec.output.clear();
    ASSERT_FALSE(client->flush());
    EXPECT_TRUE(rec.output.empty());
}

// The server's own SETTINGS lead its first output, ahead of its acknowledgement: an nghttp2
// client refuses a connection that starts with an acknowledgement.
TEST(Http2, ServerSettingsComeWithTheFirstAcknowledgement) {
    Rec crec;
    Rec srec;
    auto client = std::move(*Http2Client::make(H2_DOH_SETTINGS, crec.client()));
    // A connection window of 65535 equals the protocol's initial value, so the increment would be
    // 0 and no WINDOW_UPDATE is due.
    auto server = std::move(*Http2Server::make(Http2Settings{false, 4096, 10, 65535, 65535, 16384}, srec.server()));
    ASSERT_FALSE(server->flush());
    // A server flushed before any input stays silent; its SETTINGS wait for the client's first
    // bytes.
    EXPECT_TRUE(srec.output.empty());
    ASSERT_FALSE(client->flush());
    std::string preface = crec.take();
    ASSERT_EQ(*server->input(h2_bytes(preface)), preface.size());
    ASSERT_FALSE(server->flush());
    std::vector<Frame> frames = frames_of(srec.take());
    ASSERT_EQ(frames.size(), 2u); // no WINDOW_UPDATE: the connection window stays 65535
    EXPECT_EQ(frames[0].type, NGHTTP2_SETTINGS);
    EXPECT_EQ(frames[0].flags, 0);
    EXPECT_EQ(frames[0].length, 36u);
    EXPECT_EQ(frames[1].type, NGHTTP2_SETTINGS);
    EXPECT_EQ(frames[1].flags, NGHTTP2_FLAG_ACK);

    // A later client SETTINGS is only acknowledged.
    nghttp2_settings_entry e{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 5};
    // A 9-octet header with length 6 on stream 0, then one entry: id in octets 9 and 10, value in
    // 11 to 14. Both numbers fit in one octet, so only the low ones, 10 and 14, are set and the
    // rest stay zero.
    uint8_t later[15] = {0, 0, 6, NGHTTP2_SETTINGS, 0, 0, 0, 0, 0};
    later[9] = 0;
    later[10] = uint8_t(e.settings_id);
    later[14] = uint8_t(e.value);
    ASSERT_EQ(*server->input({later, sizeof(later)}), sizeof(later));
    ASSERT_FALSE(server->flush());
    frames = frames_of(srec.take());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].flags, NGHTTP2_FLAG_ACK);

    Rec s2rec;
    auto server2 = std::move(*Http2Server::make(H2_DOH_SETTINGS, s2rec.server()));
    // The same client bytes can be replayed because this is a fresh session. Its larger connection
    // window adds the third frame, the WINDOW_UPDATE.
    ASSERT_EQ(*server2->input(h2_bytes(preface)), preface.size());
    ASSERT_FALSE(server2->flush());
    frames = frames_of(s2rec.take());
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].type, NGHTTP2_WINDOW_UPDATE);
    EXPECT_EQ(be32(frames[2].payload, 0), 8388608u - 65535u);
}

TEST(Http2, InputEdgeCases) {
    Rec rec;
    auto server = std::move(*Http2Server::make(H2_DOH_SETTINGS, rec.server()));
    // Empty input takes 0 bytes and is no error, even though the client preface is still awaited.
    EXPECT_EQ(*server->input({}), 0u);
    auto r = server->input(h2_bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(r.has_error());
    // The message is nghttp2's own text with its error number in parentheses. The failure comes
    // back as the result of input(), and no callback runs.
    EXPECT_EQ(r.error()->message, "Received bad client magic byte string (-903)");
    EXPECT_TRUE(rec.events.empty());

    // Without an output callback the bytes are dropped.
    Http2ClientCallbacks none{};
    auto client = std::move(*Http2Client::make(H2_DOH_SETTINGS, none));
    EXPECT_FALSE(client->flush());
}

TEST(Http2, RequestResponseWithBodyAndTrailer) {
    Pair p;
    Request req = get("/q");
    req.headers().put_field("x-a", "1");
    // Client streams take odd ids in the order of submission, hence 1, 3 and 5.
    EXPECT_EQ(*p.client->submit_request(req, true), 1u);
    EXPECT_EQ(*p.client->submit_request(get("/2"), true), 3u);
    EXPECT_EQ(*p.client->submit_request(get("/3"), true), 5u);
    p.pump();
    // Two events for each of the three requests: the head, then "finished" at once, because each
    // head also ended its stream.
    ASSERT_EQ(p.srec.events.size(), 6u);
    EXPECT_EQ(p.srec.events[0], "1 request GET http localhost /q nobody x-a=1");
    EXPECT_EQ(p.srec.events[1], "1 finished");

    Response resp{int32_t(HTTP_2), 200};
    resp.headers().put_field("content-type", "text/plain");
    ASSERT_FALSE(p.server->submit_response(1, resp, false));
    ASSERT_FALSE(p.server->submit_body(1, h2_bytes("hello"), false));
    p.pump();
    Headers trailer;
    trailer.put_field("x-t", "done");
    ASSERT_FALSE(p.server->submit_trailer(1, trailer));
    p.pump();
    EXPECT_EQ(p.crec.events,
            (Events{"1 response 200 200 body content-type=text/plain", "1 body hello", "1 trailer x-t=done",
                    "1 finished", "1 closed 0"}));
    EXPECT_EQ(p.srec.events.back(), "1 closed 0");
    // Just the DATA frame with "hello" is counted. The trailer ends the stream with HEADERS, so no
    // empty DATA frame is reported.
    EXPECT_EQ(p.srec.data_sent, (std::vector<size_t>{5}));
}

// A trailer submitted while body bytes are still buffered follows them instead of ending
// the stream ahead of them.
TEST(Http2, TrailerWaitsForBufferedBody) {
    Pair p;
    uint32_t id = *p.client->submit_request(get("/q"), true);
    p.pump();
    ASSERT_FALSE(p.server->submit_response(id, Response{int32_t(HTTP_2), 200}, false));
    ASSERT_FALSE(p.server->submit_body(id, h2_bytes("hello"), false));
    Headers trailer;
    trailer.put_field("x-t", "1");
    ASSERT_FALSE(p.server->submit_trailer(id, trailer));
    p.pump();
    EXPECT_EQ(p.crec.events,
            (Events{"1 response 200 200 body", "1 body hello", "1 trailer x-t=1", "1 finished", "1 closed 0"}));
}

TEST(Http2, HeadEndsWithTheHead) {
    Pair p;
    Request head{HTTP_2, "HEAD", "/"};
    head.set_scheme("http");
    head.set_authority("h");
    // The end flag is false here and in submit_response below, yet both heads must carry
    // END_STREAM: neither a HEAD request nor its answer has a body, whatever content-length says.
    uint32_t id = *p.client->submit_request(head, false);
    ASSERT_FALSE(p.client->flush());
    // Reads a copy of the output and leaves the original in place, so that pump() can still
    // deliver it.
    std::vector<Frame> frames = frames_of(p.crec.output);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().type, NGHTTP2_HEADERS);
    EXPECT_TRUE(frames.back().flags & NGHTTP2_FLAG_END_STREAM);
    p.pump();
    Response resp{int32_t(HTTP_2), 200};
    resp.headers().put_field("content-length", "10");
    ASSERT_FALSE(p.server->submit_response(id, resp, false));
    ASSERT_FALSE(p.server->flush());
    frames = frames_of(p.srec.output);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().type, NGHTTP2_HEADERS);
    EXPECT_TRUE(frames.back().flags & NGHTTP2_FLAG_END_STREAM);
    p.pump();
    EXPECT_EQ(p.crec.events,
            (Events{"1 response 200 200 nobody content-length=10", "1 finished", "1 closed 0"}));
}

TEST(Http2, UnknownStreamIsRefused) {
    Pair p;
    // No stream 7 was ever opened on this connection. The answer is an error value, and the same
    // text is expected from the client for stream 9.
    Error<Http2Error> e = p.server->submit_response(7, Response{int32_t(HTTP_2), 200}, true);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, "Stream not found");
    e = p.client->submit_body(9, h2_bytes("x"), true);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, "Stream not found");
    EXPECT_EQ(e->description(), ": Stream not found");
}

TEST(Http2, BodyFramesAndDataSent) {
    {
        Pair p;
        uint32_t id = *p.client->submit_request(get("/", "POST"), false);
        ASSERT_FALSE(p.client->submit_body(id, h2_bytes("0123456789"), true));
        ASSERT_FALSE(p.client->flush());
        std::vector<Frame> frames = frames_of(p.crec.take());
        ASSERT_EQ(frames.back().type, NGHTTP2_DATA);
        EXPECT_EQ(frames.back().length, 10u);
        EXPECT_TRUE(frames.back().flags & NGHTTP2_FLAG_END_STREAM);
        EXPECT_EQ(p.crec.data_sent, (std::vector<size_t>{10}));
    }
    {
        Pair p;
        uint32_t id = *p.client->submit_request(get("/", "POST"), false);
        ASSERT_FALSE(p.client->submit_body(id, h2_bytes("0123456789"), false));
        ASSERT_FALSE(p.client->flush());
        // The first ten bytes have already left without END_STREAM, so the end needs a DATA frame
        // of its own. It has length 0 and is still reported, which makes data_sent {10, 0}; in the
        // block above, bytes and end shared one frame.
        ASSERT_FALSE(p.client->submit_body(id, {}, true));
        ASSERT_FALSE(p.client->flush());
        std::vector<Frame> frames = frames_of(p.crec.take());
        ASSERT_GE(frames.size(), 2u);
        const Frame &a = frames[frames.size() - 2];
        const Frame &b = frames.back();
        EXPECT_EQ(a.type, NGHTTP2_DATA);
        EXPECT_EQ(a.length, 10u);
        EXPECT_FALSE(a.flags & NGHTTP2_FLAG_END_STREAM);
        EXPECT_EQ(b.type, NGHTTP2_DATA);
        EXPECT_EQ(b.length, 0u);
        EXPECT_TRUE(b.flags & NGHTTP2_FLAG_END_STREAM);
        EXPECT_EQ(p.crec.data_sent, (std::vector<size_t>{10, 0}));
    }
}

// A second body before the provider has deferred is taken as it is: no error, all bytes sent.
TEST(Http2, SecondBodyBeforeFlushIsNoError) {
    Pair p;
    uint32_t id = *p.client->submit_request(get("/", "POST"), false);
    ASSERT_FALSE(p.client->submit_body(id, h2_bytes("abc"), false));
    EXPECT_FALSE(p.client->submit_body(id, h2_bytes("defg"), true));
    p.pump();
    ASSERT_GE(p.srec.events.size(), 2u);
    // Both pieces were buffered before anything was flushed, so they leave in one DATA frame and
    // arrive as a single event.
    EXPECT_EQ(p.srec.events[1], "1 body abcdefg");
    EXPECT_EQ(p.srec.events[2], "1 finished");
}

TEST(Http2, ResetStreamClosesWithItsCode) {
    Pair p;
    uint32_t id = *p.client->submit_request(get("/"), true);
    p.pump();
    ASSERT_FALSE(p.client->reset_stream(id, NGHTTP2_CANCEL));
    // reset_stream only queues the RST_STREAM. The closed event, with 8 for CANCEL, comes from the
    // flush that sends it.
    EXPECT_TRUE(p.crec.events.empty());
    ASSERT_FALSE(p.client->flush());
    EXPECT_EQ(p.crec.events, (Events{"1 closed 8"}));
    // The stream is gone: its credit only reaches the connection.
    EXPECT_FALSE(p.client->consume_stream(id, 100));
    p.pump();
    EXPECT_EQ(p.srec.events.back(), "1 closed 8");
}

TEST(Http2, DestructionCancelsStreamsAndSendsGoaway) {
    Rec rec;
    {
        auto client = std::move(*Http2Client::make(H2_DOH_SETTINGS, rec.client()));
        ASSERT_TRUE(client->submit_request(get("/a"), true).has_value());
        ASSERT_TRUE(client->submit_request(get("/b"), true).has_value());
        ASSERT_FALSE(client->flush());
        // Drops the preface and the two requests, so that what is left after the scope was written
        // by the destructor alone.
        rec.output.clear();
    }
    ASSERT_EQ(rec.events.size(), 2u);
    // The order in which a dying session closes its streams is not part of the check.
    std::sort(rec.events.begin(), rec.events.end());
    EXPECT_EQ(rec.events, (Events{"1 closed 8", "3 closed 8"}));
    std::vector<Frame> frames = frames_of(rec.output);
    // The cancelled streams are reported to the owner but get no RST_STREAM on the wire; the
    // single GOAWAY covers them.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, NGHTTP2_GOAWAY);
    // A GOAWAY payload starts with the 4-octet last stream id, so the error code is at offset 4.
    EXPECT_EQ(be32(frames[0].payload, 4), uint32_t(NGHTTP2_NO_ERROR));

    // Requests that never left are reported once, and nothing leaks.
    Rec unsent;
    {
        auto client = std::move(*Http2Client::make(H2_DOH_SETTINGS, unsent.client()));
        ASSERT_TRUE(client->submit_request(get("/a"), false).has_value());
    }
    EXPECT_EQ(unsent.events, (Events{"1 closed 8"}));

    // A failed creation (a stream window beyond 2^31 - 1) calls nothing at destruction.
    Rec none;
    // 0x80000000 is 2147483648, one more than the largest window HTTP/2 allows. The text about the
    // refused settings sits in the nested cause, which str() includes.
    auto bad = Http2Client::make(Http2Settings{false, 4096, 100, 0x80000000u, 65535, 16384}, none.client());
    ASSERT_TRUE(bad.has_error());
    EXPECT_EQ(bad.error()->message, "");
    ASSERT_NE(bad.error()->cause, nullptr);
    EXPECT_NE(bad.error()->str().find("Couldn't submit settings: "), std::string::npos) << bad.error()->str();
    EXPECT_TRUE(none.events.empty());
    EXPECT_TRUE(none.output.empty());
}

TEST(Http2, InterimHeadsDataAndTrailer) {
    RawPair p;
    // An interim head without END_STREAM is reported like a final one, so the client's owner sees
    // two responses for stream 1 and has to tell them apart by the status code.
    p.server.headers(1, {{":status", "103"}, {"link", "</s>"}}, false);
    p.server.headers(1, {{":status", "200"}}, false);
    p.server.data(1, "xyz", false);
    p.deliver();
    // Sent in a second delivery on purpose: nghttp2 sends queued HEADERS ahead of waiting DATA, so
    // submitting it together with the body would end the stream before "xyz".
    p.server.headers(1, {{"x-t", "1"}}, true);
    p.deliver();
    EXPECT_EQ(p.rec.events,
            (Events{"1 response 103 103 body link=</s>", "1 response 200 200 body", "1 body xyz", "1 trailer x-t=1",
                    "1 finished", "1 closed 0"}));
}

TEST(Http2, ResponseHeadWithEndStream) {
    RawPair p;
    p.server.headers(1, {{":status", "204"}}, true);
    p.deliver();
    EXPECT_EQ(p.rec.events, (Events{"1 response 204 204 nobody", "1 finished", "1 closed 0"}));
}

TEST(Http2, BadStatusResetsTheStream) {
    // One value is not a number, the other is all digits but too large for 32 bits. In both cases
    // the stream closes with PROTOCOL_ERROR and no response event reaches the owner.
    for (const char *status : {"2x0", "99999999999"}) {
        RawPair p;
        p.server.headers(1, {{":status", status}}, false);
        p.deliver();
        EXPECT_EQ(p.rec.events, (Events{"1 closed 1"})) << status;
    }
}

TEST(Http2, WindowUpdatesAndGoaway) {
    RawPair p;
    p.server.headers(1, {{":status", "200"}}, false);
    // Stream 0 stands for the connection. This update causes no window event; only the one for
    // stream 1 does, as the expected list shows.
    ASSERT_EQ(nghttp2_submit_window_update(p.server.ng, NGHTTP2_FLAG_NONE, 0, 1000), 0);
    ASSERT_EQ(nghttp2_submit_window_update(p.server.ng, NGHTTP2_FLAG_NONE, 1, 100), 0);
    // Names 1 as the last stream processed, so request 1 is still to be answered although the
    // connection is shutting down.
    ASSERT_EQ(nghttp2_submit_goaway(p.server.ng, NGHTTP2_FLAG_NONE, 1, NGHTTP2_INTERNAL_ERROR, nullptr, 0), 0);
    p.deliver();
    EXPECT_EQ(p.rec.events, (Events{"1 response 200 200 body", "1 window 100", "goaway 2"}));
    // The session goes on for the stream the GOAWAY still allows.
    p.server.data(1, "ok", true);
    p.deliver();
    EXPECT_EQ(p.rec.events.back(), "1 closed 0");
}

// More than the connection window of body bytes flows when the owner gives its credit back.
TEST(Http2, OwnerCreditCarriesMoreThanTheConnectionWindow) {
    Pair p;
    size_t received = 0;
    // Runs inside client->input(), so this also exercises giving credit back from within a
    // callback.
    p.crec.on_body_hook = [&](uint32_t id, size_t n) {
        received += n;
        EXPECT_FALSE(p.client->consume_stream(id, n));
    };
    std::string chunk(64 * 1024, 'x');
    // 9 MiB is 9437184 bytes, more than the 8388608 of the connection window and far more than the
    // 131072 of a stream window, so the transfer can finish only on returned credit. The second
    // round repeats it on the same connection with a new stream.
    constexpr size_t TOTAL = 9 * 1024 * 1024;
    for (int round = 0; round < 2; ++round) {
        received = 0;
        uint32_t id = *p.client->submit_request(get("/big"), true);
        p.pump();
        ASSERT_FALSE(p.server->submit_response(id, Response{int32_t(HTTP_2), 200}, false));
        for (size_t sent = 0; sent < TOTAL; sent += chunk.size()) {
            // The end flag is set on the last of 144 chunks: with 9371648 bytes sent, adding 65536
            // reaches the total.
            ASSERT_FALSE(p.server->submit_body(id, h2_bytes(chunk), sent + chunk.size() >= TOTAL));
            p.pump();
        }
        p.pump();
        EXPECT_EQ(received, TOTAL);
        EXPECT_EQ(p.crec.events.back(), fmt::format("{} closed 0", id));
    }
}

TEST(Http2, Names) {
    EXPECT_EQ(http2_error_code_name(0), "NGHTTP2_NO_ERROR");
    EXPECT_EQ(http2_error_code_name(8), "NGHTTP2_CANCEL");
    EXPECT_EQ(http2_error_code_name(13), "NGHTTP2_HTTP_1_1_REQUIRED");
    // 13 is the highest HTTP/2 error code, so 14 has no name. Frame types have gaps instead: 16 is
    // known while the lower 11 is not.
    EXPECT_EQ(http2_error_code_name(14), "");
    EXPECT_EQ(http2_frame_type_name(16), "NGHTTP2_PRIORITY_UPDATE");
    EXPECT_EQ(http2_frame_type_name(11), "");
}

TEST(Http2, TraceLinesHideCredentials) {
    std::vector<std::string> lines;
    // The logger's callback and level are shared by the whole process, so both are put back below;
    // the callback also refers to the local `lines`.
    Logger::set_callback([&](LogLevel, std::string_view text) { lines.emplace_back(text); });
    LogLevel before = Logger::get_log_level();
    Logger::set_log_level(LOG_LEVEL_TRACE);
    {
        // The scope destroys both sessions while the callback is still installed, so lines logged
        // during destruction are searched too.
        Pair p;
        Request req = get("/");
        req.headers().put_field("proxy-authorization", "Basic c2VjcmV0");
        req.headers().put_field("accept", "text/plain");
        ASSERT_TRUE(p.client->submit_request(req, true).has_value());
        p.pump();
        // Redaction concerns the log only: the server's owner still receives the real value.
        EXPECT_EQ(p.srec.events[0], "1 request GET http localhost / nobody proxy-authorization=Basic c2VjcmV0 accept=text/plain");
    }
    Logger::set_log_level(before);
    Logger::set_callback({});
    std::string all;
    for (const std::string &l : lines) {
        all += l + "\n";
    }
    EXPECT_EQ(all.find("c2VjcmV0"), std::string::npos) << all;
    // Shows that header lines were really logged. Without it, the search for the credential would
    // also succeed on an empty log.
    EXPECT_NE(all.find("on_header: [") , std::string::npos);
    EXPECT_NE(all.find("proxy-authorization: <redacted>"), std::string::npos);
    EXPECT_NE(all.find("accept: text/plain"), std::string::npos);
}

// Our limit is advertised in the SETTINGS and counted on the decoded fields: HPACK lets one
// byte on the wire repeat a 2 KB field from the table.
TEST(Http2, HeaderListBeyondTheLimitResetsTheStream) {
    struct Case {
        const char *where;
        int fields;
        bool refused;
    };
    // A field is 5 + 2000 bytes, or 2037 with the 32 that HTTP/2 adds per field. 30 fields make
    // 61110, under the limit of 65536, and 33 make 67221, over it. Without the 32 the sums are
    // 60150 and 66165, on the same sides.
    const Case cases[] = {
            {"head", 30, false},
            {"head", 33, true},
            {"head", 2000, true},
            {"trailer", 33, true},
    };
    const std::string big(2000, 'v');
    for (const Case &c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.where, c.fields));
        RawPair p;
        // The raw server learned this value from the client's SETTINGS when the pair was built. It
        // can send beyond it because the limit is only advice to the sender.
        EXPECT_EQ(nghttp2_session_get_remote_settings(p.server.ng, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), 65536u);
        std::vector<std::pair<std::string, std::string>> fields;
        for (int i = 0; i < c.fields; ++i) {
            fields.emplace_back("x-big", big);
        }
        bool trailer = std::string_view(c.where) == "trailer";
        if (trailer) {
            p.server.headers(1, {{":status", "200"}}, false);
            p.server.data(1, "ok", false);
            p.deliver();
            // Leaves only what the trailer itself causes, so the refused cases can share one
            // expected list.
            p.rec.events.clear();
        } else {
            // Pseudo-header fields have to come before regular ones, so the status goes to the
            // front.
            fields.insert(fields.begin(), {":status", "200"});
        }
        p.server.headers(1, fields, true);
        // Does by hand what deliver() would do, to get at the size of the block on the wire and at
        // the frames the client answers with.
        std::string wire = p.server.send();
        // Repeats of the field are one-byte table references, so even 2000 of them stay small. A
        // refusal therefore cannot come from the number of bytes received.
        EXPECT_LT(wire.size(), 16000u);
        ASSERT_EQ(*p.client->input(h2_bytes(wire)), wire.size());
        ASSERT_FALSE(p.client->flush());
        std::vector<Frame> frames = frames_of(p.rec.take());
        if (c.refused) {
            // nghttp2 resets the stream with INTERNAL_ERROR and nothing of the block arrives.
            EXPECT_EQ(p.rec.events, (Events{"1 closed 2"}));
            ASSERT_FALSE(frames.empty());
            EXPECT_EQ(frames.back().type, NGHTTP2_RST_STREAM);
            continue;
        }
        ASSERT_EQ(p.rec.events.size(), 3u);
        // Compares the first 23 characters only, as the line goes on with 30 fields of 2000
        // characters.
        EXPECT_EQ(p.rec.events[0].substr(0, 23), "1 response 200 200 nobo");
        EXPECT_EQ(p.rec.events[1], "1 finished");
        EXPECT_EQ(p.rec.events[2], "1 closed 0");
    }
}

// Body submitted after the stream's end has been submitted would be taken and never sent.
namespace {

Headers h2_late_trailer() {
    Headers trailer;
    // The field name contains "late", as do the late bodies below, so one search through the
    // events finds either kind if it got through.
    trailer.put_field("x-late", "1");
    return trailer;
}

} // namespace

TEST(Http2, BodyAfterTheEndIsRefused) {
    // `end` brings a stream to the point where one side has sent its end and returns the id;
    // `late` then tries to send more from that same side. The other side stays open in these
    // cases, so the stream still exists and the error is not "Stream not found".
    struct Case {
        const char *name;
        std::function<uint32_t(Pair &)> end;
        std::function<Error<Http2Error>(Pair &, uint32_t)> late;
    };
    const Case cases[] = {
            {"request ended with its head",
                    [](Pair &p) {
                        uint32_t id = *p.client->submit_request(get("/", "POST"), true);
                        p.pump();
                        return id;
                    },
                    [](Pair &p, uint32_t id) { return p.client->submit_body(id, h2_bytes("late"), true); }},
            {"request body with eof already sent",
                    [](Pair &p) {
                        uint32_t id = *p.client->submit_request(get("/", "POST"), false);
                        EXPECT_FALSE(p.client->submit_body(id, h2_bytes("body"), true));
                        // The flush is essential: until the end has left, further body is
                        // accepted, as the last block of this test shows.
                        EXPECT_FALSE(p.client->flush());
                        return id;
                    },
                    [](Pair &p, uint32_t id) { return p.client->submit_body(id, h2_bytes("late"), true); }},
            {"response body with eof already sent",
                    [](Pair &p) {
                        // The request stays open: the server's stream outlives its answer.
                        uint32_t id = *p.client->submit_request(get("/", "POST"), false);
                        p.pump();
                        EXPECT_FALSE(p.server->submit_response(id, Response{int32_t(HTTP_2), 200}, false));
                        EXPECT_FALSE(p.server->submit_body(id, h2_bytes("body"), true));
                        p.pump();
                        return id;
                    },
                    [](Pair &p, uint32_t id) { return p.server->submit_body(id, h2_bytes("late"), true); }},
            {"trailer after a request ended with its head",
                    [](Pair &p) {
                        uint32_t id = *p.client->submit_request(get("/", "POST"), true);
                        p.pump();
                        return id;
                    },
                    [](Pair &p, uint32_t id) { return p.client->submit_trailer(id, h2_late_trailer()); }},
            {"second trailer",
                    [](Pair &p) {
                        // The request is left open, so the server's stream is still there after
                        // its first trailer and the second one meets a stream that is shut for
                        // writing.
                        uint32_t id = *p.client->submit_request(get("/", "POST"), false);
                        p.pump();
                        EXPECT_FALSE(p.server->submit_response(id, Response{int32_t(HTTP_2), 200}, false));
                        EXPECT_FALSE(p.server->submit_body(id, h2_bytes("body"), false));
                        Headers trailer;
                        trailer.put_field("x-t", "1");
                        EXPECT_FALSE(p.server->submit_trailer(id, trailer));
                        p.pump();
                        return id;
                    },
                    [](Pair &p, uint32_t id) { return p.server->submit_trailer(id, h2_late_trailer()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        uint32_t id = c.end(p);
        Error<Http2Error> e = c.late(p, id);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->message, fmt::format("Couldn't schedule data to send: {} ({})",
                                      nghttp2_strerror(NGHTTP2_ERR_STREAM_SHUT_WR), NGHTTP2_ERR_STREAM_SHUT_WR));
        // Gives anything that was buffered in spite of the error a chance to reach the other side
        // before the events are searched.
        p.pump();
        for (const Rec *rec : {&p.crec, &p.srec}) {
            for (const std::string &event : rec->events) {
                EXPECT_EQ(event.find("late"), std::string::npos) << event;
            }
        }
    }
    // Until the end has left, a body with eof can still be followed by more.
    Pair p;
    uint32_t id = *p.client->submit_request(get("/", "POST"), false);
    // No flush comes between the two calls, so the first end is still pending and the second body
    // joins the same buffer: "ab" and "cd" arrive as "abcd".
    ASSERT_FALSE(p.client->submit_body(id, h2_bytes("ab"), true));
    ASSERT_FALSE(p.client->submit_body(id, h2_bytes("cd"), true));
    p.pump();
    EXPECT_EQ(p.srec.events[1], "1 body abcd");
}
