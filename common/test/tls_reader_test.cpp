/*
 * Drives the TLS reader one step at a time over captured and hand-built bytes, and checks the
 * result of each step and the names it extracts. The builders nest from the inside out:
 * sni_extension feeds client_hello_body, whose output goes through handshake and then record.
 * ReaderRun keeps the bytes alive and points the reader at them. Malformed input is made by
 * patching length fields in a valid message or by cutting it short, and must end in a failure
 * rather than a request for more data.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "common/tls_reader.h"

using qv::TlsReader;

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector, not an error, which is why some tests assert
// on the size first.
Bytes read_tls_fixture(std::string_view name) {
    std::ifstream in(fmt::format("{}/tls/{}", VELMORA_TEST_DATA_DIR, name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes big-endian, as TLS does: 300 becomes 0x01 0x2c. Higher bits are dropped without notice,
// so the value must fit 16 bits.
void put16(Bytes &b, size_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void put24(Bytes &b, size_t v) {
    b.push_back(uint8_t(v >> 16));
    put16(b, v & 0xffff);
}

// Puts the 5-byte record header before the payload: type, version, length. Type 22 is handshake;
// the length leaves out the header.
Bytes record(const Bytes &payload, uint8_t type = 22, uint16_t version = 0x0301) {
    // The braces make a vector with one element, the type byte; parentheses would make one of that
    // many zeros.
    Bytes r{type};
    put16(r, version);
    put16(r, payload.size());
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}

// Puts the 4-byte message header, type and 24-bit length, before the body. A record may carry
// several such messages in a row.
Bytes handshake(uint8_t type, const Bytes &body) {
    Bytes h{type};
    put24(h, body.size());
    h.insert(h.end(), body.begin(), body.end());
    return h;
}

/** ClientHello body with the given extensions block (nullopt: none at all). */
Bytes client_hello_body(const std::optional<Bytes> &extensions) {
    Bytes b{0x03, 0x03};
    // Grows the body from the 2 version bytes to 34, which adds the 32 bytes of random.
    b.resize(34, 0xaa); // random
    // From here the offsets are fixed, and ClientHelloShapes patches them by number: 34 session id
    // length, 35 cipher suites length, 41 length of the extensions block, 43 the first extension.
    b.push_back(0); // session id
    put16(b, 2);
    b.push_back(0x13);
    b.push_back(0x01);
    b.push_back(1); // compression
    b.push_back(0);
    // An empty block still writes a length of zero, whereas nullopt ends the body right after the
    // compression methods.
    if (extensions) {
        put16(b, extensions->size());
        b.insert(b.end(), extensions->begin(), extensions->end());
    }
    return b;
}

// Three lengths are nested here. For {0, "a.example"} the name has 9 bytes, the list 1 + 2 + 9 =
// 12, and the extension 14 with the list's own length field.
Bytes sni_extension(const std::vector<std::pair<uint8_t, std::string>> &names) {
    Bytes list;
    for (const auto &[type, name] : names) {
        list.push_back(type);
        put16(list, name.size());
        list.insert(list.end(), name.begin(), name.end());
    }
    Bytes ext;
    put16(ext, 0); // server_name
    put16(ext, list.size() + 2);
    put16(ext, list.size());
    ext.insert(ext.end(), list.begin(), list.end());
    return ext;
}

/** Runs the reader over exactly these bytes (a heap copy, so ASan sees any over-read). */
struct ReaderRun {
    explicit ReaderRun(const Bytes &bytes, qv::TlsReaderState state = qv::TLSR_STATE_RECORD)
            : copy(std::make_unique<uint8_t[]>(bytes.size() + 1))
            , size(bytes.size()) {
        std::copy(bytes.begin(), bytes.end(), copy.get());
        reader.state = state;
        // The start state decides which view gets the bytes: a whole record goes in as input,
        // while a bare handshake message goes in as the record's payload, skipping the record
        // layer.
        if (state == qv::TLSR_STATE_RECORD) {
            reader.input = {copy.get(), size};
        } else {
            reader.record = {copy.get(), size};
        }
    }
    qv::TlsParseResult step() {
        return tls_parse_step(&reader);
    }
    /** Steps until failure, want-more or the first server name; returns the last result. */
    qv::TlsParseResult until_name() {
        // The limit turns a reader that makes no progress into a test failure instead of a hang.
        for (int i = 0; i < 1000; ++i) {
            auto r = step();
            if (r.result == qv::TLSR_FAILURE || r.result == qv::TLSR_WANT_MORE || r.result == qv::TLSR_SERVER_NAME) {
                return r;
            }
        }
        ADD_FAILURE() << "reader does not stop";
        return {qv::TLSR_FAILURE};
    }
    // Owns the bytes that the reader's views point into, so it must live as long as the reader
    // uses them.
    std::unique_ptr<uint8_t[]> copy;
    size_t size;
    TlsReader reader;
};

} // namespace

TEST(TlsReader, CapturedClientHello) {
    const std::pair<std::string_view, std::string_view> fixtures[] = {
            {"client_hello_openssl.bin", "www.fixture.example"},
            {"client_hello_tls12.bin", "tls12.fixture.example"},
    };
    for (const auto &[file, name] : fixtures) {
        Bytes hello = read_tls_fixture(file);
        ASSERT_GT(hello.size(), 100u) << file;
        ReaderRun run(hello);
        // The extensions are reported first, as a step of their own, and the name only by the step
        // after.
        auto r = run.step();
        EXPECT_EQ(r.result, qv::TLSR_EXTENSIONS) << file;
        EXPECT_GT(r.value, 0u);
        EXPECT_EQ(run.step().result, qv::TLSR_SERVER_NAME) << file;
        EXPECT_EQ(run.reader.server_name, name);
        // The rest of the hello holds nothing of interest; then the stream is drained.
        EXPECT_EQ(run.step().result, qv::TLSR_NEXT_RECORD) << file;
        EXPECT_EQ(run.step().result, qv::TLSR_WANT_MORE) << file;
    }
}

TEST(TlsReader, ClientHelloArrivingInPieces) {
    Bytes hello = read_tls_fixture("client_hello_openssl.bin");
    const size_t full = hello.size();
    for (size_t cut = 0; cut < full; ++cut) {
        ReaderRun partial(Bytes(hello.begin(), hello.begin() + cut));
        auto r = partial.step();
        ASSERT_EQ(r.result, qv::TLSR_WANT_MORE) << cut;
        // Below 5 bytes the record header is incomplete and the total is unknown, so value is 0.
        // From then on it is the size of the whole record, header included.
        EXPECT_EQ(r.value, cut < 5 ? 0 : full) << cut;
        // Nothing was consumed: the caller extends the same input and goes on.
        EXPECT_EQ(partial.reader.input.size(), cut);
        // The reader may be pointed at a different buffer here, as long as it starts with the same
        // bytes.
        partial.reader.input = {hello.data(), full};
        EXPECT_EQ(partial.until_name().result, qv::TLSR_SERVER_NAME) << cut;
        EXPECT_EQ(partial.reader.server_name, "www.fixture.example");
    }
}

TEST(TlsReader, TruncatedHandshakeNeverOverReads) {
    Bytes hello = read_tls_fixture("client_hello_openssl.bin");
    // Skips the 5-byte record header, leaving the handshake message.
    Bytes message(hello.begin() + 5, hello.end());
    for (size_t cut = 1; cut < message.size(); ++cut) {
        Bytes truncated(message.begin(), message.begin() + cut);
        // As it is: the message header claims more than the record holds.
        EXPECT_EQ(ReaderRun(record(truncated)).until_name().result, qv::TLSR_FAILURE) << cut;
        // With the header fixed up, so the inner fields run out one by one.
        if (cut >= 4) {
            // Drops the old 4-byte message header and writes one whose length matches the cut, so
            // the outer lengths agree and only the fields inside run short.
            Bytes fixed = handshake(1, Bytes(truncated.begin() + 4, truncated.end()));
            auto r = ReaderRun(record(fixed)).until_name();
            // The record is complete, so more data could not help: the reader has to fail or find
            // the name.
            EXPECT_NE(r.result, qv::TLSR_WANT_MORE) << cut;
            // The same message without its record must end the same way, so the checks cannot
            // depend on the record layer.
            ReaderRun bare(fixed, qv::TLSR_STATE_HANDSHAKE);
            auto b = bare.until_name();
            EXPECT_EQ(b.result, r.result) << cut;
            if (b.result == qv::TLSR_SERVER_NAME) {
                EXPECT_EQ(bare.reader.server_name, "www.fixture.example");
            }
        }
    }
}

TEST(TlsReader, RecordLayer) {
    Bytes hello = record(handshake(1, client_hello_body(sni_extension({{0, "a.example"}}))));
    EXPECT_EQ(ReaderRun(hello).until_name().result, qv::TLSR_SERVER_NAME);

    Bytes ssl3 = hello;
    // Byte 2 is the low byte of the version, which turns 0x0301 into 0x0300, SSL 3.0.
    ssl3[2] = 0x00;
    EXPECT_EQ(ReaderRun(ssl3).step().result, qv::TLSR_FAILURE);
    // An incomplete SSL 3.0 record still asks for more before its version is looked at.
    EXPECT_EQ(ReaderRun(Bytes(ssl3.begin(), ssl3.end() - 1)).step().result, qv::TLSR_WANT_MORE);

    Bytes app_data = record({1, 2, 3}, 23, 0x0303);
    EXPECT_EQ(ReaderRun(app_data).step().result, qv::TLSR_FAILURE);
    // The type is checked as soon as it is there: two bytes of the wrong type fail, while three of
    // a handshake record ask for more.
    EXPECT_EQ(ReaderRun(Bytes{23, 3}).step().result, qv::TLSR_FAILURE);
    EXPECT_EQ(ReaderRun(Bytes{22, 3, 1}).step().result, qv::TLSR_WANT_MORE);
    EXPECT_EQ(ReaderRun(Bytes{}).step().result, qv::TLSR_WANT_MORE);

    auto r = ReaderRun(Bytes{22, 3, 1, 0x01, 0x00}).step();
    EXPECT_EQ(r.result, qv::TLSR_WANT_MORE);
    // The length bytes 0x01 0x00 mean 256 bytes of payload, and the 5-byte header is added to
    // that.
    EXPECT_EQ(r.value, 5u + 256);
}

TEST(TlsReader, ClientHelloShapes) {
    struct Case {
        const char *what;
        Bytes body;
        qv::TlsReaderResult result;
        std::string_view name;
    };
    Bytes hostile_session = client_hello_body(Bytes{});
    // Each patch below raises one length beyond the data that follows. Offset 34 is a whole
    // one-byte length; the other offsets hold the high byte of a 16-bit one, so the cipher suites
    // length goes from 2 to 0xff02.
    hostile_session[34] = 0xff;
    Bytes hostile_ciphers = client_hello_body(Bytes{});
    hostile_ciphers[35] = 0xff;
    Bytes hostile_block = client_hello_body(sni_extension({{0, "a.example"}}));
    hostile_block[41] = 0xff;
    Bytes hostile_ext = client_hello_body(sni_extension({{0, "a.example"}}));
    // Offsets 43 and 44 hold the extension type, 45 its length, 47 the list length, 49 the name
    // type and 50 the name length.
    hostile_ext[45] = 0xff;
    Bytes hostile_list = client_hello_body(sni_extension({{0, "a.example"}}));
    hostile_list[47] = 0xff;
    Bytes hostile_name = client_hello_body(sni_extension({{0, "a.example"}}));
    hostile_name[50] = 0xff;

    Bytes other_ext;
    put16(other_ext, 43);
    put16(other_ext, 3);
    other_ext.insert(other_ext.end(), {2, 3, 4});
    Bytes both = other_ext;
    // The entry of type 1 comes first, so the reader has to step over it by its length to reach
    // the host name.
    Bytes sni = sni_extension({{1, "not-a-host"}, {0, "second.example"}});
    both.insert(both.end(), sni.begin(), sni.end());

    Bytes empty_sni;
    put16(empty_sni, 0);
    // One byte of content is too short even for the 16-bit list length.
    put16(empty_sni, 1);
    empty_sni.push_back(0);

    const Case cases[] = {
            {"host name after another type", client_hello_body(both), qv::TLSR_SERVER_NAME, "second.example"},
            {"no extensions", client_hello_body(std::nullopt), qv::TLSR_FAILURE, ""},
            {"no server name", client_hello_body(other_ext), qv::TLSR_NEXT_RECORD, ""},
            {"only other name types", client_hello_body(sni_extension({{1, "x"}})), qv::TLSR_NEXT_RECORD, ""},
            {"empty host name", client_hello_body(sni_extension({{0, ""}})), qv::TLSR_SERVER_NAME, ""},
            {"server_name of one byte", client_hello_body(empty_sni), qv::TLSR_FAILURE, ""},
            {"random only", Bytes(34, 3), qv::TLSR_FAILURE, ""},
            {"session id too long", hostile_session, qv::TLSR_FAILURE, ""},
            {"cipher suites too long", hostile_ciphers, qv::TLSR_FAILURE, ""},
            {"extension block too long", hostile_block, qv::TLSR_FAILURE, ""},
            {"extension too long", hostile_ext, qv::TLSR_FAILURE, ""},
            {"name list too long", hostile_list, qv::TLSR_FAILURE, ""},
            {"name too long", hostile_name, qv::TLSR_FAILURE, ""},
    };
    for (const auto &c : cases) {
        ReaderRun run(record(handshake(1, c.body)));
        qv::TlsParseResult r{};
        // Some bad lengths fail at once and others after the extensions were reported, so that
        // intermediate result is skipped.
        do {
            r = run.step();
        } while (r.result == qv::TLSR_EXTENSIONS);
        EXPECT_EQ(r.result, c.result) << c.what;
        EXPECT_EQ(run.reader.server_name, c.name) << c.what;
    }
    // An unknown handshake type.
    EXPECT_EQ(ReaderRun(record(handshake(4, {1, 2}))).step().result, qv::TLSR_FAILURE);
    // Three bytes cannot hold the 4-byte message header, and as the record is complete this is a
    // failure, not a wait for more.
    EXPECT_EQ(ReaderRun(record({1, 0, 0})).step().result, qv::TLSR_FAILURE);
}

TEST(TlsReader, ServerFlight) {
    Bytes flight = read_tls_fixture("server_flight_tls12.bin");
    ReaderRun run(flight);
    EXPECT_EQ(run.step().result, qv::TLSR_SERVER_HELLO);
    EXPECT_EQ(run.step().result, qv::TLSR_NEXT_RECORD);
    EXPECT_EQ(run.step().result, qv::TLSR_CERTIFICATE);
    EXPECT_EQ(run.reader.common_name, "server.fixture.example");
    EXPECT_EQ(run.step().result, qv::TLSR_NEXT_RECORD); // end of the certificate record
    // A message of no interest gives NEXT_RECORD once for itself and once more for the end of its
    // record, hence two for each of the last two messages.
    EXPECT_EQ(run.step().result, qv::TLSR_NEXT_RECORD); // ServerKeyExchange
    EXPECT_EQ(run.step().result, qv::TLSR_NEXT_RECORD);
    EXPECT_EQ(run.step().result, qv::TLSR_NEXT_RECORD); // ServerHelloDone
    EXPECT_EQ(run.step().result, qv::TLSR_NEXT_RECORD);
    EXPECT_EQ(run.step().result, qv::TLSR_WANT_MORE);

    // ServerHello and Certificate joined into one record.
    Bytes joined;
    size_t pos = 0;
    for (int i = 0; i < 2; ++i) {
        // Bytes 3 and 4 of the record header are the payload length, high byte first. Copying the
        // payloads alone puts the two messages back to back.
        size_t n = (flight[pos + 3] << 8) | flight[pos + 4];
        joined.insert(joined.end(), flight.begin() + pos + 5, flight.begin() + pos + 5 + n);
        pos += 5 + n;
    }
    ReaderRun one(record(joined, 22, 0x0303));
    EXPECT_EQ(one.step().result, qv::TLSR_SERVER_HELLO);
    // No NEXT_RECORD comes between the two messages now, as the record has not ended.
    EXPECT_EQ(one.step().result, qv::TLSR_CERTIFICATE);
    EXPECT_EQ(one.reader.common_name, "server.fixture.example");
    EXPECT_EQ(one.step().result, qv::TLSR_NEXT_RECORD);
}

TEST(TlsReader, BadCertificates) {
    Bytes no_cn = read_tls_fixture("cert_without_cn.der");
    ASSERT_FALSE(no_cn.empty());
    // Builds a Certificate message, type 11, with one certificate. The list length counts the
    // certificate's own 3-byte length field, hence the + 3.
    auto certificate_message = [](const Bytes &der, size_t list_extra = 0) {
        Bytes body;
        put24(body, der.size() + 3 + list_extra);
        put24(body, der.size());
        body.insert(body.end(), der.begin(), der.end());
        body.resize(body.size() + list_extra);
        return handshake(11, body);
    };
    ReaderRun without_cn(record(certificate_message(no_cn)));
    // A name left from before must be cleared when no common name is found, or a caller could take
    // it for this certificate's.
    without_cn.reader.common_name = "stale";
    EXPECT_EQ(without_cn.step().result, qv::TLSR_FAILURE);
    EXPECT_EQ(without_cn.reader.common_name, "");

    Bytes garbage = no_cn;
    // A DER certificate starts with the SEQUENCE tag 0x30; 0x31 is the tag of a SET.
    garbage[0] = 0x31;
    EXPECT_EQ(ReaderRun(record(certificate_message(garbage))).step().result, qv::TLSR_FAILURE);
    // A certificate cut short inside its own length.
    EXPECT_EQ(ReaderRun(record(certificate_message(Bytes(no_cn.begin(), no_cn.begin() + 100)))).step().result,
            qv::TLSR_FAILURE);

    Bytes hostile;
    // The list claims 16777215 bytes and the message ends right there.
    put24(hostile, 0xffffff);
    EXPECT_EQ(ReaderRun(record(handshake(11, hostile))).step().result, qv::TLSR_FAILURE);
    Bytes hostile_cert;
    // The list length is right, 3 + 1 bytes, but the certificate inside claims 65535.
    put24(hostile_cert, 4);
    put24(hostile_cert, 0xffff);
    hostile_cert.push_back(0);
    EXPECT_EQ(ReaderRun(record(handshake(11, hostile_cert))).step().result, qv::TLSR_FAILURE);
    EXPECT_EQ(ReaderRun(record(handshake(11, {0, 0}))).step().result, qv::TLSR_FAILURE);
}
