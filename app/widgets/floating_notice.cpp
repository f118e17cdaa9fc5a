/*
 * Shows a short message in a rounded box near the bottom of a top-level window and removes it when
 * its timer runs out. The notice is a child widget of that window, and the window's child list is
 * the only record of which notice is up. Showing a new one first dismisses the old, and an event
 * filter on the window moves the box when the window is resized.
 */
#include "widgets/floating_notice.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

namespace {
constexpr int MARGIN = 16;
constexpr int BOTTOM_GAP = 84; // above the bottom navigation
} // namespace

FloatingNotice::FloatingNotice(QWidget *window, const QString &text, const QColor &background, int durationMs)
        : QWidget(window)
        , m_label(new QLabel(text, this))
        , m_background(background) {
    setObjectName(QStringLiteral("FloatingNotice"));
    setAttribute(Qt::WA_TranslucentBackground);
    m_label->setWordWrap(true);
    m_label->setStyleSheet(QStringLiteral("color: white; font-weight: 600;"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->addWidget(m_label);
    window->installEventFilter(this);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &FloatingNotice::dismiss);
    m_timer.start(durationMs);
    // Comes after the layout is filled, because the height is measured through it.
    place();
    QWidget::show();
    raise();
}

FloatingNotice *FloatingNotice::show(QWidget *host, const QString &text, const QColor &background, int durationMs) {
    QWidget *window = host->window();
    hideCurrent(window);
    return new FloatingNotice(window, text, background, durationMs);
}

FloatingNotice *FloatingNotice::current(QWidget *host) {
    // A dismissed notice may wait for its deferred deletion; it no longer counts.
    const auto notices = host->window()->findChildren<FloatingNotice *>(QString(), Qt::FindDirectChildrenOnly);
    for (FloatingNotice *notice : notices) {
        if (!notice->m_dismissed) {
            return notice;
        }
    }
    return nullptr;
}

void FloatingNotice::hideCurrent(QWidget *host) {
    // Ends because dismiss() sets the flag that current() checks; the widget itself stays a child
    // until the event loop deletes it.
    while (FloatingNotice *notice = current(host)) {
        notice->dismiss();
    }
}

void FloatingNotice::dismiss() {
    m_dismissed = true;
    m_timer.stop();
    hide();
    deleteLater();
}

QString FloatingNotice::text() const { return m_label->text(); }

bool FloatingNotice::eventFilter(QObject *watched, QEvent *event) {
    if (watched == parent() && event->type() == QEvent::Resize) {
        place();
    }
    return QWidget::eventFilter(watched, event);
}

void FloatingNotice::place() {
    auto *window = parentWidget();
    const int width = window->width() - 2 * MARGIN;
    // Wrapped text gets taller as the window narrows; without a height for this width the size
    // hint is used. In a 400 by 800 window a height of 48 gives y = 800 - 84 - 48 = 668 and width
    // 368.
    const int height = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
    setGeometry(MARGIN, window->height() - BOTTOM_GAP - height, width, height);
}

void FloatingNotice::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(m_background);
    p.drawRoundedRect(QRectF(rect()), 12, 12);
}
