// HTTP/3 download throughput of our QUIC transport from gtlsserver on loopback, beside
// Debian's gtlsclient fetching the same files with the same transport limits in the same
// iteration. Each iteration is a fresh connection: handshake, the GETs, close. Reported:
// our bytes per second (iteration time) and `ratio` = our throughput / gtlsclient's.

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../net/quic/test/quic_test_support.h"

using namespace qv;
using namespace qv::test;

namespace {

// Divides evenly by both stream counts, so the files fetched add up to exactly this: with 4
// streams each one carries 8 MiB (8,388,608 bytes).
constexpr size_t TOTAL_BYTES = 32 << 20;

// Server, certificates and files shared by the runs. Members are destroyed in reverse order, so
// `server` goes before `dir`, which holds its files and its log.
struct Peer {
    TempDir dir;
    TestPki pki;
    GtlsServer server;
    X509_STORE *store = nullptr;
    bool ok = false;

    Peer() {
        std::string htdocs = dir.path() + "/htdocs";
        // From here `ok` chains the steps: once one fails, the rest up to the server start are
        // skipped, and the benchmark reports the peer as unusable.
        ok = pki.make(dir.path()) && mkdir(htdocs.c_str(), 0755) == 0;
        // One file per stream count: `file1` has 32 MiB and `file4` 8 MiB, which a client then
        // requests four times over one connection.
        for (int streams : {1, 4}) {
            ok = ok && write_file(htdocs + "/" + file_name(streams), make_content(TOTAL_BYTES / size_t(streams), 1));
        }
        ok = ok && server.start(pki, htdocs, dir.path() + "/server.log");
        store = load_store(pki.ca_cert);
    }
    ~Peer() {
        X509_STORE_free(store);
    }
    static std::string file_name(int streams) {
        return "file" + std::to_string(streams);
    }
};

// Built on the first call and shared by the runs after it, so writing the files and starting the
// server stay outside the timed part.
Peer &peer() {
    static Peer p;
    return p;
}

/** One connection downloading `streams` files concurrently; false on any failure. */
bool download_ours(Peer &p, int streams) {
    // The TLS object made below is given this address, so the verifier is declared before `client`
    // and therefore outlives it.
    Verifier verifier;
    verifier.store = p.store;
    TestClient client;
    QuicConfig *config = make_connector_config(30000);
    bool ok = client.connect(p.server.port(), make_quic_ssl(&verifier), config);
    quic_config_free(config);
    ok = ok && client.run_until([&] { return quic_conn_is_established(client.conn()); }, std::chrono::seconds(10))
            && client.start_h3();
    std::vector<Download *> downloads;
    for (int i = 0; ok && i < streams; ++i) {
        downloads.push_back(client.get("/" + Peer::file_name(streams)));
        ok = downloads.back() != nullptr;
    }
    ok = ok && client.run_until(
                       [&] {
                           // One unfinished download keeps the wait going unless the connection
                           // has closed. A wait that ends by such a close is caught by the byte
                           // count below.
                           for (Download *d : downloads) {
                               if (!d->finished) {
                                   return quic_conn_is_closed(client.conn());
                               }
                           }
                           return true;
                       },
                       std::chrono::seconds(60));
    uint64_t bytes = 0;
    for (Download *d : downloads) {
        bytes += d->bytes;
    }
    quic_conn_close(client.conn(), true, 0, nullptr, 0);
    client.flush();
    // Finished streams alone are not enough: the bodies must add up to all 32 MiB, so a truncated
    // or missing one makes the run fail.
    return ok && bytes == TOTAL_BYTES;
}

/** The same files through gtlsclient with our transport limits; false when it fails. */
bool download_gtlsclient(Peer &p, int streams) {
    std::string port = std::to_string(p.server.port());
    std::string url = "https://localhost:" + port + "/" + Peer::file_name(streams);
    std::string cmd = "gtlsclient -q --no-quic-dump --no-http-dump --exit-on-all-streams-close"
                      " --max-data=100M --max-window=100M --max-stream-data-bidi-local=1M --max-stream-window=1M"
                      " --max-udp-payload-size=1350 -n "
            + std::to_string(streams) + " 127.0.0.1 " + port + " " + url;
    return run_quiet(cmd);
}

void BM_Http3Download(benchmark::State &state) {
    Peer &p = peer();
    if (!p.ok) {
        state.SkipWithError("test peer could not be started");
        return;
    }
    int streams = int(state.range(0));
    double ours = 0;
    double theirs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!download_ours(p, streams)) {
            state.SkipWithError("download failed");
            return;
        }
        auto t1 = Clock::now();
        if (!download_gtlsclient(p, streams)) {
            state.SkipWithError("gtlsclient failed");
            return;
        }
        auto t2 = Clock::now();
        double ours_s = std::chrono::duration<double>(t1 - t0).count();
        ours += ours_s;
        // Covers the whole gtlsclient command, process start and exit included, as t0 to t1 covers
        // our connection from handshake to close.
        theirs += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(ours_s);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(TOTAL_BYTES));
    state.counters["gtlsclient_MiB/s"] = double(state.iterations()) * double(TOTAL_BYTES) / (1 << 20) / theirs;
    // Both sides moved the same bytes, so the inverse ratio of the times is the ratio of the
    // rates: 0.3 s for gtlsclient against 0.2 s for ours gives 1.5.
    state.counters["ratio"] = theirs / ours;
}

BENCHMARK(BM_Http3Download)->ArgName("streams")->Arg(1)->Arg(4)->UseManualTime()->Iterations(5)->Unit(
        benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
