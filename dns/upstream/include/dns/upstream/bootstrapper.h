#pragma once

#include <chrono>
#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/logger.h"
#include "common/socket_address.h"
#include "dns/net/coro.h"
#include "dns/upstream/resolver.h"
#include "dns/upstream/upstream.h"

namespace qv::dns {

/**
 * Resolves one server's host name through all its bootstrap resolvers at once, keeps the
 * first good answer, hands it to every waiter and answers later requests from it until
 * the owner removes the addresses that failed. Loop thread of the configuration's loop.
 */
class Bootstrapper {
public:
    enum BootstrapperError : int32_t {
        BE_NO_RESOLVERS = 0,
        BE_EMPTY_BOOTSTRAP = 1,
        BE_RESOLVE_FAILED = 2,
        BE_TEMPORARILY_DISABLED = 3,
        BE_SHUTTING_DOWN = 4,
    };

    struct Params {
        /** Host name or numeric address, optionally with ":port" (IPv6 in brackets then). */
        std::string_view address_string;
        uint16_t default_port = 0;
        const std::vector<std::string> &bootstrap;
        /** Limit of each resolver query. */
        Millis timeout{0};
        const UpstreamFactoryConfig &upstream_config;
        IfIdVariant outbound_interface;
    };

    struct ResolveResult {
        std::vector<SocketAddress> addresses;
        std::string server_name;
        /** Whole milliseconds from the waiter's request to the answer; 0 for an answer at once. */
        std::chrono::microseconds time_elapsed{0};
        Error<BootstrapperError> error;
    };

    /** Builds the resolvers (never fails; `init()` tells the outcome). */
    explicit Bootstrapper(const Params &params);
    /** Not while a resolution runs or a waiter is queued. */
    Bootstrapper(Bootstrapper &&other) noexcept = default;
    /** Answers every waiter with BE_SHUTTING_DOWN. */
    ~Bootstrapper();

    Bootstrapper(const Bootstrapper &) = delete;
    Bootstrapper &operator=(const Bootstrapper &) = delete;

    /** BE_NO_RESOLVERS unless there is a resolver or the server is a numeric address. */
    Error<BootstrapperError> init();

    /** An answer that needs no network: a numeric server, the stored addresses, or BE_EMPTY_BOOTSTRAP. */
    std::optional<ResolveResult> try_get_ready_result() const;

    /** Awaitable yielding a `ResolveResult`; ready at once when `try_get_ready_result` answers. */
    auto get() {
        struct Awaitable {
            Bootstrapper *self;
            std::optional<ResolveResult> result;
            bool await_ready() {
                result = self->try_get_ready_result();
                return result.has_value();
            }
            void await_suspend(std::coroutine_handle<> h) {
                // The answer may come inside this call: nothing here runs after it.
                self->add_waiter([this, h](ResolveResult r) {
                    result = std::move(r);
                    h.resume();
                });
            }
            ResolveResult await_resume() {
                return std::move(*result);
            }
        };
        return Awaitable{this, std::nullopt};
    }

    /** Forgets every stored copy of `address`; with none left the next `get` resolves again. */
    void remove_resolved(const SocketAddress &address);

    /** "{server name}:{port}" */
    std::string address() const;

private:
    /** Tests only: answers the queued waiters with an answer of their choosing. */
    friend class BootstrapperTestPeer;

    using Clock = std::chrono::steady_clock;
    struct Waiter {
        std::function<void(ResolveResult)> callback;
        Clock::time_point requested;
    };

    void create_resolvers(const Params &params);
    void add_waiter(std::function<void(ResolveResult)> callback);
    coro::Task<void> do_resolve();
    void complete_waiters(const ResolveResult &result);

    Logger m_log{"Bootstrapper"};
    std::string m_server_name;
    uint16_t m_server_port = 0;
    Millis m_timeout{0};
    std::vector<SocketAddress> m_resolved;
    std::vector<std::unique_ptr<Resolver>> m_resolvers;
    std::deque<Waiter> m_waiters;
    Clock::time_point m_resolve_start{};
    std::shared_ptr<bool> m_shutdown_guard;
};

} // namespace qv::dns

template <>
struct qv::ErrorCodeText<qv::dns::Bootstrapper::BootstrapperError> {
    std::string operator()(qv::dns::Bootstrapper::BootstrapperError code) const;
};
