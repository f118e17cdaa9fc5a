#pragma once

// The forwarder's cache of upstream answers: an LRU of entries keyed by question type, class,
// DO and CD bits, the ECH flag and the lowercased name. Used on the proxy's event loop only;
// the LRU's own mutex guards its recency list and index.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/defs.h"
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
    /** The most the entries hold together, answers and kept bytes (see `Value::bytes`). */
    static constexpr size_t MAX_BYTES = size_t(16) << 20;

    /**
     * The bytes of an answer given from an entry to one shape of client, with where its
     * TTLs sit: another client of the same shape gets the same bytes with its id, its
     * question's letter case and the TTL left patched in.
     */
    struct WireAnswer {
        /** `wire_shape` of the client. */
        uint32_t shape = 0;
        Uint8Vector wire;
        std::vector<uint16_t> ttl_offsets;
    };

    /**
     * What an answer from the cache depends on besides the key: UDP or not, whether the
     * request had an OPT record, and its payload size.
     */
    static uint32_t wire_shape(bool udp, bool edns, uint16_t udp_size) {
        return (udp ? 1U : 0U) | (edns ? 2U : 0U) | (edns ? uint32_t(udp_size) << 16 : 0U);
    }

    struct Value {
        /** Stored without its question section. */
        ldns_pkt_ptr response;
        /** When the smallest TTL of the answer runs out. */
        TimePoint expiry;
        std::optional<int32_t> upstream_id;
        /** Answers already sent from this entry, one per client shape (see `WireAnswer`). */
        std::vector<WireAnswer> wires;
        /** What the entry holds in memory: its key, its packet and its kept answers. */
        size_t bytes = 0;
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
     * @return no response when the capacity is 0, on a miss, and for requests with an opcode
     *         other than QUERY, EDNS options, an extended response code or unassigned EDNS
     *         flags (those are not looked up)
     */
    CacheResult get(const ldns_pkt *request, bool block_ech);

    /**
     * Stores `response` under `key` (from `make_key` of the request as received, or the
     * lookup's `CacheResult::key`) when the capacity is not 0, TC is clear, it has one question,
     * NOERROR and opcode QUERY, no EDNS options, extended response code or unassigned EDNS flags, an A or
     * AAAA question has an answer record of that type, and its smallest TTL is neither 0 nor
     * 2^32-1. It is then taken (question section and TSIG removed, AA cleared, each field's data
     * cut to its size) and replaces an entry of the key; a full cache, in entries or in
     * `MAX_BYTES`, evicts its least recently used entries until the new one fits.
     * @return whether it was stored; if not, `response` is left to the caller
     */
    bool put(const std::string &key, ldns_pkt_ptr &response, std::optional<int32_t> upstream_id);

    /**
     * Keeps `wire`, the encoded `answer` just built from the entry of `key` for a client of
     * `shape`, so that `answer_from_wire` can repeat it with the TTLs of the records of
     * `answer`'s three sections renewed. Ignored when the entry is gone, when the shape is
     * already kept or 4 are, when the bytes are over 4096 or cannot be walked, or when they
     * would take the cache past `MAX_BYTES`.
     */
    void remember_wire(const std::string &key, uint32_t shape, const ldns_pkt *answer, const Uint8Vector &wire);

    /**
     * The answer `get` would give followed by the same steps as the kept answer of `shape`:
     * the kept bytes with `id`, `question` (the request's question in wire form, same key)
     * and the TTL left. Only for an entry that has not expired. Moves the entry as `get` would
     * (a `get` right after leaves the same order).
     * @return false when there is no such entry or kept answer
     */
    bool answer_from_wire(const std::string &key, uint32_t shape, uint16_t id, Uint8View question, Uint8Vector &out);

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
    /** The sum of the entries' `Value::bytes`. */
    [[nodiscard]] size_t bytes() const {
        return m_bytes;
    }

private:
    /** Whole seconds left to the entry's expiry, rounded up; 0 once it has passed. */
    uint32_t ttl_left(const Value &value) const;
    /** Removes the entry of `key` and its bytes from the count. */
    void remove(const std::string &key);
    /** Evicts the least recently used entries until `count` entries and `bytes` more fit. */
    void make_room(uint64_t count, size_t bytes);

    Logger m_log{"ResponseCache"};
    LruCache<std::string, Value> m_cache;
    uint64_t m_capacity;
    size_t m_bytes = 0;
    Clock m_clock;
};

} // namespace qv::dns
