#pragma once

// Small building blocks shared by the settings, logs, split-tunnelling and plan screens:
// a floating notice, a bottom sheet, a page with a title bar and a back action, section
// headings and tappable rows.

#include <functional>

#include <QColor>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QString>

class QVBoxLayout;
class QPushButton;

namespace ScreenKit {

inline constexpr QRgb kBlue = 0xFF3B82F6;
inline constexpr QRgb kGreen = 0xFF10B981;
inline constexpr QRgb kDark = 0xFF1E293B;
inline constexpr QRgb kRed = 0xFFEF4444;

/// A notice at the bottom of `anchor`'s window for `ms` milliseconds (object name
/// "floatingNotice"); a newer notice replaces an older one.
QLabel *showNotice(QWidget *anchor, const QString &text, QColor background = QColor(kDark), int ms = 4000);
/// The notice shown in `anchor`'s window now, or null.
QLabel *currentNotice(QWidget *anchor);

/// A section heading in small capitals.
QLabel *sectionTitle(const QString &text);
/// A rounded card holding rows.
QFrame *card(QVBoxLayout **layout);
/// A row with a title, a subtitle and a chevron; `tap` runs on a click.
QPushButton *chevronRow(const QString &title, const QString &subtitle, std::function<void()> tap);

/// A modal sheet from the bottom of `parent`'s window: rounded top corners and a drag
/// handle. Deleted when closed. `tall` sheets take most of the window's height.
class BottomSheet : public QDialog {
    Q_OBJECT
public:
    BottomSheet(QWidget *parent, bool tall);
    /// The layout under the drag handle.
    QVBoxLayout *body() const { return body_; }
    /// Opens the sheet without waiting.
    void present();
    /// Fits the sheet to the bottom of its window again (after its content changed).
    void place();

protected:
    void showEvent(QShowEvent *event) override;

private:
    bool tall_;
    QVBoxLayout *body_;
};

/// A page with a title bar (back action and title) above `content`; `back` runs on the
/// back action.
QWidget *titledPage(const QString &title, QWidget *content, std::function<void()> back,
        QWidget **actions = nullptr);

} // namespace ScreenKit
