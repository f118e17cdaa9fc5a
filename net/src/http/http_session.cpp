/*
 * Picks the HTTP/1.1 or HTTP/2 implementation by the version kept in the session's params and
 * forwards opening, input, sending, lookup and closing to it. Input, send and close hold an
 * HttpSessionCall, which counts nested calls in the session's depth. A handler may therefore close
 * the session it is called from: close only marks it, and http_session_free deletes the record
 * when the outermost call ends.
 */
#include "net/http_session.h"

#include <memory>

#include "common/logger.h"
#include "http_session_impl.h"

namespace {
qv::Logger g_http_session_log{"HTTP"};

// A version outside these three fails in http_session_open; the input and send functions answer it
// with HTTP_SESSION_UPGRADE.
constexpr uint32_t VERSION_HTTP1 = 0x101;
constexpr uint32_t VERSION_HTTP2 = 0x200;
constexpr uint32_t VERSION_HTTP3 = 0x300;
} // namespace

namespace qv {

const char *http_session_result_name(int result) {
    switch (result) {
    case HTTP_SESSION_OK:
        return "HTTP_SESSION_OK";
    case HTTP_SESSION_UPGRADE:
        return "HTTP_SESSION_UPGRADE";
    case HTTP_SESSION_PARSE_ERROR:
        return "HTTP_SESSION_PARSE_ERROR";
    case HTTP_SESSION_DECOMPRESS_ERROR:
        return "HTTP_SESSION_DECOMPRESS_ERROR";
    case HTTP_SESSION_INVALID_ARGUMENT_ERROR:
        return "HTTP_SESSION_INVALID_ARGUMENT_ERROR";
    case HTTP_SESSION_INVALID_STATE_ERROR:
        return "HTTP_SESSION_INVALID_STATE_ERROR";
    default:
        return "";
    }
}

} // namespace qv

// Returns a session the caller must end with http_session_close, or null for null params, for
// HTTP/3 or when the implementation did not come up. The open functions' results are not looked
// at: a set http1 or http2 pointer is what counts as success.
qv::HttpSession *http_session_open(const qv::HttpSessionParams *params) {
    if (params == nullptr) {
        return nullptr;
    }
    auto owner = std::make_unique<qv::HttpSession>();
    qv::HttpSession *session = owner.get();
    session->params = *params;
    tracelog(g_http_session_log, "[id={}] ", session->params.id);
    switch (session->params.version) {
    case VERSION_HTTP2:
        qv::http2_session_open(session);
        break;
    case VERSION_HTTP3:
        return nullptr;
    case VERSION_HTTP1:
        qv::http1_session_open(session);
        break;
    default:
        break;
    }
    if (session->http1 == nullptr && session->http2 == nullptr) {
        errlog(g_http_session_log, "[id={}] failed to initialize session", session->params.id);
        // Close takes over ownership here: with depth 0 its HttpSessionCall deletes the record, so
        // the unique_ptr must let go first.
        http_session_close(owner.release());
        return nullptr;
    }
    return owner.release();
}

int http_session_input(qv::HttpSession *session, const uint8_t *data, size_t length) {
    // A handler run below may close the session; the record then lives until this guard is
    // destroyed, after the result is computed. Once that has happened, the caller's pointer is
    // dead when the function returns.
    qv::HttpSessionCall call{session};
    switch (session->params.version) {
    case VERSION_HTTP1:
        return qv::http1_session_input(session, data, length);
    case VERSION_HTTP2:
        return qv::http2_session_input(session, data, length);
    default:
        return qv::HTTP_SESSION_UPGRADE;
    }
}

int http_session_close(qv::HttpSession *session) {
    if (session == nullptr || session->closed) {
        return 0;
    }
    session->closed = true;
    // From inside a handler the parser or nghttp2 is still running below us: what it uses
    // stays until the outermost call returns.
    bool nested = session->depth > 0;
    int result = 0;
    {
        // The inner block ends this guard before the return. At depth 0 that deletes the session,
        // so the result is kept outside and the session is not touched afterwards.
        qv::HttpSessionCall call{session};
        switch (session->params.version) {
        case VERSION_HTTP2:
            result = qv::http2_session_close(session, nested);
            break;
        case VERSION_HTTP3:
            result = qv::HTTP_SESSION_UPGRADE;
            break;
        case VERSION_HTTP1:
            // A nested HTTP/1.1 close does nothing yet, as the parser is still running;
            // http_session_free closes that state later.
            if (!nested) {
                result = qv::http1_session_close(session);
            }
            break;
        default:
            break;
        }
        // The owner may free the handler's argument once this returns.
        session->params.handler = nullptr;
        session->params.arg = nullptr;
    }
    return result;
}

int http_session_send_headers(qv::HttpSession *session, int stream_id, const qv::HttpHeaders *headers, bool eof) {
    if (headers == nullptr) {
        return qv::HTTP_SESSION_INVALID_ARGUMENT_ERROR;
    }
    qv::HttpSessionCall call{session};
    switch (session->params.version) {
    case VERSION_HTTP1:
        return qv::http1_session_send_headers(session, stream_id, headers);
    case VERSION_HTTP2:
        return qv::http2_session_send_headers(session, stream_id, headers, eof);
    default:
        return qv::HTTP_SESSION_UPGRADE;
    }
}

int http_session_send_data(qv::HttpSession *session, int stream_id, const uint8_t *data, size_t length, bool eof) {
    // Null data with length 0 passes, so a call can carry nothing but eof.
    if (data == nullptr && length != 0) {
        return qv::HTTP_SESSION_INVALID_ARGUMENT_ERROR;
    }
    qv::HttpSessionCall call{session};
    switch (session->params.version) {
    case VERSION_HTTP1:
        return qv::http1_session_send_data(session, stream_id, data, length, eof);
    case VERSION_HTTP2:
        return qv::http2_session_send_data(session, stream_id, data, length, eof);
    default:
        return qv::HTTP_SESSION_UPGRADE;
    }
}

void qv::http_session_free(HttpSession *session) {
    // Still set after a nested close, which skipped this step.
    if (session->http1 != nullptr) {
        http1_session_close(session);
    }
    delete session;
}

qv::HttpStream *http_session_find_stream(qv::HttpSession *session, int stream_id) {
    switch (session->params.version) {
    case VERSION_HTTP1:
        return qv::http1_session_find_stream(session, stream_id);
    case VERSION_HTTP2:
        return qv::http2_session_find_stream(session, stream_id);
    default:
        return nullptr;
    }
}
