// The main screen, the connect dashboard, the server list and the location-request sheet,
// driven like a user would, against the scripted backend and the fake client program.
// Screenshots go to $PLIVANE_TEST_SCREENSHOTS when it is set.
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "fake_backend.h"
#include "screen_shots.h"
#include "models/country_info.h"
#include "providers/auth_provider.h"
#include "screens/auth_modal.h"
#include "providers/language_provider.h"
#include "providers/vpn_provider.h"
#include "screens/connect_dashboard.h"
#include "screens/location_request_sheet.h"
#include "screens/main_screen.h"
#include "screens/plivane_app.h"
#include "screens/server_list_screen.h"
#include "screens/subscription_screen.h"
#include "services/backend_client.h"
#include "services/build_settings.h"
#include "services/link_source.h"
#include "services/preferences.h"
#include "services/secret_store.h"
#include "services/startup_link.h"
#include "services/vpn_tunnel_service.h"
#include "theme/app_theme.h"
#include "widgets/bottom_sheet.h"
#include "widgets/floating_notice.h"
#include "widgets/screen_kit.h"
#include "widgets/tap_card.h"

namespace {

// Upper bound for waits on replies and on the child process. A wait ends as soon as its condition
// holds, so the full 30 seconds are spent only when a test fails.
constexpr int WAIT_MS = 30000;
// The macro comes from the build and must be a string literal, because it is joined to the path by
// literal concatenation.
const QString FAKE_CLIENT = QStringLiteral(VELMORA_SOURCE_DIR "/tests/app_fakes/fake_plivane_client");
const QString FAKE_RUNNER = QStringLiteral(VELMORA_SOURCE_DIR "/tests/app_fakes/fake_plivane_runner");

// One instruction line for the fake client, carried inside the config it is started with. The
// leading # makes it a comment to a TOML reader, so the config around it stays valid.
QString stateLine(const char *state) {
    return QStringLiteral("#fake err 16.12.2026 10:00:00.000000 INFO  [7] VPN_SESSION raise_state: [0] %1\n")
            .arg(QLatin1String(state));
}

// The device name must match the folder setCounters writes, net/tun7/statistics, or the traffic
// figures would find no counters.
const QString DEVICE_LINE =
        QStringLiteral("#fake err 16.12.2026 10:00:00.000000 INFO  [7] VELMORA_CLIENT tun_open: Device tun7 opened\n");

// Puts the directives in front of a small config. Each directive has to end with a line feed, else
// the vpn_mode key would become part of the comment line; an empty string gives the bare config.
QString fakeConfig(const QString &directives) {
    return directives
            + QStringLiteral("vpn_mode = \"general\"\n[endpoint]\nhostname = \"h.test\"\naddresses = [\"127.0.0.1:9\"]\n"
                             "username = \"u\"\npassword = \"p\"\nupstream_protocol = \"http2\"\n");
}

// Building the reply through QJsonDocument escapes the quotes and line feeds of the config. The
// user name "vu" turns up again in the body of a location request.
QByteArray validateReply(const QString &config) {
    return QJsonDocument(QJsonObject{{QStringLiteral("username"), QStringLiteral("vu")},
                                 {QStringLiteral("connection_config"), config}})
            .toJson(QJsonDocument::Compact);
}

// With room for 100 users the number of users is also the load in percent. Address and port point
// to the local machine, so measuring a server sends nothing outside.
VPNServer server(const char *id, const char *country, const char *code, const char *name, int ping, int users,
        bool active = true, bool maintenance = false) {
    VPNServer s;
    s.id = QString::fromUtf8(id);
    s.country = QString::fromUtf8(country);
    s.countryCode = QString::fromUtf8(code);
    s.name = QString::fromUtf8(name);
    s.ipAddress = QStringLiteral("127.0.0.1");
    s.port = 1;
    s.pingMs = ping;
    s.maxUsers = 100;
    s.currentUsers = users;
    s.isActive = active;
    s.isMaintenance = maintenance;
    return s;
}

// Tests reach into this list by position: 2 is nl1, 3 is us1 (maintenance), 4 is jp1 (inactive)
// and 5 is fi1. A new entry belongs at the end, and the expected order in serverOrderAndSearch
// changes with it.
QList<VPNServer> fixtureServers() {
    return {
        server("de1", "Germany", "DE", "Frankfurt", 45, 30),
        server("ru1", "Russia", "RU", "Moscow", 20, 10),
        server("nl1", "Netherlands", "NL", "Amsterdam", 80, 65),
        server("us1", "United States", "US", "New York", 150, 95, true, true),
        server("jp1", "Japan", "JP", "Tokyo", -1, 0, false),
        server("fi1", "Finland", "FI", "Bypass Helsinki", 30, 50),
    };
}

QString shotDir() { return QString::fromLocal8Bit(qgetenv("PLIVANE_TEST_SCREENSHOTS")); }

// Draws the whole window of the widget even when no folder is set, so that an empty picture fails
// on every run; the file is written only when a folder is given.
void screenshot(QWidget *w, const QString &name) {
    QApplication::processEvents();
    const QImage image = shotOf(*w->window()).toImage();
    QVERIFY(!image.isNull());
    if (!shotDir().isEmpty()) {
        QVERIFY(image.save(shotDir() + QLatin1Char('/') + name + QStringLiteral(".png")));
    }
}

// The ids in the order in which the list holds its cards, for comparing order and contents in one
// step.
QStringList cardIds(ServerListScreen *list) {
    QStringList ids;
    for (TapCard *card : list->serverCards()) {
        ids << card->property("serverId").toString();
    }
    return ids;
}

// Null when the query hides the server or the list lacks it. A card found earlier may be replaced
// by a refresh, so look it up again after one.
TapCard *cardOf(ServerListScreen *list, const QString &id) {
    for (TapCard *card : list->serverCards()) {
        if (card->property("serverId").toString() == id) {
            return card;
        }
    }
    return nullptr;
}

// Finds a sheet whether it is visible or not, so null means that it has been destroyed and not
// just hidden.
BottomSheet *openSheet(QWidget *window) { return window->findChild<BottomSheet *>(); }

// Counts the widgets made with the watched widget as their parent.
class ChildCounter : public QObject {
public:
    int added = 0;
    int removed = 0;
    bool eventFilter(QObject *watched, QEvent *event) override {
        // When this event arrives the child may still be under construction, so nothing but its
        // widget flag is asked.
        if (event->type() == QEvent::ChildAdded && static_cast<QChildEvent *>(event)->child()->isWidgetType()) {
            ++added;
        } else if (event->type() == QEvent::ChildRemoved && static_cast<QChildEvent *>(event)->child()->isWidgetType()) {
            ++removed;
        }
        // The events are only counted; passing them to the base class leaves them unfiltered.
        return QObject::eventFilter(watched, event);
    }
};

// `count` servers over ten countries, s0 .. s<count - 1>.
QList<VPNServer> manyServers(int count) {
    // Both tables are read with the same index and must stay in step. Server s12, for example, is
    // "Node 12" in Japan with code JP and a load of 12.
    static const char *const countries[] = {"Germany", "Netherlands", "Japan", "Finland", "Sweden", "Poland",
            "Austria", "Canada", "Brazil", "Russia"};
    static const char *const codes[] = {"DE", "NL", "JP", "FI", "SE", "PL", "AT", "CA", "BR", "RU"};
    QList<VPNServer> servers;
    for (int i = 0; i < count; ++i) {
        const QByteArray id = "s" + QByteArray::number(i);
        const QByteArray name = "Node " + QByteArray::number(i);
        servers << server(id.constData(), countries[i % 10], codes[i % 10], name.constData(), -1, i % 100);
    }
    return servers;
}

} // namespace

// Fake backend, client and tunnel live for the whole class, while init() gives every test empty
// stores, default replies, a language provider and a loaded VPN provider. A test then replaces the
// provider if it needs other servers, and calls makeScreen() to get a window on it.
class ScreensTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // The declaration order matters: the provider is given raw pointers to the client and the
    // tunnel, the window to the provider and the language. Reverse destruction ends the window
    // first and the backend last.
    std::unique_ptr<FakeBackend> m_fake;
    std::unique_ptr<BackendClient> m_client;
    std::unique_ptr<VpnTunnelService> m_tunnel;
    std::unique_ptr<LanguageProvider> m_language;
    std::unique_ptr<VPNProvider> m_vpn;
    std::unique_ptr<QMainWindow> m_window;
    // Owned by the window as its central widget, so it is set to null wherever the window is
    // reset.
    MainScreen *m_screen = nullptr;

    /// `tab`: the tab shown before the first frame.
    void makeScreen(const QString &route = QString(), int tab = 0, QSignalSpy **linkSpy = nullptr,
            AuthProvider *auth = nullptr) {
        m_window = std::make_unique<QMainWindow>();
        m_screen = new MainScreen(m_vpn.get(), m_language.get(), route, m_window.get(), auth);
        // Chosen before the window is shown, so that a test can start on a tab without the connect
        // tab being drawn first.
        m_screen->selectTab(tab);
        // The spy has to exist before the window is shown, or a link handled early would be
        // missed. The caller owns the spy.
        if (linkSpy != nullptr) {
            *linkSpy = new QSignalSpy(m_screen, &MainScreen::initialLinkHandled);
        }
        m_window->setCentralWidget(m_screen);
        m_window->resize(420, 800);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        // the latency round after the first frame
        QTRY_VERIFY_WITH_TIMEOUT(!m_vpn->isPinging(), WAIT_MS);
    }

    // Writes the two byte counters under the folder that initTestCase names as the interface
    // statistics root, in the layout Linux uses for a network device. Opening for writing
    // truncates, so a second call replaces the old values.
    void setCounters(const char *rx, const char *tx) {
        const QString stats = m_dir.filePath(QStringLiteral("net/tun7/statistics"));
        QVERIFY(QDir().mkpath(stats));
        QFile r(stats + QStringLiteral("/rx_bytes"));
        QFile t(stats + QStringLiteral("/tx_bytes"));
        QVERIFY(r.open(QIODevice::WriteOnly) && r.write(rx) > 0 && t.open(QIODevice::WriteOnly) && t.write(tx) > 0);
    }

    bool importKey(const QString &config) {
        if (!m_fake->reply(QStringLiteral("GET /api/subscriptions/validate"), 200, validateReply(config))) {
            return false;
        }
        // Empty until the callback has run, which keeps "no answer yet" apart from "import
        // failed".
        std::optional<bool> ok;
        m_vpn->importSubscription(QStringLiteral("plivane://c/KEY"), [&](bool r) { ok = r; });
        return QTest::qWaitFor([&] { return ok.has_value(); }, WAIT_MS) && *ok;
    }

    QLabel *dashboardLabel(const char *name) { return m_screen->dashboard()->findChild<QLabel *>(QString::fromLatin1(name)); }

    // A provider over `servers` whose loading and first latency round have ended.
    bool startProvider(const QList<VPNServer> &servers) {
        // To be called before makeScreen(): a screen keeps the pointer of the provider it was
        // built with, and that provider is destroyed when the new one is assigned.
        VPNProvider::Options vo;
        vo.tunnel = m_tunnel.get();
        vo.backend = m_client.get();
        vo.builtInServers = servers;
        vo.latencyTimeoutMs = 2000;
        m_vpn = std::make_unique<VPNProvider>(vo);
        // Loading can be over while servers are still being measured, so both must have ended
        // before a test compares anything.
        return QTest::qWaitFor([&] { return !m_vpn->isLoading() && !m_vpn->isPinging(); }, WAIT_MS);
    }

    // The screens over `servers` with fi1 (short texts) selected, open on the server list.
    struct OnTheList {
        // The measures are taken while short texts are shown; the tests compare them with those
        // for long or broken texts.
        QSize size;
        TapCard *location = nullptr;
        int locationHeight = 0;
        ServerListScreen *list = nullptr;
        int cardHeight = 0;
    };
    bool openOnTheList(const QList<VPNServer> &servers, OnTheList &out) {
        if (!startProvider(servers)) {
            return false;
        }
        makeScreen();
        out.size = m_window->size();
        out.location = m_screen->dashboard()->findChild<TapCard *>(QStringLiteral("locationCard"));
        // Position 5 must keep its short texts, so callers may change the names of other servers
        // only. With the first server selected, the reference height would already include the
        // text under test.
        m_vpn->selectServer(servers[5]); // fi1
        // Lets the layouts settle, since a height read directly after the change could still be
        // the old one.
        QApplication::processEvents();
        out.locationHeight = out.location->height();
        m_screen->selectTab(1);
        out.list = m_screen->serverList();
        QApplication::processEvents();
        // ru1 is left unchanged by the callers and so gives the height of an ordinary card.
        out.cardHeight = cardOf(out.list, QStringLiteral("ru1"))->height();
        return true;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        AppTheme::applyDarkTheme(*qApp);
        m_fake = std::make_unique<FakeBackend>();
        QVERIFY(m_fake->started());
        BuildSettings::setDefaultBackendUrl(m_fake->baseUrl());
        m_client = std::make_unique<BackendClient>();
        VpnTunnelService::Options o = VpnTunnelService::defaultOptions(m_dir.path());
        o.programCandidates = {FAKE_CLIENT};
        // If the fake client were not found, this path keeps the tunnel from starting some other
        // program.
        o.fallbackProgram = QStringLiteral("/nonexistent/plivane_runner");
        o.killRunnerCandidates = {FAKE_RUNNER};
        // Ten minutes, longer than any wait here, so that the grace period does not run out in the
        // middle of a test.
        o.startupGraceMs = 600000;
        // A short interval, as a speed needs two readings and the tests would otherwise wait for
        // it.
        o.trafficPollMs = 50;
        o.interfaceStatsRoot = m_dir.filePath(QStringLiteral("net"));
        m_tunnel = std::make_unique<VpnTunnelService>(o);
        // The child inherits the environment, so the path must be set before the first connection.
        // The dashboard test reads this file to see that the child was started and stopped.
        qputenv("FAKE_PLIVANE_RECORD", m_dir.filePath(QStringLiteral("record")).toLocal8Bit());
    }

    void init() {
        // Stored keys, accounts, selections and cached servers would leak from one test into the
        // next, so the files go before any provider reads them.
        QFile::remove(Preferences::filePath());
        QFile::remove(SecretStore().path());
        StartupLink::set(QString());
        // Default replies. The 404 for the server list leaves the provider with its built-in
        // servers; a test that needs another answer scripts it over these.
        QVERIFY(m_fake->reply(QStringLiteral("GET /api/servers/"), 404, "{}"));
        QVERIFY(m_fake->reply(QStringLiteral("GET /api/subscriptions/validate"), 404, "{}"));
        QVERIFY(m_fake->reply(QStringLiteral("POST /api/subscriptions/connect"), 200, "{}"));
        QVERIFY(m_fake->reply(QStringLiteral("POST /api/servers/request-location"), 200, "{}"));
        m_language = std::make_unique<LanguageProvider>(Preferences::open());
        QVERIFY(startProvider(fixtureServers()));
    }

    void cleanup() {
        // The tunnel outlives the test, so a connection left open would carry its child process
        // into the next one. The callback tells when it has ended.
        if (m_vpn && m_vpn->state() != VPNState::disconnected) {
            bool done = false;
            m_vpn->disconnect([&] { done = true; });
            QTRY_VERIFY_WITH_TIMEOUT(done, WAIT_MS);
        }
        // The window goes before the providers, since its screens use them through plain pointers.
        m_window.reset();
        m_screen = nullptr;
        m_vpn.reset();
        m_language.reset();
    }

    // Hours take two digits or more and are not turned into days: 86401 seconds give 24:00:01 and
    // 360000 give 100:00:00.
    void formatDuration_data() {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "00:00:00";
        QTest::newRow("59:59") << qint64(59 * 60 + 59) << "00:59:59";
        QTest::newRow("3723") << qint64(3723) << "01:02:03";
        QTest::newRow("a day does not wrap") << qint64(24 * 3600 + 1) << "24:00:01";
        QTest::newRow("100 hours") << qint64(100 * 3600) << "100:00:00";
    }
    void formatDuration() {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(ConnectDashboard::formatDuration(seconds), text);
    }

    // One value serves twice, as a latency in ms and as a load in percent, so the rows sit on the
    // edges of both scales. Latency is green below 60, amber below 120 and red from there; load is
    // green up to 50, amber up to 80 and red above.
    void latencyAndLoadBands_data() {
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("pinging");
        QTest::addColumn<QColor>("latencyColour");
        QTest::addColumn<int>("icon");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("loadColour");
        // The grey for "no figure" is the muted text colour at 40 % opacity, and the alpha is part
        // of the comparison.
        QColor grey(0x94A3B8);
        grey.setAlphaF(0.4);
        const int all = int(AppIcons::Icon::signal3), two = int(AppIcons::Icon::signal2), one = int(AppIcons::Icon::signal1);
        QTest::newRow("1") << 1 << false << QColor(0x10B981) << all << "1 ms" << QColor(0x10B981);
        QTest::newRow("50") << 50 << false << QColor(0x10B981) << all << "50 ms" << QColor(0x10B981);
        QTest::newRow("51") << 51 << false << QColor(0x10B981) << all << "51 ms" << QColor(0xF59E0B);
        QTest::newRow("59") << 59 << false << QColor(0x10B981) << all << "59 ms" << QColor(0xF59E0B);
        QTest::newRow("60") << 60 << false << QColor(0xF59E0B) << two << "60 ms" << QColor(0xF59E0B);
        QTest::newRow("80") << 80 << false << QColor(0xF59E0B) << two << "80 ms" << QColor(0xF59E0B);
        QTest::newRow("81") << 81 << false << QColor(0xF59E0B) << two << "81 ms" << AppTheme::red;
        QTest::newRow("119") << 119 << false << QColor(0xF59E0B) << two << "119 ms" << AppTheme::red;
        QTest::newRow("120") << 120 << false << AppTheme::red << one << "120 ms" << AppTheme::red;
        // Zero counts as not measured: a dash and one grey bar, not a very fast server.
        QTest::newRow("0 measured") << 0 << false << grey << one << "— ms" << QColor(0x10B981);
        // While a measurement runs, dots take the place of the dash.
        QTest::newRow("-1 pinging") << -1 << true << grey << one << "..." << QColor(0x10B981);
    }
    void latencyAndLoadBands() {
        QFETCH(int, value);
        QFETCH(bool, pinging);
        QFETCH(QColor, latencyColour);
        QFETCH(int, icon);
        QFETCH(QString, text);
        QFETCH(QColor, loadColour);
        const auto mark = ServerListScreen::latencyMark(value, pinging);
        QCOMPARE(mark.colour, latencyColour);
        QCOMPARE(int(mark.icon), icon);
        QCOMPARE(mark.text, text);
        QCOMPARE(ServerListScreen::loadColour(value), loadColour);
    }

    // The request card in the server list and the search in the sheet follow different rules, so
    // each row states both results for the same query.
    void requestCardAndSheetFilter_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("card");
        QTest::addColumn<QStringList>("sheetCodes"); // the first codes listed, or all when short
        QTest::newRow("empty") << "" << "en" << true << QStringList();
        QTest::newRow("dubai") << "dubai" << "en" << true << QStringList{"AE"};
        // Shows the card although no country in the sheet matches, so the two results must not be
        // derived from each other.
        QTest::newRow("any") << "any" << "en" << true << QStringList();
        QTest::newRow("wishlist") << "wishlist" << "en" << true << QStringList();
        QTest::newRow("xyz") << "xyz" << "en" << false << QStringList();
        // Blanks are not an empty query: the card goes and the sheet lists nothing.
        QTest::newRow("blanks only") << "   " << "en" << false << QStringList();
        // The sheet also finds a country by its Russian name in an English interface; the card
        // does not.
        QTest::newRow("russian name in the sheet only") << "гонконг" << "en" << false << QStringList{"HK"};
        QTest::newRow("code") << "HK" << "de" << true << QStringList{"HK"};
    }
    void requestCardAndSheetFilter() {
        QFETCH(QString, query);
        QFETCH(QString, language);
        QFETCH(bool, card);
        QFETCH(QStringList, sheetCodes);
        QCOMPARE(ServerListScreen::showsRequestCard(query, language), card);
        const QList<CountryInfo> listed = LocationRequestSheet::listedCountries(query, language);
        // The whole catalogue is too long to spell out in a row, so its size and its first entry
        // stand for it.
        if (query.isEmpty()) {
            QCOMPARE(listed.size(), CountryInfo::catalogue().size());
            QCOMPARE(listed.first().code, QStringLiteral("AR")); // Argentina, by English name
            return;
        }
        QStringList codes;
        for (const CountryInfo &c : listed) {
            codes << c.code;
        }
        QCOMPARE(codes, sheetCodes);
    }

    void serverOrderAndSearch_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QString>("page");
        QTest::addColumn<bool>("requestCard");
        // Bypass servers (Russia, a "bypass" name) last; each group by country.
        QTest::newRow("all") << "" << QStringList{"de1", "jp1", "nl1", "us1", "fi1", "ru1"} << "list" << true;
        QTest::newRow("name, any case") << "FRANK" << QStringList{"de1"} << "list" << false;
        QTest::newRow("dubai") << "dubai" << QStringList{} << "list" << true;
        // "any" is part of "Germany", so a hit inside a word counts, and the request card joins
        // the server.
        QTest::newRow("any") << "any" << QStringList{"de1"} << "list" << true;
        // A single blank is searched for like any other character and finds the two servers with a
        // blank in their texts, "New York" and "Bypass Helsinki".
        QTest::newRow("one blank") << " " << QStringList{"us1", "fi1"} << "list" << true;
        // Three blanks in a row stand in no name, and the request card stays away too, so the
        // empty page shows. With "dubai" the card alone is enough to keep the list page.
        QTest::newRow("blanks only") << "   " << QStringList{} << "empty" << false;
        QTest::newRow("xyz") << "xyz" << QStringList{} << "empty" << false;
    }
    void serverOrderAndSearch() {
        QFETCH(QString, query);
        QFETCH(QStringList, ids);
        QFETCH(QString, page);
        QFETCH(bool, requestCard);
        makeScreen();
        ServerListScreen *list = m_screen->serverList();
        m_screen->selectTab(1);
        // Typed key by key, as a user would, so the field's own signals drive the filter.
        QTest::keyClicks(list->searchField(), query);
        QApplication::processEvents(); // the filter runs once the keystrokes are in
        QCOMPARE(list->query(), query);
        QCOMPARE(cardIds(list), ids);
        QCOMPARE(list->listPage(), page);
        QCOMPARE(list->requestCard() != nullptr, requestCard);
        if (query == QStringLiteral("xyz")) {
            screenshot(list, QStringLiteral("servers_xyz_empty"));
        }
        // The clear button empties the field and the query.
        list->searchField()->findChild<QAction *>(QStringLiteral("clearSearch"))->trigger();
        QApplication::processEvents();
        QCOMPARE(list->query(), QString());
        // All six servers are back, whatever the query had left.
        QCOMPARE(cardIds(list).size(), 6);
    }

    // The cards shown are those the query finds, in order, the request card when it is
    // listed, and the selection mark on the chosen server only.
    void compareShownCards(ServerListScreen *list) {
        // The expected cards come from the same static functions the list offers for filtering, so
        // this checks that the widgets follow them; the filter rules have their own table above.
        QStringList expected;
        for (const VPNServer &s : ServerListScreen::shownServers(m_vpn->servers(), list->query())) {
            expected << s.id;
        }
        QCOMPARE(cardIds(list), expected);
        QCOMPARE(list->requestCard() != nullptr,
                ServerListScreen::showsRequestCard(list->query(), m_language->languageCode()));
        const QString chosen = m_vpn->selectedServer() ? m_vpn->selectedServer()->id : QString();
        for (TapCard *card : list->serverCards()) {
            // Asks whether the card is shown within the list, which holds even when another tab
            // covers the list.
            QVERIFY(card->isVisibleTo(list));
            QCOMPARE(ServerListScreen::isMarkedSelected(card), card->property("serverId").toString() == chosen);
        }
    }

    // A thousand servers: a selection and keystrokes build and destroy no card, a burst of
    // keystrokes is filtered once, and a refresh's old cards have left the list's layout when
    // they are destroyed.
    void longListActionsKeepTheirCards() {
        const QList<VPNServer> servers = manyServers(1000);
        VPNProvider::Options vo;
        vo.tunnel = m_tunnel.get();
        vo.backend = m_client.get();
        vo.builtInServers = servers;
        // Answers each measurement on the next turn of the event loop with -1, so a thousand
        // servers open no sockets. The timer is tied to the context object and is dropped if that
        // object goes away.
        vo.measureLatency = [](const QString &, int, int, QObject *context, std::function<void(int)> done) {
            QTimer::singleShot(0, context, [done = std::move(done)] { done(-1); });
        };
        m_vpn = std::make_unique<VPNProvider>(vo);
        QTRY_VERIFY_WITH_TIMEOUT(!m_vpn->isLoading() && !m_vpn->isPinging(), WAIT_MS);
        makeScreen(QString(), 1);
        ServerListScreen *list = m_screen->serverList();
        QCOMPARE(list->serverCards().size(), 1000);
        compareShownCards(list);
        // The cards are children of the scroll area's content widget, so the filter placed there
        // sees each one that is added or removed.
        QWidget *host = list->findChild<QScrollArea *>()->widget();
        ChildCounter built;
        host->installEventFilter(&built);

        // The click is sent straight to card 500, so the list need not be scrolled to it.
        QTest::mouseClick(list->serverCards()[500], Qt::LeftButton);
        QApplication::processEvents();
        QCOMPARE(m_vpn->selectedServer()->id, list->serverCards()[500]->property("serverId").toString());
        compareShownCards(list);

        QSignalSpy filtered(list, &ServerListScreen::filtered);
        // Seven keystrokes without a turn of the event loop between them: no filtering yet, then
        // exactly one run for all of them.
        QTest::keyClicks(list->searchField(), QStringLiteral("node 12"));
        QCOMPARE(filtered.size(), 0);
        QApplication::processEvents();
        QCOMPARE(filtered.size(), 1);
        compareShownCards(list);
        QCOMPARE(list->serverCards().size(), 11); // Node 12, Node 120 .. Node 129
        // Sets "n", "no", "nod" and so on up to "node 1", then starts over, and ends on "Japan".
        // The events run only after that, so eleven changes add one filter run, the second in all.
        for (int i = 0; i < 10; ++i) {
            list->searchField()->setText(QStringLiteral("node 1").left(i % 6 + 1));
        }
        list->searchField()->setText(QStringLiteral("Japan"));
        QApplication::processEvents();
        QCOMPARE(filtered.size(), 2);
        compareShownCards(list);
        list->searchField()->clear();
        QApplication::processEvents();
        compareShownCards(list);
        // Through one selection and every search since the counter was installed, cards were only
        // hidden, shown or restyled.
        QCOMPARE(built.added, 0);
        QCOMPARE(built.removed, 0);

        // The list changes: every old card is destroyed out of any layout the list holds.
        int destroyed = 0;
        int held = 0;
        QScrollArea *scroll = list->findChild<QScrollArea *>();
        for (TapCard *card : list->serverCards()) {
            // By the time of this signal the card is no longer a TapCard, so its address is only
            // looked up in the layout. An index of 0 or more would mean that the layout still
            // points to a destroyed widget.
            connect(card, &QObject::destroyed, this, [&, card] {
                ++destroyed;
                QWidget *now = scroll->widget();
                if (now != nullptr && now->layout() != nullptr && now->layout()->indexOf(card) >= 0) {
                    ++held;
                }
            });
        }
        // One server fewer, so the list has really changed and the provider cannot treat the
        // answer as the same one.
        QList<VPNServer> next = servers.mid(0, 999);
        QJsonArray array;
        for (const VPNServer &s : next) {
            array.append(QJsonObject{{"id", s.id}, {"name", s.name}, {"country", s.country},
                    {"country_code", s.countryCode}, {"ip_address", s.ipAddress}, {"port", s.port}});
        }
        QVERIFY(m_fake->reply(QStringLiteral("GET /api/servers/"), 200, QJsonDocument(array).toJson(QJsonDocument::Compact)));
        list->refresh();
        // Waiting for all thousand is also needed because the slots above write to local variables
        // of this function.
        QTRY_COMPARE_WITH_TIMEOUT(destroyed, 1000, WAIT_MS);
        QCOMPARE(held, 0);
        QCOMPARE(list->serverCards().size(), 999);
        compareShownCards(list);
    }

    // A refresh holds one list's cards at a time: when the new list's cards are built, the
    // old list's are gone (a 1,000-server refresh otherwise holds 2,000 cards and takes the
    // app from 186 to 327 MB, which it keeps).
    void refreshHoldsOneListOfCards_data() {
        // Each row gives the number of cards before and after the refresh; shrinking and growing
        // show that the limit follows the larger of the two lists.
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        QTest::newRow("same size") << 60 << 60;
        QTest::newRow("shrinks") << 60 << 1;
        QTest::newRow("grows") << 1 << 60;
    }
    void refreshHoldsOneListOfCards() {
        QFETCH(int, before);
        QFETCH(int, after);
        QVERIFY(startProvider(manyServers(before)));
        makeScreen(QString(), 1);
        ServerListScreen *list = m_screen->serverList();
        QCOMPARE(list->serverCards().size(), before);
        // Guarded pointers turn null when their card is destroyed, which makes the surviving cards
        // countable.
        QList<QPointer<TapCard>> old;
        for (TapCard *card : list->serverCards()) {
            old << QPointer<TapCard>(card);
        }
        QJsonArray array;
        for (const VPNServer &s : manyServers(after)) {
            // The added letter gives every server an id that was not there before ("s0" becomes
            // "s0n"), so no old card can match a new server.
            array.append(QJsonObject{{"id", s.id + u'n'}, {"name", s.name}, {"country", s.country},
                    {"country_code", s.countryCode}, {"ip_address", s.ipAddress}, {"port", s.port}});
        }
        QVERIFY(m_fake->reply(QStringLiteral("GET /api/servers/"), 200, QJsonDocument(array).toJson(QJsonDocument::Compact)));
        const quint64 generation = m_vpn->listGeneration();
        // -1 means not counted yet. Only the first change with a new list counts, as later ones
        // would find the old cards gone in any case.
        int most = -1;
        // After the list's own handler: the new cards are built.
        connect(m_vpn.get(), &VPNProvider::changed, list, [&] {
            // The signal also reports changes that leave the list alone; the generation number
            // tells a new list from those. Qt calls slots in the order they were connected, which
            // puts this one after the list's.
            if (most < 0 && m_vpn->listGeneration() != generation) {
                // For 60 servers replaced by 60 this gives 0 + 60. Had the new cards been built
                // beside the old ones it would be 120, above the bound of 60.
                most = int(std::count_if(old.begin(), old.end(), [](const QPointer<TapCard> &c) { return !c.isNull(); }))
                        + int(list->serverCards().size());
            }
        });
        list->refresh();
        QTRY_VERIFY_WITH_TIMEOUT(most >= 0, WAIT_MS);
        QCOMPARE(list->serverCards().size(), after);
        QVERIFY2(most <= std::max(before, after), qPrintable(QStringLiteral("%1 cards alive").arg(most)));
    }

    // The backend's own error text in the sign-in sheet stays on a few lines inside the
    // window, whatever its line breaks or length.
    void signInErrorKeepsTheSheetInside_data() {
        QTest::addColumn<QString>("text");
        // Sixty lines, more than the window is high, and below one word of 20000 wide letters that
        // offers no place to break.
        QTest::newRow("line feeds") << QString(QStringLiteral("x\n")).repeated(60);
        QTest::newRow("long") << QString(20000, u'W');
    }
    void signInErrorKeepsTheSheetInside() {
        QFETCH(QString, text);
        // The request itself succeeds with status 200; the refusal and its text are in the body.
        QVERIFY(m_fake->reply(QStringLiteral("POST /api/auth/send-email-code"), 200,
                QJsonDocument(QJsonObject{{"success", false}, {"error", text}}).toJson(QJsonDocument::Compact)));
        LinkSource links;
        AuthProvider auth(m_client.get(), SignInServices::unconnected(), &links);
        makeScreen(QString(), 0, nullptr, &auth);
        // Taken before the sheet opens, as a label that asks for more room would push the window
        // larger.
        const QSize size = m_window->size();
        showAuthModal(m_screen, *m_vpn, auth, *m_language);
        QApplication::processEvents();
        auto *email = m_window->findChild<QLineEdit *>(QStringLiteral("emailField"));
        QVERIFY(email);
        email->setText(QStringLiteral("a@b.test"));
        m_window->findChild<QPushButton *>(QStringLiteral("sendCodeButton"))->click();
        QLabel *error = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((error = m_window->findChild<QLabel *>(QStringLiteral("authError"))) != nullptr, WAIT_MS);
        QApplication::processEvents();
        screenshot(m_window.get(), QStringLiteral("sign_in_error_") + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'_'));
        QCOMPARE(m_window->size(), size);
        // Four lines are the most the message may take; the check after it makes sure that all of
        // them lie inside the window.
        QVERIFY2(error->height() <= 4 * error->fontMetrics().lineSpacing(), qPrintable(QString::number(error->height())));
        QVERIFY(m_window->rect().contains(QRect(error->mapTo(m_window.get(), QPoint(0, 0)), error->size())));
    }

    // After a search that finds nothing, the emptied query shows the list's first card again.
    void clearedSearchShowsTheListAgain() {
        QVERIFY(startProvider(manyServers(120)));
        makeScreen(QString(), 1);
        ServerListScreen *list = m_screen->serverList();
        // No name contains "zzz", and the request card does not match it either, so the list gives
        // way to the empty page.
        QTest::keyClicks(list->searchField(), QStringLiteral("zzz"));
        QApplication::processEvents();
        QCOMPARE(list->listPage(), QStringLiteral("empty"));
        list->searchField()->findChild<QAction *>(QStringLiteral("clearSearch"))->trigger();
        QApplication::processEvents();
        QCOMPARE(list->listPage(), QStringLiteral("list"));
        auto *scroll = list->findChild<QScrollArea *>();
        QWidget *host = scroll->widget();
        QCOMPARE(list->serverCards().size(), 120);
        TapCard *first = list->serverCards().first();
        // The card's rectangle in viewport coordinates has to overlap the visible part, and its
        // height must not be zero: a card that exists but is scrolled away or collapsed does not
        // count.
        auto inViewport = [&] {
            return scroll->viewport()->rect().intersects(QRect(first->mapTo(scroll->viewport(), QPoint(0, 0)), first->size()))
                    && first->height() > 0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(inViewport(), 2000);
        QVERIFY(first->isVisibleTo(scroll->viewport()));
        // The content must be tall enough again for the last card; a height left over from the
        // empty page would cut the list off.
        QVERIFY(host->height() >= list->serverCards().last()->geometry().bottom());
        const QScrollBar *bar = scroll->verticalScrollBar();
        // A scroll position left outside the new range would show blank space.
        QVERIFY(bar->value() >= bar->minimum() && bar->value() <= bar->maximum());
        screenshot(list, QStringLiteral("servers_search_cleared"));
    }

    void serverCardsShowTheirMarks() {
        makeScreen();
        ServerListScreen *list = m_screen->serverList();
        m_screen->selectTab(1);
        TapCard *de = cardOf(list, QStringLiteral("de1"));
        QVERIFY(de);
        // 30 of 100 users.
        QCOMPARE(de->findChild<QLabel *>(QStringLiteral("load"))->text(), QStringLiteral("30%"));
        // An unavailable server is drawn at 45 %; the selected one has the selection border.
        auto *fade = qobject_cast<QGraphicsOpacityEffect *>(cardOf(list, QStringLiteral("jp1"))->graphicsEffect());
        QVERIFY(fade);
        QCOMPARE(fade->opacity(), 0.45);
        QVERIFY(cardOf(list, QStringLiteral("us1"))->graphicsEffect() != nullptr); // maintenance
        QVERIFY(cardOf(list, QStringLiteral("de1"))->graphicsEffect() == nullptr);
        QVERIFY(cardOf(list, QStringLiteral("us1"))->findChild<QLabel *>(QStringLiteral("offlineTag")));
        // With no stored choice the provider has selected de1 by itself; later tests rely on that
        // start.
        QCOMPARE(m_vpn->selectedServer()->id, QStringLiteral("de1"));
        QVERIFY(cardOf(list, QStringLiteral("de1"))->property("selected").toBool());
        QVERIFY(!cardOf(list, QStringLiteral("nl1"))->property("selected").toBool());
        screenshot(list, QStringLiteral("servers"));
    }

    // Cards of every latency and load band, for looking at (the live list's loopback servers
    // all measure as unreachable).
    void cardsOfEveryBand() {
        // The cards come from a static function and need no provider or screen, so values that a
        // loopback server would not produce can be shown here.
        QWidget strip;
        // The strip is a window of its own outside the main window, so it gets the app's style
        // sheet itself.
        strip.setStyleSheet(AppTheme::styleSheet());
        strip.setAutoFillBackground(true);
        auto *v = new QVBoxLayout(&strip);
        const QList<VPNServer> servers{server("a", "Germany", "DE", "45 ms, load 30", 45, 30),
                server("b", "Netherlands", "NL", "80 ms, load 65", 80, 65),
                server("c", "Japan", "JP", "150 ms, load 95", 150, 95),
                server("d", "Finland", "FI", "not measured", -1, 10),
                server("e", "Sweden", "SE", "offline, selected", 30, 20, false)};
        for (const VPNServer &s : servers) {
            // Only server e is marked as selected, and none of these five is being measured.
            v->addWidget(ServerListScreen::buildServerCard(s, s.id == QStringLiteral("e"), false, &strip));
        }
        v->addWidget(ServerListScreen::buildServerCard(server("f", "Turkey", "TR", "pinging", -1, 0), false, true, &strip));
        strip.resize(400, 460);
        strip.show();
        QVERIFY(QTest::qWaitForWindowExposed(&strip));
        // Children are found in the order they were created, so position 3 is d, 4 is e and 5 is
        // the card that is still measuring.
        const QList<TapCard *> cards = strip.findChildren<TapCard *>();
        QCOMPARE(cards.size(), 6);
        QCOMPARE(cards[3]->findChild<QLabel *>(QStringLiteral("latency"))->text(), QStringLiteral("— ms"));
        QCOMPARE(cards[5]->findChild<QLabel *>(QStringLiteral("latency"))->text(), QStringLiteral("..."));
        QVERIFY(cards[4]->property("selected").toBool());
        screenshot(&strip, QStringLiteral("server_cards_bands"));
    }

    void tappingServers() {
        makeScreen();
        ServerListScreen *list = m_screen->serverList();
        m_screen->selectTab(1);
        // An unavailable server: a red notice, the selection stays.
        QTest::mouseClick(cardOf(list, QStringLiteral("jp1")), Qt::LeftButton);
        FloatingNotice *notice = FloatingNotice::current(m_screen);
        QVERIFY(notice);
        QCOMPARE(notice->text(), ScreenKit::isolated(QStringLiteral("Japan")) + QStringLiteral(" (") + ScreenKit::isolated(QStringLiteral("Tokyo")) + QStringLiteral(") is currently offline for maintenance."));
        QCOMPARE(notice->background(), AppTheme::red);
        // The refused tap leaves de1 selected.
        QCOMPARE(m_vpn->selectedServer()->id, QStringLiteral("de1"));
        screenshot(list, QStringLiteral("servers_offline_notice"));
        // An available one is selected; its card's click rebuilds the list under it.
        QTest::mouseClick(cardOf(list, QStringLiteral("nl1")), Qt::LeftButton);
        QCOMPARE(m_vpn->selectedServer()->id, QStringLiteral("nl1"));
        QVERIFY(cardOf(list, QStringLiteral("nl1"))->property("selected").toBool());
        QVERIFY(!cardOf(list, QStringLiteral("de1"))->property("selected").toBool());
        // Work that the click put off, such as deleting replaced widgets, runs here while the
        // screen still exists.
        QApplication::processEvents();
    }

    // Latency results, each in an event-loop turn of its own, set the marks of their cards in
    // place: no card is built for them and no other screen hears of them.
    void latencyResultsUpdateTheirCards() {
        // Collects the callbacks instead of answering them, so the test decides when each
        // measurement ends. The list is shared because the provider keeps its own copy of the
        // lambda.
        auto pending = std::make_shared<std::vector<std::function<void(int)>>>();
        VPNProvider::Options vo;
        vo.tunnel = m_tunnel.get();
        vo.backend = m_client.get();
        QList<VPNServer> servers;
        for (int i = 0; i < 100; ++i) {
            VPNServer s = server("", i % 2 ? "Germany" : "Austria", "DE", "x", -1, i);
            // The ids are set apart from the helper, which gets an empty one; every card then has
            // an id of its own although the names are alike.
            s.id = QStringLiteral("s%1").arg(i);
            servers << s;
        }
        vo.builtInServers = servers;
        vo.measureLatency = [pending](const QString &, int, int, QObject *, std::function<void(int)> done) {
            pending->push_back(std::move(done));
        };
        m_vpn = std::make_unique<VPNProvider>(vo);
        // Only the loading is awaited, since the measuring cannot end before the test answers. For
        // the same reason the window is built by hand here: makeScreen() would wait for the round
        // to finish.
        QTRY_VERIFY_WITH_TIMEOUT(!m_vpn->isLoading(), WAIT_MS);
        m_window = std::make_unique<QMainWindow>();
        m_screen = new MainScreen(m_vpn.get(), m_language.get(), QString(), m_window.get());
        m_screen->selectTab(1);
        m_window->setCentralWidget(m_screen);
        m_window->resize(420, 800);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        QTRY_VERIFY_WITH_TIMEOUT(m_vpn->isPinging() && !pending->empty(), WAIT_MS);
        ServerListScreen *list = m_screen->serverList();
        QCOMPARE(list->serverCards().size(), 100);
        QWidget *host = list->findChild<QScrollArea *>()->widget();
        ChildCounter built;
        host->installEventFilter(&built);
        // Installed after the screen has settled, so any signal counted from here on is caused by
        // a latency result.
        QSignalSpy changes(m_vpn.get(), &VPNProvider::changed);

        const QString firstId = m_vpn->servers()[0].id;
        TapCard *first = cardOf(list, firstId);
        QCOMPARE(first->findChild<QLabel *>(QStringLiteral("latency"))->text(), QStringLiteral("..."));
        int answered = 0;
        // The rounds asked for meanwhile follow the first one at once.
        while (!pending->empty()) {
            // Taken out of the queue before it is called, because an answer can start further
            // measurements that add to the same vector and move its elements.
            const std::function<void(int)> done = pending->front();
            pending->erase(pending->begin());
            // The answers run from 10 ms to 159 ms and then start over, so with enough of them
            // every latency band occurs. The first is 10.
            done(10 + answered++ % 150);
            // One turn of the event loop for each answer, as with real probes; several answers in
            // one turn could hide an update made per result.
            QApplication::processEvents();
            if (answered == 1) {
                // The same card object as before, now with a new text, and no general change
                // signal went out for it.
                QCOMPARE(cardOf(list, firstId), first);
                QCOMPARE(first->findChild<QLabel *>(QStringLiteral("latency"))->text(), QStringLiteral("10 ms"));
                QCOMPARE(changes.size(), 0);
            }
        }
        QVERIFY(!m_vpn->isPinging());
        QVERIFY(answered >= 100);
        // The bound leaves room for about three full builds of a hundred cards and one widget
        // more. Rebuilding the list for each result would make some ten thousand.
        QVERIFY2(built.added <= 3 * 101, qPrintable(QString::number(built.added)));
        for (TapCard *card : list->serverCards()) {
            const QString id = card->property("serverId").toString();
            const auto it = std::find_if(m_vpn->servers().begin(), m_vpn->servers().end(),
                    [&](const VPNServer &s) { return s.id == id; });
            // After the last round every card must show what the provider holds for its server,
            // with the pinging flag off.
            QCOMPARE(card->findChild<QLabel *>(QStringLiteral("latency"))->text(),
                    ServerListScreen::latencyMark(it->pingMs, false).text);
        }
        screenshot(list, QStringLiteral("servers_measured"));
    }

    // Long outside text is cut to its widget, the whole text as the tip: the window keeps its
    // width, no card grows, the marks beside a long name stay whole.
    void longOutsideTextKeepsTheWindowsSize() {
        const QString whole(200, u'W');
        QList<VPNServer> servers = fixtureServers();
        // A long name on one card and a long country on another, since each has a label of its own
        // that has to be cut.
        servers[0].name = whole;    // de1
        servers[2].country = whole; // nl1
        servers[2].pingMs = 1;
        OnTheList on;
        QVERIFY(openOnTheList(servers, on));
        const int width = on.size.width();
        TapCard *location = on.location;
        const int locationHeight = on.locationHeight;
        ServerListScreen *list = on.list;
        const int cardHeight = on.cardHeight;
        for (const char *id : {"de1", "nl1"}) {
            TapCard *card = cardOf(list, QString::fromLatin1(id));
            QCOMPARE(card->height(), cardHeight);
            // A card wider than the list would push its marks out of view.
            QVERIFY2(card->geometry().right() < list->width(), id);
            for (const char *mark : {"latency", "load"}) {
                auto *label = card->findChild<QLabel *>(QString::fromLatin1(mark));
                // A label narrower than its size hint would clip the figures, so the long name has
                // to give way and not the marks.
                QVERIFY2(label->width() >= label->sizeHint().width(), mark);
            }
        }
        QCOMPARE(cardOf(list, QStringLiteral("de1"))->findChild<QLabel *>(QStringLiteral("name"))->toolTip(), whole);
        QCOMPARE(cardOf(list, QStringLiteral("nl1"))->findChild<QLabel *>(QStringLiteral("country"))->toolTip(), whole);
        QTest::mouseClick(cardOf(list, QStringLiteral("de1")), Qt::LeftButton);
        QCOMPARE(m_vpn->selectedServer()->id, QStringLiteral("de1"));
        QApplication::processEvents();
        // Selecting the server puts its long name on the dashboard too, and a hidden tab can still
        // widen the window through its minimum size.
        QCOMPARE(m_window->width(), width);
        screenshot(list, QStringLiteral("servers_long_name"));
        m_screen->selectTab(0);
        QApplication::processEvents();
        QCOMPARE(m_window->width(), width);
        QCOMPARE(location->height(), locationHeight);
        QVERIFY(location->geometry().right() < m_screen->width());
        // Country and name are isolated one by one, and the tip holds the full name that the label
        // cuts.
        QCOMPARE(dashboardLabel("locationName")->toolTip(),
                 ScreenKit::isolated(QStringLiteral("Germany")) + QStringLiteral(" — ") + ScreenKit::isolated(whole));
        screenshot(m_screen, QStringLiteral("dashboard_long_name"));

        // The location sheet with a query no country matches.
        m_screen->selectTab(1);
        list->showLocationRequestSheet();
        auto *content = qobject_cast<LocationRequestSheet *>(openSheet(m_window.get())->content());
        content->searchField()->setText(whole);
        QApplication::processEvents();
        QCOMPARE(m_window->width(), width);
        QVERIFY(content->customButton()->isVisible());
        // The button that offers the custom request and the line saying that nothing was found
        // both repeat the query, so both are checked. The casts give the list one common type.
        for (QWidget *w : {static_cast<QWidget *>(content->customButton()),
                     content->findChild<QWidget *>(QStringLiteral("notFoundText"))}) {
            const QRect r(w->mapTo(m_window.get(), QPoint(0, 0)), w->size());
            QVERIFY2(r.right() < width, qPrintable(w->objectName()));
            QVERIFY(w->toolTip().contains(whole));
        }
        screenshot(m_screen, QStringLiteral("location_sheet_long_query"));
    }

    // A line break in outside text (a name, a country, a pasted query) shows as a blank: the
    // text keeps one line, the whole text is the tip, no card, sheet or window grows.
    void outsideTextKeepsOneLine_data() {
        QTest::addColumn<QString>("text");
        // Each row uses a different kind of line break. Replacing only "\n" would pass this one
        // and fail on the Unicode separators or the vertical tab.
        QTest::newRow("line feeds") << QString(QStringLiteral("x\n")).repeated(50);
        QTest::newRow("carriage returns and feeds") << QString(QStringLiteral("x\r\n")).repeated(33);
        QTest::newRow("line separators") << QString(QStringLiteral("x\u2028")).repeated(50);
        QTest::newRow("paragraph separators") << QString(QStringLiteral("x\u2029")).repeated(50);
        QTest::newRow("next lines and vertical tabs") << QString(QStringLiteral("x\u0085\v\f")).repeated(25);
    }
    void outsideTextKeepsOneLine() {
        QFETCH(QString, text);
        QList<VPNServer> servers = fixtureServers();
        servers[0].name = text;    // de1
        servers[2].country = text; // nl1
        OnTheList on;
        QVERIFY(openOnTheList(servers, on));
        const QSize size = on.size;
        TapCard *location = on.location;
        const int locationHeight = on.locationHeight;
        ServerListScreen *list = on.list;
        const int cardHeight = on.cardHeight;
        for (const char *id : {"de1", "nl1"}) {
            QCOMPARE(cardOf(list, QString::fromLatin1(id))->height(), cardHeight);
        }
        // The tip keeps the text with its breaks; only what the label shows is turned into one
        // line.
        QCOMPARE(cardOf(list, QStringLiteral("de1"))->findChild<QLabel *>(QStringLiteral("name"))->toolTip(), text);
        QCOMPARE(cardOf(list, QStringLiteral("nl1"))->findChild<QLabel *>(QStringLiteral("country"))->toolTip(), text);
        // The name was tried on the list card; here the country with the breaks goes to the
        // dashboard's location card.
        m_vpn->selectServer(servers[2]);
        m_screen->selectTab(0);
        QApplication::processEvents();
        QCOMPARE(location->height(), locationHeight);
        QCOMPARE(m_window->size(), size);

        // The query, pasted into the location sheet.
        m_screen->selectTab(1);
        list->showLocationRequestSheet();
        auto *content = qobject_cast<LocationRequestSheet *>(openSheet(m_window.get())->content());
        // An ordinary name that no country matches gives the height of the sentence on one line,
        // to compare with the pasted text.
        content->searchField()->setText(QStringLiteral("Atlantis"));
        QApplication::processEvents();
        auto *notFound = content->findChild<QLabel *>(QStringLiteral("notFoundText"));
        const int notFoundHeight = notFound->height();
        content->searchField()->clear();
        // Goes through the clipboard, the way a text with line breaks gets into a one-line field.
        QApplication::clipboard()->setText(text);
        content->searchField()->paste();
        QApplication::processEvents();
        QCOMPARE(notFound->height(), notFoundHeight);
        // Compared with what the field holds after the paste, as a line edit may change line
        // breaks on the way in.
        QVERIFY(notFound->toolTip().contains(content->searchField()->text()));
        QCOMPARE(m_window->size(), size);
    }

    // The dialog after a custom request shows the name as typed, cut to the card with the
    // whole name as the tip: the card and its button stay inside the window.
    void sentDialogKeepsTheQueryInside_data() {
        // A name with no place to break tests the width, one with many breaks tests the height.
        QTest::addColumn<QString>("query");
        QTest::newRow("long") << QString(200, u'W');
        QTest::newRow("line feeds") << QString(QStringLiteral("x\n")).repeated(50);
    }
    void sentDialogKeepsTheQueryInside() {
        QFETCH(QString, query);
        makeScreen();
        const QSize size = m_window->size();
        m_screen->selectTab(1);
        m_screen->serverList()->showLocationRequestSheet();
        auto *content = qobject_cast<LocationRequestSheet *>(openSheet(m_window.get())->content());
        QApplication::clipboard()->setText(query);
        content->searchField()->paste();
        QApplication::processEvents();
        // Connected before the click, so that a quick answer is not missed.
        QSignalSpy finished(content, &LocationRequestSheet::requestFinished);
        QTest::mouseClick(content->customButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, WAIT_MS);
        // True because init() scripted a 200 for this request; the dialog looked up next belongs
        // to that success.
        QVERIFY(finished.first().first().toBool());
        auto *dialog = m_window->findChild<QDialog *>(QStringLiteral("locationRequestSent"));
        QVERIFY(dialog);
        QApplication::processEvents();
        QCOMPARE(m_window->size(), size);
        auto *card = dialog->findChild<QFrame *>(QStringLiteral("sentCard"));
        QVERIFY(m_window->rect().contains(QRect(card->mapTo(m_window.get(), QPoint(0, 0)), card->size())));
        auto *name = dialog->findChild<QLabel *>(QStringLiteral("sentName"));
        QVERIFY(name);
        // The tip is the query with its breaks, exactly as it was pasted.
        QCOMPARE(name->toolTip(), query);
        QVERIFY(name->geometry().right() < card->width());
        // Less than twice the font height means a single line.
        QVERIFY2(name->height() < 2 * name->fontMetrics().height(), qPrintable(QString::number(name->height())));
        screenshot(m_screen, QStringLiteral("location_request_sent_") + QString::fromLatin1(QTest::currentDataTag()));
    }

    // The account chip shows the signed-in name from outside on one line, cut with the whole
    // name as its tip: the window keeps its size.
    void accountNameKeepsTheWindowsSize_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("long") << QString(200, u'W');
        QTest::newRow("line feeds") << QString(QStringLiteral("x\n")).repeated(50);
    }
    void accountNameKeepsTheWindowsSize() {
        QFETCH(QString, name);
        {
            // The account is written and the settings object closed before AuthProvider is built,
            // which then finds a signed-in user without any request.
            std::unique_ptr<QSettings> s = Preferences::open();
            s->setValue(QStringLiteral("auth_user_id"), QStringLiteral("uid1"));
            s->setValue(QStringLiteral("auth_display_name"), name);
            s->sync();
        }
        LinkSource links;
        AuthProvider auth(m_client.get(), SignInServices::unconnected(), &links);
        QVERIFY(auth.isSignedIn());
        makeScreen(QString(), 0, nullptr, &auth);
        const QSize size = m_window->size();
        m_screen->selectTab(2);
        QApplication::processEvents();
        // Searched for from the whole screen, since the chip is on the plan tab and exists only
        // for a signed-in user.
        auto *chip = m_screen->findChild<QPushButton *>(QStringLiteral("accountChip"));
        QVERIFY(chip && chip->isVisible());
        QCOMPARE(m_window->size(), size);
        QVERIFY(QRect(chip->mapTo(m_window.get(), QPoint(0, 0)), chip->size()).right() < size.width());
        // Three text heights leave room for one line and the button's padding, but not for a
        // broken name.
        QVERIFY2(chip->height() < 3 * chip->fontMetrics().height(), qPrintable(QString::number(chip->height())));
        QVERIFY(chip->toolTip().contains(name));
        screenshot(m_screen, QStringLiteral("plan_long_account_") + QString::fromLatin1(QTest::currentDataTag()));
    }

    // The notice for an offline server names it: a long or many-line name and country stay
    // inside the window, on a few lines.
    void offlineNoticeKeepsTheNameInside_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("long") << QString(100, u'W');
        QTest::newRow("line feeds") << QString(QStringLiteral("x\n")).repeated(50);
        // U+202E turns the direction of the text after it around. Without an isolate it would
        // reverse the app's own words in the sentence as well.
        QTest::newRow("direction override") << QStringLiteral("Evil\u202E\nland");
    }
    void offlineNoticeKeepsTheNameInside() {
        QFETCH(QString, text);
        QList<VPNServer> servers = fixtureServers();
        // jp1 is the inactive one, so a tap on its card brings up the notice with both texts in
        // it.
        servers[4].name = text; // jp1, offline
        servers[4].country = text;
        QVERIFY(startProvider(servers));
        makeScreen(QString(), 1);
        QApplication::processEvents();
        QTest::mouseClick(cardOf(m_screen->serverList(), QStringLiteral("jp1")), Qt::LeftButton);
        FloatingNotice *notice = FloatingNotice::current(m_screen);
        QVERIFY(notice && notice->isVisible());
        // The notice's geometry is relative to its parent, which matches the window's rectangle
        // here because the screen fills the window.
        QVERIFY(m_window->rect().contains(notice->geometry()));
        auto *label = notice->findChild<QLabel *>();
        QVERIFY2(label->height() <= 4 * label->fontMetrics().lineSpacing(), qPrintable(QString::number(label->height())));
        // Either the text fits on one line or the label can wrap it to its width.
        QVERIFY2(label->sizeHint().width() <= label->width() || label->heightForWidth(label->width()) > 0, "one line");
        // The widest piece that cannot be broken must fit too, or a row of a hundred W would be
        // clipped at the side.
        QVERIFY(label->minimumSizeHint().width() <= label->width());
        // The outside texts are isolated: the app's own words keep their order after them.
        if (text.contains(QChar(0x202E))) {
            // The line feed has become a blank and the override stands inside the isolate. Country
            // and name are the same here, so the sentence starts with this piece twice, the second
            // time in brackets.
            const QString isolated = ScreenKit::isolated(QStringLiteral("Evil\u202E land"));
            QVERIFY2(label->text().startsWith(isolated + QStringLiteral(" (") + isolated + QStringLiteral(") ")),
                    qPrintable(label->text()));
        }
        screenshot(m_screen, QStringLiteral("offline_notice_") + QString::fromLatin1(QTest::currentDataTag()));
    }

    // A long query is cut inside the sheet's sentences, not the words around it: in Russian
    // the query stands before "не найдена", which stays in view.
    void longQueryKeepsTheSentence_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("tail");
        QTest::addColumn<QString>("buttonTail");
        // In English the query comes last, so just the closing quote has to survive; the Russian
        // row has words after it.
        QTest::newRow("en") << "en" << "\"" << "\"";
        QTest::newRow("ru") << "ru" << QStringLiteral("» не найдена") << QStringLiteral("»");
    }
    void longQueryKeepsTheSentence() {
        QFETCH(QString, language);
        QFETCH(QString, tail);
        QFETCH(QString, buttonTail);
        // Set before the screen is built, so the sheet takes its sentences in this language from
        // the start.
        m_language->setLanguage(language);
        makeScreen(QString(), 1);
        m_screen->serverList()->showLocationRequestSheet();
        auto *content = qobject_cast<LocationRequestSheet *>(openSheet(m_window.get())->content());
        const QString query(60, u'W');
        content->searchField()->setText(query);
        QApplication::processEvents();
        auto *notFound = content->findChild<ScreenKit::ElidingTitle *>(QStringLiteral("notFoundText"));
        auto *custom = content->findChild<ScreenKit::ElidingTitle *>(QStringLiteral("customCountryText"));
        // The same four checks for the sentence and for the button, each with its own ending.
        for (const auto &[label, end] : {std::pair{notFound, tail}, std::pair{custom, buttonTail}}) {
            const QString shown = label->shownText();
            QVERIFY2(shown.endsWith(end), qPrintable(shown));
            // The ellipsis proves that the text was cut; with a query short enough to fit, the
            // check on the ending would show nothing.
            QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown));
            // Measured on the text really shown, so a cut that leaves the end sticking out is
            // noticed.
            QVERIFY(label->fontMetrics().horizontalAdvance(shown) <= label->contentsRect().width());
            QVERIFY(label->toolTip().contains(query));
        }
    }

    // Names from the backend are shown as typed: markup in them changes no size.
    void outsideTextIsPlain() {
        QWidget strip;
        auto *v = new QVBoxLayout(&strip);
        // Two cards that differ only in the markup. If the tags were read, the heading and the two
        // breaks would make the second card taller.
        TapCard *plain = ServerListScreen::buildServerCard(server("p", "x", "DE", "x", 45, 30), false, false, &strip);
        TapCard *marked = ServerListScreen::buildServerCard(
                server("m", "<h1>x</h1>", "DE", "<b>x</b><br><br>x", 45, 30), false, false, &strip);
        v->addWidget(plain);
        v->addWidget(marked);
        strip.show();
        QVERIFY(QTest::qWaitForWindowExposed(&strip));
        QCOMPARE(marked->sizeHint().height(), plain->sizeHint().height());

        makeScreen();
        auto *card = m_screen->dashboard()->findChild<TapCard *>(QStringLiteral("locationCard"));
        m_vpn->selectServer(server("p", "x", "DE", "x", 45, 30));
        QApplication::processEvents();
        const int height = card->sizeHint().height();
        m_vpn->selectServer(server("m", "<h1>x</h1>", "DE", "<h1>x</h1>", 45, 30));
        QApplication::processEvents();
        const QString markup = ScreenKit::isolated(QStringLiteral("<h1>x</h1>"));
        // The tags are shown letter for letter, each text in its own isolate.
        QCOMPARE(dashboardLabel("locationName")->text(), markup + QStringLiteral(" — ") + markup);
        QCOMPARE(card->sizeHint().height(), height);
        screenshot(m_screen, QStringLiteral("dashboard_markup_name"));
        // a country that would turn the words after it around stays in its isolate
        const QString country = QStringLiteral("Evil") + QChar(0x202E) + QStringLiteral("\nland");
        m_vpn->selectServer(server("r", country.toUtf8().constData(), "DE", "Node", 45, 30));
        QApplication::processEvents();
        // U+2068 opens an isolate and U+2069 closes it, so the override inside ends with the
        // country and does not reach the dash or the node's name. The line feed is a blank.
        QCOMPARE(dashboardLabel("locationName")->text(),
                 QChar(0x2068) + QStringLiteral("Evil") + QChar(0x202E) + QStringLiteral(" land") + QChar(0x2069)
                         + QStringLiteral(" — ") + ScreenKit::isolated(QStringLiteral("Node")));
        screenshot(m_screen, QStringLiteral("dashboard_bidi_country"));
        // Covers labels no other check touches: one left on Qt's automatic format would read a
        // backend text with tags as rich text.
        for (QLabel *label : m_window->findChildren<QLabel *>()) {
            QCOMPARE(label->textFormat(), Qt::PlainText);
        }
    }

    // Notices belong to the tab that raised them, so a change of tab, by the bar or by code, has
    // to take them down at once.
    void noticeDisappearsOnTabChange() {
        // The notice a screen shows: a key activated on the plan tab.
        QVERIFY(m_fake->reply(QStringLiteral("GET /api/subscriptions/validate"), 200, validateReply(fakeConfig(QString()))));
        LinkSource links;
        AuthProvider auth(m_client.get(), SignInServices::unconnected(), &links);
        // Opens on the plan tab with an auth provider, as the notice comes from a key typed in
        // there.
        makeScreen(QString(), 2, nullptr, &auth);
        auto *plan = m_screen->findChild<SubscriptionScreen *>();
        QVERIFY(plan && plan->isVisible());
        plan->keyField()->setText(QStringLiteral("plivane://c/KEY"));
        QTest::mouseClick(plan->findChild<QPushButton *>(QStringLiteral("importArrow")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(FloatingNotice::current(m_screen) != nullptr, WAIT_MS);
        // Guarded, because a notice may be deleted or just hidden when the tab changes; both are
        // accepted below.
        QPointer<FloatingNotice> notice = FloatingNotice::current(m_screen);
        QCOMPARE(notice->text(), m_language->getText(QStringLiteral("key_activated_snack")));
        QVERIFY(notice->isVisible());
        screenshot(m_screen, QStringLiteral("plan_notice"));

        // The bar stays tappable under the notice: every button is what a tap there hits.
        for (int i = 0; i < 4; ++i) {
            QToolButton *nav = m_screen->navigationButton(i);
            const QPoint centre = nav->mapTo(m_window.get(), nav->rect().center());
            // childAt() returns the topmost widget at that point. If the notice covered the bar,
            // it would be found here in place of the button.
            QWidget *hit = m_window->childAt(centre);
            QVERIFY2(hit == nav || nav->isAncestorOf(hit), qPrintable(QString::number(i)));
        }
        QToolButton *servers = m_screen->navigationButton(1);
        const QPoint centre = servers->mapTo(m_window.get(), servers->rect().center());
        QWidget *hit = m_window->childAt(centre);
        // Sent to the widget that was found, with the point in its own coordinates, so the click
        // takes the path a real tap would.
        QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFrom(m_window.get(), centre));
        QCOMPARE(m_screen->currentTab(), 1);
        QCOMPARE(FloatingNotice::current(m_screen), nullptr);
        QVERIFY(!notice || !notice->isVisible());

        // Another notice, then the connect tab: gone before the tab shows.
        ScreenKit::showNotice(m_screen->serverList(), QStringLiteral("hello"));
        QVERIFY(FloatingNotice::current(m_screen));
        QTest::mouseClick(m_screen->navigationButton(0), Qt::LeftButton);
        // Checked without running events first: the notice must be gone when the click returns.
        QCOMPARE(FloatingNotice::current(m_screen), nullptr);
        QCOMPARE(m_screen->currentTab(), 0);
        // The location card opens the server list.
        QTest::mouseClick(m_screen->dashboard()->findChild<TapCard *>(QStringLiteral("locationCard")), Qt::LeftButton);
        QCOMPARE(m_screen->currentTab(), 1);
        // The window is destroyed here, ahead of cleanup(), because its plan tab uses auth and
        // links, which are locals of this function.
        m_window.reset();
        m_screen = nullptr;
    }

    void dashboardFollowsTheConnection() {
        // 5242880 bytes are 5 × 1024 × 1024 and show as 5.0 MB; 1048576 show as 1.0 MB.
        setCounters("5242880\n", "1048576\n");
        // The device is announced before the connected state, so the tunnel knows whose counters
        // to read when the connection stands.
        QVERIFY(importKey(fakeConfig(DEVICE_LINE + stateLine("VPN_SS_CONNECTED"))));
        makeScreen();
        QCOMPARE(dashboardLabel("status")->text(), QStringLiteral("DISCONNECTED"));
        QCOMPARE(dashboardLabel("subline")->text(), QStringLiteral("Secure & Anonymous Tunnel"));
        // The traffic figures stay hidden as long as there is no connection to measure.
        QVERIFY(!m_screen->dashboard()->findChild<QWidget *>(QStringLiteral("stats"))->isVisible());
        QCOMPARE(dashboardLabel("locationName")->text(), ScreenKit::isolated(QStringLiteral("Germany")) + QStringLiteral(" — ")
                         + ScreenKit::isolated(QStringLiteral("Frankfurt")));
        QVERIFY(!dashboardLabel("offlineTag")->isVisible());
        screenshot(m_screen, QStringLiteral("dashboard_disconnected"));

        QTest::mouseClick(m_screen->dashboard()->powerButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(m_vpn->state(), VPNState::connected, WAIT_MS);
        // A speed needs more than one reading of the counters, so it arrives some time after the
        // connected state.
        QTRY_VERIFY_WITH_TIMEOUT(m_vpn->downloadSpeed().has_value(), WAIT_MS);
        QCOMPARE(dashboardLabel("status")->text(), QStringLiteral("CONNECTED"));
        // Connected, the slogan gives way to the running time; seeing 00:00:01 proves that the
        // clock has ticked.
        QTRY_COMPARE_WITH_TIMEOUT(dashboardLabel("subline")->text(), QStringLiteral("00:00:01"), WAIT_MS);
        auto *stats = m_screen->dashboard()->findChild<QWidget *>(QStringLiteral("stats"));
        QVERIFY(stats->isVisible());
        QCOMPARE(stats->findChild<QWidget *>(QStringLiteral("downloadColumn"))->findChild<QLabel *>(QStringLiteral("sub"))->text(),
                QStringLiteral("5.0 MB total"));
        QCOMPARE(stats->findChild<QWidget *>(QStringLiteral("uploadColumn"))->findChild<QLabel *>(QStringLiteral("sub"))->text(),
                QStringLiteral("1.0 MB total"));
        // The number depends on timing, so just its unit is checked.
        QVERIFY(stats->findChild<QWidget *>(QStringLiteral("downloadColumn"))
                        ->findChild<QLabel *>(QStringLiteral("value"))
                        ->text()
                        .endsWith(QStringLiteral(" MB/s")));
        QFile record(m_dir.filePath(QStringLiteral("record")));
        QVERIFY(record.open(QIODevice::ReadOnly));
        // The fake client notes its start in this file, which shows that a process really ran.
        QVERIFY(record.readAll().contains("start "));
        screenshot(m_screen, QStringLiteral("dashboard_connected"));

        // The second tap stops the child.
        QTest::mouseClick(m_screen->dashboard()->powerButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(m_vpn->state(), VPNState::disconnected, WAIT_MS);
        // The file is opened anew on each try, since the child writes its last entry while it ends
        // and that may be after the state has changed.
        QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    QFile r(m_dir.filePath(QStringLiteral("record")));
                    return r.open(QIODevice::ReadOnly) && r.readAll().contains("term ");
                }(),
                WAIT_MS);
        QVERIFY(!stats->isVisible());
        QCOMPARE(dashboardLabel("subline")->text(), QStringLiteral("Secure & Anonymous Tunnel"));
    }

    void dashboardWhileConnectingAndAfterAnError() {
        // The client reports that it is connecting and nothing after that, so the state holds
        // still long enough to be checked.
        QVERIFY(importKey(fakeConfig(stateLine("VPN_SS_CONNECTING"))));
        makeScreen();
        QTest::mouseClick(m_screen->dashboard()->powerButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(m_vpn->state(), VPNState::connecting, WAIT_MS);
        QCOMPARE(dashboardLabel("status")->text(), QStringLiteral("CONNECTING..."));
        QCOMPARE(dashboardLabel("subline")->text(), QStringLiteral("Secure & Anonymous Tunnel"));
        QVERIFY(!m_screen->dashboard()->findChild<QWidget *>(QStringLiteral("stats"))->isVisible());
        screenshot(m_screen, QStringLiteral("dashboard_connecting"));
        // A tap while connecting disconnects.
        QTest::mouseClick(m_screen->dashboard()->powerButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(m_vpn->state(), VPNState::disconnected, WAIT_MS);

        // A client that fails: the error box shows only once disconnected.
        QVERIFY(importKey(fakeConfig(QStringLiteral("#fake err 16.12.2026 10:00:00.000000 ERROR [7] Authorization failed\n")
                + QStringLiteral("#fake exit 1\n"))));
        QTest::mouseClick(m_screen->dashboard()->powerButton(), Qt::LeftButton);
        // Both together, because the box may show only when the connection is down and an error is
        // known.
        QTRY_VERIFY_WITH_TIMEOUT(m_vpn->state() == VPNState::disconnected && m_vpn->error().has_value(), WAIT_MS);
        QWidget *box = m_screen->dashboard()->findChild<QWidget *>(QStringLiteral("errorBox"));
        QVERIFY(box->isVisible());
        QVERIFY(!dashboardLabel("errorText")->text().isEmpty());
        screenshot(m_screen, QStringLiteral("dashboard_error"));
    }

    void locationCardWithoutOrWithOfflineServer() {
        // A selected server that is active but under maintenance shows the tag.
        makeScreen();
        // Position 3 is us1, which is active and under maintenance, so the tag must not depend on
        // the active flag alone.
        m_vpn->selectServer(fixtureServers()[3]);
        QVERIFY(dashboardLabel("offlineTag")->isVisible());
        QCOMPARE(dashboardLabel("locationName")->text(), ScreenKit::isolated(QStringLiteral("United States"))
                         + QStringLiteral(" — ") + ScreenKit::isolated(QStringLiteral("New York")));
        // Window first, then provider: the screen still points to the provider while it is being
        // destroyed.
        m_window.reset();
        m_vpn.reset();
        VPNProvider::Options vo;
        vo.tunnel = m_tunnel.get();
        vo.backend = m_client.get();
        // An explicitly empty list, so the provider has no server of its own to fall back on.
        vo.builtInServers = QList<VPNServer>{};
        // The first part stored its selection in this file; a remembered server would defeat the
        // case of having none.
        QFile::remove(Preferences::filePath());
        m_vpn = std::make_unique<VPNProvider>(vo);
        QTRY_VERIFY_WITH_TIMEOUT(!m_vpn->isLoading(), WAIT_MS);
        // The rest makes sense only without a selection, so it is skipped and not failed if the
        // provider picks a server even now.
        if (m_vpn->selectedServer()) {
            QSKIP("the state holder always selects a server");
        }
        makeScreen();
        QCOMPARE(dashboardLabel("locationName")->text(), QStringLiteral("Select a server"));
        QVERIFY(!dashboardLabel("offlineTag")->isVisible());
    }

    void startUpLinkImportedOnce() {
        QVERIFY(m_fake->reply(QStringLiteral("GET /api/subscriptions/validate"), 200,
                validateReply(fakeConfig(QString()))));
        // The first argument is no link and the blanks around the second are cut; the third is a
        // link too, but the first one found wins.
        StartupLink::set(StartupLink::fromArguments({QStringLiteral("--x"), QStringLiteral("  plivane://c/ABC  "),
                QStringLiteral("vl://c/OTHER")}));
        // pending() looks at the link without using it up; the screen takes it later.
        QCOMPARE(StartupLink::pending(), QStringLiteral("plivane://c/ABC"));
        QSignalSpy *spy = nullptr;
        // The screen gets a route link as well and opens on tab 3, so it can be seen which link is
        // imported and that success changes the tab.
        makeScreen(QStringLiteral("vl://c/ROUTE"), 3, &spy);
        // Takes over the spy that makeScreen() allocated.
        std::unique_ptr<QSignalSpy> handled(spy);
        QTRY_COMPARE_WITH_TIMEOUT(handled->size(), 1, WAIT_MS);
        QCOMPARE(handled->first().first().toBool(), true);
        // The link has been used up, so a screen built later cannot import it a second time.
        QCOMPARE(StartupLink::pending(), QString());
        QCOMPARE(m_screen->currentTab(), 0);
        QCOMPARE(FloatingNotice::current(m_screen)->background(), QColor(0x10B981));
        // The backend was asked about ABC: the start-up link goes before the route that was given
        // at the same time.
        QCOMPARE(m_fake->requestsTo(QStringLiteral("/api/subscriptions/validate")).last().value(QStringLiteral("target"))
                         .toString()
                         .contains(QStringLiteral("ABC")),
                true);

        // A later screen for a link route imports that route's link; a failed import keeps the tab.
        QVERIFY(m_fake->reply(QStringLiteral("GET /api/subscriptions/validate"), 404, "{}"));
        QVERIFY(PlivaneApp::isLinkRoute(QStringLiteral("vl://c/ROUTE")));
        QVERIFY(!PlivaneApp::isLinkRoute(QStringLiteral("https://c/ROUTE")));
        QVERIFY(!PlivaneApp::isLinkRoute(QStringLiteral("plivane:")));
        // No start-up link is left, so this screen falls back on its route. It has no parent and
        // is owned here.
        auto second = std::make_unique<MainScreen>(m_vpn.get(), m_language.get(), QStringLiteral("vl://c/ROUTE"));
        second->selectTab(3);
        QSignalSpy handled2(second.get(), &MainScreen::initialLinkHandled);
        second->show();
        QTRY_COMPARE_WITH_TIMEOUT(handled2.size(), 1, WAIT_MS);
        QCOMPARE(handled2.first().first().toBool(), false);
        QCOMPARE(second->currentTab(), 3);
        // Red for the failed import, where the successful one above had a green notice.
        QCOMPARE(FloatingNotice::current(second.get())->background(), AppTheme::red);
        QVERIFY(m_fake->requestsTo(QStringLiteral("/api/subscriptions/validate")).last().value(QStringLiteral("target"))
                        .toString()
                        .contains(QStringLiteral("ROUTE")));
    }

    void locationRequestSheet() {
        // The import brings the user name "vu", which the request body checked further down has to
        // carry.
        QVERIFY(importKey(fakeConfig(QString())));
        makeScreen();
        m_screen->selectTab(1);
        QTest::mouseClick(m_screen->serverList()->requestCard(), Qt::LeftButton);
        // Guarded, since the sheet is destroyed in the course of this test and the checks after a
        // failure ask whether it is still there.
        QPointer<BottomSheet> sheet = openSheet(m_window.get());
        QVERIFY(sheet);
        QPointer<LocationRequestSheet> content = qobject_cast<LocationRequestSheet *>(sheet->content());
        QVERIFY(content);
        QVERIFY(content->popularChips()->isVisible());
        QVERIFY(!content->submitButton()->isEnabled());
        // A query matching one country does not select it.
        QTest::keyClicks(content->searchField(), QStringLiteral("japan"));
        // The popular countries make room as soon as something is typed and return when the field
        // is empty.
        QVERIFY(!content->popularChips()->isVisible());
        QCOMPARE(content->countryRows().size(), 1);
        // One match is still no choice: the user has to tap it before anything can be sent.
        QVERIFY(!content->submitButton()->isEnabled());
        content->searchField()->clear();
        QVERIFY(content->popularChips()->isVisible());
        // Choosing a chip selects its country; the label names it.
        auto chips = content->popularChips()->findChildren<QPushButton *>(QStringLiteral("chip"));
        // A fixed number of chips; position 1 is the United Arab Emirates.
        QCOMPARE(chips.size(), 17);
        QTest::mouseClick(chips[1], Qt::LeftButton);
        QCOMPARE(content->selected()->code, QStringLiteral("AE"));
        QVERIFY(content->submitButton()->isEnabled());
        // The whole label where it fits, else the name cut short; the whole one as the tip.
        const QString whole = QStringLiteral("SUBMIT REQUEST (") + CountryInfo::flagOf(QStringLiteral("AE"))
                + QStringLiteral(" United Arab Emirates (Dubai))");
        QPushButton *submit = content->submitButton();
        QCOMPARE(submit->toolTip(), whole);
        // 340 pixels are too narrow for the whole label and 420 are enough, so the loop sees the
        // cut form first and then the full one.
        for (const int width : {340, 420}) {
            m_window->resize(width, m_window->height());
            QApplication::processEvents();
            const QString text = submit->text();
            // The room for the text is the button's width less the padding on both sides.
            QVERIFY2(QFontMetrics(submit->font()).horizontalAdvance(text) <= submit->width() - 2 * LocationRequestSheet::kSubmitSidePadding, qPrintable(text));
            QVERIFY(text.startsWith(QStringLiteral("SUBMIT REQUEST (")) && text.endsWith(QLatin1Char(')')));
            // Whole at 420 and only there; when cut, the opening words and the closing bracket
            // have to stay, so the name alone is shortened.
            QCOMPARE(text == whole, width == 420);
            if (width == 340) {
                screenshot(m_screen, QStringLiteral("location_sheet_narrow"));
            }
        }
        m_window->resize(420, m_window->height());
        QApplication::processEvents();
        screenshot(m_screen, QStringLiteral("location_sheet"));
        // pills: the corners show what lies under the chip
        {
            const QImage shot = m_window->grab().toImage();
            const QRect r(chips[0]->mapTo(m_window.get(), QPoint(0, 0)), chips[0]->size());
            // Two pixels below the top edge at the middle, above the text, where only the chip's
            // own colour can be.
            const QColor fill = shot.pixelColor(r.center().x(), r.top() + 2);
            QCOMPARE(fill, QColor(0x334155));
            // One pixel inside two opposite corners. On a rounded chip these points lie outside
            // the curve and must not have its colour.
            for (const QPoint corner : {r.topLeft() + QPoint(1, 1), r.bottomRight() - QPoint(1, 1)}) {
                QVERIFY2(shot.pixelColor(corner) != fill, qPrintable(shot.pixelColor(corner).name()));
            }
        }

        // A 500 answer: an error notice, the sheet stays open with its choice.
        QVERIFY(m_fake->reply(QStringLiteral("POST /api/servers/request-location"), 500, "{}"));
        QSignalSpy finished(content, &LocationRequestSheet::requestFinished);
        QTest::mouseClick(content->submitButton(), Qt::LeftButton);
        // Checked right after the click: the button is locked while the request runs, so it cannot
        // be sent twice.
        QVERIFY(content->isSubmitting());
        QVERIFY(!content->submitButton()->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, WAIT_MS);
        QCOMPARE(finished.first().first().toBool(), false);
        QVERIFY(sheet && sheet->isVisible());
        // The button can be used again and the choice is kept, so the user may simply retry.
        QVERIFY(content && content->submitButton()->isEnabled());
        QCOMPARE(FloatingNotice::current(m_screen)->text(), QStringLiteral("The request could not be sent. Please try again."));
        QVERIFY(m_window->findChildren<QDialog *>().isEmpty());
        const QJsonObject sent = FakeBackend::body(m_fake->requestsTo(QStringLiteral("/api/servers/request-location")).last());
        // The body is compared as a whole, so an extra or missing field fails too; the comment is
        // sent as null and not left out.
        QCOMPARE(sent,
                (QJsonObject{{"country", "United Arab Emirates (Dubai)"}, {"country_code", "AE"},
                        {"device_id", m_vpn->deviceId()}, {"username", "vu"}, {"comment", QJsonValue::Null}}));
        screenshot(m_screen, QStringLiteral("location_sheet_failed"));

        // The custom request: trimmed name, code OTHER; the dialog shows the name as typed.
        QVERIFY(m_fake->reply(QStringLiteral("POST /api/servers/request-location"), 200, "{}"));
        // Blanks before and after the name: the backend gets "Atlantis", while the dialog repeats
        // the text as it was typed.
        QTest::keyClicks(content->searchField(), QStringLiteral("  Atlantis "));
        QVERIFY(content->customButton()->isVisible());
        QTest::mouseClick(content->customButton(), Qt::LeftButton);
        // The spy still holds the failed request, so the second entry is this one.
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, WAIT_MS);
        QCOMPARE(finished.last().first().toBool(), true);
        const QJsonObject custom = FakeBackend::body(m_fake->requestsTo(QStringLiteral("/api/servers/request-location")).last());
        QCOMPARE(custom.value(QStringLiteral("country")).toString(), QStringLiteral("Atlantis"));
        QCOMPARE(custom.value(QStringLiteral("country_code")).toString(), QStringLiteral("OTHER"));
        // After a success the sheet is destroyed, not just hidden.
        QTRY_COMPARE_WITH_TIMEOUT(openSheet(m_window.get()), nullptr, WAIT_MS);
        auto *dialog = m_window->findChild<QDialog *>(QStringLiteral("locationRequestSent"));
        QVERIFY(dialog);
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("sentName"))->text(), QStringLiteral("  Atlantis "));
        // a framed card over the whole window, dimmed
        QVERIFY(!dialog->isWindow());
        // It is a widget inside the window, not a window of its own, so it has to cover the whole
        // area itself.
        QCOMPARE(dialog->geometry(), m_window->rect());
        auto *card = dialog->findChild<QFrame *>(QStringLiteral("sentCard"));
        QVERIFY(card && card->isVisible() && card->width() < m_window->width());
        const QImage shot = m_window->grab().toImage();
        // A point near the corner, outside the card, where the dimmed screen shows; it has to be
        // darker than the plain background.
        const QColor dim = shot.pixelColor(4, 4);
        QVERIFY2(dim.lightness() < AppTheme::background.lightness(), qPrintable(dim.name()));
        screenshot(m_screen, QStringLiteral("location_request_sent"));
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("okButton")), Qt::LeftButton);
        // The dialog may be deleted a little later than it closes, so hidden is accepted as well.
        QTRY_VERIFY_WITH_TIMEOUT(m_window->findChild<QDialog *>(QStringLiteral("locationRequestSent")) == nullptr
                        || !m_window->findChild<QDialog *>(QStringLiteral("locationRequestSent"))->isVisible(),
                WAIT_MS);

        // Esc closes the sheet, as it closes the other sheets.
        m_screen->serverList()->showLocationRequestSheet();
        QPointer<BottomSheet> again = openSheet(m_window.get());
        QVERIFY(again);
        // The key goes to the search field, which has the user's focus, so the sheet must react to
        // Esc from there.
        auto *field = qobject_cast<LocationRequestSheet *>(again->content())->searchField();
        QTest::keyClick(field, Qt::Key_Escape);
        // Null at the end means destroyed; a sheet that was only hidden would still be found by
        // openSheet().
        QTRY_VERIFY(!again);
    }

    // A sheet closed while its request runs: the answer finds no sheet and does nothing.
    void sheetClosedWhileSubmitting() {
        makeScreen();
        m_screen->serverList()->showLocationRequestSheet();
        QPointer<BottomSheet> sheet = openSheet(m_window.get());
        QPointer<LocationRequestSheet> content = qobject_cast<LocationRequestSheet *>(sheet->content());
        const qsizetype before = m_fake->requestsTo(QStringLiteral("/api/servers/request-location")).size();
        // The first entry of the catalogue; any country would do, as only the sending matters
        // here.
        content->selectCountry(CountryInfo::catalogue().first());
        QTest::mouseClick(content->submitButton(), Qt::LeftButton);
        QVERIFY(content->isSubmitting());
        // Closed before the event loop has run again, so the answer cannot have arrived yet.
        sheet->dismiss();
        QTRY_VERIFY_WITH_TIMEOUT(!content, WAIT_MS);
        // The request still reaches the backend, so the case under test really occurs: an answer
        // for a sheet that is gone.
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->requestsTo(QStringLiteral("/api/servers/request-location")).size(), before + 1, WAIT_MS);
        // The answer comes back to a closed sheet: no dialog, no notice.
        QTRY_VERIFY_WITH_TIMEOUT(m_window->findChildren<QDialog *>().isEmpty() && FloatingNotice::current(m_screen) == nullptr, WAIT_MS);
    }

    void blankCustomRequestDoesNothing() {
        makeScreen();
        m_screen->serverList()->showLocationRequestSheet();
        auto *content = qobject_cast<LocationRequestSheet *>(openSheet(m_window.get())->content());
        // Compared at the very end, so neither the blank request nor the tap on a row may send
        // anything.
        const qsizetype before = m_fake->requestsTo(QStringLiteral("/api/servers/request-location")).size();
        QTest::keyClicks(content->searchField(), QStringLiteral("   "));
        QVERIFY(content->countryRows().isEmpty());
        // The button is offered for any text without a match, even for blanks, so the click itself
        // has to refuse an empty name.
        QVERIFY(content->customButton()->isVisible());
        QTest::mouseClick(content->customButton(), Qt::LeftButton);
        QVERIFY(!content->isSubmitting());
        // A row tap selects (and rebuilds the rows under the click).
        content->searchField()->clear();
        QTest::keyClicks(content->searchField(), QStringLiteral("fin"));
        QCOMPARE(content->countryRows().size(), 1);
        QTest::mouseClick(content->countryRows().first(), Qt::LeftButton);
        // The tap only makes the choice; sending stays with the submit button.
        QCOMPARE(content->selected()->code, QStringLiteral("FI"));
        // Rows replaced during the click are deleted here, and a request started by mistake would
        // get its chance to go out before the count is compared.
        QApplication::processEvents();
        QCOMPARE(m_fake->requestsTo(QStringLiteral("/api/servers/request-location")).size(), before);
    }
};

QTEST_MAIN(ScreensTest)
#include "screens_test.moc"
