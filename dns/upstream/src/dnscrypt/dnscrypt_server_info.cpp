/*
 * Parses and verifies resolver certificates and encrypts and decrypts single messages with them.
 * `txt_to_cert_info` turns a TXT record into a `CertInfo` that already holds the shared key, and
 * `encrypt` and `decrypt` use that key, so `server_cert` must be filled in before either is
 * called. The two are tied together by the nonce: `encrypt` makes the client half and returns it
 * beside the packet, and `decrypt` refuses a reply that does not repeat it. The error texts at the
 * top are tables indexed by error code.
 */
#include <stdbool.h>

#include <ldns/ldns.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/socket_address.h"
#include "common/time_utils.h"
#include "dns/upstream/dnscrypt/dnscrypt_server_info.h"

namespace qv {

using dns::dnscrypt::ServerInfo;

std::string ErrorCodeText<ServerInfo::TxtToCertInfoError>::operator()(ServerInfo::TxtToCertInfoError code) const {
    // The index is the numeric value of the code, so a new enumerator needs its text at the same
    // place. The three tables below work the same way.
    static constexpr std::array<const char *, 7> TEXTS = {
            "Certificate is too short",
            "Invalid cert magic",
            "Unsupported crypto construction",
            "Incorrect signature",
            "Certificate is not valid yet",
            "Certificate is expired",
            "Error calculating shared key",
    };
    if (size_t(code) < TEXTS.size()) {
        return TEXTS[size_t(code)];
    }
    return fmt::format("Unknown certificate error: {}", int(code));
}

std::string ErrorCodeText<ServerInfo::FetchError>::operator()(ServerInfo::FetchError code) const {
    static constexpr std::array<const char *, 3> TEXTS = {
            "Invalid public key length",
            "DNS request for server cert info failed",
            "No usable certificate found",
    };
    if (size_t(code) < TEXTS.size()) {
        return TEXTS[size_t(code)];
    }
    return fmt::format("Unknown certificate fetch error: {}", int(code));
}

std::string ErrorCodeText<ServerInfo::EncryptError>::operator()(ServerInfo::EncryptError code) const {
    static constexpr std::array<const char *, 3> TEXTS = {
            "Question too large; cannot be padded",
            "Pad error",
            "AEAD seal error",
    };
    if (size_t(code) < TEXTS.size()) {
        return TEXTS[size_t(code)];
    }
    return fmt::format("Unknown encrypt error: {}", int(code));
}

std::string ErrorCodeText<ServerInfo::DecryptError>::operator()(ServerInfo::DecryptError code) const {
    static constexpr std::array<const char *, 4> TEXTS = {
            "Invalid message size or prefix",
            "Unexpected nonce",
            "AEAD open error",
            "Unpad error",
    };
    if (size_t(code) < TEXTS.size()) {
        return TEXTS[size_t(code)];
    }
    return fmt::format("Unknown decrypt error: {}", int(code));
}

namespace dns::dnscrypt {

namespace {

// Certificate layout: magic, es-version, minor version, signature, then the signed part
// (resolver key, client magic, serial, start, end) and extensions that are not signed.
constexpr size_t CERT_MIN_SIZE = 124;
constexpr uint8_t CERT_MAGIC[4] = {'D', 'N', 'S', 'C'};
constexpr size_t CERT_ES_VERSION = 4;
constexpr size_t CERT_SIGNATURE = 8;
// The signed part starts right behind the 64-byte signature, and its 52 bytes end at 72 + 52 =
// 124, which is `CERT_MIN_SIZE`. A certificate that passes the size check can thus be read at each
// of these offsets.
constexpr size_t CERT_SIGNED = 72;
constexpr size_t CERT_SIGNED_SIZE = 52;
constexpr size_t CERT_RESOLVER_PK = 72;
constexpr size_t CERT_CLIENT_MAGIC = 104;
constexpr size_t CERT_SERIAL = 112;
constexpr size_t CERT_NOT_BEFORE = 116;
constexpr size_t CERT_NOT_AFTER = 120;

constexpr size_t NONCE_HALF = 12;
// What a query carries besides the padded message: client magic, client public key, the client
// half of the nonce and the authentication tag, 68 bytes together.
constexpr size_t QUERY_OVERHEAD = 8 + 32 + NONCE_HALF + 16;
constexpr size_t MIN_UDP_QUERY = 256;
constexpr size_t MAX_QUERY = 1252;
constexpr size_t PADDING_BLOCK = 64;
constexpr size_t MAX_TCP_PADDING = 256;

constexpr uint8_t RESOLVER_MAGIC[8] = {'r', '6', 'f', 'n', 'v', 'W', 'j', '8'};
constexpr size_t REPLY_NONCE = 8;
// The box follows the 8-byte magic and the full 24-byte nonce.
constexpr size_t REPLY_BOX = 32;
constexpr size_t MIN_REPLY = 65;
constexpr size_t MAX_UDP_REPLY = 4144;
constexpr size_t MIN_REPLY_MESSAGE = 17;

constexpr const char *TIME_FORMAT = "%Y-%m-%d %H:%M:%S GMT";

uint16_t read_u16(const uint8_t *p) {
    return uint16_t((p[0] << 8) | p[1]);
}

uint32_t read_u32(const uint8_t *p) {
    // Big-endian. The casts come before the shifts because a byte of 128 or more, promoted to
    // `int`, would not fit when shifted by 24.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

size_t round_up(size_t n) {
    // Rounds up to a multiple of the block: 109 becomes 128, and 128 stays 128.
    return (n + PADDING_BLOCK - 1) / PADDING_BLOCK * PADDING_BLOCK;
}

std::string format_epoch(uint32_t seconds) {
    // Widened before the multiplication: nanoseconds overflow 32 bits after about four seconds,
    // while the largest `uint32_t` number of seconds still fits into `int64_t`.
    return utils::format_gmtime(int64_t(seconds) * 1'000'000'000, TIME_FORMAT);
}

} // namespace

ServerInfo::TxtToCertInfoResult ServerInfo::txt_to_cert_info(const ldns_rr &record) const {
    // A TXT string holds at most 255 bytes, so a certificate may be spread over several strings;
    // they are joined in order before anything is parsed.
    Uint8Vector cert;
    for (size_t i = 0; i < ldns_rr_rd_count(&record); ++i) {
        const ldns_rdf *field = ldns_rr_rdf(&record, i);
        if (field == nullptr || ldns_rdf_get_type(field) != LDNS_RDF_TYPE_STR || ldns_rdf_size(field) < 2) {
            continue;
        }
        const uint8_t *data = ldns_rdf_data(field);
        // The first data byte is the length of the string. It is capped by the real size of the
        // field, so a length that is too large can not read past the end.
        size_t length = std::min<size_t>(data[0], ldns_rdf_size(field) - 1);
        cert.insert(cert.end(), data + 1, data + 1 + length);
    }
    if (cert.size() < CERT_MIN_SIZE) {
        return make_error(TCE_CERT_TOO_SHORT);
    }
    if (0 != std::memcmp(cert.data(), CERT_MAGIC, sizeof(CERT_MAGIC))) {
        return make_error(TCE_INVALID_MAGIC);
    }
    auto es_version = CryptoConstruction(read_u16(&cert[CERT_ES_VERSION]));
    if (es_version != X_SALSA_20_POLY_1305 && es_version != X_CHACHA_20_POLY_1305) {
        return make_error(TCE_UNSUPPORTED_CONSTRUCTION, std::string(crypto_construction_name(es_version)));
    }
    // The key length is tested first because the verify function takes a bare pointer and reads
    // `crypto_sign_PUBLICKEYBYTES` from it. The fields below are taken over only after the
    // signature matches.
    if (server_public_key.size() != crypto_sign_PUBLICKEYBYTES
            || 0 != crypto_sign_verify_detached(
                       &cert[CERT_SIGNATURE], &cert[CERT_SIGNED], CERT_SIGNED_SIZE, server_public_key.data())) {
        return make_error(TCE_INCORRECT_SIGNATURE);
    }
    CertInfo info;
    info.es_version = es_version;
    std::copy_n(&cert[CERT_RESOLVER_PK], info.server_pk.size(), info.server_pk.begin());
    std::copy_n(&cert[CERT_CLIENT_MAGIC], info.magic_query.size(), info.magic_query.begin());
    info.serial = read_u32(&cert[CERT_SERIAL]);
    info.not_before = read_u32(&cert[CERT_NOT_BEFORE]);
    info.not_after = read_u32(&cert[CERT_NOT_AFTER]);

    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // Both ends of the period are inclusive: a certificate is accepted in the very second of
    // `not_before` and of `not_after`.
    if (int64_t(info.not_before) > now) {
        return make_error(TCE_NOT_VALID_YET, format_epoch(info.not_before));
    }
    if (int64_t(info.not_after) < now) {
        return make_error(TCE_EXPIRED, format_epoch(info.not_after));
    }
    // Derived once per certificate and stored with it, so that `encrypt` and `decrypt` need no key
    // agreement per message.
    Cipher::SharedKeyResult key = cipher_shared_key(es_version, secret_key, info.server_pk);
    if (key.has_error()) {
        return make_error(TCE_SHARED_KEY_ERROR, "", key.error());
    }
    info.shared_key = *key;
    return info;
}

ServerInfo::EncryptResult ServerInfo::encrypt(utils::TransportProtocol protocol, Uint8View packet) const {
    Uint8Vector client_nonce(NONCE_HALF);
    randombytes_buf(client_nonce.data(), client_nonce.size());
    // The query nonce is the 12 random client bytes followed by zeros. Only the client half is
    // sent, so the rest must have this fixed value for the server to rebuild it.
    nonce_array nonce{};
    std::copy(client_nonce.begin(), client_nonce.end(), nonce.begin());

    size_t length = packet.size();
    // The extra byte is the padding marker, which is needed even when there is nothing else to
    // pad.
    size_t needed = length + QUERY_OVERHEAD + 1;
    size_t total;
    if (protocol == utils::TP_UDP) {
        // A 40-byte message needs 40 + 68 + 1 = 109 bytes, is raised to 256 and leaves 188 bytes
        // for message and padding. A 200-byte one needs 269 and is rounded up to 320.
        total = round_up(std::max(needed, MIN_UDP_QUERY));
    } else {
        uint8_t extra = 0;
        randombytes_buf(&extra, 1);
        // The random amount hides the message length; taking the maximum with `needed` keeps the
        // marker byte when `extra` is 0. For 40 bytes and an `extra` of 255, 363 is rounded up to
        // 384. That would be 276 bytes of padding, so one block is dropped and 320 remain, with
        // 212 of padding.
        total = round_up(std::max(length + QUERY_OVERHEAD + extra, needed));
        // resolvers refuse a TCP query with more than 256 bytes of padding
        if (total - QUERY_OVERHEAD - length > MAX_TCP_PADDING) {
            total -= PADDING_BLOCK;
        }
    }
    // The cap is not a multiple of the block size, so a large query ends at exactly 1252 bytes.
    // The longest message that fits has 1183 bytes; with 1184, `needed` is 1253 and the query is
    // refused.
    total = std::min(total, MAX_QUERY);
    if (total < needed) {
        return make_error(ENE_QUESTION_TOO_LARGE);
    }

    size_t target = total - QUERY_OVERHEAD;
    Uint8Vector padded(target, 0);
    std::copy(packet.begin(), packet.end(), padded.begin());
    size_t padded_length = 0;
    // With the whole target as block size, the padding fills the buffer exactly: a marker byte
    // after the message, then zeros.
    if (0 != sodium_pad(&padded_length, padded.data(), length, target, padded.size()) || padded_length != target) {
        return make_error(ENE_PAD_ERROR);
    }
    Cipher::SealResult box = cipher_seal(server_cert.es_version, {padded.data(), padded_length}, nonce,
            server_cert.shared_key);
    // The copy of the plain message is wiped before the result is looked at, so the error path
    // wipes it too.
    sodium_memzero(padded.data(), padded.size());
    if (box.has_error()) {
        return make_error(ENE_AEAD_SEAL, "", box.error());
    }

    EncryptedQuery query;
    query.packet.reserve(total);
    query.packet.insert(query.packet.end(), server_cert.magic_query.begin(), server_cert.magic_query.end());
    query.packet.insert(query.packet.end(), public_key.begin(), public_key.end());
    query.packet.insert(query.packet.end(), client_nonce.begin(), client_nonce.end());
    query.packet.insert(query.packet.end(), box->begin(), box->end());
    query.client_nonce = std::move(client_nonce);
    return query;
}

ServerInfo::DecryptResult ServerInfo::decrypt(
        Uint8View encrypted, Uint8View client_nonce, utils::TransportProtocol protocol) const {
    // The size is tested first, since the comparison here and the nonce copy below read the first
    // 32 bytes without further checks.
    if (encrypted.size() < MIN_REPLY || (protocol == utils::TP_UDP && encrypted.size() > MAX_UDP_REPLY)
            || 0 != std::memcmp(encrypted.data(), RESOLVER_MAGIC, sizeof(RESOLVER_MAGIC))) {
        return make_error(DCE_INVALID_MESSAGE);
    }
    nonce_array nonce{};
    std::copy_n(&encrypted[REPLY_NONCE], nonce.size(), nonce.begin());
    // Ties the reply to the query it answers: a reply made for another query has a different
    // client half and is dropped before any decryption.
    if (client_nonce.size() != NONCE_HALF || !std::equal(client_nonce.begin(), client_nonce.end(), nonce.begin())) {
        return make_error(DCE_UNEXPECTED_NONCE);
    }
    Cipher::OpenResult plain = cipher_open(server_cert.es_version, encrypted.substr(REPLY_BOX), nonce,
            server_cert.shared_key);
    if (plain.has_error()) {
        return make_error(DCE_AEAD_OPEN, "", plain.error());
    }
    size_t length = 0;
    // The block size is the whole plain text, so the marker is searched for from the end through
    // all of it, however much padding the server chose.
    if (0 != sodium_unpad(&length, plain->data(), plain->size(), plain->size()) || length < MIN_REPLY_MESSAGE) {
        return make_error(DCE_UNPAD_ERROR);
    }
    plain->resize(length);
    return std::move(*plain);
}

} // namespace dns::dnscrypt
} // namespace qv
