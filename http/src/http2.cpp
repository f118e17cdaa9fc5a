/*
 * Runs HTTP/2 for clients and servers on top of nghttp2, turning the peer's bytes into application
 * callbacks and application submissions into frames. Received bytes enter through input(), where
 * nghttp2 calls the static callbacks synchronously; these gather header fields into a per-stream
 * message and report messages, body pieces and stream ends. Submitted heads, bodies and trailers
 * are queued, and the encoded bytes come out through on_output during flush(), so a flush must
 * follow submissions and input alike. Both directions share the map of streams, whose flags record
 * whether the local side has ended and whether nghttp2 waits for more body data.
 */
#include "http/http2.h"

#include <array>
#include <atomic>
#include <type_traits>
#include <vector>

#include <event2/buffer.h>

#include "common/header_redaction.h"
#include "common/logger.h"
#include "name_value_list.h"

namespace qv::http {

namespace {

const Logger g_http2_log{"H2"};
// Numbers the sessions of the process so their log lines can be told apart. It is atomic so that
// sessions constructed on different threads still get different numbers.
std::atomic<int32_t> g_next_h2_session_id{0};

// Lines whose first placeholder is a name other than the calling function's.
#define H2_LOG(lvl, func, fmtstr, ...) QV_LOG_(g_http2_log, (lvl), "{}: " fmtstr, (func), ##__VA_ARGS__)

// The index is the numeric HTTP/2 error code, so the order must not change: entry 0 is
// NGHTTP2_NO_ERROR and entry 8 is NGHTTP2_CANCEL.
constexpr std::array<std::string_view, 14> ERROR_CODE_NAMES = {
        "NGHTTP2_NO_ERROR",
        "NGHTTP2_PROTOCOL_ERROR",
        "NGHTTP2_INTERNAL_ERROR",
        "NGHTTP2_FLOW_CONTROL_ERROR",
        "NGHTTP2_SETTINGS_TIMEOUT",
        "NGHTTP2_STREAM_CLOSED",
        "NGHTTP2_FRAME_SIZE_ERROR",
        "NGHTTP2_REFUSED_STREAM",
        "NGHTTP2_CANCEL",
        "NGHTTP2_COMPRESSION_ERROR",
        "NGHTTP2_CONNECT_ERROR",
        "NGHTTP2_ENHANCE_YOUR_CALM",
        "NGHTTP2_INADEQUATE_SECURITY",
        "NGHTTP2_HTTP_1_1_REQUIRED",
};

std::string lib_error(int code) {
    return fmt::format("{} ({})", nghttp2_strerror(code), code);
}

// With NGHTTP2_NV_FLAG_NONE nghttp2 copies names and values while submitting, so the array and the
// strings behind it can go as soon as the submit call returns.
template <typename Fields>
std::vector<nghttp2_nv> make_nva(const Fields &fields) {
    return detail::make_nva<nghttp2_nv, NGHTTP2_NV_FLAG_NONE>(fields);
}

std::string message_for_log(const Request &request) {
    return format_request_for_log(request);
}

std::string message_for_log(const Response &response) {
    return format_response_for_log(response);
}

} // namespace

// The code may come straight from a peer's frame, hence the bounds check: 13 gives the last name,
// 14 or more gives an empty view.
std::string_view http2_error_code_name(uint32_t code) {
    return code < ERROR_CODE_NAMES.size() ? ERROR_CODE_NAMES[code] : std::string_view{};
}

// A type without a case gives an empty view, so the log line of an unknown extension frame just
// shows no name.
std::string_view http2_frame_type_name(uint8_t type) {
    switch (type) {
    case NGHTTP2_DATA:
        return "NGHTTP2_DATA";
    case NGHTTP2_HEADERS:
        return "NGHTTP2_HEADERS";
    case NGHTTP2_PRIORITY:
        return "NGHTTP2_PRIORITY";
    case NGHTTP2_RST_STREAM:
        return "NGHTTP2_RST_STREAM";
    case NGHTTP2_SETTINGS:
        return "NGHTTP2_SETTINGS";
    case NGHTTP2_PUSH_PROMISE:
        return "NGHTTP2_PUSH_PROMISE";
    case NGHTTP2_PING:
        return "NGHTTP2_PING";
    case NGHTTP2_GOAWAY:
        return "NGHTTP2_GOAWAY";
    case NGHTTP2_WINDOW_UPDATE:
        return "NGHTTP2_WINDOW_UPDATE";
    case NGHTTP2_CONTINUATION:
        return "NGHTTP2_CONTINUATION";
    case NGHTTP2_ALTSVC:
        return "NGHTTP2_ALTSVC";
    case NGHTTP2_ORIGIN:
        return "NGHTTP2_ORIGIN";
    case 16:
        return "NGHTTP2_PRIORITY_UPDATE";
    default:
        return {};
    }
}

// Deleter for owned evbuffers: a stream's send buffer goes with its map entry, and the buffer made
// in submit_request is released on the error returns.
template <typename T>
void Http2Session<T>::EvbufferFree::operator()(evbuffer *buffer) const {
    evbuffer_free(buffer);
}

// Adapters between nghttp2's C callbacks and the session, which each one gets back through
// user_data. Their return values steer nghttp2: NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE costs one
// stream, while NGHTTP2_ERR_CALLBACK_FAILURE is fatal and makes the running input or flush return
// an error.
template <typename T>
struct Http2Session<T>::NgCallbacks {
    static constexpr bool SERVER = std::is_same_v<T, Http2Server>;

    static Http2Session *self(void *user_data) {
        return static_cast<Http2Session *>(user_data);
    }

    // Reports the whole length as written, so nghttp2 never holds bytes back or offers them again.
    // The on_output receiver must therefore take or queue everything it is given; without a
    // receiver the bytes are dropped.
    static ssize_t on_send(nghttp2_session *, const uint8_t *data, size_t length, int, void *user_data) {
        Http2Session *s = self(user_data);
        tracelog(g_http2_log, "[{}] length={}", s->m_id, length);
        if (s->m_callbacks.on_output != nullptr) {
            s->m_callbacks.on_output(s->m_callbacks.arg, {data, length});
        }
        return ssize_t(length);
    }

    static int on_error(nghttp2_session *, int, const char *msg, size_t len, void *user_data) {
        Http2Session *s = self(user_data);
        dbglog(g_http2_log, "[{}] {}", s->m_id, std::string_view{msg, len});
        return 0;
    }

    static int on_begin_frame(nghttp2_session *, const nghttp2_frame_hd *hd, void *user_data) {
        Http2Session *s = self(user_data);
        tracelog(g_http2_log, "[{}-{}] {}", s->m_id, hd->stream_id, http2_frame_type_name(hd->type));
        return 0;
    }

    // Logging is enough here: nghttp2 itself decides whether the bad frame resets the stream or
    // ends the connection, and 0 lets it go on.
    static int on_invalid_frame_recv(nghttp2_session *, const nghttp2_frame *frame, int code, void *user_data) {
        Http2Session *s = self(user_data);
        dbglog(g_http2_log, "[{}-{}] {} ({})", s->m_id, frame->hd.stream_id, nghttp2_strerror(code), code);
        return 0;
    }

    static int on_begin_headers(nghttp2_session *, const nghttp2_frame *frame, void *user_data) {
        Http2Session *s = self(user_data);
        int32_t stream_id = frame->hd.stream_id;
        tracelog(g_http2_log, "[{}-{}] ...", s->m_id, stream_id);
        // On a server the entry is created here, since the client's HEADERS open the stream; on a
        // client submit_request has already made it.
        Stream &stream = s->m_streams[uint32_t(stream_id)];
        // on_end_headers takes the message out when a block is complete, so one still present
        // means two blocks overlap on this stream. That breaks the bookkeeping, so the whole
        // session fails.
        if (stream.message.has_value()) {
            warnlog(g_http2_log, "[{}-{}] Another headers is already in progress: {}", s->m_id, stream_id,
                    message_for_log(*stream.message));
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        stream.message.emplace(HTTP_2);
        // The size limit applies to one block at a time: a trailer starts from zero again,
        // whatever the head before it used.
        stream.header_bytes = 0;
        return 0;
    }

    // Adds one decoded field to the message begun by on_begin_headers, after counting it against
    // MAX_HEADER_LIST_SIZE. A field that brings the sum exactly to the limit is still accepted;
    // one byte more refuses the block.
    static int on_header(nghttp2_session *, const nghttp2_frame *frame, const uint8_t *name, size_t namelen,
            const uint8_t *value, size_t valuelen, uint8_t, void *user_data) {
        Http2Session *s = self(user_data);
        int32_t stream_id = frame->hd.stream_id;
        std::string_view n{reinterpret_cast<const char *>(name), namelen};
        std::string_view v{reinterpret_cast<const char *>(value), valuelen};
        tracelog(g_http2_log, "[{}-{}] {}: {}", s->m_id, stream_id, n, utils::header_value_for_log(n, v));
        Stream *stream = s->find_stream(uint32_t(stream_id));
        if (stream == nullptr) {
            warnlog(g_http2_log, "[{}-{}] Stream not found", s->m_id, stream_id);
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        // This test must come before the one for a missing message: a refused block has lost its
        // message, and its remaining fields would otherwise fail the whole session instead of this
        // stream.
        if (stream->header_bytes > MAX_HEADER_LIST_SIZE) {
            // The rest of a refused block.
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        if (!stream->message.has_value()) {
            warnlog(g_http2_log, "[{}-{}] Stream has no pending message", s->m_id, stream_id);
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        // HPACK lets a few bytes on the wire stand for a large field: the decoded size counts.
        stream->header_bytes += header_field_size(n, v);
        if (stream->header_bytes > MAX_HEADER_LIST_SIZE) {
            dbglog(g_http2_log, "[{}-{}] Header list larger than {} bytes", s->m_id, stream_id, MAX_HEADER_LIST_SIZE);
            // Frees the fields gathered so far at once. header_bytes stays above the limit, which
            // marks the block as refused until on_begin_headers sets it back to zero.
            stream->message.reset();
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        if constexpr (SERVER) {
            apply_request_field(*stream->message, n, v);
        } else {
            // A status that can't be parsed fails just this stream; other requests on the
            // connection go on.
            if (!apply_response_field(*stream->message, n, v)) {
                dbglog(g_http2_log, "[{}-{}] Couldn't parse status code: {}", s->m_id, stream_id, v);
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            }
        }
        return 0;
    }

    static void on_end_stream(Http2Session *s, int32_t stream_id) {
        tracelog(g_http2_log, "[{}-{}] ...", s->m_id, stream_id);
        if (s->m_callbacks.on_stream_read_finished != nullptr) {
            s->m_callbacks.on_stream_read_finished(s->m_callbacks.arg, uint32_t(stream_id));
        }
    }

    // Decides what a complete header block is, a message head or a trailer, and passes it on.
    // headers_received makes the difference: once the head has been seen, the next block on the
    // stream is reported as a trailer.
    static void on_end_headers(Http2Session *s, Stream &stream, const nghttp2_frame *frame) {
        int32_t stream_id = frame->hd.stream_id;
        tracelog(g_http2_log, "[{}-{}] ...", s->m_id, stream_id);
        if (!stream.message.has_value()) {
            return;
        }
        // The message is taken out and the slot emptied before any callback runs, since
        // on_begin_headers refuses to start a block while the slot is full.
        Message message = std::move(*stream.message);
        stream.message.reset();
        // A head that carries END_STREAM has no body after it; without the flag, DATA or a trailer
        // may still follow.
        message.headers().set_has_body(!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM));
        void *arg = s->m_callbacks.arg;
        if (stream.headers_received) {
            if (s->m_callbacks.on_trailer != nullptr) {
                s->m_callbacks.on_trailer(arg, uint32_t(stream_id), message.take_headers());
            }
            return;
        }
        if constexpr (SERVER) {
            // Both flags are set before on_request, because the application may answer from inside
            // that callback and submit_response reads head_request.
            stream.headers_received = true;
            stream.head_request = message.method() == "HEAD";
            if (s->m_callbacks.on_request != nullptr) {
                s->m_callbacks.on_request(arg, uint32_t(stream_id), std::move(message));
            }
        } else {
            // Interim responses don't count as the head. With 103, then 200, then a third block,
            // the flag stays false after 103, turns true at 200, and so the third block goes to
            // on_trailer.
            stream.headers_received = message.status_code() >= 200;
            if (s->m_callbacks.on_response != nullptr) {
                s->m_callbacks.on_response(arg, uint32_t(stream_id), std::move(message));
            }
        }
    }

    // Runs once a frame has been received completely, so the fields and body bytes it carried have
    // already gone through on_header and on_data_chunk_recv. DATA and WINDOW_UPDATE go on to log
    // the windows, while the other types return early.
    static int on_frame_recv(nghttp2_session *, const nghttp2_frame *frame, void *user_data) {
        Http2Session *s = self(user_data);
        int32_t stream_id = frame->hd.stream_id;
        tracelog(g_http2_log, "[{}-{}] {}", s->m_id, stream_id, http2_frame_type_name(frame->hd.type));
        switch (frame->hd.type) {
        case NGHTTP2_DATA:
        case NGHTTP2_HEADERS:
        case NGHTTP2_PUSH_PROMISE: {
            Stream *stream = s->find_stream(uint32_t(stream_id));
            if (stream == nullptr) {
                dbglog(g_http2_log, "[{}-{}] Stream not found", s->m_id, stream_id);
                if (frame->hd.type != NGHTTP2_DATA) {
                    return 0;
                }
            } else if (frame->hd.type == NGHTTP2_DATA) {
                if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
                    on_end_stream(s, stream_id);
                }
            } else if (frame->hd.type == NGHTTP2_HEADERS) {
                // The head is reported before the end of the stream. For a GET with END_STREAM on
                // its HEADERS, the application gets on_request first and on_stream_read_finished
                // right after.
                if (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) {
                    on_end_headers(s, *stream, frame);
                }
                if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
                    on_end_stream(s, stream_id);
                }
                return 0;
            } else {
                return 0;
            }
            break;
        }
        case NGHTTP2_GOAWAY:
            // Passes on the peer's error code and nothing more: the session and its streams stay
            // in place, and streams still end through on_stream_close or the destructor.
            if (s->m_callbacks.on_close != nullptr) {
                s->m_callbacks.on_close(s->m_callbacks.arg, nghttp2_error_code(frame->goaway.error_code));
            }
            return 0;
        case NGHTTP2_WINDOW_UPDATE: {
            int32_t increment = frame->window_update.window_size_increment;
            tracelog(g_http2_log, "[{}-{}] Received window update: increment={}", s->m_id, stream_id, increment);
            // Stream 0 stands for the connection as a whole. Its increments are just logged; the
            // callback hears of those for single streams.
            if (stream_id != 0 && increment > 0 && s->m_callbacks.on_window_update != nullptr) {
                s->m_callbacks.on_window_update(s->m_callbacks.arg, uint32_t(stream_id), size_t(increment));
            }
            break;
        }
        default:
            return 0;
        }
        s->log_windows(__func__, stream_id);
        return 0;
    }

    // Hands over body bytes as they arrive, so one DATA frame may give several calls. The view is
    // valid during the call alone. Without automatic window updates the receiver must later return
    // the bytes through consume_stream, or the peer runs out of window and stalls.
    static int on_data_chunk_recv(nghttp2_session *, uint8_t, int32_t stream_id, const uint8_t *data, size_t len,
            void *user_data) {
        Http2Session *s = self(user_data);
        tracelog(g_http2_log, "[{}-{}] {}", s->m_id, stream_id, len);
        // A nonzero return is fatal for the session here, not just for the stream.
        if (s->find_stream(uint32_t(stream_id)) == nullptr) {
            warnlog(g_http2_log, "[{}-{}] Stream not found", s->m_id, stream_id);
            return NGHTTP2_ERR_INVALID_STATE;
        }
        if (s->m_callbacks.on_body != nullptr) {
            s->m_callbacks.on_body(s->m_callbacks.arg, uint32_t(stream_id), {data, len});
        }
        return 0;
    }

    static int on_frame_send(nghttp2_session *, const nghttp2_frame *frame, void *user_data) {
        Http2Session *s = self(user_data);
        int32_t stream_id = frame->hd.stream_id;
        tracelog(g_http2_log, "[{}-{}] {}", s->m_id, stream_id, http2_frame_type_name(frame->hd.type));
        if (frame->hd.type == NGHTTP2_DATA) {
            s->log_windows(__func__, stream_id);
        } else if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) {
            tracelog(g_http2_log, "[{}-{}] Sent window update: increment={}", s->m_id, stream_id,
                    frame->window_update.window_size_increment);
        }
        return 0;
    }

    // A server's own SETTINGS: submitted as the client's first SETTINGS frame begins, so that
    // they leave ahead of the acknowledgement nghttp2 queues for it, in the same flush. A
    // client refuses a connection whose first frame is an acknowledgement.
    static int on_begin_frame_server(nghttp2_session *ng, const nghttp2_frame_hd *hd, void *user_data) {
        Http2Session *s = self(user_data);
        on_begin_frame(ng, hd, user_data);
        // The flag limits this to one submission: later SETTINGS from the client, and
        // acknowledgements of the server's own, don't trigger another. It is set before
        // submitting, so a failure is not tried again either.
        if (hd->type == NGHTTP2_SETTINGS && !(hd->flags & NGHTTP2_FLAG_ACK) && !s->m_settings_submitted) {
            s->m_settings_submitted = true;
            if (Error<Http2Error> error = s->submit_settings_impl()) {
                H2_LOG(LOG_LEVEL_DEBUG, "on_begin_frame", "[{}-{}] {}", s->m_id, 0, error->str());
                return NGHTTP2_ERR_CALLBACK_FAILURE;
            }
        }
        return 0;
    }

    // Pulls body bytes from the stream's evbuffer when nghttp2 has room for a DATA frame. With
    // 20000 bytes buffered, eof set and a length of 16384, the first call returns 16384 without a
    // flag and the second returns 3616 with EOF. The stream is looked up by ID, not through the
    // source pointer, so a stream already removed is noticed instead of its freed buffer being
    // read.
    static ssize_t on_data_source_read(nghttp2_session *ng, int32_t stream_id, uint8_t *buf, size_t length,
            uint32_t *data_flags, nghttp2_data_source *, void *user_data) {
        Http2Session *s = self(user_data);
        Stream *stream = s->find_stream(uint32_t(stream_id));
        if (stream == nullptr) {
            warnlog(g_http2_log, "[{}-{}] Stream not found", s->m_id, stream_id);
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        evbuffer *buffer = stream->send_buffer.get();
        size_t buffered = buffer != nullptr ? evbuffer_get_length(buffer) : 0;
        // Nothing to send and no end in sight: nghttp2 stops asking until it is resumed. The
        // deferred flag tells submit_body_impl that a resume is needed. With eof or a trailer
        // waiting, an empty buffer must go on to the code below, or the stream would stay open.
        if (!stream->eof && !stream->pending_trailer.has_value() && buffered == 0) {
            tracelog(g_http2_log, "[{}-{}] No work on current buffer", s->m_id, stream_id);
            stream->deferred = true;
            return NGHTTP2_ERR_DEFERRED;
        }
        int n = 0;
        if (buffered != 0) {
            n = evbuffer_remove(buffer, buf, length);
        }
        tracelog(g_http2_log, "[{}-{}] {} bytes", s->m_id, stream_id, n);
        if (n < 0) {
            dbglog(g_http2_log, "[{}-{}] Couldn't read buffer", s->m_id, stream_id);
            return NGHTTP2_ERR_BUFFER_ERROR;
        }
        // Checked after the removal, so the last bytes and the end of the body go out in the same
        // call.
        bool drained = buffer == nullptr || evbuffer_get_length(buffer) == 0;
        // A waiting trailer is tested before eof: when both are set, the trailer's HEADERS must
        // carry END_STREAM, and a DATA frame with that flag would leave no room for them. EOF ends
        // this provider, while NO_END_STREAM keeps the flag off the DATA frame.
        if (drained && stream->pending_trailer.has_value()) {
            // The trailer ends the stream in place of this DATA frame.
            std::vector<nghttp2_nv> nva = make_nva(*stream->pending_trailer);
            int rv = nghttp2_submit_trailer(ng, stream_id, nva.data(), nva.size());
            stream->pending_trailer.reset();
            if (rv != 0) {
                dbglog(g_http2_log, "[{}-{}] Couldn't submit trailer: {}", s->m_id, stream_id, lib_error(rv));
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            }
            *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
            stream->local_end = true;
        } else if (stream->eof && drained) {
            tracelog(g_http2_log, "[{}-{}] No data left in buffers -- set eof flag", s->m_id, stream_id);
            *data_flags |= NGHTTP2_DATA_FLAG_EOF;
            stream->local_end = true;
        }
        // The count is what was moved into the frame, so it can be 0 when an empty DATA frame ends
        // the stream.
        if (s->m_callbacks.on_data_sent != nullptr) {
            s->m_callbacks.on_data_sent(s->m_callbacks.arg, uint32_t(stream_id), size_t(n));
        }
        s->log_windows(__func__, stream_id);
        return n;
    }

    // Drops the stream and then reports it closed with the peer's or the local error code.
    static int on_stream_close(nghttp2_session *, int32_t stream_id, uint32_t error_code, void *user_data) {
        Http2Session *s = self(user_data);
        tracelog(g_http2_log, "[{}-{}] {} ({})", s->m_id, stream_id, http2_error_code_name(error_code), error_code);
        // Extracting first means that the callback finds the stream gone from the map, while the
        // node keeps its buffer alive until this function returns.
        auto node = s->m_streams.extract(uint32_t(stream_id));
        if (node.empty() && s->m_destroying) {
            // Streams whose requests never left close during the final flush: already reported.
            return 0;
        }
        if (node.empty()) {
            warnlog(g_http2_log, "[{}-{}] Stream not found", s->m_id, stream_id);
            return NGHTTP2_ERR_INVALID_STATE;
        }
        if (s->m_callbacks.on_stream_closed != nullptr) {
            s->m_callbacks.on_stream_closed(s->m_callbacks.arg, uint32_t(stream_id), nghttp2_error_code(error_code));
        }
        return 0;
    }
};

template <typename T>
Http2Session<T>::Http2Session(const Http2Settings &settings, const Callbacks &callbacks)
        : m_settings(settings)
        , m_id(g_next_h2_session_id.fetch_add(1))
        , m_callbacks(callbacks) {
}

// Reports the streams still open as cancelled, then tells the peer with a GOAWAY carrying
// m_termination_error. The final send still goes through on_output, so the callback argument must
// outlive the session. Failures are just logged, as a destructor has nobody to return them to.
template <typename T>
Http2Session<T>::~Http2Session() {
    m_destroying = true;
    // The loop walks a local map, so callbacks that reach back into the session can't disturb it;
    // they find no stream there. The clear is needed because a moved-from map is not guaranteed to
    // be empty.
    std::unordered_map<uint32_t, Stream> streams = std::move(m_streams);
    m_streams.clear();
    for (auto &[stream_id, stream] : streams) {
        if (m_callbacks.on_stream_closed != nullptr) {
            m_callbacks.on_stream_closed(m_callbacks.arg, stream_id, NGHTTP2_CANCEL);
        }
    }
    streams.clear();
    // A session whose initialization failed has nothing to terminate or flush.
    if (m_session != nullptr) {
        if (int rv = nghttp2_session_terminate_session(m_session.get(), m_termination_error); rv != 0) {
            dbglog(g_http2_log, "[{}] Couldn't terminate session: {} ({})", m_id, nghttp2_strerror(rv), rv);
        }
        if (int rv = nghttp2_session_send(m_session.get()); rv != 0) {
            dbglog(g_http2_log, "[{}] Couldn't flush session: {} ({})", m_id, nghttp2_strerror(rv), rv);
        }
    }
    m_streams.clear();
    m_session.reset();
}

template <typename T>
typename Http2Session<T>::Stream *Http2Session<T>::find_stream(uint32_t stream_id) {
    auto it = m_streams.find(stream_id);
    return it != m_streams.end() ? &it->second : nullptr;
}

template <typename T>
void Http2Session<T>::log_windows(const char *func, int32_t stream_id) const {
    // Leaves before the four window queries when trace logging is off, as this runs for DATA
    // frames in both directions.
    if (!Logger::is_enabled(g_http2_log, LOG_LEVEL_TRACE)) {
        return;
    }
    nghttp2_session *ng = m_session.get();
    H2_LOG(LOG_LEVEL_TRACE, func, "[{}-{}] Remote window size: session={} stream={}", m_id, stream_id,
            nghttp2_session_get_remote_window_size(ng), nghttp2_session_get_stream_remote_window_size(ng, stream_id));
    H2_LOG(LOG_LEVEL_TRACE, func, "[{}-{}] Local window size: session={} stream={}", m_id, stream_id,
            nghttp2_session_get_local_window_size(ng), nghttp2_session_get_stream_local_window_size(ng, stream_id));
}

// Builds the nghttp2 session and must succeed before any other method is used. nghttp2 keeps this
// as user_data, so the object must stay at the same address for the life of the session.
template <typename T>
Error<Http2Error> Http2Session<T>::initialize_session() {
    using Ng = NgCallbacks;
    nghttp2_session_callbacks *cbs = nullptr;
    if (int rv = nghttp2_session_callbacks_new(&cbs); rv != 0) {
        return make_error(Http2Error{}, fmt::format("Couldn't create session: {}", lib_error(rv)));
    }
    // nghttp2 copies the callbacks and reads the options while the session is created, so both
    // objects can be released when this function returns, on success and on error.
    std::unique_ptr<nghttp2_session_callbacks, void (*)(nghttp2_session_callbacks *)> cbs_guard{
            cbs, nghttp2_session_callbacks_del};
    nghttp2_session_callbacks_set_send_callback(cbs, Ng::on_send);
    nghttp2_session_callbacks_set_error_callback2(cbs, Ng::on_error);
    nghttp2_session_callbacks_set_on_begin_frame_callback(
            cbs, Ng::SERVER ? Ng::on_begin_frame_server : Ng::on_begin_frame);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Ng::on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, Ng::on_frame_send);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, Ng::on_invalid_frame_recv);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Ng::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, Ng::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Ng::on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Ng::on_stream_close);

    nghttp2_option *opt = nullptr;
    if (int rv = nghttp2_option_new(&opt); rv != 0) {
        return make_error(Http2Error{}, fmt::format("Couldn't create session: {}", lib_error(rv)));
    }
    std::unique_ptr<nghttp2_option, void (*)(nghttp2_option *)> opt_guard{opt, nghttp2_option_del};
    // No pushed stream may be held in the reserved state, in line with the ENABLE_PUSH value of 0
    // in the settings.
    nghttp2_option_set_max_reserved_remote_streams(opt, 0);
    // With this option nghttp2 reopens the windows only for bytes reported through the consume
    // methods, which lets a slow reader hold the peer back.
    if (!m_settings.auto_window_update) {
        nghttp2_option_set_no_auto_window_update(opt, 1);
    }

    nghttp2_session *ng = nullptr;
    int rv = Ng::SERVER ? nghttp2_session_server_new2(&ng, cbs, this, opt)
                        : nghttp2_session_client_new2(&ng, cbs, this, opt);
    if (rv != 0) {
        return make_error(Http2Error{}, fmt::format("Couldn't create session: {}", lib_error(rv)));
    }
    m_session.reset(ng);
    // A client's SETTINGS must be the first frame it sends, so they are queued at once; a server's
    // wait for on_begin_frame_server.
    if constexpr (!Ng::SERVER) {
        if (Error<Http2Error> error = submit_settings_impl()) {
            // Dropping the session here keeps the destructor from flushing a connection that was
            // never set up.
            m_session.reset();
            return make_error(Http2Error{}, "", error);
        }
    }
    return {};
}

// Queues the local settings and the connection window; they leave with the next flush. The header
// list limit announced to the peer is the same constant that on_header enforces.
template <typename T>
Error<Http2Error> Http2Session<T>::submit_settings_impl() {
    const nghttp2_settings_entry entries[] = {
            {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, m_settings.header_table_size},
            {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, m_settings.max_concurrent_streams},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, m_settings.initial_stream_window_size},
            {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, m_settings.max_frame_size},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, uint32_t(MAX_HEADER_LIST_SIZE)},
    };
    if (int rv = nghttp2_submit_settings(m_session.get(), NGHTTP2_FLAG_NONE, entries, std::size(entries)); rv != 0) {
        return make_error(Http2Error{}, fmt::format("Couldn't submit settings: {}", lib_error(rv)));
    }
    // The window setting above covers streams alone. The connection's window, stream 0, can't be
    // changed by SETTINGS and grows through a WINDOW_UPDATE, which this call queues. The value
    // must fit in an int32_t.
    if (int rv = nghttp2_session_set_local_window_size(
                m_session.get(), NGHTTP2_FLAG_NONE, 0, int32_t(m_settings.initial_session_window_size));
            rv != 0) {
        return make_error(Http2Error{}, fmt::format("Couldn't set session window size: {}", lib_error(rv)));
    }
    return {};
}

template <typename T>
Result<size_t, Http2Error> Http2Session<T>::input(Uint8View data) {
    return input_impl(data);
}

// Runs the receive callbacks before it returns, so the application's callbacks fire inside this
// call. Replies such as acknowledgements are just queued until a flush. It must not be called from
// one of those callbacks, since nghttp2 doesn't allow re-entering its receive function. A negative
// result is a session error.
template <typename T>
Result<size_t, Http2Error> Http2Session<T>::input_impl(Uint8View data) {
    tracelog(g_http2_log, "[{}] Length={}", m_id, data.size());
    ssize_t rv = nghttp2_session_mem_recv(m_session.get(), data.data(), data.size());
    if (rv < 0) {
        return make_error(Http2Error{}, lib_error(int(rv)));
    }
    return size_t(rv);
}

template <typename T>
Error<Http2Error> Http2Session<T>::flush() {
    return flush_impl();
}

// Writes out what is queued, through on_send, as far as the flow-control windows allow; body data
// beyond them waits for the peer's WINDOW_UPDATE and a later flush. Like input, it must not be
// called from inside a session callback.
template <typename T>
Error<Http2Error> Http2Session<T>::flush_impl() {
    if (int rv = nghttp2_session_send(m_session.get()); rv != 0) {
        return make_error(Http2Error{}, lib_error(rv));
    }
    return {};
}

template <typename T>
Error<Http2Error> Http2Session<T>::consume_connection(size_t length) {
    return consume_connection_impl(length);
}

// Gives bytes back to the connection window without touching a stream's window.
template <typename T>
Error<Http2Error> Http2Session<T>::consume_connection_impl(size_t length) {
    // With automatic window updates nghttp2 credits the connection by itself.
    if (m_settings.auto_window_update) {
        return {};
    }
    if (int rv = nghttp2_session_consume_connection(m_session.get(), length); rv != 0) {
        return make_error(Http2Error{}, lib_error(rv));
    }
    tracelog(g_http2_log, "[{}] Remote window size: {}", m_id, nghttp2_session_get_remote_window_size(m_session.get()));
    tracelog(g_http2_log, "[{}] Local window size: {}", m_id, nghttp2_session_get_local_window_size(m_session.get()));
    return {};
}

template <typename T>
Error<Http2Error> Http2Session<T>::consume_stream(uint32_t stream_id, size_t length) {
    return consume_stream_impl(stream_id, length);
}

// Credits both windows, since a DATA byte counts against the stream and the connection: consuming
// 1000 bytes on stream 5 returns 1000 to each. The caller must not pass the same bytes to
// consume_connection as well, or the connection would be credited twice.
template <typename T>
Error<Http2Error> Http2Session<T>::consume_stream_impl(uint32_t stream_id, size_t length) {
    if (m_settings.auto_window_update) {
        return {};
    }
    if (Error<Http2Error> error = consume_connection_impl(length)) {
        return make_error(Http2Error{}, "Couldn't consume connection", error);
    }
    if (int rv = nghttp2_session_consume_stream(m_session.get(), int32_t(stream_id), length); rv != 0) {
        return make_error(Http2Error{}, fmt::format("Couldn't consume stream: {}", lib_error(rv)));
    }
    log_windows(__func__, int32_t(stream_id));
    return {};
}

template <typename T>
Error<Http2Error> Http2Session<T>::submit_body(uint32_t stream_id, Uint8View data, bool eof) {
    return submit_body_impl(stream_id, data, eof);
}

// Appends to the stream's buffer and makes sure nghttp2 will come and read it; the bytes leave at
// a later flush. Empty data with eof set is a valid way to end the body: the provider then returns
// 0 bytes with EOF.
template <typename T>
Error<Http2Error> Http2Session<T>::submit_body_impl(uint32_t stream_id, Uint8View data, bool eof) {
    tracelog(g_http2_log, "[{}-{}] Length={} eof={}", m_id, stream_id, data.size(), eof);
    Stream *stream = find_stream(stream_id);
    if (stream == nullptr) {
        return make_error(Http2Error{}, "Stream not found");
    }
    if (stream->local_end) {
        // nghttp2 would take the data and drop it unsent.
        return make_error(
                Http2Error{}, fmt::format("Couldn't schedule data to send: {}", lib_error(NGHTTP2_ERR_STREAM_SHUT_WR)));
    }
    if (stream->send_buffer == nullptr) {
        stream->send_buffer.reset(evbuffer_new());
        if (stream->send_buffer == nullptr) {
            return make_error(Http2Error{}, "Couldn't push data in buffer");
        }
    }
    // Has to be set before nghttp2 next reads, since the provider decides from it whether an empty
    // buffer means wait or end.
    stream->eof = eof;
    if (!data.empty() && evbuffer_add(stream->send_buffer.get(), data.data(), data.size()) != 0) {
        return make_error(Http2Error{}, "Couldn't push data in buffer");
    }
    int rv = 0;
    if (stream->data_submitted) {
        // A provider that has not deferred yet reads the new bytes at its next call; nghttp2
        // refuses a resume of data that is not deferred.
        if (stream->deferred) {
            stream->deferred = false;
            rv = nghttp2_session_resume_data(m_session.get(), int32_t(stream_id));
        }
    } else {
        // One provider serves the whole body, so it is submitted once per stream; later calls just
        // add bytes. A client stream with a body already got its provider in submit_request, so
        // this branch is for responses.
        stream->data_submitted = true;
        nghttp2_data_provider provider{};
        provider.source.ptr = stream->send_buffer.get();
        provider.read_callback = NgCallbacks::on_data_source_read;
        // END_STREAM here doesn't end the stream right away: nghttp2 puts it on the DATA frame for
        // which the provider reports EOF.
        rv = nghttp2_submit_data(m_session.get(), NGHTTP2_FLAG_END_STREAM, int32_t(stream_id), &provider);
    }
    if (rv != 0) {
        return make_error(Http2Error{}, fmt::format("Couldn't schedule data to send: {}", lib_error(rv)));
    }
    return {};
}

template <typename T>
Error<Http2Error> Http2Session<T>::submit_trailer(uint32_t stream_id, const Headers &headers) {
    return submit_trailer_impl(stream_id, headers);
}

template <typename T>
Error<Http2Error> Http2Session<T>::submit_trailer_impl(uint32_t stream_id, const Headers &headers) {
    // nghttp2 sends header blocks ahead of data: body bytes still buffered would be lost
    // behind a trailer that ends the stream, so the provider submits it once they are out.
    Stream *stream = find_stream(stream_id);
    if (stream != nullptr && stream->local_end) {
        // nghttp2 would take the block and never send it.
        return make_error(
                Http2Error{}, fmt::format("Couldn't schedule data to send: {}", lib_error(NGHTTP2_ERR_STREAM_SHUT_WR)));
    }
    // With 500 body bytes still buffered, the trailer is kept, and the read that takes the last of
    // them submits it. No resume is needed: submit_body_impl already resumed the provider when it
    // added those bytes.
    if (stream != nullptr && stream->data_submitted && stream->send_buffer != nullptr
            && evbuffer_get_length(stream->send_buffer.get()) != 0) {
        stream->pending_trailer = headers;
        // Set although the body is still going out, so that no more data or a second trailer can
        // be added behind this one.
        stream->local_end = true;
        return {};
    }
    // Nothing is waiting in the buffer, so the block can be queued directly;
    // nghttp2_submit_trailer sets END_STREAM on it. A stream missing from the map is left to
    // nghttp2 to judge.
    std::vector<nghttp2_nv> nva = make_nva(headers);
    if (int rv = nghttp2_submit_trailer(m_session.get(), int32_t(stream_id), nva.data(), nva.size()); rv != 0) {
        return make_error(Http2Error{}, lib_error(rv));
    }
    if (stream != nullptr) {
        stream->local_end = true;
    }
    return {};
}

template <typename T>
Error<Http2Error> Http2Session<T>::reset_stream(uint32_t stream_id, nghttp2_error_code error) {
    return reset_stream_impl(stream_id, error);
}

// Just queues the RST_STREAM. The stream's entry stays in the map until nghttp2 closes the stream
// and on_stream_close removes it.
template <typename T>
Error<Http2Error> Http2Session<T>::reset_stream_impl(uint32_t stream_id, nghttp2_error_code error) {
    tracelog(g_http2_log, "[{}-{}] Error={}", m_id, stream_id, http2_error_code_name(error));
    if (int rv = nghttp2_submit_rst_stream(m_session.get(), NGHTTP2_FLAG_NONE, int32_t(stream_id), error); rv != 0) {
        return make_error(Http2Error{}, lib_error(rv));
    }
    return {};
}

// The object is created on the heap before it is initialized, because nghttp2 stores its address.
// On failure the unique_ptr destroys it, and the destructor skips the flush as there is no
// session.
Result<std::unique_ptr<Http2Client>, Http2Error> Http2Client::make(const Http2Settings &settings,
        const Callbacks &callbacks) {
    std::unique_ptr<Http2Client> client{new Http2Client(settings, callbacks)};
    if (Error<Http2Error> error = client->initialize_session()) {
        return error;
    }
    return client;
}

// Queues the request head and returns the stream ID for the later body, trailer and reset calls.
// Client IDs are odd and rise by two, so the first requests get 1, 3 and 5.
Result<uint32_t, Http2Error> Http2Client::submit_request(const Request &request, bool eof) {
    std::vector<nghttp2_nv> nva = make_nva(request.name_values());
    uint32_t stream_id = nghttp2_session_get_next_stream_id(m_session.get());
    // Setting the ID to its present value changes nothing while IDs remain. Once they run out
    // nghttp2 reports 2^31, which turns negative in the cast and is refused here.
    if (int rv = nghttp2_session_set_next_stream_id(m_session.get(), int32_t(stream_id)); rv != 0) {
        return make_error(Http2Error{}, fmt::format("Couldn't set stream ID: {}", lib_error(rv)));
    }
    bool head = request.method() == "HEAD";
    // A HEAD request is ended with its headers even if the caller announced a body.
    bool end = eof || head;
    // nghttp2 opens a stream only when its HEADERS leave, and refuses data for it before:
    // a request with a body gets its data provider with the head, deferred on an empty buffer.
    std::unique_ptr<evbuffer, EvbufferFree> buffer;
    nghttp2_data_provider provider{};
    if (!end) {
        buffer.reset(evbuffer_new());
        if (buffer == nullptr) {
            return make_error(Http2Error{}, "Couldn't submit request: no memory for the body buffer");
        }
        provider.source.ptr = buffer.get();
        provider.read_callback = NgCallbacks::on_data_source_read;
    }
    int32_t rv = end ? nghttp2_submit_headers(m_session.get(), NGHTTP2_FLAG_END_STREAM, -1, nullptr, nva.data(),
                               nva.size(), nullptr)
                     : nghttp2_submit_request(m_session.get(), nullptr, nva.data(), nva.size(), &provider, nullptr);
    if (rv < 0) {
        return make_error(Http2Error{}, fmt::format("Couldn't submit request: {}", lib_error(rv)));
    }
    // The entry is made once nghttp2 has accepted the request, so a failed submission leaves no
    // trace. That is early enough for the provider, which looks the stream up during a flush.
    Stream &stream = m_streams[stream_id];
    stream.head_request = head;
    stream.eof = end;
    stream.local_end = end;
    if (!end) {
        // Moving the pointer leaves the evbuffer at the same address, so the source pointer given
        // to nghttp2 stays valid.
        stream.send_buffer = std::move(buffer);
        stream.data_submitted = true;
    }
    return stream_id;
}

Result<std::unique_ptr<Http2Server>, Http2Error> Http2Server::make(const Http2Settings &settings,
        const Callbacks &callbacks) {
    std::unique_ptr<Http2Server> server{new Http2Server(settings, callbacks)};
    if (Error<Http2Error> error = server->initialize_session()) {
        return error;
    }
    return server;
}

// Queues a response head on a stream opened by the client. It leaves the body to submit_body,
// whose first call registers the data provider; an ID that is unknown or already closed is
// refused.
Error<Http2Error> Http2Server::submit_response(uint32_t stream_id, const Response &response, bool eof) {
    Stream *stream = find_stream(stream_id);
    if (stream == nullptr) {
        return make_error(Http2Error{}, "Stream not found");
    }
    // The answer to a HEAD request carries no body, so it ends the stream even when eof is false.
    uint8_t flags = (eof || stream->head_request) ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE;
    std::vector<nghttp2_nv> nva = make_nva(response.name_values());
    if (int rv = nghttp2_submit_headers(
                m_session.get(), flags, int32_t(stream_id), nullptr, nva.data(), nva.size(), nullptr);
            rv != 0) {
        return make_error(Http2Error{}, lib_error(rv));
    }
    if (flags & NGHTTP2_FLAG_END_STREAM) {
        // Makes later submit_body and submit_trailer calls return an error instead of queueing
        // data that could not be sent.
        stream->local_end = true;
    }
    return {};
}

// The template's members are defined in this source file, so other files can link to them only for
// the types instantiated here.
template class Http2Session<Http2Client>;
template class Http2Session<Http2Server>;

} // namespace qv::http
