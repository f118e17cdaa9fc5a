/*
 * Exercises ServerInfo from the certificate record to the encrypted exchange: parsing and checking
 * a TXT certificate, choosing among several fetched ones, sealing queries and opening replies.
 * Certificates are signed inside the tests, so a case can bend one field and expect one error
 * code. Parsing tests hand a record straight to the client, fetch tests run a coroutine against a
 * loopback server on its own thread, and message tests install a certificate without fetching it.
 * Expected keys and replies come from direct libsodium calls, which gives the client an
 * independent peer to agree with.
 */
#include <stdbool.h>

#include <ldns/ldns.h>

#include <gtest/gtest.h>

#include <set>

#include "dns/upstream/dnscrypt/dnscrypt_server_info.h"
#include "dnscrypt_test_utils.h"

using namespace qv;
using namespace qv::dns;
using namespace qv::dns::dnscrypt;
using namespace qv::dns::test;

namespace {

// ldns_rr_free also releases the rdata fields pushed into the record, so they need no owner of
// their own.
struct RrDeleter {
    void operator()(ldns_rr *rr) const {
        ldns_rr_free(rr);
    }
};
using RrPtr = std::unique_ptr<ldns_rr, RrDeleter>;

/** A TXT record of the given character-strings (each without its length byte). */
RrPtr txt_rr(const std::vector<Uint8Vector> &strings) {
    RrPtr rr{ldns_rr_new()};
    ldns_rr_set_type(rr.get(), LDNS_RR_TYPE_TXT);
    for (const Uint8Vector &s : strings) {
        // The braces make a vector holding one element, the length byte, not a vector of that
        // size. One byte limits a string to 255 bytes; an empty string becomes a lone zero byte.
        Uint8Vector data{uint8_t(s.size())};
        data.insert(data.end(), s.begin(), s.end());
        // ldns copies the bytes, so `data` may die at the end of the iteration, and the record
        // takes ownership of the new rdf.
        ldns_rr_push_rdf(rr.get(), ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, data.size(), data.data()));
    }
    return rr;
}

// Cuts the bytes into consecutive pieces, the last one possibly shorter: 127 bytes by 50 give 50,
// 50 and 27. Empty input gives no pieces. `chunk` must not be 0, or the loop would never advance.
std::vector<Uint8Vector> split(const Uint8Vector &bytes, size_t chunk) {
    std::vector<Uint8Vector> out;
    for (size_t pos = 0; pos < bytes.size(); pos += chunk) {
        out.emplace_back(bytes.begin() + long(pos), bytes.begin() + long(std::min(bytes.size(), pos + chunk)));
    }
    return out;
}

// Formats in UTC through gmtime_r, so the expected text does not depend on the time zone of the
// machine. It has to match the client's error message character for character.
std::string gmt(int64_t seconds) {
    std::time_t t = std::time_t(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S GMT", &tm);
    return buf;
}

/** A client of the test provider: its own key pair, the provider key, and `cert` in use. */
ServerInfo client_of(const ProviderKeys &provider, const TestCert *cert = nullptr) {
    ServerInfo info;
    // Each call makes a new key pair, so two clients of one provider share no secrets.
    crypto_box_keypair(info.public_key.data(), info.secret_key.data());
    info.server_public_key = provider.public_key();
    info.provider_name = "2.dnscrypt-cert.test.";
    // Without a certificate server_cert keeps its defaults, which EncryptWithoutCertificate relies
    // on. With one, the fields are copied in directly and no signature or validity check takes
    // place.
    if (cert != nullptr) {
        info.server_cert.es_version = CryptoConstruction(cert->es_version);
        info.server_cert.magic_query = cert->magic;
        info.server_cert.server_pk = cert->resolver_pk;
        // Derived from the client secret and the resolver public key. TestCert::shared_key goes
        // the other way, from the resolver secret and the client public key, and must reach the
        // same bytes.
        info.server_cert.shared_key = cipher_shared_key(info.server_cert.es_version, info.secret_key, cert->resolver_pk).value();
    }
    return info;
}

// Base fixture that owns the provider key pair. GoogleTest builds a new fixture object for each
// test, so the keys differ from test to test.
class DnscryptCertTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Has to run before the fixture member generates keys. sodium_init returns 1 when the
        // library is already set up, so running it again for the derived suites is harmless; only
        // -1 is a failure.
        ASSERT_NE(sodium_init(), -1);
    }
    ProviderKeys provider;
};

TEST_F(DnscryptCertTest, ParsesAndChecksOneRecord) {
    // Not const: the time cases capture it by reference, and the loop below refreshes it before
    // each attempt.
    int64_t now = now_seconds();
    // messages that name the certificate's start or end
    static const std::string NOT_BEFORE = "<not before>";
    static const std::string NOT_AFTER = "<not after>";
    ProviderKeys other;
    struct Case {
        std::string name;
        // Takes the certificate by reference so that a case can change fields before signing, and
        // the loop can later compare the result with the changed values.
        std::function<std::vector<Uint8Vector>(TestCert &, const ProviderKeys &)> record;
        std::optional<ServerInfo::TxtToCertInfoError> error;
        std::string message;
    };
    auto signed_by = [](TestCert &c, const ProviderKeys &p) {
        return std::vector<Uint8Vector>{c.bytes(p)};
    };
    std::vector<Case> cases = {
            {"one string", signed_by, std::nullopt, ""},
            {"split, empty strings, extensions",
                    [](TestCert &c, const ProviderKeys &p) {
                        Uint8Vector bytes = c.bytes(p);
                        // Added after signing. The signature covers the 52 bytes from offset 72 to
                        // 123, so the three extra bytes leave it valid and must simply be
                        // tolerated.
                        bytes.insert(bytes.end(), {1, 2, 3});
                        std::vector<Uint8Vector> parts = split(bytes, 50);
                        // The 127 bytes become strings of 50, 0, 50, 27 and 0 bytes. The client
                        // has to join them in order and must not stop at an empty one.
                        parts.insert(parts.begin() + 1, Uint8Vector{});
                        parts.emplace_back();
                        return parts;
                    },
                    std::nullopt, ""},
            {"xchacha", [](TestCert &c, const ProviderKeys &p) {
                 c.es_version = X_CHACHA_20_POLY_1305;
                 return std::vector<Uint8Vector>{c.bytes(p)};
             },
                    std::nullopt, ""},
            {"123 bytes", [](TestCert &c, const ProviderKeys &p) {
                 Uint8Vector b = c.bytes(p);
                 // One byte short of the 124-byte certificate, sent as strings of 100 and 23
                 // bytes, so it is the joined length that counts.
                 b.pop_back();
                 return split(b, 100);
             },
                    ServerInfo::TCE_CERT_TOO_SHORT, ""},
            {"magic", [](TestCert &c, const ProviderKeys &p) {
                 Uint8Vector b = c.bytes(p);
                 // Turns "DNSC" into "DNSX". These bytes lie outside the signed range, so the
                 // signature still holds and only the magic check can refuse the record.
                 b[3] = 'X';
                 return std::vector<Uint8Vector>{b};
             },
                    ServerInfo::TCE_INVALID_MAGIC, ""},
            {"es-version 0", [](TestCert &c, const ProviderKeys &p) {
                 c.es_version = 0;
                 return std::vector<Uint8Vector>{c.bytes(p)};
             },
                    ServerInfo::TCE_UNSUPPORTED_CONSTRUCTION, "UNDEFINED"},
            {"es-version 3", [](TestCert &c, const ProviderKeys &p) {
                 c.es_version = 3;
                 return std::vector<Uint8Vector>{c.bytes(p)};
             },
                    ServerInfo::TCE_UNSUPPORTED_CONSTRUCTION, ""},
            {"other provider", [&other](TestCert &c, const ProviderKeys &) {
                 // Well formed but signed with a key pair the client does not know, so it fails on
                 // the signature alone.
                 return std::vector<Uint8Vector>{c.bytes(other)};
             },
                    ServerInfo::TCE_INCORRECT_SIGNATURE, ""},
            {"serial changed after signing", [](TestCert &c, const ProviderKeys &p) {
                 Uint8Vector b = c.bytes(p);
                 // The signed part holds the 32-byte resolver key at 72, the client magic at 104
                 // and the serial at 112 to 115. Flipping the lowest bit turns serial 77 into 76,
                 // which the signature no longer matches.
                 b[115] ^= 1;
                 return std::vector<Uint8Vector>{b};
             },
                    ServerInfo::TCE_INCORRECT_SIGNATURE, ""},
            {"starts now", [&now](TestCert &c, const ProviderKeys &p) {
                 // The start is inclusive: a certificate is already valid in the very second it
                 // names.
                 c.not_before = now;
                 return std::vector<Uint8Vector>{c.bytes(p)};
             },
                    std::nullopt, ""},
            {"starts tomorrow", [&now](TestCert &c, const ProviderKeys &p) {
                 c.not_before = now + 86400;
                 return std::vector<Uint8Vector>{c.bytes(p)};
             },
                    ServerInfo::TCE_NOT_VALID_YET, NOT_BEFORE},
            {"ends now", [&now](TestCert &c, const ProviderKeys &p) {
                 // The end is inclusive too. The next time case moves it one second back and
                 // expects expiry.
                 c.not_after = now;
                 return std::vector<Uint8Vector>{c.bytes(p)};
             },
                    std::nullopt, ""},
            {"ended a second ago", [&now](TestCert &c, const ProviderKeys &p) {
                 c.not_after = now - 1;
                 return std::vector<Uint8Vector>{c.bytes(p)};
             },
                    ServerInfo::TCE_EXPIRED, NOT_AFTER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServerInfo client = client_of(provider);
        // The check reads the clock itself: a case runs again when the second changed under it.
        std::optional<TestCert> made;
        std::optional<ServerInfo::TxtToCertInfoResult> checked;
        for (int attempt = 0; attempt < 3 && (!checked || now_seconds() != now); ++attempt) {
            now = now_seconds();
            // Built anew on each attempt, since the record function may have changed the previous
            // one and its times belong to an older second. The default window runs from a minute
            // ago to an hour ahead.
            made = TestCert::make(X_SALSA_20_POLY_1305, 77, now - 60, now + 3600, 'z');
            RrPtr rr = txt_rr(c.record(*made, provider));
            checked = client.txt_to_cert_info(*rr);
        }
        const TestCert &cert = *made;
        ServerInfo::TxtToCertInfoResult &r = *checked;
        if (c.error.has_value()) {
            ASSERT_TRUE(r.has_error());
            EXPECT_EQ(r.error()->code, *c.error);
            // The placeholders are resolved only here, because the times are not known until the
            // last attempt has made its certificate.
            std::string message = c.message;
            if (message == NOT_BEFORE) {
                message = gmt(cert.not_before);
            } else if (message == NOT_AFTER) {
                message = gmt(cert.not_after);
            }
            EXPECT_EQ(r.error()->message, message);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error()->str();
        EXPECT_EQ(r->serial, 77u);
        EXPECT_EQ(r->es_version, CryptoConstruction(cert.es_version));
        EXPECT_EQ(r->server_pk, cert.resolver_pk);
        EXPECT_EQ(r->magic_query, cert.magic);
        // Times travel as 32-bit seconds, so the 64-bit test values are narrowed before comparing.
        EXPECT_EQ(r->not_before, uint32_t(cert.not_before));
        EXPECT_EQ(r->not_after, uint32_t(cert.not_after));
        EXPECT_EQ(r->shared_key, cert.shared_key(client.public_key.data()));
    }
}

class DnscryptFetchTest : public DnscryptCertTest {
protected:
    // `info` is taken by value, so setting the address leaves the caller's client alone. The
    // coroutine works on this copy through a reference; it stays alive because run_coro returns
    // only with the result.
    ServerInfo::FetchResult fetch(FakeDnscryptServer &server, ServerInfo info,
            utils::TransportProtocol proto = utils::TP_UDP) {
        info.server_address = server.address();
        auto body = [&] {
            return info.fetch_current_dnscrypt_cert(
                    *env.loop, Millis{2000}, env.config().socket_factory, {proto, {}, false});
        };
        return run_coro(env.loop, body);
    }
    UpstreamEnv env;
};

TEST_F(DnscryptFetchTest, ChoosesTheBestCertificate) {
    int64_t now = now_seconds();
    // All of these are currently valid, so only construction and serial can decide. The tag
    // becomes the last byte of the client magic and later tells which certificate won.
    auto cert = [now](uint16_t es, uint32_t serial, char tag) {
        return TestCert::make(es, serial, now - 60, now + 3600, tag);
    };
    // Both unusable certificates carry serial 9, above the usable one with serial 3, so choosing
    // by serial before checking validity would show up as a wrong result.
    TestCert expired = TestCert::make(1, 9, now - 60, now - 10, 'e');
    TestCert unsupported = cert(7, 9, 'u');
    struct Case {
        std::string name;
        std::vector<TestCert> certs;
        char chosen; // 0: none usable
        std::vector<std::string> warnings;
    };
    // A higher serial wins whatever the construction; XChaCha20 only breaks a tie. Warnings are
    // listed in the order of the records. Replacing by a higher serial is silent, while a lone
    // certificate with serial 0 is expected to log an upgrade from UNDEFINED, as it ties with the
    // initial state.
    std::vector<Case> cases = {
            {"same serial, xchacha second", {cert(1, 5, 'a'), cert(2, 5, 'b')}, 'b',
                    {"Upgrading the construction from X_SALSA_20_POLY_1305 to X_CHACHA_20_POLY_1305"}},
            {"same serial, xchacha first", {cert(2, 5, 'a'), cert(1, 5, 'b')}, 'a',
                    {"Keeping the previous, preferred crypto construction"}},
            {"higher serial first", {cert(1, 7, 'a'), cert(2, 5, 'b')}, 'a', {"Superseded by a previous certificate"}},
            {"higher serial second", {cert(2, 5, 'a'), cert(1, 7, 'b')}, 'b', {}},
            {"serial 0", {cert(1, 0, 'a')}, 'a', {"Upgrading the construction from UNDEFINED to X_SALSA_20_POLY_1305"}},
            {"invalid ones skipped", {expired, cert(1, 3, 'a'), unsupported}, 'a',
                    {"Certificate is expired", "Unsupported crypto construction"}},
            {"only invalid", {expired, unsupported}, 0, {"Certificate is expired", "Unsupported crypto construction"}},
            {"none", {}, 0, {}},
    };
    FakeDnscryptServer server({});
    ASSERT_TRUE(server.bound());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.set_certs(c.certs);
        // Created inside the loop and before the fetch, so each case sees its own log lines only.
        LogCapture log(LOG_LEVEL_WARN);
        ServerInfo::FetchResult r = fetch(server, client_of(server.provider));
        std::vector<std::string> warnings;
        for (const std::string &line : log.lines()) {
            // Keeps only the lines of the fetch for this provider name; warnings from other
            // components must not upset the count.
            if (line.find("server_info fetch_current_dnscrypt_cert: [2.dnscrypt-cert.test.] ") != std::string::npos) {
                warnings.push_back(line);
            }
        }
        // Must stop the test on a mismatch, because the loop below indexes both lists with the
        // same counter.
        ASSERT_EQ(warnings.size(), c.warnings.size());
        for (size_t i = 0; i < warnings.size(); ++i) {
            EXPECT_NE(warnings[i].find(c.warnings[i]), std::string::npos) << warnings[i];
        }
        if (c.chosen == 0) {
            ASSERT_TRUE(r.has_error());
            EXPECT_EQ(r.error()->code, ServerInfo::FE_NO_USABLE_CERTIFICATE);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error()->str();
        EXPECT_EQ(r->cert.magic_query[7], uint8_t(c.chosen));
    }
    // Exactly one query per case: finding no usable certificate must not trigger a second request.
    EXPECT_EQ(server.cert_queries(), int(cases.size()));
    EXPECT_EQ(server.last_cert_name(), "2.dnscrypt-cert.test.");
}

TEST_F(DnscryptFetchTest, FailuresBeforeAndAfterTheQuery) {
    FakeDnscryptServer server({TestCert{}});
    ASSERT_TRUE(server.bound());
    // An Ed25519 public key has 32 bytes, so this tries one less, one more and none at all.
    for (size_t length : {31u, 33u, 0u}) {
        ServerInfo info = client_of(server.provider);
        info.server_public_key.resize(length, 1);
        auto r = fetch(server, info);
        ASSERT_TRUE(r.has_error());
        EXPECT_EQ(r.error()->code, ServerInfo::FE_INVALID_PUBLIC_KEY_LENGTH);
    }
    ServerInfo long_label = client_of(server.provider);
    // A DNS label holds at most 63 bytes, so a 64-byte one makes the request fail before anything
    // is sent.
    long_label.provider_name = std::string(64, 'a') + ".test.";
    auto r = fetch(server, long_label);
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error()->code, ServerInfo::FE_DNS_REQUEST_FAILED);
    // Covers the three key lengths and the long label together: none of them may reach the server.
    EXPECT_EQ(server.cert_queries(), 0);

    server.set_truncate_certs(true);
    r = fetch(server, client_of(server.provider));
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error()->description(), "DNS request for server cert info failed. Response was truncated");

    // the same query over TCP: the length prefix on the wire, the TC flag still refused
    server.set_truncate_certs(false);
    auto over_tcp = fetch(server, client_of(server.provider), utils::TP_TCP);
    ASSERT_TRUE(over_tcp.has_value()) << over_tcp.error()->str();
    // One truncated UDP reply and one TCP exchange. A count of 3 would mean that the truncated
    // reply had been retried.
    EXPECT_EQ(server.cert_queries(), 2);
}

// Runs each message test once per construction, with the es-version as the parameter.
class DnscryptMessageTest : public DnscryptCertTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(DnscryptMessageTest, UdpPaddingTable) {
    // The validity times are both 0. That does no harm here, because client_of installs the
    // certificate unchecked and sealing does not look at the times.
    TestCert cert = TestCert::make(GetParam(), 1, 0, 0);
    ServerInfo client = client_of(provider, &cert);
    struct Case {
        size_t length;
        size_t total;
    };
    // A packet is the message, a marker byte and 68 bytes of overhead (8 magic, 32 key, 12 nonce,
    // 16 tag), rounded up to a multiple of 64, at least 256 and at most 1252. So 187 + 69 = 256
    // fits exactly, 188 + 69 = 257 goes to 320, 700 + 69 = 769 goes to 832, and 1183 + 69 = 1252
    // meets the cap, which is not a multiple of 64.
    for (Case c : {Case{30, 256}, Case{187, 256}, Case{188, 320}, Case{1183, 1252}, Case{1, 256}, Case{700, 832}}) {
        SCOPED_TRACE(c.length);
        Uint8Vector message(c.length, 0x5a);
        auto r = client.encrypt(utils::TP_UDP, {message.data(), message.size()});
        ASSERT_TRUE(r.has_value()) << r.error()->str();
        const Uint8Vector &q = r->packet;
        ASSERT_EQ(q.size(), c.total);
        EXPECT_TRUE(std::equal(cert.magic.begin(), cert.magic.end(), q.begin()));
        EXPECT_TRUE(std::equal(client.public_key.begin(), client.public_key.end(), q.begin() + 8));
        ASSERT_EQ(r->client_nonce.size(), 12u);
        EXPECT_TRUE(std::equal(r->client_nonce.begin(), r->client_nonce.end(), q.begin() + 40));

        uint8_t nonce[24] = {};
        // Only 12 nonce bytes travel in the query; the other half of the 24-byte nonce is zero for
        // this direction.
        std::memcpy(nonce, &q[40], 12);
        auto padded = test_open(cert.es_version, {&q[52], q.size() - 52}, nonce, cert.shared_key(client.public_key.data()));
        ASSERT_TRUE(padded.has_value());
        Uint8Vector expected = message;
        expected.push_back(0x80);
        // The packet size less the 52-byte header and the 16-byte tag is the padded length: 256 -
        // 68 = 188 for the 30-byte message.
        expected.resize(c.total - 68, 0);
        EXPECT_EQ(*padded, expected);
    }
    // One byte over the limit: 1184 + 69 = 1253. TCP has the same cap.
    Uint8Vector too_large(1184, 1);
    auto r = client.encrypt(utils::TP_UDP, {too_large.data(), too_large.size()});
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error()->description(), "Question too large; cannot be padded");
    EXPECT_TRUE(client.encrypt(utils::TP_TCP, {too_large.data(), too_large.size()}).has_error());
}

TEST_P(DnscryptMessageTest, TcpPaddingIsRandomAndBounded) {
    TestCert cert = TestCert::make(GetParam(), 1, 0, 0);
    ServerInfo client = client_of(provider, &cert);
    for (size_t length : {12u, 24u, 500u, 1183u}) {
        SCOPED_TRACE(length);
        Uint8Vector message(length, 0);
        std::set<size_t> sizes;
        // The padding is drawn anew for each packet, so many rounds are needed to test the bounds
        // and to see more than one size.
        for (int i = 0; i < 200; ++i) {
            auto r = client.encrypt(utils::TP_TCP, {message.data(), message.size()});
            ASSERT_TRUE(r.has_value());
            size_t total = r->packet.size();
            sizes.insert(total);
            // 68 bytes of overhead plus the marker byte, which is present even when no zeros
            // follow.
            EXPECT_GE(total, length + 69);
            EXPECT_LE(total, 1252u);
            EXPECT_TRUE(total % 64 == 0 || total == 1252) << total;
            // more padding than that is refused by resolvers
            EXPECT_LE(total - 68 - length, 256u);
        }
        // At 1183 bytes the lower and upper bounds are both 1252, so just one size is possible. A
        // 500-byte message can become 576, 640, 704 or 768.
        if (length < 1000) {
            EXPECT_GT(sizes.size(), 1u);
        }
    }
}

TEST_P(DnscryptMessageTest, DecryptChecks) {
    TestCert cert = TestCert::make(GetParam(), 1, 0, 0);
    // Same construction but a different resolver key pair: a reply sealed with it has the right
    // form and nonce and fails only when opened.
    TestCert other_cert = TestCert::make(GetParam(), 2, 0, 0);
    ServerInfo client = client_of(provider, &cert);
    Uint8Vector question(40, 7);
    auto query = client.encrypt(utils::TP_UDP, {question.data(), question.size()}).value();
    // A view into `query`, which therefore has to outlive every use of the nonce below.
    Uint8View nonce{query.client_nonce.data(), 12};
    const uint8_t *pk = client.public_key.data();
    Uint8Vector message17(17, 0x11);
    Uint8Vector message16(16, 0x11);

    // With `padded` at 0 the plaintext grows to the next multiple of 64. With `pad` false it is
    // sealed as it is, without a marker.
    auto reply = [&](Uint8View plain, size_t padded = 0, bool pad = true) {
        return test_encrypted_reply(cert, pk, nonce, plain, padded, pad);
    };
    // 4096 padded bytes plus the 16-byte tag, 8 bytes of magic and the 24-byte nonce make 4144,
    // the largest reply accepted over UDP.
    Uint8Vector biggest = reply({message17.data(), message17.size()}, 4096);
    ASSERT_EQ(biggest.size(), 4144u);
    // 16 bytes and the marker give 17, and 17 + 48 = 65 is the smallest size that passes the
    // length check. The message is still refused after unpadding, as one of 17 bytes is the
    // shortest accepted.
    Uint8Vector smallest = reply({message16.data(), message16.size()}, 17);
    ASSERT_EQ(smallest.size(), 65u);

    // a TCP reply is bound by its frame only: a large answer is still one reply
    Uint8Vector large_tcp = reply({message17.data(), message17.size()}, 8192);

    struct Case {
        std::string name;
        Uint8Vector bytes;
        std::optional<ServerInfo::DecryptError> error;
        utils::TransportProtocol protocol = utils::TP_UDP;
    };
    Uint8Vector tampered = reply({message17.data(), message17.size()});
    // The box starts at offset 32 with its 16-byte tag, so byte 50 is ciphertext.
    tampered[50] ^= 0x20;
    Uint8Vector wrong_magic = reply({message17.data(), message17.size()});
    wrong_magic[0] = 'R';
    Uint8Vector wrong_nonce = reply({message17.data(), message17.size()});
    // Byte 19 is the last of the 12 nonce bytes echoed from the query. The mismatch has to be
    // reported as such, before any attempt to open the box.
    wrong_nonce[19] ^= 1;
    Uint8Vector bigger = biggest;
    bigger.push_back(0);
    // Contains no 0x80 byte, so the box opens correctly and only the unpadding fails.
    Uint8Vector no_marker(40, 0x33);
    Uint8Vector other_nonce(query.client_nonce);
    std::vector<Case> cases = {
            {"17-byte message", reply({message17.data(), message17.size()}), std::nullopt},
            {"4144 bytes", biggest, std::nullopt},
            {"64 bytes", Uint8Vector(smallest.begin(), smallest.end() - 1), ServerInfo::DCE_INVALID_MESSAGE},
            {"4145 bytes", bigger, ServerInfo::DCE_INVALID_MESSAGE},
            {"8240 bytes over TCP", large_tcp, std::nullopt, utils::TP_TCP},
            {"8240 bytes over UDP", large_tcp, ServerInfo::DCE_INVALID_MESSAGE},
            {"64 bytes over TCP", Uint8Vector(smallest.begin(), smallest.end() - 1), ServerInfo::DCE_INVALID_MESSAGE,
                    utils::TP_TCP},
            {"resolver magic", wrong_magic, ServerInfo::DCE_INVALID_MESSAGE},
            {"nonce of another query", wrong_nonce, ServerInfo::DCE_UNEXPECTED_NONCE},
            {"tampered", tampered, ServerInfo::DCE_AEAD_OPEN},
            {"other key", test_encrypted_reply(other_cert, pk, nonce, {message17.data(), 17}), ServerInfo::DCE_AEAD_OPEN},
            {"16-byte message", smallest, ServerInfo::DCE_UNPAD_ERROR},
            {"no padding marker", reply({no_marker.data(), no_marker.size()}, 0, false), ServerInfo::DCE_UNPAD_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = client.decrypt({c.bytes.data(), c.bytes.size()}, nonce, c.protocol);
        if (!c.error.has_value()) {
            ASSERT_TRUE(r.has_value()) << r.error()->str();
            // Every accepted reply carries the same 17-byte message, whatever its padding or
            // transport.
            EXPECT_EQ(*r, message17);
            continue;
        }
        ASSERT_TRUE(r.has_error());
        EXPECT_EQ(r.error()->code, *c.error);
    }
    // Opened once more to check the full text: the outer error is followed by its cause, which
    // names the construction in use.
    auto r = client.decrypt({tampered.data(), tampered.size()}, nonce);
    std::string open_text = GetParam() == X_SALSA_20_POLY_1305 ? "x_salsa_20_poly_1305 open" : "x_chacha_20_poly_1305 open";
    EXPECT_EQ(r.error()->description(), "AEAD open error. AEAD open error: " + open_text);
}

// The last argument supplies readable suffixes for the test names; GoogleTest allows only letters,
// digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Constructions, DnscryptMessageTest,
        ::testing::Values(uint16_t(X_SALSA_20_POLY_1305), uint16_t(X_CHACHA_20_POLY_1305)), [](const auto &info) {
            return std::string(info.param == X_SALSA_20_POLY_1305 ? "XSalsa20" : "XChaCha20");
        });

// Sealing must fail with a clear error while no certificate is installed: the default construction
// is UNDEFINED, for which no cipher can be made.
TEST_F(DnscryptCertTest, EncryptWithoutCertificate) {
    ServerInfo client = client_of(provider);
    Uint8Vector message(30, 0);
    auto r = client.encrypt(utils::TP_UDP, {message.data(), message.size()});
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error()->description(),
            "AEAD seal error. Error creating cipher. Don't know how to make cipher with value: UNDEFINED");
}

} // namespace
