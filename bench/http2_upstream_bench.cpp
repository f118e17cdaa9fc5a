// Download throughput of TCP flows through the HTTP/2 upstream (multiplexer and its HTTP/2
// children) to the test endpoint on loopback, beside the same transfer over a plain TLS
// connection to the same endpoint process, which relays it from the same source. Counters:
// bytes per second of both, their ratio, the client loop thread's CPU seconds per GB, how
// busy the client thread and the busiest endpoint thread were, and the endpoint alone (plain
// TLS read by a client thread per connection) as a ratio to the upstream's figure. With two
// CPUs or more the client's threads run on the first and the endpoint and source on the others.

#include <benchmark/benchmark.h>

#include "download_bench_support.h"

using namespace qv;
using namespace qv::test;
using namespace qv::test::download_bench;

namespace {

constexpr uint64_t TOTAL_BYTES = 512ull << 20;
/** Enough endpoint threads that ten plain TLS connections are not served by one. */
constexpr int ENDPOINT_THREADS = 4;

/** `flows` CONNECT downloads of `per_flow` bytes each through the upstream. */
DownloadResult via_upstream(EndpointSetup &s, const Source &source, int flows, uint64_t per_flow) {
    EndpointClient c(s.endpoint.address(), s.store.get());
    c.host.keep_data = false;
    // The download waits for the closes: no wake-up per read on the client's thread.
    c.host.reads_wake = false;
    c.open_and_wait();
    std::vector<double> before = s.endpoint.thread_cpu_seconds();
    DownloadResult result = download(c, source, flows, per_flow);
    std::vector<double> after = s.endpoint.thread_cpu_seconds();
    result.measure_endpoint(before, after);
    return result;
}

struct RawReader {
    uint64_t got = 0;
    bool done = false;
    TcpSocket *socket = nullptr;
    Guarded<int> finished;
    static void handler(void *arg, TcpSocketEvent what, void *) {
        auto *self = static_cast<RawReader *>(arg);
        if (what == TCP_SOCKET_EVENT_CONNECTED) {
            tcp_socket_set_read_enabled(self->socket, true);
            return;
        }
        if (what == TCP_SOCKET_EVENT_ERROR) {
            self->finish();
            return;
        }
        if (what != TCP_SOCKET_EVENT_READABLE) {
            return;
        }
        for (int i = 0; i < 64 && !self->done; ++i) {
            TcpSocketPeekResult r = tcp_socket_peek(self->socket);
            if (r.status == TCP_SOCKET_PEEK_NOTHING) {
                break;
            }
            if (r.status == TCP_SOCKET_PEEK_EOF) {
                self->finish();
                break;
            }
            self->got += r.length;
            tcp_socket_drain(self->socket, r.length);
        }
    }
    void finish() {
        if (!done) {
            done = true;
            finished.update([](int &n) {
                ++n;
            });
        }
    }
};

int accept_all(X509_STORE_CTX *, void *) {
    return 1;
}

/**
 * The same downloads over plain TLS connections relayed by the endpoint, read by one client
 * loop thread, or each by a thread of its own (`parallel`: the endpoint alone sets the pace).
 * The CPU seconds are those of the first client thread.
 */
DownloadResult via_tls(EndpointSetup &s, const Source &source, int flows, bool parallel = false) {
    s.endpoint.set_raw_target(source.address().c_sockaddr());
    std::vector<std::unique_ptr<ClientOnLoop>> envs;
    for (int i = 0; i < (parallel ? flows : 1); ++i) {
        envs.push_back(std::make_unique<ClientOnLoop>());
    }
    std::vector<std::unique_ptr<RawReader>> readers;
    for (int i = 0; i < flows; ++i) {
        readers.push_back(std::make_unique<RawReader>());
    }
    double cpu0 = 0;
    std::vector<double> before = s.endpoint.thread_cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    for (auto &env : envs) {
        env->loop.run([&] {
            pin(pthread_self(), cores().client);
        });
    }
    envs.front()->loop.run([&] {
        pthread_setname_np(pthread_self(), "client");
        cpu0 = thread_cpu_seconds();
    });
    for (size_t i = 0; i < readers.size(); ++i) {
        RawReader *reader = readers[i].get();
        ClientOnLoop &env = *envs[i % envs.size()];
        env.loop.run([&] {
            TcpSocketParameters params{env.loop.loop(), {&RawReader::handler, reader}, 0,
                    env.network_manager.socket_manager, 0, "raw"};
            reader->socket = tcp_socket_create(&params);
            static const uint8_t alpn[] = {3, 'r', 'a', 'w'};
            MakeSslParams ssl_params;
            ssl_params.alpn = alpn;
            ssl_params.sni = ENDPOINT_NAME;
            ssl_params.verify_callback = &accept_all;
            ssl_params.verify_argument = reader;
            SslPtr ssl = std::move(std::get<SslPtr>(make_ssl(ssl_params)));
            sockaddr_storage addr = s.endpoint.address();
            TcpSocketConnectParameters connect{reinterpret_cast<sockaddr *>(&addr), ssl.get(), false, false};
            if (tcp_socket_connect(reader->socket, &connect).code == 0) {
                (void) ssl.release();
            }
        });
    }
    for (auto &reader : readers) {
        reader->finished.wait([](int n) {
            return n > 0;
        });
    }
    auto t1 = std::chrono::steady_clock::now();
    std::vector<double> after = s.endpoint.thread_cpu_seconds();
    DownloadResult result;
    envs.front()->loop.run([&] {
        result.cpu = thread_cpu_seconds() - cpu0;
    });
    for (size_t i = 0; i < readers.size(); ++i) {
        envs[i % envs.size()]->loop.run([&] {
            tcp_socket_destroy(readers[i]->socket);
        });
    }
    result.seconds = std::chrono::duration<double>(t1 - t0).count();
    result.measure_endpoint(before, after);
    return result;
}

void BM_Http2UpstreamDownload(benchmark::State &state) {
    int flows = int(state.range(0));
    uint64_t per_flow = TOTAL_BYTES / uint64_t(flows);
    EndpointSetup setup(ENDPOINT_THREADS);
    setup.endpoint.pin_threads(cores().loops, cores().helpers);
    Source source(per_flow, cores().helpers);
    double h2_seconds = 0, h2_cpu = 0, tls_seconds = 0, tls_cpu = 0;
    double h2_endpoint = 0, tls_endpoint = 0, h2_endpoint_cpu = 0, tls_endpoint_cpu = 0;
    double alone_seconds = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        DownloadResult h2 = via_upstream(setup, source, flows, per_flow);
        DownloadResult tls = via_tls(setup, source, flows);
        // One connection: the plain TLS run already has a client thread per connection.
        alone_seconds += flows > 1 ? via_tls(setup, source, flows, true).seconds : tls.seconds;
        h2_seconds += h2.seconds;
        h2_cpu += h2.cpu;
        tls_seconds += tls.seconds;
        tls_cpu += tls.cpu;
        h2_endpoint = std::max(h2_endpoint, h2.endpoint_busiest);
        h2_endpoint_cpu += h2.endpoint_cpu;
        tls_endpoint_cpu += tls.endpoint_cpu;
        tls_endpoint = std::max(tls_endpoint, tls.endpoint_busiest);
        ratios.push_back(tls.seconds / h2.seconds);
        state.SetIterationTime(h2.seconds);
    }
    double gb = double(TOTAL_BYTES) * double(state.iterations()) / 1e9;
    state.SetBytesProcessed(int64_t(TOTAL_BYTES) * state.iterations());
    state.counters["h2_MBps"] = gb * 1e3 / h2_seconds;
    state.counters["tls_MBps"] = gb * 1e3 / tls_seconds;
    state.counters["h2_vs_tls"] = tls_seconds / h2_seconds;
    // Of the iterations' own ratios: one slow iteration of a shared machine moves it less.
    std::sort(ratios.begin(), ratios.end());
    state.counters["h2_vs_tls_median"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    state.counters["h2_cpu_s_per_GB"] = h2_cpu / gb;
    state.counters["tls_cpu_s_per_GB"] = tls_cpu / gb;
    // Busy shares of the wall time: the client loop thread, and the busiest endpoint thread
    // (its highest of the iterations). The one nearer 1 sets the pace.
    state.counters["h2_client_busy"] = h2_cpu / h2_seconds;
    state.counters["h2_endpoint_busy"] = h2_endpoint;
    state.counters["tls_client_busy"] = tls_cpu / tls_seconds;
    state.counters["tls_endpoint_busy"] = tls_endpoint;
    // CPU seconds per GB of the endpoint's loop threads together.
    state.counters["h2_endpoint_cpu_s_per_GB"] = h2_endpoint_cpu / gb;
    state.counters["tls_endpoint_cpu_s_per_GB"] = tls_endpoint_cpu / gb;
    // The endpoint alone: plain TLS with a client thread per connection. Below 1, the
    // endpoint could relay more than the upstream's client takes.
    state.counters["alone_MBps"] = gb * 1e3 / alone_seconds;
    state.counters["h2_vs_alone"] = alone_seconds / h2_seconds;
}

BENCHMARK(BM_Http2UpstreamDownload)->Arg(1)->Arg(10)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
