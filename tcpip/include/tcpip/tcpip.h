#pragma once

// The userspace TCP/IP stack behind the TUN listener: one lwIP instance over a TUN descriptor
// (or fed with packets and emitting packets through its handler when there is none). It
// terminates the applications' TCP connections and UDP flows to any address, holds every new
// one until the application decides, and then relays data both ways with flow control. All
// reports go through one handler with numbered events; everything runs on the thread of the
// event loop given at open time. Only one instance may exist per process.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <sys/socket.h>
#include <sys/uio.h>

struct VpnEventLoop;

namespace qv {

struct IcmpEchoReply;

/** A packet handed to the stack; it owns the bytes until it calls `release(arg, data)` once. */
struct VpnPacket {
    const uint8_t *data;
    size_t size;
    /** May be null. Called once, possibly long after input, when the last reference goes. */
    void (*release)(void *arg, uint8_t *data);
    void *arg;
};

struct VpnPackets {
    VpnPacket *packets;
    size_t count;
};

enum TcpipEvent {
    TCPIP_EVENT_GENERATE_CONN_ID = 0,  ///< the new connection record: store a fresh id in its first field (uint64_t)
    TCPIP_EVENT_CONNECT_REQUEST = 1,   ///< `TcpipConnectRequestEvent *`; answer with tcpip_complete_connect_request
    TCPIP_EVENT_CONNECTION_ACCEPTED = 2, ///< the connection record (begins with the id)
    TCPIP_EVENT_READ = 3,              ///< `TcpipReadEvent *`
    TCPIP_EVENT_DATA_SENT = 4,         ///< `TcpipDataSentEvent *`
    TCPIP_EVENT_CONNECTION_CLOSED = 5, ///< the connection record (begins with the id); exactly once per id
    TCPIP_EVENT_TUN_OUTPUT = 7,        ///< `TcpipTunOutputEvent *`; descriptor-less mode only
    TCPIP_EVENT_ICMP_ECHO = 8,         ///< an `IcmpEchoRequest` followed by an int32 result (0: taken)
    /**
     * `TcpipTunReadFailedEvent *`: a read of the TUN descriptor failed with an error that will
     * not pass (the device is gone); raised once, and the descriptor is not read again.
     */
    TCPIP_EVENT_TUN_READ_FAILED = 9,
};

struct TcpipConnectRequestEvent {
    uint64_t id;
    int protocol;        ///< 6 TCP, 17 UDP
    const sockaddr *src; ///< the client
    const sockaddr *dst; ///< the address the client wants
};

struct TcpipReadEvent {
    uint64_t id;
    size_t count;
    const iovec *chunks;
    /** Bytes taken, or negative: TCP aborts the connection, UDP closes the flow. */
    int result;
};

struct TcpipDataSentEvent {
    uint64_t id;
    /** TCP: bytes the client acknowledged, 0 from the periodic poll; UDP: the datagram's length. */
    size_t length;
};

struct TcpipTunOutputEvent {
    int family; ///< AF_INET or AF_INET6
    size_t count;
    const iovec *chunks;
};

struct TcpipTunReadFailedEvent {
    int error; ///< the errno of the failed read
};

struct TcpipHandler {
    void (*func)(void *arg, int event, void *data);
    void *arg;
};

/** What the packets on the TUN descriptor look like. */
enum TcpipTunOffload {
    TCPIP_TUN_OFFLOAD_NONE = 0,   ///< bare IP packets (IFF_NO_PI)
    TCPIP_TUN_OFFLOAD_HEADER = 1, ///< each behind a `virtio_net_hdr` (IFF_VNET_HDR), no offload taken
    /**
     * As HEADER, and the kernel took TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6: reads may bring TCP
     * super-segments and partial checksums, and the stack writes runs of TCP segments as one
     * super-segment with a partial checksum.
     */
    TCPIP_TUN_OFFLOAD_TSO = 2,
    /**
     * As TSO, and the kernel took TUN_F_USO4 | TUN_F_USO6 too: reads may also bring UDP
     * super-packets (gso_type UDP_L4), which the stack splits into their datagrams, and the
     * stack writes runs of datagrams of one flow as one super-packet.
     */
    TCPIP_TUN_OFFLOAD_USO = 3,
};

struct TcpipParameters {
    int tun_fd = -1;                       ///< -1: descriptor-less mode
    VpnEventLoop *event_loop = nullptr;
    int mtu_size = 0;                      ///< 0 means 1500
    TcpipTunOffload tun_offload = TCPIP_TUN_OFFLOAD_NONE; ///< ignored without a descriptor
    std::optional<std::string> pcap_filename;
    TcpipHandler handler{};
};

enum TcpipAction {
    TCPIP_ACT_REJECT = 0,      ///< TCP: RST; UDP: datagrams dropped
    TCPIP_ACT_FORWARD = 1,
    TCPIP_ACT_DROP = 2,        ///< nothing is sent to the client
    TCPIP_ACT_UNREACHABLE = 3, ///< ICMP destination unreachable
};

struct TcpipFlowControlInfo {
    size_t send_buffer;
    size_t window;
};

struct TcpipCtx;

/**
 * Opens the instance: makes a descriptor non-blocking and reads it, starts lwIP, optionally
 * starts the capture. The stack owns and closes the descriptor from here on.
 * @return null after logging when the parameters are bad, lwIP cannot start (a second
 *         instance in the process) or the events cannot be created.
 */
TcpipCtx *tcpip_open(const TcpipParameters *parameters);
/** Closes every connection (each raises TCPIP_EVENT_CONNECTION_CLOSED), stops lwIP, closes the descriptor. Null is ignored. */
void tcpip_close(TcpipCtx *ctx);
/** Descriptor-less mode only (otherwise logs and takes nothing): feeds the packets in order. */
void tcpip_tun_input(TcpipCtx *ctx, const VpnPackets *packets);
/** The decision for a pending connection or flow; an unknown id is ignored. */
void tcpip_complete_connect_request(TcpipCtx *ctx, uint64_t id, TcpipAction action);
/**
 * Bytes towards the client: taken (0 = try later, as TCP always from inside TCPIP_EVENT_TUN_OUTPUT),
 * or -1 for a failure or an unknown id.
 */
int tcpip_send(TcpipCtx *ctx, uint64_t id, const uint8_t *data, size_t length);
/** The application took `n` more bytes of a TCP connection: reopens that much window. */
void tcpip_consume(TcpipCtx *ctx, uint64_t id, size_t n);
/** TCP: FIN when graceful, else RST; UDP: removes the flow. Unknown ids are ignored. */
void tcpip_close_connection(TcpipCtx *ctx, uint64_t id, bool graceful);
/**
 * TCP: nothing the client sends will be taken any more. From now on a segment of the client
 * that wants room while the receive window is closed (data, or a window probe) is answered by
 * RST and ends the connection, as a kernel answers data for a socket closed with unread data;
 * acknowledgements still pass. Unknown ids and UDP flows are ignored.
 */
void tcpip_reset_at_closed_window(TcpipCtx *ctx, uint64_t id);
/** TCP: send room and the client's window; UDP: {MTU - 68, 8388608}; unknown: {0, 0}. */
TcpipFlowControlInfo tcpip_flow_control_info(TcpipCtx *ctx, uint64_t id);
/** The answer to a pending echo request (an echo reply, an ICMP error or the time-out marker). */
void tcpip_process_icmp_reply(TcpipCtx *ctx, const IcmpEchoReply *reply);

} // namespace qv
