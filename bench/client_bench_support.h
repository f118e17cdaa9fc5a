#pragma once

// Pieces shared by the benchmarks that run the velmora_client program: its path, the endpoint
// account, timed parallel downloads and the resident memory with connections held open.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

extern char **environ;

namespace qv::bench::client {

constexpr const char *ENDPOINT_NAME = "endpoint.test";
constexpr const char *USER = "alice";
constexpr const char *PASSWORD = "s3cret:pw";
constexpr uint64_t TOTAL_BYTES = 256ull << 20;
constexpr int HELD_CONNECTIONS = 1000;

/** The client program beside this benchmark in the build tree. */
inline std::string client_program() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string path(self, size_t(std::max<ssize_t>(n, 0)));
    path = path.substr(0, path.rfind('/'));
    return path.substr(0, path.rfind('/')) + "/client/velmora_client";
}

inline uint64_t read_to_end(int fd) {
    static thread_local std::vector<char> buf(1 << 20);
    uint64_t got = 0;
    ssize_t n;
    while ((n = recv(fd, buf.data(), buf.size(), 0)) > 0) {
        got += uint64_t(n);
    }
    return got;
}

/** Runs `flows` downloads at once, each `flow()` returning its byte count; the seconds taken. */
template <typename F>
double timed_flows(const char *what, int flows, uint64_t per_flow, F &&flow) {
    std::atomic<int> short_flows{0};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < flows; ++i) {
        threads.emplace_back([&] {
            uint64_t got = flow();
            if (got != per_flow) {
                ++short_flows;
                fprintf(stderr, "%s: %llu of %llu bytes\n", what, (unsigned long long) got, (unsigned long long) per_flow);
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    auto t1 = std::chrono::steady_clock::now();
    if (short_flows.load() != 0) {
        fprintf(stderr, "%s: %d of %d flows ended short\n", what, short_flows.load(), flows);
    }
    return std::chrono::duration<double>(t1 - t0).count();
}

/** VmRSS of process `pid` in KiB; -1 if unknown. */
inline long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

/**
 * Starts the client program with the configuration file `config`, its standard error going
 * to `log_path`, in the environment `envp`; the process id, or -1.
 */
inline pid_t spawn_client(const std::string &config, const std::string &log_path, char *const *envp = environ) {
    int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
    std::string program = client_program();
    std::string config_path = config;
    std::vector<char *> argv = {program.data(), const_cast<char *>("-c"), config_path.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(log_fd);
    return pid;
}

/** Ends a client started by `spawn_client` and waits for it. */
inline void stop_client(pid_t pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

/** Raises the open file limit to its hard limit, for many held connections. */
inline void raise_fd_limit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

/**
 * The client's resident memory idle and with HELD_CONNECTIONS connections made by `connect`
 * (a socket or -1) held open, as counters of `state`.
 */
template <typename Rss, typename Connect>
void measure_held_connections_rss(benchmark::State &state, Rss &&rss, Connect &&connect) {
    long idle = 0, loaded = 0;
    int opened = 0;
    for (auto _ : state) {
        idle = rss();
        std::vector<int> fds;
        for (int i = 0; i < HELD_CONNECTIONS; ++i) {
            int fd = connect();
            if (fd >= 0) {
                fds.push_back(fd);
            }
        }
        opened = int(fds.size());
        loaded = rss();
        for (int fd : fds) {
            close(fd);
        }
    }
    state.counters["rss_idle_KiB"] = double(idle);
    state.counters["rss_1000_conns_KiB"] = double(loaded);
    state.counters["KiB_per_conn"] = opened > 0 ? double(loaded - idle) / opened : 0;
    state.counters["conns_open"] = opened;
}

} // namespace qv::bench::client
