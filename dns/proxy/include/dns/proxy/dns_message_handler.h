#pragma once

#include "common/defs.h"
#include "dns/net/coro.h"
#include "dns/upstream/dns_message_info.h"

namespace qv::dns {

/**
 * What a listener hands its messages to: the DNS proxy. Called on the proxy's loop thread.
 */
class DnsMessageHandler {
public:
    virtual ~DnsMessageHandler() = default;

    /**
     * Answers one DNS message. `message` and `info` stay valid until the task completes.
     * Returns the answer's wire bytes; empty: nothing is sent back.
     */
    virtual coro::Task<Uint8Vector> handle_message(Uint8View message, DnsMessageInfo *info) = 0;

    /**
     * Answers at once, when it can, what `handle_message` would answer (a repeated answer
     * from the cache): true with `answer` set, false to leave the message to `handle_message`.
     */
    virtual bool answer_at_once(Uint8View, const DnsMessageInfo &, Uint8Vector &) {
        return false;
    }
};

} // namespace qv::dns
