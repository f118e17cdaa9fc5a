// The test endpoint's target reader against a real socket: bytes arrive in order and whole,
// reading stops at the bound of bytes not yet drained and goes on once they are, the end comes
// after the last byte, and a stopped stream gets nothing more and holds no block.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <event2/event.h>
#include <event2/thread.h>

#include "target_reader.h"

using namespace qv::test::endpoint_util;

namespace {

/** A loop thread's side of one stream: the test's own loop, ended by the target's end or a deadline. */
struct Sink {
    event_base *base = nullptr;
    TargetReader *reader = nullptr;
    std::shared_ptr<ReadHandle> handle;
    std::string got;
    uint64_t drained = 0;
    uint64_t most_held = 0;
    bool ended = false;
    bool failed = false;
    bool chunk_after_end = false;
    /** Drains everything once this much waits (the reader must have paused by then). */
    uint64_t drain_at = 0;
    /** Stops the stream once this much has arrived; 0 never. */
    uint64_t stop_at = 0;
    bool stopped = false;
    /** Drains that found reading paused. */
    int resumes = 0;

    static void on_chunk(void *arg, TargetChunk &chunk) {
        auto *self = static_cast<Sink *>(arg);
        if (self->ended || self->stopped) {
            self->chunk_after_end = true;
        }
        if (chunk.end) {
            self->ended = true;
            self->failed = chunk.failed;
            event_base_loopexit(self->base, nullptr);
            return;
        }
        self->got.append(reinterpret_cast<const char *>(chunk.data), chunk.length);
        BlockPool::unref(chunk.block);
        self->most_held = std::max(self->most_held, uint64_t(self->got.size()) - self->drained);
    }
    static void on_batch_end(void *arg) {
        auto *self = static_cast<Sink *>(arg);
        if (self->stop_at != 0 && !self->stopped && self->got.size() >= self->stop_at) {
            self->stopped = true;
            self->reader->stop(self->handle);
            event_base_loopexit(self->base, nullptr);
            return;
        }
        if (self->got.size() - self->drained >= self->drain_at) {
            self->drained = self->got.size();
            self->resumes += self->handle->paused.load() ? 1 : 0;
            self->reader->drained(self->handle, self->drained);
        }
    }
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = char((i * 7 + i / 251) & 0xff);
    }
    return s;
}

class TargetReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Before any base is made: the reader posts to the loop's base from its thread.
        evthread_use_pthreads();
        reader = std::make_unique<TargetReader>();
        base = event_base_new();
        // TCP on loopback: its buffers hold far more than a bound, so the reader finds bytes
        // waiting whenever it may read.
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        getsockname(listener, reinterpret_cast<sockaddr *>(&sin), &len);
        fds[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(fds[1], reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
        fds[0] = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        close(listener);
        ASSERT_GE(fds[0], 0);
        deadline = evtimer_new(base, [](evutil_socket_t, short, void *arg) {
            event_base_loopexit(static_cast<event_base *>(arg), nullptr);
        }, base);
        timeval limit{20, 0};
        evtimer_add(deadline, &limit);
    }
    void TearDown() override {
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
        if (writer.joinable()) {
            writer.join();
        }
        reader.reset();
        inbox.reset();
        event_free(deadline);
        event_base_free(base);
    }

    /** Writes `bytes` to the target end, then ends its output (or stops when the reading end is gone). */
    void serve(std::string bytes) {
        writer = std::thread([this, bytes = std::move(bytes)] {
            for (size_t at = 0; at < bytes.size();) {
                ssize_t n = send(fds[1], bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                at += size_t(n);
            }
            shutdown(fds[1], SHUT_WR);
        });
    }

    void start(Sink &sink, uint64_t limit) {
        sink.base = base;
        sink.reader = reader.get();
        sink.handle = std::make_shared<ReadHandle>();
        sink.handle->on_chunk = &Sink::on_chunk;
        sink.handle->arg = &sink;
        sink.handle->on_batch_end = &Sink::on_batch_end;
        sink.handle->group = &sink;
        sink.handle->limit = limit;
        reader->start(sink.handle, fds[0], inbox.get());
    }

    event_base *base = nullptr;
    event *deadline = nullptr;
    int fds[2] = {-1, -1};
    std::thread writer;
    std::unique_ptr<TargetReader> reader;
    std::unique_ptr<ReadInbox> inbox;
};

// Many pauses and resumes in a row: a resume lost between the reader's check and the loop's
// drain stalls the stream until the deadline.
TEST_F(TargetReaderTest, PausesAtTheBoundResumesOnDrainAndEndsAfterTheLastByte) {
    inbox = std::make_unique<ReadInbox>(base);
    constexpr uint64_t LIMIT = 96 << 10;
    const std::string bytes = pattern(6 << 20);
    Sink sink;
    sink.drain_at = LIMIT;
    serve(bytes);
    start(sink, LIMIT);
    event_base_dispatch(base);
    ASSERT_TRUE(sink.ended) << sink.got.size() << " bytes by the deadline";
    EXPECT_FALSE(sink.failed);
    EXPECT_FALSE(sink.chunk_after_end);
    EXPECT_TRUE(sink.got == bytes) << sink.got.size();
    // Reading stops before the read that would pass the bound: at most one read beyond it.
    EXPECT_LT(sink.most_held, LIMIT + READ_BLOCK_SIZE);
    EXPECT_GT(sink.resumes, 0);
    reader->shutdown();
    EXPECT_EQ(reader->blocks().in_use(), 0u);
}

// A stream stopped while bytes are read and queued for it: none reaches it after the stop,
// and every block comes back once the queue is dropped.
TEST_F(TargetReaderTest, StoppedStreamGetsNothingMoreAndHoldsNoBlock) {
    inbox = std::make_unique<ReadInbox>(base);
    Sink sink;
    sink.stop_at = 300 << 10;
    start(sink, 64 << 20);
    serve(pattern(4 << 20));
    event_base_dispatch(base);
    ASSERT_TRUE(sink.stopped);
    // What was on its way when it stopped is dropped at the next wake-up, not delivered.
    event_base_loop(base, EVLOOP_NONBLOCK);
    EXPECT_FALSE(sink.chunk_after_end);
    // The writer ends: the reader's copy of the socket is closed, the test closes its own.
    close(fds[0]);
    fds[0] = -1;
    writer.join();
    reader->shutdown();
    inbox->discard();
    EXPECT_EQ(reader->blocks().in_use(), 0u);
}

} // namespace
