/*
 * Reassembles DNS messages from a TCP byte stream in which a two-byte big-endian length precedes
 * every message. store() takes bytes up to the end of the current message and returns the unused
 * rest, and extract_packet() moves a complete message out and readies the buffer for the next
 * prefix. A caller alternates the two, since store() takes nothing past a complete message.
 */
#include "dns/net/tcp_dns_buffer.h"

#include <algorithm>

namespace qv::dns {

static constexpr size_t MIN_RESERVE = 512;

void TcpDnsBuffer::set_size(size_t size) {
    m_size = size;
    m_buffer.reserve(std::max(size, MIN_RESERVE));
}

Uint8View TcpDnsBuffer::store(Uint8View data) {
    if (!m_size.has_value()) {
        if (m_buffer.empty()) {
            if (data.size() < 2) {
                m_buffer.reserve(MIN_RESERVE);
                m_buffer.insert(m_buffer.end(), data.begin(), data.end());
                return {};
            }
            set_size((size_t(data[0]) << 8) | data[1]);
            data.remove_prefix(2);
        } else {
            // one prefix byte came earlier
            if (data.empty()) {
                return {};
            }
            // An unset size with a non-empty buffer means that exactly the high length byte is
            // stored: 0x01 followed by 0x2C gives 300. The buffer is then cleared so that the
            // prefix does not count as payload.
            size_t size = (size_t(m_buffer[0]) << 8) | data[0];
            m_buffer.clear();
            set_size(size);
            data.remove_prefix(1);
        }
    }
    size_t take = std::min(*m_size - m_buffer.size(), data.size());
    m_buffer.insert(m_buffer.end(), data.begin(), data.begin() + ptrdiff_t(take));
    return data.substr(take);
}

std::optional<std::vector<uint8_t>> TcpDnsBuffer::extract_packet() {
    if (!m_size.has_value() || m_buffer.size() < *m_size) {
        return std::nullopt;
    }
    std::vector<uint8_t> packet = std::move(m_buffer);
    m_buffer = {};
    m_size.reset();
    return packet;
}

} // namespace qv::dns
