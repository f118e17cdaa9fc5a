/*
 * Turns chunks of bytes into lines, carrying the decoder state, the unfinished line and a trailing
 * CR from one feed() to the next.
 */
#include "services/process_line_reader.h"

ProcessLineReader::ProcessLineReader(qsizetype maxLineLength)
        : m_decoder(QStringConverter::Utf8)
        , m_maxLineLength(maxLineLength) {
}

QStringList ProcessLineReader::feed(QByteArrayView bytes) {
    QStringList lines;
    const QString text = m_decoder(bytes);
    for (QChar c : text) {
        // After "ab\r", a next chunk "\ncd" yields no empty line: the LF is skipped and "cd" waits
        // for its break.
        if (c == u'\n' && m_afterCr) {
            m_afterCr = false;
            continue;
        }
        m_afterCr = c == u'\r';
        if (c == u'\n' || c == u'\r') {
            lines.append(m_line);
            m_line.clear();
        } else if (m_line.size() < m_maxLineLength) {
            m_line.append(c);
        }
    }
    return lines;
}

QStringList ProcessLineReader::finish() {
    QStringList lines;
    if (!m_line.isEmpty()) {
        lines.append(m_line);
        m_line.clear();
    }
    m_afterCr = false;
    return lines;
}
