#pragma once

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWidget>

// A picture of `w`: on an X display what the server shows in its place (pop-ups over it
// included), elsewhere the widget painted into a picture.
inline QPixmap shotOf(QWidget &w) {
    if (QGuiApplication::platformName() == QStringLiteral("xcb") && w.screen()) {
        const QPoint at = w.mapToGlobal(QPoint(0, 0));
        return w.screen()->grabWindow(0, at.x(), at.y(), w.width(), w.height());
    }
    return w.grab();
}

// Saves a picture of `w` as NAME.png under $PLIVANE_TEST_SCREENSHOTS when that is set.
inline void snap(QWidget &w, const char *name) {
    const QByteArray dir = qgetenv("PLIVANE_TEST_SCREENSHOTS");
    if (!dir.isEmpty()) {
        // rows added to a shown page appear once the queued events have run
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QVERIFY(shotOf(w).save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + QLatin1String(name) + ".png"));
    }
}
