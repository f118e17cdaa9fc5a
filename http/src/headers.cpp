/*
 * Keeps header fields as an ordered list and converts whole messages in two directions.
 * NameValueRange walks a request or response as name/value pairs, pseudo-headers first and stored
 * fields after them, while apply_request_field and apply_response_field take such pairs one at a
 * time and rebuild a message. The format functions render messages as HTTP/1-style text through
 * two shared builders. Their plain and log variants differ only in the filter applied to header
 * values.
 */
#include "http/headers.h"

#include <charconv>

#include "common/header_redaction.h"

namespace qv::http {

// Appends even when the name is already present, so duplicates stay in insertion order.
void Headers::put_field(std::string name, std::string value) {
    m_fields.push_back(Field{std::move(name), std::move(value)});
}

// Ignores case and returns the first match. The result is a view into the stored field, so adding
// or removing fields can leave it dangling.
std::optional<std::string_view> Headers::get_field(std::string_view name) const {
    for (const Field &f : m_fields) {
        if (case_insensitive_equals(f.name, name)) {
            return f.value;
        }
    }
    return std::nullopt;
}

// An absent field and a field with an empty value both give an empty view; has_field tells them
// apart.
std::string_view Headers::get_field_value(std::string_view name) const {
    return get_field(name).value_or(std::string_view{});
}

bool Headers::has_field(std::string_view name) const {
    return get_field(name).has_value();
}

// Both ends refer to the live list by index, and the end is fixed at the current size, so a range
// taken before a field is added or removed no longer matches the list.
Headers::FieldRange<false> Headers::get_fields(std::string_view name) {
    return {FieldIterator<false>{&m_fields, name, 0}, FieldIterator<false>{&m_fields, name, m_fields.size()}};
}

Headers::FieldRange<true> Headers::get_fields(std::string_view name) const {
    return {FieldIterator<true>{&m_fields, name, 0}, FieldIterator<true>{&m_fields, name, m_fields.size()}};
}

// Erasing shifts later fields down by one, so the same index then refers to the field after the
// erased one: erasing index 2 of 5 leaves the old index 3 at 2. A position at the end erases
// nothing.
Headers::FieldIterator<false> Headers::erase_field(FieldIterator<false> pos) {
    size_t index = pos.index();
    if (index < m_fields.size()) {
        m_fields.erase(m_fields.begin() + std::ptrdiff_t(index));
    }
    return FieldIterator<false>{&m_fields, pos.name(), index};
}

// Compares names exactly, case included, and gets the number removed from the change in size.
size_t Headers::remove_field(std::string_view name) {
    size_t before = m_fields.size();
    std::erase_if(m_fields, [name](const Field &f) {
        return f.name == name;
    });
    return before - m_fields.size();
}

// Moves forward from the current stage until there is a pair to show or the end is reached; a
// stage that already has a pair stays put. Stages below FIELDS are pseudo-headers, FIELDS walks
// the stored list by m_pos, and END is final.
void NameValueRange::iterator::settle() {
    for (;;) {
        if (m_stage == END) {
            // Resetting the position gives finished iterators the same m_pos, however many fields
            // they walked.
            m_pos = 0;
            return;
        }
        if (m_stage < FIELDS) {
            if (m_response != nullptr) {
                if (m_stage == 0) {
                    m_current = {":status", m_response->status_string()};
                    return;
                }
                // A response has one pseudo-header, so the remaining request stages are skipped.
                m_stage = FIELDS;
                continue;
            }
            // Indexed by m_stage, so the order must match the switch below.
            static constexpr std::string_view NAMES[] = {":method", ":scheme", ":path", ":authority"};
            std::string_view value;
            switch (m_stage) {
            case 0:
                value = m_request->method();
                break;
            case 1:
                value = m_request->scheme();
                break;
            case 2:
                value = m_request->path();
                break;
            default:
                value = m_request->authority();
                break;
            }
            // Empty parts are left out: with a method, no scheme and path "/", stage 0 yields
            // :method, stage 1 is passed over and stage 2 yields :path.
            if (!value.empty()) {
                m_current = {NAMES[m_stage], value};
                return;
            }
            ++m_stage;
            continue;
        }
        const Headers &headers = m_request != nullptr ? m_request->headers() : m_response->headers();
        if (m_pos < headers.size()) {
            const Field &f = *(headers.begin() + std::ptrdiff_t(m_pos));
            m_current = {f.name, f.value};
            return;
        }
        m_stage = END;
    }
}

// Steps past the current pair, then lets settle skip whatever has nothing to show.
NameValueRange::iterator &NameValueRange::iterator::operator++() {
    if (m_stage == FIELDS) {
        ++m_pos;
    } else if (m_stage < FIELDS) {
        ++m_stage;
    }
    settle();
    return *this;
}

NameValueRange::iterator NameValueRange::begin() const {
    iterator it;
    // settle dereferences one of the two messages, so a range without either must return before
    // reaching it.
    if (m_request == nullptr && m_response == nullptr) {
        return it;
    }
    it.m_request = m_request;
    it.m_response = m_response;
    it.m_stage = 0;
    it.settle();
    return it;
}

namespace {

using ValueFilter = std::string_view (*)(std::string_view name, std::string_view value);

std::string_view exact_value(std::string_view, std::string_view value) {
    return value;
}

void append_version(fmt::memory_buffer &out, uint32_t version) {
    fmt::format_to(std::back_inserter(out), "HTTP/{}.{}", http_version_get_major(version),
            http_version_get_minor(version));
}

// Writes the line break before every field but the first and once more at the end, so two fields
// give "a: 1\r\nb: 2\r\n". An empty list still gives one "\r\n", which is why the message builders
// skip the call when there are no fields.
void append_headers(fmt::memory_buffer &out, const Headers &headers, ValueFilter filter) {
    bool first = true;
    for (const Field &f : headers) {
        if (!first) {
            fmt::format_to(std::back_inserter(out), "\r\n");
        }
        first = false;
        fmt::format_to(std::back_inserter(out), "{}: {}", f.name, filter(f.name, f.value));
    }
    fmt::format_to(std::back_inserter(out), "\r\n");
}

std::string request_text(const Request &r, ValueFilter filter) {
    fmt::memory_buffer out;
    fmt::format_to(std::back_inserter(out), "{} ", r.method().empty() ? std::string_view{"OPTIONS"} : r.method());
    uint32_t v = r.version();
    if (v == HTTP_0_9 || v == HTTP_1_0 || v == HTTP_1_1) {
        fmt::format_to(std::back_inserter(out), "{} ", r.path().empty() ? std::string_view{"*"} : r.path());
        append_version(out, v);
        fmt::format_to(std::back_inserter(out), "\r\n");
    } else if (v == HTTP_2 || v == HTTP_3) {
        // CONNECT names its target by authority, so the authority goes on the start line and a
        // non-empty path gets its own line; other methods do the reverse.
        bool connect = r.method() == "CONNECT";
        std::string_view target = connect ? r.authority() : r.path();
        if (target.empty()) {
            target = connect ? "<empty :authority>" : "<empty :path>";
        }
        fmt::format_to(std::back_inserter(out), "{} ", target);
        append_version(out, v);
        fmt::format_to(std::back_inserter(out), "\r\n");
        if (!r.scheme().empty()) {
            fmt::format_to(std::back_inserter(out), ":scheme: {}\r\n", r.scheme());
        }
        if (connect && !r.path().empty()) {
            fmt::format_to(std::back_inserter(out), ":path: {}\r\n", r.path());
        }
        if (!connect && !r.authority().empty()) {
            fmt::format_to(std::back_inserter(out), ":authority: {}\r\n", r.authority());
        }
    }
    if (r.headers().size() != 0) {
        append_headers(out, r.headers(), filter);
    }
    fmt::format_to(std::back_inserter(out), "\r\n");
    return fmt::to_string(out);
}

std::string response_text(const Response &r, ValueFilter filter) {
    fmt::memory_buffer out;
    append_version(out, uint32_t(r.version()));
    // The status text is written only for versions below HTTP/2, and its leading space only when
    // there is text, so an empty one leaves no trailing space after the code.
    if (r.version() < int32_t(HTTP_2)) {
        fmt::format_to(std::back_inserter(out), " {}{}{}\r\n", r.status_code(), r.status_string().empty() ? "" : " ",
                r.status_string());
    } else {
        fmt::format_to(std::back_inserter(out), " {}\r\n", r.status_code());
    }
    if (r.headers().size() != 0) {
        append_headers(out, r.headers(), filter);
    }
    fmt::format_to(std::back_inserter(out), "\r\n");
    return fmt::to_string(out);
}

} // namespace

std::string format_headers(const Headers &headers) {
    fmt::memory_buffer out;
    append_headers(out, headers, exact_value);
    return fmt::to_string(out);
}

std::string format_request(const Request &request) {
    return request_text(request, exact_value);
}

std::string format_response(const Response &response) {
    return response_text(response, exact_value);
}

std::string format_headers_for_log(const Headers &headers) {
    fmt::memory_buffer out;
    append_headers(out, headers, utils::header_value_for_log);
    return fmt::to_string(out);
}

std::string format_request_for_log(const Request &request) {
    return request_text(request, utils::header_value_for_log);
}

std::string format_response_for_log(const Response &response) {
    return response_text(response, utils::header_value_for_log);
}

// Pseudo-header names must match exactly; any other name, even one starting with a colon, is
// stored as an ordinary field.
void apply_request_field(Request &request, std::string_view name, std::string_view value) {
    if (name == ":method") {
        request.set_method(std::string{value});
    } else if (name == ":scheme") {
        request.set_scheme(std::string{value});
    } else if (name == ":authority") {
        request.set_authority(std::string{value});
    } else if (name == ":path") {
        request.set_path(std::string{value});
    } else {
        request.headers().put_field(std::string{name}, std::string{value});
    }
}

// Returns false only for a malformed :status, and then leaves the response unchanged.
bool apply_response_field(Response &response, std::string_view name, std::string_view value) {
    if (name != ":status") {
        response.headers().put_field(std::string{name}, std::string{value});
        return true;
    }
    if (value.empty()) {
        return false;
    }
    for (char c : value) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    uint32_t code = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), code);
    // Digits alone can still overflow: "4294967296" passes the loop but does not fit 32 bits, so
    // from_chars reports an error.
    if (ec != std::errc{} || end != value.data() + value.size()) {
        return false;
    }
    response.set_status_code(int32_t(code));
    return true;
}

} // namespace qv::http
