/*
 * Keeps string values in memory, loaded once from a JSON file at construction, and rewrites that
 * whole file on each change. Reads are served from memory alone, so a later change of the file by
 * another process is not seen.
 */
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
#include "services/private_file.h"

SecretStore::SecretStore()
        : SecretStore(Preferences::directory() + QStringLiteral("/secrets.json")) {
}

SecretStore::SecretStore(QString path)
        : path_(std::move(path)) {
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) {
        return;
    }
    // Content that does not parse as a JSON object gives an empty one, hence an empty store;
    // entries that are not strings are skipped.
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
    // The change is made on a copy that replaces values_ only after the write succeeds, so memory
    // never holds a value the file lacks.
    QHash<QString, QString> next = values_;
    if (value) {
        next.insert(key, *value);
    } else if (!next.remove(key)) {
        // Removing a key that is not there succeeds without touching the file.
        return true;
    }
    if (!write(next, error)) {
        return false;
    }
    values_ = std::move(next);
    return true;
}

bool SecretStore::write(const QHash<QString, QString> &values, QString *error) const {
    // Reads errno, so it must be called straight after the failing call.
    auto fail = [error](const QString &what) {
        if (error) {
            *error = what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        }
        return false;
    };
    const QString dir = QFileInfo(path_).absolutePath();
    if (!QFileInfo::exists(dir)) {
        const QByteArray d = QFile::encodeName(dir);
        // Only the parents are made by mkpath(); the last directory is made by mkdir() to give it
        // mode 0700. EEXIST is accepted because another process may create it in between.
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

    if (!writePrivateFile(path_, bytes)) {
        return fail(QStringLiteral("cannot write ") + path_);
    }
    return true;
}
