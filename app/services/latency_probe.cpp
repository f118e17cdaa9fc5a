#include "services/latency_probe.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>

namespace {

// One measurement; the first of connected, error and time-out settles it, and it deletes
// itself from the event loop. A child of the caller's context, so it goes with it.
class Probe : public QObject {
public:
    Probe(QObject *context, std::function<void(int)> done)
            : QObject(context)
            , done_(std::move(done)) {
        timer_.setSingleShot(true);
        QObject::connect(&socket_, &QTcpSocket::connected, this, [this] { settle(int(clock_.elapsed())); });
        QObject::connect(&socket_, &QTcpSocket::errorOccurred, this, [this] { settle(-1); });
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { settle(-1); });
    }

    void start(const QString &host, quint16 port, int timeoutMs) {
        timer_.start(timeoutMs);
        clock_.start();
        socket_.connectToHost(host, port);
    }

private:
    void settle(int ms) {
        if (settled_) {
            return;
        }
        settled_ = true;
        timer_.stop();
        socket_.disconnect(this);
        socket_.abort();
        deleteLater();
        QMetaObject::invokeMethod(parent(), [done = std::move(done_), ms] { done(ms); }, Qt::QueuedConnection);
    }

    QTcpSocket socket_;
    QTimer timer_;
    QElapsedTimer clock_;
    std::function<void(int)> done_;
    bool settled_ = false;
};

} // namespace

namespace LatencyProbe {

void measure(const QString &address, int port, int timeoutMs, QObject *context, std::function<void(int)> done) {
    const QString host = address.trimmed();
    if (host.isEmpty() || port > 65535) {
        QMetaObject::invokeMethod(context, [done = std::move(done)] { done(-1); }, Qt::QueuedConnection);
        return;
    }
    auto *probe = new Probe(context, std::move(done));
    probe->start(host, quint16(port <= 0 ? 443 : port), timeoutMs);
}

} // namespace LatencyProbe
