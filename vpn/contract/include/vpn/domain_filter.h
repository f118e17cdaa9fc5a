#pragma once

// The exclusion list of the VPN core: domains, addresses (optionally with a port) and CIDR
// ranges, plus two short-lived caches that tie addresses to names: suspects (addresses seen
// in DNS answers for excluded names) and resolved tags (the name sniffed from a flow to an
// address). The filter only answers "does this match"; the tunnel decides the route from the
// stored mode. Domains are compared without regard to letter case and to one final dot.
// Loop thread only (the caches carry their own locks).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/cidr_range.h"
#include "common/logger.h"
#include "common/lru_cache.h"
#include "common/sock_addr_tag.h"
#include "common/socket_address.h"

namespace qv {

enum DomainFilterMatchStatus : uint32_t {
    DFMS_NOT_MATCHED = 0,
    DFMS_MATCHED = 1,
    /** The address was seen in a DNS answer for an excluded name: wait for the sniffer. */
    DFMS_SUSPECT = 2,
};

struct DomainFilterMatchResult {
    uint32_t status = DFMS_NOT_MATCHED;
    /** Present when the answer came from the resolved-tag cache. */
    std::optional<std::string> domain;
};

enum ExclusionEntryKind {
    EXCLUSION_ENTRY_ADDRESS = 0,
    EXCLUSION_ENTRY_CIDR_RANGE = 1,
    EXCLUSION_ENTRY_DOMAIN = 2,
    EXCLUSION_ENTRY_MALFORMED = 3,
};

enum DomainFlags : uint8_t {
    DOMAIN_FLAG_EXACT = 1,      ///< the name itself
    DOMAIN_FLAG_SUBDOMAINS = 2, ///< every name below it
};

class DomainFilter {
public:
    static constexpr uint64_t CACHE_CAPACITY = 512;
    static constexpr int64_t CACHE_TIMEOUT_NS = 60'000'000'000;

    DomainFilter();

    /**
     * Replaces the tables with the entries of `text` (split at white space) and clears the
     * suspects; the resolved tags are kept. Malformed entries are logged and skipped.
     * @return true
     */
    bool update_exclusions(uint32_t mode, std::string_view text);
    /** The mode last given to `update_exclusions`; 0 before. */
    uint32_t get_mode() const {
        return m_mode;
    }

    /** Whether the name (with or without "www.") falls under a domain entry. */
    bool match_domain(std::string_view name) const;
    /**
     * Address table (exact port or any port), then CIDR ranges, then the resolved-tag cache
     * (MATCHED or NOT_MATCHED with the cached domain), then the suspects.
     */
    DomainFilterMatchResult match_tag(const SockAddrTag &tag);

    /** Keeps the address (port ignored) as a suspect for `timeout_s`, or longer if it already was one. */
    void add_exclusion_suspect(const SocketAddress &address, uint32_t timeout_s);
    /** Remembers the name found for a destination for 60 s, replacing an older one. */
    void add_resolved_tag(SockAddrTag tag, std::string domain);

    /** Names of the exact domain entries; valid until the next `update_exclusions`. */
    std::vector<std::string_view> exact_domains() const;

    /** What one entry is, by the parser of `update_exclusions`. */
    static ExclusionEntryKind classify_exclusion_entry(std::string_view entry);

private:
    void add_exclusion_entry(std::string_view entry);

    uint32_t m_mode = 0;
    std::unordered_map<std::string, uint8_t> m_domains;
    std::unordered_set<SocketAddress> m_addresses;
    std::set<CidrRange> m_cidrs;
    LruTimeoutCache<SockAddrTag, std::string> m_resolved_tags;
    LruTimeoutCache<SocketAddress, uint8_t> m_suspects;
    Logger m_log{"DOMAIN_FILTER"};
};

} // namespace qv
