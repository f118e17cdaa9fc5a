#include "services/single_instance.h"

#include <memory>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStringDecoder>

#include "services/link_source.h"

namespace {

constexpr char kSocketName[] = "plivane_mobile.socket";

// The line a connection has sent so far; done once it was taken or refused.
struct Incoming {
    QByteArray line;
    bool done = false;
};

} // namespace

SingleInstance::SingleInstance(const QString &socketPath, QObject *parent) : QObject(parent), path_(socketPath) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::isPrivateDirectory(const QString &path) {
    struct stat st {};
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        return false;
    }
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

QString SingleInstance::defaultSocketPath() {
    const QString runtime = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && isPrivateDirectory(runtime)) {
        return runtime + QLatin1Char('/') + QLatin1String(kSocketName);
    }
    const QString own = QDir::tempPath() + QStringLiteral("/plivane_mobile-") + QString::number(::geteuid());
    // An existing entry of that name is used only when it passes the same check.
    ::mkdir(QFile::encodeName(own).constData(), 0700);
    if (isPrivateDirectory(own)) {
        return own + QLatin1Char('/') + QLatin1String(kSocketName);
    }
    return QString();
}

SingleInstance::HandOver SingleInstance::handOver(const QString &socketPath, const QString &link, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(timeoutMs)) {
        return HandOver::NoInstance;
    }
    if (link.contains(u'\n')) {
        return HandOver::Refused; // the line would end inside the link
    }
    socket.write(link.toUtf8() + '\n');
    QByteArray answer;
    while (!answer.contains('\n') && answer.size() < 16) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(timeoutMs)) {
            break;
        }
        answer += socket.read(16 - answer.size());
    }
    socket.abort();
    return answer.startsWith("OK\n") ? HandOver::Accepted : HandOver::Refused;
}

SingleInstance::Start SingleInstance::start(const QString &link) {
    if (path_.isEmpty()) {
        return Start::Unavailable;
    }
    auto handed = [&]() -> std::optional<Start> {
        switch (handOver(path_, link)) {
        case HandOver::Accepted:
            return Start::HandedOver;
        case HandOver::Refused:
            return Start::Refused;
        case HandOver::NoInstance:
            break;
        }
        return std::nullopt;
    };
    if (auto s = handed()) {
        return *s;
    }
    auto server = std::make_unique<QLocalServer>(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path_)) {
        if (server->serverError() != QAbstractSocket::AddressInUseError) {
            return Start::Unavailable;
        }
        // Another start may have won the race since; else the file is left by a dead one.
        if (auto s = handed()) {
            return *s;
        }
        QLocalServer::removeServer(path_);
        if (!server->listen(path_)) {
            return Start::Unavailable;
        }
    }
    server_ = server.release();
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
    return Start::Primary;
}

void SingleInstance::accept() {
    while (QLocalSocket *socket = server_->nextPendingConnection()) {
        serve(socket);
    }
}

void SingleInstance::serve(QLocalSocket *socket) {
    // The socket holds no more than one line of the largest size plus the byte that shows it
    // is too long.
    socket->setReadBufferSize(kMaxMessageBytes + 1);
    auto in = std::make_shared<Incoming>();
    auto read = [this, socket, in](bool closed) {
        if (in->done) {
            if (!closed) {
                socket->readAll(); // past the one line
            }
            return;
        }
        in->line += socket->read(kMaxMessageBytes + 1 - in->line.size());
        qsizetype end = in->line.indexOf('\n');
        if (end < 0 && in->line.size() <= kMaxMessageBytes && !closed) {
            return;
        }
        in->done = true;
        if (end < 0) {
            if (in->line.isEmpty()) {
                return; // connected and closed without a word
            }
            // A line the peer closed without '\n' still counts; one too long does not.
            end = in->line.size() <= kMaxMessageBytes ? in->line.size() : -1;
        }
        const std::optional<QString> text = end < 0 ? std::nullopt : message(in->line.left(end));
        in->line.clear();
        // Answered before the link is handled: a handler may end this object and its sockets.
        if (!closed) {
            socket->write(text ? "OK\n" : "ERR\n");
            socket->disconnectFromServer();
        }
        if (!text) {
            return;
        }
        if (text->isEmpty()) {
            Q_EMIT raiseRequested();
        } else {
            Q_EMIT linkReceived(*text);
        }
    };
    connect(socket, &QLocalSocket::readyRead, this, [read] { read(false); });
    connect(socket, &QLocalSocket::disconnected, this, [socket, read] {
        socket->deleteLater();
        read(true);
    });
    if (socket->bytesAvailable() > 0) {
        read(false);
    }
}

std::optional<QString> SingleInstance::message(const QByteArray &line) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(line);
    if (utf8.hasError() || (!text.isEmpty() && (!LinkSource::isAppLink(text) || text != text.trimmed()))) {
        return std::nullopt;
    }
    return text;
}
