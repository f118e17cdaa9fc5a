#pragma once

// The forwarder's cache of upstream answers: an LRU of entries keyed by question type, class,
// DO and CD bits, the ECH flag and the lowercased name. Used on the proxy's event loop only;
// the LRU's own mutex guards its recency list and index.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/logger.h"
#include "common/lru_cache.h"
#include "dns/net/ldns_pkt_ptr.h"

namespace qv::dns {

class ResponseCache {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    /** The time source; replaceable so that tests control time. */
    using Clock = std::function<TimePoint()>;

    static constexpr uint64_t DEFAULT_CAPACITY = 128;

    struct Value {
        /** Stored without its question section. */
        ldns_pkt_ptr response;
        /** When the smallest TTL of the answer runs out. */
        TimePoint expiry;
        std::optional<int32_t> upstream_id;
    };

    struct CacheResult {
        /** The answer to send; null on a miss or a bypass. */
        ldns_pkt_ptr response;
        std::optional<int32_t> upstream_id;
        /** The entry's TTL had run out: the answer carries TTL 1. */
        bool expired = false;
        /**
         * The key looked up (empty when the cache is off or bypassed): a `put` or `erase` for
         * this query uses it, also after the request was modified for the upstream.
         */
        std::string key;
    };

    explicit ResponseCache(uint64_t capacity = DEFAULT_CAPACITY, Clock clock = &std::chrono::steady_clock::now);

    /**
     * "<type>|<class>|<DO><CD><e if ech>|<name>", the name's letters lowercased, each label
     * followed by "." ("." for the root); a "." or "\" inside a label is escaped with "\".
     * Empty for a request without a question.
     */
    static std::string make_key(const ldns_pkt *request, bool block_ech);

    /**
     * Looks up the key of `request` as the client sent it. A hit is a copy of the stored
     * answer with the request's id and question, an EDNS payload size of 4096 when it has
     * EDNS, and every TTL set to the seconds left, rounded up. An entry whose time has run
     * out is returned with TTL 1 and `expired` set, and becomes the next to be evicted.
     * @return no response when the capacity is 0, on a miss, and for requests with EDNS
     *         options, an extended response code or unassigned EDNS flags (those are not looked up)
     */
    CacheResult get(const ldns_pkt *request, bool block_ech);

    /**
     * Stores `response` under `key` (from `make_key` of the request as received, or the
     * lookup's `CacheResult::key`) when the capacity is not 0, TC is clear, it has one question
     * and NOERROR, no EDNS options, extended response code or unassigned EDNS flags, an A or
     * AAAA question has an answer record of that type, and its smallest TTL is neither 0 nor
     * 2^32-1. It is then taken (question section removed, AA cleared) and replaces an entry of
     * the key; a full cache evicts its least recently used entry.
     * @return whether it was stored; if not, `response` is left to the caller
     */
    bool put(const std::string &key, ldns_pkt_ptr &response, std::optional<int32_t> upstream_id);

    /** Removes the entry of `key` (a failed background refresh); absent keys are ignored. */
    void erase(const std::string &key);

    /** Evicts the least recently used entries down to `capacity`; 0 turns the cache off. */
    void set_capacity(uint64_t capacity);
    void clear();
    void set_clock(Clock clock) {
        m_clock = std::move(clock);
    }

    [[nodiscard]] uint64_t capacity() const {
        return m_capacity;
    }
    [[nodiscard]] size_t size() const {
        return m_cache.size();
    }

private:
    Logger m_log{"ResponseCache"};
    LruCache<std::string, Value> m_cache;
    uint64_t m_capacity;
    Clock m_clock;
};

} // namespace qv::dns
