#pragma once

#include <optional>

#include <QColor>
#include <QHash>
#include <QPointer>
#include <QList>
#include <QString>
#include <QWidget>

#include "models/vpn_server.h"
#include "widgets/app_icons.h"

class LanguageProvider;
class QLabel;
class QLineEdit;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class Spinner;
class TapCard;
class VPNProvider;

// The second tab: the servers with a search field, latency and load marks and the current
// selection, and a card that opens the location-request sheet. A refresh action reloads the
// list and measures the latencies again.
class ServerListScreen : public QWidget {
    Q_OBJECT
public:
    struct LatencyMark {
        QColor colour;
        AppIcons::Icon icon;
        QString text;
    };

    ServerListScreen(VPNProvider *vpn, LanguageProvider *language, QWidget *parent = nullptr);

    /// The servers whose country or name holds `query` (any case), those of the bypass group last,
    /// each group by country.
    static QList<VPNServer> shownServers(const QList<VPNServer> &servers, const QString &query);
    /// The indices in `servers` of shownServers(), in its order.
    static QList<qsizetype> shownIndices(const QList<VPNServer> &servers, const QString &query);
    /// Servers of the bypass group: code "RU", a country holding "russia" or "россия", or a
    /// name holding "bypass" (any case).
    static bool isRuServer(const VPNServer &server);
    /// Whether the location-request card is listed for `query` in interface language `language`.
    static bool showsRequestCard(const QString &query, const QString &language);
    static LatencyMark latencyMark(int pingMs, bool isPinging);
    static QColor loadColour(int loadPercent);
    /// One server's card: flag, country (with the OFFLINE tag when unavailable), name,
    /// latency and load marks, selection mark and border; 45 % opacity when unavailable.
    static TapCard *buildServerCard(const VPNServer &server, bool selected, bool isPinging, QWidget *parent);
    /// Sets the latency icon and text of a card of buildServerCard().
    static void showLatency(TapCard *card, int pingMs, bool isPinging);

    QString query() const { return m_query; }
    QLineEdit *searchField() const { return m_search; }
    /// The server cards shown, in order (the request card is not among them).
    QList<TapCard *> serverCards() const;
    /// Whether a server card carries the selection mark (check and border).
    static bool isMarkedSelected(const TapCard *card);
    /// The request card when it is listed, else none.
    TapCard *requestCard() const { return m_requestShown ? m_requestCard : nullptr; }
    /// The list area's current page: "spinner", "empty" or "list".
    QString listPage() const;

public Q_SLOTS:
    /// Reloads the server list, then measures the latencies.
    void refresh();
    void showLocationRequestSheet();

Q_SIGNALS:
    /// The cards shown were chosen for the query; typing is coalesced, so a burst of
    /// keystrokes filters once, with the latest text.
    void filtered();

private:
    /// What the list shows besides the latencies; the list is built again when it changes.
    struct Shown {
        quint64 generation = 0;
        std::optional<QString> selectedId;
        bool loading = false;
        QString language;
        bool operator==(const Shown &) const = default;
    };
    Shown shownNow() const;
    /// Builds the cards again when the list or the language has changed; a selection moves
    /// the mark between two cards; a round's start or end only sets the latency marks again.
    void refreshList();
    void onLatencyMeasured(qsizetype index);
    /// Texts, and every card for the current list on a new host widget; the old host goes
    /// whole, so no card's deletion searches a layout.
    void rebuild();
    /// Shows the cards of the servers the query finds, in order, and hides the others.
    void applyFilter();
    void scheduleFilter();
    void markSelection(const std::optional<QString> &id, bool selected);
    static void setSelectionMark(TapCard *card, bool selected);
    TapCard *buildRequestLocationCard();
    QWidget *buildEmptyState();
    void onServerTapped(const VPNServer &server);

    VPNProvider *m_vpn;
    LanguageProvider *m_language;
    QString m_query;
    QLabel *m_title;
    QLineEdit *m_search;
    QStackedWidget *m_pages;
    Spinner *m_spinner;
    QWidget *m_empty;
    QLabel *m_emptyTitle;
    QLabel *m_emptyDesc;
    QScrollArea *m_scroll;
    QWidget *m_listHost;
    QVBoxLayout *m_list;
    /// A card for every server of the list, in the order of an empty query.
    QList<TapCard *> m_cards;
    /// The index in m_vpn->servers() of each card's server.
    QList<qsizetype> m_cardServers;
    /// The cards the query shows, in order.
    QList<TapCard *> m_shownCards;
    /// The cards of each server id.
    QHash<QString, QList<TapCard *>> m_cardsOfId;
    bool m_filterQueued = false;
    /// A card's click is being handled: its card must outlive a rebuild it starts.
    bool m_inCardClick = false;
    /// The card of each shown server, by its index in m_vpn->servers().
    QHash<qsizetype, TapCard *> m_cardOfServer;
    Shown m_shown;
    bool m_shownPinging = false;
    TapCard *m_requestCard = nullptr;
    bool m_requestShown = false;
};
