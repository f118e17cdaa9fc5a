/*
 * Draws a three-quarter arc and turns it by a timer: each tick moves the angle and requests a
 * repaint, and the show and hide events start and stop the ticks.
 */
#include "widgets/spinner.h"

#include <QPainter>

Spinner::Spinner(int diameter, qreal stroke, const QColor &colour, QWidget *parent)
        : QWidget(parent)
        , m_stroke(stroke)
        , m_colour(colour) {
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_timer.setInterval(16);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // Steps of 6 degrees every 16 ms make a full turn in 60 ticks, about 0.96 s.
        m_angle = (m_angle + 6) % 360;
        update();
    });
}

void Spinner::setColour(const QColor &colour) {
    m_colour = colour;
    update();
}

void Spinner::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(m_colour, m_stroke, Qt::SolidLine, Qt::RoundCap));
    // The pen is centred on its path, so without this inset half the stroke would be cut off at
    // the widget's edge.
    const qreal h = m_stroke / 2;
    // Angles are in sixteenths of a degree and positive ones run counter-clockwise, so the negated
    // start turns the arc clockwise.
    p.drawArc(QRectF(rect()).adjusted(h, h, -h, -h), -m_angle * 16, 270 * 16);
}

void Spinner::showEvent(QShowEvent *event) {
    m_timer.start();
    QWidget::showEvent(event);
}

void Spinner::hideEvent(QHideEvent *event) {
    m_timer.stop();
    QWidget::hideEvent(event);
}
