#include <QApplication>

#include "screens/plivane_app.h"

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("plivane_mobile"));
    QApplication::setOrganizationName(QStringLiteral("plivane"));
    StartupLink::set(StartupLink::fromArguments(QApplication::arguments().mid(1)));
    PlivaneApp root(app);
    root.show();
    return QApplication::exec();
}
