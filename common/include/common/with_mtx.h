#pragma once

#include <mutex>

namespace qv {

/**
 * A value paired with the mutex that guards it. The value does not lock anything itself:
 * whoever uses `val` holds `mtx` for the whole use.
 */
template <typename T, typename M = std::mutex>
struct WithMtx {
    T val;
    M mtx;
};

} // namespace qv
