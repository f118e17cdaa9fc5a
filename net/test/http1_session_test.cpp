/*
 * Tests an HTTP client session over HTTP/1.1 by comparing the bytes it emits and the events it
 * reports with fixed expectations. In the in-memory tests a request goes out through the session,
 * response bytes written in the test are fed back, and the results are read from the Recorder
 * filled by the session's handler. A second fixture starts a Python server and pumps real socket
 * data through the same calls. A request has to be sent before its response is fed, because
 * responses are matched to waiting requests in order. Feeding input gives a count of bytes taken
 * or an HTTP_SESSION_ code.
 */
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include "common/logger.h"
#include "http_test_support.h"
#include "net/http_session.h"

using http_test::Recorder;
using namespace qv;

namespace {

// Short aliases let an expected event sequence fit on one line: {H, D, F, P} is a head, one piece
// of body, the body's end and the stream being processed.
constexpr int H = HTTP_EVENT_HEADERS;
constexpr int D = HTTP_EVENT_DATA;
constexpr int F = HTTP_EVENT_DATA_FINISHED;
constexpr int P = HTTP_EVENT_STREAM_PROCESSED;

// Compresses in a single deflate call, so the buffer has to hold the whole result up front;
// total_out then gives the real size.
std::string gzip_encode(const std::string &in) {
    z_stream zs{};
    // Window bits 31 are 15 for the largest window plus 16, which makes zlib write a gzip header
    // and trailer instead of its own.
    deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, in.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    zs.avail_in = uInt(in.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

class Http1Session : public testing::Test {
protected:
    void SetUp() override {
        HttpSessionParams params;
        params.id = 11;
        params.handler = Recorder::handler;
        // The session gets a plain pointer to rec, so rec has to outlive it; TearDown closes the
        // session before the fixture's members are destroyed.
        params.arg = &rec;
        params.version = 0x101;
        session = http_session_open(&params);
        ASSERT_NE(session, nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(http_session_close(session), 0);
    }

    // Sends the head with eof false, so a body may follow through send(). The Host line comes from
    // authority, not from fields.
    int send_request(int stream_id, const std::string &method, const std::string &path,
            std::vector<HttpHeaderField> fields = {}) {
        HttpHeaders h;
        h.version = 0x101;
        h.method = method;
        h.path = path;
        h.authority = "127.0.0.1";
        h.fields = std::move(fields);
        return http_session_send_headers(session, stream_id, &h, false);
    }

    int input(const std::string &bytes) {
        return http_session_input(session, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }

    // Bound to stream 1; a test with another id calls http_session_send_data itself.
    int send(const std::string &bytes, bool eof) {
        return http_session_send_data(session, 1, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), eof);
    }

    // A stream that can't be found counts as not sent.
    bool request_sent() {
        HttpStream *s = http_session_find_stream(session, 1);
        return s != nullptr && (s->flags & HTTP_STREAM_FLAG_REQUEST_SENT);
    }

    Recorder rec;
    HttpSession *session = nullptr;
};

} // namespace

TEST_F(Http1Session, ResponsesAndTheirEvents) {
    struct Case {
        const char *what;
        std::vector<std::string> pieces;
        std::vector<int> kinds;
        int status;
        bool has_body;
        std::string body;
    };
    const Case cases[] = {
            {"empty body", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, {H, P}, 200, false, ""},
            {"body over two inputs", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", "cde"}, {H, D, D, F, P}, 200, true,
                    "abcde"},
            {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "2\r\nde\r\n0\r\n\r\n"},
                    {H, D, D, F, P}, 200, true, "abcde"},
            {"no content", {"HTTP/1.1 204 No Content\r\n\r\n"}, {H, P}, 204, false, ""},
    };
    // The cases share one session and reuse stream 1, so a case also shows that the response
    // before it left the session ready for a new request. Clearing the events makes index 0 the
    // head of the current case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rec.events.clear();
        ASSERT_EQ(send_request(1, "GET", "/"), 0);
        for (const std::string &p : c.pieces) {
            ASSERT_EQ(input(p), int(p.size()));
        }
        // Body bytes are reported as they arrive, not gathered: "ab" and then "cde" give two D
        // events, and so do the chunks of 3 and 2 bytes. An empty or absent body skips both D and
        // F.
        EXPECT_EQ(rec.kinds(), c.kinds);
        EXPECT_EQ(rec.events[0].status, c.status);
        EXPECT_EQ(rec.events[0].has_body, c.has_body);
        EXPECT_EQ(rec.body(1), c.body);
        EXPECT_EQ(rec.events.back().error, 0);
    }
}

TEST_F(Http1Session, RequestHeadAndBodyFraming) {
    ASSERT_EQ(send_request(1, "POST", "/up", {{"Transfer-Encoding", "chunked"}}), 0);
    EXPECT_EQ(rec.take_output(), "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_FALSE(request_sent());
    // 26 bytes are 1A in hexadecimal, so this length tells uppercase hex from both lowercase and
    // decimal.
    ASSERT_EQ(send("abcdefghijklmnopqrstuvwxyz", false), 0);
    EXPECT_EQ(rec.take_output(), "1A\r\nabcdefghijklmnopqrstuvwxyz\r\n");
    // An empty send with eof writes the zero-size chunk that ends the body, and from then on the
    // request counts as sent.
    ASSERT_EQ(send("", true), 0);
    EXPECT_EQ(rec.take_output(), "0\r\n\r\n");
    EXPECT_TRUE(request_sent());
    // Finishes the exchange so that stream 1 can carry the next request.
    input("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");

    // A Content-Length body is complete when the length is reached, whatever eof says.
    ASSERT_EQ(send_request(1, "PUT", "/x", {{"Content-Length", "10"}}), 0);
    rec.take_output();
    ASSERT_EQ(send("abcd", false), 0);
    EXPECT_FALSE(request_sent());
    // 4 + 6 bytes reach the declared 10, so the flag changes here although eof is false.
    ASSERT_EQ(send("efghij", false), 0);
    EXPECT_TRUE(request_sent());
    EXPECT_EQ(rec.take_output(), "abcdefghij");
    input("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");

    // Without framing the body ends with eof; a negative length is no framing either.
    ASSERT_EQ(send_request(1, "POST", "/y", {{"Content-Length", "-2"}}), 0);
    // Without usable framing the request counts as sent once its head is out, yet later data still
    // passes through with no chunk size around it.
    EXPECT_TRUE(request_sent());
    rec.take_output();
    ASSERT_EQ(send("raw", false), 0);
    EXPECT_EQ(rec.take_output(), "raw");
}

TEST_F(Http1Session, FinalResponseDuringRequestBodyEndsHttp) {
    const std::string head = "HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\n";
    ASSERT_EQ(send_request(1, "POST", "/", {{"Content-Length", "100"}}), 0);
    ASSERT_EQ(send(std::string(50, 'x'), false), 0);
    // Only 50 of the declared 100 bytes are out when the final status arrives. The session reports
    // the head and then gives the connection back: no P follows, in spite of the response's
    // Content-Length.
    EXPECT_EQ(input(head), HTTP_SESSION_UPGRADE);
    EXPECT_EQ(rec.kinds(), (std::vector<int>{H}));
    EXPECT_EQ(rec.events[0].status, 403);

    // With bytes behind the head the result is the head's length: the rest is not HTTP.
    ASSERT_EQ(send_request(1, "POST", "/", {{"Content-Length", "100"}}), 0);
    EXPECT_EQ(input(head + "deny"), int(head.size()));
}

TEST_F(Http1Session, InterimResponseKeepsTheRequestGoing) {
    ASSERT_EQ(send_request(1, "POST", "/", {{"Content-Length", "4"}, {"Expect", "100-continue"}}), 0);
    // The 100 response gets its own H and P, but that P does not finish the request: its body can
    // still be sent, and the final response arrives under the same id. The 25 bytes are a status
    // line of 21 plus two line breaks of 2.
    ASSERT_EQ(input("HTTP/1.1 100 Continue\r\n\r\n"), 25);
    EXPECT_EQ(rec.kinds(), (std::vector<int>{H, P}));
    EXPECT_EQ(rec.events[0].status, 100);
    EXPECT_FALSE(rec.events[0].has_body);
    ASSERT_EQ(send("body", false), 0);
    // The head is still in the recorded output, so just the end is compared.
    EXPECT_TRUE(rec.take_output().ends_with("body"));
    const std::string final_response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    EXPECT_EQ(input(final_response), int(final_response.size()));
    EXPECT_EQ(rec.kinds(), (std::vector<int>{H, P, H, D, F, P}));
    EXPECT_EQ(rec.events[2].stream_id, 1);
}

TEST_F(Http1Session, HeadResponseHasNoBodyAndPipelinedResponseFollows) {
    ASSERT_EQ(send_request(1, "HEAD", "/"), 0);
    ASSERT_EQ(send_request(3, "GET", "/"), 0);
    // The HEAD response declares 1000 bytes that it does not carry. The session has to remember
    // that stream 1 was a HEAD request, or the second response would be swallowed as its body.
    const std::string both = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"
                             "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nxyz";
    EXPECT_EQ(input(both), int(both.size()));
    EXPECT_EQ(rec.kinds(), (std::vector<int>{H, P, H, D, F, P}));
    EXPECT_FALSE(rec.events[0].has_body);
    EXPECT_EQ(rec.events[0].stream_id, 1);
    EXPECT_EQ(rec.events[1].stream_id, 1);
    EXPECT_EQ(rec.body(3), "xyz");
    EXPECT_EQ(rec.events.back().stream_id, 3);
}

TEST_F(Http1Session, ConnectTunnelBodyLastsUntilClose) {
    HttpHeaders h;
    h.version = 0x101;
    h.method = "CONNECT";
    // For CONNECT the path holds the target host and port, which goes into the request line as it
    // is.
    h.path = "example.org:443";
    h.authority = "example.org:443";
    ASSERT_EQ(http_session_send_headers(session, 7, &h, false), 0);
    EXPECT_EQ(rec.take_output(), "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n");
    // 39 bytes of head plus 3 of tunnel data make 42. After a 200 to CONNECT, what follows is body
    // and not another response.
    ASSERT_EQ(input("HTTP/1.1 200 Connection established\r\n\r\n\x16\x03\x01"), 42);
    ASSERT_EQ(http_session_send_data(session, 7, reinterpret_cast<const uint8_t *>("tls"), 3, false), 0);
    EXPECT_EQ(rec.take_output(), "tls");
    ASSERT_EQ(input("more"), 4);
    EXPECT_EQ(rec.body(7), "\x16\x03\x01more");
    EXPECT_EQ(rec.count(P), 0);
    // A zero-length input stands for the peer closing the connection. That is what ends a body
    // without a length, so F and P come here.
    ASSERT_EQ(http_session_input(session, nullptr, 0), 0);
    EXPECT_EQ(rec.kinds(), (std::vector<int>{H, D, D, F, P}));
}

TEST_F(Http1Session, ProtocolUpgradeReturnsTheHeadLength) {
    ASSERT_EQ(send_request(1, "GET", "/ws", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}), 0);
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
    // The result stops at the head's length, which tells the caller where the other protocol
    // begins. With nothing behind the head, the result is HTTP_SESSION_UPGRADE instead.
    EXPECT_EQ(input(head + "\x81\x00"), int(head.size()));
    EXPECT_EQ(input(head), int(HTTP_SESSION_UPGRADE));
}

TEST_F(Http1Session, ParseErrorThenFreshStart) {
    ASSERT_EQ(send_request(1, "GET", "/"), 0);
    std::vector<std::string> lines;
    Logger::set_log_level(LOG_LEVEL_TRACE);
    // The callback holds a reference to lines, so it has to be removed before lines goes out of
    // scope.
    Logger::set_callback([&lines](LogLevel, std::string_view text) { lines.emplace_back(text); });
    EXPECT_EQ(input("HTTP/1.1 200 OK\r\nBad Header\r\n\r\n"), HTTP_SESSION_PARSE_ERROR);
    Logger::set_callback(nullptr);
    Logger::set_log_level(LOG_LEVEL_INFO);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "HTTP1 http1_session_input: [id=11] Returned -2: invalid character in header");
    EXPECT_EQ(input("garbage\r\n\r\n"), HTTP_SESSION_PARSE_ERROR);
    rec.events.clear();
    // A new request after the failure starts with a clean parser: the broken head leaves no trace
    // in the events, and the response is taken whole.
    ASSERT_EQ(send_request(1, "GET", "/"), 0);
    const std::string ok = "HTTP/1.1 200 OK\r\nX-Fresh: 1\r\nContent-Length: 1\r\n\r\n!";
    EXPECT_EQ(input(ok), int(ok.size()));
    EXPECT_EQ(rec.kinds(), (std::vector<int>{H, D, F, P}));
    HttpStream *stream = http_session_find_stream(session, 1);
    ASSERT_NE(stream, nullptr);
}

TEST_F(Http1Session, DecodedBodiesAndDecodingFailures) {
    std::string body;
    for (int i = 0; i < 2000; ++i) {
        // Stepping by 7919 modulo 1009 scatters the numbers (0, 856, 703 and so on), so the body
        // compresses without being one repeated line.
        body += "line " + std::to_string(i * 7919 % 1009) + "\n";
    }
    const std::string gz = gzip_encode(body);
    // Runs one gzip exchange on stream 1 and returns the result of input(). The decode flag is set
    // between request and response: the stream has to exist first, and the flag has to be in place
    // when the response head is read.
    auto respond = [&](const std::string &payload, size_t content_length) {
        rec.events.clear();
        EXPECT_EQ(send_request(1, "GET", "/"), 0);
        http_session_find_stream(session, 1)->flags |= HTTP_STREAM_FLAG_DECODE;
        return input("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(content_length)
                + "\r\n\r\n" + payload);
    };

    EXPECT_GT(respond(gz, gz.size()), 0);
    EXPECT_EQ(rec.body(1), body);
    EXPECT_EQ(rec.kinds().back(), P);
    EXPECT_EQ(rec.events.back().error, 0);

    std::string corrupt = gz;
    // Damage in the middle breaks the deflate data or the checksum in the gzip trailer. It shows
    // up both as the result of input() and as the error of the last P, while F is withheld because
    // the body did not complete.
    corrupt[gz.size() / 2] ^= 0x55;
    corrupt[gz.size() / 2 + 1] ^= 0x55;
    EXPECT_EQ(respond(corrupt, corrupt.size()), HTTP_SESSION_DECOMPRESS_ERROR);
    EXPECT_EQ(rec.count(F), 0);
    EXPECT_EQ(rec.events.back().event, P);
    EXPECT_EQ(rec.events.back().error, HTTP_SESSION_DECOMPRESS_ERROR);

    // A well-framed body whose coding stops short is not a success either.
    const std::string cut = gz.substr(0, gz.size() - 6);
    EXPECT_EQ(respond(cut, cut.size()), HTTP_SESSION_DECOMPRESS_ERROR);
    EXPECT_EQ(rec.count(F), 0);
    EXPECT_EQ(rec.events.back().error, HTTP_SESSION_DECOMPRESS_ERROR);

    // Each part logs under its own name.
    std::vector<std::string> lines;
    Logger::set_log_level(LOG_LEVEL_TRACE);
    Logger::set_callback([&lines](LogLevel, std::string_view text) { lines.emplace_back(text); });
    EXPECT_GT(respond(gz, gz.size()), 0);
    Logger::set_callback(nullptr);
    Logger::set_log_level(LOG_LEVEL_INFO);
    auto logged = [&lines](const std::string &prefix) {
        // Searching backwards from position 0 can match at the start of the line alone, which
        // makes this a prefix test.
        return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(logged("HTTP1 http1_session_input: [id=11] Length="));
    EXPECT_TRUE(logged("HTTP_STREAM http_stream_decompress_init: [id=11-1] returned 0"));

    // Without the decode flag the body passes as received.
    rec.events.clear();
    // Earlier requests on stream 1 had the decode flag set; getting the gzip bytes back shows that
    // a new request does not inherit it.
    ASSERT_EQ(send_request(1, "GET", "/"), 0);
    input("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n" + gz);
    EXPECT_EQ(rec.body(1), gz);
}

// Closes the session from its own handler while http_session_input is still on the stack. The
// session's memory has to stay valid until the parser has returned, and nothing more may be
// reported after the close.
TEST(HttpSessionFrame, Http1CloseFromAHandlerWaitsForTheParser) {
    for (int close_on : {H, D, P}) {
        SCOPED_TRACE(close_on);
        Recorder rec;
        HttpSessionParams params;
        params.handler = Recorder::handler;
        params.arg = &rec;
        params.version = 0x101;
        HttpSession *s = http_session_open(&params);
        ASSERT_NE(s, nullptr);
        HttpHeaders h;
        h.version = 0x101;
        h.method = "GET";
        h.path = "/";
        h.authority = "127.0.0.1";
        ASSERT_EQ(http_session_send_headers(s, 1, &h, false), 0);
        size_t events_at_close = 0;
        rec.on_event = [&](int event, void *) {
            if (event == close_on && events_at_close == 0) {
                EXPECT_EQ(http_session_close(s), 0);
                // Counted after the close returns, so events reported by the close itself are
                // included. A count above 0 also keeps the handler from closing again.
                events_at_close = rec.events.size();
            }
        };
        // The start of a second response follows the body, so unread bytes remain even when the
        // close happens on P.
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 200 OK\r\n";
        http_session_input(s, reinterpret_cast<const uint8_t *>(response.data()), response.size());
        ASSERT_GT(events_at_close, 0u);
        EXPECT_EQ(rec.events.size(), events_at_close);
    }
}

TEST(HttpSessionFrame, UnsupportedVersions) {
    Recorder rec;
    std::vector<std::string> lines;
    Logger::set_callback([&lines](LogLevel, std::string_view text) { lines.emplace_back(text); });
    HttpSessionParams params;
    params.handler = Recorder::handler;
    params.arg = &rec;
    params.version = 0x300;
    params.id = 5;
    // 0x300 is refused without a log line, whereas 0x102 below fails while the session is being
    // initialized and leaves one.
    EXPECT_EQ(http_session_open(&params), nullptr);
    EXPECT_TRUE(lines.empty());
    params.version = 0x102;
    EXPECT_EQ(http_session_open(&params), nullptr);
    Logger::set_callback(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "HTTP http_session_open: [id=5] failed to initialize session");
    EXPECT_EQ(http_session_close(nullptr), 0);

    // HTTP/2-only operations refuse an HTTP/1 session.
    params.version = 0x101;
    HttpSession *s = http_session_open(&params);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(http_session_send_settings(s), HTTP_SESSION_UPGRADE);
    EXPECT_EQ(http_session_available_to_write(s, 1), 0u);
    EXPECT_EQ(http_session_close(s), 0);
}

// Against Python's HTTP/1.1 server on loopback.
class Http1RealServer : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start({"python3", VELMORA_TEST_DATA_DIR "/http1_server.py"}));
        // The server's first line is its port. A missing or non-numeric line becomes 0 and stops
        // the setup.
        port = std::atoi(server.read_line().value_or("").c_str());
        ASSERT_GT(port, 0);
        HttpSessionParams params;
        params.id = 1;
        params.handler = Recorder::handler;
        params.arg = &rec;
        params.version = 0x101;
        session = http_session_open(&params);
        ASSERT_NE(session, nullptr);
    }
    void TearDown() override {
        http_session_close(session);
        if (fd >= 0) {
            close(fd);
        }
    }

    void connect_server() {
        fd = http_peers::connect_loopback(port);
        ASSERT_GE(fd, 0);
    }

    // Queues the head in rec; nothing reaches the socket until exchange() writes it, so several
    // requests can leave together.
    void request(int id, const std::string &method, const std::string &path, bool decode = false) {
        HttpHeaders h;
        h.version = 0x101;
        h.method = method;
        h.path = path;
        h.authority = "127.0.0.1:" + std::to_string(port);
        ASSERT_EQ(http_session_send_headers(session, id, &h, false), 0);
        if (decode) {
            http_session_find_stream(session, id)->flags |= HTTP_STREAM_FLAG_DECODE;
        }
    }

    // Writes what the session produced, then feeds replies until `done` responses are processed.
    void exchange(int done) {
        ASSERT_TRUE(http_peers::write_all(fd, rec.take_output()));
        // done counts from the start of the test and not per call, which is why successive calls
        // pass 1, 2, 3 and 4.
        while (rec.count(HTTP_EVENT_STREAM_PROCESSED) < done) {
            // expected_body() is 2000 rows of 47 bytes, or 94000 in all, so reads of 3000 bytes
            // spread a plain copy over at least 32 inputs.
            char buf[3000];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            ASSERT_GE(n, 0) << strerror(errno);
            // A read of 0 is passed on before the loop stops, because that is how the session
            // learns that the connection has ended.
            int rc = http_session_input(session, reinterpret_cast<uint8_t *>(buf), size_t(n));
            ASSERT_EQ(rc, int(n));
            if (n == 0) {
                break;
            }
        }
    }

    // Has to match byte for byte what the server sends for /chunked, /gzip and /close.
    static std::string expected_body() {
        std::string s;
        char row[64];
        for (int i = 0; i < 2000; ++i) {
            snprintf(row, sizeof(row), "row %05d of the chunked and compressed bodies\n", i);
            s += row;
        }
        return s;
    }

    http_peers::Child server;
    int port = 0;
    int fd = -1;
    Recorder rec;
    HttpSession *session = nullptr;
};

TEST_F(Http1RealServer, PlainChunkedAndGzipBodiesOnOneConnection) {
    connect_server();
    request(1, "GET", "/plain");
    exchange(1);
    EXPECT_EQ(rec.body(1), "hello");

    request(3, "GET", "/chunked");
    exchange(2);
    // Compared through EXPECT_TRUE so that a failure prints a size and not two bodies of 94000
    // bytes.
    EXPECT_TRUE(rec.body(3) == expected_body()) << rec.body(3).size();
    EXPECT_EQ(rec.count(HTTP_EVENT_DATA_FINISHED, 3), 1);

    request(5, "GET", "/gzip", true);
    exchange(3);
    EXPECT_TRUE(rec.body(5) == expected_body()) << rec.body(5).size();

    request(7, "POST", "/echo");
    HttpHeaders post;
    std::string payload = "payload bytes";
    // Drops the head queued by the request() call above, so the server sees just the chunked POST
    // built here.
    rec.take_output();
    post.version = 0x101;
    post.method = "POST";
    post.path = "/echo";
    post.fields = {{"Host", "127.0.0.1"}, {"Transfer-Encoding", "chunked"}};
    ASSERT_EQ(http_session_send_headers(session, 7, &post, false), 0);
    ASSERT_EQ(http_session_send_data(session, 7, reinterpret_cast<const uint8_t *>(payload.data()), 7, false), 0);
    // 7 + 6 bytes make the 13 of the payload, sent as two chunks; eof on the second ends the body.
    ASSERT_EQ(http_session_send_data(session, 7, reinterpret_cast<const uint8_t *>(payload.data()) + 7, 6, true), 0);
    exchange(4);
    EXPECT_EQ(rec.body(7), "got payload bytes");
    for (const http_test::Event &e : rec.events) {
        if (e.event == HTTP_EVENT_STREAM_PROCESSED) {
            EXPECT_EQ(e.error, 0);
        }
    }
}

TEST_F(Http1RealServer, PipelinedRequestsGetTheirResponsesInOrder) {
    connect_server();
    request(1, "GET", "/plain");
    request(3, "HEAD", "/chunked");
    request(5, "GET", "/chunked");
    exchange(3);
    std::vector<int> statuses;
    for (const http_test::Event &e : rec.events) {
        if (e.event == HTTP_EVENT_HEADERS) {
            statuses.push_back(e.status);
        }
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
    // Each response carries the id of its request; the HEAD response has no body.
    EXPECT_EQ(rec.count(HTTP_EVENT_DATA, 3), 0);
    EXPECT_EQ(rec.count(HTTP_EVENT_DATA_FINISHED, 3), 0);
    EXPECT_EQ(rec.count(HTTP_EVENT_STREAM_PROCESSED, 3), 1);
    EXPECT_EQ(rec.body(1), "hello");
    EXPECT_TRUE(rec.body(5) == expected_body()) << rec.body(5).size();
}

TEST_F(Http1RealServer, UnframedBodyEndsWithTheConnection) {
    connect_server();
    request(1, "GET", "/close");
    // With no length and no chunks, P comes when recv returns 0 and exchange() feeds the empty
    // input.
    exchange(1);
    EXPECT_TRUE(rec.body(1) == expected_body()) << rec.body(1).size();
    EXPECT_EQ(rec.kinds().back(), HTTP_EVENT_STREAM_PROCESSED);
}
