#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace qv::file {

/** A plain descriptor; any negative value means "no file". The owner closes it. */
using Handle = int;

enum OpenFlags : unsigned {
    RDONLY = 0,
    WRONLY = 1,
    RDWR = 2,
    CREAT = 0x100,
    APPEND = 0x200,
    TRUNC = 0x400, ///< only with a write access mode; dropped with RDONLY
    EXCL = 0x800, ///< fail if the file exists (with CREAT)
    NOFOLLOW = 0x1000, ///< fail if the last path component is a symbolic link
    CLOEXEC = 0x2000,
};

/** Permission bits of files created by `open` unless the caller asks for others. */
constexpr unsigned DEFAULT_MODE = 0666;

bool is_valid(Handle fd);

/** @return the descriptor, or -1 with errno set. Access value 3 counts as read-only. */
Handle open(const std::string &path, unsigned flags, unsigned mode = DEFAULT_MODE);
/** Negative descriptors are ignored. */
void close(Handle fd);

/** @return bytes read, or -1 */
ssize_t read(Handle fd, void *buf, size_t size);
/** @return bytes read, or -1 */
ssize_t pread(Handle fd, void *buf, size_t size, int64_t offset);
/** @return bytes written, or -1 */
ssize_t write(Handle fd, const void *data, size_t size);

/** @return the current offset, or -1 */
int64_t get_position(Handle fd);
/** Moves to `offset` from the start. @return the new offset, or -1 */
int64_t set_position(Handle fd, int64_t offset);
/** @return the size in bytes, or -1 */
int64_t get_size(Handle fd);

/** What tells one state of a file from another: modification time, size and inode. */
struct Identity {
    int64_t mtime_ns = 0;
    int64_t size = 0;
    uint64_t inode = 0;
    bool operator==(const Identity &) const = default;
};

/** The file's identity; all zero when it cannot be read (a missing file, say). */
Identity get_identity(const std::string &path);
Identity get_identity(Handle fd);
/** The open file's identity; nullopt when it cannot be read or the file has no name left (unlinked, or renamed over). */
std::optional<Identity> get_linked_identity(Handle fd);

/** Whole seconds of the modification time in nanoseconds; 0 on failure. */
int64_t get_modification_time(const std::string &path);
int64_t get_modification_time(Handle fd);

/**
 * Line callback: offset of the line's first character from where reading began, the line
 * without surrounding white space, and the caller's argument. Return false to stop.
 */
using LineAction = bool (*)(uint32_t pos, std::string_view line, void *arg);

/**
 * Calls `action` for every line from the current position on; each carriage return and
 * each line feed ends a line. With a non-zero `max_line`, a line longer than that before
 * trimming is passed as its first `max_line` + 1 characters, untrimmed (no more of it is kept).
 * A non-negative `max_bytes` ends the reading there, as if the file ended.
 * @return 0 at the end of the file or when the callback stopped, -1 if stat or a read failed.
 */
int for_each_line(Handle fd, LineAction action, void *arg, size_t max_line = 0, int64_t max_bytes = -1);

/**
 * The trimmed line that starts at `offset` (an empty string at or past the end of the file).
 * @return nothing if the descriptor cannot be positioned.
 */
std::optional<std::string> read_line(Handle fd, int64_t offset);

} // namespace qv::file

namespace qv::utils {

/** The text counterpart of `qv::file::for_each_line`. @return 0 */
int for_each_line(std::string_view text, qv::file::LineAction action, void *arg, size_t max_line = 0);

/** The trimmed line from `start` to the next carriage return or line feed; nothing if `start` is past the end. */
std::optional<std::string_view> read_line(std::string_view text, size_t start);

} // namespace qv::utils
