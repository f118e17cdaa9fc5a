#pragma once

#include <QByteArray>
#include <QString>

// Binary connection links for tests: the payload's fields as tag-length-value, the link as
// "vl://?" and the payload in unpadded URL-safe base64.
namespace link_payload {

inline QByteArray varint(quint64 v) {
    QByteArray b;
    if (v < 64) {
        b.append(char(v));
    } else {
        b.append(char(0x40 | (v >> 8)));
        b.append(char(v & 0xff));
    }
    return b;
}

inline QByteArray tlv(int tag, const QByteArray &value) {
    return varint(tag) + varint(value.size()) + value;
}

inline QString linkOf(const QByteArray &payload) {
    return QStringLiteral("vl://?")
            + QString::fromLatin1(payload.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace link_payload
