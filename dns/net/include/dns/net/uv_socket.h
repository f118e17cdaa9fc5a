#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <fmt/chrono.h>
#include <uv.h>

#include "common/error.h"
#include "dns/net/event_loop.h"
#include "dns/net/socket.h"
#include "dns/net/uv.h"
#include "dns/net/uv_timeout.h"

namespace qv::dns {

/**
 * What a socket on one libuv handle of type `H` shares with the other kinds: the handle, the
 * callbacks, the time-out, and the start of a connect.
 */
template <typename H>
class UvSocket : public Socket {
public:
    std::optional<int> get_fd() const override {
        if (!m_handle) {
            return std::nullopt;
        }
        return uv_handle_fd(reinterpret_cast<const uv_handle_t *>(m_handle->raw()));
    }

    bool set_timeout(std::chrono::microseconds timeout) override {
        QV_SOCK_LOG_(LOG_LEVEL_TRACE, "{}", timeout);
        return m_timeout.set(timeout);
    }

    /** Clears the time-out and stops the timer. */
    void reset_timeout() {
        if (!m_timeout.clear()) {
            warnlog(m_log, "Failed to update timeout");
        }
    }

protected:
    using Socket::Socket;

    /**
     * The start of a connect: the peer's address, a libuv handle of its family made by
     * `init_ex`, the time-out timer, and the descriptor hook. Errors of `connect_peer` and
     * `prepare_descriptor`, or SE_GENERIC_ERROR with `handle_failure` or `timer_failure` and
     * the libuv cause; a handle that could not be initialised is released.
     */
    Result<SocketAddress, SocketError> open_handle(const ConnectParameters &params,
            int (*init_ex)(uv_loop_t *, H *, unsigned), uv_timer_cb on_timeout, const char *handle_failure,
            const char *timer_failure) {
        Result<SocketAddress, SocketError> peer = connect_peer(params, m_connected);
        if (peer.has_error()) {
            return peer;
        }
        uv_loop_t *loop = params.loop->handle();
        m_handle = Uv<H>::create(this);
        if (int r = init_ex(loop, m_handle->raw(), peer.value().family()); r != 0) {
            m_handle->mark_uninitialized();
            m_handle.reset();
            return make_error(SE_GENERIC_ERROR, handle_failure, make_uv_error(__func__, __LINE__, r));
        }
        if (int r = m_timeout.init(loop, this, on_timeout); r != 0) {
            return make_error(SE_GENERIC_ERROR, timer_failure, make_uv_error(__func__, __LINE__, r));
        }
        if (auto error = prepare_descriptor(peer.value())) {
            return error;
        }
        return peer;
    }

    std::shared_ptr<Uv<H>> m_handle;
    Callbacks m_callbacks;
    bool m_connected = false;
    UvTimeout m_timeout;
};

} // namespace qv::dns
