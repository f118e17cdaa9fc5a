#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkRequest;

/// What one backend request ended with.
struct BackendReply {
    /// false: the request failed (network error, time-out, unusable address); see error.
    bool ok = false;
    /// The HTTP status when ok.
    int status = 0;
    QByteArray body;
    /// The failure text when !ok. It never holds the request's query (keys travel there).
    QString error;
    /// Bytes of body taken from the network, also of a body refused as too large.
    qint64 bodyBytesRead = 0;

    /// The body as a JSON object; std::nullopt (text in *why) when it is not one.
    std::optional<QJsonObject> jsonObject(QString *why = nullptr) const;
};

/// The desktop app's HTTP client for its backend. Every request is asynchronous on the
/// caller's event loop and bounded by a time-out of its own for the whole request (Qt's
/// transfer time-out only counts inactivity) and by kMaxReplyBytes of reply body. Paths are
/// appended to the base address as text; query values are percent-encoded. A callback runs
/// once, and not at all once its context object is destroyed.
class BackendClient : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(const BackendReply &)>;

    static constexpr int kServerListTimeoutMs = 15000;
    static constexpr int kValidateTimeoutMs = 20000;
    static constexpr int kConnectReportTimeoutMs = 5000;
    static constexpr int kLocationRequestTimeoutMs = 8000;
    static constexpr int kEmailCodeTimeoutMs = 10000;
    static constexpr int kDesktopSessionTimeoutMs = 3000;
    /// A reply body above this fails the request ("reply too large").
    static constexpr qsizetype kMaxReplyBytes = 4 * 1024 * 1024;

    explicit BackendClient(QObject *parent = nullptr);
    ~BackendClient() override;

    /// The build's default backend address (scheme, host, optional port, no trailing slash).
    static QString defaultBaseUrl();

    /// GET /api/servers/
    void fetchServers(const QString &base, QObject *context, Callback done);
    /// GET /api/subscriptions/validate?token=KEY&device_id=ID
    void validateKey(const QString &base, const QString &key, const QString &deviceId, QObject *context,
                     Callback done);
    /// POST /api/subscriptions/connect {"token", "server_id"}
    void reportConnection(const QString &base, const QString &token, const QString &serverId, QObject *context,
                          Callback done);
    /// POST /api/servers/request-location {"country", "country_code", "device_id", "username" (null when
    /// none), "comment": null}
    void requestLocation(const QString &base, const QString &country, const QString &countryCode,
                         const QString &deviceId, const std::optional<QString> &username, QObject *context,
                         Callback done);
    /// POST /api/auth/send-email-code {"email"}; the caller gives the address already normalised.
    void sendEmailCode(const QString &base, const QString &email, QObject *context, Callback done);
    /// POST /api/auth/verify-email-code {"email", "code", "device_id"}
    void verifyEmailCode(const QString &base, const QString &email, const QString &code, const QString &deviceId,
                         QObject *context, Callback done);
    /// GET /api/auth/desktop-session?session_id=ID
    void pollDesktopSession(const QString &base, const QString &sessionId, QObject *context, Callback done);

    /// The browser sign-in page: base + "/google_auth.html?session=..&port=..&lang=..".
    static QUrl signInPageUrl(const QString &base, const QString &sessionId, quint16 port, const QString &language);

    /// base + path + "?" + the pairs, each value percent-encoded.
    static QUrl buildUrl(const QString &base, const QString &path,
                         const QList<std::pair<QString, QString>> &query = {});
    /// The address as it may be logged: without its query.
    static QString loggableUrl(const QUrl &url);

private:
    void get(const QUrl &url, int timeoutMs, QObject *context, Callback done);
    void postJson(const QUrl &url, const QJsonObject &body, int timeoutMs, QObject *context, Callback done);
    void send(const QUrl &url, const QByteArray *jsonBody, int timeoutMs, QObject *context, Callback done);

    QNetworkAccessManager *nam_;
};
