#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.h"
#include "dns/proxy/filter/rule_utils.h"

namespace qv::dns::rule_utils {

/** DEBUG line through a logger that may be absent. */
#define RULE_LOG(log_, fmtstr_, ...)                                                                                   \
    do {                                                                                                               \
        if ((log_) != nullptr) {                                                                                       \
            QV_LOG_(*(log_), ::qv::LOG_LEVEL_DEBUG, fmtstr_, ##__VA_ARGS__);                                          \
        }                                                                                                              \
    } while (0)

bool is_space(char c);
std::string_view trim(std::string_view text);
std::string_view rtrim(std::string_view text);

/** The pieces of `text` split at `separator`, each trimmed; empty pieces are kept. */
std::vector<std::string_view> split_trimmed(std::string_view text, char separator);

/** `split_trimmed` without the empty pieces. */
std::vector<std::string_view> split_non_empty(std::string_view text, char separator);

/** ldns's record type of a name (case-insensitive, "TYPEnnn" too); 0 for an unknown name. */
uint32_t rr_type_by_name(std::string_view name);

/**
 * A rule expression with its groups, repetition counts and character classes replaced by
 * "...", in linear time (as "([^\\]*)\([^\\]*\)" -> "$1...", then the same for "{}" and "[]").
 */
std::string clean_regex(std::string_view text);

/** Reads the `$dnsrewrite` parameters into the rule's parameters. */
bool parse_dnsrewrite_modifier(Rule &rule, std::string_view parameters, const PatternInfo &info, const Logger *log);

} // namespace qv::dns::rule_utils
