#pragma once

// A SOCKS5 server on loopback that never relays anything, for the outbound-proxy tests of
// the proxy: it stops its clients at a chosen step of the set-up, or answers UDP ASSOCIATE
// with a relay that drops what it gets. Also counts this process's sockets to a TCP port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::dns::test {

/** TCP sockets of this process whose peer port is `port`, in any state. */
inline size_t tcp_sockets_to(uint16_t port) {
    std::set<std::string> inodes;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with("socket:[")) {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    size_t count = 0;
    for (const char *path : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream table(path);
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            uint16_t remote_port = uint16_t(std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16));
            if (remote_port == port && inodes.contains(inode)) {
                ++count;
            }
        }
    }
    return count;
}

class Socks5TestServer {
public:
    enum Mode {
        /** Accepts and reads, never answers. */
        SILENT,
        /** Answers the method offer (no authentication), then nothing more. */
        GREETING_ONLY,
        /** Its accept queue is kept full: a client's SYN is never answered. */
        FULL_BACKLOG,
        /** Answers UDP ASSOCIATE with its relay, which takes datagrams and drops them. */
        ASSOCIATE,
    };

    explicit Socks5TestServer(Mode mode)
            : m_mode(mode) {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopback(0);
        bind(m_listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        listen(m_listener, mode == FULL_BACKLOG ? 0 : 1024);
        m_port = port_of(m_listener);
        m_relay = socket(AF_INET, SOCK_DGRAM, 0);
        addr = loopback(0);
        bind(m_relay, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        m_relay_port = port_of(m_relay);
        if (mode == FULL_BACKLOG) {
            // Backlog 0 takes one connection that nobody accepts; SYNs after it are dropped.
            int filler = socket(AF_INET, SOCK_STREAM, 0);
            addr = loopback(m_port);
            ::connect(filler, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
            m_fillers.push_back(filler);
        }
        m_wake = eventfd(0, EFD_NONBLOCK);
        m_thread = std::thread([this] {
            run();
        });
    }
    ~Socks5TestServer() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(m_wake, &one, sizeof(one));
        m_thread.join();
        for (int fd : m_fillers) {
            close(fd);
        }
        for (Client &c : m_clients) {
            close(c.fd);
        }
        close(m_wake);
        close(m_relay);
        close(m_listener);
    }
    Socks5TestServer(const Socks5TestServer &) = delete;
    Socks5TestServer &operator=(const Socks5TestServer &) = delete;

    uint16_t port() const {
        return m_port;
    }
    uint16_t relay_port() const {
        return m_relay_port;
    }
    /** This process's own sockets to the server that are not the proxy's (the backlog's filler). */
    size_t own_sockets() const {
        return m_fillers.size();
    }
    /** Datagrams the relay has taken. */
    size_t relayed() const {
        return m_relayed.load();
    }
    /** UDP ASSOCIATE requests answered. */
    size_t associations() const {
        return m_associations.load();
    }

private:
    struct Client {
        int fd;
        std::vector<uint8_t> in;
        bool greeted = false;
    };

    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return addr;
    }
    static uint16_t port_of(int fd) {
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        return ntohs(addr.sin_port);
    }

    // Answers what a client has sent so far, as the mode says.
    void serve(Client &c) {
        if (m_mode == SILENT) {
            c.in.clear();
            return;
        }
        if (!c.greeted) {
            if (c.in.size() < 2 || c.in.size() < size_t(2 + c.in[1])) {
                return;
            }
            c.in.erase(c.in.begin(), c.in.begin() + 2 + c.in[1]);
            c.greeted = true;
            uint8_t reply[] = {5, 0};
            [[maybe_unused]] ssize_t n = send(c.fd, reply, sizeof(reply), MSG_NOSIGNAL);
        }
        if (m_mode != ASSOCIATE || c.in.size() < 10) {
            return;
        }
        // VER CMD RSV ATYP(1) ADDR(4) PORT(2): only UDP ASSOCIATE is answered, CONNECT never is.
        bool associate = c.in[1] == 3;
        c.in.clear();
        if (!associate) {
            return;
        }
        uint8_t reply[] = {5, 0, 0, 1, 127, 0, 0, 1, uint8_t(m_relay_port >> 8), uint8_t(m_relay_port)};
        [[maybe_unused]] ssize_t n = send(c.fd, reply, sizeof(reply), MSG_NOSIGNAL);
        ++m_associations;
    }

    void run() {
        while (true) {
            std::vector<pollfd> fds = {{m_wake, POLLIN, 0}, {m_relay, POLLIN, 0}};
            if (m_mode != FULL_BACKLOG) {
                fds.push_back({m_listener, POLLIN, 0});
            }
            size_t first_client = fds.size();
            for (const Client &c : m_clients) {
                fds.push_back({c.fd, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), -1) < 0) {
                continue;
            }
            if (fds[0].revents != 0) {
                return;
            }
            if (fds[1].revents != 0) {
                uint8_t buffer[4096];
                if (recv(m_relay, buffer, sizeof(buffer), 0) >= 0) {
                    ++m_relayed;
                }
            }
            for (size_t i = m_clients.size(); i-- > 0;) {
                if (fds[first_client + i].revents == 0) {
                    continue;
                }
                uint8_t buffer[4096];
                ssize_t n = recv(m_clients[i].fd, buffer, sizeof(buffer), 0);
                if (n <= 0) {
                    close(m_clients[i].fd);
                    m_clients.erase(m_clients.begin() + ptrdiff_t(i));
                    continue;
                }
                m_clients[i].in.insert(m_clients[i].in.end(), buffer, buffer + n);
                serve(m_clients[i]);
            }
            if (first_client == 3 && fds[2].revents != 0) {
                int fd = accept(m_listener, nullptr, nullptr);
                if (fd >= 0) {
                    m_clients.push_back({fd, {}});
                }
            }
        }
    }

    Mode m_mode;
    int m_listener = -1;
    int m_relay = -1;
    int m_wake = -1;
    uint16_t m_port = 0;
    uint16_t m_relay_port = 0;
    std::vector<int> m_fillers;
    std::vector<Client> m_clients;
    std::atomic<size_t> m_relayed{0};
    std::atomic<size_t> m_associations{0};
    std::thread m_thread;
};

} // namespace qv::dns::test
