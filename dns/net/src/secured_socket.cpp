/*
 * Adds TLS on top of another socket. The underlying socket reports to the static callbacks here:
 * on_connected starts the handshake, on_read feeds encrypted bytes to m_codec, sends whatever the
 * codec wants to answer, and passes decrypted data to the user. The user's on_connected comes only
 * after the handshake, not when the transport connects. m_mutex guards the callbacks, and m_alive
 * lets on_read notice that a callback has destroyed the socket.
 */
#include "dns/net/secured_socket.h"

namespace qv::dns {

SecuredSocket::SecuredSocket(
        std::unique_ptr<Socket> underlying, CertificateVerifier *verifier, SecureSocketParameters secure)
        : Socket("SecuredSocket", SocketParameters{underlying->get_protocol(), {}, false}, {})
        , m_underlying(std::move(underlying))
        , m_codec(verifier, secure.session_cache, std::move(secure.fingerprints))
        , m_server_name(std::move(secure.server_name))
        , m_alpn(std::move(secure.alpn))
        , m_post_quantum(secure.post_quantum) {
}

SecuredSocket::~SecuredSocket() {
    // Expires the weak pointers held by an on_read further up the stack, which then returns
    // without touching members.
    m_alive.reset();
}

std::optional<std::string> SecuredSocket::get_alpn() const {
    return m_codec.get_alpn();
}

std::optional<int> SecuredSocket::get_fd() const {
    return m_underlying->get_fd();
}

bool SecuredSocket::set_timeout(std::chrono::microseconds timeout) {
    return m_underlying->set_timeout(timeout);
}

Error<SocketError> SecuredSocket::set_callbacks(Callbacks callbacks) {
    std::scoped_lock l(m_mutex);
    m_callbacks = callbacks;
    return {};
}

Socket::Callbacks SecuredSocket::user_callbacks() {
    std::scoped_lock l(m_mutex);
    return m_callbacks;
}

// Puts this object's callbacks in place of the user's, which are stored only once the underlying
// connect has started. As the state is set last, the underlying socket must not call back from
// inside its connect.
Error<SocketError> SecuredSocket::connect(ConnectParameters params) {
    Callbacks user = params.callbacks;
    params.callbacks = {&SecuredSocket::on_connected, &SecuredSocket::on_read, &SecuredSocket::on_close, this};
    if (auto error = m_underlying->connect(params)) {
        return error;
    }
    set_callbacks(user);
    m_state = CONNECTING;
    return {};
}

void SecuredSocket::on_connected(void *arg) {
    auto *self = static_cast<SecuredSocket *>(arg);
    // Only prepares the handshake inside the codec; the flush below puts its first bytes on the
    // wire.
    if (auto error = self->m_codec.connect(self->m_server_name, self->m_alpn, self->m_post_quantum)) {
        Callbacks cbs = self->user_callbacks();
        if (cbs.on_close != nullptr) {
            cbs.on_close(cbs.arg, make_error(SE_TLS_ERROR, "", error));
        }
        return;
    }
    if (auto error = self->flush_pending_encrypted_data()) {
        Callbacks cbs = self->user_callbacks();
        if (cbs.on_close != nullptr) {
            cbs.on_close(cbs.arg, std::move(error));
        }
        return;
    }
    self->m_state = HANDSHAKING;
}

void SecuredSocket::on_read(void *arg, Uint8View data) {
    auto *self = static_cast<SecuredSocket *>(arg);
    if (auto error = self->m_codec.recv_encrypted(data)) {
        Callbacks cbs = self->user_callbacks();
        if (cbs.on_close != nullptr) {
            cbs.on_close(cbs.arg, make_error(SE_TLS_ERROR, "", error));
            return;
        }
    }
    // Received bytes can make the codec produce output, such as the next handshake message, and
    // the peer may be waiting for it.
    if (auto error = self->flush_pending_encrypted_data()) {
        Callbacks cbs = self->user_callbacks();
        if (cbs.on_close != nullptr) {
            cbs.on_close(cbs.arg, std::move(error));
            return;
        }
    }
    // After the handshake completes, control goes on to the loop below, since the same read may
    // already hold application data.
    if (self->m_state == HANDSHAKING) {
        if (!self->m_codec.is_connected()) {
            return;
        }
        self->m_state = CONNECTED;
        Callbacks cbs = self->user_callbacks();
        if (cbs.on_connected != nullptr) {
            // The owner may destroy the socket here (a coroutine that ends after its connect).
            std::weak_ptr<bool> alive = self->m_alive;
            cbs.on_connected(cbs.arg);
            if (alive.expired()) {
                return;
            }
        }
    }
    bool more = self->m_codec.has_decrypted_data();
    while (more) {
        std::vector<uint8_t> plain;
        {
            // The check of on_read and the removal of data from the codec share one lock, so
            // nothing is taken out if reading was already turned off.
            std::unique_lock l(self->m_mutex);
            if (self->m_callbacks.on_read == nullptr) {
                return; // stays buffered in the codec until reading is on again
            }
            TlsCodec::ReadDecryptedResult r = self->m_codec.read_decrypted();
            if (r.has_error()) {
                auto on_close = self->m_callbacks.on_close;
                void *close_arg = self->m_callbacks.arg;
                // Unlocked before the call, because the callback may call set_callbacks, which
                // takes the same mutex, or destroy the socket.
                l.unlock();
                if (on_close != nullptr) {
                    on_close(close_arg, make_error(SE_TLS_ERROR, "", r.error()));
                }
                return;
            }
            plain = std::move(r.value());
            more = self->m_codec.has_decrypted_data();
        }
        // Read again after unlocking. If reading was turned off in between, the data has already
        // left the codec and is dropped with a log line.
        Callbacks cbs = self->user_callbacks();
        if (cbs.on_read != nullptr) {
            std::weak_ptr<bool> alive = self->m_alive;
            cbs.on_read(cbs.arg, Uint8View{plain.data(), plain.size()});
            if (alive.expired()) {
                return;
            }
        } else if (!plain.empty()) {
            const Logger &m_log = self->m_log;
            dbglog(m_log, "{} bytes were dropped", plain.size());
        }
    }
}

void SecuredSocket::on_close(void *arg, Error<SocketError> error) {
    auto *self = static_cast<SecuredSocket *>(arg);
    Callbacks cbs = self->user_callbacks();
    if (cbs.on_close != nullptr) {
        cbs.on_close(cbs.arg, std::move(error));
    }
}

// Moves encrypted output from the codec to the underlying socket until the codec has no more. Both
// handshake and application data leave this way.
Error<SocketError> SecuredSocket::flush_pending_encrypted_data() {
    while (m_codec.want_send()) {
        TlsCodec::SendEncryptedResult r = m_codec.send_encrypted();
        if (r.has_error()) {
            return make_error(SE_TLS_ERROR, "", r.error());
        }
        if (auto error = m_underlying->send(Uint8View{r->data(), r->size()})) {
            return error;
        }
    }
    return {};
}

// Encrypts and sends in rounds: if the codec takes 3000 of 5000 bytes, the next round handles the
// other 2000. An error may therefore come after part of the data has gone out. Empty data succeeds
// without sending.
Error<SocketError> SecuredSocket::send(Uint8View data) {
    while (!data.empty()) {
        TlsCodec::WriteDecryptedResult r = m_codec.write_decrypted(data);
        if (r.has_error()) {
            return make_error(SE_TLS_ERROR, "", r.error());
        }
        if (auto error = flush_pending_encrypted_data()) {
            return error;
        }
        // The min keeps remove_prefix within the view, as removing more than it holds is
        // undefined.
        data.remove_prefix(std::min(*r, data.size()));
    }
    return {};
}

} // namespace qv::dns
