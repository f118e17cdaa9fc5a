/*
 * Drives the HTTP/1 client and server sessions in memory, with no sockets. Each session reports
 * through callbacks into a Log, which keeps its events as short lines and its output as separate
 * pieces; a test feeds wire text, or the output of the opposite session, to input and compares
 * both records with literals. Covered are message framing, stream IDs, upgrade, chunked output and
 * trailers, parse errors, end of input, trace lines and the refusal of line breaks in a head.
 * Event order matters in these comparisons, so a callback that comes early, late or twice fails
 * them.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "http/http1.h"

using namespace qv;
using namespace qv::http;

namespace {

// Makes a view without copying. An argument such as bytes(log.output()) refers to a temporary
// string, which lasts until the enclosing call returns; storing the view in a variable first would
// leave it dangling.
Uint8View bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// Events of one session as short text lines, and its output.
struct Log {
    std::vector<std::string> events;
    // One entry per output callback, so a test can check where the writes are split as well as the
    // joined text.
    std::vector<std::string> outputs;

    // Joins what has gathered since the start or the last clear of outputs. Tests clear outputs
    // after the head when they want to see just the body.
    std::string output() const {
        std::string all;
        for (const std::string &o : outputs) {
            all += o;
        }
        return all;
    }

    // Each field brings its own leading space, so an event line without fields ends cleanly: "1
    // request GET / nobody".
    static std::string fields(const Headers &h) {
        std::string out;
        for (const Field &f : h) {
            out += " " + f.name + "=" + f.value;
        }
        return out;
    }
    // The callbacks are static and find their Log through arg. The reason phrase and the space
    // before it appear when the phrase is not empty: "1 response 200 body OK Content-Length=5"
    // against "1 response 200 body Content-Length=2".
    static void on_response(void *arg, uint64_t id, Response r) {
        static_cast<Log *>(arg)->events.push_back(fmt::format("{} response {} {}{}{}", id, r.status_code(),
                r.headers().has_body() ? "body" : "nobody", r.status_string().empty() ? "" : " ", r.status_string())
                + fields(r.headers()));
    }
    static void on_request(void *arg, uint64_t id, Request r) {
        static_cast<Log *>(arg)->events.push_back(fmt::format("{} request {} {} {}", id, r.method(), r.path(),
                r.headers().has_body() ? "body" : "nobody") + fields(r.headers()));
    }
    static void on_trailer(void *arg, uint64_t id, Headers h) {
        static_cast<Log *>(arg)->events.push_back(fmt::format("{} trailer", id) + fields(h));
    }
    // Formatting copies the bytes into the event, so the record does not depend on the view after
    // the callback returns.
    static void on_body(void *arg, uint64_t id, Uint8View d) {
        static_cast<Log *>(arg)->events.push_back(
                fmt::format("{} body {}", id, std::string_view{reinterpret_cast<const char *>(d.data()), d.size()}));
    }
    static void on_finished(void *arg, uint64_t id) {
        static_cast<Log *>(arg)->events.push_back(fmt::format("{} finished", id));
    }
    static void on_closed(void *arg, uint64_t id, int error) {
        static_cast<Log *>(arg)->events.push_back(fmt::format("{} closed {}", id, error));
    }
    static void on_output(void *arg, Uint8View d) {
        static_cast<Log *>(arg)->outputs.emplace_back(reinterpret_cast<const char *>(d.data()), d.size());
    }

    // Hands out this as arg, so the Log has to outlive the session and must not move meanwhile;
    // the tests declare it before the session. The initialisers are positional and must follow the
    // member order of the callback struct.
    Http1ClientCallbacks client_callbacks() {
        return {this, on_response, on_trailer, on_body, on_finished, on_closed, on_output};
    }
    Http1ServerCallbacks server_callbacks() {
        return {this, on_request, on_trailer, on_body, on_finished, on_closed, on_output};
    }
};

using Events = std::vector<std::string>;

// True for plain success, false for an error and for an upgrade alike. S cannot be deduced from a
// nested type, so callers name the session class.
template <typename S>
bool is_ok(const typename S::InputResult &r) {
    return r.has_value() && std::holds_alternative<typename S::InputOk>(*r);
}
// The counterpart for input that stopped at a protocol switch; has_value is tested first so that
// an error result is not dereferenced.
template <typename S>
bool is_upgrade(const typename S::InputResult &r) {
    return r.has_value() && std::holds_alternative<typename S::InputUpgrade>(*r);
}

// Exposes the stream list.
struct ClientProbe : Http1Client {
    using Http1Client::Http1Client;
    using Http1Client::m_streams;
};

} // namespace

TEST(Http1, SessionAndStreamIdsCount) {
    Log log;
    Http1Client a{log.client_callbacks()};
    Http1Server b{log.server_callbacks()};
    Http1Client c{log.client_callbacks()};
    // Clients and servers draw their IDs from one counter. The test compares differences, not
    // absolute numbers, because other tests in the same process may have made sessions before.
    // Stream IDs, by contrast, start at 1 in each session.
    EXPECT_EQ(b.id(), a.id() + 1);
    EXPECT_EQ(c.id(), b.id() + 1);
    EXPECT_EQ(*a.send_request(Request{HTTP_1_1, "GET", "/"}), 1u);
    EXPECT_EQ(*a.send_request(Request{HTTP_1_1, "GET", "/"}), 2u);
}

TEST(Http1, RequestSentFlagFollowsFraming) {
    struct Case {
        const char *method;
        const char *name;
        const char *value;
        bool sent;
    };
    // The flag is set as soon as the head is out when no body is to follow. A positive length or
    // chunked coding, matched regardless of case, holds it back; HEAD sets it despite its length
    // of 4.
    const Case cases[] = {
            {"GET", nullptr, nullptr, true},
            {"POST", "Content-Length", "0", true},
            {"POST", "Content-Length", "4", false},
            {"POST", "Transfer-Encoding", "CHUNKED", false},
            {"HEAD", "Content-Length", "4", true},
            {"POST", "Content-Length", "-4", true}, // not a length: nothing to wait for
    };
    for (const Case &c : cases) {
        Log log;
        ClientProbe client{log.client_callbacks()};
        Request r{HTTP_1_1, c.method, "/"};
        if (c.name != nullptr) {
            r.headers().put_field(c.name, c.value);
        }
        ASSERT_TRUE(client.send_request(r).has_value());
        // One request was sent, so the front of the list is its stream. The probe makes the list
        // reachable from here.
        EXPECT_EQ(bool(client.m_streams.front().flags & Http1Client::REQUEST_SENT), c.sent) << c.method << c.value;
        // The session adds nothing to the head.
        EXPECT_EQ(log.output(), format_request(r));
    }
}

// A client and a server talking through their outputs.
struct Exchange {
    std::string name;
    // Edits a prepared GET /q before it is sent; an empty function leaves it as it is.
    std::function<void(Request &)> request;
    // Pieces of body with their eof flag, sent in order after the head. An empty list sends none.
    std::vector<std::pair<std::string, bool>> request_body;
    // Runs once the server has read the complete request. It returns void, as the ASSERT macros
    // require, and a failed one leaves just this function: the event comparisons after it still
    // run.
    std::function<void(Http1Server &, Log &server_log)> answer;
    // Events are compared when the answer has been given, so the server's list includes the
    // closing of the stream.
    Events server_events;
    Events client_events;
};

TEST(Http1, ClientServerFramings) {
    // Builds an HTTP/1.1 response with an empty reason phrase, which is why most expected events
    // show no text between the body word and the fields.
    auto response = [](int status, std::vector<std::pair<std::string, std::string>> fields) {
        Response r{int32_t(HTTP_1_1), status};
        for (auto &[n, v] : fields) {
            r.headers().put_field(n, v);
        }
        return r;
    };
    const Exchange cases[] = {
            {"content-length", [](Request &) {}, {},
                    [&](Http1Server &s, Log &) {
                        Response r = response(200, {{"Content-Length", "5"}});
                        r.set_status_string("OK");
                        ASSERT_FALSE(s.send_response(1, r));
                        // No eof is given: the fifth byte completes the announced length, and that
                        // alone closes the stream on the server.
                        ASSERT_FALSE(s.send_body(1, bytes("hello"), false));
                    },
                    {"1 request GET /q nobody", "1 closed 0"},
                    {"1 response 200 body OK Content-Length=5", "1 body hello", "1 finished", "1 closed 0"}},
            {"chunked with trailer",
                    [](Request &r) {
                        r.set_method("POST");
                        r.headers().put_field("Transfer-Encoding", "chunked");
                    },
                    {{"ab", false}, {"c", true}},
                    [&](Http1Server &s, Log &) {
                        ASSERT_FALSE(s.send_response(1, response(200, {{"Transfer-Encoding", "chunked"}})));
                        ASSERT_FALSE(s.send_body(1, bytes("xyz"), false));
                        Headers t;
                        t.put_field("x-t", "1");
                        // The trailer ends the message in place of an eof body call. The client
                        // reports it after the last body piece and before the finish.
                        ASSERT_FALSE(s.send_trailer(1, t, true));
                    },
                    {"1 request POST /q body Transfer-Encoding=chunked", "1 body ab", "1 body c", "1 finished",
                            "1 closed 0"},
                    {"1 response 200 body Transfer-Encoding=chunked", "1 body xyz", "1 trailer x-t=1", "1 finished",
                            "1 closed 0"}},
            {"100 then 200",
                    [](Request &r) {
                        r.set_method("POST");
                        r.headers().put_field("Content-Length", "2");
                        r.headers().put_field("Expect", "100-continue");
                    },
                    {{"hi", false}},
                    [&](Http1Server &s, Log &) {
                        // An interim answer does not use up the stream, so a second response under
                        // the same ID is accepted. The client likewise reports both heads and
                        // closes once, after the body of the 200.
                        ASSERT_FALSE(s.send_response(1, response(100, {})));
                        ASSERT_FALSE(s.send_response(1, response(200, {{"Content-Length", "2"}})));
                        ASSERT_FALSE(s.send_body(1, bytes("ok"), true));
                    },
                    {"1 request POST /q body Content-Length=2 Expect=100-continue", "1 body hi", "1 finished",
                            "1 closed 0"},
                    {"1 response 100 nobody", "1 response 200 body Content-Length=2", "1 body ok", "1 finished",
                            "1 closed 0"}},
            {"content-length 0", [](Request &) {}, {},
                    [&](Http1Server &s, Log &) { ASSERT_FALSE(s.send_response(1, response(200, {{"Content-Length", "0"}}))); },
                    {"1 request GET /q nobody", "1 closed 0"}, {"1 response 200 nobody Content-Length=0", "1 closed 0"}},
            // The HEAD answer announces a length but carries no body: the client does not wait for one.
            {"head", [](Request &r) { r.set_method("HEAD"); }, {},
                    [&](Http1Server &s, Log &) { ASSERT_FALSE(s.send_response(1, response(200, {{"Content-Length", "5"}}))); },
                    {"1 request HEAD /q nobody", "1 closed 0"}, {"1 response 200 nobody Content-Length=5", "1 closed 0"}},
            {"no framing ends with the head", [](Request &) {}, {},
                    [&](Http1Server &s, Log &) {
                        ASSERT_FALSE(s.send_response(1, response(200, {})));
                        // With neither a length nor chunked coding the server's stream is done
                        // when the head is written, so a body sent afterwards finds no stream to
                        // belong to.
                        Error<Http1Error> e = s.send_body(1, bytes("x"), true);
                        ASSERT_TRUE(e);
                        EXPECT_EQ(e->message, "There're no active streams");
                    },
                    {"1 request GET /q nobody", "1 closed 0"},
                    // Without a length the client reads to the end of the connection.
                    {"1 response 200 body"}},
            {"wrong stream id", [](Request &) {}, {},
                    [&](Http1Server &s, Log &) {
                        // A wrong ID is refused before anything is written. Stream 1 stays open,
                        // which shows in the missing "closed" event, and the client has nothing to
                        // report.
                        Error<Http1Error> e = s.send_response(2, response(200, {}));
                        ASSERT_TRUE(e);
                        EXPECT_EQ(e->message, "Invalid stream ID (2), expected 1");
                        EXPECT_EQ(e->description(), ": Invalid stream ID (2), expected 1");
                        e = s.send_body(2, bytes("x"), true);
                        ASSERT_TRUE(e);
                        EXPECT_EQ(e->message, "Invalid stream ID (2), expected 1");
                    },
                    {"1 request GET /q nobody"}, {}},
    };
    for (const Exchange &c : cases) {
        SCOPED_TRACE(c.name);
        Log client_log;
        Log server_log;
        Http1Client client{client_log.client_callbacks()};
        Http1Server server{server_log.server_callbacks()};
        Request req{HTTP_1_1, "GET", "/q"};
        c.request(req);
        auto sid = client.send_request(req);
        ASSERT_TRUE(sid.has_value());
        for (auto &[data, eof] : c.request_body) {
            // eof may be false on the last piece when a length was announced, as in the "100 then
            // 200" case, where two bytes meet the length of 2.
            ASSERT_FALSE(client.send_body(*sid, bytes(data), eof));
        }
        // The client's whole output arrives in one input call, head and body together, so the
        // request is complete before the answer starts.
        ASSERT_TRUE(is_ok<Http1Server>(server.input(bytes(client_log.output()))));
        c.answer(server, server_log);
        EXPECT_EQ(server_log.events, c.server_events);
        // When the server wrote nothing this passes an empty view, which has to count as success
        // and raise no event.
        ASSERT_TRUE(is_ok<Http1Client>(client.input(bytes(server_log.output()))));
        EXPECT_EQ(client_log.events, c.client_events);
    }
}

TEST(Http1, UpgradeStopsBothParsers) {
    Log client_log;
    Log server_log;
    Http1Client client{client_log.client_callbacks()};
    Http1Server server{server_log.server_callbacks()};
    Request req{HTTP_1_1, "GET", "/chat"};
    req.headers().put_field("Connection", "Upgrade");
    req.headers().put_field("Upgrade", "test");
    ASSERT_TRUE(client.send_request(req).has_value());
    // The extra bytes belong to the next protocol. Parsing stops behind the head and they raise no
    // body event, which the single recorded event confirms.
    auto r = server.input(bytes(client_log.output() + "RAW-BYTES"));
    ASSERT_TRUE(is_upgrade<Http1Server>(r));
    EXPECT_EQ(server_log.events, (Events{"1 request GET /chat nobody Connection=Upgrade Upgrade=test"}));

    Response resp{int32_t(HTTP_1_1), 101};
    resp.headers().put_field("Connection", "upgrade");
    resp.headers().put_field("Upgrade", "test");
    ASSERT_FALSE(server.send_response(1, resp));
    // The stream stays for the new protocol.
    EXPECT_EQ(server_log.events.size(), 1u);
    // "MORE" plays the same part on the client: the upgrade is reported and the bytes do not show
    // up as a body.
    r = client.input(bytes(server_log.output() + "MORE"));
    ASSERT_TRUE(is_upgrade<Http1Client>(r));
    // A 101 head is below 200: the stream stays open for what follows.
    EXPECT_EQ(client_log.events, (Events{"1 response 101 body Connection=upgrade Upgrade=test", "1 finished"}));

    // The next input starts a new message on the server.
    server_log.events.clear();
    ASSERT_TRUE(is_ok<Http1Server>(server.input(bytes("GET /2 HTTP/1.1\r\n\r\n"))));
    EXPECT_EQ(server_log.events, (Events{"2 request GET /2 nobody"}));
}

TEST(Http1, ChunkedOutputPieces) {
    Log log;
    Http1Server server{log.server_callbacks()};
    ASSERT_TRUE(is_ok<Http1Server>(server.input(bytes("GET / HTTP/1.1\r\n\r\n"))));
    Response r{int32_t(HTTP_1_1), 200};
    r.headers().put_field("Transfer-Encoding", "chunked");
    ASSERT_FALSE(server.send_response(1, r));
    // Drops the response head, leaving just the pieces that send_body writes.
    log.outputs.clear();
    ASSERT_FALSE(server.send_body(1, bytes("abc"), true));
    // The list is compared piece by piece: size line, data, its line break, then the last chunk
    // and the blank line that ends the message. Joining two writes would fail here although the
    // bytes on the wire stayed the same.
    EXPECT_EQ(log.outputs, (std::vector<std::string>{"3\r\n", "abc", "\r\n", "0\r\n", "\r\n"}));
    EXPECT_EQ(log.events.back(), "1 closed 0");
}

TEST(Http1, TrailerWritesTheLastChunkOnce) {
    Log log;
    Http1Client client{log.client_callbacks()};
    Request req{HTTP_1_1, "POST", "/"};
    req.headers().put_field("Transfer-Encoding", "chunked");
    uint64_t id = *client.send_request(req);
    log.outputs.clear();
    // 17 bytes, so the size line reads 11 in hexadecimal.
    ASSERT_FALSE(client.send_body(id, bytes("0123456789ABCDEFG"), false));
    Headers t;
    t.put_field("a", "1");
    // The first trailer call brings the "0" line before its field. The second adds its field
    // without another "0", and its eof adds the closing blank line.
    ASSERT_FALSE(client.send_trailer(id, t, false));
    ASSERT_FALSE(client.send_trailer(id, t, true));
    EXPECT_EQ(log.output(), "11\r\n0123456789ABCDEFG\r\n0\r\na: 1\r\na: 1\r\n\r\n");
    // An empty eof chunk after an empty chunk does not write the last chunk again.
    Log log2;
    Http1Client c2{log2.client_callbacks()};
    id = *c2.send_request(req);
    log2.outputs.clear();
    // A chunk of size zero is what ends a chunked body, so the two empty calls together may yield
    // one "0" line and one blank line, no more.
    ASSERT_FALSE(c2.send_body(id, {}, false));
    ASSERT_FALSE(c2.send_body(id, {}, true));
    EXPECT_EQ(log2.output(), "0\r\n\r\n");
}

TEST(Http1, ContentLengthBodyFinishesTheStream) {
    for (std::string body : {"12345", "12345678"}) {
        Log log;
        Http1Server server{log.server_callbacks()};
        ASSERT_TRUE(is_ok<Http1Server>(server.input(bytes("GET / HTTP/1.1\r\n\r\n"))));
        Response r{int32_t(HTTP_1_1), 200};
        r.headers().put_field("Content-Length", "5");
        ASSERT_FALSE(server.send_response(1, r));
        EXPECT_EQ(log.events.back(), "1 request GET / nobody");
        log.outputs.clear();
        ASSERT_FALSE(server.send_body(1, bytes(body.substr(0, 2)), false));
        // Two of the five announced bytes are out, so the stream must still be open.
        EXPECT_EQ(log.events.back(), "1 request GET / nobody");
        // The remaining bytes reach the announced length, and the stream closes although eof is
        // false.
        ASSERT_FALSE(server.send_body(1, bytes(body.substr(2)), false));
        EXPECT_EQ(log.events.back(), "1 closed 0");
        EXPECT_EQ(log.output(), body);
    }
}

TEST(Http1, ResponseWithoutRequestFails) {
    Log log;
    Http1Client client{log.client_callbacks()};
    auto r = client.input(bytes("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(r.has_error());
    // No request is waiting, so the callback for the start of a message fails and the parser stops
    // there. The text repeats the error name in parentheses.
    EXPECT_EQ(r.error()->message, "HPE_CB_MESSAGE_BEGIN (HPE_CB_MESSAGE_BEGIN)");
    EXPECT_TRUE(log.events.empty());
}

TEST(Http1, ParseErrorKeepsTheStream) {
    Log log;
    Http1Client client{log.client_callbacks()};
    ASSERT_TRUE(client.send_request(Request{HTTP_1_1, "GET", "/"}).has_value());
    // "zz" is not a hexadecimal chunk size, so the error comes after the head was already
    // accepted.
    auto r = client.input(bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error()->message, "HPE_INVALID_CHUNK_SIZE (HPE_INVALID_CHUNK_SIZE)");
    // The next input parses afresh, for the same stream.
    log.events.clear();
    // Stream 1 survived the error: this answer is reported under ID 1 and closes it, a 204 having
    // no body to wait for.
    ASSERT_TRUE(is_ok<Http1Client>(client.input(bytes("HTTP/1.1 204 No Content\r\n\r\n"))));
    EXPECT_EQ(log.events, (Events{"1 response 204 nobody No Content", "1 closed 0"}));
}

// A field whose value is empty does not swallow the next field's name.
TEST(Http1, EmptyValueEndsItsField) {
    Log log;
    Http1Server server{log.server_callbacks()};
    ASSERT_TRUE(is_ok<Http1Server>(server.input(bytes("GET / HTTP/1.1\r\nA:\r\nB: x\r\n\r\n"))));
    // "A=" is the field with the empty value. Had its end been missed, the two names would have
    // run together into one field.
    EXPECT_EQ(log.events, (Events{"1 request GET / nobody A= B=x"}));
}

// The end of input completes a body delimited by the connection's close.
TEST(Http1, EndOfInputCompletesCloseDelimitedBody) {
    Log log;
    Http1Client client{log.client_callbacks()};
    ASSERT_TRUE(client.send_request(Request{HTTP_1_1, "GET", "/"}).has_value());
    ASSERT_TRUE(is_ok<Http1Client>(client.input(bytes("HTTP/1.1 200 OK\r\n\r\nab"))));
    ASSERT_TRUE(is_ok<Http1Client>(client.input(bytes("cd"))));
    // A response without length or chunked coding has no visible end, so each input adds a body
    // event and nothing reports a finish yet.
    EXPECT_EQ(log.events, (Events{"1 response 200 body OK", "1 body ab", "1 body cd"}));
    ASSERT_TRUE(is_ok<Http1Client>(client.input_eof()));
    EXPECT_EQ(log.events, (Events{"1 response 200 body OK", "1 body ab", "1 body cd", "1 finished", "1 closed 0"}));

    // A close inside a length-framed body is an error, not a complete message.
    Log cut;
    Http1Client c2{cut.client_callbacks()};
    ASSERT_TRUE(c2.send_request(Request{HTTP_1_1, "GET", "/"}).has_value());
    // Nine bytes are announced and two arrive, so the later end of input falls inside the body.
    ASSERT_TRUE(is_ok<Http1Client>(c2.input(bytes("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab"))));
    auto r = c2.input_eof();
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error()->message, "HPE_INVALID_EOF_STATE (HPE_INVALID_EOF_STATE)");
    // The last event is still the body piece: neither a finish nor a close was reported for the
    // cut message.
    EXPECT_EQ(cut.events.back(), "1 body ab");
}

TEST(Http1, ServerRefusesStatusLineAndClientRefusesRequestLine) {
    Log log;
    Http1Server server{log.server_callbacks()};
    auto r = server.input(bytes("HTTP/1.1 200 OK\r\n\r\n"));
    ASSERT_TRUE(r.has_error());
    Http1Client client{log.client_callbacks()};
    // A request is pending, so the failure below is owed to the kind of start line and not to a
    // missing stream.
    ASSERT_TRUE(client.send_request(Request{HTTP_1_1, "GET", "/"}).has_value());
    r = client.input(bytes("GET / HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(r.has_error());
    EXPECT_TRUE(log.events.empty());
}

TEST(Http1, ErrorNames) {
    EXPECT_EQ(llhttp_errno_name(0), "HPE_OK");
    EXPECT_EQ(llhttp_errno_name(22), "HPE_PAUSED_UPGRADE");
    // 35 is the highest number with a name here; 36 lies past it and gives an empty string instead
    // of failing.
    EXPECT_EQ(llhttp_errno_name(35), "HPE_CB_CHUNK_EXTENSION_VALUE_COMPLETE");
    EXPECT_EQ(llhttp_errno_name(36), "");
    EXPECT_EQ(on_headers_complete_result_name(OnHeadersCompleteResult::HAS_NO_BODY_RETURN_PAUSED_UPGRADE),
            "HAS_NO_BODY_RETURN_PAUSED_UPGRADE");
}

// Trace lines show header names and values, but no credential values.
TEST(Http1, TraceLinesHideCredentials) {
    std::vector<std::string> lines;
    // The callback holds a reference to the local lines, and the logger is shared by the process,
    // so it has to be removed before this test returns.
    Logger::set_callback([&](LogLevel, std::string_view text) { lines.emplace_back(text); });
    LogLevel before = Logger::get_log_level();
    Logger::set_log_level(LOG_LEVEL_TRACE);
    Log log;
    Http1Server server{log.server_callbacks()};
    auto r = server.input(bytes("GET / HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\nCookie: sid=s3cr3t\r\n"
                                "Accept: text/plain\r\n\r\n"));
    // Level and callback are put back before the first ASSERT. A failed ASSERT returns at once and
    // would otherwise leave the logger calling into a destroyed vector.
    Logger::set_log_level(before);
    Logger::set_callback({});
    ASSERT_TRUE(is_ok<Http1Server>(r));
    std::string all;
    for (const std::string &l : lines) {
        all += l + "\n";
    }
    EXPECT_EQ(all.find("c2VjcmV0"), std::string::npos) << all;
    EXPECT_EQ(all.find("s3cr3t"), std::string::npos) << all;
    // Absence alone would also hold for an empty log. These positive checks show that header lines
    // were traced, with the marker in place of the secrets and harmless values in full.
    EXPECT_NE(all.find("H1 on_header_value: [id="), std::string::npos) << all;
    EXPECT_NE(all.find("<redacted>"), std::string::npos) << all;
    EXPECT_NE(all.find("text/plain"), std::string::npos) << all;
    // The request handed to the owner keeps the values.
    EXPECT_EQ(log.events[0], "1 request GET / nobody Authorization=Basic c2VjcmV0 Cookie=sid=s3cr3t Accept=text/plain");
}

// 1xx, 204 and 304 end at the head whatever their framing fields say: the final response
// and the next pipelined one are not taken for their body.
TEST(Http1, NoContentAndNotModifiedEndAtTheHead) {
    struct Case {
        // Wire text that answers the first request. The 1xx rows include the final response too,
        // since an interim head does not complete the request.
        const char *head;
        Events first;
    };
    const Case cases[] = {
            {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
                    {"1 response 204 nobody No Content Content-Length=5", "1 closed 0"}},
            {"HTTP/1.1 304 Not Modified\r\nContent-Length: 40\r\n\r\n",
                    {"1 response 304 nobody Not Modified Content-Length=40", "1 closed 0"}},
            {"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
                    {"1 response 304 nobody Not Modified Transfer-Encoding=chunked", "1 closed 0"}},
            {"HTTP/1.1 102 Processing\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                    {"1 response 102 nobody Processing Content-Length=5", "1 response 200 body OK Content-Length=2",
                            "1 body ok", "1 finished", "1 closed 0"}},
            {"HTTP/1.1 102 Processing\r\nTransfer-Encoding: chunked\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                    {"1 response 102 nobody Processing Transfer-Encoding=chunked", "1 response 200 body OK Content-Length=2",
                            "1 body ok", "1 finished", "1 closed 0"}},
            // Without Upgrade a 101 switches nothing: an informational answer like the others.
            {"HTTP/1.1 101 Switching Protocols\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                    {"1 response 101 nobody Switching Protocols Content-Length=5",
                            "1 response 200 body OK Content-Length=2", "1 body ok", "1 finished", "1 closed 0"}},
            {"HTTP/1.1 101 Switching Protocols\r\nTransfer-Encoding: chunked\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                    {"1 response 101 nobody Switching Protocols Transfer-Encoding=chunked",
                            "1 response 200 body OK Content-Length=2", "1 body ok", "1 finished", "1 closed 0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.head);
        Log log;
        Http1Client client{log.client_callbacks()};
        // Two requests are pipelined so that the bytes behind the first answer have an owner. If
        // the length of 5 on the 204 were obeyed, "HTTP/" of the next status line would be
        // swallowed as body.
        ASSERT_TRUE(client.send_request(Request{HTTP_1_1, "GET", "/a"}).has_value());
        ASSERT_TRUE(client.send_request(Request{HTTP_1_1, "GET", "/b"}).has_value());
        std::string wire = std::string(c.head) + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        ASSERT_TRUE(is_ok<Http1Client>(client.input(bytes(wire))));
        Events expected = c.first;
        // The same four events are expected in each row: the second answer must come out whole and
        // under stream 2.
        expected.insert(expected.end(),
                {"2 response 200 body OK Content-Length=2", "2 body ok", "2 finished", "2 closed 0"});
        EXPECT_EQ(log.events, expected);
    }
}

// CR, LF or NUL in any text of a head would end its line early and let the rest pass for a
// second message: refused, and nothing is written.
TEST(Http1, LineBreaksInAHeadAreRefused) {
    using Spoil = std::function<void(Request &, const std::string &)>;
    // The first element is also the wording expected in the error message, so it must match the
    // session's name for that part.
    const std::pair<std::string, Spoil> request_parts[] = {
            {"method", [](Request &r, const std::string &t) { r.set_method(t); }},
            {"path", [](Request &r, const std::string &t) { r.set_path("/" + t); }},
            {"scheme", [](Request &r, const std::string &t) { r.set_scheme(t); }},
            {"authority", [](Request &r, const std::string &t) { r.set_authority(t); }},
            {"field name", [](Request &r, const std::string &t) { r.headers().put_field("x-" + t, "1"); }},
            {"field value", [](Request &r, const std::string &t) { r.headers().put_field("x-a", t); }},
    };
    using SpoilResponse = std::function<void(Response &, const std::string &)>;
    const std::pair<std::string, SpoilResponse> response_parts[] = {
            {"status text", [](Response &r, const std::string &t) { r.set_status_string(t); }},
            {"field name", [](Response &r, const std::string &t) { r.headers().put_field(t, "1"); }},
            {"field value", [](Response &r, const std::string &t) { r.headers().put_field("x-a", "1" + t); }},
    };
    // CRLF, a lone LF, a lone CR and NUL. The last needs an explicit length of 3, because
    // construction from the literal alone would stop at the NUL.
    const std::string texts[] = {"x\r\nGET /evil HTTP/1.1", "x\ny", "x\ry", std::string("x\0y", 3)};
    for (const std::string &text : texts) {
        // PrintToString escapes the control characters, so a failing case stays readable in the
        // trace.
        SCOPED_TRACE(testing::PrintToString(text));
        for (const auto &[part, spoil] : request_parts) {
            SCOPED_TRACE(part);
            // A fresh log and session for each combination keep the empty output and the stream
            // number independent of earlier rounds.
            Log log;
            Http1Client client{log.client_callbacks()};
            Request request{HTTP_1_1, "GET", "/"};
            spoil(request, text);
            auto r = client.send_request(request);
            ASSERT_TRUE(r.has_error());
            EXPECT_EQ(r.error()->message, "CR, LF or NUL in the " + part);
            EXPECT_TRUE(log.outputs.empty());
            // No stream was made: the next request is stream 1.
            EXPECT_EQ(*client.send_request(Request{HTTP_1_1, "GET", "/"}), 1u);
        }
        for (const auto &[part, spoil] : response_parts) {
            SCOPED_TRACE(part);
            Log log;
            Http1Server server{log.server_callbacks()};
            ASSERT_TRUE(is_ok<Http1Server>(server.input(bytes("GET / HTTP/1.1\r\n\r\n"))));
            Response response{int32_t(HTTP_1_1), 200};
            spoil(response, text);
            Error<Http1Error> e = server.send_response(1, response);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->message, "CR, LF or NUL in the " + part);
            EXPECT_TRUE(log.outputs.empty());
            // The stream still waits for an answer that can be sent; so does its trailer.
            Response chunked{int32_t(HTTP_1_1), 200};
            // Chunked coding keeps the stream open after the head; without any framing it would
            // close there and no trailer could be tried.
            chunked.headers().put_field("Transfer-Encoding", "chunked");
            ASSERT_FALSE(server.send_response(1, chunked));
            // Clears the accepted head, so that the next emptiness check concerns the trailer
            // alone.
            log.outputs.clear();
            Headers trailer;
            trailer.put_field("x-t", text);
            e = server.send_trailer(1, trailer, true);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->message, "CR, LF or NUL in the field value");
            // Even the "0" line that precedes a trailer is held back when a field is refused.
            EXPECT_TRUE(log.outputs.empty());
            // No "closed" event despite eof being true: the refused trailer did not end the
            // stream.
            EXPECT_EQ(log.events, (Events{"1 request GET / nobody"}));
        }
    }
}
