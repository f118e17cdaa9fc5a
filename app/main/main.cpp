#include <cstdio>

#include <QApplication>

#include "screens/plivane_app.h"
#include "services/single_instance.h"

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("plivane_mobile"));
    QApplication::setOrganizationName(QStringLiteral("plivane"));
    const QString link = StartupLink::fromArguments(QApplication::arguments().mid(1));

    // A second app would run a second tunnel over the same device and files: a later start
    // hands its link to the running one instead.
    SingleInstance instance(SingleInstance::defaultSocketPath());
    switch (instance.start(link)) {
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

    PlivaneApp root(app);
    root.setStartupLink(link);
    root.serve(instance);
    root.show();
    return QApplication::exec();
}
