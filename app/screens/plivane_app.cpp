/*
 * Builds the window and the objects behind it on demand and passes connection links on to them.
 * The accessors auth(), vpn() and language() create their object on the first call, and auth() and
 * vpn() share one backend client, whichever runs first. A start-up link has to be stored before
 * the first auth() call, since that call copies it into the link source, and show() makes that
 * call. Links from later starts come in through serve() and openLink(), which picks the sign-in
 * holder or the link source and the screen on top of the page stack.
 */
#include "screens/plivane_app.h"

#include <QApplication>
#include <QLocale>
#include <QMainWindow>
#include <QStackedWidget>
#include <QUrl>

#include "providers/auth_provider.h"
#include "providers/language_provider.h"
#include "providers/vpn_provider.h"
#include "screens/main_screen.h"
#include "services/backend_client.h"
#include "services/link_source.h"
#include "services/preferences.h"
#include "services/single_instance.h"
#include "services/startup_link.h"
#include "theme/app_theme.h"

PlivaneApp::PlivaneApp(QApplication &app, QObject *parent) : QObject(parent) {
    QApplication::setApplicationDisplayName(QStringLiteral("Plivane VPN"));
    // Every text comes from the language table; the toolkit itself speaks US English.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    AppTheme::applyDarkTheme(app);
}

PlivaneApp::~PlivaneApp() {
    // Screens go before the holders they read.
    m_window.reset();
    // The sign-in holder got raw pointers to the backend client and the link source, so it goes
    // while both still exist. Those two are left to member destruction, which runs after this
    // body.
    m_auth.reset();
    if (m_vpn) {
        m_vpn->dispose();
    }
    m_vpn.reset();
}

LanguageProvider *PlivaneApp::language() {
    if (!m_language) {
        m_language = std::make_unique<LanguageProvider>(Preferences::open());
    }
    return m_language.get();
}

VPNProvider *PlivaneApp::vpn() {
    if (!m_vpn) {
        VPNProvider::Options options;
        // auth() may have made the client already; a second one here would leave the two holders
        // on separate clients.
        if (!m_backend) {
            m_backend = std::make_unique<BackendClient>();
        }
        options.backend = m_backend.get();
        m_vpn = std::make_unique<VPNProvider>(options);
    }
    return m_vpn.get();
}

AuthProvider *PlivaneApp::auth() {
    if (!m_auth) {
        if (!m_backend) {
            m_backend = std::make_unique<BackendClient>();
        }
        m_links = std::make_unique<LinkSource>();
        // The stored link is read here and nowhere else, so a setStartupLink() after the first
        // auth() call no longer reaches the link source.
        if (!m_startupLink.isEmpty()) {
            m_links->setInitialLink(m_startupLink, m_startupSignIn);
        }
        m_auth = std::make_unique<AuthProvider>(m_backend.get(), SignInServices::unconnected(), m_links.get());
    }
    return m_auth.get();
}

bool PlivaneApp::isLinkRoute(const QString &name) {
    const QUrl uri(name, QUrl::StrictMode);
    if (!uri.isValid()) {
        return false;
    }
    const QString scheme = uri.scheme();
    return (scheme == QStringLiteral("plivane") || scheme == QStringLiteral("vl"))
            && (!uri.path().isEmpty() || uri.hasQuery()) && !LinkSource::isSignInLink(name);
}

void PlivaneApp::setStartupLink(const QString &link) {
    m_startupLink = link;
    m_startupSignIn = LinkSource::isSignInLink(link);
    StartupLink::set(m_startupSignIn ? QString() : link);
}

void PlivaneApp::openLink(const QString &link) {
    raiseWindow();
    // The same door as a link given at start: an app link, its kind decided here once.
    const QString text = link.trimmed();
    // The window is raised by now, so text that is no app link still brings it to the front and is
    // then dropped.
    if (!LinkSource::isAppLink(text)) {
        return;
    }
    if (LinkSource::isSignInLink(text)) {
        // Straight to the holder: it listens to the link source only while the outside
        // sign-in service runs, and a browser sign-in needs no such service.
        auth()->handleSignInLink(text);
        return;
    }
    // Called for its side effect: it creates m_links, which is null until then.
    auth();
    m_links->deliver(text);
    // Before show() there is no page stack and so no screen; the link then reaches the link source
    // alone.
    if (MainScreen *screen = currentScreen(); screen != nullptr) {
        screen->importLink(text);
    }
}

void PlivaneApp::raiseWindow() {
    if (!m_window) {
        return;
    }
    // Clears just the minimised bit, so a maximised window comes back maximised.
    m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void PlivaneApp::serve(SingleInstance &instance) {
    connect(&instance, &SingleInstance::linkReceived, this, &PlivaneApp::openLink);
    connect(&instance, &SingleInstance::raiseRequested, this, &PlivaneApp::raiseWindow);
}

bool PlivaneApp::openRoute(const QString &name) {
    if (!isLinkRoute(name) || m_pages == nullptr) {
        return false;
    }
    // The page stack owns the new screen and keeps the earlier ones beneath it. The link travels
    // as the route name, which the screen imports by itself.
    auto *screen = new MainScreen(vpn(), language(), name, m_pages, auth());
    m_pages->addWidget(screen);
    m_pages->setCurrentWidget(screen);
    return true;
}

MainScreen *PlivaneApp::currentScreen() const {
    return m_pages != nullptr ? qobject_cast<MainScreen *>(m_pages->currentWidget()) : nullptr;
}

void PlivaneApp::show() {
    if (!m_window) {
        auth();
        m_window = std::make_unique<QMainWindow>();
        m_window->setWindowTitle(QStringLiteral("Plivane VPN"));
        m_pages = new QStackedWidget(m_window.get());
        m_pages->addWidget(new MainScreen(vpn(), language(), QString(), m_pages, auth()));
        m_window->setCentralWidget(m_pages);
        m_window->resize(420, 800);
    }
    m_window->show();
}
