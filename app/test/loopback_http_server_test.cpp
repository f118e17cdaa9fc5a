/*
 * Runs a LoopbackHttpServer against real sockets on the loopback address. Each test builds a
 * server around a handler lambda, makes it listen, then sends raw bytes through loopbackExchange,
 * which hands back the reply, or through a QTcpSocket whose state it watches. Where a test counts
 * handler calls, the count tells an answered request from one turned away before the handler.
 * Waits go through QTest::qWaitFor, which keeps the event loop turning so that socket events are
 * delivered.
 */
#include <memory>
#include <vector>

#include <QPointer>
#include <QTcpSocket>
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
        // The three pieces cut the head inside the parameter name "email" and before the closing
        // blank line, so the request can be parsed only from the joined bytes.
        const QByteArray got =
                loopbackExchange(server.port(), {"GET /callback?session=a%2Bb&e", "mail=x%40y HTTP/1.1\r\nOrigin:  https://o.test \r\n",
                                         "\r\n"});
        QCOMPARE(calls, 1);
        QCOMPARE(seen.method, QByteArray("GET"));
        QCOMPARE(seen.path, QStringLiteral("/callback"));
        // %2B must come out as a plus sign; a form-style decoder that turns plus into a blank
        // would give "a b".
        QCOMPARE(seen.query.queryItemValue("session", QUrl::FullyDecoded), QStringLiteral("a+b"));
        QCOMPARE(seen.query.queryItemValue("email", QUrl::FullyDecoded), QStringLiteral("x@y"));
        // Sent as "Origin" with blanks on both sides of the value: it is found by its lower-case
        // name and without those blanks.
        QCOMPARE(seen.headers.value("origin"), QByteArray("https://o.test"));
        QVERIFY(got.startsWith("HTTP/1.1 200 OK\r\n"));
        QVERIFY(got.contains("\r\nX-Test: 1\r\n"));
        // The handler sets no length; 5 is the size of "hello".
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
        // Four times the limit, so the header line breaks the bound wherever the server checks it.
        const QByteArray filler(LoopbackHttpServer::kMaxHeadBytes * 4, 'a');
        QVERIFY(loopbackExchange(server.port(), {"GET / HTTP/1.1\r\nX: " + filler + "\r\n\r\n"}).startsWith("HTTP/1.1 431 "));
        QVERIFY(loopbackExchange(server.port(), {"NONSENSE\r\n\r\n"}).startsWith("HTTP/1.1 400 "));
        // Three words in the right places are not enough: the protocol word must be HTTP.
        QVERIFY(loopbackExchange(server.port(), {"GET / SPDY/3\r\n\r\n"}).startsWith("HTTP/1.1 400 "));
        QCOMPARE(calls, 0);
    }

    // Any local process can connect: connections waiting for their head are bounded in number
    // and in time, so the sign-in's callback still gets through.
    void waitingConnectionsAreBounded() {
        int calls = 0;
        LoopbackHttpServer server([&](const LoopbackHttpServer::Request &) {
            ++calls;
            return LoopbackHttpServer::Response{200, "text/plain", "ok", {}};
        });
        // Ten minutes, far past the end of the test, so that the idle limit closes none of the
        // held sockets and the count limit alone is at work.
        server.setIdleTimeout(600000);
        QVERIFY(server.listen(nullptr));
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        auto open = [&] {
            auto s = std::make_unique<QTcpSocket>();
            s->connectToHost(QHostAddress::LocalHost, server.port());
            return QTest::qWaitFor([&] { return s->state() == QAbstractSocket::ConnectedState; }, 10000)
                    ? std::move(s)
                    : nullptr;
        };
        for (qsizetype i = 0; i < LoopbackHttpServer::kMaxConnections; ++i) {
            idle.push_back(open());
            QVERIFY(idle.back());
        }
        // One more is closed without an answer; the ones held stay.
        QTcpSocket extra;
        extra.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(QTest::qWaitFor([&] { return extra.state() == QAbstractSocket::UnconnectedState; }, 10000));
        QCOMPARE(extra.readAll(), QByteArray());
        QCOMPARE(idle.front()->state(), QAbstractSocket::ConnectedState);
        // A place given up is taken again.
        idle.front()->abort();
        // Tried again until it succeeds, as the server may not have noticed the aborted socket
        // yet. A turned-away attempt does not reach the handler, so the count is still 1
        // afterwards.
        QVERIFY(QTest::qWaitFor([&] {
            return loopbackExchange(server.port(), {"GET /cb HTTP/1.1\r\n\r\n"}).startsWith("HTTP/1.1 200 ");
        }, 20000));
        QCOMPARE(calls, 1);
    }

    void idleConnectionIsClosed() {
        LoopbackHttpServer server([](const LoopbackHttpServer::Request &) { return LoopbackHttpServer::Response{}; });
        server.setIdleTimeout(200);
        QVERIFY(server.listen(nullptr));
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(QTest::qWaitFor([&] { return s.state() == QAbstractSocket::ConnectedState; }, 10000));
        // The blank line that ends a head is missing, so no answer can come and the 200 ms limit
        // has to close the connection.
        s.write("GET / HTTP/1.1\r\n");
        QVERIFY(QTest::qWaitFor([&] { return s.state() == QAbstractSocket::UnconnectedState; }, 20000));
        QCOMPARE(s.readAll(), QByteArray());
    }

    // The sign-in closes and destroys its server as soon as the callback came: the answer
    // already accepted for that connection still arrives whole.
    void answerSurvivesTheServer() {
        const QByteArray body(4096, 'p');
        QPointer<LoopbackHttpServer> server;
        server = new LoopbackHttpServer([&](const LoopbackHttpServer::Request &) {
            // The zero timer fires once the handler has returned and the event loop runs again;
            // deleting the server inside its own handler would destroy an object whose code is
            // still running.
            QTimer::singleShot(0, [&] {
                server->close();
                delete server;
            });
            return LoopbackHttpServer::Response{200, "text/html", body, {}};
        });
        QVERIFY(server->listen(nullptr));
        const QByteArray got = loopbackExchange(server->port(), {"GET /callback HTTP/1.1\r\n\r\n"});
        // The QPointer turned null by itself, which shows that the server was gone by the time the
        // exchange ended.
        QVERIFY(!server);
        QVERIFY2(got.endsWith("\r\n\r\n" + body), got.left(200).constData());
    }
};

QTEST_MAIN(LoopbackHttpServerTest)
#include "loopback_http_server_test.moc"
