/*
 * Builds the settings tab as one scrolled column that is thrown away and built anew whenever
 * something it shows has changed. A change signal from either provider reaches refresh(), which
 * compares the shown values with the last ones and calls rebuild() only on a difference. The
 * controls write to the providers and do not touch the column themselves, mostly after a trip
 * through the event loop, because a rebuild drops the very control that is still handling its
 * event. The API field is the one widget that is kept across rebuilds. Sub-pages are stacked on
 * top of the column, which stays at index 0.
 */
#include "screens/settings_screen.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QAbstractItemView>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "providers/language_provider.h"
#include "providers/vpn_provider.h"
#include "screens/logs_screen.h"
#include "screens/split_tunneling_screen.h"
#include "services/build_settings.h"
#include "theme/app_theme.h"
#include "widgets/legal_viewer.h"
#include "widgets/screen_kit.h"
#include "widgets/toggle_switch.h"

namespace {

// The arrow area keeps the box's colour and rounded border.
const char *const kComboStyle = "QComboBox{background:#1E293B;color:white;border:1px solid #334155;border-radius:12px;"
                                "padding:10px 12px;font-size:15px;}"
                                "QComboBox::drop-down{subcontrol-origin:padding;subcontrol-position:center right;"
                                "width:28px;border:none;background:transparent;}"
                                "QComboBox::down-arrow{image:none;width:0;height:0;}"
                                "QComboBox QAbstractItemView{background:#1E293B;color:white;border:1px solid #334155;"
                                "selection-background-color:#3B82F6;outline:0;}";

QLabel *text(const QString &t, const char *style) {
    auto *l = new QLabel(t);
    l->setWordWrap(true);
    l->setStyleSheet(QString::fromLatin1(style));
    return l;
}

// A drop-down whose arrow is a painted chevron in the box's own colours.
class DropDown : public QComboBox {
public:
    using QComboBox::QComboBox;

protected:
    // The base class draws the box first, with its own arrow blanked by kComboStyle, and the
    // chevron goes on top of it.
    void paintEvent(QPaintEvent *event) override {
        QComboBox::paintEvent(event);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(AppTheme::textSecondary, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const QPointF c(width() - 20, height() / 2.0);
        // Closed, dy is 2.5 and the points run (-5,-2.5), (0,2.5), (5,-2.5), so the chevron points
        // down; while the list is open the sign flips and it points up.
        const qreal dy = view()->isVisible() ? -2.5 : 2.5;
        p.drawPolyline(QList<QPointF>{c + QPointF(-5, -dy), c + QPointF(0, dy), c + QPointF(5, -dy)});
    }
};

// Dynamic property set on widgets that clearLayout() has dropped but the event loop has not
// deleted yet.
const char *const kStale = "staleRow";

// Deletion is deferred because a rebuild can start from a signal of one of these widgets. Until
// then they remain children of the content widget under their old object names, so they are hidden
// and marked for liveChild() to skip.
void clearLayout(QLayout *layout) {
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->setProperty(kStale, true);
            w->hide();
            w->deleteLater();
        }
        // takeAt() hands the item over to the caller; deleting it frees only the layout entry, not
        // the widget.
        delete item;
    }
}

// A widget named `name` under `root` that no rebuild has dropped.
QWidget *liveChild(QWidget *root, const QString &name) {
    // Only the direct entries of the column carry the mark, so the ancestors have to be checked as
    // well: an old "autoConnect" switch is unmarked itself, but the card around it is stale.
    for (QWidget *w : root->findChildren<QWidget *>(name)) {
        bool stale = false;
        for (QWidget *up = w; up && up != root; up = up->parentWidget()) {
            stale = stale || up->property(kStale).toBool();
        }
        if (!stale) {
            return w;
        }
    }
    return nullptr;
}

} // namespace

// The code is what the drop-down stores as item data and hands to setLanguage(), so it must match
// what languageCode() returns for the current entry to be found.
const QList<SettingsScreen::Language> &SettingsScreen::languages() {
    static const QList<Language> all{
        {"en", "English", "🇬🇧"},          {"ru", "Русский", "🇷🇺"},
        {"es", "Español", "🇪🇸"},          {"zh", "中文 (Chinese)", "🇨🇳"},
        {"de", "Deutsch", "🇩🇪"},          {"fr", "Français", "🇫🇷"},
        {"ar", "العربية (Arabic)", "🇦🇪"}, {"pt", "Português", "🇵🇹"},
    };
    return all;
}

SettingsScreen::SettingsScreen(VPNProvider &vpn, LanguageProvider &language, QWidget *parent)
    : QWidget(parent), vpn_(vpn), language_(language) {
    stack_ = new QStackedWidget;
    scroll_ = new QScrollArea;
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    AppScrollBehavior::apply(scroll_);
    content_ = new QWidget;
    content_->setObjectName(QStringLiteral("settingsContent"));
    content_->setStyleSheet(QStringLiteral("QWidget#settingsContent{background:#0F172A;}"));
    column_ = new QVBoxLayout(content_);
    column_->setContentsMargins(16, 16, 16, 24);
    column_->setSpacing(8);
    scroll_->setWidget(content_);
    stack_->addWidget(scroll_);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(stack_);

    apiField_ = new QLineEdit(vpn_.apiBaseUrl());
    apiField_->setObjectName(QStringLiteral("apiBaseUrl"));
    apiField_->setPlaceholderText(BuildSettings::defaultBackendUrl());
    apiField_->setStyleSheet(QStringLiteral("QLineEdit{background:#0F172A;color:white;border:1px solid #334155;"
                                            "border-radius:10px;padding:8px;}"));
    // The field waits hidden with the screen as its parent, outside the column, so clearing the
    // column cannot delete it. rebuild() lends it to the developer card when that is shown.
    apiField_->hide();
    apiField_->setParent(this);

    // the duration tick, counters and latencies change nothing shown here
    connect(&vpn_, &VPNProvider::changed, this, &SettingsScreen::refresh);
    connect(&language_, &LanguageProvider::changed, this, &SettingsScreen::refresh);
    // shown_ is still empty here and differs from the four values, so this call builds the column
    // for the first time.
    refresh();
}

bool SettingsScreen::eventFilter(QObject *watched, QEvent *event) {
    // a wheel over a drop-down scrolls the page unless the user picked the box
    if (event->type() == QEvent::Wheel) {
        auto *box = qobject_cast<QComboBox *>(watched);
        // The event goes to the scroll area instead, and returning true keeps the box from
        // changing its value. A focused box falls through and handles the wheel itself.
        if (box && !box->hasFocus()) {
            QCoreApplication::sendEvent(scroll_->viewport(), event);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SettingsScreen::refresh() {
    // Everything the column depends on must be listed here; a setting left out would not be
    // redrawn when it changes. Signals that leave these values alone end at the comparison, so
    // they don't close an open drop-down.
    const QStringList shown{language_.languageCode(), vpn_.selectedProtocol(),
                            vpn_.autoConnect() ? QStringLiteral("1") : QStringLiteral("0"),
                            developer_ ? QStringLiteral("1") : QStringLiteral("0")};
    if (shown == shown_) {
        return;
    }
    shown_ = shown;
    rebuild();
}

void SettingsScreen::rebuild() {
    QScrollBar *bar = scroll_->verticalScrollBar();
    // Scroll position and focus are read before the rows go, since hiding them moves the focus and
    // shrinks the scroll range. The focus is kept by object name because the widget itself is
    // replaced; an unnamed widget does not get it back.
    const int kept = bar->value();
    QWidget *focus = window()->focusWidget();
    const QString focused = focus && (focus == apiField_ || content_->isAncestorOf(focus)) ? focus->objectName() : QString();
    // the API field survives the rebuild
    if (apiField_->parentWidget() != this) {
        apiField_->hide();
        apiField_->setParent(this);
    }
    clearLayout(column_);
    auto t = [this](const char *key) { return language_.getText(QString::fromLatin1(key)); };

    column_->addWidget(text(t("settings_title"), "color:white;font-size:26px;font-weight:800;"));

    column_->addWidget(ScreenKit::sectionTitle(t("connection_sec")));
    // Shared by all cards below: each ScreenKit::card() call points it at the new card's layout,
    // so rows must be added before the next card is made.
    QVBoxLayout *rows = nullptr;
    QFrame *connection = ScreenKit::card(&rows);
    auto *autoRow = new QHBoxLayout;
    // the side margins of the chevron rows below, so that the texts line up
    autoRow->setContentsMargins(4, 0, 4, 0);
    auto *autoTexts = new QVBoxLayout;
    autoTexts->addWidget(text(t("auto_connect"), "color:white;font-size:15px;font-weight:600;"));
    autoTexts->addWidget(text(t("auto_connect_sub"), "color:#94A3B8;font-size:12px;"));
    autoRow->addLayout(autoTexts, 1);
    auto *autoSwitch = new ToggleSwitch;
    autoSwitch->setObjectName(QStringLiteral("autoConnect"));
    // Set before the connection is made, so that showing the stored value is not taken for a
    // user's toggle.
    autoSwitch->setChecked(vpn_.autoConnect());
    // Queued, so the switch has finished its own event handling before a resulting change can
    // rebuild the column and drop it.
    connect(autoSwitch, &ToggleSwitch::toggled, this, [this](bool on) { vpn_.setAutoConnect(on); }, Qt::QueuedConnection);
    autoRow->addWidget(autoSwitch, 0, Qt::AlignVCenter);
    rows->addLayout(autoRow);
    auto *split = ScreenKit::chevronRow(t("split_tunneling"), t("split_tunneling_sub"), [this] { openSplitTunneling(); });
    split->setObjectName(QStringLiteral("splitTunnelingRow"));
    rows->addWidget(split);
    column_->addWidget(connection);

    column_->addWidget(ScreenKit::sectionTitle(t("language_sec")));
    auto *languages = new DropDown;
    languages->setObjectName(QStringLiteral("languageChoice"));
    languages->setStyleSheet(QString::fromLatin1(kComboStyle));
    // Leaves out focus by wheel, which a combo box accepts by default; with it, the wheel would
    // focus the box first and eventFilter() would let the event through.
    languages->setFocusPolicy(Qt::StrongFocus);
    languages->installEventFilter(this);
    for (const Language &l : SettingsScreen::languages()) {
        languages->addItem(QString::fromUtf8(l.flag) + QStringLiteral("  ") + QString::fromUtf8(l.name),
                           QString::fromLatin1(l.code));
    }
    // An unlisted code gives -1, which leaves the box without a selection.
    languages->setCurrentIndex(languages->findData(language_.languageCode()));
    // activated fires only for a user's choice, so setting the index above does not write the
    // language back.
    connect(languages, &QComboBox::activated, this, [this, languages](int index) {
        const QString code = languages->itemData(index).toString();
        if (!code.isEmpty()) {
            // Deferred until the box is done with its signal, as the language change rebuilds the
            // column; the code is captured by value because the box may be gone by later calls.
            QTimer::singleShot(0, this, [this, code] { language_.setLanguage(code); });
        }
    });
    column_->addWidget(languages);

    column_->addWidget(ScreenKit::sectionTitle(t("protocol_sec")));
    auto *protocols = new DropDown;
    protocols->setObjectName(QStringLiteral("protocolChoice"));
    protocols->setStyleSheet(QString::fromLatin1(kComboStyle));
    protocols->setFocusPolicy(Qt::StrongFocus);
    protocols->installEventFilter(this);
    for (const QString &p : VPNProvider::kProtocols) {
        // The data is the bare label without the icon, which is what findData() below and
        // setProtocol() work with.
        protocols->addItem(QStringLiteral("🛡  ") + p, p);
    }
    protocols->setCurrentIndex(protocols->findData(vpn_.selectedProtocol()));
    connect(protocols, &QComboBox::activated, this, [this, protocols](int index) {
        const QString label = protocols->itemData(index).toString();
        if (!label.isEmpty()) {
            QTimer::singleShot(0, this, [this, label] { vpn_.setProtocol(label); });
        }
    });
    column_->addWidget(protocols);

    column_->addWidget(ScreenKit::sectionTitle(t("logs_title")));
    QFrame *logs = ScreenKit::card(&rows);
    auto *logsRow = ScreenKit::chevronRow(t("logs_title"), t("logs_sec_desc"), [this] { openLogs(); });
    logsRow->setObjectName(QStringLiteral("logsRow"));
    rows->addWidget(logsRow);
    column_->addWidget(logs);

    column_->addWidget(ScreenKit::sectionTitle(t("support_legal_sec")));
    QFrame *legal = ScreenKit::card(&rows);
    struct Sheet {
        const char *title;
        const char *subtitle;
        const char *name;
        ScreenKit::BottomSheet *(*open)(QWidget *, LanguageProvider &);
    };
    for (const Sheet &s : {Sheet{"contact_support", "contact_support_sub", "supportRow", &LegalViewerHelper::showSupportSheet},
                           Sheet{"terms_of_service", "terms_of_service_sub", "termsRow", &LegalViewerHelper::showTermsOfService},
                           Sheet{"privacy_policy", "privacy_policy_sub", "privacyRow", &LegalViewerHelper::showPrivacyPolicy}}) {
        // Copied because `s` refers to an element of the temporary list, which is gone by the time
        // the row is clicked.
        auto open = s.open;
        auto *row = ScreenKit::chevronRow(t(s.title), t(s.subtitle), [this, open] { open(this, language_); });
        row->setObjectName(QString::fromLatin1(s.name));
        rows->addWidget(row);
    }
    column_->addWidget(legal);

    auto *footer = new QPushButton;
    footer->setObjectName(QStringLiteral("versionFooter"));
    footer->setFlat(true);
    footer->setStyleSheet(QStringLiteral("QPushButton{border:none;padding:12px;}"));
    auto *fv = new QVBoxLayout(footer);
    for (QLabel *l : {text("Plivane VPN", "color:#CBD5E1;font-weight:700;"),
                      text("Version 1.0.0 (Build 1)", "color:#64748B;font-size:12px;")}) {
        l->setAlignment(Qt::AlignCenter);
        // Lets presses on the labels reach the button beneath, which counts the taps.
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
        fv->addWidget(l);
    }
    // A push button takes its size hint from its own text, empty here, and not from a layout
    // inside it, so the room for both labels is set by hand.
    footer->setMinimumHeight(64);
    connect(footer, &QPushButton::clicked, this, &SettingsScreen::tapFooter);
    column_->addWidget(footer);

    if (developer_) {
        column_->addWidget(ScreenKit::sectionTitle(QStringLiteral("DEVELOPER SETTINGS")));
        QFrame *dev = ScreenKit::card(&rows);
        dev->setObjectName(QStringLiteral("developerSettings"));
        rows->addWidget(text("Admin API Base URL", "color:white;font-weight:600;"));
        // Moves the field from the screen into the card; the next rebuild sees the changed parent
        // and takes it back before the card is dropped.
        apiField_->setParent(nullptr);
        rows->addWidget(apiField_);
        // The earlier hide() was explicit and outlasts the change of parent, so the card alone
        // would not make the field visible.
        apiField_->show();
        auto *save = new QPushButton(QStringLiteral("SAVE API URL"));
        save->setObjectName(QStringLiteral("saveApiUrl"));
        save->setMinimumHeight(42);
        save->setStyleSheet(QStringLiteral("QPushButton{background:#3B82F6;color:white;border:none;border-radius:10px;"
                                           "font-weight:700;}"));
        connect(save, &QPushButton::clicked, this, &SettingsScreen::saveApiUrl);
        rows->addWidget(save);
        column_->addWidget(dev);
    }
    column_->addStretch();

    // the new rows take the old ones' place: same scroll position, same focus
    column_->activate();
    // Runs at once to avoid a visible jump, and again after pending layout work, since the bar
    // clamps to its range: with 300 kept and a maximum still at 200, the first pass reaches 200
    // and the second 300 once the range has grown.
    const auto restore = [this, kept, focused] {
        scroll_->verticalScrollBar()->setValue(kept);
        if (QWidget *w = focused.isEmpty() ? nullptr : liveChild(this, focused)) {
            w->setFocus(Qt::OtherFocusReason);
        }
    };
    restore();
    QTimer::singleShot(0, this, restore);
}

// The first four taps only count. The fifth sets the flag and shows the notice; later taps repeat
// the notice without another refresh. The refresh is deferred because it replaces the footer whose
// click is being handled, and it rebuilds because developer_ is among the compared values.
void SettingsScreen::tapFooter() {
    ++footerTaps_;
    if (footerTaps_ < 5) {
        return;
    }
    const bool unlocked = !developer_;
    developer_ = true;
    ScreenKit::showNotice(this, QStringLiteral("Developer Mode Unlocked 🛠️"), QColor::fromRgba(ScreenKit::kBlue), 4000);
    if (unlocked) {
        QTimer::singleShot(0, this, &SettingsScreen::refresh);
    }
}

void SettingsScreen::saveApiUrl() {
    vpn_.setApiBaseUrl(apiField_->text().trimmed());
    ScreenKit::showNotice(this, QStringLiteral("API Base URL Updated"), QColor::fromRgba(ScreenKit::kDark), 4000);
}

QWidget *SettingsScreen::currentPage() const { return stack_->currentWidget(); }

// The stack becomes the page's parent and owns it until closePage() takes it out.
void SettingsScreen::openPage(QWidget *page) {
    stack_->addWidget(page);
    stack_->setCurrentWidget(page);
}

void SettingsScreen::closePage() {
    QWidget *page = stack_->currentWidget();
    // Index 0 is the settings column itself, which must stay; a second call after the last
    // sub-page has closed therefore does nothing.
    if (stack_->indexOf(page) <= 0) {
        return;
    }
    stack_->removeWidget(page);
    // removeWidget() leaves the page alive, and it is deleted later because the call usually comes
    // from the page's own callback.
    page->deleteLater();
}

void SettingsScreen::openSplitTunneling() {
    openPage(new SplitTunnelingScreen(vpn_, language_, [this] { closePage(); }));
}

void SettingsScreen::openLogs() {
    openPage(new LogsScreen(vpn_, language_, [this] { closePage(); }));
}
