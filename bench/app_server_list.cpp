// The desktop app's server list with many servers from the scripted backend, all on loopback:
// how long a click on the Servers tab takes to show (from the moment it is due to the list's
// first paint after it) and the process's peak resident memory.
//
//   bench_app_server_list SERVERS end     the click comes when the latency round ends
//   bench_app_server_list SERVERS during  the click comes while the round runs
//   bench_app_server_list SERVERS actions after the click at the round's end: a selection, a
//                                         keystroke, ten characters typed 50 ms apart and a
//                                         refresh, each until the list paints
//
// Every server is one loopback listener's port; its listen queue is short, so the round's
// results arrive spread over seconds, each in its own event-loop turn. Run under Xvfb or
// with QT_QPA_PLATFORM=offscreen; HOME and the XDG directories should be fresh. Prints
// "click_to_shown_ms=", "round_ms=", "clicked_during_round=" and "peak_rss_mb="; the actions
// add "select_ms=", "key_ms=", "typed_last_ms=" (from the last key) and "refresh_busy_ms="
// (from the reply's arrival).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QMouseEvent>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "fake_backend.h"
#include "providers/language_provider.h"
#include "providers/vpn_provider.h"
#include "screens/main_screen.h"
#include "screens/server_list_screen.h"
#include "services/build_settings.h"
#include "services/preferences.h"
#include "services/vpn_tunnel_service.h"
#include "theme/app_theme.h"
#include "widgets/tap_card.h"

namespace {

// The process's resident memory now, or its peak.
double statusMb(const char *key) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key)) {
            return line.mid(int(qstrlen(key))).trimmed().split(' ').first().toDouble() / 1024.0;
        }
    }
    return -1;
}

double rssMb() { return statusMb("VmRSS:"); }

double peakRssMb() { return statusMb("VmHWM:"); }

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

// The time of the first paint of the server list (or anything in it) after `since`, and of
// the last key press the search field took.
class ListWatch : public QObject {
public:
    ListWatch(const QElapsedTimer &clock, QWidget *list, QWidget *search)
            : clock_(clock), list_(list), search_(search) {}
    qint64 since = -1;
    qint64 paintedAt = -1;
    qint64 lastKeyAt = -1;
    /// The first paint after the last key press so far.
    qint64 paintAfterLastKey = -1;
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::KeyPress && watched == search_) {
            lastKeyAt = clock_.elapsed();
            paintAfterLastKey = -1;
        } else if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            auto *w = static_cast<QWidget *>(watched);
            if (w != search_ && (w == list_ || list_->isAncestorOf(w)) && !search_->isAncestorOf(w)) {
                if (since >= 0 && paintedAt < 0) {
                    paintedAt = clock_.elapsed();
                }
                if (lastKeyAt >= 0 && paintAfterLastKey < 0) {
                    paintAfterLastKey = clock_.elapsed();
                }
            }
        }
        return QObject::eventFilter(watched, event);
    }
    void arm(qint64 at) {
        since = at;
        paintedAt = -1;
    }

private:
    const QElapsedTimer &clock_;
    QWidget *list_;
    QWidget *search_;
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
    const bool actions = argc > 2 && QByteArray(argv[2]) == "actions";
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
    bool actionsStarted = false;
    std::function<void()> startActions;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (watch.shownAt >= 0 && roundMs >= 0) {
            if (!actions) {
                app.quit();
            } else if (!actionsStarted) {
                actionsStarted = true;
                poll.stop();
                QTimer::singleShot(0, &app, [&] { startActions(); });
            }
        }
    });
    poll.start();
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &app, [&] { app.exit(2); });
    limit.start(actions ? 900000 : 180000);
    // The actions run inside the event loop, as a user's would, once the list has shown.
    qint64 selectMs = -1, keyMs = -1, typedMs = -1, refreshMs = -1;
    double typedRssMb = -1;
    auto runActions = [&] {
        ServerListScreen *list = screen->serverList();
        QLineEdit *search = list->searchField();
        ListWatch lw(clock, list, search);
        app.installEventFilter(&lw);
        auto settle = [&] { QTest::qWait(300); };
        auto painted = [&] { return QTest::qWaitFor([&] { return lw.paintedAt >= 0; }, 120000); };
        settle();
        // A selection: a card other than the selected one.
        const QList<TapCard *> cards = list->serverCards();
        TapCard *target = cards.size() > 5 ? cards[5] : cards.last();
        lw.arm(clock.elapsed());
        postClick(target);
        selectMs = painted() ? lw.paintedAt - lw.since : -1;
        settle();
        // One keystroke.
        lw.arm(clock.elapsed());
        QCoreApplication::postEvent(search, new QKeyEvent(QEvent::KeyPress, Qt::Key_E, Qt::NoModifier, QStringLiteral("e")));
        QCoreApplication::postEvent(search, new QKeyEvent(QEvent::KeyRelease, Qt::Key_E, Qt::NoModifier, QStringLiteral("e")));
        keyMs = painted() ? lw.paintedAt - lw.since : -1;
        search->clear();
        QTest::qWait(2000);
        // Ten characters 50 ms apart, posted by another thread as a window system queues them
        // whether or not the app is busy.
        const QString typed = QStringLiteral("Germany No");
        std::atomic<bool> allPosted{false};
        std::atomic<qint64> lastPostedAt{-1};
        std::thread typist([&] {
            for (QChar c : typed) {
                const QString text(c);
                lastPostedAt = clock.elapsed();
                QCoreApplication::postEvent(search, new QKeyEvent(QEvent::KeyPress, 0, Qt::NoModifier, text));
                QCoreApplication::postEvent(search, new QKeyEvent(QEvent::KeyRelease, 0, Qt::NoModifier, text));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            allPosted = true;
        });
        const bool typedIn = QTest::qWaitFor(
                [&] { return allPosted && search->text() == typed && lw.paintAfterLastKey >= 0; }, 180000);
        typist.join();
        typedMs = typedIn ? lw.paintAfterLastKey - lastPostedAt : -1;
        typedRssMb = rssMb();
        search->clear();
        QTest::qWait(2000);
        // A refresh: from the reply's arrival (the list replaced) until the event loop is free
        // again (the end of the last gap of over 100 ms between the ticks of a 1 ms timer).
        std::vector<qint64> ticks;
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, &app, [&] { ticks.push_back(clock.elapsed()); });
        ticker.start();
        const quint64 generation = vpn.listGeneration();
        qint64 replyAt = -1;
        QMetaObject::Connection c = QObject::connect(&vpn, &VPNProvider::changed, &app, [&] {
            if (replyAt < 0 && vpn.listGeneration() != generation) {
                replyAt = clock.elapsed();
                lw.arm(replyAt);
            }
        });
        postClick(list->findChild<QToolButton *>(QStringLiteral("refresh")));
        (void)QTest::qWaitFor([&] { return replyAt >= 0 && lw.paintedAt >= 0; }, 180000);
        QTest::qWait(3000);
        ticker.stop();
        refreshMs = -1;
        if (replyAt >= 0 && lw.paintedAt >= 0) {
            qint64 freeAt = lw.paintedAt;
            for (size_t k = 1; k < ticks.size(); ++k) {
                if (ticks[k] > replyAt && ticks[k] - ticks[k - 1] > 100) {
                    freeAt = std::max(freeAt, ticks[k]);
                }
            }
            refreshMs = freeAt - replyAt;
        }
        QObject::disconnect(c);
        app.removeEventFilter(&lw);
        app.quit();
    };
    startActions = runActions;
    int rc = QApplication::exec();
    poll.stop();
    limit.stop();
    if (actions) {
        std::printf("select_ms=%lld\nkey_ms=%lld\ntyped_last_ms=%lld\ntyped_rss_mb=%.0f\nrefresh_busy_ms=%lld\n",
                static_cast<long long>(selectMs), static_cast<long long>(keyMs), static_cast<long long>(typedMs),
                typedRssMb, static_cast<long long>(refreshMs));
    }
    std::printf("servers=%d\nclick_to_shown_ms=%lld\nround_ms=%lld\nclicked_during_round=%d\npeak_rss_mb=%.0f\n", count,
            static_cast<long long>(watch.shownAt < 0 ? -1 : watch.shownAt - dueAt), static_cast<long long>(roundMs), clickedDuringRound ? 1 : 0,
            peakRssMb());
    return rc;
}
