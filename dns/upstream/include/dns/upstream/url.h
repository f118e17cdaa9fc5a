#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// libcurl's URL handle, declared without curl's headers.
typedef struct Curl_URL CURLU;

namespace qv::dns {

/**
 * An upstream address parsed as a URL (curl's URL API with any scheme allowed, nothing
 * URL-decoded), with the results a browser-style parser gives at the edges the upstreams
 * test: the special schemes (http, https, ws, wss, ftp, file) have a lower-case host, the
 * path "/" when none was written and no port equal to the scheme's default; other schemes
 * keep the host's letter case and an empty path stays empty. IPv6 hosts keep their
 * brackets. User information stays percent-encoded.
 */
class Url {
public:
    /** An empty URL, not valid. */
    Url();
    ~Url();
    Url(const Url &other);
    Url &operator=(const Url &other);
    Url(Url &&other) noexcept;
    Url &operator=(Url &&other) noexcept;

    /** Nothing when the text is not a URL. */
    static std::optional<Url> parse(std::string_view text);

    bool valid() const {
        return m_handle != nullptr;
    }
    /** The scheme in lower case with its colon ("https:"); "" for an empty URL. */
    std::string protocol() const;
    /** The host as written (brackets kept for IPv6); "" when there is none. */
    std::string hostname() const;
    /** The port text when the URL has one (never a special scheme's default port). */
    std::string port() const;
    std::string username() const;
    std::string password() const;
    /** The path, "" when a non-special URL has none. */
    std::string pathname() const;
    /** "?..." or "". */
    std::string search() const;
    /** The whole URL. */
    std::string href() const;

    /** Replaces the host; false when curl refuses it. */
    bool set_hostname(std::string_view host);
    /** Replaces the path. */
    void set_pathname(std::string_view path);

    /** The scheme is one of the special schemes of the URL standard. */
    bool is_special() const;

private:
    struct Deleter {
        void operator()(CURLU *u) const;
    };
    std::unique_ptr<CURLU, Deleter> m_handle;
    bool m_empty_path = false;
};

/** `host` without the square brackets around an IPv6 address. */
std::string_view strip_brackets(std::string_view host);

} // namespace qv::dns
