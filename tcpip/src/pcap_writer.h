#pragma once

// The classic libpcap file format in host byte order, link type 101 (raw IP).

#include <cstddef>

#include <sys/time.h>
#include <sys/uio.h>

namespace qv {

/** The 24-byte file header; false on a write failure (errno set). */
bool pcap_write_header(int fd);
/** One record of the whole packet, in one writev; false on a write failure. */
bool pcap_write_packet(int fd, timeval time, const iovec *chunks, size_t count);

} // namespace qv
