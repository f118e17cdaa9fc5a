#include "screens/main_screen.h"

#include <QPalette>

MainScreen::MainScreen(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("MainScreen"));
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(0x0F, 0x17, 0x2A));
    setPalette(p);
}
