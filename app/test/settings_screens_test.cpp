#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimer>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "fake_backend.h"
#include "screen_shots.h"
#include "providers/language_provider.h"
#include "providers/vpn_provider.h"
#include "screens/legal_viewer.h"
#include "screens/logs_screen.h"
#include "screens/screen_kit.h"
#include "screens/settings_screen.h"
#include "screens/split_tunneling_screen.h"
#include "services/app_logger.h"
#include "services/backend_client.h"
#include "services/build_settings.h"
#include "services/preferences.h"
#include "services/secret_store.h"
#include "services/vpn_tunnel_service.h"

namespace {

VPNServer local() {
    VPNServer s;
    s.id = s.name = s.country = QStringLiteral("b1");
    s.ipAddress = QStringLiteral("127.0.0.1");
    s.port = 1;
    return s;
}

QString noticeText(QWidget *w) {
    QLabel *n = ScreenKit::currentNotice(w);
    return n ? n->text() : QString();
}

} // namespace

// The settings tab and its pages and sheets over a real VPN state holder, the scripted
// backend and a stand-in client program.
class SettingsScreensTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeBackend> fake_;
    std::unique_ptr<BackendClient> client_;
    QTemporaryDir dir_;
    std::unique_ptr<VpnTunnelService> tunnel_;
    std::unique_ptr<VPNProvider> vpn_;
    std::unique_ptr<LanguageProvider> language_;
    std::unique_ptr<QWidget> window_;

    QWidget *show(QWidget *screen) {
        window_ = std::make_unique<QWidget>();
        window_->resize(420, 820);
        screen->setParent(window_.get());
        screen->resize(window_->size());
        window_->show();
        (void)QTest::qWaitForWindowExposed(window_.get());
        return screen;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        fake_ = std::make_unique<FakeBackend>();
        QVERIFY(fake_->started());
        QVERIFY(fake_->reply("GET /api/servers/", 404, "{}"));
        QVERIFY(fake_->reply("POST /api/subscriptions/connect", 200, "{}"));
        BuildSettings::setDefaultBackendUrl(fake_->baseUrl());
        client_ = std::make_unique<BackendClient>();
        const QString fakes = QStringLiteral(VELMORA_SOURCE_DIR "/tests/app_fakes");
        VpnTunnelService::Options o = VpnTunnelService::defaultOptions(dir_.path());
        o.programCandidates = {fakes + QStringLiteral("/fake_plivane_client")};
        o.fallbackProgram = QStringLiteral("/nonexistent/plivane_runner");
        o.killRunnerCandidates = {fakes + QStringLiteral("/fake_plivane_runner")};
        o.configDir = dir_.filePath(QStringLiteral("config"));
        o.interfaceStatsRoot = dir_.filePath(QStringLiteral("net"));
        tunnel_ = std::make_unique<VpnTunnelService>(o);
        qputenv("FAKE_PLIVANE_RECORD", QFile::encodeName(dir_.filePath(QStringLiteral("record"))));

        // a stand-in browser that records its address
        const QString bin = dir_.filePath(QStringLiteral("bin"));
        QVERIFY(QDir().mkpath(bin));
        QFile stub(bin + QStringLiteral("/xdg-open"));
        QVERIFY(stub.open(QIODevice::WriteOnly));
        stub.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$XDG_OPEN_RECORD\"\n");
        stub.close();
        QVERIFY(stub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("PATH", QFile::encodeName(bin) + ':' + qgetenv("PATH"));
        qputenv("XDG_OPEN_RECORD", QFile::encodeName(dir_.filePath(QStringLiteral("opened"))));

        VPNProvider::Options po;
        po.tunnel = tunnel_.get();
        po.backend = client_.get();
        po.builtInServers = QList<VPNServer>{local()};
        po.latencyTimeoutMs = 2000;
        vpn_ = std::make_unique<VPNProvider>(po);
        QVERIFY(QTest::qWaitFor([&] { return !vpn_->isLoading() && !vpn_->isPinging(); }, 30000));
        language_ = std::make_unique<LanguageProvider>(
                std::make_unique<QSettings>(Preferences::filePath(), QSettings::IniFormat));
    }

    void cleanup() {
        window_.reset();
        language_->setLanguage(QStringLiteral("en"));
    }

    void cleanupTestCase() {
        window_.reset();
        vpn_.reset();
        tunnel_.reset();
        qunsetenv("FAKE_PLIVANE_RECORD");
    }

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
        QCOMPARE(LogsScreen::lineColour(line).rgba(), colour);
    }

    void logsConsoleCopyClearAndPause() {
        AppLogger::instance().clear();
        bool back = false;
        auto *logs = static_cast<LogsScreen *>(show(new LogsScreen(*vpn_, *language_, [&] { back = true; })));
        QVERIFY(logs->findChild<QLabel *>(QStringLiteral("noLogs"))->isVisible());
        for (int i = 0; i < 80; ++i) {
            AppLogger::instance().info(QStringLiteral("line %1 VPN_SS_CONNECTED").arg(i));
        }
        QListWidget *list = logs->console();
        QVERIFY(list->isVisible());
        QCOMPARE(list->count(), 80);
        QCOMPARE(list->item(0)->foreground().color().rgba(), QRgb(0xFF34D399));
        QVERIFY(QTest::qWaitFor([&] { return list->verticalScrollBar()->maximum() > 0 &&
                                              list->verticalScrollBar()->value() == list->verticalScrollBar()->maximum(); },
                                10000));
        snap(*window_, "logs_screen");

        // paused: new entries leave the view where it is
        QTest::mouseClick(logs->findChild<QPushButton *>(QStringLiteral("autoScrollToggle")), Qt::LeftButton);
        QVERIFY(!logs->autoScroll());
        QVERIFY(logs->findChild<QPushButton *>(QStringLiteral("autoScrollToggle"))->text().contains("Pause"));
        list->verticalScrollBar()->setValue(0);
        for (int i = 0; i < 20; ++i) {
            AppLogger::instance().warn(QStringLiteral("more"));
        }
        // a scroll would have been scheduled before this marker runs
        bool marker = false;
        QTimer::singleShot(0, [&] { marker = true; });
        QVERIFY(QTest::qWaitFor([&] { return marker; }, 5000));
        QVERIFY(list->verticalScrollBar()->findChildren<QPropertyAnimation *>().isEmpty());
        QCOMPARE(list->verticalScrollBar()->value(), 0);

        QTest::mouseClick(logs->findChild<QPushButton *>(QStringLiteral("copyAllLogs")), Qt::LeftButton);
        const QString report = QGuiApplication::clipboard()->text();
        QVERIFY2(report.contains(vpn_->deviceId()) && report.contains(QStringLiteral("line 79 VPN_SS_CONNECTED")),
                 qPrintable(report));
        QCOMPARE(noticeText(logs), language_->getText(QStringLiteral("logs_copied")));

        QTest::mouseClick(logs->findChild<QPushButton *>(QStringLiteral("clearLogs")), Qt::LeftButton);
        QVERIFY(AppLogger::instance().logs().isEmpty());
        QVERIFY(logs->findChild<QLabel *>(QStringLiteral("noLogs"))->isVisible());
        AppLogger::instance().info(QStringLiteral("again"));
        QVERIFY(list->isVisible());
        QTest::mouseClick(logs->findChild<QPushButton *>(QStringLiteral("backButton")), Qt::LeftButton);
        QVERIFY(back);
    }

    void splitTunnelingDomainsReachTheClient() {
        auto *screen = static_cast<SplitTunnelingScreen *>(show(new SplitTunnelingScreen(*vpn_, *language_, [] {})));
        QLineEdit *field = screen->domainField();
        QVERIFY(!screen->findChild<QCheckBox *>(QStringLiteral("preset:Ozon")));

        struct Case {
            const char *typed;
            bool added;
        };
        const Case cases[] = {
            {"  Example.COM  ", true}, {"example.com", true}, {"localhost", false},
            {"a b.com", false},        {"bad\".com", false},   {"x.test\nextra = 1", false},
        };
        for (const Case &c : cases) {
            delete ScreenKit::currentNotice(screen);
            field->setText(QString::fromUtf8(c.typed));
            QTest::keyClick(field, Qt::Key_Return);
            QCOMPARE(field->text().isEmpty(), c.added);
            QCOMPARE(noticeText(screen).isEmpty(), c.added);
            if (!c.added) {
                QCOMPARE(noticeText(screen), language_->getText(QStringLiteral("enter_valid_domain")));
            }
        }
        QCOMPARE(vpn_->customDomains(), QStringList{"example.com"});
        QVERIFY(QTest::qWaitFor([&] { return screen->findChild<QPushButton *>(QStringLiteral("remove:example.com")); }, 5000));
        const QLabel *active = screen->findChild<QLabel *>(QStringLiteral("activeExclusions"));
        QVERIFY(active && active->text().contains(QStringLiteral("ozon.ru")) && active->text().contains("example.com"));
        snap(*window_, "split_tunneling");

        language_->setLanguage(QStringLiteral("ru"));
        QVERIFY(QTest::qWaitFor([&] { return screen->findChild<QCheckBox *>(QStringLiteral("preset:Ozon")); }, 5000));
        QVERIFY(screen->findChild<QCheckBox *>(QStringLiteral("preset:Ozon"))->isChecked());
        snap(*window_, "split_tunneling_ru");

        // the next connect writes them into the client's configuration
        QVERIFY(fake_->reply("GET /api/subscriptions/validate", 200,
                             "{\"username\":\"u\",\"connection_config\":\"#fake raise_state: [1] VPN_SS_CONNECTED\\n"
                             "[endpoint]\\nhostname = \\\"x\\\"\\naddresses = [\\\"192.0.2.1:443\\\"]\\n\"}"));
        std::optional<bool> imported;
        vpn_->importSubscription(QStringLiteral("tok"), [&](bool ok) { imported = ok; });
        QVERIFY(QTest::qWaitFor([&] { return imported.has_value(); }, 30000));
        QVERIFY(*imported);
        vpn_->connect();
        QVERIFY(QTest::qWaitFor([&] { return vpn_->state() == VPNState::connected; }, 30000));
        QFile written(tunnel_->configFilePath());
        QVERIFY(written.open(QIODevice::ReadOnly));
        const QString toml = QString::fromUtf8(written.readAll());
        QVERIFY2(toml.contains(QStringLiteral("\"example.com\"")) && toml.contains(QStringLiteral("\"ozon.ru\"")),
                 qPrintable(toml));
        bool down = false;
        vpn_->disconnect([&] { down = true; });
        QVERIFY(QTest::qWaitFor([&] { return down; }, 30000));

        QTest::mouseClick(screen->findChild<QPushButton *>(QStringLiteral("remove:example.com")), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return vpn_->customDomains().isEmpty(); }, 5000));
    }

    void fiveTapsAndANewBaseAddress() {
        FakeBackend other;
        QVERIFY(other.started());
        QVERIFY(other.reply("GET /api/servers/", 404, "{}"));
        auto *settings = static_cast<SettingsScreen *>(show(new SettingsScreen(*vpn_, *language_)));
        QPushButton *footer = settings->findChild<QPushButton *>(QStringLiteral("versionFooter"));
        for (int i = 0; i < 4; ++i) {
            QTest::mouseClick(footer, Qt::LeftButton);
        }
        QVERIFY(!settings->developerSettings());
        QVERIFY(noticeText(settings).isEmpty());
        QTest::mouseClick(footer, Qt::LeftButton);
        QVERIFY(settings->developerSettings());
        QCOMPARE(noticeText(settings), QStringLiteral("Developer Mode Unlocked 🛠️"));
        delete ScreenKit::currentNotice(settings);
        QTest::mouseClick(footer, Qt::LeftButton);
        QCOMPARE(noticeText(settings), QStringLiteral("Developer Mode Unlocked 🛠️"));
        QVERIFY(QTest::qWaitFor([&] { return settings->findChild<QPushButton *>(QStringLiteral("saveApiUrl")); }, 5000));
        QVERIFY(QTest::qWaitFor([&] { return settings->apiField()->isVisible(); }, 5000));
        snap(*window_, "settings_developer");

        settings->apiField()->setText(QStringLiteral("  ") + other.baseUrl() + QStringLiteral(" "));
        QTest::mouseClick(settings->findChild<QPushButton *>(QStringLiteral("saveApiUrl")), Qt::LeftButton);
        QCOMPARE(vpn_->apiBaseUrl(), other.baseUrl());
        QCOMPARE(noticeText(settings), QStringLiteral("API Base URL Updated"));
        QVERIFY(QTest::qWaitFor([&] { return !other.requestsTo(QStringLiteral("/api/servers/")).isEmpty(); }, 20000));
        // a rebuild keeps the field
        vpn_->setAutoConnect(true);
        QVERIFY(QTest::qWaitFor([&] { return settings->apiField()->isVisible(); }, 5000));
        QCOMPARE(settings->apiField()->text().trimmed(), other.baseUrl());
        vpn_->setAutoConnect(false);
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
        snap(*privacy, "privacy_sheet");
        QTest::mouseClick(privacy->findChild<QPushButton *>(QStringLiteral("openInBrowser")), Qt::LeftButton);
        QFile opened(QFile::decodeName(qgetenv("XDG_OPEN_RECORD")));
        QVERIFY(QTest::qWaitFor([&] { return opened.exists() && opened.size() > 0; }, 20000));
        QVERIFY(opened.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(opened.readAll()).trimmed(), fake_->baseUrl() + QStringLiteral("/privacy.html?lang=de"));
        privacy->close();

        struct Case {
            const char *lang;
            bool russian;
        };
        for (const Case c : {Case{"es", false}, Case{"ru", true}}) {
            language_->setLanguage(QString::fromLatin1(c.lang));
            ScreenKit::BottomSheet *terms = LegalViewerHelper::showTermsOfService(settings, *language_);
            QVERIFY(QTest::qWaitForWindowExposed(terms));
            bool hasRussian = false;
            for (QLabel *l : terms->findChildren<QLabel *>()) {
                hasRussian = hasRussian || l->text().contains(QStringLiteral("Ограничение ответственности"));
            }
            QCOMPARE(hasRussian, c.russian);
            snap(*terms, c.russian ? "terms_sheet_ru" : "terms_sheet");
            terms->close();

            ScreenKit::BottomSheet *support = LegalViewerHelper::showSupportSheet(settings, *language_);
            QVERIFY(QTest::qWaitForWindowExposed(support));
            QCOMPARE(support->findChild<QPushButton *>(QStringLiteral("telegramButton")) != nullptr, c.russian);
            snap(*support, c.russian ? "support_sheet_ru" : "support_sheet");
            QGuiApplication::clipboard()->clear();
            QTest::mouseClick(support->findChild<QPushButton *>(QStringLiteral("copyEmail")), Qt::LeftButton);
            QCOMPARE(QGuiApplication::clipboard()->text(), LegalViewerHelper::supportEmail());
            QCOMPARE(noticeText(settings), language_->getText(QStringLiteral("copied_to_clipboard")));
            support->close();
        }
    }
};

QTEST_MAIN(SettingsScreensTest)
#include "settings_screens_test.moc"
