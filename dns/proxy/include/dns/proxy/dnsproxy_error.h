#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/error.h"

namespace qv::dns {

/** Error codes of a DNS proxy's start-up and settings changes; the texts are `ErrorCodeText`'s. */
enum DnsProxyInitError : int32_t {
    PROXY_NOT_SET = 0,
    EVENT_LOOP_NOT_SET = 1,
    /** The message is the address text. */
    INVALID_ADDRESS = 2,
    PROXY_IS_NULL = 3,
    PROTOCOL_NOT_IMPLEMENTED = 4,
    /** The message is the system's error text. */
    LISTENER_INIT_ERROR = 5,
    INVALID_IPV4 = 6,
    INVALID_IPV6 = 7,
    UPSTREAM_INIT_ERROR = 8,
    FALLBACK_FILTER_INIT_ERROR = 9,
    /** The message is the list's id. */
    FILTER_LOAD_ERROR = 10,
    /** A warning: the lists before the one that reached the limit are in use. */
    MEM_LIMIT_REACHED = 11,
    /** A warning: both lists are in use. */
    NON_UNIQUE_FILTER_ID = 12,
};

/**
 * A start-up result: {true, empty} success, {true, error} success with a warning,
 * {false, error} failure.
 */
using DnsProxyInitResult = std::pair<bool, Error<DnsProxyInitError>>;

} // namespace qv::dns

namespace qv {

template <>
struct ErrorCodeText<dns::DnsProxyInitError> {
    std::string operator()(dns::DnsProxyInitError code) const;
};

} // namespace qv
