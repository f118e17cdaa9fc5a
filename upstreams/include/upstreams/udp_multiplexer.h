#pragma once

// All UDP flows of an endpoint session on one CONNECT stream to "_udp2".
//
// Client to endpoint, one frame per datagram: u32 length (of what follows), 16-byte source
// address, u16 source port, 16-byte destination address, u16 destination port, u8 name length
// n, n bytes of application name (at most 255), payload. Endpoint to client: u32 length L
// (36 + payload, valid from 36 to 65563), remote address and port, local address and port,
// payload. Addresses: IPv6 as is, IPv4 (also IPv4-mapped) as 12 zero bytes and the 4 bytes;
// integers big-endian. The stream is requested once, the response is not awaited, and every
// received byte is consumed at once: a flow that cannot take a datagram loses it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/event_loop.h"
#include "common/logger.h"
#include "net/http_headers.h"
#include "vpn/server_upstream.h"

struct event;

namespace qv {

/** How a multiplexer reaches its stream; `host` is passed first to each function. */
struct MuxCallbacks {
    ServerUpstream *host;
    /** Sends a CONNECT for `destination` on a new stream; its id, or none when it did not go out. */
    std::optional<uint64_t> (*open_stream)(ServerUpstream *host, const TunnelAddress &destination,
            std::string_view application_name);
    /** Queues bytes on the stream; 0 when they were taken. */
    int (*send_data)(ServerUpstream *host, uint64_t stream_id, const uint8_t *data, size_t length);
    /** The received bytes have been processed; reopens the stream's window. */
    int (*consume)(ServerUpstream *host, uint64_t stream_id, size_t length);
};

enum MuxStreamState {
    MSS_NONE = 0,
    MSS_OPEN = 1,
};

/** Size of the 16-byte address field of both streams. */
inline constexpr size_t MUX_ADDRESS_SIZE = 16;
/** Writes the address field of `address` into `out`. */
void mux_write_address(const SocketAddress &address, uint8_t *out);
/** The address of a field (port 0): 12 zero bytes make IPv4, except the field of ::1. */
SocketAddress mux_read_address(const uint8_t *field);

class UdpMultiplexer {
public:
    static constexpr size_t HEADER_SIZE = 40;
    static constexpr uint32_t MIN_LENGTH = 36;
    static constexpr uint32_t MAX_LENGTH = 65563;
    static constexpr size_t MAX_NAME = 255;
    static constexpr std::chrono::seconds IDLE_TIMEOUT{300};
    static constexpr std::chrono::seconds SWEEP_PERIOD{15};

    /** Monotonic nanoseconds; replaceable so that tests control time. */
    using Clock = std::function<int64_t()>;

    explicit UdpMultiplexer(MuxCallbacks callbacks);
    /** With the deadlines read from `clock` and swept every `sweep_period`. */
    UdpMultiplexer(MuxCallbacks callbacks, Clock clock, std::chrono::milliseconds sweep_period = SWEEP_PERIOD);
    /** Frees both tables (cancelling their tasks), the timer and the buffer; no event. */
    ~UdpMultiplexer();
    UdpMultiplexer(const UdpMultiplexer &) = delete;
    UdpMultiplexer &operator=(const UdpMultiplexer &) = delete;

    /**
     * A new flow; CONNECTION_OPENED follows from a loop task. The first flow requests the stream.
     * @return false for a host-name destination, an id in use, or a stream that could not be requested
     */
    bool open_connection(uint64_t id, const TunnelAddressPair &addresses, std::string_view application_name);
    /** CONNECTION_CLOSED now, or with `async` from a task; an unknown id gets it at once. */
    void close_connection(uint64_t id, bool async);
    /** Frames one datagram; `length`, or -1 for an unknown id or a refused write. */
    ssize_t send(uint64_t id, const uint8_t *data, size_t length);
    /** Ignored for an unknown id. */
    void set_read_enabled(uint64_t id, bool enabled);
    bool has_connection(uint64_t id) const;
    size_t connections_count() const;
    /** The stream id while the stream is requested. */
    std::optional<uint64_t> stream_id() const;
    /** A status other than 200 is kept as the close reason of every flow when the stream ends. */
    void handle_response(const HttpHeaders &response);
    /**
     * Reads received bytes of the stream and consumes them all.
     * @return 0, or -1 when a frame length is out of range: the stream cannot be read on and
     *         the host resets it
     */
    int process_read_event(const uint8_t *data, size_t length);
    /** DATA_SENT for every flow with bytes sent since the last report. */
    void report_sent();
    /**
     * Ends every flow: ERROR with the kept close reason or `error` (code not 0), else
     * CONNECTION_CLOSED; then forgets the stream. The kept reason goes with it.
     */
    void close(VpnError error);
    /** CONNECTION_CLOSED for every flow whose deadline has come; the timer's work. */
    void sweep();
    /** The sweep timer runs from the first flow of a stream until `close`. */
    bool sweep_armed() const;

private:
    struct Connection {
        uint64_t id = 0;
        bool read_enabled = false;
        SocketAddress source;
        TunnelAddress destination;
        std::string application_name;
        uint64_t unsent_report = 0;
        int64_t deadline_ns = 0;
        event_loop::AutoTaskId open_task;
        event_loop::AutoTaskId close_task;
    };
    enum ReadState {
        MRS_HEADER = 0,
        MRS_PAYLOAD = 1,
        MRS_SKIP = 2,
        /** A bad length was seen: nothing more of this stream can be framed. */
        MRS_BROKEN = 3,
    };

    void complete_udp_connection(uint64_t id);
    bool clean_connection_data(uint64_t id);
    /** false when the frame length is out of range. */
    bool read_prefix();
    void reset_stream_state();
    VpnEventLoop *loop() const;
    static void timer_callback(int fd, short what, void *arg);
    int64_t next_deadline() const;

    MuxCallbacks m_callbacks;
    Clock m_clock;
    std::chrono::milliseconds m_sweep_period;
    MuxStreamState m_stream_state = MSS_NONE;
    uint64_t m_stream_id = 0;
    ReadState m_read_state = MRS_HEADER;
    uint64_t m_current = UINT64_MAX;
    uint64_t m_remaining = 0;
    std::vector<uint8_t> m_buffer;
    std::unordered_map<TunnelAddressPair, uint64_t> m_flows;
    std::unordered_map<uint64_t, Connection> m_connections;
    event *m_timer = nullptr;
    std::optional<VpnError> m_close_reason;
    /** Advanced whenever the stream state is reset: input of an older stream is stale. */
    uint64_t m_stream_generation = 0;
    /** Expires with the multiplexer, which a handler may destroy. */
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    Logger m_log{"UDP_MUX"};
    int32_t m_number;
};

} // namespace qv
