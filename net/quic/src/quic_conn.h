#pragma once

// Internal state of the QUIC transport. Design note:
// - ngtcp2 and nghttp3 callbacks never reach the caller: they only queue HTTP/3 events,
//   buffer bytes and adjust flow control, so nothing can free or re-enter a connection
//   while a library call runs.
// - Before an HTTP/3 connection is attached, stream data from the server (its control and
//   QPACK streams may arrive with the end of the handshake) is kept raw and replayed into
//   nghttp3 at attach time.
// - Flow control: bytes nghttp3 reports as consumed (frame headers, QPACK, control streams)
//   are credited at once; DATA payload gets its connection credit when it is stored and its
//   stream credit when the caller reads it with h3_recv_body, so an unread stream stops its
//   sender at the stream window and leaves the connection's to the others.
// - A fatal error or a local close produces the CONNECTION_CLOSE datagram at once; it is
//   kept and handed out by the next quic_conn_send.
// - Received body bytes are copied into chunks; chunks emptied by reads go to the
//   connection's spares (at most 64 of 16 KiB) and are filled again, so a packet costs no
//   allocation. A small queue grows in chunks of its own size and holds little room.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <openssl/ssl.h>

#include "net/quic/quic_transport.h"

namespace qv {

struct QuicConfig {
    uint32_t version = NGTCP2_PROTO_VER_V1;
    bool verify_peer = true;
    std::vector<uint8_t> alpn;
    uint64_t max_idle_timeout_ms = 0;
    size_t max_recv_udp_payload_size = 1350;
    size_t max_send_udp_payload_size = 1350;
    uint64_t initial_max_data = 0;
    uint64_t initial_max_stream_data_bidi_local = 0;
    uint64_t initial_max_stream_data_bidi_remote = 0;
    uint64_t initial_max_stream_data_uni = 0;
    uint64_t initial_max_streams_bidi = 0;
    uint64_t initial_max_streams_uni = 0;
    bool disable_active_migration = false;
    uint64_t max_connection_window = 0;
    uint64_t max_stream_window = 0;
};

struct H3Config {
    nghttp3_settings settings;
};

/** Emptied chunks of one size, kept for the receive queues of one connection to fill again
    instead of allocating one per packet. */
class ChunkSpares {
public:
    static constexpr size_t CHUNK_SIZE = 16 << 10;
    /** At most this many are kept; more are freed. */
    static constexpr size_t MAX_KEPT = 64;

    /** An empty chunk of CHUNK_SIZE capacity. */
    std::vector<uint8_t> take();
    /** Keeps `chunk` when it is of CHUNK_SIZE and there is room. */
    void give(std::vector<uint8_t> chunk);
    size_t kept() const {
        return m_kept.size();
    }

private:
    std::vector<std::vector<uint8_t>> m_kept;
};

/** A byte queue of chunks; a chunk's memory never moves while it is queued. */
class ChunkQueue {
public:
    void push(std::vector<uint8_t> chunk);
    /**
     * Copies `length` bytes in, first into the room left in the last chunk. A queue of less
     * than half a spare chunk grows in chunks of its own size, so it holds little room.
     */
    void append(const uint8_t *data, size_t length, ChunkSpares &spares);
    /** Copies up to `capacity` bytes out and drops them; emptied chunks go to `spares`. */
    size_t read(uint8_t *out, size_t capacity, ChunkSpares *spares = nullptr);
    /** Drops up to `length` bytes from the front; emptied chunks go to `spares`. */
    void drop(size_t length, ChunkSpares *spares = nullptr);
    void clear();
    size_t size() const {
        return m_size;
    }
    bool empty() const {
        return m_size == 0;
    }

private:
    std::deque<std::vector<uint8_t>> m_chunks;
    size_t m_front_offset = 0; // bytes of the first chunk already dropped
    size_t m_size = 0;
};

struct H3Event {
    H3EventType type;
    std::vector<std::pair<std::string, std::string>> headers;
    uint64_t error_code = 0;
};

/** One request stream of an HTTP/3 connection. */
struct H3Stream {
    // Receive side.
    ChunkQueue body;
    std::vector<std::pair<std::string, std::string>> headers; // head being received
    bool data_event_queued = false;
    bool fin_received = false;
    bool final_event_queued = false; // FINISHED or RESET
    bool final_event_taken = false;
    bool read_shut = false;
    // Send side: `unsent` chunks wait for nghttp3 to pull them; pulled chunks stay in
    // `in_flight` (nghttp3 points into them) until they are acknowledged.
    std::deque<std::vector<uint8_t>> unsent;
    size_t unsent_bytes = 0;
    ChunkQueue in_flight;
    // The pulled bytes QUIC has not written yet, in stream order: each span points into a chunk
    // of `in_flight`, the front at the stream's next payload byte.
    std::deque<std::pair<const uint8_t *, size_t>> unwritten;
    size_t unwritten_bytes = 0;
    /** Bytes taken for the stream that QUIC has not sent yet. */
    size_t held() const {
        return unsent_bytes + unwritten_bytes;
    }
    bool send_fin = false;
    bool write_shut = false;
    bool closed = false; // ngtcp2 closed the stream
};

struct QuicConn;

struct H3Conn {
    QuicConn *quic = nullptr;
    nghttp3_conn *h3 = nullptr;
    std::deque<std::pair<int64_t, std::unique_ptr<H3Event>>> events;
    /** For the streams' received bodies. */
    ChunkSpares spares;
    std::unordered_map<int64_t, H3Stream> streams;
    // The stream `find` returned last: the packets of a download are for one stream in a row.
    int64_t found_id = -1;
    H3Stream *found = nullptr;
    /** `held()` summed over the streams. */
    size_t held_bytes = 0;

    ~H3Conn();
    H3Stream *find(int64_t stream_id);
    /** Removes a stream from `streams`; use this and not `streams.erase`. */
    void erase(int64_t stream_id);
    void queue(int64_t stream_id, H3EventType type, uint64_t error_code = 0,
            std::vector<std::pair<std::string, std::string>> headers = {});
    /** Queues FINISHED when the stream's end arrived and its body was read. */
    void maybe_finish(int64_t stream_id, H3Stream &stream);
    /** Forgets a stream nobody needs any more. */
    void maybe_erase(int64_t stream_id);
    /** Feeds stream bytes to nghttp3 and credits what it consumed. 0 or an nghttp3 error. */
    int read_stream(int64_t stream_id, const uint8_t *data, size_t length, bool fin);
    /** Forgets what a stream holds to send (its write side is shut). */
    void drop_held(H3Stream &stream);
    /**
     * QUIC took `accepted` bytes of `vec` for the stream: the payload among them (the spans
     * that begin at the stream's next unwritten byte; the others are framing) is sent now.
     */
    void written(int64_t stream_id, const nghttp3_vec *vec, size_t count, size_t accepted);
};

struct QuicConn {
    ngtcp2_crypto_conn_ref conn_ref{};
    ngtcp2_conn *conn = nullptr;
    bssl::UniquePtr<SSL> ssl;
    sockaddr_storage local{};
    socklen_t local_length = 0;
    sockaddr_storage remote{};
    socklen_t remote_length = 0;
    size_t max_send_size = 1350;

    H3Conn *h3 = nullptr; // attached, not owned

    // Stream data received before HTTP/3 was attached, by stream id.
    struct RawStream {
        std::vector<uint8_t> data;
        bool fin = false;
    };
    std::map<int64_t, RawStream> raw_streams;

    bool closed = false;
    bool timed_out = false;
    bool peer_closed = false;
    std::vector<uint8_t> close_datagram; // to be sent by the next quic_conn_send
    // Set by a callback whose HTTP/3 processing failed; closes with that application error.
    std::optional<uint64_t> app_error;

    uint64_t packets_sent = 0;
    uint64_t packets_recv = 0;
    // Loss is counted per stream by ngtcp2; the streams we send on are summed while open
    // and added up here when they close.
    std::unordered_set<int64_t> tx_streams;
    uint64_t lost_in_closed_streams = 0;

    std::optional<uint64_t> ping_requested_at;
    size_t burst_bytes = 0;

    ~QuicConn();

    /** A stream we opened and send on: its lost packets count towards `packets_lost`. */
    void track_tx_stream(int64_t stream_id);
    void untrack_tx_stream(int64_t stream_id);
    /** Packets with stream data of ours declared lost, over all streams. */
    uint64_t packets_lost() const;

    /** Enters the closing state with `ccerr` and prepares its CONNECTION_CLOSE. */
    int start_closing(const ngtcp2_connection_close_error &ccerr);
    /** Closing after a failed library call: maps `rv` and closes accordingly. */
    int fail(int rv);
    /** Closes with the application error of a failed nghttp3 call. */
    int fail_h3(int rv);
};

/** QUIC error code of an ngtcp2 error. */
int quic_error_from_ngtcp2(int rv);
/** HTTP/3 error code of an nghttp3 error. */
int h3_error_from_nghttp3(int rv);

} // namespace qv
