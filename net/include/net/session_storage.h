#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

namespace qv {

/** The stored sessions of one server name and transport, newest first. */
struct SessionAccumulator {
    static constexpr size_t LIMIT = 9;
    size_t limit = LIMIT;
    std::list<bssl::UniquePtr<SSL_SESSION>> sessions;
};

/**
 * New-session hook of the TLS factory: stores `session` under the server name the
 * handshake sent and the transport.
 * @return 1 when the storage took the session's reference, 0 when the handshake sent no
 *         server name (the TLS library keeps the reference).
 */
int cache_session(SSL *ssl, SSL_SESSION *session, bool quic);

/**
 * Takes the newest still valid session of (`server_name`, `quic`) out of the storage
 * (each session resumes one connection only); expired ones met on the way are dropped.
 * @return the session (caller owns it) or null.
 */
bssl::UniquePtr<SSL_SESSION> pop_session_from_cache(std::string_view server_name, bool quic);

/**
 * The on-disk form of the process-wide TLS session storage: one PEM file per session,
 * named "cache_<entry>_<session>_<key>", directly in `dir`.
 */
class SessionStorage {
public:
    explicit SessionStorage(std::string dir)
            : m_dir(std::move(dir)) {
    }

    /** Writes every valid session; a missing directory writes nothing. */
    void save_ssl_cache() const;

    /**
     * Reads the session files into the storage and deletes them. Refuses (with a warning)
     * a missing directory, one not owned by the effective user, and one that its group or
     * others may write; a file under the same conditions is not read (and still deleted).
     */
    void load_ssl_cache() const;

private:
    std::string m_dir;
};

/** `SessionStorage(dir).save_ssl_cache()` */
void save_ssl_session_cache(std::string_view dir);

/** `SessionStorage(dir).load_ssl_cache()` */
void load_ssl_session_cache(std::string_view dir);

} // namespace qv
