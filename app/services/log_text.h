#pragma once

#include <QByteArray>
#include <QString>

// Outside text (backend replies, server names, links, the client's output) on its way into
// a log line or a console line.
namespace LogText {

/// The longest part of a reply body a log line holds, in characters after escaping.
inline constexpr qsizetype kBodyChars = 1536;

/// The text with each line break, other control character (C0, DEL, C1, U+2028, U+2029) and
/// bidirectional control (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) written as
/// an escape: "\n", "\r", "\t", else "\uXXXX". The result holds none of them, so a log line
/// stays one line and reads in its own order; any other text, backslashes included, is kept.
QString escaped(const QString &text);

/// A reply body for a log line: read as UTF-8 and escaped; a body longer than kBodyChars is
/// cut there (never inside an escape or a character) and ends in "… (N bytes)", N being its
/// whole length. Reads at most kBodyChars bytes of the body.
QString body(const QByteArray &body);

} // namespace LogText
