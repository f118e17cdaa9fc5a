#pragma once

#include <optional>

#include <QString>
#include <QWidget>

class QPainter;
class QRectF;

// A small simplified flag with rounded corners, a soft shadow and a thin light border. Codes
// it knows no flag for (and none) get a blue-to-indigo gradient.
class CountryFlagBadge : public QWidget {
    Q_OBJECT
public:
    /// Space around the flag for its shadow, in pixels on each side.
    static constexpr int SHADOW_MARGIN = 4;

    CountryFlagBadge(const std::optional<QString> &countryCode, qreal width, qreal height, qreal radius,
            QWidget *parent = nullptr);

    /// The normalised code: none becomes "", then trimmed and in capitals.
    static QString normalizeCode(const std::optional<QString> &countryCode);
    /// Paints the flag of a normalised code into the whole of `area` (no clipping, no shadow).
    static void paintFlag(QPainter &painter, const QRectF &area, const QString &code);
    /// True when `code` (normalised) has a flag of its own rather than the gradient.
    static bool hasFlag(const QString &code);

    QString countryCode() const { return m_code; }
    /// Repaints only when the normalised code changes.
    void setCountryCode(const std::optional<QString> &countryCode);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_code;
    qreal m_width;
    qreal m_height;
    qreal m_radius;
};
