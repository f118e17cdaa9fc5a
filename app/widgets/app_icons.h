#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

// The app's icons, painted with QPainter in one colour.
namespace AppIcons {

enum class Icon {
    shield, server, card, gear, power, arrowDown, arrowUp, chevronRight, error, search, clear,
    signal1, signal2, signal3, locationOff, globe, ballot, checkCircle, emptyCircle, close, searchWorld,
    appIcon, pause, toBottom,
};

/// `icon` painted in `colour` on a square of `size` pixels; `filled` gives the solid variant.
QPixmap pixmap(Icon icon, const QColor &colour, int size, bool filled = false);
QIcon icon(Icon icon, const QColor &colour, int size, bool filled = false);

} // namespace AppIcons
