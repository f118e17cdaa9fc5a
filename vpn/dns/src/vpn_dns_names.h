/*
 * Spells a connect result code as its constant's name for log lines; the views point at string
 * literals, so they stay valid.
 */
#pragma once

#include <string_view>

#include "vpn/client_listener.h"

namespace qv {

/** "CCR_PASS" ... "CCR_UNREACH"; empty outside the table. */
inline std::string_view connect_result_name(int result) {
    switch (result) {
    case CCR_PASS:
        return "CCR_PASS";
    case CCR_DROP:
        return "CCR_DROP";
    case CCR_REJECT:
        return "CCR_REJECT";
    case CCR_UNREACH:
        return "CCR_UNREACH";
    default:
        return "";
    }
}

} // namespace qv
