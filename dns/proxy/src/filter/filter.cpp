#include "filter.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fcntl.h>
#include <fmt/chrono.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file.h"
#include "common/logger.h"
#include "common/socket_address.h"
#include "common/text_utils.h"
#include "common/utils.h"
#include "dns/proxy/filter/rule_utils.h"

namespace qv::dns::dnsfilter {

namespace {

using AdblockRuleInfo = DnsFilter::AdblockRuleInfo;

const Logger &filter_log() {
    static const Logger logger{"Filter"};
    return logger;
}

// "<op>: [<name>] <op>(): ..."
#define FILTER_LOG(lvl_, op_, name_, fmtstr_, ...)                                                                     \
    QV_LOG_(filter_log(), (lvl_), "{}: [{}] {}(): " fmtstr_, op_, name_, op_, ##__VA_ARGS__)

constexpr uint32_t PTR_TYPE = 12;
constexpr size_t SHORTCUT_LENGTH = 5;

// Cost model, in bytes per placed item.
constexpr uint64_t COST_BADFILTER = 16;
constexpr uint64_t COST_CIDR = 108;
constexpr uint64_t COST_SHORTCUT_KEY = 56;
constexpr uint64_t COST_SHORTCUT_OFFSET = 10;
constexpr uint64_t COST_SHORTCUT_CHECK = 4;
constexpr uint64_t COST_LEFTOVER = 56;
constexpr uint64_t COST_LEFTOVER_SHORTCUT = 32;
constexpr uint64_t COST_LEFTOVER_REGEX = 1024;
constexpr uint64_t COST_NON_UNIQUE_OFFSET = 12;
constexpr uint64_t COST_UNIQUE = 16;
constexpr uint64_t COST_TO_NON_UNIQUE = 92;
constexpr uint64_t COST_LEFTOVER_INDEX_KEY = 56;
constexpr uint64_t COST_LEFTOVER_INDEX_ENTRY = 4;

// Leftovers are indexed by this many first characters of their required text; shortcut
// leftovers whose longest piece is shorter, by a piece of this many.
constexpr size_t LEFTOVER_KEY_LENGTH = 3;
constexpr size_t SHORT_LEFTOVER_KEY_LENGTH = 2;

// The parsed-line cache: one slot per this many placed rules, a power of two up to the cap;
// an entry takes at most CACHE_ENTRY_BUDGET bytes (estimated) or is not kept.
constexpr uint32_t RULES_PER_CACHE_SLOT = 256;
constexpr uint32_t MAX_CACHE_SLOTS = 1024;
constexpr uint64_t CACHE_ENTRY_BUDGET = 2048;
constexpr uint64_t COST_CACHE_SLOT = CACHE_ENTRY_BUDGET + 64;
// Slots per set of the cache (fewer when it has fewer slots).
constexpr size_t CACHE_WAYS = 4;

// One slot of the parsed-line cache per this many expression rules, up to the cap: what keeps
// the compiled code of recurring expression candidates.
constexpr uint32_t EXPRESSIONS_PER_CACHE_SLOT = 4;
constexpr uint32_t MAX_EXPRESSION_CACHE_SLOTS = 256;

// What a query's work costs from its budget, in match steps of about the same time.
constexpr int64_t COST_CACHED_LINE = 40;
constexpr int64_t COST_READ_LINE = 800;
constexpr int64_t COST_PARSE_LINE = 400;
constexpr int64_t COST_PARSED_BYTE = 2;
// Each `$dnstype` type and `$denyallow` domain a parse reads (kept and indexed apart).
constexpr int64_t COST_MODIFIER_ITEM = 40;
constexpr int64_t COST_COMPILE = 500;
constexpr int64_t COST_COMPILED_BYTE = 1;
constexpr int64_t COST_MATCH_CALL = 10;
// Each candidate visited: a leftover tried (taken from its index list, and each of its pieces
// looked for), a name's offset, a shortcut entry.
constexpr int64_t COST_LEFTOVER_VISIT = 2;
constexpr int64_t COST_PIECE_SEARCH = 10;
constexpr int64_t COST_OFFSET_VISIT = 1;
constexpr int64_t COST_SHORTCUT_ENTRY = 2;

// Struck-out rules named in the log per load; further ones are told of once.
constexpr uint32_t LOGGED_STRUCK_RULES = 10;

thread_local uint64_t t_candidates_visited = 0;

// Rules whose expression hit the match limit are counted, up to this many, or up to the list's
// expression rules when it has more (each of them costs far more than its count).
constexpr size_t MAX_COUNTED_RULES = 4096;
// How much of a rule's text a log line shows.
constexpr size_t LOGGED_RULE_LENGTH = 256;

std::string system_error_text(int error) {
    return std::system_category().message(error);
}

std::string filter_name(const DnsFilter::FilterParams &params) {
    if (params.in_memory) {
        return fmt::format("{}::in_memory", params.id);
    }
    size_t slash = params.data.rfind('/');
    return fmt::format("{}::{}", params.id, slash == std::string::npos ? params.data : params.data.substr(slash + 1));
}

// Each shortcut searched from the end of the previous one's first occurrence.
bool shortcuts_in_order(const std::vector<std::string> &shortcuts, std::string_view domain) {
    size_t from = 0;
    for (const std::string &s : shortcuts) {
        size_t at = domain.find(s, from);
        if (at == std::string_view::npos) {
            return false;
        }
        from = at + s.size();
    }
    return true;
}

// Where the first line of `text` ends (npos: it does not); two scans of one character each,
// as a set scan costs a call per character.
size_t line_end(std::string_view text) {
    size_t newline = text.find('\n');
    size_t cr = text.substr(0, newline).find('\r');
    return cr != std::string_view::npos ? cr : newline;
}

// The trimmed line at `offset`, read with positioned reads (the descriptor's position is not
// used, so nothing depends on other readers); nothing at or past the end, on a read error, or
// for a line longer than a load takes (judged before trimming, as at load: what is read is
// bounded). `raw` is the length read of the line.
std::optional<std::string> read_line_at(file::Handle fd, uint32_t offset, size_t &raw) {
    std::string line;
    char buf[4096];
    raw = 0;
    // Most lines are short: the first read asks for a little, later ones for more.
    size_t want = 256;
    int64_t pos = offset;
    bool read_any = false;
    while (true) {
        ssize_t r = file::pread(fd, buf, want, pos);
        want = sizeof(buf);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return std::nullopt;
        }
        if (r == 0) {
            break;
        }
        read_any = true;
        std::string_view chunk{buf, size_t(r)};
        size_t end = line_end(chunk);
        line.append(chunk.substr(0, end));
        raw = line.size();
        if (line.size() > Filter::MAX_RULE_LINE) {
            // Longer than what a load takes: not a rule.
            return std::nullopt;
        }
        if (end != std::string_view::npos) {
            break;
        }
        pos += r;
    }
    if (!read_any) {
        return std::nullopt;
    }
    return std::string(utils::trim(line));
}

// The loading pass's test hook; set rarely, read at every line only through the flag.
std::mutex g_load_line_hook_lock;
std::function<void(std::string_view, uint32_t)> g_load_line_hook;
std::atomic<bool> g_load_line_hook_set{false};

// A load's stop flag is read once per this many lines or bytes, whichever comes first.
constexpr uint32_t LOAD_STOP_CHECK_LINES = 4096;
constexpr uint32_t LOAD_STOP_CHECK_BYTES = 4 << 20;

/** The stop flag of one pass of a load. */
struct LoadProgress {
    const std::atomic<bool> *stop = nullptr;
    uint32_t lines = 0;
    uint32_t checked_at = 0;
    bool stopped = false;
    /** Where a list over its bound was cut: a line that reaches it is not whole, and is left out. */
    uint64_t cut_at = UINT64_MAX;

    [[nodiscard]] bool cut(uint32_t pos, std::string_view line) const {
        return pos + line.size() >= cut_at;
    }

    bool go_on(uint32_t pos) {
        if (stop == nullptr) {
            return true;
        }
        if (++lines < LOAD_STOP_CHECK_LINES && pos - checked_at < LOAD_STOP_CHECK_BYTES) {
            return true;
        }
        lines = 0;
        checked_at = pos;
        stopped = stop->load(std::memory_order_relaxed);
        return !stopped;
    }
};

// How long a read of a pipe waits before it looks at the stop flag again.
constexpr int PIPE_POLL_MS = 100;

enum class PipeRead { DONE, STOPPED, FAILED };

// Reads a file that tells no size (a pipe) to its end, or to `limit` bytes, into `out`.
PipeRead read_unsized(file::Handle fd, std::string &out, size_t limit, const std::atomic<bool> *stop) {
    char buf[16384];
    while (out.size() < limit) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            return PipeRead::STOPPED;
        }
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, PIPE_POLL_MS);
        if (n < 0 && errno != EINTR) {
            return PipeRead::FAILED;
        }
        if (n <= 0) {
            continue;
        }
        ssize_t r = ::read(fd, buf, std::min(sizeof(buf), limit - out.size()));
        if (r > 0) {
            out.append(buf, size_t(r));
        } else if (r == 0) {
            return PipeRead::DONE;
        } else if (errno != EAGAIN && errno != EINTR) {
            return PipeRead::FAILED;
        }
    }
    return PipeRead::DONE;
}

int64_t realtime_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool holds_no_entry(const Filter::Tables &t) {
    return t.unique_domains.size() == 0 && t.non_unique_domains.size() == 0 && t.shortcuts_table.size() == 0
            && t.cidrs.empty() && t.leftovers.empty() && t.badfilter_table.size() == 0;
}

int64_t monotonic_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

bool in_network(const CidrRange &network, const CidrRange &address) {
    const auto &net = network.get_address();
    const auto &net_mask = network.get_mask();
    const auto &addr = address.get_address();
    const auto &addr_mask = address.get_mask();
    if (net.size() != addr.size() || net_mask.size() != net.size() || addr_mask.size() != addr.size()) {
        return false;
    }
    for (size_t i = 0; i < net.size(); ++i) {
        if ((net_mask[i] & addr_mask[i]) != net_mask[i] || ((net[i] ^ addr[i]) & net_mask[i]) != 0) {
            return false;
        }
    }
    return true;
}

bool any_suffix_equals(const std::vector<std::string_view> &suffixes, std::string_view name) {
    return std::find(suffixes.begin(), suffixes.end(), name) != suffixes.end();
}

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Where a POSIX class name "[:name:]" (or "[.x.]", "[=x=]") starting at `at` in a character
// class ends, as PCRE2 reads it: npos when the '[' is a plain character there (a ']' or
// another "[:" comes before ":]").
size_t posix_class_end(std::string_view re, size_t at) {
    char terminator = re[at + 1];
    for (size_t i = at + 2; i < re.size(); ++i) {
        if (re[i] == '\\' && i + 1 < re.size() && (re[i + 1] == ']' || re[i + 1] == '\\')) {
            ++i;
        } else if ((re[i] == '[' && i + 1 < re.size() && re[i + 1] == terminator) || re[i] == ']') {
            return std::string_view::npos;
        } else if (re[i] == terminator && i + 1 < re.size() && re[i + 1] == ']') {
            return i + 2;
        }
    }
    return std::string_view::npos;
}

// Past the character class that starts at `at` ('['); npos if it does not end, or where its
// end cannot be told for sure (quoting).
size_t skip_class(std::string_view re, size_t at) {
    size_t i = at + 1;
    if (i < re.size() && re[i] == '^') {
        ++i;
    }
    if (i < re.size() && re[i] == ']') {
        ++i;
    }
    while (i < re.size()) {
        if (re[i] == '\\') {
            if (i + 1 < re.size() && re[i + 1] == 'Q') {
                return std::string_view::npos;
            }
            // "\cX" is one character, whatever X is.
            i += i + 1 < re.size() && re[i + 1] == 'c' ? 3 : 2;
        } else if (re[i] == '[' && i + 1 < re.size() && (re[i + 1] == ':' || re[i + 1] == '.' || re[i + 1] == '=')) {
            size_t end = posix_class_end(re, i);
            i = end != std::string_view::npos ? end : i + 1;
        } else if (re[i] == ']') {
            return i + 1;
        } else {
            ++i;
        }
    }
    return std::string_view::npos;
}

// Past the group that starts at `at` ('('); npos if it does not end, or where its end cannot
// be told for sure.
size_t skip_group(std::string_view re, size_t at) {
    size_t depth = 0;
    for (size_t i = at; i < re.size(); ++i) {
        char c = re[i];
        if (c == '\\') {
            // Quoting and comments can hide parentheses: where the group ends is not told then.
            if (i + 1 < re.size() && re[i + 1] == 'Q') {
                return std::string_view::npos;
            }
            // "\cX" is one character, X a parenthesis too.
            i += i + 1 < re.size() && re[i + 1] == 'c' ? 2 : 1;
        } else if (c == '(' && (re.substr(i).starts_with("(?#") || re.substr(i).starts_with("(?C"))) {
            // A comment, or a callout whose text may hold parentheses.
            return std::string_view::npos;
        } else if (c == '[') {
            size_t end = skip_class(re, i);
            if (end == std::string_view::npos) {
                return end;
            }
            i = end - 1;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// Past a counted repetition "{n}", "{n,}" or "{n,m}" at `at`; npos for anything else.
size_t skip_count(std::string_view re, size_t at) {
    size_t i = at + 1;
    size_t digits = 0;
    while (i < re.size() && ((re[i] >= '0' && re[i] <= '9') || re[i] == ',')) {
        digits += re[i] != ',';
        ++i;
    }
    return digits != 0 && i < re.size() && re[i] == '}' ? i + 1 : std::string_view::npos;
}

// The longest run of plain characters, lower case, that every match of the caseless expression
// holds: plain characters at the top level, neither repeated nor optional. Empty where that
// cannot be told for sure (alternation at the top level, option settings, verbs, quoting,
// references, characters beyond ASCII).
std::string required_literal(std::string_view re) {
    if (re.find("(*") != std::string_view::npos) {
        return {};
    }
    std::string best;
    std::string run;
    auto end_run = [&] {
        if (run.size() > best.size()) {
            best = run;
        }
        run.clear();
    };
    size_t i = 0;
    while (i < re.size()) {
        char c = re[i];
        if (uint8_t(c) >= 0x80) {
            return {};
        }
        std::optional<char> literal;
        size_t next = i + 1;
        switch (c) {
        case '\\': {
            if (i + 1 >= re.size() || uint8_t(re[i + 1]) >= 0x80) {
                return {};
            }
            char e = re[i + 1];
            next = i + 2;
            if (is_ascii_alnum(e)) {
                if (std::string_view("dDwWsSbBnrt").find(e) == std::string_view::npos) {
                    return {};
                }
            } else {
                literal = e;
            }
            break;
        }
        case '|':
        case ')':
        case '*':
        case '+':
        case '?':
        case '{':
            return {};
        case '(':
            if (re.substr(i).starts_with("(?") && !re.substr(i).starts_with("(?:")) {
                return {};
            }
            next = skip_group(re, i);
            break;
        case '[':
            next = skip_class(re, i);
            break;
        case '.':
        case '^':
        case '$':
            break;
        default:
            if (uint8_t(c) < 0x21 || c == '#') {
                return {};
            }
            literal = c;
            break;
        }
        if (next == std::string_view::npos) {
            return {};
        }
        bool repeated = false;
        if (next < re.size() && (re[next] == '*' || re[next] == '+' || re[next] == '?' || re[next] == '{')) {
            repeated = true;
            next = re[next] == '{' ? skip_count(re, next) : next + 1;
            if (next == std::string_view::npos) {
                return {};
            }
            if (next < re.size() && (re[next] == '?' || re[next] == '+')) {
                ++next;
            }
        }
        if (literal.has_value() && !repeated) {
            run.push_back(ascii_lower(*literal));
        } else {
            end_run();
        }
        i = next;
    }
    end_run();
    return best;
}

using IndexSpan = std::pair<const uint32_t *, const uint32_t *>;

// Up to this many leftovers for a name are taken at once and sorted; more are merged one at a
// time from their lists, as far as the query's budget goes.
constexpr size_t SORTED_LEFTOVERS = 1024;

// The leftovers to try for a name in ascending order, taken one at a time: the scanned ones
// and the index lists of the name's keys, merged. A leftover is in one list only, and a list
// reached by several keys is walked once.
class LeftoverWalk {
public:
    LeftoverWalk(const Filter::Tables &t, std::string_view domain, std::vector<IndexSpan> &spans,
            std::vector<uint32_t> &sorted)
            : m_spans(spans)
            , m_sorted(sorted) {
        m_spans.clear();
        m_sorted.clear();
        add(&t.scanned_leftovers);
        if (t.leftover_index.size() != 0) {
            for (size_t i = 0; i + LEFTOVER_KEY_LENGTH <= domain.size(); ++i) {
                uint32_t key = domain_hash(domain.substr(i, LEFTOVER_KEY_LENGTH));
                if (t.leftover_keys.may_hold(key)) {
                    add(t.leftover_index.get(key));
                }
            }
        }
        if (t.short_leftover_index.size() != 0) {
            for (size_t i = 0; i + SHORT_LEFTOVER_KEY_LENGTH <= domain.size(); ++i) {
                add(t.short_leftover_index.get(domain_hash(domain.substr(i, SHORT_LEFTOVER_KEY_LENGTH))));
            }
        }
        if (m_spans.size() > 1) {
            std::sort(m_spans.begin(), m_spans.end(), [](const IndexSpan &a, const IndexSpan &b) {
                return std::less<const uint32_t *>()(a.first, b.first);
            });
            m_spans.erase(std::unique(m_spans.begin(), m_spans.end()), m_spans.end());
            size_t total = 0;
            for (const IndexSpan &span : m_spans) {
                total += size_t(span.second - span.first);
            }
            if (total <= SORTED_LEFTOVERS) {
                for (const IndexSpan &span : m_spans) {
                    m_sorted.insert(m_sorted.end(), span.first, span.second);
                }
                std::sort(m_sorted.begin(), m_sorted.end());
                m_spans.assign(1, IndexSpan(m_sorted.data(), m_sorted.data() + m_sorted.size()));
            } else {
                std::make_heap(m_spans.begin(), m_spans.end(), later);
            }
        }
    }

    bool next(uint32_t &index) {
        if (m_spans.empty()) {
            return false;
        }
        if (m_spans.size() == 1) {
            IndexSpan &only = m_spans.front();
            index = *only.first++;
            if (only.first == only.second) {
                m_spans.clear();
            }
            return true;
        }
        std::pop_heap(m_spans.begin(), m_spans.end(), later);
        IndexSpan &least = m_spans.back();
        index = *least.first++;
        if (least.first == least.second) {
            m_spans.pop_back();
        } else {
            std::push_heap(m_spans.begin(), m_spans.end(), later);
        }
        return true;
    }

private:
    static bool later(const IndexSpan &a, const IndexSpan &b) {
        return *a.first > *b.first;
    }
    void add(const std::vector<uint32_t> *list) {
        if (list != nullptr && !list->empty()) {
            m_spans.emplace_back(list->data(), list->data() + list->size());
        }
    }

    std::vector<IndexSpan> &m_spans;
    std::vector<uint32_t> &m_sorted;
};

} // namespace

uint32_t domain_hash(std::string_view text) {
    uint32_t h = 5381;
    for (char c : text) {
        h = (h * 33) ^ uint32_t(int32_t(int8_t(c)));
    }
    return h;
}

// Sixteen bits per key, a power of two in all: about one absent key in ten passes.
void Filter::KeyBits::reset(uint32_t keys) {
    size_t words = 1;
    while (words * 64 < size_t(keys) * 16) {
        words *= 2;
    }
    bits.assign(words, 0);
}

static size_t key_bit(uint32_t key, size_t words) {
    return size_t((key * 0x9E3779B1u) >> 7) & (words * 64 - 1);
}

void Filter::KeyBits::add(uint32_t key) {
    if (!bits.empty()) {
        size_t b = key_bit(key, bits.size());
        bits[b >> 6] |= uint64_t(1) << (b & 63);
    }
}

bool Filter::KeyBits::may_hold(uint32_t key) const {
    if (bits.empty()) {
        return true;
    }
    size_t b = key_bit(key, bits.size());
    return (bits[b >> 6] >> (b & 63)) & 1;
}

bool Filter::CidrOrder::operator()(const CidrRange &a, const CidrRange &b) const {
    const auto &x = a.get_address();
    const auto &y = b.get_address();
    if (x.size() != y.size()) {
        return x.size() < y.size();
    }
    if (x != y) {
        return x < y;
    }
    return a.get_prefix_len() < b.get_prefix_len();
}

Filter::MatchContext::MatchContext(DnsFilter::MatchParam param)
        : domain(rule_utils::to_lower(param.domain))
        , rr_type(param.rr_type) {
    std::string_view d = domain;
    domain_suffixes.reserve(1 + size_t(std::count(d.begin(), d.end(), '.')));
    domain_suffixes.push_back(d);
    for (size_t dot = d.find('.'); dot != std::string_view::npos; dot = d.find('.', dot + 1)) {
        domain_suffixes.push_back(d.substr(dot + 1));
    }
    if (rr_type == PTR_TYPE && !d.empty() && d.back() != '.'
            && (d.ends_with(".in-addr.arpa") || d.ends_with(".ip6.arpa"))) {
        reverse_name = domain + ".";
    }
    // Only a text of address characters (or with a zone after "%") can read as an address.
    bool address_like = d.find('%') != std::string_view::npos
            || std::all_of(d.begin(), d.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.' || c == ':' || c == '['
                           || c == ']';
               });
    SocketAddress sa = address_like ? SocketAddress(d, 0) : SocketAddress();
    if (sa.valid()) {
        Uint8View bytes = sa.addr();
        address.emplace(bytes, bytes.size() * 8);
    }
}

void Filter::MatchContext::use_reverse_name() {
    domain = reverse_name;
    domain_suffixes.assign(1, domain);
}

struct Filter::LoadContext {
    uint64_t used = 0;
    uint64_t limit = 0;
    LoadResult result = LoadResult::OK;
    bool match_data_counted = false;
    /** Rules placed (a rule of several names counts each), and those of them with an expression. */
    uint32_t placed = 0;
    uint32_t expressions = 0;
    uint32_t exceptions = 0;
    /** Rule lines refused for their length, and the first one's offset. */
    uint32_t long_lines = 0;
    uint32_t first_long_line = 0;
    /** Called once when `used` passes `spare` (a load beside tables that are to be freed). */
    uint64_t spare = 0;
    std::function<void()> over_spare;
    LoadProgress progress;
    const std::string *path = nullptr;

    /** Adds a cost; true when the limit is now reached. */
    bool add(uint64_t cost) {
        used += cost;
        if (over_spare && used > spare) {
            std::function<void()> call = std::move(over_spare);
            over_spare = nullptr;
            call();
        }
        if (limit != 0 && used >= limit) {
            result = LoadResult::MEM_LIMIT_REACHED;
            return true;
        }
        return false;
    }
};

struct Filter::MatchState {
    MatchContext &context;
    bool checked = false;
    bool outdated = false;
    int64_t budget = QUERY_BUDGET;
    bool spent = false;
    /** The lines read now are judged however much of the budget is left (the badfilter pass). */
    bool unbudgeted = false;
};

/** A candidate line as read, and its rule when it parses. */
struct Filter::CachedLine {
    uint32_t offset = 0;
    std::string line;
    std::optional<rule_utils::Rule> rule;
};

/** What matching threads share: the parsed-line cache and the rules' match-limit hits. */
struct Filter::Shared {
    static constexpr size_t STRIPES = 16;
    /** Sets of CACHE_WAYS slots, most recently met first; empty when the list has too few rules for a cache. */
    std::vector<std::shared_ptr<const CachedLine>> slots;
    std::array<std::mutex, STRIPES> locks;

    /** Match-limit hits by rule offset; a rule with RULE_MATCH_LIMIT_STRIKES of them is struck out. */
    std::mutex hits_lock;
    std::unordered_map<uint32_t, uint32_t> limit_hits;
    size_t max_counted = MAX_COUNTED_RULES;
    std::atomic<bool> any_limit_hit{false};
    std::atomic<bool> budget_warned{false};
    /** Struck-out rules logged since the load. */
    std::atomic<uint32_t> struck_logged{0};

    /** When a query last compared the list's path with the loaded file (monotonic ms; 0: never). */
    std::atomic<int64_t> path_checked_at_ms{0};
    /** The file changed while it was loaded: checked at every query, reloaded once the interval from the load is over. */
    bool moved_during_load = false;
    int64_t loaded_at_ms = 0;
    /**
     * The file was written just before the end of the load (a writer may not be done): checked at
     * every query until a check finds it as loaded and last written longer ago than that.
     */
    std::atomic<bool> recently_written{false};
    /** A new load of the list is on its way: the tables answer while the open file holds what they indexed. */
    std::atomic<bool> replaced{false};
};

Filter::Filter() = default;

Filter::Filter(Filter &&other) noexcept
        : m_params(std::move(other.m_params))
        , m_tables(std::move(other.m_tables))
        , m_identity(other.m_identity)
        , m_fd(std::exchange(other.m_fd, -1))
        , m_shared(std::move(other.m_shared)) {
    other.m_tables = Tables{};
}

Filter &Filter::operator=(Filter &&other) noexcept {
    if (this != &other) {
        close_list();
        m_params = std::move(other.m_params);
        m_tables = std::move(other.m_tables);
        m_identity = other.m_identity;
        m_fd = std::exchange(other.m_fd, -1);
        m_shared = std::move(other.m_shared);
        other.m_tables = Tables{};
    }
    return *this;
}

Filter::~Filter() {
    close_list();
}

void Filter::close_list() {
    file::close(m_fd);
    m_fd = -1;
}

std::pair<Filter::LoadResult, uint64_t> Filter::load(const FilterParams &params, uint64_t limit) {
    return load(params, limit, LoadControl{});
}

Filter::LoadResult Filter::load(const FilterParams &params, std::atomic<int64_t> &memory_left, uint64_t mem_limit) {
    return load(params, memory_left, mem_limit, LoadControl{});
}

std::pair<Filter::LoadResult, uint64_t> Filter::load(
        const FilterParams &params, uint64_t limit, const LoadControl &control) {
    // A reload must not hold the old tables beside the new ones.
    m_tables = Tables{};
    m_tables.name = filter_name(params);
    m_shared = std::make_unique<Shared>();
    close_list();
    const std::string &name = m_tables.name;

    file::Handle fd = -1;
    file::Identity identity;
    if (!params.in_memory) {
        // Not held in the open by a pipe that no writer opens.
        fd = ::open(params.data.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (!file::is_valid(fd)) {
            int error = errno;
            // Recorded as seen (all 0 when missing): only a change of the file tries again.
            m_identity = file::get_identity(params.data);
            m_params = params;
            FILTER_LOG(LOG_LEVEL_ERROR, "load", name, "Filter::load failed to read file: {} ({})", params.data,
                    system_error_text(error));
            return {LoadResult::ERROR, 0};
        }
        // Taken before reading: a change made while the passes run makes the filter outdated.
        identity = file::get_identity(fd);
    }
    // Read no further than the file's size at its opening (what is added later is a change,
    // seen by a later check), and no list further than its bound. A pipe tells no size.
    int64_t read_bound = MAX_LIST_SIZE;
    bool over_bound = false;
    // A file that is not a regular one (a pipe) is read once, to its end, and loaded as text:
    // it cannot be read again at a match, so it keeps that content until it is loaded anew.
    std::string piped;
    bool from_text = params.in_memory;
    if (params.in_memory) {
        over_bound = params.data.size() > uint64_t(MAX_LIST_SIZE);
    } else if (struct stat st {}; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) {
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        }
        over_bound = st.st_size > MAX_LIST_SIZE;
        read_bound = std::min<int64_t>(st.st_size, MAX_LIST_SIZE);
    } else {
        PipeRead read = read_unsized(fd, piped, size_t(MAX_LIST_SIZE) + 1, control.stop);
        int error = errno;
        file::close(fd);
        fd = -1;
        if (read != PipeRead::DONE) {
            m_identity = identity;
            m_params = params;
            if (read == PipeRead::FAILED) {
                FILTER_LOG(LOG_LEVEL_ERROR, "load", name, "Filter::load failed to read file: {} ({})", params.data,
                        system_error_text(error));
            }
            return {LoadResult::ERROR, 0};
        }
        from_text = true;
        over_bound = piped.size() > uint64_t(MAX_LIST_SIZE);
    }
    if (over_bound) {
        FILTER_LOG(LOG_LEVEL_WARN, "load", name, "The list is larger than {} MiB: only its first {} MiB are loaded",
                MAX_LIST_SIZE >> 20, MAX_LIST_SIZE >> 20);
    }
    const std::string &all_text = params.in_memory ? params.data : piped;
    std::string_view text = from_text
            ? std::string_view(all_text).substr(0, size_t(std::min<uint64_t>(all_text.size(), MAX_LIST_SIZE)))
            : std::string_view{};
    uint64_t cut_at = over_bound ? uint64_t(MAX_LIST_SIZE) : UINT64_MAX;

    struct Counts {
        uint32_t names = 0;
        uint32_t shortcuts = 0;
        uint32_t regex = 0;
        uint32_t badfilter = 0;
        LoadProgress progress;
    } counts;
    counts.progress.stop = control.stop;
    counts.progress.cut_at = cut_at;
    auto count_line = [](uint32_t pos, std::string_view line, void *arg) {
        auto &c = *static_cast<Counts *>(arg);
        if (!c.progress.go_on(pos)) {
            return false;
        }
        if (c.progress.cut(pos, line)) {
            return true;
        }
        if (line.size() > MAX_RULE_LINE) {
            return true;
        }
        std::optional<rule_utils::Rule> rule = rule_utils::parse(line);
        if (!rule) {
            return true;
        }
        const auto *adblock = std::get_if<AdblockRuleInfo>(&rule->public_part.content);
        if (adblock != nullptr && (adblock->props & AdblockRuleInfo::BADFILTER)) {
            ++c.badfilter;
            return true;
        }
        switch (rule->match_method) {
        case rule_utils::MMID_EXACT:
        case rule_utils::MMID_SUBDOMAINS:
            c.names += uint32_t(rule->match_info.size());
            break;
        case rule_utils::MMID_SHORTCUTS:
        case rule_utils::MMID_SHORTCUTS_AND_REGEX:
            ++c.shortcuts;
            break;
        case rule_utils::MMID_REGEX:
            ++c.regex;
            break;
        default:
            break;
        }
        return true;
    };

    struct LoadArg {
        Filter *self;
        LoadContext *context;
    };
    LoadContext context;
    context.limit = limit;
    if (limit != 0 && control.on_over_spare) {
        context.spare = control.spare;
        context.over_spare = control.on_over_spare;
    }
    context.progress.stop = control.stop;
    context.progress.cut_at = cut_at;
    context.path = &params.data;
    // A pipe's text is kept for the filter's life, so it counts as its tables do; a text that
    // does not fit is not kept and nothing of it is loaded.
    bool text_fits = true;
    if (!params.in_memory && from_text && context.add(piped.size())) {
        context.used -= piped.size();
        std::string().swap(piped);
        text = {};
        text_fits = false;
    }
    LoadArg load_arg{this, &context};
    auto load_one = [](uint32_t offset, std::string_view line, void *arg) {
        auto &a = *static_cast<LoadArg *>(arg);
        if (!a.context->progress.go_on(offset)) {
            return false;
        }
        if (a.context->progress.cut(offset, line)) {
            return true;
        }
        if (g_load_line_hook_set.load(std::memory_order_relaxed)) {
            std::function<void(std::string_view, uint32_t)> hook;
            {
                std::scoped_lock lock(g_load_line_hook_lock);
                hook = g_load_line_hook;
            }
            if (hook) {
                hook(*a.context->path, offset);
            }
        }
        return a.self->load_line(offset, line, *a.context);
    };

    bool read_ok = true;
    if (!text_fits) {
        counts.progress.stopped = true;
    } else if (from_text) {
        utils::for_each_line(text, count_line, &counts, MAX_RULE_LINE);
    } else {
        read_ok = file::for_each_line(fd, count_line, &counts, MAX_RULE_LINE, read_bound) == 0;
    }
    if (read_ok && !counts.progress.stopped) {
        FILTER_LOG(LOG_LEVEL_TRACE, "load", name, "Counted {} names, {} shortcut rules, {} expressions, {} badfilter rules",
                counts.names, counts.shortcuts, counts.regex, counts.badfilter);
        // No more room than the limit lets the rules take.
        auto fitting = [limit](uint32_t count, uint64_t cost) {
            return limit == 0 ? count : uint32_t(std::min<uint64_t>(count, limit / cost + 1));
        };
        try {
            if (counts.names != 0) {
                m_tables.unique_domains.resize(fitting(counts.names, COST_UNIQUE));
            }
            if (counts.shortcuts != 0) {
                m_tables.shortcuts_table.resize(fitting(counts.shortcuts, COST_SHORTCUT_OFFSET));
                m_tables.shortcut_keys.reset(fitting(counts.shortcuts, COST_SHORTCUT_OFFSET));
            }
            if (counts.shortcuts + counts.regex != 0) {
                m_tables.leftover_keys.reset(fitting(counts.shortcuts + counts.regex, COST_LEFTOVER));
            }
            m_tables.leftovers.reserve(fitting(counts.regex, COST_LEFTOVER + COST_LEFTOVER_REGEX));
            if (counts.badfilter != 0) {
                m_tables.badfilter_table.resize(fitting(counts.badfilter, COST_BADFILTER));
            }
        } catch (const std::bad_alloc &) {
            // The tables grow as rules come instead.
        }
        if (from_text) {
            utils::for_each_line(text, load_one, &load_arg, MAX_RULE_LINE);
        } else {
            read_ok = file::set_position(fd, 0) == 0
                    && file::for_each_line(fd, load_one, &load_arg, MAX_RULE_LINE, read_bound) == 0;
        }
    }
    if (!read_ok) {
        int error = errno;
        file::close(fd);
        m_identity = identity;
        m_params = params;
        FILTER_LOG(LOG_LEVEL_ERROR, "load", name, "Filter::load failed to read file: {} ({})", params.data,
                system_error_text(error));
        std::string kept_name = std::move(m_tables.name);
        m_tables = Tables{};
        m_tables.name = std::move(kept_name);
        return {LoadResult::ERROR, 0};
    }
    if (!from_text) {
        // Read again after the passes: a list cut or rewritten meanwhile may have been read in
        // part, and what is missing may reach no candidate to notice it by.
        file::Identity now = file::get_identity(fd);
        m_shared->moved_during_load = now != identity || file::get_identity(params.data) != identity;
        m_shared->loaded_at_ms = monotonic_ms();
        m_shared->recently_written = realtime_ns() - now.mtime_ns < RECENT_WRITE_NS;
        if (m_shared->moved_during_load) {
            FILTER_LOG(LOG_LEVEL_INFO, "load", name, "The file changed while it was loaded: it will be loaded again");
        }
    }
    if (context.long_lines != 0) {
        FILTER_LOG(LOG_LEVEL_WARN, "load", name, "{} rule line(s) longer than {} bytes refused, the first at offset {}",
                context.long_lines, MAX_RULE_LINE, context.first_long_line);
    }
    m_fd = fd;
    m_identity = identity;
    m_params = params;
    m_params.mtime = identity.mtime_ns;
    if (!params.in_memory && from_text) {
        // Matched as text from now on: a pipe's content is not looked for again.
        m_params.in_memory = true;
        m_params.data = std::move(piped);
    }
    if (context.result == LoadResult::OK) {
        set_up_cache(context);
    }
    m_shared->max_counted = std::max<size_t>(MAX_COUNTED_RULES, context.expressions);
    m_tables.memory_used = context.used;
    m_tables.exception_rules = context.exceptions;

    if (Logger::is_enabled(filter_log(), LOG_LEVEL_TRACE)) {
        std::time_t seconds = std::time_t(identity.mtime_ns / 1'000'000'000);
        FILTER_LOG(LOG_LEVEL_TRACE, "load", name, "Last modification time: {:%Y-%m-%d %H:%M:%S}",
                fmt::gmtime(seconds));
    }
    m_tables.leftovers.shrink_to_fit();
    m_tables.scanned_leftovers.shrink_to_fit();
    for (auto *table : {&m_tables.unique_domains, &m_tables.badfilter_table}) {
        if (table->bucket_count() != 0) {
            table->resize(table->size());
        }
    }
    for (auto *table : {&m_tables.non_unique_domains, &m_tables.leftover_index, &m_tables.short_leftover_index}) {
        if (table->bucket_count() != 0) {
            table->resize(table->size());
        }
    }
    if (m_tables.shortcuts_table.bucket_count() != 0) {
        m_tables.shortcuts_table.resize(m_tables.shortcuts_table.size());
    }
    FILTER_LOG(LOG_LEVEL_INFO, "load", name, "Unique domains table size: {}", m_tables.unique_domains.size());
    FILTER_LOG(LOG_LEVEL_INFO, "load", name, "Non-unique domains table size: {}", m_tables.non_unique_domains.size());
    FILTER_LOG(LOG_LEVEL_INFO, "load", name, "Shortcuts table size: {}", m_tables.shortcuts_table.size());
    FILTER_LOG(LOG_LEVEL_INFO, "load", name, "CIDR table size: {}", m_tables.cidrs.size());
    FILTER_LOG(LOG_LEVEL_INFO, "load", name, "Leftovers table size: {}", m_tables.leftovers.size());
    FILTER_LOG(LOG_LEVEL_INFO, "load", name, "Badfilter table size: {}", m_tables.badfilter_table.size());
    FILTER_LOG(LOG_LEVEL_INFO, "load", name, "Approximate memory usage: {}K", context.used / 1024 + 1);
    warn_costly_leftovers();
    return {context.result, context.used};
}

Filter::LoadResult Filter::load(
        const FilterParams &params, std::atomic<int64_t> &memory_left, uint64_t mem_limit, const LoadControl &control) {
    int64_t left = memory_left.load();
    if (mem_limit != 0 && left <= 0) {
        m_tables = Tables{};
        m_tables.name = filter_name(params);
        m_shared = std::make_unique<Shared>();
        close_list();
        m_params = params;
        m_identity = params.in_memory ? file::Identity{} : file::get_identity(params.data);
        m_params.mtime = m_identity.mtime_ns;
        FILTER_LOG(LOG_LEVEL_INFO, "load", m_tables.name, "Memory limit reached before loading");
        return LoadResult::MEM_LIMIT_REACHED;
    }
    auto [result, used] = load(params, mem_limit == 0 ? 0 : uint64_t(left), control);
    memory_left.fetch_sub(int64_t(used));
    return result;
}

void Filter::update(std::atomic<int64_t> &memory_left, uint64_t mem_limit) {
    FILTER_LOG(LOG_LEVEL_INFO, "update", m_tables.name, "Updating {}...", m_params.data);
    memory_left.fetch_add(int64_t(m_tables.memory_used));
    std::string name = std::move(m_tables.name);
    m_tables = Tables{};
    m_tables.name = std::move(name);
    FilterParams params = m_params;
    switch (load(params, memory_left, mem_limit)) {
    case LoadResult::ERROR:
        FILTER_LOG(LOG_LEVEL_ERROR, "update", m_tables.name, "Filter {} was not updated because of an error",
                params.id);
        return;
    case LoadResult::MEM_LIMIT_REACHED:
        FILTER_LOG(LOG_LEVEL_WARN, "update", m_tables.name, "Filter {} updated partially (reached memory limit)",
                params.id);
        break;
    case LoadResult::OK:
        break;
    }
    FILTER_LOG(LOG_LEVEL_INFO, "update", m_tables.name, "Update {} successful", params.id);
}

bool Filter::load_line(uint32_t offset, std::string_view line, LoadContext &context) {
    const std::string &name = m_tables.name;
    if (line.size() > MAX_RULE_LINE) {
        if (context.long_lines++ == 0) {
            context.first_long_line = offset;
        }
        return true;
    }
    std::optional<rule_utils::Rule> rule = rule_utils::parse(line, &filter_log());
    if (!rule) {
        if (!line.empty() && line.front() != '!' && line.front() != '#') {
            FILTER_LOG(LOG_LEVEL_DEBUG, "load_line", name, "Failed to parse rule: {}", line);
        }
        return true;
    }
    const std::string &text = rule->public_part.text;
    const auto *adblock = std::get_if<AdblockRuleInfo>(&rule->public_part.content);
    context.exceptions += adblock != nullptr && (adblock->props & AdblockRuleInfo::EXCEPTION);

    if (adblock != nullptr && (adblock->props & AdblockRuleInfo::BADFILTER)) {
        if (context.add(COST_BADFILTER)) {
            return false;
        }
        uint32_t key = domain_hash(rule_utils::get_text_without_badfilter(*rule));
        auto [b, r] = m_tables.badfilter_table.put(key);
        if (r == OpenHashTable<uint32_t>::PutResult::NO_MEMORY) {
            FILTER_LOG(LOG_LEVEL_WARN, "load_line", name, "Failed to put rule in badfilter table: {}", text);
        } else {
            m_tables.badfilter_table.value(b) = offset;
            ++context.placed;
            FILTER_LOG(LOG_LEVEL_TRACE, "load_line", name, "Rule placed in badfilter table: {}", text);
        }
        return true;
    }

    switch (rule->match_method) {
    case rule_utils::MMID_EXACT:
    case rule_utils::MMID_SUBDOMAINS:
        FILTER_LOG(LOG_LEVEL_TRACE, "load_line", name, "Placing a rule in domains table: {}", text);
        for (const std::string &domain : rule->match_info) {
            uint64_t cost = put_hash_into_tables(domain_hash(domain), offset);
            context.placed += cost != 0;
            if (context.add(cost)) {
                return false;
            }
        }
        return true;
    case rule_utils::MMID_CIDR: {
        if (!rule->network.has_value()) {
            return true;
        }
        if (context.add(rule->network->get_address().size() + COST_CIDR)) {
            return false;
        }
        try {
            m_tables.cidrs.emplace(*rule->network, offset);
            m_tables.cidr_prefix_lengths[rule->network->get_address().size() == 4 ? 0 : 1].set(
                    rule->network->get_prefix_len());
        } catch (const std::bad_alloc &) {
            FILTER_LOG(LOG_LEVEL_ERROR, "load_line", name, "Out of memory");
            return true;
        }
        ++context.placed;
        FILTER_LOG(LOG_LEVEL_TRACE, "load_line", name, "Rule placed in CIDRs table: {}", text);
        return true;
    }
    case rule_utils::MMID_SHORTCUTS:
    case rule_utils::MMID_SHORTCUTS_AND_REGEX: {
        auto it = std::find_if(rule->match_info.begin(), rule->match_info.end(), [](const std::string &s) {
            return s.size() >= SHORTCUT_LENGTH;
        });
        if (it == rule->match_info.end()) {
            break; // a leftover
        }
        uint32_t key = domain_hash(std::string_view(*it).substr(0, SHORTCUT_LENGTH));
        // Every shortcut occurs in a matching name: the longest other one is checked in memory.
        ShortcutEntry entry{offset, 0};
        size_t longest = 0;
        for (const std::string &piece : rule->match_info) {
            uint32_t check = piece.size() >= SHORTCUT_LENGTH
                    ? domain_hash(rule_utils::to_lower(std::string_view(piece).substr(0, SHORTCUT_LENGTH)))
                    : 0;
            if (&piece != &*it && check != key && check != 0 && piece.size() > longest) {
                longest = piece.size();
                entry.check = check;
            }
        }
        auto &table = m_tables.shortcuts_table;
        uint32_t b = table.find(key);
        if (b == table.end()) {
            auto [nb, r] = table.put(key);
            if (r == OpenHashTable<std::vector<ShortcutEntry>>::PutResult::NO_MEMORY) {
                FILTER_LOG(LOG_LEVEL_WARN, "load_line", name, "Failed to put rule in shortcuts table: {}", text);
                return true;
            }
            b = nb;
            table.value(b).clear();
            m_tables.shortcut_keys.add(key);
            if (context.add(COST_SHORTCUT_KEY)) {
                return false;
            }
        }
        FILTER_LOG(LOG_LEVEL_TRACE, "load_line", name, "Placing a rule in shortcuts table: {} ({})", text, key);
        try {
            table.value(b).push_back(entry);
        } catch (const std::bad_alloc &) {
            FILTER_LOG(LOG_LEVEL_ERROR, "load_line", name, "Failed to allocate memory for shortcuts table");
            return true;
        }
        ++context.placed;
        context.expressions += rule->match_method == rule_utils::MMID_SHORTCUTS_AND_REGEX;
        return !context.add(COST_SHORTCUT_OFFSET + (entry.check != 0 ? COST_SHORTCUT_CHECK : 0));
    }
    case rule_utils::MMID_REGEX:
        break;
    default:
        return true;
    }

    // Leftovers: regular expressions, and shortcut rules without a long enough piece.
    if (context.add(COST_LEFTOVER)) {
        return false;
    }
    Leftover leftover;
    leftover.offset = offset;
    for (const std::string &s : rule->match_info) {
        leftover.shortcuts.push_back(rule_utils::to_lower(s));
    }
    bool with_regex = rule->match_method != rule_utils::MMID_SHORTCUTS;
    std::string regex_text;
    if (with_regex) {
        regex_text = rule_utils::get_regex(*rule);
        leftover.regex = rule->regex != nullptr ? *rule->regex : compile_regex(regex_text, PCRE2_CASELESS);
        leftover.regex->jit_compile();
    }
    for (const std::string &s : leftover.shortcuts) {
        if (context.add(s.size() + COST_LEFTOVER_SHORTCUT)) {
            return false;
        }
    }
    // What the pattern compiled to, and at least the flat cost; the first expression adds the
    // match data its matching thread keeps.
    if (with_regex && !context.match_data_counted) {
        context.match_data_counted = true;
        if (context.add(Regex::thread_match_data_size())) {
            return false;
        }
    }
    if (with_regex && context.add(std::max<uint64_t>(COST_LEFTOVER_REGEX, leftover.regex->code_size()))) {
        return false;
    }
    // The longest text every matching name holds: a shortcut, or the expression's literal.
    std::string key_text;
    for (const std::string &s : leftover.shortcuts) {
        if (s.size() > key_text.size()) {
            key_text = s;
        }
    }
    if (with_regex) {
        std::string literal = required_literal(regex_text);
        if (literal.size() > key_text.size()) {
            key_text = std::move(literal);
        }
    }
    try {
        m_tables.leftovers.push_back(std::move(leftover));
    } catch (const std::bad_alloc &) {
        FILTER_LOG(LOG_LEVEL_ERROR, "load_line", name, "Out of memory");
        return true;
    }
    FILTER_LOG(LOG_LEVEL_TRACE, "load_line", name, "Rule placed in leftovers table: {}", text);
    ++context.placed;
    context.expressions += with_regex;
    return index_leftover(uint32_t(m_tables.leftovers.size() - 1), key_text, with_regex, context);
}

bool Filter::index_leftover(uint32_t index, std::string_view text, bool with_regex, LoadContext &context) {
    try {
        // A piece of two characters keys a rule of pieces only; expressions keep three.
        bool short_key = text.size() == SHORT_LEFTOVER_KEY_LENGTH && !with_regex;
        if (text.size() < LEFTOVER_KEY_LENGTH && !short_key) {
            // Within the flat cost of a leftover.
            m_tables.scanned_leftovers.push_back(index);
            return true;
        }
        uint32_t key = domain_hash(text.substr(0, short_key ? SHORT_LEFTOVER_KEY_LENGTH : LEFTOVER_KEY_LENGTH));
        auto &table = short_key ? m_tables.short_leftover_index : m_tables.leftover_index;
        uint32_t b = table.find(key);
        if (b == table.end()) {
            auto [nb, r] = table.put(key);
            if (r == OpenHashTable<std::vector<uint32_t>>::PutResult::NO_MEMORY) {
                throw std::bad_alloc();
            }
            b = nb;
            table.value(b).clear();
            if (!short_key) {
                m_tables.leftover_keys.add(key);
            }
            if (context.add(COST_LEFTOVER_INDEX_KEY)) {
                table.value(b).push_back(index);
                return false;
            }
        }
        table.value(b).push_back(index);
        return !context.add(COST_LEFTOVER_INDEX_ENTRY);
    } catch (const std::bad_alloc &) {
        // Not indexed, the leftover is never tried: take it out again.
        m_tables.leftovers.pop_back();
        FILTER_LOG(LOG_LEVEL_ERROR, "load_line", m_tables.name, "Out of memory");
        return true;
    }
}

void Filter::set_up_cache(LoadContext &context) {
    uint32_t slots = 0;
    for (uint32_t n = 1; n <= MAX_CACHE_SLOTS && uint64_t(n) * RULES_PER_CACHE_SLOT <= context.placed; n *= 2) {
        slots = n;
    }
    for (uint32_t n = 1; n <= MAX_EXPRESSION_CACHE_SLOTS && n * EXPRESSIONS_PER_CACHE_SLOT <= context.expressions;
            n *= 2) {
        slots = std::max(slots, n);
    }
    // Only room the limit still has: a cache never makes a list reach it.
    while (slots != 0 && context.limit != 0 && context.used + slots * COST_CACHE_SLOT >= context.limit) {
        slots /= 2;
    }
    if (slots == 0) {
        return;
    }
    try {
        m_shared->slots.resize(slots);
    } catch (const std::bad_alloc &) {
        return;
    }
    context.used += slots * COST_CACHE_SLOT;
}

uint64_t Filter::put_hash_into_tables(uint32_t hash, uint32_t offset) {
    using ListPut = OpenHashTable<std::vector<uint32_t>>::PutResult;
    using OffsetPut = OpenHashTable<uint32_t>::PutResult;
    try {
        if (std::vector<uint32_t> *list = m_tables.non_unique_domains.get(hash)) {
            list->push_back(offset);
            return COST_NON_UNIQUE_OFFSET;
        }
        auto [b, r] = m_tables.unique_domains.put(hash);
        if (r == OffsetPut::NO_MEMORY) {
            throw std::bad_alloc();
        }
        if (r != OffsetPut::PRESENT) {
            m_tables.unique_domains.value(b) = offset;
            return COST_UNIQUE;
        }
        uint32_t old_offset = m_tables.unique_domains.value(b);
        auto [nb, nr] = m_tables.non_unique_domains.put(hash);
        if (nr == ListPut::NO_MEMORY) {
            throw std::bad_alloc();
        }
        m_tables.non_unique_domains.value(nb) = {old_offset, offset};
        m_tables.unique_domains.erase(b);
        return COST_TO_NON_UNIQUE;
    } catch (const std::bad_alloc &) {
        FILTER_LOG(LOG_LEVEL_ERROR, "put_hash_into_tables", m_tables.name, "Out of memory");
        return 0;
    }
}

bool Filter::tables_still_hold() const {
    if (m_params.in_memory) {
        return true;
    }
    return file::is_valid(m_fd) && file::get_identity(m_fd) == m_identity;
}

bool Filter::answer_while_replaced() const {
    if (m_shared == nullptr || !tables_still_hold()) {
        return false;
    }
    m_shared->replaced.store(true);
    return true;
}

uint64_t Filter::drop_tables() {
    uint64_t freed = m_tables.memory_used;
    std::string name = std::move(m_tables.name);
    m_tables = Tables{};
    m_tables.name = std::move(name);
    m_shared = std::make_unique<Shared>();
    close_list();
    return freed;
}

void Filter::set_load_line_hook(std::function<void(std::string_view path, uint32_t offset)> hook) {
    std::scoped_lock lock(g_load_line_hook_lock);
    g_load_line_hook_set.store(hook != nullptr);
    g_load_line_hook = std::move(hook);
}

bool Filter::is_outdated() const {
    if (m_params.in_memory) {
        return false;
    }
    return file::get_identity(m_params.data) != m_identity;
}

std::atomic<int64_t> Filter::s_path_check_interval_ms{1000};

bool Filter::changed_since_load() const {
    if (m_params.in_memory) {
        return false;
    }
    if (!file::is_valid(m_fd) || m_shared == nullptr) {
        return is_outdated();
    }
    if (m_shared->replaced.load(std::memory_order_relaxed)) {
        return !tables_still_hold();
    }
    if (m_shared->moved_during_load) {
        // A file that kept changing (a slow download, say) is loaded again once per interval.
        return monotonic_ms() - m_shared->loaded_at_ms >= s_path_check_interval_ms.load(std::memory_order_relaxed)
                && is_outdated();
    }
    // The open descriptor sees a rewrite in place, and a file deleted or renamed over (no
    // name left: the path tells then, as a path may still reach an unlinked file); the path,
    // read at most once per interval, sees it naming another file.
    std::optional<file::Identity> open = file::get_linked_identity(m_fd);
    if (!open.has_value()) {
        return is_outdated();
    }
    if (*open != m_identity) {
        return true;
    }
    int64_t now_ms = monotonic_ms();
    int64_t last = m_shared->path_checked_at_ms.load(std::memory_order_relaxed);
    if (last != 0 && now_ms - last < s_path_check_interval_ms.load(std::memory_order_relaxed)) {
        return false;
    }
    m_shared->path_checked_at_ms.store(now_ms, std::memory_order_relaxed);
    return is_outdated();
}

void Filter::set_path_check_interval_ms(int64_t ms) {
    s_path_check_interval_ms.store(ms);
}

void Filter::match_offsets(MatchState &state, const std::vector<uint32_t> &offsets) const {
    for (uint32_t offset : offsets) {
        ++t_candidates_visited;
        if (state.outdated || !charge(state, COST_OFFSET_VISIT)) {
            return;
        }
        match_by_file_position(state, offset);
    }
}

void Filter::leftover_candidates(std::string_view domain, std::vector<uint32_t> &out) const {
    out.clear();
    std::vector<IndexSpan> spans;
    std::vector<uint32_t> sorted;
    LeftoverWalk walk(m_tables, domain, spans, sorted);
    for (uint32_t index = 0; walk.next(index);) {
        out.push_back(index);
    }
}

uint64_t Filter::thread_candidates_visited() {
    return t_candidates_visited;
}

void Filter::warn_costly_leftovers() const {
    auto cost_of = [this](const std::vector<uint32_t> &indices) {
        int64_t cost = 0;
        for (uint32_t i : indices) {
            cost += COST_LEFTOVER_VISIT + COST_PIECE_SEARCH * int64_t(m_tables.leftovers[i].shortcuts.size());
        }
        return cost;
    };
    int64_t largest = 0;
    for (const auto *table : {&m_tables.leftover_index, &m_tables.short_leftover_index}) {
        for (uint32_t b = 0; b < table->bucket_count(); ++b) {
            if (table->exists(b)) {
                largest = std::max(largest, cost_of(table->value(b)));
            }
        }
    }
    int64_t scanned = cost_of(m_tables.scanned_leftovers);
    if (scanned + largest >= QUERY_BUDGET / 2) {
        FILTER_LOG(LOG_LEVEL_WARN, "load", m_tables.name,
                "Its leftover rules alone may take most of a query's budget ({} rules tried for every name, more for "
                "a name holding a common text): names meeting them may miss some of its rules{}",
                m_tables.scanned_leftovers.size(),
                m_tables.exception_rules != 0 ? ", or get no verdict from it (it holds exception rules)" : "");
    }
}

bool Filter::charge(MatchState &state, int64_t cost) const {
    if (state.spent) {
        return false;
    }
    state.budget -= cost;
    if (state.budget > 0) {
        return true;
    }
    state.spent = true;
    return false;
}

bool Filter::struck_out(uint32_t offset) const {
    if (m_shared == nullptr || !m_shared->any_limit_hit.load(std::memory_order_acquire)) {
        return false;
    }
    std::scoped_lock lock(m_shared->hits_lock);
    auto it = m_shared->limit_hits.find(offset);
    return it != m_shared->limit_hits.end() && it->second >= RULE_MATCH_LIMIT_STRIKES;
}

void Filter::count_limit_hit(uint32_t offset) const {
    if (m_shared == nullptr) {
        return;
    }
    bool struck = false;
    {
        std::scoped_lock lock(m_shared->hits_lock);
        auto it = m_shared->limit_hits.find(offset);
        if (it == m_shared->limit_hits.end()) {
            if (m_shared->limit_hits.size() >= m_shared->max_counted) {
                return;
            }
            it = m_shared->limit_hits.emplace(offset, 0).first;
            m_shared->any_limit_hit.store(true, std::memory_order_release);
        }
        struck = ++it->second == RULE_MATCH_LIMIT_STRIKES;
    }
    if (struck) {
        uint32_t logged = m_shared->struck_logged.fetch_add(1, std::memory_order_relaxed);
        if (logged == LOGGED_STRUCK_RULES) {
            FILTER_LOG(LOG_LEVEL_WARN, "match", m_tables.name,
                    "Further rules struck out for their match limit are not logged until the list is loaded again");
        }
        if (logged >= LOGGED_STRUCK_RULES) {
            return;
        }
        std::string text = line_text_at(offset);
        if (text.size() > LOGGED_RULE_LENGTH) {
            text.resize(LOGGED_RULE_LENGTH);
            text += "...";
        }
        FILTER_LOG(LOG_LEVEL_WARN, "match", m_tables.name,
                "Rule '{}' needed more than its match limit {} times: not tried again until the list is loaded again",
                text, RULE_MATCH_LIMIT_STRIKES);
    }
}

std::string Filter::line_text_at(uint32_t offset) const {
    if (m_params.in_memory) {
        return std::string(utils::read_line(m_params.data, offset).value_or(std::string_view{}));
    }
    size_t raw = 0;
    return read_line_at(m_fd, offset, raw).value_or(std::string{});
}

bool Filter::regex_matches(MatchState &state, const Regex &regex, std::string_view subject, uint32_t offset) const {
    if (state.spent || struck_out(offset)) {
        return false;
    }
    // The last steps of the budget are all a rule may take then; a rule stopped by them is not
    // counted against it. A run costs the limit it ended under: the flat cost of a call when it
    // ends within as many steps, as most do.
    uint32_t limit = uint32_t(std::min<int64_t>(RULE_MATCH_LIMIT, state.budget));
    uint32_t first_limit = uint32_t(std::min<int64_t>(COST_MATCH_CALL + int64_t(subject.size()), RULE_MATCH_LIMIT));
    Regex::SteppedMatch run = regex.match_stepped(subject, first_limit, limit);
    if (run.result != Regex::LimitedMatch::FAILED) {
        charge(state, std::max(first_limit, run.steps));
        return run.result == Regex::LimitedMatch::MATCH;
    }
    charge(state, limit);
    if (limit == RULE_MATCH_LIMIT) {
        count_limit_hit(offset);
    }
    return false;
}

bool Filter::match(MatchContext &context) const {
    size_t first_new = context.rules.size();
    MatchState state{context};
    if (context.shared_budget != nullptr) {
        state.budget = *context.shared_budget;
        state.spent = state.budget <= 0;
    }
    const std::string &domain = context.domain;

    // A filter with no entry has no candidate to notice a change at, nor has one whose file
    // changed while it was loaded at the names it missed: the file is checked at every query.
    if (!m_params.in_memory) {
        bool recent = m_shared != nullptr && m_shared->recently_written.load(std::memory_order_relaxed);
        bool moved = m_shared != nullptr && (m_shared->moved_during_load || recent);
        if (moved || holds_no_entry(m_tables)) {
            state.checked = true;
            if (moved ? changed_since_load() : is_outdated()) {
                return false;
            }
            if (recent && realtime_ns() - m_identity.mtime_ns >= RECENT_WRITE_NS) {
                // Unchanged since its load and its writer long done: a load now would find the same.
                m_shared->recently_written.store(false, std::memory_order_relaxed);
            }
        }
    }

    for (std::string_view suffix : context.domain_suffixes) {
        if (state.spent || state.outdated) {
            break;
        }
        uint32_t hash = domain_hash(suffix);
        if (const uint32_t *offset = m_tables.unique_domains.get(hash)) {
            match_by_file_position(state, *offset);
        } else if (const std::vector<uint32_t> *list = m_tables.non_unique_domains.get(hash)) {
            match_offsets(state, *list);
        }
    }

    if (!state.outdated && !state.spent && domain.size() >= SHORTCUT_LENGTH && m_tables.shortcuts_table.size() != 0) {
        thread_local std::vector<uint32_t> window_hashes;
        thread_local std::vector<uint32_t> sorted_hashes;
        window_hashes.clear();
        // A bit per window hash: most checks are answered by it, the rest by a search.
        uint64_t seen[4] = {};
        for (size_t i = 0; i + SHORTCUT_LENGTH <= domain.size(); ++i) {
            uint32_t h = domain_hash(std::string_view(domain).substr(i, SHORTCUT_LENGTH));
            window_hashes.push_back(h);
            seen[(h >> 6) & 3] |= uint64_t(1) << (h & 63);
        }
        bool sorted = false;
        auto holds = [&](uint32_t check) {
            if (!(seen[(check >> 6) & 3] & (uint64_t(1) << (check & 63)))) {
                return false;
            }
            if (!sorted) {
                sorted_hashes.assign(window_hashes.begin(), window_hashes.end());
                std::sort(sorted_hashes.begin(), sorted_hashes.end());
                sorted = true;
            }
            return std::binary_search(sorted_hashes.begin(), sorted_hashes.end(), check);
        };
        for (uint32_t key : window_hashes) {
            if (state.spent || state.outdated) {
                break;
            }
            if (!m_tables.shortcut_keys.may_hold(key)) {
                continue;
            }
            const std::vector<ShortcutEntry> *list = m_tables.shortcuts_table.get(key);
            if (list == nullptr) {
                continue;
            }
            for (const ShortcutEntry &entry : *list) {
                ++t_candidates_visited;
                if (state.outdated || !charge(state, COST_SHORTCUT_ENTRY)) {
                    break;
                }
                if (entry.check == 0 || holds(entry.check)) {
                    match_by_file_position(state, entry.offset);
                }
            }
        }
    }

    if (!state.outdated && !state.spent && context.address.has_value() && !m_tables.cidrs.empty()) {
        // Of the networks up to the address's key, only the address masked to a prefix length
        // the table holds can contain it: each is looked up, in key order (shorter first), and
        // only a network holding the address has its line read.
        const std::vector<uint8_t> &bytes = context.address->get_address();
        const auto &lengths = m_tables.cidr_prefix_lengths[bytes.size() == 4 ? 0 : 1];
        for (size_t p = 0; p <= bytes.size() * 8 && p < lengths.size() && !state.outdated; ++p) {
            if (!lengths.test(p)) {
                continue;
            }
            auto it = m_tables.cidrs.find(CidrRange(Uint8View(bytes.data(), bytes.size()), p));
            if (it != m_tables.cidrs.end() && in_network(it->first, *context.address)) {
                match_by_file_position(state, it->second);
            }
        }
    }

    if (!state.outdated && !state.spent && !m_tables.leftovers.empty()) {
        thread_local std::vector<IndexSpan> spans;
        thread_local std::vector<uint32_t> sorted;
        LeftoverWalk walk(m_tables, domain, spans, sorted);
        for (uint32_t index = 0; walk.next(index);) {
            ++t_candidates_visited;
            const Leftover &leftover = m_tables.leftovers[index];
            if (!charge(state, COST_LEFTOVER_VISIT + COST_PIECE_SEARCH * int64_t(leftover.shortcuts.size()))) {
                break;
            }
            if (!shortcuts_in_order(leftover.shortcuts, domain)) {
                continue;
            }
            if (leftover.regex.has_value() && !regex_matches(state, *leftover.regex, domain, leftover.offset)) {
                if (state.spent) {
                    break;
                }
                continue;
            }
            match_by_file_position(state, leftover.offset);
            if (state.outdated || state.spent) {
                break;
            }
        }
    }

    bool verdict = !state.spent || m_tables.exception_rules == 0;
    if (state.spent && m_shared != nullptr && !m_shared->budget_warned.exchange(true)) {
        FILTER_LOG(LOG_LEVEL_WARN, "match", m_tables.name,
                "The query for '{}' used up its budget in this list: {} (warned once until the list is loaded again)",
                state.context.domain,
                verdict ? "its remaining candidates were not tried"
                        : "the list, which holds exception rules, gives no verdict for it");
    }
    if (!verdict) {
        // What was found may lack the list's exceptions to it.
        context.rules.erase(context.rules.begin() + ptrdiff_t(first_new), context.rules.end());
    } else if (!state.outdated && m_tables.badfilter_table.size() != 0) {
        // Rules appended here are badfilter rules themselves; they are not looked up again.
        // Outside the budget: one line per rule already matched, which must not stay in force
        // because these lines took the rest of it.
        state.unbudgeted = true;
        size_t count = context.rules.size();
        for (size_t i = 0; i < count; ++i) {
            if (const uint32_t *offset = m_tables.badfilter_table.get(domain_hash(context.rules[i].text))) {
                match_by_file_position(state, *offset);
            }
        }
    }

    for (size_t i = first_new; i < context.rules.size(); ++i) {
        context.rules[i].filter_id = m_params.id;
    }
    if (context.shared_budget != nullptr) {
        *context.shared_budget = state.budget;
    }
    return !state.outdated;
}

std::shared_ptr<const Filter::CachedLine> Filter::line_at(uint32_t offset, bool &cached, size_t &raw) const {
    cached = false;
    raw = 0;
    std::vector<std::shared_ptr<const CachedLine>> *slots = m_shared != nullptr ? &m_shared->slots : nullptr;
    // CACHE_WAYS slots per set, the line met last first; the set from a multiplicative hash of
    // the offset.
    size_t ways = 0;
    size_t base = 0;
    if (slots != nullptr && !slots->empty()) {
        ways = std::min<size_t>(CACHE_WAYS, slots->size());
        size_t sets = slots->size() / ways;
        base = ((uint32_t(offset * 0x9E3779B1U) >> 12) & (sets - 1)) * ways;
        std::scoped_lock lock(m_shared->locks[(base / ways) % Shared::STRIPES]);
        for (size_t way = 0; way < ways; ++way) {
            std::shared_ptr<const CachedLine> &entry = (*slots)[base + way];
            if (entry != nullptr && entry->offset == offset) {
                std::rotate(slots->begin() + ptrdiff_t(base), slots->begin() + ptrdiff_t(base + way),
                        slots->begin() + ptrdiff_t(base + way + 1));
                cached = true;
                return (*slots)[base];
            }
        }
    }

    auto entry = std::make_shared<CachedLine>();
    entry->offset = offset;
    if (m_params.in_memory) {
        if (offset >= m_params.data.size()) {
            return nullptr;
        }
        std::string_view rest = std::string_view(m_params.data).substr(offset);
        // Looked for no further than a rule line may reach.
        raw = std::min(line_end(rest.substr(0, MAX_RULE_LINE + 1)), rest.size());
        if (raw > MAX_RULE_LINE) {
            return nullptr;
        }
        entry->line = std::string(utils::trim(rest.substr(0, raw)));
    } else {
        std::optional<std::string> file_line = read_line_at(m_fd, offset, raw);
        if (!file_line) {
            return nullptr;
        }
        entry->line = std::move(*file_line);
    }
    entry->rule = rule_utils::parse(entry->line);

    if (ways != 0) {
        // Only entries within the budget each slot is counted for are kept.
        uint64_t size = sizeof(CachedLine) + 4 * entry->line.size();
        if (entry->rule.has_value()) {
            const rule_utils::Rule &rule = *entry->rule;
            size += 64 * (1 + rule.match_info.size());
            if (rule.regex != nullptr) {
                size += rule.regex->code_size();
            }
            if (const auto *adblock = std::get_if<AdblockRuleInfo>(&rule.public_part.content);
                    adblock != nullptr && adblock->params != nullptr) {
                size += 72 * adblock->params->denyallow_domains.size();
                if (adblock->params->dnsrewrite.has_value()) {
                    if (const auto *svcb = std::get_if<DnsFilter::SvcbValue>(&adblock->params->dnsrewrite->rdata)) {
                        size += svcb->params.size();
                    }
                }
            }
        }
        if (size <= CACHE_ENTRY_BUDGET) {
            std::scoped_lock lock(m_shared->locks[(base / ways) % Shared::STRIPES]);
            for (size_t way = ways - 1; way > 0; --way) {
                (*slots)[base + way] = std::move((*slots)[base + way - 1]);
            }
            (*slots)[base] = entry;
        }
    }
    return entry;
}

void Filter::match_by_file_position(MatchState &state, uint32_t offset) const {
    if (state.outdated || (state.spent && !state.unbudgeted)) {
        return;
    }
    if (!m_params.in_memory && !state.checked) {
        // Checked once per query, at its first candidate: the line read is judged as it
        // reads now, so a change later in the query is caught by the next one.
        state.checked = true;
        if (changed_since_load()) {
            state.outdated = true;
            return;
        }
    }
    bool cached = false;
    size_t raw = 0;
    std::shared_ptr<const CachedLine> entry = line_at(offset, cached, raw);
    int64_t cost = COST_CACHED_LINE;
    if (!cached) {
        // Every character read counts, blanks around the rule too.
        cost = (m_params.in_memory ? 0 : COST_READ_LINE) + COST_PARSE_LINE + COST_PARSED_BYTE * int64_t(raw);
        if (entry != nullptr && entry->rule.has_value()) {
            const rule_utils::Rule &rule = *entry->rule;
            if (rule.regex != nullptr) {
                cost += COST_COMPILE + COST_COMPILED_BYTE * int64_t(rule.regex->code_size());
            }
            size_t items = rule.dnstype.has_value() ? rule.dnstype->types.size() : 0;
            if (const auto *adblock = std::get_if<AdblockRuleInfo>(&rule.public_part.content);
                    adblock != nullptr && adblock->params != nullptr) {
                items += adblock->params->denyallow_domains.size();
            }
            cost += COST_MODIFIER_ITEM * int64_t(items);
        }
    }
    // Read and parsed: judged even when that spent the budget, but its expression is not run then.
    charge(state, cost);
    if (entry == nullptr || !entry->rule.has_value()) {
        return;
    }
    const auto &rules = state.context.rules;
    if (std::any_of(rules.begin(), rules.end(), [&entry](const DnsFilter::Rule &r) {
            return r.text == entry->line;
        })) {
        return;
    }
    match_against_rule(state, *entry->rule, offset);
}

bool Filter::match_against_rule(MatchState &state, const rule_utils::Rule &rule, uint32_t offset) const {
    MatchContext &context = state.context;
    const auto *adblock = std::get_if<AdblockRuleInfo>(&rule.public_part.content);
    bool badfilter = adblock != nullptr && (adblock->props & AdblockRuleInfo::BADFILTER);
    if (!badfilter) {
        if (adblock != nullptr && (adblock->props & AdblockRuleInfo::DNSTYPE) && rule.dnstype.has_value()) {
            const auto &types = rule.dnstype->types;
            bool listed = std::find(types.begin(), types.end(), context.rr_type) != types.end();
            if (rule.dnstype->mode == rule_utils::DnsTypeInfo::INCLUDE && !listed) {
                return false;
            }
            if (rule.dnstype->mode == rule_utils::DnsTypeInfo::EXCLUDE && listed) {
                return false;
            }
        }

        // One compile per candidate: the parse's own, else (a rule without one) here.
        std::optional<Regex> own_regex;
        auto regex = [&]() -> const Regex & {
            if (rule.regex != nullptr) {
                return *rule.regex;
            }
            own_regex = compile_regex(rule_utils::get_regex(rule), PCRE2_CASELESS);
            charge(state, COST_COMPILE + COST_COMPILED_BYTE * int64_t(own_regex->code_size()));
            return *own_regex;
        };
        bool matched = false;
        switch (rule.match_method) {
        case rule_utils::MMID_EXACT:
            matched = std::find(rule.match_info.begin(), rule.match_info.end(), context.domain)
                    != rule.match_info.end();
            break;
        case rule_utils::MMID_SUBDOMAINS:
            matched = std::any_of(rule.match_info.begin(), rule.match_info.end(), [&](const std::string &name) {
                return any_suffix_equals(context.domain_suffixes, name);
            });
            break;
        case rule_utils::MMID_SHORTCUTS:
            matched = !rule.match_info.empty() && shortcuts_in_order(rule.match_info, context.domain);
            break;
        case rule_utils::MMID_REGEX: {
            const Regex &re = regex();
            matched = std::any_of(context.domain_suffixes.begin(), context.domain_suffixes.end(),
                    [&](std::string_view suffix) {
                        return regex_matches(state, re, suffix, offset);
                    });
            break;
        }
        case rule_utils::MMID_SHORTCUTS_AND_REGEX:
            matched = shortcuts_in_order(rule.match_info, context.domain)
                    && regex_matches(state, regex(), context.domain, offset);
            break;
        case rule_utils::MMID_CIDR:
            matched = context.address.has_value() && rule.network.has_value()
                    && in_network(*rule.network, *context.address);
            break;
        default:
            break;
        }
        if (!matched) {
            return false;
        }

        if (adblock != nullptr && (adblock->props & AdblockRuleInfo::DENYALLOW)) {
            if (context.address.has_value()) {
                return false;
            }
            // One look-up per suffix of the name.
            for (std::string_view suffix : context.domain_suffixes) {
                ++t_candidates_visited;
                if (rule_utils::denyallow_lists(rule, suffix)) {
                    return false;
                }
            }
        }
    }

    QV_LOG_(filter_log(), LOG_LEVEL_DEBUG, "{}: Domain '{}' matched against rule '{}'", "match_against_line", context.domain,
            rule.public_part.text);
    context.rules.push_back(rule.public_part);
    return true;
}

} // namespace qv::dns::dnsfilter
