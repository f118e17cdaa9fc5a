/*
 * Paints a checkable button as a track with a knob; QAbstractButton keeps the checked state, which
 * each paint reads afresh.
 */
#include "widgets/toggle_switch.h"

#include <QPainter>

#include "theme/app_theme.h"

ToggleSwitch::ToggleSwitch(QWidget *parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
}

void ToggleSwitch::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    QColor trackColour = isChecked() ? AppTheme::primary : AppTheme::surfaceRaised;
    if (!isEnabled()) {
        trackColour.setAlphaF(0.4);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(trackColour);
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    // The knob keeps a 2 pixel gap inside the track: at 44 by 26 the track is 42 by 24, the knob
    // 20 across, its left edge at 3 when off and 21 when on.
    const qreal d = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - d : track.left() + 2;
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, track.top() + 2, d, d));
}
