// HTTP/1.1 response parsing of the HTTP library's client session: pieces of arbitrary bytes
// after three requests, then the end of input.

#include <cstddef>
#include <cstdint>

#include "http/http1.h"

namespace {

void on_response(void *, uint64_t, qv::http::Response r) {
    (void) qv::http::format_response(r);
}
void on_trailer(void *, uint64_t, qv::http::Headers h) {
    (void) qv::http::format_headers(h);
}
void on_body(void *arg, uint64_t, qv::Uint8View d) {
    *static_cast<size_t *>(arg) += d.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t body = 0;
    qv::http::Http1ClientCallbacks cb{};
    cb.arg = &body;
    cb.on_response = on_response;
    cb.on_trailer = on_trailer;
    cb.on_body = on_body;
    qv::http::Http1Client client{cb};
    (void) client.send_request(qv::http::Request{qv::http::HTTP_1_1, "GET", "/"});
    (void) client.send_request(qv::http::Request{qv::http::HTTP_1_1, "HEAD", "/"});
    (void) client.send_request(qv::http::Request{qv::http::HTTP_1_1, "GET", "/"});
    // The first byte chooses the piece size, so heads and bodies split anywhere.
    size_t piece = size > 0 ? size_t(data[0] % 64) + 1 : 1;
    for (size_t at = 1; at < size; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        (void) client.input({data + at, n});
    }
    (void) client.input_eof();
    return 0;
}
