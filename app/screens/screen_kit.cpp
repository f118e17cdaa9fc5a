/*
 * Builds the styled widgets that screens assemble into their pages, and hands ownership to the
 * caller or to a Qt parent. Notices are tracked without a stored pointer: showNotice() gives its
 * label a fixed object name and currentNotice() looks that name up in the window. BottomSheet
 * creates its frame once, leaves an empty layout for the caller to fill, and computes its geometry
 * from the parent window each time it is shown. The callbacks given to rows and pages are called
 * unchecked, so they must not be empty.
 */
#include "screens/screen_kit.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace ScreenKit {

namespace {

// The one link between showNotice() and currentNotice(): both must use the same name, or old
// notices would pile up.
const char *const kNoticeName = "floatingNotice";

QString hex(QColor c) { return c.name(QColor::HexRgb); }

} // namespace

QLabel *currentNotice(QWidget *anchor) {
    QWidget *top = anchor ? anchor->window() : nullptr;
    // Direct children only, because showNotice() parents the label to the window itself. A dialog
    // is a window of its own and so has its own notice.
    return top ? top->findChild<QLabel *>(QString::fromLatin1(kNoticeName), Qt::FindDirectChildrenOnly) : nullptr;
}

QLabel *showNotice(QWidget *anchor, const QString &text, QColor background, int ms) {
    QWidget *top = anchor->window();
    // Deleted at once rather than later, so that a lookup by name finds just the new label. This
    // also drops the old notice's timer, whose context object is that label.
    delete currentNotice(anchor);
    auto *label = new QLabel(text, top);
    label->setObjectName(QString::fromLatin1(kNoticeName));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("QLabel{background:%1;color:white;border-radius:10px;padding:12px;font-weight:600;}")
                                 .arg(hex(background)));
    // Leaves 16 pixels on each side: a 420 pixel window gives 388. Below 152 pixels the width
    // stays at 120.
    const int width = qMax(120, top->width() - 32);
    label->setFixedWidth(width);
    // The width has to be fixed first, as the height of wrapped text depends on it.
    label->adjustSize();
    // Placed once, 24 pixels above the bottom edge: a 44 pixel notice in an 800 pixel window
    // starts at 732. A window too short for it shows it from the top.
    label->move(16, qMax(0, top->height() - label->height() - 24));
    label->show();
    label->raise();
    QPointer<QLabel> guard(label);
    QTimer::singleShot(ms, label, [guard] {
        if (guard) {
            guard->deleteLater();
        }
    });
    return label;
}

QLabel *sectionTitle(const QString &text) {
    auto *l = new QLabel(text);
    l->setStyleSheet(QStringLiteral("color:#94A3B8;font-size:12px;font-weight:700;letter-spacing:1px;margin-top:14px;"));
    return l;
}

QFrame *card(QVBoxLayout **layout) {
    auto *f = new QFrame;
    f->setObjectName(QStringLiteral("card"));
    // The name in the selector limits the look to this frame. QLabel is a QFrame too, so a plain
    // QFrame rule would also paint the labels inside the card.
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
    // The labels cover the button, so they let the mouse through; otherwise a click on the text
    // would not reach it.
    t->setAttribute(Qt::WA_TransparentForMouseEvents);
    s->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(t);
    texts->addWidget(s);
    h->addLayout(texts, 1);
    auto *chev = new QLabel(QStringLiteral("›"));
    chev->setAttribute(Qt::WA_TransparentForMouseEvents);
    chev->setStyleSheet(QStringLiteral("color:#64748B;font-size:22px;"));
    h->addWidget(chev);
    // A push button takes its size hint from its own text and icon, and this one has neither, so
    // the height for the two lines is set by hand.
    b->setMinimumHeight(56);
    QObject::connect(b, &QPushButton::clicked, b, [tap = std::move(tap)] { tap(); });
    return b;
}

BottomSheet::BottomSheet(QWidget *parent, bool tall) : QDialog(parent ? parent->window() : nullptr), tall_(tall) {
    setAttribute(Qt::WA_DeleteOnClose);
    // Lets what lies behind the window show through outside the panel's rounded corners.
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setModal(true);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *panel = new QFrame;
    panel->setObjectName(QStringLiteral("sheetPanel"));
    // The frame look applies to the panel alone, while the QLabel rule reaches every label later
    // added under it.
    panel->setStyleSheet(QStringLiteral("QFrame#sheetPanel{background:#0F172A;border-top-left-radius:24px;"
                                        "border-top-right-radius:24px;border:1px solid #1E293B;}"
                                        "QLabel{color:white;}"));
    outer->addWidget(panel);
    auto *v = new QVBoxLayout(panel);
    v->setContentsMargins(20, 10, 20, 20);
    auto *handle = new QFrame;
    handle->setFixedSize(40, 4);
    handle->setStyleSheet(QStringLiteral("background:#475569;border-radius:2px;"));
    v->addWidget(handle, 0, Qt::AlignHCenter);
    body_ = new QVBoxLayout;
    body_->setSpacing(10);
    v->addLayout(body_, 1);
}

void BottomSheet::present() {
    open();
}

void BottomSheet::showEvent(QShowEvent *event) {
    // Geometry is set before the base class handles the event, so that the sheet appears in its
    // final place.
    place();
    QDialog::showEvent(event);
}

void BottomSheet::place() {
    QWidget *top = parentWidget();
    if (!top) {
        adjustSize();
        return;
    }
    // The sheet is a window of its own, so its geometry needs screen coordinates, not those of the
    // parent.
    const QRect area(top->mapToGlobal(QPoint(0, 0)), top->size());
    // In an 800 pixel window a tall sheet gets 680. Other sheets take the height their content
    // asks for, up to that of the window.
    const int height = tall_ ? area.height() * 85 / 100 : qMin(area.height(), sizeHint().height());
    // QRect::bottom() is the last row inside the rectangle, hence the 1: with the window at 0 and
    // 800 high, a 680 pixel sheet starts at 799 + 1 - 680 = 120.
    setGeometry(area.x(), area.bottom() + 1 - height, area.width(), height);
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
    auto *t = new QLabel(title);
    t->setObjectName(QStringLiteral("pageTitle"));
    t->setStyleSheet(QStringLiteral("color:white;font-size:17px;font-weight:700;"));
    h->addWidget(backButton);
    h->addWidget(t, 1);
    // A caller that passes a pointer gets back an empty widget at the right end of the bar, whose
    // horizontal layout it fills itself.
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
