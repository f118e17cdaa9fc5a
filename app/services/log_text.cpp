#include "services/log_text.h"

#include <algorithm>
#include <limits>

namespace {

bool needsEscape(char16_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C || c == 0x200E
            || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Appends the escaped form of `text` while `out` stays within `limit` characters; returns
// how many characters of `text` went in.
qsizetype appendEscaped(QString &out, QStringView text, qsizetype limit) {
    qsizetype i = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (!needsEscape(c)) {
            // a surrogate pair goes in whole or not at all
            const qsizetype n = QChar::isHighSurrogate(c) && i + 1 < text.size() ? 2 : 1;
            if (out.size() + n > limit) {
                break;
            }
            out.append(text.mid(i, n));
            i += n - 1;
            continue;
        }
        QString escape;
        switch (c) {
        case u'\n': escape = QStringLiteral("\\n"); break;
        case u'\r': escape = QStringLiteral("\\r"); break;
        case u'\t': escape = QStringLiteral("\\t"); break;
        default:
            escape = QStringLiteral("\\u") + QString::number(uint(c), 16).toUpper().rightJustified(4, u'0');
            break;
        }
        if (out.size() + escape.size() > limit) {
            break;
        }
        out += escape;
    }
    return i;
}

} // namespace

namespace LogText {

QString escaped(const QString &text) {
    if (std::none_of(text.begin(), text.end(), [](QChar c) { return needsEscape(c.unicode()); })) {
        return text;
    }
    QString out;
    out.reserve(text.size());
    appendEscaped(out, text, std::numeric_limits<qsizetype>::max());
    return out;
}

QString body(const QByteArray &body) {
    // A character takes at least one byte and shows as at least one character: the first
    // kBodyChars bytes fill the cut. A character that the byte cut splits is left out whole.
    qsizetype take = std::min(body.size(), kBodyChars);
    if (take < body.size()) {
        while (take > 0 && (uchar(body[take]) & 0xC0) == 0x80) {
            --take;
        }
    }
    const QString text = QString::fromUtf8(body.constData(), take);
    QString out;
    const qsizetype used = appendEscaped(out, text, kBodyChars);
    if (used < text.size() || take < body.size()) {
        out += QStringLiteral("… (%1 bytes)").arg(body.size());
    }
    return out;
}

} // namespace LogText
