#pragma once

#include <functional>

#include <QColor>
#include <QStringList>
#include <QWidget>

class LanguageProvider;
class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;
class VPNProvider;

/// The app log as a live console, with copy, clear and an auto-scroll toggle. A page of its
/// own: `back` runs on the title bar's back action.
class LogsScreen : public QWidget {
    Q_OBJECT
public:
    LogsScreen(VPNProvider &vpn, LanguageProvider &language, std::function<void()> back, QWidget *parent = nullptr);

    /// An entry shows at most this many characters, a few lines of the console, then an
    /// ellipsis: laying out an item takes time in its length. The copied report holds it whole.
    static constexpr qsizetype kShownChars = 400;

    /// The colour of a console line: the first rule with a text the line contains.
    static QColor lineColour(const QString &line);

    bool autoScroll() const { return autoScroll_; }
    void setAutoScroll(bool on);
    /// The console: an item per entry, cut past kShownChars.
    QListWidget *console() const { return list_; }
    void copyLogs();
    void clearLogs();

private:
    void onLogsUpdated();
    /// Brings the console in line with the logger: new entries appended, dropped ones removed.
    void rebuild();
    void updateToggle();

    VPNProvider &vpn_;
    LanguageProvider &language_;
    bool autoScroll_ = true;
    QStackedWidget *console_ = nullptr;
    QListWidget *list_ = nullptr;
    /// The entries the console shows.
    QStringList shown_;
    QPushButton *toggle_ = nullptr;
};
