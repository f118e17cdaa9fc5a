#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/defs.h"
#include "common/error.h"

namespace qv::dns::dnscrypt {

/** The DNSCrypt es-version numbers. */
enum CryptoConstruction : uint16_t {
    UNDEFINED = 0, ///< none; also a certificate record that holds nothing
    X_SALSA_20_POLY_1305 = 1,
    X_CHACHA_20_POLY_1305 = 2,
};

/** "UNDEFINED", "X_SALSA_20_POLY_1305", "X_CHACHA_20_POLY_1305"; "" for any other value. */
std::string_view crypto_construction_name(CryptoConstruction construction);

/** X25519 secret, public and shared keys. */
using KeyArray = std::array<uint8_t, 32>;
/** The nonce of one seal or open. */
using nonce_array = std::array<uint8_t, 24>;

/**
 * X25519 key agreement plus an authenticated cipher. The instances hold nothing and may be
 * used from any thread at once.
 */
class Cipher {
public:
    enum CipherError : int32_t {
        CPE_CREATE_CIPHER = 0,
        CPE_SCALARMULT = 1,
        CPE_HSALSA20 = 2,
        CPE_HCHACHA20 = 3,
        CPE_AEAD_SEAL = 4,
        CPE_AEAD_OPEN = 5,
        CPE_WEAK_PUBLIC_KEY = 6,
    };

    using SharedKeyResult = Result<KeyArray, CipherError>;
    using SealResult = Result<Uint8Vector, CipherError>;
    using OpenResult = Result<Uint8Vector, CipherError>;

    Cipher() = default;
    virtual ~Cipher() = default;

    Cipher(const Cipher &) = delete;
    Cipher &operator=(const Cipher &) = delete;

    /**
     * The symmetric key of the client's short-term secret key and the resolver's public key.
     * CPE_SCALARMULT when X25519 fails (an all-zero shared point included).
     */
    virtual SharedKeyResult shared_key(const KeyArray &secret_key, const KeyArray &public_key) const = 0;
    /** The 16-byte tag, then the ciphertext of the message's length. CPE_AEAD_SEAL on failure. */
    virtual SealResult seal(Uint8View message, const nonce_array &nonce, const KeyArray &shared_key) const = 0;
    /** Opens a box of `seal`'s layout (at least the tag); CPE_AEAD_OPEN when the tag does not verify. */
    virtual OpenResult open(Uint8View box, const nonce_array &nonce, const KeyArray &shared_key) const = 0;
};

/** X25519 + HSalsa20, XSalsa20-Poly1305 (libsodium's crypto_box). */
class XSalsa20Poly1305 final : public Cipher {
public:
    SharedKeyResult shared_key(const KeyArray &secret_key, const KeyArray &public_key) const override;
    SealResult seal(Uint8View message, const nonce_array &nonce, const KeyArray &shared_key) const override;
    OpenResult open(Uint8View box, const nonce_array &nonce, const KeyArray &shared_key) const override;
};

/** X25519 + HChaCha20, XChaCha20-Poly1305. */
class XChacha20Poly1305 final : public Cipher {
public:
    SharedKeyResult shared_key(const KeyArray &secret_key, const KeyArray &public_key) const override;
    SealResult seal(Uint8View message, const nonce_array &nonce, const KeyArray &shared_key) const override;
    OpenResult open(Uint8View box, const nonce_array &nonce, const KeyArray &shared_key) const override;
};

enum CreateCipherError : int32_t {
    CCE_UNKNOWN_CONSTRUCTION = 0,
};

/** A long-lived instance, never freed by the caller. */
using CreateCipherResult = Result<const Cipher *, CreateCipherError>;

/**
 * The one instance of the construction's cipher (made on first use, thread-safe).
 * Other values: CCE_UNKNOWN_CONSTRUCTION with the construction's printed name as message.
 */
CreateCipherResult create_cipher(CryptoConstruction construction);

/** `create_cipher` and one operation; CPE_CREATE_CIPHER caused by the factory's error when it fails. */
Cipher::SharedKeyResult cipher_shared_key(
        CryptoConstruction construction, const KeyArray &secret_key, const KeyArray &public_key);
Cipher::SealResult cipher_seal(
        CryptoConstruction construction, Uint8View message, const nonce_array &nonce, const KeyArray &shared_key);
Cipher::OpenResult cipher_open(
        CryptoConstruction construction, Uint8View box, const nonce_array &nonce, const KeyArray &shared_key);

} // namespace qv::dns::dnscrypt

template <>
struct qv::ErrorCodeText<qv::dns::dnscrypt::Cipher::CipherError> {
    std::string operator()(qv::dns::dnscrypt::Cipher::CipherError code) const;
};

template <>
struct qv::ErrorCodeText<qv::dns::dnscrypt::CreateCipherError> {
    std::string operator()(qv::dns::dnscrypt::CreateCipherError code) const;
};
