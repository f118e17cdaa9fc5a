#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTest>

#include "black_hole_port.h"
#include "services/latency_probe.h"

// Latency by TCP connect against listeners on loopback.
class LatencyProbeTest : public QObject {
    Q_OBJECT

    int measure(const QString &address, int port, int timeoutMs) {
        int result = -2;
        LatencyProbe::measure(address, port, timeoutMs, this, [&](int ms) { result = ms; });
        if (!QTest::qWaitFor([&] { return result != -2; }, 60000)) {
            return -3;
        }
        return result;
    }

private Q_SLOTS:
    void localListenerAnswers() {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        int ms = measure(QStringLiteral(" 127.0.0.1 "), server.serverPort(), 10000);
        QVERIFY2(ms >= 1, qPrintable(QString::number(ms)));
        QVERIFY(server.hasPendingConnections() || server.waitForNewConnection(10000));
    }

    // The app's own work right after the start is not counted: the connect is timed off its
    // thread. A loopback connect takes well under a millisecond; it counts as at least 1.
    void busyEventLoopIsNotCounted() {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        int result = -2;
        LatencyProbe::measure(QStringLiteral("127.0.0.1"), server.serverPort(), 10000, this,
                              [&](int ms) { result = ms; });
        // The app's thread is busy (rebuilding screens, say) for 50 ms.
        const auto busyUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        while (std::chrono::steady_clock::now() < busyUntil) {
        }
        QVERIFY(QTest::qWaitFor([&] { return result != -2; }, 60000));
        QVERIFY2(result >= 1 && result < 10, qPrintable(QString::number(result)));
    }

    void unusableTargetsYieldMinusOne() {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        QCOMPARE(measure(QStringLiteral("127.0.0.1"), port, 10000), -1);
        QCOMPARE(measure(QStringLiteral("   "), 443, 10000), -1);
        QCOMPARE(measure(QStringLiteral("127.0.0.1"), 70000, 10000), -1);
    }

    // A listener whose accept queue is full drops new SYNs: the probe ends in its own
    // time-out, not in the platform's two-minute connect time-out.
    void blackHoledPortTimesOut() {
        BlackHolePort port;
        QVERIFY(port.port() != 0);

        QElapsedTimer clock;
        clock.start();
        QCOMPARE(measure(QStringLiteral("127.0.0.1"), port.port(), 1500), -1);
        QVERIFY(clock.elapsed() >= 1400);
        QVERIFY2(clock.elapsed() < 20000, "ended by the platform's connect time-out, not the probe's");
    }

    void destroyedContextGetsNoResult() {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        bool called = false;
        auto *context = new QObject;
        LatencyProbe::measure(QStringLiteral("127.0.0.1"), server.serverPort(), 5000, context,
                              [&](int) { called = true; });
        delete context;
        // a second probe on the same loop shows the loop ran past the first one's events
        QVERIFY(measure(QStringLiteral("127.0.0.1"), server.serverPort(), 10000) >= 0);
        QVERIFY(!called);
    }
};

QTEST_MAIN(LatencyProbeTest)
#include "latency_probe_test.moc"
