/*
 * Runs the VPN client as a child process and turns its output into a state, an error text and
 * traffic figures, published through statsChanged. connect writes the configuration, stops the
 * client that ran before and then starts the new child; disconnect uses the same stop sequence.
 * These stages are chained through callbacks, and a generation number tells a late callback that a
 * newer request replaced its own. m_child names the run whose output and exit may change the
 * state, so it is cleared before that run is stopped. A PID file lets a later start of the app
 * find a client left behind.
 */
#include "services/vpn_tunnel_service.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QRegularExpression>
#include <QTime>
#include <QtDebug>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "services/app_logger.h"
#include "services/log_text.h"
#include "services/private_file.h"
#include "services/tunnel_child_run.h"
#include "services/tunnel_config_text.h"

namespace {

constexpr size_t SERVICE_LOG_LINES = 500;
/// A runner whose --kill hangs is itself killed after this long.
constexpr int RUNNER_GUARD_MS = 10000;
// Interval at which waitWhile looks whether a stopping client is gone.
constexpr int STOP_POLL_MS = 50;

const QString CONFIG_FILE_NAME = QStringLiteral("vpn_client.toml");
const QString PID_FILE_NAME = QStringLiteral("plivane_client.pid");
const QString DECODE_FAILURE = QStringLiteral("Exception: Failed to parse or decode connection configuration");

/// How a session-state name of the client shows.
struct StateLineRow {
    const char *name;
    TunnelState state;
};
// Recovery and waiting for a network show as connecting, because the client is still working on
// the tunnel. A name absent from this table changes no state.
constexpr std::array<StateLineRow, 6> STATE_LINES{{
        {"VPN_SS_DISCONNECTED", TunnelState::disconnected},
        {"VPN_SS_CONNECTING", TunnelState::connecting},
        {"VPN_SS_CONNECTED", TunnelState::connected},
        {"VPN_SS_WAITING_RECOVERY", TunnelState::connecting},
        {"VPN_SS_RECOVERING", TunnelState::connecting},
        {"VPN_SS_WAITING_FOR_NETWORK", TunnelState::connecting},
}};

QString systemError(int error) {
    return QString::fromLocal8Bit(strerror(error));
}

/// $HOME, else the home of the password database's entry for our user; empty when neither.
QString homeDirectory() {
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty()) {
        return home;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no limit, hence the fallback size. The strings of
    // the entry point into this buffer, so the directory is converted before it goes out of scope.
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry{};
    passwd *result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr
            && result->pw_dir != nullptr) {
        return QFile::decodeName(result->pw_dir);
    }
    return {};
}

/// Writes `data` to `path` as a file only the user can read.
bool writePrivateFile(const QString &path, const QByteArray &data, QString *error) {
    // The leading colons pick the global function of the same name; this wrapper adds the message,
    // built from the errno that the failed call left.
    if (!::writePrivateFile(path, data)) {
        *error = QStringLiteral("Cannot write %1: %2").arg(path, systemError(errno));
        return false;
    }
    return true;
}

/// A network interface name that is safe as a path component.
bool isInterfaceName(const QString &name) {
    static const QRegularExpression NAME(QStringLiteral("^[A-Za-z0-9_.-]{1,15}$"));
    // Both dot names match the pattern, but as a path component they would lead out of the
    // interface's own folder. The pattern itself admits no slash.
    return NAME.match(name).hasMatch() && name != u"." && name != u"..";
}

std::optional<qint64> readCounter(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    bool ok = false;
    qint64 value = file.readAll().trimmed().toLongLong(&ok);
    // Text that is not a number gives no value, so it cannot be mistaken for a counter of zero.
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

/// True when `toml` moves the TUN device into a network namespace (a `netns` key in
/// [listener.tun]): its counters are not visible here.
bool movesDeviceToNamespace(const QString &toml) {
    // A scan by lines, not a TOML parser: any line that starts with a bracket opens or closes the
    // section. In it, "netns = x" and "netns=x" match, while "netns_id = x" does not, because an
    // equals sign must follow the first five characters.
    bool inTun = false;
    for (const QString &line : toml.split(u'\n')) {
        const QString t = line.trimmed();
        if (t.startsWith(u'[')) {
            inTun = t == u"[listener.tun]";
        } else if (inTun && t.startsWith(u"netns") && t.mid(5).trimmed().startsWith(u'=')) {
            return true;
        }
    }
    return false;
}

template <typename T>
void finishPromise(const std::shared_ptr<QPromise<T>> &promise, T value) {
    promise->addResult(value);
    promise->finish();
}

} // namespace

VpnTunnelService::Options VpnTunnelService::defaultOptions(const QString &appDir) {
    Options o;
    o.appDir = appDir.isEmpty() ? QCoreApplication::applicationDirPath() : appDir;
    // The order is the preference, as programPath takes the first path that exists: runner before
    // client, and the app's own folder before the installed one.
    o.programCandidates = {o.appDir + QStringLiteral("/plivane_runner"), QStringLiteral("/opt/plivane-vpn/plivane_runner"),
            o.appDir + QStringLiteral("/plivane_client"), QStringLiteral("/opt/plivane-vpn/plivane_client")};
    // A bare name without a folder, so QProcess looks it up in PATH.
    o.fallbackProgram = QStringLiteral("plivane_runner");
    o.killRunnerCandidates = {QStringLiteral("/opt/plivane-vpn/plivane_runner"),
            QStringLiteral("/usr/local/bin/plivane_runner"), o.appDir + QStringLiteral("/plivane_runner")};
    o.interfaceStatsRoot = QStringLiteral("/sys/class/net");
    return o;
}

VpnTunnelService &VpnTunnelService::instance() {
    // The application object owns the service and deletes it. The QPointer then turns null instead
    // of keeping the address of a deleted object.
    static QPointer<VpnTunnelService> service;
    if (service.isNull()) {
        service = new VpnTunnelService(defaultOptions(), QCoreApplication::instance());
    }
    return *service;
}

VpnTunnelService::VpnTunnelService(Options options, QObject *parent)
        : QObject(parent)
        , m_options(std::move(options))
        , m_trafficTimer(this) {
    // Registered so that the statistics can travel through queued signal connections.
    qRegisterMetaType<TunnelStats>();
    if (m_options.interfaceStatsRoot.isEmpty()) {
        m_options.interfaceStatsRoot = QStringLiteral("/sys/class/net");
    }
    QObject::connect(&m_trafficTimer, &QTimer::timeout, this, &VpnTunnelService::_readTrafficCounters);
    if (QCoreApplication *app = QCoreApplication::instance()) {
        // The children are stopped on quitting and again from the destructor; the second call
        // finds none running and returns early.
        QObject::connect(app, &QCoreApplication::aboutToQuit, this, &VpnTunnelService::stopAllBlocking);
    }
}

VpnTunnelService::~VpnTunnelService() {
    stopAllBlocking();
}

QStringList VpnTunnelService::serviceLog() const {
    return QStringList(m_log.begin(), m_log.end());
}

QFuture<bool> VpnTunnelService::prepare() {
    return QtFuture::makeReadyFuture(true);
}

QString VpnTunnelService::configDirectory(QString *error) const {
    if (!m_options.configDir.isEmpty()) {
        return m_options.configDir;
    }
    const QString home = homeDirectory();
    if (home.isEmpty()) {
        if (error != nullptr) {
            *error = QStringLiteral("Cannot find the home directory");
        }
        return {};
    }
    return home + QStringLiteral("/.config/plivane-vpn");
}

// Creates the directory as a side effect, so callers that only compare the path create it too.
// Returns an empty path on failure, with the reason in error if the caller passed one.
QString VpnTunnelService::configFilePath(QString *error) const {
    QString failure;
    const QString dir = configDirectory(&failure);
    if (!dir.isEmpty()) {
        const QByteArray native = QFile::encodeName(dir);
        QDir().mkpath(QFileInfo(dir).absolutePath());
        // Only the last folder is made with mkdir, which gives it access for the user alone from
        // the start; its parents come from mkpath. An existing folder is accepted with the mode it
        // has, and the isDir test below catches a plain file of that name.
        if (mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
            failure = QStringLiteral("Cannot create the configuration directory %1: %2").arg(dir, systemError(errno));
        } else if (!QFileInfo(dir).isDir()) {
            failure = QStringLiteral("Cannot create the configuration directory %1: not a directory").arg(dir);
        } else {
            return dir + u'/' + CONFIG_FILE_NAME;
        }
    }
    if (error != nullptr) {
        *error = failure;
    }
    return {};
}

QString VpnTunnelService::programPath() const {
    for (const QString &candidate : m_options.programCandidates) {
        // Only existence is tested. A file that cannot be executed shows up later as a failed
        // start.
        if (QFileInfo::exists(candidate)) {
            return candidate;
        }
    }
    return m_options.fallbackProgram;
}

// Once the tunnel is connected the same text no longer counts as fatal.
bool VpnTunnelService::isFatalError(const QString &line) const {
    return m_stats.state() != TunnelState::connected && line.contains(u"Authorization Required");
}

// The future gives true once the client process has started, not once the tunnel is up; the
// tunnel's state follows through statsChanged. Failures before the start set the error state and
// give false.
QFuture<bool> VpnTunnelService::connect(const PlivaneConnectParams &params) {
    // Held by a shared pointer because a QPromise can only be moved, while the std::function
    // callbacks below must be copyable.
    auto promise = std::make_shared<QPromise<bool>>();
    QFuture<bool> future = promise->future();
    promise->start();
    // Every connect and disconnect takes a new number. If this call gets 5 and a disconnect makes
    // it 6 during the stop sequence, the callback sees 5 != 6, starts nothing and gives false.
    const quint64 generation = ++m_generation;

    _stopTrafficStats();
    _updateState(TunnelState::connecting);
    _addDesktopLogLine(QStringLiteral("Инициализация соединения Plivane VPN (Linux)..."));

    QString error;
    const QString program = programPath();
    const QString configPath = configFilePath(&error);
    if (configPath.isEmpty()) {
        failConnect(error);
        finishPromise(promise, false);
        return future;
    }
    const QString source = TunnelConfigText::fromStoredConfig(params.config);
    if (source.trimmed().isEmpty()) {
        failConnect(DECODE_FAILURE);
        finishPromise(promise, false);
        return future;
    }
    QStringList refused;
    QString unusable;
    // An empty result means the configuration cannot be used, with the reason in unusable. Refused
    // exclusions are only logged and do not stop the connect.
    const QString toml = TunnelConfigText::sanitizeVpnToml(
            source, params.serverAddress, params.port, params.sniHost, params.exclusions, &refused, &unusable);
    for (const QString &entry : refused) {
        _addDesktopLogLine(QStringLiteral("Исключение пропущено (не имя хоста): ") + entry);
    }
    if (toml.isEmpty()) {
        failConnect(unusable);
        finishPromise(promise, false);
        return future;
    }
    if (!writePrivateFile(configPath, toml.toUtf8(), &error)) {
        failConnect(error);
        finishPromise(promise, false);
        return future;
    }
    _addDesktopLogLine(QStringLiteral("Конфигурация vpn_client.toml успешно создана (%1).").arg(configPath));

    // Decided here and kept with the run, since the text itself is not stored.
    const bool countersAllowed = !movesDeviceToNamespace(toml);
    TunnelChildRun *previous = m_child;
    // Cleared before the stop, so the exit of the old child cannot overwrite the connecting state:
    // onChildLine and onChildExit compare their run with m_child. Without a previous child the
    // sequence looks for one recorded in the PID file.
    m_child = nullptr;
    runStopSequence(previous, [this, generation, program, configPath, countersAllowed, promise] {
        if (generation != m_generation) {
            finishPromise(promise, false);
            return;
        }
        startChild(generation, program, configPath, countersAllowed, [promise](bool ok) {
            finishPromise(promise, ok);
        });
    });
    return future;
}

void VpnTunnelService::startChild(quint64 generation, const QString &program, const QString &configPath,
        bool countersAllowed, std::function<void(bool)> done) {
    // The service is the parent, which is how stopAllBlocking finds the run. A run deletes itself
    // later through onChildExit, or through the error handler below if the process never started.
    auto *run = new TunnelChildRun(this);
    run->program = program;
    run->countersAllowed = countersAllowed;
    run->process.setProgram(program);
    run->process.setArguments({QStringLiteral("-c"), configPath});
    run->process.setWorkingDirectory(m_options.appDir);

    QObject::connect(&run->process, &QProcess::started, run, [this, run, generation, done] {
        run->pid = run->process.processId();
        if (generation != m_generation) {
            // A disconnect or another connect came while it started.
            runStopSequence(run, [] {});
            done(false);
            return;
        }
        // Only a run that has started under the current generation becomes the current one. The
        // PID file can be written no earlier, since the PID is known only now.
        m_child = run;
        _addDesktopLogLine(QStringLiteral("Процесс plivane_client запущен (PID: %1).").arg(run->pid));
        writePidFile(*run);
        run->startupTimer.start(m_options.startupGraceMs);
        done(true);
    });
    QObject::connect(&run->process, &QProcess::errorOccurred, run, [this, run, generation, done](QProcess::ProcessError e) {
        // The other errors need nothing here: a crash is followed by finished, which onChildExit
        // handles. A failed start never emits finished, so the run has to be released in this
        // handler.
        if (e != QProcess::FailedToStart) {
            return;
        }
        if (generation == m_generation) {
            failConnect(run->process.errorString());
        }
        run->deleteLater();
        done(false);
    });
    QObject::connect(&run->startupTimer, &QTimer::timeout, this, [this, run] {
        onStartupGrace(run);
    });
    QObject::connect(&run->process, &QProcess::readyReadStandardOutput, this, [this, run] {
        drainOutput(run, false);
    });
    QObject::connect(&run->process, &QProcess::readyReadStandardError, this, [this, run] {
        drainOutput(run, true);
    });
    QObject::connect(&run->process, &QProcess::finished, this, [this, run](int exitCode, QProcess::ExitStatus status) {
        // A child ended by a signal reports minus the signal's number.
        onChildExit(run, status == QProcess::CrashExit ? -exitCode : exitCode);
    });
    // Comes after all the connections, because a failed start may be reported from within this
    // call.
    run->process.start();
}

void VpnTunnelService::drainOutput(TunnelChildRun *run, bool fromStderr) {
    const QByteArray bytes = fromStderr ? run->process.readAllStandardError() : run->process.readAllStandardOutput();
    // Each stream has its own reader, so half a line from one cannot be joined with text from the
    // other.
    ProcessLineReader &reader = fromStderr ? run->errReader : run->outReader;
    for (const QString &line : reader.feed(bytes)) {
        onChildLine(run, line, fromStderr);
    }
}

void VpnTunnelService::onChildLine(TunnelChildRun *run, const QString &line, bool fromStderr) {
    if (!run->followOutput) {
        return;
    }
    qInfo().noquote() << (fromStderr ? "[VpnTunnel Err]" : "[VpnTunnel Out]") << LogText::escaped(line);
    _addDesktopLogLine(line);
    // Lines of a run that is being replaced or stopped still reach the log, but must not touch the
    // state of its successor.
    if (run != m_child) {
        return;
    }

    // From "Device tun0 opened" the name tun0 is kept for the traffic counters; from ": Error: -5
    // Timed out" the number is skipped and "Timed out" becomes the last error, which onChildExit
    // shows if the process fails.
    static const QRegularExpression DEVICE(QStringLiteral("\\bDevice (\\S+) opened\\b"));
    static const QRegularExpression ERROR_TEXT(QStringLiteral(": Error: (?:-?\\d+ )?(.*)$"));
    static const QRegularExpression STATE(QStringLiteral("raise_state: \\[\\d+\\] (VPN_SS_[A-Z_]+)"));
    if (QRegularExpressionMatch m = DEVICE.match(line); m.hasMatch() && isInterfaceName(m.captured(1))) {
        run->device = m.captured(1);
    }
    if (QRegularExpressionMatch m = ERROR_TEXT.match(line); m.hasMatch() && !m.captured(1).trimmed().isEmpty()) {
        run->lastError = m.captured(1).trimmed();
    }

    if (QRegularExpressionMatch m = STATE.match(line); m.hasMatch()) {
        // Set even for a name the table lacks: a client that reports states at all must not be
        // declared connected by the startup timer.
        run->sawStateLine = true;
        for (const StateLineRow &row : STATE_LINES) {
            if (m.captured(1) == QLatin1String(row.name)) {
                _updateState(row.state);
                if (row.state == TunnelState::connected) {
                    _startTrafficStats();
                }
                break;
            }
        }
        return;
    }
    if (line.contains(u"Successfully connected to endpoint")) {
        run->sawStateLine = true;
        _updateState(TunnelState::connected);
        _startTrafficStats();
        return;
    }
    if (isFatalError(line)) {
        // The message is the text between the first and second "ERROR": "12:00 ERROR Authorization
        // Required ERROR retry" gives "Authorization Required". Without that word the whole line
        // is shown.
        QString message = line;
        if (qsizetype at = line.indexOf(u"ERROR"); at >= 0) {
            QString rest = line.mid(at + 5);
            if (qsizetype next = rest.indexOf(u"ERROR"); next >= 0) {
                rest.truncate(next);
            }
            message = rest.trimmed();
        }
        _updateStats(m_stats.copyWith({.state = TunnelState::error, .errorMessage = message}));
    }
}

// Covers a client that prints no state lines: if it is still the current run and connecting when
// the timer fires, it is taken as connected. A state line, an error or a newer run makes this a
// no-op.
void VpnTunnelService::onStartupGrace(TunnelChildRun *run) {
    if (run != m_child || run->sawStateLine || m_stats.state() != TunnelState::connecting) {
        return;
    }
    _addDesktopLogLine(QStringLiteral("Тоннель активен — переключение в статус Connected."));
    _updateState(TunnelState::connected);
    _startTrafficStats();
}

void VpnTunnelService::onChildExit(TunnelChildRun *run, int code) {
    // The remaining output is read before anything else, since it may hold the error text used
    // below. finish() then hands over a last line without a line end. This must happen while
    // m_child still points to the run, or onChildLine would only log the lines.
    drainOutput(run, false);
    drainOutput(run, true);
    for (const QString &line : run->outReader.finish()) {
        onChildLine(run, line, false);
    }
    for (const QString &line : run->errReader.finish()) {
        onChildLine(run, line, true);
    }
    qInfo().noquote() << "[VpnTunnel] process exited with code" << code;
    _addDesktopLogLine(QStringLiteral("Процесс plivane_client завершился с кодом %1").arg(code));
    removePidFile(run->pid);
    run->startupTimer.stop();
    // Deferred, because this method is called from a signal of the process that the run contains.
    run->deleteLater();
    if (run != m_child) {
        return;
    }
    m_child = nullptr;
    _stopTrafficStats();

    if (run->userStop || code == 0) {
        _updateState(TunnelState::disconnected);
    } else if (m_stats.state() == TunnelState::error) {
        // An error already shown stays.
        _updateStats(m_stats.copyWith({.errorMessage = m_stats.errorMessage()}));
    } else {
        // Not stopped by us: a failure, even after the client said it disconnected.
        const QString message = run->lastError.isEmpty()
                ? QStringLiteral("VPN process terminated unexpectedly (code %1)").arg(code)
                : run->lastError;
        _updateStats(m_stats.copyWith({.state = TunnelState::error, .errorMessage = message}));
    }
}

// Taking a new generation makes a pending connect give up. With m_child cleared, the child's exit
// publishes nothing, and the callback reports disconnected after the whole sequence, settling time
// included.
QFuture<void> VpnTunnelService::disconnect() {
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    ++m_generation;
    TunnelChildRun *run = m_child;
    m_child = nullptr;
    _updateState(TunnelState::disconnecting);
    runStopSequence(run, [this, promise] {
        _stopTrafficStats();
        _updateState(TunnelState::disconnected);
        promise->finish();
    });
    return future;
}

QFuture<void> VpnTunnelService::stopLeftover() {
    // A default-constructed QFuture counts as finished, so the first call gets through. While a
    // stop is running, further calls return the same future and send no second signal. The PID
    // file also names a child of the present run, so this belongs before connect.
    if (m_leftoverStop.isFinished() && findLeftoverClient().pid > 0) {
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        m_leftoverStop = promise->future();
        runStopSequence(nullptr, [promise] { promise->finish(); });
    }
    return m_leftoverStop;
}

// Ends the reporting, not the tunnel: the child keeps running, and m_stats is still updated but no
// longer published.
void VpnTunnelService::dispose() {
    stopListening();
    m_closed = true;
}

void VpnTunnelService::stopListening() {
    if (m_child) {
        m_child->followOutput = false;
    }
}

// Asks the client to end, runs the --kill helper, waits up to stopGraceMs, forces the end if
// needed and calls done after settleMs. Without a run it targets the client named in the PID file,
// if there is one.
void VpnTunnelService::runStopSequence(TunnelChildRun *run, std::function<void()> done) {
    // A guarded pointer, because onChildExit may delete the run while this sequence is still
    // waiting.
    QPointer<TunnelChildRun> target(run);
    Leftover leftover;
    if (run != nullptr) {
        run->userStop = true;
        if (run->running()) {
            run->process.terminate();
        }
    } else if (leftover = findLeftoverClient(); leftover.pid > 0) {
        _addDesktopLogLine(QStringLiteral("Остановка процесса plivane_client прежнего запуска (PID: %1).").arg(leftover.pid));
        (void) ::kill(pid_t(leftover.pid), SIGTERM);
    }

    runKillRunner([this, target, leftover, done = std::move(done)]() mutable {
        auto alive = [this, target, leftover] {
            return target ? target->running() : leftover.pid > 0 && isOurClient(leftover);
        };
        waitWhile(alive, m_options.stopGraceMs, [this, target, leftover, done = std::move(done)] {
            if (target && target->running()) {
                _addDesktopLogLine(QStringLiteral("Процесс не завершился после SIGTERM, SIGKILL (PID: %1).").arg(target->pid));
                target->process.kill();
            } else if (!target && leftover.pid > 0 && isOurClient(leftover)) {
                _addDesktopLogLine(QStringLiteral("Процесс не завершился после SIGTERM, SIGKILL (PID: %1).").arg(leftover.pid));
                (void) ::kill(pid_t(leftover.pid), SIGKILL);
            }
            QTimer::singleShot(m_options.settleMs, this, done);
        });
    });
}

void VpnTunnelService::runKillRunner(std::function<void()> done) {
    QString runner;
    for (const QString &candidate : m_options.killRunnerCandidates) {
        if (QFileInfo::exists(candidate)) {
            runner = candidate;
            break;
        }
    }
    // With no helper installed the sequence goes on at once, within this call.
    if (runner.isEmpty()) {
        done();
        return;
    }
    auto *process = new QProcess(this);
    // Three events can end the helper: its exit, a failed start and the guard timer. The flag is
    // shared by the copies of finish, so done runs once whichever comes first.
    auto ended = std::make_shared<bool>(false);
    auto finish = [process, ended, done = std::move(done)] {
        if (*ended) {
            return;
        }
        *ended = true;
        process->deleteLater();
        done();
    };
    QObject::connect(process, &QProcess::finished, this, finish);
    QObject::connect(process, &QProcess::errorOccurred, this, [finish](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) {
            finish();
        }
    });
    // The process is the context object, so the guard timer lapses once the helper has been
    // deleted.
    QTimer::singleShot(RUNNER_GUARD_MS, process, [process, finish] {
        process->kill();
        finish();
    });
    process->setWorkingDirectory(m_options.appDir);
    process->start(runner, {QStringLiteral("--kill")});
}

void VpnTunnelService::waitWhile(std::function<bool()> alive, int timeoutMs, std::function<void()> then) {
    // A process that is already gone costs no timer tick; then runs before this method returns.
    if (!alive()) {
        then();
        return;
    }
    auto *timer = new QTimer(this);
    QDeadlineTimer deadline(timeoutMs);
    QObject::connect(timer, &QTimer::timeout, this, [timer, deadline, alive = std::move(alive), then = std::move(then)] {
        if (alive() && !deadline.hasExpired()) {
            return;
        }
        timer->stop();
        timer->deleteLater();
        then();
    });
    timer->start(STOP_POLL_MS);
}

// Blocks on purpose of order: no event loop can be relied on while the app ends, so the waits are
// done in place. Only children of this service are stopped; a leftover from the PID file is not
// looked for.
void VpnTunnelService::stopAllBlocking() {
    const QList<TunnelChildRun *> runs = findChildren<TunnelChildRun *>(Qt::FindDirectChildrenOnly);
    QList<TunnelChildRun *> running;
    for (TunnelChildRun *run : runs) {
        if (run->running()) {
            // The app is ending: nothing more is published for these children.
            QObject::disconnect(&run->process, nullptr, this, nullptr);
            run->process.terminate();
            running << run;
        }
    }
    m_child = nullptr;
    if (running.isEmpty()) {
        return;
    }
    // The first helper that exists is run and the loop ends, whatever its result.
    for (const QString &candidate : m_options.killRunnerCandidates) {
        if (QFileInfo::exists(candidate)) {
            QProcess runner;
            runner.setWorkingDirectory(m_options.appDir);
            runner.start(candidate, {QStringLiteral("--kill")});
            if (!runner.waitForFinished(RUNNER_GUARD_MS)) {
                runner.kill();
                runner.waitForFinished();
            }
            break;
        }
    }
    // One deadline serves all children: with a grace of 5000 ms, a first child that takes 3000
    // leaves 2000 for the next. Once it has passed, the wait is 0 and the child is killed.
    QDeadlineTimer deadline(m_options.stopGraceMs);
    for (TunnelChildRun *run : running) {
        if (!run->process.waitForFinished(int(qMax<qint64>(0, deadline.remainingTime())))) {
            run->process.kill();
            run->process.waitForFinished();
        }
        // onChildExit was cut off from these processes above, so the PID file has to be removed
        // here.
        removePidFile(run->pid);
    }
}

void VpnTunnelService::failConnect(const QString &failure) {
    qInfo().noquote() << "[VpnTunnel] Desktop connect error:" << LogText::escaped(failure);
    _addDesktopLogLine(QStringLiteral("Ошибка запуска: ") + failure);
    _updateStats(m_stats.copyWith({.state = TunnelState::error, .errorMessage = failure}));
}

void VpnTunnelService::_updateState(TunnelState state) {
    _updateStats(m_stats.copyWith({.state = state}));
}

void VpnTunnelService::_updateStats(const TunnelStats &stats) {
    m_stats = stats;
    if (m_closed) {
        return;
    }
    // Queued, so receivers run from the event loop and not in the middle of connect or
    // onChildExit. The lambda carries its own copy of the figures, so each signal shows the state
    // of its moment even if m_stats has moved on.
    QMetaObject::invokeMethod(
            this, [this, stats] { Q_EMIT statsChanged(stats); }, Qt::QueuedConnection);
}

void VpnTunnelService::_addDesktopLogLine(const QString &text) {
    m_log.push_back(u'[' + QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("] ") + text);
    AppLogger::instance().info(text);
    // Drops the oldest lines, which keeps the log at SERVICE_LOG_LINES entries.
    while (m_log.size() > SERVICE_LOG_LINES) {
        m_log.pop_front();
    }
}

void VpnTunnelService::_startTrafficStats() {
    m_trafficTimer.start(m_options.trafficPollMs);
}

void VpnTunnelService::_stopTrafficStats() {
    m_trafficTimer.stop();
    // Changes m_stats without a signal; the callers publish the cleared figures with the state
    // update that follows. The error text is passed along explicitly so that the copy carries it.
    m_stats = m_stats.copyWith({.bytesIn = 0, .bytesOut = 0, .hasTraffic = false, .errorMessage = m_stats.errorMessage()});
}

void VpnTunnelService::_readTrafficCounters() {
    // The timer ends itself when the connection drops into recovery; the next connected line
    // starts it again.
    if (m_stats.state() != TunnelState::connected) {
        m_trafficTimer.stop();
        return;
    }
    // The timer keeps running here, since the line naming the device may still come.
    if (!m_child || !m_child->countersAllowed || m_child->device.isEmpty()) {
        return;
    }
    const QString dir = m_options.interfaceStatsRoot + u'/' + m_child->device + QStringLiteral("/statistics/");
    std::optional<qint64> received = readCounter(dir + QStringLiteral("rx_bytes"));
    std::optional<qint64> sent = readCounter(dir + QStringLiteral("tx_bytes"));
    // The two counters are published as a pair; if either cannot be read, the previous figures
    // stay.
    if (received.has_value() && sent.has_value()) {
        _updateStats(m_stats.copyWith({.bytesIn = *received, .bytesOut = *sent, .hasTraffic = true}));
    }
}

QString VpnTunnelService::pidFilePath() const {
    const QString dir = configDirectory(nullptr);
    return dir.isEmpty() ? QString() : dir + u'/' + PID_FILE_NAME;
}

// Two lines, the PID and the program path, in the order findLeftoverClient reads them. A failed
// write is only logged, as the tunnel works without the file.
void VpnTunnelService::writePidFile(const TunnelChildRun &run) {
    const QString path = pidFilePath();
    QString error;
    if (!path.isEmpty()
            && !writePrivateFile(path, QByteArray::number(run.pid) + '\n' + QFile::encodeName(run.program) + '\n', &error)) {
        qWarning().noquote() << "[VpnTunnel]" << error;
    }
}

void VpnTunnelService::removePidFile(qint64 pid) {
    const QString path = pidFilePath();
    QFile file(path);
    if (pid <= 0 || path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        return;
    }
    const QList<QByteArray> lines = file.readAll().split('\n');
    file.close();
    // The file may already name a newer child: if run 100 exits after run 200 has written its
    // number, the file must stay.
    if (lines.value(0).toLongLong() == pid) {
        (void) unlink(QFile::encodeName(path).constData());
    }
}

VpnTunnelService::Leftover VpnTunnelService::findLeftoverClient() const {
    QFile file(pidFilePath());
    if (file.fileName().isEmpty() || !file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QList<QByteArray> lines = file.read(64 * 1024).split('\n');
    Leftover leftover{lines.value(0).toLongLong(), QFile::decodeName(lines.value(1))};
    // Numbers up to 1 are refused because kill treats 0 and negative values as groups of
    // processes, and 1 is the init process. Text that is no number reads as 0 and ends here too.
    if (leftover.pid <= 1 || leftover.pid == qint64(getpid()) || !isOurClient(leftover)) {
        return {};
    }
    return leftover;
}

// A PID alone proves little, since the system reuses numbers. The process must also belong to our
// user and have been started with the recorded program and our configuration file.
bool VpnTunnelService::isOurClient(const Leftover &leftover) const {
    const QString proc = QStringLiteral("/proc/%1").arg(leftover.pid);
    struct stat st {};
    if (stat(QFile::encodeName(proc).constData(), &st) != 0 || st.st_uid != getuid()) {
        return false;
    }
    QFile cmdline(proc + QStringLiteral("/cmdline"));
    if (!cmdline.open(QIODevice::ReadOnly)) {
        return false;
    }
    QList<QByteArray> args = cmdline.readAll().split('\0');
    // The arguments in /proc each end with a zero byte, so the split leaves an empty last item
    // that would spoil the count.
    if (!args.isEmpty() && args.last().isEmpty()) {
        args.removeLast();
    }
    const QByteArray program = QFile::encodeName(leftover.program);
    const QByteArray config = QFile::encodeName(configFilePath(nullptr));
    const qsizetype n = args.size();
    // Counted from the end, so both forms fit: "program -c file" has three arguments, and a script
    // has its interpreter in front as a fourth.
    if (n < 3 || n > 4 || args[n - 2] != "-c" || args[n - 1] != config) {
        return false;
    }
    // A script runs as "interpreter script -c file".
    return args[n - 3] == program;
}
