#pragma once

#include <functional>
#include <utility>

#include <QList>

#include <QWidget>

class LanguageProvider;
class QLabel;
class QLineEdit;
class QVBoxLayout;
class VPNProvider;
namespace ScreenKit {
class ElidingTitle;
}

/// Domains that bypass the tunnel: service presets (Russian interface only) and custom
/// domains. Edits VPNProvider's lists; they reach the client at the next connection. A page
/// of its own: `back` runs on the title bar's back action.
class SplitTunnelingScreen : public QWidget {
    Q_OBJECT
public:
    SplitTunnelingScreen(VPNProvider &vpn, LanguageProvider &language, std::function<void()> back,
            QWidget *parent = nullptr);

    QLineEdit *domainField() const { return input_; }
    /// Adds the field's domain, or shows why it was refused.
    void addDomain();

private:
    /// Rebuilds the lists only when something they show has changed: the provider reports every
    /// tick of the connection's duration.
    void refresh();
    void rebuild();

    VPNProvider &vpn_;
    LanguageProvider &language_;
    QLineEdit *input_ = nullptr;
    QVBoxLayout *presets_ = nullptr;
    QVBoxLayout *lists_ = nullptr;
    /// Fixed rows and the keys of their texts, set again when the language changes.
    QList<std::pair<QLabel *, const char *>> texts_;
    /// The page title.
    ScreenKit::ElidingTitle *title_ = nullptr;
    /// What the lists were last built from.
    QList<QStringList> shown_;
};
