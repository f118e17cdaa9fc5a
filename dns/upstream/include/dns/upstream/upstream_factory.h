#pragma once

#include <memory>

#include "common/error.h"
#include "dns/net/certificate_verifier.h"
#include "dns/upstream/upstream.h"

namespace qv::dns {

/**
 * Makes upstreams from address texts: picks the protocol by scheme ("sdns://", "dns://",
 * "tcp:", "udp:", "tls://", "https://", "h3://", "quic://", "system://", letter case
 * ignored; anything else and texts without "://" are plain DNS), parses the pins, builds
 * the upstream and runs its `init()`. Loop thread of `config.loop`.
 */
class UpstreamFactory {
public:
    enum UpstreamCreateError : int32_t {
        UCE_INVALID_URL = 0,
        UCE_INVALID_STAMP = 1,
        UCE_INVALID_FINGERPRINT = 2,
        UCE_INIT_FAILED = 3,
        UCE_SYSTEM_UPSTREAM_UNSUPPORTED = 4,
    };
    using CreateResult = Result<UpstreamPtr, UpstreamCreateError>;

    /** A `timeout` of 0 is stored as 5000 ms. */
    explicit UpstreamFactory(UpstreamFactoryConfig config);
    ~UpstreamFactory();

    UpstreamFactory(const UpstreamFactory &) = delete;
    UpstreamFactory &operator=(const UpstreamFactory &) = delete;

    /**
     * A new initialised upstream. Errors: UCE_INVALID_FINGERPRINT, UCE_INVALID_STAMP,
     * UCE_SYSTEM_UPSTREAM_UNSUPPORTED, UCE_INIT_FAILED (the `init()` error as its cause; also
     * for a protocol this build does not include yet).
     */
    CreateResult create_upstream(const UpstreamOptions &options) const;

    const UpstreamFactoryConfig &config() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

/**
 * The options' pins: each the standard base64 of a digest (padding optional). A text that
 * does not decode, or decodes to more than 32 bytes, fails with UCE_INVALID_FINGERPRINT
 * "Invalid fingerprint: {}"; a shorter value leaves the rest of the digest zero.
 */
Result<CertFingerprints, UpstreamFactory::UpstreamCreateError> parse_fingerprints(const UpstreamOptions &options);

/** One creator per protocol: (options, configuration, pins) to an upstream not yet initialised. */
UpstreamFactory::CreateResult create_upstream_sdns(
        const UpstreamOptions &options, const UpstreamFactoryConfig &config, CertFingerprints pins);
UpstreamFactory::CreateResult create_upstream_system(
        const UpstreamOptions &options, const UpstreamFactoryConfig &config, CertFingerprints pins);

} // namespace qv::dns

template <>
struct qv::ErrorCodeText<qv::dns::UpstreamFactory::UpstreamCreateError> {
    std::string operator()(qv::dns::UpstreamFactory::UpstreamCreateError code) const;
};
