#include "dns/upstream/upstream_factory.h"

#include <array>
#include <cstring>

#include "common/logger.h"
#include "common/text_utils.h"
#include "dns/upstream/dnscrypt/dnscrypt_upstream.h"
#include "dns/upstream/doh/doh_upstream.h"
#include "dns/upstream/doq/doq_upstream.h"
#include "dns/upstream/dot_upstream.h"
#include "dns/upstream/plain_upstream.h"
#include "dns/upstream/stamp/server_stamp.h"
#include "upstream_factory_internal.h"

namespace qv {

// Indexed by the numeric code, so the texts follow the enum order; an unknown code is reported by
// its number.
std::string ErrorCodeText<dns::UpstreamFactory::UpstreamCreateError>::operator()(
        dns::UpstreamFactory::UpstreamCreateError code) const {
    static constexpr std::array<const char *, 5> TEXTS = {
            "Invalid URL",
            "Invalid DNS stamp",
            "Passed fingerprint is not valid",
            "Error initializing upstream",
            "SystemUpstream is only supported on Apple platforms",
    };
    if (size_t(code) < TEXTS.size()) {
        return TEXTS[size_t(code)];
    }
    return fmt::format("Unknown upstream create error: {}", int(code));
}

namespace dns {

using CreateResult = UpstreamFactory::CreateResult;
using Creator = CreateResult (*)(const UpstreamOptions &, const UpstreamFactoryConfig &, CertFingerprints);

static constexpr Millis DEFAULT_TIMEOUT{5000};

namespace {

// Takes the pins only to fit the Creator signature; plain DNS has no certificate to check them
// against.
CreateResult create_upstream_plain(const UpstreamOptions &options, const UpstreamFactoryConfig &config, CertFingerprints) {
    return UpstreamPtr{std::make_shared<PlainUpstream>(options, config)};
}

CreateResult create_upstream_tls(const UpstreamOptions &options, const UpstreamFactoryConfig &config, CertFingerprints pins) {
    return UpstreamPtr{std::make_shared<DotUpstream>(options, config, std::move(pins))};
}

CreateResult create_upstream_https(const UpstreamOptions &options, const UpstreamFactoryConfig &config, CertFingerprints pins) {
    return UpstreamPtr{std::make_shared<DohUpstream>(options, config, std::move(pins))};
}

CreateResult create_upstream_quic(const UpstreamOptions &options, const UpstreamFactoryConfig &config, CertFingerprints pins) {
    return UpstreamPtr{std::make_shared<DoqUpstream>(options, config, std::move(pins))};
}

// Not a Creator and not in the table: it needs the decoded stamp, so it is reached through
// create_upstream_sdns(). The upstream gets its own copy, since the caller's stamp is a local.
CreateResult create_upstream_dnscrypt(
        const ServerStamp &stamp, const UpstreamOptions &options, const UpstreamFactoryConfig &config) {
    return UpstreamPtr{std::make_shared<DnscryptUpstream>(ServerStamp(stamp), options, config)};
}

struct SchemeRow {
    std::string_view scheme;
    Creator creator;
};

constexpr std::array<SchemeRow, 9> SCHEMES = {{
        {"sdns://", &create_upstream_sdns},
        {"dns://", &create_upstream_plain},
        {"tcp:", &create_upstream_plain},
        {"udp:", &create_upstream_plain},
        {"tls://", &create_upstream_tls},
        {"https://", &create_upstream_https},
        {"h3://", &create_upstream_https},
        {"quic://", &create_upstream_quic},
        {"system://", &create_upstream_system},
}};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i];
        char b = prefix[i];
        if (a >= 'A' && a <= 'Z') {
            a = char(a - 'A' + 'a');
        }
        if (b >= 'A' && b <= 'Z') {
            b = char(b - 'A' + 'a');
        }
        if (a != b) {
            return false;
        }
    }
    return true;
}

std::string_view stamp_proto_name(StampProtoType proto) {
    switch (proto) {
    case SPT_PLAIN:
        return "SPT_PLAIN";
    case SPT_DNSCRYPT:
        return "SPT_DNSCRYPT";
    case SPT_DOH:
        return "SPT_DOH";
    case SPT_TLS:
        return "SPT_TLS";
    case SPT_DOQ:
        return "SPT_DOQ";
    }
    return "";
}

} // namespace

// The factory's private state: its logger and its own copy of the configuration, which the
// constructor may adjust.
struct UpstreamFactory::Impl {
    Logger log{"Upstream factory"};
    UpstreamFactoryConfig config;
};

UpstreamFactory::UpstreamFactory(UpstreamFactoryConfig config)
        : m_impl(std::make_unique<Impl>(Impl{Logger{"Upstream factory"}, config})) {
    // A timeout of 0 means "not set" and becomes 5000 ms. config() returns the adjusted value.
    if (m_impl->config.timeout.count() == 0) {
        m_impl->config.timeout = DEFAULT_TIMEOUT;
    }
}

// Defined here, where Impl is complete, because deleting it through a unique_ptr needs the full
// type.
UpstreamFactory::~UpstreamFactory() = default;

const UpstreamFactoryConfig &UpstreamFactory::config() const {
    return m_impl->config;
}

// One bad entry fails the whole list, so an upstream is not created with some of the requested
// pins silently missing.
Result<CertFingerprints, UpstreamFactory::UpstreamCreateError> parse_fingerprints(const UpstreamOptions &options) {
    CertFingerprints pins;
    pins.reserve(options.fingerprints.size());
    for (const std::string &text : options.fingerprints) {
        std::optional<Uint8Vector> bytes = utils::decode_base64(text, false);
        SpkiSha256Digest digest;
        // a digest holds exactly 32 bytes: a longer value is no SHA-256 pin
        if (!bytes.has_value() || bytes->size() > digest.data.size()) {
            return make_error(UpstreamFactory::UCE_INVALID_FINGERPRINT, fmt::format("Invalid fingerprint: {}", text));
        }
        std::copy(bytes->begin(), bytes->end(), digest.data.begin());
        pins.emplace_back(digest);
    }
    return pins;
}

CreateResult UpstreamFactory::create_upstream(const UpstreamOptions &options) const {
    // The lambda brings the different ways to create or fail down to one result, so that the init
    // step below is written once.
    CreateResult created = [&]() -> CreateResult {
        // An address without "://" goes straight to plain DNS and its fingerprints are not parsed.
        // An invalid fingerprint is therefore an error only for addresses with a scheme.
        if (options.address.find("://") == std::string::npos) {
            return create_upstream_plain(options, m_impl->config, {});
        }
        // A scheme that the table does not know keeps this default and is left to the plain
        // upstream.
        Creator creator = &create_upstream_plain;
        for (const SchemeRow &row : SCHEMES) {
            if (starts_with_nocase(options.address, row.scheme)) {
                creator = row.creator;
                break;
            }
        }
        auto pins = parse_fingerprints(options);
        if (pins.has_error()) {
            return pins.error();
        }
        return creator(options, m_impl->config, std::move(*pins));
    }();
    if (created.has_error()) {
        return created;
    }
    UpstreamPtr upstream = std::move(*created);
    // A failed init() drops the new upstream, and its error is kept as the cause inside the
    // returned one.
    if (auto error = upstream->init()) {
        return make_error(UCE_INIT_FAILED, "", error);
    }
    return upstream;
}

CreateResult create_upstream_system(const UpstreamOptions &, const UpstreamFactoryConfig &, CertFingerprints) {
    return make_error(UpstreamFactory::UCE_SYSTEM_UPSTREAM_UNSUPPORTED, "System resolver is not supported on this platform");
}

// Turns a decoded stamp into options for the matching upstream. Starts from a copy of the caller's
// options, so settings that the stamp says nothing about are kept, and adds the stamp's hashes to
// the pins already in the list.
Result<UpstreamOptions, UpstreamFactory::UpstreamCreateError> sdns_upstream_options(
        const UpstreamOptions &options, const ServerStamp &stamp, CertFingerprints &pins) {
    UpstreamOptions opts = options;
    std::string port_suffix;
    if (!stamp.server_addr_str.empty()) {
        // An address that starts with ':' holds a port but no IP, so resolved_server_ip keeps the
        // caller's value.
        if (stamp.server_addr_str.front() == ':') {
            port_suffix = stamp.server_addr_str;
        } else {
            SocketAddress address(std::string_view{stamp.server_addr_str});
            opts.resolved_server_ip = address.address();
            // Port 0 means that the stamp names none; the URL then has no port and the upstream's
            // default applies.
            if (address.port() != 0) {
                port_suffix = fmt::format(":{}", address.port());
            }
        }
    }
    for (const Uint8Vector &hash : stamp.hashes) {
        TbsCertSha256Digest digest;
        // a hash of another length is no SHA-256 pin
        if (hash.size() != digest.data.size()) {
            return make_error(UpstreamFactory::UCE_INVALID_STAMP,
                    fmt::format("Certificate hash of {} bytes, expected {}", hash.size(), digest.data.size()));
        }
        std::copy(hash.begin(), hash.end(), digest.data.begin());
        pins.emplace_back(digest);
    }
    // "sdns://" + everything up to and including the first "@"
    std::string user_info;
    if (size_t at = options.address.find('@'); at != std::string::npos && at >= 7) {
        user_info = options.address.substr(7, at - 7 + 1);
    }
    switch (stamp.proto) {
    case SPT_PLAIN:
        opts.address = stamp.server_addr_str;
        return opts;
    case SPT_DNSCRYPT:
        return opts;
    case SPT_DOH:
        // Joined in URL order. The user information already ends in '@' and the port suffix starts
        // with ':', so no separators are added, and an empty part leaves no trace. The TLS and
        // QUIC addresses below do not take the user information.
        opts.address = "https://" + user_info + stamp.provider_name + port_suffix + stamp.path;
        return opts;
    case SPT_TLS:
        opts.address = "tls://" + stamp.provider_name + port_suffix;
        return opts;
    case SPT_DOQ:
        opts.address = "quic://" + stamp.provider_name + port_suffix;
        return opts;
    }
    return make_error(UpstreamFactory::UCE_INVALID_STAMP,
            fmt::format("Unknown stamp protocol: {}", stamp_proto_name(stamp.proto)));
}

// Decodes the stamp, lets sdns_upstream_options() rewrite the address and extend the pins, then
// calls the creator for the protocol. It does not call init(); create_upstream() does that for the
// object returned here.
CreateResult create_upstream_sdns(const UpstreamOptions &options, const UpstreamFactoryConfig &config, CertFingerprints pins) {
    ServerStamp::FromStringResult parsed = ServerStamp::from_string(options.address);
    if (parsed.has_error()) {
        return make_error(UpstreamFactory::UCE_INVALID_STAMP, "", parsed.error());
    }
    const ServerStamp &stamp = *parsed;
    auto opts = sdns_upstream_options(options, stamp, pins);
    if (opts.has_error()) {
        return opts.error();
    }
    switch (stamp.proto) {
    case SPT_PLAIN:
        // Plain DNS and DNSCrypt receive no pins; the other three get the caller's pins together
        // with the stamp's hashes.
        return create_upstream_plain(*opts, config, {});
    case SPT_DNSCRYPT:
        return create_upstream_dnscrypt(stamp, *opts, config);
    case SPT_DOH:
        return create_upstream_https(*opts, config, std::move(pins));
    case SPT_TLS:
        return create_upstream_tls(*opts, config, std::move(pins));
    case SPT_DOQ:
        return create_upstream_quic(*opts, config, std::move(pins));
    }
    return make_error(UpstreamFactory::UCE_INVALID_STAMP);
}

} // namespace dns
} // namespace qv
