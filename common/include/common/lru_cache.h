#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/with_mtx.h"

namespace qv {

/**
 * Bounded key-value cache that forgets the least recently used entry when a new key
 * arrives at a full cache.
 *
 * The internal mutex guards the recency list only; key lookups and value replacement run
 * without it. So one thread uses a cache at a time, and an instance shared between threads
 * is guarded by its owner (see `WithMtx`).
 */
template <typename Key, typename Value, typename Hash = std::hash<Key>, typename KeyEqual = std::equal_to<Key>>
class LruCache {
public:
    /** `capacity` should be at least 1; a cache of capacity 0 still keeps the newest entry. */
    explicit LruCache(uint64_t capacity)
            : m_capacity(capacity) {
    }

    LruCache(const LruCache &) = delete;
    LruCache &operator=(const LruCache &) = delete;

    /** Frees every entry without calling `on_remove`. */
    virtual ~LruCache() = default;

    /**
     * Adds or replaces the value of `key` and makes it the most recently used.
     * @return true if a new entry was added, false if the value of a present key was replaced
     *         (nothing is evicted then, even when the cache is full).
     */
    virtual bool insert(const Key &key, Value value) {
        return insert_entry(key, std::move(value));
    }

    /**
     * @return the stored value, valid until the entry is removed, or nullptr if absent.
     *         A hit makes the entry the most recently used.
     */
    virtual Value *get(const Key &key) {
        return get_entry(key);
    }

    /** The stored value without changing the recency order; nullptr if absent. */
    Value *peek(const Key &key) {
        auto it = m_map.find(key);
        return it != m_map.end() ? &it->second->second : nullptr;
    }

    /** Removes the entry if present; `on_remove` is not called. */
    virtual void erase(const Key &key) {
        erase_entry(key);
    }

    /** Removes every entry; `on_remove` is not called. */
    virtual void clear() {
        std::scoped_lock l(m_mutex);
        m_map.clear();
        m_list.clear();
    }

    /**
     * Makes the entry the least recently used, the next to be evicted.
     * @return false if the key is absent
     */
    bool make_least_recent(const Key &key) {
        auto it = m_map.find(key);
        if (it == m_map.end()) {
            return false;
        }
        std::scoped_lock l(m_mutex);
        m_list.splice(m_list.end(), m_list, it->second);
        return true;
    }

    /** The key of the entry that would be evicted next; nullptr when the cache is empty. */
    const Key *least_recent() const {
        return m_list.empty() ? nullptr : &m_list.back().first;
    }

    /** Called with the key of an entry about to be evicted to make room. */
    virtual void on_remove(const Key & /*key*/) {
    }

    /** Evicts the least recently used entries down to `capacity` (no `on_remove`), then keeps it. */
    void set_capacity(uint64_t capacity) {
        change_capacity(capacity, [](const Key &) {});
    }

    /**
     * Visits entries from the most to the least recently used while `visitor(key, value)`
     * returns true. The visitor must not call the cache's own operations.
     */
    template <typename F>
    void for_each(F &&visitor) {
        std::scoped_lock l(m_mutex);
        for (auto &[key, value] : m_list) {
            if (!visitor(static_cast<const Key &>(key), value)) {
                break;
            }
        }
    }

    [[nodiscard]] uint64_t capacity() const {
        return m_capacity;
    }
    [[nodiscard]] size_t size() const {
        return m_list.size();
    }
    [[nodiscard]] bool empty() const {
        return m_list.empty();
    }

protected:
    // Non-virtual forms, so that a derived cache can call them without going through its
    // own overrides.
    bool insert_entry(const Key &key, Value value) {
        if (auto it = m_map.find(key); it != m_map.end()) {
            {
                std::scoped_lock l(m_mutex);
                m_list.splice(m_list.begin(), m_list, it->second);
            }
            it->second->second = std::move(value);
            return false;
        }
        std::scoped_lock l(m_mutex);
        // With capacity 0 there is still room for the newest entry: never evict from an empty list.
        while (!m_list.empty() && m_list.size() >= std::max<uint64_t>(m_capacity, 1)) {
            on_remove(m_list.back().first);
            m_map.erase(m_list.back().first);
            m_list.pop_back();
        }
        m_list.emplace_front(key, std::move(value));
        m_map.emplace(key, m_list.begin());
        return true;
    }

    Value *get_entry(const Key &key) {
        auto it = m_map.find(key);
        if (it == m_map.end()) {
            return nullptr;
        }
        std::scoped_lock l(m_mutex);
        m_list.splice(m_list.begin(), m_list, it->second);
        return &it->second->second;
    }

    bool erase_entry(const Key &key) {
        auto it = m_map.find(key);
        if (it == m_map.end()) {
            return false;
        }
        std::scoped_lock l(m_mutex);
        m_list.erase(it->second);
        m_map.erase(it);
        return true;
    }

    // `evicted` sees each key just before its entry goes.
    template <typename F>
    void change_capacity(uint64_t capacity, F &&evicted) {
        if (capacity < m_list.size()) {
            std::scoped_lock l(m_mutex);
            while (m_list.size() > capacity) {
                evicted(static_cast<const Key &>(m_list.back().first));
                m_map.erase(m_list.back().first);
                m_list.pop_back();
            }
        }
        m_capacity = capacity;
    }

    [[nodiscard]] bool contains(const Key &key) const {
        return m_map.find(key) != m_map.end();
    }

private:
    using List = std::list<std::pair<Key, Value>>;

    uint64_t m_capacity;
    std::mutex m_mutex;
    List m_list; // front: most recently used
    std::unordered_map<Key, typename List::iterator, Hash, KeyEqual> m_map;
};

/** CLOCK_MONOTONIC as seconds * 1e9 + nanoseconds (0 if the clock fails). */
inline int64_t monotonic_clock_ns() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        return 0;
    }
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

/**
 * `LruCache` whose entries expire: each entry has its own time-out (nanoseconds) and is
 * dropped once its deadline has passed. Expiry is lazy: with expire-on-access set, `get`,
 * `insert` and `erase` first remove every entry whose deadline is earlier than now. A hit
 * re-arms the entry for its full time-out.
 */
template <typename Key, typename Value, typename Hash = std::hash<Key>, typename KeyEqual = std::equal_to<Key>>
class LruTimeoutCache : public LruCache<Key, Value, Hash, KeyEqual> {
    using Base = LruCache<Key, Value, Hash, KeyEqual>;

public:
    /** Monotonic reading in nanoseconds; replaceable so that tests control time. */
    using Clock = std::function<int64_t()>;

    LruTimeoutCache(uint64_t capacity, int64_t default_timeout_ns, bool expire_on_access = true,
            Clock clock = &monotonic_clock_ns)
            : Base(capacity)
            , m_default_timeout(default_timeout_ns)
            , m_expire_on_access(expire_on_access)
            , m_clock(std::move(clock)) {
    }

    ~LruTimeoutCache() override = default;

    /** Inserts with the default time-out and keep-longer off. */
    bool insert(const Key &key, Value value) override {
        return insert(key, std::move(value), m_default_timeout, false);
    }

    /**
     * Adds or replaces the entry and restarts its deadline at now + time-out. With
     * `keep_longer` a present entry keeps the longer of its stored and the given time-out.
     * @return true if a new entry was added (also when the key had just expired), false if
     *         a present value was replaced.
     */
    bool insert(const Key &key, Value value, int64_t timeout_ns, bool keep_longer) {
        if (m_expire_on_access) {
            remove_expired();
        }
        if (auto it = m_deadline_map.find(key); it != m_deadline_map.end()) {
            if (keep_longer) {
                timeout_ns = std::max(timeout_ns, it->second->second.timeout);
            }
            m_deadlines.erase(it->second);
            m_deadline_map.erase(it);
        }
        arm(key, timeout_ns);
        return Base::insert_entry(key, std::move(value));
    }

    Value *get(const Key &key) override {
        if (m_expire_on_access) {
            remove_expired();
        }
        Value *value = Base::get_entry(key);
        if (value != nullptr) {
            if (auto it = m_deadline_map.find(key); it != m_deadline_map.end()) {
                int64_t timeout = it->second->second.timeout;
                m_deadlines.erase(it->second);
                m_deadline_map.erase(it);
                arm(key, timeout);
            }
        }
        return value;
    }

    void erase(const Key &key) override {
        if (m_expire_on_access) {
            remove_expired();
        }
        drop_deadline(key);
        Base::erase_entry(key);
    }

    void clear() override {
        m_deadline_map.clear();
        m_deadlines.clear();
        Base::clear();
    }

    void on_remove(const Key &key) override {
        drop_deadline(key);
    }

    /**
     * As `LruCache::set_capacity` (no `on_remove`); the deadlines of the evicted entries go
     * with them. (The base form is not virtual: call this one on a time-out cache.)
     */
    void set_capacity(uint64_t capacity) {
        Base::change_capacity(capacity, [this](const Key &key) {
            drop_deadline(key);
        });
    }

    /** Removes every entry whose deadline is earlier than now; a deadline equal to now stays. */
    void remove_expired() {
        int64_t now = m_clock();
        while (!m_deadlines.empty() && m_deadlines.begin()->first < now) {
            auto node = m_deadlines.begin();
            const Key &key = node->second.key;
            Base::erase_entry(key);
            m_deadline_map.erase(key);
            m_deadlines.erase(node);
        }
    }

    [[nodiscard]] int64_t default_timeout() const {
        return m_default_timeout;
    }

private:
    struct Deadline {
        int64_t timeout;
        Key key;
    };
    // Equal deadlines keep their insertion order (multimap inserts at the upper bound).
    using Index = std::multimap<int64_t, Deadline>;

    void arm(const Key &key, int64_t timeout_ns) {
        auto node = m_deadlines.emplace(saturating_add(m_clock(), timeout_ns), Deadline{timeout_ns, key});
        m_deadline_map.emplace(key, node);
    }

    void drop_deadline(const Key &key) {
        if (auto it = m_deadline_map.find(key); it != m_deadline_map.end()) {
            m_deadlines.erase(it->second);
            m_deadline_map.erase(it);
        }
    }

    // A huge time-out means "practically never", not a deadline wrapped into the past.
    static int64_t saturating_add(int64_t a, int64_t b) {
        int64_t r;
        if (__builtin_add_overflow(a, b, &r)) {
            return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
        }
        return r;
    }

    int64_t m_default_timeout;
    bool m_expire_on_access;
    Clock m_clock;
    Index m_deadlines;
    std::unordered_map<Key, typename Index::iterator, Hash, KeyEqual> m_deadline_map;
};

} // namespace qv
