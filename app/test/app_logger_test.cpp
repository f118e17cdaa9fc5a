/*
 * Drives the app's shared logger through its public calls and checks what comes out: the stored
 * entries, the change signal, the console text, the formatted report and the clipboard copy. The
 * escaping and cutting helpers in LogText are also checked directly with tables of input and
 * expected output. The logger is a single instance for the whole process, so each test starts by
 * emptying it and then counts entries from zero. Logging filter rules and the message handler are
 * process-wide too, and a test that changes them puts them back before its remaining checks.
 */
#include <QClipboard>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include "services/app_logger.h"
#include "services/log_text.h"

namespace {

// A message handler is a plain function pointer, so the lambda installed below cannot capture a
// local list. The static list gives it somewhere to write that the test can read afterwards.
QStringList &consoleLines() {
    static QStringList lines;
    return lines;
}

// The report without its time stamp line, which differs between two calls.
QString withoutTimestamp(QString report) {
    // The multiline option lets ^ match at the second line, where the stamp stands. The pattern
    // also takes the line's LF, so no blank line stays behind and every later line moves up by one
    // index.
    return report.remove(QRegularExpression(QStringLiteral("^Timestamp: [^\n]*\n"),
            QRegularExpression::MultilineOption));
}

} // namespace

class AppLoggerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs this before each test function and each data row. Without it, entries left by
    // an earlier test would break the checks that expect exactly one entry.
    void init() { AppLogger::instance().clear(); }

    void entryFormat_data() {
        // The number picks the logger call in the switch of entryFormat(); 4 reaches the default
        // branch, the one call that passes its level explicitly.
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
        // Created after init() has cleared the logger, so the signal from that clear is not
        // counted and one entry must give exactly one signal.
        QSignalSpy changed(&logger, &AppLogger::changed);
        // The brackets and the percent sign check that message text is neither taken for entry
        // structure nor for a format placeholder. They are also why the expected pattern has to
        // escape it.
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
        // The pattern only proves two digits per field, so the ranges are checked here; a seconds
        // value of 60 is accepted.
        QVERIFY(m.captured(1).toInt() < 24 && m.captured(2).toInt() < 60 && m.captured(3).toInt() < 61);
    }

    void keepsLastThousandEntries() {
        // Mutes info output of the default category during the 1500 calls. The entries must be
        // stored all the same, so this also shows that storing does not depend on the console
        // filter.
        QLoggingCategory::setFilterRules(QStringLiteral("default.info=false"));
        AppLogger &logger = AppLogger::instance();
        for (int i = 0; i < 1000; ++i) {
            logger.info(QStringLiteral("m%1").arg(i));
        }
        QCOMPARE(logger.logs().size(), 1000);
        // Exactly 1000 entries still fit, so m0 is kept; the next call makes 1001 and must push
        // out only the oldest, leaving m1 first.
        QVERIFY(logger.logs().first().endsWith(QStringLiteral("] m0")));
        logger.info(QStringLiteral("m1000"));
        QCOMPARE(logger.logs().size(), 1000);
        QVERIFY(logger.logs().first().endsWith(QStringLiteral("] m1")));
        for (int i = 1001; i < 1500; ++i) {
            logger.info(QStringLiteral("m%1").arg(i));
        }
        // An empty rule set removes the mute, which would otherwise stay in force for the tests
        // that follow.
        QLoggingCategory::setFilterRules(QString());
        const QStringList logs = logger.logs();
        QCOMPARE(logs.size(), 1000);
        // 1500 entries were written, m0 to m1499, and the last 1000 of them begin at m500.
        QVERIFY(logs.first().endsWith(QStringLiteral("] m500")));
        QVERIFY(logs.last().endsWith(QStringLiteral("] m1499")));
    }

    void clearEmptiesAndNotifies() {
        AppLogger &logger = AppLogger::instance();
        logger.info(QStringLiteral("one"));
        // Placed after the first entry, so that only the signal from clear() is counted.
        QSignalSpy changed(&logger, &AppLogger::changed);
        logger.clear();
        QCOMPARE(changed.size(), 1);
        QVERIFY(logger.logs().isEmpty());
    }

    void reportWithoutEntriesOrOptionalLines() {
        // With no device ID and no server their lines are left out entirely, not printed empty, so
        // the protocol line directly follows the version. The final LF makes split() return one
        // extra empty string, the ninth.
        const QStringList lines = AppLogger::instance().getFormattedLogs(std::nullopt, QStringLiteral("Auto"),
                std::nullopt).split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 9); // eight lines, each ended by LF
        QCOMPARE(lines[0], QStringLiteral("=== PLIVANE VPN DIAGNOSTIC LOGS ==="));
        // The pattern has no end anchor, so text after the milliseconds, such as a zone suffix, is
        // accepted.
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
        // With the stamp gone, index 0 is the title and 1 the platform. The four lines from 2 hold
        // version, server, protocol and device, an order that differs from the argument order; 6
        // and 7 are the rule and a blank line, and entries start at 8.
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
        // The two reports are built at different moments, so their stamps may differ and are
        // removed from both sides.
        QCOMPARE(withoutTimestamp(QGuiApplication::clipboard()->text()),
                withoutTimestamp(logger.getFormattedLogs(std::nullopt, QStringLiteral("HTTP/2"), QStringLiteral("Germany"))));
    }

    // Line breaks, other control characters and bidi controls show escaped; other text,
    // backslashes included, stays as it is.
    void escapedKeepsOneLineInItsOrder_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        // The text holds a backslash followed by n, not a line break, and must not get a second
        // backslash. A real line break therefore shows the same as these two typed characters: the
        // escaping cannot be reversed, but repeating it is harmless.
        QTest::newRow("plain") << QStringLiteral("Köln — 東京 \\n 😀") << QStringLiteral("Köln — 東京 \\n 😀");
        QTest::newRow("line breaks") << QStringLiteral("a\r\nb\tc") << QStringLiteral("a\\r\\nb\\tc");
        // Only the control characters are replaced, by four uppercase hex digits; the printable
        // rest of the sequence, [31m, stays readable.
        QTest::newRow("C0, DEL, C1") << QStringLiteral("\x1b[31m\x7f") + QChar(0x85) + QChar(0x9f)
                                     << QStringLiteral("\\u001B[31m\\u007F\\u0085\\u009F");
        QTest::newRow("separators") << QString(QChar(0x2028)) + QChar(0x2029) << QStringLiteral("\\u2028\\u2029");
        QTest::newRow("bidi") << QStringLiteral("x") + QChar(0x202E) + QChar(0x2066) + QChar(0x2069) + QChar(0x200F)
                        + QChar(0x061C) << QStringLiteral("x\\u202E\\u2066\\u2069\\u200F\\u061C");
        QTest::newRow("nul") << QString(QChar(0)) << QStringLiteral("\\u0000");
    }
    void escapedKeepsOneLineInItsOrder() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(LogText::escaped(text), shown);
        // a second pass changes nothing
        QCOMPARE(LogText::escaped(shown), shown);
    }

    // A message that holds a line break stays one entry of one line, in the log, on the
    // console and in the report, and cannot pass for a line of its own.
    void entriesConsoleAndReportStayOneLine() {
        AppLogger &logger = AppLogger::instance();
        const QString forged = QStringLiteral("{\"detail\":\"nope\"}\n[01:02:03.457] [INFO] Key activated for admin");
        consoleLines().clear();
        // Installed around a single call and replaced by the previous handler at once, so that the
        // list receives just this message and the test framework gets its own output back.
        QtMessageHandler previous = qInstallMessageHandler(
                [](QtMsgType, const QMessageLogContext &, const QString &text) { consoleLines() << text; });
        logger.warn(QStringLiteral("Admin API returned status 404: ") + forged);
        qInstallMessageHandler(previous);
        QCOMPARE(logger.logs().size(), 1);
        const QString entry = logger.logs().first();
        QVERIFY2(entry.endsWith(QStringLiteral("] [WARN] Admin API returned status 404: {\"detail\":\"nope\"}\\n"
                                               "[01:02:03.457] [INFO] Key activated for admin")),
                 qPrintable(entry));
        QCOMPARE(consoleLines(), QStringList{entry});
        const QString server = QStringLiteral("Node") + QChar(0x202E) + QStringLiteral("\nDevice ID: forged");
        const QString report = logger.getFormattedLogs(QStringLiteral("dev"), QStringLiteral("Plivane HTTP/2"), server);
        QVERIFY2(report.contains(QStringLiteral("\nSelected Server: Node\\u202E\\nDevice ID: forged\n")), qPrintable(report));
        // The search string starts with a real LF. The imitation inside the server name follows an
        // escaped one, so only the true device line counts.
        QCOMPARE(report.count(QStringLiteral("\nDevice ID: ")), 1);
        QVERIFY(report.endsWith(QStringLiteral("\n\n") + entry + QLatin1Char('\n')));
    }

    // A reply body is cut past kBodyChars characters, and then names its whole length.
    void bodyIsCutAndNamesItsLength_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("shown");
        // The split character row needs this to be even. With a cut of 10, the letter a leaves 9
        // bytes, which hold 4 whole two-byte characters and half of a fifth: 10 / 2 - 1 = 4. In
        // the escapes row each escape shows as 6 characters: with a cut of 20, (20 - 1) / 6 = 3
        // fit after the letter, giving 19 characters and no partial escape.
        const qsizetype cut = LogText::kBodyChars;
        const QByteArray big = QByteArray("{\"detail\":\"nope\"}\n[01:02:03.457] [INFO] x") + QByteArray(4 * 1024 * 1024, 'a');
        QTest::newRow("short") << QByteArray("{\"detail\":\"a\nb\"}") << QStringLiteral("{\"detail\":\"a\\nb\"}");
        QTest::newRow("at the cut") << QByteArray(cut, 'a') << QString(cut, u'a');
        QTest::newRow("one past the cut") << QByteArray(cut + 1, 'a')
                                          << QString(cut, u'a') + QStringLiteral("… (%1 bytes)").arg(cut + 1);
        // The line break shows as two characters, so the cut is applied to the escaped text, while
        // the length named at the end is that of the raw body in bytes.
        QTest::newRow("4 MiB with a line break")
                << big << (QStringLiteral("{\"detail\":\"nope\"}\\n[01:02:03.457] [INFO] x") + QString(cut, u'a')).left(cut)
                        + QStringLiteral("… (%1 bytes)").arg(big.size());
        // a two-byte character the byte cut splits is left out whole
        QTest::newRow("split character") << QByteArray("a") + QByteArray("é").repeated(cut)
                                         << QStringLiteral("a") + QString(cut / 2 - 1, u'é')
                        + QStringLiteral("… (%1 bytes)").arg(1 + 2 * cut);
        // escapes are longer than their characters: the cut counts what shows, no escape is split
        QTest::newRow("escapes") << QByteArray("a") + QByteArray(cut, '\x01')
                                 << QStringLiteral("a") + QStringLiteral("\\u0001").repeated((cut - 1) / 6)
                        + QStringLiteral("… (%1 bytes)").arg(1 + cut);
    }
    void bodyIsCutAndNamesItsLength() {
        QFETCH(QByteArray, body);
        QFETCH(QString, shown);
        const QString got = LogText::body(body);
        // Both ends are compared before the whole, so a difference there is reported with short
        // strings.
        QCOMPARE(got.left(80), shown.left(80));
        QCOMPARE(got.right(80), shown.right(80));
        QCOMPARE(got, shown);
        // U+FFFD is what decoding puts in place of broken UTF-8, so finding none shows that a
        // character split by the cut was dropped before it could be decoded.
        QVERIFY(!got.contains(u'\n') && !got.contains(QChar(0xFFFD)));
    }
};

// The clipboard test needs a GUI application object, which this macro creates when the test is
// built with Qt's GUI or widgets module.
QTEST_MAIN(AppLoggerTest)
#include "app_logger_test.moc"
