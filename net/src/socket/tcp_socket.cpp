#include "net/tcp_socket.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <map>
#include <new>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/util.h>
#include <openssl/ssl.h>

#include "tcp_info.h"
#include "tcp_socket_internal.h"

namespace qv {

const Logger g_tcp_socket_log{"TCP_SOCKET"};

namespace {

std::atomic<uint32_t> g_next_id{0};

constexpr const char *GENERIC_ERROR_TEXT = "TCP socket error";
constexpr size_t DEFAULT_WINDOW = 8388608;
// libevent 2.1 reads at most this much per read event.
constexpr size_t LIBEVENT_READ_CAP = 4096;

/** The process-wide token buckets, built at start-up and freed at exit. */
struct RateLimits {
    ev_token_bucket_cfg *first_write;
    ev_token_bucket_cfg *release;

    RateLimits() {
        constexpr size_t UNLIMITED = std::numeric_limits<int64_t>::max();
        timeval tick{0, 25000};
        first_write = ev_token_bucket_cfg_new(UNLIMITED, UNLIMITED, 1, 1, &tick);
        release = ev_token_bucket_cfg_new(UNLIMITED, UNLIMITED, UNLIMITED, UNLIMITED, &tick);
    }
    ~RateLimits() {
        ev_token_bucket_cfg_free(first_write);
        ev_token_bucket_cfg_free(release);
    }
    RateLimits(const RateLimits &) = delete;
    RateLimits &operator=(const RateLimits &) = delete;
};

const RateLimits g_rate_limits;

void on_read(bufferevent *bev, void *arg);
void on_write(bufferevent *bev, void *arg);
void on_event(bufferevent *bev, short what, void *arg);

bool is_read_enabled(const TcpSocket *s) {
    return s->bev != nullptr && (bufferevent_get_enabled(s->bev) & EV_READ);
}

void set_log_id(TcpSocket *s, const SocketAddress *peer) {
    if (peer == nullptr) {
        s->log_id = fmt::format("id={}/unknown", s->id);
    } else {
        s->log_id = fmt::format("id={}/{}", s->id, peer->str());
    }
    if (s->log_id.size() > 63) {
        s->log_id.resize(63);
    }
}

void sent_bytes_cb(evbuffer *, const evbuffer_cb_info *info, void *arg) {
    if (info->n_deleted == 0) {
        return;
    }
    auto *s = static_cast<TcpSocket *>(arg);
    if (s->ssl != nullptr) {
        return; // handshake bytes are none of the owner's
    }
    uint64_t sent = info->n_deleted;
    if (s->tls != nullptr) {
        // The owner counts what it wrote: application bytes, reported as their records leave.
        sent = tcp_socket_tls_sent(s, info->n_deleted);
        if (sent == 0) {
            return;
        }
    }
    tcp_socket_raise(s, TCP_SOCKET_EVENT_SENT, &sent);
}

void anti_dpi_cb(evbuffer *, const evbuffer_cb_info *info, void *arg) {
    auto *s = static_cast<TcpSocket *>(arg);
    if (info->n_deleted == 0) {
        return;
    }
    if (info->n_deleted < info->orig_size) {
        // The first byte has gone out alone; the rest follows at the next tick.
        bufferevent_set_rate_limit(s->bev, const_cast<ev_token_bucket_cfg *>(tcp_socket_release_limit()));
        return;
    }
    bufferevent_set_rate_limit(s->bev, nullptr);
    evbuffer_remove_cb(bufferevent_get_output(s->bev), anti_dpi_cb, s);
}

void timer_callback(void *arg, int64_t sec, int64_t usec) {
    auto *s = static_cast<TcpSocket *>(arg);
    if (sec < s->deadline.tv_sec || (sec == s->deadline.tv_sec && usec <= s->deadline.tv_usec)) {
        return;
    }
    tcp_dbglog(s, "Timeout event");
    VpnError error = sys_error_from_code(ETIMEDOUT);
    tcp_socket_raise(s, TCP_SOCKET_EVENT_ERROR, &error);
}

void cancel_deadline(TcpSocket *s) {
    if (s->timer_registered) {
        socket_manager_cancel(s->params.socket_manager, s->timer_id);
        s->timer_registered = false;
        s->timer_id = -1;
    }
}

/*
 * Data blocks for the bytes of the read top-up and of large writes. They go into the
 * bufferevent's buffers by reference and come back here when libevent has drained them, so
 * a busy connection reuses warm memory: a chain allocated, touched and freed per chunk makes
 * the allocator trim its heap at every free and the next chunk page-faults it back in.
 * Four sizes, so a piece wastes at most half its block; each thread keeps a few of each.
 *
 * Received blocks are also listed while an input buffer holds them: a write of bytes that
 * were peeked from one (a relay from one socket to another) adds a second reference to the
 * same block instead of copying it. The block goes back when its last reference is drained.
 */
constexpr size_t BLOCK_MIN = 16 * 1024;
constexpr int BLOCK_CLASSES = 4; // 16, 32, 64 and 128 KiB
constexpr size_t BLOCK_MAX = BLOCK_MIN << (BLOCK_CLASSES - 1);
constexpr size_t BLOCKS_KEPT = 16;
// Smaller pieces are copied into libevent's own chains, which are small too.
constexpr size_t COPY_BELOW = 4096;

struct alignas(16) Block {
    int size_class;
    // References held by evbuffers; changed under the list's lock while the block is listed.
    int refs;
    // Received bytes at the front of the block; 0 for a block that is not listed.
    size_t filled;
    uint8_t *data() {
        return reinterpret_cast<uint8_t *>(this + 1);
    }
};

struct BlockPool {
    std::vector<Block *> free[BLOCK_CLASSES];
    ~BlockPool();
};

// Blocks released after the thread's pool is gone (at thread exit) are freed at once.
thread_local bool t_pool_gone = false;
thread_local BlockPool t_pool;

BlockPool::~BlockPool() {
    t_pool_gone = true;
    for (auto &list : free) {
        for (Block *b : list) {
            ::operator delete(b);
        }
    }
}

int block_class(size_t length) {
    int c = 0;
    while (c < BLOCK_CLASSES - 1 && (BLOCK_MIN << c) < length) {
        ++c;
    }
    return c;
}

Block *take_block(int size_class) {
    if (!t_pool_gone && !t_pool.free[size_class].empty()) {
        Block *b = t_pool.free[size_class].back();
        t_pool.free[size_class].pop_back();
        return b;
    }
    auto *b = static_cast<Block *>(::operator new(sizeof(Block) + (BLOCK_MIN << size_class), std::nothrow));
    if (b != nullptr) {
        b->size_class = size_class;
    }
    return b;
}

void give_block(Block *b) {
    if (!t_pool_gone) {
        auto &list = t_pool.free[b->size_class];
        if (list.capacity() == 0) {
            list.reserve(BLOCKS_KEPT);
        }
        if (list.size() < list.capacity()) {
            list.push_back(b);
            return;
        }
    }
    ::operator delete(b);
}

// Received blocks held by input buffers, by the address of their data. Never destroyed: a
// buffer freed late at exit still releases its blocks here.
struct ReceivedBlocks {
    std::mutex lock;
    std::map<const uint8_t *, Block *> blocks;
};
ReceivedBlocks &received_blocks() {
    static auto *r = new ReceivedBlocks;
    return *r;
}

void release_block(const void *, size_t, void *arg) {
    auto *b = static_cast<Block *>(arg);
    if (b->filled != 0) {
        ReceivedBlocks &r = received_blocks();
        std::lock_guard<std::mutex> lock(r.lock);
        if (--b->refs > 0) {
            return;
        }
        r.blocks.erase(b->data());
    }
    give_block(b);
}

/** The listed block that holds all of [data, data + length), with a reference taken; or null. */
Block *share_received(const uint8_t *data, size_t length) {
    ReceivedBlocks &r = received_blocks();
    std::lock_guard<std::mutex> lock(r.lock);
    auto it = r.blocks.upper_bound(data);
    if (it == r.blocks.begin()) {
        return nullptr;
    }
    Block *b = std::prev(it)->second;
    const uint8_t *start = b->data();
    if (data < start || data + length > start + b->filled) {
        return nullptr;
    }
    ++b->refs;
    return b;
}

/**
 * Hands `length` bytes of `b` to `buffer`; the block goes back to the pool unless referenced.
 * `received`: bytes of an input buffer, which later writes may share.
 */
bool hand_over(evbuffer *buffer, Block *b, size_t length, bool received) {
    b->refs = 1;
    b->filled = 0;
    if (length >= COPY_BELOW) {
        if (received) {
            ReceivedBlocks &r = received_blocks();
            std::lock_guard<std::mutex> lock(r.lock);
            b->filled = length;
            r.blocks.emplace(b->data(), b);
        }
        if (evbuffer_add_reference(buffer, b->data(), length, release_block, b) == 0) {
            return true;
        }
        release_block(nullptr, 0, b);
        return false;
    }
    bool ok = length == 0 || evbuffer_add(buffer, b->data(), length) == 0;
    give_block(b);
    return ok;
}

/** evbuffer_add through pooled blocks: one copy, no chain allocation for the bulk. */
bool add_pooled(evbuffer *buffer, const uint8_t *data, size_t length) {
    if (length >= COPY_BELOW) {
        if (Block *b = share_received(data, length)) {
            if (evbuffer_add_reference(buffer, data, length, release_block, b) == 0) {
                return true;
            }
            release_block(nullptr, 0, b);
            errno = ENOMEM;
            return false;
        }
    }
    while (length >= COPY_BELOW) {
        size_t n = std::min(length, BLOCK_MAX);
        Block *b = take_block(block_class(n));
        if (b == nullptr) {
            errno = ENOMEM;
            return false;
        }
        memcpy(b->data(), data, n);
        if (!hand_over(buffer, b, n, false)) {
            errno = ENOMEM;
            return false;
        }
        data += n;
        length -= n;
    }
    return length == 0 || evbuffer_add(buffer, data, length) == 0;
}

int read_into(evbuffer *input, evutil_socket_t fd, size_t length, size_t limit);

/**
 * Reads what libevent's 4 KiB-per-event read left in the kernel, up to the read limit, so a
 * busy connection moves more than 4 KiB per loop iteration. End of stream is left for
 * libevent to find on its next read; a hard error is returned.
 */
int fill_input(TcpSocket *s) {
    bufferevent *bev = s->bev;
    if (bufferevent_get_underlying(bev) != nullptr || !(bufferevent_get_enabled(bev) & EV_READ)) {
        return 0;
    }
    evbuffer *input = bufferevent_get_input(bev);
    size_t limit = s->params.read_high_watermark != 0 ? s->params.read_high_watermark : TCP_SOCKET_BUFFER_LIMIT;
    size_t length = evbuffer_get_length(input);
    if (length < LIBEVENT_READ_CAP) {
        return 0; // the last read did not fill libevent's cap: the kernel had no more
    }
    evutil_socket_t fd = bufferevent_getfd(bev);
    // A bufferevent keeps the end of its input frozen for everyone but its own reads.
    evbuffer_unfreeze(input, 0);
    int result = read_into(input, fd, length, limit);
    evbuffer_freeze(input, 0);
    return result;
}

int read_into(evbuffer *input, evutil_socket_t fd, size_t length, size_t limit) {
    while (length < limit) {
        size_t want = std::min(limit - length, BLOCK_MAX);
        Block *b = take_block(block_class(want));
        if (b == nullptr) {
            return 0;
        }
        ssize_t r;
        do {
            r = read(fd, b->data(), want);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) {
            give_block(b);
            if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                return errno;
            }
            return 0;
        }
        if (block_class(size_t(r)) < b->size_class) {
            // A short read keeps no more than twice its size.
            if (Block *small = take_block(block_class(size_t(r)))) {
                memcpy(small->data(), b->data(), size_t(r));
                give_block(b);
                b = small;
            }
        }
        if (!hand_over(input, b, size_t(r), true)) {
            return ENOMEM;
        }
        length += size_t(r);
        if (size_t(r) < want) {
            return 0;
        }
    }
    return 0;
}

void raise_error(TcpSocket *s, VpnError error) {
    tcp_socket_raise(s, TCP_SOCKET_EVENT_ERROR, &error);
}

void on_read(bufferevent *, void *arg) {
    auto *s = static_cast<TcpSocket *>(arg);
    s->read_task.reset();
    tcp_socket_touch_deadline(s);
    if (s->ssl != nullptr) {
        tcp_socket_tls_on_read(s);
        return;
    }
    int read_error = fill_input(s);
    std::weak_ptr<bool> alive = s->alive;
    if (s->tls != nullptr) {
        tcp_socket_tls_on_read(s);
    } else if (is_read_enabled(s)) {
        tcp_socket_raise(s, TCP_SOCKET_EVENT_READABLE, nullptr);
    }
    // The data read before the error goes first; the owner sees the error after it.
    if (read_error != 0 && !alive.expired()) {
        tcp_dbglog(s, "Error event");
        raise_error(s, sys_error_from_code(read_error));
    }
}

void on_write(bufferevent *, void *arg) {
    tcp_socket_raise(static_cast<TcpSocket *>(arg), TCP_SOCKET_EVENT_WRITE_FLUSH, nullptr);
}

void on_event(bufferevent *, short what, void *arg) {
    auto *s = static_cast<TcpSocket *>(arg);
    if (what & BEV_EVENT_EOF) {
        tcp_tracelog(s, "Eof event");
        if (s->ssl != nullptr || s->tls != nullptr) {
            // Only the TLS layer knows whether the stream ended cleanly.
            tcp_socket_tls_on_eof(s);
            return;
        }
        s->flags |= TSF_EOF_SEEN;
        tcp_socket_raise(s, TCP_SOCKET_EVENT_READABLE, nullptr);
    } else if (what & BEV_EVENT_ERROR) {
        tcp_dbglog(s, "Error event");
        raise_error(s, tcp_socket_error(s));
    } else {
        tcp_dbglog(s, "Unknown event: {}", what);
    }
}

void on_connected(TcpSocket *s) {
    // Part of the connect event: its lines carry that name.
    static constexpr const char *func = "on_connect_event";
    bufferevent_enable(s->bev, EV_WRITE);
    tcp_socket_install_callbacks(s, s->bev);
    if (s->ssl == nullptr) {
        QV_LOG_(g_tcp_socket_log, LOG_LEVEL_DEBUG, "{}: [{}] [{}] Socket connected", func, s->params.tag, s->log_id);
        tcp_socket_raise(s, TCP_SOCKET_EVENT_CONNECTED, nullptr);
        return;
    }
    QV_LOG_(g_tcp_socket_log, LOG_LEVEL_DEBUG, "{}: [{}] [{}] Starting TLS handshake...", func, s->params.tag,
            s->log_id);
    VpnError error = tcp_socket_tls_start(s);
    if (error.code != 0) {
        raise_error(s, error);
    }
}

void on_connect_event(bufferevent *, short what, void *arg) {
    auto *s = static_cast<TcpSocket *>(arg);
    if (s->flags & TSF_CONNECTING) {
        s->saved_error = VpnError{-1, "Unexpected synchronous connect event"};
        return;
    }
    if (what & BEV_EVENT_CONNECTED) {
        on_connected(s);
        return;
    }
    VpnError error;
    if (what & BEV_EVENT_TIMEOUT) {
        error = sys_error_from_code(ETIMEDOUT);
    } else {
        error = tcp_socket_error(s);
        if (error.code == -1 && std::strcmp(error.text, GENERIC_ERROR_TEXT) == 0) {
            // libevent reports a connect refused at once without an errno.
            error = sys_error_from_code(ECONNREFUSED);
        }
        if (error.code == 0) {
            // Nothing failed: treat it as the connect completing, callbacks included, or the
            // socket would sit without them forever.
            on_connected(s);
            return;
        }
    }
    raise_error(s, error);
}

void free_bufferevent(TcpSocket *s) {
    if (s->bev != nullptr) {
        bufferevent_free(s->bev);
        s->bev = nullptr;
    }
}

/** Creates the descriptor and the bufferevent of an outgoing connection; logs the failure. */
bool create_bufferevent(TcpSocket *s, const SocketAddress &peer) {
    static constexpr const char *func = "create_bufferevent";
    auto log_errno = [&](std::string_view what) {
        int err = errno;
        QV_LOG_(g_tcp_socket_log, LOG_LEVEL_ERROR, "{}: [{}] [{}] {}: {} ({})", func, s->params.tag, s->log_id,
                what, std::strerror(err), err);
    };
    int fd = socket(peer.family(), SOCK_STREAM, 0);
    if (fd < 0) {
        QV_LOG_(g_tcp_socket_log, LOG_LEVEL_ERROR, "{}: [{}] [{}] Failed to create socket: {}", func,
                s->params.tag, s->log_id, std::strerror(errno));
        return false;
    }
    if (peer.valid() && !peer.is_loopback()) {
        SocketProtectEvent protect{fd, peer.c_sockaddr(), 0};
        tcp_socket_raise(s, TCP_SOCKET_EVENT_PROTECT, &protect);
        if (protect.result != 0) {
            QV_LOG_(g_tcp_socket_log, LOG_LEVEL_ERROR, "{}: [{}] [{}] Failed to protect socket: {}", func,
                    s->params.tag, s->log_id, protect.result);
            close(fd);
            return false;
        }
    }
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        log_errno("Failed to set no delay");
        close(fd);
        return false;
    }
    if (evutil_make_socket_nonblocking(fd) != 0) {
        log_errno("Failed to make socket non-blocking");
        close(fd);
        return false;
    }
    if (evutil_make_socket_closeonexec(fd) != 0) {
        int err = errno;
        QV_LOG_(g_tcp_socket_log, LOG_LEVEL_WARN, "{}: [{}] [{}] Failed to make socket close-on-exec: {} ({})",
                func, s->params.tag, s->log_id, std::strerror(err), err);
    }
    s->bev = tcp_socket_new_bufferevent(s, fd);
    if (s->bev == nullptr) {
        QV_LOG_(g_tcp_socket_log, LOG_LEVEL_ERROR, "{}: [{}] [{}] Failed to create bufferevent", func,
                s->params.tag, s->log_id);
        close(fd);
        return false;
    }
    return true;
}

} // namespace

void tcp_socket_raise(TcpSocket *socket, TcpSocketEvent what, void *data) {
    if (socket->params.handler.func != nullptr) {
        socket->params.handler.func(socket->params.handler.arg, what, data);
    }
}

void tcp_socket_touch_deadline(TcpSocket *s) {
    if (s->params.socket_manager == nullptr || s->params.timeout <= 0) {
        return;
    }
    event_base_gettimeofday_cached(vpn_event_loop_get_base(s->params.loop), &s->deadline);
    s->deadline.tv_sec += s->params.timeout / 1000;
    s->deadline.tv_usec += (s->params.timeout % 1000) * 1000;
    if (s->deadline.tv_usec >= 1000000) {
        s->deadline.tv_sec += 1;
        s->deadline.tv_usec -= 1000000;
    }
    // The registration outlives activity; only the deadline moves.
    if (!s->timer_registered) {
        int32_t id = socket_manager_schedule(s->params.socket_manager, s->params.loop,
                static_cast<uint32_t>(s->params.timeout), timer_callback, s);
        if (id >= 0) {
            s->timer_id = id;
            s->timer_registered = true;
        }
    }
}

void tcp_socket_forget_deadline(TcpSocket *s) {
    cancel_deadline(s);
    s->params.socket_manager = nullptr;
}

void tcp_socket_install_callbacks(TcpSocket *s, bufferevent *bev) {
    bufferevent_setcb(bev, on_read, on_write, on_event, s);
    evbuffer *output = bufferevent_get_output(bev);
    evbuffer_remove_cb(output, sent_bytes_cb, s);
    evbuffer_add_cb(output, sent_bytes_cb, s);
    if (s->params.read_high_watermark != 0) {
        bufferevent_setwatermark(bev, EV_READ, 0, s->params.read_high_watermark);
    }
    bufferevent_set_max_single_read(bev, TCP_SOCKET_BUFFER_LIMIT);
    bufferevent_set_max_single_write(bev, TCP_SOCKET_BUFFER_LIMIT);
}

void tcp_socket_remove_callbacks(TcpSocket *s) {
    if (s->bev == nullptr) {
        return;
    }
    bufferevent_setcb(s->bev, nullptr, nullptr, nullptr, nullptr);
    evbuffer *output = bufferevent_get_output(s->bev);
    evbuffer_remove_cb(output, sent_bytes_cb, s);
    evbuffer_remove_cb(output, anti_dpi_cb, s);
}

bufferevent *tcp_socket_new_bufferevent(TcpSocket *s, int fd) {
    bufferevent *bev = bufferevent_socket_new(
            vpn_event_loop_get_base(s->params.loop), fd, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
    if (bev != nullptr) {
        tcp_socket_touch_deadline(s);
    }
    return bev;
}

VpnError tcp_socket_error(TcpSocket *s) {
    int err = errno;
    if (std::optional<VpnError> tls = tcp_socket_tls_stream_error(s)) {
        return *tls;
    }
    if (s->bev != nullptr) {
        if (int dns = bufferevent_socket_get_dns_error(s->bev); dns != 0) {
            return {dns, evutil_gai_strerror(dns)};
        }
    }
    if (err != 0) {
        return sys_error_from_code(err);
    }
    return {-1, GENERIC_ERROR_TEXT};
}

void tcp_socket_apply_anti_dpi(TcpSocket *s) {
    bufferevent_set_rate_limit(s->bev, const_cast<ev_token_bucket_cfg *>(tcp_socket_first_write_limit()));
    evbuffer_add_cb(bufferevent_get_output(s->bev), anti_dpi_cb, s);
}

const ev_token_bucket_cfg *tcp_socket_first_write_limit() {
    return g_rate_limits.first_write;
}

const ev_token_bucket_cfg *tcp_socket_release_limit() {
    return g_rate_limits.release;
}

TcpSocket *tcp_socket_create(const TcpSocketParameters *parameters) {
    auto *s = new TcpSocket{};
    s->params = *parameters;
    s->id = g_next_id.fetch_add(1, std::memory_order_relaxed);
    set_log_id(s, nullptr);
    return s;
}

VpnError tcp_socket_connect(TcpSocket *s, const TcpSocketConnectParameters *parameters) {
    auto fail = [s](VpnError error) {
        s->flags &= ~TSF_CONNECTING;
        s->saved_error.reset();
        return error;
    };
    s->flags |= TSF_CONNECTING;
    SocketAddress peer(parameters->peer);
    if (parameters->peer != nullptr) {
        if (!peer.valid()) {
            tcp_errlog(s, "Unsupported address family");
            return fail({-1, "Internal error"});
        }
        free_bufferevent(s);
        set_log_id(s, &peer);
        if (!create_bufferevent(s, peer)) {
            return fail({-1, "Internal error"});
        }
        if (parameters->ssl != nullptr && parameters->anti_dpi) {
            tcp_socket_apply_anti_dpi(s);
        }
        evbuffer_add_cb(bufferevent_get_output(s->bev), sent_bytes_cb, s);
    } else if (s->bev == nullptr) {
        tcp_errlog(s, "Neither a peer address nor a descriptor");
        return fail({-1, "Internal error"});
    }
    // Also for an adopted descriptor: without the connect callback its outcome would be lost.
    bufferevent_setcb(s->bev, nullptr, nullptr, on_connect_event, s);

    int r = bufferevent_socket_connect(s->bev, parameters->peer != nullptr ? peer.c_sockaddr() : nullptr,
            parameters->peer != nullptr ? static_cast<int>(peer.c_socklen()) : 0);
    if (s->saved_error.has_value()) {
        VpnError error = *s->saved_error;
        tcp_dbglog(s, "Failed to start connection: {} ({})", error.text, error.code);
        cancel_deadline(s);
        free_bufferevent(s);
        return fail(error);
    }
    if (r != 0) {
        tcp_dbglog(s, "Failed to start connection (bufferevent_socket_connect returned error): {} ({})",
                std::strerror(errno), errno);
        cancel_deadline(s);
        free_bufferevent(s);
        return fail(sys_error_from_code(-1));
    }
    tcp_dbglog(s, "Connecting...");
    if (s->ssl == parameters->ssl) {
        s->ssl = nullptr; // the caller gave it again: not ours to free
    }
    tcp_socket_tls_free(s);
    s->ssl = parameters->ssl;
    if (parameters->ssl != nullptr && parameters->stop_on_first_response) {
        s->flags |= TSF_STOP_ON_FIRST_RESPONSE;
    } else {
        s->flags &= ~TSF_STOP_ON_FIRST_RESPONSE;
    }
    s->flags &= ~(TSF_CONNECTING | TSF_HELD);
    s->saved_error.reset();
    return {0, nullptr};
}

VpnError tcp_socket_acquire_fd(TcpSocket *s, int fd) {
    SockAddrStorage remote = remote_sockaddr_from_fd(fd);
    SocketAddress peer(&remote.sa);
    set_log_id(s, &peer);

    bufferevent *bev = tcp_socket_new_bufferevent(s, fd);
    if (bev == nullptr) {
        QV_LOG_(g_tcp_socket_log, LOG_LEVEL_ERROR, "{}: [{}] [{}] Failed to create bufferevent", "wrap_fd",
                s->params.tag, s->log_id);
        return {-1, "Failed to wrap fd in bufferevent"};
    }
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        int err = errno;
        tcp_warnlog(s, "Failed to set TCP_NODELAY: ({}) {}", err, std::strerror(err));
    }
    if (evutil_make_socket_nonblocking(fd) != 0) {
        int err = errno;
        tcp_errlog(s, "Failed to make socket non-blocking: ({}) {}", err, std::strerror(err));
        // The descriptor stays the caller's.
        bufferevent_setfd(bev, -1);
        bufferevent_free(bev);
        cancel_deadline(s);
        return {-1, "Failed to make socket non-blocking"};
    }
    if (evutil_make_socket_closeonexec(fd) != 0) {
        int err = errno;
        tcp_warnlog(s, "Failed to make socket close-on-exec: ({}) {}", err, std::strerror(err));
    }
    free_bufferevent(s);
    s->bev = bev;
    bufferevent_enable(bev, EV_WRITE);
    tcp_socket_install_callbacks(s, bev);
    return {0, nullptr};
}

void tcp_socket_destroy(TcpSocket *s) {
    if (s == nullptr) {
        return;
    }
    tcp_tracelog(s, "Destroying socket...");
    cancel_deadline(s);
    bool rst = (s->flags & TSF_CLOSE_WITH_RST) != 0;
    if (s->bev != nullptr) {
        evbuffer *output = bufferevent_get_output(s->bev);
        tcp_tracelog(s, "Pending to write: {}", evbuffer_get_length(output));
        evbuffer_remove_cb(output, sent_bytes_cb, s);
        if (evbuffer_remove_cb(output, anti_dpi_cb, s) == 0) {
            bufferevent_set_rate_limit(s->bev, nullptr); // the rest must not trickle out
        }
        if (rst) {
            linger lin{1, 0};
            setsockopt(bufferevent_getfd(s->bev), SOL_SOCKET, SO_LINGER, &lin, sizeof(lin));
        } else if (!(bufferevent_get_enabled(s->bev) & EV_WRITE) || evbuffer_get_length(output) != 0) {
            // No shutdown(SHUT_RD) here: after it a read reports end of stream while the peer
            // may still be sending, and the deferred close must tell the two apart.
            bufferevent_disable(s->bev, EV_READ);
            if (s->params.socket_manager != nullptr && socket_manager_defer_close(s->params.socket_manager, s->bev)) {
                tcp_tracelog(s, "Defer destroying bufferevent until write buffer is flushed");
                s->bev = nullptr;
            } else {
                tcp_dbglog(s, "Socket manager failed to complete data sending");
            }
        }
    }
    s->read_task.reset();
    if (s->bev != nullptr) {
        bufferevent_setcb(s->bev, nullptr, nullptr, nullptr, nullptr);
        if (!rst) {
            // A FIN before the reset would make the peer see a clean end of stream.
            shutdown(bufferevent_getfd(s->bev), SHUT_RDWR);
        }
        free_bufferevent(s);
    }
    tcp_socket_tls_free(s);
    delete s;
}

void tcp_socket_set_rst(TcpSocket *s, bool rst) {
    if (rst) {
        s->flags |= TSF_CLOSE_WITH_RST;
    } else {
        s->flags &= ~TSF_CLOSE_WITH_RST;
    }
}

void tcp_socket_set_read_enabled(TcpSocket *s, bool enabled) {
    // A held handshake continues only under its new owner, after the check is attached.
    if (s->bev == nullptr || is_read_enabled(s) == enabled || (s->flags & TSF_HELD)) {
        return;
    }
    if (!enabled) {
        bufferevent_disable(s->bev, EV_READ);
        s->read_task.reset();
        return;
    }
    bufferevent_enable(s->bev, EV_READ);
    // A TLS socket may hold data in its TLS object that no new input would bring out.
    bool waiting = evbuffer_get_length(bufferevent_get_input(s->bev)) != 0 || (s->flags & TSF_EOF_SEEN)
            || s->ssl != nullptr || s->tls != nullptr || !s->pending.empty();
    if (waiting) {
        tcp_socket_schedule_read(s);
    }
}

void tcp_socket_schedule_read(TcpSocket *s) {
    if (s->read_task.has_value()) {
        return;
    }
    s->read_task = event_loop::submit(s->params.loop, [s]() {
        s->read_task.release();
        if (s->bev != nullptr) {
            on_read(s->bev, s);
        }
    });
}

bool tcp_socket_reading(const TcpSocket *s) {
    return is_read_enabled(s);
}

size_t tcp_socket_read_limit(const TcpSocket *s) {
    return s->params.read_high_watermark != 0 ? s->params.read_high_watermark : TCP_SOCKET_BUFFER_LIMIT;
}

bool tcp_socket_is_read_enabled(TcpSocket *s) {
    return is_read_enabled(s);
}

VpnError tcp_socket_write(TcpSocket *s, const uint8_t *data, size_t length) {
    // During a TLS handshake nothing of the owner's may go out: not in the clear, and not
    // before the server has been checked.
    if (s->bev == nullptr || s->ssl != nullptr) {
        return sys_error_from_code(ENOTCONN);
    }
    if (s->tls != nullptr) {
        return tcp_socket_tls_write(s, data, length);
    }
    return tcp_socket_send_raw(s, data, length);
}

VpnError tcp_socket_send_raw(TcpSocket *s, const uint8_t *data, size_t length) {
    if (s->bev == nullptr) {
        return sys_error_from_code(ENOTCONN);
    }
    if (!add_pooled(bufferevent_get_output(s->bev), data, length)) {
        return sys_last_error();
    }
    tcp_socket_touch_deadline(s);
    return {0, nullptr};
}

size_t tcp_socket_available_to_write(TcpSocket *s) {
    if (s->bev == nullptr) {
        return 0;
    }
    size_t queued = evbuffer_get_length(bufferevent_get_output(s->bev));
    return queued < TCP_SOCKET_BUFFER_LIMIT ? TCP_SOCKET_BUFFER_LIMIT - queued : 0;
}

TcpSocketPeekResult tcp_socket_peek(TcpSocket *s) {
    if (!s->pending.empty()) {
        const auto &chunk = s->pending.front();
        return {TCP_SOCKET_PEEK_DATA, chunk.data.data(), chunk.data.size()};
    }
    evbuffer *input = tcp_socket_tls_input(s);
    if (input == nullptr && s->bev != nullptr) {
        input = bufferevent_get_input(s->bev);
    }
    if (input != nullptr) {
        if (evbuffer_get_length(input) != 0) {
            evbuffer_iovec vec{};
            if (evbuffer_peek(input, -1, nullptr, &vec, 1) > 0 && vec.iov_len > 0) {
                return {TCP_SOCKET_PEEK_DATA, static_cast<const uint8_t *>(vec.iov_base), vec.iov_len};
            }
        }
    }
    if (s->flags & TSF_EOF_SEEN) {
        return {TCP_SOCKET_PEEK_EOF, nullptr, 0};
    }
    return {TCP_SOCKET_PEEK_NOTHING, nullptr, 0};
}

namespace {

bool drain_received(TcpSocket *s, size_t n) {
    while (n > 0 && !s->pending.empty()) {
        auto &chunk = s->pending.front();
        if (n < chunk.data.size()) {
            chunk.data.erase(chunk.data.begin(), chunk.data.begin() + static_cast<ptrdiff_t>(n));
            return true;
        }
        n -= chunk.data.size();
        s->pending.pop_front();
    }
    if (n == 0) {
        return true;
    }
    if (evbuffer *decrypted = tcp_socket_tls_input(s)) {
        return evbuffer_drain(decrypted, n) == 0;
    }
    if (s->bev == nullptr) {
        return false;
    }
    return evbuffer_drain(bufferevent_get_input(s->bev), n) == 0;
}

} // namespace

bool tcp_socket_drain(TcpSocket *s, size_t n) {
    bool ok = drain_received(s, n);
    if (s->tls != nullptr) {
        tcp_socket_tls_on_drained(s);
    }
    return ok;
}

int tcp_socket_get_fd(TcpSocket *s) {
    return s->bev != nullptr ? bufferevent_getfd(s->bev) : -1;
}

ssl_st *tcp_socket_get_ssl(TcpSocket *s) {
    if (s->ssl != nullptr) {
        return s->ssl;
    }
    return tcp_socket_tls_stream_ssl(s);
}

std::string_view tcp_socket_get_selected_alpn(TcpSocket *s) {
    return s->selected_alpn;
}

int tcp_socket_get_negotiated_group(TcpSocket *s) {
    return s->negotiated_group;
}

uint32_t tcp_socket_get_id(TcpSocket *s) {
    return s->id;
}

void tcp_socket_set_timeout(TcpSocket *s, int64_t timeout_ms) {
    tcp_dbglog(s, "Timeout set to {} ms", timeout_ms);
    cancel_deadline(s);
    s->params.timeout = timeout_ms;
    tcp_socket_touch_deadline(s);
}

TcpFlowCtrlInfo tcp_socket_flow_control_info(TcpSocket *s) {
    TcpFlowCtrlInfo info{tcp_socket_available_to_write(s), DEFAULT_WINDOW};
    TcpInfoFields fields{};
    if (int err = read_tcp_info(tcp_socket_get_fd(s), &fields); err != 0) {
        tcp_dbglog(s, "Failed to get window size from system: {} ({})", std::strerror(err), err);
        return info;
    }
    info.send_window_size = size_t(fields.snd_cwnd) * fields.snd_mss;
    return info;
}

TcpSocketStats tcp_socket_get_stats(TcpSocket *s) {
    TcpInfoFields fields{};
    if (int err = read_tcp_info(tcp_socket_get_fd(s), &fields); err != 0) {
        tcp_dbglog(s, "Failed to get TCP socket info from system: {} ({})", std::strerror(err), err);
        return {0, 0};
    }
    double loss = fields.segs_out != 0 ? double(fields.lost) / fields.segs_out : 0;
    tcp_dbglog(s, "RTT={}us, packets sent={}, lost={}, loss ratio={}, retransmitted={}", fields.rtt_us,
            fields.segs_out, fields.lost, loss, fields.retrans);
    return {fields.rtt_us, loss};
}

VpnError tcp_socket_reset_params(TcpSocket *s, const TcpSocketParameters *parameters) {
    // Still connecting, the TLS object has no BIOs yet: there is no handshake to hand over.
    if (s->ssl == nullptr || s->bev == nullptr || SSL_get_rbio(s->ssl) == nullptr) {
        return {-1, "Wrong socket state"};
    }
    // The deadline moves to the new socket manager: the old one must not call this socket again.
    cancel_deadline(s);
    TcpSocketParameters old = s->params;
    s->params = *parameters;
    int fd = bufferevent_getfd(s->bev);
    bufferevent *bev = tcp_socket_new_bufferevent(s, fd);
    if (bev == nullptr) {
        cancel_deadline(s);
        s->params = std::move(old);
        tcp_socket_touch_deadline(s);
        return {-1, "Failed to create a new bufferevent"};
    }
    // Whatever the old bufferevent already read moves over with the descriptor.
    evbuffer *input = bufferevent_get_input(bev);
    evbuffer_unfreeze(input, 0);
    evbuffer_add_buffer(input, bufferevent_get_input(s->bev));
    evbuffer_freeze(input, 0);
    bufferevent_setcb(s->bev, nullptr, nullptr, nullptr, nullptr);
    bufferevent_setfd(s->bev, -1);
    bufferevent_free(s->bev);
    s->bev = bev;
    bufferevent_enable(bev, EV_WRITE);
    tcp_socket_install_callbacks(s, bev);
    bufferevent_enable(bev, EV_READ);
    // The stop was the old owner's wish; the new one waits for the end of the handshake.
    s->flags &= ~(TSF_STOP_ON_FIRST_RESPONSE | TSF_HELD);
    VpnError result = tcp_socket_tls_handshake_step(s);
    if (result.code == 0) {
        // The step may have finished the handshake from bytes that arrived before the stop;
        // only the read callback completes it, and no more bytes may come to trigger it.
        tcp_socket_schedule_read(s);
    } else {
        // A failed handshake is final: later input must not raise a second error.
        bufferevent_disable(bev, EV_READ);
    }
    return result;
}

void set_ipv6_dual_stack(int fd) {
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
}

} // namespace qv
