#pragma once

#include <memory>

#include "net/http_session.h"

namespace qv {

struct Http1Session;
struct Http2Session;

struct Http1SessionDeleter {
    void operator()(Http1Session *s) const;
};
struct Http2SessionDeleter {
    void operator()(Http2Session *s) const;
};

/** One of the two implementations exists, by `params.version`. */
struct HttpSession {
    std::unique_ptr<Http1Session, Http1SessionDeleter> http1;
    std::unique_ptr<Http2Session, Http2SessionDeleter> http2;
    HttpSessionParams params;
    /** Calls into the session now running: a handler may be on the stack below them. */
    int depth = 0;
    /** http_session_close has run; the record goes when the outermost call returns. */
    bool closed = false;
};

/** Frees a closed session whose calls have all returned. */
void http_session_free(HttpSession *session);

/**
 * Held by every entry point that can raise events: a close from inside a handler leaves the
 * libraries' state alone until the outermost call is done with it.
 */
class HttpSessionCall {
public:
    explicit HttpSessionCall(HttpSession *session)
            : m_session(session) {
        ++m_session->depth;
    }
    ~HttpSessionCall() {
        if (--m_session->depth == 0 && m_session->closed) {
            http_session_free(m_session);
        }
    }
    HttpSessionCall(const HttpSessionCall &) = delete;
    HttpSessionCall &operator=(const HttpSessionCall &) = delete;

private:
    HttpSession *m_session;
};

inline void http_session_raise(HttpSession *session, int event, void *data) {
    if (session->params.handler != nullptr) {
        session->params.handler(session->params.arg, event, data);
    }
}

inline uint64_t http_session_id(const HttpSession *session) {
    return session != nullptr ? session->params.id : 0;
}

// HTTP/1.1 implementation.
bool http1_session_open(HttpSession *session);
int http1_session_input(HttpSession *session, const uint8_t *data, size_t length);
int http1_session_send_headers(HttpSession *session, int stream_id, const HttpHeaders *headers);
int http1_session_send_data(HttpSession *session, int stream_id, const uint8_t *data, size_t length, bool eof);
int http1_session_close(HttpSession *session);
HttpStream *http1_session_find_stream(HttpSession *session, int stream_id);

// HTTP/2 implementation; its own operations are the http_session_* functions of http2_session.cpp.
bool http2_session_open(HttpSession *session);
int http2_session_input(HttpSession *session, const uint8_t *data, size_t length);
int http2_session_send_headers(HttpSession *session, int stream_id, const HttpHeaders *headers, bool eof);
int http2_session_send_data(HttpSession *session, int stream_id, const uint8_t *data, size_t length, bool eof);
/** `nested`: called from a handler; nghttp2's session stays until http_session_free. */
int http2_session_close(HttpSession *session, bool nested);
HttpStream *http2_session_find_stream(HttpSession *session, int stream_id);

} // namespace qv
