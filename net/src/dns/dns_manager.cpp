/*
 * Keeps one record of the system's DNS servers and tells subscribers on their own event loops when
 * it is set. dns_manager_set_system_servers() completes and stores the record, then queues a
 * notice for subscribers that have none waiting; run_notice() later calls the callback, which
 * carries no data, so the receiver fetches the record with dns_manager_get_system_servers(). One
 * mutex guards the record and the subscriber table, and callbacks run without it.
 */
#include "net/dns_manager.h"

#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "common/event_loop.h"
#include "common/logger.h"

namespace qv {

namespace {

const Logger g_dns_manager_log{"DNS_MANAGER"};

std::array<SocketAddress, 4> make_public_resolvers() {
    std::array<SocketAddress, 4> out;
    for (size_t i = 0; i < out.size(); ++i) {
        // Port 0 makes these entries comparable with addresses whose port has been cleared.
        out[i] = SocketAddress(utils::PUBLIC_RESOLVER_ADDRESSES[i], 0);
    }
    return out;
}

const std::array<SocketAddress, 4> g_public_resolvers = make_public_resolvers();

// A set pending means that a notice is queued but has not yet started; it is what keeps notices
// from piling up.
struct Subscriber {
    VpnEventLoop *loop;
    DnsManagerCallback callback;
    void *arg;
    event_loop::AutoTaskId pending;
};

// Names the subscriber by id and not by pointer, since the entry may be erased before the task
// runs.
struct Notice {
    DnsManager *manager;
    uint32_t id;
};

} // namespace

class DnsManager {
public:
    std::mutex mutex;
    SystemDnsServers servers;
    uint32_t next_id = 0;
    std::unordered_map<uint32_t, Subscriber> subscribers;
};

namespace {

/**
 * Appends the extra fallbacks when, leaving loopback addresses and our own resolvers aside,
 * nothing usable was given. Texts that are no address (upstream URLs, host names) count as usable.
 */
void prepare_system_servers(SystemDnsServers &servers) {
    std::set<std::string> usable;
    for (const SystemDnsServer &server : servers.main) {
        usable.insert(server.address);
    }
    usable.insert(servers.fallback.begin(), servers.fallback.end());
    for (auto it = usable.begin(); it != usable.end();) {
        SocketAddress addr(*it);
        bool drop = addr.valid() && addr.is_loopback();
        if (!drop && addr.valid()) {
            // The comparison must ignore the port, so one of our resolvers given with port 53 is
            // still recognised.
            addr.set_port(0);
            for (const SocketAddress &builtin : g_public_resolvers) {
                if (builtin == addr) {
                    drop = true;
                    break;
                }
            }
        }
        it = drop ? usable.erase(it) : std::next(it);
    }
    // Both lists must have had entries. One loopback server in main and one of our resolvers in
    // fallback leave usable empty, and the extras are added; with an empty main list nothing is
    // added.
    if (usable.empty() && !servers.main.empty() && !servers.fallback.empty()) {
        QV_LOG_(g_dns_manager_log, LOG_LEVEL_DEBUG,
                "{}: Passed servers contain no servers other than ones of tunnel interface, loopback and Tarsel's, "
                "adding extra fallbacks",
                "prepare_system_servers");
        servers.fallback.insert(servers.fallback.end(), DNS_MANAGER_EXTRA_FALLBACKS.begin(),
                DNS_MANAGER_EXTRA_FALLBACKS.end());
    }
}

void run_notice(void *arg, int64_t) {
    auto *notice = static_cast<Notice *>(arg);
    DnsManager *manager = notice->manager;
    DnsManagerCallback callback;
    void *callback_arg;
    {
        std::unique_lock l(manager->mutex);
        auto it = manager->subscribers.find(notice->id);
        if (it == manager->subscribers.end()) {
            return;
        }
        // Done before the callback, so a record set while the callback runs queues a new notice.
        it->second.pending.release(); // this very task: nothing to cancel
        callback = it->second.callback;
        callback_arg = it->second.arg;
    }
    // The lock is released by now, so the callback may call back into the manager, whose mutex is
    // not recursive.
    if (callback != nullptr) {
        callback(callback_arg);
    }
}

// The only place a Notice is deleted; run_notice() must not free it.
void free_notice(void *arg) {
    delete static_cast<Notice *>(arg);
}

} // namespace

const std::array<SocketAddress, 4> &dns_manager_public_resolvers() {
    return g_public_resolvers;
}

DnsManager *dns_manager_create() {
    return new DnsManager{};
}

void dns_manager_destroy(DnsManager *manager) {
    delete manager;
}

bool dns_manager_set_system_servers(DnsManager *manager, SystemDnsServers servers) {
    std::scoped_lock l(manager->mutex);
    if (Logger::is_enabled(g_dns_manager_log, LOG_LEVEL_DEBUG)) {
        g_dns_manager_log.log(LOG_LEVEL_DEBUG, "{}: {}", "dns_manager_set_system_servers", servers);
    }
    // Runs before the record is stored, so readers see the extras, while the log line above shows
    // the servers as passed.
    prepare_system_servers(servers);
    manager->servers = std::move(servers);
    for (auto &[id, subscriber] : manager->subscribers) {
        if (subscriber.pending.has_value()) {
            continue; // a notice is waiting and will read the newest record
        }
        // Submitted with the mutex held: a loop on another thread waits in run_notice() until
        // pending is assigned and cannot release it too early.
        subscriber.pending = event_loop::submit(subscriber.loop,
                VpnEventLoopTask{new Notice{manager, id}, run_notice, free_notice});
    }
    return true;
}

SystemDnsServers dns_manager_get_system_servers(DnsManager *manager) {
    std::scoped_lock l(manager->mutex);
    return manager->servers;
}

// Queues no notice for a record that is already there; a new subscriber has to fetch that one
// itself.
uint32_t dns_manager_subscribe(DnsManager *manager, VpnEventLoop *loop, DnsManagerCallback callback, void *arg) {
    std::scoped_lock l(manager->mutex);
    uint32_t id = manager->next_id++;
    manager->subscribers.insert_or_assign(id, Subscriber{loop, callback, arg, {}});
    return id;
}

void dns_manager_unsubscribe(DnsManager *manager, uint32_t id) {
    event_loop::AutoTaskId pending;
    {
        std::scoped_lock l(manager->mutex);
        auto it = manager->subscribers.find(id);
        if (it == manager->subscribers.end()) {
            return;
        }
        // Moved out before the erase, which would otherwise destroy the task id, and so cancel the
        // task, under the lock.
        pending = std::move(it->second.pending);
        manager->subscribers.erase(it);
    }
    // Cancelled outside the lock: the finalizer runs on this thread.
}

} // namespace qv
