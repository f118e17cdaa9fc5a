// The whole app end to end, as root: the app window (offscreen) in a network and mount
// namespace of this process's own, with its settings in the isolated HOME pointing at a
// scripted backend on loopback, which lists one server at the test endpoint in a target
// namespace (target_namespace.h) and answers the key's validation with a connection link
// for it. The app starts the real client through the plivane_client link beside this
// program. Skipped without root.

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMainWindow>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <cerrno>
#include <csignal>

#include "fake_backend.h"
#include "providers/vpn_provider.h"
#include "screens/connect_dashboard.h"
#include "screens/main_screen.h"
#include "screens/plivane_app.h"
#include "screens/server_list_screen.h"
#include "services/build_settings.h"
#include "services/preferences.h"
#include "services/startup_link.h"
#include "services/vpn_tunnel_service.h"
#include "target_namespace.h"
#include "widgets/tap_card.h"

namespace {

constexpr int WAIT_MS = 60000;
constexpr qint64 DOWNLOAD_BYTES = 2 << 20;
const QString SERVER_ID = QStringLiteral("e2e1");
const QString KEY = QStringLiteral("plivane://c/E2E-KEY");

bool g_isolated = false;

QString statText(MainScreen *screen, const char *column, const char *label) {
    QWidget *c = screen->dashboard()->findChild<QWidget *>(QString::fromLatin1(column));
    return c->findChild<QLabel *>(QString::fromLatin1(label))->text();
}

} // namespace

class AppEndToEndTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TargetNamespace> m_target;
    std::unique_ptr<FakeBackend> m_backend;

private Q_SLOTS:
    void initTestCase() {
        if (!g_isolated) {
            QSKIP("needs root and network namespaces");
        }
        QVERIFY(QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/plivane_client")).isExecutable());
        BuildSettings::setPublicDnsResolvers({QStringLiteral("127.0.0.1:53")});
        m_target = std::make_unique<TargetNamespace>();
        QVERIFY(m_target->start());
        m_backend = std::make_unique<FakeBackend>();
        QVERIFY(m_backend->started());

        const QJsonObject server{{"id", SERVER_ID}, {"name", "Test Endpoint"}, {"country", "Netherlands"},
                {"country_code", "NL"}, {"ip_address", m_target->endpointHost()}, {"port", TargetNamespace::ENDPOINT_PORT},
                {"hostname", QString::fromLatin1(TargetNamespace::ENDPOINT_NAME)}, {"is_active", true}};
        QVERIFY(m_backend->reply(QStringLiteral("GET /api/servers/"), 200, QJsonDocument(QJsonArray{server}).toJson()));
        const QJsonObject validation{{"username", "e2e"}, {"sni_host", QString::fromLatin1(TargetNamespace::ENDPOINT_NAME)},
                {"server_ip", m_target->endpointHost()}, {"connection_config", m_target->link(m_target->caPem())}};
        QVERIFY(m_backend->reply(QStringLiteral("GET /api/subscriptions/validate"), 200, QJsonDocument(validation).toJson()));
        QVERIFY(m_backend->reply(QStringLiteral("POST /api/subscriptions/connect"), 200, "{}"));

        QSettings settings(Preferences::filePath(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("api_base_url"), m_backend->baseUrl());
        settings.sync();
        QCOMPARE(settings.status(), QSettings::NoError);
    }

    void cleanupTestCase() {
        m_backend.reset();
        m_target.reset();
    }

    void connectsDownloadsAndDisconnects() {
        // As the program starts with the key as its argument.
        PlivaneApp root(*qApp);
        root.setStartupLink(StartupLink::fromArguments({KEY}));
        root.show();
        MainScreen *screen = root.currentScreen();
        QVERIFY(screen != nullptr);
        // The key is imported from the event loop, after the spy is in place.
        QSignalSpy imported(screen, &MainScreen::initialLinkHandled);
        QVERIFY(QTest::qWaitForWindowExposed(root.window()));
        QVERIFY(imported.count() > 0 || imported.wait(WAIT_MS));
        QCOMPARE(imported.first().first().toBool(), true);
        const QList<QJsonObject> validations = m_backend->requestsTo(QStringLiteral("/api/subscriptions/validate"));
        QVERIFY(!validations.isEmpty());
        QVERIFY(validations.first().value("target").toString().contains(QStringLiteral("token=E2E-KEY")));

        // The listed server, chosen on the server tab.
        VPNProvider *vpn = root.vpn();
        QTRY_VERIFY_WITH_TIMEOUT(!vpn->isLoading() && !vpn->servers().isEmpty() && vpn->servers().first().id == SERVER_ID,
                WAIT_MS);
        QTest::mouseClick(screen->navigationButton(1), Qt::LeftButton);
        TapCard *card = nullptr;
        for (TapCard *c : screen->serverList()->serverCards()) {
            if (c->property("serverId").toString() == SERVER_ID) {
                card = c;
            }
        }
        QVERIFY(card != nullptr);
        QTest::mouseClick(card, Qt::LeftButton);
        QCOMPARE(vpn->selectedServer()->id, SERVER_ID);
        QTest::mouseClick(screen->navigationButton(0), Qt::LeftButton);

        QTest::mouseClick(screen->dashboard()->powerButton(), Qt::LeftButton);
        // A client slow to print its first state line shows connected after 3 s already, so
        // the client's own line is waited for.
        VpnTunnelService &tunnel = VpnTunnelService::instance();
        QTRY_VERIFY_WITH_TIMEOUT(tunnel.serviceLog().join(u'\n').contains(QStringLiteral("VPN_SS_CONNECTED")), WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(vpn->state(), VPNState::connected, WAIT_MS);
        static const QRegularExpression DEVICE(QStringLiteral("Device (\\S+) opened"));
        const QString device = DEVICE.match(tunnel.serviceLog().join(u'\n')).captured(1);
        QVERIFY(!device.isEmpty());
        QFile pidFile(QDir::homePath() + QStringLiteral("/.config/plivane-vpn/plivane_client.pid"));
        QVERIFY(pidFile.open(QIODevice::ReadOnly));
        const pid_t client = pid_t(pidFile.readLine().trimmed().toLongLong());
        QVERIFY(client > 0);

        // Real figures: a download in this namespace goes through the device (routed there
        // once the client listens).
        QTRY_VERIFY_WITH_TIMEOUT(vpn->lastStats().hasTraffic(), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(tunnel.serviceLog().join(u'\n').contains(QStringLiteral("vpn_listen: [0] Done")), WAIT_MS);
        const qint64 before = vpn->lastStats().bytesIn();
        QVERIFY(m_target->download(DOWNLOAD_BYTES));
        QTRY_VERIFY_WITH_TIMEOUT(vpn->lastStats().bytesIn() >= before + DOWNLOAD_BYTES, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(statText(screen, "downloadColumn", "sub") != QStringLiteral("0.0 MB total"), WAIT_MS);
        QVERIFY(screen->dashboard()->findChild<QWidget *>(QStringLiteral("stats"))->isVisible());
        QCOMPARE(screen->dashboard()->findChild<QLabel *>(QStringLiteral("status"))->text(), QStringLiteral("CONNECTED"));
        const QImage shot = root.window()->grab().toImage();
        QVERIFY(!shot.isNull());
        if (const QString dir = qEnvironmentVariable("PLIVANE_TEST_SCREENSHOTS"); !dir.isEmpty()) {
            QVERIFY(shot.save(dir + QStringLiteral("/main-screen.png")));
        }

        // The second tap stops the client; its device goes with it.
        QTest::mouseClick(screen->dashboard()->powerButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(vpn->state(), VPNState::disconnected, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(::kill(client, 0) != 0 && errno == ESRCH, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(tunnel.serviceLog().join(u'\n').contains(QStringLiteral("завершился с кодом 0")), WAIT_MS);
        QVERIFY(!pidFile.exists());
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QStringLiteral("/sys/class/net/") + device), WAIT_MS);
        QVERIFY(!vpn->error().has_value());
        QVERIFY(!screen->dashboard()->findChild<QWidget *>(QStringLiteral("stats"))->isVisible());
    }
};

int main(int argc, char **argv) {
    // Before any thread exists: a namespace change applies to the calling thread only.
    g_isolated = enterOwnNamespaces();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("plivane_mobile"));
    QApplication::setOrganizationName(QStringLiteral("plivane"));
    AppEndToEndTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "app_end_to_end_test.moc"
