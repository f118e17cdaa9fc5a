#pragma once

#include <cstdint>

namespace qv {

/** The TCP_INFO fields the TCP socket reports. */
struct TcpInfoFields {
    uint32_t rtt_us;
    uint32_t snd_cwnd;
    uint32_t snd_mss;
    uint32_t lost;
    uint32_t retrans;
    uint32_t segs_out;
    uint32_t data_segs_out;
};

/** Reads TCP_INFO of `fd`; 0 on success, else errno. */
int read_tcp_info(int fd, TcpInfoFields *out);

} // namespace qv
