#pragma once

#include <array>
#include <memory>

#include "dns/net/uv.h"
#include "dns_proxy_listener.h"

namespace qv::dns {

/**
 * A UDP socket: every datagram is read into the listener's buffer, copied out at its size
 * and answered by a request task of its own, so answers leave in the order their handling
 * completes. Answers the cache gives at once for the datagrams of one batch leave together,
 * by one system call, when the batch has been read.
 */
class UdpListener : public ListenerBase {
public:
    /** The largest datagram taken; a larger one is dropped. */
    static constexpr size_t RECV_BUFFER_SIZE = 4096;
    /** Datagrams read by one system call, each into a slot of the size libuv requires. */
    static constexpr size_t RECV_BATCH = 8;
    static constexpr size_t RECV_SLOT_SIZE = 64 * 1024;
    /**
     * Requests held at once unless the proxy sets a lower limit; past it the socket is not
     * read until one has finished.
     */
    static constexpr size_t MAX_REQUESTS_IN_FLIGHT = 4096;

    UdpListener();
    ~UdpListener() override;

    size_t requests_in_flight() const {
        return m_in_flight;
    }

protected:
    Error<DnsProxyInitError> before_run() override;

private:
    struct Send;

    static void alloc_cb(uv_handle_t *handle, size_t suggested, uv_buf_t *buf);
    static void recv_cb(uv_udp_t *handle, ssize_t nread, const uv_buf_t *buf, const sockaddr *addr, unsigned flags);
    static void send_cb(uv_udp_send_t *req, int status);
    static coro::Task<void> process_request(UdpListener *self, std::weak_ptr<bool> alive,
            Uint8Vector request, DnsMessageInfo info);

    /** Sends at once; only a send that has to wait takes the bytes out of `answer`. */
    void send_answer(Uint8Vector &answer, const SocketAddress &peer);
    /** Sends the answers held for the batch read last, and holds none after. */
    void send_held_answers();
    void request_done();
    bool start_receiving();

    std::shared_ptr<Uv<uv_udp_s>> m_udp;
    std::unique_ptr<uint8_t[]> m_recv_buffer = std::make_unique_for_overwrite<uint8_t[]>(RECV_BATCH * RECV_SLOT_SIZE);
    /** Answers given at once, built in place query after query. */
    Uint8Vector m_quick_answer;
    /** Answers given at once to the datagrams of the batch being read, sent when it ends. */
    struct HeldAnswer {
        Uint8Vector data;
        SocketAddress peer;
    };
    std::array<HeldAnswer, RECV_BATCH> m_held;
    size_t m_held_count = 0;
    size_t m_in_flight = 0;
    bool m_receiving = false;
};

} // namespace qv::dns
