/*
 * Works SubscriptionScreen and its sign-in sheet like a user while a FakeBackend answers the
 * requests. initTestCase builds one set of objects for the whole class, and the tests run in order
 * on that shared state. A step scripts a reply, acts on a widget found by its object name, waits
 * for the result to arrive through the event loop, and then checks the screen, the providers and
 * the requests the backend recorded. The e-mail test needs a signed-out start and signs out again
 * at its end.
 */
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QSettings>
#include <QTest>

#include "fake_backend.h"
#include "screen_shots.h"
#include "providers/auth_provider.h"
#include "providers/language_provider.h"
#include "providers/vpn_provider.h"
#include "screens/subscription_screen.h"
#include "services/backend_client.h"
#include "services/build_settings.h"
#include "services/link_source.h"
#include "services/preferences.h"
#include "services/vpn_tunnel_service.h"
#include "theme/app_theme.h"
#include "widgets/floating_notice.h"
#include "widgets/screen_kit.h"

namespace {

// Looks through every top-level window, because the sheet need not be a child of the test's own
// window. A hidden sheet does not count; null means that none is open.
ScreenKit::BottomSheet *openSheet() {
    for (QWidget *w : QApplication::topLevelWidgets()) {
        for (auto *s : w->findChildren<ScreenKit::BottomSheet *>()) {
            if (s->isVisible()) {
                return s;
            }
        }
    }
    return nullptr;
}

} // namespace

// The plan tab and the sign-in dialog against the scripted backend.
class PlanTabTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeBackend> fake_;
    // Declared in order of use: the provider is given raw pointers to the tunnel and the client,
    // the screen references to the providers. Destruction in reverse order therefore ends each
    // user before what it uses.
    std::unique_ptr<BackendClient> client_;
    std::unique_ptr<VpnTunnelService> tunnel_;
    std::unique_ptr<VPNProvider> vpn_;
    std::unique_ptr<LinkSource> links_;
    std::unique_ptr<AuthProvider> auth_;
    std::unique_ptr<LanguageProvider> language_;
    std::unique_ptr<QWidget> window_;
    // Created with window_ as its parent and usable only as long as that window lives, so it is
    // not deleted here.
    SubscriptionScreen *plan_ = nullptr;

private Q_SLOTS:
    void initTestCase() {
        AppTheme::applyDarkTheme(*qApp);
        fake_ = std::make_unique<FakeBackend>();
        QVERIFY(fake_->started());
        // With no list from the backend, the one built-in server below is what the provider has to
        // work with.
        QVERIFY(fake_->reply("GET /api/servers/", 404, "{}"));
        BuildSettings::setDefaultBackendUrl(fake_->baseUrl());
        client_ = std::make_unique<BackendClient>();
        VpnTunnelService::Options o = VpnTunnelService::defaultOptions(QDir::tempPath());
        // Both program paths lead nowhere, so importing a key cannot start a client on the machine
        // that runs the tests.
        o.programCandidates = {QDir::tempPath() + QStringLiteral("/no-such-client")};
        o.fallbackProgram = QDir::tempPath() + QStringLiteral("/no-such-client");
        o.killRunnerCandidates = {};
        tunnel_ = std::make_unique<VpnTunnelService>(o);
        VPNProvider::Options po;
        po.tunnel = tunnel_.get();
        po.backend = client_.get();
        VPNServer s;
        // One text serves as id, name and country, as no check here tells them apart.
        s.id = s.name = s.country = QStringLiteral("b1");
        s.ipAddress = QStringLiteral("127.0.0.1");
        s.port = 1;
        po.builtInServers = QList<VPNServer>{s};
        po.latencyTimeoutMs = 2000;
        vpn_ = std::make_unique<VPNProvider>(po);
        // Loading and the first latency round end before the screen is built, so their updates
        // cannot fall into a later step.
        QVERIFY(QTest::qWaitFor([&] { return !vpn_->isLoading() && !vpn_->isPinging(); }, 30000));
        links_ = std::make_unique<LinkSource>();
        auth_ = std::make_unique<AuthProvider>(client_.get(), SignInServices::unconnected(), links_.get());
        language_ = std::make_unique<LanguageProvider>(
                std::make_unique<QSettings>(Preferences::filePath(), QSettings::IniFormat));
        window_ = std::make_unique<QWidget>();
        window_->resize(420, 820);
        plan_ = new SubscriptionScreen(*vpn_, *auth_, *language_, window_.get());
        // The screen is in no layout, so its size has to be set by hand here and after each later
        // change of the window.
        plan_->resize(window_->size());
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    }

    // The window goes first, since its screen holds references to the two providers; the members
    // left over go with the test object.
    void cleanupTestCase() {
        window_.reset();
        auth_.reset();
        vpn_.reset();
    }

    // The page keeps a scrollbar in view, one that takes room; its arrow button shows its mark whole.
    void alwaysVisibleScrollbar() {
        // At 360 pixels the page is taller than the window, which gives the bar a range to scroll.
        window_->resize(420, 360);
        plan_->resize(window_->size());
        QApplication::processEvents();
        auto *scroll = plan_->findChild<QScrollArea *>(QStringLiteral("planScroll"));
        QVERIFY(scroll);
        QCOMPARE(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QScrollBar *bar = scroll->verticalScrollBar();
        QVERIFY(bar->isVisible());
        QVERIFY2(bar->width() >= 6, qPrintable(QString::number(bar->width())));
        QVERIFY(bar->maximum() > 0);
        snap(*window_, "plan_tab_short");
        // its handle shows at the page's edge
        const QImage shot = window_->grab().toImage();
        // The middle of the bar, in window coordinates as the picture uses them. A handle in the
        // background's colour would be there but unseen.
        const QPoint handle = bar->mapTo(window_.get(), QPoint(bar->width() / 2, bar->height() / 2));
        QVERIFY2(shot.pixelColor(handle) != AppTheme::background, qPrintable(shot.pixelColor(handle).name()));
        // The full height is restored for the arrow check and for the tests that follow.
        window_->resize(420, 820);
        plan_->resize(window_->size());
        QApplication::processEvents();
        auto *arrow = plan_->findChild<QPushButton *>(QStringLiteral("importArrow"));
        QStyleOptionButton option;
        option.initFrom(arrow);
        option.text = arrow->text();
        // The style says how much width is left for the text after borders and padding; the arrow
        // character has to fit into it or it would be clipped.
        const QRect room = arrow->style()->subElementRect(QStyle::SE_PushButtonContents, &option, arrow);
        QVERIFY2(room.width() >= arrow->fontMetrics().horizontalAdvance(arrow->text()), qPrintable(QString::number(room.width())));
    }

    void pasteAndActivate() {
        QPushButton *paste = plan_->findChild<QPushButton *>(QStringLiteral("pasteActivate"));
        // Counted up front, so that the later check covers both clicks: the blank clipboard sends
        // nothing, the bad key sends one request.
        const qsizetype before = fake_->requestsTo(QStringLiteral("/api/subscriptions/validate")).size();
        // Blanks alone are no key: the hint shows at once and no import starts.
        QGuiApplication::clipboard()->setText(QStringLiteral("   "));
        QTest::mouseClick(paste, Qt::LeftButton);
        QCOMPARE(plan_->errorText(), language_->getText(QStringLiteral("activate_key_desc")));
        QVERIFY(!plan_->importing());

        QVERIFY(fake_->reply("GET /api/subscriptions/validate", 404, "{\"detail\":\"unknown key\"}"));
        QGuiApplication::clipboard()->setText(QStringLiteral("  plivane://c/BAD \n"));
        QTest::mouseClick(paste, Qt::LeftButton);
        // The import runs on after the click returns; the button stays disabled meanwhile, so a
        // second click cannot start another.
        QVERIFY(plan_->importing());
        QVERIFY(!paste->isEnabled());
        QVERIFY(QTest::qWaitFor([&] { return !plan_->importing(); }, 30000));
        QCOMPARE(plan_->errorText(), language_->getText(QStringLiteral("invalid_key_snack")));
        // A refused key stays in the field, trimmed, for the user to correct; an accepted one is
        // cleared below.
        QCOMPARE(plan_->keyField()->text(), QStringLiteral("plivane://c/BAD"));
        QCOMPARE(fake_->requestsTo(QStringLiteral("/api/subscriptions/validate")).size(), before + 1);
        snap(*window_, "plan_tab_error");

        QVERIFY(fake_->reply("GET /api/subscriptions/validate", 200,
                             "{\"username\":\"u\",\"connection_config\":\"[endpoint]\\nhostname = \\\"x\\\"\\n\"}"));
        QGuiApplication::clipboard()->setText(QStringLiteral("plivane://c/GOOD"));
        QTest::mouseClick(paste, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return !plan_->importing(); }, 30000));
        QVERIFY(plan_->errorText().isEmpty());
        QVERIFY(plan_->keyField()->text().isEmpty());
        QCOMPARE(vpn_->token(), std::optional<QString>(QStringLiteral("GOOD")));
        FloatingNotice *notice = ScreenKit::currentNotice(plan_);
        QVERIFY(notice);
        QCOMPARE(notice->text(), language_->getText(QStringLiteral("key_activated_snack")));
        snap(*window_, "plan_tab");
    }

    void emailCodeThroughTheDialog() {
        QVERIFY(fake_->reply("POST /api/auth/send-email-code", 200, "{\"success\":true}"));
        QVERIFY(fake_->reply("POST /api/auth/verify-email-code", 200, "{\"success\":true,\"token\":\"plivane://c/MAIL\"}"));
        // The token from the code check is itself a key link, so the sign-in goes on to import it
        // and needs this reply as well.
        QVERIFY(fake_->reply("GET /api/subscriptions/validate", 200,
                             "{\"username\":\"m\",\"connection_config\":\"[endpoint]\\nhostname = \\\"y\\\"\\n\"}"));
        QVERIFY(!plan_->findChild<QPushButton *>(QStringLiteral("accountChip")));
        QTest::mouseClick(plan_->findChild<QPushButton *>(QStringLiteral("signInButton")), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([] { return openSheet() != nullptr; }, 5000));
        ScreenKit::BottomSheet *sheet = openSheet();
        // The sheet may delete itself when the sign-in is done, so the last wait asks this guarded
        // pointer and takes deleted or hidden as closed.
        QPointer<ScreenKit::BottomSheet> alive(sheet);
        snap(*sheet, "sign_in_email");

        // Waits until the button exists, is visible and is enabled, because the sheet changes its
        // contents between steps and locks buttons while a request runs.
        auto click = [&](const char *name) {
            QPushButton *b = nullptr;
            QVERIFY(QTest::qWaitFor([&] {
                b = sheet->findChild<QPushButton *>(QString::fromLatin1(name));
                return b && b->isVisible() && b->isEnabled();
            }, 20000));
            QTest::mouseClick(b, Qt::LeftButton);
        };
        // A missing label and a hidden one both read as no error.
        auto error = [&] {
            QLabel *e = sheet->findChild<QLabel *>(QStringLiteral("authError"));
            return e && e->isVisible() ? e->text() : QString();
        };

        sheet->findChild<QLineEdit *>(QStringLiteral("emailField"))->setText(QStringLiteral("no-at-sign"));
        click("sendCodeButton");
        QVERIFY(QTest::qWaitFor([&] { return error() == language_->getText(QStringLiteral("enter_valid_email")); }, 5000));

        sheet->findChild<QLineEdit *>(QStringLiteral("emailField"))->setText(QStringLiteral(" Ann@Example.test "));
        click("sendCodeButton");
        QVERIFY(QTest::qWaitFor([&] { return sheet->findChild<QLabel *>(QStringLiteral("infoFrame")); }, 20000));
        QVERIFY(error().isEmpty());
        QCOMPARE(FakeBackend::body(fake_->requestsTo(QStringLiteral("/api/auth/send-email-code")).last())
                         .value("email").toString(), QStringLiteral("ann@example.test"));
        QLineEdit *code = sheet->findChild<QLineEdit *>(QStringLiteral("codeField"));
        QVERIFY(code->isVisible());
        QCOMPARE(code->maxLength(), 6);
        snap(*sheet, "sign_in_code");

        // Two digits are too few even after trimming, so this is turned down with a message and
        // the sheet stays on the code step.
        code->setText(QStringLiteral(" 12 "));
        click("confirmButton");
        QVERIFY(QTest::qWaitFor([&] { return error() == language_->getText(QStringLiteral("enter_valid_code")); }, 5000));
        code->setText(QStringLiteral("123456"));
        click("confirmButton");
        QVERIFY(QTest::qWaitFor([&] { return alive.isNull() || !alive->isVisible(); }, 30000));
        QCOMPARE(vpn_->token(), std::optional<QString>(QStringLiteral("MAIL")));
        QCOMPARE(auth_->savedEmail(), std::optional<QString>(QStringLiteral("ann@example.test")));
        // The check sends the same device id that the VPN provider uses, which ties the sign-in to
        // this device.
        QCOMPARE(FakeBackend::body(fake_->requestsTo(QStringLiteral("/api/auth/verify-email-code")).last())
                         .value("device_id").toString(), vpn_->deviceId());

        // the account chip signs out
        QPushButton *chip = nullptr;
        // The chip takes the place of the sign-in button only after the sheet has closed, so it is
        // looked up again on each turn of the wait.
        QVERIFY(QTest::qWaitFor([&] { return (chip = plan_->findChild<QPushButton *>(QStringLiteral("accountChip"))); },
                                5000));
        QVERIFY(chip->text().contains(QStringLiteral("ann")));
        snap(*window_, "plan_tab_signed_in");
        QTest::mouseClick(chip, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return !auth_->isSignedIn(); }, 10000));
        // Signing out brings the button back, the state this test started from.
        QVERIFY(QTest::qWaitFor([&] { return plan_->findChild<QPushButton *>(QStringLiteral("signInButton")); }, 5000));
    }
};

QTEST_MAIN(PlanTabTest)
#include "plan_tab_test.moc"
