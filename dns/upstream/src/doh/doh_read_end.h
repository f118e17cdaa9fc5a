#pragma once

#include <memory>
#include <utility>

#include "dns/upstream/doh/doh_connection.h"

namespace qv::dns {

/**
 * How a connection's read from its socket ended, checked in this order: the connection shut
 * down meanwhile, the HTTP client failed on the input (taken out of `input_error`), the socket
 * failed. None of them: no error, the caller tells the rest.
 */
inline Error<DnsError> doh_read_failure(
        const std::weak_ptr<bool> &guard, Error<DnsError> &input_error, Error<SocketError> socket_error) {
    if (guard.expired()) {
        return make_error(DE_SHUTTING_DOWN);
    }
    if (input_error) {
        return make_error(DE_EXCHANGE_ERROR, "", std::exchange(input_error, {}));
    }
    if (socket_error) {
        return make_error(DE_SOCKET_ERROR, "", socket_error);
    }
    return {};
}

} // namespace qv::dns
