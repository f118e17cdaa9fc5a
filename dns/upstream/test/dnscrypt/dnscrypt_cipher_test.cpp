/*
 * Runs key agreement, sealing and opening through both DNSCrypt constructions and compares the
 * results with libsodium's own functions. The parameterized tests take the construction from
 * GetParam(); a key pair for each side gives a shared key, which then seals and opens boxes under
 * one random nonce. Damaged input has to fail with a fixed error code and message. A separate test
 * asks the cipher factory for known and unknown values and checks how its errors reach the seal
 * and open calls.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "dns/upstream/dnscrypt/dnscrypt_cipher.h"

using namespace qv;
using namespace qv::dns::dnscrypt;

namespace {

// Holds a random key pair as soon as it is constructed. Both constructions use X25519 keys, so the
// same pair serves either one.
struct KeyPair {
    KeyArray pk{};
    KeyArray sk{};
    KeyPair() {
        crypto_box_keypair(pk.data(), sk.data());
    }
};

// The view does not own its bytes: the vector must outlive it and must not be resized while it is
// in use.
Uint8View view(const Uint8Vector &v) {
    return {v.data(), v.size()};
}

class DnscryptCipherTest : public ::testing::TestWithParam<CryptoConstruction> {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(sodium_init(), -1);
    }
    /** libsodium's own precomputation for the construction. */
    static KeyArray beforenm(CryptoConstruction c, const KeyArray &pk, const KeyArray &sk) {
        KeyArray k{};
        // Both branches do the same X25519 step and differ in the hash that follows, HSalsa20 or
        // HChaCha20.
        if (c == X_SALSA_20_POLY_1305) {
            EXPECT_EQ(0, crypto_box_beforenm(k.data(), pk.data(), sk.data()));
        } else {
            EXPECT_EQ(0, crypto_box_curve25519xchacha20poly1305_beforenm(k.data(), pk.data(), sk.data()));
        }
        return k;
    }
    static std::string open_message(CryptoConstruction c) {
        return c == X_SALSA_20_POLY_1305 ? "x_salsa_20_poly_1305 open" : "x_chacha_20_poly_1305 open";
    }
};

TEST_P(DnscryptCipherTest, SharedKeyMatchesLibsodiumOnBothSides) {
    CryptoConstruction c = GetParam();
    KeyPair client, resolver;
    auto a = cipher_shared_key(c, client.sk, resolver.pk);
    auto b = cipher_shared_key(c, resolver.sk, client.pk);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(*a, beforenm(c, resolver.pk, client.sk));

    CryptoConstruction other = c == X_SALSA_20_POLY_1305 ? X_CHACHA_20_POLY_1305 : X_SALSA_20_POLY_1305;
    // The key pairs are the same, so only the construction's hash can make the two shared keys
    // differ.
    EXPECT_NE(*a, cipher_shared_key(other, client.sk, resolver.pk).value());

    auto zero = cipher_shared_key(c, client.sk, KeyArray{});
    ASSERT_TRUE(zero.has_error());
    EXPECT_EQ(zero.error()->code, Cipher::CPE_SCALARMULT);
}

TEST_P(DnscryptCipherTest, SealOpenRoundTripAndTamper) {
    CryptoConstruction c = GetParam();
    KeyPair client, resolver;
    KeyArray key = cipher_shared_key(c, client.sk, resolver.pk).value();
    nonce_array nonce{};
    randombytes_buf(nonce.data(), nonce.size());

    Uint8Vector empty_box = cipher_seal(c, {}, nonce, key).value();
    // An empty message leaves just the 16-byte Poly1305 tag, and opening that gives an empty
    // result rather than an error.
    EXPECT_EQ(empty_box.size(), 16u);
    EXPECT_TRUE(cipher_open(c, view(empty_box), nonce, key).value().empty());

    Uint8Vector message(100);
    randombytes_buf(message.data(), message.size());
    Uint8Vector box = cipher_seal(c, view(message), nonce, key).value();
    ASSERT_EQ(box.size(), message.size() + 16);
    EXPECT_EQ(cipher_open(c, view(box), nonce, key).value(), message);

    // libsodium opens what we seal: tag first, then the ciphertext
    Uint8Vector plain(message.size());
    if (c == X_SALSA_20_POLY_1305) {
        EXPECT_EQ(0, crypto_box_open_easy_afternm(plain.data(), box.data(), box.size(), nonce.data(), key.data()));
    } else {
        EXPECT_EQ(0, crypto_box_curve25519xchacha20poly1305_open_easy_afternm(
                             plain.data(), box.data(), box.size(), nonce.data(), key.data()));
    }
    EXPECT_EQ(plain, message);

    auto expect_open_fails = [&](const Uint8Vector &b, const nonce_array &n, const KeyArray &k, CryptoConstruction cc) {
        auto r = cipher_open(cc, view(b), n, k);
        // ASSERT leaves only this lambda, so the calls after a failed one still run.
        ASSERT_TRUE(r.has_error());
        EXPECT_EQ(r.error()->code, Cipher::CPE_AEAD_OPEN);
        EXPECT_EQ(r.error()->message, open_message(cc));
    };
    // Flips one bit in each of the 116 bytes, so the 16 tag bytes and the 100 ciphertext bytes are
    // both covered. The bit moves with the index: byte 10 is changed by 1 << 2, which is 4.
    for (size_t i = 0; i < box.size(); ++i) {
        Uint8Vector flipped = box;
        flipped[i] ^= uint8_t(1u << (i % 8));
        expect_open_fails(flipped, nonce, key, c);
    }
    nonce_array other_nonce = nonce;
    // Index 23 is the last byte of the 24-byte nonce, so a cipher that ignored the tail of the
    // nonce would be caught here.
    other_nonce[23] ^= 1;
    expect_open_fails(box, other_nonce, key, c);
    KeyArray other_key = key;
    other_key[0] ^= 1;
    expect_open_fails(box, nonce, other_key, c);
    CryptoConstruction other = c == X_SALSA_20_POLY_1305 ? X_CHACHA_20_POLY_1305 : X_SALSA_20_POLY_1305;
    expect_open_fails(box, nonce, key, other);
}

INSTANTIATE_TEST_SUITE_P(Constructions, DnscryptCipherTest,
        ::testing::Values(X_SALSA_20_POLY_1305, X_CHACHA_20_POLY_1305), [](const auto &info) {
            return std::string(info.param == X_SALSA_20_POLY_1305 ? "XSalsa20" : "XChaCha20");
        });

TEST(DnscryptCipherFactory, OneInstancePerConstructionAndUnknownValues) {
    EXPECT_EQ(create_cipher(X_SALSA_20_POLY_1305).value(), create_cipher(X_SALSA_20_POLY_1305).value());
    EXPECT_EQ(create_cipher(X_CHACHA_20_POLY_1305).value(), create_cipher(X_CHACHA_20_POLY_1305).value());
    EXPECT_NE(create_cipher(X_SALSA_20_POLY_1305).value(), create_cipher(X_CHACHA_20_POLY_1305).value());

    struct Case {
        uint16_t value;
        std::string message;
    };
    for (const Case &c : {Case{0, "UNDEFINED"}, Case{3, ""}, Case{65535, ""}}) {
        auto r = create_cipher(CryptoConstruction(c.value));
        ASSERT_TRUE(r.has_error()) << c.value;
        EXPECT_EQ(r.error()->code, CCE_UNKNOWN_CONSTRUCTION);
        EXPECT_EQ(r.error()->message, c.message);
    }

    auto sealed = cipher_seal(UNDEFINED, {}, nonce_array{}, KeyArray{});
    ASSERT_TRUE(sealed.has_error());
    // The name of the value follows a colon when there is one, as for UNDEFINED; for 3 the text
    // below stops at "value".
    EXPECT_EQ(sealed.error()->description(), "Error creating cipher. Don't know how to make cipher with value: UNDEFINED");
    auto opened = cipher_open(CryptoConstruction(3), {}, nonce_array{}, KeyArray{});
    ASSERT_TRUE(opened.has_error());
    EXPECT_EQ(opened.error()->description(), "Error creating cipher. Don't know how to make cipher with value");
}

} // namespace
