#pragma once

#include "common/error.h"
#include "dns/net/coro.h"
#include "dns/net/certificate_verifier.h"
#include "dns/upstream/upstream.h"

namespace qv::dns {

enum UpstreamUtilsError : int32_t {
    UUE_FACTORY_ERROR = 0,
    UUE_EXCHANGE_ERROR = 1,
    UUE_WRONG_ANSWER_COUNT = 2,
};

/**
 * Whether an upstream can be made from `options` and, unless `offline`, whether it answers
 * an A query for "ipv4only.arpa." with at least one record. Blocking: runs the check on a
 * private event loop and thread. A `timeout` of 0 gives 5000 ms per exchange.
 * Errors: UUE_FACTORY_ERROR and UUE_EXCHANGE_ERROR with the failure as cause, UUE_WRONG_ANSWER_COUNT.
 * With `on_cert_verify` the certificates are checked by it, else against the system CA store.
 */
Error<UpstreamUtilsError> test_upstream(const UpstreamOptions &options, Millis timeout, bool ipv6_available,
        const OnCertificateVerificationFn &on_cert_verify, bool offline);

/** The check itself, on `loop`'s thread; the references must stay valid until the task ends. */
coro::Task<Error<UpstreamUtilsError>> test_upstream_internal(EventLoop &loop, const UpstreamOptions &options,
        Millis timeout, bool ipv6_available, const OnCertificateVerificationFn &on_cert_verify, bool offline);

} // namespace qv::dns

template <>
struct qv::ErrorCodeText<qv::dns::UpstreamUtilsError> {
    std::string operator()(qv::dns::UpstreamUtilsError code) const;
};
