// Address keys on the connection path: exclusion-set lookups by CIDR range, socket address
// parsing, and hashing for hash-table keys.
#include <set>
#include <unordered_set>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/cidr_range.h"
#include "common/socket_address.h"

static std::set<qv::CidrRange> make_exclusions(int count) {
    std::set<qv::CidrRange> set;
    for (int i = 0; i < count; ++i) {
        set.emplace(fmt::format("{}.{}.0.0/16", 10 + i / 256, i % 256));
    }
    return set;
}

static void BM_CidrSetLookup(benchmark::State &state) {
    auto set = make_exclusions(int(state.range(0)));
    const uint8_t probe_bytes[4] = {10, 77, 1, 2};
    for (auto _ : state) {
        qv::CidrRange probe(qv::Uint8View{probe_bytes, 4}, 32);
        auto [first, last] = set.equal_range(probe);
        bool found = false;
        for (auto it = first; it != last && !found; ++it) {
            found = it->contains(probe);
        }
        // Uses the result, so that the compiler can't drop the lookup as dead code.
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_CidrSetLookup)->Arg(16)->Arg(1024);

static void BM_SocketAddressParse(benchmark::State &state) {
    const char *texts[] = {"192.168.5.7:443", "[2001:db8::1]:443", "fe80::1%1"};
    const char *text = texts[state.range(0)];
    for (auto _ : state) {
        qv::SocketAddress addr{std::string_view{text}};
        benchmark::DoNotOptimize(addr);
    }
}
// Both ends are included: 0, 1 and 2 index the three texts, so this range must stay in step with
// the array.
BENCHMARK(BM_SocketAddressParse)->DenseRange(0, 2);

static void BM_SocketAddressHashSet(benchmark::State &state) {
    std::unordered_set<qv::SocketAddress> set;
    for (int i = 0; i < 1000; ++i) {
        set.insert(qv::SocketAddress(fmt::format("10.0.{}.{}", i / 256, i % 256), uint16_t(i)));
    }
    // Repeats the entry inserted at i = 300 (300 / 256 = 1, 300 % 256 = 44, port 300), so the
    // lookup timed is of a key that is present.
    qv::SocketAddress probe("10.0.1.44", 300);
    for (auto _ : state) {
        benchmark::DoNotOptimize(set.count(probe));
    }
}
BENCHMARK(BM_SocketAddressHashSet);

BENCHMARK_MAIN();
