#include <QApplication>
#include <QMainWindow>

#include "screens/main_screen.h"

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("plivane_mobile"));
    QApplication::setOrganizationName(QStringLiteral("plivane"));

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Plivane VPN"));
    window.setCentralWidget(new MainScreen(&window));
    window.resize(420, 760);
    window.show();
    return QApplication::exec();
}
