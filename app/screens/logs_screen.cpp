/*
 * Shows the logger's entries in a list that follows the logger while the page exists. The logger's
 * change signal leads to onLogsUpdated(), which has rebuild() compare the entries shown last time
 * with the current ones and touch only the difference, then scrolls to the end if auto-scroll is
 * on. Copying and clearing go through the logger, which stays the owner of the entries; this page
 * keeps a copy only for the comparison.
 */
#include "screens/logs_screen.h"

#include <algorithm>

#include <QEasingCurve>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "providers/language_provider.h"
#include "providers/vpn_provider.h"
#include "services/app_logger.h"
#include "theme/app_theme.h"
#include "widgets/app_icons.h"
#include "widgets/screen_kit.h"

namespace {

// A colour, and the texts of which any one is enough to choose it.
struct ColourRule {
    QStringList texts;
    QRgb colour;
};

// The order decides when a line fits several rules: "WARN: Failed to open" holds both "WARN" and
// "Failed" and gets the colour of the first rule. The list is built on the first call and shared
// from then on.
const QList<ColourRule> &colourRules() {
    static const QList<ColourRule> rules{
        {{"ERROR", "Error", "fatal", "Failed"}, 0xFFF87171},
        {{"CONNECTED", "Successfully", "Done"}, 0xFF34D399},
        {{"WARN", "CONNECTING", "Starting"}, 0xFFFBBF24},
        {{"WINTUN"}, 0xFF60A5FA},
    };
    return rules;
}

constexpr QRgb kGrey = 0xFF94A3B8;

// An entry of exactly 400 characters stays whole; one of 401 becomes 400 characters and the
// ellipsis.
QString shownEntry(const QString &entry) {
    constexpr qsizetype kShownChars = LogsScreen::kShownChars;
    if (entry.size() <= kShownChars) {
        return entry;
    }
    qsizetype cut = kShownChars;
    // A character outside the basic plane takes two QChars. If the 400th is the first half of such
    // a pair, the cut moves to 399, so no lone half is left at the end.
    if (entry[cut - 1].isHighSurrogate()) {
        --cut;
    }
    return entry.left(cut) + QChar(0x2026);
}

} // namespace

// The search respects case, so "ERROR" and "Error" are listed separately. Lines that fit no rule
// are grey.
QColor LogsScreen::lineColour(const QString &line) {
    for (const ColourRule &rule : colourRules()) {
        for (const QString &text : rule.texts) {
            if (line.contains(text, Qt::CaseSensitive)) {
                return QColor::fromRgba(rule.colour);
            }
        }
    }
    return QColor::fromRgba(kGrey);
}

// The toggle, list and stack have to exist before updateToggle() and rebuild() run at the end.
// That rebuild() fills the list with what the logger already holds; later entries come through the
// signal.
LogsScreen::LogsScreen(VPNProvider &vpn, LanguageProvider &language, std::function<void()> back, QWidget *parent)
    : QWidget(parent), vpn_(vpn), language_(language) {
    auto *content = new QWidget;
    auto *v = new QVBoxLayout(content);
    v->setContentsMargins(16, 8, 16, 16);

    auto *row = new QHBoxLayout;
    auto *copyAll = new QPushButton(language_.getText(QStringLiteral("copy_all_logs_btn")));
    copyAll->setObjectName(QStringLiteral("copyAllLogs"));
    copyAll->setMinimumHeight(44);
    copyAll->setStyleSheet(QStringLiteral("QPushButton{background:#3B82F6;color:white;border:none;border-radius:10px;"
                                          "font-weight:700;}"));
    connect(copyAll, &QPushButton::clicked, this, &LogsScreen::copyLogs);
    toggle_ = new QPushButton;
    toggle_->setObjectName(QStringLiteral("autoScrollToggle"));
    toggle_->setMinimumHeight(44);
    connect(toggle_, &QPushButton::clicked, this, [this] { setAutoScroll(!autoScroll_); });
    row->addWidget(copyAll, 1);
    row->addWidget(toggle_);
    v->addLayout(row);

    console_ = new QStackedWidget;
    console_->setObjectName(QStringLiteral("consoleBox"));
    console_->setStyleSheet(QStringLiteral("QStackedWidget#consoleBox{background:#020617;border-radius:12px;}"));
    list_ = new QListWidget;
    list_->setObjectName(QStringLiteral("console"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setStyleHint(QFont::Monospace);
    // 11.5 px: a pixel size takes whole pixels only
    mono.setPointSizeF(11.5 * 72.0 / list_->logicalDpiY());
    list_->setFont(mono);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setWordWrap(true);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setStyleSheet(QStringLiteral("QListWidget{background:#020617;border:none;padding:8px;}"
                                        "QListWidget::item{padding:2px 0;}"));
    AppScrollBehavior::apply(list_);
    auto *empty = new QWidget;
    auto *ev = new QVBoxLayout(empty);
    auto *icon = new QLabel(QStringLiteral(">_"));
    icon->setAlignment(Qt::AlignCenter);
    icon->setStyleSheet(QStringLiteral("color:#475569;font-size:36px;font-weight:700;"));
    auto *none = new QLabel(language_.getText(QStringLiteral("no_logs_yet")));
    none->setObjectName(QStringLiteral("noLogs"));
    none->setAlignment(Qt::AlignCenter);
    none->setStyleSheet(QStringLiteral("color:#64748B;"));
    ev->addStretch();
    ev->addWidget(icon);
    ev->addWidget(none);
    ev->addStretch();
    // rebuild() switches by index: 0 is the empty notice, 1 the list.
    console_->addWidget(empty);
    console_->addWidget(list_);
    v->addWidget(console_, 1);

    // titledPage() hands back the title bar's holder for extra buttons through this pointer, so
    // the buttons can only be added after the call.
    QWidget *actions = nullptr;
    auto *page = ScreenKit::titledPage(language_.getText(QStringLiteral("logs_title")), content, std::move(back),
                                       &actions);
    auto *clear = new QPushButton(QStringLiteral("🗑"));
    clear->setObjectName(QStringLiteral("clearLogs"));
    clear->setToolTip(language_.getText(QStringLiteral("clear_logs")));
    auto *copy = new QPushButton(QStringLiteral("📋"));
    copy->setObjectName(QStringLiteral("copyLogs"));
    copy->setToolTip(language_.getText(QStringLiteral("copy_logs")));
    for (QPushButton *b : {clear, copy}) {
        b->setFlat(true);
        b->setStyleSheet(QStringLiteral("color:white;font-size:18px;border:none;padding:4px 8px;"));
        actions->layout()->addWidget(b);
    }
    connect(clear, &QPushButton::clicked, this, &LogsScreen::clearLogs);
    connect(copy, &QPushButton::clicked, this, &LogsScreen::copyLogs);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(page);

    connect(&AppLogger::instance(), &AppLogger::changed, this, &LogsScreen::onLogsUpdated);
    updateToggle();
    rebuild();
}

// Changes only the flag and the button. Switching it on does not scroll by itself; the next change
// of the log does.
void LogsScreen::setAutoScroll(bool on) {
    autoScroll_ = on;
    updateToggle();
}

void LogsScreen::updateToggle() {
    const QColor c = QColor::fromRgba(autoScroll_ ? ScreenKit::kGreen : kGrey);
    // painted marks: emoji glyphs bring colours of their own
    toggle_->setIcon(AppIcons::icon(autoScroll_ ? AppIcons::Icon::toBottom : AppIcons::Icon::pause, c, 16));
    toggle_->setIconSize(QSize(16, 16));
    toggle_->setText(autoScroll_ ? QStringLiteral("Auto") : QStringLiteral("Pause"));
    // Both %1 marks take the same colour, so text and border match the icon.
    toggle_->setStyleSheet(QStringLiteral("QPushButton{color:%1;background:#1E293B;border:1px solid %1;"
                                          "border-radius:10px;padding:0 14px;font-weight:700;}")
                                   .arg(c.name()));
}

// Works out the longest tail of the shown entries that the logger's list now starts with, removes
// what came before it and appends what follows. With a, b, c shown and b, c, d in the logger, j =
// 0 fails on the first entry and j = 1 fits: one item goes from the front and only d is added.
// Items the user has selected survive unless they are dropped.
void LogsScreen::rebuild() {
    const QStringList entries = AppLogger::instance().logs();
    // The logger appends at the end, drops its oldest entries and clears: find how many of
    // the shown entries went from the front, keep the rest.
    qsizetype dropped = -1;
    // The loop always finds an answer: at the latest j reaches the shown count, keep is 0 and
    // nothing is carried over. That is also how a cleared log ends up.
    for (qsizetype j = 0; j <= shown_.size() && dropped < 0; ++j) {
        const qsizetype keep = shown_.size() - j;
        if (keep > entries.size()) {
            continue;
        }
        // The two end entries are compared first, so most wrong offsets are ruled out before the
        // full comparison. A keep above 0 means both lists have entries, which the indexing relies
        // on.
        if (keep == 0 || (entries[0] == shown_[j] && entries[keep - 1] == shown_.last()
                                  && std::equal(shown_.cbegin() + j, shown_.cend(), entries.cbegin()))) {
            dropped = j;
        }
    }
    const int kept = list_->verticalScrollBar()->value();
    // With nothing to keep, the list is emptied in one go; the removal loop below then stops on
    // the item count.
    if (dropped == shown_.size()) {
        list_->clear();
    }
    for (qsizetype i = 0; i < dropped && list_->count() > 0; ++i) {
        // takeItem() gives up ownership of the item, so it has to be deleted here.
        delete list_->takeItem(0);
    }
    for (qsizetype i = shown_.size() - dropped; i < entries.size(); ++i) {
        auto *item = new QListWidgetItem(shownEntry(entries[i]), list_);
        // The colour is chosen from the whole entry, so a word beyond the visible cut still
        // counts.
        item->setForeground(lineColour(entries[i]));
    }
    // Removing items can move the scroll bar, so its earlier value is put back. Appending alone
    // needs no such step.
    if (dropped > 0) {
        list_->verticalScrollBar()->setValue(kept);
    }
    shown_ = entries;
    console_->setCurrentIndex(entries.isEmpty() ? 0 : 1);
}

// The list is updated in any case; only the scrolling depends on the toggle and on the list being
// the visible page.
void LogsScreen::onLogsUpdated() {
    rebuild();
    if (!autoScroll_ || console_->currentWidget() != list_) {
        return;
    }
    // after the frame that lays out the new entry
    QPointer<QListWidget> list(list_);
    // With the list as context, the call is dropped if the list is destroyed first. The bar's
    // maximum is read inside the delayed call, so that it can include the new entry.
    QTimer::singleShot(0, list_, [list] {
        QScrollBar *bar = list->verticalScrollBar();
        auto *anim = new QPropertyAnimation(bar, "value", bar);
        anim->setDuration(200);
        anim->setEasingCurve(QEasingCurve::OutCubic);
        anim->setStartValue(bar->value());
        anim->setEndValue(bar->maximum());
        anim->start(QAbstractAnimation::DeleteWhenStopped);
    });
}

// The device id, the protocol and the server's name, if one is selected, go to the logger for the
// copied report.
void LogsScreen::copyLogs() {
    const std::optional<VPNServer> server = vpn_.selectedServer();
    AppLogger::instance().copyLogsToClipboard(vpn_.deviceId(), vpn_.selectedProtocol(),
                                              server ? std::optional<QString>(server->name) : std::nullopt);
    ScreenKit::showNotice(this, language_.getText(QStringLiteral("logs_copied")), QColor::fromRgba(ScreenKit::kGreen));
}

// Leaves the list alone: it is emptied by rebuild() when the logger reports the change.
void LogsScreen::clearLogs() {
    AppLogger::instance().clear();
    ScreenKit::showNotice(this, language_.getText(QStringLiteral("logs_cleared")), QColor::fromRgba(ScreenKit::kDark));
}
