// The desktop app's connection link decoder over arbitrary input, both as link text and as
// the payload of a "vl://?" link: a TOML text or no result, never a crash; every TOML text
// it writes must parse.
#define TOML_ASSERT(expr) static_cast<void>(0)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <toml++/toml.h>

#include <QByteArray>
#include <QString>

#include "services/velmora_deep_link_decoder.h"

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

void check(const QString &link) {
    const std::optional<QString> toml = VelmoraDeepLinkDecoder::decodeUri(link);
    if (!toml.has_value()) {
        return;
    }
    try {
        (void) toml::parse(toml->toStdString());
    } catch (const toml::parse_error &) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool installed = [] {
        qInstallMessageHandler(quiet);
        return true;
    }();
    (void) installed;
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    check(QString::fromUtf8(bytes));
    check(QStringLiteral("vl://?")
            + QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
    return 0;
}
