#include <gtest/gtest.h>

#include "dns/upstream/doh/doh_text_forms.h"

using namespace qv;
using namespace qv::dns;

TEST(DohTextForms, Requests) {
    struct Case {
        http::Request request;
        std::string text;
    };
    http::Request get3(http::HTTP_3, "GET", "/dns-query?dns=AAA");
    http::Request get2(http::HTTP_2, "GET", "/q");
    get2.set_scheme("https");
    get2.set_authority("dns.example");
    get2.headers().put_field("accept", "application/dns-message");
    get2.headers().put_field("authorization", "Basic c2VjcmV0");
    http::Request connect(http::HTTP_2, "CONNECT");
    Case cases[] = {
            {http::Request(http::HTTP_1_1), "OPTIONS * HTTP/1.1\r\n\r\n\r\n"},
            {get3, "GET /dns-query?dns=AAA HTTP/3.0\r\n\r\n\r\n"},
            {http::Request(0, "GET", "/x"), "GET \r\n\r\n"},
            {get2, "GET /q HTTP/2.0\r\n:scheme: https\r\n:authority: dns.example\r\naccept: application/dns-message\r\n"
                   "authorization: <redacted>\r\n\r\n"},
            {connect, "CONNECT <empty :authority> HTTP/2.0\r\n\r\n\r\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(doh_request_text(c.request), c.text);
    }
}

TEST(DohTextForms, Responses) {
    http::Response ok11(http::HTTP_1_1);
    ok11.set_status_string("OK");
    ok11.headers().put_field("content-type", "application/dns-message");
    EXPECT_EQ(doh_response_text(ok11), "HTTP/1.1 200 OK\r\ncontent-type: application/dns-message\r\n\r\n");
    http::Response ok2(http::HTTP_2, 200);
    ok2.headers().put_field("content-type", "application/dns-message");
    EXPECT_EQ(doh_response_text(ok2), "HTTP/2.0 200\r\ncontent-type: application/dns-message\r\n\r\n");
    EXPECT_EQ(doh_response_text(http::Response(http::HTTP_3, 404)), "HTTP/3.0 404\r\n\r\n");
    EXPECT_EQ(doh_version_text(512), "HTTP/2.0");
}
