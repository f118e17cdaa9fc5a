#pragma once

#include <QHash>
#include <QList>
#include <QString>

// A country the user can ask a server for: ISO 3166-1 alpha-2 code, flag emoji, whether it
// is among the popular choices, and its name in each interface language.
struct CountryInfo {
    QString code;
    QString flag;
    bool popular = false;
    QHash<QString, QString> names; // language code -> name

    /// The name in `languageCode` (compared in lower case); else the "en" name; else the "ru"
    /// name; else the code.
    QString getLocalizedName(const QString &languageCode) const;

    /// The flag emoji of a two-letter code: its letters as regional-indicator symbols.
    static QString flagOf(const QString &code);

    /// The fixed catalogue of 49 countries, the 17 popular ones first.
    static const QList<CountryInfo> &catalogue();
};
