/*
 * Exercises the header list and the request and response types: looking up, removing and erasing
 * fields, the name and value sequence drawn from a message, its printed forms, version packing and
 * the building of messages from received fields. A test fills a message by hand, passes it through
 * one view or formatter and compares the result with literal text. The pairs helper copies
 * borrowed names and values into strings of its own, so that a whole sequence, order included,
 * compares in one step.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/headers.h"

using namespace qv::http;

namespace {

// The copies are made while the source still lives: a temporary Request passed by a caller lasts
// to the end of the full expression, and the result stays usable after it.
std::vector<std::pair<std::string, std::string>> pairs(NameValueRange range) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const NameValue &nv : range) {
        out.emplace_back(nv.name, nv.value);
    }
    return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

} // namespace

TEST(Headers, LookupsFoldAsciiCaseAndKeepOrder) {
    Headers h;
    h.put_field("Accept", "a");
    h.put_field("accept", "b");
    h.put_field("X-\xC4", "c"); // bytes above ASCII compare as they are
    EXPECT_EQ(h.size(), 3u);
    EXPECT_EQ(h.get_field("ACCEPT"), "a");
    // 0xC4 and 0xE4 differ just in bit 0x20, the bit that separates ASCII upper and lower case. A
    // fold that flipped it without checking for a letter would match here.
    EXPECT_FALSE(h.get_field("x-\xE4").has_value());
    // A prefix of a stored name is no match; the lengths have to agree too.
    EXPECT_FALSE(h.get_field("Accep").has_value());
    std::vector<std::string> values(h.get_fields("accept").begin(), h.get_fields("accept").end());
    EXPECT_EQ(values, (std::vector<std::string>{"a", "b"}));
    // An absent field reads as an empty string here, so telling it from a field with an empty
    // value takes get_field or has_field.
    EXPECT_EQ(h.get_field_value("missing"), "");
    EXPECT_FALSE(h.has_field("missing"));
    EXPECT_TRUE(h.has_field("x-\xC4"));
}

TEST(Headers, RemoveFieldIsCaseSensitive) {
    Headers h;
    h.put_field("Accept", "a");
    h.put_field("accept", "b");
    // Removal compares names exactly, unlike the lookups, so one of the two spellings goes and the
    // other stays. The result is the number of fields removed.
    EXPECT_EQ(h.remove_field("accept"), 1u);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h.begin()->name, "Accept");
    EXPECT_EQ(h.remove_field("nothing"), 0u);
    EXPECT_EQ(h.size(), 1u);
}

TEST(Headers, EraseFieldReturnsTheNextMatch) {
    Headers h;
    h.put_field("a", "1");
    h.put_field("b", "2");
    h.put_field("A", "3");
    auto range = h.get_fields("a");
    // Erasing "a" leaves b, A. The returned iterator steps over "b", which does not match, and
    // lands on "A", whose value is "3".
    auto next = h.erase_field(range.begin());
    // The end is asked for again after the erasure instead of being taken from the earlier range,
    // which was made for the longer list.
    ASSERT_NE(next, h.get_fields("a").end());
    EXPECT_EQ(*next, "3");
    *next = "33";
    EXPECT_EQ(h.get_field_value("A"), "33");
    next = h.erase_field(next);
    // With no match left the result equals the end of the matches, although the list still holds
    // "b".
    EXPECT_EQ(next, h.get_fields("a").end());
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h.begin()->value, "2");
}

TEST(Headers, TakeHeadersKeepsTheFlag) {
    Request r{HTTP_1_1, "GET", "/"};
    r.headers().put_field("a", "b");
    r.headers().set_has_body(true);
    Headers taken = r.take_headers();
    // The fields move out, but the body flag stays on the source as well as going with the taken
    // list.
    EXPECT_EQ(r.headers().size(), 0u);
    EXPECT_TRUE(r.headers().has_body());
    EXPECT_EQ(taken.size(), 1u);
    EXPECT_TRUE(taken.has_body());
}

TEST(Messages, NameValuesSkipEmptyPseudoHeaders) {
    Request r{HTTP_2, "GET", "/q"};
    r.headers().put_field("Connection", "close");
    // Scheme and authority are unset and therefore left out. Ordinary fields follow the
    // pseudo-headers with their spelling kept.
    EXPECT_EQ(pairs(r.name_values()), (Pairs{{":method", "GET"}, {":path", "/q"}, {"Connection", "close"}}));

    Request full{HTTP_2, "POST", "/p"};
    full.set_scheme("https");
    full.set_authority("h:443");
    // The setters ran scheme then authority, yet :path comes between them: the order is fixed by
    // the sequence, not by the calls.
    EXPECT_EQ(pairs(full.name_values()),
            (Pairs{{":method", "POST"}, {":scheme", "https"}, {":path", "/p"}, {":authority", "h:443"}}));
    EXPECT_TRUE(pairs(Request{HTTP_2}.name_values()).empty());
    EXPECT_TRUE(pairs(NameValueRange{}).empty());

    Response resp{int32_t(HTTP_2)};
    resp.headers().put_field("a", "1");
    // Unlike the request's pseudo-headers, :status is present even while its text is empty, which
    // is the state after construction from a version alone.
    EXPECT_EQ(pairs(resp.name_values()), (Pairs{{":status", ""}, {"a", "1"}}));
    resp.set_status_code(404);
    EXPECT_EQ(pairs(resp.name_values()), (Pairs{{":status", "404"}, {"a", "1"}}));
}

TEST(Messages, StatusTextFollowsTheVersion) {
    EXPECT_EQ(Response(int32_t(HTTP_2), 404).status_string(), "404");
    EXPECT_EQ(Response(int32_t(HTTP_1_1), 404).status_string(), "");
    Response r{int32_t(HTTP_1_1), 200};
    r.set_status_string("OK");
    r.set_status_code(201);
    // For HTTP/1.1 the text is a separate reason phrase, so changing the code from 200 to 201
    // leaves "OK" in place. For HTTP/2 and HTTP/3 the text is the code's digits and follows it.
    EXPECT_EQ(r.status_string(), "OK");
    Response h3{int32_t(HTTP_3), 200};
    h3.set_status_code(-5);
    EXPECT_EQ(h3.status_string(), "-5");
    Response plain{int32_t(HTTP_2)};
    EXPECT_EQ(plain.status_code(), 200);
    EXPECT_EQ(plain.status_string(), "");
}

TEST(Messages, TextForms) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // With neither method nor path set, the printed request line falls back to OPTIONS and *.
    Request options{HTTP_1_1};
    Request connect{HTTP_2, "CONNECT"};
    connect.set_authority("h:443");
    // CONNECT prints the authority as its target. When that is empty a placeholder takes its
    // place, while scheme and path still get lines of their own.
    Request connect_empty{HTTP_2, "CONNECT"};
    connect_empty.set_scheme("https");
    connect_empty.set_path("/x");
    Request get2{HTTP_3, "GET"};
    get2.set_scheme("https");
    get2.set_authority("example.org");
    get2.headers().put_field("accept", "*/*");
    Request get1{HTTP_1_0, "GET", "/a"};
    get1.headers().put_field("Host", "h");
    get1.headers().put_field("X", "y");
    Response ok{int32_t(HTTP_1_1), 200};
    ok.set_status_string("OK");
    Response ok_field = Response{int32_t(HTTP_1_1), 200};
    ok_field.set_status_string("OK");
    ok_field.headers().put_field("a", "b");
    // With no reason phrase the line ends right after the code, without a trailing space.
    Response no_reason{int32_t(HTTP_1_1), 204};
    Response h2{int32_t(HTTP_2), 200};
    Headers empty;
    Headers two;
    two.put_field("a", "1");
    two.put_field("b", "2");
    // The texts are formatted while this table is being built, so the messages above must be
    // complete by then. An empty header list prints one bare line break, and a filled one prints
    // its lines without a closing blank line.
    const Case cases[] = {
            {format_request(options), "OPTIONS * HTTP/1.1\r\n\r\n"},
            {format_request(connect), "CONNECT h:443 HTTP/2.0\r\n\r\n"},
            {format_request(connect_empty), "CONNECT <empty :authority> HTTP/2.0\r\n:scheme: https\r\n:path: /x\r\n\r\n"},
            {format_request(get2),
                    "GET <empty :path> HTTP/3.0\r\n:scheme: https\r\n:authority: example.org\r\naccept: */*\r\n\r\n"},
            {format_request(get1), "GET /a HTTP/1.0\r\nHost: h\r\nX: y\r\n\r\n"},
            {format_response(ok), "HTTP/1.1 200 OK\r\n\r\n"},
            {format_response(ok_field), "HTTP/1.1 200 OK\r\na: b\r\n\r\n"},
            {format_response(no_reason), "HTTP/1.1 204\r\n\r\n"},
            {format_response(h2), "HTTP/2.0 200\r\n\r\n"},
            {format_headers(empty), "\r\n"},
            {format_headers(two), "a: 1\r\nb: 2\r\n"},
            {fmt::format("{}", ok), "HTTP/1.1 200 OK\r\n\r\n"},
            {fmt::format("{}", two), "a: 1\r\nb: 2\r\n"},
            {fmt::format("{}", options), "OPTIONS * HTTP/1.1\r\n\r\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.text, c.expected);
    }
}

// The wire form stays exact; only the log form hides credentials.
TEST(Messages, LogFormsRedactCredentials) {
    Request r{HTTP_1_1, "GET", "/"};
    r.headers().put_field("Authorization", "Basic c2VjcmV0");
    r.headers().put_field("proxy-authorization", "x");
    r.headers().put_field("Cookie", "id=1");
    r.headers().put_field("Accept", "*/*");
    EXPECT_EQ(format_request(r),
            "GET / HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\nproxy-authorization: x\r\nCookie: id=1\r\n"
            "Accept: */*\r\n\r\n");
    // The name stays and the whole value is replaced, for names with and without capitals; Accept
    // passes through unchanged.
    EXPECT_EQ(format_request_for_log(r),
            "GET / HTTP/1.1\r\nAuthorization: <redacted>\r\nproxy-authorization: <redacted>\r\n"
            "Cookie: <redacted>\r\nAccept: */*\r\n\r\n");
}

TEST(Messages, VersionPacking) {
    // The major number sits in the high byte and the minor in the low one: 1 * 256 + 1 = 257, and
    // 768 = 3 * 256 gives major 3.
    EXPECT_EQ(http_version_make(1, 1), 257u);
    EXPECT_EQ(http_version_make(255, 255), 65535u);
    EXPECT_EQ(http_version_get_major(768), 3u);
    EXPECT_EQ(http_version_get_minor(257), 1u);
}

TEST(Messages, ReceivedFieldsBuildMessages) {
    Request req{HTTP_2};
    apply_request_field(req, "x-a", "1");
    apply_request_field(req, ":method", "GET");
    apply_request_field(req, ":method", "POST");
    apply_request_field(req, ":protocol", "websocket");
    apply_request_field(req, ":path", "/");
    EXPECT_EQ(req.method(), "POST");
    EXPECT_EQ(req.path(), "/");
    // The repeated :method overwrote the first. The two fields counted are x-a and :protocol,
    // which has no member of its own in the request and is kept as an ordinary field.
    EXPECT_EQ(req.headers().size(), 2u);
    EXPECT_EQ(req.headers().get_field_value(":protocol"), "websocket");

    struct StatusCase {
        const char *value;
        bool accepted;
        int32_t code;
    };
    // The whole text has to be digits that fit 32 unsigned bits: 4294967295 is the largest and
    // reads as -1 in int32_t, one more is refused. A refused value leaves the default 200.
    const StatusCase statuses[] = {{"204", true, 204}, {"", false, 200}, {"+1", false, 200}, {"2 0", false, 200},
            {"4294967295", true, -1}, {"4294967296", false, 200}, {"0042", true, 42}};
    for (const StatusCase &c : statuses) {
        Response resp{int32_t(HTTP_2)};
        EXPECT_EQ(apply_response_field(resp, ":status", c.value), c.accepted) << c.value;
        EXPECT_EQ(resp.status_code(), c.code) << c.value;
    }
    Response resp{int32_t(HTTP_2)};
    apply_response_field(resp, ":status", "204");
    EXPECT_EQ(resp.status_string(), "204");
}
