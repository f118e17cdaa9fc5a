#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dns/proxy/dnsproxy_error.h"

// ldns's record type, declared without ldns's headers (they redefine bool in C++).
typedef struct ldns_struct_rr ldns_rr;

namespace qv::dns {

struct LdnsRrDeleter {
    void operator()(ldns_rr *rr) const;
};

/** An owned DNS record, freed with `ldns_rr_free`. */
using ldns_rr_ptr = std::unique_ptr<ldns_rr, LdnsRrDeleter>;

// The records the filtering engine reports; `DnsFilter` names them. They are complete
// before the class, so that they can be default members of its other records.
namespace dnsfilter_records {

struct MxValue {
    uint16_t preference = 0;
    std::string exchange;
    bool operator==(const MxValue &) const = default;
};

struct SvcbValue {
    uint16_t priority = 0;
    std::string target;
    /** The service parameters in wire form. */
    std::vector<uint8_t> params;
    bool operator==(const SvcbValue &) const = default;
};

/** The value of a `$dnsrewrite` modifier. */
struct DnsRewriteInfo {
    uint32_t rcode = 0;
    std::optional<uint32_t> rrtype;
    /** As written; for MX, SVCB and HTTPS the whole text. */
    std::string value;
    std::variant<MxValue, SvcbValue, std::monostate> rdata;
};

struct AdblockRuleInfo {
    enum Prop : uint64_t {
        EXCEPTION = 1 << 0,
        IMPORTANT = 1 << 1,
        BADFILTER = 1 << 2,
        DNSTYPE = 1 << 3,
        DNSREWRITE = 1 << 4,
        DENYALLOW = 1 << 5,
    };

    struct Parameters {
        std::optional<DnsRewriteInfo> dnsrewrite;
        std::vector<std::string> denyallow_domains;
    };

    uint64_t props = 0;
    /** Absent for plain domain lines. */
    std::unique_ptr<Parameters> params;

    AdblockRuleInfo() = default;
    AdblockRuleInfo(const AdblockRuleInfo &other)
            : props(other.props)
            , params(other.params ? std::make_unique<Parameters>(*other.params) : nullptr) {
    }
    AdblockRuleInfo &operator=(const AdblockRuleInfo &other) {
        if (this != &other) {
            props = other.props;
            params = other.params ? std::make_unique<Parameters>(*other.params) : nullptr;
        }
        return *this;
    }
    AdblockRuleInfo(AdblockRuleInfo &&) noexcept = default;
    AdblockRuleInfo &operator=(AdblockRuleInfo &&) noexcept = default;
};

struct HostsRuleInfo {
    /** The address text as written at the start of the line. */
    std::string ip;
};

struct Rule {
    int32_t filter_id = 0;
    std::string text;
    std::variant<AdblockRuleInfo, HostsRuleInfo> content;
};

/** The answer parts of applied rewrite rules. */
struct RewriteInfo {
    int rcode = 0;
    /** New records without owner names; the caller may move them into its answer. */
    std::vector<ldns_rr_ptr> rrs;
    std::optional<std::string> cname;
};

} // namespace dnsfilter_records

namespace dnsfilter {
class Engine;
struct EngineDeleter {
    void operator()(Engine *engine) const;
};
} // namespace dnsfilter

/**
 * The filtering engine's facade and the records it reports. The facade holds no state: an
 * engine lives behind the handle `create` returns.
 *
 * Threads: `match` may run on several threads at once on one handle (an engine guards its
 * lists with a reader-writer lock; a changed list file is loaded anew on a thread of the
 * engine's own and swapped in under the exclusive side).
 * `create` and `destroy` need the handle to themselves.
 */
class DnsFilter {
public:
    using MxValue = dnsfilter_records::MxValue;
    using SvcbValue = dnsfilter_records::SvcbValue;
    using DnsRewriteInfo = dnsfilter_records::DnsRewriteInfo;
    using AdblockRuleInfo = dnsfilter_records::AdblockRuleInfo;
    using HostsRuleInfo = dnsfilter_records::HostsRuleInfo;
    using Rule = dnsfilter_records::Rule;

    /** One filter list. */
    struct FilterParams {
        /** The caller's id of the list; it becomes the `filter_id` of the rules it yields. */
        int32_t id = 0;
        /** The path of the rules file, or the rules text itself when `in_memory`. */
        std::string data;
        bool in_memory = false;
        /** The file's modification time in nanoseconds (whole seconds); callers pass 0, loading fills it. */
        int64_t mtime = 0;
    };

    struct EngineParams {
        /** Loaded in this order. */
        std::vector<FilterParams> filters;
        /** The bytes all the lists' tables together may take; 0: no limit. */
        uint64_t mem_limit = 0;
    };

    /** The rules of one match result that take effect; they point into that result. */
    struct EffectiveRules {
        /** Every rule with `$dnsrewrite` left after the badfilter rules. */
        std::vector<const Rule *> dnsrewrite;
        /** The deciding rule, or the leading run of rules of its rank; empty when none. */
        std::vector<const Rule *> leftovers;
    };

    /** An engine; null is none. */
    using Handle = std::unique_ptr<dnsfilter::Engine, dnsfilter::EngineDeleter>;

    /** One query to match. */
    struct MatchParam {
        std::string_view domain;
        /** The DNS query type. */
        uint32_t rr_type = 0;
    };

    /**
     * A work budget that several matches share, one amount per list: the names and addresses
     * of one answer draw on it together. Each list's starts at `ANSWER_BUDGET_QUERIES` times
     * what one query may spend in it; once it is spent, later matches find nothing more in that list.
     */
    struct SharedBudget {
        std::vector<int64_t> left;
    };
    static constexpr int64_t ANSWER_BUDGET_QUERIES = 4;

    /**
     * Builds an engine from the lists, in order.
     * @return the handle with an empty error or a warning: MEM_LIMIT_REACHED (the list that
     *         reached the limit and those after it are not loaded) or NON_UNIQUE_FILTER_ID
     *         (both lists are in use); a null handle with FILTER_LOAD_ERROR (the message is
     *         the id of the list that could not be read; nothing stays loaded).
     */
    static std::pair<Handle, Error<DnsProxyInitError>> create(const EngineParams &params);

    /** Destroys the engine and its lists and leaves the handle null; a null handle is ignored. */
    static void destroy(Handle &handle);

    /**
     * Every rule of every list that matches the name and type, in list order; a PTR query of a
     * reverse name is matched on the name and on the reverse name with a final dot. A list
     * whose file changed is loaded anew in the background: until its new tables are in, its old
     * ones answer while its open file still holds what they indexed, else it gives no verdict.
     * Nothing for a null handle.
     */
    static std::vector<Rule> match(const Handle &handle, MatchParam param);

    /** `match` within `budget`, shared with the other matches given it. */
    static std::vector<Rule> match(const Handle &handle, MatchParam param, SharedBudget &budget);

    /**
     * The rules of a match result that take effect: badfilter rules and the rules they disable
     * are dropped, `$dnsrewrite` rules are set apart, and of the others the highest rank wins
     * (important exception, important, exception, plain; among equals a hosts rule over an
     * adblock-style rule). A winning plain blocking rule stands alone; a winning exception or
     * hosts rule comes with every rule of its rank.
     */
    static EffectiveRules get_effective_rules(const std::vector<Rule> &rules);

    struct ApplyDnsrewriteResult {
        using RewriteInfo = dnsfilter_records::RewriteInfo;
        /** The blocking rules that remain, then every exception rule of the input. */
        std::vector<const Rule *> rules;
        std::optional<RewriteInfo> rewritten_info;
    };

    /**
     * The answer parts of the `$dnsrewrite` rules effective for one query: exceptions cancel
     * the rules they cover, a non-NOERROR or CNAME rule answers alone, several address rules
     * all answer. Every blocking rule must carry rewrite information. The records stop where
     * the answer would pass one 65,535-byte message; with `qtype` (the question's type) only the
     * records an answer to it carries are made: CNAME records and those of `qtype`.
     */
    static ApplyDnsrewriteResult apply_dnsrewrite_rules(
            const std::vector<const Rule *> &rules, std::optional<uint16_t> qtype = std::nullopt);

    /** Non-NOERROR rules first, then CNAME rules. */
    static bool dnsrewrite_rule_less(const Rule *a, const Rule *b);
};

} // namespace qv::dns
