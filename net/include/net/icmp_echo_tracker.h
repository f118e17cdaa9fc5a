#pragma once

// Outstanding ICMP echo requests of the tunnel. Requests are registered before they go to an
// upstream, answers are matched against them, and a request left without an answer gets a
// time-out reply (type ICMP_ECHO_TIMEOUT_TYPE) from a sweep timer on the event loop, so that
// the TCP/IP side can release it. Loop thread only.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "common/logger.h"
#include "common/socket_address.h"

struct event;
struct VpnEventLoop;

namespace qv {

/** An echo request taken from the client side. `id` and `seqno` are in the packet's byte order. */
struct IcmpEchoRequest {
    SocketAddress peer; ///< the pinged address, port 0
    uint16_t id;
    uint16_t seqno;
    uint8_t ttl;
    uint16_t data_size; ///< length of the request's IP packet
    SocketAddress source{}; ///< the client that sent it, port 0
};

/** The echo-request event record: the handler writes `result` (0 taken, -1 refused). */
struct IcmpEchoRequestEvent {
    IcmpEchoRequest request;
    int32_t result;
};

/** Type of the reply the tracker makes for a request that timed out. */
inline constexpr uint8_t ICMP_ECHO_TIMEOUT_TYPE = 84;
/** Time-out of a request when the settings give none. */
inline constexpr std::chrono::milliseconds ICMP_ECHO_DEFAULT_TIMEOUT{3000};

/** An answer to an echo request: an echo reply (type 0 / 129), an ICMP error, or a time-out. */
struct IcmpEchoReply {
    SocketAddress peer; ///< who answered: the pinged address, or the router reporting an error
    uint16_t id;
    uint16_t seqno;
    uint8_t type;
    uint8_t code;
    /**
     * The request answered, as (source, peer) of its `IcmpEchoRequest`: written by the tracker
     * when it matches the answer. Unset, the answer is taken to come from the pinged address.
     */
    SocketAddress source{};
    SocketAddress destination{};
};

/** Orders by `id` alone. */
struct IcmpIdLess {
    bool operator()(uint16_t a, uint16_t b) const {
        return a < b;
    }
};
inline bool icmp_id_less(const IcmpEchoRequest &a, const IcmpEchoRequest &b) {
    return a.id < b.id;
}

struct IcmpEchoTrackerSettings {
    VpnEventLoop *event_loop = nullptr;
    /** ICMP_ECHO_DEFAULT_TIMEOUT when absent. */
    std::optional<std::chrono::milliseconds> timeout;
};

class IcmpEchoTracker {
public:
    using ReplyHandler = void (*)(void *arg, const IcmpEchoReply *reply);

    IcmpEchoTracker();
    ~IcmpEchoTracker();
    IcmpEchoTracker(const IcmpEchoTracker &) = delete;
    IcmpEchoTracker &operator=(const IcmpEchoTracker &) = delete;

    /** Stores the settings and the time-out callback; always true. */
    bool init(const IcmpEchoTrackerSettings &settings, ReplyHandler on_reply, void *arg);
    /** Frees the sweep timer and forgets every outstanding request without answering it. */
    void deinit();

    /**
     * @return 0: registered, send it on; 1: a request of the same source, peer, id and seqno is
     *         outstanding, refuse it.
     */
    int register_request(const IcmpEchoRequest &request);
    /**
     * @return 0: matches an outstanding request, which is forgotten, and whose seqno, source and
     *         destination are written into the answer (an echo reply matches by seqno and the
     *         pinged address, an error answers the oldest outstanding request of its id);
     *         1: drop it.
     */
    int register_reply(IcmpEchoReply &reply);

    std::chrono::milliseconds timeout() const {
        return m_timeout;
    }

private:
    struct Pending {
        uint16_t seqno;
        SocketAddress source;
        SocketAddress peer;
        int64_t deadline_ns;
    };

    static void timer_callback(int fd, short what, void *arg);
    void sweep();

    int m_number;
    std::chrono::milliseconds m_timeout = ICMP_ECHO_DEFAULT_TIMEOUT;
    VpnEventLoop *m_loop = nullptr;
    ReplyHandler m_on_reply = nullptr;
    void *m_on_reply_arg = nullptr;
    /** Outstanding requests by id, in registration order. */
    std::map<uint16_t, std::vector<Pending>, IcmpIdLess> m_requests;
    event *m_timer = nullptr;
    Logger m_log{"ICMP"};
};

} // namespace qv
