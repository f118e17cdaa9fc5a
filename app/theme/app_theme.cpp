#include "theme/app_theme.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QPointer>
#include <QProxyStyle>
#include <QScroller>
#include <QScrollerProperties>
#include <QStyleFactory>

namespace AppTheme {

namespace {

class FocusRingFilter;
QPointer<FocusRingFilter> s_focusRingFilter;

// Fusion, with every label showing its text as typed: server names, queries and errors come
// from outside and are never read as markup.
class PlainTextStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    void polish(QWidget *widget) override {
        QProxyStyle::polish(widget);
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            label->setTextFormat(Qt::PlainText);
        }
    }
    using QProxyStyle::polish;

    int pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const override {
        if (metric == PM_FocusFrameHMargin || metric == PM_FocusFrameVMargin) {
            return FocusRing::kMargin;
        }
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

// Shows the focus ring around a control that took focus from the keyboard (Tab, Backtab, a
// shortcut); a click or a page that opens moves no ring and gives no focus.
class FocusRingFilter : public QObject {
public:
    using QObject::QObject;
    ~FocusRingFilter() override { delete m_ring; }

    FocusRing *ring() const { return m_ring; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (!watched->isWidgetType()) {
            return false;
        }
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent *>(event)->key();
            m_tabPressed = key == Qt::Key_Tab || key == Qt::Key_Backtab;
        } else if (event->type() == QEvent::FocusIn) {
            const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
            auto *widget = static_cast<QWidget *>(watched);
            if ((reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason) && m_ring != nullptr
                    && m_ring->widget() == widget) {
                return false; // focus back where the ring is
            }
            const bool control = qobject_cast<QAbstractButton *>(watched) != nullptr
                    || qobject_cast<QComboBox *>(watched) != nullptr;
            // Qt also moves focus "by Tab" when the focused widget goes away: only a Tab the
            // user pressed counts.
            const bool keyboard = ((reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) && m_tabPressed)
                    || reason == Qt::ShortcutFocusReason;
            m_tabPressed = false;
            if (control && keyboard && !widget->isWindow()) {
                // The ring lives beside the control it shows: a page rebuilt deletes it.
                if (m_ring == nullptr) {
                    m_ring = new FocusRing;
                }
                m_ring->setWidget(widget);
            } else {
                release();
            }
        } else if (event->type() == QEvent::FocusOut && m_ring != nullptr && watched == m_ring->widget()) {
            const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
            if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
                release();
            }
        }
        return false;
    }

private:
    void release() {
        if (m_ring != nullptr && m_ring->widget() != nullptr) {
            m_ring->setWidget(nullptr);
            m_ring->setParent(nullptr);
        }
    }

    QPointer<FocusRing> m_ring;
    bool m_tabPressed = false;
};

} // namespace

FocusRing::FocusRing(QWidget *parent) : QFocusFrame(parent) {
    setObjectName(QStringLiteral("focusRing"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

void FocusRing::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x93, 0xC5, 0xFD), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12, 12);
}

FocusRing *focusRing() {
    return s_focusRingFilter != nullptr ? s_focusRingFilter->ring() : nullptr;
}

const QStringList &fontFamilies() {
    static const QStringList families{QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans"),
            QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans"), QStringLiteral("sans-serif")};
    return families;
}

QString styleSheet() {
    return QStringLiteral(R"(
QWidget { color: #F8FAFC; }
QLabel { background: transparent; }
QFrame[card="true"] { background: #1E293B; border: 1px solid rgba(255,255,255,0.06); border-radius: 16px; }
QFrame[card="true"][selected="true"] { border: 2px solid #3B82F6; }
QLineEdit { background: #1E293B; border: 1px solid rgba(255,255,255,0.08); border-radius: 14px;
    padding: 10px 12px; color: #F8FAFC; selection-background-color: #3B82F6; }
QLineEdit:focus { border: 1px solid #3B82F6; }
QPushButton { background: #3B82F6; color: white; border: none; border-radius: 14px; padding: 10px 18px;
    font-weight: 600; }
QPushButton:disabled { background: #334155; color: #94A3B8; }
QPushButton[flat="true"] { background: transparent; }
QToolButton { background: transparent; border: none; }
QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; border: none; }
QScrollBar:vertical { width: 0px; }
QScrollBar:horizontal { height: 0px; }
QAbstractScrollArea[scrollbar="always"] QScrollBar:vertical { width: 8px; background: transparent; margin: 2px 1px; }
QAbstractScrollArea[scrollbar="always"] QScrollBar::handle:vertical { background: #475569; border-radius: 3px;
    min-height: 32px; }
QAbstractScrollArea[scrollbar="always"] QScrollBar::add-line:vertical,
QAbstractScrollArea[scrollbar="always"] QScrollBar::sub-line:vertical { height: 0px; }
QAbstractScrollArea[scrollbar="always"] QScrollBar::add-page:vertical,
QAbstractScrollArea[scrollbar="always"] QScrollBar::sub-page:vertical { background: transparent; }
)");
}

void applyDarkTheme(QApplication &app) {
    app.setStyle(new PlainTextStyle(QStyleFactory::create(QStringLiteral("Fusion"))));
    QPalette p;
    p.setColor(QPalette::Window, background);
    p.setColor(QPalette::WindowText, textPrimary);
    p.setColor(QPalette::Base, surface);
    p.setColor(QPalette::AlternateBase, surfaceRaised);
    p.setColor(QPalette::Text, textPrimary);
    p.setColor(QPalette::PlaceholderText, textSecondary);
    p.setColor(QPalette::Button, surface);
    p.setColor(QPalette::ButtonText, textPrimary);
    p.setColor(QPalette::Highlight, primary);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, surfaceRaised);
    p.setColor(QPalette::ToolTipText, textPrimary);
    p.setColor(QPalette::Link, primary);
    p.setColor(QPalette::Disabled, QPalette::Text, textSecondary);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, textSecondary);
    QApplication::setPalette(p);
    QFont font = QApplication::font();
    font.setFamilies(fontFamilies());
    QApplication::setFont(font);
    app.setStyleSheet(styleSheet());
    if (s_focusRingFilter == nullptr) {
        s_focusRingFilter = new FocusRingFilter(&app);
        app.installEventFilter(s_focusRingFilter);
    }
}

} // namespace AppTheme

namespace AppScrollBehavior {
namespace {

// A press that opened a popup (a drop-down) never sends its release to the page: the popup
// takes it. The page's drag gesture would then wait for it, and hold the page still against
// the wheel, until the next press. When a popup closes with no button down, that wait ends.
class PopupEndsPressFilter : public QObject {
public:
    using QObject::QObject;

    void watch(QWidget *viewport) {
        m_viewports.removeAll(nullptr);
        m_viewports.append(viewport);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Hide && watched->isWidgetType()
                && static_cast<QWidget *>(watched)->windowType() == Qt::Popup
                && !(QGuiApplication::mouseButtons() & Qt::LeftButton)) {
            for (const QPointer<QWidget> &viewport : m_viewports) {
                if (viewport && QScroller::hasScroller(viewport)
                        && QScroller::scroller(viewport)->state() == QScroller::Pressed) {
                    QScroller::scroller(viewport)->stop();
                }
            }
        }
        return false;
    }

private:
    QList<QPointer<QWidget>> m_viewports;
};

} // namespace

void apply(QAbstractScrollArea *area) {
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // One gesture per scroller: a second grab would replace this one. Touch, pen and
    // trackpad presses reach it as the mouse events Qt makes of them.
    QScroller::grabGesture(area->viewport(), QScroller::LeftMouseButtonGesture);
    // a press reaches the row under it at once, as clicks do elsewhere on the desktop
    QScroller *scroller = QScroller::scroller(area->viewport());
    QScrollerProperties properties = scroller->scrollerProperties();
    properties.setScrollMetric(QScrollerProperties::MousePressEventDelay, 0.0);
    scroller->setScrollerProperties(properties);
    static QPointer<PopupEndsPressFilter> popupFilter;
    if (popupFilter == nullptr && qApp != nullptr) {
        popupFilter = new PopupEndsPressFilter(qApp);
        qApp->installEventFilter(popupFilter);
    }
    if (popupFilter != nullptr) {
        popupFilter->watch(area->viewport());
    }
}

} // namespace AppScrollBehavior
