/*
 * Declares a fixed-size widget in which a timer advances an angle and the paint event reads it.
 */
#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

// A spinning progress arc. It turns only while visible.
class Spinner : public QWidget {
    Q_OBJECT
public:
    Spinner(int diameter, qreal stroke, const QColor &colour, QWidget *parent = nullptr);
    void setColour(const QColor &colour);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    qreal m_stroke;
    QColor m_colour;
    // In degrees, from 0 to 354; the tick wraps it before it reaches 360.
    int m_angle = 0;
    QTimer m_timer;
};
