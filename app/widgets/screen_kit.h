#pragma once

// Small building blocks shared by the settings, logs, split-tunnelling and plan screens:
// a floating notice, a bottom sheet, a page with a title bar and a back action, section
// headings and tappable rows; and the label every screen shows outside text in.

#include <functional>

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QString>

class FloatingNotice;
class QVBoxLayout;
class QPushButton;

namespace ScreenKit {

inline constexpr QRgb kBlue = 0xFF3B82F6;
inline constexpr QRgb kGreen = 0xFF10B981;
inline constexpr QRgb kDark = 0xFF1E293B;
inline constexpr QRgb kRed = 0xFFEF4444;

/// A floating notice above the bottom bar of `anchor`'s window for `ms` milliseconds; a newer
/// notice replaces an older one, a tab change removes it.
FloatingNotice *showNotice(QWidget *anchor, const QString &text, QColor background = QColor(kDark), int ms = 4000);
/// The notice shown in `anchor`'s window now, or null.
FloatingNotice *currentNotice(QWidget *anchor);

/// A section heading in small capitals.
QLabel *sectionTitle(const QString &text);
/// A rounded card holding rows.
QFrame *card(QVBoxLayout **layout);
/// A row with a title, a subtitle and a chevron; `tap` runs on a click.
QPushButton *chevronRow(const QString &title, const QString &subtitle, std::function<void()> tap);

/// A sheet over the bottom of `parent`'s window: it covers the window, the area above its
/// panel (rounded top corners, a drag handle) stays clear and closes it on a press, as does
/// Esc. Deleted when closed. `tall` sheets take most of the window's height, others fit
/// their content.
class BottomSheet : public QWidget {
    Q_OBJECT
public:
    BottomSheet(QWidget *parent, bool tall);
    /// The layout under the drag handle.
    QVBoxLayout *body() const { return body_; }
    /// The panel that holds the content; the rest of the sheet is the clear area.
    QFrame *panel() const { return panel_; }
    /// Opens the sheet without waiting.
    void present();
    /// Fits the sheet to its window again (after its content changed).
    void place();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    bool tall_;
    QFrame *panel_;
    QVBoxLayout *body_;
};

/// The text on one line: every character that would begin a new line is a blank.
QString oneLine(QString text);

/// Outside text for a sentence on screen: on one line (oneLine) and in a first-strong
/// isolate (U+2068 ... U+2069) whose own isolates are balanced, so that no control
/// character of it reorders the words around it.
QString isolated(const QString &text);

/// A one-line label that gives up width: its text is cut with an ellipsis to the width it
/// gets (its alignment kept) instead of widening its window; the whole text is its tip. A
/// line break in the text shows as a blank. Its size hint is the whole text's, its minimum
/// width none.
class ElidingTitle : public QLabel {
public:
    explicit ElidingTitle(const QString &text = QString(), QWidget *parent = nullptr);
    /// Sets the text and the tip.
    void setText(const QString &text);
    /// Sets the text head + middle + tail, of which only the middle is cut: the words around
    /// an outside text stay in view.
    void setText(const QString &head, const QString &middle, const QString &tail);
    /// The text as it shows at the label's width.
    QString shownText() const;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString head_;
    QString tail_;
};

/// A page with a title bar (back action and title) above `content`; `back` runs on the
/// back action.
QWidget *titledPage(const QString &title, QWidget *content, std::function<void()> back,
        QWidget **actions = nullptr);

} // namespace ScreenKit
