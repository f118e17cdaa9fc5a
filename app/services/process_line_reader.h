#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>
#include <QStringList>

/// Splits one output stream of a child process into text lines.
///
/// Bytes are decoded as UTF-8 by one stateful decoder, so a character split across two
/// reads decodes whole. A line ends at LF, CR LF or CR; a CR at the end of one read and an
/// LF at the start of the next are one break. A line longer than the limit keeps its first
/// `maxLineLength` characters and loses the rest up to its break.
class ProcessLineReader {
public:
    explicit ProcessLineReader(qsizetype maxLineLength = 64 * 1024);

    /// Every line that `bytes` completes, without its break.
    QStringList feed(QByteArrayView bytes);
    /// At the end of the stream: the last unterminated line, if it has any text.
    QStringList finish();

private:
    QStringDecoder m_decoder;
    QString m_line;
    qsizetype m_maxLineLength;
    bool m_afterCr = false;
};
