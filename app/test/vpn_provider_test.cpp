/*
 * Drives a VPNProvider end to end: an HTTP backend inside the test answers its requests, a tunnel
 * service stands behind it, and preferences and secrets are real files on disk. Test slots script
 * a backend reply, build a provider, let the event loop run until the start-up fetch and latency
 * round settle, then act and check state, stored files, requests and log lines together. The
 * backend, its client and one tunnel service live for the whole run, so request counts are taken
 * as differences from a number noted beforehand. The per-test set-up deletes both files and resets
 * the common replies, so a slot scripts what it needs before it builds its provider.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include "black_hole_port.h"
#include "link_payload.h"
#include "fake_backend.h"
#include "providers/vpn_provider.h"
#include "services/app_logger.h"
#include "services/backend_client.h"
#include "services/build_settings.h"
#include "services/log_text.h"
#include "services/preferences.h"
#include "services/secret_store.h"
#include "services/vpn_tunnel_service.h"

namespace {

// The order here (ru1, nl1, de1, jp1) differs from the sorted order the tests expect, so an
// unsorted list would show. The entries differ in one respect each: nl1 is inactive, de1 is in
// maintenance, and jp1 has a host name in place of an address. Port 1 on loopback is expected to
// refuse, which makes each measurement end quickly as a failure.
const char *const kServers = "[\n"
    "  {\"id\":\"ru1\",\"name\":\"Moscow\",\"country\":\"Russia\",\"country_code\":\"RU\",\"ip_address\":\"127.0.0.1\",\"port\":1},\n"
    "  {\"id\":\"nl1\",\"name\":\"Amsterdam\",\"country\":\"Netherlands\",\"country_code\":\"NL\",\"ip_address\":\"127.0.0.1\",\"port\":1,\n"
    "   \"is_active\":false},\n"
    "  {\"id\":\"de1\",\"name\":\"Berlin\",\"country\":\"Germany\",\"country_code\":\"DE\",\"ip_address\":\"127.0.0.2\",\"port\":1,\n"
    "   \"is_maintenance\":true},\n"
    "  {\"id\":\"jp1\",\"name\":\"Tokyo\",\"country\":\"Japan\",\"country_code\":\"JP\",\"hostname\":\"localhost\",\"port\":1}\n"
    "]";

// Keeps the order of the list, so comparing the result checks sorting as well as membership.
QStringList ids(const QList<VPNServer> &servers) {
    QStringList out;
    for (const VPNServer &s : servers) {
        out << s.id;
    }
    return out;
}

/// Tunnel service options that run the stand-in client and runner, with their files in `dir`.
VpnTunnelService::Options fakeTunnelOptions(const QTemporaryDir &dir) {
    // The path comes from a source directory compiled into the test, so the helper programs are
    // found whatever the working directory is. The fallback names a program that does not exist,
    // which leaves the candidate list as the way to a client that starts.
    const QString fakes = QStringLiteral(VELMORA_SOURCE_DIR "/tests/app_fakes");
    VpnTunnelService::Options o = VpnTunnelService::defaultOptions(dir.path());
    o.programCandidates = {fakes + QStringLiteral("/fake_plivane_client")};
    o.fallbackProgram = QStringLiteral("/nonexistent/plivane_runner");
    o.killRunnerCandidates = {fakes + QStringLiteral("/fake_plivane_runner")};
    o.configDir = dir.filePath(QStringLiteral("config"));
    o.interfaceStatsRoot = dir.filePath(QStringLiteral("net"));
    return o;
}

// Name and country repeat the id, so a list of these sorts and prints predictably. The address is
// loopback port 1, where a latency check normally gets a quick refusal instead of waiting for its
// timeout.
VPNServer local(const char *id, bool usable) {
    VPNServer s;
    s.id = QString::fromLatin1(id);
    s.name = s.id;
    s.country = s.id;
    s.ipAddress = QStringLiteral("127.0.0.1");
    s.port = 1;
    s.isActive = usable;
    return s;
}

// Writes servers in the backend's JSON form, with only the fields that local() fills in. Host
// name, country code and maintenance flag are left out, so a test that needs those must write its
// JSON itself, as kServers does.
QJsonArray serverArray(const QList<VPNServer> &servers) {
    QJsonArray array;
    for (const VPNServer &s : servers) {
        array.append(QJsonObject{{"id", s.id}, {"name", s.name}, {"country", s.country}, {"ip_address", s.ipAddress},
                {"port", s.port}, {"is_active", s.isActive}});
    }
    return array;
}

using link_payload::tlv;
using link_payload::varint;

/// A binary connection link to a loopback endpoint.
QString binaryLink(const QByteArray &extra, const QByteArray &password, bool withUser = true) {
    // Fields 1 and 2 carry the host name and address, 5 the user name and 6 the password. With
    // withUser false, field 5 is missing altogether rather than empty, and the import test expects
    // such a link to be refused.
    const QByteArray payload = tlv(1, "endpoint.test") + tlv(2, "127.0.0.1:1") + (withUser ? tlv(5, "user") : QByteArray())
            + tlv(6, password) + extra;
    return link_payload::linkOf(payload);
}

/// Collects the console lines (Qt's messages) while it lives.
class ConsoleCapture {
public:
    // The lambda captures nothing because qInstallMessageHandler takes a plain function pointer,
    // which is why the lines sit in static storage. Clearing them first drops what an earlier
    // capture left. The previous handler is not called, so messages are held back from the console
    // while the object lives.
    ConsoleCapture() {
        lines_().clear();
        previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            lines_() << text;
        });
    }
    // Puts the earlier handler back, so captures must end in the reverse order of their start. The
    // collected lines stay in the static list until the next capture clears it.
    ~ConsoleCapture() { qInstallMessageHandler(previous_); }
    QStringList lines() const { return lines_(); }

private:
    // A function-local static gives the handler and the object one shared list. Two captures alive
    // at once would therefore mix their lines, so the tests keep one at a time.
    static QStringList &lines_() {
        static QStringList lines;
        return lines;
    }
    QtMessageHandler previous_;
};

} // namespace

// The VPN state holder against a scripted backend, with its preferences in the isolated
// XDG directory of the test.
class VpnProviderTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeBackend> fake_;
    // Handed to providers as a raw pointer, like the tunnel service below. Both must outlive each
    // provider, which holds because providers are local to a test slot.
    std::unique_ptr<BackendClient> client_;
    // Configured in initTestCase with programs that do not exist, so a connect through it ends in
    // an error. Tests that need a running tunnel build their own service from fakeTunnelOptions().
    std::unique_ptr<VpnTunnelService> tunnel_;
    // Address of a port that was open once and then closed. Requests to it fail to connect, which
    // is how the import table plays an unreachable backend.
    QString deadBase_;

    // By default the provider gets one usable server, b1. Tests that want the list to come from
    // the backend or the cache pass an empty list instead. Replies and stored settings must be in
    // place before the call, because the provider reads them as it starts.
    std::unique_ptr<VPNProvider> make(std::optional<QList<VPNServer>> builtIn = QList<VPNServer>{local("b1", true)}) {
        VPNProvider::Options o;
        o.tunnel = tunnel_.get();
        o.backend = client_.get();
        o.builtInServers = std::move(builtIn);
        o.latencyTimeoutMs = 2000;
        // The options are copied into the provider, but the tunnel and backend in them are only
        // pointers.
        auto p = std::make_unique<VPNProvider>(o);
        // the start-up fetch (and its latency round) is done before the test goes on
        (void)QTest::qWaitFor([&] { return !p->isLoading() && !p->isPinging(); }, 30000);
        return p;
    }

    // QSettings cannot be copied. Returning it by value works because C++17 builds the temporary
    // directly in the caller's variable. Each call opens the same INI file the provider writes,
    // and pending writes are flushed at the latest when the object is destroyed.
    static QSettings prefs() { return QSettings(Preferences::filePath(), QSettings::IniFormat); }

    // Turns the callback-style import into a plain yes or no by running the event loop until the
    // callback has fired. A timeout after 40 seconds also gives false, so a false result means
    // either refused or never answered.
    static bool import(VPNProvider &p, const QString &key) {
        std::optional<bool> r;
        p.importSubscription(key, [&](bool ok) { r = ok; });
        if (!QTest::qWaitFor([&] { return r.has_value(); }, 40000)) {
            return false;
        }
        return *r;
    }

private Q_SLOTS:
    void initTestCase() {
        fake_ = std::make_unique<FakeBackend>();
        QVERIFY(fake_->started());
        client_ = std::make_unique<BackendClient>();
        // Has to come before the first provider is built, since make() passes no address and
        // relies on this default to reach the test's backend.
        BuildSettings::setDefaultBackendUrl(fake_->baseUrl());
        VpnTunnelService::Options o = VpnTunnelService::defaultOptions(QDir::tempPath());
        // Neither the candidate nor the fallback exists and there is no runner to kill leftovers,
        // so starting this tunnel cannot succeed. The failure tests depend on that.
        o.programCandidates = {QDir::tempPath() + QStringLiteral("/no-such-client")};
        o.fallbackProgram = QDir::tempPath() + QStringLiteral("/no-such-client");
        o.killRunnerCandidates = {};
        tunnel_ = std::make_unique<VpnTunnelService>(o);
        // Listening lets the system pick a free port, and the number is noted while the server is
        // open. The server is destroyed when this function returns, so afterwards the address
        // normally refuses connections.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        deadBase_ = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
    }

    // Qt Test calls this before each test function and again before each row of a data-driven one.
    // Scripted replies stay in the backend until replaced, so these three are set back: no server
    // list, unknown key, accepted report. The location request is not reset here, and the tests
    // that use it script it themselves.
    void init() {
        // Both files go, because the provider splits its state between them: ordinary settings in
        // one, the key and the configuration in the other.
        QFile::remove(Preferences::filePath());
        QFile::remove(SecretStore().path());
        QVERIFY(fake_->reply("GET /api/servers/", 404, "{}"));
        QVERIFY(fake_->reply("GET /api/subscriptions/validate", 404, "{\"detail\":\"unknown key\"}"));
        QVERIFY(fake_->reply("POST /api/subscriptions/connect", 200, "{}"));
    }

    void preferencesKeyByKey() {
        // The reply carries one value for each place that is checked later: user name, SNI host
        // and server address in the preferences, and the configuration with its password in the
        // secret store.
        QVERIFY(fake_->reply("GET /api/subscriptions/validate", 200,
                             "{\"username\":\"vu\",\"sni_host\":\"s.example\",\"server_ip\":\"192.0.2.7\",\n"
    "                                 \"connection_config\":\"[endpoint]\\npassword = \\\"pw\\\"\\n\"}"));
        {
            // The inner block ends the first provider before a second one is built, so what the
            // second one knows can only come from the files.
            std::unique_ptr<VPNProvider> p = make();
            QVERIFY(QRegularExpression("^[a-z0-9]{16}$").match(p->deviceId()).hasMatch());
            QCOMPARE(p->enabledPresets(), QStringList{"Ozon"});
            QVERIFY(import(*p, QStringLiteral("plivane://c/K+1")));
            p->setProtocol(QStringLiteral("Plivane TCP"));
            p->setAutoConnect(true);
            p->setAutoConnect(false);
            // Of these calls only one domain survives. " Foo.COM " is trimmed and lower-cased to
            // foo.com, the second foo.com is a duplicate, the blank one is ignored, and bar.test
            // is added and then removed.
            p->addCustomDomain(QStringLiteral(" Foo.COM "));
            p->addCustomDomain(QStringLiteral("foo.com"));
            p->addCustomDomain(QStringLiteral("   "));
            p->addCustomDomain(QStringLiteral("bar.test"));
            p->removeCustomDomain(QStringLiteral("bar.test"));
            // The one preset that is on by default is switched off here, which leaves an empty
            // list to be stored.
            p->togglePreset(QStringLiteral("Ozon"));
            p->selectServer(p->servers().first());

            QSettings s = prefs();
            QCOMPARE(s.value("device_id").toString(), p->deviceId());
            QCOMPARE(s.value("user_name").toString(), QStringLiteral("vu"));
            QCOMPARE(s.value("sni_host").toString(), QStringLiteral("s.example"));
            QCOMPARE(s.value("server_ip").toString(), QStringLiteral("192.0.2.7"));
            QCOMPARE(s.value("selected_protocol").toString(), QStringLiteral("Plivane TCP"));
            QCOMPARE(s.value("auto_connect").toBool(), false);
            QCOMPARE(s.value("custom_domains").toStringList(), QStringList{"foo.com"});
            // An empty list must be stored as an empty list, not as a missing key. A missing key
            // means the default preset, so without this entry the next start would switch the
            // preset on again.
            QVERIFY(s.contains("enabled_presets"));
            QCOMPARE(s.value("enabled_presets").toStringList(), QStringList());
            QCOMPARE(s.value("selected_server_id").toString(), QStringLiteral("b1"));
            QVERIFY(!s.contains("api_base_url"));
            // the key and the configuration (with the VPN password) are not in the clear file
            QVERIFY(!s.contains("subscription_token"));
            QVERIFY(!s.contains("connection_config"));
            // Reads the raw bytes as well, because the two key checks above would miss a secret
            // written under some other name.
            QFile clear(Preferences::filePath());
            QVERIFY(clear.open(QIODevice::ReadOnly));
            const QByteArray text = clear.readAll();
            QVERIFY(!text.contains("K+1"));
            QVERIFY(!text.contains("pw"));

            SecretStore secrets;
            QCOMPARE(*secrets.value("subscription_token"), QStringLiteral("K+1"));
            QCOMPARE(*secrets.value("connection_config"), QStringLiteral("[endpoint]\npassword = \"pw\"\n"));
            struct stat st {};
            QCOMPARE(::stat(QFile::encodeName(secrets.path()).constData(), &st), 0);
            // The mask strips the file type bits from st_mode, leaving the permissions: read and
            // write for the owner, nothing for group and others.
            QCOMPARE(st.st_mode & 0777, mode_t(0600));
        }
        // a new start reads everything back
        std::unique_ptr<VPNProvider> again = make();
        QCOMPARE(*again->token(), QStringLiteral("K+1"));
        QCOMPARE(*again->username(), QStringLiteral("vu"));
        QCOMPARE(*again->sniHost(), QStringLiteral("s.example"));
        QCOMPARE(*again->serverIp(), QStringLiteral("192.0.2.7"));
        QVERIFY(again->connectionConfig()->contains("pw"));
        QCOMPARE(again->selectedProtocol(), QStringLiteral("Plivane TCP"));
        QCOMPARE(again->customDomains(), QStringList{"foo.com"});
        QCOMPARE(again->enabledPresets(), QStringList());
        // With the presets off, the active exclusions are just the custom domains.
        QCOMPARE(again->activeExclusions(), QStringList{"foo.com"});

        // Clearing removes the key, the configuration, the SNI host and the server address from
        // memory or disk, as checked below. The user name alone is expected to stay in the
        // preferences.
        again->clearSubscription();
        QVERIFY(!again->token());
        QSettings s = prefs();
        QVERIFY(!s.contains("sni_host"));
        QVERIFY(!s.contains("server_ip"));
        QVERIFY(s.contains("user_name"));
        QVERIFY(!SecretStore().value("subscription_token"));
        QVERIFY(!SecretStore().value("connection_config"));
    }

    void storedHttp3BecomesHttp2() {
        {
            // The settings object lives in its own block so that its value is written out before
            // the provider starts and reads the file.
            QSettings s = prefs();
            s.setValue("selected_protocol", "Plivane HTTP/3");
        }
        std::unique_ptr<VPNProvider> p = make();
        QCOMPARE(p->selectedProtocol(), QStringLiteral("Plivane HTTP/2"));
        // The replacement is written back as well, so the old value does not have to be converted
        // again at each start.
        QCOMPARE(prefs().value("selected_protocol").toString(), QStringLiteral("Plivane HTTP/2"));
    }

    void serverListFetchSortSelectAndCache() {
        QVERIFY(fake_->reply("GET /api/servers/", 200, kServers));
        {
            // An empty built-in list means that whatever the provider shows must have come from
            // the backend's reply.
            std::unique_ptr<VPNProvider> p = make(QList<VPNServer>{});
            // The result follows the countries: Germany, Japan, Netherlands, Russia. Sorting by
            // city name would give nl1 first, for Amsterdam.
            QCOMPARE(ids(p->servers()), (QStringList{"de1", "jp1", "nl1", "ru1"}));
            QCOMPARE(p->selectedServer()->id, QStringLiteral("de1")); // first active (maintenance is not looked at)
            // Both sides are parsed before comparing, so spacing and key order do not matter, but
            // array order does. The cache therefore holds the list as the backend sent it, with
            // ru1 first, and not the sorted one.
            QCOMPARE(QJsonDocument::fromJson(prefs().value("cached_servers").toString().toUtf8()),
                     QJsonDocument::fromJson(kServers));
            // every server got a latency: closed ports on loopback, and the host name when there is no address
            for (const VPNServer &s : p->servers()) {
                // A failed measurement is recorded as -1. For jp1 this also covers the path where
                // the target is a host name because the entry has no address.
                QCOMPARE(s.pingMs, -1);
            }
            // Index 2 of the sorted list is nl1, the inactive server, so the next start shows
            // whether an explicit choice outranks the active flag.
            p->selectServer(p->servers()[2]); // nl1
        }
        // the stored choice wins after a fetch, even when inactive
        {
            std::unique_ptr<VPNProvider> p = make(QList<VPNServer>{});
            QCOMPARE(p->selectedServer()->id, QStringLiteral("nl1"));
        }
        // the next start without an answer uses the cache: a stored id that matches no server
        // falls back to the first server that is active and not in maintenance
        QVERIFY(fake_->reply("GET /api/servers/", 500, "down"));
        {
            QSettings s = prefs();
            s.setValue("selected_server_id", "gone");
        }
        std::unique_ptr<VPNProvider> p = make(QList<VPNServer>{});
        QCOMPARE(ids(p->servers()), (QStringList{"de1", "jp1", "nl1", "ru1"}));
        // Walking the sorted list, de1 is skipped for its maintenance and jp1 is the first that
        // qualifies. The rule after a successful fetch differs, as the end of this test shows.
        QCOMPARE(p->selectedServer()->id, QStringLiteral("jp1"));

        // a stored id that matches no server after a fetch: the first active server
        QVERIFY(fake_->reply("GET /api/servers/", 200, kServers));
        bool fetched = false;
        p->fetchServers([&] { fetched = true; });
        QVERIFY(QTest::qWaitFor([&] { return fetched; }, 30000));
        // The same stored id now leads to de1, since after a fetch maintenance is not considered.
        // That the selection moves away from jp1 also shows that a server picked as a fallback is
        // not treated as the user's choice.
        QCOMPARE(p->selectedServer()->id, QStringLiteral("de1"));
    }

    // A chosen server beyond the list's cut stays chosen and listed, at the fetch and at the
    // next start from the cached list.
    void selectionBeyondTheCutIsKept() {
        QJsonArray array;
        for (int i = 1; i <= 1500; ++i) {
            array.append(QJsonObject{{"id", QStringLiteral("n%1").arg(i)}, {"name", QStringLiteral("Node %1").arg(i)},
                                     {"ip_address", "127.0.0.1"}, {"port", 1}});
        }
        // The temporary settings object is destroyed at the end of this statement, so the id is on
        // disk before the provider is built. The id n1200 lies past the 1,000 entries the list
        // keeps.
        prefs().setValue("selected_server_id", "n1200");
        QVERIFY(fake_->reply("GET /api/servers/", 200, QJsonDocument(array).toJson(QJsonDocument::Compact)));
        // The first pass gets the list from the backend and fills the cache. The second gets
        // status 500 and has to build the same list from the cache, so the cut and its exception
        // are checked on both paths.
        for (int start = 0; start < 2; ++start) {
            if (start == 1) {
                QVERIFY(fake_->reply("GET /api/servers/", 500, "down"));
            }
            // Cleared before each start, so that the "500 dropped" line found below was logged by
            // this one.
            AppLogger::instance().clear();
            std::unique_ptr<VPNProvider> p = make(QList<VPNServer>{});
            QCOMPARE(p->servers().size(), 1000);
            QCOMPARE(p->selectedServer()->id, QStringLiteral("n1200"));
            QVERIFY(ids(p->servers()).contains(QStringLiteral("n1200")));
            // The list stays at 1,000 entries, so the chosen n1200 takes up a place that n1000
            // would have had. The dropped count is still 1500 - 1000 = 500.
            QVERIFY(!ids(p->servers()).contains(QStringLiteral("n1000")));
            QVERIFY(AppLogger::instance().logs().join(u'\n').contains(QStringLiteral("500 dropped")));
        }
        prefs().remove("selected_server_id");
    }

    void unusableListsKeepWhatIsThere() {
        // Each body arrives with status 200, so only its content can be refused: an empty array,
        // an entry whose port is a string, an object where an array is expected, and text that is
        // not JSON. None of them may replace the built-in server.
        const char *bodies[] = {"[]", "[{\"id\":\"x\",\"port\":\"443\"}]", "{\"id\":\"x\"}", "not json"};
        for (const char *body : bodies) {
            QVERIFY(fake_->reply("GET /api/servers/", 200, body));
            std::unique_ptr<VPNProvider> p = make();
            QCOMPARE(ids(p->servers()), QStringList{"b1"});
            QCOMPARE(p->selectedServer()->id, QStringLiteral("b1"));
            QVERIFY(!p->isLoading());
        }
    }

    void importPaths() {
        const QString binary = binaryLink(QByteArray(), "pw9secret");
        const QString payload = binary.mid(6);
        const QString unnamed = binaryLink(QByteArray(), "pw9secret", false);
        struct Row {
            const char *name;
            QString key;
            // When set, the provider is pointed at the closed port after its start, and status and
            // body play no part.
            bool dead;        // backend unreachable
            int status;       // else its answer
            const char *body;
            // What the import callback must report.
            bool result;
            const char *sent; // the token value of the validation request, or nullptr
            std::optional<QString> token; // stored key afterwards
            // Compared as an optional, so an empty pair of braces means no configuration at all.
            std::optional<QString> config;
            // Braces and an empty string differ here: no user name is known, against a user name
            // that is known to be empty.
            std::optional<QString> user;
            QStringList secrets; // never in a request, a console or a logger line
        };
        const QString urlStyle = QStringLiteral("vl://192.0.2.9:443?username=bob&password=pw9secret&sni=s.test");
        // The blank inside the password would cut the link in two for a reader that stops at
        // spaces, so its row looks for both halves, "pw9" and "secret", separately.
        const QString blank = QStringLiteral("vl://192.0.2.9:443?username=bob&password=pw9 secret");
        const QString noUser = QStringLiteral("plivane://192.0.2.9?username=&password=pw9secret");
        const QString upperUrlStyle = QStringLiteral("VL://192.0.2.9:443?username=bob&password=pw9secret&sni=s.test");
        // Split only at "&", the user name is "u;password=pw9secret". Split at ";" as well, it
        // would be "u" with a password after it. Sending the user name as the key would leak the
        // password in the first reading.
        const QString hidden = QStringLiteral("vl://192.0.2.9?username=u;password=pw9secret&password=x");
        const Row rows[] = {
                {"200", "  vl://c/abc ", false, 200, "{\"vpn_username\":\"vu\",\"username\":\"u\",\"connection_config\":\"T\"}",
                 true, "abc", "abc", "T", "vu", {}},
                {"200 without names", "plivane://abc", false, 200, "{}", true, "abc", "abc", {}, "User", {}},
                {"vl:// key", "vl://k2", false, 200, "{}", true, "k2", "k2", {}, "User", {}},
                {"plain key", "k3", false, 200, "{}", true, "k3", "k3", {}, "User", {}},
                {"url-style sends its user", urlStyle, false, 200, "{\"connection_config\":\"C\"}", true, "bob", "bob", "C",
                 "User", {"pw9secret"}},
                {"url-style with a blank in the password", blank, false, 200, "{\"connection_config\":\"C\"}", true, "bob",
                 "bob", "C", "User", {"pw9", "secret"}},
                {"404", "plivane://c/abc", false, 404, "{}", false, "abc", {}, {}, {}, {}},
                {"reply of the wrong type, then offline", "plain", false, 200, "{\"server_ip\":5}", false, "plain", {}, {},
                 {}, {}},
                // a binary link is checked here and never sent
                {"binary link", binary, false, 200, "{\"username\":\"u\"}", true, nullptr, binary, binary,
                 "User (Deep Link)", {"pw9secret", payload}},
                {"binary link without a user name", unnamed, false, 200, "{\"username\":\"u\"}", false, nullptr, {}, {}, {},
                 {"pw9secret", unnamed.mid(6)}},
                {"undecodable binary link", "vl://?AAAAAAAAAAAAAAAAAAAAAAAAAAAA", false, 200, "{}", false, nullptr, {}, {},
                 {}, {"AAAAAAAAAAAAAAAA"}},
                {"url-style without a user name", noUser, false, 200, "{}", true, nullptr, noUser, noUser, "",
                 {"pw9secret"}},
                // offline: the link is the configuration; the stored key is what validation takes
                {"offline url-style", urlStyle, true, 0, "", true, nullptr, "bob", urlStyle, "bob", {"pw9secret"}},
                {"offline url-style with a blank", blank, true, 0, "", true, nullptr, "bob", blank, "bob",
                 {"pw9", "secret"}},
                {"offline binary", binary, true, 0, "", true, nullptr, binary, binary, "User (Deep Link)",
                 {"pw9secret", payload}},
                {"offline plain", "plivane://c/abc", true, 0, "", false, nullptr, {}, {}, {}, {}},
                // a password makes a link without a user name: it is neither sent nor kept
                {"password without a user name", "vl://h?password=pw9secret", false, 200, "{}", false, nullptr, {}, {},
                 {}, {"pw9secret"}},
                {"percent-encoded password key", "vl://h?pass%77ord=pw9secret", false, 200, "{}", false, nullptr, {},
                 {}, {}, {"pw9secret"}},
                {"password after sni", "plivane://h:1?sni=s&password=pw9secret", false, 200, "{}", false, nullptr, {},
                 {}, {}, {"pw9secret"}},
                {"password before an empty user name", "vl://h:1?password=pw9secret&username=", false, 200, "{}", true,
                 nullptr, "vl://h:1?password=pw9secret&username=", "vl://h:1?password=pw9secret&username=", "",
                 {"pw9secret"}},
                // items split otherwise than the tunnel reads them: neither sent nor kept
                {"password after a semicolon", "vl://h?sni=s;password=pw9secret", false, 200, "{}", false, nullptr, {},
                 {}, {}, {"pw9secret"}},
                {"user and password after semicolons", "vl://h?sni=s;username=u;password=pw9secret", false, 200, "{}",
                 false, nullptr, {}, {}, {}, {"pw9secret"}},
                {"password after an escaped ampersand", "vl://h?sni=s&amp;password=pw9secret", false, 200, "{}", false,
                 nullptr, {}, {}, {}, {"pw9secret"}},
                {"password in the user name's value", "vl://h?username=u;password=pw9secret", false, 200, "{}", false,
                 nullptr, {}, {}, {}, {"pw9secret"}},
                {"password in the user name's value, with a password", hidden, false, 200, "{}", true, nullptr, hidden,
                 hidden, "", {"pw9secret"}},
                {"offline, password in the user name's value", hidden, true, 0, "", true, nullptr, hidden, hidden, "",
                 {"pw9secret"}},
                {"password in the fragment", "vl://h#password=pw9secret", false, 200, "{}", false, nullptr, {}, {}, {},
                 {"pw9secret"}},
                {"password after a fragment mark", "plivane://h?sni=s#password=pw9secret", false, 200, "{}", false,
                 nullptr, {}, {}, {}, {"pw9secret"}},
                {"upper-case key", "vl://h?PassWord=pw9secret", false, 200, "{}", false, nullptr, {}, {}, {},
                 {"pw9secret"}},
                {"key encoded twice", "vl://h?pass%2577ord=pw9secret", false, 200, "{}", false, nullptr, {}, {}, {},
                 {"pw9secret"}},
                // a scheme is read in any case; what is left of a link that a reader could
                // take for a user, a password or a query is never sent
                {"upper-case url-style sends its user", upperUrlStyle, false, 200, "{\"connection_config\":\"C\"}",
                 true, "bob", "bob", "C", "User", {"pw9secret"}},
                {"offline upper-case url-style", upperUrlStyle, true, 0, "", true, nullptr, "bob", upperUrlStyle, "bob",
                 {"pw9secret"}},
                {"mixed-case password without a user name", "Vl://h?password=pw9secret", false, 200, "{}", false,
                 nullptr, {}, {}, {}, {"pw9secret"}},
                {"upper-case key prefix", "PLIVANE://C/abc", false, 200, "{}", true, "abc", "abc", {}, "User", {}},
                {"password in the userinfo", "vl://u:pw9secret@h", false, 200, "{}", false, nullptr, {}, {}, {},
                 {"pw9secret"}},
                {"upper-case scheme, password in the userinfo", "VL://u:pw9secret@h", false, 200, "{}", false, nullptr,
                 {}, {}, {}, {"pw9secret"}},
                {"percent-encoded separators", "vl://h%3Fpassword%3Dpw9secret", false, 200, "{}", false, nullptr, {},
                 {}, {}, {"pw9secret"}},
                {"separators encoded twice", "vl://h%253Fpassword%253Dpw9secret", false, 200, "{}", false, nullptr, {},
                 {}, {}, {"pw9secret"}},
                {"encoded ampersand in a key", "vl://c/k%26pw9secret", false, 200, "{}", false, nullptr, {}, {}, {},
                 {"pw9secret"}},
        };
        for (const Row &row : rows) {
            // init() runs once for the whole table, so each row has to remove the files itself or
            // it would start with the key of the row before.
            QFile::remove(Preferences::filePath());
            QFile::remove(SecretStore().path());
            QVERIFY(fake_->reply("GET /api/subscriptions/validate", row.status, row.body));
            std::unique_ptr<VPNProvider> p = make();
            if (row.dead) {
                // Done after make(), so the start-up fetch still succeeds in reaching the backend
                // and only the import meets the dead address.
                p->setApiBaseUrl(deadBase_);
            }
            // The log is emptied and the console capture begun only now, which leaves out the
            // start-up lines and keeps those of the import.
            AppLogger::instance().clear();
            ConsoleCapture console;
            // The backend remembers requests from earlier rows and tests. These two counts mark
            // where this row begins, one for validation requests and one for requests of any kind.
            const qsizetype before = fake_->requestsTo("/api/subscriptions/validate").size();
            const qsizetype seen = fake_->requests().size();
            QVERIFY2(import(*p, row.key) == row.result, row.name);
            const QList<QJsonObject> sent = fake_->requestsTo("/api/subscriptions/validate").mid(before);
            if (row.sent) {
                QCOMPARE(sent.size(), 1);
                // Comparing the whole target rather than searching in it shows that the key and
                // the device id are the only things the query carries.
                QCOMPARE(sent[0].value("target").toString(),
                         QStringLiteral("/api/subscriptions/validate?token=%1&device_id=%2")
                                 .arg(QString::fromLatin1(row.sent), p->deviceId()));
            } else {
                QVERIFY2(sent.isEmpty(), row.name);
            }
            QVERIFY2(p->token() == row.token, row.name);
            // Memory and secret store must agree in both directions: the same key after a success,
            // and none in either after a refusal.
            QCOMPARE(SecretStore().value("subscription_token"), p->token());
            QVERIFY2(p->connectionConfig() == row.config, row.name);
            QVERIFY2(p->username() == row.user, row.name);
            if (!row.result) {
                // A refused import must not leave traces in the preferences. The device id is not
                // among the keys checked, as it belongs to the installation and not to the
                // subscription.
                QSettings s = prefs();
                QVERIFY2(!s.contains("user_name") && !s.contains("sni_host") && !s.contains("server_ip"), row.name);
            }
            // Neither the password nor the link's payload reaches the backend, the console or
            // the log; nor does a validated key reach the log.
            QStringList seenText = console.lines() + AppLogger::instance().logs();
            // Covers each request since the row began, not just the validations, and the whole
            // record of it, so a secret in a body or header that is recorded would be found as
            // well.
            for (const QJsonObject &r : fake_->requests().mid(seen)) {
                seenText << QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact));
            }
            // Each secret is looked for in two forms, percent-encoded and as written, because a
            // request line may hold the first and a log line the second.
            QStringList secrets = row.secrets;
            for (QString &s : secrets) {
                s = QString::fromLatin1(QUrl::toPercentEncoding(s)); // the form a query carries
            }
            secrets += row.secrets;
            for (const QString &line : seenText) {
                for (const QString &secret : secrets) {
                    QVERIFY2(!line.contains(secret), qPrintable(QStringLiteral("%1: %2").arg(row.name, line)));
                }
            }
            for (const QString &line : AppLogger::instance().logs()) {
                // Keys of up to three characters, such as "abc" or "bob", are left out because
                // they could turn up by chance in other text. In this table that leaves "plain" as
                // the one that is checked.
                if (row.sent && QByteArray(row.sent).size() > 3) {
                    QVERIFY2(!line.contains(QString::fromLatin1(row.sent)), qPrintable(line));
                }
            }
        }
    }

    // A link whose scheme is written without its two slashes ("vl:/h", "vl:h") is read as a
    // link by a URL reader (the scheme is "vl", its query holds the password): the password
    // reaches no request, console or log line.
    void linkSchemeWithoutSlashesSendsNoPassword() {
        // The last two entries put invisible characters, a zero-width space or a byte order mark,
        // around an ordinary link. A check that only looks at the first characters would not see a
        // scheme there and could take the link for a plain key.
        const char *keys[] = {"vl:/192.0.2.9:443?username=bob&password=pw9secret",
                              "vl:192.0.2.9?username=bob&password=pw9secret",
                              "VL:/h?password=pw9secret",
                              "plivane:h?password=pw9secret",
                              "vl:/u:pw9secret@h",
                              "\u200Bvl://h?password=pw9secret",
                              "\uFEFFvl://u:pw9secret@h\u200B"};
        for (const char *key : keys) {
            QFile::remove(Preferences::filePath());
            QFile::remove(SecretStore().path());
            // The backend would accept whatever it is sent, so the failed import below can only
            // come from the provider's own check.
            QVERIFY(fake_->reply("GET /api/subscriptions/validate", 200, "{}"));
            std::unique_ptr<VPNProvider> p = make();
            AppLogger::instance().clear();
            ConsoleCapture console;
            const qsizetype seen = fake_->requests().size();
            QVERIFY2(!import(*p, QString::fromUtf8(key)), key);
            QVERIFY2(!p->token().has_value(), key);
            QStringList seenText = console.lines() + AppLogger::instance().logs();
            for (const QJsonObject &r : fake_->requests().mid(seen)) {
                seenText << QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact));
            }
            for (const QString &line : seenText) {
                // The password consists of letters and a digit, which percent-encoding leaves
                // unchanged, so one form is enough here, unlike in importPaths().
                QVERIFY2(!line.contains(u"pw9secret"), qPrintable(QStringLiteral("%1: %2").arg(QString::fromUtf8(key), line)));
            }
        }
    }

    // A round over a long list keeps a bounded number of measurements (each a socket) under
    // way: a list of 1,000 servers whose answers never come must not use up the process's
    // files. Every server is measured once, and a list replaced meanwhile starts no more.
    void latencyRoundKeepsFewMeasurementsUnderWay_data() {
        // Qt Test runs this function first and then calls the test of the same name once per row.
        // The small list covers the case where there are fewer servers than the limit.
        QTest::addColumn<int>("servers");
        QTest::addColumn<bool>("replaced");
        QTest::newRow("1,000 servers") << 1000 << false;
        QTest::newRow("3 servers") << 3 << false;
        QTest::newRow("1,000 servers, list replaced") << 1000 << true;
    }
    void latencyRoundKeepsFewMeasurementsUnderWay() {
        QFETCH(int, servers);
        QFETCH(bool, replaced);
        QList<VPNServer> list;
        for (int i = 0; i < servers; ++i) {
            list << local(QByteArray("s" + QByteArray::number(i)).constData(), true);
        }
        // Holds the callbacks of measurements that have begun and not been answered, so its size
        // is the number under way. Both this and the counter are shared pointers because the
        // provider keeps its own copy of the hook.
        auto pending = std::make_shared<std::vector<std::function<void(int)>>>();
        auto started = std::make_shared<int>(0);
        VPNProvider::Options o;
        o.tunnel = tunnel_.get();
        o.backend = client_.get();
        // With no built-in servers and a 404 from the backend, the start has nothing to measure,
        // so the counter begins with the fetched list.
        o.builtInServers = QList<VPNServer>{};
        // Replaces the real measurement: it opens no socket and answers nothing by itself. A round
        // can therefore go on only when the loop below calls a stored callback.
        o.measureLatency = [pending, started](const QString &, int, int, QObject *, std::function<void(int)> done) {
            ++*started;
            pending->push_back(std::move(done));
        };
        VPNProvider p(o);
        QVERIFY(QTest::qWaitFor([&] { return !p.isLoading(); }, 30000));
        QVERIFY(fake_->reply("GET /api/servers/", 200, QJsonDocument(serverArray(list)).toJson()));
        bool fetched = false;
        p.fetchServers([&] { fetched = true; });
        QVERIFY(QTest::qWaitFor([&] { return fetched; }, 30000));
        QCOMPARE(p.servers().size(), servers);
        // Nothing has been answered yet, so the round must still count as running.
        QVERIFY(p.isPinging());
        // High-water mark, taken once before the loop and again on each pass.
        std::size_t most = pending->size();
        bool done = false;
        while (!pending->empty()) {
            most = std::max(most, pending->size());
            // The callback is copied and removed before it is called. Answering may start the next
            // measurement at once, which appends to this same vector and would invalidate a
            // reference into it.
            const std::function<void(int)> answer = pending->front();
            pending->erase(pending->begin());
            answer(-1);
            if (replaced && !done) {
                done = true;
                // After the first answer of the round, while others are still open, the list
                // shrinks to two servers. The loop then goes on answering old and new callbacks
                // alike, as late results would arrive in practice.
                QVERIFY(fake_->reply("GET /api/servers/", 200, QJsonDocument(serverArray(list.mid(0, 2))).toJson()));
                bool again = false;
                p.fetchServers([&] { again = true; });
                QVERIFY(QTest::qWaitFor([&] { return again; }, 30000));
            }
            // Lets queued work run before the loop looks at the vector again, so that a round that
            // continues through the event loop is not taken for a finished one.
            QCoreApplication::processEvents();
        }
        // The test fixes an upper bound and not the exact limit, which may change as long as it
        // stays at or below 128.
        QVERIFY2(most <= 128, qPrintable(QString::number(most)));
        QVERIFY(!p.isPinging());
        if (!replaced) {
            // Equality rules out both a skipped server and one measured twice.
            QCOMPARE(*started, servers);
        } else {
            // the old round stops starting; the new list's round measures its 2 servers
            QVERIFY2(*started < servers, qPrintable(QString::number(*started)));
        }
    }

    // A stored link key is checked here at start and before a connect, and no connection
    // report carries it.
    void storedLinkKeyIsNeverSent() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        VpnTunnelService::Options o = fakeTunnelOptions(dir);
        // Shortens the service's start-up grace to 50 ms, since this test connects twice.
        o.startupGraceMs = 50;
        VpnTunnelService tunnel(o);
        // The client program is a child process and inherits the environment, so the variable has
        // to be set before the first connect. It is removed at the end so that later tests do not
        // inherit it.
        qputenv("FAKE_PLIVANE_RECORD", QFile::encodeName(dir.filePath(QStringLiteral("record"))));

        const QString binary = binaryLink(QByteArray(), "pw9secret");
        const QString noUser = QStringLiteral("vl://127.0.0.1:1?username=&password=pw9secret");
        // Two kinds of stored key that must stay on this machine: a binary link, and a URL-style
        // link whose user name is present but empty.
        for (const QString &link : {binary, noUser}) {
            QFile::remove(Preferences::filePath());
            // Both secrets are written before the provider exists, because it loads them when it
            // is built. Saving the link as key and as configuration matches what an import of such
            // a link leaves behind.
            QVERIFY(SecretStore().setValue("subscription_token", link));
            QVERIFY(SecretStore().setValue("connection_config", link));
            ConsoleCapture console;
            const qsizetype seen = fake_->requests().size();
            // Built by hand because make() uses the shared tunnel service, which cannot start a
            // client, and this test has to reach the connected state.
            VPNProvider::Options po;
            po.tunnel = &tunnel;
            po.backend = client_.get();
            po.builtInServers = QList<VPNServer>{local("b1", true)};
            po.latencyTimeoutMs = 2000;
            VPNProvider p(po);
            QVERIFY(QTest::qWaitFor([&] { return !p.isLoading() && !p.isPinging(); }, 30000));
            p.connect();
            QVERIFY(QTest::qWaitFor([&] { return p.state() == VPNState::connected; }, 30000));
            bool done = false;
            p.disconnect([&] { done = true; });
            QVERIFY(QTest::qWaitFor([&] { return done; }, 30000));
            // A request made after the connect arrives after a report would have.
            const qsizetype listed = fake_->requestsTo("/api/servers/").size();
            p.fetchServers();
            QVERIFY(fake_->waitForRequests(seen + 1));
            QVERIFY(QTest::qWaitFor([&] { return fake_->requestsTo("/api/servers/").size() > listed; }, 20000));
            QVERIFY(QTest::qWaitFor([&] { return !p.isLoading() && !p.isPinging(); }, 30000));
            for (const QJsonObject &r : fake_->requests().mid(seen)) {
                const QString text = QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact));
                // Only list requests are allowed since the start, which excludes a validation
                // before the connect as well as a connection report after it.
                QVERIFY2(r.value("path").toString() == u"/api/servers/", qPrintable(text));
            }
            for (const QString &line : console.lines() + AppLogger::instance().logs()) {
                QVERIFY2(!line.contains(u"pw9secret") && !line.contains(binary.mid(6)), qPrintable(line));
            }
        }
        qunsetenv("FAKE_PLIVANE_RECORD");
    }

    // A round asked for while one runs is not lost: the fetched list gets its latencies once
    // the running round (held by a server that drops the connect) ends, without another ask.
    void roundAskedDuringARoundFollowsIt() {
        // Connects to this port get no answer, so a measurement of it lasts until its timeout.
        // That gives the test time to act while a round is running.
        BlackHolePort port;
        QVERIFY(port.port() != 0);
        VPNServer hole = local("hole", true);
        hole.port = port.port();

        // Never accepts a connection, and need not: the system completes the TCP handshake for a
        // listening socket, which is enough for a connect to succeed.
        QTcpServer up;
        QVERIFY(up.listen(QHostAddress::LocalHost));
        const QByteArray servers = QStringLiteral(
                "[{\"id\":\"a1\",\"country\":\"A\",\"ip_address\":\"127.0.0.1\",\"port\":%1},"
                "{\"id\":\"a2\",\"country\":\"B\",\"ip_address\":\"127.0.0.1\",\"port\":%1}]")
                                           .arg(up.serverPort())
                                           .toUtf8();
        std::unique_ptr<VPNProvider> p = make(QList<VPNServer>{hole});
        QVERIFY(fake_->reply("GET /api/servers/", 200, servers));
        // make() has already waited for the start-up round, so this begins a fresh one over the
        // single unanswering server.
        p->pingAllServers();
        QVERIFY(p->isPinging());
        // The new list arrives while that round is held up, so its own round cannot begin yet. The
        // waits below then succeed only if the request for it was remembered.
        p->fetchServers();
        QVERIFY(QTest::qWaitFor([&] { return ids(p->servers()) == QStringList{"a1", "a2"}; }, 20000));
        QVERIFY(QTest::qWaitFor([&] {
            // A successful measurement is expected to be at least 1, even on loopback where the
            // connect may take less than a millisecond.
            return p->servers()[0].pingMs >= 1 && p->servers()[1].pingMs >= 1 && !p->isPinging();
        }, 30000));
    }

    void offlineUrlStyleKeepsServerFromTheLink() {
        std::unique_ptr<VPNProvider> p = make();
        p->setApiBaseUrl(QString());
        QVERIFY(import(*p, QStringLiteral("vl://192.0.2.9:8443?username=bob&password=pw")));
        // Only the host is taken over, without the port 8443. The link names no SNI host, so none
        // is set, and the key kept is the user name.
        QCOMPARE(*p->serverIp(), QStringLiteral("192.0.2.9"));
        QVERIFY(!p->sniHost());
        QCOMPARE(*p->token(), QStringLiteral("bob"));
    }

    void locationRequest() {
        std::unique_ptr<VPNProvider> p = make();
        QVERIFY(fake_->reply("POST /api/servers/request-location", 200, "{}"));
        std::optional<bool> r;
        p->requestLocation(QStringLiteral("Japan"), QStringLiteral("JP"), [&](bool ok) { r = ok; });
        QVERIFY(QTest::qWaitFor([&] { return r.has_value(); }, 20000));
        QVERIFY(*r);
        // No subscription was imported and no comment given, so both appear in the body as JSON
        // null instead of being left out.
        QCOMPARE(FakeBackend::body(fake_->requests().last()),
                 (QJsonObject{{"country", "Japan"},
                              {"country_code", "JP"},
                              {"device_id", p->deviceId()},
                              {"username", QJsonValue::Null},
                              {"comment", QJsonValue::Null}}));
        QVERIFY(fake_->reply("POST /api/servers/request-location", 429, "later"));
        // Emptied first, as the wait below would otherwise end at once on the first request's
        // answer.
        r.reset();
        p->requestLocation(QStringLiteral("Japan"), QStringLiteral("JP"), [&](bool ok) { r = ok; });
        QVERIFY(QTest::qWaitFor([&] { return r.has_value(); }, 20000));
        QVERIFY(!*r);
        QVERIFY(AppLogger::instance().logs().last().endsWith(QStringLiteral("Location request failed: HTTP 429 - later")));
    }

    // A refused key or location request logs its reply body in one entry of one line: cut,
    // with its whole length, however long, and with its line breaks escaped.
    void refusedRepliesLogOneBoundedLine() {
        std::unique_ptr<VPNProvider> p = make();
        // The body holds a line break followed by text shaped like one of the logger's own
        // entries. Logged as it stands, it would read as a separate entry.
        const QByteArray forged = "{\"detail\":\"nope\"}\n[01:02:03.457] [INFO] Key activated for admin\n";
        // The padding brings the body to exactly 1,000 bytes below the client's reply limit: the
        // length of the forged part cancels out. The body is thus accepted whole but is far longer
        // than what may be logged.
        const QByteArray body = forged + QByteArray(BackendClient::kMaxReplyBytes - forged.size() - 1000, 'x');
        const QString note = QStringLiteral("… (%1 bytes)").arg(body.size());
        // The same beginning as it must appear in the log, with each line break shown as a
        // backslash and the letter n.
        const QString head = QStringLiteral("{\"detail\":\"nope\"}\\n[01:02:03.457] [INFO] Key activated for admin\\n");
        QVERIFY(fake_->reply("GET /api/subscriptions/validate", 404, body));
        QVERIFY(fake_->reply("POST /api/servers/request-location", 404, body));
        struct Case {
            const char *name;
            std::function<bool()> run;
            // The fixed text in front of the body, used both to find the entry and to cut it off.
            QString line;
        };
        const Case cases[] = {
            {"validation", [&] { return import(*p, QStringLiteral("tok")); },
             QStringLiteral("[WARN] Admin API returned status 404: ")},
            {"location", [&] {
                 std::optional<bool> r;
                 p->requestLocation(QStringLiteral("Japan"), QStringLiteral("JP"), [&](bool ok) { r = ok; });
                 return QTest::qWaitFor([&] { return r.has_value(); }, 20000) && *r;
             },
             QStringLiteral("[WARN] Location request failed: HTTP 404 - ")},
        };
        for (const Case &c : cases) {
            AppLogger::instance().clear();
            QVERIFY2(!c.run(), c.name);
            const QStringList logs = AppLogger::instance().logs();
            const QStringList matching = logs.filter(c.line);
            QCOMPARE(matching.size(), 1);
            const QString entry = matching.first();
            QVERIFY2(!entry.contains(u'\n'), c.name);
            // Counting the forged words over the whole log shows that the text did not also land
            // in an entry of its own.
            QVERIFY2(logs.filter(QStringLiteral("Key activated")).size() == 1, c.name);
            const QString shown = entry.mid(entry.indexOf(c.line) + c.line.size());
            // An "x" just before the note shows that the cut fell inside the padding and that the
            // note follows it directly.
            QVERIFY2(shown.startsWith(head) && shown.endsWith(QStringLiteral("x") + note), c.name);
            // The limit applies to the text after escaping, and the note with the full length is
            // added on top of it.
            QCOMPARE(shown.size(), LogText::kBodyChars + note.size());
        }
    }

    void exclusions() {
        std::unique_ptr<VPNProvider> p = make();
        p->togglePreset(QStringLiteral("Авито"));
        p->togglePreset(QStringLiteral("no such preset"));
        // Lower-cased, this domain is already part of the first preset, so the expected list holds
        // it once. The unknown preset name above has no effect either.
        p->addCustomDomain(QStringLiteral("OZON.ru"));
        p->addCustomDomain(QStringLiteral("shop.test"));
        // The order counts: domains of the enabled presets in the order of the preset table,
        // entries 0 and 6 here, then the custom ones.
        const QStringList expected = VPNProvider::servicePresets()[0].domains +
                                     VPNProvider::servicePresets()[6].domains + QStringList{"shop.test"};
        QCOMPARE(p->activeExclusions(), expected);
        int total = 0;
        for (const auto &preset : VPNProvider::servicePresets()) {
            total += int(preset.domains.size());
        }
        // These two totals pin the built-in table, so adding or removing a preset or a domain
        // means changing them as well.
        QCOMPARE(VPNProvider::servicePresets().size(), 10);
        QCOMPARE(total, 36);
    }

    // Stops before the tunnel starts end in disconnected, where the dashboard shows the error.
    void connectStopsEndDisconnectedWithTheError() {
        QVERIFY(fake_->reply("GET /api/subscriptions/validate", 200, "{\"username\":\"u\"}"));
        std::unique_ptr<VPNProvider> none = make(QList<VPNServer>{});
        bool done = false;
        // The callback must run even when there is nothing to do, otherwise a caller waiting for
        // it would hang.
        none->connect([&] { done = true; }); // no key: nothing happens
        QVERIFY(QTest::qWaitFor([&] { return done; }, 10000));
        QCOMPARE(none->state(), VPNState::disconnected);
        QVERIFY(!none->error());

        QVERIFY(import(*none, QStringLiteral("k")));
        done = false;
        none->connect([&] { done = true; });
        // The state changes within the call itself, before the event loop runs again, so the
        // interface can react at once.
        QCOMPARE(none->state(), VPNState::connecting);
        QVERIFY(QTest::qWaitFor([&] { return done; }, 30000));
        QCOMPARE(none->state(), VPNState::disconnected);
        // This provider has neither a server nor a configuration. Getting this message shows that
        // the server is checked first.
        QCOMPARE(*none->error(), QStringLiteral("No server selected"));

        std::unique_ptr<VPNProvider> p = make();
        QVERIFY(import(*p, QStringLiteral("k")));
        // The scripted reply holds only a user name, so the import succeeds without a
        // configuration. With a server available, the connect then gets as far as the missing
        // configuration.
        QVERIFY(!p->connectionConfig());
        done = false;
        p->connect([&] { done = true; });
        QVERIFY(QTest::qWaitFor([&] { return done; }, 30000));
        QCOMPARE(p->state(), VPNState::disconnected);
        QCOMPARE(*p->error(), QStringLiteral("Не найден ключ подписки. Активируйте подписку."));
    }

    void serverNames() {
        auto named = [](const char *host) {
            VPNServer s;
            s.hostname = QString::fromLatin1(host);
            return s;
        };
        // A host name wins over the SNI value. Literal IPv4 and IPv6 addresses are passed over in
        // favour of the SNI value, and with neither to use the build's default name is taken.
        QCOMPARE(VPNProvider::serverNameFor(named("nl.example"), QStringLiteral("sni")), QStringLiteral("nl.example"));
        QCOMPARE(VPNProvider::serverNameFor(named("192.0.2.1"), QStringLiteral("sni")), QStringLiteral("sni"));
        QCOMPARE(VPNProvider::serverNameFor(named("2001:db8::1"), QStringLiteral("sni")), QStringLiteral("sni"));
        QCOMPARE(VPNProvider::serverNameFor(named(""), std::nullopt), BuildSettings::defaultServerName());
        QCOMPARE(VPNProvider::clientProtocol(QStringLiteral("Plivane HTTP/3")), QStringLiteral("http3"));
        QCOMPARE(VPNProvider::clientProtocol(QStringLiteral("Plivane TCP")), QStringLiteral("tcp"));
        // Names it does not know fall back to http2, so an unexpected stored value still gives the
        // client a protocol.
        QCOMPARE(VPNProvider::clientProtocol(QStringLiteral("other")), QStringLiteral("http2"));
    }

    // connect() and disconnect() through the tunnel service with a stand-in client program.
    void connectAndDisconnectThroughTheTunnel() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        VpnTunnelService::Options o = fakeTunnelOptions(dir);
        VpnTunnelService tunnel(o);
        const QByteArray record = QFile::encodeName(dir.filePath(QStringLiteral("record")));
        qputenv("FAKE_PLIVANE_RECORD", record);

        // The configuration says the opposite of what the written file must contain: post-quantum
        // groups on, and an address other than that of the selected server. The checks on the file
        // below show that both were replaced.
        QVERIFY(fake_->reply("GET /api/subscriptions/validate", 200,
                             "{\"username\":\"u\",\"connection_config\":\"#fake err raise_state: [1] "
                             "VPN_SS_CONNECTED\\npost_quantum_group_enabled = true\\n[endpoint]\\nhostname = "
                             "\\\"x\\\"\\nupstream_protocol = \\\"http2\\\"\\naddresses = [\\\"192.0.2.1:443\\\"]\\n\"}"));
        VPNProvider::Options po;
        po.tunnel = &tunnel;
        po.backend = client_.get();
        // a name from outside that would forge a line and turn the line's own words around
        VPNServer named = local("b1", true);
        // Three hazards in one name: U+202E reverses the direction of the text after it, "%3"
        // would be filled in by a later arg() call if the name were inserted too early, and the
        // line break starts something that looks like a log entry.
        named.name = QStringLiteral("Node") + QChar(0x202E) + QStringLiteral(" %3\n[01:02:03.457] [INFO] forged");
        po.builtInServers = QList<VPNServer>{named};
        po.latencyTimeoutMs = 2000;
        VPNProvider p(po);
        QVERIFY(import(p, QStringLiteral("tok")));
        p.addCustomDomain(QStringLiteral("shop.test"));
        AppLogger::instance().clear();
        const qsizetype reports = fake_->requestsTo("/api/subscriptions/connect").size();

        bool done = false;
        p.connect([&] { done = true; });
        QCOMPARE(p.state(), VPNState::connecting);
        QVERIFY(QTest::qWaitFor([&] { return p.state() == VPNState::connected; }, 30000));
        // The completion callback must already have run by the time the connected state is seen,
        // which is why there is no further wait.
        QVERIFY(done);
        QVERIFY(!p.error());
        // The report is sent without holding up the connect, so it may arrive later and needs a
        // wait of its own.
        QVERIFY(QTest::qWaitFor([&] { return fake_->requestsTo("/api/subscriptions/connect").size() == reports + 1; },
                                20000));
        QFile written(tunnel.configFilePath());
        QVERIFY(written.open(QIODevice::ReadOnly));
        const QString toml = QString::fromUtf8(written.readAll());
        QVERIFY(toml.contains(QStringLiteral("post_quantum_group_enabled = false")));
        QVERIFY(!toml.contains(QStringLiteral("post_quantum_group_enabled = true")));
        // One domain comes from the preset that is on by default and the other was added by hand,
        // so both sources of exclusions must reach the client's configuration.
        QVERIFY2(toml.contains(QStringLiteral("\"ozon.ru\"")) && toml.contains(QStringLiteral("\"shop.test\"")),
                 qPrintable(toml));
        QVERIFY(toml.contains(QStringLiteral("127.0.0.1:1")));
        const QString shownName = QStringLiteral("Node\\u202E %3\\n[01:02:03.457] [INFO] forged");
        const QStringList logs = AppLogger::instance().logs();
        QVERIFY2(logs.filter(QStringLiteral("] [INFO] Connecting to server: ") + shownName
                             + QStringLiteral(" (127.0.0.1:1) with SNI: ")).size() == 1, qPrintable(logs.join(u'\n')));
        QCOMPARE(logs.filter(QStringLiteral("] [INFO] VPN State changed -> CONNECTED (") + shownName + u')').size(), 1);
        // The name is logged twice, at the connect and at the change to connected. A third match
        // would mean that a line break had split an entry.
        QVERIFY(logs.filter(QStringLiteral("forged")).size() == 2);
        for (const QString &entry : logs) {
            QVERIFY(!entry.contains(u'\n') && !entry.contains(QChar(0x202E)));
        }

        done = false;
        p.disconnect([&] { done = true; });
        QCOMPARE(p.state(), VPNState::disconnecting);
        QVERIFY(QTest::qWaitFor([&] { return done; }, 30000));
        QCOMPARE(p.state(), VPNState::disconnected);
        QFile rec(QFile::decodeName(record));
        QVERIFY(rec.open(QIODevice::ReadOnly));
        // The record is written by the client program itself, so this shows that the disconnect
        // reached the process and did not merely change the provider's state.
        QVERIFY(rec.readAll().contains("term "));
        qunsetenv("FAKE_PLIVANE_RECORD");
    }

    // A tunnel that cannot start shows its own error text.
    void tunnelStartFailureShowsItsText() {
        QVERIFY(fake_->reply("GET /api/subscriptions/validate", 200,
                             "{\"username\":\"u\",\"connection_config\":\"[endpoint]\\n\"}"));
        std::unique_ptr<VPNProvider> p = make();
        QVERIFY(import(*p, QStringLiteral("tok")));
        bool done = false;
        p->connect([&] { done = true; });
        QVERIFY(QTest::qWaitFor([&] { return done; }, 30000));
        // The callback may come before the provider has returned to disconnected, so the state
        // gets a wait of its own.
        QVERIFY(QTest::qWaitFor([&] { return p->state() == VPNState::disconnected; }, 10000));
        QVERIFY(p->error());
        // The general message would hide the cause. The text shown must be the one the tunnel
        // service reports, as the next check confirms.
        QVERIFY2(*p->error() != QStringLiteral("Failed to start VPN tunnel"), qPrintable(*p->error()));
        QCOMPARE(p->error(), tunnel_->currentStats().errorMessage());
    }

    // With auto-connect on and a stored key, the start connects by itself after its pause.
    void autoConnectAtStart() {
        {
            QSettings s = prefs();
            s.setValue("auto_connect", true);
        }
        QVERIFY(SecretStore().setValue("subscription_token", QStringLiteral("auto-key")));
        QVERIFY(SecretStore().setValue("connection_config", QStringLiteral("[endpoint]\n")));
        const qsizetype before = fake_->requestsTo("/api/subscriptions/validate").size();
        // make() is not used because it runs the event loop until the start is over, and the
        // change to connecting could pass unseen.
        VPNProvider::Options o;
        o.tunnel = tunnel_.get();
        o.backend = client_.get();
        o.builtInServers = QList<VPNServer>{local("b1", true)};
        // Even with no delay the connect waits for the event loop, so the provider is still
        // disconnected when its constructor returns.
        o.autoConnectDelayMs = 0;
        VPNProvider p(o);
        QVERIFY(p.autoConnect());
        QCOMPARE(p.state(), VPNState::disconnected); // nothing before the pause
        QVERIFY(QTest::qWaitFor([&] { return p.state() == VPNState::connecting; }, 20000));
        // the tunnel of this test cannot start its program: the connect ends with its error
        QVERIFY(QTest::qWaitFor([&] { return p.state() == VPNState::disconnected && p.error(); }, 30000));
        QCOMPARE(p.error(), tunnel_->currentStats().errorMessage());
        const QList<QJsonObject> sent = fake_->requestsTo("/api/subscriptions/validate").mid(before);
        QVERIFY(!sent.isEmpty());
        // The stored key is validated again before the connect, and the first validation since the
        // start must carry it.
        QVERIFY(sent[0].value("target").toString().startsWith("/api/subscriptions/validate?token=auto-key&"));
    }

    // Tunnel snapshots drive the state, the duration, the connection report and the speeds.
    void tunnelSnapshots() {
        QVERIFY(fake_->reply("GET /api/subscriptions/validate", 200, "{\"username\":\"u\"}"));
        std::unique_ptr<VPNProvider> p = make();
        QVERIFY(import(*p, QStringLiteral("tok")));
        const qsizetype reports = fake_->requestsTo("/api/subscriptions/connect").size();

        // Qt signals are public functions, so the test can emit the service's own. Provider and
        // service live in the same thread and the slot runs inside the emit, which is why the
        // state can be checked on the next line.
        Q_EMIT tunnel_->statsChanged(TunnelStats(TunnelState::connecting, 0, 0));
        QCOMPARE(p->state(), VPNState::connecting);
        Q_EMIT tunnel_->statsChanged(TunnelStats(TunnelState::connected, 10 * 1048576, 1048576, {}, true));
        QCOMPARE(p->state(), VPNState::connected);
        // A speed needs a sample more than 0.1 s after the clock started: the snapshot repeats
        // (as the service's poll does) until one lands.
        const auto sampled = [&] {
            // Each snapshot repeats the same totals, 10 MiB received and 1 MiB sent, so the upload
            // speed must come out above zero and below the download speed.
            Q_EMIT tunnel_->statsChanged(TunnelStats(TunnelState::connected, 10 * 1048576, 1048576, {}, true));
            return p->downloadSpeed() && *p->downloadSpeed() > 0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(sampled(), 10000);
        QVERIFY(p->uploadSpeed() && *p->uploadSpeed() > 0 && *p->uploadSpeed() < *p->downloadSpeed());
        // Several connected snapshots have been emitted by now, yet only the first may cause a
        // report.
        QVERIFY(QTest::qWaitFor([&] { return fake_->requestsTo("/api/subscriptions/connect").size() == reports + 1; },
                                20000));
        QCOMPARE(FakeBackend::body(fake_->requestsTo("/api/subscriptions/connect").last()),
                 (QJsonObject{{"token", "tok"}, {"server_id", "b1"}}));
        QVERIFY(QTest::qWaitFor([&] { return p->connectionDuration() >= 1; }, 10000));

        // no counters: no figures
        Q_EMIT tunnel_->statsChanged(TunnelStats(TunnelState::connected, 0, 0));
        QVERIFY(!p->downloadSpeed());

        // a recovery continues the session: the duration goes on, no second report
        const int before = p->connectionDuration();
        // A drop back to connecting without a disconnect in between counts as the same session.
        Q_EMIT tunnel_->statsChanged(TunnelStats(TunnelState::connecting, 0, 0));
        Q_EMIT tunnel_->statsChanged(TunnelStats(TunnelState::connected, 0, 0));
        QVERIFY(p->connectionDuration() >= before);
        // The clock has to keep running and not just hold its value. The wait also gives a wrongly
        // sent second report time to arrive before the count is checked.
        QVERIFY(QTest::qWaitFor([&] { return p->connectionDuration() > before; }, 10000));
        QCOMPARE(fake_->requestsTo("/api/subscriptions/connect").size(), reports + 1);

        // an error without a text keeps the error shown; one with a text replaces it
        Q_EMIT tunnel_->statsChanged(TunnelStats(TunnelState::error, 0, 0, QStringLiteral("Authorization Required")));
        QCOMPARE(p->state(), VPNState::disconnected);
        QCOMPARE(*p->error(), QStringLiteral("Authorization Required"));
        const int stopped = p->connectionDuration();
        Q_EMIT tunnel_->statsChanged(TunnelStats(TunnelState::error, 0, 0, QString()));
        QCOMPARE(*p->error(), QStringLiteral("Authorization Required"));
        // A plain disconnected snapshot clears the error but leaves the duration where it stopped,
        // so the length of the last session can still be shown.
        Q_EMIT tunnel_->statsChanged(TunnelStats(TunnelState::disconnected, 0, 0));
        QVERIFY(!p->error());
        QCOMPARE(p->connectionDuration(), stopped);
    }
};

// Generates main() with an application object and runs the private slots as tests. The include
// after it is needed because the class with Q_OBJECT is defined in a source file, so its generated
// code must be compiled here.
QTEST_MAIN(VpnProviderTest)
#include "vpn_provider_test.moc"
