/*
 * Shows the VPN state on one page and turns taps into provider calls. Data flows one way: each
 * changed signal of the VPN or language provider runs ConnectDashboard::rebuild(), which reads the
 * current values and writes them into widgets the constructor made once. A tap on the round button
 * only asks the provider to connect or disconnect, and the page follows when the provider signals
 * the change. The pulse animation bypasses rebuild() and goes straight to PowerButton, which
 * repaints just its glow. The static helpers work from their arguments alone.
 */
#include "screens/connect_dashboard.h"

#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "providers/language_provider.h"
#include "providers/vpn_provider.h"
#include "theme/app_theme.h"
#include "widgets/app_icons.h"
#include "widgets/country_flag_badge.h"
#include "widgets/labels.h"
#include "widgets/screen_kit.h"
#include "widgets/spinner.h"
#include "widgets/tap_card.h"

namespace {

// The colour is taken by value, so the caller's colour keeps its own alpha.
QColor withAlpha(QColor c, qreal alpha) {
    c.setAlphaF(alpha);
    return c;
}

// Divides by 1024 * 1024 and keeps one decimal: 1572864 bytes give "1.5".
QString mib(double bytes) { return QString::number(bytes / 1048576.0, 'f', 1); }

} // namespace

// The size is fixed because the painted radii are fixed too. The spinner's 190 lies between the
// button disc (170) and the outline ring (200).
PowerButton::PowerButton(QWidget *parent) : QWidget(parent), m_spinner(new Spinner(190, 4, AppTheme::primary, this)) {
    setObjectName(QStringLiteral("PowerButton"));
    setFixedSize(sizeHint());
    setCursor(Qt::PointingHandCursor);
    m_spinner->hide();
}

// Repaints the whole widget, since the glow, the disc and the icon all use the colour. The
// dashboard calls this from its constructor through rebuild(), before the first paint.
void PowerButton::setColour(const QColor &colour) {
    m_colour = colour;
    m_spinner->setColour(colour);
    update();
}

// Runs at every animation step, so only the glow region is marked for repaint. paintEvent() still
// issues all its drawing, and Qt clips it to that region. Anything else made to depend on the
// pulse must also be added to m_glowRegion, or it will not refresh.
void PowerButton::setPulse(qreal value) {
    m_pulse = value;
    update(m_glowRegion);
}

void PowerButton::setBusy(bool busy) { m_spinner->setVisible(busy); }

void PowerButton::resizeEvent(QResizeEvent *) {
    // 95 is half the spinner's 190, which centres it: in the 260 wide widget its left edge is at
    // 130 - 95 = 35.
    m_spinner->move(width() / 2 - 95, height() / 2 - 95);
    // What the pulse changes: the glow outside the outer disc (its widest reach 105 + 10 +
    // 50 / 2), with the disc's blended edge.
    const QPoint c = rect().center();
    auto disc = [c](int r) { return QRegion(QRect(c.x() - r, c.y() - r, 2 * r + 1, 2 * r + 1), QRegion::Ellipse); };
    // The reach of 140 plus one pixel gives 141 outside; inside, 103 goes two pixels under the
    // disc's radius of 105 to take in its smoothed edge.
    m_glowRegion = disc(141).subtracted(disc(103));
}

void PowerButton::mouseReleaseEvent(QMouseEvent *event) {
    // A release outside the widget does not count, so dragging off the button cancels the tap. The
    // test uses the full square, so its corners count as well.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        Q_EMIT clicked();
    }
}

// Paints from back to front: glow, covering disc, outline ring, button disc, icon. The order
// matters, because each layer covers or tints what lies below it.
void PowerButton::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = QRectF(rect()).center();
    const qreal v = m_pulse;
    // The glow of the outer disc (diameter 210): spread 5 + 5v, blur 30 + 20v.
    const qreal outer = 105;
    const qreal spread = 5 + 5 * v;
    const qreal blur = 30 + 20 * v;
    // At v = 0 this is 105 + 5 + 15 = 125, at v = 1 it is 105 + 10 + 25 = 140. The glow's alpha
    // grows from 0.15 to 0.3 over the same range.
    const qreal reach = outer + spread + blur / 2;
    QRadialGradient glow(c, reach);
    const QColor glowColour = withAlpha(m_colour, 0.15 + 0.15 * v);
    glow.setColorAt(0, glowColour);
    // Full strength up to here, then a fade to nothing at the reach. At v = 0 the fade starts at
    // 95 / 125 = 0.76, at v = 1 at 90 / 140, about 0.64. Both starts lie under the covering disc,
    // so only the fading part shows.
    glow.setColorAt((outer + spread - blur / 2) / reach, glowColour);
    glow.setColorAt(1, withAlpha(m_colour, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(c, reach, reach);
    // Covers the middle of the glow with the page background. The button disc is translucent and
    // would otherwise change with the pulse.
    p.setBrush(AppTheme::background);
    p.drawEllipse(c, outer, outer);
    // The outline ring of diameter 200.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 255, 255, 13), 4));
    p.drawEllipse(c, 100, 100);
    // The button disc of diameter 170.
    QRadialGradient disc(c, 85);
    disc.setColorAt(0, withAlpha(m_colour, 0.2));
    disc.setColorAt(1, withAlpha(m_colour, 0.05));
    p.setBrush(disc);
    p.setPen(QPen(withAlpha(m_colour, 0.5), 2));
    p.drawEllipse(c, 85, 85);
    // 36 is half the icon's 72 and centres it.
    p.drawPixmap(QPointF(c.x() - 36, c.y() - 36), AppIcons::pixmap(AppIcons::Icon::power, m_colour, 72));
}

// Creates every widget once, top to bottom, and leaves texts that depend on state or language to
// rebuild(). A widget that rebuild() touches must be created before the call at the end.
ConnectDashboard::ConnectDashboard(VPNProvider *vpn, LanguageProvider *language, QVariantAnimation *pulse,
        std::function<void()> openServerList, QWidget *parent)
        : QWidget(parent)
        , m_vpn(vpn)
        , m_language(language) {
    setObjectName(QStringLiteral("ConnectDashboard"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(10);

    auto *header = new QHBoxLayout;
    auto *icon = Labels::icon(AppIcons::Icon::appIcon, Qt::white, 36, this);
    auto *title = new QLabel(QStringLiteral("PLIVANE"), this);
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 800; letter-spacing: 3px;"));
    header->addWidget(icon);
    header->addWidget(title);
    header->addStretch();
    layout->addLayout(header);
    layout->addSpacing(16);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_status);
    m_subline = new QLabel(this);
    m_subline->setObjectName(QStringLiteral("subline"));
    m_subline->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_subline);

    m_errorBox = new QWidget(this);
    m_errorBox->setObjectName(QStringLiteral("errorBox"));
    m_errorBox->setStyleSheet(QStringLiteral("#errorBox { background: rgba(239,68,68,0.12); border-radius: 12px; }"));
    auto *errorRow = new QHBoxLayout(m_errorBox);
    errorRow->setContentsMargins(12, 8, 12, 8);
    errorRow->addWidget(Labels::icon(AppIcons::Icon::error, AppTheme::red, 18, m_errorBox), 0, Qt::AlignTop);
    m_errorText = new QLabel(m_errorBox);
    m_errorText->setObjectName(QStringLiteral("errorText"));
    m_errorText->setWordWrap(true);
    m_errorText->setStyleSheet(QStringLiteral("color: #EF4444;"));
    errorRow->addWidget(m_errorText, 1);
    layout->addWidget(m_errorBox);

    m_power = new PowerButton(this);
    layout->addWidget(m_power, 0, Qt::AlignHCenter);
    connect(m_power, &PowerButton::clicked, this, &ConnectDashboard::onPowerTapped);
    // m_power is the context object, so the connection ends when the button is destroyed.
    connect(pulse, &QVariantAnimation::valueChanged, m_power,
            [this](const QVariant &value) { m_power->setPulse(value.toReal()); });

    m_stats = new QFrame(this);
    m_stats->setObjectName(QStringLiteral("stats"));
    m_stats->setProperty("card", true);
    auto *statsRow = new QHBoxLayout(m_stats);
    statsRow->setContentsMargins(16, 12, 16, 12);
    // The column builder parents its widget to m_stats and fills the three label members through
    // the pointers, so m_stats has to exist first.
    statsRow->addWidget(buildStatColumn(AppTheme::secondary, true, &m_downLabel, &m_downValue, &m_downSub), 1);
    auto *divider = new QFrame(m_stats);
    divider->setFixedWidth(1);
    divider->setStyleSheet(QStringLiteral("background: rgba(255,255,255,0.1);"));
    statsRow->addWidget(divider);
    statsRow->addWidget(buildStatColumn(AppTheme::primary, false, &m_upLabel, &m_upValue, &m_upSub), 1);
    layout->addWidget(m_stats);
    layout->addStretch();

    m_location = new TapCard(this);
    m_location->setObjectName(QStringLiteral("locationCard"));
    auto *locationRow = new QHBoxLayout(m_location);
    locationRow->setContentsMargins(12, 10, 12, 10);
    m_flag = new CountryFlagBadge(std::nullopt, 32, 22, 6, m_location);
    locationRow->addWidget(m_flag);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_locationLabel = new QLabel(m_location);
    m_locationLabel->setStyleSheet(QStringLiteral("color: #94A3B8; font-size: 11px;"));
    m_locationName = new ScreenKit::ElidingTitle(QString(), m_location);
    m_locationName->setObjectName(QStringLiteral("locationName"));
    m_locationName->setStyleSheet(QStringLiteral("font-weight: 600;"));
    texts->addWidget(m_locationLabel);
    texts->addWidget(m_locationName);
    locationRow->addLayout(texts, 1);
    m_offline = Labels::offlineTag(m_location);
    locationRow->addWidget(m_offline);
    locationRow->addWidget(Labels::icon(AppIcons::Icon::chevronRight, AppTheme::textSecondary, 20, m_location));
    layout->addWidget(m_location);
    // The callback may be empty; calling an empty std::function would throw, hence the check.
    connect(m_location, &TapCard::clicked, this, [open = std::move(openServerList)] {
        if (open) {
            open();
        }
    });

    connect(vpn, &VPNProvider::changed, this, &ConnectDashboard::rebuild);
    connect(language, &LanguageProvider::changed, this, &ConnectDashboard::rebuild);
    // The signals report only later changes, so the first state has to be drawn by hand.
    rebuild();
}

// Hands the three labels back through the pointers so that rebuild() can set their texts. The
// labels are named "value" and "sub" in both columns; a lookup by name has to start from the
// column, whose name differs.
QWidget *ConnectDashboard::buildStatColumn(const QColor &colour, bool download, QLabel **label, QLabel **value,
        QLabel **sub) {
    auto *column = new QWidget(m_stats);
    column->setObjectName(download ? QStringLiteral("downloadColumn") : QStringLiteral("uploadColumn"));
    auto *v = new QVBoxLayout(column);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(2);
    auto *top = new QHBoxLayout;
    top->addWidget(Labels::icon(download ? AppIcons::Icon::arrowDown : AppIcons::Icon::arrowUp, colour, 16, column));
    *label = new QLabel(column);
    (*label)->setStyleSheet(QStringLiteral("color: #94A3B8; font-size: 11px; font-weight: 600;"));
    top->addWidget(*label);
    top->addStretch();
    v->addLayout(top);
    *value = new QLabel(column);
    (*value)->setObjectName(QStringLiteral("value"));
    (*value)->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 700; color: %1;").arg(colour.name()));
    v->addWidget(*value);
    *sub = new QLabel(column);
    (*sub)->setObjectName(QStringLiteral("sub"));
    (*sub)->setStyleSheet(QStringLiteral("color: #94A3B8; font-size: 11px;"));
    v->addWidget(*sub);
    return column;
}

QString ConnectDashboard::cutToLines(const QString &text, const QFontMetrics &metrics, int width, int lines) {
    // Measures the wrapped height against the given number of lines. The 10000 only gives the text
    // room to wrap downwards; the width is the real limit.
    auto fits = [&](const QString &s) {
        return metrics.boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, s).height()
                <= lines * metrics.lineSpacing();
    };
    if (fits(text)) {
        return text;
    }
    // A longer head takes no fewer lines. Heads grow by doubling until one does not fit,
    // then the range is halved: no head laid out is longer than twice the result or 64.
    auto head = [&text](qsizetype n) { return text.left(n) + QChar(0x2026); };
    // lo is the longest head known to fit, bad the shortest known not to. The full length is a
    // valid start for bad: the whole text has just failed, and its head would add an ellipsis. lo
    // = 0 is taken on trust, so when nothing fits the result is the ellipsis alone.
    qsizetype lo = 0;
    qsizetype bad = text.size();
    for (qsizetype n = 64; n < bad; n *= 2) {
        if (!fits(head(n))) {
            bad = n;
            break;
        }
        lo = n;
    }
    // With 300 characters of which 100 fit, doubling accepts 64 and rejects 128. Halving then
    // tries 96, 112, 104, 100, 102 and 101 and stops with lo = 100 and bad = 101.
    while (bad - lo > 1) {
        const qsizetype mid = lo + (bad - lo) / 2;
        if (fits(head(mid))) {
            lo = mid;
        } else {
            bad = mid;
        }
    }
    return head(lo);
}

// Counts in microseconds and takes the larger units off in turn. For 3725 seconds: 1 hour, 62 - 60
// = 2 minutes, 3725 - 62 * 60 = 5 seconds, giving "01:02:05".
QString ConnectDashboard::formatDuration(qint64 seconds) {
    const qint64 t = seconds * 1000000;
    const qint64 hours = t / 3600000000LL;
    const qint64 minutes = t / 60000000LL - hours * 60;
    const qint64 secs = t / 1000000 - (t / 60000000LL) * 60;
    // Pads to at least two digits and never cuts, so three-digit hours stay whole.
    const auto two = [](qint64 n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    return two(hours) + QLatin1Char(':') + two(minutes) + QLatin1Char(':') + two(secs);
}

// There is no default branch, so a compiler can warn when a new state is not handled. The
// disconnected case breaks out to the return at the end, which also gives the function a value on
// every path.
QColor ConnectDashboard::stateColour(VPNState state) {
    switch (state) {
    case VPNState::connected:
        return AppTheme::secondary;
    case VPNState::connecting:
    case VPNState::disconnecting:
        return AppTheme::amber;
    case VPNState::disconnected:
        break;
    }
    return AppTheme::primary;
}

// Returns a translation key for getText(), not a text to display.
QString ConnectDashboard::stateTextKey(VPNState state) {
    switch (state) {
    case VPNState::connected:
        return QStringLiteral("connected");
    case VPNState::connecting:
        return QStringLiteral("connecting");
    case VPNState::disconnecting:
        return QStringLiteral("disconnecting");
    case VPNState::disconnected:
        break;
    }
    return QStringLiteral("disconnected");
}

void ConnectDashboard::onPowerTapped() {
    // Every state but disconnected leads to disconnect(), so a tap while connecting calls the
    // attempt off.
    if (m_vpn->state() == VPNState::disconnected) {
        m_vpn->connect();
    } else {
        m_vpn->disconnect();
    }
}

// Safe to call repeatedly: it creates nothing and sets both the text and the visibility of each
// optional part, so no earlier state shows through.
void ConnectDashboard::rebuild() {
    const VPNState state = m_vpn->state();
    const QColor colour = stateColour(state);
    const auto text = [this](const char *key) { return m_language->getText(QString::fromLatin1(key)); };

    m_status->setText(m_language->getText(stateTextKey(state)));
    m_status->setStyleSheet(QStringLiteral("color: %1; font-size: 15px; font-weight: 700; letter-spacing: 2px;")
                    .arg(colour.name()));
    const bool connected = state == VPNState::connected;
    if (connected) {
        m_subline->setText(formatDuration(m_vpn->connectionDuration()));
        m_subline->setStyleSheet(QStringLiteral("color: white; font-size: 34px; font-weight: 700;"));
    } else {
        m_subline->setText(text("secure_tunnel_desc"));
        m_subline->setStyleSheet(QStringLiteral("color: #94A3B8; font-size: 13px;"));
    }

    const auto error = m_vpn->error();
    // An error shows only while disconnected; as soon as a new attempt starts, the box hides even
    // if the provider still holds the error.
    const bool showError = error.has_value() && state == VPNState::disconnected;
    if (showError) {
        // At most two lines, cut with an ellipsis. The text may be the client's own line:
        // it shows isolated.
        const QFontMetrics fm(m_errorText->font());
        // Estimates the text's width: 90 covers the page margins (40), the box margins (24) and
        // the icon (18), with 8 left for the gap. The floor of 100 matters before the layout has
        // given the page its size: a width of 150 would otherwise leave 60.
        const int width = qMax(100, this->width() - 90);
        // The order counts: line breaks go first so that they do not use up the two lines, and
        // isolated() comes last so that the cut cannot drop any of what it adds. The tooltip keeps
        // the full text.
        m_errorText->setText(ScreenKit::isolated(cutToLines(ScreenKit::oneLine(*error), fm, width, 2)));
        m_errorText->setToolTip(ScreenKit::isolated(*error));
    }
    m_errorBox->setVisible(showError);

    m_power->setColour(colour);
    m_power->setBusy(state == VPNState::connecting || state == VPNState::disconnecting);

    const auto down = m_vpn->downloadSpeed();
    const auto up = m_vpn->uploadSpeed();
    // Needs both speeds, which are dereferenced below. While the card is hidden its labels keep
    // old figures, but they are rewritten before it shows again.
    const bool showStats = connected && down.has_value() && up.has_value();
    if (showStats) {
        const QString total = QStringLiteral(" MB ") + text("total_label");
        m_downLabel->setText(text("download").toUpper());
        m_downValue->setText(QString::number(*down, 'f', 1) + QStringLiteral(" MB/s"));
        // The cast to double keeps the fraction in the division. The total ends up as, for
        // example, "1.5 MB " followed by the translated word.
        m_downSub->setText(mib(static_cast<double>(m_vpn->lastStats().bytesIn())) + total);
        m_upLabel->setText(text("upload").toUpper());
        m_upValue->setText(QString::number(*up, 'f', 1) + QStringLiteral(" MB/s"));
        m_upSub->setText(mib(static_cast<double>(m_vpn->lastStats().bytesOut())) + total);
    }
    m_stats->setVisible(showStats);

    const auto server = m_vpn->selectedServer();
    m_locationLabel->setText(text("selected_location"));
    if (server) {
        m_flag->setCountryCode(server->countryCode);
        // Country and name are isolated separately, with the dash outside both.
        m_locationName->setText(ScreenKit::isolated(server->country) + QStringLiteral(" — ")
                + ScreenKit::isolated(server->name));
    } else {
        m_flag->setCountryCode(std::nullopt);
        m_locationName->setText(text("select_server"));
    }
    // The has_value() test comes first and guards the two dereferences. An active server under
    // maintenance shows the tag too; with no server selected it stays hidden.
    m_offline->setVisible(server.has_value() && (!server->isActive || server->isMaintenance));
}
