#include <QPointer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include "services/loopback_http_server.h"

// The loopback HTTP server: request heads in pieces, bounds, and answers that must arrive
// even when the server goes away right after answering.
class LoopbackHttpServerTest : public QObject {
    Q_OBJECT

    // Sends the chunks one event-loop turn apart and collects everything until the server
    // closes the connection.
    static QByteArray exchange(quint16 port, const QList<QByteArray> &chunks) {
        QTcpSocket s;
        QByteArray got;
        QObject::connect(&s, &QTcpSocket::readyRead, [&] { got += s.readAll(); });
        s.connectToHost(QHostAddress::LocalHost, port);
        if (!QTest::qWaitFor([&] { return s.state() == QAbstractSocket::ConnectedState; }, 10000)) {
            return {};
        }
        for (const QByteArray &c : chunks) {
            s.write(c);
            (void)QTest::qWaitFor([&] { return s.bytesToWrite() == 0; }, 10000);
        }
        (void)QTest::qWaitFor([&] { return s.state() == QAbstractSocket::UnconnectedState; }, 20000);
        return got + s.readAll();
    }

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
                exchange(server.port(), {"GET /callback?session=a%2Bb&e", "mail=x%40y HTTP/1.1\r\nOrigin:  https://o.test \r\n",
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
        QVERIFY(exchange(server.port(), {"GET / HTTP/1.1\r\nX: " + filler + "\r\n\r\n"}).startsWith("HTTP/1.1 431 "));
        QVERIFY(exchange(server.port(), {"NONSENSE\r\n\r\n"}).startsWith("HTTP/1.1 400 "));
        QVERIFY(exchange(server.port(), {"GET / SPDY/3\r\n\r\n"}).startsWith("HTTP/1.1 400 "));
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
        const QByteArray got = exchange(server->port(), {"GET /callback HTTP/1.1\r\n\r\n"});
        QVERIFY(!server);
        QVERIFY2(got.endsWith("\r\n\r\n" + body), got.left(200).constData());
    }
};

QTEST_MAIN(LoopbackHttpServerTest)
#include "loopback_http_server_test.moc"
