// The velmora_client program as a child process: a generated TOML file, its SOCKS listener,
// the test endpoint on loopback and a small HTTP server as the target, fetched with curl.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../net/test/tls_test_support.h"
#include "test_endpoint.h"

extern char **environ;

using namespace qv::test;

namespace {

constexpr const char *CLIENT_PROGRAM = VELMORA_BINARY_DIR "/client/velmora_client";
constexpr const char *ENDPOINT_NAME = "endpoint.test";
constexpr const char *USER = "alice";
constexpr const char *PASSWORD = "s3cret:pw";
constexpr int LONG_WAIT_MS = 90000;

std::string pem_of(X509 *cert) {
    bssl::UniquePtr<BIO> bio{BIO_new(BIO_s_mem())};
    PEM_write_bio_X509(bio.get(), cert);
    const uint8_t *data = nullptr;
    size_t len = 0;
    BIO_mem_contents(bio.get(), &data, &len);
    return std::string(reinterpret_cast<const char *>(data), len);
}

/** A loopback TCP listener; port 0 picks one. */
int listen_loopback(uint16_t port, uint16_t *bound) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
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
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    if (bound != nullptr) {
        *bound = ntohs(sa.sin_port);
    }
    return fd;
}

uint16_t unused_port() {
    uint16_t port = 0;
    int fd = listen_loopback(0, &port);
    close(fd);
    return port;
}

bool port_is_free(uint16_t port) {
    int fd = listen_loopback(port, nullptr);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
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

/** A child process with its standard output and error collected apart, and its exit awaited. */
class Process {
public:
    Process() = default;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process() {
        if (running()) {
            kill(m_pid, SIGKILL);
        }
        if (m_waiter.joinable()) {
            m_waiter.join();
        }
        for (std::thread &t : m_readers) {
            t.join();
        }
    }

    bool start(const std::vector<std::string> &argv) {
        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        int rc = posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        if (rc != 0) {
            close(out[0]);
            close(err[0]);
            return false;
        }
        m_readers.emplace_back([this, fd = out[0]] {
            collect(fd, m_out);
        });
        m_readers.emplace_back([this, fd = err[0]] {
            collect(fd, m_err);
        });
        m_waiter = std::thread([this] {
            int status = 0;
            waitpid(m_pid, &status, 0);
            std::lock_guard l(m_mutex);
            m_status = status;
            m_cv.notify_all();
        });
        return true;
    }

    bool running() {
        std::lock_guard l(m_mutex);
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
    std::optional<int> wait_exit(int timeout_ms = LONG_WAIT_MS) {
        std::unique_lock l(m_mutex);
        if (!m_cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [this] {
                return m_status.has_value();
            })) {
            return std::nullopt;
        }
        return WIFEXITED(*m_status) ? WEXITSTATUS(*m_status) : -1;
    }

    /** Waits until standard error holds `needle` `times` times; false at its end or on time-out. */
    bool wait_log(const std::string &needle, size_t times = 1, int timeout_ms = LONG_WAIT_MS) {
        std::unique_lock l(m_mutex);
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
            std::lock_guard l(m_mutex);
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

    pid_t m_pid = -1;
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
char body_byte(uint64_t i) {
    return char((i ^ (i >> 9) ^ (i >> 19)) * 13 + 5);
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
        for (std::thread &w : workers) {
            w.join();
        }
    }
    void serve(int fd) {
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
        ++m_requests;
        size_t sp1 = head.find(' ');
        size_t sp2 = head.find(' ', sp1 + 1);
        std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        auto it = m_files.find(path);
        std::string reply;
        const std::string *body = nullptr;
        if (it == m_files.end()) {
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
        shutdown(fd, SHUT_WR);
        while (recv(fd, buf, sizeof(buf), 0) > 0) {
        }
    }
    static bool send_all(int fd, const char *data, size_t size) {
        while (size > 0) {
            ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            data += n;
            size -= size_t(n);
        }
        return true;
    }

    std::map<std::string, std::string> m_files;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

/**
 * A TCP relay on a fixed loopback port in front of the endpoint, so that the endpoint can be
 * killed and a new one started behind the same address.
 */
class Relay {
public:
    Relay() {
        m_port = unused_port();
    }
    ~Relay() {
        stop();
    }
    uint16_t port() const {
        return m_port;
    }
    bool start(uint16_t target) {
        m_target = target;
        m_fd = listen_loopback(m_port, nullptr);
        if (m_fd < 0) {
            return false;
        }
        m_stop = false;
        m_thread = std::thread([this] {
            run();
        });
        return true;
    }
    /** Closes the listener and every relayed connection. */
    void stop() {
        if (m_fd < 0) {
            return;
        }
        m_stop = true;
        shutdown(m_fd, SHUT_RDWR);
        {
            std::lock_guard l(m_mutex);
            for (int fd : m_fds) {
                shutdown(fd, SHUT_RDWR);
            }
        }
        m_thread.join();
        close(m_fd);
        m_fd = -1;
    }

private:
    void run() {
        std::vector<std::thread> pumps;
        while (!m_stop) {
            int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                break;
            }
            int server = connect_loopback(m_target);
            if (server < 0) {
                close(client);
                continue;
            }
            {
                std::lock_guard l(m_mutex);
                m_fds.push_back(client);
                m_fds.push_back(server);
            }
            pumps.emplace_back([client, server] {
                pump(client, server);
            });
        }
        for (std::thread &p : pumps) {
            p.join();
        }
        std::lock_guard l(m_mutex);
        for (int fd : m_fds) {
            close(fd);
        }
        m_fds.clear();
    }
    static void pump(int a, int b) {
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
                if (fds[i].revents == 0) {
                    continue;
                }
                ssize_t n = recv(fds[i].fd, buf, sizeof(buf), 0);
                if (n <= 0 || ::send(fds[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) != n) {
                    shutdown(a, SHUT_RDWR);
                    shutdown(b, SHUT_RDWR);
                    return;
                }
            }
        }
    }

    uint16_t m_port = 0;
    uint16_t m_target = 0;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<int> m_fds;
    std::thread m_thread;
};

struct Identity {
    tlstest::Pki pki;
    tlstest::Pki::Issued id = pki.issue("endpoint", tlstest::CertParams(ENDPOINT_NAME, "DNS:endpoint.test"));
};

std::unique_ptr<TestEndpoint> make_endpoint(Identity &identity) {
    return std::make_unique<TestEndpoint>(identity.id.cert.get(), identity.id.key.get(), USER, PASSWORD);
}

/** Runs curl through the SOCKS listener; its exit code, and what it fetched in `body`. */
int curl(uint16_t socks_port, const std::string &url, std::string &body) {
    Process p;
    if (!p.start({"curl", "-sS", "--max-time", "120", "--socks5-hostname", "127.0.0.1:" + std::to_string(socks_port),
                url})) {
        return -2;
    }
    std::optional<int> code = p.wait_exit(150000);
    p.drain();
    body = p.out();
    return code.value_or(-3);
}

class VelmoraClientE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(CLIENT_PROGRAM)) << CLIENT_PROGRAM << " is not built";
        m_socks_port = unused_port();
    }

    /** A SOCKS configuration for an endpoint at `endpoint_port`. */
    std::string socks_config(uint16_t endpoint_port, const std::string &ca_pem, const std::string &password = PASSWORD,
            const std::string &extra_endpoint = "") {
        return "loglevel = \"debug\"\n"
               "vpn_mode = \"general\"\n"
               "[endpoint]\n"
               "hostname = \""
                + std::string(ENDPOINT_NAME) + "\"\naddresses = [\"127.0.0.1:" + std::to_string(endpoint_port)
                + "\"]\nusername = \"" + USER + "\"\npassword = \"" + password
                + "\"\nupstream_protocol = \"http2\"\nhas_ipv6 = false\ncertificate = '''\n" + ca_pem + "'''\n"
                + extra_endpoint + "\n[listener.socks]\naddress = \"127.0.0.1:" + std::to_string(m_socks_port)
                + "\"\n";
    }

    std::string write_config(const std::string &text, const std::string &name = "velmora_client.toml") {
        std::string path = m_dir.file(name);
        std::ofstream(path) << text;
        return path;
    }

    bool start_client(Process &p, const std::string &config_path, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {CLIENT_PROGRAM, "-c", config_path};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return p.start(argv);
    }

    std::string url(const HttpTarget &target, const std::string &path) {
        // A name, not a loopback address: the tunnel sends loopback addresses directly.
        return "http://localhost:" + std::to_string(target.port()) + path;
    }

    tlstest::TempDir m_dir;
    uint16_t m_socks_port = 0;
};

TEST_F(VelmoraClientE2e, FetchesPageAndLargeFileThroughTheEndpointThenStopsOnSigterm) {
    Identity identity;
    auto endpoint = make_endpoint(identity);
    ASSERT_TRUE(endpoint->ok());
    std::string big(50u << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = body_byte(i);
    }
    HttpTarget target(Files{{"/index.html", "<html>hello through the tunnel</html>"}, {"/big.bin", big}});

    Process client;
    ASSERT_TRUE(start_client(client, write_config(socks_config(endpoint->port(), pem_of(identity.pki.ca.get())))));
    ASSERT_TRUE(client.wait_log("Successfully connected to endpoint")) << client.err();
    ASSERT_TRUE(client.wait_log("vpn_listen: [0] Done")) << client.err();

    std::string page;
    ASSERT_EQ(curl(m_socks_port, url(target, "/index.html"), page), 0) << client.err();
    EXPECT_EQ(page, "<html>hello through the tunnel</html>");

    std::string got;
    ASSERT_EQ(curl(m_socks_port, url(target, "/big.bin"), got), 0) << client.err();
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big) << "the download differs from the file";

    // Both went through the endpoint with the account's credentials.
    std::string authority = "localhost:" + std::to_string(target.port());
    int relayed = 0;
    for (const EndpointRequest &r : endpoint->requests()) {
        if (r.authority == authority) {
            ++relayed;
            EXPECT_TRUE(r.authorized);
        }
    }
    EXPECT_EQ(relayed, 2) << [&] {
        std::string all;
        for (const EndpointRequest &r : endpoint->requests()) {
            all += r.authority + "\n";
        }
        return all;
    }() << client.err();

    client.signal(SIGTERM);
    EXPECT_EQ(client.wait_exit(), std::optional<int>(0)) << client.err();
    EXPECT_TRUE(port_is_free(m_socks_port)) << "the SOCKS listener outlived the process";
}

TEST_F(VelmoraClientE2e, WrongCaGivesNoSessionAndSkipVerificationConnects) {
    Identity identity;
    tlstest::Pki stranger("Stranger CA");
    auto endpoint = make_endpoint(identity);
    ASSERT_TRUE(endpoint->ok());
    std::string config = write_config(socks_config(endpoint->port(), pem_of(stranger.ca.get())));
    {
        Process client;
        ASSERT_TRUE(start_client(client, config));
        // Every attempt fails the check and the session gives up by itself, with an error.
        EXPECT_EQ(client.wait_exit(), std::optional<int>(2)) << client.err();
        client.drain();
        EXPECT_NE(client.err().find("Error: 8 Number of connection attempts exceeded"), std::string::npos)
                << client.err();
        EXPECT_NE(client.err().find("Failed to verify certificate"), std::string::npos) << client.err();
        EXPECT_EQ(client.err().find("Successfully connected to endpoint"), std::string::npos) << client.err();
        for (const EndpointRequest &r : endpoint->requests()) {
            EXPECT_TRUE(r.proxy_authorization.empty()) << "credentials went to an unverified endpoint";
        }
    }
    {
        Process client;
        ASSERT_TRUE(start_client(client, config, {"-s"}));
        ASSERT_TRUE(client.wait_log("Skip verification value was overwritten: old=false, new=true")) << client.err();
        ASSERT_TRUE(client.wait_log("Successfully connected to endpoint")) << client.err();
        client.signal(SIGINT);
        EXPECT_EQ(client.wait_exit(), std::optional<int>(0)) << client.err();
    }
}

TEST_F(VelmoraClientE2e, EndpointRefusingTcpEndsWithExitCode2) {
    Identity identity;
    Process client;
    ASSERT_TRUE(start_client(client, write_config(socks_config(unused_port(), pem_of(identity.pki.ca.get())))));
    EXPECT_EQ(client.wait_exit(), std::optional<int>(2)) << client.err();
    client.drain();
    EXPECT_NE(client.err().find("Error: 8 Number of connection attempts exceeded"), std::string::npos)
            << client.err();
}

TEST_F(VelmoraClientE2e, WrongPasswordEndsWithAuthorizationRequiredAndExitCode2) {
    Identity identity;
    auto endpoint = make_endpoint(identity);
    ASSERT_TRUE(endpoint->ok());
    endpoint->switches.auth_failure_status = 407;
    Process client;
    ASSERT_TRUE(start_client(
            client, write_config(socks_config(endpoint->port(), pem_of(identity.pki.ca.get()), "wrong password"))));
    EXPECT_EQ(client.wait_exit(), std::optional<int>(2)) << client.err();
    client.drain();
    EXPECT_NE(client.err().find("Authorization Required"), std::string::npos) << client.err();
    EXPECT_NE(client.err().find("Error: "), std::string::npos) << client.err();
}

TEST_F(VelmoraClientE2e, RecoversAfterTheEndpointWasKilledAndStartedAgain) {
    Identity identity;
    auto endpoint = make_endpoint(identity);
    ASSERT_TRUE(endpoint->ok());
    Relay relay;
    ASSERT_TRUE(relay.start(endpoint->port()));
    HttpTarget target(Files{{"/index.html", "first"}});

    Process client;
    ASSERT_TRUE(start_client(client, write_config(socks_config(relay.port(), pem_of(identity.pki.ca.get())))));
    ASSERT_TRUE(client.wait_log("Successfully connected to endpoint")) << client.err();
    ASSERT_TRUE(client.wait_log("vpn_listen: [0] Done")) << client.err();
    std::string body;
    ASSERT_EQ(curl(m_socks_port, url(target, "/index.html"), body), 0) << client.err();

    relay.stop();
    endpoint.reset();
    ASSERT_TRUE(client.wait_log("WAITING_RECOVERY")) << client.err();

    endpoint = make_endpoint(identity);
    ASSERT_TRUE(endpoint->ok());
    ASSERT_TRUE(relay.start(endpoint->port()));
    ASSERT_TRUE(client.wait_log("Successfully connected to endpoint", 2)) << client.err();
    ASSERT_EQ(curl(m_socks_port, url(target, "/index.html"), body), 0) << client.err();
    EXPECT_EQ(body, "first");

    // A second signal during the teardown changes nothing.
    client.signal(SIGTERM);
    client.signal(SIGINT);
    EXPECT_EQ(client.wait_exit(), std::optional<int>(0)) << client.err();
}

TEST_F(VelmoraClientE2e, SighupWhileConnectingGivesTwoNoticesAndTheSessionStillComesUp) {
    Identity identity;
    auto endpoint = make_endpoint(identity);
    ASSERT_TRUE(endpoint->ok());
    endpoint->switches.answer_delay_ms = 1500;
    HttpTarget target(Files{{"/index.html", "after sighup"}});

    Process client;
    ASSERT_TRUE(start_client(client, write_config(socks_config(endpoint->port(), pem_of(identity.pki.ca.get())))));
    // The client object exists once the core is being connected.
    ASSERT_TRUE(client.wait_log("vpn_connect: [0] Done")) << client.err();
    client.signal(SIGHUP);
    ASSERT_TRUE(client.wait_log("state=VPN_NS_NOT_CONNECTED")) << client.err();
    ASSERT_TRUE(client.wait_log("state=VPN_NS_CONNECTED")) << client.err();
    endpoint->switches.answer_delay_ms = 0;
    ASSERT_TRUE(client.wait_log("Successfully connected to endpoint")) << client.err();
    std::string body;
    ASSERT_EQ(curl(m_socks_port, url(target, "/index.html"), body), 0) << client.err();
    EXPECT_EQ(body, "after sighup");

    client.signal(SIGTERM);
    EXPECT_EQ(client.wait_exit(), std::optional<int>(0)) << client.err();
}

TEST_F(VelmoraClientE2e, SignalBeforeTheClientExistsExitsWithCode1) {
    for (int sig : {SIGHUP, SIGTERM}) {
        SCOPED_TRACE(sig);
        // The program blocks reading a FIFO as its configuration, after its signal set-up.
        std::string path = m_dir.file("config.fifo");
        std::filesystem::remove(path);
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        Process client;
        ASSERT_TRUE(start_client(client, path));
        int writer = open(path.c_str(), O_WRONLY | O_CLOEXEC); // returns once the program opened it
        ASSERT_GE(writer, 0);
        client.signal(sig);
        EXPECT_EQ(client.wait_exit(), std::optional<int>(1)) << client.err();
        close(writer);
    }
}

/** A network namespace with only its loopback up, removed at the end. */
class Netns {
public:
    Netns()
            : m_name("velmora-client-e2e-" + std::to_string(getpid())) {
        m_ok = run({"ip", "netns", "add", m_name}) && run({"ip", "-n", m_name, "link", "set", "lo", "up"});
    }
    ~Netns() {
        run({"ip", "netns", "del", m_name});
    }
    bool ok() const {
        return m_ok;
    }
    const std::string &name() const {
        return m_name;
    }
    static bool run(const std::vector<std::string> &argv) {
        Process p;
        return p.start(argv) && p.wait_exit() == 0;
    }

private:
    std::string m_name;
    bool m_ok = false;
};

TEST_F(VelmoraClientE2e, TunWithoutDefaultRouteWarnsAndStillStarts) {
    Netns ns;
    ASSERT_TRUE(ns.ok());
    // Nothing listens on the endpoint port: the session ends by itself with an error.
    std::string config = write_config("vpn_mode = \"general\"\n[endpoint]\nhostname = \"h\"\n"
                                      "addresses = [\"127.0.0.1:9\"]\nusername = \"u\"\npassword = \"p\"\n"
                                      "upstream_protocol = \"http2\"\n[listener.tun]\nchange_system_dns = false\n"
                                      "included_routes = [\"10.99.0.0/16\"]\n");
    Process client;
    ASSERT_TRUE(client.start({"ip", "netns", "exec", ns.name(), CLIENT_PROGRAM, "-c", config}));
    EXPECT_EQ(client.wait_exit(), std::optional<int>(2)) << client.err();
    client.drain();
    EXPECT_NE(client.err().find("detect_bound_if: Failed to detect outbound interface name"), std::string::npos)
            << client.err();
    EXPECT_NE(client.err().find("vpn_connect: [0] Done"), std::string::npos) << client.err();
    EXPECT_NE(client.err().find("Error: 8 "), std::string::npos) << client.err();
}

TEST_F(VelmoraClientE2e, BrokenConfigurationsAndOptionsExitWithCode1) {
    const std::string endpoint = "[endpoint]\nhostname = \"h\"\naddresses = [\"127.0.0.1:9\"]\nusername = \"u\"\n"
                                 "password = \"p\"\nupstream_protocol = \"http2\"\n";
    const std::string good = "vpn_mode = \"general\"\n" + endpoint + "[listener.socks]\naddress = \"127.0.0.1:"
            + std::to_string(m_socks_port) + "\"\n";
    struct Case {
        std::string name;
        std::optional<std::string> file; // none: the file does not exist
        std::vector<std::string> args;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
            {"not toml", "vpn_mode = \n", {}, {"main: Failed parsing configuration: "}},
            {"missing file", std::nullopt, {}, {"main: Failed parsing configuration: "}},
            {"no vpn mode", endpoint + "[listener.socks]\naddress = \"127.0.0.1:1\"\n", {},
                    {"build_config: Unexpected VPN mode: (none)", "main: Failed to parse config"}},
            {"bad log level", "loglevel = \"Debug\"\n" + good, {}, {"Unexpected log level: Debug"}},
            {"no password", "vpn_mode = \"general\"\n[endpoint]\nhostname = \"h\"\naddresses = [\"1.2.3.4:1\"]\n"
                            "username = \"u\"\nupstream_protocol = \"http2\"\n[listener.tun]\n",
                    {}, {"build_endpoint: Password is not specified", "Failed to parse endpoint part of the config"}},
            {"two listeners", good + "[listener.tun]\n", {}, {"Several listener types are specified simultaneously"}},
            {"mtu 0", "vpn_mode = \"general\"\n" + endpoint + "[listener.tun]\nmtu_size = 0\n", {},
                    {"Invalid MTU size: 0", "Failed to parse listener part of the config"}},
            {"bad route", "vpn_mode = \"general\"\n" + endpoint + "[listener.tun]\nincluded_routes = [\"1.2.3.0/33\"]\n",
                    {}, {"Invalid network in included_routes: \"1.2.3.0/33\""}},
            {"empty mask",
                    "vpn_mode = \"general\"\n" + endpoint + "client_random = \"ab12/\"\n[listener.tun]\n", {},
                    {"build_endpoint: Invalid client_random format: mask can't be empty"}},
            {"unknown interface",
                    "vpn_mode = \"general\"\n" + endpoint + "[listener.tun]\nbound_if = \"nosuchif0\"\n", {},
                    {"set_outbound_interface: Unknown interface name: nosuchif0",
                            "Failed to set outbound interface"}},
            {"log level option", good, {"-l", "verbose"}, {"apply_cmd_args: Unexpected log level: verbose"}},
            {"unknown option", good, {"--bogus"}, {"bogus"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = m_dir.file("broken.toml");
        std::filesystem::remove(path);
        if (c.file.has_value()) {
            std::ofstream(path) << *c.file;
        }
        Process p;
        ASSERT_TRUE(start_client(p, path, c.args));
        EXPECT_EQ(p.wait_exit(), std::optional<int>(1)) << p.err();
        p.drain();
        for (const std::string &m : c.messages) {
            EXPECT_NE(p.err().find(m), std::string::npos) << m << "\n" << p.err();
        }
        EXPECT_EQ(p.out(), "");
    }

    // Help: usage on standard output, the broken path never read.
    Process help;
    ASSERT_TRUE(help.start({CLIENT_PROGRAM, "-h", "-c", "/nonexistent/velmora.toml"}));
    EXPECT_EQ(help.wait_exit(), std::optional<int>(1));
    help.drain();
    EXPECT_NE(help.out().find("Print usage"), std::string::npos) << help.out();
    EXPECT_NE(help.out().find("Exit codes"), std::string::npos) << help.out();
    EXPECT_EQ(help.err().find("Failed parsing configuration"), std::string::npos) << help.err();
}

} // namespace
