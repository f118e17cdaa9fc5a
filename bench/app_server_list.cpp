// The desktop app's server list with many servers from the scripted backend, all on loopback:
// how long a click on the Servers tab takes to show (from the moment it is due to the list's
// first paint after it) and the process's peak resident memory.
//
//   bench_app_server_list SERVERS end     the click comes when the latency round ends
//   bench_app_server_list SERVERS during  the click comes while the round runs
//
// Every server is one loopback listener's port; its listen queue is short, so the round's
// results arrive spread over seconds, each in its own event-loop turn. Run under Xvfb or
// with QT_QPA_PLATFORM=offscreen; HOME and the XDG directories should be fresh. Prints
// "click_to_shown_ms=", "round_ms=", "clicked_during_round=" and "peak_rss_mb=".
#include <cstdio>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QMainWindow>
#include <QMouseEvent>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include "fake_backend.h"
#include "providers/language_provider.h"
#include "providers/vpn_provider.h"
#include "screens/main_screen.h"
#include "screens/server_list_screen.h"
#include "services/build_settings.h"
#include "services/preferences.h"
#include "services/vpn_tunnel_service.h"
#include "theme/app_theme.h"

namespace {

double peakRssMb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
        }
    }
    return -1;
}

// Notes the time of the watched widget's first paint once armed.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(const QElapsedTimer &clock) : clock_(clock) {}
    qint64 shownAt = -1;
    bool armed = false;
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (armed && shownAt < 0 && event->type() == QEvent::Paint) {
            shownAt = clock_.elapsed();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    const QElapsedTimer &clock_;
};

void postClick(QWidget *button) {
    const QPointF at(button->width() / 2.0, button->height() / 2.0);
    const QPointF global = button->mapToGlobal(at);
    QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton,
            Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonRelease, at, global, Qt::LeftButton,
            Qt::NoButton, Qt::NoModifier));
}

} // namespace

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 300;
    const bool during = argc > 2 && QByteArray(argv[2]) == "during";
    AppTheme::applyDarkTheme(app);

    QTcpServer listener;
    if (!listener.listen(QHostAddress::LocalHost)) {
        std::fprintf(stderr, "cannot listen on loopback\n");
        return 1;
    }
    QObject::connect(&listener, &QTcpServer::newConnection, [&listener] {
        while (QTcpSocket *s = listener.nextPendingConnection()) {
            s->close();
            s->deleteLater();
        }
    });
    static const char *const countries[] = {"Germany", "Netherlands", "Japan", "Finland", "Sweden", "Poland",
            "Austria", "Canada", "Brazil", "Turkey"};
    static const char *const codes[] = {"DE", "NL", "JP", "FI", "SE", "PL", "AT", "CA", "BR", "TR"};
    QJsonArray servers;
    for (int i = 0; i < count; ++i) {
        servers.append(QJsonObject{{"id", QStringLiteral("s%1").arg(i)}, {"name", QStringLiteral("Node %1").arg(i)},
                {"country", QLatin1String(countries[i % 10])}, {"country_code", QLatin1String(codes[i % 10])},
                {"ip_address", "127.0.0.1"}, {"port", listener.serverPort()}, {"max_users", 100},
                {"current_users", i % 100}});
    }
    FakeBackend backend;
    if (!backend.started()
            || !backend.reply(QStringLiteral("GET /api/servers/"), 200, QJsonDocument(servers).toJson(QJsonDocument::Compact))) {
        std::fprintf(stderr, "the scripted backend did not start\n");
        return 1;
    }
    BuildSettings::setDefaultBackendUrl(backend.baseUrl());

    QTemporaryDir dir;
    VpnTunnelService::Options to = VpnTunnelService::defaultOptions(dir.path());
    to.programCandidates = {};
    to.fallbackProgram = QStringLiteral("/nonexistent/plivane_runner");
    VpnTunnelService tunnel(to);
    LanguageProvider language(Preferences::open());
    VPNProvider::Options vo;
    vo.tunnel = &tunnel;
    vo.builtInServers = QList<VPNServer>{}; // nothing but the backend's loopback servers is probed
    VPNProvider vpn(vo);

    QMainWindow window;
    auto *screen = new MainScreen(&vpn, &language, QString(), &window);
    screen->selectTab(0);
    window.setCentralWidget(screen);
    window.resize(420, 800);
    window.show();

    // The click is due at the round's end, or half a second after its start; a busy event
    // loop posts it late, and the time shown counts from when it was due.
    QElapsedTimer clock;
    clock.start();
    PaintWatch watch(clock);
    screen->serverList()->installEventFilter(&watch);
    QWidget *tab = screen->findChild<QWidget *>(QStringLiteral("nav1"));
    qint64 roundStart = -1;
    qint64 roundMs = -1;
    qint64 dueAt = -1;
    bool clickedDuringRound = false;
    auto click = [&] {
        clickedDuringRound = vpn.isPinging();
        watch.armed = true;
        postClick(tab);
    };
    QObject::connect(&vpn, &VPNProvider::changed, &app, [&] {
        if (vpn.servers().size() != count) {
            return;
        }
        if (vpn.isPinging() && roundStart < 0) {
            roundStart = clock.elapsed();
            if (during) {
                dueAt = roundStart + 500;
                QTimer::singleShot(500, &app, click);
            }
        } else if (!vpn.isPinging() && roundStart >= 0 && roundMs < 0) {
            roundMs = clock.elapsed() - roundStart;
            if (!during) {
                dueAt = clock.elapsed();
                click();
            }
        }
    });
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (watch.shownAt >= 0 && roundMs >= 0) {
            app.quit();
        }
    });
    poll.start();
    QTimer::singleShot(180000, &app, [&] { app.exit(2); });
    const int rc = QApplication::exec();
    std::printf("servers=%d\nclick_to_shown_ms=%lld\nround_ms=%lld\nclicked_during_round=%d\npeak_rss_mb=%.0f\n", count,
            static_cast<long long>(watch.shownAt < 0 ? -1 : watch.shownAt - dueAt), static_cast<long long>(roundMs), clickedDuringRound ? 1 : 0,
            peakRssMb());
    return rc;
}
