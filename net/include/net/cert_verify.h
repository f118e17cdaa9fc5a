#pragma once

#include <cstdint>

#include <openssl/x509.h>

// Certificate checks outside the handshake. None of these functions takes ownership of its
// arguments.

extern "C" {

/** DER form of one certificate; `data` is owned by the record. */
struct TlsSerializedCert {
    uint8_t *data;
    int32_t size;
};

/** DER forms of a chain, in chain order; `data` is owned by the record. */
struct TlsSerializedCertChain {
    TlsSerializedCert *data;
    uint32_t size;
};

/**
 * The system trust store: `SSL_CERT_FILE` / `SSL_CERT_DIR` when either is set (nothing else
 * then), else the first loadable distribution bundle file, else the first non-empty
 * certificate directory, else the library's default paths. The caller frees it
 * (`X509_STORE_free`); null only when allocation fails.
 */
X509_STORE *tls_create_ca_store();

/**
 * Verifies `cert` with the untrusted `chain` (may be null) for TLS server use against
 * `store`, or against a system store built for this call when `store` is null. Checks no
 * host name.
 * @return null on success, else a static text: the verifier's text of its error code,
 *         "Can't verify certificate chain: can't initialize STORE_CTX" or
 *         "Can't verify certificate chain: can't set STORE_CTX purpose".
 */
const char *tls_verify_cert_chain(X509 *cert, STACK_OF(X509) *chain, X509_STORE *store);

/** true when `cert` is valid for the DNS name `host` (wildcards as in RFC 6125). */
bool tls_verify_cert_host_name(X509 *cert, const char *host);

/** true when `cert` carries the IP address written in `ip` (IPv4 or IPv6 text). */
bool tls_verify_cert_ip(X509 *cert, const char *ip);

/** The leaf under verification. */
X509 *tls_get_cert(X509_STORE_CTX *ctx);

/** The chain the peer sent. */
STACK_OF(X509) *tls_get_chain(X509_STORE_CTX *ctx);

/** DER of `cert`; null when the encoding is empty or fails. Free with `tls_free_serialized_cert`. */
TlsSerializedCert *tls_serialize_cert(X509 *cert);

/** Frees the record and its bytes; null accepted. */
void tls_free_serialized_cert(TlsSerializedCert *cert);

/** DER of every element of `chain`; null when one fails. Free with `tls_free_serialized_cert_chain`. */
TlsSerializedCertChain *tls_serialize_cert_chain(STACK_OF(X509) *chain);

/** Frees every element, the element array and the record; null accepted. */
void tls_free_serialized_cert_chain(TlsSerializedCertChain *chain);

} // extern "C"
