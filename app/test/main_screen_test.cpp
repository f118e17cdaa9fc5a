/*
 * Checks the app root, its link handling and the text cutting of the dashboard in a private home.
 * Cut texts are compared with a slow reference that drops one character at a time, and start-up
 * arguments and route names run through data tables. The last test opens the real window, and
 * there order matters: the backend address and the cached server list are stored before PlivaneApp
 * is built. It then changes tabs and hides the window to see when the power button's pulse runs.
 */
#include <QDir>
#include <QLabel>
#include <QMainWindow>
#include <QStandardPaths>
#include <QTcpServer>
#include <QVariantAnimation>
#include <QTest>

#include "screens/connect_dashboard.h"
#include "screens/main_screen.h"
#include "screens/plivane_app.h"
#include "services/build_settings.h"
#include "services/preferences.h"
#include "services/startup_link.h"

// The harness and the app root: the program runs against a private HOME and config folder,
// and the window opens with the main screen on the offscreen platform. The backend address
// is a closed loopback port, so nothing leaves the machine.
class MainScreenTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The dashboard's error text on two lines: the longest head that fits, as a character
    // by character cut finds it, and a client line of any length costs a few layouts.
    void errorTextIsCutToTwoLines() {
        QLabel label;
        const QFontMetrics fm(label.font());
        const int width = 330;
        // The rectangle is far taller than needed, so the height returned is that of the wrapped
        // text and not of the limit.
        auto fits = [&](const QString &s) {
            return fm.boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, s).height() <= 2 * fm.lineSpacing();
        };
        // The reference result: a text that fits is returned as it is, else characters are dropped
        // from the end until the head plus an ellipsis fits. If nothing fits, the ellipsis alone
        // remains.
        auto oneByOne = [&](QString shown) {
            if (fits(shown)) {
                return shown;
            }
            while (!shown.isEmpty() && !fits(shown + QChar(0x2026))) {
                shown.chop(1);
            }
            return shown + QChar(0x2026);
        };
        for (int length : {0, 12, 70, 140, 400}) {
            // A word length of 1000 puts no blank into any of the texts, so those have to be cut
            // inside a word.
            for (int word : {1, 4, 11, 37, 1000}) {
                QString text;
                for (int i = 0; i < length; ++i) {
                    // With word 4 the blanks fall at positions 4, 9, 14 and so on; the letters run
                    // from a to z and start over.
                    text += (i % (word + 1) == word) ? u' ' : QChar(u'a' + i % 26);
                }
                QCOMPARE(ConnectDashboard::cutToLines(text, fm, width, 2), oneByOne(text));
            }
        }
        // Too long for the one-by-one reference, so the result is checked by its properties
        // instead.
        QString line = QStringLiteral("ERROR ");
        for (int i = 0; line.size() < 100000; ++i) {
            line += QStringLiteral("word%1 ").arg(i);
        }
        const QString shown = ConnectDashboard::cutToLines(line, fm, width, 2);
        QVERIFY(shown.endsWith(QChar(0x2026)) && line.startsWith(shown.chopped(1)));
        // The size of shown counts the ellipsis, so line.left(shown.size()) is the kept head plus
        // one more character. That this no longer fits proves the cut to be the longest one.
        QVERIFY(fits(shown) && !fits(line.left(shown.size()) + QChar(0x2026)));
    }

    void runsInIsolatedHome() {
        const QString home = QDir::homePath();
        const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        QVERIFY2(home.contains(QStringLiteral("plivane-test.")), qPrintable(home));
        // The config folder has to lie under the same parent folder as the home.
        QVERIFY2(config.startsWith(QFileInfo(home).dir().path()), qPrintable(config));
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    }

    void startupLinkFromArguments_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("link");
        QTest::newRow("none") << QStringList{"--verbose", "x"} << "";
        QTest::newRow("trimmed") << QStringList{"-a", "  plivane://c/K1 \t"} << "plivane://c/K1";
        QTest::newRow("first of two") << QStringList{" vl://?AAAA ", "plivane://c/K2"} << "vl://?AAAA";
        // The scheme counts at the start of an argument, not somewhere inside it.
        QTest::newRow("other scheme") << QStringList{"https://plivane://"} << "";
    }
    void startupLinkFromArguments() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, link);
        QCOMPARE(StartupLink::fromArguments(arguments), link);
        // Reading with take() hands the link out once: pending() is empty right after.
        StartupLink::set(link);
        QCOMPARE(StartupLink::take(), link);
        QCOMPARE(StartupLink::pending(), QString());
    }

    void linkRoutes_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("route");
        QTest::newRow("key") << "plivane://c/KEY" << true;
        QTest::newRow("binary link") << "vl://?AAAA" << true;
        QTest::newRow("no path or query") << "vl://" << false;
        // It has the right scheme and a query, yet it belongs to the sign-in and must not be
        // imported as a key.
        QTest::newRow("sign-in link") << "plivane://oauth?session=s&email=a%40b.test" << false;
        QTest::newRow("other scheme") << "https://x/y" << false;
        QTest::newRow("no URI") << "/settings" << false;
        QTest::newRow("empty") << "" << false;
    }
    void linkRoutes() {
        QFETCH(QString, name);
        QFETCH(bool, route);
        QCOMPARE(PlivaneApp::isLinkRoute(name), route);
    }

    void windowShowsMainScreen() {
        // Listening and closing again yields a port number that was free a moment ago, so
        // connections to it are refused quickly.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        BuildSettings::setDefaultBackendUrl(QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort()));
        closed.close();
        // One cached server on loopback, so that no latency probe looks up the built-in names.
        QDir().mkpath(Preferences::directory());
        auto prefs = Preferences::open();
        prefs->setValue(QStringLiteral("cached_servers"),
                QStringLiteral("[{\"id\":\"lo1\",\"name\":\"Loopback\",\"country\":\"Netherlands\","
                               "\"country_code\":\"NL\",\"ip_address\":\"127.0.0.1\",\"port\":9}]"));
        // Written out now, because PlivaneApp may read the file through a settings object of its
        // own.
        prefs->sync();
        PlivaneApp root(*qApp);
        root.show();
        QMainWindow *window = root.window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCOMPARE(window->windowTitle(), QStringLiteral("Plivane VPN"));
        QVERIFY(root.currentScreen() != nullptr);
        QCOMPARE(root.currentScreen()->currentTab(), 0);
        QVERIFY(!root.openRoute(QStringLiteral("https://x/y")));
        QVERIFY(root.openRoute(QStringLiteral("plivane://c/ROUTE")));
        QVERIFY(root.currentScreen() != nullptr);
        const QImage shot = window->grab().toImage();
        // The window's minimum is checked before a pixel is read from the picture.
        QVERIFY(shot.height() >= 800);
        QCOMPARE(shot.pixelColor(4, 120), QColor(0x0F, 0x17, 0x2A));

        // The power button's pulse runs only while the dashboard can be seen.
        MainScreen *screen = root.currentScreen();
        screen->selectTab(0);
        QVERIFY(screen->pulseRunning());
        const qreal before = screen->pulse()->currentValue().toReal();
        // Running alone would not show that the animation moves, so its value must change as well.
        QTRY_VERIFY(screen->pulse()->currentValue().toReal() != before);
        screen->selectTab(1);
        QVERIFY(!screen->pulseRunning());
        screen->selectTab(0);
        QVERIFY(screen->pulseRunning());
        window->showMinimized();
        // Minimising and restoring reach the window as later events, hence the waits; hide() takes
        // effect at once and is checked directly.
        QTRY_VERIFY(!screen->pulseRunning());
        window->showNormal();
        QTRY_VERIFY(screen->pulseRunning());
        window->hide();
        QVERIFY(!screen->pulseRunning());
    }
};

QTEST_MAIN(MainScreenTest)
#include "main_screen_test.moc"
