/*
 * Paints a small country flag with a soft shadow, round corners and a thin light border. A code is
 * trimmed and put in upper case when it is stored, then looked up in a table that pairs codes with
 * drawing functions; a code without an entry gets a blue gradient. The drawing functions work from
 * (0, 0) in a given width and height, and paintFlag() moves the painter there first. They may
 * leave pen and brush changed, because paintFlag() restores the painter afterwards.
 */
#include "widgets/country_flag_badge.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace {

using Painter = void (*)(QPainter &, qreal w, qreal h);

void fill(QPainter &p, const QRectF &r, const QColor &c) { p.fillRect(r, c); }

// The height is shared equally, so the number of colours sets the band height: three colours on a
// height of 18 give bands of 6, two give 9.
void horizontalBands(QPainter &p, qreal w, qreal h, std::initializer_list<QColor> colours) {
    const qreal band = h / static_cast<qreal>(colours.size());
    qreal y = 0;
    for (const QColor &c : colours) {
        fill(p, QRectF(0, y, w, band), c);
        y += band;
    }
}

void verticalThirds(QPainter &p, qreal w, qreal h, const QColor &a, const QColor &b, const QColor &c) {
    fill(p, QRectF(0, 0, w / 3, h), a);
    fill(p, QRectF(w / 3, 0, w / 3, h), b);
    fill(p, QRectF(2 * w / 3, 0, w / 3, h), c);
}

void disc(QPainter &p, qreal x, qreal y, qreal r, const QColor &c) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(x, y), r, r);
}

const QColor WHITE = Qt::white;

void germany(QPainter &p, qreal w, qreal h) { horizontalBands(p, w, h, {QColor(0x1E2022), QColor(0xDD0000), QColor(0xFFCE00)}); }
void netherlands(QPainter &p, qreal w, qreal h) { horizontalBands(p, w, h, {QColor(0xAE1C28), WHITE, QColor(0x21468B)}); }
void russia(QPainter &p, qreal w, qreal h) { horizontalBands(p, w, h, {WHITE, QColor(0x0039A6), QColor(0xD52B1E)}); }

void unitedStates(QPainter &p, qreal w, qreal h) {
    // Seven stripes, with red on the even indexes, put red at both the top and the bottom.
    const qreal s = h / 7;
    for (int i = 0; i < 7; ++i) {
        fill(p, QRectF(0, i * s, w, s), i % 2 == 0 ? QColor(0xB22234) : WHITE);
    }
    fill(p, QRectF(0, 0, 0.45 * w, 4 * s), QColor(0x1D3A6B));
    // Columns fall at 0.1, 0.22 and 0.34 of the width and rows at 0.8, 1.8 and 2.8 stripes, which
    // makes nine dots, all inside the blue field of 0.45 w by 4 stripes. The dot radius of 0.9
    // does not scale with the flag.
    for (int k = 0; 0.1 * w + k * 0.12 * w < 0.4 * w; ++k) {
        for (int j = 0; 0.8 * s + j * s < 3.5 * s; ++j) {
            disc(p, 0.1 * w + k * 0.12 * w, 0.8 * s + j * s, 0.9, WHITE);
        }
    }
}

void france(QPainter &p, qreal w, qreal h) { verticalThirds(p, w, h, QColor(0x002654), WHITE, QColor(0xED2939)); }

void unitedKingdom(QPainter &p, qreal w, qreal h) {
    fill(p, QRectF(0, 0, w, h), QColor(0x012169));
    const QColor red(0xC8102E);
    // The order matters: white diagonals first, then narrower red ones that leave a white edge,
    // and the upright cross over both in the same way. Thick lines ending in the corners reach
    // past the flag, so the caller has to clip.
    for (const auto &[colour, width] : {std::pair{WHITE, 0.22 * h}, std::pair{red, 0.1 * h}}) {
        p.setPen(QPen(colour, width));
        p.drawLine(QPointF(0, 0), QPointF(w, h));
        p.drawLine(QPointF(w, 0), QPointF(0, h));
    }
    fill(p, QRectF(0.4 * w, 0, 0.2 * w, h), WHITE);
    fill(p, QRectF(0, 0.35 * h, w, 0.3 * h), WHITE);
    fill(p, QRectF(0.44 * w, 0, 0.12 * w, h), red);
    fill(p, QRectF(0, 0.4 * h, w, 0.2 * h), red);
}

void spain(QPainter &p, qreal w, qreal h) {
    fill(p, QRectF(0, 0, w, 0.25 * h), QColor(0xAA151B));
    fill(p, QRectF(0, 0.25 * h, w, 0.5 * h), QColor(0xF1BF00));
    fill(p, QRectF(0, 0.75 * h, w, 0.25 * h), QColor(0xAA151B));
}

void ukraine(QPainter &p, qreal w, qreal h) { horizontalBands(p, w, h, {QColor(0x005BBB), QColor(0xFFD500)}); }
void poland(QPainter &p, qreal w, qreal h) { horizontalBands(p, w, h, {WHITE, QColor(0xDC143C)}); }

void turkey(QPainter &p, qreal w, qreal h) {
    const QColor red(0xE30A17);
    fill(p, QRectF(0, 0, w, h), red);
    disc(p, 0.42 * w, h / 2, 0.28 * h, WHITE);
    // The smaller red disc, shifted right, cuts the white one down to a crescent. At 30 by 20 the
    // white disc spans x 7 to 18.2 and the red one 10 to 18.8, so the right side is open. The last
    // disc overlaps that area and must be drawn after it.
    disc(p, 0.48 * w, h / 2, 0.22 * h, red);
    disc(p, 0.65 * w, h / 2, 0.08 * h, WHITE);
}

void sweden(QPainter &p, qreal w, qreal h) {
    fill(p, QRectF(0, 0, w, h), QColor(0x006AA7));
    // The upright bar is centred at 0.4 of the width, left of the middle, while the level bar is
    // centred in the height.
    fill(p, QRectF(0.32 * w, 0, 0.16 * w, h), QColor(0xFECC00));
    fill(p, QRectF(0, 0.38 * h, w, 0.24 * h), QColor(0xFECC00));
}

void finland(QPainter &p, qreal w, qreal h) {
    fill(p, QRectF(0, 0, w, h), WHITE);
    fill(p, QRectF(0.32 * w, 0, 0.18 * w, h), QColor(0x002F6C));
    fill(p, QRectF(0, 0.36 * h, w, 0.28 * h), QColor(0x002F6C));
}

void switzerland(QPainter &p, qreal w, qreal h) {
    fill(p, QRectF(0, 0, w, h), QColor(0xDA291C));
    // These rectangles are given by two opposite corners, not by a corner and a size as elsewhere.
    fill(p, QRectF(QPointF(0.42 * w, 0.22 * h), QPointF(0.58 * w, 0.78 * h)), WHITE);
    fill(p, QRectF(QPointF(0.25 * w, 0.42 * h), QPointF(0.75 * w, 0.58 * h)), WHITE);
}

void japan(QPainter &p, qreal w, qreal h) {
    fill(p, QRectF(0, 0, w, h), WHITE);
    disc(p, w / 2, h / 2, 0.3 * h, QColor(0xBC002D));
}

void italy(QPainter &p, qreal w, qreal h) { verticalThirds(p, w, h, QColor(0x009246), WHITE, QColor(0xCE2B37)); }

// Rows with two codes leave the third pointer null, which painterFor() has to skip.
struct FlagRow {
    const char *codes[3];
    Painter paint;
};

// Matched in this order; "UK" is the United Kingdom, Ukraine is "UA" or "UKR".
const FlagRow FLAGS[] = {
    {{"DE", "GER"}, germany},
    {{"NL", "NLD"}, netherlands},
    {{"RU", "RUS"}, russia},
    {{"US", "USA"}, unitedStates},
    {{"FR", "FRA"}, france},
    {{"GB", "UK", "GBR"}, unitedKingdom},
    {{"ES", "ESP"}, spain},
    {{"UA", "UKR"}, ukraine},
    {{"PL", "POL"}, poland},
    {{"TR", "TUR"}, turkey},
    {{"SE", "SWE"}, sweden},
    {{"FI", "FIN"}, finland},
    {{"CH", "CHE"}, switzerland},
    {{"JP", "JPN"}, japan},
    {{"IT", "ITA"}, italy},
};

// The match is exact and case-sensitive, so codes must already be normalized: "DE" is found, "de"
// is not. hasFlag() and paintFlag() pass their argument on unchanged.
Painter painterFor(const QString &code) {
    for (const FlagRow &row : FLAGS) {
        for (const char *c : row.codes) {
            if (c != nullptr && code == QLatin1StringView(c)) {
                return row.paint;
            }
        }
    }
    return nullptr;
}

} // namespace

CountryFlagBadge::CountryFlagBadge(const std::optional<QString> &countryCode, qreal width, qreal height,
        qreal radius, QWidget *parent)
        : QWidget(parent)
        , m_code(normalizeCode(countryCode))
        , m_width(width)
        , m_height(height)
        , m_radius(radius) {
    // Fractional sizes are rounded up and the margin is added on both sides, so that the shadow
    // has room within the widget.
    setFixedSize(qCeil(width) + 2 * SHADOW_MARGIN, qCeil(height) + 2 * SHADOW_MARGIN);
    setAttribute(Qt::WA_TranslucentBackground);
}

// A missing code becomes an empty string, which matches no row and so shows the gradient.
QString CountryFlagBadge::normalizeCode(const std::optional<QString> &countryCode) {
    return countryCode.value_or(QString()).trimmed().toUpper();
}

bool CountryFlagBadge::hasFlag(const QString &code) { return painterFor(code) != nullptr; }

void CountryFlagBadge::paintFlag(QPainter &painter, const QRectF &area, const QString &code) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(area.topLeft());
    if (Painter paint = painterFor(code)) {
        paint(painter, area.width(), area.height());
    } else {
        QLinearGradient g(0, 0, area.width(), 0);
        g.setColorAt(0, QColor(0x3B82F6));
        g.setColorAt(1, QColor(0x6366F1));
        painter.fillRect(QRectF(0, 0, area.width(), area.height()), g);
    }
    painter.restore();
}

void CountryFlagBadge::setCountryCode(const std::optional<QString> &countryCode) {
    const QString code = normalizeCode(countryCode);
    // Normalized values are compared, so " de " after "DE" causes no repaint.
    if (code != m_code) {
        m_code = code;
        update();
    }
}

void CountryFlagBadge::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF flag(SHADOW_MARGIN, SHADOW_MARGIN, m_width, m_height);
    // The soft shadow: black at 25 % in all, 1.5 down, faded over about 4 pixels.
    p.setPen(Qt::NoPen);
    // Four layers of alpha 16 overlap under the flag, about 64 of 255, while the outer rim has
    // just one. The largest grows by 3.6 and sits 1.5 lower, so it reaches 5.1 below the flag.
    for (int i = 4; i >= 1; --i) {
        const qreal grow = i * 0.9;
        p.setBrush(QColor(0, 0, 0, 16));
        p.drawRoundedRect(flag.translated(0, 1.5).adjusted(-grow, -grow, grow, grow), m_radius + grow, m_radius + grow);
    }
    QPainterPath shape;
    shape.addRoundedRect(flag, m_radius, m_radius);
    p.save();
    // The clip rounds the flag's corners. It is lifted before the border is drawn, since half of
    // that line lies outside the shape.
    p.setClipPath(shape);
    paintFlag(p, flag, m_code);
    p.restore();
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 255, 255, 38), 0.8));
    p.drawPath(shape);
}
