/*
 * Follows a QUIC client Initial from raw datagram to server name: header parsing, key derivation,
 * decryption, joining of CRYPTO data and the TLS reader. protect_initial builds encrypted packets
 * for chosen versions and sizes, and sniff runs the steps in the other direction. derive uses the
 * same HKDF functions that are under test, so a mistake in them could cancel out in packets made
 * here; the key schedule test with its fixed values and the packets read from files guard against
 * that. Damaged or cut input has to end in an empty result at some step.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>
#include <openssl/aead.h>
#include <openssl/aes.h>

#include "common/logger.h"
#include "common/quic_initial.h"
#include "common/tls_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector and no error here; it shows up in the
// callers' checks of size, header or log.
Bytes read_fixture(std::string_view name) {
    std::ifstream in(fmt::format("{}/quic/{}", VELMORA_TEST_DATA_DIR, name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads two digits at a time; a single digit left over at the end is ignored.
Bytes hex(std::string_view text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(uint8_t(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// The top two bits of the first byte tell the length of a QUIC varint: 00 for one byte, 01 for two
// and 10 for four. So 300 becomes 41 2c and 70000 becomes 80 01 11 70. The eight-byte form is not
// produced, so values must stay below 2^30, or they would run into the length bits.
void put_varint(Bytes &b, uint64_t v) {
    if (v < 64) {
        b.push_back(uint8_t(v));
    } else if (v < 16384) {
        b.push_back(uint8_t(0x40 | (v >> 8)));
        b.push_back(uint8_t(v));
    } else {
        for (int i = 3; i >= 0; --i) {
            b.push_back(uint8_t((i == 3 ? 0x80 : 0) | ((v >> (8 * i)) & 0xff)));
        }
    }
}

// Type byte, offset in the stream, length, data. The two numbers are varints, so the header of the
// frame grows with them.
Bytes crypto_frame(uint64_t offset, const Bytes &data) {
    Bytes f{0x06};
    put_varint(f, offset);
    put_varint(f, data.size());
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// The bounds are inclusive, and a version outside them, known or not, gets the V1 salt. The
// vectors are static, so the returned references stay valid for the test tables that store them.
const Bytes &salt_for(uint32_t version) {
    static const Bytes V1 = hex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
    static const Bytes DRAFT = hex("afbfec289993d24c9e9786f19c6111e04390a899");
    return (version >= 0xff00001c && version <= 0xff000021) ? DRAFT : V1;
}

// Sizes for AES-128-GCM: a 16-byte key and a 12-byte nonce base, plus a 16-byte AES key for header
// protection.
struct ClientKeys {
    uint8_t key[16], iv[12], hp[16];
};

// The salt and the destination connection ID give the initial secret, that gives the client
// secret, and the client secret gives the three keys. All inputs are in the clear in the packet or
// fixed by its version. EXPECT is used because ASSERT works only in functions returning void.
ClientKeys derive(const Bytes &salt, const Bytes &dcid) {
    uint8_t initial[32], client[32];
    ClientKeys k{};
    EXPECT_TRUE(hkdf_extract(initial, 32, dcid.data(), dcid.size(), salt.data(), salt.size()));
    EXPECT_TRUE(hkdf_expand_label(client, 32, initial, 32, "client in", nullptr, 0));
    EXPECT_TRUE(hkdf_expand_label(k.key, 16, client, 32, "quic key", nullptr, 0));
    EXPECT_TRUE(hkdf_expand_label(k.iv, 12, client, 32, "quic iv", nullptr, 0));
    EXPECT_TRUE(hkdf_expand_label(k.hp, 16, client, 32, "quic hp", nullptr, 0));
    return k;
}

/** A protected client Initial of exactly `datagram_size` bytes (frames padded with PADDING). */
Bytes protect_initial(uint32_t version, const Bytes &frames, size_t datagram_size, const Bytes &salt,
        uint64_t pn = 2, size_t pn_length = 4) {
    // The keys depend on this ID, and the receiver reads it from the header to derive the same
    // ones.
    const Bytes dcid = hex("0011223344556677");
    const Bytes scid = hex("a1a2a3");
    // The two high bits mark a long header with the fixed bit set, and the type bits are 0 for
    // Initial. The low two bits hold the packet number length minus one, so 4 bytes give 0xc3.
    Bytes h{uint8_t(0xc0 | (pn_length - 1))};
    for (int i = 3; i >= 0; --i) {
        h.push_back(uint8_t(version >> (8 * i)));
    }
    h.push_back(uint8_t(dcid.size()));
    h.insert(h.end(), dcid.begin(), dcid.end());
    h.push_back(uint8_t(scid.size()));
    h.insert(h.end(), scid.begin(), scid.end());
    h.push_back(0); // no token
    // The header so far takes 19 bytes, so with a 4-byte packet number `fixed` is 19 + 2 + 4 + 16
    // = 41, and a datagram of 1200 leaves 1159 bytes for frames and padding. datagram_size must be
    // at least `fixed` plus the frames; below that the frames would be cut or the subtraction
    // would wrap.
    const size_t fixed = h.size() + 2 + pn_length + 16; // 2-byte Length varint, tag
    Bytes payload = frames;
    payload.resize(datagram_size - fixed, 0);
    // Length covers packet number, payload and tag: 4 + 1159 + 16 = 1179, written as 44 9b. The
    // two-byte form is always used, because `fixed` has already counted two bytes for it.
    const uint64_t length = pn_length + payload.size() + 16;
    h.push_back(uint8_t(0x40 | (length >> 8)));
    h.push_back(uint8_t(length));
    const size_t pn_offset = h.size();
    for (size_t i = 0; i < pn_length; ++i) {
        h.push_back(uint8_t(pn >> (8 * (pn_length - 1 - i))));
    }

    ClientKeys k = derive(salt, dcid);
    uint8_t nonce[12];
    memcpy(nonce, k.iv, 12);
    // The packet number is XORed into the right-hand end of the IV, lowest byte last. With number
    // 2 only the last byte of the nonce changes.
    for (size_t i = 0; i < 8; ++i) {
        nonce[11 - i] ^= uint8_t(pn >> (8 * i));
    }
    bssl::ScopedEVP_AEAD_CTX ctx;
    EXPECT_TRUE(EVP_AEAD_CTX_init(ctx.get(), EVP_aead_aes_128_gcm(), k.key, 16, 16, nullptr));
    Bytes sealed(payload.size() + 16);
    size_t out_len = 0;
    // The whole header, with the packet number still readable, is the associated data. Sealing
    // must therefore come before the header is masked below, and the receiver has to unmask it
    // before it can authenticate.
    EXPECT_TRUE(EVP_AEAD_CTX_seal(ctx.get(), sealed.data(), &out_len, sealed.size(), nonce, 12, payload.data(),
            payload.size(), h.data(), h.size()));
    Bytes packet = h;
    packet.insert(packet.end(), sealed.begin(), sealed.end());

    AES_KEY hp;
    AES_set_encrypt_key(k.hp, 128, &hp);
    uint8_t mask[16];
    // The sample starts four bytes after the packet number begins, whatever its real length,
    // because the receiver does not know that length yet. With a one-byte number the first three
    // bytes of ciphertext are skipped.
    AES_encrypt(&packet[pn_offset + 4], mask, &hp);
    // In a long header only the low four bits are masked, so form and type stay readable. The next
    // mask bytes cover the packet number, one for each of its bytes.
    packet[0] ^= mask[0] & 0x0f;
    for (size_t i = 0; i < pn_length; ++i) {
        packet[pn_offset + i] ^= mask[1 + i];
    }
    EXPECT_EQ(packet.size(), datagram_size);
    return packet;
}

/** Server name found by the TLS reader in bare handshake bytes, or "" */
std::string server_name_of(const Bytes &handshake) {
    qv::TlsReader reader;
    // CRYPTO data carries handshake messages without the TLS record layer, so the reader is
    // started past the record header.
    reader.state = qv::TLSR_STATE_HANDSHAKE;
    reader.record = {handshake.data(), handshake.size()};
    // The bound keeps a reader that makes no progress from hanging the test. Only a step that
    // reports extensions leads to another one; a different result ends the search.
    for (int i = 0; i < 100; ++i) {
        auto r = tls_parse_step(&reader);
        if (r.result == qv::TLSR_SERVER_NAME) {
            // Copied into a string, because the name belongs to the local reader.
            return std::string(reader.server_name);
        }
        if (r.result != qv::TLSR_EXTENSIONS) {
            break;
        }
    }
    return "";
}

/** Header, decryption, CRYPTO assembly and server name of one datagram; "" on any failure. */
std::string sniff(const Bytes &datagram) {
    auto hd = parse_quic_header(datagram.data(), datagram.size());
    // Only Initial packets use keys that follow from the header itself, so other types stop here.
    if (!hd || hd->type != qv::QuicPacketType::INITIAL) {
        return "";
    }
    auto frames = quic_decrypt_initial(datagram.size(), datagram.data(), *hd);
    if (!frames) {
        return "";
    }
    auto crypto = quic_assemble_crypto_data(frames->size(), frames->data());
    // `crypto` owns the joined bytes and stays alive while the reader looks at them.
    return crypto ? server_name_of(*crypto) : "";
}

Bytes sample_client_hello() {
    // CRYPTO data of the published client Initial: a ClientHello for example.com.
    return hex("010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c0000041301130201"
               "0000c000000010000e00000b6578616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
               "04616c706e000500050100000000003300260024001d00209370b2c9caa47fbabaf4559fedba753de171fa71f50f"
               "1ce15d43e994ec74d748002b0003020304000d0010000e0403050306030203080408050806002d00020101001c00"
               "024001003900320408ffffffffffffffff05048000ffff07048000ffff0801100104800075300901100f088394c8"
               "f03e51570806048000ffff");
}

} // namespace

// Each stage is compared on its own, so a failure points to the extraction or to the one label
// that went wrong.
TEST(QuicInitial, KeyScheduleMatchesPublishedVector) {
    const Bytes dcid = hex("8394c8f03e515708");
    const Bytes salt = salt_for(1);
    uint8_t initial[32], client[32], key[16], iv[12], hp[16];
    ASSERT_TRUE(hkdf_extract(initial, 32, dcid.data(), dcid.size(), salt.data(), salt.size()));
    EXPECT_EQ(Bytes(initial, initial + 32), hex("7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44"));
    ASSERT_TRUE(hkdf_expand_label(client, 32, initial, 32, "client in", nullptr, 0));
    EXPECT_EQ(Bytes(client, client + 32), hex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea"));
    ASSERT_TRUE(hkdf_expand_label(key, 16, client, 32, "quic key", nullptr, 0));
    EXPECT_EQ(Bytes(key, key + 16), hex("1f369613dd76d5467730efcbe3b1a22d"));
    ASSERT_TRUE(hkdf_expand_label(iv, 12, client, 32, "quic iv", nullptr, 0));
    EXPECT_EQ(Bytes(iv, iv + 12), hex("fa044b2f42a3fd3b46fb255c"));
    ASSERT_TRUE(hkdf_expand_label(hp, 16, client, 32, "quic hp", nullptr, 0));
    EXPECT_EQ(Bytes(hp, hp + 16), hex("9f50449e04a0e810283a1e9933adedd2"));

    // The extracted secret is a SHA-256 value of 32 bytes, so an output size of 31 is refused. In
    // the next line the label is too long: with the six characters of "tls13 " it has 256, one
    // more than its length byte can express.
    EXPECT_FALSE(hkdf_extract(initial, 31, dcid.data(), dcid.size(), salt.data(), salt.size()));
    EXPECT_FALSE(hkdf_expand_label(key, 16, client, 32, std::string(250, 'x'), nullptr, 0));
}

TEST(QuicInitial, PublishedClientInitial) {
    Bytes packet = read_fixture("rfc9001_client_initial.bin");
    ASSERT_EQ(packet.size(), 1200u);
    auto hd = parse_quic_header(packet.data(), packet.size());
    ASSERT_TRUE(hd.has_value());
    EXPECT_EQ(hd->type, qv::QuicPacketType::INITIAL);
    EXPECT_EQ(hd->version, 1u);
    // The ID sits in a larger fixed array, and only the first dcid_length bytes count.
    EXPECT_EQ(Bytes(hd->dcid.begin(), hd->dcid.begin() + hd->dcid_length), hex("8394c8f03e515708"));
    EXPECT_EQ(hd->scid_length, 0u);
    EXPECT_EQ(hd->token_length, 0u);

    auto frames = quic_decrypt_initial(packet.size(), packet.data(), *hd);
    ASSERT_TRUE(frames.has_value());
    // The header takes 22 bytes including the 4-byte packet number, and the tag 16: 1200 - 22 - 16
    // = 1162. Padding is still part of the frames at this point.
    EXPECT_EQ(frames->size(), 1162u);
    auto crypto = quic_assemble_crypto_data(frames->size(), frames->data());
    ASSERT_TRUE(crypto.has_value());
    EXPECT_EQ(*crypto, sample_client_hello());
    EXPECT_EQ(server_name_of(*crypto), "example.com");

    // One flipped bit anywhere in the protected payload fails authentication.
    packet[600] ^= 0x01;
    // The changed byte lies behind the header, so the header parsed earlier still fits and the
    // failure can only come from the payload.
    EXPECT_FALSE(quic_decrypt_initial(packet.size(), packet.data(), *hd).has_value());
}

TEST(QuicInitial, CapturedNgtcp2ClientInitial) {
    Bytes datagram = read_fixture("initial_ngtcp2_v1.bin");
    // Checked first, so that an unreadable file is reported as such and not as a wrong server
    // name.
    ASSERT_GE(datagram.size(), 1200u);
    // ngtcp2's example client names a loopback server "localhost".
    EXPECT_EQ(sniff(datagram), "localhost");
}

TEST(QuicInitial, DatagramSizeAndVersions) {
    const Bytes frames = crypto_frame(0, sample_client_hello());
    struct Case {
        uint32_t version;
        const Bytes &salt;
        size_t size;
        bool decrypts;
    };
    // 1200 bytes is the smallest datagram accepted and 1199 just misses it. The draft salt applies
    // to 0xff00001c through 0xff000021; 0xff000022, one past the range, already takes the V1 salt.
    // A packet protected with the other salt gives wrong keys and fails authentication.
    const Case cases[] = {
            {1, salt_for(1), 1200, true},
            {1, salt_for(1), 1199, false},
            {1, salt_for(1), 1350, true},
            {0xff00001d, salt_for(0xff00001d), 1200, true},
            {0xff00001c, salt_for(0xff00001c), 1200, true},
            {0xff000021, salt_for(0xff000021), 1200, true},
            {0xff00001d, salt_for(1), 1200, false}, // the salt follows the version
            {0xff000022, salt_for(1), 1200, true},
            {0x6b3343cf, salt_for(1), 1200, true},
            {0x6b3343cf, salt_for(0xff00001d), 1200, false},
    };
    for (const auto &c : cases) {
        Bytes packet = protect_initial(c.version, frames, c.size, c.salt);
        EXPECT_EQ(sniff(packet), c.decrypts ? "example.com" : "") << std::hex << c.version << std::dec << " " << c.size;
    }
    // Version 0 is a version negotiation packet and is never decrypted.
    Bytes packet = protect_initial(1, frames, 1200, salt_for(1));
    auto hd = parse_quic_header(packet.data(), packet.size());
    ASSERT_TRUE(hd.has_value());
    // The version is changed after parsing, so it is the decryption that has to refuse it.
    hd->version = 0;
    EXPECT_FALSE(quic_decrypt_initial(packet.size(), packet.data(), *hd).has_value());
    // Packet numbers of one to four bytes.
    for (size_t pn_length = 1; pn_length <= 4; ++pn_length) {
        // The padding absorbs the shorter packet number and the size stays 1200. The real length
        // becomes known only once the first byte is unmasked.
        EXPECT_EQ(sniff(protect_initial(1, frames, 1200, salt_for(1), 7, pn_length)), "example.com") << pn_length;
    }
}

TEST(QuicInitial, TruncatedAndHostileDatagrams) {
    const Bytes packet = read_fixture("rfc9001_client_initial.bin");
    auto good = parse_quic_header(packet.data(), packet.size());
    ASSERT_TRUE(good.has_value());
    for (size_t cut = 0; cut < packet.size(); ++cut) {
        // The copy has exactly `cut` bytes, so a memory checker can notice a read beyond the end.
        // With the full packet behind it such a read would pass unseen.
        Bytes prefix(packet.begin(), packet.begin() + cut);
        auto hd = parse_quic_header(prefix.data(), prefix.size());
        // A prefix may hold a complete header and still parse, so success here is allowed; the
        // decryption must fail all the same.
        if (hd) {
            EXPECT_FALSE(quic_decrypt_initial(prefix.size(), prefix.data(), *hd).has_value()) << cut;
        }
        // The full header, applied to a shorter datagram.
        EXPECT_FALSE(quic_decrypt_initial(prefix.size(), prefix.data(), *good).has_value()) << cut;
    }

    // Padded to a valid size, with hostile fields of the (unprotected) header.
    struct Mutation {
        const char *what;
        size_t at;
        Bytes bytes;
    };
    // Offsets in this packet: 5 is the destination ID length, 6 to 13 the ID, 14 the source ID
    // length (0), 15 the token length (0) and 16 the two-byte Length. 21 is one more than the
    // longest ID of 20 bytes. The varints claim 2^30 - 1 bytes of token and 16383 bytes of packet.
    // 40 01 stands for a length of 1, too short even for the 4-byte packet number.
    const Mutation mutations[] = {
            {"dcid length 21", 5, {21}},
            {"dcid length 255", 5, {255}},
            {"scid length 255", 14, {255}},
            {"huge token length", 15, {0xbf, 0xff, 0xff, 0xff}},
            {"huge packet length", 16, {0x7f, 0xff}},
            {"8-byte packet length", 16, {0xff, 0xff}},
            {"packet length below the packet number", 16, {0x40, 0x01}},
    };
    for (const auto &m : mutations) {
        Bytes mutated = packet;
        // Bytes are overwritten in place, so the datagram keeps its 1200 bytes and is not turned
        // away for its size.
        std::copy(m.bytes.begin(), m.bytes.end(), mutated.begin() + m.at);
        auto hd = parse_quic_header(mutated.data(), mutated.size());
        if (hd) {
            EXPECT_FALSE(quic_decrypt_initial(mutated.size(), mutated.data(), *hd).has_value()) << m.what;
        }
        // Even with the intact header fields the decryption must fail, as the changed bytes belong
        // to the authenticated header.
        EXPECT_FALSE(quic_decrypt_initial(mutated.size(), mutated.data(), *good).has_value()) << m.what;
    }
    {
        qv::QuicPacketHeader hostile = *good;
        // Added to an offset, this length wraps round: 16 + (SIZE_MAX - 4) is 11, which would pass
        // a plain comparison with the datagram size. The bounds check has to hold without such a
        // sum.
        hostile.token_length = SIZE_MAX - 4;
        EXPECT_FALSE(quic_decrypt_initial(packet.size(), packet.data(), hostile).has_value());
        hostile = *good;
        hostile.dcid_length = 200;
        EXPECT_FALSE(quic_decrypt_initial(packet.size(), packet.data(), hostile).has_value());
    }
    EXPECT_FALSE(parse_quic_header(nullptr, 0).has_value());
    // The size has to be checked before the data pointer is used, as there is nothing to read
    // here.
    EXPECT_FALSE(quic_decrypt_initial(0, nullptr, *good).has_value());
}

TEST(QuicInitial, HeaderTypes) {
    struct Case {
        Bytes packet;
        std::optional<qv::QuicPacketType> type;
    };
    // A two-byte destination ID and a one-byte source ID, each behind its length.
    const Bytes cids = {0x02, 0xaa, 0xbb, 0x01, 0xcc};
    auto long_packet = [&](uint8_t first, uint32_t version, const Bytes &rest) {
        Bytes p{first, uint8_t(version >> 24), uint8_t(version >> 16), uint8_t(version >> 8), uint8_t(version)};
        p.insert(p.end(), cids.begin(), cids.end());
        p.insert(p.end(), rest.begin(), rest.end());
        return p;
    };
    // A short header does not state the length of its ID, so the parser takes 20 bytes after the
    // first one. 21 bytes are thus the minimum, and the table also tries 20.
    Bytes short_packet(21, 0x55);
    short_packet[0] = 0x43;
    // Bits 4 and 5 of the first byte select the type, from c0 for Initial to f0 for Retry. An
    // Initial carries a token length before its Length field; 0-RTT and Handshake have Length
    // only. With version 0 the packet is a version negotiation even if the fixed bit is clear,
    // while the same first byte with version 1 is rejected.
    const Case cases[] = {
            {long_packet(0xc0, 1, {0x00, 0x01, 0x00}), qv::QuicPacketType::INITIAL},
            {long_packet(0xd0, 1, {0x01, 0x00}), qv::QuicPacketType::ZERO_RTT},
            {long_packet(0xe0, 1, {0x01, 0x00}), qv::QuicPacketType::HANDSHAKE},
            {long_packet(0xf0, 1, Bytes(16, 0)), qv::QuicPacketType::RETRY},
            {long_packet(0x80, 0, {0x00, 0x00, 0x00, 0x01}), qv::QuicPacketType::VERSION_NEGOTIATION},
            {long_packet(0x80, 1, {0x00, 0x01, 0x00}), std::nullopt}, // fixed bit clear
            {long_packet(0xc0, 1, {0x00}), std::nullopt}, // no Length field
            {long_packet(0xc0, 1, {0x05, 0x01}), std::nullopt}, // token beyond the end
            {short_packet, qv::QuicPacketType::SHORT},
            {Bytes(short_packet.begin(), short_packet.end() - 1), std::nullopt},
            {Bytes{0x03, 1, 2, 3}, std::nullopt},
            {Bytes{0xc0}, std::nullopt},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        auto hd = parse_quic_header(c.packet.data(), c.packet.size());
        // Stops the test on a mismatch, so the type is compared only when both sides have one.
        ASSERT_EQ(hd.has_value(), c.type.has_value()) << i;
        if (hd) {
            EXPECT_EQ(hd->type, *c.type) << i;
        }
    }
    auto hd = parse_quic_header(short_packet.data(), short_packet.size());
    EXPECT_EQ(hd->dcid_length, 20u);
    EXPECT_EQ(hd->dcid[19], 0x55);

    // Token: the first 128 bytes are kept, the full length is reported.
    Bytes token_packet = long_packet(0xc0, 1, {});
    put_varint(token_packet, 300);
    for (int i = 0; i < 300; ++i) {
        // Byte i of the token holds i modulo 256, so reading 127 at index 127 shows that the last
        // kept byte is the right one.
        token_packet.push_back(uint8_t(i));
    }
    // A Length of 1 and one byte of packet, because an Initial without them would not parse.
    token_packet.insert(token_packet.end(), {0x01, 0x00});
    hd = parse_quic_header(token_packet.data(), token_packet.size());
    ASSERT_TRUE(hd.has_value());
    EXPECT_EQ(hd->token_length, 300u);
    EXPECT_EQ(hd->token[127], 127);
    EXPECT_EQ(Bytes(hd->scid.begin(), hd->scid.begin() + hd->scid_length), Bytes{0xcc});
}

TEST(QuicInitial, CryptoFrameAssembly) {
    const Bytes a(30, 'a'), b(20, 'b'), c(5, 'c');
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto &p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    // Type 2 followed by four one-byte varints, all zero: a complete ACK frame without further
    // ranges.
    const Bytes ack = {0x02, 0x00, 0x00, 0x00, 0x00};
    struct Case {
        const char *what;
        Bytes frames;
        std::optional<Bytes> result;
    };
    Bytes too_long = crypto_frame(0, a);
    // The frame still announces 30 bytes but only 29 are left.
    too_long.resize(too_long.size() - 1);
    // Bytes 0 and 1 are PADDING and PING and are stepped over. Pieces are joined by offset with
    // gaps closed up: data at 0 and 100 gives `a` directly followed by `b`. For a repeated offset
    // the first piece wins. Another frame type, here ACK, ends the walk, so the piece at 200 is
    // lost. A CRYPTO frame that is cut off makes the whole result empty, but a cut-off frame type
    // keeps what was collected before it.
    const Case cases[] = {
            {"out of order, ACK ends the walk",
                    join({Bytes{0, 0, 1}, crypto_frame(100, b), crypto_frame(0, a), ack, crypto_frame(200, c)}),
                    join({a, b})},
            {"repeated offset ignored", join({crypto_frame(0, a), crypto_frame(0, b), crypto_frame(30, c)}),
                    join({a, c})},
            {"large offset varint", join({crypto_frame(70000, c), crypto_frame(0, a)}), join({a, c})},
            {"length beyond the end", too_long, std::nullopt},
            {"truncated crypto header", Bytes{0x06, 0x40}, std::nullopt},
            {"no crypto frame", join({Bytes{0, 1, 0}, ack}), std::nullopt},
            {"nothing", Bytes{}, std::nullopt},
            {"truncated frame type varint after a frame", join({crypto_frame(0, c), Bytes{0x40}}), c},
    };
    for (const auto &cs : cases) {
        auto r = quic_assemble_crypto_data(cs.frames.size(), cs.frames.data());
        EXPECT_EQ(r, cs.result) << cs.what;
    }
}

TEST(QuicInitial, VarintAndTypeNames) {
    // One value for each encoded length. The result pairs the number with the bytes consumed: 7b
    // bd loses its two length bits, becomes 3bbd and gives 15293 from 2 bytes. The function
    // receives only a pointer, so the caller must make sure that enough bytes follow.
    const std::pair<Bytes, std::pair<uint64_t, size_t>> cases[] = {
            {hex("25"), {37, 1}},
            {hex("7bbd"), {15293, 2}},
            {hex("9d7f3e7d"), {494878333, 4}},
            {hex("c2197c5eff14e88c"), {151288809941952652ull, 8}},
    };
    for (const auto &[bytes, expected] : cases) {
        EXPECT_EQ(quic_read_varint(bytes.data()), expected);
    }
    EXPECT_EQ(qv::quic_packet_type_name(qv::QuicPacketType::ZERO_RTT), "ZERO_RTT");
    EXPECT_EQ(qv::quic_packet_type_name(qv::QuicPacketType::NONE), "");
}

TEST(QuicInitial, LogsPacketType) {
    std::mutex mutex;
    std::vector<std::string> lines;
    // The callback refers to this test's locals and there is no fixture to clean up, so level and
    // callback are put back by hand below, before the expectation and before the locals go away.
    qv::Logger::set_callback([&](qv::LogLevel, std::string_view text) {
        std::scoped_lock l(mutex);
        lines.emplace_back(text);
    });
    auto old_level = qv::Logger::get_log_level();
    qv::Logger::set_log_level(qv::LOG_LEVEL_DEBUG);
    Bytes packet = read_fixture("rfc9001_client_initial.bin");
    (void) parse_quic_header(packet.data(), packet.size());
    qv::Logger::set_log_level(old_level);
    qv::Logger::set_callback(nullptr);
    // Contains accepts further lines, so other debug output from the parser does not break the
    // test.
    EXPECT_THAT(lines, testing::Contains("QUIC_UTILS parse_quic_header: QUIC Packet type = INITIAL"));
}
