#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "dns/proxy/filter/dnsfilter.h"
#include "filter/engine.h"
#include "filter/filter.h"

namespace qv::dns::test {

// Collects log lines at every level while it lives.
class FilterLogCapture {
public:
    explicit FilterLogCapture(std::function<void(std::string_view)> hook = {})
            : m_saved(Logger::get_log_level())
            , m_hook(std::move(hook)) {
        Logger::set_log_level(LOG_LEVEL_TRACE);
        Logger::set_callback([this](LogLevel, std::string_view text) {
            std::scoped_lock l(m_mutex);
            m_lines.emplace_back(text);
            if (m_hook) {
                m_hook(text);
            }
        });
    }
    ~FilterLogCapture() {
        Logger::set_callback({});
        Logger::set_log_level(m_saved);
    }
    bool has(std::string_view part) {
        std::scoped_lock l(m_mutex);
        for (const std::string &line : m_lines) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    size_t count(std::string_view part) {
        std::scoped_lock l(m_mutex);
        return size_t(std::count_if(m_lines.begin(), m_lines.end(), [part](const std::string &line) {
            return line.find(part) != std::string::npos;
        }));
    }

private:
    LogLevel m_saved;
    std::function<void(std::string_view)> m_hook;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

/** The path check's interval as a test sets it, back to its default however the test ends. */
struct FilterCheckInterval {
    explicit FilterCheckInterval(int64_t ms) {
        dnsfilter::Filter::set_path_check_interval_ms(ms);
    }
    ~FilterCheckInterval() {
        dnsfilter::Filter::set_path_check_interval_ms(1000);
    }
};

/** A directory under /tmp, removed with everything in it. */
class FilterTempDir {
public:
    FilterTempDir() {
        char tmpl[] = "/tmp/velmora_filter_XXXXXX";
        m_path = ::mkdtemp(tmpl);
    }
    ~FilterTempDir() {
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

inline std::vector<std::string> rule_texts(const std::vector<DnsFilter::Rule> &rules) {
    std::vector<std::string> out;
    for (const auto &rule : rules) {
        out.push_back(rule.text);
    }
    return out;
}

/** The texts of the rules an engine matches for the name (type A unless given). */
inline std::vector<std::string> match_texts(const DnsFilter::Handle &handle, std::string_view domain, uint32_t type = 1) {
    return rule_texts(DnsFilter::match(handle, {domain, type}));
}

/** Tries `done` (queries, say) until it holds, the engine's reloads running between tries; false after 10 s. */
inline bool eventually(const DnsFilter::Handle &handle, const std::function<bool()> &done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        handle->wait_for_reloads(std::chrono::milliseconds(100));
    }
    return true;
}

/** The rules of the name once the query's reloads are in (the query that notices a change may give none). */
inline std::vector<std::string> match_texts_reloaded(const DnsFilter::Handle &handle, std::string_view domain) {
    DnsFilter::match(handle, {domain, 1});
    EXPECT_TRUE(handle->wait_for_reloads(std::chrono::seconds(10)));
    return match_texts(handle, domain);
}

} // namespace qv::dns::test
