#pragma once

// Reading the relayed streams' targets off the session threads: one thread of its own reads
// every target socket into pooled blocks and hands the bytes, by reference, to the loop
// thread serving the stream, through that thread's inbox with one wake-up per batch. The
// session threads then only frame, seal and send.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <event2/event.h>

namespace qv::test::endpoint_util {

/** Target bytes are read into blocks of this size that the sessions point into. */
constexpr size_t READ_BLOCK_SIZE = 64 << 10;
/** A block with less room than this is left to its references and a fresh one is read into,
    so every block but a stream's last holds at least READ_BLOCK_SIZE - MIN_READ bytes. */
constexpr size_t MIN_READ = 16 << 10;

/**
 * Blocks of target bytes, taken on the reader's thread and given back from any thread once
 * their last reference goes. It owns every block it made: it must outlive their users.
 */
class BlockPool {
public:
    struct Block {
        BlockPool *pool = nullptr;
        size_t used = 0;
        /** Readers of it (sessions' send buffers, queued chunks), plus one while it is read into. */
        std::atomic<int> refs{0};
        uint8_t data[READ_BLOCK_SIZE];
    };

    BlockPool() = default;
    BlockPool(const BlockPool &) = delete;
    BlockPool &operator=(const BlockPool &) = delete;

    /** A block with no bytes and one reference. */
    Block *take() {
        std::scoped_lock l(m_mutex);
        Block *b = nullptr;
        if (m_free.empty()) {
            m_all.push_back(std::make_unique<Block>());
            b = m_all.back().get();
            b->pool = this;
        } else {
            b = m_free.back();
            m_free.pop_back();
        }
        b->used = 0;
        b->refs.store(1);
        return b;
    }

    /** Blocks taken and not yet given back. */
    size_t in_use() {
        std::scoped_lock l(m_mutex);
        return m_all.size() - m_free.size();
    }

    static void unref(Block *b) {
        if (b->refs.fetch_sub(1) == 1) {
            std::scoped_lock l(b->pool->m_mutex);
            b->pool->m_free.push_back(b);
        }
    }

    /** A session's release of one reference (`http::Http3Server::BodyRelease`). */
    static void release(const void *, size_t, void *arg) {
        unref(static_cast<Block *>(arg));
    }

private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Block>> m_all;
    std::vector<Block *> m_free;
};

/** Chunks of pooled blocks, each holding one reference until consumed. */
class SliceQueue {
public:
    SliceQueue() = default;
    SliceQueue(const SliceQueue &) = delete;
    SliceQueue &operator=(const SliceQueue &) = delete;
    ~SliceQueue() {
        for (Slice &s : m_slices) {
            BlockPool::unref(s.block);
        }
    }

    /** Takes the reference of `block`. */
    void push(BlockPool::Block *block, const uint8_t *data, size_t length) {
        m_slices.push_back({block, data, length});
        m_size += length;
    }
    size_t size() const {
        return m_size;
    }
    /** Copies the first `length` bytes (at most `size`) to `out`, taking none. */
    void copy_front(char *out, size_t length) const {
        for (const Slice &s : m_slices) {
            if (length == 0) {
                break;
            }
            size_t n = std::min(length, s.length);
            memcpy(out, s.data, n);
            out += n;
            length -= n;
        }
    }
    void consume(size_t length) {
        length = std::min(length, m_size);
        m_size -= length;
        while (length > 0) {
            Slice &s = m_slices.front();
            size_t n = std::min(length, s.length);
            s.data += n;
            s.length -= n;
            length -= n;
            if (s.length == 0) {
                BlockPool::unref(s.block);
                m_slices.pop_front();
            }
        }
    }

private:
    struct Slice {
        BlockPool::Block *block;
        const uint8_t *data;
        size_t length;
    };
    std::deque<Slice> m_slices;
    size_t m_size = 0;
};

class TargetReader;
struct ReadHandle;

/** What the reader hands over: bytes read (one block reference), or the target's end. */
struct TargetChunk {
    std::shared_ptr<ReadHandle> handle;
    /** Null with `end`. */
    BlockPool::Block *block = nullptr;
    const uint8_t *data = nullptr;
    size_t length = 0;
    bool end = false;
    /** The end was a read error, not the target's close. */
    bool failed = false;
};

/**
 * One target socket being read. The session thread fills in the callbacks before `start` and
 * owns `arg` until `stop`.
 */
struct ReadHandle {
    /** Takes the chunk's block reference. Runs on the inbox's thread. */
    void (*on_chunk)(void *arg, TargetChunk &chunk) = nullptr;
    void *arg = nullptr;
    /** After a batch, once for each group a chunk went to (the connection of the stream). */
    void (*on_batch_end)(void *group) = nullptr;
    void *group = nullptr;
    /** Bytes read and not yet drained above which reading pauses; it goes on below half. */
    uint64_t limit = 1 << 20;

    // Session thread only.
    bool cancelled = false;

    // Both threads.
    std::atomic<uint64_t> read{0};
    std::atomic<uint64_t> drained{0};
    std::atomic<bool> paused{false};

    // Reader thread only.
    class ReadInbox *inbox = nullptr;
    TargetReader *reader = nullptr;
    int fd = -1;
    event *ev = nullptr;
    BlockPool::Block *block = nullptr;
    bool done = false;
};

/** The chunks bound for one loop thread; drained there in one go after each wake-up. */
class ReadInbox {
public:
    explicit ReadInbox(event_base *base) {
        m_ev = event_new(base, -1, 0, &ReadInbox::on_wake, this);
    }
    ~ReadInbox() {
        discard();
        event_free(m_ev);
    }
    ReadInbox(const ReadInbox &) = delete;
    ReadInbox &operator=(const ReadInbox &) = delete;

    /** From the reader's thread: wakes the loop when it had nothing waiting. */
    void push(std::vector<TargetChunk> &chunks) {
        bool wake = false;
        {
            std::scoped_lock l(m_mutex);
            wake = m_chunks.empty();
            for (TargetChunk &c : chunks) {
                m_chunks.push_back(std::move(c));
            }
        }
        chunks.clear();
        if (wake) {
            event_active(m_ev, EV_READ, 0);
        }
    }

    /** Drops what waits (its loop has stopped). */
    void discard() {
        std::vector<TargetChunk> left;
        {
            std::scoped_lock l(m_mutex);
            left.swap(m_chunks);
        }
        for (TargetChunk &c : left) {
            if (c.block != nullptr) {
                BlockPool::unref(c.block);
            }
        }
    }

private:
    static void on_wake(evutil_socket_t, short, void *arg) {
        auto *self = static_cast<ReadInbox *>(arg);
        std::vector<TargetChunk> batch;
        {
            std::scoped_lock l(self->m_mutex);
            batch.swap(self->m_chunks);
        }
        std::vector<std::pair<void (*)(void *), void *>> groups;
        for (TargetChunk &c : batch) {
            ReadHandle &h = *c.handle;
            if (h.cancelled) {
                if (c.block != nullptr) {
                    BlockPool::unref(c.block);
                }
                continue;
            }
            if (h.on_batch_end != nullptr
                    && std::find(groups.begin(), groups.end(), std::make_pair(h.on_batch_end, h.group)) == groups.end()) {
                groups.emplace_back(h.on_batch_end, h.group);
            }
            h.on_chunk(h.arg, c);
        }
        for (auto &[fn, group] : groups) {
            fn(group);
        }
    }

    event *m_ev = nullptr;
    std::mutex m_mutex;
    std::vector<TargetChunk> m_chunks;
};

/** The reading thread and its block pool; one per endpoint. */
class TargetReader {
public:
    TargetReader() {
        m_base = event_base_new();
        m_post_ev = event_new(m_base, -1, EV_PERSIST, &TargetReader::on_post, this);
        event_add(m_post_ev, nullptr);
        m_thread = std::thread([base = m_base] {
            event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY);
        });
        pthread_setname_np(m_thread.native_handle(), "endpoint-read");
    }
    ~TargetReader() {
        shutdown();
    }
    TargetReader(const TargetReader &) = delete;
    TargetReader &operator=(const TargetReader &) = delete;

    BlockPool &blocks() {
        return m_pool;
    }
    std::thread &thread() {
        return m_thread;
    }

    /** Starts reading `fd` (kept open by the caller for writing) for the loop of `inbox`. */
    void start(const std::shared_ptr<ReadHandle> &h, int fd, ReadInbox *inbox) {
        int own = dup(fd);
        post([this, h, own, inbox] {
            h->reader = this;
            h->inbox = inbox;
            h->fd = own;
            if (own < 0) {
                std::vector<TargetChunk> end(1);
                end[0].handle = h;
                end[0].end = end[0].failed = true;
                h->done = true;
                inbox->push(end);
                return;
            }
            h->ev = event_new(m_base, own, EV_READ | EV_PERSIST, &TargetReader::on_readable, h.get());
            event_add(h->ev, nullptr);
            m_live.emplace(h.get(), h);
        });
    }

    /** The session thread has sent (or had acknowledged) `total` bytes of the stream. */
    void drained(const std::shared_ptr<ReadHandle> &h, uint64_t total) {
        h->drained.store(total);
        if (h->paused.load() && h->read.load() - total < h->limit / 2 && h->paused.exchange(false)) {
            post([h] {
                if (!h->done) {
                    event_add(h->ev, nullptr);
                }
            });
        }
    }

    /** No more chunks reach the stream; the reader lets go of its copy of the socket. */
    void stop(const std::shared_ptr<ReadHandle> &h) {
        h->cancelled = true;
        post([this, h] {
            finish(h.get());
        });
    }

    /** Ends the thread and drops what it reads (the loops it feeds have stopped). */
    void shutdown() {
        if (!m_thread.joinable()) {
            return;
        }
        post([base = m_base] {
            event_base_loopexit(base, nullptr);
        });
        m_thread.join();
        {
            std::scoped_lock l(m_mutex);
            m_stopped = true;
        }
        on_post(-1, 0, this);
        while (!m_live.empty()) {
            finish(m_live.begin()->first);
        }
        event_free(m_post_ev);
        event_base_free(m_base);
    }

private:
    void post(std::function<void()> fn) {
        {
            std::scoped_lock l(m_mutex);
            if (m_stopped) {
                return;
            }
            m_posted.push_back(std::move(fn));
        }
        event_active(m_post_ev, EV_READ, 0);
    }

    static void on_post(evutil_socket_t, short, void *arg) {
        auto *self = static_cast<TargetReader *>(arg);
        std::vector<std::function<void()>> fns;
        {
            std::scoped_lock l(self->m_mutex);
            fns.swap(self->m_posted);
        }
        for (auto &fn : fns) {
            fn();
        }
    }

    /** Frees the reader's side of a handle (its thread). */
    void finish(ReadHandle *h) {
        if (h->ev != nullptr) {
            event_free(h->ev);
            h->ev = nullptr;
        }
        if (h->fd >= 0) {
            close(h->fd);
            h->fd = -1;
        }
        if (h->block != nullptr) {
            BlockPool::unref(h->block);
            h->block = nullptr;
        }
        h->done = true;
        m_live.erase(h);
    }

    /** Whether reading must wait for the session to drain; sets `paused` when it must. */
    static bool must_pause(ReadHandle &h) {
        if (h.read.load() - h.drained.load() < h.limit) {
            return false;
        }
        h.paused.store(true);
        // A drain seen before `paused` was set would not come back to resume.
        if (h.read.load() - h.drained.load() < h.limit) {
            h.paused.store(false);
            return false;
        }
        return true;
    }

    static void on_readable(evutil_socket_t fd, short, void *arg) {
        auto *h = static_cast<ReadHandle *>(arg);
        TargetReader *self = h->reader;
        auto found = self->m_live.find(h);
        if (found == self->m_live.end()) {
            return;
        }
        // Held for the chunks: `finish` below lets go of the reader's own reference.
        std::shared_ptr<ReadHandle> keep = found->second;
        std::vector<TargetChunk> &out = self->m_out;
        for (int i = 0; i < 16; ++i) {
            if (must_pause(*h)) {
                event_del(h->ev);
                break;
            }
            if (h->block != nullptr && READ_BLOCK_SIZE - h->block->used < MIN_READ) {
                BlockPool::unref(h->block);
                h->block = nullptr;
            }
            if (h->block == nullptr) {
                h->block = self->m_pool.take();
            }
            BlockPool::Block *b = h->block;
            ssize_t n = recv(fd, b->data + b->used, READ_BLOCK_SIZE - b->used, 0);
            if (n > 0) {
                b->refs.fetch_add(1);
                TargetChunk &c = out.emplace_back();
                c.handle = keep;
                c.block = b;
                c.data = b->data + b->used;
                c.length = size_t(n);
                b->used += size_t(n);
                h->read.fetch_add(uint64_t(n));
                // Handed over at once: the session sends it while the next read is copied.
                h->inbox->push(out);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                TargetChunk &c = out.emplace_back();
                c.handle = keep;
                c.end = true;
                c.failed = n < 0;
                self->finish(h);
            }
            break;
        }
        if (!out.empty()) {
            h->inbox->push(out);
        }
    }

    event_base *m_base = nullptr;
    event *m_post_ev = nullptr;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_posted;
    /** After `shutdown`: nothing more is posted. */
    bool m_stopped = false;
    /** Handles being read (reader thread). */
    std::unordered_map<ReadHandle *, std::shared_ptr<ReadHandle>> m_live;
    std::vector<TargetChunk> m_out;
    BlockPool m_pool;
};

} // namespace qv::test::endpoint_util
