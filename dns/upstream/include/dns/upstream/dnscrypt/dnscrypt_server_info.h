#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/defs.h"
#include "common/error.h"
#include "dns/net/coro.h"
#include "dns/net/socket_factory.h"
#include "dns/upstream/dnscrypt/dnscrypt_cipher.h"
#include "dns/upstream/upstream.h"

// ldns's record type, declared without ldns's headers (they redefine bool in C++).
typedef struct ldns_struct_rr ldns_rr;

namespace qv::dns::dnscrypt {

/** The accepted resolver certificate. `es_version` UNDEFINED: the record holds none. */
struct CertInfo {
    uint32_t serial = 0;
    /** The resolver's short-term public key. */
    KeyArray server_pk{};
    /** Agreed from the client's secret key and `server_pk`. */
    KeyArray shared_key{};
    /** The client magic: every query starts with it. */
    std::array<uint8_t, 8> magic_query{};
    CryptoConstruction es_version = UNDEFINED;
    /** Seconds since the Unix epoch; valid during the whole first and last second. */
    uint32_t not_before = 0;
    uint32_t not_after = 0;
};

/**
 * One DNSCrypt (version 2) resolver as the client knows it: the client's short-term key
 * pair, the provider's signing key, address, provider name and the certificate in use.
 * A plain value; `encrypt` and `decrypt` keep no state and may run concurrently.
 */
struct ServerInfo {
    enum TxtToCertInfoError : int32_t {
        TCE_CERT_TOO_SHORT = 0,
        TCE_INVALID_MAGIC = 1,
        TCE_UNSUPPORTED_CONSTRUCTION = 2,
        TCE_INCORRECT_SIGNATURE = 3,
        TCE_NOT_VALID_YET = 4,
        TCE_EXPIRED = 5,
        TCE_SHARED_KEY_ERROR = 6,
    };
    enum FetchError : int32_t {
        FE_INVALID_PUBLIC_KEY_LENGTH = 0,
        FE_DNS_REQUEST_FAILED = 1,
        FE_NO_USABLE_CERTIFICATE = 2,
    };
    enum EncryptError : int32_t {
        ENE_QUESTION_TOO_LARGE = 0,
        ENE_PAD_ERROR = 1,
        ENE_AEAD_SEAL = 2,
    };
    enum DecryptError : int32_t {
        DCE_INVALID_MESSAGE = 0,
        DCE_UNEXPECTED_NONCE = 1,
        DCE_AEAD_OPEN = 2,
        DCE_UNPAD_ERROR = 3,
    };

    struct FetchInfo {
        CertInfo cert;
        /** Round trip of the certificate query. */
        Millis rtt{0};
    };

    struct EncryptedQuery {
        /** Ready to send. */
        Uint8Vector packet;
        /** The 12-byte client nonce half that `decrypt` checks the reply against. */
        Uint8Vector client_nonce;
    };

    using TxtToCertInfoResult = Result<CertInfo, TxtToCertInfoError>;
    using FetchResult = Result<FetchInfo, FetchError>;
    using EncryptResult = Result<EncryptedQuery, EncryptError>;
    using DecryptResult = Result<Uint8Vector, DecryptError>;

    /** The largest DNS message `encrypt` can carry. */
    static constexpr size_t MAX_QUERY_SIZE = 1183;

    /**
     * Parses and checks one certificate TXT record (joined character-strings): size, magic,
     * es-version, signature by `server_public_key` (32 bytes), validity against the wall
     * clock, then the shared key with `secret_key`.
     */
    TxtToCertInfoResult txt_to_cert_info(const ldns_rr &record) const;

    /**
     * Asks `server_address` for the TXT records of `provider_name` over `params.proto` and
     * returns the best valid certificate (higher serial, then higher es-version). Rejected
     * records are logged at WARN. Errors: FE_INVALID_PUBLIC_KEY_LENGTH (nothing sent),
     * FE_DNS_REQUEST_FAILED with the exchange's error (DE_ENCODE_ERROR, nothing sent, for a
     * provider name that is no domain name), FE_NO_USABLE_CERTIFICATE. Does not change this
     * record, which must outlive the task.
     */
    coro::Task<FetchResult> fetch_current_dnscrypt_cert(EventLoop &loop, Millis timeout, const SocketFactory *factory,
            SocketFactory::SocketParameters params) const;

    /**
     * Pads (UDP: at least 256 bytes in all; TCP: a random extra of at most 256 bytes of
     * padding; multiples of 64 up to 1252)
     * and seals one DNS message with `server_cert`. ENE_QUESTION_TOO_LARGE above
     * `MAX_QUERY_SIZE` bytes.
     */
    EncryptResult encrypt(utils::TransportProtocol protocol, Uint8View packet) const;

    /**
     * Opens one reply of at least 65 bytes starting with the resolver magic, whose nonce
     * starts with `client_nonce`, and strips its padding (more than 16 bytes must be left).
     * A reply over UDP is at most 4144 bytes; over TCP its frame is the only bound.
     */
    DecryptResult decrypt(Uint8View encrypted, Uint8View client_nonce,
            utils::TransportProtocol protocol = utils::TP_UDP) const;

    /** The client's short-term key pair. */
    KeyArray secret_key{};
    KeyArray public_key{};
    /** The provider's Ed25519 key from the stamp; must be 32 bytes. */
    Uint8Vector server_public_key;
    /** "host:port", "[v6]:port". */
    std::string server_address;
    /** A fully qualified name ending with a dot. */
    std::string provider_name;
    CertInfo server_cert;
};

} // namespace qv::dns::dnscrypt

template <>
struct qv::ErrorCodeText<qv::dns::dnscrypt::ServerInfo::TxtToCertInfoError> {
    std::string operator()(qv::dns::dnscrypt::ServerInfo::TxtToCertInfoError code) const;
};
template <>
struct qv::ErrorCodeText<qv::dns::dnscrypt::ServerInfo::FetchError> {
    std::string operator()(qv::dns::dnscrypt::ServerInfo::FetchError code) const;
};
template <>
struct qv::ErrorCodeText<qv::dns::dnscrypt::ServerInfo::EncryptError> {
    std::string operator()(qv::dns::dnscrypt::ServerInfo::EncryptError code) const;
};
template <>
struct qv::ErrorCodeText<qv::dns::dnscrypt::ServerInfo::DecryptError> {
    std::string operator()(qv::dns::dnscrypt::ServerInfo::DecryptError code) const;
};
