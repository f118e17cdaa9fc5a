// HTTP/1.1 response parsing of the VPN side's HTTP session: one to three pipelined requests
// (the second possibly HEAD, bodies possibly decoded), then the response bytes in pieces.
// Input: a mode byte (request count, HEAD, decoding, piece size), then the bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "net/http_session.h"
#include "net/http_stream.h"

namespace {

using namespace qv;

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

struct Owner {
    HttpSession *session = nullptr;
    bool decode = false;
    std::set<int> requested;
    std::set<int> with_head;
    int processed = 0;
};

void handler(void *arg, int event, void *data) {
    auto *owner = static_cast<Owner *>(arg);
    switch (event) {
    case HTTP_EVENT_HEADERS: {
        auto *e = static_cast<HttpHeadersEvent *>(data);
        owner->with_head.insert(e->stream_id);
        if (owner->decode && e->headers->has_body) {
            HttpStream *stream = http_session_find_stream(owner->session, e->stream_id);
            if (stream != nullptr) {
                stream->flags |= HTTP_STREAM_FLAG_DECODE;
            }
        }
        break;
    }
    case HTTP_EVENT_DATA: {
        auto *e = static_cast<HttpDataEvent *>(data);
        check(e->length == 0 || e->data != nullptr);
        break;
    }
    case HTTP_EVENT_STREAM_PROCESSED: {
        ++owner->processed;
        break;
    }
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    uint8_t mode = data[0];
    const uint8_t *stream = data + 1;
    size_t length = size - 1;
    int requests = 1 + mode % 3;
    bool head = mode & 4;
    size_t piece = 1 + ((mode >> 4) & 0x0f) * 17;

    Owner owner;
    owner.decode = mode & 8;
    HttpSessionParams params;
    params.id = 1;
    params.handler = handler;
    params.arg = &owner;
    params.version = 0x101;
    owner.session = http_session_open(&params);
    check(owner.session != nullptr);

    for (int i = 0; i < requests; ++i) {
        HttpHeaders request;
        request.version = 0x101;
        request.method = (head && i == 1) ? "HEAD" : "GET";
        request.path = "/";
        request.authority = "example.org";
        int id = 2 * i + 1;
        owner.requested.insert(id);
        if (http_session_send_headers(owner.session, id, &request, true) != 0) {
            break;
        }
    }

    size_t offset = 0;
    bool open = true;
    while (open && offset < length) {
        size_t n = std::min(piece, length - offset);
        int result = http_session_input(owner.session, stream + offset, n);
        if (result < 0) {
            // An error or an upgrade ends what the session parses.
            open = false;
        } else {
            offset += n;
        }
    }
    if (open) {
        // The end of the connection.
        http_session_input(owner.session, nullptr, 0);
    }
    http_session_close(owner.session);
    return 0;
}
