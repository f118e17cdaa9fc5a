#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quic_conn.h"

using namespace qv;

namespace {

std::string pattern(size_t size, size_t seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        out[i] = char('a' + (i * 7 + seed * 13 + i / 251) % 26);
    }
    return out;
}

// Appended pieces come out whole and in order however they fall across chunks, with reads
// of other sizes in between; chunks emptied by reads are filled again.
TEST(ChunkQueue, AppendedBytesComeOutInOrderAcrossChunks) {
    struct Case {
        const char *name;
        std::vector<size_t> pieces;
        size_t read_size;
        /** Reads after every this many pieces (0: only at the end). */
        size_t read_every;
    };
    const size_t C = ChunkSpares::CHUNK_SIZE;
    const Case cases[] = {
            {"packets read in big reads", {1300, 1300, 1300, 1300, 1300, 1300, 1300, 1300, 1300, 1300, 1300, 1300, 1300}, 65535, 5},
            {"tiny pieces, tiny reads", {1, 2, 3, 1, 1, 7, 1, 1}, 3, 1},
            {"pieces of exactly a chunk and around it", {C, C - 1, 1, C + 1, 2 * C + 3}, 1000, 2},
            {"a small queue growing past half a chunk", {10, 100, 1000, C / 2, 5}, 7, 0},
            {"everything read, then more", {5000, 5000, 5000, 5000}, 5000, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChunkSpares spares;
        ChunkQueue queue;
        std::string in;
        std::string out;
        auto read_some = [&] {
            std::vector<uint8_t> buffer(c.read_size);
            size_t n = queue.read(buffer.data(), buffer.size(), &spares);
            out.append(reinterpret_cast<const char *>(buffer.data()), n);
        };
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            std::string piece = pattern(c.pieces[i], i);
            queue.append(reinterpret_cast<const uint8_t *>(piece.data()), piece.size(), spares);
            in += piece;
            ASSERT_EQ(queue.size(), in.size() - out.size());
            if (c.read_every != 0 && (i + 1) % c.read_every == 0) {
                read_some();
            }
        }
        while (!queue.empty()) {
            read_some();
        }
        EXPECT_TRUE(out == in) << out.size() << " of " << in.size();
        EXPECT_LE(spares.kept(), ChunkSpares::MAX_KEPT);
    }
}

// The spares a connection keeps are bounded, and only chunks of their one size are kept.
TEST(ChunkQueue, SparesKeepABoundedNumberOfFullSizeChunks) {
    ChunkSpares spares;
    ChunkQueue queue;
    const std::string big = pattern(ChunkSpares::CHUNK_SIZE * (ChunkSpares::MAX_KEPT + 10), 1);
    queue.append(reinterpret_cast<const uint8_t *>(big.data()), big.size(), spares);
    queue.drop(big.size(), &spares);
    EXPECT_EQ(spares.kept(), ChunkSpares::MAX_KEPT);

    ChunkSpares small_only;
    ChunkQueue small;
    small.append(reinterpret_cast<const uint8_t *>("abc"), 3, small_only);
    small.drop(3, &small_only);
    EXPECT_EQ(small_only.kept(), 0u);
}

} // namespace
