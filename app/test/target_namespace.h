#pragma once

// The far side of a tunnel for tests that run the real client as root: the test process
// moves into a network and mount namespace of its own (the application namespace, where the
// client opens its TUN device), and TargetNamespace makes a second, named one joined to it
// by a veth pair. There the test endpoint program listens on loopback behind a relay on the
// veth address, and an HTTP server sends bodies of the size its path names. The application
// namespace's default route points at the veth, so the client binds its own sockets there
// while everything else goes into the TUN device. Nothing leaves the machine.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include "link_payload.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

/// Moves this process into a network and mount namespace of its own, with /sys remounted
/// (so that it shows this namespace's devices). Call before any thread exists: a namespace
/// change applies to the calling thread only.
inline bool enterOwnNamespaces() {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0 || unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || umount2("/sys", MNT_DETACH) != 0
            || mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
        return false;
    }
    return system("ip link set lo up") == 0;
}

/// Runs `arguments` (a program and its arguments) to its end while the event loop goes on;
/// its exit code, -1 when it did not end normally in time.
inline int runToEnd(const QStringList &arguments, QByteArray *output = nullptr, int timeoutMs = 120000) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(arguments.first(), arguments.mid(1));
    const bool ended = QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, timeoutMs);
    if (!ended) {
        p.kill();
        p.waitForFinished();
    }
    if (output != nullptr) {
        *output = p.readAll();
    }
    return ended && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

class TargetNamespace {
public:
    static constexpr int WAIT_MS = 60000;
    static constexpr quint16 ENDPOINT_PORT = 443;
    static constexpr quint16 HTTP_PORT = 8080;
    /// The name in the endpoint's certificate.
    static constexpr const char *ENDPOINT_NAME = "endpoint.test";

    TargetNamespace() {
        const int pid = int(getpid());
        m_name = QStringLiteral("pvt%1").arg(pid);
        m_net = QStringLiteral("10.204.%1.").arg(pid % 250);
    }

    ~TargetNamespace() {
        stopEndpoint();
        for (auto &server : m_servers) {
            server->stop();
        }
        if (m_made) {
            ip({QStringLiteral("netns"), QStringLiteral("del"), m_name});
        }
    }

    /// Makes the namespace, the veth pair, the relay, the HTTP server and the endpoint.
    bool start() {
        const QString veth = QStringLiteral("pva%1").arg(getpid());
        if (!ip({QStringLiteral("netns"), QStringLiteral("add"), m_name})) {
            return false;
        }
        m_made = true;
        const bool linked = ip({QStringLiteral("link"), QStringLiteral("add"), veth, QStringLiteral("type"),
                                   QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"),
                                   QStringLiteral("eth0"), QStringLiteral("netns"), m_name})
                && ip({QStringLiteral("addr"), QStringLiteral("add"), m_net + QStringLiteral("1/24"), QStringLiteral("dev"), veth})
                && ip({QStringLiteral("link"), QStringLiteral("set"), veth, QStringLiteral("up")})
                && ip({QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("default"), QStringLiteral("via"),
                        endpointHost()})
                && inside({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
                        QStringLiteral("up")})
                && inside({QStringLiteral("ip"), QStringLiteral("addr"), QStringLiteral("add"), endpointHost() + QStringLiteral("/24"),
                        QStringLiteral("dev"), QStringLiteral("eth0")})
                && inside({QStringLiteral("ip"), QStringLiteral("addr"), QStringLiteral("add"), httpHost() + QStringLiteral("/24"),
                        QStringLiteral("dev"), QStringLiteral("eth0")})
                && inside({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("eth0"),
                        QStringLiteral("up")});
        if (!linked) {
            return false;
        }
        auto relayServer = std::make_unique<Server>(this, endpointHost(), ENDPOINT_PORT, [this](int fd) { relay(fd); });
        auto httpServer = std::make_unique<Server>(this, httpHost(), HTTP_PORT, [](int fd) { serveHttp(fd); });
        if (!relayServer->ok() || !httpServer->ok()) {
            return false;
        }
        m_servers.push_back(std::move(relayServer));
        m_servers.push_back(std::move(httpServer));
        return startEndpoint();
    }

    /// Starts the endpoint program (again): each start makes a new CA and password.
    bool startEndpoint() {
        stopEndpoint();
        const QString dir = m_dir.filePath(QStringLiteral("endpoint%1").arg(++m_starts));
        QDir().mkpath(dir);
        m_endpoint = std::make_unique<QProcess>();
        m_endpoint->start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), m_name,
                                                       QStringLiteral(VELMORA_BINARY_DIR "/tests/endpoint/velmora_test_endpoint_server"),
                                                       QStringLiteral("--dir"), dir, QStringLiteral("--allow"),
                                                       m_net + QStringLiteral("0/24")});
        QByteArray out;
        QDeadlineTimer deadline(WAIT_MS);
        while (!out.contains("ready\n") && !deadline.hasExpired() && m_endpoint->state() != QProcess::NotRunning) {
            m_endpoint->waitForReadyRead(1000);
            out += m_endpoint->readAllStandardOutput();
        }
        int port = 0;
        for (const QByteArray &line : out.split('\n')) {
            const QList<QByteArray> f = line.split(' ');
            if (f.size() == 2 && f[0] == "endpoint") {
                port = f[1].mid(f[1].lastIndexOf(':') + 1).toInt();
            } else if (f.size() == 2 && f[0] == "user") {
                m_user = QString::fromLatin1(f[1]);
            } else if (f.size() == 2 && f[0] == "password") {
                m_password = QString::fromLatin1(f[1]);
            }
        }
        QFile ca(dir + QStringLiteral("/ca.pem"));
        m_caPem = ca.open(QIODevice::ReadOnly) ? ca.readAll() : QByteArray();
        m_endpointPort = port;
        if (port == 0 || m_caPem.isEmpty()) {
            qWarning().noquote() << "endpoint:" << out << m_endpoint->readAllStandardError();
            return false;
        }
        return true;
    }

    /// Stops the endpoint program; what it printed about the CONNECT requests it got.
    QString stopEndpoint() {
        if (!m_endpoint) {
            return {};
        }
        m_endpoint->terminate();
        if (!m_endpoint->waitForFinished(WAIT_MS)) {
            m_endpoint->kill();
            m_endpoint->waitForFinished(WAIT_MS);
        }
        const QString log = QString::fromUtf8(m_endpoint->readAllStandardError());
        m_endpoint.reset();
        m_endpointPort = 0;
        return log;
    }

    QString endpointHost() const { return m_net + u'2'; }
    /// The endpoint as the client dials it, "ADDRESS:PORT".
    QString endpointAddress() const { return endpointHost() + QStringLiteral(":%1").arg(ENDPOINT_PORT); }
    QString httpHost() const { return m_net + u'3'; }
    /// A URL whose body is `size` bytes.
    QString url(qint64 size) const { return QStringLiteral("http://%1:%2/%3").arg(httpHost()).arg(HTTP_PORT).arg(size); }
    const QString &user() const { return m_user; }
    const QString &password() const { return m_password; }
    const QByteArray &caPem() const { return m_caPem; }

    /// Fetches a body of `size` bytes with curl in this process's namespace; true when all
    /// of it came.
    bool download(qint64 size) const {
        QByteArray output;
        const int code = runToEnd({QStringLiteral("curl"), QStringLiteral("-sS"), QStringLiteral("--max-time"),
                                          QStringLiteral("120"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                          QStringLiteral("-w"), QStringLiteral("%{size_download}"), url(size)},
                &output);
        if (code != 0 || output != QByteArray::number(size)) {
            qWarning().noquote() << "curl exit code" << code << output;
            return false;
        }
        return true;
    }

    /// A binary connection link to the endpoint (name, address, user, password) that pins
    /// the CA certificate `caPem`.
    QString link(const QByteArray &caPem) const {
        QByteArray der;
        for (const QByteArray &line : caPem.split('\n')) {
            if (!line.startsWith("-----")) {
                der += line.trimmed();
            }
        }
        using link_payload::tlv;
        const QByteArray fields = tlv(1, ENDPOINT_NAME) + tlv(2, endpointAddress().toLatin1()) + tlv(5, m_user.toLatin1())
                + tlv(6, m_password.toLatin1()) + tlv(8, QByteArray::fromBase64(der));
        return link_payload::linkOf(fields);
    }

private:

    /// Accepts on ADDRESS:PORT of the namespace until stopped; each connection is served on a
    /// thread of its own, which (as a thread of the accepting one) is in the namespace too.
    class Server {
    public:
        Server(TargetNamespace *owner, const QString &address, quint16 port, std::function<void(int)> serve)
                : m_serve(std::move(serve)) {
            std::thread([&] {
                if (!owner->enter()) {
                    return;
                }
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                int one = 1;
                setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                sa.sin_port = htons(port);
                inet_pton(AF_INET, address.toLatin1().constData(), &sa.sin_addr);
                if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd, 64) != 0) {
                    close(fd);
                    return;
                }
                m_fd = fd;
            }).join();
            if (m_fd >= 0) {
                m_thread = std::thread([this, owner] {
                    owner->enter();
                    run();
                });
            }
        }
        ~Server() { stop(); }
        bool ok() const { return m_fd >= 0; }

        void stop() {
            if (m_fd < 0) {
                return;
            }
            shutdown(m_fd, SHUT_RDWR);
            m_thread.join();
            close(m_fd);
            m_fd = -1;
        }

    private:
        void run() {
            std::vector<std::thread> workers;
            std::vector<int> fds;
            for (;;) {
                int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    break;
                }
                fds.push_back(fd);
                workers.emplace_back([this, fd] { m_serve(fd); });
            }
            for (int fd : fds) {
                shutdown(fd, SHUT_RDWR);
            }
            for (std::thread &w : workers) {
                w.join();
            }
            for (int fd : fds) {
                close(fd);
            }
        }

        std::function<void(int)> m_serve;
        int m_fd = -1;
        std::thread m_thread;
    };

    /// Moves the calling thread into the namespace.
    bool enter() const {
        int fd = open(QFile::encodeName(QStringLiteral("/run/netns/") + m_name).constData(), O_RDONLY | O_CLOEXEC);
        bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) {
            close(fd);
        }
        return ok;
    }

    static bool sendAll(int fd, const char *data, size_t size) {
        while (size > 0) {
            ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            data += n;
            size -= size_t(n);
        }
        return true;
    }

    /// Relays a connection to the endpoint on the namespace's loopback, both ways, until
    /// both sides have ended.
    void relay(int client) {
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(quint16(m_endpointPort.load()));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(server, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
            close(server);
            return;
        }
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        bool reading[2] = {true, true};
        char buffer[65536];
        while (reading[0] || reading[1]) {
            if (poll(fds, 2, -1) < 0) {
                break;
            }
            bool failed = false;
            for (int i = 0; i < 2; ++i) {
                if (!reading[i] || fds[i].revents == 0) {
                    continue;
                }
                ssize_t n = recv(fds[i].fd, buffer, sizeof(buffer), 0);
                if (n > 0) {
                    failed = !sendAll(i == 0 ? server : client, buffer, size_t(n));
                } else if (n == 0) {
                    reading[i] = false;
                    fds[i].fd = -1;
                    shutdown(i == 0 ? server : client, SHUT_WR);
                } else {
                    failed = true;
                }
            }
            if (failed) {
                break;
            }
        }
        close(server);
    }

    /// Answers each "GET /N" with N bytes.
    static void serveHttp(int fd) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && recv(fd, &c, 1, 0) == 1) {
            head += c;
        }
        const size_t slash = head.find('/');
        const long long size = slash == std::string::npos ? -1 : atoll(head.c_str() + slash + 1);
        if (head.rfind("GET ", 0) != 0 || size < 0 || size > (64LL << 20)) {
            const char reply[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            sendAll(fd, reply, sizeof(reply) - 1);
            return;
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
        if (!sendAll(fd, reply.data(), reply.size())) {
            return;
        }
        std::string block(65536, 'v');
        for (long long left = size; left > 0;) {
            const size_t n = size_t(std::min<long long>(left, (long long) block.size()));
            if (!sendAll(fd, block.data(), n)) {
                return;
            }
            left -= (long long) n;
        }
        shutdown(fd, SHUT_WR);
    }

    static bool run(const QString &program, const QStringList &arguments) {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(program, arguments);
        return p.waitForFinished(WAIT_MS) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }
    static bool ip(const QStringList &arguments) { return run(QStringLiteral("ip"), arguments); }
    bool inside(const QStringList &command) const {
        return run(QStringLiteral("ip"), QStringList{QStringLiteral("netns"), QStringLiteral("exec"), m_name} + command);
    }

    QTemporaryDir m_dir;
    QString m_name;
    QString m_net;
    bool m_made = false;
    int m_starts = 0;
    std::unique_ptr<QProcess> m_endpoint;
    std::atomic<int> m_endpointPort{0};
    QString m_user;
    QString m_password;
    QByteArray m_caPem;
    std::vector<std::unique_ptr<Server>> m_servers;
};
