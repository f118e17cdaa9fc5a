// The velmora_client program with its TUN device in a network namespace: downloads from a
// source in a target namespace through TUN -> lwIP -> HTTP/2 over TLS -> test endpoint (this
// process) -> source, beside the same downloads straight over the veth from the host, one and
// ten flows in each iteration, at MTU 1500, 9000 and the largest the configuration accepts;
// one flow at MTU 1500 over HTTP/3 too (http3:1).
// The same downloads through openvpn (UDP, AES-256-GCM, its MTU at most 9000) run in every
// iteration too, when the program is installed. Counters: the rates, their ratios, the client's CPU seconds per GB and
// the busiest endpoint thread's share. A second benchmark
// reports the client's resident memory idle and with 1,000 tunnelled connections held open.
// Uploads: one flow's rate to a target that reads everything, over HTTP/2 and HTTP/3; the
// memory 100 uploads to a target that never reads add once they are stalled; and one UDP
// flow's echo rate (32 datagrams of 1200 bytes outstanding) with its losses.
// Needs root; namespaces and the veth are made per benchmark and removed after it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include "../net/test/tls_test_support.h"
#include "../tests/endpoint/netns_support.h"
#include "../tests/endpoint/test_endpoint.h"
#include "client_bench_support.h"

using namespace qv::test;
using namespace qv::bench::client;
using qv::test::netns::in_netns;
using qv::test::netns::ipv4;

namespace {

// Sends `per_flow` bytes and then ends its side, so a reader sees the end of the stream after the
// full amount.
constexpr uint16_t SOURCE_PORT = 9000;
// Reads and drops input until the peer hangs up. Held connections rest here, and `wait_connected`
// probes the tunnel with it.
constexpr uint16_t HOLD_PORT = 9001;
/** Writes to each connection until it fails: flows that never read stay full. */
constexpr uint16_t ENDLESS_PORT = 9005;
/** Reads an upload, answering one byte once it has `TOTAL_BYTES`. */
constexpr uint16_t SINK_PORT = 9002;
/** Accepts and never reads. */
constexpr uint16_t STALL_PORT = 9003;
constexpr uint16_t UDP_ECHO_PORT = 9004;
// Also the divisor for the added memory per upload.
constexpr int STALLED_UPLOADS = 100;
/** Endpoint loop threads: the client's HTTP/2 children are spread over them. */
constexpr int ENDPOINT_THREADS = 4;

// Exit status of a shell command, 0 for success; -1 when the shell was ended by a signal or could
// not be started. Callers chain it with `||`, so the first non-zero status stops a setup.
int sh(const std::string &cmd) {
    int rc = system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A socket stays in the network namespace it was created in, so only the calls in the lambda need
// `ns`: the returned descriptor can be accepted on from any thread. Gives -1 when binding or
// listening fails.
int listen_in(const std::string &ns, const std::string &address, uint16_t port) {
    int fd = -1;
    in_netns(ns, [&] {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sa = ipv4(address, port);
        if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 && listen(s, 4096) == 0) {
            fd = s;
        } else {
            close(s);
        }
    });
    return fd;
}

/** A TCP connection made from inside `ns`; -1 on failure. */
int connect_from(const std::string &ns, const std::string &address, uint16_t port) {
    int fd = -1;
    in_netns(ns, [&] {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    });
    // The socket keeps the namespace it was made in, so the connect can run out here and still
    // leaves through `ns`.
    sockaddr_in sa = ipv4(address, port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

/** Accepts until destroyed; each connection is served on a thread of its own. */
class Acceptor {
public:
    // Takes over `fd`, which the destructor closes. With -1 the first accept fails and the thread
    // ends at once, so a listener that could not be made shows up as connections nobody answers.
    Acceptor(int fd, std::function<void(int)> serve)
            : m_fd(fd)
            , m_serve(std::move(serve)) {
        m_thread = std::thread([this] {
            std::vector<std::thread> workers;
            for (;;) {
                // Blocks until a connection comes or the destructor shuts the listening socket
                // down, which makes the call fail on Linux. Any other error ends accepting too.
                int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    break;
                }
                {
                    std::lock_guard l(m_mutex);
                    m_fds.push_back(c);
                }
                workers.emplace_back([this, c] {
                    m_serve(c);
                });
            }
            {
                std::lock_guard l(m_mutex);
                // Wakes workers blocked in a send, recv or poll on their connections; without it
                // the joins below would wait for peers that may not hang up by themselves.
                for (int c : m_fds) {
                    shutdown(c, SHUT_RDWR);
                }
            }
            for (std::thread &w : workers) {
                w.join();
            }
            // Closed after the joins: a worker still running could otherwise use a number the
            // system has given to another file. It also means that a finished connection stays
            // open until then, so a server that wants to signal the end must shut down its side
            // itself.
            for (int c : m_fds) {
                close(c);
            }
        });
    }
    ~Acceptor() {
        // Shut down first and closed last: the shutdown ends the accept loop, and the join covers
        // the workers too, so no thread uses `m_fd` when it is closed.
        shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        close(m_fd);
    }
private:
    int m_fd;
    std::function<void(int)> m_serve;
    std::mutex m_mutex;
    std::vector<int> m_fds;
    std::thread m_thread;
};

// Gives each Setup its own names, so that a later benchmark in this process does not meet the
// namespaces of an earlier one.
std::atomic<int> g_counter{0};
// At the benchmark's MTU of 65535 this tunnel still gets min(65535, 9000) = 9000, so that run
// compares two different MTUs.
constexpr uint32_t MAX_OPENVPN_MTU = 9000;

/**
 * openvpn from the system as a same-run peer: its server in the target namespace, its client in
 * a namespace of its own behind a second veth, UDP, AES-256-GCM, certificates of a CA made here.
 * The client routes the source's address through its tunnel.
 */
class OpenVpnPeer {
public:
    // Each step needs the ones before it, and a failure returns with `m_ok` still false. Returning
    // rather than throwing lets the destructor run and remove what was made. Blocks for up to 30 s
    // while the tunnel comes up.
    OpenVpnPeer(const std::string &tag, const std::string &ns_target, const std::string &source_ip, uint32_t mtu,
            const std::string &dir)
            : m_ns("vlb" + tag + "o")
            , m_veth("vlb" + tag + "v")
            , m_dir(dir) {
        std::string link = "10.205." + std::to_string(getpid() % 200 + 20) + ".";
        std::string tunnel = "10.206." + std::to_string(getpid() % 200 + 20) + ".";
        std::string d = dir + "/";
        // A throw-away CA with one server and one client certificate (P-256).
        std::string req = "openssl req -batch -noenc -newkey ec -pkeyopt ec_paramgen_curve:P-256 -sha256 -days 2 ";
        std::string sign = " -CA " + d + "ovpn-ca.crt -CAkey " + d + "ovpn-ca.key -sha256 -days 2 ";
        // `--remote-cert-tls` makes each side refuse a peer whose certificate lacks the matching
        // key usage, so the two certificates get different extension files.
        std::ofstream(d + "ovpn-server.ext") << "extendedKeyUsage=serverAuth\nkeyUsage=digitalSignature\n";
        std::ofstream(d + "ovpn-client.ext") << "extendedKeyUsage=clientAuth\nkeyUsage=digitalSignature\n";
        // Ordered by dependence: the CA before the signatures, each request before its
        // certificate, and the namespace last, so that a failure in the earlier steps leaves
        // nothing but files in `dir`. `-noenc` writes the keys without a passphrase, which a
        // daemon would have nobody to ask for.
        if (which("openvpn") != 0 || which("openssl") != 0
                || sh(req + "-x509 -subj /CN=bench-ca -keyout " + d + "ovpn-ca.key -out " + d + "ovpn-ca.crt") != 0
                || sh(req + "-subj /CN=bench-server -keyout " + d + "ovpn-server.key -out " + d + "ovpn-server.csr") != 0
                || sh("openssl x509 -req -in " + d + "ovpn-server.csr" + sign + "-extfile " + d + "ovpn-server.ext -out "
                        + d + "ovpn-server.crt")
                        != 0
                || sh(req + "-subj /CN=bench-client -keyout " + d + "ovpn-client.key -out " + d + "ovpn-client.csr") != 0
                || sh("openssl x509 -req -in " + d + "ovpn-client.csr" + sign + "-extfile " + d + "ovpn-client.ext -out "
                        + d + "ovpn-client.crt")
                        != 0
                || sh("ip netns add " + m_ns) != 0) {
            return;
        }
        // Set as soon as the namespace exists and before the links are made, so that any later
        // return still has it deleted by the destructor.
        m_netns_made = true;
        // Both ends are created right in their namespaces, so neither appears among the host's
        // interfaces.
        if (sh("ip link add " + m_veth + " netns " + ns_target + " type veth peer name eth0 netns " + m_ns) != 0
                || sh("ip -n " + ns_target + " addr add " + link + "2/24 dev " + m_veth + " && ip -n " + ns_target
                        + " link set " + m_veth + " up && ip -n " + m_ns + " addr add " + link + "1/24 dev eth0 && ip -n "
                        + m_ns + " link set eth0 up && ip -n " + m_ns + " link set lo up")
                        != 0) {
            return;
        }
        // Its tunnel packets travel in UDP datagrams, which cannot carry 64 KiB ones.
        std::string common = " --dev tun --proto udp --port 1194 --tun-mtu " + std::to_string(std::min(mtu, MAX_OPENVPN_MTU))
                + " --cipher AES-256-GCM --data-ciphers AES-256-GCM --disable-dco --ca " + d
                + "ovpn-ca.crt --verb 1 --writepid ";
        m_server_log = d + "ovpn-server.log";
        m_client_log = d + "ovpn-client.log";
        // `common` ends in `--writepid `, so the path of the pid file has to come straight after
        // it. The source's address is local to the server's namespace, which makes the client's
        // one route enough and forwarding unnecessary.
        if (sh("ip netns exec " + ns_target + " openvpn --daemon --log " + m_server_log + common + d
                    + "ovpn-server.pid --local " + link + "2 --tls-server --dh none --cert " + d
                    + "ovpn-server.crt --key " + d + "ovpn-server.key --ifconfig " + tunnel + "1 " + tunnel
                    + "2 --remote-cert-tls client")
                        != 0
                || sh("ip netns exec " + m_ns + " openvpn --daemon --log " + m_client_log + common + d
                        + "ovpn-client.pid --remote " + link + "2 --nobind --tls-client --cert " + d
                        + "ovpn-client.crt --key " + d + "ovpn-client.key --ifconfig " + tunnel + "2 " + tunnel
                        + "1 --remote-cert-tls server --route " + source_ip + " 255.255.255.255")
                        != 0) {
            return;
        }
        // With `--daemon` the commands return before the tunnel is up, so their status says no
        // more than that both programs started. The client's log tells when the tunnel can carry
        // packets.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(m_client_log);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.find("Initialization Sequence Completed") != std::string::npos) {
                m_ok = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~OpenVpnPeer() {
        // The daemons have detached from this process, so their pids come from the files they
        // wrote. A missing or empty file, as after an early return, is skipped.
        for (const char *side : {"client", "server"}) {
            std::ifstream in(m_dir + "/ovpn-" + side + ".pid");
            pid_t pid = 0;
            if (in >> pid && pid > 0) {
                kill(pid, SIGTERM);
                // Signal 0 tests for existence without disturbing the process: it gets up to 100 ×
                // 20 ms = 2 s to leave before its namespace is deleted.
                for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        }
        if (m_netns_made) {
            // The veth goes with the namespace.
            sh("ip netns del " + m_ns);
        }
    }
    bool ok() const {
        return m_ok;
    }
    const std::string &ns() const {
        return m_ns;
    }

private:
    static int which(const char *program) {
        return sh(std::string("command -v ") + program);
    }

    std::string m_ns;
    std::string m_veth;
    std::string m_dir;
    std::string m_server_log;
    std::string m_client_log;
    bool m_netns_made = false;
    bool m_ok = false;
};

/**
 * Namespaces, veth, the endpoint listening at 10.204.K.2 in the target namespace (its threads
 * and its connections to the source live there), the source at 10.204.K.3, and the client with
 * its TUN device in the tunnelled namespace.
 */
struct Setup {
    // The order of these members matters: `id` is issued by `pki`, and `endpoint` is given raw
    // pointers to the certificate and key in `id`, so it is declared after them and destroyed
    // before them.
    tlstest::Pki pki;
    tlstest::Pki::Issued id = pki.issue("endpoint", tlstest::CertParams(ENDPOINT_NAME, "DNS:endpoint.test"));
    std::unique_ptr<TestEndpoint> endpoint;
    tlstest::TempDir dir;
    // Linux interface names hold at most 15 characters: here "vlb", up to 5 pid digits, "b", the
    // counter and one letter. Pid 123456 with counter 0 gives the veth "vlb23456b0h", 11
    // characters.
    std::string tag = std::to_string(getpid() % 100000) + "b" + std::to_string(g_counter++);
    std::string ns_tun = "vlb" + tag + "t";
    std::string ns_target = "vlb" + tag + "s";
    std::string veth = "vlb" + tag + "h";
    // Depends on the pid alone, unlike the names, so two Setups alive at once in one process would
    // claim the same subnet. Pid 123456 gives "10.204.76.".
    std::string net = "10.204." + std::to_string(getpid() % 200 + 20) + ".";
    std::string target_ip = net + "3";
    std::unique_ptr<Acceptor> source;
    std::unique_ptr<Acceptor> holder;
    std::unique_ptr<Acceptor> sink;
    std::unique_ptr<Acceptor> stall;
    int udp_fd = -1;
    std::thread udp_echo;
    pid_t pid = -1;
    bool ok = false;

    std::unique_ptr<Acceptor> endless;
    // Total over the connections of `endless`: their threads add to it while the benchmark's
    // thread reads it.
    std::atomic<uint64_t> endless_written{0};
    /** Not 0: the client listens for SOCKS5 on this loopback port instead of a TUN device. */
    uint16_t socks_port = 0;

    // Builds the parts in the order they depend on each other and returns early with `ok` false on
    // a failure, so the destructor still runs and removes what was made. `per_flow` is what each
    // source connection sends; the benchmarks without downloads pass 0, which makes the source end
    // its side at once.
    Setup(uint32_t mtu, uint64_t per_flow, bool http3 = false, uint16_t socks = 0)
            : socks_port(socks) {
        if (geteuid() != 0 || sh("ip netns add " + ns_tun) != 0 || sh("ip netns add " + ns_target) != 0
                || sh("ip link add " + veth + " type veth peer name eth0 netns " + ns_target) != 0
                || sh("ip addr add " + net + "1/24 dev " + veth + " && ip link set " + veth + " up") != 0
                || sh("ip -n " + ns_target + " addr add " + net + "2/24 dev eth0 && ip -n " + ns_target + " addr add "
                        + target_ip + "/24 dev eth0 && ip -n " + ns_target + " link set eth0 up && ip -n " + ns_target
                        + " link set lo up && ip -n " + ns_tun + " link set lo up")
                        != 0) {
            return;
        }
        in_netns(ns_target, [this] {
            endpoint = std::make_unique<TestEndpoint>(
                    id.cert.get(), id.key.get(), USER, PASSWORD, "h2", ENDPOINT_THREADS, INADDR_ANY);
        });
        if (endpoint == nullptr || !endpoint->ok()) {
            return;
        }
        // Room for every stalled upload beside the connection checks.
        endpoint->switches.h3_max_streams = STALLED_UPLOADS + 28;
        // A host part of 0 with a prefix of 24 bits names the whole subnet, the source at .3
        // included.
        sockaddr_in allowed = ipv4(net + "0", 0);
        endpoint->allow_network(reinterpret_cast<sockaddr *>(&allowed), 24);
        // Above any flow count here: an HTTP/3 session gets its limit when it is accepted.
        endpoint->switches.h3_max_streams = 2 * HELD_CONNECTIONS;
        source = std::make_unique<Acceptor>(listen_in(ns_target, target_ip, SOURCE_PORT), [per_flow](int c) {
            std::string chunk(1 << 20, 'v');
            for (uint64_t sent = 0; sent < per_flow;) {
                size_t n = size_t(std::min<uint64_t>(chunk.size(), per_flow - sent));
                // A client that hangs up early makes this return an error; without MSG_NOSIGNAL
                // the resulting SIGPIPE would by default end the whole benchmark process.
                ssize_t w = ::send(c, chunk.data(), n, MSG_NOSIGNAL);
                if (w <= 0) {
                    break;
                }
                sent += uint64_t(w);
            }
            // Tells the reader that the data is complete. The Acceptor keeps the descriptor open
            // until it is destroyed, so without this a client reading to the end would go on
            // waiting.
            shutdown(c, SHUT_WR);
        });
        holder = std::make_unique<Acceptor>(listen_in(ns_target, target_ip, HOLD_PORT), [](int c) {
            char b[64];
            while (recv(c, b, sizeof(b), 0) > 0) {
            }
        });
        endless = std::make_unique<Acceptor>(listen_in(ns_target, target_ip, ENDLESS_PORT), [this](int c) {
            std::string chunk(64 << 10, 'e');
            // Blocks once the buffers on the way to a client that does not read are full.
            // `endless_written` then stands still, which is what `wait_endless_settled` looks for.
            for (ssize_t n; (n = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0;) {
                endless_written += uint64_t(n);
            }
        });
        sink = std::make_unique<Acceptor>(listen_in(ns_target, target_ip, SINK_PORT), [](int c) {
            std::vector<char> b(1 << 20);
            uint64_t got = 0;
            for (ssize_t n; (n = recv(c, b.data(), b.size(), 0)) > 0;) {
                got += uint64_t(n);
                // Hit once at most, as `got` only grows. The uploader sends exactly this many
                // bytes and then waits for the answer, so the count cannot jump past it.
                if (got == TOTAL_BYTES) {
                    ::send(c, "k", 1, MSG_NOSIGNAL);
                }
            }
        });
        stall = std::make_unique<Acceptor>(listen_in(ns_target, target_ip, STALL_PORT), [](int c) {
            // Woken only by the hang-up at the end.
            pollfd p{c, 0, 0};
            poll(&p, 1, -1);
        });
        in_netns(ns_target, [this] {
            udp_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // The namespace also holds .2; binding to .3 makes the echoes leave from the address
            // the datagrams were sent to, which a connected UDP socket at the other end insists
            // on.
            sockaddr_in sa = ipv4(target_ip, UDP_ECHO_PORT);
            bind(udp_fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
        });
        udp_echo = std::thread([fd = udp_fd] {
            char b[65536];
            for (;;) {
                sockaddr_storage from{};
                socklen_t len = sizeof(from);
                ssize_t n = recvfrom(fd, b, sizeof(b), 0, reinterpret_cast<sockaddr *>(&from), &len);
                if (n <= 0) {
                    return;
                }
                sendto(fd, b, size_t(n), 0, reinterpret_cast<sockaddr *>(&from), len);
            }
        });

        // A `resolvectl` that does nothing and reports success. Its directory comes first on the
        // client's PATH below, so a lookup of that name finds this script instead of the system's
        // program, and the host's DNS settings stay as they are.
        std::ofstream(dir.file("resolvectl")) << "#!/bin/sh\nexit 0\n";
        chmod(dir.file("resolvectl").c_str(), 0755);
        std::string config = dir.file("velmora_client.toml");
        // A SOCKS port replaces the whole TUN section, so `mtu`, the bound interface and the
        // namespace reach the client in TUN mode alone.
        std::ofstream(config) << "loglevel = \"warn\"\nvpn_mode = \"general\"\n[endpoint]\nhostname = \""
                              << ENDPOINT_NAME << "\"\naddresses = [\"" << net << "2:" << endpoint->port() << "\"]\nusername = \"" << USER
                              << "\"\npassword = \"" << PASSWORD
                              << "\"\nupstream_protocol = \"" << (http3 ? "http3" : "http2") << "\"\nhas_ipv6 = false\nskip_verification = true\n"
                              << (socks_port != 0 ? "[listener.socks]\naddress = \"127.0.0.1:" + std::to_string(socks_port) + "\"\n"
                                                  : "[listener.tun]\nincluded_routes = [\"0.0.0.0/0\"]\nchange_system_dns = false\n"
                                                    "mtu_size = " + std::to_string(mtu) + "\nbound_if = \"" + veth
                                                          + "\"\nnetns = \"" + ns_tun + "\"\n");
        // PATH is written anew here and left out of the copy below, as two entries of that name
        // would leave it open which one counts.
        std::vector<std::string> env_texts{"PATH=" + dir.path + ":" + std::string(getenv("PATH"))};
        for (char **e = environ; *e != nullptr; ++e) {
            if (strncmp(*e, "PATH=", 5) != 0) {
                env_texts.emplace_back(*e);
            }
        }
        std::vector<char *> envp;
        // Pointers are taken after the last insertion: growth of `env_texts` would move its
        // strings, and short ones keep their characters inside the object. The array must end with
        // a null pointer, and `env_texts` has to live until the client is spawned.
        for (std::string &e : env_texts) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        pid = spawn_client(config, dir.file("client.log"), envp.data());
        ok = wait_connected();
    }
    ~Setup() {
        stop_client(pid);
        // Reset by hand before the members go: its workers add to `endless_written`, which is
        // declared after `endless` and would otherwise be destroyed first.
        endless.reset();
        // The shutdown wakes the echo thread from recvfrom with no data, and it returns. The close
        // waits for the join, so the descriptor's number cannot be reused while the thread may
        // still read from it.
        if (udp_fd >= 0) {
            shutdown(udp_fd, SHUT_RDWR);
        }
        if (udp_echo.joinable()) {
            udp_echo.join();
        }
        if (udp_fd >= 0) {
            close(udp_fd);
        }
        stall.reset();
        sink.reset();
        holder.reset();
        source.reset();
        endpoint.reset();
        // Deleting the host's end removes its peer, eth0 in the target namespace, with it. After a
        // setup that failed early, commands for things that were not made fail, and their status
        // is ignored.
        sh("ip link del " + veth);
        sh("ip netns del " + ns_tun);
        sh("ip netns del " + ns_target);
    }

    // A connect to the holding server is the probe, tried again 100 ms after each failure. One
    // attempt can take as long as its 30 s timeout, so the wait may run past the 60 s deadline,
    // which is checked between attempts.
    bool wait_connected() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            int fd = connect_flow(HOLD_PORT);
            if (fd >= 0) {
                close(fd);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    /**
     * A flow to the target's `port` through the tunnel, or through the SOCKS listener; a
     * receive buffer of `rcvbuf` bytes when not 0, set before the connect. -1 on failure.
     */
    int connect_flow(uint16_t port, int rcvbuf = 0) {
        int fd = -1;
        // The SOCKS listener is on a loopback address outside the tunnelled namespace, which has a
        // loopback of its own, so the socket must not be made in there.
        in_netns(socks_port != 0 ? "" : ns_tun, [&] {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        });
        if (fd < 0) {
            return -1;
        }
        // Done before the connect because the handshake fixes the window scale. A set size also
        // turns off the kernel's automatic growth; Linux doubles the value, so 8192 becomes 16384.
        if (rcvbuf != 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        }
        // On Linux the send timeout bounds the connect as well as later sends.
        timeval tv{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in sa = socks_port != 0 ? ipv4("127.0.0.1", socks_port) : ipv4(target_ip, port);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || (socks_port != 0 && !socks_connect(fd, port))) {
            close(fd);
            return -1;
        }
        // A flow that gets nothing for 30 s ends short rather than holding the benchmark.
        return fd;
    }

    /** SOCKS5 without authentication, CONNECT to the target's address and `port`. */
    bool socks_connect(int fd, uint16_t port) {
        sockaddr_in target = ipv4(target_ip, port);
        // Bytes 0 to 2 are the greeting (version 5, one method, no authentication), 3 to 6 ask for
        // CONNECT to an IPv4 address, 7 to 10 take the address and 11 and 12 the port, high byte
        // first: 9005 becomes 0x23, 0x2D. Both messages go out together, without waiting for the
        // method reply.
        uint8_t req[] = {5, 1, 0, 5, 1, 0, 1, 0, 0, 0, 0, uint8_t(port >> 8), uint8_t(port)};
        memcpy(req + 7, &target.sin_addr, 4);
        uint8_t reply[2 + 10];
        // Reads exactly 2 + 10 bytes, the method choice and a reply that carries an IPv4 address,
        // so that the flow's own data stays in the socket for the caller. `reply[1]` is the chosen
        // method and `reply[3]` the result code; both must be 0.
        return ::send(fd, req, sizeof(req), MSG_NOSIGNAL) == ssize_t(sizeof(req))
                && recv(fd, reply, 2, MSG_WAITALL) == 2 && reply[1] == 0
                && recv(fd, reply + 2, 10, MSG_WAITALL) == 10 && reply[3] == 0;
    }

    /** Waits until the endless source has written nothing for a second (60 s at most). */
    void wait_endless_settled() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // `last` starts at a value the count does not reach, so the first sample is not taken as
        // quiet. Ten unchanged samples in a row, 10 × 100 ms, make the second; any new byte sets
        // `quiet` back to 0.
        for (uint64_t last = ~uint64_t(0), quiet = 0; quiet < 10 && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            uint64_t now = endless_written.load();
            quiet = now == last ? quiet + 1 : 0;
            last = now;
        }
    }

    /** User plus system CPU seconds of the client so far. */
    double cpu_seconds() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The program name stands in parentheses and may itself hold spaces or a ')', so splitting
        // starts two characters after the last one. Field 3 becomes f[0], hence 14 and 15 are
        // f[11] and f[12]: 250 + 50 ticks at 100 per second are 3 s.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::vector<std::string> f;
        for (std::string s; fields >> s;) {
            f.push_back(s);
        }
        // Fields 14 and 15 of the line; 3 is the first after the name.
        return f.size() > 12 ? double(std::stoull(f[11]) + std::stoull(f[12])) / double(sysconf(_SC_CLK_TCK)) : 0;
    }

    long rss_kib() const {
        return qv::bench::client::rss_kib(pid);
    }
};

void BM_LinuxTunnelDownload(benchmark::State &state) {
    int flows = int(state.range(0));
    uint32_t mtu = uint32_t(state.range(1));
    uint64_t per_flow = TOTAL_BYTES / uint64_t(flows);
    bool http3 = state.range(2) != 0;
    Setup setup(mtu, per_flow, http3);
    if (!setup.ok) {
        state.SkipWithError("no tunnel: needs root, and the client must connect");
        return;
    }
    // A probe flow has connected by now, so no accepted HTTP/3 session means that the client took
    // another protocol, and the figures would carry the wrong label.
    if (http3 && setup.endpoint->h3_accepted() == 0) {
        state.SkipWithError("the session is not HTTP/3");
        return;
    }
    // Declared after `setup` and so destroyed before it: its server runs in the target namespace
    // and its files lie in `setup.dir`, both of which go with Setup.
    OpenVpnPeer openvpn(setup.tag, setup.ns_target, setup.target_ip, mtu, setup.dir.path);
    if (!openvpn.ok()) {
        fprintf(stderr, "openvpn peer not running: it is left out\n");
    }
    double tun_s = 0, veth_s = 0, cpu = 0, endpoint_busiest = 0, openvpn_s = 0;
    for (auto _ : state) {
        // Both CPU readings are taken right around the tunnelled run, so that the veth and openvpn
        // runs of the same iteration do not count towards them.
        double cpu0 = setup.cpu_seconds();
        std::vector<double> endpoint0 = setup.endpoint->thread_cpu_seconds();
        double t = timed_flows("tun", flows, per_flow, [&] {
            int fd = connect_from(setup.ns_tun, setup.target_ip, SOURCE_PORT);
            uint64_t got = fd >= 0 ? read_to_end(fd) : 0;
            close(fd);
            return got;
        });
        cpu += setup.cpu_seconds() - cpu0;
        std::vector<double> endpoint1 = setup.endpoint->thread_cpu_seconds();
        for (size_t i = 0; i < endpoint1.size() && i < endpoint0.size(); ++i) {
            // The highest share of any thread in any iteration, not a mean: 1.8 CPU seconds during
            // a run of 2.0 s give 0.9.
            endpoint_busiest = std::max(endpoint_busiest, (endpoint1[i] - endpoint0[i]) / t);
        }
        // The same source and the same bytes with neither client nor endpoint between: the empty
        // namespace name stands for the host, which reaches the target straight over the veth.
        double v = timed_flows("veth", flows, per_flow, [&] {
            int fd = connect_from("", setup.target_ip, SOURCE_PORT);
            uint64_t got = fd >= 0 ? read_to_end(fd) : 0;
            close(fd);
            return got;
        });
        if (openvpn.ok()) {
            openvpn_s += timed_flows("openvpn", flows, per_flow, [&] {
                int fd = connect_from(openvpn.ns(), setup.target_ip, SOURCE_PORT);
                uint64_t got = fd >= 0 ? read_to_end(fd) : 0;
                close(fd);
                return got;
            });
        }
        tun_s += t;
        veth_s += v;
        state.SetIterationTime(t);
    }
    double mb = double(TOTAL_BYTES) * double(state.iterations()) / 1e6;
    state.SetBytesProcessed(int64_t(TOTAL_BYTES) * state.iterations());
    state.counters["tun_MBps"] = mb / tun_s;
    state.counters["veth_MBps"] = mb / veth_s;
    // Both runs move the same bytes, so the ratio of the rates is the inverse ratio of the times:
    // 1 s over the veth and 4 s through the tunnel give 0.25.
    state.counters["tun_vs_veth"] = veth_s / tun_s;
    state.counters["client_cpu_s_per_GB"] = cpu / (mb / 1000);
    // The busiest endpoint thread's CPU share of a tunnelled download: near 1 means the
    // endpoint, not the client, bounds the figure.
    state.counters["endpoint_busiest"] = endpoint_busiest;
    if (openvpn_s > 0) {
        state.counters["openvpn_vs_veth"] = veth_s / openvpn_s;
        state.counters["tun_vs_openvpn"] = openvpn_s / tun_s;
    }
}

/**
 * One download beside `unread` flows that never read (8 KiB receive buffers) from a source
 * that never stops, through the TUN device or the SOCKS listener: the download's rate alone
 * and beside them, and how long a new flow waits for its first byte once they are full.
 */
void BM_LinuxTunnelBesideUnreadFlows(benchmark::State &state) {
    int unread = int(state.range(0));
    bool http3 = state.range(1) != 0;
    bool socks = state.range(2) != 0;
    // The source, the endpoint and the flows opened here all live in this process, so each flow
    // takes several descriptors from the same limit.
    raise_fd_limit();
    constexpr uint64_t PER_FLOW = TOTAL_BYTES;
    // A port between 20000 and 39999, taken from the pid (123456 gives 23456), selects the SOCKS
    // listener; 0 selects the TUN device.
    Setup setup(1500, PER_FLOW, http3, socks ? uint16_t(20000 + getpid() % 20000) : uint16_t(0));
    if (!setup.ok) {
        state.SkipWithError("no tunnel: needs root, and the client must connect");
        return;
    }
    if (http3 && setup.endpoint->h3_accepted() == 0) {
        state.SkipWithError("the session is not HTTP/3");
        return;
    }
    int short_downloads = 0;
    auto download = [&] {
        return timed_flows("download", 1, PER_FLOW, [&] {
            int fd = setup.connect_flow(SOURCE_PORT);
            uint64_t got = fd >= 0 ? read_to_end(fd) : 0;
            close(fd);
            // A download cut off by the 30 s timeout still yields a time, and so a rate that looks
            // valid. This count tells the reader of the figures that it happened.
            short_downloads += got != PER_FLOW;
            return got;
        });
    };
    double alone_s = 0, beside_s = 0, first_byte_ms = 0;
    int opened = 0;
    for (auto _ : state) {
        alone_s += download();
        std::vector<int> flows;
        // Stops at the first flow that cannot be opened and goes on with those it has;
        // `unread_opened` reports how many that were.
        for (int i = 0; i < unread; ++i) {
            int fd = setup.connect_flow(ENDLESS_PORT, 8192);
            if (fd < 0) {
                break;
            }
            flows.push_back(fd);
        }
        opened = int(flows.size());
        // The flows have to fill up first: while the source is still writing to them, they would
        // compete for bandwidth and hide the effect of merely being full.
        setup.wait_endless_settled();
        auto t0 = std::chrono::steady_clock::now();
        int fresh = setup.connect_flow(ENDLESS_PORT);
        pollfd p{fresh, POLLIN, 0};
        bool got = fresh >= 0 && poll(&p, 1, 30000) == 1;
        // Counted from before the connect, so opening the flow is included. A failed connect, or
        // 30 s without a byte, enters as 30,000 ms, so that failures raise the mean instead of
        // dropping out of it.
        first_byte_ms += got ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count()
                             : 30000;
        close(fresh);
        // The unread flows are still open here and are closed after this download; closing them
        // earlier would make it a second run of the one alone.
        double t = download();
        beside_s += t;
        state.SetIterationTime(t);
        for (int fd : flows) {
            close(fd);
        }
    }
    double n = double(state.iterations());
    double mb = double(PER_FLOW) / 1e6;
    state.counters["alone_MBps"] = mb * n / alone_s;
    state.counters["beside_MBps"] = mb * n / beside_s;
    state.counters["beside_vs_alone"] = alone_s / beside_s;
    state.counters["first_byte_ms"] = first_byte_ms / n;
    state.counters["unread_opened"] = opened;
    state.counters["short_downloads"] = short_downloads;
}

// The connections go to the holding server, which sends nothing back, so the growth in memory
// comes from keeping flows open and not from data in transit. The source is not used, hence the 0
// bytes per flow.
void BM_LinuxTunnelRss(benchmark::State &state) {
    raise_fd_limit();
    Setup setup(1500, 0);
    if (!setup.ok) {
        state.SkipWithError("no tunnel: needs root, and the client must connect");
        return;
    }
    measure_held_connections_rss(
            state,
            [&] {
                return setup.rss_kib();
            },
            [&] {
                return connect_from(setup.ns_tun, setup.target_ip, HOLD_PORT);
            });
}

/** Sets up the tunnel for one benchmark; false (with the reason given) when it cannot. */
bool tunnel_ready(benchmark::State &state, Setup &setup, bool http3) {
    if (!setup.ok) {
        state.SkipWithError("no tunnel: needs root, and the client must connect");
        return false;
    }
    if (http3 && setup.endpoint->h3_accepted() == 0) {
        state.SkipWithError("the session is not HTTP/3");
        return false;
    }
    return true;
}

void BM_LinuxTunnelUpload(benchmark::State &state) {
    bool http3 = state.range(0) != 0;
    Setup setup(1500, 0, http3);
    if (!tunnel_ready(state, setup, http3)) {
        return;
    }
    std::string chunk(1 << 20, 'u');
    double seconds = 0;
    bool complete = true;
    for (auto _ : state) {
        // The clock runs from before the connect until the sink's one-byte answer. Stopping after
        // the last send would count bytes that are still in buffers along the way as delivered.
        auto t0 = std::chrono::steady_clock::now();
        int fd = connect_from(setup.ns_tun, setup.target_ip, SINK_PORT);
        uint64_t sent = 0;
        while (fd >= 0 && sent < TOTAL_BYTES) {
            ssize_t n = ::send(fd, chunk.data(), size_t(std::min<uint64_t>(chunk.size(), TOTAL_BYTES - sent)), MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += uint64_t(n);
        }
        char k = 0;
        // The byte count is tested before the recv, so that after a short send nothing waits for
        // an answer the sink does not give. `complete` stays false after one failure, and the
        // benchmark then reports an error instead of a rate.
        complete = complete && sent == TOTAL_BYTES && fd >= 0 && recv(fd, &k, 1, 0) == 1;
        close(fd);
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        seconds += t;
        state.SetIterationTime(t);
    }
    if (!complete) {
        state.SkipWithError("an upload did not complete");
        return;
    }
    state.SetBytesProcessed(int64_t(TOTAL_BYTES) * state.iterations());
    state.counters["tun_MBps"] = double(TOTAL_BYTES) * double(state.iterations()) / 1e6 / seconds;
}

void BM_LinuxTunnelStalledUploadRss(benchmark::State &state) {
    bool http3 = state.range(0) != 0;
    raise_fd_limit();
    Setup setup(1500, 0, http3);
    if (!tunnel_ready(state, setup, http3)) {
        return;
    }
    long idle = 0, stalled = 0;
    double fill_s = 0;
    for (auto _ : state) {
        // Read after the probe flow of Setup, so the memory of the established session belongs to
        // the idle figure and not to the uploads.
        idle = setup.rss_kib();
        std::vector<int> fds;
        for (int i = 0; i < STALLED_UPLOADS; ++i) {
            int fd = connect_from(setup.ns_tun, setup.target_ip, STALL_PORT);
            if (fd >= 0) {
                // Non-blocking, so that the send loop below returns when one upload is full and
                // the others get their turn.
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
                fds.push_back(fd);
            }
        }
        // Writes until no upload has taken a byte for a second (or a minute has passed).
        std::string chunk(256 << 10, 'u');
        auto t0 = std::chrono::steady_clock::now();
        auto limit = t0 + std::chrono::seconds(60);
        for (;;) {
            std::vector<pollfd> p;
            for (int fd : fds) {
                p.push_back({fd, POLLOUT, 0});
            }
            // No writable socket within 1000 ms makes poll return 0, which is taken as the stall.
            // `fill_s` therefore includes this last quiet second.
            if (std::chrono::steady_clock::now() > limit || poll(p.data(), p.size(), 1000) <= 0) {
                break;
            }
            for (const pollfd &e : p) {
                if (e.revents & POLLOUT) {
                    while (::send(e.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
                    }
                }
            }
        }
        fill_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Measured before the closes, while the client still holds what the uploads have queued.
        stalled = setup.rss_kib();
        for (int fd : fds) {
            close(fd);
        }
        // How many of the 100 uploads connected. Read it beside `added_KiB_per_upload`, which
        // divides by STALLED_UPLOADS.
        state.counters["uploads"] = double(fds.size());
    }
    state.counters["rss_idle_KiB"] = double(idle);
    state.counters["rss_stalled_KiB"] = double(stalled);
    state.counters["added_KiB_per_upload"] = double(stalled - idle) / STALLED_UPLOADS;
    state.counters["fill_s"] = fill_s;
}

void BM_LinuxTunnelUdpEcho(benchmark::State &state) {
    bool http3 = state.range(0) != 0;
    Setup setup(1500, 0, http3);
    if (!tunnel_ready(state, setup, http3)) {
        return;
    }
    constexpr int DATAGRAMS = 50000;
    constexpr int OUTSTANDING = 32;
    constexpr size_t SIZE = 1200;
    int fd = -1;
    in_netns(setup.ns_tun, [&] {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    });
    sockaddr_in to = ipv4(setup.target_ip, UDP_ECHO_PORT);
    // On a UDP socket this sends nothing: it fixes the destination for `send` and lets `recv`
    // accept datagrams from that address alone.
    connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string payload(SIZE, 'd');
    char buf[2048];
    // The flow's first datagram opens it.
    for (int i = 0; i < 50 && !(::send(fd, payload.data(), SIZE, 0) > 0 && recv(fd, buf, sizeof(buf), 0) > 0); ++i) {
    }
    double seconds = 0;
    long lost = 0, echoed = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        int sent = 0, outstanding = 0;
        while (sent < DATAGRAMS || outstanding > 0) {
            // Tops the window up: 32 datagrams go out at first, then one for each echo that
            // returns. The rate is thus bound by the round trip: at 1 ms it could not exceed
            // 32,000 echoes per second.
            while (sent < DATAGRAMS && outstanding < OUTSTANDING) {
                ::send(fd, payload.data(), SIZE, 0);
                ++sent;
                ++outstanding;
            }
            if (recv(fd, buf, sizeof(buf), 0) > 0) {
                ++echoed;
                --outstanding;
            } else {
                // Whatever is still out after 200 ms of silence is lost.
                lost += outstanding;
                outstanding = 0;
            }
        }
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        seconds += t;
        state.SetIterationTime(t);
    }
    close(fd);
    double total = double(DATAGRAMS) * double(state.iterations());
    state.counters["echoed_per_s"] = double(echoed) / seconds;
    // Counts the payload in one direction: 40,000 echoes per second of 1200 bytes are 48 MB/s,
    // while the tunnel carries that much each way.
    state.counters["echo_MBps"] = double(echoed) * SIZE / 1e6 / seconds;
    state.counters["lost_share"] = double(lost) / total;
}

BENCHMARK(BM_LinuxTunnelUpload)->Arg(0)->Arg(1)->ArgName("http3")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
// Takes no manual time, unlike its neighbours: the results are the memory counters, and `fill_s`
// gives the time of the filling by itself.
BENCHMARK(BM_LinuxTunnelStalledUploadRss)->Arg(0)->Arg(1)->ArgName("http3")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinuxTunnelUdpEcho)->Arg(1)->Arg(0)->ArgName("http3")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The product gives 2 × 3 × 1 = 6 runs over HTTP/2, and the extra set of arguments adds one over
// HTTP/3.
BENCHMARK(BM_LinuxTunnelDownload)
        ->ArgsProduct({{1, 10}, {1500, 9000, 65535}, {0}})
        ->Args({1, 1500, 1})
        ->ArgNames({"flows", "mtu", "http3"})
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
// The same load runs once through the TUN device and once through the SOCKS listener, so a
// difference within a pair comes from that side of the client. The two protocols use different
// flow counts, 100 and 300, and their figures do not compare directly.
BENCHMARK(BM_LinuxTunnelBesideUnreadFlows)
        ->Args({100, 1, 0})
        ->Args({100, 1, 1})
        ->Args({300, 0, 0})
        ->Args({300, 0, 1})
        ->ArgNames({"unread", "http3", "socks"})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
// A single iteration, as the counters describe the memory of one client process and not a rate.
BENCHMARK(BM_LinuxTunnelRss)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
