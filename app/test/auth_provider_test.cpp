/*
 * Drives AuthProvider through its sign-in ways (e-mail code, browser, e-mail link and Facebook)
 * and checks what it sends, reports and stores. One fake backend and one BackendClient live for
 * the whole run, while each test builds its own provider with make() and sets the fakes through
 * the raw pointers that come with it. Results arrive on the event loop, so a test starts an
 * action, waits with qWaitFor until the callback has filled an optional or a flag, and only then
 * compares. Preferences and the browser stub's log and environment are shared by the tests too, so
 * init() resets them before each one.
 */
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "fake_backend.h"
#include "loopback_exchange.h"
#include "providers/auth_provider.h"
#include "services/backend_client.h"
#include "services/build_settings.h"
#include "services/link_source.h"
#include "services/preferences.h"

namespace {

// A scripted authentication service and Facebook login.
class FakeAuthService : public AuthService {
public:
    bool startable = true;
    bool running = false;
    // Only what a test puts here is reported as the current user; the fake sign-ins and signOut
    // leave it unchanged.
    std::optional<AuthUser> user;
    std::optional<AuthUser> emailLinkUser;
    std::optional<AuthUser> facebookUser;
    std::optional<AuthFailure> facebookFailure;
    // Calls in the order made, as "name argument", so that tests can check both that a call
    // happened and what it carried.
    QStringList calls;

    // The outcome follows startable alone. The error text is written only on failure, and only
    // when the caller passed somewhere to put it.
    bool start(QString *error) override {
        running = startable;
        if (!startable && error) {
            *error = QStringLiteral("unreachable");
        }
        return running;
    }
    bool isRunning() const override { return running; }
    std::optional<AuthUser> currentUser() const override { return user; }
    bool isSignInWithEmailLink(const QString &link) const override { return link.startsWith(u"https://auth.test/"); }
    void signInWithEmailLink(const QString &email, const QString &, UserCallback done) override {
        calls << QStringLiteral("emailLink ") + email;
        // The zero timer delivers the answer from the event loop, after this call has returned.
        // With this as context object, a service destroyed before then drops the callback instead
        // of touching freed memory.
        QTimer::singleShot(0, this, [this, done] {
            // emailLinkUser is read when the timer fires, and exactly one side is filled: either
            // the user or the "bad link" failure.
            done(emailLinkUser, emailLinkUser ? std::nullopt : std::optional<AuthFailure>(AuthFailure{true, "bad link"}));
        });
    }
    void signInWithFacebookCredential(const QString &token, UserCallback done) override {
        calls << QStringLiteral("facebook ") + token;
        // User and failure are passed on just as the test set them; nothing here forces exactly
        // one to be present.
        QTimer::singleShot(0, this, [this, done] { done(facebookUser, facebookFailure); });
    }
    void getIdToken(TokenCallback done) override {
        QTimer::singleShot(0, this, [done] { done(QStringLiteral("service-token"), std::nullopt); });
    }
    void signOut(DoneCallback done) override {
        calls << QStringLiteral("signOut");
        QTimer::singleShot(0, this, [done] { done(std::nullopt); });
    }
};

// Answers every login with the result the test has stored and keeps the permissions it was asked
// for. The result is read when the timer fires, so it has to be set before the event loop runs
// again.
class FakeFacebook : public FacebookLogin {
public:
    FacebookLoginResult result;
    void login(const QStringList &permissions, std::function<void(FacebookLoginResult)> done) override {
        permissionsAsked = permissions;
        QTimer::singleShot(0, [this, done] { done(result); });
    }
    QStringList permissionsAsked;
};

struct Raw {
    int status = 0;
    QByteArray head;
};

// One HTTP request on a fresh connection, answered with Connection: close.
Raw rawRequest(quint16 port, const QByteArray &method, const QByteArray &target, const QByteArray &origin = {}) {
    QByteArray req = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // An empty origin leaves the header out altogether, which is a different case from sending the
    // literal origin "null".
    if (!origin.isEmpty()) {
        req += "Origin: " + origin + "\r\n";
    }
    const QByteArray all = loopbackExchange(port, {req + "\r\n"});
    Raw r;
    r.head = all.left(all.indexOf("\r\n\r\n"));
    // In "HTTP/1.1 404 Not Found" the first 9 characters are the version and a space, so the 3
    // from index 9 are "404". An empty reply gives status 0, which matches none of the expected
    // codes.
    r.status = all.mid(9, 3).toInt();
    return r;
}

} // namespace

// Sign-in against a scripted backend, a stand-in xdg-open and a scripted authentication service.
class AuthProviderTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeBackend> fake_;
    std::unique_ptr<BackendClient> client_;
    QTemporaryDir stubLogDir_;
    QString stubLog_;

    // One provider with the objects a test needs to steer it. Members are destroyed in reverse
    // order, so the provider, declared last, goes before the link source whose raw pointer it was
    // given.
    struct Made {
        std::unique_ptr<LinkSource> links = std::make_unique<LinkSource>();
        // Borrowed: ownership moves to the provider with the services. Both fakes' pointers stay
        // null after make(false), so a test without services must not use them.
        FakeAuthService *auth = nullptr;
        FakeFacebook *facebook = nullptr;
        std::unique_ptr<AuthProvider> provider;
    };

    // Builds a provider on the shared client. With services, the raw pointers are taken before the
    // unique_ptrs are moved away, since afterwards those are empty.
    Made make(bool withService = true) {
        Made m;
        SignInServices services = SignInServices::unconnected();
        if (withService) {
            auto auth = std::make_unique<FakeAuthService>();
            auto facebook = std::make_unique<FakeFacebook>();
            m.auth = auth.get();
            m.facebook = facebook.get();
            services.auth = std::move(auth);
            services.facebook = std::move(facebook);
        }
        m.provider = std::make_unique<AuthProvider>(client_.get(), std::move(services), m.links.get());
        return m;
    }

    // Opens the preferences file anew for each look, so checks go by what is stored rather than by
    // the provider's own fields. The value is constructed in place at the caller, as QSettings
    // cannot be copied.
    static QSettings prefs() { return QSettings(Preferences::filePath(), QSettings::IniFormat); }

    QStringList stubLines() {
        QFile f(stubLog_);
        // No log yet means the stub has not run, so waits on the number of lines simply see zero
        // and go on.
        if (!f.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Starts the browser sign-in and returns whether it is pending right after the call; while it
    // is, its port and session id can be read. The callback writes through result, which must
    // therefore outlive the sign-in.
    bool signInWithGoogle(AuthProvider &p, std::optional<bool> *result) {
        p.signInWithGoogle(QStringLiteral("RU"), [result](bool ok) { *result = ok; });
        return p.desktopSignInPending();
    }

private Q_SLOTS:
    void initTestCase() {
        fake_ = std::make_unique<FakeBackend>();
        QVERIFY(fake_->started());
        client_ = std::make_unique<BackendClient>();
        // Set before any provider is made, and after the server has started, because the base URL
        // is the fake's own.
        BuildSettings::setDefaultBackendUrl(fake_->baseUrl());
        QVERIFY(stubLogDir_.isValid());
        stubLog_ = stubLogDir_.filePath(QStringLiteral("xdg-open.log"));
        qputenv("PATH", QByteArray(VELMORA_SOURCE_DIR "/tests/fake_backend:") + qgetenv("PATH"));
        qputenv("PLIVANE_XDG_STUB_LOG", QFile::encodeName(stubLog_));
    }

    // Runs before each test. A leftover identity in the preferences, old log lines or a stub mode
    // set by the previous test would otherwise decide the outcome of the next.
    void init() {
        QFile::remove(Preferences::filePath());
        QFile::remove(stubLog_);
        qputenv("PLIVANE_XDG_STUB_MODE", "record");
        qunsetenv("PLIVANE_XDG_STUB_QUERY");
    }

    void emailCodeSignsInAndHandsOverTheKey() {
        QVERIFY(fake_->reply("POST /api/auth/send-email-code", 200, "{\"success\":true}"));
        const QByteArray verified200 = "{\"success\":true,\"token\":\"plivane://c/K\"}";
        QVERIFY(fake_->reply("POST /api/auth/verify-email-code", 200, verified200));
        Made m = make();
        std::optional<bool> sent;
        m.provider->sendEmailCode(QStringLiteral("  Ann@Example.TEST "), fake_->baseUrl(), [&](bool ok) { sent = ok; });
        // Loading has to be on as soon as the call returns, before the event loop has run; once
        // the callback has come it must be off again.
        QVERIFY(m.provider->isLoading());
        QVERIFY(QTest::qWaitFor([&] { return sent.has_value(); }, 20000));
        QVERIFY(*sent);
        QVERIFY(!m.provider->isLoading());
        QCOMPARE(FakeBackend::body(fake_->requests().last()).value("email").toString(), QStringLiteral("ann@example.test"));
        QCOMPARE(*m.provider->infoMessage(), QStringLiteral("Код подтверждения отправлен на ann@example.test"));
        QCOMPARE(prefs().value("email_for_sign_in").toString(), QStringLiteral("ann@example.test"));

        // Two levels: the outer optional tells that the callback ran, the inner one is its result,
        // empty when the verification failed.
        std::optional<std::optional<QJsonObject>> verified;
        m.provider->verifyEmailCode(QStringLiteral("Ann@Example.TEST"), QStringLiteral(" 123456 "), QString(),
                                    QStringLiteral("dev"), [&](std::optional<QJsonObject> r) { verified = r; });
        QVERIFY(QTest::qWaitFor([&] { return verified.has_value(); }, 20000));
        QVERIFY(verified->has_value());
        QCOMPARE((*verified)->value("token").toString(), QStringLiteral("plivane://c/K"));
        // The code is trimmed as well, " 123456 " becoming "123456", and the address is normalised
        // again because it is passed in separately from the first call.
        QCOMPARE(FakeBackend::body(fake_->requests().last()),
                 (QJsonObject{{"email", "ann@example.test"}, {"code", "123456"}, {"device_id", "dev"}}));
        QVERIFY(m.provider->isSignedIn());
        QCOMPARE(m.provider->userDisplayName(), QStringLiteral("ann"));
        QSettings s = prefs();
        // The verify reply names no user, so the address serves as the id and its part before the
        // @, "ann", as the display name.
        QCOMPARE(s.value("auth_user_id").toString(), QStringLiteral("ann@example.test"));
        QCOMPARE(s.value("auth_user_email").toString(), QStringLiteral("ann@example.test"));
        QCOMPARE(s.value("auth_display_name").toString(), QStringLiteral("ann"));
        QCOMPARE(s.value("auth_provider").toString(), QStringLiteral("Email"));
    }

    void emailCodeErrors() {
        // The rows fix which text wins. For sending, "error" goes before "message", and a built-in
        // text is used when both are missing. For verifying, "message" alone is ignored in favour
        // of the built-in text. Another status puts its number into the text, and a 200 whose body
        // is not JSON counts as a network error.
        const struct {
            const char *route;
            int status;
            const char *body;
            const char *error; // prefix of the error text
        } rows[] = {
                {"POST /api/auth/send-email-code", 200, "{\"success\":false,\"message\":\"slow down\"}", "slow down"},
                {"POST /api/auth/send-email-code", 200, "{\"success\":false,\"error\":\"e\",\"message\":\"m\"}", "e"},
                {"POST /api/auth/send-email-code", 200, "{\"success\":false}", "Не удалось отправить код"},
                {"POST /api/auth/send-email-code", 503, "down", "Ошибка сервера при отправке кода (503)"},
                {"POST /api/auth/send-email-code", 200, "<html>", "Ошибка сети при отправке кода: "},
                {"POST /api/auth/verify-email-code", 200, "{\"success\":false,\"message\":\"m\"}",
                 "Неверный или истекший код подтверждения"},
                {"POST /api/auth/verify-email-code", 200, "{\"success\":false,\"error\":\"expired\"}", "expired"},
                {"POST /api/auth/verify-email-code", 400, "{}", "Ошибка проверки кода (400)"},
        };
        // One provider serves all rows. No row's expected text is a prefix of the one before it,
        // so an error left over from the previous row would not pass.
        Made m = make();
        for (const auto &row : rows) {
            QVERIFY(fake_->reply(QString::fromLatin1(row.route), row.status, row.body));
            bool done = false;
            if (QByteArray(row.route).contains("send")) {
                m.provider->sendEmailCode("a@b.test", fake_->baseUrl(), [&](bool ok) {
                    // A failing QVERIFY returns only from this lambda. done then stays false, and
                    // the wait below runs out and fails the test as well.
                    QVERIFY(!ok);
                    done = true;
                });
            } else {
                m.provider->verifyEmailCode("a@b.test", "1234", fake_->baseUrl(), "d", [&](auto r) {
                    QVERIFY(!r);
                    done = true;
                });
            }
            QVERIFY(QTest::qWaitFor([&] { return done; }, 20000));
            // Compared by prefix, because the network error goes on with details after the colon;
            // the body is printed to tell which row failed.
            QVERIFY2(m.provider->error() && m.provider->error()->startsWith(QString::fromUtf8(row.error)), row.body);
            QVERIFY(!m.provider->isSignedIn());
            QVERIFY(!m.provider->isLoading());
        }
        // The address is remembered only after a successful send, and no row has one.
        QVERIFY(!prefs().contains("email_for_sign_in"));
    }

    // The stand-in browser calls the loopback callback with the page's session.
    void browserSignInByCallback() {
        // Set before the sign-in starts, since the stub is a separate process that takes its
        // environment from this one at launch.
        qputenv("PLIVANE_XDG_STUB_MODE", "callback");
        Made m = make();
        std::optional<bool> result;
        QVERIFY(signInWithGoogle(*m.provider, &result));
        const quint16 port = m.provider->desktopSignInPort();
        const QString session = m.provider->desktopSessionId();
        // The session id is "desk_", 39 digits, "_" and the loopback port, so with port 40123 it
        // ends in "_40123".
        QVERIFY(QRegularExpression(QStringLiteral("^desk_\\d{39}_%1$").arg(port)).match(session).hasMatch());
        // Waits for both events: the provider can finish before the stub process has written the
        // status it received, and reading the log at once could find one line.
        QVERIFY(QTest::qWaitFor([&] { return result.has_value() && stubLines().size() == 2; }, 30000));
        QVERIFY(*result);
        QCOMPARE(*m.provider->authMethod(), QStringLiteral("Google"));
        QCOMPARE(*m.provider->savedUserId(), QStringLiteral("u-1"));
        QCOMPARE(*m.provider->savedEmail(), QStringLiteral("ann@example.test"));
        QCOMPARE(*m.provider->savedName(), QStringLiteral("Ann"));
        QCOMPARE(prefs().value("auth_user_id").toString(), QStringLiteral("u-1"));
        QVERIFY(!m.provider->isLoading());
        const QStringList lines = stubLines();
        QCOMPARE(lines.size(), 2);
        // The language given as "RU" reaches the page address in lower case. The port is filled in
        // by a second arg() because the form with several arguments takes strings only.
        QCOMPARE(lines[0], QStringLiteral("URL %1/google_auth.html?session=%2&port=%3&lang=ru")
                                   .arg(fake_->baseUrl(), session)
                                   .arg(port));
        QCOMPARE(lines[1], QStringLiteral("STATUS 200"));
        // the loopback server is gone
        QTcpSocket probe;
        // The port was read while the sign-in was pending; a refused connection now shows that
        // nothing listens there any more.
        probe.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(!probe.waitForConnected(5000));
    }

    // A browser that cannot be opened ends the sign-in with an error that names no other
    // system than this one.
    void browserThatCannotOpenFails() {
        const QByteArray path = qgetenv("PATH");
        // With this PATH no xdg-open can be found, not even the stub.
        qputenv("PATH", "/nonexistent");
        Made m = make();
        std::optional<bool> result;
        m.provider->signInWithGoogle(QStringLiteral("RU"), [&](bool ok) { result = ok; });
        // Restored before the first check, since a failing QVERIFY returns from the test and would
        // leave later tests with the broken PATH. The test thus also relies on the lookup
        // happening inside the call above.
        qputenv("PATH", path);
        QVERIFY(QTest::qWaitFor([&] { return result.has_value(); }, 30000));
        QVERIFY(!*result);
        QVERIFY(m.provider->error());
        QVERIFY2(m.provider->error()->startsWith(QStringLiteral("Ошибка авторизации Google: xdg-open")),
                 qPrintable(*m.provider->error()));
        QVERIFY(!m.provider->error()->contains(QStringLiteral("Windows")));
        QVERIFY(!m.provider->desktopSignInPending());
    }

    void loopbackAcceptsOnlyItsSessionAndTheBackendOrigin() {
        qputenv("PLIVANE_XDG_STUB_MODE", "wrong-session");
        Made m = make();
        // A minute, so that the sign-in is still pending after the wait of up to 30 seconds below
        // and the raw requests that follow.
        m.provider->setDesktopSignInTimeout(60000);
        std::optional<bool> result;
        QVERIFY(signInWithGoogle(*m.provider, &result));
        const quint16 port = m.provider->desktopSignInPort();
        // Two lines mean the stub has logged the address and the answer to its call with a wrong
        // session.
        QVERIFY(QTest::qWaitFor([&] { return stubLines().size() == 2; }, 30000));
        QCOMPARE(stubLines()[1], QStringLiteral("STATUS 404"));

        const QByteArray backendOrigin = fake_->baseUrl().toUtf8();
        Raw preflight = rawRequest(port, "OPTIONS", "/callback", backendOrigin);
        QCOMPARE(preflight.status, 200);
        QVERIFY(preflight.head.contains("Access-Control-Allow-Origin: " + backendOrigin));
        QVERIFY(preflight.head.contains("Access-Control-Allow-Private-Network: true"));
        // Another site, the literal "null" and no origin at all still get a 200, but without any
        // Access-Control header, and it is the missing header that makes a browser refuse the page
        // access.
        for (const QByteArray &origin : {QByteArray("https://evil.test"), QByteArray("null"), QByteArray()}) {
            Raw foreign = rawRequest(port, "OPTIONS", "/callback", origin);
            QCOMPARE(foreign.status, 200);
            QVERIFY2(!foreign.head.contains("Access-Control"), foreign.head.constData());
        }
        const QByteArray session = QUrl::toPercentEncoding(m.provider->desktopSessionId());
        // Each target misses one thing: the right session (though its port suffix is correct), a
        // session at all, or the right path. They are sent with the backend's origin, so the 404
        // cannot come from the origin.
        const QByteArray targets[] = {
                "/callback?session=desk_1_" + QByteArray::number(port) + "&email=x%40y.test",
                "/callback?email=x%40y.test",
                "/other?session=" + session + "&email=x%40y.test",
        };
        for (const QByteArray &target : targets) {
            QCOMPARE(rawRequest(port, "GET", target, backendOrigin).status, 404);
        }
        // Refused requests must not use up the sign-in: it stays pending and can still be
        // completed by the right one.
        QVERIFY(m.provider->desktopSignInPending());
        QVERIFY(!m.provider->isSignedIn());

        // the right session completes it, whichever page sent it
        Raw ok = rawRequest(port, "GET", "/callback?session=" + session + "&user_id=u-9", "https://evil.test");
        QCOMPARE(ok.status, 200);
        QVERIFY(!ok.head.contains("Access-Control"));
        QVERIFY(QTest::qWaitFor([&] { return result.has_value(); }, 20000));
        QVERIFY(*result);
        QCOMPARE(*m.provider->savedUserId(), QStringLiteral("u-9"));
        // The callback carried no e-mail, so the user id stands in for it.
        QCOMPARE(*m.provider->savedEmail(), QStringLiteral("u-9"));
    }

    void browserSignInByPoll() {
        // Answers served in turn. "Not authenticated", a server error and an authenticated reply
        // with empty identity fields must each leave the polling running; only the fourth, with
        // user id "u-7", ends it. The stub stays in the "record" mode from init(), so the identity
        // has to come from the poll.
        QVERIFY(fake_->route("GET /api/auth/desktop-session",
                             {QJsonObject{{"status", 200}, {"body", "{\"authenticated\":false}"}},
                              QJsonObject{{"status", 500}, {"body", "oops"}},
                              QJsonObject{{"status", 200},
                                          {"body", "{\"authenticated\":true,\"email\":\"\",\"user_id\":\"\",\"id_token\":\"\"}"}},
                              QJsonObject{{"status", 200}, {"body", "{\"authenticated\":true,\"user_id\":\"u-7\",\"name\":\"Bo\"}"}}}));
        // The backend's request log spans all tests, so polls made earlier are skipped by their
        // count.
        const qsizetype before = fake_->requestsTo("/api/auth/desktop-session").size();
        Made m = make();
        std::optional<bool> result;
        QVERIFY(signInWithGoogle(*m.provider, &result));
        const QString session = m.provider->desktopSessionId();
        QVERIFY(QTest::qWaitFor([&] { return result.has_value(); }, 60000));
        QVERIFY(*result);
        QCOMPARE(*m.provider->savedUserId(), QStringLiteral("u-7"));
        QCOMPARE(*m.provider->savedEmail(), QStringLiteral("u-7"));
        QCOMPARE(*m.provider->savedName(), QStringLiteral("Bo"));
        const QString target = QStringLiteral("/api/auth/desktop-session?session_id=") +
                               QString::fromLatin1(QUrl::toPercentEncoding(session));
        int polls = 0;
        for (const QJsonObject &r : fake_->requestsTo("/api/auth/desktop-session").mid(before)) {
            // Only requests with exactly this session id count, which keeps out a late poll of
            // another sign-in.
            polls += r.value("target").toString() == target ? 1 : 0;
        }
        QCOMPARE(polls, 4); // the fourth answer completes it; no poll after that
        // The backend outlives this test, so the route is overwritten to leave no authenticated
        // answer for later browser sign-ins that expect none from the poll.
        QVERIFY(fake_->route("GET /api/auth/desktop-session", {QJsonObject{{"status", 404}}}));
    }

    // Qt Test pairs this with the test of the same name and runs that once per row, with init()
    // before each run.
    void signInEndsWithoutIdentity_data() {
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<QByteArray>("query");
        QTest::newRow("time-out") << QByteArray("record") << QByteArray();
        // A callback with a token but neither user id nor e-mail does not identify anyone, so it
        // ends with the same error as silence.
        QTest::newRow("id token only") << QByteArray("callback") << QByteArray("id_token=t");
    }
    void signInEndsWithoutIdentity() {
        QFETCH(QByteArray, mode);
        QFETCH(QByteArray, query);
        qputenv("PLIVANE_XDG_STUB_MODE", mode);
        qputenv("PLIVANE_XDG_STUB_QUERY", query);
        Made m = make();
        // Shortened to 2 seconds so that the time-out row ends well within the 30 second wait.
        m.provider->setDesktopSignInTimeout(2000);
        std::optional<bool> result;
        QVERIFY(signInWithGoogle(*m.provider, &result));
        const quint16 port = m.provider->desktopSignInPort();
        QVERIFY(QTest::qWaitFor([&] { return result.has_value(); }, 30000));
        QVERIFY(!*result);
        QCOMPARE(*m.provider->error(), QStringLiteral("Авторизация отменена или истекло время ожидания."));
        QVERIFY(!m.provider->isSignedIn());
        QVERIFY(!m.provider->isLoading());
        QVERIFY(!m.provider->desktopSignInPending());
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(!probe.waitForConnected(5000));
    }

    void oauthLinkNeedsThePendingSession() {
        Made m = make();
        // Nothing but the construction in make() has run so far, so the provider starts the
        // service while it is being built.
        QVERIFY(m.auth->running);
        int successes = 0;
        m.provider->setOnEmailLoginSuccess([&] { ++successes; });
        // No sign-in is pending, so there is no session this link could match. The same link is
        // tried again below while one is pending, and is ignored there too because the id differs.
        m.provider->handleSignInLink(QStringLiteral("plivane://oauth?session=desk_1_2&email=a%40b.test"));
        QVERIFY(!m.provider->isSignedIn());

        std::optional<bool> result;
        QVERIFY(signInWithGoogle(*m.provider, &result));
        m.provider->handleSignInLink(QStringLiteral("plivane://oauth?session=desk_1_2&email=a%40b.test"));
        QVERIFY(!m.provider->isSignedIn());
        // The "%40" also reads as a place marker to arg(), but one call fills only the lowest
        // number, here %1, so the encoded @ stays intact.
        m.provider->handleSignInLink(QStringLiteral("plivane://oauth?session=%1&email=a%40b.test")
                                 .arg(QString::fromLatin1(QUrl::toPercentEncoding(m.provider->desktopSessionId()))));
        QVERIFY(m.provider->isSignedIn());
        QCOMPARE(*m.provider->savedName(), QStringLiteral("a"));
        // Three links were handled, yet only the accepted one may report success.
        QCOMPARE(successes, 1);
        // the pending browser sign-in ends with it instead of running into its time-out
        QVERIFY(QTest::qWaitFor([&] { return result.has_value(); }, 10000));
        QVERIFY(*result);
        QVERIFY(!m.provider->error());
    }

    void emailLinkBeforeTheCallbackIsSet() {
        {
            // The inner scope closes the settings object, which writes the value out before the
            // provider is made.
            QSettings s = prefs();
            s.setValue("email_for_sign_in", "ann@example.test");
        }
        Made m = make();
        // May be set after make(), since the fake reads it only when it answers the link.
        m.auth->emailLinkUser = AuthUser{"uid-3", "ann@example.test", "Ann"};
        bool handled = false;
        m.provider->handleIncomingLink(QStringLiteral("https://auth.test/link?x=1"), [&] { handled = true; });
        QVERIFY(QTest::qWaitFor([&] { return handled; }, 10000));
        // The link itself carries no address, so the one passed to the service must come from the
        // preferences; it is removed once the sign-in has succeeded.
        QCOMPARE(m.auth->calls, QStringList{"emailLink ann@example.test"});
        QCOMPARE(m.provider->userId(), QStringLiteral("uid-3"));
        QCOMPARE(*m.provider->authMethod(), QStringLiteral("Email"));
        QVERIFY(!prefs().contains("email_for_sign_in"));
        bool ran = false;
        // The sign-in finished with no success callback set. The provider has to keep that success
        // and deliver it to a callback registered later.
        m.provider->setOnEmailLoginSuccess([&] { ran = true; });
        QVERIFY(QTest::qWaitFor([&] { return ran; }, 10000));
    }

    void facebook() {
        Made m = make();
        m.facebook->result = {FacebookLoginResult::Status::Cancelled, QStringLiteral("closed"), std::nullopt};
        std::optional<bool> r;
        m.provider->signInWithFacebook([&](bool ok) { r = ok; });
        QVERIFY(QTest::qWaitFor([&] { return r.has_value(); }, 10000));
        QVERIFY(!*r);
        QCOMPARE(*m.provider->error(), QStringLiteral("Facebook login cancelled or failed: closed"));

        m.facebook->result = {FacebookLoginResult::Status::Success, QString(), QStringLiteral("fb-token")};
        // The service rejects the token with an empty message, so the provider has to supply its
        // own general text.
        m.auth->facebookFailure = AuthFailure{true, QString()};
        // Without the reset the next wait would end at once on the previous attempt's value.
        r.reset();
        m.provider->signInWithFacebook([&](bool ok) { r = ok; });
        QVERIFY(QTest::qWaitFor([&] { return r.has_value(); }, 10000));
        QVERIFY(!*r);
        QCOMPARE(*m.provider->error(), QStringLiteral("Authentication failed."));

        // The failure is cleared as the user is set, because the fake would otherwise pass on
        // both.
        m.auth->facebookFailure.reset();
        m.auth->facebookUser = AuthUser{"fb-1", "f@b.test", "Fay"};
        r.reset();
        m.provider->signInWithFacebook([&](bool ok) { r = ok; });
        QVERIFY(QTest::qWaitFor([&] { return r.has_value(); }, 10000));
        QVERIFY(*r);
        QCOMPARE(m.facebook->permissionsAsked, (QStringList{"email", "public_profile"}));
        QCOMPARE(m.auth->calls.last(), QStringLiteral("facebook fb-token"));
        QCOMPARE(prefs().value("auth_provider").toString(), QStringLiteral("Facebook"));
        QCOMPARE(prefs().value("auth_display_name").toString(), QStringLiteral("Fay"));

        bool out = false;
        m.provider->signOut([&] { out = true; });
        QVERIFY(QTest::qWaitFor([&] { return out; }, 10000));
        QVERIFY(!m.provider->isSignedIn());
        QVERIFY(m.auth->calls.contains("signOut"));
        // Signing out must also clear the stored identity, or a later start would find it again.
        QVERIFY(!prefs().contains("auth_user_id"));
        QVERIFY(!prefs().contains("auth_provider"));
    }

    // Without a reachable service the provider still starts; the ways that need it do nothing.
    void unconnectedServices() {
        {
            QSettings s = prefs();
            // A stored identity from an earlier run, written before make() because the provider
            // looks at it from its start. With no service behind it, it has to be dropped from the
            // provider and from the file.
            s.setValue("auth_user_id", "x");
            s.setValue("auth_user_email", "user.facebook_123@example.test");
            s.setValue("auth_provider", "Facebook");
        }
        Made m = make(false);
        QVERIFY(QTest::qWaitFor([&] { return !m.provider->isSignedIn(); }, 10000));
        QVERIFY(!prefs().contains("auth_user_email"));
        std::optional<bool> r;
        // The callback must still come, with false, and loading must end; a caller waiting for the
        // answer would otherwise hang.
        m.provider->signInWithFacebook([&](bool ok) { r = ok; });
        QVERIFY(QTest::qWaitFor([&] { return r.has_value(); }, 10000));
        QVERIFY(!*r);
        QVERIFY(!m.provider->isLoading());
        std::optional<std::optional<QString>> token;
        m.provider->getIdToken([&](std::optional<QString> t) { token = t; });
        QVERIFY(QTest::qWaitFor([&] { return token.has_value(); }, 10000));
        // The outer optional is set because the callback ran, and the inner one is empty because
        // there is no token.
        QVERIFY(!token->has_value());
    }
};

QTEST_MAIN(AuthProviderTest)
#include "auth_provider_test.moc"
