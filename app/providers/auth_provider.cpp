/*
 * Keeps who is signed in and runs the sign-ins by e-mail code, e-mail link, Facebook and a browser
 * page for Google. The identity comes from the live user of the authentication service or, without
 * one, from values saved in the settings, which the constructor loads before it starts the
 * service. Each sign-in sets the loading flag, ends in an error text or a new identity, and tells
 * observers through notify() and the caller through a callback. The browser sign-in can be
 * answered by a loopback request, a backend poll or an incoming link; these meet in
 * completeDesktop(), where the first one wins.
 */
#include "providers/auth_provider.h"

#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTimer>
#include <QUrlQuery>
#include <QtDebug>

#include "services/app_logger.h"
#include "services/log_text.h"
#include "services/backend_client.h"
#include "services/build_settings.h"
#include "services/link_source.h"
#include "services/loopback_http_server.h"
#include "services/preferences.h"

namespace {

// The keys under which saveAuth() writes and loadSavedAuth() reads the identity. Changing one
// makes the app forget sign-ins already saved.
const QString kUserId = QStringLiteral("auth_user_id");
const QString kUserEmail = QStringLiteral("auth_user_email");
const QString kDisplayName = QStringLiteral("auth_display_name");
const QString kProvider = QStringLiteral("auth_provider");
// The address a code was sent to: written by sendEmailCode(), needed by handleEmailLink() and
// removed once a link has signed the user in.
const QString kEmailForSignIn = QStringLiteral("email_for_sign_in");

// Messages may contain text from servers or links, so they pass through LogText::escaped() first;
// noquote() keeps qInfo() from adding quotes and escapes of its own.
void console(const QString &text) {
    qInfo().noquote() << QStringLiteral("[AuthProvider] ") + LogText::escaped(text);
}

// Tells a key that is missing (nullopt) from one stored with an empty text.
std::optional<QString> readText(QSettings &s, const QString &key) {
    QVariant v = s.value(key);
    if (!v.isValid()) {
        return std::nullopt;
    }
    return v.toString();
}

void storeText(QSettings &s, const QString &key, const std::optional<QString> &value) {
    if (value) {
        s.setValue(key, *value);
    } else {
        // Removing the key makes the next readText() return nullopt again, not an empty text;
        // signOut() relies on this to erase the identity.
        s.remove(key);
    }
}

QString beforeAt(const QString &email) {
    return email.section(QLatin1Char('@'), 0, 0);
}

QString orElse(const QString &a, const QString &b) {
    return a.isEmpty() ? b : a;
}

// A JSON value read as text: "" when absent or null.
QString asText(const QJsonValue &v) {
    if (v.isUndefined() || v.isNull()) {
        return {};
    }
    if (v.isString()) {
        return v.toString();
    }
    // Numbers and booleans become text, so a user id sent as 42 is read as "42".
    return v.toVariant().toString();
}

// The text of the first key present and not null.
std::optional<QString> firstText(const QJsonObject &obj, std::initializer_list<const char *> keys) {
    // The order of the keys is their priority. A key holding an empty string counts as present and
    // ends the search.
    for (const char *k : keys) {
        QJsonValue v = obj.value(QLatin1String(k));
        if (!v.isUndefined() && !v.isNull()) {
            return asText(v);
        }
    }
    return std::nullopt;
}

// The origin (scheme://host[:port]) of an address, lower case.
QString originOf(const QString &address) {
    QUrl url(address);
    QString origin = url.scheme().toLower() + QStringLiteral("://") + url.host().toLower();
    if (url.port() != -1) {
        origin += QLatin1Char(':') + QString::number(url.port());
    }
    return origin;
}

// Draws from the system's cryptographic generator, because the digits become the part of the
// session id that must not be guessed.
QString randomDigits(int count) {
    QString out;
    out.reserve(count);
    for (int i = 0; i < count; ++i) {
        out.append(QLatin1Char(char('0' + QRandomGenerator::system()->bounded(10))));
    }
    return out;
}

// The styles are inline, so the browser needs no second request; the loopback server is closed
// soon after this page is sent.
const QByteArray kSuccessPage =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Plivane VPN</title></head>"
        "<body style=\"background:#0F172A;color:#FFFFFF;font-family:sans-serif;text-align:center;padding-top:80px\">"
        "<h1>Authorization successful!</h1><p>You can return to Plivane VPN.</p></body></html>";

} // namespace

// The state of one browser sign-in. It exists from signInWithGoogle() until finishDesktop() or
// failDesktop() takes it out of desktop_, so a non-null desktop_ means that a sign-in is pending.
struct AuthProvider::DesktopSignIn {
    // Differs for each sign-in. Callbacks carry a copy and compare it, so a late one cannot act on
    // a newer sign-in.
    quint64 generation = 0;
    // Owned by the provider as its QObject parent, not by this struct; endDesktop() closes it and
    // schedules its deletion.
    LoopbackHttpServer *server = nullptr;
    QString sessionId;
    // Both timers are members, so destroying the struct stops them and drops their connections.
    QTimer poll;
    QTimer deadline;
    // Set by the first result; from then on other results are ignored while finishDesktop() waits
    // for its turn in the event loop.
    bool complete = false;
    bool pollInFlight = false;
    // Stays empty if nobody answers, which finishDesktop() reads as cancelled or timed out.
    DesktopResult result;
    std::function<void(bool)> done;
};

AuthProvider::AuthProvider(BackendClient *backend, SignInServices services, LinkSource *links, QObject *parent)
        : QObject(parent)
        , backend_(backend)
        , services_(std::move(services))
        , links_(links)
        , settings_(Preferences::open()) {
    // The saved identity is loaded first, so it is there even when the service cannot be started.
    loadSavedAuth();
    startServices();
    notify();
}

// The server is a child object and is deleted only after the members of this class are gone, while
// its handler uses desktop_. Closing it here ends its listening while desktop_ still exists.
AuthProvider::~AuthProvider() {
    if (desktop_ && desktop_->server) {
        desktop_->server->close();
    }
}

// A live user of the service takes precedence over the saved identity; with neither, the result is
// empty.
QString AuthProvider::userId() const {
    if (currentUser_) {
        return currentUser_->uid;
    }
    return savedUserId_.value_or(QString());
}

QString AuthProvider::userEmail() const {
    if (currentUser_) {
        return currentUser_->email;
    }
    return savedEmail_.value_or(QString());
}

// Takes the first name that is not empty: the live user's, the saved one, the part of the e-mail
// before '@', and finally "User".
QString AuthProvider::userDisplayName() const {
    if (currentUser_ && !currentUser_->displayName.isEmpty()) {
        return currentUser_->displayName;
    }
    if (savedName_ && !savedName_->isEmpty()) {
        return *savedName_;
    }
    QString email = userEmail();
    if (!email.isEmpty()) {
        return beforeAt(email);
    }
    return QStringLiteral("User");
}

void AuthProvider::loadSavedAuth() {
    savedUserId_ = readText(*settings_, kUserId);
    savedEmail_ = readText(*settings_, kUserEmail);
    savedName_ = readText(*settings_, kDisplayName);
    authMethod_ = readText(*settings_, kProvider);
    if (savedEmail_) {
        // A saved address that begins with one of these prefixes is not kept as an identity: the
        // sign-in is dropped.
        for (const char *prefix : {"user.google_", "user.facebook_", "user.apple_"}) {
            if (savedEmail_->startsWith(QLatin1String(prefix))) {
                signOut();
                break;
            }
        }
    }
}

// Without a service, or when it fails to start, this returns early: no links are subscribed, and
// the provider goes on with the saved identity.
void AuthProvider::startServices() {
    AuthService *auth = services_.auth.get();
    if (!auth) {
        console(QStringLiteral("Authentication service unavailable"));
        return;
    }
    // A service that already runs is used as it is.
    if (!auth->isRunning()) {
        QString why;
        if (!auth->start(&why)) {
            console(QStringLiteral("Authentication service not started: ") + why);
            return;
        }
    }
    // Must be set before subscribeLinks(), because handleIncomingLink() ignores e-mail links until
    // it is.
    serviceRunning_ = true;
    currentUser_ = auth->currentUser();
    connect(auth, &AuthService::currentUserChanged, this, [this] {
        currentUser_ = services_.auth->currentUser();
        notify();
    });
    subscribeLinks();
}

void AuthProvider::subscribeLinks() {
    if (!links_) {
        return;
    }
    // The link the app was started with is handled first, then the signal is connected for those
    // that arrive later.
    if (auto initial = links_->initialLink()) {
        if (links_->initialLinkSignsIn()) {
            handleSignInLink(*initial);
        } else {
            handleIncomingLink(*initial);
        }
    }
    // Both connections are stored so that signOut() can cut them.
    linkConnection_ = connect(links_, &LinkSource::linkReceived, this,
                              [this](const QString &link) { handleIncomingLink(link); });
    linkErrorConnection_ = connect(links_, &LinkSource::linkError, this,
                                   [](const QString &error) { console(QStringLiteral("Link error: ") + error); });
}

// A link from the app's start can sign the user in before anyone has set the callback.
// emailLoginSucceeded() then leaves a mark, and the success is delivered here, once.
void AuthProvider::setOnEmailLoginSuccess(std::function<void()> callback) {
    onEmailLoginSuccess_ = std::move(callback);
    if (pendingEmailSuccess_ && onEmailLoginSuccess_) {
        pendingEmailSuccess_ = false;
        // Delivered from the event loop, so the callback does not run inside its own registration.
        // It is checked again there because it may have been replaced or cleared in between.
        QTimer::singleShot(0, this, [this] {
            if (onEmailLoginSuccess_) {
                onEmailLoginSuccess_();
            }
        });
    }
}

void AuthProvider::handleSignInLink(const QString &link) { handleOAuthLink(QUrl(link)); }

// Passes e-mail sign-in links on to the service and ignores others. done is called in either case,
// at once for an ignored link.
void AuthProvider::handleIncomingLink(const QString &link, std::function<void()> done) {
    if (serviceRunning_ && services_.auth->isSignInWithEmailLink(link)) {
        handleEmailLink(link, std::move(done));
        return;
    }
    if (done) {
        done();
    }
}

// Accepts a link only while a browser sign-in is pending, has no result yet, and has the same
// session id as the link. A link without an e-mail is ignored as well, and the sign-in goes on
// waiting.
void AuthProvider::handleOAuthLink(const QUrl &url) {
    QUrlQuery q(url);
    auto value = [&q](const char *key) { return q.queryItemValue(QLatin1String(key), QUrl::FullyDecoded); };
    if (!desktop_ || desktop_->complete || value("session") != desktop_->sessionId) {
        return;
    }
    const QString email = value("email");
    if (email.isEmpty()) {
        return;
    }
    const QString name = value("name");
    const QString uid = value("user_id");
    authMethod_ = QStringLiteral("Google");
    // The e-mail stands in for a missing user id, and its part before '@' for a missing name.
    // finishDesktop() later applies the same fallbacks to the same values, so its second save
    // changes none of these fields.
    savedUserId_ = orElse(uid, email);
    savedEmail_ = email;
    savedName_ = orElse(name, beforeAt(email));
    saveAuth();
    notify();
    if (onEmailLoginSuccess_) {
        onEmailLoginSuccess_();
    }
    // The pending browser sign-in is done as well, rather than ending in its time-out.
    completeDesktop(DesktopResult{QString(), email, name, uid});
}

// Completes the sign-in with the address remembered by sendEmailCode(), since the service needs
// both the address and the link. A link opened where no address was saved ends in an error.
void AuthProvider::handleEmailLink(const QString &link, std::function<void()> done) {
    isLoading_ = true;
    notify();
    std::optional<QString> email = readText(*settings_, kEmailForSignIn);
    // The common ending of each path: clears the loading flag, tells the observers, then calls
    // done. It uses `this` directly, so the asynchronous reply must check self before calling it.
    auto finish = [this, done = std::move(done)] {
        isLoading_ = false;
        notify();
        if (done) {
            done();
        }
    };
    if (!email) {
        error_ = QStringLiteral("Email not found. Please open the link on the same device.");
        finish();
        return;
    }
    // The reply may arrive after the provider is destroyed; the QPointer is null by then and the
    // reply is dropped without calling done.
    QPointer<AuthProvider> self(this);
    services_.auth->signInWithEmailLink(
            *email, link,
            [self, finish = std::move(finish)](std::optional<AuthUser> user, std::optional<AuthFailure> failure) {
                if (!self) {
                    return;
                }
                if (user) {
                    self->currentUser_ = user;
                    self->authMethod_ = QStringLiteral("Email");
                    // The address has served its purpose. After a failure it stays, so another
                    // link can still be tried.
                    self->settings_->remove(kEmailForSignIn);
                    self->settings_->sync();
                    self->emailLoginSucceeded();
                } else {
                    console(QStringLiteral("Error signing in with email link: ") +
                            (failure ? failure->message : QStringLiteral("no user")));
                    self->error_ = QStringLiteral("Failed to sign in with link.");
                }
                finish();
            });
}

void AuthProvider::emailLoginSucceeded() {
    if (onEmailLoginSuccess_) {
        onEmailLoginSuccess_();
    } else {
        // Nobody listens yet: setOnEmailLoginSuccess() delivers the success when a callback is
        // set.
        pendingEmailSuccess_ = true;
    }
}

// Writes all four values together; those without a value have their keys removed.
void AuthProvider::saveAuth() {
    storeText(*settings_, kUserId, savedUserId_);
    storeText(*settings_, kUserEmail, savedEmail_);
    storeText(*settings_, kDisplayName, savedName_);
    storeText(*settings_, kProvider, authMethod_);
    // sync() writes to the file now, so that status() can report a failed write. A failure is only
    // logged: the identity in memory stays in use for this run.
    settings_->sync();
    if (settings_->status() != QSettings::NoError) {
        console(QStringLiteral("Error saving auth: cannot write ") + settings_->fileName());
    }
}

// Signs out in a chain: Google first, then the authentication service, then the local identity. A
// step that fails is logged and the chain goes on, so the local identity is cleared even when a
// remote sign-out fails. Each step checks self, as the provider may be destroyed between them;
// done is not called in that case.
void AuthProvider::signOut(std::function<void()> done) {
    disconnect(linkConnection_);
    disconnect(linkErrorConnection_);
    QPointer<AuthProvider> self(this);
    // The last step, reached from each path. saveAuth() runs after the resets, and so removes the
    // keys from the settings.
    auto clear = [self, done = std::move(done)] {
        if (!self) {
            return;
        }
        self->currentUser_.reset();
        self->savedUserId_.reset();
        self->savedEmail_.reset();
        self->savedName_.reset();
        self->authMethod_.reset();
        self->saveAuth();
        self->notify();
        if (done) {
            done();
        }
    };
    auto signOutService = [self, clear = std::move(clear)]() mutable {
        if (!self) {
            return;
        }
        // With no running service there is nothing to sign out of, so the chain goes straight to
        // the local identity.
        if (!self->serviceRunning_) {
            clear();
            return;
        }
        self->services_.auth->signOut([clear = std::move(clear)](std::optional<AuthFailure> failure) mutable {
            if (failure) {
                console(QStringLiteral("Sign Out error: ") + failure->message);
            }
            clear();
        });
    };
    if (!services_.google) {
        signOutService();
        return;
    }
    services_.google->signOut([signOutService = std::move(signOutService)](std::optional<QString> failure) mutable {
        if (failure) {
            console(QStringLiteral("Sign Out error: ") + *failure);
        }
        signOutService();
    });
}

// Asks the service for the live user's token. Without a live user, or when the service gives none,
// the answer is the token from a browser sign-in or else the saved user id, and nullopt if there
// is neither. done must be callable: it is called without a check.
void AuthProvider::getIdToken(std::function<void(std::optional<QString>)> done) {
    auto fallback = [this]() -> std::optional<QString> {
        if (idToken_) {
            return idToken_;
        }
        return savedUserId_;
    };
    if (!currentUser_ || !serviceRunning_) {
        std::optional<QString> token = fallback();
        // Answered from the event loop, so done does not run before this method has returned. The
        // value is taken now, not when the timer fires.
        QTimer::singleShot(0, this, [done = std::move(done), token] { done(token); });
        return;
    }
    QPointer<AuthProvider> self(this);
    services_.auth->getIdToken(
            [self, fallback, done = std::move(done)](std::optional<QString> token, std::optional<AuthFailure> failure) {
                if (!self) {
                    return;
                }
                if (token) {
                    done(token);
                    return;
                }
                if (failure) {
                    console(QStringLiteral("Failed to get ID token: ") + failure->message);
                }
                // fallback reads members through `this`, which is why the check of self comes
                // first.
                done(fallback());
            });
}

// Asks the backend to mail a code; done receives whether it was sent. An empty baseAddress means
// the built-in backend.
void AuthProvider::sendEmailCode(const QString &address, const QString &baseAddress, std::function<void(bool)> done) {
    isLoading_ = true;
    error_.reset();
    notify();
    const QString email = address.trimmed().toLower();
    const QString base = baseAddress.isEmpty() ? BuildSettings::defaultBackendUrl() : baseAddress;
    backend_->sendEmailCode(base, email, this, [this, email, done = std::move(done)](const BackendReply &reply) {
        bool sent = false;
        QString why;
        std::optional<QJsonObject> obj;
        if (!reply.ok) {
            why = reply.error;
        } else if (reply.status != 200) {
            error_ = QStringLiteral("Ошибка сервера при отправке кода (%1)").arg(reply.status);
        } else if (!(obj = reply.jsonObject(&why))) {
        } else if (obj->value(QLatin1String("success")).toBool(false)) {
            sent = true;
        } else {
            // Prefers the server's own words, "error" before "message", over the fixed text.
            error_ = firstText(*obj, {"error", "message"}).value_or(QStringLiteral("Не удалось отправить код"));
        }
        // A failed request and an unreadable body both leave their reason in why and are reported
        // here, which is why the branch for the unreadable body above is empty. The other failures
        // have set error_ themselves.
        if (!why.isEmpty()) {
            console(QStringLiteral("sendEmailCode error: ") + why);
            error_ = QStringLiteral("Ошибка сети при отправке кода: ") + why;
        }
        if (sent) {
            // Remembered only after the code was sent, so a failed request does not replace an
            // address saved earlier.
            settings_->setValue(kEmailForSignIn, email);
            settings_->sync();
            infoMessage_ = QStringLiteral("Код подтверждения отправлен на ") + email;
        }
        isLoading_ = false;
        notify();
        if (done) {
            done(sent);
        }
    });
}

// Checks the code with the backend. done receives the whole JSON object of a successful reply, for
// the caller to read further fields, and nullopt for any failure.
void AuthProvider::verifyEmailCode(const QString &address, const QString &code, const QString &baseAddress,
                                   const QString &deviceId, std::function<void(std::optional<QJsonObject>)> done) {
    isLoading_ = true;
    error_.reset();
    notify();
    const QString email = address.trimmed().toLower();
    const QString base = baseAddress.isEmpty() ? BuildSettings::defaultBackendUrl() : baseAddress;
    backend_->verifyEmailCode(
            base, email, code.trimmed(), deviceId, this, [this, email, done = std::move(done)](const BackendReply &reply) {
                std::optional<QJsonObject> result;
                QString why;
                std::optional<QJsonObject> obj;
                if (!reply.ok) {
                    why = reply.error;
                } else if (reply.status != 200) {
                    error_ = QStringLiteral("Ошибка проверки кода (%1)").arg(reply.status);
                } else if (!(obj = reply.jsonObject(&why))) {
                } else if (obj->value(QLatin1String("success")).toBool(false)) {
                    // A reply with status 200 is not enough: "success" must be true, and a missing
                    // or non-boolean value counts as false.
                    result = obj;
                } else {
                    error_ = firstText(*obj, {"error"}).value_or(QStringLiteral("Неверный или истекший код подтверждения"));
                }
                if (!why.isEmpty()) {
                    console(QStringLiteral("verifyEmailCode error: ") + why);
                    error_ = QStringLiteral("Ошибка сети при проверке кода: ") + why;
                }
                if (result) {
                    // The identity is stored before notify() below, so observers already see the
                    // new user.
                    authMethod_ = QStringLiteral("Email");
                    // The e-mail itself serves as the user id here; no id is taken from the reply.
                    savedUserId_ = email;
                    savedEmail_ = email;
                    savedName_ = beforeAt(email);
                    saveAuth();
                }
                isLoading_ = false;
                notify();
                if (done) {
                    done(result);
                }
            });
}

// Works in two stages: the Facebook login gives an access token, which the authentication service
// then exchanges for a user. Both services are needed, so without either one the sign-in fails at
// once.
void AuthProvider::signInWithFacebook(std::function<void(bool)> done) {
    isLoading_ = true;
    error_.reset();
    notify();
    QPointer<AuthProvider> self(this);
    // The common ending of both stages; it does nothing once the provider is gone.
    auto finish = [self, done = std::move(done)](bool ok) {
        if (!self) {
            return;
        }
        self->isLoading_ = false;
        self->notify();
        if (done) {
            done(ok);
        }
    };
    if (!serviceRunning_ || !services_.facebook) {
        // Deferred, so the caller gets its answer after this method has returned, not from inside
        // it.
        QTimer::singleShot(0, this, [finish = std::move(finish)] { finish(false); });
        return;
    }
    services_.facebook->login(
            {QStringLiteral("email"), QStringLiteral("public_profile")},
            [self, finish = std::move(finish)](FacebookLoginResult login) mutable {
                if (!self) {
                    return;
                }
                // A login reported as successful but without a token counts as failed, since the
                // next stage cannot run without one.
                if (login.status != FacebookLoginResult::Status::Success || !login.accessToken) {
                    self->error_ = QStringLiteral("Facebook login cancelled or failed: ") + login.message;
                    console(QStringLiteral("Facebook login status: ") +
                            (login.status == FacebookLoginResult::Status::Cancelled ? QStringLiteral("cancelled")
                                                                                    : QStringLiteral("failed")));
                    finish(false);
                    return;
                }
                self->services_.auth->signInWithFacebookCredential(
                        *login.accessToken,
                        [self, finish = std::move(finish)](std::optional<AuthUser> user,
                                                          std::optional<AuthFailure> failure) {
                            if (!self) {
                                return;
                            }
                            if (user) {
                                self->currentUser_ = user;
                                self->authMethod_ = QStringLiteral("Facebook");
                                // Saved as well as kept live, so the next start knows the user
                                // even if the service does not.
                                self->savedUserId_ = user->uid;
                                self->savedEmail_ = user->email;
                                self->savedName_ = user->displayName;
                                self->saveAuth();
                                finish(true);
                                return;
                            }
                            if (failure) {
                                // An error from the service may come with an empty text, which is
                                // replaced by a general one; other failures show their message as
                                // it is.
                                if (failure->fromService) {
                                    self->error_ = orElse(failure->message, QStringLiteral("Authentication failed."));
                                } else {
                                    self->error_ = failure->message;
                                }
                                console(QStringLiteral("Facebook sign-in error: ") + failure->message);
                            }
                            finish(false);
                        });
            });
}

// 0 when no browser sign-in is pending or its server is already closed.
quint16 AuthProvider::desktopSignInPort() const {
    return desktop_ && desktop_->server ? desktop_->server->port() : 0;
}

QString AuthProvider::desktopSessionId() const {
    return desktop_ ? desktop_->sessionId : QString();
}

// Opens the backend's sign-in page in the browser and waits for the result on the loopback server
// and by polling. The order matters: the server must listen first, because its port is part of
// both the session id and the page's address, and the timers start only once the browser was
// launched. done receives false on failure or time-out.
void AuthProvider::signInWithGoogle(const QString &languageCode, std::function<void(bool)> done) {
    // One browser sign-in at a time: a second call is answered with false and leaves the pending
    // one undisturbed.
    if (desktop_) {
        QTimer::singleShot(0, this, [done = std::move(done)] {
            if (done) {
                done(false);
            }
        });
        return;
    }
    // Static, so a number is not used twice, even by another provider.
    static quint64 generations = 0;
    isLoading_ = true;
    error_.reset();
    notify();

    desktop_ = std::make_unique<DesktopSignIn>();
    DesktopSignIn *d = desktop_.get();
    d->generation = ++generations;
    d->done = std::move(done);
    const quint64 generation = d->generation;
    const QString backendOrigin = originOf(BuildSettings::defaultBackendUrl());

    // The handler looks at desktop_ anew for each request and compares the generation, instead of
    // holding the pointer d, which may be freed by then.
    d->server = new LoopbackHttpServer(
            [this, generation, backendOrigin](const LoopbackHttpServer::Request &r) {
                LoopbackHttpServer::Response resp;
                // Only pages of the backend's own origin get the headers that let a script in the
                // browser read the answer. Vary tells caches that the answer depends on the
                // origin.
                if (r.headers.value("origin").toLower() == backendOrigin.toUtf8()) {
                    resp.headers = {{"Access-Control-Allow-Origin", backendOrigin.toUtf8()},
                                    {"Access-Control-Allow-Methods", "GET, OPTIONS, POST"},
                                    {"Access-Control-Allow-Headers", "*"},
                                    {"Access-Control-Allow-Private-Network", "true"},
                                    {"Vary", "Origin"}};
                }
                // A browser's preflight request: it gets the headers above and carries no result,
                // so it is answered before the session check.
                if (r.method == "OPTIONS") {
                    resp.status = 200;
                    return resp;
                }
                auto value = [&r](const char *key) {
                    return r.query.queryItemValue(QLatin1String(key), QUrl::FullyDecoded);
                };
                // A wrong path, a finished sign-in and a wrong session all give the same 404, so
                // the answer does not tell which of them it was.
                if (r.path != u"/callback" || !desktop_ || desktop_->generation != generation ||
                    value("session") != desktop_->sessionId) {
                    resp.status = 404;
                    resp.contentType = "text/plain";
                    resp.body = "Not Found\n";
                    return resp;
                }
                resp.status = 200;
                resp.contentType = "text/html; charset=utf-8";
                resp.body = kSuccessPage;
                // Only records the result: the server is closed later from the event loop, after
                // this response has been returned.
                completeDesktop(DesktopResult{value("id_token"), value("email"), value("name"), value("user_id")});
                return resp;
            },
            this);
    QString why;
    if (!d->server->listen(&why)) {
        // failDesktop() destroys the state d points to, so nothing may touch d after it.
        failDesktop(QStringLiteral("cannot listen on the loopback address: ") + why);
        return;
    }
    const quint16 port = d->server->port();
    const QString middle = randomDigits(39); // about 129 bits
    // With port 40123 the id is "desk_", the 39 digits and "_40123".
    d->sessionId = QStringLiteral("desk_") + middle + QLatin1Char('_') + QString::number(port);
    // The session id lets its holder complete the sign-in: the log gets it without its secret part.
    console(QStringLiteral("Started Desktop OAuth on port %1, session desk_%2..._%1, lang %3")
                    .arg(port)
                    .arg(middle.left(4), languageCode.toLower()));

    const QUrl page = BackendClient::signInPageUrl(BuildSettings::defaultBackendUrl(), d->sessionId, port, languageCode);
    // Started detached: the browser (or whatever xdg-open runs) is never waited for.
    QProcess opener;
    opener.setProgram(QStringLiteral("xdg-open"));
    // Fully encoded and passed as an argument of its own, with no shell in between, so characters
    // such as '&' in the address have no special meaning.
    opener.setArguments({page.toString(QUrl::FullyEncoded)});
    opener.setStandardInputFile(QProcess::nullDevice());
    if (!opener.startDetached()) {
        failDesktop(QStringLiteral("xdg-open: ") + opener.errorString());
        return;
    }


    // Polling is the second way to the result, for when the browser's request does not reach the
    // loopback server.
    d->poll.setInterval(kDesktopPollIntervalMs);
    connect(&d->poll, &QTimer::timeout, this, &AuthProvider::pollDesktop);
    d->poll.start();
    d->deadline.setSingleShot(true);
    // At the deadline the sign-in ends with whatever result it has; an empty one means failure.
    connect(&d->deadline, &QTimer::timeout, this, [this, generation] {
        if (desktop_ && desktop_->generation == generation) {
            finishDesktop();
        }
    });
    d->deadline.start(desktopTimeoutMs_);
}

// Asks the backend once per tick whether the session is signed in. Errors are logged and do not
// end the sign-in: the next tick asks again, until a result or the deadline.
void AuthProvider::pollDesktop() {
    if (!desktop_) {
        return;
    }
    DesktopSignIn *d = desktop_.get();
    if (d->complete) {
        d->poll.stop();
        return;
    }
    if (d->pollInFlight) {
        return; // one poll at a time; the next tick asks again
    }
    // Set until the reply arrives, so a slow backend does not collect overlapping requests.
    d->pollInFlight = true;
    const quint64 generation = d->generation;
    backend_->pollDesktopSession(
            BuildSettings::defaultBackendUrl(), d->sessionId, this, [this, generation](const BackendReply &reply) {
                // The sign-in this reply belongs to has ended, and perhaps a new one has begun;
                // its flag must not be touched.
                if (!desktop_ || desktop_->generation != generation) {
                    return;
                }
                desktop_->pollInFlight = false;
                if (!reply.ok) {
                    console(QStringLiteral("Polling error: ") + reply.error);
                    return;
                }
                // Any other status is taken as not finished yet, and polling goes on.
                if (reply.status != 200) {
                    return;
                }
                QString why;
                std::optional<QJsonObject> obj = reply.jsonObject(&why);
                if (!obj) {
                    console(QStringLiteral("Polling error: ") + why);
                    return;
                }
                const QString email = asText(obj->value(QLatin1String("email")));
                const QString uid = asText(obj->value(QLatin1String("user_id")));
                const QString name = asText(obj->value(QLatin1String("name")));
                const QString idToken = asText(obj->value(QLatin1String("id_token")));
                // The flag alone is not enough: the reply must also hold an e-mail, a user id or a
                // token.
                if (obj->value(QLatin1String("authenticated")).toBool(false) &&
                    (!email.isEmpty() || !uid.isEmpty() || !idToken.isEmpty())) {
                    desktop_->poll.stop();
                    AppLogger::instance().info(QStringLiteral("Desktop OAuth received session: email=%1, uid=%2, name=%3")
                                                       .arg(email, uid, name));
                    // Fills gaps from the other fields: a reply with user_id "u7" and no e-mail
                    // gives "u7" for both, and one with only an e-mail uses it as the id too.
                    completeDesktop(DesktopResult{idToken, orElse(email, orElse(uid, name)), name, orElse(uid, email)});
                }
            });
}

// Records the first result; later ones, say a poll reply after the loopback request, are ignored.
void AuthProvider::completeDesktop(const DesktopResult &result) {
    if (!desktop_ || desktop_->complete) {
        return;
    }
    desktop_->complete = true;
    desktop_->result = result;
    const quint64 generation = desktop_->generation;
    // Finished from the event loop: the caller may be the loopback server's handler.
    QTimer::singleShot(0, this, [this, generation] {
        // The deadline may have finished this sign-in before the timer fires; the check makes this
        // call do nothing then.
        if (desktop_ && desktop_->generation == generation) {
            finishDesktop();
        }
    });
}

// Stops everything that could still bring a result, but leaves desktop_ itself to the caller,
// which still needs its result or callback.
void AuthProvider::endDesktop() {
    if (!desktop_) {
        return;
    }
    desktop_->poll.stop();
    desktop_->deadline.stop();
    if (desktop_->server) {
        desktop_->server->close();
        // deleteLater() keeps the object alive until control is back in the event loop, in case
        // one of its own calls is still running.
        desktop_->server->deleteLater();
        desktop_->server = nullptr;
    }
}

// Ends the sign-in with the recorded result. desktop_ must not be null; both callers check it.
void AuthProvider::finishDesktop() {
    endDesktop();
    // Taken out of desktop_ before observers and done are called, so these find no sign-in pending
    // and may start a new one. The local pointer keeps done alive until the end.
    std::unique_ptr<DesktopSignIn> d = std::move(desktop_);
    const DesktopResult r = d->result;
    bool ok = !r.email.isEmpty() || !r.userId.isEmpty();
    if (ok) {
        authMethod_ = QStringLiteral("Google");
        savedUserId_ = orElse(r.userId, r.email);
        savedEmail_ = orElse(r.email, *savedUserId_);
        savedName_ = orElse(r.name, beforeAt(*savedEmail_));
        idToken_ = r.idToken;
        saveAuth();
        AppLogger::instance().info(QStringLiteral("Desktop OAuth completed successfully: logged in as %1 (%2)")
                                           .arg(*savedEmail_, *savedName_));
    } else {
        error_ = QStringLiteral("Авторизация отменена или истекло время ожидания.");
        AppLogger::instance().warn(QStringLiteral("Desktop OAuth timed out or canceled"));
    }
    isLoading_ = false;
    notify();
    if (d->done) {
        d->done(ok);
    }
}

// Ends a sign-in that could not be started, with the reason in the error text and in both logs.
void AuthProvider::failDesktop(const QString &failure) {
    console(QStringLiteral("Desktop Google OAuth error: ") + failure);
    error_ = QStringLiteral("Ошибка авторизации Google: ") + failure;
    AppLogger::instance().error(QStringLiteral("Desktop Google OAuth exception: ") + failure);
    endDesktop();
    std::unique_ptr<DesktopSignIn> d = std::move(desktop_);
    isLoading_ = false;
    notify();
    if (d && d->done) {
        // Deferred because this runs inside signInWithGoogle(); the caller gets its answer after
        // that has returned.
        QTimer::singleShot(0, this, [done = std::move(d->done)] { done(false); });
    }
}
