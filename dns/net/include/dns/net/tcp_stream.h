#pragma once

#include <memory>
#include <unordered_map>

#include <uv.h>

#include "dns/net/uv_socket.h"

namespace qv::dns {

/**
 * An outgoing TCP connection on a libuv TCP handle, with an optional time-out that the
 * connection's start and every accepted send restart (reads do not). Received chunks go to
 * `on_read` as they come; there is no framing here.
 */
class TcpStream : public UvSocket<uv_tcp_s> {
public:
    TcpStream(SocketParameters parameters, PrepareFdCallback prepare_fd);
    ~TcpStream() override;

    /**
     * Errors returned: SE_INVALID_SOCKET_PARAMETERS (peer not a socket address),
     * SE_ALREADY_CONNECTED, SE_GENERIC_ERROR (no socket or timer), SE_PREPARE_ERROR,
     * SE_SET_TIMEOUT_FAILED. A connect that cannot start is reported through `on_close`
     * on a later loop turn.
     */
    Error<SocketError> connect(ConnectParameters params) override;
    /** A write that fails later is reported once through `on_close`. */
    Error<SocketError> send(Uint8View data) override;
    Error<SocketError> set_callbacks(Callbacks callbacks) override;

private:
    struct ConnectRequest;
    struct WriteRequest;

    void report_write_error(int status);

    static void on_event(uv_connect_t *req, int status);
    static void on_alloc(uv_handle_t *handle, size_t suggested, uv_buf_t *buf);
    static void on_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf);
    static void on_timeout(uv_timer_t *timer);
    static void on_write(uv_write_t *req, int status);

    bool m_write_failed = false;
    std::unordered_map<uint8_t *, std::unique_ptr<uint8_t[]>> m_read_buffers;
};

} // namespace qv::dns
