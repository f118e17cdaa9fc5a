#include <QPointer>
#include <QTest>
#include <QTimer>

#include "loopback_exchange.h"
#include "services/loopback_http_server.h"

// The loopback HTTP server: request heads in pieces, bounds, and answers that must arrive
// even when the server goes away right after answering.
class LoopbackHttpServerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void headInPieces() {
        LoopbackHttpServer::Request seen;
        int calls = 0;
        LoopbackHttpServer server([&](const LoopbackHttpServer::Request &r) {
            seen = r;
            ++calls;
            return LoopbackHttpServer::Response{200, "text/plain", "hello", {{"X-Test", "1"}}};
        });
        QVERIFY(server.listen(nullptr));
        const QByteArray got =
                loopbackExchange(server.port(), {"GET /callback?session=a%2Bb&e", "mail=x%40y HTTP/1.1\r\nOrigin:  https://o.test \r\n",
                                         "\r\n"});
        QCOMPARE(calls, 1);
        QCOMPARE(seen.method, QByteArray("GET"));
        QCOMPARE(seen.path, QStringLiteral("/callback"));
        QCOMPARE(seen.query.queryItemValue("session", QUrl::FullyDecoded), QStringLiteral("a+b"));
        QCOMPARE(seen.query.queryItemValue("email", QUrl::FullyDecoded), QStringLiteral("x@y"));
        QCOMPARE(seen.headers.value("origin"), QByteArray("https://o.test"));
        QVERIFY(got.startsWith("HTTP/1.1 200 OK\r\n"));
        QVERIFY(got.contains("\r\nX-Test: 1\r\n"));
        QVERIFY(got.contains("\r\nContent-Length: 5\r\n"));
        QVERIFY(got.endsWith("\r\n\r\nhello"));
    }

    void badOrOversizedHeads() {
        int calls = 0;
        LoopbackHttpServer server([&](const LoopbackHttpServer::Request &) {
            ++calls;
            return LoopbackHttpServer::Response{};
        });
        QVERIFY(server.listen(nullptr));
        const QByteArray filler(LoopbackHttpServer::kMaxHeadBytes * 4, 'a');
        QVERIFY(loopbackExchange(server.port(), {"GET / HTTP/1.1\r\nX: " + filler + "\r\n\r\n"}).startsWith("HTTP/1.1 431 "));
        QVERIFY(loopbackExchange(server.port(), {"NONSENSE\r\n\r\n"}).startsWith("HTTP/1.1 400 "));
        QVERIFY(loopbackExchange(server.port(), {"GET / SPDY/3\r\n\r\n"}).startsWith("HTTP/1.1 400 "));
        QCOMPARE(calls, 0);
    }

    // The sign-in closes and destroys its server as soon as the callback came: the answer
    // already accepted for that connection still arrives whole.
    void answerSurvivesTheServer() {
        const QByteArray body(4096, 'p');
        QPointer<LoopbackHttpServer> server;
        server = new LoopbackHttpServer([&](const LoopbackHttpServer::Request &) {
            QTimer::singleShot(0, [&] {
                server->close();
                delete server;
            });
            return LoopbackHttpServer::Response{200, "text/html", body, {}};
        });
        QVERIFY(server->listen(nullptr));
        const QByteArray got = loopbackExchange(server->port(), {"GET /callback HTTP/1.1\r\n\r\n"});
        QVERIFY(!server);
        QVERIFY2(got.endsWith("\r\n\r\n" + body), got.left(200).constData());
    }
};

QTEST_MAIN(LoopbackHttpServerTest)
#include "loopback_http_server_test.moc"
