// Download throughput of TCP flows through the HTTP/3 upstream to the test endpoint on
// loopback, beside the same downloads through the HTTP/2 upstream (multiplexer) to the same
// endpoint process from the same source. Counters: bytes per second of both, their ratio,
// the client loop thread's CPU seconds per GB of each, and the same of the endpoint's threads
// with their share of both sides' CPU; the busy shares of the client's thread and of the
// busiest endpoint thread. With two CPUs or more the client's loop runs
// on the first and the endpoint and source on the others.

#include <benchmark/benchmark.h>

#include "download_bench_support.h"
#include "upstreams/http3_upstream.h"

using namespace qv;
using namespace qv::test;
using namespace qv::test::download_bench;

namespace {

constexpr uint64_t TOTAL_BYTES = 512ull << 20;
/** As the HTTP/2 benchmark: no side's connections wait for one endpoint thread. */
constexpr int ENDPOINT_THREADS = 4;

/** `flows` CONNECT downloads of `per_flow` bytes each through the HTTP/3 or HTTP/2 upstream. */
DownloadResult via_upstream(EndpointSetup &s, const Source &source, int flows, uint64_t per_flow, bool http3) {
    EndpointClient c(s.endpoint.address(), s.store.get());
    c.host.keep_data = false;
    if (http3) {
        c.env.loop.run([&] {
            c.upstream = make_http3_upstream({1, 0}, 5000, c.env.client.get(), c.host.handler().func, &c.host);
            c.host.upstream = c.upstream.get();
            c.upstream->open_session();
        });
        c.host.wait([](const HostRecord &r) {
            return r.count(SERVER_EVENT_SESSION_OPENED) > 0;
        });
    } else {
        c.open_and_wait();
    }
    std::vector<double> before = s.endpoint.thread_cpu_seconds();
    DownloadResult result = download(c, source, flows, per_flow);
    result.measure_endpoint(before, s.endpoint.thread_cpu_seconds());
    return result;
}

void BM_Http3UpstreamDownload(benchmark::State &state) {
    int flows = int(state.range(0));
    uint64_t per_flow = TOTAL_BYTES / uint64_t(flows);
    EndpointSetup setup(ENDPOINT_THREADS);
    setup.endpoint.pin_threads(cores().loops, cores().helpers);
    // One CPU for the endpoint and the source: a sending thread would only take from the session's.
    setup.endpoint.switches.h3_send_thread = cores().helpers != cores().loops;
    Source source(per_flow, cores().helpers);
    double h3_seconds = 0, h3_cpu = 0, h3_endpoint = 0, h2_seconds = 0, h2_cpu = 0, h2_endpoint = 0;
    // CPU seconds of the busiest endpoint thread, summed over the iterations.
    double h3_busiest = 0, h2_busiest = 0;
    for (auto _ : state) {
        DownloadResult h3 = via_upstream(setup, source, flows, per_flow, true);
        DownloadResult h2 = via_upstream(setup, source, flows, per_flow, false);
        h3_seconds += h3.seconds;
        h3_cpu += h3.cpu;
        h3_endpoint += h3.endpoint_cpu;
        h2_seconds += h2.seconds;
        h2_cpu += h2.cpu;
        h2_endpoint += h2.endpoint_cpu;
        h3_busiest += h3.endpoint_busiest * h3.seconds;
        h2_busiest += h2.endpoint_busiest * h2.seconds;
        state.SetIterationTime(h3.seconds);
    }
    double gb = double(TOTAL_BYTES) * double(state.iterations()) / 1e9;
    state.SetBytesProcessed(int64_t(TOTAL_BYTES) * state.iterations());
    state.counters["h3_MBps"] = gb * 1e3 / h3_seconds;
    state.counters["h2_MBps"] = gb * 1e3 / h2_seconds;
    state.counters["h3_vs_h2"] = h2_seconds / h3_seconds;
    state.counters["h3_cpu_s_per_GB"] = h3_cpu / gb;
    state.counters["h2_cpu_s_per_GB"] = h2_cpu / gb;
    // The endpoint's share of the CPU both sides used: near or above one half, it is the bound.
    state.counters["h3_endpoint_cpu_s_per_GB"] = h3_endpoint / gb;
    state.counters["h2_endpoint_cpu_s_per_GB"] = h2_endpoint / gb;
    state.counters["h3_endpoint_share"] = h3_endpoint / (h3_endpoint + h3_cpu);
    state.counters["h2_endpoint_share"] = h2_endpoint / (h2_endpoint + h2_cpu);
    // Busy shares of the wall time: the client's loop thread and the busiest endpoint thread;
    // one near 1 is the bound.
    state.counters["h3_client_busy"] = h3_cpu / h3_seconds;
    state.counters["h2_client_busy"] = h2_cpu / h2_seconds;
    state.counters["h3_endpoint_busy"] = h3_busiest / h3_seconds;
    state.counters["h2_endpoint_busy"] = h2_busiest / h2_seconds;
}

BENCHMARK(BM_Http3UpstreamDownload)->Arg(1)->Arg(10)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
