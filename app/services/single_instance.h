#pragma once

#include <optional>

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

/// One running app per user. The first start listens on a local socket in a directory only
/// the user can enter; a later start hands its connection link (or, without one, a request
/// to raise the window) to it over that socket and exits.
///
/// Wire format: the client sends one line, the link or nothing, ended by '\n'; the server
/// answers "OK\n" when it took the line, "ERR\n" when it refused it, and closes. One line per
/// connection: anything after the first line is discarded. A line longer than
/// kMaxMessageBytes, not UTF-8, or not a "plivane://" / "vl://" link is refused. A client that
/// closes after a line without '\n' gets no answer, but its line is still taken.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxMessageBytes = 64 * 1024;
    static constexpr int kHandOverTimeoutMs = 10000;

    enum class Start {
        /// This process listens now and is the running instance.
        Primary,
        /// The running instance took the link (or the raise request).
        HandedOver,
        /// The running instance refused the link or did not answer in time.
        Refused,
        /// No private socket directory, or the socket could not be made: run alone.
        Unavailable,
    };
    enum class HandOver { NoInstance, Accepted, Refused };

    /// `socketPath` empty: start() yields Unavailable.
    explicit SingleInstance(const QString &socketPath, QObject *parent = nullptr);
    ~SingleInstance() override;

    /// "plivane_mobile.socket" in $XDG_RUNTIME_DIR when that directory is private, else in
    /// "<temp>/plivane_mobile-<uid>" (made 0700 when missing); "" when neither is private.
    static QString defaultSocketPath();
    /// True for a directory (not a symbolic link) owned by this user with no access for the
    /// group or others.
    static bool isPrivateDirectory(const QString &path);

    /// Sends `link` ("" asks for the window to be raised) to the instance at `socketPath`.
    /// NoInstance when nothing listens there (no socket, or a stale one), Refused when the
    /// link holds a line break, or the instance refused the line or gave no answer within
    /// `timeoutMs`.
    static HandOver handOver(const QString &socketPath, const QString &link, int timeoutMs = kHandOverTimeoutMs);

    /// Hands `link` over to the running instance, or becomes it; a stale socket file of an
    /// instance that died is replaced.
    Start start(const QString &link);
    QString socketPath() const { return path_; }

Q_SIGNALS:
    /// A later start handed over this link.
    void linkReceived(const QString &link);
    /// A later start without a link.
    void raiseRequested();

private:
    void accept();
    void serve(QLocalSocket *socket);
    /// The link of one line, "" for a raise request; none when the line is refused.
    static std::optional<QString> message(const QByteArray &line);

    QString path_;
    QLocalServer *server_ = nullptr;
};
