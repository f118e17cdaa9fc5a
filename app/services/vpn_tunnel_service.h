#pragma once

// The app's only link to the client program: writes its TOML file, runs it (or the installed
// runner) as a child process, follows its state through its output lines and its exit, and
// stops it. Everything runs on the app's event loop; see vpn_tunnel_service.md for the
// order of events and who owns what.

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>

#include "services/plivane_connect_params.h"
#include "services/tunnel_stats.h"

class TunnelChildRun;

class VpnTunnelService : public QObject {
    Q_OBJECT

public:
    /// Where the service looks for its programs and files, and its time limits. The
    /// defaults (`defaultOptions()`) follow the installed layout; tests replace them.
    struct Options {
        /// Working directory of the child; the directory of the app's executable.
        QString appDir;
        /// The first of these that exists is started ...
        QStringList programCandidates;
        /// ... else this name, looked up on the search path.
        QString fallbackProgram;
        /// The first of these that exists is run with "--kill" by the stop sequence.
        QStringList killRunnerCandidates;
        /// The configuration directory; empty: $HOME (or the password database's home)
        /// + "/.config/plivane-vpn".
        QString configDir;
        /// How long a stopped child may take to end after SIGTERM before it gets SIGKILL.
        int stopGraceMs = 5000;
        /// The pause after the stop sequence.
        int settleMs = 300;
        /// Without a state line from the child, it counts as connected this long after start.
        int startupGraceMs = 3000;
        /// Period of the traffic counter reads while connected.
        int trafficPollMs = 1500;
        /// Root of the interface statistics ("/sys/class/net").
        QString interfaceStatsRoot;
    };

    /// The installed layout for the app in `appDir` (empty: the executable's directory).
    static Options defaultOptions(const QString &appDir = {});

    /// The one service of the app, created on first use with the default options.
    static VpnTunnelService &instance();

    explicit VpnTunnelService(Options options = defaultOptions(), QObject *parent = nullptr);
    /// Runs the stop sequence for a child still running (blocking), so that the client
    /// removes its routes before the app ends.
    ~VpnTunnelService() override;

    /// The latest published snapshot.
    const TunnelStats &currentStats() const { return m_stats; }
    /// The service log: at most 500 lines "[HH:MM:SS] text", oldest first.
    QStringList serviceLog() const;

    /// Yields true: no permission step is needed before a connect.
    QFuture<bool> prepare();
    /// Writes the configuration and starts the child. Yields true once the child runs and
    /// is wired; false when anything before that failed (then an `error` snapshot with the
    /// failure's text is published) or when a disconnect or a later connect overtook it.
    /// Does not wait for the connection itself.
    QFuture<bool> connect(const PlivaneConnectParams &params);
    /// Stops the child (SIGTERM, the runner's --kill, up to `stopGraceMs` for it to end,
    /// then SIGKILL to its PID only) and completes after that; the last snapshot it
    /// publishes is `disconnected`.
    QFuture<void> disconnect();
    /// Stops a client of ours that an earlier run of the app left running (the PID file
    /// names it) as a disconnect would, publishing nothing; finished at once when there is
    /// none.
    QFuture<void> stopLeftover();
    /// The last stopLeftover(); finished when none runs.
    QFuture<void> leftoverStopped() const { return m_leftoverStop; }
    /// stopListening(), then no snapshot is published any more.
    void dispose();
    /// Stops following the current child's output.
    void stopListening();

    /// The configuration file path; empty (with `error` set) when the configuration
    /// directory cannot be made.
    QString configFilePath(QString *error = nullptr) const;
    /// The program connect() starts.
    QString programPath() const;

    /// True when `line` holds "Authorization Required" while the state is not connected.
    bool isFatalError(const QString &line) const;

Q_SIGNALS:
    /// Every published snapshot, delivered after the step that published it (queued).
    void statsChanged(const TunnelStats &stats);

private:
    struct Leftover {
        qint64 pid = 0;
        QString program;
    };

    void _updateState(TunnelState state);
    void _updateStats(const TunnelStats &stats);
    void _addDesktopLogLine(const QString &text);
    void _startTrafficStats();
    void _stopTrafficStats();
    void _readTrafficCounters();
    void failConnect(const QString &failure);

    void startChild(quint64 generation, const QString &program, const QString &configPath, bool countersAllowed,
            std::function<void(bool)> done);
    void drainOutput(TunnelChildRun *run, bool fromStderr);
    void onChildLine(TunnelChildRun *run, const QString &line, bool fromStderr);
    void onChildExit(TunnelChildRun *run, int code);
    void onStartupGrace(TunnelChildRun *run);

    /// SIGTERM to `run`'s process (none: to a leftover client named by the PID file), the
    /// runner's --kill, up to stopGraceMs for it to end, SIGKILL to that PID only, the
    /// settle pause; then `done`.
    void runStopSequence(TunnelChildRun *run, std::function<void()> done);
    void runKillRunner(std::function<void()> done);
    void waitWhile(std::function<bool()> alive, int timeoutMs, std::function<void()> then);
    /// Blocking form for the end of the app.
    void stopAllBlocking();

    QString configDirectory(QString *error) const;
    QString pidFilePath() const;
    void writePidFile(const TunnelChildRun &run);
    void removePidFile(qint64 pid);
    Leftover findLeftoverClient() const;
    bool isOurClient(const Leftover &leftover) const;

    Options m_options;
    TunnelStats m_stats;
    std::deque<QString> m_log;
    bool m_closed = false;
    /// Bumped by every connect and disconnect: an older connect's later steps give up.
    quint64 m_generation = 0;
    /// The child whose lines and exit drive the state; earlier children only log.
    QPointer<TunnelChildRun> m_child;
    QTimer m_trafficTimer;
    QFuture<void> m_leftoverStop = QtFuture::makeReadyFuture();
};
