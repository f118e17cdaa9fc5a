/*
 * Builds AAAA answers for names that have A records, by embedding the IPv4 addresses in DNS64
 * prefixes. Discovery runs first, on the event loop: it asks each configured upstream for the AAAA
 * records of a well-known IPv4-only name, works the prefixes out of the replies and stores them in
 * the shared `State`. A later AAAA request reads that `State`, sends an A query for the same name
 * through its own upstream and combines each returned address with each prefix. Until discovery
 * has stored a prefix, synthesis yields nothing and sends no query.
 */
#include <algorithm>
#include <array>
#include <cstring>

#include <stdbool.h> // before ldns, which defines bool in C++ otherwise

#include <ldns/ldns.h>

#include "dns/net/event_loop.h"
#include "dns/proxy/forwarder/dns64.h"
#include "dns/upstream/dns_message.h"
#include "dns/upstream/upstream_factory.h"

namespace qv {

std::string ErrorCodeText<dns::dns64::Ipv6SynthError>::operator()(dns::dns64::Ipv6SynthError code) const {
    switch (code) {
    case dns::dns64::INVALID_PREF64:
        return "Invalid Pref64::/n";
    case dns::dns64::INVALID_IPV4:
        return "Invalid IPv4 addr";
    }
    // Reached by a value that matches no case; the text is then empty.
    return {};
}

namespace dns::dns64 {

namespace {

constexpr size_t IPV6_SIZE = 16;
constexpr size_t IPV4_SIZE = 4;
// The "u" octet of RFC 6052: always zero, never holds address bits.
constexpr size_t U_OCTET = 8;
// In bytes: 96 bits.
constexpr size_t PREFIX_96 = 12;

// RFC 7050, section 2.1.
constexpr const char *IPV4ONLY_NAME = "ipv4only.arpa.";
// A DNS64 resolver embeds these addresses in its AAAA reply for the name above, so the bytes in
// front of them are its prefix.
constexpr std::array<std::array<uint8_t, 4>, 2> WELL_KNOWN_IPV4 = {{{192, 0, 0, 170}, {192, 0, 0, 171}}};

// The synthesis logs under the forwarder's step that asks for it.
#define SYNTH_LOG(log_, fmtstr_, ...) QV_LOG_(log_, ::qv::LOG_LEVEL_DEBUG, "{}: " fmtstr_, "try_dns64_aaaa_synthesis", ##__VA_ARGS__)

const Logger &discovery_log() {
    static const Logger log("DNS64");
    return log;
}

// Positions of `needle` in `hay`, first and last; none when absent.
std::optional<std::pair<size_t, size_t>> find_first_last(Uint8View hay, Uint8View needle) {
    size_t first = hay.find(needle);
    if (first == Uint8View::npos) {
        return std::nullopt;
    }
    return std::make_pair(first, hay.rfind(needle));
}

// Recovers the prefix from an address that embeds `wka`, or nothing if the position is not a legal
// one. The caller has already checked that the address has 16 bytes and a zero "u" octet.
std::optional<Uint8Vector> prefix_of(Uint8View address, Uint8View wka) {
    // With a 96-bit prefix the IPv4 bytes are the last four, beyond the "u" octet, so they are
    // contiguous and need no adjustment.
    if (address.find(wka) == PREFIX_96) {
        return Uint8Vector(address.begin(), address.begin() + PREFIX_96);
    }
    Uint8Vector without_u(address.begin(), address.end());
    // Shorter prefixes can have the IPv4 bytes split around octet 8. Dropping it makes them
    // contiguous: after a 6-byte prefix they sit at 6, 7, 9 and 10, and become 6 to 9 here.
    without_u.erase(without_u.begin() + U_OCTET);
    auto places = find_first_last(Uint8View(without_u.data(), without_u.size()), wka);
    // Two different places would make the prefix length ambiguous, so the match has to be unique.
    // Offsets 4 to 8 are the prefix lengths /32 to /64.
    if (!places.has_value() || places->first != places->second || places->first < 4 || places->first > U_OCTET) {
        return std::nullopt;
    }
    // The offset is at most 8, so it means the same in `address` as in the shortened copy.
    return Uint8Vector(address.begin(), address.begin() + places->first);
}

// The returned record belongs to the caller. The owner name is cloned and the address bytes are
// copied, so it shares nothing with `a`, whose class and TTL it takes over.
ldns_rr *make_aaaa(const ldns_rr *a, const Uint8Vector &address) {
    ldns_rr *rr = ldns_rr_new();
    ldns_rr_set_owner(rr, ldns_rdf_clone(ldns_rr_owner(a)));
    ldns_rr_set_class(rr, ldns_rr_get_class(a));
    ldns_rr_set_ttl(rr, ldns_rr_ttl(a));
    ldns_rr_set_type(rr, LDNS_RR_TYPE_AAAA);
    ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, address.size(), address.data()));
    return rr;
}

} // namespace

// Accepts prefixes of 4 to 8 bytes, or of 12 bytes with a zero "u" octet. With a 5-byte prefix the
// IPv4 bytes land at 5, 6, 7 and 9; with 8 bytes, at 9 to 12; with 12 bytes, at 12 to 15. Bytes
// not written stay zero.
Ipv6SynthResult synthesize_ipv4_embedded_ipv6_address(Uint8View prefix, Uint8View ipv4) {
    bool valid_prefix = (prefix.size() >= 4 && prefix.size() <= 8) || (prefix.size() == PREFIX_96 && prefix[U_OCTET] == 0);
    if (!valid_prefix) {
        return make_error(INVALID_PREF64);
    }
    if (ipv4.size() != IPV4_SIZE) {
        return make_error(INVALID_IPV4);
    }
    Uint8Vector out(IPV6_SIZE, 0);
    std::copy(prefix.begin(), prefix.end(), out.begin());
    size_t pos = prefix.size();
    for (uint8_t byte : ipv4) {
        // Steps over the "u" octet, which keeps the zero it was initialised with.
        if (pos == U_OCTET) {
            ++pos;
        }
        out[pos++] = byte;
    }
    return out;
}

std::vector<Uint8Vector> prefixes_from_answer(const ldns_pkt *answer) {
    std::vector<Uint8Vector> prefixes;
    const ldns_rr_list *records = ldns_pkt_answer(answer);
    for (size_t i = 0; i < ldns_rr_list_rr_count(records); ++i) {
        const ldns_rr *rr = ldns_rr_list_rr(records, i);
        const ldns_rdf *rdata = ldns_rr_rdf(rr, 0);
        if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_AAAA || rdata == nullptr || ldns_rdf_size(rdata) != IPV6_SIZE
                || ldns_rdf_data(rdata)[U_OCTET] != 0) {
            continue;
        }
        Uint8View address(ldns_rdf_data(rdata), IPV6_SIZE);
        for (const auto &wka : WELL_KNOWN_IPV4) {
            std::optional<Uint8Vector> prefix = prefix_of(address, Uint8View(wka.data(), wka.size()));
            // A resolver normally embeds both well-known addresses under one prefix, so the same
            // prefix turns up repeatedly and is stored once.
            if (prefix.has_value() && std::find(prefixes.begin(), prefixes.end(), *prefix) == prefixes.end()) {
                prefixes.push_back(std::move(*prefix));
            }
        }
    }
    return prefixes;
}

coro::Task<PrefixesResult> query_prefixes(const UpstreamPtr &upstream, coro::Cancellation *cancel) {
    // The parameter is a reference, so this copy in the coroutine frame keeps the upstream alive
    // across the suspension even if the caller's pointer is reset.
    UpstreamPtr keep = upstream;
    ldns_pkt_ptr query = message::make_query(IPV4ONLY_NAME, message::QT_AAAA, message::random_id());
    ldns_pkt_set_cd(query.get(), false);
    ExchangeResult reply = co_await keep->exchange(query.get(), nullptr, cancel);
    if (reply.has_error()) {
        co_return reply.error();
    }
    co_return prefixes_from_answer(reply->get());
}

// `loop` is held by reference, while `guard` is a weak pointer that does not prolong its owner's
// life. The guard is therefore checked after each suspension, before anything else is used; keep
// that order when adding a `co_await`.
coro::Task<void> discover_dns64_prefixes(std::weak_ptr<void> guard, EventLoop &loop, SocketFactory *socket_factory,
        Dns64Settings settings, std::shared_ptr<State> state, std::shared_ptr<coro::Cancellation> stop) {
    const Logger &log = discovery_log();
    co_await loop.co_submit();
    if (guard.expired()) {
        co_return;
    }
    // IPv6 is assumed and HTTP/3 is off here, whatever the proxy's settings say.
    UpstreamFactory factory(UpstreamFactoryConfig{loop, socket_factory, true, false, settings.upstream_timeout});
    // Each try is one wait followed by one pass over the upstreams, so `max_tries` of 3 gives at
    // most three passes and 0 gives up without a query.
    for (uint32_t tries = settings.max_tries;; --tries) {
        if (tries == 0) {
            dbglog(log, "Failed to discover any prefixes");
            co_return;
        }
        co_await loop.co_sleep(std::chrono::duration_cast<std::chrono::microseconds>(settings.wait_time));
        if (guard.expired()) {
            co_return;
        }
        for (const UpstreamOptions &options : settings.upstreams) {
            UpstreamFactory::CreateResult created = factory.create_upstream(options);
            if (created.has_error()) {
                dbglog(log, "Failed to create DNS64 upstream: {}", created.error()->str());
                continue;
            }
            UpstreamPtr upstream = *created;
            // Published in the shared state for the duration of the exchange and cleared once it
            // returns with the guard still alive.
            state->discovery_upstream = upstream;
            PrefixesResult result = co_await query_prefixes(upstream, stop.get());
            if (guard.expired()) {
                co_return;
            }
            state->discovery_upstream.reset();
            if (result.has_error()) {
                dbglog(log, "Error discovering prefixes:\n{}", result.error()->str());
                continue;
            }
            if (result->empty()) {
                dbglog(log, "No prefixes discovered, retrying");
                continue;
            }
            // The first upstream that yields a prefix ends discovery; the remaining ones are not
            // asked.
            state->prefixes = std::move(*result);
            infolog(log, "Prefixes discovered: {}", state->prefixes.size());
            co_return;
        }
    }
}

// Returns null when no AAAA record could be made, even if other records were copied. `made`, if
// given, receives the count in either case.
ldns_pkt_ptr synthesize_aaaa_response(const ldns_pkt *request, const ldns_pkt *a_answer,
        const std::vector<Uint8Vector> &prefixes, const Logger &log, size_t *made) {
    uint16_t id = ldns_pkt_id(request);
    ldns_pkt_ptr response{ldns_pkt_new()};
    size_t count = 0;
    const ldns_rr_list *records = ldns_pkt_answer(a_answer);
    for (size_t i = 0; i < ldns_rr_list_rr_count(records); ++i) {
        const ldns_rr *rr = ldns_rr_list_rr(records, i);
        if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_A) {
            // Records such as CNAMEs are kept so that the chain to the synthesized addresses stays
            // intact. The packet takes ownership of what is pushed, hence the clone.
            ldns_pkt_push_rr(response.get(), LDNS_SECTION_ANSWER, ldns_rr_clone(rr));
            continue;
        }
        const ldns_rdf *rdata = ldns_rr_rdf(rr, 0);
        if (rdata == nullptr) {
            continue;
        }
        // One AAAA per address and prefix: two A records and two prefixes give four.
        for (const Uint8Vector &prefix : prefixes) {
            Ipv6SynthResult address = synthesize_ipv4_embedded_ipv6_address(
                    Uint8View(prefix.data(), prefix.size()), Uint8View(ldns_rdf_data(rdata), ldns_rdf_size(rdata)));
            if (address.has_error()) {
                SYNTH_LOG(log, "[{}] DNS64: could not synthesize IPv4-embedded IPv6:\n{}", id, address.error()->str());
                continue;
            }
            ldns_pkt_push_rr(response.get(), LDNS_SECTION_ANSWER, make_aaaa(rr, *address));
            ++count;
        }
    }
    SYNTH_LOG(log, "[{}] DNS64: synthesized AAAA RRs: {}", id, count);
    if (made != nullptr) {
        *made = count;
    }
    if (count == 0) {
        return nullptr;
    }
    // The A query went out under its own random id, so the client's id has to come from the
    // request.
    ldns_pkt_set_id(response.get(), id);
    ldns_pkt_set_rd(response.get(), ldns_pkt_rd(request));
    ldns_pkt_set_ra(response.get(), ldns_pkt_ra(a_answer));
    ldns_pkt_set_cd(response.get(), ldns_pkt_cd(a_answer));
    ldns_pkt_set_qr(response.get(), true);
    ldns_pkt_set_rcode(response.get(), LDNS_RCODE_NOERROR);
    const ldns_rr_list *question = ldns_pkt_question(request);
    for (size_t i = 0; i < ldns_rr_list_rr_count(question); ++i) {
        ldns_pkt_push_rr(response.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(question, i)));
    }
    return response;
}

// An empty result means that synthesis is not possible; the reason is logged here and not passed
// on.
coro::Task<std::optional<ldns_pkt_ptr>> query_a_answer(
        Upstream *upstream, const ldns_pkt *request, const Logger &log, coro::Cancellation *cancel) {
    uint16_t id = ldns_pkt_id(request);
    const ldns_rr *question = ldns_rr_list_rr(ldns_pkt_question(request), 0);
    if (question == nullptr || ldns_rr_owner(question) == nullptr) {
        SYNTH_LOG(log, "[{}] DNS64: could not synthesize AAAA response: invalid request", id);
        co_return std::nullopt;
    }
    // The new packet takes ownership of the name, so it gets a clone and the request keeps its
    // own.
    ldns_pkt_ptr query{ldns_pkt_query_new(ldns_rdf_clone(ldns_rr_owner(question)), LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, 0)};
    ldns_pkt_set_rd(query.get(), ldns_pkt_rd(request));
    ldns_pkt_set_cd(query.get(), ldns_pkt_cd(request));
    ldns_pkt_set_id(query.get(), message::random_id());
    ExchangeResult reply = co_await upstream->exchange(query.get(), nullptr, cancel);
    if (reply.has_error()) {
        SYNTH_LOG(log, "[{}] DNS64: could not synthesize AAAA response: upstream failed to perform A query:\n{}", id,
                reply.error()->str());
        co_return std::nullopt;
    }
    // This counts answers of any type. A reply holding just a CNAME passes and is turned down
    // later, when no AAAA comes out of it.
    if (ldns_pkt_ancount(reply->get()) == 0) {
        SYNTH_LOG(log, "[{}] DNS64: could not synthesize AAAA response: upstream returned no A records", id);
        co_return std::nullopt;
    }
    co_return std::move(*reply);
}

// `state`, `upstream` and `request` are not owned here and are used around or after the A query,
// so the caller must keep them alive until the task completes.
coro::Task<std::optional<ldns_pkt_ptr>> try_dns64_aaaa_synthesis(
        const State &state, Upstream *upstream, const ldns_pkt *request, const Logger &log) {
    if (state.prefixes.empty()) {
        co_return std::nullopt;
    }
    std::optional<ldns_pkt_ptr> a_answer = co_await query_a_answer(upstream, request, log);
    if (!a_answer.has_value()) {
        co_return std::nullopt;
    }
    ldns_pkt_ptr response = synthesize_aaaa_response(request, a_answer->get(), state.prefixes, log);
    if (response == nullptr) {
        co_return std::nullopt;
    }
    co_return std::move(response);
}

} // namespace dns::dns64
} // namespace qv
