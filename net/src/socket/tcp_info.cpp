// Kept apart: <linux/tcp.h> (the full tcp_info) clashes with <netinet/tcp.h>.
#include "tcp_info.h"

#include <cerrno>
#include <cstring>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qv {

// Copies selected counters from one kernel snapshot; `out` is written only on success, so a
// caller's zeroed fields stay zero after an error.
int read_tcp_info(int fd, TcpInfoFields *out) {
    // Zeroed because an older kernel may fill only part of the struct; fields it lacks then read
    // as 0.
    tcp_info info{};
    socklen_t len = sizeof(info);
    // tcp_socket_get_fd gives -1 when there is no bufferevent.
    if (fd < 0) {
        return EBADF;
    }
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
        return errno;
    }
    out->rtt_us = info.tcpi_rtt;
    out->snd_cwnd = info.tcpi_snd_cwnd;
    out->snd_mss = info.tcpi_snd_mss;
    out->lost = info.tcpi_lost;
    out->retrans = info.tcpi_retrans;
    out->segs_out = info.tcpi_segs_out;
    out->data_segs_out = info.tcpi_data_segs_out;
    return 0;
}

} // namespace qv
