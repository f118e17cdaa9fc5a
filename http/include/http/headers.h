#pragma once

// HTTP messages of the HTTP library: header lists, requests and responses, the packed
// version, the name/value form the HTTP/2 and HTTP/3 sessions hand to their framing
// libraries, and the text forms (log form and HTTP/1.x wire form of a head).

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "common/utils.h"

namespace qv::http {

/** Packed versions: major * 256 + minor. */
constexpr uint32_t HTTP_0_9 = 9;
constexpr uint32_t HTTP_1_0 = 256;
constexpr uint32_t HTTP_1_1 = 257;
constexpr uint32_t HTTP_2 = 512;
constexpr uint32_t HTTP_3 = 768;

/** major * 256 + minor; always present for 8-bit arguments. */
constexpr std::optional<uint32_t> http_version_make(uint8_t major, uint8_t minor) {
    return uint32_t(major) << 8 | minor;
}
constexpr uint32_t http_version_get_major(uint32_t version) {
    return version >> 8;
}
constexpr uint32_t http_version_get_minor(uint32_t version) {
    return version & 0xff;
}

/**
 * The largest header section (or trailer section) an HTTP/2 or HTTP/3 session takes in,
 * counted as each field's name and value lengths plus 32. It is advertised in the session's
 * SETTINGS; a larger section resets its stream.
 */
constexpr size_t MAX_HEADER_LIST_SIZE = 65536;

/** The size a field counts for against `MAX_HEADER_LIST_SIZE`. */
constexpr size_t header_field_size(std::string_view name, std::string_view value) {
    return name.size() + value.size() + 32;
}

/** One header field; name and value are kept exactly as put or received. */
struct Field {
    std::string name;
    std::string value;
};

/** A (name, value) pair of views into a message. */
struct NameValue {
    std::string_view name;
    std::string_view value;
};

/** Ordered list of fields (duplicates kept) and the received-with-body flag. */
class Headers {
public:
    /** Iterator over the values of the fields whose names match a name ignoring ASCII case. */
    template <bool Const>
    class FieldIterator {
    public:
        using FieldList = std::conditional_t<Const, const std::vector<Field>, std::vector<Field>>;
        using value_type = std::string;
        using reference = std::conditional_t<Const, const std::string &, std::string &>;
        using pointer = std::conditional_t<Const, const std::string *, std::string *>;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;

        FieldIterator() = default;
        FieldIterator(FieldList *fields, std::string_view name, size_t pos)
                : m_fields(fields)
                , m_name(name)
                , m_pos(pos) {
            skip();
        }

        reference operator*() const {
            return (*m_fields)[m_pos].value;
        }
        pointer operator->() const {
            return &(*m_fields)[m_pos].value;
        }
        FieldIterator &operator++() {
            ++m_pos;
            skip();
            return *this;
        }
        FieldIterator operator++(int) {
            FieldIterator copy = *this;
            ++*this;
            return copy;
        }
        bool operator==(const FieldIterator &other) const {
            return m_pos == other.m_pos;
        }

        /** Index of the field in the list; the list size at the end. */
        size_t index() const {
            return m_pos;
        }
        /** The name searched for (a view the caller of `get_fields` keeps alive). */
        std::string_view name() const {
            return m_name;
        }

    private:
        void skip() {
            while (m_pos < m_fields->size() && !case_insensitive_equals((*m_fields)[m_pos].name, m_name)) {
                ++m_pos;
            }
        }

        FieldList *m_fields = nullptr;
        std::string_view m_name;
        size_t m_pos = 0;
    };

    template <bool Const>
    struct FieldRange {
        FieldIterator<Const> first;
        FieldIterator<Const> last;
        FieldIterator<Const> begin() const {
            return first;
        }
        FieldIterator<Const> end() const {
            return last;
        }
    };

    using iterator = std::vector<Field>::iterator;
    using const_iterator = std::vector<Field>::const_iterator;

    /** Appends a field; never replaces one of the same name. */
    void put_field(std::string name, std::string value);
    /** Value of the first field whose name equals `name` ignoring ASCII case. */
    std::optional<std::string_view> get_field(std::string_view name) const;
    /** As `get_field`, an empty view when no field matches. */
    std::string_view get_field_value(std::string_view name) const;
    bool has_field(std::string_view name) const;
    /** Values of all fields matching `name` ignoring ASCII case, in list order. */
    FieldRange<false> get_fields(std::string_view name);
    FieldRange<true> get_fields(std::string_view name) const;
    /** Removes the field at `pos`; returns the next matching field after it, or the end. */
    FieldIterator<false> erase_field(FieldIterator<false> pos);
    /** Removes every field whose name equals `name` byte for byte; returns how many. */
    size_t remove_field(std::string_view name);

    size_t size() const {
        return m_fields.size();
    }
    iterator begin() {
        return m_fields.begin();
    }
    iterator end() {
        return m_fields.end();
    }
    const_iterator begin() const {
        return m_fields.begin();
    }
    const_iterator end() const {
        return m_fields.end();
    }

    bool has_body() const {
        return m_has_body;
    }
    void set_has_body(bool has_body) {
        m_has_body = has_body;
    }

    /** Moves the field list out (leaving this one empty); the flag is copied. */
    Headers take() {
        Headers out;
        out.m_fields = std::move(m_fields);
        m_fields.clear();
        out.m_has_body = m_has_body;
        return out;
    }

private:
    std::vector<Field> m_fields;
    bool m_has_body = false;
};

class Request;
class Response;

/**
 * Single-pass range of the (name, value) pairs of a message: a request's non-empty
 * pseudo-headers (":method", ":scheme", ":path", ":authority") or a response's ":status"
 * (always), then every field in list order. Views point into the message.
 */
class NameValueRange {
public:
    class iterator {
    public:
        using value_type = NameValue;
        using reference = const NameValue &;
        using pointer = const NameValue *;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;

        iterator() = default;
        reference operator*() const {
            return m_current;
        }
        pointer operator->() const {
            return &m_current;
        }
        iterator &operator++();
        iterator operator++(int) {
            iterator copy = *this;
            ++*this;
            return copy;
        }
        bool operator==(const iterator &other) const {
            return m_stage == other.m_stage && m_pos == other.m_pos;
        }

    private:
        friend class NameValueRange;
        void settle();

        const Request *m_request = nullptr;
        const Response *m_response = nullptr;
        int m_stage = END;
        size_t m_pos = 0;
        NameValue m_current;
    };

    NameValueRange() = default;
    explicit NameValueRange(const Request *request)
            : m_request(request) {
    }
    explicit NameValueRange(const Response *response)
            : m_response(response) {
    }

    iterator begin() const;
    iterator end() const {
        return iterator{};
    }

private:
    // Stages 0 to 3: pseudo-headers of a request (0: ":status" of a response); 4: fields.
    static constexpr int FIELDS = 4;
    static constexpr int END = 5;

    const Request *m_request = nullptr;
    const Response *m_response = nullptr;
};

class Request {
public:
    explicit Request(uint32_t version)
            : m_version(version) {
    }
    Request(uint32_t version, std::string method)
            : m_version(version)
            , m_method(std::move(method)) {
    }
    Request(uint32_t version, std::string method, std::string path)
            : m_version(version)
            , m_method(std::move(method))
            , m_path(std::move(path)) {
    }

    uint32_t version() const {
        return m_version;
    }
    std::string_view method() const {
        return m_method;
    }
    std::string_view path() const {
        return m_path;
    }
    std::string_view scheme() const {
        return m_scheme;
    }
    std::string_view authority() const {
        return m_authority;
    }
    void set_version(uint32_t version) {
        m_version = version;
    }
    void set_method(std::string method) {
        m_method = std::move(method);
    }
    void set_path(std::string path) {
        m_path = std::move(path);
    }
    void set_scheme(std::string scheme) {
        m_scheme = std::move(scheme);
    }
    void set_authority(std::string authority) {
        m_authority = std::move(authority);
    }

    Headers &headers() {
        return m_headers;
    }
    const Headers &headers() const {
        return m_headers;
    }
    /** The field list moved out; the request keeps its `has_body` flag. */
    Headers take_headers() {
        return m_headers.take();
    }
    NameValueRange name_values() const {
        return NameValueRange{this};
    }

private:
    uint32_t m_version;
    std::string m_method;
    std::string m_path;
    std::string m_scheme;
    std::string m_authority;
    Headers m_headers;
};

class Response {
public:
    /** Status 200, empty status text for every version. */
    explicit Response(int32_t version)
            : m_version(version) {
    }
    /** Above 1.1 the status text is the code's decimal text. */
    Response(int32_t version, int32_t status_code)
            : m_version(version) {
        set_status_code(status_code);
    }

    int32_t version() const {
        return m_version;
    }
    void set_version(int32_t version) {
        m_version = version;
    }
    int32_t status_code() const {
        return m_status_code;
    }
    /** Above 1.1 also replaces the status text with the code's decimal text. */
    void set_status_code(int32_t status_code) {
        m_status_code = status_code;
        if (m_version > int32_t(HTTP_1_1)) {
            m_status_string = std::to_string(status_code);
        }
    }
    std::string_view status_string() const {
        return m_status_string;
    }
    void set_status_string(std::string status_string) {
        m_status_string = std::move(status_string);
    }

    Headers &headers() {
        return m_headers;
    }
    const Headers &headers() const {
        return m_headers;
    }
    Headers take_headers() {
        return m_headers.take();
    }
    NameValueRange name_values() const {
        return NameValueRange{this};
    }

private:
    int32_t m_version;
    int32_t m_status_code = 200;
    std::string m_status_string;
    Headers m_headers;
};

/** "name: value" lines joined by CR LF, with CR LF after the last; an empty list gives CR LF. */
std::string format_headers(const Headers &headers);
/** Request line (or first line and pseudo-header lines above 1.1), fields, empty line. */
std::string format_request(const Request &request);
/** Status line, fields, empty line. */
std::string format_response(const Response &response);

/** As the text forms, with credential values (see common/header_redaction.h) hidden: for log lines. */
std::string format_headers_for_log(const Headers &headers);
std::string format_request_for_log(const Request &request);
std::string format_response_for_log(const Response &response);

/**
 * Builds a received request from one (name, value) pair: ":method", ":scheme", ":authority"
 * and ":path" set those members, everything else is appended.
 */
void apply_request_field(Request &request, std::string_view name, std::string_view value);
/**
 * Builds a received response from one pair: ":status" must be decimal digits fitting 32 bits
 * unsigned (false otherwise, the response unchanged); everything else is appended.
 */
bool apply_response_field(Response &response, std::string_view name, std::string_view value);

} // namespace qv::http

template <>
struct fmt::formatter<qv::http::Headers> : fmt::formatter<std::string_view> {
    auto format(const qv::http::Headers &h, fmt::format_context &ctx) const {
        return fmt::formatter<std::string_view>::format(qv::http::format_headers(h), ctx);
    }
};

template <>
struct fmt::formatter<qv::http::Request> : fmt::formatter<std::string_view> {
    auto format(const qv::http::Request &r, fmt::format_context &ctx) const {
        return fmt::formatter<std::string_view>::format(qv::http::format_request(r), ctx);
    }
};

template <>
struct fmt::formatter<qv::http::Response> : fmt::formatter<std::string_view> {
    auto format(const qv::http::Response &r, fmt::format_context &ctx) const {
        return fmt::formatter<std::string_view>::format(qv::http::format_response(r), ctx);
    }
};
