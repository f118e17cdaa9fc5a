#include <atomic>
#include <climits>
#include <cstdint>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <gtest/gtest.h>

#include "net/socket_manager.h"
#include "socket/socket_manager_internal.h"
#include "socket_test_utils.h"

using namespace qv;
using namespace qv::test;

namespace {

void noop(void *, int64_t, int64_t) {
}

TEST(SocketManager, PeriodFollowsTheShortestTimeoutSinceTheFirstRegistration) {
    LoopThread lt;
    lt.run([&] {
        SocketManager *m = socket_manager_create();
        EXPECT_FALSE(socket_manager_tick_period_ms(m).has_value());
        int32_t a = socket_manager_schedule(m, lt.loop(), 10000, noop, nullptr);
        EXPECT_EQ(socket_manager_tick_period_ms(m), 2500u);
        int32_t b = socket_manager_schedule(m, lt.loop(), 2000, noop, nullptr);
        EXPECT_EQ(socket_manager_tick_period_ms(m), 500u);
        socket_manager_schedule(m, lt.loop(), 5000, noop, nullptr);
        EXPECT_EQ(socket_manager_tick_period_ms(m), 500u);
        socket_manager_cancel(m, b);
        EXPECT_EQ(socket_manager_tick_period_ms(m), 500u); // never grows back
        socket_manager_cancel(m, 12345);                   // unknown: nothing
        socket_manager_cancel(m, a);
        socket_manager_cancel(m, b + 1);
        EXPECT_FALSE(socket_manager_tick_period_ms(m).has_value());
        int32_t c = socket_manager_schedule(m, lt.loop(), 10000, noop, nullptr);
        EXPECT_EQ(c, 0); // ids count from 0 again
        EXPECT_EQ(socket_manager_tick_period_ms(m), 2500u);
        // A time-out under 4 ms must not give a zero period (a spinning timer).
        socket_manager_schedule(m, lt.loop(), 3, noop, nullptr);
        EXPECT_EQ(socket_manager_tick_period_ms(m), 1u);
        socket_manager_stop(m);
        EXPECT_FALSE(socket_manager_tick_period_ms(m).has_value());
        socket_manager_destroy(m);
    });
}

struct TickState {
    SocketManager *manager;
    int32_t other = -1;
    int32_t self = -1;
    int first_calls = 0;
    int other_calls = 0;
    int64_t last_sec = 0;
};
Guarded<int> g_done;

TEST(SocketManager, TickPassesTheTimeAndToleratesCancelsFromCallbacks) {
    LoopThread lt;
    TickState st{};
    lt.run([&] {
        st.manager = socket_manager_create();
        st.self = socket_manager_schedule(st.manager, lt.loop(), 8,
                [](void *arg, int64_t sec, int64_t) {
                    auto *s = static_cast<TickState *>(arg);
                    ++s->first_calls;
                    s->last_sec = sec;
                    socket_manager_cancel(s->manager, s->other); // the next one in this very tick
                    if (s->first_calls == 3) {
                        socket_manager_cancel(s->manager, s->self); // the last one: frees the timer
                        g_done.update([](int &v) {
                            v = 1;
                        });
                    }
                },
                &st);
        st.other = socket_manager_schedule(st.manager, lt.loop(), 8,
                [](void *arg, int64_t, int64_t) {
                    ++static_cast<TickState *>(arg)->other_calls;
                },
                &st);
    });
    ASSERT_TRUE(g_done.wait([](int v) {
        return v == 1;
    }));
    lt.run([&] {
        EXPECT_EQ(st.first_calls, 3);
        EXPECT_EQ(st.other_calls, 0);
        EXPECT_GT(st.last_sec, 0);
        EXPECT_FALSE(socket_manager_tick_period_ms(st.manager).has_value());
        socket_manager_destroy(st.manager);
    });
}

// A long-lived registration (an upstream's socket) keeps the deadline part, and with it the
// id counter, alive across any number of short-lived ones.
TEST(SocketManager, IdsWrapToZeroAndSkipLiveRegistrations) {
    LoopThread lt;
    lt.run([&] {
        SocketManager *m = socket_manager_create();
        int32_t first = socket_manager_schedule(m, lt.loop(), 10000, noop, nullptr);
        int32_t second = socket_manager_schedule(m, lt.loop(), 10000, noop, nullptr);
        ASSERT_EQ(first, 0);
        ASSERT_EQ(second, 1);
        socket_manager_set_next_id(m, INT32_MAX);
        EXPECT_EQ(socket_manager_schedule(m, lt.loop(), 10000, noop, nullptr), INT32_MAX);
        // 0 and 1 are still held.
        int32_t wrapped = socket_manager_schedule(m, lt.loop(), 10000, noop, nullptr);
        EXPECT_EQ(wrapped, 2);
        socket_manager_cancel(m, wrapped);
        socket_manager_cancel(m, INT32_MAX);
        // Cancelling the new ones left the old ones registered.
        socket_manager_cancel(m, first);
        EXPECT_TRUE(socket_manager_tick_period_ms(m).has_value());
        socket_manager_cancel(m, second);
        EXPECT_FALSE(socket_manager_tick_period_ms(m).has_value());
        socket_manager_destroy(m);
    });
}

TEST(SocketManager, StopDropsDeferredClosesAndDuplicatesKeepTheFirst) {
    Listener listener("127.0.0.1");
    int cfd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(cfd, listener.addr.c_sockaddr(), listener.addr.c_socklen()), 0);
    int pfd = listener.accept_one();
    LoopThread lt;
    std::string data = pattern(32 << 20); // far more than the kernel buffers: stays queued
    SocketManager *m = nullptr;
    lt.run([&] {
        m = socket_manager_create();
        event_base *base = vpn_event_loop_get_base(lt.loop());
        bufferevent *first = bufferevent_socket_new(base, cfd, BEV_OPT_CLOSE_ON_FREE);
        bufferevent_write(first, data.data(), data.size());
        ASSERT_TRUE(socket_manager_defer_close(m, first));
        bufferevent *second = bufferevent_socket_new(base, cfd, BEV_OPT_CLOSE_ON_FREE);
        ASSERT_TRUE(socket_manager_defer_close(m, second));
        EXPECT_EQ(socket_manager_deferred_count(m), 1u);
    });
    // libevent closes a freed bufferevent's descriptor on a later loop pass.
    lt.run([&] {
        EXPECT_NE(fcntl(cfd, F_GETFD), -1); // the duplicate did not close the first one's descriptor
        socket_manager_stop(m);
        EXPECT_EQ(socket_manager_deferred_count(m), 0u);
    });
    lt.run([&] {
        EXPECT_EQ(fcntl(cfd, F_GETFD), -1);
        socket_manager_destroy(m);
    });
    int err = 0;
    std::string got = read_all(pfd, &err);
    EXPECT_LT(got.size(), data.size());
    close(pfd);
}

struct FakeClock {
    std::atomic<int64_t> sec{1000000};
    static timeval now(void *arg) {
        return {time_t(static_cast<FakeClock *>(arg)->sec.load()), 0};
    }
};

struct Ticks {
    int count = 0;
    size_t deferred = 0;
};

struct TickProbe {
    SocketManager *manager;
    Guarded<Ticks> ticks;
    static void callback(void *arg, int64_t, int64_t) {
        auto *self = static_cast<TickProbe *>(arg);
        size_t deferred = socket_manager_deferred_count(self->manager);
        self->ticks.update([deferred](Ticks &t) {
            ++t.count;
            t.deferred = deferred;
        });
    }
    /** Waits for two more ticks, so that every deferred close has been swept at least once. */
    bool settle() {
        int from = ticks.get().count;
        return ticks.wait([from](const Ticks &t) {
            return t.count >= from + 2;
        });
    }
};

TEST(SocketManager, DeferredCloseGivesUpThirtySecondsAfterTheHandOverWhateverThePeerDoes) {
    // What the peer reads, it reads 29 s after the hand-over: progress so late must not
    // move the give-up.
    constexpr size_t ALL = SIZE_MAX;
    struct Case {
        const char *what;
        size_t size;
        size_t late_read;
    } cases[] = {
            {"peer never reads", 32 << 20, 0},              // far more than the kernel buffers take
            {"peer reads a part late", 32 << 20, 1 << 20}, // the rest stays unsent
            {"peer never closes", 64 << 10, ALL},          // it reads everything and the FIN, and stays
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Listener listener("127.0.0.1");
        int cfd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(cfd, listener.addr.c_sockaddr(), listener.addr.c_socklen()), 0);
        int pfd = listener.accept_one();
        timeval tv{10, 0};
        setsockopt(pfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::string data = pattern(c.size);
        LoopThread lt;
        FakeClock clock;
        TickProbe probe{};
        int32_t probe_id = -1;
        lt.run([&] {
            probe.manager = socket_manager_create();
            socket_manager_set_clock(probe.manager, &FakeClock::now, &clock);
            // A short registration makes the ticks (and with them the sweep) come every 2 ms.
            probe_id = socket_manager_schedule(probe.manager, lt.loop(), 8, &TickProbe::callback, &probe);
            bufferevent *bev = bufferevent_socket_new(vpn_event_loop_get_base(lt.loop()), cfd, BEV_OPT_CLOSE_ON_FREE);
            bufferevent_write(bev, data.data(), data.size());
            ASSERT_TRUE(socket_manager_defer_close(probe.manager, bev));
        });
        clock.sec += 29;
        if (c.late_read == ALL) {
            int err = 0;
            EXPECT_EQ(read_all(pfd, &err).size(), data.size()); // up to the FIN after the data
        } else {
            std::string part(c.late_read, '\0');
            size_t got = 0;
            while (got < part.size()) {
                ssize_t n = recv(pfd, part.data() + got, part.size() - got, 0);
                ASSERT_GT(n, 0);
                got += size_t(n);
            }
        }
        ASSERT_TRUE(probe.settle());
        EXPECT_EQ(probe.ticks.get().deferred, 1u);
        lt.run([&] {
            EXPECT_NE(fcntl(cfd, F_GETFD), -1);
        });
        // Given up by the sweep of the next ticks, not by the socket's own 30 s time-outs of
        // real time, which a long wait would let fire.
        clock.sec += 1;
        ASSERT_TRUE(probe.settle());
        EXPECT_EQ(probe.ticks.get().deferred, 0u);
        // libevent closes a freed bufferevent's descriptor on a later loop pass.
        lt.run([] {});
        lt.run([&] {
            EXPECT_EQ(fcntl(cfd, F_GETFD), -1);
            socket_manager_cancel(probe.manager, probe_id);
            socket_manager_destroy(probe.manager);
        });
        close(pfd);
    }
}

TEST(SocketManager, AStaleRegistrationIdCannotStopTheGiveUp) {
    // A holder whose registration went with a stop still has its id; the sweep registered
    // after the stop can get the same one.
    Listener listener("127.0.0.1");
    int cfd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(cfd, listener.addr.c_sockaddr(), listener.addr.c_socklen()), 0);
    int pfd = listener.accept_one();
    std::string data = pattern(32 << 20);
    LoopThread lt;
    FakeClock clock;
    TickProbe probe{};
    lt.run([&] {
        probe.manager = socket_manager_create();
        socket_manager_set_clock(probe.manager, &FakeClock::now, &clock);
        int32_t stale = socket_manager_schedule(probe.manager, lt.loop(), 10000, noop, nullptr);
        socket_manager_stop(probe.manager);
        bufferevent *bev = bufferevent_socket_new(vpn_event_loop_get_base(lt.loop()), cfd, BEV_OPT_CLOSE_ON_FREE);
        bufferevent_write(bev, data.data(), data.size());
        ASSERT_TRUE(socket_manager_defer_close(probe.manager, bev));
        socket_manager_schedule(probe.manager, lt.loop(), 8, &TickProbe::callback, &probe);
        socket_manager_cancel(probe.manager, stale);
    });
    clock.sec += 30;
    ASSERT_TRUE(probe.ticks.wait([](const Ticks &t) {
        return t.count > 0 && t.deferred == 0;
    }));
    lt.run([&] {
        socket_manager_destroy(probe.manager);
    });
    close(pfd);
}

} // namespace
