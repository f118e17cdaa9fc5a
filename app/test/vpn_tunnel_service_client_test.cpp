// The tunnel service with the real velmora_client, as root: the client and its TUN device in
// a network and mount namespace of this process's own, the test endpoint and an HTTP server
// in a target namespace behind a veth pair (target_namespace.h). Skipped without root.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "services/build_settings.h"
#include "services/vpn_tunnel_service.h"
#include "target_namespace.h"

namespace {

constexpr int WAIT_MS = 60000;
constexpr qint64 DOWNLOAD_BYTES = 2 << 20;

bool g_isolated = false;

} // namespace

class VpnTunnelServiceClientTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<TargetNamespace> m_target;
    std::unique_ptr<VpnTunnelService> m_service;

    QString tomlConfig(const QString &password, const QByteArray &caPem) const {
        return QStringLiteral("vpn_mode = \"general\"\n"
                              "[endpoint]\n"
                              "addresses = [\"%1\"]\n"
                              "username = \"%2\"\n"
                              "password = \"%3\"\n"
                              "upstream_protocol = \"http2\"\n"
                              "certificate = \"\"\"\n%4\"\"\"\n"
                              "[listener.tun]\n"
                              "included_routes = [\"0.0.0.0/0\"]\n"
                              "change_system_dns = false\n")
                .arg(m_target->endpointAddress(), m_target->user(), password, QString::fromLatin1(caPem));
    }

    PlivaneConnectParams params(const QString &config) const {
        PlivaneConnectParams p;
        p.serverAddress = m_target->endpointHost();
        p.port = TargetNamespace::ENDPOINT_PORT;
        p.sniHost = QString::fromLatin1(TargetNamespace::ENDPOINT_NAME);
        p.config = config;
        return p;
    }

    VpnTunnelService &service() {
        VpnTunnelService::Options o = VpnTunnelService::defaultOptions(m_dir.path());
        o.programCandidates = {QStringLiteral(PLIVANE_TEST_CLIENT_BINARY)};
        o.killRunnerCandidates.clear();
        o.trafficPollMs = 100;
        // A busy machine may start the client slower than the start-up timer's 3 s.
        o.startupGraceMs = 3600 * 1000;
        m_service = std::make_unique<VpnTunnelService>(o);
        return *m_service;
    }

    bool logHas(const QString &text) const {
        return m_service->serviceLog().join(u'\n').contains(text);
    }

    QString deviceName() const {
        static const QRegularExpression DEVICE(QStringLiteral("Device (\\S+) opened"));
        return DEVICE.match(m_service->serviceLog().join(u'\n')).captured(1);
    }

    static bool finished(const QFuture<void> &f) {
        QDeadlineTimer deadline(WAIT_MS);
        while (!f.isFinished() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return f.isFinished();
    }

private Q_SLOTS:
    void initTestCase() {
        if (!g_isolated) {
            QSKIP("needs root and network namespaces");
        }
        BuildSettings::setPublicDnsResolvers({QStringLiteral("127.0.0.1:53")});
        m_target = std::make_unique<TargetNamespace>();
        QVERIFY(m_target->start());
    }

    void cleanupTestCase() {
        m_service.reset();
        m_target.reset();
    }

    void connectsShowsCountersAndDisconnects() {
        VpnTunnelService &s = service();
        QList<TunnelStats> published;
        QObject::connect(&s, &VpnTunnelService::statsChanged, this, [&published](const TunnelStats &t) {
            published << t;
        });
        QVERIFY(s.connect(params(tomlConfig(m_target->password(), m_target->caPem()))).isValid());
        QTRY_COMPARE_WITH_TIMEOUT(s.currentStats().state(), TunnelState::connected, WAIT_MS);
        QVERIFY(logHas(QStringLiteral("VPN_SS_CONNECTED")));
        const QString device = deviceName();
        QVERIFY(!device.isEmpty());

        // The figures are the device's own counters: a download through it shows in bytesIn.
        // The client routes traffic into the device only once it listens, after the session
        // is up.
        QTRY_VERIFY_WITH_TIMEOUT(s.currentStats().hasTraffic(), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(logHas(QStringLiteral("vpn_listen: [0] Done")), WAIT_MS);
        const qint64 before = s.currentStats().bytesIn();
        QVERIFY(m_target->download(DOWNLOAD_BYTES));
        QTRY_VERIFY_WITH_TIMEOUT(s.currentStats().bytesIn() >= before + DOWNLOAD_BYTES, WAIT_MS);
        QVERIFY(s.currentStats().bytesOut() > 0);

        // The client is fully up, so SIGTERM ends it cleanly (SIGTERM in its start-up waits for
        // the start-up's commands).
        QVERIFY(finished(s.disconnect()));
        QCOMPARE(s.currentStats().state(), TunnelState::disconnected);
        QTRY_VERIFY_WITH_TIMEOUT(logHas(QStringLiteral("завершился с кодом 0")), WAIT_MS);
        QVERIFY(!QFile::exists(QStringLiteral("/sys/class/net/") + device));
    }

    void wrongPasswordKeepsAuthorizationRequired() {
        VpnTunnelService &s = service();
        QVERIFY(s.connect(params(tomlConfig(QStringLiteral("wrong"), m_target->caPem()))).isValid());
        QTRY_VERIFY_WITH_TIMEOUT(logHas(QStringLiteral("завершился с кодом 2")), WAIT_MS);
        QCoreApplication::processEvents();
        QCOMPARE(s.currentStats().state(), TunnelState::error);
        QVERIFY2(s.currentStats().errorMessage().value_or(QString()).contains(u"Authorization Required"),
                qPrintable(s.currentStats().errorMessage().value_or(QString())));
    }

    void pinnedCertificateOfTheLink_data() {
        QTest::addColumn<bool>("rightCa");
        QTest::newRow("the endpoint's CA") << true;
        QTest::newRow("another CA") << false;
    }

    void pinnedCertificateOfTheLink() {
        QFETCH(bool, rightCa);
        // Another run of the endpoint makes a CA of its own: its certificate is the wrong one.
        const QByteArray ca = m_target->caPem();
        QVERIFY(m_target->startEndpoint());
        const QString link = m_target->link(rightCa ? m_target->caPem() : ca);

        VpnTunnelService &s = service();
        QVERIFY(s.connect(params(link)).isValid());
        if (rightCa) {
            QTRY_COMPARE_WITH_TIMEOUT(s.currentStats().state(), TunnelState::connected, WAIT_MS);
            QVERIFY(finished(s.disconnect()));
            QVERIFY(m_target->stopEndpoint().contains(u"request "));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(logHas(QStringLiteral("Failed to verify certificate")), WAIT_MS);
            QVERIFY(s.currentStats().state() != TunnelState::connected);
            QVERIFY(finished(s.disconnect()));
            QVERIFY(!m_target->stopEndpoint().contains(u"request "));
        }
        QVERIFY(m_target->startEndpoint());
    }
};

int main(int argc, char **argv) {
    // Before any thread exists: a namespace change applies to the calling thread only.
    g_isolated = enterOwnNamespaces();
    QCoreApplication app(argc, argv);
    VpnTunnelServiceClientTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "vpn_tunnel_service_client_test.moc"
