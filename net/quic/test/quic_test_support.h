/*
 * Supplies everything a transport test needs on both ends of a loopback connection. A test usually
 * makes a TempDir, lets TestPki write certificates into it, starts a GtlsServer on them and
 * connects a TestClient whose TLS object asks a Verifier about the server's certificate. The
 * client has no thread of its own: packets, timers, HTTP/3 events and request bodies advance only
 * while the test calls step or run_until. Results collect in the client's public maps and
 * counters, which the tests read directly.
 */
#pragma once

// Test peers for the QUIC transport: a throw-away PKI made with the openssl tool, Debian's
// ngtcp2 example server (gtlsserver) on loopback, and a small client loop driving a
// QuicConn/H3Conn over a plain UDP socket.

#include <array>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include "net/cert_verify.h"
#include "net/quic/quic_transport.h"
#include "net/tls.h"

namespace qv::test {

using Clock = std::chrono::steady_clock;

/** Polls `pred` until it holds or `timeout` passes. */
inline bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // The predicate is tested before the clock, so it is evaluated at least once even with a zero
    // time-out, and once more after the last pause.
    while (!pred()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        // With no descriptors to watch, poll is just a sleep of 5 ms between two attempts.
        poll(nullptr, 0, 5);
    }
    return true;
}

// A fresh directory that lives as long as the object. Copying is disabled because two owners would
// both delete the same tree.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (getenv("TMPDIR") != nullptr ? std::string(getenv("TMPDIR")) : std::string("/tmp"))
                + "/velmora-quic-XXXXXX";
        // mkdtemp replaces the trailing X characters in place, so it needs a writable,
        // null-terminated buffer. If it fails, the path stays empty and the destructor removes
        // nothing.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) {
            m_path = buf.data();
        }
    }
    ~TempDir() {
        if (!m_path.empty()) {
            std::string cmd = "rm -rf '" + m_path + "'";
            [[maybe_unused]] int rc = std::system(cmd.c_str());
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const {
        return m_path;
    }

private:
    std::string m_path;
};

// True only if the shell reports exit status 0. A command that cannot be started counts as a
// failure too, and its output is discarded.
inline bool run_quiet(const std::string &cmd) {
    std::string full = cmd + " >/dev/null 2>&1";
    return std::system(full.c_str()) == 0;
}

/** Deterministic pseudo-random bytes. */
inline std::vector<uint8_t> make_content(size_t size, uint64_t seed) {
    std::vector<uint8_t> out(size);
    std::mt19937_64 gen(seed);
    size_t i = 0;
    // Whole 8-byte words are copied first and the tail takes one draw per byte: a size of 20 uses
    // two draws for 16 bytes and four more for the rest. The same size and seed repeat the same
    // bytes, so a test can rebuild the expected content without storing it.
    for (; i + 8 <= size; i += 8) {
        uint64_t v = gen();
        std::memcpy(out.data() + i, &v, 8);
    }
    for (; i < size; ++i) {
        out[i] = uint8_t(gen());
    }
    return out;
}

inline bool write_file(const std::string &path, const std::vector<uint8_t> &data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    return bool(f);
}

inline std::array<uint8_t, 32> sha256(const std::vector<uint8_t> &data) {
    std::array<uint8_t, 32> out{};
    SHA256(data.data(), data.size(), out.data());
    return out;
}

/** A CA, a server certificate for "localhost"/127.0.0.1 signed by it, and an unrelated CA. */
struct TestPki {
    std::string ca_cert, server_key, server_cert, other_ca_cert;

    // Fills in the paths first and then runs openssl step by step: the CA, the unrelated CA, the
    // server's key and request, and last the signing. The chain of && stops at the first failing
    // step, and the signing must come last because it reads the CA key and the request made before
    // it.
    bool make(const std::string &dir) {
        ca_cert = dir + "/ca.pem";
        server_key = dir + "/server.key";
        server_cert = dir + "/server.pem";
        other_ca_cert = dir + "/other_ca.pem";
        std::string ext = dir + "/ext.cnf";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // openssl reads it. These alternative names are what lets both the host name and the
        // loopback address match the certificate.
        std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        auto ca = [&](const std::string &key, const std::string &cert, const std::string &cn) {
            return run_quiet("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout '"
                    + key + "' -out '" + cert + "' -subj '/CN=" + cn + "'");
        };
        return ca(dir + "/ca.key", ca_cert, "Velmora Test CA") && ca(dir + "/other_ca.key", other_ca_cert, "Other CA")
                && run_quiet("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + server_key
                        + "' -out '" + dir + "/server.csr' -subj /CN=localhost")
                && run_quiet("openssl x509 -req -in '" + dir + "/server.csr' -CA '" + ca_cert + "' -CAkey '" + dir
                        + "/ca.key' -CAcreateserial -days 2 -extfile '" + ext + "' -out '" + server_cert + "'");
    }
};

/** A trust store holding the certificates of one PEM file. */
inline X509_STORE *load_store(const std::string &pem) {
    X509_STORE *store = X509_STORE_new();
    FILE *f = fopen(pem.c_str(), "r");
    if (f == nullptr) {
        return store;
    }
    while (X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
        // The store takes its own reference to the certificate, so the one returned by the reader
        // is released right after.
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    fclose(f);
    return store;
}

/** Certificate check through the project's verifier: chain against `store`, then host name. */
struct Verifier {
    X509_STORE *store = nullptr;
    std::string host = "localhost";
    int calls = 0;
    std::string error;

    // Follows OpenSSL's convention for this callback: 1 accepts the peer and 0 makes the handshake
    // fail. Calls are counted before any check, so refusals count too, and `error` keeps the
    // reason of the last refusal. The host name is compared only once the chain has been accepted.
    static int callback(X509_STORE_CTX *ctx, void *arg) {
        auto *self = static_cast<Verifier *>(arg);
        ++self->calls;
        X509 *cert = tls_get_cert(ctx);
        if (const char *err = tls_verify_cert_chain(cert, tls_get_chain(ctx), self->store)) {
            self->error = err;
            return 0;
        }
        if (!tls_verify_cert_host_name(cert, self->host.c_str())) {
            self->error = "host name mismatch";
            return 0;
        }
        return 1;
    }
};

/** gtlsserver serving `htdocs` on 127.0.0.1 at an ephemeral port. */
class GtlsServer {
public:
    GtlsServer() = default;
    GtlsServer(const GtlsServer &) = delete;
    GtlsServer &operator=(const GtlsServer &) = delete;
    ~GtlsServer() {
        stop();
    }

    // Forks the server and waits up to 20 seconds until it has bound a UDP port or has exited.
    // False means that it could not be forked, has exited or showed no port in time; a process
    // that is still running then is stopped by the destructor.
    bool start(const TestPki &pki, const std::string &htdocs, const std::string &log,
            std::vector<std::string> extra_args = {}) {
        std::vector<std::string> args = {"gtlsserver", "-q", "-d", htdocs};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        // The "0" asks for a port chosen by the kernel, so test runs in parallel do not collide;
        // the real port has to be looked up afterwards. Extra arguments go in before these because
        // they are options.
        args.insert(args.end(), {"127.0.0.1", "0", pki.server_key, pki.server_cert});
        m_pid = fork();
        if (m_pid < 0) {
            return false;
        }
        if (m_pid == 0) {
            // Has the kernel kill the server when its parent dies, so a crashed test leaves no
            // process behind.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            FILE *out = fopen(log.c_str(), "w");
            if (out != nullptr) {
                dup2(fileno(out), 1);
                dup2(fileno(out), 2);
            }
            std::vector<char *> argv;
            for (std::string &a : args) {
                // The pointers refer to the strings in `args`, which stay unchanged until exec;
                // the list must end with a null pointer.
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execvp("gtlsserver", argv.data());
            // Reached only if exec failed. _exit ends the child without running the exit handlers
            // or flushing the buffers inherited from the test process.
            _exit(127);
        }
        // The port is tried before the exit check, and the assignment inside the condition keeps
        // it. An exited server leaves it at 0, so the last term turns that into a failure.
        return wait_for([this] { return (m_port = find_port()) != 0 || exited(); }, std::chrono::seconds(20))
                && m_port != 0;
    }

    // Waits for the process to end, so its port is free again on return. Resetting the id makes a
    // second call do nothing.
    void stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    uint16_t port() const {
        return m_port;
    }

private:
    bool exited() {
        int status = 0;
        // A successful waitpid also reaps the process. The id must be forgotten then, or stop
        // could later signal an unrelated process that has been given the same number.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return true;
        }
        return false;
    }

    // The bound port of the server's UDP socket, from its descriptors and its socket table.
    uint16_t find_port() const {
        std::string fd_dir = "/proc/" + std::to_string(m_pid) + "/fd";
        std::vector<std::string> inodes;
        if (DIR *d = opendir(fd_dir.c_str())) {
            while (dirent *e = readdir(d)) {
                char target[64] = {};
                std::string link = fd_dir + "/" + e->d_name;
                ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
                if (n > 0 && std::strncmp(target, "socket:[", 8) == 0) {
                    // The link reads like "socket:[12345]", 14 characters long. Skipping the 8 of
                    // the prefix and leaving off the closing bracket gives a length of 14 - 9 = 5,
                    // the inode number.
                    inodes.emplace_back(target + 8, size_t(n) - 9);
                }
            }
            closedir(d);
        }
        std::ifstream table("/proc/" + std::to_string(m_pid) + "/net/udp");
        std::string line;
        // The first line of the table holds column titles and is thrown away.
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
            fields >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
            for (const std::string &i : inodes) {
                if (i == inode) {
                    // The local address has the form "0100007F:1F90" with the port in hexadecimal,
                    // so this row would give 8080.
                    return uint16_t(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
                }
            }
        }
        return 0;
    }

    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

/** The transport configuration the QUIC connector applies. */
inline QuicConfig *make_connector_config(uint64_t idle_ms, uint32_t version = 1) {
    // The protocol list is in ALPN wire form, each name preceded by its length: 3 bytes for "h3"
    // and 6 for each of the three drafts, 21 in all. A changed name needs its length byte changed
    // as well.
    static constexpr uint8_t ALPN[] = {2, 'h', '3', 5, 'h', '3', '-', '2', '9', 5, 'h', '3', '-', '2', '8', 5, 'h', '3',
            '-', '2', '7'};
    QuicConfig *config = quic_config_new(version);
    if (config == nullptr) {
        return nullptr;
    }
    quic_config_verify_peer(config, true);
    quic_config_set_application_protos(config, ALPN, sizeof(ALPN));
    quic_config_set_max_idle_timeout(config, idle_ms);
    quic_config_set_max_recv_udp_payload_size(config, 1350);
    // TestClient::flush sends from a buffer of this same size, so the two should change together.
    quic_config_set_max_send_udp_payload_size(config, 1350);
    // The whole connection may have 100 MiB in flight towards this side and a single stream 1 MiB,
    // so one stalled stream cannot use up the credit of the others.
    quic_config_set_initial_max_data(config, 104857600);
    quic_config_set_initial_max_stream_data_bidi_local(config, 1048576);
    quic_config_set_initial_max_stream_data_bidi_remote(config, 1048576);
    quic_config_set_initial_max_stream_data_uni(config, 1048576);
    quic_config_set_initial_max_streams_bidi(config, 4096);
    quic_config_set_initial_max_streams_uni(config, 4096);
    quic_config_set_disable_active_migration(config, true);
    quic_config_set_max_connection_window(config, 104857600);
    quic_config_set_max_stream_window(config, 1048576);
    return config;
}

/** One GET on a request stream, hashed as it arrives. */
struct Download {
    int64_t stream_id = -1;
    int status = 0;
    uint64_t bytes = 0;
    bool finished = false;
    bool reset = false;
    SHA256_CTX sha{};
    std::array<uint8_t, 32> digest() const {
        // Finalising alters the hash state, so it is done on a copy. The digest can therefore be
        // taken in the middle of a download, or more than once, without disturbing later updates.
        SHA256_CTX copy = sha;
        std::array<uint8_t, 32> out{};
        SHA256_Final(out.data(), &copy);
        return out;
    }
};

/** A client connection driven over a connected UDP socket with poll(). */
class TestClient {
public:
    // The HTTP/3 layer is freed before the QUIC connection it was created on. Either can still be
    // null, when a test stopped before creating it.
    ~TestClient() {
        h3_conn_free(m_h3);
        quic_conn_free(m_conn);
        if (m_fd >= 0) {
            close(m_fd);
        }
    }

    /** `ssl` is taken over; without `send_first_flight` nothing is sent yet. */
    bool connect(uint16_t port, SSL *ssl, QuicConfig *config, bool send_first_flight = true) {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_peer = peer;
        if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr *>(&peer), sizeof(peer)) != 0) {
            // The TLS object belongs to this call from the start, so it has to be freed on this
            // early exit, where no connection exists to take it.
            SSL_free(ssl);
            return false;
        }
        sockaddr_in local{};
        socklen_t len = sizeof(local);
        // Connecting the socket made the kernel choose a local address and port. They are read
        // back because the QUIC connection is created with both ends of its path.
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&local), &len);
        m_local = local;
        uint8_t scid[16];
        RAND_bytes(scid, sizeof(scid));
        m_conn = quic_conn_new_client(scid, sizeof(scid), reinterpret_cast<sockaddr *>(&local), sizeof(local),
                reinterpret_cast<sockaddr *>(&peer), sizeof(peer), config, ssl);
        return m_conn != nullptr && (!send_first_flight || flush());
    }

    /** Takes over a connected datagram descriptor and a connection made over it. */
    void adopt(int fd, QuicConn *conn) {
        m_fd = fd;
        m_conn = conn;
        socklen_t len = sizeof(m_peer);
        getpeername(fd, reinterpret_cast<sockaddr *>(&m_peer), &len);
        len = sizeof(m_local);
        getsockname(fd, reinterpret_cast<sockaddr *>(&m_local), &len);
    }

    /** Processes one datagram that arrived outside this client. */
    ssize_t feed(const uint8_t *data, size_t length) {
        QuicRecvInfo info{reinterpret_cast<sockaddr *>(&m_peer), sizeof(m_peer), reinterpret_cast<sockaddr *>(&m_local),
                sizeof(m_local)};
        return quic_conn_recv(m_conn, data, length, &info);
    }

    /** Sends everything the connection has; false on a transport error. */
    bool flush() {
        uint8_t buf[1350];
        for (;;) {
            ssize_t n = quic_conn_send(m_conn, buf, sizeof(buf));
            if (n == QUIC_ERR_DONE) {
                return true;
            }
            if (n < 0) {
                last_error = int(n);
                return false;
            }
            ++datagrams_sent;
            // A full socket buffer or a refused port counts as a lost datagram, which QUIC's own
            // loss recovery has to handle. Other socket errors end the flush, and these leave
            // `last_error` unchanged.
            if (::send(m_fd, buf, size_t(n), 0) < 0 && errno != EAGAIN && errno != ECONNREFUSED) {
                return false;
            }
        }
    }

    /** One round: wait for a datagram or the transport's time-out, process, send. */
    void step(std::chrono::milliseconds max_wait) {
        uint64_t t = quic_conn_timeout_as_millis(m_conn);
        // The smaller value is picked in 64 bits before narrowing, so a very long transport
        // time-out cannot overflow the int that poll takes.
        int wait = int(std::min<uint64_t>(t, uint64_t(max_wait.count())));
        pollfd p{m_fd, POLLIN, 0};
        int rc = poll(&p, 1, wait);
        if (rc > 0) {
            sockaddr_in from = m_peer;
            QuicRecvInfo info{reinterpret_cast<sockaddr *>(&from), sizeof(from), reinterpret_cast<sockaddr *>(&m_local),
                    sizeof(m_local)};
            uint8_t buf[65536];
            // Empties the socket in one round and stops at the first failed receive, normally
            // because nothing is queued. The buffer is large enough for any UDP payload.
            for (;;) {
                ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
                if (n < 0) {
                    break;
                }
                ++datagrams_received;
                ssize_t r = quic_conn_recv(m_conn, buf, size_t(n), &info);
                // An error is remembered but does not end the loop, so a test has to look at
                // `last_error` itself.
                if (r < 0 && r != QUIC_ERR_DONE) {
                    last_error = int(r);
                }
            }
        }
        // Checked after receiving, because a processed packet may have moved the deadline that
        // poll was waiting for.
        if (quic_conn_timeout_as_nanos(m_conn) == 0) {
            quic_conn_on_timeout(m_conn);
        }
        if (m_h3 != nullptr) {
            poll_events();
            pump_uploads();
        }
        // Comes last so that acknowledgements, replies to the timer and newly queued request
        // bodies leave in the same round.
        flush();
    }

    // The condition is tested before the clock, so one that already holds succeeds without any
    // network work. Each step may wait up to 100 ms, so a failing wait can overrun the time-out by
    // about that much.
    bool run_until(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() >= deadline) {
                return false;
            }
            step(std::chrono::milliseconds(100));
        }
        return true;
    }

    bool start_h3() {
        H3Config *config = h3_config_new();
        m_h3 = h3_conn_new(m_conn, config);
        // The settings are needed only while the connection is being created, so they are freed
        // whether or not that worked.
        h3_config_free(config);
        return m_h3 != nullptr && flush();
    }

    /** Starts a GET; the download is tracked until FINISHED or RESET. */
    Download *get(const std::string &path) {
        return request("GET", path, true);
    }

    Download *request(const std::string &method, const std::string &path, bool fin) {
        std::string authority = "localhost:" + std::to_string(ntohs(m_peer.sin_port));
        std::vector<std::pair<std::string, std::string>> fields = {{":method", method}, {":scheme", "https"},
                {":authority", authority}, {":path", path}, {"user-agent", "velmora-test"}};
        std::vector<H3Header> headers;
        // The header entries point into the strings of `fields` and copy nothing. That list must
        // be complete before this loop and stay alive until the request has been submitted.
        for (auto &[n, v] : fields) {
            headers.push_back({reinterpret_cast<const uint8_t *>(n.data()), n.size(),
                    reinterpret_cast<const uint8_t *>(v.data()), v.size()});
        }
        int64_t sid = h3_send_request(m_h3, headers.data(), headers.size(), fin);
        if (sid < 0) {
            last_error = int(sid);
            return nullptr;
        }
        // A std::map keeps its elements in place when others are added, so the returned pointer
        // stays valid while more requests are started.
        Download &d = downloads[sid];
        d.stream_id = sid;
        SHA256_Init(&d.sha);
        flush();
        return &d;
    }

    /** Starts a POST whose body of `size` pseudo-random bytes is sent as capacity allows. */
    Download *post(const std::string &path, size_t size) {
        Download *d = request("POST", path, false);
        if (d != nullptr) {
            Upload &u = uploads[d->stream_id];
            u.body = make_content(size, size + 1);
        }
        return d;
    }

    /** Queues more of every unfinished request body. */
    void pump_uploads() {
        for (auto &[sid, u] : uploads) {
            while (!u.done && u.error == 0) {
                size_t n = std::min<size_t>(u.body.size() - u.sent, 65536);
                // The end mark goes with the piece that reaches the end of the body. For 100000
                // bytes, the first piece is 65536 without it and the second 34464 with it.
                bool fin = u.sent + n == u.body.size();
                ssize_t r = h3_send_body(m_h3, uint64_t(sid), u.body.data() + u.sent, n, fin);
                if (r == H3_ERR_DONE) {
                    break;
                }
                if (r < 0) {
                    u.error = int(r);
                    break;
                }
                u.sent += size_t(r);
                // Finished only when the last piece was taken whole. If 20000 of those 34464 bytes
                // are accepted, the upload stays open and a later round offers the remaining
                // 14464, again with the end mark.
                u.done = fin && size_t(r) == n;
                if (size_t(r) < n) {
                    break;
                }
            }
        }
    }

    void poll_events() {
        for (;;) {
            H3Event *event = nullptr;
            int64_t sid = h3_conn_poll(m_h3, &event);
            if (sid < 0) {
                return;
            }
            // Each event is logged, even for streams without a tracked download, so tests can
            // check the order across the whole connection.
            events.emplace_back(sid, h3_event_type(event));
            auto it = downloads.find(sid);
            if (it != downloads.end()) {
                Download &d = it->second;
                switch (h3_event_type(event)) {
                case H3_EVENT_HEADERS:
                    h3_event_for_each_header(
                            event,
                            [](const uint8_t *name, size_t nl, const uint8_t *value, size_t vl, void *arg) {
                                // Only :status is looked at, so a header block without it leaves
                                // the earlier value, and with several such blocks the last one
                                // counts.
                                if (std::string_view(reinterpret_cast<const char *>(name), nl) == ":status") {
                                    static_cast<Download *>(arg)->status =
                                            std::stoi(std::string(reinterpret_cast<const char *>(value), vl));
                                }
                                return 0;
                            },
                            &d);
                    break;
                case H3_EVENT_DATA:
                    // While paused, the body stays unread in the connection, and a test that sets
                    // the flag has to call read_body itself to collect it.
                    if (!read_paused) {
                        read_body(d);
                    }
                    break;
                case H3_EVENT_FINISHED:
                    d.finished = true;
                    break;
                case H3_EVENT_RESET:
                    d.reset = true;
                    break;
                default:
                    break;
                }
            }
            // Reached on each path through the loop body, so every event obtained from the poll is
            // released once.
            h3_event_free(event);
        }
    }

    void read_body(Download &d) {
        uint8_t buf[65536];
        for (;;) {
            // Reads until nothing is left or an error comes back; both simply end the loop. The
            // hash and the byte count are updated together, so they always describe the same data.
            ssize_t n = h3_recv_body(m_h3, uint64_t(d.stream_id), buf, sizeof(buf));
            if (n <= 0) {
                return;
            }
            SHA256_Update(&d.sha, buf, size_t(n));
            d.bytes += uint64_t(n);
        }
    }

    QuicConn *conn() const {
        return m_conn;
    }
    H3Conn *h3() const {
        return m_h3;
    }
    int fd() const {
        return m_fd;
    }

    struct Upload {
        std::vector<uint8_t> body;
        size_t sent = 0;
        bool done = false;
        int error = 0;
    };

    std::map<int64_t, Download> downloads;
    std::map<int64_t, Upload> uploads;
    std::vector<std::pair<int64_t, H3EventType>> events;
    bool read_paused = false;
    int last_error = 0;
    uint64_t datagrams_sent = 0;
    uint64_t datagrams_received = 0;

private:
    int m_fd = -1;
    sockaddr_in m_peer{};
    sockaddr_in m_local{};
    QuicConn *m_conn = nullptr;
    H3Conn *m_h3 = nullptr;
};

/** A QUIC TLS object from the project's factory, checked by `verifier`. */
inline SSL *make_quic_ssl(Verifier *verifier, const std::string &sni = "localhost") {
    MakeSslParams params;
    params.verify_callback = &Verifier::callback;
    params.verify_argument = verifier;
    params.alpn = TLS_ALPN_H3;
    params.sni = sni;
    params.quic = true;
    MakeSslResult r = make_ssl(params);
    if (auto *ssl = std::get_if<SslPtr>(&r)) {
        return ssl->release();
    }
    return nullptr;
}

} // namespace qv::test
