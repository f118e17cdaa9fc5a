/*
 * Decides whether a server's certificate is acceptable, returning an error text or, on success,
 * nullopt. Both verifiers check the host name first and compare pinned fingerprints against a
 * chain. DefaultVerifier builds that chain from its own CA store, while ApplicationVerifier
 * derives it from the certificates the peer sent and leaves the final decision to a callback. Each
 * verifier object carries a numeric identity, under which the TLS session cache is told to forget
 * it on destruction.
 */
#include "dns/net/certificate_verifier.h"

#include <atomic>
#include <cstdlib>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <openssl/digest.h>
#include <openssl/err.h>
#include <openssl/mem.h>
#include <openssl/x509v3.h>

#include "dns/net/tls_session_cache.h"

namespace qv::dns {

static std::atomic<uint64_t> g_next_verifier_identity{1};

// Distribution bundles, tried when the library's default file does not exist (Debian
// ships /etc/ssl/certs/ca-certificates.crt but no /etc/ssl/cert.pem).
static constexpr const char *CA_BUNDLE_FILES[] = {
        "/etc/ssl/certs/ca-certificates.crt",
        "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/ca-bundle.pem",
};

static bool file_exists(const char *path) {
    struct stat st {};
    return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

CertificateVerifier::CertificateVerifier()
        : m_identity(g_next_verifier_identity.fetch_add(1)) {
}

// A copy takes a new identity instead of sharing one. With a shared one, the destruction of either
// object would make the session cache forget the other as well.
CertificateVerifier::CertificateVerifier(const CertificateVerifier &)
        : m_identity(g_next_verifier_identity.fetch_add(1)) {
}

CertificateVerifier &CertificateVerifier::operator=(const CertificateVerifier &) {
    return *this;
}

CertificateVerifier::~CertificateVerifier() {
    TlsSessionCache::forget_verifier(m_identity);
}

std::optional<std::string> CertificateVerifier::verify_host_name(X509 *certificate, std::string_view host_name) const {
    if (X509_check_host(certificate, host_name.data(), host_name.size(), 0, nullptr) == 1) {
        return std::nullopt;
    }
    // The name may be an IP address in text form. X509_check_ip_asc() needs a terminated string,
    // which a string_view does not guarantee, hence the copy.
    std::string ip(host_name);
    if (X509_check_ip_asc(certificate, ip.c_str(), 0) == 1) {
        return std::nullopt;
    }
    // A failed check can leave entries in the thread's OpenSSL error queue, where a later TLS call
    // could mistake them for its own.
    ERR_clear_error();
    return "Host name does not match certificate subject names";
}

namespace {

template <typename Digest>
std::optional<Digest> digest_of(int len, uint8_t *der) {
    // Covers a failed i2d call, which returns a length of zero or less, so callers can pass its
    // result on unchecked.
    if (len <= 0 || der == nullptr) {
        return std::nullopt;
    }
    Digest out;
    unsigned int out_len = 0;
    bool ok = EVP_Digest(der, size_t(len), out.data.data(), &out_len, EVP_sha256(), nullptr) && out_len == 32;
    if (!ok) {
        return std::nullopt;
    }
    return out;
}

std::optional<SpkiSha256Digest> spki_digest(X509 *cert) {
    EVP_PKEY *key = X509_get_pubkey(cert);
    if (key == nullptr) {
        ERR_clear_error();
        return std::nullopt;
    }
    uint8_t *der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    EVP_PKEY_free(key);
    auto digest = digest_of<SpkiSha256Digest>(len, der);
    OPENSSL_free(der);
    return digest;
}

std::optional<TbsCertSha256Digest> tbs_digest(X509 *cert) {
    uint8_t *der = nullptr;
    int len = i2d_X509_tbs(cert, &der);
    auto digest = digest_of<TbsCertSha256Digest>(len, der);
    OPENSSL_free(der);
    return digest;
}

} // namespace

// One match is enough: any pin may match any certificate of the chain. An empty pin list accepts
// everything, while a null or empty chain with pins given is an error.
std::optional<std::string> CertificateVerifier::verify_fingerprints(
        STACK_OF(X509) * chain, CertFingerprintsView fingerprints) const {
    if (fingerprints.empty()) {
        return std::nullopt;
    }
    size_t n = chain != nullptr ? sk_X509_num(chain) : 0;
    for (size_t i = 0; i < n; ++i) {
        X509 *cert = sk_X509_value(chain, i);
        // computed at most once, and only when a pin of the kind is reached
        std::optional<std::optional<SpkiSha256Digest>> spki;
        // The outer optional says whether the digest has been computed, the inner one whether that
        // worked. A failed computation is thus remembered and not repeated for the next pin. With
        // three SPKI pins and a chain of two certificates, at most two SPKI digests are computed.
        std::optional<std::optional<TbsCertSha256Digest>> tbs;
        for (const CertFingerprint &pin : fingerprints) {
            if (const auto *want = std::get_if<SpkiSha256Digest>(&pin)) {
                if (!spki.has_value()) {
                    spki = spki_digest(cert);
                }
                if (spki->has_value() && **spki == *want) {
                    return std::nullopt;
                }
            } else if (const auto *want = std::get_if<TbsCertSha256Digest>(&pin)) {
                if (!tbs.has_value()) {
                    tbs = tbs_digest(cert);
                }
                if (tbs->has_value() && **tbs == *want) {
                    return std::nullopt;
                }
            }
        }
    }
    return "Fingerprints doesn't match with any certificate in chain";
}

DefaultVerifier::DefaultVerifier()
        : m_store(X509_STORE_new()) {
    if (m_store == nullptr) {
        return;
    }
    X509_STORE_set_default_paths(m_store);
    // The bundles are tried only if the environment variable for the default file is unset, so a
    // user's own choice is not mixed with them. The search ends at the first bundle that loads.
    if (getenv(X509_get_default_cert_file_env()) == nullptr && !file_exists(X509_get_default_cert_file())) {
        for (const char *bundle : CA_BUNDLE_FILES) {
            if (file_exists(bundle) && X509_STORE_load_locations(m_store, bundle, nullptr) == 1) {
                break;
            }
        }
    }
    // A missing location is normal; its error must not reach a later TLS call.
    ERR_clear_error();
}

DefaultVerifier::DefaultVerifier(const DefaultVerifier &other)
        : CertificateVerifier(other)
        , m_store(other.m_store) {
    // The copy shares the reference-counted store, and each object releases its own reference in
    // the destructor.
    if (m_store != nullptr) {
        X509_STORE_up_ref(m_store);
    }
}

DefaultVerifier &DefaultVerifier::operator=(const DefaultVerifier &other) {
    if (this != &other) {
        X509_STORE_free(m_store);
        m_store = other.m_store;
        if (m_store != nullptr) {
            X509_STORE_up_ref(m_store);
        }
    }
    return *this;
}

// The base part is copied, so the new object gets its own identity and `other` keeps its own. The
// moved-from verifier has no store, and its verify() reports that as an error.
DefaultVerifier::DefaultVerifier(DefaultVerifier &&other) noexcept
        : CertificateVerifier(other)
        , m_store(std::exchange(other.m_store, nullptr)) {
}

DefaultVerifier &DefaultVerifier::operator=(DefaultVerifier &&other) noexcept {
    if (this != &other) {
        X509_STORE_free(m_store);
        m_store = std::exchange(other.m_store, nullptr);
    }
    return *this;
}

DefaultVerifier::~DefaultVerifier() {
    X509_STORE_free(m_store);
}

std::optional<std::string> DefaultVerifier::verify(
        X509_STORE_CTX *ctx, std::string_view host_name, CertFingerprintsView fingerprints) const {
    if (m_store == nullptr) {
        return "CA store is not set";
    }
    X509 *leaf = X509_STORE_CTX_get0_cert(ctx);
    STACK_OF(X509) *untrusted = X509_STORE_CTX_get0_untrusted(ctx);
    if (auto error = verify_host_name(leaf, host_name)) {
        return error;
    }
    // Only the leaf and the sent certificates are taken from `ctx`. The check itself runs in a new
    // context tied to m_store, so the store configured in the handshake's context plays no part.
    bssl::UniquePtr<X509_STORE_CTX> fresh{X509_STORE_CTX_new()};
    if (!fresh || !X509_STORE_CTX_init(fresh.get(), m_store, leaf, untrusted)) {
        return "Can't verify certificate chain: can't initialize STORE_CTX";
    }
    if (!X509_STORE_CTX_set_purpose(fresh.get(), X509_PURPOSE_SSL_SERVER)) {
        return "Can't verify certificate chain: can't set STORE_CTX purpose";
    }
    // Zero means that the chain was rejected and a negative value that the check itself failed;
    // both count as a refusal.
    if (X509_verify_cert(fresh.get()) <= 0) {
        std::string text = X509_verify_cert_error_string(X509_STORE_CTX_get_error(fresh.get()));
        ERR_clear_error();
        return text;
    }
    // The chain the verification built, up to the trusted root: a certificate that the peer
    // merely appended to what it sent is not part of it.
    return verify_fingerprints(X509_STORE_CTX_get0_chain(fresh.get()), fingerprints);
}

ApplicationVerifier::ApplicationVerifier(const OnCertificateVerificationFn &callback)
        : m_callback(callback) {
}

// The first i2d call only measures the length and the second writes. The second advances the
// pointer it is given, so it gets the copy `p`.
static std::optional<std::vector<uint8_t>> der_of(X509 *cert) {
    int len = i2d_X509(cert, nullptr);
    if (len <= 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> out(static_cast<size_t>(len));
    uint8_t *p = out.data();
    if (i2d_X509(cert, &p) != len) {
        return std::nullopt;
    }
    return out;
}

// The path from `leaf` through the sent certificates: each next one is named as the issuer
// of the one before and its key verifies that one's signature. It ends at a self-issued
// certificate or where no issuer was sent; anything else the peer sent is left out.
static bssl::UniquePtr<STACK_OF(X509)> issuer_path(X509 *leaf, STACK_OF(X509) *sent) {
    bssl::UniquePtr<STACK_OF(X509)> path(sk_X509_new_null());
    if (!path || leaf == nullptr) {
        return path;
    }
    size_t n = sent != nullptr ? sk_X509_num(sent) : 0;
    std::vector<bool> used(n, false);
    X509 *current = leaf;
    for (;;) {
        // The stack releases a reference for each element when it is freed, so every certificate
        // pushed needs one of its own.
        X509_up_ref(current);
        sk_X509_push(path.get(), current);
        if (X509_check_issued(current, current) == X509_V_OK) {
            break;
        }
        X509 *issuer = nullptr;
        // `used` lets each sent certificate join the path once, so the walk ends after at most n +
        // 1 certificates even if issuers form a cycle. If the peer sends an intermediate, its root
        // and an unrelated certificate, the path is leaf, intermediate, root, and a pin on the
        // unrelated one does not match.
        for (size_t i = 0; i < n && issuer == nullptr; ++i) {
            X509 *candidate = sk_X509_value(sent, i);
            if (used[i] || X509_check_issued(candidate, current) != X509_V_OK) {
                continue;
            }
            bssl::UniquePtr<EVP_PKEY> key(X509_get_pubkey(candidate));
            if (key && X509_verify(current, key.get()) == 1) {
                issuer = candidate;
                used[i] = true;
            }
        }
        if (issuer == nullptr) {
            break;
        }
        current = issuer;
    }
    ERR_clear_error();
    return path;
}

std::optional<std::string> ApplicationVerifier::verify(
        X509_STORE_CTX *ctx, std::string_view host_name, CertFingerprintsView fingerprints) const {
    X509 *leaf = X509_STORE_CTX_get0_cert(ctx);
    STACK_OF(X509) *untrusted = X509_STORE_CTX_get0_untrusted(ctx);
    if (auto error = verify_host_name(leaf, host_name)) {
        return error;
    }
    CertificateVerificationEvent event;
    if (auto der = der_of(leaf)) {
        event.certificate = std::move(*der);
    } else {
        return "Failed to serialize certificate";
    }
    size_t n = untrusted != nullptr ? sk_X509_num(untrusted) : 0;
    event.chain.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        auto der = der_of(sk_X509_value(untrusted, i));
        if (!der) {
            // One certificate that cannot be serialized empties the whole chain, so the callback
            // sees either all sent certificates or none, never a list with a gap.
            event.chain.clear();
            break;
        }
        event.chain.push_back(std::move(*der));
    }
    // Pins are compared with the issuer path, not with all that was sent. They are checked before
    // the callback, which is not asked about a chain that fails them. No CA store is consulted
    // here, so trust in the chain is for the callback to decide.
    if (!fingerprints.empty()) {
        if (auto error = verify_fingerprints(issuer_path(leaf, untrusted).get(), fingerprints)) {
            return error;
        }
    }
    return m_callback(std::move(event));
}

} // namespace qv::dns
