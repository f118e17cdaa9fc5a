#pragma once

// Download benchmarks through the upstreams to the test endpoint on loopback: a local source
// and the timed CONNECT downloads of one client.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include "../tests/endpoint/endpoint_fixture.h"

namespace qv::test::download_bench {

/**
 * The CPUs of the process split in two: the first runs the client's loop thread, the others
 * the endpoint's threads and the source, so the client is measured and not its peers. One
 * CPU: everything shares it (both lists hold it). With two peers or more, the last half (the
 * last one of two or three) runs the source and the endpoint's reading and sending threads,
 * the others its loops.
 */
struct Cores {
    std::vector<int> client;
    std::vector<int> peers;
    std::vector<int> loops;
    std::vector<int> helpers;
};

/** Read once, on the first call (from the main thread, before any pinning). */
inline const Cores &cores() {
    static const Cores split = [] {
        Cores c;
        cpu_set_t set;
        CPU_ZERO(&set);
        std::vector<int> all;
        if (sched_getaffinity(0, sizeof(set), &set) == 0) {
            for (int i = 0; i < CPU_SETSIZE; ++i) {
                if (CPU_ISSET(i, &set)) {
                    all.push_back(i);
                }
            }
        }
        if (all.size() < 2) {
            c.client = c.peers = all;
        } else {
            c.client = {all.front()};
            c.peers.assign(all.begin() + 1, all.end());
        }
        c.loops = c.helpers = c.peers;
        if (c.peers.size() >= 2) {
            size_t loops = c.peers.size() < 4 ? c.peers.size() - 1 : c.peers.size() / 2;
            c.loops.assign(c.peers.begin(), c.peers.begin() + ptrdiff_t(loops));
            c.helpers.assign(c.peers.begin() + ptrdiff_t(loops), c.peers.end());
        }
        return c;
    }();
    return split;
}

/** Pins thread `t` to `cpus` (nothing when empty). */
inline void pin(pthread_t t, const std::vector<int> &cpus) {
    if (cpus.empty()) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    pthread_setaffinity_np(t, sizeof(set), &set);
}

inline double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

/** Sends `bytes` of `chunk`, repeated, to `fd`, then closes it. */
inline void send_and_close(int fd, const std::string &chunk, uint64_t bytes) {
    for (uint64_t sent = 0; sent < bytes;) {
        size_t n = size_t(std::min<uint64_t>(chunk.size(), bytes - sent));
        ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
        if (w <= 0) {
            break;
        }
        sent += uint64_t(w);
    }
    close(fd);
}

/** Sends `bytes` to every connection, then closes it; its threads run on `cpus` (none: anywhere). */
class Source {
public:
    explicit Source(uint64_t bytes, std::vector<int> cpus = {})
            : m_listener("127.0.0.1")
            , m_bytes(bytes)
            , m_chunk(1 << 20, 'v') {
        m_thread = std::thread([this, cpus] {
            // The threads it starts inherit this.
            pin(pthread_self(), cpus);
            std::vector<std::thread> workers;
            for (;;) {
                int fd = accept(m_listener.fd, nullptr, nullptr);
                if (fd < 0) {
                    break;
                }
                workers.emplace_back([this, fd] {
                    send_and_close(fd, m_chunk, m_bytes);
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

struct DownloadResult {
    double seconds = 0;
    /** The client loop thread's CPU seconds. */
    double cpu = 0;
    /** The busiest endpoint thread's share of `seconds`, where measured. */
    double endpoint_busiest = 0;
    /** CPU seconds of the endpoint's loop threads, where measured. */
    double endpoint_cpu = 0;

    /** The endpoint figures from readings of `TestEndpoint::thread_cpu_seconds` around the
        download (`seconds` set). */
    void measure_endpoint(const std::vector<double> &before, const std::vector<double> &after) {
        double most = 0;
        endpoint_cpu = 0;
        for (size_t i = 0; i < std::min(before.size(), after.size()); ++i) {
            most = std::max(most, after[i] - before[i]);
            endpoint_cpu += after[i] - before[i];
        }
        endpoint_busiest = seconds > 0 ? most / seconds : 0;
    }
};

/** `flows` CONNECT downloads of `per_flow` bytes each through the open session of `c`: the
    time until all are closed and the client loop thread's CPU seconds. */
inline DownloadResult download(EndpointClient &c, const Source &source, int flows, uint64_t per_flow) {
    double cpu0 = 0;
    c.env.loop.run([&] {
        pthread_setname_np(pthread_self(), "client");
        pin(pthread_self(), cores().client);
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
    DownloadResult result;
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

} // namespace qv::test::download_bench
