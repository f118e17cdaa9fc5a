#pragma once

#include <functional>

#include <QColor>
#include <QString>
#include <QRegion>
#include <QWidget>

class QFontMetrics;
class CountryFlagBadge;
class LanguageProvider;
class QLabel;
class QVariantAnimation;
class Spinner;
class TapCard;
class VPNProvider;
namespace ScreenKit {
class ElidingTitle;
}
enum class VPNState;

// The glowing round connect button; its glow follows the main screen's pulse value.
class PowerButton : public QWidget {
    Q_OBJECT
public:
    explicit PowerButton(QWidget *parent = nullptr);
    void setColour(const QColor &colour);
    void setPulse(qreal value);
    /// Shows the spinning ring between the outline and the button.
    void setBusy(bool busy);
    QSize sizeHint() const override { return {260, 260}; }

Q_SIGNALS:
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QColor m_colour;
    qreal m_pulse = 0;
    QRegion m_glowRegion;
    Spinner *m_spinner;
};

// The first tab: connection state, the connect button, duration and traffic figures while
// connected, the last error and the selected location. Keeps no state of its own: every
// change of the VPN or language state rebuilds what it shows.
class ConnectDashboard : public QWidget {
    Q_OBJECT
public:
    /// `pulse` yields values from 0 to 1 and must outlive the dashboard; `openServerList`
    /// runs on a tap of the location card.
    ConnectDashboard(VPNProvider *vpn, LanguageProvider *language, QVariantAnimation *pulse,
            std::function<void()> openServerList, QWidget *parent = nullptr);

    /// Whole seconds as HH:MM:SS; hours do not wrap at 24 (100 hours give "100:00:00").
    static QString formatDuration(qint64 seconds);
    /// The colour and status-text key of a state.
    static QColor stateColour(VPNState state);
    static QString stateTextKey(VPNState state);
    /// The text on at most `lines` word-wrapped lines of `width`: whole when it fits, else its
    /// longest head that fits with an ellipsis. It lays out the text once, then a few heads
    /// of at most twice the result's length: a long text costs little more than its length.
    static QString cutToLines(const QString &text, const QFontMetrics &metrics, int width, int lines);

    PowerButton *powerButton() const { return m_power; }

private:
    void rebuild();
    void onPowerTapped();
    QWidget *buildStatColumn(const QColor &colour, bool download, QLabel **label, QLabel **value, QLabel **sub);

    VPNProvider *m_vpn;
    LanguageProvider *m_language;
    QLabel *m_status;
    QLabel *m_subline;
    QWidget *m_errorBox;
    QLabel *m_errorText;
    PowerButton *m_power;
    QWidget *m_stats;
    QLabel *m_downLabel, *m_downValue, *m_downSub;
    QLabel *m_upLabel, *m_upValue, *m_upSub;
    TapCard *m_location;
    CountryFlagBadge *m_flag;
    QLabel *m_locationLabel;
    ScreenKit::ElidingTitle *m_locationName;
    QLabel *m_offline;
};
