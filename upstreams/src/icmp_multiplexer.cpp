/*
 * Carries ICMP echo traffic for many peers over one stream, opened by the first request sent.
 * Requests go out as fixed-size big-endian frames; incoming bytes are cut back into fixed-size
 * replies, whatever the read boundaries, and raised as events on the host.
 */
#include "upstreams/icmp_multiplexer.h"

#include <algorithm>
#include <cstring>

namespace qv {

IcmpMultiplexer::IcmpMultiplexer(MuxCallbacks callbacks)
        : m_callbacks(callbacks) {
    m_buffer.reserve(REPLY_SIZE);
}

bool IcmpMultiplexer::send_echo_request(const IcmpEchoRequest &request) {
    // A failed open leaves the state at MSS_NONE, so the next request tries again.
    if (m_stream_state == MSS_NONE) {
        std::optional<uint64_t> sid = m_callbacks.open_stream(m_callbacks.host, NamePort{"_icmp", 0}, "_icmp");
        if (!sid.has_value()) {
            return false;
        }
        m_stream_state = MSS_OPEN;
        m_stream_id = sid;
    }
    uint8_t frame[REQUEST_SIZE];
    // High byte first: id 0x1234 is written as 0x12, 0x34.
    frame[0] = uint8_t(request.id >> 8);
    frame[1] = uint8_t(request.id);
    mux_write_address(request.peer, frame + 2);
    frame[18] = uint8_t(request.seqno >> 8);
    frame[19] = uint8_t(request.seqno);
    frame[20] = request.ttl;
    frame[21] = uint8_t(request.data_size >> 8);
    frame[22] = uint8_t(request.data_size);
    return m_callbacks.send_data(m_callbacks.host, *m_stream_id, frame, sizeof(frame)) == 0;
}

void IcmpMultiplexer::decode(const uint8_t *frame) {
    IcmpEchoReply reply{};
    reply.peer = mux_read_address(frame + 2);
    reply.id = uint16_t(frame[0] << 8 | frame[1]);
    reply.type = frame[18];
    reply.code = frame[19];
    reply.seqno = uint16_t(frame[20] << 8 | frame[21]);
    m_callbacks.host->raise(SERVER_EVENT_ECHO_REPLY, &reply);
}

int IcmpMultiplexer::process_read_event(const uint8_t *data, size_t length) {
    // Copied up front because the event handler run by decode() may reset or destroy this object.
    std::optional<uint64_t> stream = m_stream_id;
    std::weak_ptr<bool> alive = m_alive;
    size_t pos = 0;
    while (pos < length) {
        // Decoding in place is valid only with no partial frame pending, otherwise bytes would be
        // taken out of order.
        if (m_buffer.empty() && length - pos >= REPLY_SIZE) {
            decode(data + pos);
            if (alive.expired()) {
                return 0;
            }
            pos += REPLY_SIZE;
            continue;
        }
        size_t take = std::min(REPLY_SIZE - m_buffer.size(), length - pos);
        m_buffer.insert(m_buffer.end(), data + pos, data + pos + take);
        pos += take;
        if (m_buffer.size() == REPLY_SIZE) {
            // The local copy lets m_buffer be emptied before the handler runs, so a reentrant call
            // finds no stale frame.
            uint8_t frame[REPLY_SIZE];
            std::memcpy(frame, m_buffer.data(), REPLY_SIZE);
            m_buffer.clear();
            decode(frame);
            if (alive.expired()) {
                return 0;
            }
        }
    }
    if (stream.has_value() && length > 0) {
        // Counts the whole read, including a tail still held in m_buffer.
        m_callbacks.consume(m_callbacks.host, *stream, length);
    }
    return 0;
}

void IcmpMultiplexer::reset() {
    m_stream_state = MSS_NONE;
    m_stream_id.reset();
    // A leftover partial frame would misalign every reply on the next stream.
    m_buffer.clear();
}

std::optional<uint64_t> IcmpMultiplexer::stream_id() const {
    if (m_stream_state == MSS_OPEN) {
        return m_stream_id;
    }
    return std::nullopt;
}

} // namespace qv
