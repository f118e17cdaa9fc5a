// The test endpoint as a program, to try velmora_client by hand on one machine (scripts/try):
// a CA made at start (its certificate written to DIR/ca.pem), the HTTP/2 and HTTP/3 CONNECT
// endpoint on a loopback port with that CA's certificate for "endpoint.test", and a small
// HTTP/1.1 page to fetch through the client. The endpoint relays to loopback only, plus the
// networks given with --allow. Test tooling: nothing of the product.
//
//   velmora_test_endpoint_server --dir DIR [--user NAME] [--password TEXT]
//           [--page-address ADDRESS] [--allow NETWORK/PREFIX]...
//
// Without --password it makes one up. Once it serves, standard output gets one "KEY VALUE"
// line each for endpoint, ca, user, password, page and socks_port (a loopback port free at
// that moment), then "ready". SIGINT or SIGTERM stops it.

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client_e2e_support.h"
#include "endpoint_util.h"

using namespace qv::test;
using namespace qv::test::client_e2e;

namespace {

constexpr const char *PAGE = "<html><body>Hello through velmora</body></html>\n";

void usage() {
    fprintf(stderr,
            "usage: velmora_test_endpoint_server --dir DIR [--user NAME] [--password TEXT]\n"
            "        [--page-address ADDRESS] [--allow NETWORK/PREFIX]...\n");
}

/** A socket address of `host` (IPv4 or IPv6) and `port`; family AF_UNSPEC when it is none. */
sockaddr_storage parse_address(const std::string &host, uint16_t port) {
    sockaddr_storage ss{};
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, host.c_str(), &sin->sin_addr) == 1) {
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
    } else if (inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) == 1) {
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
    }
    return ss;
}

/** The page server: every GET of "/" or "/index.html" on `address` gets the page. */
class PageServer {
public:
    explicit PageServer(const sockaddr_storage &address) {
        m_fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        const auto *sa = reinterpret_cast<const sockaddr *>(&address);
        if (bind(m_fd, sa, endpoint_util::sockaddr_len(sa)) != 0 || listen(m_fd, 64) != 0) {
            close(m_fd);
            m_fd = -1;
            return;
        }
        sockaddr_storage bound{};
        socklen_t len = sizeof(bound);
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&bound), &len);
        m_port = endpoint_util::port_of(reinterpret_cast<sockaddr *>(&bound));
        m_thread = std::thread([this] {
            run();
        });
    }
    ~PageServer() {
        if (m_fd < 0) {
            return;
        }
        shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        close(m_fd);
    }
    uint16_t port() const {
        return m_port;
    }
    bool ok() const {
        return m_fd >= 0;
    }

private:
    void run() {
        std::vector<std::thread> workers;
        for (;;) {
            int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                break;
            }
            workers.emplace_back([this, fd] {
                serve_http(fd, m_files);
                close(fd);
            });
        }
        for (std::thread &w : workers) {
            w.join();
        }
    }

    Files m_files{{"/", PAGE}, {"/index.html", PAGE}};
    int m_fd = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};

} // namespace

int main(int argc, char **argv) {
    std::string dir;
    std::string user = "try";
    std::string password;
    std::string page_host = "127.0.0.1";
    std::vector<std::string> allowed;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--dir" && has_value) {
            dir = argv[++i];
        } else if (arg == "--user" && has_value) {
            user = argv[++i];
        } else if (arg == "--password" && has_value) {
            password = argv[++i];
        } else if (arg == "--page-address" && has_value) {
            page_host = argv[++i];
        } else if (arg == "--allow" && has_value) {
            allowed.emplace_back(argv[++i]);
        } else {
            usage();
            return 1;
        }
    }
    if (dir.empty()) {
        usage();
        return 1;
    }
    if (password.empty()) {
        std::random_device random;
        for (int i = 0; i < 4; ++i) {
            char word[9];
            snprintf(word, sizeof(word), "%08x", random());
            password += word;
        }
    }

    // Every thread started from here on leaves these signals to sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Identity identity;
    std::string ca_path = dir + "/ca.pem";
    tlstest::write_cert(ca_path, identity.pki.ca.get());
    if (access(ca_path.c_str(), R_OK) != 0) {
        fprintf(stderr, "cannot write %s\n", ca_path.c_str());
        return 1;
    }
    TestEndpoint endpoint(identity.id.cert.get(), identity.id.key.get(), user, password);
    if (!endpoint.ok()) {
        fprintf(stderr, "the endpoint could not listen\n");
        return 1;
    }
    for (const std::string &network : allowed) {
        size_t slash = network.find('/');
        sockaddr_storage address = parse_address(network.substr(0, slash), 0);
        int prefix = slash == std::string::npos ? -1 : atoi(network.c_str() + slash + 1);
        int bits = address.ss_family == AF_INET ? 32 : 128;
        if (address.ss_family == AF_UNSPEC || prefix < 0 || prefix > bits) {
            fprintf(stderr, "not a network: %s\n", network.c_str());
            return 1;
        }
        endpoint.allow_network(reinterpret_cast<sockaddr *>(&address), prefix);
    }
    sockaddr_storage page_address = parse_address(page_host, 0);
    if (page_address.ss_family == AF_UNSPEC) {
        fprintf(stderr, "not an address: %s\n", page_host.c_str());
        return 1;
    }
    PageServer page(page_address);
    if (!page.ok()) {
        fprintf(stderr, "the page could not listen on %s: %s\n", page_host.c_str(), strerror(errno));
        return 1;
    }
    // A name for loopback: the client sends loopback addresses around the tunnel.
    std::string page_name = page_host == "127.0.0.1" ? "localhost"
            : page_address.ss_family == AF_INET6       ? "[" + page_host + "]"
                                                       : page_host;
    printf("endpoint 127.0.0.1:%u\nca %s\nuser %s\npassword %s\npage http://%s:%u/\nsocks_port %u\nready\n",
            endpoint.port(), ca_path.c_str(), user.c_str(), password.c_str(), page_name.c_str(), page.port(),
            unused_port());
    fflush(stdout);

    int sig = 0;
    sigwait(&stop_signals, &sig);
    for (const EndpointRequest &r : endpoint.requests()) {
        fprintf(stderr, "request %s%s%s\n", r.authority.c_str(), r.http3 ? " (HTTP/3)" : "",
                r.authorized ? "" : " (refused: bad credentials)");
    }
    return 0;
}
