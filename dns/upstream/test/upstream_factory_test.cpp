#include <gtest/gtest.h>

#include "common/text_utils.h"
#include "dns/upstream/plain_upstream.h"
#include "upstream_factory_internal.h"
#include "upstream_test_utils.h"

using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

std::string b64(size_t n, uint8_t fill) {
    Uint8Vector bytes(n, fill);
    return utils::encode_to_base64({bytes.data(), bytes.size()}, false);
}

std::string stamp_text(const Uint8Vector &bin) {
    return "sdns://" + utils::encode_to_base64({bin.data(), bin.size()}, true);
}

Uint8Vector tls_like_stamp(uint8_t proto, std::string_view address, std::vector<Uint8Vector> hashes,
        std::string_view host, std::optional<std::string_view> path = std::nullopt) {
    Uint8Vector bin{proto, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(address.size())};
    bin.insert(bin.end(), address.begin(), address.end());
    if (hashes.empty()) {
        bin.push_back(0);
    }
    for (size_t i = 0; i < hashes.size(); ++i) {
        bin.push_back(uint8_t(hashes[i].size() | (i + 1 < hashes.size() ? 0x80 : 0)));
        bin.insert(bin.end(), hashes[i].begin(), hashes[i].end());
    }
    bin.push_back(uint8_t(host.size()));
    bin.insert(bin.end(), host.begin(), host.end());
    if (path.has_value()) {
        bin.push_back(uint8_t(path->size()));
        bin.insert(bin.end(), path->begin(), path->end());
    }
    return bin;
}

class UpstreamFactoryTest : public ::testing::Test {
protected:
    /** "OK" or the short text of the creation error. */
    std::string outcome(const std::string &address, std::vector<std::string> fingerprints = {}) {
        UpstreamOptions options;
        options.address = address;
        options.fingerprints = std::move(fingerprints);
        auto result = env.create(options);
        std::string text = result.has_value() ? "OK" : result.error()->description();
        if (result.has_value()) {
            UpstreamPtr upstream = *result;
            env.drop(upstream);
        }
        return text;
    }

    UpstreamEnv env;
};

TEST_F(UpstreamFactoryTest, PicksTheProtocolByScheme) {
    struct Case {
        std::string address;
        std::string outcome;
    };
    const std::string bad_pin = "not base64!";
    const std::string NO_BOOTSTRAP = "Bootstrap should not be empty when server IP address is not known";
    const Case cases[] = {
            {"127.0.0.1:5353", "OK"},
            {"[::1]", "OK"},
            {"udp://127.0.0.1", "OK"},
            {"Udp://127.0.0.1:53", "OK"},
            {"TCP://127.0.0.1", "OK"},
            {"dns://127.0.0.1",
                    "Error initializing upstream. Passed server address is not valid: Invalid URL scheme: dns:"},
            {"ftp://127.0.0.1",
                    "Error initializing upstream. Passed server address is not valid: Invalid URL scheme: ftp:"},
            {"udp://dns.example", "Error initializing upstream. Passed server address is not valid: udp://dns.example"},
            {"dns.example", "Error initializing upstream. Passed server address is not valid: dns.example"},
            {"udp://exa mple", "Error initializing upstream. Passed server address is not valid: Invalid URL"},
            // the encrypted protocols need a bootstrap for a host name
            {"TLS://dns.example", "Error initializing upstream. " + NO_BOOTSTRAP},
            {"https://dns.example/dns-query", "Error initializing upstream. " + NO_BOOTSTRAP},
            {"h3://dns.example/dns-query", "Error initializing upstream. " + NO_BOOTSTRAP},
            {"quic://dns.example", "Error initializing upstream. " + NO_BOOTSTRAP},
            {"system://", "SystemUpstream is only supported on Apple platforms: System resolver is not supported on "
                          "this platform"},
            {"sdns://AAAA", "Invalid DNS stamp. Stamp is too short"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(outcome(c.address), c.outcome) << c.address;
    }
    // pins are not even read for an address without "://"
    EXPECT_EQ(outcome("127.0.0.1", {bad_pin}), "OK");
    // ... but are read before anything is made for the others
    EXPECT_EQ(outcome("udp://127.0.0.1", {bad_pin}), "Passed fingerprint is not valid: Invalid fingerprint: " + bad_pin);
    EXPECT_EQ(outcome("system://", {bad_pin}), "Passed fingerprint is not valid: Invalid fingerprint: " + bad_pin);
}

TEST_F(UpstreamFactoryTest, PlainUpstreamPorts) {
    struct Case {
        const char *address;
        const char *server;
    };
    for (const Case &c : {Case{"192.0.2.1", "192.0.2.1:53"}, Case{"192.0.2.1:5353", "192.0.2.1:5353"},
                 Case{"tcp://192.0.2.1:5353", "192.0.2.1:5353"}, Case{"udp://[2001:db8::1]", "[2001:db8::1]:53"},
                 Case{"2001:db8::1", "[2001:db8::1]:53"}}) {
        UpstreamPtr upstream = env.make(c.address);
        ASSERT_TRUE(upstream) << c.address;
        EXPECT_EQ(std::static_pointer_cast<PlainUpstream>(upstream)->server_address().str(), c.server);
        env.drop(upstream);
    }
}

TEST(UpstreamFactoryConfig, TimeoutZeroMeansFiveSeconds) {
    EventLoopPtr loop = EventLoop::create();
    UpstreamFactory zero({*loop, nullptr, true, false, Millis{0}});
    EXPECT_EQ(zero.config().timeout, Millis{5000});
    UpstreamFactory given({*loop, nullptr, true, false, Millis{1234}});
    EXPECT_EQ(given.config().timeout, Millis{1234});
}

TEST(Fingerprints, DecodeIntoSpkiDigests) {
    struct Case {
        std::string text;
        bool ok;
    };
    std::string full = b64(32, 0xaa);
    std::string unpadded = b64(31, 0xbb);
    while (unpadded.back() == '=') {
        unpadded.pop_back();
    }
    const Case cases[] = {
            {full, true},
            {unpadded, true},
            {b64(8, 0xcc), true},   // short: the rest stays zero
            {b64(33, 0xdd), false}, // a digest holds 32 bytes; more is not a pin
            {"a-b_", false},        // the URL-safe alphabet is not accepted
            {"!!!!", false},
    };
    for (const Case &c : cases) {
        UpstreamOptions options;
        options.fingerprints = {c.text};
        auto pins = parse_fingerprints(options);
        EXPECT_EQ(pins.has_value(), c.ok) << c.text;
        if (!pins.has_value()) {
            EXPECT_EQ(pins.error()->code, UpstreamFactory::UCE_INVALID_FINGERPRINT);
            EXPECT_EQ(pins.error()->message, "Invalid fingerprint: " + c.text);
        }
    }
    UpstreamOptions options;
    options.fingerprints = {full, b64(8, 0xcc)};
    auto pins = parse_fingerprints(options).value();
    ASSERT_EQ(pins.size(), 2u);
    SpkiSha256Digest expected_short;
    std::fill_n(expected_short.data.begin(), 8, 0xcc);
    EXPECT_EQ(std::get<SpkiSha256Digest>(pins[1]), expected_short);
    EXPECT_EQ(std::get<SpkiSha256Digest>(pins[0]).data[31], 0xaa);
}

TEST(StampOptions, StampsBecomeAddressesOfTheirProtocol) {
    EventLoopPtr loop = EventLoop::create();
    Uint8Vector hash(32, 0x11);
    struct Case {
        std::string address;
        const char *new_address;
        const char *resolved; // "" for none
        size_t tbs_pins;
    };
    const Case cases[] = {
            {stamp_text(tls_like_stamp(SPT_DOH, "", {hash}, "dns.example", "/dns-query")),
                    "https://dns.example/dns-query", "", 1},
            // user information written before the stamp goes into the DoH address
            {"sdns://user:pass@" + stamp_text(tls_like_stamp(SPT_DOH, "192.0.2.1:8443", {}, "dns.example", "/q")).substr(7),
                    "https://user:pass@dns.example:8443/q", "192.0.2.1", 0},
            {stamp_text(tls_like_stamp(SPT_TLS, ":853", {hash, hash}, "dot.example")), "tls://dot.example:853", "", 2},
            {stamp_text(tls_like_stamp(SPT_TLS, "[2001:db8::1]", {}, "dot.example")), "tls://dot.example",
                    "2001:db8::1", 0},
            {stamp_text(tls_like_stamp(SPT_DOQ, "192.0.2.2:784", {}, "doq.example")), "quic://doq.example:784",
                    "192.0.2.2", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        auto stamp = ServerStamp::from_string(c.address);
        ASSERT_TRUE(stamp.has_value()) << stamp.error()->str();
        UpstreamOptions options;
        options.address = c.address;
        CertFingerprints pins{SpkiSha256Digest{}};
        auto opts = sdns_upstream_options(options, *stamp, pins);
        ASSERT_TRUE(opts.has_value()) << opts.error()->str();
        EXPECT_EQ(opts->address, c.new_address);
        SocketAddress resolved(opts->resolved_server_ip, 0);
        EXPECT_EQ(resolved.host_str(), c.resolved);
        ASSERT_EQ(pins.size(), 1 + c.tbs_pins);
        EXPECT_TRUE(std::holds_alternative<SpkiSha256Digest>(pins[0])); // the given pins come first
        for (size_t i = 1; i < pins.size(); ++i) {
            EXPECT_EQ(std::get<TbsCertSha256Digest>(pins[i]).data[0], 0x11);
        }
    }
    // a hash that is not a SHA-256 digest makes the stamp unusable
    auto short_hash = ServerStamp::from_string(stamp_text(tls_like_stamp(SPT_TLS, "", {Uint8Vector(16, 1)}, "d")));
    ASSERT_TRUE(short_hash.has_value());
    CertFingerprints pins;
    auto refused = sdns_upstream_options({}, *short_hash, pins);
    ASSERT_TRUE(refused.has_error());
    EXPECT_EQ(refused.error()->code, UpstreamFactory::UCE_INVALID_STAMP);
}

TEST_F(UpstreamFactoryTest, PlainStampMakesAPlainUpstream) {
    Uint8Vector bin{SPT_PLAIN, 0, 0, 0, 0, 0, 0, 0, 0};
    std::string_view address = "192.0.2.7:5353";
    bin.push_back(uint8_t(address.size()));
    bin.insert(bin.end(), address.begin(), address.end());
    UpstreamPtr upstream = env.make(stamp_text(bin));
    ASSERT_TRUE(upstream);
    EXPECT_EQ(upstream->options().address, "192.0.2.7:5353");
    EXPECT_EQ(std::static_pointer_cast<PlainUpstream>(upstream)->server_address().str(), "192.0.2.7:5353");
    env.drop(upstream);
}

} // namespace
