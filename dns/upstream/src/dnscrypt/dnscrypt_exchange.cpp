/*
 * Sends one DNS message over a new socket and waits for one reply, and converts between ldns
 * packets and wire bytes. `dns_exchange` works on raw bytes, so it serves encrypted messages too;
 * `dns_exchange_from_ldns_pkt` wraps it with encoding and decoding for plain DNS. Connecting and
 * receiving share one timeout. Request buffers are read up to their write position, so a buffer
 * has to be filled by writing to it and not rewound before it is sent.
 */
#include <stdbool.h>

#include <ldns/ldns.h>

#include <chrono>

#include "common/dns_wire.h"
#include "dns/net/aio_socket.h"
#include "dns/upstream/dnscrypt/dnscrypt_exchange.h"

namespace qv::dns::dnscrypt {

using Clock = std::chrono::steady_clock;

static Millis elapsed_since(Clock::time_point start) {
    return std::chrono::duration_cast<Millis>(Clock::now() - start);
}

void LdnsBufferDeleter::operator()(ldns_buffer *buffer) const {
    ldns_buffer_free(buffer);
}

// A failed exchange carries an empty reply and a zero time, so callers must test `error` before
// they use the other two fields.
static DnsExchangeUnparsedResult failed(Error<DnsError> error) {
    return {{}, Millis{0}, std::move(error)};
}

// Reference parameters are not copied into a coroutine, so the caller keeps `loop`, `server` and
// `request` alive until the task is done. `factory` is dereferenced unchecked and must not be
// null.
coro::Task<DnsExchangeUnparsedResult> dns_exchange(EventLoop &loop, Millis timeout, const SocketAddress &server,
        ldns_buffer &request, const SocketFactory *factory, SocketFactory::SocketParameters params) {
    Clock::time_point start = Clock::now();
    // No budget at all: whatever the connect does, nothing may be sent.
    if (timeout < Millis{1}) {
        co_return failed(make_error(DE_TIMED_OUT));
    }
    std::unique_ptr<Socket> raw = factory->make_socket(std::move(params));
    if (raw == nullptr) {
        co_return failed(make_error(DE_SOCKET_ERROR, "", make_error(SE_INVALID_SOCKET_PARAMETERS)));
    }
    AioSocket socket(std::move(raw));
    // `connect` takes a pointer to the address, so the copy is a local that lives in the coroutine
    // frame across the suspension.
    AddressVariant peer = server;
    Error<SocketError> connect_error
            = co_await socket.connect({&loop, &peer, std::chrono::microseconds(timeout)});
    if (connect_error) {
        co_return failed(make_error(DE_SOCKET_ERROR, "", connect_error));
    }
    // The reply gets only what the connect has left over: with a timeout of 5000 ms and a connect
    // of 1200 ms, 3800 ms remain. Less than one millisecond counts as timed out, and nothing is
    // sent.
    Millis left = timeout - elapsed_since(start);
    if (left < Millis{1}) {
        co_return failed(make_error(DE_TIMED_OUT));
    }
    if (auto error = socket.send_dns_packet(ldns_buffer_written(request))) {
        co_return failed(make_error(DE_SOCKET_ERROR, "", error));
    }
    Result<std::vector<uint8_t>, SocketError> reply
            = co_await socket.receive_dns_packet(std::chrono::microseconds(left));
    if (reply.has_error()) {
        co_return failed(make_error(DE_SOCKET_ERROR, "", reply.error()));
    }
    if (reply->empty()) {
        // the peer closed the stream without answering
        co_return failed(make_error(DE_SOCKET_ERROR, "", make_error(SE_CONNECTION_REFUSED, "Closed before a reply")));
    }
    co_return DnsExchangeUnparsedResult{std::move(*reply), elapsed_since(start), {}};
}

coro::Task<DnsExchangeResult> dns_exchange_from_ldns_pkt(EventLoop &loop, Millis timeout,
        const SocketAddress &server, const ldns_pkt &request, const SocketFactory *factory,
        SocketFactory::SocketParameters params) {
    LdnsEncodeResult encoded = create_ldns_buffer(request);
    if (encoded.has_error()) {
        co_return DnsExchangeResult{nullptr, Millis{0}, encoded.error()};
    }
    ldns_buffer_ptr buffer = std::move(*encoded);
    DnsExchangeUnparsedResult raw
            = co_await dns_exchange(loop, timeout, server, *buffer, factory, std::move(params));
    buffer.reset();
    if (raw.error) {
        co_return DnsExchangeResult{nullptr, Millis{0}, std::move(raw.error)};
    }
    LdnsDecodeResult decoded = create_ldns_pkt(raw.reply.data(), raw.reply.size());
    if (decoded.has_error()) {
        co_return DnsExchangeResult{nullptr, Millis{0}, decoded.error()};
    }
    // There is no retry over another protocol on this path, so a truncated answer is an error
    // instead of a partial packet.
    if (ldns_pkt_tc(decoded->get())) {
        co_return DnsExchangeResult{nullptr, Millis{0}, make_error(DE_TRUNCATED_RESPONSE)};
    }
    co_return DnsExchangeResult{std::move(*decoded), raw.rtt, {}};
}

LdnsEncodeResult create_ldns_buffer(const ldns_pkt &packet) {
    ldns_buffer_ptr buffer{ldns_buffer_new(64)};
    if (buffer == nullptr) {
        return make_error(DE_ENCODE_ERROR, ldns_get_errorstr_by_id(LDNS_STATUS_MEM_ERR));
    }
    ldns_status status = ldns_status(dns_message_write(buffer.get(), &packet));
    if (status != LDNS_STATUS_OK) {
        return make_error(DE_ENCODE_ERROR, ldns_get_errorstr_by_id(status));
    }
    return buffer;
}

LdnsDecodeResult create_ldns_pkt(uint8_t *data, size_t size) {
    // Starts as null because the failure path below frees it whether or not the reader allocated a
    // packet; `ldns_pkt_free` accepts null.
    ldns_pkt *packet = nullptr;
    auto status = ldns_status(dns_message_read(&packet, data, size));
    if (status != LDNS_STATUS_OK) {
        ldns_pkt_free(packet);
        return make_error(DE_DECODE_ERROR, ldns_get_errorstr_by_id(status));
    }
    return ldns_pkt_ptr{packet};
}

ldns_buffer_ptr ldns_buffer_from_bytes(Uint8View bytes) {
    // At least one byte is asked for, since an allocation of zero bytes may return null and would
    // look like running out of memory. Writing the bytes also moves the position, which is what
    // `ldns_buffer_written` takes as the length.
    ldns_buffer_ptr buffer{ldns_buffer_new(std::max<size_t>(bytes.size(), 1))};
    if (buffer != nullptr) {
        ldns_buffer_write(buffer.get(), bytes.data(), bytes.size());
    }
    return buffer;
}

// The view points into the buffer and is valid only until the buffer is freed or reallocated.
Uint8View ldns_buffer_written(const ldns_buffer &buffer) {
    return {ldns_buffer_begin(&buffer), ldns_buffer_position(&buffer)};
}

} // namespace qv::dns::dnscrypt
