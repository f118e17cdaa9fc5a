#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "dns/proxy/filter/dnsfilter.h"
#include "filter_test_utils.h"

using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

const bool g_threads_quiet = (Logger::set_log_level(LOG_LEVEL_WARN), true);

constexpr uint32_t THREADS_TYPE_A = 1;

// Every version starts with a rule that every name below reaches, so that each query
// notices a changed file.
std::string version(int n) {
    std::string text = "/example/\n";
    for (int i = 0; i <= n % 13; ++i) {
        text += "v" + std::to_string(n) + "-" + std::to_string(i) + ".example\n";
    }
    text += (n % 2 ? "@@||shared.example^\n" : "||shared.example^$important\n");
    text += "||v" + std::to_string(n) + ".example^\n";
    return text;
}

} // namespace

// Four threads match while a writer replaces the list file; after the writer stops, every
// thread's matches are those of the last version. A list replaced while it loaded is loaded
// again at once here, not after the interval.
TEST(DnsFilterEngineThreads, MatchesWhileTheListFileChanges) {
    FilterCheckInterval no_interval(0);
    constexpr int ROUNDS = 150;
    constexpr time_t BASE_MTIME = 1'000'000'000;
    FilterTempDir dir;
    std::string path = dir.file("list.txt");
    std::string next = dir.file("list.next");
    write_file(path, version(0));
    set_mtime(path, BASE_MTIME);
    auto [handle, warning] = DnsFilter::create({{{1, "||other.example^", true, 0}, {2, path, false, 0}}, 0});
    ASSERT_NE(handle, nullptr);

    const std::string last = version(ROUNDS);
    auto [expected_handle, expected_warning] = DnsFilter::create({{{1, "||other.example^", true, 0}, {2, last, true, 0}}, 0});
    ASSERT_NE(expected_handle, nullptr);
    const std::vector<std::string> names = {"shared.example", "x.v" + std::to_string(ROUNDS) + ".example",
            "v" + std::to_string(ROUNDS) + "-3.example", "v0-0.example", "a.other.example", "none.example"};
    std::vector<std::vector<std::string>> expected;
    for (const std::string &name : names) {
        expected.push_back(match_texts(expected_handle, name));
    }

    std::atomic<int> queries{0};
    std::atomic<bool> writer_done{false};
    std::atomic<bool> settled{false};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            for (size_t i = size_t(r); !writer_done; ++i) {
                DnsFilter::match(handle, {names[i % names.size()], THREADS_TYPE_A});
                ++queries;
            }
            while (!settled) {
                std::this_thread::yield();
            }
            for (size_t i = 0; i < names.size(); ++i) {
                if (match_texts(handle, names[i]) != expected[i]) {
                    ++mismatches;
                }
            }
        });
    }
    std::thread writer([&] {
        // Whole files replace the list at once, each with a modification time of its own.
        for (int round = 1; round <= ROUNDS; ++round) {
            int seen = queries.load();
            write_file(next, version(round));
            set_mtime(next, BASE_MTIME + round);
            if (std::rename(next.c_str(), path.c_str()) != 0) {
                ADD_FAILURE() << "rename failed";
                break;
            }
            while (queries.load() < seen + 4) {
                std::this_thread::yield();
            }
        }
        writer_done = true;
    });
    writer.join();
    // Reloads run in the background: the last version is in once a reload has read it.
    EXPECT_TRUE(eventually(handle, [&] {
        for (size_t i = 0; i < names.size(); ++i) {
            if (match_texts(handle, names[i]) != expected[i]) {
                return false;
            }
        }
        return true;
    }));
    settled = true;
    for (auto &t : readers) {
        t.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(match_texts(handle, names[i]), expected[i]) << names[i];
    }
}
