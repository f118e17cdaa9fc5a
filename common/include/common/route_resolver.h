#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/socket_address.h"

namespace qv {

/** Finds the interface through which a peer is reached, for binding outgoing sockets. */
class RouteResolver {
public:
    /** @return the interface index to bind to, or nothing */
    virtual std::optional<uint32_t> resolve(const SocketAddress &peer) = 0;
    virtual void flush_cache() = 0;
    virtual ~RouteResolver() = default;

    /** A resolver that answers every question with no route. */
    static std::unique_ptr<RouteResolver> create();
};

class NoopRouteResolver : public RouteResolver {
public:
    std::optional<uint32_t> resolve(const SocketAddress &) override {
        return std::nullopt;
    }
    void flush_cache() override {
    }
};

inline std::unique_ptr<RouteResolver> RouteResolver::create() {
    return std::make_unique<NoopRouteResolver>();
}

} // namespace qv
