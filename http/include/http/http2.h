#pragma once

// HTTP/2 sessions over nghttp2: bytes in through `input`, bytes out only inside `flush` (and
// once more at destruction) through `on_output`, no I/O. See http2.md for the event order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <nghttp2/nghttp2.h>

#include "common/defs.h"
#include "common/error.h"
#include "http/headers.h"

struct evbuffer;

namespace qv::http {

/** Every error has code 0; the meaning is in the message. */
enum Http2Error {};

struct Http2Settings {
    /** false: body bytes are credited back only through `consume_stream`. */
    bool auto_window_update = false;
    uint32_t header_table_size = 0;
    uint32_t max_concurrent_streams = 0;
    uint32_t initial_stream_window_size = 0;
    /** The receive window of the connection, set right after the SETTINGS frame. */
    uint32_t initial_session_window_size = 0;
    uint32_t max_frame_size = 0;
};

/** Callbacks of a client session; any member may be null. Views are valid only during the call. */
struct Http2ClientCallbacks {
    void *arg = nullptr;
    /** A response head that is not a trailer (interim ones included). */
    void (*on_response)(void *arg, uint32_t stream_id, Response response) = nullptr;
    void (*on_trailer)(void *arg, uint32_t stream_id, Headers headers) = nullptr;
    void (*on_body)(void *arg, uint32_t stream_id, Uint8View data) = nullptr;
    /** A WINDOW_UPDATE for a stream (never the connection) with a positive increment. */
    void (*on_window_update)(void *arg, uint32_t stream_id, size_t increment) = nullptr;
    void (*on_stream_read_finished)(void *arg, uint32_t stream_id) = nullptr;
    /** nghttp2 closed the stream; NGHTTP2_CANCEL for the streams still open at destruction. */
    void (*on_stream_closed)(void *arg, uint32_t stream_id, nghttp2_error_code error) = nullptr;
    /** A GOAWAY was received. */
    void (*on_close)(void *arg, nghttp2_error_code error) = nullptr;
    void (*on_output)(void *arg, Uint8View data) = nullptr;
    /** nghttp2 took `length` body bytes of the stream out of its send buffer. */
    void (*on_data_sent)(void *arg, uint32_t stream_id, size_t length) = nullptr;
};

/** Callbacks of a server session: as the client's, with requests in place of responses. */
struct Http2ServerCallbacks {
    void *arg = nullptr;
    void (*on_request)(void *arg, uint32_t stream_id, Request request) = nullptr;
    void (*on_trailer)(void *arg, uint32_t stream_id, Headers headers) = nullptr;
    void (*on_body)(void *arg, uint32_t stream_id, Uint8View data) = nullptr;
    void (*on_window_update)(void *arg, uint32_t stream_id, size_t increment) = nullptr;
    void (*on_stream_read_finished)(void *arg, uint32_t stream_id) = nullptr;
    void (*on_stream_closed)(void *arg, uint32_t stream_id, nghttp2_error_code error) = nullptr;
    void (*on_close)(void *arg, nghttp2_error_code error) = nullptr;
    void (*on_output)(void *arg, Uint8View data) = nullptr;
    void (*on_data_sent)(void *arg, uint32_t stream_id, size_t length) = nullptr;
};

/** "NGHTTP2_NO_ERROR" ... "NGHTTP2_HTTP_1_1_REQUIRED" for 0 to 13; empty for any other code. */
std::string_view http2_error_code_name(uint32_t code);
/** "NGHTTP2_DATA" ... for the frame types nghttp2 knows; empty for any other type. */
std::string_view http2_frame_type_name(uint8_t type);

class Http2Client;
class Http2Server;

namespace detail {
template <typename T>
struct Http2Kind;
template <>
struct Http2Kind<Http2Client> {
    using Callbacks = Http2ClientCallbacks;
    using Message = Response;
};
template <>
struct Http2Kind<Http2Server> {
    using Callbacks = Http2ServerCallbacks;
    using Message = Request;
};
} // namespace detail

template <typename T>
class Http2Session {
public:
    using Callbacks = typename detail::Http2Kind<T>::Callbacks;
    using Message = typename detail::Http2Kind<T>::Message;

    struct EvbufferFree {
        void operator()(evbuffer *buffer) const;
    };

    struct Stream {
        /** The message whose header block is being received. */
        std::optional<Message> message;
        /** Body bytes nghttp2 has not taken yet. */
        std::unique_ptr<evbuffer, EvbufferFree> send_buffer;
        /** A trailer that waits for the buffered body bytes to leave first. */
        std::optional<Headers> pending_trailer;
        bool headers_received : 1 = false;
        /** The local side ends the stream once `send_buffer` is empty. */
        bool eof : 1 = false;
        bool data_submitted : 1 = false;
        bool head_request : 1 = false;
        /** The data provider found the buffer empty and waits for a resume. */
        bool deferred : 1 = false;
        /** The local side has ended the stream: no more body can follow. */
        bool local_end : 1 = false;
        /** Bytes of the header block being received, counted as `header_field_size`. */
        size_t header_bytes = 0;
    };

    ~Http2Session();
    Http2Session(const Http2Session &) = delete;
    Http2Session &operator=(const Http2Session &) = delete;

    /** Bytes from the peer; the number consumed (all of them) or nghttp2's refusal. No output. */
    Result<size_t, Http2Error> input(Uint8View data);
    /** Hands every frame nghttp2 can send now to `on_output`. */
    Error<Http2Error> flush();
    /** Returns receive credit to the connection window. */
    Error<Http2Error> consume_connection(size_t length);
    /** Returns receive credit for body bytes of a stream (and, without auto window update, of the connection). */
    Error<Http2Error> consume_stream(uint32_t stream_id, size_t length);
    /**
     * Appends body bytes to the stream's send buffer; with `eof` the stream ends after them.
     * Error "Stream not found" for a stream without a record, and "Couldn't schedule data to
     * send: ..." once the stream's end has been submitted (the bytes are not taken).
     */
    Error<Http2Error> submit_body(uint32_t stream_id, Uint8View data, bool eof);
    /** A trailing header block that ends the stream, after the body bytes already submitted. */
    Error<Http2Error> submit_trailer(uint32_t stream_id, const Headers &headers);
    /** Sends RST_STREAM; the record stays until nghttp2 reports the stream closed. */
    Error<Http2Error> reset_stream(uint32_t stream_id, nghttp2_error_code error);
    /** The code of the GOAWAY sent at destruction (NGHTTP2_NO_ERROR unless set). */
    void set_termination_error(nghttp2_error_code error) {
        m_termination_error = error;
    }

    int32_t id() const {
        return m_id;
    }

protected:
    struct NgCallbacks;
    struct NgSessionDel {
        void operator()(nghttp2_session *session) const {
            nghttp2_session_del(session);
        }
    };

    Http2Session(const Http2Settings &settings, const Callbacks &callbacks);

    Error<Http2Error> initialize_session();
    Error<Http2Error> submit_settings_impl();
    Result<size_t, Http2Error> input_impl(Uint8View data);
    Error<Http2Error> flush_impl();
    Error<Http2Error> consume_connection_impl(size_t length);
    Error<Http2Error> consume_stream_impl(uint32_t stream_id, size_t length);
    Error<Http2Error> submit_body_impl(uint32_t stream_id, Uint8View data, bool eof);
    Error<Http2Error> submit_trailer_impl(uint32_t stream_id, const Headers &headers);
    Error<Http2Error> reset_stream_impl(uint32_t stream_id, nghttp2_error_code error);
    Stream *find_stream(uint32_t stream_id);
    void log_windows(const char *func, int32_t stream_id) const;

    std::unique_ptr<nghttp2_session, NgSessionDel> m_session;
    Http2Settings m_settings;
    int32_t m_id;
    std::unordered_map<uint32_t, Stream> m_streams;
    uint32_t m_termination_error = NGHTTP2_NO_ERROR;
    Callbacks m_callbacks;
    bool m_settings_submitted = false;
    bool m_destroying = false;
};

class Http2Client : public Http2Session<Http2Client> {
public:
    using Callbacks = Http2ClientCallbacks;

    /** A new client whose SETTINGS (and connection WINDOW_UPDATE) are queued for the first flush. */
    static Result<std::unique_ptr<Http2Client>, Http2Error> make(const Http2Settings &settings,
            const Callbacks &callbacks);

    /**
     * Opens a stream with the request's header block (ended at once with `eof` or for HEAD);
     * returns its id: 1, 3, 5 ...
     */
    Result<uint32_t, Http2Error> submit_request(const Request &request, bool eof);

private:
    using Http2Session::Http2Session;
};

class Http2Server : public Http2Session<Http2Server> {
public:
    using Callbacks = Http2ServerCallbacks;

    /** A new server; its own SETTINGS go out with its first SETTINGS acknowledgement. */
    static Result<std::unique_ptr<Http2Server>, Http2Error> make(const Http2Settings &settings,
            const Callbacks &callbacks);

    /** Answers a stream the peer opened; the answer to HEAD always ends with the head. */
    Error<Http2Error> submit_response(uint32_t stream_id, const Response &response, bool eof);

private:
    using Http2Session::Http2Session;
};

extern template class Http2Session<Http2Client>;
extern template class Http2Session<Http2Server>;

} // namespace qv::http
