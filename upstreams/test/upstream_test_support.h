#pragma once

// A VPN client on a loop thread (optionally inside its own network namespace) with a
// socket manager, and a recorder of an upstream's events.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../net/test/socket_test_utils.h"
#include "net/socket_manager.h"
#include "vpn/server_upstream.h"
#include "vpn/vpn_client.h"

namespace qv::test {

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
                r.events.push_back({what});
                break;
            default:
                r.events.push_back({what});
                break;
            }
        });
        if (self->on_event_hook) {
            self->on_event_hook(what, data);
        }
    }
};

/** Loop thread, socket manager and VPN client; `netns` commands run in a fresh namespace. */
class ClientOnLoop {
public:
    explicit ClientOnLoop(std::optional<std::string> netns = std::nullopt)
            : loop(netns.has_value() ? std::function<bool()>([cmd = *netns] {
                return enter_new_netns(cmd);
            })
                                     : std::function<bool()>{}) {
        if (!loop.ok()) {
            return;
        }
        loop.run([this] {
            network_manager.socket_manager = socket_manager_create();
            client = std::make_unique<VpnClient>(VpnClientParameters{loop.loop(), &network_manager, {}});
        });
    }
    ~ClientOnLoop() {
        if (loop.ok()) {
            loop.run([this] {
                client.reset();
                socket_manager_destroy(network_manager.socket_manager);
            });
        }
    }

    LoopThread loop;
    VpnNetworkManager network_manager{};
    std::unique_ptr<VpnClient> client;
};

} // namespace qv::test
