// Download throughput of TCP flows through the HTTP/3 upstream to the test endpoint on
// loopback, beside the same downloads through the HTTP/2 upstream (multiplexer) to the same
// endpoint process from the same source. Counters: bytes per second of both, their ratio,
// and the client loop thread's CPU seconds per GB of each.

#include <benchmark/benchmark.h>

#include <ctime>

#include "../tests/endpoint/endpoint_fixture.h"
#include "upstreams/http3_upstream.h"

using namespace qv;
using namespace qv::test;

namespace {

constexpr uint64_t TOTAL_BYTES = 512ull << 20;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

/** Sends `bytes` to every connection, then closes it. */
class Source {
public:
    explicit Source(uint64_t bytes)
            : m_listener("127.0.0.1")
            , m_bytes(bytes)
            , m_chunk(1 << 20, 'v') {
        m_thread = std::thread([this] {
            std::vector<std::thread> workers;
            for (;;) {
                int fd = accept(m_listener.fd, nullptr, nullptr);
                if (fd < 0) {
                    break;
                }
                workers.emplace_back([this, fd] {
                    for (uint64_t sent = 0; sent < m_bytes;) {
                        size_t n = size_t(std::min<uint64_t>(m_chunk.size(), m_bytes - sent));
                        ssize_t w = ::send(fd, m_chunk.data(), n, MSG_NOSIGNAL);
                        if (w <= 0) {
                            break;
                        }
                        sent += uint64_t(w);
                    }
                    close(fd);
                });
            }
            for (auto &w : workers) {
                w.join();
            }
        });
    }
    ~Source() {
        shutdown(m_listener.fd, SHUT_RDWR);
        m_thread.join();
    }
    SocketAddress address() const {
        return m_listener.addr;
    }

private:
    Listener m_listener;
    uint64_t m_bytes;
    std::string m_chunk;
    std::thread m_thread;
};

struct Setup {
    EndpointIdentity ident;
    TestEndpoint endpoint{ident.id.cert.get(), ident.id.key.get(), ENDPOINT_USER, ENDPOINT_PASSWORD};
    bssl::UniquePtr<X509_STORE> store = ident.pki.store();
};

struct Result {
    double seconds = 0;
    double cpu = 0;
};

/** `flows` CONNECT downloads of `per_flow` bytes each through the HTTP/3 or HTTP/2 upstream. */
Result via_upstream(Setup &s, const Source &source, int flows, uint64_t per_flow, bool http3) {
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
    double cpu0 = 0;
    c.env.loop.run([&] {
        cpu0 = thread_cpu_seconds();
    });
    auto t0 = std::chrono::steady_clock::now();
    std::vector<uint64_t> ids;
    for (int i = 0; i < flows; ++i) {
        ids.push_back(c.connect(source.address()));
    }
    c.host.wait([&](const HostRecord &r) {
        for (uint64_t id : ids) {
            auto it = r.conns.find(id);
            if (it == r.conns.end() || !it->second.closing.has_value()) {
                return false;
            }
        }
        return true;
    });
    auto t1 = std::chrono::steady_clock::now();
    Result result;
    c.env.loop.run([&] {
        result.cpu = thread_cpu_seconds() - cpu0;
    });
    result.seconds = std::chrono::duration<double>(t1 - t0).count();
    HostRecord r = c.host.record.get();
    for (uint64_t id : ids) {
        if (r.conns[id].bytes != per_flow) {
            fprintf(stderr, "flow %llu: %llu of %llu bytes\n", (unsigned long long) id,
                    (unsigned long long) r.conns[id].bytes, (unsigned long long) per_flow);
        }
    }
    return result;
}

void BM_Http3UpstreamDownload(benchmark::State &state) {
    int flows = int(state.range(0));
    uint64_t per_flow = TOTAL_BYTES / uint64_t(flows);
    Setup setup;
    Source source(per_flow);
    double h3_seconds = 0, h3_cpu = 0, h2_seconds = 0, h2_cpu = 0;
    for (auto _ : state) {
        Result h3 = via_upstream(setup, source, flows, per_flow, true);
        Result h2 = via_upstream(setup, source, flows, per_flow, false);
        h3_seconds += h3.seconds;
        h3_cpu += h3.cpu;
        h2_seconds += h2.seconds;
        h2_cpu += h2.cpu;
        state.SetIterationTime(h3.seconds);
    }
    double gb = double(TOTAL_BYTES) * double(state.iterations()) / 1e9;
    state.SetBytesProcessed(int64_t(TOTAL_BYTES) * state.iterations());
    state.counters["h3_MBps"] = gb * 1e3 / h3_seconds;
    state.counters["h2_MBps"] = gb * 1e3 / h2_seconds;
    state.counters["h3_vs_h2"] = h2_seconds / h3_seconds;
    state.counters["h3_cpu_s_per_GB"] = h3_cpu / gb;
    state.counters["h2_cpu_s_per_GB"] = h2_cpu / gb;
}

BENCHMARK(BM_Http3UpstreamDownload)->Arg(1)->Arg(10)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
