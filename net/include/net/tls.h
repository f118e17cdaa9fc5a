#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <openssl/ssl.h>

#include "net/cert_verify.h"

namespace qv {

/**
 * Certificate check of a connection, in BoringSSL's custom-verification form
 * (`SSL_CTX_set_cert_verify_callback`): it gets the handshake's verification context (leaf
 * via `tls_get_cert`, peer chain via `tls_get_chain`, the `SSL` via
 * `X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx())`) and returns 1 to
 * accept the server's certificate, 0 to reject it.
 */
using TlsVerifyCallback = int (*)(X509_STORE_CTX *ctx, void *arg);

using SslPtr = bssl::UniquePtr<SSL>;

/** Inputs of `make_ssl`. Spans are read during the call only. */
struct MakeSslParams {
    /** Verification is configured only when both the callback and its argument are set. */
    TlsVerifyCallback verify_callback = nullptr;
    void *verify_argument = nullptr;
    /** ALPN list in wire form: each name preceded by its length byte. */
    std::span<const uint8_t> alpn;
    /** Server name; an address literal (optionally with port) sends no SNI. */
    std::string_view sni;
    /** false: TLS over TCP; true: TLS inside QUIC. */
    bool quic = false;
    /** The endpoint record's extra buffer; not read by the factory. */
    std::span<const uint8_t> extra;
    /** ClientHello random preset; empty: fresh random bytes. */
    std::span<const uint8_t> client_random;
    /** Mask of the preset: a bit 1 keeps the configured bit, a bit 0 makes it random.
        Missing or short: the bytes without a mask byte are kept as configured. */
    std::span<const uint8_t> client_random_mask;
};

/** A new client `SSL` owned by the caller, or a fixed error text. */
using MakeSslResult = std::variant<SslPtr, std::string>;

/** ALPN wire lists the callers pass. */
inline constexpr uint8_t TLS_ALPN_H2_HTTP1[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
inline constexpr uint8_t TLS_ALPN_H3[] = {2, 'h', '3'};

/**
 * Creates the client TLS object of one endpoint connection with the fixed profile: TLS 1.2
 * to 1.3, strict cipher list, permuted extensions, ECH GREASE, ALPS, brotli certificate
 * decompression, a client session cache whose new sessions go to the session storage, and
 * a stored session for (`sni`, `quic`) when there is one. Over TCP also GREASE, signature
 * algorithm preferences, OCSP and SCT requests. The object is in connect state.
 * Every `SSL` gets its own `SSL_CTX`, so changing `SSL_get_SSL_CTX(ssl)` affects only it.
 *
 * Errors: "Failed to set ALPN protocols", "Failed to add certificate compression algorithm",
 * "Failed to set SNI", "Failed to generate random bytes for SSL", "Failed to add ALPS
 * extension", "Failed to set strict cipher list", "Failed to set SSL versions", "Failed to
 * set groups", "Failed to set OCSP state extension", "Failed to set signature algorithms",
 * and "Failed to create SSL context" / "Failed to create SSL object" on allocation failure.
 */
MakeSslResult make_ssl(const MakeSslParams &params);

/**
 * Installs the peer-certificate check on an existing object (made without one, e.g. by the
 * pinger): `SSL_VERIFY_PEER` on the object and its context, and the custom-verification
 * callback on its context. Must run before the server's Certificate message is processed:
 * a certificate processed earlier was seen by nobody, and the handshake is then refused at
 * its end (`tls_peer_check_passed`). Null `ssl` or `callback`: nothing happens.
 */
void tls_set_verify_callback(SSL *ssl, TlsVerifyCallback callback, void *arg);

/**
 * Marks `ssl` as one whose server certificate is deliberately not checked (the client's
 * switch that turns verification off). Null `ssl`: nothing happens.
 */
void tls_set_verification_skipped(SSL *ssl);

/** Whether `tls_set_verification_skipped` marked `ssl`. */
bool tls_verification_skipped(const SSL *ssl);

/**
 * Whether the server of `ssl` has been checked: the verify callback given to `make_ssl` or
 * `tls_set_verify_callback` ran during this handshake and accepted the certificate, or the
 * handshake resumed the session `make_ssl` took from the session storage (which keeps only
 * sessions of checked handshakes). Only such handshakes leave sessions in the storage.
 */
bool tls_peer_verified(const SSL *ssl);

/**
 * `tls_peer_verified`, or the check was explicitly skipped. Transports require it at the end
 * of the handshake, before they hand application data to the object.
 */
bool tls_peer_check_passed(const SSL *ssl);

/**
 * Plants the ClientHello random of one connection: more than 32 bytes: the first 32; 0: 32
 * random bytes; fewer than 32: the bytes followed by random ones. The handshake fails if
 * TLS 1.3 is not enabled on the object. Null `ssl`: nothing happens.
 */
void set_client_hello_random(SSL *ssl, const uint8_t *bytes, size_t length);

/**
 * Name of a key-exchange group by NID: "P-256", "P-224", "P-384", "P-521", "X25519",
 * "X25519MLKEM768", otherwise "Unknown " and the NID in hex with at least four digits.
 */
std::string tls_group_name(int nid);

/** NID of the key-exchange group negotiated on `ssl`; 0 when none (or unknown). */
int tls_negotiated_group_nid(const SSL *ssl);

/** The protocol selected by ALPN on `ssl`; empty when none. */
std::string_view tls_selected_alpn(const SSL *ssl);

/**
 * Configures a fresh `SSL_CTX` for QUIC before the `SSL` is made from it (BoringSSL copies
 * the QUIC method at `SSL_new`). The QUIC module registers
 * `ngtcp2_crypto_boringssl_configure_client_context` here; a non-zero return fails
 * `make_ssl` with "Failed to configure QUIC context". Process-wide; null removes it.
 */
using TlsQuicContextHook = int (*)(SSL_CTX *ctx);
void tls_set_quic_context_hook(TlsQuicContextHook hook);

} // namespace qv
