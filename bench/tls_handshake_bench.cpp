// Full TLS handshakes of the client profile against an in-process BoringSSL server over a
// socketpair, both ends driven on one thread.
#include <benchmark/benchmark.h>

#include "../net/test/tls_test_support.h"
#include "net/tls.h"

static qv::MakeSslParams params(std::string_view sni) {
    qv::MakeSslParams p;
    p.alpn = qv::TLS_ALPN_H2_HTTP1;
    p.sni = sni;
    return p;
}

static void BM_FullHandshake(benchmark::State &state) {
    tlstest::InProcessServer server;
    // No tickets: every handshake is a full one, and the session storage stays empty.
    SSL_CTX_set_options(server.ctx(), SSL_OP_NO_TICKET);
    for (auto _ : state) {
        qv::MakeSslResult r = qv::make_ssl(params("inproc.test"));
        auto *ssl = std::get_if<qv::SslPtr>(&r);
        if (ssl == nullptr || !server.handshake(ssl->get())) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FullHandshake)->Unit(benchmark::kMicrosecond);

static void BM_MakeSsl(benchmark::State &state) {
    for (auto _ : state) {
        qv::MakeSslResult r = qv::make_ssl(params("bench.test"));
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MakeSsl)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
