#pragma once

// Log lines of the DoH upstream: "{function}: [{upstream}] ..." and, about one connection,
// "{function}: [{upstream}] [{connection}-{protocol}] ...". Inside DohUpstream members.

#define DOH_LOG_(lvl, func, fmtstr, ...) QV_LOG_(m_log, lvl, "{}: [{}] " fmtstr, func, m_id, ##__VA_ARGS__)

#define DOH_CONN_LOG_(lvl, conn, func, fmtstr, ...)                                                                   \
    QV_LOG_(m_log, lvl, "{}: [{}] [{}-{}] " fmtstr, func, m_id, (conn)->id, (conn)->protocol_name(), ##__VA_ARGS__)

// From a connection: the upstream's logger and id.
#define DOH_OWN_LOG_(lvl, func, fmtstr, ...)                                                                          \
    QV_LOG_(upstream->log(), lvl, "{}: [{}] [{}-{}] " fmtstr, func, upstream->id(), id, protocol_name(),              \
            ##__VA_ARGS__)
