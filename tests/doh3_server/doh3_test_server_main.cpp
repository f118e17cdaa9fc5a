// The DoH3 test server as a program, for benchmarks:
//   velmora_doh3_test_server_program CERT KEY BACKEND_PORT [PORT]
// prints "READY <port>" and serves until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "doh3_test_server.h"

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s CERT KEY BACKEND_PORT [PORT]\n", argv[0]);
        return 1;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    qv::test::Doh3TestServer::Options options;
    options.cert_file = argv[1];
    options.key_file = argv[2];
    options.backend_port = uint16_t(std::atoi(argv[3]));
    options.port = argc > 4 ? uint16_t(std::atoi(argv[4])) : 0;
    qv::test::Doh3TestServer server(options);
    if (!server.running()) {
        std::fprintf(stderr, "cannot start\n");
        return 1;
    }
    std::printf("READY %u\n", unsigned(server.port()));
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
