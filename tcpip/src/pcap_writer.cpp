/*
 * Writes a capture file header and packet records to a descriptor, each with a single writev. The
 * header must go out first, once per file, with the records after it. Nothing is retried: a short
 * write counts as failure, and the bytes already written stay.
 */
#include "pcap_writer.h"

#include <cstdint>
#include <vector>

#include <unistd.h>

namespace qv {

namespace {

struct PcapFileHeader {
    uint32_t magic = 0xa1b2c3d4;
    uint16_t version_major = 2;
    uint16_t version_minor = 4;
    int32_t thiszone = 0;
    uint32_t sigfigs = 0;
    uint32_t snaplen = 9000;
    uint32_t linktype = 101;
};

struct PcapRecordHeader {
    uint32_t ts_sec;
    uint32_t ts_usec;
    uint32_t incl_len;
    uint32_t orig_len;
};

// Both structs are written as raw memory, so any padding would shift the fields a reader expects.
static_assert(sizeof(PcapFileHeader) == 24 && sizeof(PcapRecordHeader) == 16);

bool write_all(int fd, iovec *chunks, size_t count, size_t total) {
    ssize_t n = writev(fd, chunks, int(count));
    return n >= 0 && size_t(n) == total;
}

} // namespace

bool pcap_write_header(int fd) {
    PcapFileHeader header;
    iovec chunk{&header, sizeof(header)};
    return write_all(fd, &chunk, 1, sizeof(header));
}

bool pcap_write_packet(int fd, timeval time, const iovec *chunks, size_t count) {
    size_t length = 0;
    for (size_t i = 0; i < count; ++i) {
        length += chunks[i].iov_len;
    }
    // Packets longer than the snapshot length are written whole.
    PcapRecordHeader header{uint32_t(time.tv_sec), uint32_t(time.tv_usec), uint32_t(length), uint32_t(length)};
    // Holds the record header and up to 16 chunks without a heap allocation; 17 chunks need 18
    // entries and use the vector.
    iovec small[17];
    std::vector<iovec> large;
    iovec *all = small;
    if (count + 1 > std::size(small)) {
        large.resize(count + 1);
        all = large.data();
    }
    all[0] = {&header, sizeof(header)};
    for (size_t i = 0; i < count; ++i) {
        all[i + 1] = chunks[i];
    }
    return write_all(fd, all, count + 1, sizeof(header) + length);
}

} // namespace qv
