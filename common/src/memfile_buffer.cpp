#include "common/memfile_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "common/memory_buffer.h"
#include "common/text_utils.h"

namespace qv {

namespace {

// The spill file holds the user's traffic: owner-only, never through a link, never inherited.
constexpr unsigned SPILL_MODE = 0600;
constexpr unsigned CREATE_FLAGS
        = file::RDWR | file::CREAT | file::APPEND | file::EXCL | file::NOFOLLOW | file::CLOEXEC;
constexpr unsigned REOPEN_FLAGS = file::RDWR | file::APPEND | file::NOFOLLOW | file::CLOEXEC;

std::string sys_error(const char *what, int err) {
    return string_printf("%s: %s (%d)", what, strerror(err), err);
}

std::string sys_error(int err) {
    return string_printf("%s (%d)", strerror(err), err);
}

DataBuffer::Error read_fully(file::Handle fd, uint8_t *dst, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = file::read(fd, dst + done, n - done);
        if (r == 0) {
            return "Unexpected EOF while reading file content";
        }
        if (r < 0) {
            return sys_error(errno);
        }
        done += size_t(r);
    }
    return std::nullopt;
}

// Repeats short writes. On failure returns errno (EIO for a write of nothing).
int write_fully(file::Handle fd, const uint8_t *src, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = file::write(fd, src + done, n - done);
        if (r <= 0) {
            return r < 0 ? errno : EIO;
        }
        done += size_t(r);
    }
    return 0;
}

} // namespace

MemfileBuffer::MemfileBuffer(std::string path, uint64_t memory_limit, uint64_t file_capacity)
        : m_memory(std::make_unique<MemoryBuffer>())
        , m_memory_limit(std::max<uint64_t>(memory_limit, 1))
        , m_file_capacity(file_capacity)
        , m_path(std::move(path)) {
}

MemfileBuffer::~MemfileBuffer() {
    file::close(m_fd);
    // Only a file this buffer created: the path may name someone else's file if creation failed.
    if (m_file_created && !m_path.empty()) {
        ::unlink(m_path.c_str());
    }
    if (m_kept_at_tmp) {
        ::unlink((m_path + ".tmp").c_str());
    }
}

file::Handle MemfileBuffer::open_file(const std::string &path, unsigned flags, unsigned mode) {
    return file::open(path, flags, mode);
}

int MemfileBuffer::rename_file(const std::string &from, const std::string &to) {
    return ::rename(from.c_str(), to.c_str());
}

DataBuffer::Error MemfileBuffer::init() {
    return m_memory->init();
}

uint64_t MemfileBuffer::size() {
    return m_memory->size() + m_unread;
}

uint64_t MemfileBuffer::memory_room() {
    uint64_t used = m_memory->size();
    return used < m_memory_limit ? m_memory_limit - used : 0;
}

DataBuffer::Error MemfileBuffer::push(Uint8View data) {
    // While the file holds unread bytes, new bytes queue behind them.
    if (m_unread == 0) {
        size_t n = size_t(std::min<uint64_t>(memory_room(), data.size()));
        if (n > 0) {
            m_memory->push(Uint8Vector(data.begin(), data.begin() + ptrdiff_t(n)));
            data.remove_prefix(n);
        }
    }
    return push_to_file(data);
}

DataBuffer::Error MemfileBuffer::push(Uint8Vector data) {
    if (!data.empty() && data.size() <= memory_room() && m_unread == 0) {
        return m_memory->push(std::move(data));
    }
    return push(Uint8View{data.data(), data.size()});
}

std::pair<DataBuffer::Error, Uint8View> MemfileBuffer::peek() {
    if (Error error = load_from_file()) {
        return {std::move(error), {}};
    }
    return m_memory->peek();
}

void MemfileBuffer::drain(uint64_t n) {
    m_memory->drain(n);
    // A failure shows up, and is retried, at the next peek.
    (void) load_from_file();
}

DataBuffer::Error MemfileBuffer::open_spill_file() {
    if (m_path_taken) {
        return sys_error("Failed to open file", EEXIST);
    }
    if (!m_file_created) {
        m_fd = open_file(m_path, CREATE_FLAGS, SPILL_MODE);
        if (!file::is_valid(m_fd)) {
            return sys_error("Failed to open file", errno);
        }
        m_file_created = true;
        return std::nullopt;
    }
    if (m_kept_at_tmp) {
        if (rename_file(m_path + ".tmp", m_path) != 0) {
            int err = errno;
            if (err != ENOENT) {
                return sys_error("Failed to rename file", err);
            }
            // The kept copy was removed behind our back, as below for the file itself.
            m_kept_at_tmp = false;
            return start_fresh_file();
        }
        m_kept_at_tmp = false;
    }
    m_fd = open_file(m_path, REOPEN_FLAGS, SPILL_MODE);
    if (!file::is_valid(m_fd) && errno == ENOENT) {
        return start_fresh_file();
    }
    if (!file::is_valid(m_fd)) {
        return sys_error("Failed to open file", errno);
    }
    return std::nullopt;
}

// The spill file was removed behind our back: start a fresh one, and report once what went
// with it.
DataBuffer::Error MemfileBuffer::start_fresh_file() {
    bool lost = m_unread > 0;
    m_read_offset = 0;
    m_unread = 0;
    m_fd = open_file(m_path, CREATE_FLAGS, SPILL_MODE);
    if (!file::is_valid(m_fd)) {
        int err = errno;
        if (err == EEXIST) {
            // Someone else's file took the path: it is neither used nor removed, ever.
            m_file_created = false;
            m_path_taken = true;
        }
        return sys_error("Failed to open file", err);
    }
    return lost ? std::make_optional(sys_error("Failed to open file", ENOENT)) : std::nullopt;
}

DataBuffer::Error MemfileBuffer::push_to_file(Uint8View data) {
    if (data.empty()) {
        return std::nullopt;
    }
    if (!file::is_valid(m_fd)) {
        if (Error error = open_spill_file()) {
            return error;
        }
    }
    int64_t file_size = file::get_size(m_fd);
    if (file_size < 0) {
        return sys_error("Failed to get file size", errno);
    }
    if (should_strip(uint64_t(file_size), data.size())) {
        if (Error error = strip_file()) {
            return string_printf("Failed to strip file: %s", error->c_str());
        }
    }
    file_size = file::get_size(m_fd);
    if (file_size < 0) {
        return sys_error("Failed to get file size", errno);
    }
    if (uint64_t(file_size) >= m_file_capacity || data.size() > m_file_capacity - uint64_t(file_size)) {
        // All or nothing: a part of the bytes would leave a hole in the stream.
        return "File reached its capacity";
    }
    if (int err = write_fully(m_fd, data.data(), data.size()); err != 0) {
        // Cut off what a short write left, so the file again ends where this push began.
        (void) ::ftruncate(m_fd, off_t(file_size));
        return sys_error("Failed to write data", err);
    }
    m_unread += data.size();
    return std::nullopt;
}

bool MemfileBuffer::should_strip(uint64_t file_size, uint64_t len) const {
    using Wide = unsigned __int128; // 3 * C and 8 * C must not wrap for huge capacities
    Wide cap = m_file_capacity;
    Wide size = file_size;
    Wide off = m_read_offset;
    if (cap < size + len) {
        return true;
    }
    if (off == 0) {
        return false;
    }
    if (3 * cap / 10 < off || 3 * size / 10 < off) {
        return true;
    }
    return 8 * cap / 10 < size;
}

DataBuffer::Error MemfileBuffer::strip_file() {
    int64_t file_size = file::get_size(m_fd);
    if (file_size < 0) {
        return sys_error("Failed to get file size", errno);
    }
    if (uint64_t(file_size) < m_read_offset) {
        return "File size is less than the read offset";
    }
    file::close(m_fd);
    m_fd = -1;

    std::string tmp_path = m_path + ".tmp";
    if (rename_file(m_path, tmp_path) != 0) {
        // The file stays at its path, closed; the next push or load reopens it.
        return sys_error("Failed to rename file", errno);
    }

    file::Handle tmp_fd = -1;
    Error error;
    m_fd = open_file(m_path, CREATE_FLAGS, SPILL_MODE);
    bool made_new = file::is_valid(m_fd);
    if (!made_new) {
        error = sys_error("Failed to open file", errno);
    } else if (tmp_fd = open_file(tmp_path, file::RDONLY | file::NOFOLLOW | file::CLOEXEC, SPILL_MODE);
               !file::is_valid(tmp_fd)) {
        error = sys_error("Failed to open temp file", errno);
    } else if (file::set_position(tmp_fd, int64_t(m_read_offset)) < 0) {
        error = sys_error("Failed to set file offset", errno);
    } else if (uint64_t tail = uint64_t(file_size) - m_read_offset; tail > 0) {
        Uint8Vector block(tail);
        Error transfer = read_fully(tmp_fd, block.data(), block.size());
        if (!transfer) {
            if (int err = write_fully(m_fd, block.data(), block.size()); err != 0) {
                transfer = sys_error(err);
            }
        }
        if (transfer) {
            error = string_printf("Failed to transfer file content: %s", transfer->c_str());
        }
    }

    file::close(tmp_fd);
    if (!error) {
        m_read_offset = 0;
        ::unlink(tmp_path.c_str());
        return std::nullopt;
    }

    // Go back to the old file, whose read offset still fits. It replaces the new one in one
    // step; until that works it is the only copy, so its ".tmp" name stays.
    file::close(m_fd);
    m_fd = -1;
    if (rename_file(tmp_path, m_path) == 0) {
        // A failed open leaves the file closed; the next push or load reopens it.
        m_fd = open_file(m_path, REOPEN_FLAGS, SPILL_MODE);
    } else {
        if (made_new) {
            ::unlink(m_path.c_str());
        }
        m_kept_at_tmp = true;
    }
    return error;
}

DataBuffer::Error MemfileBuffer::load_from_file() {
    uint64_t room = memory_room();
    if (m_unread == 0 || room == 0) {
        return std::nullopt;
    }
    if (!file::is_valid(m_fd)) {
        if (Error error = open_spill_file()) {
            return error;
        }
    }
    int64_t file_size = file::get_size(m_fd);
    if (file_size < 0) {
        return sys_error("Failed to get file size", errno);
    }
    if (file_size == 0 || uint64_t(file_size) == m_read_offset) {
        return std::nullopt;
    }
    if (uint64_t(file_size) < m_read_offset) {
        return "File size is less than the read offset";
    }
    if (file::set_position(m_fd, int64_t(m_read_offset)) < 0) {
        return sys_error("Failed to set file offset", errno);
    }
    size_t n = size_t(std::min<uint64_t>(uint64_t(file_size) - m_read_offset, room));
    Uint8Vector bytes(n);
    size_t done = 0;
    Error error;
    while (done < n) {
        ssize_t r = file::read(m_fd, bytes.data() + done, n - done);
        if (r == 0) {
            error = "Unexpected EOF while reading file content";
            break;
        }
        if (r < 0) {
            error = sys_error("Failed to read file content", errno);
            break;
        }
        done += size_t(r);
        m_read_offset += uint64_t(r);
        m_unread -= std::min<uint64_t>(uint64_t(r), m_unread);
    }
    // Bytes already read are past the read offset: keep them, or they would be lost.
    bytes.resize(done);
    m_memory->push(std::move(bytes));
    return error;
}

} // namespace qv
