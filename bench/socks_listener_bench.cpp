// Download throughput through the SOCKS listener with a direct tunnel behind it, beside the
// same download straight from the source, both in every iteration. Everything runs on loopback: a source thread
// sends a fixed number of bytes to each connection and closes it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../vpn/test/socks_direct_tunnel.h"
#include "common/event_loop.h"
#include "vpn/socks_listener.h"

using namespace qv;

namespace {

constexpr size_t TRANSFER = 64 * 1024 * 1024;

SocketAddress local_address(int fd) {
    SockAddrStorage storage = local_sockaddr_from_fd(fd);
    return SocketAddress(&storage.sa);
}

/** Sends TRANSFER bytes to every connection it accepts, then closes it. */
class Source {
public:
    Source()
            : m_fd(socket(AF_INET, SOCK_STREAM, 0))
            , m_data(TRANSFER, 'x') {
        SocketAddress any("127.0.0.1", 0);
        bind(m_fd, any.c_sockaddr(), any.c_socklen());
        listen(m_fd, 16);
        m_address = local_address(m_fd);
        m_thread = std::thread([this] {
            for (;;) {
                int c = accept(m_fd, nullptr, nullptr);
                if (c < 0 || m_stop) {
                    if (c >= 0) {
                        close(c);
                    }
                    return;
                }
                size_t sent = 0;
                while (sent < m_data.size()) {
                    ssize_t n = send(c, m_data.data() + sent, m_data.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) {
                        break;
                    }
                    sent += size_t(n);
                }
                close(c);
            }
        });
    }
    ~Source() {
        m_stop = true;
        int wake = socket(AF_INET, SOCK_STREAM, 0);
        connect(wake, m_address.c_sockaddr(), m_address.c_socklen());
        m_thread.join();
        close(wake);
        close(m_fd);
    }
    const SocketAddress &address() const {
        return m_address;
    }

private:
    int m_fd;
    std::vector<char> m_data;
    SocketAddress m_address;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

/** The listener, its VPN client and the direct tunnel on a loop thread of their own. */
class Proxy {
public:
    Proxy()
            : m_loop(vpn_event_loop_create())
            , m_thread([this] {
                vpn_event_loop_run(m_loop);
            }) {
        run([this] {
            m_network.socket_manager = socket_manager_create();
            m_client = std::make_unique<VpnClient>(VpnClientParameters{m_loop, &m_network, {}});
            m_tunnel = std::make_unique<test::DirectTunnel>(m_client.get());
            m_listener = std::make_unique<SocksListener>(VpnSocksListenerConfig{});
            m_tunnel->set_listener(m_listener.get());
            m_listener->init(m_client.get(), m_tunnel->handler());
            m_address = m_listener->listen_address();
        });
    }
    ~Proxy() {
        run([this] {
            m_listener->deinit();
            m_listener.reset();
            m_tunnel.reset();
            m_client.reset();
            socket_manager_destroy(m_network.socket_manager);
        });
        vpn_event_loop_stop(m_loop);
        m_thread.join();
        vpn_event_loop_destroy(m_loop);
    }
    const SocketAddress &address() const {
        return m_address;
    }

private:
    template <typename F>
    void run(F fn) {
        vpn_event_loop_dispatch_sync(
                m_loop,
                [](void *arg) {
                    (*static_cast<F *>(arg))();
                },
                &fn);
    }

    VpnEventLoop *m_loop;
    std::thread m_thread;
    VpnNetworkManager m_network{};
    std::unique_ptr<VpnClient> m_client;
    std::unique_ptr<test::DirectTunnel> m_tunnel;
    std::unique_ptr<SocksListener> m_listener;
    SocketAddress m_address;
};

int connect_to(const SocketAddress &address) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (connect(fd, address.c_sockaddr(), address.c_socklen()) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/** Reads until the peer closes; the byte count. */
size_t drain(int fd) {
    static std::vector<char> buffer(1 << 20);
    size_t total = 0;
    for (;;) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            return total;
        }
        total += size_t(n);
    }
}

/** Greeting and CONNECT in one segment; true when both replies say yes. */
bool socks_connect(int fd, const SocketAddress &dst) {
    Uint8View addr = dst.addr();
    if (addr.size() != 4) {
        return false;
    }
    uint8_t out[13] = {5, 1, 0, 5, 1, 0, 1};
    memcpy(out + 7, addr.data(), 4);
    out[11] = uint8_t(dst.port() >> 8);
    out[12] = uint8_t(dst.port());
    if (send(fd, out, sizeof(out), MSG_NOSIGNAL) != ssize_t(sizeof(out))) {
        return false;
    }
    uint8_t reply[12];
    size_t got = 0;
    while (got < sizeof(reply)) {
        ssize_t n = recv(fd, reply + got, sizeof(reply) - got, 0);
        if (n <= 0) {
            return false;
        }
        got += size_t(n);
    }
    return reply[1] == 0 && reply[3] == 0;
}

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

/** Seconds to receive one whole transfer on `fd` (closed after), or a negative value. */
double receive_all(int fd) {
    auto start = std::chrono::steady_clock::now();
    size_t n = drain(fd);
    close(fd);
    if (n != TRANSFER) {
        return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every iteration downloads once straight from the source and once through the listener, so
// that the ratio compares the two under the same load of a shared machine. `faults_per_MB`:
// page faults of the process while the listener relays, per MB relayed.
void BM_SocksListener(benchmark::State &state) {
    Source source;
    Proxy proxy;
    double direct_seconds = 0;
    double socks_seconds = 0;
    std::vector<double> direct_times;
    std::vector<double> socks_times;
    size_t bytes = 0;
    long faults = 0;
    for (auto _ : state) {
        double direct = receive_all(connect_to(source.address()));
        int fd = connect_to(proxy.address());
        if (fd < 0 || !socks_connect(fd, source.address())) {
            state.SkipWithError("SOCKS connect failed");
            return;
        }
        long before = minor_faults();
        double socks = receive_all(fd);
        faults += minor_faults() - before;
        if (direct < 0 || socks < 0) {
            state.SkipWithError("short transfer");
            return;
        }
        direct_times.push_back(direct);
        socks_times.push_back(socks);
        direct_seconds += direct;
        socks_seconds += socks;
        bytes += TRANSFER;
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["direct_MB/s"] = double(bytes) / 1e6 / direct_seconds;
    state.counters["socks_MB/s"] = double(bytes) / 1e6 / socks_seconds;
    // Medians: a shared machine that stalls one transfer now and then moves neither.
    std::sort(direct_times.begin(), direct_times.end());
    std::sort(socks_times.begin(), socks_times.end());
    state.counters["ratio_to_direct"] = direct_times[direct_times.size() / 2] / socks_times[socks_times.size() / 2];
    state.counters["faults_per_MB"] = double(faults) / (double(bytes) / 1e6);
}

} // namespace

BENCHMARK(BM_SocksListener)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
