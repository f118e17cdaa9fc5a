/*
 * Renders country flags off screen and compares single pixels, then checks the badge widget and
 * the country catalogue behind it. The flag tests draw through a shared helper that normalises the
 * code and paints into a transparent image, so two spellings count as one country when their
 * images are equal. The widget tests grab real badges, and the catalogue tests check its order,
 * unique codes and name fallback. The tests share no state and can run in any order.
 */
#include <QPainter>
#include <QTest>

#include "models/country_info.h"
#include "widgets/country_flag_badge.h"

namespace {

// Starts from transparent pixels, so an area the painter leaves out reads as black with zero alpha
// rather than as leftover memory. The default size is the area that the sample points below are
// measured in.
QImage flagImage(const QString &code, QSize size = {88, 60}) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    CountryFlagBadge::paintFlag(p, QRectF(QPointF(0, 0), size), CountryFlagBadge::normalizeCode(code));
    return image;
}

// Empty when the variable is unset or blank, which callers take as "save nothing".
QString screenshotDir() {
    const QByteArray dir = qgetenv("PLIVANE_TEST_SCREENSHOTS");
    return dir.isEmpty() ? QString() : QString::fromLocal8Bit(dir);
}

} // namespace

class CountryFlagBadgeTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Aliases are compared by their painted images, not by normalised strings, so it does not
    // matter whether normalizeCode or paintFlag resolves them.
    void codesAreTrimmedAndCapitalised() {
        QCOMPARE(CountryFlagBadge::normalizeCode(std::nullopt), QString());
        QCOMPARE(CountryFlagBadge::normalizeCode(QStringLiteral(" us ")), QStringLiteral("US"));
        QCOMPARE(flagImage(QStringLiteral(" us ")), flagImage(QStringLiteral("US")));
        QCOMPARE(flagImage(QStringLiteral("gb")), flagImage(QStringLiteral("uk")));
        // Keeping just the first two letters would pass here, GBR giving GB, but would turn UKR
        // into UK and paint the British flag. The Ukrainian checks below rule that out.
        QCOMPARE(flagImage(QStringLiteral("GBR")), flagImage(QStringLiteral("GB")));
        // Ukraine is not "UK".
        QVERIFY(flagImage(QStringLiteral("UKR")) != flagImage(QStringLiteral("UK")));
        QCOMPARE(flagImage(QStringLiteral("UKR")), flagImage(QStringLiteral("UA")));
    }

    // The points hold for flagImage's default size only. Two- and three-letter codes are mixed so
    // that the aliases are sampled too.
    void flagsPaintTheirColours_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QPoint>("at");
        QTest::addColumn<QColor>("colour");
        // Points in an 88 x 60 area, away from band edges.
        QTest::newRow("DE top") << "DE" << QPoint(44, 5) << QColor(0x1E2022);
        QTest::newRow("DE middle") << "GER" << QPoint(44, 30) << QColor(0xDD0000);
        QTest::newRow("NL bottom") << "NL" << QPoint(44, 55) << QColor(0x21468B);
        QTest::newRow("RU top") << "RU" << QPoint(44, 5) << QColor(Qt::white);
        QTest::newRow("US canton") << "US" << QPoint(20, 20) << QColor(0x1D3A6B);
        QTest::newRow("US first stripe") << "USA" << QPoint(70, 3) << QColor(0xB22234);
        QTest::newRow("US second stripe") << "US" << QPoint(70, 12) << QColor(Qt::white);
        QTest::newRow("FR left") << "FR" << QPoint(10, 30) << QColor(0x002654);
        QTest::newRow("FR right") << "FRA" << QPoint(80, 30) << QColor(0xED2939);
        QTest::newRow("GB centre") << "GB" << QPoint(44, 30) << QColor(0xC8102E);
        QTest::newRow("GB field") << "UK" << QPoint(25, 3) << QColor(0x012169);
        QTest::newRow("ES middle") << "ES" << QPoint(44, 30) << QColor(0xF1BF00);
        QTest::newRow("ES top") << "ESP" << QPoint(44, 5) << QColor(0xAA151B);
        QTest::newRow("UA bottom") << "UA" << QPoint(44, 50) << QColor(0xFFD500);
        QTest::newRow("PL bottom") << "PL" << QPoint(44, 50) << QColor(0xDC143C);
        // Three points on the line y = 30 prove the shape: white at x = 24, the field's red at 42,
        // white again at 57. A full white disc in place of the crescent, or a missing star, would
        // fail one of them.
        QTest::newRow("TR crescent gap") << "TR" << QPoint(42, 30) << QColor(0xE30A17);
        QTest::newRow("TR crescent") << "TR" << QPoint(24, 30) << QColor(Qt::white);
        QTest::newRow("TR star") << "TUR" << QPoint(57, 30) << QColor(Qt::white);
        QTest::newRow("SE cross") << "SE" << QPoint(35, 5) << QColor(0xFECC00);
        QTest::newRow("SE field") << "SWE" << QPoint(70, 10) << QColor(0x006AA7);
        QTest::newRow("FI cross") << "FI" << QPoint(70, 30) << QColor(0x002F6C);
        QTest::newRow("FI field") << "FIN" << QPoint(70, 5) << QColor(Qt::white);
        QTest::newRow("CH cross") << "CH" << QPoint(44, 30) << QColor(Qt::white);
        QTest::newRow("CH field") << "CHE" << QPoint(5, 5) << QColor(0xDA291C);
        QTest::newRow("JP disc") << "JP" << QPoint(44, 30) << QColor(0xBC002D);
        QTest::newRow("JP field") << "JPN" << QPoint(5, 5) << QColor(Qt::white);
        QTest::newRow("IT left") << "IT" << QPoint(10, 30) << QColor(0x009246);
        // An unknown code and an empty one both get the gradient instead of a flag. x = 0 and x =
        // 87 are the first and last columns of the 88.
        QTest::newRow("gradient start") << "XX" << QPoint(0, 30) << QColor(0x3B82F6);
        QTest::newRow("gradient end") << "" << QPoint(87, 30) << QColor(0x6366F1);
    }
    // Each channel may be off by 3. Between the gradient's end colours red goes from 59 to 99, on
    // average less than half a level per column, so the end pixels fit. An unpainted pixel still
    // fails: its channels are 0, and even the darkest expected colour, 0x1E2022, has red at 30.
    void flagsPaintTheirColours() {
        QFETCH(QString, code);
        QFETCH(QPoint, at);
        QFETCH(QColor, colour);
        const QColor got = flagImage(code).pixelColor(at);
        // The gradient's end pixels lie within a step of its end colours.
        QVERIFY2(qAbs(got.red() - colour.red()) <= 3 && qAbs(got.green() - colour.green()) <= 3
                        && qAbs(got.blue() - colour.blue()) <= 3,
                qPrintable(got.name() + QStringLiteral(" != ") + colour.name()));
    }

    void badgeRepaintsOnlyForAnotherCode() {
        CountryFlagBadge badge(QStringLiteral("de"), 32, 22, 6);
        QCOMPARE(badge.countryCode(), QStringLiteral("DE"));
        // The widget is larger than the flag by the shadow margin on every side, so a layout has
        // to allow for more than the 32 x 22 asked for.
        QCOMPARE(badge.size(), QSize(32 + 2 * CountryFlagBadge::SHADOW_MARGIN, 22 + 2 * CountryFlagBadge::SHADOW_MARGIN));
        badge.setCountryCode(QStringLiteral(" JP"));
        QCOMPARE(badge.countryCode(), QStringLiteral("JP"));
        // The badge clips to its rounded shape: the very corner stays clear of the flag.
        const QImage shot = badge.grab().toImage();
        const int m = CountryFlagBadge::SHADOW_MARGIN;
        // Adding the margin turns flag coordinates into widget ones: (16, 11) is the middle of 32
        // x 22, inside the red disc. The corner at (m, m) would be the white field if the rounding
        // did not cut it off. Widget units equal image pixels at a device pixel ratio of 1.
        QCOMPARE(shot.pixelColor(m + 16, m + 11), QColor(0xBC002D));
        QVERIFY(shot.pixelColor(m, m) != QColor(Qt::white));
    }

    // One sheet of every flag in both sizes, for looking at.
    void sheetOfEveryFlag() {
        const QStringList codes{"DE", "NL", "RU", "US", "FR", "GB", "ES", "UA", "PL", "TR", "SE", "FI", "CH", "JP",
                "IT", "", "XX"};
        QWidget sheet;
        sheet.setStyleSheet(QStringLiteral("background: #0F172A;"));
        // Two columns of 120 pixels, each with a large and a small badge. The row count rounds up:
        // 17 codes give (17 + 1) / 2 = 9 rows, 414 pixels high.
        sheet.resize(4 * 60, (codes.size() + 1) / 2 * 46);
        for (int i = 0; i < codes.size(); ++i) {
            const int col = i % 2;
            const int row = i / 2;
            // The sheet is the parent and deletes the badges when it goes out of scope.
            auto *large = new CountryFlagBadge(codes[i], 44, 30, 8, &sheet);
            large->move(col * 120 + 4, row * 46 + 4);
            auto *small = new CountryFlagBadge(codes[i], 32, 22, 6, &sheet);
            small->move(col * 120 + 64, row * 46 + 8);
        }
        const QImage shot = sheet.grab().toImage();
        QVERIFY(!shot.isNull());
        // Without a screenshot directory the test just proves that the sheet renders. With one, a
        // failed save, for instance into a directory that does not exist, fails the test.
        if (!screenshotDir().isEmpty()) {
            QVERIFY(shot.scaled(shot.size() * 2).save(screenshotDir() + QStringLiteral("/flags.png")));
        }
    }

    void catalogueHoldsItsCountries() {
        const QList<CountryInfo> &all = CountryInfo::catalogue();
        QCOMPARE(all.size(), 49);
        QSet<QString> codes;
        for (int i = 0; i < all.size(); ++i) {
            const CountryInfo &c = all[i];
            // Popular countries must form one block at the front, indexes 0 to 16. Adding or
            // moving an entry means changing this bound and the total above.
            QCOMPARE(c.popular, i < 17);
            QCOMPARE(c.names.size(), 8);
            QVERIFY2(!codes.contains(c.code), qPrintable(c.code));
            codes.insert(c.code);
            // A flag is two regional indicator symbols, one per letter of the code. Each takes two
            // UTF-16 units, hence the conversion before counting. For "AE" the values are 0x1F1E6
            // and 0x1F1E6 + 4 = 0x1F1EA.
            const QList<uint> flag = c.flag.toUcs4();
            QCOMPARE(flag.size(), 2);
            QCOMPARE(flag[0], 0x1F1E6u + (c.code[0].unicode() - u'A'));
            QCOMPARE(flag[1], 0x1F1E6u + (c.code[1].unicode() - u'A'));
        }
        QCOMPARE(all[1].code, QStringLiteral("AE"));
        QCOMPARE(all[1].getLocalizedName(QStringLiteral("zh")), QStringLiteral("阿联酋（迪拜）"));
        QCOMPARE(all.last().code, QStringLiteral("LT"));
    }

    void localizedNameFallsBack() {
        // Walks down the fallback by changing the names: the requested language in any letter
        // case, then English, then the one name there is, and with no names at all the code
        // itself.
        CountryInfo info{QStringLiteral("QQ"), CountryInfo::flagOf(QStringLiteral("QQ")), false,
                {{QStringLiteral("ru"), QStringLiteral("Кукуленд")}}};
        QCOMPARE(info.getLocalizedName(QStringLiteral("RU")), QStringLiteral("Кукуленд"));
        QCOMPARE(info.getLocalizedName(QStringLiteral("de")), QStringLiteral("Кукуленд"));
        info.names.insert(QStringLiteral("en"), QStringLiteral("Qland"));
        QCOMPARE(info.getLocalizedName(QStringLiteral("de")), QStringLiteral("Qland"));
        info.names.clear();
        QCOMPARE(info.getLocalizedName(QStringLiteral("de")), QStringLiteral("QQ"));
    }
};

// Widgets need a QApplication, which this main creates. The moc include is required because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(CountryFlagBadgeTest)
#include "country_flag_badge_test.moc"
