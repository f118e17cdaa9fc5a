/*
 * Reads the clear part of a QUIC packet, decrypts a client's Initial packet and joins the TLS
 * handshake bytes found inside. The steps chain: parse_quic_header fills a QuicPacketHeader,
 * quic_decrypt_initial needs that header together with the same datagram, and
 * quic_assemble_crypto_data takes the plaintext it returns. No secret has to be supplied, because
 * the Initial keys follow from the version and the destination connection id through hkdf_extract
 * and hkdf_expand_label. Input that cannot be handled gives an empty optional, or false from the
 * two HKDF helpers.
 */
#include "common/quic_initial.h"

#include <algorithm>
#include <cstring>
#include <map>

#include <openssl/aead.h>
#include <openssl/aes.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>

#include "common/defs.h"
#include "common/logger.h"

namespace qv {

static const Logger g_quic_initial_log{"QUIC_UTILS"};

std::string_view quic_packet_type_name(QuicPacketType type) {
    switch (type) {
    case QuicPacketType::INITIAL:
        return "INITIAL";
    case QuicPacketType::RETRY:
        return "RETRY";
    case QuicPacketType::HANDSHAKE:
        return "HANDSHAKE";
    case QuicPacketType::ZERO_RTT:
        return "ZERO_RTT";
    case QuicPacketType::SHORT:
        return "SHORT";
    case QuicPacketType::VERSION_NEGOTIATION:
        return "VERSION_NEGOTIATION";
    case QuicPacketType::NONE:
        break;
    }
    return "";
}

namespace {

constexpr uint8_t HEADER_FORM_BIT = 0x80;
constexpr uint8_t FIXED_BIT = 0x40;
// A short header does not carry the length of its connection id, so the parser has to assume one.
constexpr size_t SHORT_HEADER_DCID_LENGTH = 20;
constexpr size_t HP_SAMPLE_LENGTH = 16;
constexpr size_t HP_SAMPLE_OFFSET = 4; // the sample assumes a 4-byte packet number
constexpr size_t SHA256_LENGTH = 32;
constexpr size_t AEAD_KEY_LENGTH = 16;
constexpr size_t AEAD_IV_LENGTH = 12;
constexpr size_t AEAD_TAG_LENGTH = 16;
constexpr size_t HP_KEY_LENGTH = 16;

constexpr uint8_t FRAME_PADDING = 0x00;
constexpr uint8_t FRAME_PING = 0x01;
constexpr uint8_t FRAME_CRYPTO = 0x06;

constexpr uint8_t SALT_V1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
        0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t SALT_DRAFT_29[] = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97, 0x86, 0xf1, 0x9c,
        0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
constexpr uint32_t DRAFT_29_VERSION = 0xff00001c;
constexpr uint32_t DRAFT_32_VERSION = 0xff000021;

uint32_t read32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

/** Reads a varint at `pos` if it fits; advances `pos`. */
std::optional<uint64_t> read_varint_at(const uint8_t *data, size_t length, size_t &pos) {
    if (pos >= length || quic_varint_length(data[pos]) > length - pos) {
        return std::nullopt;
    }
    auto [value, n] = quic_read_varint(data + pos);
    pos += n;
    return value;
}

std::optional<QuicPacketHeader> decode_long_header(const uint8_t *data, size_t length) {
    if (length < 6 || !(data[0] & HEADER_FORM_BIT)) {
        return std::nullopt;
    }
    QuicPacketHeader hd;
    hd.version = read32(data + 1);
    // Version 0 marks version negotiation, where the other bits of the first byte carry no
    // meaning, so the fixed bit is tested only for the remaining versions.
    if (hd.version == 0) {
        hd.type = QuicPacketType::VERSION_NEGOTIATION;
    } else if (!(data[0] & FIXED_BIT)) {
        return std::nullopt;
    } else {
        static constexpr QuicPacketType LONG_TYPES[] = {
                QuicPacketType::INITIAL, QuicPacketType::ZERO_RTT, QuicPacketType::HANDSHAKE, QuicPacketType::RETRY};
        // Bits 4 and 5 index the table, so its order must match the wire values: 0xe5 >> 4 is
        // 0x0e, and & 3 leaves 2, HANDSHAKE.
        hd.type = LONG_TYPES[(data[0] >> 4) & 0x3];
    }
    size_t pos = 5;
    hd.dcid_length = data[pos++];
    // The extra byte is the source id length that follows the id; without it in the sum, that read
    // could run past the end.
    if (hd.dcid_length > QUIC_MAX_CID_LENGTH || hd.dcid_length + 1 > length - pos) {
        return std::nullopt;
    }
    std::copy_n(data + pos, hd.dcid_length, hd.dcid.begin());
    pos += hd.dcid_length;
    hd.scid_length = data[pos++];
    if (hd.scid_length > QUIC_MAX_CID_LENGTH || hd.scid_length > length - pos) {
        return std::nullopt;
    }
    std::copy_n(data + pos, hd.scid_length, hd.scid.begin());
    pos += hd.scid_length;

    if (hd.type == QuicPacketType::INITIAL) {
        auto token_length = read_varint_at(data, length, pos);
        if (!token_length || *token_length > length - pos) {
            return std::nullopt;
        }
        hd.token_length = size_t(*token_length);
        // Long tokens are stored cut off, while token_length keeps the full size;
        // quic_decrypt_initial relies on that to skip the token.
        std::copy_n(data + pos, std::min(hd.token_length, QUIC_MAX_STORED_TOKEN), hd.token.begin());
        pos += hd.token_length;
    }
    if (hd.type == QuicPacketType::INITIAL || hd.type == QuicPacketType::ZERO_RTT
            || hd.type == QuicPacketType::HANDSHAKE) {
        // The length field is only checked for presence. Its value is compared with the data at
        // decryption, so a header can parse although its payload is cut short.
        if (!read_varint_at(data, length, pos)) {
            return std::nullopt;
        }
    }
    return hd;
}

std::optional<QuicPacketHeader> decode_short_header(const uint8_t *data, size_t length) {
    if (length < 1 + SHORT_HEADER_DCID_LENGTH || (data[0] & HEADER_FORM_BIT) || !(data[0] & FIXED_BIT)) {
        return std::nullopt;
    }
    QuicPacketHeader hd;
    hd.type = QuicPacketType::SHORT;
    hd.dcid_length = SHORT_HEADER_DCID_LENGTH;
    std::copy_n(data + 1, SHORT_HEADER_DCID_LENGTH, hd.dcid.begin());
    return hd;
}

Uint8View initial_salt(uint32_t version) {
    if (version == 0) {
        return {};
    }
    if (version >= DRAFT_29_VERSION && version <= DRAFT_32_VERSION) {
        return {SALT_DRAFT_29, sizeof(SALT_DRAFT_29)};
    }
    return {SALT_V1, sizeof(SALT_V1)};
}

} // namespace
} // namespace qv

using qv::QuicPacketHeader;
using qv::QuicPacketType;

// The top two bits of the first byte give the length and the mask removes them; the rest is
// big-endian. For 0x41 0x05 the length is 2, and the value starts at 1 and becomes 1 * 256 + 5 =
// 261. The caller must know that all the bytes are present, as read_varint_at does.
std::pair<uint64_t, size_t> quic_read_varint(const uint8_t *data) {
    size_t n = quic_varint_length(data[0]);
    uint64_t value = data[0] & 0x3f;
    for (size_t i = 1; i < n; ++i) {
        value = (value << 8) | data[i];
    }
    return {value, n};
}

// The two decoders demand opposite values of the top bit, so a damaged long header fails the
// second attempt too and is never taken for a short one.
std::optional<QuicPacketHeader> parse_quic_header(const uint8_t *data, size_t length) {
    if (length == 0 || data == nullptr) {
        return std::nullopt;
    }
    auto hd = qv::decode_long_header(data, length);
    if (!hd) {
        hd = qv::decode_short_header(data, length);
    }
    if (!hd) {
        return std::nullopt;
    }
    dbglog(qv::g_quic_initial_log, "QUIC Packet type = {}", qv::quic_packet_type_name(hd->type));
    return hd;
}

bool hkdf_extract(uint8_t *out, size_t out_length, const uint8_t *ikm, size_t ikm_length, const uint8_t *salt,
        size_t salt_length) {
    if (out_length < qv::SHA256_LENGTH) {
        return false;
    }
    size_t written = 0;
    return HKDF_extract(out, &written, EVP_sha256(), ikm, ikm_length, salt, salt_length) == 1;
}

// Expands the secret with the TLS 1.3 label structure: two bytes of output length, then the
// prefixed label and the context, each behind a one-byte length. A 16-byte key labelled "quic key"
// gives 00 10, 0e (6 + 8 = 14), the 14 characters and 00. context may be null when context_length
// is 0.
bool hkdf_expand_label(uint8_t *out, size_t out_length, const uint8_t *secret, size_t secret_length,
        std::string_view label, const uint8_t *context, size_t context_length) {
    constexpr std::string_view PREFIX = "tls13 ";
    if (out_length > UINT16_MAX || PREFIX.size() + label.size() > UINT8_MAX || context_length > UINT8_MAX) {
        return false;
    }
    std::vector<uint8_t> info;
    info.reserve(4 + PREFIX.size() + label.size() + context_length);
    info.push_back(uint8_t(out_length >> 8));
    info.push_back(uint8_t(out_length));
    info.push_back(uint8_t(PREFIX.size() + label.size()));
    info.insert(info.end(), PREFIX.begin(), PREFIX.end());
    info.insert(info.end(), label.begin(), label.end());
    info.push_back(uint8_t(context_length));
    if (context_length > 0) {
        info.insert(info.end(), context, context + context_length);
    }
    return HKDF_expand(out, out_length, EVP_sha256(), secret, secret_length, info.data(), info.size()) == 1;
}

// header must come from parsing these same bytes, since offsets and keys are taken from it. Only
// packets sent by the client can be opened, because the keys grow from the "client in" secret.
// Header protection has to come off first: the nonce, the associated data and the payload start
// depend on the packet number length it hides.
std::optional<std::vector<uint8_t>> quic_decrypt_initial(
        size_t length, const uint8_t *data, const QuicPacketHeader &header) {
    using namespace qv;
    if (data == nullptr || length < QUIC_MIN_INITIAL_DATAGRAM || header.dcid_length > QUIC_MAX_CID_LENGTH
            || header.scid_length > QUIC_MAX_CID_LENGTH) {
        return std::nullopt;
    }
    Uint8View salt = initial_salt(header.version);
    if (salt.empty()) {
        return std::nullopt;
    }

    uint8_t initial_secret[SHA256_LENGTH];
    uint8_t client_secret[SHA256_LENGTH];
    uint8_t key[AEAD_KEY_LENGTH];
    uint8_t iv[AEAD_IV_LENGTH];
    uint8_t hp[HP_KEY_LENGTH];
    if (!hkdf_extract(initial_secret, sizeof(initial_secret), header.dcid.data(), header.dcid_length, salt.data(),
                salt.size())
            || !hkdf_expand_label(client_secret, sizeof(client_secret), initial_secret, sizeof(initial_secret),
                    "client in", nullptr, 0)
            || !hkdf_expand_label(key, sizeof(key), client_secret, sizeof(client_secret), "quic key", nullptr, 0)
            || !hkdf_expand_label(iv, sizeof(iv), client_secret, sizeof(client_secret), "quic iv", nullptr, 0)
            || !hkdf_expand_label(hp, sizeof(hp), client_secret, sizeof(client_secret), "quic hp", nullptr, 0)) {
        return std::nullopt;
    }

    // first byte, version, both connection ids with their lengths
    size_t pos = 7 + header.dcid_length + header.scid_length;
    if (pos >= length) {
        return std::nullopt;
    }
    pos += quic_varint_length(data[pos]);
    if (pos > length || header.token_length > length - pos) {
        return std::nullopt;
    }
    pos += header.token_length;
    auto packet_length = read_varint_at(data, length, pos);
    if (!packet_length) {
        return std::nullopt;
    }
    const size_t pn_offset = pos;
    // The sample starts 4 bytes after pn_offset whatever the real packet number length, so 20
    // bytes must follow. That also covers the 4 bytes copied into header_bytes.
    if (length - pn_offset < HP_SAMPLE_OFFSET + HP_SAMPLE_LENGTH) {
        return std::nullopt;
    }

    AES_KEY hp_key;
    if (AES_set_encrypt_key(hp, 8 * sizeof(hp), &hp_key) != 0) {
        return std::nullopt;
    }
    uint8_t mask[AES_BLOCK_SIZE];
    AES_encrypt(data + pn_offset + HP_SAMPLE_OFFSET, mask, &hp_key);

    std::vector<uint8_t> header_bytes(data, data + pn_offset + HP_SAMPLE_OFFSET);
    // In a long header only the low four bits are masked. The packet number length sits in the
    // lowest two, so it can be read only after this step.
    header_bytes[0] ^= mask[0] & 0x0f;
    const size_t pn_length = (header_bytes[0] & 0x3) + 1;
    header_bytes.resize(pn_offset + pn_length);
    uint8_t nonce[AEAD_IV_LENGTH];
    memcpy(nonce, iv, sizeof(nonce));
    // The packet number is XORed into the end of the IV: with pn_length 2, nonce bytes 10 and 11
    // change and the first ten stay equal to iv.
    for (size_t i = 0; i < pn_length; ++i) {
        header_bytes[pn_offset + i] ^= mask[1 + i];
        nonce[AEAD_IV_LENGTH - pn_length + i] ^= header_bytes[pn_offset + i];
    }

    // packet_length counts the packet number, the payload and its tag. The first test keeps the
    // subtraction from wrapping; bytes after the packet are allowed, as one datagram can hold
    // several packets.
    if (*packet_length < pn_length || *packet_length - pn_length > length - (pn_offset + pn_length)) {
        return std::nullopt;
    }
    const size_t payload_length = size_t(*packet_length - pn_length);
    if (payload_length < AEAD_TAG_LENGTH) {
        return std::nullopt;
    }

    bssl::ScopedEVP_AEAD_CTX aead;
    if (!EVP_AEAD_CTX_init(aead.get(), EVP_aead_aes_128_gcm(), key, sizeof(key), AEAD_TAG_LENGTH, nullptr)) {
        return std::nullopt;
    }
    std::vector<uint8_t> plaintext(payload_length);
    size_t written = 0;
    if (!EVP_AEAD_CTX_open(aead.get(), plaintext.data(), &written, plaintext.size(), nonce, sizeof(nonce),
                data + pn_offset + pn_length, payload_length, header_bytes.data(), header_bytes.size())) {
        return std::nullopt;
    }
    plaintext.resize(written);
    return plaintext;
}

// CRYPTO frames may come in any order; the map sorts them by offset, so of two frames at 300 and 0
// the one at 0 leads the result. The map holds views into data, and bytes are copied only when
// joined.
std::optional<std::vector<uint8_t>> quic_assemble_crypto_data(size_t length, const uint8_t *data) {
    if (data == nullptr) {
        return std::nullopt;
    }
    std::map<uint64_t, qv::Uint8View> frames;
    size_t pos = 0;
    while (pos < length) {
        auto type = qv::read_varint_at(data, length, pos);
        if (!type) {
            break;
        }
        if (*type == qv::FRAME_PADDING || *type == qv::FRAME_PING) {
            continue;
        }
        // Another frame type ends the scan, but the frames gathered so far are still used. A
        // CRYPTO frame that overruns the data rejects the whole input instead.
        if (*type != qv::FRAME_CRYPTO) {
            break;
        }
        auto offset = qv::read_varint_at(data, length, pos);
        auto size = offset ? qv::read_varint_at(data, length, pos) : std::nullopt;
        if (!size || *size > length - pos) {
            return std::nullopt;
        }
        // If an offset repeats, emplace keeps the first frame and ignores the later one.
        frames.emplace(*offset, qv::Uint8View{data + pos, size_t(*size)});
        pos += size_t(*size);
    }
    if (frames.empty()) {
        return std::nullopt;
    }
    std::vector<uint8_t> joined;
    for (const auto &[offset, bytes] : frames) {
        joined.insert(joined.end(), bytes.begin(), bytes.end());
    }
    return joined;
}
