#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/defs.h"
#include "common/error.h"
#include "common/socket_address.h"
#include "dns/net/coro.h"
#include "dns/net/ldns_pkt_ptr.h"
#include "dns/net/socket_factory.h"
#include "dns/upstream/upstream.h"

// ldns's buffer type, declared without ldns's headers (they redefine bool in C++).
typedef struct ldns_struct_buffer ldns_buffer;

// Single request/reply exchanges of the DNSCrypt client: a fresh socket per message, one
// time budget for connect, send and receive. Loop thread only.
namespace qv::dns::dnscrypt {

struct LdnsBufferDeleter {
    void operator()(ldns_buffer *buffer) const;
};

/** An owned ldns buffer, freed with `ldns_buffer_free`. */
using ldns_buffer_ptr = std::unique_ptr<ldns_buffer, LdnsBufferDeleter>;

/** On failure `reply` is empty and `rtt` is 0. */
struct DnsExchangeUnparsedResult {
    /** The reply as received, without a TCP length prefix. */
    Uint8Vector reply;
    /** Whole milliseconds from before the socket was made to the reply. */
    Millis rtt{0};
    Error<DnsError> error;
};

/** On failure `reply` is empty and `rtt` is 0. */
struct DnsExchangeResult {
    ldns_pkt_ptr reply;
    Millis rtt{0};
    Error<DnsError> error;
};

using LdnsEncodeResult = Result<ldns_buffer_ptr, DnsError>;
using LdnsDecodeResult = Result<ldns_pkt_ptr, DnsError>;

/**
 * Sends `request` (from its start to its position) once to `server` on a new socket of
 * `params` and awaits one reply within `timeout`. Errors: DE_SOCKET_ERROR (the socket's
 * error as cause) when the socket cannot be made, connect, send or receive in time;
 * DE_TIMED_OUT when less than 1 ms is left after connecting (nothing is sent then).
 * `loop`, `server`, `request` and `factory` must outlive the task.
 */
coro::Task<DnsExchangeUnparsedResult> dns_exchange(EventLoop &loop, Millis timeout, const SocketAddress &server,
        ldns_buffer &request, const SocketFactory *factory, SocketFactory::SocketParameters params);

/**
 * `dns_exchange` of the encoded `request` with the reply parsed. Also DE_ENCODE_ERROR,
 * DE_DECODE_ERROR, and DE_TRUNCATED_RESPONSE for a reply with TC set (also over TCP).
 */
coro::Task<DnsExchangeResult> dns_exchange_from_ldns_pkt(EventLoop &loop, Millis timeout,
        const SocketAddress &server, const ldns_pkt &request, const SocketFactory *factory,
        SocketFactory::SocketParameters params);

/** `packet` in wire form, the buffer's position at its end; DE_ENCODE_ERROR with ldns's text. */
LdnsEncodeResult create_ldns_buffer(const ldns_pkt &packet);

/** A packet parsed from wire bytes; DE_DECODE_ERROR with ldns's text. */
LdnsDecodeResult create_ldns_pkt(uint8_t *data, size_t size);

/** A new buffer holding a copy of `bytes`, its position at the end. */
ldns_buffer_ptr ldns_buffer_from_bytes(Uint8View bytes);

/** The bytes from the buffer's start to its position. */
Uint8View ldns_buffer_written(const ldns_buffer &buffer);

} // namespace qv::dns::dnscrypt
