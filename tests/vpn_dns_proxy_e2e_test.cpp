// The client's DNS handling with its local DNS proxies, end to end in network namespaces
// (tunnel_netns_fixture.h). In the target namespace:
//
//   NET.3  dnsmasq, the system resolver named by the client's resolv.conf
//   UP.4   unbound with local data, plain on 53 and DoT on 853 (its certificate from the test
//          CA the configuration names), and on the namespace's 127.0.0.1:53 for the DoH3 server
//   UP.5   the DoQ test server on 853, UP.6 the DoH3 test server on 443, both asking unbound
//
// UP is a second link to the target namespace that only the endpoint reaches, so that an
// answer from unbound or the QUIC servers shows that the query went through the endpoint.
//
// The two resolvers answer the same names differently, so every answer tells who gave it.
// dig runs in the tunnelled namespace; nothing refers to a server outside the namespaces.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "doh3_test_server.h"
#include "doq_test_server.h"
#include "tunnel_netns_fixture.h"

using namespace qv::test;
using namespace qv::test::tunnel_netns;
using client_e2e::Process;

namespace {

constexpr const char *VPN_NAME = "vpn.test";
constexpr const char *EXCLUDED_NAME = "bypass.test";
// What the system resolver (dnsmasq) and the upstream (unbound) answer.
constexpr const char *SYSTEM_VPN_ANSWER = "192.0.2.11\n";
constexpr const char *SYSTEM_EXCLUDED_ANSWER = "192.0.2.10\n";
constexpr const char *UPSTREAM_VPN_ANSWER = "198.51.100.11\n";
// A name unbound answers with about 4 KB of TXT strings.
constexpr const char *LARGE_NAME = "large.vpn.test";

/** Sixteen strings of 250 characters, as unbound's local data. */
std::string large_txt() {
    std::string text;
    for (int i = 0; i < 16; ++i) {
        text += (i != 0 ? " \"" : "\"") + std::string(250, char('a' + i)) + "\"";
    }
    return text;
}
// The user proxy's start ("System DNS proxy listening on" is the system proxy's).
constexpr const char *USER_PROXY_LINE = ": DNS proxy listening on ";

/**
 * Sends `count` framed queries at once on one TCP connection to `server`:53 from the tunnelled
 * namespace; "answers=N bytes=M". With "slow" after them it writes from a thread of its own and
 * reads in small pieces through a 4 KiB receive buffer.
 */
constexpr const char *PIPELINE_SCRIPT = R"(import socket, struct, sys, threading
host, name, qtype, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
slow = len(sys.argv) > 5 and sys.argv[5] == "slow"
qname = b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0"
def query(i):
    m = struct.pack(">HHHHHH", i & 0xffff, 0x100, 1, 0, 0, 0) + qname + struct.pack(">HH", qtype, 1)
    return struct.pack(">H", len(m)) + m
s = socket.socket()
if slow:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.settimeout(20)
s.connect((host, 53))
got = total = 0
try:
    data = b"".join(query(i) for i in range(n))
    if slow:
        threading.Thread(target=s.sendall, args=(data,), daemon=True).start()
    else:
        s.sendall(data)
    buf = b""
    while got < n:
        d = s.recv(512 if slow else 65536)
        if not d:
            break
        buf += d
        while len(buf) >= 2 and len(buf) >= 2 + struct.unpack(">H", buf[:2])[0]:
            l = struct.unpack(">H", buf[:2])[0]
            buf = buf[2 + l:]
            got += 1
            total += 2 + l
except OSError as e:
    print(e)
print("answers=%d bytes=%d" % (got, total))
)";

/** The texts between `before` and the next `after` in each line of `text` that holds `before`. */
std::vector<std::string> fields_after(const std::string &text, const std::string &before, char after) {
    std::vector<std::string> out;
    for (size_t pos = text.find(before); pos != std::string::npos; pos = text.find(before, pos + 1)) {
        size_t from = pos + before.size();
        out.push_back(text.substr(from, text.find_first_of(std::string(1, after) + "\n", from) - from));
    }
    return out;
}

/** Routing lines of the client's log for a query of `qname` addressed to `server`:53. */
size_t routed(const std::string &log, const std::string &server, const std::string &qname, const std::string &route) {
    auto quoted = [](const std::string &text) {
        return std::regex_replace(text, std::regex("[.]"), "\\.");
    };
    std::regex line("-> " + quoted(server) + ":53 proto: .* qname: " + quoted(qname) + "\\.? " + route + "$");
    size_t n = 0;
    for (const std::string &l : lines_of(log)) {
        n += std::regex_search(l, line);
    }
    return n;
}

/**
 * Relays the datagrams that reach `fd` (a socket bound in a namespace) from its one client to
 * 127.0.0.1:`port` of this namespace, and the replies back: the endpoint's HTTP/3 side.
 */
class DatagramRelay {
public:
    DatagramRelay(int fd, uint16_t port)
            : m_fd(fd) {
        m_up = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in endpoint = netns::ipv4("127.0.0.1", port);
        if (m_fd >= 0 && connect(m_up, reinterpret_cast<sockaddr *>(&endpoint), sizeof(endpoint)) == 0
                && pipe2(m_stop, O_CLOEXEC) == 0) {
            m_thread = std::thread([this] {
                run();
            });
        }
    }
    ~DatagramRelay() {
        if (m_thread.joinable()) {
            (void) !write(m_stop[1], "x", 1);
            m_thread.join();
            close(m_stop[0]);
            close(m_stop[1]);
        }
        for (int fd : {m_fd, m_up}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    DatagramRelay(const DatagramRelay &) = delete;
    DatagramRelay &operator=(const DatagramRelay &) = delete;
    bool running() const {
        return m_thread.joinable();
    }

private:
    void run() {
        sockaddr_storage peer{};
        socklen_t peer_length = 0;
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            pollfd fds[3] = {{m_stop[0], POLLIN, 0}, {m_fd, POLLIN, 0}, {m_up, POLLIN, 0}};
            if (poll(fds, 3, -1) < 0 || fds[0].revents != 0) {
                return;
            }
            for (;;) {
                socklen_t length = sizeof(peer);
                ssize_t n = recvfrom(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&peer),
                        &length);
                if (n < 0) {
                    break;
                }
                peer_length = length;
                ::send(m_up, buffer.data(), size_t(n), 0);
            }
            for (;;) {
                ssize_t n = recv(m_up, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n < 0) {
                    break;
                }
                if (peer_length != 0) {
                    sendto(m_fd, buffer.data(), size_t(n), 0, reinterpret_cast<sockaddr *>(&peer), peer_length);
                }
            }
        }
    }

    int m_fd = -1;
    int m_up = -1;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
};

class VpnDnsProxyE2e : public TunnelNetnsTest {
protected:
    void SetUp() override {
        set_up_network("vdn", 204, 5, 3);
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The servers the endpoint relays to sit on a second link of the target namespace,
        // which only the endpoint reaches: the client's own sockets are bound to the first
        // one, whose far end answers ARP for its own addresses only.
        std::string upstream_net = "10.214." + net.substr(std::string("10.204.").size());
        std::string link = veth_host.substr(0, veth_host.size() - 1) + "u";
        ASSERT_EQ(sh("ip link add " + link + " type veth peer name eth1 netns " + ns_target).status, 0);
        links.push_back(link);
        ASSERT_EQ(sh("ip addr add " + upstream_net + "1/24 dev " + link + " && ip link set " + link + " up && "
                          + in(ns_target, "sh -c 'echo 1 > /proc/sys/net/ipv4/conf/eth0/arp_ignore'") + " && "
                          + in(ns_target, "ip addr add " + upstream_net + "4/24 dev eth1") + " && "
                          + in(ns_target, "ip addr add " + upstream_net + "5/24 dev eth1") + " && "
                          + in(ns_target, "ip addr add " + upstream_net + "6/24 dev eth1") + " && "
                          + in(ns_target, "ip link set eth1 up"))
                          .status,
                0);
        sockaddr_in allowed = netns::ipv4(upstream_net + "0", 0);
        endpoint->allow_network(reinterpret_cast<sockaddr *>(&allowed), 24);
        resolver_ip = net + "3";
        unbound_ip = upstream_net + "4";
        doq_ip = upstream_net + "5";
        doh3_ip = upstream_net + "6";
        dnsmasq = start_in_target({"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                "--bind-interfaces", "--listen-address=" + resolver_ip, "--port=53", "--log-queries",
                "--address=/" + std::string(VPN_NAME) + "/192.0.2.11",
                "--address=/" + std::string(EXCLUDED_NAME) + "/192.0.2.10", "--address=/ipv4only.arpa/192.0.0.170",
                "--pid-file=", "--user=root", "--log-facility=-"});
        ASSERT_NE(dnsmasq, nullptr);
        ASSERT_TRUE(dnsmasq->wait_log("started, version")) << dnsmasq->err();
    }

    void TearDown() override {
        client.reset();
        doq.reset();
        doh3.reset();
        unbound.reset();
        TunnelNetnsTest::TearDown();
    }

    /** unbound on NET.4 with local data, serving DoT with `cert`. */
    void start_unbound(const tlstest::Pki::Issued &cert) {
        unbound.reset();
        std::string conf = dir.file("unbound.conf");
        std::ofstream(conf) << "server:\n"
                            << "  interface: " << unbound_ip << "@53\n  interface: " << unbound_ip << "@853\n"
                            << "  interface: 127.0.0.1@53\n  tls-port: 853\n"
                            << "  tls-service-key: \"" << cert.key_path << "\"\n"
                            << "  tls-service-pem: \"" << cert.cert_path << "\"\n"
                            << "  do-ip6: no\n  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n"
                            << "  verbosity: 1\n  log-queries: yes\n  chroot: \"\"\n  username: \"\"\n"
                            << "  pidfile: \"\"\n  directory: \"" << dir.path << "\"\n"
                            << "  access-control: 0.0.0.0/0 allow\n  num-threads: 1\n"
                            << "  module-config: \"iterator\"\n"
                            << "  local-zone: \".\" refuse\n  local-zone: \"test.\" static\n"
                            << "  local-data: \"" << VPN_NAME << ". A 198.51.100.11\"\n"
                            << "  local-data: \"" << EXCLUDED_NAME << ". A 198.51.100.10\"\n"
                            << "  local-data: '" << LARGE_NAME << ". TXT " << large_txt() << "'\n"
                            << "  local-zone: \"ipv4only.arpa.\" static\n"
                            << "  local-data: \"ipv4only.arpa. A 192.0.0.170\"\n"
                            << "remote-control:\n  control-enable: no\n";
        unbound = std::make_unique<Process>(CHILD);
        ASSERT_TRUE(unbound->start({"ip", "netns", "exec", ns_target, "unbound", "-d", "-c", conf}));
        ASSERT_TRUE(unbound->wait_log("start of service")) << unbound->err();
    }

    /** A server certificate from the configured CA for NET.4. */
    tlstest::Pki::Issued upstream_cert(const std::string &ip) {
        return identity.pki.issue("dns-" + ip, tlstest::CertParams("dns.test", "IP:" + ip));
    }

    /** The DoQ server on NET.5:853 and the DoH3 server on NET.6:443, both asking unbound. */
    void start_quic_servers() {
        tlstest::Pki::Issued doq_cert = upstream_cert(doq_ip);
        tlstest::Pki::Issued doh3_cert = upstream_cert(doh3_ip);
        // Made inside the namespace: their sockets and threads stay there.
        netns::in_netns(ns_target, [&] {
            DoqTestServerOptions options;
            options.cert_chain_file = doq_cert.cert_path;
            options.key_file = doq_cert.key_path;
            options.bind = qv::SocketAddress(doq_ip, 853);
            doq = std::make_unique<DoqTestServer>(options, DoqTestServer::forward_to(qv::SocketAddress(unbound_ip, 53)));
            Doh3TestServer::Options h3;
            h3.cert_file = doh3_cert.cert_path;
            h3.key_file = doh3_cert.key_path;
            h3.backend_port = 53;
            h3.host = doh3_ip;
            h3.port = 443;
            doh3 = std::make_unique<Doh3TestServer>(h3);
        });
        ASSERT_TRUE(doq->running());
        ASSERT_TRUE(doh3->running());
    }

    /** The client's configuration: `top` lines, general mode with the excluded name. */
    std::string config(const std::string &top) const {
        return "loglevel = \"debug\"\nvpn_mode = \"general\"\nexclusions = [\"" + std::string(EXCLUDED_NAME) + "\"]\n"
                + top + endpoint_and_tun_sections();
    }

    static std::string upstreams(const std::string &address) {
        return "dns_upstreams = [\"" + address + "\"]\n";
    }

    /** dig in the tunnelled namespace: the answer's addresses, one a line. */
    CommandResult dig(const std::string &server, const std::string &name, int time_s = 10, int tries = 2) {
        return sh(in(ns_tun, "dig +nocookie +short +time=" + std::to_string(time_s) + " +tries=" + std::to_string(tries)
                + " @" + server + " " + name));
    }

    /** Queries of type A for `name` in the system resolver's log. */
    size_t system_resolver_saw(const std::string &name) {
        return fields_after(dnsmasq->err(), "query[A] " + name + " from", '\n').size();
    }

    /** Queries for `name` in unbound's log. */
    size_t unbound_saw(const std::string &name) {
        return fields_after(unbound->err(), " " + name + ". A IN", '\n').size();
    }

    void stop_client() {
        client->signal(SIGTERM);
        EXPECT_EQ(client->wait_exit(), std::optional<int>(0)) << client->err();
    }

    Process *dnsmasq = nullptr;
    std::string resolver_ip;
    std::string unbound_ip;
    std::string doq_ip;
    std::string doh3_ip;
    std::unique_ptr<Process> unbound;
    std::unique_ptr<DoqTestServer> doq;
    std::unique_ptr<Doh3TestServer> doh3;
};

TEST_F(VpnDnsProxyE2e, WithoutDnsUpstreamsTheAddressedServerAnswersThroughTheTunnel) {
    start_unbound(upstream_cert(unbound_ip));
    start_client(config(""));
    ASSERT_TRUE(client->wait_log("User DNS servers empty")) << client->err();

    EXPECT_EQ(dig(unbound_ip, VPN_NAME).output, UPSTREAM_VPN_ANSWER) << client->err();
    EXPECT_EQ(unbound_saw(VPN_NAME), 1u) << unbound->err();
    EXPECT_EQ(dig(resolver_ip, VPN_NAME).output, SYSTEM_VPN_ANSWER) << client->err();
    EXPECT_EQ(routed(client->err(), unbound_ip, VPN_NAME, "-> " + unbound_ip + ":53"), 1u) << client->err();
    EXPECT_EQ(routed(client->err(), resolver_ip, VPN_NAME, "-> " + resolver_ip + ":53"), 1u) << client->err();
    EXPECT_GE(relayed_to("_udp2"), 1);
    stop_client();
}

TEST_F(VpnDnsProxyE2e, UserProxyAnswersThroughTheEndpointAndTheSystemProxyTheExcludedName) {
    start_quic_servers();
    struct Case {
        std::string name;
        std::string upstream;
        std::string endpoint_authority; // what the endpoint relays the upstream's traffic as
        std::function<bool()> upstream_saw_query;
    };
    const std::vector<Case> cases = {
            {"plain", unbound_ip + ":53", "_udp2",
                    [&] {
                        return unbound_saw(VPN_NAME) > 0;
                    }},
            {"DoT", "tls://" + unbound_ip, unbound_ip + ":853",
                    [&] {
                        return unbound_saw(VPN_NAME) > 0;
                    }},
            {"DoQ", "quic://" + doq_ip + ":853", "_udp2",
                    [&] {
                        return !doq->stats().query_ids.empty();
                    }},
            {"DoH3", "h3://" + doh3_ip + "/dns-query", "_udp2",
                    [&] {
                        return doh3->requests() > 0;
                    }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_unbound(upstream_cert(unbound_ip)); // a fresh query log
        start_client(config(upstreams(c.upstream)));
        ASSERT_TRUE(client->wait_log(USER_PROXY_LINE)) << client->err();
        ASSERT_TRUE(client->wait_log("System DNS proxy listening on")) << client->err();

        // Addressed to the system resolver, answered by the upstream through the endpoint.
        EXPECT_EQ(dig(resolver_ip, VPN_NAME).output, UPSTREAM_VPN_ANSWER) << client->err();
        EXPECT_TRUE(c.upstream_saw_query());
        EXPECT_GE(relayed_to(c.endpoint_authority), 1);
        // Two queries on one TCP flow, each cut out of the stream and answered on its own route.
        EXPECT_EQ(dig(resolver_ip, "+tcp +keepopen " + std::string(VPN_NAME) + " " + EXCLUDED_NAME).output,
                std::string(UPSTREAM_VPN_ANSWER) + SYSTEM_EXCLUDED_ANSWER)
                << client->err();
        EXPECT_EQ(routed(client->err(), resolver_ip, VPN_NAME, "-> DNS proxy"), 2u) << client->err();

        // The excluded name goes around the VPN, to the system resolver, wherever it was addressed.
        EXPECT_EQ(dig(unbound_ip, EXCLUDED_NAME).output, SYSTEM_EXCLUDED_ANSWER) << client->err();
        EXPECT_EQ(routed(client->err(), unbound_ip, EXCLUDED_NAME, "-> system DNS proxy"), 1u) << client->err();
        EXPECT_EQ(unbound_saw(EXCLUDED_NAME), 0u) << unbound->err();
        stop_client();
    }
}

// Queries at once, each on a socket of its own, make the user proxy's plain upstream open as
// many UDP sockets through the client's SOCKS listener at once: each is answered by unbound
// (NXDOMAIN from its static zone), none is lost at the listener.
TEST_F(VpnDnsProxyE2e, UdpQueriesAtOnceThroughTheUserProxyAreEachAnswered) {
    start_unbound(upstream_cert(unbound_ip));
    start_client(config(upstreams(unbound_ip + ":53")));
    ASSERT_TRUE(client->wait_log(USER_PROXY_LINE)) << client->err();
    std::ofstream(dir.file("at_once.py")) << R"(import select, socket, struct, sys, time
host, n = sys.argv[1], int(sys.argv[2])
def query(i):
    name = ("q%d.vpn.test" % i).split(".")
    qname = b"".join(bytes([len(l)]) + l.encode() for l in name) + b"\0"
    return struct.pack(">HHHHHH", i, 0x100, 1, 0, 0, 0) + qname + struct.pack(">HH", 1, 1)
socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(n)]
for i, s in enumerate(socks):
    s.sendto(query(i), (host, 53))
rcodes = {}
deadline = time.time() + 20
while len(rcodes) < n and time.time() < deadline:
    ready, _, _ = select.select(socks, [], [], max(0, deadline - time.time()))
    for s in ready:
        d = s.recv(4096)
        rcodes[socks.index(s)] = d[3] & 15
print("nxdomain=%d of %d" % (sum(1 for r in rcodes.values() if r == 3), n))
)";
    CommandResult r = sh(in(ns_tun, "python3 " + dir.file("at_once.py") + " " + resolver_ip + " 8"));
    EXPECT_EQ(r.output, "nxdomain=8 of 8\n") << client->err();
    EXPECT_EQ(fields_after(client->err(), "not the association's client port", '\n').size(), 0u) << client->err();
    stop_client();
}

TEST_F(VpnDnsProxyE2e, KillSwitchDropsQueriesWhileTheEndpointIsDown) {
    start_unbound(upstream_cert(unbound_ip));
    start_client(config("killswitch_enabled = true\n" + upstreams("tls://" + unbound_ip)));
    ASSERT_EQ(dig(resolver_ip, VPN_NAME).output, UPSTREAM_VPN_ANSWER) << client->err();

    endpoint_relay.reset();
    ASSERT_TRUE(client->wait_log("WAITING_RECOVERY")) << client->err();
    // Neither the upstream nor the system resolver sees them: an excluded name too.
    for (const std::string &name : {"late." + std::string(VPN_NAME), std::string(EXCLUDED_NAME)}) {
        SCOPED_TRACE(name);
        size_t upstream_seen = unbound_saw(name);
        size_t system_seen = system_resolver_saw(name);
        CommandResult late = dig(resolver_ip, name, 2, 1);
        EXPECT_EQ(late.status, 9) << late.output; // no reply
        EXPECT_EQ(routed(client->err(), resolver_ip, name, "dropped: not connected, kill switch enabled"), 1u)
                << client->err();
        EXPECT_EQ(unbound_saw(name), upstream_seen) << unbound->err();
        EXPECT_EQ(system_resolver_saw(name), system_seen) << dnsmasq->err();
    }
    EXPECT_EQ(unbound_saw("late." + std::string(VPN_NAME)), 0u);
    stop_client();
}

// One TCP flow through the TUN device, relayed through the endpoint to the addressed server,
// with more pipelined queries than the TUN window holds: every one is answered.
TEST_F(VpnDnsProxyE2e, OneTcpFlowCarriesMoreQueriesThanTheTunWindowHolds) {
    start_unbound(upstream_cert(unbound_ip));
    start_client(config(""));
    std::ofstream(dir.file("pipeline.py")) << PIPELINE_SCRIPT;
    CommandResult r = sh(in(ns_tun, "python3 " + dir.file("pipeline.py") + " " + unbound_ip + " " + VPN_NAME + " 1 2000"));
    EXPECT_NE(r.output.find("answers=2000 "), std::string::npos) << r.output << client->err();
    stop_client();
}

// 2000 pipelined queries with 4 KB answers on one TCP flow, read at full speed and slowly:
// every one is answered, through the endpoint to the addressed server (over HTTP/2 and over
// HTTP/3) and through the user proxy.
TEST_F(VpnDnsProxyE2e, PipelinedQueriesWithLargeAnswersAreAllAnsweredOnEachRoute) {
    start_unbound(upstream_cert(unbound_ip));
    std::ofstream(dir.file("pipeline.py")) << PIPELINE_SCRIPT;
    ASSERT_TRUE(endpoint->h3_ok());
    DatagramRelay h3_relay(bound_socket_in(ns_target, SOCK_DGRAM, endpoint_ip, 443), endpoint->port());
    ASSERT_TRUE(h3_relay.running());
    struct Case {
        const char *route;
        std::string upstreams;
        std::string server;
        bool http3;
    };
    for (const Case &c : {Case{"relay", "", unbound_ip, false}, Case{"relay over HTTP/3", "", unbound_ip, true},
                 Case{"user proxy", upstreams(unbound_ip + ":53"), resolver_ip, false}}) {
        std::string text = config(c.upstreams);
        if (c.http3) {
            text = std::regex_replace(text, std::regex("upstream_protocol = \"http2\""), "upstream_protocol = \"http3\"");
        }
        start_client(text);
        if (!c.upstreams.empty()) {
            ASSERT_TRUE(client->wait_log(USER_PROXY_LINE)) << client->err();
        }
        for (const char *mode : {"fast", "slow"}) {
            SCOPED_TRACE(std::string(c.route) + ", " + mode);
            CommandResult r = sh(in(ns_tun, "python3 " + dir.file("pipeline.py") + " " + c.server + " " + LARGE_NAME
                    + " 16 2000 " + mode));
            EXPECT_NE(r.output.find("answers=2000 "), std::string::npos) << r.output << client->err();
            std::vector<std::string> bytes = fields_after(r.output, "bytes=", '\n');
            EXPECT_GE(bytes.empty() ? 0 : std::stoul(bytes[0]), 2000u * 4000u) << r.output;
            EXPECT_EQ(client->err().find("is getting too long"), std::string::npos);
        }
        if (c.http3) {
            std::vector<EndpointRequest> requests = endpoint->requests();
            EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                              [&](const EndpointRequest &r) {
                                  return r.http3 && r.authority == unbound_ip + ":53";
                              }),
                    2);
        }
        stop_client();
    }
}

TEST_F(VpnDnsProxyE2e, SighupRestartsTheSystemProxyOnNewPortsAndQueriesStillWork) {
    start_unbound(upstream_cert(unbound_ip));
    start_client(config(upstreams("tls://" + unbound_ip)));
    const std::string system_line = "System DNS proxy listening on ";
    ASSERT_TRUE(client->wait_log(system_line)) << client->err();
    ASSERT_TRUE(client->wait_log(USER_PROXY_LINE)) << client->err();

    // The program reports the network down and, a second later, up again; each restarts the
    // system proxy, and the session comes back by itself.
    client->signal(SIGHUP);
    ASSERT_TRUE(client->wait_log("state=VPN_NS_CONNECTED")) << client->err();
    // Once when the TUN listener started, then once for each notice.
    ASSERT_TRUE(client->wait_log("Restarting system DNS proxy", 3)) << client->err();
    ASSERT_TRUE(client->wait_log(system_line, 4)) << client->err();
    std::vector<std::string> system = fields_after(client->err(), system_line, '\n');
    for (size_t i = 1; i < system.size(); ++i) {
        EXPECT_NE(system[i], system[i - 1]);
    }
    ASSERT_TRUE(client->wait_log("Successfully connected to endpoint", 2)) << client->err();
    EXPECT_EQ(dig(unbound_ip, EXCLUDED_NAME).output, SYSTEM_EXCLUDED_ANSWER) << client->err();
    EXPECT_EQ(dig(resolver_ip, VPN_NAME).output, UPSTREAM_VPN_ANSWER) << client->err();
    stop_client();
}

TEST_F(VpnDnsProxyE2e, DotUpstreamWithoutAValidCertificateAnswersNothing) {
    tlstest::Pki stranger("Stranger CA");
    struct Case {
        std::string name;
        tlstest::Pki::Issued cert;
        std::vector<std::string> options;
        std::string reason;
    };
    Case cases[] = {
            {"for another name", identity.pki.issue("other", tlstest::CertParams("other.test", "DNS:other.test")), {},
                    "Failed to verify certificate: Host name does not match certificate subject names"},
            // Skipping verification is for the endpoint only.
            {"untrusted, with -s", stranger.issue("stranger", tlstest::CertParams("dns.test", "IP:" + unbound_ip)),
                    {"-s"}, "Failed to verify certificate: unable to get local issuer certificate"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_unbound(c.cert);
        start_client(config(upstreams("tls://" + unbound_ip)), c.options);
        ASSERT_TRUE(client->wait_log(USER_PROXY_LINE)) << client->err();

        CommandResult answer = dig(resolver_ip, VPN_NAME, 5, 1);
        EXPECT_EQ(answer.output.find(UPSTREAM_VPN_ANSWER), std::string::npos) << answer.output;
        EXPECT_EQ(answer.output.find(SYSTEM_VPN_ANSWER), std::string::npos) << answer.output;
        EXPECT_TRUE(client->wait_log(c.reason)) << client->err();
        EXPECT_EQ(unbound_saw(VPN_NAME), 0u) << unbound->err();
        stop_client();
    }
}

// The DoT certificate check calls the client's verify handler on the user proxy's thread. Run
// with VELMORA_TSAN_CLIENT naming a velmora_client built with -fsanitize=thread in a tree of its
// own (CMAKE_C_FLAGS, CMAKE_CXX_FLAGS and CMAKE_EXE_LINKER_FLAGS -fsanitize=thread,
// VELMORA_SANITIZE off); skipped otherwise.
TEST_F(VpnDnsProxyE2e, DotUpstreamUnderThreadSanitizer) {
    const char *tsan_client = getenv("VELMORA_TSAN_CLIENT");
    if (tsan_client == nullptr || *tsan_client == '\0') {
        GTEST_SKIP() << "VELMORA_TSAN_CLIENT is not set";
    }
    client_program = tsan_client;
    client_env = {"TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1"};
    struct Case {
        std::string name;
        tlstest::Pki::Issued cert;
        bool answered;
    };
    Case cases[] = {
            {"valid", upstream_cert(unbound_ip), true},
            {"for another name", identity.pki.issue("other", tlstest::CertParams("other.test", "DNS:other.test")),
                    false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_unbound(c.cert);
        start_client(config(upstreams("tls://" + unbound_ip)));
        ASSERT_TRUE(client->wait_log(USER_PROXY_LINE)) << client->err();
        CommandResult answer = dig(resolver_ip, VPN_NAME, c.answered ? 10 : 5, c.answered ? 2 : 1);
        EXPECT_EQ(answer.output.find(UPSTREAM_VPN_ANSWER) != std::string::npos, c.answered)
                << answer.output << client->err();
        stop_client();
        EXPECT_EQ(client->err().find("ThreadSanitizer"), std::string::npos) << client->err();
    }
}

// The client in a namespace of its own whose only routes are loopback and its TUN device
// (0.0.0.0/0), the endpoint relayed to on the namespace's loopback, and a system resolver
// outside it: the system proxy's queries to that resolver would come back through the TUN
// device as DNS flows routed to the system proxy again. The proxy leaves the server out.
class VpnDnsSystemServerThroughTun : public TunnelNetnsTest {
protected:
    void SetUp() override {
        if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "needs root and /dev/net/tun";
        }
        ASSERT_TRUE(std::filesystem::exists(client_e2e::CLIENT_PROGRAM));
        ns_tun = "vdl" + std::to_string(getpid() % 100000) + "t";
        ASSERT_EQ(sh("ip netns add " + ns_tun).status, 0);
        namespaces.push_back(ns_tun);
        ASSERT_EQ(sh(in(ns_tun, "ip link set lo up")).status, 0);
        endpoint = std::make_unique<TestEndpoint>(
                identity.id.cert.get(), identity.id.key.get(), client_e2e::USER, client_e2e::PASSWORD);
        ASSERT_TRUE(endpoint->ok());
        int relay_fd = bound_socket_in(ns_tun, SOCK_STREAM, "127.0.0.1", 443);
        ASSERT_GE(relay_fd, 0);
        uint16_t endpoint_port = endpoint->port();
        endpoint_relay = std::make_unique<Acceptor>(relay_fd, [this, endpoint_port](int fd) {
            relay(fd, endpoint_port, *endpoint_relay);
        });
        std::ofstream(dir.file("resolv.conf")) << "nameserver " << RESOLVER << "\n";
        write_script(dir.file("run-client"),
                "#!/bin/sh\nmount --bind " + dir.file("resolv.conf") + " /etc/resolv.conf || exit 99\nexec \"$@\"\n");
    }

    static constexpr const char *RESOLVER = "192.0.2.53";
};

TEST_F(VpnDnsSystemServerThroughTun, SystemProxyLeavesOutAServerRoutedThroughItsOwnTunDevice) {
    std::string config = "loglevel = \"debug\"\nvpn_mode = \"general\"\nexclusions = [\"" + std::string(EXCLUDED_NAME)
            + "\"]\n[endpoint]\nhostname = \"" + client_e2e::ENDPOINT_NAME
            + "\"\naddresses = [\"127.0.0.1:443\"]\nusername = \"" + client_e2e::USER + "\"\npassword = \""
            + client_e2e::PASSWORD + "\"\nupstream_protocol = \"http2\"\nhas_ipv6 = false\ncertificate = '''\n"
            + client_e2e::pem_of(identity.pki.ca.get()) + "'''\n"
            + "[listener.tun]\nincluded_routes = [\"0.0.0.0/0\"]\nchange_system_dns = false\n";
    std::string path = dir.file("velmora_client.toml");
    std::ofstream(path) << config;
    client = std::make_unique<Process>(CHILD);
    ASSERT_TRUE(client->start({"ip", "netns", "exec", ns_tun, "unshare", "-m", dir.file("run-client"), client_program,
            "-c", path}));
    ASSERT_TRUE(client->wait_log("vpn_listen: [0] Done")) << client->err();
    EXPECT_TRUE(client->wait_log(
            "System DNS server " + std::string(RESOLVER) + " is routed through the TUN device " + tun_name()))
            << client->err();
    // The excluded name goes to the system proxy, which has no server left: no answer.
    CommandResult answer = sh(
            in(ns_tun, "dig +nocookie +short +time=3 +tries=1 @" + std::string(RESOLVER) + " " + EXCLUDED_NAME));
    EXPECT_EQ(answer.status, 9) << answer.output;
    EXPECT_TRUE(client->wait_log("No DNS client, system: true")) << client->err();
    // No loop of the proxy's own queries: only what dig and the resolver asked.
    size_t to_system = 0;
    for (const std::string &line : lines_of(client->err())) {
        to_system += line.find("qname: " + std::string(EXCLUDED_NAME) + " -> system DNS proxy") != std::string::npos;
    }
    EXPECT_LT(to_system, 10u) << client->err();
    EXPECT_LT(fields_after(client->err(), "System DNS proxy request id=", ' ').size(), 10u);
    client->signal(SIGTERM);
    EXPECT_EQ(client->wait_exit(), std::optional<int>(0)) << client->err();
}

} // namespace
