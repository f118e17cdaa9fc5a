#pragma once

#include <QStringList>
#include <QWidget>

class LanguageProvider;
class QComboBox;
class QLineEdit;
class QStackedWidget;
class QVBoxLayout;
class QScrollArea;
class VPNProvider;

/// The settings tab: auto-connect, split tunnelling, language, protocol, logs, support and
/// legal sheets, and the developer section unlocked by five taps on the version footer.
/// Opens its sub-pages over itself; their back action returns here.
class SettingsScreen : public QWidget {
    Q_OBJECT
public:
    struct Language {
        const char *code;
        const char *name;
        const char *flag;
    };
    static const QList<Language> &languages();

    SettingsScreen(VPNProvider &vpn, LanguageProvider &language, QWidget *parent = nullptr);

    void tapFooter();
    bool developerSettings() const { return developer_; }
    QLineEdit *apiField() const { return apiField_; }
    void saveApiUrl();
    void openSplitTunneling();
    void openLogs();
    /// The page shown now: the settings column or an opened sub-page.
    QWidget *currentPage() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    /// Rebuilds the column when a value or text it shows has changed.
    void refresh();
    void rebuild();
    void openPage(QWidget *page);
    void closePage();

    VPNProvider &vpn_;
    LanguageProvider &language_;
    int footerTaps_ = 0;
    bool developer_ = false;
    QStackedWidget *stack_ = nullptr;
    QScrollArea *scroll_ = nullptr;
    QWidget *content_ = nullptr;
    QVBoxLayout *column_ = nullptr;
    /// What the column was last built from.
    QStringList shown_;
    /// Kept across rebuilds: it holds what the user typed until it is saved.
    QLineEdit *apiField_ = nullptr;
};
