#pragma once

#include <QString>
#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>

class AuthProvider;
class ConnectDashboard;
class LanguageProvider;
class QButtonGroup;
class QStackedWidget;
class QToolButton;
class QTimer;
class QVariantAnimation;
class ServerListScreen;
class VPNProvider;

// The app's home screen: four tabs side by side (only the current one visible, all kept
// alive) and a bottom navigation bar. After its first frame it imports a connection link
// handed to the app: the pending start-up link, else its own route name.
class MainScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int TAB_COUNT = 4;

    /// `routeName` is the name of the route that opened this screen (empty for the home screen).
    /// Without `auth` the Plan tab is an empty page.
    MainScreen(VPNProvider *vpn, LanguageProvider *language, const QString &routeName = QString(),
            QWidget *parent = nullptr, AuthProvider *auth = nullptr);
    ~MainScreen() override;

    int currentTab() const;
    /// What a tap on a navigation item does: hides the current notice, then shows the tab.
    void selectTab(int index);
    QToolButton *navigationButton(int index) const;
    /// Imports a connection link as the start-up link is (notice, dashboard on success), then
    /// emits linkHandled.
    void importLink(const QString &link);

    ConnectDashboard *dashboard() const { return m_dashboard; }
    ServerListScreen *serverList() const { return m_servers; }
    QVariantAnimation *pulse() const { return m_pulse; }
    /// Whether the pulse advances: only while the dashboard shows in a window that is
    /// neither hidden nor minimised.
    bool pulseRunning() const;

Q_SIGNALS:
    /// The start-up link import finished with `imported`.
    void initialLinkHandled(bool imported);
    /// An import of importLink() finished with `imported`.
    void linkHandled(bool imported);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void handleInitialDeepLink();
    void import(const QString &link, bool initial);
    void retranslate();
    void updatePulse();
    void pulseTick();

    VPNProvider *m_vpn;
    LanguageProvider *m_language;
    QString m_routeName;
    bool m_linkScheduled = false;
    QVariantAnimation *m_pulse;
    QTimer *m_pulseTimer;
    QElapsedTimer m_pulseClock;
    qint64 m_pulsePhase = 0;
    QPointer<QObject> m_watchedWindow;
    QStackedWidget *m_tabs;
    QButtonGroup *m_nav;
    ConnectDashboard *m_dashboard;
    ServerListScreen *m_servers;
};
