#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace qv::dns::dnsfilter {

/**
 * An open-addressing hash table from 32-bit keys to `V`, sized for millions of entries.
 *
 * Buckets: a power of two, at least 4 once anything was stored. Each bucket has a 2-bit state
 * (bit 1 empty, bit 0 deleted, both clear occupied), sixteen states to a 32-bit word. A key's
 * home bucket is `key & (n - 1)`; probing then steps by 1, 2, 3, ... buckets, which visits
 * every bucket of a power-of-two table. At `floor(n * 0.77 + 0.5)` live plus deleted buckets
 * the table is rebuilt before the next insertion: at the same size when fewer than half the
 * buckets are live (that only drops the deleted marks), else at twice the size. Rebuilding
 * rehashes in place, so a table never holds two bucket arrays at once.
 *
 * Bucket indexes are the iterators: `end()` (the bucket count) means "none". Values of
 * deleted buckets are reset, so an owned list is freed by `erase`.
 */
template <typename V>
class OpenHashTable {
public:
    enum class PutResult {
        NEW_KEY,         ///< stored in an empty bucket
        REUSED_DELETED,  ///< stored in a deleted bucket
        PRESENT,         ///< the key was there; its bucket is returned
        NO_MEMORY,       ///< growing failed; nothing changed
    };

    OpenHashTable() = default;
    OpenHashTable(const OpenHashTable &) = delete;
    OpenHashTable &operator=(const OpenHashTable &) = delete;
    OpenHashTable(OpenHashTable &&other) noexcept {
        *this = std::move(other);
    }
    OpenHashTable &operator=(OpenHashTable &&other) noexcept {
        if (this != &other) {
            m_buckets = std::exchange(other.m_buckets, 0);
            m_size = std::exchange(other.m_size, 0);
            m_occupied = std::exchange(other.m_occupied, 0);
            m_upper_bound = std::exchange(other.m_upper_bound, 0);
            m_flags = std::move(other.m_flags);
            m_keys = std::move(other.m_keys);
            m_values = std::move(other.m_values);
            other.m_flags.clear();
            other.m_keys.clear();
            other.m_values.clear();
        }
        return *this;
    }

    [[nodiscard]] uint32_t size() const {
        return m_size;
    }
    [[nodiscard]] uint32_t bucket_count() const {
        return m_buckets;
    }
    /** Live plus deleted buckets. */
    [[nodiscard]] uint32_t occupied() const {
        return m_occupied;
    }
    [[nodiscard]] uint32_t upper_bound() const {
        return m_upper_bound;
    }
    [[nodiscard]] uint32_t end() const {
        return m_buckets;
    }

    /** True when bucket `b` holds a live entry. */
    [[nodiscard]] bool exists(uint32_t b) const {
        return b < m_buckets && state(m_flags, b) == OCCUPIED;
    }
    [[nodiscard]] uint32_t key(uint32_t b) const {
        return m_keys[b];
    }
    V &value(uint32_t b) {
        return m_values[b];
    }
    const V &value(uint32_t b) const {
        return m_values[b];
    }

    /** The bucket holding `key`, or `end()`. */
    [[nodiscard]] uint32_t find(uint32_t key) const {
        if (m_buckets == 0) {
            return end();
        }
        uint32_t mask = m_buckets - 1;
        uint32_t i = key & mask;
        uint32_t last = i;
        uint32_t step = 0;
        while (!is_empty(m_flags, i) && (is_deleted(m_flags, i) || m_keys[i] != key)) {
            i = (i + ++step) & mask;
            if (i == last) {
                return end();
            }
        }
        return state(m_flags, i) == OCCUPIED ? i : end();
    }

    /** The value stored for `key`, or null. */
    V *get(uint32_t key) {
        uint32_t b = find(key);
        return b == end() ? nullptr : &m_values[b];
    }
    const V *get(uint32_t key) const {
        uint32_t b = find(key);
        return b == end() ? nullptr : &m_values[b];
    }

    /**
     * Finds or adds `key`. A new key gets a default value.
     * @return the bucket (`end()` with NO_MEMORY) and what happened.
     */
    std::pair<uint32_t, PutResult> put(uint32_t key) {
        if (m_occupied >= m_upper_bound) {
            uint32_t target = m_buckets > 2 * m_size ? m_buckets : 2 * m_buckets;
            if (!resize(target)) {
                return {end(), PutResult::NO_MEMORY};
            }
        }
        uint32_t mask = m_buckets - 1;
        uint32_t i = key & mask;
        uint32_t x = end();
        if (is_empty(m_flags, i)) {
            x = i;
        } else {
            uint32_t site = end();
            uint32_t last = i;
            uint32_t step = 0;
            while (!is_empty(m_flags, i) && (is_deleted(m_flags, i) || m_keys[i] != key)) {
                if (is_deleted(m_flags, i) && site == end()) {
                    site = i;
                }
                i = (i + ++step) & mask;
                if (i == last) {
                    x = site;
                    break;
                }
            }
            if (x == end()) {
                x = (is_empty(m_flags, i) && site != end()) ? site : i;
            }
        }
        if (x == end()) {
            // Every bucket live and none holds the key: cannot happen below the load bound.
            return {end(), PutResult::NO_MEMORY};
        }
        switch (state(m_flags, x)) {
        case EMPTY:
            m_keys[x] = key;
            set_state(m_flags, x, OCCUPIED);
            ++m_size;
            ++m_occupied;
            return {x, PutResult::NEW_KEY};
        case DELETED:
            m_keys[x] = key;
            set_state(m_flags, x, OCCUPIED);
            ++m_size;
            return {x, PutResult::REUSED_DELETED};
        default:
            return {x, PutResult::PRESENT};
        }
    }

    /** Marks a live bucket deleted and frees its value; other buckets are left alone. */
    void erase(uint32_t b) {
        if (!exists(b)) {
            return;
        }
        set_state(m_flags, b, DELETED);
        m_values[b] = V{};
        --m_size;
    }

    /**
     * Rebuilds at the smallest power of two not below `k` (at least 4). Does nothing when the
     * live entries would reach that size's load bound.
     * @return false when memory ran out (the table is then unchanged).
     */
    bool resize(uint32_t k) {
        uint32_t target = 4;
        while (target < k) {
            if (target > (UINT32_MAX >> 1)) {
                return false;
            }
            target <<= 1;
        }
        if (m_size >= bound_of(target)) {
            return true;
        }
        std::vector<uint32_t> flags;
        try {
            flags.assign(words_for(target), ALL_EMPTY);
            if (target > m_buckets) {
                m_keys.resize(target);
                m_values.resize(target);
            }
        } catch (const std::bad_alloc &) {
            return false;
        }
        uint32_t mask = target - 1;
        for (uint32_t j = 0; j < m_buckets; ++j) {
            if (state(m_flags, j) != OCCUPIED) {
                continue;
            }
            uint32_t key = m_keys[j];
            V value = std::move(m_values[j]);
            // Moved out: the old bucket counts as free from here on.
            set_state(m_flags, j, DELETED);
            while (true) {
                uint32_t i = key & mask;
                uint32_t step = 0;
                while (!is_empty(flags, i)) {
                    i = (i + ++step) & mask;
                }
                set_state(flags, i, OCCUPIED);
                if (i < m_buckets && state(m_flags, i) == OCCUPIED) {
                    // Kick out the entry not yet moved and carry it on.
                    std::swap(key, m_keys[i]);
                    std::swap(value, m_values[i]);
                    set_state(m_flags, i, DELETED);
                } else {
                    m_keys[i] = key;
                    m_values[i] = std::move(value);
                    break;
                }
            }
        }
        if (target < m_buckets) {
            m_keys.resize(target);
            m_values.resize(target);
            m_keys.shrink_to_fit();
            m_values.shrink_to_fit();
        }
        m_flags = std::move(flags);
        m_buckets = target;
        m_occupied = m_size;
        m_upper_bound = bound_of(target);
        return true;
    }

    /** Drops every entry and bucket. */
    void clear() {
        *this = OpenHashTable{};
    }

private:
    enum State : uint32_t {
        OCCUPIED = 0,
        DELETED = 1,
        EMPTY = 2,
    };
    static constexpr uint32_t ALL_EMPTY = 0xaaaaaaaa;

    static uint32_t bound_of(uint32_t n) {
        return uint32_t(double(n) * 0.77 + 0.5);
    }
    static size_t words_for(uint32_t n) {
        return n < 16 ? 1 : n / 16;
    }
    static uint32_t state(const std::vector<uint32_t> &flags, uint32_t b) {
        return (flags[b >> 4] >> ((b & 15U) << 1)) & 3U;
    }
    static void set_state(std::vector<uint32_t> &flags, uint32_t b, uint32_t s) {
        uint32_t shift = (b & 15U) << 1;
        flags[b >> 4] = (flags[b >> 4] & ~(3U << shift)) | (s << shift);
    }
    static bool is_empty(const std::vector<uint32_t> &flags, uint32_t b) {
        return state(flags, b) & EMPTY;
    }
    static bool is_deleted(const std::vector<uint32_t> &flags, uint32_t b) {
        return state(flags, b) & DELETED;
    }

    uint32_t m_buckets = 0;
    uint32_t m_size = 0;
    uint32_t m_occupied = 0;
    uint32_t m_upper_bound = 0;
    std::vector<uint32_t> m_flags;
    std::vector<uint32_t> m_keys;
    std::vector<V> m_values;
};

} // namespace qv::dns::dnsfilter
