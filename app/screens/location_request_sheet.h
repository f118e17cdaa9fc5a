#pragma once

#include <optional>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "models/country_info.h"

class BottomSheet;
class FlowLayout;
class LanguageProvider;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class Spinner;
class VPNProvider;
namespace ScreenKit {
class ElidingTitle;
}

// The content of the sheet in which the user asks for a server in a country that has none:
// a search over the country catalogue, popular choices, free text, and a submit button.
// Starts empty each time it is opened.
class LocationRequestSheet : public QWidget {
    Q_OBJECT
public:
    LocationRequestSheet(VPNProvider *vpn, LanguageProvider *language, QWidget *parent = nullptr);

    /// The sheet that holds this content; closed after a request was accepted.
    void setSheet(BottomSheet *sheet) { m_sheet = sheet; }

    /// Whether `country` is listed for `query`: an empty query, or the name in `language`, the
    /// English or Russian name, or the code holding the query (any case).
    static bool matches(const CountryInfo &country, const QString &query, const QString &language);
    /// The catalogue entries listed for `query`, by name in `language`.
    static QList<CountryInfo> listedCountries(const QString &query, const QString &language);

    std::optional<CountryInfo> selected() const { return m_selected; }
    bool isSubmitting() const { return m_submitting; }
    QLineEdit *searchField() const { return m_search; }
    QPushButton *submitButton() const { return m_submit; }
    /// The submit button's padding left and right, in pixels.
    static constexpr int kSubmitSidePadding = 12;
    /// The custom-country button of the not-found block (shown when no entry matches).
    QPushButton *customButton() const { return m_custom; }
    QWidget *popularChips() const { return m_popular; }
    /// The rows of the listed countries, in order; each has the property "code".
    QList<QWidget *> countryRows() const { return m_rows; }

    void selectCountry(const std::optional<CountryInfo> &country);
    /// Sends the request for `name` (trimmed; nothing when empty) with `code` (trimmed, in capitals).
    void submitRequest(const QString &name, const QString &code);

Q_SIGNALS:
    /// A request finished; `accepted` tells whether the backend took it.
    void requestFinished(bool accepted);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuild();
    void rebuildList();
    void showSentDialog(const QString &name);
    /// Sets the submit label, the country's name cut short with "…" where the whole does not fit.
    void fitSubmitLabel();

    VPNProvider *m_vpn;
    LanguageProvider *m_language;
    QPointer<BottomSheet> m_sheet;
    QString m_query;
    std::optional<CountryInfo> m_selected;
    bool m_submitting = false;
    QLineEdit *m_search;
    QWidget *m_popular;
    QLabel *m_popularLabel;
    FlowLayout *m_chips;
    QWidget *m_listHost;
    QVBoxLayout *m_list;
    QList<QWidget *> m_rows;
    QWidget *m_notFound;
    ScreenKit::ElidingTitle *m_notFoundText;
    QPushButton *m_custom;
    ScreenKit::ElidingTitle *m_customText;
    QPushButton *m_submit;
    Spinner *m_submitSpinner;
};
