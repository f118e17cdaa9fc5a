/*
 * Builds configured BoringSSL client objects and remembers, per object, whether the server's
 * certificate was checked. make_ssl prepares a fresh context, creates the object from it, applies
 * the object's own settings and offers a stored session. During the handshake checked_verify runs
 * the owner's callback and keeps the verdict as flags in the object's ex data. The new-session
 * callbacks ask tls_peer_verified, which reads those flags, before a session goes to the storage
 * from which a later make_ssl may take it. The QUIC hook is process-wide and has to be set before
 * the QUIC objects that need it are made.
 */
#include "net/tls.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <vector>

#include <brotli/decode.h>
#include <fmt/format.h>
#include <openssl/nid.h>
#include <openssl/pool.h>
#include <openssl/rand.h>

#include "common/logger.h"
#include "common/socket_address.h"
#include "common/utils.h"
#include "net/session_storage.h"

namespace qv {

static Logger g_tls_log{"NET_UTILS"};

static std::atomic<TlsQuicContextHook> g_quic_context_hook{nullptr};
static std::atomic<bool> g_post_quantum_warned{false};

// Parsed strictly in make_ssl, so a piece the library does not know makes creation fail instead of
// being ignored. TLS 1.3 suites are not governed by this list.
static constexpr const char *CIPHER_LIST = "ALL:!aPSK:!ECDSA+SHA1:!3DES";
static constexpr uint16_t MIN_VERSION = TLS1_2_VERSION;
static constexpr uint16_t MAX_VERSION = TLS1_3_VERSION;
static constexpr uint16_t CERT_COMPRESSION_BROTLI = 2;

// Offered while the post-quantum switch is on. The hybrid group servers speak is not in this
// TLS library, so the list is the classical rest of it.
static constexpr int POST_QUANTUM_FALLBACK_GROUPS[] = {NID_X25519, NID_X9_62_prime256v1, NID_secp384r1};

static constexpr uint16_t SIGNATURE_ALGORITHMS[] = {
        SSL_SIGN_ECDSA_SECP256R1_SHA256,
        SSL_SIGN_RSA_PSS_RSAE_SHA256,
        SSL_SIGN_RSA_PKCS1_SHA256,
        SSL_SIGN_ECDSA_SECP384R1_SHA384,
        SSL_SIGN_RSA_PSS_RSAE_SHA384,
        SSL_SIGN_RSA_PKCS1_SHA384,
        SSL_SIGN_RSA_PSS_RSAE_SHA512,
        SSL_SIGN_RSA_PKCS1_SHA512,
};

static constexpr int NID_X25519MLKEM768_NAME = 965;

// What is known of the server's check, per TLS object.
enum PeerCheckFlag : uintptr_t {
    CHECK_ACCEPTED = 1u << 0,  ///< the verify callback ran and accepted the certificate
    CHECK_SKIPPED = 1u << 1,   ///< tls_set_verification_skipped
    STORED_SESSION = 1u << 2,  ///< offered a session of the session storage
};

static int peer_check_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

static uintptr_t peer_check_flags(const SSL *ssl) {
    // The flags are the pointer value itself, so nothing is allocated or freed. A slot that was
    // never written reads as null, which means no flag is set.
    return reinterpret_cast<uintptr_t>(SSL_get_ex_data(ssl, peer_check_index()));
}

static void set_peer_check_flag(SSL *ssl, uintptr_t flag, bool on) {
    // Read, change and write back, so that the other flags survive: clearing CHECK_ACCEPTED in
    // binary 101 leaves 100, which is STORED_SESSION.
    uintptr_t flags = peer_check_flags(ssl);
    flags = on ? (flags | flag) : (flags & ~flag);
    SSL_set_ex_data(ssl, peer_check_index(), reinterpret_cast<void *>(flags));
}

/** The owner's verify callback; the context's own callback is `checked_verify` over it. */
struct VerifyHook {
    TlsVerifyCallback callback;
    void *arg;
};

// The context owns its hook and calls this when it is destroyed. A context without a hook passes
// null, which delete accepts.
static void free_verify_hook(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) {
    delete static_cast<VerifyHook *>(ptr);
}

static int verify_hook_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_verify_hook);
    return index;
}

// Runs the owner's check and records its verdict on the object, so that the end of the
// handshake can tell a certificate that was accepted from one nobody looked at.
static int checked_verify(X509_STORE_CTX *store_ctx, void *arg) {
    const auto *hook = static_cast<const VerifyHook *>(arg);
    int result = hook->callback(store_ctx, hook->arg);
    // The hook belongs to the context, not to one connection; the store context carries the TLS
    // object under this library index, so the verdict reaches the right one.
    auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl != nullptr) {
        // A result other than 1 clears the flag, so a refusal also wipes out an earlier acceptance
        // on the same object.
        set_peer_check_flag(ssl, CHECK_ACCEPTED, result == 1);
    }
    return result;
}

// A second call on the same context reuses the hook and swaps its contents, so the pointer the
// library already holds stays valid. The hook is deleted here only if attaching it fails; after
// that free_verify_hook does it.
static bool install_verify_hook(SSL_CTX *ctx, TlsVerifyCallback callback, void *arg) {
    auto *hook = static_cast<VerifyHook *>(SSL_CTX_get_ex_data(ctx, verify_hook_index()));
    if (hook == nullptr) {
        hook = new VerifyHook{};
        if (!SSL_CTX_set_ex_data(ctx, verify_hook_index(), hook)) {
            delete hook;
            return false;
        }
    }
    hook->callback = callback;
    hook->arg = arg;
    // This mode makes a failed check end the handshake. Under SSL_VERIFY_NONE, the default, a
    // client would carry on after the failure.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, checked_verify, hook);
    return true;
}

// A resumed session skips the certificate check, so only a handshake whose peer was checked
// may leave one for later connections.
static int new_session_tcp(SSL *ssl, SSL_SESSION *session) {
    // Returning 0 leaves the session's reference with the library. A skipped check ends here too,
    // because CHECK_SKIPPED does not count as verified.
    return tls_peer_verified(ssl) ? cache_session(ssl, session, false) : 0;
}

static int new_session_quic(SSL *ssl, SSL_SESSION *session) {
    return tls_peer_verified(ssl) ? cache_session(ssl, session, true) : 0;
}

static int decompress_brotli(
        SSL * /*ssl*/, CRYPTO_BUFFER **out, size_t uncompressed_len, const uint8_t *in, size_t in_len) {
    uint8_t *data = nullptr;
    bssl::UniquePtr<CRYPTO_BUFFER> buffer{CRYPTO_BUFFER_alloc(&data, uncompressed_len)};
    if (!buffer) {
        return 0;
    }
    // On input this is the room available, on output the bytes written. Data shorter than
    // announced still decodes successfully, so the two sizes have to be compared as well.
    size_t produced = uncompressed_len;
    if (BrotliDecoderDecompress(in_len, in, &produced, data) != BROTLI_DECODER_RESULT_SUCCESS
            || produced != uncompressed_len) {
        return 0;
    }
    *out = buffer.release();
    return 1;
}

// Takes at most 32 bytes from the caller and fills the rest with random ones: 4 given bytes are
// followed by 28 random bytes. With length 0 the whole value is random and bytes is not read.
void set_client_hello_random(SSL *ssl, const uint8_t *bytes, size_t length) {
    if (ssl == nullptr) {
        return;
    }
    std::array<uint8_t, SSL3_RANDOM_SIZE> random{};
    size_t given = std::min(length, random.size());
    if (given > 0) {
        std::copy_n(bytes, given, random.begin());
    }
    if (given < random.size()) {
        RAND_bytes(random.data() + given, random.size() - given);
    }
    SSL_set1_client_random(ssl, random.data(), random.size());
}

// Call it before the server's certificate arrives. The callback is stored on the context, so
// objects sharing that context would get it too; make_ssl gives each object its own context.
void tls_set_verify_callback(SSL *ssl, TlsVerifyCallback callback, void *arg) {
    if (ssl == nullptr || callback == nullptr) {
        return;
    }
    // The object copied the context's mode when it was made; the callback is read from the
    // context when the server's certificate arrives.
    if (install_verify_hook(SSL_get_SSL_CTX(ssl), callback, arg)) {
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    }
}

// Changes no verification setting; it just records the owner's choice, which makes
// tls_peer_check_passed return true.
void tls_set_verification_skipped(SSL *ssl) {
    if (ssl != nullptr) {
        set_peer_check_flag(ssl, CHECK_SKIPPED, true);
    }
}

bool tls_verification_skipped(const SSL *ssl) {
    return ssl != nullptr && (peer_check_flags(ssl) & CHECK_SKIPPED) != 0;
}

// An offered stored session is not enough by itself: the server may turn it down and make a full
// handshake, and then the verify callback has to have accepted the certificate.
bool tls_peer_verified(const SSL *ssl) {
    if (ssl == nullptr) {
        return false;
    }
    uintptr_t flags = peer_check_flags(ssl);
    // A resumption proves the server holds the keys of a session whose handshake was checked.
    return (flags & CHECK_ACCEPTED) != 0 || ((flags & STORED_SESSION) != 0 && SSL_session_reused(ssl));
}

bool tls_peer_check_passed(const SSL *ssl) {
    return tls_peer_verified(ssl) || tls_verification_skipped(ssl);
}

void tls_set_quic_context_hook(TlsQuicContextHook hook) {
    g_quic_context_hook.store(hook);
}

// Returns the object, or a message naming the failed step. Context settings come before SSL_new
// because the object copies part of them at creation. The local context reference is dropped on
// return, while the object keeps its own.
MakeSslResult make_ssl(const MakeSslParams &params) {
    bssl::UniquePtr<SSL_CTX> ctx{SSL_CTX_new(TLS_method())};
    if (!ctx) {
        return std::string{"Failed to create SSL context"};
    }
    if (params.quic) {
        if (TlsQuicContextHook hook = g_quic_context_hook.load(); hook != nullptr && hook(ctx.get()) != 0) {
            return std::string{"Failed to configure QUIC context"};
        }
    }
    if (params.verify_callback != nullptr && params.verify_argument != nullptr
            && !install_verify_hook(ctx.get(), params.verify_callback, params.verify_argument)) {
        return std::string{"Failed to create SSL context"};
    }
    // Returns 0 on success, unlike the rest of the API.
    if (SSL_CTX_set_alpn_protos(ctx.get(), params.alpn.data(), params.alpn.size()) != 0) {
        return std::string{"Failed to set ALPN protocols"};
    }
    // The library does not cache client sessions itself; this mode is what makes it call the
    // new-session callback.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT);
    SSL_CTX_sess_set_new_cb(ctx.get(), params.quic ? &new_session_quic : &new_session_tcp);
    if (!SSL_CTX_add_cert_compression_alg(ctx.get(), CERT_COMPRESSION_BROTLI, nullptr, &decompress_brotli)) {
        return std::string{"Failed to add certificate compression algorithm"};
    }
    SSL_CTX_set_permute_extensions(ctx.get(), 1);
    if (!params.quic) {
        SSL_CTX_set_grease_enabled(ctx.get(), 1);
    }

    SslPtr ssl{SSL_new(ctx.get())};
    if (!ssl) {
        return std::string{"Failed to create SSL object"};
    }

    std::string sni{params.sni};
    // An endpoint reached by an address literal gets no SNI.
    if (!SocketAddress(params.sni).valid() && !SSL_set_tlsext_host_name(ssl.get(), sni.c_str())) {
        return std::string{"Failed to set SNI"};
    }

    // A 1 bit in the mask keeps the caller's bit and a 0 bit takes a random one: mask f0, value ab
    // and random 5c give a0 | 0c = ac. Value bytes beyond a short mask stay as given, and mask
    // bytes beyond the value are ignored.
    if (!params.client_random.empty()) {
        size_t len = params.client_random.size();
        std::vector<uint8_t> value(params.client_random.begin(), params.client_random.end());
        std::vector<uint8_t> mask(len, 0xff);
        size_t masked = std::min(params.client_random_mask.size(), len);
        std::copy_n(params.client_random_mask.begin(), masked, mask.begin());
        std::vector<uint8_t> random(masked);
        if (masked > 0 && !RAND_bytes(random.data(), masked)) {
            return std::string{"Failed to generate random bytes for SSL"};
        }
        for (size_t i = 0; i < masked; ++i) {
            value[i] = uint8_t((mask[i] & value[i]) | (~mask[i] & random[i]));
        }
        set_client_hello_random(ssl.get(), value.data(), value.size());
    }

    SSL_set_enable_ech_grease(ssl.get(), 1);

    static constexpr uint8_t H2[] = {'h', '2'};
    static constexpr uint8_t H3[] = {'h', '3'};
    const uint8_t *alps = params.quic ? H3 : H2;
    if (!SSL_add_application_settings(ssl.get(), alps, 2, nullptr, 0)) {
        return std::string{"Failed to add ALPS extension"};
    }
    // This library version has no switch for the new ALPS code point; it sends the old one.

    if (!SSL_set_strict_cipher_list(ssl.get(), CIPHER_LIST)) {
        return std::string{"Failed to set strict cipher list"};
    }
    if (!SSL_set_min_proto_version(ssl.get(), MIN_VERSION) || !SSL_set_max_proto_version(ssl.get(), MAX_VERSION)) {
        return std::string{"Failed to set SSL versions"};
    }
    if (post_quantum_group_enabled()) {
        // exchange returns the old value, so the warning is logged once per process even when
        // several threads get here together.
        if (!g_post_quantum_warned.exchange(true)) {
            warnlog(g_tls_log, "Post-quantum group X25519MLKEM768 is not available in this TLS library, "
                           "offering X25519, P-256, P-384");
        }
        if (!SSL_set1_curves(ssl.get(), POST_QUANTUM_FALLBACK_GROUPS, std::size(POST_QUANTUM_FALLBACK_GROUPS))) {
            return std::string{"Failed to set groups"};
        }
    }
    if (!params.quic) {
        SSL_enable_signed_cert_timestamps(ssl.get());
        if (!SSL_set_tlsext_status_type(ssl.get(), TLSEXT_STATUSTYPE_ocsp)) {
            return std::string{"Failed to set OCSP state extension"};
        }
        if (!SSL_set_verify_algorithm_prefs(ssl.get(), SIGNATURE_ALGORITHMS, std::size(SIGNATURE_ALGORITHMS))) {
            return std::string{"Failed to set signature algorithms"};
        }
    }
    SSL_set_connect_state(ssl.get());

    // The name and transport select the session. SSL_set_session takes its own reference, so the
    // local one may go. If it fails, the flag stays off and a full handshake follows, which is not
    // an error.
    if (bssl::UniquePtr<SSL_SESSION> session = pop_session_from_cache(params.sni, params.quic)) {
        if (SSL_set_session(ssl.get(), session.get())) {
            set_peer_check_flag(ssl.get(), STORED_SESSION, true);
        }
    }
    return ssl;
}

// An unlisted number is printed in hex, padded to four digits: 0 gives "Unknown 0000".
std::string tls_group_name(int nid) {
    switch (nid) {
    case NID_X9_62_prime256v1:
        return "P-256";
    case NID_secp224r1:
        return "P-224";
    case NID_secp384r1:
        return "P-384";
    case NID_secp521r1:
        return "P-521";
    case NID_X25519:
        return "X25519";
    case NID_X25519MLKEM768_NAME:
        return "X25519MLKEM768";
    default:
        return fmt::format("Unknown {:04x}", nid);
    }
}

// Turns the group's TLS wire id into the NID that tls_group_name takes, such as 29 into
// NID_X25519. 0 means a null object, no group yet or an unlisted one.
int tls_negotiated_group_nid(const SSL *ssl) {
    if (ssl == nullptr) {
        return 0;
    }
    switch (SSL_get_curve_id(ssl)) {
    case SSL_CURVE_SECP224R1:
        return NID_secp224r1;
    case SSL_CURVE_SECP256R1:
        return NID_X9_62_prime256v1;
    case SSL_CURVE_SECP384R1:
        return NID_secp384r1;
    case SSL_CURVE_SECP521R1:
        return NID_secp521r1;
    case SSL_CURVE_X25519:
        return NID_X25519;
    case SSL_CURVE_CECPQ2:
        return NID_CECPQ2;
    default:
        return 0;
    }
}

// The view points into memory of the TLS object and must not outlive it. It is empty when no
// protocol was agreed.
std::string_view tls_selected_alpn(const SSL *ssl) {
    if (ssl == nullptr) {
        return {};
    }
    const uint8_t *data = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &data, &len);
    return {reinterpret_cast<const char *>(data), len};
}

} // namespace qv
