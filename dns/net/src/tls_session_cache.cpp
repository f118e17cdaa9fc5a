/*
 * Keeps TLS client sessions in one process-wide store so that later connections can resume them.
 * prepare_ssl_ctx() installs the callback for new sessions, and prepare_ssl() must tie a
 * connection to its key before the handshake. The callback files each session under that key, and
 * get_session() takes the newest one out again. The key joins the verifier's identity, the cache's
 * own key and the pins, so a session is offered only under the settings it was made with. One
 * mutex guards the map.
 */
#include "dns/net/tls_session_cache.h"

#include <deque>
#include <mutex>
#include <unordered_map>

#include <openssl/digest.h>

#include "common/logger.h"
#include "common/text_utils.h"

namespace qv::dns {

namespace {

struct SessionFree {
    void operator()(SSL_SESSION *s) const {
        SSL_SESSION_free(s);
    }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

/** What an SSL's ex-data slot holds: its cache and the scoped key of its sessions. */
struct Binding {
    std::string key;
    std::string scoped_key;
};

// The library calls this when an SSL object is freed, so a binding lives as long as its
// connection.
void free_binding(void * /*parent*/, void *ptr, CRYPTO_EX_DATA * /*ad*/, int /*index*/, long /*argl*/, void * /*argp*/) {
    delete static_cast<Binding *>(ptr);
}

int new_ex_data_index() {
    int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_binding);
    // Slot 0 is the app data that the QUIC paths use; never share it.
    while (index == 0) {
        index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_binding);
    }
    return index;
}

// Lives until exit and is never destroyed, so no exit-time order matters.
struct State {
    std::mutex mutex;
    std::unordered_map<std::string, std::deque<SessionPtr>> sessions;
    int index = new_ex_data_index();
    Logger log{"TLS session cache"};
};

State &state() {
    // Initialising a local static is thread-safe, and it works for callers that run during static
    // initialisation in other sources.
    static State *s = new State;
    return *s;
}

// Made at static initialisation.
[[maybe_unused]] const State &g_state_init = state();

} // namespace

TlsSessionCache::TlsSessionCache(std::string key)
        : m_key(std::move(key)) {
}

int TlsSessionCache::ex_data_index() {
    return state().index;
}

void TlsSessionCache::prepare_ssl_ctx(SSL_CTX *ctx) {
    // Client mode is required for the library to report new sessions on client connections through
    // the callback.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
    SSL_CTX_sess_set_new_cb(ctx, &TlsSessionCache::session_new_cb);
}

std::string TlsSessionCache::scoped_key(const CertificateVerifier *verifier, CertFingerprintsView fingerprints) const {
    // The identity first: `forget_verifier` finds a verifier's sessions by this prefix.
    std::string out = std::to_string(verifier != nullptr ? verifier->identity() : 0);
    // The NUL ends the number, so the prefix for identity 1 does not match keys of identity 12. A
    // missing verifier counts as identity 0.
    out += '\0';
    out += m_key;
    if (!fingerprints.empty()) {
        // The digest of the pins in order, each tagged by its kind.
        bssl::ScopedEVP_MD_CTX md;
        EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
        for (const CertFingerprint &pin : fingerprints) {
            // The tag keeps pins of different kinds apart even when their bytes are equal. Order
            // counts too: the same pins in another order give another key.
            uint8_t kind = uint8_t(pin.index());
            EVP_DigestUpdate(md.get(), &kind, 1);
            std::visit(
                    [&](const auto &d) {
                        EVP_DigestUpdate(md.get(), d.data.data(), d.data.size());
                    },
                    pin);
        }
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(md.get(), digest, &len);
        out += '\0';
        out += utils::encode_to_hex(Uint8View{digest, len});
    }
    return out;
}

void TlsSessionCache::prepare_ssl(SSL *ssl, const CertificateVerifier *verifier, CertFingerprintsView fingerprints) {
    int index = state().index;
    // SSL_set_ex_data does not free the value it replaces, so an earlier binding must be deleted
    // here; on a new connection this deletes null.
    delete static_cast<Binding *>(SSL_get_ex_data(ssl, index));
    SSL_set_ex_data(ssl, index, new Binding{m_key, scoped_key(verifier, fingerprints)});
}

bssl::UniquePtr<SSL_SESSION> TlsSessionCache::get_session(
        const CertificateVerifier *verifier, CertFingerprintsView fingerprints) {
    State &s = state();
    std::string key = scoped_key(verifier, fingerprints);
    std::scoped_lock l(s.mutex);
    const Logger &log = s.log;
    if (auto it = s.sessions.find(key); it != s.sessions.end() && !it->second.empty()) {
        // The newest session is at the back. It leaves the cache, so no two connections are handed
        // the same stored entry.
        SessionPtr session = std::move(it->second.back());
        it->second.pop_back();
        dbglog(log, "Returning cached session, {} sessions remaining for {}", it->second.size(), m_key);
        // Passes the one reference from the cache's pointer type to the caller's without changing
        // the count.
        return bssl::UniquePtr<SSL_SESSION>(session.release());
    }
    dbglog(log, "Session cache for {} is empty", m_key);
    return nullptr;
}

void TlsSessionCache::forget_verifier(uint64_t identity) {
    State &s = state();
    std::string prefix = std::to_string(identity);
    prefix += '\0';
    std::scoped_lock l(s.mutex);
    size_t dropped = 0;
    for (auto it = s.sessions.begin(); it != s.sessions.end();) {
        if (it->first.starts_with(prefix)) {
            dropped += it->second.size();
            // Erasing the entry frees all its sessions through SessionFree and returns the next
            // valid iterator.
            it = s.sessions.erase(it);
        } else {
            ++it;
        }
    }
    if (dropped > 0) {
        dbglog(s.log, "Dropped {} sessions of a destroyed verifier", dropped);
    }
}

// The return value settles ownership: 1 means that the cache has taken the reference to the
// session, 0 leaves it with the library to release.
int TlsSessionCache::session_new_cb(SSL *ssl, SSL_SESSION *session) {
    if (ssl == nullptr || session == nullptr) {
        dbglog(state().log, "SSL or SSL_SESSION is nullptr");
        return 0;
    }
    return save_session(ssl, session);
}

int TlsSessionCache::save_session(SSL *ssl, SSL_SESSION *session) {
    State &s = state();
    const Logger &log = s.log;
    auto *binding = static_cast<Binding *>(SSL_get_ex_data(ssl, s.index));
    if (binding == nullptr) {
        dbglog(log, "SSL object is not associated with a cache");
        return 0;
    }
    std::scoped_lock l(s.mutex);
    // Creates an empty list when this is the first session for the key.
    auto &list = s.sessions[binding->scoped_key];
    if (list.size() >= MAX_SESSIONS_PER_KEY) {
        dbglog(log, "Session cache for {} is full at {} sessions, truncating", binding->key,
                MAX_SESSIONS_PER_KEY);
        // The oldest session is at the front; dropping it before the insertion keeps the list at
        // MAX_SESSIONS_PER_KEY.
        list.pop_front();
    }
    // Takes over the library's reference without adding one, so from here on the function must
    // return 1.
    list.emplace_back(session);
    dbglog(log, "Session saved, {} sessions available for {}", list.size(), binding->key);
    return 1;
}

} // namespace qv::dns
