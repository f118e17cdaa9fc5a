#pragma once

#include <memory>

#include <uv.h>

#include "common/error.h"
#include "dns/net/socket.h"
#include "dns/net/uv.h"
#include "dns/net/uv_timeout.h"

namespace qv::dns {

/**
 * The handles a socket's connect starts with: a libuv handle of the peer's `family` made by
 * `init_ex`, and the time-out timer. SE_GENERIC_ERROR with `handle_failure` or
 * `timer_failure` and the libuv cause; a handle that could not be initialised is released.
 */
template <typename H>
Error<SocketError> make_socket_handles(uv_loop_t *loop, void *socket, unsigned family, std::shared_ptr<Uv<H>> &handle,
        int (*init_ex)(uv_loop_t *, H *, unsigned), UvTimeout &timeout, uv_timer_cb on_timeout,
        const char *handle_failure, const char *timer_failure) {
    handle = Uv<H>::create(socket);
    if (int r = init_ex(loop, handle->raw(), family); r != 0) {
        handle->mark_uninitialized();
        handle.reset();
        return make_error(SE_GENERIC_ERROR, handle_failure, make_uv_error(__func__, __LINE__, r));
    }
    if (int r = timeout.init(loop, socket, on_timeout); r != 0) {
        return make_error(SE_GENERIC_ERROR, timer_failure, make_uv_error(__func__, __LINE__, r));
    }
    return {};
}

} // namespace qv::dns
