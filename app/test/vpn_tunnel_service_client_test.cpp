// The tunnel service with the real velmora_client and the test endpoint on 127.0.0.1, as
// root, in a network and mount namespace of this process's own (/sys remounted, so that it
// shows the namespace's devices); both end with the process. Skipped without root.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "services/build_settings.h"
#include "services/vpn_tunnel_service.h"

namespace {

constexpr int WAIT_MS = 60000;
const QString ENDPOINT_PROGRAM = QStringLiteral(VELMORA_BINARY_DIR "/tests/endpoint/velmora_test_endpoint_server");

bool g_isolated = false;

/// Moves this process into a network and mount namespace of its own, with /sys remounted.
bool enterOwnNamespaces() {
    if (geteuid() != 0 || unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || umount2("/sys", MNT_DETACH) != 0
            || mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
        return false;
    }
    return system("ip link set lo up") == 0;
}

QByteArray pemToDer(const QByteArray &pem) {
    QByteArray body;
    for (const QByteArray &line : pem.split('\n')) {
        if (!line.startsWith("-----")) {
            body += line.trimmed();
        }
    }
    return QByteArray::fromBase64(body);
}

QByteArray varint(quint64 v) {
    if (v < 64) {
        return QByteArray(1, char(v));
    }
    QByteArray b(2, 0);
    b[0] = char(0x40 | (v >> 8));
    b[1] = char(v & 0xff);
    return b;
}

QByteArray tlv(int tag, const QByteArray &value) {
    return varint(tag) + varint(value.size()) + value;
}

} // namespace

class VpnTunnelServiceClientTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_endpoint;
    QString m_endpointAddress;
    QString m_user;
    QString m_password;
    QByteArray m_caPem;
    std::unique_ptr<VpnTunnelService> m_service;

    bool startEndpoint() {
        const QString dir = m_dir.filePath(QStringLiteral("endpoint"));
        QDir().mkpath(dir);
        m_endpoint = std::make_unique<QProcess>();
        m_endpoint->start(ENDPOINT_PROGRAM, {QStringLiteral("--dir"), dir});
        QByteArray out;
        m_endpoint->waitForStarted(WAIT_MS);
        QDeadlineTimer deadline(WAIT_MS);
        while (!out.contains("ready\n") && !deadline.hasExpired() && m_endpoint->state() == QProcess::Running) {
            m_endpoint->waitForReadyRead(1000);
            out += m_endpoint->readAllStandardOutput();
        }
        for (const QByteArray &line : out.split('\n')) {
            const QList<QByteArray> f = line.split(' ');
            if (f.size() == 2 && f[0] == "endpoint") {
                m_endpointAddress = QString::fromLatin1(f[1]);
            } else if (f.size() == 2 && f[0] == "user") {
                m_user = QString::fromLatin1(f[1]);
            } else if (f.size() == 2 && f[0] == "password") {
                m_password = QString::fromLatin1(f[1]);
            }
        }
        QFile ca(dir + QStringLiteral("/ca.pem"));
        m_caPem = ca.open(QIODevice::ReadOnly) ? ca.readAll() : QByteArray();
        if (m_endpointAddress.isEmpty() || m_caPem.isEmpty()) {
            qWarning().noquote() << "endpoint:" << out << m_endpoint->readAllStandardError();
            return false;
        }
        return true;
    }

    /// What the endpoint printed about the CONNECT requests it got, after it stopped.
    QString stopEndpoint() {
        m_endpoint->terminate();
        m_endpoint->waitForFinished(WAIT_MS);
        return QString::fromUtf8(m_endpoint->readAllStandardError());
    }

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
                .arg(m_endpointAddress, m_user, password, QString::fromLatin1(caPem));
    }

    PlivaneConnectParams params(const QString &config) const {
        PlivaneConnectParams p;
        p.serverAddress = m_endpointAddress.section(u':', 0, 0);
        p.port = m_endpointAddress.section(u':', 1, 1).toInt();
        p.sniHost = QStringLiteral("endpoint.test");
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
        QVERIFY(QFile::exists(ENDPOINT_PROGRAM));
        BuildSettings::setPublicDnsResolvers({QStringLiteral("127.0.0.1:53")});
        QVERIFY(startEndpoint());
    }

    void cleanupTestCase() {
        m_service.reset();
        if (m_endpoint) {
            m_endpoint->kill();
            m_endpoint->waitForFinished();
        }
    }

    void connectsShowsCountersAndDisconnects() {
        VpnTunnelService &s = service();
        QList<TunnelStats> published;
        QObject::connect(&s, &VpnTunnelService::statsChanged, this, [&published](const TunnelStats &t) {
            published << t;
        });
        QVERIFY(s.connect(params(tomlConfig(m_password, m_caPem))).isValid());
        QTRY_COMPARE_WITH_TIMEOUT(s.currentStats().state(), TunnelState::connected, WAIT_MS);
        QVERIFY(logHas(QStringLiteral("VPN_SS_CONNECTED")));
        const QString device = deviceName();
        QVERIFY(!device.isEmpty());

        // The figures are the device's own counters.
        QTRY_VERIFY_WITH_TIMEOUT(s.currentStats().hasTraffic(), WAIT_MS);
        const QString counters = QStringLiteral("/sys/class/net/%1/statistics/").arg(device);
        QVERIFY(QFile::exists(counters + QStringLiteral("rx_bytes")));

        // Once the client is fully up, SIGTERM ends it cleanly (SIGTERM in its start-up waits
        // for the start-up's commands).
        QTRY_VERIFY_WITH_TIMEOUT(logHas(QStringLiteral("vpn_listen: [0] Done")), WAIT_MS);
        QVERIFY(finished(s.disconnect()));
        QCOMPARE(s.currentStats().state(), TunnelState::disconnected);
        QTRY_VERIFY_WITH_TIMEOUT(logHas(QStringLiteral("завершился с кодом 0")), WAIT_MS);
        QVERIFY(!QFile::exists(QStringLiteral("/sys/class/net/") + device));
    }

    void wrongPasswordKeepsAuthorizationRequired() {
        VpnTunnelService &s = service();
        QVERIFY(s.connect(params(tomlConfig(QStringLiteral("wrong"), m_caPem))).isValid());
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
        const QByteArray ca = m_caPem;
        stopEndpoint();
        QVERIFY(startEndpoint());
        const QByteArray pinned = rightCa ? m_caPem : ca;
        const QString link = QStringLiteral("vl://?")
                + QString::fromLatin1((tlv(1, "endpoint.test") + tlv(2, m_endpointAddress.toLatin1()) + tlv(5, m_user.toLatin1())
                                              + tlv(6, m_password.toLatin1()) + tlv(8, pemToDer(pinned)))
                                              .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));

        VpnTunnelService &s = service();
        QVERIFY(s.connect(params(link)).isValid());
        if (rightCa) {
            QTRY_COMPARE_WITH_TIMEOUT(s.currentStats().state(), TunnelState::connected, WAIT_MS);
            QVERIFY(finished(s.disconnect()));
            QVERIFY(stopEndpoint().contains(u"request "));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(logHas(QStringLiteral("Failed to verify certificate")), WAIT_MS);
            QVERIFY(s.currentStats().state() != TunnelState::connected);
            QVERIFY(finished(s.disconnect()));
            QVERIFY(!stopEndpoint().contains(u"request "));
        }
        QVERIFY(startEndpoint());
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
