/*
 * Each private slot feeds hand-written JSON or directly built records to VPNServer and VPNProvider
 * and compares the results. The parsing tests expect an absent key to fall back to a default, a
 * wrong type to reject the record, and one rejected record to reject the list around it. Further
 * tests cover the limits on list and text length, the port range, load rounding and sort order.
 * The slots share no fixture, but the log behind AppLogger::instance() is process-wide, so the
 * test that counts its entries clears it first.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include "models/vpn_server.h"
#include "services/app_logger.h"
#include "providers/vpn_provider.h"

// Server records from the backend's JSON, the load figure and the list order.
class VpnServerTest : public QObject {
    Q_OBJECT

    static std::optional<VPNServer> parse(const char *json) {
        // Malformed text yields a null document, whose object() is empty, so a typo in a literal
        // acts like "{}" and parses to the defaults.
        return VPNServer::fromJson(QJsonDocument::fromJson(json).object());
    }

private Q_SLOTS:
    void absentKeysTakeDefaults() {
        std::optional<VPNServer> s = parse("{}");
        // QVERIFY returns from the slot on failure, so the dereferences below run only when a
        // record exists.
        QVERIFY(s);
        QCOMPARE(s->id, QString());
        QCOMPARE(s->port, 443);
        QCOMPARE(s->countryCode, QStringLiteral("US"));
        QVERIFY(!s->flagEmoji);
        QVERIFY(s->isActive);
        QVERIFY(!s->isMaintenance);
        QCOMPARE(s->maxUsers, 100);
        QCOMPARE(s->currentUsers, 0);
        QVERIFY(!s->cpuUsage);
        QVERIFY(!s->ramUsage);
        QCOMPARE(s->pingMs, -1);
        // null counts as absent
        std::optional<VPNServer> n = parse("{\"port\":null,\"flag_emoji\":null,\"cpu_usage\":null,\"name\":null}");
        QVERIFY(n);
        QCOMPARE(n->port, 443);
        QVERIFY(!n->flagEmoji);
    }

    void everyKeyIsRead() {
        std::optional<VPNServer> s = parse("{\"id\":\"a1\",\"name\":\"A\",\"hostname\":\"a.example\",\"ip_address\":\"192.0.2.1\",\n"
    "            \"port\":8443,\"country\":\"Japan\",\"country_code\":\"JP\",\"flag_emoji\":\"🇯🇵\",\"is_active\":false,\n"
    "            \"is_maintenance\":true,\"max_users\":50,\"current_users\":7,\"cpu_usage\":12,\"ram_usage\":33.5,\"ping_ms\":40}");
        QVERIFY(s);
        QCOMPARE(s->ipAddress, QStringLiteral("192.0.2.1"));
        QCOMPARE(s->port, 8443);
        QCOMPARE(s->countryCode, QStringLiteral("JP"));
        QCOMPARE(*s->flagEmoji, QStringLiteral("🇯🇵"));
        QVERIFY(!s->isActive);
        QVERIFY(s->isMaintenance);
        QCOMPARE(s->maxUsers, 50);
        QCOMPARE(s->currentUsers, 7);
        // The JSON holds the integer 12, so this also shows that a whole number is accepted for a
        // floating-point field.
        QCOMPARE(*s->cpuUsage, 12.0);
        QCOMPARE(*s->ramUsage, 33.5);
        QCOMPARE(s->pingMs, 40);
    }

    // Numbers are not coerced: a quoted port, a fractional port and 1 for a boolean are all
    // refused. 1e12 does not fit a 32-bit int, and 70000 is above the highest port, 65535.
    void wrongTypeFailsTheWholeList() {
        const char *rows[] = {
                "{\"id\":5}",          "{\"port\":\"443\"}",      "{\"port\":443.5}",
                "{\"is_active\":1}",   "{\"cpu_usage\":\"12\"}",  "{\"flag_emoji\":true}",
                "{\"max_users\":1e12}", "{\"country_code\":[]}",  "{\"port\":70000}",
        };
        for (const char *row : rows) {
            QVERIFY2(!parse(row), row);
            // The bad row follows a good one, so the error must name index 1, counted from zero,
            // and the good record must not be returned alone.
            QByteArray list = QByteArray("[{\"id\":\"ok\"},") + row + "]";
            QString why;
            QVERIFY2(!VPNServer::listFromJson(QJsonDocument::fromJson(list).array(), &why), row);
            QVERIFY(why.startsWith(QStringLiteral("server 1")));
        }
        // An element that is not an object fails the list too, here with no error string passed.
        QVERIFY(!VPNServer::listFromJson(QJsonDocument::fromJson("[{\"id\":\"ok\"}, 3]").array()));
    }

    // A longer list keeps its first 1,000 servers, unread beyond them, and says so once.
    void longListIsCut() {
        QJsonArray array;
        for (int i = 0; i < 1500; ++i) {
            // Entry 1200 is a bare number that would fail the list if it were read, so success
            // shows that parsing stops at the cut.
            array.append(i == 1200 ? QJsonValue(5) : QJsonValue(QJsonObject{{"id", QString::number(i)}}));
        }
        AppLogger::instance().clear();
        std::optional<QList<VPNServer>> list = VPNServer::listFromJson(array);
        QVERIFY(list);
        QCOMPARE(list->size(), 1000);
        QCOMPARE(list->last().id, QStringLiteral("999"));
        QCOMPARE(AppLogger::instance().logs().size(), 1);
        QVERIFY(AppLogger::instance().logs().first().contains(QStringLiteral("1500")));
        // Trimming to exactly 1000 tests the boundary, where nothing is dropped or logged. It also
        // removes the bare number, so the entries appended later are all valid objects.
        while (array.size() > 1000) {
            array.removeLast();
        }
        AppLogger::instance().clear();
        QCOMPARE(VPNServer::listFromJson(array)->size(), 1000);
        QVERIFY(AppLogger::instance().logs().isEmpty());
        // The server `keep` takes stays in place of the last when the cut would drop it.
        for (int i = 1000; i < 1500; ++i) {
            array.append(QJsonObject{{"id", QString::number(i)}});
        }
        auto chosen = [](const QString &id) {
            return [id](const VPNServer &s) { return s.id == id; };
        };
        list = VPNServer::listFromJson(array, nullptr, chosen(QStringLiteral("1200")));
        QCOMPARE(list->size(), 1000);
        QCOMPARE(list->last().id, QStringLiteral("1200"));
        QCOMPARE(list->at(998).id, QStringLiteral("998"));
        // Server 7 is already within the first 1000, so nothing is swapped and 999 stays last.
        list = VPNServer::listFromJson(array, nullptr, chosen(QStringLiteral("7")));
        QCOMPARE(list->last().id, QStringLiteral("999"));
    }

    // Names and countries are cut at 100 UTF-16 units, short of a surrogate pair the cut would split.
    void longTextsAreCut() {
        // This one regional indicator lies outside the BMP and takes two UTF-16 units. After 99
        // letters it would fill units 100 and 101, so it is dropped whole; after 98 it ends
        // exactly at 100 and stays.
        const QString pair = QStringLiteral("🇯");
        QCOMPARE(pair.size(), 2);
        const struct {
            QString text;
            QString kept;
        } rows[] = {
                {QString(200, u'a'), QString(100, u'a')},
                {QString(100, u'a'), QString(100, u'a')},
                {QString(99, u'a') + pair + u'b', QString(99, u'a')},
                {QString(98, u'a') + pair + u'b', QString(98, u'a') + pair},
        };
        for (const auto &row : rows) {
            std::optional<VPNServer> s = VPNServer::fromJson(QJsonObject{{"name", row.text}, {"country", row.text}});
            QVERIFY(s);
            QCOMPARE(s->name, row.kept);
            QCOMPARE(s->country, row.kept);
        }
    }

    // Zero and negative ports are replaced, not refused, unlike a port above 65535, which rejects
    // the record.
    void portOfZeroOrLessMeans443() {
        for (const char *row : {"{\"port\":0}", "{\"port\":-5}"}) {
            std::optional<VPNServer> s = parse(row);
            QVERIFY2(s, row);
            QCOMPARE(s->port, 443);
        }
        QCOMPARE(parse("{\"port\":65535}")->port, 65535);
    }

    void loadPercentRoundsHalfAwayFromZero() {
        const struct {
            int current, max, expected;
        } rows[] = {{0, 0, 0}, {5, 0, 0}, {1, 200, 1}, {1, 8, 13}, {3, 8, 38}, {1, 3, 33}, {2, 3, 67}, {250, 200, 125}};
        // 1 of 8 is 12.5 and must give 13, where rounding half to even would give 12. A maximum of
        // 0 gives 0 instead of dividing, and 250 of 200 gives 125, so the result is not capped at
        // 100.
        for (const auto &r : rows) {
            VPNServer s;
            s.currentUsers = r.current;
            s.maxUsers = r.max;
            QCOMPARE(s.loadPercent(), r.expected);
        }
    }

    void bypassServersSortLastByCountry() {
        auto server = [](const char *id, const char *country, const char *code, const char *name = "") {
            VPNServer s;
            s.id = QString::fromUtf8(id);
            s.country = QString::fromUtf8(country);
            s.countryCode = QString::fromUtf8(code);
            s.name = QString::fromUtf8(name);
            return s;
        };
        QList<VPNServer> list = {
                server("ru1", "Somewhere", "ru"),        server("nl1", "Netherlands", "NL"),
                server("ru2", "Россия", "XX"),           server("de1", "Germany", "DE"),
                server("by1", "Austria", "AT", "Fast Bypass"), server("nl2", "Netherlands", "NL"),
                server("ru3", "RUSSIA", "XX"),           server("ar1", "Argentina", "AR"),
        };
        VPNProvider::sortServers(list);
        QStringList ids;
        for (const VPNServer &s : list) {
            ids << s.id;
        }
        // The last four are matched by name ("Fast Bypass"), by country in either spelling
        // regardless of case, or by the lowercase code "ru". Within each group the country text
        // decides, so Austria leads the second group and the Cyrillic name ends it. nl1 and nl2
        // tie on country and keep their input order.
        QCOMPARE(ids, (QStringList{"ar1", "de1", "nl1", "nl2", "by1", "ru3", "ru1", "ru2"}));
    }
};

// Supplies main() and runs the slots. The .moc include after it is needed because a Q_OBJECT class
// defined in a .cpp file has its meta-object code generated there.
QTEST_MAIN(VpnServerTest)
#include "vpn_server_test.moc"
