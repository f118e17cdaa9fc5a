// TLS layer of the TCP socket. Until it is built, a socket refuses a TLS object at connect
// time, so none of the entry points below is reached with one.
#include "tcp_socket_internal.h"

namespace qv {

bool tcp_socket_tls_available() {
    return false;
}

VpnError tcp_socket_tls_start(TcpSocket *) {
    return {-1, "TLS is not available"};
}

void tcp_socket_tls_on_read(TcpSocket *socket) {
    VpnError error{-1, "TLS is not available"};
    tcp_socket_raise(socket, TCP_SOCKET_EVENT_ERROR, &error);
}

VpnError tcp_socket_tls_handshake_step(TcpSocket *) {
    return {-1, "TLS is not available"};
}

ssl_st *tcp_socket_tls_stream_ssl(bufferevent *) {
    return nullptr;
}

bool tcp_socket_tls_stream_unfinished(bufferevent *) {
    return false;
}

std::optional<VpnError> tcp_socket_tls_stream_error(bufferevent *) {
    return std::nullopt;
}

void tcp_socket_tls_free(ssl_st *) {
}

} // namespace qv
