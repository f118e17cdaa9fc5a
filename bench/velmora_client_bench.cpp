// The velmora_client program as a child process with its SOCKS listener, connected to the
// HTTP/2 test endpoint on loopback: downloads from a local source through SOCKS -> HTTP/2 ->
// endpoint -> source, beside the same downloads straight from the source and over a plain
// TLS connection relayed by the same endpoint process (one and ten flows, one run). A second
// benchmark reports the client's resident memory once connected and idle, and with 1,000
// tunnelled connections held open.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include "../net/test/tls_test_support.h"
#include "../tests/endpoint/test_endpoint.h"
#include "client_bench_support.h"

using namespace qv::test;
using namespace qv::bench::client;

namespace {

// Binds with port 0, so the kernel picks a free port. The caller owns the returned descriptor and
// gets the port through `port` in host byte order.
int listen_loopback(uint16_t *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    listen(fd, 4096);
    socklen_t len = sizeof(sa);
    // `sa` still holds port 0 from the bind; this call overwrites it with the port the kernel
    // chose.
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/**
 * Sends `bytes` to every connection and closes it; with `bytes` 0 it holds every connection
 * open until it is destroyed.
 */
class Source {
public:
    // The listener and its port are set before the thread starts, because `run` uses `m_fd` at
    // once and callers may ask for `port()` as soon as the constructor returns.
    explicit Source(uint64_t bytes)
            : m_bytes(bytes)
            , m_chunk(1 << 20, 'v') {
        m_fd = listen_loopback(&m_port);
        m_thread = std::thread([this] {
            run();
        });
    }
    // The order matters: the shutdown makes the blocked `accept4` fail, so `run` leaves its loop
    // and joins its workers. Only after the join can `m_fd` be closed and `m_held` be walked
    // without a lock. A worker still sending delays the join until its peer has read everything or
    // closed.
    ~Source() {
        shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        close(m_fd);
        for (int fd : m_held) {
            close(fd);
        }
    }
    uint16_t port() const {
        return m_port;
    }
    sockaddr_in address() const {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(m_port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sa;
    }
    int accepted() const {
        return m_accepted.load();
    }

private:
    void run() {
        std::vector<std::thread> workers;
        for (;;) {
            int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                break;
            }
            ++m_accepted;
            if (m_bytes == 0) {
                m_held.push_back(fd);
                continue;
            }
            // One thread per connection lets parallel flows be served at the same time, instead of
            // one after another.
            workers.emplace_back([this, fd] {
                for (uint64_t sent = 0; sent < m_bytes;) {
                    // The last piece is cut to what is left: 2.5 MiB goes out as at most 1 MiB, 1
                    // MiB and 0.5 MiB. A short send needs no offset into the chunk, since all its
                    // bytes are equal.
                    size_t n = size_t(std::min<uint64_t>(m_chunk.size(), m_bytes - sent));
                    // MSG_NOSIGNAL turns a peer that closed early into an error return; without it
                    // SIGPIPE could end the whole benchmark.
                    ssize_t w = ::send(fd, m_chunk.data(), n, MSG_NOSIGNAL);
                    if (w <= 0) {
                        break;
                    }
                    sent += uint64_t(w);
                }
                // Closing marks the end of the stream, which is how the downloading side learns
                // that it has everything.
                close(fd);
            });
        }
        for (std::thread &w : workers) {
            w.join();
        }
    }

    uint64_t m_bytes;
    std::string m_chunk;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<int> m_accepted{0};
    // Filled by the accept thread only, and read by the destructor after that thread has been
    // joined.
    std::vector<int> m_held;
    std::thread m_thread;
};

/** A SOCKS5 CONNECT to "localhost:port" (a name, so it goes through the endpoint); the socket or -1. */
int socks_connect(uint16_t socks_port, uint16_t port) {
    int fd = connect_loopback(socks_port);
    if (fd < 0) {
        return -1;
    }
    // Version 5, offering one method: 0, no authentication.
    const uint8_t greeting[] = {5, 1, 0};
    uint8_t reply[512];
    // Version 5, command 1 (CONNECT), a reserved zero, address type 3 (a name) and the name's
    // length, 9 for "localhost". The brace list keeps the zero byte, at which a C string would
    // end.
    std::string request = {5, 1, 0, 3, char(9)};
    request += "localhost";
    // The port goes high byte first: 8080 is 0x1F90, sent as 0x1F and 0x90.
    request += char(port >> 8);
    request += char(port & 0xff);
    // Each step waits for the one before. The second read stops after five bytes: the four fixed
    // ones and the first address byte, which is the length if the address is a name. `reply[1]` is
    // tested last, so it is the CONNECT status, where 0 means success.
    if (send(fd, greeting, sizeof(greeting), MSG_NOSIGNAL) != 3 || recv(fd, reply, 2, MSG_WAITALL) != 2
            || send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())
            || recv(fd, reply, 5, MSG_WAITALL) != 5 || reply[1] != 0) {
        close(fd);
        return -1;
    }
    // The rest of the bound address: IPv4, a name of reply[4] bytes, or IPv6, then the port.
    ssize_t rest = reply[3] == 1 ? 3 + 2 : reply[3] == 3 ? reply[4] + 2 : 15 + 2;
    // One address byte is already read, so IPv4 leaves 3 + 2 = 5 bytes and a 9-byte name leaves
    // 11. Reading exactly this much keeps the tunnelled data in the socket for the caller. The
    // longest name needs 5 + 257 bytes, which fits `reply`.
    if (recv(fd, reply + 5, size_t(rest), MSG_WAITALL) != rest) {
        close(fd);
        return -1;
    }
    return fd;
}

/** The endpoint, its identity and the client program with a SOCKS listener, connected. */
struct Setup {
    // Declaration order matters here: `id` is issued by `pki`, and `endpoint` is built from the
    // certificate and key in `id`.
    tlstest::Pki pki;
    tlstest::Pki::Issued id = pki.issue("endpoint", tlstest::CertParams(ENDPOINT_NAME, "DNS:endpoint.test"));
    TestEndpoint endpoint{id.cert.get(), id.key.get(), USER, PASSWORD};
    tlstest::TempDir dir;
    uint16_t socks_port = 0;
    pid_t pid = -1;

    Setup() {
        int fd = listen_loopback(&socks_port);
        // The listener only served to find a free port; it is closed because the client has to
        // bind that port itself.
        close(fd);
        std::string config = dir.file("velmora_client.toml");
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before the client is spawned.
        std::ofstream(config) << "loglevel = \"warn\"\nvpn_mode = \"general\"\n[endpoint]\nhostname = \""
                              << ENDPOINT_NAME << "\"\naddresses = [\"127.0.0.1:" << endpoint.port()
                              << "\"]\nusername = \"" << USER << "\"\npassword = \"" << PASSWORD
                              << "\"\nupstream_protocol = \"http2\"\nhas_ipv6 = false\nskip_verification = true\n"
                                 "[listener.socks]\naddress = \"127.0.0.1:"
                              << socks_port << "\"\n";
        pid = spawn_client(config, dir.file("client.log"));
    }
    // The body runs before the members are destroyed, so the client is stopped while the endpoint
    // and the directory still exist.
    ~Setup() {
        stop_client(pid);
    }

    /** Waits until a SOCKS connection through the endpoint works. */
    bool wait_connected(uint16_t probe_port) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            int fd = socks_connect(socks_port, probe_port);
            if (fd >= 0) {
                close(fd);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    /** VmRSS of the client in KiB. */
    long rss_kib() const {
        // The qualified name is needed, as the member function hides the free function of the same
        // name.
        return qv::bench::client::rss_kib(pid);
    }
};

/** Plain TLS to the endpoint with ALPN "raw": the endpoint relays the stream to its raw target. */
uint64_t via_tls_relay(SSL_CTX *ctx, uint16_t endpoint_port) {
    int fd = connect_loopback(endpoint_port);
    if (fd < 0) {
        return 0;
    }
    bssl::UniquePtr<SSL> ssl{SSL_new(ctx)};
    SSL_set_fd(ssl.get(), fd);
    SSL_set_tlsext_host_name(ssl.get(), ENDPOINT_NAME);
    uint64_t got = 0;
    // A failed handshake skips the reads and yields 0 bytes.
    if (SSL_connect(ssl.get()) == 1) {
        std::vector<char> buf(1 << 16);
        int n;
        while ((n = SSL_read(ssl.get(), buf.data(), int(buf.size()))) > 0) {
            got += uint64_t(n);
        }
    }
    // `SSL_set_fd` does not hand over ownership, so freeing `ssl` would leave the descriptor open.
    close(fd);
    return got;
}

void BM_VelmoraClientSocksDownload(benchmark::State &state) {
    int flows = int(state.range(0));
    // The total is divided among the flows, so runs with one and ten flows move the same volume,
    // apart from a division remainder.
    uint64_t per_flow = TOTAL_BYTES / uint64_t(flows);
    Setup setup;
    Source source(per_flow);
    // A separate source that sends nothing: connecting to `source` as a probe would start a
    // download nobody reads.
    Source probe(0);
    if (!setup.wait_connected(probe.port())) {
        state.SkipWithError("the client did not connect");
        return;
    }
    sockaddr_in raw = source.address();
    // The relayed TLS stream ends at the same source, so all three paths fetch the same data.
    setup.endpoint.set_raw_target(reinterpret_cast<sockaddr *>(&raw));
    bssl::UniquePtr<SSL_CTX> ctx{SSL_CTX_new(TLS_method())};
    // ALPN wire format: a length byte, then the protocol name.
    static const uint8_t alpn[] = {3, 'r', 'a', 'w'};
    SSL_CTX_set_alpn_protos(ctx.get(), alpn, sizeof(alpn));

    double client_s = 0, direct_s = 0, tls_s = 0;
    for (auto _ : state) {
        double c = timed_flows("client", flows, per_flow, [&] {
            int fd = socks_connect(setup.socks_port, source.port());
            uint64_t got = fd >= 0 ? read_to_end(fd) : 0;
            close(fd);
            return got;
        });
        double d = timed_flows("direct", flows, per_flow, [&] {
            int fd = connect_loopback(source.port());
            uint64_t got = fd >= 0 ? read_to_end(fd) : 0;
            close(fd);
            return got;
        });
        double t = timed_flows("tls relay", flows, per_flow, [&] {
            return via_tls_relay(ctx.get(), setup.endpoint.port());
        });
        client_s += c;
        direct_s += d;
        tls_s += t;
        // Only the client's time is reported, so the benchmark's own time and byte rate describe
        // the SOCKS path; the other two appear in the counters alone.
        state.SetIterationTime(c);
    }
    double mb = double(TOTAL_BYTES) * double(state.iterations()) / 1e6;
    state.SetBytesProcessed(int64_t(TOTAL_BYTES) * state.iterations());
    state.counters["client_MBps"] = mb / client_s;
    state.counters["direct_MBps"] = mb / direct_s;
    state.counters["tls_relay_MBps"] = mb / tls_s;
    // The volumes are equal, so the inverse ratio of times is the ratio of speeds: 2 s direct
    // against 4 s through the client gives 0.5.
    state.counters["client_vs_direct"] = direct_s / client_s;
    state.counters["client_vs_tls_relay"] = tls_s / client_s;
}

void BM_VelmoraClientRss(benchmark::State &state) {
    // Raised first, because this process holds both the SOCKS socket and the accepted socket of
    // every tunnelled connection: 1,000 connections take 2,000 descriptors for these alone.
    raise_fd_limit();
    Setup setup;
    Source holder(0);
    if (!setup.wait_connected(holder.port())) {
        state.SkipWithError("the client did not connect");
        return;
    }
    measure_held_connections_rss(
            state,
            [&] {
                return setup.rss_kib();
            },
            [&] {
                return socks_connect(setup.socks_port, holder.port());
            });
}

// The argument is the number of flows. `UseManualTime` makes the library take the value given to
// `SetIterationTime`; otherwise the direct and TLS downloads would count too.
BENCHMARK(BM_VelmoraClientSocksDownload)->Arg(1)->Arg(10)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VelmoraClientRss)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
