/*
 * Runs the client side of an HTTP/2 connection on nghttp2. Received bytes go through
 * nghttp2_session_mem_recv, whose callbacks keep a record per stream and raise session events.
 * Outgoing heads, data and control frames are submitted to nghttp2, and session_send drains them
 * as OUTPUT events. Handlers may call back in, so the code rechecks the closed flag, looks records
 * up again after events and leaves nested sends to the running loop. Body bytes are framed from
 * the caller's memory first and copied only if they cannot leave yet. The owner must consume
 * received stream data to reopen its window.
 */
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include <event2/buffer.h>
#include <nghttp2/nghttp2.h>

#include "common/logger.h"
#include "http_session_impl.h"

namespace {
qv::Logger g_http2_session_log{"HTTP2"};

// Receive window for the whole connection, applied to stream 0 by http_session_send_settings.
constexpr int32_t CONNECTION_WINDOW = 8 * 1024 * 1024;
// Upper limit that http_session_set_recv_window applies, whatever size is asked for.
constexpr int32_t MAX_STREAM_WINDOW = 4 * 1024 * 1024;
constexpr uint32_t HEADER_TABLE_SIZE = 65536;
constexpr uint32_t MAX_CONCURRENT_STREAMS = 1000;
constexpr uint32_t MAX_FRAME_SIZE = 16384;
constexpr uint32_t SESSION_VERSION_HTTP2 = 0x200;
} // namespace

namespace qv {

struct NgSessionDeleter {
    void operator()(nghttp2_session *s) const {
        nghttp2_session_del(s);
    }
};

struct Http2Session {
    // Becomes null in a close that is not nested, before the leftover streams are reported.
    // Functions that handlers can reach therefore test it before use.
    std::unique_ptr<nghttp2_session, NgSessionDeleter> ng;
    // Records are held by pointer, so growth of the table does not move them. A pointer from
    // find_stream stays valid until free_stream erases that record.
    std::unordered_map<int, std::unique_ptr<HttpStream>> streams;
    // nghttp2_session_send is not re-entrant; an owner that sends from inside a handler called
    // during a send leaves its frames to the running send loop.
    bool sending = false;
    // Bytes waiting in the send buffers of all streams.
    size_t buffered = 0;
    // The stream whose close is being reported: a close of the session leaves it out.
    int32_t closing_stream = 0;
    // The caller's bytes of the send_data call now running, framed straight from its memory;
    // what the windows leave of them is copied into the stream's buffer before it returns.
    // They come before anything in that buffer.
    struct {
        int32_t stream_id = 0;
        const uint8_t *data = nullptr;
        size_t length = 0;
    } lent;
};

void Http2SessionDeleter::operator()(Http2Session *s) const {
    delete s;
}

} // namespace qv

namespace {

qv::Http2Session *impl(qv::HttpSession *session) {
    // Gate for the public functions at the end: a null session, another protocol version or a
    // closed session gives null, and they return without touching nghttp2.
    return session != nullptr && session->params.version == SESSION_VERSION_HTTP2 && !session->closed
            ? session->http2.get()
            : nullptr;
}

qv::HttpStream *find_stream(qv::Http2Session *h2, int stream_id) {
    auto it = h2->streams.find(stream_id);
    return it != h2->streams.end() ? it->second.get() : nullptr;
}

size_t lent_bytes(const qv::Http2Session *h2, int32_t stream_id) {
    // With nothing lent, the id is 0 or the length is 0, and the answer is zero either way.
    return h2->lent.stream_id == stream_id ? h2->lent.length : 0;
}

size_t buffered_bytes(const qv::Http2Session *h2, const qv::HttpStream *stream) {
    // The send buffer does not exist until the first http2_session_send_data on the stream.
    size_t queued = stream->send_buffer != nullptr ? evbuffer_get_length(stream->send_buffer->data.get()) : 0;
    return queued + lent_bytes(h2, stream->id);
}

// Copies what is left of the lent bytes into their stream's buffer (false: out of memory).
bool keep_lent(qv::Http2Session *h2) {
    auto &lent = h2->lent;
    bool ok = true;
    if (lent.length > 0) {
        qv::HttpStream *stream = find_stream(h2, lent.stream_id);
        if (stream != nullptr && stream->send_buffer != nullptr) {
            ok = evbuffer_add(stream->send_buffer->data.get(), lent.data, lent.length) == 0;
        }
        if (stream == nullptr || !ok) {
            // The lent bytes were added to the total when they were lent. Moving them into the
            // buffer leaves the total as it is; only bytes that are lost here are taken off.
            h2->buffered -= std::min(h2->buffered, lent.length);
        }
    }
    // Cleared on failure too, because the caller's memory must not be read after its call has
    // returned.
    lent = {};
    return ok;
}

void free_stream(qv::Http2Session *h2, int stream_id) {
    auto it = h2->streams.find(stream_id);
    if (it == h2->streams.end()) {
        return;
    }
    // Must run before the lent range is cleared below, since buffered_bytes counts it. The min
    // keeps the unsigned total from wrapping below zero.
    h2->buffered -= std::min(h2->buffered, buffered_bytes(h2, it->second.get()));
    if (h2->lent.stream_id == stream_id) {
        h2->lent = {};
    }
    http_stream_decompress_end(it->second.get());
    h2->streams.erase(it);
}

int session_send(qv::HttpSession *session) {
    qv::Http2Session *h2 = session->http2.get();
    // A nested call reports success without sending: its frames are queued in nghttp2, and the
    // loop already running further up the stack picks them up.
    if (h2->sending || h2->ng == nullptr) {
        return 0;
    }
    h2->sending = true;
    int rc = nghttp2_session_send(h2->ng.get());
    h2->sending = false;
    return rc;
}

void log_windows(qv::HttpSession *session, int stream_id, const char *func) {
    // Tested first so that the window queries are skipped when tracing is off.
    if (!qv::Logger::is_enabled(g_http2_session_log, qv::LOG_LEVEL_TRACE)) {
        return;
    }
    nghttp2_session *ng = session->http2->ng.get();
    g_http2_session_log.log(qv::LOG_LEVEL_TRACE, "{}: [id={}-{}] remote window size: session={} stream={}", func,
            session->params.id, stream_id, nghttp2_session_get_remote_window_size(ng),
            nghttp2_session_get_stream_remote_window_size(ng, stream_id));
    g_http2_session_log.log(qv::LOG_LEVEL_TRACE, "{}: [id={}-{}] local window size: session={} stream={}", func,
            session->params.id, stream_id, nghttp2_session_get_local_window_size(ng),
            nghttp2_session_get_stream_local_window_size(ng, stream_id));
}

qv::HttpSession *session_of(void *user_data) {
    return static_cast<qv::HttpSession *>(user_data);
}

ssize_t on_send_callback(nghttp2_session *ng, const uint8_t *data, size_t length, int flags, void *user_data) {
    qv::HttpSession *session = session_of(user_data);
    tracelog(g_http2_session_log, "[id={}] (ngsession={}, data={}, length={}, flags=0x{:x})", session->params.id, fmt::ptr(ng),
            fmt::ptr(data), length, flags);
    qv::HttpOutputEvent event{data, length};
    http_session_raise(session, qv::HTTP_EVENT_OUTPUT, &event);
    tracelog(g_http2_session_log, "[id={}] returned length {}", session->params.id, length);
    // Claims the full length, so nghttp2 regards the bytes as written and does not offer them
    // again. There is no check of the closed flag here, so frames flushed by http2_session_close
    // are still passed on.
    return ssize_t(length);
}

int on_begin_frame_callback(nghttp2_session *ng, const nghttp2_frame_hd *hd, void *user_data) {
    qv::HttpSession *session = session_of(user_data);
    if (session->closed) {
        // The failure code makes nghttp2_session_mem_recv stop and return an error;
        // http2_session_input sees the closed flag and does not log it as a protocol fault.
        return NGHTTP2_ERR_CALLBACK_FAILURE; // closed by a handler: read no further
    }
    tracelog(g_http2_session_log, "[id={}-{}] on_begin_frame_callback(ngsession={}, type={})", session->params.id, hd->stream_id,
            fmt::ptr(ng), hd->type);
    tracelog(g_http2_session_log, "[id={}-{}] returned {}", session->params.id, hd->stream_id, 0);
    return 0;
}

// Only traces. Returning 0 lets nghttp2 carry on with its own handling of the bad frame.
int on_invalid_frame_recv_callback(nghttp2_session *ng, const nghttp2_frame *frame, int error_code, void *user_data) {
    qv::HttpSession *session = session_of(user_data);
    tracelog(g_http2_session_log, "[id={}-{}] (ngsession={}, error_code={})", session->params.id, frame->hd.stream_id, fmt::ptr(ng),
            error_code);
    tracelog(g_http2_session_log, "[id={}-{}] returned {}", session->params.id, frame->hd.stream_id, 0);
    return 0;
}

int on_frame_send_callback(nghttp2_session *ng, const nghttp2_frame *frame, void *user_data) {
    qv::HttpSession *session = session_of(user_data);
    int32_t sid = frame->hd.stream_id;
    tracelog(g_http2_session_log, "[id={}-{}] on_frame_send_callback(type={}, ngsession={})", session->params.id, sid,
            frame->hd.type, fmt::ptr(ng));
    if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) {
        tracelog(g_http2_session_log, "[id={}-{}] sent window update: increment={}", session->params.id, sid,
                frame->window_update.window_size_increment);
    } else if (frame->hd.type == NGHTTP2_DATA) {
        log_windows(session, sid, __func__);
    }
    return 0;
}

int error_callback(nghttp2_session *ng, int lib_error_code, const char *msg, size_t len, void *user_data) {
    qv::HttpSession *session = session_of(user_data);
    dbglog(g_http2_session_log, "[id={}] nghttp2 error (ngsession={}): {}", session->params.id, fmt::ptr(ng),
            std::string_view{msg, len});
    (void) lib_error_code;
    return 0;
}

int on_begin_headers_callback(nghttp2_session *ng, const nghttp2_frame *frame, void *user_data) {
    qv::HttpSession *session = session_of(user_data);
    if (session->closed) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    qv::Http2Session *h2 = session->http2.get();
    int32_t sid = frame->hd.stream_id;
    tracelog(g_http2_session_log, "[id={}-{}] on_begin_headers_callback(ngsession={})", session->params.id, sid, fmt::ptr(ng));
    qv::HttpStream *stream = find_stream(h2, sid);
    // For a request sent from here the record already exists, made by http2_session_send_headers.
    // Otherwise it is created now, so that the header callbacks that follow find it.
    if (stream == nullptr) {
        auto record = std::make_unique<qv::HttpStream>();
        record->id = sid;
        record->session = session;
        stream = record.get();
        h2->streams.emplace(sid, std::move(record));
    }
    // Every header block starts empty. An interim response, the final one and trailers can follow
    // each other on one stream, and their fields must not mix.
    stream->headers = qv::HttpHeaders{};
    stream->headers.version = SESSION_VERSION_HTTP2;
    tracelog(g_http2_session_log, "[id={}-{}] on_begin_headers_callback() returned {}", session->params.id, sid, 0);
    return 0;
}

int on_header_callback(nghttp2_session *ng, const nghttp2_frame *frame, const uint8_t *name, size_t namelen,
        const uint8_t *value, size_t valuelen, uint8_t /*flags*/, void *user_data) {
    qv::HttpSession *session = session_of(user_data);
    if (session->closed) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    int32_t sid = frame->hd.stream_id;
    std::string n{reinterpret_cast<const char *>(name), namelen};
    std::string v{reinterpret_cast<const char *>(value), valuelen};
    tracelog(g_http2_session_log, "[id={}-{}] on_header_callback(ngsession={}, name={}, value={})", session->params.id, sid,
            fmt::ptr(ng), n, v);
    qv::HttpStream *stream = find_stream(session->http2.get(), sid);
    int result = 0;
    if (stream == nullptr) {
        errlog(g_http2_session_log, "[id={}-{}] Stream table corrupted!", session->params.id, sid);
        // This code makes nghttp2 reset the one stream while the connection goes on, unlike
        // NGHTTP2_ERR_CALLBACK_FAILURE, which ends the whole read.
        result = NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    } else {
        http_headers_put_field(&stream->headers, std::move(n), std::move(v));
    }
    tracelog(g_http2_session_log, "[id={}-{}] on_header_callback() returned {}", session->params.id, sid, result);
    return result;
}

void on_end_headers(qv::HttpSession *session, qv::HttpStream *stream, bool end_stream) {
    // Copied first because the handler may free the record, and the last trace line still needs
    // the id.
    int sid = stream->id;
    tracelog(g_http2_session_log, "[id={}-{}] ", session->params.id, sid);
    stream->headers.has_body = !end_stream;
    // The event borrows the record's headers, so a handler that needs them later has to copy them.
    qv::HttpHeadersEvent event{&stream->headers, sid};
    http_session_raise(session, qv::HTTP_EVENT_HEADERS, &event);
    tracelog(g_http2_session_log, "[id={}-{}] finished", session->params.id, sid);
}

void on_end_stream(qv::HttpSession *session, qv::HttpStream *stream) {
    int sid = stream->id;
    tracelog(g_http2_session_log, "[id={}-{}] ", session->params.id, sid);
    http_session_raise(session, qv::HTTP_EVENT_DATA_FINISHED, stream);
    // The handler may have ended the stream: its record may be gone.
    tracelog(g_http2_session_log, "[id={}-{}] finished", session->params.id, sid);
}

// Streams whose own side is still open, in id order.
std::vector<int> sending_streams(qv::Http2Session *h2) {
    // Returns a snapshot because handlers called for these streams may add or erase records, which
    // would upset a walk over the table itself.
    std::vector<int> ids;
    for (const auto &entry : h2->streams) {
        // nghttp2 answers 0 for an open side, 1 for a closed one and -1 for a stream it does not
        // know, so unknown streams are left out as well.
        if (nghttp2_session_get_stream_local_close(h2->ng.get(), entry.first) == 0) {
            ids.push_back(entry.first);
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Runs once a frame is complete. Heads and ends of streams become events, window updates wake
// senders, and replies that nghttp2 queued meanwhile are flushed before returning.
int on_frame_recv_callback(nghttp2_session *ng, const nghttp2_frame *frame, void *user_data) {
    qv::HttpSession *session = session_of(user_data);
    if (session->closed) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    qv::Http2Session *h2 = session->http2.get();
    int32_t sid = frame->hd.stream_id;
    uint8_t type = frame->hd.type;
    tracelog(g_http2_session_log, "[id={}-{}] (type={}, ngsession={})", session->params.id, sid, type, fmt::ptr(ng));
    bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (type) {
    case NGHTTP2_DATA:
    case NGHTTP2_HEADERS: {
        qv::HttpStream *stream = find_stream(h2, sid);
        if (stream == nullptr) {
            dbglog(g_http2_session_log, "[id={}-{}] Stream not found in {}. This should not happen (frame type {})",
                    session->params.id, sid, type == NGHTTP2_DATA ? "DATA" : "HEADERS", type);
            break;
        }
        stream->headers.version = SESSION_VERSION_HTTP2;
        // nghttp2 joins CONTINUATION frames to their HEADERS frame, so the fields gathered in the
        // record are complete at this point.
        if (type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS)) {
            on_end_headers(session, stream, end_stream);
            // The handler may have ended the stream.
            stream = find_stream(h2, sid);
        }
        // Shared by both frame types: a HEADERS frame that ends the stream, such as a response
        // without a body, raises HEADERS first and DATA_FINISHED second.
        if (stream != nullptr && end_stream) {
            on_end_stream(session, stream);
        }
        break;
    }
    case NGHTTP2_GOAWAY: {
        qv::HttpGoawayEvent event{frame->goaway.last_stream_id, frame->goaway.error_code};
        http_session_raise(session, qv::HTTP_EVENT_GOAWAY, &event);
        break;
    }
    case NGHTTP2_WINDOW_UPDATE: {
        int32_t increment = frame->window_update.window_size_increment;
        tracelog(g_http2_session_log, "[id={}-{}] received window update: increment={}", session->params.id, sid, increment);
        if (sid != 0 && increment > 0) {
            // A count of 0 says that no bytes left; the event only tells the owner that room may
            // have opened.
            qv::HttpDataSentEvent event{sid, 0};
            http_session_raise(session, qv::HTTP_EVENT_DATA_SENT, &event);
        } else if (sid == 0 && increment > 0) {
            // The connection window bounds every stream: one that has nothing buffered would
            // never hear of it otherwise.
            for (int id : sending_streams(h2)) {
                // Both checks are repeated for each id: a handler for stream 1 may close the
                // session or end stream 3 before its turn.
                if (session->closed) {
                    break;
                }
                if (find_stream(h2, id) != nullptr) {
                    qv::HttpDataSentEvent event{id, 0};
                    http_session_raise(session, qv::HTTP_EVENT_DATA_SENT, &event);
                }
            }
        }
        break;
    }
    default:
        break;
    }
    if (type == NGHTTP2_DATA || type == NGHTTP2_WINDOW_UPDATE) {
        log_windows(session, sid, __func__);
    }
    int rc = 0;
    // Flushes what reading has caused, such as SETTINGS and PING acknowledgements or window
    // updates. When a handler has closed the session, nothing more is started from here.
    if (!session->closed && nghttp2_session_want_write(ng)) {
        rc = session_send(session);
    }
    tracelog(g_http2_session_log, "[id={}-{}] returned {}", session->params.id, sid, rc);
    return 0;
}

int on_data_chunk_recv_callback(nghttp2_session *ng, uint8_t flags, int32_t stream_id, const uint8_t *data,
        size_t len, void *user_data) {
    qv::HttpSession *session = session_of(user_data);
    if (session->closed) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    tracelog(g_http2_session_log, "[id={}-{}] (ngsession={}, flags=0x{:x}, len={})", session->params.id, stream_id, fmt::ptr(ng),
            flags, len);
    qv::HttpStream *stream = find_stream(session->http2.get(), stream_id);
    int result = 0;
    if (stream == nullptr) {
        errlog(g_http2_session_log, "[id={}-{}] Data before headers, this is incorrect", session->params.id, stream_id);
        result = NGHTTP2_ERR_INVALID_STATE;
    } else if (stream->id != stream_id) {
        errlog(g_http2_session_log, "[id={}-{}] Stream table corrupted!", session->params.id, stream_id);
        result = NGHTTP2_ERR_INVALID_STATE;
    } else {
        qv::HttpDataEvent event{stream_id, data, len, 0};
        http_session_raise(session, qv::HTTP_EVENT_DATA, &event);
        // The handler's verdict goes back to nghttp2, where a nonzero value interrupts the reading
        // of input.
        result = event.result;
    }
    // The connection window is given back at once; the stream window waits for the owner.
    nghttp2_session_consume_connection(ng, len);
    tracelog(g_http2_session_log, "[id={}-{}] returned {}", session->params.id, stream_id, result);
    return result;
}

// Reports the end of a stream and then drops its record. An error code of 0 means that it ended
// normally.
int on_stream_close_callback(nghttp2_session *ng, int32_t stream_id, uint32_t error_code, void *user_data) {
    qv::HttpSession *session = session_of(user_data);
    if (session->closed) {
        return 0; // the session's close reports what is left
    }
    qv::Http2Session *h2 = session->http2.get();
    tracelog(g_http2_session_log, "[id={}-{}] (ngsession={}, error_code={})", session->params.id, stream_id, fmt::ptr(ng),
            error_code);
    qv::HttpStream *stream = find_stream(h2, stream_id);
    int result = 0;
    if (stream != nullptr && stream->id == stream_id) {
        qv::HttpStreamProcessedEvent event{stream_id, int(error_code)};
        // If the handler closes the session during this event, http2_session_close skips this id,
        // so the stream is neither reported twice nor freed before the call returns.
        h2->closing_stream = stream_id;
        http_session_raise(session, qv::HTTP_EVENT_STREAM_PROCESSED, &event);
        h2->closing_stream = 0;
        // After the event, so a handler can still look up the stream while it is being told of the
        // end.
        free_stream(h2, stream_id);
    } else {
        free_stream(h2, stream_id);
        errlog(g_http2_session_log, "[id={}-{}] ERROR: Stream table corrupted!", session->params.id, stream_id);
        result = NGHTTP2_ERR_INVALID_STATE;
    }
    tracelog(g_http2_session_log, "[id={}-{}] returned {}", session->params.id, stream_id, result);
    return result;
}

// nghttp2 calls this for the next DATA payload and sets length from the windows and the frame
// size. It fills buf from the lent bytes, then from the stream's buffer, and marks the end once
// both are empty and eof was requested.
ssize_t data_source_readcb(nghttp2_session *ng, int32_t stream_id, uint8_t *buf, size_t length,
        uint32_t *data_flags, nghttp2_data_source * /*source*/, void *user_data) {
    qv::HttpSession *session = session_of(user_data);
    qv::Http2Session *h2 = session->http2.get();
    qv::HttpStream *stream = find_stream(h2, stream_id);
    if (stream == nullptr || stream->send_buffer == nullptr) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    qv::HttpSendBuffer *sb = stream->send_buffer.get();
    evbuffer *buffer = sb->data.get();
    if (!sb->eof_requested && buffered_bytes(h2, stream) == 0) {
        tracelog(g_http2_session_log, "[id={}-{}] no work on current buffer", session->params.id, stream_id);
        // Parks the stream; nghttp2 does not ask again until http2_session_send_data calls
        // nghttp2_session_resume_data. Returning 0 here instead would produce empty DATA frames.
        return NGHTTP2_ERR_DEFERRED;
    }
    // The lent bytes go first: they are older than anything buffered.
    size_t from_lent = std::min(length, lent_bytes(h2, stream_id));
    if (from_lent > 0) {
        memcpy(buf, h2->lent.data, from_lent);
        h2->lent.data += from_lent;
        h2->lent.length -= from_lent;
    }
    int moved = int(from_lent);
    // Fills what is left of the payload from older buffered data, so that a frame need not go out
    // short while bytes are waiting.
    if (from_lent < length && evbuffer_get_length(buffer) != 0) {
        int taken = evbuffer_remove(buffer, buf + from_lent, length - from_lent);
        if (taken < 0) {
            return NGHTTP2_ERR_BUFFER_ERROR;
        }
        moved += taken;
    }
    tracelog(g_http2_session_log, "[id={}-{}] {} bytes", session->params.id, stream_id, moved);
    // These bytes now belong to the frame, so they stop counting against
    // http_session_available_to_write.
    h2->buffered -= std::min(h2->buffered, size_t(moved));
    // With eof requested and nothing queued, moved is 0 and the flag alone produces an empty DATA
    // frame that ends the stream.
    if (sb->eof_requested && buffered_bytes(h2, stream) == 0) {
        tracelog(g_http2_session_log, "[id={}-{}] no data left in buffers -- set eof flag", session->params.id, stream_id);
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    // Raised while a send is running: a handler that sends more now has its bytes buffered,
    // because session_send does nothing while the sending flag is set.
    qv::HttpDataSentEvent event{stream_id, size_t(moved)};
    http_session_raise(session, qv::HTTP_EVENT_DATA_SENT, &event);
    // The handler may have reset the stream; nghttp2 discards the frame then.
    log_windows(session, stream_id, __func__);
    (void) ng;
    return moved;
}

// Keeps a stream's window figure at zero or above.
uint32_t non_negative(int64_t v) {
    // A connection window of 1000 with 1500 bytes buffered gives -500, which becomes 0 instead of
    // wrapping to a huge unsigned value.
    return v > 0 ? uint32_t(std::min<int64_t>(v, UINT32_MAX)) : 0;
}

} // namespace

namespace qv {

// Builds the nghttp2 client session and stores it in the HttpSession only once everything has
// succeeded, so a failure leaves session->http2 as it was. Nothing is sent yet;
// http_session_send_settings does that.
bool http2_session_open(HttpSession *session) {
    std::unique_ptr<Http2Session, Http2SessionDeleter> h2{new Http2Session{}};
    nghttp2_session_callbacks *callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) {
        return false;
    }
    nghttp2_session_callbacks_set_send_callback(callbacks, on_send_callback);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv_callback);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks, on_invalid_frame_recv_callback);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv_callback);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send_callback);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close_callback);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers_callback);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header_callback);
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, on_begin_frame_callback);
    nghttp2_session_callbacks_set_error_callback2(callbacks, error_callback);

    nghttp2_option *option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        return false;
    }
    // Received data counts against the windows until the owner has forwarded it.
    nghttp2_option_set_no_auto_window_update(option, 1);
    // Together with ENABLE_PUSH 0 in the settings this leaves no room for streams that the server
    // reserves.
    nghttp2_option_set_max_reserved_remote_streams(option, 0);

    nghttp2_session *ng = nullptr;
    // The session pointer becomes user_data for the callbacks, so the HttpSession must stay at
    // this address for as long as the nghttp2 session lives.
    int rc = nghttp2_session_client_new2(&ng, callbacks, session, option);
    // nghttp2 keeps its own copy of the callbacks and options, so both are freed here whether or
    // not the creation worked.
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_option_del(option);
    if (rc != 0) {
        return false;
    }
    h2->ng.reset(ng);
    session->http2 = std::move(h2);
    return true;
}

int http2_session_input(HttpSession *session, const uint8_t *data, size_t length) {
    Http2Session *h2 = session->http2.get();
    tracelog(g_http2_session_log, "[id={}] (len={})", session->params.id, length);
    if (h2->ng == nullptr || session->closed) {
        return NGHTTP2_ERR_INVALID_STATE;
    }
    // Handlers run inside this call. A close from one of them has to be a nested one, which leaves
    // ng and h2 alive until control is back here.
    ssize_t rc = nghttp2_session_mem_recv(h2->ng.get(), data, length);
    if (session->closed) {
        // A handler closed the session; nghttp2 was stopped on purpose.
    } else if (rc < 0) {
        errlog(g_http2_session_log, "[id={}] nghttp2 error: {}", session->params.id, nghttp2_strerror(int(rc)));
    } else if (nghttp2_session_want_write(h2->ng.get())) {
        // Sends what nghttp2 still has queued after the last frame, for instance a GOAWAY after a
        // connection error.
        session_send(session);
    }
    tracelog(g_http2_session_log, "[id={}] returned {}", session->params.id, rc);
    // Returns the bytes consumed, or nghttp2's negative code. The cap keeps a very large count
    // from turning negative in the conversion to int.
    return rc < 0 ? int(rc) : int(std::min<ssize_t>(rc, INT_MAX));
}

int http2_session_send_headers(HttpSession *session, int stream_id, const HttpHeaders *headers, bool eof) {
    Http2Session *h2 = session->http2.get();
    tracelog(g_http2_session_log, "[id={}-{}] eof={}", session->params.id, stream_id, eof);
    if (h2->ng == nullptr || session->closed) {
        return NGHTTP2_ERR_INVALID_STATE;
    }
    std::vector<HttpNameValue> list = http_headers_to_nv_list(headers);
    std::vector<nghttp2_nv> nva;
    nva.reserve(list.size());
    for (HttpNameValue &nv : list) {
        // The entries point into the strings of list, which therefore has to outlive the submit
        // calls. With NGHTTP2_NV_FLAG_NONE nghttp2 makes its own copies during submission.
        nva.push_back({nv.first.data(), nv.second.data(), nv.first.size(), nv.second.size(), NGHTTP2_NV_FLAG_NONE});
    }
    uint8_t flags = eof ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE;
    int rc = 0;
    // A method marks a request that opens a new stream. Headers without one, such as trailers, go
    // to a stream that is already open.
    if (!headers->method.empty()) {
        bool created = false;
        // The record is made before submission so that callbacks run by the send can find it.
        // created notes whether it is new, because a failure must not remove a record that was
        // there before.
        if (find_stream(h2, stream_id) == nullptr) {
            auto record = std::make_unique<HttpStream>();
            record->id = stream_id;
            record->session = session;
            h2->streams.emplace(stream_id, std::move(record));
            created = true;
        }
        // Lets the caller choose the id. nghttp2 accepts only odd ids for a client and none below
        // the next free one: after stream 5, asking for 3 fails and asking for 9 works.
        rc = nghttp2_session_set_next_stream_id(h2->ng.get(), stream_id);
        if (rc == 0) {
            // With -1 nghttp2 opens a stream under the id set above and returns that id, so only a
            // negative result is an error.
            int32_t id = nghttp2_submit_headers(h2->ng.get(), flags, -1, nullptr, nva.data(), nva.size(), nullptr);
            rc = id < 0 ? id : 0;
        }
        if (rc != 0 && created) {
            // Nothing was opened: leave no record behind to be reported at close.
            free_stream(h2, stream_id);
        }
    } else {
        int32_t id = nghttp2_submit_headers(h2->ng.get(), flags, stream_id, nullptr, nva.data(), nva.size(), nullptr);
        rc = id < 0 ? id : 0;
    }
    if (rc == 0) {
        rc = session_send(session);
    }
    tracelog(g_http2_session_log, "[id={}-{}] returned {}", session->params.id, stream_id, rc);
    return rc;
}

int http2_session_send_data(HttpSession *session, int stream_id, const uint8_t *data, size_t length, bool eof) {
    Http2Session *h2 = session->http2.get();
    tracelog(g_http2_session_log, "[id={}-{}] eof={}", session->params.id, stream_id, eof);
    // A closed session is treated like an unknown stream, so both end in the same error below.
    HttpStream *stream = h2->ng != nullptr && !session->closed ? find_stream(h2, stream_id) : nullptr;
    // Bytes after the end of our side (requested here, or sent with the head) could never leave.
    bool ended = stream != nullptr
            && ((stream->send_buffer != nullptr && stream->send_buffer->eof_requested)
                    || nghttp2_session_get_stream_local_close(h2->ng.get(), stream_id) == 1);
    if (ended && length == 0) {
        // Ending an ended side again loses nothing.
        tracelog(g_http2_session_log, "[id={}-{}] returned {}", session->params.id, stream_id, 0);
        return 0;
    }
    if (stream == nullptr || ended) {
        tracelog(g_http2_session_log, "[id={}-{}] returned {}", session->params.id, stream_id, int(NGHTTP2_ERR_INVALID_STREAM_STATE));
        return NGHTTP2_ERR_INVALID_STREAM_STATE;
    }
    // Created on the first data call, so a stream that sends no body has no buffer.
    if (stream->send_buffer == nullptr) {
        auto sb = std::make_unique<HttpSendBuffer>();
        sb->data.reset(evbuffer_new());
        if (sb->data == nullptr) {
            return -1;
        }
        stream->send_buffer = std::move(sb);
    }
    HttpSendBuffer *sb = stream->send_buffer.get();
    bool lending = false;
    if (length > 0) {
        // All three conditions are needed. During a running send the bytes would not leave before
        // this call returns, another lent range must not be overwritten, and buffered bytes of
        // this stream have to go first.
        if (!h2->sending && h2->lent.length == 0 && evbuffer_get_length(sb->data.get()) == 0) {
            // Nothing waits before these bytes: the send below frames what the windows allow
            // straight from the caller's memory, and only the rest is copied.
            h2->lent = {stream_id, data, length};
            lending = true;
        } else {
            // Bytes lent by a call further up the stack come first.
            if (h2->lent.stream_id == stream_id && !keep_lent(h2)) {
                return -1;
            }
            if (evbuffer_add(sb->data.get(), data, length) != 0) {
                return -1;
            }
        }
        // Lent and copied bytes are counted alike; data_source_readcb takes them off as they are
        // framed.
        h2->buffered += length;
    }
    if (eof) {
        // Set before anything is sent, so that the frame carrying the last byte can also carry the
        // end of the stream.
        sb->eof_requested = true;
    }
    int rc = 0;
    // A stream keeps one data source for its whole body. Once that is submitted, further calls
    // only add bytes and wake it, since nghttp2 refuses a second source while the first is active.
    if (sb->source_submitted) {
        if (nghttp2_session_find_stream(h2->ng.get(), stream_id) == nullptr) {
            rc = NGHTTP2_ERR_INVALID_STREAM_STATE;
        } else {
            // Fails harmlessly when the data is not deferred.
            nghttp2_session_resume_data(h2->ng.get(), stream_id);
            rc = session_send(session);
        }
    } else {
        nghttp2_data_provider provider{};
        provider.read_callback = data_source_readcb;
        // END_STREAM does not go out with the first frame: nghttp2 puts it on the frame for which
        // data_source_readcb sets the EOF flag.
        rc = nghttp2_submit_data(h2->ng.get(), NGHTTP2_FLAG_END_STREAM, stream_id, &provider);
        if (rc == 0) {
            // Set before the send, because a handler may call in again and must see it, or may end
            // the stream and free sb.
            sb->source_submitted = true;
            rc = session_send(session);
        }
    }
    // The caller may reuse its memory once this call returns, so unsent bytes are copied now.
    // After a close no copy is made, as they can no longer be sent.
    if (lending) {
        if (session->closed) {
            h2->lent = {};
        } else if (!keep_lent(h2) && rc == 0) {
            rc = -1;
        }
    }
    tracelog(g_http2_session_log, "[id={}-{}] returned {}", session->params.id, stream_id, rc);
    return rc;
}

// Says goodbye, reports the streams that are left, then frees the state. With nested set, ng and
// h2 stay in place, because nghttp2 or a function here further up the stack may still be using
// them.
int http2_session_close(HttpSession *session, bool nested) {
    tracelog(g_http2_session_log, "[id={}] ", session->params.id);
    Http2Session *h2 = session->http2.get();
    if (h2 == nullptr) {
        return -1;
    }
    if (h2->ng != nullptr) {
        // Queues a GOAWAY without an error, and the send below passes it to the owner before
        // anything is torn down.
        nghttp2_session_terminate_session(h2->ng.get(), NGHTTP2_NO_ERROR);
        session_send(session);
        if (!nested) {
            // Destroyed before the events below, so a handler that tries to send on this session
            // is refused by the null checks.
            h2->ng.reset();
        }
    }
    tracelog(g_http2_session_log, "[id={}] {} leftover streams", session->params.id, h2->streams.size());
    // The ids are collected first and sorted: handlers may change the table, and its own order is
    // arbitrary.
    std::vector<int> ids;
    ids.reserve(h2->streams.size());
    for (const auto &entry : h2->streams) {
        if (entry.first != h2->closing_stream) {
            ids.push_back(entry.first);
        }
    }
    std::sort(ids.begin(), ids.end());
    for (int id : ids) {
        // A handler for an earlier stream may already have removed this one.
        if (find_stream(h2, id) == nullptr) {
            continue;
        }
        // These streams did not finish by themselves, so they are reported with an error even
        // though the GOAWAY carries none.
        HttpStreamProcessedEvent event{id, HTTP_SESSION_INVALID_STATE_ERROR};
        http_session_raise(session, HTTP_EVENT_STREAM_PROCESSED, &event);
        free_stream(h2, id);
    }
    if (!nested) {
        session->http2.reset();
    }
    tracelog(g_http2_session_log, "[id={}] returned {}", session->params.id, 0);
    return 0;
}

HttpStream *http2_session_find_stream(HttpSession *session, int stream_id) {
    return find_stream(session->http2.get(), stream_id);
}

} // namespace qv

int http_session_send_settings(qv::HttpSession *session) {
    qv::Http2Session *h2 = impl(session);
    if (h2 == nullptr || h2->ng == nullptr) {
        return qv::HTTP_SESSION_UPGRADE;
    }
    qv::HttpSessionCall call{session};
    tracelog(g_http2_session_log, "[id={}] ", session->params.id);
    // Push is turned off, and the initial window comes from the session's parameters; it applies
    // to streams but not to the connection.
    const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, HEADER_TABLE_SIZE},
            {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, MAX_CONCURRENT_STREAMS},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, session->params.stream_window},
            {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, MAX_FRAME_SIZE},
    };
    int rc = nghttp2_submit_settings(h2->ng.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));
    if (rc == 0) {
        // SETTINGS cannot change the connection window, so it is raised by a WINDOW_UPDATE on
        // stream 0. On a fresh connection that is 8388608 - 65535 = 8323073 bytes.
        rc = nghttp2_session_set_local_window_size(h2->ng.get(), NGHTTP2_FLAG_NONE, 0, CONNECTION_WINDOW);
    }
    if (rc == 0) {
        rc = session_send(session);
    }
    tracelog(g_http2_session_log, "[id={}] returned {}", session->params.id, rc);
    return rc;
}

int http_session_reset_stream(qv::HttpSession *session, int stream_id, uint32_t error_code) {
    qv::Http2Session *h2 = impl(session);
    if (h2 == nullptr || h2->ng == nullptr) {
        return qv::HTTP_SESSION_UPGRADE;
    }
    qv::HttpSessionCall call{session};
    tracelog(g_http2_session_log, "[id={}-{}] error_code={}", session->params.id, stream_id, error_code);
    // Only queues the frame. The record is dropped in on_stream_close_callback after nghttp2 has
    // sent it, so the owner also gets STREAM_PROCESSED with this error code.
    int rc = nghttp2_submit_rst_stream(h2->ng.get(), NGHTTP2_FLAG_NONE, stream_id, error_code);
    if (rc == 0) {
        rc = session_send(session);
    }
    tracelog(g_http2_session_log, "[id={}-{}] returned {}", session->params.id, stream_id, rc);
    return rc;
}

int http_session_send_goaway(qv::HttpSession *session, int last_stream_id, uint32_t error_code) {
    qv::Http2Session *h2 = impl(session);
    if (h2 == nullptr || h2->ng == nullptr) {
        return qv::HTTP_SESSION_UPGRADE;
    }
    qv::HttpSessionCall call{session};
    tracelog(g_http2_session_log, "[id={}] error_code={}", session->params.id, error_code);
    // A negative id stands for the last peer stream that nghttp2 has processed.
    if (last_stream_id < 0) {
        last_stream_id = nghttp2_session_get_last_proc_stream_id(h2->ng.get());
    }
    // Besides queueing the GOAWAY this makes nghttp2 finish: after the frame is sent, the session
    // wants neither to read nor to write.
    int rc = nghttp2_session_terminate_session2(h2->ng.get(), last_stream_id, error_code);
    if (rc == 0) {
        rc = session_send(session);
    }
    tracelog(g_http2_session_log, "[id={}] returned {}", session->params.id, rc);
    return rc;
}

int http_session_data_consume(qv::HttpSession *session, int stream_id, size_t size) {
    qv::Http2Session *h2 = impl(session);
    if (h2 == nullptr || h2->ng == nullptr) {
        return qv::HTTP_SESSION_UPGRADE;
    }
    qv::HttpSessionCall call{session};
    // Returns credit to the stream alone, since on_data_chunk_recv_callback has already returned
    // the connection's share. nghttp2 may queue a WINDOW_UPDATE for it, which the send below
    // flushes.
    int rc = nghttp2_session_consume_stream(h2->ng.get(), stream_id, size);
    if (rc == 0) {
        rc = session_send(session);
    }
    log_windows(session, stream_id, __func__);
    tracelog(g_http2_session_log, "[id={}-{}] consumed:{} returned:{}", session->params.id, stream_id, size, rc);
    return rc;
}

int http_session_set_recv_window(qv::HttpSession *session, int stream_id, size_t size) {
    qv::Http2Session *h2 = impl(session);
    if (h2 == nullptr || h2->ng == nullptr) {
        return qv::HTTP_SESSION_UPGRADE;
    }
    qv::HttpSessionCall call{session};
    nghttp2_session *ng = h2->ng.get();
    int32_t current = nghttp2_session_get_stream_effective_local_window_size(ng, stream_id);
    // Capped before the cast so that a very large size does not turn negative.
    int32_t requested = int32_t(std::min<size_t>(size, INT32_MAX));
    // Grows the window up to the limit and ignores requests to shrink it. From a current 1 MiB,
    // asking for 3 MiB gives 3, asking for 10 gives 4, and asking for 64 KiB leaves 1.
    int32_t new_size = std::min(std::max(current, requested), MAX_STREAM_WINDOW);
    tracelog(g_http2_session_log, "[id={}-{}] Requested={} current={} new={}", session->params.id, stream_id, size, current,
            new_size);
    int rc = nghttp2_session_set_local_window_size(ng, NGHTTP2_FLAG_NONE, stream_id, new_size);
    if (rc == 0) {
        rc = session_send(session);
    }
    tracelog(g_http2_session_log, "[id={}-{}] Remote window size: session={} stream={}", session->params.id, stream_id,
            nghttp2_session_get_remote_window_size(ng), nghttp2_session_get_stream_remote_window_size(ng, stream_id));
    tracelog(g_http2_session_log, "[id={}-{}] Local window size: session={} stream={}", session->params.id, stream_id,
            nghttp2_session_get_local_window_size(ng), nghttp2_session_get_stream_local_window_size(ng, stream_id));
    return rc;
}

uint32_t http_session_available_to_write(qv::HttpSession *session, int stream_id) {
    qv::Http2Session *h2 = impl(session);
    if (h2 == nullptr || h2->ng == nullptr) {
        return 0;
    }
    nghttp2_session *ng = h2->ng.get();
    int64_t connection = nghttp2_session_get_remote_window_size(ng);
    if (stream_id == 0) {
        // Stream 0 asks about the whole connection, so the bytes waiting on all streams are
        // subtracted from its window.
        return non_negative(connection - int64_t(h2->buffered));
    }
    qv::HttpStream *stream = find_stream(h2, stream_id);
    int64_t window = nghttp2_session_get_stream_remote_window_size(ng, stream_id);
    // nghttp2 returns -1 for a stream it does not know. With a stream window of 60000, a
    // connection window of 20000 and 5000 bytes buffered, the result below is 15000.
    if (stream == nullptr || window < 0) {
        return 0;
    }
    // Both windows bound what can leave now, and the buffered bytes go first.
    return non_negative(std::min(window, connection) - int64_t(buffered_bytes(h2, stream)));
}

uint32_t http_session_available_to_read(qv::HttpSession *session, int stream_id) {
    qv::Http2Session *h2 = impl(session);
    if (h2 == nullptr || h2->ng == nullptr) {
        return 0;
    }
    nghttp2_session *ng = h2->ng.get();
    int64_t window = stream_id == 0 ? nghttp2_session_get_local_window_size(ng)
                                    : nghttp2_session_get_stream_local_window_size(ng, stream_id);
    // An unknown stream gives -1 above and so reads as 0.
    return non_negative(window);
}
