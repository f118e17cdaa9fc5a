// The velmora_client program with a TUN listener, end to end in network namespaces the test
// makes and removes (tunnel_netns_fixture.h): in the target namespace 10.203.K.3 holds the HTTP
// server, UDP echo and DNS servers, 10.203.K.4 an HTTP server reached only by bypass.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "tunnel_netns_fixture.h"
#include "vpn/upstream_config.h"

using namespace qv::test;
using namespace qv::test::tunnel_netns;
using client_e2e::body_byte;
using client_e2e::Process;
using client_e2e::serve_http;

namespace {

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

class LinuxTunnelE2e : public TunnelNetnsTest {
protected:
    void SetUp() override {
        set_up_network("vle", 203, 3, 3);
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        target_ip = net + "3";
        bypass_ip = net + "4";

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

        config_text = "loglevel = \"debug\"\n"
                      "vpn_mode = \"general\"\n"
                      "exclusions = [\""
                + net + "4/31"
                + "\"]\n"
                  "dns_upstreams = [\""
                + target_ip + ":53\"]\n" + endpoint_and_tun_sections();
    }

    void TearDown() override {
        client.reset();
        if (udp_fd >= 0) {
            shutdown(udp_fd, SHUT_RDWR);
            close(udp_fd);
        }
        if (udp_thread.joinable()) {
            udp_thread.join();
        }
        http_target.reset();
        bypass_target.reset();
        TunnelNetnsTest::TearDown();
    }

    bool start_dnsmasq(int port) {
        return start_in_target({"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--bind-interfaces",
                       "--listen-address=" + target_ip, "--port=" + std::to_string(port),
                       "--address=/tunnel.test/192.0.2.77", "--pid-file=", "--user=root", "--log-facility=-"})
                != nullptr;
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

    int curl_in_tunnel(const std::string &url, const std::string &out) {
        return sh(in(ns_tun, "curl -sS --max-time 180 -o " + out + " " + url)).status;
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

    /** Starts the client without waiting for anything (start_client waits until it listens). */
    void launch_client(const std::string &config) {
        std::string path = dir.file("velmora_client.toml");
        std::ofstream(path) << config;
        client = std::make_unique<client_e2e::Process>(CHILD);
        std::vector<std::string> env{"PATH=" + dir.path + ":"
                + std::string(getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin")};
        ASSERT_TRUE(client->start({"unshare", "-m", dir.file("run-client"), client_program, "-c", path}, env));
    }

    static size_t lines_with(const std::string &text, const std::string &needle) {
        size_t n = 0;
        for (const std::string &line : lines_of(text)) {
            n += line.find(needle) != std::string::npos;
        }
        return n;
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

    std::string target_ip;
    std::string bypass_ip;
    std::map<std::string, std::string> target_files;
    std::unique_ptr<Acceptor> http_target;
    std::unique_ptr<Acceptor> bypass_target;
    int udp_fd = -1;
    std::thread udp_thread;
    std::string config_text;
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

TEST_F(LinuxTunnelE2e, UdpSegmentsOfOneSendReachTheEchoThroughTheEndpoint) {
    start_client(config_text);
    std::string dev = tun_name();
    ASSERT_FALSE(dev.empty()) << client->err();
    EXPECT_NE(client->err().find("with offloads (checksum, TSO, USO)"), std::string::npos) << client->err();
    auto tx_packets = [&] {
        return std::stoull("0" + sh(in(ns_tun, "cat /sys/class/net/" + dev + "/statistics/tx_packets")).output);
    };
    unsigned long long before = tx_packets();
    // A first datagram opens the flow; then one send of 12 datagrams of 1000 bytes and a last
    // one of 345 (UDP_SEGMENT, SOL_UDP). Each answer is "echo:" and its datagram, in any order.
    CommandResult r = sh(in(ns_tun,
            "python3 -c \"import socket\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(20)\n"
            "s.sendto(b'open', ('" + target_ip + "', 7777)); assert s.recv(100) == b'echo:open'\n"
            "s.setsockopt(17, 103, 1000)\n"
            "data = bytes((i * 7 + i // 1000) % 251 for i in range(12345))\n"
            "s.sendto(data, ('" + target_ip + "', 7777))\n"
            "want = sorted(b'echo:' + data[i:i + 1000] for i in range(0, len(data), 1000))\n"
            "got = sorted(s.recv(2000) for _ in want)\n"
            "print('same' if got == want else 'differ', len(got))\""));
    EXPECT_EQ(r.status, 0) << r.output << client->err();
    EXPECT_EQ(r.output, "same 13\n");
    // The stack read the send as one packet: fewer than its datagrams passed the device.
    EXPECT_LT(tx_packets() - before, 13u);
    client->signal(SIGTERM);
    EXPECT_EQ(client->wait_exit(), std::optional<int>(0)) << client->err();
}

// A server refusing an upload reads 64 KiB, answers 256 KiB and closes while the app is still
// blocked sending 20 MB and reads nothing yet: the close with unread bytes resets the endpoint's
// connection, the endpoint resets the stream, and the app's writes end in a reset. Twenty runs,
// each given 5 s; the first that has not ended by then stops the row.
TEST_F(LinuxTunnelE2e, ServerEndingWhileTheAppIsBlockedWritingResetsTheApp) {
    start_client(config_text);
    int listening = bound_socket_in(ns_target, SOCK_STREAM, target_ip, 9100);
    ASSERT_GE(listening, 0);
    std::thread server([listening] {
        for (;;) {
            int c = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                return;
            }
            std::vector<char> buf(64 << 10);
            for (size_t got = 0; got < buf.size();) {
                ssize_t n = recv(c, buf.data() + got, buf.size() - got, 0);
                if (n <= 0) {
                    break;
                }
                got += size_t(n);
            }
            std::string answer(256 << 10, 'a');
            for (size_t sent = 0; sent < answer.size();) {
                ssize_t n = send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += size_t(n);
            }
            close(c);
        }
    });
    constexpr int RUNS = 20;
    int ended = 0;
    for (; ended < RUNS; ++ended) {
        CommandResult r = sh(in(ns_tun,
                "python3 -c \"import socket\n"
                "s = socket.socket()\n"
                "s.settimeout(5)\n"
                "s.connect(('" + target_ip + "', 9100))\n"
                "try:\n"
                "    s.sendall(b'u' * (20 << 20))\n"
                "    print('sent', len(s.recv(1 << 20)))\n"
                "except socket.timeout: print('timeout')\n"
                "except (ConnectionResetError, BrokenPipeError): print('reset')\""));
        if (r.output != "reset\n") {
            ADD_FAILURE() << "run " << ended + 1 << ": " << r.output << client->err();
            break;
        }
    }
    shutdown(listening, SHUT_RDWR);
    server.join();
    close(listening);
    EXPECT_EQ(ended, RUNS);
    EXPECT_EQ(relayed_to(target_ip + ":9100"), std::min(ended + 1, RUNS));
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

// A TUN device that goes away while connected ends the session: exit code 2 with the error
// naming the device, after one failed read rather than a loop of them. A device taken down
// and up again only gives empty reads meanwhile: the session stays and carries traffic again
// once a route leads into the device.
TEST_F(LinuxTunnelE2e, TunDeviceGoingAwayEndsTheSessionAndDownUpKeepsIt) {
    serve_files({{"/index.html", "still connected"}});
    struct Row {
        const char *name;
        std::function<std::string(const std::string &dev)> command;
        bool lost;
    };
    // The namespace row comes last: the namespace goes with it.
    const Row rows[] = {
            {"device down and up",
                    [&](const std::string &dev) {
                        // Down removes the device's routes; one in table 880 is put back.
                        return in(ns_tun, "ip link set " + dev + " down") + " && " + in(ns_tun, "ip link set " + dev + " up")
                                + " && " + in(ns_tun, "ip route replace default dev " + dev + " table 880");
                    },
                    false},
            {"device deleted",
                    [&](const std::string &dev) {
                        return in(ns_tun, "ip link delete " + dev);
                    },
                    true},
            {"namespace deleted",
                    [&](const std::string &) {
                        return "ip netns del " + ns_tun;
                    },
                    true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        start_client(config_text);
        std::string dev = tun_name();
        ASSERT_FALSE(dev.empty()) << client->err();
        CommandResult r = sh(row.command(dev));
        ASSERT_EQ(r.status, 0) << r.output;
        if (row.lost) {
            EXPECT_EQ(client->wait_exit(), std::optional<int>(2)) << client->err();
            std::string err = client->err();
            EXPECT_NE(err.find("Error: 1 TUN device " + dev + " is gone (read failed, errno 77)"), std::string::npos)
                    << err;
            EXPECT_LT(lines_with(err, "read failed"), 10u) << err.substr(0, 20000);
        } else {
            std::string page = dir.file("page.out");
            ASSERT_EQ(curl_in_tunnel("http://" + target_ip + ":8080/index.html", page), 0) << client->err();
            EXPECT_EQ(read_file(page), "still connected");
            client->signal(SIGTERM);
            EXPECT_EQ(client->wait_exit(), std::optional<int>(0)) << client->err();
            EXPECT_EQ(lines_with(client->err(), "read failed"), 0u) << client->err();
        }
    }
}

// Flows that never read (8 KiB receive buffers) and whose senders never stop hold what the
// client's TCP stack has for them for good: a new flow still gets its first bytes, over both
// protocols. The endpoint listens in the target namespace, so that its UDP side is reached too.
TEST_F(LinuxTunnelE2e, UnreadFlowsLeaveTheStackOpenToNewOnes) {
    struct Row {
        const char *protocol;
        int flows;
    };
    const Row rows[] = {{"http3", 20}, {"http2", 150}};
    constexpr int FIRST_BYTE_MS = int(qv::DEFAULT_CONNECTION_TIMEOUT_MS);
    std::atomic<uint64_t> written{0};
    int listening = bound_socket_in(ns_target, SOCK_STREAM, target_ip, 9200);
    ASSERT_GE(listening, 0);
    Acceptor writers(listening, [&written](int c) {
        std::string chunk(64 << 10, 'w');
        for (ssize_t n; (n = send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0;) {
            written += uint64_t(n);
        }
    });
    // The flow's socket, connected through the tunnel; -1 on failure.
    auto open_flow = [&](bool small_buffer) {
        int fd = -1;
        netns::in_netns(ns_tun, [&] {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        });
        int size = 8192;
        timeval tv{FIRST_BYTE_MS / 1000, 0};
        sockaddr_in sa = netns::ipv4(target_ip, 9200);
        if (fd < 0 || (small_buffer && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0)
                || setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0
                || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
            if (fd >= 0) {
                close(fd);
            }
            return -1;
        }
        return fd;
    };
    auto has_bytes = [](int fd, int wait_ms) {
        pollfd p{fd, POLLIN, 0};
        char b;
        return poll(&p, 1, wait_ms) == 1 && recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    };
    endpoint_relay.reset();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.protocol);
        endpoint.reset();
        netns::in_netns(ns_target, [&] {
            endpoint = std::make_unique<TestEndpoint>(identity.id.cert.get(), identity.id.key.get(), client_e2e::USER,
                    client_e2e::PASSWORD, "h2", 1, INADDR_ANY);
        });
        ASSERT_TRUE(endpoint != nullptr && endpoint->ok() && endpoint->h3_ok());
        sockaddr_in allowed = netns::ipv4(net + "0", 0);
        endpoint->allow_network(reinterpret_cast<sockaddr *>(&allowed), 24);
        endpoint->switches.h3_max_streams = 2 * row.flows;
        std::string config = config_text;
        std::string old_address = endpoint_ip + ":443";
        config.replace(config.find(old_address), old_address.size(), endpoint_ip + ":" + std::to_string(endpoint->port()));
        std::string old_protocol = "upstream_protocol = \"http2\"";
        config.replace(config.find(old_protocol), old_protocol.size(),
                "upstream_protocol = \"" + std::string(row.protocol) + "\"");
        start_client(config);
        if (HasFatalFailure()) {
            return;
        }
        std::vector<int> flows;
        for (int i = 0; i < row.flows; ++i) {
            int fd = open_flow(true);
            if (fd < 0) {
                ADD_FAILURE() << "flow " << i << " did not open";
                break;
            }
            flows.push_back(fd);
        }
        // Until everything on the way is full: the writers stop for a second.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (uint64_t last = ~uint64_t(0), quiet = 0; quiet < 10 && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            uint64_t now = written.load();
            quiet = now == last ? quiet + 1 : 0;
            last = now;
        }
        int fresh = open_flow(false);
        ASSERT_GE(fresh, 0);
        EXPECT_TRUE(has_bytes(fresh, FIRST_BYTE_MS)) << "the new flow got no byte";
        close(fresh);
        int with_bytes = 0;
        for (int fd : flows) {
            with_bytes += has_bytes(fd, 0);
        }
        EXPECT_EQ(with_bytes, int(flows.size())) << "every unread flow got bytes too";
        if (std::string(row.protocol) == "http3") {
            EXPECT_GT(endpoint->h3_accepted(), 0);
        }
        for (int fd : flows) {
            close(fd);
        }
        client->signal(SIGTERM);
        EXPECT_EQ(client->wait_exit(), std::optional<int>(0)) << client->err();
    }
}

// SIGTERM while the set-up still waits to retry the resolver: the waiting ends at once and
// no further try is made (five tries 1 s apart otherwise).
TEST_F(LinuxTunnelE2e, SigtermDuringResolverRetriesEndsThem) {
    // A resolver that takes the servers and never shows them set.
    write_script(dir.file("resolvectl"), "#!/bin/sh\necho \"$*\" >> " + dir.file("resolvectl.log") + "\n");
    launch_client(config_text);
    ASSERT_TRUE(client->wait_log("System DNS servers are set but not applied, retrying")) << client->err();
    client->signal(SIGTERM);
    EXPECT_EQ(client->wait_exit(), std::optional<int>(0)) << client->err();
    std::string err = client->err();
    EXPECT_EQ(err.find("not set after 5 tries"), std::string::npos) << err;
    EXPECT_NE(err.find("System DNS servers are not set: the program is stopping"), std::string::npos) << err;
    size_t tries = 0;
    for (const std::string &line : lines_of(read_file(dir.file("resolvectl.log")))) {
        tries += line.starts_with("dns ") && line.find(VELMORA_PUBLIC_RESOLVER_1) != std::string::npos;
    }
    EXPECT_GE(tries, 1u);
    EXPECT_LT(tries, 5u);
}

} // namespace
