/*
 * Exercises the descriptor functions of qv::file and the line functions of qv::utils against real
 * files. The fixture gives each test a fresh temporary directory, and write_file fills it through
 * raw POSIX calls, so the inputs don't depend on the functions being tested. The line tests pass a
 * callback that appends position and text to a Lines vector, then compare the whole vector. The
 * table-driven ones run the same content through the descriptor version and the in-memory version,
 * which holds both to one set of splitting and trimming rules.
 */
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/file.h"

namespace {

namespace fs = std::filesystem;

class FileTest : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "velmora-file-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs a writable buffer, and dir can be taken
        // from tmpl only afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        fs::remove_all(dir);
    }
    std::string write_file(const std::string &name, std::string_view content) {
        std::string path = (dir / name).string();
        // O_TRUNC matters because the table tests reuse one name: writing "x" over "a\nb" without
        // it would leave "x\nb".
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
        ::close(fd);
        return path;
    }
    fs::path dir;
};

using Lines = std::vector<std::pair<uint32_t, std::string>>;

// Copies the view into a string, so the collected lines don't depend on the reader's buffer.
// Returning true asks for the next line.
bool collect(uint32_t pos, std::string_view line, void *arg) {
    static_cast<Lines *>(arg)->emplace_back(pos, std::string(line));
    return true;
}

bool collect_first(uint32_t pos, std::string_view line, void *arg) {
    collect(pos, line, arg);
    return false;
}

TEST_F(FileTest, OpenMapsFlags) {
    std::string path = write_file("f", "hello");
    int fd = qv::file::open(path, qv::file::RDWR | qv::file::CREAT | qv::file::APPEND);
    ASSERT_TRUE(qv::file::is_valid(fd));
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_APPEND), O_RDWR | O_APPEND);
    EXPECT_EQ(qv::file::write(fd, "!", 1), 1);
    // The 5 bytes of "hello" plus the appended "!" make 6; without O_APPEND the write would land
    // on offset 0 and the size would stay 5.
    EXPECT_EQ(qv::file::get_size(fd), 6);
    qv::file::close(fd);

    // TRUNC is dropped with read-only access; access value 3 counts as read-only
    for (unsigned flags : {unsigned(qv::file::RDONLY | qv::file::TRUNC), 3u}) {
        fd = qv::file::open(path, flags);
        ASSERT_TRUE(qv::file::is_valid(fd));
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
        EXPECT_EQ(qv::file::get_size(fd), 6);
        qv::file::close(fd);
    }

    EXPECT_EQ(qv::file::open((dir / "missing").string(), qv::file::RDONLY), -1);
    qv::file::close(-1); // ignored
}

TEST_F(FileTest, ExclusiveOwnerOnlyCreateRefusesLinks) {
    std::string path = (dir / "spill").string();
    unsigned flags = qv::file::RDWR | qv::file::CREAT | qv::file::EXCL | qv::file::NOFOLLOW | qv::file::CLOEXEC;
    int fd = qv::file::open(path, flags, 0600);
    ASSERT_TRUE(qv::file::is_valid(fd));
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    qv::file::close(fd);
    EXPECT_EQ(qv::file::open(path, flags, 0600), -1); // exists

    std::string link = (dir / "link").string();
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    // The target exists and neither CREAT nor EXCL is passed, so NOFOLLOW alone accounts for the
    // refusal.
    EXPECT_EQ(qv::file::open(link, qv::file::RDWR | qv::file::NOFOLLOW), -1);
}

TEST_F(FileTest, PositionsSizesAndTimes) {
    std::string path = write_file("f", "0123456789");
    int fd = qv::file::open(path, qv::file::RDONLY);
    char buf[4];
    EXPECT_EQ(qv::file::set_position(fd, 3), 3);
    EXPECT_EQ(qv::file::read(fd, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "34");
    EXPECT_EQ(qv::file::get_position(fd), 5);
    // pread takes its own offset, 7, and must leave the descriptor's position at 5, where the read
    // of 2 bytes from 3 ended.
    EXPECT_EQ(qv::file::pread(fd, buf, 3, 7), 3);
    EXPECT_EQ(std::string(buf, 3), "789");
    EXPECT_EQ(qv::file::get_position(fd), 5);

    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The expected value is in nanoseconds but built from whole seconds, so the sub-second part of
    // st_mtim must not show in the result.
    EXPECT_EQ(qv::file::get_modification_time(path), int64_t(st.st_mtim.tv_sec) * 1'000'000'000);
    EXPECT_EQ(qv::file::get_modification_time(fd), int64_t(st.st_mtim.tv_sec) * 1'000'000'000);
    qv::file::close(fd);

    EXPECT_EQ(qv::file::get_modification_time((dir / "missing").string()), 0);
    EXPECT_EQ(qv::file::get_modification_time(-1), 0);
    EXPECT_EQ(qv::file::get_size(-1), -1);
    EXPECT_EQ(qv::file::set_position(-1, 0), -1);
}

TEST_F(FileTest, ForEachLine) {
    struct Case {
        std::string content;
        Lines expected;
    };
    // Positions are offsets of the untrimmed line start: in the last case "  one " fills 0 to 5
    // and the newline is at 6, so "two" is reported at 7 despite its leading tab and blank. CR and
    // LF each end a line, hence the empty line at 2 in the third case. A terminator at the very
    // end opens no further line.
    const Case cases[] = {
            {"a\nb", {{0, "a"}, {2, "b"}}},
            {"x", {{0, "x"}}},
            {"a\r\nb\n", {{0, "a"}, {2, ""}, {3, "b"}}},
            {"", {}},
            {"  one \n\t two\t", {{0, "one"}, {7, "two"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        std::string path = write_file("lines", c.content);
        int fd = qv::file::open(path, qv::file::RDONLY);
        Lines lines;
        EXPECT_EQ(qv::file::for_each_line(fd, collect, &lines), 0);
        EXPECT_EQ(lines, c.expected);
        qv::file::close(fd);

        lines.clear();
        EXPECT_EQ(qv::utils::for_each_line(c.content, collect, &lines), 0);
        EXPECT_EQ(lines, c.expected);
    }
}

TEST_F(FileTest, ForEachLineAcrossChunksStopsAndFails) {
    // Lines that cross the 64 KiB read boundary keep their text and positions.
    std::string long_line(70000, 'x');
    // "first" and its newline take 0 to 5, the x's 6 to 70005 and their newline 70006, so "last"
    // starts at 70007.
    std::string content = "first\n" + long_line + "\nlast";
    std::string path = write_file("big", content);
    int fd = qv::file::open(path, qv::file::RDONLY);
    Lines lines;
    EXPECT_EQ(qv::file::for_each_line(fd, collect, &lines), 0);
    EXPECT_EQ(lines, (Lines{{0, "first"}, {6, long_line}, {70007, "last"}}));

    // reading starts at the current position; a false return stops at once
    lines.clear();
    qv::file::set_position(fd, 6);
    // Positions count from where reading began, so the line at file offset 6 comes as 0. Stopping
    // through the callback is no error and still returns 0.
    EXPECT_EQ(qv::file::for_each_line(fd, collect_first, &lines), 0);
    EXPECT_EQ(lines, (Lines{{0, long_line}}));
    qv::file::close(fd);

    // a byte bound ends the reading there, across chunks too, as if the file ended
    lines.clear();
    fd = qv::file::open(path, qv::file::RDONLY);
    // A line limit of 0 leaves the 70000-character line whole. The bound 70010 lets in offsets
    // 70007 to 70009 of the last line, hence "las".
    EXPECT_EQ(qv::file::for_each_line(fd, collect, &lines, 0, 70010), 0);
    EXPECT_EQ(lines, (Lines{{0, "first"}, {6, long_line}, {70007, "las"}}));
    qv::file::close(fd);

    EXPECT_EQ(qv::file::for_each_line(-1, collect, &lines), -1);
    // a directory stats fine but cannot be read
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    lines.clear();
    EXPECT_EQ(qv::file::for_each_line(dir_fd, collect, &lines), -1);
    EXPECT_TRUE(lines.empty());
    ::close(dir_fd);
}

// With a line limit, a longer line (blanks counted) comes as its first limit + 1 characters,
// untrimmed, wherever the reads cut it; lines within the limit come trimmed as ever.
TEST_F(FileTest, ForEachLineWithALineLimit) {
    constexpr size_t MAX = 100000;
    // 100001 characters, one over the limit only because blanks count; trimming first would give
    // "x".
    std::string over_blank = std::string(MAX, ' ') + "x";
    std::string over = std::string(MAX + 5, 'y');
    // Two blanks and 99998 z's make exactly MAX characters, so this line is still trimmed.
    std::string at = "  " + std::string(MAX - 2, 'z');
    struct Case {
        const char *what;
        std::string content;
        Lines expected;
    };
    const Case cases[] = {
            {"blanks over", over_blank + "\nnext\n", {{0, over_blank.substr(0, MAX + 1)}, {uint32_t(MAX + 2), "next"}}},
            {"over, last", "a\r\n" + over, {{0, "a"}, {2, ""}, {3, over.substr(0, MAX + 1)}}},
            {"at the limit", at + "\r", {{0, at.substr(2)}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = write_file("limited", c.content);
        int fd = qv::file::open(path, qv::file::RDONLY);
        Lines lines;
        EXPECT_EQ(qv::file::for_each_line(fd, collect, &lines, MAX), 0);
        EXPECT_EQ(lines, c.expected);
        qv::file::close(fd);

        lines.clear();
        EXPECT_EQ(qv::utils::for_each_line(c.content, collect, &lines, MAX), 0);
        EXPECT_EQ(lines, c.expected);
    }
}

TEST_F(FileTest, TextForEachLineStopsAtFinalTerminator) {
    Lines lines;
    EXPECT_EQ(qv::utils::for_each_line("  one \n", collect, &lines), 0);
    EXPECT_EQ(lines, (Lines{{0, "one"}}));
    lines.clear();
    EXPECT_EQ(qv::utils::for_each_line("a\nb\nc", collect_first, &lines), 0);
    EXPECT_EQ(lines, (Lines{{0, "a"}}));
}

TEST_F(FileTest, ReadLine) {
    std::string path = write_file("f", " first \r\nsecond\n");
    int fd = qv::file::open(path, qv::file::RDONLY);
    EXPECT_EQ(qv::file::read_line(fd, 0), "first");
    EXPECT_EQ(qv::file::read_line(fd, 9), "second");
    EXPECT_EQ(qv::file::read_line(fd, 1000), ""); // past the end: a value
    EXPECT_EQ(qv::file::read_line(fd, -1), std::nullopt);
    qv::file::close(fd);
    EXPECT_EQ(qv::file::read_line(-1, 0), std::nullopt);

    EXPECT_EQ(qv::utils::read_line(" a \r\nb", 0), "a");
    EXPECT_EQ(qv::utils::read_line(" a \r\nb", 5), "b");
    EXPECT_EQ(qv::utils::read_line(" a \r\nb", 4), "");
    // Offset 6 equals the length of the text and gives nullopt here, while the descriptor version
    // answers an empty line past the end.
    EXPECT_EQ(qv::utils::read_line(" a \r\nb", 6), std::nullopt);
}

} // namespace
