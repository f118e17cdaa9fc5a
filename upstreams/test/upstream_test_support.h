#pragma once

// An upstream's owner on a loop thread (optionally inside its own network namespace) with a
// socket manager, and a recorder of an upstream's events.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../net/test/socket_test_utils.h"
#include "common/logger.h"
#include "common/memory_buffer.h"
#include "net/socket_manager.h"
#include "vpn/server_upstream.h"
#include "vpn/upstream_owner.h"

namespace qv::test {

// An event that carries no connection keeps NO_CONNECTION_ID, and `error` stays 0 for everything
// but SERVER_EVENT_ERROR.
struct Recorded {
    ServerEvent what;
    uint64_t id = NO_CONNECTION_ID;
    int error = 0;
};

struct Record {
    std::vector<Recorded> events;
    std::string data;
    std::vector<IcmpEchoReply> replies;

    size_t count(ServerEvent what, uint64_t id) const {
        size_t n = 0;
        for (const Recorded &e : events) {
            n += e.what == what && e.id == id;
        }
        return n;
    }
    // Gives the first terminal event of the connection, so if an error with code 5 is followed by
    // a close for the same id, the result is the error with its code. Empty while the connection
    // has not ended.
    std::optional<Recorded> closing(uint64_t id) const {
        for (const Recorded &e : events) {
            if ((e.what == SERVER_EVENT_CONNECTION_CLOSED || e.what == SERVER_EVENT_ERROR) && e.id == id) {
                return e;
            }
        }
        return std::nullopt;
    }
};

/** Records every event; READ takes everything offered unless `take_nothing` is set. */
class Recorder {
public:
    // The handler holds a bare pointer to this recorder, so the recorder must outlive whatever
    // raises events into it.
    ServerHandler handler() {
        return {&Recorder::on_event, this};
    }
    Guarded<Record> record;
    /** Called on the loop thread after an event is recorded. */
    std::function<void(ServerEvent, void *)> on_event_hook;

private:
    static void on_event(void *arg, ServerEvent what, void *data) {
        auto *self = static_cast<Recorder *>(arg);
        self->record.update([&](Record &r) {
            switch (what) {
            case SERVER_EVENT_CONNECTION_OPENED:
            case SERVER_EVENT_CONNECTION_CLOSED:
                r.events.push_back({what, *static_cast<uint64_t *>(data)});
                break;
            case SERVER_EVENT_READ: {
                auto *event = static_cast<ServerReadEvent *>(data);
                // Bytes of all connections go into one string in order of arrival; a test that
                // reads from several at once can't tell them apart here.
                r.data.append(reinterpret_cast<const char *>(event->data), event->length);
                event->result = int(event->length);
                r.events.push_back({what, event->id});
                break;
            }
            case SERVER_EVENT_DATA_SENT:
                r.events.push_back({what, static_cast<ServerDataSentEvent *>(data)->id});
                break;
            case SERVER_EVENT_ERROR: {
                auto *event = static_cast<ServerErrorEvent *>(data);
                r.events.push_back({what, event->id, event->error.code});
                break;
            }
            case SERVER_EVENT_ECHO_REPLY:
                r.replies.push_back(*static_cast<IcmpEchoReply *>(data));
                // Stored without an id, so look for it with `count(SERVER_EVENT_ECHO_REPLY,
                // NO_CONNECTION_ID)`; the default branch stores its events the same way.
                r.events.push_back({what});
                break;
            default:
                r.events.push_back({what});
                break;
            }
        });
        // Runs after the record update has returned, so the hook can use `record` itself. It gets
        // the same `data`, so for a READ of 100 bytes it may replace the result of 100 with
        // another value, though all 100 are already recorded.
        if (self->on_event_hook) {
            self->on_event_hook(what, data);
        }
    }
};

/** What a VPN client without settings gives its upstreams: ids 1, 2, 3..., buffers in memory. */
class TestUpstreamOwner : public UpstreamOwner {
public:
    TestUpstreamOwner(VpnEventLoop *loop, VpnNetworkManager *network_manager)
            : m_loop(loop)
            , m_network_manager(network_manager) {
    }
    virtual ~TestUpstreamOwner() = default;

    VpnEventLoop *event_loop() const override {
        return m_loop;
    }
    VpnNetworkManager *network_manager() const override {
        return m_network_manager;
    }
    SocketManager *socket_manager() const override {
        return m_network_manager != nullptr ? m_network_manager->socket_manager : nullptr;
    }
    // Counted apart from the listener ids, so the same number can be given out once on each side.
    uint64_t new_upstream_connection_id() override {
        return next_upstream_id++;
    }
    uint64_t new_listener_connection_id() override {
        return next_listener_id++;
    }
    std::unique_ptr<DataBuffer> make_buffer(uint64_t) const override {
        return std::make_unique<MemoryBuffer>();
    }
    uint64_t read_threshold() const override {
        return 0;
    }
    void protect_socket(SocketProtectEvent *) override {
    }
    const EndpointUpstreamSettings &upstream_settings() const override {
        return settings;
    }
    const CertVerifyHandler &cert_verify_handler() const override {
        return verify;
    }
    TcpSocketPtr take_handed_off_tcp() override {
        return std::move(handed_off_tcp);
    }
    QuicConnectorPtr take_handed_off_quic() override {
        return std::move(handed_off_quic);
    }
    bool endpoint_connected() const override {
        return connected;
    }
    bool kill_switch_enabled() const override {
        return kill_switch;
    }
    DomainFilter &exclusions() override {
        return filter;
    }

    // Tests change these fields directly. Settings, verify handler and filter are handed out by
    // reference, so a later change is seen through references already taken.
    EndpointUpstreamSettings settings;
    CertVerifyHandler verify{};
    TcpSocketPtr handed_off_tcp;
    QuicConnectorPtr handed_off_quic;
    bool connected = false;
    bool kill_switch = false;
    DomainFilter filter;
    uint64_t next_upstream_id = 1;
    uint64_t next_listener_id = 1;

private:
    VpnEventLoop *m_loop;
    VpnNetworkManager *m_network_manager;
};

/** Loop thread, socket manager and an owner made on the loop by `make`; `netns` commands run in a fresh namespace. */
template <typename Owner>
class OwnerOnLoop {
public:
    using Make = std::unique_ptr<Owner> (*)(VpnEventLoop *loop, VpnNetworkManager *network_manager);

    explicit OwnerOnLoop(Make make, std::optional<std::string> netns = std::nullopt)
            : loop(netns.has_value() ? std::function<bool()>([cmd = *netns] {
                return enter_new_netns(cmd);
            })
                                     : std::function<bool()>{}) {
        // Without a working loop nothing is created and `client` stays null, so check `loop.ok()`
        // before using it.
        if (!loop.ok()) {
            return;
        }
        loop.run([this, make] {
            // Must come before `make`, since the owner may already ask for the socket manager
            // through `network_manager` while it is being built.
            network_manager.socket_manager = socket_manager_create();
            client = make(loop.loop(), &network_manager);
        });
    }
    ~OwnerOnLoop() {
        if (loop.ok()) {
            loop.run([this] {
                // The owner goes first because what it holds may still use the socket manager.
                // Leaving it to member destruction would free it after the manager and off the
                // loop thread.
                client.reset();
                socket_manager_destroy(network_manager.socket_manager);
            });
        }
    }

    LoopThread loop;
    VpnNetworkManager network_manager{};
    std::unique_ptr<Owner> client;
};

/** A test owner on its loop. */
class UpstreamOwnerOnLoop : public OwnerOnLoop<TestUpstreamOwner> {
public:
    explicit UpstreamOwnerOnLoop(std::optional<std::string> netns = std::nullopt)
            : OwnerOnLoop(&make, std::move(netns)) {
    }

private:
    static std::unique_ptr<TestUpstreamOwner> make(VpnEventLoop *loop, VpnNetworkManager *network_manager) {
        return std::make_unique<TestUpstreamOwner>(loop, network_manager);
    }
};

/** Every log line, at debug level, while it lives. */
struct LogCapture {
    // Level and callback belong to the whole process, so two captures must not overlap: the later
    // one takes over the callback, and whichever ends first removes it.
    LogCapture() {
        Logger::set_log_level(LOG_LEVEL_DEBUG);
        Logger::set_callback([this](LogLevel, std::string_view text) {
            lines.update([&](std::vector<std::string> &l) {
                l.emplace_back(text);
            });
        });
    }
    ~LogCapture() {
        // The callback captures `this`, so it is removed before `lines` is destroyed. The level
        // goes to INFO, whatever it was before.
        Logger::set_callback(nullptr);
        Logger::set_log_level(LOG_LEVEL_INFO);
    }
    // The condition looks through the whole list, so a line logged before the call counts too.
    bool wait_for(std::string_view needle) {
        return lines.wait([&](const std::vector<std::string> &l) {
            return count(l, needle) > 0;
        });
    }
    // Counts matching lines, not occurrences: a line holding the needle twice adds 1, and an empty
    // needle matches every line.
    static size_t count(const std::vector<std::string> &l, std::string_view needle) {
        return size_t(std::count_if(l.begin(), l.end(), [&](const std::string &s) {
            return s.find(needle) != s.npos;
        }));
    }
    Guarded<std::vector<std::string>> lines;
};

} // namespace qv::test
