/*
 * Builds a sign-in sheet whose single widget redraws itself from a few flags. Every change of
 * step, error, pending request or provider state ends in rebuild(), which empties the layout and
 * lays out the rows for the current step. Button handlers set the flags, rebuild, then call the
 * auth provider; its callbacks come back through guarded pointers, clear the flags, and either
 * rebuild again or close the sheet. The two input fields are the exception: they live as long as
 * the dialog, so typed text outlasts each redraw.
 */
#include "screens/auth_modal.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "providers/auth_provider.h"
#include "providers/language_provider.h"
#include "providers/vpn_provider.h"
#include "widgets/screen_kit.h"

namespace {

// %1 is the background and %2 the text colour, both filled in by button(). The :disabled rule
// overrides them, so a busy button turns grey whatever its own colours are.
const char *const kButton = "QPushButton{background:%1;color:%2;border:none;border-radius:12px;font-weight:700;"
                            "min-height:46px;} QPushButton:disabled{background:#334155;color:#94A3B8;}";
const char *const kField = "QLineEdit{background:#1E293B;color:white;border:1px solid #334155;border-radius:10px;"
                           "padding:0 10px;min-height:44px;}";

// The dialog's state; lives as long as the sheet.
class AuthDialog : public QWidget {
public:
    // Creates the lasting parts, then draws the first step. The fields must exist before the first
    // rebuild(), which takes both out of the layout and puts one back.
    AuthDialog(ScreenKit::BottomSheet *sheet, VPNProvider &vpn, AuthProvider &auth, LanguageProvider &language)
        : sheet_(sheet), vpn_(vpn), auth_(auth), language_(language) {
        setObjectName(QStringLiteral("authDialog"));
        layout_ = new QVBoxLayout(this);
        layout_->setContentsMargins(0, 0, 0, 0);
        layout_->setSpacing(10);
        email_ = new QLineEdit;
        email_->setObjectName(QStringLiteral("emailField"));
        email_->setPlaceholderText(QStringLiteral("name@example.com"));
        email_->setInputMethodHints(Qt::ImhEmailCharactersOnly);
        email_->setStyleSheet(QString::fromLatin1(kField));
        code_ = new QLineEdit;
        code_->setObjectName(QStringLiteral("codeField"));
        code_->setPlaceholderText(QStringLiteral("123456"));
        // Caps the input at six characters. The digits hint below only steers on-screen keyboards,
        // so letters can still arrive here, and verifyCode() checks nothing but the length.
        code_->setMaxLength(6);
        code_->setAlignment(Qt::AlignCenter);
        code_->setInputMethodHints(Qt::ImhDigitsOnly);
        code_->setStyleSheet(QString::fromLatin1(kField));
        // The fields get the dialog as parent at once, because at any time at least one of them is
        // in no layout. The explicit hide keeps that one from appearing when the dialog is shown.
        for (QLineEdit *f : {email_, code_}) {
            f->setParent(this);
            f->hide();
        }
        // Any provider change redraws the dialog, so rebuild() must be able to run at any moment,
        // also between a request and its reply. What has to last across that belongs in a member,
        // not in a row widget.
        connect(&auth_, &AuthProvider::changed, this, &AuthDialog::rebuild);
        rebuild();
    }

private:
    QString t(const char *key) const { return language_.getText(QString::fromLatin1(key)); }

    // The label has no parent yet; adding it to a layout that belongs to the dialog gives it one.
    // The same goes for button().
    QLabel *label(const QString &text, const QString &style) {
        auto *l = new QLabel(text);
        l->setWordWrap(true);
        l->setStyleSheet(style);
        return l;
    }

    // The name is the object name, not the caption. As an example of the escaping, "Save & go"
    // becomes "Save && go", which Qt draws as "Save & go".
    QPushButton *button(const QString &name, const QString &text, const char *bg, const char *fg) {
        // "&" would mark a shortcut
        auto *b = new QPushButton(QString(text).replace(QLatin1Char('&'), QStringLiteral("&&")));
        b->setObjectName(name);
        b->setStyleSheet(QString::fromLatin1(kButton).arg(QLatin1String(bg), QLatin1String(fg)));
        return b;
    }

    // Empties a layout and its nested layouts; their widgets go once control returns.
    static void clear(QLayout *layout) {
        // takeAt() hands the item to the caller, hence the delete below. Deleting an item does not
        // delete the widget it held, so widgets need their own deleteLater(). A nested layout is
        // its own item: it is emptied first, then deleted by the same line.
        while (QLayoutItem *item = layout->takeAt(0)) {
            if (QWidget *w = item->widget()) {
                // Hidden right away so that old rows do not show beside the new ones until the
                // deferred deletion runs.
                w->hide();
                w->deleteLater();
            } else if (QLayout *inner = item->layout()) {
                clear(inner);
            }
            delete item;
        }
    }

    // Redraws everything from codeStep_, sending_, verifying_, error_ and the provider. It keeps
    // no pointer to the rows it makes, so a state change shows only after another call.
    void rebuild() {
        // the two fields survive the rebuild
        for (QLineEdit *f : {email_, code_}) {
            layout_->removeWidget(f);
            f->hide();
        }
        clear(layout_);
        auto *head = new QHBoxLayout;
        auto *title = label(codeStep_ ? t("auth_modal_title_code") : t("auth_modal_title_guest"),
                            QStringLiteral("color:white;font-size:20px;font-weight:800;"));
        title->setObjectName(QStringLiteral("authTitle"));
        head->addWidget(title, 1);
        auto *close = new QPushButton(QStringLiteral("✕"));
        close->setObjectName(QStringLiteral("closeSheet"));
        close->setFlat(true);
        close->setStyleSheet(QStringLiteral("color:#94A3B8;font-size:18px;border:none;"));
        // Queued, like the other buttons here: the slot runs after the click has been fully
        // delivered, not while the button is still emitting it.
        connect(close, &QPushButton::clicked, sheet_, &QWidget::close, Qt::QueuedConnection);
        head->addWidget(close);
        layout_->addLayout(head);

        if (!codeStep_) {
            layout_->addWidget(label(t("auth_modal_desc_guest"), QStringLiteral("color:#94A3B8;font-size:13px;")));
            addError();
            // Google's busy state comes from the provider, unlike sending_ and verifying_, which
            // the dialog keeps itself. The button follows it through the changed signal.
            const bool busy = auth_.isLoading();
            auto *google = button(QStringLiteral("googleButton"),
                                  busy ? QStringLiteral("⏳ ") + t("authorizing_btn") : t("continue_with_google"),
                                  "#FFFFFF", "#0F172A");
            google->setEnabled(!busy);
            connect(google, &QPushButton::clicked, this, [this] {
                auth_.signInWithGoogle(language_.languageCode(), outcome());
            }, Qt::QueuedConnection);
            layout_->addWidget(google);
            auto *facebook = button(QStringLiteral("facebookButton"), t("continue_with_facebook"), "#1877F2", "#FFFFFF");
            connect(facebook, &QPushButton::clicked, this, [this] { auth_.signInWithFacebook(outcome()); },
                    Qt::QueuedConnection);
            layout_->addWidget(facebook);
            auto *divider = label(QStringLiteral("—  ") + t("or_with_email") + QStringLiteral("  —"),
                                  QStringLiteral("color:#64748B;font-size:12px;"));
            divider->setAlignment(Qt::AlignCenter);
            layout_->addWidget(divider);
            layout_->addWidget(label(t("email_address_label"), QStringLiteral("color:#CBD5E1;font-size:13px;")));
            layout_->addWidget(email_);
            email_->show();
            auto *send = button(QStringLiteral("sendCodeButton"),
                                sending_ ? QStringLiteral("⏳ ") + t("sending_code_btn") : t("send_code_btn"),
                                "#3B82F6", "#FFFFFF");
            send->setEnabled(!sending_);
            connect(send, &QPushButton::clicked, this, &AuthDialog::sendCode, Qt::QueuedConnection);
            layout_->addWidget(send);
        } else {
            layout_->addWidget(label(t("auth_modal_desc_code") + QStringLiteral(" (") + email_->text().trimmed()
                                             + QLatin1Char(')'),
                                     QStringLiteral("color:#94A3B8;font-size:13px;")));
            // Read from the provider at each redraw and not stored, so the box goes away with the
            // message.
            if (auth_.infoMessage()) {
                auto *info = label(QStringLiteral("✉  ") + *auth_.infoMessage(),
                                   QStringLiteral("background:#064E3B;color:#A7F3D0;border:1px solid #10B981;"
                                                  "border-radius:10px;padding:10px;font-size:13px;"));
                info->setObjectName(QStringLiteral("infoFrame"));
                layout_->addWidget(info);
            }
            addError();
            layout_->addWidget(label(t("code_input_label"), QStringLiteral("color:#CBD5E1;font-size:13px;")));
            layout_->addWidget(code_);
            code_->show();
            auto *confirm = button(QStringLiteral("confirmButton"),
                                   verifying_ ? QStringLiteral("⏳ ") + t("verifying_code_btn") : t("confirm_activate_btn"),
                                   "#10B981", "#FFFFFF");
            confirm->setEnabled(!verifying_);
            connect(confirm, &QPushButton::clicked, this, &AuthDialog::verifyCode, Qt::QueuedConnection);
            layout_->addWidget(confirm);
            auto *change = new QPushButton(t("change_email_btn"));
            change->setObjectName(QStringLiteral("changeEmailButton"));
            change->setFlat(true);
            change->setStyleSheet(QStringLiteral("QPushButton{color:#60A5FA;border:none;}"));
            // Goes back to the address step. The code and the error are dropped, while email_
            // keeps its text so the address can be corrected.
            connect(change, &QPushButton::clicked, this, [this] {
                codeStep_ = false;
                code_->clear();
                error_.clear();
                rebuild();
            }, Qt::QueuedConnection);
            layout_->addWidget(change, 0, Qt::AlignHCenter);
        }
        // the new rows show once control returns; fit the sheet to them then
        QPointer<ScreenKit::BottomSheet> sheet(sheet_);
        QTimer::singleShot(0, sheet_, [sheet] {
            if (sheet) {
                sheet->place();
            }
        });
    }

    // Adds the error row at the current end of the layout, so its place on screen is set by where
    // rebuild() calls it.
    void addError() {
        if (!error_.isEmpty()) {
            // The backend's text: its line breaks and blanks kept to one line, whole in the tooltip.
            auto *e = label(ScreenKit::oneLine(error_), QStringLiteral("color:#F87171;font-size:13px;"));
            e->setObjectName(QStringLiteral("authError"));
            e->setToolTip(error_);
            layout_->addWidget(e);
        }
    }

    // The text stays through later redraws until it is replaced, or cleared by a new send, a new
    // check or a change of address.
    void setError(const QString &text) {
        error_ = text;
        rebuild();
    }

    // The outcome of a Google or Facebook attempt.
    std::function<void(bool)> outcome() {
        QPointer<AuthDialog> self(this);
        return [self](bool ok) {
            if (!self) {
                return;
            }
            if (ok) {
                self->sheet_->close();
            } else if (self->auth_.error()) {
                self->setError(*self->auth_.error());
            }
        };
    }

    void sendCode() {
        const QString address = email_->text().trimmed();
        // Only a rough check: "a@b" passes, "name" and a blank field do not.
        if (address.isEmpty() || !address.contains(QLatin1Char('@'))) {
            setError(t("enter_valid_email"));
            return;
        }
        // The flag is set and drawn before the request starts. Set afterwards, it would overwrite
        // the reset made by a callback that runs during the call, and the button would stay
        // disabled.
        sending_ = true;
        error_.clear();
        rebuild();
        QPointer<AuthDialog> self(this);
        auth_.sendEmailCode(address, vpn_.apiBaseUrl(), [self](bool ok) {
            if (!self) {
                return;
            }
            // Reset before either branch, since both redraw and read it.
            self->sending_ = false;
            if (ok) {
                self->codeStep_ = true;
                self->rebuild();
            } else {
                self->setError(self->auth_.error().value_or(QStringLiteral("Failed to send code")));
            }
        });
    }

    void verifyCode() {
        const QString code = code_->text().trimmed();
        // Needs at least four characters after trimming: "123" is refused, "1234" goes to the
        // backend.
        if (code.size() <= 3) {
            setError(t("enter_valid_code"));
            return;
        }
        verifying_ = true;
        error_.clear();
        rebuild();
        QPointer<AuthDialog> self(this);
        auth_.verifyEmailCode(email_->text().trimmed(), code, vpn_.apiBaseUrl(), vpn_.deviceId(),
                              [self](std::optional<QJsonObject> reply) {
            if (!self) {
                return;
            }
            self->verifying_ = false;
            // A missing reply, or one whose "success" is absent or not true, falls through to the
            // error at the end.
            if (reply && reply->value(QStringLiteral("success")).toBool()) {
                const QString token = reply->value(QStringLiteral("token")).toString();
                // A missing token reads as an empty string: the sign-in counts as done and there
                // is nothing to import.
                if (token.isEmpty()) {
                    self->sheet_->close();
                    return;
                }
                // The dialog can vanish during the import as well, so the inner callback checks
                // self again. The sheet closes with either result.
                self->vpn_.importSubscription(token, [self](bool) {
                    if (self) {
                        self->sheet_->close();
                    }
                });
                return;
            }
            self->setError(self->auth_.error().value_or(QStringLiteral("Invalid verification code")));
        });
    }

    ScreenKit::BottomSheet *sheet_;
    // The three providers are held by reference and not owned; they must outlive the dialog.
    VPNProvider &vpn_;
    AuthProvider &auth_;
    LanguageProvider &language_;
    QVBoxLayout *layout_;
    QLineEdit *email_;
    QLineEdit *code_;
    // False shows the address step, true the code step. It turns true only after a code was sent
    // successfully.
    bool codeStep_ = false;
    bool sending_ = false;
    bool verifying_ = false;
    QString error_;
};

} // namespace

ScreenKit::BottomSheet *showAuthModal(QWidget *context, VPNProvider &vpn, AuthProvider &auth, LanguageProvider &language) {
    auto *sheet = new ScreenKit::BottomSheet(context, false);
    // The first rows are already built when the sheet is presented. The sheet adjustment queued by
    // rebuild() runs later, from the event loop.
    sheet->body()->addWidget(new AuthDialog(sheet, vpn, auth, language));
    sheet->present();
    return sheet;
}
