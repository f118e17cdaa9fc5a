/*
 * Names server events for text output by using the enum value as an index.
 */
#include "vpn/server_upstream.h"

#include <array>

namespace qv {

std::string_view server_event_name(ServerEvent event) {
    // Must keep the order of ServerEvent, whose values run from 0 to 9 without gaps.
    static constexpr std::array<std::string_view, 10> NAMES = {
            "SERVER_EVENT_SESSION_OPENED",
            "SERVER_EVENT_SESSION_CLOSED",
            "SERVER_EVENT_CONNECTION_OPENED",
            "SERVER_EVENT_CONNECTION_CLOSED",
            "SERVER_EVENT_READ",
            "SERVER_EVENT_DATA_SENT",
            "SERVER_EVENT_HEALTH_CHECK_ERROR",
            "SERVER_EVENT_GET_AVAILABLE_TO_SEND",
            "SERVER_EVENT_ERROR",
            "SERVER_EVENT_ECHO_REPLY",
    };
    // The unsigned cast makes a negative value huge, so one comparison covers both ends.
    size_t i = size_t(event);
    return i < NAMES.size() ? NAMES[i] : "SERVER_EVENT_UNKNOWN";
}

} // namespace qv
