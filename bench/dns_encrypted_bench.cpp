// Encrypted DNS on loopback, side by side in one run against one local-data unbound:
// - dnsperf (-m udp, dot, doh; -l bounded) sending the same queries to the same server, a
//   reference for what the server and transports give;
// - our upstreams (plain UDP, DoT, DoH over HTTP/2) with the same queries and concurrency;
// - our DoH over HTTP/3 against our own DoH3 test server (which forwards to the same
//   unbound), labelled as such: no packaged server speaks DoH3.
// Counters: `qps` (answered queries per second) and `median_ms` (median latency; dnsperf
// reports no median, so its rows give `avg_ms` instead).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../dns/upstream/test/doh_test_peers.h"
#include "dns/upstream/dns_message.h"
#include "doh3_test_server.h"

using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

constexpr int NAMES = 100;
constexpr int CONCURRENCY = 20;
// One measured pass sends 100 * 20 = 2000 queries, so each of the 100 names is asked 20 times.
constexpr int ROUNDS = 100;
constexpr int DNSPERF_SECONDS = 3;

// Members are destroyed in reverse order: the DoH3 server goes before the unbound it forwards to,
// and both go before the PKI they were given.
struct Peers {
    TestPki pki;
    std::unique_ptr<UnboundTls> unbound;
    std::unique_ptr<qv::test::Doh3TestServer> doh3;
    TempDir dir;
    std::string queries_file;
    bool ok = false;

    Peers() {
        std::vector<std::string> data;
        for (int i = 0; i < NAMES; ++i) {
            data.push_back(fmt::format("n{}.test. A 192.0.2.{}", i, i % 250 + 1));
        }
        unbound = std::make_unique<UnboundTls>(pki, data);
        qv::test::Doh3TestServer::Options options;
        options.cert_file = pki.file("chain.pem");
        options.key_file = pki.file("leaf.key");
        // Needs the unbound object made above, since its port is read here.
        options.backend_port = unbound->plain_port();
        doh3 = std::make_unique<qv::test::Doh3TestServer>(options);
        queries_file = dir.file("queries.txt");
        // The stream is closed when the constructor returns, so the file is complete before a
        // dnsperf run can read it.
        std::ofstream out(queries_file);
        for (int i = 0; i < NAMES; ++i) {
            out << "n" << i << ".test A\n";
        }
        ok = pki.ok && unbound->running() && doh3->running();
    }
};

// Built on the first call and shared by all benchmarks of the run. A failed start is kept too, so
// each benchmark checks `ok` and skips itself.
Peers &peers() {
    static Peers p;
    return p;
}

/** Runs dnsperf with `mode` and reads its queries per second and average latency. */
bool run_dnsperf(const std::string &mode, uint16_t port, double &qps, double &avg_ms) {
    std::string out = peers().dir.file("dnsperf-" + mode + ".txt");
    // UDP runs as one client and the other modes as 20, with up to 20 * 5 = 100 queries
    // outstanding in each mode. Both output streams go to a file named after the mode, so modes
    // don't overwrite each other's results.
    std::string command = fmt::format("dnsperf -m {} -s 127.0.0.1 -p {} -d {} -c {} -l {} -q {} > {} 2>&1", mode, port,
            peers().queries_file, mode == "udp" ? 1 : CONCURRENCY, DNSPERF_SECONDS, CONCURRENCY * 5, out);
    if (std::system(command.c_str()) != 0) {
        return false;
    }
    std::string text = read_file(out);
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(R"(Queries per second:\s+([0-9.]+))"))) {
        return false;
    }
    // The match holds iterators into `text`, so `text` must stay alive and unchanged while `m` is
    // read.
    qps = std::stod(m[1]);
    if (std::regex_search(text, m, std::regex(R"(Average Latency \(s\):\s+([0-9.]+))"))) {
        // dnsperf prints seconds: 0.000512 becomes 0.512 ms.
        avg_ms = std::stod(m[1]) * 1000;
    }
    return true;
}

// The port comes as a function because it is known only once the peers run; it is called after the
// `ok` check.
void dnsperf_bench(benchmark::State &state, const std::string &mode, uint16_t (*port)()) {
    if (!peers().ok) {
        state.SkipWithError("peers did not start");
        return;
    }
    for (auto _ : state) {
        double qps = 0;
        double avg_ms = 0;
        if (!run_dnsperf(mode, port(), qps, avg_ms)) {
            state.SkipWithError("dnsperf failed");
            return;
        }
        state.counters["qps"] = qps;
        state.counters["avg_ms"] = avg_ms;
    }
}

/** ROUNDS rounds of CONCURRENCY queries at once through one upstream; qps and median latency. */
void upstream_bench(benchmark::State &state, std::string (*address)(), bool http3) {
    if (!peers().ok) {
        state.SkipWithError("peers did not start");
        return;
    }
    SecureUpstreamEnv env(peers().pki);
    UpstreamPtr upstream = env.make(address(), Millis{5000}, http3);
    if (!upstream) {
        state.SkipWithError("no upstream");
        return;
    }
    // one warm-up query: the connection is made outside the measurement
    auto warm = query_a("n0.test.", 1);
    if (env.exchange(upstream, warm.get()).has_error()) {
        state.SkipWithError("warm-up query failed");
        // Once the upstream exists, both ways out pass it to env.drop while `env` is still alive.
        env.drop(upstream);
        return;
    }
    for (auto _ : state) {
        std::vector<double> latencies;
        size_t answered = 0;
        auto start = std::chrono::steady_clock::now();
        for (int round = 0; round < ROUNDS; ++round) {
            std::vector<ldns_pkt_ptr> queries;
            for (int i = 0; i < CONCURRENCY; ++i) {
                // Rounds walk through the names in blocks of 20: round 0 asks n0 to n19, round 4
                // asks n80 to n99, and round 5 starts at n0 again.
                queries.push_back(query_a(fmt::format("n{}.test.", (round * CONCURRENCY + i) % NAMES), uint16_t(i)));
            }
            // The tasks hold raw pointers into `queries` and to the upstream, so both must outlive
            // the run_coro call below.
            auto body = [&]() -> coro::Task<std::vector<double>> {
                std::vector<coro::Task<double>> tasks;
                for (auto &q : queries) {
                    // The lambda captures nothing on purpose: parameters are copied into the
                    // coroutine's frame, while captures would live in the lambda object, a
                    // temporary gone at the end of this statement.
                    tasks.push_back([](Upstream *u, const ldns_pkt *p) -> coro::Task<double> {
                        auto t0 = std::chrono::steady_clock::now();
                        auto exchange = u->exchange(p, nullptr);
                        ExchangeResult r = co_await exchange;
                        std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
                        // A failed exchange gives -1, which the loop below leaves out of both the
                        // latencies and the answered count.
                        co_return r.has_value() ? d.count() : -1.0;
                    }(upstream.get(), q.get()));
                }
                auto all = parallel::all_of(std::move(tasks));
                co_return co_await all;
            };
            for (double ms : run_coro(env.loop, body)) {
                if (ms >= 0) {
                    latencies.push_back(ms);
                    ++answered;
                }
            }
        }
        // The elapsed time also covers building the queries of each round, not just the exchanges.
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        std::sort(latencies.begin(), latencies.end());
        state.counters["qps"] = double(answered) / elapsed.count();
        // Takes the upper middle value: with 2000 answers, index 1000 of the sorted list. The
        // empty check avoids reading past the end when every query failed.
        state.counters["median_ms"] = latencies.empty() ? 0 : latencies[latencies.size() / 2];
        // `answered` can't exceed the 2000 queries sent, so the unsigned subtraction doesn't wrap.
        state.counters["failed"] = double(ROUNDS * CONCURRENCY - answered);
    }
    env.drop(upstream);
}

// The port and address helpers below call peers(), so the first use of one would start the
// servers; the benchmarks have already done so by their `ok` check.
uint16_t plain_port() {
    return peers().unbound->plain_port();
}
uint16_t tls_port() {
    return peers().unbound->tls_port();
}
uint16_t https_port() {
    return peers().unbound->https_port();
}
std::string plain_address() {
    return fmt::format("udp://127.0.0.1:{}", plain_port());
}
std::string dot_address() {
    return fmt::format("tls://127.0.0.1:{}", tls_port());
}
std::string doh_address() {
    return fmt::format("https://127.0.0.1:{}/dns-query", https_port());
}
std::string doh3_address() {
    return fmt::format("h3://127.0.0.1:{}/dns-query", peers().doh3->port());
}

void BM_Dnsperf_Udp_Unbound(benchmark::State &state) {
    dnsperf_bench(state, "udp", &plain_port);
}
void BM_Dnsperf_Dot_Unbound(benchmark::State &state) {
    dnsperf_bench(state, "dot", &tls_port);
}
void BM_Dnsperf_DohH2_Unbound(benchmark::State &state) {
    dnsperf_bench(state, "doh", &https_port);
}
// Uses the same unbound port as the dnsperf UDP row, so the two can be compared; the DoT and
// HTTP/2 pairs do likewise.
void BM_Ours_Udp_Unbound(benchmark::State &state) {
    upstream_bench(state, &plain_address, false);
}
void BM_Ours_Dot_Unbound(benchmark::State &state) {
    upstream_bench(state, &dot_address, false);
}
void BM_Ours_DohH2_Unbound(benchmark::State &state) {
    upstream_bench(state, &doh_address, false);
}
void BM_Ours_DohH3_OurDoh3TestServer(benchmark::State &state) {
    upstream_bench(state, &doh3_address, true);
}

} // namespace

// One iteration is already a run of 3 seconds. Real time is needed because the work happens in a
// child process, whose CPU time is not counted here.
BENCHMARK(BM_Dnsperf_Udp_Unbound)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dnsperf_Dot_Unbound)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dnsperf_DohH2_Unbound)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Three iterations of 2000 queries each: the reported time is their mean, the counters come from
// the third.
BENCHMARK(BM_Ours_Udp_Unbound)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours_Dot_Unbound)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours_DohH2_Unbound)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours_DohH3_OurDoh3TestServer)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
