#include <gtest/gtest.h>

#include "dns/net/event_loop.h"
#include "dns/upstream/upstream.h"
#include "dns/upstream/url.h"

using namespace qv;
using namespace qv::dns;

namespace {

class UrlProbe : public Upstream {
public:
    using Upstream::init_url_port;
    using Upstream::Upstream;
    Error<InitError> init() override {
        return {};
    }
    coro::Task<ExchangeResult> exchange(const ldns_pkt *, const DnsMessageInfo *) override {
        co_return make_error(DE_INTERNAL_ERROR);
    }
};

struct UpstreamBaseTest : ::testing::Test {
    EventLoopPtr loop = EventLoop::create();
    UpstreamFactoryConfig config{*loop, nullptr, true, false, Millis{0}};

    UrlProbe probe(std::string address) {
        UpstreamOptions options;
        options.address = std::move(address);
        return UrlProbe(options, config);
    }
};

struct InitUrlCase {
    const char *address;
    bool allow_creds;
    bool allow_path;
    uint16_t default_port;
    bool lowercase_host;
    const char *error; // "" for success
    uint16_t port;
    const char *host;
    const char *path;
};

TEST_F(UpstreamBaseTest, InitUrlPortChecksAndStores) {
    const InitUrlCase cases[] = {
            {"not a url", false, false, 53, false, "Invalid URL", 0, "", ""},
            {"1.2.3.4:53", false, false, 53, false, "Invalid URL", 0, "", ""},
            {"https://user@dns.example/dns-query", true, true, 443, true,
                    "Both username and password should be specified", 0, "", ""},
            {"https://:pass@dns.example/dns-query", true, true, 443, true,
                    "Both username and password should be specified", 0, "", ""},
            {"https://user:pass@dns.example/dns-query", true, true, 443, true, "", 443, "dns.example", "/dns-query"},
            {"tls://user:pass@dns.example", false, false, 853, false, "Unexpected credentials", 0, "", ""},
            {"tls://user@dns.example", false, false, 853, false, "Unexpected credentials", 0, "", ""},
            {"tls://dns.example/", false, false, 853, false, "", 853, "dns.example", "/"},
            {"tls://dns.example/path", false, false, 853, false, "Unexpected path", 0, "", ""},
            {"tls://dns.example", false, false, 853, false, "", 853, "dns.example", ""},
            {"tls://dns.example:8853", false, false, 853, false, "", 8853, "dns.example", ""},
            {"TLS://Dns.Example", false, false, 853, false, "", 853, "Dns.Example", ""},
            {"h3://dns.example", true, true, 443, true, "", 443, "dns.example", "/"},
            {"h3://Dns.EXAMPLE:8443/q", true, true, 443, true, "", 8443, "dns.example", "/q"},
            {"https://Dns.Example:443/dns-query", true, true, 443, true, "", 443, "dns.example", "/dns-query"},
            {"https://dns.example:8443", true, true, 443, true, "", 8443, "dns.example", "/"},
            {"tcp://[::1]:5353", false, false, 53, false, "", 5353, "[::1]", ""},
            {"udp://127.0.0.1", false, false, 53, false, "", 53, "127.0.0.1", ""},
            {"tcp://127.0.0.1:99999", false, false, 53, false, "Invalid URL", 0, "", ""},
    };
    for (const InitUrlCase &c : cases) {
        SCOPED_TRACE(c.address);
        UrlProbe upstream = probe(c.address);
        Error<Upstream::InitError> error
                = upstream.init_url_port(c.allow_creds, c.allow_path, c.default_port, c.lowercase_host);
        if (*c.error != '\0') {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, Upstream::IE_INVALID_ADDRESS);
            EXPECT_EQ(error->description(), std::string("Passed server address is not valid: ") + c.error);
            EXPECT_FALSE(upstream.url().valid());
            EXPECT_EQ(upstream.port(), 0);
            continue;
        }
        ASSERT_FALSE(error) << error->str();
        EXPECT_EQ(upstream.port(), c.port);
        EXPECT_EQ(upstream.url().hostname(), c.host);
        EXPECT_EQ(upstream.url().pathname(), c.path);
    }
}

// curl's URL parser made to give the browser-style results the upstreams test.
TEST(Url, EdgesOfTheUrlParser) {
    struct Case {
        const char *text;
        const char *protocol;
        const char *host;
        const char *port;
        const char *path;
        const char *user;
        const char *href;
    };
    const Case cases[] = {
            // https drops its default port, lower-cases the host and always has a path
            {"HTTPS://Dns.Example:443", "https:", "dns.example", "", "/", "", "https://dns.example/"},
            {"https://dns.example:8443/dns-query?x=1", "https:", "dns.example", "8443", "/dns-query", "",
                    "https://dns.example:8443/dns-query?x=1"},
            // other schemes keep the host's case, their default-looking ports and an empty path
            {"h3://Dns.Example:443", "h3:", "Dns.Example", "443", "", "", "h3://Dns.Example:443"},
            {"quic://dns.example", "quic:", "dns.example", "", "", "", "quic://dns.example"},
            {"tls://[2001:db8::1]:853", "tls:", "[2001:db8::1]", "853", "", "", "tls://[2001:db8::1]:853"},
            // user information stays percent-encoded
            {"https://us%40er:p%3Ass@dns.example/q", "https:", "dns.example", "", "/q", "us%40er",
                    "https://us%40er:p%3Ass@dns.example/q"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<Url> url = Url::parse(c.text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->protocol(), c.protocol);
        EXPECT_EQ(url->hostname(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->pathname(), c.path);
        EXPECT_EQ(url->username(), c.user);
        EXPECT_EQ(url->href(), c.href);
    }
    for (const char *bad : {"", "dns.example", "://x", "https://exa mple/"}) {
        EXPECT_FALSE(Url::parse(bad).has_value()) << bad;
    }
    EXPECT_EQ(strip_brackets("[::1]"), "::1");
    EXPECT_EQ(strip_brackets("1.2.3.4"), "1.2.3.4");
}

TEST_F(UpstreamBaseTest, RttHistoryAveragesTheLastTenSamples) {
    UrlProbe upstream = probe("udp://127.0.0.1");
    EXPECT_FALSE(upstream.average_rtt().has_value());
    upstream.add_rtt_sample(Millis{140});
    // nine slots still hold the initial 50 ms, but ten samples are needed
    EXPECT_FALSE(upstream.average_rtt().has_value());
    for (int i = 0; i < 9; ++i) {
        upstream.add_rtt_sample(Millis{50});
    }
    EXPECT_EQ(upstream.average_rtt(), Millis{59});
    // the eleventh sample replaces the first
    upstream.add_rtt_sample(Millis{40});
    EXPECT_EQ(upstream.average_rtt(), Millis{49});
}

// Samples whose sum leaves the range give the largest average, never a wrapped one.
TEST_F(UpstreamBaseTest, RttAverageOfHugeSamplesSaturates) {
    constexpr Millis MAX = Millis::max();
    struct Case {
        const char *name;
        std::vector<Millis> samples;
        Millis average;
    };
    const Case cases[] = {
            {"ten of the largest", std::vector<Millis>(10, MAX), MAX / 10},
            {"one of the largest", {MAX, Millis{50}, Millis{50}, Millis{50}, Millis{50}, Millis{50}, Millis{50},
                    Millis{50}, Millis{50}, Millis{50}}, MAX / 10},
            {"a tenth of the largest, ten times over", std::vector<Millis>(10, MAX / 10 + Millis{1}), MAX / 10},
            {"the largest replaced by small ones", std::vector<Millis>(20, Millis{7}), Millis{7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UrlProbe upstream = probe("udp://127.0.0.1");
        if (c.samples.size() > 10) {
            for (int i = 0; i < 10; ++i) {
                upstream.add_rtt_sample(MAX);
            }
        }
        for (Millis sample : c.samples) {
            upstream.add_rtt_sample(sample);
        }
        EXPECT_EQ(upstream.average_rtt(), c.average);
    }
}

TEST(UpstreamErrors, CodeTexts) {
    EXPECT_EQ(make_error(DE_ENCODE_ERROR)->description(), "Can't encode request");
    EXPECT_EQ(make_error(DE_REPLY_ID_MISMATCH)->description(), "Packet ID of reply doesn't match request");
    EXPECT_EQ(make_error(DE_OUTBOUND_PROXY_ERROR)->description(), "Couldn't connect to outbound proxy");
    EXPECT_EQ(make_error(DE_EXCHANGE_ERROR)->description(), "Upstream exchange error");
    EXPECT_EQ(make_error(Upstream::IE_EMPTY_BOOTSTRAP)->description(),
            "Bootstrap should not be empty when server IP address is not known");
    EXPECT_EQ(make_error(Upstream::IE_SYSTEM_RESOLVER_INIT_FAILED)->description(),
            "Failed to initialize system resolver");
    auto chained = make_error(DE_SOCKET_ERROR, "", make_error(Upstream::IE_INVALID_ADDRESS, "Invalid URL"));
    EXPECT_EQ(chained->description(), "Socket error. Passed server address is not valid: Invalid URL");
}

} // namespace
