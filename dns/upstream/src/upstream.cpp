/*
 * Holds what the concrete upstreams have in common: error texts, checking of the server URL, a
 * forwarding form of exchange(), and round-trip statistics. init_url_port() turns the address in
 * the options into m_url and m_port under rules that the caller chooses. add_rtt_sample() and
 * average_rtt() share a fixed ring of samples, which gives no average until it has been filled
 * once.
 */
#include "dns/upstream/upstream.h"

#include <array>
#include <charconv>
#include <limits>

namespace qv {

// The position in the table is the numeric error code, so a new DnsError needs its text at the
// matching place. Codes outside the table are reported by number.
std::string ErrorCodeText<dns::DnsError>::operator()(dns::DnsError code) const {
    static constexpr std::array<const char *, 21> TEXTS = {
            "Can't encode request",
            "Can't decode reply",
            "Error encrypting query for server",
            "Error decrypting server reply",
            "Failed to resolve address of DNS server",
            "Error while handshaking to server",
            "Connection should be retried",
            "Packet ID of reply doesn't match request",
            "Request packet too short",
            "Response packet too short",
            "Response was truncated",
            "Nested DNS request failed",
            "CURL request failed",
            "Bad response",
            "Socket error",
            "Couldn't connect to outbound proxy",
            "Connection error",
            "Internal error",
            "Timed out",
            "Shutting down",
            "Upstream exchange error",
    };
    if (size_t(code) < TEXTS.size()) {
        return TEXTS[size_t(code)];
    }
    return fmt::format("Unknown DNS error: {}", int(code));
}

std::string ErrorCodeText<dns::Upstream::InitError>::operator()(dns::Upstream::InitError code) const {
    static constexpr std::array<const char *, 6> TEXTS = {
            "Server name is empty",
            "Bootstrap should not be empty when server IP address is not known",
            "Failed to create bootstrapper",
            "Passed server address is not valid",
            "Failed to initialize SSL context",
            "Failed to initialize system resolver",
    };
    if (size_t(code) < TEXTS.size()) {
        return TEXTS[size_t(code)];
    }
    return fmt::format("Unknown upstream init error: {}", int(code));
}

namespace dns {

static constexpr Millis RTT_INITIAL_SAMPLE{50};

Upstream::Upstream(UpstreamOptions options, const UpstreamFactoryConfig &config)
        : m_options(std::move(options))
        , m_config(config) {
}

// Works on a local URL and stores nothing until each check has passed, so a failed call leaves
// m_url and m_port as they were.
Error<Upstream::InitError> Upstream::init_url_port(
        bool allow_creds, bool allow_path, uint16_t default_port, bool lowercase_host) {
    std::optional<Url> url = Url::parse(m_options.address);
    if (!url.has_value()) {
        return make_error(IE_INVALID_ADDRESS, "Invalid URL");
    }
    if (url->hostname().empty()) {
        return make_error(IE_INVALID_ADDRESS, "Host cannot be empty");
    }
    bool has_user = !url->username().empty();
    bool has_password = !url->password().empty();
    if (allow_creds) {
        // A user name and password must come together or not at all; one without the other is an
        // error even where credentials are allowed.
        if (has_user != has_password) {
            return make_error(IE_INVALID_ADDRESS, "Both username and password should be specified");
        }
    } else if (has_user || has_password) {
        return make_error(IE_INVALID_ADDRESS, "Unexpected credentials");
    }
    std::string path = url->pathname();
    if (!allow_path) {
        // A lone "/" counts as no path, because a URL parser may add it by itself.
        if (!path.empty() && path != "/") {
            return make_error(IE_INVALID_ADDRESS, "Unexpected path");
        }
    } else if (!url->is_special() && path.empty()) {
        url->set_pathname("/");
    }
    if (lowercase_host) {
        std::string host = url->hostname();
        for (char &c : host) {
            if (c >= 'A' && c <= 'Z') {
                c = char(c - 'A' + 'a');
            }
        }
        url->set_hostname(host);
    }
    // The default stands when the URL names no port. from_chars works on a uint16_t, so 65536 is
    // reported as out of range instead of wrapping to 0, and the end check refuses trailing
    // characters.
    uint16_t port = default_port;
    if (std::string port_text = url->port(); !port_text.empty()) {
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (ec != std::errc{} || end != port_text.data() + port_text.size()) {
            return make_error(IE_INVALID_ADDRESS, "Invalid URL");
        }
    }
    m_url = std::move(*url);
    m_port = port;
    return {};
}

coro::Task<ExchangeResult> Upstream::exchange(
        const ldns_pkt *request, const DnsMessageInfo *info, coro::Cancellation * /*cancel*/) {
    // Calls the two-argument form; the cancellation object is not consulted here.
    return exchange(request, info);
}

void Upstream::add_rtt_sample(Millis sample) {
    if (!m_rtt.has_value()) {
        m_rtt.emplace();
        m_rtt->samples.fill(RTT_INITIAL_SAMPLE);
    }
    // count is the total number of samples so far, and its remainder picks the slot. Once the ring
    // is full, each new sample replaces the oldest one.
    m_rtt->samples[m_rtt->count % m_rtt->samples.size()] = sample;
    ++m_rtt->count;
}

std::optional<Millis> Upstream::average_rtt() const {
    // Until count reaches the ring size, some slots still hold the 50 ms filler, which would
    // distort the average.
    if (!m_rtt.has_value() || m_rtt->count < m_rtt->samples.size()) {
        return std::nullopt;
    }
    // Saturated: a sum past the range would wrap to a small or negative average.
    int64_t sum = 0;
    for (Millis s : m_rtt->samples) {
        if (__builtin_add_overflow(sum, s.count(), &sum)) {
            // An addition can overflow only when both operands have the same sign, so the sign of
            // the sample tells which limit was passed.
            sum = s.count() > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
        }
    }
    // The cast keeps the division signed; dividing by the unsigned size would turn a negative sum
    // into a huge positive one.
    return Millis{sum / int64_t(m_rtt->samples.size())};
}

} // namespace dns
} // namespace qv
