#include <QClipboard>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include "services/app_logger.h"

namespace {

// The report without its time stamp line, which differs between two calls.
QString withoutTimestamp(QString report) {
    return report.remove(QRegularExpression(QStringLiteral("^Timestamp: [^\n]*\n"),
            QRegularExpression::MultilineOption));
}

} // namespace

class AppLoggerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { AppLogger::instance().clear(); }

    void entryFormat_data() {
        QTest::addColumn<int>("call");
        QTest::addColumn<QString>("level");
        QTest::newRow("log default") << 0 << QStringLiteral("INFO");
        QTest::newRow("info") << 1 << QStringLiteral("INFO");
        QTest::newRow("warn") << 2 << QStringLiteral("WARN");
        QTest::newRow("error") << 3 << QStringLiteral("ERROR");
        QTest::newRow("log with level") << 4 << QStringLiteral("DEBUG");
    }
    void entryFormat() {
        QFETCH(int, call);
        QFETCH(QString, level);
        AppLogger &logger = AppLogger::instance();
        QSignalSpy changed(&logger, &AppLogger::changed);
        const QString message = QStringLiteral("tunnel [up] 100%");
        switch (call) {
        case 0: logger.log(message); break;
        case 1: logger.info(message); break;
        case 2: logger.warn(message); break;
        case 3: logger.error(message); break;
        default: logger.log(message, level); break;
        }
        QCOMPARE(changed.size(), 1);
        QCOMPARE(logger.logs().size(), 1);
        const QString entry = logger.logs().first();
        const QRegularExpression form(QStringLiteral("^\\[(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d\\d\\d)\\] \\[%1\\] %2$")
                                              .arg(level, QRegularExpression::escape(message)));
        const QRegularExpressionMatch m = form.match(entry);
        QVERIFY2(m.hasMatch(), qPrintable(entry));
        QVERIFY(m.captured(1).toInt() < 24 && m.captured(2).toInt() < 60 && m.captured(3).toInt() < 61);
    }

    void keepsLastThousandEntries() {
        QLoggingCategory::setFilterRules(QStringLiteral("default.info=false"));
        AppLogger &logger = AppLogger::instance();
        for (int i = 0; i < 1000; ++i) {
            logger.info(QStringLiteral("m%1").arg(i));
        }
        QCOMPARE(logger.logs().size(), 1000);
        QVERIFY(logger.logs().first().endsWith(QStringLiteral("] m0")));
        logger.info(QStringLiteral("m1000"));
        QCOMPARE(logger.logs().size(), 1000);
        QVERIFY(logger.logs().first().endsWith(QStringLiteral("] m1")));
        for (int i = 1001; i < 1500; ++i) {
            logger.info(QStringLiteral("m%1").arg(i));
        }
        QLoggingCategory::setFilterRules(QString());
        const QStringList logs = logger.logs();
        QCOMPARE(logs.size(), 1000);
        QVERIFY(logs.first().endsWith(QStringLiteral("] m500")));
        QVERIFY(logs.last().endsWith(QStringLiteral("] m1499")));
    }

    void clearEmptiesAndNotifies() {
        AppLogger &logger = AppLogger::instance();
        logger.info(QStringLiteral("one"));
        QSignalSpy changed(&logger, &AppLogger::changed);
        logger.clear();
        QCOMPARE(changed.size(), 1);
        QVERIFY(logger.logs().isEmpty());
    }

    void reportWithoutEntriesOrOptionalLines() {
        const QStringList lines = AppLogger::instance().getFormattedLogs(std::nullopt, QStringLiteral("Auto"),
                std::nullopt).split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 9); // eight lines, each ended by LF
        QCOMPARE(lines[0], QStringLiteral("=== PLIVANE VPN DIAGNOSTIC LOGS ==="));
        QVERIFY2(QRegularExpression(QStringLiteral("^Timestamp: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}"))
                         .match(lines[1]).hasMatch(), qPrintable(lines[1]));
        QVERIFY2(QRegularExpression(QStringLiteral("^Platform: linux \\(.+\\)$")).match(lines[2]).hasMatch(),
                qPrintable(lines[2]));
        QCOMPARE(lines[3], QStringLiteral("App Version: 1.0.0 (Build 1)"));
        QCOMPARE(lines[4], QStringLiteral("Protocol: Auto"));
        QCOMPARE(lines[5], QString(33, QLatin1Char('=')));
        QCOMPARE(lines[6], QString());
        QCOMPARE(lines[7], QStringLiteral("(No log entries recorded yet)"));
        QCOMPARE(lines[8], QString());
    }

    void reportWithEntriesServerAndDevice() {
        AppLogger &logger = AppLogger::instance();
        logger.info(QStringLiteral("first"));
        logger.error(QStringLiteral("second"));
        const QString report = logger.getFormattedLogs(QStringLiteral("dev-42"), QStringLiteral("HTTP/3"),
                QStringLiteral("Netherlands — Amsterdam"));
        const QStringList lines = withoutTimestamp(report).split(QLatin1Char('\n'));
        QCOMPARE(lines.mid(2, 4), QStringList({QStringLiteral("App Version: 1.0.0 (Build 1)"),
                                          QStringLiteral("Selected Server: Netherlands — Amsterdam"),
                                          QStringLiteral("Protocol: HTTP/3"), QStringLiteral("Device ID: dev-42")}));
        QCOMPARE(lines.mid(6, 2), QStringList({QString(33, QLatin1Char('=')), QString()}));
        QCOMPARE(lines.mid(8), logger.logs() + QStringList{QString()});
        QVERIFY(!report.contains(QStringLiteral("No log entries")));
    }

    void copyPutsReportOnClipboard() {
        AppLogger &logger = AppLogger::instance();
        logger.warn(QStringLiteral("copied line"));
        logger.copyLogsToClipboard(std::nullopt, QStringLiteral("HTTP/2"), QStringLiteral("Germany"));
        QCOMPARE(withoutTimestamp(QGuiApplication::clipboard()->text()),
                withoutTimestamp(logger.getFormattedLogs(std::nullopt, QStringLiteral("HTTP/2"), QStringLiteral("Germany"))));
    }
};

QTEST_MAIN(AppLoggerTest)
#include "app_logger_test.moc"
