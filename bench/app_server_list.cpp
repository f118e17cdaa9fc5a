// The desktop app's server list with many servers from the scripted backend, all on loopback:
// how long a click on the Servers tab takes to show (from the click's event being posted to
// the list's first paint after it) and the process's peak resident memory.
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

// Notes the first paint of the watched widget after start().
class PaintWatch : public QObject {
public:
    QElapsedTimer clock;
    qint64 shownMs = -1;
    bool armed = false;
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (armed && shownMs < 0 && event->type() == QEvent::Paint) {
            shownMs = clock.elapsed();
        }
        return QObject::eventFilter(watched, event);
    }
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

    PaintWatch watch;
    screen->serverList()->installEventFilter(&watch);
    QWidget *tab = screen->findChild<QWidget *>(QStringLiteral("nav1"));
    QElapsedTimer round;
    bool clicked = false;
    bool clickedDuringRound = false;
    qint64 roundMs = -1;
    auto click = [&] {
        clicked = true;
        clickedDuringRound = vpn.isPinging();
        watch.armed = true;
        watch.clock.start();
        postClick(tab);
    };
    QObject::connect(&vpn, &VPNProvider::changed, &app, [&] {
        if (vpn.servers().size() != count) {
            return;
        }
        if (vpn.isPinging() && !round.isValid()) {
            round.start();
            if (during) {
                // Once the first results are in.
                QTimer::singleShot(500, &app, click);
            }
        } else if (!vpn.isPinging() && round.isValid() && roundMs < 0) {
            roundMs = round.elapsed();
            if (!during) {
                click();
            }
        }
    });
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (clicked && watch.shownMs >= 0 && roundMs >= 0) {
            app.quit();
        }
    });
    poll.start();
    QTimer::singleShot(180000, &app, [&] { app.exit(2); });
    const int rc = QApplication::exec();
    std::printf("servers=%d\nclick_to_shown_ms=%lld\nround_ms=%lld\nclicked_during_round=%d\npeak_rss_mb=%.0f\n", count,
            static_cast<long long>(watch.shownMs), static_cast<long long>(roundMs), clickedDuringRound ? 1 : 0,
            peakRssMb());
    return rc;
}
