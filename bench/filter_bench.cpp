// The filter rule tables on a generated list of 1,000,000 domain rules (hosts lines and
// adblock rules mixed): load and reload time, memory per rule, and match time per query
// against a std::unordered_set<std::string> of the same names. Then a realistic mixed list of
// 100,000 rules matched through the engine (DnsFilter::create and DnsFilter::match): CPU time
// per miss, per miss of a name holding the list's common words, and per single-rule hit.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "common/logger.h"
#include "dns/proxy/filter/dnsfilter.h"
#include "filter/engine.h"
#include "filter/filter.h"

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

// The mixed list: names under real prefixes, mostly "||d^", hosts and domain lines, with 2 %
// exceptions, 1.5 % modifiers, 1 % wildcard rules, 42 expressions, 50 networks and comments.
constexpr size_t MIXED_RULES = 100'000;
constexpr const char *PREFIXES[] = {"ads", "ad", "track", "stats", "pixel", "metrics", "analytics", "telemetry",
        "banner", "click", "log", "events", "tag", "beacon", "promo", "affiliate", "count", "collect", "cdn", "img"};
constexpr const char *TLDS[] = {"com", "net", "org", "io", "info", "co.uk", "de", "ru", "xyz", "tv"};

struct Random {
    uint64_t state;
    uint32_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return uint32_t(state >> 33);
    }
    size_t below(size_t n) {
        return next() % n;
    }
};

// Letters and a few digits, 6-13 characters: as varied as real registered names.
std::string site_name(Random &random) {
    std::string out;
    size_t n = 5 + random.below(7);
    for (size_t i = 0; i < n; ++i) {
        out += char('a' + random.below(26));
    }
    if (random.below(3) == 0) {
        out += std::to_string(random.below(100));
    }
    return out;
}

struct MixedFixture {
    std::string path;
    /** Names of the plain rules, each matched by exactly one rule. */
    std::vector<std::string> hit_names;
    /** Random names no rule matches; and such names holding the list's prefixes. */
    std::vector<std::string> miss_names;
    std::vector<std::string> common_miss_names;
    size_t rules = 0;

    MixedFixture() {
        qv::Logger::set_log_level(qv::LOG_LEVEL_WARN);
        char tmpl[] = "/tmp/velmora_mixed_bench_XXXXXX";
        int fd = ::mkstemp(tmpl);
        ::close(fd);
        path = tmpl;
        std::ofstream out(path, std::ios::trunc);
        out << "! Title: generated mixed list\n! Expires: 1 day\n";
        Random random{42};
        std::unordered_set<std::string> used;
        auto fresh_name = [&](bool with_prefix) {
            while (true) {
                std::string site = site_name(random) + "." + TLDS[random.below(std::size(TLDS))];
                std::string name = with_prefix ? std::string(PREFIXES[random.below(std::size(PREFIXES))]) + "." + site : site;
                if (used.insert(name).second) {
                    return name;
                }
            }
        };
        for (size_t i = 0; i < 42; ++i) {
            std::string site = site_name(random);
            switch (i % 6) {
            case 0: out << "/^" << PREFIXES[i % std::size(PREFIXES)] << "[0-9]+\\." << site << "\\.com$/\n"; break;
            case 1: out << "/" << site << "-(ads|track)\\.net/\n"; break;
            case 2: out << "/^(www\\.)?" << site << "[0-9]?\\.(com|net)$/\n"; break;
            case 3: out << "/[a-z]+-" << site << "\\.xyz/$important\n"; break;
            case 4: out << "/^ad[sx]?[0-9]{1,3}\\." << site << "/\n"; break;
            default: out << "/" << site << "\\d+\\.info/\n"; break;
            }
            ++rules;
        }
        for (size_t i = 0; i < 50; ++i) {
            out << "198." << (18 + i % 2) << "." << i * 5 << ".0/24\n";
            ++rules;
        }
        while (rules < MIXED_RULES) {
            size_t kind = random.below(1000);
            if (kind < 10) {
                out << "! section " << rules << "\n";
                continue;
            }
            if (kind < 20) {
                // 1 % wildcard rules
                std::string site = site_name(random);
                const char *prefix = PREFIXES[random.below(std::size(PREFIXES))];
                switch (random.below(3)) {
                case 0: out << "||" << prefix << "*." << site << ".com^\n"; break;
                case 1: out << "||" << site << "*.net^\n"; break;
                default: out << "||" << prefix << "-*." << site << ".org^\n"; break;
                }
            } else if (kind < 40) {
                out << "@@||" << fresh_name(true) << "^\n";
            } else if (kind < 55) {
                std::string name = fresh_name(true);
                switch (random.below(5)) {
                case 0: out << "||" << name << "^$important\n"; break;
                case 1: out << "||" << name << "^$dnstype=AAAA|HTTPS\n"; break;
                case 2: out << "||" << name << "^$denyallow=safe." << name << "\n"; break;
                case 3: out << "||" << name << "^$dnsrewrite=192.0.2.1\n"; break;
                default: out << "||" << name << "^\n||" << name << "^$badfilter\n"; ++rules; break;
                }
            } else {
                std::string name = fresh_name(random.below(4) != 0);
                size_t form = random.below(10);
                switch (form) {
                case 0:
                case 1:
                case 2: out << "0.0.0.0 " << name << "\n"; break;
                case 3: out << name << "\n"; break;
                default: out << "||" << name << "^\n"; break;
                }
                if (hit_names.size() < 4096 && random.below(8) == 0) {
                    // A subdomain only where the rule covers subdomains.
                    hit_names.push_back(form >= 4 && random.below(2) ? "www." + name : name);
                }
            }
            ++rules;
        }
        out.close();
        // Dated back, as a list downloaded a while before: one written within the last seconds is
        // checked at every query (its writer may not be done), which is not the steady state here.
        timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        for (size_t i = 0; i < 4096; ++i) {
            miss_names.push_back(fresh_name(false));
            used.erase(miss_names.back());
            std::string common = std::string(PREFIXES[i % std::size(PREFIXES)]) + "." + fresh_name(false);
            used.erase(common);
            common_miss_names.push_back(common);
        }
        // Address literals miss the networks too.
        for (size_t i = 0; i < 256; ++i) {
            miss_names[i * 16] = i % 2 ? "203.0.113." + std::to_string(i) : "2001:db8::" + std::to_string(i);
        }
    }
    ~MixedFixture() {
        ::unlink(path.c_str());
    }
};

MixedFixture &mixed_fixture() {
    static MixedFixture f;
    return f;
}

int64_t thread_cpu_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// CPU nanoseconds per query over `rounds` queries of `names`; `found` counts the rules.
double engine_ns(const qv::dns::DnsFilter::Handle &handle, const std::vector<std::string> &names, size_t rounds,
        size_t &found) {
    int64_t start = thread_cpu_ns();
    for (size_t k = 0; k < rounds; ++k) {
        found += qv::dns::DnsFilter::match(handle, {names[k % names.size()], 1}).size();
    }
    return double(thread_cpu_ns() - start) / double(rounds);
}

double hashset_ns(const std::unordered_set<std::string, StringHash, std::equal_to<>> &set,
        const std::vector<std::string> &names, size_t rounds, size_t &found) {
    int64_t start = thread_cpu_ns();
    for (size_t k = 0; k < rounds; ++k) {
        std::string_view q = names[k % names.size()];
        found += set.count(q);
        for (size_t dot = q.find('.'); dot != std::string_view::npos; dot = q.find('.', dot + 1)) {
            found += set.count(q.substr(dot + 1));
        }
    }
    return double(thread_cpu_ns() - start) / double(rounds);
}

// Goals: miss_ns and common_miss_ns at most 1000, hit_ns at most 2000, bytes_per_rule at most
// 40; the ratios against the hash set are printed beside them. A hit makes one system call
// (the change check) and, when its line is not in the cache, a second (the read).
void BM_MixedListEngineMatch(benchmark::State &state) {
    MixedFixture &f = mixed_fixture();
    long rss_before = rss_bytes();
    auto [handle, warning] = qv::dns::DnsFilter::create({{{1, f.path, false, 0}}, 0});
    long rss_delta = rss_bytes() - rss_before;
    if (handle == nullptr) {
        state.SkipWithError("the mixed list did not load");
        return;
    }
    std::unordered_set<std::string, StringHash, std::equal_to<>> set;
    for (const std::string &name : f.hit_names) {
        set.insert(name.starts_with("www.") ? name.substr(4) : name);
    }
    for (size_t i = 0; set.size() < f.rules; ++i) {
        set.insert("filler" + std::to_string(i) + ".example");
    }
    constexpr size_t ROUNDS = 200'000;
    size_t found = 0;
    size_t hits = 0;
    double miss = 0;
    double common = 0;
    double hit = 0;
    double cold_hit = 0;
    // Hits met again (their lines in the parsed-line cache), and hits over 4096 rules, most of
    // whose lines are read and parsed again.
    std::vector<std::string> hot_hits(f.hit_names.begin(), f.hit_names.begin() + 64);
    for (auto _ : state) {
        miss = engine_ns(handle, f.miss_names, ROUNDS, found);
        common = engine_ns(handle, f.common_miss_names, ROUNDS, found);
        hit = engine_ns(handle, hot_hits, ROUNDS, hits);
        cold_hit = engine_ns(handle, f.hit_names, ROUNDS, hits);
    }
    // The rules found for every name, as one figure: the same list must find the same rules.
    uint64_t digest = 0;
    for (const auto *names : {&f.hit_names, &f.miss_names, &f.common_miss_names}) {
        for (const std::string &name : *names) {
            for (const auto &rule : qv::dns::DnsFilter::match(handle, {name, 1})) {
                digest = (digest * 31 + qv::dns::dnsfilter::domain_hash(rule.text)) % 1'000'000'007;
            }
        }
    }
    size_t set_found = 0;
    double set_miss = hashset_ns(set, f.miss_names, ROUNDS, set_found);
    double set_common = hashset_ns(set, f.common_miss_names, ROUNDS, set_found);
    double set_hit = hashset_ns(set, f.hit_names, ROUNDS, set_found);
    state.counters["miss_ns"] = miss;
    state.counters["common_miss_ns"] = common;
    state.counters["hit_ns"] = hit;
    state.counters["cold_hit_ns"] = cold_hit;
    // No limit: what is left is minus what the tables take.
    state.counters["bytes_per_rule"] = double(-handle->memory_left()) / double(f.rules);
    state.counters["rss_per_rule"] = double(rss_delta) / double(f.rules);
    state.counters["miss_vs_hashset"] = miss / set_miss;
    state.counters["common_miss_vs_hashset"] = common / set_common;
    state.counters["hit_vs_hashset"] = hit / set_hit;
    // Both results are used, so no loop can be optimised away; misses find nothing.
    state.counters["miss_rules"] = double(found);
    state.counters["hit_rules_per_query"] = double(hits) / double(2 * ROUNDS * state.iterations());
    state.counters["set_found"] = double(set_found);
    state.counters["rules_digest"] = double(digest);
}
BENCHMARK(BM_MixedListEngineMatch)->Unit(benchmark::kMillisecond)->Iterations(1);

// Lists built to make matching costly, each against ten names: 1,000 expressions of exponential
// cost that every name is tried against; 5,000 expressions sharing one shortcut key, each read,
// parsed and compiled again when a name holds it; a hosts line of 500,000 names and a rule
// excepting 500,000 domains (refused at load for their length). Goal: each under 5 ms of CPU per
// query, the first queries included (`*_max_ns`: the costliest of the first 30).
struct HostileList {
    std::string path;
    std::vector<std::string> names;

    template <typename Write>
    explicit HostileList(Write write) {
        char tmpl[] = "/tmp/velmora_hostile_bench_XXXXXX";
        int fd = ::mkstemp(tmpl);
        ::close(fd);
        path = tmpl;
        std::ofstream out(path, std::ios::trunc);
        write(out, names);
    }
    ~HostileList() {
        ::unlink(path.c_str());
    }
};

// The mean CPU time of `rounds` matches of `name(k)` in the list at `path`, and the costliest
// of the first `first` of them; nothing when the list does not load.
struct MatchCost {
    double mean_ns = 0;
    double max_ns = 0;
};

template <typename Name>
std::optional<MatchCost> time_matches(const std::string &path, size_t rounds, size_t first, Name name) {
    auto [handle, warning] = qv::dns::DnsFilter::create({{{1, path, false, 0}}, 0});
    if (handle == nullptr) {
        return std::nullopt;
    }
    size_t found = 0;
    int64_t total = 0;
    int64_t max = 0;
    for (size_t k = 0; k < rounds; ++k) {
        int64_t start = thread_cpu_ns();
        found += qv::dns::DnsFilter::match(handle, {name(k), 1}).size();
        int64_t spent = thread_cpu_ns() - start;
        total += spent;
        if (k < first) {
            max = std::max(max, spent);
        }
    }
    benchmark::DoNotOptimize(found);
    return MatchCost{double(total) / double(rounds), double(max)};
}

// Times each row's list (`name(row, k)` the k-th name) and reports its `_ns` and `_max_ns`.
template <typename Row, size_t N, typename Name>
void time_rows(benchmark::State &state, Row (&rows)[N], size_t rounds, size_t first, Name name) {
    std::optional<MatchCost> costs[N];
    for (auto _ : state) {
        for (size_t i = 0; i < N; ++i) {
            costs[i] = time_matches(rows[i].list->path, rounds, first, [&](size_t k) -> const std::string & {
                return name(rows[i], k);
            });
            if (!costs[i]) {
                state.SkipWithError("a list did not load");
                return;
            }
        }
    }
    for (size_t i = 0; i < N; ++i) {
        state.counters[std::string(rows[i].name) + "_ns"] = costs[i]->mean_ns;
        state.counters[std::string(rows[i].name) + "_max_ns"] = costs[i]->max_ns;
    }
}

void BM_HostileListsEngineMatch(benchmark::State &state) {
    qv::Logger::set_log_level(qv::LOG_LEVEL_ERROR);
    HostileList leftovers([](std::ofstream &out, std::vector<std::string> &names) {
        out << "||listed.example^\n";
        for (int i = 1; i <= 1000; ++i) {
            out << "/^(\\w|\\w\\w)+\\d{1," << i << "}$/\n";
        }
        for (int i = 0; i < 10; ++i) {
            names.push_back("contentdeliverynetworkedge" + std::to_string(i) + "x.example.org");
        }
    });
    HostileList shared_key([](std::ofstream &out, std::vector<std::string> &names) {
        for (int i = 0; i < 5000; ++i) {
            out << "/^[a-z]{" << 1 + i % 64 << "}[0-9]+\\.cdn\\.example$/\n";
        }
        for (int i = 0; i < 10; ++i) {
            names.push_back("www" + std::to_string(i) + ".shop.example.com");
        }
    });
    HostileList long_lines([](std::ofstream &out, std::vector<std::string> &names) {
        out << "0.0.0.0";
        for (int i = 0; i < 500'000; ++i) {
            out << " n" << i << ".example";
        }
        out << "\n||example^$denyallow=";
        for (int i = 0; i < 500'000; ++i) {
            out << (i != 0 ? "|d" : "d") << i << ".example";
        }
        out << "\n";
        for (int i = 0; i < 10; ++i) {
            names.push_back("n" + std::to_string(i * 49'999) + ".example");
        }
    });
    constexpr size_t ROUNDS = 300;
    constexpr size_t FIRST = 30;
    struct Row {
        const char *name;
        HostileList *list;
    } rows[] = {{"leftovers", &leftovers}, {"shared_key", &shared_key}, {"long_lines", &long_lines}};
    time_rows(state, rows, ROUNDS, FIRST, [](const Row &row, size_t k) -> const std::string & {
        return row.list->names[k % row.list->names.size()];
    });
}
BENCHMARK(BM_HostileListsEngineMatch)->Unit(benchmark::kMillisecond)->Iterations(1);

// Lists whose rules share a few short pieces, against ten ordinary names, some holding the
// pieces: 700,000 rules of two 2-character pieces, 1,000,000 of a 4-character and a 2-character
// piece, 2,000,000 copies of one rule for a top-level domain that the query's type never meets.
// Goal: per list, the mean CPU time per match at most 1 ms and the costliest at most 2 ms.
void BM_CostlyShapesEngineMatch(benchmark::State &state) {
    qv::Logger::set_log_level(qv::LOG_LEVEL_ERROR);
    const char *alnum = "abcdefghijklmnopqrstuvwxyz0123456789";
    HostileList short_pieces([&](std::ofstream &out, std::vector<std::string> &) {
        for (int i = 0; i < 700'000; ++i) {
            out << "zq*" << alnum[i % 36] << alnum[i / 36 % 36] << "\n";
        }
    });
    HostileList shared_piece([&](std::ofstream &out, std::vector<std::string> &) {
        for (int i = 0; i < 1'000'000; ++i) {
            out << "exam*" << alnum[i % 36] << alnum[i / 36 % 36] << "\n";
        }
    });
    HostileList one_domain([](std::ofstream &out, std::vector<std::string> &) {
        for (int i = 0; i < 2'000'000; ++i) {
            out << "||com^$dnstype=TYPE65280\n";
        }
    });
    const std::vector<std::string> names = {"www.example.com", "mail.google.com", "zqk.example.net",
            "cdn.jsdelivr.net", "api.github.com", "static.zqwq.org", "news.bbc.co.uk", "docs.example.org",
            "login.microsoftonline.com", "images.examplecdn.com"};
    constexpr size_t ROUNDS = 100;
    struct Row {
        const char *name;
        HostileList *list;
    } rows[] = {{"short_pieces", &short_pieces}, {"shared_piece", &shared_piece}, {"one_domain", &one_domain}};
    time_rows(state, rows, ROUNDS, ROUNDS, [&names](const Row &, size_t k) -> const std::string & {
        return names[k % names.size()];
    });
}
BENCHMARK(BM_CostlyShapesEngineMatch)->Unit(benchmark::kMillisecond)->Iterations(1);

// Rules whose modifiers list many items, one line each up to the longest a load takes, for a
// top-level domain every name below it meets: a `$dnstype` list of ~7,200 distinct types none of
// which the query asks, and a `$denyallow` list of ~7,200 domains none of which the name is under,
// matched by ordinary names and by a name of 120 labels. Goal as for the shapes above: per list,
// the mean CPU time per match at most 1 ms and the costliest at most 2 ms.
void BM_CostlyModifiersEngineMatch(benchmark::State &state) {
    qv::Logger::set_log_level(qv::LOG_LEVEL_ERROR);
    constexpr size_t LINE = 64'000;
    auto long_line = [](std::ofstream &out, const std::string &head, auto item) {
        std::string line = head;
        for (int n = 0;; ++n) {
            std::string next = item(n);
            if (line.size() + next.size() + 1 > LINE) {
                break;
            }
            line += (n == 0 ? "" : "|") + next;
        }
        out << line << "\n";
    };
    HostileList dnstype([&](std::ofstream &out, std::vector<std::string> &) {
        for (int k = 0; k < 4; ++k) {
            long_line(out, "||com^$dnstype=", [k](int n) {
                return "TYPE" + std::to_string(2 + k + n);
            });
        }
    });
    HostileList denyallow([&](std::ofstream &out, std::vector<std::string> &) {
        for (int k = 0; k < 4; ++k) {
            long_line(out, "||com^$denyallow=", [k](int n) {
                return "d" + std::to_string(n) + ".x" + std::to_string(k);
            });
        }
    });
    std::string labels;
    for (int i = 0; i < 120; ++i) {
        labels += "a.";
    }
    const std::vector<std::string> names = {"www.example.com", "api.github.com", "images.examplecdn.com",
            "login.microsoftonline.com", labels + "example.com"};
    constexpr size_t ROUNDS = 20;
    struct Row {
        const char *name;
        HostileList *list;
        size_t first_name;
        size_t name_count;
    } rows[] = {{"dnstype", &dnstype, 0, 4}, {"denyallow", &denyallow, 0, 4},
            {"denyallow_long_name", &denyallow, 4, 1}};
    time_rows(state, rows, ROUNDS, ROUNDS, [&names](const Row &row, size_t k) -> const std::string & {
        return names[row.first_name + k % row.name_count];
    });
}
BENCHMARK(BM_CostlyModifiersEngineMatch)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
