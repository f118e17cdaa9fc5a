#pragma once

// HTTP/1.1 sessions: bytes in through `input`, bytes out through `on_output`, no I/O.
// Each request/response exchange is a stream with a small numeric id, as in HTTP/2.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/defs.h"
#include "common/error.h"
#include "http/headers.h"

namespace qv::http {

/** Every error has code 0; the meaning is in the message. */
enum Http1Error {};

/** Values of the session's end-of-head handler; the numbers are the parser's own meanings. */
enum class OnHeadersCompleteResult : int {
    ERROR = -1,
    PROCEED_NORMALLY = 0,
    HAS_NO_BODY_PROCEED_PARSING = 1,
    HAS_NO_BODY_RETURN_PAUSED_UPGRADE = 2,
};

/** "ERROR", "PROCEED_NORMALLY", ...; empty for any other value. */
std::string_view on_headers_complete_result_name(OnHeadersCompleteResult result);

/** Name of an error code of the llhttp numbering (0 to 35), e.g. "HPE_INVALID_CHUNK_SIZE"; empty above. */
std::string_view llhttp_errno_name(int code);

/** The llhttp code of an http-parser error number. */
int llhttp_errno_from_http_parser(int http_parser_errno);

/** Callbacks of a client session; any member may be null. */
struct Http1ClientCallbacks {
    void *arg = nullptr;
    /** A response head (interim ones included). */
    void (*on_response)(void *arg, uint64_t stream_id, Response response) = nullptr;
    void (*on_trailer)(void *arg, uint64_t stream_id, Headers headers) = nullptr;
    /** One body piece, valid only during the call. */
    void (*on_body)(void *arg, uint64_t stream_id, Uint8View data) = nullptr;
    void (*on_stream_read_finished)(void *arg, uint64_t stream_id) = nullptr;
    /** The stream is finished and forgotten; `error` is always 0. */
    void (*on_stream_closed)(void *arg, uint64_t stream_id, int error) = nullptr;
    /** Bytes to write to the peer, valid only during the call. */
    void (*on_output)(void *arg, Uint8View data) = nullptr;
};

/** Callbacks of a server session; any member may be null. */
struct Http1ServerCallbacks {
    void *arg = nullptr;
    void (*on_request)(void *arg, uint64_t stream_id, Request request) = nullptr;
    void (*on_trailer)(void *arg, uint64_t stream_id, Headers headers) = nullptr;
    void (*on_body)(void *arg, uint64_t stream_id, Uint8View data) = nullptr;
    void (*on_stream_read_finished)(void *arg, uint64_t stream_id) = nullptr;
    void (*on_stream_closed)(void *arg, uint64_t stream_id, int error) = nullptr;
    void (*on_output)(void *arg, Uint8View data) = nullptr;
};

/** `input` parsed every byte. */
struct InputOk {};
/** `input` stopped after a head that switches protocols; the bytes after it were not parsed. */
struct InputUpgrade {};
using Http1InputResult = Result<std::variant<InputOk, InputUpgrade>, Http1Error>;

class Http1Client;
class Http1Server;

namespace detail {
template <typename T>
struct Http1Kind;
template <>
struct Http1Kind<Http1Client> {
    using Callbacks = Http1ClientCallbacks;
};
template <>
struct Http1Kind<Http1Server> {
    using Callbacks = Http1ServerCallbacks;
};
} // namespace detail

template <typename T>
class Http1Session {
public:
    using Callbacks = typename detail::Http1Kind<T>::Callbacks;
    using InputOk = http::InputOk;
    using InputUpgrade = http::InputUpgrade;
    using InputResult = Http1InputResult;

    enum BodyFraming : int {
        NONE = 0,
        CHUNKED = 1,
        CONTENT_LENGTH = 2,
    };

    enum StreamFlag : uint32_t {
        REQUEST_SENT = 1 << 0,
        UPGRADE_REQUESTED = 1 << 2,
        HEAD_REQUEST = 1 << 3,
        HAS_BODY = 1 << 4,
        INTERIM = 1 << 5,
        LAST_CHUNK_SENT = 1 << 6,
    };

    struct Stream {
        uint32_t id = 0;
        uint32_t flags = 0;
        uint64_t remaining = 0;
        BodyFraming framing = NONE;
    };

    /** Received pieces of the message being parsed. */
    struct ParserContext {
        std::string url;
        std::string status;
        std::vector<Field> fields;
    };

    explicit Http1Session(const Callbacks &callbacks);
    ~Http1Session();
    Http1Session(const Http1Session &) = delete;
    Http1Session &operator=(const Http1Session &) = delete;

    /**
     * Parses received bytes; callbacks run inside. After an error or an upgrade stop the
     * next call starts a new message (the streams stay).
     */
    InputResult input(Uint8View data);
    /**
     * The peer closed the connection: completes a body delimited by the close. An error when
     * the close cuts a message short.
     */
    InputResult input_eof();
    /** Body of the current stream; errors "There're no active streams" and "Invalid stream ID ({}), expected {}". */
    Error<Http1Error> send_body(uint64_t stream_id, Uint8View data, bool eof);
    /**
     * Trailer fields after a chunked body; with `finish` the message ends. Error "CR, LF or NUL
     * in the field name" (or "field value") for a field that would break its line; nothing is sent.
     */
    Error<Http1Error> send_trailer(uint64_t stream_id, const Headers &headers, bool finish);

    uint32_t id() const {
        return m_id;
    }

protected:
    struct Parser;

    InputResult input_impl(const uint8_t *data, size_t length);
    Error<Http1Error> send_body_impl(uint64_t stream_id, Uint8View data, bool eof);
    Error<Http1Error> send_trailer_impl(uint32_t stream_id, const Headers &headers, bool finish);
    /** Server: removes the oldest stream and reports it closed; client: marks the request sent. */
    void finish_sending(uint64_t stream_id);
    void output(Uint8View data);
    void output(std::string_view text);

    std::unique_ptr<Parser> m_parser;
    uint32_t m_id;
    std::optional<ParserContext> m_context;
    uint32_t m_next_stream_id = 1;
    std::deque<Stream> m_streams;
    Callbacks m_callbacks;
};

/** Sends requests, parses responses. */
class Http1Client : public Http1Session<Http1Client> {
public:
    using Callbacks = Http1ClientCallbacks;
    explicit Http1Client(const Callbacks &callbacks)
            : Http1Session(callbacks) {
    }
    /**
     * Writes the request head (exactly its text form; no field added) and returns the new
     * stream id. Error "CR, LF or NUL in the {part}" (method, path, scheme, authority, field
     * name, field value) for a text that would break its line; nothing is sent, no stream made.
     */
    Result<uint64_t, Http1Error> send_request(const Request &request);
};

/** Parses requests, sends responses. */
class Http1Server : public Http1Session<Http1Server> {
public:
    using Callbacks = Http1ServerCallbacks;
    explicit Http1Server(const Callbacks &callbacks)
            : Http1Session(callbacks) {
    }
    /**
     * Answers the oldest stream: errors "There're no active streams", "Invalid stream ID ({}),
     * expected {}", and "CR, LF or NUL in the {part}" (status text, field name, field value).
     */
    Error<Http1Error> send_response(uint64_t stream_id, const Response &response);
};

extern template class Http1Session<Http1Client>;
extern template class Http1Session<Http1Server>;

} // namespace qv::http
