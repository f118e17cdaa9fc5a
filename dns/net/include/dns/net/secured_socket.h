#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dns/net/certificate_verifier.h"
#include "dns/net/socket.h"
#include "dns/net/tls_codec.h"
#include "dns/net/tls_session_cache.h"

namespace qv::dns {

/** The TLS part of a secured socket's parameters. */
struct SecureSocketParameters {
    /** Not owned, not null. */
    TlsSessionCache *session_cache = nullptr;
    /** SNI (names only) and the certificate's host name or IP check. */
    std::string server_name;
    std::vector<std::string> alpn;
    /** Empty: no pinning. */
    CertFingerprints fingerprints;
    bool post_quantum = false;
};

/**
 * TLS over an owned underlying socket (a TCP stream or a proxied socket). The user's
 * `on_connected` fires once, when the handshake is complete; plaintext comes in pieces of at
 * most 512 bytes, and a piece may be empty (records that held no application data, such as
 * a session ticket). End of stream comes only through `on_close`. TLS failures reach
 * `on_close` as SE_TLS_ERROR with the codec's error as cause; errors of the underlying
 * socket pass unchanged. The user may destroy the socket inside any of its callbacks.
 */
class SecuredSocket : public Socket {
public:
    enum SecuredSocketState {
        IDLE = 0,
        CONNECTING = 1,
        HANDSHAKING = 2,
        CONNECTED = 3,
    };

    SecuredSocket(std::unique_ptr<Socket> underlying, CertificateVerifier *verifier, SecureSocketParameters secure);
    ~SecuredSocket() override;

    std::optional<std::string> get_alpn() const override;
    std::optional<int> get_fd() const override;
    Error<SocketError> connect(ConnectParameters params) override;
    /** "TLS error" caused by "Invalid state" before the handshake is complete; nothing is sent then. */
    Error<SocketError> send(Uint8View data) override;
    bool set_timeout(std::chrono::microseconds timeout) override;
    /** Any thread. */
    Error<SocketError> set_callbacks(Callbacks callbacks) override;

    /** Moves all pending encrypted output to the underlying socket. */
    Error<SocketError> flush_pending_encrypted_data();

    SecuredSocketState state() const {
        return m_state;
    }

private:
    static void on_connected(void *arg);
    static void on_read(void *arg, Uint8View data);
    static void on_close(void *arg, Error<SocketError> error);

    Callbacks user_callbacks();

    SecuredSocketState m_state = IDLE;
    Callbacks m_callbacks;
    std::mutex m_mutex;
    std::unique_ptr<Socket> m_underlying;
    TlsCodec m_codec;
    std::string m_server_name;
    std::vector<std::string> m_alpn;
    bool m_post_quantum;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace qv::dns
