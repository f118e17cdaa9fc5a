/*
 * Keeps the state of a VPN client between its stored settings, a backend that validates keys and
 * lists servers, and a tunnel service that runs the connection. Startup reads the settings and the
 * cached server list, connects if asked to, then fetches a new list and imports the stored key
 * again. A connect first refreshes the key, then adapts the stored configuration and hands it to
 * the tunnel, whose stats signal from then on drives state, speed and timer. Answers arrive later
 * through the event loop, so an attempt counter and a list generation tell late ones from current
 * ones.
 */
#include "providers/vpn_provider.h"

#include <memory>
#include <utility>
#include <vector>

#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QUrl>
#include <QUrlQuery>
#include <QtDebug>

#include "services/app_logger.h"
#include "services/backend_client.h"
#include "services/build_settings.h"
#include "services/latency_probe.h"
#include "services/link_source.h"
#include "services/log_text.h"
#include "services/preferences.h"
#include "services/tunnel_config_text.h"
#include "services/velmora_deep_link_decoder.h"
#include "services/vpn_tunnel_service.h"

namespace {

namespace key {
// These names are the storage format: changing one orphans what users have saved. The subscription
// token and the connection configuration go through the secret store, the others through the plain
// settings.
const QString deviceId = QStringLiteral("device_id");
const QString subscriptionToken = QStringLiteral("subscription_token");
const QString userName = QStringLiteral("user_name");
const QString sniHost = QStringLiteral("sni_host");
const QString serverIp = QStringLiteral("server_ip");
const QString connectionConfig = QStringLiteral("connection_config");
const QString apiBaseUrl = QStringLiteral("api_base_url");
const QString autoConnect = QStringLiteral("auto_connect");
const QString selectedProtocol = QStringLiteral("selected_protocol");
const QString enabledPresets = QStringLiteral("enabled_presets");
const QString customDomains = QStringLiteral("custom_domains");
const QString selectedServerId = QStringLiteral("selected_server_id");
const QString cachedServers = QStringLiteral("cached_servers");
} // namespace key

void vpn_console(const QString &text) {
    qInfo().noquote() << QStringLiteral("[VPNProvider] ") + LogText::escaped(text);
}

// A loose test that tells a numeric address from a host name. "1.2" and a lone dot pass as well;
// the empty text does not.
bool isDigitsAndDots(const QString &s) {
    if (s.isEmpty()) {
        return false;
    }
    for (QChar c : s) {
        if (!c.isDigit() && c != u'.') {
            return false;
        }
    }
    return true;
}

QString makeDeviceId() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString id;
    for (int i = 0; i < 16; ++i) {
        // The bound 36 is the alphabet's 26 letters and 10 digits, so the index runs from 0 to 35
        // and cannot reach the terminating zero.
        id.append(QLatin1Char(alphabet[QRandomGenerator::system()->bounded(36)]));
    }
    return id;
}

// The stored selection may hold an id or an address. An empty text would match a server without an
// address, so callers check for that first.
bool matchesServer(const VPNServer &s, const QString &idOrIp) {
    return s.id == idOrIp || s.ipAddress == idOrIp;
}

// The index of the first server that passes, or -1.
template <typename Pred>
qsizetype firstIndex(const QList<VPNServer> &servers, Pred pred) {
    for (qsizetype i = 0; i < servers.size(); ++i) {
        if (pred(servers[i])) {
            return i;
        }
    }
    return -1;
}

// A text value of the validation reply: none when absent or null; false when of another type.
bool replyText(const QJsonObject &obj, const char *name, std::optional<QString> *out) {
    QJsonValue v = obj.value(QLatin1String(name));
    // An absent or null field is a valid answer and clears the output. A number or an object is
    // not: validate() then rejects the whole reply and falls back to reading the key locally.
    if (v.isUndefined() || v.isNull()) {
        out->reset();
        return true;
    }
    if (!v.isString()) {
        return false;
    }
    *out = v.toString();
    return true;
}

VPNServer builtIn(const char *id, const char *name, const char *country, const char *code, const char *flag,
                  bool active, int currentUsers, const QString &hostname) {
    // The address is left unset, so a latency round measures these entries by host name. A server
    // that is not active is marked as under maintenance.
    VPNServer s;
    s.id = QString::fromUtf8(id);
    s.name = QString::fromUtf8(name);
    s.hostname = hostname;
    s.port = 443;
    s.country = QString::fromUtf8(country);
    s.countryCode = QString::fromUtf8(code);
    s.flagEmoji = QString::fromUtf8(flag);
    s.isActive = active;
    s.isMaintenance = !active;
    s.maxUsers = 200;
    s.currentUsers = currentUsers;
    return s;
}

} // namespace

// loadSettings() falls back to this label when no protocol is stored.
const QString VPNProvider::kDefaultProtocol = QStringLiteral("Plivane HTTP/2");
// The labels are stored as they stand, and clientProtocol() searches them for "HTTP/3" and "TCP",
// so a new wording has to keep those parts.
const QStringList VPNProvider::kProtocols = {QStringLiteral("Plivane HTTP/3"), QStringLiteral("Plivane HTTP/2"),
                                             QStringLiteral("Plivane TCP")};

// A label is also the identity of its preset: togglePreset() stores it and activeExclusions()
// compares it exactly. Renaming one silently switches it off for users who had it enabled.
const QList<VPNProvider::ServicePreset> &VPNProvider::servicePresets() {
    static const QList<ServicePreset> presets = {
            {QStringLiteral("Ozon"),
             {"ozon.ru", "ozon.com", "ozone.ru", "ozonusercontent.com", "ozon.travel"}},
            {QStringLiteral("Wildberries"), {"wildberries.ru", "wb.ru", "wbbasket.ru", "wbstatic.net"}},
            {QStringLiteral("СберБанк / Сбер"), {"sberbank.ru", "sber.ru", "sberbank.com", "sberdevices.ru"}},
            {QStringLiteral("Т-Банк (Тинькофф)"), {"tbank.ru", "tinkoff.ru", "tinkoffjournal.ru"}},
            {QStringLiteral("Госуслуги"), {"gosuslugi.ru", "esia.gosuslugi.ru", "lk.gosuslugi.ru", "gu-st.ru"}},
            {QStringLiteral("Яндекс"), {"yandex.ru", "ya.ru", "yandex.net", "yastatic.net"}},
            {QStringLiteral("Авито"), {"avito.ru", "avito.st"}},
            {QStringLiteral("Кинопоиск"), {"kinopoisk.ru", "kinopoisk.tv"}},
            {QStringLiteral("ВКонтакте / VK"), {"vk.com", "vk.ru", "userapi.com"}},
            {QStringLiteral("Альфа-Банк"), {"alfabank.ru", "alfabank.com", "alfa-bank.ru", "alfadirect.ru", "alfa.me"}},
    };
    return presets;
}

// The fallback list, used while no other list is in place unless the options bring their own. Just
// its first entry is active.
QList<VPNServer> VPNProvider::defaultServers() {
    return {
            builtIn("nl_amsterdam_1", "Netherlands — Amsterdam", "Netherlands", "NL", "🇳🇱", true, 18,
                    BuildSettings::defaultServerName()),
            builtIn("de_frankfurt_1", "Germany — Frankfurt", "Germany", "DE", "🇩🇪", false, 24,
                    QStringLiteral("de1.plivane.net")),
            builtIn("us_newyork_1", "United States — New York", "United States", "US", "🇺🇸", false, 15,
                    QStringLiteral("us1.plivane.net")),
    };
}

VPNProvider::VPNProvider(QObject *parent)
        : VPNProvider(Options{}, parent) {
}

// The initializers read options_, not the parameter, which has already been moved from. Members
// are initialized in the order of their declaration, so options_ has to be declared ahead of
// tunnel_ and backend_.
VPNProvider::VPNProvider(Options options, QObject *parent)
        : QObject(parent)
        , options_(std::move(options))
        , tunnel_(options_.tunnel ? options_.tunnel : &VpnTunnelService::instance())
        , backend_(options_.backend)
        , settings_(Preferences::open())
        , apiBaseUrl_(BuildSettings::defaultBackendUrl()) {
    if (!options_.measureLatency) {
        options_.measureLatency = LatencyProbe::measure;
    }
    // The rest of the class uses the plain pointer backend_. ownBackend_ holds ownership just when
    // no client was handed in, so a supplied one is not deleted here.
    if (!backend_) {
        ownBackend_ = std::make_unique<BackendClient>();
        backend_ = ownBackend_.get();
    }
    // The clock has to be running before updateSpeed() and resetSpeed() use it, since elapsed()
    // and restart() have no defined result on a timer that was not started.
    speedClock_.start();
    durationTimer_.setInterval(1000);
    QObject::connect(&durationTimer_, &QTimer::timeout, this, [this] {
        // The duration counts timer ticks of one second each, not the difference of two clock
        // readings.
        connectionDuration_ += 1;
        notify();
    });
    // The connection handle is kept so that the destructor and dispose() can cut exactly this
    // link; the tunnel service may live longer than this object.
    statsConnection_ = QObject::connect(tunnel_, &VpnTunnelService::statsChanged, this, &VPNProvider::onTunnelStats);
    // The fallback list goes in before the settings are read, so there is a list even when no
    // usable cache exists. loadSettings() then replaces it with the cached one.
    initDefaultServers();
    init();
}

VPNProvider::~VPNProvider() {
    // The base class would cut the link only after this class's members are gone. Cutting it here
    // keeps onTunnelStats() from running on destroyed members.
    QObject::disconnect(statsConnection_);
}

// None means that nothing has been measured, whereas zero is a real reading of an idle tunnel.
std::optional<double> VPNProvider::downloadSpeed() const {
    return hasSpeed_ ? std::optional<double>(downloadSpeed_) : std::nullopt;
}

std::optional<double> VPNProvider::uploadSpeed() const {
    return hasSpeed_ ? std::optional<double>(uploadSpeed_) : std::nullopt;
}

void VPNProvider::init() {
    // The continuation runs at once without auto-connect, and otherwise after the connect attempt
    // has reported back. The result of the import is ignored, because a failed one leaves the
    // stored subscription as it was.
    loadSettings([this] {
        if (token_ && !token_->isEmpty()) {
            importSubscription(*token_, [](bool) {});
        }
    });
}

void VPNProvider::loadSettings(std::function<void()> done) {
    QSettings &s = *settings_;
    deviceId_ = s.value(key::deviceId).toString();
    // The identifier is made once and written back, so the backend sees the same device on later
    // runs.
    if (deviceId_.isEmpty()) {
        deviceId_ = makeDeviceId();
        s.setValue(key::deviceId, deviceId_);
    }
    token_ = secrets_.value(key::subscriptionToken);
    // The test is for presence, not for content: a stored empty address stays empty, and
    // importSubscription() then works without a backend.
    if (s.contains(key::apiBaseUrl)) {
        apiBaseUrl_ = s.value(key::apiBaseUrl).toString();
    }
    autoConnect_ = s.value(key::autoConnect, false).toBool();
    selectedProtocol_ = s.value(key::selectedProtocol).toString();
    // A stored HTTP/3 choice is turned back into the default and saved, so choosing it lasts until
    // the next start.
    if (selectedProtocol_.isEmpty() || selectedProtocol_ == u"Plivane HTTP/3") {
        selectedProtocol_ = kDefaultProtocol;
        s.setValue(key::selectedProtocol, selectedProtocol_);
    }
    // Keeps "not stored" apart from "stored but empty", the same distinction that storeText()
    // makes when it writes.
    auto text = [&s](const QString &k) -> std::optional<QString> {
        return s.contains(k) ? std::optional<QString>(s.value(k).toString()) : std::nullopt;
    };
    username_ = text(key::userName);
    sniHost_ = text(key::sniHost);
    serverIp_ = text(key::serverIp);
    connectionConfig_ = secrets_.value(key::connectionConfig);
    // An empty stored list means that every preset was switched off, so it is taken over. Only a
    // missing entry leaves the member's initial value in place.
    if (s.contains(key::enabledPresets)) {
        enabledPresets_ = s.value(key::enabledPresets).toStringList();
    }
    customDomains_ = s.value(key::customDomains).toStringList();
    sync();

    if (std::optional<QString> cached = text(key::cachedServers)) {
        QJsonParseError err{};
        QJsonDocument doc = QJsonDocument::fromJson(cached->toUtf8(), &err);
        std::optional<QList<VPNServer>> list;
        // A cache that does not parse or is not an array is passed over, and the list set up by
        // the constructor stays.
        if (err.error == QJsonParseError::NoError && doc.isArray()) {
            const QString stored = s.value(key::selectedServerId).toString();
            list = VPNServer::listFromJson(doc.array(), nullptr, [&stored](const VPNServer &v) {
                return !stored.isEmpty() && matchesServer(v, stored);
            });
        }
        if (list) {
            sortServers(*list);
            if (!list->isEmpty()) {
                const QString stored = s.value(key::selectedServerId).toString();
                qsizetype i = -1;
                if (!stored.isEmpty()) {
                    // The stored choice counts here only if it is usable; next comes the first
                    // usable server, and last the first entry. With A stored but unusable and B
                    // usable, B is selected, yet the setting still names A, so a later fetch can
                    // return to it.
                    i = firstIndex(*list, [&](const VPNServer &v) { return matchesServer(v, stored) && v.usable(); });
                }
                if (i < 0) {
                    i = firstIndex(*list, [](const VPNServer &v) { return v.usable(); });
                }
                selected_ = list->at(i < 0 ? 0 : i);
            }
            // The selection was copied out above because this call moves the list away. If the
            // cached array was empty, the next call fills in the fallback list.
            replaceServers(std::move(*list));
            initDefaultServers();
        }
    }
    notify();

    // Starts the list fetch without waiting for it, then runs the caller's continuation. With
    // auto-connect both wait until the connect attempt has ended, whatever its result.
    auto rest = [this, done = std::move(done)] {
        fetchServers();
        done();
    };
    if (!autoConnect_) {
        rest();
        return;
    }
    // A client left by an earlier run is stopped first.
    tunnel_->leftoverStopped().then(this, [this, rest = std::move(rest)]() mutable {
        // Both the future and the timer have this object as context, so neither continuation runs
        // after the provider has been destroyed.
        QTimer::singleShot(options_.autoConnectDelayMs, this, [this, rest = std::move(rest)]() mutable {
            connect(std::move(rest));
        });
    });
}

void VPNProvider::sortServers(QList<VPNServer> &servers) {
    // A server counts as a bypass by its country code, by its country's name or by its own name,
    // in any letter case.
    auto bypass = [](const VPNServer &s) {
        const QString country = s.country.toLower();
        return s.countryCode.toUpper() == u"RU" || country.contains(u"russia") || country.contains(u"россия") ||
               s.name.toLower().contains(u"bypass");
    };
    std::stable_sort(servers.begin(), servers.end(), [&](const VPNServer &a, const VPNServer &b) {
        const bool ba = bypass(a);
        const bool bb = bypass(b);
        // When one of the two is a bypass, a goes first exactly if b is the bypass. For a in RU
        // and b in NL the result is false, so NL leads and the bypass servers gather at the end.
        if (ba != bb) {
            return bb;
        }
        // The sort is stable, so servers of the same country keep the order in which the list gave
        // them.
        return a.country < b.country;
    });
}

// A new list has to go in through here: the raised generation is how a running latency round
// learns that its indexes belong to an older list.
void VPNProvider::replaceServers(QList<VPNServer> servers) {
    servers_ = std::move(servers);
    ++listGeneration_;
}

void VPNProvider::initDefaultServers() {
    // Because a filled list is left alone, callers can use this after any step that may have ended
    // with no servers. When it does fill the list, it also replaces the selection.
    if (!servers_.isEmpty()) {
        return;
    }
    QList<VPNServer> list = options_.builtInServers ? *options_.builtInServers : defaultServers();
    sortServers(list);
    if (!list.isEmpty()) {
        qsizetype i = firstIndex(list, [](const VPNServer &v) { return v.usable(); });
        selected_ = list.at(i < 0 ? 0 : i);
    }
    replaceServers(std::move(list));
}

void VPNProvider::fetchServers(std::function<void()> done) {
    isLoading_ = true;
    notify();
    // A failed request, a reply that does not parse and a status other than 200 all keep the
    // current list; the last of these is not logged. The code after the branches runs in each
    // case.
    backend_->fetchServers(apiBaseUrl_, this, [this, done = std::move(done)](const BackendReply &reply) {
        if (!reply.ok) {
            vpn_console(QStringLiteral("fetchServers error: ") + reply.error);
        } else if (reply.status == 200) {
            QJsonParseError err{};
            QJsonDocument doc = QJsonDocument::fromJson(reply.body, &err);
            QString why;
            std::optional<QList<VPNServer>> list;
            if (err.error != QJsonParseError::NoError) {
                why = err.errorString();
            } else if (!doc.isArray()) {
                why = QStringLiteral("the server list is not a JSON array");
            } else {
                // The chosen server survives the list's cut.
                const QString stored = settings_->value(key::selectedServerId).toString();
                // A copy of the selection for the filter below: without a stored choice, the
                // server currently selected is the one to keep.
                const std::optional<VPNServer> current = selected_;
                list = VPNServer::listFromJson(doc.array(), &why, [&](const VPNServer &v) {
                    if (!stored.isEmpty()) {
                        return matchesServer(v, stored);
                    }
                    return current && (v.id == current->id || v.ipAddress == current->ipAddress);
                });
            }
            if (!list) {
                vpn_console(QStringLiteral("fetchServers error: ") + why);
            } else {
                sortServers(*list);
                // The cache gets the whole array of the reply, not the cut and sorted list. The
                // next start therefore cuts and sorts it anew, with the choice stored at that
                // time.
                settings_->setValue(key::cachedServers,
                                    QString::fromUtf8(QJsonDocument(doc.array()).toJson(QJsonDocument::Compact)));
                if (!list->isEmpty()) {
                    const QString stored = settings_->value(key::selectedServerId).toString();
                    auto active = [](const VPNServer &v) { return v.isActive; };
                    qsizetype i = -1;
                    // A stored choice wins even over the current selection, and here it need not
                    // be active. If it is missing from the list, the first active server is taken,
                    // and without one the first entry.
                    if (!stored.isEmpty()) {
                        i = firstIndex(*list, [&](const VPNServer &v) { return matchesServer(v, stored); });
                        if (i < 0) {
                            i = firstIndex(*list, active);
                        }
                        selected_ = list->at(i < 0 ? 0 : i);
                    } else if (!selected_) {
                        i = firstIndex(*list, active);
                        selected_ = list->at(i < 0 ? 0 : i);
                    } else {
                        const VPNServer current = *selected_;
                        i = firstIndex(*list, [&](const VPNServer &v) {
                            return v.id == current.id || v.ipAddress == current.ipAddress;
                        });
                        // The match replaces the selected copy with the fresh data. When the
                        // server is no longer listed, the old copy stays selected.
                        if (i >= 0) {
                            selected_ = list->at(i);
                        }
                    }
                }
                replaceServers(std::move(*list));
                sync();
            }
        }
        // Also reached after a failure, so that the list is filled again if it is empty.
        initDefaultServers();
        isLoading_ = false;
        notify();
        if (!servers_.isEmpty()) {
            pingAllServers();
        }
        // The callback tells that the list is settled; the latency round started above may still
        // be running.
        if (done) {
            done();
        }
    });
}

void VPNProvider::pingAllServers(std::function<void()> done) {
    if (isPinging_) {
        // One more round once this one ends: the list may have changed meanwhile.
        pingAgain_ = true;
        if (done) {
            // These callbacks wait for the follow-up round, not for the current one, whose servers
            // may already be outdated.
            pingWaiters_.push_back(std::move(done));
        }
        return;
    }
    if (servers_.isEmpty()) {
        if (done) {
            // The answer goes through the event loop, so the callback does not run before this
            // call has returned.
            QTimer::singleShot(0, this, std::move(done));
        }
        return;
    }
    isPinging_ = true;
    notify();
    // Each measurement's callback shares ownership of the round, so it lives until the last of
    // them has gone, whatever happens to the server list.
    auto round = std::make_shared<PingRound>();
    round->generation = listGeneration_;
    round->done = std::move(done);
    for (const VPNServer &s : servers_) {
        // Addresses are copied because servers_ may be replaced while measurements are under way.
        // A server without an address is measured by its host name.
        round->targets.push_back({s.ipAddress.isEmpty() ? s.hostname : s.ipAddress, s.port, s.id, s.ipAddress});
    }
    // Counts every target that has not finished, started or not, so that only the last one closes
    // the round.
    round->remaining = qsizetype(round->targets.size());
    // Each measurement holds a socket: only a few are under way at once, the next starts
    // as one ends. The round's end may end this provider, but not while some are unstarted.
    for (int k = 0; k < kProbesUnderWay && round->next < qsizetype(round->targets.size()); ++k) {
        probeNext(round);
    }
}

void VPNProvider::probeNext(const std::shared_ptr<PingRound> &round) {
    // The index is claimed before the measurement starts, so the next call takes the following
    // target.
    const qsizetype i = round->next++;
    const PingRound::Target &t = round->targets[std::size_t(i)];
    options_.measureLatency(t.address, t.port, options_.latencyTimeoutMs, this, [this, i, round](int ms) {
        const PingRound::Target &t = round->targets[std::size_t(i)];
        // A list replaced during the round keeps its own values, and its servers are not
        // measured for the old list.
        if (round->generation == listGeneration_ && i < servers_.size()) {
            servers_[i].pingMs = ms;
            // selected_ is a copy, not a reference into the list, so it needs the value
            // separately. Both id and address must match, since another server may have been
            // selected meanwhile.
            if (selected_ && selected_->id == t.id && selected_->ipAddress == t.ip) {
                selected_->pingMs = ms;
            }
            Q_EMIT latencyMeasured(i);
        } else {
            // Drops the targets not yet started. With 10 targets, 6 started and 2 finished,
            // remaining goes from 8 to 4, the ones under way; this one then lowers it to 3, and
            // the others run out without starting more.
            round->remaining -= qsizetype(round->targets.size()) - round->next;
            round->next = qsizetype(round->targets.size());
        }
        if (--round->remaining > 0) {
            if (round->next < qsizetype(round->targets.size())) {
                probeNext(round);
            }
            return;
        }
        // Has to be cleared before the follow-up round below, or pingAllServers() would take this
        // round as still running and only queue another.
        isPinging_ = false;
        notify();
        // The flag is reset and the waiters are taken out before the new round starts, so requests
        // that arrive during that round are collected for the one after it.
        if (std::exchange(pingAgain_, false)) {
            std::vector<std::function<void()>> waiters;
            waiters.swap(pingWaiters_);
            pingAllServers([waiters = std::move(waiters)] {
                for (const auto &w : waiters) {
                    w();
                }
            });
        }
        // Last: it may end this provider.
        if (round->done) {
            // Held in a local so that the function stays alive while it runs, even if it destroys
            // the provider and the round. Nothing of this object may be used after the call.
            std::function<void()> done = std::move(round->done);
            done();
        }
    });
}

void VPNProvider::selectServer(const VPNServer &server, std::function<void()> done) {
    selected_ = server;
    settings_->setValue(key::selectedServerId, server.id);
    sync();
    notify();
    // While disconnecting or disconnected, the choice is only stored and the next connect uses it.
    if (state_ != VPNState::connected && state_ != VPNState::connecting) {
        if (done) {
            done();
        }
        return;
    }
    // connect() refuses to start while the state is connected or connecting. It is therefore
    // chained to the end of disconnect(), which has set the state to disconnected by then.
    disconnect([this, done = std::move(done)]() mutable { connect(std::move(done)); });
}

// Works on parts of the label, and anything else, the empty text included, becomes "http2". The
// result is what connectToServer() writes into the configuration.
QString VPNProvider::clientProtocol(const QString &label) {
    if (label.contains(u"HTTP/3")) {
        return QStringLiteral("http3");
    }
    if (label.contains(u"TCP")) {
        return QStringLiteral("tcp");
    }
    return QStringLiteral("http2");
}

QString VPNProvider::serverNameFor(const VPNServer &server, const std::optional<QString> &sniHost) {
    const QString &h = server.hostname;
    // Server name indication takes host names, not numeric addresses. An empty host, digits with
    // dots, or a colon as in IPv6 therefore leads to the subscription's name, and without one to
    // the built-in default.
    if (h.isEmpty() || isDigitsAndDots(h) || h.contains(u':')) {
        return sniHost ? *sniHost : BuildSettings::defaultServerName();
    }
    return h;
}

void VPNProvider::connect(std::function<void()> done) {
    // Without a key nothing starts: the state and the error stay as they are, and the callback
    // still runs.
    if (state_ == VPNState::connected || state_ == VPNState::connecting || !token_ || token_->isEmpty()) {
        if (done) {
            QTimer::singleShot(0, this, std::move(done));
        }
        return;
    }
    // The number identifies this attempt. disconnect() raises the counter too, so an attempt that
    // was cancelled during the key refresh no longer matches when the refresh ends.
    const quint64 attempt = ++connectAttempt_;
    // Set before the refresh begins, so that a second connect() meanwhile returns early and
    // disconnect() has something to cancel.
    state_ = VPNState::connecting;
    error_.reset();
    sessionUp_ = false;
    notify();
    // The refresh ends in a stored configuration or leaves the cached one: either way go on.
    importSubscription(*token_, [this, attempt, done = std::move(done)](bool) mutable {
        connectToServer(attempt, std::move(done));
    });
}

void VPNProvider::failConnect(const QString &message, std::function<void()> done) {
    // Stops before the tunnel starts end in disconnected, where the dashboard shows the error.
    state_ = VPNState::disconnected;
    error_ = message;
    notify();
    if (done) {
        done();
    }
}

void VPNProvider::connectToServer(quint64 attempt, std::function<void()> done) {
    if (attempt != connectAttempt_) {
        // A disconnect (or another connect) came while the key was refreshed.
        if (done) {
            done();
        }
        return;
    }
    std::optional<VPNServer> server = selected_;
    if (!server) {
        if (!serverIp_ || serverIp_->isEmpty()) {
            failConnect(QStringLiteral("No server selected"), std::move(done));
            return;
        }
        // With no server selected, the address from the subscription is enough for a connection.
        // The entry is local and does not become the selection, so onTunnelStats() has no server
        // id to report for it.
        VPNServer f;
        f.id = QStringLiteral("fallback");
        f.name = QStringLiteral("Plivane Server");
        f.hostname = sniHost_ ? *sniHost_ : BuildSettings::defaultServerName();
        f.ipAddress = *serverIp_;
        f.port = 443;
        f.country = QStringLiteral("Remote");
        f.countryCode = QStringLiteral("UN");
        server = f;
    }
    error_.reset();
    connectionDuration_ = 0;
    resetSpeed();
    tunnel_->prepare();
    const QString serverName = serverNameFor(*server, sniHost_);
    // A key can be valid and still leave nothing here, because the backend's reply may lack
    // connection_config.
    if (!connectionConfig_ || connectionConfig_->isEmpty()) {
        failConnect(QStringLiteral("Не найден ключ подписки. Активируйте подписку."), std::move(done));
        return;
    }
    // The edits below go into a copy; the stored configuration stays as it was received, and the
    // next connect starts from it again.
    QString config = *connectionConfig_;
    // Only an explicit "true" is switched off; a configuration without the setting is not changed.
    // Spaces and tabs are allowed around the equals sign, but the match does not run over a line
    // break.
    static const QRegularExpression postQuantumOn(QStringLiteral("post_quantum_group_enabled[ \\t]*=[ \\t]*true"));
    config.replace(postQuantumOn, QStringLiteral("post_quantum_group_enabled = false"));
    static const QRegularExpression protocolLine(QStringLiteral("upstream_protocol\\s*=\\s*\"[^\"]*\""));
    // For a label with "TCP" the value "http2" becomes "tcp". The line is replaced where it exists
    // and not added where it is missing, and the parameters below carry no protocol of their own.
    config.replace(protocolLine, QStringLiteral("upstream_protocol = \"%1\"").arg(clientProtocol(selectedProtocol_)));

    const QStringList exclusions = activeExclusions();
    // one pass: a name holding "%3" is not taken for a place of the line
    AppLogger::instance().info(QStringLiteral("Connecting to server: %1 (%2:%3) with SNI: %4, Protocol: %5")
                                       .arg(server->name, server->ipAddress, QString::number(server->port),
                                            serverName, selectedProtocol_));
    vpn_console(QStringLiteral("Active exclusions: [") + exclusions.join(QStringLiteral(", ")) + QLatin1Char(']'));

    PlivaneConnectParams params;
    params.serverAddress = server->ipAddress;
    params.port = server->port;
    params.sniHost = serverName;
    params.config = config;
    params.exclusions = exclusions;
    tunnel_->connect(params).then(this, [this, attempt, done = std::move(done)](bool started) {
        // An attempt that was overtaken leaves the error alone, as it may belong to a newer one,
        // but its callback still runs. The state is not touched here: it follows the tunnel's
        // stats.
        if (!started && attempt == connectAttempt_) {
            const std::optional<QString> &tunnelError = tunnel_->currentStats().errorMessage();
            error_ = tunnelError && !tunnelError->isEmpty() ? *tunnelError : QStringLiteral("Failed to start VPN tunnel");
            AppLogger::instance().error(QStringLiteral("Failed to start VPN tunnel: ") + *error_);
            notify();
        }
        if (done) {
            done();
        }
    });
}

// Runs for each report of the tunnel. A tunnel error has no state of its own here: it becomes
// disconnected, with the message kept in error_.
void VPNProvider::onTunnelStats(const TunnelStats &stats) {
    lastStats_ = stats;
    VPNState mapped = VPNState::disconnected;
    switch (stats.state()) {
    case TunnelState::connecting:
        mapped = VPNState::connecting;
        break;
    case TunnelState::connected:
        mapped = VPNState::connected;
        break;
    case TunnelState::disconnecting:
        mapped = VPNState::disconnecting;
        break;
    case TunnelState::disconnected:
    case TunnelState::error:
        mapped = VPNState::disconnected;
        break;
    }
    if (stats.state() == TunnelState::connected) {
        if (stats.hasTraffic()) {
            updateSpeed(stats.bytesIn(), stats.bytesOut());
        } else {
            // Connected but without counters means that the speed is unknown, so it is shown as
            // none and not as zero.
            resetSpeed();
        }
    }
    // The message of a failure survives the connecting and disconnecting reports and is cleared by
    // a connected or a plain disconnected one.
    if (stats.state() == TunnelState::error && stats.errorMessage() && !stats.errorMessage()->isEmpty()) {
        error_ = *stats.errorMessage();
        AppLogger::instance().error(QStringLiteral("Tunnel error: ") + *error_);
    } else if (stats.state() == TunnelState::connected || stats.state() == TunnelState::disconnected) {
        error_.reset();
    }
    if (mapped == VPNState::connected && state_ != VPNState::connected) {
        error_.reset();
        // sessionUp_ outlasts short interruptions. When the tunnel goes from connected to
        // connecting and back, the flag is still set, so the timer keeps counting and the
        // connection is not reported again.
        if (!sessionUp_) {
            sessionUp_ = true;
            AppLogger::instance().info(QStringLiteral("VPN State changed -> CONNECTED (%1)")
                                               .arg(selected_ ? selected_->name : QStringLiteral("Unknown")));
            startDurationTimer();
            if (selected_) {
                notifyConnection(selected_->id);
            }
        }
    }
    if ((mapped == VPNState::disconnected || mapped == VPNState::disconnecting) && sessionUp_) {
        sessionUp_ = false;
        AppLogger::instance().info(QStringLiteral("VPN State changed -> DISCONNECTED"));
        durationTimer_.stop();
    }
    if (mapped != VPNState::connected) {
        hasSpeed_ = false;
    }
    // Assigned late because the test for a new connection above needs the previous state.
    state_ = mapped;
    notify();
}

void VPNProvider::resetSpeed() {
    speedBytesIn_ = 0;
    speedBytesOut_ = 0;
    downloadSpeed_ = 0;
    uploadSpeed_ = 0;
    hasSpeed_ = false;
    speedClock_.restart();
}

void VPNProvider::updateSpeed(qint64 bytesIn, qint64 bytesOut) {
    const double seconds = double(speedClock_.elapsed()) / 1000.0;
    // A report that comes within a tenth of a second is skipped without touching the clock or the
    // counters, so its bytes are counted in the next sample instead of being divided by a tiny
    // time.
    if (seconds <= 0.1) {
        return;
    }
    // The counters are totals, so the difference to the last sample is used, in units of 1048576
    // bytes per second: 5242880 more bytes in 2 seconds give 2.5. If a total falls, as from 900 to
    // 100, the speed is 0 and the next sample starts from 100.
    downloadSpeed_ = double(std::max<qint64>(bytesIn - speedBytesIn_, 0)) / seconds / 1048576.0;
    uploadSpeed_ = double(std::max<qint64>(bytesOut - speedBytesOut_, 0)) / seconds / 1048576.0;
    hasSpeed_ = true;
    speedBytesIn_ = bytesIn;
    speedBytesOut_ = bytesOut;
    speedClock_.restart();
}

void VPNProvider::startDurationTimer() {
    durationTimer_.stop();
    connectionDuration_ = 0;
    durationTimer_.start();
}

void VPNProvider::notifyConnection(const QString &serverId) {
    // A link as key holds the VPN password: it stays on this machine.
    if (!token_ || apiBaseUrl_.isEmpty() || isLinkKey(*token_)) {
        return;
    }
    // Nothing waits for this report, and a failure is only logged. A successful one fetches the
    // server list again, which also leads to a new latency round.
    backend_->reportConnection(apiBaseUrl_, *token_, serverId, this, [this, serverId](const BackendReply &reply) {
        if (!reply.ok) {
            vpn_console(QStringLiteral("Error notifying connection: ") + reply.error);
        } else if (reply.status == 200) {
            vpn_console(QStringLiteral("Successfully notified connection to server: ") + serverId);
            fetchServers();
        } else {
            vpn_console(QStringLiteral("Failed to notify connection: ") + LogText::body(reply.body));
        }
    });
}

void VPNProvider::disconnect(std::function<void()> done) {
    if (state_ == VPNState::disconnected) {
        if (done) {
            QTimer::singleShot(0, this, std::move(done));
        }
        return;
    }
    // Makes a connect that is still refreshing its key give up in connectToServer() before it
    // reaches the tunnel.
    ++connectAttempt_;
    state_ = VPNState::disconnecting;
    error_.reset();
    durationTimer_.stop();
    // Cleared before the tunnel reports its end, so onTunnelStats() does not handle the same end a
    // second time.
    sessionUp_ = false;
    notify();
    tunnel_->disconnect().then(this, [this, done = std::move(done)] {
        // The state is settled before the callback runs, because selectServer() connects again
        // from there and clearSubscription() removes the data.
        state_ = VPNState::disconnected;
        error_.reset();
        notify();
        if (done) {
            done();
        }
    });
}

void VPNProvider::requestLocation(const QString &country, const QString &countryCode, std::function<void(bool)> done) {
    // The provider is passed as context, while the callback itself uses none of its members. Only
    // status 200 yields true.
    backend_->requestLocation(
            apiBaseUrl_, country, countryCode, deviceId_, username_, this,
            [country, countryCode, done = std::move(done)](const BackendReply &reply) {
                bool ok = false;
                if (!reply.ok) {
                    AppLogger::instance().error(QStringLiteral("Location request network exception: ") + reply.error);
                } else if (reply.status == 200) {
                    AppLogger::instance().info(
                            QStringLiteral("Location request sent successfully for %1 (%2)").arg(country, countryCode));
                    ok = true;
                } else {
                    // The body is filled in last, so a "%1" inside it is not taken for a place of
                    // the message.
                    AppLogger::instance().warn(QStringLiteral("Location request failed: HTTP %1 - %2")
                                                       .arg(reply.status)
                                                       .arg(LogText::body(reply.body)));
                }
                if (done) {
                    done(ok);
                }
            });
}

void VPNProvider::importSubscription(const QString &rawKey, std::function<void(bool)> done) {
    // From here on the callback can be called without a test; validate() and importOffline() rely
    // on that.
    if (!done) {
        done = [](bool) {};
    }
    // Invisible marks around a pasted key (a zero-width space, a byte-order mark) go with the
    // blanks, so that they cannot hide a link's scheme.
    QString key = rawKey;
    auto invisible = [](QChar c) { return c.isSpace() || c.category() == QChar::Other_Format; };
    while (!key.isEmpty() && invisible(key.front())) {
        key.remove(0, 1);
    }
    while (!key.isEmpty() && invisible(key.back())) {
        key.chop(1);
    }
    // Three kinds of key: a URL-style link sends its user name only, a binary link is checked
    // here and never sent, any other key is the backend's and sent without its link prefix.
    // A text of our schemes in another form ("vl:/h?...", "vl:h") is no key: not sent, not kept.
    if (LinkSource::hasAppScheme(key) && !LinkSource::isAppLink(key)) {
        vpn_console(QStringLiteral("The link is not a key: it is neither sent nor kept"));
        importOffline(key, false, std::move(done));
        return;
    }
    if (TunnelConfigText::isUrlStyleLink(key)) {
        // Read as the tunnel reads it; a failure says nothing of the link.
        const QUrl url(key);
        if (!url.isValid()) {
            vpn_console(QStringLiteral("Error parsing full deep link: the link is not a valid URL"));
            importOffline(key, false, std::move(done));
            return;
        }
        const QString user = QUrlQuery(url).queryItemValue(QStringLiteral("username"), QUrl::FullyDecoded);
        // With no user name fit to send, or with no backend, the link is read on this machine
        // instead.
        if (!TunnelConfigText::isSendableUserName(user) || apiBaseUrl_.isEmpty()) {
            importOffline(key, true, std::move(done));
            return;
        }
        // Two texts travel on: the whole link for a local fallback, and the user name, which is
        // all that the backend receives.
        validate(key, true, user, std::move(done));
        return;
    }
    if (isBinaryLink(key)) {
        importOffline(key, false, std::move(done));
        return;
    }
    QString keySent = key;
    if (LinkSource::isAppLink(key)) {
        // The longer prefixes have to come first. If the bare scheme were tried ahead of the one
        // with "c/", a key abc would be sent as c/abc.
        for (const char *prefix : {"plivane://c/", "vl://c/", "plivane://", "vl://"}) {
            if (key.startsWith(QLatin1String(prefix), Qt::CaseInsensitive)) {
                keySent = key.mid(qsizetype(qstrlen(prefix)));
                break;
            }
        }
        // What is left of a link is sent only when no reader could take part of it for a
        // user, a password or a query (a userinfo, separators, or their percent-encodings).
        if (!TunnelConfigText::isSendableLinkKey(keySent)) {
            vpn_console(QStringLiteral("The link is not a key: it is neither sent nor kept"));
            importOffline(key, false, std::move(done));
            return;
        }
    }
    // A plain key can be checked by the backend alone. Without one the answer is false and the
    // stored subscription stays.
    if (apiBaseUrl_.isEmpty()) {
        importOffline(key, false, std::move(done));
        return;
    }
    validate(key, false, keySent, std::move(done));
}

bool VPNProvider::isBinaryLink(const QString &key) {
    return LinkSource::isBinaryLink(key);
}

bool VPNProvider::isLinkKey(const QString &key) {
    return isBinaryLink(key) || TunnelConfigText::isUrlStyleLink(key);
}

void VPNProvider::validate(const QString &key, bool urlStyle, const QString &keySent, std::function<void(bool)> done) {
    // Built for the log line only. The token is not part of it, and the message shows a fixed word
    // in its place.
    const QUrl shown = BackendClient::buildUrl(apiBaseUrl_, QStringLiteral("/api/subscriptions/validate"),
                                               {{QStringLiteral("device_id"), deviceId_}});
    AppLogger::instance().info(QStringLiteral("Validating subscription on Admin API (%1?token=<hidden>&%2)...")
                                       .arg(BackendClient::loggableUrl(shown), shown.query()));
    backend_->validateKey(
            apiBaseUrl_, keySent, deviceId_, this,
            [this, key, urlStyle, keySent, done = std::move(done)](const BackendReply &reply) mutable {
                QString failure;
                if (!reply.ok) {
                    failure = reply.error;
                } else if (reply.status != 200) {
                    AppLogger::instance().warn(QStringLiteral("Admin API returned status %1: %2")
                                                       .arg(reply.status)
                                                       .arg(LogText::body(reply.body)));
                    // A refusal by the backend is final: there is no local fallback, and the
                    // subscription stored earlier is kept. Only a failed request or an unreadable
                    // reply goes on to importOffline().
                    done(false);
                    return;
                } else if (std::optional<QJsonObject> obj = reply.jsonObject(&failure)) {
                    std::optional<QString> vpnUser, user, sni, ip, config;
                    if (replyText(*obj, "vpn_username", &vpnUser) && replyText(*obj, "username", &user) &&
                        replyText(*obj, "sni_host", &sni) && replyText(*obj, "server_ip", &ip) &&
                        replyText(*obj, "connection_config", &config)) {
                        // The text that was sent is stored as the key, not the link it came from,
                        // so the next connect() refreshes with that text. For the shown name,
                        // vpn_username goes before username.
                        applySubscription(config, ip, sni, keySent,
                                          vpnUser ? *vpnUser : user ? *user : QStringLiteral("User"));
                        done(true);
                        return;
                    }
                    failure = QStringLiteral("a value of the reply is not a text");
                }
                AppLogger::instance().error(QStringLiteral("API validation exception: ") + failure);
                vpn_console(QStringLiteral("API validation failed: ") + failure);
                importOffline(key, urlStyle, std::move(done));
            });
}

void VPNProvider::importOffline(const QString &key, bool urlStyleParsed, std::function<void(bool)> done) {
    bool ok = false;
    if (urlStyleParsed) {
        const QUrl url(key);
        const QUrlQuery q(url);
        // Both items must be present, though either may be empty. A link without one of them
        // changes nothing and yields false.
        if (q.hasQueryItem(QStringLiteral("username")) && q.hasQueryItem(QStringLiteral("password"))) {
            std::optional<QString> sni;
            if (q.hasQueryItem(QStringLiteral("sni"))) {
                sni = q.queryItemValue(QStringLiteral("sni"), QUrl::FullyDecoded);
            }
            // The key is what validation takes (the user name), never the link's password;
            // without a user name the link itself, which is never sent. A user name that may
            // hide more of the link counts as none: it would be sent later as the key and with
            // location requests.
            QString user = q.queryItemValue(QStringLiteral("username"), QUrl::FullyDecoded);
            if (!TunnelConfigText::isSendableUserName(user)) {
                user.clear();
            }
            // The whole link becomes the configuration for the tunnel. If a later refresh with the
            // user name cannot reach the backend, connect() can still use this stored link.
            applySubscription(key, url.host(), sni, user.isEmpty() ? key : user, user);
            ok = true;
        }
    } else if (isBinaryLink(key)) {
        // Decoding serves as a check only; its result is dropped, and the link itself is stored
        // both as key and as configuration.
        if (VelmoraDeepLinkDecoder::decodeUri(key).has_value()) {
            applySubscription(key, std::nullopt, std::nullopt, key, QStringLiteral("User (Deep Link)"));
            ok = true;
        } else {
            vpn_console(QStringLiteral("Error parsing binary deep link fallback: the link cannot be decoded"));
        }
    }
    // Success and failure are both reported from the event loop, after the call has returned.
    QTimer::singleShot(0, this, [done = std::move(done), ok] { done(ok); });
}

void VPNProvider::applySubscription(const std::optional<QString> &config, const std::optional<QString> &serverIp,
                                    const std::optional<QString> &sniHost, const QString &key,
                                    const QString &userName) {
    // The subscription is replaced as a whole: a value that is missing now is cleared, so a server
    // address or name of the previous key cannot mix with the new one.
    token_ = key;
    username_ = userName;
    sniHost_ = sniHost;
    serverIp_ = serverIp;
    connectionConfig_ = config;
    // A name in front of "::" is looked up among namespaces and types only, so the parameter key
    // does not hide the namespace key.
    storeSecret(key::subscriptionToken, key);
    settings_->setValue(key::userName, userName);
    storeText(key::sniHost, sniHost);
    storeText(key::serverIp, serverIp);
    storeSecret(key::connectionConfig, config);
    sync();
    notify();
}

void VPNProvider::clearSubscription(std::function<void()> done) {
    auto clear = [this, done = std::move(done)] {
        token_.reset();
        username_.reset();
        sniHost_.reset();
        serverIp_.reset();
        connectionConfig_.reset();
        storeSecret(key::subscriptionToken, std::nullopt);
        storeText(key::sniHost, std::nullopt);
        storeText(key::serverIp, std::nullopt);
        storeSecret(key::connectionConfig, std::nullopt);
        sync();
        notify();
        if (done) {
            done();
        }
    };
    // A live or starting tunnel is stopped first, and the data is removed only once disconnect()
    // has finished. In the other states it is removed at once, and the callback runs before this
    // call returns.
    if (state_ == VPNState::connected || state_ == VPNState::connecting) {
        disconnect(std::move(clear));
        return;
    }
    clear();
}

void VPNProvider::setApiBaseUrl(const QString &text) {
    // The text is taken as given. An empty one turns off online validation and connection reports.
    apiBaseUrl_ = text;
    settings_->setValue(key::apiBaseUrl, text);
    sync();
    notify();
    fetchServers();
}

void VPNProvider::setProtocol(const QString &label) {
    // Takes effect with the next connect, when the label is written into the configuration; a
    // running tunnel is not restarted.
    selectedProtocol_ = label;
    settings_->setValue(key::selectedProtocol, label);
    sync();
    notify();
}

void VPNProvider::setAutoConnect(bool flag) {
    // The flag is read at startup, so switching it on does not connect now.
    autoConnect_ = flag;
    settings_->setValue(key::autoConnect, flag);
    sync();
    notify();
}

void VPNProvider::addCustomDomain(const QString &text) {
    // Trimming and lower case come before the duplicate test, so " Example.ORG " and "example.org"
    // count as one entry.
    const QString domain = text.trimmed().toLower();
    if (domain.isEmpty() || customDomains_.contains(domain)) {
        return;
    }
    customDomains_.append(domain);
    settings_->setValue(key::customDomains, customDomains_);
    sync();
    notify();
}

void VPNProvider::removeCustomDomain(const QString &text) {
    // The text must equal the stored entry, since it is not trimmed or put in lower case here.
    customDomains_.removeOne(text);
    settings_->setValue(key::customDomains, customDomains_);
    sync();
    notify();
}

void VPNProvider::togglePreset(const QString &label) {
    // removeOne() reports whether the label was there, so one call both tests the preset and
    // switches it off.
    if (!enabledPresets_.removeOne(label)) {
        enabledPresets_.append(label);
    }
    settings_->setValue(key::enabledPresets, enabledPresets_);
    sync();
    notify();
}

// Collected anew for each connect, so changes to presets or domains reach the tunnel with the next
// one. A stored label that matches no preset adds nothing.
QStringList VPNProvider::activeExclusions() const {
    QStringList out;
    for (const QString &label : enabledPresets_) {
        for (const ServicePreset &p : servicePresets()) {
            if (p.label == label) {
                out += p.domains;
            }
        }
    }
    for (const QString &d : customDomains_) {
        // Normalized again because a list read from the settings has not passed through
        // addCustomDomain(). A domain already covered by a preset is not added twice.
        const QString domain = d.trimmed().toLower();
        if (!domain.isEmpty() && !out.contains(domain)) {
            out.append(domain);
        }
    }
    return out;
}

void VPNProvider::dispose() {
    // The link is cut before the tunnel is shut down, so stats sent during the shutdown no longer
    // change this object.
    QObject::disconnect(statsConnection_);
    tunnel_->dispose();
    durationTimer_.stop();
}

void VPNProvider::storeText(const QString &k, const std::optional<QString> &value) {
    if (value) {
        settings_->setValue(k, *value);
    } else {
        // A missing value removes the entry, which loadSettings() reads back as none; an empty
        // text is stored and comes back as empty.
        settings_->remove(k);
    }
}

void VPNProvider::storeSecret(const QString &k, const std::optional<QString> &value) {
    QString why;
    // A failed save is only logged. The value in memory goes on working for this run but may be
    // missing at the next start.
    if (!secrets_.setValue(k, value, &why)) {
        vpn_console(QStringLiteral("Error saving ") + k + QStringLiteral(": ") + why);
    }
}

void VPNProvider::sync() {
    // Writes the changes out now instead of at a time the settings object picks. The status is
    // read afterwards because setValue() itself reports no failure.
    settings_->sync();
    if (settings_->status() != QSettings::NoError) {
        vpn_console(QStringLiteral("Error saving settings to ") + settings_->fileName());
    }
}
