/*
 * Lets the user choose a country from a filtered list, from popular chips or as free text, and
 * sends a request for it. The search text, the selection and the submitting flag are the state;
 * each change to them is followed by rebuild(), which redraws chips, rows and submit button from
 * it. submitRequest() raises the flag and hands the request to the VPN provider. When the answer
 * comes, it either shows a confirmation over the window and dismisses the sheet, or shows a notice
 * and keeps the choice.
 */
#include "screens/location_request_sheet.h"

#include <algorithm>

#include <QDialog>
#include <QHBoxLayout>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "providers/language_provider.h"
#include "providers/vpn_provider.h"
#include "theme/app_theme.h"
#include "widgets/app_icons.h"
#include "widgets/bottom_sheet.h"
#include "widgets/floating_notice.h"
#include "widgets/labels.h"
#include "widgets/screen_kit.h"
#include "widgets/flow_layout.h"
#include "widgets/search_field.h"
#include "widgets/spinner.h"
#include "widgets/tap_card.h"

namespace {

// Hides the widgets at once, because deleteLater() frees them only when control is back in the
// event loop and until then they would still be seen and take room in their layout. The list is
// emptied here, so it holds no pointer to a widget that is about to go.
void clearLater(QList<QWidget *> &widgets) {
    for (QWidget *w : std::as_const(widgets)) {
        w->hide();
        w->deleteLater();
    }
    widgets.clear();
}

// The confirmation: a framed card in the middle of the window over a dimmed backdrop that
// covers the whole window.
class SentDialog : public QDialog {
public:
    // The Qt::Widget flag makes the dialog a plain child of the window, so it opens no window of
    // its own and its geometry is in the window's coordinates. It deletes itself when closed, and
    // Qt then drops the event filter installed here. The card starts without a layout; the caller
    // has to give it one before place() runs.
    explicit SentDialog(QWidget *window) : QDialog(window) {
        setWindowFlags(Qt::Widget);
        setAttribute(Qt::WA_DeleteOnClose);
        m_card = new QFrame(this);
        m_card->setObjectName(QStringLiteral("sentCard"));
        m_card->setStyleSheet(QStringLiteral("QFrame#sentCard { background: #1E293B; border: 1px solid #334155;"
                                             " border-radius: 20px; }"));
        window->installEventFilter(this);
    }
    QFrame *card() const { return m_card; }
    // The card is at most 360 wide and leaves 24 on each side of a narrow window. A window 400
    // wide gives min(352, 360) = 352 at x = 24; one 1000 wide gives 360 at x = 320. The height is
    // asked of the layout for that width, since wrapped labels grow taller as the card gets
    // narrower.
    void place() {
        setGeometry(parentWidget()->rect());
        const int width = qMin(parentWidget()->width() - 48, 360);
        const int height = m_card->layout()->totalHeightForWidth(width);
        m_card->setGeometry((parentWidget()->width() - width) / 2, (parentWidget()->height() - height) / 2, width, height);
    }

protected:
    // A child widget does not follow its parent's size by itself, so the window's resize events
    // are watched to place the dialog anew. The event still goes on to the base class.
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched == parentWidget() && event->type() == QEvent::Resize) {
            place();
        }
        return QDialog::eventFilter(watched, event);
    }
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.fillRect(rect(), QColor(0, 0, 0, 150));
    }

private:
    QFrame *m_card;
};

} // namespace

// Both sides are lowered first and the query may sit anywhere in the text, so "LAND" would find
// both Poland and Finland, and a two-letter query can hit a code as well as the middle of a name.
bool LocationRequestSheet::matches(const CountryInfo &country, const QString &query, const QString &language) {
    if (query.isEmpty()) {
        return true;
    }
    const QString q = query.toLower();
    return country.getLocalizedName(language).toLower().contains(q)
            || country.getLocalizedName(QStringLiteral("en")).toLower().contains(q)
            || country.getLocalizedName(QStringLiteral("ru")).toLower().contains(q) || country.code.toLower().contains(q);
}

QList<CountryInfo> LocationRequestSheet::listedCountries(const QString &query, const QString &language) {
    QList<CountryInfo> listed;
    for (const CountryInfo &c : CountryInfo::catalogue()) {
        if (matches(c, query, language)) {
            listed.append(c);
        }
    }
    // The stable sort leaves entries with equal names in catalogue order. QString's < compares
    // character codes, so the order does not depend on the system's locale.
    std::stable_sort(listed.begin(), listed.end(), [&](const CountryInfo &a, const CountryInfo &b) {
        return a.getLocalizedName(language) < b.getLocalizedName(language);
    });
    return listed;
}

// Builds the fixed widgets once. The closing rebuild() has to stay last, as it reaches into the
// chips, the list, the submit button and its spinner. The title, description and search hint are
// set only here and keep the language in force at construction.
LocationRequestSheet::LocationRequestSheet(VPNProvider *vpn, LanguageProvider *language, QWidget *parent)
        : QWidget(parent)
        , m_vpn(vpn)
        , m_language(language) {
    setObjectName(QStringLiteral("LocationRequestSheet"));
    const auto text = [this](const char *key) { return m_language->getText(QString::fromLatin1(key)); };
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    auto *titleRow = new QHBoxLayout;
    auto *title = new QLabel(text("request_location_modal_title"), this);
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 800;"));
    title->setWordWrap(true);
    titleRow->addWidget(title, 1);
    auto *close = new QToolButton(this);
    close->setObjectName(QStringLiteral("closeSheet"));
    close->setIcon(AppIcons::icon(AppIcons::Icon::close, AppTheme::textSecondary, 20));
    connect(close, &QToolButton::clicked, this, [this] {
        // The sheet pointer is null until setSheet() is called and becomes null again when the
        // sheet is destroyed.
        if (m_sheet) {
            m_sheet->dismiss();
        }
    });
    titleRow->addWidget(close, 0, Qt::AlignTop);
    layout->addLayout(titleRow);
    auto *desc = new QLabel(text("request_location_modal_desc"), this);
    desc->setWordWrap(true);
    desc->setStyleSheet(QStringLiteral("color: #94A3B8;"));
    layout->addWidget(desc);

    m_search = new SearchField(this);
    m_search->setPlaceholderText(text("search_location"));
    // Each edit filters the list again. The selection stays even when its row is filtered out, so
    // it can still be submitted.
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &t) {
        m_query = t;
        rebuild();
    });
    layout->addWidget(m_search);

    m_popular = new QWidget(this);
    m_popular->setObjectName(QStringLiteral("popular"));
    auto *popularLayout = new QVBoxLayout(m_popular);
    popularLayout->setContentsMargins(0, 0, 0, 0);
    m_popularLabel = new QLabel(text("popular_choices"), m_popular);
    m_popularLabel->setStyleSheet(QStringLiteral("color: #94A3B8; font-size: 12px; font-weight: 600;"));
    popularLayout->addWidget(m_popularLabel);
    auto *chipsHost = new QWidget(m_popular);
    m_chips = new FlowLayout(chipsHost, 6);
    const QString lang = m_language->languageCode();
    for (const CountryInfo &c : CountryInfo::catalogue()) {
        if (!c.popular) {
            continue;
        }
        auto *chip = new QPushButton(c.flag + QLatin1Char(' ') + c.getLocalizedName(lang), chipsHost);
        chip->setObjectName(QStringLiteral("chip"));
        // rebuild() finds the chip of the selected country by this property.
        chip->setProperty("code", c.code);
        chip->setCheckable(true);
        // a pill: the radius is half the height
        chip->setFixedHeight(30);
        chip->setStyleSheet(QStringLiteral(
                "QPushButton { background: #334155; border-radius: 15px; padding: 0 12px; font-weight: 500; }"
                "QPushButton:checked { background: #3B82F6; }"));
        // A checkable button has already flipped when clicked arrives: a first click reports true
        // and selects the country, a second one reports false and clears the selection.
        connect(chip, &QPushButton::clicked, this, [this, c](bool checked) {
            selectCountry(checked ? std::optional<CountryInfo>(c) : std::nullopt);
        });
        m_chips->addWidget(chip);
    }
    popularLayout->addWidget(chipsHost);
    layout->addWidget(m_popular);

    auto *divider = new QFrame(this);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: rgba(255,255,255,0.08);"));
    layout->addWidget(divider);

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    m_listHost = new QWidget(scroll);
    m_list = new QVBoxLayout(m_listHost);
    m_list->setContentsMargins(0, 0, 0, 0);
    m_list->setSpacing(4);
    // The not-found block lives in the same layout as the rows and is only shown or hidden, while
    // the rows are made anew on each rebuild.
    m_notFound = new QWidget(m_listHost);
    m_notFound->setObjectName(QStringLiteral("notFound"));
    auto *nf = new QVBoxLayout(m_notFound);
    nf->addWidget(Labels::icon(AppIcons::Icon::searchWorld, AppTheme::textSecondary, 48, m_notFound), 0, Qt::AlignHCenter);
    m_notFoundText = new ScreenKit::ElidingTitle(QString(), m_notFound);
    m_notFoundText->setObjectName(QStringLiteral("notFoundText"));
    m_notFoundText->setAlignment(Qt::AlignCenter);
    nf->addWidget(m_notFoundText);
    // The label holds the query, cut to the button's width.
    m_custom = new QPushButton(m_notFound);
    m_custom->setObjectName(QStringLiteral("customCountry"));
    auto *customRow = new QHBoxLayout(m_custom);
    customRow->setContentsMargins(18, 0, 18, 0);
    m_customText = new ScreenKit::ElidingTitle(QString(), m_custom);
    m_customText->setObjectName(QStringLiteral("customCountryText"));
    m_customText->setAlignment(Qt::AlignCenter);
    // The label covers the button's face; without this it would receive the mouse events meant for
    // the button.
    m_customText->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_customText->setStyleSheet(QStringLiteral("color: white; font-weight: 600;"));
    customRow->addWidget(m_customText);
    // Free text has no catalogue entry behind it, so it goes out under the code OTHER. The query
    // is read at the moment of the click.
    connect(m_custom, &QPushButton::clicked, this, [this] { submitRequest(m_query, QStringLiteral("OTHER")); });
    nf->addWidget(m_custom);
    m_list->addWidget(m_notFound);
    // Takes the spare height, so that a short list stays at the top.
    m_list->addStretch();
    scroll->setWidget(m_listHost);
    AppScrollBehavior::apply(scroll);
    layout->addWidget(scroll, 1);

    m_submit = new QPushButton(this);
    m_submit->setObjectName(QStringLiteral("submitRequest"));
    m_submit->setFixedHeight(50);
    m_submit->setStyleSheet(QStringLiteral("padding: 0 %1px;").arg(kSubmitSidePadding));
    // The spinner is a child of the button but in no layout; rebuild() centres it by hand.
    m_submitSpinner = new Spinner(22, 2.5, Qt::white, m_submit);
    m_submitSpinner->hide();
    connect(m_submit, &QPushButton::clicked, this, [this] {
        if (m_selected) {
            // The name is sent in the current language, with the catalogue code beside it.
            submitRequest(m_selected->getLocalizedName(m_language->languageCode()), m_selected->code);
        }
    });
    layout->addWidget(m_submit);
    rebuild();
}

// An empty optional clears the choice, which also disables the submit button.
void LocationRequestSheet::selectCountry(const std::optional<CountryInfo> &country) {
    m_selected = country;
    rebuild();
}

// Brings the widgets in line with the query, the selection and the submitting flag. It may run at
// any time after construction and changes none of the three.
void LocationRequestSheet::rebuild() {
    m_popular->setVisible(m_query.isEmpty());
    for (int i = 0; i < m_chips->count(); ++i) {
        auto *chip = qobject_cast<QPushButton *>(m_chips->itemAt(i)->widget());
        // setChecked() does not emit clicked, so syncing the chips cannot call selectCountry()
        // again. At most the chips with the selected code end up checked, even when the choice
        // came from a row.
        chip->setChecked(m_selected && chip->property("code").toString() == m_selected->code);
    }
    rebuildList();
    m_submit->setEnabled(m_selected.has_value() && !m_submitting);
    // While a request is out, the label gives way to the spinner.
    if (m_submitting) {
        m_submit->setText(QString());
        m_submitSpinner->move((m_submit->width() - m_submitSpinner->width()) / 2,
                (m_submit->height() - m_submitSpinner->height()) / 2);
    } else {
        fitSubmitLabel();
    }
    m_submitSpinner->setVisible(m_submitting);
}

void LocationRequestSheet::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // The room for the name depends on the button's width, so the label is fitted again. During a
    // request the text has to stay empty, or it would show behind the spinner.
    if (!m_submitting) {
        fitSubmitLabel();
    }
}

// The label is built from a head, the name and a tail, and only the name gives way, so the button
// text, the flag and the closing bracket stay readable. The tooltip carries the full name; with no
// selection it is cleared.
void LocationRequestSheet::fitSubmitLabel() {
    const QString base = m_language->getText(QStringLiteral("submit_request_btn"));
    if (!m_selected) {
        m_submit->setText(base);
        m_submit->setToolTip(QString());
        return;
    }
    const QString head = base + QStringLiteral(" (") + m_selected->flag + QLatin1Char(' ');
    const QString name = m_selected->getLocalizedName(m_language->languageCode());
    const QString tail = QStringLiteral(")");
    // A font from a style sheet takes effect only on polishing; measuring before that could use
    // the wrong font.
    m_submit->ensurePolished();
    const QFontMetrics metrics(m_submit->font());
    // The style's side padding, and a little room for the frame.
    const int room = m_submit->width() - 2 * kSubmitSidePadding - 4;
    const int nameRoom = room - metrics.horizontalAdvance(head) - metrics.horizontalAdvance(tail);
    // The whole label is measured first, so a name that fits is never cut. On a very narrow button
    // the room for the name can be negative, hence the floor of 0.
    const QString shown = metrics.horizontalAdvance(head + name + tail) <= room
            ? name
            : metrics.elidedText(name, Qt::ElideRight, std::max(0, nameRoom));
    m_submit->setText(head + shown + tail);
    m_submit->setToolTip(head + name + tail);
}

// Replaces the rows with one per listed country and shows the not-found block when there are none.
// Selection is compared by code, so it survives the change of rows.
void LocationRequestSheet::rebuildList() {
    // A row's click may have started this rebuild: old rows are deleted later.
    clearLater(m_rows);
    const QString lang = m_language->languageCode();
    const QList<CountryInfo> listed = listedCountries(m_query, lang);
    int at = 0;
    for (const CountryInfo &c : listed) {
        const bool selected = m_selected && m_selected->code == c.code;
        auto *row = new TapCard(m_listHost);
        row->setObjectName(QStringLiteral("countryRow"));
        row->setProperty("code", c.code);
        row->setStyleSheet(QStringLiteral("TapCard { background: transparent; border: none; }"));
        auto *h = new QHBoxLayout(row);
        h->setContentsMargins(6, 6, 6, 6);
        auto *flag = new QLabel(c.flag, row);
        flag->setStyleSheet(QStringLiteral("font-size: 24px;"));
        h->addWidget(flag);
        auto *names = new QVBoxLayout;
        names->setSpacing(0);
        auto *name = new QLabel(c.getLocalizedName(lang), row);
        name->setStyleSheet(selected ? QStringLiteral("font-weight: 700;") : QString());
        names->addWidget(name);
        if (lang != QStringLiteral("en")) {
            auto *english = new QLabel(c.getLocalizedName(QStringLiteral("en")), row);
            english->setStyleSheet(QStringLiteral("color: #94A3B8; font-size: 11px;"));
            names->addWidget(english);
        }
        h->addLayout(names, 1);
        h->addWidget(Labels::icon(selected ? AppIcons::Icon::checkCircle : AppIcons::Icon::emptyCircle,
                selected ? AppTheme::primary : QColor(255, 255, 255, 60), 22, row));
        // The entry is captured by value, because the list it comes from ends with this call.
        // Unlike a chip, a row clicked twice stays selected.
        connect(row, &TapCard::clicked, this, [this, c] { selectCountry(c); });
        // Counting up from 0 puts the new rows, in order, ahead of old rows awaiting deletion, the
        // not-found block and the stretch.
        m_list->insertWidget(at++, row);
        // A child made after its parent is on screen starts hidden.
        row->show();
        m_rows.append(row);
    }
    m_notFound->setVisible(listed.isEmpty());
    if (listed.isEmpty()) {
        // Only the query is cut: the words around it stay in view.
        auto show = [this](ScreenKit::ElidingTitle *label, const QString &key) {
            const QString pattern = m_language->getText(key);
            // The marker is 7 characters long, hence at + 7 below. In the pattern Request
            // "{query}" it starts at 9: left(9) is the text up to and including the first quote,
            // mid(16) the closing quote. A translation without the marker is shown as it is.
            const qsizetype at = pattern.indexOf(QStringLiteral("{query}"));
            if (at < 0) {
                label->setText(pattern);
            } else {
                label->setText(pattern.left(at), m_query, pattern.mid(at + 7));
            }
        };
        show(m_notFoundText, QStringLiteral("country_not_found"));
        show(m_customText, QStringLiteral("request_custom_country_btn"));
        // The label lets the mouse through and cannot show a tooltip itself, so the button takes
        // it over.
        m_custom->setToolTip(m_customText->toolTip());
    }
}

// Sets the submitting state before the provider is called, so the spinner shows from the start.
// The callback clears it for both outcomes and emits requestFinished last. A blank name ends here,
// without a request and without the signal.
void LocationRequestSheet::submitRequest(const QString &name, const QString &code) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) {
        return;
    }
    m_submitting = true;
    rebuild();
    // The widget may be destroyed before the answer arrives; the guarded pointer then reads null
    // and the callback does nothing.
    QPointer<LocationRequestSheet> self(this);
    m_vpn->requestLocation(trimmed, code.trimmed().toUpper(), [self, name](bool accepted) {
        if (!self) {
            return;
        }
        self->m_submitting = false;
        self->rebuild();
        if (accepted) {
            // The confirmation belongs to the window and not to this widget, so dismissing the
            // sheet afterwards does not take it along.
            self->showSentDialog(name);
            if (self->m_sheet) {
                self->m_sheet->dismiss();
            }
        } else {
            // The sheet stays open with its choice, so the user can send again.
            FloatingNotice::show(self, self->m_language->getText(QStringLiteral("location_request_failed")), AppTheme::red);
        }
        Q_EMIT self->requestFinished(accepted);
    });
}

// Fills the card and shows it without blocking; the caller goes on at once.
void LocationRequestSheet::showSentDialog(const QString &name) {
    auto *dialog = new SentDialog(window());
    dialog->setObjectName(QStringLiteral("locationRequestSent"));
    QFrame *card = dialog->card();
    auto *v = new QVBoxLayout(card);
    v->setContentsMargins(24, 24, 24, 20);
    v->setSpacing(12);
    v->addWidget(Labels::icon(AppIcons::Icon::checkCircle, AppTheme::secondary, 56, card), 0, Qt::AlignHCenter);
    auto *title = new QLabel(m_language->getText(QStringLiteral("location_request_sent_title")), card);
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 800;"));
    v->addWidget(title);
    // The name as typed, on one line cut to the card.
    auto *sentName = new ScreenKit::ElidingTitle(name, card);
    sentName->setObjectName(QStringLiteral("sentName"));
    sentName->setAlignment(Qt::AlignCenter);
    sentName->setStyleSheet(QStringLiteral("color: #CBD5E1;"));
    v->addWidget(sentName);
    auto *body = new QLabel(m_language->getText(QStringLiteral("location_request_sent_desc")), card);
    body->setObjectName(QStringLiteral("body"));
    body->setAlignment(Qt::AlignCenter);
    body->setWordWrap(true);
    body->setStyleSheet(QStringLiteral("color: #CBD5E1;"));
    v->addWidget(body);
    auto *ok = new QPushButton(QStringLiteral("OK"), card);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setMinimumHeight(44);
    // Accepting closes the dialog, which then deletes itself.
    connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    v->addWidget(ok);
    // The layout has to be complete here, since the card's height is computed from it.
    dialog->place();
    dialog->show();
    // As a child widget it shares the window with its siblings and has to be lifted above them.
    dialog->raise();
    ok->setFocus();
}
