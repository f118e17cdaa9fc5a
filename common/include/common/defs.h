#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qv {

/** Read-only view of bytes (pointer and length), not owned. */
using Uint8View = std::basic_string_view<uint8_t>;
/** Owned bytes. */
using Uint8Vector = std::vector<uint8_t>;

} // namespace qv
