/*
 * Turns included and excluded address ranges, given as text, into the IPv4 and IPv6 routes of a
 * tunnel. `build_route_lists` sorts the texts by family, cuts each excluded range out of its
 * family's list and finally replaces a default route that is still whole with its two halves. Both
 * steps rest on `split_in_halves`.
 */
#include "client/route_list.h"

#include <algorithm>
#include <deque>
#include <string_view>

namespace qv {

namespace {

// Family, then address bytes as unsigned, then prefix length. Unlike CidrRange's own order, a range
// and one inside it are not equivalent here.
bool route_order(const CidrRange &a, const CidrRange &b) {
    const auto &x = a.get_address();
    const auto &y = b.get_address();
    if (x.size() != y.size()) {
        return x.size() < y.size();
    }
    if (x != y) {
        return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
    }
    return a.get_prefix_len() < b.get_prefix_len();
}

bool same_range(const CidrRange &a, const CidrRange &b) {
    return a.get_prefix_len() == b.get_prefix_len() && a.get_address() == b.get_address();
}

bool is_ipv6_text(std::string_view text) {
    return text.find(':') != std::string_view::npos;
}

} // namespace

std::optional<std::pair<CidrRange, CidrRange>> split_in_halves(const CidrRange &range) {
    const auto &address = range.get_address();
    size_t prefix = range.get_prefix_len();
    if (prefix >= 8 * address.size()) {
        return std::nullopt;
    }
    std::vector<uint8_t> upper = address;
    upper[prefix / 8] |= uint8_t(0x80 >> (prefix % 8));
    return std::make_pair(CidrRange{Uint8View{address.data(), address.size()}, prefix + 1},
            CidrRange{Uint8View{upper.data(), upper.size()}, prefix + 1});
}

void exclude_range(RouteList &list, const CidrRange &range) {
    std::deque<CidrRange> work(list.begin(), list.end());
    std::stable_sort(work.begin(), work.end(), route_order);
    RouteList result;
    while (!work.empty()) {
        CidrRange x = std::move(work.front());
        work.pop_front();
        if (x.get_address().size() != range.get_address().size()) {
            result.push_back(std::move(x));
        } else if (range.contains(x)) {
            // dropped
        } else if (x.contains(range)) {
            auto halves = split_in_halves(x);
            if (halves.has_value()) {
                // The lower half is pushed last and thus handled next, which keeps the result in
                // address order.
                work.push_front(std::move(halves->second));
                work.push_front(std::move(halves->first));
            }
        } else {
            result.push_back(std::move(x));
        }
    }
    list = std::move(result);
}

// Acts on an exact match only: a default route already cut up by an exclusion is left as it is.
void replace_with_halves(RouteList &list, const CidrRange &range) {
    auto it = std::find_if(list.begin(), list.end(), [&](const CidrRange &r) {
        return same_range(r, range);
    });
    if (it == list.end()) {
        return;
    }
    auto halves = split_in_halves(range);
    list.erase(it);
    if (halves.has_value()) {
        list.push_back(std::move(halves->first));
        list.push_back(std::move(halves->second));
    }
}

RouteLists build_route_lists(std::span<const char *const> included, std::span<const char *const> excluded) {
    static const CidrRange IPV4_DEFAULT{"0.0.0.0/0"};
    static const CidrRange IPV6_DEFAULT{"2000::/3"};
    RouteLists lists;
    for (const char *text : included) {
        // A null entry is read as empty text and, having no colon, goes to the IPv4 side.
        std::string_view t = text != nullptr ? text : "";
        if (!is_ipv6_text(t)) {
            lists.ipv4.emplace_back(t);
        } else if (t == "::/0") {
            // The whole IPv6 space is narrowed to the global unicast range.
            lists.ipv6.push_back(IPV6_DEFAULT);
        } else {
            lists.ipv6.emplace_back(t);
        }
    }
    for (const char *text : excluded) {
        std::string_view t = text != nullptr ? text : "";
        exclude_range(is_ipv6_text(t) ? lists.ipv6 : lists.ipv4, CidrRange{t});
    }
    replace_with_halves(lists.ipv4, IPV4_DEFAULT);
    // Gives 2000::/4 and 3000::/4.
    replace_with_halves(lists.ipv6, IPV6_DEFAULT);
    return lists;
}

// Keeps the address and widens the prefix to its full length, 32 bits for IPv4 and 128 for IPv6.
// Text that does not parse comes back as the invalid range.
CidrRange make_host_range(std::string_view text) {
    CidrRange parsed{text};
    if (!parsed.valid()) {
        return parsed;
    }
    const auto &address = parsed.get_address();
    return CidrRange{Uint8View{address.data(), address.size()}, 8 * address.size()};
}

} // namespace qv
