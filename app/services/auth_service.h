#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QStringList>

// The outside sign-in services the app talks to: an authentication service (accounts, e-mail
// links, Facebook credentials, ID tokens), a Facebook login that yields an access token, and a
// Google identity client used only to sign out. Only the calls the app makes are declared. All
// calls complete asynchronously on the app's event loop; a callback runs once.

/// A signed-in account of the authentication service.
struct AuthUser {
    QString uid;
    QString email;
    QString displayName;
};

/// A failed call. fromService: the service itself refused (message may be empty); otherwise a
/// local or transport failure with its text.
struct AuthFailure {
    bool fromService = false;
    QString message;
};

class AuthService : public QObject {
    Q_OBJECT
public:
    using UserCallback = std::function<void(std::optional<AuthUser> user, std::optional<AuthFailure> failure)>;
    using TokenCallback = std::function<void(std::optional<QString> token, std::optional<AuthFailure> failure)>;
    using DoneCallback = std::function<void(std::optional<AuthFailure> failure)>;

    using QObject::QObject;

    /// Starts the service when it is not running. Returns false with a text in *error when it
    /// cannot be reached.
    virtual bool start(QString *error) = 0;
    virtual bool isRunning() const = 0;
    /// The signed-in user, or none.
    virtual std::optional<AuthUser> currentUser() const = 0;
    /// True when the link is one of the service's e-mail sign-in links.
    virtual bool isSignInWithEmailLink(const QString &link) const = 0;
    virtual void signInWithEmailLink(const QString &email, const QString &link, UserCallback done) = 0;
    virtual void signInWithFacebookCredential(const QString &accessToken, UserCallback done) = 0;
    /// The ID token of the current user.
    virtual void getIdToken(TokenCallback done) = 0;
    virtual void signOut(DoneCallback done) = 0;

Q_SIGNALS:
    /// The current user changed (signed in, out, or replaced).
    void currentUserChanged();
};

/// The outcome of a Facebook login.
struct FacebookLoginResult {
    enum class Status { Success, Cancelled, Failed };
    Status status = Status::Failed;
    QString message;
    std::optional<QString> accessToken;
};

class FacebookLogin {
public:
    virtual ~FacebookLogin() = default;
    virtual void login(const QStringList &permissions, std::function<void(FacebookLoginResult)> done) = 0;
};

class GoogleIdentityClient {
public:
    virtual ~GoogleIdentityClient() = default;
    virtual void signOut(std::function<void(std::optional<QString> failure)> done) = 0;
};

/// The services as this build has them: none of them is connected. The authentication service
/// never starts, so the e-mail link and Facebook ways do nothing; the Google client only
/// answers sign-out.
struct SignInServices {
    std::unique_ptr<AuthService> auth;
    std::unique_ptr<FacebookLogin> facebook;
    std::unique_ptr<GoogleIdentityClient> google;

    static SignInServices unconnected();
};
