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

#include "client_e2e_support.h"

using namespace qv::test;
using namespace qv::test::client_e2e;

namespace {

/**
 * A TCP relay on a fixed loopback port in front of the endpoint, so that the endpoint can be
 * killed and a new one started behind the same address.
 */
class Relay {
public:
    // The port is picked once and kept over stop() and start(), so the address in a running
    // client's configuration stays valid while the endpoint behind it changes.
    Relay() {
        m_port = unused_port();
    }
    ~Relay() {
        stop();
    }
    uint16_t port() const {
        return m_port;
    }
    // Can be called again after stop(), with another target. It must not be called while the relay
    // runs, since assigning to a joinable std::thread ends the program. On false no thread was
    // started and stop() does nothing.
    bool start(uint16_t target) {
        m_target = target;
        m_fd = listen_loopback(m_port, nullptr);
        if (m_fd < 0) {
            return false;
        }
        // Cleared before the thread starts; a value left from an earlier stop() would end run() at
        // once.
        m_stop = false;
        m_thread = std::thread([this] {
            run();
        });
        return true;
    }
    /** Closes the listener and every relayed connection. */
    void stop() {
        // Makes a second stop() harmless, such as the destructor's after an explicit one.
        if (m_fd < 0) {
            return;
        }
        m_stop = true;
        // Shutting down the listener wakes the accept4() in run(). The descriptor is closed only
        // after the join, so its number can't be reused while that thread still works with it.
        shutdown(m_fd, SHUT_RDWR);
        {
            // Connections are only shut down here, which ends their pumps; run() closes them. The
            // lock must be released before the join, because run() takes the same mutex at its end
            // and would otherwise wait forever.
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
            // With nothing behind the relay the client gets its connection accepted and then
            // closed, and the loop goes on to the next one.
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
        // The pumps still use the descriptors, so closing waits until they have ended.
        for (std::thread &p : pumps) {
            p.join();
        }
        std::lock_guard l(m_mutex);
        for (int fd : m_fds) {
            close(fd);
        }
        // Emptied for the next start(): an old number left here could by then belong to another
        // file, and stop() would shut that down.
        m_fds.clear();
    }

    uint16_t m_port = 0;
    uint16_t m_target = 0;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<int> m_fds;
    std::thread m_thread;
};

// The client is a separate process, so the tests follow it from outside: they wait for lines in
// its log, send signals and look at its exit code. Code 0 is a stop by signal, 2 a session that
// ended with an error, 1 a run that stopped before there was a session. Each test has its own
// directory for the configuration and its own SOCKS port.
class VelmoraClientE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(CLIENT_PROGRAM)) << CLIENT_PROGRAM << " is not built";
        m_socks_port = unused_port();
    }

    /** A SOCKS configuration for an endpoint at `endpoint_port`. */
    std::string socks_config(uint16_t endpoint_port, const std::string &ca_pem, const std::string &password = PASSWORD,
            const std::string &extra_endpoint = "") {
        // The order matters in TOML: the two top-level keys must stand before the first table
        // header, and `extra_endpoint` goes in before [listener.socks] so that its keys still
        // belong to [endpoint]. The certificate is in a ''' string because PEM text spans several
        // lines.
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
        // The temporary stream is destroyed at the end of this statement, so the text is written
        // out and the file closed before a client is given the path.
        std::ofstream(path) << text;
        return path;
    }

    // True means only that the process was started. Callers wait for log lines before they use the
    // SOCKS port.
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
    // 50 << 20 is 52428800 bytes. Filling them from the index makes a lost, doubled or moved block
    // show up in the comparison.
    std::string big(50u << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = body_byte(i);
    }
    HttpTarget target(Files{{"/index.html", "<html>hello through the tunnel</html>"}, {"/big.bin", big}});

    Process client;
    ASSERT_TRUE(start_client(client, write_config(socks_config(endpoint->port(), pem_of(identity.pki.ca.get())))));
    ASSERT_TRUE(client.wait_log("Successfully connected to endpoint")) << client.err();
    // curl may start only when the SOCKS listener is up, so the connected session alone isn't
    // enough to go on.
    ASSERT_TRUE(client.wait_log("vpn_listen: [0] Done")) << client.err();

    std::string page;
    ASSERT_EQ(curl(m_socks_port, url(target, "/index.html"), page), 0) << client.err();
    EXPECT_EQ(page, "<html>hello through the tunnel</html>");

    std::string got;
    ASSERT_EQ(curl(m_socks_port, url(target, "/big.bin"), got), 0) << client.err();
    EXPECT_EQ(got.size(), big.size());
    // The comparison sits inside EXPECT_TRUE because EXPECT_EQ would put the 50 MB operands into
    // the failure message.
    EXPECT_TRUE(got == big) << "the download differs from the file";

    // Both went through the endpoint with the account's credentials.
    std::string authority = "localhost:" + std::to_string(target.port());
    int relayed = 0;
    for (const EndpointRequest &r : endpoint->requests()) {
        // Counts by authority, so a request to any other destination doesn't disturb the expected
        // 2, one for the page and one for the large file.
        if (r.authority == authority) {
            ++relayed;
            EXPECT_TRUE(r.authorized);
        }
    }
    // The streamed part is evaluated only when the check fails; it then lists the authorities the
    // endpoint did see.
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

// The endpoint's certificate comes from the identity's CA while the configuration names a
// stranger's. The same file is used twice, so the -s option is the only difference between the
// failing run and the connecting one.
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
        // Takes in what the process wrote up to its end, so that the searches below, above all the
        // one for a line that must be absent, see the whole log.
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
        // The first client has exited by now, which matters because both use the SOCKS port from
        // the one configuration.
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
    // The CA is the right one and the port has no listener, so the attempts fail at the TCP
    // connection, before a certificate could matter.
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
    // Set before the client starts, so its first request already meets this status.
    endpoint->switches.auth_failure_status = 407;
    Process client;
    ASSERT_TRUE(start_client(
            client, write_config(socks_config(endpoint->port(), pem_of(identity.pki.ca.get()), "wrong password"))));
    EXPECT_EQ(client.wait_exit(), std::optional<int>(2)) << client.err();
    client.drain();
    EXPECT_NE(client.err().find("Authorization Required"), std::string::npos) << client.err();
    EXPECT_NE(client.err().find("Error: "), std::string::npos) << client.err();
}

// The client is given the relay's port, not the endpoint's. That lets the endpoint vanish and
// return, possibly on another port, without a change to the client's configuration.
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

    // The relay goes first: that cuts the open connections and leaves the client's address without
    // a listener, so attempts to reconnect fail until the relay starts again.
    relay.stop();
    endpoint.reset();
    ASSERT_TRUE(client.wait_log("WAITING_RECOVERY")) << client.err();

    // Made from the same identity, so the CA in the client's configuration still fits the new
    // endpoint's certificate.
    endpoint = make_endpoint(identity);
    ASSERT_TRUE(endpoint->ok());
    ASSERT_TRUE(relay.start(endpoint->port()));
    // The first session already left this line in the log, so the 2 is needed to wait for the new
    // session's line.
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
    // The delay of 1500 ms holds the session in the connecting phase, so that SIGHUP arrives
    // before the session is up.
    endpoint->switches.answer_delay_ms = 1500;
    HttpTarget target(Files{{"/index.html", "after sighup"}});

    Process client;
    ASSERT_TRUE(start_client(client, write_config(socks_config(endpoint->port(), pem_of(identity.pki.ca.get())))));
    // The client object exists once the core is being connected.
    ASSERT_TRUE(client.wait_log("vpn_connect: [0] Done")) << client.err();
    client.signal(SIGHUP);
    ASSERT_TRUE(client.wait_log("state=VPN_NS_NOT_CONNECTED")) << client.err();
    ASSERT_TRUE(client.wait_log("state=VPN_NS_CONNECTED")) << client.err();
    // Back to 0 so that the fetch below isn't delayed as well.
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
        // The second round uses the same path, and mkfifo() fails when the path exists.
        std::filesystem::remove(path);
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        Process client;
        ASSERT_TRUE(start_client(client, path));
        int writer = open(path.c_str(), O_WRONLY | O_CLOEXEC); // returns once the program opened it
        ASSERT_GE(writer, 0);
        // The writer is open but has sent nothing, so the program's read gets neither data nor an
        // end of file. Only the signal can end the run, and the writer is therefore closed after
        // the exit, not before.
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
        // wait_exit() gives an optional, and an empty one doesn't equal 0, so a command without an
        // exit code counts as failed.
        return p.start(argv) && p.wait_exit() == 0;
    }

private:
    std::string m_name;
    bool m_ok = false;
};

// The namespace has no route but loopback and the configuration sets no bound_if, so the client
// looks for the outbound interface itself and finds none. The log must show that this is only a
// warning: the connect step is still reached, and the exit code is the 2 of a failed session, not
// the 1 of a bad configuration.
TEST_F(VelmoraClientE2e, TunWithoutDefaultRouteWarnsAndStillStarts) {
    Netns ns;
    ASSERT_TRUE(ns.ok());
    // Nothing listens on the endpoint port: the session ends by itself with an error.
    std::string config = write_config("vpn_mode = \"general\"\n[endpoint]\nhostname = \"h\"\n"
                                      "addresses = [\"127.0.0.1:9\"]\nusername = \"u\"\npassword = \"p\"\n"
                                      "upstream_protocol = \"http2\"\n[listener.tun]\nchange_system_dns = false\n"
                                      "included_routes = [\"10.99.0.0/16\"]\n");
    Process client;
    // `ip netns exec` replaces itself with the client, so the exit code seen here is the client's
    // own.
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
    // The valid base for the cases. `endpoint` opens a table, so top-level keys must be put in
    // front of it. `good` ends inside [listener.socks], so a case can add a top-level key only in
    // front and a new table only behind.
    const std::string good = "vpn_mode = \"general\"\n" + endpoint + "[listener.socks]\naddress = \"127.0.0.1:"
            + std::to_string(m_socks_port) + "\"\n";
    struct Case {
        std::string name;
        std::optional<std::string> file; // none: the file does not exist
        std::vector<std::string> args;
        std::vector<std::string> messages;
    };
    // Each case breaks one thing, and all of its messages must be in the log. Examples: "Debug" is
    // refused although "debug" is a valid level, so case counts; a /33 is longer than the 32 bits
    // of an IPv4 address; "ab12/" has the slash but no mask after it.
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
            {"bad dns upstream", "dns_upstreams = [\"bogus://upstream\"]\n" + good, {},
                    {"Invalid DNS upstream in dns_upstreams: \"bogus://upstream\"", "main: Failed to parse config"}},
            {"log level option", good, {"-l", "verbose"}, {"apply_cmd_args: Unexpected log level: verbose"}},
            {"unknown option", good, {"--bogus"}, {"bogus"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = m_dir.file("broken.toml");
        // Needed for the "missing file" case: the text of the "not toml" case before it would
        // still be there and lead to the same message, so the check would pass without testing a
        // missing file.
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
        // Errors belong on the error stream; standard output stays empty unless help is asked for.
        EXPECT_EQ(p.out(), "");
    }

    // Help: usage on standard output, the broken path never read.
    Process help;
    // The path doesn't exist, so a client that read its configuration before handling -h would log
    // the parse failure that is looked for below. The exit code is 1 here too, so only the output
    // tells help from an error.
    ASSERT_TRUE(help.start({CLIENT_PROGRAM, "-h", "-c", "/nonexistent/velmora.toml"}));
    EXPECT_EQ(help.wait_exit(), std::optional<int>(1));
    help.drain();
    EXPECT_NE(help.out().find("Print usage"), std::string::npos) << help.out();
    EXPECT_NE(help.out().find("Exit codes"), std::string::npos) << help.out();
    EXPECT_EQ(help.err().find("Failed parsing configuration"), std::string::npos) << help.err();
}

} // namespace
