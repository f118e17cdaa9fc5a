/*
 * Wraps a libcurl URL handle as a copyable value whose parts read much like those of a browser URL
 * object. Parsing normalises the scheme, and for the web schemes also the host and default port;
 * the getters then ask curl for one part at a time. For other schemes a flag beside the handle
 * remembers that no path was written, because curl would report "/" there. Reading the path and
 * writing the whole URL both depend on that flag, so it must change together with the handle.
 */
#include "dns/upstream/url.h"

#include <algorithm>
#include <array>

#include <curl/curl.h>

namespace qv::dns {

namespace {

struct SpecialScheme {
    std::string_view name;
    std::string_view default_port; // empty: none
};

constexpr std::array<SpecialScheme, 6> SPECIAL_SCHEMES = {{
        {"http", "80"},
        {"https", "443"},
        {"ws", "80"},
        {"wss", "443"},
        {"ftp", "21"},
        {"file", ""},
}};

// Matches exactly, so callers lower-case the scheme first. The result points into the constant
// table and stays valid; null means the scheme is not special.
const SpecialScheme *find_special(std::string_view scheme) {
    auto it = std::find_if(SPECIAL_SCHEMES.begin(), SPECIAL_SCHEMES.end(), [&](const SpecialScheme &s) {
        return s.name == scheme;
    });
    return it == SPECIAL_SCHEMES.end() ? nullptr : &*it;
}

std::string ascii_lower(std::string_view text) {
    std::string out{text};
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return out;
}

// An absent part, a curl error and a null handle all come back as an empty string. Curl allocates
// the value, so it is copied and then released with curl_free.
std::string get_part(CURLU *u, CURLUPart part) {
    if (u == nullptr) {
        return {};
    }
    char *value = nullptr;
    if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) {
        return {};
    }
    std::string out{value};
    curl_free(value);
    return out;
}

// The text between "scheme://" and the authority's end is not the path: a URL has a path
// only when the authority is followed by "/".
bool written_without_path(std::string_view text) {
    size_t start = text.find("://");
    if (start == text.npos) {
        return false;
    }
    size_t end = text.find_first_of("/?#", start + 3);
    return end == text.npos || text[end] != '/';
}

} // namespace

void Url::Deleter::operator()(CURLU *u) const {
    curl_url_cleanup(u);
}

Url::Url() = default;
Url::~Url() = default;
Url::Url(Url &&other) noexcept = default;
Url &Url::operator=(Url &&other) noexcept = default;

// Duplicates the handle, so changing one copy leaves the other alone.
Url::Url(const Url &other)
        : m_handle(other.m_handle ? curl_url_dup(other.m_handle.get()) : nullptr)
        , m_empty_path(other.m_empty_path) {
}

Url &Url::operator=(const Url &other) {
    if (this != &other) {
        m_handle.reset(other.m_handle ? curl_url_dup(other.m_handle.get()) : nullptr);
        m_empty_path = other.m_empty_path;
    }
    return *this;
}

std::optional<Url> Url::parse(std::string_view text) {
    Url url;
    url.m_handle.reset(curl_url());
    // Curl takes a C string and would silently cut the text at an embedded NUL, so such text is
    // refused.
    if (!url.m_handle || text.find('\0') != text.npos) {
        return std::nullopt;
    }
    std::string copy{text};
    // The flag admits schemes that curl has no support for, such as "sdns" or "tls".
    if (curl_url_set(url.m_handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    std::string scheme = ascii_lower(get_part(url.m_handle.get(), CURLUPART_SCHEME));
    if (scheme.empty()) {
        return std::nullopt;
    }
    curl_url_set(url.m_handle.get(), CURLUPART_SCHEME, scheme.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (const SpecialScheme *special = find_special(scheme)) {
        std::string host = get_part(url.m_handle.get(), CURLUPART_HOST);
        if (!host.empty()) {
            curl_url_set(url.m_handle.get(), CURLUPART_HOST, ascii_lower(host).c_str(), 0);
        }
        if (!special->default_port.empty() && get_part(url.m_handle.get(), CURLUPART_PORT) == special->default_port) {
            curl_url_set(url.m_handle.get(), CURLUPART_PORT, nullptr, 0);
        }
    } else {
        url.m_empty_path = written_without_path(text);
    }
    return url;
}

std::string Url::protocol() const {
    std::string scheme = get_part(m_handle.get(), CURLUPART_SCHEME);
    return scheme.empty() ? scheme : ascii_lower(scheme) + ":";
}

std::string Url::hostname() const {
    return get_part(m_handle.get(), CURLUPART_HOST);
}

std::string Url::port() const {
    return get_part(m_handle.get(), CURLUPART_PORT);
}

std::string Url::username() const {
    return get_part(m_handle.get(), CURLUPART_USER);
}

std::string Url::password() const {
    return get_part(m_handle.get(), CURLUPART_PASSWORD);
}

std::string Url::pathname() const {
    if (m_empty_path) {
        return {};
    }
    return get_part(m_handle.get(), CURLUPART_PATH);
}

std::string Url::search() const {
    std::string query = get_part(m_handle.get(), CURLUPART_QUERY);
    return query.empty() ? query : "?" + query;
}

std::string Url::href() const {
    std::string text = get_part(m_handle.get(), CURLUPART_URL);
    if (m_empty_path) {
        // curl always writes a path; drop the "/" it put after the authority
        size_t start = text.find("://");
        size_t slash = start == text.npos ? text.npos : text.find('/', start + 3);
        if (slash != text.npos) {
            text.erase(slash, 1);
        }
    }
    return text;
}

bool Url::set_hostname(std::string_view host) {
    std::string copy{host};
    return m_handle && curl_url_set(m_handle.get(), CURLUPART_HOST, copy.c_str(), 0) == CURLUE_OK;
}

void Url::set_pathname(std::string_view path) {
    if (!m_handle) {
        return;
    }
    std::string copy{path};
    curl_url_set(m_handle.get(), CURLUPART_PATH, copy.c_str(), 0);
    // Set for special schemes too, so after an empty path pathname() is empty and href() drops the
    // slash.
    m_empty_path = path.empty();
}

bool Url::is_special() const {
    return find_special(ascii_lower(get_part(m_handle.get(), CURLUPART_SCHEME))) != nullptr;
}

// "[2001:db8::1]" gives "2001:db8::1"; a lone "[" is returned unchanged. The result views the
// caller's characters and must not outlive them.
std::string_view strip_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

} // namespace qv::dns
