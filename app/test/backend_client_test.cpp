#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTest>

#include "fake_backend.h"
#include "services/backend_client.h"

namespace {

// A server on its own thread that answers one request with a 200 header and then a body of
// `total` bytes: as fast as the socket takes them, or (`trickle`) one byte per pause of
// `pauseMs` in which it waits for the client to hang up. Counts what it sent. With `announced`
// above `total`, the header promises more than is sent before the close.
class StreamingServer {
public:
    StreamingServer(qint64 total, bool trickle, int pauseMs = 50, qint64 announced = -1)
            : total_(total), announced_(announced < 0 ? total : announced), trickle_(trickle), pauseMs_(pauseMs) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0
                || ::getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            return;
        }
        port_ = ntohs(a.sin_port);
        worker_ = std::thread([this] { serve(); });
    }
    ~StreamingServer() {
        ::shutdown(listen_, SHUT_RDWR);
        if (worker_.joinable()) {
            worker_.join();
        }
        ::close(listen_);
    }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    qint64 sent() const { return sent_.load(); }
    bool done() const { return done_.load(); }

private:
    void serve() {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            done_ = true;
            return;
        }
        // The request is read first: a close with it unread resets the connection, and the
        // client loses the tail of a body it was still reading.
        QByteArray request;
        while (!request.contains("\r\n\r\n")) {
            pollfd p{fd, POLLIN, 0};
            char b[4096];
            const ssize_t n = ::poll(&p, 1, 20000) > 0 ? ::recv(fd, b, sizeof b, 0) : -1;
            if (n <= 0) {
                break;
            }
            request.append(b, n);
        }
        // A small send buffer: what was sent is close to what the client took.
        int small = 64 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                + QByteArray::number(announced_) + "\r\n\r\n";
        (void)::send(fd, head.constData(), size_t(head.size()), MSG_NOSIGNAL);
        const QByteArray blanks(trickle_ ? 1 : 64 * 1024, ' ');
        while (sent_ < total_) {
            if (trickle_) {
                pollfd p{fd, POLLIN, 0};
                char b[4096];
                if (::poll(&p, 1, pauseMs_) > 0 && ::recv(fd, b, sizeof b, MSG_DONTWAIT) == 0) {
                    break; // the client hung up
                }
            }
            const ssize_t n = ::send(fd, blanks.constData(), size_t(std::min<qint64>(blanks.size(), total_ - sent_)),
                    MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent_ += n;
        }
        ::close(fd);
        done_ = true;
    }

    qint64 total_;
    qint64 announced_;
    bool trickle_;
    int pauseMs_;
    int listen_ = -1;
    quint16 port_ = 0;
    std::atomic<qint64> sent_{0};
    std::atomic<bool> done_{false};
    std::thread worker_;
};

} // namespace

// The backend client against a scripted backend on loopback: what goes on the wire for each
// request, how query values are encoded, and how replies, failures and time-outs come back.
class BackendClientTest : public QObject {
    Q_OBJECT

    static BackendReply await(const std::function<void(BackendClient::Callback)> &start, bool *called = nullptr) {
        BackendReply out;
        bool done = false;
        start([&](const BackendReply &r) {
            out = r;
            done = true;
        });
        bool finished = QTest::qWaitFor([&] { return done; }, 40000);
        if (called) {
            *called = finished;
        }
        return out;
    }

private Q_SLOTS:
    void eachRequestOnTheWire() {
        FakeBackend fake;
        QVERIFY(fake.started());
        BackendClient client;
        const QString base = fake.baseUrl();
        struct Row {
            const char *name;
            std::function<void(BackendClient::Callback)> call;
            const char *method;
            const char *target;
            const char *body; // compact JSON, or nullptr for a request without body
        };
        const Row rows[] = {
                {"server list", [&](auto cb) { client.fetchServers(base, this, cb); }, "GET", "/api/servers/", nullptr},
                {"key validation", [&](auto cb) { client.validateKey(base, "k1", "dev0123456789abc", this, cb); },
                 "GET", "/api/subscriptions/validate?token=k1&device_id=dev0123456789abc", nullptr},
                {"key validation, no device id", [&](auto cb) { client.validateKey(base, "k1", "", this, cb); }, "GET",
                 "/api/subscriptions/validate?token=k1&device_id=", nullptr},
                {"connection report", [&](auto cb) { client.reportConnection(base, "tok", "nl_amsterdam_1", this, cb); },
                 "POST", "/api/subscriptions/connect", "{\"server_id\":\"nl_amsterdam_1\",\"token\":\"tok\"}"},
                {"location request",
                 [&](auto cb) { client.requestLocation(base, "Japan", "JP", "dev", QStringLiteral("vpnuser"), this, cb); },
                 "POST", "/api/servers/request-location",
                 "{\"comment\":null,\"country\":\"Japan\",\"country_code\":\"JP\",\"device_id\":\"dev\",\"username\":\"vpnuser\"}"},
                {"location request, no user name",
                 [&](auto cb) { client.requestLocation(base, "Japan", "JP", "dev", std::nullopt, this, cb); }, "POST",
                 "/api/servers/request-location",
                 "{\"comment\":null,\"country\":\"Japan\",\"country_code\":\"JP\",\"device_id\":\"dev\",\"username\":null}"},
                {"send code", [&](auto cb) { client.sendEmailCode(base, "a@b.c", this, cb); }, "POST",
                 "/api/auth/send-email-code", "{\"email\":\"a@b.c\"}"},
                {"verify code", [&](auto cb) { client.verifyEmailCode(base, "a@b.c", "123456", "dev", this, cb); },
                 "POST", "/api/auth/verify-email-code", "{\"code\":\"123456\",\"device_id\":\"dev\",\"email\":\"a@b.c\"}"},
                {"session poll", [&](auto cb) { client.pollDesktopSession(base, "desk_1_2", this, cb); }, "GET",
                 "/api/auth/desktop-session?session_id=desk_1_2", nullptr},
        };
        for (const Row &row : rows) {
            const qsizetype before = fake.requests().size();
            bool called = false;
            BackendReply reply = await(row.call, &called);
            QVERIFY2(called, row.name);
            QVERIFY2(reply.ok, row.name);
            QCOMPARE(reply.status, 404); // no route set
            QCOMPARE(fake.requests().size(), before + 1);
            const QJsonObject got = fake.requests().last();
            QCOMPARE(got.value("method").toString(), QString::fromLatin1(row.method));
            QCOMPARE(got.value("target").toString(), QString::fromLatin1(row.target));
            const QJsonObject headers = got.value("headers").toObject();
            if (row.body) {
                QCOMPARE(headers.value("content-type").toString(), QStringLiteral("application/json"));
                const QJsonObject expected = QJsonDocument::fromJson(row.body).object();
                QCOMPARE(FakeBackend::body(got), expected);
                // null must arrive as JSON null, not as a missing key
                QCOMPARE(FakeBackend::body(got).keys(), expected.keys());
            } else {
                QCOMPARE(got.value("body").toString(), QString());
            }
        }
    }

    void queryValuesArePercentEncoded() {
        FakeBackend fake;
        QVERIFY(fake.started());
        BackendClient client;
        const struct {
            QString key;
            const char *encoded;
        } rows[] = {
                {QStringLiteral("a&device_id=evil"), "a%26device_id%3Devil"},
                {QStringLiteral("a=b"), "a%3Db"},
                {QStringLiteral("a+b/c"), "a%2Bb%2Fc"},
                {QStringLiteral("a b%20"), "a%20b%2520"},
                {QStringLiteral("ключ"), "%D0%BA%D0%BB%D1%8E%D1%87"},
                {QStringLiteral("?username=x#frag"), "%3Fusername%3Dx%23frag"},
                {QStringLiteral("A-z0_9.~"), "A-z0_9.~"},
        };
        for (const auto &row : rows) {
            BackendReply reply = await([&](auto cb) { client.validateKey(fake.baseUrl(), row.key, "d+1", this, cb); });
            QVERIFY(reply.ok);
            QCOMPARE(fake.requests().last().value("target").toString(),
                     QStringLiteral("/api/subscriptions/validate?token=") + QLatin1String(row.encoded) +
                             QStringLiteral("&device_id=d%2B1"));
        }
    }

    void replyStatusAndBodyComeBack() {
        FakeBackend fake;
        QVERIFY(fake.started());
        QVERIFY(fake.reply("GET /api/servers/", 200, "[{\"id\":\"x\"}]"));
        QVERIFY(fake.reply("POST /api/subscriptions/connect", 500, "boom"));
        BackendClient client;
        BackendReply list = await([&](auto cb) { client.fetchServers(fake.baseUrl(), this, cb); });
        QVERIFY(list.ok);
        QCOMPARE(list.status, 200);
        QCOMPARE(list.body, QByteArray("[{\"id\":\"x\"}]"));
        QVERIFY(!list.jsonObject()); // an array is not an object
        BackendReply report = await([&](auto cb) { client.reportConnection(fake.baseUrl(), "t", "s", this, cb); });
        QVERIFY(report.ok);
        QCOMPARE(report.status, 500);
        QCOMPARE(report.body, QByteArray("boom"));
    }

    // A backend that takes the request and never answers ends in the client's own time-out.
    void acceptedButUnansweredTimesOut() {
        FakeBackend fake;
        QVERIFY(fake.started());
        QVERIFY(fake.hang("GET /api/auth/desktop-session"));
        BackendClient client;
        QElapsedTimer clock;
        clock.start();
        BackendReply reply =
                await([&](auto cb) { client.pollDesktopSession(fake.baseUrl(), "desk_secret_1", this, cb); });
        QVERIFY(!reply.ok);
        QVERIFY2(reply.error.contains(QStringLiteral("timed out")), qPrintable(reply.error));
        QVERIFY2(!reply.error.contains(QStringLiteral("desk_secret")), qPrintable(reply.error));
        QVERIFY(clock.elapsed() >= BackendClient::kDesktopSessionTimeoutMs - 500);
    }

    // Failure texts never carry the query, where the validation request keeps the key.
    void failureTextsLeaveTheQueryOut() {
        FakeBackend fake;
        QVERIFY(fake.started());
        QVERIFY(fake.route("GET /api/subscriptions/validate", {QJsonObject{{"mode", "close"}}}));
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const QString deadBase = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
        closed.close();
        BackendClient client;
        for (const QString &base : {fake.baseUrl(), deadBase, QStringLiteral("ftp://127.0.0.1:1"), QString()}) {
            BackendReply reply = await([&](auto cb) { client.validateKey(base, "SeCrEtKeY", "dev", this, cb); });
            QVERIFY2(!reply.ok, qPrintable(base));
            QVERIFY2(!reply.error.isEmpty(), qPrintable(base));
            QVERIFY2(!reply.error.contains(QStringLiteral("SeCrEtKeY")), qPrintable(reply.error));
        }
        QVERIFY(!BackendClient::loggableUrl(BackendClient::buildUrl(fake.baseUrl(), "/p", {{"token", "SeCrEtKeY"}}))
                         .contains(QStringLiteral("SeCrEtKeY")));
    }

    // A callback may destroy the client that called it; a destroyed context gets no callback.
    void callbackLifetimes() {
        FakeBackend fake;
        QVERIFY(fake.started());
        auto *client = new BackendClient;
        bool called = false;
        client->fetchServers(fake.baseUrl(), this, [&](const BackendReply &) {
            called = true;
            delete client;
        });
        QVERIFY(QTest::qWaitFor([&] { return called; }, 20000));

        BackendClient kept;
        auto context = std::make_unique<QObject>();
        bool late = false;
        kept.fetchServers(fake.baseUrl(), context.get(), [&](const BackendReply &) { late = true; });
        context.reset();
        QVERIFY(fake.waitForRequests(2));
        BackendReply after = await([&](auto cb) { kept.fetchServers(fake.baseUrl(), this, cb); });
        QVERIFY(after.ok);
        QVERIFY(!late);
    }

    // A body above the cap fails at once, long before all of it was sent.
    void largeReplyIsCut() {
        StreamingServer server(64 * 1024 * 1024, false);
        BackendClient client;
        BackendReply reply = await([&](auto cb) { client.fetchServers(server.baseUrl(), this, cb); });
        QVERIFY(!reply.ok);
        QVERIFY2(reply.error.contains(QStringLiteral("reply too large")), qPrintable(reply.error));
        QVERIFY(reply.body.isEmpty());
        // The client took the cap and the one read past it, however much the kernel let the
        // server send.
        QVERIFY2(reply.bodyBytesRead > BackendClient::kMaxReplyBytes
                         && reply.bodyBytesRead <= BackendClient::kMaxReplyBytes + 1,
                 qPrintable(QString::number(reply.bodyBytesRead)));
        QVERIFY(QTest::qWaitFor([&] { return server.done(); }, 20000));

        // A body of exactly the cap still comes back whole.
        StreamingServer full(BackendClient::kMaxReplyBytes, false);
        BackendReply whole = await([&](auto cb) { client.fetchServers(full.baseUrl(), this, cb); });
        QVERIFY2(whole.ok, qPrintable(whole.error));
        QCOMPARE(whole.body.size(), BackendClient::kMaxReplyBytes);
    }

    // A connection that ends before the body it announced is a failure, not a short body.
    void cutShortReplyFails() {
        StreamingServer server(500, false, 50, 1000);
        BackendClient client;
        BackendReply reply = await([&](auto cb) { client.fetchServers(server.baseUrl(), this, cb); });
        QVERIFY2(!reply.ok, qPrintable(QString::number(reply.body.size())));
        QVERIFY(!reply.error.isEmpty());
        QVERIFY(reply.body.isEmpty());
    }

    // A body that keeps coming, slowly, still ends at the request's time-out.
    void tricklingReplyTimesOut() {
        StreamingServer server(1024 * 1024, true);
        BackendClient client;
        QElapsedTimer clock;
        clock.start();
        BackendReply reply = await([&](auto cb) { client.pollDesktopSession(server.baseUrl(), "desk_1", this, cb); });
        const qint64 took = clock.elapsed();
        QVERIFY(!reply.ok);
        QVERIFY2(reply.error.contains(QStringLiteral("timed out")), qPrintable(reply.error));
        QVERIFY2(took < BackendClient::kDesktopSessionTimeoutMs + 1000, qPrintable(QString::number(took)));
        QVERIFY(server.sent() > 0);
    }

    void signInPageAddress() {
        QCOMPARE(BackendClient::signInPageUrl("https://api.example.test", "desk_12_345", 345, "RU").toString(),
                 QStringLiteral("https://api.example.test/google_auth.html?session=desk_12_345&port=345&lang=ru"));
    }
};

QTEST_MAIN(BackendClientTest)
#include "backend_client_test.moc"
