#include <QDir>
#include <QMainWindow>
#include <QStandardPaths>
#include <QTest>

#include "screens/main_screen.h"

// The harness and the empty window: the program runs against a private HOME and config
// folder, and the main window opens and paints on the offscreen platform.
class MainScreenTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void runsInIsolatedHome() {
        const QString home = QDir::homePath();
        const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        QVERIFY2(home.contains(QStringLiteral("plivane-test.")), qPrintable(home));
        QVERIFY2(config.startsWith(QFileInfo(home).dir().path()), qPrintable(config));
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    }

    void windowShowsMainScreen() {
        QMainWindow window;
        auto *screen = new MainScreen(&window);
        window.setCentralWidget(screen);
        window.resize(420, 760);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QImage shot = window.grab().toImage();
        QCOMPARE(shot.size(), QSize(420, 760));
        QCOMPARE(shot.pixelColor(210, 380), QColor(0x0F, 0x17, 0x2A));
        const QByteArray dir = qgetenv("PLIVANE_TEST_SCREENSHOTS");
        if (!dir.isEmpty()) {
            QVERIFY(shot.save(QString::fromLocal8Bit(dir) + QStringLiteral("/main_screen.png")));
        }
    }
};

QTEST_MAIN(MainScreenTest)
#include "main_screen_test.moc"
