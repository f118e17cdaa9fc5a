#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "common/defs.h"
#include "common/error.h"
#include "common/logger.h"
#include "dns/net/certificate_verifier.h"
#include "dns/net/tls_session_cache.h"

namespace qv::dns {

/**
 * A TLS client connection over two memory buffers: received bytes in (`recv_encrypted`),
 * bytes to transmit out (`send_encrypted`), plaintext both ways once the handshake is done.
 * No I/O, no locks; one loop thread. Every failure leaves the connection in place: the
 * owner ends it. Destruction sends no close-notify.
 */
class TlsCodec {
public:
    enum TlsError : int32_t {
        TLS_INVALID_STATE = 0,
        TLS_REMOTE_CLOSED = 1,
        TLS_ALPN_FAILED = 2,
        TLS_BUFFERED_DATA_FAILED = 3,
        TLS_WRITE_FAILED = 4,
        TLS_READ_FAILED = 5,
        TLS_HANDSHAKE_FAILED = 6,
    };
    /** A result of `SSL_get_error`. */
    enum OSslError : int32_t {};

    using WriteDecryptedResult = Result<size_t, TlsError>;
    using SendEncryptedResult = Result<std::vector<uint8_t>, TlsError>;
    using ReadDecryptedResult = Result<std::vector<uint8_t>, TlsError>;

    static constexpr size_t SEND_CHUNK_SIZE = 4096;
    static constexpr size_t READ_CHUNK_SIZE = 512;

    /** `verifier` null: every certificate is refused. `session_cache` must be set for `connect`. */
    TlsCodec(CertificateVerifier *verifier, TlsSessionCache *session_cache, CertFingerprints fingerprints);
    ~TlsCodec();

    TlsCodec(const TlsCodec &) = delete;
    TlsCodec &operator=(const TlsCodec &) = delete;

    /**
     * Makes the connection and starts the handshake; the first flight then waits in the
     * write buffer. SNI is sent for names only, never for IP literals or an empty name.
     * With `post_quantum` the library's hybrid group would be offered first; this library
     * has none, so X25519, P-256 and P-384 are offered (one warning per process).
     * Errors: "Failed to set ALPN protocols", "TLS handshake failed", "Invalid state".
     */
    Error<TlsError> connect(const std::string &server_name, std::vector<std::string> alpn, bool post_quantum);
    /** "TLS handshake failed" with the library's errors as message; waiting for I/O is no error. */
    Error<TlsError> proceed_handshake();
    /** Buffers received bytes; drives the handshake while it is not finished. */
    Error<TlsError> recv_encrypted(Uint8View data);
    /** Plaintext in; "Invalid state" before the handshake is finished (no early data). */
    WriteDecryptedResult write_decrypted(Uint8View data);
    /** Up to SEND_CHUNK_SIZE bytes to transmit, possibly none. */
    SendEncryptedResult send_encrypted();
    /** Up to READ_CHUNK_SIZE bytes of plaintext; empty when none is complete yet. */
    ReadDecryptedResult read_decrypted();

    bool want_send() const;
    bool has_decrypted_data() const;
    bool is_connected() const;
    std::optional<std::string> get_alpn() const;

    /** The certificate-verification callback of the SSL_CTX: 1 accepts, 0 refuses. */
    static int ssl_verify_callback(X509_STORE_CTX *ctx, void *arg);

private:
    CertificateVerifier *m_verifier;
    TlsSessionCache *m_session_cache;
    bssl::UniquePtr<SSL> m_ssl;
    Logger m_log{"TlsCodec"};
    CertFingerprints m_fingerprints;
    std::string m_server_name;
};

} // namespace qv::dns

template <>
struct qv::ErrorCodeText<qv::dns::TlsCodec::TlsError> {
    std::string operator()(qv::dns::TlsCodec::TlsError code) const;
};

template <>
struct qv::ErrorCodeText<qv::dns::TlsCodec::OSslError> {
    std::string operator()(qv::dns::TlsCodec::OSslError code) const;
};
