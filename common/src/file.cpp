/*
 * Wraps POSIX descriptor calls and splits text into lines. The wrappers translate this namespace's
 * flags into system ones and hand back the system result, with errno left for the caller. The
 * stat-based functions reduce a struct stat to a size, a time or an identity. The line readers,
 * for descriptors and for text in memory, share the same line-end test, and both for_each_line
 * functions share the same clipping. Reading lines from a descriptor moves its file position:
 * for_each_line starts where the position stands, while read_line seeks first.
 */
#include "common/file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text_utils.h"

namespace qv::file {

bool is_valid(Handle fd) {
    return fd >= 0;
}

// The low two bits of `flags` pick the access mode, and a value that is neither WRONLY nor RDWR
// opens read-only. `mode` matters only when the call creates the file. Failure gives a negative
// handle, so check it with is_valid.
Handle open(const std::string &path, unsigned flags, unsigned mode) {
    int sys_flags = 0;
    switch (flags & 3u) {
    case WRONLY:
        sys_flags = O_WRONLY;
        break;
    case RDWR:
        sys_flags = O_RDWR;
        break;
    default:
        sys_flags = O_RDONLY;
        break;
    }
    bool writable = sys_flags != O_RDONLY;
    if (flags & CREAT) {
        sys_flags |= O_CREAT;
    }
    if (flags & APPEND) {
        sys_flags |= O_APPEND;
    }
    // POSIX leaves O_TRUNC together with O_RDONLY undefined, so the flag is dropped for a
    // read-only open.
    if ((flags & TRUNC) && writable) {
        sys_flags |= O_TRUNC;
    }
    if (flags & EXCL) {
        sys_flags |= O_EXCL;
    }
    if (flags & NOFOLLOW) {
        sys_flags |= O_NOFOLLOW;
    }
    if (flags & CLOEXEC) {
        sys_flags |= O_CLOEXEC;
    }
    return ::open(path.c_str(), sys_flags, mode_t(mode));
}

void close(Handle fd) {
    if (is_valid(fd)) {
        ::close(fd);
    }
}

// May return fewer bytes than asked for; 0 means end of file and -1 an error.
ssize_t read(Handle fd, void *buf, size_t size) {
    return ::read(fd, buf, size);
}

// Reads at `offset` without moving the file position, unlike read.
ssize_t pread(Handle fd, void *buf, size_t size, int64_t offset) {
    return ::pread(fd, buf, size, off_t(offset));
}

ssize_t write(Handle fd, const void *data, size_t size) {
    return ::write(fd, data, size);
}

// Seeking by zero from the current place moves nothing and returns the position, or -1 where
// seeking is impossible, as on a pipe.
int64_t get_position(Handle fd) {
    return ::lseek(fd, 0, SEEK_CUR);
}

int64_t set_position(Handle fd, int64_t offset) {
    return ::lseek(fd, off_t(offset), SEEK_SET);
}

int64_t get_size(Handle fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return -1;
    }
    return st.st_size;
}

// Joins seconds and nanoseconds into one number: 5 s and 7 ns become 5'000'000'007.
static Identity identity_of(const struct stat &st) {
    return {int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, int64_t(st.st_size), uint64_t(st.st_ino)};
}

// stat follows symbolic links, so the identity is that of the target. On failure the result is a
// value-initialised Identity.
Identity get_identity(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return {};
    }
    return identity_of(st);
}

// Asks the open file itself, so the answer stays with that file even if its path is renamed or
// replaced.
Identity get_identity(Handle fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return {};
    }
    return identity_of(st);
}

// A link count of zero means that no name leads to the file any more, although the handle still
// works.
std::optional<Identity> get_linked_identity(Handle fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_nlink == 0) {
        return std::nullopt;
    }
    return identity_of(st);
}

int64_t get_modification_time(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return int64_t(st.st_mtim.tv_sec) * 1'000'000'000;
}

int64_t get_modification_time(Handle fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return 0;
    }
    return int64_t(st.st_mtim.tv_sec) * 1'000'000'000;
}

// Each character ends a line by itself, so for_each_line reports "a\r\nb" as "a" at 0, an empty
// line at 2 and "b" at 3.
static bool is_line_end(char c) {
    return c == '\r' || c == '\n';
}

// A line as handed on: trimmed, or of one over `max_line` (`raw_size` as read) only what tells it is over.
static std::string_view clip_line(std::string_view kept, size_t raw_size, size_t max_line) {
    // With max_line 5, "abcdefgh" comes out as "abcdef": six characters, so the receiver sees that
    // the limit was passed.
    return max_line != 0 && raw_size > max_line ? kept.substr(0, max_line + 1) : utils::trim(kept);
}

// Returns 0 at the end of input or when `action` returns false, and -1 when fstat or a read fails.
// Offsets count from where reading began and point at the untrimmed start of the line. The view
// given to `action` lasts only for that call, because the buffers behind it are reused.
int for_each_line(Handle fd, LineAction action, void *arg, size_t max_line, int64_t max_bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) {
        return -1;
    }
    // Not sized from the file: one that grows after the stat is read to its end all the same.
    constexpr size_t CHUNK = 65536;
    std::vector<char> buf(CHUNK);
    // Of a line over `max_line`, only what tells it is over is kept.
    size_t keep = max_line != 0 ? max_line + 1 : SIZE_MAX;

    std::string carry;     // start of a line that crosses a chunk boundary (`keep` characters at most)
    size_t carry_raw = 0;  // the length of that start as read
    uint32_t line_pos = 0; // offset of the current line's first character
    uint32_t offset = 0;   // offset of buf[0]
    auto keep_part = [&](std::string_view piece) {
        // `carry` never grows past `keep`, so the subtraction cannot wrap.
        carry.append(piece.substr(0, std::min(piece.size(), keep - carry.size())));
        // Dropped characters count too; otherwise clip_line could not tell that the line was over
        // the limit.
        carry_raw += piece.size();
    };
    auto line_of = [&](std::string_view piece) -> std::string_view {
        // A line inside one chunk is passed straight from `buf`; only one that crosses chunks is
        // joined in `carry`.
        if (carry_raw == 0) {
            return clip_line(piece, piece.size(), max_line);
        }
        keep_part(piece);
        return clip_line(carry, carry_raw, max_line);
    };
    // A negative max_bytes means no limit. A limit that falls inside a line ends it there, and the
    // part read is still reported.
    uint64_t left = max_bytes < 0 ? UINT64_MAX : uint64_t(max_bytes);
    ssize_t r = 0;
    while (left != 0 && (r = ::read(fd, buf.data(), size_t(std::min<uint64_t>(buf.size(), left)))) > 0) {
        left -= uint64_t(r);
        size_t start = 0;
        for (size_t i = 0; i < size_t(r); ++i) {
            if (!is_line_end(buf[i])) {
                continue;
            }
            bool go_on = action(line_pos, line_of({buf.data() + start, i - start}), arg);
            carry.clear();
            carry_raw = 0;
            if (!go_on) {
                return 0;
            }
            start = i + 1;
            line_pos = offset + uint32_t(start);
        }
        // Adds nothing when the chunk ended exactly on a line end, so `carry_raw` stays 0.
        keep_part({buf.data() + start, size_t(r) - start});
        offset += uint32_t(r);
    }
    // The last line may lack a line end.
    if (carry_raw != 0) {
        action(line_pos, line_of({}), arg);
    }
    return r >= 0 ? 0 : -1;
}

// Leaves the file position after the last block read, not after the line, so pass an explicit
// offset for the next one.
std::optional<std::string> read_line(Handle fd, int64_t offset) {
    if (set_position(fd, offset) < 0) {
        return std::nullopt;
    }
    std::string line;
    char buf[4096];
    ssize_t r;
    while ((r = ::read(fd, buf, sizeof(buf))) > 0) {
        std::string_view chunk{buf, size_t(r)};
        size_t end = chunk.find_first_of("\r\n");
        // Without a line end `end` is npos, and the whole chunk is taken.
        line.append(chunk.substr(0, end));
        if (end != std::string_view::npos) {
            break;
        }
    }
    return std::string(utils::trim(line));
}

} // namespace qv::file

namespace qv::utils {

int for_each_line(std::string_view text, qv::file::LineAction action, void *arg, size_t max_line) {
    auto line_of = [max_line](std::string_view raw) {
        return qv::file::clip_line(raw, raw.size(), max_line);
    };
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!qv::file::is_line_end(text[i])) {
            continue;
        }
        // Text that finishes with a line end stops here, so "a\n" is one line, with no empty line
        // after it.
        if (!action(uint32_t(start), line_of(text.substr(start, i - start)), arg) || i + 1 == text.size()) {
            return 0;
        }
        start = i + 1;
    }
    if (start < text.size()) {
        action(uint32_t(start), line_of(text.substr(start)), arg);
    }
    return 0;
}

// nullopt means that `start` is at or past the end, which keeps it distinct from an empty line.
// The result points into `text`.
std::optional<std::string_view> read_line(std::string_view text, size_t start) {
    if (start >= text.size()) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(start);
    return trim(rest.substr(0, rest.find_first_of("\r\n")));
}

} // namespace qv::utils
