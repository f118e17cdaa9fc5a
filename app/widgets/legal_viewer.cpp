/*
 * Builds the privacy, terms and support sheets on ScreenKit::BottomSheet and opens web pages
 * through xdg-open. The legal bodies exist in Russian and English only, so the language is first
 * reduced to that choice; the sections are then made as title and body pairs, which one shared
 * function turns into a scrolling sheet. Strings such as the browser button's go through the
 * language provider instead. A sheet is filled completely before it is presented, and its labels
 * are not refreshed if the language changes while it is open.
 */
#include "widgets/legal_viewer.h"

#include <QClipboard>
#include <QDebug>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "providers/language_provider.h"
#include "providers/language_table.h"
#include "services/build_settings.h"
#include "theme/app_theme.h"
#include "widgets/screen_kit.h"

namespace LegalViewerHelper {

namespace {

using Section = std::pair<QString, QString>;

// Joins base address, path and query as plain strings, so the path must bring its own leading
// slash. "/privacy.html" with "ru" gives the backend address followed by "/privacy.html?lang=ru".
// Going through QUrlQuery escapes characters in the code that a query cannot hold.
QString pageUrl(const QString &path, const QString &languageCode) {
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("lang"), languageCode);
    return BuildSettings::defaultBackendUrl() + path + QLatin1Char('?') + q.toString(QUrl::FullyEncoded);
}

// Case does not matter, but the whole code must match: "RU" counts as Russian, while "ru-RU" does
// not and gets the English texts.
bool russian(const LanguageProvider &language) { return language.languageCode().toLower() == QStringLiteral("ru"); }

/// The title of a legal text in the language of its body: Russian or English.
QString legalTitle(const LanguageProvider &language, const QString &key) {
    // The table is asked directly with one of the two body languages rather than through
    // language.getText(). With the interface set to "de" the title is looked up as "en", so it
    // matches the English sections below it.
    return LanguageTable::lookup(LanguageTable::table(), key, russian(language) ? QStringLiteral("ru") : QStringLiteral("en"));
}

// Shared by the last section of both legal texts, so a changed address or handle shows up in each.
// The Telegram line is added for Russian only, as the Telegram card is in the support sheet.
QString contactBody(bool ru) {
    QString body = QStringLiteral("Email: ") + supportEmail();
    if (ru) {
        body += QStringLiteral("\nTelegram: @") + supportBotHandle();
    }
    return body;
}

// The section numbers are part of the literal titles. Inserting or removing a section means
// renumbering the later ones by hand, in the Russian list and the English one alike.
QList<Section> privacySections(bool ru) {
    if (ru) {
        return {
            {QStringLiteral("1. Сбор и использование данных"),
             QStringLiteral("Сервис Plivane VPN обрабатывает минимально необходимый объем технических данных: анонимный "
                            "идентификатор устройства (Device ID) для валидации периода подписки и суммарный объем "
                            "использованного трафика для предотвращения перегрузки серверов.")},
            {QStringLiteral("2. Что мы никогда не собираем"),
             QStringLiteral("• Историю посещенных сайтов и сетевых адресов (URL).\n"
                            "• Содержимое сетевых пакетов и передаваемые файлы.\n"
                            "• IP-адреса назначения и персональную переписку.\n"
                            "• Исходный реальный IP-адрес пользователя после отключения.")},
            {QStringLiteral("3. Шифрование и безопасность"),
             QStringLiteral("Все данные передаются через стойкие алгоритмы шифрования с использованием протоколов TLS 1.3, "
                            "HTTP/2 и HTTP/3, надежно маскируя трафик от анализа и блокировок провайдерами.")},
            {QStringLiteral("4. Системные разрешения"),
             QStringLiteral("Разрешение Android/iOS VpnService запрашивается исключительно для маршрутизации трафика через "
                            "защищенный VPN-туннель.")},
            {QStringLiteral("5. Контакты службы поддержки"), contactBody(true)},
        };
    }
    // Reached for every language other than Russian, not just for English.
    return {
        {QStringLiteral("1. Information We Process"),
         QStringLiteral("Plivane VPN processes only minimal non-identifiable technical data: anonymous Device ID to "
                        "validate subscriptions and aggregated bandwidth volume to balance node traffic.")},
        {QStringLiteral("2. What We Never Collect"),
         QStringLiteral("• Websites, domains, or URLs visited.\n"
                        "• Transmitted data content, messages, or files.\n"
                        "• Destination IP addresses or your source IP after disconnect.")},
        {QStringLiteral("3. Security & Encryption"),
         QStringLiteral("All tunnel traffic is protected by advanced cryptographic protocols (TLS 1.3, HTTP/2, HTTP/3) "
                        "preventing ISP interception and inspection.")},
        {QStringLiteral("4. System Permissions"),
         QStringLiteral("The standard VpnService permission is used exclusively to route network traffic securely "
                        "through the encrypted tunnel.")},
        {QStringLiteral("5. Support Contact"), contactBody(false)},
    };
}

// Same shape as privacySections(): list order is display order, and the two languages are separate
// lists that have to be edited together.
QList<Section> termsSections(bool ru) {
    if (ru) {
        return {
            {QStringLiteral("1. Пользовательское соглашение"),
             QStringLiteral("Используя Plivane VPN, вы соглашаетесь с настоящими условиями. Сервис предоставляет "
                            "защищенное подключение к сети на период действия вашего ключа.")},
            {QStringLiteral("2. Правила использования"),
             QStringLiteral("Сервис можно использовать только в законных целях. Запрещены распространение вредоносного "
                            "ПО, DDoS-атаки, сканирование портов и рассылка спама.")},
            {QStringLiteral("3. Ограничение ответственности"),
             QStringLiteral("Сервис предоставляется «как есть». Мы не несем ответственности за сбои в работе сети вашего "
                            "провайдера.")},
            {QStringLiteral("4. Контакты службы поддержки"), contactBody(true)},
        };
    }
    return {
        {QStringLiteral("1. Service Agreement"),
         QStringLiteral("By using Plivane VPN you accept these terms. The service provides a protected network "
                        "connection for the period your key is valid.")},
        {QStringLiteral("2. Acceptable Use Policy"),
         QStringLiteral("The service may be used for lawful purposes only. Malware distribution, DDoS attacks, port "
                        "scanning and unsolicited spam are forbidden.")},
        {QStringLiteral("3. Limitation of Liability"),
         QStringLiteral("The service is provided as is. We are not liable for outages of your network provider.")},
        {QStringLiteral("4. Support Contact"), contactBody(false)},
    };
}

// The label has no parent yet; it gets one when the layout it is added to belongs to a widget.
// Word wrap makes its height depend on its width, which BottomSheet::place() takes into account
// when it measures a short sheet.
QLabel *label(const QString &text, const QString &style) {
    auto *l = new QLabel(text);
    l->setWordWrap(true);
    l->setStyleSheet(style);
    return l;
}

// Returns a layout without a parent, which the caller must add to the sheet's body; that step also
// makes the title and button children of the sheet's panel.
QHBoxLayout *titleRow(ScreenKit::BottomSheet *sheet, const QString &title) {
    auto *h = new QHBoxLayout;
    auto *t = label(title, QStringLiteral("color:white;font-size:20px;font-weight:700;"));
    t->setObjectName(QStringLiteral("sheetTitle"));
    auto *close = new QPushButton(QStringLiteral("✕"));
    close->setObjectName(QStringLiteral("closeSheet"));
    close->setFlat(true);
    close->setStyleSheet(QStringLiteral("color:#94A3B8;font-size:18px;border:none;"));
    // Closing also deletes the sheet, since BottomSheet sets WA_DeleteOnClose, so a pointer kept
    // from one of the show functions is dangling afterwards.
    QObject::connect(close, &QPushButton::clicked, sheet, &QWidget::close);
    // The stretch gives the title all spare width and so keeps the close button at the right edge.
    h->addWidget(t, 1);
    h->addWidget(close);
    return h;
}

QWidget *buildLegalSection(const QString &title, const QString &body) {
    auto *w = new QWidget;
    auto *v = new QVBoxLayout(w);
    v->setContentsMargins(0, 6, 0, 6);
    v->addWidget(label(title, QStringLiteral("color:white;font-size:15px;font-weight:700;")));
    v->addWidget(label(body, QStringLiteral("color:#CBD5E1;font-size:13px;")));
    return w;
}

// Parts are added in the order they appear: title row, optional banner, scrolling sections,
// browser button. The sheet is a tall one, so its height follows the window and long texts scroll
// inside it.
ScreenKit::BottomSheet *legalSheet(QWidget *context, LanguageProvider &language, const QString &titleKey,
        const QString &banner, const QList<Section> &sections, QString url) {
    auto *sheet = new ScreenKit::BottomSheet(context, true);
    sheet->body()->addLayout(titleRow(sheet, legalTitle(language, titleKey)));
    // The terms sheet passes an empty string here and so has no banner.
    if (!banner.isEmpty()) {
        auto *b = label(QStringLiteral("🛡  ") + banner,
                        QStringLiteral("background:#064E3B;color:#A7F3D0;border:1px solid #10B981;border-radius:12px;"
                                       "padding:10px;font-size:13px;"));
        b->setObjectName(QStringLiteral("zeroLogsBanner"));
        sheet->body()->addWidget(b);
    }
    auto *scroll = new QScrollArea;
    // Lets the inner widget follow the viewport's width, so the sections wrap to it instead of
    // keeping a width of their own and scrolling sideways.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Both the area and the widget inside it are made transparent, so that the sheet's dark panel
    // shows through behind the light text.
    scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;} QScrollArea > QWidget > QWidget{background:transparent;}"));
    scroll->setObjectName(QStringLiteral("legalScroll"));
    AppScrollBehavior::apply(scroll);
    auto *inner = new QWidget;
    auto *v = new QVBoxLayout(inner);
    v->setContentsMargins(0, 0, 0, 0);
    for (const Section &s : sections) {
        v->addWidget(buildLegalSection(s.first, s.second));
    }
    // Takes up the spare height when the sections are shorter than the viewport; otherwise they
    // would be spread apart.
    v->addStretch();
    scroll->setWidget(inner);
    // Only the scroll area stretches, so the title above and the button below stay in view while
    // the text scrolls.
    sheet->body()->addWidget(scroll, 1);
    auto *open = new QPushButton(language.getText(QStringLiteral("open_browser_btn")));
    open->setObjectName(QStringLiteral("openInBrowser"));
    open->setMinimumHeight(44);
    open->setStyleSheet(QStringLiteral("QPushButton{color:#60A5FA;background:transparent;border:1px solid #3B82F6;"
                                       "border-radius:10px;font-weight:600;}"));
    // The address is moved into the lambda, which needs its own copy because the click comes long
    // after this function has returned.
    QObject::connect(open, &QPushButton::clicked, sheet, [url = std::move(url)] { openUrl(url); });
    sheet->body()->addWidget(open);
    sheet->present();
    return sheet;
}

// The action button arrives already styled and connected; the card only places it at the right and
// takes it over as a child. The texts get the stretch, so long subtitles wrap before the button is
// squeezed.
QFrame *contactCard(const QString &icon, const QString &title, const QString &subtitle, QPushButton *action) {
    QVBoxLayout *rows = nullptr;
    // card() creates the layout together with the frame and hands it back through the pointer, so
    // rows is set from here on.
    QFrame *c = ScreenKit::card(&rows);
    auto *h = new QHBoxLayout;
    h->addWidget(label(icon, QStringLiteral("font-size:22px;")));
    auto *texts = new QVBoxLayout;
    texts->addWidget(label(title, QStringLiteral("color:white;font-size:15px;font-weight:700;")));
    texts->addWidget(label(subtitle, QStringLiteral("color:#94A3B8;font-size:13px;")));
    h->addLayout(texts, 1);
    h->addWidget(action);
    rows->addLayout(h);
    return c;
}

} // namespace

// The contact details are defined once here; the legal texts, the support cards, the clipboard and
// the bot link all read them from these functions.
QString supportEmail() { return QStringLiteral("support@plivane.net"); }
QString supportBotHandle() { return QStringLiteral("plivane_support_bot"); }
QString supportBotLink() { return QStringLiteral("https://t.me/") + supportBotHandle(); }

ScreenKit::BottomSheet *showPrivacyPolicy(QWidget *context, LanguageProvider &language) {
    // Decided once, so that banner and sections cannot end up in different languages.
    const bool ru = russian(language);
    const QString banner = ru ? QStringLiteral("Строгая политика No-Logs: Мы не отслеживаем и не сохраняем историю вашей "
                                               "активности, DNS-запросы и сетевой трафик.")
                              : QStringLiteral("Strict Zero-Logs Policy: We never log, track, or share your browsing "
                                               "history, DNS queries, or transmitted data.");
    // The page address gets the actual language code, not the Russian or English choice. With "de"
    // the sheet shows English text while the browser is sent to "?lang=de".
    return legalSheet(context, language, QStringLiteral("privacy_policy"), banner, privacySections(ru),
                      getPrivacyPolicyUrl(language.languageCode().toLower()));
}

ScreenKit::BottomSheet *showTermsOfService(QWidget *context, LanguageProvider &language) {
    return legalSheet(context, language, QStringLiteral("terms_of_service"), QString(), termsSections(russian(language)),
                      getTermsOfServiceUrl(language.languageCode().toLower()));
}

// Uses a short sheet, whose panel is only as high as its content. Russian users get a Telegram
// card above the email card, the others just the email card.
ScreenKit::BottomSheet *showSupportSheet(QWidget *context, LanguageProvider &language) {
    const bool ru = russian(language);
    auto *sheet = new ScreenKit::BottomSheet(context, false);
    QVBoxLayout *b = sheet->body();
    auto *icon = label(QStringLiteral("🎧"), QStringLiteral("font-size:40px;"));
    icon->setAlignment(Qt::AlignCenter);
    b->addWidget(icon);
    auto *title = label(language.getText(QStringLiteral("support_dialog_title")),
                        QStringLiteral("color:white;font-size:20px;font-weight:700;"));
    title->setObjectName(QStringLiteral("sheetTitle"));
    title->setAlignment(Qt::AlignCenter);
    b->addWidget(title);
    auto *priority = label(QStringLiteral("24/7 Priority Support"), QStringLiteral("color:#10B981;font-weight:600;"));
    priority->setAlignment(Qt::AlignCenter);
    b->addWidget(priority);
    auto *desc = label(language.getText(QStringLiteral("support_dialog_desc")), QStringLiteral("color:#94A3B8;"));
    desc->setAlignment(Qt::AlignCenter);
    b->addWidget(desc);
    if (ru) {
        auto *write = new QPushButton(QStringLiteral("Написать"));
        write->setObjectName(QStringLiteral("telegramButton"));
        write->setStyleSheet(QStringLiteral("QPushButton{background:#3B82F6;color:white;border:none;border-radius:8px;"
                                            "padding:8px 12px;font-weight:600;}"));
        // The sheet is the connection's context, so the handler goes away together with it.
        QObject::connect(write, &QPushButton::clicked, sheet, [] { openUrl(supportBotLink()); });
        QFrame *tg = contactCard(QStringLiteral("✈"), QStringLiteral("Telegram Поддержка"),
                                 QStringLiteral("@") + supportBotHandle(), write);
        // Cards from contactCard() share one object name; this property is what tells the two
        // apart.
        tg->setProperty("contact", QStringLiteral("telegram"));
        b->addWidget(tg);
    }
    auto *copy = new QPushButton(QStringLiteral("📋"));
    copy->setObjectName(QStringLiteral("copyEmail"));
    copy->setToolTip(QStringLiteral("Copy Email"));
    copy->setStyleSheet(QStringLiteral("QPushButton{color:#60A5FA;border:none;font-size:20px;padding:6px;}"));
    // The provider is captured by reference and read at the click, so it must outlive the sheet.
    // The notice is attached to the top-level window rather than to the sheet, so closing the
    // sheet does not cut its 2000 ms short.
    QObject::connect(copy, &QPushButton::clicked, sheet, [sheet, &language] {
        QGuiApplication::clipboard()->setText(supportEmail());
        // over the sheet, where the user looks
        ScreenKit::showNotice(sheet, language.getText(QStringLiteral("copied_to_clipboard")),
                              QColor::fromRgba(ScreenKit::kBlue), 2000);
    });
    QFrame *mail = contactCard(QStringLiteral("✉"), ru ? QStringLiteral("Email Поддержка")
                                                         : QStringLiteral("Official Support Email"),
                               supportEmail(), copy);
    mail->setProperty("contact", QStringLiteral("email"));
    b->addWidget(mail);
    // Comes last, because showing the sheet measures its content to find the panel's height.
    sheet->present();
    return sheet;
}

void openUrl(const QString &address) {
    // The address is passed as one argument without a shell, so characters such as "&" need no
    // quoting. The result only tells whether xdg-open could be started; if it fails later, for
    // instance because no browser is set up, nothing is logged here.
    if (!QProcess::startDetached(QStringLiteral("xdg-open"), {address})) {
        qDebug().noquote() << QStringLiteral("Error opening URL on Linux: ") + QStringLiteral("could not start xdg-open");
    }
}

// Takes the code as given and does not lowercase it; the sheets do that before calling.
QString getPrivacyPolicyUrl(const QString &languageCode) {
    return pageUrl(QStringLiteral("/privacy.html"), languageCode);
}

QString getTermsOfServiceUrl(const QString &languageCode) {
    return pageUrl(QStringLiteral("/terms.html"), languageCode);
}

} // namespace LegalViewerHelper
