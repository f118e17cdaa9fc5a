/*
 * Parses the exclusion text into three tables (names, addresses, CIDR ranges) and looks names and
 * addresses up in them. One parser serves both loading and classification, so the two agree on
 * what an entry is. Names are normalized alike when stored and when looked up, which lets plain
 * hash lookups find them. An address meets the address and range tables first, then the name
 * cached for it, which is judged by the current domain table, and last the suspects.
 */
#include "vpn/domain_filter.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <variant>

#include "common/net_utils.h"
#include "common/text_utils.h"

namespace qv {
namespace {

struct DomainEntry {
    std::string name;
    uint8_t flags;
};
// The order of the alternatives must follow ExclusionEntryKind, because classify_exclusion_entry
// casts the variant index to it.
struct Malformed {};
using ParsedEntry = std::variant<SocketAddress, CidrRange, DomainEntry, Malformed>;

bool is_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
}

SocketAddress parse_address(std::string_view entry) {
    auto split = utils::split_host_port(entry);
    if (split.has_error()) {
        return {};
    }
    auto [host, port_text] = *split;
    if (is_digits(port_text)) {
        uint32_t port = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (ec != std::errc{} || end != port_text.data() + port_text.size() || port < 1 || port > 65535) {
            return {};
        }
        return SocketAddress(host, uint16_t(port));
    }
    return SocketAddress(host, 0);
}

bool is_domain_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
            || c == '.';
}

// A dot may neither come first nor follow another dot, but a single final dot passes: "a.b." is
// valid, "a..b" is not.
bool valid_domain_text(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        if (!is_domain_char(text[i])) {
            return false;
        }
        if (text[i] == '.' && (i == 0 || text[i - 1] == '.')) {
            return false;
        }
    }
    return true;
}

/** DNS names are case-insensitive, and "a.b." is "a.b". */
std::string normalize_domain(std::string_view name) {
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    std::string out(name);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return out;
}

ParsedEntry parse_exclusion_entry(std::string_view entry) {
    if (SocketAddress address = parse_address(entry); address.valid()) {
        return address;
    }
    if (CidrRange range(entry); range.valid() && !entry.empty()) {
        return range;
    }
    if (entry.empty()) {
        return Malformed{};
    }
    bool wildcard = entry.size() > 1 && entry.starts_with("*.");
    std::string_view checked = wildcard ? entry.substr(2) : entry;
    if (!valid_domain_text(checked)) {
        return Malformed{};
    }
    // Prefixes are read from the normalized name, so "WWW.Example.org." is "example.org".
    std::string name = normalize_domain(checked);
    if (wildcard) {
        return DomainEntry{std::move(name), DOMAIN_FLAG_SUBDOMAINS};
    }
    if (name.size() > 4 && name.starts_with("www.")) {
        name.erase(0, 4);
    }
    return DomainEntry{std::move(name), DOMAIN_FLAG_EXACT};
}

// A range holding just this address, to search the range table with: 4 * 8 = 32 bits for IPv4, 16
// * 8 = 128 for IPv6.
CidrRange full_range(const SocketAddress &address) {
    Uint8View bytes = address.addr();
    return CidrRange(bytes, bytes.size() * 8);
}

} // namespace

DomainFilter::DomainFilter()
        : m_resolved_tags(CACHE_CAPACITY, CACHE_TIMEOUT_NS)
        , m_suspects(CACHE_CAPACITY, CACHE_TIMEOUT_NS) {
}

bool DomainFilter::update_exclusions(uint32_t mode, std::string_view text) {
    m_mode = mode;
    m_domains.clear();
    m_addresses.clear();
    m_cidrs.clear();
    // Suspects were marked under the old entries, whereas a cached name is checked against the new
    // table at its next use.
    m_suspects.clear();
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && utils::is_space(text[pos])) {
            ++pos;
        }
        size_t end = pos;
        while (end < text.size() && !utils::is_space(text[end])) {
            ++end;
        }
        if (end > pos) {
            add_exclusion_entry(text.substr(pos, end - pos));
        }
        pos = end;
    }
    return true;
}

ExclusionEntryKind DomainFilter::classify_exclusion_entry(std::string_view entry) {
    return ExclusionEntryKind(parse_exclusion_entry(entry).index());
}

void DomainFilter::add_exclusion_entry(std::string_view entry) {
    ParsedEntry parsed = parse_exclusion_entry(entry);
    if (auto *address = std::get_if<SocketAddress>(&parsed)) {
        tracelog(m_log, "Entry added in address table: {}", entry);
        m_addresses.insert(*address);
    } else if (auto *range = std::get_if<CidrRange>(&parsed)) {
        tracelog(m_log, "Entry added in CIDR ranges table: {}", range->to_string());
        // Non-nested ranges only: the equivalents of the new range contain it or lie in it.
        auto [first, last] = m_cidrs.equal_range(*range);
        for (auto it = first; it != last; ++it) {
            if (it->contains(*range)) {
                return;
            }
        }
        m_cidrs.erase(first, last);
        m_cidrs.insert(std::move(*range));
    } else if (auto *domain = std::get_if<DomainEntry>(&parsed)) {
        tracelog(m_log, "Entry added in domain table: {}", domain->name);
        // A new name starts at 0, and the flags add up: "*.example.org example.org" leaves one key
        // with 2 | 1 = 3.
        m_domains[domain->name] |= domain->flags;
    } else {
        warnlog(m_log, "Malformed entry detected in exceptions list: {}", entry);
    }
}

// Looks up the name, then drops one leading label at a time. With the entry "*.example.org",
// "a.b.example.org" misses, "b.example.org" misses, and "example.org" hits as a shorter suffix.
bool DomainFilter::match_domain(std::string_view given) const {
    std::string name = normalize_domain(given);
    std::string_view rest = name;
    if (rest.starts_with("www.")) {
        rest.remove_prefix(4);
    }
    std::string_view suffix = rest;
    for (;;) {
        if (auto it = m_domains.find(std::string(suffix)); it != m_domains.end()) {
            bool exact = (it->second & DOMAIN_FLAG_EXACT) && suffix.size() == rest.size();
            bool below = (it->second & DOMAIN_FLAG_SUBDOMAINS) && suffix.size() < name.size();
            if (exact || below) {
                dbglog(m_log, "Matched domain: {}", suffix);
                return true;
            }
        }
        size_t dot = suffix.find('.');
        // The last label has been tried; the second test keeps the suffix from becoming empty.
        if (dot == suffix.npos || dot + 1 == suffix.size()) {
            return false;
        }
        suffix.remove_prefix(dot + 1);
    }
}

DomainFilterMatchResult DomainFilter::match_tag(const SockAddrTag &tag) {
    SocketAddress any_port = tag.address;
    any_port.set_port(0);
    if (m_addresses.count(tag.address) != 0 || m_addresses.count(any_port) != 0) {
        tracelog(m_log, "Address matched against exclusion list: {}", tag.address);
        return {DFMS_MATCHED, std::nullopt};
    }
    if (tag.address.valid()) {
        CidrRange address = full_range(tag.address);
        // Works because ranges that contain one another compare as equivalent, and as none are
        // nested, at most one stored range can hold the address.
        if (auto it = m_cidrs.find(address); it != m_cidrs.end() && it->contains(address)) {
            tracelog(m_log, "Address matched against exclusion list: {}", tag.address);
            return {DFMS_MATCHED, std::nullopt};
        }
    }
    // The key includes port and tag. A hit is final: a name that does not match gives NOT_MATCHED
    // even if the address is a suspect.
    if (std::string *domain = m_resolved_tags.get(tag)) {
        dbglog(m_log, "Cache hit: {}#{} -> {}", tag.address, tag.tag, *domain);
        return {match_domain(*domain) ? DFMS_MATCHED : DFMS_NOT_MATCHED, *domain};
    }
    if (m_suspects.get(any_port) != nullptr) {
        return {DFMS_SUSPECT, std::nullopt};
    }
    return {DFMS_NOT_MATCHED, std::nullopt};
}

void DomainFilter::add_exclusion_suspect(const SocketAddress &address, uint32_t timeout_s) {
    SocketAddress key = address;
    key.set_port(0);
    dbglog(m_log, "{} / {}s", key.host_str(), timeout_s);
    // Only the key's presence matters, the value 0 is never read. Even the largest uint32_t
    // timeout, about 4.29e18 ns, fits in int64_t.
    m_suspects.insert(key, 0, std::chrono::nanoseconds(std::chrono::seconds(timeout_s)).count(), true);
}

void DomainFilter::add_resolved_tag(SockAddrTag tag, std::string domain) {
    dbglog(m_log, "{}#{} -> {}", tag.address, tag.tag, domain);
    m_resolved_tags.insert(std::move(tag), std::move(domain));
}

std::vector<std::string_view> DomainFilter::exact_domains() const {
    std::vector<std::string_view> out;
    for (const auto &[name, flags] : m_domains) {
        if (flags & DOMAIN_FLAG_EXACT) {
            out.emplace_back(name);
        }
    }
    return out;
}

} // namespace qv
