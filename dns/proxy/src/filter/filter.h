#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cidr_range.h"
#include "common/file.h"
#include "common/regex.h"
#include "dns/proxy/filter/dnsfilter.h"
#include "dns/proxy/filter/rule_utils.h"
#include "open_hash_table.h"

namespace qv::dns::dnsfilter {

/** h = h * 33 ^ b from 5381, each byte sign-extended, wrapping at 32 bits. */
uint32_t domain_hash(std::string_view text);

/**
 * One filter list (a rules file or a rules text in memory) as lookup tables from 32-bit hashes
 * and networks to the byte offsets of rule lines. Rule texts are not kept: a candidate line is
 * read again (a positioned read of the list's descriptor, kept open between queries, or a slice
 * of the text) and parsed again when a query reaches it, and judged as it reads then. A small
 * cache of parsed candidate lines, bounded and counted in `memory_used`, saves the read, the
 * parse and the expression's compile of lines met again; it is emptied at every load.
 *
 * Threads: `match` only reads the tables (the line cache has locks of its own) and may run for
 * several queries at once; `load` and `update` need the filter to themselves (the engine's
 * exclusive lock).
 */
class Filter {
public:
    using FilterParams = DnsFilter::FilterParams;

    enum class LoadResult {
        OK = 0,
        ERROR = 1,             ///< the list file could not be opened or read
        MEM_LIMIT_REACHED = 2, ///< loading stopped at the limit; what was placed before stays
    };

    struct Leftover {
        /** Lower case; all must occur in the name in this order. */
        std::vector<std::string> shortcuts;
        /** For regular-expression rules; an invalid pattern never matches. */
        std::optional<Regex> regex;
        uint32_t offset = 0;
    };

    /** Steps a rule expression may take for one name; a rule that needs more does not match. */
    static constexpr uint32_t RULE_MATCH_LIMIT = 50'000;

    /** A rule expression that needs more than its limit this many times is not tried again until the next load. */
    static constexpr uint32_t RULE_MATCH_LIMIT_STRIKES = 3;

    /**
     * The work one query may do in one list, in match steps: the steps its candidates' expressions
     * take, the reads, parses and compiles of candidate lines, and each candidate visited (a
     * leftover, a table entry, an offset), counted as steps of about the same time. When it is
     * spent, the list's remaining candidates are not tried for that query; a list that holds
     * exception rules then gives no verdict for it (what it found may lack its exceptions).
     */
    static constexpr int64_t QUERY_BUDGET = 250'000;

    /** Rule lines longer than this (blanks around the rule included) are refused at load. */
    static constexpr size_t MAX_RULE_LINE = 64 * 1024;

    /** A load reads this many bytes of a list at most; the rest is left out, with a warning. */
    static constexpr int64_t MAX_LIST_SIZE = int64_t(256) << 20;

    /** A list file written within this long before the end of its load is checked at every query. */
    static constexpr int64_t RECENT_WRITE_NS = 2'000'000'000;

    /** What steers a load from outside; every part may be left empty. */
    struct LoadControl {
        /** Once set, the load ends within a few thousand lines; its tables are then incomplete. */
        const std::atomic<bool> *stop = nullptr;
        /** With a limit: called once when the tables come to take more than `spare` bytes. */
        uint64_t spare = 0;
        std::function<void()> on_over_spare;
    };

    /** A shortcut rule's line, and what a name it matches must hold besides the table's key. */
    struct ShortcutEntry {
        uint32_t offset = 0;
        /** `domain_hash` of the first five characters of another long shortcut; 0: none. */
        uint32_t check = 0;
    };

    /** A bit per key of a table, to pass over most absent keys without a probe; never a false "absent". */
    struct KeyBits {
        std::vector<uint64_t> bits;
        void reset(uint32_t keys);
        void add(uint32_t key);
        [[nodiscard]] bool may_hold(uint32_t key) const;
    };

    /** IPv4 before IPv6, then by address bytes, then by prefix length. */
    struct CidrOrder {
        bool operator()(const CidrRange &a, const CidrRange &b) const;
    };

    struct Tables {
        /** "<id>::<file name>" or "<id>::in_memory", for log lines. */
        std::string name;
        OpenHashTable<uint32_t> unique_domains;
        OpenHashTable<std::vector<uint32_t>> non_unique_domains;
        OpenHashTable<std::vector<ShortcutEntry>> shortcuts_table;
        /** The keys of `shortcuts_table` (within each key's cost). */
        KeyBits shortcut_keys;
        std::map<CidrRange, uint32_t, CidrOrder> cidrs;
        /** The prefix lengths `cidrs` holds, for IPv4 and for IPv6 networks. */
        std::array<std::bitset<129>, 2> cidr_prefix_lengths;
        std::vector<Leftover> leftovers;
        /**
         * Leftovers by the hash of the first characters of a text that every name they match
         * holds (a shortcut, or a literal every match of the expression contains).
         */
        OpenHashTable<std::vector<uint32_t>> leftover_index;
        /** The keys of `leftover_index` (within each key's cost). */
        KeyBits leftover_keys;
        /** Shortcut leftovers whose longest piece has two characters, by the hash of that piece. */
        OpenHashTable<std::vector<uint32_t>> short_leftover_index;
        /** Leftovers without such a text, tried for every name (within the query's budget). */
        std::vector<uint32_t> scanned_leftovers;
        OpenHashTable<uint32_t> badfilter_table;
        /** Exception ("@@") rules read at load. */
        uint32_t exception_rules = 0;
        /** The estimated size of the tables in bytes. */
        uint64_t memory_used = 0;
    };

    /** What one query brings to every filter; built once per query. Views point into `domain`. */
    struct MatchContext {
        explicit MatchContext(DnsFilter::MatchParam param);
        MatchContext(const MatchContext &) = delete;
        MatchContext &operator=(const MatchContext &) = delete;

        /** Makes `reverse_name` the domain, with itself as the only suffix. */
        void use_reverse_name();

        /** The queried name with ASCII letters lower-cased. */
        std::string domain;
        /** The whole domain, then the text after each '.'. */
        std::vector<std::string_view> domain_suffixes;
        uint32_t rr_type = 0;
        /** For a PTR query of an ".in-addr.arpa" or ".ip6.arpa" name without the final dot: the name and a dot. */
        std::string reverse_name;
        /** The domain read as an IPv4 or IPv6 address, with a full-length prefix. */
        std::optional<CidrRange> address;
        /** Rules matched so far, across every filter of the query. */
        std::vector<DnsFilter::Rule> rules;
        /** When set, the budget this list's match draws on (shared with other matches); else a query's own. */
        int64_t *shared_budget = nullptr;
    };

    Filter();
    Filter(const Filter &) = delete;
    Filter &operator=(const Filter &) = delete;
    Filter(Filter &&other) noexcept;
    Filter &operator=(Filter &&other) noexcept;
    ~Filter();

    /**
     * Builds fresh tables from the list; `limit` bytes at most (0: no limit).
     * @return the result and the bytes the tables take (0 with ERROR: nothing is kept then).
     */
    std::pair<LoadResult, uint64_t> load(const FilterParams &params, uint64_t limit);
    /** `load` steered by `control`. */
    std::pair<LoadResult, uint64_t> load(const FilterParams &params, uint64_t limit, const LoadControl &control);

    /**
     * `load` within a budget shared by several filters: takes what `memory_left` still holds as
     * its limit and subtracts what the tables use. With a non-zero `mem_limit`, a budget at or
     * below 0 is reached: nothing is read and the result is MEM_LIMIT_REACHED. With `mem_limit`
     * 0 there is no limit, and the budget only records what was used.
     */
    LoadResult load(const FilterParams &params, std::atomic<int64_t> &memory_left, uint64_t mem_limit);
    LoadResult load(const FilterParams &params, std::atomic<int64_t> &memory_left, uint64_t mem_limit,
            const LoadControl &control);

    /**
     * Reloads the list from its file: gives the tables' memory back to `memory_left` first,
     * then loads as above. After an error the filter has empty tables.
     */
    void update(std::atomic<int64_t> &memory_left, uint64_t mem_limit);

    /**
     * Appends this filter's matching rules (with this filter's id) to `context.rules`; a rule
     * text already there is not added again.
     * @return false when the list file was found changed during the call: the results are then
     *         incomplete and the filter wants an `update`.
     */
    bool match(MatchContext &context) const;

    /**
     * False for an in-memory list; else whether the file's identity (modification time with
     * nanoseconds, size, inode; all 0 for a missing file) differs from the one last seen: the
     * loaded file's, or the file as it was at a failed load.
     */
    [[nodiscard]] bool is_outdated() const;

    /**
     * Whether the open list file still holds what the tables indexed: true for an in-memory list;
     * false once the file was changed in place, or when no file is open.
     */
    [[nodiscard]] bool tables_still_hold() const;

    /**
     * For a list being loaded anew: when `tables_still_hold`, its queries are answered from these
     * tables, not taken as outdated, while the open file holds what they indexed. @return that.
     */
    bool answer_while_replaced() const;

    /** Frees the tables and closes the file, keeping the list's parameters. @return the bytes freed. */
    uint64_t drop_tables();

    /** For tests: called on the loading thread for each line the loading pass takes (null: none). */
    static void set_load_line_hook(std::function<void(std::string_view path, uint32_t offset)> hook);

    /**
     * How often at most a query compares the list's path with the loaded file (1000 ms); between
     * those, the open descriptor alone is checked. For tests.
     */
    static void set_path_check_interval_ms(int64_t ms);

    /** Indices of the leftovers to try for `domain` (ascending): never one fewer than could match. */
    void leftover_candidates(std::string_view domain, std::vector<uint32_t> &out) const;

    /**
     * The candidates this thread's matches visited (leftovers, index entries, offsets, shortcut
     * entries), counted apart from the budget. For tests.
     */
    static uint64_t thread_candidates_visited();

    [[nodiscard]] const FilterParams &params() const {
        return m_params;
    }
    [[nodiscard]] const Tables &tables() const {
        return m_tables;
    }
    [[nodiscard]] uint64_t memory_used() const {
        return m_tables.memory_used;
    }

private:
    struct LoadContext;
    struct MatchState;
    struct CachedLine;
    struct Shared;

    bool load_line(uint32_t offset, std::string_view line, LoadContext &context);
    uint64_t put_hash_into_tables(uint32_t hash, uint32_t offset);
    bool index_leftover(uint32_t index, std::string_view text, bool with_regex, LoadContext &context);
    void set_up_cache(LoadContext &context);
    void match_by_file_position(MatchState &state, uint32_t offset) const;
    /** The parsed line at `offset`; `cached` tells whether it came from the cache, `raw` how much was read of it else. */
    std::shared_ptr<const CachedLine> line_at(uint32_t offset, bool &cached, size_t &raw) const;
    bool match_against_rule(MatchState &state, const rule_utils::Rule &rule, uint32_t offset) const;
    void match_offsets(MatchState &state, const std::vector<uint32_t> &offsets) const;
    /** Warns once at load when the leftovers alone may take most of a query's budget. */
    void warn_costly_leftovers() const;
    bool regex_matches(MatchState &state, const Regex &regex, std::string_view subject, uint32_t offset) const;
    /** Takes `cost` from the query's budget; false once it is spent. */
    bool charge(MatchState &state, int64_t cost) const;
    [[nodiscard]] bool struck_out(uint32_t offset) const;
    void count_limit_hit(uint32_t offset) const;
    /** The line at `offset` as it reads now, for log lines. */
    [[nodiscard]] std::string line_text_at(uint32_t offset) const;
    void close_list();
    /** The change check of a query: `is_outdated`, mostly answered from the open descriptor. */
    [[nodiscard]] bool changed_since_load() const;

    static std::atomic<int64_t> s_path_check_interval_ms;

    FilterParams m_params;
    Tables m_tables;
    /** The list file as loaded, or as seen at a failed load. */
    file::Identity m_identity;
    /** The loaded list file, open until the next load. */
    file::Handle m_fd = -1;
    std::unique_ptr<Shared> m_shared;
};

} // namespace qv::dns::dnsfilter
