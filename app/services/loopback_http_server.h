#pragma once

#include <functional>

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUrlQuery>

class QTcpServer;
class QTcpSocket;

/// A minimal HTTP/1.1 server on 127.0.0.1 for the browser sign-in's callback. It reads one
/// request head per connection (at most kMaxHeadBytes; a larger one is answered 431), hands
/// it to the handler, writes the answer with Connection: close and closes once the answer is
/// sent. Request bodies are not read. Any local process can connect: at most
/// kMaxConnections wait for their head at a time (a later one is closed at once), and one
/// whose head has not come within the idle time-out is closed.
class LoopbackHttpServer : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxHeadBytes = 16 * 1024;
    static constexpr qsizetype kMaxConnections = 16;
    static constexpr int kIdleTimeoutMs = 10000;

    struct Request {
        QByteArray method;
        QString path;
        QUrlQuery query;
        /// Header names in lower case.
        QHash<QByteArray, QByteArray> headers;
    };
    struct Response {
        int status = 404;
        QByteArray contentType;
        QByteArray body;
        QList<std::pair<QByteArray, QByteArray>> headers;
    };
    using Handler = std::function<Response(const Request &)>;

    explicit LoopbackHttpServer(Handler handler, QObject *parent = nullptr);
    ~LoopbackHttpServer() override;

    /// Listens on 127.0.0.1 at a port the system chooses. Returns false with a text in *error.
    bool listen(QString *error);
    quint16 port() const;
    /// Stops listening and drops every open connection at once.
    void close();
    /// Replaces kIdleTimeoutMs for connections accepted from now on.
    void setIdleTimeout(int ms) { idleTimeoutMs_ = ms; }

private:
    void onNewConnection();
    void onReadable(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Response &response);
    void drop(QTcpSocket *socket);

    Handler handler_;
    QTcpServer *server_;
    QHash<QTcpSocket *, QByteArray> pending_;
    int idleTimeoutMs_ = kIdleTimeoutMs;
};
