/*
 * Checks the order, eviction and expiry rules of the LRU cache and of its variant with time-outs.
 * A thin subclass records the keys handed to on_remove, which tells evictions apart from other
 * ways of losing an entry. Time comes from a fake clock that moves only when a test advances it,
 * so deadlines can be hit to the nanosecond. Inserts and hits change the order of use, so the
 * sequence of calls in a test is part of what it checks.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/lru_cache.h"
#include "common/sock_addr_tag.h"

namespace {

// Nanoseconds in a second, the unit of the cache's clock and time-outs.
constexpr int64_t SEC = 1'000'000'000;

// Records the keys evicted to make room.
template <typename Base>
struct Recording : Base {
    using Base::Base;
    // The base method is still called, so recording is added to the base class's own handling and
    // does not replace it.
    void on_remove(const std::string &key) override {
        removed.push_back(key);
        Base::on_remove(key);
    }
    std::vector<std::string> removed;
};

using Cache = Recording<qv::LruCache<std::string, int>>;
using TimeoutCache = Recording<qv::LruTimeoutCache<std::string, int>>;

// Lists the keys from most to least recently used, the order in which for_each walks. Returning
// true keeps the walk going.
std::vector<std::string> keys_in_order(qv::LruCache<std::string, int> &cache) {
    std::vector<std::string> keys;
    cache.for_each([&](const std::string &k, int &) {
        keys.push_back(k);
        return true;
    });
    return keys;
}

TEST(LruCache, PresentKeyInFullCacheIsReplacedWithoutEviction) {
    Cache cache(3);
    EXPECT_TRUE(cache.insert("a", 1));
    EXPECT_TRUE(cache.insert("b", 2));
    EXPECT_TRUE(cache.insert("c", 3));
    // False means the key was already there. Its value is replaced and it moves to the front, and
    // as the number of entries stays at 3 nothing has to be evicted.
    EXPECT_FALSE(cache.insert("a", 10));
    EXPECT_TRUE(cache.removed.empty());
    EXPECT_EQ(keys_in_order(cache), (std::vector<std::string>{"a", "c", "b"}));
    ASSERT_NE(cache.get("a"), nullptr);
    EXPECT_EQ(*cache.get("a"), 10);
}

TEST(LruCache, NewKeyEvictsLeastRecentlyUsedAndGetCountsAsUse) {
    Cache cache(3);
    cache.insert("a", 1);
    cache.insert("b", 2);
    cache.insert("c", 3);
    ASSERT_NE(cache.get("a"), nullptr); // "b" is now the least recently used
    EXPECT_TRUE(cache.insert("d", 4));
    EXPECT_EQ(cache.removed, std::vector<std::string>{"b"});
    EXPECT_EQ(cache.get("b"), nullptr);
    EXPECT_EQ(cache.size(), 3u);
    // Before the insert the order was a, c, b because of the hit on "a". "b" fell off the end and
    // "d" came in at the front.
    EXPECT_EQ(keys_in_order(cache), (std::vector<std::string>{"d", "a", "c"}));
}

TEST(LruCache, MakeLeastRecentPutsEntryNextForEviction) {
    Cache cache(3);
    cache.insert("a", 1);
    cache.insert("b", 2);
    cache.insert("c", 3);
    // From c, b, a the entry moves to the far end, giving b, a, c, so the newest insert becomes
    // the next one to go. An absent key is reported with false and is not added.
    EXPECT_TRUE(cache.make_least_recent("c"));
    EXPECT_FALSE(cache.make_least_recent("x"));
    EXPECT_EQ(keys_in_order(cache), (std::vector<std::string>{"b", "a", "c"}));
    cache.insert("d", 4);
    EXPECT_EQ(cache.removed, (std::vector<std::string>{"c"}));
}

TEST(LruCache, EraseClearAndSetCapacityDoNotCallOnRemove) {
    Cache cache(4);
    for (auto k : {"a", "b", "c", "d"}) {
        cache.insert(k, 0);
    }
    cache.erase("d");
    cache.erase("absent");
    EXPECT_EQ(keys_in_order(cache), (std::vector<std::string>{"c", "b", "a"}));

    // After the erase the order is c, b, a, so shrinking to 2 drops "a". on_remove stays silent,
    // as it does for erase and clear; it reports only keys pushed out by an insert.
    cache.set_capacity(2); // drops the least recently used
    EXPECT_EQ(keys_in_order(cache), (std::vector<std::string>{"c", "b"}));
    cache.set_capacity(10);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.capacity(), 10u);

    cache.clear();
    EXPECT_TRUE(cache.empty());
    EXPECT_TRUE(cache.removed.empty());
}

TEST(LruCache, ForEachStopsAtFirstFalse) {
    qv::LruCache<std::string, int> cache(128);
    for (int i = 0; i < 5; ++i) {
        cache.insert(std::to_string(i), i);
    }
    std::vector<int> seen;
    cache.for_each([&](const std::string &, int &v) {
        seen.push_back(v);
        // The entry for which the callback returns false has already been visited, so 2 is in the
        // result while 1 and 0 are not.
        return v != 2;
    });
    EXPECT_EQ(seen, (std::vector<int>{4, 3, 2}));
}

TEST(LruCache, ZeroCapacityKeepsOnlyNewest) {
    // A capacity of 0 does not refuse entries: the insert evicts what is there and still stores
    // the new one, so the cache behaves as if it held one.
    Cache cache(0);
    EXPECT_TRUE(cache.insert("a", 1));
    EXPECT_TRUE(cache.insert("b", 2));
    EXPECT_EQ(cache.removed, std::vector<std::string>{"a"});
    EXPECT_EQ(cache.size(), 1u);
}

// fn() hands out a lambda that holds `this`, so the clock must outlive the cache and stay where it
// is. The tests declare it before the cache, which makes it the last to be destroyed.
struct FakeClock {
    int64_t now = 1000 * SEC;
    qv::LruTimeoutCache<std::string, int>::Clock fn() {
        return [this] {
            return now;
        };
    }
};

TEST(LruTimeoutCache, DeadlineEqualToNowStaysOneNanosecondEarlierGoes) {
    FakeClock clock;
    TimeoutCache cache(10, 60 * SEC, true, clock.fn());
    cache.insert("a", 1);
    clock.now += 60 * SEC; // deadline == now
    ASSERT_NE(cache.get("a"), nullptr);
    // the hit re-armed "a" for 60 s from now
    clock.now += 60 * SEC + 1;
    // The access itself drops the expired entry. This is not an eviction, so on_remove is not
    // called.
    EXPECT_EQ(cache.get("a"), nullptr);
    EXPECT_TRUE(cache.empty());
    EXPECT_TRUE(cache.removed.empty());
}

TEST(LruTimeoutCache, ReadEveryFiftySecondsNeverExpires) {
    FakeClock clock;
    qv::LruTimeoutCache<std::string, int> cache(10, 60 * SEC, true, clock.fn());
    cache.insert("kept", 1);
    cache.insert("idle", 2);
    // The gap of 50 s is shorter than the 60 s time-out, so each hit sets a new deadline in time
    // and "kept" lives through 500 s. "idle" runs out at 60 s and is gone by the second read, at
    // 100 s.
    for (int i = 0; i < 10; ++i) {
        clock.now += 50 * SEC;
        ASSERT_NE(cache.get("kept"), nullptr) << i;
    }
    EXPECT_EQ(cache.size(), 1u); // "idle" went at the first access after 60 s
    EXPECT_EQ(cache.get("idle"), nullptr);
}

TEST(LruTimeoutCache, KeepLongerKeepsTheLargerTimeoutAndRestartsDeadline) {
    struct Case {
        bool keep_longer;
        int64_t survives_until; // seconds after the re-insert
    };
    // "a" starts with 60 s and is inserted again 30 s later with 10 s. With keep_longer the larger
    // value, 60 s, counts from the second insert, so the entry lasts until second 90; without it
    // the new 10 s apply and it lasts until second 40.
    for (auto c : {Case{true, 60}, Case{false, 10}}) {
        SCOPED_TRACE(c.keep_longer);
        FakeClock clock;
        qv::LruTimeoutCache<std::string, int> cache(10, 60 * SEC, true, clock.fn());
        cache.insert("a", 1, 60 * SEC, false);
        clock.now += 30 * SEC;
        EXPECT_FALSE(cache.insert("a", 2, 10 * SEC, c.keep_longer));
        clock.now += c.survives_until * SEC;
        // Expiry is triggered without get(), because a hit would restart the deadline being
        // measured. At the exact deadline the entry stays, and one nanosecond later it goes.
        cache.remove_expired();
        EXPECT_EQ(cache.size(), 1u);
        clock.now += 1;
        cache.remove_expired();
        EXPECT_EQ(cache.size(), 0u);
    }
}

TEST(LruTimeoutCache, InsertingAnExpiredKeyCountsAsNew) {
    FakeClock clock;
    qv::LruTimeoutCache<std::string, int> cache(10, SEC, true, clock.fn());
    EXPECT_TRUE(cache.insert("a", 1));
    EXPECT_FALSE(cache.insert("a", 2));
    clock.now += SEC + 1;
    // Expired entries have to be dropped before the key is looked up, or the stale "a" would make
    // this insert return false.
    EXPECT_TRUE(cache.insert("a", 3));
    EXPECT_EQ(*cache.get("a"), 3);
}

TEST(LruTimeoutCache, EvictionTakesTheDeadlineWithIt) {
    FakeClock clock;
    TimeoutCache cache(2, 60 * SEC, true, clock.fn());
    cache.insert("a", 1, 10 * SEC, false);
    cache.insert("b", 2);
    cache.insert("c", 3); // evicts "a"
    EXPECT_EQ(cache.removed, std::vector<std::string>{"a"});
    // Re-adding "a" must not inherit the old 10 s time-out through keep-longer.
    cache.insert("a", 4, 5 * SEC, true); // evicts "b"
    // This is past the 5 s given to the new "a" but short of the 10 s of the evicted one, so a
    // leftover deadline would show as a hit. "c" has the default 60 s and remains.
    clock.now += 5 * SEC + 1;
    EXPECT_EQ(cache.get("a"), nullptr);
    EXPECT_NE(cache.get("c"), nullptr);
}

// Each way of removing an entry takes its deadline along: a key added again with keep-longer
// must not inherit the old, longer time-out.
TEST(LruTimeoutCache, EraseClearAndSetCapacityDropDeadlines) {
    using Remove = void (*)(TimeoutCache &);
    // The lambdas capture nothing and so convert to plain function pointers. They return void,
    // which the ASSERT macros inside them require.
    const std::pair<const char *, Remove> removals[] = {
            {"erase", [](TimeoutCache &c) { c.erase("a"); }},
            {"clear", [](TimeoutCache &c) { c.clear(); }},
            {"set_capacity", [](TimeoutCache &c) {
                 ASSERT_NE(c.get("b"), nullptr); // "a" is now the least recently used
                 c.set_capacity(1);
                 ASSERT_EQ(c.size(), 1u);
                 // Room is made again so that putting "a" back does not evict "b", which would add
                 // a key to `removed`.
                 c.set_capacity(10);
             }},
    };
    for (auto [name, remove] : removals) {
        SCOPED_TRACE(name);
        FakeClock clock;
        TimeoutCache cache(10, 60 * SEC, true, clock.fn());
        cache.insert("a", 1, 100 * SEC, false);
        cache.insert("b", 2, 100 * SEC, false);
        remove(cache);
        // True proves that the entry itself was gone. The clock then passes 5 s but not 100 s, so
        // "a" would still be found if the old time-out had been kept.
        EXPECT_TRUE(cache.insert("a", 3, 5 * SEC, true));
        clock.now += 5 * SEC + 1;
        EXPECT_EQ(cache.get("a"), nullptr);
        EXPECT_TRUE(cache.removed.empty());
    }
}

TEST(LruTimeoutCache, HugeTimeoutDoesNotWrap) {
    FakeClock clock;
    // The clock already stands at 1000 s, so adding this time-out to it would overflow int64_t.
    // The deadline has to stop at the largest value instead of turning negative and expiring at
    // once.
    qv::LruTimeoutCache<std::string, int> cache(10, INT64_MAX, true, clock.fn());
    cache.insert("a", 1);
    clock.now += 1000 * SEC;
    EXPECT_NE(cache.get("a"), nullptr);
}

TEST(LruTimeoutCache, SockAddrTagKeys) {
    qv::LruTimeoutCache<qv::SockAddrTag, std::string> cache(512, 60 * SEC);
    qv::SocketAddress a("10.0.0.1:53");
    EXPECT_TRUE(cache.insert({a, "x"}, "one"));
    EXPECT_TRUE(cache.insert({a, "y"}, "two"));
    EXPECT_TRUE(cache.insert({qv::SocketAddress("10.0.0.1:54"), "x"}, "three"));
    // A separately built address with the same IP and port, together with the same tag, is the
    // same key. A change in either the port or the tag makes a new one.
    EXPECT_FALSE(cache.insert({qv::SocketAddress("10.0.0.1:53"), "x"}, "four"));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(*cache.get({a, "x"}), "four");
}

TEST(WithMtx, GuardsAValue) {
    // The first braces hold the cache's arguments and the second default-construct the mutex.
    // `val` can be reached without the lock, so taking `mtx` first is up to the caller.
    qv::WithMtx<qv::LruTimeoutCache<std::string, int>> shared{{300, 300 * SEC}, {}};
    std::scoped_lock l(shared.mtx);
    EXPECT_TRUE(shared.val.insert("x", 1));
    EXPECT_EQ(*shared.val.get("x"), 1);
}

} // namespace
