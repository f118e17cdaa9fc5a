#pragma once

// Sockets in named network namespaces (/run/netns/NAME) for tests and benchmarks that run the
// client's TUN device in namespaces of their own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace qv::test::netns {

/** Runs `fn` on a thread inside namespace `ns` (empty: the host's): its sockets belong there. */
inline void in_netns(const std::string &ns, const std::function<void()> &fn) {
    if (ns.empty()) {
        fn();
        return;
    }
    std::thread t([&] {
        int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0) {
            fn();
        }
        if (nsfd >= 0) {
            close(nsfd);
        }
    });
    t.join();
}

inline sockaddr_in ipv4(const std::string &address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    return sa;
}

} // namespace qv::test::netns
