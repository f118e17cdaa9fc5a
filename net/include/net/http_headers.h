#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

/** One header field, stored exactly as given (no case folding, no trimming). */
struct HttpHeaderField {
    std::string name;
    std::string value;
};

/**
 * Message head of an HTTP session, for requests and responses alike.
 * A request has `status_code` 0. Pseudo-header fields (":method", ":status", ...) never appear in
 * `fields`: they live in the dedicated members.
 */
struct HttpHeaders {
    /** Packed version, major * 256 + minor: 0x101 is HTTP/1.1, 0x200 HTTP/2, 0x300 HTTP/3. */
    uint32_t version = 0;
    /** Set on received heads: a body follows the head. */
    bool has_body = false;
    int status_code = 0;
    /** Request target (for HTTP/1 also the authority form of a CONNECT target). */
    std::string path;
    /** Reason phrase of an HTTP/1 response, empty if none. */
    std::string status_string;
    std::string method;
    std::string scheme;
    std::string authority;
    /** In insertion order, duplicates allowed. */
    std::vector<HttpHeaderField> fields;
};

/** Name and value bytes of one HTTP/2 or HTTP/3 header list entry. */
using HttpNameValue = std::pair<std::vector<uint8_t>, std::vector<uint8_t>>;

} // namespace qv

constexpr uint32_t http_make_version(uint32_t major, uint32_t minor) {
    return (major & 0xffu) << 8 | (minor & 0xffu);
}
constexpr uint32_t http_version_major(uint32_t v) {
    return (v >> 8) & 0xffu;
}
constexpr uint32_t http_version_minor(uint32_t v) {
    return v & 0xffu;
}

/** Whether any field has `name` (ASCII case-insensitive). */
bool http_headers_has_field(const qv::HttpHeaders *headers, std::string_view name);

/** Value of the first field named `name`; the view is valid until the record changes. */
std::optional<std::string_view> http_headers_get_field(const qv::HttpHeaders *headers, std::string_view name);

/** Removes every field named `name`; the other fields keep their order. */
void http_headers_remove_field(qv::HttpHeaders *headers, std::string_view name);

/**
 * Adds a field. The pseudo-headers ":method", ":scheme", ":authority" and ":path" replace their
 * member; ":status" sets `status_code` (0 when the value is not a whole decimal int) and keeps no
 * text; any other name, ":protocol" included, is appended to `fields`.
 */
void http_headers_put_field(qv::HttpHeaders *headers, std::string name, std::string value);

/**
 * HTTP/1 text of the head: start line, a Host line from `authority` when no Host field exists,
 * the fields, and an empty line. With `one_line` every line end is a single blank (for logs).
 * A null record gives an empty string.
 */
std::string http_headers_to_http1_message(const qv::HttpHeaders *headers, bool one_line);

/**
 * Header list of an HTTP/2 or HTTP/3 HEADERS frame: ":status" for a response, else the non-empty
 * of ":method", ":scheme", ":authority", ":path" in that order; then the fields in order except
 * "connection" and "transfer-encoding".
 */
std::vector<qv::HttpNameValue> http_headers_to_nv_list(const qv::HttpHeaders *headers);
