/*
 * Holds the application's pages in a stack with a navigation bar below it. A click in the bar, or
 * the dashboard's callback, goes through selectTab(), which keeps page, button, icons and pulse in
 * step. A timer drives the dashboard's pulse and runs only while that page can be seen; show,
 * hide, tab and window state changes lead to updatePulse(), which decides this. After the first
 * show, a link given at startup is imported once, and importLink() takes later ones down the same
 * path.
 */
#include "screens/main_screen.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "providers/language_provider.h"
#include "providers/vpn_provider.h"
#include "screens/connect_dashboard.h"
#include "screens/server_list_screen.h"
#include "screens/settings_screen.h"
#include "screens/subscription_screen.h"
#include "services/startup_link.h"
#include "theme/app_theme.h"
#include "widgets/app_icons.h"
#include "widgets/floating_notice.h"

namespace {

constexpr int PULSE_PERIOD_MS = 4000;
// About 18 frames a second.
constexpr int PULSE_FRAME_MS = 55;

// The label is a translation key, looked up anew on each retranslate().
struct Tab {
    const char *labelKey;
    AppIcons::Icon icon;
};

// The position in this table is also the page's index in the stack and the button's id, so the
// three have to keep the same order.
const Tab TABS[MainScreen::TAB_COUNT] = {
    {"nav_connect", AppIcons::Icon::shield},
    {"nav_servers", AppIcons::Icon::server},
    {"nav_plan", AppIcons::Icon::card},
    {"nav_settings", AppIcons::Icon::gear},
};

// Stands for the Plan tab when the screen has no sign-in holder.
QWidget *placeholder(const QString &objectName, QWidget *parent) {
    auto *page = new QWidget(parent);
    page->setObjectName(objectName);
    // retranslate() recognises such a page by this property and finds its label by the name
    // "title".
    page->setProperty("placeholder", true);
    auto *v = new QVBoxLayout(page);
    auto *label = new QLabel(page);
    label->setObjectName(QStringLiteral("title"));
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("color: #94A3B8; font-size: 18px; font-weight: 700;"));
    v->addWidget(label);
    return page;
}

} // namespace

// Without an AuthProvider the third page is a placeholder, so the later indexes stay the same. The
// pages and buttons have to exist before the closing retranslate(), which walks over both.
MainScreen::MainScreen(VPNProvider *vpn, LanguageProvider *language, const QString &routeName, QWidget *parent,
        AuthProvider *auth)
        : QWidget(parent)
        , m_vpn(vpn)
        , m_language(language)
        , m_routeName(routeName)
        , m_pulse(new QVariantAnimation(this))
        , m_pulseTimer(new QTimer(this)) {
    setObjectName(QStringLiteral("MainScreen"));
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, AppTheme::background);
    setPalette(p);

    // 2 s forward, 2 s back. The animation is never started: a timer sets its time at a
    // frame rate that suits a slow pulse, and only while the dashboard can be seen.
    m_pulse->setStartValue(0.0);
    // The value rises from 0 to 1 in the first half and falls back in the second: at 1000 ms it is
    // 0.5, at 2000 ms 1 and at 3000 ms 0.5 again.
    m_pulse->setKeyValueAt(0.5, 1.0);
    m_pulse->setEndValue(0.0);
    m_pulse->setDuration(PULSE_PERIOD_MS);
    m_pulseTimer->setInterval(PULSE_FRAME_MS);
    connect(m_pulseTimer, &QTimer::timeout, this, &MainScreen::pulseTick);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_tabs = new QStackedWidget(this);
    // The dashboard gets the pulse to draw from and a callback that opens the server list, page 1.
    m_dashboard = new ConnectDashboard(vpn, language, m_pulse, [this] { selectTab(1); }, m_tabs);
    m_servers = new ServerListScreen(vpn, language, m_tabs);
    m_tabs->addWidget(m_dashboard);
    m_tabs->addWidget(m_servers);
    if (auth != nullptr) {
        m_tabs->addWidget(new SubscriptionScreen(*vpn, *auth, *language, m_tabs));
    } else {
        m_tabs->addWidget(placeholder(QStringLiteral("SubscriptionScreen"), m_tabs));
    }
    m_tabs->addWidget(new SettingsScreen(*vpn, *language, m_tabs));
    layout->addWidget(m_tabs, 1);

    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("bottomNavigation"));
    bar->setStyleSheet(QStringLiteral("#bottomNavigation { background: #1E293B; border-top: 1px solid rgba(255,255,255,0.06); }"
                                      "QToolButton { color: #94A3B8; font-size: 11px; padding: 6px; }"
                                      "QToolButton:checked { color: #3B82F6; font-weight: 600; }"));
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 4, 8, 8);
    m_nav = new QButtonGroup(this);
    m_nav->setExclusive(true);
    for (int i = 0; i < TAB_COUNT; ++i) {
        auto *button = new QToolButton(bar);
        button->setObjectName(QStringLiteral("nav%1").arg(i));
        button->setCheckable(true);
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setIconSize(QSize(24, 24));
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        button->setCursor(Qt::PointingHandCursor);
        m_nav->addButton(button, i);
        row->addWidget(button);
    }
    m_nav->button(0)->setChecked(true);
    // idClicked comes only from clicks, so the setChecked() calls elsewhere do not lead back into
    // selectTab().
    connect(m_nav, &QButtonGroup::idClicked, this, &MainScreen::selectTab);
    layout->addWidget(bar);

    connect(language, &LanguageProvider::changed, this, &MainScreen::retranslate);
    retranslate();
}

MainScreen::~MainScreen() { m_pulseTimer->stop(); }

bool MainScreen::pulseRunning() const { return m_pulseTimer->isActive(); }

// Starts or stops the pulse timer to match what can be seen. It can be called at any time: when
// nothing changes it returns early, which keeps the clock from being restarted in mid-run.
void MainScreen::updatePulse() {
    const QWidget *top = window();
    // A minimised window can still count as visible in Qt, so its state is checked separately.
    const bool run = isVisible() && m_tabs->currentWidget() == m_dashboard && top != nullptr
            && !(top->windowState() & Qt::WindowMinimized);
    if (run == m_pulseTimer->isActive()) {
        return;
    }
    if (run) {
        m_pulseClock.start();
        m_pulseTimer->start();
    } else {
        // Keeps the point the pulse had reached, so it goes on from there instead of jumping. With
        // a phase of 3500 and 1200 ms elapsed, 4700 % 4000 leaves 700.
        m_pulsePhase = (m_pulsePhase + m_pulseClock.elapsed()) % PULSE_PERIOD_MS;
        m_pulseTimer->stop();
    }
}

// The time is taken from the clock and not from counted ticks, so late or lost ticks do not slow
// the pulse down.
void MainScreen::pulseTick() {
    m_pulse->setCurrentTime(int((m_pulsePhase + m_pulseClock.elapsed()) % PULSE_PERIOD_MS));
}

// isVisible() is already false when the hide event arrives, so updatePulse() stops the timer here.
void MainScreen::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    updatePulse();
}

// Minimising is reported to the top-level window and not to its children, so the filter listens
// there.
bool MainScreen::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_watchedWindow && event->type() == QEvent::WindowStateChange) {
        updatePulse();
    }
    return QWidget::eventFilter(watched, event);
}

int MainScreen::currentTab() const { return m_tabs->currentIndex(); }

QToolButton *MainScreen::navigationButton(int index) const { return qobject_cast<QToolButton *>(m_nav->button(index)); }

// Indexes outside the table are ignored. The stack has to switch before retranslate() and
// updatePulse(), as both read the current page from it. A notice still on screen is taken down
// first.
void MainScreen::selectTab(int index) {
    if (index < 0 || index >= TAB_COUNT) {
        return;
    }
    FloatingNotice::hideCurrent(this);
    m_tabs->setCurrentIndex(index);
    // Needed when the call does not come from the bar; the exclusive group then unchecks the other
    // button.
    m_nav->button(index)->setChecked(true);
    retranslate();
    updatePulse();
}

// Also redraws the icons, since the selected one has its own colour and shape. That is why it runs
// on tab changes as well as on language changes.
void MainScreen::retranslate() {
    for (int i = 0; i < TAB_COUNT; ++i) {
        auto *button = navigationButton(i);
        const bool selected = i == m_tabs->currentIndex();
        button->setText(m_language->getText(QString::fromLatin1(TABS[i].labelKey)));
        button->setIcon(AppIcons::icon(TABS[i].icon, selected ? AppTheme::primary : AppTheme::textSecondary, 24, selected));
    }
    // The first two pages are always real ones, so the search for placeholders starts at 2.
    for (int i = 2; i < TAB_COUNT; ++i) {
        // Only the placeholder pages carry a bare title label.
        if (m_tabs->widget(i)->property("placeholder").toBool()) {
            m_tabs->widget(i)->findChild<QLabel *>(QStringLiteral("title"))->setText(
                    m_language->getText(QString::fromLatin1(TABS[i].labelKey)));
        }
    }
}

void MainScreen::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // The screen may sit in another window than at its last show, so the filter moves along to the
    // current one.
    if (QWidget *top = window(); top != m_watchedWindow) {
        if (m_watchedWindow != nullptr) {
            m_watchedWindow->removeEventFilter(this);
        }
        m_watchedWindow = top;
        top->installEventFilter(this);
    }
    updatePulse();
    // The flag limits the startup link to the first show. The zero timer puts the work off until
    // the event loop runs again, after this event has been handled.
    if (!m_linkScheduled) {
        m_linkScheduled = true;
        QTimer::singleShot(0, this, &MainScreen::handleInitialDeepLink);
    }
}

// A link from StartupLink comes first; the route name is only a fallback. It counts as a link only
// with one of the two schemes, so a plain route such as "/home", which has no scheme, is left out.
void MainScreen::handleInitialDeepLink() {
    QString link = StartupLink::take();
    if (link.isEmpty()) {
        const QUrl route(m_routeName, QUrl::StrictMode);
        const QString scheme = route.scheme();
        if (route.isValid() && (scheme == QStringLiteral("plivane") || scheme == QStringLiteral("vl"))) {
            link = route.toString();
        }
    }
    if (!link.isEmpty()) {
        import(link, true);
    }
}

// The result is reported through linkHandled, while the startup link reports through
// initialLinkHandled.
void MainScreen::importLink(const QString &link) { import(link, false); }

// The outcome arrives in a callback, which does nothing if the screen is gone by then. A failed
// import shows a notice and leaves the current tab as it is. The signal goes out after the notice
// in both cases.
void MainScreen::import(const QString &link, bool initial) {
    QPointer<MainScreen> self(this);
    m_vpn->importSubscription(link, [self, initial](bool imported) {
        if (!self) {
            return;
        }
        if (imported) {
            FloatingNotice::show(self, self->m_language->getText(QStringLiteral("key_activated_snack")), AppTheme::secondary);
            self->m_tabs->setCurrentIndex(0);
            self->m_nav->button(0)->setChecked(true);
            self->retranslate();
        } else {
            FloatingNotice::show(self, self->m_language->getText(QStringLiteral("invalid_key_snack")), AppTheme::red);
        }
        if (initial) {
            Q_EMIT self->initialLinkHandled(imported);
        } else {
            Q_EMIT self->linkHandled(imported);
        }
    });
}
