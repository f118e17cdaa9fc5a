// The velmora_client program with a TUN listener, end to end in network namespaces the test
// makes and removes:
//
//   tunnelled namespace: the client's TUN device (moved there by the client); curl, dig, ping
//   host namespace:      velmora_client, the test endpoint on loopback (this process)
//   target namespace:    veth to the host; 10.203.K.2 relays TCP to the endpoint (the client's
//                        endpoint address, reached through `bound_if` = the host's veth end),
//                        10.203.K.3 the HTTP server, UDP echo and DNS servers, 10.203.K.4 an
//                        HTTP server reached only by bypass.
//
// The client runs in a mount namespace of its own whose /etc/resolv.conf names the target's
// DNS server, and with a recording stand-in `resolvectl` first on PATH.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "client_e2e_support.h"
#include "netns_support.h"

using namespace qv::test;
using client_e2e::body_byte;
using client_e2e::CLIENT_PROGRAM;
using client_e2e::ENDPOINT_NAME;
using client_e2e::Identity;
using client_e2e::PASSWORD;
using client_e2e::Process;
using client_e2e::pem_of;
using client_e2e::pump;
using client_e2e::send_all;
using client_e2e::serve_http;
using client_e2e::USER;
using netns::in_netns;
using netns::ipv4;

namespace {

constexpr int LONG_WAIT_MS = 120000;

struct CommandResult {
    int status = -1;
    std::string output;
};

CommandResult run(const std::string &cmd) {
    CommandResult r;
    FILE *pipe = popen((cmd + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return r;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        r.output.append(buf, n);
    }
    int rc = pclose(pipe);
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return r;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/** A socket of `type` bound to `address`:`port` inside `ns` (listening for TCP); -1 on failure. */
int bound_socket_in(const std::string &ns, int type, const std::string &address, uint16_t port) {
    int fd = -1;
    in_netns(ns, [&] {
        int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sa = ipv4(address, port);
        if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0
                || (type == SOCK_STREAM && listen(s, 1024) != 0)) {
            close(s);
            return;
        }
        fd = s;
    });
    return fd;
}

/** Children read nothing and write both streams into one text; waits allow for namespace set-up. */
const Process::Options CHILD{LONG_WAIT_MS, true, true};

/** Accepts on a listening socket until stopped and hands each connection to `serve` on a thread. */
class Acceptor {
public:
    Acceptor(int fd, std::function<void(int)> serve)
            : m_fd(fd)
            , m_serve(std::move(serve)) {
        m_thread = std::thread([this] {
            run();
        });
    }
    ~Acceptor() {
        m_stop = true;
        shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        close(m_fd);
    }

    /** Shuts down every connection made so far. */
    void cut() {
        std::lock_guard l(m_mutex);
        for (int fd : m_fds) {
            shutdown(fd, SHUT_RDWR);
        }
    }

    void track(int fd) {
        std::lock_guard l(m_mutex);
        m_fds.push_back(fd);
    }

private:
    void run() {
        std::vector<std::thread> workers;
        while (!m_stop) {
            int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                break;
            }
            track(fd);
            workers.emplace_back([this, fd] {
                m_serve(fd);
            });
        }
        cut();
        for (std::thread &w : workers) {
            w.join();
        }
        std::lock_guard l(m_mutex);
        for (int fd : m_fds) {
            close(fd);
        }
    }

    int m_fd;
    std::function<void(int)> m_serve;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<int> m_fds;
    std::thread m_thread;
};

/** Relays a connection to `target` (a loopback port of the host namespace). */
void relay(int client, uint16_t target, Acceptor &owner) {
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = ipv4("127.0.0.1", target);
    if (connect(server, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(server);
        shutdown(client, SHUT_RDWR);
        return;
    }
    owner.track(server);
    pump(client, server);
}

std::string sha256_hex(const std::string &data) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t *>(data.data()), data.size(), digest);
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}

std::atomic<int> g_counter{0};

class LinuxTunnelE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "needs root and /dev/net/tun";
        }
        ASSERT_TRUE(std::filesystem::exists(CLIENT_PROGRAM)) << CLIENT_PROGRAM << " is not built";
        int n = g_counter++;
        int k = int(getpid() % 200) + 20 + n;
        std::string tag = std::to_string(getpid() % 100000) + "x" + std::to_string(n);
        ns_tun = "vle" + tag + "t";
        ns_target = "vle" + tag + "s";
        veth_host = "vle" + tag + "h";
        net = "10.203." + std::to_string(k % 250) + ".";
        endpoint_ip = net + "2";
        target_ip = net + "3";
        bypass_ip = net + "4";

        ASSERT_EQ(sh("ip netns add " + ns_tun).status, 0);
        namespaces.push_back(ns_tun);
        ASSERT_EQ(sh("ip netns add " + ns_target).status, 0);
        namespaces.push_back(ns_target);
        ASSERT_EQ(sh("ip link add " + veth_host + " type veth peer name eth0 netns " + ns_target).status, 0);
        links.push_back(veth_host);
        ASSERT_EQ(sh("ip addr add " + net + "1/24 dev " + veth_host + " && ip link set " + veth_host + " up").status, 0);
        ASSERT_EQ(sh(in(ns_target, "ip addr add " + endpoint_ip + "/24 dev eth0") + " && "
                          + in(ns_target, "ip addr add " + target_ip + "/24 dev eth0") + " && "
                          + in(ns_target, "ip addr add " + bypass_ip + "/24 dev eth0") + " && "
                          + in(ns_target, "ip link set eth0 up") + " && " + in(ns_target, "ip link set lo up")
                          + " && " + in(ns_tun, "ip link set lo up"))
                          .status,
                0);

        std::string ca_pem = pem_of(identity.pki.ca.get());
        endpoint = std::make_unique<TestEndpoint>(identity.id.cert.get(), identity.id.key.get(), USER, PASSWORD);
        ASSERT_TRUE(endpoint->ok());
        sockaddr_in allowed = ipv4(net + "0", 0);
        endpoint->allow_network(reinterpret_cast<sockaddr *>(&allowed), 24);

        int relay_fd = bound_socket_in(ns_target, SOCK_STREAM, endpoint_ip, 443);
        ASSERT_GE(relay_fd, 0);
        uint16_t endpoint_port = endpoint->port();
        endpoint_relay = std::make_unique<Acceptor>(relay_fd, [this, endpoint_port](int fd) {
            relay(fd, endpoint_port, *endpoint_relay);
        });

        // The UDP echo answers "echo:" + the datagram.
        udp_fd = bound_socket_in(ns_target, SOCK_DGRAM, target_ip, 7777);
        ASSERT_GE(udp_fd, 0);
        udp_thread = std::thread([fd = udp_fd] {
            char buf[65536];
            for (;;) {
                sockaddr_storage from{};
                socklen_t len = sizeof(from);
                ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
                if (n <= 0) {
                    return;
                }
                std::string reply = "echo:" + std::string(buf, size_t(n));
                sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
            }
        });

        ASSERT_TRUE(start_dnsmasq(53));
        ASSERT_TRUE(start_dnsmasq(5353));

        write_script(dir.file("resolvectl"),
                "#!/bin/sh\necho \"$*\" >> " + dir.file("resolvectl.log") + "\n"
                "case \"$1\" in\n"
                "dns) if [ $# -gt 2 ]; then dev=$2; shift 2; echo \"$*\" > " + dir.path + "/dns.$dev; exit 0; fi\n"
                "  echo \"Link 9 ($2): $(cat " + dir.path + "/dns.$2 2>/dev/null)\" ;;\n"
                "esac\n");
        std::ofstream(dir.file("resolv.conf")) << "nameserver " << target_ip << "\n";
        write_script(dir.file("run-client"),
                "#!/bin/sh\nmount --bind " + dir.file("resolv.conf") + " /etc/resolv.conf || exit 99\nexec \"$@\"\n");
        config_text = "loglevel = \"debug\"\n"
                      "vpn_mode = \"general\"\n"
                      "exclusions = [\""
                + net + "4/31"
                + "\"]\n"
                  "dns_upstreams = [\""
                + target_ip
                + ":53\"]\n"
                  "[endpoint]\n"
                  "hostname = \""
                + ENDPOINT_NAME + "\"\naddresses = [\"" + endpoint_ip + ":443\"]\nusername = \"" + USER
                + "\"\npassword = \"" + PASSWORD + "\"\nupstream_protocol = \"http2\"\nhas_ipv6 = false\n"
                + "certificate = '''\n" + ca_pem + "'''\n"
                + "[listener.tun]\nincluded_routes = [\"0.0.0.0/0\", \"::/0\"]\nbound_if = \"" + veth_host
                + "\"\nnetns = \"" + ns_tun + "\"\n";
    }

    void TearDown() override {
        client.reset();
        endpoint_relay.reset();
        if (udp_fd >= 0) {
            shutdown(udp_fd, SHUT_RDWR);
            close(udp_fd);
        }
        if (udp_thread.joinable()) {
            udp_thread.join();
        }
        http_target.reset();
        bypass_target.reset();
        dnsmasq.clear();
        endpoint.reset();
        for (const std::string &l : links) {
            sh("ip link del " + l);
        }
        for (const std::string &ns : namespaces) {
            sh("ip netns del " + ns);
        }
    }

    static void write_script(const std::string &path, const std::string &text) {
        std::ofstream(path) << text;
        chmod(path.c_str(), 0755);
    }

    static CommandResult sh(const std::string &cmd) {
        return run(cmd);
    }
    static std::string in(const std::string &ns, const std::string &cmd) {
        return "ip netns exec " + ns + " " + cmd;
    }

    bool start_dnsmasq(int port) {
        auto p = std::make_unique<Process>(CHILD);
        bool ok = p->start({"ip", "netns", "exec", ns_target, "dnsmasq", "--keep-in-foreground", "--no-resolv",
                "--no-hosts", "--bind-interfaces", "--listen-address=" + target_ip, "--port=" + std::to_string(port),
                "--address=/tunnel.test/192.0.2.77", "--pid-file=", "--user=root", "--log-facility=-"});
        dnsmasq.push_back(std::move(p));
        return ok;
    }

    void serve_files(std::map<std::string, std::string> files) {
        target_files = std::move(files);
        int fd = bound_socket_in(ns_target, SOCK_STREAM, target_ip, 8080);
        ASSERT_GE(fd, 0);
        http_target = std::make_unique<Acceptor>(fd, [this](int c) {
            serve_http(c, target_files);
        });
        int bfd = bound_socket_in(ns_target, SOCK_STREAM, bypass_ip, 8080);
        ASSERT_GE(bfd, 0);
        bypass_target = std::make_unique<Acceptor>(bfd, [this](int c) {
            serve_http(c, target_files);
        });
    }

    /** Starts the client and waits until it listens on its TUN device. */
    void start_client(const std::string &config) {
        std::string path = dir.file("velmora_client.toml");
        std::ofstream(path) << config;
        client = std::make_unique<Process>(CHILD);
        ASSERT_TRUE(client->start({"unshare", "-m", dir.file("run-client"), CLIENT_PROGRAM, "-c", path},
                {"PATH=" + dir.path + ":" + std::string(getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin")}));
        ASSERT_TRUE(client->wait_log("Successfully connected to endpoint")) << client->err();
        ASSERT_TRUE(client->wait_log("vpn_listen: [0] Done")) << client->err();
    }

    std::string tun_name() {
        std::string err = client->err();
        size_t pos = err.find("tun_open: Device ");
        if (pos == std::string::npos) {
            return {};
        }
        pos += strlen("tun_open: Device ");
        return err.substr(pos, err.find(' ', pos) - pos);
    }

    int curl_in_tunnel(const std::string &url, const std::string &out) {
        return sh(in(ns_tun, "curl -sS --max-time 180 -o " + out + " " + url)).status;
    }

    int relayed_to(const std::string &authority) {
        int n = 0;
        for (const EndpointRequest &r : endpoint->requests()) {
            n += r.authority == authority;
        }
        return n;
    }

    std::vector<std::string> rules(const char *family) {
        std::vector<std::string> out;
        for (const std::string &line : lines_of(sh("ip -n " + ns_tun + " " + family + " rule show").output)) {
            if (line.starts_with("3080")) {
                out.push_back(line);
            }
        }
        return out;
    }

    bool wait_link_gone(const std::string &dev) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (sh("ip -n " + ns_tun + " link show dev " + dev).status == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    tlstest::TempDir dir;
    Identity identity;
    std::string ns_tun;
    std::string ns_target;
    std::string veth_host;
    std::string net;
    std::string endpoint_ip;
    std::string target_ip;
    std::string bypass_ip;
    std::vector<std::string> namespaces;
    std::vector<std::string> links;
    std::unique_ptr<TestEndpoint> endpoint;
    std::unique_ptr<Acceptor> endpoint_relay;
    std::map<std::string, std::string> target_files;
    std::unique_ptr<Acceptor> http_target;
    std::unique_ptr<Acceptor> bypass_target;
    int udp_fd = -1;
    std::thread udp_thread;
    std::vector<std::unique_ptr<Process>> dnsmasq;
    std::string config_text;
    std::unique_ptr<Process> client;
};

TEST_F(LinuxTunnelE2e, CarriesTcpUdpIcmpThroughTheEndpointAndLeavesRulesForTheNextStart) {
    std::string big(100u << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = body_byte(i);
    }
    serve_files({{"/index.html", "hello through the tun device"}, {"/big.bin", big}});
    start_client(config_text);
    std::string dev = tun_name();
    ASSERT_FALSE(dev.empty()) << client->err();

    std::string page = dir.file("page.out");
    ASSERT_EQ(curl_in_tunnel("http://" + target_ip + ":8080/index.html", page), 0) << client->err();
    EXPECT_EQ(read_file(page), "hello through the tun device");
    // Compared by digest and size, so that nothing large is written to disk.
    CommandResult download = sh("{ " + in(ns_tun, "curl -sS --max-time 300 http://" + target_ip + ":8080/big.bin")
            + "; echo $? >" + dir.file("curl.status") + "; } | sha256sum");
    ASSERT_EQ(read_file(dir.file("curl.status")), "0\n") << download.output << client->err();
    EXPECT_NE(download.output.find(sha256_hex(big) + "  -"), std::string::npos) << download.output;
    EXPECT_EQ(relayed_to(target_ip + ":8080"), 2);

    // DNS to another port is plain UDP through "_udp2"; port 53 goes to the client's DNS proxy.
    CommandResult udp = sh(in(ns_tun, "dig +nocookie +time=10 +tries=2 +short -p 5353 @" + target_ip + " tunnel.test"));
    EXPECT_EQ(udp.output, "192.0.2.77\n") << client->err();
    EXPECT_GE(relayed_to("_udp2"), 1);
    CommandResult dns = sh(in(ns_tun, "dig +nocookie +time=10 +tries=2 +short @" + target_ip + " tunnel.test"));
    EXPECT_EQ(dns.output, "192.0.2.77\n") << client->err();

    CommandResult ping = sh(in(ns_tun, "ping -n -c 2 -W 10 " + target_ip));
    EXPECT_EQ(ping.status, 0) << ping.output;
    EXPECT_GE(relayed_to("_icmp"), 1);

    // An excluded network goes straight, past the endpoint.
    std::string bypassed = dir.file("bypassed.out");
    ASSERT_EQ(curl_in_tunnel("http://" + bypass_ip + ":8080/index.html", bypassed), 0) << client->err();
    EXPECT_EQ(read_file(bypassed), "hello through the tun device");
    EXPECT_EQ(relayed_to(bypass_ip + ":8080"), 0);

    EXPECT_EQ(lines_of(read_file(dir.file("resolvectl.log"))),
            (std::vector<std::string>{"dns " + dev + " " + VELMORA_PUBLIC_RESOLVER_1 + " " + VELMORA_PUBLIC_RESOLVER_2,
                    "dns " + dev, "domain " + dev + " ~."}));
    const std::vector<std::string> v4_rules{"30800:\tfrom all sport 1-1024 lookup main",
            "30800:\tfrom all sport 5900-5920 lookup main", "30801:\tfrom all lookup 880"};
    EXPECT_EQ(rules("-4"), v4_rules);
    EXPECT_EQ(rules("-6"), v4_rules);

    client->signal(SIGTERM);
    EXPECT_EQ(client->wait_exit(), std::optional<int>(0)) << client->err();
    EXPECT_TRUE(wait_link_gone(dev));
    // The client goes without removing its rules; the next start replaces them.
    EXPECT_EQ(rules("-4"), v4_rules);
    start_client(config_text);
    EXPECT_EQ(rules("-4"), v4_rules);
    EXPECT_EQ(rules("-6"), v4_rules);
    client->signal(SIGTERM);
    EXPECT_EQ(client->wait_exit(), std::optional<int>(0)) << client->err();
}

TEST_F(LinuxTunnelE2e, LargestMtuCarriesSegmentsOfItsSizeByteForByte) {
    std::string big(100u << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = body_byte(i * 3 + 1);
    }
    serve_files({{"/big.bin", big}});
    start_client(config_text + "mtu_size = 65535\n");
    std::string dev = tun_name();
    ASSERT_FALSE(dev.empty()) << client->err();
    CommandResult download = sh("{ " + in(ns_tun, "curl -sS --max-time 300 http://" + target_ip + ":8080/big.bin")
            + "; echo $? >" + dir.file("curl.status") + "; } | sha256sum");
    ASSERT_EQ(read_file(dir.file("curl.status")), "0\n") << download.output << client->err();
    EXPECT_NE(download.output.find(sha256_hex(big) + "  -"), std::string::npos) << download.output;
    // What the stack wrote to the device, as the kernel counted it: segments far above the
    // 1500-byte MTU's.
    std::string stats = sh(in(ns_tun, "cat /sys/class/net/" + dev + "/statistics/rx_bytes /sys/class/net/" + dev
                                   + "/statistics/rx_packets"))
                                .output;
    unsigned long long bytes = 0, packets = 0;
    ASSERT_EQ(sscanf(stats.c_str(), "%llu %llu", &bytes, &packets), 2) << stats;
    ASSERT_GT(packets, 0u);
    EXPECT_GT(bytes / packets, 8000u) << bytes << " bytes in " << packets << " packets";
    client->signal(SIGTERM);
    EXPECT_EQ(client->wait_exit(), std::optional<int>(0)) << client->err();
}

TEST_F(LinuxTunnelE2e, KillSwitchLetsNothingOutWhileTheEndpointIsDown) {
    serve_files({{"/index.html", "must not arrive"}});
    std::string config = config_text;
    config.replace(config.find("vpn_mode"), 0, "killswitch_enabled = true\n");
    start_client(config);

    endpoint_relay.reset();
    ASSERT_TRUE(client->wait_log("WAITING_RECOVERY")) << client->err();

    Process capture(CHILD);
    ASSERT_TRUE(capture.start({"tcpdump", "-i", veth_host, "-n", "-l", "-p",
            "ip and not (host " + endpoint_ip + " and tcp port 443)"}));
    ASSERT_TRUE(capture.wait_log("listening on")) << capture.err();
    // The capture sees the veth: the host's own ping of the bypass address shows up.
    ASSERT_EQ(sh("ping -n -c 1 -W 10 " + bypass_ip).status, 0);
    ASSERT_TRUE(capture.wait_log("ICMP echo reply")) << capture.err();

    EXPECT_NE(sh(in(ns_tun, "curl -sS --max-time 5 http://" + target_ip + ":8080/index.html")).status, 0);
    sh(in(ns_tun, "dig +nocookie +time=2 +tries=1 @" + target_ip + " tunnel.test"));
    sh(in(ns_tun, "dig +nocookie +time=2 +tries=1 -p 5353 @" + target_ip + " tunnel.test"));
    sh(in(ns_tun, "ping -n -c 1 -W 2 " + target_ip));

    capture.signal(SIGINT);
    ASSERT_TRUE(capture.wait_exit().has_value());
    EXPECT_TRUE(capture.wait_log("packets captured")) << capture.err();
    std::string captured = capture.err();
    EXPECT_EQ(captured.find(target_ip + "."), std::string::npos) << captured;
    EXPECT_EQ(captured.find(target_ip + ":"), std::string::npos) << captured;
    EXPECT_EQ(relayed_to(target_ip + ":8080"), 0);

    client->signal(SIGTERM);
    EXPECT_EQ(client->wait_exit(), std::optional<int>(0)) << client->err();
}

} // namespace
