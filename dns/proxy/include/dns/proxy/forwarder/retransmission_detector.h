#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "common/socket_address.h"

namespace qv::dns {

/**
 * Counts the UDP queries in flight per (id, sender): a second copy of a query that is still
 * being handled is a retransmission. Any thread; one short lock per call.
 */
class RetransmissionDetector {
public:
    /** Adds one to the key's count; returns the new count (1 for a first copy). */
    uint32_t register_request(uint16_t id, const SocketAddress &peer);
    /** Erases the key whatever its count; returns the count it had (0 when absent). */
    uint32_t unregister_request(uint16_t id, const SocketAddress &peer);

private:
    struct Key {
        uint16_t id;
        SocketAddress peer;
        bool operator==(const Key &other) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key &key) const {
            return hash_pair(key.id, SocketAddressHash{}(key.peer));
        }
    };

    std::mutex m_mutex;
    std::unordered_map<Key, uint32_t, KeyHash> m_counts;
};

} // namespace qv::dns
