/*
 * Checks the free functions that build the head of a CONNECT request, print heads to the log and
 * turn a proxy's answer into an error. Plain values go in and the returned head, string or error
 * is compared, so no loop or socket is involved. Credentials travel from make_credentials() into
 * make_connect_request(), and one test follows such a head on into connect_request_to_log().
 * Answers are judged on their status and, for a refused CONNECT, on warning fields as well.
 */
#include "upstreams/connect_request.h"

#include <gtest/gtest.h>

#include "vpn/vpn_error_codes.h"

using namespace qv;

namespace {

// A reserved name counts only as a whole, so "_udp2.example.org" passes while "_udp2" does not,
// and letter case makes no difference ("_UDP2", "_Check"). CR, LF or NUL at any position refuses
// the name.
TEST(ConnectRequest, ClientHostNamesThatBreakTheHeadOrNameAPseudoHostAreRefused) {
    struct Case {
        // Has to be std::string: the last name holds a NUL and is built with an explicit length,
        // which a plain C string would lose.
        std::string host;
        bool allowed;
    } cases[] = {
            {"example.org", true},
            {"_udp2.example.org", true},
            {"_Check", false},
            {"_UDP2", false},
            {"", true},
            {"_udp2", false},
            {"_check", false},
            {"_icmp", false},
            {"a\r\nx-injected: 1", false},
            {"host\n", false},
            {"\rhost", false},
            {std::string("ho\0st", 6), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(is_client_host_name_allowed(c.host), c.allowed);
    }
}

// The authority is host:port, with brackets around an IPv6 address, but a name with port 0 is
// written bare: {"_check", 0} gives "_check". Letter case of the host is kept.
TEST(ConnectRequest, Head) {
    std::string credentials = make_credentials("user", "pass");
    struct Case {
        TunnelAddress destination;
        std::string app;
        std::string authority;
        // "Linux " followed by the app name; an empty name turns into "unknown".
        std::string agent;
    } cases[] = {
            {NamePort{"example.org", 443}, "curl", "example.org:443", "Linux curl"},
            {NamePort{"_check", 0}, "", "_check", "Linux unknown"},
            {NamePort{"_udp2", 0}, "_udp2", "_udp2", "Linux _udp2"},
            {SocketAddress("192.0.2.1", 80), "x", "192.0.2.1:80", "Linux x"},
            {SocketAddress("2001:db8::1", 8443), "x", "[2001:db8::1]:8443", "Linux x"},
            {NamePort{"Mixed.Case", 1}, "x", "Mixed.Case:1", "Linux x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.authority);
        auto head = make_connect_request(0x200, c.destination, c.app, credentials);
        // ASSERT, since the lines below dereference head; the size check further down guards the
        // indexing in the same way.
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(head->version, 0x200u);
        EXPECT_EQ(head->status_code, 0);
        EXPECT_EQ(head->method, "CONNECT");
        EXPECT_EQ(head->authority, c.authority);
        // CONNECT names its target by authority alone, so scheme and path stay empty.
        EXPECT_TRUE(head->scheme.empty());
        EXPECT_TRUE(head->path.empty());
        ASSERT_EQ(head->fields.size(), 2u);
        EXPECT_EQ(head->fields[0].name, "user-agent");
        EXPECT_EQ(head->fields[0].value, c.agent);
        EXPECT_EQ(head->fields[1].name, "proxy-authorization");
        EXPECT_EQ(head->fields[1].value, "Basic dXNlcjpwYXNz");
    }
    EXPECT_EQ(make_connect_request(0x300, NamePort{"a", 1}, "", credentials)->version, 0x300u);
}

// The limit of 509 bytes covers the whole value: "Linux " takes 6, so 503 of the 600 x's remain. A
// name that is too long is cut, whereas a forbidden byte refuses the whole request.
TEST(ConnectRequest, UserAgentLimitAndForbiddenBytes) {
    auto head = make_connect_request(0x200, NamePort{"a", 1}, std::string(600, 'x'), "");
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->fields[0].value.size(), 509u);
    EXPECT_EQ(head->fields[0].value, "Linux " + std::string(503, 'x'));
    // The name becomes a header value: a line break or NUL would smuggle in more of the head.
    for (std::string bad : {std::string("app\r\nx-evil: 1"), std::string("app\nx"), std::string("app\rx"), std::string("a\0b", 3)}) {
        EXPECT_FALSE(make_connect_request(0x200, NamePort{"a", 1}, bad, "").has_value());
    }
}

// User and password are joined by a colon before encoding. "user:pass" is 9 bytes and gives 12
// characters without padding; "ab:c" is 4 bytes and needs two '=' to fill 8.
TEST(ConnectRequest, Credentials) {
    struct Case {
        std::string user, password, base64;
    } cases[] = {
            {"user", "pass", "dXNlcjpwYXNz"},
            {"", "", "Og=="},
            {"a:b", "c:d", "YTpiOmM6ZA=="}, // colons are sent as they are
            {"ab", "c", "YWI6Yw=="},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(make_credentials(c.user, c.password), c.base64) << c.user;
    }
}

TEST(ConnectRequest, LogNeverShowsCredentials) {
    auto head = *make_connect_request(0x200, NamePort{"example.org", 443}, "app", make_credentials("user", "secret"));
    // Two more fields in other spellings: stripping must ignore the case of the name and reach
    // repeated fields, not just the first one.
    head.fields.push_back({"Proxy-Authorization", "Basic c2VjcmV0"});
    head.fields.push_back({"PROXY-AUTHORIZATION", "Basic c2VjcmV0"});
    std::string text = connect_request_to_log(head);
    EXPECT_EQ(text.find("c2VjcmV0"), text.npos) << text;
    EXPECT_EQ(text.find("dXNlcjpzZWNyZXQ="), text.npos) << text;
    EXPECT_NE(text.find("proxy-authorization: Basic __stripped__"), text.npos) << text;
    // rfind() with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(text.rfind("CONNECT ", 0), 0u) << text;
    EXPECT_NE(text.find("example.org:443"), text.npos) << text;
    EXPECT_NE(text.find("user-agent: Linux app"), text.npos) << text;

    // The same function prints answers. proxy-authenticate resembles the stripped name but holds
    // no credentials, so its value must stay readable.
    HttpHeaders response;
    response.version = 0x200;
    response.status_code = 407;
    response.fields.push_back({"proxy-authenticate", "Basic"});
    std::string logged = connect_request_to_log(response);
    EXPECT_NE(logged.find("407"), logged.npos) << logged;
    EXPECT_NE(logged.find("proxy-authenticate: Basic"), logged.npos) << logged;
}

// 111 is the fallback. Only a 502 whose X-Warning is exactly 301 or 302 gets 101 or 110, and an
// x-tarsel-vpn-error field cancels even that. The number is parsed strictly, with no sign or
// blank. 4294967597 is 2^32 + 301, so a parser that wrapped at 32 bits would wrongly return 101.
// Of two X-Warning fields the first decides.
TEST(ConnectRequest, RefusedConnectJudgement) {
    struct Case {
        const char *name;
        int status;
        std::vector<HttpHeaderField> fields;
        int code;
    } cases[] = {
            {"403", 403, {}, 111},
            {"404 with a warning", 404, {{"X-Warning", "301"}}, 111},
            {"502 bare", 502, {}, 111},
            {"502 empty warning", 502, {{"X-Warning", ""}}, 111},
            {"502 301", 502, {{"X-Warning", "301"}}, 101},
            {"502 302", 502, {{"x-warning", "302"}}, 110},
            {"502 other number", 502, {{"X-Warning", "303"}}, 111},
            {"502 vpn error, lower case", 502, {{"x-tarsel-vpn-error", "1"}, {"X-Warning", "301"}}, 111},
            {"502 trailing blank", 502, {{"X-Warning", "301 "}}, 111},
            {"502 plus sign", 502, {{"X-Warning", "+301"}}, 111},
            {"502 minus", 502, {{"X-Warning", "-301"}}, 111},
            {"502 leading blank", 502, {{"X-Warning", " 301"}}, 111},
            {"502 overflow", 502, {{"X-Warning", "4294967597"}}, 111},
            {"502 first field counts", 502, {{"X-Warning", "302"}, {"X-Warning", "301"}}, 110},
    };
    for (const Case &c : cases) {
        HttpHeaders response;
        response.status_code = c.status;
        response.fields = c.fields;
        VpnError error = judge_refused_connect(response);
        EXPECT_EQ(error.code, c.code) << c.name;
        EXPECT_STREQ(error.text, "Bad response status") << c.name;
    }
}

// Among these statuses only 200 yields no error; 407 has its own code and text, and even the
// interim status 100 counts as a failure.
TEST(ConnectRequest, HealthCheckJudgement) {
    struct Case {
        int status;
        int code; ///< -1: no failure
        const char *text;
    } cases[] = {
            {200, -1, nullptr},
            {407, VPN_EC_AUTH_REQUIRED, "Authorization Required"},
            {403, VPN_EC_ERROR, "Bad response code"},
            {502, VPN_EC_ERROR, "Bad response code"},
            {100, VPN_EC_ERROR, "Bad response code"},
    };
    for (const Case &c : cases) {
        HttpHeaders response;
        response.status_code = c.status;
        std::optional<VpnError> failure = judge_health_check_response(response);
        // The success case has to leave here, because the checks below dereference failure.
        if (c.code < 0) {
            EXPECT_FALSE(failure.has_value()) << c.status;
            continue;
        }
        ASSERT_TRUE(failure.has_value()) << c.status;
        EXPECT_EQ(failure->code, c.code) << c.status;
        EXPECT_STREQ(failure->text, c.text) << c.status;
    }
}

} // namespace
