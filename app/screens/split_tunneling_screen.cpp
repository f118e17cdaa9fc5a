/*
 * Builds the page that edits which domains bypass the tunnel and redraws it from the providers'
 * state. The constructor lays out the fixed rows and two empty columns, presets_ and lists_, which
 * rebuild() fills. Edits go to VPNProvider and are not drawn directly: its changed() signal
 * reaches refresh(), which compares a snapshot with shown_ and calls rebuild() when they differ. A
 * language change takes the same path.
 */
#include "screens/split_tunneling_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "providers/language_provider.h"
#include "providers/vpn_provider.h"
#include "services/tunnel_config_text.h"
#include "theme/app_theme.h"
#include "widgets/screen_kit.h"
#include "widgets/toggle_switch.h"

namespace {

// Chips that wrap onto as many lines as they need, 8 apart.
class ChipFlow : public QWidget {
public:
    // Makes the chip a child, so deleting the flow deletes it too. Positions are assigned in
    // resizeEvent(), not here; updateGeometry() tells the surrounding layout that the needed
    // height may have changed.
    void addChip(QWidget *chip) {
        chip->setParent(this);
        chips_.append(chip);
        updateGeometry();
    }
    // Makes the surrounding layout ask for the height at the width it really gives; with size
    // hints alone, chips on later lines could be cut off.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return place(width, false); }
    QSize sizeHint() const override { return {200, place(width() > 0 ? width() : 360, false)}; }
    QSize minimumSizeHint() const override { return {60, heightForWidth(width() > 0 ? width() : 360)}; }

protected:
    void resizeEvent(QResizeEvent *) override { place(width(), true); }

private:
    // Walks the chips left to right and returns the total height; with apply it also positions
    // them, so measuring and placing share one wrapping rule. With width 200 and chips 90, 90 and
    // 60 wide, all 30 high, the second starts at 98 and ends at 188; the third would end at 256,
    // so it moves to x 0, y 38, and the result is 68. No chips give 0.
    int place(int width, bool apply) const {
        const int gap = 8;
        int x = 0, y = 0, line = 0;
        for (QWidget *c : chips_) {
            const QSize s = c->sizeHint();
            // The x > 0 test keeps a chip wider than the line from wrapping away from an empty
            // line, which would leave a gap above it; such a chip is narrowed to width below.
            if (x > 0 && x + s.width() > width) {
                x = 0;
                y += line + gap;
                line = 0;
            }
            if (apply) {
                c->setGeometry(x, y, qMin(s.width(), width), s.height());
            }
            x += s.width() + gap;
            line = qMax(line, s.height());
        }
        return y + line;
    }
    QList<QWidget *> chips_;
};

QLabel *wrapped(const QString &text, const QString &style) {
    auto *l = new QLabel(text);
    l->setWordWrap(true);
    l->setStyleSheet(style);
    return l;
}

const char *const kMuted = "color:#94A3B8;font-size:13px;";

// Deletes the widgets at once, so it must not run inside a signal handler of a widget in the
// layout. An item that is itself a layout would be deleted without its widgets, so presets_ and
// lists_ should get widgets, not nested layouts.
void clearLayoutNow(QLayout *layout) {
    while (QLayoutItem *item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

} // namespace

SplitTunnelingScreen::SplitTunnelingScreen(VPNProvider &vpn, LanguageProvider &language, std::function<void()> back,
        QWidget *parent)
    : QWidget(parent), vpn_(vpn), language_(language) {
    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setObjectName(QStringLiteral("splitScroll"));
    AppScrollBehavior::apply(scroll);
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("splitContent"));
    content->setStyleSheet(QStringLiteral("QWidget#splitContent{background:#0F172A;}"));
    auto *v = new QVBoxLayout(content);
    v->setContentsMargins(16, 8, 16, 24);
    v->setSpacing(10);

    auto *info = wrapped(language_.getText(QStringLiteral("split_tunneling_desc")),
                         QStringLiteral("background:#172554;color:#BFDBFE;border:1px solid #1D4ED8;"
                                        "border-radius:12px;padding:12px;font-size:13px;"));
    info->setObjectName(QStringLiteral("infoBox"));
    // The key is kept as a bare pointer, so texts_ may hold only string literals or other text
    // that outlives the screen.
    texts_.append({info, "split_tunneling_desc"});
    v->addWidget(info);

    presets_ = new QVBoxLayout;
    v->addLayout(presets_);

    QLabel *heading = ScreenKit::sectionTitle(language_.getText(QStringLiteral("custom_domain")));
    QLabel *desc = wrapped(language_.getText(QStringLiteral("add_domain_desc")), QString::fromLatin1(kMuted));
    texts_.append({heading, "custom_domain"});
    texts_.append({desc, "add_domain_desc"});
    v->addWidget(heading);
    v->addWidget(desc);
    // This row sits outside presets_ and lists_, so a domain being typed survives a rebuild.
    auto *row = new QHBoxLayout;
    input_ = new QLineEdit;
    input_->setObjectName(QStringLiteral("domainInput"));
    input_->setPlaceholderText(QStringLiteral("example.com"));
    input_->setMinimumHeight(42);
    input_->setStyleSheet(QStringLiteral("QLineEdit{background:#1E293B;color:white;border:1px solid #334155;"
                                         "border-radius:10px;padding:0 10px;}"));
    auto *add = new QPushButton(QStringLiteral("+"));
    add->setObjectName(QStringLiteral("addDomain"));
    add->setFixedSize(42, 42);
    add->setStyleSheet(QStringLiteral("QPushButton{background:#3B82F6;color:white;border:none;border-radius:10px;"
                                      "font-size:22px;font-weight:700;padding:0;}"));
    connect(add, &QPushButton::clicked, this, &SplitTunnelingScreen::addDomain);
    connect(input_, &QLineEdit::returnPressed, this, &SplitTunnelingScreen::addDomain);
    row->addWidget(input_, 1);
    row->addWidget(add);
    v->addLayout(row);

    lists_ = new QVBoxLayout;
    lists_->setSpacing(10);
    v->addLayout(lists_);
    v->addStretch();
    scroll->setWidget(content);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The page has to be in the outer layout before findChild() can reach pageTitle, and title_
    // has to be set before the refresh() below, since rebuild() uses it without a null check.
    outer->addWidget(ScreenKit::titledPage(language_.getText(QStringLiteral("split_tunneling_title")), scroll,
                                           std::move(back)));
    // Through its own setText, which sets the tip as well.
    title_ = findChild<ScreenKit::ElidingTitle *>(QStringLiteral("pageTitle"));
    connect(&vpn_, &VPNProvider::changed, this, &SplitTunnelingScreen::refresh);
    connect(&language_, &LanguageProvider::changed, this, &SplitTunnelingScreen::refresh);
    refresh();
}

// shown_ starts empty while the snapshot has four parts, so the constructor's call always
// rebuilds. Changeable provider state that rebuild() reads must be part of this snapshot, or a
// change to it would stay undrawn.
void SplitTunnelingScreen::refresh() {
    const QList<QStringList> shown{{language_.languageCode()}, vpn_.enabledPresets(), vpn_.customDomains(),
                                   vpn_.activeExclusions()};
    if (shown == shown_) {
        return;
    }
    shown_ = shown;
    rebuild();
}

// Trims and lower-cases first, so " Example.COM " is passed on as "example.com". Blank input is
// ignored without a notice; refused input such as "localhost", which has no dot, stays in the
// field for correcting.
void SplitTunnelingScreen::addDomain() {
    const QString domain = input_->text().trimmed().toLower();
    if (domain.isEmpty()) {
        return;
    }
    // the client's configuration takes host names only
    if (domain.contains(QLatin1Char('.')) && !domain.contains(QLatin1Char(' '))
            && !TunnelConfigText::exclusionHostName(domain).isEmpty()) {
        vpn_.addCustomDomain(domain);
        input_->clear();
        return;
    }
    ScreenKit::showNotice(this, language_.getText(QStringLiteral("enter_valid_domain")));
}

void SplitTunnelingScreen::rebuild() {
    for (const auto &[label, key] : texts_) {
        label->setText(language_.getText(QString::fromLatin1(key)));
    }
    title_->setText(language_.getText(QStringLiteral("split_tunneling_title")));
    clearLayoutNow(presets_);
    clearLayoutNow(lists_);
    const QString style = QString::fromLatin1(kMuted);

    // In other languages this column stays empty, but presets already enabled are left as they
    // are; nothing here turns them off.
    if (language_.languageCode() == QStringLiteral("ru")) {
        presets_->addWidget(ScreenKit::sectionTitle(language_.getText(QStringLiteral("popular_services"))));
        presets_->addWidget(wrapped(language_.getText(QStringLiteral("popular_services_desc")), style));
        QVBoxLayout *rows = nullptr;
        QFrame *box = ScreenKit::card(&rows);
        const QList<VPNProvider::ServicePreset> &all = VPNProvider::servicePresets();
        for (qsizetype i = 0; i < all.size(); ++i) {
            const VPNProvider::ServicePreset &preset = all[i];
            auto *line = new QWidget;
            auto *h = new QHBoxLayout(line);
            h->setContentsMargins(4, 6, 4, 6);
            auto *texts = new QVBoxLayout;
            texts->addWidget(wrapped(preset.label, QStringLiteral("color:white;font-size:15px;font-weight:600;")));
            texts->addWidget(wrapped(preset.domains.join(QStringLiteral(", ")), QStringLiteral("color:#94A3B8;font-size:12px;")));
            h->addLayout(texts, 1);
            auto *sw = new ToggleSwitch;
            sw->setObjectName(QStringLiteral("preset:") + preset.label);
            // Set before connecting, so showing the stored state cannot come back as a toggle.
            sw->setChecked(vpn_.enabledPresets().contains(preset.label));
            const QString label = preset.label;
            // Queued, because the call can lead to rebuild(), which deletes this switch; a direct
            // call would do so while the switch is still emitting. togglePreset() gets no target
            // state, so one signal must mean one call.
            connect(sw, &ToggleSwitch::toggled, this, [this, label] { vpn_.togglePreset(label); },
                    Qt::QueuedConnection);
            h->addWidget(sw, 0, Qt::AlignVCenter);
            rows->addWidget(line);
            if (i + 1 < all.size()) {
                auto *divider = new QFrame;
                divider->setFixedHeight(1);
                divider->setStyleSheet(QStringLiteral("background:#334155;"));
                rows->addWidget(divider);
            }
        }
        presets_->addWidget(box);
    }

    if (!vpn_.customDomains().isEmpty()) {
        auto *flow = new ChipFlow;
        flow->setObjectName(QStringLiteral("domainChips"));
        for (const QString &domain : vpn_.customDomains()) {
            auto *chip = new QFrame;
            chip->setObjectName(QStringLiteral("chip"));
            // QLabel is a QFrame too, so without the id the label inside would get its own
            // background and rounded corners.
            chip->setStyleSheet(QStringLiteral("QFrame#chip{background:#1E3A8A;border-radius:14px;}"
                                               "QLabel{color:white;} QPushButton{color:#BFDBFE;border:none;}"));
            auto *h = new QHBoxLayout(chip);
            h->setContentsMargins(12, 4, 6, 4);
            h->addWidget(new QLabel(domain));
            auto *close = new QPushButton(QStringLiteral("✕"));
            close->setObjectName(QStringLiteral("remove:") + domain);
            close->setFlat(true);
            // Queued for the same reason as the switches: removing the domain rebuilds the list
            // and deletes this button.
            connect(close, &QPushButton::clicked, this, [this, domain] { vpn_.removeCustomDomain(domain); },
                    Qt::QueuedConnection);
            h->addWidget(close);
            flow->addChip(chip);
        }
        lists_->addWidget(flow);
    }

    const QStringList active = vpn_.activeExclusions();
    if (!active.isEmpty()) {
        lists_->addWidget(ScreenKit::sectionTitle(language_.getText(QStringLiteral("active_exclusions"))));
        auto *box = wrapped(active.join(QStringLiteral(", ")),
                            QStringLiteral("background:#1E293B;color:#CBD5E1;border-radius:12px;padding:12px;"
                                           "font-family:monospace;font-size:12px;"));
        box->setObjectName(QStringLiteral("activeExclusions"));
        box->setTextInteractionFlags(Qt::TextSelectableByMouse);
        lists_->addWidget(box);
    }
}
