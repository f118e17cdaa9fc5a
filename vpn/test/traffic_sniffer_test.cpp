/*
 * Feeds the traffic sniffer captured and hand-built bytes and checks the status and host name it
 * reports after each chunk. One SniffStatePtr stands for one flow: it starts null, is passed to
 * every call for that flow and carries what the sniffer remembers between chunks. The client's
 * bytes go in first; when they name no server the result is MORE_DATA and the server's flight is
 * fed next, in the other direction. INCOMPLETE asks for the rest of a message, while NONE gives
 * the flow up for good. Small builders wrap a chosen name in a TLS record or a QUIC CRYPTO frame,
 * so that odd names can be tried without a capture.
 */
#include "vpn/traffic_sniffer.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/quic_initial.h"

using namespace qv;

// Fixtures in data/sniff, captured on loopback from real clients:
// - client_hello_openssl.bin: `openssl s_client -servername sni.fixture.example` (TLS 1.3);
// - client_hello_openssl_tls12_nosni.bin and server_flight_openssl_tls12.bin: `openssl s_client
//   -tls1_2 -noservername` against `openssl s_server -tls1_2` with a certificate for
//   CN=cert.fixture.example (the server's records up to ServerHelloDone);
// - http_*_curl.txt: the requests of `curl http://Example.org:PORT/index.html`,
//   `curl -p -x PROXY https://Connect.Fixture.example/` and
//   `curl -x PROXY http://absolute.fixture.example:8008/x`;
// - initial_gtlsclient.bin: the first Initial of `gtlsclient 127.0.0.1 PORT` (it names the server
//   "localhost").

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int TCP = 6;
constexpr int UDP = 17;

Bytes fixture(std::string_view name) {
    std::ifstream in(fmt::format("{}/sniff/{}", VELMORA_TEST_DATA_DIR, name), std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A missing file yields no bytes rather than an exception, so this is where it shows. The
    // check is not fatal: the caller goes on with an empty buffer.
    EXPECT_FALSE(data.empty()) << name;
    return data;
}

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Takes the half-open range from..to. The end is clamped to the buffer, the start is not, so from
// must not exceed the size or to.
Bytes slice(const Bytes &b, size_t from, size_t to) {
    return Bytes(b.begin() + long(from), b.begin() + long(std::min(to, b.size())));
}

// The state is taken by reference because the first call on a null pointer creates it; passing the
// same variable again continues the flow.
ParserResult feed(SniffStatePtr &state, int direction, int protocol, const Bytes &bytes) {
    return sniff(state, direction, protocol, bytes.data(), bytes.size());
}

// A flow of a single chunk: whatever the sniffer would have kept for a next call is dropped with
// the local state.
ParserResult once(int direction, int protocol, const Bytes &bytes) {
    SniffStatePtr state;
    return feed(state, direction, protocol, bytes);
}

// Big-endian, as TLS length fields are: 300 becomes 0x01 0x2c. Bits above the low 16 are lost, so
// lengths must stay below 65536.
void put16(Bytes &b, size_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

/** A TLS record holding a ClientHello whose server-name extension carries `name`. */
Bytes client_hello_record(std::string_view name) {
    Bytes body{0x03, 0x03};
    // Two version bytes plus 32 bytes of client random make 34; the filler value has no meaning to
    // the parser.
    body.resize(34, 0xaa);
    // An empty session id, two bytes of cipher suites holding 0x1301, and one compression method,
    // null.
    body.insert(body.end(), {0, 0, 2, 0x13, 0x01, 1, 0});
    Bytes ext;
    // Extension type 0, then three nested lengths. For "a.example", 9 bytes, the entry says 9, the
    // list 12 (a type byte and a two-byte length more) and the extension 14 (the list's own length
    // field more), which makes 18 bytes in all.
    put16(ext, 0);
    put16(ext, name.size() + 5);
    put16(ext, name.size() + 3);
    ext.push_back(0);
    put16(ext, name.size());
    ext.insert(ext.end(), name.begin(), name.end());
    put16(body, ext.size());
    body.insert(body.end(), ext.begin(), ext.end());
    // The handshake length has three bytes: the zero here is the highest, and put16 adds the other
    // two.
    Bytes hs{1, 0};
    put16(hs, body.size());
    hs.insert(hs.end(), body.begin(), body.end());
    // Record type 22 is handshake. For "a.example" the body is 61 bytes, the handshake message 65
    // and the record 70.
    Bytes rec{22, 3, 1};
    put16(rec, hs.size());
    rec.insert(rec.end(), hs.begin(), hs.end());
    return rec;
}

TEST(TrafficSniffer, ClientHelloWholeAndSplitAtEveryByte) {
    const Bytes hello = fixture("client_hello_openssl.bin");
    ParserResult whole = once(SNIFF_OUTGOING, TCP, hello);
    EXPECT_EQ(whole.status, PARSER_RESULT_FOUND);
    EXPECT_EQ(whole.name, "sni.fixture.example");
    // From 1 to size - 1, so neither piece is ever empty.
    for (size_t cut = 1; cut < hello.size(); ++cut) {
        SniffStatePtr state;
        // INCOMPLETE holds for each cut, even one byte short of the end: a name that has already
        // arrived is not reported until the message is whole.
        ASSERT_EQ(feed(state, SNIFF_OUTGOING, TCP, slice(hello, 0, cut)).status, PARSER_RESULT_INCOMPLETE) << cut;
        ParserResult r = feed(state, SNIFF_OUTGOING, TCP, slice(hello, cut, hello.size()));
        ASSERT_EQ(r.status, PARSER_RESULT_FOUND) << cut;
        EXPECT_EQ(r.name, "sni.fixture.example");
    }
}

TEST(TrafficSniffer, CertificateNameWithoutServerName) {
    const Bytes hello = fixture("client_hello_openssl_tls12_nosni.bin");
    const Bytes flight = fixture("server_flight_openssl_tls12.bin");
    // The certificate record ends after the ServerHello record and the certificate's.
    size_t cert_end = 0;
    for (int i = 0; i < 2; ++i) {
        // A record is a 5-byte header, whose last two bytes are the payload length, plus the
        // payload: length bytes 0x01 0x02 give 5 + 258 = 263. The second round starts at the next
        // record's header.
        cert_end += 5 + size_t((flight[cert_end + 3] << 8) | flight[cert_end + 4]);
    }
    // The last cut is the whole flight, so the name is also looked for in a single chunk.
    for (size_t cut = 1; cut <= flight.size(); ++cut) {
        SniffStatePtr state;
        ASSERT_EQ(feed(state, SNIFF_OUTGOING, TCP, hello).status, PARSER_RESULT_MORE_DATA);
        // The parsed hello must not stay buffered, or the server's bytes would be appended to it.
        EXPECT_TRUE(state->bytes.empty());
        ParserResult r = feed(state, SNIFF_INCOMING, TCP, slice(flight, 0, cut));
        // Before cert_end the certificate is still partial, and the sniffer answers MORE_DATA and
        // waits for the rest. From cert_end on the first piece is enough, although the flight goes
        // on after the certificate.
        if (cut < cert_end) {
            ASSERT_EQ(r.status, PARSER_RESULT_MORE_DATA) << cut;
            r = feed(state, SNIFF_INCOMING, TCP, slice(flight, cut, flight.size()));
        }
        ASSERT_EQ(r.status, PARSER_RESULT_FOUND) << cut;
        EXPECT_EQ(r.name, "cert.fixture.example");
    }
}

// An extension with an empty name counts as no name at all: the sniffer falls back to the server's
// certificate and does not report an empty host.
TEST(TrafficSniffer, EmptyServerNameWaitsForTheServer) {
    SniffStatePtr state;
    EXPECT_EQ(feed(state, SNIFF_OUTGOING, TCP, client_hello_record("")).status, PARSER_RESULT_MORE_DATA);
    // Further client bytes neither end the wait nor have to parse as anything.
    EXPECT_EQ(feed(state, SNIFF_OUTGOING, TCP, text("more")).status, PARSER_RESULT_MORE_DATA);
    // A TLS 1.3 server: the ServerHello is followed by a change-cipher-spec record, no certificate.
    Bytes flight = slice(fixture("server_flight_openssl_tls12.bin"), 0, 70);
    // Starts a new flow, free of the extra client bytes above.
    state = nullptr;
    feed(state, SNIFF_OUTGOING, TCP, client_hello_record(""));
    EXPECT_EQ(feed(state, SNIFF_INCOMING, TCP, flight).status, PARSER_RESULT_MORE_DATA);
    // A record of type 20 with a one-byte payload, arriving where the certificate would be: from
    // here on nothing readable can name the server, so the flow is given up.
    EXPECT_EQ(feed(state, SNIFF_INCOMING, TCP, Bytes{20, 3, 3, 0, 1, 1}).status, PARSER_RESULT_NONE);
    // The same builder with a real name is found, so the results above come from the empty name
    // and not from a malformed hello.
    EXPECT_EQ(once(SNIFF_OUTGOING, TCP, client_hello_record("a.example")).name, "a.example");
}

// Each request is a complete flow of one chunk. Unlike a cut ClientHello, a request whose name is
// not finished is given up at once with NONE, so the cases that stop before the line end expect no
// name.
TEST(TrafficSniffer, HttpRequests) {
    struct Case {
        const char *name;
        int direction;
        std::string bytes;
        uint32_t status;
        std::string found;
    } cases[] = {
            {"origin form", 0, "GET /index.html HTTP/1.1\r\nHost: example.org\r\n", PARSER_RESULT_FOUND, "example.org"},
            {"host cut before its line end", 0, "GET /index.html HTTP/1.1\r\nHost: example.org", PARSER_RESULT_NONE, ""},
            {"host with a port", 0, "GET / HTTP/1.1\r\nHost: example.org:8080\r\n", PARSER_RESULT_FOUND,
                    "example.org"},
            {"host IPv6 with a port", 0, "GET / HTTP/1.1\r\nHost: [2001:db8::1]:8008\r\n", PARSER_RESULT_FOUND,
                    "[2001:db8::1]"},
            {"host with blanks and tabs", 0, "POST /x HTTP/1.1\r\nHost: \t example.org\n", PARSER_RESULT_FOUND,
                    "example.org"},
            {"host of a port alone", 0, "GET / HTTP/1.1\r\nHost: :8080\r\n", PARSER_RESULT_FOUND, ":8080"},
            {"empty host, origin form", 0, "GET / HTTP/1.1\r\nHost: \r\n", PARSER_RESULT_NONE, ""},
            {"lower-case host header", 0, "GET / HTTP/1.1\r\nhost: example.org\r\n", PARSER_RESULT_NONE, ""},
            {"connect without host", 0, "CONNECT example.org:443 HTTP/1.1\r\n", PARSER_RESULT_FOUND, "example.org"},
            {"absolute form without host", 0, "GET http://abs.example/x HTTP/1.1\r\n", PARSER_RESULT_FOUND,
                    "abs.example"},
            {"absolute form cut in the host", 0, "GET http://abs.exam", PARSER_RESULT_NONE, ""},
            {"scheme only", 0, "GET http://", PARSER_RESULT_NONE, ""},
            {"method too short", 0, "GE example.org:443\r\n", PARSER_RESULT_NONE, ""},
            {"method too long", 0, std::string(33, 'A') + " a:1\r\n", PARSER_RESULT_NONE, ""},
            {"32-letter method", 0, std::string(32, 'A') + " a:1\r\n", PARSER_RESULT_FOUND, "a"},
            {"server bytes first", 1, "HTTP/1.1 200 OK\r\nHost: x\r\n", PARSER_RESULT_NONE, ""},
            {"request from the server side", 1, "GET / HTTP/1.1\r\nHost: s.example\r\n", PARSER_RESULT_FOUND,
                    "s.example"},
    };
    // The table pins the limits: methods of 3 to 32 letters pass while 2 and 33 do not; the Host
    // header is matched by exact case; a port is cut off, also behind an IPv6 literal in brackets,
    // but ":8080" with no host before it is kept as it is.
    for (const Case &c : cases) {
        ParserResult r = once(c.direction, TCP, text(c.bytes));
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.name, c.found) << c.name;
    }
}

TEST(TrafficSniffer, CurlRequestsWholeAndSplitAtEveryByte) {
    struct Case {
        const char *file;
        std::string name;
        /** Cut earlier, "GET http:" reads as a target naming host "http". */
        size_t min_cut;
    } cases[] = {
            {"http_get_curl.txt", "Example.org", 1}, // the Host line's port is dropped
            {"http_connect_curl.txt", "Connect.Fixture.example", 1},
            {"http_absolute_proxy_curl.txt", "absolute.fixture.example", 11},
    };
    for (const Case &c : cases) {
        const Bytes request = fixture(c.file);
        ParserResult whole = once(SNIFF_OUTGOING, TCP, request);
        EXPECT_EQ(whole.status, PARSER_RESULT_FOUND) << c.file;
        // Letter case is kept as the client sent it, hence "Example.org" with its capital.
        EXPECT_EQ(whole.name, c.name) << c.file;
        // A request sniffed before the name has fully arrived is given up: no later call finds it.
        bool found_before = false;
        for (size_t cut = c.min_cut; cut < request.size(); ++cut) {
            SniffStatePtr state;
            ParserResult first = feed(state, SNIFF_OUTGOING, TCP, slice(request, 0, cut));
            // Fed whatever the first result was, but looked at only when the first piece did not
            // yield the name.
            ParserResult second = feed(state, SNIFF_OUTGOING, TCP, slice(request, cut, request.size()));
            if (first.status == PARSER_RESULT_FOUND) {
                EXPECT_EQ(first.name, c.name) << c.file << " " << cut;
                found_before = true;
            } else if (first.status == PARSER_RESULT_INCOMPLETE) {
                // One byte cannot yet tell a TLS record from anything else.
                EXPECT_EQ(cut, 1u) << c.file;
                EXPECT_EQ(second.status, PARSER_RESULT_FOUND) << c.file;
            } else {
                // Finding is monotonic: once a cut is long enough to give the name, a longer one
                // must give it too.
                ASSERT_FALSE(found_before) << c.file << " " << cut;
                EXPECT_EQ(first.status, PARSER_RESULT_NONE) << c.file << " " << cut;
                EXPECT_EQ(second.status, PARSER_RESULT_NONE) << c.file << " " << cut;
            }
        }
        // The name is followed by more of the request, so at least one cut short of the end must
        // already find it. This also keeps the loop from passing with NONE throughout.
        EXPECT_TRUE(found_before) << c.file;
    }
    // The GET cut right before the CR LF of its Host line.
    Bytes get = fixture("http_get_curl.txt");
    std::string_view s(reinterpret_cast<const char *>(get.data()), get.size());
    // The search for the line end starts at "Host:", as the first CR LF of the request belongs to
    // the request line.
    size_t host_end = s.find("\r\n", s.find("Host:"));
    EXPECT_EQ(once(SNIFF_OUTGOING, TCP, slice(get, 0, host_end)).status, PARSER_RESULT_NONE);
}

TEST(TrafficSniffer, NoneIsFinal) {
    SniffStatePtr state;
    EXPECT_EQ(feed(state, SNIFF_OUTGOING, TCP, text("\x01\x02 not a request")).status, PARSER_RESULT_NONE);
    // The state object stays, without a parser; that is how the flow remembers that it was given
    // up.
    EXPECT_EQ(state->parser, nullptr);
    EXPECT_EQ(feed(state, SNIFF_OUTGOING, TCP, client_hello_record("late.example")).status, PARSER_RESULT_NONE);
    // Resetting sets the pointer to null, so the next call begins a new flow and the hello that
    // was refused a moment ago is found.
    sniff_state_reset(state);
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(feed(state, SNIFF_OUTGOING, TCP, client_hello_record("late.example")).name, "late.example");
}

// Declared ahead of its definition because the next test already builds QUIC payloads with it.
Bytes crypto_frame(uint64_t offset, const Bytes &data);

// What a name is passed on as goes into log lines and the application's list: a name with a
// control byte, a blank, DEL or a byte above it is not found; everything else is.
TEST(TrafficSniffer, NamesWithBytesOutsideVisibleAsciiAreNotFound) {
    using namespace std::string_literals;
    auto quic_initial = [](std::string_view name) {
        Bytes record = client_hello_record(name);
        // CRYPTO frames carry handshake messages without the TLS record layer, so the 5-byte
        // record header is cut off.
        return crypto_frame(0, slice(record, 5, record.size()));
    };
    auto certificate_flight = [](std::string_view name) {
        // The fixture's certificate names cert.fixture.example; a name of the same length
        // replaces it wherever it occurs (nothing checks the signature).
        Bytes flight = fixture("server_flight_openssl_tls12.bin");
        const std::string_view old_name = "cert.fixture.example";
        // The length must stay at 20 bytes: the record, the handshake message and the
        // certificate's own encoding all hold lengths that would no longer fit.
        EXPECT_EQ(name.size(), old_name.size());
        auto at = flight.begin();
        while ((at = std::search(at, flight.end(), old_name.begin(), old_name.end())) != flight.end()) {
            // std::copy returns the end of the replaced part, so the search goes on behind it and
            // the loop ends.
            at = std::copy(name.begin(), name.end(), at);
        }
        return flight;
    };
    // Takes a std::string because a request may hold a NUL, at which a plain C string would end.
    auto http = [](const std::string &request) {
        return text(request);
    };
    struct Case {
        const char *name;
        int protocol;
        std::function<Bytes()> outgoing;
        // Empty when the client's bytes alone settle the case.
        std::function<Bytes()> incoming;
        std::string found; ///< empty: not found
    };
    // The s suffix keeps the bytes after a NUL; without it "a\0b.example" would shrink to "a". The
    // certificate names are written as two adjacent literals because the f of "fixture" would
    // otherwise be read as another hex digit of the escape before it.
    const Case cases[] = {
            {"server name with CR LF", TCP, [&] { return client_hello_record("a\r\nb.example"); }, nullptr, ""},
            {"server name with NUL", TCP, [&] { return client_hello_record("a\0b.example"s); }, nullptr, ""},
            {"server name with a blank", TCP, [&] { return client_hello_record("a b.example"); }, nullptr, ""},
            {"server name of an IP literal", TCP, [&] { return client_hello_record("192.0.2.1"); }, nullptr,
                    "192.0.2.1"},
            {"server name with underscores", TCP, [&] { return client_hello_record("_srv._tcp.example"); }, nullptr,
                    "_srv._tcp.example"},
            {"certificate name with ESC", TCP, [&] { return fixture("client_hello_openssl_tls12_nosni.bin"); },
                    [&] { return certificate_flight("cert\x1b""fixture.example"); }, ""},
            {"certificate name with DEL", TCP, [&] { return fixture("client_hello_openssl_tls12_nosni.bin"); },
                    [&] { return certificate_flight("cert\x7f""fixture.example"); }, ""},
            {"host with ESC", TCP, [&] { return http("GET / HTTP/1.1\r\nHost: a\x1b[2J.example\r\n"); }, nullptr,
                    ""},
            {"host with NUL", TCP, [&] { return http("GET / HTTP/1.1\r\nHost: a\0b.example\r\n"s); }, nullptr, ""},
            {"host with a byte above DEL", TCP, [&] { return http("GET / HTTP/1.1\r\nHost: \xc3\xa9.example\r\n"); },
                    nullptr, ""},
            {"connect target with DEL", TCP, [&] { return http("CONNECT a\x7f.example:443 HTTP/1.1\r\n"); }, nullptr,
                    ""},
            {"punycode host", TCP, [&] { return http("GET / HTTP/1.1\r\nHost: xn--bcher-kva.example\r\n"); }, nullptr,
                    "xn--bcher-kva.example"},
            {"quic server name with LF", UDP, [&] { return quic_initial("a\nb.example"); }, nullptr, ""},
            {"quic server name with ESC", UDP, [&] { return quic_initial("\x1b.example"); }, nullptr, ""},
            {"quic server name", UDP, [&] { return quic_initial("q.example"); }, nullptr, "q.example"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SniffStatePtr state;
        ParserResult r = feed(state, SNIFF_OUTGOING, c.protocol, c.outgoing());
        if (c.incoming) {
            ASSERT_EQ(r.status, PARSER_RESULT_MORE_DATA);
            r = feed(state, SNIFF_INCOMING, c.protocol, c.incoming());
        }
        // A refused name is final: the result is NONE and not MORE_DATA, so the sniffer does not
        // turn to the server's certificate as it does for an empty name.
        EXPECT_EQ(r.status, c.found.empty() ? PARSER_RESULT_NONE : PARSER_RESULT_FOUND);
        EXPECT_EQ(r.name, c.found);
    }
}

// QUIC's variable-length integer in its one-byte and two-byte forms, the top two bits telling
// which: 5 is 0x05, and 300 is 0x41 0x2c. Values must stay below 16384, above which they would run
// into those two bits.
void put_varint(Bytes &b, uint64_t v) {
    if (v < 64) {
        b.push_back(uint8_t(v));
    } else {
        b.push_back(uint8_t(0x40 | (v >> 8)));
        b.push_back(uint8_t(v));
    }
}

Bytes crypto_frame(uint64_t offset, const Bytes &data) {
    // Frame type 6 is CRYPTO; the offset places the data within the handshake stream.
    Bytes f{0x06};
    put_varint(f, offset);
    put_varint(f, data.size());
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

TEST(TrafficSniffer, QuicInitialWholeAndSplitAtEveryByte) {
    const Bytes datagram = fixture("initial_gtlsclient.bin");
    auto header = parse_quic_header(datagram.data(), datagram.size());
    ASSERT_TRUE(header.has_value());
    // The header comes first because an Initial's keys are derived from the connection id in it,
    // which is why an onlooker can read the packet at all.
    auto payload = quic_decrypt_initial(datagram.size(), datagram.data(), *header);
    ASSERT_TRUE(payload.has_value());
    // The sniffer is given the decrypted frames, not the datagram.
    ParserResult whole = once(SNIFF_OUTGOING, UDP, *payload);
    EXPECT_EQ(whole.status, PARSER_RESULT_FOUND);
    EXPECT_EQ(whole.name, "localhost");
    // The same payload from the server's side is not searched for a ClientHello.
    EXPECT_EQ(once(SNIFF_INCOMING, UDP, *payload).status, PARSER_RESULT_NONE);

    // The ClientHello spread over two Initials, cut at every byte.
    auto crypto = quic_assemble_crypto_data(payload->size(), payload->data());
    ASSERT_TRUE(crypto.has_value());
    for (size_t cut = 1; cut < crypto->size(); ++cut) {
        SniffStatePtr state;
        ASSERT_EQ(feed(state, SNIFF_OUTGOING, UDP, crypto_frame(0, slice(*crypto, 0, cut))).status,
                PARSER_RESULT_INCOMPLETE)
                << cut;
        // The second frame starts at offset cut, right where the first one ended: with a cut of
        // 100 the first covers bytes 0 to 99 and the second goes on from 100. The sniffer has to
        // join them across two calls.
        ParserResult r = feed(state, SNIFF_OUTGOING, UDP, crypto_frame(cut, slice(*crypto, cut, crypto->size())));
        ASSERT_EQ(r.status, PARSER_RESULT_FOUND) << cut;
        EXPECT_EQ(r.name, "localhost");
    }
    // No CRYPTO frame at all.
    EXPECT_EQ(once(SNIFF_OUTGOING, UDP, Bytes{0x01, 0x00, 0x00}).status, PARSER_RESULT_NONE);
}

} // namespace
