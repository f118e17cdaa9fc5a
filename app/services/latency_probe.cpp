#include "services/latency_probe.h"

#include <chrono>
#include <unordered_map>

#include <QCoreApplication>
#include <QPointer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

namespace {

/// Lives on the app's thread: keeps who waits for each measurement and hands the result
/// over there, so that the worker never touches a caller's object.
class LatencyResults : public QObject {
public:
    quint64 add(QObject *context, std::function<void(int)> done) {
        const quint64 id = ++lastId_;
        waiting_.emplace(id, Waiting{QPointer<QObject>(context), std::move(done)});
        return id;
    }

    void deliver(quint64 id, int ms) {
        auto it = waiting_.find(id);
        if (it == waiting_.end()) {
            return;
        }
        Waiting w = std::move(it->second);
        waiting_.erase(it);
        if (w.context) {
            w.done(ms);
        }
    }

private:
    struct Waiting {
        QPointer<QObject> context;
        std::function<void(int)> done;
    };
    std::unordered_map<quint64, Waiting> waiting_;
    quint64 lastId_ = 0;
};

/// Lives on the worker thread: runs the connects and times them there, away from the app's
/// event loop, whose work would otherwise count as latency.
class ProbeHost : public QObject {
public:
    explicit ProbeHost(LatencyResults *results)
            : results_(results) {}

    void start(quint64 id, const QString &host, quint16 port, int timeoutMs) {
        auto *socket = new QTcpSocket(this);
        auto *timer = new QTimer(socket);
        timer->setSingleShot(true);
        const auto begun = std::chrono::steady_clock::now();
        auto settle = [this, socket, timer, id](int ms) {
            // The first of connected, error and time-out settles it.
            timer->stop();
            timer->disconnect(this);
            socket->disconnect(this);
            socket->abort();
            socket->deleteLater();
            LatencyResults *results = results_;
            QMetaObject::invokeMethod(results, [results, id, ms] { results->deliver(id, ms); }, Qt::QueuedConnection);
        };
        QObject::connect(socket, &QTcpSocket::connected, this, [settle, begun] {
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - begun);
            // 0 reads as unknown: an answer within the first millisecond counts as 1.
            settle(int(std::max<qint64>(1, took.count())));
        });
        QObject::connect(socket, &QTcpSocket::errorOccurred, this, [settle] { settle(-1); });
        QObject::connect(timer, &QTimer::timeout, this, [settle] { settle(-1); });
        timer->start(timeoutMs);
        socket->connectToHost(host, port);
    }

private:
    LatencyResults *results_;
};

/// The worker thread and its two ends; made on first use, ended with the application.
struct LatencyWorker {
    QThread thread;
    LatencyResults results;
    ProbeHost *host = nullptr;

    static LatencyWorker *&instance() {
        static LatencyWorker *worker = nullptr;
        return worker;
    }

    static LatencyWorker &get() {
        LatencyWorker *&w = instance();
        if (w == nullptr) {
            w = new LatencyWorker;
            w->thread.setObjectName(QStringLiteral("latency"));
            w->host = new ProbeHost(&w->results);
            w->host->moveToThread(&w->thread);
            QObject::connect(&w->thread, &QThread::finished, w->host, &QObject::deleteLater);
            w->thread.start();
            qAddPostRoutine([] {
                LatencyWorker *&worker = instance();
                worker->thread.quit();
                worker->thread.wait();
                delete worker;
                worker = nullptr;
            });
        }
        return *w;
    }
};

} // namespace

namespace LatencyProbe {

void measure(const QString &address, int port, int timeoutMs, QObject *context, std::function<void(int)> done) {
    const QString host = address.trimmed();
    if (host.isEmpty() || port > 65535) {
        QMetaObject::invokeMethod(context, [done = std::move(done)] { done(-1); }, Qt::QueuedConnection);
        return;
    }
    LatencyWorker &worker = LatencyWorker::get();
    const quint64 id = worker.results.add(context, std::move(done));
    ProbeHost *probes = worker.host;
    const quint16 p = quint16(port <= 0 ? 443 : port);
    QMetaObject::invokeMethod(
            probes, [probes, id, host, p, timeoutMs] { probes->start(id, host, p, timeoutMs); }, Qt::QueuedConnection);
}

} // namespace LatencyProbe
