/*
 * Keeps a searchable list of server cards in step with the VPN holder while redrawing as little as
 * possible. A change signal leads to refreshList(), which compares a fresh snapshot with the one
 * last drawn and calls rebuild() only if the list generation, the loading state or the language
 * differs; otherwise it updates selection marks and latencies in place. rebuild() makes a card for
 * each server in display order, and a search merely shows or hides those cards in applyFilter().
 * Cards refer to servers by position in the holder's list, so the positions hold only for the
 * generation kept in m_shown.
 */
#include "screens/server_list_screen.h"

#include <algorithm>
#include <utility>

#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "models/country_info.h"
#include "providers/language_provider.h"
#include "providers/vpn_provider.h"
#include "screens/location_request_sheet.h"
#include "theme/app_theme.h"
#include "widgets/bottom_sheet.h"
#include "widgets/country_flag_badge.h"
#include "widgets/labels.h"
#include "widgets/floating_notice.h"
#include "widgets/screen_kit.h"
#include "widgets/search_field.h"
#include "widgets/spinner.h"
#include "widgets/tap_card.h"

namespace {

// Searched as one string: a query matches if it is any piece of it, so "loc" or "any" is enough,
// and so is a piece that spans two words. It must stay in lower case, as the query is lowered
// before the test.
const QString REQUEST_KEYWORDS = QStringLiteral("любая другая страна request location wishlist any country");
constexpr int OFFLINE_NOTICE_MS = 2000;

} // namespace

bool ServerListScreen::isRuServer(const VPNServer &server) {
    const QString country = server.country.toLower();
    // One sign is enough: the country code, the country name in either language, or "bypass" in
    // the server's name. A server in Germany named "DE Bypass 1" therefore counts as well, and
    // shownIndices() sorts it to the end with the others.
    return server.countryCode.toUpper() == QStringLiteral("RU") || country.contains(QStringLiteral("russia"))
            || country.contains(QStringLiteral("россия")) || server.name.toLower().contains(QStringLiteral("bypass"));
}

namespace {

// Whether the search `lowerQuery` (lower case) finds a server.
bool serverMatchesQuery(const VPNServer &s, const QString &lowerQuery) {
    // An empty query is contained in every string, so it finds all servers.
    return s.country.toLower().contains(lowerQuery) || s.name.toLower().contains(lowerQuery);
}

} // namespace

// Gives positions in `servers` rather than copies, so that rebuild() can tie each card to its
// place in the holder's list.
QList<qsizetype> ServerListScreen::shownIndices(const QList<VPNServer> &servers, const QString &query) {
    const QString q = query.toLower();
    QList<qsizetype> shown;
    for (qsizetype i = 0; i < servers.size(); ++i) {
        if (serverMatchesQuery(servers[i], q)) {
            shown.append(i);
        }
    }
    // Servers that isRuServer() accepts go last, and within each group the country name decides.
    // For Russia, Germany, Austria at 0, 1, 2 the result is 2, 1, 0. The sort is stable, so
    // servers of one country keep the order they came in.
    std::stable_sort(shown.begin(), shown.end(), [&servers](qsizetype i, qsizetype j) {
        const VPNServer &a = servers[i];
        const VPNServer &b = servers[j];
        const bool ra = isRuServer(a);
        const bool rb = isRuServer(b);
        if (ra != rb) {
            // The two differ here, so `i` comes first exactly when `j` is the one that belongs at
            // the end.
            return rb;
        }
        return a.country < b.country;
    });
    return shown;
}

QList<VPNServer> ServerListScreen::shownServers(const QList<VPNServer> &servers, const QString &query) {
    QList<VPNServer> shown;
    for (qsizetype i : shownIndices(servers, query)) {
        shown.append(servers[i]);
    }
    return shown;
}

bool ServerListScreen::showsRequestCard(const QString &query, const QString &language) {
    if (query.isEmpty()) {
        return true;
    }
    const QString q = query.toLower();
    // The query is looked up inside the keywords, not the other way round.
    if (REQUEST_KEYWORDS.contains(q)) {
        return true;
    }
    const QList<CountryInfo> &all = CountryInfo::catalogue();
    // English names are tried besides those of the current language, and the code too, so "de"
    // finds the country with code DE in any language. Whether a server already covers the country
    // plays no part.
    return std::any_of(all.begin(), all.end(), [&](const CountryInfo &c) {
        return c.getLocalizedName(language).toLower().contains(q)
                || c.getLocalizedName(QStringLiteral("en")).toLower().contains(q) || c.code.toLower().contains(q);
    });
}

ServerListScreen::LatencyMark ServerListScreen::latencyMark(int pingMs, bool isPinging) {
    const QString ms = QString::number(pingMs) + QStringLiteral(" ms");
    // Zero or less means there is no measurement. Only then does `isPinging` matter: a server with
    // a known latency keeps showing it during a new round.
    if (pingMs <= 0) {
        QColor grey(0x94A3B8);
        grey.setAlphaF(0.4);
        return {grey, AppIcons::Icon::signal1, isPinging ? QStringLiteral("...") : QStringLiteral("— ms")};
    }
    // The limits belong to the slower group: 59 ms gives three bars, 60 ms gives two, and 120 ms
    // gives one in red.
    if (pingMs < 60) {
        return {AppTheme::secondary, AppIcons::Icon::signal3, ms};
    }
    if (pingMs < 120) {
        return {AppTheme::amber, AppIcons::Icon::signal2, ms};
    }
    return {AppTheme::red, AppIcons::Icon::signal1, ms};
}

QColor ServerListScreen::loadColour(int loadPercent) {
    // The limits belong to the lower group: 50 still has the first colour, 51 to 80 is amber, and
    // 81 is red.
    if (loadPercent <= 50) {
        return AppTheme::secondary;
    }
    if (loadPercent <= 80) {
        return AppTheme::amber;
    }
    return AppTheme::red;
}

ServerListScreen::ServerListScreen(VPNProvider *vpn, LanguageProvider *language, QWidget *parent)
        : QWidget(parent)
        , m_vpn(vpn)
        , m_language(language) {
    setObjectName(QStringLiteral("ServerListScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 0);
    layout->setSpacing(12);

    auto *titleRow = new QHBoxLayout;
    m_title = new QLabel(this);
    m_title->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: 800;"));
    titleRow->addWidget(m_title, 1);
    auto *refreshButton = new QToolButton(this);
    refreshButton->setObjectName(QStringLiteral("refresh"));
    refreshButton->setText(QStringLiteral("⟳"));
    refreshButton->setStyleSheet(QStringLiteral("font-size: 20px; color: #94A3B8;"));
    connect(refreshButton, &QToolButton::clicked, this, &ServerListScreen::refresh);
    titleRow->addWidget(refreshButton);
    layout->addLayout(titleRow);

    m_search = new SearchField(this);
    // The query is stored at once but applied later, so a rebuild() that comes in between already
    // filters by the new text.
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_query = text;
        scheduleFilter();
    });
    layout->addWidget(m_search);

    // The order in which pages are added is a contract: 0 spinner, 1 empty state, 2 list.
    // applyFilter() and listPage() use these bare numbers.
    m_pages = new QStackedWidget(this);
    auto *spinnerPage = new QWidget(m_pages);
    auto *spinnerLayout = new QVBoxLayout(spinnerPage);
    m_spinner = new Spinner(36, 3, AppTheme::primary, spinnerPage);
    spinnerLayout->addWidget(m_spinner, 0, Qt::AlignCenter);
    m_pages->addWidget(spinnerPage);
    m_empty = buildEmptyState();
    m_pages->addWidget(m_empty);
    m_scroll = new QScrollArea(m_pages);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // Both stay null until the first rebuild(), which finds no old widget in the scroll area to
    // remove.
    m_listHost = nullptr;
    m_list = nullptr;
    AppScrollBehavior::apply(m_scroll);
    m_pages->addWidget(m_scroll);
    layout->addWidget(m_pages, 1);

    connect(vpn, &VPNProvider::changed, this, &ServerListScreen::refreshList);
    connect(vpn, &VPNProvider::latencyMeasured, this, &ServerListScreen::onLatencyMeasured);
    connect(language, &LanguageProvider::changed, this, &ServerListScreen::rebuild);
    // Has to follow the setup above, because it writes to the title, the search field, the empty
    // state and the pages.
    rebuild();
    // One latency round after the first frame, whether or not this tab is the one shown.
    QTimer::singleShot(0, this, [this] { m_vpn->pingAllServers(); });
}

// Needs m_pages as the parent, so it is called after that exists. The two labels stay blank here;
// rebuild() fills them in the current language.
QWidget *ServerListScreen::buildEmptyState() {
    auto *page = new QWidget(m_pages);
    auto *v = new QVBoxLayout(page);
    v->addStretch();
    v->addWidget(Labels::icon(AppIcons::Icon::locationOff, AppTheme::textSecondary, 56, page), 0, Qt::AlignHCenter);
    m_emptyTitle = new QLabel(page);
    m_emptyTitle->setObjectName(QStringLiteral("emptyTitle"));
    m_emptyTitle->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 700;"));
    m_emptyTitle->setAlignment(Qt::AlignCenter);
    v->addWidget(m_emptyTitle);
    m_emptyDesc = new QLabel(page);
    m_emptyDesc->setStyleSheet(QStringLiteral("color: #94A3B8;"));
    m_emptyDesc->setAlignment(Qt::AlignCenter);
    m_emptyDesc->setWordWrap(true);
    v->addWidget(m_emptyDesc);
    v->addStretch(2);
    return page;
}

void ServerListScreen::refresh() {
    QPointer<ServerListScreen> self(this);
    // Measuring waits for the fetch to finish, so that the round covers the new list. The guarded
    // pointer covers a screen that was destroyed before the answer came.
    m_vpn->fetchServers([self] {
        if (self) {
            self->m_vpn->pingAllServers();
        }
    });
}

// The cards that pass the current search, in display order; empty while the spinner shows.
QList<TapCard *> ServerListScreen::serverCards() const { return m_shownCards; }

bool ServerListScreen::isMarkedSelected(const TapCard *card) {
    const auto *mark = card->findChild<QLabel *>(QStringLiteral("selectionMark"));
    // Both the card and its mark must say so, and a card without a mark counts as not selected.
    return card->property("selected").toBool() && mark != nullptr && mark->property("checked").toBool();
}

void ServerListScreen::setSelectionMark(TapCard *card, bool selected) {
    card->setSelected(selected);
    if (auto *mark = card->findChild<QLabel *>(QStringLiteral("selectionMark"))) {
        mark->setPixmap(AppIcons::pixmap(selected ? AppIcons::Icon::checkCircle : AppIcons::Icon::emptyCircle,
                selected ? AppTheme::primary : QColor(255, 255, 255, 60), 22));
        // Records which icon was drawn, because a pixmap cannot be asked; isMarkedSelected() reads
        // it back.
        mark->setProperty("checked", selected);
    }
}

// Several servers may share an id, so every card filed under it changes. No id, or one without
// cards, changes nothing.
void ServerListScreen::markSelection(const std::optional<QString> &id, bool selected) {
    if (!id) {
        return;
    }
    for (TapCard *card : m_cardsOfId.value(*id)) {
        setSelectionMark(card, selected);
    }
}

QString ServerListScreen::listPage() const {
    switch (m_pages->currentIndex()) {
    case 0:
        return QStringLiteral("spinner");
    case 1:
        return QStringLiteral("empty");
    default:
        return QStringLiteral("list");
    }
}

ServerListScreen::Shown ServerListScreen::shownNow() const {
    Shown shown;
    shown.generation = m_vpn->listGeneration();
    if (const std::optional<VPNServer> selected = m_vpn->selectedServer()) {
        shown.selectedId = selected->id;
    }
    // Loading counts only while there is nothing to show: a refresh with servers at hand leaves
    // the list on screen instead of the spinner.
    shown.loading = m_vpn->isLoading() && m_vpn->servers().isEmpty();
    shown.language = m_language->languageCode();
    return shown;
}

void ServerListScreen::refreshList() {
    const Shown now = shownNow();
    // A rebuild also draws the selection and the latencies anew, so nothing is left to do after
    // it. Past this point the generation is unchanged and the stored positions fit the holder's
    // list.
    if (now.generation != m_shown.generation || now.loading != m_shown.loading || now.language != m_shown.language) {
        rebuild();
        return;
    }
    if (now.selectedId != m_shown.selectedId) {
        // Only the cards of the old and the new choice change.
        markSelection(m_shown.selectedId, false);
        markSelection(now.selectedId, true);
        m_shown.selectedId = now.selectedId;
    }
    // Single results arrive through onLatencyMeasured(), so this part is needed only when a round
    // starts or ends.
    if (m_vpn->isPinging() == m_shownPinging) {
        return;
    }
    m_shownPinging = m_vpn->isPinging();
    const QList<VPNServer> &servers = m_vpn->servers();
    // All cards are visited, because those without a measurement switch between "..." and "— ms".
    for (qsizetype k = 0; k < m_cards.size(); ++k) {
        showLatency(m_cards[k], servers[m_cardServers[k]].pingMs, m_shownPinging);
    }
}

void ServerListScreen::onLatencyMeasured(qsizetype index) {
    if (m_vpn->listGeneration() != m_shown.generation) {
        return; // the next change builds the list anew
    }
    // No card is found while the spinner shows, since none were built then.
    if (TapCard *card = m_cardOfServer.value(index, nullptr)) {
        showLatency(card, m_vpn->servers()[index].pingMs, m_shownPinging);
    }
}

void ServerListScreen::rebuild() {
    // Taken before anything is drawn: the rest of the build and later comparisons in refreshList()
    // rely on this same snapshot.
    m_shown = shownNow();
    m_shownPinging = m_vpn->isPinging();
    m_title->setText(m_language->getText(QStringLiteral("servers_title")));
    m_search->setPlaceholderText(m_language->getText(QStringLiteral("search_location")));
    m_emptyTitle->setText(m_language->getText(QStringLiteral("no_locations_found")));
    m_emptyDesc->setText(m_language->getText(QStringLiteral("check_spelling_desc")));

    // The old cards go with their host, whole and at once, so that two lists of cards are never
    // held; later only when a card's click started this rebuild. The host's layout goes first,
    // so no card's deletion searches it.
    if (QWidget *old = m_scroll->takeWidget()) {
        old->hide();
        // A click may lead here through selectServer() while the clicked card is still emitting
        // its signal; deleting it now would pull the object out from under that call.
        if (m_inCardClick) {
            old->deleteLater();
        } else {
            delete old;
        }
    }
    // These containers hold plain pointers into the old host, so all are emptied before new cards
    // are filed.
    m_cards.clear();
    m_cardServers.clear();
    m_cardOfServer.clear();
    m_cardsOfId.clear();
    m_shownCards.clear();
    m_requestCard = nullptr;
    m_listHost = new QWidget;
    m_list = new QVBoxLayout(m_listHost);
    m_list->setContentsMargins(0, 0, 0, 16);
    m_list->setSpacing(10);

    // While loading there are no cards and m_requestCard stays null, which is why applyFilter()
    // leaves early in that state.
    if (!m_shown.loading) {
        const QList<VPNServer> &servers = m_vpn->servers();
        // The empty query gives every server a card, whatever the search field holds. Filtering
        // then needs no new widgets.
        for (qsizetype index : shownIndices(servers, QString())) {
            const VPNServer &server = servers[index];
            const bool selected = m_shown.selectedId == server.id;
            TapCard *card = buildServerCard(server, selected, m_shownPinging, m_listHost);
            // The server is captured by value, so the handler does not depend on the holder's list
            // staying as it is now.
            connect(card, &TapCard::clicked, this, [this, server] {
                // Tells rebuild() that a card is on the call stack. The earlier value is put back
                // afterwards, so a nested click does not clear the flag for the outer one.
                const bool outer = std::exchange(m_inCardClick, true);
                onServerTapped(server);
                m_inCardClick = outer;
            });
            m_list->addWidget(card);
            m_cards.append(card);
            // Runs parallel to m_cards: entry k is the list position of card k. With the sorted
            // positions 2, 1, 0 the first card has entry 2, and m_cardOfServer finds that card
            // under key 2.
            m_cardServers.append(index);
            m_cardOfServer.insert(index, card);
            m_cardsOfId[server.id].append(card);
        }
        m_requestCard = buildRequestLocationCard();
        m_list->addWidget(m_requestCard);
    }
    m_list->addStretch();
    // The scroll area takes ownership of the host until the next rebuild() takes it back.
    m_scroll->setWidget(m_listHost);
    // New cards know nothing of the search, so the current query is applied again; this also picks
    // the page to show.
    applyFilter();
}

void ServerListScreen::scheduleFilter() {
    // Several text changes within one turn of the event loop thus share a single filter pass.
    if (m_filterQueued) {
        return;
    }
    m_filterQueued = true;
    QMetaObject::invokeMethod(this, &ServerListScreen::applyFilter, Qt::QueuedConnection);
}

void ServerListScreen::applyFilter() {
    // Cleared first, so that a text change during this pass can queue another.
    m_filterQueued = false;
    m_shownCards.clear();
    m_requestShown = false;
    // Must come before the cards are touched, as there is no request card yet.
    if (m_shown.loading) {
        m_pages->setCurrentIndex(0);
        Q_EMIT filtered();
        return;
    }
    const QList<VPNServer> &servers = m_vpn->servers();
    const QString q = m_query.toLower();
    for (qsizetype k = 0; k < m_cards.size(); ++k) {
        const bool shown = serverMatchesQuery(servers[m_cardServers[k]], q);
        m_cards[k]->setVisible(shown);
        if (shown) {
            m_shownCards.append(m_cards[k]);
        }
    }
    const bool requestCard = showsRequestCard(m_query, m_language->languageCode());
    m_requestCard->setVisible(requestCard);
    m_requestShown = requestCard;
    // The empty state needs both to be missing. With an empty query the request card is shown, so
    // even an empty server list opens the list page.
    if (m_shownCards.isEmpty() && !requestCard) {
        m_pages->setCurrentIndex(1);
    } else {
        m_pages->setCurrentIndex(2);
    }
    // Cards shown while their page was hidden do not tell the layout: it would keep the sizes
    // it had for them hidden (nothing), and the page would stay blank.
    m_list->invalidate();
    Q_EMIT filtered();
}

// Builds one card whose changing parts are found again by object name: showLatency() and
// setSelectionMark() depend on "latencyIcon", "latency" and "selectionMark". Renaming one here
// means renaming it there.
TapCard *ServerListScreen::buildServerCard(const VPNServer &server, bool selected, bool isPinging, QWidget *parent) {
    auto *card = new TapCard(parent);
    card->setObjectName(QStringLiteral("serverCard"));
    card->setProperty("serverId", server.id);
    const bool available = server.usable();
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(12, 10, 14, 10);
    row->setSpacing(10);
    row->addWidget(new CountryFlagBadge(server.countryCode, 44, 30, 8, card));

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *countryRow = new QHBoxLayout;
    auto *country = new ScreenKit::ElidingTitle(server.country, card);
    country->setObjectName(QStringLiteral("country"));
    country->setStyleSheet(QStringLiteral("font-weight: 700; font-size: 15px;"));
    countryRow->addWidget(country);
    if (!available) {
        countryRow->addWidget(Labels::offlineTag(card));
    }
    countryRow->addStretch();
    texts->addLayout(countryRow);
    auto *name = new ScreenKit::ElidingTitle(server.name, card);
    name->setObjectName(QStringLiteral("name"));
    name->setStyleSheet(QStringLiteral("color: #94A3B8; font-size: 12px;"));
    texts->addWidget(name);
    row->addLayout(texts, 1);

    auto *marks = new QVBoxLayout;
    marks->setSpacing(4);
    auto *latencyRow = new QHBoxLayout;
    latencyRow->addStretch();
    auto *latencyIcon = new QLabel(card);
    latencyIcon->setObjectName(QStringLiteral("latencyIcon"));
    latencyIcon->setFixedSize(14, 14);
    latencyRow->addWidget(latencyIcon);
    auto *latencyText = new QLabel(card);
    latencyText->setObjectName(QStringLiteral("latency"));
    latencyRow->addWidget(latencyText);
    marks->addLayout(latencyRow);
    // Needs both latency labels to exist under the card with their names set, since it looks them
    // up without a null check.
    showLatency(card, server.pingMs, isPinging);
    auto *loadRow = new QHBoxLayout;
    loadRow->addStretch();
    auto *dot = new QLabel(card);
    dot->setObjectName(QStringLiteral("loadDot"));
    dot->setFixedSize(8, 8);
    dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;").arg(loadColour(server.loadPercent()).name()));
    loadRow->addWidget(dot);
    auto *load = new QLabel(QString::number(server.loadPercent()) + QStringLiteral("%"), card);
    load->setObjectName(QStringLiteral("load"));
    load->setStyleSheet(QStringLiteral("color: #94A3B8; font-size: 12px;"));
    loadRow->addWidget(load);
    marks->addLayout(loadRow);
    row->addLayout(marks);

    auto *mark = Labels::icon(AppIcons::Icon::emptyCircle, QColor(255, 255, 255, 60), 22, card);
    mark->setObjectName(QStringLiteral("selectionMark"));
    row->addWidget(mark);
    // Called after the mark has its name, or it would not be found and would keep the empty circle
    // it was made with.
    setSelectionMark(card, selected);

    // The card is faded but keeps its click, so that a tap can explain why the server cannot be
    // chosen.
    if (!available) {
        auto *fade = new QGraphicsOpacityEffect(card);
        fade->setOpacity(0.45);
        card->setGraphicsEffect(fade);
    }
    return card;
}

void ServerListScreen::showLatency(TapCard *card, int pingMs, bool isPinging) {
    const LatencyMark latency = latencyMark(pingMs, isPinging);
    auto *icon = card->findChild<QLabel *>(QStringLiteral("latencyIcon"));
    auto *text = card->findChild<QLabel *>(QStringLiteral("latency"));
    // A style sheet set again costs a style pass: only a mark whose look changes is set.
    const QString look = latency.colour.name(QColor::HexArgb) + u' ' + QString::number(int(latency.icon));
    // A new label has no stored look, so the first call sets everything. Going from 40 to 50 ms
    // then changes only the text, while 50 to 70 also changes the colour and the icon.
    if (text->property("look").toString() != look) {
        icon->setPixmap(AppIcons::pixmap(latency.icon, latency.colour, 14));
        text->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; font-weight: 600;")
                        .arg(latency.colour.name(QColor::HexArgb)));
        text->setProperty("look", look);
    }
    text->setText(latency.text);
}

// Belongs to the current list host, so it is replaced with each rebuild. That is also how its
// texts follow a change of language.
TapCard *ServerListScreen::buildRequestLocationCard() {
    auto *card = new TapCard(m_listHost);
    card->setObjectName(QStringLiteral("requestLocationCard"));
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(12, 12, 14, 12);
    row->setSpacing(12);
    auto *tile = new QLabel(card);
    tile->setFixedSize(44, 44);
    tile->setAlignment(Qt::AlignCenter);
    tile->setPixmap(AppIcons::pixmap(AppIcons::Icon::globe, AppTheme::primary, 26));
    tile->setStyleSheet(QStringLiteral("background: rgba(59,130,246,0.15); border-radius: 12px;"));
    row->addWidget(tile);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto *titleRow = new QHBoxLayout;
    auto *title = new QLabel(m_language->getText(QStringLiteral("request_location_card_title")), card);
    title->setStyleSheet(QStringLiteral("font-weight: 700;"));
    titleRow->addWidget(title);
    auto *badge = new QLabel(QStringLiteral("✨ ") + m_language->getText(QStringLiteral("request_location_badge")), card);
    badge->setStyleSheet(QStringLiteral(
            "color: #A5B4FC; background: rgba(99,102,241,0.2); border-radius: 6px; padding: 1px 6px; font-size: 10px;"));
    titleRow->addWidget(badge);
    titleRow->addStretch();
    texts->addLayout(titleRow);
    auto *subtitle = new QLabel(m_language->getText(QStringLiteral("request_location_card_subtitle")), card);
    subtitle->setWordWrap(true);
    subtitle->setStyleSheet(QStringLiteral("color: #94A3B8; font-size: 12px;"));
    texts->addWidget(subtitle);
    row->addLayout(texts, 1);
    row->addWidget(Labels::icon(AppIcons::Icon::ballot, AppTheme::textSecondary, 22, card));
    connect(card, &TapCard::clicked, this, &ServerListScreen::showLocationRequestSheet);
    return card;
}

void ServerListScreen::onServerTapped(const VPNServer &server) {
    // The selection is left alone for a server that is not usable; the notice is all that happens.
    if (server.usable()) {
        m_vpn->selectServer(server);
        return;
    }
    // The country and the name come from outside: each on one line, cut to half the notice.
    QFont bold = font();
    bold.setBold(true);
    const QFontMetrics metrics(bold);
    // In a 420 pixel window each part gets (420 - 64) / 2 = 178 pixels. Below 144 pixels the
    // minimum of 40 applies.
    const int room = std::max(40, (window()->width() - 64) / 2);
    auto part = [&metrics, room](const QString &text) {
        // The order matters: line breaks go first so that the width is measured on a single line,
        // and the isolation is added last so that the cut cannot remove part of it.
        return ScreenKit::isolated(metrics.elidedText(ScreenKit::oneLine(text), Qt::ElideRight, room));
    };
    FloatingNotice::show(this,
            part(server.country) + QStringLiteral(" (") + part(server.name) + QStringLiteral(") ")
                    + m_language->getText(QStringLiteral("server_offline_snack")),
            AppTheme::red, OFFLINE_NOTICE_MS);
}

void ServerListScreen::showLocationRequestSheet() {
    // Created without a parent and then handed to the sheet. The sheet exists only once it is
    // opened, so the content learns of it afterwards through setSheet().
    auto *content = new LocationRequestSheet(m_vpn, m_language);
    BottomSheet *sheet = BottomSheet::open(this, content);
    content->setSheet(sheet);
}
