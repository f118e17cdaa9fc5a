/*
 * Process starts a program and gives each output pipe a reader thread and the exit a waiter
 * thread. They store text, end-of-file flags and status under one mutex and signal one condition
 * variable, on which wait_log(), wait_exit() and drain() block. HttpTarget accepts connections on
 * its own thread and gives each a worker that answers one request from a map fixed at
 * construction. curl() shows the usual order: start, wait for the exit, drain, then read the
 * output. The socket helpers work on IPv4 loopback only and hand their descriptors to the caller.
 */
#pragma once

// The velmora_client program as a child process for end-to-end tests: the process with its
// output collected, a loopback HTTP/1.1 target serving files from memory, curl through the
// program's SOCKS listener, and the endpoint identity.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/pem.h>

#include "../../net/test/socket_test_utils.h"
#include "../../net/test/tls_test_support.h"
#include "test_endpoint.h"

// POSIX leaves this declaration to the program; Process::start() needs it to pass on the
// environment.
extern char **environ;

namespace qv::test::client_e2e {

constexpr const char *CLIENT_PROGRAM = VELMORA_BINARY_DIR "/client/velmora_client";
// Must match the DNS name written into the certificate by Identity.
constexpr const char *ENDPOINT_NAME = "endpoint.test";
constexpr const char *USER = "alice";
// Contains a colon, so code that splits a "user:password" text has to split at the first one.
constexpr const char *PASSWORD = "s3cret:pw";
constexpr int LONG_WAIT_MS = 90000;

inline std::string pem_of(X509 *cert) {
    bssl::UniquePtr<BIO> bio{BIO_new(BIO_s_mem())};
    PEM_write_bio_X509(bio.get(), cert);
    const uint8_t *data = nullptr;
    size_t len = 0;
    BIO_mem_contents(bio.get(), &data, &len);
    // The data belongs to the BIO, which is freed on return, so it is copied into the string.
    return std::string(reinterpret_cast<const char *>(data), len);
}

/** A loopback TCP listener; port 0 picks one. */
inline int listen_loopback(uint16_t port, uint16_t *bound) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd, 128) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof(sa);
    // Reads back the port the kernel chose when `port` is 0.
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    if (bound != nullptr) {
        *bound = ntohs(sa.sin_port);
    }
    return fd;
}

// The port is not reserved after the return, so it should be bound soon.
inline uint16_t unused_port() {
    uint16_t port = 0;
    int fd = listen_loopback(0, &port);
    close(fd);
    return port;
}

// Tries to listen on the port and lets go of it at once. Old connections in TIME_WAIT do not make
// it count as taken.
inline bool port_is_free(uint16_t port) {
    int fd = listen_loopback(port, nullptr);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

inline int connect_loopback(uint16_t port) {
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

/** A child process with its standard output and error collected apart, and its exit awaited. */
class Process {
public:
    struct Options {
        int wait_ms = LONG_WAIT_MS; ///< default time-out of wait_exit() and wait_log()
        bool null_stdin = false;
        bool merge_output = false; ///< standard output into the err() text too
    };

    Process() = default;
    explicit Process(Options options)
            : m_options(options) {
    }
    // The threads hold `this`, so the object must stay where it is; deleting the copy also rules
    // out moves.
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process() {
        if (running()) {
            kill(m_pid, SIGKILL);
        }
        if (m_waiter.joinable()) {
            m_waiter.join();
        }
        // A reader ends at end of file, which comes once every process holding the pipe's write
        // end has closed it.
        for (std::thread &t : m_readers) {
            t.join();
        }
    }

    /** Starts `argv`; `env` entries (NAME=value) replace or add to the inherited environment. */
    bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}) {
        int out[2] = {-1, -1};
        int err[2];
        // Close-on-exec keeps the pipe ends out of other children; the dup2 copies made below do
        // not carry the flag. With merged output `out` stays at -1, which later steps test for.
        if (pipe2(err, O_CLOEXEC) != 0 || (!m_options.merge_output && pipe2(out, O_CLOEXEC) != 0)) {
            return false;
        }
        int devnull = m_options.null_stdin ? open("/dev/null", O_RDWR | O_CLOEXEC) : -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (devnull >= 0) {
            posix_spawn_file_actions_adddup2(&actions, devnull, STDIN_FILENO);
        }
        posix_spawn_file_actions_adddup2(&actions, m_options.merge_output ? err[1] : out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        std::vector<std::string> env_texts = env;
        std::vector<char *> envp;
        if (!env.empty()) {
            for (char **e = environ; *e != nullptr; ++e) {
                std::string_view entry(*e);
                bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string &o) {
                    // Names are compared with their '=', so a new "PATH=/x" replaces "PATH=..."
                    // but not "PATHEXT=...".
                    return entry.substr(0, entry.find('=') + 1) == o.substr(0, o.find('=') + 1);
                });
                if (!replaced) {
                    env_texts.emplace_back(entry);
                }
            }
            // Pointers are taken only when env_texts is complete, as growing it could move the
            // strings.
            for (std::string &e : env_texts) {
                envp.push_back(e.data());
            }
            envp.push_back(nullptr);
        }
        // `argv` must not be empty. The program is looked up in PATH unless its name has a slash.
        int rc = posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), env.empty() ? environ : envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (out[1] >= 0) {
            close(out[1]);
        }
        // The parent must close its write ends, or the readers would never see end of file.
        close(err[1]);
        if (devnull >= 0) {
            close(devnull);
        }
        if (rc != 0) {
            if (out[0] >= 0) {
                close(out[0]);
            }
            close(err[0]);
            return false;
        }
        if (out[0] >= 0) {
            m_readers.emplace_back([this, fd = out[0]] {
                collect(fd, m_out);
            });
        } else {
            std::lock_guard l(m_mutex);
            // No reader exists for merged output, so its end is set here; otherwise drain() would
            // wait out its full time limit.
            m_out_eof = true;
        }
        m_readers.emplace_back([this, fd = err[0]] {
            collect(fd, m_err);
        });
        m_waiter = std::thread([this] {
            int status = 0;
            // The only place that reaps the child. The lock is taken afterwards, so other calls
            // are not blocked while it runs.
            waitpid(m_pid, &status, 0);
            std::lock_guard l(m_mutex);
            m_status = status;
            m_cv.notify_all();
        });
        return true;
    }

    bool running() {
        std::lock_guard l(m_mutex);
        // The check for a positive pid matters: before start() it is -1, and kill() with -1 would
        // signal every process it may reach.
        return m_pid > 0 && !m_status.has_value();
    }
    void signal(int sig) {
        if (running()) {
            kill(m_pid, sig);
        }
    }
    pid_t pid() const {
        return m_pid;
    }

    /** The exit code; -1 for a death by signal, none on time-out. */
    std::optional<int> wait_exit(int timeout_ms = -1) {
        // Negative means the default from the options, while 0 checks without waiting.
        timeout_ms = timeout_ms < 0 ? m_options.wait_ms : timeout_ms;
        std::unique_lock l(m_mutex);
        if (!m_cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [this] {
                return m_status.has_value();
            })) {
            return std::nullopt;
        }
        return WIFEXITED(*m_status) ? WEXITSTATUS(*m_status) : -1;
    }

    /** Waits until standard error holds `needle` `times` times; false at its end or on time-out. */
    bool wait_log(const std::string &needle, size_t times = 1, int timeout_ms = -1) {
        timeout_ms = timeout_ms < 0 ? m_options.wait_ms : timeout_ms;
        std::unique_lock l(m_mutex);
        // The exit also ends this wait, so a child that dies early does not cost the full
        // time-out.
        m_cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] {
            return count_locked(needle) >= times || m_status.has_value();
        });
        if (count_locked(needle) < times && m_status.has_value()) {
            // The output may still be draining after the exit.
            m_cv.wait_for(l, std::chrono::seconds(5), [&] {
                return count_locked(needle) >= times || m_err_eof;
            });
        }
        return count_locked(needle) >= times;
    }

    std::string err() {
        std::lock_guard l(m_mutex);
        return m_err;
    }
    std::string out() {
        std::lock_guard l(m_mutex);
        return m_out;
    }
    /** Both streams complete (after the exit). */
    void drain() {
        std::unique_lock l(m_mutex);
        m_cv.wait_for(l, std::chrono::seconds(10), [this] {
            return m_err_eof && m_out_eof;
        });
    }

private:
    // The caller must hold m_mutex. Overlapping matches count: "aa" occurs twice in "aaa".
    size_t count_locked(const std::string &needle) const {
        size_t n = 0;
        for (size_t pos = m_err.find(needle); pos != std::string::npos; pos = m_err.find(needle, pos + 1)) {
            ++n;
        }
        return n;
    }
    void collect(int fd, std::string &into) {
        char buf[8192];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Taken after read(), which may block for long, so the text can be read meanwhile.
            std::lock_guard l(m_mutex);
            // A read error counts as the end too, so waiters are released either way.
            if (n <= 0) {
                (&into == &m_err ? m_err_eof : m_out_eof) = true;
                m_cv.notify_all();
                break;
            }
            into.append(buf, size_t(n));
            m_cv.notify_all();
        }
        close(fd);
    }

    Options m_options;
    pid_t m_pid = -1;
    // Guards both texts, the two end flags and m_status.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_out;
    std::string m_err;
    bool m_out_eof = false;
    bool m_err_eof = false;
    std::optional<int> m_status;
    std::vector<std::thread> m_readers;
    std::thread m_waiter;
};

using Files = std::map<std::string, std::string>;

/** Byte `i` of the large test file. */
inline char body_byte(uint64_t i) {
    // The value depends only on the offset, so any part can be checked without keeping a copy. The
    // shifts change the pattern between blocks: byte 0 is 5, while byte 512 is (512 ^ 1) * 13 + 5
    // = 6674, which is 18 as a byte.
    return char((i ^ (i >> 9) ^ (i >> 19)) * 13 + 5);
}

using qv::test::send_all;

/** Copies bytes both ways between `a` and `b` until either side ends, then shuts both down. */
inline void pump(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[65536];
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors also set revents; the recv() below then reports them as an end.
            if (fds[i].revents == 0) {
                continue;
            }
            ssize_t n = recv(fds[i].fd, buf, sizeof(buf), 0);
            if (n <= 0 || !send_all(fds[1 - i].fd, buf, size_t(n))) {
                // Wakes whoever is blocked on either socket. Closing the descriptors is left to
                // the caller.
                shutdown(a, SHUT_RDWR);
                shutdown(b, SHUT_RDWR);
                return;
            }
        }
    }
}

/** Answers one HTTP/1.1 GET on `fd` from `files`; counts the request in `requests` if given. */
inline void serve_http(int fd, const std::map<std::string, std::string> &files, std::atomic<int> *requests = nullptr) {
    // A silent peer is dropped after 60 s, so it cannot hold its thread forever.
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            return;
        }
        head.append(buf, size_t(n));
    }
    if (requests != nullptr) {
        // Counted once the head is complete, so a 404 counts but a broken-off request does not.
        ++*requests;
    }
    size_t sp1 = head.find(' ');
    size_t sp2 = head.find(' ', sp1 + 1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives "/a". Any query string stays
    // part of the key.
    std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    auto it = files.find(path);
    std::string reply;
    const std::string *body = nullptr;
    if (it == files.end()) {
        reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
        body = &it->second;
        reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size())
                + "\r\nConnection: close\r\n\r\n";
    }
    if (!send_all(fd, reply.data(), reply.size()) || body == nullptr) {
        return;
    }
    send_all(fd, body->data(), body->size());
    // Ends the reply, then reads until the peer closes. Closing with unread input could reset the
    // connection and lose the end of the body.
    shutdown(fd, SHUT_WR);
    while (recv(fd, buf, sizeof(buf), 0) > 0) {
    }
}

/** An HTTP/1.1 server on loopback that answers GET requests from files held in memory. */
class HttpTarget {
public:
    explicit HttpTarget(std::map<std::string, std::string> files)
            : m_files(std::move(files)) {
        m_fd = listen_loopback(0, &m_port);
        m_thread = std::thread([this] {
            run();
        });
    }
    ~HttpTarget() {
        m_stop = true;
        // Makes the blocked accept4() fail so that run() ends. The descriptor is closed only after
        // the join, so its number cannot be reused while run() may still use it.
        shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        close(m_fd);
    }
    uint16_t port() const {
        return m_port;
    }
    int requests() const {
        return m_requests.load();
    }

private:
    void run() {
        std::vector<std::thread> workers;
        while (!m_stop) {
            int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                break;
            }
            workers.emplace_back([this, fd] {
                serve(fd);
                close(fd);
            });
        }
        // All workers end before run() returns, so they may use the members without outliving
        // them.
        for (std::thread &w : workers) {
            w.join();
        }
    }
    void serve(int fd) {
        serve_http(fd, m_files, &m_requests);
    }

    std::map<std::string, std::string> m_files;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

struct Identity {
    // Must stay declared before `id`, whose initializer uses it.
    tlstest::Pki pki;
    tlstest::Pki::Issued id = pki.issue("endpoint", tlstest::CertParams(ENDPOINT_NAME, "DNS:endpoint.test"));
};

// The identity keeps ownership of the certificate and key; only pointers are passed on.
inline std::unique_ptr<TestEndpoint> make_endpoint(Identity &identity) {
    return std::make_unique<TestEndpoint>(identity.id.cert.get(), identity.id.key.get(), USER, PASSWORD);
}

/** Runs curl through the SOCKS listener; its exit code, and what it fetched in `body`. */
inline int curl(uint16_t socks_port, const std::string &url, std::string &body) {
    Process p;
    // With --socks5-hostname the name is resolved by the proxy side, not by curl.
    if (!p.start({"curl", "-sS", "--max-time", "120", "--socks5-hostname", "127.0.0.1:" + std::to_string(socks_port),
                url})) {
        return -2;
    }
    // Longer than curl's own 120 s limit, so curl normally gives up first and reports its own
    // code.
    std::optional<int> code = p.wait_exit(150000);
    // The last output may still be in the pipe after the exit, so out() is read only after this.
    p.drain();
    body = p.out();
    // A result of -3 means curl was still running, -2 that it did not start, and -1 that a signal
    // ended it.
    return code.value_or(-3);
}

} // namespace qv::test::client_e2e
