/*
 * Lets a test thread follow what happens on the loop's thread and gives it real proxies to talk
 * to. Proxy callbacks store each event under a mutex and wake the waiting test, which gives up
 * after WAIT_LIMIT. Each peer writes its configuration into a temporary directory, starts on a
 * free port and counts as ready once its output shows a known text, so a test checks ready()
 * before it uses the port. The DNS functions build the query that goes through the tunnel and
 * judge the bytes that come back.
 */
#pragma once

// Helpers of the outbound-proxy tests: a recorder of proxy connection events, a bootstrapper
// that answers when the test says so, DNS messages for dnsmasq, and the proxy peers
// (tinyproxy, stunnel4, danted) started in the foreground on free loopback ports.

#include <netdb.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dns/net/outbound_proxy.h"
#include "dns/net/socket_factory.h"
#include "tls_test_utils.h"

namespace qv::dns::test {

// callbacks() hands out `this` as a raw pointer, so the recorder must stay at its address and
// outlive the connections that report to it.
struct ProxyEvents {
    std::mutex mutex;
    std::condition_variable cond;
    int successful = 0;
    std::vector<Error<SocketError>> failed;
    std::vector<uint32_t> connected;
    std::vector<std::vector<uint8_t>> chunks;
    std::vector<Error<SocketError>> closes;

    OutboundProxy::Callbacks callbacks() {
        return {&ProxyEvents::on_successful, &ProxyEvents::on_failed, &ProxyEvents::on_connected, &ProxyEvents::on_read,
                &ProxyEvents::on_close, this};
    }
    template <typename P>
    bool wait(P pred) {
        // The predicate runs with the mutex held. It must look at the fields directly, since
        // first_close or another wait would lock the same non-recursive mutex again. The result is
        // false if the time runs out first.
        std::unique_lock l(mutex);
        return cond.wait_for(l, WAIT_LIMIT, [&] {
            return pred(*this);
        });
    }
    bool wait_connected_or_closed() {
        return wait([](ProxyEvents &e) {
            return !e.connected.empty() || !e.closes.empty();
        });
    }
    bool wait_closed() {
        return wait([](ProxyEvents &e) {
            return !e.closes.empty();
        });
    }
    // A close ends this wait early, so true does not promise `n` chunks.
    bool wait_chunks(size_t n) {
        return wait([n](ProxyEvents &e) {
            return e.chunks.size() >= n || !e.closes.empty();
        });
    }
    Error<SocketError> first_close() {
        std::scoped_lock l(mutex);
        // Null stands for no close so far, but a close recorded with a null error looks the same;
        // `closes` itself tells them apart.
        return closes.empty() ? nullptr : closes.front();
    }

    static void on_successful(void *arg) {
        auto *self = static_cast<ProxyEvents *>(arg);
        std::scoped_lock l(self->mutex);
        ++self->successful;
        self->cond.notify_all();
    }
    static void on_failed(void *arg, Error<SocketError> error) {
        auto *self = static_cast<ProxyEvents *>(arg);
        std::scoped_lock l(self->mutex);
        self->failed.push_back(std::move(error));
        self->cond.notify_all();
    }
    static void on_connected(void *arg, uint32_t id) {
        auto *self = static_cast<ProxyEvents *>(arg);
        std::scoped_lock l(self->mutex);
        self->connected.push_back(id);
        self->cond.notify_all();
    }
    static void on_read(void *arg, Uint8View data) {
        auto *self = static_cast<ProxyEvents *>(arg);
        std::scoped_lock l(self->mutex);
        // The view does not own its bytes, so they are copied. There is one chunk per callback,
        // with no attempt to put messages together.
        self->chunks.emplace_back(data.begin(), data.end());
        self->cond.notify_all();
    }
    static void on_close(void *arg, Error<SocketError> error) {
        auto *self = static_cast<ProxyEvents *>(arg);
        std::scoped_lock l(self->mutex);
        self->closes.push_back(std::move(error));
        self->cond.notify_all();
    }
};

/** Records every resolve; the test completes them (on the loop thread). */
class ManualBootstrapper : public SocketFactory::ProxyBootstrapper {
public:
    struct Call {
        std::string host;
        std::chrono::milliseconds timeout;
        std::function<void(std::optional<SocketAddress>)> done;
    };
    bool resolve(std::string_view host, const std::vector<std::string> &, std::chrono::milliseconds timeout,
            const IfIdVariant &, std::function<void(std::optional<SocketAddress>)> on_resolved) override {
        // A refused request is not recorded and its callback is dropped without being called.
        if (refuse) {
            return false;
        }
        calls->push_back({std::string(host), timeout, std::move(on_resolved)});
        return true;
    }
    // Shared, so that a test can keep the list after giving the bootstrapper away.
    std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
    bool refuse = false;
};

/** A DNS query for `name` A IN with id 0x4242, and the reply check for dnsmasq's --address records. */
inline std::vector<uint8_t> dns_query(const std::string &name) {
    // The header holds the id, the flags with recursion desired, and a count of one question; the
    // other three counts are zero.
    std::vector<uint8_t> q = {0x42, 0x42, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    // Writes each label behind its length. For "probe.test" the first round finds the dot at 5 and
    // writes 5 and "probe"; the second starts at 6, finds no dot, takes the end at 10 and writes 4
    // and "test"; start is then 11 and the loop ends. Names must come without a trailing dot,
    // which would add an empty label.
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) {
            dot = name.size();
        }
        q.push_back(uint8_t(dot - start));
        q.insert(q.end(), name.begin() + ptrdiff_t(start), name.begin() + ptrdiff_t(dot));
        start = dot + 1;
    }
    // A zero byte ends the name, then follow type 1 (A) and class 1 (IN), two bytes each.
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}
inline std::vector<uint8_t> with_length_prefix(std::vector<uint8_t> message) {
    // High byte first, as DNS over TCP requires: the 28-byte query for "probe.test" gets 0 and 28
    // in front. Both values are computed before the insertion changes the size. Two bytes hold
    // lengths up to 65535.
    message.insert(message.begin(), {uint8_t(message.size() >> 8), uint8_t(message.size())});
    return message;
}
/** The reply carries id 0x4242 and the address bytes. */
inline bool is_answer(const std::vector<uint8_t> &reply, std::array<uint8_t, 4> address, size_t offset = 0) {
    // 12 bytes is the length of a DNS header; checking it first also keeps the two id reads in
    // range.
    if (reply.size() < offset + 12 || reply[offset] != 0x42 || reply[offset + 1] != 0x42) {
        return false;
    }
    // The records are not parsed: the address bytes may stand anywhere in the reply, so the
    // address should be one that cannot turn up there by chance.
    return std::search(reply.begin(), reply.end(), address.begin(), address.end()) != reply.end();
}

/** "LOCALHOST" is resolved by the proxies from /etc/hosts: the name goes through the proxy, its traffic stays local. */
inline bool localhost_capitals_resolve_locally() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    if (getaddrinfo("LOCALHOST", nullptr, &hints, &res) != 0) {
        return false;
    }
    // Evaluated before the list is freed, because ai_addr points into it. The first IPv4 result
    // alone decides.
    bool ok = res != nullptr && SocketAddress(res->ai_addr).is_loopback();
    freeaddrinfo(res);
    return ok;
}

/** A peer restarted on another port while the port it was given was taken meanwhile. */
class ProxyPeer {
public:
    uint16_t port() const {
        return m_port;
    }
    bool ready() const {
        return m_ready;
    }
    std::string output() {
        return m_process ? m_process->output() : "";
    }
    /** Waits until the peer's output holds `text` (its log lines arrive after the traffic). */
    bool wait_output(std::string_view text) {
        return m_process && m_process->wait_output(text);
    }
    void stop() {
        if (m_process) {
            m_process->stop();
        }
    }

protected:
    // Another process can take the free port before the peer binds it, so a start that shows no
    // ready text is repeated up to five times, each with a new port. After the last failure
    // ready() stays false and output() shows what that last process printed.
    void start(const std::function<std::vector<std::string>(uint16_t port)> &args, std::string_view ready_text) {
        for (int attempt = 0; attempt < 5 && !m_ready; ++attempt) {
            m_port = free_tcp_port();
            // `args` writes the configuration for this port and returns the command line, so the
            // file is in place before the process reads it.
            m_process = std::make_unique<PeerProcess>(args(m_port));
            m_ready = m_process->wait_output(ready_text);
        }
    }
    std::unique_ptr<PeerProcess> m_process;
    uint16_t m_port = 0;
    bool m_ready = false;
};

class Tinyproxy : public ProxyPeer {
public:
    Tinyproxy(const TempDir &dir, std::optional<OutboundProxyAuthInfo> auth) {
        start([&](uint16_t port) {
            std::string conf = "Port " + std::to_string(port) + "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\n"
                    "MaxClients 20\nLogLevel Info\n";
            // Without credentials the line is left out and tinyproxy asks for none.
            if (auth) {
                conf += "BasicAuth " + auth->username + " " + auth->password + "\n";
            }
            dir.write("tinyproxy.conf", conf);
            return std::vector<std::string>{"tinyproxy", "-d", "-c", dir.file("tinyproxy.conf")};
        }, "listening on fd");
    }
};

/** TLS in front of a local TCP port, with the test chain. */
class Stunnel : public ProxyPeer {
public:
    Stunnel(const TempDir &dir, const TestPki &pki, uint16_t target) {
        // The lambda may capture the constructor's arguments by reference because start() calls it
        // before returning and does not keep it.
        start([&](uint16_t port) {
            dir.write("stunnel.conf",
                    "foreground = yes\npid =\ndebug = info\n[proxy]\naccept = 127.0.0.1:" + std::to_string(port)
                            + "\nconnect = 127.0.0.1:" + std::to_string(target) + "\ncert = " + pki.file("chain.pem")
                            + "\nkey = " + pki.file("leaf.key") + "\n");
            return std::vector<std::string>{"stunnel4", dir.file("stunnel.conf")};
        }, "Configuration successful");
    }
};

/** danted on loopback; `methods` is its socksmethod line ("none", "username", ...). */
class Danted : public ProxyPeer {
public:
    Danted(const TempDir &dir, const std::string &methods) {
        start([&](uint16_t port) {
            // The rules let clients on loopback reach loopback targets, for TCP connections and
            // UDP associations. UDP replies need a pass rule of their own, and the last rule
            // blocks the rest.
            dir.write("danted.conf",
                    "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port)
                            + "\nexternal: 127.0.0.1\nsocksmethod: " + methods
                            + "\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                              "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                              "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect udpassociate }\n"
                              "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: udpreply }\n"
                              "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n");
            return std::vector<std::string>{"danted", "-f", dir.file("danted.conf"), "-N", "1"};
        }, "running");
    }
};

/** A system user with a password for danted's user/password check; removed at the end. */
class SystemUser {
public:
    SystemUser()
            : m_name("qvdns" + std::to_string(getpid()))
            , m_password("pw-" + std::to_string(getpid())) {
        // The password is set only if the account could be created, and ok() needs both steps. The
        // process id in the name keeps test processes running side by side from using the same
        // account.
        m_ok = run_command("useradd -M -N -s /usr/sbin/nologin " + m_name)
                && run_command("echo '" + m_name + ":" + m_password + "' | chpasswd");
    }
    ~SystemUser() {
        // Runs whatever ok() says, so an account whose password could not be set is removed too.
        run_command("userdel " + m_name);
    }
    bool ok() const {
        return m_ok;
    }
    OutboundProxyAuthInfo auth() const {
        return {m_name, m_password};
    }

private:
    std::string m_name;
    std::string m_password;
    bool m_ok = false;
};

} // namespace qv::dns::test
