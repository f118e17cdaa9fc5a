// The filter rule tables on a generated list of 1,000,000 domain rules (hosts lines and
// adblock rules mixed): load and reload time, memory per rule, and match time per query
// against a std::unordered_set<std::string> of the same names.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "common/logger.h"
#include "filter.h"

namespace {

using qv::dns::dnsfilter::Filter;

constexpr size_t RULES = 1'000'000;

std::string rule_name(size_t i) {
    return "host" + std::to_string(i * 7919 % 1'000'003) + ".ads" + std::to_string(i % 97) + ".example";
}

struct Fixture {
    std::string path;
    std::vector<std::string> names;

    Fixture() {
        qv::Logger::set_log_level(qv::LOG_LEVEL_WARN);
        char tmpl[] = "/tmp/velmora_filter_bench_XXXXXX";
        int fd = ::mkstemp(tmpl);
        ::close(fd);
        path = tmpl;
        std::ofstream out(path, std::ios::trunc);
        out << "! generated list\n";
        names.reserve(RULES);
        for (size_t i = 0; i < RULES; ++i) {
            names.push_back(rule_name(i));
            if (i % 2 == 0) {
                out << "0.0.0.0 " << names.back() << "\n";
            } else {
                out << "||" << names.back() << "^\n";
            }
        }
    }
    ~Fixture() {
        ::unlink(path.c_str());
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

// Resident set size in bytes.
long rss_bytes() {
    long pages = 0;
    long resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f != nullptr) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(f);
    }
    return resident * ::sysconf(_SC_PAGESIZE);
}

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
        return std::hash<std::string_view>{}(s);
    }
};

Filter::FilterParams params() {
    return {1, fixture().path, false, 0};
}

void BM_FilterLoad(benchmark::State &state) {
    fixture();
    uint64_t used = 0;
    long rss_delta = 0;
    for (auto _ : state) {
        long before = rss_bytes();
        auto filter = std::make_unique<Filter>();
        used = filter->load(params(), 0).second;
        rss_delta = rss_bytes() - before;
        state.PauseTiming();
        filter.reset();
        state.ResumeTiming();
    }
    state.counters["memory_used_per_rule"] = double(used) / RULES;
    state.counters["rss_per_rule"] = double(rss_delta) / RULES;
}
BENCHMARK(BM_FilterLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

// A reload blocks every query of the proxy while it runs.
void BM_FilterReload(benchmark::State &state) {
    Filter filter;
    std::atomic<int64_t> left{0};
    filter.load(params(), left, 0);
    for (auto _ : state) {
        filter.update(left, 0);
    }
    state.counters["memory_used_per_rule"] = double(filter.memory_used()) / RULES;
}
BENCHMARK(BM_FilterReload)->Unit(benchmark::kMillisecond)->Iterations(3);

// The argument is the share of hits in percent; every hit reads its candidate line from the
// file again, a miss makes no system call.
void BM_FilterMatch(benchmark::State &state) {
    const auto &names = fixture().names;
    Filter filter;
    filter.load(params(), 0);
    std::vector<std::string> queries;
    for (size_t i = 0; i < 4096; ++i) {
        bool hit = int64_t(i % 100) < state.range(0);
        queries.push_back(hit ? "www." + names[i * 241 % RULES] : "miss" + std::to_string(i) + ".example");
    }
    size_t i = 0;
    size_t hits = 0;
    auto filter_start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        Filter::MatchContext context({queries[i % queries.size()], 1});
        filter.match(context);
        hits += context.rules.size();
        ++i;
    }
    double filter_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - filter_start).count();

    // The same queries against a set of the names, in the same run. The set answers the same
    // question as the tables: the name and each of its parent names are looked up.
    std::unordered_set<std::string, StringHash, std::equal_to<>> set(names.begin(), names.end());
    size_t found = 0;
    constexpr size_t SET_ROUNDS = 2'000'000;
    auto set_start = std::chrono::steady_clock::now();
    for (size_t k = 0; k < SET_ROUNDS; ++k) {
        std::string_view q = queries[k % queries.size()];
        found += set.count(q);
        for (size_t dot = q.find('.'); dot != std::string_view::npos; dot = q.find('.', dot + 1)) {
            found += set.count(q.substr(dot + 1));
        }
    }
    double set_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - set_start).count();
    double filter_per_query = filter_ns / double(std::max<size_t>(i, 1));
    double set_per_query = set_ns / SET_ROUNDS;
    state.counters["filter_ns_per_query"] = filter_per_query;
    state.counters["set_ns_per_query"] = set_per_query;
    state.counters["ratio"] = filter_per_query / set_per_query;
    // Both results are used, so neither loop can be optimised away.
    state.counters["rules_per_query"] = double(hits) / double(std::max<size_t>(i, 1));
    state.counters["set_found_per_query"] = double(found) / SET_ROUNDS;
}
BENCHMARK(BM_FilterMatch)->Unit(benchmark::kNanosecond)->Arg(0)->Arg(50)->Arg(100);

} // namespace

BENCHMARK_MAIN();
