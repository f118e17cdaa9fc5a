#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cidr_range.h"

namespace qv {

using RouteList = std::vector<CidrRange>;

/** The networks to route into the tunnel, per family. */
struct RouteLists {
    RouteList ipv4;
    RouteList ipv6;
};

/**
 * Included networks less the excluded ones. A text holding ':' is IPv6, any other IPv4; the included
 * text "::/0" stands for 2000::/3. A default network (0.0.0.0/0, 2000::/3) left after the exclusions
 * is replaced by its two halves at the end of its list. A text that does not parse stays in its list
 * as an invalid range.
 */
RouteLists build_route_lists(std::span<const char *const> included, std::span<const char *const> excluded);

/** `list` sorted (by family, address bytes, prefix) with `range` cut out by halving the ranges containing it. */
void exclude_range(RouteList &list, const CidrRange &range);

/** The lower and upper half of `range`; none for a single-address (or invalid) range. */
std::optional<std::pair<CidrRange, CidrRange>> split_in_halves(const CidrRange &range);

/** Replaces the first entry equal to `range` by its two halves appended at the end; no entry, no change. */
void replace_with_halves(RouteList &list, const CidrRange &range);

/** The full-length range of the address in `text` (its prefix, if any, is ignored); invalid when it does not parse. */
CidrRange make_host_range(std::string_view text);

} // namespace qv
