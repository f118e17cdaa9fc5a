/*
 * Accepts TCP connections on the loopback address, collects bytes from each until the blank line
 * that ends an HTTP request head, and passes the parsed head to a callback whose result is written
 * back. A socket stays in pending_ from acceptance until it is answered, dropped or disconnected,
 * and that map decides whether its bytes and its timer still count. Answering releases the socket
 * from the server, so close() ends only the sockets still in pending_.
 */
#include "services/loopback_http_server.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace {

// A status not listed here gets a filler phrase; clients go by the number.
QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 431:
        return "Request Header Fields Too Large";
    default:
        return "Status";
    }
}

// Parses "METHOD target HTTP/1.x" and the header lines; false on a malformed head.
bool parseHead(const QByteArray &head, LoopbackHttpServer::Request *out) {
    // Splitting at LF leaves the CR on each line; the trimmed() calls below take it off.
    QList<QByteArray> lines = head.split('\n');
    if (lines.isEmpty()) {
        return false;
    }
    // "GET /cb?x=1 HTTP/1.1" gives exactly three parts; a doubled space gives an empty fourth one
    // and fails the check.
    QList<QByteArray> parts = lines.first().trimmed().split(' ');
    if (parts.size() != 3 || !parts[2].startsWith("HTTP/1.")) {
        return false;
    }
    out->method = parts[0];
    QUrl target = QUrl::fromEncoded(parts[1]);
    if (!target.isValid()) {
        return false;
    }
    out->path = target.path();
    out->query = QUrlQuery(target);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i].trimmed();
        qsizetype colon = line.indexOf(':');
        // Skips a line without a colon or with nothing before it, rather than refusing the whole
        // head.
        if (colon <= 0) {
            continue;
        }
        // Names are lowered so that lookups need not care about case; a repeated header keeps its
        // last value.
        out->headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    return true;
}

} // namespace

LoopbackHttpServer::LoopbackHttpServer(Handler handler, QObject *parent)
        : QObject(parent)
        , handler_(std::move(handler))
        , server_(new QTcpServer(this)) {
    connect(server_, &QTcpServer::newConnection, this, &LoopbackHttpServer::onNewConnection);
}

LoopbackHttpServer::~LoopbackHttpServer() {
    close();
}

bool LoopbackHttpServer::listen(QString *error) {
    if (!server_->listen(QHostAddress::LocalHost, 0)) {
        if (error) {
            *error = server_->errorString();
        }
        return false;
    }
    return true;
}

quint16 LoopbackHttpServer::port() const {
    return server_->serverPort();
}

void LoopbackHttpServer::close() {
    server_->close();
    // Iterates over a copy of the keys, since drop() removes entries from pending_.
    const auto sockets = pending_.keys();
    for (QTcpSocket *s : sockets) {
        drop(s);
    }
}

void LoopbackHttpServer::drop(QTcpSocket *socket) {
    pending_.remove(socket);
    // Disconnected before abort(), which would otherwise run the disconnected handler of
    // onNewConnection() for a socket already being dropped.
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void LoopbackHttpServer::onNewConnection() {
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket *socket = server_->nextPendingConnection()) {
        if (pending_.size() >= kMaxConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Qt reads no more than this ahead of us, so a client cannot make it hold more.
        socket->setReadBufferSize(kMaxHeadBytes + 1);
        pending_.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            pending_.remove(socket);
            socket->deleteLater();
        });
        // A connection that sends no whole head in time gives its place up.
        auto *idle = new QTimer(socket);
        idle->setSingleShot(true);
        connect(idle, &QTimer::timeout, this, [this, socket] {
            // The timer can still fire for a socket that was answered but not yet deleted; that
            // one must be left to finish sending.
            if (pending_.contains(socket)) {
                drop(socket);
            }
        });
        idle->start(idleTimeoutMs_);
    }
}

void LoopbackHttpServer::onReadable(QTcpSocket *socket) {
    auto it = pending_.find(socket);
    if (it == pending_.end()) {
        socket->readAll();
        return;
    }
    // Only what still fits under the bound is taken in, so the buffer never exceeds it.
    it->append(socket->read(kMaxHeadBytes + 1 - it->size()));
    // The search covers the whole buffer, so a blank line split across two reads is found. With
    // 16380 bytes held, at most 5 more are read; 16385 bytes without a blank line exceed the bound
    // of 16384 and get 431.
    qsizetype end = it->indexOf("\r\n\r\n");
    if (end < 0 && it->size() > kMaxHeadBytes) {
        answer(socket, Response{431, "text/plain", "request head too large\n", {}});
        return;
    }
    if (end < 0) {
        return;
    }
    Request request;
    bool ok = parseHead(it->left(end), &request);
    if (!ok) {
        answer(socket, Response{400, "text/plain", "bad request\n", {}});
        return;
    }
    // The handler may destroy this server or the socket; the guarded pointers then turn null and
    // no member is touched afterwards.
    QPointer<LoopbackHttpServer> self(this);
    QPointer<QTcpSocket> alive(socket);
    Response response = handler_(request);
    if (self && alive) {
        answer(socket, response);
    }
}

void LoopbackHttpServer::answer(QTcpSocket *socket, const Response &response) {
    // The connection is done with once answered: later bytes are ignored.
    pending_.remove(socket);
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    if (!response.contentType.isEmpty()) {
        out += "Content-Type: " + response.contentType + "\r\n";
    }
    for (const auto &[name, value] : response.headers) {
        out += name + ": " + value + "\r\n";
    }
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += response.body;
    // The answered connection no longer belongs to the server: closing or destroying the
    // server right after an answer must not drop the answer's bytes.
    socket->disconnect(this);
    // Without a parent the socket outlives the server, so it must delete itself, whether the
    // connection ends normally or by an error.
    socket->setParent(nullptr);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::errorOccurred, socket, &QObject::deleteLater);
    socket->write(out);
    // Closes only after the queued bytes are written, unlike abort() in drop().
    socket->disconnectFromHost();
}
