#include "widgets/tap_card.h"

#include <QCoreApplication>
#include <QEvent>

#include <QMouseEvent>
#include <QStyle>

TapCard::TapCard(QWidget *parent) : QFrame(parent) {
    setProperty("card", true);
    setCursor(Qt::PointingHandCursor);
}

void TapCard::setSelected(bool selected) {
    setProperty("selected", selected);
    style()->unpolish(this);
    style()->polish(this);
    // The selected border is wider: the frame and the layout take its width again.
    QEvent changed(QEvent::StyleChange);
    QCoreApplication::sendEvent(this, &changed);
}

void TapCard::mousePressEvent(QMouseEvent *event) {
    m_pressed = event->button() == Qt::LeftButton;
    QFrame::mousePressEvent(event);
}

void TapCard::mouseReleaseEvent(QMouseEvent *event) {
    const bool click = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    QFrame::mouseReleaseEvent(event);
    if (click) {
        // Listeners may delete this card; nothing of it is used after the signal.
        Q_EMIT clicked();
    }
}
