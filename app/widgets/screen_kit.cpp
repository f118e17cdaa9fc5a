/*
 * Provides the shared parts that screens are built from: text cleaning, titles that shorten to
 * fit, cards and rows, pages with a back bar, and sheets over a dimmed window. Most widgets are
 * created without a parent and get one when the caller adds them to a layout. A sheet covers its
 * whole parent window and places its panel when shown and when that window resizes, so its body is
 * to be filled before present(). Notices are handed on to FloatingNotice.
 */
#include "widgets/screen_kit.h"

#include "theme/app_theme.h"
#include "widgets/floating_notice.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QMouseEvent>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace ScreenKit {

ElidingTitle::ElidingTitle(const QString &text, QWidget *parent) : QLabel(parent) {
    // Set here rather than through the QLabel constructor, which would skip the line-break
    // cleaning and the tooltip.
    setText(text);
}

// Replaces one character with one space and never changes the length, so "a\r\nb" becomes "a", two
// spaces, "b". ElidingTitle relies on this when it cuts the text by the sizes of head and tail.
QString oneLine(QString text) {
    for (QChar &c : text) {
        switch (c.unicode()) {
        case u'\n':
        case u'\r':
        case u'\v':
        case u'\f':
        case 0x0085:
        case 0x2028:
        case 0x2029:
            c = u' ';
            break;
        default:
            break;
        }
    }
    return text;
}

// Wraps the text in a Unicode bidi isolate, so that its writing direction cannot reorder the text
// around it. Openers left unclosed inside are closed at the end: with one stray opener, two
// closing marks are appended, one for it and one for the wrapper.
QString isolated(const QString &text) {
    constexpr char16_t kFsi = 0x2068;
    constexpr char16_t kPdi = 0x2069;
    const QString line = oneLine(text);
    QString out;
    out.reserve(line.size() + 2);
    out += QChar(kFsi);
    qsizetype open = 0;
    for (QChar c : line) {
        const char16_t u = c.unicode();
        if (u >= 0x2066 && u <= 0x2068) {
            ++open;
        } else if (u == kPdi) {
            // a close without its open would end the isolate early
            if (open == 0) {
                continue;
            }
            --open;
        }
        out += c;
    }
    out += QString(open + 1, QChar(kPdi));
    return out;
}

void ElidingTitle::setText(const QString &text) {
    // Drops the parts of an earlier three-part title, whose sizes would not fit the new text.
    head_.clear();
    tail_.clear();
    QLabel::setText(oneLine(text));
    // The tooltip keeps the full text with its line breaks, as the label may show only part of it.
    setToolTip(text);
}

void ElidingTitle::setText(const QString &head, const QString &middle, const QString &tail) {
    // Must come before the two assignments, because the one-argument form clears both parts.
    setText(head + middle + tail);
    head_ = oneLine(head);
    tail_ = oneLine(tail);
}

// Shortens the middle first, so that head and tail stay readable. With a width of 200, a head of
// 40 and a tail of 50, the middle is cut to the remaining 110.
QString ElidingTitle::shownText() const {
    const QFontMetrics metrics = fontMetrics();
    const int width = contentsRect().width();
    const QString whole = text();
    if ((head_.isEmpty() && tail_.isEmpty()) || metrics.horizontalAdvance(whole) <= width) {
        return metrics.elidedText(whole, Qt::ElideRight, width);
    }
    const QString middle = whole.mid(head_.size(), whole.size() - head_.size() - tail_.size());
    const int room = width - metrics.horizontalAdvance(head_) - metrics.horizontalAdvance(tail_);
    // Not even the ellipsis fits between head and tail, so the whole text is cut at its end
    // instead.
    if (room < metrics.horizontalAdvance(QChar(0x2026))) {
        return metrics.elidedText(whole, Qt::ElideRight, width);
    }
    return head_ + metrics.elidedText(middle, Qt::ElideRight, room) + tail_;
}

// A minimum width of zero lets layouts make the title narrower than its text; otherwise a long
// title would hold the window wide.
QSize ElidingTitle::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void ElidingTitle::paintEvent(QPaintEvent *) {
    QPainter p(this);
    const QRect area = contentsRect();
    // Worked out at paint time from the current width, while text() keeps the whole title.
    const QString shown = shownText();
    style()->drawItemText(&p, area, int(alignment()), palette(), isEnabled(), shown, foregroundRole());
}

FloatingNotice *currentNotice(QWidget *anchor) { return anchor ? FloatingNotice::current(anchor) : nullptr; }

// The anchor must not be null here, since its window is looked up; currentNotice() accepts null.
FloatingNotice *showNotice(QWidget *anchor, const QString &text, QColor background, int ms) {
    return FloatingNotice::show(anchor, text, background, ms);
}

QLabel *sectionTitle(const QString &text) {
    auto *l = new QLabel(text);
    l->setStyleSheet(QStringLiteral("color:#94A3B8;font-size:12px;font-weight:700;letter-spacing:1px;margin-top:14px;"));
    return l;
}

QFrame *card(QVBoxLayout **layout) {
    auto *f = new QFrame;
    f->setObjectName(QStringLiteral("card"));
    // The selector names the frame, so frames and labels inside the card do not inherit its
    // background.
    f->setStyleSheet(QStringLiteral("QFrame#card{background:#1E293B;border-radius:14px;}"));
    auto *v = new QVBoxLayout(f);
    v->setContentsMargins(12, 8, 12, 8);
    v->setSpacing(4);
    *layout = v;
    return f;
}

QPushButton *chevronRow(const QString &title, const QString &subtitle, std::function<void()> tap) {
    auto *b = new QPushButton;
    b->setCursor(Qt::PointingHandCursor);
    b->setFlat(true);
    b->setStyleSheet(QStringLiteral("QPushButton{text-align:left;border:none;padding:0;}"));
    auto *h = new QHBoxLayout(b);
    h->setContentsMargins(4, 8, 4, 8);
    auto *texts = new QVBoxLayout;
    auto *t = new QLabel(title);
    t->setStyleSheet(QStringLiteral("color:white;font-size:15px;font-weight:600;"));
    auto *s = new QLabel(subtitle);
    s->setWordWrap(true);
    s->setStyleSheet(QStringLiteral("color:#94A3B8;font-size:12px;"));
    // Lets presses on the labels reach the button beneath, so the whole row is clickable.
    t->setAttribute(Qt::WA_TransparentForMouseEvents);
    s->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(t);
    texts->addWidget(s);
    h->addLayout(texts, 1);
    auto *chev = new QLabel(QStringLiteral("›"));
    chev->setAttribute(Qt::WA_TransparentForMouseEvents);
    chev->setStyleSheet(QStringLiteral("color:#64748B;font-size:22px;"));
    h->addWidget(chev);
    b->setMinimumHeight(56);
    // tap must hold a function, as calling an empty std::function throws.
    QObject::connect(b, &QPushButton::clicked, b, [tap = std::move(tap)] { tap(); });
    return b;
}

BottomSheet::BottomSheet(QWidget *parent, bool tall) : QWidget(parent ? parent->window() : nullptr), tall_(tall) {
    setObjectName(QStringLiteral("bottomSheet"));
    // close() deletes the sheet, so it must be created with new.
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    panel_ = new QFrame(this);
    panel_->setObjectName(QStringLiteral("sheetPanel"));
    panel_->setStyleSheet(QStringLiteral("QFrame#sheetPanel{background:#0F172A;border-top-left-radius:24px;"
                                         "border-top-right-radius:24px;border:1px solid #1E293B;}"
                                         "QLabel{color:white;}"));
    auto *v = new QVBoxLayout(panel_);
    v->setContentsMargins(20, 10, 20, 20);
    auto *handle = new QFrame;
    handle->setFixedSize(40, 4);
    handle->setStyleSheet(QStringLiteral("background:#475569;border-radius:2px;"));
    v->addWidget(handle, 0, Qt::AlignHCenter);
    body_ = new QVBoxLayout;
    body_->setSpacing(10);
    v->addLayout(body_, 1);
    if (parentWidget()) {
        parentWidget()->installEventFilter(this);
    }
}

void BottomSheet::present() {
    show();
    raise();
    // Without the focus, Escape would not reach keyPressEvent().
    setFocus(Qt::OtherFocusReason);
}

void BottomSheet::showEvent(QShowEvent *event) {
    place();
    QWidget::showEvent(event);
}

bool BottomSheet::eventFilter(QObject *watched, QEvent *event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        place();
    }
    return QWidget::eventFilter(watched, event);
}

void BottomSheet::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void BottomSheet::mousePressEvent(QMouseEvent *event) {
    // A press on the dimmed area outside the panel closes the sheet.
    if (!panel_->geometry().contains(event->position().toPoint())) {
        close();
        return;
    }
    QWidget::mousePressEvent(event);
}

void BottomSheet::paintEvent(QPaintEvent *) {
    // the page behind is dimmed, as under every sheet
    QPainter p(this);
    p.fillRect(rect(), AppTheme::sheetBackdrop);
}

void BottomSheet::place() {
    QWidget *top = parentWidget();
    const QSize area = top ? top->size() : panel_->sizeHint();
    if (top) {
        setGeometry(QRect(QPoint(0, 0), area));
    } else {
        resize(area);
    }
    // Wrapped labels need a height measured for the real width; the plain size hint could be too
    // small.
    const int wanted = panel_->layout()->hasHeightForWidth() ? panel_->layout()->totalHeightForWidth(area.width())
                                                              : panel_->sizeHint().height();
    // In a window 800 high a tall panel gets 680 and starts at y 120. A short one wanting 300
    // starts at 500, and one wanting 900 is held to 800.
    const int height = tall_ ? area.height() * 85 / 100 : qMin(area.height(), wanted);
    panel_->setGeometry(0, area.height() - height, area.width(), height);
}

QWidget *titledPage(const QString &title, QWidget *content, std::function<void()> back, QWidget **actions) {
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("titledPage"));
    page->setStyleSheet(QStringLiteral("QWidget#titledPage{background:#0F172A;}"));
    auto *v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    auto *bar = new QWidget;
    auto *h = new QHBoxLayout(bar);
    h->setContentsMargins(8, 8, 8, 8);
    auto *backButton = new QPushButton(QStringLiteral("←"));
    backButton->setObjectName(QStringLiteral("backButton"));
    backButton->setFlat(true);
    backButton->setStyleSheet(QStringLiteral("color:white;font-size:20px;border:none;padding:4px 10px;"));
    QObject::connect(backButton, &QPushButton::clicked, page, [back = std::move(back)] { back(); });
    auto *t = new ElidingTitle(title);
    // Ignoring the width hint keeps a long title from pushing the actions out of the bar.
    t->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    t->setObjectName(QStringLiteral("pageTitle"));
    t->setStyleSheet(QStringLiteral("color:white;font-size:17px;font-weight:700;"));
    h->addWidget(backButton);
    h->addWidget(t, 1);
    // The caller fills the returned holder through its row layout; with null the bar has none.
    if (actions) {
        *actions = new QWidget;
        auto *a = new QHBoxLayout(*actions);
        a->setContentsMargins(0, 0, 0, 0);
        h->addWidget(*actions);
    }
    v->addWidget(bar);
    v->addWidget(content, 1);
    return page;
}

} // namespace ScreenKit
