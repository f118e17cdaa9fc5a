/*
 * Runs time-out callbacks from one shared libevent timer and finishes closing connections that
 * still have output to send. Each tick calls all registrations with the current time, and they
 * judge their own deadlines. A deferred connection is flushed, gets a FIN and is read until the
 * peer closes; an error, a stalled write or its deadline ends it sooner. That deadline is checked
 * by sweep, which is itself a registration on the shared timer, present while closes are pending.
 */
#include "net/socket_manager.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include "common/event_loop.h"
#include "socket_manager_internal.h"

namespace qv {

namespace {

// Passed on as a time-out, so sweep runs at least each 7500 ms, a quarter of this. A close due
// after 30 seconds is thus given up after roughly 30 to 37.5 seconds.
constexpr uint32_t SWEEP_PERIOD_MS = 30000;
constexpr int DEFERRED_WRITE_TIMEOUT_SEC = 30;
constexpr int DEFERRED_CLOSE_TIMEOUT_SEC = 30;

struct Registration {
    SocketManagerTimerCallback callback;
    void *arg;
};

struct EventDeleter {
    void operator()(event *ev) const {
        event_free(ev);
    }
};

// Exists only while something is registered. min_timeout_ms is not raised when a registration is
// cancelled, so the timer keeps its fastest period until the whole part is dropped.
struct DeadlinePart {
    std::unique_ptr<event, EventDeleter> timer;
    uint32_t min_timeout_ms = 0;
    uint32_t period_ms = 0;
    int32_t next_id = 0;
    std::map<int32_t, Registration> registrations;
};

// Owned by the manager's deferred map, and in turn responsible for freeing bev. bottom_output_cb
// holds a raw pointer to it, so that callback must be removed before the record is destroyed.
struct DeferredClose {
    SocketManager *manager;
    bufferevent *bev;
    /** The socket layer at the bottom of `bev` (itself unless `bev` is a filter). */
    bufferevent *bottom;
    bool write_shut = false;
    bool eof_seen = false;
};

using Deadline = std::pair<int64_t, int64_t>; // seconds, microseconds

} // namespace

struct SocketManager {
    std::unique_ptr<DeadlinePart> deadlines;
    /** Bumped whenever the deadline part is made anew, so a tick can tell reused ids apart. */
    uint64_t deadline_generation = 0;

    // Each descriptor here has an entry in close_deadlines, which is ordered by time so that sweep
    // can stop at the first one not yet due. The two are changed together.
    std::unordered_map<evutil_socket_t, std::unique_ptr<DeferredClose>> deferred;
    std::multimap<Deadline, evutil_socket_t> close_deadlines;
    std::optional<int32_t> sweep_id;

    SocketManagerClock clock = nullptr;
    void *clock_arg = nullptr;
};

namespace {

// Deadlines are set and checked through this one function, so both sides use the same clock.
timeval now_of(const SocketManager *manager, event_base *base) {
    if (manager->clock != nullptr) {
        return manager->clock(manager->clock_arg);
    }
    timeval now{};
    event_base_gettimeofday_cached(base, &now);
    return now;
}

void tick(evutil_socket_t, short, void *arg) {
    auto *manager = static_cast<SocketManager *>(arg);
    if (manager->deadlines == nullptr) {
        return;
    }
    timeval now = now_of(manager, event_get_base(manager->deadlines->timer.get()));

    uint64_t generation = manager->deadline_generation;
    // The ids are copied because callbacks may add or remove registrations, which would upset
    // iteration over the map. One added during a tick waits for the next.
    std::vector<int32_t> ids;
    ids.reserve(manager->deadlines->registrations.size());
    for (const auto &[id, reg] : manager->deadlines->registrations) {
        ids.push_back(id);
    }
    for (int32_t id : ids) {
        // A callback may cancel everything, or cancel everything and register anew.
        if (manager->deadlines == nullptr || manager->deadline_generation != generation) {
            return;
        }
        auto it = manager->deadlines->registrations.find(id);
        // Cancelled by a callback earlier in this tick.
        if (it == manager->deadlines->registrations.end()) {
            continue;
        }
        // Copied because the callback may cancel itself and so destroy the map entry.
        Registration reg = it->second;
        reg.callback(reg.arg, now.tv_sec, now.tv_usec);
    }
}

// Returns an id of 0 or more, or -1 on failure. The base matters only when the timer is first
// made; later registrations run on that same loop until the part is dropped.
int32_t schedule_on_base(SocketManager *manager, event_base *base, uint32_t timeout_ms,
        SocketManagerTimerCallback callback, void *arg) {
    if (manager->deadlines == nullptr) {
        if (base == nullptr) {
            return -1;
        }
        auto part = std::make_unique<DeadlinePart>();
        part->timer.reset(event_new(base, -1, EV_PERSIST, tick, manager));
        if (part->timer == nullptr) {
            return -1;
        }
        manager->deadlines = std::move(part);
        ++manager->deadline_generation;
    }
    DeadlinePart &part = *manager->deadlines;
    // Zero means the timer is not armed yet. A first time-out of 30000 ms gives a period of 7500
    // ms, a second of 2000 ms shortens it to 500 ms, and a third of 10000 ms leaves it there.
    if (part.min_timeout_ms == 0 || timeout_ms < part.min_timeout_ms) {
        // A time-out under 4 ms would give a zero period, which makes the timer spin.
        uint32_t period_ms = std::max<uint32_t>(timeout_ms / 4, 1);
        timeval period{static_cast<time_t>(period_ms / 1000), static_cast<suseconds_t>((period_ms % 1000) * 1000)};
        if (event_del(part.timer.get()) != 0 || event_add(part.timer.get(), &period) != 0) {
            // A part just made for this call has no registrations and must not remain without one.
            if (part.registrations.empty()) {
                manager->deadlines.reset();
            }
            return -1;
        }
        part.min_timeout_ms = timeout_ms;
        part.period_ms = period_ms;
    }
    // Ids stay non-negative (-1 is the failure) and, after a wrap, skip those still held.
    int32_t id = part.next_id;
    while (part.registrations.count(id) != 0) {
        id = id == INT32_MAX ? 0 : id + 1;
    }
    part.next_id = id == INT32_MAX ? 0 : id + 1;
    part.registrations.emplace(id, Registration{callback, arg});
    return id;
}

void erase_registration(SocketManager *manager, int32_t id) {
    if (manager->deadlines == nullptr) {
        return;
    }
    manager->deadlines->registrations.erase(id);
    // Dropping the part frees the timer, so an idle manager causes no wake-ups.
    if (manager->deadlines->registrations.empty()) {
        manager->deadlines.reset();
    }
}

void clear_deferred(SocketManager *manager);
void bottom_output_cb(evbuffer *buf, const evbuffer_cb_info *info, void *arg);

// Ends one deferred close, whether it finished, failed or ran out of time. The record leaves the
// map first but is kept alive locally, since it is still needed to detach the callback and free
// the bufferevent.
void free_record(SocketManager *manager, evutil_socket_t fd) {
    auto it = manager->deferred.find(fd);
    if (it == manager->deferred.end()) {
        return;
    }
    std::unique_ptr<DeferredClose> record = std::move(it->second);
    manager->deferred.erase(it);
    // The multimap is keyed by time, so finding a descriptor takes a full pass.
    for (auto d = manager->close_deadlines.begin(); d != manager->close_deadlines.end();) {
        d = (d->second == fd) ? manager->close_deadlines.erase(d) : std::next(d);
    }
    if (record->bottom != record->bev) {
        evbuffer_remove_cb(bufferevent_get_output(record->bottom), bottom_output_cb, record.get());
    }
    bufferevent_free(record->bev);
    // With the last close gone this only unregisters sweep.
    if (manager->deferred.empty()) {
        clear_deferred(manager);
    }
}

// With filters stacked, unsent bytes can sit in any layer, so each output buffer down to the
// socket has to be empty.
bool output_empty(const DeferredClose &record) {
    for (bufferevent *layer = record.bev; layer != nullptr; layer = bufferevent_get_underlying(layer)) {
        if (evbuffer_get_length(bufferevent_get_output(layer)) != 0) {
            return false;
        }
    }
    return true;
}

/**
 * Everything has been handed to the kernel: send FIN. The descriptor stays open, reading and
 * discarding, until the peer closes too: closing a socket whose receive queue holds data, or
 * that gets data after the close, makes the kernel reset the connection and throw away what
 * the peer has not read yet.
 */
void on_drained(DeferredClose *record) {
    // Several callbacks can report the drained state; the flag makes sure that the FIN is sent
    // once.
    if (!record->write_shut) {
        record->write_shut = true;
        shutdown(bufferevent_getfd(record->bev), SHUT_WR);
    }
    // The peer had finished before us, so nothing is left to wait for. The record is gone after
    // this call, and callers must not use it again.
    if (record->eof_seen) {
        free_record(record->manager, bufferevent_getfd(record->bev));
    }
}

void deferred_read_cb(bufferevent *bev, void *) {
    evbuffer *input = bufferevent_get_input(bev);
    evbuffer_drain(input, evbuffer_get_length(input));
}

void deferred_write_cb(bufferevent *bev, void *arg) {
    auto *manager = static_cast<SocketManager *>(arg);
    auto it = manager->deferred.find(bufferevent_getfd(bev));
    // The callback speaks for the top layer only; a lower one may still hold data, in which case
    // bottom_output_cb notices the final drain.
    if (it != manager->deferred.end() && output_empty(*it->second)) {
        on_drained(it->second.get());
    }
}

void bottom_output_cb(evbuffer *buf, const evbuffer_cb_info *info, void *arg) {
    auto *record = static_cast<DeferredClose *>(arg);
    // Reacts to removals only: bytes being added to the socket layer are not a drain.
    if (info->n_deleted > 0 && evbuffer_get_length(buf) == 0 && output_empty(*record)) {
        on_drained(record);
    }
}

void deferred_event_cb(bufferevent *bev, short what, void *arg) {
    auto *manager = static_cast<SocketManager *>(arg);
    evutil_socket_t fd = bufferevent_getfd(bev);
    auto it = manager->deferred.find(fd);
    if (it == manager->deferred.end()) {
        return;
    }
    DeferredClose *record = it->second.get();
    // Holds only for an EOF that arrives before our FIN. An EOF after it means both directions are
    // closed, and that case, like errors and the write time-out, goes on to free the record.
    if ((what & BEV_EVENT_EOF) && !(what & BEV_EVENT_ERROR) && !record->write_shut) {
        // A peer that closed its sending side may still be reading what we send.
        record->eof_seen = true;
        bufferevent_disable(bev, EV_READ);
        return;
    }
    free_record(manager, fd);
}

// Takes the time from now_of rather than from its arguments.
void sweep(void *arg, int64_t, int64_t) {
    auto *manager = static_cast<SocketManager *>(arg);
    if (manager->deferred.empty()) {
        clear_deferred(manager);
        return;
    }
    timeval now = now_of(manager, bufferevent_get_base(manager->deferred.begin()->second->bev));
    Deadline limit{now.tv_sec, now.tv_usec};
    // Collected first because free_record erases from close_deadlines. The limit itself counts as
    // expired.
    std::vector<evutil_socket_t> expired;
    for (auto it = manager->close_deadlines.begin(); it != manager->close_deadlines.end() && it->first <= limit;
            ++it) {
        expired.push_back(it->second);
    }
    for (evutil_socket_t fd : expired) {
        if (manager->deferred.empty()) {
            break;
        }
        free_record(manager, fd);
    }
}

// Drops the remaining closes along with their unsent data and unregisters sweep. The records are
// moved out first, so the manager's map is already empty while the bufferevents are being freed.
void clear_deferred(SocketManager *manager) {
    auto records = std::move(manager->deferred);
    manager->deferred.clear();
    manager->close_deadlines.clear();
    for (auto &[fd, record] : records) {
        if (record->bottom != record->bev) {
            evbuffer_remove_cb(bufferevent_get_output(record->bottom), bottom_output_cb, record.get());
        }
        bufferevent_free(record->bev);
    }
    if (manager->sweep_id.has_value()) {
        int32_t id = *manager->sweep_id;
        manager->sweep_id.reset();
        // Goes straight to the registrations, since socket_manager_cancel refuses the sweep's id.
        erase_registration(manager, id);
    }
}

} // namespace

SocketManager *socket_manager_create() {
    return new SocketManager{};
}

void socket_manager_destroy(SocketManager *manager) {
    if (manager == nullptr) {
        return;
    }
    socket_manager_stop(manager);
    delete manager;
}

int32_t socket_manager_schedule(SocketManager *manager, VpnEventLoop *loop, uint32_t timeout_ms,
        SocketManagerTimerCallback callback, void *arg) {
    return schedule_on_base(manager, vpn_event_loop_get_base(loop), timeout_ms, callback, arg);
}

void socket_manager_cancel(SocketManager *manager, int32_t id) {
    // Ids start again at 0 with every new deadline part, so a caller whose registration went
    // with a stop may hold the sweep's id: the give-up of the deferred closes must not go.
    if (manager->sweep_id == id) {
        return;
    }
    erase_registration(manager, id);
}

// On true the manager owns the bufferevent and the caller must not use it again. On false the
// sweep could not be scheduled and the bufferevent stays with the caller, untouched, which is why
// this step comes first.
bool socket_manager_defer_close(SocketManager *manager, bufferevent *bev) {
    if (!manager->sweep_id.has_value()) {
        int32_t id = schedule_on_base(manager, bufferevent_get_base(bev), SWEEP_PERIOD_MS, sweep, manager);
        if (id < 0) {
            return false;
        }
        manager->sweep_id = id;
    }

    evutil_socket_t fd = bufferevent_getfd(bev);
    if (manager->deferred.count(fd) != 0) {
        // The descriptor belongs to the first record: free this bufferevent without closing it.
        bufferevent_setfd(bev, -1);
        bufferevent_free(bev);
        return true;
    }

    timeval write_timeout{DEFERRED_WRITE_TIMEOUT_SEC, 0};
    // A write that makes no progress for 30 seconds raises a time-out event, and deferred_event_cb
    // frees the record.
    bufferevent_set_timeouts(bev, nullptr, &write_timeout);
    // A low mark of 0 calls the write callback once the output is empty; a high read mark of 0
    // means no limit, so reading is not paused.
    bufferevent_setwatermark(bev, EV_WRITE, 0, 0);
    bufferevent_setwatermark(bev, EV_READ, 0, 0);
    // From here on the previous owner's callbacks are no longer called.
    bufferevent_setcb(bev, deferred_read_cb, deferred_write_cb, deferred_event_cb, manager);

    auto record = std::make_unique<DeferredClose>();
    record->manager = manager;
    record->bev = bev;
    record->bottom = bev;
    while (bufferevent *below = bufferevent_get_underlying(record->bottom)) {
        record->bottom = below;
    }
    // A filter's own output can be empty while the socket layer is still sending, so that layer's
    // buffer is watched too.
    if (record->bottom != bev) {
        evbuffer_add_cb(bufferevent_get_output(record->bottom), bottom_output_cb, record.get());
    }
    DeferredClose *raw = record.get();
    manager->deferred.emplace(fd, std::move(record));

    timeval now = now_of(manager, bufferevent_get_base(bev));
    // Added at 100 seconds, the close is given up on the first tick at or after 130.
    manager->close_deadlines.emplace(Deadline{now.tv_sec + DEFERRED_CLOSE_TIMEOUT_SEC, now.tv_usec}, fd);

    bufferevent_enable(bev, EV_READ | EV_WRITE);
    // With nothing left to send, no drain would be reported, so the FIN goes out now.
    if (output_empty(*raw)) {
        on_drained(raw);
    }
    return true;
}

// Empty while nothing is registered, as there is no timer then.
std::optional<uint32_t> socket_manager_tick_period_ms(const SocketManager *manager) {
    if (manager->deadlines == nullptr) {
        return std::nullopt;
    }
    return manager->deadlines->period_ms;
}

size_t socket_manager_deferred_count(const SocketManager *manager) {
    return manager->deferred.size();
}

void socket_manager_set_next_id(SocketManager *manager, int32_t id) {
    // Without a deadline part there is nothing to set; a new part starts at 0.
    if (manager->deadlines != nullptr) {
        manager->deadlines->next_id = id;
    }
}

// A null clock goes back to the event loop's cached time.
void socket_manager_set_clock(SocketManager *manager, SocketManagerClock clock, void *arg) {
    manager->clock = clock;
    manager->clock_arg = arg;
}

// Remaining registrations are dropped without being called, and their ids may be given out again.
// The manager can be used afterwards. The deferred closes go first because clearing them also
// takes sweep off the timer.
void socket_manager_stop(SocketManager *manager) {
    if (manager == nullptr) {
        return;
    }
    clear_deferred(manager);
    manager->deadlines.reset();
}

} // namespace qv
