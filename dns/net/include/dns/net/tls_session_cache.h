#pragma once

#include <string>

#include <openssl/ssl.h>

#include "dns/net/certificate_verifier.h"

namespace qv::dns {

/**
 * A key into the process-wide in-memory TLS client session cache: at most
 * `MAX_SESSIONS_PER_KEY` sessions per key, each handed out once, newest first. One mutex
 * guards all keys, so any loop thread may use it. Handles with the same key share sessions;
 * destroying a handle keeps its sessions, destroying a verifier frees those it checked. A
 * handle must outlive every SSL bound to it.
 *
 * Sessions are stored and looked up under the key together with the identity of the
 * verifier and a digest of the pins the connection was checked with: a resumed session
 * skips certificate verification, so it must never cross to other pins or another verifier.
 */
class TlsSessionCache {
public:
    static constexpr size_t MAX_SESSIONS_PER_KEY = 5;

    explicit TlsSessionCache(std::string key);

    /** Client session caching with `session_new_cb` as the new-session callback. */
    static void prepare_ssl_ctx(SSL_CTX *ctx);

    /**
     * Binds `ssl` to this cache, so its new sessions are saved here under the scope of
     * `verifier` and `fingerprints` (no verifier and no pins is a scope of its own).
     */
    void prepare_ssl(SSL *ssl, const CertificateVerifier *verifier = nullptr, CertFingerprintsView fingerprints = {});

    /** The newest session of the scope, taken out of the cache (caller owns it); null when none. */
    bssl::UniquePtr<SSL_SESSION> get_session(
            const CertificateVerifier *verifier = nullptr, CertFingerprintsView fingerprints = {});

    /**
     * Frees every session stored under the verifier with this identity: nothing can resume
     * them once it is gone. Called by the verifier's destructor; 0 (no verifier) is kept.
     */
    static void forget_verifier(uint64_t identity);

    /** 1 when the cache took the session reference, 0 when the library keeps it. */
    static int session_new_cb(SSL *ssl, SSL_SESSION *session);
    /** Stores `session` for the cache bound to `ssl`; same result convention. */
    static int save_session(SSL *ssl, SSL_SESSION *session);

    const std::string &key() const {
        return m_key;
    }

    /** The ex-data index that binds an SSL to its cache; never 0 (the app-data slot). */
    static int ex_data_index();

private:
    std::string scoped_key(const CertificateVerifier *verifier, CertFingerprintsView fingerprints) const;

    std::string m_key;
};

} // namespace qv::dns
