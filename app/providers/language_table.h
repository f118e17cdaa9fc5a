#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

// The app's texts: key -> language code -> text, for the eight interface languages.
namespace LanguageTable {

using Texts = QHash<QString, QString>;
using Table = QHash<QString, Texts>;

/// "en", "ru", "es", "zh", "de", "fr", "ar", "pt".
const QStringList &languageCodes();
/// Every key, in the table's order.
const QStringList &keys();
/// The built-in table; every key has a text in each language.
const Table &table();

/// The text of `key` in `language`; its English text when that language has none; the key
/// itself when the table has no such key.
QString lookup(const Table &table, const QString &key, const QString &language);

} // namespace LanguageTable
