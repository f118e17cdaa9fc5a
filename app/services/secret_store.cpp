#include "services/secret_store.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include "services/preferences.h"

SecretStore::SecretStore()
        : SecretStore(Preferences::directory() + QStringLiteral("/secrets.json")) {
}

SecretStore::SecretStore(QString path)
        : path_(std::move(path)) {
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) {
        return;
    }
    const QJsonObject obj = QJsonDocument::fromJson(file.readAll()).object();
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (it->isString()) {
            values_.insert(it.key(), it->toString());
        }
    }
}

std::optional<QString> SecretStore::value(const QString &key) const {
    auto it = values_.find(key);
    if (it == values_.end()) {
        return std::nullopt;
    }
    return *it;
}

bool SecretStore::setValue(const QString &key, const std::optional<QString> &value, QString *error) {
    QHash<QString, QString> next = values_;
    if (value) {
        next.insert(key, *value);
    } else if (!next.remove(key)) {
        return true;
    }
    if (!write(next, error)) {
        return false;
    }
    values_ = std::move(next);
    return true;
}

bool SecretStore::write(const QHash<QString, QString> &values, QString *error) const {
    auto fail = [error](const QString &what) {
        if (error) {
            *error = what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        }
        return false;
    };
    const QString dir = QFileInfo(path_).absolutePath();
    if (!QFileInfo::exists(dir)) {
        const QByteArray d = QFile::encodeName(dir);
        QDir().mkpath(QFileInfo(dir).absolutePath());
        if (::mkdir(d.constData(), 0700) != 0 && errno != EEXIST) {
            return fail(QStringLiteral("cannot create ") + dir);
        }
    }
    QJsonObject obj;
    for (auto it = values.begin(); it != values.end(); ++it) {
        obj.insert(it.key(), it.value());
    }
    const QByteArray bytes = QJsonDocument(obj).toJson(QJsonDocument::Compact);

    // mkstemp creates the file 0600, so the secret never sits in a wider file.
    QByteArray tmpl = QFile::encodeName(path_ + QStringLiteral(".XXXXXX"));
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        return fail(QStringLiteral("cannot create a file beside ") + path_);
    }
    qsizetype done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            int saved = errno;
            ::close(fd);
            ::unlink(tmpl.constData());
            errno = saved;
            return fail(QStringLiteral("cannot write ") + path_);
        }
        done += n;
    }
    int syncError = ::fsync(fd) == 0 ? 0 : errno;
    int closeError = ::close(fd) == 0 ? 0 : errno;
    if (syncError != 0 || closeError != 0) {
        ::unlink(tmpl.constData());
        errno = syncError != 0 ? syncError : closeError;
        return fail(QStringLiteral("cannot write ") + path_);
    }
    if (::rename(tmpl.constData(), QFile::encodeName(path_).constData()) != 0) {
        int saved = errno;
        ::unlink(tmpl.constData());
        errno = saved;
        return fail(QStringLiteral("cannot replace ") + path_);
    }
    return true;
}
