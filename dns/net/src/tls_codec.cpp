/*
 * Runs the client side of TLS over two memory buffers and never touches a socket. connect() must
 * come first; it sets up the connection and produces the first handshake bytes. The caller passes
 * network input to recv_encrypted(), which also advances the handshake, and sends out whatever
 * send_encrypted() returns while want_send() holds. Once is_connected() is true, write_decrypted()
 * and read_decrypted() carry the plaintext. Certificate decisions are left to the verifier, and
 * sessions for resumption come from the session cache.
 */
#include "dns/net/tls_codec.h"

#include <array>
#include <atomic>

#include <openssl/err.h>
#include <openssl/nid.h>

#include "common/socket_address.h"

namespace qv {

std::string ErrorCodeText<dns::TlsCodec::TlsError>::operator()(dns::TlsCodec::TlsError code) const {
    // Indexed by the numeric value of the code, so the order must follow TlsError. A value past
    // the end, such as 7, gets the text of TLS_READ_FAILED.
    static constexpr std::array<const char *, 7> TEXTS = {
            "Invalid state",
            "Remote server unexpectedly closed TLS connection",
            "Failed to set ALPN protocols",
            "Failed to get buffered data",
            "Failed to write received data in crypto buffer",
            "Failed to read from TLS connection",
            "TLS handshake failed",
    };
    if (size_t(code) < TEXTS.size()) {
        return TEXTS[size_t(code)];
    }
    return TEXTS[dns::TlsCodec::TLS_READ_FAILED];
}

std::string ErrorCodeText<dns::TlsCodec::OSslError>::operator()(dns::TlsCodec::OSslError code) const {
    if (const char *name = SSL_error_description(int(code))) {
        return name;
    }
    return fmt::format("Unknown error: {}", int(code));
}

namespace dns {

// The library has no post-quantum hybrid; these are the classic groups of that list.
static constexpr int FALLBACK_GROUPS[] = {NID_X25519, NID_X9_62_prime256v1, NID_secp384r1};
static std::atomic_flag g_pq_warned = ATOMIC_FLAG_INIT;

TlsCodec::TlsCodec(CertificateVerifier *verifier, TlsSessionCache *session_cache, CertFingerprints fingerprints)
        : m_verifier(verifier)
        , m_session_cache(session_cache)
        , m_fingerprints(std::move(fingerprints)) {
}

TlsCodec::~TlsCodec() = default;

Error<TlsCodec::TlsError> TlsCodec::connect(
        const std::string &server_name, std::vector<std::string> alpn, bool post_quantum) {
    if (m_session_cache == nullptr) {
        return make_error(TLS_INVALID_STATE, "No session cache");
    }
    bssl::UniquePtr<SSL_CTX> ctx{SSL_CTX_new(TLS_method())};
    if (!ctx) {
        return make_error(TLS_HANDSHAKE_FAILED, "Failed to create TLS context");
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // This callback replaces the library's own chain check. It keeps a bare pointer to the codec,
    // which must therefore stay at the same address while m_ssl can still run a handshake.
    SSL_CTX_set_cert_verify_callback(ctx.get(), &TlsCodec::ssl_verify_callback, this);
    SSL_CTX_set_permute_extensions(ctx.get(), 1);
    TlsSessionCache::prepare_ssl_ctx(ctx.get());

    // SSL_new takes its own reference to the context, so the local one can go when connect()
    // returns.
    m_ssl.reset(SSL_new(ctx.get()));
    if (!m_ssl) {
        return make_error(TLS_HANDSHAKE_FAILED, "Failed to create TLS connection");
    }
    m_server_name = server_name;
    // SNI carries host names only, so a name that parses as an IP address is not sent. It stays in
    // m_server_name for the verifier.
    if (!m_server_name.empty() && !SocketAddress(m_server_name, 0).valid()) {
        SSL_set_tlsext_host_name(m_ssl.get(), m_server_name.c_str());
    }
    if (post_quantum) {
        // test_and_set() returns the earlier value, so only the first such connection in the
        // process logs the warning.
        if (!g_pq_warned.test_and_set()) {
            warnlog(m_log, "Failed to set post-quantum groups, continuing with defaults");
        }
        if (!SSL_set1_curves(m_ssl.get(), FALLBACK_GROUPS, std::size(FALLBACK_GROUPS))) {
            // A refusal is not fatal, but its entry must leave the error queue, which
            // SSL_get_error consults on later calls.
            ERR_clear_error();
        }
    }
    if (!alpn.empty()) {
        std::vector<uint8_t> wire;
        for (const std::string &proto : alpn) {
            // ALPN puts a length byte before each name, so "h2" becomes 02 68 32. A name must
            // therefore be 1 to 255 bytes long.
            wire.push_back(uint8_t(proto.size()));
            wire.insert(wire.end(), proto.begin(), proto.end());
        }
        // 0 is success here
        if (SSL_set_alpn_protos(m_ssl.get(), wire.data(), wire.size()) != 0) {
            ERR_clear_error();
            return make_error(TLS_ALPN_FAILED);
        }
    }
    // The binding has to exist before the handshake, or sessions issued on this connection could
    // not be filed under a key.
    m_session_cache->prepare_ssl(m_ssl.get(), m_verifier, m_fingerprints);
    if (bssl::UniquePtr<SSL_SESSION> session = m_session_cache->get_session(m_verifier, m_fingerprints)) {
        // SSL_set_session takes its own reference, so the local pointer may free its own
        // afterwards.
        SSL_set_session(m_ssl.get(), session.get());
    }
    BIO *rbio = BIO_new(BIO_s_mem());
    BIO *wbio = BIO_new(BIO_s_mem());
    if (rbio == nullptr || wbio == nullptr) {
        // BIO_free accepts null, so this covers the case where just one of the two was created.
        BIO_free(rbio);
        BIO_free(wbio);
        return make_error(TLS_HANDSHAKE_FAILED, "Failed to create memory buffers");
    }
    // The connection owns both buffers from here on, and they are freed along with m_ssl.
    SSL_set_bio(m_ssl.get(), rbio, wbio);
    SSL_set_connect_state(m_ssl.get());
    // With no input yet, this writes the ClientHello to the write buffer and stops for the reply;
    // the caller has to send it.
    return proceed_handshake();
}

Error<TlsCodec::TlsError> TlsCodec::proceed_handshake() {
    if (!m_ssl) {
        return make_error(TLS_INVALID_STATE);
    }
    int r = SSL_do_handshake(m_ssl.get());
    if (r >= 0) {
        return {};
    }
    int error = SSL_get_error(m_ssl.get(), r);
    // The usual outcome between flights: the handshake waits for the peer. An empty result thus
    // does not mean that it has finished, which is_connected() tells.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        return {};
    }
    std::string lines;
    const char *file = nullptr;
    int line = 0;
    // Each call removes the oldest entry, so the loop both gathers the text and empties the queue
    // for later calls.
    while (uint32_t e = ERR_get_error_line(&file, &line)) {
        std::string_view name = file != nullptr ? file : "";
        // Keeps only the file name, with either kind of separator: "ssl/handshake.cc" becomes
        // "handshake.cc".
        if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
            name.remove_prefix(slash + 1);
        } else if (size_t bslash = name.rfind('\\'); bslash != std::string_view::npos) {
            name.remove_prefix(bslash + 1);
        }
        char buf[256];
        lines += fmt::format("\t{}:{}:{}\n", name, line, ERR_error_string(e, buf));
    }
    return make_error(TLS_HANDSHAKE_FAILED, fmt::format("TLS handshake failed (\n{})", lines));
}

Error<TlsCodec::TlsError> TlsCodec::recv_encrypted(Uint8View data) {
    if (!m_ssl) {
        return make_error(TLS_INVALID_STATE);
    }
    if (BIO_write(SSL_get_rbio(m_ssl.get()), data.data(), int(data.size())) < 0) {
        return make_error(TLS_WRITE_FAILED);
    }
    // After the handshake the bytes just wait in the read buffer; read_decrypted() decrypts them.
    if (SSL_is_init_finished(m_ssl.get())) {
        return {};
    }
    return proceed_handshake();
}

// The encrypted result goes to the write buffer, so the caller must follow up with
// send_encrypted().
TlsCodec::WriteDecryptedResult TlsCodec::write_decrypted(Uint8View data) {
    if (!m_ssl || !SSL_is_init_finished(m_ssl.get())) {
        return make_error(TLS_INVALID_STATE);
    }
    int r = SSL_write(m_ssl.get(), data.data(), int(data.size()));
    if (r > 0) {
        return size_t(r);
    }
    int error = SSL_get_error(m_ssl.get(), r);
    // Cleared only after SSL_get_error, which looks at the queue to classify the failure.
    ERR_clear_error();
    if (error == SSL_ERROR_ZERO_RETURN) {
        return make_error(TLS_REMOTE_CLOSED);
    }
    return make_error(TLS_WRITE_FAILED, "", make_error(OSslError(error)));
}

TlsCodec::SendEncryptedResult TlsCodec::send_encrypted() {
    if (!m_ssl) {
        return make_error(TLS_INVALID_STATE);
    }
    BIO *wbio = SSL_get_wbio(m_ssl.get());
    // One call returns at most SEND_CHUNK_SIZE bytes, so a caller repeats it while want_send() is
    // true.
    size_t n = std::min(BIO_pending(wbio), SEND_CHUNK_SIZE);
    std::vector<uint8_t> out(n, 0);
    int r = BIO_read(wbio, out.data(), int(n));
    if (r < 0) {
        // An empty memory buffer reports a negative result with the retry flag set; that yields an
        // empty vector, not an error.
        if (!BIO_should_retry(wbio)) {
            return make_error(TLS_BUFFERED_DATA_FAILED);
        }
        r = 0;
    }
    out.resize(size_t(r));
    return out;
}

TlsCodec::ReadDecryptedResult TlsCodec::read_decrypted() {
    if (!m_ssl || !SSL_is_init_finished(m_ssl.get())) {
        return make_error(TLS_INVALID_STATE);
    }
    std::vector<uint8_t> out(READ_CHUNK_SIZE, 0);
    int r = SSL_read(m_ssl.get(), out.data(), int(out.size()));
    if (r > 0) {
        out.resize(size_t(r));
        return out;
    }
    int error = SSL_get_error(m_ssl.get(), r);
    ERR_clear_error();
    switch (error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        // An empty vector means that no complete record is available yet, so a reading loop should
        // end here and wait for more input.
        return std::vector<uint8_t>{};
    case SSL_ERROR_ZERO_RETURN:
        return make_error(TLS_REMOTE_CLOSED);
    default:
        return make_error(TLS_READ_FAILED, std::to_string(error));
    }
}

bool TlsCodec::want_send() const {
    return m_ssl && BIO_pending(SSL_get_wbio(m_ssl.get())) != 0;
}

// True is only a hint: the pending bytes may be part of a record, or one without application data,
// and read_decrypted() then returns an empty vector.
bool TlsCodec::has_decrypted_data() const {
    return m_ssl && SSL_is_init_finished(m_ssl.get())
            && (BIO_pending(SSL_get_rbio(m_ssl.get())) != 0 || SSL_pending(m_ssl.get()) > 0);
}

bool TlsCodec::is_connected() const {
    return m_ssl && SSL_is_init_finished(m_ssl.get());
}

std::optional<std::string> TlsCodec::get_alpn() const {
    if (!m_ssl) {
        return std::nullopt;
    }
    const uint8_t *proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(m_ssl.get(), &proto, &len);
    if (proto == nullptr || len == 0) {
        return std::nullopt;
    }
    // The selected name belongs to the connection, so the caller gets a copy.
    return std::string(reinterpret_cast<const char *>(proto), len);
}

// The library calls this during the handshake; 1 accepts the chain and 0 fails the handshake.
// Without a verifier the certificate is refused.
int TlsCodec::ssl_verify_callback(X509_STORE_CTX *ctx, void *arg) {
    auto *self = static_cast<TlsCodec *>(arg);
    const Logger &m_log = self->m_log;
    if (self->m_verifier == nullptr) {
        dbglog(m_log, "Cannot verify certificate due to verifier is not set");
        return 0;
    }
    if (auto error = self->m_verifier->verify(ctx, self->m_server_name, self->m_fingerprints)) {
        dbglog(m_log, "Failed to verify certificate: {}", *error);
        return 0;
    }
    tracelog(m_log, "Verified successfully");
    return 1;
}

} // namespace dns
} // namespace qv
