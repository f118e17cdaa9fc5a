#pragma once

#include <memory>

#include <QObject>
#include <QSettings>
#include <QString>

// The interface language and text lookup. The language is kept in the preference store
// under "app_language"; every change emits changed().
class LanguageProvider : public QObject {
    Q_OBJECT
public:
    static constexpr const char *PREFERENCE_KEY = "app_language";

    /// Reads the stored language ("en" when none is stored). `preferences` is the app's
    /// preference store; the provider keeps it.
    explicit LanguageProvider(std::unique_ptr<QSettings> preferences, QObject *parent = nullptr);

    QString languageCode() const { return m_languageCode; }
    /// The text of `key` in the current language; English when that language has none;
    /// the key itself for a key the table does not know.
    QString getText(const QString &key) const;
    /// Sets, stores and announces the language.
    void setLanguage(const QString &code);

Q_SIGNALS:
    void changed();

private:
    std::unique_ptr<QSettings> m_preferences;
    QString m_languageCode = QStringLiteral("en");
};
