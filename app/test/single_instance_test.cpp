/*
 * Tests how starts of the program share one running instance over a local socket, and what becomes
 * of the links they hand over. Some cases keep the server in this process and run its clients on
 * the same event loop or on a worker thread; others start the built program, signal it, or go
 * through xdg-open. A fake backend shared by the cases records requests, and finding a link's own
 * word in a recorded request proves that the link was imported. The setup must come first, since
 * it points preferences and environment at that backend before a case starts a program that
 * inherits them. The same binary also serves as a bare client when called with a hand-over
 * argument.
 */
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMap>
#include <QMainWindow>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "fake_backend.h"
#include "providers/auth_provider.h"
#include "screens/main_screen.h"
#include "screens/plivane_app.h"
#include "services/build_settings.h"
#include "services/link_source.h"
#include "services/preferences.h"
#include "services/secret_store.h"
#include "services/single_instance.h"
#include "services/startup_link.h"
#include "theme/app_theme.h"
#include "widgets/floating_notice.h"

namespace {

// Upper limit in milliseconds for one wait, here 30 seconds. The waits poll a condition or a
// process and go on as soon as it holds, so a large value costs time only when something fails.
constexpr int WAIT_MS = 30000;

// Runs a blocking call on its own thread while this one serves the event loop.
template <typename T>
std::optional<T> offThread(std::function<T()> call) {
    // Plain, not atomic: the worker writes it before it sets the flag, and this thread reads it
    // only after the join, which orders the two accesses.
    std::optional<T> result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = call();
        done = true;
    });
    // The call's own time-outs end it; the wait only keeps the loop turning meanwhile.
    (void)QTest::qWaitFor([&] { return done.load(); }, WAIT_MS);
    // Joins even when the wait above timed out, because the worker uses this frame's variables by
    // reference and destroying a joinable thread would end the program. After the join the result
    // is set.
    worker.join();
    return result;
}

// A second start as another process would make it, but inside this one. The start blocks until the
// server answers, and that server lives on this thread's event loop, so calling it here directly
// would leave both sides waiting. The worker's instance is a temporary, gone as soon as the start
// returns.
SingleInstance::Start laterStart(const QString &path, const QString &link) {
    return *offThread<SingleInstance::Start>([&] { return SingleInstance(path).start(link); });
}

// Sends raw bytes as a client; the server's answer, or "" when `close` hangs up at once.
QByteArray exchange(const QString &path, const QByteArray &bytes, bool close) {
    // An asynchronous client: the waits below turn the event loop, which lets the server on the
    // same thread accept, read and answer.
    QLocalSocket client;
    client.connectToServer(path);
    if (!QTest::qWaitFor([&] { return client.state() == QLocalSocket::ConnectedState; }, WAIT_MS)) {
        return "no connection";
    }
    client.write(bytes);
    if (close) {
        // Qt sends what is still buffered before it closes, so the bytes written above reach the
        // server although the client hangs up at once.
        client.disconnectFromServer();
        const bool closed = QTest::qWaitFor([&] { return client.state() == QLocalSocket::UnconnectedState; }, WAIT_MS);
        return closed ? QByteArray() : QByteArray("still connected");
    }
    QByteArray answer;
    // The answer counts as complete only when the server closes the connection, so this also
    // checks that it does. The text may come in pieces, hence the appending on each poll.
    const bool closed = QTest::qWaitFor([&] {
        answer += client.readAll();
        return client.state() == QLocalSocket::UnconnectedState;
    }, WAIT_MS);
    // Reads once more for bytes that came in together with the close. A connection left open adds
    // a marker, so "OK\n" becomes "OK\n(not closed)" and the caller's comparison fails with a
    // readable reason.
    return closed ? answer + client.readAll() : answer + "(not closed)";
}

// A client configuration whose endpoint is on loopback, used both as the backend's reply to a
// validated key and as the stored configuration for the automatic connection.
QString config() {
    return QStringLiteral("vpn_mode = \"general\"\n[endpoint]\nhostname = \"h.test\"\naddresses = [\"127.0.0.1:9\"]\n"
                          "username = \"u\"\npassword = \"p\"\nupstream_protocol = \"http2\"\n");
}

// Looks for a piece of text in the target of each validation request. The match is a plain
// substring and the backend is shared by the test functions, so each link needs a word of its own,
// such as REAL1 and REAL2; a reused word could be satisfied by an earlier request.
bool validatedWith(const FakeBackend &fake, const QString &text) {
    for (const QJsonObject &r : fake.requestsTo(QStringLiteral("/api/subscriptions/validate"))) {
        if (r.value(QStringLiteral("target")).toString().contains(text)) {
            return true;
        }
    }
    return false;
}

// Starts the built program with this test's environment.
bool startApp(QProcess &app, const QStringList &arguments) {
    app.setProgram(QStringLiteral(PLIVANE_MOBILE_BINARY));
    app.setArguments(arguments);
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    app.start();
    return app.waitForStarted(WAIT_MS);
}

} // namespace

// The single-instance socket (a server and its clients on one loop, or real starts of the
// program), the link delivery to the app root, and the desktop entry opened by xdg-open.
class SingleInstanceTest : public QObject {
    Q_OBJECT
    std::unique_ptr<FakeBackend> m_fake;
    // Holds the socket directories, the client record, the copied program and the install prefix.
    // It is removed with the test object, so it outlives each single test function.
    QTemporaryDir m_dir;

    // Gives a socket path in a directory with mode 0700, created when missing. The file name is
    // one letter because a Unix socket address has room for only a short path. Calls with the same
    // name share a directory, so the data rows of one test reuse the same path.
    QString socketIn(const QString &name) {
        const QString dir = m_dir.filePath(name);
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return dir + QStringLiteral("/s");
    }

    // The program next to the fake client (as plivane_runner, the first program it starts);
    // "" when the copy cannot be made.
    QString appBesideFakeClient() {
        const QString dir = m_dir.filePath(QStringLiteral("beside-fake"));
        const QString app = dir + QStringLiteral("/plivane_mobile");
        // The data rows and the leftover test share one copy. QFile::copy does not overwrite an
        // existing file, so a second attempt would fail without this check.
        if (QFileInfo::exists(app)) {
            return app;
        }
        QDir().mkpath(dir);
        if (!QFile::copy(QStringLiteral(PLIVANE_MOBILE_BINARY), app)
                || !QFile::link(QStringLiteral(VELMORA_SOURCE_DIR "/tests/app_fakes/fake_plivane_client"),
                        dir + QStringLiteral("/plivane_runner"))) {
            return QString();
        }
        // Sets mode 0700 on the copy, so that it can be executed whatever permissions the copying
        // gave it.
        QFile::setPermissions(app, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return app;
    }

    // The directory where the started program keeps the client's PID file. It follows the home
    // directory, which the started programs inherit from this process, so both sides mean the same
    // place.
    static QString clientDir() { return QDir::homePath() + QStringLiteral("/.config/plivane-vpn"); }

    // The lines the fake client has written so far, such as "start 4711 -c ..." and "term 4711". A
    // file that does not exist yet gives an empty list, so callers can poll before the client has
    // run.
    QStringList record() const {
        QFile f(m_dir.filePath(QStringLiteral("client-record")));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts)
                                           : QStringList();
    }

    /// The PID in the client's PID file once that client runs.
    qint64 runningClient() const {
        qint64 pid = 0;
        (void)QTest::qWaitFor([&] {
            QFile f(clientDir() + QStringLiteral("/plivane_client.pid"));
            pid = f.open(QIODevice::ReadOnly) ? f.readLine().trimmed().toLongLong() : 0;
            // The PID file alone could come from another client, so the wait goes on until the
            // record has a start line with the same PID. The lines are joined because this is a
            // substring search: the start line goes on after "-c".
            return pid > 0 && record().join(u'\n').contains(QStringLiteral("start %1 -c").arg(pid));
        }, WAIT_MS);
        return pid;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        m_fake = std::make_unique<FakeBackend>();
        QVERIFY(m_fake->started());
        // Applies to the app objects made inside this process. The preference written below
        // carries the same address to the programs started as separate processes.
        BuildSettings::setDefaultBackendUrl(m_fake->baseUrl());
        // One server on loopback, so that no latency probe leaves the machine.
        const QByteArray servers = "[{\"id\":\"lo1\",\"name\":\"Loopback\",\"country\":\"Netherlands\","
                                   "\"country_code\":\"NL\",\"ip_address\":\"127.0.0.1\",\"port\":9}]";
        QVERIFY(m_fake->reply(QStringLiteral("GET /api/servers/"), 200, servers));
        QVERIFY(m_fake->reply(QStringLiteral("GET /api/subscriptions/validate"), 200,
                QJsonDocument(QJsonObject{{"username", "vu"}, {"connection_config", config()}}).toJson()));
        QDir().mkpath(Preferences::directory());
        auto prefs = Preferences::open();
        prefs->setValue(QStringLiteral("api_base_url"), m_fake->baseUrl());
        prefs->setValue(QStringLiteral("cached_servers"), QString::fromUtf8(servers));
        // Writes the values out now, since the started programs read the preferences from their
        // own process.
        prefs->sync();
        // The browser sign-in runs the recording stand-in of xdg-open.
        qputenv("PATH", QByteArray(VELMORA_SOURCE_DIR "/tests/fake_backend:") + qgetenv("PATH"));
        qputenv("PLIVANE_XDG_STUB_LOG", QFile::encodeName(m_dir.filePath(QStringLiteral("xdg-open.log"))));
        qputenv("PLIVANE_XDG_STUB_MODE", "record");
    }

    void socketDirectory_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("runtimeUsed");
        // The flag tells whether the socket should lie in the directory that XDG_RUNTIME_DIR
        // names. The four other rows must end in the fallback directory instead.
        QTest::newRow("private runtime dir") << "private" << true;
        QTest::newRow("runtime dir open to others") << "open" << false;
        QTest::newRow("symbolic link to a private dir") << "link" << false;
        QTest::newRow("relative path") << "relative" << false;
        QTest::newRow("unset") << "unset" << false;
    }
    void socketDirectory() {
        QFETCH(QString, setup);
        QFETCH(bool, runtimeUsed);
        // The variable belongs to the whole process and decides the default socket path of later
        // tests, so it is put back right after each use.
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        QTemporaryDir base;
        const QString rt = base.filePath(QStringLiteral("rt"));
        QVERIFY(QDir().mkdir(rt));
        // Mode 0755 lets group and others list and enter the directory, which is enough to rule it
        // out; the other rows use 0700, so each differs from the accepted one in a single respect.
        QVERIFY(::chmod(QFile::encodeName(rt).constData(), setup == u"open" ? 0755 : 0700) == 0);
        QString value = rt;
        if (setup == u"link") {
            value = base.filePath(QStringLiteral("link"));
            QVERIFY(QFile::link(rt, value));
        } else if (setup == u"relative") {
            value = QStringLiteral("rt");
        }
        if (setup == u"unset") {
            qunsetenv("XDG_RUNTIME_DIR");
        } else {
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(value));
        }
        // The fallback carries the effective user id: for uid 1000 and a temporary directory of
        // /tmp the expected path is /tmp/plivane_mobile-1000/plivane_mobile.socket.
        const QString own = QDir::tempPath() + QStringLiteral("/plivane_mobile-") + QString::number(::geteuid());
        const QString path = SingleInstance::defaultSocketPath();
        // Restored before the comparison, because a failing QCOMPARE returns from the function at
        // once and would leave the changed value to the tests that follow.
        qputenv("XDG_RUNTIME_DIR", saved);
        QCOMPARE(path, (runtimeUsed ? value : own) + QStringLiteral("/plivane_mobile.socket"));
        QVERIFY(SingleInstance::isPrivateDirectory(QFileInfo(path).path()));

        // A fallback entry someone else could enter is not used.
        if (setup == u"unset") {
            // The directory exists by now, since the check above found it private. Mode 0711 lets
            // others pass through without listing, and that alone must make the path empty.
            QVERIFY(::chmod(QFile::encodeName(own).constData(), 0711) == 0);
            qunsetenv("XDG_RUNTIME_DIR");
            const QString none = SingleInstance::defaultSocketPath();
            qputenv("XDG_RUNTIME_DIR", saved);
            // The mode goes back to 0700 before the result is compared, so a failure here does not
            // take the fallback away from later starts.
            QVERIFY(::chmod(QFile::encodeName(own).constData(), 0700) == 0);
            QCOMPARE(none, QString());
        }
    }

    void oneLinePerConnection_data() {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<bool>("close");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QStringList>("links");
        QTest::addColumn<int>("raises");
        const QByteArray longest = "plivane://c/" + QByteArray(SingleInstance::kMaxMessageBytes - 12, 'A');
        QTest::newRow("key link") << QByteArray("plivane://c/K1\n") << false << QByteArray("OK\n")
                                  << QStringList{"plivane://c/K1"} << 0;
        QTest::newRow("binary link") << QByteArray("vl://?AAAA\n") << false << QByteArray("OK\n")
                                     << QStringList{"vl://?AAAA"} << 0;
        // An empty line is a message of its own: it asks for the window and delivers no link.
        // Compare the last row, where a client hangs up without sending a line end and nothing
        // happens.
        QTest::newRow("no link raises") << QByteArray("\n") << false << QByteArray("OK\n") << QStringList{} << 1;
        QTest::newRow("two lines: the first only") << QByteArray("plivane://c/A\nplivane://c/B\n") << false
                                                    << QByteArray("OK\n") << QStringList{"plivane://c/A"} << 0;
        QTest::newRow("longest line") << longest + "\n" << false << QByteArray("OK\n")
                                      << QStringList{QString::fromLatin1(longest)} << 0;
        QTest::newRow("line too long") << longest + "AA\n" << false << QByteArray("ERR\n") << QStringList{} << 0;
        QTest::newRow("other scheme") << QByteArray("https://x.test/y\n") << false << QByteArray("ERR\n")
                                      << QStringList{} << 0;
        // The socket takes a link only as it stands. Blanks around a link are accepted on the
        // command line, as realSecondStarts shows, but not here.
        QTest::newRow("blanks around") << QByteArray(" plivane://c/K\n") << false << QByteArray("ERR\n")
                                       << QStringList{} << 0;
        QTest::newRow("not UTF-8") << QByteArray("plivane://c/\xff\xfe\n") << false << QByteArray("ERR\n")
                                   << QStringList{} << 0;
        // Hanging up ends the line as a line end would, so the link still counts. The expected
        // answer is empty because the helper returns no text for a client that closes at once.
        QTest::newRow("closed after the link") << QByteArray("plivane://c/END") << true << QByteArray()
                                               << QStringList{"plivane://c/END"} << 0;
        QTest::newRow("closed without a word") << QByteArray() << true << QByteArray() << QStringList{} << 0;
    }
    void oneLinePerConnection() {
        QFETCH(QByteArray, sent);
        QFETCH(bool, close);
        QFETCH(QByteArray, answer);
        QFETCH(QStringList, links);
        QFETCH(int, raises);
        const QString path = socketIn(QStringLiteral("lines"));
        SingleInstance first(path);
        QCOMPARE(first.start(QString()), SingleInstance::Start::Primary);
        // The spies are set up after the start and before the first client, so they see what the
        // connections cause and nothing else.
        QSignalSpy linkSpy(&first, &SingleInstance::linkReceived);
        QSignalSpy raiseSpy(&first, &SingleInstance::raiseRequested);
        QCOMPARE(exchange(path, sent, close), answer);
        // A later connection is served after this one: what this one delivered is in by then.
        QCOMPARE(exchange(path, "plivane://c/NEXT\n", false), QByteArray("OK\n"));
        // The marker link must be the last one received. It gives the rows that expect no link
        // something definite to wait for, instead of a fixed delay.
        QTRY_VERIFY_WITH_TIMEOUT(!linkSpy.isEmpty() && linkSpy.last().first().toString() == u"plivane://c/NEXT", WAIT_MS);
        QStringList got;
        // Leaves out the last entry, the marker. For the key link row the spy holds K1 and NEXT,
        // so the result is K1; for a refused row it holds NEXT alone and the result is empty.
        for (qsizetype i = 0; i + 1 < linkSpy.size(); ++i) {
            got << linkSpy.at(i).first().toString();
        }
        QCOMPARE(got, links);
        QCOMPARE(raiseSpy.size(), raises);
    }

    void laterStartsHandOver() {
        const QString path = socketIn(QStringLiteral("starts"));
        // The instance is a temporary destroyed at the end of this statement, so it becomes
        // primary and closes again before the next line.
        QCOMPARE(SingleInstance(path).start(QString()), SingleInstance::Start::Primary);
        // Closed, the server removed its socket: nothing runs there now.
        QVERIFY(!QFile::exists(path));
        QCOMPARE(SingleInstance::handOver(path, QStringLiteral("plivane://c/X")), SingleInstance::HandOver::NoInstance);

        SingleInstance first(path);
        QCOMPARE(first.start(QString()), SingleInstance::Start::Primary);
        QSignalSpy linkSpy(&first, &SingleInstance::linkReceived);
        QSignalSpy raiseSpy(&first, &SingleInstance::raiseRequested);
        QCOMPARE(laterStart(path, QStringLiteral("vl://c/LATER")), SingleInstance::Start::HandedOver);
        QCOMPARE(laterStart(path, QString()), SingleInstance::Start::HandedOver);
        // The 12 bytes of the prefix come on top of a full-length text, so the link is over the
        // limit.
        QCOMPARE(laterStart(path, QStringLiteral("plivane://c/") + QString(SingleInstance::kMaxMessageBytes, u'A')),
                SingleInstance::Start::Refused);
        // A line end inside the link would split it into two messages, so it is refused as a whole
        // instead of delivering its first half.
        QCOMPARE(laterStart(path, QStringLiteral("plivane://c/A\nplivane://c/B")), SingleInstance::Start::Refused);
        // Waits for the raise, which was asked for after the link. The exact counts then also show
        // that neither refused start left a signal behind.
        QTRY_COMPARE_WITH_TIMEOUT(raiseSpy.size(), 1, WAIT_MS);
        QCOMPARE(linkSpy.size(), 1);
        QCOMPARE(linkSpy.first().first().toString(), QStringLiteral("vl://c/LATER"));
    }

    void staleSocketReplaced() {
        // The socket file of an instance that died: bound, never listened on, left behind.
        const QString path = socketIn(QStringLiteral("stale"));
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        // Strictly smaller, so that at least one byte of the zeroed address stays behind the name
        // as its terminator.
        QVERIFY(size_t(name.size()) < sizeof addr.sun_path);
        memcpy(addr.sun_path, name.constData(), size_t(name.size()));
        // Binding creates the socket file, and closing the descriptor does not remove it. A
        // connection to it is then refused although the file exists.
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ::close(fd);
        QVERIFY(QFileInfo::exists(path));

        SingleInstance first(path);
        QCOMPARE(first.start(QStringLiteral("plivane://c/MINE")), SingleInstance::Start::Primary);
        QSignalSpy linkSpy(&first, &SingleInstance::linkReceived);
        QCOMPARE(laterStart(path, QStringLiteral("plivane://c/NEXT")), SingleInstance::Start::HandedOver);
        // One link, not two: the link this instance was started with is not reported through the
        // signal, only the one handed over later.
        QTRY_COMPARE_WITH_TIMEOUT(linkSpy.size(), 1, WAIT_MS);
    }

    void otherUserCannotConnect_data() {
        QTest::addColumn<bool>("openDirectory");
        // Each row leaves one barrier to test. In the private directory the other user cannot
        // reach the socket file at all; in the open one the mode of the socket itself must keep
        // the user out.
        QTest::newRow("private directory") << false;
        QTest::newRow("open directory, private socket") << true;
    }
    void otherUserCannotConnect() {
        QFETCH(bool, openDirectory);
        // Only root can switch the client to another user, so the test is skipped for ordinary
        // users and where the user nobody does not exist.
        if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) {
            QSKIP("needs root to run a client as another user");
        }
        const QString path = socketIn(openDirectory ? QStringLiteral("open") : QStringLiteral("private"));
        if (openDirectory) {
            QVERIFY(::chmod(QFile::encodeName(QFileInfo(path).path()).constData(), 0755) == 0);
        }
        SingleInstance first(path);
        QCOMPARE(first.start(QString()), SingleInstance::Start::Primary);
        QSignalSpy linkSpy(&first, &SingleInstance::linkReceived);
        QFileInfo socketFile(path);
        // Neither group nor others may read or write the socket file. On Linux, connecting needs
        // write permission on it.
        QCOMPARE((socketFile.permissions() & (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup |
                                              QFile::WriteGroup)).toInt(), 0);

        // This test program as the client, under uid nobody, which may pass through the parents
        // of the socket's directory (but not list them).
        for (const QString &d : {QDir::tempPath(), m_dir.path()}) {
            QVERIFY(::chmod(QFile::encodeName(d).constData(), 0711) == 0);
        }
        QProcess other;
        other.setProgram(QStringLiteral("setpriv"));
        // The four arguments after the two dashes reach this binary as program name, mode, socket
        // path and link, which makes the argument count of 4 that main looks for.
        other.setArguments({"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                            QCoreApplication::applicationFilePath(), "--hand-over", path, "plivane://c/NOBODY"});
        other.setProcessChannelMode(QProcess::ForwardedChannels);
        other.start();
        QVERIFY(other.waitForFinished(WAIT_MS));
        QCOMPARE(other.exitStatus(), QProcess::NormalExit);
        // 2: nothing to connect to (refused by the file system); 0 would be a delivered link.
        QCOMPARE(other.exitCode(), 2);
        // The server still serves its own user after the failed attempt. As the spy ends with this
        // one link, the other user's link was not delivered either.
        QCOMPARE(laterStart(path, QStringLiteral("plivane://c/ROOT")), SingleInstance::Start::HandedOver);
        QTRY_COMPARE_WITH_TIMEOUT(linkSpy.size(), 1, WAIT_MS);
        QCOMPARE(linkSpy.first().first().toString(), QStringLiteral("plivane://c/ROOT"));
    }

    void startupSignInLinkIsNoKey_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("pending");
        QTest::newRow("key") << "plivane://c/KEY" << "plivane://c/KEY";
        // An empty expected value says two things: no key is left waiting for the import, and the
        // link does not count as a link route.
        QTest::newRow("sign-in link") << "plivane://oauth?session=s&email=a%40b.test" << "";
    }
    void startupSignInLinkIsNoKey() {
        QFETCH(QString, link);
        QFETCH(QString, pending);
        PlivaneApp root(*qApp);
        root.setStartupLink(link);
        QCOMPARE(StartupLink::take(), pending);
        QCOMPARE(PlivaneApp::isLinkRoute(link), !pending.isEmpty());
    }

    void handedOverLinksReachTheApp() {
        const QString path = socketIn(QStringLiteral("app"));
        PlivaneApp root(*qApp);
        SingleInstance first(path);
        QCOMPARE(first.start(QString()), SingleInstance::Start::Primary);
        root.serve(first);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(root.window()));
        MainScreen *screen = root.currentScreen();
        QVERIFY(screen);
        // Moves away from the first tab, so that finding tab 0 later proves that the import
        // switched to the dashboard.
        screen->selectTab(3);
        QSignalSpy handled(screen, &MainScreen::linkHandled);

        // A key link: imported by the screen shown, with the green notice and the dashboard.
        QCOMPARE(laterStart(path, QStringLiteral("plivane://c/SECOND")), SingleInstance::Start::HandedOver);
        QTRY_COMPARE_WITH_TIMEOUT(handled.size(), 1, WAIT_MS);
        QCOMPARE(handled.first().first().toBool(), true);
        QCOMPARE(root.currentScreen(), screen);
        QCOMPARE(screen->currentTab(), 0);
        QVERIFY(FloatingNotice::current(screen));
        QCOMPARE(FloatingNotice::current(screen)->background(), QColor(0x10B981));
        QVERIFY(validatedWith(*m_fake, QStringLiteral("SECOND")));

        // A start without a link brings the window back.
        root.window()->showMinimized();
        root.window()->hide();
        QCOMPARE(laterStart(path, QString()), SingleInstance::Start::HandedOver);
        QTRY_VERIFY_WITH_TIMEOUT(root.window()->isVisible(), WAIT_MS);
        QVERIFY(!root.window()->isMinimized());

        // A sign-in link completes the browser sign-in and is never sent as a key.
        AuthProvider *auth = root.auth();
        // Stays empty until the callback runs, which tells a sign-in that has not ended from one
        // that ended with false.
        std::optional<bool> signedIn;
        auth->signInWithGoogle(QStringLiteral("en"), [&](bool ok) { signedIn = ok; });
        QVERIFY(auth->desktopSignInPending());
        // The link must carry the session id of the sign-in just begun. It is percent-encoded
        // because it stands in a query, where characters such as & or + would change its meaning.
        const QString oauth = QStringLiteral("plivane://oauth?session=%1&email=ann%40example.test&name=Ann")
                                      .arg(QString::fromLatin1(QUrl::toPercentEncoding(auth->desktopSessionId())));
        QCOMPARE(laterStart(path, oauth), SingleInstance::Start::HandedOver);
        QTRY_VERIFY_WITH_TIMEOUT(signedIn.has_value(), WAIT_MS);
        QVERIFY(*signedIn);
        QCOMPARE(auth->savedEmail().value_or(QString()), QStringLiteral("ann@example.test"));
        QCOMPARE(auth->authMethod().value_or(QString()), QStringLiteral("Google"));
        // Links are handled in order: once the next one is imported, the sign-in link was not.
        QCOMPARE(laterStart(path, QStringLiteral("plivane://c/AFTER")), SingleInstance::Start::HandedOver);
        // The count goes from 1 to 2 with the AFTER link, so the sign-in link in between was not
        // reported as a handled key.
        QTRY_COMPARE_WITH_TIMEOUT(handled.size(), 2, WAIT_MS);
        QVERIFY(validatedWith(*m_fake, QStringLiteral("AFTER")));
        QVERIFY(!validatedWith(*m_fake, QStringLiteral("oauth")));
        QVERIFY(!validatedWith(*m_fake, QStringLiteral("session")));
        QVERIFY(!root.openRoute(oauth));

        // A link that QUrl's strict reading refuses (a blank in the password) is imported as
        // one given at start; only its user name goes to the backend.
        QCOMPARE(laterStart(path, QStringLiteral("vl://127.0.0.1:4433?username=blankuser&password=se cret")),
                 SingleInstance::Start::HandedOver);
        QTRY_COMPARE_WITH_TIMEOUT(handled.size(), 3, WAIT_MS);
        QCOMPARE(handled.last().first().toBool(), true);
        QVERIFY(validatedWith(*m_fake, QStringLiteral("blankuser")));
        // The part after the blank is searched for because it would show up whether the blank was
        // sent as it is or as %20.
        QVERIFY(!validatedWith(*m_fake, QStringLiteral("cret")));

        // A scheme in another case is the same scheme: imported, its user name sent.
        QCOMPARE(laterStart(path, QStringLiteral("VL://127.0.0.1:4433?username=caseuser&password=secret")),
                 SingleInstance::Start::HandedOver);
        QTRY_COMPARE_WITH_TIMEOUT(handled.size(), 4, WAIT_MS);
        QCOMPARE(handled.last().first().toBool(), true);
        QVERIFY(validatedWith(*m_fake, QStringLiteral("caseuser")));
        QCOMPARE(laterStart(path, QStringLiteral("Plivane://c/MIXED")), SingleInstance::Start::HandedOver);
        QTRY_COMPARE_WITH_TIMEOUT(handled.size(), 5, WAIT_MS);
        QVERIFY(validatedWith(*m_fake, QStringLiteral("MIXED")));
        // Ends the sign-in made above, so that the later tests do not begin with it.
        auth->signOut();
    }

    // Ended by a signal (a logout sends SIGTERM), the app stops the client it started.
    void signalStopsTheClient_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    void signalStopsTheClient() {
        QFETCH(int, signal);
        const QString program = appBesideFakeClient();
        QVERIFY(!program.isEmpty());
        qputenv("FAKE_PLIVANE_RECORD", QFile::encodeName(m_dir.filePath(QStringLiteral("client-record"))));
        // Starts each row with an empty record, so that the lines of an earlier client cannot
        // satisfy the waits below.
        QFile::remove(m_dir.filePath(QStringLiteral("client-record")));
        {
            // With this setting, the stored key and the stored configuration, the program connects
            // by itself at start, and so starts the client without anyone touching the window.
            auto prefs = Preferences::open();
            prefs->setValue(QStringLiteral("auto_connect"), true);
            prefs->sync();
        }
        QVERIFY(SecretStore().setValue(QStringLiteral("subscription_token"), QStringLiteral("auto-key")));
        QVERIFY(SecretStore().setValue(QStringLiteral("connection_config"), config()));
        // Runs on each way out, including the early return of a failed check; otherwise later
        // starts would connect by themselves too. The process object below is declared after it
        // and so is destroyed first, which kills a program still running before the settings
        // change.
        const auto restore = qScopeGuard([] {
            auto prefs = Preferences::open();
            prefs->remove(QStringLiteral("auto_connect"));
            prefs->sync();
            SecretStore().setValue(QStringLiteral("subscription_token"), std::nullopt);
            SecretStore().setValue(QStringLiteral("connection_config"), std::nullopt);
            qunsetenv("FAKE_PLIVANE_RECORD");
        });

        QProcess app;
        app.setProgram(program);
        app.setProcessChannelMode(QProcess::ForwardedChannels);
        app.start();
        QVERIFY(app.waitForStarted(WAIT_MS));
        const qint64 client = runningClient();
        QVERIFY(client > 0);
        QCOMPARE(::kill(pid_t(app.processId()), signal), 0);
        QVERIFY(app.waitForFinished(WAIT_MS));
        // A normal exit with code 0 shows that the program handled the signal and shut down in
        // order. Death by the signal itself would be reported as a crash.
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
        // Here the list is searched for a whole line, not for a substring, so PID 47 is not
        // mistaken for 4711.
        QVERIFY2(record().contains(QStringLiteral("term %1").arg(client)), qPrintable(record().join(u'\n')));
        // Signal 0 sends nothing and only asks whether the process exists. An ended process that
        // nobody has waited for still exists, so a failure means that the client is really gone.
        QVERIFY(::kill(pid_t(client), 0) != 0);
        QVERIFY(!QFileInfo::exists(clientDir() + QStringLiteral("/plivane_client.pid")));
    }

    // A client of ours that an earlier run left running (killed with SIGKILL, say) is stopped
    // when the app starts.
    void leftoverClientStoppedAtStart() {
        const QString program = appBesideFakeClient();
        QVERIFY(!program.isEmpty());
        const QString recordFile = m_dir.filePath(QStringLiteral("client-record"));
        qputenv("FAKE_PLIVANE_RECORD", QFile::encodeName(recordFile));
        QFile::remove(recordFile);
        QVERIFY(QDir().mkpath(clientDir()));
        const QString configFile = clientDir() + QStringLiteral("/vpn_client.toml");
        {
            // The block closes the file, and so writes it out, before the client is started with
            // it.
            QFile f(configFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("# holds until stopped\n");
        }
        const QString runner = QFileInfo(program).path() + QStringLiteral("/plivane_runner");
        QProcess leftover;
        // Declared after the process object, so it runs first and ends a client that the program
        // did not stop. Killing a process that has already finished does no harm.
        const auto stop = qScopeGuard([&] {
            leftover.kill();
            leftover.waitForFinished();
            QFile::remove(clientDir() + QStringLiteral("/plivane_client.pid"));
            qunsetenv("FAKE_PLIVANE_RECORD");
        });
        leftover.start(runner, {QStringLiteral("-c"), configFile});
        QVERIFY(leftover.waitForStarted(WAIT_MS));
        const qint64 pid = leftover.processId();
        // Waits until the client has written its start line, so that it is up before the program
        // tries to stop it.
        QVERIFY(QTest::qWaitFor([&] { return record().join(u'\n').contains(QStringLiteral("start %1 -c").arg(pid)); },
                WAIT_MS));
        {
            QFile f(clientDir() + QStringLiteral("/plivane_client.pid"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Writes the PID on the first line and the path of the client program on the second,
            // as an earlier run would have left them.
            f.write(QByteArray::number(pid) + '\n' + QFile::encodeName(runner) + '\n');
        }

        QProcess app;
        app.setProgram(program);
        app.setProcessChannelMode(QProcess::ForwardedChannels);
        app.start();
        QVERIFY(app.waitForStarted(WAIT_MS));
        // Nothing in the test has stopped the client at this point, so its end comes from the
        // program's start.
        QVERIFY(leftover.waitForFinished(WAIT_MS));
        // The client writes this line itself when it is asked to end. SIGKILL cannot be caught and
        // would leave no such line, so this also proves an orderly stop.
        QVERIFY2(record().contains(QStringLiteral("term %1").arg(pid)), qPrintable(record().join(u'\n')));
        app.terminate();
        QVERIFY(app.waitForFinished(WAIT_MS));
        QCOMPARE(app.exitCode(), 0);
    }

    void realSecondStarts() {
        QProcess first;
        QVERIFY(startApp(first, {QStringLiteral("plivane://c/REAL1")}));
        // Imported at start; the socket listens before the window opens.
        QTRY_VERIFY_WITH_TIMEOUT(validatedWith(*m_fake, QStringLiteral("REAL1")), WAIT_MS);

        // Runs one more start to its end and gives its exit code, or -1 when it did not start,
        // hung or crashed. It may block this thread, unlike a start inside the process, because
        // the instance that answers is a process of its own.
        auto start = [](const QStringList &arguments) {
            QProcess later;
            if (!startApp(later, arguments) || !later.waitForFinished(WAIT_MS) ||
                later.exitStatus() != QProcess::NormalExit) {
                return -1;
            }
            return later.exitCode();
        };
        // The unknown option is passed over and the blanks around the link are cut off before the
        // hand-over, which would otherwise be refused.
        QCOMPARE(start({QStringLiteral("--x"), QStringLiteral(" plivane://c/REAL2 ")}), 0);
        QTRY_VERIFY_WITH_TIMEOUT(validatedWith(*m_fake, QStringLiteral("REAL2")), WAIT_MS);
        QCOMPARE(start({}), 0);
        QCOMPARE(first.state(), QProcess::Running);

        // Killed, the first leaves its socket file; the next start takes its place.
        first.kill();
        QVERIFY(first.waitForFinished(WAIT_MS));
        // The programs inherit this process's environment, so the default path worked out here is
        // the one they use.
        const QString socket = SingleInstance::defaultSocketPath();
        QVERIFY(QFileInfo::exists(socket));
        QProcess next;
        QVERIFY(startApp(next, {QStringLiteral("vl://c/REAL3")}));
        QTRY_VERIFY_WITH_TIMEOUT(validatedWith(*m_fake, QStringLiteral("REAL3")), WAIT_MS);
        // A start that hands over to the replacement shows that it not only ran but also took over
        // the socket.
        QCOMPARE(start({QStringLiteral("plivane://c/REAL4")}), 0);
        QTRY_VERIFY_WITH_TIMEOUT(validatedWith(*m_fake, QStringLiteral("REAL4")), WAIT_MS);
        next.terminate();
        QVERIFY(next.waitForFinished(WAIT_MS));
    }

    void desktopEntryOpensLinks() {
        // The real xdg-utils, not the stand-in of the browser sign-in.
        QStringList path = QString::fromLocal8Bit(qgetenv("PATH")).split(u':');
        path.removeAll(QStringLiteral(VELMORA_SOURCE_DIR "/tests/fake_backend"));
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"), path);
        const QString open = QStandardPaths::findExecutable(QStringLiteral("xdg-open"), path);
        const QString mime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"), path);
        if (xvfb.isEmpty() || open.isEmpty() || mime.isEmpty()) {
            QSKIP("needs xvfb-run and xdg-utils");
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Holds the environment by reference, so changes made to it further down apply to the
        // later calls: the install step still runs with the system environment, the xdg tools with
        // the restricted one.
        auto run = [&env](const QString &program, const QStringList &arguments) {
            QProcess p;
            p.setProcessEnvironment(env);
            p.setProgram(program);
            p.setArguments(arguments);
            p.setProcessChannelMode(QProcess::ForwardedChannels);
            p.start();
            // Allows a minute, twice the usual limit, as an install or a virtual display can take
            // longer. A program that overruns is killed and gives -1, which no caller expects.
            if (!p.waitForFinished(WAIT_MS * 2) || p.exitStatus() != QProcess::NormalExit) {
                p.kill();
                p.waitForFinished(WAIT_MS);
                return -1;
            }
            return p.exitCode();
        };
        // What the build's install step puts in place.
        const QString prefix = m_dir.filePath(QStringLiteral("prefix"));
        QCOMPARE(run(QStringLiteral(PLIVANE_CMAKE_COMMAND),
                         {"--install", VELMORA_BINARY_DIR, "--prefix", prefix}), 0);
        const QString entry = prefix + QStringLiteral("/share/applications/plivane_mobile.desktop");
        QVERIFY(QFileInfo(prefix + QStringLiteral("/bin/plivane_mobile")).isExecutable());
        QVERIFY(QFileInfo(prefix + QStringLiteral("/bin/plivane_client")).isExecutable());
        QFile file(entry);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QMap<QString, QString> keys;
        for (const QByteArray &line : file.readAll().split('\n')) {
            // Splits at the first equals sign only, so a value may contain more of them. Lines
            // without a key before the sign, such as group headings and blank lines, are passed
            // over.
            const qsizetype eq = line.indexOf('=');
            if (eq > 0) {
                keys.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
            }
        }
        // The %u stands for a single URL, so each link opened leads to one start with one
        // argument.
        QCOMPARE(keys.value(QStringLiteral("Exec")), QStringLiteral("plivane_mobile %u"));
        QVERIFY(!keys.value(QStringLiteral("Icon")).isEmpty());
        const QStringList types = keys.value(QStringLiteral("MimeType")).split(u';');
        QVERIFY(types.contains(QStringLiteral("x-scheme-handler/plivane")));
        QVERIFY(types.contains(QStringLiteral("x-scheme-handler/vl")));

        // The installed entry is the only one found, registered as the handler of both schemes
        // in the user's configuration; no browser stands in when the handler fails.
        for (const char *name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "KDE_SESSION_VERSION",
                                 "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP"}) {
            // xdg-open picks a desktop's own opener by variables like these. Without them it takes
            // its generic way, which looks up the handler from the entries and the user's
            // configuration.
            env.remove(QString::fromLatin1(name));
        }
        env.insert(QStringLiteral("XDG_DATA_DIRS"), prefix + QStringLiteral("/share"));
        // This directory is never created, so no system-wide choice of handler can get in the way.
        env.insert(QStringLiteral("XDG_CONFIG_DIRS"), m_dir.filePath(QStringLiteral("no-system-config")));
        env.insert(QStringLiteral("BROWSER"), QStringLiteral("false"));
        // The entry names the program without a path, so the installed copy must come first in the
        // search.
        env.insert(QStringLiteral("PATH"), prefix + QStringLiteral("/bin:") + path.join(u':'));
        QCOMPARE(run(mime, {"default", "plivane_mobile.desktop", "x-scheme-handler/plivane", "x-scheme-handler/vl"}), 0);

        // The running app gets each link from the start that xdg-open makes.
        QProcess first;
        // This is the program from the build directory, while xdg-open starts the installed copy.
        // They meet because both use the same default socket path.
        QVERIFY(startApp(first, {}));
        // Listening once a raise request gets through (a file left by an earlier run refuses it).
        QVERIFY(QTest::qWaitFor([] {
            return SingleInstance::handOver(SingleInstance::defaultSocketPath(), QString()) ==
                   SingleInstance::HandOver::Accepted;
        }, WAIT_MS));
        // The wrapper gives xdg-open a virtual display, on a free number because of the -a option,
        // and passes on its exit code. A 0 means that the handler's start ended well; the backend
        // check below shows that the link arrived.
        QCOMPARE(run(xvfb, {"-a", open, "plivane://c/XDG1"}), 0);
        QTRY_VERIFY_WITH_TIMEOUT(validatedWith(*m_fake, QStringLiteral("XDG1")), WAIT_MS);
        QCOMPARE(run(xvfb, {"-a", open, "vl://c/XDG2"}), 0);
        QTRY_VERIFY_WITH_TIMEOUT(validatedWith(*m_fake, QStringLiteral("XDG2")), WAIT_MS);
        QCOMPARE(first.state(), QProcess::Running);
        first.terminate();
        QVERIFY(first.waitForFinished(WAIT_MS));
    }
};

int main(int argc, char *argv[]) {
    // Client mode for the other-user test: 0 delivered, 1 refused, 2 no instance reached.
    if (argc == 4 && qstrcmp(argv[1], "--hand-over") == 0) {
        // Chosen before the QApplication is made, so the client running as another user needs no
        // display.
        QCoreApplication app(argc, argv);
        switch (SingleInstance::handOver(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]))) {
        case SingleInstance::HandOver::Accepted:
            return 0;
        case SingleInstance::HandOver::Refused:
            return 1;
        case SingleInstance::HandOver::NoInstance:
            return 2;
        }
        // Reached only by a value outside the three cases, and kept apart from their codes so that
        // it cannot pass for one of them.
        return 3;
    }
    QApplication app(argc, argv);
    SingleInstanceTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "single_instance_test.moc"
