#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "dns/proxy/filter/dnsfilter.h"
#include "filter/engine.h"
#include "filter/filter.h"
#include "filter_test_utils.h"

using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

const bool g_engine_quiet = (Logger::set_log_level(LOG_LEVEL_WARN), true);

constexpr uint32_t TYPE_A = 1;
constexpr uint32_t TYPE_PTR = 12;

DnsFilter::FilterParams text_list(int32_t id, std::string text) {
    return {id, std::move(text), true, 0};
}

DnsFilter::FilterParams file_list(int32_t id, std::string path) {
    return {id, std::move(path), false, 0};
}

std::vector<std::string> texts(const std::vector<const DnsFilter::Rule *> &rules) {
    std::vector<std::string> out;
    for (const auto *rule : rules) {
        out.push_back(rule->text);
    }
    return out;
}

std::string domain_lines(const std::string &prefix, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += prefix + std::to_string(i) + ".example\n";
    }
    return text;
}

} // namespace

TEST(DnsFilterEngine, CreateResults) {
    FilterTempDir dir;
    struct Case {
        const char *name;
        std::vector<DnsFilter::FilterParams> lists;
        bool created;
        std::optional<DnsProxyInitError> code;
        std::string description;
        std::vector<std::pair<std::string, std::vector<std::string>>> matches;
    };
    const std::vector<Case> cases = {
            {"no lists", {}, true, std::nullopt, "", {{"a.example", {}}}},
            {"repeated id", {text_list(1, "a.example"), text_list(1, "b.example")}, true, NON_UNIQUE_FILTER_ID,
                    "Non unique filter id: 1, b.example", {{"a.example", {"a.example"}}, {"b.example", {"b.example"}}}},
            {"unreadable list", {text_list(1, "a.example"), file_list(2, dir.file("missing.txt"))}, false,
                    FILTER_LOAD_ERROR, "Failed to load Filter: 2", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto [handle, error] = DnsFilter::create({c.lists, 0});
        EXPECT_EQ(handle != nullptr, c.created);
        ASSERT_EQ(error != nullptr, c.code.has_value());
        if (error) {
            EXPECT_EQ(error->code, *c.code);
            EXPECT_EQ(error->description(), c.description);
            EXPECT_EQ(error->where, "qv::dns::dnsfilter::Engine::init");
        }
        for (const auto &[domain, expected] : c.matches) {
            EXPECT_EQ(match_texts(handle, domain), expected) << domain;
        }
        DnsFilter::destroy(handle);
        EXPECT_EQ(handle, nullptr);
        DnsFilter::destroy(handle);
    }
}

// The limit is reached on the second of three lists: the first stays in use, the second and
// the third are left out, and what the second took is free again for reloads of the first.
TEST(DnsFilterEngine, MemoryLimitReachedOnSecondList) {
    FilterTempDir dir;
    std::string first = dir.file("first.txt");
    write_file(first, domain_lines("one-", 10));
    set_mtime(first, 1'000'000'000);
    // 16 bytes a unique name: the first list takes 160, the second stops at the limit.
    auto [handle, warning] = DnsFilter::create(
            {{file_list(1, first), text_list(2, domain_lines("two-", 100)), text_list(3, "three.example")}, 1000});
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->code, MEM_LIMIT_REACHED);
    EXPECT_EQ(warning->description(), "Filter added partially (reached memory limit): 2");
    EXPECT_EQ(handle->filter_count(), 1U);
    EXPECT_EQ(handle->memory_left(), 1000 - 160);
    EXPECT_EQ(match_texts(handle, "one-9.example"), std::vector<std::string>{"one-9.example"});
    EXPECT_TRUE(match_texts(handle, "two-0.example").empty());
    EXPECT_TRUE(match_texts(handle, "three.example").empty());

    // 800 bytes fit only when the budget holds all but the first list's own share.
    write_file(first, domain_lines("one-", 50));
    set_mtime(first, 1'000'000'100);
    EXPECT_EQ(match_texts_reloaded(handle, "one-0.example"), std::vector<std::string>{"one-0.example"});
    EXPECT_EQ(match_texts(handle, "one-49.example"), std::vector<std::string>{"one-49.example"});
    EXPECT_EQ(handle->memory_left(), 1000 - 800);
}

TEST(DnsFilterEngine, ChangedListFileIsReloadedOnTheNextQuery) {
    FilterTempDir dir;
    std::string path = dir.file("list.txt");
    write_file(path, "||old.example^\nkeep.example\n");
    set_mtime(path, 1'000'000'000);
    auto [handle, warning] = DnsFilter::create({{text_list(1, "other.example"), file_list(2, path)}, 0});
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(warning, nullptr);
    EXPECT_EQ(match_texts(handle, "a.old.example"), std::vector<std::string>{"||old.example^"});

    write_file(path, "keep.example\n||new.example^\n");
    set_mtime(path, 1'000'000'001);
    // Changed in place: the query that notices gives no verdict from it; the next ones see the new list.
    EXPECT_TRUE(match_texts(handle, "a.old.example").empty());
    ASSERT_TRUE(handle->wait_for_reloads(std::chrono::seconds(10)));
    auto rules = DnsFilter::match(handle, {"keep.example", TYPE_A});
    ASSERT_EQ(rule_texts(rules), std::vector<std::string>{"keep.example"});
    EXPECT_EQ(rules[0].filter_id, 2);
    EXPECT_EQ(match_texts(handle, "a.new.example"), std::vector<std::string>{"||new.example^"});
    EXPECT_TRUE(match_texts(handle, "a.old.example").empty());
}

// A PTR query of a reverse name is matched on the name, then on the name with a final dot.
TEST(DnsFilterEngine, PtrQueriesMatchTheNameAndTheReverseName) {
    auto [handle, warning] = DnsFilter::create({{text_list(1, "||2.0.192.in-addr.arpa^\n/\\.arpa\\.$/\n")}, 0});
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(match_texts(handle, "7.2.0.192.in-addr.arpa", TYPE_PTR),
            (std::vector<std::string>{"||2.0.192.in-addr.arpa^", "/\\.arpa\\.$/"}));
    EXPECT_EQ(match_texts(handle, "7.2.0.192.in-addr.arpa", TYPE_A),
            std::vector<std::string>{"||2.0.192.in-addr.arpa^"});
}

TEST(DnsFilterEngine, EffectiveRules) {
    struct Case {
        const char *name;
        std::vector<std::string> lists;
        std::vector<std::string> leftovers;
        std::vector<std::string> dnsrewrite;
    };
    const std::vector<Case> cases = {
            {"exception over blocking", {"||a.example^\n@@||a.example^"}, {"@@||a.example^"}, {}},
            {"important over exception", {"@@||a.example^\n||a.example^$important"}, {"||a.example^$important"}, {}},
            {"important exception over important", {"||a.example^$important\n@@||a.example^$important"},
                    {"@@||a.example^$important"}, {}},
            {"exceptions of one rank", {"@@||a.example^\n@@|a.example^"}, {"@@||a.example^", "@@|a.example^"}, {}},
            {"hosts over adblock", {"||a.example^\n0.0.0.0 a.example\n:: a.example"},
                    {"0.0.0.0 a.example", ":: a.example"}, {}},
            {"exception over hosts", {"0.0.0.0 a.example\n@@||a.example^"}, {"@@||a.example^"}, {}},
            {"one plain blocking rule", {"||a.example^\na.example"}, {"||a.example^"}, {}},
            {"badfilter in the same list", {"||a.example^\n||a.example^$badfilter"}, {}, {}},
            {"badfilter in a later list", {"@@a.example\n||a.example^", "||a.example^$badfilter"}, {"@@a.example"},
                    {}},
            {"badfilter in an earlier list", {"||a.example^$badfilter", "||a.example^"}, {"||a.example^"}, {}},
            {"dnsrewrite apart", {"@@||a.example^$important\n||a.example^$dnsrewrite=1.2.3.4"},
                    {"@@||a.example^$important"}, {"||a.example^$dnsrewrite=1.2.3.4"}},
            {"nothing", {"b.example"}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DnsFilter::EngineParams params;
        for (size_t i = 0; i < c.lists.size(); ++i) {
            params.filters.push_back(text_list(int32_t(i + 1), c.lists[i]));
        }
        auto [handle, warning] = DnsFilter::create(params);
        ASSERT_NE(handle, nullptr);
        std::vector<DnsFilter::Rule> rules = DnsFilter::match(handle, {"a.example", TYPE_A});
        DnsFilter::EffectiveRules effective = DnsFilter::get_effective_rules(rules);
        EXPECT_EQ(texts(effective.leftovers), c.leftovers);
        EXPECT_EQ(texts(effective.dnsrewrite), c.dnsrewrite);
    }
}

// With real modification times and no waiting: an append in place within the same second and
// a re-created file after a failed reload are both noticed by the engine's own queries.
TEST(DnsFilterEngine, InPlaceAppendAndReCreatedFileAreLoaded) {
    FilterTempDir dir;
    std::string path = dir.file("list.txt");
    write_file(path, "||keep.example^\n");
    auto [handle, warning] = DnsFilter::create({{file_list(1, path)}, 0});
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(match_texts(handle, "keep.example"), std::vector<std::string>{"||keep.example^"});

    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << "keep.example\n";
    }
    EXPECT_EQ(match_texts_reloaded(handle, "keep.example"), (std::vector<std::string>{"||keep.example^", "keep.example"}));

    std::filesystem::remove(path);
    EXPECT_TRUE(match_texts_reloaded(handle, "keep.example").empty());
    EXPECT_TRUE(match_texts(handle, "keep.example").empty());
    write_file(path, "||keep.example^$important\n");
    EXPECT_EQ(match_texts_reloaded(handle, "keep.example"), std::vector<std::string>{"||keep.example^$important"});
}

// A list whose path comes to name another file. Renamed over, the loaded file has no name left:
// the next query sees it from the open descriptor. Where the loaded file keeps a name (a link
// elsewhere, a symbolic link pointed at another file) only the path tells, read at most once per
// interval: 0 here, so the next query reads it.
TEST(DnsFilterEngine, ListReplacedUnderItsPathIsLoaded) {
    struct Case {
        const char *name;
        bool path_read_each_query;
        bool symlink;
        std::function<void(const std::string &dir, const std::string &path)> replace;
    };
    auto write_new = [](const std::string &dir) {
        write_file(dir + "/new.txt", "||new.example^\n");
        return dir + "/new.txt";
    };
    const Case cases[] = {
        {"renamed over", false, false, [&](const std::string &dir, const std::string &path) {
             ASSERT_EQ(std::rename(write_new(dir).c_str(), path.c_str()), 0);
         }},
        {"renamed over, the old file linked elsewhere", true, false, [&](const std::string &dir, const std::string &path) {
             std::filesystem::create_hard_link(path, dir + "/old-link.txt");
             ASSERT_EQ(std::rename(write_new(dir).c_str(), path.c_str()), 0);
         }},
        {"symbolic link pointed elsewhere", true, true, [&](const std::string &dir, const std::string &path) {
             std::string target = write_new(dir);
             std::filesystem::create_symlink(target, dir + "/next-link");
             ASSERT_EQ(std::rename((dir + "/next-link").c_str(), path.c_str()), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FilterTempDir dir;
        std::string path = dir.file("list.txt");
        write_file(dir.file("old.txt"), "||old.example^\n");
        if (c.symlink) {
            std::filesystem::create_symlink(dir.file("old.txt"), path);
        } else {
            std::filesystem::rename(dir.file("old.txt"), path);
        }
        auto [handle, warning] = DnsFilter::create({{file_list(1, path)}, 0});
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(match_texts(handle, "old.example"), std::vector<std::string>{"||old.example^"});

        FilterCheckInterval interval(c.path_read_each_query ? 0 : 3'600'000);
        c.replace(dir.path(), path);
        // The old file is still whole behind its descriptor: its tables answer until the new ones are in.
        EXPECT_EQ(match_texts(handle, "old.example"), std::vector<std::string>{"||old.example^"});
        ASSERT_TRUE(handle->wait_for_reloads(std::chrono::seconds(10)));
        EXPECT_TRUE(match_texts(handle, "old.example").empty());
        EXPECT_EQ(match_texts(handle, "new.example"), std::vector<std::string>{"||new.example^"});
    }
}

// A path that reaches a file with no name left (here through /proc/self/fd): the list is
// not taken for changed at every query.
TEST(DnsFilterEngine, ListReachedThroughAnUnlinkedFileStaysLoaded) {
    FilterTempDir dir;
    std::string path = dir.file("list.txt");
    write_file(path, "||kept.example^\n");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::filesystem::remove(path);
    FilterLogCapture logs;
    auto [handle, warning] = DnsFilter::create({{file_list(1, "/proc/self/fd/" + std::to_string(fd))}, 0});
    ASSERT_NE(handle, nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(match_texts(handle, "kept.example"), std::vector<std::string>{"||kept.example^"});
    }
    EXPECT_FALSE(logs.has("outdated"));
    handle.reset();
    ::close(fd);
}

// Rewrite rules with an exception twin each, more than one query's budget reaches: the answer
// holds no rewritten record however the list orders them, and the other lists' rules stay. A
// list without exceptions keeps the rewrites it found.
TEST(DnsFilterEngine, SpentBudgetLeavesNoRewriteItsListExcepts) {
    constexpr int RULES = 4'000;
    auto rewrite = [](int i) {
        return "||rw.example^$dnsrewrite=NOERROR;A;198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    };
    std::string rewrites;
    std::string exceptions;
    std::string twins;
    for (int i = 0; i < RULES; ++i) {
        rewrites += rewrite(i) + "\n";
        exceptions += "@@" + rewrite(i) + "\n";
        twins += rewrite(i) + "\n@@" + rewrite(i) + "\n";
    }
    struct Case {
        const char *what;
        std::string list;
        bool rewritten;
    };
    const Case cases[] = {
            {"exceptions after the rewrites", rewrites + exceptions, false},
            {"twins side by side", twins, false},
            {"no exceptions", rewrites, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FilterTempDir dir;
        write_file(dir.file("list.txt"), c.list);
        auto [handle, warning] = DnsFilter::create(
                {{text_list(1, "||other.rw.example^$important"), file_list(2, dir.file("list.txt"))}, 0});
        ASSERT_NE(handle, nullptr);
        FilterLogCapture capture;
        for (const char *name : {"rw.example", "www.rw.example", "other.rw.example"}) {
            SCOPED_TRACE(name);
            std::vector<DnsFilter::Rule> rules = DnsFilter::match(handle, {name, TYPE_A});
            DnsFilter::EffectiveRules effective = DnsFilter::get_effective_rules(rules);
            DnsFilter::ApplyDnsrewriteResult applied = DnsFilter::apply_dnsrewrite_rules(effective.dnsrewrite, TYPE_A);
            bool rewritten = applied.rewritten_info.has_value() && !applied.rewritten_info->rrs.empty();
            EXPECT_EQ(rewritten, c.rewritten);
            bool other = std::any_of(rules.begin(), rules.end(), [](const DnsFilter::Rule &r) {
                return r.text == "||other.rw.example^$important";
            });
            EXPECT_EQ(other, std::string_view(name) == "other.rw.example");
        }
        EXPECT_EQ(capture.count("used up its budget"), 1U);
    }
}

namespace {

/** Holds the loading pass of one list at its first line until released; resets the hook at the end. */
class LoadHold {
public:
    explicit LoadHold(std::string path)
            : m_path(std::move(path))
            , m_query_thread(std::this_thread::get_id()) {
        dnsfilter::Filter::set_load_line_hook([this](std::string_view path, uint32_t offset) {
            if (path != m_path) {
                return;
            }
            std::unique_lock lock(m_mutex);
            ++m_lines;
            if (offset != 0) {
                return;
            }
            if (std::this_thread::get_id() == m_query_thread) {
                m_on_query_thread = true;
                m_changed.notify_all();
                return;
            }
            m_held = true;
            m_changed.notify_all();
            m_changed.wait_for(lock, std::chrono::seconds(10), [this] {
                return m_released;
            });
            m_held = false;
        });
    }
    ~LoadHold() {
        release();
        dnsfilter::Filter::set_load_line_hook(nullptr);
    }
    LoadHold(const LoadHold &) = delete;
    LoadHold &operator=(const LoadHold &) = delete;

    /** True once a load is held (false when the load ran on the test's own thread, or after 10 s). */
    bool wait_held() {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [this] {
            return m_held || m_on_query_thread;
        });
        return m_held;
    }
    void release() {
        std::scoped_lock lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    /** Lets the next load be held again. */
    void rearm() {
        std::scoped_lock lock(m_mutex);
        m_released = false;
    }
    size_t lines() {
        std::scoped_lock lock(m_mutex);
        return m_lines;
    }

private:
    std::string m_path;
    std::thread::id m_query_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_released = false;
    bool m_on_query_thread = false;
    size_t m_lines = 0;
};

} // namespace

// A changed list loads on the engine's own thread: held part-way, queries are answered meanwhile;
// a file renamed over still answers from its old tables (their descriptor keeps the old file), one
// changed in place gives no verdict. Released, the list is whole.
TEST(DnsFilterEngine, ListLoadsOffTheQueryPath) {
    FilterTempDir dir;
    std::string path = dir.file("list.txt");
    write_file(path, "||old.example^\n");
    set_mtime(path, 1'000'000'000);
    auto [handle, warning] = DnsFilter::create({{text_list(1, "||other.example^"), file_list(2, path)}, 0});
    ASSERT_NE(handle, nullptr);
    LoadHold hold(path);

    std::string next = dir.file("next.txt");
    write_file(next, domain_lines("new-", 1000));
    set_mtime(next, 1'000'000'010);
    ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
    EXPECT_EQ(match_texts(handle, "old.example"), std::vector<std::string>{"||old.example^"});
    ASSERT_TRUE(hold.wait_held()) << "the load runs on the query's thread";
    EXPECT_EQ(match_texts(handle, "old.example"), std::vector<std::string>{"||old.example^"});
    EXPECT_EQ(match_texts(handle, "a.other.example"), std::vector<std::string>{"||other.example^"});
    EXPECT_TRUE(match_texts(handle, "new-999.example").empty());
    hold.release();
    ASSERT_TRUE(handle->wait_for_reloads(std::chrono::seconds(10)));
    EXPECT_EQ(match_texts(handle, "new-0.example"), std::vector<std::string>{"new-0.example"});
    EXPECT_EQ(match_texts(handle, "new-999.example"), std::vector<std::string>{"new-999.example"});
    EXPECT_TRUE(match_texts(handle, "old.example").empty());

    hold.rearm();
    write_file(path, "new-0.example\n||late.example^\n");
    set_mtime(path, 1'000'000'020);
    EXPECT_TRUE(match_texts(handle, "new-0.example").empty());
    ASSERT_TRUE(hold.wait_held());
    EXPECT_TRUE(match_texts(handle, "new-0.example").empty());
    EXPECT_EQ(match_texts(handle, "a.other.example"), std::vector<std::string>{"||other.example^"});
    hold.release();
    ASSERT_TRUE(handle->wait_for_reloads(std::chrono::seconds(10)));
    EXPECT_EQ(match_texts(handle, "new-0.example"), std::vector<std::string>{"new-0.example"});
    EXPECT_EQ(match_texts(handle, "a.late.example"), std::vector<std::string>{"||late.example^"});
}

// Destroying the engine abandons a load in progress within a few thousand of its lines.
TEST(DnsFilterEngine, DestroyAbandonsALoadInProgress) {
    constexpr int LINES = 100'000;
    FilterTempDir dir;
    std::string path = dir.file("list.txt");
    write_file(path, "||old.example^\n");
    set_mtime(path, 1'000'000'000);
    auto [handle, warning] = DnsFilter::create({{file_list(1, path)}, 0});
    ASSERT_NE(handle, nullptr);
    LoadHold hold(path);
    write_file(path, domain_lines("n-", LINES));
    set_mtime(path, 1'000'000'010);
    EXPECT_TRUE(match_texts(handle, "old.example").empty());
    ASSERT_TRUE(hold.wait_held());
    std::thread destroyer([&] {
        hold.release();
        DnsFilter::destroy(handle);
    });
    destroyer.join();
    EXPECT_LT(hold.lines(), size_t(LINES) / 4);
}

// The first half of a list, loaded while its writer pauses: its modification time is recent, so
// the file is checked at every query, and once the second half is written a name of it is blocked
// (though no candidate of the loaded half reaches it).
TEST(DnsFilterEngine, ListWrittenInTwoHalvesIsLoadedWhole) {
    FilterTempDir dir;
    std::string path = dir.file("list.txt");
    write_file(path, domain_lines("h-", 500));
    auto [handle, warning] = DnsFilter::create({{file_list(1, path)}, 0});
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(match_texts(handle, "h-7.example"), std::vector<std::string>{"h-7.example"});
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << domain_lines("k-", 500);
    }
    EXPECT_EQ(match_texts_reloaded(handle, "k-7.example"), std::vector<std::string>{"k-7.example"});
    EXPECT_EQ(match_texts(handle, "h-7.example"), std::vector<std::string>{"h-7.example"});
}

// The new tables of a reload count as if the old ones were freed; when both do not fit, the old
// ones go first and the list is whole again once the new ones are in.
TEST(DnsFilterEngine, ReloadBesideTheOldTablesWithinTheMemoryLimit) {
    FilterTempDir dir;
    std::string path = dir.file("list.txt");
    write_file(path, domain_lines("one-", 40));
    set_mtime(path, 1'000'000'000);
    auto [handle, warning] = DnsFilter::create({{file_list(1, path)}, 1000});
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->memory_left(), 1000 - 640);
    write_file(path, domain_lines("one-", 50));
    set_mtime(path, 1'000'000'010);
    FilterLogCapture logs;
    EXPECT_EQ(match_texts_reloaded(handle, "one-0.example"), std::vector<std::string>{"one-0.example"});
    EXPECT_EQ(match_texts(handle, "one-49.example"), std::vector<std::string>{"one-49.example"});
    EXPECT_TRUE(logs.has("old tables dropped"));
    EXPECT_EQ(handle->memory_left(), 1000 - 800);
}

// A list given as a pipe is read up to the list bound: its writer writes the rules and closes,
// and the list loads and blocks what it names.
TEST(DnsFilterEngine, ListFromAPipeIsLoaded) {
    FilterTempDir dir;
    std::string path = dir.file("list.fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::thread writer([&] {
        std::ofstream out(path, std::ios::binary);
        out << "||piped.example^\n";
    });
    auto [handle, warning] = DnsFilter::create({{file_list(1, path)}, 0});
    writer.join();
    ASSERT_NE(handle, nullptr) << (warning ? warning->str() : "");
    EXPECT_EQ(match_texts(handle, "a.piped.example"), std::vector<std::string>{"||piped.example^"});
}

// A list path renamed over by a pipe that no writer opens: the reload waits on it, and the
// engine's destruction still ends within a bounded time (the test then opens the pipe's other
// end, so that the loading thread can end).
TEST(DnsFilterEngine, DestroyIsNotHeldByALoadWaitingOnAPipe) {
    FilterTempDir dir;
    std::string path = dir.file("list.txt");
    write_file(path, "||old.example^\n");
    set_mtime(path, 1'000'000'000);
    auto [handle, warning] = DnsFilter::create({{file_list(1, path)}, 0});
    ASSERT_NE(handle, nullptr);
    std::string fifo = dir.file("list.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::rename(fifo.c_str(), path.c_str()), 0);
    (void) match_texts(handle, "old.example");
    // The reload is queued: its thread waits in the pipe's open.
    EXPECT_FALSE(handle->wait_for_reloads(std::chrono::milliseconds(200)));

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        DnsFilter::destroy(handle);
        destroyed = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!destroyed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(destroyed) << "the destruction waits on the pipe";
    // Lets a load still waiting in the pipe's open read an empty list and end.
    while (!destroyed) {
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
        }
        std::this_thread::yield();
    }
    destroyer.join();
}
