#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/uio.h>

#include "common/event_loop.h"
#include "common/logger.h"
#include "tcpip/tcpip.h"
#include "vpn/client_listener.h"

namespace qv {

struct VpnTunListenerConfig {
    /** The TUN device descriptor (the listener's stack owns and closes it), or -1 for none. */
    int fd = -1;
    /** An application-side tunnel object; only checked against `fd`. */
    void *tunnel = nullptr;
    /** What the descriptor's packets look like (see TcpipTunOffload). */
    TcpipTunOffload offload = TCPIP_TUN_OFFLOAD_NONE;
    /** 0 means 1500. */
    int mtu = 0;
    /** Optional packet capture file (classic pcap, raw IP); copied. */
    const char *pcap_file = nullptr;
    /**
     * How long a graceful close waits for the client to take more of what was sent before it
     * resets: counted from the last bytes the client took, so a slow reader is not cut.
     */
    uint32_t close_timeout_ms = 180000;
};

/** One outgoing IP packet for the application when the listener has no descriptor. */
struct VpnClientOutputEvent {
    int family; ///< AF_INET or AF_INET6
    size_t count;
    const iovec *chunks;
};

/**
 * The client listener over a TUN device: the userspace TCP/IP stack terminates the
 * applications' TCP connections and UDP flows and this listener turns its events into client
 * events, keeping per connection what the tunnel has not taken yet. Without a descriptor the
 * application feeds packets through `process_client_packets` and gets the outgoing ones as
 * CLIENT_EVENT_OUTPUT. Loop thread only.
 *
 * A TCP connection whose client half-closes is closed in both directions.
 */
class TunListener : public ClientListener {
public:
    explicit TunListener(const VpnTunListenerConfig &config);
    ~TunListener() override;

    /** Opens the stack on the parent's loop; CLIR_ERROR when both fd and tunnel are given or the stack cannot start. */
    int init(ListenerOwner *parent, ClientHandler handler) override;
    /** Closes the stack (and with it the descriptor); harmless twice. */
    void deinit() override;
    /** CCR_PASS -> forward, CCR_DROP -> drop, CCR_REJECT -> RST, CCR_UNREACH -> ICMP unreachable. */
    void complete_connect_request(uint64_t id, ClientConnectResult result) override;
    /**
     * A graceful close waits until everything sent is acknowledged; when the client takes
     * nothing for `close_timeout_ms`, it resets. While it waits, client data at a closed
     * receive window is answered by a reset. An asynchronous close is posted to the loop and
     * keeps its `graceful`.
     */
    void close_connection(uint64_t id, bool graceful, bool async) override;
    /** -1 for an unknown id, 0 while a graceful close waits, else what the stack took. */
    int send(uint64_t id, const uint8_t *data, size_t length) override;
    void consume(uint64_t id, size_t length) override;
    FlowControlInfo flow_control_info(uint64_t id) override;
    void turn_read(uint64_t id, bool on) override;
    /** Feeds the packets to the stack (refused there when a descriptor is in use); 0. */
    int process_client_packets(VpnPacket *packets, uint32_t count) override;
    void process_icmp_reply(const IcmpEchoReply &reply) override;

private:
    enum ConnectionFlags : uint32_t {
        CF_READ_ON = 1u << 0,
        CF_CLOSE_PENDING = 1u << 1,
    };

    struct Connection {
        int64_t unsent = 0;
        uint32_t flags = 0;
        int protocol = 0;
        std::deque<std::vector<uint8_t>> pending;
        event_loop::AutoTaskId read_task;
        event_loop::AutoTaskId close_task;
        /** The reset that ends a graceful close when the client took nothing for `close_timeout_ms`. */
        event_loop::AutoTaskId close_deadline;
        /** When a waiting graceful close began, or the client last took bytes since. */
        std::chrono::steady_clock::time_point close_progress;
    };

    struct Task;

    static void tcpip_handler(void *arg, int event, void *data);
    void handle_read(TcpipReadEvent *event);
    int read_out_pending_data(uint64_t id);
    /** Posts the stack's close into `close_task`, or schedules it after `delay_ms` into `close_deadline`. */
    void post_close(uint64_t id, bool graceful, Connection &conn, std::optional<uint32_t> delay_ms = std::nullopt);
    /** Graceful close with bytes still unsent: waits for them, within the bound. */
    void hold_close(uint64_t id, Connection &conn);
    /** Posts a task that offers `pending` again, unless one is posted or nothing waits. */
    void post_read_out(uint64_t id, Connection &conn);
    int raise_read(uint64_t id, const uint8_t *data, size_t length);

    /** A failed read of the descriptor: tells the handler once, naming the device. */
    void raise_failed(int error);

    TcpipCtx *m_ctx = nullptr;
    VpnTunListenerConfig m_config;
    /** The descriptor's device as the kernel named it at `init`; empty when it cannot tell. */
    std::string m_device_name;
    std::optional<std::string> m_pcap_file;
    Logger m_log{"TUN_LISTENER"};
    std::unordered_map<uint64_t, Connection> m_connections;
};

} // namespace qv
