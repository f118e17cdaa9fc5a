#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/memfile_buffer.h"
#include "common/memory_buffer.h"

namespace {

namespace fs = std::filesystem;

qv::Uint8Vector bytes(size_t n, uint8_t first = 0) {
    qv::Uint8Vector v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = uint8_t(first + i);
    }
    return v;
}

qv::Uint8View view(const qv::Uint8Vector &v) {
    return {v.data(), v.size()};
}

qv::Uint8Vector file_content(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Drains everything through peek/drain, as a reader does.
qv::Uint8Vector read_all(qv::DataBuffer &buf) {
    qv::Uint8Vector out;
    while (true) {
        auto [error, chunk] = buf.peek();
        EXPECT_EQ(error, std::nullopt);
        if (error || chunk.empty()) {
            return out;
        }
        out.insert(out.end(), chunk.begin(), chunk.end());
        buf.drain(chunk.size());
    }
}

// A buffer whose opens and renames fail when `fail` says so, as a full or busy file system
// would make them fail.
class FlakyMemfileBuffer : public qv::MemfileBuffer {
public:
    using Decide = std::function<bool(std::string_view call, const std::string &path)>;
    FlakyMemfileBuffer(std::string path, uint64_t memory_limit, uint64_t capacity, Decide fail)
            : MemfileBuffer(std::move(path), memory_limit, capacity)
            , m_fail(std::move(fail)) {
    }
    int failures = 0;

protected:
    qv::file::Handle open_file(const std::string &path, unsigned flags, unsigned mode) override {
        if (m_fail && m_fail("open", path)) {
            ++failures;
            errno = ENOSPC;
            return -1;
        }
        return MemfileBuffer::open_file(path, flags, mode);
    }
    int rename_file(const std::string &from, const std::string &to) override {
        if (m_fail && m_fail("rename", from)) {
            ++failures;
            errno = EBUSY;
            return -1;
        }
        return MemfileBuffer::rename_file(from, to);
    }

private:
    Decide m_fail;
};

TEST(MemoryBuffer, ChunksPeekAndDrain) {
    qv::MemoryBuffer buf;
    EXPECT_EQ(buf.init(), std::nullopt);
    auto [e0, empty] = buf.peek();
    EXPECT_EQ(e0, std::nullopt);
    EXPECT_TRUE(empty.empty());

    qv::Uint8Vector moved = bytes(5);
    const uint8_t *storage = moved.data();
    EXPECT_EQ(buf.push(std::move(moved)), std::nullopt);
    EXPECT_EQ(buf.push(qv::Uint8Vector{}), std::nullopt); // ignored: no empty chunk
    EXPECT_EQ(buf.push(view(bytes(3, 5))), std::nullopt);
    EXPECT_EQ(buf.size(), 8u);

    auto [e1, front] = buf.peek();
    EXPECT_EQ(front.data(), storage); // kept without copying
    EXPECT_EQ(front.size(), 5u);

    buf.drain(2); // part of the front chunk
    EXPECT_EQ(buf.peek().second, view(bytes(3, 2)));
    buf.drain(4); // the rest of it and one byte of the next
    EXPECT_EQ(buf.peek().second, view(bytes(2, 6)));
    EXPECT_EQ(buf.size(), 2u);
    buf.drain(100); // more than held: empty, no crash
    EXPECT_EQ(buf.size(), 0u);
    EXPECT_TRUE(buf.peek().second.empty());
}

class MemfileBufferTest : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "velmora-memfile-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        path = (dir / "conn-1").string();
    }
    void TearDown() override {
        fs::remove_all(dir);
    }
    fs::path dir;
    std::string path;
};

TEST_F(MemfileBufferTest, SpillsPastMemoryLimitAndLoadsOnDrain) {
    qv::MemfileBuffer buf(path, 4, 100);
    EXPECT_EQ(buf.init(), std::nullopt);
    EXPECT_FALSE(fs::exists(path)); // nothing is created up front

    qv::Uint8Vector data = bytes(10);
    EXPECT_EQ(buf.push(view(data)), std::nullopt);
    EXPECT_EQ(buf.size(), 10u);
    EXPECT_EQ(file_content(path), bytes(6, 4));

    auto [error, chunk] = buf.peek();
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(chunk, view(bytes(4)));
    buf.drain(4);
    EXPECT_EQ(buf.size(), 6u);
    EXPECT_EQ(buf.peek().second, view(bytes(4, 4))); // the next 4, from the file
    EXPECT_EQ(read_all(buf), bytes(6, 4));
    EXPECT_EQ(buf.size(), 0u);
}

TEST_F(MemfileBufferTest, NoFileUnlessSpilled) {
    {
        qv::MemfileBuffer buf(path, 4, 100);
        EXPECT_EQ(buf.push(qv::Uint8View{}), std::nullopt);
        EXPECT_EQ(buf.push(qv::Uint8Vector{}), std::nullopt);
        qv::Uint8Vector fits = bytes(4);
        const uint8_t *storage = fits.data();
        EXPECT_EQ(buf.push(std::move(fits)), std::nullopt);
        EXPECT_EQ(buf.peek().second.data(), storage); // moved in as one chunk
        EXPECT_EQ(buf.push(qv::Uint8View{}), std::nullopt); // memory full, still no file
        EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(path));

    qv::MemfileBuffer buf(path, 4, 100);
    EXPECT_EQ(buf.push(bytes(7)), std::nullopt); // a vector that does not fit
    EXPECT_EQ(buf.peek().second, view(bytes(4)));
    EXPECT_EQ(file_content(path), bytes(3, 4));
}

TEST_F(MemfileBufferTest, FullFileIsCompactedThenReportsCapacity) {
    qv::MemfileBuffer buf(path, 4, 100);
    ASSERT_EQ(buf.push(bytes(104)), std::nullopt);
    ASSERT_EQ(fs::file_size(path), 100u);
    EXPECT_EQ(buf.push(bytes(1)), "File reached its capacity");
    EXPECT_EQ(buf.size(), 104u);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    EXPECT_EQ(read_all(buf), bytes(104));
}

TEST_F(MemfileBufferTest, CompactsAfterThirtyPercentOfCapacityWasRead) {
    qv::MemfileBuffer buf(path, 40, 100);
    ASSERT_EQ(buf.push(bytes(100)), std::nullopt); // 40 in memory, 60 in the file
    buf.drain(40);                                   // loads 40 from the file
    EXPECT_EQ(fs::file_size(path), 60u);
    ASSERT_EQ(buf.push(bytes(5, 100)), std::nullopt);
    // the unread 20 moved to the start of a fresh file, then the 5 were appended
    qv::Uint8Vector expected = bytes(20, 80);
    qv::Uint8Vector more = bytes(5, 100);
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(file_content(path), expected);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    EXPECT_EQ(buf.size(), 65u);
    EXPECT_EQ(read_all(buf), bytes(65, 40));
}

TEST_F(MemfileBufferTest, PushThatDoesNotFitWholeFailsAndWritesNothing) {
    qv::MemfileBuffer buf(path, 4, 10);
    ASSERT_EQ(buf.push(bytes(8)), std::nullopt); // 4 in memory, 4 in the file
    // 2 more fit in memory? No: memory is full. 7 for the file, but only 6 are left.
    EXPECT_EQ(buf.push(bytes(7, 8)), "File reached its capacity");
    EXPECT_EQ(fs::file_size(path), 4u);
    EXPECT_EQ(buf.size(), 8u);
    EXPECT_EQ(buf.push(bytes(6, 8)), std::nullopt); // exactly the room left
    EXPECT_EQ(read_all(buf), bytes(14));

    // Part of a push may stay in memory; the error says the rest is gone.
    qv::MemfileBuffer fresh((dir / "conn-2").string(), 4, 10);
    EXPECT_EQ(fresh.push(bytes(20)), "File reached its capacity");
    EXPECT_EQ(fresh.size(), 4u);
}

TEST_F(MemfileBufferTest, SpillFileIsPrivateAndNeverSomeoneElses) {
    mode_t old_mask = umask(0);
    {
        qv::MemfileBuffer buf(path, 1, 100);
        ASSERT_EQ(buf.push(bytes(3)), std::nullopt);
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // and again after a compaction made a fresh file
        buf.drain(1);
        buf.drain(1);
        ASSERT_EQ(buf.push(bytes(1)), std::nullopt);
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(fs::file_size(path), 1u);
    }
    umask(old_mask);

    // A file already at the path is neither used nor removed.
    { std::ofstream(path) << "other"; }
    {
        qv::MemfileBuffer buf(path, 1, 100);
        auto error = buf.push(bytes(3));
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(*error, "Failed to open file: File exists (17)");
    }
    EXPECT_EQ(file_content(path), (qv::Uint8Vector{'o', 't', 'h', 'e', 'r'}));

    // A symbolic link is not followed.
    std::string target = (dir / "target").string();
    std::string link = (dir / "link").string();
    { std::ofstream(target) << "keep"; }
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    {
        qv::MemfileBuffer buf(link, 1, 100);
        EXPECT_TRUE(buf.push(bytes(3)).has_value());
    }
    EXPECT_EQ(file_content(target), (qv::Uint8Vector{'k', 'e', 'e', 'p'}));
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(MemfileBufferTest, OpenFailureIsRetriedByTheNextPush) {
    std::string sub = (dir / "later").string();
    std::string p = sub + "/conn";
    qv::MemfileBuffer buf(p, 2, 100);
    auto error = buf.push(bytes(5));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "Failed to open file: No such file or directory (2)");
    fs::create_directory(sub);
    EXPECT_EQ(buf.push(bytes(3, 2)), std::nullopt);
    EXPECT_EQ(read_all(buf), bytes(5));
}

// Fails the calls for which `plan`, taken from the front, says true; then none.
FlakyMemfileBuffer::Decide follow(std::deque<bool> &plan) {
    return [&plan](std::string_view, const std::string &) {
        if (plan.empty()) {
            return false;
        }
        bool fail = plan.front();
        plan.pop_front();
        return fail;
    };
}

// A compaction that fails half-way keeps the unread bytes, and later bytes queue behind them.
TEST_F(MemfileBufferTest, FailedCompactionKeepsEveryByteInOrder) {
    struct Case {
        const char *what;
        std::deque<bool> plan; // fail the next calls (opens and renames, in order)?
        const char *error;
        bool kept_at_tmp;
    };
    const Case cases[] = {
            {"moving the file away fails", {true},
                    "Failed to strip file: Failed to rename file: Device or resource busy (16)", false},
            {"the new file and the way back fail", {false, true, true},
                    "Failed to strip file: Failed to open file: No space left on device (28)", true},
            {"the old file cannot be reopened", {false, true, false, true},
                    "Failed to strip file: Failed to open file: No space left on device (28)", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::deque<bool> plan;
        FlakyMemfileBuffer buf(path, 4, 100, follow(plan));
        ASSERT_EQ(buf.push(bytes(10)), std::nullopt);
        buf.drain(4); // 4..7 in memory, 8 and 9 unread in the file
        plan = c.plan;
        EXPECT_EQ(buf.push(bytes(3, 10)), c.error); // the write waits for a compaction
        EXPECT_TRUE(plan.empty());
        EXPECT_EQ(fs::exists(path + ".tmp"), c.kept_at_tmp);
        EXPECT_EQ(buf.size(), 6u);
        EXPECT_EQ(buf.peek().second, view(bytes(4, 4)));
        buf.drain(4);
        EXPECT_EQ(buf.push(bytes(3, 10)), std::nullopt);
        EXPECT_EQ(buf.size(), 5u);
        EXPECT_EQ(read_all(buf), bytes(5, 8));
        EXPECT_FALSE(fs::exists(path + ".tmp"));
    }
    EXPECT_FALSE(fs::exists(path));

    // A spill file removed behind the buffer's back is made anew; what it held is reported lost.
    std::deque<bool> plan;
    FlakyMemfileBuffer buf(path, 4, 100, follow(plan));
    ASSERT_EQ(buf.push(bytes(10)), std::nullopt);
    buf.drain(4);
    plan = {true};
    EXPECT_TRUE(buf.push(bytes(3, 10)).has_value());
    fs::remove(path);
    buf.drain(4);
    EXPECT_EQ(buf.size(), 0u);
    EXPECT_EQ(buf.push(bytes(10, 20)), std::nullopt);
    EXPECT_EQ(read_all(buf), bytes(10, 20));

    // So is the only copy kept under the ".tmp" name: the loss is reported once, the count
    // drops what went with it, and later bytes go through a new file.
    std::deque<bool> plan2;
    const std::string kept_path = path + "-kept";
    FlakyMemfileBuffer kept(kept_path, 4, 100, follow(plan2));
    ASSERT_EQ(kept.push(bytes(10)), std::nullopt);
    kept.drain(4);
    plan2 = {false, true, true};
    EXPECT_TRUE(kept.push(bytes(3, 10)).has_value());
    ASSERT_TRUE(fs::exists(kept_path + ".tmp"));
    fs::remove(kept_path + ".tmp");
    EXPECT_EQ(kept.push(bytes(10, 20)), "Failed to open file: No such file or directory (2)");
    EXPECT_EQ(kept.size(), 4u); // 4..7 in memory; 8 and 9 were lost
    EXPECT_EQ(kept.push(bytes(10, 30)), std::nullopt);
    qv::Uint8Vector expected = bytes(4, 4);
    qv::Uint8Vector later = bytes(10, 30);
    expected.insert(expected.end(), later.begin(), later.end());
    EXPECT_EQ(read_all(kept), expected);

    // When another file has taken the path meanwhile, the loss is counted all the same, and
    // that file is never written nor removed: spilling fails from then on.
    std::deque<bool> plan3;
    const std::string taken_path = path + "-taken";
    {
        FlakyMemfileBuffer taken(taken_path, 4, 100, follow(plan3));
        ASSERT_EQ(taken.push(bytes(10)), std::nullopt);
        taken.drain(4);
        plan3 = {false, true, true};
        EXPECT_TRUE(taken.push(bytes(3, 10)).has_value());
        fs::remove(taken_path + ".tmp");
        { std::ofstream(taken_path) << "other"; }
        EXPECT_EQ(taken.push(bytes(10, 20)), "Failed to open file: File exists (17)");
        EXPECT_EQ(taken.size(), 4u);
        EXPECT_EQ(taken.push(bytes(10, 30)), "Failed to open file: File exists (17)");
        EXPECT_EQ(taken.size(), 4u);
        EXPECT_EQ(read_all(taken), bytes(4, 4));
    }
    EXPECT_EQ(file_content(taken_path), (qv::Uint8Vector{'o', 't', 'h', 'e', 'r'}));
}

// Pushes, peeks and drains at random against a plain byte queue. Tiny limits make the
// buffer spill, compact, run into its capacity and load back all the time; every few
// hundred steps the buffer is destroyed (removing its file) and made anew at the same path.
// In the second half of the seeds every open and rename fails now and then.
TEST_F(MemfileBufferTest, MatchesModelUnderRandomOperations) {
    // The run must really exercise the file paths, not only memory.
    int capacity_errors = 0;
    int compactions = 0; // a compaction replaces the file by a fresh one (a new inode)
    int injected = 0;
    int kept_at_tmp = 0; // steps after which the only copy waited under the ".tmp" name
    std::string tmp_path = path + ".tmp";
    auto inode = [&]() -> ino_t {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    // 20 runs of 750 steps reach every line and branch of the buffer that 80 runs of 1500 did;
    // 10 of 500 already do.
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto pick = [&](uint64_t lo, uint64_t hi) {
            return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
        };
        bool flaky = seed > 10;
        bool faults_on = flaky;
        std::mt19937 fault_rng(seed * 7919);
        FlakyMemfileBuffer::Decide fail = [&](std::string_view, const std::string &) {
            return faults_on && std::uniform_int_distribution<int>(0, 3)(fault_rng) == 0;
        };
        uint64_t memory_limit = pick(1, 8);
        uint64_t capacity = pick(4, 40);
        auto buf = std::make_unique<FlakyMemfileBuffer>(path, memory_limit, capacity, fail);
        std::deque<uint8_t> model;
        uint8_t next = 0;
        bool spilled = false;

        for (int step = 0; step < 750; ++step) {
            uint64_t op = pick(0, 99);
            int failures_before = buf->failures;
            if (op < 45) {
                qv::Uint8Vector data(pick(0, 12));
                for (auto &b : data) {
                    b = next++;
                }
                uint64_t before = buf->size();
                ino_t inode_before = inode();
                auto error = pick(0, 1) ? buf->push(view(data)) : buf->push(qv::Uint8Vector(data));
                uint64_t stored = buf->size() - before;
                ASSERT_LE(stored, data.size());
                ASSERT_EQ(error.has_value(), stored < data.size()) << error.value_or("");
                if (before + data.size() <= capacity && buf->failures == failures_before) {
                    ASSERT_FALSE(error.has_value()) << *error;
                }
                model.insert(model.end(), data.begin(), data.begin() + ptrdiff_t(stored));
                capacity_errors += error == "File reached its capacity";
                compactions += inode_before != 0 && inode() != inode_before;
                spilled = spilled || fs::exists(path);
            } else if (op < 95) {
                auto [error, chunk] = buf->peek();
                if (error) {
                    ASSERT_GT(buf->failures, failures_before) << *error;
                    continue;
                }
                ASSERT_EQ(chunk.empty(), model.empty());
                ASSERT_LE(chunk.size(), model.size());
                ASSERT_TRUE(std::equal(chunk.begin(), chunk.end(), model.begin()));
                uint64_t n = pick(0, chunk.size());
                buf->drain(n);
                model.erase(model.begin(), model.begin() + ptrdiff_t(n));
            } else if (op < 99) {
                ASSERT_EQ(buf->size(), model.size());
            } else {
                injected += buf->failures;
                buf.reset();
                ASSERT_FALSE(fs::exists(path));
                ASSERT_FALSE(fs::exists(tmp_path));
                buf = std::make_unique<FlakyMemfileBuffer>(path, memory_limit, capacity, fail);
                model.clear();
            }
            ASSERT_EQ(buf->size(), model.size());
            if (!flaky) {
                ASSERT_FALSE(fs::exists(tmp_path));
            }
            kept_at_tmp += fs::exists(tmp_path);
            if (fs::exists(path)) {
                ASSERT_LE(fs::file_size(path), capacity);
            }
        }
        EXPECT_TRUE(spilled);
        injected += buf->failures;
        faults_on = false; // from here on everything stored comes out, in order
        qv::Uint8Vector rest = read_all(*buf);
        EXPECT_TRUE(std::equal(rest.begin(), rest.end(), model.begin(), model.end()));
        buf.reset();
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(fs::exists(tmp_path));
    }
    EXPECT_GT(capacity_errors, 0);
    EXPECT_GT(compactions, 0);
    EXPECT_GT(injected, 0);
    EXPECT_GT(kept_at_tmp, 0);
}

} // namespace
