#pragma once

#include <QObject>

class QSocketNotifier;

/// Turns SIGTERM, SIGINT and SIGHUP (a logout, Ctrl+C, a closed terminal) into
/// QCoreApplication::quit() on the event loop, so that the app ends through its quit path,
/// which stops the client. The handler only writes the signal's number to a pipe; the loop
/// reads it. One instance at a time; the default handlers come back when it is destroyed.
class QuitSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitSignals(QObject *parent = nullptr);
    ~QuitSignals() override;

    /// False when the pipe or a handler could not be set up.
    bool installed() const { return m_notifier != nullptr; }

Q_SIGNALS:
    /// Emitted with the signal's number just before quit() is called.
    void received(int signal);

private:
    void drain();

    QSocketNotifier *m_notifier = nullptr;
    /// This instance made the pipe (and so closes it).
    bool m_owner = false;
};
