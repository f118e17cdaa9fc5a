#pragma once

#include <cstddef>
#include <cstdint>

#include "net/http_headers.h"
#include "net/http_stream.h"

namespace qv {

/**
 * Byte-in, byte-out HTTP client session (HTTP/1.1 or HTTP/2). The owner feeds what it reads from
 * the transport into `http_session_input`; everything comes back through one handler, including
 * the bytes to write (HTTP_EVENT_OUTPUT). Handlers run synchronously inside the session's calls.
 */
using HttpSessionHandler = void (*)(void *arg, int event, void *data);

struct HttpSessionParams {
    /** Written in log lines as "[id=...]". */
    uint64_t id = 0;
    HttpSessionHandler handler = nullptr;
    void *arg = nullptr;
    /** Initial receive window of every stream in bytes (HTTP/2 only). */
    uint32_t stream_window = 0;
    /** 0x101 for HTTP/1.1, 0x200 for HTTP/2; anything else is refused. */
    uint32_t version = 0;
};

struct HttpSession;

/** Events; the record lives only during the handler call. */
enum HttpEventId : int {
    /** HttpHeadersEvent: a complete head was received. */
    HTTP_EVENT_HEADERS = 0,
    /** HttpDataEvent: body bytes arrived (decoded when the stream asks for it). */
    HTTP_EVENT_DATA = 1,
    /** HttpStream: the peer ended the stream's body. */
    HTTP_EVENT_DATA_FINISHED = 2,
    /** HttpStreamProcessedEvent: the stream is finished. */
    HTTP_EVENT_STREAM_PROCESSED = 3,
    /** HttpDataSentEvent: HTTP/2 bytes were framed, or the send window opened (length 0). */
    HTTP_EVENT_DATA_SENT = 4,
    /** HttpGoawayEvent: the HTTP/2 peer sent GOAWAY. */
    HTTP_EVENT_GOAWAY = 5,
    /** HttpOutputEvent: bytes to write to the transport, in order; counted as written. */
    HTTP_EVENT_OUTPUT = 6,
};

struct HttpHeadersEvent {
    const HttpHeaders *headers;
    int stream_id;
};

struct HttpDataEvent {
    int stream_id;
    const uint8_t *data;
    size_t length;
    /** Set by the handler; HTTP/2 hands it back to the library (0 goes on), HTTP/1 ignores it. */
    int result;
};

struct HttpStreamProcessedEvent {
    int stream_id;
    /** 0 for a normal end, the HTTP/2 error code of a reset, or an HttpSessionResult. */
    int error_code;
};

struct HttpDataSentEvent {
    int stream_id;
    size_t length;
};

struct HttpGoawayEvent {
    int last_stream_id;
    uint32_t error_code;
};

struct HttpOutputEvent {
    const uint8_t *data;
    size_t length;
};

enum HttpSessionResult : int {
    HTTP_SESSION_OK = 0,
    /** HTTP/1: the head ended the HTTP part of the connection; also: unsupported version. */
    HTTP_SESSION_UPGRADE = -1,
    /** HTTP/1: the received bytes are not valid HTTP. */
    HTTP_SESSION_PARSE_ERROR = -2,
    /** The body could not be decoded. */
    HTTP_SESSION_DECOMPRESS_ERROR = -3,
    HTTP_SESSION_INVALID_ARGUMENT_ERROR = -4,
    /** The operation does not fit the session's state; also the error of streams ended by close. */
    HTTP_SESSION_INVALID_STATE_ERROR = -5,
};

/** "HTTP_SESSION_OK" ... for -5..0, empty for other values. */
const char *http_session_result_name(int result);

} // namespace qv

/**
 * Creates a session; null for an unsupported version or when the implementation cannot be made.
 * HTTP/2 owners call http_session_send_settings before the first request.
 */
qv::HttpSession *http_session_open(const qv::HttpSessionParams *params);

/**
 * Feeds received bytes. HTTP/1: the bytes parsed, HTTP_SESSION_UPGRADE when the head that ends
 * HTTP is the whole input (else the head's length: later bytes are not HTTP), PARSE_ERROR,
 * DECOMPRESS_ERROR; a zero length tells the parser that the transport has closed.
 * HTTP/2: the bytes processed or the library's negative error. Other versions: -1.
 */
int http_session_input(qv::HttpSession *session, const uint8_t *data, size_t length);

/**
 * Ends the session and frees it (null gives 0). HTTP/2 sends GOAWAY(NO_ERROR) and raises
 * HTTP_EVENT_STREAM_PROCESSED with HTTP_SESSION_INVALID_STATE_ERROR for every stream still open.
 */
int http_session_close(qv::HttpSession *session);

/**
 * Sends a head. HTTP/2: a request (non-empty method) opens stream `stream_id`, which must be odd
 * and greater than every id used before; `eof` ends the stream with the head. HTTP/1 ignores `eof`.
 * Returns 0 (or HTTP/2's send result) on success, a negative error otherwise.
 */
int http_session_send_headers(qv::HttpSession *session, int stream_id, const qv::HttpHeaders *headers, bool eof);

/**
 * Sends body bytes; `eof` ends the body (a zero length with `eof` just ends it).
 * HTTP/2: the bytes wait in the stream's buffer until the send windows allow DATA frames;
 * -514 for a stream that is unknown, closed or already ended.
 */
int http_session_send_data(qv::HttpSession *session, int stream_id, const uint8_t *data, size_t length, bool eof);

/** HTTP/2: sends the client SETTINGS and opens the connection receive window to 8 MiB. */
int http_session_send_settings(qv::HttpSession *session);

/** HTTP/2: RST_STREAM with `error_code`. */
int http_session_reset_stream(qv::HttpSession *session, int stream_id, uint32_t error_code);

/** HTTP/2: ends the session with GOAWAY; a negative `last_stream_id` means the last one processed. */
int http_session_send_goaway(qv::HttpSession *session, int last_stream_id, uint32_t error_code);

/** HTTP/2: the owner has forwarded `size` received bytes of the stream; reopens its window. */
int http_session_data_consume(qv::HttpSession *session, int stream_id, size_t size);

/** HTTP/2: raises the stream's receive window to `size`; it never shrinks and never exceeds 4 MiB. */
int http_session_set_recv_window(qv::HttpSession *session, int stream_id, size_t size);

/**
 * HTTP/2: bytes the owner may still hand to http_session_send_data without growing the send
 * buffer beyond what the peer lets us send: min(stream window, connection window) minus the
 * bytes already buffered for the stream (for stream 0: the connection window minus all buffered
 * bytes). 0 for an unknown stream or another version.
 */
uint32_t http_session_available_to_write(qv::HttpSession *session, int stream_id);

/** HTTP/2: the receive window still open for the stream (0: the connection); 0 if unknown. */
uint32_t http_session_available_to_read(qv::HttpSession *session, int stream_id);

/**
 * The stream record, or null. The owner may set HTTP_STREAM_FLAG_DECODE on it (for HTTP/1 before
 * the first body byte arrives) to receive the body decoded.
 */
qv::HttpStream *http_session_find_stream(qv::HttpSession *session, int stream_id);
