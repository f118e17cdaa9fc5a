/*
 * Turns each backend call into one HTTP request and its outcome into one BackendReply. The named
 * calls build their address with buildUrl and go through get or postJson into send, which checks
 * the address, limits time and size and picks the result. The handlers of one request share its
 * state through shared pointers, while all requests use a single network access manager. Results
 * leave through deliver, which queues the callback on its context object.
 */
#include "services/backend_client.h"

#include <memory>

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QDeadlineTimer>
#include <QPointer>
#include <QTimer>

#include "services/build_settings.h"

// Looks at the body alone, not at ok or status: a 404 carrying a JSON object parses like a 200,
// and a failed request, whose body is empty, comes back as invalid JSON.
std::optional<QJsonObject> BackendReply::jsonObject(QString *why) const {
    QJsonParseError err{};
    QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError) {
        if (why) {
            *why = QStringLiteral("invalid JSON reply: ") + err.errorString();
        }
        return std::nullopt;
    }
    if (!doc.isObject()) {
        if (why) {
            *why = QStringLiteral("the reply is not a JSON object");
        }
        return std::nullopt;
    }
    return doc.object();
}

BackendClient::BackendClient(QObject *parent)
        : QObject(parent)
        , nam_(new QNetworkAccessManager(this)) {
}

BackendClient::~BackendClient() = default;

QString BackendClient::defaultBaseUrl() {
    return BuildSettings::defaultBackendUrl();
}

// Base and path are joined with nothing between them, so a base ending in a slash would give a
// double one. Strict parsing leaves a malformed address invalid instead of repairing it, and send
// then refuses it.
QUrl BackendClient::buildUrl(const QString &base, const QString &path, const QList<std::pair<QString, QString>> &query) {
    QUrl url(base + path, QUrl::StrictMode);
    if (!query.isEmpty()) {
        // Each value is encoded on its own: QUrlQuery would leave "+" as it is, which servers read
        // as a blank.
        QByteArray q;
        for (const auto &[key, value] : query) {
            if (!q.isEmpty()) {
                q += '&';
            }
            // A value such as a+b&c becomes a%2Bb%26c, so it can neither turn into a blank nor
            // start another pair. The result is plain ASCII, which the Latin-1 conversion below
            // relies on.
            q += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
        }
        url.setQuery(QString::fromLatin1(q), QUrl::StrictMode);
    }
    return url;
}

QString BackendClient::loggableUrl(const QUrl &url) {
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment).toString();
}

QUrl BackendClient::signInPageUrl(const QString &base, const QString &sessionId, quint16 port, const QString &language) {
    return buildUrl(base, QStringLiteral("/google_auth.html"),
                    {{QStringLiteral("session"), sessionId},
                     {QStringLiteral("port"), QString::number(port)},
                     {QStringLiteral("lang"), language.toLower()}});
}

void BackendClient::fetchServers(const QString &base, QObject *context, Callback done) {
    get(buildUrl(base, QStringLiteral("/api/servers/")), kServerListTimeoutMs, context, std::move(done));
}

void BackendClient::validateKey(const QString &base, const QString &key, const QString &deviceId, QObject *context,
                                Callback done) {
    get(buildUrl(base, QStringLiteral("/api/subscriptions/validate"),
                 {{QStringLiteral("token"), key}, {QStringLiteral("device_id"), deviceId}}),
        kValidateTimeoutMs, context, std::move(done));
}

void BackendClient::reportConnection(const QString &base, const QString &token, const QString &serverId,
                                     QObject *context, Callback done) {
    QJsonObject body{{QStringLiteral("token"), token}, {QStringLiteral("server_id"), serverId}};
    postJson(buildUrl(base, QStringLiteral("/api/subscriptions/connect")), body, kConnectReportTimeoutMs, context,
             std::move(done));
}

void BackendClient::requestLocation(const QString &base, const QString &country, const QString &countryCode,
                                    const QString &deviceId, const std::optional<QString> &username,
                                    QObject *context, Callback done) {
    // Without a username the key stays in the body with a null value; an empty username is sent as
    // an empty string.
    QJsonObject body{
            {QStringLiteral("country"), country},
            {QStringLiteral("country_code"), countryCode},
            {QStringLiteral("device_id"), deviceId},
            {QStringLiteral("username"), username ? QJsonValue(*username) : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("comment"), QJsonValue(QJsonValue::Null)},
    };
    postJson(buildUrl(base, QStringLiteral("/api/servers/request-location")), body, kLocationRequestTimeoutMs,
             context, std::move(done));
}

void BackendClient::sendEmailCode(const QString &base, const QString &email, QObject *context, Callback done) {
    postJson(buildUrl(base, QStringLiteral("/api/auth/send-email-code")), QJsonObject{{QStringLiteral("email"), email}},
             kEmailCodeTimeoutMs, context, std::move(done));
}

void BackendClient::verifyEmailCode(const QString &base, const QString &email, const QString &code,
                                    const QString &deviceId, QObject *context, Callback done) {
    QJsonObject body{{QStringLiteral("email"), email},
                     {QStringLiteral("code"), code},
                     {QStringLiteral("device_id"), deviceId}};
    postJson(buildUrl(base, QStringLiteral("/api/auth/verify-email-code")), body, kEmailCodeTimeoutMs, context,
             std::move(done));
}

void BackendClient::pollDesktopSession(const QString &base, const QString &sessionId, QObject *context,
                                       Callback done) {
    get(buildUrl(base, QStringLiteral("/api/auth/desktop-session"), {{QStringLiteral("session_id"), sessionId}}),
        kDesktopSessionTimeoutMs, context, std::move(done));
}

void BackendClient::get(const QUrl &url, int timeoutMs, QObject *context, Callback done) {
    send(url, nullptr, timeoutMs, context, std::move(done));
}

void BackendClient::postJson(const QUrl &url, const QJsonObject &body, int timeoutMs, QObject *context,
                             Callback done) {
    QByteArray bytes = QJsonDocument(body).toJson(QJsonDocument::Compact);
    send(url, &bytes, timeoutMs, context, std::move(done));
}

namespace {

// The reply is handed over from the event loop, never from inside a signal of the reply: a
// callback may destroy the client (and with it the reply) safely.
void deliver(QObject *context, BackendClient::Callback done, BackendReply reply) {
    // Qt drops the queued call when context is destroyed before it runs, which is how a callback
    // is skipped for an object that is gone. It runs in the thread context lives in.
    QMetaObject::invokeMethod(
            context, [done = std::move(done), reply = std::move(reply)] { done(reply); }, Qt::QueuedConnection);
}

QString withoutQuery(QString text, const QUrl &url) {
    if (!url.hasQuery()) {
        return text;
    }
    QString safe = BackendClient::loggableUrl(url);
    // Qt's error text may quote the address in any of these spellings, so each is swapped for the
    // form without the query: /a?token=k ends up as /a.
    for (const QString &form : {url.toString(QUrl::FullyEncoded), url.toString(), url.toDisplayString()}) {
        text.replace(form, safe);
    }
    return text;
}

// A failure below HTTP (the connection lost or cut, a time-out, a cancel): whatever status came
// first, the body is not whole. HTTP statuses (content and server errors) still come back.
bool endedByTheNetwork(QNetworkReply::NetworkError error) {
    // Relies on the numeric order of Qt's enum, where the network-layer errors stand below the
    // proxy ones: a time-out (4) counts, a 404 (203) does not.
    return error != QNetworkReply::NoError && error < QNetworkReply::ProxyConnectionRefusedError;
}

} // namespace

void BackendClient::send(const QUrl &url, const QByteArray *jsonBody, int timeoutMs, QObject *context,
                         Callback done) {
    if (!context) {
        context = this;
    }
    QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != u"http" && scheme != u"https")) {
        // Even this refusal is queued, so the callback does not run inside the caller's own call.
        deliver(context, std::move(done),
                BackendReply{false, 0, {}, QStringLiteral("invalid backend address: ") + loggableUrl(url)});
        return;
    }
    QNetworkRequest request(url);
    QNetworkReply *reply;
    if (jsonBody) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        reply = nam_->post(request, *jsonBody);
    } else {
        reply = nam_->get(request);
    }
    // What ended the reply early: a time-out or a body above the cap.
    enum class Cut { none, timedOut, tooLarge };
    // Shared because the handlers below outlive this call and must see the same values. taken is
    // kept apart from the body size since an oversized body is cleared.
    auto cut = std::make_shared<Cut>(Cut::none);
    auto body = std::make_shared<QByteArray>();
    auto taken = std::make_shared<qint64>(0);
    const QDeadlineTimer deadline(timeoutMs, Qt::PreciseTimer);
    // Qt's own buffer of the reply stays small too: it reads no further ahead than this.
    reply->setReadBufferSize(256 * 1024);
    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, reply, [reply, cut] {
        *cut = Cut::timedOut;
        // The reason is set before the abort, because abort makes the reply finish and the
        // finished handler reads it.
        reply->abort();
    });
    timer->start(timeoutMs);
    // The body is taken as it comes, so that neither a large one nor one that keeps the loop
    // busy outlives its bounds: the timer alone may come late while data streams.
    connect(reply, &QNetworkReply::readyRead, reply, [reply, cut, body, taken, deadline] {
        if (*cut != Cut::none) {
            return;
        }
        if (deadline.hasExpired()) {
            *cut = Cut::timedOut;
            reply->abort();
            return;
        }
        // Asks for one byte above the cap, 4194305 in total: a body of exactly 4194304 bytes
        // passes, and one more byte proves it too large without reading the rest. The count never
        // falls below 1, as a body above the cap stops the reading.
        const QByteArray chunk = reply->read(kMaxReplyBytes + 1 - body->size());
        *taken += chunk.size();
        *body += chunk;
        if (body->size() > kMaxReplyBytes) {
            *cut = Cut::tooLarge;
            body->clear();
            reply->abort();
        }
    });
    QPointer<QObject> ctx(context);
    // The client is the receiver, so this handler no longer runs once the client is gone; the
    // context, which may vanish earlier, is watched by the guarded pointer.
    connect(reply, &QNetworkReply::finished, this, [reply, cut, body, taken, timeoutMs, url, ctx, done = std::move(done)] {
        reply->deleteLater();
        BackendReply result;
        QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Bytes may still wait in the reply when it finishes, and without this last read the body
        // would lack its end. After a cut they are left alone, as the outcome is settled.
        if (*cut == Cut::none && reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->read(kMaxReplyBytes + 1 - body->size());
            *taken += chunk.size();
            *body += chunk;
            if (body->size() > kMaxReplyBytes) {
                *cut = Cut::tooLarge;
            }
        }
        result.bodyBytesRead = *taken;
        // cut is tested first: an aborted reply carries an error of its own, which would otherwise
        // hide the real reason.
        if (*cut == Cut::timedOut) {
            result.error = QStringLiteral("request to %1 timed out after %2 ms").arg(loggableUrl(url)).arg(timeoutMs);
        } else if (*cut == Cut::tooLarge) {
            result.error = QStringLiteral("reply too large from %1 (over %2 bytes)").arg(loggableUrl(url)).arg(kMaxReplyBytes);
        } else if (status.isValid() && !endedByTheNetwork(reply->error())) {
            // ok means that a whole HTTP answer arrived, not that the server agreed: a 500 has ok
            // true and status 500. A connection lost after a 200 header falls to the branch below
            // and keeps status 0.
            result.ok = true;
            result.status = status.toInt();
            result.body = std::move(*body);
        } else {
            result.error = withoutQuery(reply->errorString(), url);
        }
        if (ctx) {
            deliver(ctx, done, std::move(result));
        }
    });
}
