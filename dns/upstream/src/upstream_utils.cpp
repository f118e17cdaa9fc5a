/*
 * Checks that an upstream can be built from its options and, unless the check is offline, that it
 * answers a DNS query. The blocking entry point starts an event loop of its own, runs the check
 * there as a detached coroutine and waits on a promise for the outcome. Each run builds its own
 * verifier and factories; runs share just the query id counter.
 */
#include "dns/upstream/upstream_utils.h"

#include <array>
#include <atomic>
#include <future>

#include "dns/net/event_loop.h"
#include "dns/net/socket_factory.h"
#include "dns/upstream/dns_message.h"
#include "dns/upstream/upstream_factory.h"

namespace qv {

std::string ErrorCodeText<dns::UpstreamUtilsError>::operator()(dns::UpstreamUtilsError code) const {
    // Indexed by the enum's numeric value, so the order must follow its declaration; a value of 3
    // or more gets the fallback text below.
    static constexpr std::array<const char *, 3> TEXTS = {
            "Upstream factory error",
            "Upstream exchange error",
            "DNS upstream returned reply with wrong number of answers",
    };
    if (size_t(code) < TEXTS.size()) {
        return TEXTS[size_t(code)];
    }
    return fmt::format("Unknown upstream check error: {}", int(code));
}

namespace dns {

// Atomic because checks may run on several threads at once; cut to 16 bits, the id after 65535 is
// 0 again.
static std::atomic<uint32_t> g_check_query_id{0};

namespace {

coro::Task<void> deliver(coro::Task<Error<UpstreamUtilsError>> check, std::promise<Error<UpstreamUtilsError>> *promise) {
    Error<UpstreamUtilsError> result = co_await check;
    promise->set_value(std::move(result));
}

std::unique_ptr<CertificateVerifier> make_verifier(const OnCertificateVerificationFn &on_cert_verify) {
    if (on_cert_verify) {
        return std::make_unique<ApplicationVerifier>(on_cert_verify);
    }
    return std::make_unique<DefaultVerifier>();
}

} // namespace

coro::Task<Error<UpstreamUtilsError>> test_upstream_internal(EventLoop &loop, const UpstreamOptions &options,
        Millis timeout, bool ipv6_available, const OnCertificateVerificationFn &on_cert_verify, bool offline) {
    co_await loop.co_submit();

    auto socket_factory = std::make_unique<SocketFactory>(
            SocketFactory::Parameters{loop, nullptr, nullptr, make_verifier(on_cert_verify), true, {}});
    auto factory = std::make_unique<UpstreamFactory>(
            UpstreamFactoryConfig{loop, socket_factory.get(), ipv6_available, false, timeout});
    UpstreamFactory::CreateResult created = factory->create_upstream(options);
    if (created.has_error()) {
        co_return make_error(UUE_FACTORY_ERROR, "", created.error());
    }
    UpstreamPtr upstream = std::move(*created);
    // An offline check ends here: options the factory accepts count as success, and no query is
    // sent.
    if (offline) {
        co_return Error<UpstreamUtilsError>{};
    }

    ldns_pkt_ptr query = message::make_query("ipv4only.arpa.", message::QT_A, uint16_t(g_check_query_id.fetch_add(1)));
    ExchangeResult reply = co_await upstream->exchange(query.get(), nullptr);
    Error<UpstreamUtilsError> result;
    if (reply.has_error()) {
        result = make_error(UUE_EXCHANGE_ERROR, "", reply.error());
    } else if (message::answer_count(reply->get()) == 0) {
        result = make_error(UUE_WRONG_ANSWER_COUNT);
    }
    // Released in dependency order while the loop still runs: the factory was given a raw pointer
    // to the socket factory, which therefore goes last.
    query.reset();
    if (reply.has_value()) {
        reply->reset();
    }
    upstream.reset();
    factory.reset();
    socket_factory.reset();
    co_return result;
}

Error<UpstreamUtilsError> test_upstream(const UpstreamOptions &options, Millis timeout, bool ipv6_available,
        const OnCertificateVerificationFn &on_cert_verify, bool offline) {
    EventLoopPtr loop = EventLoop::create();
    loop->start();
    std::promise<Error<UpstreamUtilsError>> promise;
    std::future<Error<UpstreamUtilsError>> future = promise.get_future();
    coro::run_detached(deliver(
            test_upstream_internal(*loop, options, timeout, ipv6_available, on_cert_verify, offline), &promise));
    // Blocks until deliver() sets the promise. The coroutine needs the running loop and the
    // promise on this stack, so stopping must come after.
    Error<UpstreamUtilsError> result = future.get();
    loop->stop();
    loop->join();
    return result;
}

} // namespace dns
} // namespace qv
