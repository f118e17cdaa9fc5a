// The desktop app's connection link decoder over arbitrary input, both as link text and as
// the payload of a "vl://?" link: a TOML text or no result, never a crash. Every TOML text it
// writes must parse, hold the writer's keys only, and carry the link's user name, password
// and host name as they were. The same input also drives the rewrite every configuration
// gets (server name, address, exclusions): its result parses with the same keys, our address
// and host-name exclusions only.
#define TOML_ASSERT(expr) static_cast<void>(0)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include <toml++/toml.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "services/tunnel_config_text.h"
#include "services/velmora_deep_link_decoder.h"

namespace {

// Drops each Qt message, so whatever Qt logs about malformed input does not flood the run's
// output.
void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

// Calls abort directly instead of assert, so the checks still stop the run in builds that define
// NDEBUG.
void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Only for text our own code has written. A parse error here is a failure of the writer, not of
// the input, so it aborts instead of being skipped.
toml::table parsed(const QString &text) {
    try {
        return toml::parse(text.toStdString());
    } catch (const toml::parse_error &) {
        std::abort();
    }
}

// A null table gives an empty set. A section that is missing or is not a table therefore fails the
// comparison with the expected keys, with no null check needed at the call.
std::set<std::string> keysOf(const toml::table *table) {
    std::set<std::string> keys;
    if (table != nullptr) {
        for (const auto &[key, value] : *table) {
            keys.insert(std::string(key.str()));
        }
    }
    return keys;
}

bool subset(const std::set<std::string> &a, const std::set<std::string> &b) {
    for (const std::string &k : a) {
        if (b.count(k) == 0) {
            return false;
        }
    }
    return true;
}

// value() is empty both for a missing key and for a value that is not a string, and either one
// aborts.
std::string text(const toml::table &table, const char *key) {
    const std::optional<std::string> v = table[key].value<std::string>();
    require(v.has_value());
    return *v;
}

// Decodes the link twice: whole through decodeUri, then step by step to get the EndpointConfig
// that the TOML is compared with. A link that decodeUri refuses ends the check. Once it is
// accepted, the separate steps have to succeed too, so a missing payload or a DeepLinkError
// aborts.
void checkLink(const QString &link) {
    const std::optional<QString> toml = VelmoraDeepLinkDecoder::decodeUri(link);
    if (!toml.has_value()) {
        return;
    }
    // What the writer was given.
    const std::optional<QString> payload = VelmoraDeepLinkDecoder::extractPayload(link);
    require(payload.has_value());
    EndpointConfig config;
    try {
        config = VelmoraDeepLinkDecoder::parseTlv(VelmoraDeepLinkDecoder::base64UrlDecode(*payload));
    } catch (const DeepLinkError &) {
        std::abort();
    }

    const toml::table root = parsed(*toml);
    // The sets must be equal, not just overlap: a link value that broke out of its quoted string
    // could add a key of its own, and that would show up here.
    require(keysOf(&root)
            == std::set<std::string>{"vpn_mode", "loglevel", "killswitch_enabled", "post_quantum_group_enabled",
                    "exclusions", "endpoint", "listener"});
    const toml::table *endpoint = root["endpoint"].as_table();
    require(endpoint != nullptr);
    // The endpoint's keys must lie between two sets: the 11 in always have to be there, and only
    // custom_sni and name may be added, so 13 at most.
    const std::set<std::string> always{"hostname", "addresses", "has_ipv6", "username", "password", "client_random",
            "skip_verification", "certificate", "upstream_protocol", "anti_dpi", "dns_upstreams"};
    std::set<std::string> possible = always;
    possible.insert({"custom_sni", "name"});
    const std::set<std::string> keys = keysOf(endpoint);
    require(subset(always, keys) && subset(keys, possible));
    require(keysOf(root["listener"].as_table()) == std::set<std::string>{"tun"});
    require(text(*endpoint, "username") == config.username.toStdString());
    require(text(*endpoint, "password") == config.password.toStdString());
    require(text(*endpoint, "hostname") == config.hostname.toStdString());
}

/// A fixed configuration as the link decoder writes it.
QString templateToml() {
    EndpointConfig config;
    config.hostname = QStringLiteral("endpoint.test");
    // checkRewrite expects this exact text back when the input gives no address, so change both
    // together.
    config.addresses = {QStringLiteral("192.0.2.10:443")};
    config.username = QStringLiteral("user");
    config.password = QStringLiteral("password");
    config.customSni = QStringLiteral("sni.test");
    return VelmoraDeepLinkDecoder::buildTomlConfig(config);
}

struct Keys {
    std::set<std::string> top, endpoint, listener;
    bool operator==(const Keys &o) const { return top == o.top && endpoint == o.endpoint && listener == o.listener; }
};

// Collects key names only. Two configurations with different values but the same layout compare
// equal.
Keys keysOfAll(const toml::table &root) {
    return {keysOf(&root), keysOf(root["endpoint"].as_table()), keysOf(root["listener"].as_table())};
}

// Wants at least one dot, none at either end or doubled, and otherwise only lower-case letters,
// digits and hyphens: "a.test" passes, while "localhost", "A.test" and "a..test" do not.
bool isHostName(const std::string &name) {
    if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos
            || name.find('.') == std::string::npos) {
        return false;
    }
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) {
            return false;
        }
    }
    return true;
}

void checkRewrite(const QByteArray &bytes) {
    const QList<QByteArray> fields = bytes.split('\0');
    const QString sniHost = QString::fromUtf8(fields.value(0));
    const QString address = QString::fromUtf8(fields.value(1));
    QStringList exclusions;
    for (qsizetype i = 2; i < fields.size(); ++i) {
        exclusions << QString::fromUtf8(fields[i]);
    }
    // Both statics are built once, on the first call. The expected keys come from a rewrite with
    // well-formed arguments, not from the template itself, so keys that the rewrite adds or
    // removes are accounted for.
    static const QString source = templateToml();
    static const Keys expected = keysOfAll(parsed(TunnelConfigText::sanitizeVpnToml(
            source, QStringLiteral("192.0.2.1"), 443, QStringLiteral("a.test"), {QStringLiteral("b.test")})));

    QString error;
    const QString out = TunnelConfigText::sanitizeVpnToml(source, address, 443, sniHost, exclusions, nullptr, &error);
    // The template is well formed, so no server name, address or exclusion from the input may make
    // the rewrite fail.
    require(!out.isEmpty() && error.isEmpty());
    const toml::table root = parsed(out);
    require(keysOfAll(root) == expected);
    const toml::array *addresses = root["endpoint"]["addresses"].as_array();
    require(addresses != nullptr && addresses->size() == 1);
    const std::optional<std::string> first = (*addresses)[0].value<std::string>();
    require(first.has_value());
    // An empty address keeps the template's own. Any other text must appear as hostPort formats
    // it, and as the only entry.
    require(*first
            == (address.isEmpty() ? std::string("192.0.2.10:443") : TunnelConfigText::hostPort(address, 443).toStdString()));
    const toml::array *excluded = root["exclusions"].as_array();
    require(excluded != nullptr);
    // The input's exclusions can be any text, so the check is on what remains in the result. An
    // empty list passes.
    for (const toml::node &entry : *excluded) {
        const std::optional<std::string> name = entry.value<std::string>();
        require(name.has_value() && isHostName(*name));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The static initializer installs the handler once per process, although this function runs
    // for each input.
    static const bool installed = [] {
        qInstallMessageHandler(quiet);
        return true;
    }();
    (void) installed;
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    checkLink(QString::fromUtf8(bytes));
    // Encoding the bytes here gives a well-formed Base64 payload for any input, so the bytes get
    // past that layer to the TLV parser, which raw link text would seldom do.
    checkLink(QStringLiteral("vl://?")
            + QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
    checkRewrite(bytes);
    return 0;
}
