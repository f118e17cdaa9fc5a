#pragma once

#include <optional>

#include <QObject>
#include <QString>

/// Custom-scheme links handed to the app: the one it was started with and those delivered
/// while it runs. The app root feeds it; holders subscribe to linkReceived.
class LinkSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    void setInitialLink(const QString &link) { initial_ = link; }
    /// The link the app was started with, if any.
    std::optional<QString> initialLink() const { return initial_; }
    /// Hands a link over to the subscribers.
    void deliver(const QString &link) { Q_EMIT linkReceived(link); }
    void reportError(const QString &error) { Q_EMIT linkError(error); }

Q_SIGNALS:
    void linkReceived(const QString &link);
    void linkError(const QString &error);

private:
    std::optional<QString> initial_;
};
