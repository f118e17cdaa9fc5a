#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <openssl/x509.h>

namespace qv::dns {

/** SHA-256 of a certificate's DER SubjectPublicKeyInfo. */
struct SpkiSha256Digest {
    std::array<uint8_t, 32> data{};
    bool operator==(const SpkiSha256Digest &) const = default;
};

/** SHA-256 of a certificate's DER TBSCertificate. */
struct TbsCertSha256Digest {
    std::array<uint8_t, 32> data{};
    bool operator==(const TbsCertSha256Digest &) const = default;
};

/** One pin: alternative 0 an SPKI digest, alternative 1 a TBS digest. */
using CertFingerprint = std::variant<SpkiSha256Digest, TbsCertSha256Digest>;
using CertFingerprints = std::vector<CertFingerprint>;
using CertFingerprintsView = std::span<const CertFingerprint>;

/** What the application's verification callback is given: DER certificates, leaf first. */
struct CertificateVerificationEvent {
    std::vector<uint8_t> certificate;
    /** The chain as the peer sent it; empty when one of its certificates failed to encode. */
    std::vector<std::vector<uint8_t>> chain;
};

/** Empty result: accepted; a text: rejected for that reason. */
using OnCertificateVerificationFn = std::function<std::optional<std::string>(CertificateVerificationEvent)>;

/**
 * Decides whether a server's chain is acceptable for a host name and a pin list. Every
 * check answers with an optional reason: none means accepted. Called on the loop thread
 * of the handshake; keeps no state between calls.
 */
class CertificateVerifier {
public:
    CertificateVerifier();
    CertificateVerifier(const CertificateVerifier &);
    CertificateVerifier &operator=(const CertificateVerifier &);
    /** Frees the TLS sessions that were stored under this verifier. */
    virtual ~CertificateVerifier();

    /**
     * `ctx` is the store context of the handshake: its cert is the leaf, its untrusted
     * chain the chain the peer sent. `host_name` may be an IP literal.
     */
    virtual std::optional<std::string> verify(
            X509_STORE_CTX *ctx, std::string_view host_name, CertFingerprintsView fingerprints) const
            = 0;

    /** DNS name check, then IP literal check; "Host name does not match certificate subject names". */
    virtual std::optional<std::string> verify_host_name(X509 *certificate, std::string_view host_name) const;

    /**
     * Empty pins accept; else the first certificate of `chain` matching any pin of its kind
     * accepts; else "Fingerprints doesn't match with any certificate in chain".
     */
    virtual std::optional<std::string> verify_fingerprints(
            STACK_OF(X509) * chain, CertFingerprintsView fingerprints) const;

    /**
     * Process-unique number of this verifier object (a copy gets its own). Part of the TLS
     * session cache key, so a session is resumed only under the verifier that checked it.
     */
    uint64_t identity() const {
        return m_identity;
    }

private:
    uint64_t m_identity;
};

/** Trusts the system CA store. */
class DefaultVerifier : public CertificateVerifier {
public:
    /**
     * The TLS library's default locations (SSL_CERT_FILE / SSL_CERT_DIR or their defaults);
     * when SSL_CERT_FILE is unset and the default file is missing, the distribution's CA
     * bundle file is loaded as well, so the roots are found by file and not only by hash.
     */
    DefaultVerifier();
    DefaultVerifier(const DefaultVerifier &other);
    DefaultVerifier &operator=(const DefaultVerifier &other);
    DefaultVerifier(DefaultVerifier &&other) noexcept;
    DefaultVerifier &operator=(DefaultVerifier &&other) noexcept;
    ~DefaultVerifier() override;

    /**
     * Order: store present ("CA store is not set"), host name, chain to a trusted root, pins
     * (on the verified chain, trusted root included).
     */
    std::optional<std::string> verify(
            X509_STORE_CTX *ctx, std::string_view host_name, CertFingerprintsView fingerprints) const override;

    /** The trusted store, shared by copies; null after a move. */
    X509_STORE *store() const {
        return m_store;
    }

private:
    X509_STORE *m_store = nullptr;
};

/** Leaves the trust decision to the application, after the host name and pin checks. */
class ApplicationVerifier : public CertificateVerifier {
public:
    explicit ApplicationVerifier(const OnCertificateVerificationFn &callback);

    /**
     * Host name, then pins, then the callback with the DER leaf and chain. The pins are
     * checked on the path from the leaf through the sent certificates that issued it (names
     * and signatures), never on a certificate the peer merely added.
     */
    std::optional<std::string> verify(
            X509_STORE_CTX *ctx, std::string_view host_name, CertFingerprintsView fingerprints) const override;

private:
    OnCertificateVerificationFn m_callback;
};

} // namespace qv::dns
