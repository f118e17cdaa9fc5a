#pragma once

#include <QCoreApplication>
#include <QTest>
#include <QWidget>

// Saves a picture of `w` as NAME.png under $PLIVANE_TEST_SCREENSHOTS when that is set.
inline void snap(QWidget &w, const char *name) {
    const QByteArray dir = qgetenv("PLIVANE_TEST_SCREENSHOTS");
    if (!dir.isEmpty()) {
        // rows added to a shown page appear once the queued events have run
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QVERIFY(w.grab().save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + QLatin1String(name) + ".png"));
    }
}
