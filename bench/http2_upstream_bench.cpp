// Download throughput of TCP flows through the HTTP/2 upstream (multiplexer and its HTTP/2
// children) to the test endpoint on loopback, beside the same transfer over a plain TLS
// connection to the same endpoint process, which relays it from the same source. Counters:
// bytes per second of both, their ratio, and the client loop thread's CPU seconds per GB.

#include <benchmark/benchmark.h>

#include "download_bench_support.h"

using namespace qv;
using namespace qv::test;
using namespace qv::test::download_bench;

namespace {

constexpr uint64_t TOTAL_BYTES = 512ull << 20;

/** `flows` CONNECT downloads of `per_flow` bytes each through the upstream. */
DownloadResult via_upstream(EndpointSetup &s, const Source &source, int flows, uint64_t per_flow) {
    EndpointClient c(s.endpoint.address(), s.store.get());
    c.host.keep_data = false;
    c.open_and_wait();
    return download(c, source, flows, per_flow);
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

/** The same downloads over plain TLS connections relayed by the endpoint. */
DownloadResult via_tls(EndpointSetup &s, const Source &source, int flows) {
    s.endpoint.set_raw_target(source.address().c_sockaddr());
    ClientOnLoop env;
    std::vector<std::unique_ptr<RawReader>> readers;
    for (int i = 0; i < flows; ++i) {
        readers.push_back(std::make_unique<RawReader>());
    }
    double cpu0 = 0;
    auto t0 = std::chrono::steady_clock::now();
    env.loop.run([&] {
        cpu0 = thread_cpu_seconds();
        for (auto &reader : readers) {
            TcpSocketParameters params{env.loop.loop(), {&RawReader::handler, reader.get()}, 0,
                    env.network_manager.socket_manager, 0, "raw"};
            reader->socket = tcp_socket_create(&params);
            static const uint8_t alpn[] = {3, 'r', 'a', 'w'};
            MakeSslParams ssl_params;
            ssl_params.alpn = alpn;
            ssl_params.sni = ENDPOINT_NAME;
            ssl_params.verify_callback = &accept_all;
            ssl_params.verify_argument = reader.get();
            SslPtr ssl = std::move(std::get<SslPtr>(make_ssl(ssl_params)));
            sockaddr_storage addr = s.endpoint.address();
            TcpSocketConnectParameters connect{reinterpret_cast<sockaddr *>(&addr), ssl.get(), false, false};
            if (tcp_socket_connect(reader->socket, &connect).code == 0) {
                (void) ssl.release();
            }
        }
    });
    for (auto &reader : readers) {
        reader->finished.wait([](int n) {
            return n > 0;
        });
    }
    auto t1 = std::chrono::steady_clock::now();
    DownloadResult result;
    env.loop.run([&] {
        result.cpu = thread_cpu_seconds() - cpu0;
        for (auto &reader : readers) {
            tcp_socket_destroy(reader->socket);
        }
    });
    result.seconds = std::chrono::duration<double>(t1 - t0).count();
    return result;
}

void BM_Http2UpstreamDownload(benchmark::State &state) {
    int flows = int(state.range(0));
    uint64_t per_flow = TOTAL_BYTES / uint64_t(flows);
    EndpointSetup setup;
    Source source(per_flow);
    double h2_seconds = 0, h2_cpu = 0, tls_seconds = 0, tls_cpu = 0;
    for (auto _ : state) {
        DownloadResult h2 = via_upstream(setup, source, flows, per_flow);
        DownloadResult tls = via_tls(setup, source, flows);
        h2_seconds += h2.seconds;
        h2_cpu += h2.cpu;
        tls_seconds += tls.seconds;
        tls_cpu += tls.cpu;
        state.SetIterationTime(h2.seconds);
    }
    double gb = double(TOTAL_BYTES) * double(state.iterations()) / 1e9;
    state.SetBytesProcessed(int64_t(TOTAL_BYTES) * state.iterations());
    state.counters["h2_MBps"] = gb * 1e3 / h2_seconds;
    state.counters["tls_MBps"] = gb * 1e3 / tls_seconds;
    state.counters["h2_vs_tls"] = tls_seconds / h2_seconds;
    state.counters["h2_cpu_s_per_GB"] = h2_cpu / gb;
    state.counters["tls_cpu_s_per_GB"] = tls_cpu / gb;
}

BENCHMARK(BM_Http2UpstreamDownload)->Arg(1)->Arg(10)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
