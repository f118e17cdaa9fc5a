// One TCP stream from a client in a network namespace through its TUN device, the userspace
// stack and a direct relay to a sink server, beside the same stream over the plain veth path
// to the same sink, both in every iteration (counters tun_MBps, veth_MBps, ratio); small UDP
// datagrams per second through the TUN device; and datagrams per second of UDP_SEGMENT sends
// through the device opened with the checksum and TCP offloads, then with UDP segmentation
// too, both in every iteration (counters tso_dps, uso_dps, ratio, and the share delivered); and
// the same for bursts of datagrams the relay sends towards an application in the namespace. Needs root; the namespace,
// the veth pair and the TUN device are made once (the last benchmark opens the device again
// in each mode) and removed at exit.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <event2/event.h>

#include "common/event_loop.h"
#include "vpn/tun_listener.h"
#include "vpn/vpn_client.h"

using namespace qv;

namespace {

constexpr size_t TRANSFER = 32 * 1024 * 1024;
constexpr uint16_t SINK_PORT = 5201;
constexpr const char *SINK_ADDR = "10.88.0.1";
constexpr const char *TUN_TARGET = "198.18.0.1";
constexpr int UDP_DATAGRAMS = 20000;
constexpr int SEGMENTED_SENDS = 2000;
constexpr int SEGMENTS_PER_SEND = 40;
constexpr int SEGMENT_SIZE = 1200;

#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

bool sh(const std::string &cmd) {
    return std::system(cmd.c_str()) == 0;
}

/** Reads and discards every connection it accepts; counts the bytes. */
class Sink {
public:
    bool start() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        SocketAddress addr(SINK_ADDR, SINK_PORT);
        if (bind(m_fd, addr.c_sockaddr(), addr.c_socklen()) != 0 || listen(m_fd, 16) != 0) {
            return false;
        }
        m_thread = std::thread([this] {
            for (;;) {
                int c = accept(m_fd, nullptr, nullptr);
                if (c < 0) {
                    return;
                }
                std::thread([this, c] {
                    std::vector<char> buffer(256 * 1024);
                    ssize_t n;
                    while ((n = read(c, buffer.data(), buffer.size())) > 0) {
                        m_bytes += size_t(n);
                    }
                    close(c);
                }).detach();
            }
        });
        return true;
    }
    void stop() {
        if (m_fd >= 0) {
            shutdown(m_fd, SHUT_RDWR);
            m_thread.join();
            close(m_fd);
        }
    }
    std::atomic<size_t> m_bytes{0};

private:
    int m_fd = -1;
    std::thread m_thread;
};

/** The relay behind the TUN listener: every TCP connection goes on to the sink, UDP is counted. */
struct Relay {
    struct Conn {
        int fd = -1;
        event *writable = nullptr;
    };

    static void on_event(void *arg, ClientEvent what, void *data) {
        static_cast<Relay *>(arg)->handle(what, data);
    }

    static void on_writable(evutil_socket_t, short, void *arg) {
        auto *pair = static_cast<std::pair<Relay *, uint64_t> *>(arg);
        pair->first->listener->turn_read(pair->second, true);
    }

    void handle(ClientEvent what, void *data) {
        switch (what) {
        case CLIENT_EVENT_CONNECT_REQUEST: {
            auto *r = static_cast<ClientConnectRequestEvent *>(data);
            protocols[r->id] = r->protocol;
            listener->complete_connect_request(r->id, CCR_PASS);
            break;
        }
        case CLIENT_EVENT_CONNECTION_ACCEPTED: {
            uint64_t id = *static_cast<uint64_t *>(data);
            if (protocols[id] == IPPROTO_TCP) {
                Conn &c = conns[id];
                c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                SocketAddress sink(SINK_ADDR, SINK_PORT);
                connect(c.fd, sink.c_sockaddr(), sink.c_socklen());
                fcntl(c.fd, F_SETFL, O_NONBLOCK);
                args[id] = std::make_unique<std::pair<Relay *, uint64_t>>(this, id);
                c.writable = event_new(base, c.fd, EV_WRITE, on_writable, args[id].get());
            }
            listener->turn_read(id, true);
            break;
        }
        case CLIENT_EVENT_READ: {
            auto *r = static_cast<ClientReadEvent *>(data);
            if (protocols[r->id] == IPPROTO_UDP) {
                ++udp_datagrams;
                r->result = int(r->length);
                // A datagram that asks for a burst back: "burst" and nothing else.
                if (r->length == 5 && std::memcmp(r->data, "burst", 5) == 0) {
                    std::vector<uint8_t> answer(SEGMENT_SIZE, 'd');
                    for (int i = 0; i < SEGMENTS_PER_SEND; ++i) {
                        listener->send(r->id, answer.data(), answer.size());
                    }
                }
                break;
            }
            Conn &c = conns[r->id];
            ssize_t n = write(c.fd, r->data, r->length);
            if (n < 0) {
                n = 0;
            }
            r->result = int(n);
            if (n > 0) {
                listener->consume(r->id, size_t(n));
            }
            if (size_t(n) < r->length) {
                listener->turn_read(r->id, false);
                event_add(c.writable, nullptr);
            }
            break;
        }
        case CLIENT_EVENT_CONNECTION_CLOSED: {
            uint64_t id = *static_cast<uint64_t *>(data);
            if (auto it = conns.find(id); it != conns.end()) {
                event_free(it->second.writable);
                close(it->second.fd);
                conns.erase(it);
                args.erase(id);
            }
            protocols.erase(id);
            break;
        }
        default:
            break;
        }
    }

    TunListener *listener = nullptr;
    event_base *base = nullptr;
    std::map<uint64_t, int> protocols;
    std::map<uint64_t, Conn> conns;
    std::map<uint64_t, std::unique_ptr<std::pair<Relay *, uint64_t>>> args;
    std::atomic<size_t> udp_datagrams{0};
};

/** The namespace, its veth and TUN links, the listener on its own loop thread, the sink. */
class Setup {
public:
    static Setup *get() {
        static Setup setup;
        return setup.m_ok ? &setup : nullptr;
    }

    /** Runs `fn` on a thread inside the namespace and waits for it. */
    template <typename F>
    void in_ns(F &&fn) {
        std::thread t([&] {
            int nsfd = open(("/run/netns/" + m_ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0) {
                fn();
            }
            if (nsfd >= 0) {
                close(nsfd);
            }
        });
        t.join();
    }

    /**
     * Replaces the device and its listener (one stack per process) by a new device of the same
     * name, address and route in `mode`; false when that fails.
     */
    bool reopen(TcpipTunOffload mode) {
        // Closes the descriptor, which removes the device.
        vpn_event_loop_dispatch_sync(m_loop, stop_listener, this);
        m_pending_fd = open_device(mode);
        m_mode = mode;
        if (m_pending_fd < 0) {
            return false;
        }
        return start_on_loop();
    }

    Sink sink;
    Relay relay;

private:
    /** The TUN device in the namespace, up and routed; -1 on failure. */
    int open_device(TcpipTunOffload mode) {
        int tun = -1;
        in_ns([&] {
            tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
            ifreq ifr{};
            ifr.ifr_flags = short(IFF_TUN | IFF_NO_PI | (mode != TCPIP_TUN_OFFLOAD_NONE ? IFF_VNET_HDR : 0));
            std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", m_tun.c_str());
            unsigned flags = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | (mode == TCPIP_TUN_OFFLOAD_USO ? TUN_F_USO4 | TUN_F_USO6 : 0);
            bool offloads = mode == TCPIP_TUN_OFFLOAD_TSO || mode == TCPIP_TUN_OFFLOAD_USO;
            if (tun >= 0 && (ioctl(tun, TUNSETIFF, &ifr) != 0 || (offloads && ioctl(tun, TUNSETOFFLOAD, flags) != 0))) {
                close(tun);
                tun = -1;
            }
        });
        std::string x = "ip netns exec " + m_ns + " ";
        if (tun >= 0
                && !sh(x + "ip addr add 10.99.0.2/24 dev " + m_tun + " && " + x + "ip link set " + m_tun + " up && " + x
                        + "ip route add 198.18.0.0/15 dev " + m_tun)) {
            close(tun);
            tun = -1;
        }
        return tun;
    }

    Setup() {
        if (geteuid() != 0) {
            return;
        }
        std::string id = std::to_string(getpid());
        m_ns = "vbench-" + id;
        std::string host = "vbh" + id;
        std::string peer = "vbn" + id;
        m_tun = "vbt" + id;
        if (!sh("ip netns add " + m_ns)) {
            return;
        }
        std::string x = "ip netns exec " + m_ns + " ";
        m_ok = sh("ip link add " + host + " type veth peer name " + peer + " && ip link set " + peer + " netns " + m_ns
                  + " && ip addr add " + SINK_ADDR + "/24 dev " + host + " && ip link set " + host + " up && " + x
                  + "ip addr add 10.88.0.2/24 dev " + peer + " && " + x + "ip link set " + peer + " up && " + x
                  + "ip link set lo up");
        int tun = m_ok ? open_device(TCPIP_TUN_OFFLOAD_NONE) : -1;
        m_ok = m_ok && tun >= 0 && sink.start();
        if (!m_ok) {
            return;
        }
        m_loop = vpn_event_loop_create();
        m_thread = std::thread([this] {
            vpn_event_loop_run(m_loop);
        });
        m_pending_fd = tun;
        start_on_loop();
    }

    /** Starts the listener on the loop's thread; whether it started. */
    bool start_on_loop() {
        vpn_event_loop_dispatch_sync(
                m_loop,
                [](void *arg) {
                    auto *self = static_cast<Setup *>(arg);
                    self->m_ok = self->start_listener();
                },
                this);
        return m_ok;
    }

    bool start_listener() {
        m_client = std::make_unique<VpnClient>(VpnClientParameters{m_loop, nullptr, {}});
        VpnTunListenerConfig config;
        config.fd = m_pending_fd;
        config.offload = m_mode;
        m_listener = std::make_unique<TunListener>(config);
        relay.listener = m_listener.get();
        relay.base = vpn_event_loop_get_base(m_loop);
        return m_listener->init(m_client.get(), {&Relay::on_event, &relay}) == CLIR_OK;
    }

    static void stop_listener(void *arg) {
        auto *self = static_cast<Setup *>(arg);
        if (self->m_listener != nullptr) {
            self->m_listener->deinit();
            self->m_listener.reset();
        }
        self->m_client.reset();
    }

    ~Setup() {
        if (m_loop != nullptr) {
            vpn_event_loop_dispatch_sync(m_loop, stop_listener, this);
            vpn_event_loop_stop(m_loop);
            m_thread.join();
            vpn_event_loop_destroy(m_loop);
        }
        sink.stop();
        if (!m_ns.empty()) {
            sh("ip netns del " + m_ns + " 2>/dev/null");
            sh("ip link del vbh" + std::to_string(getpid()) + " 2>/dev/null");
        }
    }

    int m_pending_fd = -1;
    TcpipTunOffload m_mode = TCPIP_TUN_OFFLOAD_NONE;
    bool m_ok = false;
    std::string m_ns;
    std::string m_tun;
    VpnEventLoop *m_loop = nullptr;
    std::thread m_thread;
    std::unique_ptr<VpnClient> m_client;
    std::unique_ptr<TunListener> m_listener;
};

/** Sends TRANSFER bytes from inside the namespace to `host`; returns when the sink has them all. */
double timed_stream(Setup *setup, const char *host) {
    size_t before = setup->sink.m_bytes.load();
    auto start = std::chrono::steady_clock::now();
    setup->in_ns([&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        SocketAddress target(host, SINK_PORT);
        if (connect(fd, target.c_sockaddr(), target.c_socklen()) != 0) {
            close(fd);
            return;
        }
        std::vector<char> data(256 * 1024, 'v');
        size_t sent = 0;
        while (sent < TRANSFER) {
            ssize_t n = send(fd, data.data(), std::min(data.size(), TRANSFER - sent), MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += size_t(n);
        }
        close(fd);
    });
    while (setup->sink.m_bytes.load() - before < TRANSFER
            && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_TcpStreamTunVsVeth(benchmark::State &state) {
    Setup *setup = Setup::get();
    if (setup == nullptr) {
        state.SkipWithError("needs root, network namespaces and /dev/net/tun");
        return;
    }
    double tun_s = 0;
    double veth_s = 0;
    for (auto _ : state) {
        tun_s += timed_stream(setup, TUN_TARGET);
        veth_s += timed_stream(setup, SINK_ADDR);
    }
    double mb = double(TRANSFER) * double(state.iterations()) / 1e6;
    state.counters["tun_MBps"] = mb / tun_s;
    state.counters["veth_MBps"] = mb / veth_s;
    state.counters["ratio"] = veth_s / tun_s;
    state.SetBytesProcessed(int64_t(TRANSFER) * 2 * state.iterations());
}
BENCHMARK(BM_TcpStreamTunVsVeth)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_UdpSmallDatagramsThroughTun(benchmark::State &state) {
    Setup *setup = Setup::get();
    if (setup == nullptr) {
        state.SkipWithError("needs root, network namespaces and /dev/net/tun");
        return;
    }
    size_t received = 0;
    double seconds = 0;
    for (auto _ : state) {
        size_t before = setup->relay.udp_datagrams.load();
        auto start = std::chrono::steady_clock::now();
        setup->in_ns([&] {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            SocketAddress target("198.18.0.2", 9);
            char payload[64] = {};
            // Bursts the TUN queue can hold, each waited for, so that the stack is what limits the rate.
            for (int sent = 0; sent < UDP_DATAGRAMS;) {
                for (int i = 0; i < 200; ++i, ++sent) {
                    sendto(fd, payload, sizeof(payload), 0, target.c_sockaddr(), target.c_socklen());
                }
                auto burst = std::chrono::steady_clock::now();
                while (setup->relay.udp_datagrams.load() - before < size_t(sent) * 99 / 100
                        && std::chrono::steady_clock::now() - burst < std::chrono::milliseconds(50)) {
                    std::this_thread::yield();
                }
            }
            close(fd);
        });
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        received += setup->relay.udp_datagrams.load() - before;
    }
    state.counters["datagrams_per_s"] = double(received) / seconds;
    state.counters["delivered"] = double(received) / double(UDP_DATAGRAMS * state.iterations());
}
BENCHMARK(BM_UdpSmallDatagramsThroughTun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

/** Datagrams per second that SEGMENTED_SENDS sends of SEGMENTS_PER_SEND datagrams each bring the relay. */
double segmented_rate(Setup *setup, size_t &received) {
    size_t before = setup->relay.udp_datagrams.load();
    auto start = std::chrono::steady_clock::now();
    setup->in_ns([&] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int size = SEGMENT_SIZE;
        setsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, sizeof(size));
        SocketAddress target("198.18.0.3", 9);
        std::vector<char> payload(size_t(SEGMENT_SIZE) * SEGMENTS_PER_SEND, 'u');
        // Bursts the device queue holds even split, each waited for: the stack limits the rate.
        for (int sent = 0; sent < SEGMENTED_SENDS;) {
            for (int i = 0; i < 8; ++i, ++sent) {
                sendto(fd, payload.data(), payload.size(), 0, target.c_sockaddr(), target.c_socklen());
            }
            size_t want = size_t(sent) * SEGMENTS_PER_SEND * 99 / 100;
            auto burst = std::chrono::steady_clock::now();
            while (setup->relay.udp_datagrams.load() - before < want
                    && std::chrono::steady_clock::now() - burst < std::chrono::milliseconds(50)) {
                std::this_thread::yield();
            }
        }
        close(fd);
    });
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    size_t got = setup->relay.udp_datagrams.load() - before;
    received += got;
    return double(got) / seconds;
}

/** `rate` with the device in TSO mode, then in USO mode, in every iteration; their ratio. */
void compare_tso_uso(benchmark::State &state, double (*rate)(Setup *, size_t &)) {
    Setup *setup = Setup::get();
    if (setup == nullptr) {
        state.SkipWithError("needs root, network namespaces and /dev/net/tun");
        return;
    }
    double tso = 0;
    double uso = 0;
    size_t tso_received = 0;
    size_t uso_received = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bool ok = setup->reopen(TCPIP_TUN_OFFLOAD_TSO);
        state.ResumeTiming();
        tso += ok ? rate(setup, tso_received) : 0;
        state.PauseTiming();
        ok = ok && setup->reopen(TCPIP_TUN_OFFLOAD_USO);
        state.ResumeTiming();
        uso += ok ? rate(setup, uso_received) : 0;
        if (!ok) {
            state.SkipWithError("the device could not be opened again");
            break;
        }
    }
    setup->reopen(TCPIP_TUN_OFFLOAD_NONE);
    state.counters["tso_dps"] = tso / double(state.iterations());
    state.counters["uso_dps"] = uso / double(state.iterations());
    state.counters["ratio"] = tso > 0 ? uso / tso : 0;
    double sent = double(SEGMENTED_SENDS) * SEGMENTS_PER_SEND * double(state.iterations());
    state.counters["tso_delivered"] = double(tso_received) / sent;
    state.counters["uso_delivered"] = double(uso_received) / sent;
}

void BM_UdpSegmentedSendsTsoVsUso(benchmark::State &state) {
    compare_tso_uso(state, segmented_rate);
}
BENCHMARK(BM_UdpSegmentedSendsTsoVsUso)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

/**
 * Datagrams per second towards an application in the namespace: SEGMENTED_SENDS requests,
 * each answered by a burst of SEGMENTS_PER_SEND datagrams that it reads before the next.
 */
double burst_rate(Setup *setup, size_t &received) {
    size_t got = 0;
    auto start = std::chrono::steady_clock::now();
    setup->in_ns([&] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        timeval limit{0, 50000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        SocketAddress target("198.18.0.4", 9);
        std::vector<char> buffer(65536);
        for (int burst = 0; burst < SEGMENTED_SENDS; ++burst) {
            sendto(fd, "burst", 5, 0, target.c_sockaddr(), target.c_socklen());
            for (int i = 0; i < SEGMENTS_PER_SEND && recv(fd, buffer.data(), buffer.size(), 0) > 0; ++i) {
                ++got;
            }
        }
        close(fd);
    });
    received += got;
    return double(got) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/** The bursts through the device with the checksum and TCP offloads, then with UDP segmentation too. */
void BM_UdpBurstsTowardsTheAppTsoVsUso(benchmark::State &state) {
    compare_tso_uso(state, burst_rate);
}
BENCHMARK(BM_UdpBurstsTowardsTheAppTsoVsUso)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
