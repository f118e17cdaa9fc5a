/*
 * Renders HTTP requests and responses as text in the layout of HTTP/1.1 messages. The start line
 * is followed by the header lines and an empty line; for HTTP/2 and HTTP/3 requests,
 * pseudo-headers that the start line doesn't show get lines of their own. Header values go through
 * header_value_for_log() before they are written.
 */
#include "dns/upstream/doh/doh_text_forms.h"

#include <iterator>

#include <fmt/format.h>

#include "common/header_redaction.h"

namespace qv::dns {

std::string doh_version_text(uint32_t version) {
    return fmt::format("HTTP/{}.{}", http::http_version_get_major(version), http::http_version_get_minor(version));
}

// Line breaks go between the fields and once after the last, so two fields give two lines. An
// empty list still gives one line break.
std::string doh_headers_text(const http::Headers &headers) {
    std::string out;
    bool first = true;
    for (const http::Field &field : headers) {
        if (!first) {
            out += "\r\n";
        }
        first = false;
        fmt::format_to(std::back_inserter(out), "{}: {}", field.name, utils::header_value_for_log(field.name, field.value));
    }
    out += "\r\n";
    return out;
}

std::string doh_request_text(const http::Request &request) {
    // Empty parts get a substitute: an HTTP/1.1 request without method and path starts with
    // "OPTIONS * HTTP/1.1".
    std::string out = fmt::format("{} ", request.method().empty() ? std::string_view{"OPTIONS"} : request.method());
    uint32_t version = request.version();
    if (version == http::HTTP_0_9 || version == http::HTTP_1_0 || version == http::HTTP_1_1) {
        fmt::format_to(std::back_inserter(out), "{} {}\r\n", request.path().empty() ? std::string_view{"*"} : request.path(),
                doh_version_text(version));
    } else if (version == http::HTTP_2 || version == http::HTTP_3) {
        // CONNECT names an authority as its target, so that goes into the start line and a path,
        // if present, gets its own line. For other methods the two swap places.
        bool connect = request.method() == "CONNECT";
        if (connect) {
            fmt::format_to(std::back_inserter(out), "{} {}\r\n",
                    request.authority().empty() ? std::string_view{"<empty :authority>"} : request.authority(),
                    doh_version_text(version));
        } else {
            fmt::format_to(std::back_inserter(out), "{} {}\r\n",
                    request.path().empty() ? std::string_view{"<empty :path>"} : request.path(), doh_version_text(version));
        }
        if (!request.scheme().empty()) {
            fmt::format_to(std::back_inserter(out), ":scheme: {}\r\n", request.scheme());
        }
        if (connect && !request.path().empty()) {
            fmt::format_to(std::back_inserter(out), ":path: {}\r\n", request.path());
        }
        if (!connect && !request.authority().empty()) {
            fmt::format_to(std::back_inserter(out), ":authority: {}\r\n", request.authority());
        }
    }
    out += doh_headers_text(request.headers());
    out += "\r\n";
    return out;
}

std::string doh_response_text(const http::Response &response) {
    std::string reason;
    // HTTP/2 and HTTP/3 have no reason phrase: the same answer reads "HTTP/1.1 404 Not Found" or
    // "HTTP/2.0 404".
    if (response.version() < int32_t(http::HTTP_2) && !response.status_string().empty()) {
        reason = fmt::format(" {}", response.status_string());
    }
    std::string out = fmt::format("{} {}{}\r\n", doh_version_text(uint32_t(response.version())), response.status_code(), reason);
    // Skipped when empty, since doh_headers_text() would add a line break of its own and the text
    // would end in two empty lines.
    if (response.headers().size() != 0) {
        out += doh_headers_text(response.headers());
    }
    out += "\r\n";
    return out;
}

} // namespace qv::dns
