/*
 * Checks the translation table for gaps and the language provider for its default, its fallback
 * and its stored choice. Every test starts without a settings file, and each provider gets its own
 * QSettings on the same path, so a choice can reach a later provider through that file. The lookup
 * rules run against a small table built in the test, which keeps them independent of the real
 * texts.
 */
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "providers/language_provider.h"
#include "providers/language_table.h"

class LanguageProviderTest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QString m_file;

    // Returns a new object on each call, handed over to the provider under test. The shared path
    // is what links them, so init() must have set m_file first.
    std::unique_ptr<QSettings> store() { return std::make_unique<QSettings>(m_file, QSettings::IniFormat); }

private Q_SLOTS:
    // Qt Test runs this before each test function and each data row. Removing the file keeps a
    // language stored by one test from becoming the next one's starting language.
    void init() {
        QVERIFY(m_dir.isValid());
        m_file = m_dir.filePath(QStringLiteral("settings.ini"));
        QFile::remove(m_file);
    }

    // Every key has a text in all eight languages, and the texts with a placeholder keep it.
    void tableComplete() {
        const LanguageTable::Table &table = LanguageTable::table();
        // Equal sizes, together with a text for every listed key below, also rule out table
        // entries that keys() does not list, provided keys() has no duplicates.
        QCOMPARE(table.size(), LanguageTable::keys().size());
        for (const QString &key : LanguageTable::keys()) {
            for (const QString &code : LanguageTable::languageCodes()) {
                // value() gives an empty result for a missing key or language, so a gap fails the
                // next check instead of passing unseen.
                const QString text = table.value(key).value(code);
                QVERIFY2(!text.trimmed().isEmpty(), qPrintable(key + QLatin1Char('/') + code));
                // The English text decides whether a placeholder is required; a translation that
                // lost it would have no place for the query.
                if (table.value(key).value(QStringLiteral("en")).contains(QStringLiteral("{query}"))) {
                    QVERIFY2(text.contains(QStringLiteral("{query}")), qPrintable(key + QLatin1Char('/') + code));
                }
            }
        }
    }

    // The order is the requested language, then English, then the key itself. A text in some third
    // language is not used: "german_only" asked for in Russian returns the key, although a German
    // text exists.
    void lookupFallsBack_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("text");
        QTest::newRow("own text") << QStringLiteral("both") << QStringLiteral("ru") << QStringLiteral("оба");
        QTest::newRow("no Russian text") << QStringLiteral("english_only") << QStringLiteral("ru")
                                         << QStringLiteral("English");
        QTest::newRow("unknown language") << QStringLiteral("both") << QStringLiteral("xx") << QStringLiteral("both en");
        QTest::newRow("no English either") << QStringLiteral("german_only") << QStringLiteral("ru")
                                           << QStringLiteral("german_only");
        QTest::newRow("unknown key") << QStringLiteral("no_such_key") << QStringLiteral("en")
                                     << QStringLiteral("no_such_key");
    }
    void lookupFallsBack() {
        QFETCH(QString, key);
        QFETCH(QString, language);
        QFETCH(QString, text);
        const LanguageTable::Table table = {
                {QStringLiteral("both"), {{QStringLiteral("en"), QStringLiteral("both en")},
                                                 {QStringLiteral("ru"), QStringLiteral("оба")}}},
                {QStringLiteral("english_only"), {{QStringLiteral("en"), QStringLiteral("English")}}},
                {QStringLiteral("german_only"), {{QStringLiteral("de"), QStringLiteral("Deutsch")}}},
        };
        QCOMPARE(LanguageTable::lookup(table, key, language), text);
    }

    void startsInEnglish() {
        LanguageProvider provider(store());
        QCOMPARE(provider.languageCode(), QStringLiteral("en"));
        QCOMPARE(provider.getText(QStringLiteral("disconnected")), QStringLiteral("DISCONNECTED"));
        QCOMPARE(provider.getText(QStringLiteral("not_a_key")), QStringLiteral("not_a_key"));
    }

    void setLanguageStoresAndNotifies() {
        {
            // The inner block destroys this provider before the next one opens the same file, so
            // the second must get the language from storage and not from shared state.
            LanguageProvider provider(store());
            QSignalSpy changed(&provider, &LanguageProvider::changed);
            provider.setLanguage(QStringLiteral("ru"));
            QCOMPARE(changed.size(), 1);
            QCOMPARE(provider.languageCode(), QStringLiteral("ru"));
            QCOMPARE(provider.getText(QStringLiteral("connecting")), QStringLiteral("ПОДКЛЮЧЕНИЕ..."));
        }
        LanguageProvider next(store());
        QCOMPARE(next.languageCode(), QStringLiteral("ru"));
        QCOMPARE(next.getText(QStringLiteral("disconnecting")), QStringLiteral("ОТКЛЮЧЕНИЕ..."));
        // Reads the file without a provider to pin the key's name. Renaming it would lose the
        // language that users have already saved.
        QCOMPARE(QSettings(m_file, QSettings::IniFormat).value(QStringLiteral("app_language")).toString(),
                QStringLiteral("ru"));
    }

    // A code without texts does no harm to the display: each lookup falls back to English.
    void unknownLanguageShowsEnglish() {
        LanguageProvider provider(store());
        provider.setLanguage(QStringLiteral("xx"));
        QCOMPARE(provider.getText(QStringLiteral("nav_settings")), QStringLiteral("Settings"));
    }
};

// No widgets are involved, so a main without a GUI application is enough and the test runs without
// a display.
QTEST_GUILESS_MAIN(LanguageProviderTest)
#include "language_provider_test.moc"
