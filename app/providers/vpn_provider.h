#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "models/vpn_server.h"
#include "services/secret_store.h"
#include "services/tunnel_stats.h"

class BackendClient;
class QSettings;
class VpnTunnelService;

enum class VPNState { connecting, connected, disconnecting, disconnected };

/// The app's main state holder: VPN state, server list and selection, the stored connection
/// key and configuration, the settings, the duration and the speed figures. Drives the tunnel
/// service and talks to the backend; notifies through changed() after every change but a
/// latency result, which latencyMeasured() reports alone. Every operation runs on the app's event loop; the asynchronous ones take an optional callback
/// that runs once when they are done.
///
/// Preferences live in Preferences::filePath(); the connection key and the connection
/// configuration (it holds the VPN password) live in a SecretStore file readable by the user
/// only.
///
/// Recovery: a tunnel that drops back to connecting after it was connected (the client
/// recovering its session) and then connects again continues the same session: the duration
/// timer keeps running through the recovery and the connection report is not sent again. The
/// session ends with a disconnecting or disconnected state (or a new connect()), which stops
/// the timer.
class VPNProvider : public QObject {
    Q_OBJECT
public:
    struct Options {
        /// The tunnel service; none: VpnTunnelService::instance().
        VpnTunnelService *tunnel = nullptr;
        /// The backend client; none: the provider makes its own.
        BackendClient *backend = nullptr;
        /// The servers used while no list has been received; none: the built-in three.
        std::optional<QList<VPNServer>> builtInServers;
        /// Limit of one latency measurement.
        int latencyTimeoutMs = 3000;
        /// Measures one latency, with LatencyProbe::measure's arguments; none: LatencyProbe::measure.
        std::function<void(const QString &, int, int, QObject *, std::function<void(int)>)> measureLatency;
        /// Pause before the auto-connect at start.
        int autoConnectDelayMs = 1000;
    };

    static const QString kDefaultProtocol; // "Plivane HTTP/2"
    static const QStringList kProtocols;

    /// One labelled group of domains that bypass the tunnel when the label is enabled.
    struct ServicePreset {
        QString label;
        QStringList domains;
    };
    static const QList<ServicePreset> &servicePresets();
    /// The three servers used while no list has been received.
    static QList<VPNServer> defaultServers();

    explicit VPNProvider(QObject *parent = nullptr);
    explicit VPNProvider(Options options, QObject *parent = nullptr);
    ~VPNProvider() override;

    VPNState state() const { return state_; }
    std::optional<QString> error() const { return error_; }
    const QList<VPNServer> &servers() const { return servers_; }
    /// Changes whenever servers() is replaced (not when a latency is measured).
    quint64 listGeneration() const { return listGeneration_; }
    std::optional<VPNServer> selectedServer() const { return selected_; }
    bool isLoading() const { return isLoading_; }
    bool isPinging() const { return isPinging_; }
    QString apiBaseUrl() const { return apiBaseUrl_; }
    std::optional<QString> token() const { return token_; }
    std::optional<QString> username() const { return username_; }
    std::optional<QString> sniHost() const { return sniHost_; }
    std::optional<QString> serverIp() const { return serverIp_; }
    std::optional<QString> connectionConfig() const { return connectionConfig_; }
    QString deviceId() const { return deviceId_; }
    bool autoConnect() const { return autoConnect_; }
    QString selectedProtocol() const { return selectedProtocol_; }
    /// Whole seconds connected.
    int connectionDuration() const { return connectionDuration_; }
    const QStringList &enabledPresets() const { return enabledPresets_; }
    const QStringList &customDomains() const { return customDomains_; }
    const TunnelStats &lastStats() const { return lastStats_; }
    /// MiB per second from the tunnel's byte counters; none when the tunnel has no figures.
    std::optional<double> downloadSpeed() const;
    std::optional<double> uploadSpeed() const;
    /// The domains that bypass the tunnel: enabled presets in order, then the custom domains.
    QStringList activeExclusions() const;

    void connect(std::function<void()> done = {});
    void disconnect(std::function<void()> done = {});
    void fetchServers(std::function<void()> done = {});
    void pingAllServers(std::function<void()> done = {});
    void selectServer(const VPNServer &server, std::function<void()> done = {});
    /// Yields true when the backend accepted the request.
    void requestLocation(const QString &country, const QString &countryCode, std::function<void(bool)> done = {});
    /// Yields true when a configuration was stored.
    void importSubscription(const QString &key, std::function<void(bool)> done = {});
    void clearSubscription(std::function<void()> done = {});
    void setApiBaseUrl(const QString &text);
    void setProtocol(const QString &label);
    void setAutoConnect(bool flag);
    void addCustomDomain(const QString &text);
    void removeCustomDomain(const QString &text);
    void togglePreset(const QString &label);
    void dispose();

    /// The client's protocol value of a label: "http3", "tcp" or "http2".
    static QString clientProtocol(const QString &label);
    /// The server name to connect with: the hostname, unless it is empty, an IPv4 address or
    /// holds ":"; then sniHost, else the default server name.
    static QString serverNameFor(const VPNServer &server, const std::optional<QString> &sniHost);
    /// Stable sort: servers of the bypass group last, each group by country.
    static void sortServers(QList<VPNServer> &servers);

Q_SIGNALS:
    void changed();
    /// servers()[index].pingMs has a new value; changed() is not emitted for it.
    void latencyMeasured(qsizetype index);

private:
    /// One latency round: the servers it measures, taken when it starts.
    struct PingRound {
        struct Target {
            QString address;
            int port = 0;
            QString id;
            QString ip;
        };
        quint64 generation = 0;
        std::vector<Target> targets;
        qsizetype next = 0;      // the first target not started
        qsizetype remaining = 0; // the targets not settled
        std::function<void()> done;
    };
    /// The most measurements of a round under way at once: a socket each, well below the
    /// usual limit of 1,024 open files; 1,000 unanswered servers take 8 time-outs.
    static constexpr int kProbesUnderWay = 128;
    /// Starts the round's next measurement; its end starts the one after.
    void probeNext(const std::shared_ptr<PingRound> &round);
    void notify() { Q_EMIT changed(); }
    void init();
    void loadSettings(std::function<void()> done);
    void initDefaultServers();
    void replaceServers(QList<VPNServer> servers);
    void onTunnelStats(const TunnelStats &stats);
    void updateSpeed(qint64 bytesIn, qint64 bytesOut);
    void resetSpeed();
    void startDurationTimer();
    void notifyConnection(const QString &serverId);
    void connectToServer(quint64 attempt, std::function<void()> done);
    void failConnect(const QString &message, std::function<void()> done);
    void applySubscription(const std::optional<QString> &config, const std::optional<QString> &serverIp,
                           const std::optional<QString> &sniHost, const QString &key, const QString &userName);
    /// Asks the backend about `keySent`; without an answer, goes on with importOffline().
    void validate(const QString &key, bool urlStyle, const QString &keySent, std::function<void(bool)> done);
    /// Stores a URL-style link that has a user name and a password, or a binary link that
    /// decodes; yields false for anything else.
    void importOffline(const QString &key, bool urlStyleParsed, std::function<void(bool)> done);
    /// "vl://?" or "plivane://?": a binary link.
    static bool isBinaryLink(const QString &key);
    /// A binary or URL-style link: a key never sent to the backend.
    static bool isLinkKey(const QString &key);
    void storeText(const QString &key, const std::optional<QString> &value);
    void storeSecret(const QString &key, const std::optional<QString> &value);
    void sync();

    Options options_;
    VpnTunnelService *tunnel_;
    BackendClient *backend_;
    std::unique_ptr<BackendClient> ownBackend_;
    std::unique_ptr<QSettings> settings_;
    SecretStore secrets_;
    QMetaObject::Connection statsConnection_;

    VPNState state_ = VPNState::disconnected;
    std::optional<QString> error_;
    QList<VPNServer> servers_;
    std::optional<VPNServer> selected_;
    bool isLoading_ = false;
    bool isPinging_ = false;
    QString apiBaseUrl_;
    std::optional<QString> token_;
    std::optional<QString> username_;
    std::optional<QString> sniHost_;
    std::optional<QString> serverIp_;
    std::optional<QString> connectionConfig_;
    QString deviceId_;
    bool autoConnect_ = false;
    QString selectedProtocol_ = kDefaultProtocol;
    int connectionDuration_ = 0;
    QStringList enabledPresets_{QStringLiteral("Ozon")};
    QStringList customDomains_;
    TunnelStats lastStats_;
    double downloadSpeed_ = 0;
    double uploadSpeed_ = 0;
    bool hasSpeed_ = false;
    qint64 speedBytesIn_ = 0;
    qint64 speedBytesOut_ = 0;
    QElapsedTimer speedClock_;

    QTimer durationTimer_;
    /// Set at the first connected snapshot of a session; see the class comment.
    bool sessionUp_ = false;
    /// Bumped by every connect() and disconnect(): a connect overtaken while it waited stops.
    quint64 connectAttempt_ = 0;
    /// Bumped whenever the server list is replaced: latencies of an older list are dropped.
    quint64 listGeneration_ = 0;
    /// A latency round was asked for while one ran; the callbacks of those asks.
    bool pingAgain_ = false;
    std::vector<std::function<void()>> pingWaiters_;
};
