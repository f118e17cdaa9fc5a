/*
 * Runs HTTP/1 sessions for both roles from one template on top of http-parser. Input bytes go to
 * the parser, whose static callbacks gather the head in m_context and hand requests, responses,
 * body pieces and trailers to the session's callbacks; the send methods turn messages into bytes
 * for on_output. Both directions share the m_streams queue: a server adds a stream when a request
 * begins and drops it once the response is sent, while a client adds one in send_request and drops
 * it when the final response is complete. The head must be sent first, because it sets the framing
 * that send_body and send_trailer follow.
 */
#include "http/http1.h"

#include <array>
#include <atomic>
#include <charconv>
#include <type_traits>

#include <http_parser.h>

#include "common/header_redaction.h"
#include "common/logger.h"

namespace qv::http {

namespace {

const Logger g_http1_log{"H1"};
// Counts sessions of both roles together, so a client and a server do not share an id in the log.
// The atomic increment keeps ids distinct when sessions are constructed on several threads.
std::atomic<uint32_t> g_next_session_id{0};

// Lines whose first placeholder is a name other than the calling function's.
#define H1_LOG(lvl, func, fmtstr, ...) QV_LOG_(g_http1_log, (lvl), "{}: " fmtstr, (func), ##__VA_ARGS__)

// The position in the table is the llhttp code, so the order must match LlhttpErrno: entry 21 is
// HPE_PAUSED and LL_PAUSED is 21. An entry added or removed in the middle would shift the names of
// the codes after it.
constexpr std::array<std::string_view, 36> LLHTTP_ERRNO_NAMES = {
        "HPE_OK",
        "HPE_INTERNAL",
        "HPE_STRICT",
        "HPE_LF_EXPECTED",
        "HPE_UNEXPECTED_CONTENT_LENGTH",
        "HPE_CLOSED_CONNECTION",
        "HPE_INVALID_METHOD",
        "HPE_INVALID_URL",
        "HPE_INVALID_CONSTANT",
        "HPE_INVALID_VERSION",
        "HPE_INVALID_HEADER_TOKEN",
        "HPE_INVALID_CONTENT_LENGTH",
        "HPE_INVALID_CHUNK_SIZE",
        "HPE_INVALID_STATUS",
        "HPE_INVALID_EOF_STATE",
        "HPE_INVALID_TRANSFER_ENCODING",
        "HPE_CB_MESSAGE_BEGIN",
        "HPE_CB_HEADERS_COMPLETE",
        "HPE_CB_MESSAGE_COMPLETE",
        "HPE_CB_CHUNK_HEADER",
        "HPE_CB_CHUNK_COMPLETE",
        "HPE_PAUSED",
        "HPE_PAUSED_UPGRADE",
        "HPE_PAUSED_H2_UPGRADE",
        "HPE_USER",
        "HPE_CR_EXPECTED",
        "HPE_CB_URL_COMPLETE",
        "HPE_CB_STATUS_COMPLETE",
        "HPE_CB_HEADER_FIELD_COMPLETE",
        "HPE_CB_HEADER_VALUE_COMPLETE",
        "HPE_UNEXPECTED_SPACE",
        "HPE_CB_RESET",
        "HPE_CB_METHOD_COMPLETE",
        "HPE_CB_VERSION_COMPLETE",
        "HPE_CB_CHUNK_EXTENSION_NAME_COMPLETE",
        "HPE_CB_CHUNK_EXTENSION_VALUE_COMPLETE",
};

// The LL_ prefix keeps these apart from the HPE_ enumerators of http_parser.h, which stand for
// other numbers. Codes 22 and 23 are left out because the conversion from http-parser never yields
// them.
enum LlhttpErrno : int {
    LL_OK = 0,
    LL_INTERNAL = 1,
    LL_STRICT = 2,
    LL_LF_EXPECTED = 3,
    LL_UNEXPECTED_CONTENT_LENGTH = 4,
    LL_CLOSED_CONNECTION = 5,
    LL_INVALID_METHOD = 6,
    LL_INVALID_URL = 7,
    LL_INVALID_CONSTANT = 8,
    LL_INVALID_VERSION = 9,
    LL_INVALID_HEADER_TOKEN = 10,
    LL_INVALID_CONTENT_LENGTH = 11,
    LL_INVALID_CHUNK_SIZE = 12,
    LL_INVALID_STATUS = 13,
    LL_INVALID_EOF_STATE = 14,
    LL_INVALID_TRANSFER_ENCODING = 15,
    LL_CB_MESSAGE_BEGIN = 16,
    LL_CB_HEADERS_COMPLETE = 17,
    LL_CB_MESSAGE_COMPLETE = 18,
    LL_CB_CHUNK_HEADER = 19,
    LL_CB_CHUNK_COMPLETE = 20,
    LL_PAUSED = 21,
    LL_USER = 24,
};

// Accepts text made of decimal digits alone: "12" gives 12, while empty text, "+5", "12 " and
// "0x1F" give nothing. Callers choose what a missing value means.
std::optional<uint64_t> parse_u64(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    uint64_t value = 0;
    // With the text known to be digits, overflow is what can still fail here:
    // 18446744073709551616, one above the 64-bit maximum, comes back as out of range.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

bool contains_upgrade_token(std::string_view text) {
    constexpr std::string_view WORD = "upgrade";
    // Adding the word's length to i, instead of subtracting it from the text's size, avoids
    // unsigned wrap-around: a five-character text gives 0 + 7 <= 5, so the loop never runs.
    for (size_t i = 0; i + WORD.size() <= text.size(); ++i) {
        if (case_insensitive_equals(text.substr(i, WORD.size()), WORD)) {
            return true;
        }
    }
    return false;
}

// CR, LF and NUL would end or cut a line of the head: a field could start a second message.
constexpr std::string_view LINE_BREAKERS{"\r\n\0", 3};

// LINE_BREAKERS is built with an explicit length of 3; without it the view would end at the NUL,
// and NUL would no longer be found.
bool breaks_line(std::string_view text) {
    return text.find_first_of(LINE_BREAKERS) != std::string_view::npos;
}

// The message names the part and leaves its text out, so the refused bytes do not travel on in the
// error.
Error<Http1Error> refuse_line_break(std::string_view part) {
    return make_error(Http1Error{}, fmt::format("CR, LF or NUL in the {}", part));
}

/** The fields' names and values, as they go on the wire. */
Error<Http1Error> check_fields(const Headers &headers) {
    // Stops at the first field that fails. An empty Error, returned when all fields pass, means
    // success, and callers test it as a condition.
    for (const Field &field : headers) {
        if (breaks_line(field.name)) {
            return refuse_line_break("field name");
        }
        if (breaks_line(field.value)) {
            return refuse_line_break("field value");
        }
    }
    return {};
}

/** Every text of the request's head: method, target, the pseudo-header forms and the fields. */
Error<Http1Error> check_request(const Request &request) {
    // Each text is paired with the word for the error message: a CR in the path gives "CR, LF or
    // NUL in the path".
    const std::pair<std::string_view, std::string_view> parts[] = {
            {"method", request.method()},
            {"path", request.path()},
            {"scheme", request.scheme()},
            {"authority", request.authority()},
    };
    for (const auto &[part, text] : parts) {
        if (breaks_line(text)) {
            return refuse_line_break(part);
        }
    }
    return check_fields(request.headers());
}

// The view borrows the text's memory, so it is good only while that text lives.
Uint8View view_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

// Moves the strings out and leaves the vector empty. on_message_complete relies on that: whatever
// is in the vector after the head was taken must be a trailer field.
Headers headers_from(std::vector<Field> &fields) {
    Headers headers;
    for (Field &f : fields) {
        headers.put_field(std::move(f.name), std::move(f.value));
    }
    fields.clear();
    return headers;
}

} // namespace

std::string_view on_headers_complete_result_name(OnHeadersCompleteResult result) {
    switch (result) {
    case OnHeadersCompleteResult::ERROR:
        return "ERROR";
    case OnHeadersCompleteResult::PROCEED_NORMALLY:
        return "PROCEED_NORMALLY";
    case OnHeadersCompleteResult::HAS_NO_BODY_PROCEED_PARSING:
        return "HAS_NO_BODY_PROCEED_PARSING";
    case OnHeadersCompleteResult::HAS_NO_BODY_RETURN_PAUSED_UPGRADE:
        return "HAS_NO_BODY_RETURN_PAUSED_UPGRADE";
    }
    return {};
}

// Codes outside the table, such as -1 or 36, give an empty name instead of a read past its bounds.
std::string_view llhttp_errno_name(int code) {
    if (code < 0 || size_t(code) >= LLHTTP_ERRNO_NAMES.size()) {
        return {};
    }
    return LLHTTP_ERRNO_NAMES[size_t(code)];
}

// The two libraries number their errors differently, so an http-parser code has to pass through
// here before llhttp_errno_name can look it up.
int llhttp_errno_from_http_parser(int http_parser_errno) {
    switch (http_errno(http_parser_errno)) {
    case HPE_OK:
        return LL_OK;
    case HPE_CB_message_begin:
        return LL_CB_MESSAGE_BEGIN;
    case HPE_CB_headers_complete:
        return LL_CB_HEADERS_COMPLETE;
    case HPE_CB_message_complete:
        return LL_CB_MESSAGE_COMPLETE;
    case HPE_CB_chunk_header:
        return LL_CB_CHUNK_HEADER;
    case HPE_CB_chunk_complete:
        return LL_CB_CHUNK_COMPLETE;
    // Refusals of the data callbacks: llhttp reports every one as a user error.
    case HPE_CB_url:
    case HPE_CB_header_field:
    case HPE_CB_header_value:
    case HPE_CB_body:
    case HPE_CB_status:
        return LL_USER;
    case HPE_INVALID_EOF_STATE:
        return LL_INVALID_EOF_STATE;
    case HPE_CLOSED_CONNECTION:
        return LL_CLOSED_CONNECTION;
    case HPE_INVALID_VERSION:
        return LL_INVALID_VERSION;
    case HPE_INVALID_STATUS:
        return LL_INVALID_STATUS;
    case HPE_INVALID_METHOD:
        return LL_INVALID_METHOD;
    // http-parser tells apart which piece of the URL was bad; llhttp has one code for them all, so
    // that detail ends here.
    case HPE_INVALID_URL:
    case HPE_INVALID_HOST:
    case HPE_INVALID_PORT:
    case HPE_INVALID_PATH:
    case HPE_INVALID_QUERY_STRING:
    case HPE_INVALID_FRAGMENT:
        return LL_INVALID_URL;
    case HPE_LF_EXPECTED:
        return LL_LF_EXPECTED;
    case HPE_INVALID_HEADER_TOKEN:
        return LL_INVALID_HEADER_TOKEN;
    case HPE_INVALID_CONTENT_LENGTH:
        return LL_INVALID_CONTENT_LENGTH;
    case HPE_UNEXPECTED_CONTENT_LENGTH:
        return LL_UNEXPECTED_CONTENT_LENGTH;
    case HPE_INVALID_CHUNK_SIZE:
        return LL_INVALID_CHUNK_SIZE;
    case HPE_INVALID_CONSTANT:
        return LL_INVALID_CONSTANT;
    case HPE_STRICT:
        return LL_STRICT;
    case HPE_PAUSED:
        return LL_PAUSED;
    case HPE_INVALID_TRANSFER_ENCODING:
        return LL_INVALID_TRANSFER_ENCODING;
    // A head over http-parser's size limit, an internal state fault: llhttp has no own code.
    case HPE_HEADER_OVERFLOW:
    case HPE_INVALID_INTERNAL_STATE:
    case HPE_UNKNOWN:
        return LL_INTERNAL;
    }
    // Catches numbers that match none of the cases, since the cast to http_errno accepts any int.
    return LL_INTERNAL;
}

// Keeps the http-parser state and its callbacks. They are static because http-parser takes plain
// function pointers, and they find their session through parser.data. A nonzero return stops
// parsing with that callback's error, except in on_headers_complete, where 1 means no body and 2
// means no body and stop for an upgrade.
template <typename T>
struct Http1Session<T>::Parser {
    // Fixed at compile time, so each role's `if constexpr` branches drop the code of the other
    // role.
    static constexpr bool SERVER = std::is_same_v<T, Http1Server>;

    http_parser parser{};
    http_parser_settings settings{};
    // http-parser stops after an upgrade head with no error of its own: remembered here so
    // that the next input starts a new message.
    bool upgrade_stop = false;
    // Whether the last piece of the head was a value: the next name piece starts a new field.
    bool after_value = false;

    static Http1Session *session_of(http_parser *p) {
        return static_cast<Http1Session *>(p->data);
    }

    // Puts the parser back at the start of a message and clears its error. The settings are left
    // alone, so the callbacks set in the constructor stay in force; m_context is left alone too,
    // and input_impl resets it separately.
    void init(Http1Session *session) {
        http_parser_init(&parser, SERVER ? HTTP_REQUEST : HTTP_RESPONSE);
        parser.data = session;
        upgrade_stop = false;
        after_value = false;
    }

    /** The stream the parser works on: the newest (server) or the oldest (client). */
    static Stream *current(Http1Session *s, const char *func, bool need_context) {
        if (s->m_streams.empty()) {
            H1_LOG(LOG_LEVEL_DEBUG, func, "[id={}] There're no active streams", s->m_id);
            return nullptr;
        }
        // A server reads the request it appended last. A client gets answers in the order of its
        // requests, so the front stream is the one being answered.
        Stream *stream = SERVER ? &s->m_streams.back() : &s->m_streams.front();
        // Callbacks that write to m_context ask for this check. The context is absent before a
        // message begins and after a client's final response has completed.
        if (need_context && !s->m_context.has_value()) {
            H1_LOG(LOG_LEVEL_DEBUG, func, "[id={}={}] Parser context isn't initialized", s->m_id, stream->id);
            return nullptr;
        }
        return stream;
    }

    // A server opens a stream for the new request. A client must already have one from
    // send_request: a response nobody asked for finds no stream, and -1 stops the parser.
    static int on_message_begin(http_parser *p) {
        Http1Session *s = session_of(p);
        Stream *stream = nullptr;
        if constexpr (SERVER) {
            stream = &s->m_streams.emplace_back(Stream{s->m_next_stream_id++, 0, 0, NONE});
        } else {
            stream = current(s, __func__, false);
            if (stream == nullptr) {
                return -1;
            }
            // One client stream can see several heads, such as 100 and then 200, so flags
            // describing a single response are cleared. HEAD_REQUEST and REQUEST_SENT describe the
            // request and must survive.
            stream->flags &= ~uint32_t(HAS_BODY | INTERIM);
        }
        tracelog(g_http1_log, "[id={}={}] ...", s->m_id, stream->id);
        // Replaces any earlier context, so pieces of an unfinished head cannot mix with the new
        // message.
        s->m_context.emplace();
        s->m_parser->after_value = false;
        return 0;
    }

    // The current stream, given `piece` of a start line or field name (traced as `func`'s);
    // null when there is none.
    static Stream *piece_stream(Http1Session *s, const char *func, std::string_view piece) {
        Stream *stream = current(s, func, true);
        if (stream != nullptr) {
            QV_LOG_(g_http1_log, LOG_LEVEL_TRACE, "{}: [id={}={}] {}", func, s->m_id, stream->id, piece);
        }
        return stream;
    }

    // http-parser may deliver the URL in several pieces when it is split between input buffers, so
    // each piece is appended: "/ind" and "ex" make "/index". A client refuses a URL, since a
    // response has none.
    static int on_url(http_parser *p, const char *at, size_t length) {
        Http1Session *s = session_of(p);
        if constexpr (!SERVER) {
            if (s->m_streams.empty()) {
                dbglog(g_http1_log, "[id={}] There're no active streams", s->m_id);
            } else {
                warnlog(g_http1_log, "[id={}] Unexpected URL in response", s->m_id);
            }
            return -1;
        } else {
            std::string_view piece{at, length};
            if (piece_stream(s, __func__, piece) == nullptr) {
                return -1;
            }
            s->m_context->url.append(piece);
            return 0;
        }
    }

    // The mirror of on_url: the client joins the pieces of the reason text, and the server refuses
    // them.
    static int on_status(http_parser *p, const char *at, size_t length) {
        Http1Session *s = session_of(p);
        if constexpr (SERVER) {
            warnlog(g_http1_log, "[id={}] Unexpected status in request", s->m_id);
            return -1;
        } else {
            std::string_view piece{at, length};
            if (piece_stream(s, __func__, piece) == nullptr) {
                return -1;
            }
            s->m_context->status.append(piece);
            return 0;
        }
    }

    static int on_header_field(http_parser *p, const char *at, size_t length) {
        Http1Session *s = session_of(p);
        std::string_view piece{at, length};
        if (piece_stream(s, __func__, piece) == nullptr) {
            return -1;
        }
        std::vector<Field> &fields = s->m_context->fields;
        // Two name pieces in a row belong to one name: "Content-" then "Length" give one field. A
        // name piece after a value, or the very first one, opens a new field.
        if (!fields.empty() && !s->m_parser->after_value) {
            fields.back().name.append(piece);
        } else {
            fields.push_back(Field{std::string{piece}, {}});
        }
        s->m_parser->after_value = false;
        return 0;
    }

    static int on_header_value(http_parser *p, const char *at, size_t length) {
        Http1Session *s = session_of(p);
        Stream *stream = current(s, __func__, true);
        if (stream == nullptr) {
            return -1;
        }
        std::string_view piece{at, length};
        std::vector<Field> &fields = s->m_context->fields;
        if (fields.empty()) {
            dbglog(g_http1_log, "[id={}={}] Got value before name: {}", s->m_id, stream->id, piece);
            return -1;
        }
        // By now the name pieces have been joined, so the log helper gets the whole field name to
        // decide how the value is shown.
        tracelog(g_http1_log, "[id={}={}] {}", s->m_id, stream->id, utils::header_value_for_log(fields.back().name, piece));
        fields.back().value.append(piece);
        // Set for each value piece, so a value split in two is still joined by the append above,
        // and only the next name piece starts another field.
        s->m_parser->after_value = true;
        return 0;
    }

    // Chunked framing counts as a body before its size is known. content_length is read only when
    // the field was present, and "Content-Length: 0" means no body.
    static bool parser_has_body(const http_parser *p) {
        if (p->flags & F_CHUNKED) {
            return true;
        }
        return (p->flags & F_CONTENTLENGTH) && p->content_length != 0;
    }

    // Turns the gathered context into a request or response, hands it to the callback and tells
    // the parser how to go on: read a body, skip it, or stop after the head. The fields are moved
    // out, leaving room to collect trailers.
    static int on_headers_complete(http_parser *p) {
        Http1Session *s = session_of(p);
        Stream *stream = current(s, __func__, true);
        if (stream == nullptr) {
            return int(OnHeadersCompleteResult::ERROR);
        }
        tracelog(g_http1_log, "[id={}={}] ...", s->m_id, stream->id);
        uint32_t version = *http_version_make(uint8_t(p->http_major), uint8_t(p->http_minor));
        Headers headers = headers_from(s->m_context->fields);
        // Copied because the callback below may remove the stream: a server that answers inside
        // on_request can finish it there. After the callback only this copy is used, never
        // `stream`.
        uint32_t stream_id = stream->id;
        OnHeadersCompleteResult result;
        if constexpr (SERVER) {
            bool has_body = parser_has_body(p);
            headers.set_has_body(has_body);
            Request request{version, http_method_str(http_method(p->method)), std::move(s->m_context->url)};
            request.headers() = std::move(headers);
            // The flags are stored before on_request runs, because send_response may be called
            // from inside it and reads UPGRADE_REQUESTED and HEAD_REQUEST to decide whether the
            // stream stays open.
            stream->flags &= ~uint32_t(UPGRADE_REQUESTED | HEAD_REQUEST | HAS_BODY);
            stream->flags |= (p->upgrade ? uint32_t(UPGRADE_REQUESTED) : 0u) | (request.method() == "HEAD" ? uint32_t(HEAD_REQUEST) : 0u)
                    | (has_body ? uint32_t(HAS_BODY) : 0u);
            if (s->m_callbacks.on_request != nullptr) {
                s->m_callbacks.on_request(s->m_callbacks.arg, stream_id, std::move(request));
            }
            if (p->upgrade) {
                result = OnHeadersCompleteResult::HAS_NO_BODY_RETURN_PAUSED_UPGRADE;
            } else {
                result = has_body ? OnHeadersCompleteResult::PROCEED_NORMALLY
                                  : OnHeadersCompleteResult::HAS_NO_BODY_PROCEED_PARSING;
            }
        } else {
            int status = int(p->status_code);
            bool interim = status == 100 || status == 103;
            // Informational answers, 204 and 304 end at the head whatever their framing fields
            // say: a body taken for them would be the next response. A 101 with Upgrade switches
            // protocols (the parser pauses on its upgrade); without, it is informational too.
            bool bodiless = (status < 200 && !(status == 101 && p->upgrade)) || status == 204 || status == 304;
            bool has_body = false;
            // A HEAD response announces the length of a body that never follows.
            if (!interim && !bodiless && !(stream->flags & HEAD_REQUEST)) {
                // With neither a length nor chunked framing, a response body runs until the
                // connection ends, so only an explicit zero length without chunked means no body.
                // A 200 with "Content-Length: 0" gives false; a 200 with no framing fields gives
                // true.
                has_body = !((p->flags & F_CONTENTLENGTH) && p->content_length == 0 && !(p->flags & F_CHUNKED));
            }
            headers.set_has_body(has_body);
            Response response{int32_t(version), status};
            response.set_status_string(std::move(s->m_context->status));
            response.headers() = std::move(headers);
            stream->flags &= ~uint32_t(HAS_BODY | INTERIM);
            stream->flags |= (has_body ? uint32_t(HAS_BODY) : 0u) | (status < 200 ? uint32_t(INTERIM) : 0u);
            // Read before the callback, which may itself send the rest of the request and so
            // change the flag, or remove the stream.
            bool sent = stream->flags & REQUEST_SENT;
            if (s->m_callbacks.on_response != nullptr) {
                s->m_callbacks.on_response(s->m_callbacks.arg, stream_id, std::move(response));
            }
            // Besides a real upgrade, an answer other than 100 or 103 that arrives before the
            // request is fully sent also stops the parser, for example a 413 in the middle of an
            // upload. A 100 must not stop it, since the final response is still to come.
            if (p->upgrade || (!sent && !interim)) {
                result = OnHeadersCompleteResult::HAS_NO_BODY_RETURN_PAUSED_UPGRADE;
            } else {
                result = has_body ? OnHeadersCompleteResult::PROCEED_NORMALLY
                                  : OnHeadersCompleteResult::HAS_NO_BODY_PROCEED_PARSING;
            }
        }
        tracelog(g_http1_log, "[id={}={}] Returning {}", s->m_id, stream_id, on_headers_complete_result_name(result));
        return int(result);
    }

    // http-parser has already removed the chunk framing. The view points into the buffer given to
    // input, so it is valid only during the callback, and one body may arrive in many calls.
    static int on_body(http_parser *p, const char *at, size_t length) {
        Http1Session *s = session_of(p);
        Stream *stream = current(s, __func__, false);
        if (stream == nullptr) {
            return -1;
        }
        tracelog(g_http1_log, "[id={}={}] length={}", s->m_id, stream->id, length);
        if (s->m_callbacks.on_body != nullptr) {
            s->m_callbacks.on_body(s->m_callbacks.arg, stream->id, {reinterpret_cast<const uint8_t *>(at), length});
        }
        return 0;
    }

    // Reports the end of a body, and on a client also closes the stream. A server keeps its stream
    // here, because the response may still be unsent; finish_sending removes it.
    static int on_message_complete(http_parser *p) {
        Http1Session *s = session_of(p);
        Stream *stream = current(s, __func__, false);
        if (stream == nullptr) {
            return -1;
        }
        uint32_t stream_id = stream->id;
        tracelog(g_http1_log, "[id={}={}] ...", s->m_id, stream_id);
        if (stream->flags & HAS_BODY) {
            // The head's fields were moved out in on_headers_complete, so fields found here came
            // after the last chunk.
            if (s->m_callbacks.on_trailer != nullptr && s->m_context.has_value() && !s->m_context->fields.empty()) {
                s->m_callbacks.on_trailer(s->m_callbacks.arg, stream_id, headers_from(s->m_context->fields));
            }
            if (s->m_callbacks.on_stream_read_finished != nullptr) {
                s->m_callbacks.on_stream_read_finished(s->m_callbacks.arg, stream_id);
            }
        }
        if constexpr (!SERVER) {
            // The callbacks above may have changed the queue, so the front is checked again by id.
            // After an interim answer the stream stays and waits for the final one: 100 leaves it
            // in place, the 200 that follows closes it.
            if (s->m_streams.empty() || s->m_streams.front().id != stream_id || (s->m_streams.front().flags & INTERIM)) {
                return 0;
            }
            if (s->m_callbacks.on_stream_closed != nullptr) {
                s->m_callbacks.on_stream_closed(s->m_callbacks.arg, stream_id, 0);
            }
            // on_stream_closed may have changed the queue as well; without this check the pop
            // could take the next request's stream.
            if (!s->m_streams.empty() && s->m_streams.front().id == stream_id) {
                s->m_streams.pop_front();
            }
            s->m_context.reset();
        }
        return 0;
    }
};

// init stores the session's address in the parser, so the session must stay at that address while
// the parser is used. fetch_add returns the value before the increment, so the first session gets
// id 0.
template <typename T>
Http1Session<T>::Http1Session(const Callbacks &callbacks)
        : m_parser(std::make_unique<Parser>())
        , m_id(g_next_session_id.fetch_add(1))
        , m_callbacks(callbacks) {
    http_parser_settings &st = m_parser->settings;
    st.on_message_begin = Parser::on_message_begin;
    st.on_url = Parser::on_url;
    st.on_status = Parser::on_status;
    st.on_header_field = Parser::on_header_field;
    st.on_header_value = Parser::on_header_value;
    st.on_headers_complete = Parser::on_headers_complete;
    st.on_body = Parser::on_body;
    st.on_message_complete = Parser::on_message_complete;
    m_parser->init(this);
}

// Defined here, where Parser is a complete type, as the unique_ptr needs for deleting it.
template <typename T>
Http1Session<T>::~Http1Session() = default;

template <typename T>
typename Http1Session<T>::InputResult Http1Session<T>::input(Uint8View data) {
    if (data.empty()) {
        // http-parser takes an empty buffer for the end of input.
        tracelog(g_http1_log, "[id={}] length={}", m_id, 0);
        return std::variant<InputOk, InputUpgrade>{InputOk{}};
    }
    return input_impl(data.data(), data.size());
}

// A zero length tells http-parser that the connection has ended. That completes a response whose
// body runs to the end of the connection; in the middle of any other message it gives
// HPE_INVALID_EOF_STATE, and between messages it does nothing.
template <typename T>
typename Http1Session<T>::InputResult Http1Session<T>::input_eof() {
    return input_impl(nullptr, 0);
}

template <typename T>
typename Http1Session<T>::InputResult Http1Session<T>::input_impl(const uint8_t *data, size_t length) {
    tracelog(g_http1_log, "[id={}] length={}", m_id, length);
    // An error or an upgrade stop lasts until the next input, which then starts afresh as a new
    // message. Without this, http-parser would refuse all further bytes after an error.
    if (HTTP_PARSER_ERRNO(&m_parser->parser) != HPE_OK || m_parser->upgrade_stop) {
        m_parser->init(this);
        m_context.reset();
    }
    http_parser_execute(&m_parser->parser, &m_parser->settings, reinterpret_cast<const char *>(data), length);
    int code = HTTP_PARSER_ERRNO(&m_parser->parser);
    if (code == HPE_OK) {
        // http-parser reports HPE_OK both for an ordinary read and for a stop at an upgrade, so
        // its upgrade flag has to tell them apart.
        if (m_parser->parser.upgrade) {
            m_parser->upgrade_stop = true;
            return std::variant<InputOk, InputUpgrade>{InputUpgrade{}};
        }
        return std::variant<InputOk, InputUpgrade>{InputOk{}};
    }
    // The code is translated first and then named: a refusal in on_body becomes 24 and reads
    // "HPE_USER (HPE_USER)".
    std::string_view name = llhttp_errno_name(llhttp_errno_from_http_parser(code));
    return make_error(Http1Error{}, fmt::format("{} ({})", name, name));
}

// Without an on_output callback the bytes are dropped, while the stream's state still advances.
// The view may point to a local buffer, such as the chunk-size line in send_body_impl, so the
// callback must use it before it returns.
template <typename T>
void Http1Session<T>::output(Uint8View data) {
    if (m_callbacks.on_output != nullptr) {
        m_callbacks.on_output(m_callbacks.arg, data);
    }
}

template <typename T>
void Http1Session<T>::output(std::string_view text) {
    output(view_of(text));
}

// Ends the sending side. A server is then done with the stream and removes it before
// on_stream_closed, so the callback sees the queue without it; a client only marks the request as
// sent, since the response is still due. On a server, a reference to the stream is dangling after
// this call, so callers make it their last use.
template <typename T>
void Http1Session<T>::finish_sending(uint64_t stream_id) {
    if constexpr (Parser::SERVER) {
        if (!m_streams.empty()) {
            m_streams.pop_front();
        }
        if (m_callbacks.on_stream_closed != nullptr) {
            m_callbacks.on_stream_closed(m_callbacks.arg, stream_id, 0);
        }
    } else {
        if (!m_streams.empty()) {
            m_streams.front().flags |= REQUEST_SENT;
        }
    }
}

template <typename T>
Error<Http1Error> Http1Session<T>::send_body(uint64_t stream_id, Uint8View data, bool eof) {
    return send_body_impl(stream_id, data, eof);
}

template <typename T>
Error<Http1Error> Http1Session<T>::send_trailer(uint64_t stream_id, const Headers &headers, bool finish) {
    return send_trailer_impl(uint32_t(stream_id), headers, finish);
}

// Follows the framing chosen by the head. Chunked data gets a size line and ends on eof; with
// CONTENT_LENGTH the remaining count ends the stream and eof is ignored; with neither, bytes go
// out as they are until eof.
template <typename T>
Error<Http1Error> Http1Session<T>::send_body_impl(uint64_t stream_id, Uint8View data, bool eof) {
    tracelog(g_http1_log, "[id={}={}] length={} eof={}", m_id, stream_id, data.size(), eof);
    if (m_streams.empty()) {
        return make_error(Http1Error{}, "There're no active streams");
    }
    Stream &stream = Parser::SERVER ? m_streams.back() : m_streams.front();
    if (stream.id != stream_id) {
        return make_error(Http1Error{}, fmt::format("Invalid stream ID ({}), expected {}", stream_id, stream.id));
    }
    if (stream.framing == CHUNKED) {
        if (!data.empty()) {
            stream.flags &= ~uint32_t(LAST_CHUNK_SENT);
            char line[64];
            // The size goes out in hexadecimal: 26 bytes give "1A". A 64-bit size needs at most 16
            // digits plus CR and LF, so 64 characters always hold it and res.size never exceeds
            // the buffer.
            auto res = fmt::format_to_n(line, sizeof(line), "{:X}\r\n", data.size());
            output(std::string_view{line, res.size});
            output(data);
            output(std::string_view{"\r\n"});
            if (eof) {
                // The inner call, with no data and no eof, writes only "0" and its line end. The
                // empty line that closes the message follows separately, because send_trailer puts
                // its fields between the two.
                if (Error<Http1Error> error = send_body_impl(stream_id, {}, false)) {
                    return make_error(Http1Error{}, "", error);
                }
                output(std::string_view{"\r\n"});
                finish_sending(stream_id);
            }
        } else {
            // The last chunk is written once, whoever asks for it again.
            if (!(stream.flags & LAST_CHUNK_SENT)) {
                stream.flags |= LAST_CHUNK_SENT;
                output(std::string_view{"0\r\n"});
            }
            if (eof) {
                output(std::string_view{"\r\n"});
                finish_sending(stream_id);
            }
        }
        return {};
    }
    if (!data.empty()) {
        output(data);
    }
    if (stream.framing == CONTENT_LENGTH) {
        // With 10 bytes remaining, a send of 4 leaves 6, and a send of 6 then finishes the stream.
        // Comparing first keeps the unsigned count from wrapping below zero.
        if (data.size() >= stream.remaining) {
            stream.remaining = 0;
            finish_sending(stream_id);
        } else {
            stream.remaining -= data.size();
        }
    } else if (eof) {
        finish_sending(stream_id);
    }
    return {};
}

template <typename T>
Error<Http1Error> Http1Session<T>::send_trailer_impl(uint32_t stream_id, const Headers &headers, bool finish) {
    if (m_streams.empty()) {
        return make_error(Http1Error{}, "There're no active streams");
    }
    Stream &stream = m_streams.front();
    if (stream.id != stream_id) {
        return make_error(Http1Error{}, fmt::format("Invalid stream ID ({}), expected {}", stream_id, stream.id));
    }
    // Checked before anything is written, so refused trailers leave the stream as it was.
    if (Error<Http1Error> error = check_fields(headers)) {
        return error;
    }
    bool last_chunk_sent = stream.flags & LAST_CHUNK_SENT;
    if (m_callbacks.on_output == nullptr) {
        stream.flags |= LAST_CHUNK_SENT;
        return {};
    }
    // Trailer fields must follow the last chunk, so it is written now unless send_body has already
    // done so. Passing eof as false keeps the stream open for the fields.
    if (!last_chunk_sent) {
        if (Error<Http1Error> error = send_body_impl(stream_id, {}, false)) {
            return make_error(Http1Error{}, "", error);
        }
        if (m_streams.empty() || m_streams.front().id != stream_id) {
            // The inner step finished a length-framed stream: nothing is left to end.
            return {};
        }
        m_streams.front().flags |= LAST_CHUNK_SENT;
    }
    output(format_headers(headers));
    // With finish false the closing empty line is held back. A later send_body with no data and
    // eof set writes just that line, as the last chunk is already marked sent, and finishes the
    // stream.
    if (finish) {
        output(std::string_view{"\r\n"});
        finish_sending(stream_id);
    }
    return {};
}

Result<uint64_t, Http1Error> Http1Client::send_request(const Request &request) {
    // Checked before an id is taken and a stream is queued, so a refused request leaves no stream
    // waiting for an answer.
    if (Error<Http1Error> error = check_request(request)) {
        return error;
    }
    uint32_t stream_id = m_next_stream_id++;
    tracelog(g_http1_log, "[id={}={}] ...", m_id, stream_id);
    Stream &stream = m_streams.emplace_back(Stream{stream_id, 0, 0, NONE});
    const Headers &headers = request.headers();
    std::optional<std::string_view> te = headers.get_field("Transfer-Encoding");
    std::optional<std::string_view> cl = headers.get_field("Content-Length");
    // Chunked takes precedence over Content-Length when both are present, so the length is not
    // counted then.
    if (te.has_value() && case_insensitive_equals(*te, "chunked")) {
        stream.framing = CHUNKED;
    } else if (cl.has_value()) {
        stream.framing = CONTENT_LENGTH;
        stream.remaining = parse_u64(*cl).value_or(0);
    }
    bool head = request.method() == "HEAD";
    if (head) {
        stream.flags |= HEAD_REQUEST;
    }
    // Nothing follows the head in these cases, so the request counts as sent at once. Otherwise
    // on_headers_complete would take the response for an early one and stop the parser. A GET
    // without framing fields is marked here; a POST with "Content-Length: 5" is marked when
    // send_body has sent the 5 bytes.
    if (head || stream.framing == NONE || (stream.framing == CONTENT_LENGTH && stream.remaining == 0)) {
        stream.flags |= REQUEST_SENT;
    }
    // Written last, so a callback that re-enters the session finds the stream fully set up.
    output(format_request(request));
    return uint64_t(stream_id);
}

Error<Http1Error> Http1Server::send_response(uint64_t stream_id, const Response &response) {
    tracelog(g_http1_log, "[id={}={}] ...", m_id, stream_id);
    if (m_streams.empty()) {
        return make_error(Http1Error{}, "There're no active streams");
    }
    // HTTP/1 responses go out in the order of the requests, so only the oldest stream can be
    // answered.
    Stream &stream = m_streams.front();
    if (stream.id != stream_id) {
        return make_error(Http1Error{}, fmt::format("Invalid stream ID ({}), expected {}", stream_id, stream.id));
    }
    if (breaks_line(response.status_string())) {
        return refuse_line_break("status text");
    }
    if (Error<Http1Error> error = check_fields(response.headers())) {
        return error;
    }
    const Headers &headers = response.headers();
    std::optional<std::string_view> te = headers.get_field("Transfer-Encoding");
    // One stream may get several heads, such as 100 and then 200, so the count and, further down,
    // the last-chunk flag start anew with each.
    stream.remaining = 0;
    if (te.has_value() && case_insensitive_equals(*te, "chunked")) {
        stream.framing = CHUNKED;
    } else {
        stream.framing = CONTENT_LENGTH;
        stream.remaining = parse_u64(headers.get_field_value("Content-Length")).value_or(0);
    }
    stream.flags &= ~uint32_t(LAST_CHUNK_SENT);
    output(format_response(response));

    int status = response.status_code();
    bool upgrade = stream.flags & UPGRADE_REQUESTED;
    bool interim_kept = status == 100 || status == 103;
    // On a stream that asked for an upgrade, an Upgrade field, "upgrade" within Connection, or
    // status 100 or 103 keeps the stream open after the head.
    auto upgrade_keeps = [&] {
        return headers.has_field("Upgrade") || contains_upgrade_token(headers.get_field_value("Connection"))
                || interim_kept;
    };
    // Decides whether the stream outlives this head, for a body, a later response or upgraded
    // traffic. A 100 keeps it; a 204 to a plain request ends it; a 101 with an Upgrade field keeps
    // it if the request asked for an upgrade.
    bool keep;
    if ((status >= 100 && status <= 199) || status == 204) {
        // These never carry a body, whatever length they announce: a 304 with "Content-Length:
        // 120" to a plain request ends the stream here instead of waiting for 120 bytes.
        keep = upgrade ? upgrade_keeps() : interim_kept;
    } else if (status == 205 || status == 304) {
        keep = upgrade && upgrade_keeps();
    } else if (!(stream.flags & HEAD_REQUEST)
            && (stream.framing == CHUNKED || stream.framing == NONE
                    || (stream.framing == CONTENT_LENGTH && stream.remaining != 0))) {
        keep = true;
    } else {
        // Reached for answers to HEAD and for a zero length. A 200 to HEAD with "Content-Length:
        // 120" is complete at its head, so only an upgrade can keep the stream.
        keep = upgrade && upgrade_keeps();
    }
    if (!keep) {
        finish_sending(stream_id);
    }
    return {};
}

// The member templates are defined in this source file, so other files can link only to the two
// roles instantiated here. These lines must come after the definitions they instantiate.
template class Http1Session<Http1Client>;
template class Http1Session<Http1Server>;

} // namespace qv::http
