#include <cstdio>

#include <QApplication>

#include "screens/plivane_app.h"
#include "services/quit_signals.h"
#include "services/single_instance.h"
#include "services/startup_link.h"
#include "services/vpn_tunnel_service.h"

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("plivane_mobile"));
    QApplication::setOrganizationName(QStringLiteral("plivane"));
    const QString link = StartupLink::fromArguments(QApplication::arguments().mid(1));

    // A second app would run a second tunnel over the same device and files: a later start
    // hands its link to the running one instead.
    SingleInstance instance(SingleInstance::defaultSocketPath());
    const SingleInstance::Start started = instance.start(link);
    switch (started) {
    case SingleInstance::Start::HandedOver:
        return 0;
    case SingleInstance::Start::Refused:
        std::fprintf(stderr, "plivane_mobile: the running app did not take the link\n");
        return 1;
    case SingleInstance::Start::Unavailable:
        std::fprintf(stderr, "plivane_mobile: no private socket for later starts; running alone\n");
        break;
    case SingleInstance::Start::Primary:
        break;
    }

    // Ended by a signal, the app still stops the client on its way out.
    QuitSignals quitSignals;
    if (!quitSignals.installed()) {
        std::fprintf(stderr, "plivane_mobile: cannot catch SIGTERM, SIGINT and SIGHUP\n");
    }
    if (started == SingleInstance::Start::Primary) {
        // The only app of this user: a client of ours still running was left by an earlier
        // run that did not stop it. Stopped now; an auto-connect waits for it.
        VpnTunnelService::instance().stopLeftover();
    }

    PlivaneApp root(app);
    root.setStartupLink(link);
    root.serve(instance);
    root.show();
    return QApplication::exec();
}
