/*
 * Counts the requests now open per pair of message id and peer address, under one mutex:
 * registering raises the count, unregistering drops the pair whole.
 */
#include "dns/proxy/forwarder/retransmission_detector.h"

namespace qv::dns {

uint32_t RetransmissionDetector::register_request(uint16_t id, const SocketAddress &peer) {
    std::scoped_lock l(m_mutex);
    return ++m_counts[Key{id, peer}];
}

// Returns 0 for an unknown pair.
uint32_t RetransmissionDetector::unregister_request(uint16_t id, const SocketAddress &peer) {
    std::scoped_lock l(m_mutex);
    auto it = m_counts.find(Key{id, peer});
    if (it == m_counts.end()) {
        return 0;
    }
    uint32_t count = it->second;
    m_counts.erase(it);
    return count;
}

} // namespace qv::dns
