/*
 * Drives the child process over a line protocol: commands go out as one JSON object per line, and
 * lines starting with PORT, OK or REQ come back. A single reader turns those lines into the port,
 * a count of acknowledgements and a list of requests, and the waiting methods watch these values
 * while the event loop runs. Check started() before using the port or setting routes.
 */
#pragma once

// A scripted backend on loopback for the app's tests: tests/fake_backend/fake_backend.py run
// as a child process. Routes are set through its standard input; every request it got is
// read back from its standard output.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

class FakeBackend {
public:
    FakeBackend() {
        proc_.setProgram(QStringLiteral("python3"));
        proc_.setArguments({QStringLiteral(VELMORA_SOURCE_DIR "/tests/fake_backend/fake_backend.py")});
        // The script's errors go straight to the test's own error output, so a Python traceback is
        // visible and cannot mix with the protocol lines.
        proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&proc_, &QProcess::readyReadStandardOutput, [this] { drain(); });
        proc_.start();
        // A started process is not yet listening, so this also waits for the PORT line, which
        // drain() receives through the event loop.
        started_ = proc_.waitForStarted(30000) && QTest::qWaitFor([this] { return port_ != 0; }, 30000);
    }

    ~FakeBackend() {
        // Closing its input tells the script that no more commands follow; it is killed if still
        // running after ten seconds.
        proc_.closeWriteChannel();
        if (!proc_.waitForFinished(10000)) {
            proc_.kill();
            proc_.waitForFinished(10000);
        }
    }

    bool started() const { return started_; }
    quint16 port() const { return port_; }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

    /// Sets the replies of "METHOD /path": each {"status", "body", "mode"}; the last repeats.
    bool route(const QString &route, const QJsonArray &replies) {
        // An OK does not say which route it confirms, so the wait is for the count to rise above
        // its value before the write. Set routes one at a time.
        const int before = oks_;
        QJsonObject cmd{{QStringLiteral("route"), route}, {QStringLiteral("replies"), replies}};
        // Compact JSON contains no raw line breaks, so the newline marks the end of the command.
        proc_.write(QJsonDocument(cmd).toJson(QJsonDocument::Compact) + '\n');
        return QTest::qWaitFor([&] { return oks_ > before; }, 15000);
    }
    bool reply(const QString &route, int status, const QByteArray &body) {
        return this->route(route, {QJsonObject{{QStringLiteral("status"), status},
                                               {QStringLiteral("body"), QString::fromUtf8(body)}}});
    }
    bool hang(const QString &route) { return this->route(route, {QJsonObject{{QStringLiteral("mode"), "hang"}}}); }

    /// Every request so far: {"method", "target", "path", "headers", "body"}.
    const QList<QJsonObject> &requests() const { return requests_; }
    QList<QJsonObject> requestsTo(const QString &path) const {
        QList<QJsonObject> out;
        for (const QJsonObject &r : requests_) {
            if (r.value(QStringLiteral("path")).toString() == path) {
                out.append(r);
            }
        }
        return out;
    }
    // Counts requests to all paths since the start, as the list is never cleared. After three
    // requests, waiting for one more takes a count of 4.
    bool waitForRequests(qsizetype count, int timeoutMs = 20000) {
        return QTest::qWaitFor([&] { return requests_.size() >= count; }, timeoutMs);
    }
    // A missing body, or one that is not a JSON object, gives an empty object.
    static QJsonObject body(const QJsonObject &request) {
        return QJsonDocument::fromJson(request.value(QStringLiteral("body")).toString().toUtf8()).object();
    }

private:
    void drain() {
        buffer_ += proc_.readAllStandardOutput();
        qsizetype nl;
        // Output arrives in arbitrary pieces, so an unfinished line stays in the buffer. "PORT 80"
        // followed by "81\n" yields 8081 once the newline is there.
        while ((nl = buffer_.indexOf('\n')) >= 0) {
            QByteArray line = buffer_.left(nl);
            buffer_.remove(0, nl + 1);
            if (line.startsWith("PORT ")) {
                port_ = quint16(line.mid(5).toUInt());
            } else if (line == "OK") {
                ++oks_;
            } else if (line.startsWith("REQ ")) {
                requests_.append(QJsonDocument::fromJson(line.mid(4)).object());
            }
        }
    }

    QProcess proc_;
    QByteArray buffer_;
    quint16 port_ = 0;
    int oks_ = 0;
    bool started_ = false;
    QList<QJsonObject> requests_;
};
