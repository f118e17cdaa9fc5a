#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "common/regex.h"
#include "filter/filter.h"
#include "filter_test_utils.h"

using namespace qv;
using namespace qv::dns;
using qv::dns::dnsfilter::Filter;
using LoadResult = Filter::LoadResult;
using namespace qv::dns::test;

namespace {

const bool g_filter_quiet = (Logger::set_log_level(LOG_LEVEL_WARN), true);

constexpr uint32_t FILTER_TYPE_A = 1;
constexpr uint32_t FILTER_TYPE_PTR = 12;
constexpr uint32_t TYPE_AAAA = 28;

Filter::FilterParams file_params(int32_t id, const std::string &path) {
    return {id, path, false, 0};
}

// Writes a list file and loads it; returns the file's modification time.
time_t write_and_load(Filter &filter, const std::string &path, const std::string &content) {
    write_file(path, content);
    EXPECT_EQ(filter.load(file_params(1, path), 0).first, LoadResult::OK);
    return mtime_of(path);
}

std::string domain_lines_of(const std::string &prefix, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += prefix + std::to_string(i) + ".example\n";
    }
    return text;
}

Filter::FilterParams text_params(int32_t id, std::string text) {
    return {id, std::move(text), true, 0};
}

std::vector<std::string> match_texts(const Filter &filter, std::string_view domain, uint32_t type = FILTER_TYPE_A,
        bool *complete = nullptr) {
    Filter::MatchContext context({domain, type});
    bool ok = filter.match(context);
    if (complete != nullptr) {
        *complete = ok;
    }
    std::vector<std::string> texts;
    for (const auto &rule : context.rules) {
        texts.push_back(rule.text);
    }
    return texts;
}

// Cuts the file to nothing in place, as a writer opening it with O_TRUNC does.
void cut_in_place(const std::string &path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ::close(fd);
}

} // namespace

TEST(FilterDomainHash, MatchesTheReferenceValues) {
    EXPECT_EQ(dnsfilter::domain_hash(""), 5381U);
    EXPECT_EQ(dnsfilter::domain_hash("a"), (5381U * 33) ^ 'a');
    // Bytes above 0x7f are sign-extended before the exclusive or.
    EXPECT_EQ(dnsfilter::domain_hash("\xe9"), (5381U * 33) ^ 0xffffffe9U);
    uint32_t h = 5381;
    for (char c : std::string("example.org")) {
        h = h * 33 ^ uint32_t(uint8_t(c));
    }
    EXPECT_EQ(dnsfilter::domain_hash("example.org"), h);
}

TEST(FilterMatchContext, BuildsSuffixesReverseNameAndAddress) {
    struct Case {
        std::string_view name;
        uint32_t type;
        std::vector<std::string_view> suffixes;
        std::string reverse;
        std::string address; // CidrRange text, or empty for none
    };
    const std::vector<Case> cases = {
            {"A.Example.ORG", FILTER_TYPE_A, {"a.example.org", "example.org", "org"}, "", ""},
            {"org", FILTER_TYPE_A, {"org"}, "", ""},
            {"7.2.0.192.in-addr.arpa", FILTER_TYPE_PTR, {"7.2.0.192.in-addr.arpa", "2.0.192.in-addr.arpa",
                                                         "0.192.in-addr.arpa", "192.in-addr.arpa", "in-addr.arpa",
                                                         "arpa"},
                    "7.2.0.192.in-addr.arpa.", ""},
            {"7.2.0.192.in-addr.arpa.", FILTER_TYPE_PTR, {}, "", ""},
            {"7.2.0.192.in-addr.arpa", FILTER_TYPE_A, {}, "", ""},
            {"1.0.ip6.arpa", FILTER_TYPE_PTR, {}, "1.0.ip6.arpa.", ""},
            {"192.0.2.7", FILTER_TYPE_A, {"192.0.2.7", "0.2.7", "2.7", "7"}, "", "192.0.2.7/32"},
            {"2001:DB8::1", TYPE_AAAA, {"2001:db8::1"}, "", "2001:db8::1/128"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Filter::MatchContext context({c.name, c.type});
        if (!c.suffixes.empty()) {
            EXPECT_EQ(context.domain_suffixes, c.suffixes);
        }
        EXPECT_EQ(context.reverse_name, c.reverse);
        EXPECT_EQ(context.address.has_value(), !c.address.empty());
        if (context.address.has_value()) {
            EXPECT_EQ(context.address->to_string(), c.address);
        }
    }
}

// One list with a rule of every kind, matched from memory; the last line has no line feed.
TEST(Filter, MatchesEveryKindOfRule) {
    const std::string list = "! comment\n"
                             "example.org\n"
                             "||sub.example.net^\n"
                             "192.0.2.0/24\n"
                             "2001:db8::/32\n"
                             "example*banner\n"
                             "ad*x\n"
                             "/^ads?[0-9]+\\./\n"
                             "||blocked.example^\n"
                             "||blocked.example^$badfilter\n"
                             "||typed.example^$dnstype=AAAA\n"
                             "||deny.example^$denyallow=ok.deny.example\n"
                             "||capsdeny.example^$denyallow=Ok.CapsDeny.Example\n"
                             "192.0.2.1 host.example other.example\n"
                             "not a rule at all !\n"
                             "\r\n"
                             "last.example";
    Filter filter;
    auto [result, used] = filter.load(text_params(7, list), 0);
    ASSERT_EQ(result, LoadResult::OK);
    EXPECT_EQ(used, filter.memory_used());
    EXPECT_EQ(filter.tables().name, "7::in_memory");
    EXPECT_EQ(filter.tables().cidrs.size(), 2U);
    EXPECT_EQ(filter.tables().shortcuts_table.size(), 1U);
    EXPECT_EQ(filter.tables().leftovers.size(), 2U);
    EXPECT_EQ(filter.tables().badfilter_table.size(), 1U);
    EXPECT_FALSE(filter.is_outdated());

    struct Case {
        std::string_view domain;
        uint32_t type;
        std::vector<std::string> rules;
    };
    const std::vector<Case> cases = {
            {"example.org", FILTER_TYPE_A, {"example.org"}},
            {"www.example.org", FILTER_TYPE_A, {}},
            {"A.Sub.Example.NET", FILTER_TYPE_A, {"||sub.example.net^"}},
            {"sub.example.net", FILTER_TYPE_A, {"||sub.example.net^"}},
            {"192.0.2.7", FILTER_TYPE_A, {"192.0.2.0/24"}},
            {"192.0.3.7", FILTER_TYPE_A, {}},
            {"2001:db8::5", TYPE_AAAA, {"2001:db8::/32"}},
            {"my-examplebanner.test", FILTER_TYPE_A, {"example*banner"}},
            {"bannerexample.test", FILTER_TYPE_A, {}},
            {"bad.xyz", FILTER_TYPE_A, {"ad*x"}},
            {"xad.com", FILTER_TYPE_A, {}},
            {"ads12.foo", FILTER_TYPE_A, {"/^ads?[0-9]+\\./"}},
            {"blocked.example", FILTER_TYPE_A, {"||blocked.example^", "||blocked.example^$badfilter"}},
            {"typed.example", TYPE_AAAA, {"||typed.example^$dnstype=AAAA"}},
            {"typed.example", FILTER_TYPE_A, {}},
            {"x.deny.example", FILTER_TYPE_A, {"||deny.example^$denyallow=ok.deny.example"}},
            {"a.ok.deny.example", FILTER_TYPE_A, {}},
            // Denyallow domains are kept as written and compared without regard to case.
            {"x.capsdeny.example", FILTER_TYPE_A, {"||capsdeny.example^$denyallow=Ok.CapsDeny.Example"}},
            {"a.OK.capsdeny.example", FILTER_TYPE_A, {}},
            {"Other.Example", FILTER_TYPE_A, {"192.0.2.1 host.example other.example"}},
            {"last.example", FILTER_TYPE_A, {"last.example"}},
            {"abcd", FILTER_TYPE_A, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.domain);
        bool complete = false;
        EXPECT_EQ(match_texts(filter, c.domain, c.type, &complete), c.rules);
        EXPECT_TRUE(complete);
    }
    Filter::MatchContext context({"example.org", FILTER_TYPE_A});
    filter.match(context);
    ASSERT_EQ(context.rules.size(), 1U);
    EXPECT_EQ(context.rules[0].filter_id, 7);
}

TEST(Filter, SameNameOnSeveralLinesMovesToTheNonUniqueTable) {
    FilterTempDir dir;
    std::string path = dir.file("dups.txt");
    write_file(path, "dup.example\n||dup.example^\n@@||dup.example^\ndup.example\nsolo.example");
    Filter filter;
    auto [result, used] = filter.load(file_params(3, path), 0);
    ASSERT_EQ(result, LoadResult::OK);
    EXPECT_EQ(filter.tables().name, "3::dups.txt");
    EXPECT_EQ(filter.tables().unique_domains.size(), 1U);
    EXPECT_EQ(filter.tables().non_unique_domains.size(), 1U);
    // 16 + 92 (moved) + 12 + 12 for dup.example, 16 for solo.example.
    EXPECT_EQ(used, 16U + 92 + 12 + 12 + 16);
    // The fourth line repeats the first: one rule per text.
    EXPECT_EQ(match_texts(filter, "dup.example"),
            (std::vector<std::string>{"dup.example", "||dup.example^", "@@||dup.example^"}));
    EXPECT_EQ(match_texts(filter, "www.dup.example"),
            (std::vector<std::string>{"||dup.example^", "@@||dup.example^"}));
    // The last line has no line feed.
    EXPECT_EQ(match_texts(filter, "solo.example"), std::vector<std::string>{"solo.example"});
}

// Two lists matched in order for one query: a text the first yields is not yielded again by
// the second, and a badfilter rule of the second finds the rule the first yielded.
TEST(Filter, TwoListsShareOneQuery) {
    struct Case {
        std::string first;
        std::string second;
        std::string_view domain;
        std::vector<std::pair<std::string, int32_t>> rules;
    };
    const std::vector<Case> cases = {
            {"same.example\n", "other.example\nsame.example\n||same.example^\n", "same.example",
                    {{"same.example", 1}, {"||same.example^", 2}}},
            {"||ads.example^\n", "||ads.example^$badfilter\n", "ads.example",
                    {{"||ads.example^", 1}, {"||ads.example^$badfilter", 2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.domain);
        Filter first;
        Filter second;
        ASSERT_EQ(first.load(text_params(1, c.first), 0).first, LoadResult::OK);
        ASSERT_EQ(second.load(text_params(2, c.second), 0).first, LoadResult::OK);
        Filter::MatchContext context({c.domain, FILTER_TYPE_A});
        EXPECT_TRUE(first.match(context));
        EXPECT_TRUE(second.match(context));
        std::vector<std::pair<std::string, int32_t>> got;
        for (const auto &rule : context.rules) {
            got.emplace_back(rule.text, rule.filter_id);
        }
        EXPECT_EQ(got, c.rules);
    }
}

TEST(Filter, CostsOfEachKindOfRule) {
    struct Case {
        std::string list;
        uint64_t cost;
    };
    const std::vector<Case> cases = {
            {"a.example\n", 16},
            {"a.example\nb.example\na.example\na.example\n", 16 + 16 + 92 + 12},
            {"192.0.2.1 one.example two.example\n", 32},
            {"||a.example^$badfilter\n", 16},
            {"192.0.2.0/24\n", 4 + 108},
            {"2001:db8::/32\n", 16 + 108},
            {"192.0.2.0/24\n192.0.2.0/24$important\n", 2 * (4 + 108)},
            {"example*banner\nexamp*xyz\n", 56 + (10 + 4) + 10},
            // Indexed by its piece of two characters.
            {"ad*x\n", 56 + (2 + 32) + (1 + 32) + 56 + 4},
            {"/^ads?[0-9]+/\n", 56 + 1024 + Regex::thread_match_data_size()},
            {"! only\n# comments\n\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        Filter filter;
        auto [result, used] = filter.load(text_params(1, c.list), 0);
        EXPECT_EQ(result, LoadResult::OK);
        EXPECT_EQ(used, c.cost);
        EXPECT_EQ(filter.memory_used(), c.cost);
    }
}

TEST(Filter, LoadStopsAtTheLimitAndKeepsWhatWasPlaced) {
    std::string list;
    for (int i = 0; i < 100; ++i) {
        list += "name" + std::to_string(i) + ".example\n";
    }
    Filter filter;
    auto [result, used] = filter.load(text_params(1, list), 1000);
    EXPECT_EQ(result, LoadResult::MEM_LIMIT_REACHED);
    // 63 names of 16 bytes bring the count to 1008: the 63rd is placed, then loading stops.
    EXPECT_EQ(used, 1008U);
    EXPECT_EQ(filter.tables().unique_domains.size(), 63U);
    EXPECT_EQ(match_texts(filter, "name0.example"), std::vector<std::string>{"name0.example"});
    EXPECT_TRUE(match_texts(filter, "name63.example").empty());

    // Room made for the whole list is given back: what the tables hold stays near the limit.
    std::string regexes;
    for (int i = 0; i < 5000; ++i) {
        regexes += "/^r" + std::to_string(i) + "?x/\n";
    }
    Filter limited;
    EXPECT_EQ(limited.load(text_params(1, regexes), 3000).first, LoadResult::MEM_LIMIT_REACHED);
    EXPECT_EQ(limited.tables().leftovers.size(), 2U);
    EXPECT_LE(limited.tables().leftovers.capacity(), 2U);

    // A CIDR rule that reaches the limit is not placed.
    Filter cidr;
    EXPECT_EQ(cidr.load(text_params(1, "a.example\n192.0.2.0/24\n"), 100).first, LoadResult::MEM_LIMIT_REACHED);
    EXPECT_TRUE(cidr.tables().cidrs.empty());
}

TEST(Filter, SharedBudgetAcrossLoadsAndReloads) {
    FilterTempDir dir;
    std::string path = dir.file("list.txt");
    write_file(path, "a.example\nb.example\n");

    // Limited: loads take from the budget and an update gives back before it reloads.
    std::atomic<int64_t> left{1000};
    Filter filter;
    EXPECT_EQ(filter.load(file_params(1, path), left, 1000), LoadResult::OK);
    EXPECT_EQ(left.load(), 1000 - 32);
    filter.update(left, 1000);
    EXPECT_EQ(left.load(), 1000 - 32);
    EXPECT_EQ(filter.memory_used(), 32U);

    // A limited budget at or below 0 is reached: nothing is loaded.
    for (int64_t start : {int64_t(0), int64_t(-50)}) {
        std::atomic<int64_t> spent{start};
        Filter none;
        EXPECT_EQ(none.load(file_params(2, path), spent, 1000), LoadResult::MEM_LIMIT_REACHED);
        EXPECT_EQ(spent.load(), start);
        EXPECT_EQ(none.memory_used(), 0U);
        EXPECT_TRUE(match_texts(none, "a.example").empty());
        EXPECT_FALSE(none.is_outdated());
    }

    // Unlimited: the budget runs below 0 and loads go on.
    std::atomic<int64_t> unlimited{0};
    Filter one;
    Filter two;
    EXPECT_EQ(one.load(file_params(3, path), unlimited, 0), LoadResult::OK);
    EXPECT_EQ(two.load(file_params(4, path), unlimited, 0), LoadResult::OK);
    EXPECT_EQ(unlimited.load(), -64);
    EXPECT_EQ(match_texts(two, "b.example"), std::vector<std::string>{"b.example"});

    // An update that meets a budget spent by others keeps what fits.
    std::atomic<int64_t> tight{40};
    Filter partial;
    EXPECT_EQ(partial.load(file_params(5, path), tight, 40), LoadResult::OK);
    tight -= 30; // another list grew meanwhile
    partial.update(tight, 40);
    EXPECT_EQ(partial.memory_used(), 16U);
    EXPECT_EQ(tight.load(), -6);
}

// A changed file is noticed at a candidate line of the old tables; the update then yields the
// new list's rules, including a name the old tables did not know.
TEST(Filter, ChangedFileIsNoticedAtACandidateAndReloaded) {
    FilterTempDir dir;
    std::string path = dir.file("list.txt");
    Filter filter;
    // Written long before: not checked at every query.
    write_file(path, "old.example\n||keep.example^\n");
    time_t t0 = 1'000'000'000;
    set_mtime(path, t0);
    ASSERT_EQ(filter.load(file_params(1, path), 0).first, LoadResult::OK);
    EXPECT_FALSE(filter.is_outdated());

    write_file(path, "new.example\n||keep.example^$important\n");
    set_mtime(path, t0 + 5);
    EXPECT_TRUE(filter.is_outdated());

    bool complete = true;
    // No candidate: the change goes unnoticed.
    EXPECT_TRUE(match_texts(filter, "new.example", FILTER_TYPE_A, &complete).empty());
    EXPECT_TRUE(complete);
    // A candidate: the filter reports itself outdated.
    EXPECT_TRUE(match_texts(filter, "www.keep.example", FILTER_TYPE_A, &complete).empty());
    EXPECT_FALSE(complete);

    std::atomic<int64_t> left{0};
    filter.update(left, 0);
    EXPECT_FALSE(filter.is_outdated());
    EXPECT_EQ(match_texts(filter, "new.example", FILTER_TYPE_A, &complete), std::vector<std::string>{"new.example"});
    EXPECT_TRUE(complete);
    EXPECT_TRUE(match_texts(filter, "old.example").empty());
    EXPECT_EQ(match_texts(filter, "www.keep.example"), std::vector<std::string>{"||keep.example^$important"});
}

// With the file's identity kept (same size, inode and modification time), a rewritten line is
// judged as it reads now; any change of size is a change of the file.
TEST(Filter, LineIsJudgedAsItReadsNow) {
    FilterTempDir dir;
    std::string path = dir.file("list.txt");
    Filter filter;
    write_and_load(filter, path, "first.example\nsecond.example\n");
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    // 29 bytes as before.
    write_file(path, "||first.example^$dnstype=AAAA");
    timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_FALSE(filter.is_outdated());
    EXPECT_EQ(match_texts(filter, "first.example", TYPE_AAAA),
            std::vector<std::string>{"||first.example^$dnstype=AAAA"});
    EXPECT_TRUE(match_texts(filter, "first.example", FILTER_TYPE_A).empty());

    write_file(path, "");
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_TRUE(filter.is_outdated());
    bool complete = true;
    EXPECT_TRUE(match_texts(filter, "second.example", FILTER_TYPE_A, &complete).empty());
    EXPECT_FALSE(complete);
}

// A file changed while it is being loaded: the time taken when it was opened makes the filter
// outdated, so a query reloads it once the path check's interval from the load is over.
TEST(Filter, FileChangedDuringLoadIsOutdatedAfterward) {
    FilterTempDir dir;
    std::string path = dir.file("list.txt");
    write_file(path, "a.example\nb.example\n");
    bool changed = false;
    FilterLogCapture capture([&](std::string_view line) {
        if (!changed && line.find("Placing a rule in domains table: a.example") != std::string_view::npos) {
            changed = true;
            // In place, with the clock's own time: within the same second as the first write.
            write_file(path, "c.example\n");
        }
    });
    Filter filter;
    bool complete = true;
    {
        FilterCheckInterval long_interval(3'600'000);
        ASSERT_EQ(filter.load(file_params(1, path), 0).first, LoadResult::OK);
        ASSERT_TRUE(changed);
        EXPECT_TRUE(filter.is_outdated());
        match_texts(filter, "a.example", FILTER_TYPE_A, &complete);
        EXPECT_TRUE(complete) << "not reloaded again within the interval";
    }
    FilterCheckInterval no_interval(0);
    match_texts(filter, "a.example", FILTER_TYPE_A, &complete);
    EXPECT_FALSE(complete);
}

// A list cut in place while it loads (an updater truncating it at open and writing it a moment
// later): whether it was cut before the loading pass (no entry placed) or during it (a part
// placed), a listed name that reached no candidate is blocked once the list is whole again.
TEST(Filter, ListCutDuringALoadIsLoadedAgainOnceWhole) {
    struct Case {
        const char *what;
        const char *cut_at; // the log line at which the file is cut
    };
    const Case cases[] = {
            {"between the passes", "Counted "},
            {"during the loading pass", "Placing a rule in domains table: ||name0.example^"},
    };
    // More than one read of the loading pass, so that a cut during it leaves a part unread.
    std::string list;
    for (int i = 0; i < 4000; ++i) {
        list += "||name" + std::to_string(i) + ".example^\n";
    }
    ASSERT_GT(list.size(), 65536U);
    // Of another shape: a line cut in two is no candidate for it.
    list += "||listed.test^\n";
    FilterCheckInterval no_interval(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FilterTempDir dir;
        std::string path = dir.file("list.txt");
        write_file(path, list);
        time_t t0 = mtime_of(path);
        bool cut = false;
        Filter filter;
        {
            FilterLogCapture capture([&](std::string_view line) {
                if (!cut && line.find(c.cut_at) != std::string_view::npos) {
                    cut = true;
                    cut_in_place(path);
                }
            });
            ASSERT_EQ(filter.load(file_params(1, path), 0).first, LoadResult::OK);
        }
        ASSERT_TRUE(cut);
        write_file(path, list);
        set_mtime(path, t0 + 5);

        std::atomic<int64_t> left{0};
        std::vector<std::string> texts;
        for (int query = 0; query < 3 && texts.empty(); ++query) {
            bool complete = true;
            texts = match_texts(filter, "www.listed.test", FILTER_TYPE_A, &complete);
            if (!complete) {
                filter.update(left, 0);
            }
        }
        EXPECT_EQ(texts, std::vector<std::string>{"||listed.test^"});
    }
}

// Lines appended while a list loads are not read by that load (it stops at the size the file had
// when it opened, however fast the file grows); the change is seen by the next check, which
// loads the rest.
TEST(Filter, LoadStopsAtTheSizeTheFileHadWhenItOpened) {
    FilterTempDir dir;
    std::string path = dir.file("list.txt");
    write_file(path, domain_lines_of("a-", 1000));
    set_mtime(path, 1'000'000'000);
    bool appended = false;
    Filter::set_load_line_hook([&](std::string_view p, uint32_t) {
        if (p == path && !appended) {
            appended = true;
            std::ofstream out(path, std::ios::binary | std::ios::app);
            out << domain_lines_of("b-", 1000);
        }
    });
    Filter filter;
    EXPECT_EQ(filter.load(file_params(1, path), 0).first, LoadResult::OK);
    Filter::set_load_line_hook(nullptr);
    ASSERT_TRUE(appended);
    EXPECT_EQ(filter.tables().unique_domains.size(), 1000U);

    FilterCheckInterval no_interval(0);
    bool complete = true;
    EXPECT_TRUE(match_texts(filter, "b-5.example", FILTER_TYPE_A, &complete).empty());
    EXPECT_FALSE(complete);
    std::atomic<int64_t> left{0};
    filter.update(left, 0);
    EXPECT_EQ(match_texts(filter, "b-5.example"), std::vector<std::string>{"b-5.example"});
    EXPECT_EQ(match_texts(filter, "a-5.example"), std::vector<std::string>{"a-5.example"});
}

// A list whose size the stat does not tell (a pipe) is read up to the list bound, not for as long
// as its writer writes.
TEST(Filter, PipeIsReadUpToTheListBound) {
    FilterTempDir dir;
    std::string path = dir.file("list.fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto *saved = std::signal(SIGPIPE, SIG_IGN);
    uint64_t written = 0;
    std::thread writer([&] {
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Lines longer than a rule line: nothing to parse.
        std::string chunk(1 << 20, 'x');
        for (size_t i = 0; i < chunk.size(); i += 100'000) {
            chunk[i] = '\n';
        }
        while (written < 2 * uint64_t(Filter::MAX_LIST_SIZE)) {
            ssize_t r = ::write(fd, chunk.data(), chunk.size());
            if (r <= 0) {
                break;
            }
            written += uint64_t(r);
        }
        ::close(fd);
    });
    Filter filter;
    FilterLogCapture capture;
    // Read up to the bound and loaded from what was read, with one warning.
    EXPECT_EQ(filter.load(file_params(1, path), 0).first, LoadResult::OK);
    EXPECT_EQ(capture.count("only its first"), 1U);
    writer.join();
    std::signal(SIGPIPE, saved);
    EXPECT_GE(written, uint64_t(Filter::MAX_LIST_SIZE));
    EXPECT_LE(written, uint64_t(Filter::MAX_LIST_SIZE) + (4 << 20));
}

TEST(Filter, MissingUnreadableAndVanishedFiles) {
    FilterTempDir dir;
    FilterLogCapture capture;
    {
        std::string missing = dir.file("missing.txt");
        Filter filter;
        auto [result, used] = filter.load(file_params(1, missing), 0);
        EXPECT_EQ(result, LoadResult::ERROR);
        EXPECT_EQ(used, 0U);
        EXPECT_TRUE(capture.has("Filter::load failed to read file: " + missing + " (No such file or directory)"));
    }
    {
        // A directory opens but cannot be read.
        Filter filter;
        EXPECT_EQ(filter.load(file_params(2, dir.path()), 0).first, LoadResult::ERROR);
        EXPECT_TRUE(capture.has("Filter::load failed to read file: " + dir.path() + " ("));
        EXPECT_EQ(filter.memory_used(), 0U);
    }
    {
        std::string path = dir.file("gone.txt");
        write_file(path, "gone.example\n");
        Filter filter;
        ASSERT_EQ(filter.load(file_params(3, path), 0).first, LoadResult::OK);
        std::filesystem::remove(path);
        bool complete = true;
        EXPECT_TRUE(match_texts(filter, "gone.example", FILTER_TYPE_A, &complete).empty());
        EXPECT_FALSE(complete);
        std::atomic<int64_t> left{0};
        filter.update(left, 0);
        EXPECT_TRUE(capture.has("Filter 3 was not updated because of an error"));
        EXPECT_EQ(filter.memory_used(), 0U);
        EXPECT_EQ(left.load(), 16) << "the old tables' memory goes back to the budget";
        EXPECT_TRUE(match_texts(filter, "gone.example", FILTER_TYPE_A, &complete).empty());
        EXPECT_TRUE(complete) << "the file is still missing: nothing to reload";
        EXPECT_FALSE(filter.is_outdated());

        // Re-created: the empty filter checks the file at every query and wants a reload.
        write_file(path, "gone.example\n");
        EXPECT_TRUE(match_texts(filter, "other.example", FILTER_TYPE_A, &complete).empty());
        EXPECT_FALSE(complete);
        filter.update(left, 0);
        EXPECT_EQ(match_texts(filter, "gone.example", FILTER_TYPE_A, &complete),
                std::vector<std::string>{"gone.example"});
        EXPECT_TRUE(complete);
    }
}

// Queries run while a writer rewrites the list in place: no crash and no read past the end;
// once the writer stops, a reload gives the last list's results.
TEST(Filter, FileRewrittenInPlaceWhileQueriesRun) {
    FilterTempDir dir;
    std::string path = dir.file("list.txt");
    std::vector<std::string> versions;
    for (int i = 0; i < 8; ++i) {
        std::string text;
        for (int j = 0; j <= i * 3; ++j) {
            text += (j % 2 ? "||v" : "v") + std::to_string(i) + "-" + std::to_string(j) + ".example"
                    + (j % 2 ? "^" : "") + "\n";
        }
        text += "shared.example\n||shared.example^$important\n";
        versions.push_back(text);
    }
    write_file(path, versions[0]);
    Filter filter;
    ASSERT_EQ(filter.load(file_params(1, path), 0).first, LoadResult::OK);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int round = 0; round < 400; ++round) {
            write_file(path, versions[size_t(round) % versions.size()].substr(0, size_t(round * 7) % 90));
            write_file(path, versions[size_t(round) % versions.size()]);
        }
        write_file(path, versions.back());
        done = true;
    });
    std::vector<std::thread> readers;
    std::atomic<int> queries{0};
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < 20000 && !done; ++i) {
                Filter::MatchContext context({i % 2 ? "shared.example" : "v0-0.example", FILTER_TYPE_A});
                filter.match(context);
                ++queries;
            }
        });
    }
    writer.join();
    for (auto &t : readers) {
        t.join();
    }
    EXPECT_GT(queries.load(), 0);

    std::atomic<int64_t> left{0};
    filter.update(left, 0);
    EXPECT_EQ(match_texts(filter, "shared.example"),
            (std::vector<std::string>{"shared.example", "||shared.example^$important"}));
    EXPECT_EQ(match_texts(filter, "x.v7-21.example"), std::vector<std::string>{"||v7-21.example^"});
    EXPECT_TRUE(match_texts(filter, "v0-0.example").empty());
}

TEST(Filter, MovedFilterLeavesNoTablesBehind) {
    Filter filter;
    ASSERT_EQ(filter.load(text_params(4, "a.example\n"), 0).first, LoadResult::OK);
    Filter moved = std::move(filter);
    EXPECT_EQ(match_texts(moved, "a.example"), std::vector<std::string>{"a.example"});
    EXPECT_EQ(filter.memory_used(), 0U);
    EXPECT_EQ(filter.tables().unique_domains.size(), 0U);
    EXPECT_TRUE(match_texts(filter, "a.example").empty());
}

// What compiled expressions hold counts against the limit, not a flat cost per rule.
TEST(Filter, CompiledExpressionsCountAgainstTheLimit) {
    std::string list;
    for (int i = 0; i < 100; ++i) {
        list += "/(?:ab){6000}x" + std::to_string(i) + "/\n";
    }
    constexpr uint64_t LIMIT = 512 * 1024;
    Filter filter;
    auto [result, used] = filter.load(text_params(1, list), LIMIT);
    EXPECT_EQ(result, LoadResult::MEM_LIMIT_REACHED);
    size_t held = 0;
    for (const Filter::Leftover &leftover : filter.tables().leftovers) {
        ASSERT_TRUE(leftover.regex.has_value());
        held += leftover.regex->code_size();
    }
    EXPECT_GT(held, 0U);
    EXPECT_LE(held, LIMIT);
    EXPECT_LE(held, used);
    EXPECT_LT(filter.tables().leftovers.size(), 100U);
}

// A rule expression that needs more than its match limit is no match; after its third such
// match it is struck out until the list is loaded again, with one warning naming it.
TEST(Filter, RuleExpressionWithinItsMatchLimit) {
    Filter filter;
    ASSERT_EQ(filter.load(text_params(1, "/^(a|aa)+$/\n||b.example^\n"), 0).first, LoadResult::OK);
    EXPECT_EQ(match_texts(filter, "aaaa"), std::vector<std::string>{"/^(a|aa)+$/"});
    FilterLogCapture capture;
    std::string name = std::string(40, 'a') + ".example";
    Regex::LimitedMatchCounts before = Regex::thread_limited_match_counts();
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(match_texts(filter, name).empty());
    }
    Regex::LimitedMatchCounts after = Regex::thread_limited_match_counts();
    EXPECT_EQ(after.limit_hits - before.limit_hits, Filter::RULE_MATCH_LIMIT_STRIKES);
    EXPECT_EQ(after.matches - before.matches, Filter::RULE_MATCH_LIMIT_STRIKES);
    EXPECT_EQ(capture.count("Rule '/^(a|aa)+$/' needed more than its match limit"), 1U);
    EXPECT_FALSE(capture.has("Error regex matching"));
    EXPECT_TRUE(match_texts(filter, "aaaa").empty());
    EXPECT_EQ(match_texts(filter, "b.example"), std::vector<std::string>{"||b.example^"});

    ASSERT_EQ(filter.load(text_params(1, "/^(a|aa)+$/\n"), 0).first, LoadResult::OK);
    EXPECT_EQ(match_texts(filter, "aaaa"), std::vector<std::string>{"/^(a|aa)+$/"});
}

// Expressions of exponential cost, tried for every name: each query runs no more than one budget
// of them (counted by the regex wrapper), every rule is struck out after its third limit hit and
// not run again, one warning tells the budget was spent, the first ten rules struck out are
// named and one line tells of the others, and a listed name is still blocked.
TEST(Filter, OneBudgetPerQueryOverCostlyExpressions) {
    std::string list = "||listed.example^\n";
    for (int i = 1; i <= 1000; ++i) {
        list += "/^(\\w|\\w\\w)+\\d{1," + std::to_string(i) + "}$/\n";
    }
    FilterTempDir dir;
    Filter filter;
    write_and_load(filter, dir.file("list.txt"), list);
    FilterLogCapture capture;
    ASSERT_EQ(filter.tables().scanned_leftovers.size(), 1000U);

    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) {
        names.push_back("contentdeliverynetworkedge" + std::to_string(i) + "x.example.org");
    }
    constexpr uint64_t HITS_PER_BUDGET = Filter::QUERY_BUDGET / Filter::RULE_MATCH_LIMIT;
    uint64_t total_hits = 0;
    size_t idle_queries = 0;
    size_t queries = 0;
    for (size_t q = 0; q < 1200 && idle_queries < names.size(); ++q, ++queries) {
        Regex::LimitedMatchCounts before = Regex::thread_limited_match_counts();
        EXPECT_TRUE(match_texts(filter, names[q % names.size()]).empty());
        Regex::LimitedMatchCounts after = Regex::thread_limited_match_counts();
        uint64_t hits = after.limit_hits - before.limit_hits;
        uint64_t runs = after.matches - before.matches;
        ASSERT_LE(hits, HITS_PER_BUDGET + 1) << "query " << q;
        // Runs stopped by the limit, the last maybe by what was left of the budget.
        ASSERT_LE(runs, hits + 1) << "query " << q;
        total_hits += hits;
        idle_queries = runs == 0 ? idle_queries + 1 : 0;
    }
    EXPECT_EQ(idle_queries, names.size()) << "every rule is struck out at last";
    // Besides the strikes, a query's last run may stop at what was left of its budget.
    EXPECT_LE(total_hits, 1000U * Filter::RULE_MATCH_LIMIT_STRIKES + queries);
    EXPECT_GE(total_hits, 1000U * Filter::RULE_MATCH_LIMIT_STRIKES - 1000U);
    EXPECT_EQ(capture.count("used up its budget"), 1U);
    EXPECT_EQ(capture.count("needed more than its match limit"), 10U);
    EXPECT_EQ(capture.count("Further rules struck out for their match limit are not logged"), 1U);
    EXPECT_EQ(match_texts(filter, "www.listed.example"), std::vector<std::string>{"||listed.example^"});
}

// More costly expressions than the strike-out table's first size: every one of them is struck
// out at last all the same, and queries stop running them.
TEST(Filter, EveryCostlyExpressionIsStruckOut) {
    constexpr int RULES = 4200;
    std::string list;
    for (int i = 1; i <= RULES; ++i) {
        list += "/^(\\w|\\w\\w)+\\d{1," + std::to_string(i) + "}$/\n";
    }
    Filter filter;
    ASSERT_EQ(filter.load(text_params(1, list), 0).first, LoadResult::OK);
    FilterLogCapture capture;
    size_t idle_queries = 0;
    for (int q = 0; q < RULES && idle_queries < 10; ++q) {
        Regex::LimitedMatchCounts before = Regex::thread_limited_match_counts();
        EXPECT_TRUE(match_texts(filter, "contentdeliverynetworkedge" + std::to_string(q % 10) + "x.example.org").empty());
        idle_queries = Regex::thread_limited_match_counts().matches == before.matches ? idle_queries + 1 : 0;
    }
    EXPECT_EQ(idle_queries, 10U);
    EXPECT_EQ(capture.count("needed more than its match limit"), 10U);
    EXPECT_EQ(capture.count("Further rules struck out"), 1U);
}

// Expressions that each stay under their match limit still take steps: the budget bounds the
// steps a query's runs take in all, as the regex wrapper's limit measures them (the least limit
// under which a run does not fail).
TEST(Filter, BudgetBoundsTheStepsOfRunsUnderTheLimit) {
    constexpr int RULES = 2000;
    std::string list;
    for (int i = 1; i <= RULES; ++i) {
        list += "/.*.*.*.*\\d{1," + std::to_string(i) + "}/\n";
    }
    Filter filter;
    ASSERT_EQ(filter.load(text_params(1, list), 0).first, LoadResult::OK);
    ASSERT_EQ(filter.tables().scanned_leftovers.size(), size_t(RULES));
    std::string name = "contentdeliverynetworkedge.example.org";
    // The steps of one run: the fewest over a few of the rules.
    uint32_t steps = Filter::RULE_MATCH_LIMIT;
    for (size_t k : {size_t(0), size_t(RULES / 2), size_t(RULES - 1)}) {
        const Regex &re = *filter.tables().leftovers[k].regex;
        uint32_t lo = 1;
        uint32_t hi = Filter::RULE_MATCH_LIMIT;
        while (lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            if (re.match_limited(name, mid) == Regex::LimitedMatch::FAILED) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        steps = std::min(steps, lo);
    }
    ASSERT_GT(steps, 1000U);
    ASSERT_LT(steps, Filter::RULE_MATCH_LIMIT);
    for (int q = 0; q < 3; ++q) {
        Regex::LimitedMatchCounts before = Regex::thread_limited_match_counts();
        EXPECT_TRUE(match_texts(filter, name).empty());
        uint64_t runs = Regex::thread_limited_match_counts().matches - before.matches;
        EXPECT_LE(runs * steps, uint64_t(Filter::QUERY_BUDGET + Filter::RULE_MATCH_LIMIT)) << runs << " runs";
    }
}

// Expressions that end within a few steps cost a query no more than the flat cost of a call:
// thousands of them tried for every name all fit in one budget.
TEST(Filter, CheapExpressionsAllFitInTheBudget) {
    constexpr int RULES = 4000;
    std::string list;
    for (int i = 1; i <= RULES; ++i) {
        list += "/^[0-9]{1," + std::to_string(i) + "}\\.$/\n";
    }
    Filter filter;
    ASSERT_EQ(filter.load(text_params(1, list), 0).first, LoadResult::OK);
    ASSERT_EQ(filter.tables().scanned_leftovers.size(), size_t(RULES));
    FilterLogCapture capture;
    Regex::LimitedMatchCounts before = Regex::thread_limited_match_counts();
    EXPECT_TRUE(match_texts(filter, "contentdeliverynetworkedge.example.org").empty());
    EXPECT_EQ(Regex::thread_limited_match_counts().matches - before.matches, uint64_t(RULES));
    EXPECT_FALSE(capture.has("used up its budget"));
}

// Expressions sharing one shortcut key are each read, parsed and compiled when a name holds the
// key: the budget stops a query well before all of them, and a listed name is still blocked.
TEST(Filter, OneBudgetPerQueryOverExpressionsSharingAKey) {
    constexpr size_t RULES = 5000;
    std::string list;
    for (size_t i = 0; i < RULES; ++i) {
        list += "/^x[0-9]{" + std::to_string(1 + i % 64) + "}\\.cdn\\.example$/\n";
    }
    list += "||listed.example^\n";
    FilterTempDir dir;
    Filter filter;
    write_and_load(filter, dir.file("list.txt"), list);
    FilterLogCapture capture;
    ASSERT_EQ(filter.tables().shortcuts_table.size(), 1U);
    for (int q = 0; q < 3; ++q) {
        Regex::LimitedMatchCounts before = Regex::thread_limited_match_counts();
        EXPECT_TRUE(match_texts(filter, "x" + std::to_string(q) + "y.cdn.example").empty());
        uint64_t runs = Regex::thread_limited_match_counts().matches - before.matches;
        EXPECT_GT(runs, 0U);
        EXPECT_LT(runs, RULES / 4);
    }
    EXPECT_EQ(capture.count("used up its budget"), 1U);
    EXPECT_EQ(match_texts(filter, "www.listed.example"), std::vector<std::string>{"||listed.example^"});
    EXPECT_EQ(match_texts(filter, "x12.cdn.example"), std::vector<std::string>{"/^x[0-9]{2}\\.cdn\\.example$/"});
}

// Lines over 64 KiB (a hosts line of many names, a long list of exceptions) are no rules; one
// warning tells of them all.
TEST(Filter, RuleLinesOverTheLengthLimitAreRefused) {
    std::string hosts = "0.0.0.0";
    for (int i = 0; hosts.size() <= Filter::MAX_RULE_LINE; ++i) {
        hosts += " h" + std::to_string(i) + ".example";
    }
    std::string denyallow = "||d.example^$denyallow=";
    for (int i = 0; denyallow.size() <= Filter::MAX_RULE_LINE; ++i) {
        denyallow += (i != 0 ? "|a" : "a") + std::to_string(i) + ".d.example";
    }
    std::string at_limit = "0.0.0.0 at.example";
    at_limit += std::string(Filter::MAX_RULE_LINE - at_limit.size(), ' ') + "z.example";
    at_limit.resize(Filter::MAX_RULE_LINE);
    FilterLogCapture capture;
    Filter filter;
    ASSERT_EQ(filter.load(text_params(1, hosts + "\n" + denyallow + "\n" + at_limit + "\nkept.example\n"), 0).first,
            LoadResult::OK);
    EXPECT_EQ(capture.count("longer than 65536 bytes refused"), 1U);
    EXPECT_TRUE(capture.has("2 rule line(s) longer than 65536 bytes refused, the first at offset 0"));
    EXPECT_TRUE(match_texts(filter, "h0.example").empty());
    EXPECT_TRUE(match_texts(filter, "www.d.example").empty());
    EXPECT_EQ(match_texts(filter, "kept.example"), std::vector<std::string>{"kept.example"});
    EXPECT_EQ(match_texts(filter, "at.example").size(), 1U) << "a line of the limit's length is a rule";
}

// The line length limit is judged on the line as written, blanks around the rule included: at
// load (in a file and in memory alike) and when a candidate is read again, so that reading a
// candidate never takes more than the limit.
TEST(Filter, RuleLineLengthIsJudgedBeforeTrimming) {
    constexpr size_t MAX = Filter::MAX_RULE_LINE;
    struct Case {
        const char *what;
        std::string line;
        bool kept;
    };
    auto exactly = [](std::string text, size_t size) {
        return text + std::string(size - text.size(), ' ');
    };
    const Case cases[] = {
            {"blanks before", std::string(MAX, ' ') + "||a.example^", false},
            {"blanks after", "||a.example^" + std::string(MAX, ' '), false},
            {"tabs around", std::string(MAX / 2, '\t') + "||a.example^" + std::string(MAX / 2, '\t'), false},
            {"one over", exactly("||a.example^", MAX + 1), false},
            {"at the limit", exactly("||a.example^", MAX), true},
            {"at the limit, CRLF", exactly("||a.example^", MAX) + "\r", true},
    };
    for (bool in_memory : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (in_memory ? " (in memory)" : " (file)"));
            // Once before another line, once as the last line without a line end.
            for (const std::string &list : {c.line + "\n||b.example^\n", "||b.example^\n" + c.line}) {
                FilterTempDir dir;
                Filter filter;
                FilterLogCapture capture;
                if (in_memory) {
                    ASSERT_EQ(filter.load(text_params(1, list), 0).first, LoadResult::OK);
                } else {
                    write_and_load(filter, dir.file("list.txt"), list);
                }
                EXPECT_EQ(capture.has("longer than 65536 bytes refused"), !c.kept);
                EXPECT_EQ(match_texts(filter, "a.example").size(), c.kept ? 1U : 0U);
                EXPECT_EQ(match_texts(filter, "b.example"), std::vector<std::string>{"||b.example^"});
            }
        }
    }
}

// Reading a candidate line costs the query's budget for every character read, not only for the
// rule: lines of blanks around a rule stop the query after a few of them.
TEST(Filter, BlanksAroundCandidatesCountInTheBudget) {
    std::string line = std::string(Filter::MAX_RULE_LINE - 100, ' ') + "||a.example^$dnstype=A\n";
    std::string list;
    for (int i = 0; i < 200; ++i) {
        list += line;
    }
    FilterTempDir dir;
    Filter filter;
    write_and_load(filter, dir.file("list.txt"), list);
    ASSERT_EQ(filter.tables().non_unique_domains.size(), 1U);
    FilterLogCapture capture;
    EXPECT_EQ(match_texts(filter, "a.example"), std::vector<std::string>{"||a.example^$dnstype=A"});
    EXPECT_EQ(capture.count("used up its budget"), 1U);
}

// A badfilter rule disables a rule matched in the same query even when other candidates of its
// list took the whole budget.
TEST(Filter, BadfilterRulesHoldWhenTheBudgetIsSpent) {
    std::string costly;
    for (int i = 1; i <= 20; ++i) {
        costly += "/^(\\w|\\w\\w)+\\d{1," + std::to_string(i) + "}$/\n";
    }
    struct Case {
        const char *what;
        std::string list;
    };
    const Case cases[] = {
            {"costly rules after", "||ads.example^\n||ads.example^$badfilter\n" + costly},
            {"costly rules before", costly + "||ads.example^\n||ads.example^$badfilter\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Filter filter;
        ASSERT_EQ(filter.load(text_params(1, c.list), 0).first, LoadResult::OK);
        FilterLogCapture capture;
        std::vector<std::string> texts = match_texts(filter, "contentdeliverynetworkedgexx.ads.example");
        ASSERT_EQ(capture.count("used up its budget"), 1U);
        std::sort(texts.begin(), texts.end());
        EXPECT_EQ(texts, (std::vector<std::string>{"||ads.example^", "||ads.example^$badfilter"}));
    }
}

// The leftovers tried for a name include every one that the full scan finds matching it.
TEST(Filter, LeftoverPreFilterNeverSkipsAMatch) {
    // Each stays a leftover: a "?" or no piece of five characters.
    const char *rules[] = {"/ads[0-9]+\\.track(er)?/", "/^(ads|pix)el\\./", "/stat(s)?\\.metrics/", "/x{2}yz/",
            "/tele(?:metry)+\\.net/", "/ba[nr]ner\\d*\\.cdn/", "/^clk\\.(?i)ads/", "/a\\.b\\.c/", "/pix+el/",
            "/(?=ads)adsx/", "/k.?lo/", "/tr\\Qack\\E/", "/\\x41b?c/", "ad*x", "ads*.cdn*", "/[a-z]+ing\\.co/",
            "/^[^.]+\\.ads\\.?$/", "/ab|cd/", "/mail\\-srv/", "/(ab|cd)efg/", "/abc{0,2}de/", "/ab*cde/",
            // A comment and a quote inside a group hide a parenthesis: "a" alone matches.
            "/(?:(?#()a)|x\\Q)zzzz/",
            // So do a control character "\\c(", a callout's text and a quote inside a class
            // ("h", "i" or "a" alone matches); "[[:]" is a '[' and a ':', not a POSIX class.
            "/(?:\\c(|i)|x\\c)zzzz/", "/(?:(?C\"(\")a)|x(?C\")\")zzzz/", "/(?:[\\Q](\\Ea])|a[\\Q])[\\E]zzzz/",
            "/(?:x[[:])|a|(?::])zzzz/",
            // Pieces only, the longest of two characters: indexed by it; of one: scanned.
            "zq*0q", "ab*cd", "b*cd", "k*lo", "a*b", "x*y*zq"};
    std::string list;
    for (const char *rule : rules) {
        list += std::string(rule) + "\n";
    }
    Filter filter;
    ASSERT_EQ(filter.load(text_params(1, list), 0).first, LoadResult::OK);
    const auto &leftovers = filter.tables().leftovers;
    ASSERT_EQ(leftovers.size(), std::size(rules));
    EXPECT_GT(filter.tables().leftover_index.size(), 0U);
    EXPECT_EQ(filter.tables().short_leftover_index.size(), 5U);

    const char *pieces[] = {"ads", "1", "track", ".", "pix", "el", "stat", "s", "metrics", "xx", "yz", "tele",
            "metry", "net", "banner", "barner", "cdn", "clk", "a", "b", "c", "x", "k", "lo", "er", "ing", "co",
            "cd", "efg", "mail-srv", "de", "ab", "bbb", "zq", "0q", "y"};
    uint32_t seed = 7;
    std::vector<uint32_t> candidates;
    size_t matched = 0;
    for (int n = 0; n < 20000; ++n) {
        std::string name;
        int parts = 1 + int(seed % 6);
        for (int p = 0; p < parts; ++p) {
            seed = seed * 1103515245 + 12345;
            name += pieces[(seed >> 16) % std::size(pieces)];
        }
        filter.leftover_candidates(name, candidates);
        for (uint32_t i = 0; i < leftovers.size(); ++i) {
            const Filter::Leftover &l = leftovers[i];
            size_t from = 0;
            bool in_order = true;
            for (const std::string &s : l.shortcuts) {
                size_t at = name.find(s, from);
                if (at == std::string::npos) {
                    in_order = false;
                    break;
                }
                from = at + s.size();
            }
            if (!in_order || (l.regex.has_value() && !l.regex->match(name))) {
                continue;
            }
            ++matched;
            ASSERT_TRUE(std::binary_search(candidates.begin(), candidates.end(), i)) << rules[i] << " " << name;
        }
    }
    EXPECT_GT(matched, 500U);
}

// Lists of many rules sharing short pieces, with ten names some of which hold the pieces: the
// candidates one match visits (leftovers, index entries, offsets, shortcut entries) stay under
// a fixed bound whatever the list, one warning at each load names the list, and a listed name
// is still blocked.
TEST(Filter, CandidatesPerMatchAreBoundedWhateverTheList) {
    constexpr uint64_t MAX_VISITED = 50'000;
    const char *alnum = "abcdefghijklmnopqrstuvwxyz0123456789";
    auto shape = [&](const std::string &first) {
        std::string list = "||blocked.example^\n";
        for (int i = 0; i < 100'000; ++i) {
            list += first + "*" + alnum[i % 36] + alnum[i / 36 % 36] + "\n";
        }
        return list;
    };
    const std::vector<std::string> names = {"www.example.com", "mail.google.com", "zqk.example.net",
            "cdn.jsdelivr.net", "api.github.com", "static.zqwq.org", "news.bbc.co.uk", "docs.example.org",
            "zq0q.exam.zq.example", "images.examplecdn.com"};
    struct Case {
        const char *what;
        std::string list;
        const char *name;
        const char *rule;
    };
    const Case cases[] = {{"two pieces of two characters", shape("zq"), "zq0q.test", "zq*0q"},
            {"a common piece", shape("exam"), "exam12.test", "exam*12"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FilterTempDir dir;
        Filter filter;
        FilterLogCapture capture;
        write_and_load(filter, dir.file("list.txt"), c.list);
        EXPECT_EQ(capture.count("leftover rules alone may take most of a query's budget"), 1U);
        for (int round = 0; round < 2; ++round) {
            for (const std::string &name : names) {
                uint64_t before = Filter::thread_candidates_visited();
                match_texts(filter, name);
                EXPECT_LE(Filter::thread_candidates_visited() - before, MAX_VISITED) << name;
            }
        }
        EXPECT_EQ(capture.count("used up its budget"), 1U);
        // Rules found within the budget, the plain one first.
        for (auto [name, rule] : {std::pair{"ads.blocked.example", "||blocked.example^"}, std::pair{c.name, c.rule}}) {
            std::vector<std::string> found = match_texts(filter, name);
            EXPECT_NE(std::find(found.begin(), found.end(), rule), found.end()) << name;
        }
    }
}

// A shortcut rule's other long shortcut is checked in memory before its line is read: names
// holding all the shortcuts in order still match, the others do not.
TEST(Filter, ShortcutRulesWithSeveralLongPieces) {
    Filter filter;
    ASSERT_EQ(filter.load(text_params(1, "tracker*banner\n||stats*.kalomi.com^\n/pixel-ban?ners\\.org/\n"), 0).first,
            LoadResult::OK);
    struct Case {
        const char *name;
        std::vector<std::string> rules;
    } cases[] = {
            {"tracker.banner.example", {"tracker*banner"}},
            {"trackerbanner", {"tracker*banner"}},
            {"Tracker.BANNER.example", {"tracker*banner"}},
            {"tracker.example", {}},
            {"banner.tracker.example", {}},
            {"stats1.kalomi.com", {"||stats*.kalomi.com^"}},
            {"a.stats.kalomi.com", {"||stats*.kalomi.com^"}},
            {"stats.kalomo.com", {}},
            {"pixel-banners.org", {"/pixel-ban?ners\\.org/"}},
            {"pixel-baners.org", {"/pixel-ban?ners\\.org/"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(match_texts(filter, c.name), c.rules);
    }
}

// Networks of several prefix lengths: every one holding the address matches, shorter first,
// and an address of the other family meets none of them.
TEST(Filter, NetworksHoldingTheAddressInKeyOrder) {
    Filter filter;
    ASSERT_EQ(filter.load(text_params(1, "192.0.2.0/24\n192.0.0.0/8\n10.0.0.0/8\n192.0.2.0/23\n2001:db8::/32\n"
                                         "::/0\n0.0.0.0/0$important\n192.0.2.128/25\n"),
                      0)
                      .first,
            LoadResult::OK);
    struct Case {
        const char *name;
        std::vector<std::string> rules;
    } cases[] = {
            {"192.0.2.7", {"0.0.0.0/0$important", "192.0.0.0/8", "192.0.2.0/23", "192.0.2.0/24"}},
            {"192.0.2.200", {"0.0.0.0/0$important", "192.0.0.0/8", "192.0.2.0/23", "192.0.2.0/24", "192.0.2.128/25"}},
            {"203.0.113.5", {"0.0.0.0/0$important"}},
            {"2001:db8::5", {"::/0", "2001:db8::/32"}},
            {"2001:db9::5", {"::/0"}},
            {"example.org", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(match_texts(filter, c.name), c.rules);
    }
}

// Rules whose `$dnstype` or `$denyallow` lists hold thousands of items, matched at every query
// (too long for the parsed-line cache): a parse checks each type once, a denyallow rule looks up
// each suffix of the name once, and the lists still decide as they read.
TEST(Filter, LongModifierListsCostLinearWork) {
    constexpr int ITEMS = 3'000;
    std::string types = "||com^$dnstype=";
    std::string domains = "||com^$denyallow=";
    for (int n = 0; n < ITEMS; ++n) {
        types += (n == 0 ? "TYPE" : "|TYPE") + std::to_string(1000 + n);
        domains += (n == 0 ? "D" : "|D") + std::to_string(n) + ".Allowed.com";
    }
    std::string labels;
    for (int i = 0; i < 120; ++i) {
        labels += "a.";
    }
    struct Case {
        const char *what;
        std::string line;
        std::string name;
        uint32_t type;
        bool blocked;
    };
    const Case cases[] = {{"type listed", types, "www.example.com", 1000 + ITEMS - 1, true},
            {"type not listed", types, "www.example.com", FILTER_TYPE_A, false},
            {"type duplicated at the end", types + "|TYPE1000", "www.example.com", 1000, false},
            {"type both enabled and excluded", types + "|~TYPE1001", "www.example.com", 1001, false},
            {"name under no listed domain", domains, "www.example.com", FILTER_TYPE_A, true},
            {"long name under no listed domain", domains, labels + "example.com", FILTER_TYPE_A, true},
            {"name under a listed domain, other case", domains, "www.d2999.allowed.com", FILTER_TYPE_A,
                    false},
            {"long name under a listed domain", domains, labels + "d0.allowed.com", FILTER_TYPE_A, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string &line = c.line;
        ASSERT_LE(line.size(), Filter::MAX_RULE_LINE);
        Filter filter;
        ASSERT_EQ(filter.load(text_params(1, line + "\n"), 0).first, LoadResult::OK);
        uint64_t checks = rule_utils::thread_dnstype_checks();
        uint64_t visited = Filter::thread_candidates_visited();
        std::vector<std::string> found = match_texts(filter, c.name, c.type);
        EXPECT_EQ(found.size(), c.blocked ? 1U : 0U);
        // Old costs: ITEMS * ITEMS / 2 type checks, ITEMS * suffixes denyallow comparisons.
        EXPECT_LE(rule_utils::thread_dnstype_checks() - checks, uint64_t(3 * ITEMS));
        EXPECT_LE(Filter::thread_candidates_visited() - visited, 200U);
    }
}

// A `$denyallow` list of one domain written many times (in any case) costs a parse and a query
// no more index steps than a list of distinct domains: duplicates must not pile up in one run
// of slots that every insertion and every look-up landing in it walks.
TEST(Filter, DuplicatedDenyallowDomainsCostLinearWork) {
    std::string line = "||com^$denyallow=";
    size_t items = 0;
    for (; line.size() + 12 <= Filter::MAX_RULE_LINE; ++items) {
        line += (items == 0 ? "" : "|") + std::string(items % 2 == 0 ? "dup.com" : "DUP.com");
    }
    Filter filter;
    ASSERT_EQ(filter.load(text_params(1, line + "\n"), 0).first, LoadResult::OK);
    // Names whose suffixes are not listed: several of them land in the duplicates' run.
    uint64_t probes = rule_utils::thread_denyallow_probes();
    size_t queries = 0;
    for (int n = 0; n < 16; ++n, ++queries) {
        EXPECT_EQ(match_texts(filter, "h" + std::to_string(n) + ".x" + std::to_string(n) + ".com").size(), 1U);
    }
    // The listed domain itself still decides.
    EXPECT_TRUE(match_texts(filter, "www.dup.com").empty());
    ++queries;
    // Each query parses the line (too long for the line cache) and looks up a few suffixes.
    // Old cost: items * items / 2 steps at each parse.
    EXPECT_LE(rule_utils::thread_denyallow_probes() - probes, uint64_t(queries * (4 * items + 64))) << items;
}

// A list read from a pipe is held as text for as long as the filter lives: those bytes count
// against the memory limit of the load, as the tables do (a 4 MiB pipe of comments under a
// 1 MiB limit is not held beside the limit).
TEST(Filter, PipedListTextCountsAgainstTheMemoryLimit) {
    FilterTempDir dir;
    std::string path = dir.file("list.fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    constexpr size_t TEXT = 4 << 20;
    std::thread writer([&] {
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string text;
        while (text.size() < TEXT) {
            text += "! a comment line of the list\n";
        }
        (void) !::write(fd, text.data(), text.size());
        ::close(fd);
    });
    Filter filter;
    constexpr uint64_t LIMIT = 1 << 20;
    auto [result, used] = filter.load(file_params(1, path), LIMIT);
    writer.join();
    EXPECT_TRUE(result == LoadResult::MEM_LIMIT_REACHED || used >= TEXT) << int(result) << " " << used;
    EXPECT_LE(used, LIMIT + TEXT);
}
