// The test endpoint's block queue against a plain string, over mixed appends, direct writes
// into its tail, partial reads and takes across block boundaries.

#include <gtest/gtest.h>

#include <random>
#include <string_view>

#include "endpoint_util.h"

using qv::test::endpoint_util::ByteQueue;

namespace {

TEST(EndpointByteQueue, KeepsOrderAcrossBlocksAndReusesEmptiedOnes) {
    std::mt19937 rng(7);
    ByteQueue queue;
    std::string model;
    // Fresh bytes count on from the last ones (mod 256): windows of one long counting run.
    std::string counting(ByteQueue::BLOCK + 70000 + 256, '\0');
    for (size_t i = 0; i < counting.size(); ++i) {
        counting[i] = char(i);
    }
    uint8_t next = 0;
    auto fresh = [&](size_t n) {
        std::string_view bytes = std::string_view(counting).substr(next, n);
        next = uint8_t(next + n);
        return bytes;
    };
    for (int round = 0; round < 2000; ++round) {
        switch (rng() % 4) {
        case 0: { // a copy in, sometimes larger than a block
            std::string_view bytes = fresh(rng() % (ByteQueue::BLOCK + 1000));
            queue.append(bytes.data(), bytes.size());
            model += bytes;
            break;
        }
        case 1: { // a reader writes straight into the tail and commits part of it
            size_t room = 1 + rng() % 70000;
            std::string_view bytes = fresh(rng() % (room + 1));
            char *tail = queue.tail(room);
            memcpy(tail, bytes.data(), bytes.size());
            queue.commit(bytes.size());
            model += bytes;
            break;
        }
        case 2: { // a peek across blocks
            size_t n = model.empty() ? 0 : rng() % (model.size() + 1);
            std::string got(n, '\0');
            queue.copy_front(got.data(), n);
            ASSERT_EQ(got, std::string_view(model).substr(0, n)) << round;
            break;
        }
        default: { // a take, more than held at times
            size_t n = rng() % (2 * ByteQueue::BLOCK);
            queue.consume(n);
            model.erase(0, std::min(n, model.size()));
            break;
        }
        }
        ASSERT_EQ(queue.size(), model.size()) << round;
        ASSERT_EQ(queue.empty(), model.empty());
        if (!model.empty()) {
            ASSERT_GT(queue.front_size(), 0u) << round;
            ASSERT_LE(queue.front_size(), model.size());
            // Compared in place: copies of runs this long would cost more than the queue.
            ASSERT_EQ(std::string_view(queue.front(), queue.front_size()),
                    std::string_view(model).substr(0, queue.front_size()))
                    << round;
        }
    }
    // Drained through its front runs, as a socket writer does.
    std::string out;
    while (!queue.empty()) {
        out.append(queue.front(), queue.front_size());
        queue.consume(queue.front_size());
    }
    EXPECT_EQ(out, model);
}

} // namespace
