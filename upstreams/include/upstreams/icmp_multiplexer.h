#pragma once

// All ICMP echo traffic of an endpoint session on one CONNECT stream to "_icmp".
//
// Client to endpoint, 23 bytes per request: u16 identifier, 16-byte peer address, u16
// sequence number, u8 TTL, u16 data size. Endpoint to client, 22 bytes per reply (a reply
// may be split over reads): u16 identifier, 16-byte peer address, u8 type, u8 code, u16
// sequence number. Identifier and sequence number are kept in the packet's byte order by
// the tracker and are written big-endian as if they were host-order numbers, so a reply
// that repeats a request's bytes matches it.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "net/http_headers.h"
#include "upstreams/udp_multiplexer.h"
#include "net/icmp_echo_tracker.h"

namespace qv {

class IcmpMultiplexer {
public:
    static constexpr size_t REQUEST_SIZE = 23;
    static constexpr size_t REPLY_SIZE = 22;

    explicit IcmpMultiplexer(MuxCallbacks callbacks);

    /** Requests the stream first when there is none; true when the request went out. */
    bool send_echo_request(const IcmpEchoRequest &request);
    /** Decodes replies (ECHO_REPLY each) and consumes every byte; 0. */
    int process_read_event(const uint8_t *data, size_t length);
    /** The answer to the stream's CONNECT is not looked at. */
    void handle_response(const HttpHeaders &) {
    }
    /** Forgets the stream; the next request opens a new one. */
    void reset();
    std::optional<uint64_t> stream_id() const;

private:
    void decode(const uint8_t *frame);

    MuxCallbacks m_callbacks;
    MuxStreamState m_stream_state = MSS_NONE;
    std::optional<uint64_t> m_stream_id;
    std::vector<uint8_t> m_buffer;
    /** Expires with the multiplexer, which a reply handler may destroy with its host. */
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace qv
