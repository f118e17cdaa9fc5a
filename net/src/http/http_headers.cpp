/*
 * Converts one header set between parsed name/value pairs, HTTP/1 message text and the name/value
 * byte lists used for HTTP/2 and HTTP/3. Incoming pairs are sorted into dedicated members or the
 * ordered field list, and the two serializers read both back. A nonzero status code makes them
 * emit a response, while zero makes them emit a request. Field lookup and removal ignore case.
 */
#include "net/http_headers.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/utils.h"

namespace {

std::vector<uint8_t> to_bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// Optional "-", then digits, the whole text, within int range; anything else gives 0.
int parse_status(std::string_view text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check rejects trailing characters: "200" gives 200, but "20x" stops at the x and
    // gives 0.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return 0;
    }
    return value;
}

} // namespace

bool http_headers_has_field(const qv::HttpHeaders *headers, std::string_view name) {
    return http_headers_get_field(headers, name).has_value();
}

// The first match in insertion order wins. The returned view points into the field's own storage,
// so it must not be used after that field is changed or removed.
std::optional<std::string_view> http_headers_get_field(const qv::HttpHeaders *headers, std::string_view name) {
    if (headers == nullptr) {
        return std::nullopt;
    }
    for (const qv::HttpHeaderField &f : headers->fields) {
        if (case_insensitive_equals(f.name, name)) {
            return std::string_view{f.value};
        }
    }
    return std::nullopt;
}

void http_headers_remove_field(qv::HttpHeaders *headers, std::string_view name) {
    if (headers == nullptr) {
        return;
    }
    std::erase_if(headers->fields, [name](const qv::HttpHeaderField &f) {
        return case_insensitive_equals(f.name, name);
    });
}

void http_headers_put_field(qv::HttpHeaders *headers, std::string name, std::string value) {
    // Pseudo-header names are matched exactly, including case. One not listed here, such as
    // ":protocol", falls through and is stored as an ordinary field.
    if (!name.empty() && name[0] == ':') {
        if (name == ":method") {
            headers->method = std::move(value);
            return;
        }
        if (name == ":scheme") {
            headers->scheme = std::move(value);
            return;
        }
        if (name == ":authority") {
            headers->authority = std::move(value);
            return;
        }
        if (name == ":path") {
            headers->path = std::move(value);
            return;
        }
        if (name == ":status") {
            headers->status_code = parse_status(value);
            return;
        }
    }
    // Appending keeps duplicates and their order, so repeated fields such as Set-Cookie all
    // survive. To replace a field, remove it first.
    headers->fields.push_back({std::move(name), std::move(value)});
}

std::string http_headers_to_http1_message(const qv::HttpHeaders *headers, bool one_line) {
    if (headers == nullptr) {
        return {};
    }
    std::string_view eol = one_line ? " " : "\r\n";
    std::string version = fmt::format("HTTP/{}.{}", http_version_major(headers->version),
            http_version_minor(headers->version));
    std::string out;
    if (headers->status_code != 0) {
        if (!headers->status_string.empty()) {
            out = fmt::format("{} {} {}{}", version, headers->status_code, headers->status_string, eol);
        } else {
            out = fmt::format("{} {}{}", version, headers->status_code, eol);
        }
    } else {
        out = fmt::format("{} {} {}{}", headers->method.empty() ? "OPTIONS" : headers->method,
                headers->path.empty() ? "*" : headers->path, version, eol);
    }
    // An explicit Host field takes precedence over the authority, which avoids sending Host twice.
    if (!headers->authority.empty() && !http_headers_has_field(headers, "Host")) {
        fmt::format_to(std::back_inserter(out), "Host: {}{}", headers->authority, eol);
    }
    for (const qv::HttpHeaderField &f : headers->fields) {
        fmt::format_to(std::back_inserter(out), "{}: {}{}", f.name, f.value, eol);
    }
    // With CRLF endings this adds the blank line that closes an HTTP/1 header block; in one-line
    // mode it is just another trailing space.
    out += eol;
    return out;
}

std::vector<qv::HttpNameValue> http_headers_to_nv_list(const qv::HttpHeaders *headers) {
    std::vector<qv::HttpNameValue> list;
    if (headers == nullptr) {
        return list;
    }
    // The extra four slots cover the request pseudo-headers, the larger of the two cases.
    list.reserve(headers->fields.size() + 4);
    // Pseudo-headers are added before the fields because HTTP/2 and HTTP/3 require that order.
    if (headers->status_code != 0) {
        list.emplace_back(to_bytes(":status"), to_bytes(std::to_string(headers->status_code)));
    } else {
        auto add = [&list](std::string_view name, const std::string &value) {
            if (!value.empty()) {
                list.emplace_back(to_bytes(name), to_bytes(value));
            }
        };
        add(":method", headers->method);
        add(":scheme", headers->scheme);
        add(":authority", headers->authority);
        add(":path", headers->path);
    }
    for (const qv::HttpHeaderField &f : headers->fields) {
        // Connection-specific fields are forbidden in HTTP/2 and HTTP/3.
        if (case_insensitive_equals(f.name, "connection") || case_insensitive_equals(f.name, "transfer-encoding")) {
            continue;
        }
        list.emplace_back(to_bytes(f.name), to_bytes(f.value));
    }
    return list;
}
