#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace qv::dns::test {

/** A directory under /tmp, removed with everything in it. */
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/velmora_filter_XXXXXX";
        m_path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    std::string file(const std::string &name) const {
        return m_path + "/" + name;
    }
    const std::string &path() const {
        return m_path;
    }

private:
    std::string m_path;
};

inline void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Sets the modification time; mtimes are whole seconds, so tests move them by seconds
// instead of waiting.
inline void set_mtime(const std::string &path, time_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

inline time_t mtime_of(const std::string &path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim.tv_sec;
}

} // namespace qv::dns::test
