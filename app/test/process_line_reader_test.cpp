// Line breaks and UTF-8 across the reads of a child's output stream.

#include <QTest>

#include "services/process_line_reader.h"

class ProcessLineReaderTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A row lists the pieces as they are read from the stream and the lines expected from all of
    // them together.
    void lines_data() {
        QTest::addColumn<QList<QByteArray>>("reads");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("LF") << QList<QByteArray>{"a\nb\n"} << QStringList{"a", "b"};
        QTest::newRow("CR LF") << QList<QByteArray>{"a\r\nb\r\n"} << QStringList{"a", "b"};
        QTest::newRow("CR") << QList<QByteArray>{"a\rb\r"} << QStringList{"a", "b"};
        // One break cut in two: the LF that opens the second read belongs to the CR before it and
        // must not add an empty line.
        QTest::newRow("CR LF split across reads") << QList<QByteArray>{"a\r", "\nb\n"} << QStringList{"a", "b"};
        QTest::newRow("CR CR is an empty line") << QList<QByteArray>{"a\r", "\rb\n"} << QStringList{"a", "", "b"};
        QTest::newRow("LF after LF is an empty line") << QList<QByteArray>{"a\n", "\n"} << QStringList{"a", ""};
        QTest::newRow("unterminated last line") << QList<QByteArray>{"a\nb"} << QStringList{"a", "b"};
        QTest::newRow("line across reads") << QList<QByteArray>{"ab", "c", "d\n"} << QStringList{"abcd"};
        // The reads cut the first and the third letter in half, so bytes have to be kept until
        // their character is complete.
        QTest::newRow("UTF-8 split across reads")
                << QList<QByteArray>{"\xd0", "\x9f\xd1\x80\xd0", "\xb8\n"} << QStringList{QStringLiteral("При")};
        QTest::newRow("four-byte character split") << QList<QByteArray>{"\xf0\x9f", "\x98\x80\n"}
                                                   << QStringList{QStringLiteral("\U0001F600")};
    }

    void lines() {
        QFETCH(QList<QByteArray>, reads);
        QFETCH(QStringList, lines);
        ProcessLineReader reader;
        QStringList got;
        for (const QByteArray &bytes : reads) {
            got += reader.feed(bytes);
        }
        // The last line may lack its break, as in "a\nb"; finish() hands it over.
        got += reader.finish();
        QCOMPARE(got, lines);
    }

    void longLineKeepsItsStart() {
        // With a limit of 8 the first 8 of 5000 characters are kept and the rest is dropped up to
        // the break, so "next" comes out whole.
        ProcessLineReader reader(8);
        QStringList got = reader.feed(QByteArray(5000, 'x') + "\nnext\n");
        QCOMPARE(got, (QStringList{QString(8, u'x'), QStringLiteral("next")}));
    }
};

QTEST_GUILESS_MAIN(ProcessLineReaderTest)
#include "process_line_reader_test.moc"
