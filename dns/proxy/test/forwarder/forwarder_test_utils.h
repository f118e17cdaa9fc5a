#pragma once

// Helpers of the forwarder tests: a forwarder on its own loop with recorded events, queries
// and answers in wire form.

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "../../upstream/test/upstream_test_utils.h"
#include "dns/proxy/forwarder/dns_forwarder.h"
#include "dns/upstream/dns_message.h"
#include "forwarder/forwarder_internal.h"

namespace qv::dns {
/** What the forwarder tests read of a forwarder's insides; only on its loop thread. */
class DnsForwarderTestPeer {
public:
    static ResponseCache &cache(DnsForwarder &f) {
        return f.m_cache;
    }
    static bool has_dns64_prefixes(DnsForwarder &f) {
        return f.m_dns64_state != nullptr && !f.m_dns64_state->prefixes.empty();
    }
    static EventLoopPtr loop_of(DnsForwarder &f) {
        return f.m_loop;
    }
    static size_t refreshes_in_flight(DnsForwarder &f) {
        return f.m_refreshing.size();
    }
    /** Request handlings and upstream exchanges not ended; read it after the loop has ended. */
    static std::shared_ptr<size_t> pending_work(DnsForwarder &f) {
        return f.m_pending_work;
    }
    static std::optional<Millis> average_rtt(DnsForwarder &f, size_t upstream) {
        return f.m_upstreams.at(upstream)->average_rtt();
    }
};
} // namespace qv::dns

namespace qv::dns::test {

inline constexpr uint16_t QT_SVCB = 64;

inline ldns_pkt_ptr decoded(const Uint8Vector &wire) {
    return message::try_decode(Uint8View{wire.data(), wire.size()});
}

/** A query in wire form: `name` of `type`, recursion desired. */
inline Uint8Vector query_wire(std::string_view name, uint16_t type = message::QT_A, uint16_t id = 0x4d4d) {
    ldns_pkt_ptr query = message::make_query(name, message::QueryType(type), id);
    return wire_of(query.get());
}

/** The events reported through `on_request_processed`, from the loop thread. */
class EventLog {
public:
    void add(const QueryProcessedEvent &event) {
        std::scoped_lock l(m_mutex);
        m_events.push_back(event);
    }
    std::vector<QueryProcessedEvent> events() {
        std::scoped_lock l(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<QueryProcessedEvent> m_events;
};

/**
 * A forwarder set up on the test's thread before its loop starts, as the proxy module
 * does; deinitialised and destroyed on the loop thread at the end.
 */
class ForwarderEnv {
public:
    ForwarderEnv()
            : settings(DnsProxySettings::get_default()) {
        settings.upstream_timeout = Millis{5000};
        events.on_request_processed = [log = event_log](const QueryProcessedEvent &event) {
            log->add(event);
        };
    }
    ~ForwarderEnv() {
        stop();
    }

    /** `init` on this thread, then the loop starts; the error as `init` returned it. */
    Error<DnsProxyInitError> start() {
        m_loop = EventLoop::create();
        forwarder = std::make_unique<DnsForwarder>();
        if (filter_manager != nullptr) {
            EXPECT_TRUE(filter_manager->init(settings).first);
        }
        Error<DnsProxyInitError> error = forwarder->init(m_loop, settings, events, filter_manager);
        m_loop->start();
        return error;
    }

    /** Runs `fn` on the loop thread and waits for it. */
    template <typename F>
    auto run(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto future = task->get_future();
        m_loop->submit([task] {
            (*task)();
        });
        return future.get();
    }

    /** Starts the handling of one message from this thread; the future gets the answer. */
    std::future<Uint8Vector> send(Uint8Vector message, std::optional<DnsMessageInfo> info = std::nullopt) {
        auto promise = std::make_shared<std::promise<Uint8Vector>>();
        std::future<Uint8Vector> future = promise->get_future();
        coro::run_detached(deliver(forwarder->handle_message(Uint8View{message.data(), message.size()}, info ? &*info : nullptr), promise));
        return future;
    }

    /** The answer to one message (empty: none). */
    Uint8Vector handle(Uint8Vector message, std::optional<DnsMessageInfo> info = std::nullopt) {
        std::future<Uint8Vector> future = send(std::move(message), std::move(info));
        if (future.wait_for(WAIT_LIMIT) != std::future_status::ready) {
            ADD_FAILURE() << "no result";
            std::abort();
        }
        return future.get();
    }

    /** Ends the forwarder on its loop, then the loop. */
    void stop() {
        if (m_loop == nullptr) {
            return;
        }
        run([this] {
            if (forwarder != nullptr) {
                forwarder->deinit();
            }
            forwarder.reset();
            if (filter_manager != nullptr) {
                filter_manager->deinit();
            }
        });
        m_loop->submit([loop = m_loop.get()] {
            loop->stop();
        });
        m_loop->join();
        m_loop.reset();
    }

    EventLoop &loop() {
        return *m_loop;
    }

    DnsProxySettings settings;
    DnsProxyEvents events;
    std::shared_ptr<DnsFilterManager> filter_manager = std::make_shared<DnsFilterManager>();
    std::shared_ptr<EventLog> event_log = std::make_shared<EventLog>();
    std::unique_ptr<DnsForwarder> forwarder;

private:
    static coro::Task<void> deliver(coro::Task<Uint8Vector> task, std::shared_ptr<std::promise<Uint8Vector>> promise) {
        promise->set_value(co_await task);
    }

    EventLoopPtr m_loop;
};

inline UpstreamOptions upstream_at(std::string address, int32_t id) {
    UpstreamOptions options;
    options.address = std::move(address);
    options.id = id;
    return options;
}

inline uint8_t rcode_of(const Uint8Vector &answer) {
    return answer.size() >= 4 ? answer[3] & 0x0f : 0xff;
}

/** The A and AAAA addresses of an answer in wire form. */
inline std::vector<std::string> addresses_in(const Uint8Vector &answer) {
    std::vector<std::string> out;
    ldns_pkt_ptr pkt = message::try_decode(Uint8View{answer.data(), answer.size()});
    if (pkt == nullptr) {
        return out;
    }
    for (const auto &a : message::answer_addresses(pkt.get())) {
        out.push_back(a.text);
    }
    return out;
}

} // namespace qv::dns::test
