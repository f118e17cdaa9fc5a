/*
 * Checks how HttpHeaders is filled from name and value pairs, searched, and turned into HTTP/1
 * text or an HTTP/2 name-value list. No session is involved: each test builds a head, passes it to
 * the functions and compares the exact result. The helpers build request and response heads and
 * make the binary list comparable as strings.
 */
#include <string>

#include <gtest/gtest.h>

#include "net/http_headers.h"

using qv::HttpHeaders;

namespace {

std::string bytes(const std::vector<uint8_t> &v) {
    return {v.begin(), v.end()};
}

// Keeps the order and any duplicates of the list, so comparisons cover both.
std::vector<std::pair<std::string, std::string>> nv(const HttpHeaders &h) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &[n, v] : http_headers_to_nv_list(&h)) {
        out.emplace_back(bytes(n), bytes(v));
    }
    return out;
}

// Leaves the status unset, which is what makes the functions treat the head as a request. The
// scheme has to be filled in by the test.
HttpHeaders request(uint32_t version, std::string method, std::string path, std::string authority) {
    HttpHeaders h;
    h.version = version;
    h.method = std::move(method);
    h.path = std::move(path);
    h.authority = std::move(authority);
    return h;
}

HttpHeaders response(uint32_t version, int status, std::string reason) {
    HttpHeaders h;
    h.version = version;
    h.status_code = status;
    h.status_string = std::move(reason);
    return h;
}

} // namespace

TEST(HttpHeaders, PutFieldStatusParsing) {
    struct Case {
        const char *value;
        int status;
    };
    // The whole value must be a decimal number that fits an int, with a minus sign allowed. A
    // trailing letter, a leading space, a plus sign, an empty value or an overflow such as
    // 99999999999 gives 0, not a partial result.
    const Case cases[] = {{"200", 200}, {"-7", -7}, {"20x", 0}, {"", 0}, {"99999999999", 0}, {" 200", 0}, {"+1", 0}};
    for (const Case &c : cases) {
        HttpHeaders h;
        http_headers_put_field(&h, ":status", c.value);
        EXPECT_EQ(h.status_code, c.status) << c.value;
        // A status that cannot be parsed is dropped and does not end up among the ordinary fields.
        EXPECT_TRUE(h.fields.empty()) << c.value;
    }
}

TEST(HttpHeaders, PutFieldPseudoHeadersLandInMembers) {
    HttpHeaders h;
    http_headers_put_field(&h, ":method", "GET");
    // The later value replaces the earlier one.
    http_headers_put_field(&h, ":method", "CONNECT");
    http_headers_put_field(&h, ":scheme", "https");
    http_headers_put_field(&h, ":authority", "example.org:443");
    http_headers_put_field(&h, ":path", "/x");
    http_headers_put_field(&h, ":protocol", "websocket");
    http_headers_put_field(&h, "", "empty-name");
    EXPECT_EQ(h.method, "CONNECT");
    EXPECT_EQ(h.scheme, "https");
    EXPECT_EQ(h.authority, "example.org:443");
    EXPECT_EQ(h.path, "/x");
    // Pseudo-headers without a member of their own, such as :protocol, are kept as ordinary
    // fields, and so is an empty name.
    ASSERT_EQ(h.fields.size(), 2u);
    EXPECT_EQ(h.fields[0].name, ":protocol");
    EXPECT_EQ(h.fields[0].value, "websocket");
    EXPECT_EQ(h.fields[1].name, "");
}

TEST(HttpHeaders, GetAndRemoveIgnoreCase) {
    HttpHeaders h;
    http_headers_put_field(&h, "Content-Length", "5");
    http_headers_put_field(&h, "X-A", "1");
    http_headers_put_field(&h, "Keep", "k1");
    http_headers_put_field(&h, "x-a", "2");
    http_headers_put_field(&h, "X-A", "3");
    http_headers_put_field(&h, "Keep", "k2");
    EXPECT_EQ(http_headers_get_field(&h, "content-length"), "5");
    // Of the three values stored under this name, the lookup returns the first.
    EXPECT_EQ(http_headers_get_field(&h, "x-A"), "1");
    // A name that is only a prefix of a stored one does not match.
    EXPECT_FALSE(http_headers_get_field(&h, "content-lengt").has_value());
    EXPECT_TRUE(http_headers_has_field(&h, "KEEP"));

    // Removes all three spellings at once and keeps the order of the remaining fields, including
    // both "Keep" entries.
    http_headers_remove_field(&h, "x-a");
    ASSERT_EQ(h.fields.size(), 3u);
    EXPECT_EQ(h.fields[0].name, "Content-Length");
    EXPECT_EQ(h.fields[1].value, "k1");
    EXPECT_EQ(h.fields[2].value, "k2");
    EXPECT_FALSE(http_headers_has_field(&h, "X-A"));
}

TEST(HttpHeaders, Http1Text) {
    struct Case {
        const char *what;
        HttpHeaders head;
        std::string text;
    };
    HttpHeaders connect = request(0x101, "CONNECT", "example.org:443", "example.org:443");
    connect.fields = {{"Proxy-Authorization", "Basic eA=="}};
    HttpHeaders host_given = request(0x101, "GET", "/", "a.example");
    // A host field given by the caller, in whatever case, replaces the line that would be made
    // from the authority, so Host appears only once.
    host_given.fields = {{"host", "b.example"}};
    // An empty method becomes OPTIONS and an empty path becomes "*". Without an authority there is
    // no Host line.
    HttpHeaders options = request(0x101, "", "", "");
    // Without a reason phrase the status line ends right after the code, with no trailing space.
    HttpHeaders no_reason = response(0x101, 204, "");
    HttpHeaders reason = response(0x100, 200, "OK");
    // A set status makes the head a response, so the method is not written. The authority still
    // produces a Host line.
    reason.method = "GET";
    reason.authority = "ignored.example";
    reason.fields = {{"Connection", "close"}};
    const Case cases[] = {
            {"connect", connect,
                    "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\nProxy-Authorization: Basic eA==\r\n\r\n"},
            {"host field wins", host_given, "GET / HTTP/1.1\r\nhost: b.example\r\n\r\n"},
            {"empty request", options, "OPTIONS * HTTP/1.1\r\n\r\n"},
            {"no reason phrase", no_reason, "HTTP/1.1 204\r\n\r\n"},
            {"response", reason, "HTTP/1.0 200 OK\r\nHost: ignored.example\r\nConnection: close\r\n\r\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(http_headers_to_http1_message(&c.head, false), c.text) << c.what;
    }
    // In the one-line form each CRLF becomes one space, so the blank line that ends the head shows
    // up as two spaces.
    EXPECT_EQ(http_headers_to_http1_message(&connect, true),
            "CONNECT example.org:443 HTTP/1.1 Host: example.org:443 Proxy-Authorization: Basic eA==  ");
    // A null head gives an empty string.
    EXPECT_EQ(http_headers_to_http1_message(nullptr, false), "");
}

TEST(HttpHeaders, NameValueList) {
    HttpHeaders connect = request(0x200, "CONNECT", "", "example.org:443");
    connect.fields = {{"Connection", "keep-alive"}, {"user-agent", "t"}, {"Transfer-Encoding", "chunked"},
            {"X-Case", "V a l"}};
    using List = std::vector<std::pair<std::string, std::string>>;
    // Connection and Transfer-Encoding are left out, as HTTP/2 does not allow them. The empty
    // scheme and path produce no entries, and other names keep their case.
    EXPECT_EQ(nv(connect), (List{{":method", "CONNECT"}, {":authority", "example.org:443"}, {"user-agent", "t"},
                                   {"X-Case", "V a l"}}));

    HttpHeaders get = request(0x200, "GET", "/p", "h");
    get.scheme = "https";
    EXPECT_EQ(nv(get), (List{{":method", "GET"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/p"}}));

    // A response carries only its status, whatever else is filled in.
    HttpHeaders response = get;
    // A non-zero status switches the list to a response, although the method, scheme, authority
    // and path copied from the request are still set.
    response.status_code = 407;
    response.fields = {{"proxy-authenticate", "Basic"}};
    EXPECT_EQ(nv(response), (List{{":status", "407"}, {"proxy-authenticate", "Basic"}}));

    // Connection fields are dropped from HTTP/2 but kept in the HTTP/1 text.
    EXPECT_NE(http_headers_to_http1_message(&connect, false).find("Connection: keep-alive\r\n"), std::string::npos);
}

TEST(HttpHeaders, VersionPacking) {
    static_assert(http_make_version(1, 1) == 0x101);
    // The major number sits in bits 8 to 15 and the minor one in the low 8 bits, each cut to 8
    // bits: 0x102 becomes 0x02 and 0x1ff becomes 0xff, giving 0x2ff.
    static_assert(http_make_version(0x102, 0x1ff) == 0x2ff);
    static_assert(http_version_major(0x300) == 3 && http_version_minor(0x300) == 0);
    // Bits above the major byte are ignored: 0x1fe01 shifted down by 8 is 0x1fe, and its low byte
    // is 0xfe.
    static_assert(http_version_major(0x1fe01) == 0xfe && http_version_minor(0x1fe01) == 1);
}
