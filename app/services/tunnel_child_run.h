#pragma once

#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>

#include "services/process_line_reader.h"

/// One started client (or runner) process and everything bound to it: its line readers,
/// start-up timer, user-stop flag and what its lines told. Owned by the tunnel service;
/// deleted (later) once its process has ended.
class TunnelChildRun : public QObject {
    Q_OBJECT

public:
    explicit TunnelChildRun(QObject *parent)
            : QObject(parent)
            , process(this)
            , startupTimer(this) {
        startupTimer.setSingleShot(true);
    }

    bool running() const { return process.state() != QProcess::NotRunning; }

    QProcess process;
    QTimer startupTimer;
    ProcessLineReader outReader;
    ProcessLineReader errReader;
    QString program;
    qint64 pid = 0;
    /// Set once the service stops this child: its exit then reads as a stop.
    bool userStop = false;
    /// Cleared by stopListening(): the output is still read, but no longer followed.
    bool followOutput = true;
    /// Set by the first session-state line; the start-up timer then no longer applies.
    bool sawStateLine = false;
    /// False when the configuration puts the TUN device into another network namespace.
    bool countersAllowed = true;
    /// The TUN device the client named ("Device tun0 opened").
    QString device;
    /// The text of the client's last "Error: ..." line.
    QString lastError;
};
