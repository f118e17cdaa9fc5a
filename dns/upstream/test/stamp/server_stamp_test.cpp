#include <cstdlib>

#include <gtest/gtest.h>

#include "common/text_utils.h"
#include "dns/upstream/stamp/dns_stamp_flat.h"
#include "dns/upstream/stamp/server_stamp.h"

using namespace qv;
using namespace qv::dns;

namespace {

// Binary stamp pieces.
void put_lp(Uint8Vector &bin, std::string_view field) {
    // The length takes a single byte, so a field over 255 characters would wrap around and give a
    // corrupt stamp; the callers here keep their fields short.
    bin.push_back(uint8_t(field.size()));
    bin.insert(bin.end(), field.begin(), field.end());
}

// Writes the part shared by the protocols: identifier, properties as eight bytes with the lowest
// first, then the address behind its length. Properties of 0x0102030405060708 start with the byte
// 08.
Uint8Vector head(uint8_t proto, std::string_view address, uint64_t props = 0) {
    Uint8Vector bin{proto};
    for (int i = 0; i < 8; ++i) {
        bin.push_back(uint8_t(props >> (8 * i)));
    }
    put_lp(bin, address);
    return bin;
}

// DoT and DoQ stamps have the same layout, so the protocol is a parameter.
Uint8Vector tls_stamp(std::string_view address, std::string_view host = "dns.example", uint8_t proto = SPT_TLS) {
    Uint8Vector bin = head(proto, address, 1);
    bin.push_back(0); // no hashes
    put_lp(bin, host);
    return bin;
}

std::string text_of(const Uint8Vector &bin) {
    return "sdns://" + utils::encode_to_base64({bin.data(), bin.size()}, true);
}

// Folds success into the text "OK", which lets one table hold accepted and refused stamps side by
// side. Errors are compared by the text of their code, without further details.
std::string error_of(std::string_view text) {
    auto result = ServerStamp::from_string(text);
    return result.has_error() ? ErrorCodeText<ServerStamp::FromStringError>{}(result.error()->code) : std::string("OK");
}

TEST(ServerStamp, ReadsEachProtocolAndWritesTheSameText) {
    Uint8Vector hash(32, 0xab);

    Uint8Vector plain = head(SPT_PLAIN, "10.0.0.1", 0x0102030405060708);
    ASSERT_EQ(plain.size(), 18u);

    Uint8Vector dnscrypt = head(SPT_DNSCRYPT, "192.0.2.1:8443", 7);
    put_lp(dnscrypt, std::string(32, 'k'));
    put_lp(dnscrypt, "2.dnscrypt-cert.example");

    Uint8Vector doh = head(SPT_DOH, "[2001:db8::1]:443", 2);
    // The high bit of a hash length says that another hash follows; the low seven bits are the
    // length. This one is 0xa0, and the plain 32 further down ends the list.
    doh.push_back(0x80 | 32);
    doh.insert(doh.end(), hash.begin(), hash.end());
    doh.push_back(32);
    doh.insert(doh.end(), hash.begin(), hash.end());
    put_lp(doh, "dns.example");
    put_lp(doh, "/dns-query");

    Uint8Vector dot = tls_stamp("");
    Uint8Vector doq = tls_stamp(":853", "doq.example", SPT_DOQ);

    // Besides the text, the object must survive the round trip: the text is parsed again and
    // compared field by field through operator==.
    for (const Uint8Vector *bin : {&plain, &dnscrypt, &doh, &dot, &doq}) {
        std::string text = text_of(*bin);
        SCOPED_TRACE(text);
        auto stamp = ServerStamp::from_string(text);
        ASSERT_TRUE(stamp.has_value()) << stamp.error()->str();
        EXPECT_EQ(stamp->str(), text);
        auto again = ServerStamp::from_string(stamp->str());
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *stamp);
    }

    auto p = ServerStamp::from_sdns(text_of(plain)).value();
    EXPECT_EQ(p.proto, SPT_PLAIN);
    EXPECT_EQ(p.server_addr_str, "10.0.0.1");
    EXPECT_EQ(p.props, 0x0102030405060708u);

    auto c = ServerStamp::from_sdns(text_of(dnscrypt)).value();
    EXPECT_EQ(c.server_pk, Uint8Vector(32, 'k'));
    EXPECT_EQ(c.provider_name, "2.dnscrypt-cert.example");
    // With true a DNSCrypt stamp is shown by its provider name; with false the full stamp is
    // returned, as the name alone does not hold the key and address.
    EXPECT_EQ(c.pretty_url(true), "dnscrypt://2.dnscrypt-cert.example");
    EXPECT_EQ(c.pretty_url(false), text_of(dnscrypt));

    auto h = ServerStamp::from_sdns(text_of(doh)).value();
    ASSERT_EQ(h.hashes.size(), 2u);
    EXPECT_EQ(h.hashes[1], hash);

    // an empty entry with more to follow is skipped
    Uint8Vector skip = head(SPT_TLS, "");
    // Length zero with the "more follows" bit set: no hash is stored for it, so the list ends up
    // with the one real entry.
    skip.push_back(0x80);
    skip.push_back(32);
    skip.insert(skip.end(), hash.begin(), hash.end());
    put_lp(skip, "dns.example");
    auto skipped = ServerStamp::from_sdns(text_of(skip)).value();
    EXPECT_EQ(skipped.hashes, std::vector<Uint8Vector>{hash});
    EXPECT_EQ(h.provider_name, "dns.example");
    EXPECT_EQ(h.path, "/dns-query");
    // The host comes from the provider name and the port from the server address
    // "[2001:db8::1]:443"; the IP address itself is not shown.
    EXPECT_EQ(h.pretty_url(false), "https://dns.example:443/dns-query");

    // No port in the address gives none in the URL, while a bare ":853" is enough to supply one.
    // Plain stamps below are shown as a bare IP, without port or brackets.
    EXPECT_EQ(ServerStamp::from_sdns(text_of(dot)).value().pretty_url(false), "tls://dns.example");
    EXPECT_EQ(ServerStamp::from_sdns(text_of(doq)).value().pretty_url(false), "quic://doq.example:853");
    EXPECT_EQ(ServerStamp::from_sdns(text_of(tls_stamp("192.0.2.1:853"))).value().pretty_url(false),
            "tls://dns.example:853");
    EXPECT_EQ(ServerStamp::from_sdns(text_of(head(SPT_PLAIN, "192.0.2.1:5353"))).value().pretty_url(false),
            "192.0.2.1");
    EXPECT_EQ(ServerStamp::from_sdns(text_of(head(SPT_PLAIN, "[2001:db8::1]:53"))).value().pretty_url(false),
            "2001:db8::1");

    // user information in front of the stamp proper
    std::string with_user = "sdns://user@" + text_of(plain).substr(7);
    EXPECT_EQ(ServerStamp::from_string(with_user).value(), p);
}

TEST(ServerStamp, RefusesBadStamps) {
    Uint8Vector plain = head(SPT_PLAIN, "10.0.0.1");
    Uint8Vector garbage = plain;
    // One byte beyond a complete plain stamp: leftovers are an error, not ignored.
    garbage.push_back(0);

    Uint8Vector doh_with_bootstrap = head(SPT_DOH, "192.0.2.1");
    doh_with_bootstrap.push_back(0);
    put_lp(doh_with_bootstrap, "dns.example");
    put_lp(doh_with_bootstrap, "/dns-query");
    put_lp(doh_with_bootstrap, "192.0.2.2"); // the format's optional bootstrap list

    Uint8Vector dnscrypt_short = head(SPT_DNSCRYPT, "192.0.2.1");
    // The head takes 19 bytes, so 46 zero bytes follow it. The total of 65 is refused for its
    // length before the missing key and name come into question.
    dnscrypt_short.resize(65, 0);

    Uint8Vector hash_past_end = head(SPT_TLS, "");
    // Announces a hash of 32 bytes while 10 are left, so reading it would run over the end of the
    // data.
    hash_past_end.push_back(32);
    hash_past_end.insert(hash_past_end.end(), 10, 0);

    Uint8Vector proto5 = head(5, "10.0.0.1");

    struct Case {
        std::string text;
        const char *error;
    };
    // A bare port is refused in a plain stamp, which has no host name to fall back on, but
    // accepted for TLS. "AA+/" fails because "+" and "/" belong to the standard base64 alphabet,
    // not the URL one. The prefix is case-sensitive, ports must be 1 to 65535, and an IPv6 address
    // with a port needs brackets.
    const Case cases[] = {
            {text_of(garbage), "Invalid stamp (garbage after end)"},
            {text_of(head(SPT_PLAIN, ":53")), "Stamp is too short"},
            {text_of(doh_with_bootstrap), "Invalid stamp (garbage after end)"},
            {text_of(dnscrypt_short), "Stamp is too short"},
            {text_of(hash_past_end), "Invalid stamp"},
            {text_of(proto5), "Unsupported stamp protocol identifier"},
            {"sdns://", "Stamp is too short"},
            {"sdns://not*base64", "Invalid stamp"},
            {"sdns://AA+/", "Invalid stamp"},
            {"SDNS://" + text_of(plain).substr(7), "Unsupported stamp protocol identifier"},
            {text_of(tls_stamp(":853")), "OK"},
            {text_of(tls_stamp("")), "OK"},
            {text_of(tls_stamp("[2001:db8::1]:853")), "OK"},
            {text_of(tls_stamp("192.0.2.1:0")), "Invalid server port"},
            {text_of(tls_stamp("192.0.2.1:65536")), "Invalid server port"},
            {text_of(tls_stamp("192.0.2.1:5x")), "Invalid server port"},
            {text_of(tls_stamp("dns.example:53")), "Invalid server address"},
            {text_of(tls_stamp("192.0.2.1:")), "Can't extract host and/or port"},
            {text_of(tls_stamp("2001:db8::1:53")), "Can't extract host and/or port"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(error_of(c.text), c.error) << c.text;
    }
    // from_string accepts this same URL; from_sdns insists on the stamp prefix.
    auto not_stamp = ServerStamp::from_sdns("tls://dns.example");
    ASSERT_TRUE(not_stamp.has_error());
    EXPECT_EQ(not_stamp.error()->description(), "Stamps are expected to start with sdns://");
}

TEST(ServerStamp, ReadsUpstreamUrls) {
    struct Case {
        const char *text;
        StampProtoType proto;
        const char *server_addr;
        const char *provider;
        const char *path;
    };
    // Port 443 disappears from an https address as the scheme's default, whereas 8443 stays. The
    // explicit 853 of the tls address is kept, and a plain address without a port gets ":0". "h3"
    // and "https" both become DoH.
    const Case cases[] = {
            {"https://dns.example/dns-query", SPT_DOH, "dns.example", "dns.example", "/dns-query"},
            {"h3://dns.example:8443/dns-query", SPT_DOH, "dns.example:8443", "dns.example", "/dns-query"},
            {"https://dns.example:443/dns-query", SPT_DOH, "dns.example", "dns.example", "/dns-query"},
            {"tls://[2001:db8::1]:853", SPT_TLS, "[2001:db8::1]:853", "[2001:db8::1]", ""},
            {"quic://dns.example", SPT_DOQ, "dns.example", "dns.example", ""},
            {"tcp://192.0.2.1:53", SPT_PLAIN, "192.0.2.1:53", "", ""},
            {"192.0.2.1", SPT_PLAIN, "192.0.2.1:0", "", ""},
            {"[2001:db8::1]:5353", SPT_PLAIN, "[2001:db8::1]:5353", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        auto stamp = ServerStamp::from_string(c.text);
        ASSERT_TRUE(stamp.has_value()) << stamp.error()->str();
        EXPECT_EQ(stamp->proto, c.proto);
        EXPECT_EQ(stamp->server_addr_str, c.server_addr);
        EXPECT_EQ(stamp->provider_name, c.provider);
        EXPECT_EQ(stamp->path, c.path);
        EXPECT_FALSE(stamp->props.has_value());
        // Without properties str() falls back to the URL form instead of encoding a stamp.
        EXPECT_EQ(stamp->str(), stamp->pretty_url(true));
    }
    EXPECT_EQ(ServerStamp::from_string("https://dns.example:8443/q").value().str(), "https://dns.example:8443/q");
    EXPECT_EQ(error_of("dns.example"),
            "Unsupported URL format: expected a valid DNS upstream URL (e.g., sdns://, https://, tls://, udp://, etc.)");
    EXPECT_EQ(error_of("ftp://dns.example"), "Unsupported stamp protocol identifier");
    EXPECT_EQ(error_of("dnscrypt://dns.example"), "Unsupported stamp protocol identifier");
}

TEST(ServerStamp, WritesNothingForFieldsTooLongForTheirLengthByte) {
    ServerStamp stamp;
    stamp.proto = SPT_TLS;
    // Properties must be set for str() to write the binary form; without them it would return a
    // URL, and the length limits would not be reached.
    stamp.props = 0;
    stamp.provider_name = std::string(256, 'a');
    EXPECT_EQ(stamp.str(), "");
    stamp.provider_name = "dns.example";
    // 128 would set the high bit of the length byte, which marks a following hash, so 127 is the
    // longest hash that can be written.
    stamp.hashes = {Uint8Vector(128, 1)};
    EXPECT_EQ(stamp.str(), "");
    stamp.hashes = {Uint8Vector(127, 1)};
    EXPECT_NE(stamp.str(), "");
    stamp.proto = StampProtoType(9);
    EXPECT_EQ(stamp.str(), "");
}

TEST(DnsStampFlat, ConvertsBothWays) {
    // The value has bit 32 set on top of 7, to show what happens to properties that do not fit the
    // record's 32-bit field.
    Uint8Vector dnscrypt = head(SPT_DNSCRYPT, "192.0.2.1:8443", 0x1'0000'0007);
    put_lp(dnscrypt, std::string(32, 'k'));
    put_lp(dnscrypt, "2.dnscrypt-cert.example");
    std::string text = text_of(dnscrypt);

    // A marker that is not a real pointer and is not dereferenced: it reveals whether a successful
    // call writes to the error output.
    char *error = reinterpret_cast<char *>(1);
    DnsStamp *record = dns_stamp_from_str(text.c_str(), &error);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(error, reinterpret_cast<char *>(1)); // untouched
    EXPECT_EQ(record->protocol, SPT_DNSCRYPT);
    EXPECT_STREQ(record->server_address, "192.0.2.1:8443");
    EXPECT_STREQ(record->provider_name, "2.dnscrypt-cert.example");
    EXPECT_EQ(record->path, nullptr);
    EXPECT_EQ(record->server_public_key.size, 32u);
    EXPECT_EQ(record->hashes.size, 0u);
    ASSERT_NE(record->properties, nullptr);
    EXPECT_EQ(*record->properties, 7u); // the low 32 bits

    // These three strings belong to the caller and are released with dns_string_free, apart from
    // the record, which has its own free function.
    char *pretty = dns_stamp_pretty_url(record);
    char *prettier = dns_stamp_prettier_url(record);
    char *again = dns_stamp_to_str(record);
    EXPECT_STREQ(prettier, "dnscrypt://2.dnscrypt-cert.example");
    // the properties come back as their low 32 bits
    Uint8Vector low = head(SPT_DNSCRYPT, "192.0.2.1:8443", 7);
    // Skips 9 bytes of protocol and properties and 15 of address (a length byte and 14
    // characters), so the key and provider name are appended to the new head unchanged.
    low.insert(low.end(), dnscrypt.begin() + 9 + 15, dnscrypt.end());
    EXPECT_EQ(std::string(again), text_of(low));
    auto reparsed = ServerStamp::from_string(again);
    ASSERT_TRUE(reparsed.has_value());
    EXPECT_EQ(reparsed->props, 7u);
    EXPECT_STREQ(pretty, again);
    dns_string_free(pretty);
    dns_string_free(prettier);
    dns_string_free(again);
    dns_stamp_free(record);

    // On failure the result is null and the marker is replaced by an allocated message, which the
    // caller releases with free().
    DnsStamp *bad = dns_stamp_from_str("ftp://x", &error);
    EXPECT_EQ(bad, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("Unsupported stamp protocol identifier"), std::string::npos);
    // A result of 0 from rfind with position 0 means that the message starts with this text.
    EXPECT_EQ(std::string(error).rfind("Error at ", 0), 0u);
    free(error);

    // The error output is optional: a null pointer may be passed for it.
    DnsStamp *url = dns_stamp_from_str("tls://dns.example", nullptr);
    ASSERT_NE(url, nullptr);
    // A null pointer stands for absent properties, as distinct from zero, and makes the record
    // turn back into its URL.
    EXPECT_EQ(url->properties, nullptr);
    char *url_text = dns_stamp_to_str(url);
    EXPECT_STREQ(url_text, "tls://dns.example");
    dns_string_free(url_text);
    dns_stamp_free(url);
}

} // namespace
