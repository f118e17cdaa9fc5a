// The client's TOML from the three kinds of stored configuration, and the rewrite before it
// is written: golden files in data/tunnel_config/, and every result read by the client's own
// configuration reader.

#include <QDir>
#include <QFile>
#include <QTest>

#include <toml++/toml.h>

#include "link_payload.h"
#include "client/velmora_config.h"
#include "services/build_settings.h"
#include "services/tunnel_config_text.h"
#include "services/velmora_deep_link_decoder.h"

namespace {

// Runs stored configurations through TunnelConfigText and judges the text that comes out. A
// finalText row goes through fromStoredConfig and then sanitizeVpnToml, is compared with its
// golden file and, where the row says so, is handed to toml++ and qv::build_config. The
// backendToml rows go straight to sanitizeVpnToml, and the test looks either at the fields the
// client reads back or at the refusal message. The remaining tests call the small helpers
// directly. Qt Test fills a table from each _data slot and calls the slot of the same name once
// per row, after initTestCase has set the process-wide defaults the rewrite draws on.
const QString GOLDEN_DIR = QStringLiteral(PLIVANE_TEST_DATA_DIR "/tunnel_config/");

using link_payload::tlv;
using link_payload::varint;

QString binaryLink(const QByteArray &payload) {
    return link_payload::linkOf(payload);
}

/// A link with every field the decoder reads; `extra` is appended to its payload.
QString fullLink(const QByteArray &extra = {}) {
    // Tag 2 is given twice, so the link carries two addresses. The password is pa"ss\word: both
    // the quote and the backslash need escaping in a basic TOML string, so a missing escape shows
    // up in the text. `extra` goes last, which lets a row add a tag without repeating the rest.
    return binaryLink(tlv(1, "endpoint.test") + tlv(2, "192.0.2.10:443") + tlv(2, "192.0.2.11:443")
            + tlv(5, "user") + tlv(6, "pa\"ss\\word") + tlv(12, "Amsterdam") + extra);
}

/// Empty when the client accepts `text`, else why it does not.
QString clientRejects(const QString &text) {
    try {
        // There are two ways to fail: bad syntax throws parse_error, while well-formed TOML the
        // client will not take gives an empty optional. Both must end in a non-empty string,
        // because the caller reads an empty one as acceptance.
        const toml::table root = toml::parse(text.toStdString());
        return qv::build_config(root).has_value() ? QString() : QStringLiteral("build_config refused it");
    } catch (const toml::parse_error &e) {
        return QString::fromStdString(std::string(e.description()));
    }
}

/// The client's reading of `text`, or none.
std::optional<qv::VelmoraConfig> clientReads(const QString &text) {
    // Folds the same two failures into nullopt. The reason is lost here, so the caller prints the
    // whole text instead.
    try {
        return qv::build_config(toml::parse(text.toStdString()));
    } catch (const toml::parse_error &) {
        return std::nullopt;
    }
}

/// The test certificate as PEM lines.
QString testPem() {
    QFile f(QStringLiteral(PLIVANE_TEST_DATA_DIR "/ca.der"));
    // An unreadable ca.der gives an empty string rather than a failure; the rows using it are then
    // built with nothing between the triple quotes.
    return f.open(QIODevice::ReadOnly) ? VelmoraDeepLinkDecoder::derToPem(f.readAll()) : QString();
}

QString readGolden(const QString &name) {
    QFile f(GOLDEN_DIR + name + QStringLiteral(".toml"));
    if (!f.open(QIODevice::ReadOnly)) {
        // The placeholder can't equal real output, so a missing golden file fails the comparison
        // with its path in the message, and finalText still saves the text it got.
        return QStringLiteral("<missing golden file %1>").arg(f.fileName());
    }
    // The file is opened without QIODevice::Text, so line ends are not translated: the comparison
    // is exact down to the last newline.
    return QString::fromUtf8(f.readAll());
}

} // namespace

// Slots run in the order of their declaration, and a failing QVERIFY or QCOMPARE returns from the
// slot for the current row only; the next row still runs.
class TunnelConfigTextTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // These values end up in the golden files: default.test stands in when the server name is
        // an address, for instance. Changing one means updating the golden files that contain it.
        BuildSettings::setDefaultServerName(QStringLiteral("default.test"));
        BuildSettings::setCoverDomain(QStringLiteral("cover.test"));
        // None of these addresses occurs in a row's own configuration, so golden text shows
        // whether the resolvers came from here or from the link.
        BuildSettings::setPublicDnsResolvers(
                {QStringLiteral("127.0.0.53:53"), QStringLiteral("127.0.0.54:53"), QStringLiteral("127.0.0.55:53")});
    }

    // The row's tag is also the name of its golden file: "url_style" is compared with
    // url_style.toml. Renaming a row therefore means renaming the file, and a tag must be usable
    // as a file name.
    void finalText_data() {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("serverAddress");
        QTest::addColumn<QString>("sniHost");
        QTest::addColumn<QStringList>("exclusions");
        // False only skips the client's check; it does not assert that the client refuses the
        // text. The row without an [endpoint] is the one that uses it.
        QTest::addColumn<bool>("clientAccepts");

        // URL-style: user name, password and anti_dpi from the link; our hostname, address,
        // cover name, resolvers; skip_verification false without the link's own value;
        // exclusions escaped, an international name in ACE form, a non-name left out.
        QTest::newRow("url_style") << QStringLiteral(
                "  vl://203.0.113.7:8443?username=u%22ser&password=p%5Cw&anti_dpi=0&sni=ignored.test  ")
                                   << QStringLiteral("198.51.100.2") << QStringLiteral("vpn.example.com")
                                   << QStringList{QStringLiteral("example.org"), QStringLiteral("bad\"] name.com"),
                                              QStringLiteral("пример.рф")}
                                   << true;
        // An IPv6 host without a server address: the link's address stays, in brackets; an
        // address as server name gives the default name; the link's skip_verification is kept.
        QTest::newRow("url_style_ipv6") << QStringLiteral("plivane://[2001:db8::7]?username=a&password=b&skip_verification=1")
                                        << QString() << QStringLiteral("2001:db8::9") << QStringList() << true;
        // Binary link with its own resolvers: they become the one top-level dns_upstreams line.
        QTest::newRow("binary_link_resolvers")
                << fullLink(tlv(13, varint(12) + "10.0.0.53:53" + varint(14) + "[fd00::53]:853"))
                << QStringLiteral("2001:db8::1") << QStringLiteral("localhost") << QStringList() << true;
        // Binary link without resolvers (the decoder writes its one fallback): the built-in three;
        // tag 7 keeps skip_verification true.
        QTest::newRow("binary_link_skip_verification") << fullLink(tlv(7, QByteArray(1, '\x01'))) << QStringLiteral("192.0.2.20")
                                                       << QStringLiteral("endpoint.test") << QStringList() << true;
        // TOML text: no vpn_mode (global lines in front), a top-level dns_upstreams kept once,
        // the [endpoint] copy removed, missing endpoint keys inserted under the header,
        // exclusions inside [endpoint] replaced, a bare [listener] before [listener.tun] dropped.
        QTest::newRow("toml_listener_tun") << QStringLiteral(
                "dns_upstreams = [\"tls://127.0.0.9\"]\n"
                "[endpoint]\n"
                "addresses = [\"10.1.1.1:443\"]\n"
                "username = \"u\"\n"
                "password = \"p\"\n"
                "upstream_protocol = \"http3\"\n"
                "has_ipv6 = true\n"
                "dns_upstreams = [\"1.1.1.1\"]\n"
                "exclusions = [\"x.test\"]\n"
                "post_quantum_group_enabled = true\n"
                "\n"
                "[listener]\n"
                "# the device\n"
                "\n"
                "[listener.tun]\n"
                "included_routes = [\"10.0.0.0/8\"]\n"
                "mtu_size = 1400\n")
                                           << QString() << QString() << QStringList{QStringLiteral("a.test")} << true;
        // A SOCKS listener: no [listener.tun] appended; [listener] followed by a key is kept.
        QTest::newRow("toml_socks") << QStringLiteral(
                "vpn_mode = \"selective\"\n"
                "exclusions = []\n"
                "[endpoint]\n"
                "hostname = \"old.test\"\n"
                "custom_sni = \"old.test\"\n"
                "skip_verification = true\n"
                "addresses = [\"10.1.1.1:443\"]\n"
                "username = \"u\"\n"
                "password = \"p\"\n"
                "upstream_protocol = \"http2\"\n"
                "[listener]\n"
                "socks = { address = \"127.0.0.1:1080\" }\n")
                                    << QStringLiteral("10.2.2.2") << QStringLiteral("new.test") << QStringList() << true;
        // Keys without blanks, a header with a comment, a PEM over several lines copied as it
        // stands, and a bare [listener] without a sub-table, which gets the TUN table.
        QTest::newRow("toml_pem") << QStringLiteral(
                "vpn_mode=\"general\"\n"
                "exclusions=[\"x.test\"]\n"
                "post_quantum_group_enabled=true\n"
                "[endpoint] # the server\n"
                "hostname=\"old.test\"\n"
                "addresses=[\"10.1.1.1:443\"]\n"
                "username = \"u\"\n"
                "password = \"p\"\n"
                "certificate = \"\"\"\n%1\n\"\"\"\n"
                "upstream_protocol=\"http3\"\n"
                "[listener]\n").arg(testPem())
                                  << QStringLiteral("10.2.2.2") << QStringLiteral("sel.test")
                                  << QStringList{QStringLiteral("a.test")} << true;
        // No [endpoint]: nothing inserted for it, the globals in front and the TUN table at the end.
        QTest::newRow("toml_no_endpoint") << QStringLiteral("loglevel = \"debug\"\n") << QStringLiteral("10.2.2.2")
                                          << QString() << QStringList() << false;
    }

    void finalText() {
        QFETCH(QString, config);
        QFETCH(QString, serverAddress);
        QFETCH(QString, sniHost);
        QFETCH(QStringList, exclusions);
        QFETCH(bool, clientAccepts);

        // An empty result means the stored configuration could not be decoded. It is checked
        // before the rewrite, so that a decoding failure is not reported as a golden mismatch.
        const QString source = TunnelConfigText::fromStoredConfig(config);
        QVERIFY2(!source.isEmpty(), "no TOML from the stored configuration");
        const QString text = TunnelConfigText::sanitizeVpnToml(source, serverAddress, 443, sniHost, exclusions);
        const QString golden = readGolden(QString::fromLatin1(QTest::currentDataTag()));
        // This has to come before QCOMPARE, which leaves the function on a mismatch. The saved
        // copy can be compared with the golden file using ordinary tools, and serves as the
        // starting point for a new one.
        if (text != golden) {
            QFile out(QDir::tempPath() + u'/' + QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(".toml"));
            if (out.open(QIODevice::WriteOnly)) {
                out.write(text.toUtf8());
            }
            qWarning().noquote() << "got (also in" << out.fileName() << "):\n" << text;
        }
        QCOMPARE(text, golden);
        if (clientAccepts) {
            // Reached only when the text equals the golden file, so this also proves that the
            // golden file itself is something the client takes.
            const QString why = clientRejects(text);
            QVERIFY2(why.isEmpty(), qPrintable(why));
        }
    }

    // Backend TOML the rewrite handles, read by the client with the user's exclusions and the
    // selected server, or refuses because it cannot rewrite it safely.
    void backendToml_data() {
        // An empty `refusal` means the rewrite must succeed and the client must read the result.
        // Otherwise it is a piece of text the error message has to contain, such as the key that
        // could not be rewritten.
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("refusal");
        // The body has no header, so rows can put it under different spellings of [endpoint]. Its
        // host name, address and has_ipv6 = true are all values the rewrite must change; a line it
        // overlooks shows up in the checks of backendToml.
        const QString body = QStringLiteral("hostname = \"old.test\"\naddresses = [\"10.1.1.1:443\"]\n"
                                            "username = \"u\"\npassword = \"p\"\nupstream_protocol = \"http3\"\nhas_ipv6 = true\n");
        const QString endpoint = QStringLiteral("[endpoint]\n") + body;
        // These must stand before any header, since TOML assigns a key to the table opened last.
        // Rows with an `exclusions` line of their own leave this string out, because a key given
        // twice is an error.
        const QString globals = QStringLiteral("vpn_mode = \"general\"\nexclusions = []\n");
        const QString tun = QStringLiteral("[listener.tun]\nincluded_routes = [\"0.0.0.0/0\"]\n");
        // TOML allows key="value" without blanks. If the rewrite missed such a line and added its
        // own, the key would be there twice and the parse would fail.
        QTest::newRow("keys without blanks") << QStringLiteral(
                "vpn_mode=\"general\"\nexclusions=[\"x.test\"]\npost_quantum_group_enabled=true\n[endpoint]\nhostname=\"old.test\"\n"
                "addresses=[\"10.1.1.1:443\"]\nusername=\"u\"\npassword=\"p\"\nhas_ipv6=true\nupstream_protocol=\"http3\"\n")
                                             << QString();
        QTest::newRow("header with a comment") << globals + QStringLiteral("[endpoint] # ours\n") + body << QString();
        QTest::newRow("header with blanks inside") << globals + QStringLiteral("[ endpoint ]\n") + body << QString();
        // The bare header has no sub-table, yet the client must still end up with TUN settings, so
        // the rewrite has to supply them.
        QTest::newRow("bare listener") << globals + endpoint + QStringLiteral("[listener]\n") << QString();
        // Neither value belongs to a key the rewrite replaces, so spanning several lines is no
        // ground for refusal. This is the one row containing "certificate", which switches on the
        // verbatim check at the end of backendToml.
        QTest::newRow("multi-line values of other keys")
                << globals + endpoint + QStringLiteral("certificate = '''\n%1\n'''\n[listener.tun]\nincluded_routes = [\n"
                                             "  \"0.0.0.0/0\",  # all\n]\n").arg(testPem())
                << QString();
        // Lines inside a multi-line string are neither keys nor headers.
        QTest::newRow("key and header lines inside a string")
                << globals + endpoint + QStringLiteral("name = \"\"\"\nexclusions = [\"x\"]\n[listener.tun]\n"
                                             "hostname = \"evil\"\n\"\"\"\n")
                << QString();
        // Quoted keys and headers are the keys and headers they name.
        QTest::newRow("quoted endpoint keys") << globals + QStringLiteral(
                "[endpoint]\n\"hostname\" = \"old.test\"\n'addresses' = [\"10.1.1.1:443\"]\n\"skip_verification\" = true\n"
                "username = \"u\"\npassword = \"p\"\n\"has_\\u0069pv6\" = true\n\"upstream_protocol\" = \"http3\"\n") << QString();
        // To TOML, [ "listener" . 'tun' ] is the same header as [listener.tun]. Failing to
        // recognise it and appending another would define the table twice, which the parser
        // rejects.
        QTest::newRow("quoted headers") << globals + QStringLiteral("[\"endpoint\"] # ours\n") + body
                        + QStringLiteral("[ \"listener\" . 'tun' ]\nincluded_routes = [\"0.0.0.0/0\"]\n")
                                        << QString();
        QTest::newRow("quoted exclusions and dns_upstreams")
                << QStringLiteral("vpn_mode = \"general\"\n\"exclusions\" = [\"x.test\"]\n'dns_upstreams' = [\"1.1.1.1:53\"]\n")
                        + endpoint
                << QString();
        // From here on the rows expect a refusal. The message has to give the key in its plain
        // form, endpoint.hostname, although the input has quotes and blanks around the dot.
        QTest::newRow("quoted dotted endpoint keys")
                << QStringLiteral("\"endpoint\" . 'hostname' = \"old.test\"\n") + tun << QStringLiteral("endpoint.hostname");
        // The rewrite replaces this key, so a value running over several lines is refused, unlike
        // the certificate above, which it only copies.
        QTest::newRow("multi-line exclusions") << QStringLiteral("exclusions = [\n  \"x.test\",\n]\n") + endpoint
                                               << QStringLiteral("exclusions");
        QTest::newRow("multi-line top-level dns_upstreams")
                << QStringLiteral("dns_upstreams = [\n  \"1.1.1.1:53\"\n]\n") + endpoint
                << QStringLiteral("dns_upstreams");
        QTest::newRow("multi-line addresses") << QStringLiteral(
                "[endpoint]\nhostname = \"old.test\"\naddresses = [\n  \"10.1.1.1:443\",\n]\nusername = \"u\"\n"
                "password = \"p\"\n") << QStringLiteral("addresses");
        // TOML drops the newline right after the opening quotes, so the value is simply old.test,
        // and it is refused all the same. The missing user name and password don't matter, as the
        // client never sees this text.
        QTest::newRow("multi-line hostname")
                << QStringLiteral("[endpoint]\nhostname = \"\"\"\nold.test\"\"\"\naddresses = [\"10.1.1.1:443\"]\n")
                << QStringLiteral("hostname");
        QTest::newRow("multi-line endpoint dns_upstreams")
                << endpoint + QStringLiteral("dns_upstreams = [\"1.1.1.1:53\",\n  \"9.9.9.9:53\"]\n")
                << QStringLiteral("dns_upstreams");
        // An inline table is closed where it is written: a later [endpoint] header or added key
        // would be invalid TOML, so there is no place to insert what is missing.
        QTest::newRow("inline endpoint table")
                << QStringLiteral("endpoint = { hostname = \"old.test\", addresses = [\"10.1.1.1:443\"], username = "
                                  "\"u\", password = \"p\" }\n") + tun
                << QStringLiteral("endpoint");
        QTest::newRow("dotted endpoint keys")
                << QStringLiteral("endpoint.hostname = \"old.test\"\nendpoint.addresses = [\"10.1.1.1:443\"]\n") + tun
                << QStringLiteral("endpoint.hostname");
        // The inline table comes before the [endpoint] text because after that header the line
        // would define endpoint.listener instead.
        QTest::newRow("inline listener table")
                << QStringLiteral("listener = { tun = { included_routes = [\"0.0.0.0/0\"] } }\n") + endpoint
                << QStringLiteral("listener");
    }

    void backendToml() {
        QFETCH(QString, config);
        QFETCH(QString, refusal);
        QString error;
        // The list of refused exclusions is optional and is passed as null here; only the error
        // text is of interest.
        const QString text = TunnelConfigText::sanitizeVpnToml(config, QStringLiteral("10.9.9.9"), 443,
                QStringLiteral("sel.test"), {QStringLiteral("a.test")}, nullptr, &error);
        if (!refusal.isEmpty()) {
            // A refusal must return no text at all, so a caller can't go on with a half-rewritten
            // configuration.
            QCOMPARE(text, QString());
            QVERIFY2(error.contains(refusal), qPrintable(error));
            return;
        }
        QVERIFY2(error.isEmpty(), qPrintable(error));
        std::optional<qv::VelmoraConfig> read = clientReads(text);
        QVERIFY2(read.has_value(), qPrintable(text));
        // The client keeps its exclusions as one string with a blank after the name. The exact
        // match also proves that the configuration's own x.test was replaced and not merged with
        // the user's list.
        QCOMPARE(read->exclusions, std::string("a.test "));
        // The row "keys without blanks" sets this to true, so there the rewrite has to turn it
        // off, not just add it when absent.
        QVERIFY(!read->post_quantum_group_enabled);
        QCOMPARE(read->endpoint.addresses.size(), size_t(1));
        QCOMPARE(read->endpoint.addresses[0].address, std::string("10.9.9.9:443"));
        // In the row with a header inside a string, the line hostname = "evil" is only text; the
        // selected name must land on the real key and nowhere else.
        QCOMPARE(read->endpoint.addresses[0].hostname, std::string("sel.test"));
        QVERIFY(!read->endpoint.has_ipv6);
        // This holds for rows without any listener section too, so the TUN table must have been
        // added there.
        QVERIFY(std::holds_alternative<qv::VelmoraConfig::TunSettings>(read->listener));
        // A multi-line value that is not ours comes through as it stands.
        if (const qsizetype at = config.indexOf(u"certificate"); at >= 0) {
            // Cuts from the key to just before the next header, closing quotes included, so the
            // certificate must reappear unchanged with all its line breaks.
            const QString value = config.mid(at, config.indexOf(u"\n[listener.tun]", at) - at);
            QVERIFY2(text.contains(value), qPrintable(text));
        }
    }

    // A link counts as URL-style when it has a host and a key named username or password after it,
    // in the query or the fragment. The rows vary how that key may be written, and put the same
    // words in places where they are not keys.
    void sourceKind_data() {
        QTest::addColumn<QString>("config");
        QTest::addColumn<bool>("urlStyle");
        QTest::newRow("query with username") << QStringLiteral("vl://h.test?username=a") << true;
        QTest::newRow("username before ?") << QStringLiteral("vl://username=a.test/x?y") << false;
        QTest::newRow("password only") << QStringLiteral("vl://h.test?sni=s&password=x") << true;
        // %77 is the letter w, so the decoded key is password.
        QTest::newRow("percent-encoded key") << QStringLiteral("plivane://h.test?pass%77ord=x") << true;
        QTest::newRow("key as a value") << QStringLiteral("vl://h.test?a=username") << false;
        QTest::newRow("password after a semicolon") << QStringLiteral("vl://h.test?sni=s;password=x") << true;
        // Cutting at both & and ; leaves a=1, amp and password=x, so the key is found although the
        // ampersand was HTML-escaped.
        QTest::newRow("password after an escaped ampersand") << QStringLiteral("vl://h.test?a=1&amp;password=x") << true;
        QTest::newRow("password in the fragment") << QStringLiteral("vl://h.test#password=x") << true;
        QTest::newRow("upper-case key") << QStringLiteral("plivane://h.test?USERNAME=a") << true;
        // The first decoding turns %25 into a percent sign, giving user%6Eame; the second turns
        // %6E into n, giving username.
        QTest::newRow("key encoded twice") << QStringLiteral("vl://h.test?user%256Eame=a") << true;
        // The decoded key is password followed by a NUL, nine characters long, and so is a
        // different name. A comparison stopping at the NUL would get this wrong.
        QTest::newRow("key with a NUL") << QStringLiteral("vl://h.test?password%00=x") << false;
        QTest::newRow("key as a fragment value") << QStringLiteral("vl://h.test#a=password") << false;
        QTest::newRow("binary link") << QStringLiteral("vl://?AQ") << false;
        // With no host before the question mark the link is binary, whatever the text behind it
        // looks like.
        QTest::newRow("binary link with a user name") << QStringLiteral("plivane://?username=a") << false;
        QTest::newRow("no query") << QStringLiteral("plivane://username=") << false;
        QTest::newRow("other scheme") << QStringLiteral("https://h.test?username=a") << false;
        // URL schemes are case-insensitive, so the scheme's spelling must not change the kind of
        // link.
        QTest::newRow("upper-case scheme") << QStringLiteral("VL://h.test?username=u&password=x") << true;
        QTest::newRow("mixed-case scheme, password only") << QStringLiteral("Vl://h.test?password=x") << true;
        QTest::newRow("upper-case plivane scheme") << QStringLiteral("PLIVANE://h.test?USERNAME=a") << true;
        QTest::newRow("upper-case binary link") << QStringLiteral("VL://?AQ") << false;
    }

    void sourceKind() {
        QFETCH(QString, config);
        QFETCH(bool, urlStyle);
        QCOMPARE(TunnelConfigText::isUrlStyleLink(config), urlStyle);
    }

    // An empty payload, a single base64 character (6 bits, too few for one byte) and blank text
    // must all give an empty string, the value finalText takes as failure.
    void undecodableLinkGivesNothing() {
        QCOMPARE(TunnelConfigText::fromStoredConfig(QStringLiteral("vl://?")), QString());
        QCOMPARE(TunnelConfigText::fromStoredConfig(QStringLiteral("plivane://?A")), QString());
        QCOMPARE(TunnelConfigText::fromStoredConfig(QStringLiteral("   ")), QString());
    }

    // An empty `expected` means the name is refused. Accepted names come back in one normal form:
    // trimmed, in lower case, without the final dot and in ASCII.
    void exclusionHostName_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << QStringLiteral("example.com") << QStringLiteral("example.com");
        QTest::newRow("case and trailing dot") << QStringLiteral(" Mail.Example.COM. ") << QStringLiteral("mail.example.com");
        QTest::newRow("international") << QStringLiteral("пример.рф") << QStringLiteral("xn--e1afmkfd.xn--p1ai");
        QTest::newRow("single label") << QStringLiteral("localhost") << QString();
        QTest::newRow("quote") << QStringLiteral("a\".com") << QString();
        // Written as it stands, this name would close the TOML array and begin a header of its
        // own, changing the structure of the file.
        QTest::newRow("quote and bracket") << QStringLiteral("x.com\"]\n[endpoint") << QString();
        QTest::newRow("wildcard") << QStringLiteral("*.example.com") << QString();
        QTest::newRow("empty label") << QStringLiteral("a..com") << QString();
        QTest::newRow("hyphen at label edge") << QStringLiteral("-a.com") << QString();
        // A DNS label holds at most 63 characters, so this one is too long by one.
        QTest::newRow("label of 64") << QString(64, u'a') + QStringLiteral(".com") << QString();
        QTest::newRow("space") << QStringLiteral("a b.com") << QString();
        QTest::newRow("network") << QStringLiteral("10.0.0.0/8") << QString();
    }

    void exclusionHostName() {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(TunnelConfigText::exclusionHostName(name), expected);
    }

    void refusedExclusionsAreReported() {
        QStringList refused;
        const QString text = TunnelConfigText::sanitizeVpnToml(QStringLiteral("exclusions = []\n"), QString(), 443,
                QString(), {QStringLiteral("ok.test"), QStringLiteral("bad\"name")}, &refused);
        // The name is reported exactly as the user gave it, while the valid one is still written:
        // one bad entry doesn't discard the list.
        QCOMPARE(refused, QStringList{QStringLiteral("bad\"name")});
        // The closing bracket and newline are part of the match, so nothing can follow ok.test in
        // the array.
        QVERIFY(text.contains(u"exclusions = [\"ok.test\"]\n"));
    }

    // An IPv6 address needs brackets, or its last group could not be told from the port. One that
    // already has them must not get a second pair.
    void hostPort_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ipv4") << QStringLiteral("192.0.2.1") << QStringLiteral("192.0.2.1:443");
        QTest::newRow("ipv6") << QStringLiteral("2001:db8::1") << QStringLiteral("[2001:db8::1]:443");
        QTest::newRow("ipv6 in brackets") << QStringLiteral("[2001:db8::1]") << QStringLiteral("[2001:db8::1]:443");
        QTest::newRow("name") << QStringLiteral("vpn.test") << QStringLiteral("vpn.test:443");
    }

    void hostPort() {
        QFETCH(QString, host);
        QFETCH(QString, expected);
        QCOMPARE(TunnelConfigText::hostPort(host, 443), expected);
    }
};

// Builds on QCoreApplication, so the tests need no display. The .moc include below is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TunnelConfigTextTest)
#include "tunnel_config_text_test.moc"
