#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

enum class QuicPacketType : uint8_t {
    NONE = 0,
    INITIAL = 1,
    RETRY = 2,
    HANDSHAKE = 3,
    ZERO_RTT = 4,
    SHORT = 5,
    VERSION_NEGOTIATION = 6,
};

/** "INITIAL", "RETRY", ...; "" for NONE. */
std::string_view quic_packet_type_name(QuicPacketType type);

constexpr size_t QUIC_MAX_CID_LENGTH = 20;
constexpr size_t QUIC_MAX_STORED_TOKEN = 128;
/** Smallest datagram that carries a client Initial. */
constexpr size_t QUIC_MIN_INITIAL_DATAGRAM = 1200;

struct QuicPacketHeader {
    uint32_t version = 0;
    QuicPacketType type = QuicPacketType::NONE;
    std::array<uint8_t, QUIC_MAX_CID_LENGTH> dcid{};
    size_t dcid_length = 0;
    std::array<uint8_t, QUIC_MAX_CID_LENGTH> scid{};
    size_t scid_length = 0;
    /** The first bytes of the token, at most QUIC_MAX_STORED_TOKEN of them. */
    std::array<uint8_t, QUIC_MAX_STORED_TOKEN> token{};
    /** The token's full length. */
    size_t token_length = 0;
};

} // namespace qv

/**
 * Decodes a long header, or else a short header with a 20-byte destination connection id.
 * None when neither fits. Logs the packet type at debug level.
 */
std::optional<qv::QuicPacketHeader> parse_quic_header(const uint8_t *data, size_t length);

/**
 * Removes the Initial protection of a client Initial datagram (keys from the destination
 * connection id of `header` and the salt of its version) and returns the decrypted frames.
 * None for datagrams below 1200 bytes, version 0, truncated packets or failed authentication.
 */
std::optional<std::vector<uint8_t>> quic_decrypt_initial(size_t length, const uint8_t *data,
        const qv::QuicPacketHeader &header);

/**
 * Joins the CRYPTO frames of a frame sequence in ascending offset order (a repeated offset is
 * ignored). PADDING and PING are skipped, any other frame ends the walk. None when there is no
 * CRYPTO frame or one announces more bytes than remain.
 */
std::optional<std::vector<uint8_t>> quic_assemble_crypto_data(size_t length, const uint8_t *data);

/** Encoded length (1, 2, 4 or 8) of the variable-length integer starting with `first`. */
constexpr size_t quic_varint_length(uint8_t first) {
    return size_t{1} << (first >> 6);
}

/** Value and encoded length of the variable-length integer at `data`, which must hold all of it
 *  (see `quic_varint_length`). */
std::pair<uint64_t, size_t> quic_read_varint(const uint8_t *data);

/** HKDF-Extract with SHA-256; false if `out_length` is below 32. */
bool hkdf_extract(uint8_t *out, size_t out_length, const uint8_t *ikm, size_t ikm_length, const uint8_t *salt,
        size_t salt_length);

/** TLS 1.3 HKDF-Expand-Label with SHA-256 ("tls13 " + label). */
bool hkdf_expand_label(uint8_t *out, size_t out_length, const uint8_t *secret, size_t secret_length,
        std::string_view label, const uint8_t *context, size_t context_length);
