/*
 * Provides the two DNSCrypt encryption schemes on top of libsodium: an X25519 key exchange
 * followed by XSalsa20-Poly1305 or XChaCha20-Poly1305. cipher_shared_key derives the key that
 * cipher_seal and cipher_open then take; each of the three looks up its implementation through
 * create_cipher. The two cipher classes differ only in the libsodium functions they pass to the
 * common helpers x25519_then, seal_with and open_with. The ciphers keep no state between calls.
 */
#include "dns/upstream/dnscrypt/dnscrypt_cipher.h"

#include <sodium.h>

namespace qv {

std::string ErrorCodeText<dns::dnscrypt::Cipher::CipherError>::operator()(
        dns::dnscrypt::Cipher::CipherError code) const {
    static constexpr std::array<const char *, 7> TEXTS = {
            "Error creating cipher",
            "Scalarmult error",
            "HSalsa20 error",
            "HChacha20 error",
            "AEAD seal error",
            "AEAD open error",
            "Weak public key",
    };
    // The conversion to size_t turns a negative code into a huge number, so one comparison guards
    // both ends of the table.
    if (size_t(code) < TEXTS.size()) {
        return TEXTS[size_t(code)];
    }
    return fmt::format("Unknown cipher error: {}", int(code));
}

std::string ErrorCodeText<dns::dnscrypt::CreateCipherError>::operator()(dns::dnscrypt::CreateCipherError code) const {
    if (code == dns::dnscrypt::CCE_UNKNOWN_CONSTRUCTION) {
        return "Don't know how to make cipher with value";
    }
    return fmt::format("Unknown create cipher error: {}", int(code));
}

namespace dns::dnscrypt {

// Indexed by the enum's value; a value outside the table gives an empty name.
std::string_view crypto_construction_name(CryptoConstruction construction) {
    static constexpr std::array<std::string_view, 3> NAMES = {
            "UNDEFINED",
            "X_SALSA_20_POLY_1305",
            "X_CHACHA_20_POLY_1305",
    };
    if (size_t(construction) < NAMES.size()) {
        return NAMES[size_t(construction)];
    }
    return "";
}

namespace {

constexpr size_t TAG_SIZE = crypto_secretbox_MACBYTES;
// The 16-byte input block of HSalsa20 and HChaCha20. With a fixed zero block their output depends
// on the key alone, which makes them key derivation functions.
constexpr uint8_t ZERO_INPUT[16] = {};

// The helpers use one tag size, nonce type and key type for both schemes, which holds only while
// libsodium's sizes agree.
static_assert(crypto_secretbox_MACBYTES == 16 && crypto_secretbox_xchacha20poly1305_MACBYTES == 16);
static_assert(crypto_secretbox_NONCEBYTES == 24 && crypto_secretbox_xchacha20poly1305_NONCEBYTES == 24);
static_assert(crypto_scalarmult_BYTES == 32 && crypto_core_hsalsa20_OUTPUTBYTES == 32
        && crypto_core_hchacha20_OUTPUTBYTES == 32);

using SodiumSeal = int (*)(unsigned char *, const unsigned char *, unsigned long long, const unsigned char *,
        const unsigned char *);
using SodiumOpen = SodiumSeal;
using SodiumCore = int (*)(unsigned char *, const unsigned char *, const unsigned char *, const unsigned char *);

// Multiplies the secret key with the peer's public key and passes the resulting point through
// `core`. The raw point is not uniformly random, so it must not serve as a key directly.
Cipher::SharedKeyResult x25519_then(SodiumCore core, Cipher::CipherError core_error, const KeyArray &secret_key,
        const KeyArray &public_key) {
    KeyArray point{};
    // libsodium refuses an all-zero shared point here as well
    if (crypto_scalarmult(point.data(), secret_key.data(), public_key.data()) != 0) {
        sodium_memzero(point.data(), point.size());
        return make_error(Cipher::CPE_SCALARMULT);
    }
    KeyArray key{};
    // The null argument selects the core's built-in constant.
    int r = core(key.data(), ZERO_INPUT, point.data(), nullptr);
    // Wiped before the result is checked, so the secret point is cleared on failure too;
    // sodium_memzero, unlike a plain memset, is not optimised away.
    sodium_memzero(point.data(), point.size());
    if (r != 0) {
        return make_error(core_error);
    }
    return key;
}

// The box is the 16-byte tag followed by the ciphertext, so 100 bytes of message give 116. The
// caller must not use a nonce twice with the same key.
Cipher::SealResult seal_with(
        SodiumSeal seal, const char *what, Uint8View message, const nonce_array &nonce, const KeyArray &shared_key) {
    Uint8Vector box(message.size() + TAG_SIZE, 0);
    if (seal(box.data(), message.data(), message.size(), nonce.data(), shared_key.data()) != 0) {
        return make_error(Cipher::CPE_AEAD_SEAL, what);
    }
    return box;
}

Cipher::OpenResult open_with(
        SodiumOpen open, const char *what, Uint8View box, const nonce_array &nonce, const KeyArray &shared_key) {
    // Without this check the subtraction below would wrap around for a short box. A box of exactly
    // 16 bytes is allowed and opens to an empty message.
    if (box.size() < TAG_SIZE) {
        return make_error(Cipher::CPE_AEAD_OPEN, what);
    }
    Uint8Vector plain(box.size() - TAG_SIZE, 0);
    // The tag is verified here; a changed box, a wrong key and a wrong nonce all end in the same
    // error, and no plaintext is returned.
    if (open(plain.data(), box.data(), box.size(), nonce.data(), shared_key.data()) != 0) {
        return make_error(Cipher::CPE_AEAD_OPEN, what);
    }
    return plain;
}

} // namespace

Cipher::SharedKeyResult XSalsa20Poly1305::shared_key(const KeyArray &secret_key, const KeyArray &public_key) const {
    return x25519_then(&crypto_core_hsalsa20, CPE_HSALSA20, secret_key, public_key);
}

Cipher::SealResult XSalsa20Poly1305::seal(Uint8View message, const nonce_array &nonce, const KeyArray &shared_key) const {
    return seal_with(&crypto_secretbox_easy, "x_salsa_20_poly_1305 seal", message, nonce, shared_key);
}

Cipher::OpenResult XSalsa20Poly1305::open(Uint8View box, const nonce_array &nonce, const KeyArray &shared_key) const {
    return open_with(&crypto_secretbox_open_easy, "x_salsa_20_poly_1305 open", box, nonce, shared_key);
}

Cipher::SharedKeyResult XChacha20Poly1305::shared_key(const KeyArray &secret_key, const KeyArray &public_key) const {
    return x25519_then(&crypto_core_hchacha20, CPE_HCHACHA20, secret_key, public_key);
}

Cipher::SealResult XChacha20Poly1305::seal(Uint8View message, const nonce_array &nonce, const KeyArray &shared_key) const {
    return seal_with(&crypto_secretbox_xchacha20poly1305_easy, "x_chacha_20_poly_1305 seal", message, nonce, shared_key);
}

Cipher::OpenResult XChacha20Poly1305::open(Uint8View box, const nonce_array &nonce, const KeyArray &shared_key) const {
    return open_with(
            &crypto_secretbox_xchacha20poly1305_open_easy, "x_chacha_20_poly_1305 open", box, nonce, shared_key);
}

// Returns a pointer to a single shared instance that lives until the program ends, so callers must
// not delete it. Sharing works because the ciphers have no state; C++ makes the first
// initialisation of each static thread-safe.
CreateCipherResult create_cipher(CryptoConstruction construction) {
    switch (construction) {
    case X_SALSA_20_POLY_1305: {
        static const XSalsa20Poly1305 instance;
        return static_cast<const Cipher *>(&instance);
    }
    case X_CHACHA_20_POLY_1305: {
        static const XChacha20Poly1305 instance;
        return static_cast<const Cipher *>(&instance);
    }
    // UNDEFINED and values outside the enum both end in the error below, which carries the
    // construction's name.
    case UNDEFINED:
        break;
    }
    return make_error(CCE_UNKNOWN_CONSTRUCTION, std::string(crypto_construction_name(construction)));
}

// The key fits only the construction it was derived for: HSalsa20 and HChaCha20 give different
// keys from the same pair.
Cipher::SharedKeyResult cipher_shared_key(
        CryptoConstruction construction, const KeyArray &secret_key, const KeyArray &public_key) {
    CreateCipherResult cipher = create_cipher(construction);
    if (cipher.has_error()) {
        // The lookup's error is kept as the cause, so the message still tells which construction
        // was asked for.
        return make_error(Cipher::CPE_CREATE_CIPHER, "", cipher.error());
    }
    return (*cipher)->shared_key(secret_key, public_key);
}

// `shared_key` has to come from cipher_shared_key with the same construction, or the peer cannot
// open the box.
Cipher::SealResult cipher_seal(
        CryptoConstruction construction, Uint8View message, const nonce_array &nonce, const KeyArray &shared_key) {
    CreateCipherResult cipher = create_cipher(construction);
    if (cipher.has_error()) {
        return make_error(Cipher::CPE_CREATE_CIPHER, "", cipher.error());
    }
    return (*cipher)->seal(message, nonce, shared_key);
}

// Needs the construction, nonce and shared key that the box was sealed with; anything else fails
// with CPE_AEAD_OPEN, or CPE_CREATE_CIPHER for an unknown construction.
Cipher::OpenResult cipher_open(
        CryptoConstruction construction, Uint8View box, const nonce_array &nonce, const KeyArray &shared_key) {
    CreateCipherResult cipher = create_cipher(construction);
    if (cipher.has_error()) {
        return make_error(Cipher::CPE_CREATE_CIPHER, "", cipher.error());
    }
    return (*cipher)->open(box, nonce, shared_key);
}

} // namespace dns::dnscrypt
} // namespace qv
