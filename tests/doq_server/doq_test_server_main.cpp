// The test DoQ server as a program: doq_test_server CHAIN.pem KEY.pem PORT RESOLVER_IP:PORT
// Listens on 127.0.0.1:PORT and forwards every query to the resolver until SIGINT/SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "doq_test_server.h"

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s CHAIN.pem KEY.pem PORT RESOLVER_IP:PORT\n", argv[0]);
        return 1;
    }
    qv::SocketAddress resolver{std::string_view{argv[4]}};
    if (!resolver.valid()) {
        std::fprintf(stderr, "bad resolver address: %s\n", argv[4]);
        return 1;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    qv::test::DoqTestServerOptions options;
    options.cert_chain_file = argv[1];
    options.key_file = argv[2];
    options.bind = qv::SocketAddress("127.0.0.1", uint16_t(std::atoi(argv[3])));
    qv::test::DoqTestServer server(options, qv::test::DoqTestServer::forward_to(resolver));
    if (!server.running()) {
        std::fprintf(stderr, "cannot start on %s\n", options.bind.str().c_str());
        return 1;
    }
    std::printf("listening on %s\n", server.address().str().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
