#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>

#include "services/auth_service.h"

class BackendClient;
class LinkSource;
class LoopbackHttpServer;
class QSettings;

/// The signed-in account and the ways in: an e-mail code from the backend, an e-mail link of
/// the authentication service, the browser sign-in with Google (a loopback callback server
/// plus a poll of the backend's desktop session) and Facebook. Notifies through changed()
/// after every change. Every operation is asynchronous on the app's event loop; its callback
/// (optional) runs once with the outcome.
///
/// Browser sign-in: the session id is "desk_" + 39 random digits + "_" + the loopback port.
/// The loopback server accepts "/callback" only with that id and answers CORS only for the
/// default backend's origin. The first of the callback, the poll and a matching "oauth" link
/// completes the sign-in; later ones are ignored.
class AuthProvider : public QObject {
    Q_OBJECT
public:
    static constexpr int kDesktopPollIntervalMs = 1200;
    static constexpr int kDesktopSignInTimeoutMs = 120000;

    /// backend must outlive the provider; links may be null (no links handled).
    AuthProvider(BackendClient *backend, SignInServices services, LinkSource *links, QObject *parent = nullptr);
    ~AuthProvider() override;

    std::optional<AuthUser> currentUser() const { return currentUser_; }
    std::optional<QString> savedUserId() const { return savedUserId_; }
    std::optional<QString> savedEmail() const { return savedEmail_; }
    std::optional<QString> savedName() const { return savedName_; }
    std::optional<QString> authMethod() const { return authMethod_; }
    std::optional<QString> idToken() const { return idToken_; }
    bool isLoading() const { return isLoading_; }
    std::optional<QString> error() const { return error_; }
    std::optional<QString> infoMessage() const { return infoMessage_; }
    bool isSignedIn() const { return currentUser_.has_value() || savedUserId_.has_value(); }
    /// True while a browser sign-in waits for its callback or poll.
    bool desktopSignInPending() const { return desktop_ != nullptr; }

    QString userId() const;
    QString userEmail() const;
    QString userDisplayName() const;

    /// Runs when an e-mail sign-in succeeds; one that succeeded before the callback was set runs
    /// it soon after it is set.
    void setOnEmailLoginSuccess(std::function<void()> callback);

    /// Browser sign-in with Google; yields true when signed in. A second call while one is
    /// pending yields false and leaves the pending one alone.
    void signInWithGoogle(const QString &languageCode, std::function<void(bool)> done = {});
    void signInWithFacebook(std::function<void(bool)> done = {});
    /// baseAddress: the backend to use; empty means the default backend.
    void sendEmailCode(const QString &address, const QString &baseAddress, std::function<void(bool)> done = {});
    /// Yields the backend's reply on success, else none.
    void verifyEmailCode(const QString &address, const QString &code, const QString &baseAddress,
                         const QString &deviceId, std::function<void(std::optional<QJsonObject>)> done = {});
    void signOut(std::function<void()> done = {});
    void saveAuth();
    void getIdToken(std::function<void(std::optional<QString>)> done);

    /// Handles one incoming link that is not a sign-in link of the "oauth" host (an e-mail
    /// sign-in link of the outside service, else nothing).
    void handleIncomingLink(const QString &link, std::function<void()> done = {});
    /// Handles a sign-in link of the "oauth" host (the browser sign-in's answer).
    void handleSignInLink(const QString &link);

    /// The browser sign-in's wait (120 s by default); for tests.
    void setDesktopSignInTimeout(int ms) { desktopTimeoutMs_ = ms; }
    /// The loopback port of the pending browser sign-in (0 when none).
    quint16 desktopSignInPort() const;
    QString desktopSessionId() const;

Q_SIGNALS:
    void changed();

private:
    struct DesktopResult {
        QString idToken;
        QString email;
        QString name;
        QString userId;
    };
    struct DesktopSignIn;

    void notify() { Q_EMIT changed(); }
    void loadSavedAuth();
    void startServices();
    void subscribeLinks();
    void handleOAuthLink(const QUrl &url);
    void handleEmailLink(const QString &link, std::function<void()> done);
    void emailLoginSucceeded();

    void completeDesktop(const DesktopResult &result);
    void pollDesktop();
    void finishDesktop();
    void failDesktop(const QString &failure);
    void endDesktop();

    BackendClient *backend_;
    SignInServices services_;
    bool serviceRunning_ = false;
    LinkSource *links_;
    QMetaObject::Connection linkConnection_;
    QMetaObject::Connection linkErrorConnection_;
    std::unique_ptr<QSettings> settings_;

    std::optional<AuthUser> currentUser_;
    std::optional<QString> savedUserId_;
    std::optional<QString> savedEmail_;
    std::optional<QString> savedName_;
    std::optional<QString> authMethod_;
    std::optional<QString> idToken_;
    bool isLoading_ = false;
    std::optional<QString> error_;
    std::optional<QString> infoMessage_;
    std::function<void()> onEmailLoginSuccess_;
    bool pendingEmailSuccess_ = false;

    std::unique_ptr<DesktopSignIn> desktop_;
    int desktopTimeoutMs_ = kDesktopSignInTimeoutMs;
};
