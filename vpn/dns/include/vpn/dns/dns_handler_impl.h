#pragma once

// The DNS handler: an upstream of the tunnel's DNS flows (UDP, or TCP with 2-byte length
// framing) that routes every query to a local DNS proxy through its DNS client, to the
// server the client addressed through a relay connection of its own listener side (which the
// tunnel sends through the endpoint), or nowhere (kill switch). Answers are written back into
// their flow; answers naming excluded domains teach the exclusion filter their addresses and
// lose their ECH parameters. Core loop only; see src/vpn_dns.md.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/event_loop.h"
#include "common/logger.h"
#include "common/net_utils.h"
#include "vpn/dns/dns_client.h"
#include "vpn/dns/dns_handler.h"
#include "vpn/dns/dns_proxy_accessor.h"
#include "vpn/dns/log_episode.h"
#include "vpn/tunnel_events.h"
#include "vpn/upstream_owner.h"

namespace qv {

class DnsHandlerImpl;

/** The listener side: relay connections towards the server a query was addressed to. */
class DnsRelayListener : public DnsHandlerClientListenerBase {
public:
    explicit DnsRelayListener(DnsHandlerImpl &owner)
            : m_owner(owner) {
    }
    void complete_connect_request(uint64_t id, ClientConnectResult result) override;
    void close_connection(uint64_t id, bool graceful, bool async) override;
    int send(uint64_t id, const uint8_t *data, size_t length) override;
    void turn_read(uint64_t id, bool on) override;
    /** A TCP relay's room is what its flow can still buffer of answers; 8 MiB otherwise. */
    FlowControlInfo flow_control_info(uint64_t id) override;

    ListenerOwner *parent() const {
        return m_parent;
    }
    void raise(ClientEvent what, void *data) const {
        if (m_handler.func != nullptr) {
            m_handler.func(m_handler.arg, what, data);
        }
    }

private:
    DnsHandlerImpl &m_owner;
};

/** The system servers for the IPv4 and the IPv6 system proxy. */
struct SystemDnsServerSets {
    SystemDnsServers ipv4;
    SystemDnsServers ipv6;
};

/**
 * Splits `servers` by address family, each list keeping its order. The IPv6 set gets a main
 * entry whose resolved host is IPv6 or whose text is an IPv6 address (alone or with a port),
 * and the fallback and additional texts that are IPv6 addresses; everything else, texts that
 * are no address (URLs) included, stays in the IPv4 set.
 */
SystemDnsServerSets split_system_dns_servers(SystemDnsServers servers);

/**
 * The servers used when the system has none (build setting VELMORA_DNS_BUILTIN_SYSTEM_SERVERS:
 * two IPv4 addresses, then two IPv6 addresses), as main entries.
 */
SystemDnsServers builtin_system_dns_servers();

/** The local DNS proxies a query may go to. */
enum DnsProxySlot {
    DNS_PROXY_USER = 0,
    DNS_PROXY_SYSTEM = 1,
    DNS_PROXY_SYSTEM_IPV6 = 2,
};

class DnsHandlerImpl : public DnsHandler {
public:
    /** Bytes at most left buffered towards the tunnel per TCP flow and per relay connection. */
    static constexpr size_t MAX_BUFFERED = 131072;
    /** The largest framed DNS message on a TCP flow. */
    static constexpr size_t MAX_FRAMED = 2 + UINT16_MAX;
    /** Queries of one TCP flow at most waiting for a DNS client's answers. */
    static constexpr uint32_t MAX_QUERIES_IN_FLIGHT = 16;
    /** A TCP flow's answers beyond this close it (MAX_BUFFERED and the answers in flight). */
    static constexpr size_t MAX_ANSWERS_BUFFERED = MAX_BUFFERED + MAX_QUERIES_IN_FLIGHT * MAX_FRAMED;
    /** Datagrams at most queued on a relay connection while its read is off (not yet accepted). */
    static constexpr size_t MAX_PENDING_DATAGRAMS = 10;
    static constexpr std::chrono::milliseconds PROXY_CLIENT_TIMEOUT{30000};
    /**
     * Answer bytes at most held by all TCP flows together: a query handed to a DNS client
     * reserves MAX_FRAMED until its answer is known (it came, failed, or the proxy dropped
     * it), and an answer counts until the tunnel takes it. Queries wait in their flows while
     * one more reservation does not fit.
     */
    static constexpr size_t MAX_ANSWER_BYTES_HELD = 16 << 20;
    /**
     * While flows wait for room in that total, the flows whose answers the tunnel has taken no
     * byte of for at least this long are closed, those that took the fewest bytes first, until
     * there is room. A reading app's kernel opens its window in steps, seconds apart for a
     * slow reader: the limit is the DNS proxy's TCP listener's long one.
     */
    static constexpr std::chrono::milliseconds ANSWER_STALL_LIMIT{10000};
    /** How often the flows are looked at for that while some wait. */
    static constexpr std::chrono::milliseconds STALL_CHECK_INTERVAL{500};

    DnsHandlerImpl(int32_t id, DnsHandlerParameters parameters);
    ~DnsHandlerImpl() override;

    // DnsHandler
    /** False (nothing started) without a certificate check. */
    bool initialize(UpstreamOwner *vpn, ListenerOwner *listener_owner, ServerHandler upstream_handler,
            ClientHandler listener_handler) override;
    bool update_parameters(DnsHandlerParameters parameters) override;
    void on_network_change() override;
    void notify_vpn_resolver_connection(uint64_t server_id) override;
    /** Whether the relay connection `client_id` carries the VPN DNS resolver's queries. */
    bool is_vpn_resolver_connection(uint64_t client_id) const override;
    ClientListener *listener_side() override {
        return &m_listener;
    }

    // ServerUpstream
    void deinit() override;
    bool open_session(std::optional<Millis> timeout = std::nullopt) override;
    void close_session() override {
    }
    /** Destinations on port 53 only; CONNECTION_OPENED follows from a loop task. */
    uint64_t open_connection(const TunnelAddressPair *addresses, int protocol,
            std::string_view application_name) override;
    void close_connection(uint64_t id, bool graceful, bool async) override;
    /**
     * Takes everything; -1 for an unknown id. TCP bytes are reported with DATA_SENT from a
     * loop task as their messages are handed on; the messages a flow cannot hand on yet (its
     * DNS client is full, or it has its most queries or answers waiting) stay in its input.
     */
    ssize_t send(uint64_t id, const uint8_t *data, size_t length) override;
    void consume(uint64_t, size_t) override {
    }
    size_t available_to_send(uint64_t) override {
        return SIZE_MAX;
    }
    /** Room towards the client offers the TCP answer bytes the tunnel has not taken yet. */
    void update_flow_control(uint64_t id, FlowControlInfo info) override;
    void do_health_check() override {
    }
    void cancel_health_check() override {
    }
    VpnConnectionStats get_connection_stats() const override {
        return {};
    }
    void on_icmp_request(IcmpEchoRequestEvent &) override {
    }

    /**
     * Points the slot's DNS client at a local proxy's listeners (replacing the client and
     * forgetting its requests), whose request time-out is `proxy_timeout`; false (slot without
     * client) when the client cannot be set up.
     */
    bool start_proxy_client(DnsProxySlot slot, const SocketAddress &tcp, const SocketAddress &udp,
            std::chrono::milliseconds proxy_timeout = dns::DEFAULT_REQUEST_TIMEOUT);
    /** Drops the slot's client and its requests; its proxy keeps running. */
    void stop_proxy_client(DnsProxySlot slot);
    /** The slot's DNS client; null when none. */
    const DnsClient *client(DnsProxySlot slot) const {
        return m_proxies[slot].client.get();
    }
    /** The slot's running proxy; null when none. */
    const DnsProxyAccessor *proxy(DnsProxySlot slot) const {
        const auto &accessor = m_proxies[slot].accessor;
        return accessor != nullptr && accessor->listen_address(true).valid() ? accessor.get() : nullptr;
    }
    /** Answer bytes the TCP flows hold together, reservations included. */
    size_t answer_bytes_held() const {
        return m_held;
    }

private:
    friend class DnsRelayListener;

    /** An answer in a flow's tcp_out: the relay bytes it came from are reported once it is taken. */
    struct AnswerFrame {
        size_t left;
        uint64_t relay;
        size_t credit;
    };
    struct Connection {
        uint64_t id = 0;
        int protocol = 0;
        TunnelAddressPair addresses;
        std::string app_name;
        bool vpn_resolver = false;
        int32_t pending_requests = 0;
        Uint8Vector tcp_in;
        Uint8Vector tcp_out;
        /** Inside SERVER_EVENT_READ of tcp_out; a notice of room then offers the rest again. */
        bool offering = false;
        bool offer_again = false;
        /** Bytes of tcp_out under way in an offer. */
        size_t offered = 0;
        /** tcp_out's answers, front first. */
        std::deque<AnswerFrame> answers;
        // Flow control of TCP flows: a byte taken in `send` is reported with DATA_SENT once its
        // message is handed on (or dropped), or at once while it is after the last complete one.
        /** Offset in the flow's stream of tcp_in's first byte. */
        uint64_t in_offset = 0;
        /** {stream offset of a message in tcp_in, bytes of it already counted}, in order. */
        std::deque<std::pair<uint64_t, size_t>> counted;
        /** Bytes the next upstream task reports. */
        size_t due = 0;
        /** In m_data_sent_pending. */
        bool data_sent_queued = false;
        /** Queries handed to a DNS client and not yet answered or failed. */
        uint32_t in_flight = 0;
        /** Input held until answers are handed to the app (MAX_QUERIES_IN_FLIGHT, MAX_BUFFERED). */
        bool held = false;
        bool resume_queued = false;
        /** Inside route_input: a `send` meanwhile only appends. */
        bool routing = false;
        /** In a queue of waiting flows (a slot's, for its full DNS client, or WAIT_TOTAL). */
        std::optional<uint32_t> waiting;
        /** The queue it is being resumed from: its query does not wait behind that queue's others. */
        std::optional<uint32_t> turn;
        /** Queries handed to a DNS client whose answer is not known yet, each reserving MAX_FRAMED. */
        uint32_t reserved = 0;
        /** Its share of m_held, brought up to date by `settle`. */
        size_t accounted = 0;
        /** Since when the tunnel has taken no byte of its answers, while it has some. */
        std::optional<std::chrono::steady_clock::time_point> stalled_since;
        /** Answer bytes the tunnel has taken over the flow's life. */
        uint64_t taken_total = 0;
        /** It has had an answer from a DNS client. */
        bool answered = false;
        /** Queries the proxy dropped, halved by each answer. */
        uint32_t dropped = 0;
        /** The class of the queue it waits in (see WaitQueue). */
        uint32_t waiting_class = 0;
        /** Holds its most queries or answer bytes: its next query waits in it. */
        bool busy() const {
            return in_flight >= MAX_QUERIES_IN_FLIGHT || tcp_out.size() + offered >= MAX_BUFFERED;
        }
    };
    /** The queue of flows waiting for room in the answer total, after the slots' queues. */
    static constexpr uint32_t WAIT_TOTAL = 3;
    /**
     * Flows waiting for their turn, in classes taken in order: flows whose queries have been
     * answered and none dropped since, flows without history, flows the proxy dropped queries
     * of; each class in the order its flows began to wait.
     */
    struct WaitQueue {
        static constexpr uint32_t CLASSES = 3;
        std::deque<uint64_t> classes[CLASSES];
        bool empty() const {
            return classes[0].empty() && classes[1].empty() && classes[2].empty();
        }
        /** The class of the next flow; only when not empty. */
        uint32_t front_class() const {
            return !classes[0].empty() ? 0 : !classes[1].empty() ? 1 : 2;
        }
        void erase(uint64_t id, uint32_t cls) {
            std::erase(classes[cls], id);
        }
    };
    enum Hold {
        HOLD_NONE,
        /** The message waits in queue `queue`: its DNS client is full, or the answer total is spent. */
        HOLD_QUEUE,
        /** The flow has its most queries or answers waiting. */
        HOLD_FLOW,
    };
    /** Where a message's bytes are reported from (see Connection). */
    struct Credit {
        size_t bytes = 0;
        /** Not handed on: it and the messages after it stay in the flow's input. */
        Hold hold = HOLD_NONE;
        uint32_t queue = DNS_PROXY_USER;
        /** Taken over by a relay connection, which reports it as the tunnel takes its bytes. */
        bool placed = false;
    };
    /** The relay bytes an answer came from: reported to the relay once the app has the answer. */
    struct AnswerCredit {
        uint64_t relay;
        size_t bytes;
    };
    /** A framed query in a relay's tcp_out: its first `skip` bytes were counted before. */
    struct RelayFrame {
        size_t skip;
        size_t credit;
    };
    struct RequestInfo {
        uint64_t id;
        int protocol;
        TunnelAddressPair addresses;
        std::string app_name;
    };
    struct RelayConnection {
        uint64_t id = 0;
        uint64_t upstream_id = 0;
        int protocol = 0;
        bool read_enabled = false;
        /** Its buffer overflowed and a close is on its way: further queries are dropped. */
        bool closing = false;
        Uint8Vector tcp_in;
        Uint8Vector tcp_out;
        /** The flow's bytes behind tcp_out, front first. */
        std::deque<RelayFrame> frames;
        /** Answer bytes the app has and CLIENT_EVENT_DATA_SENT has not reported yet. */
        size_t answers_due = 0;
        /** In m_relay_data_sent_pending. */
        bool data_sent_queued = false;
        /** Took less than offered or had no room: the tunnel waits for CLIENT_EVENT_DATA_SENT. */
        bool starved = false;
        std::vector<Uint8Vector> pending_datagrams;
    };
    struct ProxyClientBinding {
        DnsHandlerImpl *self;
        DnsProxySlot slot;
    };
    struct Request {
        uint64_t flow;
        /** It holds a reservation in its flow's `reserved`. */
        bool reserved;
    };
    struct ProxySlotState {
        std::unique_ptr<DnsProxyAccessor> accessor;
        std::unique_ptr<DnsClient> client;
        /** Wire id of the client -> the flow that asked. */
        std::unordered_map<uint16_t, Request> requests;
        /** TCP flows waiting for the client to have room. */
        WaitQueue waiting;
        /** Failed sends and failed requests since the last success of each. */
        LogEpisode send_failures;
        LogEpisode request_failures;
    };

    static std::string info_text(const RequestInfo &info);

    Connection *find(uint64_t id);
    RelayConnection *find_relay(uint64_t id);
    RequestInfo request_info(const Connection &c) const;
    bool endpoint_session_open() const;

    bool start_dns_proxy();
    bool start_system_dns_proxy();
    /** False when one of the system proxies failed to start. */
    bool restart_system_dns_proxy();
    /** Stops the slot's client and proxy; empties its request table. */
    void stop_proxy(DnsProxySlot slot);
    /** Replaces the slot's proxy and client with new ones; `operation` heads the log lines. */
    bool start_proxy(DnsProxySlot slot, DnsProxyAccessor::Parameters parameters, const char *operation);
    /** Drops (with a warning each) the main servers the kernel routes through this process's own TUN device. */
    void leave_out_servers_through_own_tun(SystemDnsServers &servers);
    void on_dns_change();
    static void dns_changed(void *arg);

    void on_dns_request(const RequestInfo &info, Uint8View message, Credit &credit);
    void send_request(bool system, bool ipv6, bool tcp, uint64_t connection_id, Uint8View message, Credit &credit);
    void on_client_event(DnsProxySlot slot, DnsClientEvent what, void *data);
    static void client_handler(void *arg, DnsClientEvent what, void *data);

    void send_request_as_listener(const RequestInfo &info, Uint8View message, Credit &credit);
    void on_dns_response(uint64_t connection_id, Uint8View answer, AnswerCredit credit = {});
    void send_response(uint64_t connection_id, Uint8View answer, AnswerCredit credit = {});
    bool raise_read(uint64_t connection_id);
    /** The app has `taken` bytes of the flow's tcp_out: its answers' relay bytes are due. */
    void answers_handed(Connection &c, size_t taken);
    /**
     * Hands on the whole messages of flow `id`'s input up to the first that must wait, or only
     * one when it has its turn in queue `one_turn` (the rest then waits at that queue's end).
     * The number handed on.
     */
    size_t route_input(uint64_t id, std::optional<uint32_t> one_turn = std::nullopt);
    /** A held flow whose answers have gone goes on from the upstream task. */
    void maybe_resume(Connection &c);
    /**
     * Goes over the flows waiting in queue `queue` in turn, one query each, while there is
     * room; a flow that finds none keeps its place at the head.
     */
    void resume_waiting(uint32_t queue);
    /** Queues a pass over the waiting flows of `queue`. */
    void room_for(uint32_t queue);
    WaitQueue &queue_of(uint32_t queue) {
        return queue == WAIT_TOTAL ? m_total_waiting : m_proxies[queue].waiting;
    }
    bool has_room(uint32_t queue) const;
    /** The class a flow waits in in `queue`. */
    static uint32_t wait_class(const Connection &c, uint32_t queue);
    /** Brings the flow's share of m_held up to date; `progress`: the tunnel took some of its answers. */
    void settle(Connection &c, bool progress = false);
    /** Takes a flow's share out of m_held as it goes. */
    void release(const Connection &c);
    void schedule_stall_check();
    /** With flows waiting for room in the total, closes the flows stalled longest until there is room. */
    void check_stalls();
    void close_listener_connection_by_upstream_conn_id(uint64_t id);
    void submit_upstream_task();
    void run_upstream_task();
    /** Counts `bytes` of flow `id` as due for DATA_SENT from the upstream task. */
    void report_sent(uint64_t id, size_t bytes);
    /** Relay `relay` had `taken` bytes of its tcp_out taken: its flow's bytes behind them are due. */
    void relay_taken(RelayConnection &relay, size_t taken);
    /** The relay's frames are gone untaken: their flow's bytes are due. */
    void relay_dropped(RelayConnection &relay);

    // The listener side's operations.
    void listener_complete_connect_request(uint64_t id, ClientConnectResult result);
    void listener_close_connection(uint64_t id, bool async);
    int listener_send(uint64_t id, const uint8_t *data, size_t length);
    void listener_turn_read(uint64_t id, bool on);
    bool listener_raise_read(uint64_t id);
    /** A TCP relay's room; none for others. */
    std::optional<FlowControlInfo> listener_flow_control_info(uint64_t id);
    /** Answer bytes of relay `id` are due for CLIENT_EVENT_DATA_SENT from the listener task. */
    void relay_answers_due(uint64_t id, size_t bytes);
    void submit_listener_task();
    void run_listener_task();

    DnsRelayListener m_listener{*this};
    DnsHandlerParameters m_parameters;
    std::optional<uint32_t> m_dns_subscription;
    ProxySlotState m_proxies[3];
    ProxyClientBinding m_bindings[3];

    std::unordered_map<uint64_t, Connection> m_connections;
    std::vector<uint64_t> m_opened_pending;
    std::vector<uint64_t> m_closed_pending;
    std::vector<uint64_t> m_data_sent_pending;
    std::vector<uint64_t> m_resume_pending;
    /** Bits of the slots whose waiting flows the upstream task goes over. */
    uint32_t m_room_pending = 0;
    /** TCP flows waiting for room in MAX_ANSWER_BYTES_HELD, in the order they began to wait (one class). */
    WaitQueue m_total_waiting;
    /** The sum of the flows' `accounted`. */
    size_t m_held = 0;
    /** Flows closed for answers not taken, since the last time none was. */
    LogEpisode m_stall_closes;
    LogEpisode m_unparseable;
    /** UDP queries a relay connection could not take (read off and its queue full, or refused). */
    LogEpisode m_relay_udp_failures;
    /** UDP queries too long for a datagram dropped while the DNS client's TCP queries have no room. */
    LogEpisode m_udp_over_tcp_drops;

    std::unordered_map<uint64_t, RelayConnection> m_relays;
    std::unordered_map<uint64_t, uint64_t> m_upstream_to_listener;
    std::vector<uint64_t> m_relay_closed_pending;
    std::vector<uint64_t> m_relay_read_pending;
    std::vector<uint64_t> m_relay_data_sent_pending;

    Logger m_log{"DNS_HANDLER"};
    event_loop::AutoTaskId m_upstream_task;
    event_loop::AutoTaskId m_listener_task;
    event_loop::AutoTaskId m_stall_check;
};

} // namespace qv
