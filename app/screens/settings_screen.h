#pragma once

#include <QWidget>

class LanguageProvider;
class QComboBox;
class QLineEdit;
class QStackedWidget;
class QVBoxLayout;
class QCheckBox;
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

private:
    void rebuild();
    void openPage(QWidget *page);
    void closePage();

    VPNProvider &vpn_;
    LanguageProvider &language_;
    int footerTaps_ = 0;
    bool developer_ = false;
    QStackedWidget *stack_ = nullptr;
    QVBoxLayout *column_ = nullptr;
    /// Kept across rebuilds: it holds what the user typed until it is saved.
    QLineEdit *apiField_ = nullptr;
};
