#pragma once

// The velmora_client program with a TUN listener in network namespaces the test makes and
// removes:
//
//   tunnelled namespace: the client's TUN device (moved there by the client); curl, dig, ping
//   host namespace:      velmora_client, the test endpoint on loopback (this process)
//   target namespace:    veth to the host; NET.2 relays TCP to the endpoint (the client's
//                        endpoint address, reached through `bound_if` = the host's veth end),
//                        NET.3 and up for the test's servers.
//
// The client runs in a mount namespace of its own whose /etc/resolv.conf names the test's
// system resolver, and with a recording stand-in `resolvectl` first on PATH.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_e2e_support.h"
#include "netns_support.h"

namespace qv::test::tunnel_netns {

constexpr int LONG_WAIT_MS = 120000;

struct CommandResult {
    int status = -1;
    std::string output;
};

/** Runs `cmd` with the shell; its exit code and both streams in one text. */
inline CommandResult run(const std::string &cmd) {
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

inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/** A socket of `type` bound to `address`:`port` inside `ns` (listening for TCP); -1 on failure. */
inline int bound_socket_in(const std::string &ns, int type, const std::string &address, uint16_t port) {
    int fd = -1;
    netns::in_netns(ns, [&] {
        int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sa = netns::ipv4(address, port);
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
inline const client_e2e::Process::Options CHILD{LONG_WAIT_MS, true, true};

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
inline void relay(int client, uint16_t target, Acceptor &owner) {
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = netns::ipv4("127.0.0.1", target);
    if (connect(server, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(server);
        shutdown(client, SHUT_RDWR);
        return;
    }
    owner.track(server);
    client_e2e::pump(client, server);
}

/** The namespaces, the veth pair, the endpoint behind its relay and the client's start. */
class TunnelNetnsTest : public ::testing::Test {
protected:
    /**
     * Makes the namespaces named from `prefix` (three letters), the network 10.`octet`.K.0/24
     * with `hosts` addresses NET.2 .. NET.(hosts + 1) in the target namespace, the endpoint
     * behind NET.2:443, and the client's wrapper scripts with NET.`resolver` in its resolv.conf.
     * Skips without root; callers return when IsSkipped() or HasFatalFailure().
     */
    void set_up_network(const std::string &prefix, int octet, int hosts, int resolver) {
        if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "needs root and /dev/net/tun";
        }
        ASSERT_TRUE(std::filesystem::exists(client_e2e::CLIENT_PROGRAM))
                << client_e2e::CLIENT_PROGRAM << " is not built";
        static std::atomic<int> counter{0};
        int n = counter++;
        int k = int(getpid() % 200) + 20 + n;
        std::string tag = std::to_string(getpid() % 100000) + "x" + std::to_string(n);
        ns_tun = prefix + tag + "t";
        ns_target = prefix + tag + "s";
        veth_host = prefix + tag + "h";
        net = "10." + std::to_string(octet) + "." + std::to_string(k % 250) + ".";
        endpoint_ip = net + "2";

        ASSERT_EQ(sh("ip netns add " + ns_tun).status, 0);
        namespaces.push_back(ns_tun);
        ASSERT_EQ(sh("ip netns add " + ns_target).status, 0);
        namespaces.push_back(ns_target);
        ASSERT_EQ(sh("ip link add " + veth_host + " type veth peer name eth0 netns " + ns_target).status, 0);
        links.push_back(veth_host);
        ASSERT_EQ(sh("ip addr add " + net + "1/24 dev " + veth_host + " && ip link set " + veth_host + " up").status, 0);
        std::string cmd;
        for (int h = 2; h <= hosts + 1; ++h) {
            cmd += in(ns_target, "ip addr add " + net + std::to_string(h) + "/24 dev eth0") + " && ";
        }
        ASSERT_EQ(sh(cmd + in(ns_target, "ip link set eth0 up") + " && " + in(ns_target, "ip link set lo up") + " && "
                          + in(ns_tun, "ip link set lo up"))
                          .status,
                0);

        endpoint = std::make_unique<TestEndpoint>(
                identity.id.cert.get(), identity.id.key.get(), client_e2e::USER, client_e2e::PASSWORD);
        ASSERT_TRUE(endpoint->ok());
        sockaddr_in allowed = netns::ipv4(net + "0", 0);
        endpoint->allow_network(reinterpret_cast<sockaddr *>(&allowed), 24);
        start_endpoint_relay();

        write_script(dir.file("resolvectl"),
                "#!/bin/sh\necho \"$*\" >> " + dir.file("resolvectl.log") + "\n"
                "case \"$1\" in\n"
                "dns) if [ $# -gt 2 ]; then dev=$2; shift 2; echo \"$*\" > " + dir.path + "/dns.$dev; exit 0; fi\n"
                "  echo \"Link 9 ($2): $(cat " + dir.path + "/dns.$2 2>/dev/null)\" ;;\n"
                "esac\n");
        std::ofstream(dir.file("resolv.conf")) << "nameserver " << net << resolver << "\n";
        write_script(dir.file("run-client"),
                "#!/bin/sh\nmount --bind " + dir.file("resolv.conf") + " /etc/resolv.conf || exit 99\nexec \"$@\"\n");
    }

    /** NET.2:443 in the target namespace relays to the endpoint. */
    void start_endpoint_relay() {
        int relay_fd = bound_socket_in(ns_target, SOCK_STREAM, endpoint_ip, 443);
        ASSERT_GE(relay_fd, 0);
        uint16_t endpoint_port = endpoint->port();
        endpoint_relay = std::make_unique<Acceptor>(relay_fd, [this, endpoint_port](int fd) {
            relay(fd, endpoint_port, *endpoint_relay);
        });
    }

    void TearDown() override {
        client.reset();
        endpoint_relay.reset();
        daemons.clear();
        endpoint.reset();
        for (const std::string &l : links) {
            sh("ip link del " + l);
        }
        for (const std::string &ns : namespaces) {
            sh("ip netns del " + ns);
        }
    }

    /** The [endpoint] and [listener.tun] sections of the client's configuration. */
    std::string endpoint_and_tun_sections() const {
        return "[endpoint]\nhostname = \"" + std::string(client_e2e::ENDPOINT_NAME) + "\"\naddresses = [\"" + endpoint_ip
                + ":443\"]\nusername = \"" + client_e2e::USER + "\"\npassword = \"" + client_e2e::PASSWORD
                + "\"\nupstream_protocol = \"http2\"\nhas_ipv6 = false\ncertificate = '''\n"
                + client_e2e::pem_of(identity.pki.ca.get()) + "'''\n"
                + "[listener.tun]\nincluded_routes = [\"0.0.0.0/0\", \"::/0\"]\nbound_if = \"" + veth_host
                + "\"\nnetns = \"" + ns_tun + "\"\n";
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

    /** Starts a server program in the target namespace; it lives until the test's end. */
    client_e2e::Process *start_in_target(const std::vector<std::string> &argv) {
        auto p = std::make_unique<client_e2e::Process>(CHILD);
        std::vector<std::string> full{"ip", "netns", "exec", ns_target};
        full.insert(full.end(), argv.begin(), argv.end());
        if (!p->start(full)) {
            return nullptr;
        }
        daemons.push_back(std::move(p));
        return daemons.back().get();
    }

    /** Starts the client with `extra` options and waits until it listens on its TUN device. */
    void start_client(const std::string &config, const std::vector<std::string> &extra = {}) {
        std::string path = dir.file("velmora_client.toml");
        std::ofstream(path) << config;
        client = std::make_unique<client_e2e::Process>(CHILD);
        std::vector<std::string> argv{"unshare", "-m", dir.file("run-client"), client_program, "-c", path};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<std::string> env = client_env;
        env.push_back("PATH=" + dir.path + ":" + std::string(getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin"));
        ASSERT_TRUE(client->start(argv, env));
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

    int relayed_to(const std::string &authority) {
        int n = 0;
        for (const EndpointRequest &r : endpoint->requests()) {
            n += r.authority == authority;
        }
        return n;
    }

    tlstest::TempDir dir;
    client_e2e::Identity identity;
    std::string ns_tun;
    std::string ns_target;
    std::string veth_host;
    std::string net;
    std::string endpoint_ip;
    std::vector<std::string> namespaces;
    std::vector<std::string> links;
    std::unique_ptr<TestEndpoint> endpoint;
    std::unique_ptr<Acceptor> endpoint_relay;
    /** Server programs in the target namespace, stopped before the endpoint goes. */
    std::vector<std::unique_ptr<client_e2e::Process>> daemons;
    std::unique_ptr<client_e2e::Process> client;
    /** The program start_client() runs, and what it adds to its environment. */
    std::string client_program = client_e2e::CLIENT_PROGRAM;
    std::vector<std::string> client_env;
};

} // namespace qv::test::tunnel_netns
