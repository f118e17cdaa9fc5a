/*
 * Draws small symbols from vector shapes at run time, so no image files are read. pixmap()
 * prepares a transparent canvas, a pen and a brush, and then one branch of its switch draws the
 * shape. Coordinates are mostly fractions of the side length, so the same branch serves small and
 * large sizes. The two helpers hold shapes that several branches need, and icon() wraps the
 * finished pixmap for widgets that take a QIcon. Nothing is cached: each call paints anew.
 */
#include "widgets/app_icons.h"

#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace AppIcons {

namespace {

// Runs from the top middle down the right side to the point at 0.94, then up the left side with
// mirrored x values (0.86 against 0.14, 0.7 against 0.3). The last edge, from the left shoulder to
// the top, comes from closeSubpath(), so both shoulders must stay at the same height.
QPainterPath shieldPath(qreal s) {
    QPainterPath path;
    path.moveTo(s * 0.5, s * 0.08);
    path.lineTo(s * 0.86, s * 0.22);
    path.cubicTo(s * 0.86, s * 0.6, s * 0.7, s * 0.82, s * 0.5, s * 0.94);
    path.cubicTo(s * 0.3, s * 0.82, s * 0.14, s * 0.6, s * 0.14, s * 0.22);
    path.closeSubpath();
    return path;
}

// All three bars are painted whatever `bars` is; those from index `bars` on keep a quarter of the
// colour's alpha. With bars = 1, the first is full and the other two are faint.
void signal(QPainter &p, qreal s, const QColor &c, int bars) {
    for (int i = 0; i < 3; ++i) {
        const qreal h = s * (0.3 + 0.25 * i);
        QColor colour = c;
        if (i >= bars) {
            colour.setAlphaF(colour.alphaF() * 0.25);
        }
        // Subtracting h from 0.9 stands the bars on one baseline: heights 0.3, 0.55 and 0.8 start
        // at 0.6, 0.35 and 0.1.
        p.fillRect(QRectF(s * (0.14 + 0.27 * i), s * 0.9 - h, s * 0.18, h), colour);
    }
}

} // namespace

// `filled` changes only shield, server, card and gear. The other branches draw bare lines or
// choose their own brush, and appIcon ignores `c` as well.
QPixmap pixmap(Icon icon, const QColor &c, int size, bool filled) {
    // With several screens this is the highest ratio among them. The result is fixed at this call,
    // so a pixmap kept by a caller does not follow a later change.
    const qreal dpr = qGuiApp != nullptr ? qGuiApp->devicePixelRatio() : 1.0;
    // The pixmap is larger in memory than `size`: 24 at a ratio of 1.5 gives 36 device pixels.
    // Setting the ratio before the painter starts lets the drawing code go on counting to 24.
    QPixmap pm(QSize(size, size) * dpr);
    pm.setDevicePixelRatio(dpr);
    // A new pixmap has undefined content, so it must be cleared before painting.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    // Lines grow with the icon but never get thinner than 1.5: size 24 gives 2, while sizes below
    // 18 stay at 1.5.
    const qreal stroke = qMax<qreal>(1.5, s / 12);
    QPen pen(c, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(filled ? QBrush(c) : QBrush(Qt::NoBrush));
    switch (icon) {
    case Icon::shield:
        p.drawPath(shieldPath(s));
        break;
    case Icon::server:
        for (int i = 0; i < 3; ++i) {
            const QRectF r(s * 0.14, s * (0.12 + i * 0.27), s * 0.72, s * 0.2);
            p.drawRoundedRect(r, 2, 2);
            p.save();
            p.setPen(Qt::NoPen);
            // On a filled row a dot in `c` would vanish, so it takes the dark page colour instead;
            // the card's stripe does the same.
            p.setBrush(filled ? QColor(0x0F172A) : c);
            p.drawEllipse(QPointF(r.left() + s * 0.12, r.center().y()), s * 0.035, s * 0.035);
            p.restore();
        }
        break;
    case Icon::card:
        p.drawRoundedRect(QRectF(s * 0.1, s * 0.22, s * 0.8, s * 0.56), 3, 3);
        p.save();
        p.setPen(QPen(filled ? QColor(0x0F172A) : c, stroke));
        p.drawLine(QPointF(s * 0.22, s * 0.62), QPointF(s * 0.5, s * 0.62));
        p.restore();
        break;
    case Icon::gear: {
        for (int i = 0; i < 8; ++i) {
            // Saving and restoring for each tooth keeps the rotations from adding up. A tooth
            // spans radius 0.26 to 0.44, so its inner end lies under the body circle of radius
            // 0.28 and leaves no gap.
            p.save();
            p.translate(s / 2, s / 2);
            p.rotate(i * 45);
            p.fillRect(QRectF(-s * 0.07, -s * 0.44, s * 0.14, s * 0.18), c);
            p.restore();
        }
        p.drawEllipse(QPointF(s / 2, s / 2), s * 0.28, s * 0.28);
        p.save();
        p.setBrush(filled ? QColor(0x0F172A) : Qt::NoBrush);
        p.drawEllipse(QPointF(s / 2, s / 2), s * 0.1, s * 0.1);
        p.restore();
        break;
    }
    case Icon::power:
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(c, s * 0.09, Qt::SolidLine, Qt::RoundCap));
        // Angles are in sixteenths of a degree, counterclockwise from three o'clock. Starting at
        // 120 and sweeping 300 ends at 60, which leaves a gap of 60 degrees at the top for the
        // vertical line.
        p.drawArc(QRectF(s * 0.18, s * 0.2, s * 0.64, s * 0.64), 120 * 16, 300 * 16);
        p.drawLine(QPointF(s / 2, s * 0.1), QPointF(s / 2, s * 0.48));
        break;
    case Icon::arrowDown:
    case Icon::arrowUp: {
        p.save();
        if (icon == Icon::arrowUp) {
            // Moving to the far corner and turning by 180 degrees maps (x, y) to (s - x, s - y),
            // so the tip at 0.85 lands at 0.15 and one set of lines serves both arrows.
            p.translate(s, s);
            p.rotate(180);
        }
        p.drawLine(QPointF(s / 2, s * 0.15), QPointF(s / 2, s * 0.85));
        p.drawLine(QPointF(s * 0.22, s * 0.58), QPointF(s / 2, s * 0.85));
        p.drawLine(QPointF(s * 0.78, s * 0.58), QPointF(s / 2, s * 0.85));
        p.restore();
        break;
    }
    case Icon::pause:
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawRoundedRect(QRectF(s * 0.26, s * 0.2, s * 0.16, s * 0.6), s * 0.04, s * 0.04);
        p.drawRoundedRect(QRectF(s * 0.58, s * 0.2, s * 0.16, s * 0.6), s * 0.04, s * 0.04);
        break;
    case Icon::toBottom:
        p.drawLine(QPointF(s / 2, s * 0.14), QPointF(s / 2, s * 0.66));
        p.drawLine(QPointF(s * 0.26, s * 0.44), QPointF(s / 2, s * 0.66));
        p.drawLine(QPointF(s * 0.74, s * 0.44), QPointF(s / 2, s * 0.66));
        p.drawLine(QPointF(s * 0.22, s * 0.86), QPointF(s * 0.78, s * 0.86));
        break;
    case Icon::chevronRight:
        p.drawLine(QPointF(s * 0.38, s * 0.22), QPointF(s * 0.64, s * 0.5));
        p.drawLine(QPointF(s * 0.64, s * 0.5), QPointF(s * 0.38, s * 0.78));
        break;
    case Icon::error:
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(s * 0.1, s * 0.1, s * 0.8, s * 0.8));
        p.drawLine(QPointF(s / 2, s * 0.28), QPointF(s / 2, s * 0.56));
        // A point takes the pen's width and round cap, so this is a dot as wide as the stroke.
        p.drawPoint(QPointF(s / 2, s * 0.72));
        break;
    case Icon::search:
    case Icon::searchWorld:
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(s * 0.14, s * 0.14, s * 0.5, s * 0.5));
        // The lens has its centre at 0.39 and a radius of 0.25, so its edge on the diagonal is
        // near 0.57, where the handle begins.
        p.drawLine(QPointF(s * 0.57, s * 0.57), QPointF(s * 0.86, s * 0.86));
        if (icon == Icon::searchWorld) {
            p.drawLine(QPointF(s * 0.14, s * 0.39), QPointF(s * 0.64, s * 0.39));
            p.drawEllipse(QRectF(s * 0.29, s * 0.14, s * 0.2, s * 0.5));
        }
        break;
    case Icon::clear:
    case Icon::close:
        p.drawLine(QPointF(s * 0.28, s * 0.28), QPointF(s * 0.72, s * 0.72));
        p.drawLine(QPointF(s * 0.72, s * 0.28), QPointF(s * 0.28, s * 0.72));
        break;
    case Icon::signal1:
        signal(p, s, c, 1);
        break;
    case Icon::signal2:
        signal(p, s, c, 2);
        break;
    case Icon::signal3:
        signal(p, s, c, 3);
        break;
    case Icon::locationOff: {
        QPainterPath pin;
        pin.moveTo(s / 2, s * 0.9);
        pin.cubicTo(s * 0.2, s * 0.55, s * 0.2, s * 0.1, s / 2, s * 0.1);
        pin.cubicTo(s * 0.8, s * 0.1, s * 0.8, s * 0.55, s / 2, s * 0.9);
        p.setBrush(Qt::NoBrush);
        p.drawPath(pin);
        p.drawLine(QPointF(s * 0.12, s * 0.12), QPointF(s * 0.88, s * 0.88));
        break;
    }
    case Icon::globe:
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(s * 0.1, s * 0.1, s * 0.8, s * 0.8));
        p.drawEllipse(QRectF(s * 0.32, s * 0.1, s * 0.36, s * 0.8));
        p.drawLine(QPointF(s * 0.1, s / 2), QPointF(s * 0.9, s / 2));
        break;
    case Icon::ballot:
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(s * 0.14, s * 0.14, s * 0.72, s * 0.72), 3, 3);
        p.drawLine(QPointF(s * 0.3, s * 0.5), QPointF(s * 0.44, s * 0.64));
        p.drawLine(QPointF(s * 0.44, s * 0.64), QPointF(s * 0.7, s * 0.36));
        break;
    case Icon::checkCircle:
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawEllipse(QRectF(s * 0.08, s * 0.08, s * 0.84, s * 0.84));
        p.setPen(QPen(Qt::white, stroke * 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawLine(QPointF(s * 0.3, s * 0.52), QPointF(s * 0.45, s * 0.66));
        p.drawLine(QPointF(s * 0.45, s * 0.66), QPointF(s * 0.72, s * 0.38));
        break;
    case Icon::emptyCircle:
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(s * 0.12, s * 0.12, s * 0.76, s * 0.76));
        break;
    case Icon::appIcon: {
        QLinearGradient g(0, 0, s, s);
        g.setColorAt(0, QColor(0x3B82F6));
        g.setColorAt(1, QColor(0x6366F1));
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawRoundedRect(QRectF(0, 0, s, s), s * 0.25, s * 0.25);
        p.setBrush(Qt::white);
        // The translation is scaled too: 0.214 times 0.7 is about 0.15, which centres the shield's
        // square between 0.15 and 0.85.
        p.scale(0.7, 0.7);
        p.translate(s * 0.214, s * 0.214);
        p.drawPath(shieldPath(s));
        break;
    }
    }
    return pm;
}

QIcon icon(Icon i, const QColor &colour, int size, bool filled) { return QIcon(pixmap(i, colour, size, filled)); }

} // namespace AppIcons
