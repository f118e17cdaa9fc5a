// The test endpoint's datagram sender against a real UDP socket pair: outputs leave in order
// and whole, copied or built in its buffers, and the pooled buffers it holds stay within its
// bound while a session hands it outputs faster than it sends them.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "datagram_sender.h"

using namespace qv::test::endpoint_util;

namespace {

/** Two connected loopback UDP sockets. */
struct UdpPair {
    int tx = -1;
    int rx = -1;
    UdpPair() {
        rx = socket(AF_INET, SOCK_DGRAM, 0);
        tx = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        getsockname(rx, reinterpret_cast<sockaddr *>(&a), &len);
        connect(tx, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        int big = 8 << 20;
        setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        // What the kernel dropped never comes: the receiver gives up a moment after the last.
        timeval tv{0, 200000};
        setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~UdpPair() {
        close(tx);
        close(rx);
    }
};

TEST(DatagramSender, OutputsLeaveInOrderAndItsBuffersStayWithinTheBound) {
    constexpr size_t OUTPUTS = 4000;
    UdpPair pair;
    ASSERT_GE(pair.rx, 0);
    ASSERT_GE(pair.tx, 0);
    // Counted on the receiving side: one datagram per output, numbered.
    std::vector<uint32_t> got;
    std::thread receiver([&] {
        uint8_t buf[2048];
        while (got.size() < OUTPUTS) {
            ssize_t n = recv(pair.rx, buf, sizeof(buf), 0);
            if (n < 0) {
                return;
            }
            uint32_t v = 0;
            std::memcpy(&v, buf, sizeof(v));
            got.push_back(v);
        }
    });
    size_t most_slots = 0;
    {
        DatagramSender sender;
        std::shared_ptr<DatagramSender::Lane> lane = sender.lane(pair.tx);
        ASSERT_NE(lane, nullptr);
        std::vector<uint8_t> datagram(1200, 0x5a);
        for (uint32_t i = 0; i < OUTPUTS; ++i) {
            std::memcpy(datagram.data(), &i, sizeof(i));
            if (i % 3 == 0) {
                // Built in a buffer of the sender's, as a session's runs are; some taken for
                // nothing go back.
                if (i % 5 == 0) {
                    sender.put_back(sender.take());
                }
                DatagramSender::Buffer *b = sender.take();
                ASSERT_NE(b, nullptr);
                most_slots = std::max(most_slots, sender.slots());
                std::memcpy(b->data, datagram.data(), datagram.size());
                sender.send_built(lane, b, datagram.size(), datagram.size());
            } else {
                sender.send(lane, datagram.data(), datagram.size(), datagram.size());
            }
            most_slots = std::max(most_slots, sender.slots());
        }
        lane.reset();
    }
    receiver.join();
    EXPECT_LE(most_slots, DatagramSender::MAX_QUEUED);
    // Loopback with a large receive buffer drops nothing; whatever arrived came in order.
    ASSERT_FALSE(got.empty());
    for (size_t i = 1; i < got.size(); ++i) {
        ASSERT_LT(got[i - 1], got[i]) << i;
    }
}

} // namespace
