#pragma once

#include <memory>

#include <QObject>
#include <QString>

class AuthProvider;
class BackendClient;
class LanguageProvider;
class LinkSource;
class MainScreen;
class QApplication;
class QMainWindow;
class QStackedWidget;
class SingleInstance;
class VPNProvider;

// The root of the user interface: the three state holders (each made on first use and
// disposed with the app), the themed application window with its main screen, and the
// routes that open connection links.
class PlivaneApp : public QObject {
    Q_OBJECT
public:
    explicit PlivaneApp(QApplication &app, QObject *parent = nullptr);
    ~PlivaneApp() override;

    AuthProvider *auth();
    VPNProvider *vpn();
    LanguageProvider *language();

    /// Whether a route name opens a main screen: a URI with the scheme "plivane" or "vl" that
    /// has a path or a query, other than a sign-in link (those go to the sign-in holder only).
    static bool isLinkRoute(const QString &name);
    /// Opens a new main screen for a link route on top of the current one; false (nothing
    /// opened) for any other name.
    bool openRoute(const QString &name);

    /// The link the app was started with (call before show()): the sign-in holder gets it, and
    /// it becomes the pending start-up link of the main screen unless it is a sign-in link.
    void setStartupLink(const QString &link);
    /// A link handed over by a later start: raises the window; a sign-in link goes to the
    /// sign-in holder only, any other to the link source, and the main screen shown imports it
    /// when it is a link route.
    void openLink(const QString &link);
    /// Shows the window, restored and in front.
    void raiseWindow();
    /// Serves the links and raise requests that later starts hand to `instance`, which must
    /// outlive the app.
    void serve(SingleInstance &instance);

    /// Builds and shows the window with the home screen.
    void show();
    QMainWindow *window() const { return m_window.get(); }
    /// The screen on top.
    MainScreen *currentScreen() const;

private:
    std::unique_ptr<QMainWindow> m_window;
    QStackedWidget *m_pages = nullptr;
    std::unique_ptr<BackendClient> m_backend;
    std::unique_ptr<LinkSource> m_links;
    std::unique_ptr<LanguageProvider> m_language;
    std::unique_ptr<VPNProvider> m_vpn;
    std::unique_ptr<AuthProvider> m_auth;
    QString m_startupLink;
    bool m_startupSignIn = false;
};
