#pragma once

#include <memory>
#include <string>

#include "common/data_buffer.h"
#include "common/file.h"

namespace qv {

/**
 * `DataBuffer` that keeps the front of the data in memory, up to a limit, and the rest in a
 * spill file of its own.
 *
 * The file is created (owner-only, never through a symbolic link, failing if the path
 * exists) by the first push that does not fit in memory, and removed with the buffer. Bytes
 * move from the file to memory as the reader drains. Before a write the file is compacted
 * (the unread tail copied to a fresh file through "<path>.tmp") when the write would not
 * fit or when much of the file has already been read.
 *
 * A push that cannot be stored whole returns an error; the part that went to memory stays
 * and nothing of it is written to the file. A compaction that fails keeps the old file (under
 * its own name again, or under "<path>.tmp" until the next use can move it back), so bytes
 * already stored are never lost or reordered.
 */
class MemfileBuffer : public DataBuffer {
public:
    /**
     * @param path          spill file path, unique to this buffer
     * @param memory_limit  most bytes kept in memory (values below 1 count as 1)
     * @param file_capacity most bytes the spill file may hold
     */
    MemfileBuffer(std::string path, uint64_t memory_limit, uint64_t file_capacity);
    ~MemfileBuffer() override;

    MemfileBuffer(const MemfileBuffer &) = delete;
    MemfileBuffer &operator=(const MemfileBuffer &) = delete;

    Error init() override;
    uint64_t size() override;
    Error push(Uint8View data) override;
    Error push(Uint8Vector data) override;
    std::pair<Error, Uint8View> peek() override;
    void drain(uint64_t n) override;

protected:
    /** The file system calls on the spill file, kept apart so that tests can make them fail. */
    virtual file::Handle open_file(const std::string &path, unsigned flags, unsigned mode);
    virtual int rename_file(const std::string &from, const std::string &to);

private:
    uint64_t memory_room();
    Error push_to_file(Uint8View data);
    bool should_strip(uint64_t file_size, uint64_t len) const;
    Error strip_file();
    Error load_from_file();
    Error open_spill_file();
    Error start_fresh_file();

    std::unique_ptr<DataBuffer> m_memory;
    uint64_t m_memory_limit;
    uint64_t m_file_capacity;
    file::Handle m_fd = -1;
    uint64_t m_read_offset = 0;
    // Bytes of the spill file past the read offset. Known also while the file is closed (after
    // a failed compaction): as long as there are any, new bytes queue behind them in the file.
    uint64_t m_unread = 0;
    std::string m_path;
    bool m_file_created = false; // the file at m_path is ours (to reopen and to remove)
    bool m_kept_at_tmp = false; // a failed compaction could not move "<path>.tmp" back yet
    bool m_path_taken = false; // another file took m_path after ours went: nothing spills any more
};

} // namespace qv
