/*
 * Covers a window with a child widget instead of opening a separate dialog, so the sheet must
 * follow the window's size itself. The constructor puts the content in the panel, watches the
 * window and shows the sheet; later resizes of the window lead back to place(). Escape and presses
 * beside the panel both end in dismiss().
 */
#include "widgets/bottom_sheet.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "theme/app_theme.h"

namespace {

// The panel: surface colour, curved top corners, a drag handle at the top.
class SheetPanel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        const QRectF r(rect());
        // The shape runs 28 past the bottom edge, so the lower curves fall outside the widget and
        // only the top corners look round.
        path.addRoundedRect(r.adjusted(0, 0, 0, 28), 28, 28);
        p.fillPath(path, AppTheme::surface);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 50));
        p.drawRoundedRect(QRectF(r.center().x() - 20, 10, 40, 4), 2, 2);
    }
};

} // namespace

BottomSheet::BottomSheet(QWidget *window, QWidget *content, qreal heightFraction)
        : QWidget(window)
        , m_panel(new SheetPanel(this))
        , m_content(content)
        , m_heightFraction(heightFraction) {
    setObjectName(QStringLiteral("BottomSheet"));
    setAttribute(Qt::WA_TranslucentBackground);
    auto *layout = new QVBoxLayout(m_panel);
    layout->setContentsMargins(20, 24, 20, 16);
    layout->addWidget(content);
    window->installEventFilter(this);
    place();
    show();
    raise();
    content->setFocus();
}

BottomSheet *BottomSheet::open(QWidget *host, QWidget *content, qreal heightFraction) {
    return new BottomSheet(host->window(), content, heightFraction);
}

void BottomSheet::dismiss() {
    if (m_closed) {
        return;
    }
    // Set before closed() is emitted, so a slot that calls dismiss() again returns at once.
    m_closed = true;
    hide();
    Q_EMIT closed();
    deleteLater();
}

bool BottomSheet::eventFilter(QObject *watched, QEvent *event) {
    if (watched == parent() && event->type() == QEvent::Resize) {
        place();
    }
    return QWidget::eventFilter(watched, event);
}

void BottomSheet::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape) {
        dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Presses on the panel that no child accepts also arrive here, hence the geometry test.
void BottomSheet::mousePressEvent(QMouseEvent *event) {
    if (!m_panel->geometry().contains(event->position().toPoint())) {
        dismiss();
    }
}

void BottomSheet::place() {
    const QWidget *window = parentWidget();
    setGeometry(window->rect());
    // A window 800 high at 0.85 gives h = 680, with the panel's top at 120.
    const int h = qRound(window->height() * m_heightFraction);
    m_panel->setGeometry(0, window->height() - h, window->width(), h);
}

void BottomSheet::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.fillRect(rect(), AppTheme::sheetBackdrop);
}
