/*
 * Drives one HTTP/1 connection through http_parser, turning received bytes into session events and
 * outgoing heads and bodies into OUTPUT events. While input runs, the parser's callbacks gather
 * each message in a single reused stream record, raise events and leave a result code that the
 * input function returns. Sending queues each request in pending, which ties responses, taken in
 * order, to stream ids. The request-sent flag joins both directions: a final response that
 * overtakes the last request's body ends HTTP on the connection. The session must be opened before
 * other calls here, and closing frees the state.
 */
#include <charconv>
#include <cstring>
#include <deque>

#include <http_parser.h>

#include "common/logger.h"
#include "common/utils.h"
#include "http_session_impl.h"

namespace {
qv::Logger g_http1_session_log{"HTTP1"};

// Negative values of body_remaining name a framing mode; zero and above count the body bytes still
// to be sent.
constexpr int BODY_CHUNKED = -2;
constexpr int BODY_NO_LENGTH = -1;

bool is_interim(int status) {
    // 101 is not interim here: it ends HTTP on the connection.
    return status >= 100 && status < 200 && status != 101;
}

} // namespace

namespace qv {

/** A request whose response has not completed yet; responses come back in request order. */
struct Http1PendingRequest {
    int stream_id;
    // Remembered because a response to HEAD may announce a Content-Length without sending a body,
    // which its own fields do not reveal.
    bool head;
};

struct Http1Session {
    http_parser parser{};
    http_parser_settings settings{};
    // Set by the callbacks and read after http_parser_execute: the parser tells which callback
    // stopped it, but not why.
    int last_result = HTTP_SESSION_OK;
    size_t parsed = 0;
    // True while the last header callback delivered part of a name, so the next piece continues
    // it.
    bool in_field_name = false;
    // One record serves the messages in turn; on_message_begin points its id at the request being
    // answered.
    HttpStream stream;
    int body_remaining = BODY_NO_LENGTH;
    std::deque<Http1PendingRequest> pending;
};

void Http1SessionDeleter::operator()(Http1Session *s) const {
    delete s;
}

} // namespace qv

namespace {

qv::HttpSession *h1_session_of(http_parser *parser) {
    return static_cast<qv::HttpSession *>(parser->data);
}

void parser_init(qv::HttpSession *session, http_parser_type type) {
    http_parser_init(&session->http1->parser, type);
    session->http1->parser.data = session;
}

// After a complete message: ready for the next exchange.
void parser_reset(qv::HttpSession *session) {
    qv::Http1Session *h1 = session->http1.get();
    tracelog(g_http1_session_log, "[id={}] ...", session->params.id);
    http_stream_decompress_end(&h1->stream);
    http_stream_reset(&h1->stream);
    h1->body_remaining = BODY_NO_LENGTH;
    h1->in_field_name = false;
    // HTTP_BOTH also marks the parser as idle: http1_session_input starts a response parser when
    // it finds this type.
    parser_init(session, HTTP_BOTH);
}

// After an interim (1xx) response, or a response to a pipelined request, requests are still
// under way: keep the framing, the sent flag and the decode choice of the last one, and clear
// only what belongs to the response.
void response_reset(qv::HttpSession *session) {
    qv::Http1Session *h1 = session->http1.get();
    tracelog(g_http1_session_log, "[id={}] ...", session->params.id);
    qv::HttpStream *stream = &h1->stream;
    int kept = stream->flags & (qv::HTTP_STREAM_FLAG_DECODE | qv::HTTP_STREAM_FLAG_REQUEST_SENT);
    int id = stream->id;
    http_stream_reset(stream);
    stream->flags = kept;
    stream->id = id;
    h1->in_field_name = false;
    parser_init(session, HTTP_BOTH);
}

// Ends the message; `error` is 0 or the HttpSessionResult that cut the body short.
void complete_message(qv::HttpSession *session, int error) {
    qv::Http1Session *h1 = session->http1.get();
    qv::HttpStream *stream = &h1->stream;
    bool interim = is_interim(stream->headers.status_code);
    // DATA_FINISHED means that the body arrived whole. A body cut short is reported only through
    // the error in STREAM_PROCESSED.
    if (error == 0 && stream->headers.has_body) {
        http_session_raise(session, qv::HTTP_EVENT_DATA_FINISHED, stream);
    }
    qv::HttpStreamProcessedEvent event{stream->id, error};
    http_session_raise(session, qv::HTTP_EVENT_STREAM_PROCESSED, &event);
    // An interim response leaves its request queued, because the final one is still to come. With
    // requests 1 and 3 pending, a 100 removes nothing; the 200 after it removes 1, and the stream
    // id becomes 3. With an error the request goes in either case.
    if (!(interim && error == 0) && !h1->pending.empty()) {
        h1->pending.pop_front();
    }
    if (h1->pending.empty()) {
        parser_reset(session);
    } else {
        response_reset(session);
        stream->id = h1->pending.front().stream_id;
    }
}

int on_message_begin(http_parser *parser) {
    qv::HttpSession *session = h1_session_of(parser);
    qv::Http1Session *h1 = session->http1.get();
    tracelog(g_http1_session_log, "[id={}] ...", session->params.id);
    // A message cut short by a parse error may have left a partial head behind.
    h1->stream.headers = qv::HttpHeaders{};
    // Provisional value; on_headers_complete replaces it with the version the parser read.
    h1->stream.headers.version = http_make_version(1, 1);
    h1->in_field_name = false;
    // The oldest pending request is the one this message answers. Its HEAD flag is set or cleared
    // anew because the stream record is shared by successive messages.
    if (!h1->pending.empty()) {
        const qv::Http1PendingRequest &request = h1->pending.front();
        h1->stream.id = request.stream_id;
        if (request.head) {
            h1->stream.flags |= qv::HTTP_STREAM_FLAG_HEAD_REQUEST;
        } else {
            h1->stream.flags &= ~qv::HTTP_STREAM_FLAG_HEAD_REQUEST;
        }
    }
    return 0;
}

int on_url(http_parser *parser, const char *at, size_t length) {
    qv::HttpSession *session = h1_session_of(parser);
    tracelog(g_http1_session_log, "[id={}] ...", session->params.id);
    // Appended, not assigned: the parser hands over text in pieces when it is split between
    // inputs.
    session->http1->stream.headers.path.append(at, length);
    return 0;
}

int on_status(http_parser *parser, const char *at, size_t length) {
    qv::HttpSession *session = h1_session_of(parser);
    tracelog(g_http1_session_log, "[id={}] ...", session->params.id);
    qv::HttpHeaders &h = session->http1->stream.headers;
    h.status_string.append(at, length);
    h.status_code = int(parser->status_code);
    return 0;
}

int on_header_field(http_parser *parser, const char *at, size_t length) {
    qv::HttpSession *session = h1_session_of(parser);
    qv::Http1Session *h1 = session->http1.get();
    tracelog(g_http1_session_log, "[id={}] {}", session->params.id, std::string_view{at, length});
    std::vector<qv::HttpHeaderField> &fields = h1->stream.headers.fields;
    // A new field starts only after a value was seen. If one input ends with "Content-" and the
    // next begins with "Length", both pieces go into the same name.
    if (!h1->in_field_name || fields.empty()) {
        fields.emplace_back();
    }
    h1->in_field_name = true;
    fields.back().name.append(at, length);
    return 0;
}

int on_header_value(http_parser *parser, const char *at, size_t length) {
    qv::HttpSession *session = h1_session_of(parser);
    qv::Http1Session *h1 = session->http1.get();
    tracelog(g_http1_session_log, "[id={}] {}", session->params.id, std::string_view{at, length});
    // Ends the name, so the next on_header_field opens a new entry. Further pieces of this value
    // still append to the current one.
    h1->in_field_name = false;
    std::vector<qv::HttpHeaderField> &fields = h1->stream.headers.fields;
    if (fields.empty()) {
        fields.emplace_back();
    }
    fields.back().value.append(at, length);
    return 0;
}

int on_headers_complete(http_parser *parser) {
    qv::HttpSession *session = h1_session_of(parser);
    qv::Http1Session *h1 = session->http1.get();
    qv::HttpStream *stream = &h1->stream;
    qv::HttpHeaders &h = stream->headers;
    tracelog(g_http1_session_log, "[id={}] ...", session->params.id);
    if (parser->type == HTTP_REQUEST) {
        h.method = http_method_str(http_method(parser->method));
    }
    int status = int(parser->status_code);
    bool chunked = (parser->flags & F_CHUNKED) != 0;
    bool zero_length = (parser->flags & F_CONTENTLENGTH) && parser->content_length == 0;
    // The same rule as the parser's: these responses never carry a body, whatever their fields say.
    bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304
            || (stream->flags & qv::HTTP_STREAM_FLAG_HEAD_REQUEST);
    // A 200 with Content-Length 0 has no body and a 304 with Content-Length 500 has none either. A
    // 200 with no length and no chunking counts as having one, since it may run until the
    // connection closes.
    h.has_body = !bodiless && (!zero_length || chunked);
    h.version = http_make_version(parser->http_major, parser->http_minor);

    qv::HttpHeadersEvent event{&h, stream->id};
    http_session_raise(session, qv::HTTP_EVENT_HEADERS, &event);

    int ret = 0;
    // Only the last request can still be sending its body; earlier pipelined ones are complete.
    bool request_pending = !(stream->flags & qv::HTTP_STREAM_FLAG_REQUEST_SENT) && !is_interim(status)
            && h1->pending.size() <= 1;
    // For example, a POST that announced 1000 bytes and has sent 400 when a 413 arrives takes this
    // branch, because its request-sent flag is still clear.
    if (request_pending || parser->upgrade || status == 101) {
        // HTTP ends here on this connection: no further responses will come.
        h1->pending.clear();
        h1->last_result = qv::HTTP_SESSION_UPGRADE;
        // A negative return stops the parser with HPE_CB_headers_complete; http1_session_input
        // then finds the upgrade in last_result.
        ret = -1;
    } else if (stream->flags & qv::HTTP_STREAM_FLAG_HEAD_REQUEST) {
        // Returning 1 makes the parser skip the body. Otherwise it would wait for the announced
        // length and swallow the next response as body.
        ret = 1;
    }
    tracelog(g_http1_session_log, "[id={}] Returned {}, cb error {}", session->params.id, ret,
            qv::http_session_result_name(h1->last_result));
    return ret;
}

// Receives decoded pieces from http_stream_decompress and passes the handler's result back to it.
int deliver_decoded(qv::HttpStream *stream, const uint8_t *data, size_t length) {
    qv::HttpDataEvent event{stream->id, data, length, 0};
    http_session_raise(stream->session, qv::HTTP_EVENT_DATA, &event);
    return event.result;
}

int on_body(http_parser *parser, const char *at, size_t length) {
    qv::HttpSession *session = h1_session_of(parser);
    qv::Http1Session *h1 = session->http1.get();
    qv::HttpStream *stream = &h1->stream;
    tracelog(g_http1_session_log, "[id={}] ...", session->params.id);
    int result = qv::HTTP_SESSION_OK;
    bool decode = (stream->flags & qv::HTTP_STREAM_FLAG_DECODE) != 0;
    // The flag records that decoder setup was tried for this message. It is set on the first body
    // piece, even if the setup failed, so later pieces do not repeat it.
    if (!(stream->flags & qv::HTTP_STREAM_FLAG_DECODER_READY)) {
        if (decode && http_stream_decompress_init(stream) != 0) {
            result = qv::HTTP_SESSION_DECOMPRESS_ERROR;
        }
        stream->flags |= qv::HTTP_STREAM_FLAG_DECODER_READY;
    }
    if (result == qv::HTTP_SESSION_OK) {
        const auto *data = reinterpret_cast<const uint8_t *>(at);
        // Decoding may be requested for a body that has no coding; its bytes then go out
        // unchanged.
        if (decode && stream->encoding != qv::HTTP_CONTENT_ENCODING_NONE) {
            if (http_stream_decompress(stream, data, length, deliver_decoded) != 0) {
                http_stream_decompress_end(stream);
                result = qv::HTTP_SESSION_DECOMPRESS_ERROR;
            }
        } else {
            qv::HttpDataEvent event{stream->id, data, length, 0};
            http_session_raise(session, qv::HTTP_EVENT_DATA, &event);
        }
    }
    h1->last_result = result;
    tracelog(g_http1_session_log, "[id={}] Returned {}", session->params.id, qv::http_session_result_name(result));
    // A nonzero return stops the parser with HPE_CB_body, and http1_session_input completes the
    // message with the error.
    return result != qv::HTTP_SESSION_OK ? 1 : 0;
}

int on_message_complete(http_parser *parser) {
    qv::HttpSession *session = h1_session_of(parser);
    qv::Http1Session *h1 = session->http1.get();
    qv::HttpStream *stream = &h1->stream;
    tracelog(g_http1_session_log, "[id={}] ...", session->params.id);
    // A coded body that ends before its decoder saw the end is truncated, not complete.
    bool truncated = stream->decoder != nullptr && !http_stream_decompress_finished(stream);
    if (truncated) {
        stream->decode_error = "Encoded body ended before the end of its coding";
        fprintf(stderr, "Decompression error: %d\n", 0);
        h1->last_result = qv::HTTP_SESSION_DECOMPRESS_ERROR;
    }
    // The message is completed here even when truncated, so the HPE_CB_message_complete case in
    // http1_session_input must not complete it a second time.
    complete_message(session, truncated ? qv::HTTP_SESSION_DECOMPRESS_ERROR : 0);
    tracelog(g_http1_session_log, "[id={}] Returned {}", session->params.id, truncated ? -1 : 0);
    return truncated ? -1 : 0;
}

int on_chunk(http_parser *) {
    return 0;
}

} // namespace

namespace qv {

bool http1_session_open(HttpSession *session) {
    session->http1.reset(new Http1Session{});
    Http1Session *h1 = session->http1.get();
    h1->stream.id = 0;
    h1->stream.session = session;
    http_parser_settings &s = h1->settings;
    s.on_message_begin = on_message_begin;
    s.on_url = on_url;
    s.on_status = on_status;
    s.on_header_field = on_header_field;
    s.on_header_value = on_header_value;
    s.on_headers_complete = on_headers_complete;
    s.on_body = on_body;
    s.on_message_complete = on_message_complete;
    s.on_chunk_header = on_chunk;
    s.on_chunk_complete = on_chunk;
    parser_reset(session);
    return true;
}

int http1_session_input(HttpSession *session, const uint8_t *data, size_t length) {
    Http1Session *h1 = session->http1.get();
    tracelog(g_http1_session_log, "[id={}] Length={}", session->params.id, length);
    // A parser that holds an error accepts no more input, and an idle one has no direction yet;
    // both start afresh. In the middle of a message neither holds, so a response split between
    // inputs continues in the same parser.
    if (HTTP_PARSER_ERRNO(&h1->parser) != HPE_OK || h1->parser.type == HTTP_BOTH) {
        parser_init(session, HTTP_RESPONSE);
    }
    h1->last_result = HTTP_SESSION_OK;
    size_t count = http_parser_execute(&h1->parser, &h1->settings, reinterpret_cast<const char *>(data), length);
    h1->parsed = count;
    int result = int(count);
    std::string text;
    switch (HTTP_PARSER_ERRNO(&h1->parser)) {
    case HPE_OK:
        break;
    case HPE_CB_headers_complete:
        if (h1->last_result == HTTP_SESSION_UPGRADE) {
            // The count stops before the head's last byte.
            h1->parsed = count + 1;
            // With a 120-byte head in a 150-byte input, count is 119 and parsed 120, so the caller
            // gets 120 and knows where the other protocol's bytes start. If nothing follows the
            // head, it gets the upgrade code itself.
            result = h1->parsed == length ? HTTP_SESSION_UPGRADE : int(h1->parsed);
            break;
        }
        result = HTTP_SESSION_PARSE_ERROR;
        text = http_errno_description(HTTP_PARSER_ERRNO(&h1->parser));
        break;
    case HPE_CB_body:
        // Fetched before complete_message, which resets the stream record.
        text = h1->stream.decode_error;
        complete_message(session, h1->last_result);
        // Still valid after the completion, because the reset functions leave last_result alone.
        result = h1->last_result;
        // The reset parser carries no error: make the next input start afresh all the same.
        parser_init(session, HTTP_RESPONSE);
        break;
    case HPE_CB_message_complete:
        result = h1->last_result;
        text = "Encoded body ended before the end of its coding";
        break;
    default:
        result = HTTP_SESSION_PARSE_ERROR;
        text = http_errno_description(HTTP_PARSER_ERRNO(&h1->parser));
        // That response is lost: the next one answers the next request.
        if (!h1->pending.empty()) {
            h1->pending.pop_front();
        }
        break;
    }
    tracelog(g_http1_session_log, "[id={}] Returned {}: {}", session->params.id, result, text);
    return result;
}

int http1_session_send_headers(HttpSession *session, int stream_id, const HttpHeaders *headers) {
    Http1Session *h1 = session->http1.get();
    tracelog(g_http1_session_log, "[id={}-{}] ...", session->params.id, stream_id);
    h1->body_remaining = BODY_NO_LENGTH;
    std::optional<std::string_view> te = http_headers_get_field(headers, "Transfer-Encoding");
    std::optional<std::string_view> cl = http_headers_get_field(headers, "Content-Length");
    // Chunked framing is tested first and wins over a Content-Length that is also present.
    if (te.has_value() && case_insensitive_equals(*te, "chunked")) {
        h1->body_remaining = BODY_CHUNKED;
    } else if (cl.has_value() && !cl->empty()) {
        // The whole text must be a number that fits an int. "12abc" stops early and a too large
        // number sets ec; both leave the body without framing.
        int n = 0;
        auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
        // A negative length is as invalid as any other bad text: the body has no framing.
        if (ec == std::errc{} && end == cl->data() + cl->size() && n >= 0) {
            h1->body_remaining = n;
        }
    }
    std::string text = http_headers_to_http1_message(headers, false);
    // The event points into the local text, so its bytes are valid only until the handler returns.
    HttpOutputEvent out{reinterpret_cast<const uint8_t *>(text.data()), text.size()};
    http_session_raise(session, HTTP_EVENT_OUTPUT, &out);

    bool head = headers->method == "HEAD";
    h1->pending.push_back({stream_id, head});
    h1->stream.id = stream_id;
    // A new request starts its own framing; an earlier one was sent completely before it.
    h1->stream.flags &= ~HTTP_STREAM_FLAG_REQUEST_SENT;
    // With earlier responses outstanding the flag still describes the oldest request;
    // on_message_begin sets it when this one's turn comes.
    if (head && h1->pending.size() == 1) {
        h1->stream.flags |= HTTP_STREAM_FLAG_HEAD_REQUEST;
    }
    int status = headers->status_code;
    // No body bytes are expected after such a head, so the request counts as sent at once and a
    // response will not look premature.
    if ((status >= 100 && status <= 199) || status == 204 || status == 205 || status == 304
            || h1->body_remaining == 0 || h1->body_remaining == BODY_NO_LENGTH) {
        h1->stream.flags |= HTTP_STREAM_FLAG_REQUEST_SENT;
    }
    tracelog(g_http1_session_log, "[id={}-{}] Returned {}", session->params.id, stream_id, 0);
    return 0;
}

int http1_session_send_data(HttpSession *session, int stream_id, const uint8_t *data, size_t length, bool eof) {
    Http1Session *h1 = session->http1.get();
    tracelog(g_http1_session_log, "[id={}-{}] Length={} eof={}", session->params.id, stream_id, length, eof);
    auto output = [session](const void *p, size_t n) {
        HttpOutputEvent out{static_cast<const uint8_t *>(p), n};
        http_session_raise(session, HTTP_EVENT_OUTPUT, &out);
    };
    bool complete = false;
    if (h1->body_remaining == BODY_CHUNKED) {
        // An empty call must write nothing here: a chunk of size zero would end the body.
        if (length > 0) {
            // Room for 16 hex digits, CRLF and the terminator. A length of 26 gives the line "1A".
            char size_line[24];
            int n = snprintf(size_line, sizeof(size_line), "%zX\r\n", length);
            output(size_line, size_t(n));
            output(data, length);
            output("\r\n", 2);
        }
        if (eof) {
            output("0\r\n\r\n", 5);
        }
        complete = eof;
    } else {
        if (length > 0) {
            output(data, length);
        }
        if (h1->body_remaining >= 0) {
            // With 10 bytes left, a call with 4 leaves 6 and one with 12 leaves 0. The cast
            // happens only when length is below the int that remains, so it cannot overflow.
            h1->body_remaining = length >= size_t(h1->body_remaining) ? 0 : h1->body_remaining - int(length);
            // With a known length the count alone decides completion; eof plays no part.
            complete = h1->body_remaining == 0;
        } else {
            complete = eof;
        }
    }
    tracelog(g_http1_session_log, "[id={}-{}] Eof={}", session->params.id, stream_id, complete);
    if (complete) {
        // From here on, on_headers_complete no longer takes a final response for one that came too
        // early.
        h1->stream.flags |= HTTP_STREAM_FLAG_REQUEST_SENT;
        tracelog(g_http1_session_log, "[id={}-{}] Request sent set", session->params.id, stream_id);
    }
    tracelog(g_http1_session_log, "[id={}-{}] Returned={}", session->params.id, stream_id, 0);
    return 0;
}

int http1_session_close(HttpSession *session) {
    tracelog(g_http1_session_log, "[id={}] ...", session->params.id);
    session->http1->pending.clear();
    // Ends a decoder still in use before the state is freed below.
    parser_reset(session);
    session->http1.reset();
    return 0;
}

HttpStream *http1_session_find_stream(HttpSession *session, int stream_id) {
    HttpStream *stream = &session->http1->stream;
    // Only the current exchange can be found; a request waiting further back in pending gives
    // null.
    return stream->id == stream_id ? stream : nullptr;
}

} // namespace qv
