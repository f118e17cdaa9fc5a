#pragma once

#include <memory>

#include <uv.h>

#include "dns/net/uv_socket.h"

namespace qv::dns {

/**
 * A connected UDP socket on a libuv UDP handle: one datagram per `send`, each received
 * datagram whole to `on_read` (the view lasts until the callback returns: the next datagram
 * on this thread is read into the same memory). The connect outcome always comes on a later loop turn. The
 * time-out runs from `set_timeout` (or connect) and is not restarted by traffic.
 */
class UdpSocket : public UvSocket<uv_udp_s> {
public:
    UdpSocket(SocketParameters parameters, PrepareFdCallback prepare_fd);
    ~UdpSocket() override;

    /**
     * Errors returned: SE_INVALID_SOCKET_PARAMETERS, SE_GENERIC_ERROR (no handle or timer),
     * SE_PREPARE_ERROR, SE_SET_TIMEOUT_FAILED. A failed `uv_udp_connect` is reported
     * through `on_close` on a later turn.
     */
    Error<SocketError> connect(ConnectParameters params) override;
    /**
     * A send that cannot start is only returned (SE_GENERIC_ERROR with the libuv cause);
     * one that fails later is reported through `on_close`.
     */
    Error<SocketError> send(Uint8View data) override;
    Error<SocketError> set_callbacks(Callbacks callbacks) override;

private:
    struct Write;

    // The largest datagram: a DNS message over UDP is at most 65535 bytes.
    static constexpr size_t READ_BUFFER_SIZE = 65536;

    void update_read_status();

    static void on_alloc(uv_handle_t *handle, size_t suggested, uv_buf_t *buf);
    static void on_read(uv_udp_t *handle, ssize_t nread, const uv_buf_t *buf, const sockaddr *addr, unsigned flags);
    static void on_timeout(uv_timer_t *timer);
    static void on_write(uv_udp_send_t *req, int status);
};

} // namespace qv::dns
