#pragma once

#include <optional>

#include <QHash>
#include <QString>

/// Values that must not sit in the clear beside the other preferences (the connection key
/// and the connection configuration, which holds the VPN password). They live in a JSON file
/// of their own that only the user can read and write (mode 0600, in a 0700 directory when
/// the store creates it), replaced as a whole on every change.
class SecretStore {
public:
    /// The store in Preferences::directory() + "/secrets.json".
    SecretStore();
    explicit SecretStore(QString path);

    const QString &path() const { return path_; }

    /// The stored value, or none. A missing or unreadable file holds nothing.
    std::optional<QString> value(const QString &key) const;
    /// Stores the value, or removes the key when none. Returns false with a text in *error
    /// when the file cannot be written; the value is then not kept in memory either.
    bool setValue(const QString &key, const std::optional<QString> &value, QString *error = nullptr);

private:
    bool write(const QHash<QString, QString> &values, QString *error) const;

    QString path_;
    QHash<QString, QString> values_;
};
