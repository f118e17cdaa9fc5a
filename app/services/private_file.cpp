/*
 * Replaces a file in one step by filling a temporary neighbour and renaming it; being in the same
 * directory keeps the rename within one file system.
 */
#include "services/private_file.h"

#include <cerrno>
#include <cstdlib>

#include <unistd.h>

#include <QFile>

bool writePrivateFile(const QString &path, const QByteArray &data) {
    // mkstemp creates the file 0600, so the contents never sit in a wider file.
    QByteArray tmpl = QFile::encodeName(path + QStringLiteral(".XXXXXX"));
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        return false;
    }
    // Takes the error as an argument because unlink() may overwrite errno, which the caller reads.
    const auto discard = [&](int error) {
        ::unlink(tmpl.constData());
        errno = error;
        return false;
    };
    // write() may take only part of the data, so the loop resumes at done; a zero return counts as
    // EIO.
    qsizetype done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            int saved = n < 0 ? errno : EIO;
            ::close(fd);
            return discard(saved);
        }
        done += n;
    }
    int syncError = ::fsync(fd) == 0 ? 0 : errno;
    int closeError = ::close(fd) == 0 ? 0 : errno;
    if (syncError != 0 || closeError != 0) {
        return discard(syncError != 0 ? syncError : closeError);
    }
    if (::rename(tmpl.constData(), QFile::encodeName(path).constData()) != 0) {
        return discard(errno);
    }
    return true;
}
