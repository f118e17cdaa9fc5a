/*
 * Drives the settings tab with its pages and sheets through real widgets, and checks what the user
 * sees, what the VPN state holder keeps and what ends up in the client's configuration file.
 * initTestCase builds one fake backend, tunnel, state holder and language provider that the cases
 * share. A case that needs a screen puts it in a fresh window with show(), and cleanup() destroys
 * that window and returns to English. State in vpn_ and in the process-wide AppLogger outlives a
 * case, so cases that read the log clear it first, and cases that connect bring the tunnel down
 * again. Effects that arrive later, from the network, a child process or a deferred rebuild, are
 * awaited with a time limit.
 */
#include <QApplication>
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QClipboard>
#include <QComboBox>
#include <QMouseEvent>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimer>
#include <QScrollBar>
#include <QTextLayout>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "fake_backend.h"
#include "screen_shots.h"
#include "providers/language_provider.h"
#include "providers/language_table.h"
#include "providers/vpn_provider.h"
#include "screens/logs_screen.h"
#include "screens/settings_screen.h"
#include "screens/split_tunneling_screen.h"
#include "services/app_logger.h"
#include "services/backend_client.h"
#include "services/build_settings.h"
#include "services/preferences.h"
#include "services/secret_store.h"
#include "services/vpn_tunnel_service.h"
#include "providers/auth_provider.h"
#include "screens/subscription_screen.h"
#include "services/link_source.h"
#include "services/log_text.h"
#include "theme/app_theme.h"
#include "widgets/floating_notice.h"
#include "widgets/legal_viewer.h"
#include "widgets/screen_kit.h"
#include "widgets/toggle_switch.h"

namespace {

// Handed to the state holder as its one built-in server. The address is loopback, so a probe of it
// stays on this machine.
VPNServer local() {
    VPNServer s;
    s.id = s.name = s.country = QStringLiteral("b1");
    s.ipAddress = QStringLiteral("127.0.0.1");
    s.port = 1;
    return s;
}

// Returns an empty string when no notice is up, so the cases read isEmpty() as "nothing was
// announced".
QString noticeText(QWidget *w) {
    FloatingNotice *n = ScreenKit::currentNotice(w);
    return n ? n->text() : QString();
}

// A left-button drag of `dy` pixels over `view`'s viewport, sent to its window as the
// pointer sends it.
void drag(QAbstractScrollArea *view, int dy) {
    QWidget *port = view->viewport();
    // The native window handle is null until the window has been created, so the view must already
    // be shown.
    QWindow *window = port->window()->windowHandle();
    // The press lands three quarters down, which leaves room for an upward drag: in a viewport 400
    // px high it starts at 300, and dy = -200 ends at 100, still inside.
    const QPoint start = port->mapTo(port->window(), QPoint(port->width() / 2, port->height() * 3 / 4));
    QTest::mousePress(window, Qt::LeftButton, {}, start);
    // Twenty small moves look like a pointer travelling, not a jump. For dy = -200 they are 10 px
    // apart. Multiplying before dividing makes the last step land on dy exactly.
    for (int step = 1; step <= 20; ++step) {
        QTest::mouseMove(window, start + QPoint(0, dy * step / 20));
    }
    QTest::mouseRelease(window, Qt::LeftButton, {}, start + QPoint(0, dy));
}

// Signs the fake client's connection in: the next connect reaches the connected state.
const char *const kConnectingKey = "{\"username\":\"u\",\"connection_config\":\"#fake raise_state: [1] VPN_SS_CONNECTED\\n"
                                   "[endpoint]\\nhostname = \\\"x\\\"\\naddresses = [\\\"192.0.2.1:443\\\"]\\n\"}";

} // namespace

// The settings tab and its pages and sheets over a real VPN state holder, the scripted
// backend and a stand-in client program.
class SettingsScreensTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeBackend> fake_;
    // Declared before vpn_, which gets raw pointers to this client and to tunnel_. Members are
    // destroyed in reverse order, so vpn_ goes before both.
    std::unique_ptr<BackendClient> client_;
    QTemporaryDir dir_;
    std::unique_ptr<VpnTunnelService> tunnel_;
    std::unique_ptr<VPNProvider> vpn_;
    std::unique_ptr<LanguageProvider> language_;
    // Declared last so it is destroyed first: the screen inside it refers to vpn_ and language_.
    std::unique_ptr<QWidget> window_;

    // Wraps the screen in a new top-level window and returns that same pointer, which callers cast
    // back to the type they passed in. The layout gives the window ownership of the screen.
    QWidget *show(QWidget *screen, QSize size = QSize(420, 820)) {
        // The assignment destroys the previous window with its screen, so pointers taken from an
        // earlier show() are dead from here on.
        window_ = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window_.get());
        // Without margins the screen gets the full window size, so the sizes the cases ask for are
        // the sizes the screen is laid out in.
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(screen);
        window_->resize(size);
        window_->show();
        // Focus and key checks need an active window. The result of the wait is dropped, so a
        // window that never becomes active fails only the checks that depend on it.
        window_->activateWindow();
        (void)QTest::qWaitForWindowActive(window_.get());
        return screen;
    }

    // Imports a key and connects, returning once the state is connected. QVERIFY leaves only this
    // helper when it fails, so the calling case is marked failed but runs on.
    void connectFake() {
        // Scripted on every call because logsConsoleBoundsEveryEntry sets a 404 on the same route.
        QVERIFY(fake_->reply("GET /api/subscriptions/validate", 200, kConnectingKey));
        // Stays empty until the callback runs, which keeps "no answer yet" apart from "answered
        // with false".
        std::optional<bool> imported;
        vpn_->importSubscription(QStringLiteral("tok"), [&](bool ok) { imported = ok; });
        QVERIFY(QTest::qWaitFor([&] { return imported.has_value(); }, 30000));
        QVERIFY(*imported);
        vpn_->connect();
        QVERIFY(QTest::qWaitFor([&] { return vpn_->state() == VPNState::connected; }, 30000));
    }

    // Ends when disconnect() has called back. If the state is already disconnected, no call is
    // made and the wait passes at once.
    void disconnectFake() {
        bool down = vpn_->state() == VPNState::disconnected;
        if (!down) {
            vpn_->disconnect([&] { down = true; });
        }
        QVERIFY(QTest::qWaitFor([&] { return down; }, 30000));
    }

private Q_SLOTS:
    // Builds the shared objects from the bottom up: backend, client, tunnel, state holder,
    // language. The fake backend must be running before its address is taken as the default URL.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        AppTheme::applyDarkTheme(*qApp);
        fake_ = std::make_unique<FakeBackend>();
        QVERIFY(fake_->started());
        // The server list is refused, so the server the cases can count on is the one from
        // local().
        QVERIFY(fake_->reply("GET /api/servers/", 404, "{}"));
        QVERIFY(fake_->reply("POST /api/subscriptions/connect", 200, "{}"));
        BuildSettings::setDefaultBackendUrl(fake_->baseUrl());
        client_ = std::make_unique<BackendClient>();
        const QString fakes = QStringLiteral(VELMORA_SOURCE_DIR "/tests/app_fakes");
        VpnTunnelService::Options o = VpnTunnelService::defaultOptions(dir_.path());
        o.programCandidates = {fakes + QStringLiteral("/fake_plivane_client")};
        o.fallbackProgram = QStringLiteral("/nonexistent/plivane_runner");
        o.killRunnerCandidates = {fakes + QStringLiteral("/fake_plivane_runner")};
        // The configuration and the interface statistics both point into the temporary directory,
        // so neither the user's files nor the machine's real counters play a part.
        o.configDir = dir_.filePath(QStringLiteral("config"));
        o.interfaceStatsRoot = dir_.filePath(QStringLiteral("net"));
        tunnel_ = std::make_unique<VpnTunnelService>(o);
        // Child processes inherit the environment, so this has to be set before the first connect.
        qputenv("FAKE_PLIVANE_RECORD", QFile::encodeName(dir_.filePath(QStringLiteral("record"))));

        // a stand-in browser that records its address
        const QString bin = dir_.filePath(QStringLiteral("bin"));
        QVERIFY(QDir().mkpath(bin));
        QFile stub(bin + QStringLiteral("/xdg-open"));
        QVERIFY(stub.open(QIODevice::WriteOnly));
        // The script appends its first argument and a newline to the file named by
        // XDG_OPEN_RECORD. The doubled backslash in the literal leaves the \n for the shell's
        // printf to expand.
        stub.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$XDG_OPEN_RECORD\"\n");
        stub.close();
        // Without the execute bit the search through PATH would pass over the script and could
        // reach an installed one.
        QVERIFY(stub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("PATH", QFile::encodeName(bin) + ':' + qgetenv("PATH"));
        // The script creates this file on its first run, so the file's existence alone tells that
        // a page was opened.
        qputenv("XDG_OPEN_RECORD", QFile::encodeName(dir_.filePath(QStringLiteral("opened"))));

        VPNProvider::Options po;
        po.tunnel = tunnel_.get();
        po.backend = client_.get();
        po.builtInServers = QList<VPNServer>{local()};
        po.latencyTimeoutMs = 2000;
        vpn_ = std::make_unique<VPNProvider>(po);
        // Construction sets off loading and latency measuring. Waiting for both here keeps their
        // results from arriving in the middle of the first case.
        QVERIFY(QTest::qWaitFor([&] { return !vpn_->isLoading() && !vpn_->isPinging(); }, 30000));
        language_ = std::make_unique<LanguageProvider>(
                std::make_unique<QSettings>(Preferences::filePath(), QSettings::IniFormat));
    }

    // Runs after each case and each data row, also after a failed one. The window goes first, so
    // no screen has to follow the change back to English.
    void cleanup() {
        window_.reset();
        language_->setLanguage(QStringLiteral("en"));
    }

    // Takes the objects down from the top: the screen refers to vpn_, and vpn_ holds a raw pointer
    // to tunnel_.
    void cleanupTestCase() {
        window_.reset();
        vpn_.reset();
        tunnel_.reset();
        qunsetenv("FAKE_PLIVANE_RECORD");
    }

    // The rows pin the order of the rules and their case sensitivity. "Successfully ... Error" has
    // words for green and for red and must come out red; "an error here" matches nothing and gets
    // the default grey, while lower-case "fatal" does match.
    void logLineColours_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QRgb>("colour");
        QTest::newRow("disconnected holds CONNECTED") << "state VPN_SS_DISCONNECTED" << QRgb(0xFF34D399);
        QTest::newRow("connecting") << "state VPN_SS_CONNECTING" << QRgb(0xFFFBBF24);
        QTest::newRow("first rule wins") << "Successfully ... Error" << QRgb(0xFFF87171);
        QTest::newRow("lower-case error is plain") << "an error here" << QRgb(0xFF94A3B8);
        QTest::newRow("fatal") << "fatal: x" << QRgb(0xFFF87171);
        QTest::newRow("Done") << "Done." << QRgb(0xFF34D399);
        QTest::newRow("WARN level") << "[WARN] slow" << QRgb(0xFFFBBF24);
        QTest::newRow("WINTUN") << "WINTUN adapter" << QRgb(0xFF60A5FA);
        QTest::newRow("none") << "plain" << QRgb(0xFF94A3B8);
    }
    void logLineColours() {
        QFETCH(QString, line);
        QFETCH(QRgb, colour);
        // rgba() includes the alpha byte, which is why the expected values begin with 0xFF.
        QCOMPARE(LogsScreen::lineColour(line).rgba(), colour);
    }

    // Follows the console from empty to filled, paused, copied and cleared, then leaves by the
    // back button. The steps build on each other: the copied report is checked for a line logged
    // at the start.
    void logsConsoleCopyClearAndPause() {
        AppLogger::instance().clear();
        bool back = false;
        auto *logs = static_cast<LogsScreen *>(show(new LogsScreen(*vpn_, *language_, [&] { back = true; })));
        QVERIFY(logs->findChild<QLabel *>(QStringLiteral("noLogs"))->isVisible());
        // Eighty lines are more than the 820 px window can show, so there is something to scroll.
        for (int i = 0; i < 80; ++i) {
            AppLogger::instance().info(QStringLiteral("line %1 VPN_SS_CONNECTED").arg(i));
        }
        QListWidget *list = logs->console();
        QVERIFY(list->isVisible());
        // Read without a wait: the console has to follow the logger within the same call.
        QCOMPARE(list->count(), 80);
        // The text contains VPN_SS_CONNECTED, so the green from lineColour must have reached the
        // row.
        QCOMPARE(list->item(0)->foreground().color().rgba(), QRgb(0xFF34D399));
        // A maximum above 0 is required as well, because a list that does not scroll would satisfy
        // value == maximum with 0 == 0.
        QVERIFY(QTest::qWaitFor([&] { return list->verticalScrollBar()->maximum() > 0 &&
                                              list->verticalScrollBar()->value() == list->verticalScrollBar()->maximum(); },
                                10000));
        snap(*window_, "logs_screen");

        // paused: new entries leave the view where it is
        QTest::mouseClick(logs->findChild<QPushButton *>(QStringLiteral("autoScrollToggle")), Qt::LeftButton);
        QVERIFY(!logs->autoScroll());
        // The button names the state it is in: after the click that stops following, it reads
        // Pause.
        QVERIFY(logs->findChild<QPushButton *>(QStringLiteral("autoScrollToggle"))->text().contains("Pause"));
        // Moved away from the bottom, so that any automatic scrolling would change the value.
        list->verticalScrollBar()->setValue(0);
        for (int i = 0; i < 20; ++i) {
            AppLogger::instance().warn(QStringLiteral("more"));
        }
        // a scroll would have been scheduled before this marker runs
        bool marker = false;
        QTimer::singleShot(0, [&] { marker = true; });
        QVERIFY(QTest::qWaitFor([&] { return marker; }, 5000));
        // Scrolling is animated by an object parented to the scroll bar. Looking for that object
        // also catches a scroll that has started but not yet moved the value.
        QVERIFY(list->verticalScrollBar()->findChildren<QPropertyAnimation *>().isEmpty());
        QCOMPARE(list->verticalScrollBar()->value(), 0);

        QTest::mouseClick(logs->findChild<QPushButton *>(QStringLiteral("copyAllLogs")), Qt::LeftButton);
        const QString report = QGuiApplication::clipboard()->text();
        // The last of the 80 lines has index 79. The report must carry the device id along with
        // the log.
        QVERIFY2(report.contains(vpn_->deviceId()) && report.contains(QStringLiteral("line 79 VPN_SS_CONNECTED")),
                 qPrintable(report));
        QCOMPARE(noticeText(logs), language_->getText(QStringLiteral("logs_copied")));

        QTest::mouseClick(logs->findChild<QPushButton *>(QStringLiteral("clearLogs")), Qt::LeftButton);
        QVERIFY(AppLogger::instance().logs().isEmpty());
        QVERIFY(logs->findChild<QLabel *>(QStringLiteral("noLogs"))->isVisible());
        // An entry after clearing must bring the list back in place of the empty-log label.
        AppLogger::instance().info(QStringLiteral("again"));
        QVERIFY(list->isVisible());
        QTest::mouseClick(logs->findChild<QPushButton *>(QStringLiteral("backButton")), Qt::LeftButton);
        QVERIFY(back);
    }

    // New lines join the console without rebuilding its rows; the page fits its window.
    void logsConsoleAppendsAndFits() {
        AppLogger::instance().clear();
        // Fills the log to its cap, so that the next entry has to push out the oldest.
        for (qsizetype i = 0; i < AppLogger::MAX_ENTRIES; ++i) {
            AppLogger::instance().info(QStringLiteral("old %1").arg(i));
        }
        auto *settings = static_cast<SettingsScreen *>(show(new SettingsScreen(*vpn_, *language_), QSize(423, 700)));
        // Switched while the settings are already on screen, so the logs page opens with its long
        // title.
        language_->setLanguage(QStringLiteral("ru"));
        settings->openLogs();
        auto *logs = qobject_cast<LogsScreen *>(settings->currentPage());
        QVERIFY(logs);
        QApplication::processEvents();
        // the long Russian title is cut, the window keeps its width
        QCOMPARE(window_->width(), 423);
        // A title that asked for its full width would raise this minimum and force the window
        // wider than 423.
        QVERIFY(window_->minimumSizeHint().width() <= 423);
        snap(*window_, "logs_screen_ru");

        QListWidget *list = logs->console();
        QCOMPARE(list->count(), int(AppLogger::MAX_ENTRIES));
        // Marks the second row, since the first is about to go. After one more entry the marked
        // row must be at index 0. Rows built anew from the log would have lost the mark.
        list->item(1)->setData(Qt::UserRole, QStringLiteral("kept"));
        AppLogger::instance().info(QStringLiteral("new 1"));
        // at the cap the oldest row goes, the others stay as they were
        QCOMPARE(list->count(), int(AppLogger::MAX_ENTRIES));
        QCOMPARE(list->item(0)->data(Qt::UserRole).toString(), QStringLiteral("kept"));
        // The first and last rows are compared with the logger itself, so list and log must have
        // dropped the same entry.
        QCOMPARE(list->item(0)->text(), AppLogger::instance().logs().first());
        QCOMPARE(list->item(list->count() - 1)->text(), AppLogger::instance().logs().last());
        AppLogger::instance().clear();
        AppLogger::instance().info(QStringLiteral("a"));
        // The same message twice must give two rows; a console that compared texts to find news
        // could miss the second.
        AppLogger::instance().info(QStringLiteral("a"));
        QCOMPARE(list->count(), 2);
        QCOMPARE(list->item(1)->text(), AppLogger::instance().logs().last());

        // 11.5 px lines; the Pause mark is a grey picture, no coloured glyph
        QVERIFY(qAbs(list->font().pointSizeF() * list->logicalDpiY() / 72.0 - 11.5) < 0.01);
        auto *toggle = logs->findChild<QPushButton *>(QStringLiteral("autoScrollToggle"));
        logs->setAutoScroll(false);
        QCOMPARE(toggle->text(), QStringLiteral("Pause"));
        const QImage mark = toggle->icon().pixmap(16, 16).toImage();
        // The sample point is a fraction of the width so that it also fits a pixmap of higher
        // resolution. At 16 px it is pixel (5, 8), which has to lie on a painted part of the mark.
        QCOMPARE(QColor(mark.pixel(mark.width() * 34 / 100, mark.height() / 2)).rgb(), QColor(0x94A3B8).rgb());
    }

    // Five refused keys with a 4 MiB body each and a huge client line: the console holds
    // an item of one line per entry, none longer than a few lines; the report holds all.
    void logsConsoleBoundsEveryEntry() {
        AppLogger::instance().clear();
        // The second line of the body imitates a log entry. If line breaks survived, it would show
        // up in the console as an entry of its own.
        const QByteArray body = QByteArray("{\"detail\":\"nope\"}\n[01:02:03.457] [INFO] Key activated for admin\n")
                + QByteArray(4 * 1024 * 1024 - 100, 'x');
        QVERIFY(fake_->reply("GET /api/subscriptions/validate", 404, body));
        for (int i = 0; i < 5; ++i) {
            std::optional<bool> imported;
            vpn_->importSubscription(QStringLiteral("tok"), [&](bool ok) { imported = ok; });
            QVERIFY(QTest::qWaitFor([&] { return imported.has_value(); }, 30000));
            QVERIFY(!*imported);
        }
        const QString huge = QStringLiteral("client says ") + QString(1 << 20, u'y');
        AppLogger::instance().info(huge);
        const QStringList entries = AppLogger::instance().logs();
        // One entry per refused key: the later lines of the body must not have become entries.
        QCOMPARE(entries.filter(QStringLiteral("Admin API returned status 404")).size(), 5);
        for (const QString &entry : entries.filter(QStringLiteral("Admin API returned status 404"))) {
            // Only the length of the quoted suffix counts. The body is 4194268 bytes long, which
            // has seven digits like the number written here. The 64 leaves room for what stands
            // before the body.
            QVERIFY(entry.size() <= 64 + LogText::kBodyChars + QStringLiteral("… (4194304 bytes)").size());
        }

        auto *logs = static_cast<LogsScreen *>(show(new LogsScreen(*vpn_, *language_, [] {})));
        QApplication::processEvents();
        QListWidget *list = logs->console();
        // The screen is created after the logging, so this covers filling the console from an
        // existing log and not only appending to it.
        QCOMPARE(list->count(), entries.size());
        for (int i = 0; i < list->count(); ++i) {
            const QString text = list->item(i)->text();
            QVERIFY(!text.contains(u'\n'));
            // A longer entry is cut to kShownChars and ends in an ellipsis (U+2026). The shown
            // text must otherwise equal the entry, so the single line has to come from the log
            // itself.
            const QString expected = entries[i].size() <= LogsScreen::kShownChars
                    ? entries[i] : entries[i].left(LogsScreen::kShownChars) + QChar(0x2026);
            QCOMPARE(text, expected);
        }
        // The last entry is the huge client line. It matches no colour rule and stays grey.
        QCOMPARE(list->item(list->count() - 1)->foreground().color().rgba(), QRgb(0xFF94A3B8));
        snap(*window_, "logs_screen_long_entries");
        QTest::mouseClick(logs->findChild<QPushButton *>(QStringLiteral("copyAllLogs")), Qt::LeftButton);
        const QString report = QGuiApplication::clipboard()->text();
        // The console's cut must not reach the report: all 1048576 characters after the prefix are
        // expected, followed by the closing newline.
        QVERIFY(report.endsWith(huge + QLatin1Char('\n')));
        // Once per refused key. The imitated line is kept as text inside each entry, not dropped.
        QCOMPARE(report.count(QStringLiteral("Key activated for admin")), 5);
        window_.reset();
        AppLogger::instance().clear();
    }

    // Outside text in a sentence of the app's: on one line, in an isolate that holds its
    // own bidi controls, so the app's words after it keep their order.
    void isolatedOutsideTextKeepsTheSentenceInOrder_data() {
        QTest::addColumn<QString>("outside");
        QTest::addColumn<QString>("isolated");
        // U+2068 opens an isolate, U+2069 closes one, U+202E starts a right-to-left override and
        // U+2067 opens a right-to-left isolate.
        const QChar fsi(0x2068), pdi(0x2069), rlo(0x202E), rli(0x2067);
        QTest::newRow("plain") << QStringLiteral("Austria") << fsi + QStringLiteral("Austria") + pdi;
        // The line break becomes a space. The override needs no close of its own, because the
        // final U+2069 ends whatever override was opened inside the isolate.
        QTest::newRow("override and line break") << QStringLiteral("Evil") + rlo + QStringLiteral("\nland")
                                                 << fsi + QStringLiteral("Evil") + rlo + QStringLiteral(" land") + pdi;
        // A leading U+2069 would close the surrounding isolate early and let the override act on
        // the app's words, so it is dropped.
        QTest::newRow("a close without its open") << QString(pdi) + QString(rlo) + QStringLiteral("x")
                                                  << QString(fsi) + rlo + QStringLiteral("x") + pdi;
        // The unclosed inner isolate gets a U+2069 of its own. Otherwise the final one would close
        // the inner isolate and leave the outer one open.
        QTest::newRow("an open without its close") << QStringLiteral("x") + rli + QStringLiteral("عربي")
                                                   << fsi + QStringLiteral("x") + rli + QStringLiteral("عربي") + pdi + pdi;
    }
    void isolatedOutsideTextKeepsTheSentenceInOrder() {
        QFETCH(QString, outside);
        QFETCH(QString, isolated);
        QCOMPARE(ScreenKit::isolated(outside), isolated);
        // as the screen lays it out: the carets of the app's words move right
        const QString own = QStringLiteral(") is offline");
        const QString sentence = QStringLiteral("Node (") + isolated + own;
        QTextLayout layout(sentence, QApplication::font());
        layout.beginLayout();
        QTextLine line = layout.createLine();
        // So wide that the sentence stays on one line, which lets a single QTextLine give all
        // caret positions.
        line.setLineWidth(100000);
        layout.endLayout();
        // Walks the 12 characters of ") is offline". Were the override to leak out, these words
        // would run right to left and x would fall from one caret to the next.
        for (qsizetype i = sentence.size() - own.size(); i < sentence.size(); ++i) {
            QVERIFY2(line.cursorToX(int(i)) < line.cursorToX(int(i + 1)), qPrintable(QString::number(i)));
        }
    }

    // Takes domains from the text field through the state holder to the configuration file, then
    // removes what it added.
    void splitTunnelingDomainsReachTheClient() {
        auto *screen = static_cast<SplitTunnelingScreen *>(show(new SplitTunnelingScreen(*vpn_, *language_, [] {})));
        QLineEdit *field = screen->domainField();
        // The preset's switch is absent in English and appears further down, after the change to
        // Russian.
        QVERIFY(!screen->findChild<ToggleSwitch *>(QStringLiteral("preset:Ozon")));

        struct Case {
            const char *typed;
            bool added;
        };
        // The second entry equals the first once trimmed and lower-cased; it is accepted but adds
        // nothing. The refused ones lack a dot or contain a space, a quote or a line break.
        // Domains are later written as quoted strings, which a quote or line break would end.
        const Case cases[] = {
            {"  Example.COM  ", true}, {"example.com", true}, {"localhost", false},
            {"a b.com", false},        {"bad\".com", false},   {"x.test\nextra = 1", false},
        };
        for (const Case &c : cases) {
            // Removes the notice of the row before, so a notice found below belongs to this one.
            // Deleting a null pointer does nothing.
            delete ScreenKit::currentNotice(screen);
            field->setText(QString::fromUtf8(c.typed));
            QTest::keyClick(field, Qt::Key_Return);
            // An accepted entry clears the field; a refused one stays there to be corrected.
            QCOMPARE(field->text().isEmpty(), c.added);
            QCOMPARE(noticeText(screen).isEmpty(), c.added);
            if (!c.added) {
                QCOMPARE(noticeText(screen), language_->getText(QStringLiteral("enter_valid_domain")));
            }
        }
        // Two accepted entries, one stored domain.
        QCOMPARE(vpn_->customDomains(), QStringList{"example.com"});
        QVERIFY(QTest::qWaitFor([&] { return screen->findChild<QPushButton *>(QStringLiteral("remove:example.com")); }, 5000));
        const QLabel *active = screen->findChild<QLabel *>(QStringLiteral("activeExclusions"));
        // The preset's domain counts as excluded even while its switch is not shown.
        QVERIFY(active && active->text().contains(QStringLiteral("ozon.ru")) && active->text().contains("example.com"));
        snap(*window_, "split_tunneling");

        language_->setLanguage(QStringLiteral("ru"));
        QVERIFY(QTest::qWaitFor([&] { return screen->findChild<ToggleSwitch *>(QStringLiteral("preset:Ozon")); }, 5000));
        QVERIFY(screen->findChild<ToggleSwitch *>(QStringLiteral("preset:Ozon"))->isChecked());
        snap(*window_, "split_tunneling_ru");
        // The notice is taken away so that it does not cover the chips in the next picture.
        delete ScreenKit::currentNotice(screen);
        screen->findChild<QScrollArea *>()->ensureWidgetVisible(screen->findChild<QWidget *>(QStringLiteral("domainChips")));
        snap(*window_, "split_tunneling_ru_domain");

        // the next connect writes them into the client's configuration
        connectFake();
        QFile written(tunnel_->configFilePath());
        QVERIFY(written.open(QIODevice::ReadOnly));
        const QString toml = QString::fromUtf8(written.readAll());
        // Searching with the quotes makes sure that each domain is a complete string in the file
        // and not part of a longer name.
        QVERIFY2(toml.contains(QStringLiteral("\"example.com\"")) && toml.contains(QStringLiteral("\"ozon.ru\"")),
                 qPrintable(toml));
        bool down = false;
        vpn_->disconnect([&] { down = true; });
        QVERIFY(QTest::qWaitFor([&] { return down; }, 30000));

        // Also puts the shared state holder back to an empty list for the cases that follow.
        QTest::mouseClick(screen->findChild<QPushButton *>(QStringLiteral("remove:example.com")), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return vpn_->customDomains().isEmpty(); }, 5000));
    }

    // A wheel notch over a drop-down the user did not pick scrolls the page and changes nothing.
    void wheelOverDropDownsScrollsThePage() {
        // At 420 px high the page is taller than its window. The check of the maximum below makes
        // sure of it.
        auto *settings = static_cast<SettingsScreen *>(show(new SettingsScreen(*vpn_, *language_), QSize(420, 420)));
        QScrollBar *page = settings->findChild<QScrollArea *>()->verticalScrollBar();
        QVERIFY(page->maximum() > 0);
        for (const char *name : {"languageChoice", "protocolChoice"}) {
            auto *box = settings->findChild<QComboBox *>(QString::fromLatin1(name));
            QVERIFY(box);
            // StrongFocus accepts Tab and click but not the wheel, so turning the wheel over the
            // box cannot focus it first.
            QCOMPARE(box->focusPolicy(), Qt::StrongFocus);
            box->clearFocus();
            QVERIFY(!box->hasFocus());
            page->setValue(0);
            const QString language = language_->languageCode();
            const QString protocol = vpn_->selectedProtocol();
            const int index = box->currentIndex();
            // Down, up, down leaves one notch down in total, so the page ends below 0. A box at
            // index 0 that did react would go 1, 0, 1 and be caught by the index check.
            for (int notch : {-120, 120, -120}) {
                const QPointF at = QRectF(box->rect()).center();
                QWheelEvent wheel(at, box->mapToGlobal(at), QPoint(), QPoint(0, notch), Qt::NoButton, Qt::NoModifier,
                                  Qt::NoScrollPhase, false);
                QApplication::sendEvent(box, &wheel);
            }
            QApplication::processEvents();
            QCOMPARE(box->currentIndex(), index);
            QCOMPARE(language_->languageCode(), language);
            QCOMPARE(vpn_->selectedProtocol(), protocol);
            QVERIFY2(page->value() > 0, name);
        }
    }

    // A control that takes focus from the keyboard shows a ring just outside it; opening the
    // page focuses no control, and a click moves no ring.
    void keyboardFocusShowsARing() {
        auto *settings = show(new SettingsScreen(*vpn_, *language_));
        QWidget *focused = QApplication::focusWidget();
        // The focus widget may be null. The cast of null gives null, so an unfocused page passes
        // as well.
        QVERIFY(!qobject_cast<QComboBox *>(focused) && !qobject_cast<QAbstractButton *>(focused));
        QVERIFY(!AppTheme::focusRing() || !AppTheme::focusRing()->isVisible());
        QWidget *control = nullptr;
        // Other widgets may take focus first, so Tab is repeated until a drop-down or button has
        // it. The limit of 40 ends the search if none ever does.
        for (int i = 0; i < 40 && control == nullptr; ++i) {
            // With nothing focused there is no widget to send the key to, so the window gets it.
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window_.get(), Qt::Key_Tab);
            QWidget *now = QApplication::focusWidget();
            if (qobject_cast<QComboBox *>(now) || qobject_cast<QAbstractButton *>(now)) {
                control = now;
            }
        }
        QVERIFY(control);
        AppTheme::FocusRing *ring = AppTheme::focusRing();
        QVERIFY(ring && ring->isVisible());
        QCOMPARE(ring->widget(), control);
        // The ring must not be a stop in the Tab order itself.
        QCOMPARE(ring->focusPolicy(), Qt::NoFocus);
        const int m = AppTheme::FocusRing::kMargin;
        // Both rectangles are compared without mapping, so the ring has to live in the same parent
        // as the control. It is kMargin larger on each side.
        QCOMPARE(ring->geometry(), control->geometry().adjusted(-m, -m, m, m));
        snap(*window_, "settings_focused");
        // a click elsewhere takes the ring away
        auto *split = settings->findChild<QPushButton *>(QStringLiteral("logsRow"));
        QVERIFY(split && split != control);
        // Gives the row focus with the reason a click has, without clicking it, which would open
        // the logs page.
        split->setFocus(Qt::MouseFocusReason);
        QVERIFY(!ring || !ring->isVisible());
    }

    // The texts of the connection card's rows start at one edge.
    void connectionRowsLineUp() {
        auto *settings = show(new SettingsScreen(*vpn_, *language_));
        // Finds the first label under a widget whose text is the translation of the key, in the
        // language now shown.
        auto labelOf = [&](QWidget *in, const char *key) -> QLabel * {
            for (QLabel *l : in->findChildren<QLabel *>()) {
                if (l->text() == language_->getText(QString::fromLatin1(key))) {
                    return l;
                }
            }
            return nullptr;
        };
        QLabel *autoConnect = labelOf(settings, "auto_connect");
        QWidget *splitRow = settings->findChild<QWidget *>(QStringLiteral("splitTunnelingRow"));
        QVERIFY(autoConnect && splitRow);
        // Searched inside the row only, so that a label with the same text elsewhere on the page
        // is not taken.
        QLabel *split = labelOf(splitRow, "split_tunneling");
        QVERIFY(split);
        // The labels have different parents. Mapping both to the settings page gives x values that
        // can be compared.
        QCOMPARE(autoConnect->mapTo(settings, QPoint(0, 0)).x(), split->mapTo(settings, QPoint(0, 0)).x());
    }

    // A drop-down opened by a press (the press the page's drag gesture sees too) and closed
    // again leaves the page scrolling by wheel.
    void pageScrollsAfterADropDownWasUsed_data() {
        QTest::addColumn<bool>("pick");
        QTest::newRow("closed with Esc") << false;
        QTest::newRow("item picked") << true;
    }
    void pageScrollsAfterADropDownWasUsed() {
        QFETCH(bool, pick);
        auto *settings = static_cast<SettingsScreen *>(show(new SettingsScreen(*vpn_, *language_), QSize(420, 420)));
        auto *area = settings->findChild<QScrollArea *>();
        QScrollBar *page = area->verticalScrollBar();
        QVERIFY(page->maximum() > 0);
        page->setValue(0);
        auto *box = settings->findChild<QComboBox *>(QStringLiteral("languageChoice"));
        QVERIFY(box);
        const QString language = language_->languageCode();
        // Finds the widget under the pointer the way a real press would, in the viewport's
        // coordinates. The press position on the next line is then given in the box's own
        // coordinates.
        const QPoint at = box->mapTo(area->viewport(), box->rect().center());
        QTest::mousePress(area->viewport()->childAt(at), Qt::LeftButton, {}, box->rect().center());
        QTRY_VERIFY(QApplication::activePopupWidget() != nullptr);
        QWidget *popup = QApplication::activePopupWidget();
        // The release of that press goes to the popup, as a click's does.
        QTest::mouseRelease(popup, Qt::LeftButton, {}, QPoint(-5, -5));
        QVERIFY(QApplication::activePopupWidget() == popup);
        if (pick) {
            auto *list = popup->findChild<QAbstractItemView *>();
            QVERIFY(list);
            // Return picks the row that is already current, so the language stays the same in both
            // data rows.
            QTest::keyClick(list, Qt::Key_Return);
        } else {
            QTest::keyClick(popup, Qt::Key_Escape);
        }
        QTRY_VERIFY(QApplication::activePopupWidget() == nullptr);
        box->clearFocus();
        // The wheel is turned over the page itself and not over the box, to show that the page
        // still reacts after the popup has gone.
        const QPointF where = QRectF(area->viewport()->rect()).center();
        for (int notch = 0; notch < 3; ++notch) {
            QWheelEvent wheel(where, area->viewport()->mapToGlobal(where), QPoint(), QPoint(0, -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(area->viewport(), &wheel);
        }
        QApplication::processEvents();
        QVERIFY2(page->value() > 0, "the page did not scroll");
        QCOMPARE(language_->languageCode(), language);
    }

    // A page title's tip is its whole text, in the language shown.
    void pageTitleTipFollowsTheLanguage() {
        language_->setLanguage(QStringLiteral("en"));
        auto *screen = show(new SplitTunnelingScreen(*vpn_, *language_, [] {}));
        auto *title = screen->findChild<QLabel *>(QStringLiteral("pageTitle"));
        QVERIFY(title);
        QCOMPARE(title->toolTip(), title->text());
        language_->setLanguage(QStringLiteral("ru"));
        QApplication::processEvents();
        // Read through the pointer taken before the change, so the label has to be updated in
        // place and not replaced.
        QCOMPARE(title->text(), language_->getText(QStringLiteral("split_tunneling_title")));
        QCOMPARE(title->toolTip(), title->text());
    }

    // While connected the duration ticks every second: the page keeps its rows (a switch being
    // pressed, a selection in the exclusions) and is rebuilt only when what it shows changes.
    void splitTunnelingKeepsItsRowsWhileConnected() {
        // The preset's switch, which this case watches, is shown in Russian.
        language_->setLanguage(QStringLiteral("ru"));
        connectFake();
        auto *screen = show(new SplitTunnelingScreen(*vpn_, *language_, [] {}));
        // A QPointer turns null when its object is deleted, so finding it set later proves that
        // this very switch is still there.
        QPointer<ToggleSwitch> preset = screen->findChild<ToggleSwitch *>(QStringLiteral("preset:Ozon"));
        QPointer<QLabel> active = screen->findChild<QLabel *>(QStringLiteral("activeExclusions"));
        QVERIFY(preset && active);
        const int from = vpn_->connectionDuration();
        // Two seconds more on the counter means that it has ticked while the page was open.
        QVERIFY(QTest::qWaitFor([&] { return vpn_->connectionDuration() >= from + 2; }, 20000));
        QApplication::processEvents();
        QVERIFY(preset);
        QVERIFY(active);

        // The other half of the rule: when the exclusions do change, the page must be rebuilt and
        // show the new chip.
        vpn_->addCustomDomain(QStringLiteral("kept.example"));
        QVERIFY(QTest::qWaitFor([&] { return screen->findChild<QPushButton *>(QStringLiteral("remove:kept.example")); }, 5000));
        vpn_->removeCustomDomain(QStringLiteral("kept.example"));
        disconnectFake();
    }

    // While connected the duration ticks every second: an open drop-down stays open, and a
    // rebuild keeps the page where the user left it.
    void settingsKeepsItsPopupAndPlace() {
        connectFake();
        auto *settings = static_cast<SettingsScreen *>(show(new SettingsScreen(*vpn_, *language_), QSize(420, 520)));
        QPointer<QComboBox> box = settings->findChild<QComboBox *>(QStringLiteral("languageChoice"));
        box->showPopup();
        QVERIFY(QTest::qWaitFor([&] { return box->view()->isVisible(); }, 5000));
        const int from = vpn_->connectionDuration();
        QVERIFY(QTest::qWaitFor([&] { return vpn_->connectionDuration() >= from + 3; }, 20000));
        QApplication::processEvents();
        QVERIFY(box);
        // Both matter: the box must be the same object and its list must still be open after at
        // least three seconds of ticks.
        QVERIFY(box->view()->isVisible());
        snap(*window_, "settings_dropdown_open");
        box->hidePopup();
        // Stops the ticking, so the position checks below deal only with changes this case makes.
        disconnectFake();

        // SAVE API URL, from the bottom of the page
        for (int i = 0; i < 5; ++i) {
            // Five taps unlock the developer settings on this screen; fiveTapsAndANewBaseAddress
            // checks the count itself.
            settings->tapFooter();
        }
        QVERIFY(QTest::qWaitFor([&] { return settings->findChild<QPushButton *>(QStringLiteral("saveApiUrl")); }, 5000));
        QApplication::processEvents();
        QScrollBar *page = settings->findChild<QScrollArea *>()->verticalScrollBar();
        QVERIFY(page->maximum() > 0);
        // Ten pixels short of the end, so a rebuild that jumps to the top or to the very end gives
        // a different value.
        page->setValue(page->maximum() - 10);
        const int bottom = page->value();
        // The address is saved unchanged. What counts here is the reload and rebuild it sets off.
        QTest::mouseClick(settings->findChild<QPushButton *>(QStringLiteral("saveApiUrl")), Qt::LeftButton);
        QCOMPARE(noticeText(settings), QStringLiteral("API Base URL Updated"));
        QVERIFY(QTest::qWaitFor([&] { return !vpn_->isLoading(); }, 20000));
        QApplication::processEvents();
        QCOMPARE(page->value(), bottom);

        // a language chosen in the open list: texts rebuilt, same place, the box keeps the focus
        page->setValue(page->maximum() / 2);
        const int middle = page->value();
        // Looked up again, because the rebuilds since may have replaced the first box.
        box = settings->findChild<QComboBox *>(QStringLiteral("languageChoice"));
        box->setFocus();
        box->showPopup();
        QVERIFY(QTest::qWaitFor([&] { return box->view()->isVisible(); }, 5000));
        const QModelIndex german = box->model()->index(box->findData(QStringLiteral("de")), 0);
        // Clicks the row in the open list itself. visualRect is in the coordinates of the view's
        // viewport, which is why the event goes there.
        QTest::mouseClick(box->view()->viewport(), Qt::LeftButton, {}, box->view()->visualRect(german).center());
        QVERIFY(QTest::qWaitFor([&] { return language_->languageCode() == QStringLiteral("de"); }, 5000));
        QApplication::processEvents();
        QApplication::processEvents();
        // The old box is either deleted already or marked as a leftover of the rebuild.
        QVERIFY(!box || box->property("staleRow").toBool());
        QCOMPARE(page->value(), middle);
        // Asks the window and not QApplication, which would give null if the window is not active.
        QWidget *focus = window_->focusWidget();
        QVERIFY2(focus, qPrintable(QStringLiteral("active %1").arg(QApplication::activeWindow() ? QApplication::activeWindow()->objectName() : QStringLiteral("none"))));
        // Compared by object name, since the focused box is a new object with the same name.
        QCOMPARE(focus->objectName(), QStringLiteral("languageChoice"));
    }

    // A left-button drag of 200 px up moves each scrolling view of these screens.
    void dragScrollsEveryView() {
        LinkSource links;
        // Gets the address of links, which is declared first and therefore outlives it.
        AuthProvider auth(client_.get(), SignInServices::unconnected(), &links);
        AppLogger::instance().clear();
        for (int i = 0; i < 200; ++i) {
            AppLogger::instance().info(QStringLiteral("line %1").arg(i));
        }
        language_->setLanguage(QStringLiteral("ru"));
        struct View {
            const char *name;
            // Called in the loop and not when the table is built. Each show() destroys the window
            // before it, so only one of these views can exist at a time.
            std::function<QAbstractScrollArea *()> open;
        };
        const View views[] = {
            {"settings", [&] { return show(new SettingsScreen(*vpn_, *language_), QSize(420, 420))->findChild<QScrollArea *>(); }},
            {"plan", [&] { return show(new SubscriptionScreen(*vpn_, auth, *language_), QSize(420, 300))->findChild<QScrollArea *>(); }},
            {"split tunnelling", [&] {
                 return show(new SplitTunnelingScreen(*vpn_, *language_, [] {}), QSize(420, 420))->findChild<QScrollArea *>();
             }},
            {"logs", [&] {
                 auto *logs = static_cast<LogsScreen *>(show(new LogsScreen(*vpn_, *language_, [] {}), QSize(420, 420)));
                 // Following new lines would hold the console at its end, but the loop below
                 // expects each view to start at 0.
                 logs->setAutoScroll(false);
                 logs->console()->verticalScrollBar()->setValue(0);
                 return static_cast<QAbstractScrollArea *>(logs->console());
             }},
            {"privacy sheet", [&] {
                 QWidget *settings = show(new SettingsScreen(*vpn_, *language_), QSize(420, 520));
                 return LegalViewerHelper::showPrivacyPolicy(settings, *language_)->findChild<QScrollArea *>(QStringLiteral("legalScroll"));
             }},
            {"terms sheet", [&] {
                 QWidget *settings = show(new SettingsScreen(*vpn_, *language_), QSize(420, 420));
                 return LegalViewerHelper::showTermsOfService(settings, *language_)->findChild<QScrollArea *>(QStringLiteral("legalScroll"));
             }},
        };
        for (const View &v : views) {
            QAbstractScrollArea *view = v.open();
            QVERIFY2(view, v.name);
            QApplication::processEvents();
            QScrollBar *bar = view->verticalScrollBar();
            // A view whose content fits could not move, and the drag would prove nothing.
            QVERIFY2(bar->maximum() > 0, v.name);
            QCOMPARE(bar->value(), 0);
            drag(view, -200);
            // The position is awaited, since scrolling need not be finished when the release is
            // delivered.
            QVERIFY2(QTest::qWaitFor([&] { return bar->value() > 0; }, 10000), v.name);
        }
        window_.reset();
    }

    void fiveTapsAndANewBaseAddress() {
        // A second backend with its own address, so that requests sent after the change can be
        // told from those to fake_.
        FakeBackend other;
        QVERIFY(other.started());
        QVERIFY(other.reply("GET /api/servers/", 404, "{}"));
        auto *settings = static_cast<SettingsScreen *>(show(new SettingsScreen(*vpn_, *language_)));
        QPushButton *footer = settings->findChild<QPushButton *>(QStringLiteral("versionFooter"));
        // Four taps must have no visible effect; the fifth unlocks.
        for (int i = 0; i < 4; ++i) {
            QTest::mouseClick(footer, Qt::LeftButton);
        }
        QVERIFY(!settings->developerSettings());
        QVERIFY(noticeText(settings).isEmpty());
        QTest::mouseClick(footer, Qt::LeftButton);
        QVERIFY(settings->developerSettings());
        QCOMPARE(noticeText(settings), QStringLiteral("Developer Mode Unlocked 🛠️"));
        // Deleted so that the notice found after the sixth tap is a new one.
        delete ScreenKit::currentNotice(settings);
        QTest::mouseClick(footer, Qt::LeftButton);
        QCOMPARE(noticeText(settings), QStringLiteral("Developer Mode Unlocked 🛠️"));
        QVERIFY(QTest::qWaitFor([&] { return settings->findChild<QPushButton *>(QStringLiteral("saveApiUrl")); }, 5000));
        QVERIFY(QTest::qWaitFor([&] { return settings->apiField()->isVisible(); }, 5000));
        snap(*window_, "settings_developer");

        // The spaces on both sides must not end up in the saved address.
        settings->apiField()->setText(QStringLiteral("  ") + other.baseUrl() + QStringLiteral(" "));
        // the user scrolls to the button first
        auto *save = settings->findChild<QPushButton *>(QStringLiteral("saveApiUrl"));
        settings->findChild<QScrollArea *>()->ensureWidgetVisible(save);
        QTest::mouseClick(save, Qt::LeftButton);
        QCOMPARE(vpn_->apiBaseUrl(), other.baseUrl());
        QCOMPARE(noticeText(settings), QStringLiteral("API Base URL Updated"));
        // Shows that the new address is put to use for the server list and not merely stored.
        QVERIFY(QTest::qWaitFor([&] { return !other.requestsTo(QStringLiteral("/api/servers/")).isEmpty(); }, 20000));
        // a rebuild keeps the field
        vpn_->setAutoConnect(true);
        QVERIFY(QTest::qWaitFor([&] { return settings->apiField()->isVisible(); }, 5000));
        QCOMPARE(settings->apiField()->text().trimmed(), other.baseUrl());
        vpn_->setAutoConnect(false);
        // The other backend ends with this case, so the shared state holder goes back to fake_.
        // The next case also expects page addresses that begin with it.
        vpn_->setApiBaseUrl(fake_->baseUrl());

        QTest::mouseClick(settings->findChild<QPushButton *>(QStringLiteral("logsRow")), Qt::LeftButton);
        QVERIFY(qobject_cast<LogsScreen *>(settings->currentPage()));
        QTest::mouseClick(settings->currentPage()->findChild<QPushButton *>(QStringLiteral("backButton")), Qt::LeftButton);
        QVERIFY(!qobject_cast<LogsScreen *>(settings->currentPage()));
    }

    void legalSheetsAndBrowser() {
        auto *settings = static_cast<SettingsScreen *>(show(new SettingsScreen(*vpn_, *language_)));
        snap(*window_, "settings_screen");
        language_->setLanguage(QStringLiteral("de"));
        ScreenKit::BottomSheet *privacy = LegalViewerHelper::showPrivacyPolicy(settings, *language_);
        QVERIFY(QTest::qWaitForWindowExposed(privacy));
        snap(*window_, "privacy_sheet");
        QTest::mouseClick(privacy->findChild<QPushButton *>(QStringLiteral("openInBrowser")), Qt::LeftButton);
        QFile opened(QFile::decodeName(qgetenv("XDG_OPEN_RECORD")));
        // The shell creates the file before printf writes to it, so the size is awaited as well as
        // the existence.
        QVERIFY(QTest::qWaitFor([&] { return opened.exists() && opened.size() > 0; }, 20000));
        QVERIFY(opened.open(QIODevice::ReadOnly));
        // The whole file must be this one line: a page opened twice would leave two. The language
        // in use goes along as a parameter.
        QCOMPARE(QString::fromUtf8(opened.readAll()).trimmed(), fake_->baseUrl() + QStringLiteral("/privacy.html?lang=de"));
        privacy->close();

        struct Case {
            const char *lang;
            bool russian;
        };
        // Spanish stands for a language without legal texts of its own, which falls back to
        // English. Russian has its own.
        for (const Case c : {Case{"es", false}, Case{"ru", true}}) {
            language_->setLanguage(QString::fromLatin1(c.lang));
            ScreenKit::BottomSheet *terms = LegalViewerHelper::showTermsOfService(settings, *language_);
            QVERIFY(QTest::qWaitForWindowExposed(terms));
            bool hasRussian = false;
            for (QLabel *l : terms->findChildren<QLabel *>()) {
                // This heading occurs in the Russian text, so a single label containing it settles
                // which body is shown.
                hasRussian = hasRussian || l->text().contains(QStringLiteral("Ограничение ответственности"));
            }
            QCOMPARE(hasRussian, c.russian);
            // the title is in the body's language
            const QLabel *title = terms->findChild<QLabel *>(QStringLiteral("sheetTitle"));
            QVERIFY(title);
            // Looked up with an explicit language. For Spanish, getText would use the interface
            // language, while the title has to match the English body.
            QCOMPARE(title->text(), LanguageTable::lookup(LanguageTable::table(), QStringLiteral("terms_of_service"),
                                            c.russian ? QStringLiteral("ru") : QStringLiteral("en")));
            snap(*window_, c.russian ? "terms_sheet_ru" : "terms_sheet");
            terms->close();

            ScreenKit::BottomSheet *support = LegalViewerHelper::showSupportSheet(settings, *language_);
            QVERIFY(QTest::qWaitForWindowExposed(support));
            // The button is there for Russian and missing for Spanish.
            QCOMPARE(support->findChild<QPushButton *>(QStringLiteral("telegramButton")) != nullptr, c.russian);
            snap(*window_, c.russian ? "support_sheet_ru" : "support_sheet");
            // Emptied so that the address copied in the round before cannot satisfy the check.
            QGuiApplication::clipboard()->clear();
            QTest::mouseClick(support->findChild<QPushButton *>(QStringLiteral("copyEmail")), Qt::LeftButton);
            QCOMPARE(QGuiApplication::clipboard()->text(), LegalViewerHelper::supportEmail());
            // the notice shows over the sheet, where the user looks
            FloatingNotice *notice = ScreenKit::currentNotice(support);
            QVERIFY(notice && notice->isVisible());
            // Unlike the sheet's title, the notice uses the interface language, so for this text
            // Spanish stays Spanish.
            QCOMPARE(notice->text(), language_->getText(QStringLiteral("copied_to_clipboard")));
            // Both rectangles are taken to screen coordinates, because sheet and notice need not
            // share a parent.
            const QRect sheetArea(support->mapToGlobal(QPoint(0, 0)), support->size());
            const QRect noticeArea(notice->mapToGlobal(QPoint(0, 0)), notice->size());
            QVERIFY(sheetArea.contains(noticeArea));
            QCOMPARE(notice->window(), support->window());
            // Asks which widget is on top at the notice's centre. It must be the notice or
            // something inside it; anything else would be covering it.
            QWidget *top = support->window()->childAt(support->window()->mapFromGlobal(noticeArea.center()));
            QVERIFY(top == notice || notice->isAncestorOf(top));
            snap(*window_, c.russian ? "support_sheet_copied_ru" : "support_sheet_copied");
            support->close();
        }

        // each sheet dims the page above its panel; a press on that area closes it
        using Open = ScreenKit::BottomSheet *(*)(QWidget *, LanguageProvider &);
        for (Open open : {Open(&LegalViewerHelper::showSupportSheet), Open(&LegalViewerHelper::showPrivacyPolicy),
                          Open(&LegalViewerHelper::showTermsOfService)}) {
            // Taken before the sheet opens, to compare the same pixel with and without it.
            const QImage page = settings->window()->grab().toImage();
            // The sheet deletes itself after closing, which this pointer shows by turning null.
            QPointer<ScreenKit::BottomSheet> sheet = open(settings, *language_);
            QVERIFY(sheet->isVisible());
            // The sheet covers the whole window and its panel only a part of it; the rest is the
            // area that dims and closes.
            QCOMPARE(sheet->geometry(), settings->window()->rect());
            // Halfway between the window's top and the panel: with the panel at y = 300 this is y
            // = 150.
            const QPoint above(sheet->width() / 2, sheet->panel()->y() / 2);
            QVERIFY(above.y() > 0);
            // No child at this point, so the press goes to the sheet itself.
            QCOMPARE(sheet->childAt(above), nullptr);
            const QColor bare = page.pixelColor(above);
            const QColor dimmed = settings->window()->grab().toImage().pixelColor(above);
            QVERIFY2(dimmed.lightness() < bare.lightness(), qPrintable(dimmed.name() + u' ' + bare.name()));
            // a press on the panel leaves it open
            QTest::mouseClick(sheet, Qt::LeftButton, {}, sheet->panel()->geometry().center());
            QVERIFY(sheet && sheet->isVisible());
            QTest::mouseClick(sheet, Qt::LeftButton, {}, above);
            // Waits for the deletion and not just for the sheet to be hidden.
            QVERIFY(QTest::qWaitFor([&] { return !sheet; }, 5000));
        }
    }
};

// Supplies main() with a QApplication. The .moc include after it is needed because the Q_OBJECT
// class is defined in a .cpp file.
QTEST_MAIN(SettingsScreensTest)
#include "settings_screens_test.moc"
