#pragma once

// Real peers of the HTTP library tests: child processes (stopped by their own pid) and
// blocking loopback sockets.

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace http_peers {

/**
 * A child process whose standard output a thread collects (so a chatty child never blocks).
 * Stopped by its own pid and reaped at the end.
 */
class Child {
public:
    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() {
        stop();
    }

    bool start(const std::vector<std::string> &argv) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        int rc = posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            m_pid = -1;
            close(fds[0]);
            return false;
        }
        m_reader = std::thread([this, fd = fds[0]] { collect(fd); });
        return true;
    }

    /** The next whole line of output; none at its end or after `timeout_ms`. */
    std::optional<std::string> read_line(int timeout_ms = 30000) {
        std::unique_lock lock(m_mutex);
        bool got = m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                [&] { return m_text.find('\n', m_read) != std::string::npos || m_eof; });
        size_t nl = m_text.find('\n', m_read);
        if (!got || nl == std::string::npos) {
            return std::nullopt;
        }
        std::string line = m_text.substr(m_read, nl - m_read);
        m_read = nl + 1;
        return line;
    }

    /** Waits until the whole output so far contains `needle`; false at its end or on time-out. */
    bool wait_for(const std::string &needle, int timeout_ms = 30000) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                [&] { return m_text.find(needle) != std::string::npos || m_eof; })
                && m_text.find(needle) != std::string::npos;
    }

    /** Everything the child wrote so far. */
    std::string text() {
        std::lock_guard lock(m_mutex);
        return m_text;
    }

    /** Waits for the child to exit by itself and for the end of its output; its exit code, or -1. */
    int wait() {
        if (m_pid <= 0) {
            return -1;
        }
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        if (m_reader.joinable()) {
            m_reader.join();
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid() const {
        return m_pid;
    }

    void stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_reader.joinable()) {
            m_reader.join();
        }
    }

private:
    void collect(int fd) {
        char buf[8192];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            std::lock_guard lock(m_mutex);
            if (n <= 0) {
                m_eof = true;
                m_cv.notify_all();
                break;
            }
            m_text.append(buf, size_t(n));
            m_cv.notify_all();
        }
        close(fd);
    }

    pid_t m_pid = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_text;
    size_t m_read = 0;
    bool m_eof = false;
};

/** The TCP port a process listens on, found through its socket descriptors; 0 if none. */
inline int listening_port(pid_t pid) {
    namespace fs = std::filesystem;
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
        std::string target = fs::read_symlink(entry.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0) {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    std::ifstream tcp(fs::path("/proc") / std::to_string(pid) / "net" / "tcp");
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string f[10];
        for (std::string &x : f) {
            in >> x;
        }
        if (f[3] == "0A" && inodes.count(f[9])) {
            return int(std::stoul(f[1].substr(f[1].find(':') + 1), nullptr, 16));
        }
    }
    return 0;
}

/** Blocking TCP connection to 127.0.0.1:port whose reads give up after `timeout_s`; -1 on failure. */
inline int connect_loopback(int port, int timeout_s = 30) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    timeval tv{timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/** A listening socket on an ephemeral loopback port; -1 on failure. */
inline int listen_loopback(int *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd, 4) != 0
            || getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

inline bool write_all(int fd, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        off += size_t(n);
    }
    return true;
}

/** recv() after waiting up to `timeout_ms`: 0 at the peer's close, -1 on time-out or error. */
inline ssize_t read_some(int fd, char *buf, size_t size, int timeout_ms = 30000) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r <= 0) {
        return -1;
    }
    return recv(fd, buf, size, 0);
}

} // namespace http_peers
