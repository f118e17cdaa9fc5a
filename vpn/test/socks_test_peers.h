#pragma once

// Real peers for SOCKS listener tests and benchmarks: child processes (curl, python's HTTP
// server), a temporary directory and a UDP echo server, all on loopback.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/socket_address.h"

extern char **environ;

namespace qv::test {

class SocksTempDir {
public:
    SocksTempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-socks-XXXXXX").string();
        m_path = mkdtemp(pattern.data()) != nullptr ? pattern : std::string{};
    }
    ~SocksTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path &path() const {
        return m_path;
    }

private:
    std::filesystem::path m_path;
};

/** A file of `size` bytes whose content depends on every position (a simple LCG stream). */
inline void write_pattern_file(const std::filesystem::path &path, size_t size) {
    std::vector<char> data(size);
    uint32_t x = 12345;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245 + 12345;
        data[i] = char(x >> 16);
    }
    std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(size));
}

/** The whole file; empty when it cannot be read. Copied by blocks: byte iterators crawl through 50 MB. */
inline std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

/** A child process; killed (SIGTERM) and reaped with the object unless waited for. */
class Process {
public:
    /** Starts `argv`; with `capture` its standard output is readable through `read_line`. */
    explicit Process(const std::vector<std::string> &argv, bool capture = false) {
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int out[2] = {-1, -1};
        if (capture && pipe(out) == 0) {
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
            posix_spawn_file_actions_addclose(&actions, out[0]);
            posix_spawn_file_actions_addclose(&actions, out[1]);
        }
        if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        if (out[1] >= 0) {
            close(out[1]);
            m_out = out[0];
        }
    }
    ~Process() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) {
            close(m_out);
        }
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    bool started() const {
        return m_pid > 0;
    }

    /** The exit code, or -1 when it did not exit normally. */
    int wait() {
        int status = 0;
        if (m_pid <= 0 || waitpid(m_pid, &status, 0) != m_pid) {
            return -1;
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    /** The next line of captured output; empty at its end or after `timeout_ms` without any. */
    std::string read_line(int timeout_ms) {
        std::string line;
        char c;
        while (m_out >= 0) {
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0 || read(m_out, &c, 1) != 1) {
                break;
            }
            if (c == '\n') {
                break;
            }
            line.push_back(c);
        }
        return line;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
};

/** python3's HTTP server on 127.0.0.1, serving `dir` on a port the system picks. */
class HttpServer {
public:
    explicit HttpServer(const std::filesystem::path &dir)
            : m_process({"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.string(),
                      "0"},
                    true) {
        // "Serving HTTP on 127.0.0.1 port 40013 (http://127.0.0.1:40013/) ..."
        std::string line = m_process.read_line(20000);
        size_t at = line.find(" port ");
        if (at != std::string::npos) {
            m_port = uint16_t(std::stoi(line.substr(at + 6)));
        }
    }
    uint16_t port() const {
        return m_port;
    }
    std::string url(std::string_view host, std::string_view file) const {
        return "http://" + std::string(host) + ":" + std::to_string(m_port) + "/" + std::string(file);
    }

private:
    Process m_process;
    uint16_t m_port = 0;
};

/** Runs curl quietly with the given arguments and returns its exit code. */
inline int run_curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-q", "-s", "-S", "--fail", "--max-time", "240", "--noproxy", ""});
    Process curl(args);
    return curl.wait();
}

/** Echoes every datagram back to its sender until it receives "quit". */
class UdpEchoServer {
public:
    UdpEchoServer()
            : m_fd(socket(AF_INET, SOCK_DGRAM, 0)) {
        SocketAddress any("127.0.0.1", 0);
        bind(m_fd, any.c_sockaddr(), any.c_socklen());
        SockAddrStorage bound = local_sockaddr_from_fd(m_fd);
        m_address = SocketAddress(&bound.sa);
        m_thread = std::thread([this] {
            uint8_t buffer[65536];
            for (;;) {
                SocketAddress from;
                socklen_t length = sizeof(SockAddrStorage);
                ssize_t n = recvfrom(m_fd, buffer, sizeof(buffer), 0, from.c_sockaddr(), &length);
                if (n < 0 || std::string_view(reinterpret_cast<char *>(buffer), size_t(n)) == "quit") {
                    return;
                }
                sendto(m_fd, buffer, size_t(n), 0, from.c_sockaddr(), from.c_socklen());
            }
        });
    }
    ~UdpEchoServer() {
        sendto(m_fd, "quit", 4, 0, m_address.c_sockaddr(), m_address.c_socklen());
        m_thread.join();
        close(m_fd);
    }
    const SocketAddress &address() const {
        return m_address;
    }

private:
    int m_fd;
    SocketAddress m_address;
    std::thread m_thread;
};

} // namespace qv::test
