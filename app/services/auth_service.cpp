/*
 * Provides sign-in services that do no real work: sign-in attempts fail, sign-outs report no
 * error, and there is no current user. The auth service runs its callbacks from the event loop,
 * after the method has returned, while the Facebook and Google classes call back before returning,
 * so callers must cope with both orders.
 */
#include "services/auth_service.h"

#include <QTimer>

namespace {

const char *const kNotConnected = "the authentication service is not connected in this build";

class UnconnectedAuthService final : public AuthService {
public:
    bool start(QString *error) override {
        // The caller may pass null when it does not want the text.
        if (error) {
            *error = QString::fromLatin1(kNotConnected);
        }
        return false;
    }
    bool isRunning() const override { return false; }
    std::optional<AuthUser> currentUser() const override { return std::nullopt; }
    bool isSignInWithEmailLink(const QString &) const override { return false; }
    void signInWithEmailLink(const QString &, const QString &, UserCallback done) override { fail(std::move(done)); }
    void signInWithFacebookCredential(const QString &, UserCallback done) override { fail(std::move(done)); }
    void getIdToken(TokenCallback done) override {
        // With this as the context, a call still pending when the service is destroyed is dropped
        // and done does not run. The callback is moved into the lambda because the parameter is
        // gone by the time it fires.
        QTimer::singleShot(0, this, [done = std::move(done)] {
            done(std::nullopt, AuthFailure{false, QString::fromLatin1(kNotConnected)});
        });
    }
    void signOut(DoneCallback done) override {
        QTimer::singleShot(0, this, [done = std::move(done)] { done(std::nullopt); });
    }

private:
    void fail(UserCallback done) {
        QTimer::singleShot(0, this, [done = std::move(done)] {
            done(std::nullopt, AuthFailure{false, QString::fromLatin1(kNotConnected)});
        });
    }
};

class UnconnectedFacebookLogin final : public FacebookLogin {
public:
    void login(const QStringList &, std::function<void(FacebookLoginResult)> done) override {
        done(FacebookLoginResult{FacebookLoginResult::Status::Failed,
                                 QStringLiteral("Facebook login is not connected in this build"), std::nullopt});
    }
};

class UnconnectedGoogleClient final : public GoogleIdentityClient {
public:
    void signOut(std::function<void(std::optional<QString>)> done) override { done(std::nullopt); }
};

} // namespace

// The unique pointers give the caller sole ownership of the created services.
SignInServices SignInServices::unconnected() {
    SignInServices s;
    s.auth = std::make_unique<UnconnectedAuthService>();
    s.facebook = std::make_unique<UnconnectedFacebookLogin>();
    s.google = std::make_unique<UnconnectedGoogleClient>();
    return s;
}
