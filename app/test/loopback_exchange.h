#pragma once

// One HTTP exchange with a server on this thread's event loop: sends the chunks one loop turn
// apart and collects everything until the server closes the connection.

#include <QTcpSocket>
#include <QTest>

inline QByteArray loopbackExchange(quint16 port, const QList<QByteArray> &chunks) {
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
