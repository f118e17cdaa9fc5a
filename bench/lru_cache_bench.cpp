/*
 * Measures insertion and lookup in two LRU caches at several capacities. Keys are built before
 * timing starts, which keeps string formatting out of the results, and the lookup benchmarks also
 * fill their cache first. Each timed loop walks the keys in a ring.
 */
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/lru_cache.h"

namespace {

std::vector<std::string> make_keys(size_t n) {
    std::vector<std::string> keys;
    keys.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        keys.push_back("host-" + std::to_string(i) + ".example");
    }
    return keys;
}

// Insertion into a full cache: every insert evicts; cost should not grow with the capacity.
void BM_LruCacheInsertEvicting(benchmark::State &state) {
    size_t capacity = size_t(state.range(0));
    // With capacity 128 the index wraps after 512 inserts, when key 0 is long evicted, so it goes
    // in as new instead of overwriting.
    std::vector<std::string> keys = make_keys(capacity * 4);
    qv::LruCache<std::string, int> cache(capacity);
    size_t i = 0;
    for (auto _ : state) {
        cache.insert(keys[i], int(i));
        i = (i + 1) % keys.size();
    }
}
BENCHMARK(BM_LruCacheInsertEvicting)->Arg(128)->Arg(4096)->Arg(65536);

void BM_LruCacheGetHit(benchmark::State &state) {
    size_t capacity = size_t(state.range(0));
    std::vector<std::string> keys = make_keys(capacity);
    qv::LruCache<std::string, int> cache(capacity);
    for (size_t i = 0; i < capacity; ++i) {
        cache.insert(keys[i], int(i));
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.get(keys[i]));
        // Keeping insertion order makes the next key the least recently used one, so no hit finds
        // its entry already the most recent.
        i = (i + 1) % keys.size();
    }
}
BENCHMARK(BM_LruCacheGetHit)->Arg(128)->Arg(65536);

// A hit in the time-out variant also re-arms the deadline (logarithmic).
void BM_LruTimeoutCacheGetHit(benchmark::State &state) {
    size_t capacity = size_t(state.range(0));
    // One key per slot: the fill evicts nothing, so lookups don't miss for lack of room.
    std::vector<std::string> keys = make_keys(capacity);
    qv::LruTimeoutCache<std::string, int> cache(capacity, 300'000'000'000);
    for (size_t i = 0; i < capacity; ++i) {
        cache.insert(keys[i], int(i));
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.get(keys[i]));
        i = (i + 1) % keys.size();
    }
}
BENCHMARK(BM_LruTimeoutCacheGetHit)->Arg(300)->Arg(65536);

} // namespace

BENCHMARK_MAIN();
