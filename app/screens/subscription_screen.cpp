/*
 * Shows the plan tab and runs the import of a connection key. The constructor creates the widgets
 * and ends in refresh(), which writes the texts, the state of the import controls and the account
 * chip; changed() signals of the three providers lead to the same method. A key goes from the
 * field or the clipboard through importToken() to VPNProvider, and importing_ stays set until the
 * callback arrives. Outcomes are stored in importing_ and error_ first, then drawn by refresh().
 */
#include "screens/subscription_screen.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "providers/auth_provider.h"
#include "providers/language_provider.h"
#include "providers/vpn_provider.h"
#include "screens/auth_modal.h"
#include "theme/app_theme.h"
#include "widgets/legal_viewer.h"
#include "widgets/screen_kit.h"

namespace {

QPushButton *link(const QString &name) {
    auto *b = new QPushButton;
    b->setObjectName(name);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QPushButton{color:#60A5FA;border:none;text-decoration:underline;font-size:13px;}"));
    return b;
}

} // namespace

namespace {

// The widest the signed-in name shows in the account chip.
constexpr int kAccountNameWidth = 160;

} // namespace

SubscriptionScreen::SubscriptionScreen(VPNProvider &vpn, AuthProvider &auth, LanguageProvider &language, QWidget *parent)
    : QWidget(parent), vpn_(vpn), auth_(auth), language_(language) {
    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setObjectName(QStringLiteral("planScroll"));
    AppScrollBehavior::apply(scroll);
    // this page keeps its scrollbar in view
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setProperty("scrollbar", QStringLiteral("always"));
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("planContent"));
    content->setStyleSheet(QStringLiteral("QWidget#planContent{background:#0F172A;}"));
    auto *v = new QVBoxLayout(content);
    v->setContentsMargins(16, 16, 16, 24);
    v->setSpacing(10);

    auto *header = new QHBoxLayout;
    title_ = new QLabel;
    title_->setStyleSheet(QStringLiteral("color:white;font-size:26px;font-weight:800;"));
    header->addWidget(title_, 1);
    account_ = new QHBoxLayout;
    header->addLayout(account_);
    v->addLayout(header);

    QVBoxLayout *rows = nullptr;
    QFrame *section = ScreenKit::card(&rows);
    rows->setContentsMargins(16, 16, 16, 16);
    rows->setSpacing(10);
    sectionTitle_ = new QLabel;
    sectionTitle_->setStyleSheet(QStringLiteral("color:white;font-size:17px;font-weight:700;"));
    sectionDesc_ = new QLabel;
    sectionDesc_->setWordWrap(true);
    sectionDesc_->setStyleSheet(QStringLiteral("color:#94A3B8;font-size:13px;"));
    rows->addWidget(sectionTitle_);
    rows->addWidget(sectionDesc_);
    auto *fieldRow = new QHBoxLayout;
    key_ = new QLineEdit;
    key_->setObjectName(QStringLiteral("keyField"));
    key_->setPlaceholderText(QStringLiteral("plivane://c/..."));
    key_->setMinimumHeight(44);
    key_->setStyleSheet(QStringLiteral("QLineEdit{background:#0F172A;color:white;border:1px solid #334155;"
                                       "border-radius:10px;padding:0 10px;}"));
    // The field is not disabled during an import, so Return can still reach importToken(); the
    // importing_ check there stops a second run.
    connect(key_, &QLineEdit::returnPressed, this, &SubscriptionScreen::importToken);
    arrow_ = new QPushButton(QStringLiteral("→"));
    arrow_->setObjectName(QStringLiteral("importArrow"));
    arrow_->setFixedSize(44, 44);
    arrow_->setStyleSheet(QStringLiteral("QPushButton{background:#3B82F6;color:white;border:none;border-radius:10px;"
                                         "font-size:20px;padding:0;}"));
    connect(arrow_, &QPushButton::clicked, this, &SubscriptionScreen::importToken);
    // Has the same fixed size as the arrow it replaces during an import, so the field keeps its
    // width when the two swap.
    progress_ = new QLabel(QStringLiteral("⏳"));
    progress_->setObjectName(QStringLiteral("importProgress"));
    progress_->setFixedSize(44, 44);
    progress_->setAlignment(Qt::AlignCenter);
    fieldRow->addWidget(key_, 1);
    fieldRow->addWidget(arrow_);
    fieldRow->addWidget(progress_);
    rows->addLayout(fieldRow);
    error_label_ = new QLabel;
    error_label_->setObjectName(QStringLiteral("keyError"));
    error_label_->setWordWrap(true);
    error_label_->setStyleSheet(QStringLiteral("color:#F87171;font-size:12px;"));
    rows->addWidget(error_label_);
    paste_ = new QPushButton;
    paste_->setObjectName(QStringLiteral("pasteActivate"));
    paste_->setMinimumHeight(48);
    paste_->setStyleSheet(QStringLiteral("QPushButton{background:#3B82F6;color:white;border:none;border-radius:12px;"
                                         "font-weight:700;} QPushButton:disabled{background:#334155;color:#94A3B8;}"));
    connect(paste_, &QPushButton::clicked, this, &SubscriptionScreen::pasteAndActivateKey);
    rows->addWidget(paste_);
    v->addWidget(section);
    v->addStretch();

    auto *legal = new QHBoxLayout;
    legal->addStretch();
    terms_ = link(QStringLiteral("termsLink"));
    privacy_ = link(QStringLiteral("privacyLink"));
    connect(terms_, &QPushButton::clicked, this, [this] { LegalViewerHelper::showTermsOfService(this, language_); });
    connect(privacy_, &QPushButton::clicked, this, [this] { LegalViewerHelper::showPrivacyPolicy(this, language_); });
    auto *dot = new QLabel(QStringLiteral("•"));
    dot->setStyleSheet(QStringLiteral("color:#64748B;"));
    legal->addWidget(terms_);
    legal->addWidget(dot);
    legal->addWidget(privacy_);
    legal->addStretch();
    v->addLayout(legal);
    support_ = new QPushButton;
    support_->setObjectName(QStringLiteral("supportLine"));
    support_->setFlat(true);
    support_->setStyleSheet(QStringLiteral("QPushButton{color:#94A3B8;border:none;font-size:13px;}"));
    connect(support_, &QPushButton::clicked, this, [this] { LegalViewerHelper::showSupportSheet(this, language_); });
    v->addWidget(support_, 0, Qt::AlignHCenter);
    scroll->setWidget(content);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);

    // refresh() uses the widget pointers without null checks, so the signals are connected and the
    // first call is made only after the last widget exists.
    connect(&vpn_, &VPNProvider::changed, this, &SubscriptionScreen::refresh);
    connect(&auth_, &AuthProvider::changed, this, &SubscriptionScreen::refresh);
    connect(&language_, &LanguageProvider::changed, this, &SubscriptionScreen::refresh);
    refresh();
}

QString SubscriptionScreen::errorText() const { return error_; }

// Stores the text and redraws at once; an empty text hides the error line. importToken() clears
// error_ directly instead, because it redraws anyway for importing_.
void SubscriptionScreen::setError(const QString &text) {
    error_ = text;
    refresh();
}

// Can run in the middle of an import, so it draws from the members and providers alone and leaves
// key_ untouched: typed text survives. The other widgets are updated in place, while the account
// chip is replaced on each call.
void SubscriptionScreen::refresh() {
    auto t = [this](const char *key) { return language_.getText(QString::fromLatin1(key)); };
    title_->setText(t("plan_title"));
    sectionTitle_->setText(t("activate_key_title"));
    sectionDesc_->setText(t("activate_key_desc"));
    // "&" would mark a shortcut
    paste_->setText(QStringLiteral("📋  ") + t("paste_activate_btn").replace(QLatin1Char('&'), QStringLiteral("&&")));
    paste_->setEnabled(!importing_);
    arrow_->setVisible(!importing_);
    progress_->setVisible(importing_);
    error_label_->setText(error_);
    error_label_->setVisible(!error_.isEmpty());
    terms_->setText(t("terms_of_service"));
    privacy_->setText(t("privacy_policy"));
    const QString contact = language_.languageCode() == QStringLiteral("ru")
            ? QStringLiteral("@") + LegalViewerHelper::supportBotHandle()
            : LegalViewerHelper::supportEmail();
    support_->setText(QStringLiteral("🎧 ") + t("contact_support") + QStringLiteral(" (") + contact + QLatin1Char(')'));

    // takeAt() removes the old chip from the layout, but it remains a child of the page until
    // deleteLater() takes effect in the event loop. Without hide() it could show under the new
    // chip until then.
    while (QLayoutItem *item = account_->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    auto *chip = new QPushButton;
    chip->setCursor(Qt::PointingHandCursor);
    chip->setStyleSheet(QStringLiteral("QPushButton{background:#1E293B;color:white;border:1px solid #334155;"
                                       "border-radius:14px;padding:6px 12px;font-size:13px;}"));
    if (auth_.isSignedIn()) {
        chip->setObjectName(QStringLiteral("accountChip"));
        // The name comes from outside: one line, cut to a part of the header, whole as the tip.
        const QString name = auth_.userDisplayName();
        // Applies the chip's style sheet now; otherwise fontMetrics() could still report the
        // default font instead of the 13px one, and the name would be cut at the wrong length.
        chip->ensurePolished();
        // Cutting comes before doubling "&", so the width is measured on the text as it will
        // appear and a doubled pair cannot be split: "A & B" is set as "A && B" and drawn as "A &
        // B". kAccountNameWidth limits the name alone; the icons are added afterwards.
        QString shown = chip->fontMetrics().elidedText(ScreenKit::oneLine(name), Qt::ElideRight, kAccountNameWidth);
        chip->setText(QStringLiteral("👤 ") + ScreenKit::isolated(shown).replace(QLatin1Char('&'), QStringLiteral("&&"))
                + QStringLiteral("  ⎋"));
        chip->setToolTip(name);
        // Queued, since signing out can bring a changed() signal and with it the replacement of
        // this chip; by then its click has been fully handled.
        connect(chip, &QPushButton::clicked, this, [this] { auth_.signOut(); }, Qt::QueuedConnection);
    } else {
        chip->setObjectName(QStringLiteral("signInButton"));
        chip->setText(QStringLiteral("👤 ") + t("auth_modal_title_guest"));
        connect(chip, &QPushButton::clicked, this, [this] { showAuthModal(this, vpn_, auth_, language_); },
                Qt::QueuedConnection);
    }
    account_->addWidget(chip);
}

// The importing_ check comes before the field is touched, so a running import does not have its
// key overwritten. An empty clipboard sets the error line and leaves the field as it was;
// otherwise the pasted text replaces the field's content and follows the same path as a typed key.
void SubscriptionScreen::pasteAndActivateKey() {
    if (importing_) {
        return;
    }
    const QString text = QGuiApplication::clipboard()->text().trimmed();
    if (text.isEmpty()) {
        setError(language_.getText(QStringLiteral("activate_key_desc")));
        return;
    }
    key_->setText(text);
    importToken();
}

// Trims the field's text and hands it to the provider. The only check made here is that something
// is left after trimming; whether the key is valid is learned from ok in the callback.
void SubscriptionScreen::importToken() {
    if (importing_) {
        return;
    }
    const QString text = key_->text().trimmed();
    if (text.isEmpty()) {
        setError(language_.getText(QStringLiteral("activate_key_desc")));
        return;
    }
    // Set before the redraw and the call, so the controls are already blocked when the import
    // begins, and a callback arriving at once would still be the last to write importing_.
    importing_ = true;
    error_.clear();
    refresh();
    // The callback may come after the screen is gone. A captured this would then dangle, while
    // QPointer becomes null when the widget is destroyed.
    QPointer<SubscriptionScreen> self(this);
    vpn_.importSubscription(text, [self](bool ok) {
        if (!self) {
            return;
        }
        // Reset for both outcomes and before either redraw; otherwise the arrow would stay hidden
        // and further imports would be refused.
        self->importing_ = false;
        if (ok) {
            self->key_->clear();
            self->refresh();
            // A screen that is not visible shows no notice, but its field is cleared all the same.
            if (self->isVisible()) {
                ScreenKit::showNotice(self, self->language_.getText(QStringLiteral("key_activated_snack")),
                                      QColor::fromRgba(ScreenKit::kGreen));
            }
        } else {
            // The rejected key stays in the field, so it can be corrected and sent again.
            self->setError(self->language_.getText(QStringLiteral("invalid_key_snack")));
        }
    });
}
