#pragma once

// Sending the QUIC side's datagrams off the session threads: a session hands each output (one
// datagram, or a run of equal ones for one segmented send) to a thread of its own, built in
// or copied into a pooled buffer, with the seals its 1-RTT packets still need, and goes on
// assembling;
// or sends it itself (one CPU for all: a thread of its own would only add copies and
// switches). Each connection's outputs leave in the order given, on a copy of its socket that
// closes after the last of them. Keys the sessions drop are freed in the same order, after the
// outputs sealed with them.

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/http3.h"

namespace qv::test::endpoint_util {

class DatagramSender {
public:
    /** The largest output: a segmented send's limit. */
    static constexpr size_t BUFFER_SIZE = 65536;
    /** Outputs held at most, queued or being sent (each in a whole buffer); a session waits
        for room beyond. */
    static constexpr size_t MAX_QUEUED = 256;

    /** One connection's way out. */
    class Lane {
    public:
        ~Lane() {
            if (m_fd >= 0) {
                close(m_fd);
            }
        }

    private:
        friend class DatagramSender;
        explicit Lane(int fd)
                : m_fd(fd) {
        }
        int m_fd;
    };

    DatagramSender() {
        m_thread = std::thread([this] {
            run();
        });
        pthread_setname_np(m_thread.native_handle(), "endpoint-send");
    }
    ~DatagramSender() {
        {
            std::scoped_lock l(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        m_room.notify_all();
        m_thread.join();
        for (Job &j : m_jobs) {
            finish(j);
        }
        m_jobs.clear();
        for (Buffer *s : m_free) {
            delete s;
        }
    }
    DatagramSender(const DatagramSender &) = delete;
    DatagramSender &operator=(const DatagramSender &) = delete;

    std::thread &thread() {
        return m_thread;
    }

    /** Pooled buffers made so far (each whole), queued, being sent or free. */
    size_t slots() {
        std::scoped_lock l(m_mutex);
        return m_slots;
    }

    /** A lane on a copy of `fd` (a connected UDP socket); null when it cannot be copied. */
    std::shared_ptr<Lane> lane(int fd) {
        int own = dup(fd);
        if (own < 0) {
            return nullptr;
        }
        return std::shared_ptr<Lane>(new Lane(own));
    }

    /** Sends `data`, datagrams of `segment` bytes but the last, on the calling thread. */
    void send_now(const std::shared_ptr<Lane> &lane, const uint8_t *data, size_t length, size_t segment) {
        if (lane != nullptr && length > 0) {
            put(lane->m_fd, data, length, segment);
        }
    }

    /** A pooled buffer of `BUFFER_SIZE` bytes. */
    struct Buffer {
        uint8_t data[BUFFER_SIZE];
        std::vector<http::QuicPendingSeal> seals;
    };

    /**
     * A buffer to build an output in, for `send_built` or `put_back`; waits for room as `send`
     * does (it counts as held from now on); null once the sender stops.
     */
    Buffer *take() {
        std::unique_lock l(m_mutex);
        // Counted in buffers out of the pool: the batch being sent holds its own too.
        m_room.wait(l, [this] {
            return m_slots - m_free.size() < MAX_QUEUED || m_stop;
        });
        if (m_stop) {
            return nullptr;
        }
        if (m_free.empty()) {
            ++m_slots;
            return new Buffer;
        }
        Buffer *b = m_free.back();
        m_free.pop_back();
        return b;
    }

    /** A buffer from `take` that holds no output. */
    void put_back(Buffer *b) {
        if (b == nullptr) {
            return;
        }
        {
            std::scoped_lock l(m_mutex);
            m_free.push_back(b);
        }
        m_room.notify_all();
    }

    /**
     * Queues the `length` bytes built in `b` (from `take`), datagrams of `segment` bytes but
     * the last, to leave once `seals` are done on the thread; wakes the thread when it sleeps.
     */
    void send_built(const std::shared_ptr<Lane> &lane, Buffer *b, size_t length, size_t segment,
            std::span<const http::QuicPendingSeal> seals = {}) {
        if (lane == nullptr || length == 0 || length > BUFFER_SIZE) {
            put_back(b);
            return;
        }
        b->seals.assign(seals.begin(), seals.end());
        bool wake = false;
        {
            std::scoped_lock l(m_mutex);
            m_jobs.push_back({lane, b, length, segment, {}});
            wake = m_sleeping;
            m_sleeping = false;
        }
        if (wake) {
            m_wake.notify_one();
        }
    }

    /** As `send_built`, from a copy of `data`. */
    void send(const std::shared_ptr<Lane> &lane, const uint8_t *data, size_t length, size_t segment,
            std::span<const http::QuicPendingSeal> seals = {}) {
        if (lane == nullptr || length == 0 || length > BUFFER_SIZE) {
            return;
        }
        if (Buffer *b = take(); b != nullptr) {
            std::memcpy(b->data, data, length);
            send_built(lane, b, length, segment, seals);
        }
    }

    /** Frees `key` after every output queued before it; never waits for room. */
    void release_key(http::QuicKeyRelease key) {
        bool wake = false;
        {
            std::scoped_lock l(m_mutex);
            m_jobs.push_back({nullptr, nullptr, 0, 0, key});
            wake = m_sleeping;
            m_sleeping = false;
        }
        if (wake) {
            m_wake.notify_one();
        }
    }

private:
    /** An output (with its slot) or a key to free (no slot). */
    struct Job {
        std::shared_ptr<Lane> lane;
        Buffer *slot;
        size_t length;
        size_t segment;
        http::QuicKeyRelease key;
    };

    /** Frees a job that was not run: its slot back to the pool, its key. */
    void finish(Job &j) {
        if (j.slot != nullptr) {
            m_free.push_back(j.slot);
        } else {
            http::release_quic_key(j.key);
        }
    }

    void run() {
        std::vector<Job> batch;
        std::vector<Buffer *> done;
        for (;;) {
            if (!done.empty()) {
                {
                    std::scoped_lock l(m_mutex);
                    for (Buffer *s : done) {
                        m_free.push_back(s);
                    }
                }
                done.clear();
                m_room.notify_all();
            }
            {
                std::unique_lock l(m_mutex);
                while (m_jobs.empty() && !m_stop) {
                    m_sleeping = true;
                    m_wake.wait(l);
                }
                if (m_stop) {
                    return;
                }
                batch.swap(m_jobs);
            }
            for (Job &j : batch) {
                if (j.slot == nullptr) {
                    http::release_quic_key(j.key);
                    continue;
                }
                if (http::seal_quic_packets(j.slot->data, j.length, j.slot->seals)) {
                    put(j.lane->m_fd, j.slot->data, j.length, j.segment);
                }
                done.push_back(j.slot);
            }
            // The lanes of dropped connections close here, after their last datagram.
            batch.clear();
        }
    }

    /** One segmented send (UDP GSO); datagram by datagram once the kernel has refused one. */
    void put(int fd, const uint8_t *data, size_t length, size_t segment) {
        if (length > segment && m_segmenting.load()) {
            iovec iov{const_cast<uint8_t *>(data), length};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))]{};
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            cmsghdr *cm = CMSG_FIRSTHDR(&msg);
            cm->cmsg_level = SOL_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            auto size = uint16_t(segment);
            std::memcpy(CMSG_DATA(cm), &size, sizeof(size));
            if (sendmsg(fd, &msg, 0) >= 0 || (errno != EIO && errno != EINVAL && errno != EMSGSIZE)) {
                return;
            }
            m_segmenting.store(false);
        }
        for (size_t off = 0; off < length; off += segment) {
            (void) ::send(fd, data + off, std::min(segment, length - off), 0);
        }
    }

    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_room;
    std::vector<Job> m_jobs;
    std::vector<Buffer *> m_free;
    size_t m_slots = 0;
    bool m_sleeping = false;
    bool m_stop = false;
    /** False once the kernel has refused a segmented send. */
    std::atomic<bool> m_segmenting{true};
};

} // namespace qv::test::endpoint_util
