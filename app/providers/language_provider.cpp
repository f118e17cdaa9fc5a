/*
 * Holds the interface language in memory and in the preference store, and answers text lookups by
 * handing that language to the shared table.
 */
#include "providers/language_provider.h"

#include "providers/language_table.h"

LanguageProvider::LanguageProvider(std::unique_ptr<QSettings> preferences, QObject *parent)
        : QObject(parent)
        , m_preferences(std::move(preferences)) {
    const QString stored = m_preferences->value(QLatin1StringView(PREFERENCE_KEY)).toString();
    // An empty stored value counts as none, so the member's default stays.
    if (!stored.isEmpty()) {
        m_languageCode = stored;
    }
}

QString LanguageProvider::getText(const QString &key) const {
    return LanguageTable::lookup(LanguageTable::table(), key, m_languageCode);
}

void LanguageProvider::setLanguage(const QString &code) {
    m_languageCode = code;
    m_preferences->setValue(QLatin1StringView(PREFERENCE_KEY), code);
    m_preferences->sync();
    Q_EMIT changed();
}
