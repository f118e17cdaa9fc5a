// The tunnel service with a fake client and a fake runner (tests/app_fakes): state rules of
// the output lines, the start-up timer and the exit, the stop sequence, a leftover of an
// earlier run, the configuration file and the traffic counters. HOME is a fresh directory
// (run_isolated.sh).

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "services/build_settings.h"
#include "services/vpn_tunnel_service.h"

namespace {

// The fakes run straight from the source tree, so the build has to define VELMORA_SOURCE_DIR.
// FAKE_CLIENT stands for the VPN client in every test here, and FAKE_RUNNER for the helper that
// the stop sequence calls.
const QString FAKES = QStringLiteral(VELMORA_SOURCE_DIR "/tests/app_fakes");
const QString FAKE_CLIENT = FAKES + QStringLiteral("/fake_plivane_client");
const QString FAKE_RUNNER = FAKES + QStringLiteral("/fake_plivane_runner");
constexpr int WAIT_MS = 30000;

// Log line headers with date, time, level and a bracketed number. The level matters to the
// expected messages: the authorization rows below lose the header up to "ERROR " but keep a whole
// INFO line.
const char *const INFO = "16.12.2026 10:00:00.000000 INFO  [7] ";
const char *const ERROR = "16.12.2026 10:00:00.000000 ERROR [7] ";

// Builds a directive for the fake client, not a bare log line: the leading "err" sends the rest to
// standard error. stateLine("VPN_SS_CONNECTED") gives "err 16.12.2026 … INFO  [7] VPN_SESSION
// raise_state: [0] VPN_SS_CONNECTED".
QString stateLine(const char *state) {
    return QStringLiteral("err %1VPN_SESSION raise_state: [0] %2").arg(QLatin1String(INFO), QLatin1String(state));
}

/// A configuration the fake follows: its "#fake" lines, then an endpoint the sanitizer keeps.
QString fakeConfig(const QStringList &directives, const QString &tail = {}) {
    // Each directive becomes a TOML comment, so the text stays a valid configuration for the
    // service while the fake can still read its orders. The order of the list is kept.
    QString text;
    for (const QString &d : directives) {
        text += QStringLiteral("#fake ") + d + u'\n';
    }
    // The tail lands after the [endpoint] table, so a bare key in it would belong to that table; a
    // test that needs another section has to open it in the tail, as the "netns" row does.
    return text
            + QStringLiteral("vpn_mode = \"general\"\n"
                             "[endpoint]\n"
                             "hostname = \"h.test\"\n"
                             "addresses = [\"127.0.0.1:9\"]\n"
                             "username = \"u\"\n"
                             "password = \"p\"\n"
                             "upstream_protocol = \"http2\"\n")
            + tail;
}

// Address, port and host name agree with the [endpoint] table that fakeConfig() writes. Tests of
// bad input pass a different config and keep the rest.
PlivaneConnectParams params(const QString &config) {
    PlivaneConnectParams p;
    p.serverAddress = QStringLiteral("127.0.0.1");
    p.port = 9;
    p.sniHost = QStringLiteral("h.test");
    p.config = config;
    return p;
}

/// Waits on the event loop for another `ms`; timers of the service that were started
/// earlier with a shorter time have fired by then.
void runEventsFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Signal 0 delivers nothing and just asks whether the PID exists. A child that has ended but has
// not been reaped still exists, so false also means that its exit was collected.
bool processAlive(qint64 pid) {
    return ::kill(pid_t(pid), 0) == 0;
}

} // namespace

// Each test builds a service from options(), scripts the fake client through the "#fake" lines of
// its configuration and then watches three things: the snapshots in m_published, the service's own
// log, and the record file in which the fakes note their starts and signals. States prove what
// subscribers see, while the record proves what really happened to the processes.
class VpnTunnelServiceTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // File the fakes append to, handed to them through FAKE_PLIVANE_RECORD. Lines looked for here
    // are "start <pid> ", "term <pid>" and "runner-kill". A test that cares about one phase
    // removes the file first, so that what it reads afterwards belongs to that phase.
    QString m_record;
    std::unique_ptr<VpnTunnelService> m_service;
    // Snapshots in the order of delivery, repeats included. They arrive through the event loop, so
    // this list can lag behind currentStats(); a test that takes its size as a mark has to let
    // earlier snapshots arrive first.
    QList<TunnelStats> m_published;

    // Options that keep the tests off the machine's real programs and interfaces. The start-up
    // time of 600000 ms is far above WAIT_MS (30000), so a "connected" state in a test comes from
    // an output line, unless the test shortens that time itself. The fallback program does not
    // exist, so clearing programCandidates leaves nothing to start.
    VpnTunnelService::Options options() const {
        VpnTunnelService::Options o = VpnTunnelService::defaultOptions(m_dir.path());
        o.programCandidates = {FAKE_CLIENT};
        o.fallbackProgram = QStringLiteral("/nonexistent/plivane_runner");
        o.killRunnerCandidates = {FAKE_RUNNER};
        o.startupGraceMs = 600000;
        o.trafficPollMs = 50;
        o.interfaceStatsRoot = m_dir.filePath(QStringLiteral("net"));
        return o;
    }

    // Replaces the service of the fixture; the returned reference is valid until the next call or
    // until m_service is reset. The subscription is made before the caller can connect, so no
    // snapshot of a connect is missed.
    VpnTunnelService &service(const VpnTunnelService::Options &o) {
        m_service = std::make_unique<VpnTunnelService>(o);
        QObject::connect(m_service.get(), &VpnTunnelService::statsChanged, this, [this](const TunnelStats &s) {
            m_published << s;
        });
        return *m_service;
    }
    VpnTunnelService &service() { return service(options()); }

    /// The published states, repeats of one state folded.
    QStringList states(qsizetype from = 0) const {
        // Traffic polling can publish one state many times, so neighbours that are equal count
        // once: connecting, connected, connected gives connecting, connected. A state that comes
        // back later is listed again. `from` is an index into m_published, and one at or past the
        // end gives an empty list.
        QStringList out;
        for (qsizetype i = from; i < m_published.size(); ++i) {
            const QString name = tunnelStateName(m_published[i].state());
            if (out.isEmpty() || out.last() != name) {
                out << name;
            }
        }
        return out;
    }

    bool anyError(qsizetype from) const {
        for (qsizetype i = from; i < m_published.size(); ++i) {
            if (m_published[i].state() == TunnelState::error) {
                return true;
            }
        }
        return false;
    }

    // A missing file reads as an empty list, which is the normal case before a fake has run or
    // after a test removed the record.
    QStringList record() const {
        QFile f(m_record);
        if (!f.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

    // Matches within single log lines, so a text cannot be found across a line break. Needs a live
    // m_service.
    bool logHas(const QString &text) const {
        for (const QString &line : m_service->serviceLog()) {
            if (line.contains(text)) {
                return true;
            }
        }
        return false;
    }

    /// Waits until the fake with `pid` runs its SIGTERM handler.
    bool waitForStart(qint64 pid) const {
        // The trailing space ends the number: without it, waiting for PID 12 would be satisfied by
        // "start 123 ".
        const QString line = QStringLiteral("start %1 ").arg(pid);
        QDeadlineTimer deadline(WAIT_MS);
        while (!deadline.hasExpired()) {
            if (record().join(u'\n').contains(line)) {
                return true;
            }
            // Keeps the service's signals and timers going while this waits; otherwise the awaited
            // start could itself be held up.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return false;
    }

    /// The PID the service's PID file names, once that child runs its SIGTERM handler.
    qint64 startedChild() const {
        // The first line of the PID file is the number. A missing file, a line that is no number
        // and a fake that does not start in time all give 0. Waiting for the handler matters to
        // the callers: a SIGTERM sent before it is installed would end the fake without a "term"
        // line.
        QFile f(pidPath());
        const qint64 pid = f.open(QIODevice::ReadOnly) ? f.readLine().trimmed().toLongLong() : 0;
        return pid > 0 && waitForStart(pid) ? pid : 0;
    }

    // HOME is looked up at each call, so this follows a change of the variable. The tests use the
    // two paths both to plant files before a connect and to inspect what the service wrote.
    QString configPath() const { return QDir::homePath() + QStringLiteral("/.config/plivane-vpn/vpn_client.toml"); }
    QString pidPath() const { return QDir::homePath() + QStringLiteral("/.config/plivane-vpn/plivane_client.pid"); }

    template <typename T>
    static bool finished(const QFuture<T> &f) {
        // Polls with the event loop running instead of blocking on the future, because work that
        // completes it may depend on events of this thread. False means that WAIT_MS ran out.
        QDeadlineTimer deadline(WAIT_MS);
        while (!f.isFinished() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return f.isFinished();
    }

    /// A process of ours that the service must not touch (its command line holds the client's name).
    std::unique_ptr<QProcess> startBystander(const QString &configFile) {
        // The file holds no "#fake" line, so the process has no script and simply stays. Null is
        // returned when the file, the start or the handler fails. The caller owns the process; the
        // QProcess destructor kills one that still runs, so an early return from a test leaves
        // nothing behind.
        QFile f(configFile);
        if (!f.open(QIODevice::WriteOnly)) {
            return nullptr;
        }
        f.write("# holds until stopped\n");
        f.close();
        auto p = std::make_unique<QProcess>();
        p->start(FAKE_CLIENT, {QStringLiteral("-c"), configFile});
        if (!p->waitForStarted(WAIT_MS) || !waitForStart(p->processId())) {
            return nullptr;
        }
        return p;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        m_record = m_dir.filePath(QStringLiteral("record"));
        // Has to be set before the first child starts, since children inherit the environment as
        // it is at their start.
        qputenv("FAKE_PLIVANE_RECORD", m_record.toLocal8Bit());
        QVERIFY(QFileInfo(FAKE_CLIENT).isExecutable());
    }

    // Qt Test runs this before each test function and each data row, so rows do not see one
    // another's records or snapshots.
    void init() {
        QFile::remove(m_record);
        m_published.clear();
    }

    // Also runs after a failed check, so a child of a broken test does not live on into the next
    // one. Many tests have disconnected already, so a repeated disconnect() has to finish too.
    // endOfTheServiceStopsTheChildGently leaves m_service null, hence the test.
    void cleanup() {
        if (m_service) {
            QVERIFY(finished(m_service->disconnect()));
            m_service.reset();
        }
    }

    // Each row gives the fake's script, the folded list of published states and the message of the
    // last snapshot. An empty message stands for a row that ends without an error. "connecting"
    // comes first in every row because connect() itself sets it.
    void lineAndExitRules_data() {
        QTest::addColumn<QStringList>("directives");
        QTest::addColumn<QStringList>("states");
        QTest::addColumn<QString>("error");

        const QString authLine = QStringLiteral("err %1VELMORA_CLIENT operator(): Error: 5 Authorization Required").arg(ERROR);
        // The client's own markers of a prepared listener are no connection.
        QTest::newRow("listener lines do not connect")
                << QStringList{QStringLiteral("out %1VELMORA_CLIENT start_listening: [0] Client has been successfully prepared to run").arg(INFO),
                           QStringLiteral("err %1VELMORA_CLIENT vpn_listen: [0] Done").arg(INFO), QStringLiteral("exit 0")}
                << QStringList{"connecting", "disconnected"} << QString();
        // The exit with 0 after the disconnected line adds no state of its own: both lead to the
        // same one.
        QTest::newRow("state lines on standard error")
                << QStringList{stateLine("VPN_SS_CONNECTING"), stateLine("VPN_SS_CONNECTED"),
                           stateLine("VPN_SS_DISCONNECTED"), QStringLiteral("exit 0")}
                << QStringList{"connecting", "connected", "disconnected"} << QString();
        // This text alone is enough to connect, with no VPN_SS line around it.
        QTest::newRow("connected line")
                << QStringList{QStringLiteral("err %1VELMORA_CLIENT operator(): Successfully connected to endpoint").arg(INFO),
                           QStringLiteral("exit 0")}
                << QStringList{"connecting", "connected", "disconnected"} << QString();
        // WAITING_RECOVERY and RECOVERING both map to connecting and fold into one entry;
        // WAITING_FOR_NETWORK gives the second return to it. The last connecting turns into
        // disconnected through exit 0.
        QTest::newRow("recovery shows connecting")
                << QStringList{stateLine("VPN_SS_CONNECTED"), stateLine("VPN_SS_WAITING_RECOVERY"),
                           stateLine("VPN_SS_RECOVERING"), stateLine("VPN_SS_CONNECTED"),
                           stateLine("VPN_SS_WAITING_FOR_NETWORK"), QStringLiteral("exit 0")}
                << QStringList{"connecting", "connected", "connecting", "connected", "connecting", "disconnected"}
                << QString();
        // The authorization line turns disconnected into error before the process ends, and the
        // exit with 2 must not replace its message. The expected text is the line from "[7]" on,
        // without date, time and level, but with the "Error: 5" part.
        QTest::newRow("authorization failure kept after exit 2")
                << QStringList{stateLine("VPN_SS_CONNECTING"), stateLine("VPN_SS_DISCONNECTED"), authLine,
                           QStringLiteral("exit 2")}
                << QStringList{"connecting", "disconnected", "error"}
                << QStringLiteral("[7] VELMORA_CLIENT operator(): Error: 5 Authorization Required");
        // The same phrase counts at INFO level and on standard output as well. Here the message is
        // the complete line with its header, unlike the ERROR row above.
        QTest::newRow("authorization while recovering, on stdout")
                << QStringList{QStringLiteral("out %1VELMORA_CLIENT operator(): Waiting recovery: to next=1000ms error=5 Authorization Required").arg(INFO),
                           QStringLiteral("exit 2")}
                << QStringList{"connecting", "error"}
                << QStringLiteral("%1VELMORA_CLIENT operator(): Waiting recovery: to next=1000ms error=5 Authorization Required").arg(INFO);
        // Once a session is up, an authorization line changes neither state nor message, so the
        // clean exit decides.
        QTest::newRow("authorization ignored once connected")
                << QStringList{stateLine("VPN_SS_CONNECTED"), authLine, QStringLiteral("exit 0")}
                << QStringList{"connecting", "connected", "disconnected"} << QString();
        // A plain "Error:" line does not change the state when it arrives; it is kept until the
        // exit. Of the two, the later wins, and its number goes: "Error: 12 Number of…" becomes
        // "Number of connection attempts exceeded".
        QTest::newRow("exit 2 takes the last Error line")
                << QStringList{QStringLiteral("err %1VELMORA_CLIENT operator(): Error: 3 Earlier").arg(ERROR),
                           stateLine("VPN_SS_DISCONNECTED"),
                           QStringLiteral("err %1VELMORA_CLIENT operator(): Error: 12 Number of connection attempts exceeded").arg(ERROR),
                           QStringLiteral("exit 2")}
                << QStringList{"connecting", "disconnected", "error"}
                << QStringLiteral("Number of connection attempts exceeded");
        // One write holds three lines: the first ends in a bare CR, the second in CR LF, the third
        // in nothing. "connected" shows that the CR was taken as a break, and "Tail text" shows
        // that the unfinished rest was still read at the exit.
        QTest::newRow("CR breaks and a last line without break")
                << QStringList{QStringLiteral("printf-err %1VPN_SESSION raise_state: [0] VPN_SS_CONNECTED\\r%1x\\r\\n%2APP operator(): Error: 9 Tail text")
                                       .arg(INFO, ERROR),
                           QStringLiteral("exit 2")}
                << QStringList{"connecting", "connected", "error"} << QStringLiteral("Tail text");
        // A listener failure after the session: the client disconnects, then exits 1.
        QTest::newRow("exit 1 after a disconnected line")
                << QStringList{stateLine("VPN_SS_CONNECTING"), stateLine("VPN_SS_CONNECTED"),
                           stateLine("VPN_SS_DISCONNECTED"),
                           QStringLiteral("err %1VELMORA_CLIENT main(): Error: Failed to start listening").arg(ERROR),
                           QStringLiteral("exit 1")}
                << QStringList{"connecting", "connected", "disconnected", "error"}
                << QStringLiteral("Failed to start listening");
        // With no Error line to quote, the message falls back to a general one that carries the
        // exit code. The failing exit still turns disconnected into error.
        QTest::newRow("exit 3 after a disconnected line, no Error line")
                << QStringList{stateLine("VPN_SS_DISCONNECTED"), QStringLiteral("exit 3")}
                << QStringList{"connecting", "disconnected", "error"}
                << QStringLiteral("VPN process terminated unexpectedly (code 3)");
        QTest::newRow("exit 1 while connecting") << QStringList{QStringLiteral("exit 1")}
                                                 << QStringList{"connecting", "error"}
                                                 << QStringLiteral("VPN process terminated unexpectedly (code 1)");
        // Death by a signal is reported as the negative signal number, here -11 for SIGSEGV; the
        // SIGKILL test below sees -9 in the same way.
        QTest::newRow("killed by a signal") << QStringList{stateLine("VPN_SS_CONNECTED"), QStringLiteral("signal SEGV")}
                                            << QStringList{"connecting", "connected", "error"}
                                            << QStringLiteral("VPN process terminated unexpectedly (code -11)");
    }

    void lineAndExitRules() {
        QFETCH(QStringList, directives);
        QFETCH(QStringList, states);
        QFETCH(QString, error);

        VpnTunnelService &s = service();
        QFuture<bool> started = s.connect(params(fakeConfig(directives)));
        // Snapshots reach subscribers only after the step that published them.
        QCOMPARE(s.currentStats().state(), TunnelState::connecting);
        // Nothing has run the event loop since connect(), so the state has changed already but no
        // subscriber has heard of it.
        QCOMPARE(m_published.size(), 0);
        QVERIFY(finished(started));
        QVERIFY(started.result());
        // The log text means "exited with code". Waiting for it first keeps the comparison from
        // passing too early: in the row "authorization failure kept after exit 2" the states are
        // complete before the exit that might spoil them.
        QTRY_VERIFY_WITH_TIMEOUT(logHas(QStringLiteral("завершился с кодом")), WAIT_MS);
        // `this->` is needed because the fetched column `states` hides the method of that name.
        QTRY_COMPARE_WITH_TIMEOUT(this->states(), states, WAIT_MS);
        QCOMPARE(m_published.last().errorMessage().value_or(QString()), error);
        QCOMPARE(m_published.last(), s.currentStats());
    }

    // With a silent client, the timer alone declares the tunnel connected after 100 ms. Once a
    // state line has been seen, the timer must not overrule it, so the second connect stays at
    // connecting.
    void startupTimerOnlyWithoutStateLines() {
        VpnTunnelService::Options o = options();
        o.startupGraceMs = 100;
        VpnTunnelService &s = service(o);

        QVERIFY(finished(s.connect(params(fakeConfig({})))));
        QTRY_COMPARE_WITH_TIMEOUT(s.currentStats().state(), TunnelState::connected, WAIT_MS);
        QVERIFY(logHas(QStringLiteral("Тоннель активен")));

        QVERIFY(finished(s.connect(params(fakeConfig({stateLine("VPN_SS_CONNECTING")})))));
        QTRY_VERIFY_WITH_TIMEOUT(logHas(QStringLiteral("VPN_SS_CONNECTING")), WAIT_MS);
        // 400 ms against a timer of 100 ms: if the timer were still in force, it would have fired
        // in this time.
        runEventsFor(4 * o.startupGraceMs);
        QCOMPARE(s.currentStats().state(), TunnelState::connecting);
    }

    void exitOfAnEarlierChildIsIgnored() {
        VpnTunnelService &s = service();
        // "term-exit 1" makes the fake answer SIGTERM with exit code 1, which would count as an
        // error if the service took it for an unexpected end.
        QVERIFY(finished(s.connect(params(fakeConfig({QStringLiteral("term-exit 1"), stateLine("VPN_SS_CONNECTED")})))));
        QTRY_COMPARE_WITH_TIMEOUT(s.currentStats().state(), TunnelState::connected, WAIT_MS);
        const qint64 first = startedChild();

        // Lets the connected snapshot arrive before the mark is taken; if it came later, it would
        // show up among the states of the second connect.
        QTRY_COMPARE_WITH_TIMEOUT(m_published.last().state(), TunnelState::connected, WAIT_MS);
        const qsizetype mark = m_published.size();
        QFuture<bool> second = s.connect(params(fakeConfig({stateLine("VPN_SS_CONNECTING")})));
        QVERIFY(finished(second));
        QVERIFY(second.result());
        // The second connect ends the first child before its future finishes, so the line can be
        // checked without waiting.
        QVERIFY(record().contains(QStringLiteral("term %1").arg(first)));
        QTRY_VERIFY_WITH_TIMEOUT(logHas(QStringLiteral("завершился с кодом 1")), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(logHas(QStringLiteral("VPN_SS_CONNECTING")), WAIT_MS);
        // Delivers snapshots still queued, so that a stray one from the first child would be seen
        // by the comparison.
        QCoreApplication::processEvents();
        // The first child's exit changes nothing of the second connect.
        QCOMPARE(states(mark), QStringList{"connecting"});
        QCOMPARE(s.currentStats().state(), TunnelState::connecting);
    }

    // The child exits with 1 here too, but during a requested stop. That has to end as
    // disconnected with no error message, neither in passing nor at the end.
    void disconnectWhileConnectingEndsDisconnected() {
        VpnTunnelService &s = service();
        QVERIFY(finished(s.connect(params(fakeConfig({QStringLiteral("term-exit 1"), stateLine("VPN_SS_CONNECTING")})))));
        QTRY_VERIFY_WITH_TIMEOUT(logHas(QStringLiteral("VPN_SS_CONNECTING")), WAIT_MS);
        const qsizetype mark = m_published.size();
        QVERIFY(finished(s.disconnect()));
        QTRY_VERIFY_WITH_TIMEOUT(logHas(QStringLiteral("завершился с кодом 1")), WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(states(mark), (QStringList{"disconnecting", "disconnected"}), WAIT_MS);
        QVERIFY(!anyError(mark));
        QCOMPARE(m_published.last().errorMessage(), std::nullopt);
    }

    void disconnectBeforeTheChildStartsStartsNothing() {
        VpnTunnelService &s = service();
        // Both calls are made without returning to the event loop, so the disconnect arrives
        // before the start has gone on. The connect then resolves to false and no client is
        // launched.
        QFuture<bool> started = s.connect(params(fakeConfig({stateLine("VPN_SS_CONNECTED")})));
        QFuture<void> stopped = s.disconnect();
        QVERIFY(finished(started));
        QVERIFY(!started.result());
        QVERIFY(finished(stopped));
        QCOMPARE(s.currentStats().state(), TunnelState::disconnected);
        QVERIFY(!record().join(u'\n').contains(u"start "));
    }

    void stopSequenceTermsTheChildOnly() {
        // Runs the same program as the child, but with another configuration file. A stop that
        // picked its target by program name would hit it as well.
        std::unique_ptr<QProcess> bystander = startBystander(m_dir.filePath(QStringLiteral("other.toml")));
        QVERIFY(bystander);

        VpnTunnelService &s = service();
        QVERIFY(finished(s.connect(params(fakeConfig({stateLine("VPN_SS_CONNECTED")})))));
        QTRY_COMPARE_WITH_TIMEOUT(s.currentStats().state(), TunnelState::connected, WAIT_MS);
        const qint64 child = startedChild();
        // Clears the "start" lines too, so startedChild() has to be called before this: afterwards
        // it would wait for a line that is gone.
        QFile::remove(m_record);

        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY(finished(s.disconnect()));
        QCOMPARE(s.currentStats().state(), TunnelState::disconnected);
        const QStringList r = record();
        QVERIFY2(r.contains(QStringLiteral("term %1").arg(child)), qPrintable(r.join(u'\n')));
        // The runner is called once per stop, even when the child ends on SIGTERM.
        QCOMPARE(r.filter(QStringLiteral("runner-kill")).size(), 1);
        // Ended by its own SIGTERM handler, not by SIGKILL.
        QTRY_VERIFY_WITH_TIMEOUT(logHas(QStringLiteral("завершился с кодом 0")), WAIT_MS);
        QVERIFY(!logHas(QStringLiteral("SIGKILL")));
        // Checked after the exit was logged, so the child has been collected and its PID no longer
        // answers.
        QVERIFY(!processAlive(child));
        QCOMPARE(bystander->state(), QProcess::Running);
        QVERIFY(!r.contains(QStringLiteral("term %1").arg(bystander->processId())));
        bystander->kill();
        bystander->waitForFinished();
    }

    // The fake notes the SIGTERM but goes on running, which forces the second step of the stop.
    // The disconnect has to take at least the full 1000 ms of stopGraceMs, and being killed with
    // -9 still ends as disconnected because the stop was asked for.
    void stopSequenceKillsAChildThatIgnoresSigterm() {
        VpnTunnelService::Options o = options();
        o.stopGraceMs = 1000;
        VpnTunnelService &s = service(o);
        QVERIFY(finished(s.connect(params(fakeConfig({QStringLiteral("ignore-term"), stateLine("VPN_SS_CONNECTED")})))));
        QTRY_COMPARE_WITH_TIMEOUT(s.currentStats().state(), TunnelState::connected, WAIT_MS);
        const qint64 child = startedChild();

        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY(finished(s.disconnect()));
        QVERIFY(elapsed.elapsed() >= o.stopGraceMs);
        QVERIFY(record().contains(QStringLiteral("term %1").arg(child)));
        QVERIFY(logHas(QStringLiteral("SIGKILL (PID: %1)").arg(child)));
        QTRY_VERIFY_WITH_TIMEOUT(logHas(QStringLiteral("завершился с кодом -9")), WAIT_MS);
        QCOMPARE(s.currentStats().state(), TunnelState::disconnected);
    }

    // The earlier process is stopped just when both its program and its configuration file are the
    // service's own; one mismatch is enough to leave it alone, since a PID can have passed to
    // another process.
    void leftoverOfAnEarlierRun_data() {
        QTest::addColumn<bool>("sameConfig");
        QTest::addColumn<bool>("sameProgram");
        QTest::addColumn<bool>("stopped");
        QTest::newRow("our client") << true << true << true;
        QTest::newRow("another configuration file") << false << true << false;
        QTest::newRow("another program") << true << false << false;
    }

    void leftoverOfAnEarlierRun() {
        QFETCH(bool, sameConfig);
        QFETCH(bool, sameProgram);
        QFETCH(bool, stopped);

        // No service has run yet in this test, so the directory may not exist.
        QVERIFY(QDir().mkpath(QFileInfo(configPath()).absolutePath()));
        std::unique_ptr<QProcess> leftover = startBystander(sameConfig ? configPath() : m_dir.filePath("other.toml"));
        QVERIFY(leftover);
        const qint64 leftoverPid = leftover->processId();
        QFile pidFile(pidPath());
        QVERIFY(pidFile.open(QIODevice::WriteOnly));
        // Same layout as the service's file: the PID on the first line, the program's path on the
        // second. In the "another program" row the file names the runner while the process is
        // really the client.
        pidFile.write(QByteArray::number(leftoverPid) + '\n'
                + (sameProgram ? FAKE_CLIENT : FAKE_RUNNER).toLocal8Bit() + '\n');
        pidFile.close();

        VpnTunnelService &s = service();
        QVERIFY(finished(s.connect(params(fakeConfig({stateLine("VPN_SS_CONNECTING")})))));
        // Read right after the connect has finished: a leftover is dealt with before the new child
        // is reported as started.
        QCOMPARE(record().contains(QStringLiteral("term %1").arg(leftoverPid)), stopped);
        if (stopped) {
            // The leftover is a QProcess of this test, so its end becomes visible only when the
            // event loop runs, hence the wait.
            QTRY_COMPARE_WITH_TIMEOUT(leftover->state(), QProcess::NotRunning, WAIT_MS);
        } else {
            QCOMPARE(leftover->state(), QProcess::Running);
            leftover->kill();
            leftover->waitForFinished();
        }
        // The PID file names the new child now.
        QVERIFY(startedChild() != 0);
        QVERIFY(startedChild() != leftoverPid);
    }

    // A symbolic link is planted where the configuration belongs. Writing through it would put the
    // password into the link's target, so the service has to replace the link with a file of its
    // own. The unchanged target and the regular file at the path show that together.
    void configurationFileIsPrivate() {
        const QString path = configPath();
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        const QString target = m_dir.filePath(QStringLiteral("link-target"));
        QFile::remove(target);
        QFile t(target);
        QVERIFY(t.open(QIODevice::WriteOnly));
        t.write("untouched");
        t.close();
        QFile::remove(path);
        QVERIFY(QFile::link(target, path));

        VpnTunnelService &s = service();
        QVERIFY(finished(s.connect(params(fakeConfig({}, QStringLiteral("# secret password line\n"))))));
        QFile check(target);
        QVERIFY(check.open(QIODevice::ReadOnly));
        QCOMPARE(check.readAll(), QByteArray("untouched"));
        struct stat st {};
        // lstat looks at the path itself; stat would follow a link and report on the target.
        QCOMPARE(lstat(QFile::encodeName(path).constData(), &st), 0);
        QVERIFY(S_ISREG(st.st_mode));
        // The mask 07777 covers the special bits as well, so the mode has to be exactly 0600. The
        // PID file is held to the same mode.
        QCOMPARE(st.st_mode & 07777, mode_t(0600));
        QCOMPARE(lstat(QFile::encodeName(pidPath()).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0600));
        QVERIFY(s.serviceLog().join(u'\n').contains(path));
    }

    void configurationDirectoryThatCannotBeMadeFails() {
        const QByteArray home = qgetenv("HOME");
        // HOME names a plain file, so no directory can be made below it, whatever rights the user
        // has.
        const QString notADir = m_dir.filePath(QStringLiteral("plain-file"));
        QFile f(notADir);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        qputenv("HOME", notADir.toLocal8Bit());
        VpnTunnelService &s = service();
        QFuture<bool> started = s.connect(params(fakeConfig({})));
        // Put back before any check, because a failing QVERIFY leaves the function at once and
        // later tests would inherit the bad value. This also means that the service has to settle
        // the path before connect() returns.
        qputenv("HOME", home);
        QVERIFY(finished(started));
        QVERIFY(!started.result());
        QCOMPARE(s.currentStats().state(), TunnelState::error);
        QVERIFY(s.currentStats().errorMessage()->startsWith(u"Cannot create the configuration directory"));
        QVERIFY(record().isEmpty());
    }

    // Without HOME the configuration directory is under the home the password database
    // gives for this user.
    void configurationDirectoryWithoutHome_data() {
        QTest::addColumn<bool>("unset");
        QTest::newRow("HOME unset") << true;
        QTest::newRow("HOME empty") << false;
    }

    void configurationDirectoryWithoutHome() {
        QFETCH(bool, unset);
        const passwd *entry = getpwuid(getuid());
        QVERIFY(entry != nullptr && entry->pw_dir != nullptr);
        // Copied straight away: getpwuid returns storage that a later call may overwrite.
        const QString home = QFile::decodeName(entry->pw_dir);
        const QString config = home + QStringLiteral("/.config");
        const QString dir = config + QStringLiteral("/plivane-vpn");
        // Noted before the service runs, so that the end of the test removes just what was not
        // there before. This is the user's real home, not the fresh one of the other tests.
        const bool hadConfig = QFileInfo::exists(config);
        const bool hadDir = QFileInfo::exists(dir);

        const QByteArray saved = qgetenv("HOME");
        if (unset) {
            qunsetenv("HOME");
        } else {
            qputenv("HOME", QByteArray());
        }
        const QString path = service().configFilePath();
        qputenv("HOME", saved);
        // What this test made goes again.
        if (!hadDir) {
            // rmdir removes empty directories only, so a directory that has gained content stays.
            // The inner one has to go first.
            QDir().rmdir(dir);
        }
        if (!hadConfig) {
            QDir().rmdir(config);
        }
        QCOMPARE(path, dir + QStringLiteral("/vpn_client.toml"));
    }

    // An empty `error` means that some message is required but its wording is left open. A
    // configuration of blanks and a line break is treated like one that cannot be decoded.
    void connectFailures_data() {
        QTest::addColumn<QString>("config");
        QTest::addColumn<bool>("programMissing");
        QTest::addColumn<QString>("error");
        QTest::newRow("undecodable link") << QStringLiteral("vl://?") << false
                                          << QStringLiteral("Exception: Failed to parse or decode connection configuration");
        QTest::newRow("empty configuration") << QStringLiteral("  \n") << false
                                             << QStringLiteral("Exception: Failed to parse or decode connection configuration");
        QTest::newRow("program missing") << fakeConfig({}) << true << QString();
    }

    void connectFailures() {
        QFETCH(QString, config);
        QFETCH(bool, programMissing);
        QFETCH(QString, error);
        VpnTunnelService::Options o = options();
        if (programMissing) {
            o.programCandidates.clear();
        }
        VpnTunnelService &s = service(o);
        QFuture<bool> started = s.connect(params(config));
        QVERIFY(finished(started));
        QVERIFY(!started.result());
        QTRY_COMPARE_WITH_TIMEOUT(states(), (QStringList{"connecting", "error"}), WAIT_MS);
        const QString message = s.currentStats().errorMessage().value_or(QString());
        if (error.isEmpty()) {
            QVERIFY(!message.isEmpty());
        } else {
            QCOMPARE(message, error);
        }
        // The log line means "start error" and has to carry the same message as the snapshot.
        QVERIFY(logHas(QStringLiteral("Ошибка запуска: ") + message));
        QVERIFY(!record().join(u'\n').contains(u"start "));
    }

    // Figures need a device name from a "Device … opened" line, and that device has to be visible
    // here. With "netns" set it lives in another namespace, so the tun7 counters on this side must
    // not be used. The last row's name would lead out of the statistics directory if it were put
    // into a path.
    void trafficFigures_data() {
        QTest::addColumn<QStringList>("directives");
        QTest::addColumn<QString>("tail");
        QTest::addColumn<bool>("figures");
        const QString device = QStringLiteral("err %1VELMORA_CLIENT tun_open: Device tun7 opened").arg(INFO);
        QTest::newRow("device named") << QStringList{device, stateLine("VPN_SS_CONNECTED")} << QString() << true;
        QTest::newRow("no device line") << QStringList{stateLine("VPN_SS_CONNECTED")} << QString() << false;
        QTest::newRow("device in a namespace") << QStringList{device, stateLine("VPN_SS_CONNECTED")}
                                               << QStringLiteral("[listener.tun]\nnetns = \"elsewhere\"\n") << false;
        QTest::newRow("name that is no interface")
                << QStringList{QStringLiteral("err Device ../../tun7 opened"), stateLine("VPN_SS_CONNECTED")} << QString()
                << false;
    }

    void trafficFigures() {
        QFETCH(QStringList, directives);
        QFETCH(QString, tail);
        QFETCH(bool, figures);
        const QString stats = m_dir.filePath(QStringLiteral("net/tun7/statistics"));
        QVERIFY(QDir().mkpath(stats));
        // The line break after each number is what the kernel's files have too. The files are
        // closed in reverse order on return, so the new tx figure is on disk before the rx figure
        // that the test waits for.
        auto setCounters = [&stats](const char *rx, const char *tx) {
            QFile r(stats + QStringLiteral("/rx_bytes"));
            QFile t(stats + QStringLiteral("/tx_bytes"));
            return r.open(QIODevice::WriteOnly) && r.write(rx) > 0 && t.open(QIODevice::WriteOnly) && t.write(tx) > 0;
        };
        QVERIFY(setCounters("1234\n", "99\n"));

        VpnTunnelService &s = service();
        QVERIFY(finished(s.connect(params(fakeConfig(directives, tail)))));
        QTRY_COMPARE_WITH_TIMEOUT(s.currentStats().state(), TunnelState::connected, WAIT_MS);
        if (figures) {
            QTRY_VERIFY_WITH_TIMEOUT(s.currentStats().hasTraffic(), WAIT_MS);
            QCOMPARE(s.currentStats().bytesIn(), 1234);
            QCOMPARE(s.currentStats().bytesOut(), 99);
            QVERIFY(setCounters("5000\n", "700\n"));
            QTRY_COMPARE_WITH_TIMEOUT(s.currentStats().bytesIn(), 5000, WAIT_MS);
            QCOMPARE(s.currentStats().bytesOut(), 700);
        } else {
            // Absence cannot be awaited, so this gives the poll ten periods, 10 × 50 = 500 ms, in
            // which figures could wrongly appear.
            runEventsFor(10 * options().trafficPollMs);
            QCOMPARE(s.currentStats().hasTraffic(), false);
            QCOMPARE(s.currentStats().bytesIn(), 0);
        }
        QVERIFY(finished(s.disconnect()));
        // Figures belong to a session: after the disconnect they are gone rather than frozen at
        // 5000 and 700.
        QCOMPARE(s.currentStats().hasTraffic(), false);
        QCOMPARE(s.currentStats().bytesIn(), 0);
    }

    void serviceLogKeepsTheLast500Lines() {
        VpnTunnelService &s = service();
        QVERIFY(finished(s.connect(params(fakeConfig({QStringLiteral("lines-err 600"), QStringLiteral("exit 0")})))));
        QTRY_VERIFY_WITH_TIMEOUT(logHas(QStringLiteral("завершился с кодом 0")), WAIT_MS);
        const QStringList log = s.serviceLog();
        // 500 entries that end with the exit line leave 499 before it. From 101 these run to 599,
        // the last of 600 lines counted from 0, so the oldest entries are the ones dropped.
        QCOMPARE(log.size(), 500);
        QVERIFY(log.last().contains(u"завершился с кодом 0"));
        QVERIFY(log.first().endsWith(u"] line 101"));
        // Anchored at both ends, so the entry is a time in brackets and the client's text, with
        // nothing else around them.
        QVERIFY(QRegularExpression(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] line 101$")).match(log.first()).hasMatch());
    }

    void endOfTheServiceStopsTheChildGently() {
        VpnTunnelService &s = service();
        QVERIFY(finished(s.connect(params(fakeConfig({stateLine("VPN_SS_CONNECTED")})))));
        QTRY_COMPARE_WITH_TIMEOUT(s.currentStats().state(), TunnelState::connected, WAIT_MS);
        const qint64 child = startedChild();
        QFile::remove(m_record);
        // The destructor has to do the whole stop itself: no event loop runs between here and the
        // checks. The service's log goes with it, so the record file, the PID and the PID file are
        // the evidence left.
        m_service.reset();
        const QStringList r = record();
        QVERIFY2(r.contains(QStringLiteral("term %1").arg(child)), qPrintable(r.join(u'\n')));
        QCOMPARE(r.filter(QStringLiteral("runner-kill")).size(), 1);
        QVERIFY(!processAlive(child));
        QVERIFY(!QFileInfo::exists(pidPath()));
    }
};

// Supplies a QCoreApplication without a GUI, which gives the event loop that the tests depend on.
QTEST_GUILESS_MAIN(VpnTunnelServiceTest)
#include "vpn_tunnel_service_test.moc"
