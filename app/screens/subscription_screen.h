#pragma once

#include <QWidget>

class AuthProvider;
class LanguageProvider;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class VPNProvider;

/// The plan tab: the connection-key field with paste & activate, the signed-in account
/// (tap to sign out, or a sign-in button that opens the sign-in dialog), the legal footer and
/// the support line.
class SubscriptionScreen : public QWidget {
    Q_OBJECT
public:
    SubscriptionScreen(VPNProvider &vpn, AuthProvider &auth, LanguageProvider &language, QWidget *parent = nullptr);

    QLineEdit *keyField() const { return key_; }
    bool importing() const { return importing_; }
    /// The error under the key field; empty when none.
    QString errorText() const;
    void pasteAndActivateKey();
    void importToken();

private:
    void refresh();
    void setError(const QString &text);

    VPNProvider &vpn_;
    AuthProvider &auth_;
    LanguageProvider &language_;
    bool importing_ = false;
    QString error_;

    QLabel *title_ = nullptr;
    QHBoxLayout *account_ = nullptr;
    QLabel *sectionTitle_ = nullptr;
    QLabel *sectionDesc_ = nullptr;
    QLineEdit *key_ = nullptr;
    QPushButton *arrow_ = nullptr;
    QLabel *progress_ = nullptr;
    QLabel *error_label_ = nullptr;
    QPushButton *paste_ = nullptr;
    QPushButton *terms_ = nullptr;
    QPushButton *privacy_ = nullptr;
    QPushButton *support_ = nullptr;
};
