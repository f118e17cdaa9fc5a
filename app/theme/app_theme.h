#pragma once

#include <QColor>
#include <QFocusFrame>
#include <QString>
#include <QStringList>

class QAbstractScrollArea;
class QApplication;

// The app's one dark look: Fusion style, a dark blue-grey palette, rounded cards, buttons and
// input fields through one style sheet. Labels show plain text only. Scrollbars take no
// room, except in a scroll area whose "scrollbar" property is "always".
namespace AppTheme {

// Page background and surfaces.
inline const QColor background{0x0F, 0x17, 0x2A};
inline const QColor surface{0x1E, 0x29, 0x3B};
inline const QColor surfaceRaised{0x33, 0x41, 0x55};
inline const QColor textPrimary{0xF8, 0xFA, 0xFC};
inline const QColor textSecondary{0x94, 0xA3, 0xB8};
// The page behind an open sheet is dimmed with this.
inline const QColor sheetBackdrop{0, 0, 0, 140};
// Accents and state colours.
inline const QColor primary{0x3B, 0x82, 0xF6};
inline const QColor secondary{0x10, 0xB9, 0x81};
inline const QColor amber{0xF5, 0x9E, 0x0B};
inline const QColor red{0xEF, 0x44, 0x44};
inline const QColor indigo{0x63, 0x66, 0xF1};

/// The font families in the order tried: the design's "Segoe UI" first, then fonts Debian has.
const QStringList &fontFamilies();

/// The style sheet of every screen.
QString styleSheet();

/// The ring around the control that has keyboard focus: drawn just outside it, it takes no
/// focus and no mouse events.
class FocusRing : public QFocusFrame {
public:
    static constexpr int kMargin = 3;
    explicit FocusRing(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

/// Sets the Fusion style, the dark palette, the font with its fall-backs and the style sheet,
/// and shows a focus ring around a button or drop-down that takes focus from the keyboard.
void applyDarkTheme(QApplication &app);

/// The focus ring of applyDarkTheme(), or none before it.
FocusRing *focusRing();

} // namespace AppTheme

// Lists scroll by dragging with any pointer (mouse, touch, pen); no scrollbar of its own.
namespace AppScrollBehavior {
/// Lets `area` be dragged with the left mouse button, and with touch, pen or trackpad
/// through the mouse events made of them.
void apply(QAbstractScrollArea *area);
} // namespace AppScrollBehavior
