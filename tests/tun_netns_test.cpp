// The TUN listener on a real TUN device in a network namespace made by the test: curl, ping
// and a UDP client inside the namespace reach any address through the device, and a
// scripted handler in the tunnel's place answers them from this process.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "../net/test/socket_test_utils.h"
#include "net/icmp_echo_tracker.h"
#include "vpn/tun_listener.h"
#include "vpn/vpn_client.h"

using namespace qv;
using namespace qv::test;

namespace {

// Together with the pid it gives each test of this process its own namespace and device name.
std::atomic<int> g_counter{0};

// `status` is the command's exit code, or -1 when the command could not be started or did not exit
// normally, for example when a signal ended it.
struct CommandResult {
    int status;
    std::string output;
};

/** Runs a shell command, stdout and stderr together. */
CommandResult run_command(const std::string &cmd) {
    CommandResult r{-1, {}};
    FILE *pipe = popen((cmd + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return r;
    }
    char buffer[512];
    // A line longer than 511 characters comes in several pieces, which are simply joined again.
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        r.output += buffer;
    }
    int rc = pclose(pipe);
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return r;
}

#ifndef TUN_F_USO4
// Fallback values for kernel headers that do not define the USO flags; the running kernel may
// still refuse them, and then TUNSETOFFLOAD fails.
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

/**
 * A TUN device created inside namespace `ns` (by a thread that enters it); -1 on failure.
 * With HEADER, TSO or USO its packets carry virtio-net headers; TSO also takes the kernel's
 * checksum and TCP offloads, USO those and its UDP segmentation.
 */
int open_tun_in(const std::string &ns, const std::string &name, TcpipTunOffload offload) {
    int fd = -1;
    // setns() moves only the calling thread into the namespace, so a short-lived thread does it
    // and the rest of the process stays where it was. The device belongs to the namespace it was
    // made in, while its descriptor can be used from any thread. `fd` is captured by reference and
    // read only after the join.
    std::thread t([&] {
        int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
            if (nsfd >= 0) {
                close(nsfd);
            }
            return;
        }
        close(nsfd);
        int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ifreq ifr{};
        // IFF_NO_PI leaves out the extra packet information in front of each packet. IFF_VNET_HDR
        // is set for every mode but NONE, and the listener's config gets the same mode, so both
        // sides agree on the header.
        ifr.ifr_flags = short(IFF_TUN | IFF_NO_PI | (offload != TCPIP_TUN_OFFLOAD_NONE ? IFF_VNET_HDR : 0));
        std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
        unsigned flags = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | (offload == TCPIP_TUN_OFFLOAD_USO ? TUN_F_USO4 | TUN_F_USO6 : 0);
        bool offloads = offload == TCPIP_TUN_OFFLOAD_TSO || offload == TCPIP_TUN_OFFLOAD_USO;
        // HEADER mode skips TUNSETOFFLOAD: packets have the virtio-net header but the kernel
        // offloads nothing. If either ioctl fails the descriptor is closed and `fd` stays -1.
        if (tun >= 0 && ioctl(tun, TUNSETIFF, &ifr) == 0 && (!offloads || ioctl(tun, TUNSETOFFLOAD, flags) == 0)) {
            fd = tun;
        } else if (tun >= 0) {
            close(tun);
        }
    });
    t.join();
    return fd;
}

// Fixture that joins a listener on the loop thread with client commands run from the test thread.
// The listener raises events into `handle()`, which plays the tunnel and records what it sees;
// tests set `answer`, `bulk`, `sink` and `serve_http` to steer it and block in `wait_for()` until
// the records match. The mutex guards this shared state, and calls on the listener go through the
// loop. Derived fixtures change the device or the close timeout by overriding the virtual getters
// that `SetUp()` reads.
class TunNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "needs root and /dev/net/tun";
        }
        int n = g_counter++;
        ns = "vtun-" + std::to_string(getpid()) + "-" + std::to_string(n);
        // Interface names hold at most 15 characters. "vt", up to five pid digits and "x" take 8,
        // which leaves 7 for the counter.
        dev = "vt" + std::to_string(getpid() % 100000) + "x" + std::to_string(n);
        ASSERT_TRUE(shell("ip netns add " + ns));
        // Set at once, so that `TearDown()` removes the namespace even if a later step of the
        // setup fails.
        ns_created = true;
        int fd = open_tun_in(ns, dev, offload());
        ASSERT_GE(fd, 0);
        // The default route needs the device to be up, so it comes last. It sends every address
        // without a closer route into the device, which is how the tests can use arbitrary
        // destinations.
        ASSERT_TRUE(shell(in_ns("ip link set lo up") + " && " + in_ns("ip addr add 10.77.0.2/24 dev " + dev) + " && "
                + in_ns("ip link set " + dev + " up") + " && " + in_ns("ip route add default dev " + dev)));
        // The client and listener are created on the loop's thread. The result is stored and
        // asserted outside, because an ASSERT inside the lambda would only leave the lambda.
        loop.run([&] {
            client = std::make_unique<VpnClient>(VpnClientParameters{loop.loop(), nullptr, {}});
            VpnTunListenerConfig config;
            config.fd = fd;
            config.offload = offload();
            config.close_timeout_ms = close_timeout_ms();
            listener = std::make_unique<TunListener>(config);
            init_result = listener->init(client.get(), {&TunNetnsTest::on_event, this});
        });
        ASSERT_EQ(init_result, CLIR_OK);
    }
    // Runs after a skipped or failed setup too, hence the checks. The listener is shut down and
    // destroyed before the client, whose pointer it was given in `init()`.
    void TearDown() override {
        loop.run([&] {
            if (listener) {
                listener->deinit();
            }
            listener.reset();
            client.reset();
        });
        if (ns_created) {
            shell("ip netns del " + ns);
        }
    }

    std::string in_ns(const std::string &cmd) const {
        // The prefix covers one command only: in a chain joined by "&&" each part needs its own
        // `in_ns()`.
        return "ip netns exec " + ns + " " + cmd;
    }

    virtual TcpipTunOffload offload() const {
        return TCPIP_TUN_OFFLOAD_NONE;
    }
    virtual uint32_t close_timeout_ms() const {
        return VpnTunListenerConfig{}.close_timeout_ms;
    }

    /** Sends what is left of the connection's bulk answer; closes it once all is taken. */
    void pump(uint64_t id) {
        // Called for the first piece and again on each CLIENT_EVENT_DATA_SENT. Connections with no
        // bulk answer have no entry and are left alone.
        auto it = outgoing.find(id);
        if (it == outgoing.end()) {
            return;
        }
        // References into the map entry, so the offset reached here is kept for the next call.
        auto &[text, offset] = it->second;
        while (offset < text.size()) {
            int n = listener->send(id, reinterpret_cast<const uint8_t *>(text.data()) + offset, text.size() - offset);
            // Nothing more is taken for now; the entry stays and the next data-sent event resumes
            // from `offset`.
            if (n <= 0) {
                return;
            }
            offset += size_t(n);
        }
        // The entry goes before the close, so an event raised by the close finds nothing left to
        // pump. `text` and `offset` dangle from here on.
        outgoing.erase(it);
        listener->close_connection(id, true, true);
    }

    // Plain function for the listener's callback; `arg` is the fixture pointer passed to `init()`.
    static void on_event(void *arg, ClientEvent what, void *data) {
        static_cast<TunNetnsTest *>(arg)->handle(what, data);
    }

    // Runs on the listener's events with the mutex held, and wakes the waiting test after each
    // one, whatever its kind, so that predicates are checked again.
    void handle(ClientEvent what, void *data) {
        std::unique_lock l(mutex);
        switch (what) {
        case CLIENT_EVENT_CONNECT_REQUEST: {
            auto *r = static_cast<ClientConnectRequestEvent *>(data);
            requests.push_back(std::get<SocketAddress>(*r->destination).str());
            protocols[r->id] = r->protocol;
            // With no `answer` the request stays pending until the test completes it itself.
            // Otherwise the answer is copied first, since the lock is given up around the call
            // into the listener.
            if (answer.has_value()) {
                ClientConnectResult result = *answer;
                l.unlock();
                listener->complete_connect_request(r->id, result);
                l.lock();
            }
            break;
        }
        case CLIENT_EVENT_CONNECTION_ACCEPTED:
            ++accepted;
            listener->turn_read(*static_cast<uint64_t *>(data), true);
            break;
        case CLIENT_EVENT_READ: {
            auto *r = static_cast<ClientReadEvent *>(data);
            // Reports all bytes as taken. For TCP that does not reopen the window: this is done
            // separately by `consume()`, which lets a test accept bytes and still hold the client
            // back.
            r->result = int(r->length);
            received += r->length;
            datagram_sizes[r->id].push_back(r->length);
            // At most one window of 32768 bytes may be outstanding. UDP reads raise `received` but
            // not `consumed`, so a test's UDP total has to stay below that too; the largest here
            // is 12345.
            EXPECT_LE(received, consumed + 32768) << "the client sent past the stack's window";
            if (protocols[r->id] == IPPROTO_UDP) {
                std::string reply = "pong-" + std::string(reinterpret_cast<const char *>(r->data), r->length);
                listener->send(r->id, reinterpret_cast<const uint8_t *>(reply.data()), reply.size());
            } else if (sink) {
                request_text[r->id].append(reinterpret_cast<const char *>(r->data), r->length);
                listener->consume(r->id, r->length);
                consumed += r->length;
            } else if (serve_http) {
                request_text[r->id].append(reinterpret_cast<const char *>(r->data), r->length);
                listener->consume(r->id, r->length);
                consumed += r->length;
                // A request may come in several reads; it is answered once the blank line that
                // ends its headers is in the collected text.
                if (!bulk.empty() && request_text[r->id].find("\r\n\r\n") != std::string::npos) {
                    outgoing[r->id] = {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bulk.size())
                                    + "\r\nConnection: close\r\n\r\n" + bulk,
                            0};
                    // Sends as much as the listener takes now; the rest follows from the data-sent
                    // events.
                    pump(r->id);
                } else if (request_text[r->id].find("\r\n\r\n") != std::string::npos) {
                    static const std::string response
                            = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
                    listener->send(r->id, reinterpret_cast<const uint8_t *>(response.data()), response.size());
                    // Closed by a task: no close from inside a read.
                    listener->close_connection(r->id, true, true);
                }
            }
            break;
        }
        case CLIENT_EVENT_DATA_SENT:
            pump(static_cast<ClientDataSentEvent *>(data)->id);
            break;
        case CLIENT_EVENT_CONNECTION_CLOSED:
            ++closed;
            break;
        case CLIENT_EVENT_ICMP_ECHO_REQUEST: {
            auto *e = static_cast<IcmpEchoRequestEvent *>(data);
            // The task gets its own copy of the request, because it runs later and must not reach
            // back into the event.
            IcmpEchoRequest request = e->request;
            e->result = 0;
            event_loop::submit(loop.loop(), [this, request] {
                listener->process_icmp_reply({request.peer, request.id, request.seqno, 0, 0});
            }).release();
            ++echoes;
            break;
        }
        default:
            break;
        }
        cv.notify_all();
    }

    // The predicate runs with the mutex held and may read the fixture's fields directly. The
    // result is false if it still does not hold after WAIT_LIMIT. Do not call this with the mutex
    // already locked: the wait releases one level of a recursive mutex, so the handler would stay
    // blocked.
    template <typename P>
    bool wait_for(P pred) {
        std::unique_lock l(mutex);
        return cv.wait_for(l, WAIT_LIMIT, pred);
    }

    std::string ns;
    std::string dev;
    bool ns_created = false;
    LoopThread loop;
    std::unique_ptr<VpnClient> client;
    std::unique_ptr<TunListener> listener;
    int init_result = -1;

    // Recursive: the listener calls made from the handler raise further events synchronously.
    std::recursive_mutex mutex;
    // std::condition_variable works only with std::mutex; the recursive mutex needs the `_any`
    // form.
    std::condition_variable_any cv;
    // How each connect request is completed; empty leaves requests undecided.
    std::optional<ClientConnectResult> answer;
    // When this and `sink` are both false, TCP bytes are counted but never consumed by the
    // handler, so the window fills up.
    bool serve_http = true;
    bool sink = false;        ///< TCP bytes are taken and kept, nothing is answered
    std::string bulk;         ///< when set, the answer to every HTTP request
    // Bulk answers in progress: the whole text and how many of its bytes the listener has taken.
    std::map<uint64_t, std::pair<std::string, size_t>> outgoing;
    std::vector<std::string> requests;
    std::map<uint64_t, int> protocols;
    std::map<uint64_t, std::string> request_text;
    size_t accepted = 0;
    // `received` and `consumed` are totals over all connections of the test.
    size_t received = 0;
    size_t consumed = 0;
    size_t echoes = 0;
    size_t closed = 0;
    std::map<uint64_t, std::vector<size_t>> datagram_sizes; ///< the length of each read, by connection
};

TEST_F(TunNetnsTest, CurlReachesAnyAddressOnlyAfterForward) {
    CommandResult result;
    // `answer` is empty, so curl hangs in its connect until the test decides. It has to run on a
    // thread of its own.
    std::thread curl([&] {
        result = run_command(in_ns("curl -s --max-time 20 http://203.0.113.5:8080/index.html"));
    });
    ASSERT_TRUE(wait_for([&] {
        return !requests.empty();
    }));
    // An empty job on the loop lets the event in progress finish, so an acceptance that came too
    // early would be counted before the check.
    loop.run([] {});
    {
        std::scoped_lock l(mutex);
        EXPECT_EQ(requests[0], "203.0.113.5:8080");
        EXPECT_EQ(accepted, 0u) << "the handshake waits for the decision";
    }
    loop.run([&] {
        // The fixture is new for each test, and its first connection is addressed by id 1.
        listener->complete_connect_request(1, CCR_PASS);
    });
    curl.join();
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "hello");
    std::scoped_lock l(mutex);
    EXPECT_EQ(accepted, 1u);
    EXPECT_NE(request_text[1].find("GET /index.html HTTP/1.1"), std::string::npos);
}

// Curl exits with 7 for both a refusal and an unreachable network, so a Python client repeats each
// case and prints the errno name, which tells them apart.
TEST_F(TunNetnsTest, RefusedUnreachableAndDroppedConnections) {
    struct Case {
        ClientConnectResult answer;
        int curl_status;
        const char *error; ///< what the client's connect() reports
    };
    const Case cases[] = {
            {CCR_REJECT, 7, "ECONNREFUSED"},
            {CCR_UNREACH, 7, "ENETUNREACH"}, // only an ICMP network unreachable gives this
            {CCR_DROP, 28, "timeout"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.answer));
        {
            std::scoped_lock l(mutex);
            answer = c.answer;
        }
        CommandResult r = run_command(in_ns("curl -sS --connect-timeout 2 http://198.51.100.30:443/"));
        EXPECT_EQ(r.status, c.curl_status) << r.output;
        r = run_command(in_ns("python3 -c \"import socket, errno\n"
                              "s = socket.socket(); s.settimeout(2)\n"
                              "try: s.connect(('198.51.100.31', 80))\n"
                              "except socket.timeout: print('timeout')\n"
                              "except OSError as e: print(errno.errorcode[e.errno])\""));
        EXPECT_EQ(r.output, std::string(c.error) + "\n");
    }
}

TEST_F(TunNetnsTest, UnconsumedBytesStopAtTheWindow) {
    {
        std::scoped_lock l(mutex);
        answer = CCR_PASS;
        serve_http = false;
    }
    // 40000 bytes are more than one window, so part of them must wait. Afterwards the client
    // blocks in recv() until the connection is closed.
    std::thread sender([&] {
        run_command(in_ns("python3 -c \"import socket; s = socket.create_connection(('192.0.2.40', 9000), 20); "
                          "s.sendall(b'x' * 40000); s.settimeout(20); s.recv(1)\""));
    });
    // The sender may stop short of a full window when the space left is smaller than a segment.
    // With 1460-byte segments at least 32768 - 1460 = 31308 bytes arrive.
    ASSERT_TRUE(wait_for([&] {
        return received >= 32768 - 1460;
    }));
    loop.run([] {});
    {
        std::scoped_lock l(mutex);
        EXPECT_LE(received, 32768u);
        // Raised before `consume()` is called, so that the handler's window check already allows
        // for the bytes that follow: 32768 taken lets the total reach 65536, and 40000 fits.
        consumed = received;
    }
    size_t taken = 0;
    loop.run([&] {
        std::scoped_lock l(mutex);
        taken = consumed;
    });
    loop.run([&] {
        listener->consume(1, taken);
    });
    EXPECT_TRUE(wait_for([&] {
        return received == 40000;
    }));
    // Ends the client's recv(); without it the join would wait for the client's 20 s timeout.
    loop.run([&] {
        listener->close_connection(1, false, false);
    });
    sender.join();
}

TEST_F(TunNetnsTest, PingIsAnsweredFromThePingedAddress) {
    // -n keeps the output numeric, so the address can be searched for literally, and -c 2 gives
    // the two echoes expected below.
    CommandResult r = run_command(in_ns("ping -n -c 2 -i 0.2 -W 5 198.51.100.9"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("from 198.51.100.9"), std::string::npos) << r.output;
    std::scoped_lock l(mutex);
    EXPECT_EQ(echoes, 2u);
}

TEST_F(TunNetnsTest, UdpEcho) {
    {
        std::scoped_lock l(mutex);
        answer = CCR_PASS;
    }
    // recvfrom() also returns the sender, which shows that the reply comes from the address and
    // port the client wrote to.
    CommandResult r = run_command(in_ns("python3 -c \"import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                                        "s.settimeout(10); s.sendto(b'ping', ('192.0.2.77', 7777)); "
                                        "d, a = s.recvfrom(100); print(d.decode(), a[0], a[1])\""));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "pong-ping 192.0.2.77 7777\n");
}

/** A listener whose graceful closes wait 1 ms at most for the client to take what was sent. */
class TunNetnsCloseBoundTest : public TunNetnsTest {
protected:
    uint32_t close_timeout_ms() const override {
        return 1;
    }
};

TEST_F(TunNetnsCloseBoundTest, GracefulCloseTheClientDoesNotDrainEndsInAReset) {
    {
        std::scoped_lock l(mutex);
        answer = CCR_PASS;
        bulk = std::string(256 << 10, 'b');
    }
    // The client asks, then reads nothing until the test lets it: far more is sent than its
    // receive buffer holds, so the close after the answer has bytes left to send.
    std::string out = "/tmp/tun-close-bound-" + std::to_string(getpid()) + ".out";
    // popen() is one-way: the pipe feeds the client's stdin, where readline() holds it back, and
    // its output goes to a file. The doubled backslashes reach Python as \r\n escapes.
    FILE *app = popen((in_ns("python3 -c \"import socket, sys\n"
                             "s = socket.create_connection(('192.0.2.41', 8080), 20)\n"
                             "s.sendall(b'GET / HTTP/1.1\\r\\n\\r\\n')\n"
                             "sys.stdin.readline()\n"
                             "s.settimeout(20)\n"
                             "n = 0\n"
                             "try:\n"
                             "    while True:\n"
                             "        d = s.recv(65536)\n"
                             "        if not d: break\n"
                             "        n += len(d)\n"
                             "    print('eof', n)\n"
                             "except ConnectionResetError: print('reset')\n"
                             "except socket.timeout: print('timeout', n)\"")
                              + " > " + out + " 2>&1")
                    .c_str(),
            "w");
    ASSERT_NE(app, nullptr);
    // The client has not read anything yet, so a close seen here cannot come from it draining the
    // answer.
    EXPECT_TRUE(wait_for([&] {
        return closed > 0;
    })) << "the graceful close still waits for the client";
    // Lets the client go on to its recv() loop. pclose() then waits for it to exit, so the file is
    // complete when it is read.
    fputs("\n", app);
    pclose(app);
    std::ifstream in(out);
    std::string result((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(out.c_str());
    // The client prints no byte count on a reset, so the result does not depend on how much it
    // read before.
    EXPECT_EQ(result, "reset\n");
}

/** A listener whose graceful closes reset once the client has taken nothing for 1 s. */
class TunNetnsSlowReaderCloseTest : public TunNetnsTest {
protected:
    uint32_t close_timeout_ms() const override {
        return 1000;
    }
};

TEST_F(TunNetnsSlowReaderCloseTest, GracefulCloseWaitsForAReaderThatKeepsTakingBytes) {
    {
        std::scoped_lock l(mutex);
        answer = CCR_PASS;
        bulk = std::string(800000, 'b');
    }
    // The client counts raw bytes, headers included: 62 + 800000 = 800062. At 16384 per read that
    // is at least 49 reads and 9.8 s of sleep, far beyond the 1 s bound and the 3 s the script
    // checks for.
    const size_t total = ("HTTP/1.1 200 OK\r\nContent-Length: 800000\r\nConnection: close\r\n\r\n" + bulk).size();
    // 16 KiB every 200 ms through a small receive buffer: the whole read takes many times the
    // bound after the close, but no pause between two reads reaches it.
    CommandResult r = run_command(in_ns("python3 -c \"import socket, time\n"
                                        "s = socket.socket()\n"
                                        "s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)\n"
                                        "s.settimeout(20)\n"
                                        "s.connect(('192.0.2.42', 8080))\n"
                                        "s.sendall(b'GET / HTTP/1.1\\r\\n\\r\\n')\n"
                                        "n = 0\n"
                                        "start = time.monotonic()\n"
                                        "try:\n"
                                        "    while True:\n"
                                        "        d = s.recv(16384)\n"
                                        "        if not d: break\n"
                                        "        n += len(d)\n"
                                        "        time.sleep(0.2)\n"
                                        "    print('eof', n, time.monotonic() - start > 3)\n"
                                        "except ConnectionResetError: print('reset', n)\n"
                                        "except socket.timeout: print('timeout', n)\""));
    EXPECT_EQ(r.output, "eof " + std::to_string(total) + " True\n");
    EXPECT_TRUE(wait_for([&] {
        return closed > 0;
    }));
}

/** The device opened without and with virtio-net headers, and with the kernel's offloads taken (without and with USO). */
class TunNetnsOffloadTest : public TunNetnsTest, public ::testing::WithParamInterface<TcpipTunOffload> {
protected:
    // `SetUp()` uses this for both the device and the listener's config, so the two always run in
    // the same mode.
    TcpipTunOffload offload() const override {
        return GetParam();
    }

    /** Bytes per packet the device counted in a direction: "rx" what the stack wrote, "tx" what it read. */
    double bytes_per_packet(const char *dir, std::pair<uint64_t, uint64_t> &last) {
        std::string base = "/sys/class/net/" + dev + "/statistics/" + dir;
        // Read through the namespace, because "ip netns exec" mounts a /sys that shows that
        // namespace's devices.
        CommandResult r = run_command(in_ns("cat " + base + "_bytes " + base + "_packets"));
        unsigned long long bytes = 0, packets = 0;
        EXPECT_EQ(sscanf(r.output.c_str(), "%llu %llu", &bytes, &packets), 2) << r.output;
        // Averages only what was counted since the previous call, then moves the baseline. From
        // 1000 bytes in 10 packets to 31000 in 20 the result is 3000; with no new packets it is 0.
        double ratio = packets > last.second ? double(bytes - last.first) / double(packets - last.second) : 0;
        last = {bytes, packets};
        return ratio;
    }
};

TEST_P(TunNetnsOffloadTest, BulkBothWaysArrivesByteForByte) {
    constexpr size_t SIZE = 8 << 20;
    std::string data(SIZE, '\0');
    for (size_t i = 0; i < SIZE; ++i) {
        // A period of 251 does not line up with segment or buffer sizes, so misplaced data shows:
        // a shift by 1460 bytes moves the pattern by 1460 % 251 = 205.
        data[i] = char(i % 251);
    }
    {
        std::scoped_lock l(mutex);
        answer = CCR_PASS;
        bulk = data;
    }
    std::pair<uint64_t, uint64_t> rx, tx;
    // The first calls only set the baselines; their results are not used.
    bytes_per_packet("rx", rx);
    bytes_per_packet("tx", tx);
    std::string out = "/tmp/vtun-bulk-" + std::to_string(getpid()) + "-" + dev;
    CommandResult down = run_command(in_ns("curl -sS --max-time 60 -o " + out + " http://203.0.113.7:8080/bulk"));
    EXPECT_EQ(down.status, 0) << down.output;
    std::string got;
    if (FILE *f = fopen(out.c_str(), "rb")) {
        char buffer[65536];
        for (size_t n; (n = fread(buffer, 1, sizeof(buffer), f)) > 0;) {
            got.append(buffer, n);
        }
        fclose(f);
    }
    unlink(out.c_str());
    EXPECT_EQ(got.size(), SIZE);
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 8 MiB.
    EXPECT_TRUE(got == data) << "the download arrives as it was sent";
    double written = bytes_per_packet("rx", rx);
    if (GetParam() == TCPIP_TUN_OFFLOAD_TSO || GetParam() == TCPIP_TUN_OFFLOAD_USO) {
        EXPECT_GT(written, 8000) << "the stack writes super-segments";
    } else {
        // Without offloads no packet may exceed the device's MTU of 1500, so neither may the
        // average.
        EXPECT_LE(written, 1500);
    }

    {
        std::scoped_lock l(mutex);
        // From here on TCP data is only collected, though `bulk` is still set.
        sink = true;
    }
    CommandResult up = run_command(in_ns("python3 -c \"import socket; s = socket.create_connection(('192.0.2.41', 9000), 20); "
                                         "s.sendall(bytes(i % 251 for i in range(" + std::to_string(SIZE) + "))); s.close()\""));
    EXPECT_EQ(up.status, 0) << up.output;
    EXPECT_TRUE(wait_for([&] {
        // The map also holds the download's request, so every connection is looked at instead of
        // assuming the upload's id.
        for (const auto &[id, text] : request_text) {
            if (text.size() >= SIZE) {
                return true;
            }
        }
        return false;
    }));
    loop.run([] {});
    std::scoped_lock l(mutex);
    bool same = false;
    for (const auto &[id, text] : request_text) {
        same = same || text == data;
    }
    EXPECT_TRUE(same) << "the upload arrives as it was sent";
    // The baseline dates from before the download, so the stack's reads of the client's small
    // acknowledgements are averaged in. That is why the bound is lower than the 8000 used for the
    // writes.
    double read = bytes_per_packet("tx", tx);
    if (GetParam() == TCPIP_TUN_OFFLOAD_TSO || GetParam() == TCPIP_TUN_OFFLOAD_USO) {
        EXPECT_GT(read, 1500) << "the kernel hands over super-segments";
    } else {
        EXPECT_LE(read, 1500);
    }
}

TEST_P(TunNetnsOffloadTest, UdpSegmentsOfOneSendArriveAsTheirDatagrams) {
    {
        std::scoped_lock l(mutex);
        answer = CCR_PASS;
    }
    std::pair<uint64_t, uint64_t> rx, tx;
    bytes_per_packet("rx", rx);
    bytes_per_packet("tx", tx);
    // One send of 12 datagrams of 1000 bytes and a last one of 345 (UDP_SEGMENT, SOL_UDP);
    // each answer is "pong-" and its datagram, and may come in any order. The answers to one
    // read go in one turn.
    CommandResult r = run_command(in_ns(
            "python3 -c \"import socket\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(10)\n"
            "s.setsockopt(17, 103, 1000)\n"
            "data = bytes((i * 7 + i // 1000) % 251 for i in range(12345))\n"
            "s.sendto(data, ('192.0.2.78', 7778))\n"
            "want = sorted(b'pong-' + data[i:i + 1000] for i in range(0, len(data), 1000))\n"
            "got = sorted(s.recv(2000) for _ in want)\n"
            "print('same' if got == want else 'differ', len(got))\""));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "same 13\n");
    // With USO the send is one packet of 12345 + 28 = 12373 bytes including IP and UDP headers.
    // The answers add 5 bytes to each of 13 datagrams, 12438 in all. The bound of 6000 still holds
    // if one small extra packet is counted.
    double read = bytes_per_packet("tx", tx);
    double written = bytes_per_packet("rx", rx);
    if (GetParam() == TCPIP_TUN_OFFLOAD_USO) {
        EXPECT_GT(read, 6000) << "the kernel hands over the send whole";
        EXPECT_GT(written, 6000) << "the answers of one turn leave as one packet";
    } else {
        EXPECT_LE(read, 1500) << "the kernel splits the send before the device";
        EXPECT_LE(written, 1500);
    }
    loop.run([] {});
    std::scoped_lock l(mutex);
    // All datagrams share one source and destination, so they belong to a single connection.
    ASSERT_EQ(datagram_sizes.size(), 1u);
    std::vector<size_t> sizes = datagram_sizes.begin()->second;
    std::sort(sizes.begin(), sizes.end());
    std::vector<size_t> expected(12, 1000);
    // 345 is the shortest, so it stands first, as it does in the sorted sizes.
    expected.insert(expected.begin(), 345);
    EXPECT_EQ(sizes, expected);
}

// Gives each parameter a readable suffix in the test's name; googletest accepts only unique names
// of letters, digits and underscores here.
std::string device_name(const ::testing::TestParamInfo<TcpipTunOffload> &info) {
    switch (info.param) {
    case TCPIP_TUN_OFFLOAD_NONE:
        return "Plain";
    case TCPIP_TUN_OFFLOAD_HEADER:
        return "HeaderWithoutOffloads";
    case TCPIP_TUN_OFFLOAD_TSO:
        return "Tso";
    case TCPIP_TUN_OFFLOAD_USO:
        return "Uso";
    }
    return "Unknown";
}

// Both TEST_P bodies run once for each of the four modes, which makes eight tests.
INSTANTIATE_TEST_SUITE_P(Devices, TunNetnsOffloadTest,
        ::testing::Values(TCPIP_TUN_OFFLOAD_NONE, TCPIP_TUN_OFFLOAD_HEADER, TCPIP_TUN_OFFLOAD_TSO, TCPIP_TUN_OFFLOAD_USO),
        device_name);

} // namespace
